// Activity file: creation, entries with checksums, corrupt entries, the old
// format, refused state words, the record lock and the wait for a free entry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "taf.h"
#include "tx_fixture.h"

namespace {

using namespace txtest;

std::string taf_name(const std::vector<unsigned char>& b, int i, int head = TAF_HEAD) {
    return std::string(reinterpret_cast<const char*>(b.data() + head + i * TAF_ENTRY_SIZE + 2));
}
std::uint16_t taf_sum(const std::vector<unsigned char>& b, int i, int head = TAF_HEAD) {
    return get_at<std::uint16_t>(b, static_cast<std::size_t>(head + i * TAF_ENTRY_SIZE));
}

class Activity : public ::testing::Test {
protected:
    bare_task t{1, 1024, true};
    std::string path() const { return t.path("tarvo.taf"); }
    // How many entries of the file hold `name`, read anew.
    static int times_listed(const std::string& name) {
        taf_pending_entries();
        int listed = 0;
        for (const auto& e : taf_files)
            if (e == name) ++listed;
        return listed;
    }
};

TEST_F(Activity, AMissingFileIsCreatedEmpty) {
    db_global.dboptions &= ~DBO_JOURNAL;  // a journalling task marks the file 0x2EAF
    std::int32_t before = static_cast<std::int32_t>(std::time(nullptr));
    ASSERT_EQ(taf_open(), 0);
    std::int32_t after = static_cast<std::int32_t>(std::time(nullptr));
    auto b = read_file(path());
    ASSERT_EQ(b.size(), static_cast<std::size_t>(TAF_FILE_SIZE));
    EXPECT_EQ(get_at<std::uint16_t>(b, 0), TAF_STATE);
    std::int32_t when = get_at<std::int32_t>(b, 2);
    EXPECT_GE(when, before);
    EXPECT_LE(when, after);
    EXPECT_EQ(db_global.tx.taf_time, when);
    for (int i = 0; i < TAF_ENTRIES; ++i) {
        EXPECT_EQ(taf_name(b, i), "");
        EXPECT_EQ(taf_sum(b, i), 0xBEEF);
    }
}

TEST_F(Activity, AddAndDeleteKeepChecksumsAndJournallingMarksTheFile) {
    ASSERT_EQ(taf_open(), 0);
    std::string a = t.path("a.log"), b = t.path("b.log");
    ASSERT_EQ(taf_add(a.c_str()), 0);
    ASSERT_EQ(taf_add(b.c_str()), 0);
    auto bytes = read_file(path());
    EXPECT_EQ(get_at<std::uint16_t>(bytes, 0),
              TAF_STATE_JOURNAL);  // journalling option of the task
    EXPECT_EQ(taf_name(bytes, 0), a);
    EXPECT_EQ(taf_name(bytes, 1), b);
    EXPECT_EQ(taf_sum(bytes, 0), taf_checksum(a.c_str()));
    std::uint32_t sum = 0xBEEF;
    for (unsigned char c : a) sum += c;
    EXPECT_EQ(taf_checksum(a.c_str()), static_cast<std::uint16_t>(sum));
    ASSERT_EQ(taf_del(a.c_str()), 0);
    bytes = read_file(path());
    EXPECT_EQ(taf_name(bytes, 0), "");
    EXPECT_EQ(taf_sum(bytes, 0), 0xBEEF);
    EXPECT_EQ(taf_name(bytes, 1), b);
    EXPECT_EQ(taf_pending_entries(), 1);
}

TEST_F(Activity, ACorruptEntryReadsAsFreeAndIsReusedFirst) {
    ASSERT_EQ(taf_open(), 0);
    ASSERT_EQ(taf_add(t.path("0.log").c_str()), 0);
    ASSERT_EQ(taf_add(t.path("1.log").c_str()), 0);
    ASSERT_EQ(taf_add(t.path("2.log").c_str()), 0);
    flip_byte(path(), TAF_HEAD + 2 * TAF_ENTRY_SIZE);  // checksum of entry 2
    testing::internal::CaptureStdout();
    ASSERT_EQ(taf_access(0), 0);
    ASSERT_EQ(taf_release(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("QXRDM0534W Note:  TAF entry #2 is corrupt, skipping"), std::string::npos)
        << out;
    EXPECT_STREQ(taf_files[2], "");
    std::string fresh = t.path("fresh.log");
    ASSERT_EQ(taf_add(fresh.c_str()), 0);
    auto b = read_file(path());
    EXPECT_EQ(taf_name(b, 2), fresh);
    EXPECT_EQ(taf_sum(b, 2), taf_checksum(fresh.c_str()));
}

// An entry holds a path of at most 1,024 characters (and its zero).
TEST_F(Activity, ANameMustFitItsEntry) {
    ASSERT_EQ(taf_open(), 0);
    std::string longest(1024, 'p'), too_long(1025, 'p');
    testing::internal::CaptureStderr();
    EXPECT_EQ(taf_add(too_long.c_str()), DBE_NAMELEN);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("QXRDM0290E"), std::string::npos);
    EXPECT_EQ(taf_pending_entries(), 0);
    ASSERT_EQ(taf_add(longest.c_str()), 0);
    EXPECT_EQ(taf_name(read_file(path()), 0), longest);
}

TEST_F(Activity, DeletingAnAbsentNameStillRewritesTheFile) {
    ASSERT_EQ(taf_open(), 0);
    ASSERT_EQ(taf_add(t.path("x.log").c_str()), 0);
    flip_byte(path(), TAF_HEAD + 0 * TAF_ENTRY_SIZE);
    testing::internal::CaptureStdout();
    ASSERT_EQ(taf_del(t.path("absent.log").c_str()), 0);
    testing::internal::GetCapturedStdout();
    auto b = read_file(path());
    EXPECT_EQ(taf_sum(b, 0), 0xBEEF);  // written back as the free entry it was read as
    EXPECT_EQ(taf_name(b, 0), "");
}

TEST_F(Activity, AnOldFileIsReadWithTimeOneAndWrittenBackInTheCurrentFormat) {
    std::string name = t.path("old.log");
    std::vector<unsigned char> old(2 + TAF_ENTRIES * TAF_ENTRY_SIZE, 0);
    std::uint16_t state = TAF_STATE_OLD;
    std::memcpy(old.data(), &state, 2);
    for (int i = 0; i < TAF_ENTRIES; ++i) {
        std::uint16_t sum = taf_checksum(i == 0 ? name.c_str() : "");
        std::memcpy(old.data() + 2 + i * TAF_ENTRY_SIZE, &sum, 2);
    }
    std::memcpy(old.data() + 4, name.c_str(), name.size());
    write_file(path(), old);
    db_global.dboptions &= ~DBO_JOURNAL;
    ASSERT_EQ(taf_open(), 0);
    EXPECT_EQ(db_global.tx.taf_time, 1);
    ASSERT_EQ(taf_access(0), 0);
    EXPECT_EQ(std::string(taf_files[0]), name);
    ASSERT_EQ(taf_release(), 0);
    auto b = read_file(path());
    ASSERT_EQ(b.size(), static_cast<std::size_t>(TAF_FILE_SIZE));
    EXPECT_EQ(get_at<std::uint16_t>(b, 0), TAF_STATE);
    EXPECT_EQ(get_at<std::int32_t>(b, 2), 1);
    EXPECT_EQ(taf_name(b, 0), name);
}

TEST_F(Activity, UnknownStateWordsAreRefused) {
    for (std::uint16_t state :
         {std::uint16_t{0}, std::uint16_t{0xAF3E} /* 0x3EAF of the other byte order */,
          std::uint16_t{0x4EAF}}) {
        std::vector<unsigned char> f(TAF_FILE_SIZE, 0);
        std::memcpy(f.data(), &state, 2);
        write_file(path(), f);
        taf_close();
        testing::internal::CaptureStderr();
        EXPECT_EQ(taf_open(), -907) << std::hex << state;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("QXRDM0286E"), std::string::npos) << err;
        EXPECT_EQ(db_global.tx.taf_fd, -1);
    }
}

