// Statistics of the database handles: per-call timing, lock waits and
// holds, page-cache traffic, slow RPC requests, and the export of every
// record to the server's statistics request.
#include "base/stats/stats.h"

#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/conf/conf.h"
#include "base/core/err.h"
#include "base/core/handle.h"
#include "base/core/msgs.h"
#include "engine/engine.h"
#include "ks/imsg.h"
#include "ks/strutl.h"

namespace {

// ---- Process-wide state ----------------------------------------------------------------

llist_d stats_list{};             // every record, oldest first
// At most one record collects at a time: collection starts only while this is null, and stop_cache
// clears it for the next record.
db_stats* cache_owner = nullptr;  // the record that collects cache statistics
// Compared with the current switch to notice the change from on to off, the moment at which
// retained closed records are freed.
int previous_retain = 0;          // "-retain" at the last collection test
void (*test_clock)(timeval*) = nullptr;

// The request bytes kept for the slow-request report, and their hex text
// (three characters a byte and the terminator).
struct request_copy {
    // The buffers are reused from request to request and only grow; count, not capacity, tells how
    // many bytes are valid.
    int procedure = 0;  // 0: none
    unsigned char* bytes = nullptr;
    std::size_t capacity = 0;
    std::size_t count = 0;
    char* text = nullptr;
    std::size_t text_capacity = 0;
};
request_copy rpc_copy;
timeval rpc_start{};  // zero: no request timed

// ---- Clocks ------------------------------------------------------------------------------

timeval now() {
    timeval tv{};
    if (test_clock != nullptr) {
        test_clock(&tv);
    } else {
        ::gettimeofday(&tv, nullptr);
    }
    return tv;
}

// One borrow is enough because both microsecond parts lie below a million. From 10.9 s to 12.1 s
// the raw difference is 2 s and -800000 us, which becomes 1 s and 200000 us.
timeval since(const timeval& from, const timeval& to) {
    timeval d{to.tv_sec - from.tv_sec, to.tv_usec - from.tv_usec};
    if (d.tv_usec < 0) {
        d.tv_usec += 1000000;
        --d.tv_sec;
    }
    return d;
}

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 0.000001;
}

long ticks_per_second() {
    // Asked for once and kept; the fallback of 100 also keeps the divisions in db__stats_print
    // away from zero.
    static const long tps = [] {
        const long v = ::sysconf(_SC_CLK_TCK);
        return v > 0 ? v : 100;
    }();
    return tps;
}

// These are running totals in clock ticks, so a caller needs the difference of two readings. Slots
// 0 and 1 are the process itself, 2 and 3 its waited-for children.
void cpu_times(clock_t out[4]) {
    struct tms t {};
    ::times(&t);
    out[0] = t.tms_utime;
    out[1] = t.tms_stime;
    out[2] = t.tms_cutime;
    out[3] = t.tms_cstime;
}

