// The checks of repository-wide and administrative operations on a real
// qib, for callers set as the dispatcher sets them: who may stamp events
// with another identity and override process rules (privilege as verified,
// never as claimed), the refusal lines, bad arguments, and the privilege
// test before the qib's protection is touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ks/credutl_sid.h"
#include "map/map_fixture.h"
#include "map/map_internal.h"
#include "ob/ob_fixture.h"
#include "qib/acc.h"
#include "qib/caller.h"
#include "qib/handle.h"
#include "qib/map.h"
#include "tbs/status.h"

namespace {

using namespace ob_test;

constexpr int qowner_uid = 71, other_uid = 72;

class AccAdmin : public QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        open_handle();
        h->owner_sid.user_sid = credutl_uid_to_sid(qowner_uid);
        h->owner_sid.group_sid = credutl_gid_to_sid(qowner_uid);
    }
    // The check for the caller; its output in *out.
    template <class F>
    tbs_status_t as(const qib_caller_t& who, F check, std::string* out) {
        qib_caller_t rec = who;
        qib_caller_scope scope(&rec);
        capture();
        const tbs_status_t st = check();
        *out = captured();
        return st;
    }
};

qib_caller_t nobody() {
    qib_caller_t c{};
    c.nobody = 1;
    c.in_request = 1;
    c.whole.user_sid = CREDUTL_SID_NOBODY;
    c.whole.group_sid = CREDUTL_SID_NOBODY;
    return c;
}

struct caller_row {
    const char* name;
    qib_caller_t who;
    bool admitted;
};

std::vector<caller_row> callers() {
    // A local user who claims uid 0 arrives with its own verified uid and
    // no privilege; so does a remote uid 0.
    return {
        {"privileged", map_test::caller_of(0, 0, 1, 1), true},
        {"qib owner", map_test::caller_of(qowner_uid, qowner_uid), true},
        {"other user", map_test::caller_of(other_uid, other_uid), false},
        {"remote uid 0", map_test::caller_of(0, 0, 0, 0), false},
        {"nobody", nobody(), false},
    };
}

TEST_P(AccAdmin, ArtificialEventsForOwnerAndPrivilegedOnly) {
    for (const caller_row& r : callers()) {
        SCOPED_TRACE(r.name);
        std::string out;
        const tbs_status_t st = as(r.who, [&] { return acc_check_setevent(h); }, &out);
        if (r.admitted) {
            EXPECT_EQ(st, 0);
            EXPECT_EQ(out.find("No permission"), std::string::npos) << out;
        } else {
            EXPECT_EQ(st, TBS_ST_ERROR);
            EXPECT_NE(out.find("No permission to update QIB with artificial identity and date."),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find("Must be one of: QIB owner, root"), std::string::npos) << out;
        }
    }
    EXPECT_EQ(h->level, 0);
}

TEST_P(AccAdmin, ProcessRuleOverrideWarnsAndAnswers1002) {
    for (const caller_row& r : callers()) {
        SCOPED_TRACE(r.name);
        std::string out;
        tbs_status_t st = as(r.who, [&] { return acc_check_proceng_override(h); }, &out);
        if (r.admitted) {
            EXPECT_EQ(st, 0);
        } else {
            EXPECT_EQ(st, TBS_ST_NOT_FOUND);
            EXPECT_NE(out.find("No permission to override process execution in QIB \"" +
                               std::string(map_get_any_qib_name(h)) + "\"\n"),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find("Must be one of: QIB owner, root"), std::string::npos) << out;
        }
        // Without a handle only privilege counts.
        st = as(r.who, [&] { return acc_check_proceng_override(nullptr); }, &out);
        const bool privileged = r.who.privileged != 0;
        EXPECT_EQ(st, privileged ? 0 : TBS_ST_NOT_FOUND);
        if (!privileged) {
            EXPECT_NE(out.find("No permission to override process execution\n"),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find("Must be root"), std::string::npos) << out;
        }
    }
    // The qib is named as every message names it: by its mount directory
    // when it has one.
    ASSERT_TRUE(map_internal::set_string(&h->mount_dir, "/vobs/adm"));
    std::string out;
    EXPECT_EQ(as(callers()[2].who, [&] { return acc_check_proceng_override(h); }, &out),
              TBS_ST_NOT_FOUND);
    EXPECT_NE(out.find("No permission to override process execution in QIB \"/vobs/adm\"\n"),
              std::string::npos)
        << out;
}

TEST_P(AccAdmin, ProtectingTheQibNeedsPrivilegeFirst) {
    // The privilege test admits the qib owner of a local qib as it admits
    // root; every other caller is refused with its message before the
    // locks are looked at.
    for (const caller_row& r : callers()) {
        if (r.admitted) continue;
        SCOPED_TRACE(r.name);
        std::string out;
        for (auto check : {acc_check_protectqib_atomic_checkin, acc_check_protectqib_srfm,
                           acc_check_protectqib_evil_twin}) {
            EXPECT_EQ(as(r.who, [&] { return check(h); }, &out), TBS_ST_EPERM) << out;
            EXPECT_NE(out.find("Permission denied: not QIB owner or privileged user."),
                      std::string::npos)
                << out;
        }
    }
    // The qib owner passes that privilege test, not the protection's own
    // caller classes (root only).
    std::string out;
    for (auto check : {acc_check_protectqib_atomic_checkin, acc_check_protectqib_srfm,
                       acc_check_protectqib_evil_twin})
        EXPECT_EQ(as(map_test::caller_of(qowner_uid, qowner_uid), [&] { return check(h); }, &out),
                  0)
            << out;
    EXPECT_EQ(as(map_test::caller_of(qowner_uid, qowner_uid),
                 [&] { return acc_check_protectqib(h); }, &out),
              TBS_ST_ERROR);
    EXPECT_NE(out.find("No permission to perform operation \"modify qib\"."), std::string::npos)
        << out;
    EXPECT_EQ(h->level, 0);
}

TEST_P(AccAdmin, BadArgumentsAndOperationsOutsideTheChecks) {
    const qib_caller_t root = map_test::caller_of(0, 0, 1, 1);
    std::string out;
    // Not a type; a role map has a check of its own from level 8.
    EXPECT_EQ(as(root, [&] { return acc_check_mktype(h, 5, 0); }, &out), TBS_ST_EINVAL);
    EXPECT_EQ(as(root, [&] { return acc_check_mktype(h, 44, 0); }, &out), TBS_ST_EINVAL);
    int allowed = 9;
    EXPECT_EQ(as(root, [&] { return acc_check_set_rolemap(h, 5, 5, 0, 0, &allowed); }, &out),
              TBS_ST_EINVAL);
    EXPECT_EQ(allowed, 0);
    EXPECT_EQ(as(root, [&] { return acc_check_setwork(10, h, 5, nullptr, 0); }, &out),
              TBS_ST_EINVAL);
    EXPECT_EQ(as(root, [&] { return acc_check_setstream(68, h); }, &out), TBS_ST_EINVAL);
    EXPECT_EQ(as(root, [&] { return acc_check_setactivity(116, h, 5); }, &out), TBS_ST_EINVAL);
    EXPECT_EQ(acc_check_mkcheckpoint(), 0);
    EXPECT_EQ(h->level, 0);
}

INSTANTIATE_TEST_SUITE_P(Schemas, AccAdmin, ::testing::Values(level{DB_SCHEMA_80, 8}),
                         level_name);

}  // namespace

BROKER_ENV_MAIN()
