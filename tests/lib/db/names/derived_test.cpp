// Derived objects: their records, names and references, the five scans and
// the containers read, in both schemas.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "objects/container/container.h"
#include "ns_fixture.h"

namespace {

using ns_test::NsTest;

// Adds what derived objects need to the shared fixture: containers to store them in, a read of all
// their data in comparable form, and the shopping scan. The helpers choose the schema through by()
// and need an open transaction.
class Derived : public NsTest {
protected:
    // Stores the pathname and returns the dbid of the container. References are counted apart from
    // this, one for each derived object stored in it.
    tbs_dbid_t container(const char* pname) {
        return by([&](auto s) { return db__container_store_container<decltype(s)>(q.h, pname); });
    }
    // The container's reference count, -1 once it is gone.
    std::int32_t container_refs(tbs_dbid_t c) {
        // A missing container is an expected answer and not a failure, because the release of the
        // last reference deletes it. The value -1 keeps that case apart from a count of 0.
        return by([&](auto s) {
            using S = decltype(s);
            db::eng e(q.h);
            if (!e.keyfind(S::container::dbid, &c)) return -1;
            std::int32_t n = 0;
            e.crread(S::container::refcount, &n);
            return n;
        });
    }
    // The starting values of 99 and -1 are ones no test expects, so an output that db__do_get_info
    // fails to write cannot pass for a right one.
    struct info {
        std::vector<std::pair<tbs_dbid_t, std::string>> names;
        int shared = -1;
        tbs_dbid_t storage = 99, pool = 99, cr = 99;
    };
    info get(tbs_dbid_t d) {
        info i;
        tbs_dbid_t* dirs = nullptr;
        char** names = nullptr;
        int count = -1;
        by([&](auto s) {
            db__do_get_info<decltype(s)>(q.h, d, &dirs, &names, &count, &i.shared, &i.storage,
                                         &i.pool, &i.cr);
        });
        // The names are copied into strings here because the arrays they come from are freed two
        // steps further down.
        for (int k = 0; k < count; ++k) i.names.emplace_back(dirs[k], names[k]);
        // Sorted so that tests can compare with a fixed list. No test may read an order of the
        // names out of this result.
        std::sort(i.names.begin(), i.names.end());
        db__do_free_do_info_80(dirs, names, count);
        return i;
    }
    // The name records of the derived object, read from its name set.
    template <class S>
    std::vector<typename S::do_name::record> name_records(tbs_dbid_t d) {
        // Walks all name records and keeps those whose dbid is d. It reads raw records because the
        // hashes, the dependency list and the shared flag copied into each name do not show in
        // get().
        std::vector<typename S::do_name::record> got;
        db::eng e(q.h);
        for (bool on = e.recfrst(S::do_name::rec); on; on = e.recnext()) {
            typename S::do_name::record r{};
            e.recread(&r);
            if (r.dbid == d) got.push_back(r);
        }
        return got;
    }
    std::vector<tbs_dbid_t> shopping(tbs_dbid_t dir, const char* name, std::uint32_t h1,
                                     std::uint32_t h2, const std::vector<tbs_cr_dep_hash_t>& deps,
                                     int n = 2) {
        // all() runs the scan in batches of n and joins them. The default of 2 makes most scans
        // stop and resume at least once. With an empty dependency list the count passed is 0 and
        // the pointer is not to be read.
        return all(n, [&](db_cursor** c, int k, tbs_dbid_t* out, int* count) {
            by([&](auto s) {
                db__do_next_shopping_dos<decltype(s)>(q.h, dir, name, h1, h2, c, deps.data(),
                                                      static_cast<int>(deps.size()), k, out, count);
            });
        });
    }
};

// Sets everything a derived object can have, then sets it again with other names. References are
// held by the object and not by its names: two names still make one reference on the container and
// one on the configuration record.
TEST_P(Derived, SetGivesNamesStorageAndPoolAndHoldsOneReferenceOnEach) {
    tbs_dbid_t d = 0, c = 0, pool = 0, cr = 0;
    txn([&](auto s) {
        using S = decltype(s);
        const auto d1 = directory(), d2 = directory();
        d = derived();
        c = container("/pools/d/c1");
        pool = object(QIB_MTYPE_POOL);
        cr = make_cr({oid(d)}, 7, 8, {{1, 2}, {3, 4}});
        set_names(d, {{d1.elem, "a.o"}, {d2.elem, "b.o"}}, 1, c, pool, cr);
        const info i = get(d);
        EXPECT_EQ(i.names, (std::vector<std::pair<tbs_dbid_t, std::string>>{{d1.elem, "a.o"},
                                                                            {d2.elem, "b.o"}}));
        EXPECT_EQ(i.shared, 1);
        EXPECT_EQ(i.storage, c);
        EXPECT_EQ(i.pool, pool);
        EXPECT_EQ(i.cr, cr);
        EXPECT_EQ(container_refs(c), 1);
        EXPECT_EQ(cr_refcount(cr), 1);
        // The names carry the configuration record's shopping data.
        db_strid_t deps = 0;
        std::uint32_t h1 = 0, h2 = 0;
        int ndeps = 0;
        db__cr_get_shopping_info<S>(q.h, cr, &h1, &h2, &deps, &ndeps);
        for (const auto& r : name_records<S>(d)) {
            EXPECT_EQ(r.hash1, 7u);
            EXPECT_EQ(r.hash2, 8u);
            // The names store the id of the record's dependency string, not a string of their own,
            // so equal ids are expected.
            EXPECT_EQ(r.dep_hashes, deps);
            EXPECT_EQ(r.shared, 1);
        }
        // Set again, the same record and storage, other names: no reference moves.
        const int names_before = strings();
        set_names(d, {{d1.elem, "c.o"}}, 1, c, pool, cr);
        // Two name strings go, a.o and b.o, and one comes, c.o, so the count drops by exactly 1. A
        // name string left behind by the second set would show here.
        EXPECT_EQ(strings(), names_before - 1);
        EXPECT_EQ(get(d).names,
                  (std::vector<std::pair<tbs_dbid_t, std::string>>{{d1.elem, "c.o"}}));
        EXPECT_EQ(container_refs(c), 1);
        EXPECT_EQ(cr_refcount(cr), 1);
        // The storage key is the pool, or the storage without one.
        db::eng e(q.h);
        // This object has both a pool and a storage, and its key is built from the pool. The move
        // to a view further down covers the other half, where no pool is set.
        const typename S::derived::do_key_value k{d, pool};
        EXPECT_TRUE(e.keyfind(S::derived::do_key, &k));
    });
    EXPECT_EQ(q.check(), "");
}

// An object may be named first and get its configuration record in a later set. Until then its
// names carry zero hashes and no dependency string, and it is found by name all the same.
TEST_P(Derived, AConfigurationRecordComesWithTheFirstSetThatNamesIt) {
    ns_test::view_refs views;
    txn([&](auto s) {
        using S = decltype(s);
        const auto d1 = directory();
        const tbs_dbid_t d = derived();
        const tbs_dbid_t view = 0x20000444;
        // The shared flag of 0 says that the storage dbid is a view and not a container, which is
        // why the reference is counted on the view.
        set_names(d, {{d1.elem, "x"}}, 0, view, 0, 0);
        EXPECT_EQ(views.of(view), 1);
        for (const auto& r : name_records<S>(d)) {
            EXPECT_EQ(r.hash1, 0u);
            EXPECT_EQ(r.hash2, 0u);
            EXPECT_EQ(r.dep_hashes, 0u);
        }
        EXPECT_EQ(named(d1.elem, "x"), (std::vector<tbs_dbid_t>{d}));
        const tbs_dbid_t cr = make_cr({oid(d)}, 5, 6);
        // Repeats names and storage and adds only the record. The record gains its one reference,
        // and the view must stay at 1, since the storage did not change.
        set_names(d, {{d1.elem, "x"}}, 0, view, 0, cr);
        EXPECT_EQ(cr_refcount(cr), 1);
        EXPECT_EQ(views.of(view), 1);
        EXPECT_EQ(get(d).cr, cr);
    });
}

TEST_P(Derived, MovingFromAContainerToAViewMovesTheReferenceAndEveryNamesFlag) {
    ns_test::view_refs views;
    txn([&](auto s) {
        using S = decltype(s);
        const auto d1 = directory();
        const tbs_dbid_t d = derived();
        const tbs_dbid_t c = container("/pools/d/c2");
        const tbs_dbid_t view = 0x20000555;
        // Two names, so that the move has more than one copy of the shared flag to change.
        set_names(d, {{d1.elem, "m1"}, {d1.elem, "m2"}}, 1, c, 0, 0);
        EXPECT_EQ(container_refs(c), 1);
        by([&](auto) { db__do_move_do<S>(q.h, d, 0, view, 0); });
        EXPECT_EQ(container_refs(c), -1);  // its last reference went
        EXPECT_EQ(views.of(view), 1);
        const auto recs = name_records<S>(d);
        ASSERT_EQ(recs.size(), 2u);
        // The flag is stored in each name record as well as in the object, and the scans order by
        // the copy in the name. One name left at 1 would be listed among the shared objects.
        for (const auto& r : recs) EXPECT_EQ(r.shared, 0);
        const info i = get(d);
        EXPECT_EQ(i.shared, 0);
        EXPECT_EQ(i.storage, view);
        EXPECT_EQ(i.pool, 0u);
        // Without a pool the key falls back to the storage, here the view.
        const typename S::derived::do_key_value k{d, view};
        db::eng e(q.h);
        EXPECT_TRUE(e.keyfind(S::derived::do_key, &k));
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Derived, DeletingADerivedObjectReleasesEverythingItHolds) {
    tbs_dbid_t d = 0, c = 0, cr = 0;
    tbs_oid_t o{};
    int strings_before = 0;
    txn([&](auto) {
        const auto d1 = directory();
        // Counted after the directory exists and before any string of the object, its container or
        // its record is stored. Whatever the directory needed is in the number; all that comes
        // later must be gone after the deletion.
        strings_before = strings();
        d = derived();
        // The oid is saved now because it is needed once the object is deleted, when its dbid can
        // no longer supply it.
        o = oid(d);
        c = container("/pools/d/c3");
        cr = make_cr({oid(d)});
        set_names(d, {{d1.elem, "gone.o"}, {d1.elem, "also.o"}}, 1, c, 0, cr);
    });
    txn([&](auto s) {
        using S = decltype(s);
        // One call has to undo the whole setup: it removes both names, drops the reference on the
        // container, which was the last, and drops the one on the configuration record.
        EXPECT_EQ(del(d), DB_OK);
        EXPECT_EQ(records(S::derived::rec), 0);
        EXPECT_EQ(records(S::do_name::rec), 0);
        EXPECT_EQ(container_refs(c), -1);
        // The configuration record is stranded: in the set, its oid free.
        EXPECT_EQ(stranded(), 1);
        EXPECT_EQ(db__cr_find_do_cr<S>(q.h, &o), 0u);
        // The pathname string went with the container.
        EXPECT_EQ(strings(), strings_before);
    });
    EXPECT_EQ(q.check(), "");
}

// Checks the order of the scan by name and that it does not depend on the batch size. Three keys
// decide: the directory and name, then shared before unshared, then the higher dbid first.
TEST_P(Derived, TheNamedScanGoesSharedFirstAndFromTheHighestDbid) {
    txn([&](auto) {
        const auto d1 = directory(), d2 = directory();
        const tbs_dbid_t c = container("/pools/d/c4");
        const tbs_dbid_t view = 0x20000666;
        ns_test::view_refs views;
        std::vector<tbs_dbid_t> dos;
        // Created in sequence, so a higher index means a higher dbid. The expected lists below
        // rest on that.
        for (int i = 0; i < 5; ++i) dos.push_back(derived());
        set_names(dos[0], {{d1.elem, "t.o"}}, 1, c);
        set_names(dos[1], {{d1.elem, "t.o"}}, 0, view);
        set_names(dos[2], {{d1.elem, "t.o"}}, 1, c);
        set_names(dos[3], {{d1.elem, "t.o"}, {d1.elem, "u.o"}, {d2.elem, "t.o"}}, 0, view);
        set_names(dos[4], {{d2.elem, "t.o"}}, 1, c);
        // In d1 the shared objects are 2 and 0, the unshared ones 3 and 1. Each pair runs from the
        // higher dbid down and the shared pair leads, although object 3 has a higher dbid than
        // either of them.
        const std::vector<tbs_dbid_t> t_in_d1{dos[2], dos[0], dos[3], dos[1]};
        // Batches of 1 stop after each entry, 2 stops exactly between the shared and the unshared
        // pair, 3 stops inside the second pair, and 10 takes all in one call.
        for (int n : {1, 2, 3, 10}) EXPECT_EQ(named(d1.elem, "t.o", n), t_in_d1) << n;
        // Without a name, every name of the directory, once per name.
        auto every = named(d1.elem, nullptr, 2);
        // No order is promised for a scan without a name, so only the contents are compared.
        std::sort(every.begin(), every.end());
        // Object 3 has two names in d1 and appears twice; its name in d2 does not count. Object 4
        // is named in d2 alone and is missing.
        std::vector<tbs_dbid_t> want{dos[0], dos[1], dos[2], dos[3], dos[3]};
        EXPECT_EQ(every, want);
        EXPECT_EQ(named(d2.elem, "t.o"), (std::vector<tbs_dbid_t>{dos[4], dos[3]}));
        EXPECT_TRUE(named(d1.elem, "unknown name").empty());
        // Here the name is in use, but not in this new directory, which is another case than the
        // unknown name above.
        EXPECT_TRUE(named(directory().elem, "t.o").empty());
        // A name no derived object has opens no cursor.
        by([&](auto s) {
            db_cursor* cur = nullptr;
            tbs_dbid_t out[2];
            int count = -1;
            db__do_next_named_dos<decltype(s)>(q.h, d1.elem, "never stored", &cur, 2, out, &count);
            EXPECT_EQ(cur, nullptr);
            EXPECT_EQ(count, 0);
        });
    });
}

TEST_P(Derived, AScanResumesBetweenTwoEntriesOfOneNameOfOneDerivedObject) {
    txn([&](auto) {
        const auto d1 = directory();
        // b gets the higher dbid and, having no configuration record, a first hash of 0. It
        // therefore comes before a, whose hash is 3.
        const tbs_dbid_t a = derived(), b = derived();
        const tbs_dbid_t cr = make_cr({oid(a)}, 3, 4);
        // The same name twice: two entries of one key value.
        set_names(a, {{d1.elem, "twice.o"}, {d1.elem, "twice.o"}}, 1, 0, 0, cr);
        set_names(b, {{d1.elem, "twice.o"}}, 1);
        // With a batch of 1 the scan stops between two entries that agree in every part of the
        // key. Resuming by key value alone would either skip the second or return the first again,
        // and the list would have the wrong length.
        for (int n : {1, 2, 3})
            EXPECT_EQ(named(d1.elem, "twice.o", n), (std::vector<tbs_dbid_t>{b, a, a}))
                << n;  // hash 1 first
        for (int n : {1, 2})
            EXPECT_EQ(shopping(d1.elem, "twice.o", 3, 4, {}, n), (std::vector<tbs_dbid_t>{a, a}))
                << n;
    });
}

// Tries one candidate for each case of the dependency test. A candidate is turned down when it has
// a key word of the caller but never with the caller's value; key words that only one side has do
// not matter.
TEST_P(Derived, TheShoppingTestAcceptsWhatTheCallersDependenciesAllow) {
    NsTest::dir dir{};
    struct candidate {
        std::vector<tbs_cr_dep_hash_t> deps;
        std::uint32_t h1, h2;
        // Whether the object should be offered when no second hash is asked for. Rows with another
        // second hash are filtered later.
        bool accepted;
    };
    // The caller: key word 10 with value 1, key word 20 with value 2.
    const std::vector<tbs_cr_dep_hash_t> wanted{{10, 1}, {20, 2}};
    const std::vector<candidate> rows{
        {{}, 5, 6, true},                   // no dependencies at all
        {{{30, 9}}, 5, 6, true},            // no key word of the caller
        {{{10, 1}, {20, 2}}, 5, 6, true},   // both match
        {{{10, 7}, {10, 1}}, 5, 6, true},   // one value of the key word matches
        {{{10, 7}}, 5, 6, false},           // the key word with another value only
        {{{20, 2}, {10, 3}}, 5, 6, false},  // one key word contradicts
        {{{10, 1}}, 5, 0x80000006u, true},  // another hash 2 (matters only when asked)
        {{{10, 1}}, 4, 6, false},           // another hash 1: not a candidate
    };
    std::vector<tbs_dbid_t> dos;
    txn([&](auto) {
        dir = directory();
        const tbs_dbid_t c = container("/pools/d/shop");
        for (const candidate& r : rows) {
            dos.push_back(derived());
            // Each candidate needs a record of its own, since a record belongs to the objects
            // whose oids it holds. The hashes and dependencies reach the name through the set that
            // follows.
            const tbs_dbid_t cr = make_cr({oid(dos.back())}, r.h1, r.h2, r.deps);
            set_names(dos.back(), {{dir.elem, "shop.o"}}, 1, c, 0, cr);
        }
    });
    txn([&](auto) {
        // Two expectations from one table. Passing 0 as the second hash asks for any, which gives
        // rows 0, 1, 2, 3 and 6; passing 6 leaves out row 6, whose second hash is 0x80000006.
        std::vector<tbs_dbid_t> any_h2, h2_6;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!rows[i].accepted) continue;
            any_h2.push_back(dos[i]);
            if (rows[i].h2 == 6) h2_6.push_back(dos[i]);
        }
        // The key order: hash 2 ascending, then the highest dbid first.
        auto order = [&](std::vector<tbs_dbid_t> v) {
            // The hashes are compared as unsigned numbers, so 0x80000006 comes after 6 and row 6
            // ends up last: 3, 2, 1, 0, 6. Compared as signed numbers it would be negative and
            // come first.
            std::sort(v.begin(), v.end(), [&](tbs_dbid_t a, tbs_dbid_t b) {
                auto h2 = [&](tbs_dbid_t x) {
                    return rows[static_cast<std::size_t>(std::find(dos.begin(), dos.end(), x) -
                                                         dos.begin())]
                        .h2;
                };
                return h2(a) != h2(b) ? h2(a) < h2(b) : a > b;
            });
            return v;
        };
        for (int n : {1, 3, 8}) {
            EXPECT_EQ(shopping(dir.elem, "shop.o", 5, 0, wanted, n), order(any_h2)) << n;
            EXPECT_EQ(shopping(dir.elem, "shop.o", 5, 6, wanted, n), order(h2_6)) << n;
        }
        // A caller without dependencies has nothing to contradict, so rows 4 and 5, refused above,
        // are accepted. With first hash 5 and second hash 6 that makes rows 0 to 5, six in all.
        EXPECT_EQ(shopping(dir.elem, "shop.o", 5, 6, {}, 2).size(), 6u);
        EXPECT_TRUE(shopping(dir.elem, "other.o", 5, 6, wanted).empty());
    });
}

TEST_P(Derived, ShoppingJudgesEachCandidateByItsOwnListAmongManyRepeatedOnes) {
    // Twelve dependency lists, more than a scan keeps verdicts for, each
    // named by three candidates that lie apart in key order; the lists of
    // even number allow the caller's build, the odd ones contradict it.
    NsTest::dir dir{};
    const std::vector<tbs_cr_dep_hash_t> wanted{{10, 1}};
    // For even j the list gives key word 10 the wanted value 1, for odd j another one, such as 103
    // for j = 3. The second pair has a key word of its own for each j, which makes the twelve
    // lists differ without affecting the verdict.
    auto list = [](std::uint32_t j) {
        return std::vector<tbs_cr_dep_hash_t>{{10, j % 2 == 0 ? 1 : 100 + j}, {40 + j, 0}};
    };
    std::vector<tbs_dbid_t> accepted;
    txn([&](auto) {
        dir = directory();
        const tbs_dbid_t c = container("/pools/d/many");
        // The rounds are the outer loop so that two candidates with the same list are twelve dbids
        // apart. By the time the scan meets a list again it has judged eleven others, and a
        // verdict mixed up between lists would give a wrong answer.
        for (int round = 0; round < 3; ++round) {
            for (std::uint32_t j = 0; j < 12; ++j) {
                const tbs_dbid_t d = derived();
                set_names(d, {{dir.elem, "many.o"}}, 1, c, 0, make_cr({oid(d)}, 5, 6, list(j)));
                if (j % 2 == 0) accepted.push_back(d);
            }
        }
    });
    // All candidates share both hashes, so the dbid alone decides their order. Eighteen of the 36
    // are accepted.
    std::sort(accepted.begin(), accepted.end(), std::greater<>());  // highest dbid first
    txn([&](auto) {
        for (int n : {1, 5, 50})
            EXPECT_EQ(shopping(dir.elem, "many.o", 5, 6, wanted, n), accepted) << n;
    });
}

TEST_P(Derived, TheStorageScanKeepsToItsBudgetAndEndsOnlyWithTheCursor) {
    const int total = 3000;
    std::vector<tbs_dbid_t> dos;
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t c = container("/pools/d/many");
        const tbs_dbid_t busy = object(QIB_MTYPE_POOL), rare = object(QIB_MTYPE_POOL);
        // The first five go to the rare pool and have the lowest dbids of the container. The scan
        // runs downwards and has to pass 2995 objects of the busy pool before it meets one of
        // them.
        for (int i = 0; i < total; ++i) {
            dos.push_back(derived());
            db__do_move_do<S>(q.h, dos.back(), 1, c, i < 5 ? rare : busy);
        }
        std::vector<int> batches;
        const auto got = all(
            10,
            [&](db_cursor** cur, int k, tbs_dbid_t* out, int* count) {
                db__do_next_storage_dos<S>(q.h, rare, 77, cur, k, out, count);
            },
            &batches);
        // From the highest dbid down: 2995 others pass by in 1024 steps a call.
        EXPECT_EQ(got, (std::vector<tbs_dbid_t>{dos[4], dos[3], dos[2], dos[1], dos[0]}));
        // The first two calls use up their 1024 steps each and find nothing; the third passes the
        // remaining 947 and then reaches the five. An empty batch is therefore not the end, and a
        // caller has to go on until the cursor is null.
        EXPECT_EQ(batches, (std::vector<int>{0, 0, 5}));
        // Room for 2000 is more than a call may step through, so the budget and not the capacity
        // ends a batch here. No object may be lost at such a stop.
        const auto busy_ones = all(2000, [&](db_cursor** cur, int k, tbs_dbid_t* out, int* count) {
            db__do_next_storage_dos<S>(q.h, busy, 0, cur, k, out, count);
        });
        EXPECT_EQ(busy_ones.size(), static_cast<std::size_t>(total - 5));
    });
}

