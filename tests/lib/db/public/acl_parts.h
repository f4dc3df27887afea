// Access-control values built from small parts, with the public faces
// alone: identities, SID ACLs and role maps through the ACL model, policy
// info, callers' credentials and file statuses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db_security.h"
#include "ks/credutl_sid.h"
#include "tbs/acl.h"
#include "tbs/rolemap.h"
#include "tbs/types.h"

namespace sec_test {

inline credutl_sid_t usid(int uid) {
    credutl_sid_t s{};
    credutl_unix_uid_to_sid(uid, &s);
    return s;
}
inline credutl_sid_t gsid(int gid) {
    credutl_sid_t s{};
    credutl_unix_gid_to_sid(gid, &s);
    return s;
}

inline tbs_sid_acl_id_t ident(tbs_acl_id_kind_t kind, const credutl_sid_t& sid = CREDUTL_SID_NOBODY,
                              const char* name = "") {
    tbs_sid_acl_id_t id{};
    id.kind = kind;
    id.domain = tbs_acl_empty_text;
    id.name = const_cast<char*>(name);
    id.sid = sid;
    return id;
}
inline tbs_sid_acl_id_t user(int uid) {
    return ident(TBS_ACL_ID_KIND_USER, usid(uid));
}
inline tbs_sid_acl_id_t group(int gid) {
    return ident(TBS_ACL_ID_KIND_GROUP, gsid(gid));
}
inline tbs_sid_acl_id_t everyone() {
    return ident(TBS_ACL_ID_KIND_EVERYONE);
}
inline tbs_sid_acl_id_t owner_user(const credutl_sid_t& sid = CREDUTL_SID_NOBODY) {
    return ident(TBS_ACL_ID_KIND_OWNER_USER, sid);
}
inline tbs_sid_acl_id_t owner_group(const credutl_sid_t& sid = CREDUTL_SID_NOBODY) {
    return ident(TBS_ACL_ID_KIND_OWNER_GROUP, sid);
}
inline tbs_sid_acl_id_t role(const char* name) {
    return ident(TBS_ACL_ID_KIND_ROLE, CREDUTL_SID_DONTCARE, name);
}

using entries = std::vector<std::pair<tbs_sid_acl_id_t, std::uint32_t>>;

// A SID ACL of the entries (in order), through the model's own setter.
class sid_acl {
public:
    explicit sid_acl(const entries& es) {
        EXPECT_EQ(tbs_sid_acl_create(&h), 0);
        for (auto [id, mask] : es) EXPECT_EQ(tbs_sid_acl_set_entry(h, &id, mask), 0);
    }
    ~sid_acl() { tbs_sid_acl_free(&h); }
    sid_acl(const sid_acl&) = delete;
    sid_acl& operator=(const sid_acl&) = delete;
    tbs_sid_acl_h_t h = nullptr;
};

// A policy info of (object kind, entries) pairs.
class policy_info {
public:
    policy_info(std::initializer_list<std::pair<qib_mtype_t, entries>> acls) {
        for (const auto& [kind, es] : acls) {
            acls_.emplace_back(std::make_unique<sid_acl>(es));
            pairs_.push_back({kind, acls_.back()->h});
        }
        info.entries = pairs_.empty() ? nullptr : pairs_.data();
        info.count = static_cast<std::uint32_t>(pairs_.size());
    }
    db_policy_info_t info{};

private:
    std::vector<std::unique_ptr<sid_acl>> acls_;
    std::vector<qib_policy_obj_acl_t> pairs_;
};

// A role map handle binding each role name to identities.
using bindings = std::vector<std::pair<const char*, std::vector<tbs_sid_acl_id_t>>>;
class rolemap_acl {
public:
    explicit rolemap_acl(const bindings& bs) {
        EXPECT_EQ(tbs_rolemap_acl_create(&h), 0);
        for (const auto& [name, ids] : bs) {
            tbs_sid_acl_id_t r = role(name);
            for (const tbs_sid_acl_id_t& id : ids)
                EXPECT_EQ(tbs_rolemap_acl_add_role_binding(h, &r, &id), 0) << name;
        }
    }
    ~rolemap_acl() { tbs_rolemap_acl_free(&h); }
    rolemap_acl(const rolemap_acl&) = delete;
    rolemap_acl& operator=(const rolemap_acl&) = delete;
    tbs_rolemap_acl_h_t h = nullptr;
};

// Whole credentials of a caller: user, primary group and further groups.
class caller {
public:
    caller(const credutl_sid_t& user_sid, const credutl_sid_t& group_sid,
           std::vector<credutl_sid_t> groups = {})
        : groups_(std::move(groups)) {
        whole_.user_sid = user_sid;
        whole_.group_sid = group_sid;
        whole_.count = static_cast<std::int32_t>(groups_.size());
        whole_.groups = groups_.empty() ? nullptr : groups_.data();
    }
    caller(int uid, int gid, const std::vector<int>& gids = {})
        : caller(usid(uid), gsid(gid), sids(gids)) {}
    const credutl_whole_credentials_t* get() const { return &whole_; }
    // The same caller as client identity credentials (at most 32 groups).
    credutl_sid_credentials_t sid_credentials() const {
        credutl_sid_credentials_t c{};
        c.user_sid = whole_.user_sid;
        c.group_sid = whole_.group_sid;
        c.count = whole_.count;
        for (std::int32_t i = 0; i < whole_.count && i < CREDUTL_MAX_GROUPS; ++i)
            c.groups[i] = groups_[static_cast<std::size_t>(i)];
        return c;
    }

private:
    static std::vector<credutl_sid_t> sids(const std::vector<int>& gids) {
        std::vector<credutl_sid_t> out;
        for (int g : gids) out.push_back(gsid(g));
        return out;
    }
    std::vector<credutl_sid_t> groups_;
    credutl_whole_credentials_t whole_{};
};

// A file status owned by the user and group.
inline tbs_fstat_db_t fstat_of(const credutl_sid_t& owner, const credutl_sid_t& grp) {
    tbs_fstat_db_t fs{};
    fs.kind = 1;
    fs.mode = 0644;
    fs.owner = owner;
    fs.group = grp;
    return fs;
}

}  // namespace sec_test
