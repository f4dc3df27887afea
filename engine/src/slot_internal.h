// Helpers shared by the slot, record, currency, key and set code.  Only
// engine code of those modules includes this header.
#pragma once

#include <cstdint>
#include <vector>

#include "dbcall.h"
#include "dbstate.h"
#include "dio.h"
#include "slot.h"

namespace slot_detail {

// Entry of the current database in the database table.
inline DB_ENTRY& cdb() {
    return *db_global.curr_db_table;
}

// Task-wide record index of a slot image's record type (negative for a
// deleted slot).
inline int rec_index(const char* rec) {
    int rid = slot_rid(rec);
    return rid < 0 ? rid : rid + cdb().rt_offset;
}
// Whether the slot's record id lies below the database's record count.
inline bool rid_valid(const char* rec) {
    int rid = slot_rid(rec);
    return rid >= 0 && rid < cdb().Size_rt;
}

// Task-wide file index of an address of the current database.
inline int dba_tfile(DB_ADDR dba) {
    return dba_file(dba) + cdb().ft_offset;
}

// Fields of a record type: its field-table block and the compound keys
// that follow it.  [first, end).
inline int rec_fld_first(int rt) {
    return db_global.record_table[rt].rt_fields;
}
int rec_fld_end(int rt);

// Offset of the optional-key bits in a slot of the record type.
inline int optkey_base(int rt) {
    return (db_global.record_table[rt].rt_flags & RT_TIMESTAMP) ? SLOT_OPTKEYS_TS : SLOT_OPTKEYS;
}
// Optional-key bit of a field in a slot image: 1 set, 0 clear; a field that
// is not an optional key counts as set.
bool optkey_present(const FIELD_ENTRY* fld, const char* rec);

// Inside a transaction of a shared open, a record call changes nothing
// unless the task may change every file it would touch: the data file of
// record type rt, and the key file of each key field i for which
// key_touched(i) holds.  -24 (message 22 for an unlocked data file, 27 for a
// read-locked one, 20 for a key file) before anything changes; 0 otherwise.
// Outside such a transaction the calls' own checks apply.
int r_may_change(int rt, bool (*key_touched)(int field, const void* ctx), const void* ctx);

// A value in the form the field stores it: a string value may be shorter
// than its field, so it is read only up to its terminator and zero-filled
// (into *padded); other values are used as they are.
const char* r_stored_form(const FIELD_ENTRY* fld, const char* data, std::vector<char>* padded);
// Whether storing data into the field of a slot image changes the field's
// value as its keys compare it.
bool r_value_changes(const FIELD_ENTRY* fld, const char* rec, const char* data);

// Member-table entry of record type rt in a set, or -1.
inline int member_entry(int set, int rt) {
    const SET_ENTRY& s = db_global.set_table[set];
    for (int m = s.st_members; m < s.st_members + s.st_memtot; ++m)
        if (db_global.member_table[m].mt_record == rt) return m;
    return -1;
}

// Reads a slot as the record calls do that only look: without the lock
// check of shared mode.
int read_nolock(DB_ADDR dba, char** rec, int hold);

// Reads a slot, held, to change it in place.  A live slot must hold its own
// address: the changes of a slot are journalled at the address it holds, so
// one that holds another's (damage in the data file) is released and refused
// with -913, naming the file, before anything of it changes.
int read_for_update(DB_ADDR dba, char** rec);

// Update timestamp of a record (0 for an untimestamped type), read without a
// lock check; 6 for a deleted slot, -3 for an id beyond the record count.
int rec_utime(DB_ADDR dba, std::uint32_t* ts, int msg_invrec);
// Timestamp of the set pointer in an owner (0 for an untimestamped set).
int set_utime(int set, DB_ADDR owner, std::uint32_t* ts);

// Currency refresh of a set after its owner and member were chosen.
void refresh_set_times(int set);

// 3 when a unique key field already holds the value (for another record),
// 0 when not; the current record is kept.
int unique_check(int field, const char* value);

// Sort order of two records of member types of a sorted set.
int sort_cmp(int set, const char* a, const char* b);

// Current database's number as the nested dt_ calls want it.
inline int cur_dbn() {
    return db_global.curr_db;
}

// Set number (20000 + n) of a task-wide set index.
inline int set_number(int set) {
    return SETMARK + set - cdb().st_offset;
}

}  // namespace slot_detail