// Covers the listing by metatype and the pair of records behind a derived-object version, which is
// a version and a derived object at once: both records appear with it and both go with it.
TEST_P(Derived, TheMetatypeScanListsDerivedObjectsAndDerivedObjectVersions) {
    txn([&](auto s) {
        using S = decltype(s);
        std::vector<tbs_dbid_t> dos, versions;
        for (int i = 0; i < 3; ++i) {
            dos.push_back(derived());
            versions.push_back(derived(QIB_MTYPE_DO_VERSION));
        }
        // A version that becomes a derived-object version gains the records.
        const tbs_dbid_t v = object(QIB_MTYPE_VERSION);
        db__obj_set_obj_mtype<S>(q.h, v, QIB_MTYPE_DO_VERSION);
        versions.push_back(v);
        // Reading the object works only if the change of metatype gave it a derived-object record.
        // Nothing has been set yet, so the storage is 0.
        EXPECT_EQ(get(v).storage, 0u);
        for (int n : {1, 2, 10}) {
            auto list = [&](qib_mtype_t m) {
                return all(n, [&](db_cursor** c, int k, tbs_dbid_t* out, int* count) {
                    db__obj_next_objs<S>(q.h, m, c, k, out, count);
                });
            };
            // This scan goes in order of creation, from the lowest dbid up, the reverse of the
            // scans by name and by storage.
            EXPECT_EQ(list(QIB_MTYPE_DERIVED_OBJ), dos) << n;
            EXPECT_EQ(list(QIB_MTYPE_DO_VERSION), versions) << n;
            // A metatype the scan knows but of which no object exists gives an empty list. That
            // differs from the metatypes further down, which are refused.
            auto direct = all(n, [&](db_cursor** c, int k, tbs_dbid_t* out, int* count) {
                db__do_next_objs<S>(q.h, DB_MTYPE_VIEW_DO, c, k, out, count);
            });
            EXPECT_TRUE(direct.empty());
        }
        // Three derived objects, three versions created as such and the converted one make 7
        // derived records. Only the last four of these have a version record too.
        EXPECT_EQ(records(S::derived::rec), 7);
        EXPECT_EQ(records(S::version::rec), 4);
        // A derived-object version goes with both its records.
        EXPECT_EQ(del(versions[0]), DB_OK);
        EXPECT_EQ(del(v), DB_OK);
        // Deleting two derived-object versions takes two from each count: 7 to 5 and 4 to 2.
        EXPECT_EQ(records(S::derived::rec), 5);
        EXPECT_EQ(records(S::version::rec), 2);
    });
    // A caller's metatype that no derived-object scan lists is refused.
    for (qib_mtype_t bad : {8, 0, 45}) {
        const std::string printed = failing([&](auto s) {
            db_cursor* c = nullptr;
            tbs_dbid_t out[4];
            int count = 0;
            db__do_next_objs<decltype(s)>(q.h, bad, &c, 4, out, &count);
        });
        EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos) << bad;
    }
    EXPECT_EQ(q.check(), "");
}

