// The engine's in-memory tables: the seven task-wide dictionary tables
// (file, record, field, set, member, sort and key entries), the database
// table and scan position entries, the page-zero entry, the descriptor
// table entry, the country table, the engine list with the rename and
// key-list entries, and the byte helpers of the engine's big-endian
// structures.
//
// The in-memory entries hold host-order integers; the ".dbd" file holds them
// big-endian and the reader converts.  All cross-references (file, record,
// field, set, member, sort and key indexes) are task-wide once a database is
// open.
#pragma once

#include <cstdint>

#include "engine/dbtype.h"

// ---- Dictionary ------------------------------------------------------------
inline constexpr int DBD_VERSION_LEN = 6;  // "V3.00" and a NUL
inline constexpr int DBD_HEADER_SIZE = 22;
inline constexpr int FILENMLEN = 1026;  // file name field of a file entry
inline constexpr int DBD_FILE_ENTRY_SIZE = 1038;
inline constexpr int DBD_RECORD_ENTRY_SIZE = 12;
inline constexpr int DBD_FIELD_ENTRY_SIZE = 20;
inline constexpr int DBD_SET_ENTRY_SIZE = 12;
inline constexpr int DBD_MEMBER_ENTRY_SIZE = 8;
inline constexpr int DBD_SORT_ENTRY_SIZE = 4;
inline constexpr int DBD_KEY_ENTRY_SIZE = 8;

// Accepted version texts.
extern const char* const compat_dbd[];
extern const int size_compat;

// File entry.  ft_desc and ft_status are run-time state.
struct FILE_ENTRY {
    char ft_name[FILENMLEN];  // completed path once open
    std::int16_t ft_desc;     // descriptor, -1 closed
    char ft_status;           // 'c' closed, 'o' open
    char ft_type;             // 'd' data, 'k' key, 'o' overflow
    std::int16_t ft_slots;    // slots per page (key files: slots per node)
    std::int16_t ft_slsize;   // slot size
    std::int16_t ft_pgsize;   // page size
    std::int16_t ft_flags;    // FT_* bits
};
inline constexpr std::int16_t FT_WRITTEN = 0x0001;    // written since last forced to disk
inline constexpr std::int16_t FT_STATIC = 0x0002;     // may be read without a lock
inline constexpr std::int16_t FT_JOURNALED = 0x0008;  // named in this transaction's journal

inline constexpr char DATA_FILE = 'd';
inline constexpr char KEY_FILE = 'k';
inline constexpr char OVFL_FILE = 'o';

// Record entry.
struct RECORD_ENTRY {
    std::int16_t rt_file;    // data file
    std::int16_t rt_len;     // slot length used by the record type, header included
    std::int16_t rt_data;    // offset of the record's data in the slot
    std::int16_t rt_fields;  // first field entry
    std::int16_t rt_fdtot;   // number of fields; -1 marks the system record
    std::int16_t rt_flags;   // RT_TIMESTAMP
};
inline constexpr std::int16_t RT_TIMESTAMP = 0x0001;

// Field entry.
struct FIELD_ENTRY {
    char fd_key;              // 'n' not a key, 'd' duplicates, 'u' unique
    char fd_type;             // 'c' 's' 'i' 'l' 'f' 'F' 'd' 'g' 'k'
    std::int16_t fd_len;      // length in bytes
    std::int16_t fd_dim[3];   // array dimensions, 0 = none
    std::int16_t fd_keyfile;  // key file (keys only)
    std::int16_t fd_keyno;    // task-wide key number (keys only)
    std::int16_t fd_ptr;      // offset in the slot; compound key: first key entry
    std::int16_t fd_rec;      // record entry
    std::uint16_t fd_flags;   // FD_* bits; bits 10..15 optional key number
};
inline constexpr char NOKEY = 'n';
inline constexpr char DUPLICATES = 'd';
inline constexpr char UNIQUE = 'u';
inline constexpr char COMKEY = 'k';
inline constexpr char GROUPED = 'g';
inline constexpr std::uint16_t FD_SORTFLD = 0x0001;
inline constexpr std::uint16_t FD_STRUCTFLD = 0x0002;
inline constexpr std::uint16_t FD_UNSIGNED = 0x0004;
inline constexpr std::uint16_t FD_COMKEYED = 0x0010;
inline constexpr int FD_OPTKEY_SHIFT = 10;
inline constexpr std::uint16_t FD_OPTKEY_MASK = 0xFC00;
constexpr int fd_optkey(const FIELD_ENTRY& f) {
    return (f.fd_flags & FD_OPTKEY_MASK) >> FD_OPTKEY_SHIFT;
}

