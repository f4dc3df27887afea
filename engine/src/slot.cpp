// Record slot routines: field get and put with key and set-order upkeep,
// uniqueness checks, set and member pointers, optional-key bits, record
// deletion and the dictionary number checks.

#include <cstring>
#include <vector>

#include "engine/key.h"
#include "btree.h"
#include "engine/set.h"
#include "tjf.h"
#include "dio_internal.h"
#include "slot_internal.h"

// Works on record slot images in memory: it reads and writes fields, pointers and optional-key
// bits, and hands each change to the journal. A field change goes through r_pfld, which removes
// old key entries while the old bytes are still in the slot, stores the new bytes, then re-sorts
// sets and rebuilds the enclosing group's key. r_chkfld looks for duplicate unique values and
// changes nothing. The routines share the current database's offsets, which turn numbers relative
// to a database into indexes of the global tables, and the per-set currency arrays.
int rlb_status = 0;
int struct_key_chk = 1;
char* crloc = nullptr;

using namespace slot_detail;

namespace slot_detail {

// The end is found by walking while fd_rec still names this type, so the compound keys that follow
// the type's own fields are included. The current database's last field bounds the walk.
int rec_fld_end(int rt) {
    int end = cdb().fd_offset + cdb().Size_fd;
    int i = db_global.record_table[rt].rt_fields;
    while (i < end && db_global.field_table[i].fd_rec == rt) ++i;
    return i;
}

bool optkey_present(const FIELD_ENTRY* fld, const char* rec) {
    // Optional keys are numbered from 1, and 0 means the field is not one, so its entry counts as
    // present. Bits run from the high end of each byte: k = 10 gives byte 9 / 8 = 1 and mask 0x80
    // >> 1 = 0x40.
    int k = fd_optkey(*fld);
    if (!k) return true;
    const char* bits = rec + optkey_base(fld->fd_rec);
    return (static_cast<unsigned char>(bits[(k - 1) / 8]) & (0x80 >> ((k - 1) % 8))) != 0;
}

// The search of dt_keyfind without its frame and without settling on what
// it finds: the current record and its timestamp stay as they are.
int unique_check(int field, const char* value) {
    if (int st = key_init(field); st != 0) return st;
    char stored[KEY_MAXLEN];
    // For a compound key the search must use the form chk_desc_key builds, not the caller's bytes.
    if (db_global.field_table[field].fd_type == COMKEY) {
        chk_desc_key(field, value, stored);
        value = stored;
    }
    DB_ADDR dba = NULL_DBA;
    int st = key_locpos(value, &dba);
    if (st < 0) return st;
    // key_locpos gives 0 when the value is found, which becomes DBS_DUPLICATE here. A positive
    // status means no match and becomes 0, while negative errors have already been returned.
    return db_status = st == 0 ? DBS_DUPLICATE : 0;
}

int r_may_change(int rt, bool (*key_touched)(int field, const void* ctx), const void* ctx) {
    if (!db_shared() || !db_in_trans()) return 0;
    int file = db_global.record_table[rt].rt_file;
    if (!dio_trans_may_write(file))
        return dberr_code(DBE_NOTLOCKED, dio_has_lock(file) ? 27 : 22, "");
    // All key files are tested before the caller changes anything, so a refusal leaves neither the
    // record nor a key half updated.
    for (int i = rec_fld_first(rt), end = rec_fld_end(rt); i < end; ++i) {
        const FIELD_ENTRY& f = db_global.field_table[i];
        if (f.fd_key != NOKEY && key_touched(i, ctx) && !dio_trans_may_write(f.fd_keyfile))
            return dberr_code(DBE_NOTLOCKED, 20, "");
    }
    return 0;
}

const char* r_stored_form(const FIELD_ENTRY* fld, const char* data, std::vector<char>* padded) {
    // Only a one-dimensional char field is a string. Single characters and two-dimensional char
    // arrays keep the caller's pointer, and padded stays untouched.
    if (fld->fd_type != 'c' || !fld->fd_dim[0] || fld->fd_dim[1]) return data;
    auto len = static_cast<size_t>(fld->fd_len);
    padded->assign(len + 1, 0);
    // strnlen stops at the terminator, so a caller's short buffer is not read past its end. "abc"
    // for an 8-byte field copies 3 bytes and leaves the rest zero. The result points into *padded,
    // so it lives only as long as that vector is left alone.
    std::memcpy(padded->data(), data, strnlen(data, len));
    return padded->data();
}

bool r_value_changes(const FIELD_ENTRY* fld, const char* rec, const char* data) {
    std::vector<char> padded;
    data = r_stored_form(fld, data, &padded);
    const char* fptr = rec + fld->fd_ptr;
    // Differing bytes alone do not count as a change. A float going from 0.0 to -0.0 fails memcmp,
    // but fldcmp returns 0, so the result is false.
    return std::memcmp(fptr, data, static_cast<size_t>(fld->fd_len)) != 0 &&
           fldcmp(fld, fptr, data) != 0;
}

}  // namespace slot_detail

