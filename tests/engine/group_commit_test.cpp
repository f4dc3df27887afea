// Commits of several processes at once.  Forcings shared between processes
// (group commit): a forcing started after the writes of those waiting for
// it stands for them all, none of them returns before it ended, and they
// all take its result, failure included; a process killed while it forces
// leaves the file to the next.  Through whole commits: a failed shared
// forcing of the journal fails every commit that counted on it, and writers
// killed at every commit step and at random moments while others commit
// lose nothing that was reported committed, whether the database is opened
// again afterwards or the survivors recover the dead while they go on.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dio.h"
#include "engine/dbd_builder.h"
#include "engine/engine.h"
#include "engine/key.h"
#include "engine/lock.h"
#include "engine/record.h"
#include "engine/record_check.h"
#include "engine/trans.h"
#include "engine_testing.h"
#include "tx_fixture.h"

namespace {

using namespace txtest;

// A one-way channel between processes: a pipe carrying one byte a message.
struct channel {
    int fd[2] = {-1, -1};
    channel() { EXPECT_EQ(::pipe(fd), 0); }
    ~channel() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    void send(char c = 'x') const {
        if (::write(fd[1], &c, 1) != 1) ::_exit(90);
    }
    // The next message, or 0 when none comes within `ms`.
    char next(int ms = 20000) const {
        pollfd p{fd[0], POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return 0;
        char c = 0;
        return ::read(fd[0], &c, 1) == 1 ? c : 0;
    }
    bool empty() const {
        pollfd p{fd[0], POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
};

int wait_status(pid_t p) {
    int st = 0;
    ::waitpid(p, &st, 0);
    return st;
}

// The forcings file as it lies (written by hand here): lanes of 3136 bytes
// from offset 64, each with the forced file's device and inode, then the
// ticket count.  The tickets taken on the lane of the file with `ino`.
std::uint64_t tickets(const std::string& frc, std::uint64_t ino) {
    auto b = read_file(frc);
    for (std::size_t lane = 0; lane < 8; ++lane) {
        const std::size_t at = 64 + lane * 3136;
        if (get_at<std::uint64_t>(b, at + 8) == ino) return get_at<std::uint64_t>(b, at + 16);
    }
    return 0;
}

std::uint64_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Waits (bounded) until `n` tickets are taken on the file's lane: every
// process counted has its writes registered.
bool tickets_reach(const std::string& frc, std::uint64_t ino, std::uint64_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (tickets(frc, ino) < n)
        if (std::chrono::steady_clock::now() > end)
            return false;
        else
            ::usleep(500);
    return true;
}

// ---- the shared forcing itself ----------------------------------------------------------

// What a forcing in a test process does before it forces: says so on
// `announce`, waits for a word on `go` (a word 'k': never returns), then
// fails with `fail` (0: forces).
struct forcing_gate {
    static inline const channel* announce = nullptr;
    static inline const channel* go = nullptr;
    static inline int fail = 0;
    // A child forked here, that lives on doing nothing (its pid written
    // there); -1: none.
    static inline int fork_into = -1;
    static int hook(int) {
        if (fork_into >= 0) {
            pid_t kid = ::fork();
            if (kid == 0) {
                ::sleep(30);
                ::_exit(0);
            }
            if (::write(fork_into, &kid, sizeof kid) != sizeof kid) ::_exit(92);
        }
        announce->send();
        if (go->next(60000) == 'k')
            for (;;) ::pause();
        return fail;
    }
};

class SharedForcing : public ::testing::TestWithParam<int> {
protected:
    scratch_dir dir;
    std::string file = dir.file("shared.dat"), frc = dir.file("tarvo.frc");
    channel first_forces, first_go, forces, go, results;

    // A process that writes its own stretch of the file and forces it
    // through the forcings file, its forcing gated; its result (0, or the
    // errno) goes to `results`.  With `hold` it then waits for a word there
    // before it ends; with `fork_into` its forcing first forks a child that
    // lives on (its pid written there).
    pid_t writer(int i, const channel& announce, const channel& gate, int fail,
                 const channel* hold = nullptr, int fork_into = -1) {
        pid_t p = ::fork();
        if (p != 0) return p;
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0666);
        char b[512];
        std::memset(b, 'a' + i, sizeof b);
        if (fd < 0 || ::pwrite(fd, b, sizeof b, 512 * i) != 512) ::_exit(91);
        forcing_gate::announce = &announce;
        forcing_gate::go = &gate;
        forcing_gate::fail = fail;
        forcing_gate::fork_into = fork_into;
        sync_test_fault = forcing_gate::hook;
        int failed = -1;
        const int r = dio_datasync_shared(&fd, 1, frc.c_str(), &failed);
        results.send(static_cast<char>(r == 0 ? 0 : errno));
        if (hold) hold->next(60000);
        ::_exit(0);
    }
};

// A first process forces, held at its forcing: it started before the others
// wrote, so it does not stand for them.  They register and wait; once it
// ended, one of them forces for all (exactly one more forcing), nobody
// returns before that forcing ended, and all take its result.
TEST_P(SharedForcing, OneForcingStandsForAllWhoseWritesCameBeforeIt) {
    const int fail = GetParam();
    const int n = 3;
    pid_t first = writer(0, first_forces, first_go, 0);
    ASSERT_EQ(first_forces.next(), 'x') << "the first forcing";
    const std::uint64_t ino = inode_of(file);
    std::vector<pid_t> others;
    for (int i = 1; i <= n; ++i) others.push_back(writer(i, forces, go, fail));
    ASSERT_TRUE(tickets_reach(frc, ino, 1 + n));
    EXPECT_TRUE(forces.empty()) << "a forcing while the first was under way";
    EXPECT_TRUE(results.empty()) << "a writer returned before any forcing covered it";
    first_go.send();
    EXPECT_EQ(results.next(), 0) << "the first forcing's own result";
    ASSERT_EQ(forces.next(), 'x') << "one forcing for the others";
    EXPECT_TRUE(results.empty()) << "a writer returned before the forcing it counts on ended";
    for (int i = 0; i < n; ++i) go.send();
    for (int i = 0; i < n; ++i) EXPECT_EQ(results.next(), static_cast<char>(fail)) << i;
    EXPECT_TRUE(forces.empty()) << "a writer forced again for itself";
    EXPECT_EQ(wait_status(first), 0);
    for (pid_t p : others) EXPECT_EQ(wait_status(p), 0);
}

INSTANTIATE_TEST_SUITE_P(Results, SharedForcing, ::testing::Values(0, EIO),
                         [](const auto& info) { return info.param == 0 ? "Forced" : "Failed"; });

// The process forcing is killed: its lock goes with it, the next one forces
// for the waiting writers, and they succeed.
TEST_F(SharedForcing, AProcessKilledWhileForcingLeavesTheFileToTheNext) {
    pid_t first = writer(0, first_forces, first_go, 0);
    ASSERT_EQ(first_forces.next(), 'x');
    const std::uint64_t ino = inode_of(file);
    std::vector<pid_t> others;
    for (int i = 1; i <= 2; ++i) others.push_back(writer(i, forces, go, 0));
    ASSERT_TRUE(tickets_reach(frc, ino, 3));
    first_go.send('k');  // the first stays in its forcing
    ::kill(first, SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(wait_status(first)));
    ASSERT_EQ(forces.next(), 'x');
    go.send();
    go.send();
    EXPECT_EQ(results.next(), 0);
    EXPECT_EQ(results.next(), 0);
    EXPECT_TRUE(forces.empty());
    for (pid_t p : others) EXPECT_EQ(wait_status(p), 0);
}

// A forcer that does not end (stopped, or its device hangs) with the lock
// of the file's forcing held: a writer that counts on it waits so long
// only, then forces on its own; and while that forcer has not moved on, the
// writer's next forcing does not wait for it again.
TEST_F(SharedForcing, AForcerThatDoesNotEndHoldsOthersUpOnlyOnce) {
    engine_test_frc_wait_ms(300);
    pid_t first = writer(0, first_forces, first_go, 0);
    ASSERT_EQ(first_forces.next(), 'x');
    pid_t p = ::fork();
    if (p == 0) {
        int fd = ::open(file.c_str(), O_RDWR);
        char b[512];
        std::memset(b, 'z', sizeof b);
        forcing_gate::announce = &forces;
        forcing_gate::go = &go;
        forcing_gate::fail = 0;
        sync_test_fault = forcing_gate::hook;
        for (int round = 0; round < 2; ++round) {
            if (fd < 0 || ::pwrite(fd, b, sizeof b, 512 * (1 + round)) != 512) ::_exit(91);
            int failed = -1;
            const int r = dio_datasync_shared(&fd, 1, frc.c_str(), &failed);
            results.send(static_cast<char>(r == 0 ? 0 : errno));
            engine_test_frc_wait_ms(60000);  // a second wait would outlast the test
        }
        ::_exit(0);
    }
    EXPECT_EQ(forces.next(5000), 'x') << "the writer waits for the held forcing for good";
    go.send();
    EXPECT_EQ(results.next(5000), 0);
    EXPECT_EQ(forces.next(5000), 'x') << "the writer waited again for the forcer it gave up on";
    go.send();
    EXPECT_EQ(results.next(5000), 0);
    ::kill(p, SIGKILL);
    wait_status(p);
    first_go.send();
    EXPECT_EQ(results.next(), 0);
    EXPECT_EQ(wait_status(first), 0);
    engine_test_frc_wait_ms(0);
}

// A forcing fails: while the process whose open file was told lives, nobody's
// forcing of the file stands for another's.  The system tells each open file
// of a failed writeback once, so a later forcing through the open file that
// was told succeeds although the lost write may be another process's: each
// writer forces alone, on its own open file, and takes its own result.
TEST_F(SharedForcing, AfterAFailedForcingEachForcesAlone) {
    channel hold;
    pid_t first = writer(0, first_forces, first_go, EIO, &hold);
    ASSERT_EQ(first_forces.next(), 'x');
    first_go.send();
    EXPECT_EQ(results.next(), static_cast<char>(EIO));
    std::vector<pid_t> others;
    for (int i = 1; i <= 3; ++i) others.push_back(writer(i, forces, go, 0));
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(forces.next(5000), 'x') << "writer forcing number " << i << " of 3";
    EXPECT_TRUE(results.empty());
    for (int i = 1; i <= 3; ++i) go.send();
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(results.next(), 0) << i;
    for (pid_t p : others) EXPECT_EQ(wait_status(p), 0);
    hold.send();
    EXPECT_EQ(wait_status(first), 0);
}

// A forcings file left over (from before a crash, an earlier program, or
// written by anyone) whose lane for the file claims every ticket forced
// with success: the first process to map it, alone, zeroes it, and forces.
TEST_F(SharedForcing, ALeftOverForcingsFileIsNeverTakenForAForcing) {
    struct stat st {};
    {
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fstat(fd, &st), 0);
        ::close(fd);
    }
    // Version, then lane 0 at 64: device, inode, tickets 1000, done 2000;
    // its first outcome at 128: sequence 5, tickets 0 to all, this file,
    // errno 0.
    std::vector<unsigned char> b(64 + 8 * 3136, 0);
    auto put = [&](std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); };
    for (std::uint64_t version : {1u, 2u, 3u}) {
        SCOPED_TRACE(version);
        put(0, version);
        put(64, static_cast<std::uint64_t>(st.st_dev));
        put(72, static_cast<std::uint64_t>(st.st_ino));
        put(80, 1000);
        put(88, 2000);
        for (std::size_t at : {128u, 176u}) {
            put(at, 5);
            put(at + 8, 0);
            put(at + 16, ~std::uint64_t{0});
            put(at + 24, static_cast<std::uint64_t>(st.st_dev));
            put(at + 32, static_cast<std::uint64_t>(st.st_ino));
            put(at + 40, 0);
        }
        write_file(frc, b);
        pid_t p = writer(1, forces, go, 0);
        ASSERT_EQ(forces.next(5000), 'x') << "the writer did not force";
        go.send();
        EXPECT_EQ(results.next(), 0);
        EXPECT_EQ(wait_status(p), 0);
        EXPECT_EQ(tickets(frc, static_cast<std::uint64_t>(st.st_ino)), 1u)
            << "the left-over counts were kept";
        EXPECT_EQ(get_at<std::uint64_t>(read_file(frc), 128 + 16), 0u) << "the left-over outcome";
    }
}

// What is planted under the forcings file's name is never written through:
// a link to another file (symbolic or hard) or a pipe.  The writer forces
// alone and the other file keeps its bytes.
TEST_F(SharedForcing, APlantedNameIsNotWrittenThrough) {
    const std::string other = dir.file("other");
    const std::vector<unsigned char> bytes(100, 0x5a);
    struct planted {
        const char* what;
        int (*plant)(const std::string& other, const std::string& frc);
    } table[] = {
        {"symbolic link", [](const std::string& o,
                             const std::string& f) { return ::symlink(o.c_str(), f.c_str()); }},
        {"hard link",
         [](const std::string& o, const std::string& f) { return ::link(o.c_str(), f.c_str()); }},
        {"pipe",
         [](const std::string&, const std::string& f) { return ::mkfifo(f.c_str(), 0666); }},
    };
    for (const planted& row : table) {
        SCOPED_TRACE(row.what);
        write_file(other, bytes);
        ::unlink(frc.c_str());
        ASSERT_EQ(row.plant(other, frc), 0);
        pid_t p = writer(1, forces, go, 0);
        ASSERT_EQ(forces.next(5000), 'x');
        go.send();
        EXPECT_EQ(results.next(), 0);
        EXPECT_EQ(wait_status(p), 0);
        EXPECT_EQ(read_file(other), bytes);
    }
}

// The process forcing forked a child that lives on; then it is killed while
// forcing.  The child let go of its parent's open file of the forcings
// file, so the parent's lock ended with it: the next one forces for the
// waiting writers.
TEST_F(SharedForcing, AForkedChildDoesNotKeepItsDeadParentsLock) {
    channel kid_pid;
    pid_t first = writer(0, first_forces, first_go, 0, nullptr, kid_pid.fd[1]);
    ASSERT_EQ(first_forces.next(), 'x');
    pid_t kid = 0;
    ASSERT_EQ(::read(kid_pid.fd[0], &kid, sizeof kid), static_cast<ssize_t>(sizeof kid));
    const std::uint64_t ino = inode_of(file);
    std::vector<pid_t> others;
    for (int i = 1; i <= 2; ++i) others.push_back(writer(i, forces, go, 0));
    ASSERT_TRUE(tickets_reach(frc, ino, 3));
    first_go.send('k');
    ::kill(first, SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(wait_status(first)));
    EXPECT_EQ(forces.next(5000), 'x') << "the dead forcer's lock outlived it in its child";
    go.send();
    go.send();
    EXPECT_EQ(results.next(5000), 0);
    EXPECT_EQ(results.next(5000), 0);
    ::kill(kid, SIGKILL);
    for (pid_t p : others) {
        ::kill(p, SIGKILL);
        wait_status(p);
    }
}

// A process that forces files of many databases in turn keeps only a few
// forcings files open (and mapped), and forcing through a file it let go
// of works again.
TEST(ForcingsFile, AProcessKeepsOnlyAFewOpen) {
    std::vector<std::unique_ptr<scratch_dir>> dirs;
    auto frc_open = [] {
        int n = 0;
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const auto target = fs::read_symlink(e.path(), ec);
            if (!ec && target.filename() == "tarvo.frc") ++n;
        }
        return n;
    };
    auto force_in = [](const scratch_dir& d) {
        int fd = ::open(d.file("data").c_str(), O_RDWR | O_CREAT, 0666);
        const int r = ::pwrite(fd, "x", 1, 0) == 1
                          ? dio_datasync_shared(&fd, 1, d.file("tarvo.frc").c_str(), nullptr)
                          : -1;
        ::close(fd);
        return r;
    };
    const int before = frc_open();
    for (int i = 0; i < 10; ++i) {
        dirs.push_back(std::make_unique<scratch_dir>());
        ASSERT_EQ(force_in(*dirs.back()), 0) << i;
        ASSERT_TRUE(fs::exists(dirs.back()->file("tarvo.frc"))) << i;
    }
    EXPECT_LE(frc_open() - before, 4);
    EXPECT_EQ(force_in(*dirs.front()), 0) << "a forcings file let go of";
}

