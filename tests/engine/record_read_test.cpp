// Record reads that find their page where it was last seen: whatever took
// that cache slot since (another page of the task, the same page number of
// another file, the same page of another task's file), a read returns the
// record's own bytes and counts the miss it is, also after the record was
// fetched ahead and after the cache was made again at another size.  Scans
// by key read each record they step on as it is then, and count and mark
// its page as finding it would, whatever happened since the steps before
// fetched it ahead.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <unordered_map>
#include <utility>
#include <string>
#include <vector>

#include "dbint.h"
#include "dio.h"
#include "engine/key.h"
#include "engine/record.h"
#include "engine_testing.h"
#include "files_fixture.h"

using namespace files_test;

namespace {

// Two data files with a record type each, of one layout, and a key file:
//   a (10000, file 0): id 'i' unique key, pad char[40]
//   b (10001, file 1): id 'i', pad char[40]
struct two_files {
    dbd::builder b{512};
    int d0, d1, keys, ra, rb, ida, pada, idb, padb;
    two_files() {
        d0 = b.file("r.d01", 'd');
        d1 = b.file("r.d02", 'd');
        keys = b.file("r.k01", 'k');
        ra = b.record("a", d0);
        ida = b.field(ra, "id", 'i', 0, {.key = 'u', .keyfile = keys});
        pada = b.field(ra, "pad", 'c', 40, {.dims = {40, 0, 0}});
        rb = b.record("b", d1);
        idb = b.field(rb, "id", 'i');
        padb = b.field(rb, "pad", 'c', 40, {.dims = {40, 0, 0}});
    }
};

// A new task with a new database `name` of builder b's layout in `dir`:
// the status of its open and initialisation (-1 when the task or the
// dictionary cannot be made).
int open_new(TASK* task, const std::string& dir, const dbd::builder& b, const char* name,
             const std::string& user) {
    if (dir.empty() || dt_opentask(task) != 0) return -1;
    dt_dbwdir(dir.c_str(), task);
    dt_dbuserid(user.c_str(), task);
    if (b.write(dir + "/" + name + ".dbd") != 0) return -1;
    int st = dt_open(name, "c", task);
    return st == 0 ? dt_initialize(task, CURR_DB) : st;
}

// One task with its own database of that layout in a directory of its own;
// every record of type a has id = its number + base, every record of type b
// id = its number + base + 500000, so that no two records anywhere, in
// either task, carry the same id.
struct task_db {
    two_files s;
    scratch_dir dir;
    TASK task{};
    std::vector<DB_ADDR> a, b;
    int base;
    int open_status = -1;

    task_db(int base_id, int records) : base(base_id) {
        open_status = open_new(&task, dir.path, s.b, "r", "reader" + std::to_string(base_id));
        for (int k = 0; k < records && open_status == 0; ++k) {
            open_status = add(s.ra, base + k, &a);
            if (open_status == 0) open_status = add(s.rb, base + k + 500000, &b);
        }
    }
    ~task_db() {
        dt_close(&task);
        dt_closetask(&task);
    }
    int add(int rec, std::int32_t id, std::vector<DB_ADDR>* out) {
        std::vector<char> buf(static_cast<std::size_t>(s.b.layout(rec).data_size), 0);
        std::memcpy(buf.data() + s.b.field_offset(rec == s.ra ? s.ida : s.idb), &id, 4);
        std::memset(buf.data() + s.b.field_offset(rec == s.ra ? s.pada : s.padb), 'x', 39);
        int st = dt_fillnew(s.b.record_number(rec), buf.data(), &task, CURR_DB);
        DB_ADDR d = NULL_DBA;
        if (st == 0) st = dt_crget(&d, &task, CURR_DB);
        out->push_back(d);
        return st;
    }
    // The id of the record at `d`, read with dt_recread; -1 on failure.
    std::int32_t id_at(DB_ADDR d) {
        if (dt_crset(&d, &task, CURR_DB) != 0) return -1;
        std::vector<char> buf(static_cast<std::size_t>(s.b.layout(s.ra).data_size));
        if (dt_recread(buf.data(), &task, CURR_DB) != 0) return -1;
        std::int32_t id;
        std::memcpy(&id, buf.data() + s.b.field_offset(s.ida), 4);
        return id;
    }
    std::int32_t expected(DB_ADDR d) const {
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (a[k] == d) return base + static_cast<std::int32_t>(k);
            if (b[k] == d) return base + static_cast<std::int32_t>(k) + 500000;
        }
        return -2;
    }
    std::int64_t page_of(DB_ADDR d) const {
        return (dba_slot(d) - 1) / db_global.file_table[dba_file(d)].ft_slots + 1;
    }
};

// The data-table slot holding a task's page, -1 when none.
int slot_of(const TASK& t, int file, std::int64_t page) {
    for (int i = 0; i < db_pgtab_sz; ++i)
        if (db_lookup[i].task.v == t.v && db_lookup[i].file == file && db_lookup[i].pageno == page)
            return i;
    return -1;
}

// Reads `churn` (records of `f`, each on a page of its own, none of them
// `target`) until `target`'s page, read between them, lands in data-table
// slot `slot`; the clock stands one slot further each attempt.
bool load_into_slot(task_db& f, DB_ADDR target, int slot, const std::vector<DB_ADDR>& churn) {
    std::size_t next = 0;
    const int file = dba_file(target);
    for (int attempt = 0; attempt < 4 * db_pgtab_sz; ++attempt) {
        for (int guard = 0; slot_of(f.task, file, f.page_of(target)) >= 0; ++guard) {
            if (guard > 4 * db_pgtab_sz) return false;
            f.id_at(churn[next++ % churn.size()]);
        }
        for (int k = 0; k < attempt % db_pgtab_sz; ++k) f.id_at(churn[next++ % churn.size()]);
        f.id_at(target);
        if (slot_of(f.task, file, f.page_of(target)) == slot) return true;
    }
    return false;
}

