// A randomized model test of the namespace, derived-object and
// configuration-record modules on the object records: seeded batches of
// operations in transactions, some of which abort, compared after each
// batch with an in-memory model of what the database must hold.
//
// VELKA_MODEL_SEED sets the seed (a failure prints the one it ran with).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "objects/container/container.h"
#include "ns_fixture.h"

namespace {

using ns_test::NsTest;

using names_t = std::vector<std::pair<tbs_dbid_t, std::string>>;

// Held by value throughout, with dbids as links instead of pointers, so that copying the struct
// gives an independent state. Between operations a configuration record has count 0 exactly when
// its dbid is in the stranded vector; add_ref and drop_ref keep the two in step.
struct model {
    struct dir_info {
        tbs_dbid_t branch = 0;
        std::vector<tbs_dbid_t> versions;
    };
    struct dv_info {
        tbs_dbid_t elem = 0;
        // Counts up with each entry and is not lowered by a removal. Two entries take 3 and 4;
        // with 3 removed, the next one still takes 5.
        std::int32_t next = 3;
        std::map<std::int32_t, std::pair<std::string, tbs_dbid_t>> entries;
    };
    struct do_info {
        names_t names;
        tbs_dbid_t cr = 0;
        tbs_dbid_t storage = 0;
    };
    struct cr_info {
        std::vector<tbs_oid_t> oids;
        std::vector<tbs_dbid_t> subs;
        int count = 0;
        int test_refs = 0;  // references this test took and may drop
        // Set when the count falls back to 0, not when the record is created. A new record is also
        // in the stranded vector, but with this flag false: it still has its members, can be found
        // by oid and can gain a reference. A record with the flag set is not picked up again and
        // waits for delete_stranded.
        bool stranded = false;
    };
    std::map<tbs_dbid_t, dir_info> dirs;
    std::map<tbs_dbid_t, dv_info> dvs;
    std::vector<tbs_dbid_t> files;
    std::map<tbs_dbid_t, do_info> dos;
    std::map<tbs_dbid_t, cr_info> crs;
    std::vector<tbs_dbid_t> stranded;  // the stranded set, in its order
    std::map<tbs_dbid_t, tbs_oid_t> oids;
    int container_refs = 0;

    // At most one record can match, because new_cr takes only derived objects for which this
    // returns 0. A record flagged stranded is passed over, which frees its former members for a
    // new record.
    tbs_dbid_t cr_of(const tbs_oid_t& o) const {
        for (const auto& [dbid, cr] : crs) {
            if (cr.stranded) continue;
            for (const auto& x : cr.oids)
                if (tbs_oid_eq(&x, &o) != 0) return dbid;
        }
        return 0;
    }
    // The step from 0 to 1 takes the record out of the stranded vector. The erase relies on find
    // hitting, so a record at count 0 must be in that vector, as new_cr leaves it.
    void add_ref(tbs_dbid_t cr) {
        cr_info& c = crs.at(cr);
        if (++c.count == 1) stranded.erase(std::find(stranded.begin(), stranded.end(), cr));
    }
    // At 0 the record gives up its members at once but keeps subs: the references it holds on
    // those are dropped later, when delete_stranded removes it. It joins the vector at the back,
    // and that order decides which records go first.
    void drop_ref(tbs_dbid_t cr) {
        cr_info& c = crs.at(cr);
        if (--c.count > 0) return;
        c.stranded = true;
        c.oids.clear();
        stranded.push_back(cr);
    }
};

// Entries are told apart by their exact bytes, so "Make" and "make" can stand in one directory
// version. The names of 100 and 101 bytes agree in their first 100, which is more than the inline
// part of a name entry in either schema (81 or 90 bytes in ns_test.cpp).
const std::vector<std::string> name_pool{"a",
                                         "b",
                                         "Make",
                                         "make",
                                         "MAKE",
                                         "Aa_x",
                                         "BA_x",
                                         "C!_x",  // case variants, one hash
                                         "\xc3\x84rger",
                                         "\xc3\xa4RGER",  // folded in UTF-8
                                         std::string(100, 'q'),
                                         std::string(100, 'q') + "2",
                                         std::string(200, 'z'),
                                         "lib.c",
                                         "lib.h"};

class NsModel : public NsTest {
protected:
    std::mt19937 rng;
    model m;
    tbs_dbid_t container_dbid = 0;

