// Record calls: creating records from a buffer or from key values, reading
// and rewriting the data portion, one field of the current record, and
// deleting a record.

#include <cstring>

#include "btree.h"
#include "engine/record.h"
#include "tjf.h"
#include "dio_internal.h"
#include "slot_internal.h"

using namespace slot_detail;

namespace {

// Takes a slot for a record of type rt and sets up its header: zeroed,
// record id, own address, timestamps.  The slot stays held.
int new_slot(int rt, DB_ADDR* dba, char** rec) {
    const RECORD_ENTRY& r = db_global.record_table[rt];
    // A slot is taken only from a file the transaction may change, so that a
    // refused creation leaves page zero as it was (it would otherwise be
    // committed with a slot counted that no record holds); the keys stored
    // at creation must be changeable as well.
    auto stored_at_creation = [](int i, const void*) {
        return !fd_optkey(db_global.field_table[i]);
    };
    if (int st = r_may_change(rt, stored_at_creation, nullptr); st != 0) return st;
    std::int64_t slot = 0;
    int st = dio_pzalloc(r.rt_file, &slot);
    if (st) return st;
    *dba = make_dba(r.rt_file - cdb().ft_offset, slot);
    if ((st = dio_read(*dba, rec, 1)) != 0) return st;
    std::memset(*rec, 0, static_cast<size_t>(r.rt_len));
    put_be16(*rec + SLOT_RID, static_cast<std::uint16_t>(rt - cdb().rt_offset));
    put_dba(*rec + SLOT_DBA, *dba);
    if (r.rt_flags & RT_TIMESTAMP) {
        std::uint32_t ts = 0;
        if ((st = dio_pzgetts(r.rt_file, &ts)) != 0) {
            dio_release(*dba, 1);
            return st;
        }
        put_be32(*rec + SLOT_CRTS, ts);
        put_be32(*rec + SLOT_UPTS, ts);
    }
    return 0;
}

// Whether a key field's entry is made when its record is created.
bool key_at_creation(const FIELD_ENTRY* f) {
    return f->fd_key != NOKEY && !fd_optkey(*f);
}

// Value of key field i of a record as the key file holds it.
const char* stored_key(int i, const char* rec, char* comkey) {
    const FIELD_ENTRY* f = db_global.field_table + i;
    if (f->fd_type != COMKEY) return rec + f->fd_ptr;
    key_bldcom(i, rec + db_global.record_table[f->fd_rec].rt_data, comkey, 1);
    return comkey;
}

// Undoes a record creation that failed half way: its keys out, the slot
// back on the delete chain.  The keys inserted are those made at creation
// of the fields before field `upto`, each built again from the slot, which
// holds the values they were made from.  The slot is held on entry.
// Returns `st`.
int undo_new(int rt, DB_ADDR dba, char* rec, int upto, int st) {
    int save = db_status;
    char comkey[KEY_MAXLEN];
    for (int i = upto - 1; i >= rec_fld_first(rt); --i)
        if (key_at_creation(db_global.field_table + i))
            key_delete(i, stored_key(i, rec, comkey), dba);
    const RECORD_ENTRY& r = db_global.record_table[rt];
    if (r.rt_flags & RT_TIMESTAMP) {
        std::uint32_t ts = 0;
        if (dio_pzgetts(r.rt_file, &ts) == 0) {
            put_be32(rec + SLOT_CRTS, ts);
            put_be32(rec + SLOT_UPTS, ts);
            tjf_journal_rec(dba, rec, rec + SLOT_CRTS, 8, 29);
        }
    }
    if (dio_write(dba, nullptr, 1) == 0) dio_pzdel(r.rt_file, dba_slot(dba));
    db_status = save;
    return st;
}

// Inserts the entries of every key of the record that is not optional;
// *upto is the field the insertion stopped at (the end when all went in).
int insert_keys(int rt, DB_ADDR dba, const char* rec, int* upto) {
    char comkey[KEY_MAXLEN];
    for (int i = rec_fld_first(rt), end = rec_fld_end(rt); i < end; ++i) {
        *upto = i;
        if (!key_at_creation(db_global.field_table + i)) continue;
        if (int st = key_insert(i, stored_key(i, rec, comkey), dba); st != 0) return st;
    }
    *upto = rec_fld_end(rt);
    return 0;
}

// Settles a new record as the current record.
int settle_new(int rt, DB_ADDR dba, const char* rec) {
    db_global.curr_rec = dba;
    if (db_global.db_tsrecs)
        db_global.cr_time =
            (db_global.record_table[rt].rt_flags & RT_TIMESTAMP) ? get_be32(rec + SLOT_UPTS) : 0;
    return db_status = 0;
}

bool has_compound_key(int rt) {
    if (db_global.record_table[rt].rt_flags & RT_COMKEY) return true;
    for (int i = rec_fld_first(rt), end = rec_fld_end(rt); i < end; ++i)
        if (db_global.field_table[i].fd_type == COMKEY) return true;
    return false;
}

SK_ENTRY* find_setkey(int field) {
    llist* list = &db_global.sk_list;
    if (!ll_access(list)) return nullptr;
    for (void** cell = ll_first(list); cell; cell = ll_next(list)) {
        auto* e = static_cast<SK_ENTRY*>(*cell);
        if (e && e->sk_fld == field) return e;
    }
    return nullptr;
}

// Stores a value given in a field's own form into a new slot.
void store_value(const FIELD_ENTRY* f, char* at, const char* val) {
    auto len = static_cast<size_t>(f->fd_len);
    if (f->fd_type == 'c' && f->fd_dim[0] && !f->fd_dim[1]) {
        size_t n = strnlen(val, len);
        std::memcpy(at, val, n);
        std::memset(at + n, 0, len - n);
    } else if (f->fd_type == 'c' && !f->fd_dim[0]) {
        *at = *val;
    } else {
        std::memcpy(at, val, len);
    }
}

// Reads the current record for update and checks it is live and known.
// 0 with the slot held; 6 (released) when deleted; -7 or -3 reported.
int read_current(char** rec, int msg_nocr, int msg_invrec) {
    if (!db_global.curr_rec) return dberr_code(DBE_NOCR, msg_nocr, "");
    int st = read_for_update(db_global.curr_rec, rec);
    if (st) return st;
    if (slot_rid(*rec) < 0) {
        dio_release(db_global.curr_rec, 1);
        return db_status = DBS_DELETED;
    }
    if (!rid_valid(*rec)) {
        dio_release(db_global.curr_rec, 1);
        return dberr_code(DBE_INVREC, msg_invrec, "");
    }
    crloc = *rec;
    return 0;
}

// New update timestamp of a rewritten record; journaled with `kind`.
int stamp_update(int rt, DB_ADDR dba, char* rec, int kind, std::uint32_t* ts) {
    const RECORD_ENTRY& r = db_global.record_table[rt];
    *ts = 0;
    if (!(r.rt_flags & RT_TIMESTAMP)) return 0;
    int st = dio_pzgetts(r.rt_file, ts);
    if (st) return st;
    put_be32(rec + SLOT_UPTS, *ts);
    return tjf_journal_rec(dba, rec, rec + SLOT_UPTS, 4, kind);
}

}  // namespace

