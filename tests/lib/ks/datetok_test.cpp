// Date tokens: styles, the ISO and legacy forms, the readers and the
// numeric forms.  Zones are fixed-offset TZ values, so results do not depend
// on the machine's zone or daylight saving.
#include "ks/date_token.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

namespace {

// Checks the text formatted from a time_t, and the time_t read back from text, against values
// worked out separately through timegm, mktime and strftime. The fixture pins TZ two hours east of
// UTC and the default style to ISO before its tests run, then puts TZ back, so an expected local
// midnight is written as the UTC midnight minus 7200 seconds. Fixed instants come from utc(),
// those relative to the current day from local_day(), and parse() folds the reader's status and
// result into one number. The default taken from the environment is checked in child processes,
// because it is settled once per process.
time_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

class DateTok : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        // Copied into a string because the pointer from getenv may go stale at the next setenv.
        if (had_tz_) saved_tz_ = tz;
        // POSIX counts the offset from local time to UTC, so east is negative; the angle brackets
        // allow a sign and digits in the zone name.
        zone("<+02>-2");  // two hours east of UTC, no daylight saving
        // Set again before each test, so a test that stops while the legacy style is active does
        // not affect the next one.
        date_fmt_set_default_style(DATE_STYLE_ISO);
    }
    void TearDown() override {
        if (had_tz_) {
            setenv("TZ", saved_tz_.c_str(), 1);
        } else {
            // An empty TZ is not the same as none: it would select UTC instead of the system's
            // zone.
            unsetenv("TZ");
        }
        tzset();
    }
    static void zone(const char* tz) {
        setenv("TZ", tz, 1);
        // localtime_r is not required to reread TZ, so a changed value might go unnoticed without
        // this call.
        tzset();
    }
    // Local midnight of the day d days from today (local zone +2).
    static time_t local_day(int d) {
        time_t now = std::time(nullptr);
        struct tm lt {};
        localtime_r(&now, &lt);
        lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
        // The day may leave the month here; mktime normalizes it, so day 0 of March becomes the
        // last day of February.
        lt.tm_mday += d;
        lt.tm_isdst = -1;
        return mktime(&lt);
    }
    static time_t parse(const char* text, int direction = 0) {
        // The preset doubles as the failure value, so a reader that returns 0 without storing a
        // result also shows up as failed. Plain -1 or 0 would not do as a marker: "none"
        // legitimately gives 0, and dates before 1970 can give negative times.
        time_t t = -12345;
        int rc = date_str_to_time2(text, direction, &t);
        return rc == 0 ? t : -12345;
    }

private:
    // Tells an unset TZ from one set to the empty string, which the saved text alone cannot.
    bool had_tz_ = false;
    std::string saved_tz_;
};

TEST(DateTokDeathTest, DefaultStyleComesFromTheEnvironmentOnce) {
    // This style runs the test binary afresh for each child. A merely forked child would inherit
    // whatever default this process had already settled.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct row {
        const char* value;  // null: unset
        // Compared with the child's exit code, so it has to fit in eight bits.
        int want;
    };
    // Only the exact text "0" selects the legacy style; "00" and "off" leave ISO in force.
    const row rows[] = {{nullptr, DATE_STYLE_ISO},
                        {"1", DATE_STYLE_ISO},
                        {"off", DATE_STYLE_ISO},
                        {"0", DATE_STYLE_LEGACY},
                        {"00", DATE_STYLE_ISO}};
    for (const row& r : rows) {
        // The child reads the style, flips the variable and reads again. With "0" the first read
        // gives legacy, the variable becomes "1", and the second read must still give legacy. The
        // exit code is the style when both reads agree and 50 when they differ.
        EXPECT_EXIT(
            {
                if (r.value != nullptr) {
                    setenv("TOVIN_ISO_DATE_FMT", r.value, 1);
                } else {
                    unsetenv("TOVIN_ISO_DATE_FMT");
                }
                int style = date_fmt_get_default_date_style();
                setenv("TOVIN_ISO_DATE_FMT",
                       r.value != nullptr && std::strcmp(r.value, "0") == 0 ? "1" : "0", 1);
                std::_Exit(date_fmt_get_default_date_style() == style ? style : 50);
            },
            ::testing::ExitedWithCode(r.want), "")
            << (r.value ? r.value : "(unset)");
    }
}

