// Seams between typed printing and the modules of the message layer that
// build on it: tracing, the program and daemon logs, the terminal, message
// formatting with test tagging and the capture log, date tokens and the
// command-line logger.
//
// Each hook is a function pointer.  The hooks of the modules in this library
// start at their routines (tracing, the logs, tagging, the terminal), so a
// program gets them whatever else it links; the command-line logger starts
// at a routine that does nothing and is assigned by the command-line
// history, which only programs using the parser link.  Tests may assign
// fakes.  The hooks are read without a lock, so they are not meant to change
// while other threads print.
//
// This header also exposes the pieces of typed printing that those modules
// share: the lock, the catalog lookup, the prefix format and the process-wide
// output state.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "ks/imsg.h"

struct zephthread_mutex;

// Recursive mutex record serialising the whole message layer.
extern zephthread_mutex ks_product_crit;

// ---- Hooks -----------------------------------------------------------------

// Tracing: non-zero when the subsystem is traced at the level
// (imsg_should_trace).
extern int (*imsg_hook_should_trace)(const char* subsys, int level);

// Program log: the open log's stream, or null while no log is open.
extern std::FILE* (*imsg_hook_log_stream)();
// Daemon logging: non-zero while the process is a logging daemon.
extern int (*imsg_hook_am_daemon)();
// Non-zero while a daemon's logging is suspended.
extern int (*imsg_hook_daemon_suspended)();
// Non-zero when the open log was started without an entry header (its
// messages then carry a time stamp each in a daemon).
extern int (*imsg_hook_log_headerless)();
// Reopens the daemon log when its reopen time has passed.
extern void (*imsg_hook_starting_process)();
// Copies what waits in the daemon's pipes into its log.
extern void (*imsg_hook_drain_pipes)();

// Test tagging and capture log: set-up from the environment at the message
// layer's initialisation.
extern void (*imsg_hook_init_tagging)();
// Formats the text of a message into buf (size bytes), as vsnprintf does:
// returns the length the whole text needs, or a negative value.  Called by
// the printing path, which may be tagged; table is null for a literal format
// (index -1).  Starts at imsg_format_print_text.
extern int (*imsg_hook_format_text)(char* buf, std::size_t size, const imsg_msg_table* table,
                                    int index, const char* format, va_list ap);

// Terminal: set-up at the message layer's initialisation.
extern void (*imsg_hook_init_term)();
// Emits a terminal attribute string on stream (imsg_term_put_attr: nothing
// while no terminal was set up).
enum imsg_term_attr {
    IMSG_TERM_EXIT_ATTRIBUTES = 0,
    IMSG_TERM_EXIT_STANDOUT = 1,
    IMSG_TERM_EXIT_UNDERLINE = 2,
    IMSG_TERM_ENTER_BOLD = 3,
    IMSG_TERM_ENTER_STANDOUT = 4,
    IMSG_TERM_ENTER_UNDERLINE = 5,
};
extern void (*imsg_hook_term_attr)(std::FILE* stream, imsg_term_attr attr);

// Date tokens: the current local time as a date-and-time token with
// microseconds in the default style, a heap string (freed with free), or
// null on failure.  Default: ISO 8601 from strftime.
extern char* (*imsg_hook_time_token)();

// Command-line logger: logs the new application name (called with the lock
// released when "ks/imsg" is traced at level 1).  Default: nothing.
extern void (*imsg_hook_log_cl_args)(const char* app_name);

// ---- Shared pieces of typed printing ---------------------------------------

// Runs the lazy initialisation of the message layer.
void imsg_init();

// The text of a table's message: the catalog's text (a per-thread copy,
// valid until the thread's next lookup) or the default text.  Null for a
// null table or an index outside 0 .. count-1.
const char* imsg_cat_extractmsg(const imsg_msg_table* table, int index);

// The prefix format of a type in the calling thread's 128-byte buffer.  The
// subsystem form ("%s/%s: ") is taken when subsys_form is non-zero.  Its
// arguments are the application name and the subsystem name; for type 8 the
// time stamp first.
const char* imsg_prefix_format(int type, int subsys_form);

// The trace time stamp "HH:MM:SS.mmm" of the local time of day.
void imsg_trace_time(char* buf, std::size_t size);

// Writes the daemon time stamp (date token and a blank) for even types.
void imsg_print_time(std::FILE* stream, int type);

// The real standard streams (stdout and stderr until a daemon log replaces
// them); either argument may be null to keep it.
void imsg_set_real_streams(std::FILE* out, std::FILE* err);
std::FILE* imsg_real_stdout();
std::FILE* imsg_real_stderr();

// Ok-output flag (prefixes on types 0 and 2); returns the previous value.
int imsg_set_ok_output(int flag);
int imsg_ok_output();
// Interleave flag from IMSG_IO_INTERLEAVE (prompts flush around their I/O).
int imsg_interleave();
// Duplicate-output flag from IMSG_DUP_OUTPUT.
int imsg_dup_output();

// The stream the writer last wrote (for the terminal's output callback).
std::FILE* imsg_current_stream();

// Diagnostics of the catalog cache: the catalog name held by a slot (0 to
// 4), null for an empty slot; through handle (may be null) -1 when the slot
// holds no open catalog, 0 when it does; the current slot (-1 for none) and
// the next slot to recycle.
const char* imsg_cat_cache_slot(int slot, int* handle);
int imsg_cat_cache_current();
int imsg_cat_cache_recycle_index();
