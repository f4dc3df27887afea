// The type-manager runner against recording managers in a product tree of
// the test's own: each operation is a link to this test program, which,
// started under the recording switch, writes its argument vector (slot 0
// included, which a script could not see) beside itself and exits with the
// status it is told.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tbs/status.h"
#include "tbs/typemgr.h"

namespace {

std::string root;  // the product directory

std::string mgrs() { return root + "/lib/mgrs"; }

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string self;  // this program

// An operation that records "argv[0]|argv[1]..." into <mgr>/<op>.log and
// ends as exit_with says: a number, or "kill" for SIGKILL.
void recording_op(const std::string& mgr, const std::string& op, const std::string& exit_with) {
    ::mkdir(mgrs().c_str(), 0755);
    ::mkdir((mgrs() + "/" + mgr).c_str(), 0755);
    const std::string path = mgrs() + "/" + mgr + "/" + op;
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink(self.c_str(), path.c_str()), 0);
    ::setenv("TYPEMGR_TEST_LOG", (path + ".log").c_str(), 1);
    ::setenv("TYPEMGR_TEST_EXIT", exit_with.c_str(), 1);
}

std::string log_of(const std::string& mgr, const std::string& op) {
    return slurp(mgrs() + "/" + mgr + "/" + op + ".log");
}

struct argv_t {
    std::vector<std::string> text;
    std::vector<char*> vec;
    std::string zero;
    // Slot 0 unset (null) when slot0 is null.
    argv_t(const char* slot0, std::initializer_list<const char*> args) {
        text.assign(args.begin(), args.end());
        if (slot0 != nullptr) zero = slot0;
        vec.push_back(slot0 != nullptr ? zero.data() : nullptr);
        for (auto& s : text) vec.push_back(s.data());
        vec.push_back(nullptr);
    }
    char** get() { return vec.data(); }
};

TEST(TypeMgrInvoke, VectorsAndExitStatuses) {
    struct row {
        const char* exit_with;
        int want;
    };
    for (const row& r : {row{"0", 0}, row{"1", 1}, row{"102", 102}, row{"77", 77},
                         row{"kill", -1}}) {
        SCOPED_TRACE(r.exit_with);
        recording_op("rec", "construct_version", r.exit_with);
        argv_t a(nullptr, {"/src/cont", "-", "/tmp/out file"});
        int status = 1234;
        ASSERT_EQ(tbs_mgr_invoke_op("rec", "construct_version", a.get(), &status), 0);
        EXPECT_EQ(status, r.want);
        // Slot 0 left unset gets the operation's name; every argument
        // arrives as one, spaces and all.
        EXPECT_EQ(log_of("rec", "construct_version"),
                  "construct_version|/src/cont|-|/tmp/out file");
    }
}

