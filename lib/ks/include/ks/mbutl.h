// Multibyte, wide and UTF text: character lengths, character counts,
// conversions between multibyte and wide strings, character classes, case
// conversion, case-insensitive collation, Shift-JIS to EUC and UTF-16/UTF-8.
//
// These follow the character model of ks/strutl.h and print through its
// message table "ks/strutl".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "ks/stg.h"

// Byte length of the character at p over at most max bytes; an invalid
// sequence counts 1, the terminating null 0.
int strutl_mblen(const char* p, int max);

// The character at the start of s, copied into the calling thread's 6-byte
// buffer (valid until the thread's next call); *out_tail is set just behind
// it.  A null or empty s gives an empty string and leaves *out_tail alone.
const char* strutl_mb_char_from_str(const char* s, const char** out_tail);

// Number of characters of s (its byte count in single-byte mode).
int strutl_mb_strlen(const char* s);

// The wide character for the first character of s (0 for a null or empty s,
// and for an invalid character, which is reported).  *out_tail is set just
// behind the character, and left alone for a null or empty s; out_tail may
// be null.
wchar_t strutl_wide_char_from_str(const char* s, const char** out_tail);

int strutl_wide_strlen(const wchar_t* ws);

// New strings in the area; null for a null input or on exhaustion, an empty
// string when the text cannot be converted (both reported).
wchar_t* strutl_cvt_str_to_wide_str(const char* s, stg_area area);
char* strutl_cvt_wide_str_to_str(const wchar_t* ws, stg_area area);

// Character classes for strutl_test_char.
enum {
    STRUTL_CHAR_ALPHA = 0x001,
    STRUTL_CHAR_UPPER = 0x002,
    STRUTL_CHAR_LOWER = 0x004,
    STRUTL_CHAR_DIGIT = 0x008,
    STRUTL_CHAR_XDIGIT = 0x010,
    STRUTL_CHAR_ALNUM = 0x020,
    STRUTL_CHAR_SPACE = 0x040,
    STRUTL_CHAR_PUNCT = 0x080,
    STRUTL_CHAR_PRINT = 0x100,
    STRUTL_CHAR_GRAPH = 0x200,
};

// 1 when the character at p (at most max bytes) is in every class of the
// mask (mask 0: always 1); *out_len (may be null) gets its byte length.
int strutl_test_char(const char* p, int max, int mask, int* out_len);

// Writes the character c of byte length len, in upper case (upper set) or
// lower case, to dst (room for MB_CUR_MAX bytes); returns the length written.
int strutl_cvt_case_char(const char* c, int len, int upper, char* dst);
// The string in upper or lower case into dst of size bytes, always
// terminated; 1 when all of it fitted, 0 when it was cut (a character never
// goes in partly).
int strutl_cvt_case_string(const char* s, int upper, std::size_t size, char* dst);

// strcoll of the lower-case forms of a and b.
int strutl_stricoll(const char* a, const char* b);

// 1 in single-byte mode, 0 in multibyte mode.
int strutl_get_sys_char_type();

// The EUC code of the two-byte Shift-JIS character s1 s2; its bytes through
// out_hi and out_lo, each may be null.
int strutl_cvt_sjis_to_euc(int s1, int s2, unsigned char* out_hi, unsigned char* out_lo);

// Status codes of the UTF conversions.
enum {
    STRUTL_UTF_OK = 0,
    STRUTL_UTF_SOURCE_CUT = 1,   // the input ends inside a character
    STRUTL_UTF_TARGET_FULL = 3,  // the destination is too small
};

// UTF-16 units (one per 32-bit word) to UTF-8.  dst has room for dst_size
// bytes plus the terminating null.
int strutl_utf16to8(char* dst, const std::uint32_t* units, int count, int dst_size);
// UTF-8 bytes to UTF-16 units.  dst has room for capacity units plus the
// terminating zero unit; *out_consumed gets the bytes converted.
int strutl_utf8to16(std::uint32_t* dst, const char* src, int count, int capacity,
                    int* out_consumed);
