// Internals of opening and closing: path rules, settings from the
// environment, the country table, the dictionary reader and the table
// bookkeeping shared by open and close.
//
// This header owns the steps that dt_open / dt_iopen / dt_close /
// dt_iclose are made of and the globals that carry the table totals across
// one open (`old_no_of_dbs`, `old_size_*`).  Only engine code includes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dbstate.h"

// ---- Settings and paths -------------------------------------------------------------
int initenv();
// con_dbd / con_dbf return -35 unreported (the caller reports it).
int con_dbd(char* path_str, const char* dbname, const char* dbdpath_elem);  // path_str: PATHLEN
int con_dbf(char* path_str, const char* dbfile, const char* dbname, const char* dbfpath_elem);
int prefix_dbwdir(char* path);  // path: PATHLEN bytes
const char* strip_dbwdir(const char* path);
const char* get_element(const char* list, int n);  // static buffer, null for none
const char* remfile(const char* name);             // static buffer, null for none
void vpathcpy(char* dst, const char* src, std::size_t size);

// Country table.
int ctb_init();
int ctbl_alloc();
void ctbl_free();
int bgets(char* buf, int size, int fd);

// ---- Dictionary --------------------------------------------------------------------
extern int old_no_of_dbs;
extern int old_size_ft, old_size_rt, old_size_fd, old_size_st, old_size_mt, old_size_srt,
    old_size_kt;
int inittab();
int initcurr();

// ---- Open and close steps ----------------------------------------------------------
int dupid_check();
int initdbt(const char* dbnames);
int initses();
// The task's lock-manager tables are gone (lm_login_lost: set up anew after a
// process died holding their mutex, or found damaged): every lock the task
// held went with them.  Its transaction is aborted, its locks forgotten and
// its cached pages dropped, and it logs in to the tables the file now holds,
// its files registered again.  DBE_LMSYNC (reported) when the new login
// stands; else the status of the failed login, and the next lock-manager
// call tries again.
int lm_relogin();
int recovery_check();
int roll_forward_check();
int recover_dead_user(const char* log_name);
int termses(int dbn);
int termfree(int dbn);
int free_dblocks(int dbn);
int bld_lock_tables();
// Grows *table from old_size to new_size bytes (new bytes cleared).
int alloc_table(void** table, std::size_t new_size, std::size_t old_size);
template <class T>
inline int alloc_table(T** table, std::size_t new_size, std::size_t old_size) {
    void* p = *table;
    int st = alloc_table(&p, new_size, old_size);
    *table = static_cast<T*>(p);
    return st;
}
// Removes entries first..last of a table of `total` entries of `size` bytes.
int free_table(void** table, int first, int last, int total, std::size_t size);
template <class T>
inline int free_table(T** table, int first, int last, int total) {
    void* p = *table;
    int st = free_table(&p, first, last, total, sizeof(T));
    *table = static_cast<T*>(p);
    return st;
}
