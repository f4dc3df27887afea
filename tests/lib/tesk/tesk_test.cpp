// Client of the versioning file system's control device.
#include "tesk/tesk.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "../../../tests/lib/ks/stdio_capture.h"
#include "tesk_fixture.h"
#include "ks/testing.h"
#include "ks/trace.h"
#include "tbs/status.h"
#include "tesk/testing.h"

namespace {

using ::testing::HasSubstr;

// What the fake device saw of the last request, and how it answers.
struct fake_device {
    int calls = 0;
    int fd = -1;
    unsigned long request = 0;
    // This is a copy of the request block, but the pointers in it still lead to the caller's own
    // path and buffer, so tests can compare addresses.
    tesk_mcb_t seen{};
    int answer = 0;        // the ioctl's result
    int answer_errno = 0;  // with -1
    std::int32_t status = 0;
};
// The hook is a plain function pointer that carries no context, so the fake's state has to be
// global. SetUp clears it for each test.
fake_device fake;

int fake_ioctl(int fd, unsigned long request, void* arg) {
    ++fake.calls;
    fake.fd = fd;
    fake.request = request;
    auto* mcb = static_cast<tesk_mcb_t*>(arg);
    // The copy is taken before the status is written, so seen shows the block as it was sent.
    fake.seen = *mcb;
    mcb->status = fake.status;
    // As with the real call, errno is set only when the result is -1. A success leaves the old
    // errno standing.
    if (fake.answer == -1) errno = fake.answer_errno;
    return fake.answer;
}

class TeskTest : public TeskDeviceTest {
protected:
    void SetUp() override {
        TeskDeviceTest::SetUp();
        fake = fake_device{};
        // The base fixture saved the real hook when the test object was built, before this line,
        // and puts it back in TearDown.
        tesk_ioctl_hook = fake_ioctl;
    }
    // The type-0 device file missing, with no run of failures left by
    // earlier tests: a successful open ends any such run.
    void start_without_the_device() {
        tbs_status_t st = 0;
        // The file exists just long enough for one good open. The close must come before the
        // unlink takes effect for the test: a handle still open would be shared by the next open,
        // which would then succeed without the file.
        touch(device(DYVWROOT));
        tesk_view_root_close(tesk_view_root_open(&st));
        unlink(device(DYVWROOT).c_str());
    }
};

TEST_F(TeskTest, TwoOpensShareTheDeviceAndTheSecondCloseClosesIt) {
    touch(device(DYVWROOT));
    // 99 is no result of the call, so the check for 0 shows that a successful open writes the
    // status.
    tbs_status_t st = 99;
    tesk_handle_t* a = tesk_view_root_open(&st);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(st, 0);
    // The number is kept here because the handle's own fd becomes -1 on the last close.
    int fd = a->fd;
    // The flag keeps the descriptor from passing to programs that the process starts.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    tesk_handle_t* b = tesk_view_root_open_type(DYVWROOT, &st);
    EXPECT_EQ(a, b);
    EXPECT_EQ(tesk_open_count_for_test(DYVWROOT), 2);
    // The first close takes the count from 2 to 1 and leaves the descriptor open. fcntl answers
    // below only while it is.
    EXPECT_EQ(tesk_view_root_close(a), 0);
    EXPECT_EQ(a->fd, fd);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(tesk_view_root_close(b), 0);
    // The handle can still be read after the last close; only its descriptor is gone.
    EXPECT_EQ(a->fd, -1);
    EXPECT_EQ(tesk_open_count_for_test(DYVWROOT), 0);
    // A close without an open of its own is refused.
    EXPECT_EQ(tesk_view_root_close(a), TBS_ST_EINVAL);
    // The refused close must not take the count below 0, or the opens and closes after it would no
    // longer match.
    EXPECT_EQ(tesk_open_count_for_test(DYVWROOT), 0);
}

TEST_F(TeskTest, ARunOfFailedOpensIsReportedOnce) {
    tbs_status_t st = 0;
    start_without_the_device();
    stdio_capture err(2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tesk_view_root_open_sil_type(DYVWROOT, &st, 0), nullptr);
        EXPECT_EQ(st, TBS_ST_NOT_OBJECT);
    }
    // A successful open ends the first run of failures, so the next failure starts a new run and
    // is reported again.
    touch(device(DYVWROOT));
    tesk_handle_t* h = tesk_view_root_open_sil(&st, 0);
    ASSERT_NE(h, nullptr);
    tesk_view_root_close(h);
    unlink(device(DYVWROOT).c_str());
    EXPECT_EQ(tesk_view_root_open_sil(&st, 0), nullptr);
    EXPECT_EQ(tesk_view_root_open_sil(&st, 1), nullptr);  // silent: never printed
    std::string text = err.finish();
    const std::string msg =
        "The TESK file system is not installed or not loaded,\nor the 'viewroot' is "
        "not mounted or is inaccessible: ";
    // Exactly two messages are expected, one for each run: the first three failures give one, and
    // the failure after the good open gives the other.
    std::size_t first = text.find(msg);
    ASSERT_NE(first, std::string::npos) << text;
    std::size_t second = text.find(msg, first + 1);
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_EQ(text.find(msg, second + 1), std::string::npos) << text;
    EXPECT_THAT(text, HasSubstr("tool: Error: "));
}