// One record of each file per page: the first record of every page.
std::vector<DB_ADDR> page_heads(const task_db& t, const std::vector<DB_ADDR>& recs) {
    std::vector<DB_ADDR> out;
    for (DB_ADDR d : recs)
        if (out.empty() || t.page_of(out.back()) != t.page_of(d)) out.push_back(d);
    return out;
}

const char* kind_name(int k) {
    static const char* names[] = {"same file", "other file", "other task"};
    return names[k];
}

// The data-table slot `slot`, which holds the page of `target` (the first
// record of the `nth` page of `me`'s file 0), made to hold in turn:
// another page of the same file of the task (kind 0), the page of the same
// number of the task's other file (1), the same page of `other`'s file 0
// (2), by reading through pages until it does.
bool take_slot(task_db& me, task_db& other, int kind, std::size_t nth, int slot) {
    const std::vector<DB_ADDR> a_pages = page_heads(me, me.a);
    const DB_ADDR target = a_pages[nth];
    const std::int64_t page = me.page_of(target);
    if (kind == 0) {
        std::vector<DB_ADDR> churn(a_pages.begin() + static_cast<std::ptrdiff_t>(nth) + 2,
                                   a_pages.end());
        return load_into_slot(me, churn.back(), slot, {churn.begin(), churn.end() - 1});
    }
    if (kind == 1) {
        DB_ADDR same_number = NULL_DBA;
        std::vector<DB_ADDR> churn;
        for (DB_ADDR d : page_heads(me, me.b)) {
            if (me.page_of(d) == page)
                same_number = d;
            else
                churn.push_back(d);
        }
        return same_number != NULL_DBA && load_into_slot(me, same_number, slot, churn) &&
               me.id_at(same_number) == me.expected(same_number);
    }
    // The same address in the other task's database.
    const std::vector<DB_ADDR> o_pages = page_heads(other, other.a);
    return o_pages[nth] == target &&
           load_into_slot(
               other, target, slot,
               {o_pages.begin() + static_cast<std::ptrdiff_t>(nth) + 2, o_pages.end()}) &&
           other.id_at(target) == other.expected(target);
}

struct counts {
    int acc, red, miss;
};
counts read_counted(task_db& t, DB_ADDR d, std::int32_t* id) {
    d_zerocachestats();
    *id = t.id_at(d);
    counts c{};
    d_getcachestats(&c.acc, &c.red, &c.miss);
    return c;
}

// dt_recread of the current record, counted; its id or -1.
counts recread_counted(task_db& t, std::int32_t* id) {
    std::vector<char> buf(static_cast<std::size_t>(t.s.b.layout(t.s.ra).data_size));
    d_zerocachestats();
    *id = dt_recread(buf.data(), &t.task, CURR_DB) == 0 ? 0 : -1;
    counts c{};
    d_getcachestats(&c.acc, &c.red, &c.miss);
    if (*id == 0) std::memcpy(id, buf.data() + t.s.b.field_offset(t.s.ida), 4);
    return c;
}

class RecordRead : public ::testing::Test {
protected:
    void TearDown() override { d_setpages(16, 4); }
};

// A cache large enough for its buffers to lie in one mapping: every page of
// the file was read once, then other pages took every slot.  Each record
// read again has its own id.
TEST_F(RecordRead, RecordsReadAfterTheirPagesLeftALargeCacheHaveTheirOwnBytes) {
    ASSERT_EQ(d_setpages(4096, 4), 0);
    task_db me(1000, 50000);
    ASSERT_EQ(me.open_status, 0);
    const std::vector<DB_ADDR> a_pages = page_heads(me, me.a);
    const std::vector<DB_ADDR> b_pages = page_heads(me, me.b);
    ASSERT_GT(a_pages.size(), 4096u);
    // The first 2,000 pages of file 0 are read; then all of file 1 and the
    // rest of file 0 take their slots.
    for (std::size_t p = 0; p < 2000; ++p) ASSERT_EQ(me.id_at(a_pages[p]), me.expected(a_pages[p]));
    for (DB_ADDR d : b_pages) ASSERT_EQ(me.id_at(d), me.expected(d));
    for (std::size_t p = 2000; p < a_pages.size(); ++p)
        ASSERT_EQ(me.id_at(a_pages[p]), me.expected(a_pages[p]));
    int missed = 0;
    for (std::size_t p = 0; p < 2000; ++p) {
        DB_ADDR d = a_pages[p] + 1;  // the page's second record
        std::int32_t id = 0;
        counts c = read_counted(me, d, &id);
        ASSERT_EQ(id, me.expected(d)) << p;
        missed += c.miss;
    }
    EXPECT_GT(missed, 0);
}

// Pages seen in a large cache, then the database closed and opened again
// by the same task with a cache of fewer slots than the slots those pages
// were seen in: every record reads right, from the new cache.
TEST_F(RecordRead, ACacheMadeAgainSmallerReadsEveryRecordRight) {
    ASSERT_EQ(d_setpages(4096, 4), 0);
    task_db me(1000, 40000);
    ASSERT_EQ(me.open_status, 0);
    for (DB_ADDR d : page_heads(me, me.a)) ASSERT_EQ(me.id_at(d), me.expected(d));
    bool high = false;
    for (int i = 3000; i < db_pgtab_sz; ++i) high = high || db_lookup[i].file == 0;
    ASSERT_TRUE(high);
    ASSERT_EQ(dt_close(&me.task), 0);
    ASSERT_EQ(dbpg_table, nullptr);
    ASSERT_EQ(d_setpages(8, 2), 0);
    ASSERT_EQ(dt_open("r", "c", &me.task), 0);
    for (std::size_t k = 0; k < me.a.size(); k += 97) {
        std::int32_t id = 0;
        counts c = read_counted(me, me.a[k], &id);
        ASSERT_EQ(id, me.expected(me.a[k])) << k;
        ASSERT_EQ(c.miss, 1) << k;
    }
}

