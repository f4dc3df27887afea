// The lock manager's tables: database opens, lock queues and grants, frees,
// commit names, recovery duties for users that died in a commit, checkpoint
// scheduling and logout.  Every entry point holds the segment mutex for the
// whole call, except while it waits for a grant.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine_testing.h"
#include "lm_internal.h"

using namespace lm_detail;

namespace {

// User states.
constexpr int US_FREE = 0;
constexpr int US_ACTIVE = 1;
constexpr int US_DEAD_IN_COMMIT = 2;
constexpr int US_DEAD_ASSIGNED = 3;
constexpr int US_RECOVERING = 4;
constexpr int US_GONE_EXCLUSIVE = 6;
constexpr int US_OPEN_CHECK = 7;
constexpr int US_CHECKPOINT = 8;
constexpr int US_CKPT_WAIT = 9;

bool is_live_state(int st) {
    return st == US_ACTIVE || st == US_RECOVERING || st == US_OPEN_CHECK || st == US_CHECKPOINT ||
           st == US_CKPT_WAIT;
}

char lower(char k) {
    return (k >= 'A' && k <= 'Z' && k != 'R') ? static_cast<char>(k - 'A' + 'a') : k;
}
char upper(char k) {
    return (k >= 'a' && k <= 'z') ? static_cast<char>(k - 'a' + 'A') : k;
}
bool is_upgrade(char k) {
    return k == 'W' || k == 'X' || k == 'I';
}

// RAII over the segment mutex for one operation.
class locked {
public:
    explicit locked(lm_handle* h) : h_(h), rc_(shm_lock(h, 0)) {}
    ~locked() {
        if (rc_ == 0) shm_unlock(h_);
    }
    locked(const locked&) = delete;
    locked& operator=(const locked&) = delete;
    bool ok() const { return rc_ == 0; }
    // The mutex was lost inside the operation (a failed wait).
    void lost() { rc_ = DBE_SYSERR; }

private:
    lm_handle* h_;
    int rc_;
};

bool valid_user(lm_handle* h, int user) {
    return h && h->base && user >= 0 && user < h->U;
}

// Runs one operation on the tables under the segment mutex: 0, or -901 when
// the user slot is bad or the mutex could not be had.
template <class Fn>
int under_mutex(lm_handle* h, int user, Fn fn) {
    if (!valid_user(h, user)) return DBE_SYSERR;
    locked lk(h);
    if (!lk.ok()) return DBE_SYSERR;
    fn(seg{h});
    return 0;
}

// ---- queues -------------------------------------------------------------------

// Whether the free list has `need` entries; it is walked only that far, so a
// large queue costs nothing per request.
bool free_entries(seg s, int need) {
    int n = 0;
    for (int e = s.hd().free_head; e >= 0 && e < s.h->Q && n < need; e = s.q(e).next) ++n;
    return n >= need;
}

int take_entry(seg s, char kind, int user) {
    int e = s.hd().free_head;
    if (e < 0) return -1;
    s.hd().free_head = s.q(e).next;
    s.q(e).kind = kind;
    s.q(e).user = user;
    s.q(e).next = -1;
    return e;
}

void give_entry(seg s, int e) {
    s.q(e).kind = 'f';
    s.q(e).user = -1;
    s.q(e).next = s.hd().free_head;
    s.hd().free_head = e;
}

// Removes entry e from the queue whose head is *head (prev: its predecessor or -1).
void unlink_entry(seg s, std::int32_t* head, int prev, int e) {
    if (prev < 0)
        *head = s.q(e).next;
    else
        s.q(prev).next = s.q(e).next;
    give_entry(s, e);
}

// Removes every entry of the user from one queue.
void remove_user_entries(seg s, std::int32_t* head, int user) {
    int prev = -1;
    for (int e = *head; e >= 0;) {
        int next = s.q(e).next;
        if (s.q(e).user == user)
            unlink_entry(s, head, prev, e);
        else
            prev = e;
        e = next;
    }
}

void insert_after(seg s, std::int32_t* head, int prev, int e) {
    if (prev < 0) {
        s.q(e).next = *head;
        *head = e;
    } else {
        s.q(e).next = s.q(prev).next;
        s.q(prev).next = e;
    }
}

// ---- grants and releases -----------------------------------------------------

bool holds(seg s, int user, int file) {
    return s.bit(s.u(user).held_bm, file);
}

// Whether any user other than `user` holds the file.
bool other_holder(seg s, int file, int user) {
    const file_slot& f = s.f(file);
    for (int i = 0; i < s.h->U; ++i)
        if (i != user && s.bit(f.holders, i)) return true;
    return false;
}

bool no_holder(seg s, int file) {
    return s.none(s.f(file).holders, s.h->g.ub);
}

void grant_lock(seg s, int user, int file, char k) {
    header& hd = s.hd();
    file_slot& f = s.f(file);
    user_slot& u = s.u(user);
    db_slot& d = s.db(0);
    f.reported_write = f.last_write;
    if (k == 'w' || k == 'x') {
        hd.write_counter += 1;
        f.last_write = hd.write_counter;
        if (d.ckpt_due == 0 && d.ckpt_state == 1) d.ckpt_due = now() + hd.ckpt_interval;
    }
    if (!holds(s, user, file)) d.holdings += 1;
    s.set(u.held_bm, file);
    s.set(f.holders, user);
    if (lm_grant_test_hook) lm_grant_test_hook();
    if (k == 'R' || k == 'i') {
        f.intent_holder = user;
        if (f.state != 'R') f.state = k;
    } else if (!(f.state == 'R' || (f.state == 'i' && k == 'r' && f.intent_holder != user))) {
        if (f.intent_holder == user) f.intent_holder = -1;
        f.state = k;
    }
    u.pending -= 1;
    if (u.pending == 0 && u.waiting) u.deadline = 0;
}

void freelock(seg s, int user, int file) {
    file_slot& f = s.f(file);
    if (!holds(s, user, file)) return;
    s.db(0).holdings -= 1;
    s.clr(s.u(user).held_bm, file);
    s.clr(f.holders, user);
    bool none_left = no_holder(s, file);
    switch (f.state) {
    case 'R':
    case 'i':
        if (none_left || f.intent_holder == user) {
            f.state = none_left ? 'f' : 'r';
            f.intent_holder = -1;
        }
        break;
    case 'r':
        if (none_left) f.state = 'f';
        break;
    default:
        f.state = 'f';
        if (f.intent_holder == user) f.intent_holder = -1;
        break;
    }
}

// Whether kind k at the head of the queue can be granted to user on a file.
bool grantable(seg s, int user, int file, char k) {
    const file_slot& f = s.f(file);
    switch (f.state) {
    case 'w':
    case 'x': return holds(s, user, file);
    case 'f': return k == 'r' || k == 'R' || k == 'w' || k == 'x' || k == 'i';
    case 'r':
        if (k == 'r' || k == 'R' || k == 'i') return true;
        return (k == 'w' || k == 'x') && !other_holder(s, file, user);
    case 'i':
        if (k == 'r') return true;
        return (k == 'w' || k == 'x') && !other_holder(s, file, user);
    case 'R': return k == 'r';
    default: return false;
    }
}

// One pass of granting over the users in slot order.
void lock_all(seg s) {
    const int nusers = std::min(s.hd().users_in_use, s.h->U);
    const int nfiles = std::min(s.hd().files_in_use, s.h->F);
    for (int ui = 0; ui < nusers; ++ui) {
        user_slot& u = s.u(ui);
        if (u.state != US_ACTIVE || u.pending <= 0) continue;
        for (int fi = 0; fi < nfiles && u.pending > 0; ++fi) {
            if (!s.bit(u.req_bm, fi)) continue;
            file_slot& f = s.f(fi);
            if (f.queue < 0) continue;
            int head = f.queue;
            if (s.q(head).user != ui) {
                if (holds(s, ui, fi)) continue;
                break;
            }
            char k = lower(s.q(head).kind);
            const char before = f.state;
            if (!grantable(s, ui, fi, k)) break;
            grant_lock(s, ui, fi, k);
            unlink_entry(s, &f.queue, -1, head);
            if (k == 'r' || k == 'i') {
                // Readers right behind, of users already passed or this one.
                while (f.queue >= 0 && s.q(f.queue).kind == 'r' && s.q(f.queue).user <= ui &&
                       s.u(s.q(f.queue).user).state == US_ACTIVE) {
                    int e = f.queue;
                    grant_lock(s, s.q(e).user, fi, 'r');
                    unlink_entry(s, &f.queue, -1, e);
                }
                if (k == 'r' && (before == 'f' || before == 'r') && f.queue >= 0 &&
                    s.q(f.queue).kind == 'i' && s.q(f.queue).user <= ui &&
                    s.u(s.q(f.queue).user).state == US_ACTIVE &&
                    grantable(s, s.q(f.queue).user, fi, 'i')) {
                    int e = f.queue;
                    grant_lock(s, s.q(e).user, fi, 'i');
                    unlink_entry(s, &f.queue, -1, e);
                }
            }
        }
    }
}

// Wake-ups; true when anybody was signalled.
bool reply(seg s) {
    bool signalled = false;
    const int nusers = std::min(s.hd().users_in_use, s.h->U);
    db_slot& d = s.db(0);
    for (int ui = 0; ui < nusers; ++ui) {
        user_slot& u = s.u(ui);
        if (u.state == US_FREE || !u.waiting) continue;
        bool wake = false;
        if (u.pending == 0) {
            wake = true;
        } else if (u.deadline == 0) {
            wake = true;
        } else if (u.state == US_CKPT_WAIT && d.ckpt_state == 2 && d.holdings == 0) {
            d.ckpt_state = 3;
            u.state = US_CHECKPOINT;
            wake = true;
        }
        if (wake) {
            u.waiting = 0;
            shm_wakeup(s.h, ui);
            signalled = true;
        }
    }
    if (signalled) lock_all(s);
    return signalled;
}

// ---- users ------------------------------------------------------------------------

void remove_all_entries(seg s, int user) {
    const int nfiles = std::min(s.hd().files_in_use, s.h->F);
    for (int fi = 0; fi < nfiles; ++fi) {
        remove_user_entries(s, &s.f(fi).queue, user);
        remove_user_entries(s, &s.f(fi).ckpt_queue, user);
    }
    s.zero(s.u(user).req_bm, s.h->g.fb);
    s.u(user).pending = 0;
}

void close_file(seg s, int user, int fi) {
    file_slot& f = s.f(fi);
    s.clr(s.u(user).open_bm, fi);
    s.clr(f.openers, user);
    if (!s.none(f.openers, s.h->g.ub)) return;
    // Nobody has the file open any more: the slot is free again.
    f.inode = 0;
    f.device = 0;
    f.state = 'f';
    s.zero(f.openers, s.h->g.ub);
    s.zero(f.holders, s.h->g.ub);
    while (f.queue >= 0) unlink_entry(s, &f.queue, -1, f.queue);
    while (f.ckpt_queue >= 0) unlink_entry(s, &f.ckpt_queue, -1, f.ckpt_queue);
    f.intent_holder = -1;
    header& hd = s.hd();
    while (hd.files_in_use > 0 && s.f(hd.files_in_use - 1).inode == 0) hd.files_in_use -= 1;
}

void unlink_user(seg s, int user) {
    db_slot& d = s.db(0);
    int prev = -1;
    int guard = 0;
    for (int i = d.first_user; i >= 0 && guard <= s.h->U; i = s.u(i).next, ++guard) {
        if (i == user) {
            if (prev < 0)
                d.first_user = s.u(i).next;
            else
                s.u(prev).next = s.u(i).next;
            break;
        }
        prev = i;
    }
    s.u(user).next = -1;
}

// Removes a user: its files are released and closed except those it holds
// exclusively, which it keeps in a slot of its own (state 6).
void close_user(seg s, int user) {
    user_slot& u = s.u(user);
    const int nfiles = std::min(s.hd().files_in_use, s.h->F);
    bool kept = false;
    for (int fi = 0; fi < nfiles; ++fi) {
        if (!s.bit(u.open_bm, fi)) continue;
        if (holds(s, user, fi) && s.f(fi).state == 'x') {
            kept = true;
            continue;
        }
        freelock(s, user, fi);
        close_file(s, user, fi);
    }
    if (kept) {
        u.state = US_GONE_EXCLUSIVE;
        u.pid = -1;
        u.pending = 0;
        u.waiting = 0;
        u.timeout = 10;
        u.commit_file[0] = '\0';
        return;
    }
    unlink_user(s, user);
    std::memset(u.name, 0, sizeof u.name);
    u.pid = -1;
    u.db = -1;
    u.timeout = 10;
    u.state = US_FREE;
    u.pending = 0;
    u.waiting = 0;
    u.deadline = 0;
    u.recovering = -1;
    u.commit_file[0] = '\0';
    s.zero(u.open_bm, s.h->g.fb);
    s.zero(u.held_bm, s.h->g.fb);
    s.zero(u.req_bm, s.h->g.fb);
    header& hd = s.hd();
    while (hd.users_in_use > 0 && s.u(hd.users_in_use - 1).name[0] == '\0') hd.users_in_use -= 1;
}

// Gives up the duty the user was running (failed recovery, check or checkpoint).
void fail_duty(seg s, int user) {
    user_slot& u = s.u(user);
    db_slot& d = s.db(0);
    switch (u.state) {
    case US_RECOVERING:
        if (u.recovering >= 0 && u.recovering < s.h->U) s.u(u.recovering).state = US_DEAD_IN_COMMIT;
        u.state = US_ACTIVE;
        u.recovering = -1;
        d.rec_state = 3;
        break;
    case US_OPEN_CHECK:
        d.rec_state = 1;
        u.state = US_ACTIVE;
        break;
    case US_CHECKPOINT:
        u.state = US_ACTIVE;
        d.ckpt_state = 2;
        break;
    default:
        note(662, 0, "Unexpected status (%d) from entry %d in \"%s\" line %d", u.state, user,
             __FILE__, __LINE__);
        break;
    }
}

// Assigns the recovery of a user that died in a commit, when the database
// waits for one.  True (and the reply set) when the duty went to `user`.
bool assign_recovery(seg s, int user, void* reply_buf, std::size_t path_off, std::size_t room) {
    db_slot& d = s.db(0);
    if (d.rec_state == 1 || d.rec_state == 2) {
        note(657, 0, "Unexpected taf status (%d) from entry %d in \"%s\" line %d", d.rec_state,
             user, __FILE__, __LINE__);
        return false;
    }
    if (d.rec_state != 3) return false;
    int guard = 0;
    for (int i = d.first_user; i >= 0 && guard <= s.h->U; i = s.u(i).next, ++guard) {
        if (s.u(i).state != US_DEAD_IN_COMMIT) continue;
        user_slot& me = s.u(user);
        me.recovering = i;
        me.state = US_RECOVERING;
        s.u(i).state = US_DEAD_ASSIGNED;
        auto* out = static_cast<char*>(reply_buf);
        lm_put16(out, 0, LM_RECOVER);
        std::size_t n = std::min(std::strlen(s.u(i).commit_file), room - 1);
        std::memcpy(out + path_off, s.u(i).commit_file, n);
        out[path_off + n] = '\0';
        return true;
    }
    d.rec_state = 0;
    return false;
}

// Whether a user of the database died in a commit and waits for recovery.
bool dead_in_commit(seg s) {
    int guard = 0;
    for (int i = s.db(0).first_user; i >= 0 && guard <= s.h->U; i = s.u(i).next, ++guard)
        if (s.u(i).state == US_DEAD_IN_COMMIT) return true;
    return false;
}

}  // namespace

