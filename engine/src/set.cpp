// Set calls: connecting and disconnecting members, walking a set, member
// counts, currency setters and the owner, member and set timestamps.

#include "engine/record.h"
#include "engine/set.h"
#include "slot_internal.h"

using namespace slot_detail;

namespace {

// Slots read for update by one call: released together on failure.  A
// call holds at most four (the member, its owner and the two neighbours).
class held_slots {
public:
    int read(DB_ADDR dba, char** rec) {
        if (n_ == MAX) return dberr_code(DBE_SYSERR, 710, "");
        int st = read_for_update(dba, rec);
        if (!st) held_[n_++] = dba;
        return st;
    }
    // Writes one held slot back (releasing it).
    int write(DB_ADDR dba) {
        for (int i = 0; i < n_; ++i) {
            if (held_[i] == dba) {
                for (int j = i + 1; j < n_; ++j) held_[j - 1] = held_[j];
                --n_;
                return dio_write(dba, nullptr, 1);
            }
        }
        return dberr_code(DBE_SYSERR, 710, "");
    }
    int fail(int st) {
        int save = db_status;
        for (int i = 0; i < n_; ++i) dio_release(held_[i], 1);
        n_ = 0;
        db_status = save;
        return st;
    }
    ~held_slots() { fail(0); }

private:
    static constexpr int MAX = 4;
    DB_ADDR held_[MAX];
    int n_ = 0;
};

// Task-wide record index of the current record's type, read without a
// lock check; -7 reported with msg when there is none.
int current_type(int* rt, int msg_nocr) {
    if (!db_global.curr_rec) return dberr_code(DBE_NOCR, msg_nocr, "");
    char* rec;
    int st = read_nolock(db_global.curr_rec, &rec, 0);
    if (st) return st;
    *rt = rec_index(rec);
    return 0;
}

std::uint32_t utime_or_zero(DB_ADDR dba) {
    std::uint32_t ts = 0;
    if (!dba || rec_utime(dba, &ts, 201) != 0) return 0;
    return ts;
}

void set_cr_time(DB_ADDR dba) {
    if (db_global.db_tsrecs) {
        int save = db_status;
        db_global.cr_time = utime_or_zero(dba);
        db_status = save;
    }
}

void set_cm_time(int set, std::uint32_t ts) {
    if (db_global.db_tsrecs && db_global.cm_time) db_global.cm_time[set] = ts;
}

void set_co_time(int set, std::uint32_t ts) {
    if (db_global.db_tsrecs && db_global.co_time) db_global.co_time[set] = ts;
}

void set_cs_time(int set, std::uint32_t ts) {
    if (db_global.db_tssets && db_global.cs_time) db_global.cs_time[set] = ts;
}

std::uint32_t set_time_of(int set, DB_ADDR owner) {
    std::uint32_t ts = 0;
    int save = db_status;
    if (!owner || set_utime(set, owner, &ts) != 0) ts = 0;
    db_status = save;
    return ts;
}

// The same, taking the timestamp from a record only while the table is in
// use: with timestamping off, no record is read for it.
void set_cm_time_of(int set, DB_ADDR dba) {
    if (db_global.db_tsrecs && db_global.cm_time) db_global.cm_time[set] = utime_or_zero(dba);
}

void set_cs_time_of(int set, DB_ADDR owner) {
    if (db_global.db_tssets && db_global.cs_time) db_global.cs_time[set] = set_time_of(set, owner);
}

}  // namespace

