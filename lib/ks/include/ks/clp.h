// Command-line parser.
//
// A program describes its flags in a table of descriptors ended by one whose
// name is null, makes a handle over its arguments (without the program name)
// or over one command string, takes the flags with clp_get_next_flag_value,
// each flag's operand and then the remaining operands with clp_get_next_arg,
// and destroys the handle:
//
//     static const clp_flag_desc flags[] = {
//         {"-sch[ema]", OPT_SCHEMA, 0},
//         {"-v[erbose]", OPT_VERBOSE, CLP_REPEAT_FLAG},
//         CLP_START_MUTUAL_EXCLUSION,
//         {"-a[ll]", OPT_ALL, 0},
//         {"-n[one]", OPT_NONE, 0},
//         CLP_END_MUTUAL_EXCLUSION,
//         {nullptr, 0, 0},
//     };
//     clp_handle* h = clp_create_hdl_using_argv(argc - 1, argv + 1, flags, nullptr);
//     int value;
//     while ((rc = clp_get_next_flag_value(h, 0, &value)) == 0) { ... }
//     if (rc == 1) usage();
//     while (clp_get_next_arg(h, &arg) == 0) { ... }
//     clp_destroy_hdl(&h);
//
// Names are matched case-sensitively; a bracketed tail at the end of a name
// may be left off wholly or in part ("-sch[ema]" takes -sch to -schema).  The
// first descriptor that matches, in table order, wins; "--" ends the flags.
//
// Operations answer 0 for success, 1 for a failure already reported (unless
// quiet was asked for), 2 when there is nothing (more) to hand out.
//
// The module also keeps, per thread, the text of the command being run and a
// small stack of command names, and appends command lines to the host's
// history log "corvandel_history" while "collect_history" exists in the host
// configuration directory.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "ks/imsg.h"
#include "ks/stg.h"

inline constexpr std::uint16_t CLP_REPEAT_FLAG = 1;    // may be given more than once
inline constexpr std::uint16_t CLP_ALIAS_FLAG = 2;     // another name of a same-value flag
inline constexpr std::uint16_t CLP_OBSOLETE_FLAG = 4;  // using this name is obsolete syntax

struct clp_flag_desc {
    const char* name;
    int value;  // anything but -2 and -3, which mark exclusion groups
    std::uint16_t attributes;
};

// The descriptors between a start marker and the next end marker form a
// group of which a command line may use one flag.  Groups do not nest.
inline constexpr clp_flag_desc CLP_START_MUTUAL_EXCLUSION = {"Start Mutual Exclusion", -2, 0};
inline constexpr clp_flag_desc CLP_END_MUTUAL_EXCLUSION = {"End Mutual Exclusion", -3, 0};

inline constexpr std::uint32_t CLP_HANDLE_MAGIC = 0x17171717u;
inline constexpr int CLP_MAX_COMMAND = 256;       // recorded command text, without the null
inline constexpr int CLP_TOKEN_BUF = 8192;        // longest token plus its null
inline constexpr int CLP_MAX_STACK = 10;          // command names kept on the stack
inline constexpr int CLP_MAX_STACK_STRING = 250;  // the stack text stays below this

// Per-descriptor state: seen, and for an alias its target's index, for a
// start marker the index of the group member used (once seen); else -1.
struct clp_flag_state {
    int seen;
    int link;
};

struct clp_handle {
    std::uint32_t magic;
    stg_area own_area;  // the area the handle made and owns, or null
    stg_area area;      // where the handle and its pieces live
    int argc;
    char** argv;
    int cursor;       // index of the next argument to hand out
    char* subarg;     // pending sub-argument, or null
    int flags_ended;  // "--" was taken
    int desc_count;   // descriptors including markers, without the terminator
    const clp_flag_desc* descs;
    clp_flag_state* state;
    int obso_mode;  // 0 accept, 1 warn, 2 fail
    const char* last_flag;
};

// The parser's messages ("ks_lib", "ks/clp", set 13, 18 messages).
extern const imsg_msg_table _clp_ks_msg_table;

// ---- Handles ---------------------------------------------------------------

// A null area makes the handle create an area of its own (size 1000).
clp_handle* clp_create_hdl_using_argv(int argc, char** argv, const clp_flag_desc* descs,
                                      stg_area area);
clp_handle* clp_create_hdl_using_string(const char* text, const clp_flag_desc* descs,
                                        stg_area area);
// The tokenizer alone; tokens (and their array) in area (null: the heap).
int clp_parse_string(const char* text, stg_area area, int* count, char*** tokens);
void clp_destroy_hdl(clp_handle** handle);
int clp_switch_flags(clp_handle* handle, const clp_flag_desc* descs, stg_area area);
// A copy of the record in the area that holds the handle (it shares the
// vector, table and state); null when it cannot be allocated.
clp_handle* clp_save_hdl(clp_handle* handle);
void clp_restore_hdl(clp_handle* handle, const clp_handle* saved);
int clp_get_argc(const clp_handle* handle);
void clp_get_command_name(const clp_handle* handle, const char** out);

// ---- Walking the arguments -------------------------------------------------

int clp_get_next_flag_value(clp_handle* handle, int quiet, int* value);
int clp_get_next_arg(clp_handle* handle, const char** out);
int clp_unget_arg(clp_handle* handle);
// Pieces of the pending argument split at commas (written over with NULs).
int clp_get_next_subarg(clp_handle* handle, const char** out);
int clp_get_last_flag_name(const clp_handle* handle, int strip, int size, char* buffer);

// ---- Checks ----------------------------------------------------------------

// The mode of CORVANDEL_OBSO_SYN now: 0 accept, 1 warn (also unset), 2 fail.
int clp_obsolete_mode();
// Reports a use of obsolete syntax the caller found: 1 in fail mode, else 0.
int clp_check_obsolete();
// Joins arguments into one command string in area (null: the heap).
int clp_argv_to_string(int argc, char* const* argv, stg_area area, char escape, char** out);

// ---- Command history -------------------------------------------------------

void clp_log_cl_args(const char* command, int argc, char* const* argv, const char* took);
void clp_log_command(const char* command, const clp_handle* handle, const char* took);
const char* clp_get_command();
void clp_get_starttime(struct timeval* start);
void clp_exit_log_command(const clp_handle* handle, const struct timeval* start);
void clp_exit_log_args(int argc, char* const* argv, const struct timeval* start);
const char* clp_collectdatai(const char* name, int number);
const char* clp_collectdatas(const char* name, const char* text);
void clp_collectdata_cleanup();

// ---- Command stack ---------------------------------------------------------

const char* clp_push_cmd(const char* name);
void clp_pop_cmd();
// Null when *generation is the thread's current one; else the stack text
// ("a:b:" after pushing a, then b), with *generation brought up to date.
const char* clp_get_cmd_stack(int* generation);
