// Key files against a model: random inserts, deletes and key rewrites of
// records whose compound key has many duplicates sharing a long common
// prefix, checked against a std::multiset of (key order, address) after
// every few steps, with node capacities that make splits and merges
// frequent.  A second key field shares the key file, so middle entries of
// splits and separators of merges belong to either field.

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "record_fixture.h"

using namespace rectest;

namespace {

constexpr int TAG_LEN = 40;

struct model_schema {
    dbd::builder b{1024};
    int data, keys, sys, rec, tag, group, seq, key, side, alone;
    explicit model_schema(int slots) {
        data = b.file("m.d01", 'd');
        keys = b.file("m.k01", 'k', 0, false, slots);
        sys = b.system_record(data);
        rec = b.record("ent", data);
        tag = b.field(rec, "tag", 'c', TAG_LEN, {.dims = {TAG_LEN, 0, 0}});
        group = b.field(rec, "group", 'i');
        seq = b.field(rec, "seq", 'i');
        side = b.field(rec, "side", 'i', 0, {.key = 'd', .keyfile = keys});
        // tag and group ascend, seq descends.
        key = b.compound_key(rec, "key", 'd', keys, {{tag, false}, {group, false}, {seq, true}});
        alone = b.record("alone", data);
        b.field(alone, "pad", 'i');
    }
};

// One record's key fields as the model holds them.
struct entry {
    int tag;  // index into the tag table
    int group;
    int seq;
    int side;
};

// Tags: long strings that differ only near their ends, so that the
// compound comparison reads far into every value.
std::string tag_text(int t) {
    std::string s(TAG_LEN - 3, 'p');
    s[s.size() - 1] = static_cast<char>('a' + t);
    return s;
}

// Compound key order of an entry, then the address.
using model_key = std::tuple<std::string, int, int, DB_ADDR>;
model_key key_of(const entry& e, DB_ADDR a) {
    return {tag_text(e.tag), e.group, -e.seq, a};
}
using side_key = std::tuple<int, DB_ADDR>;

struct op_mix {
    const char* name;
    int slots;   // entry slots per node of the key file (0: from the page)
    int tags;    // distinct tags
    int groups;  // distinct groups
    int seqs;    // distinct seq values
    int steps;
    unsigned seed;
};

class KeyModel : public ::testing::TestWithParam<op_mix> {
protected:
    KeyModel() : s(GetParam().slots), db(s.b) {}
    model_schema s;
    db_fixture db;
    std::vector<std::pair<DB_ADDR, entry>> live;
    std::multiset<model_key> model;
    std::multiset<side_key> side_model;