// ---- whole commits of several writers ------------------------------------------------------

constexpr int WRITERS = 4;

// A task of this process, closed (with its database) on every way out.
struct session {
    TASK t{};
    ~session() {
        dt_close(&t);
        dt_closetask(&t);
    }
};

// A database "gc": the system record in a file of its own, then per writer
// a record type in a data file of its own with a unique integer key in a
// key file of its own, so that the writers' locks never meet.  Writer w's
// transaction k sets its counter record (id 0) to k and adds record k.
struct writers_db {
    scratch_dir dir;
    dbd::builder b{512};
    int rec[WRITERS] = {}, id[WRITERS] = {}, value[WRITERS] = {}, check[WRITERS] = {};
    std::size_t size = 0;
    int id_off = 0, value_off = 0, check_off = 0;

    writers_db() {
        b.system_record(b.file("gc.d00", 'd'));
        for (int w = 0; w < WRITERS; ++w) {
            const std::string n = std::to_string(w + 1);
            int df = b.file("gc.d0" + n, 'd'), kf = b.file("gc.k0" + n, 'k');
            int r = b.record("w" + n, df);
            id[w] = b.field(r, "id", 'i', 0, {.key = 'u', .keyfile = kf});
            value[w] = b.field(r, "value", 'i');
            check[w] = b.field(r, "check", 'i');
            rec[w] = r;
        }
        size = static_cast<std::size_t>(b.layout(rec[0]).data_size);
        id_off = b.field_offset(id[0]);
        value_off = b.field_offset(value[0]);
        check_off = b.field_offset(check[0]);
        ::mkdir(dir.file("logs").c_str(), 0777);
        EXPECT_EQ(b.write(dir.file("gc.dbd")), 0);
        TASK t{};
        dt_opentask(&t);
        settings(t, "maker");
        EXPECT_EQ(dt_open("gc", "c", &t), 0);
        EXPECT_EQ(dt_initialize(&t, 0), 0);
        EXPECT_EQ(dt_close(&t), 0);
        dt_closetask(&t);
        // Each writer's counter, at 0.
        TASK o{};
        EXPECT_EQ(open(o, "first"), 0);
        for (int w = 0; w < WRITERS; ++w) {
            EXPECT_EQ(dt_trbegin("init", &o), 0);
            EXPECT_EQ(dt_reclock(b.record_number(rec[w]), 'w', &o, 0), 0);
            auto buf = pack(0, 0);
            EXPECT_EQ(dt_fillnew(b.record_number(rec[w]), buf.data(), &o, 0), 0);
            EXPECT_EQ(dt_trend(&o), 0);
        }
        close(o);
    }

