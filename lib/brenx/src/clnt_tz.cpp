// The time-zone record of this host and its zone cache.
#include "brenx/clnt_tz.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "brenx/brenx_msgs.h"
#include "ks/date_token.h"
#include "ks/envutl.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/zephthread.h"

namespace {

// Guards global_tz_cache, loaded_mtime and the warning flags. The helpers below do not lock, so
// their caller must hold it while they work on these.
zephthread_mutex brenx_tz_mutex = ZEPHTHREAD_MUTEX_INITIALIZER;

class tz_lock {
public:
    tz_lock() { zephthread_mutex_lock(&brenx_tz_mutex); }
    ~tz_lock() { zephthread_mutex_unlock(&brenx_tz_mutex); }
};

enum source_t { SRC_NONE = 0, SRC_RULE = 1, SRC_FILE = 2 };
enum loaded_t { LOADED_NONE = 0, LOADED_DATA = 2, LOADED_RULE = 3 };

// One switch date of a rule. Month runs from 1 to 12, wday from 0 for Sunday to 6, and week 5
// means the last such weekday of the month.
struct tz_rule_time {
    int month = 0, week = 0, wday = 0, hour = 0, min = 0, sec = 0;
};

// utoff is in seconds east of UTC, the opposite sign of the C library's timezone.
struct ttinfo {
    std::int32_t utoff;
    std::uint8_t isdst;
    std::uint8_t abbrind;
};

// The cache of the zone the TZ text names.
struct tz_cache {
    std::string tz;  // the TZ text it was built from
    bool has_tz = false;
    int source = SRC_NONE;
    int loaded = LOADED_NONE;
    std::string file;  // the zone file loaded
    // Zone-file data (version-1 block).
    std::int32_t counts[6] = {};  // UT ind., std ind., leap, times, types, chars
    std::vector<std::int32_t> times;
    std::vector<std::uint8_t> time_types;
    std::vector<ttinfo> types;
    std::vector<char> chars;
    std::vector<std::int32_t> leaps;
    std::vector<std::uint8_t> isstd, isut;
    // Rule.
    std::string st_name, dt_name;
    tz_rule_time start, end;