TEST(TypeMgrInvoke, CallersSlotZeroStays) {
    recording_op("rec", "compare", "0");
    argv_t a("compare", {"-fname", "a", "b"});
    int status = -5;
    ASSERT_EQ(tbs_mgr_invoke_op("rec", "compare", a.get(), &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(log_of("rec", "compare"), "compare|-fname|a|b");
}

TEST(TypeMgrInvoke, MissingOrUnrunnableOperations) {
    recording_op("rec", "other", "0");
    std::ofstream(mgrs() + "/rec/annotate") << "#!/bin/sh\ntouch \"$0.log\"\n";
    ::chmod((mgrs() + "/rec/annotate").c_str(), 0644);
    argv_t a(nullptr, {"x"});
    int status = 9;
    EXPECT_EQ(tbs_mgr_invoke_op("rec", "no_such_op", a.get(), &status), TBS_ST_ENOENT);
    EXPECT_EQ(tbs_mgr_invoke_op("no_such_mgr", "annotate", a.get(), &status), TBS_ST_ENOENT);
    EXPECT_EQ(tbs_mgr_invoke_op("rec", "annotate", a.get(), &status), TBS_ST_EACCES);
    ::mkdir((mgrs() + "/rec/dir_op").c_str(), 0755);
    EXPECT_EQ(tbs_mgr_invoke_op("rec", "dir_op", a.get(), &status), TBS_ST_EACCES);
    EXPECT_EQ(slurp(mgrs() + "/rec/annotate.log"), "");
    // A name too long for a path is refused, not cut short into another.
    const std::string prefix = mgrs() + "/";
    const std::string cut(1023 - prefix.size(), 'r');
    ::mkdir((prefix + cut.substr(0, 200)).c_str(), 0755);
    EXPECT_EQ(tbs_mgr_invoke_op((cut + "/op").c_str(), "op", a.get(), &status), TBS_ST_EINVAL);
    EXPECT_EQ(tbs_mgr_invoke_op((cut + "xyz").c_str(), "op", a.get(), &status),
              TBS_ST_ENAMETOOLONG);
}

// Names come from the database: one that could reach another folder is
// refused and nothing runs, not even a program that lies where it points.
TEST(TypeMgrInvoke, NamesThatCouldLeaveTheFolderAreRefused) {
    recording_op("rec", "create_element", "0");
    recording_op("other", "evil", "0");
    ::mkdir((root + "/lib/x").c_str(), 0755);
    argv_t a(nullptr, {"y"});
    int status = 7;
    for (const char* mgr : {"../mgrs/other", "..", ".", ".hidden", "rec/..", "a/b", "", "x..y"}) {
        SCOPED_TRACE(mgr);
        EXPECT_EQ(tbs_mgr_invoke_op(mgr, "create_element", a.get(), &status), TBS_ST_EINVAL);
        int large = 3;
        EXPECT_EQ(tbs_mgr_supports_large_versions(mgr, &large), TBS_ST_EINVAL);
    }
    for (const char* op : {"../other/evil", "..", ".create_element", "sub/op", ""}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(tbs_mgr_invoke_op("rec", op, a.get(), &status), TBS_ST_EINVAL);
    }
    EXPECT_EQ(status, 7);
    EXPECT_EQ(slurp(mgrs() + "/other/evil.log"), "");
    EXPECT_EQ(slurp(mgrs() + "/rec/create_element.log"), "");
    EXPECT_EQ(tbs_mgr_invoke_op("rec", "create_element", nullptr, &status), TBS_ST_EINVAL);
    EXPECT_EQ(tbs_mgr_invoke_op("rec", "create_element", a.get(), nullptr), TBS_ST_EINVAL);
}

TEST(TypeMgrInvoke, LargeVersionsFlagFile) {
    recording_op("big", "op", "0");
    recording_op("small", "op", "0");
    std::ofstream(mgrs() + "/big/" + TBS_MGR_LARGE_VERSIONS_FLAG) << "";
    int large = 7;
    ASSERT_EQ(tbs_mgr_supports_large_versions("big", &large), 0);
    EXPECT_EQ(large, 1);
    ASSERT_EQ(tbs_mgr_supports_large_versions("small", &large), 0);
    EXPECT_EQ(large, 0);
    large = 7;
    EXPECT_EQ(tbs_mgr_supports_large_versions("absent", &large), TBS_ST_ENOENT);
    EXPECT_EQ(large, 0);
    EXPECT_EQ(tbs_mgr_supports_large_versions("big", nullptr), TBS_ST_EINVAL);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* log = std::getenv("TYPEMGR_TEST_LOG")) {
        std::ofstream f(log);
        for (int i = 0; i < argc; ++i) f << (i ? "|" : "") << argv[i];
        f.close();
        const std::string how = std::getenv("TYPEMGR_TEST_EXIT") ? std::getenv("TYPEMGR_TEST_EXIT") : "0";
        if (how == "kill") ::raise(SIGKILL);
        return std::atoi(how.c_str());
    }
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 2;
    exe[n] = '\0';
    self = exe;
    char tmpl[] = "/tmp/typemgr_test.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 2;
    root = tmpl;
    ::mkdir((root + "/lib").c_str(), 0755);
    // The product directory is found once per process, so it is set first.
    ::setenv("CORVANDELHOME", root.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    if (std::system(("rm -rf '" + root + "'").c_str()) != 0) return 2;
    return rc;
}
