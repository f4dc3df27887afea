// The public entries on versions over the caller's road of cleartext
// construction, on fixture qibs whose pools are real directories: the
// three calls through their entries, a finished path handed back, a
// container already published, a record naming containers outside the
// version's cleartext pool; and the version number's word after a failure.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "broker_env.h"
#include "cltxt_fixture.h"
#include "qib/qib_tools.h"
#include "qib/qib_ver.h"

namespace {

TEST_P(Construct, TheEntriesLookPrepareAndPublishOneContainer) {
    int exists = 7;
    char buf[1024] = "x";
    // Text mode 0 asks for the container of the oid's text alone, another
    // mode for the name with its word.
    ASSERT_EQ(qib_ver_construct_cltxt_pname(h, bv, nullptr, 0, 0, sizeof buf, buf, &exists), 0);
    EXPECT_EQ(exists, 0);
    EXPECT_STREQ(buf, "");
    qib_cltxt_info_t rec{}, other{};
    ASSERT_EQ(qib_ver_construct_cltxt_prep_suf(h, bv, nullptr, 0, 1, "", sizeof buf, buf, &rec), 0);
    EXPECT_STREQ(buf, "");
    ASSERT_EQ(
        qib_ver_construct_cltxt_prep_suf(h, bv, nullptr, 0, 0, nullptr, sizeof buf, buf, &other),
        0);
    ASSERT_EQ(ver_construct_cltxt_invoke(stg.c_str(), "", "", &rec), 0);
    ASSERT_EQ(ver_construct_cltxt_invoke(stg.c_str(), "", "", &other), 0);
    ASSERT_EQ(qib_ver_construct_cltxt_cleanup(h, &rec, sizeof buf, buf), 0);
    EXPECT_EQ(buf, raw_name(bv));
    // The second one finds the container published: success, the pool's
    // full path joined with the name, and one container.
    ASSERT_EQ(qib_ver_construct_cltxt_cleanup(h, &other, sizeof buf, buf), 0);
    EXPECT_EQ(buf, stg + "/" + raw_name(bv));
    EXPECT_EQ(cleartexts(), std::set<std::string>{raw_name(bv)});
    ASSERT_EQ(qib_ver_construct_cltxt_pname(h, bv, nullptr, 0, 0, sizeof buf, buf, &exists), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(buf, raw_name(bv));
    ASSERT_EQ(qib_ver_construct_cltxt_pname(h, bv, nullptr, 0, 1, sizeof buf, buf, &exists), 0);
    EXPECT_EQ(exists, 0);
    expect_clean();
}

TEST_P(Construct, AFinalPathSetIsHandedBackAndOnlyTheTemporaryDeleted) {
    char buf[1024] = "";
    qib_cltxt_info_t rec{};
    ASSERT_EQ(qib_ver_construct_cltxt_prep_suf(h, bv, nullptr, 0, 1, nullptr, sizeof buf, buf, &rec),
              0);
    ASSERT_EQ(cleartexts().size(), 1u);
    std::strcpy(rec.use_pname, "/done/elsewhere/t.txt");
    ASSERT_EQ(qib_ver_construct_cltxt_cleanup(h, &rec, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "/done/elsewhere/t.txt");
    EXPECT_TRUE(cleartexts().empty());
    // A buffer one byte short of the path and its terminator.
    ASSERT_EQ(qib_ver_construct_cltxt_prep_suf(h, bv, nullptr, 0, 1, nullptr, sizeof buf, buf, &rec),
              0);
    std::strcpy(rec.use_pname, "/done/elsewhere/t.txt");
    char small[21];
    capture();
    EXPECT_EQ(qib_ver_construct_cltxt_cleanup(h, &rec, sizeof small, small), TBS_ST_ENAMETOOLONG);
    (void)captured();
    expect_clean();
}

// A record a client made up: containers outside the version's cleartext
// pool are refused by the checked clean-up, and nothing on disk changes.
TEST_P(Construct, AHostileRecordIsRefusedAndTouchesNothing) {
    char buf[1024] = "";
    qib_cltxt_info_t good{};
    ASSERT_EQ(
        qib_ver_construct_cltxt_prep_suf(h, bv, nullptr, 0, 1, nullptr, sizeof buf, buf, &good), 0);
    const std::set<std::string> before = cleartexts();
    const std::string src = stg + "/s/src/3/4/bsrc";
    ASSERT_FALSE(fake::slurp(src).empty());
    struct row {
        const char* what;
        void (*spoil)(qib_cltxt_info_t*);
    };
    const row rows[] = {
        {"temporary outside the pool",
         [](qib_cltxt_info_t* r) { std::strcpy(r->tmp_cont_pname, "../../s/src/3/4/bsrc"); }},
        {"final name outside the pool",
         [](qib_cltxt_info_t* r) { std::strcpy(r->cltxt_cont_pname, "../../s/src/3/4/bsrc"); }},
        {"another pool", [](qib_cltxt_info_t* r) { r->cltxt_pool -= 1; }},
    };
    for (const row& r : rows) {
        qib_cltxt_info_t rec = good;
        r.spoil(&rec);
        capture();
        const tbs_status_t st = qib_ver_construct_cltxt_cleanup(h, &rec, sizeof buf, buf);
        (void)captured();
        EXPECT_EQ(st, TBS_ST_EINVAL) << r.what;
        EXPECT_STREQ(buf, "") << r.what;
        EXPECT_EQ(cleartexts(), before) << r.what;
        EXPECT_EQ(fake::slurp(src).empty(), false) << r.what;
    }
    expect_clean();
}

TEST_P(Construct, TheVersionNumberWordIsZeroAfterAFailure) {
    qib_ver_num_t n = 77;
    ASSERT_EQ(qib_ver_get_ver_num(h, bv, &n), 0);
    qib_ver_num_t want = 99;
    ASSERT_EQ(ver_get_ver_num(h, bv, &want), 0);
    EXPECT_EQ(n, want);
    n = 77;
    capture();
    const tbs_status_t st = qib_ver_get_ver_num(h, pools[1], &n);
    (void)captured();
    EXPECT_NE(st, 0);
    EXPECT_EQ(n, 0u);
    expect_clean();
}

// The tools' entries on pools read what the operations read; the words
// are the system's own.
TEST_P(Construct, TheToolsEntriesOnPoolsAndTheirWords) {
    char buf[1024] = "";
    ASSERT_EQ(qib_pool_get_pname(h, pools[3], 1, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "c/clt");
    ASSERT_EQ(qib_pool_get_pname(h, pools[1], 0, sizeof buf, buf), 0);
    EXPECT_EQ(buf, stg + "/s/src");
    for (int kind = 1; kind <= 3; ++kind) {
        std::int32_t got = -1, want = -2;
        ASSERT_EQ(qib_pool_get_poolkind(h, pools[kind], &got), 0);
        ASSERT_EQ(pool_get_poolkind(h, pools[kind], &want), 0);
        EXPECT_EQ(got, want) << kind;
    }
    capture();
    std::int32_t kind = 7;
    const tbs_status_t st = qib_pool_get_poolkind(h, bv, &kind);
    std::int32_t inner_kind = 7;
    const tbs_status_t inner = pool_get_poolkind(h, bv, &inner_kind);
    (void)captured();
    EXPECT_EQ(st, inner);
    EXPECT_NE(st, 0);
    expect_clean();
    EXPECT_STREQ(qib_utl_mtype_to_str(5), "file element");
    EXPECT_STREQ(qib_utl_mtype_to_str(2), "directory element");
    EXPECT_STREQ(qib_utl_mtype_to_str(3), "directory version");
    EXPECT_EQ(qib_utl_str_to_op("no such operation"), 0);
    EXPECT_EQ(qib_utl_str_to_op(nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, Construct, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
