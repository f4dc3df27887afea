// Deferred deletion in the test's own process, in a storage directory of
// its own, on a clock the test sets: the chains of replacements, the
// periodic pass, the settings, the list file as written and read back, and
// the paths it refuses to hold or to delete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ks/rt.h"
#include "qib_server.h"

qib_server_state qib_server;

namespace {

std::int64_t fake_now = 1600000000;
std::int64_t fake_clock() {
    return fake_now;
}

bool there(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

void write_file(const std::string& p, const std::string& text) {
    std::ofstream(p) << text;
}

std::string read_file(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Defdel : public ::testing::Test {
protected:
    void SetUp() override {
        static const bool rt = rt_init() >= 0;
        (void)rt;
        char tmpl[] = "/tmp/qibsvr_defdel_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(::getcwd(old_cwd, sizeof old_cwd), old_cwd);
        ASSERT_EQ(::chdir(dir.c_str()), 0);
        for (const char* d : {"s", "s/p", "d", "d/p", "db"}) ::mkdir(d, 0755);
        outside = dir + "_outside";
        ::mkdir(outside.c_str(), 0755);
        write_file(outside + "/victim", "keep");
        qib_server.qib_path = dir.c_str();
        qibsvr_defdel_reset_for_test();
        qibsvr_defdel_set_clock_for_test(fake_clock);
        fake_now = 1600000000;
    }
    void TearDown() override {
        qibsvr_defdel_reset_for_test();
        qibsvr_defdel_set_clock_for_test(nullptr);
        ASSERT_EQ(::chdir(old_cwd), 0);
        std::system(("rm -rf '" + dir + "' '" + outside + "'").c_str());
    }
    // The settings, with a modification time of their own each time.
    void settings(const std::string& text) {
        write_file("qib_server.conf", text);
        const struct timespec t[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(++stamp), 0}};
        ::utimensat(AT_FDCWD, "qib_server.conf", t, 0);
    }
    void on(int minutes = 30) {
        settings("DeferredSourceContainerDeletion=yes\nDeferredSourceContainerDeletionTimeout=" +
                 std::to_string(minutes) + "\n");
        ASSERT_EQ(qibsvr_defdel_init(), 0);
    }
    std::int64_t stat_of(std::int64_t key) {
        std::vector<std::pair<std::int64_t, std::int64_t>> s;
        qibsvr_defdel_get_stats(&s);
        for (const auto& [k, v] : s)
            if (k == key) return v;
        return -1;
    }

    std::string dir, outside;
    char old_cwd[4096] = "";
    long stamp = 1000000;
};

// X replaced by Y is held for the time; Y replaced by Z within it goes at
// once and extends X's time; X goes at the first pass after that.
TEST_F(Defdel, ChainOfReplacements) {
    on();
    for (const char* p : {"s/p/X", "s/p/Y", "s/p/Z"}) write_file(p, std::string(100, 'x'));
    ASSERT_EQ(qibsvr_defdel_replace("s/p/X", "s/p/Y"), 0);
    EXPECT_TRUE(there("s/p/X"));
    EXPECT_EQ(qibsvr_defdel_is_preserving("s/p/X"), 1);
    EXPECT_EQ(qibsvr_defdel_is_preserving("s/p/Y"), 0);
    fake_now += 10 * 60;
    ASSERT_EQ(qibsvr_defdel_replace("s/p/Y", "s/p/Z"), 0);
    EXPECT_FALSE(there("s/p/Y"));
    EXPECT_TRUE(there("s/p/X"));
    EXPECT_EQ(stat_of(2), 1);
    EXPECT_EQ(stat_of(3), 1);
    // 35 minutes after X was held: extended to 40, so it stays.
    fake_now += 25 * 60;
    qibsvr_defdel_periodic();
    EXPECT_TRUE(there("s/p/X"));
    EXPECT_EQ(read_file("db/delete_list.db"),
              "5f5e1000 5f5e1960 s/p/X s/p/Z\n");  // entered, then 10 + 30 minutes later
    fake_now += 6 * 60;
    qibsvr_defdel_periodic();
    EXPECT_FALSE(there("s/p/X"));
    EXPECT_TRUE(there("s/p/Z"));
    EXPECT_EQ(stat_of(2), 0);
    EXPECT_EQ(read_file("db/delete_list.db"), "");
}

// Removing the last of a chain takes every held predecessor with it; a
// container of another pool, or a path a list line could not give back,
// is deleted at once.
TEST_F(Defdel, RemovalsAndPathsNeverHeld) {
    on();
    for (const char* p : {"s/p/A", "s/p/B", "s/p/C", "d/p/D", "d/p/E"}) write_file(p, "x");
    ASSERT_EQ(qibsvr_defdel_replace("s/p/A", "s/p/B"), 0);
    fake_now += 60 * 60;  // past A's time: B's replacement holds B anew
    ASSERT_EQ(qibsvr_defdel_replace("s/p/B", "s/p/C"), 0);
    EXPECT_TRUE(there("s/p/A"));
    EXPECT_TRUE(there("s/p/B"));
    ASSERT_EQ(qibsvr_defdel_replace("s/p/C", nullptr), 0);
    for (const char* p : {"s/p/A", "s/p/B", "s/p/C"}) EXPECT_FALSE(there(p)) << p;
    EXPECT_EQ(stat_of(2), 0);
    EXPECT_EQ(qibsvr_defdel_replace("d/p/D", "d/p/E"), 0);
    EXPECT_FALSE(there("d/p/D"));
    // Deep paths of 512 and 511 bytes.
    const std::string deep = "s/p/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/";
    ::mkdir(deep.substr(0, 204).c_str(), 0755);
    ::mkdir(deep.c_str(), 0755);
    const std::string spaced = "s/p/with space", longer = deep + std::string(106, 'n');
    ASSERT_EQ(longer.size(), 512u);
    for (const std::string& p : {spaced, longer}) {
        write_file(p, "x");
        ASSERT_TRUE(there(p));
        EXPECT_EQ(qibsvr_defdel_replace(p.c_str(), "d/p/E"), 0);
        EXPECT_FALSE(there(p)) << p.size();
    }
    // 511 bytes is still held.
    const std::string fits = deep + std::string(105, 'f');
    write_file(fits, "x");
    write_file("s/p/F", "x");
    EXPECT_EQ(qibsvr_defdel_replace(fits.c_str(), "s/p/F"), 0);
    EXPECT_TRUE(there(fits));
    // Held containers that vanished are reported and not held.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qibsvr_defdel_replace("s/p/ghost", "s/p/F2"), 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("but it does not exist"),
              std::string::npos);
    // Nothing beneath the storage is deleted through these calls' paths.
    EXPECT_NE(qibsvr_defdel_remove_now("s/p/../../../x"), 0);
    EXPECT_NE(qibsvr_defdel_remove_now("s/p"), 0);
    EXPECT_NE(qibsvr_defdel_remove_now("s"), 0);
    EXPECT_TRUE(there("s/p"));
}

// The settings: an improper time-out is 30 minutes with warning 60; an
// unchanged file is not read again; switching off deletes what is held and
// empties the list at the same pass.
TEST_F(Defdel, Settings) {
    for (const char* value : {"0", "abc", "-5"}) {
        qibsvr_defdel_reset_for_test();
        settings(std::string("DeferredSourceContainerDeletion=yes\n"
                             "DeferredSourceContainerDeletionTimeout=") +
                 value + "\n");
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(qibsvr_defdel_init(), 0);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Improper age value \"" + std::string(value) + "\""), std::string::npos)
            << err;
        EXPECT_NE(out.find("Deferred deletion activated, deferral time is 30 minutes"),
                  std::string::npos)
            << out;
        EXPECT_EQ(stat_of(1), 30);
    }
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(qibsvr_defdel_init(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    settings("DeferredSourceContainerDeletion=yes\nDeferredSourceContainerDeletionTimeout=45\n");
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(qibsvr_defdel_init(), 0);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                  "Deferred deletion is active, deferral time is 45 minutes"),
              std::string::npos);
    // The last line of a key wins.
    settings("DeferredSourceContainerDeletion=yes\nDeferredSourceContainerDeletion=no\n");
    write_file("s/p/H", "x");
    write_file("s/p/I", "x");
    on();
    ASSERT_EQ(qibsvr_defdel_replace("s/p/H", "s/p/I"), 0);
    qibsvr_defdel_periodic();
    EXPECT_NE(read_file("db/delete_list.db"), "");
    settings("DeferredSourceContainerDeletion=yes\nDeferredSourceContainerDeletion=no\n");
    ::testing::internal::CaptureStdout();
    qibsvr_defdel_periodic();
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Deferred deletion deactivated."),
              std::string::npos);
    EXPECT_FALSE(there("s/p/H"));
    EXPECT_EQ(read_file("db/delete_list.db"), "");
    EXPECT_EQ(stat_of(0), 0);
    // No settings file: the internal defaults, said once.
    ::unlink("qib_server.conf");
    ::testing::internal::CaptureStderr();
    qibsvr_defdel_init();
    qibsvr_defdel_init();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("using internal defaults"), std::string::npos);
    EXPECT_EQ(err.find("using internal defaults"), err.rfind("using internal defaults"));
}

