// Test harness for the lock manager: a scratch directory with an activity
// file and a few database files, and worker processes (fork) that log in,
// open the files and then carry out commands sent over a pipe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lm.h"
#include "engine_testing.h"
#include "lm_shm.h"

namespace lmt {

// Sizes the arrays in cmd and rep as well as the packets and replies; files are named by index 0
// to NFILES - 1 throughout.
inline constexpr int NFILES = 4;

// Numbering starts at 1, so a cmd left at its default op of 0 matches no case in worker::run() and
// is answered with rc -99.
enum op : int {
    OP_LOCK = 1,  // files/kinds -> status, grant list
    OP_FREE,      // files
    OP_SETTIME,   // arg seconds
    OP_TRCOMMIT,  // path
    OP_TREND,
    OP_RECOVERED,
    OP_RECFAIL,
    OP_CHECKPOINT,  // l_force_chkpoint
    OP_CLOSEUSER,
    OP_HANG_IN_MUTEX,  // take the segment mutex and never give it back
    OP_HANG_UNMARKED,  // the same, but a death the mutex itself does not notice
    OP_CLOSEFILES,     // files
    OP_EXIT,
};

// Travels through the pipe as raw bytes, so it must stay free of pointers and strings that own
// memory. Both ends come from one fork and agree on the layout.
struct cmd {
    int op = 0;
    int n = 0;
    int files[NFILES]{};
    char kinds[NFILES]{};
    int arg = 0;
    int delay_ms = 0;  // the worker waits this long before carrying it out
    char path[200]{};
};

// Raw bytes on the pipe like cmd. The first one a worker sends reports its login; after that one
// goes back for each command.
struct rep {
    int rc = 0;      // call result (login: the slot)
    int status = 0;  // reply status
    int wcounter = 0;
    int count = 0;
    // In the login reply, the slot of each file by index; in a lock reply, the slots of the grant
    // list in the order of its entries.
    int slots[NFILES]{};
    int lastw[NFILES]{};
    int action = 0;  // open reply action (login)
    char path[256]{};
};

// Owns the directory and taf_fd, and must outlive the sessions and workers that use its files.
// Forked workers inherit taf_fd, so they share one open file with the parent.
struct scratch {
    std::string dir;
    std::string quorl;
    int taf_fd = -1;
    std::vector<std::string> files;