    // Drops the loaded data but keeps the TZ text. loaded falls back to LOADED_NONE, so the next
    // refresh_cache does a full load even though the text still matches.
    void empty() {
        const std::string keep_tz = tz;
        const bool keep_has = has_tz;
        *this = tz_cache{};
        tz = keep_tz;
        has_tz = keep_has;
    }
};

tz_cache global_tz_cache;
// Modification time of the zone file at its last load; a different time makes refresh_cache read
// it again.
time_t loaded_mtime = 0;
bool warn_tz_unset = true;
bool warn_no_memory = true;

enum refresh_t {
    REFRESH_BAD_RULE = 0,
    REFRESH_VALID = 1,
    REFRESH_NO_CACHE = 2,
    REFRESH_TZ_UNSET = 3,
    REFRESH_NO_FILE = 4,
    REFRESH_NO_MEMORY = 5,
};

// Widening to unsigned before the shift keeps a high top byte from overflowing a signed int. Bytes
// FF FF B9 B0 give -18000, five hours west.
std::int32_t be32(const unsigned char* p) {
    return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                     (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
}

// Loads the version-1 block of a zone file held in data.  The header is 44
// bytes: "TZif", a version byte, 15 reserved bytes and six big-endian
// counts (UT indicators, standard indicators, leap records, transition
// times, local time types, abbreviation characters).  Then the times (4
// bytes each), their type indexes (1 byte each), the types (4-byte offset,
// 1-byte daylight flag, 1-byte abbreviation index), the abbreviation
// characters, the leap records (8 bytes), the standard and UT indicators (1
// byte each).  Counts that are negative or need more bytes than the file
// holds, and indexes out of range, refuse the file.
bool load_zone_bytes(const unsigned char* data, std::size_t size, tz_cache* c) {
    if (size < 44) return false;
    std::int32_t n[6];
    for (int i = 0; i < 6; ++i) {
        n[i] = be32(data + 20 + 4 * i);
        if (n[i] < 0) return false;
    }
    const std::int32_t isutcnt = n[0], isstdcnt = n[1], leapcnt = n[2], timecnt = n[3],
                       typecnt = n[4], charcnt = n[5];
    // Summed in 64 bits so that large counts cannot wrap past the size check. With 2 times, 2
    // types and 8 characters it gives 44 + 10 + 12 + 8 = 74 bytes. The reads below depend on this
    // check.
    const std::uint64_t need = 44 + std::uint64_t(timecnt) * 5 + std::uint64_t(typecnt) * 6 +
                               std::uint64_t(charcnt) + std::uint64_t(leapcnt) * 8 +
                               std::uint64_t(isstdcnt) + std::uint64_t(isutcnt);
    if (need > size) return false;
    if (timecnt > 0 && typecnt == 0) return false;
    const unsigned char* p = data + 44;
    c->times.resize(timecnt);
    for (std::int32_t i = 0; i < timecnt; ++i, p += 4) c->times[i] = be32(p);
    c->time_types.assign(p, p + timecnt);
    p += timecnt;
    // zone_transition indexes types with these values unchecked, so a bad one is refused here.
    for (std::uint8_t t : c->time_types)
        if (t >= typecnt) return false;
    c->types.resize(typecnt);
    for (std::int32_t i = 0; i < typecnt; ++i, p += 6) {
        c->types[i] = ttinfo{be32(p), p[4], p[5]};
        if (charcnt > 0 ? c->types[i].abbrind >= charcnt : c->types[i].abbrind != 0) return false;
    }
    c->chars.assign(p, p + charcnt);
    // Forces an end on the last abbreviation, so a string read from any accepted index stops
    // inside chars.
    if (charcnt > 0) c->chars[charcnt - 1] = '\0';
    p += charcnt;
    c->leaps.resize(std::size_t(leapcnt) * 2);
    for (std::int32_t i = 0; i < leapcnt * 2; ++i, p += 4) c->leaps[i] = be32(p);
    c->isstd.assign(p, p + isstdcnt);
    p += isstdcnt;
    c->isut.assign(p, p + isutcnt);
    std::memcpy(c->counts, n, sizeof n);
    c->loaded = LOADED_DATA;
    return true;
}

int read_zone_file(const std::string& path, tz_cache* c) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        imsg_print(IMSG_WARNING, &_clnt_timezone_brenx_msg_table, CLNT_TZ_MSG_CANNOT_OPEN,
                   path.c_str());
        return REFRESH_NO_FILE;
    }
    std::vector<unsigned char> bytes;
    unsigned char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        bytes.insert(bytes.end(), buf, buf + got);
        if (bytes.size() > (std::size_t{1} << 24)) break;  // no zone file is that large
    }
    std::fclose(f);
    if (!load_zone_bytes(bytes.data(), bytes.size(), c)) return REFRESH_BAD_RULE;
    imsg_print(IMSG_OK, &_clnt_timezone_brenx_msg_table, CLNT_TZ_MSG_REFRESHED_DATA);
    return REFRESH_VALID;
}

// ---- POSIX rules ----------------------------------------------------------------

bool parse_name(const char*& p, std::string* name) {
    const char* s = p;
    while (*p != '\0' && *p != '+' && *p != ',' && *p != '-' && *p != ':' &&
           !(*p >= '0' && *p <= '9'))
        ++p;
    if (p - s < 3) return false;
    name->assign(s, p);
    return true;
}

bool parse_signed(const char*& p, int* v) {
    const char* s = p;
    if (*p == '+' || *p == '-') ++p;
    // Checked before strtol, which would otherwise skip blanks and turn a missing number into 0.
    if (*p < '0' || *p > '9') {
        p = s;
        return false;
    }
    char* end = nullptr;
    long x = std::strtol(s, &end, 10);
    // The limit keeps the cast to int exact and also catches the clamped value strtol returns on
    // overflow.
    if (x > 1000000 || x < -1000000) return false;
    *v = static_cast<int>(x);
    p = end;
    return true;
}

