// Program logs and daemon logging.
//
// A program log is opened for one entry: between imsg_start_log and
// imsg_end_log every message goes to the log file (with the subsystem form
// of the prefix) instead of the screen.  The file is locked for the entry, so
// entries of several processes never interleave; a log that is a symbolic
// link, cannot be opened or stays locked is replaced by the real standard
// error for that entry.
//
// A daemon log turns the process into a logging daemon: the message streams
// point at the log file, descriptors 1 and 2 become non-blocking pipes, and
// whatever is written to them is read back (imsg_drain_pipes, also run by
// every print) and copied into the log line by line with the prefix of its
// type.  The log is reopened by path an hour after each open, so a moved or
// removed log file is created anew.
//
// All state is process-wide and kept under ks_product_crit.
#pragma once

#include <cstdio>

// Starts a log entry in the file at path (the int is ignored); with header
// set the entry begins with the entry header (a blank line, 67 asterisks and
// the date, host, process id and user).  Returns the log stream.  Starting
// while an entry is open opens nothing; only the header is written.
std::FILE* imsg_start_log(const char* path, int ignored, int header);
std::FILE* imsg_start_log_file(const char* path, int ignored);
// Ends the open entry (the first end after any number of starts).
void imsg_end_log();
void imsg_end_log_file();
// The open entry's stream, or null.
std::FILE* imsg_log_stream();
// Non-zero while the open entry was started without its header.
int imsg_log_headerless();

// Becomes a logging daemon writing to path: 0, or -1 / the open failure.
int imsg_init_daemon(const char* path);
// Sends the message streams to the log without pipes: 0, or the failure.
int imsg_init_abe(const char* path);
// Opens or reopens the daemon log: 0 or -1.
int imsg_open_daemon(const char* path);
// Copies what waits in the pipes into the log (only in a daemon).
void imsg_drain_pipes();
void imsg_suspend_daemon_logging();
void imsg_resume_daemon_logging();
// Reopens the daemon log when its reopen time has passed.
void imsg_starting_process();
// Non-zero while the process is a logging daemon.
int imsg_am_daemon();
// Non-zero while a daemon's logging is suspended.
int imsg_daemon_suspended();