TEST_F(Activity, ALockHeldElsewhereFailsAfterTheRetries) {
    ASSERT_EQ(taf_open(), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(path().c_str(), O_RDWR);
        ::lockf(fd, F_LOCK, TAF_LOCK_BYTES);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::sleep(5);
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    db_global.taf_delay = 1;
    db_global.taf_retries = 3;
    // lockf waits for a lock held by another process; only a failure of
    // the call itself (here an interruption) counts as an attempt.
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval it {};
    it.it_interval.tv_usec = 20000;
    it.it_value.tv_usec = 20000;
    setitimer(ITIMER_REAL, &it, nullptr);
    testing::internal::CaptureStderr();
    int st = taf_access(0);
    std::string err = testing::internal::GetCapturedStderr();
    it = {};
    setitimer(ITIMER_REAL, &it, nullptr);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(st, -906);
    EXPECT_NE(err.find("QXRDM0292E *** db_TARVO database error -906 - unable to get access to "
                       "database taf file: "
                       "taf lock failed"),
              std::string::npos)
        << err;
}

TEST_F(Activity, AReadOnlyTaskReadsTheFileUnderTheSharedLock) {
    // A reader that may not write the file (read-only option, file opened
    // for reading only) still takes the lock of the entries and reads them.
    ASSERT_EQ(taf_open(), 0);
    std::string a = t.path("a.log");
    ASSERT_EQ(taf_add(a.c_str()), 0);
    taf_close();
    ::chmod(path().c_str(), 0444);
    db_global.dboptions |= DBO_READONLY;
    db_global.taf_delay = 1;
    db_global.taf_retries = 2;
    ASSERT_EQ(taf_open(), 0);
    ASSERT_EQ(taf_access(0), 0);
    EXPECT_EQ(std::string(taf_files[0]), a);
    EXPECT_EQ(taf_release(), 0);
    EXPECT_EQ(taf_pending_entries(), 1);
    db_global.dboptions &= ~DBO_READONLY;
    ::chmod(path().c_str(), 0644);
}

TEST_F(Activity, ASixthCommitWaitsForAFreeEntry) {
    ASSERT_EQ(taf_open(), 0);
    for (int i = 0; i < TAF_ENTRIES; ++i)
        ASSERT_EQ(taf_add(t.path(std::to_string(i) + ".log").c_str()), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::usleep(300000);
        taf_close();
        ::_exit(taf_del(t.path("3.log").c_str()) == 0 ? 0 : 1);
    }
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(taf_add(t.path("sixth.log").c_str()), 0);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GE(waited, 0.3);
    auto b = read_file(path());
    EXPECT_EQ(taf_name(b, 3), t.path("sixth.log"));
}

// Whether another process finds the holder lock of entry `slot` (one byte
// at 1 MiB + slot of the activity file) taken.
bool hold_taken(const std::string& taf, int slot) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(taf.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = (off_t{1} << 20) + slot;
        fl.l_len = 1;
        if (fd < 0 || ::fcntl(fd, F_GETLK, &fl) != 0) ::_exit(2);
        ::_exit(fl.l_type == F_UNLCK ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// Five processes each past their commit point with an entry, each freeing
// it a while later: a sixth commit waits for one of those alive holders,
// not for the pause of seconds, and takes the entry freed.
TEST_F(Activity, ASixthCommitWaitsForALiveHolderRatherThanPausing) {
    ASSERT_EQ(taf_open(), 0);
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> holders;
    for (int i = 0; i < TAF_ENTRIES; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            taf_close();  // its own open file, and so its own locks
            const std::string mine = t.path(std::to_string(i) + ".log");
            if (taf_add(mine.c_str()) != 0) ::_exit(1);
            char c = 1;
            if (::write(ready[1], &c, 1) != 1) ::_exit(2);
            if (::read(go[0], &c, 1) != 1) ::_exit(3);
            ::usleep(static_cast<useconds_t>(200000 * (i + 1)));
            ::_exit(taf_del_own(mine.c_str()) == 0 ? 0 : 4);
        }
        holders.push_back(pid);
    }
    for (int i = 0; i < TAF_ENTRIES; ++i) {
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
    }
    for (int i = 0; i < TAF_ENTRIES; ++i) EXPECT_TRUE(hold_taken(path(), i)) << i;
    const char all[TAF_ENTRIES] = {};
    ASSERT_EQ(::write(go[1], all, sizeof all), static_cast<ssize_t>(sizeof all));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(taf_add(t.path("sixth.log").c_str()), 0);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (pid_t pid : holders) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_GE(waited, 0.2);
    EXPECT_LT(waited, 4.0) << "the sixth commit paused instead of waiting for a holder";
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(go[0]);
    ::close(go[1]);
    EXPECT_EQ(times_listed(t.path("sixth.log")), 1);
}

// Five holders with entries; the one a sixth commit looks at first is
// stopped (a process suspended past its commit point keeps its entry and
// its lock), and the four others free theirs a while after the sixth began
// to wait: it takes one of those, while the stopped holder stays stopped.
TEST_F(Activity, ASixthCommitDoesNotWaitForAStoppedHolderWhileOthersFreeTheirs) {
    ASSERT_EQ(taf_open(), 0);
    int ready[2], go[2], start[2], done[2];
    for (int* p : {ready, go, start, done}) ASSERT_EQ(::pipe(p), 0);
    // The sixth first, so that its pid tells which entry it looks at first.
    pid_t sixth = ::fork();
    if (sixth == 0) {
        taf_close();
        char c;
        if (::read(start[0], &c, 1) != 1) ::_exit(1);
        const int st = taf_add(t.path("sixth.log").c_str());
        c = static_cast<char>(st == 0 ? 'x' : 'f');
        if (::write(done[1], &c, 1) != 1) ::_exit(2);
        ::_exit(0);
    }
    const int stopped = static_cast<int>(sixth % TAF_ENTRIES);
    std::vector<pid_t> holders;
    for (int i = 0; i < TAF_ENTRIES; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            taf_close();
            const std::string mine = t.path(std::to_string(i) + ".log");
            if (taf_add(mine.c_str()) != 0) ::_exit(1);
            char c = 1;
            if (::write(ready[1], &c, 1) != 1) ::_exit(2);
            if (::read(go[0], &c, 1) != 1) ::_exit(3);
            ::usleep(300000);
            ::_exit(taf_del_own(mine.c_str()) == 0 ? 0 : 4);
        }
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);  // entry i is this holder's
        holders.push_back(pid);
    }
    ASSERT_EQ(::kill(holders[static_cast<std::size_t>(stopped)], SIGSTOP), 0);
    const char all[TAF_ENTRIES] = {};
    ASSERT_EQ(::write(go[1], all, sizeof all), static_cast<ssize_t>(sizeof all));
    ASSERT_EQ(::write(start[1], all, 1), 1);
    pollfd p{done[0], POLLIN, 0};
    char c = 0;
    const bool got = ::poll(&p, 1, 10000) == 1 && ::read(done[0], &c, 1) == 1;
    EXPECT_TRUE(got && c == 'x') << "the sixth commit waits for the stopped holder";
    for (pid_t pid : {sixth, holders[static_cast<std::size_t>(stopped)]}) ::kill(pid, SIGKILL);
    for (int i = 0; i < TAF_ENTRIES; ++i) {
        int status = 0;
        ::waitpid(holders[static_cast<std::size_t>(i)], &status, 0);
        if (i != stopped) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
    ::waitpid(sixth, nullptr, 0);
    for (int* fds : {ready, go, start, done}) {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    EXPECT_EQ(times_listed(t.path("sixth.log")), 1);
}

// The five entries are dead processes' (no holder), and another waiting
// commit holds an entry's byte shared (as a waiter does, here for longer):
// a sixth commit takes that for no holder and pauses, instead of waiting on
// the shared lock, which comes back at once, round and round.
TEST_F(Activity, ASixthCommitDoesNotTakeAnotherWaiterForAHolder) {
    ASSERT_EQ(taf_open(), 0);
    for (int i = 0; i < TAF_ENTRIES; ++i)
        ASSERT_EQ(taf_add(t.path(std::to_string(i) + ".log").c_str()), 0);
    taf_close();  // the entries stay, with no holder now
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t waiter = ::fork();
    if (waiter == 0) {
        int fd = ::open(path().c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        for (int i = 0; i < TAF_ENTRIES; ++i) {
            fl.l_start = (off_t{1} << 20) + i;
            if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0) ::_exit(1);
        }
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    pid_t sixth = ::fork();
    if (sixth == 0) ::_exit(taf_add(t.path("sixth.log").c_str()) == 0 ? 0 : 1);
    ::usleep(500000);
    // Its processor time so far: user and system ticks, fields 14 and 15.
    std::ifstream in("/proc/" + std::to_string(sixth) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int f = 3; f <= 15 && rest >> field; ++f)
        if (f >= 14) ticks += std::stol(field);
    ::kill(sixth, SIGKILL);
    ::kill(waiter, SIGKILL);
    ::waitpid(sixth, nullptr, 0);
    ::waitpid(waiter, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_LT(ticks * 1000 / ::sysconf(_SC_CLK_TCK), 100) << "the sixth commit went round";
}

// A commit's entry found elsewhere than where it was put (the file emptied
// by a new login's check and filled again meanwhile) is freed where it is,
// and its holder lock goes with it: no sixth commit waits on a holder
// without an entry, nor a commit taking that entry on its lock.
TEST_F(Activity, AnEntryFreedWhereverItIsTakesItsHolderLockAlong) {
    ASSERT_EQ(taf_open(), 0);
    const std::string mine = t.path("mine.log");
    ASSERT_EQ(taf_add(mine.c_str()), 0);
    EXPECT_TRUE(hold_taken(path(), 0));
    // The file rewritten with the entry moved from 0 to 2, by another
    // process (a close of the file here would let every lock of this
    // process on it go).
    pid_t pid = ::fork();
    if (pid == 0) {
        auto b = read_file(path());
        std::copy_n(b.begin() + TAF_HEAD, TAF_ENTRY_SIZE,
                    b.begin() + TAF_HEAD + 2 * TAF_ENTRY_SIZE);
        std::fill_n(b.begin() + TAF_HEAD, TAF_ENTRY_SIZE, 0);
        const std::uint16_t free_sum = 0xBEEF;
        std::memcpy(b.data() + TAF_HEAD, &free_sum, 2);
        write_file(path(), b);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(hold_taken(path(), 0));
    EXPECT_EQ(taf_pending_entries(), 1);  // read again
    EXPECT_EQ(std::string(taf_files[2]), mine);
    ASSERT_EQ(taf_del_own(mine.c_str()), 0);
    EXPECT_FALSE(hold_taken(path(), 0)) << "the holder lock outlived the entry";
    EXPECT_EQ(taf_name(read_file(path()), 2), "");
}

}  // namespace
