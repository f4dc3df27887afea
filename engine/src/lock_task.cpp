// A task's side of locking: lock kinds per descriptor and per file, the
// request and free packets sent to the lock manager, its replies (wait and
// resend, checkpoint, recovery of a dead process's commit), the validation of
// cached pages by write counters, frees, and the record lock bits.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "dbcall.h"
#include "dbint.h"
#include "dbstate.h"
#include "dio.h"
#include "btree.h"
#include "lm.h"
#include "lmc.h"
#include "lock_task.h"
#include "recover.h"
#include "taf.h"
#include "tjf.h"

namespace {

lock_task_state& LK() {
    return db_global.lk;
}
DB_ENTRY& CDB() {
    return *db_global.curr_db_table;
}

// ---- packets ------------------------------------------------------------------------

int pkt_count(const unsigned char* p) {
    return lm_get16(p, LM_PKT_COUNT);
}
void pkt_clear(unsigned char* p) {
    lm_put16(p, 0, 'L');
    lm_put16(p, 2, 0);
    lm_put16(p, LM_PKT_COUNT, 0);
}
std::size_t lock_entry_at(int i) {
    return LM_PKT_ENTRIES + 4 * std::size_t(i);
}
std::size_t free_entry_at(int i) {
    return LM_PKT_ENTRIES + 2 * std::size_t(i);
}

void lock_pkt_add(int file, char kind) {
    unsigned char* p = LK().req_pkt;
    int n = pkt_count(p);
    lm_put16(p, lock_entry_at(n), LK().lm_file[file]);
    lm_put16(p, lock_entry_at(n) + 2, kind);
    lm_put16(p, LM_PKT_COUNT, static_cast<std::int16_t>(n + 1));
}

void free_pkt_add(int file) {
    unsigned char* p = LK().free_pkt;
    int n = pkt_count(p);
    lm_put16(p, free_entry_at(n), LK().lm_file[file]);
    lm_put16(p, LM_PKT_COUNT, static_cast<std::int16_t>(n + 1));
}

// Merges a file of a changed descriptor into the request packet.
void merge_file(int file, char kind) {
    lock_task_state& lk = LK();
    unsigned char* p = lk.req_pkt;
    const std::int16_t slot = lk.lm_file[file];
    for (int i = 0; i < pkt_count(p); ++i) {
        if (lm_get16(p, lock_entry_at(i)) != slot) continue;
        char have = static_cast<char>(lm_get16(p, lock_entry_at(i) + 2));
        if (have == 'r' || kind == 'x' || (have == 'i' && kind == 'w'))
            lm_put16(p, lock_entry_at(i) + 2, kind);
        return;
    }
    if (lk.excl_count[file] > 0) return;
    const int rc = lk.read_count[file];
    bool add = false;
    if (rc == 0)
        add = true;
    else if (rc > 0)
        add = kind == 'w' || kind == 'i' || kind == 'x';
    else if (rc == -2)
        add = kind == 'w' || kind == 'x';
    else if (rc == -1)
        add = kind == 'x';
    if (add) lock_pkt_add(file, kind);
}

bool is_key_file(int file) {
    return db_global.file_table[file].ft_type == KEY_FILE;
}

// ---- descriptors ----------------------------------------------------------------------

// Puts a descriptor a request changed in the held list (once).
void note_held(lock_descr& d) {
    lock_task_state& lk = LK();
    if (d.listed) return;
    int table = LOCK_TABLE_REC;
    lock_descr* base = lk.rec_locks;
    if (lk.set_locks && &d >= lk.set_locks && &d < lk.set_locks + lk.nset_locks) {
        table = LOCK_TABLE_SET;
        base = lk.set_locks;
    } else if (lk.key_locks && &d >= lk.key_locks && &d < lk.key_locks + lk.nkey_locks) {
        table = LOCK_TABLE_KEY;
        base = lk.key_locks;
    }
    if (!lk.held || lk.nheld >= lk.held_size) {
        lk.held_short = 1;
        return;
    }
    d.listed = 1;
    lk.held[lk.nheld++] = (table << LOCK_HELD_SHIFT) | static_cast<int>(&d - base);
}

// Calls fn on every descriptor that may hold a lock or a keep flag: those
// of the held list, or all of them when the list ran short.  A descriptor
// for which fn answers false (free again, no keep flag) leaves the list.
template <class F>
void walk_held(F fn) {
    lock_task_state& lk = LK();
    if (lk.held_short) {
        for (lock_descr* t : {lk.rec_locks, lk.set_locks, lk.key_locks}) {
            const int n = t == lk.rec_locks ? lk.nrec_locks
                          : t == lk.set_locks ? lk.nset_locks
                                              : lk.nkey_locks;
            for (int i = 0; t && i < n; ++i) fn(t[i]);
        }
        lock_held_rebuild();
        return;
    }
    int kept = 0;
    for (int i = 0; i < lk.nheld; ++i) {
        const int ref = lk.held[i];
        const int idx = ref & LOCK_HELD_INDEX;
        lock_descr* t = nullptr;
        int n = 0;
        switch (ref >> LOCK_HELD_SHIFT) {
        case LOCK_TABLE_REC: t = lk.rec_locks, n = lk.nrec_locks; break;
        case LOCK_TABLE_SET: t = lk.set_locks, n = lk.nset_locks; break;
        default: t = lk.key_locks, n = lk.nkey_locks; break;
        }
        if (!t || idx >= n) continue;
        if (fn(t[idx])) {
            lk.held[kept++] = ref;
        } else {
            t[idx].listed = 0;
        }
    }
    lk.nheld = kept;
}

// Record type n of the current database (10000 + n).
int record_descr(int rec, lock_descr** out, int msg_invalid, int msg_static) {
    const int n = rec - RECMARK;
    if (n < 0 || n >= CDB().Size_rt) return dberr_code(DBE_INVREC, msg_invalid, "");
    const int idx = CDB().rt_offset + n;
    if (db_global.file_table[db_global.record_table[idx].rt_file].ft_flags & FT_STATIC) {
        if (msg_static < 0) {
            *out = nullptr;
            return 0;
        }
        return dberr_code(DBE_STATIC, msg_static, "");
    }
    *out = &LK().rec_locks[idx];
    return 0;
}

int set_descr(int set, lock_descr** out, int msg_invalid) {
    const int n = set - SETMARK;
    if (n < 0 || n >= CDB().Size_st) return dberr_code(DBE_INVSET, msg_invalid, "");
    *out = &LK().set_locks[CDB().st_offset + n];
    return 0;
}

// Task-wide field index of an engine field number (record n, field i:
// n * 1000 + i) of the current database; -5 reported with the caller's
// message number when there is no such field.
int field_index(int fld, int msg, int* idx) {
    const int n = fld / FLDMARK, i = fld % FLDMARK;
    if (fld < 0 || n >= CDB().Size_rt) return dberr_code(DBE_INVFLD, msg, "");
    const RECORD_ENTRY& rt = db_global.record_table[CDB().rt_offset + n];
    if (i >= rt.rt_fdtot) return dberr_code(DBE_INVFLD, msg, "");
    *idx = rt.rt_fields + i;
    return 0;
}

// The request item of a key field number (30000 + its index in the database),
// or the status when it is no field or no key (reported with the caller's
// message number).
int key_item(int fld, int msg_notkey, int* item) {
    int idx = 0;
    if (int st = field_index(fld, msg_notkey, &idx); st != 0) return st;
    if (db_global.field_table[idx].fd_key == NOKEY) return dberr_code(DBE_NOTKEY, msg_notkey, "");
    *item = FILEMARK + (idx - CDB().fd_offset);
    return 0;
}

// The descriptor of a lock request item.
int find_descr(int item, lock_descr** out) {
    if (item >= FILEMARK) {
        const int n = item - FILEMARK;
        if (n >= CDB().Size_fd) return dberr_code(DBE_INVFLD, 109, "");
        *out = &LK().key_locks[CDB().fd_offset + n];
        return 0;
    }
    if (item >= SETMARK) return set_descr(item, out, 110);
    if (item < RECMARK) return dberr_code(DBE_INVNUM, 113, "");
    return record_descr(item, out, 111, 112);
}

// Applies a lock kind to a descriptor (previous kind kept for a rollback).
int apply_kind(lock_descr& d, char kind) {
    const bool tr = db_in_trans();
    d.prev = d.kind;
    switch (kind) {
    case 'r':
        if (d.kind != 'f') return dberr_code(DBE_NOTFREE, 116, "");
        break;
    case 'w':
        if (!tr) return dberr_code(DBE_NOTRANS, 117, "");
        if (d.kind != 'f' && d.kind != 'r' && d.kind != 'i')
            return dberr_code(DBE_NOTFREE, 118, "");
        break;
    case 'x':
        if (d.kind != 'f' && d.kind != 'r') return dberr_code(DBE_NOTFREE, 119, "");
        break;
    case 'i':
        if (!tr) return dberr_code(DBE_NOTRANS, 120, "");
        if (d.kind != 'f' && d.kind != 'r') return dberr_code(DBE_NOTFREE, 121, "");
        break;
    case 'k':
        if (!tr) return dberr_code(DBE_NOTRANS, 114, "");
        if (d.kind == 'f') return dberr_code(DBE_NOTLOCKED, 115, "");
        // A second keep request keeps the same locks: counting it again
        // would hold the files past the free of the descriptor.
        if (d.kind == 'x' || d.keep) return 0;
        d.keep = 1;
        note_held(d);
        for (int i = 0; i < d.nfiles; ++i) LK().keep_count[d.files[i]] += 1;
        return 0;
    default: return dberr_code(DBE_BADTYPE, 122, "");
    }
    d.kind = kind;
    note_held(d);
    for (int i = 0; i < d.nfiles; ++i) merge_file(d.files[i], kind);
    return 0;
}

// ---- replies ----------------------------------------------------------------------------

unsigned char* reply_buf() {
    return lock_reply_buffer(lm_lock_reply_size(db_global.size_ft));
}

// The local file whose lock-manager slot is `slot`, or -1.
int local_file(int slot) {
    for (int f = 0; f < db_global.size_ft; ++f)
        if (LK().lm_file[f] == slot) return f;
    return -1;
}

// Drops the cached pages of granted files that others changed since this
// task last looked at them.  `held_before` tells, per local file, whether the
// task held a lock on it before the request (then its pages stay valid).
int validate_cache(const unsigned char* reply, const char* held_before, int msg_nofile) {
    const int n = lm_get16(reply, LM_REPLY_COUNT);
    if (n <= 0) return 0;
    const std::uint32_t counter = static_cast<std::uint32_t>(lm_get32(reply, LM_REPLY_WCOUNTER));
    dio_clrfile_cond_prep();
    for (int i = 0; i < n; ++i) {
        const std::size_t at = LM_REPLY_ENTRIES + LM_REPLY_ENTRY_SIZE * std::size_t(i);
        const int f = local_file(lm_get16(reply, at));
        if (f < 0) return dberr_code(DBE_SYSERR, msg_nofile, "");
        if (held_before[f]) {
            dio_upgrade_fdtm(f, counter);
        } else {
            if (int st = dio_clrfile_cond(f, static_cast<std::uint32_t>(lm_get32(reply, at + 4)));
                st != 0)
                return st;
            dio_upgrade_fdtm(f, counter);
        }
    }
    return 0;
}

// Room for a few elements on the stack, more on the heap: a lock call names
// a few descriptors over a few dozen files, and a heap block per call would
// cost more than the call's own work.
template <class T, std::size_t N>
class scratch_array {
public:
    T* get(std::size_t n) {
        if (n <= N) return local_;
        heap_.resize(n);
        return heap_.data();
    }

private:
    T local_[N];
    std::vector<T> heap_;
};
using file_flags = scratch_array<char, 512>;

// Per local file: 1 when the task holds a lock on it.
const char* files_held(file_flags& room) {
    const lock_task_state& lk = LK();
    char* held = room.get(static_cast<std::size_t>(db_global.size_ft));
    for (int f = 0; f < db_global.size_ft; ++f)
        held[f] = lk.read_count[f] != 0 || lk.excl_count[f] != 0;
    return held;
}

// Replays the committed transaction of a dead process named by the lock
// manager.  A refused replay (a damaged overflow file) is the status; any
// other failure ends this process.  The entry stays in the activity file
// for the next one.
int recover_dead(const char* name) {
    bool ok = taf_access(0) == 0 && taf_release() == 0;
    if (ok) {
        bool listed = false;
        for (int i = 0; i < TAF_ENTRIES; ++i)
            if (std::strcmp(taf_files[i], name) == 0) listed = true;
        if (!listed) ok = taf_add(name) == 0;
    }
    if (!ok) {
        dbout_code(548, 0, "*** db_TARVO auto-recovery of '%s' failed, exiting", name);
        std::fflush(stdout);
        std::fflush(stderr);
        std::abort();
    }
    return dt_recover(name, &Tarvotask);
}

// A failed lock-manager call, reported with the site's message number;
// DBE_LMSYNC was reported by the new login that followed it (lm_relogin).
int lm_failed(int rc, int msg) {
    return rc == DBE_LMSYNC ? db_status = rc : dberr_code(rc, msg, "");
}

// The sending loop shared by all requests: waits while the queue is full,
// runs a checkpoint or a recovery when asked to, and resends.  A new login
// (DBE_LMSYNC) ends it: the packet names the old tables' file slots.
int send_packet(unsigned char* pkt, std::size_t len) {
    lock_task_state& lk = LK();
    unsigned char* reply = reply_buf();
    const std::size_t rsize = lm_lock_reply_size(db_global.size_ft);
    for (;;) {
        int rc = lmc_lock(lk.lm_user, pkt, len, reply, rsize);
        if (rc != 0) return lm_failed(rc, 508);
        const int st = lm_get16(reply, LM_REPLY_STATUS);
        if (st == LM_QUEUE_FULL) {
            tarvo_sleep(db_global.db_lockdelay > 0 ? db_global.db_lockdelay : 1, 0);
            continue;
        }
        if (st == LM_CHECKPOINT) {
            int cst = tjf_chkpoint();
            if (cst == 0) {
                if (int r = lmc_recovered(lk.lm_user); r != 0) {
                    if (r == DBE_LMSYNC) return r;
                    dberr_code(r, 511, "");
                }
                continue;
            }
            if (int r = lmc_recovery_failed(lk.lm_user); r != 0) {
                if (r == DBE_LMSYNC) return r;
                dberr_code(r, 510, "");
            }
            return db_status = cst;
        }
        if (st == LM_RECOVER) {
            char name[TAF_NAME];
            std::size_t room = rsize - LM_REPLY_ENTRIES;
            std::size_t n = strnlen(reinterpret_cast<const char*>(reply + LM_REPLY_ENTRIES), room);
            n = std::min(n, sizeof name - 1);
            std::memcpy(name, reply + LM_REPLY_ENTRIES, n);
            name[n] = '\0';
            if (int rst = recover_dead(name); rst != 0) {
                if (int r = lmc_recovery_failed(lk.lm_user); r != 0 && r != DBE_LMSYNC)
                    dberr_code(r, 510, "");
                return db_status = rst;
            }
            if (int r = lmc_recovered(lk.lm_user); r != 0) {
                if (r == DBE_LMSYNC) return r;
                dberr_code(r, 509, "");
            }
            continue;
        }
        return 0;
    }
}

// A one-entry request for the record lock bit calls; 0 when granted.
int take_rlb_lock(int file) {
    lock_task_state& lk = LK();
    if (lk.req_size < lm_lock_packet_capacity(1)) return dberr_code(DBE_SYSERR, 126, "");
    pkt_clear(lk.req_pkt);
    lock_pkt_add(file, 'R');
    if (int st = send_packet(lk.req_pkt, lm_lock_packet_capacity(1)); st != 0) return st;
    if (lm_get16(reply_buf(), LM_REPLY_STATUS) != LM_GRANTED) return db_status = DBS_UNAVAIL;
    return 0;
}

// Gives the record-bit lock back: to a read lock when the task still reads
// the file, else the file is freed.
int drop_rlb_lock(int file) {
    lock_task_state& lk = LK();
    if (lk.read_count[file] > 0) {
        pkt_clear(lk.req_pkt);
        lock_pkt_add(file, 'r');
        return send_packet(lk.req_pkt, lm_lock_packet_capacity(1));
    }
    if (lk.free_size < 8) return dberr_code(DBE_SYSERR, 137, "");
    pkt_clear(lk.free_pkt);
    free_pkt_add(file);
    int rc = lmc_free(lk.lm_user, lk.free_pkt, lm_free_packet_capacity(1));
    if (rc != 0) return lm_failed(rc, 512);
    return 0;
}

bool holds_update_lock(int file) {
    const lock_task_state& lk = LK();
    return lk.read_count[file] == -1 || lk.read_count[file] == -2 || lk.excl_count[file] > 0;
}

// The current record's task file number, or the status.
int current_record_file(int msg_nocr, int msg_badfile, DB_ADDR* dba, int* file) {
    *dba = db_global.curr_rec;
    if (*dba == NULL_DBA) return dberr_code(DBE_NOCR, msg_nocr, "");
    const int rel = dba_file(*dba);
    if (rel >= CDB().Size_ft) return dberr_code(DBE_SYSERR, msg_badfile, "");
    *file = CDB().ft_offset + rel;
    return 0;
}

// Locks all or none of the requests.
int lock_requests(int count, const LOCK_REQUEST* requests) {
    lock_task_state& lk = LK();
    pkt_clear(lk.req_pkt);
    const std::size_t n_req = static_cast<std::size_t>(count > 0 ? count : 0);
    scratch_array<lock_descr*, 32> named_room;
    lock_descr** const named = named_room.get(n_req);
    // Each named descriptor as it was before this call, so that a failure
    // puts it back even when the call names it more than once.
    struct saved {
        lock_descr* d;
        char kind;
        int keep;
    };
    scratch_array<saved, 32> before_room;
    saved* const before = before_room.get(n_req);
    std::size_t n_before = 0;
    int st = 0;
    for (int i = 0; i < count && st == 0; ++i) {
        lock_descr* d = nullptr;
        st = find_descr(requests[i].item, &d);
        if (st != 0) break;
        if (std::none_of(before, before + n_before, [d](const saved& b) { return b.d == d; }))
            before[n_before++] = {d, d->kind, d->keep};
        named[i] = d;
        st = apply_kind(*d, requests[i].type);
    }
    file_flags held_room;
    const char* const held_before = files_held(held_room);
    if (st == 0 && pkt_count(lk.req_pkt) > 0) {
        st = send_lock();
        if (st == 0) {
            const int rs = lm_get16(reply_buf(), LM_REPLY_STATUS);
            if (rs == LM_REFUSED || rs == LM_TIMEDOUT)
                st = db_status = DBS_UNAVAIL;
            else if (rs != LM_GRANTED)
                st = dberr_code(DBE_SYSERR, 125, "");
        }
        if (st == 0) st = validate_cache(reply_buf(), held_before, 123);
    }
    if (st == 0) {
        // Count the new locks per file.
        for (int i = 0; i < count; ++i) {
            if (requests[i].type == 'k') continue;
            const lock_descr& d = *named[i];
            for (int j = 0; j < d.nfiles; ++j) {
                const int f = d.files[j];
                int& rc = lk.read_count[f];
                switch (requests[i].type) {
                case 'r':
                    if (rc >= 0) rc += 1;
                    break;
                case 'w': rc = -1; break;
                case 'i':
                    if (rc != -1) rc = -2;
                    break;
                case 'x':
                    lk.excl_count[f] += 1;
                    if (d.prev == 'r' && rc > 0) rc -= 1;
                    break;
                default: break;
                }
            }
        }
        // The journal transaction is not started at the first grant but at
        // its first change (journal_change): until then it has nothing in
        // the journal, so a transaction that only reads leaves no entry,
        // and one that changes something has its START, under the same
        // locks, ahead of its first CHANGE, as roll-forward and recovery
        // read it.  A begin then touches no journal.
    }
    // A new login forgot every lock: nothing to put back.
    if (st == DBE_LMSYNC) return st;
    if (st != 0) {
        for (const saved& b : std::span(before, n_before)) {
            if (b.d->keep && !b.keep)
                for (int j = 0; j < b.d->nfiles; ++j) lk.keep_count[b.d->files[j]] -= 1;
            b.d->kind = b.kind;
            b.d->keep = b.keep;
        }
        return st;
    }
    return db_status = 0;
}

// Frees one descriptor outside a transaction.
int free_descr(lock_descr& d, int msg_free) {
    lock_task_state& lk = LK();
    if (d.kind == 'f') return dberr_code(DBE_NOTLOCKED, msg_free, "");
    pkt_clear(lk.req_pkt);
    pkt_clear(lk.free_pkt);
    for (int i = 0; i < d.nfiles; ++i) {
        const int f = d.files[i];
        if (d.kind == 'r') {
            if (lk.read_count[f] > 0) {
                lk.read_count[f] -= 1;
                if (lk.read_count[f] == 0 && lk.excl_count[f] == 0) {
                    free_pkt_add(f);
                    if (is_key_file(f)) key_reset(f);
                }
            }
        } else if (d.kind == 'x') {
            lk.excl_count[f] -= 1;
            if (lk.excl_count[f] == 0) {
                if (lk.read_count[f] <= 0) {
                    free_pkt_add(f);
                    if (int st = dio_flush(); st != 0) return st;
                    if (is_key_file(f)) key_reset(f);
                } else {
                    lock_pkt_add(f, 'r');
                }
            }
        }
        if (d.keep) {
            lk.keep_count[f] -= 1;
            if (lk.keep_count[f] < 0) return dberr_code(DBE_BADLOCKS, 134, "");
        }
    }
    d.keep = 0;
    if (int st = send_lock(); st != 0) return st;
    if (int st = send_free(); st != 0) return st;
    d.kind = 'f';
    return db_status = 0;
}

int lock_one(int item, char kind) {
    LOCK_REQUEST r{item, kind};
    return lock_requests(1, &r);
}

// A status call's answer: the kind, status 0.
int answer(char* kind, char k) {
    *kind = k;
    return db_status = 0;
}

}  // namespace