// Sort order of a record against a member: compared pairwise over the sort
// fields both types have.
int slot_detail::sort_cmp(int set, const char* newrec, const char* memrec) {
    int mn = member_entry(set, rec_index(newrec));
    int mm = member_entry(set, rec_index(memrec));
    if (mn < 0 || mm < 0) return 0;
    const MEMBER_ENTRY& a = db_global.member_table[mn];
    const MEMBER_ENTRY& b = db_global.member_table[mm];
    int n = a.mt_totsf < b.mt_totsf ? a.mt_totsf : b.mt_totsf;
    for (int i = 0; i < n; ++i) {
        const FIELD_ENTRY* fa =
            db_global.field_table + db_global.sort_table[a.mt_sort_fld + i].se_fld;
        const FIELD_ENTRY* fb =
            db_global.field_table + db_global.sort_table[b.mt_sort_fld + i].se_fld;
        int c = fldcmp(fa, newrec + fa->fd_ptr, memrec + fb->fd_ptr);
        if (c) return c;
    }
    return 0;
}

namespace {

// Member after which a new record goes in a sorted set (0: first).
// Guarantees: the walk ends; a chain that leaves its owner, disagrees with
// its own back links or runs past the owner's member count (a damaged
// chain, which may loop) is reported instead of followed.
int sorted_place(int set, DB_ADDR owner, const SET_PTR& sp, const char* newrec, bool ascending,
                 DB_ADDR* after) {
    // No chain is longer than the slots of the database's files.
    std::int64_t slots = 0;
    for (int f = cdb().ft_offset; f < cdb().ft_offset + cdb().Size_ft; ++f) {
        std::int64_t next = db_global.file_table[f].ft_type == DATA_FILE ? dio_pznext(f) : 0;
        if (next < 0) return static_cast<int>(next);
        slots += next;
    }
    DB_ADDR cur = sp.first, prev = 0;
    for (std::int64_t n = 1; cur; ++n) {
        if (n > sp.total || n > slots)
            return dberr_code(DBE_SYSERR, 711, "set %d: the chain is longer than its count",
                              set - cdb().st_offset);
        char* crec;
        int st = dio_read(cur, &crec, 0);
        if (st) return st;
        MEM_PTR cp;
        if ((st = r_gmem(set, crec, &cp)) != 0) return st;
        if (cp.owner != owner || cp.prev != prev)
            return dberr_code(DBE_SYSERR, 711, "set %d: a member's links are damaged",
                              set - cdb().st_offset);
        prev = cur;
        int c = sort_cmp(set, newrec, crec);
        if (ascending ? c < 0 : c > 0) {
            *after = cp.prev;
            return 0;
        }
        if (!cp.next) {
            *after = cur;
            return 0;
        }
        cur = cp.next;
    }
    *after = 0;
    return 0;
}

int owner_file_ok(DB_ADDR owner, int msg) {
    if (dba_file(owner) >= cdb().Size_ft) return dberr_code(DBE_SYSERR, msg, "");
    return 0;
}

int findfm(int sn) {
    DB_ADDR own = db_global.curr_own[sn];
    if (!own) return dberr_code(DBE_NOCO, 492, "");
    char* orec;
    int st = dio_read(own, &orec, 0);
    if (st) return st;
    if (rec_index(orec) != db_global.set_table[sn].st_own_rt)
        return dberr_code(DBE_SYSERR, 493, "");
    SET_PTR sp;
    r_gset(sn, orec, &sp);
    db_global.curr_mem[sn] = sp.first;
    if (!sp.first) {
        set_cm_time(sn, 0);
        return db_status = DBS_EOS;
    }
    db_global.curr_rec = sp.first;
    set_cr_time(sp.first);
    set_cm_time_of(sn, sp.first);
    set_cs_time_of(sn, own);
    return db_status = 0;
}

int check_member_type(int sn, int rt, int msg) {
    if (member_entry(sn, rt) < 0) return dberr_code(DBE_INVMEM, msg, "");
    return 0;
}

}  // namespace

// ---- Connecting ---------------------------------------------------------------------------