// hours[:minutes[:seconds]]
bool parse_time(const char*& p, int* h, int* m, int* s) {
    *m = *s = 0;
    if (!parse_signed(p, h)) return false;
    if (*p == ':') {
        ++p;
        if (!parse_signed(p, m)) return false;
        if (*p == ':') {
            ++p;
            if (!parse_signed(p, s)) return false;
        }
    }
    return true;
}

// ",Mm.n.d/time"
bool parse_rule_time(const char*& p, tz_rule_time* r) {
    if (p[0] != ',' || p[1] != 'M') return false;
    p += 2;
    // Each separator is consumed by the test that checks it, leaving p on the next number. For
    // ,M3.2.0/2 this gives month 3, week 2, wday 0 and hour 2.
    if (!parse_signed(p, &r->month) || *p++ != '.') return false;
    if (!parse_signed(p, &r->week) || *p++ != '.') return false;
    if (!parse_signed(p, &r->wday) || *p++ != '/') return false;
    if (r->month < 1 || r->month > 12 || r->wday < 0 || r->wday > 6) return false;
    return parse_time(p, &r->hour, &r->min, &r->sec);
}

// The standard name and offset, then optionally the daylight name, its
// offset (optional, as in every POSIX rule: EST5EDT,M3.2.0/2,M11.1.0/2 has
// none) and the two rules.
int parse_rule(const std::string& text, tz_cache* c) {
    const char* p = text.c_str();
    int h, m, s;
    // The offsets are parsed only to check the syntax and step over them; clnt_tz_get_info takes
    // its offsets from the C library.
    if (!parse_name(p, &c->st_name) || !parse_time(p, &h, &m, &s)) return REFRESH_BAD_RULE;
    if (*p != '\0') {
        if (!parse_name(p, &c->dt_name)) return REFRESH_BAD_RULE;
        if (*p != ',' && !parse_time(p, &h, &m, &s)) return REFRESH_BAD_RULE;
        if (!parse_rule_time(p, &c->start) || !parse_rule_time(p, &c->end) || *p != '\0')
            return REFRESH_BAD_RULE;
    }
    // A standard name and offset alone, such as UTC0, also count as a loaded rule, with start and
    // end left at zero.
    c->loaded = LOADED_RULE;
    imsg_print(IMSG_OK, &_clnt_timezone_brenx_msg_table, CLNT_TZ_MSG_REFRESHED_RULE);
    return REFRESH_VALID;
}

// Maps the TZ text to a file name. An absolute path is kept only after a colon: :/tmp/zone becomes
// /tmp/zone, while Europe/Paris and :Europe/Paris both land under CLNT_TZ_ZONE_DIR.
std::string zone_path(const std::string& tz) {
    if (!tz.empty() && tz[0] == ':') {
        std::string rest = tz.substr(1);
        return !rest.empty() && rest[0] == '/' ? rest : std::string(CLNT_TZ_ZONE_DIR) + rest;
    }
    return std::string(CLNT_TZ_ZONE_DIR) + tz;
}

