// Randomized test: records, keys and sets driven through thousands of
// operations against a plain in-memory model, with the key walks, the set
// walks and the consistency check compared after every batch.

#include <algorithm>
#include <list>
#include <map>
#include <random>

#include "record_fixture.h"

using namespace rectest;

namespace {

// Handles for the dictionary under test. The builder b is declared first because the file, record,
// field and set numbers are all obtained from it in the constructor.
struct model_schema {
    dbd::builder b{1024};
    int data, k1, k2, sys, item, id, name, tag, nameid, bucket, bno;
    int all, byname, items;
    // bucket_order becomes the order of the items set alone; the two sets owned by the system
    // record keep fixed orders in every run.
    explicit model_schema(char bucket_order) {
        data = b.file("t.d01", 'd');
        k1 = b.file("t.k01", 'k', 0, false, 5);  // small nodes: deep trees, many splits and merges
        k2 = b.file("t.k02", 'k', 0, false, 4);
        sys = b.system_record(data);
        item = b.record("item", data);
        // Unique, so storing or rewriting a record to an id already in use must be refused with
        // DBS_DUPLICATE.
        id = b.field(item, "id", 'i', 0, {.key = 'u', .keyfile = k1});
        name = b.field(item, "name", 'c', 8, {.key = 'd', .keyfile = k1, .dims = {8, 0, 0}});
        // An optional key: storing a record does not enter it, so a new item starts untagged and
        // only toggle_tag adds or removes the entry.
        tag = b.field(item, "tag", 'i', 0, {.key = 'd', .keyfile = k2, .optkey = 1});
        // Name ascending, id descending; a third key field in k2.
        nameid = b.compound_key(item, "nameid", 'd', k2, {{name}, {id, true}});
        bucket = b.record("bucket", data);
        bno = b.field(bucket, "bno", 'i', 0, {.key = 'u', .keyfile = k2});
        all = b.set("all", 'a', sys);
        b.member(all, item, {id});
        byname = b.set("byname", 'd', sys);
        b.member(byname, item, {name});
        items = b.set("items", bucket_order, bucket);
        b.member(items, item);
    }
};

// What the model expects of one stored item. Its id is the map key in items_ and is not repeated
// here; tag holds the field's value even while tagged is false and no key entry exists.
struct item_m {
    DB_ADDR dba;
    std::string name;
    int tag;
    bool tagged;
    int bucket;  // -1 none
};

// Runs each operation on the database first, checks its status, and only then applies the same
// change to the model. A failed ASSERT leaves just the helper it stands in, so the loop in run
// tests HasFailure to stop.
class model_run {
public:
    // The seed fixes the mt19937 output, but the standard leaves the distribution's algorithm
    // open, so the same seed can give another run with another standard library.
    model_run(char order, unsigned seed) : s(order), order_(order), rng_(seed) {}

    model_schema s;
    // db_fixture keeps a reference to the builder, so s must stay declared above db: built before
    // it and destroyed after it.
    db_fixture db{s.b};

    // With 1800 operations and batches of 300, verify runs at 300, 600 and so on, and the database
    // is reopened after 900 and 1800. ops must be at least 2, or ops / 2 is zero and the modulo is
    // undefined.
    void run(int ops, int batch) {
        for (int b = 0; b < 3; ++b) add_bucket(b);
        for (int i = 1; i <= ops && !::testing::Test::HasFailure(); ++i) {
            step();
            if (i % batch == 0) {
                SCOPED_TRACE("after operation " + std::to_string(i));
                verify();
            }
            if (i % (ops / 2) == 0) reopen();
        }
        // The last operation also triggers a reopen, after its batch was verified, so this pass
        // checks what the closed and reopened database holds.
        verify();
    }

private:
    char order_;
    std::mt19937 rng_;
    std::map<int, item_m> items_;  // by id
    std::list<int> byname_;        // ids in the descending set's chain order
    std::vector<DB_ADDR> buckets_;
    std::vector<std::list<int>> chains_;  // ids per bucket, chain order
    std::vector<int> cur_member_;         // the bucket set's current member per bucket (id, 0 none)