int dt_connect(int set, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int sn;
    SET_ENTRY* sp;
    if (nset_check(set, &sn, &sp)) return db_status;
    DB_ADDR mem = db_global.curr_rec;
    if (!mem) return dberr_code(DBE_NOCR, 192, "");
    DB_ADDR own = db_global.curr_own[sn];
    if (!own) return dberr_code(DBE_NOCO, 193, "");
    held_slots h;
    char *mrec, *orec;
    int st = h.read(mem, &mrec);
    if (st || (st = h.read(own, &orec)) != 0) return h.fail(st);
    MEM_PTR mp;
    if ((st = r_gmem(sn, mrec, &mp)) != 0) return h.fail(st);
    if (mp.owner) return h.fail(dberr_code(DBE_ISOWNED, 194, ""));
    if (rec_index(orec) != sp->st_own_rt) return h.fail(dberr_code(DBE_SYSERR, 195, ""));
    SET_PTR setp;
    r_gset(sn, orec, &setp);
    mp.owner = own;
    mp.prev = mp.next = 0;

    // Neighbours whose member pointers change: before and after the new one.
    DB_ADDR pdba = 0, ndba = 0;
    char *prec = nullptr, *nrec = nullptr;
    MEM_PTR pm{}, nm{};
    if (setp.first) {
        DB_ADDR after = db_global.curr_mem[sn];
        bool at_front = false;
        switch (sp->st_order) {
        case 'f': at_front = true; break;
        case 'l': after = setp.last; break;
        case 'n': at_front = !after; break;
        case 'a':
        case 'd':
            if ((st = sorted_place(sn, own, setp, mrec, sp->st_order == 'a', &after)) != 0)
                return h.fail(st);
            at_front = !after;
            break;
        default: return h.fail(dberr_code(DBE_SYSERR, 196, ""));
        }
        if (at_front) {
            ndba = setp.first;
        } else {
            pdba = after;
            if ((st = h.read(pdba, &prec)) != 0 || (st = r_gmem(sn, prec, &pm)) != 0)
                return h.fail(st);
            ndba = pm.next;
        }
        if (ndba && ((st = h.read(ndba, &nrec)) != 0 || (st = r_gmem(sn, nrec, &nm)) != 0))
            return h.fail(st);
        mp.prev = pdba;
        mp.next = ndba;
        if (prec)
            pm.next = mem;
        else
            setp.first = mem;
        if (nrec)
            nm.prev = mem;
        else
            setp.last = mem;
    } else {
        setp.first = setp.last = mem;
    }
    ++setp.total;
    if (sp->st_flags & ST_TIMESTAMP) {
        if ((st = owner_file_ok(own, 197)) != 0) return h.fail(st);
        int file = db_global.record_table[sp->st_own_rt].rt_file;
        if ((st = dio_pzgetts(file, &setp.timestamp)) != 0) return h.fail(st);
    }
    if (prec && ((st = r_pmem(sn, prec, &pm)) != 0 || (st = h.write(pdba)) != 0)) return h.fail(st);
    if (nrec && ((st = r_pmem(sn, nrec, &nm)) != 0 || (st = h.write(ndba)) != 0)) return h.fail(st);
    if ((st = r_pset(sn, orec, &setp)) != 0 || (st = h.write(own)) != 0) return h.fail(st);
    if ((st = r_pmem(sn, mrec, &mp)) != 0 || (st = h.write(mem)) != 0) return h.fail(st);

    db_global.curr_mem[sn] = mem;
    set_cm_time_of(sn, mem);
    set_cs_time(sn, setp.timestamp);
    return db_status = 0;
}

