// scrubber as a process on the loaded example qib, registered in the
// stand-in broker's registry: pools of each kind made in its database
// with files of known access times, the derived-object rules with the
// storage-pool server taking containers away, the file-system record
// across runs, the program log, and bad command lines.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/db_admin.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "fixture/program_run.h"
#include "programs/qibrpc_server/server_env.h"
#include "tbs/uuid.h"

namespace {

// Seconds in an hour. File ages are given to file() in seconds and pool ages to pool() in hours,
// so a file of 10 * HOUR is older than a pool age of 1.
constexpr long HOUR = 3600;

// lstat looks at the entry itself, so a symbolic link counts as there even when its target is
// gone. An error of any kind, not just a missing entry, reads as absent.
bool there(const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

using program_run::result;
using program_run::slurp;

// Counts occurrences that do not overlap, since each search resumes after the whole match. The
// text looked for must not be empty, or the search would stay at one position.
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Builds a repeatable oid from n: the low time field is 0x5c000000 + n, so n = 1 gives 0x5c000001,
// and the other fields are the same for each n. Different n therefore give different oids.
tbs_oid_t test_oid(std::uint32_t n) {
    tbs_oid_t u{};
    tbs_uuid_set_time_low(&u, 0x5c000000u + n);
    tbs_uuid_set_time_hi_and_version(&u, 0x1000);
    u.clock_seq_hi_and_reserved = 0x80;
    u.node[5] = 0x5c;
    return u;
}

// Common ground of the tests. The usual order is start(), then pool() and file() to lay out
// database and disk, then scrub(), then checks on the output, the files and sometimes the
// database.
class ScrubberRun : public server_test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        // A skip in the base SetUp only returns to here, hence the test above before q is used.
        // Removing the record makes each test begin as a first run; one left behind could let the
        // scrubber skip its work.
        fs_info = q->host + "/cache/scrubber_fs_info";
        ::unlink(fs_info.c_str());
    }

    // Seeds the registry with the example's replica and starts the broker,
    // listing the storage-pool server of the qib.
    void start() {
        // A fatal assertion in a helper returns only from that helper, so the wrapper is needed to
        // stop here. The tests wrap start() itself for the same reason.
        ASSERT_NO_FATAL_FAILURE(seed_registry());
        const std::string s = q->bin + "/qib_server " + q->stg;
        // Set before the broker starts, because the derived-object test reads the captured text
        // from the broker's folder when a container file was not taken away.
        broker_.capture_stderr = true;
        ASSERT_TRUE(broker_.start(name, "390514 3 udp " + s + "\n390514 3 tcp " + s + "\n"));
    }

    // One change of the qib's database, the test holding it alone.
    template <typename F>
    void change(int area, F body) {
        // The body returns a database status: DB_OK commits, anything else aborts, so a body that
        // fails midway leaves no part of its change. The handle lives for this one call and is
        // closed again before a scrubber process is run.
        db_handle* h = nullptr;
        ASSERT_EQ(db_open_db_skip_host_check("scrubber_test", (q->stg + "/db").c_str(),
                                             DB_INTENT_UPDATE, 9, &h),
                  DB_OK);
        ASSERT_EQ(db_start_trans(h, DB_TRANS_UPDATE, area), DB_OK);
        const int r = body(h);
        if (r == DB_OK)
            EXPECT_EQ(db_end_trans(h), DB_OK);
        else
            db_abort_trans(h);
        // Closed before the status is asserted, since the assertion returns from the function and
        // a failed body would otherwise leave the database open.
        db_close_db(h);
        ASSERT_EQ(r, DB_OK);
    }