// Brings the cache in line with the TZ variable. An unchanged rule is reused as it is, an
// unchanged file name only while the modification time also matches. After a failed load, loaded
// is LOADED_NONE.
int refresh_cache(tz_cache* c) {
    if (c == nullptr) {
        imsg_print(IMSG_WARNING, &_clnt_timezone_brenx_msg_table, CLNT_TZ_MSG_NULL_INPUT);
        return REFRESH_NO_CACHE;
    }
    char buf[1024];
    const char* tz = getenv_safe("TZ", buf, sizeof buf, nullptr);
    if (tz == nullptr) {
        *c = tz_cache{};
        if (warn_tz_unset) {
            imsg_print(IMSG_WARNING, &_clnt_timezone_brenx_msg_table, CLNT_TZ_MSG_ENV_UNSET, "TZ");
            warn_tz_unset = false;
        }
        return REFRESH_TZ_UNSET;
    }
    warn_tz_unset = true;
    std::string text(tz);
    warn_no_memory = true;
    if (c->has_tz && c->tz == text && c->loaded != LOADED_NONE) {
        if (c->source == SRC_FILE) {
            struct stat st {};
            if (fileutl_stat(c->file.c_str(), 1, &st) == 0 && st.st_mtime == loaded_mtime)
                return REFRESH_VALID;
            loaded_mtime = st.st_mtime;
            // Copied out because empty() clears the file name and the source, which the next
            // comparison needs again.
            const std::string file = c->file;
            c->empty();
            c->source = SRC_FILE;
            c->file = file;
            const int r = read_zone_file(file, c);
            if (r != REFRESH_VALID) c->empty();
            return r;
        }
        return REFRESH_VALID;
    }
    *c = tz_cache{};
    c->tz = text;
    c->has_tz = true;
    const std::string path = zone_path(text);
    struct stat st {};
    // A leading colon forces a file. Otherwise a regular file under the zone directory wins over
    // reading the text as a rule, so EST5EDT is tried as a rule only where no such file exists.
    // S_ISREG keeps a directory such as Europe from being taken for a zone.
    if (text[0] == ':' ||
        (!text.empty() && fileutl_stat(path.c_str(), 1, &st) == 0 && S_ISREG(st.st_mode))) {
        c->source = SRC_FILE;
        c->file = path;
        // The time is taken before the read, so a change made during the read shows up as a new
        // time on the next call.
        if (fileutl_stat(path.c_str(), 1, &st) == 0) loaded_mtime = st.st_mtime;
    } else {
        c->source = SRC_RULE;
    }
    int r = REFRESH_BAD_RULE;
    if (c->source == SRC_FILE)
        r = read_zone_file(path, c);
    else if (c->source == SRC_RULE)
        r = parse_rule(text, c);
    else
        imsg_print(IMSG_WARNING, &_clnt_timezone_brenx_msg_table, CLNT_TZ_MSG_UNKNOWN_STATE);
    if (r != REFRESH_VALID) c->empty();
    return r;
}

// Keeps the struct tm conventions: year counts from 1900 and month from 0, so March 2024 is stored
// as 124 and 2.
void fill_date(const struct tm& t, clnt_tz_date_t* d) {
    d->year = static_cast<std::uint32_t>(t.tm_year);
    d->month = static_cast<std::uint32_t>(t.tm_mon);
    d->mday = static_cast<std::uint32_t>(t.tm_mday);
    d->wday = static_cast<std::uint32_t>(t.tm_wday);
    d->hour = static_cast<std::uint32_t>(t.tm_hour);
    d->min = static_cast<std::uint32_t>(t.tm_min);
    d->sec = static_cast<std::uint32_t>(t.tm_sec);
}

// The date of a rule in the year (the rule's own time of day).
void date_from_rule(int year, const tz_rule_time& r, clnt_tz_date_t* d) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = r.month - 1;
    t.tm_mday = 1;
    t.tm_hour = r.hour;
    t.tm_min = r.min;
    t.tm_sec = r.sec;
    t.tm_isdst = -1;
    std::mktime(&t);
    const int w = t.tm_wday;
    const int mon = t.tm_mon;
    // Finds the first wanted weekday, then steps whole weeks. M3.2.0 in 2024: 1 March is a Friday
    // (5), so 1 + (0 - 5) = -4, plus 7 is 3, plus one week is 10 March.
    int day = 1 + (r.wday - w);
    if (day < 1) day += 7;
    if (r.week >= 1 && r.week <= 4) {
        day += 7 * (r.week - 1);
    } else if (r.week == 5) {
        // Week 5 overshoots on purpose and steps back if the month changed. M10.5.0 in 2024 starts
        // from 6 and reaches 34, which normalizes into November, so it falls back to 27 October.
        day += 28;
        struct tm probe {};
        probe.tm_year = t.tm_year;
        probe.tm_mon = mon;
        probe.tm_mday = day;
        probe.tm_hour = 12;
        probe.tm_isdst = -1;
        std::mktime(&probe);
        if (probe.tm_mon != mon) day -= 7;
    }
    struct tm u {};
    u.tm_year = t.tm_year;
    u.tm_mon = mon;
    u.tm_mday = day;
    // Noon keeps a daylight shift from moving the date. The rule's own time goes in after mktime,
    // which could change it, as 02:00 may not exist on the spring switch day.
    u.tm_hour = 12;
    u.tm_isdst = -1;
    std::mktime(&u);
    u.tm_hour = r.hour;
    u.tm_min = r.min;
    u.tm_sec = r.sec;
    fill_date(u, d);
}