int dt_discon(int set, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int sn;
    SET_ENTRY* sp;
    if (nset_check(set, &sn, &sp)) return db_status;
    DB_ADDR own = db_global.curr_own[sn];
    if (!own) return dberr_code(DBE_NOCO, 3, "");
    DB_ADDR mem = db_global.curr_mem[sn];
    if (!mem) return dberr_code(DBE_NOCM, 4, "");
    held_slots h;
    char *mrec, *orec;
    int st = h.read(mem, &mrec);
    if (st) return h.fail(st);
    MEM_PTR mp;
    if ((st = r_gmem(sn, mrec, &mp)) != 0) return h.fail(st);
    if (!mp.owner) return h.fail(db_status = DBE_NOTCON);
    SET_PTR setp;
    if ((st = h.read(own, &orec)) != 0 || (st = r_gset(sn, orec, &setp)) != 0) return h.fail(st);
    MEM_PTR nb;
    char* nrec;
    if (mp.next) {
        if ((st = h.read(mp.next, &nrec)) != 0 || (st = r_gmem(sn, nrec, &nb)) != 0)
            return h.fail(st);
        nb.prev = mp.prev;
        if ((st = r_pmem(sn, nrec, &nb)) != 0 || (st = h.write(mp.next)) != 0) return h.fail(st);
    } else {
        setp.last = mp.prev;
    }
    if (mp.prev) {
        if ((st = h.read(mp.prev, &nrec)) != 0 || (st = r_gmem(sn, nrec, &nb)) != 0)
            return h.fail(st);
        nb.next = mp.next;
        if ((st = r_pmem(sn, nrec, &nb)) != 0 || (st = h.write(mp.prev)) != 0) return h.fail(st);
    } else {
        setp.first = mp.next;
    }
    if (sp->st_flags & ST_TIMESTAMP) {
        if ((st = owner_file_ok(own, 5)) != 0) return h.fail(st);
        int file = db_global.record_table[sp->st_own_rt].rt_file;
        if ((st = dio_pzgetts(file, &setp.timestamp)) != 0) return h.fail(st);
    }
    --setp.total;
    if ((st = r_pset(sn, orec, &setp)) != 0 || (st = h.write(own)) != 0) return h.fail(st);
    DB_ADDR next = mp.next;
    MEM_PTR cleared{};
    if ((st = r_pmem(sn, mrec, &cleared)) != 0 || (st = h.write(mem)) != 0) return h.fail(st);

    db_global.curr_rec = mem;
    db_global.curr_mem[sn] = next;
    set_cr_time(mem);
    if (next) set_cm_time_of(sn, next);
    if (sp->st_flags & ST_TIMESTAMP) set_cs_time(sn, setp.timestamp);
    return db_status = next ? 0 : DBS_EOS;
}

int dt_disdel(TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int rt = -1;
    int st = current_type(&rt, 187);
    if (st) return st;
    DB_ADDR dba = db_global.curr_rec;
    int s_first = cdb().st_offset, s_end = s_first + cdb().Size_st;
    for (int s = s_first; s < s_end; ++s) {
        int setno = set_number(s);
        DB_ADDR save_own = db_global.curr_own[s], save_mem = db_global.curr_mem[s];
        if (db_global.set_table[s].st_own_rt == rt) {
            if ((st = dt_setor(setno, nullptr, cur_dbn())) != 0) return st;
            while ((st = dt_findfm(setno, nullptr, cur_dbn())) == 0)
                if ((st = dt_discon(setno, nullptr, cur_dbn())) < 0) return st;
            if (st < 0) return st;
            if ((st = dt_setro(setno, nullptr, cur_dbn())) != 0) return st;
        }
        if (member_entry(s, rt) >= 0 && dt_ismember(setno, nullptr, cur_dbn()) == 0) {
            if ((st = dt_csmset(setno, &dba, nullptr, cur_dbn())) != 0) return st;
            if ((st = dt_discon(setno, nullptr, cur_dbn())) < 0) return st;
        }
        db_global.curr_rec = dba;
        if (save_own == dba) {
            db_global.curr_own[s] = 0;
            db_global.curr_mem[s] = 0;
        } else {
            db_global.curr_own[s] = save_own;
            db_global.curr_mem[s] = save_mem == dba ? 0 : save_mem;
        }
    }
    return dt_delete(nullptr, cur_dbn());
}

// ---- Navigation ----------------------------------------------------------------------------