// What is saved loads again to the same list; a line whose time passed is
// deleted at load, one whose containers are gone is dropped, and a line
// naming anything but a source container beneath the storage deletes
// nothing.
TEST_F(Defdel, ListFileAcrossRestarts) {
    on();
    for (const char* p : {"s/p/J", "s/p/K", "s/p/old", "s/p/new", "s/p/L"}) write_file(p, "x");
    ASSERT_EQ(qibsvr_defdel_replace("s/p/J", "s/p/K"), 0);
    ASSERT_EQ(qibsvr_defdel_save(), 0);
    const std::string saved = read_file("db/delete_list.db");
    EXPECT_EQ(saved, "5f5e1000 5f5e1708 s/p/J s/p/K\n");
    ::symlink(outside.c_str(), "s/p/up");
    const std::string planted =
        saved + "5f5e0000 5f5e0001 s/p/old s/p/new\n" + "5f5e0000 7f000000 s/p/gone s/p/new\n" +
        "5f5e0000 5f5e0001 " + outside + "/victim s/p/new\n" +
        "5f5e0000 5f5e0001 s/p/../../" + outside.substr(outside.rfind('/') + 1) +
        "/victim s/p/new\n" + "5f5e0000 5f5e0001 s/p/up/victim s/p/new\n" +
        "5f5e0000 5f5e0001 d/p/x s/p/new\n" + "5f5e0000 5f5e0001 s/p s/p/new\n" +
        "5f5e0000 5f5e0001 s/p/L  s/p/new\n" + "5f5e0000 5f5e0001 s/p/top/qib_oid s/p/new\n";
    // A link in a pool back up to the storage directory's own files.
    ::symlink("../..", "s/p/top");
    write_file("qib_oid", "oid");
    write_file("db/delete_list.db", planted);
    qibsvr_defdel_reset_for_test();
    ::testing::internal::CaptureStderr();
    on();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(qibsvr_defdel_is_preserving("s/p/J"), 1);
    EXPECT_EQ(stat_of(2), 1);
    EXPECT_FALSE(there("s/p/old"));
    EXPECT_TRUE(there("s/p/new"));
    EXPECT_TRUE(there("s/p/L"));  // a field with white space: refused
    EXPECT_TRUE(there("qib_oid"));
    EXPECT_EQ(read_file(outside + "/victim"), "keep");
    ASSERT_EQ(qibsvr_defdel_save(), 0);
    EXPECT_EQ(read_file("db/delete_list.db"), saved);
    // The statistics lines of the report.
    ::testing::internal::CaptureStdout();
    qibsvr_defdel_print_stats();
    const std::string out = ::testing::internal::GetCapturedStdout();
    for (const char* line : {"Deferred deletion activated.", "Deferral time is 30 minutes",
                             "Number of files on list = 1", "Total size of files on list = 1k"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

}  // namespace