// Call counters wrap rather than overflow.
std::int32_t wrap_add(std::int32_t a, std::int64_t b) {
    // The sum is formed unsigned because signed overflow is undefined: 2147483647 plus 1 comes out
    // as -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// ---- Records --------------------------------------------------------------------------

const char* path_of(const db_stats* s) {
    // While the handle is attached its own strings are used; once db__stats_pre_free has copied
    // them, the record's strings take over and the handle is not touched.
    if (!s->owns_names && s->handle != nullptr) return s->handle->db_dir.c_str();
    return s->db_path.c_str();
}

const char* client_of(const db_stats* s) {
    if (!s->owns_names && s->handle != nullptr) return s->handle->client_name.c_str();
    return s->client.c_str();
}

template <class F>
void for_each_record(F&& f) {
    // The list head starts zeroed, so a null next means that no record has been inserted yet.
    if (stats_list.next == nullptr) return;
    for (llist_d* e = stats_list.next; e != &stats_list;) {
        llist_d* next = e->next;  // f may free the record
        f(static_cast<db_stats*>(e->data));
        e = next;
    }
}

void new_call_table(db_stats* s) {
    s->calls = hash_str_create(512, sizeof(db_call_counter), 1);
    if (s->calls == nullptr) DB_INTERNAL_ERROR();
    s->call_name = nullptr;
    s->call_entry = nullptr;
}

// The name and entry of the call in progress point into the table, so they must go with it. A call
// running at that moment is not counted: db__stats_end_call returns when call_name is null.
void drop_call_table(db_stats* s) {
    hash_delete_ht(&s->calls);
    s->call_name = nullptr;
    s->call_entry = nullptr;
}

void engine_cache_callback(void* handle, int kind, int file, std::int64_t page) {
    db__stats_cache_callback(static_cast<db_stats*>(handle), kind, file, page);
}

// Expects that no other record owns the cache statistics. The bitmap is kept after a stop and
// reused, so it is cleared here together with the engine's counters, and both then cover the same
// period.
void start_cache(db_stats* s) {
    cache_owner = s;
    s->cache_collecting = 1;
    if (s->bitmap == nullptr) {
        s->bitmap = new (std::nothrow) unsigned char[DB_STATS_BITMAP_BYTES];
        if (s->bitmap == nullptr) DB_INTERNAL_ERROR();
    }
    std::memset(s->bitmap, 0, DB_STATS_BITMAP_BYTES);
    d_zerocachestats();
    if (d_cachecallback(engine_cache_callback, s) != 0) DB_INTERNAL_ERROR();
}

// Does nothing for a record that is not collecting, so callers need not test first and cannot take
// the callback away from the real owner.
void stop_cache(db_stats* s) {
    if (!s->cache_collecting) return;
    s->cache_collecting = 0;
    cache_owner = nullptr;
    if (d_cachecallback(nullptr, nullptr) != 0) DB_INTERNAL_ERROR();
}

void really_free(db_stats* s) {
    // The engine holds this record as its callback handle, so the callback has to be removed
    // before the memory goes.
    stop_cache(s);
    llist_d_remove(&s->links);
    hash_delete_ht(&s->calls);
    delete[] s->bitmap;
    delete s;
}

// ---- Printing ------------------------------------------------------------------------

struct call_sum {
    long calls = 0;
    long secs = 0;
    long usecs = 0;
    long cpu = 0;
    // In a delta, usecs may be negative, and in a total it may exceed a million; adding both parts
    // evens that out. From a snapshot of 1.9 s to 2.1 s the parts are 1 and -800000, giving 0.2 s.
    float elapsed() const {
        return static_cast<float>(secs) + static_cast<float>(usecs) * 0.000001f;
    }
};

// What an entry adds to a print: the period since its snapshot, or all.
call_sum counted(const db_call_counter& e, bool delta) {
    call_sum c;
    c.calls = e.calls;
    c.secs = e.secs;
    c.usecs = e.usecs;
    c.cpu = e.cpu;
    if (delta) {
        c.calls -= e.snap_calls;
        c.secs -= e.snap_secs;
        c.usecs -= e.snap_usecs;
        c.cpu -= e.snap_cpu;
    }
    return c;
}

template <class F>
void for_each_call(db_stats* s, F&& f) {
    hash_scan* scan = nullptr;
    const char* name = nullptr;
    void* data = nullptr;
    while (hash_str_next(s->calls, &scan, &name, &data) == 1)
        f(name, *static_cast<db_call_counter*>(data));
}

// The name column: without "db_", cut to 24 characters and "$".
std::string name_column(const char* name) {
    // "db_start_trans" becomes "start_trans". A cut name has 24 characters plus "$", which just
    // fills the 25-character column of db__stats_print.
    if (std::strncmp(name, "db_", 3) == 0) name += 3;
    std::string n = name;
    if (n.size() > 24) n = n.substr(0, 24) + "$";
    return n;
}

// Combines the engine's counters with the page bitmap that db__stats_cache_callback fills. The
// byte 0xB0 holds the pairs 10, 11, 00, 00: two pages accessed, one of them written. A pair of 01
// adds to neither count.
void print_cache(const db_stats* s) {
    int accesses = 0;
    int redundant = 0;
    int misses = 0;
    if (d_getcachestats(&accesses, &redundant, &misses) != 0) DB_INTERNAL_ERROR();
    long accessed = 0;
    long written = 0;
    // Two bits a page: read, then written.
    for (std::uint32_t i = 0; i < DB_STATS_BITMAP_BYTES; ++i) {
        const unsigned b = s->bitmap[i];
        if (b == 0) continue;
        for (int pair = 0; pair < 4; ++pair) {
            const unsigned bits = (b >> (6 - 2 * pair)) & 3u;
            if (bits & 2u) ++accessed;
            if (bits == 3u) ++written;
        }
    }
    // With no accesses both percentages are set to 100 rather than dividing by zero.
    const float redundant_pct =
        accesses != 0 ? static_cast<float>(redundant) * 100.0f / static_cast<float>(accesses)
                      : 100.0f;
    const float miss_pct =
        accesses != 0 ? static_cast<float>(misses) * 100.0f / static_cast<float>(accesses) : 100.0f;
    std::printf("DBMS buffer statistics:\n");
    std::printf(" %ld accesses (%.1f%% redund.), %ld misses (%.1f%%), %ld pages accessed (%ld "
                "written)\n",
                static_cast<long>(accesses), static_cast<double>(redundant_pct),
                static_cast<long>(misses), static_cast<double>(miss_pct), accessed, written);
}

// ---- Lock statistics ------------------------------------------------------------------

const char* area_name(int area) {
    return area == DB_AREA_OBJECTS ? "usual" : "DO link counts";
}

const char* client_or_unknown(const db_handle* h) {
    return h != nullptr && !h->client_name.empty() ? h->client_name.c_str() : "unknown";
}

const char* db_dir_of(const db_handle* h, const db_stats* s) {
    return h != nullptr ? h->db_dir.c_str() : path_of(s);
}

// Warning 71 when the hold passed the smaller of the handle's lock time-out
// and the "-locks_held" threshold.
void check_hold(const db_stats* s, const db_handle* h, const timeval& held) {
    // With a threshold of 60 and a handle time-out of 30 the limit is 30. Whole seconds are
    // compared, so a hold of 30.9 s passes without a warning and one of 31 s does not.
    int limit = db_stats_state.lock_held_threshold;
    if (h != nullptr && h->engine_lock_timeout < limit) limit = h->engine_lock_timeout;
    if (held.tv_sec <= limit) return;
    imsg_print(IMSG_WARNING, &_db_db_msg_table, DB_MSG_LOCK_HELD, client_or_unknown(h),
               db_debug_string, db_this_call, static_cast<int>(held.tv_sec), s->lock_mode,
               area_name(s->lock_area), db_dir_of(h, s));
}

void accumulate_lock(db_stats* s, int kind, int area, char mode, const timeval& t) {
    const int i = db_stats_lock_index(kind, area, mode);
    // A negative index means there is no slot for this combination, and the sample is dropped.
    if (i >= 0) num_stats_accumulate_d(seconds_of(t), &s->locks[i]);
}

// ---- RPC request copy ------------------------------------------------------------------

void empty_copy() {
    rpc_copy.procedure = 0;
    rpc_copy.count = 0;
}

bool grow(void** block, std::size_t* capacity, std::size_t wanted) {
    if (*capacity >= wanted) return true;
    // When realloc fails the old block stays valid, and block and capacity are left as they were,
    // so the buffer can still be used for smaller requests.
    void* grown = std::realloc(*block, wanted);
    if (grown == nullptr) return false;
    *block = grown;
    *capacity = wanted;
    return true;
}

// The hex text of the copy, or null when its buffer cannot grow.
const char* copy_as_hex() {
    // Grown through a local pointer that is stored back only on success. Three characters a byte
    // plus the terminator always fit, since count does not exceed capacity: the bytes 0a ff need
    // "0a ff ", six characters and one more.
    void* text = rpc_copy.text;
    if (!grow(&text, &rpc_copy.text_capacity, 3 * rpc_copy.capacity + 4)) return nullptr;
    rpc_copy.text = static_cast<char*>(text);
    static const char digits[] = "0123456789abcdef";
    char* p = rpc_copy.text;
    // Groups of four bytes and the rest come out alike: "xx " a byte.
    for (std::size_t i = 0; i < rpc_copy.count; ++i) {
        *p++ = digits[rpc_copy.bytes[i] >> 4];
        *p++ = digits[rpc_copy.bytes[i] & 0xf];
        *p++ = ' ';
    }
    *p = '\0';
    return rpc_copy.text;
}

}  // namespace

