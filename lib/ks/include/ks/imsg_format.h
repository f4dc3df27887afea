// Formatting catalog messages into a caller's buffer without printing them,
// test tagging and the capture log.
//
// Every call takes a message table and a 0-based index, or a literal printf
// format in place of the table with the index -1, then the text's
// arguments, and returns the length of the formatted text (the length the
// whole text needs when a size cuts it), or -1.
//
// Test tagging (CORVANDEL_ENABLE_ATE_MESSAGES equal to "True" in any case,
// or imsg_ate_enable_tagging) replaces the text of every message formatted
// on a taggable path by a machine-readable record of its identity, raw
// format and argument values:
//
//     \nTAG_ID:<subsystem>!!<index>!!<catalog number>:END_ID\n
//     TAG_RAW:<format, control characters escaped>:END_RAW\n
//     TAG_VALUES:<value>!!<value>...:END_VALUES\n
//
// The capture log (CORVANDEL_IMSG_CAPTURE_LOG=<path>) appends to <path>.<pid>
// one line "catalog : subsystem : catalog number : default text" per catalog
// message formatted; the file is reopened for every line.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "ks/imsg.h"

// Tagging kinds of the taggable calls.
inline constexpr int IMSG_TAG_NEVER = 1;
inline constexpr int IMSG_TAG_IF_ENABLED = 2;
inline constexpr int IMSG_TAG_ALWAYS = 3;

// The core.  size 0 means an unbounded buffer; otherwise at most size - 1
// characters and a null are written.
int imsg_vsnprintf(char* buf, std::size_t size, const imsg_msg_table* table, int index, va_list ap);
int imsg_vsnprintf(char* buf, std::size_t size, const char* format, int index, va_list ap)
    __attribute__((format(printf, 3, 0)));

int imsg_sprintf(char* buf, const imsg_msg_table* table, int index, ...);
int imsg_sprintf(char* buf, const char* format, int index, ...)
    __attribute__((format(printf, 2, 4)));
int imsg_vsprintf(char* buf, const imsg_msg_table* table, int index, va_list ap);
int imsg_vsprintf(char* buf, const char* format, int index, va_list ap)
    __attribute__((format(printf, 2, 0)));

// Tagged when tagging is enabled.
int imsg_snprintf(char* buf, std::size_t size, const imsg_msg_table* table, int index, ...);
int imsg_snprintf(char* buf, std::size_t size, const char* format, int index, ...)
    __attribute__((format(printf, 3, 5)));

// kind IMSG_TAG_NEVER, IMSG_TAG_IF_ENABLED or IMSG_TAG_ALWAYS; always captured.
int imsg_snprintf_taggable(int kind, char* buf, std::size_t size, const imsg_msg_table* table,
                           int index, ...);
int imsg_snprintf_taggable(int kind, char* buf, std::size_t size, const char* format, int index,
                           ...) __attribute__((format(printf, 4, 6)));
int imsg_vsnprintf_taggable(int kind, char* buf, std::size_t size, const imsg_msg_table* table,
                            int index, va_list ap);
int imsg_vsnprintf_taggable(int kind, char* buf, std::size_t size, const char* format, int index,
                            va_list ap) __attribute__((format(printf, 4, 0)));

// Formats into a heap buffer (*result, freed by the caller with stg_free)
// that it sizes itself between start_size and max_size; -1 and *result null
// when the text does not fit max_size or cannot be formatted.
int imsg_dynamic_len_snprintf(char** result, int start_size, int max_size,
                              const imsg_msg_table* table, int index, ...);
int imsg_dynamic_len_snprintf(char** result, int start_size, int max_size, const char* format,
                              int index, ...) __attribute__((format(printf, 4, 6)));
int imsg_dynamic_len_vsnprintf(char** result, int start_size, int max_size,
                               const imsg_msg_table* table, int index, va_list ap);
int imsg_dynamic_len_vsnprintf(char** result, int start_size, int max_size, const char* format,
                               int index, va_list ap) __attribute__((format(printf, 4, 0)));

// The type's prefix (plain form) and then the text; returns the text's
// length without the prefix, -1 when the prefix does not fit ("String
// buffer too small.").
int imsg_snprintf_type(char* buf, std::size_t size, int type, const imsg_msg_table* table,
                       int index, ...);
int imsg_snprintf_type(char* buf, std::size_t size, int type, const char* format, int index, ...)
    __attribute__((format(printf, 4, 6)));

int imsg_ate_tagging_is_enabled();
void imsg_ate_enable_tagging();
void imsg_ate_disable_tagging();

// Reads the tagging and capture switches from the environment and starts
// the capture file; run by the message layer's initialisation.
void imsg_ate_init();

// The text formatter of the printing path (imsg_print): tagged when tagging
// is enabled, captured when capture is on.  table is null for a literal
// format; format is the text already looked up.
int imsg_format_print_text(char* buf, std::size_t size, const imsg_msg_table* table, int index,
                           const char* format, va_list ap);