namespace {

// Group that encloses a group member: the nearest group before it whose
// bytes cover the member's offset.
int enclosing_group(int field) {
    const FIELD_ENTRY* ft = db_global.field_table;
    int first = rec_fld_first(ft[field].fd_rec);
    // Searching backwards makes the innermost group win when groups are nested. A group at offset
    // 20 with length 12 covers a member at 28, since 28 < 32, but not a field at 32.
    for (int g = field - 1; g >= first; --g)
        if (ft[g].fd_type == GROUPED && ft[field].fd_ptr >= ft[g].fd_ptr &&
            ft[field].fd_ptr < ft[g].fd_ptr + ft[g].fd_len)
            return g;
    return -1;
}

// Members of a group: the fields after it that carry the group-member flag.
template <class F>
int for_group_members(int group, F&& fn) {
    const FIELD_ENTRY* ft = db_global.field_table;
    int end = rec_fld_end(ft[group].fd_rec);
    // The first field without the flag ends the group. Members of a nested group carry the flag
    // too, so they are visited as well as the nested group itself.
    for (int m = group + 1; m < end && (ft[m].fd_flags & FD_STRUCTFLD); ++m) {
        int st = fn(m);
        if (st) return st;
    }
    return 0;
}

void put_memptr(char* at, const MEM_PTR* mem) {
    put_dba(at, mem->owner);
    put_dba(at + DBA_SIZE, mem->prev);
    put_dba(at + 2 * DBA_SIZE, mem->next);
}

int optbit(const FIELD_ENTRY* fld, char* rec, int set, int msg, int kind) {
    int k = fd_optkey(*fld);
    // Unlike optkey_present, which accepts any field, changing a bit needs a real optional key.
    if (!k) return dberr_code(DBE_SYSERR, msg, "");
    char* byte = rec + optkey_base(fld->fd_rec) + (k - 1) / 8;
    auto mask = static_cast<unsigned char>(0x80 >> ((k - 1) % 8));
    auto old = static_cast<unsigned char>(*byte);
    *byte = static_cast<char>(set ? (old | mask) : (old & ~mask));
    // Setting a set bit or clearing a clear one journals nothing. Only the bit is handled here;
    // the key's tree entry is not touched.
    if (*byte == static_cast<char>(old)) return db_status = 0;
    return tjf_journal_rec_ndba(rec, byte, 1, kind);
}

}  // namespace

// Inverse of nfld_check. The third record type of the database (r = 2) and its sixth field (f = 5)
// give 2 * 1000 + 5 = 2005.
long fld_number(int field) {
    const FIELD_ENTRY& f = db_global.field_table[field];
    int r = f.fd_rec - cdb().rt_offset;
    return static_cast<long>(r) * FLDMARK + (field - db_global.record_table[f.fd_rec].rt_fields);
}

// ---- Field get and put -----------------------------------------------------------------

int r_gfld(const FIELD_ENTRY* fld, const char* rec, char* data) {
    // The signed cast turns the top bit into the deleted mark, so this test must come before the
    // lock bit is masked off.
    auto rid = static_cast<std::int16_t>(get_be16(rec + SLOT_RID));
    if (rid < 0) return db_status = DBS_DELETED;
    rlb_status = (rid & RLBMASK) ? DBS_LOCKED : DBS_UNLOCKED;
    if ((rid & ~RLBMASK) + cdb().rt_offset != fld->fd_rec) return dberr_code(DBE_INVFLD, 339, "");
    // A compound key has no bytes of its own in the slot: its fd_ptr is an index into the key
    // table, not an offset, so the value is assembled from its parts.
    if (fld->fd_type == COMKEY) {
        int self = static_cast<int>(fld - db_global.field_table);
        key_bldcom(self, rec + db_global.record_table[fld->fd_rec].rt_data, data, 0);
    } else {
        std::memcpy(data, rec + fld->fd_ptr, static_cast<size_t>(fld->fd_len));
    }
    return db_status = 0;
}