namespace lm_detail {

int grant_and_wake(seg s) {
    lock_all(s);
    int rounds = 0;
    while (reply(s) && ++rounds < 4 * s.h->U + 16) {
    }
    return 0;
}

void logout_user(seg s, int user) {
    user_slot& u = s.u(user);
    remove_all_entries(s, user);
    if (u.state == US_RECOVERING || u.state == US_OPEN_CHECK || u.state == US_CHECKPOINT)
        fail_duty(s, user);
    db_slot& d = s.db(0);
    int others = 0, count = 0;
    for (int i = d.first_user; i >= 0; i = s.u(i).next) {
        if (++count > s.h->U) {
            // A cycle in the user list: the tables cannot be trusted.
            s.hd().version = -1;
            return;
        }
        if (i != user && is_live_state(s.u(i).state)) ++others;
    }
    const int nfiles = std::min(s.hd().files_in_use, s.h->F);
    if (u.commit_file[0] != '\0' && others > 0) {
        // Died in a commit: keep what the commit needs (its write and
        // exclusive locks) until another process has replayed it.
        for (int fi = 0; fi < nfiles; ++fi) {
            if (!s.bit(u.open_bm, fi)) continue;
            char st = static_cast<char>(s.f(fi).state);
            if (holds(s, user, fi)) {
                if (st == 'w' || st == 'x') continue;
                freelock(s, user, fi);
            }
            close_file(s, user, fi);
        }
        u.state = US_DEAD_IN_COMMIT;
        u.pid = -1;
        u.waiting = 0;
        d.rec_state = 3;
    } else if (others > 0) {
        close_user(s, user);
    } else {
        std::vector<int> all;
        for (int i = d.first_user; i >= 0 && int(all.size()) <= s.h->U; i = s.u(i).next)
            all.push_back(i);
        if (std::find(all.begin(), all.end(), user) == all.end()) all.push_back(user);
        for (int i : all) close_user(s, i);
        d.rec_state = 1;
    }
    grant_and_wake(s);
}

}  // namespace lm_detail