// ---- Reads of records a key scan fetched ahead ----------------------------------------

// One data file of records with two unique keys and one of plain records,
// each record type of one layout; a key file:
//   a (10000, file 0): id 'i' unique key, alt 'i' unique key, pad char[40]
//   b (10001, file 1): id 'i', alt 'i', pad char[40]
// Record k of type a has id base + (k * 7919 mod n) and alt base + n - 1 -
// (k * 104729 mod n), so that neither key's order is the order of the
// slots (a scan steps from page to page) nor the other key's.  Record k of
// type b has id base + 500000 + k.
struct keyed_files {
    dbd::builder b{512};
    int d0, d1, keys, ra, rb, ida, alta, pada, idb, altb, padb;
    keyed_files() {
        d0 = b.file("s.d01", 'd');
        d1 = b.file("s.d02", 'd');
        keys = b.file("s.k01", 'k');
        ra = b.record("a", d0);
        ida = b.field(ra, "id", 'i', 0, {.key = 'u', .keyfile = keys});
        alta = b.field(ra, "alt", 'i', 0, {.key = 'u', .keyfile = keys});
        pada = b.field(ra, "pad", 'c', 40, {.dims = {40, 0, 0}});
        rb = b.record("b", d1);
        idb = b.field(rb, "id", 'i');
        altb = b.field(rb, "alt", 'i');
        padb = b.field(rb, "pad", 'c', 40, {.dims = {40, 0, 0}});
    }
};

struct scan_db {
    keyed_files s;
    scratch_dir dir;
    TASK task{};
    int n, base;
    std::vector<DB_ADDR> a, b;
    std::unordered_map<DB_ADDR, std::int32_t> ids;
    int open_status = -1;

    scan_db(int base_id, int records, int plain = 0) : n(records), base(base_id) {
        open_status = open_new(&task, dir.path, s.b, "s", "scanner" + std::to_string(base_id));
        for (int k = 0; k < n && open_status == 0; ++k)
            open_status = add(s.ra, id_of(k), alt_of(k), &a);
        for (int k = 0; k < plain && open_status == 0; ++k)
            open_status = add(s.rb, base + 500000 + k, 0, &b);
    }
    ~scan_db() {
        dt_close(&task);
        dt_closetask(&task);
    }
    std::int32_t id_of(int k) const { return base + static_cast<std::int32_t>(k * 7919LL % n); }
    std::int32_t alt_of(int k) const {
        return base + n - 1 - static_cast<std::int32_t>(k * 104729LL % n);
    }
    int add(int rec, std::int32_t id, std::int32_t alt, std::vector<DB_ADDR>* out) {
        const bool is_a = rec == s.ra;
        std::vector<char> buf(static_cast<std::size_t>(s.b.layout(rec).data_size), 0);
        std::memcpy(buf.data() + s.b.field_offset(is_a ? s.ida : s.idb), &id, 4);
        std::memcpy(buf.data() + s.b.field_offset(is_a ? s.alta : s.altb), &alt, 4);
        std::memset(buf.data() + s.b.field_offset(is_a ? s.pada : s.padb), 'x', 39);
        int st = dt_fillnew(s.b.record_number(rec), buf.data(), &task, CURR_DB);
        DB_ADDR d = NULL_DBA;
        if (st == 0) st = dt_crget(&d, &task, CURR_DB);
        ids[d] = id;
        out->push_back(d);
        return st;
    }
    std::int32_t expected_id(DB_ADDR d) const {
        auto it = ids.find(d);
        return it == ids.end() ? -2 : it->second;
    }
    long id_field() const { return s.b.field_number(s.ida); }
    long alt_field() const { return s.b.field_number(s.alta); }
    // dt_recread of the current record: {id, alt}, or {status, 0} on failure.
    std::pair<std::int32_t, std::int32_t> recread() {
        std::vector<char> buf(static_cast<std::size_t>(s.b.layout(s.ra).data_size));
        if (int st = dt_recread(buf.data(), &task, CURR_DB); st != 0) return {st, 0};
        std::int32_t id, alt;
        std::memcpy(&id, buf.data() + s.b.field_offset(s.ida), 4);
        std::memcpy(&alt, buf.data() + s.b.field_offset(s.alta), 4);
        return {id, alt};
    }
    std::pair<std::int32_t, std::int32_t> read_at(DB_ADDR d) {
        if (int st = dt_crset(&d, &task, CURR_DB); st != 0) return {st, 0};
        return recread();
    }
    DB_ADDR current() {
        DB_ADDR d = NULL_DBA;
        dt_crget(&d, &task, CURR_DB);
        return d;
    }
    std::int64_t page_of(DB_ADDR d) const {
        return (dba_slot(d) - 1) / db_global.file_table[dba_file(d)].ft_slots + 1;
    }
};

// A cache whose buffers lie in one mapping (the fetch ahead asks for
// records only there): 4096 slots of 512-byte pages.
constexpr int BIG_CACHE = 4096;