// The first transition of the year into a type of the wanted kind.
void zone_transition(const tz_cache& c, int year, bool want_dst, clnt_tz_info_t* info) {
    const std::uint32_t want_flag = want_dst ? CLNT_TZ_DT_TRANS_DEFINED : CLNT_TZ_ST_TRANS_DEFINED;
    clnt_tz_date_t* date = want_dst ? &info->dt_trans : &info->st_trans;
    *date = clnt_tz_date_t{};
    // No transitions at all: the daylight flags that clnt_tz_get_info took from the C library are
    // withdrawn.
    if (c.times.empty()) {
        info->flags &= ~(CLNT_TZ_HAS_DAYLIGHT | CLNT_TZ_DAYLIGHT_NOW | want_flag);
        return;
    }
    struct tm jan {};
    jan.tm_year = year - 1900;
    jan.tm_mday = 1;
    jan.tm_isdst = -1;
    const time_t t = std::mktime(&jan);
    std::size_t i = 0;
    while (i < c.times.size() && c.times[i] <= t) ++i;
    // The data ends before this year, so the bias and the daylight name are withdrawn too.
    if (i == c.times.size()) {
        info->flags &= ~(CLNT_TZ_BIAS_DEFINED | CLNT_TZ_HAS_DAYLIGHT | CLNT_TZ_DAYLIGHT_NOW |
                         CLNT_TZ_DT_NAME_DEFINED | want_flag);
        info->bias = 0;
        return;
    }
    for (; i < c.times.size(); ++i) {
        const ttinfo& tt = c.types[c.time_types[i]];
        if ((tt.isdst != 0) != want_dst) continue;
        // Gives the clock reading just before the switch, taking the shift as one hour. New York
        // 2024: 07:00 UTC on 10 March with -14400 - 3600 gives 02:00, and 06:00 UTC on 3 November
        // with -18000 + 3600 also gives 02:00.
        time_t wall = static_cast<time_t>(c.times[i]) + tt.utoff + (want_dst ? -3600 : 3600);
        struct tm out {};
        date_get_gmtime(&wall, &out);
        if (out.tm_year == year - 1900) {
            fill_date(out, date);
            info->flags |= want_flag;
        } else {
            info->flags &= ~want_flag;
        }
        return;
    }
    info->flags &= ~want_flag;
}

// The daylight offset west of UTC (the platform keeps no altzone): the
// offset at the first daylight instant of the year, else one hour ahead of
// standard time.
long daylight_west(int year) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mday = 1;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    time_t start = std::mktime(&t);
    // Samples noon of each day, 366 to cover a leap year. The sign is turned because tm_gmtoff
    // counts east: -14400 in a New York summer becomes 14400.
    for (int day = 0; day < 366; ++day) {
        time_t at = start + static_cast<time_t>(day) * 86400;
        struct tm lt {};
        date_get_localtime(&at, &lt);
        if (lt.tm_isdst > 0) return -lt.tm_gmtoff;
    }
    return timezone - 3600;
}

// to must have room for BRENX_TZ_NAME_SIZE bytes. At most 63 characters are copied, and a null
// source gives an empty string.
void copy_name(char* to, const char* from) {
    std::snprintf(to, BRENX_TZ_NAME_SIZE, "%.63s", from != nullptr ? from : "");
}

}  // namespace

// Zeroed memory means no flag is set, so a new record reads as undefined throughout. The caller
// releases it with clnt_tz_free_info.
clnt_tz_info_t* clnt_tz_new_info() {
    return static_cast<clnt_tz_info_t*>(std::calloc(1, sizeof(clnt_tz_info_t)));
}

void clnt_tz_free_info(clnt_tz_info_t** info) {
    if (info == nullptr) return;
    std::free(*info);
    *info = nullptr;
}