int dt_findco(int set, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int sn;
    if (nset_check(set, &sn, nullptr)) return db_status;
    DB_ADDR cur = db_global.curr_rec;
    if (!cur) return dberr_code(DBE_NOCR, 494, "");
    char* rec;
    int st = dio_read(cur, &rec, 0);
    if (st) return st;
    MEM_PTR mp;
    if ((st = r_gmem(sn, rec, &mp)) != 0) return st;
    if (!mp.owner) return dberr_code(DBE_NOTCON, 495, "");
    db_global.curr_own[sn] = mp.owner;
    db_global.curr_mem[sn] = cur;
    db_global.curr_rec = mp.owner;
    set_cr_time(mp.owner);
    refresh_set_times(sn);
    return db_status = 0;
}

int dt_findfm(int set, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int sn;
    if (nset_check(set, &sn, nullptr)) return db_status;
    return findfm(sn);
}

namespace {
constexpr int WALK_GUESSES = 3;
// The member a walk stepped onto last, with the member pointer it read of
// it: the next step starts from that member, and when its page is still the
// last one found and unchanged, what was read there is taken again.
struct {
    const ENGINE_STATE* task = nullptr;
    const DB_ENTRY* db = nullptr;
    int set = -1;
    DB_ADDR member = NULL_DBA;
    MEM_PTR mp{};
    dio_place at{};
    // Where the member after it lies (the next step reads it).
    dio_slot_ref ahead{};
    // Where the members after that were guessed to lie, fetched ahead too:
    // one, two and three even steps on (the ring is filled again from the
    // member after next when none of them was that member).  `missed`
    // counts the steps in a row whose member after next was not among
    // them: past a few, guesses are made only now and then, to find out
    // whether they hold again.
    dio_slot_ref guess[WALK_GUESSES]{};
    unsigned missed = 0;
} walk_memo;
}  // namespace

// The member pointer of a record in a set (r_gmem, which reports a type
// that is no member type of the set); `where` (when given) gets its offset
// in the slot.
inline int member_ptr(int sn, const char* rec, MEM_PTR* mp, int* where = nullptr) {
    int m = member_entry(sn, rec_index(rec));
    if (__builtin_expect(m < 0, 0)) return r_gmem(sn, rec, mp);
    int off = db_global.member_table[m].mt_mem_ptr;
    if (where != nullptr) *where = off;
    const char* at = rec + off;
    mp->owner = get_dba(at);
    mp->prev = get_dba(at + DBA_SIZE);
    mp->next = get_dba(at + 2 * DBA_SIZE);
    return 0;
}