unsigned char* lock_reply_buffer(std::size_t at_least) {
    static std::vector<unsigned char> buf;
    if (buf.size() < at_least) buf.resize(at_least);
    return buf.data();
}

// ---- calls ---------------------------------------------------------------------------------

int dt_lock(int count, LOCK_REQUEST* requests, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    if (db_global.db_open > 1) return db_status = 0;
    return lock_requests(count, requests);
}

// A record type or set is its own request item.
int dt_reclock(int rec, char kind, TASK* task, int dbn) {
    LOCK_REQUEST r{rec, kind};
    return dt_lock(1, &r, task, dbn);
}

int dt_setlock(int set, char kind, TASK* task, int dbn) {
    LOCK_REQUEST r{set, kind};
    return dt_lock(1, &r, task, dbn);
}

int dt_keylock(int field, char kind, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int item = 0;
    if (int st = key_item(field, 107, &item); st != 0) return st;
    if (db_global.db_open > 1) return db_status = 0;
    return lock_one(item, kind);
}

int dt_reclstat(int rec, char* kind, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    if (db_global.db_open > 1) return answer(kind, 'f');
    lock_descr* d = nullptr;
    if (int st = record_descr(rec, &d, 111, -1); st != 0) return st;
    return answer(kind, d ? d->kind : 's');
}

