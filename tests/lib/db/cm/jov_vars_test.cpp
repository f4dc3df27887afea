// The deletion of every jov kind through the object layer removes the
// object's process variables, and only the object's.
#include <gtest/gtest.h>

#include <string>

#include "objects/obj/obj.h"
#include "obj_fixture.h"
#include "activities/pvar/pvar.h"

namespace {

// Each pass gives one object two variables, proves one is stored, deletes the object and looks for
// both again. The keeper, never deleted, shows that the removal goes by object and not by name or
// kind.
TEST(JovDeletes, EveryKindTakesItsProcessVariablesAlong) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_80);
    // Goes up with each make, so the keeper gets oid 1 and the eight objects of the loop get 2 to
    // 9, with no two alike.
    std::uint32_t oids = 1;
    auto make = [&](qib_mtype_t mtype) {
        tbs_dbid_t dbid = 0;
        const tbs_oid_t oid = obj_test::oid_of(oids++);
        EXPECT_EQ(q.update([&](auto s) {
            dbid = db__obj_create_obj<decltype(s)>(q.h, &oid, mtype, nullptr, 0, 0, nullptr, 0);
            db__process_set_var<decltype(s)>(q.h, dbid, "owner", 1, 7, "someone");
            db__process_set_var<decltype(s)>(q.h, dbid, "state", 1, 0, "open");
        }),
                  DB_OK);
        return dbid;
    };
    auto has_var = [&](tbs_dbid_t dbid, const char* name) {
        // Still -1 if the body never ran. That also reads as absent, so the DB_OK check is what
        // tells a failed read from a variable that is gone.
        int found = -1;
        EXPECT_EQ(q.read([&](auto s) {
            std::int32_t kind = 0, word = 0;
            char* value = nullptr;
            found = db__process_get_var<decltype(s)>(q.h, dbid, name, &kind, &word, &value);
            db__process_free_var<decltype(s)>(&value);
        }),
                  DB_OK);
        return found == 1;
    };
    // Of a kind the loop deletes as well, and with the same variable names, so a removal matching
    // too widely would hit it.
    const tbs_dbid_t keeper = make(QIB_MTYPE_JOV_FOLDER);
    for (const qib_mtype_t mtype :
         {QIB_MTYPE_CHECKPOINT, QIB_MTYPE_JOV_COMPONENT, QIB_MTYPE_JOV_FOLDER,
          QIB_MTYPE_JOV_PROJECT, QIB_MTYPE_JOV_ACTIVITY, QIB_MTYPE_JOV_STREAM,
          QIB_MTYPE_JOV_TIMELINE, QIB_MTYPE_JOV_BASELINE}) {
        SCOPED_TRACE("metatype " + std::to_string(mtype));
        const tbs_dbid_t dbid = make(mtype);
        // Without this check, a variable that was never stored would pass for a removed one below.
        ASSERT_TRUE(has_var(dbid, "owner"));
        // The body returns nothing, so update reports only on the call and the commit; the result
        // of the deletion itself has to be carried out separately.
        int deleted = -1;
        EXPECT_EQ(q.update([&](auto s) { deleted = db__obj_delete_obj<decltype(s)>(q.h, dbid); }),
                  DB_OK);
        EXPECT_EQ(deleted, DB_OK);
        EXPECT_FALSE(has_var(dbid, "owner"));
        EXPECT_FALSE(has_var(dbid, "state"));
        EXPECT_TRUE(has_var(keeper, "owner"));
        EXPECT_EQ(q.check(), "");
    }
}

TEST(JovDeletes, ASchema54CheckpointTakesItsProcessVariablesAlong) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_54);
    const tbs_oid_t oid = obj_test::oid_of(1);
    tbs_dbid_t dbid = 0;
    ASSERT_EQ(q.update([&](auto s) {
        dbid = db__obj_create_obj<decltype(s)>(q.h, &oid, QIB_MTYPE_CHECKPOINT, nullptr, 0, 0,
                                               nullptr, 0);
        db__process_set_var<decltype(s)>(q.h, dbid, "owner", 1, 0, "someone");
    }),
              DB_OK);
    int found = -1;
    // The lookup shares the transaction of the deletion, so the variable must be gone before the
    // commit. A found of 0 then means looked up and absent, while -1 would mean no lookup.
    ASSERT_EQ(q.update([&](auto s) {
        EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, dbid), DB_OK);
        std::int32_t kind = 0, word = 0;
        char* value = nullptr;
        found = db__process_get_var<decltype(s)>(q.h, dbid, "owner", &kind, &word, &value);
        db__process_free_var<decltype(s)>(&value);
    }),
              DB_OK);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(q.check(), "");
}

}  // namespace
