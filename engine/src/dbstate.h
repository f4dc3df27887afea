// The engine state block (one per task).
//
// This header owns `ENGINE_STATE`, the record that holds everything of the
// engine that belongs to one task, and the process-wide globals of the call
// frame: `db_global` (the block of the task that is current), `Tarvotask`,
// `Orgtask`, `db_glob_init` (`db_status` and the task handle `TASK` are
// public, engine/engine.h).
// Each task keeps its state in its own block for its whole life; making a
// task current only points `db_global` at that block.  The block and every
// part embedded in it (`tx`, `key`, `lk`) are plain data (heap tables are
// raw pointers owned by the block), so a fresh one is made by zeroing.
//
// Embedded parts owned elsewhere:
//   tx  -- transaction layer (tx_state.h)
//   key -- key cursors (btree.h)
//   lk  -- the task's side of locking (lock_task.h)
#pragma once

#include <cstdint>

#include "btree.h"
#include "engine/engine.h"
#include "lock_task.h"
#include "tables.h"
#include "tx_state.h"

// Widths of the text settings; the setters' limits follow from them.
inline constexpr int USERIDLEN = 1025;
inline constexpr int PATHLEN = 1025;      // one path
inline constexpr int PATHLISTLEN = 2050;  // a ';'-separated path list
inline constexpr int LOGFILELEN = 1027;   // overflow-file name
inline constexpr int TRANSIDLEN = 21;

struct ENGINE_STATE {
    // Open state: 0 none, 1 shared through the lock manager, 2 exclusive or one-user.
    std::int32_t db_open;

    // Settings (dbset.cpp).
    char dbuserid[USERIDLEN];
    char dbdpath[PATHLISTLEN];  // dictionary path list
    char dbfpath[PATHLISTLEN];  // data-file path list
    char dbwdir[PATHLEN];       // working directory, ends in '/' when set
    char lockmgrn[PATHLEN];     // lock manager name
    char dbtaf[PATHLEN];        // activity-file path
    char dbtcf[PATHLEN];        // checkpoint-file path
    char dbtjf[PATHLEN];        // journal-file path

    // Transactions, activity file, journal and overflow file.
    tx_task_state tx;

    // Page-zero table: one entry per file of the task (pgzero_size allocated).
    PGZERO* pgzero;
    int pgzero_size;

    // Key cursors; key_total is the running count of key fields of the open
    // databases (the next database's key-number base).
    key_task_state key;
    std::int16_t key_total;

    std::int32_t dboptions;  // DBO_* bits, default 3

    llist ren_list;  // rename list (REN_ENTRY elements)

    std::int16_t page_size;  // largest page size of the open databases

    DB_ADDR curr_rec;   // current record, 0 none
    DB_ADDR* curr_own;  // per set (size_st)
    DB_ADDR* curr_mem;  // per set (size_st)

    std::int16_t ov_file;  // file-table index of the overflow file's entry

    // The seven task-wide dictionary tables and their totals.  file_table has
    // one spare entry (index size_ft) for the overflow file; file_ts is the
    // parallel per-file timestamp table.
    FILE_ENTRY* file_table;
    std::int16_t size_ft;
    std::uint32_t* file_ts;
    std::int32_t size_fts;
    RECORD_ENTRY* record_table;
    std::int16_t size_rt;
    SET_ENTRY* set_table;
    std::int16_t size_st;
    MEMBER_ENTRY* member_table;
    std::int16_t size_mt;
    SORT_ENTRY* sort_table;
    std::int16_t size_srt;
    FIELD_ENTRY* field_table;
    std::int16_t size_fd;
    KEY_ENTRY* key_table;
    std::int16_t size_kt;

    llist sk_list;  // key list of dt_setkey (SK_ENTRY elements)

    dberr_callback dberr_fn;  // error callback, null when none

    // Country table.
    CNTRY_TBL* ctbl;          // 256 entries when present
    std::int32_t ctbl_activ;  // 1 once loaded
    char ctbpath[PATHLEN];    // country-table directory

    // Timestamps (sized by size_st when in use).
    std::uint32_t cr_time;   // current-record timestamp
    std::uint32_t* co_time;  // owner timestamps per set
    std::uint32_t* cm_time;  // member timestamps per set
    std::uint32_t* cs_time;  // set timestamps per set
    std::int32_t db_tsrecs;  // some open record type is timestamped
    std::int32_t db_tssets;  // some open set is timestamped

    // Databases.
    std::int32_t curr_db;     // -1 none
    DB_ENTRY* curr_db_table;  // entry of the current database
    std::int32_t dflt_db;     // -1 none
    std::int16_t no_of_dbs;
    RN_ENTRY* rn_table;       // scan positions, one per database
    RN_ENTRY* curr_rn_table;  // entry of the current database
    DB_ENTRY* db_table;

    char db_trans_id[TRANSIDLEN];  // non-empty while a transaction is active

    char dblog[LOGFILELEN];  // overflow-file name (DBLOG / dt_dblog)

    // Lock state.
    std::int32_t
        db_lockdelay;  // seconds before repeating a request the lock manager was busy for (1)
    std::int32_t db_timeout;  // lock-wait timeout (10)
    std::int32_t db_lockmgr;  // lock manager in use (1)
    lock_task_state lk;

    // Descriptors (dio.h).
    DESC_ENTRY* desc_table;       // entries 0 .. desc_high
    std::int32_t max_open_files;  // open-file limit (8)
    std::int32_t cnt_open_files;  // database descriptors open
    std::int32_t last_file;       // clock position
    std::int32_t desc_high;       // highest covered descriptor (19)

    std::int32_t taf_delay;    // activity-file lock retry delay, ms (10)
    std::int32_t taf_retries;  // activity-file lock retry count (50)

    char db_mode;        // open mode kept: 's' or 'x'
    char db_mode_given;  // letter passed to the first open (0 none)
};

// ---- Process-wide frame state -------------------------------------------------
// The block of the current task.  `db_global` names it, so every engine
// routine works on the current task without knowing which one that is.
extern ENGINE_STATE* db_current;
#define db_global (*db_current)
extern ENGINE_STATE db_org_block;  // block of the initial task
extern TASK Tarvotask;             // handle of the current task
extern TASK Orgtask;               // handle of the initial task (its block is db_org_block)
extern int db_glob_init;           // the initial task has been set up

// Task list and switching (task.cpp).
extern TASK** Db_task_table;
extern int task_count;
int taskinit(ENGINE_STATE* block);
int task_switch(TASK* task);

// Shorthands for the current task's state.
inline bool db_in_trans() {
    return db_global.db_trans_id[0] != '\0';
}
inline bool db_shared() {
    return db_global.db_open == 1;
}