    // n must be at least 1, since 0 would wrap n - 1 to the largest size_t; callers test for an
    // empty container first. Operations and checks draw from the one generator, so an added or
    // removed draw changes what follows for a given seed.
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    }
    template <class C>
    auto pick_key(const C& c) {
        auto it = c.begin();
        std::advance(it, static_cast<long>(pick(c.size())));
        return it->first;
    }
    const std::string& any_name() { return name_pool[pick(name_pool.size())]; }

    tbs_dbid_t remember(tbs_dbid_t dbid, model& w) {
        w.oids[dbid] = oid(dbid);
        return dbid;
    }

    // ---- Operations --------------------------------------------------------------------------
    void new_dir(model& w) {
        const auto d = directory();
        remember(d.elem, w);
        remember(d.branch, w);
        w.dirs[d.elem].branch = d.branch;
    }
    void new_dv(model& w) {
        if (w.dirs.empty()) return new_dir(w);
        const tbs_dbid_t e = pick_key(w.dirs);
        const tbs_dbid_t v = remember(dir_version({e, w.dirs[e].branch}), w);
        w.dirs[e].versions.push_back(v);
        w.dvs[v].elem = e;
    }
    tbs_dbid_t any_object(const model& w) {
        std::vector<tbs_dbid_t> all(w.files);
        for (const auto& [d, i] : w.dirs) all.push_back(d);
        for (const auto& [d, i] : w.dos) all.push_back(d);
        return all.empty() ? 0 : all[pick(all.size())];
    }
    void do_catalog(model& w, tbs_dbid_t dv, const std::string& name, tbs_dbid_t obj) {
        catalog(dv, name, obj);
        model::dv_info& v = w.dvs[dv];
        v.entries[v.next++] = {name, obj};
    }
    void catalog_one(model& w) {
        if (w.dvs.empty()) return new_dv(w);
        const tbs_dbid_t dv = pick_key(w.dvs);
        const std::string& name = any_name();
        // A name already in this version is skipped, because the library refuses to catalog it
        // twice. The comparison is by bytes, so another case of the same word goes through.
        for (const auto& [n, e] : w.dvs[dv].entries)
            if (e.first == name) return;
        const tbs_dbid_t obj = any_object(w);
        if (obj != 0) do_catalog(w, dv, name, obj);
    }
    void uncatalog_one(model& w) {
        std::vector<std::pair<tbs_dbid_t, std::int32_t>> all;
        for (const auto& [dv, v] : w.dvs)
            for (const auto& [n, e] : v.entries) all.emplace_back(dv, n);
        if (all.empty()) return;
        const auto [dv, n] = all[pick(all.size())];
        uncatalog(dv, w.dvs[dv].entries[n].first);
        w.dvs[dv].entries.erase(n);
    }
    void copy_dv(model& w) {
        if (w.dvs.empty()) return;
        const tbs_dbid_t from = pick_key(w.dvs);
        const tbs_dbid_t e = w.dvs[from].elem;
        const tbs_dbid_t to = remember(dir_version({e, w.dirs[e].branch}), w);
        w.dirs[e].versions.push_back(to);
        w.dvs[to].elem = e;
        by([&](auto s) { db__ns_copy_nsdir_ver<decltype(s)>(q.h, from, to); });
        // The copies are numbered by the new version's own counter, in the order of the source
        // numbers: source entries 3, 5 and 9 become 3, 4 and 5. The target was created just above
        // and is empty, so no name can clash.
        model::dv_info& t = w.dvs[to];
        for (const auto& [n, entry] : w.dvs[from].entries) t.entries[t.next++] = entry;
    }
    void new_do(model& w) { w.dos[remember(derived(), w)]; }
    void set_do(model& w) {
        if (w.dos.empty() || w.dirs.empty()) return;
        const tbs_dbid_t d = pick_key(w.dos);
        model::do_info& info = w.dos[d];
        names_t names;
        for (std::size_t k = 1 + pick(3); k > 0; --k)
            names.emplace_back(pick_key(w.dirs), any_name());
        const tbs_dbid_t cr = w.cr_of(w.oids.at(d));
        const tbs_dbid_t storage = pick(2) == 0 ? 0 : container_dbid;
        set_names(d, names, 1, storage, 0, cr);
        info.names = names;
        if (info.cr != cr) {
            if (info.cr != 0) w.drop_ref(info.cr);
            if (cr != 0) w.add_ref(cr);
            info.cr = cr;
        }
        // The difference of two truth values gives the change: +1 when the container is newly set,
        // -1 when it is cleared, 0 when it stays as it was.
        w.container_refs += (storage != 0) - (info.storage != 0);
        info.storage = storage;
    }
    void new_cr(model& w) {
        std::vector<tbs_oid_t> free;
        for (const auto& [d, i] : w.dos) {
            if (w.cr_of(w.oids.at(d)) == 0) free.push_back(w.oids.at(d));
        }
        if (free.empty()) return new_do(w);
        std::shuffle(free.begin(), free.end(), rng);
        free.resize(std::min<std::size_t>(free.size(), 1 + pick(2)));
        std::vector<tbs_dbid_t> subs;
        for (const auto& [c, info] : w.crs) {
            if (!info.stranded && pick(4) == 0 && subs.size() < 2) subs.push_back(c);
        }
        const auto h1 = static_cast<std::uint32_t>(rng()),
                   h2 = static_cast<std::uint32_t>(rng()) | 1;
        const tbs_dbid_t cr = make_cr(free, h1, h2, {{h1, h2}}, subs);
        ASSERT_NE(cr, 0u);
        // The record starts at count 0 and so goes into the stranded vector, though its flag stays
        // false. Each sub-record gains a reference from it, which takes a sub-record still at 0
        // out of the vector.
        w.crs[cr] = {free, subs, 0, 0, false};
        w.stranded.push_back(cr);
        for (tbs_dbid_t s : subs) w.add_ref(s);
    }
    void ref_cr(model& w) {
        std::vector<tbs_dbid_t> live;
        for (const auto& [c, info] : w.crs)
            if (!info.stranded) live.push_back(c);
        if (live.empty()) return;
        const tbs_dbid_t c = live[pick(live.size())];
        by([&](auto s) { db__cr_add_ref<decltype(s)>(q.h, c); });
        w.add_ref(c);
        ++w.crs[c].test_refs;
    }
    // Only references taken by ref_cr may be given back. Dropping one held by a derived object or
    // a parent record would let the count reach 0 while that holder still points to the record.
    void unref_cr(model& w) {
        std::vector<tbs_dbid_t> held;
        for (const auto& [c, info] : w.crs)
            if (info.test_refs > 0) held.push_back(c);
        if (held.empty()) return;
        const tbs_dbid_t c = held[pick(held.size())];
        by([&](auto s) { db__cr_drop_ref<decltype(s)>(q.h, c); });
        --w.crs[c].test_refs;
        w.drop_ref(c);
    }
    void delete_stranded(model& w) {
        const int max = 1 + static_cast<int>(pick(4));
        int deleted = -1, left = -1;
        by([&](auto s) {
            db__cr_delete_stranded_crs<decltype(s)>(q.h, 0, 0, max, &deleted, &left);
        });
        std::vector<tbs_dbid_t> doomed;
        // An index and a size read anew on each turn are needed, since drop_ref can append to the
        // vector while it is walked. With max 2, a set holding only A, and B referenced by A
        // alone, dooming A strands B, B is doomed next, and the counts are 2 deleted and 0 left.
        // With max 1, B stays behind and left is 1.
        for (std::size_t i = 0; i < w.stranded.size() && static_cast<int>(doomed.size()) < max;
             ++i) {
            const tbs_dbid_t c = w.stranded[i];
            doomed.push_back(c);
            for (tbs_dbid_t s : w.crs[c].subs) w.drop_ref(s);  // may join the set behind
        }
        for (tbs_dbid_t c : doomed) {
            w.stranded.erase(std::find(w.stranded.begin(), w.stranded.end(), c));
            w.crs.erase(c);
        }
        EXPECT_EQ(deleted, static_cast<int>(doomed.size()));
        EXPECT_EQ(left, static_cast<int>(w.stranded.size()));
    }
    void delete_do(model& w) {
        if (w.dos.empty()) return;
        const tbs_dbid_t d = pick_key(w.dos);
        ASSERT_EQ(del(d), DB_OK);
        const model::do_info& info = w.dos[d];
        // The references held on the record and the container go with the object. Unless that was
        // the record's last reference, the object's oid stays in its member list, and verify still
        // expects to read it back.
        if (info.cr != 0) w.drop_ref(info.cr);
        if (info.storage != 0) --w.container_refs;
        w.dos.erase(d);
        w.oids.erase(d);
    }
    void delete_dv(model& w) {
        if (w.dvs.empty()) return;
        const tbs_dbid_t v = pick_key(w.dvs);
        ASSERT_EQ(del(v), DB_OK);
        auto& vers = w.dirs[w.dvs[v].elem].versions;
        vers.erase(std::find(vers.begin(), vers.end(), v));
        w.dvs.erase(v);
        w.oids.erase(v);
    }
    void delete_dir(model& w) {
        if (w.dirs.empty()) return;
        const tbs_dbid_t e = pick_key(w.dirs);
        for (const auto& [d, info] : w.dos)
            for (const auto& n : info.names)
                if (n.first == e) return;  // derived objects are named in it
        ASSERT_EQ(del(e), DB_OK);
        // Deleting the element takes its branch and versions along in the database, so the model
        // forgets them too. Entries in other directories that name this element are kept, as are
        // those naming a deleted file.
        for (tbs_dbid_t v : w.dirs[e].versions) {
            w.dvs.erase(v);
            w.oids.erase(v);
        }
        w.oids.erase(w.dirs[e].branch);
        w.oids.erase(e);
        w.dirs.erase(e);
    }
    void new_file(model& w) { w.files.push_back(remember(elem(), w)); }
    void delete_file(model& w) {
        if (w.files.empty()) return;
        const std::size_t i = pick(w.files.size());
        ASSERT_EQ(del(w.files[i]), DB_OK);
        w.oids.erase(w.files[i]);
        w.files.erase(w.files.begin() + static_cast<long>(i));
    }

