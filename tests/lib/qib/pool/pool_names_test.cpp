// Container names: the hash directories, leaves, the source-name patterns
// and the splitting of source names, and the manager ids they carry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db_fixture.h"
#include "qib/pool.h"
#include "qib/type.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

// Internal errors go to the error log of a host data directory of the
// test's own.
class PoolNames : public ::testing::Test {
protected:
    db_test::environment env;
};

// An oid whose 32-bit hash is h (h below 2^30): time_low 4h, the rest 0.
tbs_oid_t oid_of_hash(std::uint32_t h) {
    tbs_oid_t o{};
    tbs_uuid_set_time_low(&o, h * 4);
    EXPECT_EQ(tbs_oid_to_hash32(&o), h);
    return o;
}

std::string dense(const tbs_oid_t& o) {
    char buf[64];
    return tbs_oid_to_dstr(&o, buf);
}

TEST_F(PoolNames, HashDirectoriesAndLeaves) {
    struct row {
        std::uint32_t h;
        const char* l1;
        const char* l2;
    };
    // 3907 mod 67 = 21 = 0x15; 3907 >> 6 = 61 = 0x3d; 66 is the last (0x42).
    for (const row& r : {row{3907, "15", "3d"}, row{0, "0", "0"}, row{66, "42", "1"},
                         row{67, "0", "1"}, row{66 << 6, "3", "42"}}) {
        const tbs_oid_t o = oid_of_hash(r.h);
        char l1[3], l2[3];
        pool_hash_dirs(&o, l1, l2);
        EXPECT_STREQ(l1, r.l1) << r.h;
        EXPECT_STREQ(l2, r.l2) << r.h;
        char buf[POOL_PNAME_MAX];
        ASSERT_EQ(pool_gen_pname_in_pool(nullptr, 0, &o, "leaf", 0, sizeof buf, buf), 0);
        EXPECT_EQ(std::string(buf), std::string(r.l1) + "/" + r.l2 + "/leaf");
    }
    // Every field of the oid counts, as other hosts compute it: this oid's
    // hash is 0x149d874d (worked by hand from its sixteen bytes), so
    // 0x149d874d mod 67 = 0x27 and (0x149d874d >> 6) mod 67 = 0x24.
    {
        tbs_oid_t full{};
        ASSERT_EQ(tbs_dstr_to_oid("0123456789abcdeffedcba9876543210", &full), 0);
        EXPECT_EQ(tbs_oid_to_hash32(&full), 0x149d874du);
        char buf[POOL_PNAME_MAX];
        ASSERT_EQ(pool_gen_cltxt_container_pname(nullptr, 0, &full, "", sizeof buf, buf), 0);
        EXPECT_STREQ(buf, "27/24/0123456789abcdeffedcba9876543210");
    }
    const tbs_oid_t o = oid_of_hash(3907);
    char buf[POOL_PNAME_MAX];
    ASSERT_EQ(pool_get_related_source_container_dir(nullptr, 0, &o, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "15/3d");
    // Too small a buffer: 1084, nothing but an empty string left.
    EXPECT_EQ(pool_gen_pname_in_pool(nullptr, 0, &o, "leaf", 0, 8, buf), TBS_ST_ENAMETOOLONG);
    EXPECT_STREQ(buf, "");
}

TEST_F(PoolNames, PermanentAndCleartextLeaves) {
    const tbs_oid_t o = oid_of_hash(3907);
    const std::string d = dense(o);
    ASSERT_EQ(d.size(), 32u);
    char buf[POOL_PNAME_MAX];
    struct row {
        const char* prefix;
        const char* suffix;
        std::string want;
    };
    for (const row& r : {row{nullptr, nullptr, d}, row{"", "", d}, row{"7-", nullptr, "7-" + d},
                         row{"7-", "-a1", "7-" + d + "-a1"}}) {
        ASSERT_EQ(pool_gen_perm_container_leafname(r.prefix, &o, r.suffix, sizeof buf, buf), 0);
        EXPECT_EQ(buf, r.want);
    }
    ASSERT_EQ(pool_gen_cltxt_container_pname(nullptr, 0, &o, "crlf", sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), "15/3d/" + d + ".crlf");
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        ASSERT_EQ(pool_gen_cltxt_container_pname(nullptr, 0, &o, none, sizeof buf, buf), 0);
        EXPECT_EQ(std::string(buf), "15/3d/" + d);
    }
    // A leaf of 257 bytes is refused, 256 taken.
    const std::string fits(POOL_LEAF_MAX - 33, 's');
    EXPECT_EQ(pool_gen_cltxt_container_pname(nullptr, 0, &o, fits.c_str(), sizeof buf, buf), 0);
    const std::string over(POOL_LEAF_MAX - 32, 's');
    EXPECT_EQ(pool_gen_cltxt_container_pname(nullptr, 0, &o, over.c_str(), sizeof buf, buf),
              TBS_ST_ENAMETOOLONG);
}