// A scan by id over every record, with something done between each step
// and its dt_recread: each read has the record the step found, as it is
// then, with the counts of a cached read.  Whatever comes in between may
// meet the places that the step's fetch ahead kept for the records after
// it: a read of another address, of the same address by another task, a
// scan by the other key, the next records changed or deleted.
TEST_F(RecordRead, ScanReadsHaveTheirRecordsWhateverComesBetween) {
    enum mode { nothing, other_address, other_task, other_key, next_changed, next_deleted };
    const char* names[] = {"nothing",   "other address", "other task",
                           "other key", "next changed",  "next deleted"};
    for (mode m : {nothing, other_address, other_task, other_key, next_changed, next_deleted}) {
        SCOPED_TRACE(names[m]);
        ASSERT_EQ(d_setpages(BIG_CACHE, 4), 0);
        const int n = 1500;
        scan_db me(1000, n), other(5000, n);
        ASSERT_EQ(me.open_status, 0);
        ASSERT_EQ(other.open_status, 0);
        ASSERT_EQ(me.a, other.a);
        // Every record and key page cached.
        for (DB_ADDR d : me.a) ASSERT_EQ(me.read_at(d).first, me.expected_id(d));
        for (DB_ADDR d : other.a) ASSERT_EQ(other.read_at(d).first, other.expected_id(d));

        // The model: id -> {address, alt}, in id order.
        std::map<std::int32_t, std::pair<DB_ADDR, std::int32_t>> model;
        for (int k = 0; k < n; ++k) model[me.id_of(k)] = {me.a[k], me.alt_of(k)};
        // The other key's scan, by the other task's or this one's.
        ASSERT_EQ(dt_keyfrst(me.alt_field(), &me.task, CURR_DB), 0);
        int st = dt_keyfrst(me.id_field(), &me.task, CURR_DB);
        std::int32_t expect = me.base;
        int steps = 0, changed = 0;
        while (st == 0) {
            ASSERT_TRUE(model.count(expect)) << expect;
            const DB_ADDR here = me.current();
            ASSERT_EQ(here, model[expect].first);
            auto after = model.upper_bound(expect);
            // Set current again: its page is the last one found.
            bool refound = false;
            switch (m) {
            case nothing: break;
            case other_address: {
                const DB_ADDR far = me.a[(steps * 13 + 7) % n];
                ASSERT_EQ(me.read_at(far).first, me.expected_id(far));
                ASSERT_EQ(dt_crset(&here, &me.task, CURR_DB), 0);
                refound = true;
                break;
            }
            case other_task:
                // The other task reads, at the same addresses as this one's,
                // the records this one reads next.
                for (auto it = after; it != model.end() && std::distance(after, it) < 6; ++it)
                    ASSERT_EQ(other.read_at(it->second.first).first,
                              other.expected_id(it->second.first));
                break;
            case other_key: {
                int s2 = dt_keynext(me.alt_field(), &me.task, CURR_DB);
                if (s2 == 0) {
                    const DB_ADDR d = me.current();
                    ASSERT_EQ(me.recread().first, me.expected_id(d));
                } else {
                    ASSERT_EQ(s2, DBS_NOTFOUND);
                }
                ASSERT_EQ(dt_crset(&here, &me.task, CURR_DB), 0);
                refound = true;
                break;
            }
            case next_changed:
                // The record two on gets another alt.
                if (after != model.end() && std::next(after) != model.end()) {
                    auto& [d, alt] = std::next(after)->second;
                    ASSERT_EQ(dt_crset(&d, &me.task, CURR_DB), 0);
                    std::int32_t v = 900000 + ++changed;
                    ASSERT_EQ(dt_crwrite(me.alt_field(), &v, &me.task, CURR_DB), 0);
                    alt = v;
                    ASSERT_EQ(dt_crset(&here, &me.task, CURR_DB), 0);
                    refound = true;
                }
                break;
            case next_deleted:
                // Every third step, the next record goes.
                if (steps % 3 == 0 && after != model.end()) {
                    const DB_ADDR d = after->second.first;
                    ASSERT_EQ(dt_crset(&d, &me.task, CURR_DB), 0);
                    ASSERT_EQ(dt_delete(&me.task, CURR_DB), 0);
                    model.erase(after);
                    ASSERT_EQ(dt_crset(&here, &me.task, CURR_DB), 0);
                    refound = true;
                }
                break;
            }
            d_zerocachestats();
            auto [id, alt] = me.recread();
            counts c{};
            d_getcachestats(&c.acc, &c.red, &c.miss);
            ASSERT_EQ(id, expect) << steps;
            ASSERT_EQ(alt, model[expect].second) << steps;
            ASSERT_EQ(c.acc, 2) << steps;
            ASSERT_EQ(c.red, refound ? 2 : 1) << steps;
            ASSERT_EQ(c.miss, 0) << steps;
            ++steps;
            auto next = model.upper_bound(expect);
            expect = next == model.end() ? -1 : next->first;
            st = dt_keynext(me.id_field(), &me.task, CURR_DB);
        }
        EXPECT_EQ(st, DBS_NOTFOUND);
        EXPECT_EQ(expect, -1);
        EXPECT_EQ(steps, static_cast<int>(model.size()));
    }
}

// A record fetched ahead, then the cache slot its page was in taken by
// another page before the read: of the same file, of another file, of
// another task.  The read has its own record and counts the miss it is.
TEST_F(RecordRead, AFetchedAheadRecordWhosePageLeftItsSlotIsReadAgain) {
    ASSERT_EQ(d_setpages(BIG_CACHE, 4), 0);
    // More pages of each file than the cache has slots.
    scan_db me(1000, 40000, 40000), other(100000, 40000);
    ASSERT_EQ(me.open_status, 0);
    ASSERT_EQ(other.open_status, 0);
    enum kind { same_file, other_file, other_task };
    for (kind k : {same_file, other_file, other_task}) {
        SCOPED_TRACE(k == same_file ? "same file" : k == other_file ? "other file" : "other task");
        const int at = 17 + 1000 * k;
        const DB_ADDR target = me.a[at];
        const std::int32_t want = me.id_of(at);
        const std::int64_t page = me.page_of(target);
        ASSERT_EQ(me.read_at(target).first, want);
        const int slot = slot_of(me.task, 0, page);
        ASSERT_GE(slot, 0);
        // Fetched ahead by the key's find, as by a scan's step.
        ASSERT_EQ(dt_keyfind(me.id_field(), &want, &me.task, CURR_DB), 0);
        ASSERT_EQ(me.current(), target);

        // Pages read (without moving the current record) until the slot
        // holds another page.
        std::size_t next = 0;
        auto holds_target = [&] {
            const LOOKUP_ENTRY& lu = db_lookup[slot];
            return lu.task.v == me.task.v && lu.file == 0 && lu.pageno == page;
        };
        for (int guard = 0; holds_target(); ++guard) {
            ASSERT_LT(guard, 8 * BIG_CACHE);
            char* rec = nullptr;
            switch (k) {
            case same_file: {
                const DB_ADDR d = me.a[(next += 8) % me.a.size()];
                if (me.page_of(d) != page) {
                    ASSERT_EQ(dio_read(d, &rec, 0), 0);
                }
                break;
            }
            case other_file:
                ASSERT_EQ(dio_read(me.b[(next += 8) % me.b.size()], &rec, 0), 0);
                break;
            case other_task: {
                const DB_ADDR d = other.a[(next += 8) % other.a.size()];
                ASSERT_EQ(other.read_at(d).first, other.expected_id(d));
                break;
            }
            }
        }
        ASSERT_FALSE(holds_target());
        ASSERT_EQ(me.current(), target);

        d_zerocachestats();
        auto [id, alt] = me.recread();
        counts c{};
        d_getcachestats(&c.acc, &c.red, &c.miss);
        EXPECT_EQ(id, want);
        EXPECT_EQ(alt, me.alt_of(at));
        EXPECT_EQ(c.acc, 2);
        EXPECT_EQ(c.red, 1);
        EXPECT_EQ(c.miss, 1);
    }
}