TEST_F(DateTok, SettingTheStyleSwitchesTokensAndReturnsTheOldOne) {
    const time_t t = utc(2024, 5, 1, 11, 45, 7);
    EXPECT_STREQ("2024-05-01T13:45:07+02:00", date_fmt_token_date_time(t));
    // The setter returns the style it replaces: first the ISO set by the fixture, then the legacy
    // one set here.
    EXPECT_EQ(DATE_STYLE_ISO, date_fmt_set_default_style(DATE_STYLE_LEGACY));
    EXPECT_STREQ("01-May-24.13:45:07", date_fmt_token_date_time(t));
    EXPECT_EQ(DATE_STYLE_LEGACY, date_fmt_set_default_style(DATE_STYLE_ISO));
}

TEST_F(DateTok, NegativeTimesGiveNullAndKeepTheSlot) {
    const char* kept = date_fmt_token_date(utc(2024, 5, 1));
    ASSERT_NE(nullptr, kept);
    // The pointer leads into storage the formatter reuses, so only a separate copy can show that
    // the failing calls below left the text alone.
    std::string copy = kept;
    EXPECT_EQ(nullptr, date_fmt_token_date_time(-1));
    EXPECT_EQ(nullptr, date_fmt_token_date(-1));
    EXPECT_EQ(nullptr, date_fmt_token_date_time_pname(-1));
    EXPECT_EQ(nullptr, date_fmt_token_utc(-1));
    EXPECT_EQ(nullptr, date_fmt_token_short_date_time(-1));
    EXPECT_EQ(nullptr, date_fmt_token_general(-1, DATE_FMT_DATE, DATE_STYLE_LEGACY, 0, 0));
    EXPECT_EQ(copy, kept);  // still the earlier string
    // Time 0 is valid, so these two nulls come from the unknown format 9 and the unknown style 7.
    EXPECT_EQ(nullptr, date_fmt_token_general(0, 9, 0, 0, 0));
    EXPECT_EQ(nullptr, date_fmt_token_general(0, 0, 7, 0, 0));
}

TEST_F(DateTok, IsoTokensCarryTheLocalOffset) {
    struct row {
        const char* tz;
        const char* want;
    };
    const time_t t = utc(2024, 5, 1, 11, 45, 7);
    // The sign in TZ is the reverse of the one printed: 3:30 is west, so 11:45:07 UTC becomes
    // 08:15:07-03:30. A zero offset prints as Z, not +00:00.
    const row rows[] = {
        {"<+02>-2", "2024-05-01T13:45:07+02:00"},
        {"UTC0", "2024-05-01T11:45:07Z"},
        {"<-0330>3:30", "2024-05-01T08:15:07-03:30"},
        {"<+0545>-5:45", "2024-05-01T17:30:07+05:45"},
    };
    for (const row& r : rows) {
        zone(r.tz);
        EXPECT_STREQ(r.want, date_fmt_token_date_time(t)) << r.tz;
        EXPECT_STREQ(r.want, date_fmt_token_date_time_pname(t)) << r.tz;
    }
    // The loop leaves the zone of its last row behind, and the +02:00 expected below needs the
    // fixture's zone again.
    zone("<+02>-2");
    EXPECT_STREQ("2024-05-01T11:45:07Z", date_fmt_token_utc(t));
    EXPECT_STREQ("2024-05-01", date_fmt_token_date(t));
    // Microseconds are padded to six digits, so 42 prints as .000042. Unlike the per-formatter
    // tokens, this string belongs to the caller and is released with free.
    char* usec = date_fmt_token_general(t, DATE_FMT_DATE_TIME_USEC, 0, 42, 0);
    EXPECT_STREQ("2024-05-01T13:45:07.000042+02:00", usec);
    std::free(usec);
}

TEST_F(DateTok, LegacyTokensDropBlanksAndMarkUtc) {
    const time_t t = utc(2024, 5, 1, 11, 45, 7);
    struct row {
        int format, utc;
        const char* want;
    };
    const row rows[] = {
        {DATE_FMT_DATE_TIME, 0, "01-May-24.13:45:07"},
        {DATE_FMT_DATE_TIME, 1, "01-May-24.11:45:07UTC"},
        {DATE_FMT_DATE, 0, "01-May-24"},
        {DATE_FMT_DATE_TIME_USEC, 0, "01-May-24.13:45:07"},
    };
    for (const row& r : rows) {
        // Every row passes 5 microseconds, yet the legacy form has no fraction, so the USEC row
        // reads the same as the plain date and time.
        char* s = date_fmt_token_general(t, r.format, DATE_STYLE_LEGACY, 5, r.utc);
        EXPECT_STREQ(r.want, s) << r.format << "/" << r.utc;
        std::free(s);
    }
}

