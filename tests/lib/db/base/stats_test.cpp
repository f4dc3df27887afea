// Statistics of the database handles on real databases of both schemas:
// per-call reports and their intervals, the name column, nested calls, the
// page-cache statistics and bitmap, lock waits and holds (with a second
// process), slow RPC requests, and the export of every record with
// "-retain".
#include "base/stats/stats.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/conf/conf.h"
#include "db_fixture.h"
#include "engine/engine.h"
#include "ks/ks_product.h"
#include "base/trans/trans.h"

namespace {

// The time the statistics see while fake_clock is installed. It moves only when a test advances
// it, so a call that doesn't advance it takes exactly no time, and sums and averages can be
// compared exactly.
timeval fake_now{1000000, 0};
void fake_clock(timeval* tv) {
    *tv = fake_now;
}
// Whole seconds are carried out of tv_usec so that it stays below 1000000. From a tv_usec of 0,
// 62003000 adds 62 seconds and leaves 3000. The carry works for forward steps only, and the
// longest hold tested, 100000 seconds, is 10^11 microseconds, which needs a 64-bit long.
void advance_us(long us) {
    fake_now.tv_usec += us;
    fake_now.tv_sec += fake_now.tv_usec / 1000000;
    fake_now.tv_usec %= 1000000;
}
void advance_ms(long ms) {
    advance_us(ms * 1000);
}

// The configuration reader has a clock of its own, in whole seconds. Advancing fake_now leaves it
// alone, so long fake calls and pauses don't bring a new check of db.conf nearer; reload() moves
// it.
std::time_t conf_now = 5000000;
std::time_t conf_clock() {
    return conf_now;
}

// Each search resumes one character after the last hit, so overlapping matches count too. The
// tests use it to prove that a message came exactly once, which a plain find could not show.
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Fixture of all the statistics tests, run once per schema. Each test writes db.conf first and
// then opens its handles. A handle local to the test body is gone before TearDown resets the
// statistics, and env, being a member, is destroyed last.
class Stats : public ::testing::TestWithParam<int> {
protected:
    // Both clocks are set back and installed afresh for each test. The two tests that wait for
    // real locks switch the statistics to the real clock with a null pointer, and a test running
    // after them in the same process must not inherit that.
    void SetUp() override {
        ks_system_init();
        db_stats_reset_for_test();
        fake_now = {1000000, 0};
        db_stats_set_clock_for_test(fake_clock);
        conf_now = 5000000;
        db_conf_set_clock_for_test(conf_clock);
    }
    void TearDown() override { db_stats_reset_for_test(); }

    db_test::environment env;
    int schema() const { return GetParam(); }
    db_test::qib::options opts(const char* client = "tester") const {
        db_test::qib::options o;
        o.schema = schema();
        o.client = client;
        return o;
    }

    // A new db.conf, read at once (the reader's next check is due).
    void reload(const std::string& text) {
        // Static, so it keeps growing over all the tests of the process: each new db.conf gets a
        // modification time that no earlier reload used, even when two are written within the same
        // real second.
        static std::time_t mtime = 7000;
        env.write_db_conf(text);
        // The elements of a braced list are evaluated left to right, so the increment comes first
        // and both times get the new value: 7001 for both on the first call.
        const struct timeval tv[2] = {{++mtime, 0}, {mtime, 0}};
        ::utimes(env.db_conf().c_str(), tv);
        // The clock has to move before the options are asked for, or the new text could go unread
        // until a later check.
        conf_now += 61;
        get_config_options();
    }

    // A public call of the name that takes `ms` milliseconds.
    static int timed_call(db_handle* h, const char* name, long ms = 10) {
        // The body does nothing but move the fake clock, so the time measured between the start
        // and the end of the call is exactly `ms`. The name is passed with its "db_" prefix, which
        // the reports then drop.
        return db::call(h, db::free_call(name), {}, [&](auto) {
            advance_ms(ms);
            return DB_OK;
        });
    }

    // Exports all the records and copies them out. The path and client texts lie inside each
    // entry, so the copies stay valid after the area that held the array is deleted.
    static std::vector<db_handle_stats_t> fetch() {
        stg_area area = stg_create_area(8192);
        // A value that no test expects: with no records the function still has to store 0 here,
        // while it has to leave the array pointer as it was.
        std::uint32_t n = 12345;
        db_handle_stats_t* untouched = nullptr;
        db_handle_stats_t* array = untouched;
        EXPECT_EQ(db__stats_get_all_stats(area, &n, &array), 0);
        std::vector<db_handle_stats_t> v;
        if (n > 0) {
            EXPECT_NE(array, nullptr);
            v.assign(array, array + n);
        } else {
            EXPECT_EQ(array, untouched);
        }
        stg_delete_area(&area);
        return v;
    }
};

// The per-call line of a call in a report ("" when it has none).
std::string line_of(const std::string& report, const std::string& column) {
    // A hit counts only at the start of a line, behind the one blank that begins each call's line;
    // a hit in the middle of a line is passed over. The column is only a prefix, so a test may
    // pass a name alone or a name with its counts and times, and "alpha" would also find a longer
    // name beginning with it.
    const std::string start = " " + column;
    for (std::size_t at = 0; (at = report.find(start, at)) != std::string::npos; ++at) {
        if (at > 0 && report[at - 1] != '\n') continue;
        const std::size_t end = report.find('\n', at);
        return report.substr(at, end - at);
    }
    return "";
}

// The first line of a report, taken apart. The average stays text, as printed, so that a
// comparison covers its rounding to one decimal too. The kind is "Delta" or "Overall".
struct header {
    bool found = false;
    std::string kind, client, qib;
    int pid = 0;
    long calls = 0;
    std::string ms_per_call;
};

// Takes the first header in the text, so a test that expects just one report has to count them
// separately. The client may be empty but can't contain blanks. The cpu share is checked for its
// form only and not handed back.
header header_of(const std::string& report) {
    static const std::regex re(
        R"((Delta|Overall) statistics \(pid (\d+) client (\S*) QIB (\S+)\), (\d+) calls, )"
        R"(([0-9.]+) ms/call, [0-9.]+% cpu)");
    std::smatch m;
    header h;
    // With no header the fields keep their defaults, so a comparison of the kind or the client
    // fails with an empty string instead of reading a match that isn't there.
    if (!std::regex_search(report, m, re)) return h;
    h.found = true;
    h.kind = m[1];
    h.pid = std::stoi(m[2]);
    h.client = m[3];
    h.qib = m[4];
    h.calls = std::stol(m[5]);
    h.ms_per_call = m[6];
    return h;
}

// ---- Per-call reports -------------------------------------------------------------------

TEST_P(Stats, CollectZeroPrintsOnlyTheOverallReportAtClose) {
    // An interval of 0 collects without periodic reports. The fake pauses below add up to 3000
    // seconds between calls, and still nothing may be printed before the close.
    env.write_db_conf("-collect 0\n");
    db_test::qib q(env, opts());
    std::string during;
    {
        db_test::output_capture cap;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(timed_call(q.h, "db_alpha"), DB_OK);
            advance_ms(1000 * 1000);  // no interval: no delta report ever
        }
        // One call of 30 ms weighs as much as the three of 10 ms, which gives each name half of
        // the 60 ms in total.
        EXPECT_EQ(timed_call(q.h, "db_beta", 30), DB_OK);
        during = cap.finish();
    }
    EXPECT_EQ(during, "");
    db_test::output_capture cap;
    q.close();
    const std::string report = cap.finish();
    const header h = header_of(report);
    ASSERT_TRUE(h.found) << report;
    EXPECT_EQ(h.kind, "Overall");
    EXPECT_EQ(h.pid, ::getpid());
    EXPECT_EQ(h.client, "tester");
    EXPECT_EQ(h.qib, q.dir);
    // alpha 3 × 10 ms and beta 30 ms are all the time there was.
    EXPECT_NE(line_of(report, "alpha                    :      3 calls   10.0 ms/call 50.0%"), "")
        << report;
    EXPECT_NE(line_of(report, "beta                     :      1 calls   30.0 ms/call 50.0%"), "")
        << report;
    EXPECT_NE(line_of(report, "close_db                 :      1 calls    0.0 ms/call  0.0%"), "")
        << report;
    // The average is taken over all calls, including those of opening and closing, which took no
    // fake time. Their number is read from the header instead of being fixed here: with 6 calls,
    // for example, 60 ms would print as 10.0.
    char per_call[32];
    std::snprintf(per_call, sizeof per_call, "%.1f", 60.0f / static_cast<float>(h.calls));
    EXPECT_EQ(h.ms_per_call, per_call);
    EXPECT_NE(report.find("End statistics (pid " + std::to_string(::getpid()) + ")\n"),
              std::string::npos);
    EXPECT_EQ(report.find("Delta"), std::string::npos);
    EXPECT_EQ(report.find("DBMS buffer statistics"), std::string::npos);
}

