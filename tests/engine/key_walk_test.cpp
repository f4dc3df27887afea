// Key walks across what may happen between two of their steps: records
// inserted and deleted by the walking task, finds and walks on another key
// field of the same key file, record reads that push the walk's nodes out
// of a small cache, a second database of the same layout walked with the
// same field numbers, and a close, a cache resize and an open of another
// database in between.  Each step is checked against a model of the key
// file: a move goes to the entry after (before) the cursor's old place, a
// step at the end leaves the current record alone, and the record a step
// settles on reads back with its own bytes.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/trans.h"
#include "record_fixture.h"

using namespace rectest;

namespace {

// id: unique key, grp: duplicates, both in one key file of five entry slots
// per node (deep trees, frequent splits and merges) unless told otherwise;
// pad spreads the records over many data pages.
struct walk_schema {
    dbd::builder b{1024};
    int data, keys, sys, rec, id, grp, pad;
    explicit walk_schema(const std::string& p = "t", int node_slots = 5) {
        data = b.file(p + ".d01", 'd');
        keys = b.file(p + ".k01", 'k', 0, false, node_slots);
        sys = b.system_record(data);
        rec = b.record("r", data);
        id = b.field(rec, "id", 'i', 0, {.key = 'u', .keyfile = keys});
        grp = b.field(rec, "grp", 'i', 0, {.key = 'd', .keyfile = keys});
        pad = b.field(rec, "pad", 'c', 80, {.dims = {80, 0, 0}});
    }
};

struct rec_image {
    std::int32_t id;
    std::int32_t grp;
    char pad[80];
};

rec_image image_of(int id, int grp) {
    rec_image r{};
    r.id = id;
    r.grp = grp;
    std::snprintf(r.pad, sizeof r.pad, "record %d of group %d", id, grp);
    return r;
}

struct walk_case {
    const char* name;
    int cache;  // data pages of the cache
    unsigned seed;
    // Entry slots per key node (0: as many as a page holds, so that a step
    // mostly stays in its leaf and fetches the records entries ahead).
    int node_slots = 5;
};
void PrintTo(const walk_case& c, std::ostream* os) {
    *os << c.name;
}

// Where a move from `at` lands in a sorted container (from the first or
// the last entry when `at` is empty): end() at the end.
template <class C, class K>
typename C::const_iterator neighbour(const C& c, const std::optional<K>& at, bool next) {
    if (next) return at ? c.upper_bound(*at) : c.begin();
    auto it = at ? c.lower_bound(*at) : c.end();
    return it == c.begin() ? c.end() : std::prev(it);
}

class KeyWalk : public ::testing::TestWithParam<walk_case> {
protected:
    cache_pages cache{GetParam().cache};
    walk_schema s{"t", GetParam().node_slots};
    db_fixture db{s.b};
    std::map<int, std::pair<DB_ADDR, int>> by_id;  // id -> (address, grp)
    std::set<std::pair<int, DB_ADDR>> by_grp;
    // Where each cursor stands: the (value, address) it is after or before;
    // nothing when it is off the end or not positioned.
    std::optional<int> id_at;
    std::optional<std::pair<int, DB_ADDR>> grp_at;
    DB_ADDR current = 0;

    void add(int id, int grp) {
        rec_image r = image_of(id, grp);
        ASSERT_EQ(dt_fillnew(s.b.record_number(s.rec), &r, &db.task, 0), 0);
        current = db.current();
        by_id[id] = {current, grp};
        by_grp.insert({grp, current});
        // A key change leaves the cursor of each changed field at its entry.
        id_at = id;
        grp_at = std::pair<int, DB_ADDR>{grp, current};
    }
    void remove(int id) {
        auto [a, grp] = by_id.at(id);
        ASSERT_EQ(db.set_current(a), 0);
        ASSERT_EQ(dt_delete(&db.task, 0), 0);
        current = 0;
        by_id.erase(id);
        by_grp.erase({grp, a});
        id_at = id;
        grp_at = std::pair<int, DB_ADDR>{grp, a};
    }
    // The record a step settled on is the current record and reads back
    // with its own bytes.
    void expect_current_is(int id) {
        const auto& [a, grp] = by_id.at(id);
        ASSERT_EQ(db.current(), a);
        rec_image got{};
        ASSERT_EQ(dt_recread(&got, &db.task, 0), 0);
        rec_image want = image_of(id, grp);
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "record " << id;
        current = a;
    }

