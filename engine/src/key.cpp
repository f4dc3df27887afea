// Key calls and compound keys: finding records by key value, walking a key
// field, reading the key a call settled on, pointing the cursors at the
// current record, optional keys, and the plain and stored forms of
// compound values.

#include <cstring>

#include "engine/key.h"
#include "btree.h"
#include "key_internal.h"
#include "slot_internal.h"

using namespace key_detail;
using namespace slot_detail;

namespace {

bool is_string(const FIELD_ENTRY* f) {
    return f->fd_type == 'c' && f->fd_dim[0] && !f->fd_dim[1];
}

// Stored form of a descending component (its own inverse).
void desc_transform(const FIELD_ENTRY* comp, char* dst, const char* src) {
    auto len = static_cast<size_t>(comp->fd_len);
    if (comp->fd_type == 'f') {
        float v;
        std::memcpy(&v, src, sizeof v);
        v = 0.0f - v;
        std::memcpy(dst, &v, sizeof v);
    } else if (comp->fd_type == 'F') {
        double v;
        std::memcpy(&v, src, sizeof v);
        v = 0.0 - v;
        std::memcpy(dst, &v, sizeof v);
    } else {
        key_cmpcpy(dst, src, comp->fd_len);
        if (is_string(comp) && len) dst[len - 1] = 0;
    }
}

// Builds a compound value component by component.  `at` gives the
// component's bytes in the source; descending components are transformed
// when `transform` is set.  A string component is taken only up to its
// terminator, so bytes behind it never reach the key.
template <class At>
void build_compound(int fld, char* key, bool transform, At&& at) {
    const FIELD_ENTRY* f = db_global.field_table + fld;
    std::memset(key, 0, static_cast<size_t>(f->fd_len));
    for (int e = f->fd_ptr; e < db_global.size_kt && db_global.key_table[e].kt_key == fld; ++e) {
        const KEY_ENTRY& ke = db_global.key_table[e];
        const FIELD_ENTRY* comp = db_global.field_table + ke.kt_field;
        const char* src = at(ke, comp);
        char part[KEY_MAXLEN];
        key_copy(comp, part, src);
        if (transform && ke.kt_sort == 'd')
            desc_transform(comp, key + ke.kt_ptr, part);
        else
            std::memcpy(key + ke.kt_ptr, part, static_cast<size_t>(comp->fd_len));
    }
}

// The current record's type must be the field's record type.  Reads the
// record without a lock check.
int field_of_current(const FIELD_ENTRY* f, int msg_nocr, int msg_badfld, int msg_notopt) {
    if (!db_global.curr_rec) return dberr_code(DBE_NOCR, msg_nocr, "");
    char* rec = nullptr;
    int st = read_nolock(db_global.curr_rec, &rec, 0);
    if (st) return st;
    if (rec_index(rec) != f->fd_rec) return dberr_code(DBE_BADFIELD, msg_badfld, "");
    if (!fd_optkey(*f)) return dberr_code(DBE_NOTOPTKEY, msg_notopt, "");
    return 0;
}

// The value of key field fn in a slot: plain or stored form.
const char* slot_key(int fn, const char* rec, char* buf, int transform) {
    const FIELD_ENTRY* f = db_global.field_table + fn;
    if (f->fd_type != COMKEY) return rec + f->fd_ptr;
    key_bldcom(fn, rec + db_global.record_table[f->fd_rec].rt_data, buf, transform);
    return buf;
}

// A key call's entry becomes the current record.  `fetch`: the caller
// mostly reads the record it found, so its fetch is started (a forward
// scan asked for it steps ago).
int settle(int st, DB_ADDR dba, bool fetch = true) {
    if (st) return db_status = st;
    db_global.curr_rec = dba;
    if (fetch) dio_prefetch(dba);
    if (db_global.db_tsrecs) {
        std::uint32_t ts = 0;
        if (rec_utime(dba, &ts, 201) == 0) db_global.cr_time = ts;
    }
    return db_status = 0;
}

// The field a number names in the current database, as nfld_check finds
// it, and the key operation set up for it.
int key_field(long field, int* fn, FIELD_ENTRY** f) {
    if (key_init_again(field)) {
        *fn = kop.fldno;
        *f = db_global.field_table + kop.fldno;
        return 0;
    }
    if (nfld_check(field, nullptr, fn, nullptr, f)) return db_status;
    if (int st = key_init(*fn); st != 0) return st;
    key_named(*fn, field);
    return 0;
}

// The walks of one key field: to its first or last entry (key_boundary 3,
// 4) or to the next or previous one (key_scan 1, 2).
int key_walk(long field, int (*step)(int, DB_ADDR*), int how) {
    int fn = -1;
    FIELD_ENTRY* f = nullptr;
    if (key_field(field, &fn, &f)) return db_status;
    DB_ADDR dba = 0;
    int st = step(how, &dba);
    return st < 0 ? st : settle(st, dba, step != key_scan || how != 1);
}

}  // namespace

