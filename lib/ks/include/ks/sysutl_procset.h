// Process-wide settings that a threaded program must change carefully: the
// file-creation mask, the limit on open descriptors and a few descriptor
// operations.
//
// Umask: sysutl_umask_init reads the mask the process started with (the
// system initialisation calls it); a program may choose its mask once with
// sysutl_initialize_umask.  A temporary change is bracketed by
// sysutl_set_umask ... sysutl_restore_umask: the caller holds the umask lock
// in between, so no other thread creates a file under someone else's
// temporary mask, and raises are held back for the holder.
//
// Descriptors: the soft limit is raised towards 16,384 (never above the
// hard limit, and lowered to 16,384 when it is above).  Standard I/O streams
// of the original platform could only use descriptors 0 to 255, so sockets
// made by the system layer are moved to 256 or above (sysutl_dup_for_stdio).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdio>

void sysutl_umask_init();
// 0 when applied; 1 when a program umask was chosen already.  With add set,
// the current process umask is or-ed into mask.
int sysutl_initialize_umask(int add, mode_t mask);
// 0 with the process umask in *mask; 1 (and an error message) before any
// initialisation.
int sysutl_get_umask(mode_t* mask);
// 0 with the umask changed and the umask lock held by the caller, or 1.
int sysutl_set_umask(mode_t mask);
// Ends the change of sysutl_set_umask and releases the lock.
void sysutl_restore_umask();

inline constexpr int SYSUTL_TARGET_FDS = 16384;

// The count of descriptors the process may open, after raising the soft limit.
int sysutl_get_max_fds();
// The soft limit found before the first raise (0 until the limit was read);
// also stored through proc_fds when not null.
int sysutl_get_proc_fds(int* proc_fds);
// The soft limit sysutl_get_max_fds sets for the given soft and hard limits.
rlim_t sysutl_fds_target(rlim_t soft, rlim_t hard);

// Closes every open descriptor from lowest up; 0.
int sysutl_close_fds(int lowest);
// The two fall-backs of sysutl_close_fds, for a system without closefrom:
// through /proc/self/fd (0, or -1 when the directory cannot be read) and one
// by one up to the descriptor count.
int sysutl_close_fds_proc(int lowest);
void sysutl_close_fds_each(int lowest);

int sysutl_set_cloexec_file(int fd, int on);
int sysutl_set_socket_nonblocking(int fd, int on);
// A descriptor of 256 or above replacing fd (which is closed); fd itself when
// it cannot be moved; -1 when fd is unusable.
int sysutl_dup_for_stdio(int fd);

// A pipe whose read end (read_end set) or write end (clear) is close-on-exec;
// 0, or 1 with both elements -1.
int sysutl_pipe(int read_end, int fds[2]);
int sysutl_pipe_close(int fd);
int sysutl_fsync(int fd);
int sysutl_fsync_fptr(std::FILE* stream);