    recbuf buf_of(const entry& e) {
        recbuf r = db.buf(s.rec);
        r.str(s.tag, tag_text(e.tag));
        r.put<std::int32_t>(s.group, e.group).put<std::int32_t>(s.seq, e.seq);
        r.put<std::int32_t>(s.side, e.side);
        return r;
    }
    void add(const entry& e) {
        ASSERT_EQ(db.fillnew(s.rec, buf_of(e)), 0);
        DB_ADDR a = db.current();
        live.emplace_back(a, e);
        model.insert(key_of(e, a));
        side_model.insert({e.side, a});
    }
    void remove(std::size_t i) {
        auto [a, e] = live[i];
        ASSERT_EQ(db.set_current(a), 0);
        ASSERT_EQ(dt_delete(&db.task, 0), 0);
        model.erase(model.find(key_of(e, a)));
        side_model.erase(side_model.find({e.side, a}));
        live[i] = live.back();
        live.pop_back();
    }
    // A rewrite of the whole record moves its compound entry (and, when
    // side changes, its side entry) within the tree.
    void rewrite(std::size_t i, const entry& to) {
        auto& [a, e] = live[i];
        ASSERT_EQ(db.set_current(a), 0);
        ASSERT_EQ(dt_recwrite(buf_of(to).data(), &db.task, 0), 0);
        model.erase(model.find(key_of(e, a)));
        side_model.erase(side_model.find({e.side, a}));
        model.insert(key_of(to, a));
        side_model.insert({to.side, a});
        e = to;
    }
    void expect_same(const char* when) {
        SCOPED_TRACE(when);
        std::vector<DB_ADDR> want;
        for (const model_key& k : model) want.push_back(std::get<3>(k));
        ASSERT_EQ(db.scan(s.key), want);
        std::vector<DB_ADDR> back(want.rbegin(), want.rend());
        ASSERT_EQ(db.scan(s.key, false), back);
        std::vector<DB_ADDR> side_want;
        for (const side_key& k : side_model) side_want.push_back(std::get<1>(k));
        ASSERT_EQ(db.scan(s.side), side_want);
        ASSERT_EQ(db.check(), "");
    }
    // A find of a value settles on its first duplicate in address order.
    void expect_find(const entry& e) {
        char v[TAG_LEN + 8] = {};
        std::string t = tag_text(e.tag);
        std::memcpy(v, t.c_str(), t.size());
        std::int32_t g = e.group, q = e.seq;
        std::memcpy(v + TAG_LEN, &g, 4);
        std::memcpy(v + TAG_LEN + 4, &q, 4);
        auto lo = model.lower_bound({t, e.group, -e.seq, 0});
        bool present = lo != model.end() && std::get<0>(*lo) == t && std::get<1>(*lo) == e.group &&
                       std::get<2>(*lo) == -e.seq;
        int st = db.keyfind(s.key, v);
        if (!present) {
            EXPECT_EQ(st, DBS_NOTFOUND);
            return;
        }
        ASSERT_EQ(st, 0);
        EXPECT_EQ(db.current(), std::get<3>(*lo));
    }
};

TEST_P(KeyModel, RandomChangesKeepTheTreeInModelOrder) {
    const op_mix& m = GetParam();
    std::mt19937 rng(m.seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto random_entry = [&] { return entry{pick(m.tags), pick(m.groups), pick(m.seqs), pick(3)}; };
    ASSERT_EQ(dt_fillnew(s.b.record_number(s.alone), db.buf(s.alone).data(), &db.task, 0), 0);
    for (int step = 0; step < m.steps; ++step) {
        int what = pick(10);
        if (live.empty() || what < 5) {
            add(random_entry());
        } else if (what < 7) {
            remove(static_cast<std::size_t>(pick(static_cast<int>(live.size()))));
        } else if (what < 9) {
            rewrite(static_cast<std::size_t>(pick(static_cast<int>(live.size()))), random_entry());
        } else {
            // Only the descending component changes: the entry moves
            // within the run of its tag and group.
            auto i = static_cast<std::size_t>(pick(static_cast<int>(live.size())));
            entry e = live[i].second;
            e.seq = pick(m.seqs);
            rewrite(i, e);
        }
        if (HasFatalFailure()) return;
        if (step % 97 == 0) {
            expect_same("during the run");
            if (HasFatalFailure()) return;
            expect_find(random_entry());
        }
    }
    expect_same("after the run");
    // Everything out again, in random order, through merges down to the
    // empty root.
    while (!live.empty()) {
        remove(static_cast<std::size_t>(pick(static_cast<int>(live.size()))));
        if (HasFatalFailure()) return;
        if (live.size() % 61 == 0) {
            expect_same("while emptying");
            if (HasFatalFailure()) return;
        }
    }
    expect_same("empty");
    EXPECT_EQ(db.keyfrst(s.key), DBS_NOTFOUND);
}

// Duplicates in runs far longer than a node, and nearly unique values.
INSTANTIATE_TEST_SUITE_P(Mixes, KeyModel,
                         ::testing::Values(op_mix{"Slots3OneValue", 3, 1, 1, 1, 700, 1},
                                           op_mix{"Slots4FewValues", 4, 2, 2, 2, 900, 2},
                                           op_mix{"Slots5Duplicates", 5, 2, 3, 2, 1200, 3},
                                           op_mix{"Slots6Spread", 6, 4, 8, 40, 1200, 4},
                                           op_mix{"Slots9Duplicates", 9, 1, 2, 3, 1500, 5},
                                           op_mix{"FullPage", 0, 3, 3, 3, 2500, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
