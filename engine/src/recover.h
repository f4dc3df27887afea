// Auto-recovery: the replay of an overflow file named in the activity file,
// for a process that died after its commit point.
#pragma once

struct TASK;

// Replays an overflow file into the database files; ends the process when
// the replay fails (the entry stays for the next process).
int dt_recover(const char* path, TASK* task);
// The replay itself: 0, or the failure status (the entry stays).
int recover(const char* path);