int clnt_tz_copy(const clnt_tz_info_t* from, clnt_tz_info_t* to) {
    if (from == nullptr || to == nullptr) return CLNT_TZ_ERROR;
    to->version = from->version;
    to->flags = from->flags;
    to->offset = from->offset;
    to->bias = from->bias;
    // Undefined names end up blank instead of keeping old text. Clearing first also means that
    // from and to must be different records.
    std::memset(to->st_name, 0, sizeof to->st_name);
    std::memset(to->dt_name, 0, sizeof to->dt_name);
    if (from->flags & CLNT_TZ_ST_NAME_DEFINED) copy_name(to->st_name, from->st_name);
    if (from->flags & CLNT_TZ_DT_NAME_DEFINED) copy_name(to->dt_name, from->dt_name);
    to->st_trans = from->st_trans;
    to->dt_trans = from->dt_trans;
    return CLNT_TZ_SUCCESS;
}

// Minutes west of UTC, 300 for New York. An undefined offset writes 0, while a null record leaves
// minutes untouched.
int clnt_tz_offset(const clnt_tz_info_t* info, std::int32_t* minutes) {
    if (info == nullptr) return CLNT_TZ_ERROR;
    if ((info->flags & CLNT_TZ_OFFSET_DEFINED) == 0) {
        *minutes = 0;
        return CLNT_TZ_INVALID;
    }
    *minutes = info->offset;
    return CLNT_TZ_SUCCESS;
}

// Minutes to add to the offset in daylight time, such as -60.
int clnt_tz_bias(const clnt_tz_info_t* info, std::int32_t* minutes) {
    if (info == nullptr) return CLNT_TZ_ERROR;
    if ((info->flags & CLNT_TZ_BIAS_DEFINED) == 0) {
        *minutes = 0;
        return CLNT_TZ_INVALID;
    }
    *minutes = info->bias;
    return CLNT_TZ_SUCCESS;
}

int clnt_tz_dt_defined(const clnt_tz_info_t* info, int* flag) {
    if (info == nullptr) return CLNT_TZ_ERROR;
    *flag = (info->flags & CLNT_TZ_HAS_DAYLIGHT) != 0 ? 1 : 0;
    return CLNT_TZ_SUCCESS;
}

int clnt_tz_daylight(const clnt_tz_info_t* info, int* flag) {
    if (info == nullptr) return CLNT_TZ_ERROR;
    *flag = (info->flags & CLNT_TZ_DAYLIGHT_NOW) != 0 ? 1 : 0;
    return CLNT_TZ_SUCCESS;
}

namespace {
int name_of(const clnt_tz_info_t* info, std::uint32_t flag, const char* name, char* buf) {
    if (info == nullptr) return CLNT_TZ_ERROR;
    if ((info->flags & flag) == 0) {
        buf[0] = '\0';
        return CLNT_TZ_INVALID;
    }
    copy_name(buf, name);
    return CLNT_TZ_SUCCESS;
}
// Unlike name_of, which empties its buffer, this leaves out untouched when the date is undefined.
int trans_of(const clnt_tz_info_t* info, std::uint32_t flag, const clnt_tz_date_t& d,
             clnt_tz_date_t* out) {
    if (info == nullptr) return CLNT_TZ_ERROR;
    if ((info->flags & flag) == 0) return CLNT_TZ_INVALID;
    *out = d;
    return CLNT_TZ_SUCCESS;
}
}  // namespace

int clnt_tz_st_name(const clnt_tz_info_t* info, char* buf) {
    return name_of(info, CLNT_TZ_ST_NAME_DEFINED, info != nullptr ? info->st_name : nullptr, buf);
}

int clnt_tz_dt_name(const clnt_tz_info_t* info, char* buf) {
    return name_of(info, CLNT_TZ_DT_NAME_DEFINED, info != nullptr ? info->dt_name : nullptr, buf);
}

int clnt_tz_st_trans(const clnt_tz_info_t* info, clnt_tz_date_t* date) {
    // Null is tested before the call because passing info->st_trans by reference already needs a
    // record.
    return info == nullptr ? CLNT_TZ_ERROR
                           : trans_of(info, CLNT_TZ_ST_TRANS_DEFINED, info->st_trans, date);
}

int clnt_tz_dt_trans(const clnt_tz_info_t* info, clnt_tz_date_t* date) {
    return info == nullptr ? CLNT_TZ_ERROR
                           : trans_of(info, CLNT_TZ_DT_TRANS_DEFINED, info->dt_trans, date);
}

