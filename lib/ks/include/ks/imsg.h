// Message tables, catalogs and typed printing.
//
// Every user-visible text comes from a message table: a static record naming
// an X/Open message catalog, a set in it and, per message, its catalog
// number and its built-in default text.  A message is addressed by its
// 0-based index; callers never use catalog numbers.  A caller may pass a
// literal printf format in place of the table together with the index -1.
//
//     imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, 3, path, imsg_strerror(errno));
//     imsg_print(IMSG_TRACE, "entering %s\n", -1, name);
//
// The text is looked up in the catalog (five catalogs are kept open, see
// imsg.cpp) and falls back to the default text.  The type's prefix is put in
// front and the whole line goes, in one write, to standard output (types 0
// to 3), standard error (the others), the open program log, or the output
// routines a front end installed.  All state is process-wide and serialised by
// the recursive mutex record ks_product_crit, held for the whole formatting
// and writing of a message, so lines of different threads never interleave.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

// A message table.  Generated per catalog and component as a static record
// named _<component>_<library>_msg_table.
struct imsg_msg_table {
    const char* cat_name;              // catalog passed to catopen, e.g. "ks_lib"
    const char* subsys_name;           // shown in prefixes, e.g. "ks/imsg"
    std::int16_t set_num;              // message set inside the catalog
    std::int16_t count;                // valid indexes are 0 .. count-1
    const char* const* default_texts;  // printf formats used without a catalog
    const std::int16_t* cat_nums;      // catalog message number per index
};

// Message types.  An odd type prints like the even type below it, without
// any prefix.  A type above IMSG_SUPPRESSED is invalid: it is reported and
// the message printed as an error after the prefix "System message: ".
inline constexpr int IMSG_OK = 0;  // "app: Ok: " only with ok-output on
inline constexpr int IMSG_OK_NP = 1;
inline constexpr int IMSG_INFO = 2;  // "app: " only with ok-output on
inline constexpr int IMSG_INFO_NP = 3;
inline constexpr int IMSG_WARNING = 4;  // "app: Warning: "
inline constexpr int IMSG_WARNING_NP = 5;
inline constexpr int IMSG_ERROR = 6;  // "app: Error: "
inline constexpr int IMSG_ERROR_NP = 7;
inline constexpr int IMSG_TRACE = 8;  // ">>> HH:MM:SS.mmm (app): "
inline constexpr int IMSG_TRACE_NP = 9;
inline constexpr int IMSG_SUPPRESSED = 10;  // dropped unless a routine takes it
inline constexpr int IMSG_TYPE_COUNT = 11;

// The message layer's own table ("ks_lib", "ks/imsg", set 10, 104 messages).
extern const imsg_msg_table _imsg_ks_msg_table;

// ---- Printing --------------------------------------------------------------

// Prints one message.  With index -1 the second argument is the format.
void imsg_print(int type, const imsg_msg_table* table, int index, ...);
void imsg_print(int type, const char* format, int index, ...) __attribute__((format(printf, 2, 4)));

// As imsg_print, but a non-null subsys replaces the table's subsystem name.
void imsg_print_shared(int type, const char* subsys, const imsg_msg_table* table, int index, ...);
void imsg_print_shared(int type, const char* subsys, const char* format, int index, ...)
    __attribute__((format(printf, 3, 5)));
void imsg_print_sharedv(int type, const char* subsys, const imsg_msg_table* table, int index,
                        va_list ap);
void imsg_print_sharedv(int type, const char* subsys, const char* format, int index, va_list ap)
    __attribute__((format(printf, 3, 0)));

// ---- Application name and error texts -------------------------------------

// Sets the application name to the last component of path; null restores
// "noname".
void imsg_set_app_name(const char* path);
// The calling thread's copy of the current name; valid until the thread's
// next call.
const char* imsg_get_app_name();
// The system's text for errnum (1 .. last known error), else the number in
// decimal; kept in a per-thread 256-byte buffer until the thread's next call.
const char* imsg_strerror(long errnum);

// ---- Flags -----------------------------------------------------------------

// Subsystem form of the prefix ("app/subsys: "); returns the previous value.
int imsg_output_subsys(int flag);
// No prefix at all for any type; returns the previous value.
int imsg_suppress_prefix(int flag);

// ---- Output routines -------------------------------------------------------

// An output routine receives the info pointer and the whole formatted text.
using imsg_append_proc_t = void (*)(void* info, const char* text);

// The default routine: writes to the type's stream (see imsg_type_stream).
void imsg_append_proc_default(void* info, const char* text);
// Drops the text.
void imsg_append_proc_suppress(void* info, const char* text);

// One routine per message type 0 .. 10.  Copies min(count, 11) routines and
// sets the info pointer (count <= 0 copies none).
void imsg_set_redirect_procs(const imsg_append_proc_t procs[], int count, void* info);
// Copies min(count, 11) routines out; the info pointer through info_out.
void imsg_get_redirect_procs(int count, imsg_append_proc_t procs_out[], void** info_out);

// Older two-destination interface: one routine for normal output (types 0
// and 1) and one for warnings, errors and traces (types 4 to 9).
void imsg_redirect_output(imsg_append_proc_t out_proc, void* out_arg, imsg_append_proc_t err_proc,
                          void* err_arg);
// Any of the four pointers may be null.
void imsg_get_redirect_info(imsg_append_proc_t* out_proc, void** out_arg,
                            imsg_append_proc_t* err_proc, void** err_arg);
struct imsg_window {
    imsg_append_proc_t proc;
    void* arg;
};
// Sends both destinations to the window's routine.
void imsg_use_window(const imsg_window* window);

// True when a front end has taken over output (type-0 routine not default).
int imsg_in_gui();

// The writer: style sequences (0x01 0x01 '0'|'1' 'B'|'I'|'U') are turned into
// terminal attributes or dropped; returns 0, or -1 when a write fails.
int imsg_fputs(const char* text, std::FILE* stream);

// The stream a message of the type goes to: the open log while one is open,
// else the real standard output for types 0 to 3, the real standard error
// for the others.
std::FILE* imsg_type_stream(int type);

// ---- Clock callback --------------------------------------------------------

struct imsg_clock_callback;
using imsg_clock_proc_t = long (*)(long value, imsg_clock_callback* callback);
struct imsg_clock_callback {
    imsg_clock_proc_t routine;
    long value;
};
void imsg_set_clock_callback(imsg_clock_proc_t routine, long value);
// routine(value, the callback record) when a routine is set, else value.
long imsg_clock();

// ---- Per-thread clean-up ---------------------------------------------------

// Free the calling thread's last catalog text and application-name copy.
// Run when a thread ends; the argument (the thread's scratch block) is not
// used, the texts are kept by the message layer itself.
void imsg_cat_str_tls_destructor(void* block);
void imsg_app_name_tls_destructor(void* block);
