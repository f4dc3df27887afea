// Manager ids: hash vectors worked out by hand (bytes taken as signed 8-bit
// values, sums in 32 bits), the seven table ids, ids back to names through a
// qib's element types and the host's installation, malformed and unknown
// ids, a new manager whose id collides with one in use.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "db/db_obj.h"
#include "ob/ob_fixture.h"
#include "qib/type.h"
#include "tbs/status.h"
#include "tbs/typemgr.h"

namespace {

using namespace ob_test;

TEST(MgrId, HashesAndTableIds) {
    struct row {
        const char* name;
        int hash_only;
        const char* id;
    };
    const row rows[] = {
        {"text_file_delta", 0, "0"},
        {"z_text_file_delta", 0, "1"},
        {"whole_copy", 0, "2"},
        {"z_whole_copy", 0, "3"},
        {"directory", 0, "4"},
        {"binary_delta", 0, "5"},
        {"tree_manager", 0, "6"},
        // The table names hashed: 1592473261, 505122822, 605895225,
        // 3021731090, 993653205, 3814313198 and 2711659626, last three
        // base-36 digits.
        {"text_file_delta", 1, "88d"},
        {"z_text_file_delta", 1, "j9i"},
        {"whole_copy", 1, "fqx"},
        {"z_whole_copy", 1, "6mq"},
        {"directory", 1, "fpx"},
        {"binary_delta", 1, "ywe"},
        {"tree_manager", 1, "9yi"},
        // 97, 12611, 1626918.
        {"abc", 0, "vc6"},
        // 65: 0, 1, t; "_A": 95 then 12320, two digits.
        {"A", 0, "01t"},
        {"_A", 1, "i8"},
        // 0xe9 is -23 as a signed byte: -23 (4294967273), then
        // 4294967273 + ((4294967273 << 7) ^ 116) mod 2^32 = 4294964445.
        {"\xe9t", 0, "zrx"},
        {"_mine", 0, "hk"},
    };
    for (const row& r : rows) {
        EXPECT_STREQ(utl_mgr_to_mgrid(r.name, r.hash_only), r.id) << r.name;
        char buf[8] = "junk";
        ASSERT_EQ(utl_mgr_to_mgrid_buf(r.name, r.hash_only, sizeof buf, buf), 0) << r.name;
        EXPECT_STREQ(buf, r.id) << r.name;
    }
}

TEST(MgrId, BadNamesAndShortBuffers) {
    db_test::environment env;
    EXPECT_STREQ(utl_mgr_to_mgrid(nullptr, 0), "");
    EXPECT_STREQ(utl_mgr_to_mgrid("", 1), "");
    char buf[4] = "xyz";
    EXPECT_EQ(utl_mgr_to_mgrid_buf("", 0, sizeof buf, buf), TBS_ST_ERROR);
    EXPECT_EQ(utl_mgr_to_mgrid_buf("abc", 0, 3, buf), TBS_ST_ENAMETOOLONG);
    EXPECT_EQ(utl_mgr_to_mgrid_buf("abc", 0, 4, buf), 0);
    EXPECT_STREQ(buf, "vc6");
    const std::string log = db_test::slurp(env.error_log());
    EXPECT_NE(log.find("utl_mgr_to_mgrid_buf"), std::string::npos);
    EXPECT_NE(log.find("String buffer too small."), std::string::npos);
}

class MgrIds : public QibTest {
protected:
    // An element type with its own manager, made before the handle opens.
    tbs_dbid_t eltype(const char* name, const char* mgr) {
        tbs_dbid_t d = 0;
        const tbs_oid_t oid = map_test::uuid_n(++serial);
        EXPECT_EQ(q->update([&](auto) {
                      if (db_obj_create(q->h, &oid, 13, name, 0, 0, nullptr, &d) != 0) return 1;
                      return db_type_set_info(q->h, d, 0, 0, mgr);
                  }),
                  DB_OK);
        return d;
    }
    // The installation: these manager folders under the product.
    void install(std::initializer_list<const char*> mgrs) {
        std::string dir = env->product + "/lib";
        mkdir(dir.c_str(), 0755);
        dir += "/mgrs";
        mkdir(dir.c_str(), 0755);
        for (const char* m : mgrs) mkdir((dir + "/" + m).c_str(), 0755);
    }
    std::string lookup(const char* id, int skip, int quiet, tbs_status_t want) {
        char buf[64] = "junk";
        capture();
        const tbs_status_t st = utl_mgrid_to_mgr(h, id, skip, quiet, sizeof buf, buf);
        const std::string out = captured();
        EXPECT_EQ(st, want) << id << ": " << out;
        return st == 0 ? std::string(buf) : out;
    }
};

TEST_P(MgrIds, IdsMapBackThroughTheQibAndTheInstallation) {
    install({"text_file_delta", "fancy_mgr", "whole_copy"});
    eltype("E1", "_mine");
    eltype("E2", "text_file_delta");
    open_handle();
    for (int i = 0; i < TYPE_MGRID_TABLE_SIZE; ++i) {
        const char id[2] = {static_cast<char>('0' + i), '\0'};
        EXPECT_EQ(lookup(id, 1, 1, 0), mgrid_table[i]);
    }
    EXPECT_EQ(lookup("hk", 1, 1, 0), "_mine");          // an element type's
    EXPECT_EQ(lookup("88d", 1, 1, 0), "text_file_delta");  // its hash-only id, second pass
    EXPECT_EQ(lookup("kvq", 0, 1, 0), "fancy_mgr");        // installed only
    EXPECT_EQ(lookup("kvq", 1, 1, TBS_ST_NOT_FOUND), "");
    const std::string unknown = lookup("kvq", 1, 0, TBS_ST_ERROR);
    EXPECT_NE(unknown.find("No match found for manager id 'kvq'."), std::string::npos);
    EXPECT_NE(unknown.find("Unable to map manager id to manager name."), std::string::npos);

    // One digit beyond the table.
    EXPECT_EQ(lookup("7", 0, 1, TBS_ST_NOT_FOUND), "");
    const std::string seven = lookup("7", 0, 0, TBS_ST_ERROR);
    EXPECT_NE(seven.find("No match found for manager id '7'."), std::string::npos);
    // Malformed whatever the qib holds, and whatever quiet says.
    for (const char* bad : {"abcd", "0000", "A", "_"}) {
        const std::string out = lookup(bad, 0, 1, TBS_ST_ERROR);
        EXPECT_NE(out.find("Malformed manager id string '" + std::string(bad) + "'."),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("Unable to map"), std::string::npos) << out;
    }
    char tiny[4];
    EXPECT_EQ(utl_mgrid_to_mgr(h, "0", 1, 1, sizeof tiny, tiny), TBS_ST_ENAMETOOLONG);
}

TEST_P(MgrIds, ANewManagerWhoseIdCollidesIsRefusedOrRenamed) {
    // "maxa" and "mrag" both hash to 4o7; "mrag.1" to p1i.
    eltype("E1", "maxa");
    eltype("E2", "mrag_other");
    open_handle();
    char buf[64] = "junk";
    capture();
    EXPECT_EQ(utl_check_mgr_name(h, "mrag", 0, sizeof buf, buf), TBS_ST_ERROR);
    std::string out = captured();
    EXPECT_NE(out.find("The new type manager name 'mrag''s manager id ('4o7') conflicts with the "
                       "existing manager 'maxa'."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Pick a new name for this new manager and try again."), std::string::npos);
    capture();
    ASSERT_EQ(utl_check_mgr_name(h, "mrag", 1, sizeof buf, buf), 0);
    out = captured();
    EXPECT_STREQ(buf, "mrag.1");
    EXPECT_NE(out.find("The new type manager is now known as 'mrag.1'."), std::string::npos);
    EXPECT_NE(out.find("WILL fail until you install"), std::string::npos);
    // The same name as one in use, a name without a clash, no name.
    ASSERT_EQ(utl_check_mgr_name(h, "maxa", 0, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "maxa");
    ASSERT_EQ(utl_check_mgr_name(h, "fresh", 0, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "fresh");
    ASSERT_EQ(utl_check_mgr_name(h, nullptr, 0, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "");
    char tiny[3];
    EXPECT_EQ(utl_check_mgr_name(h, "fresh", 0, sizeof tiny, tiny), TBS_ST_ENAMETOOLONG);
}

TEST_P(MgrIds, ARenamedManagerSkipsACandidateThatClashesToo) {
    // "maxa" and "mrag" hash to 4o7, "fnzx" and "mrag.1" to p1i; "mrag.2"
    // is p1j.
    eltype("E1", "maxa");
    eltype("E2", "fnzx");
    open_handle();
    char buf[64] = "junk";
    capture();
    ASSERT_EQ(utl_check_mgr_name(h, "mrag", 1, sizeof buf, buf), 0);
    const std::string out = captured();
    EXPECT_STREQ(buf, "mrag.2");
    EXPECT_NE(out.find("The new type manager is now known as 'mrag.2'."), std::string::npos);
    // The candidates are tested without the clash message.
    EXPECT_EQ(out.find("'mrag.1'"), std::string::npos) << out;
}

TEST_P(MgrIds, TheInstallationListsItsFolders) {
    int n = 9;
    char** names = reinterpret_cast<char**>(1);
    EXPECT_EQ(tbs_mgr_get_mgr_list(1, &n, &names), TBS_ST_ENOENT);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(names, nullptr);
    install({"whole_copy", "binary_delta"});
    // A file there is no manager.
    const std::string stray = env->product + "/lib/mgrs/README";
    std::fclose(std::fopen(stray.c_str(), "w"));
    ASSERT_EQ(tbs_mgr_get_mgr_list(1, &n, &names), 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(names[0], "binary_delta");
    EXPECT_STREQ(names[1], "whole_copy");
    tbs_mgr_free_mgr_list(&n, &names);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(tbs_mgr_get_mgr_list(2, &n, &names), TBS_ST_EINVAL);
    char buf[32];
    EXPECT_EQ(utl_lookup_installed_mgr("2", 0, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "whole_copy");
    EXPECT_EQ(utl_lookup_installed_mgr("2", 1, sizeof buf, buf), TBS_ST_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Levels, MgrIds,
                         ::testing::Values(level{DB_SCHEMA_80, 8}, level{DB_SCHEMA_80, 7}),
                         level_name);

}  // namespace

BROKER_ENV_MAIN()
