// Date tokens: formatting of times, the legacy and ISO 8601 readers and the
// numeric forms.
#include "ks/date_token.h"

#include <langinfo.h>
#include <pthread.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ks/envutl.h"
#include "ks/imsg_hooks.h"
#include "ks/stg.h"
#include "ks/zephthread.h"
#include "base/ks_hold.h"

// ---- Message table ---------------------------------------------------------

namespace {

// Formats times as text and reads text back into times, in a legacy style such as
// 09-Mar-24.14:05:07, in ISO 8601 and in fixed numeric layouts. Names and separators come from the
// locale and the message catalog, gathered once per process into upper-case tables that the legacy
// and numeric code share. Reading free text tries the legacy reader first and then the ISO one;
// both fill missing parts from the current time, steered by a direction. The string formatters
// return per-thread storage that a later call of the same function replaces, except
// date_fmt_token_general, whose result belongs to the caller.
const char* const date_texts[49] = {
    "TODAY",
    "YESTERDAY",
    "TODAY",
    "JANUARY",
    "JAN",
    "FEBRUARY",
    "FEB",
    "MARCH",
    "MAR",
    "APRIL",
    "APR",
    "MAY",
    "MAY",
    "JUNE",
    "JUN",
    "JULY",
    "JUL",
    "AUGUST",
    "AUG",
    "SEPTEMBER",
    "SEP",
    "OCTOBER",
    "OCT",
    "NOVEMBER",
    "NOV",
    "DECEMBER",
    "DEC",
    "MONDAY",
    "MON",
    "TUESDAY",
    "TUE",
    "WEDNESDAY",
    "WED",
    "THURSDAY",
    "THU",
    "FRIDAY",
    "FRI",
    "SATURDAY",
    "SAT",
    "SUNDAY",
    "SUN",
    "-",
    ":",
    ".",
    "<date-time> = <date>.<time> | <date> | <time> | \"now\" | \"none\"\n"
    "<date>      = d[d]-<month>[-[yy]yy] | <day-of-week> | \"today\" | \"yesterday\"\n"
    "<time>      = h[h]:m[m][:s[s]][UTC[+|-][h[h][:mm]]] (24-hour time)\n",
    "YESTERDAY",
    "NOW",
    "NONE",
    "UTC",
};

// Wraps the array so that a constexpr function can return it, which a bare array does not allow.
struct date_numbers_t {
    std::int16_t v[49];
};
// Numbers each text by its index plus one: TODAY at 0 gets 1, UTC at 48 gets 49.
constexpr date_numbers_t make_numbers() {
    date_numbers_t n{};
    for (int i = 0; i < 49; ++i) n.v[i] = static_cast<std::int16_t>(i + 1);
    return n;
}
constexpr date_numbers_t date_numbers = make_numbers();

// Each value is the text's place in date_texts, so both must change together. build_tables relies
// on a full name and its abbreviation standing side by side: MARCH is 3 + 2*2 = 7 and MAR is 8.
enum {
    MSG_TODAY = 0,
    MSG_YESTERDAY = 1,
    MSG_TODAY_ABBR = 2,
    MSG_JANUARY = 3,  // months: 3 + 2*i full, 4 + 2*i abbreviation
    MSG_MONDAY = 27,  // weekdays from Monday: 27 + 2*i, 28 + 2*i
    MSG_DATE_SEP = 41,
    MSG_TIME_SEP = 42,
    MSG_FIELD_SEP = 43,
    MSG_SYNTAX = 44,
    MSG_YESTERDAY_ABBR = 45,
    MSG_NOW = 46,
    MSG_NONE = 47,
    MSG_UTC = 48,
};

}  // namespace

// The 49 must match the length of both arrays handed over.
const imsg_msg_table _date_ks_msg_table = {
    "ks_lib", "ks/date", 12, 49, date_texts, date_numbers.v,
};

namespace {

// ---- Name tables -----------------------------------------------------------

struct name_entry {
    // The meaning depends on the table: greatest day of a month, weekday counted from Sunday as 0,
    // or days to add to today.
    int value;
    // upper_copy cuts names to fit, at 40 bytes for a full name and 20 for an abbreviation. For
    // the special words the loc_ fields stay empty.
    char loc_full[41];
    char loc_abbr[21];
    char cat_full[41];
    char cat_abbr[21];
};

struct name_tables {
    name_entry months[12];
    name_entry weekdays[7];  // from Sunday
    name_entry special[2];
    char date_sep[8];
    char time_sep[8];
    char field_sep[8];
    char utc_word[16];
    char now_word[32];
    char none_word[32];
};

// Filled by build_tables; reach it through names(), which makes sure that has happened.
name_tables tables;
pthread_once_t tables_once = PTHREAD_ONCE_INIT;

// Trims blanks at both ends, upper-cases byte by byte and cuts at size - 1. Table names and the
// text of legacy_parse both pass through here, which lets plain strcmp compare them without regard
// to case. A null src yields an empty string.
void upper_copy(char* dst, std::size_t size, const char* src) {
    if (src == nullptr) src = "";
    while (*src != '\0' && std::isspace(static_cast<unsigned char>(*src))) ++src;
    std::size_t n = 0;
    for (; src[n] != '\0' && n + 1 < size; ++n) {
        dst[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(src[n])));
    }
    while (n > 0 && std::isspace(static_cast<unsigned char>(dst[n - 1]))) --n;
    dst[n] = '\0';
}

void cat_copy(char* dst, std::size_t size, int index) {
    upper_copy(dst, size, imsg_cat_extractmsg(&_date_ks_msg_table, index));
}

