// The local time-zone record: POSIX rules, zone files (also damaged ones),
// years at the edges and the accessors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <ctime>
#include <string>
#include <vector>

#include "brenx/clnt_tz.h"

namespace {

// Checks the time-zone record built for one year from TZ, which may hold a POSIX rule or name a
// zone file. info_for sets TZ, resets the module and asks for the year; the caller then owns the
// record and hands it to clnt_tz_free_info, which also nulls the pointer. TZ belongs to the whole
// process and stays set after a test, so each test that reads it sets its own. For zone files,
// eastern_2007 builds the bytes and write_temp stores them where TZ can point.
clnt_tz_info_t* info_for(const char* tz, int year) {
    ::setenv("TZ", tz, 1);
    clnt_tz_reset_for_test();
    clnt_tz_info_t* info = nullptr;
    EXPECT_EQ(clnt_tz_get_info(year, &info), CLNT_TZ_SUCCESS);
    return info;
}

bool same(const clnt_tz_date_t& a, const clnt_tz_date_t& b) {
    // Comparing bytes takes in every field at once, but also any padding, so clnt_tz_date_t has to
    // stay free of padding for this to work.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(ClntTz, RuleOf2007) {
    clnt_tz_info_t* i = info_for("EST5EDT,M3.2.0/2,M11.1.0/2", 2007);
    ASSERT_NE(i, nullptr);
    // Offsets are minutes west of UTC, so EST5 gives 5 * 60 = 300. The bias is what daylight time
    // adds to that, -60 for one hour ahead.
    EXPECT_EQ(i->offset, 300);
    EXPECT_EQ(i->bias, -60);
    // The mask leaves bit 0x08 out, so the check holds whether or not that bit is set.
    EXPECT_EQ(i->flags & 0xf7u, 0xf7u);
    // Years count from 1900 and months from 0. March 2007 has Sundays on the 4th and 11th, so
    // M3.2.0 is the 11th, written as 107, 2, 11.
    EXPECT_TRUE(same(i->dt_trans, {107, 2, 11, 0, 2, 0, 0}));
    EXPECT_TRUE(same(i->st_trans, {107, 10, 4, 0, 2, 0, 0}));
    clnt_tz_free_info(&i);
    EXPECT_EQ(i, nullptr);
}

TEST(ClntTz, WeekFiveIsTheLastSuchDay) {
    clnt_tz_info_t* i = info_for("CET-1CEST,M3.5.0/2,M10.5.0/3", 2007);
    ASSERT_NE(i, nullptr);
    // October 2007 has only four Sundays, 7, 14, 21 and 28, so week 5 has to fall back to the
    // fourth.
    EXPECT_TRUE(same(i->st_trans, {107, 9, 28, 0, 3, 0, 0}));  // last Sunday of October
    EXPECT_TRUE(same(i->dt_trans, {107, 2, 25, 0, 2, 0, 0}));
    clnt_tz_free_info(&i);
}

TEST(ClntTz, YearsOutsideTheRangeAreRefused) {
    ::setenv("TZ", "UTC0", 1);
    for (int y : {1970, 2038}) {
        // Starting from a pointer that is not null shows that a refused call clears it.
        clnt_tz_info_t* i = reinterpret_cast<clnt_tz_info_t*>(1);
        EXPECT_EQ(clnt_tz_get_info(y, &i), CLNT_TZ_INVALID) << y;
        EXPECT_EQ(i, nullptr);
    }
    for (int y : {1971, 2037}) {
        clnt_tz_info_t* i = nullptr;
        EXPECT_EQ(clnt_tz_get_info(y, &i), CLNT_TZ_SUCCESS) << y;
        clnt_tz_free_info(&i);
    }
}

TEST(ClntTz, RuleWithoutDaylightAndBrokenRules) {
    clnt_tz_info_t* i = info_for("JST-9", 2010);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->flags, CLNT_TZ_OFFSET_DEFINED | CLNT_TZ_ST_NAME_DEFINED);
    EXPECT_EQ(i->bias, 0);
    char name[64];
    // The buffer is uninitialised before the call, so the empty string must have been written by
    // the refusing call itself.
    EXPECT_EQ(clnt_tz_dt_name(i, name), CLNT_TZ_INVALID);
    EXPECT_STREQ(name, "");
    clnt_tz_date_t d{};
    EXPECT_EQ(clnt_tz_st_trans(i, &d), CLNT_TZ_INVALID);
    clnt_tz_free_info(&i);
    // The daylight part without its "/time": no transitions.
    i = info_for("EST5EDT,M3.2.0,M11.1.0/2", 2007);
    ASSERT_NE(i, nullptr);
    // One rule lacking its time costs both transitions, although the other rule is complete.
    EXPECT_EQ(i->flags & (CLNT_TZ_ST_TRANS_DEFINED | CLNT_TZ_DT_TRANS_DEFINED), 0u);
    clnt_tz_free_info(&i);
}

