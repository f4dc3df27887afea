// Server lock files: one process at a time holds a lock file (".pid",
// ".pid_admin"), an fcntl write lock on the whole file, which also holds the
// holder's process id as text.  The lock goes with the process (or with
// server_lock_clear); a file left behind by a process that died holds no
// lock and is taken over.
#pragma once

struct server_lock_rec;
using server_lock_h = server_lock_rec*;

// The result when another process holds the lock; *holder is its pid.
inline constexpr int SERVER_LOCK_HELD = -2;

// Takes the lock on the file (made with mode 0644 when missing, never
// through a link, and only a plain file of one name: a second name of a
// file elsewhere, a fifo or a device is refused with EPERM): 0 with the
// handle; SERVER_LOCK_HELD with the holder's
// pid in *holder; -1 with errno for any other failure.
int server_lock_set(const char* path, int* holder, server_lock_h* handle);
// Releases the lock and the handle (null is ignored); the file stays.
void server_lock_clear(server_lock_h handle);