// Runs once per process through names(), so a locale set later does not change the names.
void build_tables() {
    static const int greatest[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    static const nl_item mon[12] = {MON_1, MON_2, MON_3, MON_4,  MON_5,  MON_6,
                                    MON_7, MON_8, MON_9, MON_10, MON_11, MON_12};
    static const nl_item abmon[12] = {ABMON_1, ABMON_2, ABMON_3, ABMON_4,  ABMON_5,  ABMON_6,
                                      ABMON_7, ABMON_8, ABMON_9, ABMON_10, ABMON_11, ABMON_12};
    static const nl_item day[7] = {DAY_1, DAY_2, DAY_3, DAY_4, DAY_5, DAY_6, DAY_7};
    static const nl_item abday[7] = {ABDAY_1, ABDAY_2, ABDAY_3, ABDAY_4, ABDAY_5, ABDAY_6, ABDAY_7};
    for (int i = 0; i < 12; ++i) {
        name_entry& e = tables.months[i];
        e.value = greatest[i];
        upper_copy(e.loc_full, sizeof e.loc_full, nl_langinfo(mon[i]));
        upper_copy(e.loc_abbr, sizeof e.loc_abbr, nl_langinfo(abmon[i]));
        cat_copy(e.cat_full, sizeof e.cat_full, MSG_JANUARY + 2 * i);
        cat_copy(e.cat_abbr, sizeof e.cat_abbr, MSG_JANUARY + 2 * i + 1);
    }
    for (int i = 0; i < 7; ++i) {
        name_entry& e = tables.weekdays[i];
        e.value = i;
        upper_copy(e.loc_full, sizeof e.loc_full, nl_langinfo(day[i]));
        upper_copy(e.loc_abbr, sizeof e.loc_abbr, nl_langinfo(abday[i]));
        // The catalog lists the weekdays from Monday.
        int from_monday = (i + 6) % 7;
        // Sunday, i = 0, gives 6 and so indexes 39 and 40; Monday gives 0 and indexes 27 and 28.
        cat_copy(e.cat_full, sizeof e.cat_full, MSG_MONDAY + 2 * from_monday);
        cat_copy(e.cat_abbr, sizeof e.cat_abbr, MSG_MONDAY + 2 * from_monday + 1);
    }
    // legacy_parse adds this value to the day of the month.
    tables.special[0].value = 0;
    cat_copy(tables.special[0].cat_full, sizeof tables.special[0].cat_full, MSG_TODAY);
    cat_copy(tables.special[0].cat_abbr, sizeof tables.special[0].cat_abbr, MSG_TODAY_ABBR);
    tables.special[1].value = -1;
    cat_copy(tables.special[1].cat_full, sizeof tables.special[1].cat_full, MSG_YESTERDAY);
    cat_copy(tables.special[1].cat_abbr, sizeof tables.special[1].cat_abbr, MSG_YESTERDAY_ABBR);
    cat_copy(tables.date_sep, sizeof tables.date_sep, MSG_DATE_SEP);
    cat_copy(tables.time_sep, sizeof tables.time_sep, MSG_TIME_SEP);
    cat_copy(tables.field_sep, sizeof tables.field_sep, MSG_FIELD_SEP);
    cat_copy(tables.utc_word, sizeof tables.utc_word, MSG_UTC);
    cat_copy(tables.now_word, sizeof tables.now_word, MSG_NOW);
    cat_copy(tables.none_word, sizeof tables.none_word, MSG_NONE);
}

// pthread_once also makes a second thread wait until the tables are complete.
const name_tables& names() {
    pthread_once(&tables_once, build_tables);
    return tables;
}

// Index of the entry whose locale names, then catalog names, equal word.
int find_name(const name_entry* entries, int count, const char* word) {
    // The locale pass covers the whole table before the catalog pass starts, so a locale name wins
    // over an equal catalog name of another entry. Empty names are skipped, since the special
    // words have no locale form.
    for (int i = 0; i < count; ++i) {
        const name_entry& e = entries[i];
        if ((e.loc_full[0] != '\0' && std::strcmp(e.loc_full, word) == 0) ||
            (e.loc_abbr[0] != '\0' && std::strcmp(e.loc_abbr, word) == 0)) {
            return i;
        }
    }
    for (int i = 0; i < count; ++i) {
        const name_entry& e = entries[i];
        if ((e.cat_full[0] != '\0' && std::strcmp(e.cat_full, word) == 0) ||
            (e.cat_abbr[0] != '\0' && std::strcmp(e.cat_abbr, word) == 0)) {
            return i;
        }
    }
    return -1;
}

// ---- Default style ---------------------------------------------------------

zephthread_mutex style_crit = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;
// DATE_STYLE_DEFAULT here means not decided yet, so setting it through date_fmt_set_default_style
// makes the next query read the environment again.
int default_style = DATE_STYLE_DEFAULT;  // read from the environment at first use

// The exact value 0 selects the legacy style; a null result or other text gives ISO. The lock
// covers both the test and the store, so threads agree on one answer.
int current_default_style() {
    ks_detail::hold lock(&style_crit);
    if (default_style == DATE_STYLE_DEFAULT) {
        char buf[16];
        const char* v = getenv_safe("TOVIN_ISO_DATE_FMT", buf, sizeof buf, nullptr);
        default_style =
            (v != nullptr && std::strcmp(v, "0") == 0) ? DATE_STYLE_LEGACY : DATE_STYLE_ISO;
    }
    return default_style;
}

// ---- Per-thread buffers ----------------------------------------------------

enum { SLOT_DATE_TIME, SLOT_DATE, SLOT_PNAME, SLOT_UTC, SLOT_SHORT, SLOT_COUNT };

// Lives in the thread's area, while the strings in slots come from strdup on the heap. Separate
// slots and buffers let results of different functions be held side by side.
struct date_bufs {
    char long_dt[128];
    char short_dt[128];
    char short_date[32];
    char short_time[128];
    char ls_dt[128];
    char numeric[128];
    char usage[1024];
    char* slots[SLOT_COUNT];
};

// bufs registers the cleanup before it creates a block, so that strings kept in slots can be freed
// by date_token_tls_destructor.
pthread_once_t dtor_once = PTHREAD_ONCE_INIT;
void register_dtor() {
    ks_tls_dtors[KS_TLS_DTOR_DATE] = date_token_tls_destructor;
}

date_bufs* bufs() {
    pthread_once(&dtor_once, register_dtor);
    ks_tls* tls = ks_tls_get();
    if (tls->date_bufs == nullptr) {
        void* block = stg_alloc(tls->area, sizeof(date_bufs));
        if (block == nullptr) return nullptr;
        // Zeroed so that the first std::free of a slot gets a null pointer.
        std::memset(block, 0, sizeof(date_bufs));
        tls->date_bufs = block;
    }
    return static_cast<date_bufs*>(tls->date_bufs);
}

// Keeps a heap string in the slot, freeing the slot's previous one.  For a
// null string the previous one stays.
const char* keep_in_slot(int slot, char* text) {
    date_bufs* b = bufs();
    if (text == nullptr) return nullptr;
    if (b == nullptr) {
        // With no place to keep it the string would leak, as the caller gets null.
        std::free(text);
        return nullptr;
    }
    std::free(b->slots[slot]);
    b->slots[slot] = text;
    return text;
}

// ---- Breakdowns and helpers ------------------------------------------------

time_t now_seconds() {
    struct timeval tv {};
    date_get_timeval(&tv);
    return tv.tv_sec;
}

bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Local time of the fields, daylight saving decided for that time.
bool local_fields_to_time(struct tm fields, time_t* out) {
    // The first mktime works on a copy to learn whether daylight saving applies; the second gets
    // the untouched fields with that flag. Out-of-range fields, such as day 0, are carried by
    // mktime, which the readers rely on.
    struct tm trial = fields;
    trial.tm_isdst = -1;
    errno = 0;
    time_t t = mktime(&trial);
    // A result of -1 is also the valid second before 1970, so errno, cleared beforehand, decides
    // whether it is a failure.
    if (t == static_cast<time_t>(-1) && errno != 0) return false;
    fields.tm_isdst = trial.tm_isdst;
    t = mktime(&fields);
    if (t == static_cast<time_t>(-1) && errno != 0) return false;
    *out = t;
    return true;
}

// Offset of local time from UTC at t, in seconds, positive east of UTC.
long local_offset(time_t t) {
    struct tm lt {};
    date_get_localtime(&t, &lt);
    return lt.tm_gmtoff;
}

void remove_blanks(char* s) {
    char* w = s;
    for (char* r = s; *r != '\0'; ++r) {
        if (*r != ' ') *w++ = *r;
    }
    *w = '\0';
}

// Whether the short form shows the date alone: the time lies after now or
// not after one year before now.
bool short_shows_date(time_t t) {
    time_t now = now_seconds();
    return t > now || t <= date_one_year_ago(now);
}

// Returns a heap string for the caller to free, or null for an unknown format.
char* iso_token(time_t t, int format, int usec, int utc) {
    struct tm tm {};
    if (utc) {
        date_get_gmtime(&t, &tm);
    } else {
        date_get_localtime(&t, &tm);
    }
    char zone[48] = "Z";
    if (!utc) {
        long off = local_offset(t);
        // Local time at offset zero keeps the Z. An offset of -12600 gives a = 12600, then 12600 /
        // 3600 = 3 and 1800 / 60 = 30, thus -03:30.
        if (off != 0) {
            long a = off < 0 ? -off : off;
            std::snprintf(zone, sizeof zone, "%c%02ld%s%02ld", off < 0 ? '-' : '+', a / 3600, ":",
                          (a % 3600) / 60);
        }
    }
    char buf[128];
    const int year = tm.tm_year + 1900;
    const int mon = tm.tm_mon + 1;
    switch (format) {
    case DATE_FMT_DATE_TIME:
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d%s%02d%s%02d%s", year, mon, tm.tm_mday,
                      tm.tm_hour, ":", tm.tm_min, ":", tm.tm_sec, zone);
        break;
    case DATE_FMT_DATE:
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, mon, tm.tm_mday);
        break;
    case DATE_FMT_SHORT_DATE_TIME:
        if (short_shows_date(t)) {
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, mon, tm.tm_mday);
        } else {
            // Recent times leave out the year, marked by the leading --, and carry no zone, as in
            // --03-09T14:05. iso_parse reads this as local time and fills in the year.
            std::snprintf(buf, sizeof buf, "--%02d-%02dT%02d%s%02d", mon, tm.tm_mday, tm.tm_hour,
                          ":", tm.tm_min);
        }
        break;
    case DATE_FMT_DATE_TIME_USEC:
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d%s%02d%s%02d.%06d%s", year, mon,
                      tm.tm_mday, tm.tm_hour, ":", tm.tm_min, ":", tm.tm_sec, usec, zone);
        break;
    default: return nullptr;
    }
    return strdup(buf);
}

