// Currency calls: the current record, record timestamps, scans of a record
// type in slot order, and the timestamp helpers the set calls share.

#include "engine/record.h"
#include "slot_internal.h"

using namespace slot_detail;

namespace slot_detail {

// Reads record slots to tell where the current database stands and to move that position. The dt_
// calls enter through DB_ENTER before they touch the shared state. curr_rec is the current record,
// while rn_type and rn_dba in curr_rn_table hold a separate scan position, so dt_crset can move
// the current record without disturbing a scan. dt_recfrst and dt_recnext both find a slot with
// scan_from and record it with scan_settle; dt_recnext depends on the type and address that an
// earlier successful scan step left behind.
int read_nolock(DB_ADDR dba, char** rec, int hold) {
    return dio_read_nolock(dba, rec, hold);
}

// On success the slot stays held and the caller must release it. A deleted slot also returns 0, so
// a caller that needs a live record has to test the record id itself.
int read_for_update(DB_ADDR dba, char** rec) {
    if (int st = dio_read(dba, rec, 1); st != 0) return st;
    // A deleted slot holds its delete-chain link where a live one holds
    // its address.
    if (slot_rid(*rec) < 0 || slot_dba(*rec) == dba) return 0;
    // Copied before the release, because rec points into the slot and must not be read once the
    // hold is given up.
    const DB_ADDR held = slot_dba(*rec);
    dio_release(dba, 1);
    return dberr_code(DBE_INVFILE, 718,
                      "slot %lld of %s is damaged: it does not hold its own address (it holds "
                      "slot %lld of file %d)",
                      static_cast<long long>(dba_slot(dba)),
                      db_global.file_table[dba_tfile(dba)].ft_name,
                      static_cast<long long>(dba_slot(held)), dba_file(held));
}

// Returns 0 in ts with status 0 for a record type without timestamps, so a zero time is not an
// error. On a failure ts is left untouched.
int rec_utime(DB_ADDR dba, std::uint32_t* ts, int msg_invrec) {
    char* rec;
    int st = read_nolock(dba, &rec, 0);
    if (st) return st;
    if (slot_rid(rec) < 0) return db_status = DBS_DELETED;
    if (!rid_valid(rec)) return dberr_code(DBE_INVREC, msg_invrec, "");
    const RECORD_ENTRY& r = db_global.record_table[rec_index(rec)];
    *ts = (r.rt_flags & RT_TIMESTAMP) ? get_be32(rec + SLOT_UPTS) : 0;
    return db_status = 0;
}

// The set's timestamp lies in the owner's slot, directly after the set pointer of SETPSIZE bytes
// at st_own_ptr.
int set_utime(int set, DB_ADDR owner, std::uint32_t* ts) {
    char* rec;
    int st = read_nolock(owner, &rec, 0);
    if (st) return st;
    if (slot_rid(rec) < 0) return db_status = DBS_DELETED;
    const SET_ENTRY& s = db_global.set_table[set];
    *ts = (s.st_flags & ST_TIMESTAMP) ? get_be32(rec + s.st_own_ptr + SETPSIZE) : 0;
    return db_status = 0;
}

void refresh_set_times(int set) {
    // The helpers below overwrite db_status, so the caller's status is put back at the end. A
    // missing or unreadable owner or member just yields time 0.
    int save = db_status;
    if (db_global.db_tsrecs && db_global.co_time && db_global.cm_time) {
        std::uint32_t ts = 0;
        if (db_global.curr_own[set] && rec_utime(db_global.curr_own[set], &ts, 203) != 0) ts = 0;
        db_global.co_time[set] = ts;
        ts = 0;
        if (db_global.curr_mem[set] && rec_utime(db_global.curr_mem[set], &ts, 205) != 0) ts = 0;
        db_global.cm_time[set] = ts;
    }
    if (db_global.db_tssets && db_global.cs_time) {
        std::uint32_t ts = 0;
        if (db_global.curr_own[set] && set_utime(set, db_global.curr_own[set], &ts) != 0) ts = 0;
        db_global.cs_time[set] = ts;
    }
    db_status = save;
}

}  // namespace slot_detail