TEST_F(DateTok, ShortFormsShowTheTimeOnlyWithinTheLastYear) {
    // Seconds can be added to a local midnight directly because the zone has no daylight saving.
    // Yesterday is both in the past and well inside the last year on any run date.
    const time_t yesterday_1345 = local_day(-1) + 13 * 3600 + 45 * 60;
    struct tm lt {};
    localtime_r(&yesterday_1345, &lt);
    char want[64];
    std::snprintf(want, sizeof want, "--%02d-%02dT13:45", lt.tm_mon + 1, lt.tm_mday);
    EXPECT_STREQ(want, date_fmt_token_short_date_time(yesterday_1345));
    char legacy_want[64];
    strftime(legacy_want, sizeof legacy_want, "%d-%b.13:45", &lt);
    char* legacy =
        date_fmt_token_general(yesterday_1345, DATE_FMT_SHORT_DATE_TIME, DATE_STYLE_LEGACY, 0, 0);
    EXPECT_STREQ(legacy_want, legacy);
    std::free(legacy);

    // One time on each side of the window: 732 days back is at least two years, and 01:00 tomorrow
    // is in the future. Both must lose the time of day and show the year instead.
    for (time_t t : {local_day(-2 * 366), local_day(1) + 3600}) {
        struct tm d {};
        localtime_r(&t, &d);
        char date_only[32];
        strftime(date_only, sizeof date_only, "%Y-%m-%d", &d);
        EXPECT_STREQ(date_only, date_fmt_token_short_date_time(t));
        char legacy_date[32];
        strftime(legacy_date, sizeof legacy_date, "%d-%b-%Y", &d);
        char* s = date_fmt_token_general(t, DATE_FMT_SHORT_DATE_TIME, DATE_STYLE_LEGACY, 0, 0);
        EXPECT_STREQ(legacy_date, s);
        std::free(s);
    }
}

TEST_F(DateTok, OneYearAgoCountsTheLeapDayByMonth) {
    const time_t may_2024 = utc(2024, 5, 15, 10);
    const time_t march_2024 = utc(2024, 3, 15, 10);
    const time_t march_2025 = utc(2025, 3, 15, 10);
    // 29 February 2024 lies between 15 May 2023 and 15 May 2024, hence 366 days.
    EXPECT_EQ(366 * 86400L, may_2024 - date_one_year_ago(may_2024));
    EXPECT_EQ(365 * 86400L, march_2024 - date_one_year_ago(march_2024));
    EXPECT_EQ(366 * 86400L, march_2025 - date_one_year_ago(march_2025));
}