// A negative interval silences the reports but not the counting, so the figures can be seen only
// through the export.
TEST_P(Stats, ANegativeIntervalCollectsAndPrintsNothing) {
    env.write_db_conf("-collect -1\n");
    db_test::qib q(env, opts());
    db_test::output_capture cap;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(timed_call(q.h, "db_alpha", 250), DB_OK);
        advance_ms(100 * 1000);
    }
    // Even a report asked for directly stays silent. The fetch has to come before the close,
    // because without "-retain" the entry of a closed handle is gone.
    db__stats_print(q.h->stats, 0);
    const std::vector<db_handle_stats_t> all = fetch();
    q.close();
    EXPECT_EQ(cap.finish(), "");
    ASSERT_EQ(all.size(), 1u);
    // Collected all the same: three calls of a quarter second, the others
    // (open's transaction, the fetch-free frame steps) of none.
    EXPECT_GE(all[0].elapsed.count, 3);
    // The accumulators are in seconds: 3 × 250 ms is 0.75, with a longest call of 0.25.
    EXPECT_DOUBLE_EQ(all[0].elapsed.sum, 0.75);
    EXPECT_DOUBLE_EQ(all[0].elapsed.max, 0.25);
    EXPECT_EQ(all[0].cpu.count, all[0].elapsed.count);
}

// With an interval of 10 seconds no timer prints the report; the next call after the interval does
// it as it starts. Up to the first db_gamma 5000 + 5000 ms of pauses and 10 + 20 ms of calls have
// passed, 10.03 seconds in all.
TEST_P(Stats, APeriodicDeltaReportShowsTheCallsOfItsPeriod) {
    env.write_db_conf("-collect 10\n");
    db_test::qib q(env, opts());
    db_test::output_capture cap;
    EXPECT_EQ(timed_call(q.h, "db_alpha"), DB_OK);
    advance_ms(5000);
    EXPECT_EQ(timed_call(q.h, "db_beta", 20), DB_OK);
    const std::string quiet = cap.finish();
    EXPECT_EQ(quiet, "");
    advance_ms(5000);  // ten seconds since the period started, with the calls' time
    db_test::output_capture cap2;
    // The first of these two calls brings the report out before it is counted itself, so gamma is
    // absent from it. The second comes only 10 ms later and must not print another.
    EXPECT_EQ(timed_call(q.h, "db_gamma"), DB_OK);
    EXPECT_EQ(timed_call(q.h, "db_gamma"), DB_OK);
    const std::string first = cap2.finish();
    const header h = header_of(first);
    ASSERT_TRUE(h.found) << first;
    EXPECT_EQ(h.kind, "Delta");
    EXPECT_NE(line_of(first, "alpha                    :      1 calls   10.0 ms/call"), "")
        << first;
    EXPECT_NE(line_of(first, "beta                     :      1 calls   20.0 ms/call"), "")
        << first;
    EXPECT_EQ(line_of(first, "gamma"), "") << first;
    EXPECT_EQ(count_of(first, "Delta statistics (pid"), 1);
    EXPECT_EQ(count_of(first, "End statistics (pid"), 1);
    // The next period shows only what came after the report.
    advance_ms(10000);
    db_test::output_capture cap3;
    EXPECT_EQ(timed_call(q.h, "db_delta"), DB_OK);
    const std::string second = cap3.finish();
    EXPECT_EQ(header_of(second).kind, "Delta");
    // Both gamma calls fall in this period and make up all of its time. The percentage has a fixed
    // width of five characters with no blank before it, so "100.0%" touches "ms/call" while "
    // 50.0%" appears to be set apart.
    EXPECT_NE(line_of(second, "gamma                    :      2 calls   10.0 ms/call100.0%"), "")
        << second;
    EXPECT_EQ(line_of(second, "alpha"), "") << second;
    EXPECT_EQ(line_of(second, "delta"), "") << second;
}