    void settings(TASK& t, const std::string& user) const {
        dt_dbwdir(dir.path.string().c_str(), &t);
        dt_dblog("logs/", &t);
        dt_dbuserid(user.c_str(), &t);
        dt_lockmgr(dir.file("quorl").c_str(), 0, 0, &t);
    }
    int open(TASK& t, const std::string& user) const {
        dt_opentask(&t);
        settings(t, user);
        dt_on_opt(DBO_JOURNAL | DBO_SYNC, &t);
        return dt_open("gc", "s", &t);
    }
    static void close(TASK& t) {
        dt_close(&t);
        dt_closetask(&t);
    }

    std::vector<unsigned char> pack(std::int32_t i, std::int32_t v) const {
        std::vector<unsigned char> buf(size, 0);
        const std::int32_t c = ~v;
        std::memcpy(buf.data() + id_off, &i, 4);
        std::memcpy(buf.data() + value_off, &v, 4);
        std::memcpy(buf.data() + check_off, &c, 4);
        return buf;
    }

    // One transaction of writer w: the counter's next number k, record k
    // added; k in *done once the commit returned.
    int commit(TASK& t, int w, std::int32_t* done) const {
        const int r = b.record_number(rec[w]);
        if (int st = dt_trbegin("upd", &t); st != 0) return st;
        if (int st = dt_reclock(r, 'w', &t, 0); st != 0) return st;
        std::int32_t zero = 0;
        if (int st = dt_keyfind(b.field_number(id[w]), &zero, &t, 0); st != 0) return st;
        std::vector<unsigned char> buf(size, 0);
        if (int st = dt_recread(buf.data(), &t, 0); st != 0) return st;
        std::int32_t k = 0;
        std::memcpy(&k, buf.data() + value_off, 4);
        ++k;
        auto counter = pack(0, k);
        if (int st = dt_recwrite(counter.data(), &t, 0); st != 0) return st;
        auto added = pack(k, k);
        if (int st = dt_fillnew(r, added.data(), &t, 0); st != 0) return st;
        if (int st = dt_trend(&t); st != 0) return st;
        *done = k;
        return 0;
    }

