// The pool walk, the scrub policy and the file-system record on plain
// directory trees: which files go (oldest access first, down to the
// reclaim size), which stay (dot-files, young files, source pools, files
// replaced after the walk, anything reached through a link planted in
// the pool), the empty subdirectories removed, and the record's format.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "scrub/scrub.h"

namespace {

constexpr long NOW = 1700000000;  // the run's now
constexpr long HOUR = 3600;

std::string slurp(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool there(const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

class ScrubPool : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/scrub_pool_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        dir = root + "/c/cdft";
        ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
        scrub_set = scrub_settings{};
        scrub_set.now_override = NOW;
        pool.name = "cdft";
        pool.pname = dir;
        pool.kind = SCRUB_KIND_CLTXT;
        pool.ops = scrub_kind_ops(SCRUB_KIND_CLTXT);
        pool.age_hours = 1;
    }
    void TearDown() override {
        scrub_close_pool(&pool);
        std::system(("rm -rf " + root).c_str());
    }
    // A file of the size (bytes) last read the seconds before now.
    void file(const std::string& rel, int size, long age, const std::string& base = "") {
        const std::string p = (base.empty() ? dir : base) + "/" + rel;
        std::system(("mkdir -p \"$(dirname " + p + ")\"").c_str());
        std::ofstream(p) << std::string(static_cast<std::size_t>(size), 'x');
        const timespec t[2] = {{NOW - age, 0}, {NOW - age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
    }
    tbs_status_t walk() {
        tbs_status_t st = scrub_open_pool(&pool);
        if (st == TBS_STATUS_OK) st = scrub_walk(&pool);
        return st;
    }
    tbs_status_t run() {
        tbs_status_t st = walk();
        if (st == TBS_STATUS_OK) st = pool.ops->setup(&pool);
        if (st == TBS_STATUS_OK) st = scrub_policy_mgr(&pool);
        return st;
    }
    std::string root, dir;
    scrub_pool pool;
};

TEST_F(ScrubPool, WalkCountsFilesAndSizesAndKeepsDotFiles) {
    file("a", 1, 10);
    file("b", 1025, 10);   // two kilobytes
    file("x/y/c", 0, 10);  // no kilobyte
    file(".hidden", 5000, 10);
    file("pool_id", 5000, 10);
    file("lost+found/d", 5000, 10);
    file("x/.keep/e", 5000, 10);
    ASSERT_EQ(walk(), TBS_STATUS_OK);
    std::vector<std::string> rels;
    for (const scrub_file& f : pool.files) rels.push_back(f.rel);
    std::sort(rels.begin(), rels.end());
    EXPECT_EQ(rels, (std::vector<std::string>{"a", "b", "x/y/c"}));
    EXPECT_EQ(pool.cur_kb, 3u);
    EXPECT_EQ(pool.subdir_dels, 0);
}

TEST_F(ScrubPool, EmptySubdirectoriesGoThoseWithOnlyADotFileStay) {
    ::mkdir((dir + "/empty").c_str(), 0755);
    ::mkdir((dir + "/dotted").c_str(), 0755);
    std::ofstream(dir + "/dotted/.x") << "";
    ::mkdir((dir + "/outer").c_str(), 0755);
    ::mkdir((dir + "/outer/inner").c_str(), 0755);
    ASSERT_EQ(walk(), TBS_STATUS_OK);
    EXPECT_FALSE(there(dir + "/empty"));
    EXPECT_TRUE(there(dir + "/dotted/.x"));
    // Only a directory empty when it was read goes: outer still held inner.
    EXPECT_FALSE(there(dir + "/outer/inner"));
    EXPECT_TRUE(there(dir + "/outer"));
    EXPECT_EQ(pool.subdir_dels, 2);
    EXPECT_TRUE(there(dir));
}

TEST_F(ScrubPool, OldestFirstDownToTheReclaimSize) {
    // Ten files of 1 kilobyte, i hours old plus 2; max 8, reclaim 5.
    for (int i = 0; i < 10; ++i) file("f" + std::to_string(i), 1000, (i + 2) * HOUR);
    file("young", 1000, 60);
    pool.max_kb = 8;
    pool.reclaim_kb = 5;
    ASSERT_EQ(run(), TBS_STATUS_OK);
    // 11 kilobytes down to 5: the six oldest go.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(there(dir + "/f" + std::to_string(i)), i < 4) << i;
    EXPECT_TRUE(there(dir + "/young"));
    EXPECT_EQ(pool.deleted_files, 6);
    EXPECT_EQ(pool.deleted_kb, 6u);
    EXPECT_EQ(pool.cur_kb, 5u);
    EXPECT_EQ(scrub_set.first_nonfatal, 0);
}

TEST_F(ScrubPool, SizesDecideWhatIsScrubbed) {
    const struct {
        const char* what;
        std::int32_t max, reclaim;
        bool everything;
        int kind;
        int deleted;        // of the three old files and the young one
        bool nonfatal;      // the pool stays above its sizes
    } cases[] = {
        {"no maximum: every file older than the age", 0, 0, false, SCRUB_KIND_CLTXT, 3, false},
        {"under the maximum: left alone", 10, 1, false, SCRUB_KIND_CLTXT, 0, false},
        {"under the maximum with -e: older than 120 s", 10, 1, true, SCRUB_KIND_CLTXT, 4, false},
        {"above it, the young file kept: above reclaim", 2, 0, false, SCRUB_KIND_CLTXT, 3, true},
        {"a source pool loses nothing", 0, 0, true, SCRUB_KIND_SOURCE, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str());
        for (int i = 0; i < 3; ++i) file("old" + std::to_string(i), 1000, 5 * HOUR);
        file("young", 1000, 600);
        scrub_set.everything = c.everything;
        scrub_set.first_nonfatal = 0;
        pool.max_kb = c.max;
        pool.reclaim_kb = c.reclaim;
        pool.kind = c.kind;
        pool.ops = scrub_kind_ops(c.kind);
        pool.deleted_files = 0;
        ASSERT_EQ(run(), TBS_STATUS_OK);
        EXPECT_EQ(pool.deleted_files, c.deleted);
        int left = 0;
        for (const char* n : {"old0", "old1", "old2", "young"}) left += there(dir + "/" + n);
        EXPECT_EQ(left, 4 - c.deleted);
        EXPECT_EQ(scrub_set.first_nonfatal != 0, c.nonfatal);
    }
}

TEST_F(ScrubPool, AboveTheMaximumTheAlertCommandRuns) {
    for (int i = 0; i < 3; ++i) file("young" + std::to_string(i), 1000, 60);
    pool.max_kb = 2;
    pool.reclaim_kb = 1;
    const std::string mark = root + "/alerted";
    pool.alert = "id -u > " + mark;
    ASSERT_EQ(run(), TBS_STATUS_OK);
    EXPECT_EQ(pool.deleted_files, 0);
    EXPECT_NE(scrub_set.first_nonfatal, 0);
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // It ran as the owner of the pool's directory tree.
    EXPECT_EQ(slurp(mark), std::to_string(st.st_uid) + "\n");
}

TEST_F(ScrubPool, AFileReplacedAfterTheWalkIsNotRemoved) {
    file("a", 1000, 5 * HOUR);
    file("b", 1000, 5 * HOUR);
    ASSERT_EQ(walk(), TBS_STATUS_OK);
    // Another file under a's name, as old as the first; b gone.
    ::unlink((dir + "/a").c_str());
    file("a", 1000, 5 * HOUR);
    ::unlink((dir + "/b").c_str());
    ASSERT_EQ(pool.ops->setup(&pool), TBS_STATUS_OK);
    ASSERT_EQ(scrub_policy_mgr(&pool), TBS_STATUS_OK);
    EXPECT_TRUE(there(dir + "/a"));
    EXPECT_EQ(pool.deleted_files, 0);
    // A file that went is no failure.
    EXPECT_EQ(scrub_set.first_nonfatal, 0);
}

TEST_F(ScrubPool, ALinkPlantedForADirectoryNeverCostsAFileOutside) {
    const std::string outside = root + "/outside";
    file("victim", 1000, 5 * HOUR, outside);
    file("sub/victim", 1000, 5 * HOUR);
    // Planted before the walk: a link in the pool is never followed.
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/planted").c_str()), 0);
    ASSERT_EQ(walk(), TBS_STATUS_OK);
    ASSERT_EQ(pool.files.size(), 1u);
    // Swapped in after the walk: sub becomes a link to the outside.
    ASSERT_EQ(::rename((dir + "/sub").c_str(), (root + "/moved").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/sub").c_str()), 0);
    ASSERT_EQ(scrub_policy_mgr(&pool), TBS_STATUS_OK);
    EXPECT_TRUE(there(outside + "/victim"));
    EXPECT_TRUE(there(root + "/moved/victim"));
    EXPECT_EQ(pool.deleted_files, 0);
    // The failed look is reported and makes the run's status 2.
    EXPECT_NE(scrub_set.first_nonfatal, 0);
}

// Every level of the walk holds a descriptor: a tree deeper than any pool's
// fails its pool with a message, and nothing of it is removed.
TEST_F(ScrubPool, ATreeDeeperThanTheLimitFailsItsPool) {
    std::string deep, at_limit;
    for (int i = 0; i <= SCRUB_WALK_DEPTH_MAX; ++i) {
        deep += "d/";
        if (i == SCRUB_WALK_DEPTH_MAX - 1) at_limit = deep;
    }
    file(at_limit + "old", 1000, 5 * HOUR);
    ASSERT_EQ(walk(), TBS_STATUS_OK);
    EXPECT_EQ(pool.files.size(), 1u);
    ASSERT_EQ(std::system(("mkdir -p " + dir + "/" + deep).c_str()), 0);
    EXPECT_NE(walk(), TBS_STATUS_OK);
    EXPECT_TRUE(there(dir + "/" + at_limit + "old"));
    EXPECT_TRUE(there(dir + "/" + deep));
}

TEST_F(ScrubPool, APoolDirectoryThatIsALinkIsNotWalked) {
    const std::string outside = root + "/outside";
    file("victim", 1000, 5 * HOUR, outside);
    pool.pname = root + "/linked";
    ASSERT_EQ(::symlink(outside.c_str(), pool.pname.c_str()), 0);
    EXPECT_NE(run(), TBS_STATUS_OK);
    EXPECT_TRUE(there(outside + "/victim"));
}

// As root, with the pool's tree owned by a second user.
class ScrubPoolOwned : public ScrubPool {
protected:
    void SetUp() override {
        ScrubPool::SetUp();
        const passwd* pw = ::getpwnam("nobody");
        if (::geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the user nobody";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        ::chmod(root.c_str(), 0755);
    }
    void own() {
        ASSERT_EQ(std::system(("chown -R " + std::to_string(uid) + ":" + std::to_string(gid) +
                               " " + root + "/c").c_str()),
                  0);
    }
    // Runs the step as the owner, in a child of its own.
    void as_owner(const std::function<void()>& step) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(2);
            step();
            ::_exit(0);
        }
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    // The pool as one of a qib stored at root.
    void of_qib() {
        q.pname = root;
        q.name = "host:" + root;
        pool.qib = &q;
    }
    void TearDown() override {
        pool.qib = nullptr;
        ScrubPool::TearDown();
    }
    uid_t uid = 0;
    gid_t gid = 0;
    scrub_qib q;
};

TEST_F(ScrubPoolOwned, TheOwnerSwappingADirectoryForALinkNeverCostsAFileOutside) {
    const std::string outside = root + "/outside";
    file("victim", 1000, 5 * HOUR, outside);
    file("sub/deeper/victim", 1000, 5 * HOUR);
    own();
    ASSERT_EQ(walk(), TBS_STATUS_OK);
    ASSERT_EQ(pool.files.size(), 1u);
    const std::string d = dir;
    as_owner([&] {
        if (::rename((d + "/sub").c_str(), (d + "/moved").c_str()) != 0 ||
            ::symlink(("../../outside"), (d + "/sub").c_str()) != 0 ||
            ::mkdir((d + "/moved/x").c_str(), 0755) != 0)
            ::_exit(3);
    });
    // The outside tree as the link shows it holds a victim of that name.
    ASSERT_EQ(std::system(("mkdir -p " + outside + "/deeper && cp " + outside + "/victim " +
                           outside + "/deeper/victim").c_str()),
              0);
    const timespec t[2] = {{NOW - 5 * HOUR, 0}, {NOW - 5 * HOUR, 0}};
    ::utimensat(AT_FDCWD, (outside + "/deeper/victim").c_str(), t, 0);
    ASSERT_EQ(scrub_policy_mgr(&pool), TBS_STATUS_OK);
    EXPECT_TRUE(there(outside + "/victim"));
    EXPECT_TRUE(there(outside + "/deeper/victim"));
    EXPECT_TRUE(there(dir + "/moved/deeper/victim"));
    EXPECT_EQ(pool.deleted_files, 0);
}

TEST_F(ScrubPoolOwned, TheAlertCommandRunsAsTheOwner) {
    for (int i = 0; i < 3; ++i) file("young" + std::to_string(i), 1000, 60);
    own();
    pool.max_kb = 2;
    pool.reclaim_kb = 1;
    const std::string mark = dir + "/.alerted";
    pool.alert = "id -u > " + mark + " && id -g >> " + mark + " && id -G >> " + mark;
    ASSERT_EQ(run(), TBS_STATUS_OK);
    const std::string ids = std::to_string(uid) + "\n" + std::to_string(gid) + "\n";
    EXPECT_EQ(slurp(mark).substr(0, ids.size()), ids);
    // Root's own groups are not kept.
    EXPECT_EQ(slurp(mark).find("\n0\n"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(mark.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
}

// A pool may be mapped anywhere its qib's owner says: a directory that
// owner does not own is not scrubbed by a privileged scrubber.
TEST_F(ScrubPoolOwned, APoolDirectoryNotTheQibOwnersIsNotScrubbed) {
    file("old", 1000, 5 * HOUR);
    of_qib();
    ASSERT_EQ(::chown(root.c_str(), uid, gid), 0);
    EXPECT_NE(run(), TBS_STATUS_OK);
    EXPECT_TRUE(there(dir + "/old"));
    EXPECT_EQ(pool.deleted_files, 0);
    own();
    EXPECT_EQ(run(), TBS_STATUS_OK);
    EXPECT_FALSE(there(dir + "/old"));
}

// Identity markers of root's that the owner could put in its .identity
// name nobody: the owner is then the storage directory's, for the alert
// and the pool alike.
TEST_F(ScrubPoolOwned, IdentityMarkersOfRootsDoNotMakeRootTheOwner) {
    struct row {
        const char* what;
        bool linked;  // hard links of one file of root's, else files of root's
    };
    for (const row r : {row{"hard links", true}, row{"files not owned as .identity", false}}) {
        SCOPED_TRACE(r.what);
        const std::string mark = dir + "/.alerted";
        std::system(("rm -rf " + root + "/.identity " + root + "/roots " + mark).c_str());
        for (int i = 0; i < 3; ++i) file("young" + std::to_string(i), 1000, 60);
        own();
        of_qib();
        ASSERT_EQ(::mkdir((root + "/.identity").c_str(), 0755), 0);
        std::ofstream(root + "/roots") << "x";
        for (const char* m : {"uid", "gid"}) {
            const std::string p = root + "/.identity/" + m;
            if (r.linked) {
                ASSERT_EQ(::link((root + "/roots").c_str(), p.c_str()), 0);
            } else {
                std::ofstream(p) << "x";
            }
            ASSERT_EQ(::chmod(p.c_str(), 06755), 0);
        }
        ASSERT_EQ(std::system(("chown " + std::to_string(uid) + ":" + std::to_string(gid) + " " +
                               root + " " + root + "/.identity").c_str()),
                  0);
        pool.max_kb = 2;
        pool.reclaim_kb = 1;
        pool.alert = "id -u > " + mark;
        ASSERT_EQ(run(), TBS_STATUS_OK);
        EXPECT_EQ(slurp(mark), std::to_string(uid) + "\n");
    }
}

class ScrubFsInfo : public ScrubPool {};

TEST_F(ScrubFsInfo, TheRecordHoldsTheFreeSpaceLessTheSmallestHeadroom) {
    const std::string path = root + "/cache/scrubber_fs_info";
    std::uint64_t before = 0, after = 0;
    {
        scrub_fs_list l;
        scrub_fs_init(path, &l);
        EXPECT_TRUE(l.full);
        scrub_fs* fs = l.find_or_add(root);
        EXPECT_TRUE(scrub_fs_needed(&l));
        // Headrooms 60, none (no maximum) and none (full): 60.
        scrub_pool a, b, c;
        a.max_kb = 100, a.cur_kb = 40;
        b.max_kb = 0, b.cur_kb = 7;
        c.max_kb = 50, c.cur_kb = 50;
        fs->pools = {&a, &b, &c};
        ASSERT_EQ(scrub_fs_free_kb(root, &before), 0);
        scrub_fs_save_info(path, &l);
        ASSERT_EQ(scrub_fs_free_kb(root, &after), 0);
    }
    EXPECT_FALSE(there(path + ".tmp"));
    std::istringstream in(slurp(path));
    int format = 0;
    std::string mount;
    unsigned long long stored = 0;
    long when = 0;
    in >> format >> mount >> stored >> when;
    EXPECT_EQ(format, 1);
    EXPECT_EQ(mount, root);
    // Others write to the disk meanwhile: the free space of the save lies
    // between the two reads, give or take a megabyte.
    EXPECT_GE(stored + 60 + 1024, std::min(before, after));
    EXPECT_LE(stored + 60, std::max(before, after) + 1024);
    EXPECT_EQ(when, NOW);
}

TEST_F(ScrubFsInfo, ARecordIsTrustedForADayWhileTheFreeSpaceGrew) {
    const std::string path = root + "/fs_info";
    std::uint64_t free_kb = 0;
    ASSERT_EQ(scrub_fs_free_kb(root, &free_kb), 0);
    const struct {
        const char* what;
        unsigned long long stored;
        long later;
        bool forced;
        bool needed;
    } cases[] = {
        {"grown, an hour later", 1, 3600, false, false},
        {"grown, a second short of a day", 1, 86399, false, false},
        {"grown, a day later", 1, 86400, false, true},
        {"grown, forced", 1, 60, true, true},
        {"stored 0", 0, 60, false, true},
        {"shrunk", free_kb + (1ull << 30), 60, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(path) << "1\n" << root << " " << c.stored << " " << NOW << "\n";
        scrub_set.now_override = NOW + c.later;
        scrub_set.forced = c.forced;
        scrub_fs_list l;
        scrub_fs_init(path, &l);
        EXPECT_FALSE(l.full);
        ASSERT_EQ(l.all.size(), 1u);
        EXPECT_EQ(scrub_fs_needed(&l), c.needed);
        EXPECT_EQ((l.all[0]->flags & SCRUB_FS_NEEDS_SCRUB) != 0, c.needed);
        // A file system the record does not name needs a scrub.
        EXPECT_NE(l.find_or_add(root + "/other")->flags & SCRUB_FS_NEEDS_SCRUB, 0u);
        // One not scrubbed keeps its line as it was.
        if (!c.needed) {
            delete l.all.back();
            l.all.pop_back();
            scrub_fs_save_info(path, &l);
            EXPECT_EQ(slurp(path), "1\n" + root + " 1 " + std::to_string(NOW) + "\n");
        }
    }
}

TEST_F(ScrubFsInfo, ABadRecordForcesAFullScrub) {
    const std::string path = root + "/fs_info";
    for (const char* text : {"2\n/ 10 10\n", "1\n/ x 10\n", "one\n", "1\n/ 10\n"}) {
        std::ofstream(path) << text;
        scrub_fs_list l;
        scrub_fs_init(path, &l);
        EXPECT_TRUE(l.full) << text;
        EXPECT_TRUE(scrub_fs_needed(&l));
    }
    // A record of no file system at all is not trusted either.
    std::ofstream(path) << "1\n";
    scrub_fs_list l;
    scrub_fs_init(path, &l);
    EXPECT_FALSE(l.full);
    EXPECT_TRUE(scrub_fs_needed(&l));
}

TEST(ScrubDoHash, HandWorkedValues) {
    // h += b ^ k; k = h << 7, bytes signed.
    EXPECT_EQ(scrub_do_hash(""), 0u);
    EXPECT_EQ(scrub_do_hash("a"), 97u);
    // 'a': h 97, k 12416; 'b' 98 ^ 12416 = 12514, h 12611.
    EXPECT_EQ(scrub_do_hash("ab"), 12611u);
    // A byte above 0x7f counts as negative: 0xff is -1, h = 0xffffffff.
    EXPECT_EQ(scrub_do_hash("\xff"), 0xffffffffu);
    EXPECT_EQ(scrub_do_hash("\xff") % SCRUB_DO_BUCKETS, 0xffffffffu % 997u);
}

}  // namespace