// Guarantees: on success the field holds the value, the key entries of the
// field (and of its group) follow it, and a sorted set member is re-placed.
int r_pfld(int field, const FIELD_ENTRY* fld, char* rec, const char* data, DB_ADDR dba) {
    db_status = 0;
    char* fptr = rec + fld->fd_ptr;
    auto len = static_cast<size_t>(fld->fd_len);
    std::vector<char> padded;
    data = r_stored_form(fld, data, &padded);
    // Identical bytes end the call before any lock test, key work or journal entry.
    if (std::memcmp(fptr, data, len) == 0) return 0;
    // Bytes can differ while the values compare equal. Then c is 0: the new bytes are still stored
    // and journalled, but keys and set order stay as they are.
    int c = fldcmp(fld, fptr, data);
    bool sortfld = c && (fld->fd_flags & FD_SORTFLD);
    int srt_first = cdb().srt_offset, srt_end = srt_first + cdb().Size_srt;

    // A connected member may move only while the owners' file is locked.
    if (sortfld && db_shared()) {
        // This pass only tests locks, and it runs before the first key is touched so that a
        // refusal leaves the record and its keys unchanged. Sets the record is not connected to
        // are skipped.
        for (int s = srt_first; s < srt_end; ++s) {
            if (db_global.sort_table[s].se_fld != field) continue;
            int set = db_global.sort_table[s].se_set;
            MEM_PTR mem;
            if (r_gmem(set, rec, &mem)) return db_status;
            if (!mem.owner) continue;
            int f = db_global.record_table[db_global.set_table[set].st_own_rt].rt_file;
            bool locked = db_global.lk.read_count &&
                          (db_global.lk.read_count[f] || db_global.lk.excl_count[f]);
            if (!locked && !(db_global.file_table[f].ft_flags & FT_STATIC))
                return dberr_code(DBE_NOTLOCKED, 342, "");
        }
    }

    int st;
    if (c && fld->fd_key != NOKEY && optkey_present(fld, rec)) {
        // fptr still holds the old value here, which is what finds the old entry. A missing entry
        // is reported as a key error, whereas r_delrec tolerates it.
        st = key_delete(field, fptr, dba);
        if (st == DBS_NOTFOUND) return dberr_code(DBE_KEYERR, 343, "");
        if (st || (st = key_insert(field, data, dba)) != 0) return st;
    }

    int group = -1;
    // The group's key value contains this member's bytes, so its old entry must go before they
    // change. The new entry is inserted at the end, from the updated slot.
    if (struct_key_chk && (fld->fd_flags & FD_STRUCTFLD) && c) {
        int g = enclosing_group(field);
        const FIELD_ENTRY* gf = g >= 0 ? db_global.field_table + g : nullptr;
        if (gf && gf->fd_key != NOKEY && optkey_present(gf, rec)) {
            st = key_delete(g, rec + gf->fd_ptr, dba);
            if (st == DBS_NOTFOUND) return dberr_code(DBE_KEYERR, 343, "");
            if (st) return st;
            group = g;
        }
    }

    if (fld->fd_type == 'c' && fld->fd_dim[1]) {
        std::memcpy(fptr, data, len);
        st = tjf_journal_rec(dba, rec, fptr, fld->fd_len, 38);
    } else if (fld->fd_type == 'c' && !fld->fd_dim[0]) {
        *fptr = *data;
        st = tjf_journal_rec(dba, rec, fptr, 1, 31);
    } else if (fld->fd_type == 'c') {
        // Zeroing the tail keeps remains of a longer old string out of the slot, so equal strings
        // also have equal bytes.
        size_t n = strnlen(data, len);
        std::memcpy(fptr, data, n);
        std::memset(fptr + n, 0, len - n);
        st = tjf_journal_rec(dba, rec, fptr, fld->fd_len, 30);
    } else if (fld->fd_type == GROUPED && fld_elements(fld) == 1) {
        int save = struct_key_chk;
        // The outer call has already replaced the group's own key. Without this switch each
        // changed member would delete and insert that key again.
        struct_key_chk = 0;
        st = for_group_members(field, [&](int m) {
            const FIELD_ENTRY* mf = db_global.field_table + m;
            // The member's data lies at its distance from the group's start: offsets 44 and 40
            // give data + 4. Members of a nested group come up a second time after the nested put,
            // but their bytes then match and the call returns at once.
            return r_pfld(m, mf, rec, data + (mf->fd_ptr - fld->fd_ptr), dba);
        });
        struct_key_chk = save;
    } else {
        // Group arrays with more than one element also land here and are copied as one block.
        std::memcpy(fptr, data, len);
        st = tjf_journal_rec(dba, rec, fptr, fld->fd_len, 32);
    }
    if (st) return st;

    // Re-place the record in every sorted set it is connected to.
    if (sortfld) {
        // This runs after the new bytes are stored, because the reconnect has to sort by the new
        // value.
        for (int s = srt_first; s < srt_end; ++s) {
            if (db_global.sort_table[s].se_fld != field) continue;
            int set = db_global.sort_table[s].se_set;
            MEM_PTR mem;
            if (r_gmem(set, rec, &mem)) return db_status;
            if (!mem.owner) continue;
            DB_ADDR save_own = db_global.curr_own[set], save_mem = db_global.curr_mem[set];
            // dt_discon and dt_connect work on the set's current owner and member, so both are
            // pointed at this record for the move and put back afterwards, even when a call fails.
            db_global.curr_own[set] = mem.owner;
            db_global.curr_mem[set] = dba;
            st = dt_discon(set_number(set), nullptr, cur_dbn());
            if (st >= 0) st = dt_connect(set_number(set), nullptr, cur_dbn());
            db_global.curr_own[set] = save_own;
            db_global.curr_mem[set] = save_mem;
            if (st < 0) return st;
        }
    }

    if (group >= 0) {
        st = key_insert(group, rec + db_global.field_table[group].fd_ptr, dba);
        if (st) return st;
    }
    return db_status = 0;
}

