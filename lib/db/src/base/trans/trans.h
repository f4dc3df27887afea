// Transactions of a handle, the persistent area locks and the deadman.
//
// A transaction locks one of two lock areas as a whole: area 1 the objects
// and every other record, area 2 the per-view link counts.  An update
// transaction is an engine transaction under an intent lock on area 1 that
// becomes a write lock at commit (a write lock at once on area 2); a read
// transaction is a read lock.  While the deadman is on, a one-second tick of
// the main thread's event loop counts the idle seconds of a handle that
// holds a transaction and aborts the transaction when the deadman time runs
// out; later data calls then answer 1 until the caller ends, aborts or
// starts a transaction.  The public calls are in db/db.h, their frames in
// base/frame/trans_calls.cpp.
#pragma once

struct db_handle;

// The implicit read transaction of a read call: without the handle checks
// and the feature-level refresh.  0, 4, 11 or 1 (8 after a dbid miss).
int db_start_trans_piggy(db_handle* h, int kind, int area);

// Internal steps (raise the database exception on engine errors).
int db__trans_start(db_handle* h, int kind, int area, int refresh);
int db__trans_abort(db_handle* h);
// Commits (an update transaction) or ends (a read transaction) what the
// handle holds; DB_OK, or DB_LOCK_TIMEOUT when the commit's write lock could
// not be had (the transaction stays open for the caller to abort).
int db__trans_end(db_handle* h);
// After a commit (no transaction open): waits for the checkpoint that an
// area lock of the transaction asked for, when it did.
void db__trans_checkpoint_wait(db_handle* h);
// Locks the area in the mode with one attempt: nonzero when granted.
int db__trans_lock_area(db_handle* h, int area, char mode);

// Deadman.
void db__deadman_start(db_handle* h);
void db__deadman_cancel(db_handle* h);

// Test support: the lock-wait time handed to the engine in place of the
// db.conf setting (which takes nothing under 240 seconds); negative: the
// setting.
void db_trans_set_lock_timeout_for_test(int seconds);
