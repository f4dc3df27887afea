// Configuration records on fixture qibs: the argument rules of the reads,
// every item of a record with sub-records and dependency hashes, a record
// held by a view, and what the reads hand out given back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "do/do_fixture.h"
#include "qib/cr.h"
#include "tbs/status.h"

namespace {

using do_test::DoTest;

class Records : public DoTest {};

TEST_P(Records, EveryItemOfARecordAndBackAgain) {
    const tbs_dbid_t d1 = make(9), d2 = make(9), d3 = make(9);
    const tbs_oid_t o1 = oid_of(d1), o2 = oid_of(d2);
    const tbs_dbid_t sub = record({oid_of(d3)});
    const tbs_dbid_t cr = record({o1, o2}, 11, 22, {{1, 2}, {3, 4}}, {sub});
    const tbs_dbid_t view = b().view(0x901);
    const tbs_dbid_t held = record({oid_of(make(9))}, 0, 0, {}, {}, view);
    open_handle();
    tbs_dbid_t v = 77;
    tbs_cr_compressed_t* data = nullptr;
    tbs_oid_t* oids = nullptr;
    tbs_dbid_t* subs = nullptr;
    tbs_cr_dep_hash_t* pairs = nullptr;
    int noids = 0, nsubs = 0, npairs = 0;
    std::uint32_t w1 = 0, w2 = 0;
    ASSERT_EQ(cr_get_cr_info(h, cr, &v, &data, &oids, &noids, &subs, &nsubs, &w1, &w2, &pairs,
                             &npairs),
              0);
    EXPECT_EQ(v, 0u);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->format_version, 1);
    EXPECT_EQ(std::string(data->bytes, data->size - 1), "build record");
    ASSERT_EQ(noids, 2);
    ASSERT_EQ(nsubs, 1);
    EXPECT_EQ(subs[0], sub);
    EXPECT_EQ(w1, 11u);
    EXPECT_EQ(w2, 22u);
    ASSERT_EQ(npairs, 2);
    EXPECT_EQ(pairs[1].hash1, 3u);
    EXPECT_EQ(pairs[1].hash2, 4u);
    ASSERT_EQ(cr_free_cr_info(h, data, oids, noids, subs, nsubs, pairs, npairs), 0);
    // A view holds this one: no data record.
    data = nullptr;
    ASSERT_EQ(cr_get_cr(h, held, &v, &data), 0);
    EXPECT_EQ(v, view);
    EXPECT_EQ(data, nullptr);
    v = 0;
    ASSERT_EQ(cr_get_view(h, held, &v), 0);
    EXPECT_EQ(v, view);
    // Without sub-records and hashes: counts 0 and no arrays, taken back.
    ASSERT_EQ(cr_get_cr_info(h, held, nullptr, nullptr, &oids, &noids, &subs, &nsubs, nullptr,
                             nullptr, &pairs, &npairs),
              0);
    EXPECT_EQ(noids, 1);
    EXPECT_EQ(nsubs, 0);
    EXPECT_EQ(subs, nullptr);
    EXPECT_EQ(npairs, 0);
    EXPECT_EQ(pairs, nullptr);
    ASSERT_EQ(cr_free_cr_info(h, nullptr, oids, noids, subs, nsubs, pairs, npairs), 0);
    // A handle the qib lacks is reported.
    capture();
    EXPECT_NE(cr_get_view(h, 0x7ffffff0, &v), 0);
    captured();
    expect_clean();
}

TEST_P(Records, ArgumentRules) {
    const tbs_dbid_t cr = record({oid_of(make(9))});
    open_handle();
    tbs_dbid_t v = 0;
    tbs_cr_compressed_t* data = nullptr;
    tbs_oid_t* oids = nullptr;
    int n = 0;
    capture();
    // The data record asked without the view.
    EXPECT_EQ(cr_get_cr(h, cr, nullptr, &data), TBS_ST_ERROR);
    // An array without its count, a count without its array.
    EXPECT_EQ(cr_get_cr_info(h, cr, &v, nullptr, &oids, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr),
              TBS_ST_ERROR);
    EXPECT_EQ(cr_get_cr_info(h, cr, &v, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              TBS_ST_ERROR);
    // Given back: each array exactly when its count is not 0.
    tbs_oid_t one{};
    EXPECT_EQ(cr_free_cr_info(h, nullptr, nullptr, 3, nullptr, 0, nullptr, 0), TBS_ST_ERROR);
    EXPECT_EQ(cr_free_cr_info(h, nullptr, &one, 0, nullptr, 0, nullptr, 0), TBS_ST_ERROR);
    captured();
    EXPECT_NE(error_log().find("Invalid input arguments to \"cr_get_cr_info\""),
              std::string::npos);
    EXPECT_NE(error_log().find("Invalid input arguments to \"cr_free_cr_info\""),
              std::string::npos);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(cr_free_cr_info(h, nullptr, nullptr, 0, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(cr_free_cr(h, nullptr), 0);
    // Only some outs: the view alone, the keys alone.
    std::uint32_t w1 = 9;
    ASSERT_EQ(cr_get_cr_info(h, cr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &w1,
                             nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(w1, 0u);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, Records, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