// ---- Compound keys -----------------------------------------------------------------

void key_cmpcpy(char* dst, const char* src, int n) {
    for (int i = 0; i < n; ++i) dst[i] = static_cast<char>(~src[i]);
}

void key_bldcom(int fld, const char* rec, char* key, int transform) {
    int data_off = db_global.record_table[db_global.field_table[fld].fd_rec].rt_data;
    build_compound(fld, key, transform != 0, [&](const KEY_ENTRY&, const FIELD_ENTRY* comp) {
        return rec + (comp->fd_ptr - data_off);
    });
}

void chk_desc_key(int fld, const char* plain, char* key) {
    build_compound(fld, key, true,
                   [&](const KEY_ENTRY& ke, const FIELD_ENTRY*) { return plain + ke.kt_ptr; });
}

// ---- Key calls ----------------------------------------------------------------------------

int dt_keyfind(long field, const void* key_val, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int fn = -1;
    FIELD_ENTRY* f = nullptr;
    if (key_field(field, &fn, &f)) return db_status;
    if (!key_val) {
        key_boundary(0, nullptr);
        if (db_global.curr_rec && db_global.db_tsrecs) {
            std::uint32_t ts = 0;
            if (rec_utime(db_global.curr_rec, &ts, 201) == 0) db_global.cr_time = ts;
        }
        return db_status = 0;
    }
    const char* val = static_cast<const char*>(key_val);
    char stored[KEY_MAXLEN];
    if (f->fd_type == COMKEY) {
        chk_desc_key(fn, val, stored);
        val = stored;
    }
    DB_ADDR dba = 0;
    int st = key_locpos(val, &dba);
    if (st < 0) return st;
    return settle(st, dba);
}

int dt_keyfrst(long field, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    return key_walk(field, key_boundary, 3);
}

int dt_keylast(long field, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    return key_walk(field, key_boundary, 4);
}

int dt_keynext(long field, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    if (!key_init_again(field)) return key_walk(field, key_scan, 1);
    // The field set up as the last key call left it: the step alone.  Its
    // record was asked for steps ago.
    DB_ADDR dba = 0;
    int st = key_scan_next(&dba);
    return st < 0 ? st : settle(st, dba, false);
}

int dt_keyprev(long field, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    return key_walk(field, key_scan, 2);
}

int dt_keyread(void* key_val, TASK* task) {
    DB_ENTER(NO_DB, task);
    const key_task_state& ks = db_global.key;
    int fn = ks.last_fldno;
    if (fn < 0 || fn >= db_global.size_fd || !ks.slot_buf) return db_status = DBS_KEYSEQ;
    const FIELD_ENTRY* f = db_global.field_table + fn;
    if (f->fd_keyno < 0 || f->fd_keyno >= ks.count) return db_status = DBS_KEYSEQ;
    int state = ks.cursors[f->fd_keyno].state;
    if (state != KEY_ON && state != KEY_BETWEEN && state != KEY_REBUILD)
        return db_status = DBS_KEYSEQ;
    char* out = static_cast<char*>(key_val);
    const char* val = ks.slot_buf + key_data;
    if (f->fd_type == COMKEY) {
        std::memset(out, 0, static_cast<size_t>(f->fd_len));
        for (int e = f->fd_ptr; e < db_global.size_kt && db_global.key_table[e].kt_key == fn; ++e) {
            const KEY_ENTRY& ke = db_global.key_table[e];
            const FIELD_ENTRY* comp = db_global.field_table + ke.kt_field;
            if (ke.kt_sort == 'd')
                desc_transform(comp, out + ke.kt_ptr, val + ke.kt_ptr);
            else
                std::memcpy(out + ke.kt_ptr, val + ke.kt_ptr, static_cast<size_t>(comp->fd_len));
        }
    } else {
        key_copy(f, out, val);
    }
    return db_status = 0;
}