// ---- Records ----------------------------------------------------------------------------

db_stats* db__stats_alloc(db_handle* h) {
    auto* s = new (std::nothrow) db_stats{};
    if (s == nullptr) DB_INTERNAL_ERROR();
    s->handle = h;
    // Adding at the end keeps the list oldest first, which is also the order of the export.
    llist_d_insert(&stats_list, s, &s->links, LLIST_D_AT_END);
    return s;
}

// Must run while the handle is still valid, because it copies the names out of it; db__stats_free
// does not. A second call returns at once and keeps the first copies.
void db__stats_pre_free(db_stats* s) {
    DB_ASSERT(s != nullptr);
    if (s->owns_names) return;
    if (s->handle != nullptr) {
        s->db_path = s->handle->db_dir;
        s->client = s->handle->client_name;
    }
    s->handle = nullptr;
    s->owns_names = true;
}

void db__stats_free(db_stats** sp) {
    db_stats* s = *sp;
    *sp = nullptr;
    if (s == nullptr) return;
    // Whatever pre-free did not copy is gone with the handle.
    s->handle = nullptr;
    s->owns_names = true;
    if (db_stats_state.retain) {
        // Kept for the next fetch; the cache callback goes to the next
        // record that asks for it.
        s->closed = 1;
        // The record stays in the list until db__stats_get_all_stats has exported it or
        // db__stats_collect_test sees retain switched off.
        stop_cache(s);
        return;
    }
    really_free(s);
}