// Arguments a caller can get wrong are refused with 1 before anything
// changes, and the process goes on.
TEST_P(Derived, BadArgumentsAreRefusedAndChangeNothing) {
    // Each case must fail in its own transaction and leave the object as the setup made it, which
    // the loop verifies through get() and the reference counts. A case that changed anything would
    // spoil the ones after it.
    ns_test::view_refs views;
    tbs_dbid_t d = 0, other = 0, c = 0, elem = 0, foreign_cr = 0;
    txn([&](auto) {
        elem = directory().elem;
        d = derived();
        other = derived();
        c = container("/pools/d/bad");
        set_names(d, {{elem, "kept.o"}}, 1, c);
        // This record holds the oid of other, not of d. It exists and is unreferenced, so the
        // refusal of it for d can come only from the oid.
        foreign_cr = make_cr({oid(other)});
    });
    const char* none[] = {nullptr};
    const char* one[] = {"new.o"};
    const tbs_dbid_t dirs[] = {elem};
    const tbs_dbid_t view = 0x20000777;
    const struct {
        const char* what;
        std::function<void(db_handle*)> call;
    } cases[] = {
        {"no names",
         [&](db_handle* h) {
             by([&](auto s) { db__do_set_info<decltype(s)>(h, d, dirs, one, 0, 1, c, 0, 0); });
         }},
        {"a null name",
         [&](db_handle* h) {
             by([&](auto s) { db__do_set_info<decltype(s)>(h, d, dirs, none, 1, 1, c, 0, 0); });
         }},
        {"a pool without storage",
         [&](db_handle* h) {
             by([&](auto s) { db__do_set_info<decltype(s)>(h, d, dirs, one, 1, 1, 0, 7, 0); });
         }},
        {"another object's configuration record",
         [&](db_handle* h) {
             by([&](auto s) {
                 // Everything but the record would be accepted here. A set that took its
                 // references before checking the record would change foreign_cr, whose count is
                 // looked at after the loop.
                 db__do_set_info<decltype(s)>(h, d, dirs, one, 1, 1, c, 0, foreign_cr);
             });
         }},
        {"set: the same storage as a view",
         [&](db_handle* h) {
             by([&](auto s) { db__do_set_info<decltype(s)>(h, d, dirs, one, 1, 0, c, 0, 0); });
         }},
        {"move: the same storage as a view",
         [&](db_handle* h) { by([&](auto s) { db__do_move_do<decltype(s)>(h, d, 0, c, 0); }); }},
        {"move: a pool without a shared flag",
         [&](db_handle* h) { by([&](auto s) { db__do_move_do<decltype(s)>(h, d, 0, view, 7); }); }},
        {"get: directories without names",
         [&](db_handle* h) {
             // Asks for the directories but passes null for the names. The two arrays run in
             // parallel and are only given out together.
             tbs_dbid_t* got = nullptr;
             int count = 0;
             by([&](auto s) {
                 db__do_get_info<decltype(s)>(h, d, &got, nullptr, &count, nullptr, nullptr,
                                              nullptr, nullptr);
             });
         }},
        {"shopping without a name",
         [&](db_handle* h) {
             // The scan by name takes a null name to mean every name of the directory; the
             // shopping scan does not, and has to refuse it.
             db_cursor* cur = nullptr;
             tbs_dbid_t out[2];
             int count = 0;
             by([&](auto s) {
                 db__do_next_shopping_dos<decltype(s)>(h, elem, nullptr, 0, 0, &cur, nullptr, 0, 2,
                                                       out, &count);
             });
         }},
    };
    for (const auto& k : cases) {
        const std::string printed = failing([&](auto) { k.call(q.h); });
        EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos) << k.what;
        txn([&](auto) {
            const info i = get(d);
            EXPECT_EQ(i.names, (std::vector<std::pair<tbs_dbid_t, std::string>>{{elem, "kept.o"}}))
                << k.what;
            EXPECT_EQ(i.shared, 1) << k.what;
            EXPECT_EQ(i.storage, c) << k.what;
            EXPECT_EQ(container_refs(c), 1) << k.what;
            // The move to this view was refused, so the view must not have kept a reference from
            // the attempt.
            EXPECT_EQ(views.of(view), 0) << k.what;
        });
    }
    txn([&](auto) { EXPECT_EQ(cr_refcount(foreign_cr), 0); });
    EXPECT_EQ(q.check(), "");
}