int r_chkfld(int field, const FIELD_ENTRY* fld, const char* rec, const char* data) {
    if (rec_index(rec) != fld->fd_rec) return dberr_code(DBE_INVFLD, 338, "");
    char comkey[KEY_MAXLEN];
    const char* stored = rec + fld->fd_ptr;
    if (fld->fd_type == COMKEY) {
        key_bldcom(field, rec + db_global.record_table[fld->fd_rec].rt_data, comkey, 0);
        stored = comkey;
    }
    int st;
    // An unchanged value is not looked up, since the search would find this record's own entry and
    // report a duplicate.
    if (fld->fd_key == UNIQUE && optkey_present(fld, rec) && fldcmp(fld, stored, data) != 0) {
        if ((st = unique_check(field, data)) != 0) return st;
    }
    if (fld->fd_type == GROUPED) {
        st = for_group_members(field, [&](int m) {
            const FIELD_ENTRY* mf = db_global.field_table + m;
            const char* mdata = data + (mf->fd_ptr - fld->fd_ptr);
            if (std::memcmp(rec + mf->fd_ptr, mdata, static_cast<size_t>(mf->fd_len)) == 0)
                return 0;
            // A nested group is checked by recursion, which covers its own unique key as well as
            // its members.
            if (mf->fd_type == GROUPED) return r_chkfld(m, mf, rec, mdata);
            if (mf->fd_key == UNIQUE && optkey_present(mf, rec) &&
                fldcmp(mf, rec + mf->fd_ptr, mdata) != 0)
                return unique_check(m, mdata);
            return 0;
        });
        if (st) return st;
    }
    return db_status = 0;
}

// ---- Set and member pointers ---------------------------------------------------------------

int r_gmem(int set, const char* rec, MEM_PTR* mem) {
    int m = member_entry(set, rec_index(rec));
    if (m < 0) return dberr_code(DBE_INVMEM, 340, "");
    const char* at = rec + db_global.member_table[m].mt_mem_ptr;
    // A null owner means the record is not connected to the set; r_smem and r_pfld rely on this.
    mem->owner = get_dba(at);
    mem->prev = get_dba(at + DBA_SIZE);
    mem->next = get_dba(at + 2 * DBA_SIZE);
    return db_status = 0;
}