// An overall print also moves the starting point of the next delta. Only the beta calls of 40 and
// 20 ms come after it, so the delta has 2 calls with an average of 30.0 ms, and alpha has no line
// at all.
TEST_P(Stats, ADeltaPrintAfterAnOverallPrintShowsOnlyTheNewerCalls) {
    env.write_db_conf("-collect 0\n");
    db_test::qib q(env, opts());
    EXPECT_EQ(timed_call(q.h, "db_alpha"), DB_OK);
    EXPECT_EQ(timed_call(q.h, "db_beta"), DB_OK);
    {
        db_test::output_capture cap;
        // The second argument chooses the report: 0 for everything since the table was started, 1
        // for what came after the last print.
        db__stats_print(q.h->stats, 0);
        const std::string overall = cap.finish();
        EXPECT_EQ(header_of(overall).kind, "Overall");
        EXPECT_NE(line_of(overall, "alpha"), "");
        EXPECT_NE(line_of(overall, "beta"), "");
    }
    EXPECT_EQ(timed_call(q.h, "db_beta", 40), DB_OK);
    EXPECT_EQ(timed_call(q.h, "db_beta", 20), DB_OK);
    db_test::output_capture cap;
    db__stats_print(q.h->stats, 1);
    const std::string delta = cap.finish();
    const header h = header_of(delta);
    EXPECT_EQ(h.kind, "Delta");
    EXPECT_EQ(h.calls, 2);
    EXPECT_EQ(h.ms_per_call, "30.0");
    EXPECT_NE(line_of(delta, "beta                     :      2 calls   30.0 ms/call100.0%"), "")
        << delta;
    EXPECT_EQ(line_of(delta, "alpha"), "") << delta;
    // Nothing new: nothing printed at all.
    {
        db_test::output_capture again;
        db__stats_print(q.h->stats, 1);
        EXPECT_EQ(again.finish(), "");
    }
    // Zeroing restarts the table: the overall report has nothing either.
    db__stats_zero(q.h->stats);
    // The captures in this test are finished one by one, and each print has its own, so that an
    // empty text proves that this very print said nothing.
    db_test::output_capture zeroed;
    db__stats_print(q.h->stats, 0);
    EXPECT_EQ(zeroed.finish(), "");
    EXPECT_EQ(timed_call(q.h, "db_gamma"), DB_OK);
    db_test::output_capture after;
    db__stats_print(q.h->stats, 0);
    const std::string restarted = after.finish();
    // One call exactly: neither the calls from before the zeroing nor those of opening the handle
    // come back.
    EXPECT_EQ(header_of(restarted).calls, 1) << restarted;
    EXPECT_NE(line_of(restarted, "gamma"), "");
}

TEST_P(Stats, TheNameColumnDropsTheDbPrefixAndCutsPast24CharactersWithADollar) {
    env.write_db_conf("-collect 0\n");
    db_test::qib q(env, opts());
    struct row {
        const char* call;
        const char* column;  // the line up to the colon
    };
    // The column is always 25 characters wide: up to 24 of the name, then either a "$" for a cut
    // name or blanks. "plain_name" has 10 characters and gets 15 blanks. "db_" leaves an empty
    // name, which still gets a line of its own.
    const row rows[] = {
        {"db_obj_next_trtype_legacy_candidates", "obj_next_trtype_legacy_c$:"},
        {"db_abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx :"},   // 24: kept whole
        {"db_abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwx$:"},  // 25: cut
        {"plain_name", "plain_name               :"},
        {"db_", "                         :"},
    };
    for (const row& r : rows) EXPECT_EQ(timed_call(q.h, r.call), DB_OK);
    db_test::output_capture cap;
    db__stats_print(q.h->stats, 0);
    const std::string report = cap.finish();
    // The line break and the blank in front tie the name to the start of a line, and the count
    // behind the colon shows that the five names were kept apart, each with its single call.
    for (const row& r : rows)
        EXPECT_NE(report.find(std::string("\n ") + r.column + "      1 calls   10.0 ms/call"),
                  std::string::npos)
            << r.call << "\n"
            << report;
}

TEST_P(Stats, RemovingCollectPrintsTheOverallReportAndStops) {
    env.write_db_conf("-collect 0\n-cache\n");
    db_test::qib q(env, opts());
    EXPECT_EQ(timed_call(q.h, "db_alpha"), DB_OK);
    // The new options take effect on the handle at its next call, not here. That call, db_beta,
    // first prints what was collected and switches collection off, so its own time is not counted.
    reload("-retain\n");
    db_test::output_capture cap;
    EXPECT_EQ(timed_call(q.h, "db_beta"), DB_OK);
    const std::string stopped = cap.finish();
    EXPECT_EQ(header_of(stopped).kind, "Overall") << stopped;
    EXPECT_NE(line_of(stopped, "alpha"), "");
    EXPECT_EQ(line_of(stopped, "beta"), "");  // beta ran after collection stopped
    EXPECT_EQ(q.h->stats->collecting, 0);
    EXPECT_EQ(q.h->stats->cache_collecting, 0);
    EXPECT_EQ(db_stats_state.cache, 0);
    // The overall report has already been printed when collection stopped, so the close must not
    // print it a second time.
    db_test::output_capture at_close;
    q.close();
    EXPECT_EQ(at_close.finish(), "");
}