    void step(model& w) {
        using op = void (NsModel::*)(model&);
        static const std::vector<std::pair<op, int>> ops{
            {&NsModel::new_dir, 4},       {&NsModel::new_dv, 8},
            {&NsModel::new_file, 6},      {&NsModel::catalog_one, 26},
            {&NsModel::uncatalog_one, 9}, {&NsModel::copy_dv, 1},
            {&NsModel::new_do, 6},        {&NsModel::set_do, 9},
            {&NsModel::new_cr, 6},        {&NsModel::ref_cr, 4},
            {&NsModel::unref_cr, 4},      {&NsModel::delete_stranded, 3},
            {&NsModel::delete_do, 3},     {&NsModel::delete_dv, 2},
            {&NsModel::delete_dir, 1},    {&NsModel::delete_file, 2},
        };
        int total = 0;
        for (const auto& o : ops) total += o.second;
        // The draw falls in 0 to 93, the weights adding up to 94. A draw of 20 passes new_dir (16
        // left), new_dv (8) and new_file (2), and 2 is below 26, so catalog_one runs.
        int at = static_cast<int>(pick(static_cast<std::size_t>(total)));
        for (const auto& [f, weight] : ops) {
            if (at < weight) return (this->*f)(w);
            at -= weight;
        }
    }