// Builds a strftime pattern, doubling each % that must survive snprintf. The microsecond format
// gives the same text as the plain one. In UTC, with the built-in separators and English names, a
// result looks like 09-Mar-24.14:05:07UTC.
char* legacy_token(time_t t, int format, int utc) {
    const name_tables& n = names();
    const char* utc_text = utc ? n.utc_word : "";
    char pattern[512];  // room for the locale separators and the UTC word in full
    switch (format) {
    case DATE_FMT_DATE_TIME:
    case DATE_FMT_DATE_TIME_USEC:
        std::snprintf(pattern, sizeof pattern, "%%d-%%b-%%y.%%H%s%%M%s%%S%s", n.time_sep,
                      n.time_sep, utc_text);
        break;
    case DATE_FMT_DATE: std::snprintf(pattern, sizeof pattern, "%%d-%%b-%%y"); break;
    case DATE_FMT_SHORT_DATE_TIME:
        if (short_shows_date(t)) {
            std::snprintf(pattern, sizeof pattern, "%%d-%%b-%%Y");
        } else {
            std::snprintf(pattern, sizeof pattern, "%%d-%%b.%%H%s%%M%s", n.time_sep, utc_text);
        }
        break;
    default: return nullptr;
    }
    struct tm tm {};
    if (utc) {
        date_get_gmtime(&t, &tm);
    } else {
        date_get_localtime(&t, &tm);
    }
    char buf[128];
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, hence the
    // explicit empty string.
    if (strftime(buf, sizeof buf, pattern, &tm) == 0) buf[0] = '\0';
    // legacy_parse refuses text with blanks inside, so spaces from a locale's month name must go.
    remove_blanks(buf);
    return strdup(buf);
}

const char* strftime_into(char* buf, std::size_t size, const char* pattern, time_t t) {
    struct tm tm {};
    date_get_localtime(&t, &tm);
    if (strftime(buf, size, pattern, &tm) == 0) buf[0] = '\0';
    return buf;
}

// Formats t in local time into one of the calling thread's buffers.
template <std::size_t N>
const char* format_in(char (date_bufs::*buf)[N], const char* pattern, time_t t) {
    // N is deduced from the member array, so the size passed on matches the buffer chosen.
    date_bufs* b = bufs();
    return b == nullptr ? nullptr : strftime_into(b->*buf, N, pattern, t);
}

}  // namespace

// ---- Current time and breakdowns -------------------------------------------

struct timeval* date_get_timeval(struct timeval* tv) {
    // A microsecond count from 1,000,000 to 1,999,999 is carried, so 1,250,000 becomes one more
    // second and 250,000. A larger or negative one, or a failed call, falls back to whole seconds
    // from std::time.
    if (gettimeofday(tv, nullptr) != 0 || tv->tv_usec < 0 || tv->tv_usec >= 2000000) {
        tv->tv_sec = std::time(nullptr);
        tv->tv_usec = 0;
    } else if (tv->tv_usec >= 1000000) {
        tv->tv_sec += 1;
        tv->tv_usec -= 1000000;
    }
    return tv;
}

// A null t stands for the current time. The result is out, or null if localtime_r cannot convert.
struct tm* date_get_localtime(const time_t* t, struct tm* out) {
    time_t when = t != nullptr ? *t : now_seconds();
    return localtime_r(&when, out);
}

struct tm* date_get_gmtime(const time_t* t, struct tm* out) {
    time_t when = t != nullptr ? *t : now_seconds();
    return gmtime_r(&when, out);
}

// ---- Formatting ------------------------------------------------------------

int date_fmt_get_default_date_style() {
    return current_default_style();
}

int date_fmt_set_default_style(int style) {
    // Asked before the lock is taken here, because current_default_style takes style_crit itself.
    int before = current_default_style();
    ks_detail::hold lock(&style_crit);
    default_style = style;
    return before;
}

// The result is a heap string the caller frees. Null comes back for times before 1970 and for an
// unknown style or format.
char* date_fmt_token_general(time_t t, int format, int style, int usec, int utc) {
    if (t < 0) return nullptr;
    if (style == DATE_STYLE_DEFAULT) style = current_default_style();
    if (style == DATE_STYLE_ISO) return iso_token(t, format, usec, utc);
    if (style == DATE_STYLE_LEGACY) return legacy_token(t, format, utc);
    return nullptr;
}

const char* date_fmt_token_date_time(time_t t) {
    return keep_in_slot(SLOT_DATE_TIME, date_fmt_token_general(t, DATE_FMT_DATE_TIME, 0, 0, 0));
}