// ---- operations ---------------------------------------------------------------------

// Guarantees: the segment mutex is given back on every path; with 0 returned
// the reply's status is set, and with status 0 its action and file slots.
int l_dbopen(lm_handle* h, int user, const void* request, void* reply_buf, std::size_t reply_size) {
    if (!valid_user(h, user) || reply_size < LM_OREPLY_SLOTS) return DBE_SYSERR;
    locked lk(h);
    if (!lk.ok()) return DBE_SYSERR;
    seg s{h};
    auto* out = static_cast<unsigned char*>(reply_buf);
    std::memset(out, 0, LM_OREPLY_SLOTS);
    for (;;) {
        int rs = s.db(0).rec_state;
        if (rs == 2) {
            if (shm_unlock(h) != 0) {
                lk.lost();
                return DBE_SYSERR;
            }
            struct timespec ts {
                1, 0
            };
            nanosleep(&ts, nullptr);
            if (shm_lock(h, 0) != 0) {
                lk.lost();
                return DBE_SYSERR;
            }
            // The process running the check may have died meanwhile: its
            // logout hands the check to the next opener.
            handle_dead_users(h);
            continue;
        }
        if (rs == 3) {
            if (assign_recovery(s, user, out, LM_OREPLY_PATH, LM_OREPLY_ACTION - LM_OREPLY_PATH))
                return 0;
            continue;
        }
        if (rs != 0 && rs != 1) {
            note(652, 0, "Unexpected TAF state (%d) in \"%s\" line %d", rs, __FILE__, __LINE__);
            lm_put16(out, LM_REPLY_STATUS, LM_ERROR);
            return 0;
        }
        break;
    }
    const int n = lm_get16(request, LM_PKT_COUNT);
    const bool excl = lm_get16(request, LM_OPEN_MODE) == 'x';
    if (n < 0 || reply_size < lm_open_reply_size(n)) {
        lm_put16(out, LM_REPLY_STATUS, LM_ERROR);
        return 0;
    }
    header& hd = s.hd();
    std::vector<int> found(static_cast<std::size_t>(n), -1);
    int fresh = 0;
    for (int i = 0; i < n; ++i) {
        std::int64_t ino = lm_get64(request, LM_OPEN_FILES + LM_OPEN_FILE_SIZE * i);
        std::int32_t dev = lm_get32(request, LM_OPEN_FILES + LM_OPEN_FILE_SIZE * i + 8);
        for (int fi = 0; fi < std::min(hd.files_in_use, h->F); ++fi) {
            if (s.f(fi).inode != 0 && s.f(fi).inode == ino && s.f(fi).device == dev) {
                found[i] = fi;
                break;
            }
        }
        if (found[i] >= 0) {
            bool other_open = false;
            for (int j = 0; j < h->U; ++j)
                if (j != user && s.bit(s.f(found[i]).openers, j)) other_open = true;
            if (other_open && (excl || s.f(found[i]).state == 'X')) {
                lm_put16(out, LM_REPLY_STATUS, LM_REFUSED);
                return 0;
            }
        } else {
            ++fresh;
        }
    }
    int free_slots = h->F - std::min(hd.files_in_use, h->F);
    for (int fi = 0; fi < std::min(hd.files_in_use, h->F); ++fi)
        if (s.f(fi).inode == 0) ++free_slots;
    if (fresh > free_slots) {
        lm_put16(out, LM_REPLY_STATUS, LM_REFUSED);
        return 0;
    }
    user_slot& u = s.u(user);
    for (int i = 0; i < n; ++i) {
        int fi = found[i];
        if (fi < 0) {
            std::int64_t ino = lm_get64(request, LM_OPEN_FILES + LM_OPEN_FILE_SIZE * i);
            std::int32_t dev = lm_get32(request, LM_OPEN_FILES + LM_OPEN_FILE_SIZE * i + 8);
            // The same new file named twice in one request gets one slot.
            for (int j = 0; j < i && fi < 0; ++j)
                if (s.f(found[j]).inode == ino && s.f(found[j]).device == dev) fi = found[j];
            if (fi < 0) {
                for (int k = 0; k < hd.files_in_use; ++k)
                    if (s.f(k).inode == 0) {
                        fi = k;
                        break;
                    }
                if (fi < 0) fi = hd.files_in_use++;
                file_slot& f = s.f(fi);
                f.inode = ino;
                f.device = dev;
                f.state = excl ? 'X' : 'f';
                s.zero(f.openers, h->g.ub);
                s.zero(f.holders, h->g.ub);
                f.queue = -1;
                f.ckpt_queue = -1;
                f.intent_holder = -1;
                f.last_write = hd.write_counter;
                f.reported_write = hd.write_counter;
            }
            found[i] = fi;
        }
        s.set(u.open_bm, fi);
        s.set(s.f(fi).openers, user);
        lm_put16(out, LM_OREPLY_SLOTS + 2 * std::size_t(i), static_cast<std::int16_t>(fi));
    }
    db_slot& d = s.db(0);
    int action = LM_ACTION_NONE;
    if (d.rec_state == 1) {
        d.rec_state = 2;
        u.state = US_OPEN_CHECK;
        action = d.ckpt_state != 0 ? LM_ACTION_TAF_CHECK : LM_ACTION_ROLL_FORWARD;
    }
    lm_put16(out, LM_REPLY_STATUS, LM_GRANTED);
    lm_put16(out, LM_OREPLY_ACTION, static_cast<std::int16_t>(action));
    lm_put16(out, LM_OREPLY_COUNT, static_cast<std::int16_t>(n));
    return 0;
}

