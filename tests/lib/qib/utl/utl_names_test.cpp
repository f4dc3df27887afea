// Name checks on a real qib: the text of a name (characters, reserved
// names, integers in the repository's width, length), clashes with objects
// of the same metatype and between branch and label types, the names
// generated to avoid a clash, the separator of generated names, and the
// change-management objects that share names from feature level 7.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "broker_env.h"
#include "db/db_obj.h"
#include "ob/ob_fixture.h"
#include "qib/utl.h"
#include "tbs/status.h"

namespace {

class Names : public ob_test::QibTest {
protected:
    void TearDown() override {
        unsetenv("TOVIN_NAME_SEP");
        utl_reset_for_test();
        QibTest::TearDown();
    }
    // An object made after the handle is open.
    void make_in_qib(qib_mtype_t mtype, const char* name) {
        const tbs_oid_t oid = map_test::uuid_n(++serial);
        change([&] {
            tbs_dbid_t d = 0;
            return db_obj_create(q->h, &oid, mtype, name, 0, 0, nullptr, &d);
        });
    }
    // The check of a new label type's name without generation.
    tbs_status_t check(const char* name, std::uint32_t flags = UTL_CHECK_NAME_CHARS) {
        char buf[256];
        return utl_check_obj_name(h, 20, name, 0, 0, flags, sizeof buf, buf);
    }
    std::string result(qib_mtype_t mtype, const char* name, tbs_dbid_t naming, int generate,
                       tbs_status_t expected = 0) {
        char buf[256] = "";
        EXPECT_EQ(utl_check_obj_name(h, mtype, name, naming, generate, 0, sizeof buf, buf),
                  expected)
            << name;
        return buf;
    }
};

TEST_P(Names, TheTextOfAName) {
    open_handle();
    struct {
        const char* name;
        std::uint32_t flags;
        tbs_status_t st;
        const char* message;
    } cases[] = {
        {"Rel.2", UTL_CHECK_NAME_CHARS, 0, nullptr},
        {"rel_2-b", UTL_CHECK_NAME_CHARS, 0, nullptr},
        {"-rel", UTL_CHECK_NAME_CHARS, TBS_ST_ERROR, "Invalid name: \"-rel\"."},
        {"rel 2", UTL_CHECK_NAME_CHARS, TBS_ST_ERROR, "Invalid name: \"rel 2\"."},
        {"rel@2", UTL_CHECK_NAME_CHARS, TBS_ST_ERROR, "Invalid name: \"rel@2\"."},
        {"rel 2", 0, 0, nullptr},  // characters are examined only with flag 0x1
        {".", 0, TBS_ST_ERROR, "Invalid name: \".\"."},
        {"..", 0, TBS_ST_ERROR, "Invalid name: \"..\"."},
        {"...", 0, TBS_ST_ERROR, "Invalid name: \"...\"."},
        {"....", 0, 0, nullptr},
        {"12", 0, TBS_ST_ERROR, "Name cannot be an integer: \"12\"."},
        {"-12", 0, TBS_ST_ERROR, "Name cannot be an integer: \"-12\"."},
        {"2147483647", 0, TBS_ST_ERROR, "Name cannot be an integer: \"2147483647\"."},
        {"-2147483648", 0, TBS_ST_ERROR, "Name cannot be an integer: \"-2147483648\"."},
        // Past the repository's 32-bit integers: a name like any other.
        {"2147483648", 0, 0, nullptr},
        {"99999999999", 0, 0, nullptr},
        {"12a", 0, 0, nullptr},
        {"", 0, TBS_ST_ERROR, "Name must be specified."},
    };
    for (const auto& c : cases) {
        capture();
        EXPECT_EQ(check(c.name, c.flags), c.st) << c.name;
        const std::string out = captured();
        if (c.message != nullptr)
            EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
        else
            EXPECT_EQ(out.find("Error:"), std::string::npos) << c.name << ": " << out;
    }
    const std::string longest(255, 'n'), too_long(256, 'n');
    EXPECT_EQ(check(longest.c_str()), 0);
    capture();
    EXPECT_EQ(check(too_long.c_str()), TBS_ST_ERROR);
    EXPECT_NE(captured().find("Name too long (maximum 255): \"" + too_long + "\"."),
              std::string::npos);
    // A refused name writes nothing into the caller's buffer.
    char kept[32] = "untouched";
    capture();
    EXPECT_EQ(utl_check_obj_name(h, 20, "12", 0, 1, 0, sizeof kept, kept), TBS_ST_ERROR);
    EXPECT_EQ(utl_check_obj_name(h, 8, "fine", 0, 1, 0, sizeof kept, kept), TBS_ST_ERROR);
    captured();
    EXPECT_STREQ(kept, "untouched");
    // Bad arguments: internal errors.
    char buf[8];
    capture();
    EXPECT_EQ(utl_check_obj_name(h, 20, nullptr, 0, 0, 0, sizeof buf, buf), TBS_ST_EINVAL);
    EXPECT_EQ(utl_check_obj_name(h, 20, "x", repository, 0, 0, 0, buf), TBS_ST_EINVAL);
    EXPECT_EQ(utl_check_obj_name(h, 8, "x", 0, 0, 0, sizeof buf, buf), TBS_ST_ERROR);
    // A result that does not fit the caller's buffer.
    EXPECT_EQ(utl_check_obj_name(h, 20, "longer_than_eight", 0, 0, 0, sizeof buf, buf),
              TBS_ST_ENAMETOOLONG);
    captured();
    const std::string log = error_log();
    EXPECT_NE(log.find("Invalid input arguments to \"utl_check_obj_name\"."), std::string::npos);
    EXPECT_NE(log.find("Operation \"utl_check_obj_name\" not supported for object of type "
                       "\"version\"."),
              std::string::npos);
    EXPECT_NE(log.find("String buffer too small."), std::string::npos);
    EXPECT_EQ(h->level, 0);
}

TEST_P(Names, ClashesAndGeneratedNames) {
    make(14, "main");
    make(20, "REL");
    make(20, "siteB_REL");
    const tbs_dbid_t site = make(12, "siteB");
    make(33, "BL1");
    open_handle();
    // Branch and label types share their names.
    capture();
    EXPECT_EQ(result(20, "main", 0, 0, TBS_ST_ERROR), "");
    EXPECT_NE(captured().find(
                  "Cannot define label type with the same name as a branch type: \"main\"."),
              std::string::npos);
    capture();
    EXPECT_EQ(result(14, "REL", 0, 0, TBS_ST_ERROR), "");
    EXPECT_NE(captured().find(
                  "Cannot define branch type with the same name as a label type: \"REL\"."),
              std::string::npos);
    capture();
    EXPECT_EQ(result(20, "REL", 0, 0, TBS_ST_ERROR), "");
    EXPECT_NE(captured().find("Name \"REL\" already exists."), std::string::npos);
    // A baseline's name is shown as its selector.
    capture();
    EXPECT_EQ(result(33, "BL1", 0, 0, TBS_ST_ERROR), "");
    EXPECT_NE(captured().find("Name \"checkpoint:BL1\" already exists."), std::string::npos);
    // Generation: name.1, then name.2 when that is taken too; quietly.
    capture();
    EXPECT_EQ(result(20, "main", 0, 1), "main.1");
    EXPECT_EQ(captured(), "");
    make_in_qib(20, "main.1");
    EXPECT_EQ(result(20, "main", 0, 1), "main.2");
    EXPECT_EQ(result(20, "free", 0, 1), "free");
    // With a naming object: <name><counter><separator><name>, announced.
    capture();
    EXPECT_EQ(result(20, "REL", site, 0), "siteB.1_REL");
    EXPECT_NE(captured().find(
                  "To avoid name conflict, generated name \"siteB.1_REL\" for label type object."),
              std::string::npos);
    make_in_qib(20, "siteB.1_REL");
    EXPECT_EQ(result(20, "REL", site, 0), "siteB.2_REL");
    // A name that is free needs no generation, whatever its text.
    EXPECT_EQ(result(20, "12", site, 0), "12");
    // The clash test alone.
    int clash = -1;
    capture();
    EXPECT_EQ(utl_check_obj_name_conflict(h, 20, "main", 1, &clash), 0);
    EXPECT_EQ(clash, 1);
    EXPECT_EQ(captured(), "");
    EXPECT_EQ(utl_check_obj_name_conflict(h, 20, "nothing", 0, &clash), 0);
    EXPECT_EQ(clash, 0);
    EXPECT_EQ(h->level, 0);
}

TEST_P(Names, TheSeparatorOfGeneratedNames) {
    make(20, "REL");
    const tbs_dbid_t site = make(12, "siteB");
    open_handle();
    setenv("TOVIN_NAME_SEP", "a b", 1);
    capture();
    EXPECT_EQ(result(20, "REL", site, 0), "siteB_REL");
    EXPECT_EQ(result(20, "REL", site, 0), "siteB_REL");
    const std::string out = captured();
    const std::string warning =
        "An illegal name conflict seperator \"a b\" was specified.  The default \"_\" character "
        "will be used instead.";
    ASSERT_NE(out.find(warning), std::string::npos) << out;
    EXPECT_EQ(out.find(warning, out.find(warning) + 1), std::string::npos);  // once
    // Read once per process: a later value counts only after a reset.
    setenv("TOVIN_NAME_SEP", "--", 1);
    EXPECT_EQ(result(20, "REL", site, 0), "siteB_REL");
    utl_reset_for_test();
    EXPECT_EQ(result(20, "REL", site, 0), "siteB--REL");
    setenv("TOVIN_NAME_SEP", "@,=", 1);
    utl_reset_for_test();
    EXPECT_EQ(result(20, "REL", site, 0), "siteB@,=REL");
    setenv("TOVIN_NAME_SEP", "0123456789abcdef", 1);  // 16 bytes: too long
    utl_reset_for_test();
    capture();
    EXPECT_EQ(result(20, "REL", site, 0), "siteB_REL");
    EXPECT_NE(captured().find("An illegal name conflict seperator"), std::string::npos);
}

TEST_P(Names, ChangeManagementObjectsShareNamesFromFeatureLevelSeven) {
    make(33, "BL9");
    open_handle();
    int clash = -1;
    // A new baseline (41) is looked up as a checkpoint (33) from feature
    // level 7; below it the database shows its baselines to older clients
    // as checkpoints, so the name clashes at every level.
    ASSERT_EQ(utl_check_obj_name_conflict(h, 41, "BL9", 1, &clash), 0);
    EXPECT_EQ(clash, 1);
    ASSERT_EQ(utl_check_obj_name_conflict(h, 41, "BL8", 1, &clash), 0);
    EXPECT_EQ(clash, 0);
    capture();
    EXPECT_EQ(utl_check_obj_name_conflict(h, 41, "BL9", 0, &clash), TBS_ST_ERROR);
    EXPECT_NE(captured().find("Name \"checkpoint:BL9\" already exists."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Levels, Names,
                         ::testing::Values(ob_test::level{DB_SCHEMA_80, 6},
                                           ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