// Records fetched ahead, then the database closed and opened again, with a
// cache of the same size and of a smaller one: the slots are made anew and
// other pages fill them first; each record reads right.
TEST_F(RecordRead, AFetchedAheadRecordAfterTheCacheIsMadeAgainReadsRight) {
    for (int again : {BIG_CACHE, 8}) {
        SCOPED_TRACE(again);
        ASSERT_EQ(d_setpages(BIG_CACHE, 4), 0);
        scan_db me(1000, 3000);
        ASSERT_EQ(me.open_status, 0);
        ASSERT_EQ(dt_close(&me.task), 0);
        ASSERT_EQ(dbpg_table, nullptr);
        // A fresh cache, every record's page in it, then part of a scan.
        ASSERT_EQ(dt_open("s", "c", &me.task), 0);
        for (DB_ADDR d : me.a) ASSERT_EQ(me.read_at(d).first, me.expected_id(d));
        ASSERT_EQ(dt_keyfrst(me.id_field(), &me.task, CURR_DB), 0);
        for (int k = 0; k < 40; ++k) {
            ASSERT_EQ(me.recread().first, me.base + k);
            ASSERT_EQ(dt_keynext(me.id_field(), &me.task, CURR_DB), 0);
        }
        ASSERT_EQ(dt_close(&me.task), 0);
        ASSERT_EQ(dbpg_table, nullptr);
        // The pages come back in another order, to slots of their first use
        // as before; each record is read twice.
        ASSERT_EQ(d_setpages(again, 4), 0);
        ASSERT_EQ(dt_open("s", "c", &me.task), 0);
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t k = me.a.size(); k-- > 0;)
                ASSERT_EQ(me.read_at(me.a[k]).first, me.expected_id(me.a[k])) << pass << " " << k;
    }
}

}  // namespace