    // One move of the cursor of `field` against its model `c` (projected
    // to cursor places by `key`); `settled` checks the entry it lands on.
    template <class C, class K, class Key, class Settled>
    void step(int field, const C& c, std::optional<K>& at, bool next, Key key, Settled settled) {
        SCOPED_TRACE(std::string(field == s.id ? "id " : "grp ") + (next ? "next" : "prev"));
        std::optional<K> want;
        if (auto it = neighbour(c, at, next); it != c.end()) want = key(*it);
        const long fld = s.b.field_number(field);
        int st = next ? dt_keynext(fld, &db.task, 0) : dt_keyprev(fld, &db.task, 0);
        if (!want) {
            ASSERT_EQ(st, DBS_NOTFOUND);
            ASSERT_EQ(db.current(), current);
        } else {
            ASSERT_EQ(st, 0);
            settled(*want);
        }
        at = want;
    }
    std::int32_t key_read() {
        std::int32_t key = 0;
        EXPECT_EQ(dt_keyread(&key, &db.task), 0);
        return key;
    }
    void step_id(bool next) {
        step(
            s.id, by_id, id_at, next, [](const auto& e) { return e.first; },
            [&](int id) {
                ASSERT_EQ(key_read(), id);
                expect_current_is(id);
            });
    }
    void step_grp(bool next) {
        step(
            s.grp, by_grp, grp_at, next, [](const auto& e) { return e; },
            [&](const std::pair<int, DB_ADDR>& w) {
                ASSERT_EQ(db.current(), w.second);
                ASSERT_EQ(key_read(), w.first);
                for (const auto& [id, ag] : by_id)
                    if (ag.first == w.second) expect_current_is(id);
            });
    }
    void find_id(int v) {
        SCOPED_TRACE("find id " + std::to_string(v));
        std::int32_t key = v;
        int st = dt_keyfind(s.b.field_number(s.id), &key, &db.task, 0);
        if (by_id.count(v)) {
            ASSERT_EQ(st, 0);
            expect_current_is(v);
        } else {
            ASSERT_EQ(st, DBS_NOTFOUND);
            ASSERT_EQ(db.current(), current);
        }
        id_at = v;
    }
    void find_grp(int g) {
        SCOPED_TRACE("find grp " + std::to_string(g));
        std::int32_t key = g;
        int st = dt_keyfind(s.b.field_number(s.grp), &key, &db.task, 0);
        auto it = by_grp.lower_bound({g, 0});
        if (it != by_grp.end() && it->first == g) {
            ASSERT_EQ(st, 0);
            ASSERT_EQ(db.current(), it->second);
            current = it->second;
            grp_at = *it;
        } else {
            ASSERT_EQ(st, DBS_NOTFOUND);
            ASSERT_EQ(db.current(), current);
            grp_at = std::pair<int, DB_ADDR>{g, 0};
        }
    }
    // A record read elsewhere, which moves the current record.
    void read_other(int id) {
        ASSERT_EQ(db.set_current(by_id.at(id).first), 0);
        expect_current_is(id);
    }
};

TEST_P(KeyWalk, EveryStepAgreesWithTheModel) {
    std::mt19937 rng(GetParam().seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<int> ids(300);
    for (int i = 0; i < 300; ++i) ids[static_cast<std::size_t>(i)] = 3 * i;
    std::shuffle(ids.begin(), ids.end(), rng);
    for (int id : ids) add(id, id % 17);
    ASSERT_EQ(db.check(), "");
    auto some_id = [&] {
        auto it = by_id.begin();
        std::advance(it, pick(static_cast<int>(by_id.size())));
        return it->first;
    };
    for (int n = 0; n < 4000 && !HasFailure(); ++n) {
        switch (pick(12)) {
        case 0:
        case 1:
        case 2: step_id(true); break;
        case 3: step_id(false); break;
        case 4:
        case 5: step_grp(pick(3) != 0); break;
        case 6: find_id(pick(920) - 10); break;
        case 7: find_grp(pick(19) - 1); break;
        case 8: read_other(some_id()); break;
        case 9: {
            int id = pick(920) - 10;
            if (!by_id.count(id)) add(id, id % 17 + pick(2));
            break;
        }
        case 10:
            if (by_id.size() > 50) remove(some_id());
            break;
        case 11:
            // Walk on past a run of entries: leaves, then climbs.
            for (int i = 0; i < 12 && !HasFailure(); ++i) step_id(n % 2 == 0);
            break;
        }
    }
    EXPECT_EQ(db.check(), "");
}

INSTANTIATE_TEST_SUITE_P(Caches, KeyWalk,
                         ::testing::Values(walk_case{"EightPages", 8, 1},
                                           walk_case{"EightPagesOtherSeed", 8, 77},
                                           walk_case{"AllPagesFit", 2048, 5},
                                           walk_case{"EightPagesWideNodes", 8, 9, 0},
                                           walk_case{"AllPagesFitWideNodes", 2048, 11, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Steps taken inside a transaction that split and merged the cursor's
// nodes, then the transaction abandoned: the next step goes on from the
// cursor's entry in the tree as it is after the abort.
TEST(KeyWalkAbort, StepsAfterAnAbortFollowTheTreeAsItIsNow) {
    walk_schema s;
    db_fixture db{s.b};
    const long rec = s.b.record_number(s.rec), id = s.b.field_number(s.id);
    std::set<int> ids;
    for (int i = 0; i < 40; ++i) {
        rec_image r = image_of(10 * i, 0);
        ASSERT_EQ(dt_fillnew(rec, &r, &db.task, 0), 0);
        ids.insert(10 * i);
    }
    std::mt19937 rng(3);
    for (int round = 0; round < 30 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        const int at = 10 * static_cast<int>(rng() % 40);
        ASSERT_EQ(dt_trbegin("t", &db.task), 0);
        // Entries around the cursor's entry, then the cursor put on it by
        // steps in the grown tree.
        for (int i = 1; i < 10; ++i) {
            rec_image r = image_of(at - 5 + i, 1);
            if (!ids.count(r.id)) {
                ASSERT_EQ(dt_fillnew(rec, &r, &db.task, 0), 0);
            }
        }
        std::int32_t v = at - 4;
        ASSERT_EQ(dt_keyfind(id, &v, &db.task, 0), 0);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(dt_keynext(id, &db.task, 0), 0);
        std::int32_t got = -1;
        ASSERT_EQ(dt_keyread(&got, &db.task), 0);
        ASSERT_EQ(got, at);
        ASSERT_EQ(dt_trabort(&db.task), 0);
        const bool forward = round % 2 == 0;
        auto it = ids.find(at);
        std::optional<int> want;
        if (forward && std::next(it) != ids.end()) want = *std::next(it);
        if (!forward && it != ids.begin()) want = *std::prev(it);
        int st = forward ? dt_keynext(id, &db.task, 0) : dt_keyprev(id, &db.task, 0);
        if (!want) {
            EXPECT_EQ(st, DBS_NOTFOUND);
        } else {
            ASSERT_EQ(st, 0);
            ASSERT_EQ(dt_keyread(&got, &db.task), 0);
            EXPECT_EQ(got, *want);
        }
    }
    EXPECT_EQ(db.check(), "");
}

// A key file emptied under a positioned cursor: the next step finds no
// entry rather than a broken tree.
TEST(KeyWalkInit, StepsAfterTheKeyFileIsEmptiedEndTheWalk) {
    walk_schema s;
    db_fixture db{s.b};
    const long rec = s.b.record_number(s.rec), id = s.b.field_number(s.id);
    for (int n : {3, 40}) {
        SCOPED_TRACE(n);
        for (int i = 0; i < n; ++i) {
            rec_image r = image_of(i, 0);
            ASSERT_EQ(dt_fillnew(rec, &r, &db.task, 0), 0);
        }
        ASSERT_EQ(dt_keyfrst(id, &db.task, 0), 0);
        ASSERT_EQ(dt_keynext(id, &db.task, 0), 0);
        ASSERT_EQ(dt_initfile(static_cast<std::int16_t>(s.data), &db.task, 0), 0);
        ASSERT_EQ(dt_initfile(static_cast<std::int16_t>(s.keys), &db.task, 0), 0);
        EXPECT_EQ(dt_keynext(id, &db.task, 0), DBS_NOTFOUND);
        EXPECT_EQ(dt_keyprev(id, &db.task, 0), DBS_NOTFOUND);
    }
}

// ---- Several databases, close and reopen ----------------------------------------------

// Dictionaries "t" and "u" of one layout (the same record, field and key
// numbers) and "v" of another, in one directory.
struct three_dicts {
    scratch_dir dir;
    walk_schema t{"t"}, u{"u"};
    // v: record 0 holds a string key in a key file of its own geometry.
    dbd::builder v{1024};
    int v_rec, v_name;
    three_dicts() {
        int d = v.file("v.d01", 'd');
        int k = v.file("v.k01", 'k', 0, false, 7);
        v.system_record(d);
        v_rec = v.record("r", d);
        v_name = v.field(v_rec, "name", 'c', 24, {.key = 'u', .keyfile = k, .dims = {24, 0, 0}});
        EXPECT_EQ(t.b.write(dir.file("t.dbd")), 0);
        EXPECT_EQ(u.b.write(dir.file("u.dbd")), 0);
        EXPECT_EQ(v.write(dir.file("v.dbd")), 0);
    }
};

std::vector<int> walk_ids(TASK* task, int dbn, long fld, bool forward) {
    std::vector<int> out;
    for (int st = forward ? dt_keyfrst(fld, task, dbn) : dt_keylast(fld, task, dbn); st == 0;
         st = forward ? dt_keynext(fld, task, dbn) : dt_keyprev(fld, task, dbn)) {
        rec_image r{};
        EXPECT_EQ(dt_recread(&r, task, dbn), 0);
        out.push_back(r.id);
    }
    return out;
}

// Two open databases of one layout are walked, found in and read with the
// same field numbers, step for step in turn: each call sees its own
// database's tree and records.
TEST(KeyWalkDatabases, TwoDatabasesOfOneLayoutWalkedInTurnStayApart) {
    three_dicts d;
    TASK task{};
    ASSERT_EQ(dt_opentask(&task), 0);
    dt_dbwdir(d.dir.path.string().c_str(), &task);
    ASSERT_EQ(dt_open("t;u", "c", &task), 0);
    ASSERT_EQ(dt_initialize(&task, 0), 0);
    ASSERT_EQ(dt_initialize(&task, 1), 0);
    const long rec = d.t.b.record_number(d.t.rec), id = d.t.b.field_number(d.t.id),
               grp = d.t.b.field_number(d.t.grp);
    ASSERT_EQ(rec, d.u.b.record_number(d.u.rec));
    ASSERT_EQ(id, d.u.b.field_number(d.u.id));
    ASSERT_EQ(grp, d.u.b.field_number(d.u.grp));
    // t holds 0, 2, .. 198; u holds 1000, 999, .. 901: u's tree is shaped
    // differently and its records lie in other slots.
    for (int i = 0; i < 100; ++i) {
        rec_image a = image_of(2 * i, 0), b = image_of(1000 - i, 1);
        ASSERT_EQ(dt_fillnew(rec, &a, &task, 0), 0);
        ASSERT_EQ(dt_fillnew(rec, &b, &task, 1), 0);
        if (i % 3 == 0) {
            rec_image c = image_of(5000 + i, 1);
            ASSERT_EQ(dt_fillnew(rec, &c, &task, 1), 0);
            ASSERT_EQ(dt_delete(&task, 1), 0);
        }
    }
    ASSERT_EQ(dt_keyfrst(id, &task, 0), 0);
    ASSERT_EQ(dt_keylast(id, &task, 1), 0);
    std::vector<int> seen_t{0}, seen_u{1000};
    for (int n = 0; n < 99; ++n) {
        ASSERT_EQ(dt_keynext(id, &task, 0), 0) << n;
        rec_image r{};
        ASSERT_EQ(dt_recread(&r, &task, 0), 0);
        seen_t.push_back(r.id);
        ASSERT_EQ(dt_keyprev(id, &task, 1), 0) << n;
        ASSERT_EQ(dt_recread(&r, &task, 1), 0);
        seen_u.push_back(r.id);
        // Finds on the other key field of the file, in both databases,
        // between the steps: t's records are of group 0, u's of group 1.
        std::int32_t g = n % 2;
        ASSERT_EQ(dt_keyfind(grp, &g, &task, 0), g == 0 ? 0 : DBS_NOTFOUND) << n;
        ASSERT_EQ(dt_keyfind(grp, &g, &task, 1), g == 1 ? 0 : DBS_NOTFOUND) << n;
    }
    EXPECT_EQ(dt_keynext(id, &task, 0), DBS_NOTFOUND);
    EXPECT_EQ(dt_keyprev(id, &task, 1), DBS_NOTFOUND);
    std::vector<int> want_t, want_u;
    for (int i = 0; i < 100; ++i) {
        want_t.push_back(2 * i);
        want_u.push_back(1000 - i);
    }
    EXPECT_EQ(seen_t, want_t);
    EXPECT_EQ(seen_u, want_u);
    EXPECT_EQ(walk_ids(&task, 1, id, true), std::vector<int>(want_u.rbegin(), want_u.rend()));
    EXPECT_EQ(walk_ids(&task, 0, id, false), std::vector<int>(want_t.rbegin(), want_t.rend()));
    ASSERT_EQ(dt_close(&task), 0);
    dt_closetask(&task);
}

// Two open databases of different layouts, where one field number names an
// integer key in the first and a string key in the second, walked step for
// step in turn, with another task's walk of its own database between the
// steps: every step follows the field that the number names in the
// database and task it is called for.
TEST(KeyWalkDatabases, OneFieldNumberInDatabasesOfTwoLayoutsAndAnotherTask) {
    three_dicts d;
    TASK task{}, other{};
    ASSERT_EQ(dt_opentask(&task), 0);
    ASSERT_EQ(dt_opentask(&other), 0);
    dt_dbwdir(d.dir.path.string().c_str(), &task);
    dt_dbwdir(d.dir.path.string().c_str(), &other);
    ASSERT_EQ(dt_dbuserid("other", &other), 0);
    ASSERT_EQ(dt_open("t;v", "c", &task), 0);
    ASSERT_EQ(dt_initialize(&task, 0), 0);
    ASSERT_EQ(dt_initialize(&task, 1), 0);
    ASSERT_EQ(dt_open("u", "c", &other), 0);
    ASSERT_EQ(dt_initialize(&other, 0), 0);
    const long rec = d.t.b.record_number(d.t.rec), id = d.t.b.field_number(d.t.id);
    ASSERT_EQ(id, d.v.field_number(d.v_name));
    const int n = 90;
    for (int i = 0; i < n; ++i) {
        rec_image a = image_of((i * 37) % n, 0), b = image_of(500 + (i * 41) % n, 1);
        ASSERT_EQ(dt_fillnew(rec, &a, &task, 0), 0);
        ASSERT_EQ(dt_fillnew(rec, &b, &other, 0), 0);
        char name[24] = {};
        std::snprintf(name, sizeof name, "n%03d", (i * 43) % n);
        ASSERT_EQ(dt_fillnew(rec, name, &task, 1), 0);
    }
    std::vector<int> ids, others;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(i == 0 ? dt_keyfrst(id, &task, 0) : dt_keynext(id, &task, 0), 0);
        rec_image r{};
        ASSERT_EQ(dt_recread(&r, &task, 0), 0);
        ids.push_back(r.id);
        ASSERT_EQ(i == 0 ? dt_keyfrst(id, &other, 0) : dt_keynext(id, &other, 0), 0);
        ASSERT_EQ(dt_recread(&r, &other, 0), 0);
        others.push_back(r.id);
        ASSERT_EQ(i == 0 ? dt_keyfrst(id, &task, 1) : dt_keynext(id, &task, 1), 0);
        char got[24] = {};
        ASSERT_EQ(dt_keyread(got, &task), 0);
        names.emplace_back(got);
    }
    EXPECT_EQ(dt_keynext(id, &task, 1), DBS_NOTFOUND);
    EXPECT_EQ(dt_keynext(id, &other, 0), DBS_NOTFOUND);
    EXPECT_EQ(dt_keynext(id, &task, 0), DBS_NOTFOUND);
    std::vector<int> want_ids, want_others;
    std::vector<std::string> want_names;
    for (int i = 0; i < n; ++i) {
        want_ids.push_back(i);
        want_others.push_back(500 + i);
        char name[24] = {};
        std::snprintf(name, sizeof name, "n%03d", i);
        want_names.emplace_back(name);
    }
    EXPECT_EQ(ids, want_ids);
    EXPECT_EQ(others, want_others);
    EXPECT_EQ(names, want_names);
    ASSERT_EQ(dt_close(&other), 0);
    ASSERT_EQ(dt_close(&task), 0);
    dt_closetask(&other);
    dt_closetask(&task);
}

// A walk half done, a close, a smaller cache, and an open of a database of
// another layout whose record and field numbers are the first one's: its
// walks follow its own key file; the first database opened again walks
// from its first entry.
TEST(KeyWalkDatabases, WalksAfterACloseFollowTheDatabaseOpenNow) {
    three_dicts d;
    TASK task{};
    ASSERT_EQ(dt_opentask(&task), 0);
    dt_dbwdir(d.dir.path.string().c_str(), &task);
    ASSERT_EQ(dt_open("t", "c", &task), 0);
    ASSERT_EQ(dt_initialize(&task, 0), 0);
    const long rec = d.t.b.record_number(d.t.rec), id = d.t.b.field_number(d.t.id);
    ASSERT_EQ(rec, d.v.record_number(d.v_rec));
    ASSERT_EQ(id, d.v.field_number(d.v_name));
    std::vector<int> want;
    for (int i = 0; i < 120; ++i) {
        rec_image r = image_of((i * 53) % 120, 0);
        ASSERT_EQ(dt_fillnew(rec, &r, &task, 0), 0);
        want.push_back(i);
    }
    ASSERT_EQ(dt_keyfrst(id, &task, 0), 0);
    for (int i = 0; i < 60; ++i) ASSERT_EQ(dt_keynext(id, &task, 0), 0);
    ASSERT_EQ(dt_close(&task), 0);

    ASSERT_EQ(d_setpages(8, 2), 0);
    ASSERT_EQ(dt_open("v", "c", &task), 0);
    ASSERT_EQ(dt_initialize(&task, 0), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 80; ++i) {
        char buf[24] = {};
        std::snprintf(buf, sizeof buf, "name-%03d", (i * 31) % 80);
        ASSERT_EQ(dt_fillnew(rec, buf, &task, 0), 0);
    }
    for (int i = 0; i < 80; ++i) {
        char want_name[24] = {};
        std::snprintf(want_name, sizeof want_name, "name-%03d", i);
        ASSERT_EQ(i == 0 ? dt_keyfrst(id, &task, 0) : dt_keynext(id, &task, 0), 0) << i;
        char got[24] = {};
        ASSERT_EQ(dt_recread(got, &task, 0), 0);
        EXPECT_STREQ(got, want_name);
        ASSERT_EQ(dt_keyread(got, &task), 0);
        EXPECT_STREQ(got, want_name);
    }
    EXPECT_EQ(dt_keynext(id, &task, 0), DBS_NOTFOUND);
    char probe[24] = "name-040";
    ASSERT_EQ(dt_keyfind(id, probe, &task, 0), 0);
    ASSERT_EQ(dt_keyprev(id, &task, 0), 0);
    char got[24] = {};
    ASSERT_EQ(dt_recread(got, &task, 0), 0);
    EXPECT_STREQ(got, "name-039");
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(d_setpages(16, 4), 0);

    ASSERT_EQ(dt_open("t", "c", &task), 0);
    EXPECT_EQ(dt_keynext(id, &task, 0), 0);
    rec_image r{};
    ASSERT_EQ(dt_recread(&r, &task, 0), 0);
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(walk_ids(&task, 0, id, true), want);
    ASSERT_EQ(dt_close(&task), 0);
    dt_closetask(&task);
}

}  // namespace
