// The file walks: disk usage counts allocated blocks once per inode and
// never follows a link; the scan gives every path below a directory in
// name order, or with FILEUTL_SCAN_BELOW only the entries directly below.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fstat/fstat.h"
#include "tbs/status.h"

namespace {

class Walk : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fstat_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        if (!root.empty()) {
            ASSERT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
        }
    }
    void file(const std::string& rel, std::size_t bytes) {
        const int fd = ::open((root + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << rel;
        const std::string data(bytes, 'x');
        ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(fd);
    }
    void dir(const std::string& rel) { ASSERT_EQ(::mkdir((root + "/" + rel).c_str(), 0755), 0); }
    double blocks(const std::string& rel) {
        struct stat st {};
        EXPECT_EQ(::lstat((root + "/" + rel).c_str(), &st), 0) << rel;
        return static_cast<double>(st.st_blocks) * 512.0;
    }
    std::vector<std::string> scan(const std::string& rel, int options) {
        fileutl_scan* s = nullptr;
        EXPECT_EQ(fileutl_scan_tree_begin((root + rel).c_str(), options, &s), 0);
        std::vector<std::string> out;
        for (int done = 0; s != nullptr;) {
            char buf[4096];
            EXPECT_EQ(fileutl_scan_tree_next(s, sizeof buf, buf, &done), 0);
            if (done) break;
            out.push_back(std::string(buf).substr(root.size()));
        }
        fileutl_scan_tree_end(s);
        return out;
    }
    std::string root;
};

TEST_F(Walk, DiskUsageCountsBlocksOnceAndFollowsNoLink) {
    dir("t");
    dir("t/sub");
    file("t/a", 10000);
    file("t/sub/b", 70000);
    ASSERT_EQ(::link((root + "/t/a").c_str(), (root + "/t/sub/a2").c_str()), 0);
    // A link to a big file outside the tree counts as the link alone.
    file("outside", 500000);
    ASSERT_EQ(::symlink((root + "/outside").c_str(), (root + "/t/ln").c_str()), 0);
    const double want = blocks("t") + blocks("t/sub") + blocks("t/a") + blocks("t/sub/b") +
                        blocks("t/ln");
    double got = -1;
    ASSERT_EQ(fileutl_du((root + "/t").c_str(), FILEUTL_DU_RECURSE | FILEUTL_DU_ONE_FS, &got), 0);
    EXPECT_EQ(got, want);
    EXPECT_GT(got, 70000);
    EXPECT_LT(got, 500000);
    // Without recursion a directory is itself alone.
    ASSERT_EQ(fileutl_du((root + "/t").c_str(), 0, &got), 0);
    EXPECT_EQ(got, blocks("t"));
    // A link given as the path is the link.
    ASSERT_EQ(fileutl_du((root + "/t/ln").c_str(), FILEUTL_DU_RECURSE, &got), 0);
    EXPECT_EQ(got, blocks("t/ln"));
    got = 5;
    EXPECT_EQ(fileutl_du((root + "/none").c_str(), FILEUTL_DU_RECURSE, &got), TBS_ST_ENOENT);
    EXPECT_EQ(got, 0);
}

TEST_F(Walk, ScansGiveEveryPathOrOnlyThoseDirectlyBelow) {
    dir("p");
    dir("p/b");
    dir("p/b/deep");
    file("p/a", 1);
    file("p/b/deep/f", 1);
    dir("elsewhere");
    file("elsewhere/secret", 1);
    ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (root + "/p/c").c_str()), 0);
    EXPECT_EQ(scan("/p", FILEUTL_SCAN_BELOW), (std::vector<std::string>{"/p/a", "/p/b", "/p/c"}));
    EXPECT_EQ(scan("/p/", FILEUTL_SCAN_BELOW),
              (std::vector<std::string>{"/p/a", "/p/b", "/p/c"}));
    // The whole tree, the linked directory not entered.
    EXPECT_EQ(scan("/p", 0),
              (std::vector<std::string>{"/p/a", "/p/b", "/p/b/deep", "/p/b/deep/f", "/p/c"}));
    fileutl_scan* s = nullptr;
    EXPECT_EQ(fileutl_scan_tree_begin((root + "/none").c_str(), 0, &s), TBS_ST_ENOENT);
    EXPECT_EQ(s, nullptr);
    // A path past the buffer: 1084, and the scan goes on.
    ASSERT_EQ(fileutl_scan_tree_begin((root + "/p").c_str(), FILEUTL_SCAN_BELOW, &s), 0);
    char small[4];
    int done = 0;
    EXPECT_EQ(fileutl_scan_tree_next(s, sizeof small, small, &done), TBS_ST_ENAMETOOLONG);
    char buf[4096];
    ASSERT_EQ(fileutl_scan_tree_next(s, sizeof buf, buf, &done), 0);
    EXPECT_EQ(std::string(buf), root + "/p/b");
    fileutl_scan_tree_end(s);
    fileutl_scan_tree_end(nullptr);
}

}  // namespace
