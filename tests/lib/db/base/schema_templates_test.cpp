// The dictionary templates in the product's server directory, and the
// numbering the modules compile against.

#include <gtest/gtest.h>

#include <string>

#include "db/schema.h"
#include "db_template.h"

namespace {

// The templates the build put in the product layout are the golden copies,
// byte for byte: a stored format that changes shows here first.
TEST(SchemaTemplates, AreTheGoldenCopies) {
    for (int schema : {80, 54}) {
        SCOPED_TRACE(schema);
        std::string name = "qib_db_" + std::to_string(schema) + ".dbd";
        std::string path = db_test::template_path(schema);
        EXPECT_EQ(path, db_test::product_dir() + "/etc/" + name);
        std::vector<unsigned char> built = db_test::read_bytes(path);
        std::vector<unsigned char> golden =
            db_test::read_bytes(std::string(VELKA_TEST_DATA_DIR) + "/golden/" + name);
        ASSERT_FALSE(golden.empty());
        ASSERT_EQ(built.size(), golden.size());
        EXPECT_TRUE(built == golden);
        // The header names the version and the page size of every file.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(built.data())), "V3.00");
        EXPECT_EQ(built[5], 0);
        EXPECT_EQ((built[6] << 8) | built[7], 4096);
    }
}

// The numbers the modules use by name are the engine numbers of the
// layouts, and a schema-54 twin carries its own numbers.
TEST(SchemaTraits, NumbersByName) {
    static_assert(schema80::schema == 80 && schema54::schema == 54);
    static_assert(schema80::nrecords == 84 && schema80::nsets == 21);
    static_assert(schema54::nrecords == 64 && schema54::nsets == 8);
    // The branch's next-number counter: 28005 in schema 80, 10005 in schema 54,
    // which is not the record type 10005 of the string record.
    EXPECT_EQ(schema80::branch::rec, 10028);
    EXPECT_EQ(schema80::branch::next_num, 28005);
    EXPECT_EQ(schema54::branch::rec, 10010);
    EXPECT_EQ(schema54::branch::next_num, 10005);
    EXPECT_EQ(schema54::str::rec, 10005);
    EXPECT_EQ(schema80::object::dbid, 6005);
    EXPECT_EQ(schema80::object::rolemap_key, 6024);
    EXPECT_EQ(schema80::control::seq, 2003);
    EXPECT_EQ(schema80::control::spare, 2004);
    EXPECT_EQ(schema80::elem::pools, 27002);
    EXPECT_EQ(schema80::version::ctime, 29005);
    EXPECT_EQ(schema80::version::ctime_usec, 29007);
    EXPECT_EQ(schema80::version::checked_out, 29008);
    EXPECT_EQ(schema80::derived::do_key, 44006);
    EXPECT_EQ(schema80::do_name::name_key, 45007);
    EXPECT_EQ(schema80::activity_user::state_user_key, 67003);
    EXPECT_EQ(schema54::activity::dtsm_key, 47016);
    EXPECT_EQ(schema54::activity_user::state_user_key, 49003);
    EXPECT_EQ(schema54::event::time_key, 14010);
    EXPECT_EQ(schema54::oplog::replica_id_key, 45011);
    EXPECT_EQ(schema80::sets::ctrl, 20000);
    EXPECT_EQ(schema80::sets::stranded_crs, 20015);
    EXPECT_EQ(schema54::sets::stranded_crs, 20002);
    EXPECT_EQ(schema54::sets::rule_accels, 20007);
}

// The lock areas: one record type per file pair.
TEST(SchemaTraits, LockAreas) {
    EXPECT_EQ(std::vector<int>(std::begin(schema80::lock_area1), std::end(schema80::lock_area1)),
              (std::vector<int>{10044, 10043, 10020, 10036}));
    EXPECT_EQ(std::vector<int>(std::begin(schema80::lock_area2), std::end(schema80::lock_area2)),
              (std::vector<int>{10046}));
    EXPECT_EQ(std::vector<int>(std::begin(schema54::lock_area1), std::end(schema54::lock_area1)),
              (std::vector<int>{10018, 10025}));
    EXPECT_EQ(std::vector<int>(std::begin(schema54::lock_area2), std::end(schema54::lock_area2)),
              (std::vector<int>{10028}));
}

// A key value struct puts its components where the key has them, padding
// included, so a caller fills the struct and hands it to the key calls.
TEST(SchemaTraits, KeyValueStructs) {
    static_assert(sizeof(schema80::do_name::name_key_value) == 32);
    static_assert(offsetof(schema80::do_name::name_key_value, name) == 8);
    static_assert(offsetof(schema80::harrow::hobj_key_value, dbid) == 8);
    static_assert(offsetof(schema80::view::path_key_value, dbid) == 8);
    static_assert(sizeof(schema80::version::record) == 32);
    static_assert(offsetof(schema80::version::record, checked_out) == 28);
    SUCCEED();
}

}  // namespace