TEST(ClntTz, ZoneFilesAndDamagedOnes) {
    clnt_tz_info_t* i = info_for("America/New_York", 2007);
    ASSERT_NE(i, nullptr);
    EXPECT_TRUE(i->flags & CLNT_TZ_DT_TRANS_DEFINED);
    EXPECT_EQ(i->dt_trans.month, 2u);
    EXPECT_EQ(i->dt_trans.mday, 11u);
    clnt_tz_free_info(&i);

    std::FILE* f = std::fopen("/usr/share/zoneinfo/America/New_York", "rb");
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> good(1 << 16);
    good.resize(std::fread(good.data(), 1, good.size(), f));
    std::fclose(f);
    EXPECT_EQ(clnt_tz_check_zone_data(good.data(), good.size()), 1);
    std::vector<unsigned char> bad = good;
    // The header holds big-endian counts of four bytes each from offset 20. Byte 32 is the top
    // byte of the transition count, so 0x7f claims about two billion transitions.
    bad[32] = 0x7f;  // transition count past the file
    EXPECT_EQ(clnt_tz_check_zone_data(bad.data(), bad.size()), 0);
    bad = good;
    bad[23] = 0xff;  // negative count
    bad[20] = 0xff;
    EXPECT_EQ(clnt_tz_check_zone_data(bad.data(), bad.size()), 0);
    bad = good;
    // The count is needed to find the type indices, which follow the 44-byte header and the
    // four-byte transition times.
    const std::size_t timecnt = std::size_t{good[32]} << 24 | std::size_t{good[33]} << 16 |
                                std::size_t{good[34]} << 8 | good[35];
    bad[44 + 4 * timecnt] = 200;  // a type index out of range
    EXPECT_EQ(clnt_tz_check_zone_data(bad.data(), bad.size()), 0);
    // 40 bytes do not even hold the 44-byte header, so the counts must not be read.
    EXPECT_EQ(clnt_tz_check_zone_data(good.data(), 40), 0);  // short

    // A damaged file named by TZ: offsets still come, transitions do not.
    char path[] = "/tmp/brenx_tz.XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    bad = good;
    bad[32] = 0x7f;
    ASSERT_EQ(::write(fd, bad.data(), 100), 100);
    ::close(fd);
    // The leading colon makes the rest of TZ a file name instead of a POSIX rule.
    i = info_for((std::string(":") + path).c_str(), 2007);
    ::unlink(path);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->flags & (CLNT_TZ_ST_TRANS_DEFINED | CLNT_TZ_DT_TRANS_DEFINED), 0u);
    clnt_tz_free_info(&i);
}

// A zone file written by hand: EST and EDT, daylight time from Sunday 11
// March 2007 07:00 UTC to Sunday 4 November 2007 06:00 UTC, nothing after.
std::vector<unsigned char> eastern_2007() {
    std::vector<unsigned char> b = {'T', 'Z', 'i', 'f'};
    b.resize(20, 0);  // version 0 and 15 reserved bytes
    auto be = [&b](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
    };
    for (std::uint32_t n : {0u, 0u, 0u, 2u, 2u, 8u}) be(n);  // UT, std, leap, times, types, chars
    be(1173596400u);                                         // 2007-03-11 07:00:00 UTC
    be(1194156000u);                                         // 2007-11-04 06:00:00 UTC
    // One type index for each transition: the March one switches to type 1, EDT, and the November
    // one back to type 0, EST.
    b.push_back(1);
    b.push_back(0);
    // Each type is six bytes: seconds east of UTC, a daylight flag and the start of its
    // abbreviation. EST starts at character 0 and EDT at 4, past the terminator of EST.
    be(static_cast<std::uint32_t>(-18000));  // EST
    b.push_back(0);
    b.push_back(0);
    be(static_cast<std::uint32_t>(-14400));  // EDT
    b.push_back(1);
    b.push_back(4);
    // The explicit length keeps the embedded terminators; without it the string would end after
    // the first three letters.
    for (char c : std::string("EST\0EDT\0", 8)) b.push_back(static_cast<unsigned char>(c));
    return b;
}