// Traces what happens when the name that ends or aborts a call differs from the one that started
// it. A mismatch prints a warning with the ending name first and the current name second.
TEST_P(Stats, NestedCallsWarn25AndAnImplicitReadTransactionIsNotCountedInItsCall) {
    env.write_db_conf("-collect 0\n");
    db_test::qib q(env, opts());
    db_stats* s = q.h->stats;
    {
        db_test::output_capture cap;
        // A read call outside a transaction: its own time, and the nested
        // transaction start counted as a call of its own, without a warning.
        EXPECT_EQ(db::call(q.h, db::read_call("db_reader"), {},
                           [&](auto) {
                               advance_ms(7);
                               return DB_OK;
                           }),
                  DB_OK);
        // The read transaction that the call opened by itself is still open when the call returns,
        // so it has to be ended here.
        EXPECT_EQ(db_end_trans(q.h), DB_OK);
        EXPECT_EQ(cap.finish(), "");
    }
    db__stats_start_call(s, "db_outer");
    {
        db_test::output_capture cap;
        db__stats_abort_call(s, "db_outer");  // the same name: quiet
        db__stats_abort_call(s, "db_other");
        EXPECT_EQ(count_of(cap.finish(), "Nested libdb calls (db_other, db_outer)"), 1);
    }
    // Aborting does not end the current call, neither under its own name nor under another:
    // db_outer stays current and its time goes on.
    EXPECT_STREQ(s->call_name, "db_outer");
    advance_ms(4);
    {
        db_test::output_capture cap;
        // db_reader has counters from its earlier call, so the 4 ms since db_outer started go to
        // it: 7 + 4 ms over 2 calls gives the 5.5 ms checked below. The mismatched end also clears
        // the current call, which is why db_outer has to be started again.
        db__stats_end_call(s, "db_reader");  // charged to the ending name's counters
        EXPECT_EQ(count_of(cap.finish(), "Nested libdb calls (db_reader, db_outer)"), 1);
    }
    db__stats_start_call(s, "db_outer");
    {
        db_test::output_capture cap;
        db__stats_end_call(s, "db_never_started");  // no counters: nothing counted
        EXPECT_EQ(count_of(cap.finish(), "Nested libdb calls (db_never_started, db_outer)"), 1);
    }
    {
        db_test::output_capture cap;
        db__stats_end_call(s, "db_outer");  // no call is current any more
        EXPECT_EQ(cap.finish(), "");
    }
    db_test::output_capture cap;
    db__stats_print(s, 0);
    const std::string report = cap.finish();
    EXPECT_NE(line_of(report, "reader                   :      2 calls    5.5 ms/call"), "")
        << report;
    EXPECT_NE(line_of(report, "start_trans"), "") << report;
    // db_outer was started twice but never ended while it was current, so it has no counted call
    // and no line.
    EXPECT_EQ(line_of(report, "outer"), "") << report;
    EXPECT_EQ(line_of(report, "never_started"), "") << report;
}

// ---- Page-cache statistics ------------------------------------------------------------

struct bitmap_counts {
    long accessed = 0, written = 0;
};
// Recounts the bitmap independently of the report. Each page has a pair of bits, the even one for
// an access and the odd one for a write; a byte of 0xc0 is one page accessed and written, while
// 0x40 alone counts as nothing. The loop reads 2^21 bits, so the bitmap must be at least 262144
// bytes long.
bitmap_counts counts_of(const unsigned char* bitmap) {
    bitmap_counts c;
    for (std::uint32_t bit = 0; bit < (1u << 21); bit += 2) {
        const bool read = bitmap[bit >> 3] & (0x80u >> (bit & 7));
        const bool wrote = bitmap[(bit + 1) >> 3] & (0x80u >> ((bit + 1) & 7));
        if (read) ++c.accessed;
        if (read && wrote) ++c.written;
    }
    return c;
}

TEST_P(Stats, ThePageBitmapHasTwoBitsAPageMostSignificantFirst) {
    env.write_db_conf("-collect 0\n-cache\n");
    db_test::qib q(env, opts());
    db_stats* s = q.h->stats;
    ASSERT_EQ(s->cache_collecting, 1);
    ASSERT_EQ(d_cachecallback(nullptr, nullptr), 0);  // the engine's traffic stays out
    // Opening the database may have set bits already. They are cleared after the engine's callback
    // is removed, so that from here on only the calls below can set any.
    std::memset(s->bitmap, 0, DB_STATS_BITMAP_BYTES);
    struct row {
        int flag, file;
        std::int64_t page;
        std::uint32_t byte;
        unsigned mask;
    };
    // The bit is ((file mod 8) × 65536 + page mod 65536) × 2 + flag, its byte is bit / 8 and its
    // mask 0x80 >> (bit mod 8). For flag 1, file 9, page 65537 this is (65536 + 1) × 2 + 1 =
    // 131075, so byte 16384 and mask 0x10.
    const row rows[] = {
        {0, 0, 0, 0, 0x80},
        {1, 0, 0, 0, 0x40},
        {0, 0, 3, 0, 0x02},
        {1, 0, 3, 0, 0x01},
        {0, 1, 0, 16384, 0x80},                            // file 1 starts at bit 131072
        {1, 9, 65537, 16384, 0x10},                        // file 9 is file 1, page 65537 is 1
        {1, 7, 65535, 131071, 0x01},                       // the highest bit ever set
        {0, 2, (std::int64_t{1} << 40) + 5, 32769, 0x20},  // page mod 65536
    };
    for (const row& r : rows) {
        EXPECT_EQ(db__stats_cache_callback(s, r.flag, r.file, r.page), 1);
        EXPECT_EQ(s->bitmap[r.byte] & r.mask, r.mask) << r.file << " " << r.page;
    }
    // All bytes that no row names must still be 0, so a bit set in a wrong place is found as well.
    // The first bad byte ends the test instead of flooding the output.
    std::set<std::uint32_t> touched;
    for (const row& r : rows) touched.insert(r.byte);
    for (std::uint32_t i = 0; i < DB_STATS_BITMAP_BYTES; ++i)
        if (touched.count(i) == 0) {
            ASSERT_EQ(s->bitmap[i], 0) << i;
        }
    // Four rows fall into byte 0: 0x80, 0x40, 0x02 and 0x01 together give 0xc3. A later bit must
    // not wipe out an earlier one.
    EXPECT_EQ(s->bitmap[0], 0xc3);
}

// Every page the engine reports goes to the record's callback, and is noted.
struct spy {
    db_stats* s;
    std::vector<std::array<std::int64_t, 3>> seen;  // flag, file, page
};
// A global, because the engine is given its address and calls back through it during later
// database work.
spy the_spy;
void spy_callback(void* handle, int flag, int file, std::int64_t page) {
    auto* sp = static_cast<spy*>(handle);
    sp->seen.push_back({flag, file, page});
    // Passing the page on keeps the record's bitmap filling while the spy is installed in place of
    // the record's own callback; without this there would be nothing to compare with the pages
    // seen.
    db__stats_cache_callback(sp->s, flag, file, page);
}

