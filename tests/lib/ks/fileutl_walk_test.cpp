// File status, directories, the tree walk, copy and remove, and the small
// shared file operations.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileutl_tree.h"
#include "ks/fileutl.h"
#include "ks/stg.h"
#include "stdio_capture.h"

namespace {

// ---------------------------------------------------------------- status and directories

TEST(FileStatus, StatMarksFailureAndReadlinkLimits) {
    scratch_tree t;
    t.file("f", "abc");
    t.link("0123456789", "l");
    struct stat st {};
    // A value other than zero beforehand, so that the zero seen after the failed call must have
    // been written by it.
    st.st_nlink = 5;
    EXPECT_EQ(fileutl_stat(t.path("none").c_str(), 1, &st), -1);
    EXPECT_EQ(st.st_nlink, 0u);
    // With follow 0 the link itself is described. Its target is a name that does not exist, so the
    // same path counts as absent once links are followed.
    EXPECT_EQ(fileutl_stat(t.path("l").c_str(), 0, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fileutl_exists(t.path("l").c_str(), 1), 0);  // dangling
    EXPECT_EQ(fileutl_exists(t.path("l").c_str(), 0), 1);

    char buf[16];
    // The link text has 10 bytes and the terminator takes one more, so 11 is the smallest size
    // that works, and the result counts the terminator.
    EXPECT_EQ(fileutl_readlink(t.path("l").c_str(), buf, 11), 11);
    EXPECT_STREQ(buf, "0123456789");
    errno = 0;
    EXPECT_EQ(fileutl_readlink(t.path("l").c_str(), buf, 10), -1);  // no room for the terminator
    EXPECT_EQ(errno, ENAMETOOLONG);

    fileutl_statfs_t sf{};
    EXPECT_EQ(fileutl_statfs(t.root().c_str(), &sf, sizeof sf), 0);
    EXPECT_GT(sf.block_size, 0u);
    EXPECT_GT(sf.total_blocks, 0u);
    fileutl_statfs_t part{};
    // Four bytes are enough to fill block_size here, while fragment_size keeps the zero that part
    // was initialised with.
    EXPECT_EQ(fileutl_statfs(t.root().c_str(), &part, 4), 0);
    EXPECT_EQ(part.block_size, sf.block_size);
    EXPECT_EQ(part.fragment_size, 0u);  // only the length asked for
    EXPECT_EQ(fileutl_statfs(t.path("none").c_str(), &sf, sizeof sf), -1);

    // 2147483647 is 2^31 - 1, the last size that passes; one byte more gives 1, with or without a
    // name for the message.
    EXPECT_EQ(fileutl_chk_large_file_overflow(2147483647LL, "x"), 0);
    stdio_capture_both cap;
    EXPECT_EQ(fileutl_chk_large_file_overflow(2147483648LL, "big.dat"), 1);
    EXPECT_EQ(fileutl_chk_large_file_overflow(2147483648LL, nullptr), 1);
    // Both streams are joined, so the check holds whichever of them the message was written to.
    std::string all = cap.out.finish() + cap.err.finish();
    EXPECT_NE(all.find("\"big.dat\" is larger than 2GB"), std::string::npos) << all;
}

TEST(FileDirs, ReadEntriesAndWholeDirectory) {
    scratch_tree t;
    t.file("a");
    t.file(std::string(200, 'n'));
    errno = 0;
    EXPECT_EQ(fileutl_opendir(t.path("none").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    fileutl_dir* d = fileutl_opendir(t.root().c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    fileutl_dirent ent{};
    fileutl_dirent* out = nullptr;
    // The end of the directory shows as a null out with result 0, so both must be tested: the
    // result alone would not end the loop.
    while (fileutl_readdir_r(d, 1, &ent, &out) == 0 && out != nullptr) {
        EXPECT_EQ(out, &ent);
        EXPECT_EQ(out->d_namlen, std::strlen(out->d_name));
        // The record length follows from the name length: "a" gives 1 + 18 = 19, and the 200-byte
        // name gives 218.
        EXPECT_EQ(out->d_reclen, out->d_namlen + 18);
        names.emplace_back(out->d_name);
    }
    EXPECT_EQ(fileutl_closedir(d), 0);
    // Directory order is not defined, so both listings are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", std::string(200, 'n')}));

    stg_area area = stg_create_area(1024);
    char** all = nullptr;
    EXPECT_EQ(fileutl_read_whole_dir(t.root().c_str(), area, &all), 4);
    // The names are copied into strings of their own, because the ones in the area must not be
    // used after stg_delete_area.
    std::vector<std::string> listed(all, all + 4);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, names);
    EXPECT_EQ(fileutl_read_whole_dir(t.path("none").c_str(), area, &all), -1);
    stg_delete_area(&area);

    // More names than the first array holds.
    t.dir("many");
    // With "." and ".." the 600 files make 602 entries, the count that the call must return and
    // the loop below must free.
    for (int i = 0; i < 600; ++i) t.file("many/f" + std::to_string(i));
    char** big = nullptr;
    EXPECT_EQ(fileutl_read_whole_dir(t.path("many").c_str(), STG_AREA_HEAP, &big), 602);
    // Heap strings and a heap array: freed one by one.
    for (int i = 0; i < 602; ++i) stg_free(big[i]);
    stg_array_free(big);
}

// ---------------------------------------------------------------- the walk

struct visit {
    std::string rel;   // "-" for null
    std::string name;  // "-" for null
    // 1 for a file, or for a directory before its contents; 2 for a directory after its contents.
    int kind;
    // The root is 0 and each level below it adds one, so d/e/f is at 3.
    int depth;
    bool operator==(const visit& o) const {
        return rel == o.rel && name == o.name && kind == o.kind && depth == o.depth;
    }
};

// Lets a failed comparison of visit lists print readable entries.
std::ostream& operator<<(std::ostream& os, const visit& v) {
    return os << "{" << v.rel << "," << v.name << "," << v.kind << "," << v.depth << "}";
}

struct recorder {
    std::vector<visit> seen;
    std::string skip_name;  // result 1 for this entry
    std::string stop_name;  // result 2
    std::string fail_name;  // result -4
    // The visit is stored before the result is chosen, so an entry that causes a skip, a stop or a
    // failure still appears in seen. An empty name matches nothing, which keeps the root and unset
    // fields out of the comparison.
    int rec(const char* rel, const char* name, int kind, int depth) {
        seen.push_back({rel ? rel : "-", name ? name : "-", kind, depth});
        std::string n = name ? name : "";
        // Restricted to kind 1, since skipping has a meaning only before a directory's contents
        // are walked.
        if (!n.empty() && n == skip_name && kind == 1) return FILEUTL_WALK_SKIP;
        if (!n.empty() && n == stop_name) return FILEUTL_WALK_STOP;
        if (!n.empty() && n == fail_name) return FILEUTL_WALK_FAIL;
        return 0;
    }
    // A static function because the node holds a plain function pointer; the recorder comes back
    // through the user pointer given as the node's last field.
    static int cb(void* u, const char*, const char*, const char* rel, const char* name,
                  const struct stat*, int kind, int depth) {
        return static_cast<recorder*>(u)->rec(rel, name, kind, depth);
    }
};

// A tree whose directories hold one entry each, so directory order does not
// matter: root/d/e/f and root/d/e/g is not there.
void small_tree(const scratch_tree& t) {
    t.dir("d");
    t.dir("d/e");
    t.file("d/e/f", "x");
}

TEST(FileWalk, VisitsInDepthFirstOrder) {
    scratch_tree t;
    small_tree(t);
    recorder r;
    fileutl_walk_node node{nullptr, FILEUTL_NODE_PRE | FILEUTL_NODE_POST, recorder::cb, &r};
    EXPECT_EQ(fileutl_walk_tree(t.root().c_str(), &node, FILEUTL_RECURSIVE), 0);
    // rel is the parent's path below the root and name the last component, so f arrives as "d/e"
    // and "f". The root has neither, and d, directly below it, has a null rel. Each directory's
    // second visit comes after those of everything inside it.
    const std::vector<visit> want = {
        {"-", "-", 1, 0}, {"-", "d", 1, 1}, {"d", "e", 1, 2}, {"d/e", "f", 1, 3},
        {"d", "e", 2, 2}, {"-", "d", 2, 1}, {"-", "-", 2, 0},
    };
    EXPECT_EQ(r.seen, want);

    // Without recursion a directory root gets its two visits only.
    recorder r2;
    fileutl_walk_node n2{nullptr, FILEUTL_NODE_PRE | FILEUTL_NODE_POST, recorder::cb, &r2};
    EXPECT_EQ(fileutl_walk_tree(t.root().c_str(), &n2, 0), 0);
    EXPECT_EQ(r2.seen, (std::vector<visit>{{"-", "-", 1, 0}, {"-", "-", 2, 0}}));

    // A node of one kind is called only for that visit of a directory, but
    // for every other entry.
    recorder r3;
    fileutl_walk_node n3{nullptr, FILEUTL_NODE_POST, recorder::cb, &r3};
    EXPECT_EQ(fileutl_walk_tree(t.root().c_str(), &n3, FILEUTL_RECURSIVE), 0);
    EXPECT_EQ(r3.seen,
              (std::vector<visit>{
                  {"d/e", "f", 1, 3}, {"d", "e", 2, 2}, {"-", "d", 2, 1}, {"-", "-", 2, 0}}));
}

TEST(FileWalk, SkipStopAndFailFast) {
    scratch_tree t;
    small_tree(t);
    recorder skip;
    skip.skip_name = "e";
    fileutl_walk_node n1{nullptr, FILEUTL_NODE_PRE | FILEUTL_NODE_POST, recorder::cb, &skip};
    EXPECT_EQ(fileutl_walk_tree(t.root().c_str(), &n1, FILEUTL_RECURSIVE), 0);
    // Skipping e drops both f and e's own second visit, while d and the root still get theirs.
    EXPECT_EQ(skip.seen, (std::vector<visit>{{"-", "-", 1, 0},
                                             {"-", "d", 1, 1},
                                             {"d", "e", 1, 2},
                                             {"-", "d", 2, 1},
                                             {"-", "-", 2, 0}}));

    recorder stop;
    stop.stop_name = "f";
    fileutl_walk_node n2{nullptr, FILEUTL_NODE_PRE | FILEUTL_NODE_POST, recorder::cb, &stop};
    // A stop is not an error: the result stays 0. The four visits are the root, d, e and f, and no
    // directory gets its second visit.
    EXPECT_EQ(fileutl_walk_tree(t.root().c_str(), &n2, FILEUTL_RECURSIVE), 0);
    EXPECT_EQ(stop.seen.size(), 4u);  // nothing after f

    // A failure is or-ed in and the walk goes on, unless fail-fast.
    recorder fail;
    fail.fail_name = "f";
    fileutl_walk_node n3{nullptr, FILEUTL_NODE_PRE | FILEUTL_NODE_POST, recorder::cb, &fail};
    // All seven visits of the full walk take place, and the failure from f still reaches the final
    // result.
    EXPECT_EQ(fileutl_walk_tree(t.root().c_str(), &n3, FILEUTL_RECURSIVE), FILEUTL_WALK_FAIL);
    EXPECT_EQ(fail.seen.size(), 7u);
    recorder ff;
    ff.fail_name = "f";
    fileutl_walk_node n4{nullptr, FILEUTL_NODE_PRE | FILEUTL_NODE_POST, recorder::cb, &ff};
    // Fail-fast ends the walk at f just as a stop does, after four visits, but returns the
    // failure.
    EXPECT_EQ(fileutl_walk_tree(t.root().c_str(), &n4, FILEUTL_RECURSIVE | FILEUTL_FAIL_FAST),
              FILEUTL_WALK_FAIL);
    EXPECT_EQ(ff.seen.size(), 4u);

    // -4 dominates -8 in the or-ed result.
    EXPECT_EQ(FILEUTL_WALK_FAIL | FILEUTL_WALK_PARTIAL, FILEUTL_WALK_FAIL);
}

TEST(FileWalk, RootProblemsAndLinks) {
    scratch_tree t;
    t.dir("real");
    t.file("real/x");
    t.link("real", "lnk");
    recorder r;
    fileutl_walk_node n{nullptr, FILEUTL_NODE_PRE, recorder::cb, &r};
    {
        stdio_capture_both cap;
        EXPECT_EQ(fileutl_walk_tree(t.path("none").c_str(), &n, FILEUTL_RECURSIVE),
                  FILEUTL_WALK_FAIL);
        std::string all = cap.out.finish() + cap.err.finish();
        // Only the path and the separator are checked, as the system's error text after them can
        // differ.
        EXPECT_NE(all.find(t.path("none") + ": "), std::string::npos) << all;
    }
    {
        stdio_capture_both cap;
        // Quiet drops the message and leaves the result as it was.
        EXPECT_EQ(fileutl_walk_tree(t.path("none").c_str(), &n, FILEUTL_QUIET), FILEUTL_WALK_FAIL);
        EXPECT_EQ(cap.out.finish() + cap.err.finish(), "");
    }
    // A link at the root is an entry of its own unless followed.
    EXPECT_EQ(fileutl_walk_tree(t.path("lnk").c_str(), &n, FILEUTL_RECURSIVE), 0);
    // r was also passed to the two walks of the missing path, so a count of one shows that those
    // never reached the callback.
    EXPECT_EQ(r.seen.size(), 1u);
    r.seen.clear();
    EXPECT_EQ(fileutl_walk_tree(t.path("lnk").c_str(), &n, FILEUTL_RECURSIVE | FILEUTL_FOLLOW_ROOT),
              0);
    // Once followed, the link is walked as the directory it names: one visit for the root and one
    // for x.
    EXPECT_EQ(r.seen.size(), 2u);
}

// Operations that fail for chosen names, to reach the walk's error paths.
std::string failing_stat_name;
// Compares the tail of the path, so "/bad" matches the entry bad but not one called notbad. A
// match fails in the way fileutl_stat does, with a zero link count and -1; other paths go to the
// real function.
int stat_failing(const char* path, int follow, struct stat* st) {
    std::string p = path;
    if (!failing_stat_name.empty() && p.size() >= failing_stat_name.size() &&
        p.compare(p.size() - failing_stat_name.size(), std::string::npos, failing_stat_name) == 0) {
        st->st_nlink = 0;
        errno = EACCES;
        return -1;
    }
    return fileutl_stat(path, follow, st);
}
// Matches "/locked" anywhere in the path. A simulated failure works for root too, whom a
// directory's mode bits would not keep out.
fileutl_dir* opendir_failing(const char* path) {
    if (std::string(path).find("/locked") != std::string::npos) {
        errno = EACCES;
        return nullptr;
    }
    return fileutl_opendir(path);
}

TEST(FileWalk, EntryFailuresAreReportedAndTheWalkGoesOn) {
    scratch_tree t;
    t.dir("locked");
    t.file("locked/in");
    t.file("bad");
    t.file("good");
    // Only stat and opendir are replaced; reading and closing stay real, so directories that do
    // open are walked normally.
    const fileutl_walk_ops ops{stat_failing, opendir_failing, fileutl_readdir_r, fileutl_closedir};
    failing_stat_name = "/bad";
    recorder r;
    fileutl_walk_node n{nullptr, FILEUTL_NODE_PRE, recorder::cb, &r};
    stdio_capture_both cap;
    EXPECT_EQ(fileutl_walk_tree_any(t.root().c_str(), &n, &ops, FILEUTL_RECURSIVE),
              FILEUTL_WALK_FAIL);
    std::string all = cap.out.finish() + cap.err.finish();
    // Reset at once, before the checks, so the simulated failure does not outlast this walk.
    failing_stat_name.clear();
    EXPECT_NE(all.find(t.path("bad") + ": "), std::string::npos) << all;
    EXPECT_NE(all.find(t.path("locked") + ": "), std::string::npos) << all;
    std::vector<std::string> names;
    for (const visit& v : r.seen) names.push_back(v.name);
    std::sort(names.begin(), names.end());
    // locked is listed because its first visit comes before the attempt to open it, and its file
    // in is never reached. bad is absent because it has no status to hand to the callback. "-"
    // stands for the root.
    EXPECT_EQ(names, (std::vector<std::string>{"-", "good", "locked"}));
}

TEST(FileWalk, PathsOfMoreThan1023BytesAreRefused) {
    // A directory deep enough that one entry's path is 1023 bytes long and
    // its neighbour's 1024: the first is visited, the second refused.
    scratch_tree t;
    std::string rel;
    // path("") is the root itself. With a 17-byte root each round adds 101 bytes, so eight rounds
    // give 825. Stopping at 800 or more keeps the file names made below under the usual limit of
    // 255 bytes for one name.
    while (t.path(rel).size() < 800) {
        rel += (rel.empty() ? "" : "/") + std::string(100, 'd');
        // Called here rather than through dir(), because a failed ASSERT leaves just the function
        // it stands in; inside the helper the test would carry on.
        ASSERT_EQ(mkdir(t.path(rel).c_str(), 0755), 0);
    }
    // One byte goes to the slash: a directory path of 825 bytes leaves 1023 - 825 - 1 = 197 for
    // the name that fits and 198 for the one that does not.
    const std::size_t room = 1023 - t.path(rel).size() - 1;
    const std::string fits(room, 'f');
    const std::string over(room + 1, 'o');
    t.file(rel + "/" + fits);
    t.file(rel + "/" + over);
    ASSERT_EQ(t.path(rel + "/" + fits).size(), 1023u);
    recorder r;
    fileutl_walk_node n{nullptr, FILEUTL_NODE_PRE, recorder::cb, &r};
    stdio_capture_both cap;
    const int rc = fileutl_walk_tree(t.root().c_str(), &n, FILEUTL_RECURSIVE);
    const std::string all = cap.out.finish() + cap.err.finish();
    EXPECT_EQ(rc, FILEUTL_WALK_FAIL);
    EXPECT_NE(all.find(std::strerror(ENAMETOOLONG)), std::string::npos) << all;
    // The two files can come in either order, so the loop looks through all visits: the long name
    // must be in none of them, the fitting one in at least one.
    bool saw_fits = false;
    for (const visit& v : r.seen) {
        EXPECT_NE(v.name, over);
        saw_fits = saw_fits || v.name == fits;
    }
    EXPECT_TRUE(saw_fits);
}

TEST(FileWalk, DeepPathsAreRefusedNotCut) {
    scratch_tree t;
    // Components of 200 bytes: the sixth level passes 1024 bytes.
    std::string rel;
    // Each level adds 201 bytes with its slash. Below a 17-byte root the fifth level is 17 + 5 *
    // 201 = 1022 bytes long and the sixth 1223.
    const std::string comp(200, 'c');
    for (int i = 0; i < 6; ++i) {
        rel += (rel.empty() ? "" : "/") + comp;
        ASSERT_EQ(mkdir(t.path(rel).c_str(), 0755), 0) << i;
    }
    recorder r;
    fileutl_walk_node n{nullptr, FILEUTL_NODE_PRE, recorder::cb, &r};
    stdio_capture_both cap;
    int rc = fileutl_walk_tree(t.root().c_str(), &n, FILEUTL_RECURSIVE);
    std::string all = cap.out.finish() + cap.err.finish();
    EXPECT_EQ(rc, FILEUTL_WALK_FAIL);
    EXPECT_NE(all.find(std::strerror(ENAMETOOLONG)), std::string::npos) << all;
    // rel and name together leave out the root, so this bounds the part below it. A visit to the
    // sixth level would carry 1004 bytes of rel and 200 of name, and fail here.
    for (const visit& v : r.seen) EXPECT_LT(v.rel.size() + v.name.size(), 1024u);
}

TEST(FileWalk, PathPool) {
    char* a = fileutl_path_malloc();
    char* b = fileutl_path_malloc();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // Writes the whole buffer up to its last byte, the one for the terminator, so a smaller
    // allocation would be overrun.
    std::memset(a, 'x', FILEUTL_PNAME_MAX + 1);  // 1025 bytes are ours
    stg_free(a);
    stg_free(b);
    fileutl_path_free_all();
}

// Names created in a directory while fn runs.
template <typename Fn>
std::vector<std::string> created_in(const std::string& dir, Fn fn) {
    // Watching catches files that are removed again before fn returns, which a listing of the
    // directory afterwards would miss. The watch must be in place before fn runs; its events then
    // wait in the kernel's queue until they are read.
    std::vector<std::string> names;
    // Non-blocking, so that read fails once the queue is empty and the loop below ends; a blocking
    // descriptor would wait there for ever.
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_CREATE) < 0) {
        ADD_FAILURE() << "inotify: " << std::strerror(errno);
        if (fd >= 0) close(fd);
        return names;
    }
    fn();
    // Aligned for the event header, because the bytes are read through a pointer to that struct.
    alignas(struct inotify_event) char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(p);
            if (ev->len > 0) names.emplace_back(ev->name);
            // Events differ in size: ev->len counts the name with its terminator and padding, and
            // is 0 when there is no name. Stepping by the header alone would land inside a name.
            p += sizeof(struct inotify_event) + ev->len;
        }
    }
    close(fd);
    return names;
}

