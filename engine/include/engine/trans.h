// Transactions of the record engine: begin, commit and abort, checkpoint
// requests, the journal's checkpoint limit and the trace hooks.
//
// A transaction's changes reach the database files all or nothing, also
// when the process or the host dies in the middle of a commit.  Every call
// takes the task handle (null: the current task) last and returns the
// status it leaves in db_status.
#pragma once

struct TASK;

int dt_trbegin(const char* tid, TASK* task);  // at most 20 characters of tid are kept
int dt_trend(TASK* task);
int dt_trabort(TASK* task);
int dt_checkpoint(TASK* task);
int dt_settjfsize(long long limit, TASK* task);
int d_tron();
int d_troff();
int d_trmark();
int d_trbound();
int d_trlog();