TEST_F(DateTok, LegacyDatesAndTimes) {
    const time_t today = local_day(0);
    struct row {
        const char* text;
        time_t want;  // -12345: must fail
    };
    // Local rows subtract 7200 because local midnight comes two hours before the UTC one. An
    // explicit offset is taken off the clock time instead: 12:00UTC+5 is 07:00 UTC, and
    // 12:00UTC-1:30 is 13:30. Two-digit years span two centuries, 99 giving 1999 and 68 giving
    // 2068. Blanks around the text are accepted, but one between date and time is not.
    const row rows[] = {
        {"1-jan-2020", utc(2020, 1, 1) - 7200},
        {" 1-JAN-2020\t", utc(2020, 1, 1) - 7200},
        {"31-feb", -12345},
        {"29-feb-2021", -12345},
        {"29-feb-2024", utc(2024, 2, 29) - 7200},
        {"29-feb-24.23:59:59", utc(2024, 2, 29, 23, 59, 59) - 7200},
        {"10:30", today + 10 * 3600 + 30 * 60},
        {"yesterday.10:30", local_day(-1) + 10 * 3600 + 30 * 60},
        {"YESTERDAY.10:30", local_day(-1) + 10 * 3600 + 30 * 60},
        {"today", today},
        {"10-jan-99", utc(1999, 1, 10) - 7200},
        {"10-jan-68", utc(2068, 1, 10) - 7200},
        {"10-jan-1968", -12345},
        {"10-jan-1969", utc(1969, 1, 10) - 7200},
        {"1-january-2021.1:02:03", utc(2021, 1, 1, 1, 2, 3) - 7200},
        {"1-jan-2020.10:00UTC", utc(2020, 1, 1, 10)},
        {"1-jan-2020.12:00UTC+5", utc(2020, 1, 1, 7)},
        {"1-jan-2020.12:00UTC-1:30", utc(2020, 1, 1, 13, 30)},
        {"12:60", -12345},
        {"12:00:61", -12345},
        // Not legacy times, but the ISO reader takes hour 24 and second 60.
        {"24:00", local_day(1)},
        {"12:00:60", today + 12 * 3600 + 60},
        {"1-jan-2020 10:00", -12345},
        {"32-jan-2020", -12345},
        {"1-foo-2020", -12345},
        {"none", 0},
        {"", -12345},
        {"notaday", -12345},
    };
    for (const row& r : rows) EXPECT_EQ(r.want, parse(r.text)) << r.text;

    // "12:00UTC+5" is 07:00 UTC of the day in that zone.
    time_t t = parse("12:00UTC+5");
    // The remainder drops the date, which depends on what day it is in the +5 zone. A failed parse
    // would leave a negative remainder and not match.
    EXPECT_EQ(7 * 3600, t % 86400);
    // The clock is read twice, so a small difference is allowed.
    EXPECT_LE(std::labs(static_cast<long>(parse("now") - std::time(nullptr))), 2);
}

TEST_F(DateTok, LegacyWeekdaysAndYearlessDatesFollowTheDirection) {
    const time_t today = local_day(0);
    struct tm lt {};
    localtime_r(&today, &lt);
    // Full and three-letter names are mixed on purpose, as both must be read.
    static const char* const days[7] = {"sunday",   "mon", "tuesday", "wed",
                                        "thursday", "fri", "saturday"};
    for (int wd = 0; wd < 7; ++wd) {
        // Adding 7 keeps the remainder from going negative. On a Tuesday (2), Friday (5) is
        // (2-5+7)%7 = 4 days back and 3 ahead. Today's own weekday gives 0 both ways, whether or
        // not 8:00 has passed.
        int back = (lt.tm_wday - wd + 7) % 7;
        int ahead = (wd - lt.tm_wday + 7) % 7;
        std::string text = std::string(days[wd]) + ".8:00";
        EXPECT_EQ(local_day(-back) + 8 * 3600, parse(text.c_str(), 0)) << text;
        EXPECT_EQ(local_day(ahead) + 8 * 3600, parse(text.c_str(), 1)) << text;
    }
    // A day-month without a year: this year's when not after today in the
    // past direction, next year's when before today in the future direction.
    char buf[32];
    const time_t tomorrow = local_day(1);
    struct tm tm_tomorrow {};
    localtime_r(&tomorrow, &tm_tomorrow);
    // Skipped when tomorrow is 29 February, since mktime would turn that day of the previous year
    // into 1 March.
    if (!(tm_tomorrow.tm_mon == 1 && tm_tomorrow.tm_mday == 29)) {
        strftime(buf, sizeof buf, "%d-%b", &tm_tomorrow);
        struct tm last_year = tm_tomorrow;
        last_year.tm_year -= 1;
        last_year.tm_isdst = -1;
        // Tomorrow has not come yet this year, so looking back has to land a year earlier.
        EXPECT_EQ(mktime(&last_year), parse(buf, 0)) << buf;
        EXPECT_EQ(tomorrow, parse(buf, 1)) << buf;
    }
}