const char* date_fmt_token_date(time_t t) {
    return keep_in_slot(SLOT_DATE, date_fmt_token_general(t, DATE_FMT_DATE, 0, 0, 0));
}

// Same text as date_fmt_token_date_time but in its own slot, so both results can be used together.
const char* date_fmt_token_date_time_pname(time_t t) {
    return keep_in_slot(SLOT_PNAME, date_fmt_token_general(t, DATE_FMT_DATE_TIME, 0, 0, 0));
}

const char* date_fmt_token_utc(time_t t) {
    return keep_in_slot(SLOT_UTC, date_fmt_token_general(t, DATE_FMT_DATE_TIME, 0, 0, 1));
}

const char* date_fmt_token_short_date_time(time_t t) {
    return keep_in_slot(SLOT_SHORT, date_fmt_token_general(t, DATE_FMT_SHORT_DATE_TIME, 0, 0, 0));
}

const char* date_fmt_long_date_time(time_t t) {
    return format_in(&date_bufs::long_dt, "%c", t);
}

const char* date_fmt_short_date_time(time_t t) {
    return format_in(&date_bufs::short_dt, "%x %X", t);
}

const char* date_fmt_short_date(time_t t) {
    return format_in(&date_bufs::short_date, "%x", t);
}

const char* date_fmt_short_time(time_t t) {
    return format_in(&date_bufs::short_time, "%H:%M:%S", t);
}

const char* date_fmt_ls_date_time(time_t t) {
    date_bufs* b = bufs();
    if (b == nullptr) return nullptr;
    time_t now = now_seconds();
    // Within the past year the clock time is shown, otherwise the year; the two spaces before %Y
    // make both forms equally wide for a four-digit year.
    bool recent = t > date_one_year_ago(now) && t <= now;
    return strftime_into(b->ls_dt, sizeof b->ls_dt, recent ? "%b %d %H:%M" : "%b %d  %Y", t);
}

// Kinds 0 to 5 and 8 are calendar layouts in local time, 6 and 7 the raw seconds in decimal and
// hex; an unknown kind gives an empty string. Kind 3 turns 14:05 on 9 March 2024 into
// 20240309.1405 when the field separator is a dot. date_numeric_str_to_time reads the same
// layouts, so the two must change together.
const char* date_fmt_token_numeric(int kind, time_t t) {
    date_bufs* b = bufs();
    if (b == nullptr) return nullptr;
    const name_tables& n = names();
    char pattern[256];  // room for the two locale separators in full
    switch (kind) {
    case 0: std::snprintf(pattern, sizeof pattern, "%%y%%m%%d%s%%H%%M%%S", n.field_sep); break;
    case 1: std::snprintf(pattern, sizeof pattern, "%%Y%%m%%d%s%%H%%M%%S", n.field_sep); break;
    case 2: std::snprintf(pattern, sizeof pattern, "%%y%%m%%d%s%%H%%M", n.field_sep); break;
    case 3: std::snprintf(pattern, sizeof pattern, "%%Y%%m%%d%s%%H%%M", n.field_sep); break;
    case 4: std::snprintf(pattern, sizeof pattern, "%%y%%m%%d"); break;
    case 5: std::snprintf(pattern, sizeof pattern, "%%Y%%m%%d"); break;
    case 6:
        std::snprintf(b->numeric, sizeof b->numeric, "%ld", static_cast<long>(t));
        return b->numeric;
    case 7:
        std::snprintf(b->numeric, sizeof b->numeric, "%lx", static_cast<unsigned long>(t));
        return b->numeric;
    case 8:
        std::snprintf(pattern, sizeof pattern, "%%y%%m%%d%s%%H%s%%M", n.field_sep, n.time_sep);
        break;
    default: b->numeric[0] = '\0'; return b->numeric;
    }
    return strftime_into(b->numeric, sizeof b->numeric, pattern, t);
}

time_t date_one_year_ago(time_t t) {
    struct tm tm {};
    date_get_localtime(&t, &tm);
    const int year = tm.tm_year + 1900;
    const bool april_on = tm.tm_mon >= 3;
    bool longer = april_on ? (year % 4 == 0) : ((year - 1) % 4 == 0);
    return t - (longer ? 366 : 365) * 86400L;
}

const char* date_usage_date_time() {
    date_bufs* b = bufs();
    if (b == nullptr) return nullptr;
    const char* text = imsg_cat_extractmsg(&_date_ks_msg_table, MSG_SYNTAX);
    // The text goes through %s, so a percent sign in a translated message is not taken as a
    // format. Longer text is cut at 1023 bytes.
    std::snprintf(b->usage, sizeof b->usage, "%s", text != nullptr ? text : "");
    return b->usage;
}

// Frees the heap strings in slots but not the date_bufs block, which came from the thread's area.
// Nulling each slot keeps a repeated call from freeing it twice.
void date_token_tls_destructor(void* block) {
    auto* tls = static_cast<ks_tls*>(block);
    if (tls == nullptr || tls->date_bufs == nullptr) return;
    auto* b = static_cast<date_bufs*>(tls->date_bufs);
    for (char*& slot : b->slots) {
        std::free(slot);
        slot = nullptr;
    }
}

// ---- Legacy parsing --------------------------------------------------------