TEST_P(Stats, OnlyTheFirstOfTwoHandlesHasBufferStatisticsAndItsBitmapMatchesTheEnginesPages) {
    env.write_db_conf("-collect 0\n-cache\n");
    db_test::qib a(env, opts("first"));
    db_test::qib b(env, opts("second"));
    ASSERT_EQ(a.h->stats->cache_collecting, 1);
    ASSERT_EQ(b.h->stats->cache_collecting, 0);
    // Stores a number in one transaction and reads it back in the next, so the pages are both
    // written and read. The read opens its own transaction, which the last db_end_trans closes. A
    // failed ASSERT leaves only this lambda, not the test.
    auto work = [&](db_test::qib& q, std::uint32_t gen) {
        ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
        ASSERT_EQ(db_dl_utl_set_db_gen_num(q.h, gen), DB_OK);
        ASSERT_EQ(db_end_trans(q.h), DB_OK);
        std::uint32_t n = 0;
        ASSERT_EQ(db_get_db_gen_num(q.h, &n), DB_OK);
        ASSERT_EQ(db_end_trans(q.h), DB_OK);
        EXPECT_EQ(n, gen);
    };
    work(a, 11);
    work(b, 12);
    // The report's page counts are the bitmap's.
    {
        db_test::output_capture cap;
        db__stats_print(a.h->stats, 0);
        const std::string report = cap.finish();
        static const std::regex re(
            R"(DBMS buffer statistics:\n (\d+) accesses \([0-9.]+% redund\.\), (\d+) misses )"
            R"(\([0-9.]+%\), (\d+) pages accessed \((\d+) written\)\n)");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(report, m, re)) << report;
        // Counted after the print, which therefore must leave the bitmap as it was. The four
        // groups are accesses, misses, distinct pages accessed and pages written.
        const bitmap_counts c = counts_of(a.h->stats->bitmap);
        EXPECT_GT(std::stol(m[1]), 0);
        EXPECT_EQ(std::stol(m[3]), c.accessed);
        EXPECT_EQ(std::stol(m[4]), c.written);
        EXPECT_LE(std::stol(m[3]), std::stol(m[2]));  // a page read is a miss
    }
    // The pages the engine names, and no others, are in the bitmap.
    db__stats_zero(a.h->stats);
    // The record is zeroed and the spy starts empty with no database work in between, so both
    // begin at the same point. Work on both handles follows, since the callback notes the pages of
    // either one in the first handle's bitmap.
    the_spy = spy{a.h->stats, {}};
    ASSERT_EQ(d_cachecallback(spy_callback, &the_spy), 0);
    work(a, 13);
    work(b, 14);
    ASSERT_FALSE(the_spy.seen.empty());
    std::vector<unsigned char> expected(DB_STATS_BITMAP_BYTES);
    bool wrote = false;
    for (const auto& [flag, file, page] : the_spy.seen) {
        // The position is worked out here a second time instead of through the tested function.
        // File 1, page 3, written: (65536 + 3) × 2 + 1 = 131079, which is byte 16384, mask 0x01.
        const std::uint32_t bit =
            static_cast<std::uint32_t>(((file % 8) * 65536 + page % 65536) * 2 + flag);
        expected[bit / 8] |= static_cast<unsigned char>(0x80 >> (bit % 8));
        wrote = wrote || flag == 1;
    }
    // Makes sure that the run contained at least one write; otherwise the odd bits would be
    // compared without ever having been set.
    EXPECT_TRUE(wrote);
    EXPECT_EQ(std::memcmp(expected.data(), a.h->stats->bitmap, expected.size()), 0);
    ASSERT_EQ(d_cachecallback(nullptr, nullptr), 0);
    EXPECT_EQ(a.check(), "");
    EXPECT_EQ(b.check(), "");
    // The second handle's report has none; the first's has.
    db_test::output_capture cap_b;
    // The second handle closes first, while the first still owns the buffer statistics. In the
    // other order it could take them over and print them itself.
    b.close();
    const std::string second = cap_b.finish();
    EXPECT_EQ(header_of(second).client, "second");
    EXPECT_EQ(second.find("DBMS buffer statistics"), std::string::npos) << second;
    db_test::output_capture cap_a;
    a.close();
    const std::string first = cap_a.finish();
    EXPECT_EQ(header_of(first).client, "first");
    EXPECT_NE(first.find("DBMS buffer statistics"), std::string::npos) << first;
}

// Only one record at a time has the page-cache statistics. Once the owner has closed, the other
// record takes them over at its next call, and dropping "-cache" later ends them without ending
// the collection of calls.
TEST_P(Stats, CacheStatisticsPassToTheNextRecordWhenTheirOwnerCloses) {
    env.write_db_conf("-collect 0\n-cache\n");
    db_test::qib a(env, opts("first"));
    db_test::qib b(env, opts("second"));
    EXPECT_EQ(b.h->stats->cache_collecting, 0);
    a.close();
    EXPECT_EQ(timed_call(b.h, "db_alpha"), DB_OK);
    EXPECT_EQ(b.h->stats->cache_collecting, 1);
    reload("-collect 0\n");  // "-cache" gone: the owner stops
    EXPECT_EQ(timed_call(b.h, "db_alpha"), DB_OK);
    EXPECT_EQ(b.h->stats->cache_collecting, 0);
    EXPECT_EQ(b.h->stats->collecting, 1);
}

// ---- Lock statistics -------------------------------------------------------------------

TEST_P(Stats, AHoldBeyondTheThresholdWarns71AtPromotionOrRelease) {
    struct row {
        const char* conf;
        int lock_timeout;  // the seam's; -1 the setting (240)
        int kind, area;
        long held_s;
        const char* warning;  // expected text, or null
    };
    // The hold has to be longer than the limit: 5 seconds against a limit of 5 is quiet, 6 is not.
    // An update takes an "i" lock in the usual area but a "w" lock at once in the DO link area,
    // and a read takes "r" in either.
    const row rows[] = {
        {"-locks_held 5\n", -1, DB_TRANS_UPDATE, DB_AREA_OBJECTS, 5, nullptr},
        {"-locks_held 5\n", -1, DB_TRANS_UPDATE, DB_AREA_OBJECTS, 6,
         "\"tester\" cmd:  db: db_end_trans held for 6 seconds a \"i\" lock in the usual area in "},
        {"-locks_held 5\n", -1, DB_TRANS_READ, DB_AREA_DO_LINKS, 7,
         "\"tester\" cmd:  db: db_end_trans held for 7 seconds a \"r\" lock in the DO link counts "
         "area in "},
        {"-locks_held 5\n", -1, DB_TRANS_UPDATE, DB_AREA_DO_LINKS, 6,
         "\"tester\" cmd:  db: db_end_trans held for 6 seconds a \"w\" lock in the DO link counts "
         "area in "},
        // The handle's lock time-out is the limit when it is the smaller.
        {"-locks_held\n", 2, DB_TRANS_READ, DB_AREA_OBJECTS, 3,
         "\"tester\" cmd:  db: db_end_trans held for 3 seconds a \"r\" lock in the usual area in "},
        {"-locks_held\n", 2, DB_TRANS_READ, DB_AREA_OBJECTS, 2, nullptr},
        // Without lock statistics nothing is said.
        {"", -1, DB_TRANS_READ, DB_AREA_OBJECTS, 100000, nullptr},
    };
    for (const row& r : rows) {
        // Forgetting the configuration makes the next open read the new file, although the conf
        // clock has not moved. The lock time-out, too, is set before the handle is opened.
        db_conf_reset_for_test();
        env.write_db_conf(r.conf);
        db_trans_set_lock_timeout_for_test(r.lock_timeout);
        db_test::qib q(env, opts());
        ASSERT_EQ(db_start_trans(q.h, r.kind, r.area), DB_OK);
        advance_ms(r.held_s * 1000);
        db_test::output_capture cap;
        ASSERT_EQ(db_end_trans(q.h), DB_OK);
        const std::string printed = cap.finish();
        if (r.warning == nullptr) {
            EXPECT_EQ(printed, "") << r.conf << r.held_s;
        } else {
            // Exactly one warning: at the end of an update in the usual area the "i" lock gives
            // way to a "w" lock, but that one is held for no fake time and must not be reported as
            // well.
            EXPECT_EQ(count_of(printed, std::string(r.warning) + q.dir + "!\n"), 1)
                << r.conf << r.held_s << "\n"
                << printed;
        }
        EXPECT_EQ(q.check(), "");
    }
}