TEST_F(TeskTest, OpenAnyFallsBackToTheSecondTypeAndReportsOnce) {
    touch(device(AUVWROOT));
    tbs_status_t st = 0;
    // The file of type 0 is missing, so the first try fails and the second type answers. The
    // handle records which type it was, which lets the close work without being told.
    tesk_handle_t* h = tesk_view_root_open_any(&st, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->vrtype, AUVWROOT);
    EXPECT_EQ(tesk_view_root_close_any(h), 0);
    unlink(device(AUVWROOT).c_str());
    stdio_capture err(2);
    EXPECT_EQ(tesk_view_root_open_any(&st, 0), nullptr);
    // Each of these calls fails for both types, four failed tries in all, yet the text may appear
    // once.
    EXPECT_EQ(tesk_view_root_open_any(&st, 0), nullptr);
    std::string text = err.finish();
    std::size_t first = text.find("The TESK file system");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("The TESK file system", first + 1), std::string::npos);
}

TEST_F(TeskTest, NoTeskSwitchFailsEveryOpenWithoutCountingOrPrinting) {
    touch(device(DYVWROOT));
    setenv("VELKA_NO_TESK", "TRUE", 1);
    // The count belongs to the process and earlier tests may have moved it, so it is compared with
    // its value now and not with 0. The device file exists, which leaves the switch as the cause
    // of the failure.
    const int failures = tesk_open_fail_count_for_test(DYVWROOT);
    stdio_capture err(2);
    tbs_status_t st = 0;
    EXPECT_EQ(tesk_view_root_open_sil_type(DYVWROOT, &st, 0), nullptr);
    EXPECT_EQ(st, TBS_ST_NOT_OBJECT);
    EXPECT_EQ(tesk_open_fail_count_for_test(DYVWROOT), failures);
    EXPECT_EQ(err.finish(), "");
    setenv("VELKA_NO_TESK", "true", 1);  // only "TRUE" counts
    tesk_handle_t* h = tesk_view_root_open(&st);
    ASSERT_NE(h, nullptr);
    tesk_view_root_close(h);
}

TEST_F(TeskTest, NoTeskSwitchPrintsNothingRightAfterAFirstFailure) {
    tbs_status_t st = 0;
    start_without_the_device();
    stdio_capture err(2);
    EXPECT_EQ(tesk_view_root_open_sil_type(DYVWROOT, &st, 0), nullptr);  // failure 1: reported
    // The count has to be exactly 1 here. Opens stopped by the switch do not change it, so a
    // report that went by the count alone would be printed again for each of them.
    ASSERT_EQ(tesk_open_fail_count_for_test(DYVWROOT), 1);
    setenv("VELKA_NO_TESK", "TRUE", 1);
    EXPECT_EQ(tesk_view_root_open_sil_type(DYVWROOT, &st, 0), nullptr);
    EXPECT_EQ(tesk_view_root_open_any(&st, 0), nullptr);
    unsetenv("VELKA_NO_TESK");
    std::string text = err.finish();
    std::size_t first = text.find("The TESK file system");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("The TESK file system", first + 1), std::string::npos) << text;
}

TEST_F(TeskTest, CloseWithTheWrongTypeChangesNothing) {
    touch(device(AUVWROOT));
    tbs_status_t st = 0;
    tesk_handle_t* h = tesk_view_root_open_type(AUVWROOT, &st);
    ASSERT_NE(h, nullptr);
    // The handle is valid but belongs to the other type. The close is refused before it touches
    // the count or the descriptor, so the right close still works afterwards.
    EXPECT_EQ(tesk_view_root_close_type(DYVWROOT, h), TBS_ST_EINVAL);
    EXPECT_EQ(tesk_open_count_for_test(AUVWROOT), 1);
    EXPECT_NE(h->fd, -1);
    EXPECT_EQ(tesk_view_root_close_type(AUVWROOT, h), 0);
    EXPECT_EQ(tesk_view_root_open_type(5, &st), nullptr);
    EXPECT_EQ(st, TBS_ST_NOT_OBJECT);
}