bool has_flush_file(const std::vector<std::string>& names) {
    for (const std::string& n : names)
        if (n.rfind(".nfs_lock_file.", 0) == 0) return true;
    return false;
}

// A copy over an existing file first makes the network file system drop its
// cached view of the destination's directory, and the flush leaves nothing
// behind; the walk does not flush its root, which would change the root's
// modification time before the walk reads it.
TEST(FileWalk, FlushesTheCopyDestinationNotTheWalkedRoot) {
    scratch_tree t;
    t.dir("src");
    t.file("src/f", "new");
    t.dir("dst");
    t.file("dst/f", "old");
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    // Set after src/f is made, since creating an entry moves the directory's modification time to
    // the present. Any file made in src during the walk would do the same and show in the check
    // below.
    ASSERT_EQ(utimensat(AT_FDCWD, t.path("src").c_str(), old, 0), 0);
    recorder r;
    fileutl_walk_node node{nullptr, FILEUTL_NODE_PRE, recorder::cb, &r};
    std::vector<std::string> made = created_in(t.path("src"), [&] {
        EXPECT_EQ(fileutl_walk_tree(t.path("src").c_str(), &node, FILEUTL_RECURSIVE), 0);
    });
    EXPECT_FALSE(has_flush_file(made));
    EXPECT_EQ(t.status("src").st_mtim.tv_sec, 1000000000);

    made = created_in(t.path("dst"), [&] {
        // The destination already exists and NOSYNC is not given, the case in which the flush file
        // must appear. The same copy with NOSYNC further down must not make one.
        EXPECT_EQ(fileutl_cp(t.path("src/f").c_str(), t.path("dst/f").c_str(), FILEUTL_CP_UPDATE),
                  0);
    });
    EXPECT_TRUE(has_flush_file(made));
    EXPECT_EQ(t.read("dst/f"), "new");
    made = created_in(t.path("dst"), [&] {
        EXPECT_EQ(fileutl_cp(t.path("src/f").c_str(), t.path("dst/f").c_str(),
                             FILEUTL_CP_UPDATE | FILEUTL_CP_NOSYNC),
                  0);
    });
    EXPECT_FALSE(has_flush_file(made));

    // The watch showed that the flush file was made; this listing shows that it is gone again.
    fileutl_dir* d = fileutl_opendir(t.path("dst").c_str());
    ASSERT_NE(d, nullptr);
    while (fileutl_dirent* e = fileutl_readdir(d, 1))
        EXPECT_EQ(std::string(e->d_name).rfind(".nfs_lock_file.", 0), std::string::npos);
    fileutl_closedir(d);
}

