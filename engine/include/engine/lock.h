// Lock calls of the record engine: locking record types, sets and key
// fields (all requests of one call or none), reading their lock state,
// freeing them, and the record lock bits.
//
// Every call takes the task handle (null: the current task) and the
// database number (-1 the current one) last, and returns the status it
// leaves in db_status: 5 when the lock manager did not grant the locks in
// time.  A database open without the lock manager grants every lock at
// once.
#pragma once

// Lock request of dt_lock.
struct LOCK_REQUEST {
    int item;   // 10000 + record type, 20000 + set, 30000 + field
    char type;  // 'r' read, 'w' write, 'x' exclusive, 'i' intent, 'k' keep
};

struct TASK;
int dt_lock(int count, LOCK_REQUEST* requests, TASK* task, int dbn);
int dt_reclock(int rec, char kind, TASK* task, int dbn);
int dt_setlock(int set, char kind, TASK* task, int dbn);
int dt_keylock(int field, char kind, TASK* task, int dbn);
int dt_reclstat(int rec, char* kind, TASK* task, int dbn);
int dt_setlstat(int set, char* kind, TASK* task, int dbn);
int dt_keylstat(int field, char* kind, TASK* task, int dbn);
int dt_recfree(int rec, TASK* task, int dbn);
int dt_setfree(int set, TASK* task, int dbn);
int dt_keyfree(int field, TASK* task, int dbn);
int dt_freeall(TASK* task);
int dt_rlbset(TASK* task, int dbn);
int dt_rlbclr(TASK* task, int dbn);
int dt_rlbtst(TASK* task, int dbn);