// An interval of -1 collects the figures without printing reports. Opening the handle takes locks
// of its own, so the counts are compared with those fetched beforehand.
TEST_P(Stats, WaitsAndHoldsGoToTheAccumulatorsOfTheirAreaAndMode) {
    env.write_db_conf("-collect -1\n-locks_wait\n");
    db_test::qib q(env, opts());
    const std::vector<db_handle_stats_t> before = fetch();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    advance_ms(3000);
    ASSERT_EQ(db_end_trans(q.h), DB_OK);  // 3 s intent, then the write lock for no time
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_DO_LINKS), DB_OK);
    advance_ms(1500);
    // Aborting the transaction ends the hold just as a normal end does, and its 1.5 seconds are
    // counted.
    ASSERT_EQ(db_abort_trans(q.h), DB_OK);
    const std::vector<db_handle_stats_t> after = fetch();
    ASSERT_EQ(after.size(), 1u);
    auto grew = [&](int i) { return after[0].locks[i].count - before[0].locks[i].count; };
    const int wait_1i = db_stats_lock_index(DB_STATS_LOCK_WAIT, 1, 'i');
    const int wait_1w = db_stats_lock_index(DB_STATS_LOCK_WAIT, 1, 'w');
    const int wait_2r = db_stats_lock_index(DB_STATS_LOCK_WAIT, 2, 'r');
    const int hold_1i = db_stats_lock_index(DB_STATS_LOCK_HOLD, 1, 'i');
    const int hold_1w = db_stats_lock_index(DB_STATS_LOCK_HOLD, 1, 'w');
    const int hold_2r = db_stats_lock_index(DB_STATS_LOCK_HOLD, 2, 'r');
    // The index is 0 for a wait or 6 for a hold, plus 3 for area 2, plus 0, 1 or 2 for "r", "w" or
    // "i". A hold of "i" in area 1 is thus 6 + 0 + 2 = 8, and the twelve numbers cover all
    // combinations.
    EXPECT_EQ((std::vector<int>{wait_1i, wait_1w, wait_2r, hold_1i, hold_1w, hold_2r}),
              (std::vector<int>{2, 1, 3, 8, 7, 9}));
    for (int i = 0; i < 12; ++i) {
        const bool used = i == wait_1i || i == wait_1w || i == wait_2r || i == hold_1i ||
                          i == hold_1w || i == hold_2r;
        // A lock granted at once still counts as a wait, of no time. The places that neither
        // transaction used must not have grown.
        EXPECT_EQ(grew(i), used ? 1 : 0) << i;
    }
    EXPECT_DOUBLE_EQ(after[0].locks[hold_1i].sum - before[0].locks[hold_1i].sum, 3.0);
    EXPECT_DOUBLE_EQ(after[0].locks[hold_2r].max, 1.5);
    EXPECT_DOUBLE_EQ(after[0].locks[hold_1w].sum - before[0].locks[hold_1w].sum, 0.0);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Stats, AWaitBeyondTheThresholdInAnotherProcessWarns62) {
    db_stats_set_clock_for_test(nullptr);  // a real wait, measured for real
    // Well above the wait of about 1.5 seconds, so the updater gets its lock in the end and the
    // transaction succeeds instead of timing out.
    db_trans_set_lock_timeout_for_test(30);
    env.write_db_conf("-locks_wait 0\n");
    db_test::qib::options o = opts();
    // The handle is opened only after the child process has been created, so the child doesn't
    // start out with an open handle of its parent and opens its own.
    o.open = false;
    db_test::qib q(env, o);
    enum { committing = 1 };
    // The two processes take turns through messages: the parent says when it holds the read lock,
    // the child says when it is about to commit and then sends its result, whether the warning
    // fitted, and how many there were. The parent must receive them in this order.
    db_test::child_process updater([&](db_test::child_process& self) {
        db_handle* h = nullptr;
        if (db_open_db_skip_host_check("updater", q.dir.c_str(), DB_INTENT_UPDATE, 9, &h) != 0)
            self.send(-1);
        self.receive();  // the reader holds area 1
        db_test::output_capture cap;
        int r = db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS);
        if (r == DB_OK) r = db_dl_utl_set_db_gen_num(h, 5);
        // Sent before db_end_trans, since that call blocks until the parent lets go. The intent
        // lock and the write of the number both succeed beside the reader; only the promotion to
        // "w" has to wait.
        self.send(r == DB_OK ? committing : -2);
        r = db_end_trans(h);  // the promotion waits for the reader
        const std::string printed = cap.finish();
        const std::regex re("\"updater\" waited [1-9][0-9]* seconds for a \"w\" lock in the usual "
                            "area in " +
                            q.dir + "!\n");
        self.send(r);
        self.send(std::regex_search(printed, re) ? 1 : 0);
        self.send(count_of(printed, " waited "));
        db_close_db(h);
    });
    ASSERT_EQ(q.open(), DB_OK);
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    // Only a signal to go on; the child ignores the value. It is sent after the read lock has been
    // taken, so the promotion is bound to meet it.
    updater.send(1);
    ASSERT_EQ(updater.receive(), committing);
    ::usleep(1500 * 1000);
    // Releasing the lock only after the pause gives the child a wait of more than one whole
    // second, which the pattern's "[1-9]" needs.
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(updater.receive(), DB_OK);
    EXPECT_EQ(updater.receive(), 1);
    EXPECT_EQ(updater.receive(), 1);  // the intent lock came at once
    EXPECT_EQ(updater.join(), 0);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Stats, ALockThatTimesOutWarns62BelowTheThresholdAndNamesAnUnknownClient) {
    db_stats_set_clock_for_test(nullptr);
    // Short, because this test wants the time-out to happen while the parent keeps its read lock.
    db_trans_set_lock_timeout_for_test(1);
    env.write_db_conf("-locks_held\n");  // lock statistics on, waits of a day allowed
    db_test::qib::options o = opts();
    o.open = false;
    db_test::qib q(env, o);
    db_test::child_process locker([&](db_test::child_process& self) {
        db_handle* h = nullptr;
        if (db_open_db_skip_host_check(nullptr, q.dir.c_str(), DB_INTENT_UPDATE, 9, &h) != 0)
            self.send(-1);
        self.receive();  // area 2 is read-locked over there
        db_test::output_capture cap;
        // An update in the DO link area asks for the "w" lock right at the start, so it is this
        // call that fails, not a later promotion. The pattern accepts 0 seconds as well, because
        // the exact length of a real wait isn't fixed.
        self.send(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS));
        const std::string printed = cap.finish();
        const std::regex re("\"unknown\" waited [0-9]+ seconds for a \"w\" lock in the DO link "
                            "counts area in " +
                            q.dir + "!\n");
        self.send(std::regex_search(printed, re) ? 1 : 0);
        db_close_db(h);
    });
    ASSERT_EQ(q.open(), DB_OK);
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_DO_LINKS), DB_OK);
    locker.send(1);
    EXPECT_EQ(locker.receive(), DB_LOCK_TIMEOUT);
    EXPECT_EQ(locker.receive(), 1);
    EXPECT_EQ(locker.join(), 0);
    // Ended only after the child has finished: an earlier release could give it the lock and spoil
    // the time-out.
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
}

