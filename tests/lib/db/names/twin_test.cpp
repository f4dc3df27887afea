// The evil-twin key of name entries: who holds it, the check of a new name
// against every version of its directory, and the listing of twin pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "ns_fixture.h"

namespace {

using ns_test::NsTest;
using S = db::schema80;

// Evil-twin names at schema 80 are set up by cataloguing elements into directory versions and then
// looked at from three sides: the holders of the key, the check of one name, and the cursor-driven
// listing of pairs. The helpers use the schema 80 functions and records directly, so the suite
// runs at that schema alone. A twin_settings scope decides whether the check is on and whether
// case counts, while entries may be catalogued before such a scope opens. Each Twins test works in
// one transaction, and some run q.check after its commit. A second suite at schema 54 expects the
// same operations to be refused.
class Twins : public NsTest {
protected:
    // The holders of the evil-twin key: (element, object, directory version).
    std::vector<std::tuple<tbs_dbid_t, tbs_dbid_t, tbs_dbid_t>> holders() {
        std::vector<std::tuple<tbs_dbid_t, tbs_dbid_t, tbs_dbid_t>> got;
        db::eng e(q.h);
        // Walks the key rather than the records, so an entry that does not hold the key is left
        // out and a key without entries gives an empty vector.
        for (bool on = e.keyfrst(S::name_entry::evil_twin_key); on;
             on = e.keynext(S::name_entry::evil_twin_key)) {
            S::name_entry::record r{};
            e.recread(&r);
            got.emplace_back(r.dir_elem, r.object, r.dir_ver);
        }
        return got;
    }
    std::pair<tbs_dbid_t, tbs_dbid_t> check(tbs_dbid_t dv, tbs_dbid_t obj, const char* name) {
        // Both start at 99, so an expected pair of zeros shows that the call itself wrote them.
        tbs_dbid_t ver = 99, twin = 99;
        db__ns_check_nsdir_ver_entry_80(q.h, dv, obj, name, &ver, &twin);
        return {ver, twin};
    }
    struct pair {
        tbs_dbid_t elem, ver_a, ver_b, obj_a, obj_b;
        // Compares the five fields in place: a pair with its two sides swapped is a different
        // pair, so the tests fix which version and object come first.
        bool operator==(const pair&) const = default;
    };
    // Every pair of the listing, and the number of calls it took.
    std::vector<pair> twins(tbs_dbid_t elem, qib_mtype_t mtype, int any_type,
                            int* calls = nullptr) {
        std::vector<pair> got;
        db_cursor* c = nullptr;
        int n = 0;
        // The null cursor starts the listing and a null cursor also ends it, so the test of it has
        // to come after the call. The bound of 10000 stops a listing that does not end.
        do {
            pair p{};
            db__ns_find_evil_twins_80(q.h, elem, mtype, &c, any_type, &p.elem, &p.ver_a, &p.ver_b,
                                      &p.obj_a, &p.obj_b);
            // A call may return without a pair while the cursor stays open; the zero element left
            // in p marks that case.
            if (p.elem != 0) got.push_back(p);
        } while (c != nullptr && ++n < 10000);
        // The last pass does not count up n, because the null cursor ends the condition first.
        // With three calls n is 2 at the end, and 3 is reported.
        if (calls != nullptr) *calls = n + 1;
        return got;
    }
    // The same in the order of their objects (the listing goes by folded hash).
    std::vector<pair> sorted_twins(tbs_dbid_t elem, qib_mtype_t mtype, int any_type) {
        std::vector<pair> got = twins(elem, mtype, any_type);
        // Ties on the first object are settled by the second, so (f1, f2) comes before (f1, sub)
        // when f1 is the first object of both.
        std::sort(got.begin(), got.end(), [](const pair& x, const pair& y) {
            return std::tie(x.obj_a, x.obj_b) < std::tie(y.obj_a, y.obj_b);
        });
        return got;
    }
};

TEST_P(Twins, WithTheCheckOffNoNameHasATwin) {
    txn([&](auto) {
        const auto d = directory();
        const tbs_dbid_t v1 = dir_version(d), v2 = dir_version(d);
        // The name is bound in v1 to an object other than the new elements checked below, which
        // would make it a twin if the check were on.
        catalog(v1, "same", elem());
        catalog(v2, "x", elem());
        // The stand-in settings: no repository object (mode 3).
        EXPECT_EQ(check(v2, elem(), "same"), std::make_pair(0u, 0u));
        ns_test::twin_settings off(0, 1);
        EXPECT_EQ(check(v2, elem(), "same"), std::make_pair(0u, 0u));
    });
}

TEST_P(Twins, TheCheckComparesNamesPerTheExactCaseFlag) {
    struct row {
        std::uint32_t mode, exact;
        const char* checked;
        bool twin;
    } rows[] = {
        {1, 0, "readme", true},   {1, 0, "README", true},  {2, 0, "ReadMe", true},
        {1, 1, "readme", false},  {2, 1, "README", false}, {1, 1, "ReadMe", true},
        {1, 0, "readme2", false},
    };
    txn([&](auto) {
        const auto d = directory();
        const tbs_dbid_t v1 = dir_version(d), v2 = dir_version(d);
        const tbs_dbid_t x = elem(), y = elem();
        // Catalogued once, before any settings scope: the rows below change just how the check
        // compares, not what is stored.
        catalog(v1, "ReadMe", x);
        for (const row& r : rows) {
            // Lives for one pass of the loop, so each row is checked under its own mode and flag.
            // With exact 1 "readme" misses "ReadMe", with exact 0 it matches, and "readme2"
            // differs even when case is ignored.
            ns_test::twin_settings set(r.mode, r.exact);
            const auto want = r.twin ? std::make_pair(v1, x) : std::make_pair(0u, 0u);
            EXPECT_EQ(check(v2, y, r.checked), want) << r.checked << " exact " << r.exact;
            // The twin may be in the very directory version checked.
            EXPECT_EQ(check(v1, y, r.checked), want) << r.checked;
        }
    });
}

TEST_P(Twins, ANameOfTheSameObjectInEveryVersionIsNoTwin) {
    ns_test::twin_settings on(1, 0);
    txn([&](auto) {
        const auto d = directory();
        const tbs_dbid_t x = elem();
        std::vector<tbs_dbid_t> vers;
        for (int i = 0; i < 4; ++i) {
            vers.push_back(dir_version(d));
            catalog(vers.back(), "lib", x);
        }
        // The name is bound four times, but to the object being checked, and only another object
        // makes a twin.
        for (tbs_dbid_t v : vers) EXPECT_EQ(check(v, x, "lib"), std::make_pair(0u, 0u));
        // One holder of the key for (directory, "lib", x): the latest entry.
        EXPECT_EQ(holders(), (std::vector<std::tuple<tbs_dbid_t, tbs_dbid_t, tbs_dbid_t>>{
                                 {d.elem, x, vers[3]}}));
        // Four entries share a single key holder, so the listing has no second object to pair x
        // with.
        EXPECT_TRUE(twins(0, 0, 1).empty());
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Twins, RemovingTheHolderHandsTheKeyToAnEntryThatStillBindsTheName) {
    ns_test::twin_settings on(1, 1);
    txn([&](auto) {
        const auto d = directory();
        const tbs_dbid_t v1 = dir_version(d), v2 = dir_version(d), v3 = dir_version(d);
        const tbs_dbid_t x = elem(), z = elem();
        catalog(v1, "name", x);
        catalog(v2, "name", x);
        catalog(v2, "Name", x);  // another exact name: a key of its own
        using H = std::vector<std::tuple<tbs_dbid_t, tbs_dbid_t, tbs_dbid_t>>;
        // Three entries but two holders: with exact names, "name" of x is one key, shared by v1
        // and v2, and "Name" of x is the other.
        EXPECT_EQ(holders().size(), 2u);
        // v2 was catalogued last and held the key of "name", so its removal must pass the key to
        // the entry in v1. Without that step the check would miss a name that is still bound.
        uncatalog(v2, "name");
        H h = holders();
        ASSERT_EQ(h.size(), 2u);
        // Searched for instead of compared by position, since the order of the two holders depends
        // on their hashes.
        EXPECT_NE(std::find(h.begin(), h.end(), std::make_tuple(d.elem, x, v1)), h.end());
        // v3 has no entries at this point; the twin is found through the key in another version of
        // the same directory.
        EXPECT_EQ(check(v3, z, "name"), std::make_pair(v1, x));
        // The last entry of (directory, "name", x) goes: nothing to hand on.
        uncatalog(v1, "name");
        EXPECT_EQ(holders(), (H{{d.elem, x, v2}}));
        // "Name" is still bound in v2, yet it does not count as a twin of "name" while the exact
        // flag is 1.
        EXPECT_EQ(check(v3, z, "name"), std::make_pair(0u, 0u));
        // Deleting a directory version hands its keys on too.
        catalog(v3, "Name", x);
        // The newer entry takes the key over from v2, which sets up the deletion of v3 to give it
        // back.
        EXPECT_EQ(holders(), (H{{d.elem, x, v3}}));
        EXPECT_EQ(del(v3), DB_OK);
        EXPECT_EQ(holders(), (H{{d.elem, x, v2}}));
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Twins, TheListingPairsEachObjectWithTheNextOneOfTheName) {
    ns_test::twin_settings set(1, 1);
    txn([&](auto) {
        const auto d = directory();
        const tbs_dbid_t v1 = dir_version(d), v2 = dir_version(d), v3 = dir_version(d);
        const tbs_dbid_t a = elem(), b = elem(), c = elem();
        catalog(v1, "twin", a);
        catalog(v2, "twin", b);
        catalog(v3, "twin", c);
        catalog(v1, "alone", a);
        // Neighbours are paired, not every combination: three objects a, b, c of one name give (a,
        // b) and (b, c) but no (a, c). "alone" has one object and gives nothing.
        EXPECT_EQ(twins(0, 0, 1),
                  (std::vector<pair>{{d.elem, v1, v2, a, b}, {d.elem, v2, v3, b, c}}));
        EXPECT_EQ(twins(d.elem, 0, 1).size(), 2u);
        EXPECT_TRUE(twins(directory().elem, 0, 1).empty());
    });
}

TEST_P(Twins, TheMetatypeFiltersOfTheListing) {
    ns_test::twin_settings set(1, 0);
    txn([&](auto) {
        const auto d = directory();
        const tbs_dbid_t v1 = dir_version(d), v2 = dir_version(d), v3 = dir_version(d);
        const tbs_dbid_t f1 = elem(5), f2 = elem(5), sub = object(QIB_MTYPE_DIR_ELEM);
        const tbs_dbid_t link = object(DB_MTYPE_SLINK);
        catalog(v1, "file", f1);
        catalog(v2, "FILE", f2);  // a twin ignoring case
        catalog(v1, "mixed", f1);
        catalog(v2, "mixed", sub);
        catalog(v3, "mixed", link);
        // Metatype 5 with the second object of that metatype too.
        EXPECT_EQ(twins(0, 5, 0), (std::vector<pair>{{d.elem, v1, v2, f1, f2}}));
        // Any second object.
        EXPECT_EQ(sorted_twins(0, 5, 1),
                  (std::vector<pair>{{d.elem, v1, v2, f1, f2}, {d.elem, v1, v2, f1, sub}}));
        // Metatype 0 with the second of metatype 0: nothing.
        EXPECT_TRUE(twins(0, 0, 0).empty());
        // Unfiltered, "file" gives (f1, f2) and "mixed" gives (f1, sub) and (sub, link). The
        // filter on metatype 5 above tests the first object and so drops (sub, link); any_type 0
        // puts the same demand on the second and drops (f1, sub) too.
        EXPECT_EQ(sorted_twins(0, 0, 1), (std::vector<pair>{{d.elem, v1, v2, f1, f2},
                                                            {d.elem, v1, v2, f1, sub},
                                                            {d.elem, v2, v3, sub, link}}));
        EXPECT_EQ(twins(0, DB_MTYPE_SLINK, 1).size(), 0u);  // the link comes last
    });
}

TEST_P(Twins, ACallExaminesAtMostSixteenKeyEntries) {
    ns_test::twin_settings set(1, 1);
    txn([&](auto) {
        const auto d = directory();
        const tbs_dbid_t v1 = dir_version(d), v2 = dir_version(d);
        // 40 names without twins, then one pair: their folded hashes differ,
        // so the pair comes wherever its hash puts it; the budget shows in
        // calls without a pair while the cursor stays open.
        for (int i = 0; i < 40; ++i) catalog(v1, "single" + std::to_string(i), elem());
        const tbs_dbid_t a = elem(), b = elem();
        catalog(v1, "pair", a);
        catalog(v2, "pair", b);
        int calls = 0;
        EXPECT_EQ(twins(0, 0, 1, &calls), (std::vector<pair>{{d.elem, v1, v2, a, b}}));
        // The key has 42 holders, 40 single names and two of "pair", so at sixteen a call three
        // calls are the least: 16, 16 and 10. A call hands back one pair at most, so the one that
        // finds it may stop early and leave work for a fourth.
        EXPECT_GE(calls, 3);
        EXPECT_LE(calls, 4);
    });
}

TEST_P(Twins, NamesOfOneObjectInTwoCasesStillPairWithAnotherObject) {
    ns_test::twin_settings set(1, 1);
    txn([&](auto) {
        const auto d = directory();
        const tbs_dbid_t v1 = dir_version(d), v2 = dir_version(d);
        const tbs_dbid_t x = elem(), y = elem();
        catalog(v1, "Make", x);
        catalog(v1, "make", x);
        catalog(v2, "make", y);
        // "Make" and "make" fall together under the folded hash, but with exact names only "make"
        // has two objects. The extra entry of x must neither hide that pair nor add one.
        EXPECT_EQ(twins(0, 0, 1), (std::vector<pair>{{d.elem, v1, v2, x, y}}));
    });
}

INSTANTIATE_TEST_SUITE_P(Schema80, Twins, ::testing::Values(DB_SCHEMA_80), vt_test::schema_name);

// Uses the plain fixture, since the helpers of Twins read schema 80 records and call schema 80
// functions.
class Twins54 : public NsTest {};

TEST_P(Twins54, TheEvilTwinOperationsAreRefusedAndTheProcessGoesOn) {
    tbs_dbid_t dv = 0;
    txn([&](auto) {
        // Committed on its own, so the directory version and its entry outlast the aborted
        // transactions below.
        dv = dir_version(directory());
        catalog(dv, "name", elem());
    });
    tbs_dbid_t a = 0, b = 0, c = 0, d = 0, e = 0;
    db_cursor* cur = nullptr;
    for (auto* name : {"check", "find", "hand"}) {
        const std::string printed = failing([&](auto) {
            // Converted to a string so that the comparison goes by text and not by pointer.
            if (std::string(name) == "check")
                db__ns_check_nsdir_ver_entry_54(q.h, dv, 1, "x", &a, &b);
            if (std::string(name) == "find")
                db__ns_find_evil_twins_54(q.h, 0, 0, &cur, 1, &a, &b, &c, &d, &e);
            if (std::string(name) == "hand") db__ns_create_evil_twin_lookup_54(q.h, 1, "x", 1);
        });
        EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos) << name;
    }
    // The refused listing must not leave an open cursor behind.
    EXPECT_EQ(cur, nullptr);
    txn([&](auto) { EXPECT_NE(lookup(dv, "name"), 0u); });
}

INSTANTIATE_TEST_SUITE_P(Schema54, Twins54, ::testing::Values(DB_SCHEMA_54), vt_test::schema_name);

}  // namespace