int dt_fillnew(int rec, const void* recval, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int rt;
    RECORD_ENTRY* rp;
    if (nrec_check(rec, &rt, &rp)) return db_status;
    const char* buf = static_cast<const char*>(recval);
    char comkey[KEY_MAXLEN];
    int st;

    // No slot is taken while a unique value is already stored.
    for (int i = rec_fld_first(rt), end = rec_fld_end(rt); i < end; ++i) {
        const FIELD_ENTRY* f = db_global.field_table + i;
        if (f->fd_key != UNIQUE || fd_optkey(*f)) continue;
        const char* val = buf + (f->fd_ptr - rp->rt_data);
        if (f->fd_type == COMKEY) {
            key_bldcom(i, buf, comkey, 0);
            val = comkey;
        }
        if ((st = unique_check(i, val)) != 0) return st;
    }

    DB_ADDR dba;
    char* slot;
    if ((st = new_slot(rt, &dba, &slot)) != 0) return st;
    std::memcpy(slot + rp->rt_data, buf, static_cast<size_t>(rp->rt_len - rp->rt_data));
    int upto = rec_fld_first(rt);
    if ((st = tjf_journal_rec(dba, slot, slot, rp->rt_len, 5)) != 0 ||
        (st = insert_keys(rt, dba, slot, &upto)) != 0)
        return undo_new(rt, dba, slot, upto, st);
    if ((st = dio_write(dba, nullptr, 1)) != 0) return st;
    return settle_new(rt, dba, slot);
}