    std::string log(int w) const {
        return dir.file(std::string("w").append(std::to_string(w)).append(".log"));
    }
    std::int32_t reported(int w) const {
        auto b2 = read_file(log(w));
        std::int32_t last = 0;
        for (std::size_t i = 0; i + 4 <= b2.size(); i += 4)
            last = std::max(last, get_at<std::int32_t>(b2, i));
        return last;
    }

    // Each writer's counter as the last check found it.
    mutable std::int32_t known[WRITERS] = {};

    // Opens (recovering the dead), then checks every writer: its counter at
    // the last number it reported (or the last check found) or past it by
    // no more than the number of its processes killed since (`killed`,
    // one each when not given), its records exactly 1 to the counter with
    // values that match, and the database sound.
    void check_all(const std::string& what, const std::vector<int>& killed = {}) const {
        SCOPED_TRACE(what);
        session ses;
        TASK& t = ses.t;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int st = open(t, "checker");
        const std::string out =
            testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        ASSERT_EQ(st, 0) << out;
        for (int w = 0; w < WRITERS; ++w) {
            ASSERT_EQ(dt_reclock(b.record_number(rec[w]), 'r', &t, 0), 0);
            const std::int32_t rep = reported(w);
            std::vector<std::int32_t> ids;
            std::int32_t counter = -1;
            const long f = b.field_number(id[w]);
            for (int s = dt_keyfrst(f, &t, 0); s == 0; s = dt_keynext(f, &t, 0)) {
                std::vector<unsigned char> buf(size, 0);
                ASSERT_EQ(dt_recread(buf.data(), &t, 0), 0);
                std::int32_t i = 0, v = 0, c = 0;
                std::memcpy(&i, buf.data() + id_off, 4);
                std::memcpy(&v, buf.data() + value_off, 4);
                std::memcpy(&c, buf.data() + check_off, 4);
                ASSERT_EQ(c, ~v) << "writer " << w << " record " << i;
                if (i == 0)
                    counter = v;
                else
                    ASSERT_EQ(v, i);
                ids.push_back(i);
            }
            // What the last check found stands, reported or not; each
            // writer process killed since may have had one commit done but
            // not yet reported.
            const std::int32_t base = std::max(rep, known[w]);
            const int slack = killed.empty() ? 1 : killed[static_cast<std::size_t>(w)];
            ASSERT_TRUE(counter >= base && counter <= base + slack)
                << "writer " << w << " reported " << rep << ", found before " << known[w]
                << ", counter " << counter << "\n"
                << out;
            known[w] = counter;
            ASSERT_EQ(ids.size(), static_cast<std::size_t>(counter) + 1) << "writer " << w;
            for (std::size_t i = 0; i < ids.size(); ++i)
                ASSERT_EQ(ids[i], static_cast<std::int32_t>(i)) << "writer " << w;
        }
        std::string why;
        ASSERT_EQ(dt_checkdb(&t, 0, &why), 0) << why;
    }
};

