// The user profile: lookups in file order, values with their blanks, syntax
// errors reported on every attempt, and no profile at all.
#include "tbs/profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tbs/testing.h"

namespace {

class Profile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = std::string(::testing::TempDir()) + "tbs_profile_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        dir = tmpl;
        path = dir + "/profile";
        setenv("CORVANDEL_PROFILE", path.c_str(), 1);
        tbs_profile_reset_for_test();
    }
    void TearDown() override {
        unsetenv("CORVANDEL_PROFILE");
        unsetenv("HOME");
        tbs_profile_reset_for_test();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }
    void write(const std::string& text) { std::ofstream(path) << text; }
    std::string dir;
    std::string path;
};

const char sample[] = "# defaults\n"
                      "* -fmt %n\n"
                      "lsx   -fmt   %s %d  # note\n"
                      "cmd -opt\n"
                      "cmd\t-b\tx\n";

TEST_F(Profile, LookupsInFileOrder) {
    write(sample);
    EXPECT_EQ(3, tbs_read_profile());
    const char* v = nullptr;
    EXPECT_EQ(1, tbs_check_profile("lsx", "-fmt", &v));
    EXPECT_STREQ("%n", v);
    v = "unset";
    EXPECT_EQ(1, tbs_check_profile("cmd", "-opt", &v));
    EXPECT_EQ(nullptr, v);
    EXPECT_EQ(0, tbs_check_profile("cmd", "-c", &v));
    EXPECT_EQ(0, tbs_check_profile("CMD", "-opt", &v));
    const char* const opts[] = {"-a", "-b"};
    EXPECT_EQ(1, tbs_multi_check_profile("cmd", opts, 2, &v));
    EXPECT_STREQ("x", v);
    EXPECT_EQ(-1, tbs_multi_check_profile("cmd", opts, 0, &v));
    EXPECT_EQ(-1, tbs_multi_check_profile("other", opts, 2, &v));
    // Read once: a changed file is not seen again.
    write("lsx -fmt other\n");
    EXPECT_EQ(1, tbs_check_profile("lsx", "-fmt", &v));
    EXPECT_STREQ("%n", v);
}

TEST_F(Profile, ValueKeepsItsInnerAndTrailingBlanks) {
    write("lsx   -fmt   %s %d  # note\n");
    const char* v = nullptr;
    EXPECT_EQ(1, tbs_check_profile("lsx", "-fmt", &v));
    EXPECT_STREQ("%s %d  ", v);
}

TEST_F(Profile, LongLinesAreReadInPieces) {
    // 254 characters form one line; the rest of a longer line is a line of
    // its own, here a command and option.
    const std::string value(254 - 8, 'v');
    const std::string filler(254 - 5, 'w');
    write("c -o xx " + value + "\n" + "c -p " + filler + "d -q 1\n");
    const char* v = nullptr;
    EXPECT_EQ(1, tbs_check_profile("c", "-o", &v));
    EXPECT_EQ("xx " + value, v);
    EXPECT_EQ(1, tbs_check_profile("c", "-p", &v));
    EXPECT_EQ(filler, v);
    EXPECT_EQ(1, tbs_check_profile("d", "-q", &v));
    EXPECT_STREQ("1", v);
}

TEST_F(Profile, SyntaxErrorIsReportedOnEveryAttempt) {
    write(std::string(sample) + "lonely\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(-1, tbs_read_profile());
    const char* v = nullptr;
    EXPECT_EQ(0, tbs_check_profile("lsx", "-fmt", &v));
    std::fflush(stderr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line = "Profile file syntax error at line 6 in " + path + ".\n";
    const std::size_t first = err.find(line);
    ASSERT_NE(std::string::npos, first) << err;
    EXPECT_NE(std::string::npos, err.find(line, first + 1));
}

TEST_F(Profile, NoProfileFindsNothingQuietly) {
    unsetenv("CORVANDEL_PROFILE");
    setenv("HOME", dir.c_str(), 1);  // for a login user whose home is unknown
    const char* v = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0, tbs_check_profile("lsx", "-fmt", &v));
    setenv("CORVANDEL_PROFILE", (dir + "/missing").c_str(), 1);
    EXPECT_EQ(-1, tbs_read_profile());
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    // Not remembered: once the file appears, it is read.
    setenv("CORVANDEL_PROFILE", path.c_str(), 1);
    write("* -x 1\n");
    EXPECT_EQ(1, tbs_check_profile("any", "-x", &v));
    EXPECT_STREQ("1", v);
}

// A profile name too long to keep is no profile: cut to fit it would name
// another file (here the one without the last character).
TEST_F(Profile, OverlongNameIsNoProfileNotAShorterOne) {
    std::string padded = dir + "/";
    padded += std::string(1023 - padded.size() - std::string("profile").size(), '/');
    padded += "profile";
    ASSERT_EQ(1023u, padded.size());
    write(sample);
    setenv("CORVANDEL_PROFILE", padded.c_str(), 1);
    const char* value = nullptr;
    EXPECT_EQ(1, tbs_check_profile("cmd", "-b", &value));
    tbs_profile_reset_for_test();
    setenv("CORVANDEL_PROFILE", (padded + "x").c_str(), 1);
    EXPECT_EQ(-1, tbs_read_profile());
    EXPECT_EQ(0, tbs_check_profile("cmd", "-b", &value));
}

}  // namespace