// ---- Collection ---------------------------------------------------------------------

void db__stats_collect_test(db_stats* s) {
    DB_ASSERT(s != nullptr);
    if (db_stats_state.collect) {
        if (!s->collecting) {
            new_call_table(s);
            s->collecting = 1;
            s->period_start = now();
        }
        if (db_stats_state.cache) {
            // The first record tested while there is no owner takes the cache statistics; others
            // go without until the owner stops.
            if (cache_owner == nullptr) start_cache(s);
        } else {
            stop_cache(s);
        }
    } else {
        if (s->collecting) {
            // The overall report has to come before the flag is cleared and the table dropped, as
            // db__stats_print needs both.
            db__stats_print(s, 0);
            s->collecting = 0;
            drop_call_table(s);
        }
        db_stats_state.cache = 0;
        stop_cache(s);
    }
    if (previous_retain && !db_stats_state.retain) {
        for_each_record([](db_stats* r) {
            if (r->closed) really_free(r);
        });
    }
    previous_retain = db_stats_state.retain;
}

void db__stats_print_cond(db_stats* s) {
    DB_ASSERT(s != nullptr);
    const int interval = db_stats_state.collect_value;
    // An interval of zero or less means no periodic report.
    if (!s->collecting || interval <= 0) return;
    const timeval t = now();
    if (since(s->period_start, t).tv_sec < interval) return;
    db__stats_print(s, 1);
    // The reading used for the test also starts the new period, so no time falls between two
    // periods.
    s->period_start = t;
}

void db__stats_start_call(db_stats* s, const char* call) {
    DB_ASSERT(s != nullptr);
    if (!s->collecting) return;
    timeval t = now();
    const int interval = db_stats_state.collect_value;
    if (interval != 0 && since(s->period_start, t).tv_sec >= interval) {
        db__stats_print(s, 1);
        s->period_start = t;
    }
    const char* key = nullptr;
    void* data = nullptr;
    if (hash_str_enter(s->calls, call, &key, &data) < 0) return;
    // The table's own key is kept, not the caller's pointer, so call_name lasts as long as the
    // table.
    s->call_name = key;
    s->call_entry = static_cast<db_call_counter*>(data);
    s->call_start = t;
    cpu_times(s->cpu_start);
}