int dt_curkey(TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    DB_ADDR dba = db_global.curr_rec;
    if (!dba) return dberr_code(DBE_NOCR, 443, "");
    char* rec = nullptr;
    int st = read_nolock(dba, &rec, 1);
    if (st) return st;
    if (slot_rid(rec) < 0) {
        dio_release(dba, 1);
        return dberr_code(DBE_INVADDR, 444, "");
    }
    if (!rid_valid(rec)) {
        dio_release(dba, 1);
        return dberr_code(DBE_INVREC, 445, "");
    }
    int rt = rec_index(rec);
    key_task_state& ks = db_global.key;
    for (int i = 0; i < ks.count; ++i) {
        KEY_INFO& k = ks.cursors[i];
        const FIELD_ENTRY* f = db_global.field_table + k.fldno;
        if (f->fd_rec != rt || !optkey_present(f, rec)) continue;
        if (f->fd_type == COMKEY)
            key_bldcom(k.fldno, rec + db_global.record_table[rt].rt_data, k.keyval, 1);
        else
            key_copy(f, k.keyval, rec + f->fd_ptr);
        k.dba = dba;
        k.state = KEY_REBUILD;
    }
    dio_release(dba, 1);
    return db_status = 0;
}

// The optional key field and the current record that dt_keystore and
// dt_keydel work on, the record read for update (the caller releases it);
// the three messages are the caller's for no current record, a field of
// another record type and a field that is not an optional key.
static int optkey_record(long field, int msg_nocr, int msg_badfld, int msg_notopt, int* fn,
                         FIELD_ENTRY** f, DB_ADDR* dba, char** rec) {
    if (nfld_check(field, nullptr, fn, nullptr, f)) return db_status;
    if (int st = field_of_current(*f, msg_nocr, msg_badfld, msg_notopt); st != 0) return st;
    *dba = db_global.curr_rec;
    return read_for_update(*dba, rec);
}

int dt_keystore(long field, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int fn = -1;
    FIELD_ENTRY* f = nullptr;
    DB_ADDR dba = NULL_DBA;
    char* rec = nullptr;
    int st = optkey_record(field, 405, 406, 407, &fn, &f, &dba, &rec);
    if (st) return st;
    auto done = [&](int s) {
        dio_release(dba, 1);
        return db_status = s;
    };
    if (optkey_present(f, rec)) return done(0);
    char buf[KEY_MAXLEN];
    if (f->fd_key == UNIQUE && (st = unique_check(fn, slot_key(fn, rec, buf, 0))) != 0)
        return done(st);
    if ((st = key_insert(fn, slot_key(fn, rec, buf, 1), dba)) != 0 || (st = r_setopt(f, rec)) != 0)
        return done(st);
    if ((st = dio_write(dba, nullptr, 1)) != 0) return st;
    return db_status = 0;
}

int dt_keydel(long field, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int fn = -1;
    FIELD_ENTRY* f = nullptr;
    DB_ADDR dba = NULL_DBA;
    char* rec = nullptr;
    int st = optkey_record(field, 187, 448, 449, &fn, &f, &dba, &rec);
    if (st) return st;
    if (!optkey_present(f, rec)) {
        dio_release(dba, 1);
        return db_status = DBS_NOTFOUND;
    }
    char buf[KEY_MAXLEN];
    if ((st = key_delete(fn, slot_key(fn, rec, buf, 1), dba)) != 0 ||
        (st = r_clropt(f, rec)) != 0) {
        dio_release(dba, 1);
        return db_status = st;
    }
    if ((st = dio_write(dba, nullptr, 1)) != 0) return st;
    return db_status = 0;
}

int dt_keyexist(long field, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    FIELD_ENTRY* f = nullptr;
    if (nfld_check(field, nullptr, nullptr, nullptr, &f)) return db_status;
    int st = field_of_current(f, 187, 446, 447);
    if (st) return st;
    DB_ADDR dba = db_global.curr_rec;
    char* rec = nullptr;
    if ((st = dio_read(dba, &rec, 1)) != 0) return st;
    st = optkey_present(f, rec) ? 0 : DBS_NOTFOUND;
    dio_release(dba, 1);
    return db_status = st;
}