// Set entry.
struct SET_ENTRY {
    std::int16_t st_order;    // 'f' 'l' 'n' 'a' 'd'
    std::int16_t st_own_rt;   // owner record entry
    std::int16_t st_own_ptr;  // offset of the owner pointer in the owner's slot
    std::int16_t st_members;  // first member entry
    std::int16_t st_memtot;   // number of member entries
    std::int16_t st_flags;    // ST_TIMESTAMP
};
inline constexpr std::int16_t ST_TIMESTAMP = 0x0001;

// Member entry.
struct MEMBER_ENTRY {
    std::int16_t mt_record;    // member record entry
    std::int16_t mt_mem_ptr;   // offset of the member pointer in the member's slot
    std::int16_t mt_sort_fld;  // first sort entry
    std::int16_t mt_totsf;     // number of sort entries
};

// Sort entry.
struct SORT_ENTRY {
    std::int16_t se_fld;  // field entry
    std::int16_t se_set;  // set entry
};

// Key entry: one component of a compound key.
struct KEY_ENTRY {
    std::int16_t kt_key;    // the compound key's field entry
    std::int16_t kt_field;  // component field entry
    std::int16_t kt_ptr;    // offset of the component in the key value
    std::int16_t kt_sort;   // 'd' (100) descending, otherwise ascending
};

// ---- Database table ----------------------------------------------------------
inline constexpr int DBNMLEN = 12;  // name: at most 11 characters and a NUL
inline constexpr int DBDIRLEN = 1024 - DBNMLEN;

struct DB_ENTRY {
    char db_name[DBNMLEN];
    char db_path[DBDIRLEN];             // directory: empty or ending in '/' or ':'
    DB_ADDR sysdba;                     // system record, 0 when none
    DB_ADDR curr_dbt_rec;               // saved current record while not current
    std::int16_t Page_size;             // page size of the dictionary header
    std::int16_t Size_ft, ft_offset;    // files: count and first task-wide index
    std::int16_t Size_rt, rt_offset;    // records
    std::int16_t Size_fd, fd_offset;    // fields
    std::int16_t Size_st, st_offset;    // sets
    std::int16_t Size_mt, mt_offset;    // members
    std::int16_t Size_srt, srt_offset;  // sort entries
    std::int16_t Size_kt, kt_offset;    // key entries
    std::int16_t key_offset;            // key-number base: key fields of earlier databases
};

// Scan position of one database.
struct RN_ENTRY {
    std::int16_t rn_type;  // record type being scanned, -1 none
    DB_ADDR rn_dba;        // last record scanned
};

// ---- Page zero ---------------------------------------------------------------
// Stored as the first bytes of every data and key file, big-endian:
// delete-chain head, next unused slot or node (DBA_SIZE bytes each: 8, or 4
// in the 32-bit build), timestamp counter (4); then, written once at
// creation, the creation time (4), a zero word (4) and the version text.
// The version text lies at 28 in the ordinary layout and at 20 in the 32-bit
// one, so neither build takes the other's files for its own.
inline constexpr int PGZEROSZ = 2 * DBA_SIZE + 4;
inline constexpr int PZ_CRTIME = PGZEROSZ;
inline constexpr int PZ_VERSION_AT = PGZEROSZ + 8;
inline constexpr char PZ_VERSION[] = "db_TARVO Version 3.20";
inline constexpr int PZ_HEAD = PZ_VERSION_AT + static_cast<int>(sizeof PZ_VERSION);

// Allocation limits of a data or key file: the highest slot or node number,
// and the largest byte offset its pages may reach (overflow positions and
// journal offsets of the 32-bit build are 4 bytes).
inline constexpr std::int64_t DB_SLOT_MAX =
    DBA_SIZE == 4 ? (std::int64_t{1} << 24) - 1 : (std::int64_t{1} << 56) - 4;