// Charges the time since the last db__stats_start_call to the call's entry and to the record's
// totals. Starting clears the previous name, in effect: after start A, start B, end B, the end of
// A finds no call in progress and counts nothing.
void db__stats_end_call(db_stats* s, const char* call) {
    DB_ASSERT(s != nullptr);
    if (!s->collecting || s->call_name == nullptr) return;
    const timeval t = now();
    clock_t cpu[4];
    cpu_times(cpu);
    db_call_counter* e = s->call_entry;
    if (std::strcmp(call, s->call_name) != 0) {
        imsg_print(IMSG_WARNING, &_db_db_msg_table, DB_MSG_NESTED_CALLS, call, s->call_name);
        void* data = nullptr;
        // On a mismatch the time goes to the entry of the name that ended, provided the table
        // already has one; otherwise it is dropped.
        e = hash_str_lookup(s->calls, call, nullptr, &data) == 1
                ? static_cast<db_call_counter*>(data)
                : nullptr;
    }
    s->call_name = nullptr;
    s->call_entry = nullptr;
    if (e == nullptr) return;
    const timeval d = since(s->call_start, t);
    // User plus system time of this process; the children's slots are left out.
    const auto ticks =
        static_cast<std::int32_t>((cpu[0] - s->cpu_start[0]) + (cpu[1] - s->cpu_start[1]));
    e->calls = wrap_add(e->calls, 1);
    e->secs = wrap_add(e->secs, d.tv_sec);
    e->usecs = wrap_add(e->usecs, d.tv_usec);
    // Both addends are below a million, so one carry is enough: 700000 plus 600000 leaves 300000
    // and adds a second.
    if (e->usecs >= 1000000) {
        e->usecs -= 1000000;
        e->secs = wrap_add(e->secs, 1);
    }
    e->cpu = wrap_add(e->cpu, ticks);
    num_stats_accumulate_i(ticks, &s->cpu);
    num_stats_accumulate_d(seconds_of(d), &s->elapsed);
}

// Checks the name and records nothing. The call stays in progress, so a later db__stats_end_call
// would still count it.
void db__stats_abort_call(db_stats* s, const char* call) {
    DB_ASSERT(s != nullptr);
    if (!s->collecting || s->call_name == nullptr) return;
    if (std::strcmp(call, s->call_name) != 0)
        imsg_print(IMSG_WARNING, &_db_db_msg_table, DB_MSG_NESTED_CALLS, call, s->call_name);
}

// Makes two passes over the table: the first forms the totals that the shares need, the second
// prints the lines and moves the snapshots. With no calls in the period it returns before either
// report line, leaving the snapshots alone.
void db__stats_print(db_stats* s, int delta) {
    DB_ASSERT(s != nullptr);
    if (!s->collecting || db_stats_state.collect_value < 0) return;
    call_sum total;
    for_each_call(s, [&](const char*, const db_call_counter& e) {
        const call_sum c = counted(e, delta != 0);
        total.calls += c.calls;
        total.secs += c.secs;
        total.usecs += c.usecs;
        total.cpu += c.cpu;
    });
    if (total.calls <= 0) return;
    const float tps = static_cast<float>(ticks_per_second());
    const float elapsed = total.elapsed();
    // Ticks become seconds before the division: 50 ticks at 100 a second over 2 s elapsed is 25
    // percent.
    const float cpu_pct =
        elapsed != 0.0f ? static_cast<float>(total.cpu) / tps * 100.0f / elapsed : 0.0f;
    const float ms_per_call = elapsed * 1000.0f / static_cast<float>(total.calls);
    const int pid = static_cast<int>(::getpid());
    imsg_print(IMSG_OK, &_db_db_msg_table, DB_MSG_STATISTICS, delta ? "Delta" : "Overall", pid,
               client_of(s), path_of(s), total.calls, static_cast<double>(ms_per_call),
               static_cast<double>(cpu_pct));
    std::fflush(stdout);
    for_each_call(s, [&](const char* name, db_call_counter& e) {
        const call_sum c = counted(e, delta != 0);
        if (c.calls > 0) {
            const float el = c.elapsed();
            const float n = static_cast<float>(c.calls);
            const float share = elapsed != 0.0f ? el * 100.0f / elapsed : 0.0f;
            const float cpu_ms = static_cast<float>(c.cpu) / tps * 1000.0f / n;
            std::printf(" %-25s:%7ld calls %6.1f ms/call%5.1f%%%6.1f cpu ms/call\n",
                        name_column(name).c_str(), c.calls, static_cast<double>(el * 1000.0f / n),
                        static_cast<double>(share), static_cast<double>(cpu_ms));
        }
        // Moved after overall reports as well as deltas, and for entries that printed no line, so
        // the next delta begins at this report.
        e.snap_calls = e.calls;
        e.snap_secs = e.secs;
        e.snap_usecs = e.usecs;
        e.snap_cpu = e.cpu;
    });
    // The cache figures have no snapshots, so they appear only in the overall report.
    if (!delta && s->cache_collecting) print_cache(s);
    std::fflush(stdout);
    imsg_print(IMSG_OK, &_db_db_msg_table, DB_MSG_END_STATISTICS, pid);
}