int dt_makenew(int rec, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int rt;
    if (nrec_check(rec, &rt, nullptr)) return db_status;
    if (has_compound_key(rt)) return dberr_code(DBE_COMKEY, 396, "");
    int st;
    for (int i = rec_fld_first(rt), end = rec_fld_end(rt); i < end; ++i) {
        const FIELD_ENTRY* f = db_global.field_table + i;
        // An optional key is not stored at creation, so it needs no value.
        if (f->fd_key != UNIQUE || fd_optkey(*f)) continue;
        SK_ENTRY* e = find_setkey(i);
        if (!e) return dberr_code(DBE_KEYREQD, 397, "");
        st = unique_check(i, e->sk_val);
        if (st) return st;
    }
    DB_ADDR dba;
    char* slot;
    if ((st = new_slot(rt, &dba, &slot)) != 0) return st;
    int end = rec_fld_end(rt);
    for (int i = rec_fld_first(rt); i < end; ++i) {
        const FIELD_ENTRY* f = db_global.field_table + i;
        if (!key_at_creation(f)) continue;
        SK_ENTRY* e = find_setkey(i);
        if (!e) return undo_new(rt, dba, slot, i, dberr_code(DBE_KEYREQD, 398, ""));
        store_value(f, slot + f->fd_ptr, e->sk_val);
        if ((st = key_insert(i, slot + f->fd_ptr, dba)) != 0) return undo_new(rt, dba, slot, i, st);
    }
    if ((st = tjf_journal_rec(dba, slot, slot, db_global.record_table[rt].rt_len, 28)) != 0)
        return undo_new(rt, dba, slot, end, st);
    if ((st = dio_write(dba, nullptr, 1)) != 0) return st;
    return settle_new(rt, dba, slot);
}

int dt_recread(void* recval, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    DB_ADDR dba = db_global.curr_rec;
    if (!dba) return dberr_code(DBE_NOCR, 324, "");
    char* rec;
    // The slot is read, checked and copied with no other page used in
    // between, so it needs no hold; the release that would end the hold is
    // still counted as the page look-up it is.
    int st = dio_read_nolock(dba, &rec, 0);
    if (st) return st;
    dio_count_refind();
    auto rid = static_cast<std::int16_t>(get_be16(rec + SLOT_RID));
    if (rid < 0) return db_status = DBS_DELETED;
    rlb_status = (rid & RLBMASK) ? DBS_LOCKED : DBS_UNLOCKED;
    if (!rid_valid(rec)) return dberr_code(DBE_INVREC, 325, "");
    // An address is its file and slot and nothing else: equal addresses
    // are equal numbers.
    if (slot_dba(rec) != dba) return dberr_code(DBE_INVADDR, 326, "");
    const RECORD_ENTRY& r = db_global.record_table[rec_index(rec)];
    std::memcpy(recval, rec + r.rt_data, static_cast<size_t>(r.rt_len - r.rt_data));
    return db_status = 0;
}

