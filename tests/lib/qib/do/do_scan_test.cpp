// The derived-object scans on fixture qibs: by name and by directory
// element in batches, the reuse candidates matched on shopping keys and
// dependency hashes, and the junk-directory scan's sub-path rule and its
// passes of 64.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "do/do_fixture.h"
#include "qib/do.h"
#include "qib/ob.h"
#include "tbs/status.h"

namespace {

using do_test::DoTest;

// Runs the derived-object scans over small qibs of known content and compares what comes back with
// the dbids made. Each test first makes its objects through the fixture's calls on q and only then
// opens the handle h that the scans read through. A scan starts from a null cursor, hands the same
// cursor to each further call and is over when a call sets it to null; drain and the lambdas in
// the tests wrap that loop. Results are sorted before they are compared, so no scan order is
// assumed.
class DoScans : public DoTest {
protected:
    // Every dbid of a plain scan, with the batch sizes.
    template <class Next>
    std::vector<tbs_dbid_t> drain(Next&& next, int max, std::vector<int>* batches = nullptr) {
        std::vector<tbs_dbid_t> all;
        qib_cursor_h_t cursor = nullptr;
        std::vector<tbs_dbid_t> buf(static_cast<std::size_t>(max));
        // The bound turns a cursor that never becomes null into a failed check after the loop
        // instead of an endless run.
        for (int guard = 0; guard < 1000; ++guard) {
            int n = -1;
            EXPECT_EQ(next(&cursor, max, buf.data(), &n), 0);
            if (batches != nullptr) batches->push_back(n);
            // A call that leaves n at -1 must add nothing, so the count is clamped to 0 before it
            // is used as a range end.
            all.insert(all.end(), buf.begin(), buf.begin() + std::max(n, 0));
            if (cursor == nullptr) break;
        }
        EXPECT_EQ(cursor, nullptr);
        return all;
    }
};

TEST_P(DoScans, ByNameAndByDirectoryInBatches) {
    make_pool_and_dir();
    const tbs_dbid_t other = b().element(main_t, 2, "lib");
    std::vector<tbs_dbid_t> named, all;
    // Even i give six objects named foo.o, odd i give bar1, bar3 and so on up to bar11: the name
    // scan must find half of what the directory scan finds.
    for (int i = 0; i < 12; ++i) {
        const bool foo = i % 2 == 0;
        const tbs_dbid_t d = in_container({{dir, foo ? "foo.o" : "bar" + std::to_string(i)}});
        all.push_back(d);
        if (foo) named.push_back(d);
    }
    // The same name in another directory element must turn up in neither scan.
    in_container({{other, "foo.o"}});
    open_handle();
    auto by_name = [&](const char* name) {
        return [this, name](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
            return do_next_named_dos(h, dir, name, c, max, out, n);
        };
    };
    std::vector<int> batches;
    std::vector<tbs_dbid_t> got = drain(by_name("foo.o"), 4, &batches);
    std::sort(got.begin(), got.end());
    // named is in creation order and never sorted, so the comparison relies on dbids growing as
    // objects are made. Comparing whole vectors also catches a dbid returned twice across batches.
    EXPECT_EQ(got, named);
    // A name the qib never stored: count 0 and the cursor gone at once.
    batches.clear();
    EXPECT_TRUE(drain(by_name("never.o"), 4, &batches).empty());
    EXPECT_EQ(batches, std::vector<int>{0});
    got = drain(
        [&](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
            return do_next_dos_in_dir(h, dir, c, max, out, n);
        },
        5);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, all);
    // Only directory elements are scanned.
    qib_cursor_h_t c = nullptr;
    tbs_dbid_t out[4];
    int n = -1;
    capture();
    // all[0] is a derived object. The refused call leaves no cursor to close and brings n from -1
    // to 0.
    EXPECT_EQ(do_next_dos_in_dir(h, all[0], &c, 4, out, &n), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(n, 0);
    expect_clean();
}

TEST_P(DoScans, ReuseCandidatesByKeysAndDependencyHashes) {
    make_pool_and_dir();
    const tbs_dbid_t k8 = make(9), k8k7 = make(9), nokey = make(9), other_w1 = make(9),
                     other_w2 = make(9);
    constexpr std::uint32_t K = 0x51, L = 0x99;
    // Three records share the keys 1 and 2 and differ in their hash pairs; the last two differ
    // from them in one key each and have no pairs.
    record({oid_of(k8)}, 1, 2, {{K, 8}});
    record({oid_of(k8k7)}, 1, 2, {{K, 8}, {K, 7}});
    record({oid_of(nokey)}, 1, 2, {{L, 3}});
    record({oid_of(other_w1)}, 5, 2, {});
    record({oid_of(other_w2)}, 1, 3, {});
    // make(9) gave these objects no names. Here all five get the one name x.o and the record found
    // by their oid, so only keys and hashes can tell them apart.
    for (const tbs_dbid_t d : {k8, k8k7, nokey, other_w1, other_w2}) {
        tbs_dbid_t cr = 0;
        const tbs_oid_t o = oid_of(d);
        ASSERT_EQ(q->update([&](auto) { return db_cr_lookup_by_do(q->h, &o, &cr); }), DB_OK);
        set_info(d, {{dir, "x.o"}}, 1, 0, 0, cr);
    }
    open_handle();
    auto candidates = [&](std::uint32_t w1, std::uint32_t w2,
                          const std::vector<tbs_cr_dep_hash_t>& pairs) {
        std::vector<tbs_dbid_t> found;
        qib_cursor_h_t c = nullptr;
        for (int guard = 0; guard < 100; ++guard) {
            tbs_dbid_t d = 0;
            EXPECT_EQ(do_next_named_hash_do(h, dir, "x.o", w1, w2, pairs.data(),
                                            static_cast<int>(pairs.size()), &c, &d),
                      0);
            // The call that clears the cursor carries no dbid, so this test has to come before the
            // push.
            if (c == nullptr) break;
            found.push_back(d);
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    auto sorted = [](std::vector<tbs_dbid_t> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // k8 has K with 8 only and drops out; k8k7 has a pair {K, 7} among its two; nokey has no K at
    // all, so nothing in it contradicts the request.
    EXPECT_EQ(candidates(1, 2, {{K, 7}}), sorted({k8k7, nokey}));
    EXPECT_EQ(candidates(1, 2, {}), sorted({k8, k8k7, nokey}));
    // Second key 0: any second key.
    EXPECT_EQ(candidates(1, 0, {}), sorted({k8, k8k7, nokey, other_w2}));
    // The pair {K, 1} does not exclude other_w1, whose record has no pairs.
    EXPECT_EQ(candidates(5, 0, {{K, 1}}), std::vector<tbs_dbid_t>{other_w1});
    EXPECT_TRUE(candidates(9, 0, {}).empty());
    // Left early: the caller closes it.
    qib_cursor_h_t c = nullptr;
    tbs_dbid_t d = 0;
    ASSERT_EQ(do_next_named_hash_do(h, dir, "x.o", 1, 0, nullptr, 0, &c, &d), 0);
    ASSERT_NE(c, nullptr);
    // One cursor is still open at this point, which the argument 1 allows for; after the close the
    // plain check must hold.
    expect_clean(1);
    ASSERT_EQ(ob_cursor_close(h, &c), 0);
    expect_clean();
}

TEST_P(DoScans, JunkDirectoryTakesNamesDirectlyUnderTheSubPath) {
    make_pool_and_dir();
    const tbs_dbid_t other = b().element(main_t, 2, "lib");
    struct row {
        std::string name;
        bool under_a;
        bool at_top;
    };
    // For sub-path a the name must start with "a/" and have no further slash: "a/" itself counts,
    // "ab/x" fails at the separator and "a/x/y" lies too deep. For the empty sub-path names
    // without a slash count, and so does "/x" with its leading one.
    const std::vector<row> rows = {
        {"a/x", true, false},  {"a/x/y", false, false}, {"ab/x", false, false},
        {"a", false, true},    {"x", false, true},      {"/x", false, true},
        {"a/", true, false},   {"", false, true},
    };
    std::vector<tbs_dbid_t> dos;
    for (const row& r : rows) {
        // An empty name is stored for a derived object built at the top.
        dos.push_back(in_container({{dir, r.name}}));
    }
    // A name under a in another directory element does not count.
    in_container({{other, "a/z"}});
    open_handle();
    auto junk = [&](const char* sub) {
        std::vector<tbs_dbid_t> got;
        qib_cursor_h_t c = nullptr;
        tbs_dbid_t out[16];
        for (int guard = 0; guard < 100; ++guard) {
            int n = -1;
            EXPECT_EQ(do_next_dos_in_junk_dir(h, dir, sub, &c, 16, out, &n), 0);
            got.insert(got.end(), out, out + n);
            if (c == nullptr) break;
        }
        std::sort(got.begin(), got.end());
        return got;
    };
    std::vector<tbs_dbid_t> under_a, at_top;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].under_a) under_a.push_back(dos[i]);
        if (rows[i].at_top) at_top.push_back(dos[i]);
    }
    EXPECT_EQ(junk("a"), under_a);
    EXPECT_EQ(junk(""), at_top);
    EXPECT_TRUE(junk("zz").empty());
    expect_clean();
}

TEST_P(DoScans, JunkDirectoryReadsPassesOf64NeverMoreThanAsked) {
    make_pool_and_dir();
    std::vector<tbs_dbid_t> dos;
    for (int i = 0; i < 150; ++i) dos.push_back(in_container({{dir, "j/" + std::to_string(i)}}));
    open_handle();
    std::vector<tbs_dbid_t> out(100);
    qib_cursor_h_t c = nullptr;
    int n = -1;
    // 64, then 36: a transaction a pass.
    tbs_status_t st = -1;
    // c and n are captured by reference, so each run of the lambda continues the scan where the
    // last one stopped.
    const auto next = [&] { return do_next_dos_in_junk_dir(h, dir, "j", &c, 100, out.data(), &n); };
    EXPECT_EQ(transactions(next, &st), 2);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(n, 100);
    ASSERT_NE(c, nullptr);
    // Copied now because the next call writes over out from its start.
    std::vector<tbs_dbid_t> all(out.begin(), out.begin() + n);
    // The 50 left, in one pass shorter than asked.
    EXPECT_EQ(transactions(next, &st), 1);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(n, 50);
    all.insert(all.end(), out.begin(), out.begin() + n);
    // The last batch held entries: the next call ends the scan.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(transactions(next, &st), 0);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(c, nullptr);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, dos);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, DoScans, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
