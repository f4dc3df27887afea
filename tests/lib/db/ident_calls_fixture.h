// Test support of the identity and security calls: a qib of the test's
// schema grown through the public calls inside the test's own update
// transactions, with view records and the two well-known association users.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/db_obj.h"
#include "calls_fixture.h"
#include "db_fixture.h"
#include "objects/obj/obj.h"
#include "activities/view/view.h"
#include "vtree_fixture.h"
#include "objects/wkobj/wkobj.h"

namespace ident_test {

using V = std::vector<tbs_dbid_t>;

// An object made by db_obj_create inside the handle's open update
// transaction.
inline tbs_dbid_t create(db_test::qib& q, qib_mtype_t mtype, const char* name = "",
                         tbs_dbid_t type = 0, const tbs_fstat_db_t* fs = nullptr) {
    const tbs_oid_t oid = vt_test::next_oid();
    tbs_dbid_t d = 0;
    EXPECT_EQ(db_obj_create(q.h, &oid, mtype, name, type, 0, fs, &d), DB_OK) << mtype;
    return d;
}
// Binds a well-known index inside the open update transaction.
inline void bind_wk(db_test::qib& q, int index, tbs_dbid_t d) {
    EXPECT_EQ(q.call(db::call_kind::update,
                     [&](auto s) { db__obj_add_wk_obj<decltype(s)>(q.h, index, d); }),
              DB_OK);
}

class ident : public ::testing::TestWithParam<int> {
protected:
    db_test::environment env;
    db_test::qib q{env, GetParam()};

    bool s80() const { return GetParam() == DB_SCHEMA_80; }
    void begin() { ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK); }
    void commit() { ASSERT_EQ(db_end_trans(q.h), DB_OK); }
    void abort() { ASSERT_EQ(db_abort_trans(q.h), DB_OK); }
    // Ends the read transaction a read call left open.
    void end_read() { db_end_trans(q.h); }

    tbs_dbid_t make(qib_mtype_t mtype, const char* name = "", tbs_dbid_t type = 0) {
        return create(q, mtype, name, type);
    }
    // A view record (count 0) inside the open update transaction.
    tbs_dbid_t view(std::uint32_t n, tbs_uuid_t* uuid = nullptr) {
        tbs_dbid_t v = 0;
        EXPECT_EQ(q.call(db::call_kind::update,
                         [&](auto s) {
                             const tbs_oid_t u = vt_test::next_oid();
                             if (uuid != nullptr) *uuid = u;
                             v = db__view_create_view<decltype(s)>(
                                 q.h, &u, "host", ("/v" + std::to_string(n)).c_str());
                         }),
                  DB_OK);
        return v;
    }
    // Users bound to the well-known indexes 59 and 60, inside the open
    // update transaction.
    void bind_users() {
        wk59 = make(QIB_MTYPE_USER, "activity user");
        wk60 = make(QIB_MTYPE_USER, "stream user");
        bind_wk(q, DB_WK_ACTIVITY_ASSOC_USER, wk59);
        bind_wk(q, DB_WK_STREAM_ASSOC_USER, wk60);
    }
    tbs_dbid_t wk59 = 0, wk60 = 0;
    // The reference count of a user record, inside the open update
    // transaction.
    std::int32_t user_refs(tbs_dbid_t user) {
        std::int32_t n = -1;
        EXPECT_EQ(
            q.call(
                db::call_kind::update,
                [&](auto s) {
                    using S = decltype(s);
                    db::eng e(q.h);
                    n = db::read_record<typename S::user::record>(e, S::user::dbid, user).refcount;
                }),
            DB_OK);
        return n;
    }

    template <class F>
    V scan(int batch, F&& next, std::vector<int>* batches = nullptr) {
        return calls_test::scan_all(batch, next, batches);
    }
};

inline const auto schemas = ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54);

}  // namespace ident_test
