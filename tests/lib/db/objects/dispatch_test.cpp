// The kind tables and operation slots that modules enter themselves into,
// and the refusal of an operation schema 54 lacks.
#include "objects/dispatch/kinds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/frame/module.h"
#include "db_fixture.h"
#include "kind_fixture.h"

namespace {

std::vector<std::string> trail;

void sample_create(db_handle*, tbs_dbid_t dbid, qib_mtype_t mtype) {
    trail.push_back("create " + std::to_string(dbid) + " " + std::to_string(mtype));
}
int sample_delete(db_handle*, tbs_dbid_t, qib_mtype_t) {
    return DB_REFERENCED;
}

// A module of this test enters a kind for schema 80 only: a view-private
// kind, which no record module of the library claims.
DB_REGISTER_KIND(schema80, 19, sample_create, sample_delete, nullptr);

TEST(Kinds, AModuleEntersItsKindFromItsOwnSource) {
    const db::kind::entry& e80 = db::kind::of_schema(80, 19);
    ASSERT_NE(e80.create, nullptr);
    EXPECT_NE(std::string(e80.module).find("dispatch_test.cpp"), std::string::npos);
    trail.clear();
    e80.create(nullptr, 12, 19);
    EXPECT_EQ(trail, (std::vector<std::string>{"create 12 19"}));
    EXPECT_EQ(e80.remove(nullptr, 12, 19), DB_REFERENCED);
    EXPECT_EQ(e80.list, nullptr);
    EXPECT_EQ(db::kind::of_schema(54, 19).create, nullptr);
    for (qib_mtype_t bad : {0, 45, -1}) {
        EXPECT_EQ(db::kind::of_schema(80, bad).create, nullptr) << bad;
        EXPECT_FALSE(db::kind::enter(80, bad, {"x", sample_create, nullptr, nullptr}));
    }
}

int listed = 0;
void one_role(db_handle* h, qib_mtype_t, db_cursor** cursor, int, tbs_dbid_t* out, int* count) {
    ++listed;
    out[0] = 99;
    *count = 1;
    db__cursor_close(h, cursor);
}

TEST(Kinds, AccessControlAndChangeManagementKindsReachTheirModules) {
    db_test::environment env;
    db_test::qib q(env);
    const db::kind::entry& roles = db::kind::of(q.h, 31);
    ASSERT_NE(roles.list, nullptr);
    tbs_dbid_t out[4] = {};
    int count = -1;
    db_cursor* c = nullptr;
    EXPECT_EQ(q.call(db::call_kind::read, [&](auto) { roles.list(q.h, 31, &c, 4, out, &count); }),
              DB_OK);
    EXPECT_EQ(count, 0);  // a new qib has no roles
    EXPECT_EQ(c, nullptr);
    // The entry is the table's: replacing it reaches the dispatch.
    db_test::scoped_kind_list real(80, 31, one_role);
    c = db__cursor_create(q.h, 0);
    EXPECT_EQ(q.call(db::call_kind::read, [&](auto) { roles.list(q.h, 31, &c, 4, out, &count); }),
              DB_OK);
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(out[0], 99u);
    db_end_trans(q.h);
    // Schema 54 reaches its roles and activities through its own entries.
    EXPECT_NE(db::kind::of_schema(54, 31).list, nullptr);
    EXPECT_NE(db::kind::of_schema(54, 28).create, nullptr);
    EXPECT_NE(db::kind::of_schema(54, 28).list, nullptr);
}

template <class S>
int sample_op(db_handle*, int x) {
    return x + S::schema;
}
template int sample_op<schema80>(db_handle*, int);
int sample_op_80(db_handle* h, int x) {
    return sample_op<schema80>(h, x);
}
DB_DEFINE_REFUSED_54(int, sample_op, (db_handle * h, int))

TEST(Builds, AnOperationSchema54LacksIsRefusedAndTheHandleGoesOn) {
    db_test::environment env;
    db_test::qib q80(env, DB_SCHEMA_80), q54(env, DB_SCHEMA_54);
    int got = 0;
    EXPECT_EQ(q80.call(db::call_kind::free, [&](auto) { got = sample_op_80(q80.h, 1); }), DB_OK);
    EXPECT_EQ(got, 81);
    db_test::output_capture cap;
    EXPECT_EQ(q54.call(db::call_kind::free, [&](auto) { got = sample_op_54(q54.h, 1); }),
              DB_FAILED);
    EXPECT_NE(
        cap.finish().find("Invalid RPC sent for current schema from 'tester' for QIB " + q54.dir),
        std::string::npos);
    EXPECT_EQ(db_start_trans(q54.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    EXPECT_EQ(db_end_trans(q54.h), DB_OK);
}

db::schema_op<int(db_handle*, int)> sample_slot{"sample_slot", nullptr, nullptr};
int doubled_80(db_handle*, int x) {
    return 2 * x;
}
DB_REGISTER_OP(sample_slot, doubled_80, nullptr);

TEST(Slots, ARegisteredOperationIsCalledByTheHandlesSchema) {
    db_test::environment env;
    db_test::qib q80(env, DB_SCHEMA_80), q54(env, DB_SCHEMA_54);
    int got = 0;
    EXPECT_EQ(q80.call(db::call_kind::free, [&](auto) { got = sample_slot(q80.h, 21); }), DB_OK);
    EXPECT_EQ(got, 42);
    // The build the slot lacks is refused as a call the schema lacks, and
    // the handle goes on.
    db_test::output_capture cap;
    EXPECT_EQ(q54.call(db::call_kind::free, [&](auto) { got = sample_slot(q54.h, 21); }),
              DB_FAILED);
    EXPECT_NE(cap.finish().find("Invalid RPC sent for current schema"), std::string::npos);
    EXPECT_EQ(got, 42);
    EXPECT_EQ(db_start_trans(q54.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    EXPECT_EQ(db_end_trans(q54.h), DB_OK);
}

}  // namespace