    // Gives 0 to n - 1; n must be at least 1, as an empty range is undefined for the distribution.
    int rnd(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    // Only twelve names can come out, \"a\" to \"f\" with or without an \"x\", so equal names are
    // frequent and the order among duplicates gets tested.
    std::string rname() {
        return std::string(1, static_cast<char>('a' + rnd(6))) + (rnd(2) ? "x" : "");
    }

    recbuf pack(int id, const std::string& nm, int tag) {
        return db.buf(s.item)
            .put<std::int32_t>(s.id, id)
            .str(s.name, nm)
            .put<std::int32_t>(s.tag, tag);
    }

    // Buckets are added in the order 0, 1, 2, so a bucket's number is also its index in the three
    // per-bucket vectors, which must grow together.
    void add_bucket(int b) {
        ASSERT_EQ(db.fillnew(s.bucket, db.buf(s.bucket).put<std::int32_t>(s.bno, b)), 0);
        buckets_.push_back(db.current());
        chains_.emplace_back();
        cur_member_.push_back(0);
    }

    // Places an id into the descending chain as the connect call does:
    // after every member whose name is not below its own.
    void place_byname(int id) {
        // The id must already be in items_ under its new name, since operator[] would otherwise
        // create an empty entry. For a chain named c, b, b, a, a new b passes c and both b's and
        // stops before a.
        const std::string& nm = items_[id].name;
        auto it = byname_.begin();
        while (it != byname_.end() && !(nm > items_[*it].name)) ++it;
        byname_.insert(it, id);
    }

    // Needs a non-empty model; step ensures this by inserting while there are fewer than 20 items.
    int random_id() {
        auto it = items_.begin();
        std::advance(it, rnd(static_cast<int>(items_.size())));
        return it->first;
    }

    void step() {
        // Out of 100 draws: 35 insert, 15 remove, 20 rewrite, 6 toggle the tag key, 4 rewrite the
        // tag, 12 connect and 8 disconnect.
        int op = rnd(100);
        if (items_.size() < 20 || op < 35)
            insert();
        else if (op < 50)
            remove();
        else if (op < 70)
            rewrite();
        else if (op < 76)
            toggle_tag();
        else if (op < 80)
            retag();
        else if (op < 92)
            connect_bucket();
        else
            disconnect_bucket();
    }

    void insert() {
        int id = rnd(3000);
        std::string nm = rname();
        int tag = rnd(50);
        int st = db.fillnew(s.item, pack(id, nm, tag));
        // A refused insert leaves the model untouched, so the next verify would show any record or
        // key entry left behind by it.
        if (items_.count(id)) {
            ASSERT_EQ(st, DBS_DUPLICATE);
            return;
        }
        ASSERT_EQ(st, 0);
        // Taken now, because connecting to the sets below makes the system record current.
        DB_ADDR dba = db.current();
        items_[id] = {dba, nm, tag, false, -1};
        // Each connect needs two current records in turn: the system record while setor makes it
        // the owner, then the item as the record to connect.
        for (int set : {s.all, s.byname}) {
            db.set_current(sys_dba());
            ASSERT_EQ(db.setor(set), 0);
            db.set_current(dba);
            ASSERT_EQ(db.connect(set), 0);
        }
        place_byname(id);
    }

    void remove() {
        int id = random_id();
        item_m m = items_[id];
        db.set_current(m.dba);
        // One call takes the record out of its sets and deletes it, so the model drops it from the
        // name chain and from its bucket's chain. The set by id has no list of its own: items_ in
        // key order stands for it.
        ASSERT_EQ(dt_disdel(&db.task, 0), 0);
        byname_.remove(id);
        if (m.bucket >= 0) {
            chains_[static_cast<size_t>(m.bucket)].remove(id);
            if (cur_member_[static_cast<size_t>(m.bucket)] == id)
                cur_member_[static_cast<size_t>(m.bucket)] = 0;
        }
        items_.erase(id);
    }

    void rewrite() {
        int id = random_id();
        item_m& m = items_[id];
        // At least one time in four the id stays, which must not count as a duplicate of itself.
        int nid = rnd(4) == 0 ? id : rnd(3000);
        std::string nm = rnd(2) ? rname() : m.name;
        db.set_current(m.dba);
        int st = dt_recwrite(pack(nid, nm, m.tag).data(), &db.task, 0);
        if (nid != id && items_.count(nid)) {
            ASSERT_EQ(st, DBS_DUPLICATE);
            return;
        }
        ASSERT_EQ(st, 0);
        // A copy, because m refers to the map entry that the erase below destroys.
        item_m moved = m;
        bool renamed = nm != moved.name;
        moved.name = nm;
        items_.erase(id);
        items_[nid] = moved;
        // The new id takes the old one's place, as a changed id does not affect the order by name.
        // No other element can equal nid, since an id in use was refused above.
        std::replace(byname_.begin(), byname_.end(), id, nid);
        if (moved.bucket >= 0) {
            auto& chain = chains_[static_cast<size_t>(moved.bucket)];
            std::replace(chain.begin(), chain.end(), id, nid);
            if (cur_member_[static_cast<size_t>(moved.bucket)] == id)
                cur_member_[static_cast<size_t>(moved.bucket)] = nid;
        }
        // A record with a new name goes behind those already bearing it; one whose name is
        // unchanged keeps its place among its equals.
        if (renamed) {
            byname_.remove(nid);
            place_byname(nid);
        }
    }

    void toggle_tag() {
        int id = random_id();
        item_m& m = items_[id];
        db.set_current(m.dba);
        long f = s.b.field_number(s.tag);
        if (m.tagged) {
            // Only the key entry goes; the record and its tag value stay, and verify still reads
            // the value.
            ASSERT_EQ(dt_keydel(f, &db.task, 0), 0);
            ASSERT_EQ(dt_keyexist(f, &db.task, 0), DBS_NOTFOUND);
        } else {
            ASSERT_EQ(dt_keystore(f, &db.task, 0), 0);
            ASSERT_EQ(dt_keyexist(f, &db.task, 0), 0);
        }
        m.tagged = !m.tagged;
    }

    // One field of the current record: a stored optional key moves with it,
    // a compound component cannot be written alone.
    void retag() {
        int id = random_id();
        item_m& m = items_[id];
        db.set_current(m.dba);
        std::int32_t tag = rnd(50);
        ASSERT_EQ(dt_crwrite(s.b.field_number(s.tag), &tag, &db.task, 0), 0);
        m.tag = tag;
        // rname cannot produce \"zz\", so a write that took effect despite the refusal would show
        // up in verify.
        char nm[8] = "zz";
        ASSERT_EQ(dt_crwrite(s.b.field_number(s.name), nm, &db.task, 0), DBE_COMKEY);
    }

    void connect_bucket() {
        int id = random_id();
        item_m& m = items_[id];
        int b = rnd(static_cast<int>(buckets_.size()));
        auto bi = static_cast<size_t>(b);
        db.set_current(buckets_[bi]);
        ASSERT_EQ(db.setor(s.items), 0);
        // Keep a current member for the 'n' order now and then.
        if (!chains_[bi].empty() && rnd(2)) {
            auto it = chains_[bi].begin();
            std::advance(it, rnd(static_cast<int>(chains_[bi].size())));
            DB_ADDR cm = items_[*it].dba;
            ASSERT_EQ(dt_csmset(s.b.set_number(s.items), &cm, &db.task, 0), 0);
            cur_member_[bi] = *it;
        } else {
            cur_member_[bi] = 0;
        }
        db.set_current(m.dba);
        int st = db.connect(s.items);
        // An item already in a bucket is refused, even when the bucket drawn is its own. The owner
        // and current member set above stay in force, which is why cur_member_ was updated before
        // the call.
        if (m.bucket >= 0) {
            ASSERT_EQ(st, DBE_ISOWNED);
            return;
        }
        ASSERT_EQ(st, 0);
        auto& chain = chains_[bi];
        // For a chain 5, 9, 2 with 9 current, connecting 7 gives 7, 5, 9, 2 for 'f', 5, 9, 2, 7
        // for 'l' and 5, 9, 7, 2 for 'n'.
        switch (order_) {
        case 'f': chain.push_front(id); break;
        case 'l': chain.push_back(id); break;
        default: {  // 'n': after the current member, else first
            auto it = std::find(chain.begin(), chain.end(), cur_member_[bi]);
            if (cur_member_[bi] == 0 || it == chain.end())
                chain.push_front(id);
            else
                chain.insert(std::next(it), id);
        }
        }
        cur_member_[bi] = id;
        m.bucket = b;
    }

    void disconnect_bucket() {
        int id = random_id();
        item_m& m = items_[id];
        if (m.bucket < 0) return;
        auto bi = static_cast<size_t>(m.bucket);
        // No setor comes first: the member alone determines which bucket's chain it is taken from.
        ASSERT_EQ(dt_csmset(s.b.set_number(s.items), &m.dba, &db.task, 0), 0);
        auto& chain = chains_[bi];
        auto it = std::find(chain.begin(), chain.end(), id);
        // Found before the erase; erasing a list element leaves iterators to the others valid.
        auto next = std::next(it);
        int st = dt_discon(s.b.set_number(s.items), &db.task, 0);
        // DBS_EOS here reports that the member was the last in its chain, not that the call
        // failed. From 5, 9, 2, taking out 9 returns 0 and makes 2 current, while taking out 2
        // returns DBS_EOS.
        ASSERT_EQ(st, next == chain.end() ? DBS_EOS : 0);
        EXPECT_EQ(db.current(), m.dba);
        cur_member_[bi] = next == chain.end() ? 0 : *next;
        chain.erase(it);
        m.bucket = -1;
    }

    // Opens without initialising, so the records and their addresses in the model stay valid; only
    // the sets' current members are forgotten.
    void reopen() {
        ASSERT_EQ(dt_close(&db.task), 0);
        ASSERT_EQ(dt_open("t", "c", &db.task), 0);
        std::fill(cur_member_.begin(), cur_member_.end(), 0);
    }

    // Uses EXPECT because a function returning a value cannot use ASSERT. It leaves the owner set,
    // which the member count in verify relies on.
    std::vector<DB_ADDR> walk(int set, DB_ADDR owner) {
        db.set_current(owner);
        EXPECT_EQ(db.setor(set), 0);
        return db.members(set);
    }

    void verify() {
        // The structure is checked first, so that a damaged database is reported as such and not
        // as a mismatch in some later walk.
        ASSERT_EQ(db.check(), "");
        // Every key finds its record; the records hold what the model does.
        for (const auto& [id, m] : items_) {
            std::int32_t key = id;
            ASSERT_EQ(db.keyfind(s.id, &key), 0);
            ASSERT_EQ(db.current(), m.dba);
            recbuf r = db.read(s.item);
            ASSERT_EQ(r.get<std::int32_t>(s.id), id);
            ASSERT_EQ(r.str(s.name), m.name);
            ASSERT_EQ(dt_keyexist(s.b.field_number(s.tag), &db.task, 0),
                      m.tagged ? 0 : DBS_NOTFOUND);
            ASSERT_EQ(r.get<std::int32_t>(s.tag), m.tag);
            // The compound key is found by its plain value.
            char plain[12] = {};
            // The name fills bytes 0 to 7, padded with zeros, and the id follows at 8 in its
            // ordinary form although that component sorts descending. As ids are unique, the whole
            // value finds exactly one record.
            std::memcpy(plain, m.name.data(), m.name.size());
            std::memcpy(plain + 8, &key, 4);
            ASSERT_EQ(db.keyfind(s.nameid, plain), 0);
            ASSERT_EQ(db.current(), m.dba);
        }
        // Key walks in order, both directions.
        std::vector<DB_ADDR> by_id, by_name, by_tag;
        std::vector<std::pair<std::string, DB_ADDR>> names;
        std::vector<std::pair<int, DB_ADDR>> tags;
        for (const auto& [id, m] : items_) {
            by_id.push_back(m.dba);
            names.emplace_back(m.name, m.dba);
            if (m.tagged) tags.emplace_back(m.tag, m.dba);
        }
        // Entries with equal keys are expected in address order, which makes the expected walk
        // unique despite the many duplicates.
        auto addr_less = [](DB_ADDR a, DB_ADDR b) { return dba_cmp(a, b) < 0; };
        std::sort(names.begin(), names.end(), [&](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : addr_less(a.second, b.second);
        });
        std::sort(tags.begin(), tags.end(), [&](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : addr_less(a.second, b.second);
        });
        for (const auto& n : names) by_name.push_back(n.second);
        for (const auto& t : tags) by_tag.push_back(t.second);
        // Comparing whole vectors catches missing, extra and misplaced entries alike; the tag walk
        // must contain the tagged items only.
        ASSERT_EQ(db.scan(s.id), by_id);
        ASSERT_EQ(db.scan(s.name), by_name);
        ASSERT_EQ(db.scan(s.tag), by_tag);
        std::reverse(by_name.begin(), by_name.end());
        ASSERT_EQ(db.scan(s.name, false), by_name);
        // The compound key: names ascending, ids descending within a name;
        // the key read back is the plain value.
        std::vector<std::pair<std::string, int>> comp;
        for (const auto& [id, m] : items_) comp.emplace_back(m.name, id);
        // Items (a, 3), (a, 8), (b, 1) are expected as (a, 8), (a, 3), (b, 1). Ids are unique, so
        // no tie is left to break by address.
        std::sort(comp.begin(), comp.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : a.second > b.second;
        });
        std::vector<DB_ADDR> by_comp;
        size_t at = 0;
        for (int st = db.keyfrst(s.nameid); st == 0; st = db.keynext(s.nameid), ++at) {
            by_comp.push_back(db.current());
            char plain[12] = {};
            ASSERT_EQ(dt_keyread(plain, &db.task), 0);
            // Keeps a walk with too many entries from indexing past comp; the size comparison
            // after the loop catches one that ends too early.
            ASSERT_LT(at, comp.size());
            std::int32_t kid = 0;
            std::memcpy(&kid, plain + 8, 4);
            ASSERT_EQ(std::string(plain, strnlen(plain, 8)), comp[at].first);
            ASSERT_EQ(kid, comp[at].second);
        }
        ASSERT_EQ(by_comp.size(), comp.size());
        for (size_t i = 0; i < comp.size(); ++i) ASSERT_EQ(by_comp[i], items_[comp[i].second].dba);
        std::reverse(by_comp.begin(), by_comp.end());
        ASSERT_EQ(db.scan(s.nameid, false), by_comp);
        // Set walks.
        ASSERT_EQ(walk(s.all, sys_dba()), by_id);
        std::vector<DB_ADDR> expect;
        for (int id : byname_) expect.push_back(items_[id].dba);
        ASSERT_EQ(walk(s.byname, sys_dba()), expect);
        for (size_t b = 0; b < buckets_.size(); ++b) {
            expect.clear();
            for (int id : chains_[b]) expect.push_back(items_[id].dba);
            ASSERT_EQ(walk(s.items, buckets_[b]), expect);
            std::int32_t n = -1;
            // Counts the members of the owner that walk has just set, so it must follow the walk
            // of the same bucket.
            ASSERT_EQ(dt_members(s.b.set_number(s.items), &n, &db.task, 0), 0);
            ASSERT_EQ(n, static_cast<std::int32_t>(expect.size()));
            cur_member_[b] = 0;
        }
    }
};

class RecordModel : public ::testing::TestWithParam<char> {};

// Runs once per order of the items set. The order's character code is added to the seed, so each
// order also gets its own sequence of operations.
TEST_P(RecordModel, MatchesThePlainModel) {
    // Quiet: the expected refusals would print an error line each.
    model_run run(GetParam(), 1234u + static_cast<unsigned>(GetParam()));
    dt_set_dberr([](int, const char*) {}, &run.db.task);
    run.run(1800, 300);
}

INSTANTIATE_TEST_SUITE_P(BucketOrders, RecordModel, ::testing::Values('f', 'l', 'n'),
                         [](const ::testing::TestParamInfo<char>& i) {
                             // Names each instance after its order letter, so a failing run shows
                             // which order it used.
                             return std::string(1, i.param);
                         });

}  // namespace
