/*
 * Opens a database of each schema, runs one empty update transaction, which must get id 1, and
 * checks that the database is consistent.
 */
#include <gtest/gtest.h>

#include "db_fixture.h"

TEST(Smoke, CreateOpenClose) {
    db_test::environment env;
    for (int schema : {DB_SCHEMA_80, DB_SCHEMA_54}) {
        db_test::qib q(env, schema);
        ASSERT_NE(q.h, nullptr);
        EXPECT_EQ(q.h->schema_version, schema);
        EXPECT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
        EXPECT_EQ(q.h->trans_id, 1u);
        EXPECT_EQ(db_end_trans(q.h), DB_OK);
        EXPECT_EQ(q.check(), "");
    }
}
