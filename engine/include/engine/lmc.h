// The engine's client calls into the lock manager, one per lock-manager
// operation, and the two settings calls made on each task (dt_lockmgr,
// dt_setkey with its key-value list).
//
// When the task runs without the lock manager the calls answer at once
// (see each call); otherwise they call the lock manager of engine/lm.h with
// the task's login handle.  A failure is reported through `dberr` and
// returned.
#pragma once

#include <cstddef>

struct TASK;

int lmc_login(const char* lockmgr, const char* userid,
              int* user_slot);  // 0 and slot untouched without
int lmc_logout(int user);
int lmc_dbopen(int user, unsigned char* req, std::size_t req_size, unsigned char* reply,
               std::size_t reply_size);
int lmc_dbclose(int user, unsigned char* req, std::size_t req_size);
int lmc_lock(int user, unsigned char* req, std::size_t req_size, unsigned char* reply,
             std::size_t reply_size);
int lmc_free(int user, unsigned char* req, std::size_t req_size);
int lmc_trcommit(int user, const char* path);
int lmc_trend(int user);
int lmc_settime(int user, int seconds);
int lmc_checkpoint(int user);
int lmc_recovered(int user);
int lmc_recovery_failed(int user);

// Names the quorl file and sizes its user table and queue (0: 128 each).
// The file table always has 128 slots, so `maxfiles` is taken but not used.
int dt_lockmgr(const char* name, int maxusers, int maxfiles, int maxqueue, TASK* task);
int dt_lockmgr(const char* name, int maxusers, int maxqueue, TASK* task);
int dt_setkey(long field, const void* value, TASK* task, int dbn);
int sk_free();