namespace {

// Reads 1 or 2 decimal digits at *p into *value.
bool read_1_2(const char*& p, int* value) {
    // Advances p past what it read and leaves it alone on failure. Of 123 it takes 12, and the 3
    // stays behind for the caller's next test.
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    int v = *p++ - '0';
    if (std::isdigit(static_cast<unsigned char>(*p))) v = v * 10 + (*p++ - '0');
    *value = v;
    return true;
}

bool starts_with(const char* s, const char* word) {
    std::size_t n = std::strlen(word);
    // An empty word never matches, so a catalog without a UTC word does not turn local times into
    // UTC ones.
    return n > 0 && std::strncmp(s, word, n) == 0;
}

struct legacy_time {
    int hour = 0, min = 0, sec = 0;
    bool utc = false;
    long offset = 0;  // seconds east of UTC of the reading zone
};

// Accepts hour and minute, optional seconds and an optional UTC word with a signed offset, and
// demands that nothing follows. 14:05UTC-3:30 gives the offset -(3 * 3600 + 30 * 60) = -12600.
// Offset minutes need two digits, unlike the clock fields.
bool parse_legacy_time(const char* p, legacy_time* t) {
    const name_tables& n = names();
    const std::size_t tsep = std::strlen(n.time_sep);
    if (!read_1_2(p, &t->hour)) return false;
    if (std::strncmp(p, n.time_sep, tsep) != 0) return false;
    p += tsep;
    if (!read_1_2(p, &t->min)) return false;
    if (std::strncmp(p, n.time_sep, tsep) == 0) {
        p += tsep;
        if (!read_1_2(p, &t->sec)) return false;
    }
    if (starts_with(p, n.utc_word)) {
        p += std::strlen(n.utc_word);
        t->utc = true;
        if (*p == '+' || *p == '-') {
            const int sign = *p == '-' ? -1 : 1;
            ++p;
            int hours = 0, minutes = 0;
            if (!read_1_2(p, &hours)) return false;
            if (std::strncmp(p, n.time_sep, tsep) == 0) {
                p += tsep;
                // p[1] is read after p[0] proved to be a digit, so the test does not run past the
                // end of the string.
                if (!std::isdigit(static_cast<unsigned char>(p[0])) ||
                    !std::isdigit(static_cast<unsigned char>(p[1]))) {
                    return false;
                }
                minutes = (p[0] - '0') * 10 + (p[1] - '0');
                p += 2;
            }
            if (hours > 23 || minutes > 59) return false;
            t->offset = sign * (hours * 3600L + minutes * 60L);
        }
    }
    if (*p != '\0') return false;
    // Ranges are checked here, since two digits allow values up to 99.
    return t->hour <= 23 && t->min <= 59 && t->sec <= 59;
}

// The legacy reader; 0 on success.
int legacy_parse(const char* text, int direction, time_t* out) {
    if (text == nullptr || *text == '\0') return 1;
    char buf[1024];
    std::size_t len = std::strlen(text);
    if (len > 1023) return 1;
    // The ends are trimmed by this, so a blank found afterwards lies inside the text and makes it
    // invalid.
    upper_copy(buf, sizeof buf, text);
    for (const char* c = buf; *c != '\0'; ++c) {
        if (std::isspace(static_cast<unsigned char>(*c))) return 1;
    }
    if (buf[0] == '\0') return 1;
    const name_tables& n = names();
    if (std::strcmp(buf, n.none_word) == 0) {
        *out = 0;
        return 0;
    }
    // One reading of the clock serves the whole parse, so a change of day in between cannot mix
    // two dates.
    const time_t now = now_seconds();
    if (std::strcmp(buf, n.now_word) == 0) {
        *out = now;
        return 0;
    }

    // Split into date and time at the field separator (the second one when
    // there are two, so an abbreviation ending in "." stays whole).
    char* date_part = nullptr;
    char* time_part = nullptr;
    char* first = std::strstr(buf, n.field_sep);
    const std::size_t fsep = std::strlen(n.field_sep);
    if (first != nullptr) {
        // In 5-JANV..14:30 the first dot belongs to the month and the second one splits, leaving
        // 5-JANV. and 14:30.
        char* second = std::strstr(first + fsep, n.field_sep);
        char* at = second != nullptr ? second : first;
        *at = '\0';
        date_part = buf;
        time_part = at + fsep;
    } else if (std::strstr(buf, n.time_sep) != nullptr) {
        time_part = buf;
    } else {
        date_part = buf;
    }

    // Starts as 00:00:00 local time, which a date without a time keeps.
    legacy_time lt;
    if (time_part != nullptr && !parse_legacy_time(time_part, &lt)) return 1;

    // Today in the reading zone.
    struct tm today {};
    if (lt.utc) {
        // Breaking down the shifted time as UTC yields that zone's calendar: at 23:30 UTC, a text
        // ending in UTC+1 already counts the next day as today.
        time_t shifted = now + lt.offset;
        date_get_gmtime(&shifted, &today);
    } else {
        date_get_localtime(&now, &today);
    }
    struct tm fields = today;
    fields.tm_hour = lt.hour;
    fields.tm_min = lt.min;
    fields.tm_sec = lt.sec;

    if (date_part != nullptr) {
        // A separator with nothing before it, as in .14:05, is refused.
        if (*date_part == '\0') return 1;
        char* dsep = std::strstr(date_part, n.date_sep);
        if (dsep == nullptr) {
            int special = find_name(n.special, 2, date_part);
            if (special >= 0) {
                // Day 0, reached by YESTERDAY on the first of a month, is carried back by the time
                // conversion at the end.
                fields.tm_mday += n.special[special].value;
            } else {
                int wday = find_name(n.weekdays, 7, date_part);
                if (wday < 0) return 1;
                int diff = wday - today.tm_wday;
                if (diff != 0) {
                    // Direction 1 looks ahead, otherwise the search goes back, and the same
                    // weekday means today. On a Wednesday (3), FRIDAY (5) has diff 2: ahead that
                    // stays 2, back it becomes -5.
                    if (direction == 1) {
                        if (diff < 0) diff += 7;
                    } else if (diff > 0) {
                        diff -= 7;
                    }
                }
                fields.tm_mday += diff;
            }
        } else {
            const std::size_t dlen = std::strlen(n.date_sep);
            const char* p = date_part;
            int mday = 0;
            // Requiring p to stop at the separator rejects a third digit or other text before it.
            if (!read_1_2(p, &mday) || p != dsep) return 1;
            char* month_text = dsep + dlen;
            char* year_text = std::strstr(month_text, n.date_sep);
            if (year_text != nullptr) {
                *year_text = '\0';
                year_text += dlen;
            }
            int mon = find_name(n.months, 12, month_text);
            if (mon < 0) return 1;
            // February counts as 29 days here; the leap-year test waits until the year is known.
            if (mday < 1 || mday > n.months[mon].value) return 1;
            int year;
            if (year_text != nullptr) {
                std::size_t ylen = std::strlen(year_text);
                if (ylen != 2 && ylen != 4) return 1;
                for (const char* c = year_text; *c != '\0'; ++c) {
                    if (!std::isdigit(static_cast<unsigned char>(*c))) return 1;
                }
                int y = std::atoi(year_text);
                if (ylen == 2) {
                    // 68 means 2068 and 69 means 1969. The other readers change century elsewhere:
                    // iso_parse at 51 and date_numeric_str_to_time at 70.
                    year = y < 69 ? 2000 + y : 1900 + y;
                } else if (y >= 1969) {
                    year = y;
                } else {
                    return 1;
                }
            } else {
                year = today.tm_year + 1900;
                const bool after =
                    mon > today.tm_mon || (mon == today.tm_mon && mday > today.tm_mday);
                const bool before =
                    mon < today.tm_mon || (mon == today.tm_mon && mday < today.tm_mday);
                // Picks the nearest such date on the wanted side, today included. On 10 March
                // 2025, 25-DEC falls in 2024 looking back and 2025 looking ahead, while 5-JAN
                // falls in 2025 and 2026.
                if (direction == 0 && after) --year;
                if (direction == 1 && before) ++year;
            }
            if (mon == 1 && mday == 29 && year % 4 != 0) return 1;
            fields.tm_year = year - 1900;
            fields.tm_mon = mon;
            fields.tm_mday = mday;
        }
    }

    time_t result;
    if (lt.utc) {
        fields.tm_isdst = 0;
        // The fields are in the text's zone, so the offset comes off: 12:00UTC+2 is 10:00 UTC.
        result = timegm(&fields) - lt.offset;
    } else if (!local_fields_to_time(fields, &result)) {
        return 1;
    }
    *out = result;
    return 0;
}

// ---- ISO 8601 parsing ------------------------------------------------------

struct iso_rec {
    // -1 marks a part the text did not give; iso_check lets it pass and iso_parse fills in those
    // it needs.
    int century = -1, yoc = -1, doy = -1, month = -1, mday = -1, week = -1, wday = -1;
    int hour = -1, min = -1, sec = -1, usec = -1;
    // 0 for no zone, which means local time, otherwise Z, + or -.
    char zone = 0;
    int zh = -1, zm = -1;
    long zone_offset = 0;
};

// Moves p_ from left to right and stores raw numbers in the iso_rec without judging their range,
// which iso_check does afterwards. read decides whether the text starts with a date or a time. The
// record may be partly filled when read returns false.
class iso_reader {
public:
    iso_reader(const char* s, iso_rec* r) : p_(s), r_(r) {}