std::string write_temp(const std::vector<unsigned char>& data) {
    char path[] = "/tmp/brenx_tz.XXXXXX";
    const int fd = ::mkstemp(path);
    // An empty path tells the caller that nothing usable was written. On success the caller
    // unlinks the file.
    if (fd < 0) return "";
    const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ::close(fd);
    return ok ? path : "";
}

TEST(ClntTz, HandWrittenZoneFile) {
    const std::vector<unsigned char> z = eastern_2007();
    ASSERT_EQ(z.size(), 44u + 2 * 5 + 2 * 6 + 8);
    EXPECT_EQ(clnt_tz_check_zone_data(z.data(), z.size()), 1);
    EXPECT_EQ(clnt_tz_check_zone_data(z.data(), z.size() - 1), 0);  // one byte short
    std::vector<unsigned char> bad = z;
    bad[44 + 8] = 2;  // a transition into type 2 of 2
    EXPECT_EQ(clnt_tz_check_zone_data(bad.data(), bad.size()), 0);
    bad = z;
    bad[44 + 10 + 6 + 5] = 8;  // abbreviation index 8 of 8 characters
    EXPECT_EQ(clnt_tz_check_zone_data(bad.data(), bad.size()), 0);
    // Index 7 is the final terminator, still inside the 8 characters, so it is accepted as an
    // empty abbreviation.
    bad[44 + 10 + 6 + 5] = 7;
    EXPECT_EQ(clnt_tz_check_zone_data(bad.data(), bad.size()), 1);

    const std::string path = write_temp(z);
    ASSERT_FALSE(path.empty());
    clnt_tz_info_t* i = info_for((":" + path).c_str(), 2007);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->offset, 300);
    EXPECT_EQ(i->bias, -60);
    EXPECT_EQ(i->flags & ~CLNT_TZ_DAYLIGHT_NOW, 0xf7u);
    // Each UTC time is shifted by the offset in force before it: 07:00 less 5 hours and 06:00 less
    // 4 hours both give 02:00.
    EXPECT_TRUE(same(i->dt_trans, {107, 2, 11, 0, 2, 0, 0}));
    EXPECT_TRUE(same(i->st_trans, {107, 10, 4, 0, 2, 0, 0}));
    clnt_tz_free_info(&i);
    // A year after the last transition: no daylight time, whatever the
    // system's state says.
    i = info_for((":" + path).c_str(), 2008);
    ::unlink(path.c_str());
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->flags, CLNT_TZ_OFFSET_DEFINED | CLNT_TZ_ST_NAME_DEFINED);
    EXPECT_EQ(i->bias, 0);
    clnt_tz_free_info(&i);
}

TEST(ClntTz, CopyAndAccessors) {
    clnt_tz_info_t a{};
    a.flags = CLNT_TZ_ST_NAME_DEFINED;
    std::strcpy(a.st_name, "AAA");
    std::strcpy(a.dt_name, "BBB");
    clnt_tz_info_t b{};
    EXPECT_EQ(clnt_tz_copy(&a, &b), 0);
    EXPECT_STREQ(b.st_name, "AAA");
    // The daylight name is filled in the source but its flag is not set, so the copy leaves it
    // empty.
    EXPECT_STREQ(b.dt_name, "");
    EXPECT_EQ(clnt_tz_copy(nullptr, &b), 1);
    std::int32_t m = 5;
    // A value whose flag is missing gives CLNT_TZ_INVALID and zeroes the result, while a null
    // record gives CLNT_TZ_ERROR.
    EXPECT_EQ(clnt_tz_offset(&a, &m), CLNT_TZ_INVALID);
    EXPECT_EQ(m, 0);
    EXPECT_EQ(clnt_tz_offset(nullptr, &m), CLNT_TZ_ERROR);
    // A long standard name is cut to 63 characters.
    const std::string longname(70, 'Q');
    clnt_tz_info_t* i = info_for((longname + "5").c_str(), 2000);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(std::strlen(i->st_name), 63u);
    clnt_tz_free_info(&i);
}

}  // namespace