TEST_F(DateTok, IsoReadingOfCalendarOrdinalAndWeekDates) {
    const time_t may1 = utc(2024, 5, 1, 13, 45, 7);
    struct row {
        const char* text;
        time_t want;
    };
    // The first rows spell one instant in different ways. Day 122 of a leap year is 31+29+31+30 =
    // 121 days plus one, so 1 May, and the third day of week 18 is the same Wednesday. Omitted
    // parts fall to the start of the period: 2024-05 is the 1st and W18 its Monday, 29 April. Week
    // years can differ from calendar years, as 2025-W01-1 is 30 December 2024. A six-digit
    // fraction is read and dropped, a five-digit one refused.
    const row rows[] = {
        {"2024-05-01T13:45:07Z", may1},
        {"20240501T134507Z", may1},
        {"2024-122T13:45:07Z", may1},
        {"2024122T134507Z", may1},
        {"2024-W18-3T13:45:07Z", may1},
        {"2024W183T13:45:07z", may1},
        {"2024-05-01t15:45:07+02:00", may1},
        {"2024-05-01T11:45:07-0200", may1},
        {"2024-05-01T15:45:07+02", may1},
        {"2024-05-01T13:45:07.123456Z", may1},
        {"2024-05-01T13:45:07.12345Z", -12345},
        {"2024-05-01", utc(2024, 5, 1) - 7200},
        {"2024-05", utc(2024, 5, 1) - 7200},
        {"2024", utc(2024, 1, 1) - 7200},
        {"24-05-01", utc(2024, 5, 1) - 7200},
        {"990501", utc(1999, 5, 1) - 7200},
        {"2024-366", utc(2024, 12, 31) - 7200},
        {"2025-W01-1", utc(2024, 12, 30) - 7200},
        {"2020-W53-5", utc(2021, 1, 1) - 7200},
        {"2024-W18", utc(2024, 4, 29) - 7200},
        {"2024-05-01T25:00", -12345},
        {"2024-122-01", -12345},
        {"2024-13-01", -12345},
        {"2124-01-01", -12345},
        {"2024-05T10:00", -12345},
        {"2024-05-01T10:00junk", -12345},
        {"1969-12-31T23:00:00Z", -12345},
    };
    for (const row& r : rows) EXPECT_EQ(r.want, parse(r.text)) << r.text;
}

TEST_F(DateTok, IsoReadingFillsMissingPartsFromNow) {
    const time_t today = local_day(0);
    struct tm lt {};
    localtime_r(&today, &lt);
    // A time alone is today.
    EXPECT_EQ(today + 10 * 3600 + 5 * 60, parse("T10:05"));
    // The leading T is optional when only a time is given.
    EXPECT_EQ(today + 10 * 3600 + 5 * 60, parse("10:05"));
    // --MM-DD in the past direction: the most recent such day at midnight.
    char text[32];
    std::snprintf(text, sizeof text, "--%02d-%02d", lt.tm_mon + 1, lt.tm_mday);
    // Today itself counts as the most recent such day.
    EXPECT_EQ(today, parse(text, 0));
    const time_t tomorrow = local_day(1);
    struct tm tt {};
    localtime_r(&tomorrow, &tt);
    // As in the legacy test, 29 February has no counterpart a year earlier.
    if (!(tt.tm_mon == 1 && tt.tm_mday == 29)) {
        std::snprintf(text, sizeof text, "--%02d-%02d", tt.tm_mon + 1, tt.tm_mday);
        struct tm last_year = tt;
        last_year.tm_year -= 1;
        EXPECT_EQ(mktime(&last_year), parse(text, 0)) << text;
        EXPECT_EQ(tomorrow, parse(text, 1)) << text;
    }
    // A weekday of this week, backwards or forwards.
    const int iso_wday = lt.tm_wday == 0 ? 7 : lt.tm_wday;
    // ISO numbers the days from Monday 1 to Sunday 7, while tm_wday has Sunday as 0. Today's own
    // number must give today in both directions.
    std::snprintf(text, sizeof text, "-W-%d", iso_wday);
    EXPECT_EQ(today, parse(text, 0));
    EXPECT_EQ(today, parse(text, 1));
}

TEST_F(DateTok, FailedParsesLeaveTheOutputAlone) {
    time_t t = 777;
    EXPECT_NE(0, date_str_to_time("not a date", &t));
    EXPECT_NE(0, date_str_to_time("2024-02-30T99", &t));
    EXPECT_NE(0, date_str_to_time(nullptr, &t));
    // Checked after the three failures together, so none of them may have stored a partial result.
    EXPECT_EQ(777, t);
    EXPECT_EQ(0, date_str_to_time("2024-05-01T13:45:07Z", &t));
    EXPECT_EQ(utc(2024, 5, 1, 13, 45, 7), t);
}