    // A pool of the kind with its sizes (kilobytes) and age (hours): its
    // directory, made empty.
    std::string pool(const std::string& pname, int kind, int max, int reclaim, int age,
                     const std::string& alert = "") {
        tbs_dbid_t dbid = 0;
        // The serial is raised before use, so the first object made gets 1 and no two pools or
        // derived objects share an oid.
        const tbs_oid_t oid = test_oid(++serial);
        change(DB_AREA_OBJECTS, [&](db_handle* h) {
            int r = db_obj_create(h, &oid, 12, pname.c_str(), 0, 0, nullptr, &dbid);
            if (r != DB_OK) return r;
            qib_pool_info_t info{};
            // The three numbers mean maximum size, reclaim size and age, in that order.
            // pool("ct1", 3, 10, 6, 1) thus stores kind 3, maximum 10, reclaim 6 and age 1.
            info.kind = kind;
            info.value1 = max;
            info.value2 = reclaim;
            info.value3 = age;
            // The field takes a pointer to non-const characters, hence the cast. The string
            // belongs to the caller and outlives the call that stores it.
            info.text = const_cast<char*>(alert.c_str());
            return db_pool_set_info(h, dbid, &info);
        });
        // Kept by name because a derived object's record names its pool by dbid, which the tests
        // need after this function has returned the directory.
        pools[pname] = dbid;
        // The kind picks the directory under the storage directory: 1 gives s, 2 gives d and the
        // rest c, so ct1 of kind 3 lies in c/ct1.
        const char* kd = kind == 1 ? "s" : kind == 2 ? "d" : "c";
        const std::string dir = q->stg + "/" + kd + "/" + pname;
        // Removed first, so that files of an earlier run cannot add to the sizes and counts that
        // the tests compare exactly.
        std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str());
        return dir;
    }

    // A file of size bytes last read age seconds ago.
    static void file(const std::string& path, int size, long age) {
        std::system(("mkdir -p \"$(dirname " + path + ")\"").c_str());
        // The stream is a temporary, closed at the end of this statement. The times must be set
        // after that, or the write would move the modification time back to now.
        std::ofstream(path) << std::string(static_cast<std::size_t>(size), 'x');
        const std::time_t now = std::time(nullptr);
        // The first entry is the access time and the second the modification time. Both are set to
        // the same moment, in whole seconds.
        const timespec t[2] = {{now - age, 0}, {now - age, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), t, 0);
    }

    // The run as the user and group given (uid 0: as the test).
    result scrub(const std::vector<std::string>& args, uid_t uid = 0, gid_t gid = 0) {
        // The program's path comes first, as its argument zero, and the caller's words follow
        // unchanged.
        std::vector<std::string> words = {q->bin + "/scrubber"};
        words.insert(words.end(), args.begin(), args.end());
        program_run::options o;
        o.scratch = broker_env::root_dir();
        // Messages and reports are looked for in the same r.out, so both output streams are
        // gathered there.
        o.merge_err = true;
        o.uid = uid;
        o.gid = gid;
        return program_run::run(words, o);
    }

    std::string fs_info;
    std::map<std::string, tbs_dbid_t> pools;
    // Static, so it goes on counting from one test to the next in the process rather than starting
    // again with each fixture.
    static inline std::uint32_t serial = 0;
};