// A writer process: commits until it is killed or has made `max` commits,
// reporting each number after its commit returned; `after_first` gets a
// word after its first commit.
[[noreturn]] void run_writer(const writers_db& db, int w, const std::string& user, int max,
                             const channel* after_first) {
    int efd = ::open(db.dir.file(user + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(efd, 1);
    ::dup2(efd, 2);
    TASK t{};
    if (db.open(t, user) != 0) ::_exit(3);
    int logfd = ::open(db.log(w).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    for (int i = 0; i < max; ++i) {
        std::int32_t k = 0;
        int st = db.commit(t, w, &k);
        // A lock refused or timed out is tried again, as callers do; so is
        // a transaction that lock tables set up anew (a process killed in
        // the segment mutex) aborted.
        if (st == DBS_UNAVAIL || st == DBE_LMSYNC) {
            dt_trabort(&t);
            continue;
        }
        if (st != 0) {
            std::fprintf(stderr, "writer %d: commit %d failed: %d\n", w, i, st);
            ::_exit(4);
        }
        if (::write(logfd, &k, sizeof k) != sizeof k) ::_exit(5);
        if (i == 0 && after_first) after_first->send();
    }
    db.close(t);
    ::_exit(0);
}

// The journal's forcing gated in writer processes: the held writer's waits
// on `go`, the others' announce themselves and fail.
struct journal_gate {
    static inline std::uint64_t journal = 0;
    static inline const channel* announce = nullptr;
    static inline const channel* go = nullptr;
    static inline int fail = 0;
    static int hook(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_ino) != journal) return 0;
        announce->send();
        if (go->next(60000) == 'k')
            for (;;) ::pause();
        return fail;
    }
};

class GroupCommit : public ::testing::Test {
protected:
    writers_db db;
};

// Writer 0's commit holds the journal's forcing; writers 1 to 3 commit
// meanwhile and wait.  One of them forces the journal for all three and the
// forcing fails: every one of them ends at its commit (past the commit
// point), none reports success, and only one forced; the next open replays
// their transactions from their activity entries.
TEST_F(GroupCommit, AFailedSharedForcingFailsEveryCommitThatCountedOnIt) {
    const std::string journal = db.dir.file("tarvo.tjf"), frc = db.dir.file("tarvo.frc");
    journal_gate::journal = inode_of(journal);
    channel held, held_go, forcing, go, done;
    const std::uint64_t before = tickets(frc, journal_gate::journal);
    auto spawn = [&](int w, const channel& announce, const channel& gate, int fail) {
        pid_t p = ::fork();
        if (p == 0) {
            journal_gate::announce = &announce;
            journal_gate::go = &gate;
            journal_gate::fail = fail;
            sync_test_fault = journal_gate::hook;
            run_writer(db, w, "w" + std::to_string(w), 1, &done);
        }
        return p;
    };
    pid_t first = spawn(0, held, held_go, 0);
    ASSERT_EQ(held.next(), 'x');
    std::vector<pid_t> others;
    for (int w = 1; w < WRITERS; ++w) others.push_back(spawn(w, forcing, go, EIO));
    ASSERT_TRUE(tickets_reach(frc, journal_gate::journal, before + WRITERS));
    EXPECT_TRUE(forcing.empty());
    held_go.send();
    EXPECT_EQ(done.next(), 'x') << "the held writer's commit";
    EXPECT_EQ(wait_status(first), 0);
    ASSERT_EQ(forcing.next(), 'x');
    EXPECT_TRUE(done.empty()) << "a commit returned before the forcing it counts on ended";
    for (int w = 1; w < WRITERS; ++w) go.send();
    for (pid_t p : others) {
        const int st = wait_status(p);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT) << st;
    }
    EXPECT_TRUE(done.empty()) << "a commit that counted on the failed forcing returned";
    EXPECT_TRUE(forcing.empty()) << "more than one forcing of the journal";
    for (int w = 1; w < WRITERS; ++w) {
        auto err =
            read_file(db.dir.file(std::string("w").append(std::to_string(w)).append(".err")));
        EXPECT_NE(std::string(err.begin(), err.end()).find("error during commit"),
                  std::string::npos)
            << w;
        EXPECT_EQ(db.reported(w), 0);
    }
    db.check_all("after the failed forcing");
    session reader;
    ASSERT_EQ(db.open(reader.t, "reader"), 0);
    for (int w = 1; w < WRITERS; ++w) {
        std::int32_t k = 1;
        ASSERT_EQ(dt_reclock(db.b.record_number(db.rec[w]), 'r', &reader.t, 0), 0);
        EXPECT_EQ(dt_keyfind(db.b.field_number(db.id[w]), &k, &reader.t, 0), 0)
            << "writer " << w << "'s transaction, past its commit point, replayed";
        ASSERT_EQ(dt_recfree(db.b.record_number(db.rec[w]), &reader.t, 0), 0);
    }
}