int dt_setlstat(int set, char* kind, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    if (db_global.db_open > 1) return answer(kind, 'f');
    lock_descr* d = nullptr;
    if (int st = set_descr(set, &d, 110); st != 0) return st;
    return answer(kind, d->kind);
}

int dt_keylstat(int field, char* kind, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int item = 0;
    if (int st = key_item(field, 108, &item); st != 0) return st;
    if (db_global.db_open > 1) return answer(kind, 'f');
    const int idx = CDB().fd_offset + (item - FILEMARK);
    const int kf = db_global.field_table[idx].fd_keyfile;
    if (kf >= 0 && (db_global.file_table[kf].ft_flags & FT_STATIC)) return answer(kind, 's');
    return answer(kind, LK().key_locks[idx].kind);
}

int dt_recfree(int rec, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    if (db_global.db_open > 1) return db_status = 0;
    if (db_in_trans()) return dberr_code(DBE_TRFREE, 130, "");
    lock_descr* d = nullptr;
    if (int st = record_descr(rec, &d, 111, 112); st != 0) return st;
    return free_descr(*d, 131);
}

int dt_setfree(int set, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    if (db_global.db_open > 1) return db_status = 0;
    if (db_in_trans()) return dberr_code(DBE_TRFREE, 132, "");
    lock_descr* d = nullptr;
    if (int st = set_descr(set, &d, 110); st != 0) return st;
    return free_descr(*d, 133);
}

