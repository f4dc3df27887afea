// Subprocesses with redirected output, and the editor loops.
//
// A run blocks SIGCHLD for the calling thread, forks (through
// zephthread_fork), executes the program or "/bin/sh -c" with the command
// line, and reaps the child in a waiter thread of its own, so the caller can
// serve a listener's ticks meanwhile.  While a front end owns the message
// output (imsg_in_gui) the child's standard output and error come back
// through pipes and are printed as messages: output as plain text (type 0),
// errors without prefix (type 7).
//
// The run calls answer the child's exit status (0 to 255), or 0 when it
// died by a signal, or -1 when this layer failed.  The error value goes to
// the caller's place: 0 for a clean run, an errno value for a failure here
// (signal mask, fork, thread, wait), -1 when the program did not start,
// exited with 255 or ended abnormally.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "ks/imsg_list.h"

inline constexpr int SYSUTL_SUBPROC_START = 1;  // value 0
inline constexpr int SYSUTL_SUBPROC_TICK = 2;   // value 0
inline constexpr int SYSUTL_SUBPROC_DONE = 3;   // value: the final error value

// A listener whose callback is null gets no events, but its interval still
// paces the output relay.
struct sysutl_subproc_listener {
    void (*callback)(int event, std::uintptr_t arg, int value);
    std::uintptr_t arg;
    int interval_ms;
};

// Seconds and microseconds of a relay's tick interval.
struct sysutl_interval {
    long sec;
    long usec;
};

int sysutl_invoke_general_redirect_with_listener(int use_vector, const char* path_or_command,
                                                 char* const* argv,
                                                 const sysutl_subproc_listener* listener,
                                                 int* error_value);
int sysutl_invoke_general_redirect(int use_vector, const char* path_or_command, char* const* argv,
                                   int* error_value);
int sysutl_system_redirect(const char* command, int* error_value);
int sysutl_system_redirect_with_listener(const char* command,
                                         const sysutl_subproc_listener* listener, int* error_value);
int sysutl_invokev_redirect(const char* path, char* const* argv, int* error_value);
// The system's system(3); no relay, no listener.
int sysutl_system_no_window(const char* command);

// Fork with the output relay (only while a front end owns the output): the
// child's pid in the parent (after the child closed both pipes; the caller
// still reaps it), 0 in the child, -1 on failure.
pid_t sysutl_fork_redirect();
pid_t sysutl_fork_redirect_with_listener(const sysutl_subproc_listener* listener,
                                         sysutl_interval* interval);

inline constexpr std::size_t SYSUTL_SHELL_PATH_SIZE = 1024;
inline constexpr std::size_t SYSUTL_SHELL_LEAF_SIZE = 256;

// The user's shell from SHELL ("/bin/sh", leaf "sh" by default or with
// use_default) and the option "-c"; computed once per process.  0, or
// non-zero when SHELL was not usable (the default is then given).
int sysutl_get_shell_info(const char** path, const char** leaf, const char** option,
                          int use_default);

inline constexpr std::size_t SYSUTL_EDIT_CMD_SIZE = 1024;

// "cd /tmp; <editor> <file>" into buf (SYSUTL_EDIT_CMD_SIZE bytes).  The
// editor is a command of the user's and stays as given; the file is quoted
// for the shell, so any name reaches the editor as one argument.  Non-zero
// when the text had to be cut.
int sysutl_format_edit_cmd(char* buf, const char* editor, const char* file);

// Applies an edited file: 0 when its content was accepted and applied.
using sysutl_apply_fn = int (*)(void* arg, const char* path);

// Edits the file with the user's editor and applies it until it is accepted
// or the user gives up: 0, the apply function's failure status, or 1.  A
// null question is not asked; the answers are IMSG_CHOICE_* flags.
int sysutl_edit_and_apply_until_ok(const char* file, const char* lib_name,
                                   const char* apply_question, int apply_default,
                                   const char* again_question, int again_default, void* apply_arg,
                                   sysutl_apply_fn apply);
// The same over a temporary file holding the list's text (removed in every
// case); a raise on the way answers its status.
int sysutl_edit_content_from_imsg_list_and_apply_until_ok(const imsg_list* list,
                                                          const char* lib_name,
                                                          const char* apply_question,
                                                          const char* again_question,
                                                          void* apply_arg, sysutl_apply_fn apply);