namespace {

// ---- Scans by key: dt_keyfrst, dt_keynext, dt_recread of each record ----------------

// The field number of a's id, the key the scans walk.
long id_field(const task_db& t) {
    return t.s.b.field_number(t.s.ida);
}

// The current record of a task.
DB_ADDR current_of(task_db& t) {
    DB_ADDR d = NULL_DBA;
    EXPECT_EQ(dt_crget(&d, &t.task, CURR_DB), 0);
    return d;
}

// dt_recread of the current record after a key step: it has its own id, and
// the read counts what finding its page would: one access and, when the
// page is not cached, one miss (the look-up ending the read counts one
// access and one redundant one; the first look-up is redundant too when
// the page is the last one found).  The page's slot gets its used mark.
void expect_read_of_current(task_db& t) {
    const DB_ADDR d = current_of(t);
    const std::int64_t page = t.page_of(d);
    const int file = dba_file(d);
    const int slot = slot_of(t.task, file, page);
    const dio_place last = dio_last_place();
    const bool redundant =
        last.slot >= 0 && last.task == t.task.v && last.file == file && last.page == page;
    if (slot >= 0) engine_test_set_used_mark(slot, false);
    std::int32_t id = 0;
    counts c = recread_counted(t, &id);
    EXPECT_EQ(id, t.expected(d));
    EXPECT_EQ(c.acc, 2);
    EXPECT_EQ(c.red, redundant ? 2 : 1);
    EXPECT_EQ(c.miss, slot >= 0 ? 0 : 1);
    const int now = slot_of(t.task, file, page);
    ASSERT_GE(now, 0);
    EXPECT_TRUE(engine_test_used_mark(now));
}

// Steps the scan on to the end, each record read and checked; the records
// come in id order from `from` on.
void scan_to_end(task_db& t, std::size_t from) {
    for (std::size_t k = from; k < t.a.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(dt_keynext(id_field(t), &t.task, CURR_DB), 0);
        ASSERT_EQ(current_of(t), t.a[k]);
        expect_read_of_current(t);
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(dt_keynext(id_field(t), &t.task, CURR_DB), DBS_NOTFOUND);
}

// Scans from the first record to record `to`, each read on the way.
void scan_to(task_db& t, std::size_t to) {
    ASSERT_EQ(dt_keyfrst(id_field(t), &t.task, CURR_DB), 0);
    ASSERT_EQ(current_of(t), t.a[0]);
    expect_read_of_current(t);
    for (std::size_t k = 1; k <= to; ++k) {
        ASSERT_EQ(dt_keynext(id_field(t), &t.task, CURR_DB), 0);
        ASSERT_EQ(current_of(t), t.a[k]);
        expect_read_of_current(t);
    }
}

std::size_t index_of(const task_db& t, DB_ADDR d) {
    for (std::size_t k = 0; k < t.a.size(); ++k)
        if (t.a[k] == d) return k;
    return t.a.size();
}

// The target record's page was last seen in a slot that now holds, in
// turn: another page of the same file of the task; the page of the same
// number of the task's other file; the same page of the same file of
// another task.  The target is fetched ahead before the slot is taken: by
// the key's find, or by the steps of a scan that stands on the record
// before it.  Read again after the find (or the scan's next step), it has
// its own id, and its page is loaded again (one miss; the dt_recread's
// second look-up is redundant); so do the records the scan reads after it.
TEST_F(RecordRead, ASlotTakenByAnotherPageSinceIsNotTrusted) {
    for (bool scan : {false, true}) {
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(std::string(kind_name(k)) + (scan ? ", scan" : ", find"));
            ASSERT_EQ(d_setpages(8, 2), 0);
            task_db me(1000, 300), other(2000, 300);
            ASSERT_EQ(me.open_status, 0);
            ASSERT_EQ(other.open_status, 0);
            const std::vector<DB_ADDR> a_pages = page_heads(me, me.a);
            ASSERT_GT(a_pages.size(), 20u);
            const std::size_t nth = scan ? 1 : 3;
            const DB_ADDR target = a_pages[nth];
            const std::int64_t page = me.page_of(target);

            ASSERT_EQ(me.id_at(target), me.expected(target));
            const int slot = slot_of(me.task, 0, page);
            ASSERT_GE(slot, 0);
            if (scan) {
                const std::size_t at = index_of(me, target);
                scan_to(me, at - 1);
                ASSERT_EQ(slot_of(me.task, 0, page), slot);
                ASSERT_TRUE(take_slot(me, other, k, nth, slot));
                ASSERT_EQ(slot_of(me.task, 0, page), -1);
                ASSERT_EQ(dt_keynext(id_field(me), &me.task, CURR_DB), 0);
                ASSERT_EQ(current_of(me), target);
                expect_read_of_current(me);
                scan_to_end(me, at + 1);
                continue;
            }
            // Fetched ahead by the key's find, as a scan step does.
            std::int32_t want = me.expected(target);
            ASSERT_EQ(dt_keyfind(id_field(me), &want, &me.task, CURR_DB), 0);
            ASSERT_TRUE(take_slot(me, other, k, nth, slot));
            ASSERT_EQ(slot_of(me.task, 0, page), -1);
            // Found (and fetched ahead) again: the task's own reads moved its
            // current record, and the key's pages are the task's own look-ups
            // again after the other task's.
            ASSERT_EQ(dt_keyfind(id_field(me), &want, &me.task, CURR_DB), 0);

            std::int32_t id = 0;
            counts c = recread_counted(me, &id);
            EXPECT_EQ(id, want);
            EXPECT_EQ(c.acc, 2);
            EXPECT_EQ(c.red, 1);
            EXPECT_EQ(c.miss, 1);
            // Found again after another page (the key's): by the page's new
            // slot, with no miss.
            ASSERT_EQ(dt_keyfind(id_field(me), &want, &me.task, CURR_DB), 0);
            c = recread_counted(me, &id);
            EXPECT_EQ(id, want);
            EXPECT_EQ(c.acc, 2);
            EXPECT_EQ(c.red, 1);
            EXPECT_EQ(c.miss, 0);
        }
    }
}

// Two tasks scan databases of one layout whose records lie at the same
// addresses, in turn: each step of one followed by the other's, then each
// reads (in a small cache, and in one large enough for the steps to fetch
// records ahead).  Each reads its own records.
TEST_F(RecordRead, TwoTasksScanningInTurnReadTheirOwnRecords) {
    for (int pages : {8, 4096}) {
        SCOPED_TRACE(pages);
        ASSERT_EQ(d_setpages(pages, 2), 0);
        task_db one(1000, 300), two(2000, 300);
        ASSERT_EQ(one.open_status, 0);
        ASSERT_EQ(two.open_status, 0);
        ASSERT_EQ(one.a, two.a);
        ASSERT_EQ(dt_keyfrst(id_field(one), &one.task, CURR_DB), 0);
        ASSERT_EQ(dt_keyfrst(id_field(two), &two.task, CURR_DB), 0);
        for (std::size_t k = 0; k < one.a.size() && !HasFailure(); ++k) {
            SCOPED_TRACE(k);
            if (k > 0) {
                ASSERT_EQ(dt_keynext(id_field(one), &one.task, CURR_DB), 0);
                ASSERT_EQ(dt_keynext(id_field(two), &two.task, CURR_DB), 0);
            }
            ASSERT_EQ(current_of(one), one.a[k]);
            ASSERT_EQ(current_of(two), two.a[k]);
            // In both orders: the other task read last, or stepped last.
            if (k % 2 == 0) {
                expect_read_of_current(one);
                expect_read_of_current(two);
            } else {
                expect_read_of_current(two);
                expect_read_of_current(one);
            }
        }
    }
}

// Between a step and the read of its record, or between a read and the
// next step: a read of another record (of the other file too), and a scan
// of the same key started and left at another place.  Every read has the
// current record's own bytes.
TEST_F(RecordRead, ReadsAndScansInBetweenLeaveEachReadOfAScanRight) {
    ASSERT_EQ(d_setpages(8, 2), 0);
    task_db me(1000, 300);
    ASSERT_EQ(me.open_status, 0);
    const long fld = id_field(me);
    ASSERT_EQ(dt_keyfrst(fld, &me.task, CURR_DB), 0);
    for (std::size_t k = 0; k < me.a.size() && !HasFailure(); ++k) {
        SCOPED_TRACE(k);
        if (k > 0) {
            ASSERT_EQ(dt_keynext(fld, &me.task, CURR_DB), 0);
        }
        const DB_ADDR here = me.a[k];
        ASSERT_EQ(current_of(me), here);
        switch (k % 4) {
        case 1: {
            // A record some pages ahead and one of the other file read in
            // between, then the scan's own record made current again.
            const DB_ADDR ahead = me.a[(k + 40) % me.a.size()];
            ASSERT_EQ(me.id_at(ahead), me.expected(ahead));
            ASSERT_EQ(me.id_at(me.b[k]), me.expected(me.b[k]));
            ASSERT_EQ(dt_crset(&here, &me.task, CURR_DB), 0);
            break;
        }
        case 2: {
            // The record two steps on made current and read: the address
            // the next step but one fetched ahead.
            if (k + 2 < me.a.size()) {
                ASSERT_EQ(me.id_at(me.a[k + 2]), me.expected(me.a[k + 2]));
            }
            ASSERT_EQ(dt_crset(&here, &me.task, CURR_DB), 0);
            break;
        }
        default: break;
        }
        expect_read_of_current(me);
        if (k % 7 == 3) {
            // A find further on, whose record is read, then a find of the
            // scan's record: the scan goes on from there.
            std::int32_t far = me.expected(me.a[(k + 100) % me.a.size()]);
            ASSERT_EQ(dt_keyfind(fld, &far, &me.task, CURR_DB), 0);
            expect_read_of_current(me);
            std::int32_t back = me.expected(here);
            ASSERT_EQ(dt_keyfind(fld, &back, &me.task, CURR_DB), 0);
            ASSERT_EQ(current_of(me), here);
        }
    }
    EXPECT_EQ(dt_keynext(fld, &me.task, CURR_DB), DBS_NOTFOUND);
}

// The pad of a record as dt_recread gives it ("" when the read fails).
std::string pad_of_current(task_db& t) {
    std::vector<char> buf(static_cast<std::size_t>(t.s.b.layout(t.s.ra).data_size));
    if (dt_recread(buf.data(), &t.task, CURR_DB) != 0) return "";
    return std::string(buf.data() + t.s.b.field_offset(t.s.pada));
}

// Between a read and the next step, the record that step lands on (which
// the steps before fetched ahead) is changed in place, deleted, or given
// the highest key (then the scan is found back at its record, as a key
// change moves the cursor to the changed entry).  The scan passes the
// deleted records, meets the rekeyed ones at their new place, and reads
// each record with its bytes as they are then.
TEST_F(RecordRead, RecordsAheadChangedDeletedOrRekeyedReadAsTheyAreNow) {
    ASSERT_EQ(d_setpages(8, 2), 0);
    task_db me(1000, 120);
    ASSERT_EQ(me.open_status, 0);
    const long fld = id_field(me), pad = me.s.b.field_number(me.s.pada);
    std::map<std::int32_t, DB_ADDR> live;  // id -> address, in key order
    std::map<DB_ADDR, std::int32_t> id_now;
    std::map<DB_ADDR, std::string> pad_now;
    for (DB_ADDR d : me.a) {
        live[me.expected(d)] = d;
        id_now[d] = me.expected(d);
        pad_now[d] = std::string(39, 'x');
    }
    ASSERT_EQ(dt_keyfrst(fld, &me.task, CURR_DB), 0);
    std::vector<std::int32_t> seen;
    std::int32_t top = 900000;
    for (int step = 0; step < 400 && !HasFailure(); ++step) {
        SCOPED_TRACE(step);
        const DB_ADDR here = current_of(me);
        std::int32_t id = 0;
        recread_counted(me, &id);
        ASSERT_EQ(id, id_now.at(here));
        ASSERT_EQ(pad_of_current(me), pad_now.at(here));
        seen.push_back(id);
        auto next = live.upper_bound(id);
        if (step % 2 == 1 && next != live.end() && next->first < 900000) {
            const DB_ADDR v = next->second;
            ASSERT_EQ(dt_crset(&v, &me.task, CURR_DB), 0);
            switch (step % 3) {
            case 0: {
                char text[40] = {};
                std::snprintf(text, sizeof text, "changed at step %d", step);
                ASSERT_EQ(dt_crwrite(pad, text, &me.task, CURR_DB), 0);
                pad_now[v] = text;
                ASSERT_EQ(dt_crset(&here, &me.task, CURR_DB), 0);
                break;
            }
            case 1:
                ASSERT_EQ(dt_delete(&me.task, CURR_DB), 0);
                id_now.erase(v);
                live.erase(next);
                ASSERT_EQ(dt_crset(&here, &me.task, CURR_DB), 0);
                break;
            case 2: {
                std::int32_t nv = ++top;
                ASSERT_EQ(dt_crwrite(fld, &nv, &me.task, CURR_DB), 0);
                id_now[v] = nv;
                live.erase(next);
                live[nv] = v;
                ASSERT_EQ(dt_keyfind(fld, &id, &me.task, CURR_DB), 0);
                ASSERT_EQ(current_of(me), here);
                break;
            }
            }
        }
        int st = dt_keynext(fld, &me.task, CURR_DB);
        if (st == DBS_NOTFOUND) break;
        ASSERT_EQ(st, 0);
    }
    std::vector<std::int32_t> want;
    for (const auto& [id, d] : live) want.push_back(id);
    EXPECT_EQ(seen, want);
}

// A scan's records fetched ahead from a large cache, the database closed,
// the cache made again smaller (or of the same size, with the slot the
// record's page stood in holding another page at the generation the step
// saw), the database opened again: the records the scan was about to reach
// read right.
TEST_F(RecordRead, RecordsAScanFetchedAheadReadRightAfterTheCacheIsMadeAgain) {
    for (int pages : {4096, 16}) {
        SCOPED_TRACE(pages);
        ASSERT_EQ(d_setpages(pages, 2), 0);
        task_db me(1000, pages == 4096 ? 20000 : 300);
        ASSERT_EQ(me.open_status, 0);
        const std::vector<DB_ADDR> a_pages = page_heads(me, me.a);
        const DB_ADDR target = a_pages[a_pages.size() / 2];
        const std::size_t at = index_of(me, target);
        ASSERT_EQ(me.id_at(target), me.expected(target));
        const int slot = slot_of(me.task, 0, me.page_of(target));
        ASSERT_GE(slot, 0);
        const std::uint32_t gen = engine_test_generation(slot);
        ASSERT_EQ(dt_keyfind(id_field(me), &me.base, &me.task, CURR_DB), 0);
        for (std::size_t k = 1; k < at; ++k)
            ASSERT_EQ(dt_keynext(id_field(me), &me.task, CURR_DB), 0);
        ASSERT_EQ(dt_close(&me.task), 0);
        ASSERT_EQ(dbpg_table, nullptr);
        if (pages == 4096) {
            ASSERT_EQ(d_setpages(8, 2), 0);
        }
        ASSERT_EQ(dt_open("r", "c", &me.task), 0);
        if (pages == 16) {
            // Another page in that slot, at the generation it had.
            ASSERT_TRUE(load_into_slot(me, a_pages[10], slot, page_heads(me, me.b)));
            engine_test_set_generation(slot, gen);
        }
        for (std::size_t k = at; k < at + 5 && k < me.a.size(); ++k) {
            SCOPED_TRACE(k);
            ASSERT_EQ(dt_crset(&me.a[k], &me.task, CURR_DB), 0);
            std::int32_t id = 0;
            recread_counted(me, &id);
            EXPECT_EQ(id, me.expected(me.a[k]));
        }
    }
}

// A data file initialised between a step and the read of its record: the
// record's slot lies beyond the file's next slot now, and the read says so
// (-6, message 23).
TEST_F(RecordRead, AReadAfterItsFileWasInitialisedIsRefused) {
    task_db me(1000, 50);
    ASSERT_EQ(me.open_status, 0);
    scan_to(me, 3);
    ASSERT_EQ(dt_initfile(0, &me.task, CURR_DB), 0);
    std::vector<char> buf(static_cast<std::size_t>(me.s.b.layout(me.s.ra).data_size));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(dt_recread(buf.data(), &me.task, CURR_DB), DBE_INVADDR);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("QXRDM0023E"), std::string::npos) << err;
}

}  // namespace