int dt_keyfree(int field, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int item = 0;
    if (int st = key_item(field, 127, &item); st != 0) return st;
    if (db_global.db_open > 1) return db_status = 0;
    if (db_in_trans()) return dberr_code(DBE_TRFREE, 128, "");
    return free_descr(LK().key_locks[CDB().fd_offset + (item - FILEMARK)], 129);
}

int dt_freeall(TASK* task) {
    DB_ENTER(NO_DB, task);
    if (db_global.db_open == 0) return dberr_code(DBE_DBOPEN, 135, "");
    if (db_global.db_open > 1) return db_status = 0;
    if (db_in_trans()) return dberr_code(DBE_TRFREE, 136, "");
    if (int st = free_dblocks(-1); st != 0) return st;
    reset_locks();
    return db_status = 0;
}

int dt_rlbset(TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    DB_ADDR dba = 0;
    int f = 0;
    if (int st = current_record_file(138, 139, &dba, &f); st != 0) return st;
    bool took = false;
    if (db_shared() && !holds_update_lock(f)) {
        if (int st = take_rlb_lock(f); st != 0) return st;
        took = true;
    }
    std::int16_t rid = 0;
    int result = dio_rrlb(dba, &rid);
    if (result == 0) {
        if (rid & RLBMASK) {
            result = DBS_LOCKED;
        } else {
            rid = static_cast<std::int16_t>(rid | RLBMASK);
            result = dio_wrlb(dba, rid);
        }
    }
    if (took) {
        if (int st = drop_rlb_lock(f); st != 0 && result >= 0 && result != DBS_LOCKED) result = st;
    }
    return db_status = result;
}