int dt_findnm(int set, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int sn = set - SETMARK;
    if (__builtin_expect(sn < 0 || sn >= cdb().Size_st, 0)) return nset_check(set, &sn, nullptr);
    sn += cdb().st_offset;
    if (!db_global.curr_own[sn]) return dberr_code(DBE_NOCO, 489, "");
    DB_ADDR mem = db_global.curr_mem[sn];
    if (!mem) return findfm(sn);
    MEM_PTR mp;
    char* nrec = nullptr;
    dio_place next_at;
    int st = 1;
    if (walk_memo.member == mem && walk_memo.set == sn && walk_memo.task == db_current &&
        walk_memo.db == db_global.curr_db_table) {
        // The member the last step stepped onto: what it read of it holds
        // while its page is unchanged, and the member after it was placed.
        mp = walk_memo.mp;
        st = mp.next ? dio_walk_step(mem, walk_memo.at, mp.next, walk_memo.ahead, &nrec, &next_at)
                     : dio_reread(mem, walk_memo.at);
        if (st < 0) return st;
    }
    if (st != 0) {
        char* rec;
        if ((st = dio_read(mem, &rec, 0)) != 0) return st;
        if ((st = member_ptr(sn, rec, &mp)) != 0) return st;
        if (mp.next && (st = dio_walk_read(mp.next, dio_slot_ref{}, &nrec, &next_at)) != 0)
            return st;
    }
    if (mp.next) {
        // A chain that loops (damaged) would keep a caller's walk going for
        // ever: the next member must name the same owner and point back.
        MEM_PTR np;
        int np_at = 0;
        if ((st = member_ptr(sn, nrec, &np, &np_at)) != 0) return st;
        // A walk goes on to the member after: start fetching it now, so that
        // the next call finds it arrived rather than waiting for it.  Its
        // member pointer is most likely where this one's lies.  Members
        // connected as they were made mostly lie at even steps through
        // their file: the member after that is guessed one such step on
        // and fetched as well, so that when the guess holds its slot has
        // had two steps' time to arrive.
        dio_slot_ref* hit = nullptr;
        bool guessed = false;
        for (dio_slot_ref& g : walk_memo.guess) {
            guessed |= g.dba != NULL_DBA;
            if (np.next != NULL_DBA && g.dba == np.next) hit = &g;
        }
        if (hit != nullptr) {
            walk_memo.ahead = *hit;
            walk_memo.missed = 0;
        } else {
            dio_walk_ahead(np.next, &walk_memo.ahead, np_at, MEMPSIZE);
            for (dio_slot_ref& g : walk_memo.guess) g.dba = NULL_DBA;
            if (guessed) ++walk_memo.missed;
        }
        if (np.next != NULL_DBA && dba_file(np.next) == dba_file(mp.next) &&
            (walk_memo.missed < 4 || walk_memo.missed % 32 == 0)) {
            // The address k steps on, in the same file (none past its slots).
            std::int64_t step = dba_slot(np.next) - dba_slot(mp.next);
            auto on = [&](int k) {
                std::int64_t slot = dba_slot(np.next) + k * step;
                return slot >= 1 && slot <= static_cast<std::int64_t>(DBA_SLOTMASK)
                           ? make_dba(dba_file(np.next), slot)
                           : NULL_DBA;
            };
            if (hit != nullptr) {
                dio_walk_ahead(on(WALK_GUESSES), hit, np_at, MEMPSIZE);
            } else {
                for (int k = 0; k < WALK_GUESSES; ++k)
                    dio_walk_ahead(on(k + 1), &walk_memo.guess[k], np_at, MEMPSIZE);
            }
        } else if (walk_memo.missed >= 4) {
            ++walk_memo.missed;
        }
        if (np.owner != mp.owner || np.prev != mem)
            return dberr_code(DBE_SYSERR, 711, "set %d: a member's links are damaged",
                              sn - cdb().st_offset);
        walk_memo.task = db_current;
        walk_memo.db = db_global.curr_db_table;
        walk_memo.set = sn;
        walk_memo.member = mp.next;
        walk_memo.mp = np;
        walk_memo.at = next_at;
    }
    db_global.curr_mem[sn] = mp.next;
    if (!mp.next) {
        set_cm_time(sn, 0);
        return db_status = DBS_EOS;
    }
    db_global.curr_rec = mp.next;
    set_cr_time(mp.next);
    set_cm_time_of(sn, mp.next);
    return db_status = 0;
}

// ---- Queries --------------------------------------------------------------------------------

int dt_members(int set, std::int32_t* total, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int sn;
    if (nset_check(set, &sn, nullptr)) return db_status;
    DB_ADDR own = db_global.curr_own[sn];
    if (!own) return dberr_code(DBE_NOCO, 389, "");
    char* rec;
    int st = read_nolock(own, &rec, 0);
    if (st) return st;
    if (rec_index(rec) != db_global.set_table[sn].st_own_rt) return dberr_code(DBE_SYSERR, 390, "");
    SET_PTR sp;
    r_gset(sn, rec, &sp);
    *total = static_cast<std::int32_t>(sp.total);
    return db_status = 0;
}

int dt_ismember(int set, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int sn;
    if (nset_check(set, &sn, nullptr)) return db_status;
    if (!db_global.curr_rec) return dberr_code(DBE_NOCR, 452, "");
    char* rec;
    int st = read_nolock(db_global.curr_rec, &rec, 0);
    if (st) return st;
    MEM_PTR mp;
    if ((st = r_gmem(sn, rec, &mp)) != 0) return st;
    return db_status = mp.owner ? 0 : DBS_EOS;
}

