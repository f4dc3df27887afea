// The working whole_copy and text_file_delta managers, run by the runner
// from a product tree of the test's own whose manager folders link the
// built program under each operation's name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tbs/status.h"
#include "tbs/typemgr.h"

namespace {

// Runs each manager operation as a separate process and judges it by its exit status and the files
// it leaves. main() builds the product tree and sets both paths here before any test starts; run()
// hands an argument vector to the runner, while put(), f() and slurp() write, name and read files
// in the one work folder. That folder is shared by the tests, so a file name used twice is
// overwritten.
std::string root;  // the product directory
std::string work;  // the test's files

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before an
// operation is started on it.
void put(const std::string& name, const std::string& text) {
    std::ofstream(work + "/" + name, std::ios::binary) << text;
}

std::string f(const std::string& name) {
    return work + "/" + name;
}

// Runs the operation; its exit status, or -100 - the runner's status.
int run(const char* mgr, const char* op, std::vector<std::string> args,
        const char* slot0 = nullptr) {
    // Holds the text slot 0 points to, so it has to live until the call returns. With no slot0 the
    // pointer stays null.
    std::string zero = slot0 != nullptr ? slot0 : "";
    std::vector<char*> v{slot0 != nullptr ? zero.data() : nullptr};
    for (std::string& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    int status = 0;
    const tbs_status_t st = tbs_mgr_invoke_op(mgr, op, v.data(), &status);
    // Keeps a runner failure apart from an exit status: a runner status of 1084 would give -1184,
    // while the largest exit status expected here, 0x80 + 103 = 231, stays positive.
    return st == TBS_STATUS_OK ? status : -100 - st;
}

TEST(TypeMgrOps, ATextFileDeltaContainerKeepsEveryVersion) {
    constexpr const char* m = "text_file_delta";
    ASSERT_EQ(run(m, "create_element", {"0", "E", "X", "N", f("c0")}), 103);
    // Eight bytes, and d2 has fourteen; these are the lengths the index lines have to carry.
    put("d1", "one\ntwo\n");
    put("d2", "one\ntwo\nthree\n");
    ASSERT_EQ(
        run(m, "create_version", {"0", "P", "V1", "1", f("c1"), "X", "Y", "2", f("c0"), f("d1")}),
        103);
    // Builds on c1 from the step before, with the old container and the new data as the last two
    // arguments and the new container as the fifth.
    ASSERT_EQ(
        run(m, "create_version", {"0", "V1", "V2", "2", f("c2"), "X", "Y", "3", f("c1"), f("d2")}),
        103);
    // The layout: a header line, then an index line before each version.
    EXPECT_EQ(slurp(f("c2")), "text_file_delta 1\nv V1 8\none\ntwo\nv V2 14\none\ntwo\nthree\n");
    for (const auto& [oid, data] : {std::pair{"V1", "d1"}, {"V2", "d2"}}) {
        ASSERT_EQ(run(m, "construct_version", {f("c2"), f("out"), oid}), 102) << oid;
        EXPECT_EQ(slurp(f("out")), slurp(f(data))) << oid;
    }
    EXPECT_EQ(run(m, "construct_version", {f("c2"), f("out"), "V9"}), 1);
    // Data identical to the version in oid 1.
    EXPECT_EQ(
        run(m, "create_version", {"0", "V2", "V3", "3", f("c3"), "X", "Y", "4", f("c2"), f("d2")}),
        0x80 + 103);
    ASSERT_EQ(run(m, "get_cont_info", {f("c2"), f("info")}), 0);
    EXPECT_EQ(slurp(f("info")), "v V1 NIL NIL NIL\nv V2 NIL NIL NIL\n");
    // The result goes to c4 and c2 stays as it was, which the annotate call on V1 below relies on.
    // V2 survives unchanged because its text is stored in full, not as a difference from V1.
    ASSERT_EQ(run(m, "delete_branches_versions",
                  {f("c2"), f("c4"), "-branches", "B1", "-versions", "V1"}),
              103);
    EXPECT_EQ(slurp(f("c4")), "text_file_delta 1\nv V2 14\none\ntwo\nthree\n");
    ASSERT_EQ(run(m, "annotate", {"-all", f("c2"), f("ann"), "V1"}), 0);
    EXPECT_EQ(slurp(f("ann")), "V1 | one\nV1 | two\n");
    EXPECT_EQ(run(m, "create_branch", {"0", "A", "B", f("cb"), "C", "D", "1", f("c2")}), 102);
    // A file that is no container of the manager's.
    put("junk", "not a container\n");
    EXPECT_EQ(run(m, "construct_version", {f("junk"), f("out"), "V1"}), 1);
    // The index line promises 99 bytes and only two follow, so even listing the versions has to
    // fail.
    put("short", "text_file_delta 1\nv V1 99\nab");
    EXPECT_EQ(run(m, "get_cont_info", {f("short"), f("info")}), 1);
    // A version cut short in its container, and one past a cut index line.
    EXPECT_EQ(run(m, "construct_version", {f("short"), f("out"), "V1"}), 1);
    // V1 is complete with its two bytes "ab"; the index line after it stops before the length.
    put("cut", "text_file_delta 1\nv V1 2\nabv V2");
    EXPECT_EQ(run(m, "construct_version", {f("cut"), f("out"), "V2"}), 1);
    // Damage behind a version does not keep that version from being read.
    ASSERT_EQ(run(m, "construct_version", {f("cut"), f("out"), "V1"}), 102);
    EXPECT_EQ(slurp(f("out")), "ab");
}

TEST(TypeMgrOps, CompareAndMergeThroughDiffAndDiff3) {
    put("a", "1\n2\n3\n4\n5\n");
    put("a2", "1\n2\n3\n4\n5\n");
    put("mine", "1 mine\n2\n3\n4\n5\n");
    put("theirs", "1\n2\n3\n4\n5 theirs\n");
    put("clash", "1 clash\n2\n3\n4\n5\n");
    for (const char* m : {"text_file_delta", "whole_copy"}) {
        SCOPED_TRACE(m);
        EXPECT_EQ(run(m, "compare",
                      {"-columns", "80", "-fname", "A", "-fname", "B", f("a"), f("a2")}, "compare"),
                  0);
        // Differing files give 1, as diff itself does, and the options may be left out.
        EXPECT_EQ(run(m, "compare", {f("a"), f("mine")}, "compare"), 1);
    }
    constexpr const char* m = "text_file_delta";
    ASSERT_EQ(run(m, "merge",
                  {"-base", f("a"), "-out", f("merged"), "-fname", "base", f("mine"), f("theirs")},
                  "merge"),
              0);
    EXPECT_EQ(slurp(f("merged")), "1 mine\n2\n3\n4\n5 theirs\n");
    // Conflicts: an unfinished merge.
    EXPECT_EQ(
        run(m, "merge", {"-base", f("a"), "-out", f("conflict"), f("mine"), f("clash")}, "merge"),
        3);
    // Without a base there is nothing to merge from.
    EXPECT_EQ(run(m, "merge", {"-out", f("none"), f("mine"), f("clash")}, "merge"), 1);
}

TEST(TypeMgrOps, TheWholeCopyContainerIsTheCleartext) {
    constexpr const char* m = "whole_copy";
    // Status 101 comes back although src is never written; the check at the end shows that no
    // target was made either.
    EXPECT_EQ(run(m, "construct_version", {f("src"), f("tgt"), "V1"}), 101);
    EXPECT_EQ(run(m, "get_cont_info", {f("src"), f("info")}), 101);
    EXPECT_EQ(run(m, "merge", {"-base", f("a"), "-out", f("o"), f("a"), f("a")}, "merge"), 1);
    struct stat st {};
    // No other test uses the name tgt, so a file found here could only come from the call above.
    EXPECT_NE(::stat(f("tgt").c_str(), &st), 0);
}

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/typemgr_ops_test.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 2;
    root = tmpl;
    work = root + "/work";
    ::mkdir(work.c_str(), 0755);
    ::mkdir((root + "/lib").c_str(), 0755);
    ::mkdir((root + "/lib/mgrs").c_str(), 0755);
    for (const char* mgr : {"whole_copy", "text_file_delta"}) {
        const std::string dir = root + "/lib/mgrs/" + mgr;
        ::mkdir(dir.c_str(), 0755);
        // A link's target is stored as given, so a relative TYPEMGR_OPS_BIN would be looked up
        // from the manager's folder and not from where the test was started.
        for (const char* op :
             {"construct_version", "create_element", "create_branch", "create_version",
              "delete_branches_versions", "compare", "merge", "annotate", "get_cont_info"})
            if (::symlink(TYPEMGR_OPS_BIN, (dir + "/" + op).c_str()) != 0) return 2;
    }
    // The product directory is found once per process, so it is set first.
    ::setenv("CORVANDELHOME", root.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // A failed removal returns 2 and hides the tests' own result.
    if (std::system(("rm -rf '" + root + "'").c_str()) != 0) return 2;
    return rc;
}