// ---- RPC timing ----------------------------------------------------------------------------

TEST_P(Stats, SlowRequestsWithACopyAreReportedInHex) {
    unsigned char record[200];
    // Steps of 7 make neighbouring bytes differ, so a wrong order or offset would show: the first
    // six are 00 07 0e 15 1c 23. Beyond 255 the cast keeps the low eight bits.
    for (int i = 0; i < 200; ++i) record[i] = static_cast<unsigned char>(i * 7);
    struct row {
        const char* conf;
        bool copy;
        std::size_t size;
        long took_us;
        const char* report;  // the warning's text, or null for none
    };
    // The limit is compared in microseconds but printed in whole milliseconds, rounded down. With
    // a limit of 5, 5000 µs is quiet and 5001 µs is reported as 5; with a limit of 0, a single
    // microsecond is reported as 0 milliseconds.
    const row rows[] = {
        {"-rpc_time 0\n", true, 6, 1500,
         "RPC Number 9 took 1 millisecond(s) to run. Data: 00 07 0e 15 1c 23 \n"},
        {"-rpc_time 0\n", true, 1, 1, "RPC Number 9 took 0 millisecond(s) to run. Data: 00 \n"},
        {"-rpc_time 0\n", true, 6, 0, nullptr},      // took no time at all
        {"-rpc_time 0\n", false, 6, 5000, nullptr},  // no copy handed over
        {"-rpc_time 0\n", true, 0, 5000, nullptr},   // an empty copy is none
        {"-rpc_time 5\n", true, 4, 5000, nullptr},   // strictly above
        {"-rpc_time 5\n", true, 4, 5001,
         "RPC Number 9 took 5 millisecond(s) to run. Data: 00 07 0e 15 \n"},
        {"-rpc_time 5\n", true, 4, 62003000,
         "RPC Number 9 took 62003 millisecond(s) to run. Data: 00 07 0e 15 \n"},
        {"", true, 4, 5000000, nullptr},  // off
    };
    for (const row& r : rows) {
        // Whatever the reload prints goes into a capture of its own, so it can't be taken for
        // output of the request.
        db_test::output_capture quiet;
        reload(r.conf);
        quiet.finish();
        db_test::output_capture cap;
        db_start_handle_rpc();
        advance_us(r.took_us);
        // The copy is handed over between the start and the end of the request, with the same
        // number 9 that the end uses.
        if (r.copy) db_stats_rpc_copy_Sover(9, record, r.size);
        db_end_handle_rpc(9, nullptr);
        EXPECT_EQ(cap.finish().find("RPC Number") != std::string::npos, r.report != nullptr)
            << r.conf << r.took_us;
        if (r.report != nullptr) {
            // The text is looked for in the error output, which is read after finish() has ended
            // the capture.
            EXPECT_NE(cap.err().find(r.report), std::string::npos) << cap.err();
        }
    }
}

TEST_P(Stats, ARequestCopyKeepsAtMost128BytesAndServesOnlyItsOwnRequest) {
    reload("-rpc_time 0\n");
    unsigned char record[200];
    for (int i = 0; i < 200; ++i) record[i] = static_cast<unsigned char>(i);
    std::string expected;
    // Room for two hex digits, the blank and the terminating zero.
    char hex[4];
    for (int i = 0; i < 128; ++i) {
        std::snprintf(hex, sizeof hex, "%02x ", i);
        expected += hex;
    }
    {
        db_test::output_capture cap;
        db_start_handle_rpc();
        advance_us(10);
        db_stats_rpc_copy_Sover(3, record, sizeof record);
        db_end_handle_rpc(3, nullptr);
        cap.finish();
        // The line break straight after the 128th byte, 7f, proves that the other 72 bytes of the
        // record were left out.
        EXPECT_NE(cap.err().find("Data: " + expected + "\n"), std::string::npos) << cap.err();
    }
    {
        // The next request hands over nothing: the last copy is not its own.
        db_test::output_capture cap;
        db_start_handle_rpc();
        advance_us(10);
        db_end_handle_rpc(3, nullptr);
        EXPECT_EQ(cap.finish(), "");
    }
    {
        // A procedure number of 0 or a null record empties the copy.
        db_test::output_capture cap;
        db_start_handle_rpc();
        advance_us(10);
        db_stats_rpc_copy_Sover(3, record, 8);
        // Each of these two requests first hands over a good copy and then an empty one. The later
        // call wins, so although time has passed there is nothing to report.
        db_stats_rpc_copy_Sover(0, record, 8);
        db_end_handle_rpc(3, nullptr);
        db_start_handle_rpc();
        advance_us(10);
        db_stats_rpc_copy_Sover(3, record, 8);
        db_stats_rpc_copy_Sover(3, nullptr, 8);
        db_end_handle_rpc(3, nullptr);
        // An end without a start reports nothing.
        db_stats_rpc_copy_Sover(3, record, 8);
        // The request before has ended, and with it its start time. A fresh copy and more time on
        // the clock are not enough without a new start.
        advance_us(10);
        db_end_handle_rpc(3, nullptr);
        EXPECT_EQ(cap.finish(), "");
    }
}