// ---- Currency setters -------------------------------------------------------------------------

int dt_setor(int set, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int sn;
    SET_ENTRY* sp;
    if (nset_check(set, &sn, &sp)) return db_status;
    int rt = -1;
    int st = current_type(&rt, 187);
    if (st) return st;
    if (rt != sp->st_own_rt) return dberr_code(DBE_INVOWN, 303, "");
    db_global.curr_own[sn] = db_global.curr_rec;
    db_global.curr_mem[sn] = 0;
    set_co_time(sn, db_global.cr_time);
    set_cm_time(sn, 0);
    set_cs_time_of(sn, db_global.curr_rec);
    return db_status = 0;
}

int dt_setro(int set, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int sn;
    if (nset_check(set, &sn, nullptr)) return db_status;
    if (!db_global.curr_own[sn]) return dberr_code(DBE_NOCO, 301, "");
    db_global.curr_rec = db_global.curr_own[sn];
    if (db_global.db_tsrecs && db_global.co_time) db_global.cr_time = db_global.co_time[sn];
    return db_status = 0;
}

int dt_setmr(int set, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int sn;
    if (nset_check(set, &sn, nullptr)) return db_status;
    int rt = -1;
    int st = current_type(&rt, 307);
    if (st) return st;
    if ((st = check_member_type(sn, rt, 308)) != 0) return st;
    return r_smem(db_global.curr_rec, sn);
}

int dt_setom(int sett, int setf, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int to, from;
    SET_ENTRY* tp;
    if (nset_check(sett, &to, &tp) || nset_check(setf, &from, nullptr)) return db_status;
    DB_ADDR mem = db_global.curr_mem[from];
    if (!mem) return dberr_code(DBE_NOCM, 1, "");
    char* rec;
    int st = read_nolock(mem, &rec, 0);
    if (st) return st;
    if (rec_index(rec) != tp->st_own_rt) return dberr_code(DBE_INVOWN, 306, "");
    db_global.curr_own[to] = mem;
    db_global.curr_mem[to] = 0;
    if (db_global.db_tsrecs && db_global.cm_time) set_co_time(to, db_global.cm_time[from]);
    set_cm_time(to, 0);
    set_cs_time_of(to, mem);
    return db_status = 0;
}

int dt_csmset(int set, const DB_ADDR* dba, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int sn;
    if (nset_check(set, &sn, nullptr)) return db_status;
    if (!dba) {
        db_global.curr_mem[sn] = 0;
        return db_status = 0;
    }
    int st = check_dba(*dba);
    if (st) return st;
    char* rec;
    if ((st = dio_read(*dba, &rec, 0)) != 0) return st;
    if ((st = check_member_type(sn, rec_index(rec), 182)) != 0) return st;
    return r_smem(*dba, sn);
}

// ---- Timestamps ---------------------------------------------------------------------------------

int dt_utsco(int set, std::uint32_t* timestamp, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int sn;
    if (nset_check(set, &sn, nullptr)) return db_status;
    if (!db_global.curr_own[sn]) return dberr_code(DBE_NOCO, 202, "");
    return rec_utime(db_global.curr_own[sn], timestamp, 203);
}

int dt_utscm(int set, std::uint32_t* timestamp, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int sn;
    if (nset_check(set, &sn, nullptr)) return db_status;
    if (!db_global.curr_mem[sn]) return dberr_code(DBE_NOCM, 204, "");
    return rec_utime(db_global.curr_mem[sn], timestamp, 205);
}

int dt_utscs(int set, std::uint32_t* timestamp, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int sn;
    if (nset_check(set, &sn, nullptr)) return db_status;
    if (!db_global.curr_own[sn]) return dberr_code(DBE_NOCO, 199, "");
    return set_utime(sn, db_global.curr_own[sn], timestamp);
}
