// The segment side of the lock manager: the segment mutex with its takeover
// from a dead holder, the timed wait for grants, wake-ups and the detection of
// dead processes.  The lock-manager operations of lm.h use these.
#pragma once

#include <pthread.h>

#include "lm.h"

// Takes the segment mutex.  login != 0 while logging in (then a dead holder
// is taken over).  0; 5 when the tables were found abandoned and the login
// must set them up again; -901 on failure (reported).
int shm_lock(lm_handle* h, int login);
// Gives it back: 0 or -901.
int shm_unlock(lm_handle* h);
// Waits on a condition of the segment for at most the given milliseconds,
// releasing the mutex meanwhile: 0 or -901.
int shm_sleep(lm_handle* h, pthread_cond_t* cond, int milliseconds);
// Signals the wake-up condition of a user slot: 0 or -901.
int shm_wakeup(lm_handle* h, int user);

// Whether a process lives ("/proc/<pid>" exists and it is no zombie).
bool shm_is_live_process(int pid);
// Whether any user slot in use names a process that is gone.
bool find_dead_users(lm_handle* h);
// Logs out every user whose process is gone (mutex held).
void clean_dead_users(lm_handle* h);
// find_dead_users, then clean_dead_users when there are any (mutex held).
void handle_dead_users(lm_handle* h);
// Whether a user slot in use belongs to another live process.
bool shm_check_for_live_users(lm_handle* h);

// Process-wide settings read at the first login: SMLM_DEADUSER_FACTOR (4) and
// SMLM_QUORL_INIT_TIME (2 seconds).
int lm_deaduser_factor();
int lm_quorl_init_time();