TEST_F(TeskTest, CommandFillsTheRequestBlockAndReturnsErrorAndStatus) {
    touch(device(DYVWROOT));
    tbs_status_t st = 0;
    tesk_handle_t* h = tesk_view_root_open(&st);
    ASSERT_NE(h, nullptr);
    char path[] = "/view/x";
    tesk_pname_t pn{path, 7, 0, 0, 0, 0};
    char info[12] = {};
    // Both results start at -1, which neither answer below gives, so each must really be written.
    int err = -1;
    std::int32_t status = -1;
    fake.status = 42;
    tesk_cmd(h, &err, &status, TESK_CMD_GET_VXSUFFIX, 3, &pn, info, sizeof info);
    EXPECT_EQ(fake.calls, 1);
    EXPECT_EQ(fake.fd, h->fd);
    EXPECT_EQ(fake.request, 0xC02C4D65ul);
    EXPECT_EQ(fake.seen.cmd, 20u);
    EXPECT_EQ(fake.seen.flags, 3u);
    EXPECT_EQ(fake.seen.pname.pname, path);
    EXPECT_EQ(fake.seen.pname.pname_len, 7u);
    EXPECT_EQ(fake.seen.info, info);
    EXPECT_EQ(fake.seen.info_len, 12u);
    // The two results are separate: err tells whether the call itself worked, and status is what
    // the device wrote in the block. Here the call succeeds and the device still answers 42.
    EXPECT_EQ(err, 0);
    EXPECT_EQ(status, 42);

    fake.answer = -1;
    fake.answer_errno = EINTR;
    tesk_cmd(h, &err, &status, TESK_CMD_GET_VIEWTAG_DIR, 0, nullptr, nullptr, 0);
    EXPECT_EQ(err, EINTR);  // issued once: repeating is the caller's affair
    EXPECT_EQ(fake.calls, 2);
    // A null path clears the length in the block; the 7 of the previous request must not be sent
    // again.
    EXPECT_EQ(fake.seen.pname.pname_len, 0u);

    tesk_mcb_t mcb{};
    mcb.cmd = 1;
    // errno may still hold EINTR from the failed call. err must be 0 all the same, because errno
    // counts only when the result is -1.
    fake.answer = 0;
    fake.status = 5;
    tesk_mcb_cmd(h, &mcb, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(mcb.status, 5);
    tesk_view_root_close(h);
}

TEST_F(TeskTest, TracesNameTheCommand) {
    EXPECT_STREQ(tesk_cmd_name(11), "GET_VIEWTAG_DIR");
    EXPECT_STREQ(tesk_cmd_name(64), "LPC_MESSAGE");
    // 64 is the last number with a name, so 65 is the first one past the end; 0 lies below the
    // range.
    EXPECT_STREQ(tesk_cmd_name(65), "(invalid)");
    EXPECT_STREQ(tesk_cmd_name(66), "(invalid)");
    EXPECT_STREQ(tesk_cmd_name(0), "(invalid)");
    imsg_set_trace_verbosity(3);
    imsg_set_trace_subsys("tesk");
    stdio_capture err(2);
    // The trace line is written even with no handle and no place for the results, and a null path
    // is printed as (null).
    tesk_cmd(nullptr, nullptr, nullptr, 66, 0, nullptr, nullptr, 0);
    char path[] = "/v";
    tesk_pname_t pn{path, 2, 0, 0, 0, 0};
    tesk_cmd(nullptr, nullptr, nullptr, 2, 0, &pn, nullptr, 0);
    std::string text = err.finish();
    // The trace settings are shared by the whole process, so they are reset before other tests
    // run.
    imsg_trace_reset_for_test();
    EXPECT_THAT(text, HasSubstr("tesk_cmd called; cmd=(invalid) (66), pname=(null)\n"));
    EXPECT_THAT(text, HasSubstr("tesk_cmd called; cmd=XSTAT (2), pname=/v\n"));
}

TEST_F(TeskTest, HostConfigDirIsPerThread) {
    EXPECT_STREQ(tesk_get_host_config_dir(), "");
    EXPECT_EQ(tesk_set_host_config_dir("z1"), 0);
    EXPECT_STREQ(tesk_get_host_config_dir(), "zone/z1");
    // The start value tells an empty answer from a thread that never stored one.
    std::string other = "unset";
    std::thread t([&] { other = tesk_get_host_config_dir(); });
    t.join();
    EXPECT_EQ(other, "");
    EXPECT_EQ(tesk_initialized(), 1);
    tesk_set_host_config_dir(nullptr);
    EXPECT_STREQ(tesk_get_host_config_dir(), "");
    std::string longname(2000, 'n');
    tesk_set_host_config_dir(longname.c_str());
    // The prefix "zone/" and 2000 letters make 2005 characters, which are cut to 1023: the prefix
    // and 1018 letters, with room for a NUL in 1024 bytes.
    EXPECT_EQ(std::strlen(tesk_get_host_config_dir()), 1023u);
}

}  // namespace
