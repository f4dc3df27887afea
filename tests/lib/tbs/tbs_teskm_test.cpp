// Version-extended names, derived-object ids, workstation flags and view
// roots.
#include "tbs/teskm.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "../ks/stdio_capture.h"
#include "ks/date_token.h"
#include "tbs/status.h"
#include "tbs/testing.h"
#include "tbs_host_fixture.h"
#include "tesk/testing.h"

namespace {

// A device that answers the two commands the library sends.
struct answering_device {
    // Answer to TESK_CMD_GET_VXSUFFIX. Tests change it to show that a suffix came from the device
    // and not from the library's default.
    const char* suffix = "@@";
    const char* viewtag_dir = "/view";
    int eintr_first = 0;  // this many EINTR failures before an answer
    int fail_errno = 0;   // fail every call with this errno
    std::int32_t status = 0;
    int calls = 0;
    std::uint32_t last_cmd = 0;
    std::uint32_t last_info_len = 0;
};
// Shared by the hook and the tests, since the hook's signature has no room for a context pointer.
// SetUp puts a fresh value here, so counters and injected failures do not carry over from one test
// to the next.
answering_device dev;

// Follows the convention of ioctl: 0 on success, -1 with errno set on failure. Refused and
// interrupted calls are counted too, so calls also reveals how often the library repeated a
// request.
int answering_ioctl(int, unsigned long request, void* arg) {
    ++dev.calls;
    if (request != TESK_IOCTL_REQUEST) {
        errno = ENOTTY;
        return -1;
    }
    auto* mcb = static_cast<tesk_mcb_t*>(arg);
    dev.last_cmd = mcb->cmd;
    dev.last_info_len = mcb->info_len;
    // Counts down to the answer: with eintr_first = 2 the first two calls fail and the third goes
    // on to the checks below.
    if (dev.eintr_first > 0) {
        --dev.eintr_first;
        errno = EINTR;
        return -1;
    }
    if (dev.fail_errno != 0) {
        errno = dev.fail_errno;
        return -1;
    }
    // Both commands must come without a pathname and without flags, so a badly filled request
    // turns into a failing test.
    if (mcb->pname.pname_len != 0 || mcb->flags != 0) {
        errno = EINVAL;
        return -1;
    }
    // The length is checked together with the command, so info is not cast to a structure of
    // another size; a mismatch ends in the EINVAL branch.
    if (mcb->cmd == TESK_CMD_GET_VXSUFFIX && mcb->info_len == sizeof(tesk_vxsuffix_info_t)) {
        auto* info = static_cast<tesk_vxsuffix_info_t*>(mcb->info);
        // The suffix buffer must be offered with 128 bytes and a length of 0. The comma expression
        // sets errno and still returns -1.
        if (info->suffix.size != 128 || info->suffix.len != 0) return errno = EINVAL, -1;
        std::snprintf(info->suffix.buf, info->suffix.size, "%s", dev.suffix);
    } else if (mcb->cmd == TESK_CMD_GET_VIEWTAG_DIR &&
               mcb->info_len == sizeof(tesk_viewtag_dir_info_t)) {
        auto* info = static_cast<tesk_viewtag_dir_info_t*>(mcb->info);
        if (info->dir.size != 256 || info->unused.buf != nullptr || info->unused.size != 0)
            return errno = EINVAL, -1;
        std::snprintf(info->dir.buf, info->dir.size, "%s", dev.viewtag_dir);
    } else {
        errno = EINVAL;
        return -1;
    }
    // The ioctl itself succeeds here and the outcome of the command travels separately in status,
    // so a test can combine a return of 0 with a failed command.
    mcb->status = dev.status;
    return 0;
}

class TeskmTest : public HostDirTest {
protected:
    void SetUp() override {
        HostDirTest::SetUp();
        dev = answering_device{};
        tesk_ioctl_hook = answering_ioctl;
    }
    // The device file has to exist before the reset, so that what the library found out earlier
    // does not decide the next lookup.
    void with_device(int vrtype) {
        touch(device(vrtype));
        tbs_teskm_reset_for_test();
    }
    char out[TBS_PNAME_SIZE] = {};
};

TEST_F(TeskmTest, WithoutTheFileSystemTheSuffixIsTheDefault) {
    stdio_capture err(2);
    EXPECT_STREQ(tbs_get_vxsuffix(0), "@@");
    EXPECT_EQ(tbs_version_ext_pname(out, "x.c", "/main/2"), 0);
    EXPECT_STREQ(out, "x.c@@/main/2");
    // Only the one bit is compared; other flags may be set without failing the test.
    EXPECT_EQ(tbs_tesk_ws_flags() & TBS_WS_NO_VIEW_ROOT, TBS_WS_NO_VIEW_ROOT);
    EXPECT_EQ(tbs_tesk_ws_dyn_flags(), TBS_WS_NO_DYN_VIEW);
    EXPECT_EQ(dev.calls, 0);
    // The workstation flags found no device, so the device is not asked and
    // its "not installed" message is not printed.
    EXPECT_EQ(err.finish(), "");
}

TEST_F(TeskmTest, SuffixIsAskedOnceOfTheDevice) {
    dev.suffix = "##";
    with_device(DYVWROOT);
    EXPECT_STREQ(tbs_get_vxsuffix(1), "##");
    EXPECT_STREQ(tbs_get_vxsuffix(1), "##");
    EXPECT_EQ(dev.calls, 1);
    EXPECT_EQ(dev.last_cmd, TESK_CMD_GET_VXSUFFIX);
    EXPECT_EQ(tesk_open_count_for_test(DYVWROOT), 0);  // closed again
    // The prefix form uses the device's suffix as well, and a null tail adds nothing after the
    // name.
    EXPECT_EQ(tbs_version_prefix_pname(out, "/src/x.c", nullptr), 0);
    EXPECT_STREQ(out, "/src/^##/x.c");
}

TEST_F(TeskmTest, SuffixFallsBackWhenTheDeviceFails) {
    dev.status = 3;  // answered, but with a failure status
    with_device(AUVWROOT);
    EXPECT_STREQ(tbs_get_vxsuffix(1), "@@");
    // One call shows that the device was really asked, and that a failure status does not lead to
    // a second attempt.
    EXPECT_EQ(dev.calls, 1);
}

TEST_F(TeskmTest, WorkstationFlags) {
    setenv("VELKA_NO_WS", "TRUE", 1);
    with_device(AUVWROOT);
    // The comparison is exact: with this device present the view root bit is clear, which leaves
    // the flag caused by VELKA_NO_WS.
    EXPECT_EQ(tbs_tesk_ws_flags(), TBS_WS_NO_WS);
    // The dynamic view flag depends on the DYVWROOT device, so it stays set here and clears once
    // that device is created below.
    EXPECT_EQ(tbs_tesk_ws_dyn_flags(), TBS_WS_NO_DYN_VIEW);
    with_device(DYVWROOT);
    EXPECT_EQ(tbs_tesk_ws_dyn_flags(), 0u);
    // Both device files exist by now, yet this variable brings the view root bit back.
    setenv("VELKA_NO_TESK", "TRUE", 1);
    tbs_teskm_reset_for_test();
    EXPECT_EQ(tbs_tesk_ws_flags() & TBS_WS_NO_VIEW_ROOT, TBS_WS_NO_VIEW_ROOT);
}

TEST_F(TeskmTest, VersionPrefixNames) {
    // The prefix goes before the last component, after the last slash if there is one, and the
    // tail is appended as it stands. "/src/x.c" with "/main" becomes "/src/" + "^@@/" + "x.c" +
    // "/main". A null path leaves just the prefix and the tail.
    struct {
        const char* path;
        const char* tail;
        const char* want;
    } cases[] = {
        {"/src/x.c", nullptr, "/src/^@@/x.c"},
        {"/src/x.c", "/main", "/src/^@@/x.c/main"},
        {"x.c", "", "^@@/x.c"},
        {"/x.c", nullptr, "/^@@/x.c"},
        {nullptr, "/t", "^@@/t"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(tbs_version_prefix_pname(out, c.path, c.tail), 0);
        EXPECT_STREQ(out, c.want);
    }
    std::string huge(300, 'l');
    EXPECT_EQ(tbs_version_prefix_pname(out, huge.c_str(), nullptr), TBS_ST_ERROR);
}

TEST_F(TeskmTest, DetectingAndStrippingTheSuffix) {
    int at = -1;
    EXPECT_EQ(tbs_pname_contains_version_suffix("/a/b"), 0);
    EXPECT_EQ(tbs_pname_contains_version_suffix("/a/b@@"), 1);
    // The index is that of the first suffix character: "/q/x.c" has six characters, so "@@" starts
    // at 6.
    EXPECT_EQ(tbs_pname_contains_version_suffix_at_index("/q/x.c@@/main/3", &at), 1);
    EXPECT_EQ(at, 6);
    EXPECT_EQ(tbs_pname_contains_version_suffix("@@/main"), 1);
    EXPECT_EQ(tbs_pname_contains_version_suffix(""), 0);
    EXPECT_EQ(tbs_pname_contains_version_suffix("/"), 0);
    // Only a suffix at the very end is stripped. In b it is followed by a version path, so the
    // name comes back unchanged.
    char a[] = "x.c@@";
    EXPECT_STREQ(tbs_strip_ver_ext_chars(a), "x.c");
    char b[] = "x.c@@/main";
    EXPECT_STREQ(tbs_strip_ver_ext_chars(b), "x.c@@/main");
    EXPECT_EQ(tbs_strip_ver_ext_chars(nullptr), nullptr);
}

TEST_F(TeskmTest, DecodingDerivedObjectNames) {
    // pos is where the last suffix starts, and the number follows the last dot with its base taken
    // from its prefix: 0x1f gives 31 and 017 gives 15. In the fourth row the second "@@" starts at
    // 4.
    struct {
        const char* name;
        tbs_status_t rc;
        int pos;
        unsigned long number;
    } cases[] = {
        {"lib.a@@12-Mar.14:05.4711", 0, 5, 4711},
        {"lib.a@@12-Mar.14:05", TBS_ST_ERROR, -1, 0},
        {"a@@x/y.7", TBS_ST_ERROR, -1, 0},
        {"a@@b@@19-Jan.10:00.0x1f", 0, 4, 31},
        {"a@@d.017", 0, 1, 15},
        {"a@@nodot", TBS_ST_ERROR, -1, 0},
        {"a@@d.", TBS_ST_ERROR, -1, 0},
        {"plain.7", TBS_ST_ERROR, -1, 0},
    };
    for (const auto& c : cases) {
        // The failing rows expect exactly these starting values, so an error that altered either
        // output would be caught.
        int pos = -1;
        unsigned long number = 0;
        EXPECT_EQ(tbs_decode_do_pname(c.name, &pos, &number), c.rc) << c.name;
        EXPECT_EQ(pos, c.pos) << c.name;
        EXPECT_EQ(number, c.number) << c.name;
    }
    EXPECT_EQ(tbs_decode_do_pname("x@@d.9", nullptr, nullptr), 0);
}

TEST_F(TeskmTest, DerivedObjectIdString) {
    tbs_fstat_db_t st{};
    // Only times[2] may supply the date; times[0] holds a different second, so using it would
    // change the text.
    st.times[2].tv_sec = 1700000000;
    st.times[0].tv_sec = 1;
    ASSERT_EQ(tbs_format_do_idstr(out, 0, &st, 4711), 0);
    std::string want = std::string(date_fmt_token_short_date_time(1700000000)) + ".4711";
    EXPECT_EQ(std::string(out), want);
    // Its own id string decodes back to the number.
    std::string name = std::string("lib.a@@") + out;
    unsigned long n = 0;
    EXPECT_EQ(tbs_decode_do_pname(name.c_str(), nullptr, &n), 0);
    EXPECT_EQ(n, 4711u);
}

TEST_F(TeskmTest, EmptyViewRootWithoutAnyDevice) {
    EXPECT_EQ(tbs_view_root(out, "myview"), 0);
    EXPECT_STREQ(out, "/myview");
    // Without a device the directory part is empty, so a missing tag leaves no path to return.
    EXPECT_EQ(tbs_view_root(out, nullptr), TBS_ST_ERROR);
    EXPECT_EQ(tbs_view_root_type(AUVWROOT, out, ""), TBS_ST_ERROR);
    EXPECT_EQ(dev.calls, 0);
}

TEST_F(TeskmTest, ViewRootFromTheDevice) {
    with_device(DYVWROOT);
    dev.eintr_first = 2;  // repeated while interrupted
    EXPECT_EQ(tbs_view_root(out, "build"), 0);
    EXPECT_STREQ(out, "/view/build");
    // Two interrupted calls and the one that answered.
    EXPECT_EQ(dev.calls, 3);
    EXPECT_EQ(dev.last_cmd, TESK_CMD_GET_VIEWTAG_DIR);
    EXPECT_EQ(tbs_view_root(out, nullptr), 0);
    EXPECT_STREQ(out, "/view");
    EXPECT_EQ(dev.calls, 3);  // cached
    EXPECT_EQ(tesk_open_count_for_test(DYVWROOT), 0);
}

TEST_F(TeskmTest, MissingSecondDeviceIsTriedAgainLater) {
    with_device(DYVWROOT);
    stdio_capture err(2);
    EXPECT_EQ(tbs_view_root_type(AUVWROOT, out, nullptr), TBS_ST_NOT_OBJECT);
    EXPECT_EQ(err.finish(), "");  // a silent open
    // There is no reset after this, so the next call succeeds only if the earlier failed open was
    // not remembered.
    touch(device(AUVWROOT));
    dev.viewtag_dir = "/rview";
    EXPECT_EQ(tbs_view_root_type(AUVWROOT, out, "v"), 0);
    EXPECT_STREQ(out, "/rview/v");
}

TEST_F(TeskmTest, FailedCommandGives1002AndIsTriedAgain) {
    with_device(DYVWROOT);
    dev.fail_errno = EIO;
    EXPECT_EQ(tbs_view_root(out, "x"), TBS_ST_NOT_FOUND);
    // Unlike EINTR, EIO is not repeated within the call.
    EXPECT_EQ(dev.calls, 1);
    dev.fail_errno = 0;
    EXPECT_EQ(tbs_view_root(out, "x"), 0);
    EXPECT_STREQ(out, "/view/x");
}

TEST_F(TeskmTest, BadViewRootTypeIsAnAssertion) {
    // The death test runs the call in a child process and matches the pattern against its error
    // output, so the abort does not end the test run.
    EXPECT_DEATH(tbs_view_root_type(2, out, nullptr), "vrtype == DYVWROOT");
}

}  // namespace