namespace {

// The next live record of database-relative type `rid` in file `file`
// after slot `after`: 0 with the address, or 2.
int scan_from(int rid, int file, std::int64_t after, DB_ADDR* found) {
    // The end of the scan is fixed here: slots from after + 1 up to next - 1 are tried, and a
    // negative value is an error status that is passed on.
    std::int64_t next = dio_pznext(file);
    if (next < 0) return static_cast<int>(next);
    // Addresses carry a file number relative to the database, while file is task-wide: with
    // ft_offset 3, file 5 becomes 2.
    int dbfile = file - cdb().ft_offset;
    for (std::int64_t slot = after + 1; slot < next; ++slot) {
        DB_ADDR dba = make_dba(dbfile, slot);
        char* rec;
        int st = read_nolock(dba, &rec, 0);
        if (st) return st;
        if (slot_rid(rec) == rid) {
            *found = dba;
            return 0;
        }
    }
    return DBS_NOTFOUND;
}

int scan_settle(int rid, DB_ADDR dba) {
    // The scan position is stored along with the current record, so the next dt_recnext resumes
    // after this slot. A failed timestamp read leaves cr_time as it was and does not fail the
    // call.
    db_global.curr_rec = dba;
    db_global.curr_rn_table->rn_type = static_cast<std::int16_t>(rid);
    db_global.curr_rn_table->rn_dba = dba;
    if (db_global.db_tsrecs) {
        std::uint32_t ts = 0;
        if (rec_utime(dba, &ts, 201) == 0) db_global.cr_time = ts;
    }
    return db_status = 0;
}

}  // namespace

int dt_crget(DB_ADDR* dba, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    if (!db_global.curr_rec) return db_status = DBE_NOCR;
    *dba = db_global.curr_rec;
    return db_status;
}

int dt_crset(const DB_ADDR* dba, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    // A null address clears the current record.
    if (!dba) {
        db_global.curr_rec = 0;
        return db_status = 0;
    }
    int st = check_dba(*dba);
    if (st) return st;
    db_global.curr_rec = *dba;
    char* rec;
    if ((st = read_nolock(*dba, &rec, 0)) != 0) return st;
    // A deleted slot cannot be current, so the position is cleared rather than left on it.
    if (slot_rid(rec) < 0) {
        db_global.curr_rec = 0;
        return db_status = DBE_INVADDR;
    }
    return db_status = 0;
}

int dt_crtype(int* rectype, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    if (!db_global.curr_rec) return dberr_code(DBE_NOCR, 187, "");
    char* rec;
    int st = read_nolock(db_global.curr_rec, &rec, 0);
    if (st) return st;
    // The RLBMASK bits share the field with the record id and are stripped before RECMARK is
    // added; id 3 is reported as RECMARK + 3.
    auto rid = static_cast<std::int16_t>(get_be16(rec + SLOT_RID) & ~RLBMASK);
    *rectype = RECMARK + rid;
    return db_status = 0;
}

int dt_utscr(std::uint32_t* timestamp, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    if (!db_global.curr_rec) return dberr_code(DBE_NOCR, 200, "");
    std::uint32_t ts = 0;
    int st = rec_utime(db_global.curr_rec, &ts, 201);
    if (st) return st;
    *timestamp = ts;
    return db_status = 0;
}

int dt_recfrst(int rec, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int rt;
    RECORD_ENTRY* rp;
    if (nrec_check(rec, &rt, &rp)) return db_status;
    int rid = rt - cdb().rt_offset;
    DB_ADDR found = 0;
    // Starting after slot 0 makes slot 1 the first one tried. When nothing is found scan_settle is
    // not reached, so the current record and scan position stay as they were.
    int st = scan_from(rid, rp->rt_file, 0, &found);
    if (st < 0) return st;
    if (st) return db_status = st;
    return scan_settle(rid, found);
}

int dt_recnext(TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    RN_ENTRY* rn = db_global.curr_rn_table;
    if (rn->rn_type < 0) return dberr_code(DBE_NOCRTYPE, 337, "");
    DB_ADDR found = 0;
    // Continues from rn_dba rather than curr_rec.
    int st = scan_from(rn->rn_type, dba_tfile(rn->rn_dba), dba_slot(rn->rn_dba), &found);
    if (st < 0) return st;
    if (st) return db_status = st;
    return scan_settle(rn->rn_type, found);
}

int dt_cmtype(int set, int* rectype, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int sn;
    if (nset_check(set, &sn, nullptr)) return db_status;
    DB_ADDR mem = db_global.curr_mem[sn];
    if (!mem) return dberr_code(DBE_NOCM, 1, "");
    char* rec;
    int st = read_nolock(mem, &rec, 0);
    if (st) return st;
    *rectype = RECMARK + static_cast<std::int16_t>(get_be16(rec + SLOT_RID) & ~RLBMASK);
    return db_status = 0;
}