    scratch() {
        // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/lmtest.XXXXXX";
        dir = mkdtemp(tmpl);
        quorl = dir + "/quorl";
        taf_fd = open((dir + "/tarvo.taf").c_str(), O_RDWR | O_CREAT, 0644);
        for (int i = 0; i < NFILES; ++i) {
            files.push_back(dir + "/data" + std::to_string(i));
            // The file only has to exist, so that open_request() can stat() it; nothing is written
            // and the descriptor is closed at once.
            int fd = open(files.back().c_str(), O_RDWR | O_CREAT, 0644);
            close(fd);
        }
    }
    ~scratch() {
        close(taf_fd);
        std::string c = "rm -rf '" + dir + "'";
        if (std::system(c.c_str()) != 0) {
        }
    }
    lm_login_info info(const char* user, int maxusers = 0, int maxqueue = 0) const {
        return lm_login_info{quorl.c_str(), user, maxusers, maxqueue, taf_fd, 1};
    }
    // Open request for all files (mode 's' or 'x').
    std::vector<unsigned char> open_request(char mode = 's') const {
        std::vector<unsigned char> req(lm_open_request_size(NFILES));
        lm_put16(req.data(), LM_PKT_COUNT, NFILES);
        lm_put16(req.data(), LM_OPEN_MODE, mode);
        for (int i = 0; i < NFILES; ++i) {
            // A file is identified to the lock manager by inode and device, not by path. They are
            // read afresh on each call, so a file replaced under the same name gives a different
            // request.
            struct stat st;
            stat(files[i].c_str(), &st);
            // Each entry holds the 8-byte inode followed by the 4-byte device. For file 2 the
            // inode sits at LM_OPEN_FILES + 2 * LM_OPEN_FILE_SIZE and the device 8 bytes further
            // on.
            lm_put64(req.data(), LM_OPEN_FILES + LM_OPEN_FILE_SIZE * i,
                     static_cast<std::int64_t>(st.st_ino));
            lm_put32(req.data(), LM_OPEN_FILES + LM_OPEN_FILE_SIZE * i + 8,
                     static_cast<std::int32_t>(st.st_dev));
        }
        return req;
    }
    // Returns the whole content of a file in the scratch directory, or an empty string when it
    // can't be opened.
    std::string read(const std::string& name) const {
        std::ifstream in(dir + "/" + name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// One login of this process with the files opened (the open-time duty, when
// assigned, is reported done at once).
struct session {
    lm_handle* h = nullptr;
    int slot = -1;
    // A nonzero value means the open was refused although start() returned true; action is then
    // still -1 and fslot still zero.
    int open_status = 0;
    int action = -1;
    // Maps a file index to the slot given in the open reply. Packets carry these slots, so lock(),
    // free() and close_files() translate through it.
    int fslot[NFILES]{};
    // When false, a duty assigned at open stays pending, and the caller settles it later with
    // l_recovered() or l_recfail().
    bool report_check = true;

    session() = default;
    ~session() { stop(); }
    // A copy would log out and close the same handle a second time in its destructor.
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // False means that the login or the open call itself failed. A refused open still returns
    // true, so callers that care must look at open_status too.
    bool start(const scratch& s, const char* user, int maxusers = 0, int maxqueue = 0,
               bool open_files = true, char mode = 's') {
        slot = shm_login(&h, s.info(user, maxusers, maxqueue));
        if (slot < 0) return false;
        if (!open_files) return true;
        auto req = s.open_request(mode);
        std::vector<unsigned char> reply(lm_open_reply_size(NFILES));
        if (l_dbopen(h, slot, req.data(), reply.data(), reply.size()) != 0) return false;
        open_status = lm_get16(reply.data(), 0);
        if (open_status != 0) return true;
        action = lm_get16(reply.data(), LM_OREPLY_ACTION);
        // Slots are 2 bytes each, so the slot of file 3 is read at LM_OREPLY_SLOTS + 6.
        for (int i = 0; i < NFILES; ++i) fslot[i] = lm_get16(reply.data(), LM_OREPLY_SLOTS + 2 * i);
        if (action != LM_ACTION_NONE && report_check) l_recovered(h, slot);
        return true;
    }
    void stop() {
        if (h) {
            // The logout needs the handle, so it comes before the handle is closed.
            l_closeuser(h, slot);
            shm_close_lockmgr(&h);
        }
    }

    rep lock(const std::vector<std::pair<int, char>>& want) {
        // The packet holds NFILES entries; a longer ask is the caller's fault.
        const std::size_t n = want.size();
        if (n > std::size_t(NFILES)) std::abort();
        std::array<unsigned char, lm_lock_packet_capacity(NFILES)> pkt{};
        lm_put16(pkt.data(), LM_PKT_COUNT, static_cast<std::int16_t>(n));
        for (std::size_t i = 0; i < std::size_t(NFILES) && i < n; ++i) {
            // An entry takes 4 bytes, the slot and then the lock kind: entry 1 has its slot at
            // LM_PKT_ENTRIES + 4 and its kind at + 6.
            lm_put16(pkt.data(), LM_PKT_ENTRIES + 4 * i,
                     static_cast<std::int16_t>(fslot[want[i].first]));
            lm_put16(pkt.data(), LM_PKT_ENTRIES + 4 * i + 2, want[i].second);
        }
        std::vector<unsigned char> reply(lm_lock_reply_size(NFILES));
        rep r;
        r.rc = l_lock(h, slot, pkt.data(), reply.data(), reply.size());
        r.status = lm_get16(reply.data(), LM_REPLY_STATUS);
        // The path and the grant list start at the same offset, LM_REPLY_ENTRIES, so the status
        // has to decide how those bytes are read. A path longer than 255 characters is cut.
        if (r.status == LM_RECOVER) {
            std::snprintf(r.path, sizeof r.path, "%s",
                          reinterpret_cast<const char*>(reply.data() + LM_REPLY_ENTRIES));
        } else if (r.status == LM_GRANTED) {
            r.wcounter = lm_get32(reply.data(), LM_REPLY_WCOUNTER);
            r.count = lm_get16(reply.data(), LM_REPLY_COUNT);
            // count keeps the number the reply reported, while at most NFILES entries are copied.
            // An entry takes 8 bytes: entry 1 has its slot at + 8 and its lastw at + 12.
            for (int i = 0; i < r.count && i < NFILES; ++i) {
                r.slots[i] = lm_get16(reply.data(), LM_REPLY_ENTRIES + 8 * i);
                r.lastw[i] = lm_get32(reply.data(), LM_REPLY_ENTRIES + 8 * i + 4);
            }
        }
        return r;
    }
    // Takes file indexes, at most NFILES of them, since the packet is sized for that many. Entries
    // are bare 2-byte slots with no kind.
    int free(const std::vector<int>& files) {
        std::vector<unsigned char> pkt(lm_free_packet_capacity(NFILES));
        lm_put16(pkt.data(), LM_PKT_COUNT, static_cast<std::int16_t>(files.size()));
        for (std::size_t i = 0; i < files.size(); ++i)
            lm_put16(pkt.data(), LM_PKT_ENTRIES + 2 * i,
                     static_cast<std::int16_t>(fslot[files[i]]));
        return l_freelock(h, slot, pkt.data());
    }
    int close_files(const std::vector<int>& files) {
        std::vector<unsigned char> pkt(lm_free_packet_capacity(NFILES));
        lm_put16(pkt.data(), LM_PKT_COUNT, static_cast<std::int16_t>(files.size()));
        for (std::size_t i = 0; i < files.size(); ++i)
            lm_put16(pkt.data(), LM_PKT_ENTRIES + 2 * i,
                     static_cast<std::int16_t>(fslot[files[i]]));
        return l_dbclose(h, slot, pkt.data());
    }
    // A negative argument selects this session's own slot; any other value looks at another user
    // through the same handle.
    lm_user_view user(int which = -1) const {
        lm_user_view v{};
        lm_view_user(h, which < 0 ? slot : which, v);
        return v;
    }
    lm_file_view file(int i) const {
        lm_file_view v{};
        lm_view_file(h, fslot[i], v);
        return v;
    }
    lm_segment_view segment() const {
        lm_segment_view v{};
        lm_view_segment(h, v);
        return v;
    }
};

// write() may accept only part of the data, so the loop goes on from where it stopped. An error
// ends it with false, possibly after some bytes have gone out.
inline bool write_all(int fd, const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, c, n);
        if (w <= 0) return false;
        c += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The timeout covers the whole message, not each read: with 20000 ms, a first part arriving after
// 5 s leaves 15 s for the rest. False also means that the other end closed or read() failed, and p
// may then be partly filled.
inline bool read_all(int fd, void* p, std::size_t n, int timeout_ms) {
    char* c = static_cast<char*>(p);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (n > 0) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) return false;
        struct pollfd pfd {
            fd, POLLIN, 0
        };
        // A timeout or an interrupted poll() goes back to the top, where the deadline decides
        // whether to give up.
        if (poll(&pfd, 1, left) <= 0) continue;
        ssize_t r = ::read(fd, c, n);
        if (r <= 0) return false;
        c += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

struct worker_opts {
    std::string err_file;  // standard error goes there (scratch-relative)
    int maxusers = 0, maxqueue = 0;
    bool report_check = true;  // report an open-time duty done at once
    // When false, the constructor returns right after the fork. The test must then call hello()
    // before receive(), because the login reply is the first message in the pipe.
    bool wait = true;          // wait for the login and open to finish
};

// A process that logs in, opens the files and runs commands.
class worker {
public:
    worker(const scratch& s, const char* user, const std::string& err_file = "", int maxusers = 0,
           int maxqueue = 0)
        : worker(s, user, worker_opts{err_file, maxusers, maxqueue, true, true}) {}
    worker(const scratch& s, const char* user, const worker_opts& o) {
        const std::string& err_file = o.err_file;
        const int maxusers = o.maxusers, maxqueue = o.maxqueue;
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            // Each side drops the ends it doesn't use. Had the child kept its own copy of to[1],
            // it could not see end of file on its command pipe.
            close(to[1]);
            close(from[0]);
            if (!err_file.empty()) {
                // Append mode lets several workers share one error file without overwriting each
                // other. The redirection comes before run(), so output from the login is caught as
                // well.
                int fd =
                    open((s.dir + "/" + err_file).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
                dup2(fd, 2);
                close(fd);
            }
            run(s, user, maxusers, maxqueue, o.report_check, to[0], from[1]);
            // _exit() skips the destructors of objects copied from the parent by the fork. A
            // normal return would run on into the test's code, and its scratch would remove the
            // directory still in use.
            _exit(0);
        }
        close(to[0]);
        close(from[1]);
        to_ = to[1];
        from_ = from[0];
        // The result is dropped here; after a timeout slot() is still -1, the same value that a
        // failed login gives.
        if (o.wait) hello();
    }
    // Waits for the login and open; false when they did not finish in time.
    bool hello(int timeout_ms = 20000) {
        rep r;
        if (!read_all(from_, &r, sizeof r, timeout_ms)) return false;
        slot_ = r.rc;
        action_ = r.action;
        for (int i = 0; i < NFILES; ++i) fslot_[i] = r.slots[i];
        return true;
    }
    ~worker() {
        // The guard matters: after reap() pid_ is -1, and kill() with -1 signals every process the
        // caller may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            reap();
        }
        close(to_);
        close(from_);
    }
    worker(const worker&) = delete;
    worker& operator=(const worker&) = delete;

    int slot() const { return slot_; }
    int action() const { return action_; }
    pid_t pid() const { return pid_; }

    // Doesn't wait, so a test can leave one worker blocked in a lock while it drives another. The
    // reply must be fetched with receive() before the next call(), or that call gets the older
    // reply.
    void send(const cmd& c) { write_all(to_, &c, sizeof c); }
    // Empty when the time ran out or the worker is gone. After a timeout the late reply still
    // arrives in the pipe, and the next receive() returns it.
    std::optional<rep> receive(int timeout_ms = 20000) {
        rep r;
        if (!read_all(from_, &r, sizeof r, timeout_ms)) return std::nullopt;
        return r;
    }
    std::optional<rep> call(const cmd& c, int timeout_ms = 20000) {
        send(c);
        return receive(timeout_ms);
    }
    std::optional<rep> lock(std::vector<std::pair<int, char>> want, int timeout_ms = 20000) {
        return call(lock_cmd(want), timeout_ms);
    }
    static cmd lock_cmd(const std::vector<std::pair<int, char>>& want) {
        cmd c;
        c.op = OP_LOCK;
        c.n = static_cast<int>(want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            c.files[i] = want[i].first;
            c.kinds[i] = want[i].second;
        }
        return c;
    }
    static cmd simple(int op, int arg = 0) {
        cmd c;
        c.op = op;
        c.arg = arg;
        return c;
    }
    // Builds the commands that need file indexes but no kinds, OP_FREE and OP_CLOSEFILES.
    static cmd files_cmd(int op, const std::vector<int>& files) {
        cmd c;
        c.op = op;
        c.n = static_cast<int>(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) c.files[i] = files[i];
        return c;
    }
    // The worker gets no chance to log out or release what it holds. Because of the reap, the
    // process is really gone when this returns.
    void kill9() {
        kill(pid_, SIGKILL);
        reap();
    }
    // Waits without a time limit and returns the raw wait status, for WIFEXITED and the like. A
    // second call returns 0 without waiting.
    int reap() {
        int st = 0;
        if (pid_ > 0) waitpid(pid_, &st, 0);
        pid_ = -1;
        return st;
    }

private:
    // Body of the child process: one login reply, then one reply for each command until it exits,
    // hangs or loses its pipe. Returning destroys the session, which logs out if a handle is open.
    static void run(const scratch& s, const char* user, int maxusers, int maxqueue,
                    bool report_check, int in, int out) {
        session me;
        me.report_check = report_check;
        rep hello;
        if (!me.start(s, user, maxusers, maxqueue)) {
            hello.rc = -1;
            write_all(out, &hello, sizeof hello);
            return;
        }
        hello.rc = me.slot;
        hello.action = me.action;
        hello.status = me.open_status;
        for (int i = 0; i < NFILES; ++i) hello.slots[i] = me.fslot[i];
        write_all(out, &hello, sizeof hello);
        for (;;) {
            cmd c;
            // End of file or ten minutes without a command ends the worker, so one left behind
            // doesn't stay for good.
            if (!read_all(in, &c, sizeof c, 600000)) return;
            rep r;
            if (c.delay_ms > 0) usleep(static_cast<useconds_t>(c.delay_ms) * 1000);
            std::vector<int> files(c.files, c.files + c.n);
            switch (c.op) {
            case OP_LOCK: {
                std::vector<std::pair<int, char>> want;
                for (int i = 0; i < c.n; ++i) want.emplace_back(c.files[i], c.kinds[i]);
                r = me.lock(want);
                break;
            }
            case OP_FREE: r.rc = me.free(files); break;
            case OP_CLOSEFILES: r.rc = me.close_files(files); break;
            case OP_SETTIME: r.rc = l_settime(me.h, me.slot, c.arg); break;
            case OP_TRCOMMIT: r.rc = l_trcommit(me.h, me.slot, c.path); break;
            case OP_TREND: r.rc = l_trend(me.h, me.slot); break;
            case OP_RECOVERED: r.rc = l_recovered(me.h, me.slot); break;
            case OP_RECFAIL: r.rc = l_recfail(me.h, me.slot); break;
            case OP_CHECKPOINT: r.rc = l_force_chkpoint(me.h, me.slot); break;
            case OP_CLOSEUSER: r.rc = l_closeuser(me.h, me.slot); break;
            case OP_HANG_IN_MUTEX:
                // The reply goes out only after shm_lock() has returned, so once the test has it,
                // it can count on the attempt being over. The worker then sleeps until a signal,
                // normally kill9().
                r.rc = shm_lock(me.h, 0);
                write_all(out, &r, sizeof r);
                pause();
                return;
            case OP_HANG_UNMARKED: {
                r.rc = shm_lock(me.h, 0);
                // Hide the mutex from the kernel's list of held robust
                // mutexes: when this process dies, waiters only time out.
                static struct robust_list_head empty { {&empty.list}, 0, nullptr };
                // At thread exit the kernel walks the registered list to mark held mutexes as
                // having a dead owner. This head points to itself, which means an empty list, and
                // it is static so that it stays valid until the process dies. A failed call
                // overrides the lock result with -98.
                if (syscall(SYS_set_robust_list, &empty, sizeof empty) != 0) r.rc = -98;
                write_all(out, &r, sizeof r);
                pause();
                return;
            }
            case OP_EXIT:
                // Logging out before the reply means that the test, once answered, can look at the
                // state after the logout.
                me.stop();
                write_all(out, &r, sizeof r);
                return;
            default: r.rc = -99; break;
            }
            // Serves the cases that break out of the switch; those that hang or exit have sent
            // their own reply and returned.
            write_all(out, &r, sizeof r);
        }
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int slot_ = -1;
    int action_ = -1;
    int fslot_[NFILES]{};
};

// Waits for a child until the deadline, then kills it.  Its wait status;
// *late is set when it had to be killed (a deadlock, for a load test).
inline int wait_bounded(pid_t p, std::chrono::steady_clock::time_point deadline, bool* late) {
    int st = 0;
    *late = false;
    for (;;) {
        // WNOHANG gives 0 while the child still runs. Checking this before the deadline means a
        // child that has already ended is collected normally, even when the time is up.
        if (waitpid(p, &st, WNOHANG) == p) return st;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(p, SIGKILL);
            // This wait may block, but only briefly after SIGKILL, and it keeps the child from
            // staying behind as a zombie.
            waitpid(p, &st, 0);
            *late = true;
            return st;
        }
        usleep(5000);
    }
}

// Polls until pred() holds or the time runs out.
template <typename Pred>
bool eventually(Pred pred, int timeout_ms = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        usleep(10000);
    }
    // One last check after the deadline catches a condition that came true during the final sleep;
    // with a timeout of 0 it is the only check.
    return pred();
}

}  // namespace lmt