int dt_recwrite(const void* recval, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    char* rec;
    int st = read_current(&rec, 318, 319);
    if (st) return st;
    DB_ADDR dba = db_global.curr_rec;
    int rt = rec_index(rec);
    const RECORD_ENTRY& r = db_global.record_table[rt];
    const char* buf = static_cast<const char*>(recval);
    int first = rec_fld_first(rt), end = rec_fld_end(rt);
    char comkey[KEY_MAXLEN];
    auto fail = [&](int s) {
        dio_release(dba, 1);
        return s;
    };

    // Every unique value is checked before anything changes.
    for (int i = first; i < end; ++i) {
        const FIELD_ENTRY* f = db_global.field_table + i;
        if (f->fd_flags & FD_STRUCTFLD) continue;
        const char* val = buf + (f->fd_ptr - r.rt_data);
        if (f->fd_type == COMKEY) {
            key_bldcom(i, buf, comkey, 0);
            val = comkey;
        }
        if ((st = r_chkfld(i, f, rec, val)) != 0) return fail(st);
    }
    // And every file the rewrite touches may be changed.
    struct rewrite {
        const char* rec;
        const char* buf;
        int data;
    } rw{rec, buf, r.rt_data};
    auto moves = [](int i, const void* p) {
        const rewrite& w = *static_cast<const rewrite*>(p);
        const FIELD_ENTRY* f = db_global.field_table + i;
        if (!optkey_present(f, w.rec)) return false;
        if (f->fd_type != COMKEY) return r_value_changes(f, w.rec, w.buf + (f->fd_ptr - w.data));
        char before[KEY_MAXLEN], after[KEY_MAXLEN];
        key_bldcom(i, w.rec + w.data, before, 1);
        key_bldcom(i, w.buf, after, 1);
        return fldcmp(f, before, after) != 0;
    };
    if ((st = r_may_change(rt, moves, &rw)) != 0) return fail(st);

    // From the last field down, so compound keys are rebuilt from the slot
    // before their components change.
    char oldkey[KEY_MAXLEN];
    for (int i = end - 1; i >= first; --i) {
        const FIELD_ENTRY* f = db_global.field_table + i;
        if (f->fd_type == COMKEY) {
            key_bldcom(i, rec + r.rt_data, oldkey, 1);
            key_bldcom(i, buf, comkey, 1);
            if (fldcmp(f, oldkey, comkey) != 0 && optkey_present(f, rec)) {
                st = key_delete(i, oldkey, dba);
                if (st == DBS_NOTFOUND) return fail(dberr_code(DBE_KEYERR, 320, ""));
                if (st || (st = key_insert(i, comkey, dba)) != 0) return fail(st);
            }
        } else if (!(f->fd_flags & FD_STRUCTFLD)) {
            if ((st = r_pfld(i, f, rec, buf + (f->fd_ptr - r.rt_data), dba)) != 0) return fail(st);
        }
    }

    std::uint32_t ts;
    if ((st = stamp_update(rt, dba, rec, 37, &ts)) != 0) return fail(st);
    if ((st = dio_write(dba, nullptr, 1)) != 0) return st;
    if (db_global.db_tsrecs) db_global.cr_time = ts;
    return db_status = 0;
}

int dt_crread(long field, void* data, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    FIELD_ENTRY* f;
    if (nfld_check(field, nullptr, nullptr, nullptr, &f)) return db_status;
    DB_ADDR dba = db_global.curr_rec;
    if (!dba) return dberr_code(DBE_NOCR, 189, "");
    char* rec;
    int st = read_nolock(dba, &rec, 1);
    if (st) return st;
    st = r_gfld(f, rec, static_cast<char*>(data));
    dio_release(dba, 1);
    return db_status = st;
}