TEST_F(DateTok, NumericFormsReadBackWhatTheyWrite) {
    const time_t t = utc(2024, 5, 1, 11, 45, 7);  // 13:45:07 local
    struct row {
        int kind;
        const char* text;
        time_t back;
    };
    // Kinds 2, 3 and 8 carry no seconds, so the 7 is lost on reading back; kinds 4 and 5 keep only
    // the day and return its local midnight. Kinds 6 and 7 are the seconds since 1970 in decimal
    // and in hexadecimal.
    const row rows[] = {
        {0, "240501.134507", t},
        {1, "20240501.134507", t},
        {2, "240501.1345", t - 7},
        {3, "20240501.1345", t - 7},
        {4, "240501", utc(2024, 5, 1) - 7200},
        {5, "20240501", utc(2024, 5, 1) - 7200},
        {6, "1714563907", t},
        {7, "66322b43", t},
        {8, "240501.13:45", t - 7},
    };
    for (const row& r : rows) {
        EXPECT_STREQ(r.text, date_fmt_token_numeric(r.kind, t)) << r.kind;
        time_t back = 0;
        // These readers return 1 for success, the reverse of date_str_to_time, which returns 0.
        EXPECT_EQ(1, date_numeric_str_to_time(r.kind, r.text, &back)) << r.kind;
        EXPECT_EQ(r.back, back) << r.kind;
    }
    // An unknown kind formats as an empty string, not null.
    EXPECT_STREQ("", date_fmt_token_numeric(9, t));
    time_t back = 5;
    EXPECT_EQ(0, date_numeric_str_to_time(0, "240501134507", &back));
    EXPECT_EQ(0, date_numeric_str_to_time(4, "2405x1", &back));
    EXPECT_EQ(0, date_numeric_str_to_time(6, "12ab", &back));
    EXPECT_EQ(0, date_numeric_str_to_time(0, nullptr, &back));
    EXPECT_EQ(0, date_numeric_str_to_time(9, "1", &back));
    // The missing dot, the stray letters, the null text and the unknown kind must all leave the
    // earlier value in place.
    EXPECT_EQ(5, back);
    EXPECT_EQ(1, date_numeric_str_to_time(4, "700101", &back));
    // Local midnight of 1 January 1970 is two hours before the epoch, so a negative result is
    // still a success here.
    EXPECT_EQ(utc(1970, 1, 1) - 7200, back);
}

TEST_F(DateTok, TokenSlotsArePerThreadAndPerFormatter) {
    const char* a = date_fmt_token_date(utc(2024, 5, 1));
    // Both pointers are compared only at the end, so this call must not overwrite the date that a
    // points to.
    const char* b = date_fmt_token_date_time(utc(2024, 5, 1));
    std::string from_thread;
    std::thread other([&] {
        const char* mine = date_fmt_token_date(utc(2000, 1, 2));
        // Copied before the thread ends, because storage that belongs to a thread does not outlive
        // it.
        from_thread = mine;
    });
    other.join();
    EXPECT_STREQ("2024-05-01", a);
    EXPECT_STREQ("2024-05-01T02:00:00+02:00", b);
    EXPECT_EQ("2000-01-02", from_thread);
}

TEST_F(DateTok, FormattersOfTheLocaleAndTheSyntaxSummary) {
    const time_t t = utc(2024, 5, 1, 11, 45, 7);
    EXPECT_STREQ("13:45:07", date_fmt_short_time(t));
    EXPECT_STREQ("05/01/24", date_fmt_short_date(t));
    EXPECT_STREQ("05/01/24 13:45:07", date_fmt_short_date_time(t));
    // The two blanks before the year keep this form as wide as the one with a time, "May 01
    // 09:00".
    EXPECT_STREQ("May 01  2024", date_fmt_ls_date_time(t));
    // Three days ago is recent enough for the time to replace the year.
    const time_t recent = local_day(-3) + 9 * 3600;
    struct tm lt {};
    localtime_r(&recent, &lt);
    char want[32];
    strftime(want, sizeof want, "%b %d 09:00", &lt);
    EXPECT_STREQ(want, date_fmt_ls_date_time(recent));
    std::string usage = date_usage_date_time();
    // Position 0 means that the summary has to begin with this line, not merely contain it.
    EXPECT_EQ(0u,
              usage.find("<date-time> = <date>.<time> | <date> | <time> | \"now\" | \"none\"\n"));
    EXPECT_NE(std::string::npos, usage.find("(24-hour time)"));
}

}  // namespace