void db__stats_zero(db_stats* s) {
    DB_ASSERT(s != nullptr);
    if (s->collecting) {
        // A fresh table also resets the snapshots, so the next delta does not subtract counts from
        // before the reset.
        drop_call_table(s);
        new_call_table(s);
        s->period_start = now();
    }
    if (s->cache_collecting) {
        std::memset(s->bitmap, 0, DB_STATS_BITMAP_BYTES);
        d_zerocachestats();
    }
}

// Marks a page as read or, with a nonzero flag, written. File 9, page 65537 gives slot 65537 and
// read bit 131074, which is mask 0x20 in byte 16384; its write bit is 0x10. Files 8 apart and
// pages 65536 apart share a slot, so the counts can come out low. The slots need 131072 bytes of
// bitmap.
int db__stats_cache_callback(db_stats* s, int flag, int file, std::int64_t page) {
    const std::uint32_t slot =
        (static_cast<std::uint32_t>(file) % 8u) * 65536u +
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(page) % 65536u);
    const std::uint32_t bit = slot * 2u + (flag != 0 ? 1u : 0u);
    s->bitmap[bit >> 3] = static_cast<unsigned char>(s->bitmap[bit >> 3] | (0x80u >> (bit & 7u)));
    return 1;
}

// ---- Lock statistics -------------------------------------------------------------------
// The lock held is tracked whether or not lock statistics are on, so a hold
// that began before they were switched on is measured from its real start.

void db__stats_request_locks(db_stats* s) {
    DB_ASSERT(s != nullptr);
    // Has to come before db__stats_locks_granted, which measures the wait from this time.
    s->lock_request = now();
}

void db__stats_locks_granted(db_stats* s, db_handle* h, int failed, int area, char mode) {
    DB_ASSERT(s != nullptr);
    const timeval t = now();
    const timeval wait = since(s->lock_request, t);
    const bool on = db_stats_state.locks != 0;
    // A failed request is reported however short its wait; a granted one only when its whole
    // seconds exceed the threshold.
    if (on && (failed || wait.tv_sec > db_stats_state.lock_wait_threshold)) {
        imsg_print(IMSG_WARNING, &_db_db_msg_table, DB_MSG_LOCK_WAITED, client_or_unknown(h),
                   static_cast<int>(wait.tv_sec), mode, area_name(area), db_dir_of(h, s));
    }
    if (failed) return;
    // A further grant while a lock is held keeps the first start, so the hold covers the whole
    // time.
    if (s->lock_mode == 0) s->hold_start = t;
    s->lock_mode = mode;
    s->lock_area = area;
    if (on) accumulate_lock(s, DB_STATS_LOCK_WAIT, area, mode, wait);
}

void db__stats_locks_promoted(db_stats* s, db_handle* h, int /*flag*/) {
    DB_ASSERT(s != nullptr);
    const timeval t = now();
    if (s->lock_mode != 0 && db_stats_state.locks) {
        const timeval held = since(s->hold_start, t);
        check_hold(s, h, held);
        // Only a hold in mode 'i' is added to the statistics at promotion. The hold then restarts
        // as 'w', so the time before is not counted again when the lock is freed.
        if (s->lock_mode == 'i') accumulate_lock(s, DB_STATS_LOCK_HOLD, s->lock_area, 'i', held);
    }
    s->lock_mode = 'w';
    s->hold_start = t;
}

void db__stats_locks_freed(db_stats* s, db_handle* h) {
    DB_ASSERT(s != nullptr);
    // Mode 0 means that no lock is held, so a repeated call adds no second hold.
    if (s->lock_mode == 0) return;
    if (db_stats_state.locks) {
        const timeval held = since(s->hold_start, now());
        check_hold(s, h, held);
        accumulate_lock(s, DB_STATS_LOCK_HOLD, s->lock_area, s->lock_mode, held);
    }
    s->lock_mode = 0;
    s->lock_area = 0;
}

