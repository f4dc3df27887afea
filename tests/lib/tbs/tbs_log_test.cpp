// The host's error and access logs, the platform information and oids.
#include "tbs/log.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "../ks/child_run.h"
#include "../ks/stdio_capture.h"
#include "ks/imsg_log.h"
#include "ks/sysutl_host.h"
#include "tbs/product.h"
#include "tbs/status.h"
#include "tbs_host_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Writes entries to the host's error and access logs in the fixture's directories and compares the
// files and captured streams with exact text; platform texts and oid routines follow. The log
// tests share lib_table, whose single message takes a number and a name from the last arguments of
// each call. slurp reads a log back and expect_entry splits an entry into its varying header and
// its fixed remainder. Captures have to be finished before their text is compared.
const char* const lib_texts[] = {"record %d of %s is damaged\n"};
const std::int16_t lib_numbers[] = {1};
// The tests expect the wording of lib_texts, so the catalog named here must not exist and supply
// another.
const imsg_msg_table lib_table = {"velka_no_such_catalog", "db/rec", 1, 1, lib_texts, lib_numbers};

// A file that can't be opened yields an empty string, so the fault shows up in the caller's
// comparison.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The whole entry an internal error leaves, given what comes after the
// header line.
void expect_entry(const std::string& text, const std::string& after_header,
                  const std::string& pid = std::to_string(getpid())) {
    const std::string head = "\n" + std::string(67, '*') + "\n";
    ASSERT_THAT(text, StartsWith(head));
    // Time and user vary and are matched loosely, while host and pid are checked. pid is inserted
    // as a pattern, so a caller may pass an expression instead of a number.
    std::regex header("^[^\n]+\\. host \"" + std::string(sysutl_myhostname()) + "\", pid " + pid +
                      ", user \"[^\"\n]*\"\n");
    // Needs a name of its own because the match object keeps iterators into this string.
    std::string rest = text.substr(head.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rest, m, header)) << rest;
    EXPECT_EQ(rest.substr(m.length()), after_header);
}

class TbsLogTest : public HostDirTest {};

TEST_F(TbsLogTest, InternalErrorNoticeAndEntry) {
    std::string log = host_ + "/log/error_log";
    stdio_capture_both both;
    tbs_log_int_error("libdb", &lib_table, 0, "dbrec.cpp", 412, nullptr, 7, "qib1");
    std::string out = both.out.finish();
    std::string err = both.err.finish();
    EXPECT_EQ(out, "");
    // Standard error is no terminal: the bold sequences leave no bytes.
    EXPECT_EQ(err, "tool: Error: INTERNAL ERROR detected and logged in \"" + log + "\".\n");
    // The logged message carries the library in its prefix, tool/libdb, whereas the notice on
    // standard error has only tool.
    expect_entry(slurp(log), "Internal Error detected in \"dbrec.cpp\" line 412\n"
                             "tool/libdb: Error: record 7 of qib1 is damaged\n");
    // Called without a place for the stream, the function closes the log before it returns.
    EXPECT_EQ(imsg_log_stream(), nullptr);
}

TEST_F(TbsLogTest, InternalErrorWithALogPlaceLeavesTheLogOpen) {
    std::string log = host_ + "/log/error_log";
    std::FILE* f = nullptr;
    stdio_capture err(2);
    // Passing &f keeps the log open and hands over its stream, so the caller can add lines and
    // must then end the log itself.
    tbs_log_int_error("libdb", &lib_table, 0, "a.cpp", 1, &f, 1, "x");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(imsg_log_stream(), f);
    std::fputs("extra line\n", f);
    // Ending the log before the file is read makes sure the extra line has been written out.
    imsg_end_log();
    err.finish();
    EXPECT_EQ(imsg_log_stream(), nullptr);
    std::string text = slurp(log);
    EXPECT_THAT(text, HasSubstr("tool/libdb: Error: record 1 of x is damaged\nextra line\n"));
}

TEST_F(TbsLogTest, UnwritableLogDirectorySendsTheEntryToStandardError) {
    // The log directory replaced by a plain file: nothing can be created in it.
    std::string logdir = host_ + "/log";
    // rmdir only removes an empty directory, so this must come before anything is logged.
    ASSERT_EQ(rmdir(logdir.c_str()), 0);
    touch(logdir);
    stdio_capture err(2);
    tbs_log_int_error("libdb", &lib_table, 0, "b.cpp", 9, nullptr, 2, "y");
    std::string text = err.finish();
    std::string notice =
        "tool: Error: INTERNAL ERROR detected and logged in \"" + logdir + "/error_log\".\n";
    // The notice still names the usual log path; the entry itself follows it on the same stream.
    ASSERT_THAT(text, StartsWith(notice));
    expect_entry(text.substr(notice.size()), "Internal Error detected in \"b.cpp\" line 9\n"
                                             "tool/libdb: Error: record 2 of y is damaged\n");
}

