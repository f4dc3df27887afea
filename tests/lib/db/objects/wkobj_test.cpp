// Well-known objects in both schemas: bindings and their listing, this
// replica's binding with the control record and the handle's cache,
// removal with the object, the index of a dbid and the real type.
#include "objects/wkobj/wkobj.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/core/cursor.h"
#include "obj_fixture.h"

namespace {

using obj_test::ObjTest;

// Each case changes bindings inside txn and reads them back afterwards through listed or
// control_replica, so it sees what the finished transaction left rather than state in progress.
// Cases that look inside a transaction do so to test the handle's cache. The suite runs once for
// each schema.
class WellKnown : public ObjTest {
protected:
    using bindings = std::vector<std::pair<int, tbs_dbid_t>>;
    // Collects the bindings as index and dbid pairs in cursor order. The cursor starts null and is
    // carried from one read to the next, so the listing must survive the end of each read. A null
    // cursor after a call means the end, and that call's index and dbid are dropped.
    bindings listed() {
        bindings out;
        db_cursor* cursor = nullptr;
        do {
            int index = -1;
            tbs_dbid_t dbid = 0;
            bool returned = false;
            EXPECT_EQ(q.read([&](auto s) {
                db__obj_next_wk_obj<decltype(s)>(q.h, &cursor, &index, &dbid);
                returned = cursor != nullptr;
            }),
                      DB_OK);
            if (returned) out.emplace_back(index, dbid);
        } while (cursor != nullptr && out.size() < 100);
        return out;
    }
    tbs_dbid_t control_replica() {
        // The status of the read is not checked, so the start value of 99 keeps a failed read from
        // passing as the 0 of a cleared binding.
        tbs_dbid_t r = 99;
        q.read([&](auto s) { db__misc_access_this_replica_dbid<decltype(s)>(q.h, 0, &r); });
        return r;
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, WellKnown, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         obj_test::schema_name);

TEST_P(WellKnown, BindingsAreListedInIndexOrder) {
    EXPECT_EQ(listed(), bindings{});  // none: a null cursor at once
    const tbs_dbid_t a = create(1, 13, "a"), b = create(2, 14, "b");
    txn([&](auto s) {
        using S = decltype(s);
        db__obj_add_wk_obj<S>(q.h, 40, b);
        db__obj_add_wk_obj<S>(q.h, 0, a);
        db__obj_add_wk_obj<S>(q.h, 7, a);
        // Index 40 now holds b and then a. The listing keeps both in the order they were added,
        // after 0 and 7.
        db__obj_add_wk_obj<S>(q.h, 40, a);  // an index bound twice
    });
    EXPECT_EQ(listed(), (bindings{{0, a}, {7, a}, {40, b}, {40, a}}));
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(db__obj_lookup_wk_obj<S>(q.h, 40), b);  // the first binding
        EXPECT_EQ(db__obj_lookup_wk_obj<S>(q.h, 8), 0u);
    }),
              DB_OK);
    txn([&](auto s) {
        using S = decltype(s);
        // Takes away one binding, not the whole index: (40, b) goes and (40, a) stays.
        db__obj_drop_wk_obj<S>(q.h, 40);
        db__obj_drop_wk_obj<S>(q.h, 8);  // unbound: nothing
    });
    EXPECT_EQ(listed(), (bindings{{0, a}, {7, a}, {40, a}}));
    // The public calls reach the same bindings.
    tbs_dbid_t dbid = 0;
    EXPECT_EQ(db_get_wk_obj(q.h, 7, &dbid), DB_OK);
    EXPECT_EQ(dbid, a);
    // Each public lookup is followed by its own db_end_trans, the one that finds nothing included,
    // before the update transaction starts.
    db_end_trans(q.h);
    EXPECT_EQ(db_get_wk_obj(q.h, 9, &dbid), DB_NOT_FOUND);
    db_end_trans(q.h);
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    EXPECT_EQ(db_set_wk_obj(q.h, 9, b), DB_OK);
    // Setting an index to dbid 0 unbinds it, so 7 is gone from the next listing.
    EXPECT_EQ(db_set_wk_obj(q.h, 7, 0), DB_OK);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(listed(), (bindings{{0, a}, {9, b}, {40, a}}));
    EXPECT_EQ(q.check(), "");
}

