// Internal glue of the transaction layer: how its modules (transactions,
// overflow file, activity file, journal, recovery) reach the task state
// block, both their own part of it and the parts that the files layer owns
// (options, paths, file table, page-zero table, database table).  Keeping
// every such access behind these few calls lets that code stay free of the
// task record's layout.  Implemented in trans_glue.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "tx_state.h"

namespace txs {

tx_task_state& T();  // this task's transaction-layer block

int opts();                 // option bits of the current task
int task_opts(TASK* task);  // option bits of a task, read without making it current
bool db_is_open();          // the task has a database open
bool shared();              // open shared through the lock manager
bool in_trans();            // a transaction id is set
const char* trans_id();
void set_trans_id(const char* id);  // at most 20 characters are kept
void clear_trans_id();
bool lm_in_use();
int lm_user();  // the task's lock-manager user slot

const char* userid();  // the engine user id
const char* dblog();   // the overflow-file setting (DBLOG)

const char* taf_path();
// The forcings file through which the processes of the database share the
// forcings of its journal and activity file, and wait for activity entries:
// beside the activity file.
std::string frc_path();
const char* tjf_path();
const char* tcf_path();
int taf_retry_delay();  // milliseconds
int taf_retry_count();

// A path of an engine file: relative names are taken against the working
// directory; absolute ones stay.
std::string with_wdir(const char* path);
// The name without the working-directory prefix (as stored in the overflow
// and checkpoint files).
std::string without_wdir(const char* path);

// File table of the task (database files 0..nfiles()-1; the overflow file's
// entry is number nfiles()).
int nfiles();
const char* fname(int f);
int fpgsize(int f);
int fspp(int f);  // slots per page (data files)
int fslotsize(int f);
char ftype(int f);  // 'd' data, 'k' key, 'o' overflow
bool fflag(int f, unsigned bit);
void set_fflag(int f, unsigned bit, bool on);
int fdesc(int f);  // descriptor of an open file, -1 closed
int max_pgsize();  // largest page size of the task's files

// The overflow file's entry, behind the database files (number nfiles()).
const char* ovf_path();
// Makes the entry describe the overflow file at path (closed, type 'o',
// one 1024-byte slot per 1024-byte page).
void set_ovf_entry(const char* path, int page_size);
// The 20 stored bytes of a file's page-zero entry.
void pgzero_record(int f, unsigned char out[OVF_PZ_SIZE]);

// The current database's first file and file count.
int db_first();
int db_nfiles();
// First file and file count of database dbn; false when there is none.
bool db_files(int dbn, int& first, int& count);

// File-system block size of an open descriptor (engine rules: 512 at least,
// powers of two only).
int fsblock(int fd, long& size);
// The database address a record slot holds as its own.
std::uint64_t slot_dba(const void* slot);

inline constexpr unsigned FILE_WRITTEN = 0x1;    // written since the last commit
inline constexpr unsigned FILE_JOURNALED = 0x8;  // named in this transaction's FILES entry

inline constexpr int OPT_RECOVERABLE = 0x2;
inline constexpr int OPT_TRACE = 0x4;
inline constexpr int OPT_SYNC = 0x10;
inline constexpr int OPT_CLOSE = 0x20;
inline constexpr int OPT_JOURNAL = 0x100;
inline constexpr int OPT_READONLY = 0x800;

// Calls the commit test hook, when one is installed.
void hook(int step);

// Reports a broken invariant of the task's own transaction state and stops
// the process: nothing sound can follow.
[[noreturn]] void invariant(const char* what);

}  // namespace txs
