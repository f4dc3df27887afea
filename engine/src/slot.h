// Record slots and fields of the record engine.
//
// This header owns the byte layout of a record slot in a data file and the
// small routines every record, key and set call uses on a slot image held in
// the page cache: field get and put (with key maintenance, uniqueness checks
// and re-sorting of sorted sets), set and member pointers, optional-key bits,
// record deletion, the checks that turn caller numbers into dictionary
// entries, the address check and the comparison of field values.
//
// Slot layout (engine structures big-endian, unaligned):
//   0   2  record id (position of the record type in its database); bit
//          0x4000 is the record-lock bit; negative marks a deleted slot
//   2   A  the record's own database address (A = DBA_SIZE: 8, or 4 in the
//          32-bit build; the offsets below are those of the 8-byte layout)
//   10  4  creation timestamp   } only for a timestamped record type
//   14  4  update timestamp     }
//   10 or 18: optional-key bits, one byte per 8 optional keys
//   set pointers, member pointers, data fields at their dictionary offsets.
// The data fields hold the caller's bytes as given (host order).
#pragma once

#include <cstdint>

#include "engine/dbtype.h"

// ---- Slot layout -------------------------------------------------------------
inline constexpr int SLOT_RID = 0;
inline constexpr int SLOT_DBA = 2;
inline constexpr int SLOT_CRTS = SLOT_DBA + DBA_SIZE;
inline constexpr int SLOT_UPTS = SLOT_CRTS + 4;
inline constexpr int SLOT_OPTKEYS = SLOT_CRTS;         // untimestamped type
inline constexpr int SLOT_OPTKEYS_TS = SLOT_CRTS + 8;  // timestamped type

// A record type with a compound key carries this record flag.
inline constexpr std::int16_t RT_COMKEY = 0x0010;

// Set pointer, in the owner's slot.  Stored: total (A), first (A), last (A),
// timestamp (4, timestamped sets only); A = DBA_SIZE.
inline constexpr int SETPSIZE = 3 * DBA_SIZE;
inline constexpr int SETPSIZE_TS = SETPSIZE + 4;
struct SET_PTR {
    std::int64_t total;
    DB_ADDR first;
    DB_ADDR last;
    std::uint32_t timestamp;
};

// Member pointer, in the member's slot.  Stored: owner (A), prev (A), next (A).
inline constexpr int MEMPSIZE = 3 * DBA_SIZE;
struct MEM_PTR {
    DB_ADDR owner;
    DB_ADDR prev;
    DB_ADDR next;
};

// ---- Module state --------------------------------------------------------------
extern const DB_ADDR zap_dba;  // the null address
extern int rlb_status;         // 8 / 9: record-lock bit of the last record read
extern int struct_key_chk;     // 1: r_pfld keeps the enclosing group's key
extern char* crloc;            // slot image of the current record while a call works on it

// ---- Slot routines -------------------------------------------------------------
// All return the status they leave in db_status.
int r_gfld(const FIELD_ENTRY* fld, const char* rec, char* data);
int r_pfld(int field, const FIELD_ENTRY* fld, char* rec, const char* data, DB_ADDR dba);
int r_chkfld(int field, const FIELD_ENTRY* fld, const char* rec, const char* data);
int r_gmem(int set, const char* rec, MEM_PTR* mem);
int r_pmem(int set, char* rec, const MEM_PTR* mem);
int r_gset(int set, const char* rec, SET_PTR* setp);
int r_pset(int set, char* rec, const SET_PTR* setp);
int r_smem(DB_ADDR dba, int set);
int r_setopt(const FIELD_ENTRY* fld, char* rec);
int r_clropt(const FIELD_ENTRY* fld, char* rec);
int r_tstopt(const FIELD_ENTRY* fld, const char* rec);
int r_delrec(int rt, DB_ADDR dba);

// ---- Dictionary number checks (current database) ---------------------------------
// Out pointers may be null.
int nrec_check(int rec, int* rec_num, RECORD_ENTRY** rec_ptr);
int nset_check(int nset, int* set_num, SET_ENTRY** set_ptr);
int nfld_check(long nfld, int* rec_num, int* fld_num, RECORD_ENTRY** rec_ptr,
               FIELD_ENTRY** fld_ptr);

// ---- Comparison and addresses -------------------------------------------------------
// Negative, 0 or positive as a sorts before, with or after b.  Integer data
// fields compare in the host's order.
int fldcmp(const FIELD_ENTRY* fld, const char* a, const char* b);
// Difference of two unaligned big-endian 16-bit values.
int SHORTcmp(const char* a, const char* b);
// Two unaligned host-order addresses: file difference, else -1, 0, 1 by slot.
int ADDRcmp(const DB_ADDR* a, const DB_ADDR* b);
int dba_cmp(DB_ADDR a, DB_ADDR b);
int null_dba(const void* dba);
// 0 when the address names a slot in use or deleted below the file's next
// unused slot; else -6.
int check_dba(DB_ADDR dba);

// ---- Small helpers ------------------------------------------------------------------------
// Record id of a slot image with the lock bit masked (negative for a deleted slot).
inline int slot_rid(const char* rec) {
    auto rid = static_cast<std::int16_t>(get_be16(rec + SLOT_RID));
    return rid < 0 ? rid : (rid & ~0x4000);
}
inline DB_ADDR slot_dba(const char* rec) {
    return get_dba(rec + SLOT_DBA);
}
// Element count of an array field (1 when it has no dimension).
int fld_elements(const FIELD_ENTRY* fld);
// The caller's field number (r * 1000 + f) of a task-wide field index.
long fld_number(int field);
