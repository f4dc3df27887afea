// Internal glue of the transaction layer: how its modules reach the parts of
// the engine state block that the files layer owns (options, paths, file
// table, database table).  Keeping every such access behind these few calls
// lets the overflow, activity-file and journal code stay free of the task
// record's layout.  Implemented in trans_glue.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "tx_state.h"

namespace txs {

tx_task_state& tx();  // this task's transaction-layer block

int opts();       // option bits of the current task
bool in_trans();  // a transaction id is set
const char* trans_id();
bool lm_in_use();
int lm_user();  // the task's lock-manager user slot

const char* taf_path();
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
int max_pgsize();  // largest page size of the task's files

// The current database's first file and file count.
int db_first();
int db_nfiles();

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
