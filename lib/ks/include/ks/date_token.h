// Date tokens: the text forms of times that the system shows and writes, and
// the reading of the date-time strings users type.
//
// Styles: DATE_STYLE_DEFAULT (0), DATE_STYLE_LEGACY (1, "01-May-24.13:45:07")
// and DATE_STYLE_ISO (2, "2024-05-01T13:45:07+02:00").  The process default
// is ISO unless TOVIN_ISO_DATE_FMT is exactly "0" (read once, at first use).
//
// Parsing tries the legacy syntax (see date_usage_date_time) and then a wide
// subset of ISO 8601; the parts a text leaves out are taken from the current
// time, in the past (direction 0) or the future (direction 1).
//
// Returned texts of the named formatters live in per-thread buffers, valid
// until the same thread's next call of the same formatter;
// date_fmt_token_general alone returns a heap string the caller frees.
#pragma once

#include <sys/time.h>

#include <ctime>

#include "ks/imsg.h"

inline constexpr int DATE_STYLE_DEFAULT = 0;
inline constexpr int DATE_STYLE_LEGACY = 1;
inline constexpr int DATE_STYLE_ISO = 2;

inline constexpr int DATE_FMT_DATE_TIME = 0;
inline constexpr int DATE_FMT_DATE = 1;
inline constexpr int DATE_FMT_SHORT_DATE_TIME = 2;
inline constexpr int DATE_FMT_DATE_TIME_USEC = 3;

// The date words ("ks_lib", "ks/date", set 12, 49 messages).
extern const imsg_msg_table _date_ks_msg_table;

// ---- Current time and breakdowns -------------------------------------------

struct timeval* date_get_timeval(struct timeval* tv);
// Of *t, or of now when t is null.
struct tm* date_get_localtime(const time_t* t, struct tm* out);
struct tm* date_get_gmtime(const time_t* t, struct tm* out);

// ---- Formatting ------------------------------------------------------------

// A heap string (free with std::free) or null for a negative time, an unknown
// style or format, or no memory.  style 0 is the default style.
char* date_fmt_token_general(time_t t, int format, int style, int usec, int utc);
const char* date_fmt_token_date_time(time_t t);
const char* date_fmt_token_date(time_t t);
const char* date_fmt_token_date_time_pname(time_t t);
const char* date_fmt_token_utc(time_t t);
const char* date_fmt_token_short_date_time(time_t t);

const char* date_fmt_long_date_time(time_t t);
const char* date_fmt_short_date_time(time_t t);
const char* date_fmt_short_date(time_t t);
const char* date_fmt_short_time(time_t t);
const char* date_fmt_ls_date_time(time_t t);

// Numeric forms, kind 0 to 8: "%y%m%d.%H%M%S", "%Y%m%d.%H%M%S",
// "%y%m%d.%H%M", "%Y%m%d.%H%M", "%y%m%d", "%Y%m%d", decimal seconds,
// hexadecimal seconds, "%y%m%d.%H:%M".  Another kind gives the empty text.
const char* date_fmt_token_numeric(int kind, time_t t);

int date_fmt_get_default_date_style();
int date_fmt_set_default_style(int style);

time_t date_one_year_ago(time_t t);
const char* date_usage_date_time();

// ---- Parsing ---------------------------------------------------------------

// 0 with *out set on success; non-zero (and *out untouched) on failure.
int date_str_to_time(const char* text, time_t* out);
int date_str_to_time2(const char* text, int direction, time_t* out);
// 1 with *out set when text has the numeric layout of kind, else 0.
int date_numeric_str_to_time(int kind, const char* text, time_t* out);

// Frees the calling thread's token slots (run from the thread block's
// clean-up).
void date_token_tls_destructor(void* block);
