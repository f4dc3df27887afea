// Shared set-up of the ACL tests: messages collected instead of printed, and
// small builders of identities.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ks/credutl_sid.h"
#include "ks/imsg.h"
#include "ks/testing.h"
#include "ks/trace.h"
#include "tbs/acl.h"
#include "tbs/rolemap.h"

// Sends library messages into a list for the length of one test, so tests can compare what was
// printed.
class AclTest : public ::testing::Test {
protected:
    // Static because record() is a plain callback that gets no fixture object; SetUp() clears it
    // so that texts do not leak from one test to the next.
    static inline std::vector<std::string> printed;

    static void record(void*, const char* text) { printed.emplace_back(text); }

    void SetUp() override {
        printed.clear();
        // All message types share one sink, so the list keeps arrival order but not the type.
        imsg_append_proc_t procs[IMSG_TYPE_COUNT];
        for (auto& p : procs) p = record;
        imsg_set_redirect_procs(procs, IMSG_TYPE_COUNT, nullptr);
        imsg_set_app_name("acltest");
        imsg_set_trace_verbosity(0);
    }
    // The redirection outlives the fixture object, so the default procs have to be put back here.
    void TearDown() override {
        imsg_append_proc_t procs[IMSG_TYPE_COUNT];
        for (auto& p : procs) p = imsg_append_proc_default;
        imsg_set_redirect_procs(procs, IMSG_TYPE_COUNT, nullptr);
        imsg_trace_reset_for_test();
    }

    static std::string all_printed() {
        std::string s;
        for (const auto& p : printed) s += p;
        return s;
    }
    // Searches the joined text, so a phrase split over several messages is still found.
    static bool printed_has(const std::string& text) {
        return all_printed().find(text) != std::string::npos;
    }

    // Identity builders; texts point at literals (the callees copy them).
    static tbs_acl_id_t name_id(tbs_acl_id_kind_t kind, const char* domain, const char* name) {
        // The casts are needed because the id's text fields are not const.
        return {kind, const_cast<char*>(domain), const_cast<char*>(name)};
    }
    static tbs_sid_acl_id_t user(std::int32_t uid) {
        return {TBS_ACL_ID_KIND_USER, nullptr, nullptr, credutl_uid_to_sid(uid)};
    }
    static tbs_sid_acl_id_t group(std::int32_t gid) {
        return {TBS_ACL_ID_KIND_GROUP, nullptr, nullptr, credutl_gid_to_sid(gid)};
    }
    // Kinds that carry no sid of their own get the nobody sid as a filler.
    static tbs_sid_acl_id_t kind_only(tbs_acl_id_kind_t kind) {
        return {kind, nullptr, nullptr, CREDUTL_SID_NOBODY};
    }
    static tbs_sid_acl_id_t role(const char* name) {
        return {TBS_ACL_ID_KIND_ROLE, nullptr, const_cast<char*>(name), CREDUTL_SID_NOBODY};
    }
    static tbs_sid_acl_id_t domain(const char* d) {
        return {TBS_ACL_ID_KIND_DOMAIN, const_cast<char*>(d), nullptr, CREDUTL_SID_NOBODY};
    }
};
