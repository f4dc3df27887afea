// Version banners: the line byte for byte, the boxed notice and the notices.
#define VELKA_BUILD_STAMP "Mon Jan 10 09:05:00 2011"
#include "tbs/banner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ks/imsg.h"
#include "ks/imsg_hooks.h"
#include "tbs/product.h"

namespace {

std::string captured_stdout(void (*fn)()) {
    ::testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace

// The label is defined anew before the last of these definitions, so only qib_server shows
// "nightly" in its line.
TBS_DEFINE_VERID(dbingest)
TBS_DEFINE_VERID(a_program_name_longer_than_thirty_three)
#undef VELKA_BUILD_LABEL
#define VELKA_BUILD_LABEL "nightly"
TBS_DEFINE_VERID(qib_server)

namespace {

TEST(TbsBanner, LineOfTheLoaderByteForByte) {
    // The name is padded to 33 columns and followed by one blank: dbingest has 8 letters, hence 25
    // blanks.
    const std::string want = std::string("dbingest") + std::string(25, ' ') + " " +
                             tbs_product_version() + " (Mon Jan 10 09:05:00 2011)\n";
    char buf[256];
    EXPECT_EQ(want, dbingest_sprintf_verid(buf));
    EXPECT_EQ(want, std::string(
                        "dbingest                          1.0.0.0 (Mon Jan 10 09:05:00 2011)\n"));
    // The banner line has to reach standard output even with this setting at 0.
    imsg_set_ok_output(0);
    EXPECT_EQ(want, captured_stdout([] { dbingest_print_verid(0); }));
    EXPECT_EQ(want, captured_stdout([] { dbingest_print_verid(TBS_VERID_ALL); }));
}

TEST(TbsBanner, LongNamesAreNotCutAndLabelsAreQuoted) {
    char buf[256];
    // This name has 39 characters, more than the 33 columns, so it is kept whole with a single
    // blank after it.
    EXPECT_STREQ("a_program_name_longer_than_thirty_three 1.0.0.0 (Mon Jan 10 09:05:00 2011)\n",
                 a_program_name_longer_than_thirty_three_sprintf_verid(buf));
    EXPECT_STREQ(
        "qib_server                        1.0.0.0 \"nightly\" (Mon Jan 10 09:05:00 2011)\n",
        qib_server_sprintf_verid(buf));
}

TEST(TbsBanner, StampFromCompilerDateAndTime) {
    struct row {
        const char* date;
        const char* time;
        const char* want;
    };
    // The weekday isn't part of the compiler's date and must be worked out. The rows cover a
    // blank-padded day, a leap day and the day after February in 2000, a leap year.
    const row rows[] = {
        {"Jan 10 2011", "09:05:00", "Mon Jan 10 09:05:00 2011"},
        {"Dec  9 2026", "04:32:19", "Wed Dec  9 04:32:19 2026"},
        {"Feb 29 2024", "23:59:59", "Thu Feb 29 23:59:59 2024"},
        {"Mar  1 2000", "00:00:00", "Wed Mar  1 00:00:00 2000"},
    };
    for (const row& r : rows) {
        char buf[TBS_BANNER_STAMP_SIZE];
        EXPECT_STREQ(r.want, tbs_banner_stamp(r.date, r.time, buf));
        EXPECT_EQ(24u, std::strlen(buf));
    }
    char buf[TBS_BANNER_STAMP_SIZE];
    EXPECT_EQ(24u, std::strlen(tbs_banner_stamp(__DATE__, __TIME__, buf)));
}

TEST(TbsBanner, BoxedNoticeHasNineLinesOf73) {
    const char* const* box = dbingest_copyright_array();
    int n = 0;
    for (; box[n] != nullptr; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(73u, std::strlen(box[n]));
        // Rows 0 and 8 are the rules of the box, so only the seven between them carry side bars;
        // index 72 is the last of 73 characters.
        if (n > 0 && n < 8) {
            EXPECT_EQ(0, std::strncmp(box[n], "| ", 2));
            EXPECT_EQ('|', box[n][72]);
        }
    }
    EXPECT_EQ(9, n);
    EXPECT_EQ("|" + std::string(72, '-'), box[0]);
    EXPECT_EQ(std::string(72, '-') + "|", box[8]);
}

TEST(TbsBanner, VersionOptionsAndLibraryNotices) {
    EXPECT_EQ(TBS_VERID_VERSION, tbs_verid_option("-Ver"));
    EXPECT_EQ(TBS_VERID_VERSION, tbs_verid_option("-Version"));
    EXPECT_EQ(TBS_VERID_ALL, tbs_verid_option("-VerAll"));
    // Options match whole and by letter case, so neither a lower-case nor a longer word counts.
    EXPECT_EQ(TBS_VERID_NONE, tbs_verid_option("-ver"));
    EXPECT_EQ(TBS_VERID_NONE, tbs_verid_option("-Versions"));
    EXPECT_EQ(TBS_VERID_NONE, tbs_verid_option(nullptr));
    const char* c = tbs_product_copyright_info();
    // The year follows the last blank of the compiler's date.
    const char* year = std::strrchr(__DATE__, ' ') + 1;
    EXPECT_NE(nullptr, std::strstr(c, year));
    // Compares pointers, not text: repeated calls must return the same string.
    EXPECT_EQ(c, tbs_product_copyright_info());
    const char* s = tbs_product_supplemental_info();
    EXPECT_NE('\0', s[0]);
    EXPECT_EQ(s, tbs_product_supplemental_info());
}

}  // namespace
