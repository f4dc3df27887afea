// The common frame of every engine call, the reporters and small helpers.
//
// This header owns `db_enter` (make the task current, select the database),
// the reporters `dberr_code`, `dberr`, `dbout_code`, `dbautorec`, the
// engine's allocation routines and its singly linked list (the error
// callback and lock-wait timeout calls are public, engine/engine.h).  An
// engine routine never throws: it returns the status and leaves the first
// failure's status in `db_status`.
//
// A dt_ call is written:
//
//     int dt_something(int arg, TASK* task, int dbn) {
//         DB_ENTER(dbn, task);               // returns db_status on failure
//         ...
//         if (bad) return dberr_code(DBE_INVREC, 123, "");
//         return db_status;
//     }
#pragma once

#include <cstddef>

#include "dbstate.h"
#include "engine/dbstatus.h"

// Most reports carry no detail: an empty format is the normal case, not a
// slip, so the zero-length-format warning is off wherever the reporters are
// used.
#pragma GCC diagnostic ignored "-Wformat-zero-length"

// Database-number selectors of db_enter.
// (CURR_DB, the current database, is engine/engine.h's.)
inline constexpr int NO_DB = -2;  // select no database

// The frame.  Returns 0 or the failure status (already reported).
int db_enter_slow(int dbn, TASK* task);
// Most calls name the current task and the current database: the frame has
// nothing to do for them but clear the status, without a call of its own.
inline int db_enter(int dbn, TASK* task) {
    if (db_glob_init && (task == nullptr || (task->v != nullptr && task->v == Tarvotask.v))) {
        const ENGINE_STATE& g = db_global;
        int n = dbn == CURR_DB ? g.dflt_db : dbn;
        if (dbn == NO_DB || (g.no_of_dbs > 0 && n >= 0 && n < g.no_of_dbs && n == g.curr_db)) {
            db_status = 0;
            return 0;
        }
    }
    return db_enter_slow(dbn, task);
}

#define DB_ENTER(dbn, task)                                                                        \
    do {                                                                                           \
        if (db_enter((dbn), (task)) != 0) return db_status;                                        \
    } while (0)

// Reporter: for a negative status prints
//   "QXRDM%04d%c *** db_TARVO database error %d - %s[: detail]\n"
// to standard error (or calls the task's callback), keeps errno, stores the
// status (-916 is stored as 0) and returns what it stored.  Non-negative
// statuses are stored only.  `fmt` may be "" (no detail).
int dberr_code(int status, int msgno, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Reporter of the lock-manager client calls: standard output, no detail.
int dberr(int status);
// Prints "QXRDM%04d%c " + text + "\n" on standard output; type 2 "I",
// 1 "W", other "E".  Keeps errno.
void dbout_code(int msgno, int type, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Reports -918 (letter "I", message 498).
int dbautorec();

// ---- Memory -----------------------------------------------------------------------
void* d_alloc(std::size_t size);                      // uncleared, null when exhausted
void* d_calloc(std::size_t count, std::size_t size);  // cleared
void d_free_cell(void** cell);
template <class T>
inline void d_free(T** cell) {
    if (cell) {
        void* p = *cell;
        d_free_cell(&p);
        *cell = nullptr;
    }
}

// ---- Engine list -------------------------------------------------------------------
int ll_prepend(llist* list, void* elem);  // -904 (message 198) when a node cannot be made
int ll_append(llist* list, void* elem);
int ll_access(llist* list);  // resets the cursor; non-zero when not empty
void** ll_first(llist* list);
void** ll_next(llist* list);
void ll_free(llist* list);  // frees the nodes, never the elements
