// Public calls of the record engine's files layer: settings, opening and
// closing databases, file maintenance and initialisation.
//
// This header owns the dt_ / d_ calls that set up and tear down a task's
// databases.  Every call takes its own arguments, then the task handle
// (null: the current task), then, where it acts on one database, the
// database number (-1 the current one).  Every call returns the status and
// leaves it in db_status.  Record, key, set, lock and transaction calls have
// their own headers (engine/record.h, key.h, set.h, lock.h, trans.h).
#pragma once

#include <cstdint>

#include "engine/dbcall.h"
#include "engine/dbstate.h"
#include "engine/dbstatus.h"
#include "engine/dbtype.h"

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

// ---- Initialisation -----------------------------------------------------------------
int dt_initialize(TASK* task, int dbn);
int dt_initfile(std::int16_t fno, TASK* task, int dbn);