int dt_crwrite(long field, const void* data, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int fn;
    FIELD_ENTRY* f;
    if (nfld_check(field, nullptr, &fn, nullptr, &f)) return db_status;
    if (f->fd_type == COMKEY) return dberr_code(DBE_ISCOMKEY, 184, "");
    if (f->fd_flags & FD_COMKEYED) return dberr_code(DBE_COMKEY, 185, "");
    DB_ADDR dba = db_global.curr_rec;
    if (!dba) return dberr_code(DBE_NOCR, 186, "");
    char* rec;
    int st = read_for_update(dba, &rec);
    if (st) return st;
    auto val = static_cast<const char*>(data);
    struct one_field {
        int fn;
        const char* rec;
        const char* val;
    } of{fn, rec, val};
    auto moves = [](int i, const void* p) {
        const one_field& o = *static_cast<const one_field*>(p);
        const FIELD_ENTRY* fi = db_global.field_table + i;
        return i == o.fn && optkey_present(fi, o.rec) && r_value_changes(fi, o.rec, o.val);
    };
    if ((st = r_chkfld(fn, f, rec, val)) != 0 || (st = r_may_change(f->fd_rec, moves, &of)) != 0 ||
        (st = r_pfld(fn, f, rec, val, dba)) != 0) {
        dio_release(dba, 1);
        return st;
    }
    std::uint32_t ts;
    if ((st = stamp_update(f->fd_rec, dba, rec, 0, &ts)) != 0) {
        dio_release(dba, 1);
        return st;
    }
    if ((st = dio_write(dba, nullptr, 1)) != 0) return st;
    if (db_global.record_table[f->fd_rec].rt_flags & RT_TIMESTAMP) db_global.cr_time = ts;
    return db_status = 0;
}

int dt_delete(TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    DB_ADDR dba = db_global.curr_rec;
    if (!dba) return dberr_code(DBE_NOCR, 77, "");
    char* rec;
    int st = dio_read(dba, &rec, 1);
    if (st) return st;
    auto fail = [&](int s) {
        dio_release(dba, 1);
        return s;
    };
    if (slot_rid(rec) < 0) return fail(dberr_code(DBS_DELETED, 78, ""));
    if (!rid_valid(rec)) return fail(dberr_code(DBE_INVREC, 79, ""));
    int rt = rec_index(rec);
    if (db_global.record_table[rt].rt_fdtot == -1) return fail(dberr_code(DBE_DELSYS, 80, ""));
    int s_first = cdb().st_offset, s_end = s_first + cdb().Size_st;
    for (int s = s_first; s < s_end; ++s) {
        if (db_global.set_table[s].st_own_rt != rt) continue;
        SET_PTR sp;
        if ((st = r_gset(s, rec, &sp)) != 0) return fail(st);
        if (sp.first) return fail(dberr_code(DBE_HASMEM, 81, ""));
    }
    int m_first = cdb().mt_offset, m_end = m_first + cdb().Size_mt;
    for (int m = m_first; m < m_end; ++m) {
        const MEMBER_ENTRY& me = db_global.member_table[m];
        if (me.mt_record != rt) continue;
        if (get_dba(rec + me.mt_mem_ptr)) return fail(dberr_code(DBE_ISMEM, 82, ""));
    }
    dio_release(dba, 1);
    if ((st = r_delrec(rt, dba)) != 0) return st;

    for (int s = s_first; s < s_end; ++s) {
        if (db_global.curr_own[s] == dba) {
            db_global.curr_own[s] = 0;
            if (db_global.db_tsrecs && db_global.co_time) db_global.co_time[s] = 0;
            if (db_global.db_tssets && db_global.cs_time) db_global.cs_time[s] = 0;
        }
        if (db_global.curr_mem[s] == dba) {
            db_global.curr_mem[s] = 0;
            if (db_global.db_tsrecs && db_global.cm_time) db_global.cm_time[s] = 0;
        }
    }
    db_global.curr_rec = 0;
    if (db_global.db_tsrecs) db_global.cr_time = 0;
    return db_status = 0;
}