    bool read() {
        if (up(*p_) == 'T') {
            ++p_;
            return read_time(true) && at_end();
        }
        if (first_digits_start_time()) return read_time(true) && at_end();
        bool names_day = false;
        if (!read_date(&names_day)) return false;
        if (at_end()) return true;
        // A time may follow a date that names a single day, not a bare year, month or week.
        if (up(*p_) != 'T' || !names_day) return false;
        ++p_;
        return read_time(false) && at_end();
    }

private:
    static char up(char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    static bool dig(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
    bool at_end() const { return *p_ == '\0'; }

    int run() const {
        int n = 0;
        while (dig(p_[n])) ++n;
        return n;
    }
    // The caller has already checked that n digits follow.
    int take(int n) {
        int v = 0;
        for (int i = 0; i < n; ++i) v = v * 10 + (*p_++ - '0');
        return v;
    }

    // Without a T, a digit run followed by : or Z is taken as a time: 14:05 and 1405Z are, but
    // 1405 alone goes to read_date as a year. Looking ahead leaves p_ in place.
    bool first_digits_start_time() const {
        const char* q = p_;
        while (*q != '\0' && !dig(*q)) ++q;
        if (*q == '\0') return false;
        while (dig(*q)) ++q;
        return *q == ':' || up(*q) == 'Z';
    }

    // Week forms after a year (or none): Www, WwwD, Www-D, with a leading
    // '-' already consumed where the form has it.
    bool read_week(bool* names_day) {
        if (up(*p_) != 'W') return false;
        ++p_;
        // W101 is week 10, day 1, the same as W10-1; W10 alone names no day.
        if (run() < 2) return false;
        r_->week = take(2);
        if (*p_ == '-' && dig(p_[1]) && !dig(p_[2])) {
            ++p_;
            r_->wday = take(1);
        } else if (run() == 1) {
            r_->wday = take(1);
        } else if (run() != 0) {
            return false;
        }
        *names_day = r_->wday >= 0;
        return true;
    }

    // What may follow a year of the century or a four-digit year:
    // -MM[-DD], -DDD, -Www..., Www...
    bool read_after_year(bool* names_day) {
        if (at_end()) return true;
        if (up(*p_) == 'W') return read_week(names_day);
        if (*p_ != '-') return true;  // 'T' or trailing text: the caller decides
        ++p_;
        if (up(*p_) == 'W') return read_week(names_day);
        // The digit count tells a month from a day of the year: 2024-03 is March, 2024-060 is day
        // 60.
        int n = run();
        if (n == 2) {
            r_->month = take(2);
            if (*p_ == '-') {
                ++p_;
                if (run() != 2) return false;
                r_->mday = take(2);
                *names_day = true;
            }
            return true;
        }
        if (n == 3) {
            r_->doy = take(3);
            *names_day = true;
            return true;
        }
        return false;
    }

    bool read_date(bool* names_day) {
        *names_day = false;
        // The longest hyphen prefix is tested first, since the shorter tests would match it too.
        // Three hyphens lead to a day, two to a month, and one to a year of the century, a day of
        // the year or a week form.
        if (p_[0] == '-' && p_[1] == '-' && p_[2] == '-') {
            p_ += 3;
            if (run() != 2) return false;
            r_->mday = take(2);
            *names_day = true;
            return true;
        }
        if (p_[0] == '-' && p_[1] == '-') {
            p_ += 2;
            if (run() == 4) {
                r_->month = take(2);
                r_->mday = take(2);
                *names_day = true;
                return true;
            }
            if (run() != 2) return false;
            r_->month = take(2);
            if (*p_ == '-') {
                ++p_;
                if (run() != 2) return false;
                r_->mday = take(2);
                *names_day = true;
            }
            return true;
        }
        if (p_[0] == '-') {
            ++p_;
            if (up(*p_) == 'W') {
                if (p_[1] == '-') {  // -W-D
                    p_ += 2;
                    if (run() != 1) return false;
                    r_->wday = take(1);
                    *names_day = true;
                    return true;
                }
                return read_week(names_day);
            }
            int n = run();
            if (n == 2) {
                r_->yoc = take(2);
                return read_after_year(names_day);
            }
            if (n == 4) {
                // -2403 is March 2024 by the century default; nothing may follow it.
                r_->yoc = take(2);
                r_->month = take(2);
                return at_end();
            }
            if (n == 3) {
                r_->doy = take(3);
                *names_day = true;
                return true;
            }
            return false;
        }
        int n = run();
        // YYYYMMDD and YYYYDDD are the YY forms behind a century.
        if (n == 8 || n == 7) {
            // 20240309 gives century 20 and goes on as 240309; 2024069 goes on as 24069, year 24
            // and day 69.
            r_->century = take(2);
            n -= 2;
        }
        if (n == 6 || n == 5) {
            r_->yoc = take(2);
            if (n == 6) {
                r_->month = take(2);
                r_->mday = take(2);
            } else {
                r_->doy = take(3);
            }
            *names_day = true;
            return true;
        }
        if (n == 4) {
            r_->century = take(2);
            r_->yoc = take(2);
            return read_after_year(names_day);
        }
        if (n != 2) return false;
        // Two digits with nothing after them are a century, so 20 is the year 2000; with more
        // behind them they are a year of the century, as in 24-03.
        if (at_after(2)) {
            r_->century = take(2);
            return true;
        }
        r_->yoc = take(2);
        return read_after_year(names_day);
    }

    bool at_after(int n) const { return p_[n] == '\0'; }

    bool read_fraction() {
        if (*p_ != '.') return true;
        ++p_;
        // Exactly six digits make the number microseconds without scaling. iso_parse returns whole
        // seconds, so the value is range-checked but not passed on.
        if (run() != 6) return false;
        r_->usec = take(6);
        return true;
    }

    // Reads two-digit fields into the places, either run together
    // (hhmmss, hhmm, hh) or separated by ':' (hh:mm:ss); with fraction, a
    // fraction may follow the last field of the ':' form.  Fields the text
    // leaves out stay -1.
    bool read_clock(int* const* places, int count, bool fraction) {
        // 140507 has n = 6 and fills three places. An odd run, or one longer than the places, is
        // refused; a run of two goes on to the : form.
        int n = run();
        if (n == 0 || n % 2 != 0 || n > 2 * count) return false;
        if (n > 2) {
            for (int i = 0; i < n / 2; ++i) *places[i] = take(2);
            return true;
        }
        *places[0] = take(2);
        for (int i = 1; i < count && *p_ == ':'; ++i) {
            ++p_;
            if (run() != 2) return false;
            *places[i] = take(2);
            if (i == count - 1 && fraction && !read_fraction()) return false;
        }
        return true;
    }

    bool read_time(bool hyphen_forms) {
        if (*p_ == '-') {
            if (!hyphen_forms) return false;
            // --ss gives seconds alone, and -mm:ss or -mmss gives minutes and seconds; iso_parse
            // takes the missing hour or minute from the reference.
            if (p_[1] == '-') {
                p_ += 2;
                if (run() != 2) return false;
                r_->sec = take(2);
                if (!read_fraction()) return false;
                return read_zone();
            }
            ++p_;
            int* const ms[] = {&r_->min, &r_->sec};
            return read_clock(ms, 2, true) && read_zone();
        }
        int* const hms[] = {&r_->hour, &r_->min, &r_->sec};
        return read_clock(hms, 3, true) && read_zone();
    }

    bool read_zone() {
        // Nothing left is valid and keeps zone at 0; otherwise the rest must start with Z or a
        // sign.
        if (at_end()) return true;
        if (up(*p_) == 'Z') {
            r_->zone = 'Z';
            ++p_;
            return true;
        }
        if (*p_ != '+' && *p_ != '-') return false;
        r_->zone = *p_++;
        int* const hm[] = {&r_->zh, &r_->zm};
        return read_clock(hm, 2, false);
    }

    const char* p_;
    iso_rec* r_;
};

bool out_of(int v, int lo, int hi) {
    // A part that was not given is -1 and passes.
    return v != -1 && (v < lo || v > hi);
}

bool iso_check(const iso_rec& r) {
    if (r.century != -1 && r.century != 19 && r.century != 20) return false;
    // Hour 24 and second 60 pass; timegm and mktime carry them into the next day or minute.
    if (out_of(r.month, 1, 12) || out_of(r.mday, 1, 31) || out_of(r.week, 1, 53) ||
        out_of(r.wday, 1, 7) || out_of(r.doy, 1, 366) || out_of(r.hour, 0, 24) ||
        out_of(r.min, 0, 59) || out_of(r.sec, 0, 60) || out_of(r.usec, 0, 999999) ||
        out_of(r.zh, 0, 23) || out_of(r.zm, 0, 59)) {
        return false;
    }
    // A day of the year, a month with its day and a week with its weekday are rival ways to name a
    // day. iso_parse converts one of them, so mixtures are refused.
    if (r.doy != -1 && (r.month != -1 || r.mday != -1 || r.week != -1 || r.wday != -1))
        return false;
    if (r.mday != -1 && (r.week != -1 || r.wday != -1)) return false;
    return true;
}

struct iso_week_date {
    int year, week, wday;  // wday 1 Monday .. 7 Sunday
};

int iso_weeks_in(int year) {
    // A year has 53 weeks when 1 January is a Thursday, or a Wednesday in a
    // leap year.
    struct tm jan1 {};
    jan1.tm_year = year - 1900;
    jan1.tm_mday = 1;
    // Called for its side effect of filling in tm_wday.
    timegm(&jan1);
    return (jan1.tm_wday == 4 || (jan1.tm_wday == 3 && is_leap(year))) ? 53 : 52;
}

iso_week_date iso_week_of(const struct tm& tm) {
    iso_week_date d{tm.tm_year + 1900, 0, tm.tm_wday == 0 ? 7 : tm.tm_wday};
    // 1 January 2021, a Friday, gives (1 - 5 + 10) / 7 = 0 and so belongs to week 53 of 2020. 31
    // December 2024, a Tuesday, gives (366 - 2 + 10) / 7 = 53, beyond the 52 weeks of 2024, and
    // becomes week 1 of 2025.
    d.week = (tm.tm_yday + 1 - d.wday + 10) / 7;
    if (d.week < 1) {
        --d.year;
        d.week = iso_weeks_in(d.year);
    } else if (d.week > iso_weeks_in(d.year)) {
        ++d.year;
        d.week = 1;
    }
    return d;
}

int iso_parse(const char* text, int direction, time_t* out) {
    if (text == nullptr) return 1;
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    char buf[1024];
    std::size_t len = std::strlen(text);
    if (len == 0 || len > 1023) return 1;
    std::memcpy(buf, text, len + 1);
    while (len > 0 && std::isspace(static_cast<unsigned char>(buf[len - 1]))) buf[--len] = '\0';

    iso_rec r;
    if (!iso_reader(buf, &r).read() || !iso_check(r)) return 1;

    // The reference: now in the text's zone, or in local time.
    if (r.zone == '+' || r.zone == '-') {
        // +05:30 gives 5 * 3600 + 30 * 60 = 19800; minutes left out count as 0.
        long off = r.zh * 3600L + (r.zm < 0 ? 0 : r.zm) * 60L;
        r.zone_offset = r.zone == '-' ? -off : off;
    }
    const time_t now = now_seconds();
    struct tm ref {};
    if (r.zone != 0) {
        time_t shifted = now + r.zone_offset;
        date_get_gmtime(&shifted, &ref);
    } else {
        date_get_localtime(&now, &ref);
    }
    // The year an ISO week belongs to can differ from the calendar year around New Year, so both
    // are kept.
    const iso_week_date ref_week = iso_week_of(ref);
    const int ref_year = ref.tm_year + 1900;

    // 1. Time parts from the reference.
    if (r.sec != -1 && r.min == -1) r.min = ref.tm_min;
    // Must follow the minute step: for seconds alone the minute is filled first, and that in turn
    // brings in the hour.
    if (r.min != -1 && r.hour == -1) r.hour = ref.tm_hour;
    const bool year_given = r.century != -1 || r.yoc != -1;
    bool any_date =
        year_given || r.doy != -1 || r.month != -1 || r.mday != -1 || r.week != -1 || r.wday != -1;
    // 2. A time alone is today.
    if (r.hour != -1 && !any_date) {
        // This equals the reference day, so cmp is 0 in step 5 and the year stays.
        r.doy = ref.tm_yday + 1;
        any_date = true;
    }
    // 3. A day without a month.
    if (r.mday != -1 && r.month == -1) {
        r.month = ref.tm_mon + 1;
        // The month may become 0 or 13, which the time conversion carries into the neighbouring
        // year. On 10 March, ---25 looking back is 25 February.
        if (direction == 0 && r.mday > ref.tm_mday) --r.month;
        if (direction == 1 && r.mday < ref.tm_mday) ++r.month;
    }
    // 4. A weekday without a week.
    bool week_from_ref = false;
    if (r.wday != -1 && r.week == -1) {
        r.week = ref_week.week;
        // The step to a neighbouring week already puts the date on the wanted side, so step 5 must
        // leave the year alone.
        week_from_ref = true;
        if (direction == 0 && r.wday > ref_week.wday) --r.week;
        if (direction == 1 && r.wday < ref_week.wday) ++r.week;
    }
    // 5. A date without a year.
    int year;
    if (!year_given && any_date) {
        const bool week_date = r.week != -1;
        year = week_date ? ref_week.year : ref_year;
        int cmp = 0;  // the text's date against the reference
        if (r.doy != -1) {
            cmp = r.doy - (ref.tm_yday + 1);
        } else if (week_date) {
            // A missing weekday or day compares as 1, the value step 7 will give it.
            int wd = r.wday == -1 ? 1 : r.wday;
            cmp = r.week != ref_week.week ? r.week - ref_week.week : wd - ref_week.wday;
        } else if (r.month != -1) {
            int md = r.mday == -1 ? 1 : r.mday;
            cmp = r.month != ref.tm_mon + 1 ? r.month - (ref.tm_mon + 1) : md - ref.tm_mday;
        }
        if (!week_from_ref) {
            // cmp is positive when the text's date lies after the reference: on 10 March 2025,
            // --12-25 has cmp 12 - 3 = 9 and moves to 2024 looking back.
            if (direction == 0 && cmp > 0) --year;
            if (direction == 1 && cmp < 0) ++year;
        }
    } else {
        // 6. Century defaults.
        if (r.century == -1 && r.yoc != -1) r.century = r.yoc <= 50 ? 20 : 19;
        // A century alone means its first year. The default just above makes a bare 50 into 2050
        // and 51 into 1951.
        if (r.yoc == -1) r.yoc = 0;
        year = r.century * 100 + r.yoc;
    }
    // 7. Fill the date downwards.
    if (r.doy == -1 && r.week == -1 && r.month == -1) r.month = 1;
    if (r.month != -1 && r.mday == -1) r.mday = 1;
    if (r.week != -1 && r.wday == -1) r.wday = 1;
    // 8. Fill the time downwards.
    if (r.hour == -1) r.hour = 0;
    if (r.min == -1) r.min = 0;
    if (r.sec == -1) r.sec = 0;

    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_hour = r.hour;
    fields.tm_min = r.min;
    fields.tm_sec = r.sec;
    if (r.doy != -1) {
        fields.tm_mon = 0;
        // The conversion carries the surplus days out of January: day 60 becomes 29 February in a
        // leap year and 1 March otherwise.
        fields.tm_mday = r.doy;
    } else if (r.week != -1) {
        struct tm jan3 {};
        jan3.tm_year = year - 1900;
        jan3.tm_mday = 3;
        timegm(&jan3);
        fields.tm_mon = 0;
        // Week 1 holds 4 January, whose ISO weekday is tm_wday of 3 January plus 1, which is why
        // that day is looked up. In 2024 it is a Wednesday (3), so W01-1 is 7 + 1 - 3 - 4 = 1
        // January; in 2021 it is a Sunday (0), which gives 4 January.
        fields.tm_mday = 7 * r.week + r.wday - jan3.tm_wday - 4;
    } else {
        fields.tm_mon = r.month - 1;
        fields.tm_mday = r.mday;
    }

    time_t result;
    if (r.zone == 0) {
        if (!local_fields_to_time(fields, &result)) return 1;
    } else {
        result = timegm(&fields) - r.zone_offset;
    }
    // Times before 1970 count as a failure.
    if (result < 0) return 1;
    *out = result;
    return 0;
}

}  // namespace

int date_str_to_time(const char* text, time_t* out) {
    // Direction 0 resolves a date without a year, or a bare weekday, to the latest match not after
    // today.
    return date_str_to_time2(text, 0, out);
}

int date_str_to_time2(const char* text, int direction, time_t* out) {
    if (text == nullptr || out == nullptr) return 1;
    time_t t;
    // The legacy reader goes first and so decides texts that both accept, such as 12:30. out is
    // written on success alone.
    if (legacy_parse(text, direction, &t) == 0 || iso_parse(text, direction, &t) == 0) {
        *out = t;
        return 0;
    }
    return 1;
}

// ---- Numeric forms ---------------------------------------------------------

int date_numeric_str_to_time(int kind, const char* text, time_t* out) {
    // Returns 1 on success and 0 on failure, the reverse of date_str_to_time.
    if (text == nullptr || out == nullptr) return 0;
    if (kind == 6 || kind == 7) {
        if (*text == '\0') return 0;
        char* end = nullptr;
        errno = 0;
        // Hex goes through strtoul because date_fmt_token_numeric prints kind 7 as unsigned, so a
        // negative time comes back unchanged.
        long v = kind == 6 ? std::strtol(text, &end, 10)
                           : static_cast<long>(std::strtoul(text, &end, 16));
        // errno catches overflow, end == text a lack of digits, and *end trailing characters.
        if (errno != 0 || end == text || *end != '\0') return 0;
        *out = static_cast<time_t>(v);
        return 1;
    }
    if (kind < 0 || kind > 8) return 0;
    const name_tables& n = names();
    // Layout: year (2 or 4), month, day, then for the time kinds the field
    // separator, hour, [time separator for kind 8,] minute [, second].
    const bool long_year = kind == 1 || kind == 3 || kind == 5;
    // Kinds 6 and 7 have already returned, which leaves 4 and 5 as the ones without a time.
    const bool has_time = kind <= 3 || kind == 8;
    const bool has_sec = kind == 0 || kind == 1;
    const char* p = text;
    // Needs exactly width digits. The terminating NUL is no digit, so a short text ends the loop
    // before p can pass it.
    auto field = [&p](int width, int* v) {
        int value = 0;
        for (int i = 0; i < width; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
            value = value * 10 + (p[i] - '0');
        }
        p += width;
        *v = value;
        return true;
    };
    auto literal = [&p](const char* s) {
        std::size_t len = std::strlen(s);
        if (std::strncmp(p, s, len) != 0) return false;
        p += len;
        return true;
    };
    int year = 0, mon = 0, mday = 0, hour = 0, min = 0, sec = 0;
    if (!field(long_year ? 4 : 2, &year) || !field(2, &mon) || !field(2, &mday)) return 0;
    if (has_time) {
        if (!literal(n.field_sep) || !field(2, &hour)) return 0;
        if (kind == 8 && !literal(n.time_sep)) return 0;
        if (!field(2, &min)) return 0;
        if (has_sec && !field(2, &sec)) return 0;
    }
    if (*p != '\0') return 0;
    // 69 becomes 2069 and 70 becomes 1970.
    if (year < 70) {
        year += 2000;
    } else if (year < 100) {
        year += 1900;
    }
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = mon - 1;
    fields.tm_mday = mday;
    fields.tm_hour = hour;
    fields.tm_min = min;
    fields.tm_sec = sec;
    time_t t;
    if (!local_fields_to_time(fields, &t)) return 0;
    *out = t;
    return 1;
}
