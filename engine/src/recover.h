// Auto-recovery: the replay of an overflow file named in the activity file,
// for a process that died after its commit point.
#pragma once

struct TASK;

// Replays an overflow file into the database files.  A damaged file that
// the journal cannot stand in for is refused with a status (DBE_TAFERR)
// that names it and what to do; any other failure ends the process.  The
// entry stays for the next process either way.
int dt_recover(const char* path, TASK* task);
// The replay itself: 0, or the failure status (the entry stays); *refused
// tells a refusal of a damaged file from other failures.
int recover(const char* path, bool* refused = nullptr);
