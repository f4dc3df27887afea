// Test support of the version-tree modules: a qib of the test's schema and
// helpers that grow version trees in it (elements, branches, versions,
// checkouts), each inside the caller's transaction body.
//
//     class Versions : public vt_test::tree_test {};
//     TEST_P(Versions, X) {
//         txn([&](auto s) {
//             tbs_dbid_t e = elem(), b = main_branch(e);
//             tbs_dbid_t v0 = version(b, 10), v1 = version(b, 20);
//             ...
//         });
//         EXPECT_EQ(q.check(), "");
//     }
//     INSTANTIATE_TEST_SUITE_P(Schemas, Versions, vt_test::schemas, vt_test::schema_name);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "objects/branch/branch.h"
#include "base/core/ext.h"
#include "base/frame/frame.h"
#include "db_fixture.h"
#include "public/schema_params.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct db_cursor;

namespace vt_test {

// Branch type dbids the helpers use.
inline constexpr tbs_dbid_t MAIN_TYPE = 0x20000101;
inline constexpr tbs_dbid_t DEV_TYPE = 0x20000102;

class tree_test : public ::testing::TestWithParam<int> {
protected:
    db_test::environment env;
    db_test::qib q{env, GetParam()};
    // The helpers' checkouts name views that no view record registers:
    // their references are not counted.
    static void no_view_ref(db_handle*, tbs_dbid_t) {}
    db::scoped_op<db::schema_op<db::ext::obj_sig>> view_add{db::ext::view_add_ref,
                                                            {"", no_view_ref, no_view_ref}};
    db::scoped_op<db::schema_op<db::ext::obj_sig>> view_drop{db::ext::view_drop_ref,
                                                             {"", no_view_ref, no_view_ref}};

    // One committed update transaction around body(schema tag).
    template <class F>
    void txn(F&& body) {
        ASSERT_EQ(q.update(body), DB_OK);
    }
    // The body's result in an update transaction that is then aborted.
    template <class F>
    int attempt(F&& body) {
        if (db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) return -1;
        const int r = q.call(db::call_kind::update, body);
        db_abort_trans(q.h);
        return r;
    }

    // ---- Helpers for a transaction body --------------------------------------------------
    tbs_dbid_t elem(qib_mtype_t mtype = 5);
    // A branch object sprouted from the element (version 0) or from a version
    // on the parent branch.
    tbs_dbid_t branch(tbs_dbid_t parent, tbs_dbid_t version = 0, tbs_dbid_t type = MAIN_TYPE);
    tbs_dbid_t main_branch(tbs_dbid_t elem) { return branch(elem); }
    // A version object appended to the branch with creation time (sec, usec).
    tbs_dbid_t version(tbs_dbid_t branch, std::int32_t sec = 0, std::int32_t usec = 0);
    // A version object checked out on the branch.
    tbs_dbid_t checkout(tbs_dbid_t branch, tbs_dbid_t view, int reserved,
                        std::int32_t pred_num = -1, std::uint32_t word = 0);
    // An object of the metatype with its kind records.
    tbs_dbid_t object(qib_mtype_t mtype, tbs_dbid_t type = 0);
    int del(tbs_dbid_t dbid);

    // Every dbid a walk returns, batch by batch: walk(&cursor, n, out, &count).
    template <class W>
    std::vector<tbs_dbid_t> all(int n, W&& walk, std::vector<int>* batches = nullptr) {
        std::vector<tbs_dbid_t> got;
        std::vector<tbs_dbid_t> buf(static_cast<std::size_t>(n > 0 ? n : 1));
        db_cursor* c = nullptr;
        int guard = 0;
        do {
            int count = -1;
            walk(&c, n, buf.data(), &count);
            if (batches != nullptr) batches->push_back(count);
            got.insert(got.end(), buf.begin(), buf.begin() + count);
        } while (c != nullptr && ++guard < 100000);
        return got;
    }
    // A branch's next-number counter.
    template <class S>
    std::int32_t counter(tbs_dbid_t b) {
        std::int32_t n = -99;
        db__bra_get_bra<S>(q.h, b, nullptr, nullptr, nullptr, &n);
        return n;
    }
    // The entries of a key of the handle's database.
    int key_entries(long field);
    // The records of a record type.
    int records(int rec);
};

}  // namespace vt_test