    // ---- Comparison with the database ---------------------------------------------------------
    void verify() {
        // Compares against the committed model, so after an aborted batch this checks that the
        // transaction left no trace.
        const model& w = m;
        for (const auto& [dbid, o] : w.oids) {
            by([&](auto s) {
                using S = decltype(s);
                ASSERT_EQ(db__obj_oid_to_dbid<S>(q.h, &o), dbid);
                tbs_oid_t back{};
                db__obj_dbid_to_oid<S>(q.h, dbid, &back);
                ASSERT_TRUE(tbs_oid_eq(&back, &o));
            });
        }
        // Name entries and their parent links.
        std::map<tbs_dbid_t, std::map<std::pair<tbs_dbid_t, tbs_dbid_t>, int>> parent_of;
        // A set, because the same name for the same object in several versions of one directory,
        // as copy_dv produces, must make one key and not one per version.
        std::set<std::tuple<tbs_dbid_t, std::string, tbs_dbid_t>> twin_keys;
        std::size_t nentries = 0;
        for (const auto& [dv, v] : w.dvs) {
            std::vector<NsTest::entry> want;
            for (const auto& [n, e] : v.entries) {
                want.push_back({n, e.second, e.first});
                ++parent_of[e.second][{v.elem, dv}];
                twin_keys.emplace(v.elem, e.first, e.second);
                std::int32_t num = -1;
                ASSERT_EQ(lookup(dv, e.first, &num), e.second) << e.first;
                ASSERT_EQ(num, n);
            }
            nentries += want.size();
            ASSERT_EQ(entries(dv, 0, 1 + static_cast<int>(pick(6))), want) << dv;
            ASSERT_EQ(lookup(dv, "absent"), 0u);
        }
        for (const auto& [obj, links] : parent_of) {
            std::vector<tbs_dbid_t> vers, elems;
            for (const auto& [k, count] : links) {
                vers.push_back(k.second);
                // Links of one directory are adjacent, so comparing with the last element is
                // enough to drop repeats. Links (10,11), (10,14) and (20,21) give the versions 11,
                // 14, 21 and the directories 10, 20.
                if (elems.empty() || elems.back() != k.first) elems.push_back(k.first);
                ASSERT_EQ(parent_count(obj, k.first, k.second), count);
            }
            ASSERT_EQ(parents(obj, 0, 1 + static_cast<int>(pick(3))), vers) << obj;
            ASSERT_EQ(parents(obj, 1, 1 + static_cast<int>(pick(3))), elems) << obj;
        }
        // Derived objects: names (set 14), configuration records by oid,
        // the named scan.
        std::map<tbs_dbid_t, std::vector<tbs_dbid_t>> named_in;
        for (const auto& [d, info] : w.dos) {
            // An object with two names in one directory is pushed twice, and the named scan is
            // expected to return it twice.
            for (const auto& n : info.names) named_in[n.first].push_back(d);
            by([&](auto s) {
                using S = decltype(s);
                tbs_dbid_t* dirs = nullptr;
                char** names = nullptr;
                int count = 0, shared = -1;
                tbs_dbid_t storage = 0, pool = 0, cr = 0;
                db__do_get_info<S>(q.h, d, &dirs, &names, &count, &shared, &storage, &pool, &cr);
                names_t got;
                for (int i = 0; i < count; ++i) got.emplace_back(dirs[i], names[i]);
                db__do_free_do_info_80(dirs, names, count);
                std::sort(got.begin(), got.end());
                names_t want = info.names;
                std::sort(want.begin(), want.end());
                ASSERT_EQ(got, want) << d;
                ASSERT_EQ(cr, info.cr);
                ASSERT_EQ(storage, info.storage);
                // Compared with cr_of rather than info.cr: after new_cr the record can be found by
                // oid although the derived object is not yet set to it.
                ASSERT_EQ(db__cr_find_do_cr<S>(q.h, &w.oids.at(d)), w.cr_of(w.oids.at(d)));
            });
        }
        for (const auto& [e, info] : w.dirs) {
            std::vector<tbs_dbid_t> want = named_in[e];
            std::sort(want.begin(), want.end());
            std::vector<tbs_dbid_t> got = named(e, nullptr, 1 + static_cast<int>(pick(4)));
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, want) << e;
        }
        // Configuration records: the stranded set (15) and the members (16).
        std::size_t nmembers = 0;
        ASSERT_EQ(stranded(), static_cast<int>(w.stranded.size()));
        for (const auto& [c, info] : w.crs) {
            by([&](auto s) {
                using S = decltype(s);
                db::eng e(q.h);
                e.find_dbid(S::cr::dbid, c);
                const bool member = e.ismember(S::sets::stranded_crs);
                // The expected side searches the vector and not the flag, since a record that has
                // not been referenced yet is in the set with its flag false.
                ASSERT_EQ(member,
                          std::find(w.stranded.begin(), w.stranded.end(), c) != w.stranded.end());
                ASSERT_EQ(cr_refcount(c), info.count) << c;
                if (info.stranded) return;
                tbs_oid_t* oids = nullptr;
                int n = -1;
                db__cr_get_cr<S>(q.h, c, nullptr, nullptr, &oids, &n, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
                std::vector<std::string> got, want;
                char text[TBS_UUID_STR_SIZE];
                for (int i = 0; i < n; ++i) got.push_back(tbs_oid_to_str(&oids[i], text));
                for (const auto& o : info.oids) want.push_back(tbs_oid_to_str(&o, text));
                db__cr_free_cr_80(nullptr, oids, nullptr, nullptr);
                std::sort(got.begin(), got.end());
                std::sort(want.begin(), want.end());
                ASSERT_EQ(got, want) << c;
            });
            if (!info.stranded) nmembers += info.oids.size();
        }
        by([&](auto s) {
            using S = decltype(s);
            // The loops above look up only what the model knows. The totals find the reverse:
            // records left in the database that the model no longer has, such as a name entry or
            // link missed by a delete.
            ASSERT_EQ(records(S::dir_ver::rec), static_cast<int>(w.dvs.size()));
            ASSERT_EQ(records(S::name_entry::rec), static_cast<int>(nentries));
            ASSERT_EQ(records(S::parent_link::rec), [&] {
                int n = 0;
                for (const auto& [o, l] : parent_of) n += static_cast<int>(l.size());
                return n;
            }());
            ASSERT_EQ(records(S::derived::rec), static_cast<int>(w.dos.size()));
            ASSERT_EQ(records(S::cr::rec), static_cast<int>(w.crs.size()));
            ASSERT_EQ(records(S::cr_member::rec), static_cast<int>(nmembers));
            if constexpr (S::schema == 80) {
                ASSERT_EQ(key_entries(S::name_entry::evil_twin_key),
                          static_cast<int>(twin_keys.size()));
            }
            std::vector<tbs_dbid_t> dos;
            for (const auto& [d, i] : w.dos) dos.push_back(d);
            ASSERT_EQ(all(1 + static_cast<int>(pick(20)),
                          [&](db_cursor** c, int k, tbs_dbid_t* out, int* count) {
                              db__obj_next_objs<S>(q.h, QIB_MTYPE_DERIVED_OBJ, c, k, out, count);
                          }),
                      dos);
            if (container_dbid != 0) {
                db::eng e(q.h);
                e.find_dbid(S::container::dbid, container_dbid);
                std::int32_t refs = -1;
                e.crread(S::container::refcount, &refs);
                ASSERT_EQ(refs, w.container_refs);
            }
        });
    }
};