// What reaches the disk in what order during one commit: the inodes of the
// files forced since the copy back began (step 113), as they stood when the
// activity entry's removal was about to be written (step 14).
struct forced_order {
    static inline std::vector<std::uint64_t> since_copy_back, at_removal;
    static inline bool copying = false, removed = false;
    static void sync(int fd) {
        struct stat st {};
        if (fd >= 0 && copying && !removed && ::fstat(fd, &st) == 0)
            since_copy_back.push_back(static_cast<std::uint64_t>(st.st_ino));
    }
    static void step(int s) {
        if (s == 113) copying = true;
        if (s == 14 && copying && !removed) {
            at_removal = since_copy_back;
            removed = true;
        }
    }
};

// Once the activity entry's removal is written nothing keeps it off the
// disk, and after a host crash an open without the lock manager that finds
// no entry goes by the database files as they are: the pages the copy back
// wrote (the counter record's page and the key file's) are on disk before
// the removal is written.
TEST_F(GroupCommit, TheCopiedBackPagesAreForcedBeforeTheActivityEntryGoes) {
    session w;
    ASSERT_EQ(db.open(w.t, "w0"), 0);
    std::int32_t k = 0;
    ASSERT_EQ(db.commit(w.t, 0, &k), 0);  // the files open and their pages known
    forced_order::since_copy_back.clear();
    forced_order::copying = forced_order::removed = false;
    sync_test_hook = forced_order::sync;
    trend_test_hook = forced_order::step;
    const int st = db.commit(w.t, 0, &k);
    sync_test_hook = nullptr;
    trend_test_hook = nullptr;
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(forced_order::removed) << "the commit copied nothing back";
    for (const char* f : {"gc.d01", "gc.k01"}) {
        const std::uint64_t ino = inode_of(db.dir.file(f));
        const auto& v = forced_order::at_removal;
        EXPECT_NE(std::find(v.begin(), v.end(), ino), v.end())
            << f << " not forced between its copy back and the activity entry's removal";
    }
}