TEST_F(ScrubberRun, CleartextPoolOldestFirstToTheReclaimSize) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Twelve files of 1 kilobyte, 2 to 13 hours old; maximum 10, reclaim
    // 6, age 1 hour: the six oldest go.  Dot-files and young files stay;
    // the empty subdirectory goes.
    const std::string dir = pool("ct1", 3, 10, 6, 1);
    // i % 3 spreads the files over three subdirectories, so the oldest must be found across
    // directories and not within one. File f0 is 2 hours old in 0, f11 is 13 hours old in 2.
    for (int i = 0; i < 12; ++i)
        file(dir + "/" + std::to_string(i % 3) + "/f" + std::to_string(i), 1000, (i + 2) * HOUR);
    // At 20 hours the two dot-files are the oldest of all and would go first if they were
    // candidates. The expected start size of 12 also shows that their 5000 bytes each are not
    // counted.
    file(dir + "/.keep", 5000, 20 * HOUR);
    file(dir + "/dot/.x", 5000, 20 * HOUR);
    ::mkdir((dir + "/empty").c_str(), 0755);
    const result r = scrub({"-d", "-p", "ct1", q->stg});
    EXPECT_EQ(r.status, 0) << r.out;
    // All twelve are past the age of 1 hour, but deleting stops at the reclaim size: 12 less 6
    // leaves 6. Files f6 to f11, 8 to 13 hours old, go and f0 to f5 stay.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(there(dir + "/" + std::to_string(i % 3) + "/f" + std::to_string(i)), i < 6)
            << i;
    EXPECT_TRUE(there(dir + "/.keep"));
    EXPECT_TRUE(there(dir + "/dot/.x"));
    EXPECT_FALSE(there(dir + "/empty"));
    EXPECT_NE(r.out.find("Start scrub QIB localhost:" + q->stg + " Pool ct1\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Stats for QIB localhost:" + q->stg + " Pool ct1:\n\n"),
              std::string::npos);
    EXPECT_NE(r.out.find(" Start size 12  Deleted   6  Limit size       10\n"), std::string::npos)
        << r.out;
    // Each numbered subdirectory loses two of its four files, so none of them becomes empty. The
    // single directory deleted is the one made empty above.
    EXPECT_NE(r.out.find(" Start files      12  Deleted          6  Subdir dels       1\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("scrubber exiting with status 0\n"), std::string::npos);
    // The record names the pool's file system, at format 1.
    EXPECT_EQ(slurp(fs_info).rfind("1\n", 0), 0u);
    // Two lines: the format number and one entry, for the one file system the pool is on.
    EXPECT_EQ(count_of(slurp(fs_info), "\n"), 2);
}

TEST_F(ScrubberRun, SourcePoolsAreWalkedButNeverLoseFiles) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Maximum, reclaim size and age are all 0 and the files are 100 hours old, so no limit
    // protects them. Only the pool's kind can be what keeps them.
    const std::string dir = pool("src1", 1, 0, 0, 0);
    for (int i = 0; i < 3; ++i) file(dir + "/s" + std::to_string(i), 1000, 100 * HOUR);
    // The default kinds pass source pools over; -k source takes them.
    result r = scrub({"-d", "-e", q->stg});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Pool src1"), std::string::npos);
    // This run follows the first at once, yet with -e the scrub is expected to start, without -f.
    r = scrub({"-d", "-e", "-k", "source", q->stg});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Start scrub QIB localhost:" + q->stg + " Pool src1\n"),
              std::string::npos)
        << r.out;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(there(dir + "/s" + std::to_string(i)));
}

TEST_F(ScrubberRun, ASecondRunWithinADayIsSkippedUnlessForced) {
    ASSERT_NO_FATAL_FAILURE(start());
    // A maximum a gigabyte above what the pool holds: the record stores
    // the free space less that headroom, below what the next run finds.
    const std::string dir = pool("ct2", 3, 1 << 20, 1 << 19, 1);
    // Ten hours is past the pool's age of 1, so the file could go by age. It survives even the
    // forced run because the pool stays under its maximum.
    file(dir + "/old", 1000, 10 * HOUR);
    result r = scrub({"-d", "-p", "ct2", q->stg});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Forcing full scrub. Info file " + fs_info + " does not exist.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Pool ct2 under size limit\n"), std::string::npos) << r.out;
    // The same command again: the only difference is the record that the first run wrote.
    r = scrub({"-d", "-p", "ct2", q->stg});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("No scrub required (scrub optimization succeeded)\n"), std::string::npos)
        << r.out;
    // Without a start line no pool was walked, so the skip comes before the work on the pools.
    EXPECT_EQ(r.out.find("Start scrub"), std::string::npos);
    r = scrub({"-d", "-f", "-p", "ct2", q->stg});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Start scrub QIB localhost:" + q->stg + " Pool ct2\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(there(dir + "/old"));
    // A bad record forces a full scrub.
    std::ofstream(fs_info) << "7\n";
    // No -f here, although a record exists and is recent: a first line other than the known format
    // must not be taken as grounds to skip.
    r = scrub({"-d", "-p", "ct2", q->stg});
    EXPECT_NE(r.out.find("Forcing full scrub due to bad info file\n"), std::string::npos) << r.out;
}

TEST_F(ScrubberRun, APoolLeftAboveItsMaximumIsExitTwoAndRunsTheAlert) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string mark = broker_env::root_dir() + "/" + name + ".alert";
    // The alert is a command line with a redirection, so it has to be run by a shell for the mark
    // file to appear.
    const std::string dir = pool("ct3", 3, 2, 1, 10, "echo alerted > " + mark);
    // Four files of 1 kilobyte against a maximum of 2, but only 1 hour old where the pool's age is
    // 10. Nothing may be deleted, so the pool must stay at 4.
    for (int i = 0; i < 4; ++i) file(dir + "/y" + std::to_string(i), 1000, HOUR);
    const result r = scrub({"-d", "-p", "ct3", q->stg});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("unable to scrub Pool ct3 below maximum size: current 4 kbytes, max 2 "
                         "kbytes\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(slurp(mark), "alerted\n");
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(there(dir + "/y" + std::to_string(i)));
    EXPECT_NE(r.out.find("scrubber exiting with status 2\n"), std::string::npos);
}