TEST_F(TbsLogTest, DaemonEntryKeepsTheLocationLineWithoutPrefix) {
    std::string log = host_ + "/log/error_log";
    std::string dlog = host_ + "/log/server.log";
    // Setting up a daemon changes logging for the whole process, so it happens in a child. The
    // child reports trouble through the returned string, and empty means success.
    std::string report = child_run::run([&]() -> std::string {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (imsg_init_daemon(dlog.c_str()) != 0) return "init failed";
        tbs_log_int_error("libdb", &lib_table, 0, "c.cpp", 3, nullptr, 5, "z");
        return "";
    });
    ASSERT_EQ(report, "");
    // The entry holds the child's pid, which the parent's getpid() would not match, so a pattern
    // for digits is passed.
    expect_entry(slurp(log),
                 "Internal Error detected in \"c.cpp\" line 3\n"
                 "tool/libdb: Error: record 5 of z is damaged\n",
                 "[0-9]+");  // the child's
    // The notice went to the daemon's own log.
    EXPECT_THAT(slurp(dlog),
                HasSubstr("tool: Error: INTERNAL ERROR detected and logged in \"" + log + "\".\n"));
}

TEST_F(TbsLogTest, AccessFailureAddsOnlyTheMessage) {
    std::string log = host_ + "/log/access_log";
    stdio_capture_both both;
    tbs_log_access_failure("libdb", &lib_table, 0, 3, "q");
    tbs_log_access_failure("libdb", &lib_table, 0, 4, "r");
    EXPECT_EQ(both.out.finish(), "");
    EXPECT_EQ(both.err.finish(), "");
    // Entries are appended one after the other, with no row of stars, header or location line
    // between them.
    EXPECT_EQ(slurp(log), "tool/libdb: Error: record 3 of q is damaged\n"
                          "tool/libdb: Error: record 4 of r is damaged\n");
    EXPECT_THAT(slurp(log), Not(HasSubstr("***")));
}

TEST(TbsPlatformInfo, TextsAreComputedOnceAndShared) {
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    const char *s1 = nullptr, *r1 = nullptr, *m1 = nullptr;
    const char *s2 = nullptr, *r2 = nullptr, *m2 = nullptr;
    int rc1 = 0, rc2 = 0;
    // Two threads ask at the same time. Equal pointers afterwards show that both got the one
    // shared set of texts.
    std::thread a([&] { rc1 = tbs_platform_info(&s1, &r1, &m1); });
    std::thread b([&] { rc2 = tbs_platform_info(&s2, &r2, &m2); });
    a.join();
    b.join();
    ASSERT_EQ(rc1, 1);
    ASSERT_EQ(rc2, 1);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(m1, m2);
    EXPECT_STREQ(s1, u.sysname);
    // Release and version are joined by a blank and cut to 255 characters.
    EXPECT_EQ(std::string(r1), (std::string(u.release) + " " + u.version).substr(0, 255));
    EXPECT_STREQ(m1, u.machine);
    EXPECT_EQ(tbs_platform_info(nullptr, nullptr, nullptr), 1);
}

TEST(TbsOid, ReadsATokenOnlyIntoABufferAbove50Bytes) {
    std::string token(50, 'a');
    // The stream is 50 letters a, then b, with no blank between, so only the length limit can
    // split them.
    std::string input = token + "b\nnext\n";
    std::FILE* f = fmemopen(input.data(), input.size(), "r");
    ASSERT_NE(f, nullptr);
    char small[50] = "x";
    // A buffer of 50 bytes has no room for 50 characters and the terminator. The call returns 0,
    // empties the buffer and consumes nothing, as the next read still gets all 50 letters.
    EXPECT_EQ(tbs_fscanf_oid(f, sizeof small, 1, small), 0);
    EXPECT_STREQ(small, "");
    char buf[51];
    // Reading stops after 50 characters, which leaves b to come back as a token of its own.
    EXPECT_EQ(tbs_fscanf_oid(f, sizeof buf, 0, buf), 1);
    EXPECT_EQ(std::string(buf), token);
    EXPECT_EQ(tbs_fscanf_oid(f, sizeof buf, 1, buf), 1);
    EXPECT_STREQ(buf, "b");
    EXPECT_EQ(tbs_fscanf_oid(f, sizeof buf, 1, buf), 1);
    EXPECT_STREQ(buf, "next");
    EXPECT_EQ(tbs_fscanf_oid(f, sizeof buf, 1, buf), EOF);
    std::fclose(f);
}

TEST(TbsOid, BehavesAsTheUuidRoutines) {
    tbs_oid_t oid{};
    ASSERT_EQ(tbs_str_to_oid("4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f", &oid), 0);
    char text[TBS_UUID_STR_SIZE];
    EXPECT_STREQ(tbs_oid_to_str(&oid, text), "4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f");
    char dense[TBS_UUID_DSTR_SIZE];
    EXPECT_STREQ(tbs_oid_to_dstr(&oid, dense), "4a1f03c27b1e11d48c210001806b2e9f");
    tbs_oid_t back{};
    ASSERT_EQ(tbs_dstr_to_oid(dense, &back), 0);
    EXPECT_EQ(tbs_oid_eq(&oid, &back), 1);
    EXPECT_EQ(tbs_oid_cmp(&oid, &back), 0);
    // The uuid routines accept an oid as it is, and both hashes must agree.
    EXPECT_EQ(tbs_oid_to_hash32(&oid), tbs_uuid_to_hash32(&oid));
    tbs_uuid_t u{};
    tbs_oid_to_uuid(&oid, &u);
    EXPECT_EQ(tbs_uuid_eq(&u, &oid), 1);
    tbs_oid_t o2{};
    tbs_uuid_to_oid(&u, &o2);
    EXPECT_EQ(tbs_oid_eq(&o2, &oid), 1);
    EXPECT_EQ(tbs_str_to_oid("not an oid", &o2), TBS_ST_ERROR);
}

}  // namespace