// ---- RPC timing --------------------------------------------------------------------------

void db__stats_rpc_start() {
    if (db_stats_state.rpc_timing) rpc_start = now();
}

void db__stats_rpc_copy_Sover(int procedure, const void* bytes, int length) {
    if (!db_stats_state.rpc_timing) return;
    // Emptied before the checks, so that a rejected request or a failed allocation leaves no bytes
    // of an earlier request for db__stats_rpc_end to report.
    empty_copy();
    if (procedure == 0 || bytes == nullptr || length <= 0) return;
    void* block = rpc_copy.bytes;
    if (!grow(&block, &rpc_copy.capacity, static_cast<std::size_t>(length))) return;
    rpc_copy.bytes = static_cast<unsigned char*>(block);
    std::memcpy(rpc_copy.bytes, bytes, static_cast<std::size_t>(length));
    rpc_copy.count = static_cast<std::size_t>(length);
    rpc_copy.procedure = procedure;
}

void db__stats_rpc_end(int /*procedure*/, const void* /*client*/) {
    if (rpc_start.tv_sec == 0 && rpc_start.tv_usec == 0) return;
    if (db_stats_state.rpc_timing) {
        const timeval d = since(rpc_start, now());
        const std::int64_t us = static_cast<std::int64_t>(d.tv_sec) * 1000000 + d.tv_usec;
        // The threshold is in milliseconds and compared in microseconds: with 250, a request is
        // reported from 250001 us on. Without copied bytes there is no report.
        if (us > static_cast<std::int64_t>(db_stats_state.rpc_threshold) * 1000 &&
            rpc_copy.count > 0) {
            if (const char* hex = copy_as_hex()) {
                imsg_print(IMSG_WARNING, &_db_db_msg_table, DB_MSG_RPC_SLOW, rpc_copy.procedure,
                           static_cast<int>(d.tv_sec * 1000 + d.tv_usec / 1000), hex);
            }
        }
        empty_copy();
    }
    // Cleared even if timing was switched off meanwhile, so that an old start cannot be matched
    // with a later end.
    rpc_start = timeval{};
}

// ---- Export ---------------------------------------------------------------------------

int db__stats_get_all_stats(stg_area area, std::uint32_t* count, db_handle_stats_t** stats) {
    std::uint32_t n = 0;
    for_each_record([&](db_stats*) { ++n; });
    *count = n;
    if (n == 0) return 0;
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(db_handle_stats_t);
    if (bytes > UINT32_MAX) DB_INTERNAL_ERROR();
    auto* out = static_cast<db_handle_stats_t*>(stg_alloc(area, static_cast<std::uint32_t>(bytes)));
    if (out == nullptr) DB_INTERNAL_ERROR();
    // A record that is not collecting fills in just its names; its figures stay at these zeros.
    std::memset(out, 0, bytes);
    std::uint32_t i = 0;
    for_each_record([&](db_stats* s) {
        db_handle_stats_t& e = out[i++];
        strutl_cpy_buf(e.db_path, path_of(s), sizeof e.db_path);
        strutl_cpy_buf(e.client, client_of(s), sizeof e.client);
        if (s->collecting) {
            e.elapsed = s->elapsed;
            e.cpu = s->cpu;
            std::memcpy(e.locks, s->locks, sizeof e.locks);
        }
        // A closed record is exported once and then freed. This is possible inside the walk
        // because for_each_record has already fetched the next element.
        if (s->closed) really_free(s);
    });
    *stats = out;
    return 0;
}

// ---- Test support ---------------------------------------------------------------------

void db_stats_set_clock_for_test(void (*clock)(timeval*)) {
    test_clock = clock;
}

// Frees only the closed records; open ones still belong to their handles and stay in the list. The
// request buffers are emptied but kept for reuse.
void db_stats_reset_for_test() {
    for_each_record([](db_stats* r) {
        if (r->closed) really_free(r);
    });
    empty_copy();
    rpc_start = timeval{};
    previous_retain = 0;
    test_clock = nullptr;
}