inline constexpr std::int64_t DB_OFFSET_MAX =
    DBA_SIZE == 4 ? std::int64_t{UINT32_MAX} : std::int64_t{INT64_MAX};

// Pages that page zero's next unused number may count beyond the file's
// end when a file is first read: pages of one flush that a host stopping
// between its writes never wrote.  Nothing orders page zero's write before
// the pages' on the disk itself, so a flush may lose as many pages as a
// cache holds: 16,384 by default, four times that here, which still tells
// a changed high byte of the count (of either address width).  More than
// that is a damaged page zero.
inline constexpr std::int64_t DIO_PZ_PAGES_PAST_END = 65536;

struct PGZERO {
    std::int64_t pz_dchain;  // data: first deleted slot (0 none); key: first free node (-1 none)
    std::int64_t pz_next;    // next unused slot or node; 0 = page zero not read yet
    std::uint32_t pz_timestamp;
    std::int32_t pz_modified;
};

// ---- Descriptor table ----------------------------------------------------------
struct DESC_ENTRY {
    std::int32_t file;  // owning file number, -1 free
    std::int32_t used;  // clock's used mark
};

// ---- Country table ---------------------------------------------------------------
struct CNTRY_TBL {
    unsigned char out_chr;   // mapped character
    unsigned char sort_as1;  // first sort character, 0 = itself
    unsigned char sort_as2;  // second sort character, 0 = itself
    unsigned char sub_sort;  // sub-sort value
};
inline constexpr int CTBNAME_LEN = 256;

// ---- Engine list -----------------------------------------------------------------
struct LL_ELEM {
    LL_ELEM* next;
    void* elem;
};
struct llist {
    LL_ELEM* head;
    LL_ELEM* tail;
    LL_ELEM* curr;
};

// Rename list entry (dt_renfile).
struct REN_ENTRY {
    char* ren_db_name;
    char* file_name;
    std::int16_t file_no;
};

// Key list entry (dt_setkey): a copy of the value in field length + 1 bytes.
struct SK_ENTRY {
    std::int16_t sk_fld;  // task-wide field index
    char* sk_val;
};

// ---- Byte helpers for the engine's big-endian structures ---------------------------
inline std::uint16_t get_be16(const void* p) {
    auto* b = static_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
inline std::uint32_t get_be32(const void* p) {
    auto* b = static_cast<const unsigned char*>(p);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
}
inline std::uint64_t get_be64(const void* p) {
    auto* b = static_cast<const unsigned char*>(p);
    return (std::uint64_t{get_be32(b)} << 32) | get_be32(b + 4);
}
inline void put_be16(void* p, std::uint16_t v) {
    auto* b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v >> 8);
    b[1] = static_cast<unsigned char>(v);
}
inline void put_be32(void* p, std::uint32_t v) {
    auto* b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v >> 24);
    b[1] = static_cast<unsigned char>(v >> 16);
    b[2] = static_cast<unsigned char>(v >> 8);
    b[3] = static_cast<unsigned char>(v);
}
inline void put_be64(void* p, std::uint64_t v) {
    auto* b = static_cast<unsigned char*>(p);
    put_be32(b, static_cast<std::uint32_t>(v >> 32));
    put_be32(b + 4, static_cast<std::uint32_t>(v));
}

// A stored database address (DBA_SIZE bytes, big-endian).
inline DB_ADDR get_dba(const void* p) {
    if constexpr (DBA_SIZE == 4) return get_be32(p);
    return get_be64(p);
}
inline void put_dba(void* p, DB_ADDR v) {
    if constexpr (DBA_SIZE == 4)
        put_be32(p, static_cast<std::uint32_t>(v));
    else
        put_be64(p, v);
}
// A stored signed slot, node or count number (DBA_SIZE bytes, big-endian;
// -1 marks "none" where a node number is kept).
inline std::int64_t get_dbnum(const void* p) {
    if constexpr (DBA_SIZE == 4) return static_cast<std::int32_t>(get_be32(p));
    return static_cast<std::int64_t>(get_be64(p));
}
inline void put_dbnum(void* p, std::int64_t v) {
    put_dba(p, static_cast<DB_ADDR>(v));
}
