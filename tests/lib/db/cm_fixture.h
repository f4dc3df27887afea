// Test support of the change-management record modules (views, work
// entries, process variables, tasks): a qib of the test's schema with
// helpers for view records, the well-known association users and batched
// listings, and user references counted as the user records would count
// them.
//
//     class Views : public cm_test::CmTest {};
//     TEST_P(Views, X) {
//         const tbs_dbid_t v = view(1, "host", "/path");
//         EXPECT_EQ(view_refs(v), 0);
//         ...
//         EXPECT_EQ(q.check(), "");
//     }
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/core/cursor.h"
#include "base/core/ext.h"
#include "obj_fixture.h"
#include "activities/view/view.h"

namespace cm_test {

using V = std::vector<tbs_dbid_t>;

// A distinct view uuid per number (not the oid of any object of the tests).
inline tbs_uuid_t uuid_of(std::uint32_t n) {
    return obj_test::oid_of(n, 0x77);
}

class CmTest : public obj_test::ObjTest {
protected:
    void SetUp() override { users().clear(); }
    bool s80() const { return schema() == DB_SCHEMA_80; }

    // References taken on each user object; a drop below 0 fails the test.
    static std::map<tbs_dbid_t, int>& users();
    db::scoped_op<db::schema_op<db::ext::obj_sig>> user_add{db::ext::user_add_ref,
                                                            {"", add_user, add_user}};
    db::scoped_op<db::schema_op<db::ext::obj_sig>> user_drop{db::ext::user_drop_ref,
                                                             {"", drop_user, drop_user}};

    // A view record made in its own transaction (count 0).
    tbs_dbid_t view(std::uint32_t n, const char* host = "host", const char* path = "/path");
    // The view record's reference count, -1 when the record is gone.
    int view_refs(tbs_dbid_t view);
    // Its fields (all 0 when the record is gone); the association fields
    // are 0 in schema 54.
    struct view_fields {
        db_strid_t uuid, host, path;
        std::int32_t refcount;
        tbs_dbid_t activity, stream, activity_id, stream_id;
    };
    view_fields fields(tbs_dbid_t view);
    // A string's reference count, -1 when it is gone.
    int str_refs(db_strid_t id);
    int records(int rec80, int rec54);

    // Two user objects bound to the well-known indexes 59 and 60.
    void bind_users();
    tbs_dbid_t wk59 = 0, wk60 = 0;

    // Every entry a batched walk returns, call by call, inside a body:
    // walk(&cursor, n, out, &count); the counts per call go to batches.
    template <class T = tbs_dbid_t, class W>
    std::vector<T> all(int n, W&& walk, std::vector<int>* batches = nullptr) {
        std::vector<T> got;
        std::vector<T> buf(static_cast<std::size_t>(n > 0 ? n : 1));
        db_cursor* c = nullptr;
        int guard = 0;
        do {
            int count = -1;
            walk(&c, n, buf.data(), &count);
            if (batches != nullptr) batches->push_back(count);
            if (count < 0 || count > n) {
                ADD_FAILURE() << "count " << count;
                break;
            }
            got.insert(got.end(), buf.begin(), buf.begin() + count);
        } while (c != nullptr && ++guard < 100000);
        db__cursor_close(q.h, &c);
        return got;
    }

private:
    static void add_user(db_handle*, tbs_dbid_t user);
    static void drop_user(db_handle*, tbs_dbid_t user);
};

inline const auto schemas = ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54);

}  // namespace cm_test