int r_pmem(int set, char* rec, const MEM_PTR* mem) {
    int m = member_entry(set, rec_index(rec));
    if (m < 0) return dberr_code(DBE_INVMEM, 344, "");
    char* at = rec + db_global.member_table[m].mt_mem_ptr;
    put_memptr(at, mem);
    return tjf_journal_rec_ndba(rec, at, MEMPSIZE, 33);
}

int r_gset(int set, const char* rec, SET_PTR* setp) {
    const SET_ENTRY& s = db_global.set_table[set];
    if (rec_index(rec) != s.st_own_rt) return dberr_code(DBE_INVOWN, 341, "");
    const char* at = rec + s.st_own_ptr;
    setp->total = get_dbnum(at);
    setp->first = get_dba(at + DBA_SIZE);
    setp->last = get_dba(at + 2 * DBA_SIZE);
    setp->timestamp = (s.st_flags & ST_TIMESTAMP) ? get_be32(at + SETPSIZE) : 0;
    return db_status = 0;
}

int r_pset(int set, char* rec, const SET_PTR* setp) {
    const SET_ENTRY& s = db_global.set_table[set];
    if (rec_index(rec) != s.st_own_rt) return dberr_code(DBE_INVOWN, 345, "");
    char* at = rec + s.st_own_ptr;
    put_dbnum(at, setp->total);
    put_dba(at + DBA_SIZE, setp->first);
    put_dba(at + 2 * DBA_SIZE, setp->last);
    // The timestamp lies behind the three pointer fields and exists only in timestamped sets. With
    // 8-byte addresses the length is 24 bytes, or 28 with the timestamp; writing it for other sets
    // would overwrite whatever follows.
    int len = SETPSIZE;
    if (s.st_flags & ST_TIMESTAMP) {
        put_be32(at + SETPSIZE, setp->timestamp);
        len = SETPSIZE_TS;
    }
    return tjf_journal_rec_ndba(rec, at, len, 34);
}

int r_smem(DB_ADDR dba, int set) {
    char* rec;
    int st = dio_read(dba, &rec, 0);
    if (st) return st;
    MEM_PTR mem;
    if (r_gmem(set, rec, &mem)) return db_status;
    if (!mem.owner) return dberr_code(DBE_NOTCON, 346, "");
    // Owner and member change together and only after every check has passed, so a failed call
    // leaves the set's currency as it was.
    db_global.curr_own[set] = mem.owner;
    db_global.curr_mem[set] = dba;
    refresh_set_times(set);
    return db_status = 0;
}

// ---- Optional-key bits ------------------------------------------------------------------------

int r_setopt(const FIELD_ENTRY* fld, char* rec) {
    return optbit(fld, rec, 1, 347, 35);
}

int r_clropt(const FIELD_ENTRY* fld, char* rec) {
    return optbit(fld, rec, 0, 348, 36);
}

int r_tstopt(const FIELD_ENTRY* fld, const char* rec) {
    if (!fd_optkey(*fld)) return dberr_code(DBE_SYSERR, 349, "");
    // A set bit is reported as DBS_DUPLICATE and a clear one as 0.
    return db_status = optkey_present(fld, rec) ? DBS_DUPLICATE : 0;
}

// ---- Deleting a record ----------------------------------------------------------------------------

