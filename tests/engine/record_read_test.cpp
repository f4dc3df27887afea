// Record reads that find their page where it was last seen: whatever took
// that cache slot since (another page of the task, the same page number of
// another file, the same page of another task's file), a read returns the
// record's own bytes and counts the miss it is, also after the record was
// fetched ahead and after the cache was made again at another size.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dbint.h"
#include "dio.h"
#include "engine/key.h"
#include "engine/record.h"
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
        if (dir.path.empty() || dt_opentask(&task) != 0) return;
        dt_dbwdir(dir.path.c_str(), &task);
        dt_dbuserid(("reader" + std::to_string(base_id)).c_str(), &task);
        if (s.b.write(dir.path + "/r.dbd") != 0) return;
        open_status = dt_open("r", "c", &task);
        if (open_status == 0) open_status = dt_initialize(&task, CURR_DB);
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

// The target record's page was last seen in a slot that now holds, in
// turn: another page of the same file of the task; the page of the same
// number of the task's other file; the same page of the same file of
// another task.  The target is fetched ahead (as a key step does) before
// the slot is taken.  Read again, it has its own id, and its page is
// loaded again (one miss; the dt_recread's second look-up is redundant).
TEST_F(RecordRead, ASlotTakenByAnotherPageSinceIsNotTrusted) {
    enum kind { same_file, other_file, other_task };
    for (kind k : {same_file, other_file, other_task}) {
        SCOPED_TRACE(k == same_file ? "same file" : k == other_file ? "other file" : "other task");
        ASSERT_EQ(d_setpages(8, 2), 0);
        task_db me(1000, 300), other(2000, 300);
        ASSERT_EQ(me.open_status, 0);
        ASSERT_EQ(other.open_status, 0);
        const std::vector<DB_ADDR> a_pages = page_heads(me, me.a);
        ASSERT_GT(a_pages.size(), 20u);
        const DB_ADDR target = a_pages[3];
        const std::int64_t page = me.page_of(target);

        ASSERT_EQ(me.id_at(target), me.expected(target));
        const int slot = slot_of(me.task, 0, page);
        ASSERT_GE(slot, 0);
        // Fetched ahead by the key's find, as a scan step does.
        std::int32_t want = me.expected(target);
        ASSERT_EQ(dt_keyfind(me.s.b.field_number(me.s.ida), &want, &me.task, CURR_DB), 0);

        switch (k) {
        case same_file: {
            // The slot goes to another page of the file.
            std::vector<DB_ADDR> churn(a_pages.begin() + 5, a_pages.end());
            ASSERT_TRUE(load_into_slot(me, churn.back(), slot, {churn.begin(), churn.end() - 1}));
            break;
        }
        case other_file: {
            // Page `page` of file 1: the same number, another file.
            const std::vector<DB_ADDR> b_pages = page_heads(me, me.b);
            DB_ADDR same_number = NULL_DBA;
            std::vector<DB_ADDR> churn;
            for (DB_ADDR d : b_pages) {
                if (me.page_of(d) == page)
                    same_number = d;
                else
                    churn.push_back(d);
            }
            ASSERT_NE(same_number, NULL_DBA);
            ASSERT_TRUE(load_into_slot(me, same_number, slot, churn));
            ASSERT_EQ(me.id_at(same_number), me.expected(same_number));
            break;
        }
        case other_task: {
            // The same address in the other task's database.
            const std::vector<DB_ADDR> o_pages = page_heads(other, other.a);
            ASSERT_EQ(o_pages[3], target);
            std::vector<DB_ADDR> churn(o_pages.begin() + 5, o_pages.end());
            ASSERT_TRUE(load_into_slot(other, target, slot, churn));
            ASSERT_EQ(other.id_at(target), other.expected(target));
            break;
        }
        }
        ASSERT_EQ(slot_of(me.task, 0, page), -1);
        // Found (and fetched ahead) again: the task's own reads moved its
        // current record, and the key's pages are the task's own look-ups
        // again after the other task's.
        ASSERT_EQ(dt_keyfind(me.s.b.field_number(me.s.ida), &want, &me.task, CURR_DB), 0);

        std::int32_t id = 0;
        counts c = recread_counted(me, &id);
        EXPECT_EQ(id, want);
        EXPECT_EQ(c.acc, 2);
        EXPECT_EQ(c.red, 1);
        EXPECT_EQ(c.miss, 1);
        // Found again after another page (the key's): by the page's new
        // slot, with no miss.
        ASSERT_EQ(dt_keyfind(me.s.b.field_number(me.s.ida), &want, &me.task, CURR_DB), 0);
        c = recread_counted(me, &id);
        EXPECT_EQ(id, want);
        EXPECT_EQ(c.acc, 2);
        EXPECT_EQ(c.red, 1);
        EXPECT_EQ(c.miss, 0);
    }
}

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

}  // namespace
