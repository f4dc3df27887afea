// The record engine's call interface: tasks, the status of the last call and
// the error callback, settings, opening and closing databases, file
// maintenance and initialisation, and the page cache's sizes, statistics and
// callback.
//
// Every call takes its own arguments, then the task handle (null: the
// current task), then, where it acts on one database, the database number
// (CURR_DB the current one, else 0 and up in the order of opening).  Every
// call returns the status and leaves it in db_status (engine/dbstatus.h).
// Record, key, set, lock and transaction calls have their own headers
// (engine/record.h, key.h, set.h, lock.h, trans.h).
#pragma once

#include <cstdint>

#include "engine/dbstatus.h"
#include "engine/dbtype.h"

// ---- Tasks ---------------------------------------------------------------------------
// A task is one independent engine context (its databases, locks and
// transaction).  The handle's first word points to the task's state block;
// the second is carried along untouched.
struct ENGINE_STATE;
struct TASK {
    ENGINE_STATE* v;
    void* q;
};

int dt_opentask(TASK* task);
int dt_closetask(TASK* task);  // -48 while a database is open in it

// Database-number selector: the current (default) database.
inline constexpr int CURR_DB = -1;

// Status of the last engine call (process-wide).
extern int db_status;

// Error callback: called with the status and its text instead of printing
// the engine's error line.  A null callback removes it.
using dberr_callback = void (*)(int status, const char* text);
int dt_set_dberr(dberr_callback fn, TASK* task);
// Lock-wait timeout of the task in seconds.
int dt_timeout(int timeout, TASK* task);

// ---- Settings ----------------------------------------------------------------------
int dt_dbdpath(const char* path, TASK* task);
int dt_dbwdir(const char* dir, TASK* task);
int dt_dblog(const char* name, TASK* task);
int dt_dbuserid(const char* id, TASK* task);
int dt_checkid(const char* id, TASK* task);
int dt_ctbpath(const char* dir, TASK* task);
int dt_setfiles(int limit, TASK* task);
int dt_settafvars(int delay, int count, TASK* task);
int d_setpages(int dbpgs, int ixpgs);
int dt_on_opt(int bits, TASK* task);
int dt_off_opt(int bits, TASK* task);
int dt_mapchar(unsigned char inchar, unsigned char outchar, const char* sort_str,
               unsigned char subsort, TASK* task);
// Names the lock manager's file and sizes its user table and queue (0: 128
// each).  The file table always has 128 slots, so `maxfiles` is taken but not
// used.
int dt_lockmgr(const char* name, int maxusers, int maxfiles, int maxqueue, TASK* task);
int dt_lockmgr(const char* name, int maxusers, int maxqueue, TASK* task);

// ---- Open and close ----------------------------------------------------------------
// Names separated by ';'; mode letters: 's' shared, 'x' exclusive (lock
// manager), 'o' 'n' 't' one user, 'c' one user without the recovery check.
int dt_open(const char* dbnames, const char* mode, TASK* task);
int dt_iopen(const char* dbnames, TASK* task);
int dt_close(TASK* task);
int dt_iclose(TASK* task, int dbn);
int dt_closeall(TASK* task);

// ---- Files --------------------------------------------------------------------------
int dt_syncfiles(TASK* task);
int dt_isyncfiles(TASK* task, int dbn);
int dt_renfile(const char* dbn_name, std::int16_t fno, const char* fnm, TASK* task);
int dt_renclean(TASK* task);

struct DB_FILESTATS {
    char name[1024];         // last component of the file's path
    std::int32_t kind;       // 1 data file, 2 key file
    std::int64_t allocated;  // slots or nodes the present size holds
    std::int64_t in_use;     // slots or nodes in use
    std::int64_t max;        // most the file can hold
};
int dt_getdbfilestats(const char* fname, DB_FILESTATS* stats, int dbn);

// ---- Page cache --------------------------------------------------------------------
// Statistics of data-page lookups and the one process-wide callback, called
// as fn(handle, 0, file, page) when a page is about to be read after a miss
// and fn(handle, 1, file, page) after a page was written to its file.
using cache_callback = void (*)(void* handle, int kind, int file, std::int64_t page);
void d_zerocachestats();
int d_getcachestats(int* accesses, int* redundant, int* misses);
int d_cachecallback(cache_callback fn, void* handle);

// ---- Initialisation -----------------------------------------------------------------
int dt_initialize(TASK* task, int dbn);
int dt_initfile(std::int16_t fno, TASK* task, int dbn);