// Reads the storage of a list of oids in one call: three dbids per oid go into info and one string
// per oid into buf. Oids that are not stored in a container still take their three places and an
// empty string, so position k always belongs to oid k.
TEST_P(Derived, TheContainersReadGivesDbidContainerPoolAndPathname) {
    ns_test::view_refs views;
    txn([&](auto s) {
        using S = decltype(s);
        const auto d1 = directory();
        const tbs_dbid_t c = container("/pools/d/c/one");
        const tbs_dbid_t pool = object(QIB_MTYPE_POOL);
        const tbs_dbid_t shared = derived(), unshared = derived();
        const tbs_dbid_t dov = derived(QIB_MTYPE_DO_VERSION);
        const tbs_dbid_t dv = dir_version(d1);
        set_names(shared, {{d1.elem, "s"}}, 1, c, pool);
        set_names(unshared, {{d1.elem, "u"}}, 0, 0x20000777);
        // One oid of each kind: in a container, in a view, a derived-object version without
        // storage, a directory version, an oid nobody has, and the first one once more to show
        // that repeats are answered in full.
        const std::vector<tbs_oid_t> oids{oid(shared), oid(unshared),          oid(dov),
                                          oid(dv),     obj_test::oid_of(4242), oid(shared)};
        // Filled with 99 so that the zeros expected for the oids without a container must have
        // been written by the call.
        std::vector<tbs_dbid_t> info(oids.size() * 3, 99);
        char buf[64];
        int used = -1, done = -1;
        db__do_containers<S>(q.h, oids.data(), static_cast<int>(oids.size()), info.data(),
                             sizeof buf, buf, &used, &done);
        EXPECT_EQ(done, 6);
        // The pathname has 14 characters and a terminating zero, 15 bytes. It appears twice, and
        // the four oids between have one zero byte each: 15 + 4 + 15 = 34.
        EXPECT_EQ(used, 15 + 1 + 1 + 1 + 1 + 15);
        // The first five oids at three values each. The object in the view gives its dbid but
        // neither container nor pool, while the next three give zeros throughout.
        EXPECT_EQ(
            std::vector<tbs_dbid_t>(info.begin(), info.begin() + 15),
            (std::vector<tbs_dbid_t>{shared, c, pool, unshared, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_STREQ(buf, "/pools/d/c/one");
        EXPECT_EQ(std::string(buf + 15, 4), std::string(4, '\0'));
        // A buffer that cannot take the second pathname stops the call there.
        db__do_containers<S>(q.h, oids.data(), static_cast<int>(oids.size()), info.data(), 33, buf,
                             &used, &done);
        // The first five strings take 15 + 4 = 19 bytes. The sixth needs 15 more, 34 in all, and
        // does not fit into 33, so it is left out whole and the caller can go on from oid 5.
        EXPECT_EQ(done, 5);
        EXPECT_EQ(used, 19);
        // Exactly room for both: 34 bytes.
        db__do_containers<S>(q.h, oids.data(), static_cast<int>(oids.size()), info.data(), 34, buf,
                             &used, &done);
        // One byte more is enough, which shows that the check allows a string to end exactly at
        // the end of the buffer.
        EXPECT_EQ(done, 6);
    });
}

INSTANTIATE_TEST_SUITE_P(Schemas, Derived, vt_test::schemas, vt_test::schema_name);

}  // namespace