// Writer 0's commit is killed in the middle of its forcing of the journal,
// past its commit point, while writers 1 to 3 wait for that forcing: its
// lock goes with it, one of them forces the journal for all three, they all
// return committed, and the next open finds each writer's transactions,
// writer 0's replayed or not at all.
TEST_F(GroupCommit, AWriterKilledInTheForcingOthersCountOnLeavesItToThem) {
    const std::string journal = db.dir.file("tarvo.tjf"), frc = db.dir.file("tarvo.frc");
    journal_gate::journal = inode_of(journal);
    channel held, held_go, forcing, go, done;
    const std::uint64_t before = tickets(frc, journal_gate::journal);
    auto spawn = [&](int w, const channel& announce, const channel& gate) {
        pid_t p = ::fork();
        if (p == 0) {
            journal_gate::announce = &announce;
            journal_gate::go = &gate;
            journal_gate::fail = 0;
            sync_test_fault = journal_gate::hook;
            run_writer(db, w, "w" + std::to_string(w), 1, &done);
        }
        return p;
    };
    pid_t first = spawn(0, held, held_go);
    ASSERT_EQ(held.next(), 'x');
    std::vector<pid_t> others;
    for (int w = 1; w < WRITERS; ++w) others.push_back(spawn(w, forcing, go));
    ASSERT_TRUE(tickets_reach(frc, journal_gate::journal, before + WRITERS));
    EXPECT_TRUE(forcing.empty());
    held_go.send('k');
    ::kill(first, SIGKILL);
    const int st0 = wait_status(first);
    EXPECT_TRUE(WIFSIGNALED(st0) && WTERMSIG(st0) == SIGKILL) << st0;
    ASSERT_EQ(forcing.next(), 'x') << "nobody forced the journal for the waiting writers";
    EXPECT_TRUE(done.empty()) << "a commit returned before the forcing it counts on ended";
    for (int w = 1; w < WRITERS; ++w) go.send();
    for (int w = 1; w < WRITERS; ++w) EXPECT_EQ(done.next(), 'x') << w;
    for (pid_t p : others) EXPECT_EQ(wait_status(p), 0);
    EXPECT_TRUE(forcing.empty()) << "more than one forcing for the waiting writers";
    for (int w = 1; w < WRITERS; ++w) EXPECT_EQ(db.reported(w), 1) << w;
    db.check_all("the forcer killed in its forcing");
}

// The steps of the commit sequence that call the test hook.
constexpr int kCommitSteps[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 113, 14, 114, 16, 17};

