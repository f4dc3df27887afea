// String utilities: search, compare, copy, concatenate and edit
// null-terminated strings in the multibyte encoding of the current locale,
// plus numbers, flags, tokens, C literals and printf directives.
//
// Character model: multibyte mode is in force when MB_CUR_MAX > 1; then every
// walk steps by character lengths (mbrlen), an invalid sequence counting as
// one byte, so searches never match inside a multibyte character.  Offsets
// are byte offsets from the start of the string.
//
// Copies into a caller's buffer always leave it terminated (size 0 apart) and
// report truncation by a result of 1.
//
// The multibyte, wide and UTF routines are declared in ks/mbutl.h.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "ks/imsg.h"
#include "ks/list.h"
#include "ks/stg.h"

// Message table "ks/strutl" (catalog "ks_lib", set 8), shared by all string
// utilities.  Indexes:
enum {
    STRUTL_MSG_BAD_FORMAT = 0,      // "Bad format in control string at or near \"%s\".\n"
    STRUTL_MSG_BUF_TOO_SMALL = 1,   // "Supplied buffer too small.\n"
    STRUTL_MSG_NO_MEMORY = 2,       // "No memory available for storage allocation.\n"
    STRUTL_MSG_NULL_STRING = 3,     // "The string to be converted is null.\n"
    STRUTL_MSG_INVALID_MBCHAR = 4,  // "Invalid multibyte character: %s\n"
    STRUTL_MSG_CVT_TO_WIDE = 5,     // "Error converting string to wide char string: %s\n"
    STRUTL_MSG_CVT_FROM_WIDE = 6,   // "Error converting wide char string to string.\n"
};
extern const imsg_msg_table _strutl_ks_msg_table;

// ---------------------------------------------------------------- searching
// Each returns 1 when found, 0 when not; a search that starts at the
// terminating null finds nothing.

int strutl_find_char(const char* s, int start, int c, int* out_off);
int strutl_find_char_from(const char* s, int start, const char* set, int* out_off,
                          int* out_set_off);
int strutl_find_str(const char* s, int start, const char* sub, int* out_off);
// limit 0: no limit.  Otherwise only starts before byte offset `limit` are
// tried (the match itself may run beyond it).
int strutl_find_str_range(const char* s, int start, int limit, const char* sub, int* out_off);
int strutl_right_char(const char* s, int n, int c, int* out_off);
int strutl_find_end_delim(const char* s, int start, int open, int close, int* out_off);
// end < 0: up to the end of the string.
int strutl_find_last_char(const char* s, int start, int end, int* out_off);
int strutl_match_last_char(const char* s, int c);
char* strutl_strrpbrk(const char* s, const char* set);
int strutl_str_in_list(list_t* l, const char* s);

// ---------------------------------------------------------------- comparing

// 0 when equal, 1 otherwise; *out_len is the byte length of the common prefix.
int strutl_match_prefix(const char* s, const char* t, int* out_len);
// 0 when equal ignoring leading/trailing white space, a run of white space
// matching a run of any length; 1 otherwise.  Not an ordering.
int strutl_cmp_ignore_whitespace(const char* a, const char* b);

// ---------------------------------------------------------------- copying

int strutl_cpy_buf(char* dst, const char* src, std::size_t size);
int strutl_ncpy_buf(char* dst, const char* src, std::size_t len, std::size_t size);
char* strutl_ncpy(char* dst, const char* src, std::size_t n);
int strutl_ccpy_buf(char* dst, const char* src, std::size_t size, const char* stops,
                    const char** out_rest);
void strutl_cpy_and_advance(char** dstp, const char* src, std::size_t n);
int strutl_prepend(char* buf, int offset, const char* s);

// ---------------------------------------------------------------- editing

void strutl_strip_whitespace(char* s, int leading, int trailing);
void strutl_slide_tail(char* s, int offset, int shift);
int strutl_replace_substr(char* s, int offset, std::size_t size, int n, const char* new_s);
int strutl_find_replace_substr(char* s, std::size_t size, const char* old_s, const char* new_s);

// ---------------------------------------------------------------- concatenating
// Null string arguments count as empty strings.

int strutl_concat(char* buf, std::size_t size, int count, ...);
char* strutl_concat_heap(int count, ...);                 // free with stg_free
char* strutl_concat_area(stg_area area, int count, ...);  // area or STG_AREA_HEAP

// ---------------------------------------------------------------- printing

int strutl_snprintf(char* buf, std::size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int strutl_vsnprintf(char* buf, std::size_t size, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
void strutl_list_print(list_t* l);
void strutl_list_trace_print(list_t* l);

// ---------------------------------------------------------------- numbers
// The parsers reset errno, set *out to 0 first and return 0 or 1.

int strutl_strtol_extended(const char* s, int base, long* out, char** out_end);
int strutl_strtoul_extended(const char* s, int base, unsigned long* out, char** out_end);
int strutl_strtod_extended(const char* s, double* out, char** out_end);
int strutl_strtol(const char* s, int base, long* out);
int strutl_strtoul(const char* s, int base, unsigned long* out);
int strutl_strtod(const char* s, double* out);
long strutl_process_long_param(const char* s, long dflt, long min, long max);
// Sizes with an optional unit letter K, M or G (either case).
int strutl_kstr_to_long(const char* s, long* out);         // in kilobytes
int strutl_kstr_or_str_to_long(const char* s, long* out);  // in bytes
// Per-thread buffer, valid until the thread's next call; null for a base
// outside 2 to 36.
const char* strutl_u32tostr(std::uint32_t value, int base, int width);

// ---------------------------------------------------------------- flags

struct strutl_flag_item_t {
    const char* name;
    std::uint32_t bits;
};

// Per-thread 1,024-byte buffer, valid until the thread's next call.
const char* strutl_flags_to_str(std::uint32_t mask, const char* sep,
                                const strutl_flag_item_t* table, int count);
// *out_array: a heap stg_array of heap strings (free each with stg_free, the
// array with stg_array_free); returns the bits no entry named.
std::uint32_t strutl_flags_to_str_list(std::uint32_t mask, const strutl_flag_item_t* table,
                                       int count, char*** out_array, int* out_count);
std::uint32_t strutl_flags_from_str(const char* s, int case_sensitive, const char* sep,
                                    const strutl_flag_item_t* table, int count,
                                    const char** out_bad);

// ---------------------------------------------------------------- tokens, literals

char* strutl_tokenize(char* s, const char* delims);
// *out: a heap string (stg_free).  0 on success, 1 for a malformed literal.
int strutl_cstr_to_str(const char* s, int quoted, char** out);

// Kinds of printf directives.
enum strutl_printf_kind_t {
    strutl_printf_kind_null = 1,
    strutl_printf_kind_percent = 2,
    strutl_printf_kind_pointer = 3,
    strutl_printf_kind_string = 4,
    strutl_printf_kind_double = 5,
    strutl_printf_kind_int = 6,
    strutl_printf_kind_uint = 7,
    strutl_printf_kind_long = 8,
    strutl_printf_kind_ulong = 9,
    strutl_printf_kind_longlong = 10,
    strutl_printf_kind_ulonglong = 11,
    strutl_printf_kind_end_marker = 12,
};

int strutl_find_printf_directive(const char* fmt, int start, std::size_t size, char* buf,
                                 int* out_next, int* out_kind, int* out_width_star,
                                 int* out_prec_star);

std::uint32_t strutl_str_to_hash32(std::uint32_t seed, const char* s);

#include "ks/mbutl.h"
