// The public calls on hyperlink types and arrows and the inherited-hyperlink
// scan, on two real qib databases of each schema (the second holds far ends
// and hyperlinks of another qib).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/db_meta.h"
#include "db/db_obj.h"
#include "calls_fixture.h"
#include "hlink_fixture.h"

namespace {

using hl_test::dbids;
using hl_test::same_oid;

constexpr qib_mtype_t END_KIND = QIB_MTYPE_POOL;

class HlinkCalls : public hl_test::two_qibs {
protected:
    tbs_dbid_t type = 0, other_type = 0;
    void SetUp() override {
        two_qibs::SetUp();
        type = object(a, QIB_MTYPE_HLINK_TYPE);
        other_type = object(a, QIB_MTYPE_HLINK_TYPE);
    }
    void begin() { ASSERT_EQ(db_start_trans(a.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK); }
    void commit() { ASSERT_EQ(db_end_trans(a.h), DB_OK); }

    // A hyperlink of qib a between two objects of a, through the public call.
    tbs_dbid_t link_here(tbs_dbid_t t, const tbs_oid_t& from, const tbs_oid_t& to,
                         tbs_oid_t* hoid = nullptr) {
        tbs_oid_t h{};
        const tbs_dbid_t hl = object(a, QIB_MTYPE_HLINK, t, nullptr, &h);
        if (hoid != nullptr) *hoid = h;
        begin();
        tbs_dbid_t arrow = 0;
        EXPECT_EQ(db_arrow_create(a.h, t, &qa, &h, &qa, &from, &qa, &to, &arrow), DB_OK);
        commit();
        EXPECT_EQ(arrow, hl);
        return arrow;
    }

    template <class F>
    dbids scan(int batch, F&& next, std::vector<int>* batches = nullptr) {
        dbids got = calls_test::scan_all(batch, next, batches);
        db_end_trans(a.h);
        return got;
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, HlinkCalls, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         hl_test::schema_name);

TEST_P(HlinkCalls, TypeTextsAreCutToTheirBuffers) {
    begin();
    ASSERT_EQ(db_hlink_type_set_info(a.h, type, 7, "merge", -2, "", 9), DB_OK);
    commit();
    const struct {
        int size1, size2, result;
        const char *text1, *text2;
    } cases[] = {
        {6, 1, DB_OK, "merge", ""},        // exact fit, empty second text
        {5, 1, DB_TOO_SMALL, "merg", ""},  // first invalid size for "merge"
        {1, 1, DB_TOO_SMALL, "", ""},      // both empty, the first cut
    };
    for (const auto& c : cases) {
        std::int32_t w1 = 0, w2 = 0, w3 = 0;
        char b1[16], b2[16];
        std::memset(b1, 'x', sizeof b1);
        std::memset(b2, 'x', sizeof b2);
        EXPECT_EQ(db_hlink_type_get_info(a.h, type, &w1, c.size1, b1, &w2, c.size2, b2, &w3),
                  c.result)
            << c.size1;
        EXPECT_STREQ(b1, c.text1);
        EXPECT_STREQ(b2, c.text2);
        EXPECT_EQ(w1, 7);
        EXPECT_EQ(w2, -2);
        EXPECT_EQ(w3, 9);
    }
    std::int32_t w = 0;
    char b[4];
    EXPECT_EQ(db_hlink_type_get_info(a.h, type, &w, 0, b, &w, 4, b, &w), DB_FAILED);
    EXPECT_EQ(db_hlink_type_get_info(a.h, 0x1ff00000, &w, 4, b, &w, 4, b, &w), DB_NO_SUCH_DBID);
    db_end_trans(a.h);
    // Rewriting replaces both texts: no string of the old ones is left over.
    // A type that does not exist answers 8 with no text stored.
    begin();
    ASSERT_EQ(db_hlink_type_set_info(a.h, type, 1, "a", 2, "b", 3), DB_OK);
    EXPECT_EQ(db_hlink_type_set_info(a.h, 0x1ff00000, 1, "never-stored", 2, "b", 3),
              DB_NO_SUCH_DBID);
    commit();
    db_test::output_capture cap;
    EXPECT_EQ(db_debug_dump_str_table(a.h), DB_OK);
    std::fflush(stdout);
    const std::string strings = cap.finish();
    db_end_trans(a.h);
    EXPECT_EQ(strings.find("never-stored"), std::string::npos) << strings;
    EXPECT_EQ(strings.find("merge"), std::string::npos) << strings;
    EXPECT_EQ(a.check(), "");
}

TEST_P(HlinkCalls, ArrowsHereAndAcrossQibsReadFindAndDelete) {
    tbs_oid_t ox{}, oy{}, oz{};
    const tbs_dbid_t x = object(a, END_KIND, 0, nullptr, &ox);
    const tbs_dbid_t y = object(a, END_KIND, 0, nullptr, &oy);
    object(b, END_KIND, 0, nullptr, &oz);
    tbs_oid_t h_here{};
    const tbs_dbid_t here = link_here(type, ox, oy, &h_here);
    // A hyperlink kept in qib b from its object z to x of qib a: an oarrow here.
    const tbs_oid_t h_far = obj_test::oid_of(0x7777);
    begin();
    tbs_dbid_t far = 0;
    ASSERT_EQ(db_arrow_create(a.h, type, &qb, &h_far, &qb, &oz, &qa, &ox, &far), DB_OK);
    commit();
    EXPECT_NE(far & 0xe0000000u, 0u);

    tbs_dbid_t t = 0;
    tbs_oid_t o[6]{};
    ASSERT_EQ(db_arrow_get(a.h, far, &t, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]), DB_OK);
    EXPECT_EQ(t, type);
    EXPECT_TRUE(same_oid(o[0], qb) && same_oid(o[1], h_far) && same_oid(o[2], qb) &&
                same_oid(o[3], oz) && same_oid(o[4], qa) && same_oid(o[5], ox));

    tbs_dbid_t found = 5;
    EXPECT_EQ(db_hlink_find_arrow(a.h, &h_far, &found), DB_OK);
    EXPECT_EQ(found, far);
    const tbs_oid_t unknown = obj_test::oid_of(0x8888);
    EXPECT_EQ(db_hlink_find_arrow(a.h, &unknown, &found), DB_NOT_FOUND);
    EXPECT_EQ(found, 0u);

    // From ends: x here; z in qib b comes back as object 0 with z's own oid
    // and the hyperlink's oid.
    const tbs_dbid_t list[2] = {here, far};
    tbs_dbid_t objs[2] = {9, 9}, types[2] = {0, 0};
    tbs_oid_t ends[2]{}, hl[2]{};
    int count = -1;
    ASSERT_EQ(db_arrows_get_objs(a.h, list, 2, 1, objs, types, ends, hl, &count), DB_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(objs[0], x);
    EXPECT_EQ(objs[1], 0u);
    EXPECT_EQ(types[0], type);
    EXPECT_EQ(types[1], type);
    EXPECT_TRUE(same_oid(ends[1], oz));
    EXPECT_TRUE(same_oid(hl[1], h_far));
    const tbs_oid_t nil{};
    EXPECT_TRUE(same_oid(ends[0], nil) && same_oid(hl[0], nil));
    // To ends through the hyperlink oids; one without an arrow gives 0 and nil oids.
    const tbs_oid_t oids[3] = {h_here, unknown, h_far};
    tbs_dbid_t objs3[3] = {9, 9, 9}, types3[3] = {0, 0, 0};
    tbs_oid_t ends3[3], hl3[3];
    std::memset(ends3, 0xee, sizeof ends3);
    std::memset(hl3, 0xee, sizeof hl3);
    ASSERT_EQ(db_arrows_oids_get_objs(a.h, oids, 3, 0, objs3, types3, ends3, hl3, &count), DB_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(objs3[0], y);
    EXPECT_EQ(objs3[1], 0u);
    EXPECT_TRUE(same_oid(ends3[1], nil) && same_oid(hl3[1], nil));
    EXPECT_EQ(objs3[2], x);
    db_end_trans(a.h);

    // The arrows of x: the one it starts, the one it ends.
    const auto arrows_of = [&](int direction) {
        return scan(10, [&](std::uint32_t* tok, int n, tbs_dbid_t* out, int* c) {
            return db_obj_next_arrows(a.h, x, direction, 0, tok, n, out, c);
        });
    };
    EXPECT_EQ(arrows_of(1), dbids{here});
    EXPECT_EQ(arrows_of(0), dbids{far});

    begin();
    EXPECT_EQ(db_arrow_delete(a.h, far), DB_OK);
    EXPECT_EQ(db_arrow_delete(a.h, here), DB_OK);
    commit();
    EXPECT_EQ(db_arrow_get(a.h, far, &t, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]),
              DB_NO_SUCH_DBID);
    db_end_trans(a.h);
    EXPECT_EQ(arrows_of(0), dbids{});
    EXPECT_EQ(a.check(), "");
}

TEST_P(HlinkCalls, SeventyArrowsFillFiftyAndAllSeventyMustExist) {
    tbs_oid_t ox{}, oy{};
    const tbs_dbid_t x = object(a, END_KIND, 0, nullptr, &ox);
    object(a, END_KIND, 0, nullptr, &oy);
    dbids arrows;
    for (int i = 0; i < 70; ++i) arrows.push_back(link_here(type, ox, oy));
    dbids objs(70, 3), types(70, 0);
    std::vector<tbs_oid_t> ends(70), hl(70);
    int count = -1;
    ASSERT_EQ(db_arrows_get_objs(a.h, arrows.data(), 70, 1, objs.data(), types.data(), ends.data(),
                                 hl.data(), &count),
              DB_OK);
    EXPECT_EQ(count, 50);
    EXPECT_EQ(objs[49], x);
    EXPECT_EQ(objs[50], 3u);  // past the fifty: untouched
    // A missing arrow past the fifty is still an input dbid: 8, count 0.
    arrows[60] = 0x1ff00000;
    EXPECT_EQ(db_arrows_get_objs(a.h, arrows.data(), 70, 1, objs.data(), types.data(), ends.data(),
                                 hl.data(), &count),
              DB_NO_SUCH_DBID);
    EXPECT_EQ(count, 0);
    // An oarrow-shaped dbid that names no arrow too.
    arrows[60] = 0x40001234;
    EXPECT_EQ(db_arrows_get_objs(a.h, arrows.data(), 70, 1, objs.data(), types.data(), ends.data(),
                                 hl.data(), &count),
              DB_NO_SUCH_DBID);
    db_end_trans(a.h);
}

TEST_P(HlinkCalls, TypeZeroListsEveryArrowAndARecordLimitGivesShortBatches) {
    tbs_oid_t ox{}, oy{};
    const tbs_dbid_t x = object(a, END_KIND, 0, nullptr, &ox);
    object(a, END_KIND, 0, nullptr, &oy);
    dbids of_type, of_other;
    for (int i = 0; i < 30; ++i) of_other.push_back(link_here(other_type, ox, oy));
    for (int i = 0; i < 3; ++i) of_type.push_back(link_here(type, ox, oy));
    const tbs_oid_t h_far = obj_test::oid_of(0x7777);
    begin();
    tbs_dbid_t far = 0;
    ASSERT_EQ(db_arrow_create(a.h, type, &qb, &h_far, &qa, &ox, &qb, &h_far, &far), DB_OK);
    commit();

    const auto by_type = [&](tbs_dbid_t t) {
        return scan(7, [&](std::uint32_t* tok, int n, tbs_dbid_t* out, int* c) {
            return db_hlink_type_next_arrows(a.h, t, tok, n, out, c);
        });
    };
    dbids every = of_other;
    every.insert(every.end(), of_type.begin(), of_type.end());
    dbids got = by_type(0);
    EXPECT_EQ(got.size(), 34u);
    EXPECT_EQ(got.back(), far);  // harrows first, then the oarrows
    got.pop_back();
    std::sort(got.begin(), got.end());
    std::sort(every.begin(), every.end());
    EXPECT_EQ(got, every);
    dbids typed = by_type(type);
    std::sort(typed.begin(), typed.end());
    dbids want = of_type;
    want.push_back(far);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(typed, want);

    // Three of 33 harrows of x are of the type: a limit of 5 records makes
    // some calls return less than the batch while the scan goes on.
    std::vector<int> batches;
    dbids limited = scan(
        2,
        [&](std::uint32_t* tok, int n, tbs_dbid_t* out, int* c) {
            return db_obj_next_batch_arrows(a.h, x, 1, type, tok, n, 5, out, c);
        },
        &batches);
    std::sort(limited.begin(), limited.end());
    EXPECT_EQ(limited, want);
    ASSERT_GE(batches.size(), 3u);
    EXPECT_TRUE(std::find(batches.begin(), batches.end() - 1, 0) != batches.end() - 1);
    EXPECT_EQ(a.check(), "");
}

// A version chain v1 <- v2 <- v3 of one branch in qib a.
class InheritedCalls : public HlinkCalls {
protected:
    tbs_dbid_t v[3] = {};
    tbs_oid_t ov[3]{};
    void SetUp() override {
        HlinkCalls::SetUp();
        begin();
        const auto make = [&](qib_mtype_t m, tbs_oid_t* oid = nullptr) {
            const tbs_oid_t o = obj_test::oid_of(next_oid++);
            if (oid != nullptr) *oid = o;
            tbs_dbid_t d = 0;
            EXPECT_EQ(db_obj_create(a.h, &o, m, "", 0, 0, nullptr, &d), DB_OK);
            return d;
        };
        const tbs_dbid_t e = make(QIB_MTYPE_FILE_ELEM);
        const tbs_dbid_t br = make(QIB_MTYPE_BRANCH);
        ASSERT_EQ(db_elem_sprout_main_branch(a.h, e, br), DB_OK);
        for (int i = 0; i < 3; ++i) {
            v[i] = make(QIB_MTYPE_VERSION, &ov[i]);
            const tbs_timeval_t t{i + 1, 0};
            ASSERT_EQ(db_branch_add_ver(a.h, br, v[i], &t), DB_OK);
        }
        commit();
    }
    std::vector<db_inherited_hlink_entry_t> inherited(tbs_dbid_t t, int nearest, int batch,
                                                      std::vector<int>* batches = nullptr) {
        std::vector<db_inherited_hlink_entry_t> got, buf(static_cast<std::size_t>(batch));
        std::uint32_t token = 0;
        do {
            int count = -1;
            EXPECT_EQ(db_ver_next_inherited_hlinks(a.h, v[2], 0, t, nearest, &token, batch,
                                                   buf.data(), &count),
                      DB_OK);
            if (count < 0) break;
            if (batches != nullptr) batches->push_back(count);
            got.insert(got.end(), buf.begin(), buf.begin() + count);
        } while (token != 0);
        db_end_trans(a.h);
        return got;
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, InheritedCalls, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         hl_test::schema_name);

TEST_P(InheritedCalls, NearestOnlyKeepsTheNearestVersionAndTheListIsHandedOutInBatches) {
    tbs_oid_t ox{};
    object(a, END_KIND, 0, nullptr, &ox);
    link_here(type, ov[0], ox);
    link_here(type, ox, ov[0]);
    link_here(other_type, ov[1], ox);
    link_here(type, ov[2], ox);

    auto all = inherited(0, 0, 10);
    ASSERT_EQ(all.size(), 4u);
    auto only = inherited(type, 1, 10);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].version, v[2]);
    EXPECT_EQ(only[0].depth, 0);
    EXPECT_EQ(only[0].hltype, type);
    // Every type from its nearest version: type at v3, the other type at v2.
    auto nearest = inherited(0, 1, 10);
    ASSERT_EQ(nearest.size(), 2u);
    for (const auto& e : nearest) {
        EXPECT_EQ(e.depth, e.hltype == type ? 0 : 1);
        EXPECT_EQ(e.version, e.hltype == type ? v[2] : v[1]);
    }
    // Of the type through all versions: depths 0, 2, 2.
    auto typed = inherited(type, 0, 10);
    std::vector<int> depths;
    for (const auto& e : typed) depths.push_back(e.depth);
    std::sort(depths.begin(), depths.end());
    EXPECT_EQ(depths, (std::vector<int>{0, 2, 2}));

    // Batches of 2 over 4: full, full, then an empty last one ends it.
    std::vector<int> batches;
    EXPECT_EQ(inherited(0, 0, 2, &batches).size(), 4u);
    EXPECT_EQ(batches, (std::vector<int>{2, 2, 0}));
    batches.clear();
    EXPECT_EQ(inherited(0, 0, 3, &batches).size(), 4u);
    EXPECT_EQ(batches, (std::vector<int>{3, 1}));

    // A scan abandoned early frees its list with the cursor.
    std::uint32_t token = 0;
    db_inherited_hlink_entry_t one[1];
    int count = 0;
    ASSERT_EQ(db_ver_next_inherited_hlinks(a.h, v[2], 0, 0, 0, &token, 1, one, &count), DB_OK);
    EXPECT_NE(token, 0u);
    EXPECT_EQ(db_cursor_close(a.h, &token), DB_OK);
    EXPECT_EQ(token, 0u);
    // A starting version that does not exist is an input dbid.
    EXPECT_EQ(db_ver_next_inherited_hlinks(a.h, 0x1ff00000, 0, 0, 0, &token, 1, one, &count),
              DB_NO_SUCH_DBID);
    EXPECT_EQ(token, 0u);
    db_end_trans(a.h);
    EXPECT_EQ(a.check(), "");
}

}  // namespace