// ---------------------------------------------------------------- copy

constexpr int CP_ALL = FILEUTL_RECURSIVE | FILEUTL_CP_MODE | FILEUTL_CP_TIMES | FILEUTL_CP_NOSYNC;

std::string big_text(std::size_t n) {
    std::string s(n, '\0');
    // The pattern starts 0, 131, 11 and repeats after 251 bytes, which does not divide 64 KiB, so
    // swapped or repeated blocks would show. It holds zero bytes as well, which text handling
    // would stop at.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) % 251);
    return s;
}

TEST(FileCopy, TreeIsByteIdenticalWithModesAndLinks) {
    scratch_tree t;
    t.dir("src");
    // dir() does not repeat the mode with chmod, so the umask applies; 0750 comes through the
    // common 022 unchanged.
    t.dir("src/sub", 0750);
    // 200000 bytes are three full blocks, 196608 bytes, and a last one of 3392, so both full and
    // partial blocks are copied.
    const std::string big = big_text(200000);  // several 64 KiB blocks
    t.file("src/big", big, 0640);
    t.file("src/sub/empty", "", 0600);
    t.file("src/sub/exec", "#!/bin/sh\n", 0755);
    t.link("sub/exec", "src/rel_link");
    // Nothing exists at this target, so the copy can succeed only by recreating the link from its
    // text, not by opening what it points to.
    t.link("/nonexistent/target", "src/dangling");
    EXPECT_EQ(fileutl_cp(t.path("src").c_str(), t.path("dst").c_str(), CP_ALL), 0);
    EXPECT_EQ(t.read("dst/big"), big);
    EXPECT_EQ(t.read("dst/sub/exec"), "#!/bin/sh\n");
    EXPECT_TRUE(t.exists("dst/sub/empty"));
    EXPECT_EQ(t.status("dst/big").st_mode & 07777, 0640u);
    EXPECT_EQ(t.status("dst/sub").st_mode & 07777, 0750u);
    EXPECT_EQ(t.status("dst/sub/exec").st_mode & 07777, 0755u);
    EXPECT_EQ(t.status("dst/big").st_mtim.tv_sec, t.status("src/big").st_mtim.tv_sec);
    char buf[256];
    EXPECT_GT(fileutl_readlink(t.path("dst/rel_link").c_str(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "sub/exec");
    EXPECT_GT(fileutl_readlink(t.path("dst/dangling").c_str(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/nonexistent/target");

    // Owner write added to created files on request.
    t.file("ro", "r", 0444);
    // The mode bits of the source have no write permission, so an owner write bit on the copy must
    // come from the flag.
    EXPECT_EQ(fileutl_cp(t.path("ro").c_str(), t.path("ro2").c_str(), FILEUTL_CP_OWNER_WRITE), 0);
    EXPECT_EQ(t.status("ro2").st_mode & 0200, 0200u);
}

TEST(FileCopy, DirectoryTimesAreSetAfterTheirContents) {
    scratch_tree t;
    t.dir("src");
    t.dir("src/d");
    t.file("src/d/f", "1");
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    // The old times go on last, because making f had already changed the time of src/d.
    ASSERT_EQ(utimensat(AT_FDCWD, t.path("src/d").c_str(), old, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, t.path("src").c_str(), old, 0), 0);
    EXPECT_EQ(fileutl_cp(t.path("src").c_str(), t.path("dst").c_str(), CP_ALL), 0);
    // Creating f inside dst/d sets that directory's time to the present, so the old value survives
    // only if it is applied after the contents are written.
    EXPECT_EQ(t.status("dst/d").st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(t.status("dst").st_mtim.tv_sec, 1000000000);
}

TEST(FileCopy, ReadOnlySourceDirectoriesKeepTheirContents) {
    scratch_tree t;
    t.dir("src");
    t.dir("src/ro");
    t.file("src/ro/f", "inside");
    // The directory becomes read-only after f is in it; made with 0555 from the start, it would
    // keep an ordinary user from creating f.
    ASSERT_EQ(chmod(t.path("src/ro").c_str(), 0555), 0);
    EXPECT_EQ(fileutl_cp(t.path("src").c_str(), t.path("dst").c_str(), CP_ALL), 0);
    EXPECT_EQ(t.read("dst/ro/f"), "inside");
    // An ordinary user needs write permission on dst/ro while f is created there, so the final
    // 0555 has to be applied afterwards.
    EXPECT_EQ(t.status("dst/ro").st_mode & 07777, 0555u);
}

TEST(FileCopy, CreateReplaceAndUpdateModes) {
    scratch_tree t;
    t.dir("src");
    t.file("src/a", "new-a");
    t.dir("src/d");
    t.file("src/d/b", "new-b");
    t.dir("dst");
    t.file("dst/old", "old");
    {
        // Create mode onto an existing root: EEXIST before anything is written.
        stdio_capture_both cap;
        errno = 0;
        // The mask clears the two low bits, where the walk's skip (1) and stop (2) results lie,
        // and leaves the failure part.
        EXPECT_EQ(fileutl_cp(t.path("src").c_str(), t.path("dst").c_str(), FILEUTL_RECURSIVE),
                  FILEUTL_WALK_FAIL_STOP & ~3);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_FALSE(t.exists("dst/a"));
        std::string all = cap.out.finish() + cap.err.finish();
        EXPECT_NE(all.find(t.path("dst")), std::string::npos) << all;
    }
    // Update: the existing directory keeps its mode and is descended into;
    // a file in the way of a source directory is replaced by it.
    ASSERT_EQ(chmod(t.path("dst").c_str(), 0700), 0);
    t.file("dst/d", "file in the way");
    // Overwriting without truncating would leave "new-a and longer than the new text", since
    // "new-a" is exactly as long as "stale".
    t.file("dst/a", "stale and longer than the new text");
    EXPECT_EQ(fileutl_cp(t.path("src").c_str(), t.path("dst").c_str(),
                         FILEUTL_RECURSIVE | FILEUTL_CP_UPDATE | FILEUTL_CP_MODE),
              0);
    EXPECT_EQ(t.status("dst").st_mode & 07777, 0700u);
    EXPECT_EQ(t.read("dst/a"), "new-a");
    EXPECT_TRUE(S_ISDIR(t.status("dst/d").st_mode));
    EXPECT_EQ(t.read("dst/d/b"), "new-b");
    // Update leaves alone what the source does not have, in contrast to replace below.
    EXPECT_TRUE(t.exists("dst/old"));

    // Replace: the old tree goes first.
    EXPECT_EQ(fileutl_cp(t.path("src").c_str(), t.path("dst").c_str(),
                         FILEUTL_RECURSIVE | FILEUTL_CP_REPLACE),
              0);
    EXPECT_FALSE(t.exists("dst/old"));
    EXPECT_EQ(t.read("dst/d/b"), "new-b");

    // Same text for both: refused.
    stdio_capture_both cap;
    EXPECT_EQ(fileutl_cp(t.path("src").c_str(), t.path("src").c_str(), FILEUTL_QUIET),
              FILEUTL_WALK_FAIL);
    EXPECT_EQ(errno, EEXIST);
    // The invalid mode field fails.
    EXPECT_EQ(fileutl_cp(t.path("src/a").c_str(), t.path("x").c_str(), FILEUTL_QUIET | 0x3000),
              FILEUTL_WALK_FAIL);
    // The bad mode is refused before the destination is created.
    EXPECT_FALSE(t.exists("x"));
}

TEST(FileCopy, OwnersOnRequest) {
    // Giving a file to another user needs privilege, so for ordinary users the test is skipped
    // rather than failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs to give files away";
    scratch_tree t;
    t.dir("s");
    t.file("s/f", "x");
    // Four different ids, so a mix-up of user and group, or of the file and its directory, would
    // show.
    ASSERT_EQ(lchown(t.path("s/f").c_str(), 4321, 4322), 0);
    ASSERT_EQ(lchown(t.path("s").c_str(), 4323, 4324), 0);
    EXPECT_EQ(fileutl_cp(t.path("s").c_str(), t.path("d").c_str(),
                         FILEUTL_RECURSIVE | FILEUTL_CP_OWNER | FILEUTL_CP_NOSYNC),
              0);
    EXPECT_EQ(t.status("d/f").st_uid, 4321u);
    EXPECT_EQ(t.status("d/f").st_gid, 4322u);
    EXPECT_EQ(t.status("d").st_uid, 4323u);
    // Without the flag the copies belong to the caller.
    EXPECT_EQ(fileutl_cp(t.path("s").c_str(), t.path("e").c_str(), FILEUTL_RECURSIVE), 0);
    EXPECT_EQ(t.status("e/f").st_uid, geteuid());
}

TEST(FileCopy, SpecialFilesNeedTheFlag) {
    scratch_tree t;
    // Nobody has the fifo open for writing, so a copy that opened it for reading like a plain file
    // would block. Without the flag the call must refuse it with EINVAL and leave no destination
    // behind.
    ASSERT_EQ(mkfifo(t.path("fifo").c_str(), 0640), 0);
    {
        stdio_capture_both cap;
        errno = 0;
        EXPECT_EQ(fileutl_cp(t.path("fifo").c_str(), t.path("f2").c_str(), 0), FILEUTL_WALK_FAIL);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_FALSE(t.exists("f2"));
    EXPECT_EQ(fileutl_cp(t.path("fifo").c_str(), t.path("f3").c_str(), FILEUTL_CP_SPECIAL), 0);
    EXPECT_TRUE(S_ISFIFO(t.status("f3").st_mode));
}

TEST(FileCopy, VerboseTraces) {
    scratch_tree t;
    t.dir("s", 0755);
    t.file("s/f", "x", 0644);
    t.link("f", "s/l");
    stdio_capture_both cap;
    EXPECT_EQ(fileutl_cp(t.path("s").c_str(), t.path("d").c_str(),
                         FILEUTL_RECURSIVE | FILEUTL_VERBOSE | FILEUTL_CP_NOSYNC),
              0);
    EXPECT_EQ(fileutl_rm(t.path("d").c_str(), FILEUTL_RECURSIVE | FILEUTL_VERBOSE), 0);
    std::string all = cap.out.finish() + cap.err.finish();
    // Modes are printed in octal without a leading zero, so 0755 appears as 755.
    EXPECT_NE(all.find("mkdir( " + t.path("d") + ", 755 ) from " + t.path("s")), std::string::npos)
        << all;
    EXPECT_NE(all.find("cp_file( " + t.path("s/f") + ", " + t.path("d/f") + ", 644 )"),
              std::string::npos)
        << all;
    // The link's text is traced as stored, "f", and not as a path resolved against its directory.
    EXPECT_NE(all.find("symlink( f, " + t.path("d/l") + " ) from " + t.path("s/l")),
              std::string::npos)
        << all;
    // The removal runs under the same capture as the copy, so its trace is found in the same text.
    EXPECT_NE(all.find("unlink( " + t.path("d/f") + " )"), std::string::npos) << all;
}

// ---------------------------------------------------------------- remove

TEST(FileRemove, TreesLinksAndNonRecursiveRoots) {
    scratch_tree t;
    t.dir("keep");
    t.file("keep/k", "k");
    t.link("keep", "lnk");
    EXPECT_EQ(fileutl_rm(t.path("lnk").c_str(), FILEUTL_RECURSIVE), 0);
    EXPECT_FALSE(t.exists("lnk"));
    EXPECT_EQ(t.read("keep/k"), "k");  // the link went, not its target

    t.dir("full");
    t.file("full/x");
    {
        stdio_capture_both cap;
        // Without the recursive flag a directory goes only if it is empty: full must fail and keep
        // x, while empty below is removed.
        EXPECT_EQ(fileutl_rm(t.path("full").c_str(), 0), FILEUTL_WALK_FAIL);
        std::string all = cap.out.finish() + cap.err.finish();
        EXPECT_NE(all.find(t.path("full") + ": "), std::string::npos) << all;
    }
    EXPECT_TRUE(t.exists("full/x"));
    t.dir("empty");
    EXPECT_EQ(fileutl_rm(t.path("empty").c_str(), 0), 0);
    EXPECT_FALSE(t.exists("empty"));

    t.dir("deep");
    t.dir("deep/a");
    t.dir("deep/a/b");
    t.file("deep/a/b/c");
    // A link out of the tree, to the root of the file system: removal must unlink it and not
    // descend through it.
    t.link("/", "deep/a/root_link");
    EXPECT_EQ(fileutl_rm(t.path("deep").c_str(), FILEUTL_RECURSIVE), 0);
    EXPECT_FALSE(t.exists("deep"));
}

// ---------------------------------------------------------------- small operations

TEST(FileSmall, MkpathMakesMissingParents) {
    scratch_tree t;
    // With a last argument of 0 the final component is left alone and just its parents are made;
    // with 1 it is made as a directory too.
    EXPECT_EQ(fileutl_mkpath(t.path("a/b/c/leaf").c_str(), 0755, 0), 0);
    EXPECT_TRUE(S_ISDIR(t.status("a/b/c").st_mode));
    EXPECT_FALSE(t.exists("a/b/c/leaf"));
    EXPECT_EQ(fileutl_mkpath(t.path("a/b/c/leaf").c_str(), 0755, 1), 0);
    EXPECT_TRUE(S_ISDIR(t.status("a/b/c/leaf").st_mode));
    errno = 0;
    EXPECT_EQ(fileutl_mkpath(t.path("a/b/c/leaf").c_str(), 0755, 1), 1);  // the leaf exists
    EXPECT_EQ(errno, EEXIST);
    t.file("plain");
    // plain is a file, so no directory can be made below it and the call reports 1.
    EXPECT_EQ(fileutl_mkpath(t.path("plain/x/y").c_str(), 0755, 1), 1);
}

TEST(FileSmall, ByteRangeLocksAreExclusiveBetweenProcesses) {
    scratch_tree t;
    t.file("lockme", "0123456789");
    int fd = open(t.path("lockme").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Start 0 and length 5 cover bytes 0 to 4. The child's request for 2 and 3 therefore collides,
    // and its request for 5 to 9 does not.
    EXPECT_EQ(fileutl_lockfd(fd, 0, 5), 0);
    auto child_lock = [&](std::int64_t start, std::int64_t len) {
        pid_t pid = fork();
        if (pid == 0) {
            int cfd = open(t.path("lockme").c_str(), O_RDWR);
            // Leaves the child at once with the outcome as its exit status. If it returned into
            // the test, its copy of t would delete the tree the parent is still using.
            _exit(fileutl_lockfd(cfd, start, len) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child that died from a signal gives -1, which matches neither expected result.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(child_lock(2, 2), 1);  // inside the held range
    EXPECT_EQ(child_lock(5, 5), 0);  // beside it
    EXPECT_EQ(fileutl_unlockfd(fd, 0, 5), 0);
    EXPECT_EQ(child_lock(2, 2), 0);
    close(fd);
    // A failure comes back as the error number itself, not as -1 with errno.
    EXPECT_EQ(fileutl_lockfd(fd, 0, 1), EBADF);
}

// Opens beneath a directory stay inside it, and a ".." walked while other
// names on the host are being renamed (the kernel then gives up with
// EAGAIN) still opens: a server would otherwise fail a request at random.
TEST(FileSmall, OpenBeneathStaysInsideAndSurvivesRenames) {
    scratch_tree t;
    t.dir("base");
    t.dir("base/a");
    t.file("base/a/f", "x");
    t.file("secret", "s");
    t.link("..", "base/a/up");      // back to base: inside
    t.link("../..", "base/a/out");  // above base
    t.link("/etc", "base/abs");
    t.dir("churn");
    // O_PATH gives a descriptor that serves as a starting point for lookups and not for reading
    // the directory.
    const int base = open(t.path("base").c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(base, 0);
    struct row {
        const char* path;
        int err;  // 0: opens
    };
    // ".." is allowed as long as the walk stays at or below base. Going above it, an absolute link
    // and an absolute path all give EXDEV, even where the target exists, while a missing name
    // inside gives the ordinary ENOENT.
    for (const row& r : {row{"a/f", 0}, row{"a/up/a/f", 0}, row{"a/../a/f", 0},
                         row{"a/out/secret", EXDEV}, row{"../secret", EXDEV},
                         row{"abs/passwd", EXDEV}, row{"/etc/passwd", EXDEV},
                         row{"a/none", ENOENT}}) {
        SCOPED_TRACE(r.path);
        errno = 0;
        const int fd = fileutl_open_beneath(base, r.path, O_RDONLY);
        if (r.err == 0) {
            EXPECT_GE(fd, 0) << strerror(errno);
            // Only O_RDONLY is passed, so the close-on-exec flag has to be added by the call
            // itself.
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, r.err);
        }
        if (fd >= 0) close(fd);
    }
    // A rename storm elsewhere while the ".." walks go on.
    std::atomic<bool> stop{false};
    // The thread works on stop and t by reference, so it must be joined before either goes out of
    // scope. Its renames stay in churn and touch no part of the path being opened.
    std::thread churn([&] {
        const std::string a = t.path("churn/x"), b = t.path("churn/y");
        t.file("churn/x");
        while (!stop.load()) {
            rename(a.c_str(), b.c_str());
            rename(b.c_str(), a.c_str());
        }
    });
    int failed = 0, last = 0;
    // The clash with a rename depends on timing, so the open is repeated many times. Failures are
    // counted with the latest errno and reported once after the loop.
    for (int i = 0; i < 20000; ++i) {
        // Each up link holds "..", so this path steps back to base twice and gives a rename two
        // chances to interfere.
        const int fd = fileutl_open_beneath(base, "a/up/a/up/a/f", O_RDONLY);
        if (fd < 0) {
            ++failed;
            last = errno;
        } else {
            close(fd);
        }
    }
    // Must come before join, since the thread's loop ends only when it sees the flag.
    stop = true;
    churn.join();
    EXPECT_EQ(failed, 0) << strerror(last);
    close(base);
}

TEST(FileSmall, LineWithTimeOut) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::FILE* in = fdopen(p[0], "r");
    ASSERT_NE(in, nullptr);
    char buf[64];
    // Started at -1, so a 0 or 1 found later must have been written by the call.
    int eof = -1, to = -1;
    struct timeval zero {
        0, 0
    };
    // Nothing has been written to the pipe, so a zero wait runs out at once. The result is still
    // 0: a time-out is told through its flag, with an empty buffer.
    EXPECT_EQ(fileutl_fgets_or_timeout(in, &zero, sizeof buf, buf, &eof, &to), 0);
    EXPECT_EQ(to, 1);
    EXPECT_EQ(eof, 0);
    EXPECT_STREQ(buf, "");

    // Both lines go in with one write, so the stream can take in the second while reading the
    // first.
    ASSERT_EQ(write(p[1], "one\ntwo\n", 8), 8);
    struct timeval sec {
        1, 0
    };
    EXPECT_EQ(fileutl_fgets_or_timeout(in, &sec, sizeof buf, buf, &eof, &to), 0);
    EXPECT_STREQ(buf, "one\n");
    // The second line is already in the stream's buffer.
    EXPECT_EQ(fileutl_fgets_or_timeout(in, &zero, sizeof buf, buf, &eof, &to), 0);
    EXPECT_EQ(to, 0);
    EXPECT_STREQ(buf, "two\n");

    // Closing the only write end turns an empty pipe into end of file, which must be reported
    // through eof and not as a time-out.
    close(p[1]);
    EXPECT_EQ(fileutl_fgets_or_timeout(in, &sec, sizeof buf, buf, &eof, &to), 0);
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(to, 0);
    // Closes p[0] as well, because fdopen handed that descriptor to the stream.
    std::fclose(in);
}

TEST(FileSmall, Rename) {
    scratch_tree t;
    t.file("a", "1");
    EXPECT_EQ(fileutl_rename(t.path("a").c_str(), t.path("b").c_str()), 0);
    EXPECT_EQ(t.read("b"), "1");
    errno = 0;
    // The first rename took "a" away, so this one has no source; failure is reported as 1, with
    // errno left for the caller.
    EXPECT_EQ(fileutl_rename(t.path("a").c_str(), t.path("c").c_str()), 1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