namespace {

// Two databases of one task whose data files differ in slot size: t's
// records {id unique key, pad char[12]}, u's {id unique key, pad char[80]}.
struct two_layouts {
    dbd::builder t{512}, u{512};
    int trec, tid, urec, uid;
    two_layouts() {
        int td = t.file("t.d01", 'd'), tk = t.file("t.k01", 'k');
        trec = t.record("r", td);
        tid = t.field(trec, "id", 'i', 0, {.key = 'u', .keyfile = tk});
        t.field(trec, "pad", 'c', 12, {.dims = {12, 0, 0}});
        int ud = u.file("u.d01", 'd'), uk = u.file("u.k01", 'k');
        urec = u.record("r", ud);
        uid = u.field(urec, "id", 'i', 0, {.key = 'u', .keyfile = uk});
        u.field(urec, "pad", 'c', 80, {.dims = {80, 0, 0}});
    }
};

// A scan of the first of two open databases fetched its records ahead:
// the second one's records at the same addresses read right, and so they
// do once the first is closed and the second one's files take its file
// numbers (their page and place in it follow the second database's layout,
// not the first's).
TEST_F(RecordRead, RecordsOfAnotherDatabaseAtAddressesAScanFetchedAheadReadRight) {
    ASSERT_EQ(d_setpages(4096, 4), 0);
    two_layouts s;
    scratch_dir dir;
    TASK task{};
    ASSERT_EQ(dt_opentask(&task), 0);
    ASSERT_EQ(dt_dbwdir(dir.path.c_str(), &task), 0);
    ASSERT_EQ(s.t.write(dir.path + "/t.dbd"), 0);
    ASSERT_EQ(s.u.write(dir.path + "/u.dbd"), 0);
    ASSERT_EQ(dt_open("t;u", "c", &task), 0);
    ASSERT_EQ(dt_initialize(&task, 0), 0);
    ASSERT_EQ(dt_initialize(&task, 1), 0);
    // Record k (from 1) of t has id k and lies in slot k; u's has id 1000 + k.
    for (int db = 0; db < 2; ++db) {
        const dbd::builder& b = db == 0 ? s.t : s.u;
        const int rec = db == 0 ? s.trec : s.urec;
        for (std::int32_t k = 1; k <= 60; ++k) {
            std::vector<char> buf(static_cast<std::size_t>(b.layout(rec).data_size), 'p');
            std::int32_t id = db * 1000 + k;
            std::memcpy(buf.data() + b.field_offset(db == 0 ? s.tid : s.uid), &id, 4);
            ASSERT_EQ(dt_fillnew(b.record_number(rec), buf.data(), &task, db), 0);
            DB_ADDR d = NULL_DBA;
            ASSERT_EQ(dt_crget(&d, &task, db), 0);
            ASSERT_EQ(d, make_dba(0, k));
        }
    }
    // A scan of t's ids: its steps fetch the records entries ahead.
    const long tid = s.t.field_number(s.tid);
    ASSERT_EQ(dt_keyfrst(tid, &task, 0), 0);
    for (int k = 0; k < 6; ++k) ASSERT_EQ(dt_keynext(tid, &task, 0), 0);
    std::vector<char> buf(static_cast<std::size_t>(s.u.layout(s.urec).data_size));
    auto u_id_at = [&](DB_ADDR d, int db) {
        std::int32_t id = -1;
        if (dt_crset(&d, &task, db) == 0 && dt_recread(buf.data(), &task, db) == 0)
            std::memcpy(&id, buf.data() + s.u.field_offset(s.uid), 4);
        return id;
    };
    // The same addresses in u, while t is open, then once t is closed.
    for (std::int32_t k = 1; k <= 12; ++k) EXPECT_EQ(u_id_at(make_dba(0, k), 1), 1000 + k) << k;
    ASSERT_EQ(dt_iclose(&task, 0), 0);
    for (std::int32_t k = 1; k <= 12; ++k) EXPECT_EQ(u_id_at(make_dba(0, k), 0), 1000 + k) << k;
    dt_close(&task);
    dt_closetask(&task);
}

}  // namespace
