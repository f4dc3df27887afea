// Root removing or protecting a tree that its owner changes meanwhile: the
// owner swaps a subdirectory for a symbolic link to a directory of root's
// again and again while root works on the tree; root's directory must keep
// every file, and every file its owner, group and mode.  Needs root (the
// tree's owner is another user, made by setuid to an unused uid in a
// child); skips elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <linux/fs.h>
#include <filesystem>
#include <functional>
#include <string>

#include "ks/credutl_sid.h"
#include "ks/fileutl.h"
#include "ks/srvident.h"
#include "ks/srvprot.h"
#include "stdio_capture.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t owner_uid = 5001;  // no entry needed: the kernel takes any uid
constexpr gid_t owner_gid = 6001;
constexpr int victim_files = 30;
constexpr int rounds = 300;

void make_file(const std::string& path, uid_t uid, gid_t gid) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(fchown(fd, uid, gid), 0);
    close(fd);
}

void make_dir(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

int count_files(const std::string& dir) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        (void)e;
        ++n;
    }
    return n;
}

// The owner's swapping, in a child that is the owner: dir/d (a directory)
// and dir/l (a link to victim) trade names atomically, over and over until
// the child is killed, so that d is now a directory, now the link.
pid_t start_swapper(const std::string& dir, const std::string& victim) {
    const std::string d = dir + "/d";
    const std::string l = dir + "/l";
    if (symlink(victim.c_str(), l.c_str()) != 0 || lchown(l.c_str(), owner_uid, owner_gid) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (setgroups(0, nullptr) != 0 || setgid(owner_gid) != 0 || setuid(owner_uid) != 0) _exit(2);
    for (long i = 0; i < 100000000L; ++i)
        if (syscall(SYS_renameat2, AT_FDCWD, d.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE) != 0)
            break;  // one of the two is gone: the removal got to it
    _exit(0);
}

struct remover {
    const char* name;
    // The tree to remove below base, and the directory in it the owner
    // plays with.
    std::function<std::string(const std::string& base)> prepare;
    std::function<void(const std::string& base)> remove;
};

class TreeRemovalRace : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to remove a tree of another user";
        char t[] = "/tmp/velka_rmrace_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        base = t;
        chmod(t, 0755);
        victim = base + "/victim";
        make_dir(victim, 0, 0, 0755);
        for (int i = 0; i < victim_files; ++i) make_file(victim + "/v" + std::to_string(i), 0, 0);
    }
    void TearDown() override {
        std::error_code ec;
        if (!base.empty()) fs::remove_all(base, ec);  // never follows a link
    }
    // A directory d owned by the owner, with files, below parent.
    void fill(const std::string& parent) {
        make_dir(parent + "/d", owner_uid, owner_gid, 0755);
        for (int i = 0; i < 10; ++i)
            make_file(parent + "/d/f" + std::to_string(i), owner_uid, owner_gid);
        make_dir(parent + "/d/sub", owner_uid, owner_gid, 0755);
        make_file(parent + "/d/sub/g", owner_uid, owner_gid);
    }
    void race(const remover& r) {
        for (int round = 0; round < rounds; ++round) {
            const std::string playground = r.prepare(base);
            const pid_t swapper = start_swapper(playground, victim);
            ASSERT_GT(swapper, 0);
            {
                stdio_capture err(2);  // failures are expected while the tree moves
                r.remove(base);
                (void)err.finish();
            }
            kill(swapper, SIGKILL);
            waitpid(swapper, nullptr, 0);
            ASSERT_EQ(count_files(victim), victim_files) << r.name << ", round " << round;
            std::error_code ec;
            fs::remove_all(base + "/tree", ec);
            fs::remove_all(base + "/stg", ec);
        }
    }
    std::string base;
    std::string victim;
};

TEST_F(TreeRemovalRace, RootsDirectoryKeepsEveryFile) {
    // The owner's own tree, for the two general removals.
    const auto owners_tree = [this](const std::string& b) {
        make_dir(b + "/tree", owner_uid, owner_gid, 0755);
        fill(b + "/tree");
        return b + "/tree";
    };
    const remover removers[] = {
        {"fileutl_rm", owners_tree,
         [](const std::string& b) {
             (void)fileutl_rm((b + "/tree").c_str(), FILEUTL_RECURSIVE | FILEUTL_QUIET);
         }},
        {"server_remove_tree", owners_tree,
         [](const std::string& b) {
             (void)server_remove_tree((b + "/tree").c_str(), FILEUTL_RECURSIVE | SERVER_TREE_QUIET);
         }},
        {"server_remove_id_dir",
         [this](const std::string& b) {
             make_dir(b + "/stg", owner_uid, owner_gid, 0755);
             make_dir(b + "/stg/.identity", owner_uid, owner_gid, 0700);
             fill(b + "/stg/.identity");
             return b + "/stg/.identity";
         },
         [](const std::string& b) { (void)server_remove_id_dir((b + "/stg").c_str()); }},
    };
    for (const remover& r : removers) {
        race(r);
        if (HasFatalFailure()) return;
    }
}

// How root's directory and its files stand: "" when every one is root's,
// with mode 0755 (the directory) and 0644 (the files); else the first that
// is not.
std::string victim_changed(const std::string& victim) {
    struct stat st {};
    if (lstat(victim.c_str(), &st) != 0 || st.st_uid != 0 || st.st_gid != 0 ||
        (st.st_mode & 07777) != 0755)
        return victim;
    for (int i = 0; i < victim_files; ++i) {
        const std::string f = victim + "/v" + std::to_string(i);
        if (lstat(f.c_str(), &st) != 0 || st.st_uid != 0 || st.st_gid != 0 ||
            (st.st_mode & 07777) != 0644)
            return f;
    }
    return "";
}

TEST_F(TreeRemovalRace, ProtectingChangesNothingOutsideTheTree) {
    credutl_sid_credentials_t owner{};
    owner.user_sid = credutl_uid_to_sid(static_cast<std::int32_t>(owner_uid));
    owner.group_sid = credutl_gid_to_sid(static_cast<std::int32_t>(owner_gid));
    for (int round = 0; round < rounds; ++round) {
        make_dir(base + "/tree", owner_uid, owner_gid, 0755);
        fill(base + "/tree");
        const pid_t swapper = start_swapper(base + "/tree", victim);
        ASSERT_GT(swapper, 0);
        {
            stdio_capture out(1);  // one line per directory protected
            stdio_capture err(2);  // failures are expected while the tree moves
            (void)server_protect_tree((base + "/tree").c_str(), &owner, &owner, -1, 0700, -1, 0600,
                                      1);
            (void)err.finish();
            (void)out.finish();
        }
        kill(swapper, SIGKILL);
        waitpid(swapper, nullptr, 0);
        ASSERT_EQ(victim_changed(victim), "") << "round " << round;
        std::error_code ec;
        fs::remove_all(base + "/tree", ec);
    }
}

}  // namespace
