// A loaded object the system will not let go of: its removal fails as busy,
// so it is moved aside to a unique ".unloaded" name and the removal counts
// as done.  The file system is made to answer EBUSY for names starting with
// "busy" by this program's own unlinkat, which every removal goes through.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tbs/status.h"
#include "view/view_ws.h"
#include "ws_test_util.h"

extern "C" int unlinkat(int dirfd, const char* path, int flags) {
    if (std::strncmp(path, "busy", 4) == 0) {
        errno = EBUSY;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_unlinkat, dirfd, path, flags));
}

namespace {

using namespace ws_test;

TEST(WsBusy, ABusyFileIsRenamedToUnloadedAndTheRemovalSucceeds) {
    scratch s;
    const std::string root = s.mk("ws");
    ::mkdir((root + "/d").c_str(), 0755);
    write_file(root + "/d/busy.c", "in use");
    // A name already taken: the move picks another.
    write_file(root + "/d/busy.c.unloaded", "an earlier one");
    char renamed[WS_PNAME_SIZE];
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ws_remove_wso(root.c_str(), "d/busy.c", WS_REMOVE_REMOVE, sizeof renamed, renamed),
              0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to remove \"" + root + "/d/busy.c\" because it is in use."),
              std::string::npos)
        << err;
    struct stat st {};
    EXPECT_NE(::lstat((root + "/d/busy.c").c_str(), &st), 0);
    const std::string moved = renamed;
    ASSERT_EQ(moved.rfind(root + "/d/busy.c.unloaded", 0), 0u) << moved;
    EXPECT_NE(moved, root + "/d/busy.c.unloaded");
    EXPECT_EQ(read_file(moved), "in use");
    EXPECT_EQ(read_file(root + "/d/busy.c.unloaded"), "an earlier one");
    // Another file goes away for good, with nothing renamed.
    write_file(root + "/d/other", "x");
    EXPECT_EQ(ws_remove_wso(root.c_str(), "d/other", WS_REMOVE_REMOVE, sizeof renamed, renamed),
              0);
    EXPECT_STREQ(renamed, "");
    EXPECT_NE(::lstat((root + "/d/other").c_str(), &st), 0);
}

}  // namespace