TEST_P(WellKnown, ThisReplicasBindingKeepsTheControlRecordAndTheCache) {
    const tbs_dbid_t replica = create(1, QIB_MTYPE_REPLICA, "self");
    txn([&](auto s) {
        db__obj_add_wk_obj<decltype(s)>(q.h, DB_WK_THIS_REPLICA, replica);
        // The cache must follow at once, within the same transaction.
        EXPECT_EQ(q.h->replica_known, 1);
        EXPECT_EQ(q.h->replica_dbid, replica);
    });
    EXPECT_EQ(control_replica(), replica);
    txn([&](auto s) {
        db__obj_drop_wk_obj<decltype(s)>(q.h, DB_WK_THIS_REPLICA);
        // The cache stays known with dbid 0, which records that no replica is bound.
        EXPECT_EQ(q.h->replica_known, 1);
        EXPECT_EQ(q.h->replica_dbid, 0u);
    });
    EXPECT_EQ(control_replica(), 0u);
    // Deleting the replica bound to 21 clears it too.
    txn([&](auto s) { db__obj_add_wk_obj<decltype(s)>(q.h, DB_WK_THIS_REPLICA, replica); });
    txn([&](auto s) {
        // No drop is called here; the delete itself must clear the binding, the cache and the
        // control record.
        EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, replica), DB_OK);
        EXPECT_EQ(q.h->replica_dbid, 0u);
    });
    EXPECT_EQ(control_replica(), 0u);
    EXPECT_EQ(listed(), bindings{});
    EXPECT_EQ(q.check(), "");
}

TEST_P(WellKnown, DeletingAnObjectRemovesAllItsBindings) {
    const tbs_dbid_t a = create(1, 13, "a"), b = create(2, 13, "b");
    txn([&](auto s) {
        using S = decltype(s);
        // The indexes of a lie on both sides of b's 4, so a removal that stops early or takes a
        // neighbour shows up in the listing.
        for (int i : {3, 5, 11}) db__obj_add_wk_obj<S>(q.h, i, a);
        db__obj_add_wk_obj<S>(q.h, 4, b);
    });
    txn([&](auto s) { EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, a), DB_OK); });
    EXPECT_EQ(listed(), (bindings{{4, b}}));
    EXPECT_EQ(q.check(), "");
}

TEST_P(WellKnown, TheRealTypeOfAnObject) {
    const tbs_dbid_t predefined = create(1, 13, "file");
    const tbs_dbid_t user_type = create(2, 13, "mine");
    const tbs_dbid_t untyped = create(3, 5, "u");
    // The last argument is the dbid of the object's type: typed points to predefined, which gets
    // index 17 below, and other to user_type, which stays unbound.
    const tbs_dbid_t typed = create(4, 5, "t", predefined);
    const tbs_dbid_t other = create(5, 5, "o", user_type);
    txn([&](auto s) { db__obj_add_wk_obj<decltype(s)>(q.h, 17, predefined); });
    const bool s80 = schema() == DB_SCHEMA_80;
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(db__obj_get_real_qibobj_type<S>(q.h, 0), 0);
        EXPECT_EQ(db__obj_get_real_qibobj_type<S>(q.h, untyped), 0);
        // In schema 80 the result is the index bound to the type object: typed leads to
        // predefined, and that to 17. Schema 54 gives 0 although the same binding was added.
        EXPECT_EQ(db__obj_get_real_qibobj_type<S>(q.h, typed), s80 ? 17 : 0);
        EXPECT_EQ(db__obj_get_wk_obj_id<S>(q.h, predefined), s80 ? 17 : 0);
    }),
              DB_OK);
    // A type that is not well known has no index: a failure in schema 80,
    // nothing read in schema 54.
    db_test::output_capture cap;
    // The lambda drops the returned type because the failure arrives as the status of the read.
    // Capture starts before the call, as the error text is printed during it.
    const int r = q.read([&](auto s) { db__obj_get_real_qibobj_type<decltype(s)>(q.h, other); });
    const std::string printed = cap.finish();
    EXPECT_EQ(r, s80 ? DB_FAILED : DB_OK);
    if (s80) {
        EXPECT_NE(printed.find("DBMS error in \"lib/db/src/objects/wkobj/wkobj.cpp\""),
                  std::string::npos)
            << printed;
    }
    // The real type still needs the object to exist.
    EXPECT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    // No object 555 was created. Unlike dbid 0, which gives type 0, an unknown dbid ends the call
    // with an error status.
    EXPECT_EQ(db::call(q.h, db::read_call("test_real_type"), {555},
                       [&](auto s) { return db__obj_get_real_qibobj_type<decltype(s)>(q.h, 555); }),
              DB_NO_SUCH_DBID);
    db_end_trans(q.h);
}

}  // namespace
