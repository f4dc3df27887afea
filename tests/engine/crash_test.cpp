// Crash recovery: a child process runs a stream of update transactions and
// is killed with SIGKILL at random moments and at each numbered step of the
// commit sequence; the parent then opens the database (which recovers it)
// and checks it against the transactions the child reported committed:
// every reported one present, at most the one in flight besides, nothing
// partial, keys and set in agreement, B-trees and set chains sound.  Further rounds lose the database
// files' unsynced writes as a host crash would (roll-forward from the
// journal), cut or damage the journal's tail, damage an activity entry and
// kill a process in the middle of a replay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include "dio.h"
#include "engine/lock.h"
#include "engine/record_check.h"
#include "taf.h"
#include "tjf.h"
#include "tx_db.h"

namespace {

using namespace txtest;

constexpr std::uint32_t SEED = 0x5eed17u;
// The steps of the commit sequence that call the test hook (113: between
// the copy back and the second flush; 114: the activity entry freed, the
// lock manager not yet told that the commit is over).
constexpr int kCommitSteps[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 113, 14, 114, 16, 17};

// What the database should hold: the accounts and the totals record.
struct model {
    std::map<std::int32_t, account> accts;
    std::int32_t next_id = 1;
    std::int32_t last = 0;  // number of the last applied transaction

    std::int32_t sum() const {
        std::uint32_t s = 0;
        for (auto& [id, a] : accts) s += static_cast<std::uint32_t>(a.balance);
        return static_cast<std::int32_t>(s);
    }
};

struct op {
    enum kind { ins, upd, del } k;
    account a;
};

// The operations of transaction k, chosen from the model as it stands: the
// child and the parent derive the same ones.
std::vector<op> plan(std::int32_t k, const model& m0) {
    std::mt19937 rng(SEED * 1000003u + static_cast<std::uint32_t>(k));
    model m = m0;
    std::vector<op> ops;
    int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
        unsigned r = rng() % 10;
        op o{};
        if (m.accts.size() < 8 || r < 5) {
            o.k = op::ins;
            o.a = {m.next_id++, static_cast<std::int32_t>(rng() % 100000),
                   "n" + std::to_string(rng() % 40)};
            m.accts[o.a.id] = o.a;
        } else {
            auto it = m.accts.begin();
            std::advance(it, static_cast<long>(rng() % m.accts.size()));
            o.a = it->second;
            if (r < 8) {
                o.k = op::upd;
                o.a.balance = static_cast<std::int32_t>(rng() % 100000);
                it->second = o.a;
            } else {
                o.k = op::del;
                m.accts.erase(it);
            }
        }
        ops.push_back(o);
    }
    return ops;
}

void apply(model& m, std::int32_t k) {
    for (auto& o : plan(k, m)) {
        if (o.k == op::del)
            m.accts.erase(o.a.id);
        else
            m.accts[o.a.id] = o.a;
        if (o.k == op::ins) m.next_id = std::max(m.next_id, o.a.id + 1);
    }
    m.last = k;
}

// How many random kills a test makes: bounded in rounds and time for CI;
// CRASH_ROUNDS=n asks for n rounds without a time bound (a soak run by hand).
class random_rounds {
public:
    random_rounds(int rounds, int seconds) {
        const char* more = std::getenv("CRASH_ROUNDS");
        rounds_ = more ? std::atoi(more) : rounds;
        deadline_ =
            std::chrono::steady_clock::now() + std::chrono::seconds(more ? 24 * 3600 : seconds);
    }
    bool more(int done) const {
        return done < rounds_ && std::chrono::steady_clock::now() < deadline_;
    }

private:
    int rounds_;
    std::chrono::steady_clock::time_point deadline_;
};

class Crash : public ::testing::Test {
protected:
    tx_db db;
    model m;
    std::string mode = "s";
    int options = DBO_JOURNAL | DBO_SYNC;
    std::string log;

    void SetUp() override {
        log = db.file("committed.log");
        ASSERT_EQ(db.open(mode.c_str(), options), 0);
        ASSERT_EQ(dt_trbegin("meta", &db.task), 0);
        ASSERT_EQ(lock_all(), 0);
        auto buf = meta_buffer(0, 0, 0);
        ASSERT_EQ(dt_fillnew(db.s.rec(db.s.meta), buf.data(), &db.task, 0), 0);
        ASSERT_EQ(dt_trend(&db.task), 0);
        ASSERT_EQ(db.close(), 0);
    }

