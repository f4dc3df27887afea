// The engine's client calls into the lock manager, one per lock-manager
// operation, and the key-value list of dt_setkey (the settings calls
// dt_lockmgr and dt_setkey themselves are public: engine/engine.h and
// engine/record.h).
//
// When the task runs without the lock manager the calls answer at once
// (see each call); otherwise they call the lock manager of lm.h with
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
// Whether the task's login is lost (lm_login_lost), or a new login is due.
bool lmc_login_lost();

// Frees the task's key-value list (at close).
int sk_free();
