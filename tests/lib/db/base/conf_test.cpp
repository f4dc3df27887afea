// The db.conf reader: keys and values, the 60-second gate and the rereads,
// and the statistics lines of the rewrite.
#include "base/conf/conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "db_fixture.h"

namespace {

// Runs the configuration reader against real files under a clock that the tests move by hand. The
// fixture's load writes a text, stamps it with a modification time, steps the clock past the
// reader's waiting time and captures what the read prints; the tests then compare global settings
// with expected values. A reread depends on both the clock and the file's time, so a test that
// wants one must change both. The last tests call the enabling and disabling of statistics
// directly and compare the whole file text.
std::time_t fake_now = 1000000;
std::time_t fake_clock() {
    return fake_now;
}

class Conf : public ::testing::Test {
protected:
    db_test::environment env;
    void SetUp() override {
        // The variable outlives a test and the tests move it forward, so each one puts it back to
        // the same start.
        fake_now = 1000000;
        db_conf_set_clock_for_test(fake_clock);
    }
    // Writes the file with the given modification time and reads it at the
    // next allowed check; returns what was printed.
    std::string load(const std::string& text, std::time_t mtime = 5000) {
        env.write_db_conf(text);
        set_mtime(mtime);
        // 61 seconds is one past the gate, so the check made below is not turned away for coming
        // too soon.
        fake_now += 61;
        // Capturing starts after the file is in place, so the result holds only what the read
        // itself printed.
        db_test::output_capture cap;
        get_config_options();
        return cap.finish();
    }
    void set_mtime(std::time_t t) {
        // utimes takes the access time first and the modification time second. A failed ASSERT
        // here leaves only this helper, and the calling test goes on.
        struct timeval tv[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimes(env.db_conf().c_str(), tv), 0);
    }
};

TEST_F(Conf, KeysSetTheirSettingsAndBadValuesFallBackWithTheirWarning) {
    struct row {
        std::string line;
        // A function rather than a value, because the global has to be read after the row's file
        // has been loaded, not while the table is built.
        std::function<int()> setting;
        int want;
        const char* warning;  // printed text, or null for none
    };
    auto timeout = [] { return db_transaction_timeout; };
    auto deadman = [] { return db_deadman_timeout; };
    // Some rows fold two globals into one number: -locks_wait gives 1 * 1000000 + 86400 = 1086400,
    // and -rpc_time 0 gives 1 * 10000 + 0 = 10000. For both timeouts 0 becomes 31536000 seconds,
    // which is 365 days. A -timeout below 240 falls back to 240 with a warning, while a
    // -journal_file_limit of 1000 becomes 5000000 silently, and a -timeout too large for an int is
    // cut to 2147483647.
    const row rows[] = {
        {"-timeout 0", timeout, 31536000, nullptr},
        {"-timeout 100", timeout, 240,
         "Invalid \"-timeout [ 0 | interval in secs]\" argument: \"100\""},
        {"-timeout 239", timeout, 240, "argument: \"239\""},
        {"-timeout 240", timeout, 240, nullptr},
        {"-timeout 300", timeout, 300, nullptr},
        {"-timeout soon", timeout, 240, "argument: \"soon\""},
        {"-timeout 99999999999", timeout, 2147483647, nullptr},
        {"-deadman 0", deadman, 31536000, nullptr},
        {"-deadman -5", deadman, 60,
         "Invalid \"-deadman [ 0 | interval in secs]\"  argument: \"-5\""},
        {"-deadman 2", deadman, 2, nullptr},
        {"-deadman", deadman, 60, "argument: \"\""},
        {"-journal_file_limit 1000", [] { return db_stats_state.journal_limit; }, 5000000, nullptr},
        {"-journal_file_limit 9000000", [] { return db_stats_state.journal_limit; }, 9000000,
         nullptr},
        {"-journal_file_limit", [] { return db_stats_state.journal_limit; }, 0, nullptr},
        {"-locks_wait",
         [] { return db_stats_state.locks * 1000000 + db_stats_state.lock_wait_threshold; },
         1086400, nullptr},
        {"-locks_held 30",
         [] { return db_stats_state.locks * 1000000 + db_stats_state.lock_held_threshold; },
         1000030, nullptr},
        {"-collect", [] { return db_stats_state.collect * 100 + db_stats_state.collect_value; },
         100, nullptr},
        {"-collect 5", [] { return db_stats_state.collect * 100 + db_stats_state.collect_value; },
         105, nullptr},
        {"-cache", [] { return db_stats_state.cache; }, 1, nullptr},
        {"   -retain", [] { return db_stats_state.retain; }, 1, nullptr},
        {"-rpc_time 0",
         [] { return db_stats_state.rpc_timing * 10000 + db_stats_state.rpc_threshold; }, 10000,
         nullptr},
        {"-rpc_time -3",
         [] { return db_stats_state.rpc_timing * 10000 + db_stats_state.rpc_threshold; }, -3,
         "Invalid \"-rpc_time [ 0 | interval in milliseconds]\" argument: \"-3\""},
        {"-rpc_time",
         [] { return db_stats_state.rpc_timing * 10000 + db_stats_state.rpc_threshold; }, 1000,
         "argument: \"\""},
        {"-suppress_dsync", [] { return suppress_str_file_dsync; }, 1, nullptr},
        {"-taf_sleep", [] { return db_taf_sleep; }, 10, nullptr},
        {"-taf_sleep 25", [] { return db_taf_sleep; }, 25, nullptr},
        {"-taf_retries 7", [] { return db_taf_retries; }, 7, nullptr},
        {"-taf_retries x", [] { return db_taf_retries; }, 50, nullptr},
        {"", timeout, 240, "Unknown config file option \"\""},
        {"-bogus 1", timeout, 240, "Unknown config file option \"-bogus\""},
    };
    std::time_t mtime = 5000;
    for (const row& r : rows) {
        // The first row is stamped 5001 and each later row one second more; with a repeated time
        // the reader would keep the previous row's settings.
        const std::string printed = load(r.line + "\n", ++mtime);
        EXPECT_EQ(r.setting(), r.want) << r.line;
        if (r.warning != nullptr) {
            EXPECT_NE(printed.find(r.warning), std::string::npos) << r.line << ": " << printed;
        } else {
            EXPECT_EQ(printed, "") << r.line;
        }
    }
}

TEST_F(Conf, QuorlPathMustBeARealDirectory) {
    db_test::scratch_dir d("quorl");
    const std::string link = d.file("link");
    // The link leads to the same directory that is accepted by its own path, so its refusal below
    // can only be due to its being a link.
    ASSERT_EQ(::symlink(d.path.c_str(), link.c_str()), 0);
    EXPECT_EQ(load("-quorl_path " + d.path + "\n", 6000), "");
    EXPECT_EQ(db_quorl_path, d.path);
    // The rest of the line is the name, blanks included.
    EXPECT_NE(load("-quorl_path " + d.path + " \n", 6001).find("invalid path for the QUORL file"),
              std::string::npos);
    // The good path from the first load is not kept: a refused one leaves the setting empty.
    EXPECT_EQ(db_quorl_path, "");
    EXPECT_NE(load("-quorl_path " + link + "\n", 6002).find("Reverting to default"),
              std::string::npos);
    EXPECT_EQ(db_quorl_path, "");
}

TEST_F(Conf, LongLinesAreReadWhole) {
    // A line past 1,023 characters is one line: no second key out of its tail.
    const std::string printed =
        load("-timeout 300" + std::string(1100, ' ') + "-deadman 7\n-cache\n", 6100);
    // The first line has 12 + 1100 + 10 = 1122 characters. Split at 1,023, its tail would be
    // blanks and -deadman 7, and the deadman timeout would become 7 instead of staying at 60.
    EXPECT_EQ(printed, "");
    EXPECT_EQ(db_transaction_timeout, 300);
    EXPECT_EQ(db_deadman_timeout, 60);
    // The key after the long line is still found, so reading resumes at the right place.
    EXPECT_EQ(db_stats_state.cache, 1);
}

TEST_F(Conf, RereadOnlyAfterSixtySecondsAndOnlyWhenTheTimeChanged) {
    load("-timeout 300\n", 7000);
    ASSERT_EQ(db_transaction_timeout, 300);
    // A change within the 60 seconds is seen at the first check after them.
    env.write_db_conf("-timeout 400\n");
    set_mtime(7001);
    fake_now += 30;
    get_config_options();
    EXPECT_EQ(db_transaction_timeout, 300);
    // 30 + 31 makes 61 seconds since the load. The check turned away at 30 must not restart the
    // wait, or only 31 would have passed here.
    fake_now += 31;
    get_config_options();
    EXPECT_EQ(db_transaction_timeout, 400);
    // New contents under the same modification time are not read.
    env.write_db_conf("-timeout 500\n");
    set_mtime(7001);
    // The gate is open again, so the unchanged time 7001 alone keeps the 500 from being read.
    fake_now += 61;
    get_config_options();
    EXPECT_EQ(db_transaction_timeout, 400);
    // Each read starts from the defaults: a removed key is back to its default.
    load("-deadman 5\n", 7002);
    EXPECT_EQ(db_transaction_timeout, 240);
    EXPECT_EQ(db_deadman_timeout, 5);
    // A file that goes away puts the defaults back.
    ASSERT_EQ(::unlink(env.db_conf().c_str()), 0);
    fake_now += 61;
    get_config_options();
    EXPECT_EQ(db_deadman_timeout, 60);
}

TEST_F(Conf, ReadOnceReadsOnlyTheFirstTime) {
    env.write_db_conf("-timeout 300\n");
    // This first read happens without any step of the clock, unlike those made through load.
    db__conf_read_once();
    EXPECT_EQ(db_transaction_timeout, 300);
    load("-timeout 400\n", 8000);
    EXPECT_EQ(db_transaction_timeout, 400);
    env.write_db_conf("-timeout 500\n");
    // A new time rules out the unchanged file as the reason why 400 stays.
    set_mtime(8001);
    db__conf_read_once();  // the clock has not moved on: nothing read
    EXPECT_EQ(db_transaction_timeout, 400);
}

TEST_F(Conf, EnablingAppendsOnceAndDisablingRemovesOnlyWhatItAppended) {
    env.write_db_conf("-timeout 300\n-retain\n");
    db_enable_statistics();
    db_enable_statistics();
    // The file already had -retain, so only three lines are added, and the second call adds none.
    EXPECT_EQ(db_test::slurp(env.db_conf()),
              "-timeout 300\n-retain\n-locks_wait\n-locks_held 1\n-collect -1\n");
    EXPECT_FALSE(::access((env.db_conf() + ".tmp").c_str(), F_OK) == 0);
    db_disable_statistics();
    // The -retain that was there before enabling survives, because only appended lines are taken
    // out.
    EXPECT_EQ(db_test::slurp(env.db_conf()), "-timeout 300\n-retain\n");
    db_disable_statistics();
    EXPECT_EQ(db_test::slurp(env.db_conf()), "-timeout 300\n-retain\n");
}

TEST_F(Conf, EnablingWithoutAFileWritesTheLines) {
    db_enable_statistics();
    EXPECT_EQ(db_test::slurp(env.db_conf()), "-locks_wait\n-locks_held 1\n-retain\n-collect -1\n");
    // Here -retain was appended along with the other three lines, so disabling removes it too and
    // no text is left.
    db_disable_statistics();
    EXPECT_EQ(db_test::slurp(env.db_conf()), "");
}

TEST_F(Conf, AFailedRewriteLeavesTheFileAndTheLinesOff) {
    env.write_db_conf("-timeout 300\n");
    // The temporary name is taken by a directory: the copy cannot be opened.
    ASSERT_EQ(::mkdir((env.db_conf() + ".tmp").c_str(), 0755), 0);
    db_test::output_capture cap;
    db_enable_statistics();
    EXPECT_NE(cap.finish().find("Unable to open file"), std::string::npos);
    // The rewrite goes through the temporary name, so failing to open that leaves the original
    // text whole.
    EXPECT_EQ(db_test::slurp(env.db_conf()), "-timeout 300\n");
    ASSERT_EQ(::rmdir((env.db_conf() + ".tmp").c_str()), 0);
    db_enable_statistics();  // still off, so it runs again
    EXPECT_EQ(db_test::slurp(env.db_conf()),
              "-timeout 300\n-locks_wait\n-locks_held 1\n-retain\n-collect -1\n");
}

}  // namespace