// Writer 0 is killed at each commit step in turn while the others commit
// (each has committed once before writer 0 starts); the others are killed
// at once after it, wherever they are; the database opened again holds
// what each reported.  Then rounds that kill them all at random moments.
TEST_F(GroupCommit, WritersKilledAtEveryCommitStepWhileOthersCommit) {
    static int kill_step;
    int round = 0;
    auto one_round = [&](int step, int delay_us) {
        channel started;
        std::vector<pid_t> kids;
        for (int w = 1; w < WRITERS; ++w) {
            pid_t p = ::fork();
            if (p == 0)
                run_writer(db, w, "w" + std::to_string(w) + "r" + std::to_string(round), 1000000,
                           &started);
            kids.push_back(p);
        }
        for (int w = 1; w < WRITERS; ++w) ASSERT_EQ(started.next(), 'x');
        pid_t victim = ::fork();
        if (victim == 0) {
            kill_step = step;
            if (step > 0)
                trend_test_hook = [](int s) {
                    static int commits = 0;
                    if (s == 1) ++commits;
                    if (s == kill_step && commits >= 2) ::raise(SIGKILL);
                };
            run_writer(db, 0, "w0r" + std::to_string(round), 1000000, nullptr);
        }
        if (step > 0) {
            const int st = wait_status(victim);
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
        } else {
            ::usleep(static_cast<useconds_t>(delay_us));
            kids.push_back(victim);
        }
        for (pid_t p : kids) ::kill(p, SIGKILL);
        for (pid_t p : kids) {
            const int st = wait_status(p);
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
        }
        ++round;
    };
    for (int step : kCommitSteps) {
        one_round(step, 0);
        db.check_all("writer 0 killed at commit step " + std::to_string(step));
        if (HasFatalFailure()) return;
    }
    std::mt19937 rng(0x6c0117u);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int r = 0; r < 6 && std::chrono::steady_clock::now() < end; ++r) {
        one_round(0, 20000 + static_cast<int>(rng() % 60000));
        db.check_all("all killed at random, round " + std::to_string(r));
        if (HasFatalFailure()) return;
    }
    for (int w = 0; w < WRITERS; ++w) EXPECT_GT(db.reported(w), 10) << "writer " << w;
}

// A load that goes on while writers die: every so often one writer is
// killed (-9) at a random moment and a new process takes its place; the
// newcomer's lock request on the dead writer's record type is told to
// recover its commit first, which it does while the others go on
// committing.  At the end nothing reported is lost.
TEST_F(GroupCommit, LoadWithWritersKilledAndReplacedLosesNothing) {
    std::mt19937 rng(0x10ad17u);
    pid_t kids[WRITERS];
    std::vector<int> killed(WRITERS, 1);  // the last process of each, killed at the end
    int generation = 0;
    std::string users[WRITERS];
    auto start = [&](int w) {
        const std::string user = std::string("w")
                                     .append(std::to_string(w))
                                     .append("g")
                                     .append(std::to_string(generation++));
        users[w] = user;
        pid_t p = ::fork();
        if (p == 0) run_writer(db, w, user, 1000000, nullptr);
        kids[w] = p;
    };
    // What a writer that ended by itself said.
    auto err_of = [&](int w) {
        const auto err = read_file(db.dir.file(users[w] + ".err"));
        return std::string(err.begin(), err.end());
    };
    for (int w = 0; w < WRITERS; ++w) start(w);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    int kills = 0;
    int ended = -1;  // the writer that ended by itself, already waited for
    while (kills < 16 && std::chrono::steady_clock::now() < end) {
        ::usleep(static_cast<useconds_t>(30000 + rng() % 70000));
        const int w = static_cast<int>(rng() % WRITERS);
        ::kill(kids[w], SIGKILL);
        const int st = wait_status(kids[w]);
        const bool killed_here = WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
        // A writer killed while it held the lock manager's mutex leaves the
        // tables to be put back by the next one to take it: nobody gives up
        // on that, and no lock or commit is lost.
        EXPECT_TRUE(killed_here) << "writer " << w << " ended by itself: " << st << "\n"
                                 << err_of(w);
        if (!killed_here) {
            // The other writers are still running: they are ended below.
            ended = w;
            break;
        }
        ++kills;
        ++killed[static_cast<std::size_t>(w)];
        start(w);
    }
    for (int w = 0; w < WRITERS; ++w)
        if (w != ended) ::kill(kids[w], SIGKILL);
    for (int w = 0; w < WRITERS; ++w) {
        if (w == ended) continue;
        const int st = wait_status(kids[w]);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st << "\n" << err_of(w);
    }
    EXPECT_GE(kills, 8);
    db.check_all("after the load", killed);
    for (int w = 0; w < WRITERS; ++w) EXPECT_GT(db.reported(w), 2) << "writer " << w;
}

}  // namespace