// ---- Export and retention --------------------------------------------------------------

TEST_P(Stats, TheExportedEntryLayout) {
    env.write_db_conf("-collect -1\n");
    db_test::qib q(env, opts());
    EXPECT_EQ(timed_call(q.h, "db_alpha", 500), DB_OK);
    stg_area area = stg_create_area(8192);
    std::uint32_t n = 0;
    db_handle_stats_t* array = nullptr;
    ASSERT_EQ(db__stats_get_all_stats(area, &n, &array), 0);
    ASSERT_EQ(n, 1u);
    // The entry is read as raw bytes at fixed offsets, so a change of the layout fails here even
    // if all named fields still work. The path is at 0, the client at 1024, the elapsed times at
    // 2048 and the cpu times 40 bytes further on, at 2088.
    const auto* bytes = reinterpret_cast<const unsigned char*>(array);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes)), q.dir);
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 1024), "tester");
    std::int32_t count = 0;
    double sum = 0, max = 0;
    // Within an accumulator the count is a 32-bit integer at 0, the sum a double at 16 and the
    // maximum a double at 32. memcpy reads them without relying on alignment or aliasing.
    std::memcpy(&count, bytes + 2048, 4);
    std::memcpy(&sum, bytes + 2048 + 16, 8);
    std::memcpy(&max, bytes + 2048 + 32, 8);
    EXPECT_EQ(count, array->elapsed.count);
    EXPECT_GE(count, 1);
    EXPECT_DOUBLE_EQ(sum, 0.5);
    EXPECT_DOUBLE_EQ(max, 0.5);
    std::int32_t cpu_count = 0;
    std::memcpy(&cpu_count, bytes + 2088, 4);
    EXPECT_EQ(cpu_count, count);
    // Deleted last, since the array and the bytes read above lie in this area.
    stg_delete_area(&area);
}

TEST_P(Stats, NamesAreCutToFitTheirTextsAndANonCollectingRecordHasZeroAccumulators) {
    env.write_db_conf("");
    const std::string long_client(1500, 'c');
    db_test::qib q(env, opts(long_client.c_str()));
    EXPECT_EQ(timed_call(q.h, "db_alpha"), DB_OK);
    const std::vector<db_handle_stats_t> all = fetch();
    ASSERT_EQ(all.size(), 1u);
    // The text has 1024 bytes, so 1023 characters and the terminating zero fit; the rest of the
    // 1500 is dropped.
    EXPECT_EQ(std::string(all[0].client), long_client.substr(0, 1023));
    db_handle_stats_t zero{};
    // With collection off the record is still exported with its names. Everything from the elapsed
    // times to the end of the entry has to be zero, the lock figures included.
    EXPECT_EQ(std::memcmp(&all[0].elapsed, &zero.elapsed,
                          sizeof zero - offsetof(db_handle_stats_t, elapsed)),
              0);
}

TEST_P(Stats, WithRetainAClosedHandlesEntryComesInExactlyOneFetch) {
    env.write_db_conf("-retain\n-collect -1\n");
    db_test::qib a(env, opts("kept"));
    db_test::qib b(env, opts("gone"));
    EXPECT_EQ(timed_call(b.h, "db_alpha", 100), DB_OK);
    const std::string gone_dir = b.dir;
    b.close();
    // Open handles come first and closed ones after them, which is why the kept handle is entry 0.
    // This fetch also uses up the closed entry, so the second one returns only the open handle.
    std::vector<db_handle_stats_t> first = fetch();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_STREQ(first[0].client, "kept");
    EXPECT_STREQ(first[1].client, "gone");
    EXPECT_EQ(first[1].db_path, gone_dir);
    EXPECT_GE(first[1].elapsed.count, 2);  // alpha and the close
    EXPECT_DOUBLE_EQ(first[1].elapsed.max, 0.1);
    const std::vector<db_handle_stats_t> second = fetch();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_STREQ(second[0].client, "kept");
    a.close();
    EXPECT_EQ(fetch().size(), 1u);
    // The last closed entry has been handed out, so nothing is left. This also runs the branch of
    // fetch() that checks that the array pointer stays untouched.
    EXPECT_EQ(fetch().size(), 0u);
}

TEST_P(Stats, WithoutRetainAClosedHandleIsGoneAndSwitchingRetainOffFreesTheKeptOnes) {
    env.write_db_conf("-collect -1\n");
    db_test::qib a(env, opts("kept"));
    {
        db_test::qib b(env, opts("gone"));
        b.close();
    }
    EXPECT_EQ(fetch().size(), 1u);
    reload("-retain\n-collect -1\n");
    EXPECT_EQ(timed_call(a.h, "db_alpha"), DB_OK);  // the test remembers "-retain"
    {
        // This handle closes while "-retain" is in force, so its entry is kept. It is deliberately
        // not fetched here, because a fetch would remove it and the check at the end would prove
        // nothing.
        db_test::qib c(env, opts("closed while kept"));
        c.close();
    }
    reload("-collect -1\n");
    EXPECT_EQ(timed_call(a.h, "db_alpha"), DB_OK);  // "-retain" went off: freed
    const std::vector<db_handle_stats_t> all = fetch();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_STREQ(all[0].client, "kept");
}

// Runs every test of the fixture for both schemas. The suffix is built from the schema's number,
// which keeps the names distinct and free of characters that test names don't allow.
INSTANTIATE_TEST_SUITE_P(Schemas, Stats, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return "schema" + std::to_string(i.param);
                         });

}  // namespace