int l_dbclose(lm_handle* h, int user, const void* close_request) {
    return under_mutex(h, user, [&](seg s) {
        const int n = lm_get16(close_request, LM_PKT_COUNT);
        for (int i = 0; i < n; ++i) {
            int fi = lm_get16(close_request, LM_PKT_ENTRIES + 2 * std::size_t(i));
            if (fi < 0 || fi >= std::min(s.hd().files_in_use, h->F)) continue;
            if (holds(s, user, fi) && s.f(fi).state == 'x') continue;
            freelock(s, user, fi);
            if (s.bit(s.u(user).open_bm, fi)) close_file(s, user, fi);
        }
        grant_and_wake(s);
    });
}

// Guarantees: the user holds all the request's files or none it did not hold
// before; no queue entry of the request is left behind; the segment mutex is
// given back on every path.
int l_lock(lm_handle* h, int user, const void* request, void* reply_buf, std::size_t reply_size) {
    if (!valid_user(h, user) || reply_size < LM_REPLY_ENTRIES) return DBE_SYSERR;
    locked lk(h);
    if (!lk.ok()) return DBE_SYSERR;
    seg s{h};
    auto* out = static_cast<unsigned char*>(reply_buf);
    lm_put16(out, LM_REPLY_STATUS, LM_GRANTED);
    lm_put16(out, LM_REPLY_COUNT, 0);
    user_slot& u = s.u(user);
    db_slot& d = s.db(0);
    header& hd = s.hd();
    const int nfiles = std::min(hd.files_in_use, h->F);

    // 1. A dead user's commit waits for recovery.
    if (assign_recovery(s, user, out, LM_REPLY_ENTRIES, reply_size - LM_REPLY_ENTRIES)) return 0;

    const int n = lm_get16(request, LM_PKT_COUNT);
    // A requested file, with what the user had of it before the request
    // (kept whatever happens to the request).
    struct want {
        int file;
        char kind;
        bool held_before;
        std::int32_t old_state, old_intent;
    };
    std::vector<want> req;
    req.reserve(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        int fi = lm_get16(request, LM_PKT_ENTRIES + 4 * std::size_t(i));
        char k = static_cast<char>(lm_get16(request, LM_PKT_ENTRIES + 4 * std::size_t(i) + 2));
        if (fi < 0 || fi >= nfiles || s.f(fi).inode == 0 || !s.bit(u.open_bm, fi) ||
            (k != 'r' && k != 'w' && k != 'x' && k != 'i' && k != 'R')) {
            lm_put16(out, LM_REPLY_STATUS, LM_ERROR);
            return 0;
        }
        req.push_back({fi, k, false, 0, 0});
    }
    if (req.empty()) return 0;

    // 2. Room in the queue.
    if (!free_entries(s, n)) {
        lm_put16(out, LM_REPLY_STATUS, LM_QUEUE_FULL);
        return 0;
    }

    // 3. Checkpoint gate for a user without locks.
    const bool holds_any = !s.none(u.held_bm, h->g.fb);
    if (!holds_any) {
        if (d.inode != 0 && d.ckpt_state == 1 && d.ckpt_due != 0 && now() >= d.ckpt_due)
            d.ckpt_state = 2;
        if (d.ckpt_state == 2) {
            if (d.holdings == 0) {
                d.ckpt_state = 3;
                u.state = US_CHECKPOINT;
                lm_put16(out, LM_REPLY_STATUS, LM_CHECKPOINT);
                return 0;
            }
            u.state = US_CKPT_WAIT;
        } else if (d.ckpt_state == 3) {
            u.state = US_CKPT_WAIT;
        }
    }

    auto finish = [&](int status) {
        s.zero(u.req_bm, h->g.fb);
        u.deadline = 0;
        if (u.state == US_CKPT_WAIT) u.state = US_ACTIVE;
        lm_put16(out, LM_REPLY_STATUS, static_cast<std::int16_t>(status));
    };

    // 4. Refusals for a holder.
    if (holds_any) {
        for (const want& w : req) {
            if (!holds(s, user, w.file)) continue;
            const file_slot& f = s.f(w.file);
            if (f.state == 'i' && f.intent_holder != user && f.intent_holder >= 0) {
                finish(LM_REFUSED);
                return 0;
            }
            if (f.state == 'r' && w.kind != 'r' && w.kind != 'R' && f.queue >= 0 &&
                is_upgrade(s.q(f.queue).kind)) {
                finish(LM_REFUSED);
                return 0;
            }
        }
    }

    // 5. Queue the request.  Files held before it are kept whatever happens.
    for (want& w : req) {
        w.held_before = holds(s, user, w.file);
        w.old_state = s.f(w.file).state;
        w.old_intent = s.f(w.file).intent_holder;
    }
    u.pending = n;
    for (const want& w : req) {
        s.set(u.req_bm, w.file);
        file_slot& f = s.f(w.file);
        std::int32_t* q = u.state == US_CKPT_WAIT ? &f.ckpt_queue : &f.queue;
        const bool held = w.held_before;
        const char st = static_cast<char>(f.state);
        if (held && ((st == 'r' && w.kind != 'r' && w.kind != 'R') ||
                     (st == 'i' && w.kind != 'R' && w.kind != 'i' && w.kind != 'r') ||
                     ((st == 'w' || st == 'x') && w.kind != 'r'))) {
            // An upgrade by a holder goes first: it must not wait behind
            // requests that wait for the holder itself.
            insert_after(s, q, -1, take_entry(s, upper(w.kind), user));
        } else if (held && (st == 'w' || st == 'x' || st == 'R') && w.kind == 'r') {
            if (st == 'R' && f.intent_holder == user) f.intent_holder = -1;
            f.state = 'r';
            grant_lock(s, user, w.file, 'r');
        } else if (w.kind == 'R') {
            int prev = -1;
            for (int e = *q; e >= 0 && s.q(e).kind == 'R'; e = s.q(e).next) prev = e;
            insert_after(s, q, prev, take_entry(s, 'R', user));
        } else {
            int prev = -1, last = -1, before_intents = -1;
            bool in_run = false;
            for (int e = *q; e >= 0; e = s.q(e).next) {
                if (s.q(e).kind == 'i') {
                    if (!in_run) {
                        before_intents = prev;
                        in_run = true;
                    }
                } else {
                    in_run = false;
                }
                prev = e;
                last = e;
            }
            int at = (w.kind == 'r' && in_run) ? before_intents : last;
            insert_after(s, q, at, take_entry(s, w.kind, user));
        }
    }

    // Withdraw: what this request got is given back, what was held before stays.
    auto withdraw = [&]() {
        for (const want& w : req) {
            file_slot& f = s.f(w.file);
            if (holds(s, user, w.file) && !w.held_before) freelock(s, user, w.file);
            // An upgrade granted to the sole holder is taken back to what it held.
            if (w.held_before && (f.state == 'w' || f.state == 'x') && f.state != w.old_state) {
                f.state = w.old_state;
                f.intent_holder = w.old_intent;
            }
            remove_user_entries(s, &f.queue, user);
            remove_user_entries(s, &f.ckpt_queue, user);
        }
        u.pending = 0;
    };

    // 6. Grant.
    lock_all(s);
    if (u.pending > 0) u.deadline = now() + u.timeout;

    // 7. Wake others, then wait for our own grant.
    int rounds = 0;
    while (reply(s) && ++rounds < 4 * h->U + 16) {
    }
    const int factor = std::max(lm_deaduser_factor(), 1);
    while (u.pending > 0 && u.state != US_CHECKPOINT && now() <= u.deadline) {
        long slice = std::max<long>(1000L * u.timeout / factor, 100);
        long left = 1000L * (u.deadline - now() + 1);
        u.waiting = 1;
        if (shm_sleep(h, &u.cond.obj, static_cast<int>(std::min(slice, left))) != 0) {
            lk.lost();
            return DBE_SYSERR;
        }
        u.waiting = 0;
        if (u.pending == 0) break;
        // A wait that ended on a time-out may have found dead holders.
        grant_and_wake(s);
        if (u.pending > 0 && d.rec_state == 3 && u.state == US_ACTIVE && dead_in_commit(s)) {
            // A holder died in its commit: its write locks stay until its
            // transaction is replayed, so waiting on would only run into the
            // time-out.  Give the request back and take the recovery.
            withdraw();
            finish(LM_GRANTED);
            assign_recovery(s, user, out, LM_REPLY_ENTRIES, reply_size - LM_REPLY_ENTRIES);
            grant_and_wake(s);
            return 0;
        }
    }
    u.waiting = 0;

    if (u.pending == 0) {
        std::size_t cnt = 0;
        lm_put32(out, LM_REPLY_WCOUNTER, hd.write_counter);
        // One entry per requested file, in file order: the request's own
        // files, sorted, instead of a walk over every slot of the table.
        std::sort(req.begin(), req.end(), [](const want& a, const want& b) { return a.file < b.file; });
        int last_file = -1;
        for (const want& w : req) {
            const int fi = w.file;
            if (fi == last_file) continue;
            last_file = fi;
            if (!s.bit(u.req_bm, fi)) continue;
            std::size_t at = LM_REPLY_ENTRIES + LM_REPLY_ENTRY_SIZE * cnt;
            if (at + LM_REPLY_ENTRY_SIZE > reply_size) break;
            lm_put16(out, at, static_cast<std::int16_t>(fi));
            lm_put16(out, at + 2, 0);
            lm_put32(out, at + 4, s.f(fi).reported_write);
            ++cnt;
        }
        lm_put16(out, LM_REPLY_COUNT, static_cast<std::int16_t>(cnt));
        finish(LM_GRANTED);
        return 0;
    }
    int status = LM_CHECKPOINT;
    if (u.state != US_CHECKPOINT) {
        report(DBE_SHMLM, 656, "Process %d timed out waiting for lock.", u.pid);
        status = LM_TIMEDOUT;
    }
    withdraw();
    finish(status);
    grant_and_wake(s);
    return 0;
}