TEST_F(PoolNames, SourceNamePatterns) {
    const std::string d = dense(oid_of_hash(3907));
    struct row {
        std::string path;
        int source, permanent;
    };
    for (const row& r : {
             row{"s/p/15/3d/tmp_12.3", 1, 0},
             row{"tmp_12.3", 1, 0},
             row{"s/p/15/3d/7-" + d + "-a1", 1, 1},
             row{"7-" + d + "-zz", 1, 1},
             row{"s/p/15/3d/7-" + d, 0, 0},             // no tag
             row{"s/p/15/3d/7-" + d + "-a", 0, 0},      // a tag of one character
             row{"s/p/15/3d/-" + d + "-a1", 0, 0},      // no manager id
             row{"s/p/15/3d/7-" + d.substr(1) + "-a1", 0, 0},
             row{POOL_BOGUS_RELOCATE_NAME, 1, 1},
             row{"s/p/15/3d/" + d, 0, 0},
         }) {
        int src = -1, perm = -1;
        ASSERT_EQ(pool_check_source_container_pname(r.path.c_str(), &src, &perm), 0) << r.path;
        EXPECT_EQ(src, r.source) << r.path;
        EXPECT_EQ(perm, r.permanent) << r.path;
    }
}

TEST_F(PoolNames, SplittingASourceName) {
    const tbs_oid_t o = oid_of_hash(3907);
    const std::string d = dense(o);
    char mgr[64], tag[8];
    tbs_oid_t got{};
    const std::string name = "s/p/15/3d/6-" + d + "-a1";
    ASSERT_EQ(pool_crack_source_cont_pname(nullptr, name.c_str(), sizeof mgr, mgr, &got, sizeof tag,
                                           tag),
              0);
    EXPECT_STREQ(mgr, "tree_manager");
    EXPECT_TRUE(tbs_oid_eq(&got, &o));
    EXPECT_STREQ(tag, "a1");
    // Without a tag buffer the tag is not asked for.
    const std::string untagged = "2-" + d;
    EXPECT_EQ(pool_crack_source_cont_pname(nullptr, untagged.c_str(), sizeof mgr, mgr, &got, 0,
                                           nullptr),
              0);
    EXPECT_STREQ(mgr, "whole_copy");
    // Missing fields, a bad oid, a tag longer than its buffer: 1001.
    for (const std::string& bad :
         {std::string("2"), "2-" + d.substr(2), "2-" + d + "-abcdefghij", "2-zz" + d.substr(2) + "-a1"}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(pool_crack_source_cont_pname(nullptr, bad.c_str(), sizeof mgr, mgr, &got,
                                               sizeof tag, tag),
                  TBS_ST_ERROR)
            << bad;
        ::testing::internal::GetCapturedStderr();
    }
}

TEST_F(PoolNames, ManagerIds) {
    EXPECT_STREQ(utl_mgr_to_mgrid("text_file_delta", 0), "0");
    EXPECT_STREQ(utl_mgr_to_mgrid("tree_manager", 0), "6");
    EXPECT_EQ(std::string(utl_mgr_to_mgrid("tree_manager", 1)).size(), 3u);
    EXPECT_EQ(std::string(utl_mgr_to_mgrid("_mine", 0)).size(), 2u);
    // The hash of "a" is 97 = 2*36 + 25: "02p"; of "_" (95 = 2*36 + 23) "2n".
    EXPECT_STREQ(utl_mgr_to_mgrid("a", 0), "02p");
    EXPECT_STREQ(utl_mgr_to_mgrid("_", 0), "2n");
    char buf[4];
    EXPECT_EQ(utl_mgr_to_mgrid_buf("z_whole_copy", 0, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "3");
    EXPECT_EQ(utl_mgr_to_mgrid_buf("a", 0, 3, buf), TBS_ST_ENAMETOOLONG);
    char name[32];
    EXPECT_EQ(utl_mgrid_to_mgr(nullptr, "5", 0, 0, sizeof name, name), 0);
    EXPECT_STREQ(name, "binary_delta");
    EXPECT_EQ(utl_mgrid_to_mgr(nullptr, "9", 0, 1, sizeof name, name), TBS_ST_NOT_FOUND);
}

TEST_F(PoolNames, TemporaryNamesCountPerProcessAndWrap) {
    const std::string prefix = "tmp_" + std::to_string(::getpid()) + ".";
    char buf[64];
    ASSERT_EQ(pool_gen_tmp_container_leafname(sizeof buf, buf), 0);
    const int first = std::stoi(std::string(buf).substr(prefix.size()));
    EXPECT_EQ(std::string(buf).rfind(prefix, 0), 0u);
    // From the counter at first, the name that reaches 65,536 ends in ".0"
    // and the next in ".1".
    for (int n = first + 1; n < POOL_TMP_COUNTER_WRAP - 1; ++n)
        ASSERT_EQ(pool_gen_tmp_container_leafname(sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), prefix + "65534");
    ASSERT_EQ(pool_gen_tmp_container_leafname(sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), prefix + "65535");
    ASSERT_EQ(pool_gen_tmp_container_leafname(sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), prefix + "0");
    ASSERT_EQ(pool_gen_tmp_container_leafname(sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), prefix + "1");
}

// Threads of one process each get names of their own.
TEST_F(PoolNames, TemporaryNamesOfThreadsDiffer) {
    constexpr int threads = 8, each = 4000;
    std::vector<std::vector<std::string>> got(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&got, t] {
            char buf[64];
            for (int i = 0; i < each; ++i)
                if (pool_gen_tmp_container_leafname(sizeof buf, buf) == 0) got[t].push_back(buf);
        });
    for (std::thread& w : workers) w.join();
    std::set<std::string> all;
    for (const auto& g : got) all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * each));
}

}  // namespace