    std::vector<unsigned char> meta_buffer(std::int32_t count, std::int32_t sum,
                                           std::int32_t last) {
        std::vector<unsigned char> b(static_cast<std::size_t>(db.s.b.layout(db.s.meta).data_size),
                                     0);
        std::memcpy(b.data() + db.s.b.field_offset(db.s.meta_count), &count, 4);
        std::memcpy(b.data() + db.s.b.field_offset(db.s.meta_sum), &sum, 4);
        std::memcpy(b.data() + db.s.b.field_offset(db.s.meta_last), &last, 4);
        return b;
    }

    int lock_all() {
        if (mode != "s") return 0;
        LOCK_REQUEST req[3] = {
            {db.s.rec(db.s.acct), 'w'}, {db.s.rec(db.s.meta), 'w'}, {db.s.set(db.s.accts), 'w'}};
        return dt_lock(3, req, &db.task, 0);
    }

    // One transaction as the child runs it.
    int run_tx(std::int32_t k, model& cm) {
        std::string id = "c" + std::to_string(k);
        if (int st = dt_trbegin(id.c_str(), &db.task); st != 0) return st;
        if (int st = lock_all(); st != 0) return st;
        for (auto& o : plan(k, cm)) {
            int st = o.k == op::ins   ? db.insert(o.a)
                     : o.k == op::upd ? db.set_balance(o.a.id, o.a.balance)
                                      : db.remove(o.a.id);
            if (st != 0) return st;
        }
        apply(cm, k);
        if (int st = dt_recfrst(db.s.rec(db.s.meta), &db.task, 0); st != 0) return st;
        auto buf = meta_buffer(static_cast<std::int32_t>(cm.accts.size()), cm.sum(), k);
        if (int st = dt_recwrite(buf.data(), &db.task, 0); st != 0) return st;
        return dt_trend(&db.task);
    }