TEST_F(ScrubberRun, AllTakesTheQibsOfThisHostFromTheRegistry) {
    ASSERT_NO_FATAL_FAILURE(start());
    // With a maximum of 0 the young file still leaves the pool holding something, yet the run is
    // expected to end with 0 and not 2 as for ct3. Age alone decides here.
    const std::string dir = pool("ct5", 3, 0, 0, 1);
    file(dir + "/old", 1000, 10 * HOUR);
    file(dir + "/young", 1000, 60);
    // No directory is given: -a finds the qib through the registry that start() seeded.
    const result r = scrub({"-d", "-a", "-p", "ct5"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Started QIB localhost:" + q->stg + " at "), std::string::npos) << r.out;
    EXPECT_FALSE(there(dir + "/old"));
    EXPECT_TRUE(there(dir + "/young"));
}

TEST_F(ScrubberRun, AnotherUsersQibIsSkipped) {
    ASSERT_NO_FATAL_FAILURE(start());
    const passwd* pw = ::getpwnam("nobody");
    // Only root can start the program as another user, so without root there is nothing to test.
    if (::geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the user nobody";
    const std::string dir = pool("ct6", 3, 0, 0, 1);
    file(dir + "/old", 1000, 10 * HOUR);
    ::chmod(broker_env::root_dir().c_str(), 0755);
    // The root directory was opened to others just before, so that nobody can reach the qib and
    // the refusal comes from the privilege check rather than from an unreachable path.
    const result r = scrub({"-d", "-e", q->stg}, pw->pw_uid, pw->pw_gid);
    // Looked at before the expectations: 126 is taken to mean that the change of user did not
    // work, which says nothing about the scrubber.
    if (r.status == 126) GTEST_SKIP() << "cannot become nobody here";
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Skipping QIB localhost:" + q->stg +
                         " because the user is not privileged.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("skipping QIB localhost:" + q->stg + " due to earlier errors\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(there(dir + "/old"));
}

TEST_F(ScrubberRun, WithoutDebugTheRunGoesToTheProgramLog) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string log = q->host + "/log/scrubber_log";
    ::unlink(log.c_str());
    // No -d, so nothing may reach the output. The old log was removed first, so the lines found
    // below can only come from this run.
    const result r = scrub({});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    const std::string text = slurp(log);
    EXPECT_NE(text.find("Scrubber started at "), std::string::npos) << text;
    EXPECT_NE(text.find("scrubber exiting with status 0\n"), std::string::npos) << text;
    // Without qibs the record is still written.
    EXPECT_EQ(slurp(fs_info), "1\n");
}

TEST_F(ScrubberRun, BadInputIsRefusedAndDeletesNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The file is past the pool's age, so an accepted run would delete it, as the last run of this
    // test proves. Its survival after each case therefore means something.
    const std::string dir = pool("ct4", 3, 0, 0, 1);
    file(dir + "/old", 1000, 10 * HOUR);
    const std::string usage =
        "usage: scrubber [-r read_trans_size][-w write_trans_size][-e|-f|-o] "
        "[-p pool,...|-k kind,...] [-a | qib_stg_dir ... ]\n";
    // Each case gives the arguments, the exit status and a text that must occur somewhere in the
    // output. With -e and -o together it is the later option that the message names.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"-d", "-z", q->stg}, 1, "Error: unknown option '-z'\n"},
        {{"-d", "-k", "cltxt,nope", q->stg}, 1, "Error: unknown Pool kind nope\n"},
        {{"-d", "-k", ",", q->stg}, 1, usage},
        {{"-d", "-e", "-o", q->stg}, 1, "option excluded by an earlier option '-o'\n"},
        {{"-d", "-p", "ct4", "-k", "cltxt", q->stg}, 1, usage},
        {{"-d", "-a", q->stg}, 1, usage},
        {{"-d", "-r"}, 1, "option requires an argument '-r'\n"},
        {{"-d", "-p", std::string(256, 'p'), q->stg}, 1, "Error: name too long for buffer\n"},
        {{"-d", "-e", "/nonexistent/qib"}, 1,
         "Unable to determine host/storage pname for local pname /nonexistent/qib\n"},
        {{"-d", "-e", "otherhost:/nonexistent/qib"}, 1,
         "Unable to determine host/storage pname for local pname /nonexistent/qib\n"},
    };
    // All cases share one pool and one file, so the file is checked after each: a deletion is then
    // reported with the output of the run that caused it.
    for (const auto& c : cases) {
        const result r = scrub(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_TRUE(there(dir + "/old")) << r.out;
    }
    // The same pool scrubbed for real loses its file.
    const result r = scrub({"-d", "-p", "ct4", "-r", "x", "-w", "1000", q->stg});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(there(dir + "/old"));
}

TEST_F(ScrubberRun, DerivedObjectPoolsLoseUnreferencedDerivedObjects) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string dir = pool("dop1", 2, 0, 0, 1);
    const tbs_dbid_t pdbid = pools["dop1"];
    tbs_dbid_t src = 0;
    change(DB_AREA_OBJECTS, [&](db_handle* h) { return db_obj_resolve_name(h, 2, "src", &src); });
    // The objects made below all record src as their source container, so without it the rest of
    // the test has no meaning.
    ASSERT_NE(src, 0u);
    struct made {
        const char* leaf;
        int refs;    // -1: no count record
        bool file;   // its container file is in the pool
        tbs_dbid_t dbid = 0;
        tbs_oid_t oid{};
    };
    std::vector<made> dos = {
        {"unreferenced", 0, true},  // deleted, its file taken away
        {"referenced", 1, true},    // kept, however old
        {"missing", 0, false},      // deleted: no file-system container
        {"kept_missing", 1, false}, // kept: its reference holds it
    };
    // Each object takes two transactions, because the object with its container and the reference
    // count lie in different areas of the database.
    for (made& d : dos) {
        d.oid = test_oid(++serial);
        const std::string leaf = std::string("a/") + d.leaf;
        change(DB_AREA_OBJECTS, [&](db_handle* h) {
            // Each step runs only if the one before succeeded, and the first failing status is
            // what change() sees, so an object without its container or pool record is never
            // committed.
            int r = db_obj_create(h, &d.oid, 9, "", 0, 0, nullptr, &d.dbid);
            tbs_dbid_t c = 0;
            if (r == DB_OK) r = db_container_create(h, leaf.c_str(), &c);
            const char* names[] = {d.leaf};
            if (r == DB_OK) r = db_do_set_info(h, d.dbid, &src, names, 1, 1, c, pdbid, 0);
            return r;
        });
        change(DB_AREA_DO_LINKS, [&](db_handle* h) {
            // The count record is made even for no references: it then stands at zero, which is
            // what the scan looks for. Each pass of the loop adds one reference from a made-up
            // view.
            int r = db_do_lc_create(h, &d.oid);
            tbs_uuid_t view = test_oid(0x100);
            for (int i = 0; r == DB_OK && i < d.refs; ++i) r = db_do_lc_update(h, &d.oid, &view, 1);
            return r;
        });
        // The path below the pool directory equals the container name recorded above, such as
        // a/unreferenced, which lets a file on disk be matched to its derived object.
        if (d.file) file(dir + "/" + leaf, 1000, 10 * HOUR);
    }
    // A count record of a derived object that no longer exists.
    const tbs_oid_t lost = test_oid(++serial);
    change(DB_AREA_DO_LINKS, [&](db_handle* h) { return db_do_lc_create(h, &lost); });
    // A pool file no derived object names.
    file(dir + "/a/stray", 1000, 10 * HOUR);

    const result r = scrub({"-d", "-p", "dop1", "-r", "4", "-w", "4", q->stg});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Statistics for scrub of DO Pool dop1:\n"), std::string::npos) << r.out;
    // The scan takes the derived objects of no reference (the threshold):
    // unreferenced, missing and the lost reference; the referenced ones'
    // files count as without a derived object, with the stray file.
    EXPECT_NE(r.out.find(" DO's              3  Scrubs            2  Strands          0\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" Lost refs         1  No DO's           2\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" No fscntrs        1\n"), std::string::npos) << r.out;
    // The file is taken away by the storage-pool server and not by the scrubber itself, so the
    // broker's captured error text is the place to look when it is still there.
    EXPECT_FALSE(there(dir + "/a/unreferenced")) << broker_env::read_file(broker_.folder() + "/stderr");
    EXPECT_TRUE(there(dir + "/a/referenced"));
    EXPECT_TRUE(there(dir + "/a/stray"));
    // The report is the scrubber's own account, so the database is opened again to see what was
    // really deleted.
    db_handle* h = nullptr;
    ASSERT_EQ(db_open_db_skip_host_check("scrubber_test", (q->stg + "/db").c_str(),
                                         DB_INTENT_READ, 9, &h),
              DB_OK);
    ASSERT_EQ(db_start_trans(h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    for (const made& d : dos) {
        tbs_dbid_t now = 0;
        db_obj_oid_to_dbid(h, &d.oid, &now);
        // One comparison covers both directions: objects with no reference must be gone, and those
        // with one must still resolve, including kept_missing, which has no file.
        EXPECT_EQ(now != 0, d.refs != 0) << d.leaf;
    }
    db_end_trans(h);
    ASSERT_EQ(db_start_trans(h, DB_TRANS_READ, DB_AREA_DO_LINKS), DB_OK);
    for (const made& d : dos) {
        std::int32_t total = -1;
        // The count record must go together with its object. A record left behind would turn up as
        // a lost reference in the next run.
        EXPECT_EQ(db_do_lc_get(h, &d.oid, &total) == DB_OK, d.refs != 0) << d.leaf;
    }
    std::int32_t total = -1;
    EXPECT_NE(db_do_lc_get(h, &lost, &total), DB_OK);
    db_end_trans(h);
    db_close_db(h);
    // A second run finds nothing more to do.
    const result again = scrub({"-d", "-f", "-p", "dop1", q->stg});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find(" DO's              0  Scrubs            0  Strands          0\n"),
              std::string::npos)
        << again.out;
    EXPECT_NE(again.out.find(" Lost refs         0  No DO's           2\n"), std::string::npos)
        << again.out;
}

TEST_F(ScrubberRun, ContainersOfOneNameInTwoPoolsMatchTheirOwnPoolsDerivedObjects) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string a = pool("dopa", 2, 0, 0, 1);
    const std::string b = pool("dopb", 2, 0, 0, 1);
    tbs_dbid_t src = 0;
    change(DB_AREA_OBJECTS, [&](db_handle* h) { return db_obj_resolve_name(h, 2, "src", &src); });
    // A derived object of pool a, unreferenced, its container x/same
    // missing from a; pool b holds an old file x/same of no derived object.
    const tbs_oid_t oid = test_oid(++serial);
    // If containers were matched by name alone, the file in pool b would pass for the container of
    // pool a's object and the counts of both pools would change.
    tbs_dbid_t dobj = 0;
    change(DB_AREA_OBJECTS, [&](db_handle* h) {
        int r = db_obj_create(h, &oid, 9, "", 0, 0, nullptr, &dobj);
        tbs_dbid_t c = 0;
        if (r == DB_OK) r = db_container_create(h, "x/same", &c);
        const char* names[] = {"same"};
        if (r == DB_OK) r = db_do_set_info(h, dobj, &src, names, 1, 1, c, pools["dopa"], 0);
        return r;
    });
    change(DB_AREA_DO_LINKS, [&](db_handle* h) { return db_do_lc_create(h, &oid); });
    file(b + "/x/same", 1000, 10 * HOUR);
    // Both pools go into one run, so anything kept from the first is still at hand when the second
    // is handled.
    const result r = scrub({"-d", "-p", "dopa,dopb", q->stg});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::size_t at_a = r.out.find("Statistics for scrub of DO Pool dopa:\n");
    const std::size_t at_b = r.out.find("Statistics for scrub of DO Pool dopb:\n");
    ASSERT_NE(at_a, std::string::npos) << r.out;
    ASSERT_NE(at_b, std::string::npos) << r.out;
    // Cuts the output into one piece per pool, since both reports use the same wording. This
    // relies on the report of dopa coming before that of dopb.
    const std::string in_a = r.out.substr(at_a, at_b - at_a), in_b = r.out.substr(at_b);
    // Pool a: the derived object without its container goes.
    EXPECT_NE(in_a.find("Scrubs            1"), std::string::npos) << r.out;
    EXPECT_NE(in_a.find(" No fscntrs        1\n"), std::string::npos) << r.out;
    // Pool b: its file is nobody's; it stays.
    EXPECT_NE(in_b.find("Scrubs            0"), std::string::npos) << r.out;
    EXPECT_NE(in_b.find(" No DO's           1\n"), std::string::npos) << r.out;
    EXPECT_TRUE(there(b + "/x/same"));
}

// A link planted for a directory on a container's path is never followed:
// whether or not a file of the container's name lies beyond it, the run
// says what it met and leaves the derived object (the repository would
// refuse to remove the container through the link).
TEST_F(ScrubberRun, AContainerPathThroughAPlantedLinkIsNotLookedAtBeyondIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    tbs_dbid_t src = 0;
    change(DB_AREA_OBJECTS, [&](db_handle* h) { return db_obj_resolve_name(h, 2, "src", &src); });
    for (const bool beyond : {true, false}) {
        SCOPED_TRACE(beyond ? "a file beyond the link" : "nothing beyond the link");
        // A pool of its own for each pass, since the derived object is meant to survive and would
        // otherwise be counted in the second pass too.
        const std::string pname = beyond ? "dopl1" : "dopl2";
        const std::string dir = pool(pname, 2, 0, 0, 1);
        const tbs_oid_t oid = test_oid(++serial);
        change(DB_AREA_OBJECTS, [&](db_handle* h) {
            tbs_dbid_t dbid = 0, c = 0;
            int r = db_obj_create(h, &oid, 9, "", 0, 0, nullptr, &dbid);
            if (r == DB_OK) r = db_container_create(h, "x/behind_link", &c);
            const char* names[] = {"behind_link"};
            if (r == DB_OK) r = db_do_set_info(h, dbid, &src, names, 1, 1, c, pools[pname], 0);
            return r;
        });
        change(DB_AREA_DO_LINKS, [&](db_handle* h) { return db_do_lc_create(h, &oid); });
        const std::string outside = broker_env::root_dir() + "/outside_" + pname;
        ::mkdir(outside.c_str(), 0755);
        if (beyond) file(outside + "/behind_link", 1000, 10 * HOUR);
        // The link takes the place of the directory x, so the container x/behind_link leads out of
        // the pool. It has to come after pool(), which empties the directory.
        ASSERT_EQ(::symlink(outside.c_str(), (dir + "/x").c_str()), 0);

        // Forced, since the first pass leaves a record that could let the second be skipped.
        const result r = scrub({"-d", "-f", "-p", pname, q->stg});
        EXPECT_EQ(r.status, 0) << r.out;
        // The same message is expected in both passes, so the output does not depend on whether a
        // file lies beyond the link.
        EXPECT_NE(r.out.find("stat failed on " + dir + "/x/behind_link: "), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("  Scrubs            0  Strands          0\n"), std::string::npos)
            << r.out;
        // The container must not be counted as missing: in dop1 an unreferenced object with a
        // missing container is deleted, and here the object has to stay.
        EXPECT_EQ(r.out.find("No fscntrs"), std::string::npos) << r.out;
        EXPECT_EQ(there(outside + "/behind_link"), beyond);
        db_handle* h = nullptr;
        ASSERT_EQ(db_open_db_skip_host_check("scrubber_test", (q->stg + "/db").c_str(),
                                             DB_INTENT_READ, 9, &h),
                  DB_OK);
        ASSERT_EQ(db_start_trans(h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
        tbs_dbid_t now = 0;
        db_obj_oid_to_dbid(h, &oid, &now);
        // The object is unreferenced and would normally go, so finding it still in the database
        // shows that the failed look at its container held it back.
        EXPECT_NE(now, 0u);
        db_end_trans(h);
        db_close_db(h);
    }
}

}  // namespace

BROKER_ENV_MAIN()
