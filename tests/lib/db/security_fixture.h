// Test support of the access-control records: identities, SID ACLs and role
// maps built through the ACL model, callers' credentials, a schema-80 qib
// with its repository object, policies, role maps, the default role map and
// objects governed by them, and a look at principal records and the host's
// access log.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "obj_fixture.h"
#include "public/acl_parts.h"
#include "access/security/principal.h"
#include "access/security/security.h"
#include "objects/wkobj/wkobj.h"

namespace sec_test {

using obj_test::oid_of;
using S = db::schema80;

// Schema-80 calls that schema 54 refuses: each, in its own update
// transaction, fails with 1 after message 87, and the handle goes on.
using calls = std::vector<std::pair<const char*, std::function<void()>>>;
inline void expect_refused(db_test::qib& q, const calls& cs, db_cursor* const* cursor = nullptr) {
    for (const auto& [what, f] : cs) {
        db_test::output_capture cap;
        EXPECT_EQ(q.update([&](auto) { f(); }), DB_FAILED) << what;
        EXPECT_NE(cap.finish().find("Invalid RPC sent for current schema from 'tester'"),
                  std::string::npos)
            << what;
        if (cursor != nullptr) {
            EXPECT_EQ(*cursor, nullptr) << what;
        }
    }
}

// A schema-80 qib, with steps that each run in a transaction of their own.
class Qib80Test : public ::testing::Test {
protected:
    db_test::environment env;
    db_test::qib q{env, DB_SCHEMA_80};
    std::uint32_t next_oid = 1;

    // One committed update transaction.
    template <class F>
    void txn(F&& body) {
        ASSERT_EQ(q.update([&](auto) { body(); }), DB_OK);
    }
    template <class F>
    void rd(F&& body) {
        ASSERT_EQ(q.read([&](auto) { body(); }), DB_OK);
    }
    // A call in its own update transaction expected to fail; what it printed.
    template <class F>
    std::string failing(F&& body, int result = DB_FAILED) {
        db_test::output_capture cap;
        const int r = q.update([&](auto) { body(); });
        std::string printed = cap.finish();
        EXPECT_EQ(r, result) << printed;
        return printed;
    }

    tbs_dbid_t create(qib_mtype_t mtype, const char* name = nullptr,
                      const tbs_fstat_db_t* fs = nullptr) {
        tbs_dbid_t d = 0;
        const tbs_oid_t oid = oid_of(next_oid++);
        txn([&] { d = db__obj_create_obj_80(q.h, &oid, mtype, name, 0, 0, fs, 0); });
        return d;
    }
    // The number of records of an engine record type.
    int records(int rec_type) {
        int n = 0;
        rd([&] {
            db::eng e(q.h);
            for (bool on = e.recfrst(rec_type); on; on = e.recnext()) ++n;
        });
        return n;
    }
};

// A schema-80 qib with its repository object (well-known object 1).
class SecurityTest : public Qib80Test {
protected:
    tbs_dbid_t qib = 0;

    void SetUp() override {
        qib = create(QIB_MTYPE_QIB, "qib");
        txn([&] { db__obj_add_wk_obj_80(q.h, DB_WK_QIB, qib); });
    }

    void set_policy(tbs_dbid_t policy, const policy_info& p) {
        txn([&] {
            std::uint32_t regenerated = 7;
            tbs_dbid_t failed = 7;
            db__security_policy_set_info_80(q.h, policy, &p.info, &regenerated, &failed);
            EXPECT_EQ(regenerated, 1u);
            EXPECT_EQ(failed, 0u);
        });
    }
    void set_rolemap(tbs_dbid_t rolemap, tbs_dbid_t policy, const bindings& bs) {
        rolemap_acl map(bs);
        const qib_rolemap_info_t info{policy, map.h};
        txn([&] {
            std::uint32_t regenerated = 0;
            db__security_rolemap_set_info_80(q.h, rolemap, &info, &regenerated);
            EXPECT_EQ(regenerated, 1u);
        });
    }
    // A role map bound as the default one (well-known object 81).
    tbs_dbid_t default_rolemap(tbs_dbid_t policy, const bindings& bs = {}) {
        const tbs_dbid_t rm = create(QIB_MTYPE_ROLEMAP, "default");
        set_rolemap(rm, policy, bs);
        txn([&] { db__obj_add_wk_obj_80(q.h, DB_WK_DEFAULT_ROLEMAP, rm); });
        return rm;
    }
    void govern(tbs_dbid_t obj, tbs_dbid_t rolemap) {
        txn([&] { db__obj_assoc_rolemap_80(q.h, obj, rolemap); });
    }

    tbs_dbid_t eacl_of(tbs_dbid_t rolemap) {
        tbs_dbid_t d = 0;
        rd([&] { d = db__security_rolemap_get_eacl_80(q.h, rolemap); });
        return d;
    }
    // The reference count of the identity's principal, 0 when it has none.
    int refs(const tbs_sid_acl_id_t& id) {
        int n = 0;
        rd([&] {
            const tbs_dbid_t p = find_principal(q.h, query_principal_id(id));
            if (p == 0) return;
            principal_rec rec{};
            get_principal_by_dbid_80(q.h, p, &rec);
            n = rec.refcount;
        });
        return n;
    }
    int verdict(tbs_dbid_t obj, int op, const caller& c, std::uint32_t mask) {
        int v = -1;
        rd([&] {
            db__obj_check_permission_whole_80(q.h, obj, op, c.get(), static_cast<int>(mask), &v);
        });
        return v;
    }
    std::uint32_t permissions(tbs_dbid_t obj, const caller& c) {
        std::uint32_t m = 0xdead;
        rd([&] { db__obj_get_permission_whole_80(q.h, obj, c.get(), &m); });
        return m;
    }
    std::string access_log() const { return db_test::slurp(env.hostdata + "/log/access_log"); }
};

// An ACL read back, as (kind, sid text or name, mask) rows in order.
struct row {
    tbs_acl_id_kind_t kind;
    std::string who;
    std::uint32_t mask;
    bool operator==(const row&) const = default;
};
inline std::string who_of(const tbs_sid_acl_id_t& id) {
    if (id.kind == TBS_ACL_ID_KIND_EVERYONE || id.kind == TBS_ACL_ID_KIND_ROLE) {
        EXPECT_EQ(id.sid.type, CREDUTL_SID_TYPE_DONTCARE);
        return id.name != nullptr ? id.name : "(null)";
    }
    char buf[CREDUTL_SID_STR_SIZE];
    return credutl_sid_to_str(&id.sid, buf);
}
inline std::vector<row> rows(tbs_sid_acl_h_t acl) {
    std::vector<row> out;
    std::uint32_t i = 0;
    while (const tbs_acl_cooked_ent_t* e = tbs_sid_acl_next_entry(acl, &i))
        out.push_back({e->id.kind, who_of(e->id), e->mask});
    return out;
}
inline std::ostream& operator<<(std::ostream& os, const row& r) {
    return os << "{" << r.kind << " " << r.who << " " << std::hex << r.mask << std::dec << "}";
}

}  // namespace sec_test