int dt_rlbclr(TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    DB_ADDR dba = 0;
    int f = 0;
    if (int st = current_record_file(140, 141, &dba, &f); st != 0) return st;
    bool took = false;
    if (db_shared()) {
        if (db_in_trans()) {
            if (!holds_update_lock(f)) return dberr_code(DBE_NOTLOCKED, 142, "");
        } else if (!holds_update_lock(f)) {
            if (int st = take_rlb_lock(f); st != 0) return st;
            took = true;
        }
    }
    std::int16_t rid = 0;
    int result = dio_rrlb(dba, &rid);
    if (result == 0) {
        rid = static_cast<std::int16_t>(rid & ~RLBMASK);
        result = dio_wrlb(dba, rid);
        if (result == 0) result = DBS_UNLOCKED;
    }
    if (took) {
        if (int st = drop_rlb_lock(f); st != 0 && result == DBS_UNLOCKED) result = st;
    }
    return db_status = result;
}

int dt_rlbtst(TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    DB_ADDR dba = 0;
    int f = 0;
    if (int st = current_record_file(143, 143, &dba, &f); st != 0) return st;
    std::int16_t rid = 0;
    if (int st = dio_rrlb(dba, &rid); st != 0) return st;
    return db_status = (rid & RLBMASK) ? DBS_LOCKED : DBS_UNLOCKED;
}