    // The child: transactions from m.last + 1 on, each reported after its
    // commit returned; the hook (if any) kills it at a commit step.
    [[noreturn]] void child(int kill_step, int kill_on_commit, int max_tx) {
        int fd = ::open(db.file("child.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        db.user = "child";
        if (db.open(mode.c_str(), options) != 0) ::_exit(3);
        static int step_to_kill, commits_left;
        step_to_kill = kill_step;
        commits_left = kill_on_commit;
        if (track_forced_) sync_test_hook = keep_forced_image;
        if (kill_step > 0) {
            trend_test_hook = [](int step) {
                if (step == 1) --commits_left;
                // From the removal of the activity entry on, the disk may
                // hold it: the files as forced until then are what it has.
                if (step == 14 && commits_left <= 0) forced_frozen_ = true;
                if (step == step_to_kill && commits_left <= 0) ::raise(SIGKILL);
            };
        }
        int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        model cm = m;
        for (int i = 0; i < max_tx; ++i) {
            std::int32_t k = cm.last + 1;
            if (int st = run_tx(k, cm); st != 0) ::_exit(4);
            if (::write(logfd, &k, sizeof k) != sizeof k) ::_exit(5);
        }
        ::_exit(0);
    }

    std::int32_t last_reported() {
        auto b = read_file(log);
        std::int32_t last = m.last;
        for (std::size_t i = 0; i + 4 <= b.size(); i += 4)
            last = std::max(last, get_at<std::int32_t>(b, i));
        return last;
    }

    // Runs the child until it is killed (after `delay_us`, or by the hook).
    void run_child(int kill_step, int kill_on_commit, int delay_us, int max_tx = 40) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) child(kill_step, kill_on_commit, max_tx);
        if (delay_us > 0) {
            ::usleep(static_cast<useconds_t>(delay_us));
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ASSERT_TRUE(killed || finished) << "child status " << status << "\n"
                                        << read_text("child.err");
    }

    std::string read_text(const std::string& name) {
        auto b = read_file(db.file(name));
        return std::string(b.begin(), b.end());
    }

    // Opens (recovering), checks the database against the model and closes.
    // `lost_ok`: the last reported transaction may be missing (its journal
    // entry was cut on purpose).
    void recover_and_check(const std::string& what, bool lost_ok = false) {
        SCOPED_TRACE(what);
        db.user = "parent";
        std::int32_t reported = last_reported();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int st = db.open(mode.c_str(), options);
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        ASSERT_EQ(st, 0) << out_ << err_;
        if (mode == "s") {
            LOCK_REQUEST req[3] = {{db.s.rec(db.s.acct), 'r'},
                                   {db.s.rec(db.s.meta), 'r'},
                                   {db.s.set(db.s.accts), 'r'}};
            ASSERT_EQ(dt_lock(3, req, &db.task, 0), 0);
        }
        ASSERT_EQ(dt_recfrst(db.s.rec(db.s.meta), &db.task, 0), 0);
        auto mb = meta_buffer(0, 0, 0);
        ASSERT_EQ(dt_recread(mb.data(), &db.task, 0), 0);
        std::int32_t count, sum, last;
        std::memcpy(&count, mb.data() + db.s.b.field_offset(db.s.meta_count), 4);
        std::memcpy(&sum, mb.data() + db.s.b.field_offset(db.s.meta_sum), 4);
        std::memcpy(&last, mb.data() + db.s.b.field_offset(db.s.meta_last), 4);
        if (lost_ok)
            ASSERT_TRUE(last == reported || last == reported - 1 || last == reported + 1)
                << last << " " << reported;
        else
            ASSERT_TRUE(last == reported || last == reported + 1)
                << "committed " << reported << ", database at " << last << "\n"
                << err_;
        ASSERT_GE(last, m.last) << "a transaction committed before this round is gone";
        while (m.last < last) apply(m, m.last + 1);
        if (last < m.last) FAIL() << "model ahead of the database";

        // Nothing partial: keys, set and totals agree with the model.
        auto keyed = db.by_key();
        ASSERT_EQ(keyed.size(), m.accts.size());
        std::size_t i = 0;
        for (auto& [id, a] : m.accts) {
            ASSERT_EQ(keyed[i].id, id);
            ASSERT_EQ(keyed[i].balance, a.balance) << id;
            ASSERT_EQ(keyed[i].name, a.name) << id;
            ++i;
        }
        auto chained = db.by_set();
        ASSERT_EQ(chained.size(), m.accts.size());
        for (std::size_t j = 0; j < chained.size(); ++j) ASSERT_EQ(chained[j].id, keyed[j].id);
        auto named = db.by_name();
        ASSERT_EQ(named.size(), m.accts.size());
        ASSERT_TRUE(std::is_sorted(named.begin(), named.end(),
                                   [](auto& x, auto& y) { return x.first < y.first; }));
        std::multiset<std::pair<std::string, std::int32_t>> want, got(named.begin(), named.end());
        for (auto& [id, a] : m.accts) want.emplace(a.name, id);
        ASSERT_TRUE(want == got);
        ASSERT_EQ(count, static_cast<std::int32_t>(m.accts.size()));
        ASSERT_EQ(sum, m.sum());
        for (auto& [id, a] : m.accts) ASSERT_EQ(db.find(id), 0) << id;
        ASSERT_EQ(db.find(m.next_id + 5), 2);
        std::string why;
        ASSERT_EQ(dt_checkdb(&db.task, 0, &why), 0) << why;
        ASSERT_EQ(db.close(), 0);
        ::truncate(log.c_str(), 0);
    }

    // Makes the journal empty and the database files complete, then keeps a
    // copy of them: what a disk would hold after a checkpoint.
    void checkpoint_and_snapshot() {
        db.user = "parent";
        ASSERT_EQ(db.open(mode.c_str(), options), 0);
        ASSERT_EQ(tjf_chkpoint(), 0);
        ASSERT_EQ(db.close(), 0);
        snap_d_ = read_file(db.file("cr.d01"));
        snap_k_ = read_file(db.file("cr.k01"));
        snap_taf_ = read_file(db.file("tarvo.taf"));
    }
    // A host crash: the database files lose everything since the snapshot,
    // the activity file its entries, and the lock segment is set up anew.
    void host_crash() {
        write_file(db.file("cr.d01"), snap_d_);
        write_file(db.file("cr.k01"), snap_k_);
        write_file(db.file("tarvo.taf"), snap_taf_);
        ::unlink(db.file("quorl").c_str());
        ::unlink(db.file("quorl.lck").c_str());
    }

    // A commit killed past its COMMIT, before its pages reach the files,
    // with one bit of a record value changed in its overflow file (the
    // totals record's number of the last transaction): the next open
    // refuses the replay with the recovery message and ends, the database
    // files and the activity entry as they were; with the bit put back the
    // replay goes through.
    // A bit of the dead commit's page copy changed.  With the journal its
    // checked entries stand in for the copies: the open replays the
    // transaction from them.  Without it the open answers a status that
    // names the file and what to do, touches nothing and keeps the entry;
    // once the bit is put back, or the file removed as the status says,
    // the database opens.
    void damaged_overflow(bool remove_after) {
        run_child(13, 1, 0);
        model want = m;
        apply(want, want.last + 1);
        const std::int32_t meta[3] = {static_cast<std::int32_t>(want.accts.size()), want.sum(),
                                      want.last};
        ASSERT_EQ(db.s.b.field_offset(db.s.meta_sum), db.s.b.field_offset(db.s.meta_count) + 4);
        ASSERT_EQ(db.s.b.field_offset(db.s.meta_last), db.s.b.field_offset(db.s.meta_count) + 8);
        const std::string ovf = db.file("logs/child.log");
        auto o = read_file(ovf);
        auto* pat = reinterpret_cast<const unsigned char*>(meta);
        auto at = std::search(o.begin(), o.end(), pat, pat + sizeof meta);
        ASSERT_NE(at, o.end()) << "the totals record's page copy";
        const long long bit_at = (at - o.begin()) + 8;
        flip_bit(ovf, bit_at);
        const auto d01 = read_file(db.file("cr.d01")), k01 = read_file(db.file("cr.k01"));
        const auto taf = read_file(db.file("tarvo.taf"));
        const bool journal = (options & DBO_JOURNAL) != 0;
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(db.file("replay.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            db.user = "replayer";
            int st = db.open(mode.c_str(), options);
            if (st == 0 && mode == "s") {
                // The lock request that finds the dead commit replays it.
                LOCK_REQUEST req[1] = {{db.s.rec(db.s.meta), 'r'}};
                st = dt_lock(1, req, &db.task, 0);
            }
            std::fflush(stdout);
            ::_exit(st == 0 ? 0 : st == DBE_TAFERR ? 3 : 4);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::string err = read_text("replay.err");
        if (journal) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << err;
            EXPECT_NE(err.find("QXRDM0716W Auto-recovery of " + ovf +
                               ": the record of file 0 (" + db.file("cr.d01") +
                               ") does not match its seal; transaction"),
                      std::string::npos)
                << err;
            recover_and_check("replayed from the journal");
            EXPECT_EQ(m.last, want.last) << "the dead commit was replayed";
            return;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << err;
        EXPECT_NE(err.find("QXRDM0712E *** db_TARVO database error -907"), std::string::npos) << err;
        EXPECT_NE(err.find("Auto-recovery of " + ovf + " refused: the record of file 0"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("restore the database from a backup"), std::string::npos) << err;
        EXPECT_NE(err.find("to open it as it stands instead, remove " + ovf), std::string::npos)
            << err;
        EXPECT_EQ(err.find("exiting"), std::string::npos) << err;
        EXPECT_EQ(read_file(db.file("cr.d01")), d01);
        EXPECT_EQ(read_file(db.file("cr.k01")), k01);
        EXPECT_EQ(read_file(db.file("tarvo.taf")), taf);
        if (remove_after) {
            // The database as it stands: the dead commit never reached it.
            ASSERT_EQ(::unlink(ovf.c_str()), 0);
            recover_and_check("the damaged file removed");
            EXPECT_NE(out_.find("QXRDM0715W Auto-recovery of " + ovf + ": the file is gone"),
                      std::string::npos)
                << out_;
            EXPECT_EQ(m.last, want.last - 1) << "the dead commit was dropped";
            return;
        }
        flip_bit(ovf, bit_at);
        recover_and_check("the bit put back");
        EXPECT_EQ(m.last, want.last) << "the dead commit was replayed";
    }

    // The snapshot's activity file with the child's overflow file listed in
    // entry 0: checksum 0xBEEF plus the path's bytes, then the path.
    std::vector<unsigned char> child_listed() {
        auto taf = snap_taf_;
        const std::string ovf = db.file("logs/child.log");
        std::uint16_t sum = 0xBEEF;
        for (unsigned char c : ovf) sum = static_cast<std::uint16_t>(sum + c);
        std::memcpy(taf.data() + 6, &sum, 2);
        std::memcpy(taf.data() + 8, ovf.data(), std::min<std::size_t>(ovf.size(), 1024));
        return taf;
    }

    // A host crash as the disk has it when only forced writes survive: the
    // database files as at the snapshot (roll-forward must bring back what
    // came after), the child's activity entry still listed (its addition is
    // forced, its removal is not), the child's overflow file lost to junk
    // (nothing forces it while the journal is on), and the lock segment
    // left as it was, but from an earlier boot.
    void host_crash_as_forced() {
        write_file(db.file("cr.d01"), snap_d_);
        write_file(db.file("cr.k01"), snap_k_);
        ASSERT_EQ(snap_taf_.size(), static_cast<std::size_t>(6 + 5 * 1028));
        write_file(db.file("tarvo.taf"), child_listed());
        const std::string ovf = db.file("logs/child.log");
        const auto o = read_file(ovf);
        ASSERT_FALSE(o.empty());
        write_file(ovf, std::vector<unsigned char>(o.size(), 0x5a));
        const std::string quorl = db.file("quorl");
        ASSERT_GE(read_file(quorl).size(), 8u);
        std::int32_t boot = get_at<std::int32_t>(read_file(quorl), 4) - 86400;
        patch_file(quorl, 4, &boot, sizeof boot);
    }

    // Opens the database in a process of its own, as `user`, and closes it:
    // the open's exit status (0 when it opened), its output in `out`.
    int open_elsewhere(const char* how, const char* user, std::string& out) {
        const std::string err = db.file(std::string(user) + ".err");
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            db.user = user;
            int st = db.open(how, options);
            std::printf("open status %d\n", st);
            std::fflush(stdout);
            ::_exit(st == 0 && db.close() == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        auto b = read_file(err);
        out.assign(b.begin(), b.end());
        return status;
    }

    // The host crash above, then: a one-user open refuses (the entry asks
    // for a roll-forward only the lock manager's first open runs) and
    // touches nothing; the shared open rolls the journal forward and drops
    // the entry without reading the overflow file; the database holds
    // every reported commit.
    void recover_from_host_crash(const std::string& what) {
        SCOPED_TRACE(what);
        host_crash_as_forced();
        const auto d01 = read_file(db.file("cr.d01")), k01 = read_file(db.file("cr.k01"));
        const auto taf = read_file(db.file("tarvo.taf"));
        std::string out;
        int status = open_elsewhere("o", "oneuser", out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << out;
        EXPECT_NE(out.find("open status -920"), std::string::npos) << out;
        EXPECT_EQ(read_file(db.file("cr.d01")), d01);
        EXPECT_EQ(read_file(db.file("cr.k01")), k01);
        EXPECT_EQ(read_file(db.file("tarvo.taf")), taf);
        status = open_elsewhere("s", "rebooted", out);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << out;
        EXPECT_NE(out.find("Rollforward recovery using"), std::string::npos) << out;
        EXPECT_EQ(out.find("Auto-recovery of"), std::string::npos) << out;
        auto left = read_file(db.file("tarvo.taf"));
        ASSERT_EQ(left.size(), taf.size());
        for (int i = 0; i < 5; ++i) EXPECT_EQ(left[8 + 1028 * i], 0) << "entry " << i << " listed";
        recover_and_check(what);
    }

    static void flip_bit(const std::string& path, long long off) {
        auto b = read_file(path);
        unsigned char x = static_cast<unsigned char>(b[static_cast<std::size_t>(off)] ^ 1u);
        patch_file(path, off, &x, 1);
    }

    // What the disk holds of the database files when only what was forced
    // survives: each file as it was at its last forcing, kept beside it as
    // "<file>.forced" by the child (the forcing makes durable what was
    // written when it is asked for), up to the moment the killed commit
    // writes its activity entry's removal.
    static void keep_forced_image(int fd) {
        if (forced_frozen_) return;
        char link[64], path[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = fd < 0 ? -1 : ::readlink(link, path, sizeof path - 1);
        if (n <= 0) return;
        const std::string p(path, static_cast<std::size_t>(n));
        for (const char* name : {"/cr.d01", "/cr.k01"})
            if (p.size() > std::strlen(name) &&
                p.compare(p.size() - std::strlen(name), std::string::npos, name) == 0)
                write_file(p + ".forced", read_file(p));
    }
    bool track_forced_ = false;
    static inline bool forced_frozen_ = false;

    std::string out_, err_;
    std::vector<unsigned char> snap_d_, snap_k_, snap_taf_;
};

TEST_F(Crash, KilledAtEveryCommitStepAndAtRandomMoments) {
    for (int step : kCommitSteps) {
        run_child(step, 1 + step % 3, 0);
        recover_and_check("commit step " + std::to_string(step));
    }
    std::mt19937 rng(SEED);
    random_rounds rounds(100, 30);
    for (int round = 0; rounds.more(round); ++round) {
        run_child(0, 0, 20000 + static_cast<int>(rng() % 100000));
        recover_and_check("random kill " + std::to_string(round));
    }
    EXPECT_GT(m.last, 20) << "too few transactions committed to mean much";
}

TEST_F(Crash, ADeadProcessKilledInItsReplayIsReplayedAgain) {
    for (int replay_step : {101, 102, 103, 104, 105}) {
        // A commit killed after its COMMIT is durable leaves work for a
        // replay; the first process to take it dies in the middle.
        run_child(13, 2, 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(db.file("child.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            static int at;
            at = replay_step;
            trend_test_hook = [](int step) {
                if (step == at) ::raise(SIGKILL);
            };
            db.user = "replayer";
            db.open(mode.c_str(), options);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        recover_and_check("replay killed at " + std::to_string(replay_step));
    }
}

TEST_F(Crash, AHostCrashIsRepairedByRollForward) {
    // Step 13: the third commit dies with its COMMIT on disk, its pages not.
    // The others: before the commit point, between it and the durable
    // COMMIT, during the copy back and after it.
    for (int step : {13, 6, 11, 12, 113, 14, 17}) {
        checkpoint_and_snapshot();
        run_child(step, 3, 0);
        host_crash();
        recover_and_check("host crash at commit step " + std::to_string(step));
        EXPECT_NE(out_.find("Rollforward recovery using \"" + db.file("tarvo.tjf") + "\" started"),
                  std::string::npos)
            << out_;
        EXPECT_NE(out_.find("finished"), std::string::npos) << out_;
    }
}

// Neither the activity entry's removal nor, with the journal, the overflow
// file is forced: after a host crash a listed entry may name an overflow file
// that holds junk or a later transaction's pages.  Whatever the step the
// commit died at, and also when a checkpoint emptied the journal after the
// last commit, the first open after the reboot must go by the journal alone.
TEST_F(Crash, AHostCrashKeepsTheEntriesButNotTheOverflowFile) {
    for (int step : {6, 11, 12, 13, 113, 14, 114, 16, 17}) {
        checkpoint_and_snapshot();
        run_child(step, 3, 0);
        if (step == 13) {
            // The entry written by hand is the one a commit leaves listed.
            ASSERT_EQ(read_file(db.file("tarvo.taf")), child_listed());
        }
        recover_from_host_crash("host crash at commit step " + std::to_string(step));
    }
    // Three commits that ended, then a checkpoint (the database files forced,
    // the journal emptied), then the crash.
    run_child(0, 0, 0, 3);
    checkpoint_and_snapshot();
    recover_from_host_crash("host crash after a checkpoint");
}

// A commit dies once its activity entry's removal is written, and the host
// crashes with that write on the disk (nothing forces it, but nothing keeps
// it off either) while the database files hold only what was forced before
// the removal was written.  An open without the lock manager then finds no
// entry and goes by the database files alone: they hold the whole
// transaction, whose COMMIT is durable (pages copied back but not forced
// would be lost, or kept in part where the host wrote some of them back).
TEST_F(Crash, AHostCrashWithTheEntrysRemovalOnDiskKeepsTheCommitForAOneUserOpen) {
    checkpoint_and_snapshot();
    write_file(db.file("cr.d01.forced"), snap_d_);
    write_file(db.file("cr.k01.forced"), snap_k_);
    track_forced_ = true;
    run_child(114, 3, 0);
    track_forced_ = false;
    const std::int32_t reported = last_reported();
    write_file(db.file("cr.d01"), read_file(db.file("cr.d01.forced")));
    write_file(db.file("cr.k01"), read_file(db.file("cr.k01.forced")));
    auto taf = read_file(db.file("tarvo.taf"));
    for (int i = 0; i < TAF_ENTRIES; ++i)
        ASSERT_EQ(taf[static_cast<std::size_t>(TAF_HEAD + i * TAF_ENTRY_SIZE + 2)], 0)
            << "entry " << i << " listed";
    mode = "o";
    recover_and_check("one-user open after the host crash");
    mode = "s";
    EXPECT_EQ(m.last, reported + 1) << "the commit whose entry was gone is not in the files";
}

TEST_F(Crash, AJournalTailCutOrDamagedLosesOnlyTheLastTransaction) {
    for (int damage : {0, 1}) {
        checkpoint_and_snapshot();
        run_child(0, 0, 0, 6);  // six commits, the child ends normally
        host_crash();
        auto j = read_file(db.file("tarvo.tjf"));
        tjf_header h{};
        std::memcpy(&h, j.data(), sizeof h);
        if (damage == 0) {
            ASSERT_EQ(::truncate(db.file("tarvo.tjf").c_str(), h.end - 6),
                      0);  // the last COMMIT cut short
        } else {
            flip_byte(db.file("tarvo.tjf"), h.end - 3);  // its checksum damaged
        }
        recover_and_check(damage ? "damaged tail" : "cut tail", true);
        EXPECT_NE(err_.find("Ignoring remaining bytes"), std::string::npos) << err_;
        EXPECT_NE(out_.find("finished"), std::string::npos) << out_;
        int aside = 0;
        for (auto& e : fs::directory_iterator(db.dir.path))
            if (e.path().filename().string().rfind("tarvo.tjf.", 0) == 0) ++aside;
        EXPECT_EQ(aside, damage + 1) << "the damaged journal is kept under a new name";
    }
}

TEST_F(Crash, ABitChangedInADeadCommitsOverflowFileIsReplayedFromTheJournal) {
    damaged_overflow(false);
}

class CrashOneUser : public Crash {
protected:
    void SetUp() override {
        mode = "o";
        options = DBO_SYNC;  // no journal: the activity file alone carries the commit
        Crash::SetUp();
    }
};

TEST_F(CrashOneUser, KilledAtEveryCommitStepAndAtRandomMoments) {
    for (int step : kCommitSteps) {
        run_child(step, 1 + step % 2, 0);
        recover_and_check("commit step " + std::to_string(step));
    }
    std::mt19937 rng(SEED + 1);
    random_rounds rounds(8, 30);
    for (int round = 0; rounds.more(round); ++round) {
        run_child(0, 0, 20000 + static_cast<int>(rng() % 80000));
        recover_and_check("random kill " + std::to_string(round));
    }
}

TEST_F(CrashOneUser, ADamagedActivityEntryIsSkippedWithItsWarning) {
    run_child(13, 1, 0);  // past the commit point, before the copy back
    auto taf = read_file(db.file("tarvo.taf"));
    int used = -1;
    for (int i = 0; i < TAF_ENTRIES; ++i)
        if (taf[static_cast<std::size_t>(TAF_HEAD + i * TAF_ENTRY_SIZE + 2)] != 0) used = i;
    ASSERT_GE(used, 0);
    flip_byte(db.file("tarvo.taf"), TAF_HEAD + used * TAF_ENTRY_SIZE);  // its checksum
    // The entry is read as free: the transaction in flight is not finished,
    // which leaves the database as before it (the child never reported it).
    recover_and_check("damaged activity entry");
    EXPECT_NE(
        out_.find("QXRDM0534W Note:  TAF entry #" + std::to_string(used) + " is corrupt, skipping"),
        std::string::npos)
        << out_;
}

TEST_F(CrashOneUser, ABitChangedInADeadCommitsOverflowFileIsAStatusOfTheOpen) {
    damaged_overflow(false);
}

TEST_F(CrashOneUser, ADamagedOverflowFileRemovedAsTheStatusSaysLetsTheDatabaseOpen) {
    damaged_overflow(true);
}

}  // namespace