TEST_P(NsModel, BatchesOfOperationsAgreeWithTheModel) {
    // The schema is added so that the default runs differ between schemas. The environment value
    // replaces the whole sum, so it should be the number printed in the trace.
    unsigned seed = 20260531u + static_cast<unsigned>(schema());
    if (const char* s = std::getenv("VELKA_MODEL_SEED")) seed = static_cast<unsigned>(std::atoi(s));
    SCOPED_TRACE("seed " + std::to_string(seed));
    rng.seed(seed);
    // The container keeps one reference of its own, so that it outlives
    // the derived objects that come and go.
    txn([&](auto s) {
        container_dbid = db__container_store_container<decltype(s)>(q.h, "/pools/d/model");
        db__container_add_ref<decltype(s)>(q.h, container_dbid);
        for (int i = 0; i < 3; ++i) new_dir(m);
    });
    m.container_refs = 1;
    const int batches = 200, per_batch = 25;
    int aborted = 0;
    for (int b = 0; b < batches; ++b) {
        // The batch changes a copy, so an abort needs no undo in the model: m is still the state
        // before the batch.
        model w = m;
        const bool abort = pick(5) == 0;
        ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
        const int r = q.call(db::call_kind::update, [&](auto) {
            for (int i = 0; i < per_batch && !::testing::Test::HasFatalFailure(); ++i) step(w);
        });
        ASSERT_EQ(r, DB_OK) << "batch " << b;
        if (abort) {
            ASSERT_EQ(db_abort_trans(q.h), DB_OK);
            ++aborted;
        } else {
            ASSERT_EQ(db_end_trans(q.h), DB_OK);
            m = std::move(w);
        }
        ASSERT_EQ(q.read([&](auto) { verify(); }), DB_OK) << "batch " << b;
        // A failed ASSERT inside one of verify's lambdas leaves only that lambda, so the test has
        // to look for failures here to stop at the first bad batch.
        ASSERT_FALSE(::testing::Test::HasFailure()) << "batch " << b;
        if (b % 20 == 19) {
            ASSERT_EQ(q.check(), "") << "batch " << b;
        }
    }
    // With one batch in five aborted, about 40 of 200 are expected. These two checks guard against
    // a run that passes because it did little: hardly any rollbacks, or next to no directory
    // versions.
    EXPECT_GT(aborted, 10);
    EXPECT_GT(m.dvs.size(), 10u);
    EXPECT_EQ(q.check(), "");
}

INSTANTIATE_TEST_SUITE_P(Schemas, NsModel, vt_test::schemas, vt_test::schema_name);

}  // namespace