// Builds the record for one year under the lock. Offsets and names come from the C library, the
// switch dates from the cache. out receives the record only on success, and the caller then owns
// it.
int clnt_tz_get_info(int year, clnt_tz_info_t** out) {
    *out = nullptr;
    if (year < CLNT_TZ_YEAR_MIN || year > CLNT_TZ_YEAR_MAX) return CLNT_TZ_INVALID;
    tz_lock lock;
    clnt_tz_info_t* info = clnt_tz_new_info();
    if (info == nullptr) return CLNT_TZ_ERROR;
    info->version = CLNT_TZ_VERSION;
    // Sets timezone, daylight and tzname from TZ, so it must precede their use.
    tzset();
    const bool dst = daylight != 0;
    // The result is not needed: after a failure nothing is loaded and the dates below stay
    // undefined.
    refresh_cache(&global_tz_cache);
    info->offset = static_cast<std::int32_t>(timezone / 60);
    info->flags |= CLNT_TZ_OFFSET_DEFINED;
    if (dst) {
        info->bias = static_cast<std::int32_t>((daylight_west(year) - timezone) / 60);
        info->flags |= CLNT_TZ_BIAS_DEFINED | CLNT_TZ_HAS_DAYLIGHT;
        const time_t now = std::time(nullptr);
        struct tm lt {};
        date_get_localtime(&now, &lt);
        if (lt.tm_isdst > 0) info->flags |= CLNT_TZ_DAYLIGHT_NOW;
    }
    copy_name(info->st_name, tzname[0]);
    info->flags |= CLNT_TZ_ST_NAME_DEFINED;
    if (dst) {
        copy_name(info->dt_name, tzname[1]);
        info->flags |= CLNT_TZ_DT_NAME_DEFINED;
    }
    const tz_cache& c = global_tz_cache;
    if (c.loaded == LOADED_DATA) {
        // Runs after the flags are set, because it may clear them again.
        zone_transition(c, year, false, info);
        zone_transition(c, year, true, info);
    } else if (c.loaded == LOADED_RULE && (info->flags & CLNT_TZ_HAS_DAYLIGHT)) {
        // Standard time begins where the rule's daylight period ends, hence end for st_trans and
        // start for dt_trans.
        date_from_rule(year, c.end, &info->st_trans);
        date_from_rule(year, c.start, &info->dt_trans);
        info->flags |= CLNT_TZ_ST_TRANS_DEFINED | CLNT_TZ_DT_TRANS_DEFINED;
    }
    *out = info;
    return CLNT_TZ_SUCCESS;
}

void clnt_tz_status_msg(int status) {
    switch (status) {
    case CLNT_TZ_SUCCESS:
        imsg_print(IMSG_OK, &_clnt_timezone_brenx_msg_table, CLNT_TZ_MSG_SUCCESS);
        break;
    case CLNT_TZ_INVALID:
        imsg_print(IMSG_OK, &_clnt_timezone_brenx_msg_table, CLNT_TZ_MSG_INVALID);
        break;
    case CLNT_TZ_ERROR:
        imsg_print(IMSG_ERROR, &_clnt_timezone_brenx_msg_table, CLNT_TZ_MSG_UNSPECIFIED);
        break;
    case CLNT_TZ_BAD_VERSION:
        imsg_print(IMSG_ERROR, &_clnt_timezone_brenx_msg_table, CLNT_TZ_MSG_VERSION);
        break;
    default:
        imsg_print(IMSG_ERROR, &_clnt_timezone_brenx_msg_table, CLNT_TZ_MSG_UNKNOWN_CODE, status);
    }
}

// Loads into a scratch cache, so it needs no lock and leaves the global one alone.
int clnt_tz_check_zone_data(const unsigned char* data, std::size_t size) {
    tz_cache scratch;
    return load_zone_bytes(data, size, &scratch) ? 1 : 0;
}

void clnt_tz_reset_for_test() {
    tz_lock lock;
    global_tz_cache = tz_cache{};
    loaded_mtime = 0;
    warn_tz_unset = true;
    warn_no_memory = true;
}