int r_delrec(int rt, DB_ADDR dba) {
    // The order is permission, key entries, timestamps, page write, then release of the slot to
    // the file. Set connections are not looked at here, so the caller has to deal with them first.
    char* rec;
    int st = read_for_update(dba, &rec);
    if (st) return st;
    // Every stored key entry goes, so each of their files must be changeable.
    auto stored = [](int i, const void* slot) {
        return optkey_present(db_global.field_table + i, static_cast<const char*>(slot));
    };
    if ((st = r_may_change(rt, stored, rec)) != 0) {
        dio_release(dba, 1);
        return st;
    }
    const RECORD_ENTRY& r = db_global.record_table[rt];
    char comkey[KEY_MAXLEN];
    for (int i = rec_fld_first(rt), end = rec_fld_end(rt); i < end; ++i) {
        const FIELD_ENTRY* f = db_global.field_table + i;
        if (f->fd_key == NOKEY || !optkey_present(f, rec)) continue;
        const char* val = rec + f->fd_ptr;
        if (f->fd_type == COMKEY) {
            // The last argument is 1 here, where the value goes to key_delete, and 0 where it is
            // given to the caller or compared with the caller's data.
            key_bldcom(i, rec + r.rt_data, comkey, 1);
            val = comkey;
        }
        st = key_delete(i, val, dba);
        // An entry already missing does not keep the record alive.
        if (st < 0) {
            dio_release(dba, 1);
            return st;
        }
    }
    if (r.rt_flags & RT_TIMESTAMP) {
        std::uint32_t ts = 0;
        if ((st = dio_pzgetts(r.rt_file, &ts)) == 0) {
            // Both stamps take the file's current value. They are adjacent, so a single 8-byte
            // journal entry from SLOT_CRTS covers them.
            put_be32(rec + SLOT_CRTS, ts);
            put_be32(rec + SLOT_UPTS, ts);
            st = tjf_journal_rec(dba, rec, rec + SLOT_CRTS, 8, 29);
        }
        if (st) {
            dio_release(dba, 1);
            return st;
        }
    }
    if ((st = dio_write(dba, nullptr, 1)) != 0) return st;
    if ((st = dio_pzdel(r.rt_file, dba_slot(dba))) != 0) return st;
    return db_status = 0;
}

// ---- Dictionary number checks ----------------------------------------------------------------------

int nrec_check(int rec, int* rec_num, RECORD_ENTRY** rec_ptr) {
    int n = rec - RECMARK;
    if (n < 0 || n >= cdb().Size_rt) return dberr_code(DBE_INVREC, 402, "");
    n += cdb().rt_offset;
    if (rec_num) *rec_num = n;
    if (rec_ptr) *rec_ptr = db_global.record_table + n;
    return db_status = 0;
}

int nset_check(int nset, int* set_num, SET_ENTRY** set_ptr) {
    // Caller numbers count from SETMARK within the current database. With st_offset 7, set 20003
    // gives n = 3 and table index 10.
    int n = nset - SETMARK;
    if (n < 0 || n >= cdb().Size_st) return dberr_code(DBE_INVSET, 400, "");
    n += cdb().st_offset;
    if (set_num) *set_num = n;
    if (set_ptr) *set_ptr = db_global.set_table + n;
    return db_status = 0;
}

int nfld_check(long nfld, int* rec_num, int* fld_num, RECORD_ENTRY** rec_ptr,
               FIELD_ENTRY** fld_ptr) {
    long r = nfld / FLDMARK, f = nfld % FLDMARK;
    // The sign is tested on nfld itself because a small negative number divides to r = 0. For
    // 2005, r = 2 and f = 5; if that type's fields start at index 40, the result is 45.
    if (nfld < 0 || r >= cdb().Size_rt || f >= cdb().Size_fd)
        return dberr_code(DBE_INVFLD, 401, "");
    int rn = static_cast<int>(r) + cdb().rt_offset;
    int fn = db_global.record_table[rn].rt_fields + static_cast<int>(f);
    // A field part past the record type's own fields must still name a
    // field of this database.
    if (fn >= cdb().fd_offset + cdb().Size_fd) return dberr_code(DBE_INVFLD, 401, "");
    if (rec_num) *rec_num = rn;
    if (fld_num) *fld_num = fn;
    if (rec_ptr) *rec_ptr = db_global.record_table + rn;
    if (fld_ptr) *fld_ptr = db_global.field_table + fn;
    return db_status = 0;
}

int check_dba(DB_ADDR dba) {
    int file = dba_file(dba);
    if (file >= cdb().Size_ft) return dberr_code(DBE_INVADDR, 403, "");
    // The address holds a file number relative to its database, so it is checked against Size_ft
    // before the offset is added.
    std::int64_t next = dio_pznext(file + cdb().ft_offset);
    if (next < 0) return static_cast<int>(next);
    std::int64_t slot = dba_slot(dba);
    // Slots count from 1, and next is the first one not yet used: with next = 5, slots 1 to 4
    // pass. Deleted slots pass too, as the slot itself is not read.
    if (slot < 1 || slot >= next) return dberr_code(DBE_INVADDR, 404, "");
    return db_status = 0;
}