int l_freelock(lm_handle* h, int user, const void* free_request) {
    return under_mutex(h, user, [&](seg s) {
        const int n = lm_get16(free_request, LM_PKT_COUNT);
        for (int i = 0; i < n; ++i) {
            int fi = lm_get16(free_request, LM_PKT_ENTRIES + 2 * std::size_t(i));
            if (fi >= 0 && fi < std::min(s.hd().files_in_use, h->F)) freelock(s, user, fi);
        }
        grant_and_wake(s);
    });
}

int l_trcommit(lm_handle* h, int user, const char* path) {
    return under_mutex(h, user, [&](seg s) {
        user_slot& u = s.u(user);
        std::snprintf(u.commit_file, sizeof u.commit_file, "%s", path ? path : "");
    });
}

int l_trend(lm_handle* h, int user) {
    return under_mutex(h, user, [&](seg s) { s.u(user).commit_file[0] = '\0'; });
}

int l_settime(lm_handle* h, int user, int seconds) {
    return under_mutex(h, user, [&](seg s) { s.u(user).timeout = seconds; });
}

namespace {
// What a user reports done, by the duty it ran.
void recovered(seg s, int user) {
    lm_handle* h = s.h;
    user_slot& u = s.u(user);
    db_slot& d = s.db(0);
    switch (u.state) {
    case US_RECOVERING:
        if (u.recovering >= 0 && u.recovering < h->U) close_user(s, u.recovering);
        u.recovering = -1;
        u.state = US_ACTIVE;
        break;
    case US_OPEN_CHECK:
        d.rec_state = 0;
        if (d.ckpt_state == 0) d.ckpt_state = 1;
        u.state = US_ACTIVE;
        break;
    case US_CHECKPOINT: {
        u.state = US_ACTIVE;
        d.ckpt_state = 1;
        d.ckpt_due = 0;
        const int nusers = std::min(s.hd().users_in_use, h->U);
        const int nfiles = std::min(s.hd().files_in_use, h->F);
        for (int i = 0; i < nusers; ++i) {
            user_slot& w = s.u(i);
            if (w.state != US_CKPT_WAIT) continue;
            w.state = US_ACTIVE;
            for (int fi = 0; fi < nfiles; ++fi) {
                if (!s.bit(w.req_bm, fi)) continue;
                file_slot& f = s.f(fi);
                if (f.ckpt_queue < 0) continue;
                // Append the waiters behind whatever is queued already.
                std::int32_t* tail = &f.queue;
                while (*tail >= 0) tail = &s.q(*tail).next;
                *tail = f.ckpt_queue;
                f.ckpt_queue = -1;
            }
        }
        break;
    }
    default:
        note(661, 0, "Unexpected status (%d) from entry %d in \"%s\" line %d", u.state, user,
             __FILE__, __LINE__);
        break;
    }
    grant_and_wake(s);
}
}  // namespace

int l_recovered(lm_handle* h, int user) {
    return under_mutex(h, user, [&](seg s) { recovered(s, user); });
}

int l_recfail(lm_handle* h, int user) {
    return under_mutex(h, user, [&](seg s) {
        fail_duty(s, user);
        grant_and_wake(s);
    });
}

int l_force_chkpoint(lm_handle* h, int user) {
    return under_mutex(h, user, [&](seg s) {
        if (s.db(0).ckpt_state == 1) s.db(0).ckpt_state = 2;
    });
}

int l_closeuser(lm_handle* h, int user) {
    return under_mutex(h, user, [&](seg s) { logout_user(s, user); });
}