int upgrade_i_locks() {
    if (!db_shared()) return 0;
    lock_task_state& lk = LK();
    pkt_clear(lk.req_pkt);
    for (int f = 0; f < db_global.size_ft; ++f)
        if (lk.read_count[f] == -2) lock_pkt_add(f, 'w');
    if (pkt_count(lk.req_pkt) == 0) return 0;
    file_flags held_room;
    char* const held = held_room.get(static_cast<std::size_t>(db_global.size_ft));
    std::fill(held, held + db_global.size_ft, 1);
    if (int st = send_lock(); st != 0) return st;
    const int rs = lm_get16(reply_buf(), LM_REPLY_STATUS);
    if (rs == LM_REFUSED || rs == LM_TIMEDOUT) return db_status = DBS_UNAVAIL;
    if (rs != LM_GRANTED) return dberr_code(DBE_SYSERR, 124, "");
    if (int st = validate_cache(reply_buf(), held, 123); st != 0) return st;
    for (int f = 0; f < db_global.size_ft; ++f)
        if (lk.read_count[f] == -2) lk.read_count[f] = -1;
    walk_held([](lock_descr& d) {
        if (d.kind == 'i') d.kind = 'w';
        return true;
    });
    return 0;
}

int send_lock() {
    lock_task_state& lk = LK();
    const int n = pkt_count(lk.req_pkt);
    if (n == 0) return 0;
    const std::size_t len = lm_lock_packet_capacity(n);
    if (len > lk.req_size) return dberr_code(DBE_SYSERR, 126, "");
    return send_packet(lk.req_pkt, len);
}

int send_free() {
    lock_task_state& lk = LK();
    const int n = pkt_count(lk.free_pkt);
    if (n == 0) return 0;
    const std::size_t len = lm_free_packet_capacity(n);
    if (len > lk.free_size) return dberr_code(DBE_SYSERR, 137, "");
    if (int rc = lmc_free(lk.lm_user, lk.free_pkt, len); rc != 0) return lm_failed(rc, 512);
    return 0;
}

// Commit step 17: every lock of the transaction goes in one request packet
// (write locks of kept files become read locks) and one free packet; kept
// files stay read-locked, exclusive locks stay.
int release_trans_locks() {
    lock_task_state& lk = LK();
    if (!lk.read_count || !lk.req_pkt || !lk.free_pkt) return 0;
    const int files = std::min<int>(db_global.size_ft, lk.nfile_entries);
    pkt_clear(lk.req_pkt);
    pkt_clear(lk.free_pkt);
    for (int f = 0; f < files; ++f) {
        if (lk.excl_count[f] > 0) {
            lk.read_count[f] = lk.keep_count[f];
        } else if (lk.read_count[f] == -1) {
            lk.read_count[f] = lk.keep_count[f];
            if (lk.read_count[f] > 0)
                lock_pkt_add(f, 'r');
            else
                free_pkt_add(f);
        } else if (lk.read_count[f] != 0) {
            lk.read_count[f] = lk.keep_count[f];
            if (lk.read_count[f] == 0) free_pkt_add(f);
        }
    }
    for (int f = 0; f < files; ++f) lk.keep_count[f] = 0;
    int st = send_lock();
    if (st == 0) st = send_free();
    if (st == 0) {
        reset_locks();
        key_reset(db_global.size_ft);
    }
    return st;
}

void clear_keeps() {
    lock_task_state& lk = LK();
    for (int f = 0; f < lk.nfile_entries && lk.keep_count; ++f) lk.keep_count[f] = 0;
    walk_held([](lock_descr& d) {
        d.keep = 0;
        return d.kind != 'f';
    });
}

void forget_locks() {
    lock_task_state& lk = LK();
    for (int f = 0; f < lk.nfile_entries; ++f) {
        if (lk.read_count) lk.read_count[f] = 0;
        if (lk.excl_count) lk.excl_count[f] = 0;
        if (lk.keep_count) lk.keep_count[f] = 0;
    }
    walk_held([](lock_descr& d) {
        d.kind = d.prev = 'f';
        d.keep = 0;
        return false;
    });
}

// Only the descriptors of the held list can be other than free or carry a
// keep flag; the kept ('r') and exclusive ones stay in it.
void reset_locks() {
    walk_held([](lock_descr& d) {
        if (d.keep) {
            d.keep = 0;
            d.kind = 'r';
        } else if (d.kind != 'x') {
            d.kind = 'f';
        }
        return d.kind != 'f';
    });
}
