// dbingest as a user meets it: spawned from build/bin, its output, its exit
// status and what it leaves in the database directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <string>
#include <vector>

#include "db/db.h"
#include "db/db_dump.h"
#include "db/db_dump_compare.h"
#include "ks/srvident.h"
#include "db_fixture.h"
#include "load_all_fixture.h"
#include "load_fixture.h"
#include "load_loaders_fixture.h"
#include "program_run.h"

namespace {

db_test::qib::options owned_unopened() {
    db_test::qib::options o;
    o.identity = true;
    o.open = false;
    return o;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

db_test::program_result run_dbingest(const db_test::environment& env,
                                     const std::vector<std::string>& args, const std::string& cwd,
                                     std::vector<std::string> extra = {},
                                     const std::string& program = "dbingest") {
    extra.push_back("TOVIN_HOSTDATA_DIR=" + env.hostdata);
    return db_test::run_program(program, args, cwd, extra);
}

// Starts the shipped dbingest on target in cwd without waiting for it, its
// output into the files given; the child's pid.
pid_t start_dbingest(const db_test::environment& env, const std::string& target,
                     const std::string& cwd, const std::string& out = "/dev/null",
                     const std::string& err = "/dev/null") {
    const std::string exe = db_test::bin_dir() + "/dbingest";
    const std::string hostdata = "TOVIN_HOSTDATA_DIR=" + env.hostdata;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::putenv(const_cast<char*>(hostdata.c_str()));
        ::execl(exe.c_str(), "dbingest", target.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Whether the directory opens as a database.
bool opens(const std::string& dir) {
    db_handle* h = nullptr;
    if (db_open_db_skip_host_check("tester", dir.c_str(), DB_INTENT_READ, 9, &h) != DB_OK)
        return false;
    db_close_db(h);
    return true;
}

TEST(Dbingest, CommandLineRefusals) {
    db_test::environment env;
    db_test::qib q(env, owned_unopened());
    db_test::scratch_dir cwd("cwd");
    const std::string target = q.storage + "/new";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    const std::string usage = "Usage: dbingest db_dir_pname\n";
    struct row {
        const char* what;
        std::vector<std::string> args;
        const char* before_usage;  // a plain text printed first, or null
        const char* message;       // instead of the usage, or null
    };
    const row rows[] = {
        {"no argument", {}, nullptr, nullptr},
        {"schema flag alone", {"-schema"}, "Missing schema version\n", nullptr},
        {"schema number but no directory", {"-sch", "80"}, nullptr, nullptr},
        {"number with a tail", {"-sche", "80x", target}, "Problem with schema arg\n", nullptr},
        {"not a number", {"-schema", "eighty", target}, "Problem with schema arg\n", nullptr},
        {"unsupported schema",
         {"-schem", "53", target},
         nullptr,
         "Unsupported schema 53 specified on command line.\n"},
        {"unsupported in hexadecimal",
         {"-sch", "0x35", target},
         nullptr,
         "Unsupported schema 53 specified on command line.\n"},
        {"unknown option", {"-x", target}, nullptr, nullptr},
        {"a second directory", {target, target + "2"}, nullptr, nullptr},
        {"an argument after the directory", {"-sch", "80", target, "80"}, nullptr, nullptr},
    };
    for (const row& c : rows) {
        auto r = run_dbingest(env, c.args, cwd.path);
        EXPECT_EQ(r.status, 1) << c.what;
        if (c.message != nullptr) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        } else {
            const auto at = r.err.find(usage);
            EXPECT_NE(at, std::string::npos) << c.what << ": " << r.err;
            if (c.before_usage != nullptr) {
                EXPECT_EQ(r.err.find(c.before_usage), 0u) << c.what << ": " << r.err;
            }
        }
        EXPECT_FALSE(exists(target + "/qib_db.dbd")) << c.what << ": nothing created";
    }
}

TEST(Dbingest, VersionOptionPrintsTheBanner) {
    db_test::environment env;
    db_test::scratch_dir cwd("cwd");
    for (const char* opt : {"-VERSION", "-ver", "-VerAll"}) {
        auto r = run_dbingest(env, {opt}, cwd.path);
        EXPECT_EQ(r.status, 0) << opt;
        EXPECT_EQ(r.out.rfind("dbingest", 0), 0u) << opt << ": " << r.out;
    }
}

TEST(Dbingest, OutsideADumpDirectoryTheLoadFailsAndTheDatabaseDoesNotOpen) {
    db_test::environment env;
    db_test::qib q(env, owned_unopened());
    db_test::scratch_dir cwd("cwd");
    // The database directory is made beforehand: the load takes its owner.
    const std::string target = q.storage + "/new";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    auto r = run_dbingest(env, {"-sch", "0x50", target}, cwd.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unable to access \"./pass1_dump_file\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error from libdb (1)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is incomplete"), std::string::npos) << r.err;
    EXPECT_TRUE(exists(target + "/qib_db.dbd")) << "the database was created";
    EXPECT_FALSE(opens(target)) << "an incomplete database must not open";
}

TEST(Dbingest, ADirectoryHoldingADatabaseIsLeftAlone) {
    db_test::environment env;
    db_test::qib q(env, owned_unopened());
    db_test::scratch_dir cwd("cwd");
    const std::string before = db_test::slurp(q.dir + "/qib_db.dbd");
    auto r = run_dbingest(env, {q.dir}, cwd.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("already holds a database"), std::string::npos) << r.err;
    EXPECT_EQ(db_test::slurp(q.dir + "/qib_db.dbd"), before);
    EXPECT_TRUE(opens(q.dir)) << "the database there is untouched";
}

// The database loaded into target opens, and its set is that of the
// source set d1 but for the dbids a load gives anew and the generation
// number.
void expect_dumps_as(const std::string& target, const std::string& d1) {
    ASSERT_TRUE(opens(target));
    db_test::scratch_dir d2("d2");
    db_handle* h = nullptr;
    ASSERT_EQ(db_open_db_skip_host_check("tester", target.c_str(), DB_INTENT_READ, 9, &h), 0);
    load_loaders::dump(h, d2.path);
    db_close_db(h);
    db_dump_compare_options opts;
    opts.ignore_dbids = true;
    opts.ignore_generation = true;
    EXPECT_EQ(db_dump_compare(d1, d2.path, opts), "");
}

TEST(Dbingest, LoadsADumpIntoANewDatabaseThatOpensAndDumpsTheSame) {
    db_test::environment env;
    db_test::qib::options o;
    o.identity = true;
    db_test::qib q(env, o);
    db_test::scratch_dir d1("d1");
    load_loaders::dump(q.h, d1.path);
    q.close();

    const std::string target = q.storage + "/loaded";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    auto r = run_dbingest(env, {target}, d1.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Dumped schema version is 80\n"), std::string::npos) << r.out;
    ASSERT_GE(r.out.size(), 13u);
    EXPECT_EQ(r.out.substr(r.out.size() - 13), "Loader done.\n");
    EXPECT_EQ(r.out.find("\n\n"), std::string::npos) << "empty step texts print nothing";
    EXPECT_TRUE(exists(target + "/qib_db_schema_version"));
    expect_dumps_as(target, d1.path);
}

// A feature-level-8 qib with every kind the loaders take (see
// load_all_fixture.h), through the program: the loaded database opens and
// dumps the same set but for dbids and the generation number.
TEST(Dbingest, AFeatureLevel8QibWithEveryKindComesBackThroughTheProgram) {
    db_test::environment env;
    db_test::qib::options o;
    o.identity = true;
    db_test::qib q(env, o);
    const load_loaders::fixture f = load_loaders::build(q.h);
    load_all::build_fl8(q.h, f, 32);
    db_test::scratch_dir d1("d1");
    load_loaders::dump(q.h, d1.path);
    q.close();
    ASSERT_NE(db_test::slurp(d1.file("pass3_dump_file")).find("[ 45 "), std::string::npos);

    const std::string target = q.storage + "/loaded";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    auto r = run_dbingest(env, {"-schema", "80", target}, d1.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("pass 3 actions performed."), std::string::npos) << r.out;
    expect_dumps_as(target, d1.path);
}

// Malformed sets: the load's message, "Error from libdb (1)", the word that
// the database is incomplete, exit 1, and a directory that does not open.
TEST(Dbingest, AMalformedSetFailsAndLeavesADirectoryThatDoesNotOpen) {
    const std::string H38 = "[ 1 26 50 ]\n";
    const std::string H39 = "[ 1 27 50 ]\n";
    const std::string END = "[ 2 ]\n";
    struct row {
        const char* what;
        std::optional<std::string> pass1, pass2, pass3;
        const char* message;
    };
    const std::vector<row> rows = {
        {"empty pass 1", "", END, {}, "Unexpected end-of-file in \"pass1_dump_file\""},
        {"no pass 3 for format 39", H39 + END, END, {}, "Unable to access"},
        {"format 36", "[ 1 24 50 ]\n" + END, END, {}, "Unexpected dump file format (36)"},
        {"unknown kind",
         H38 + "[ ff ]\n" + END,
         END,
         {},
         "Dump record #2 in \"pass1_dump_file\" is of an unexpected kind (255)"},
        {"garbage after the end",
         H38 + END + "xyz\n",
         END,
         {},
         "Garbage at end of \"pass1_dump_file\" starting at dump record #3"},
        {"bad oid",
         H38 + END,
         "[ 2c 1.2.3.4 ]\n" + END,
         {},
         "Cannot read/decode dump record #1 in \"pass2_dump_file\" at line 1 of "
         "\"./pass2_dump_file\"\n"},
        {"pass 2 cut short", H38 + END, "", {}, "Unexpected end-of-file in \"pass2_dump_file\""},
        {"no end record in pass 3", H39 + END, END, "",
         "Unexpected end-of-file in \"pass3_dump_file\""},
        {"an object the set never made",
         H38 + END,
         "[ 43 " + load_test::oid_text(9) + " " + load_test::oid_text(8) + " ]\n" + END,
         {},
         "Error while processing dump record #1 in \"pass2_dump_file\""},
    };
    db_test::environment env;
    db_test::qib q(env, owned_unopened());
    int n = 0;
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        load_test::dump_set set(c.pass1, c.pass2, load_test::strings{}, c.pass3);
        const std::string target = q.storage + "/new" + std::to_string(n++);
        ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        auto r = run_dbingest(env, {target}, set.dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Error from libdb (1)"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("is incomplete"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Loader done."), std::string::npos) << r.out;
        EXPECT_FALSE(opens(target));
    }
}

// A load killed while it runs: pass 1 is a pipe the test feeds, so the
// program is surely inside the load when the signal comes.
TEST(Dbingest, ALoadKilledMidwayLeavesADirectoryThatDoesNotOpen) {
    db_test::environment env;
    db_test::qib q(env, owned_unopened());
    load_test::dump_set set(std::nullopt, "[ 2 ]\n");
    const std::string fifo = set.dir.file("pass1_dump_file");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string target = q.storage + "/killed";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);

    const pid_t pid = start_dbingest(env, target, set.dir.path);
    ASSERT_GT(pid, 0);
    // Opening the pipe for writing waits for the program to open it for
    // reading, inside the load.
    const int w = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    const std::string records = "[ 1 26 50 ]\n[ f 5 0 ]\n";
    EXPECT_EQ(::write(w, records.data(), records.size()), static_cast<ssize_t>(records.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ::close(w);
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_TRUE(exists(target + "/qib_db.dbd")) << "the database was created";
    EXPECT_FALSE(opens(target)) << "a killed load must not open";
}

// Killed right after the creation of the new database, and right after its
// open, before any record is loaded: the directory does not open, and a
// second dbingest into it says what is there and touches nothing.
TEST(Dbingest, AKillBeforeTheLoadStartsLeavesADirectoryThatDoesNotOpen) {
    db_test::environment env;
    db_test::qib q(env, owned_unopened());
    load_test::dump_set set("[ 1 26 50 ]\n[ 2 ]\n", "[ 2 ]\n");
    for (const char* point : {"created", "opened"}) {
        SCOPED_TRACE(point);
        const std::string target = q.storage + "/killed-" + point;
        ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        auto r = run_dbingest(env, {target}, set.dir.path,
                              {std::string("VELKA_TEST_DBINGEST_KILL_AT=") + point},
                              db_test::seamed("dbingest"));
        EXPECT_EQ(r.status, -1) << "killed: " << r.err;
        EXPECT_TRUE(exists(target + "/qib_db.dbd")) << "the database was created";
        EXPECT_FALSE(exists(target + "/qib_db_schema_version"));
        EXPECT_FALSE(opens(target)) << "an empty new database must not open";
        auto again = run_dbingest(env, {target}, set.dir.path);
        EXPECT_EQ(again.status, 1);
        EXPECT_NE(again.err.find("already holds a database"), std::string::npos) << again.err;
        EXPECT_NE(again.err.find("qib_db_schema_version.loading\"), marked as loading by a load"),
                  std::string::npos)
            << again.err;
        EXPECT_FALSE(opens(target));
    }
    // The shipped program reads no such switch: the same set loads and opens.
    const std::string whole = q.storage + "/whole";
    ASSERT_EQ(::mkdir(whole.c_str(), 0755), 0);
    auto r = run_dbingest(env, {whole}, set.dir.path, {"VELKA_TEST_DBINGEST_KILL_AT=created"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(opens(whole));
    EXPECT_FALSE(exists(whole + "/qib_db_schema_version.loading"));
}

}  // namespace

namespace {

// A database directory name too long for every file of the database to fit
// its path buffer is refused with the limit named, before anything is made;
// the longest name taken loads.
TEST(Dbingest, ADirectoryNameOverTheLimitIsRefusedFirst) {
    db_test::environment env;
    db_test::qib q(env, owned_unopened());
    load_test::dump_set set("[ 1 26 50 ]\n[ 2 ]\n", "[ 2 ]\n");
    // Folders of 200 characters below the storage, down to the length asked.
    auto folder_of_length = [&](std::size_t n) {
        std::string dir = q.storage;
        while (dir.size() + 201 < n) {
            dir += "/";
            dir.append(200, 'f');
            ::mkdir(dir.c_str(), 0755);
        }
        dir += "/";
        dir.append(n - dir.size(), 'l');
        ::mkdir(dir.c_str(), 0755);
        return dir;
    };
    // The storage directory is the database directory's parent: it needs
    // the identity files.
    auto storage_for = [&](std::size_t n) {
        const std::string dir = folder_of_length(n);
        const std::string parent = dir.substr(0, dir.rfind('/'));
        if (::access((parent + "/.identity").c_str(), F_OK) != 0) {
            EXPECT_EQ(server_save_ids(parent.c_str()), 0);
        }
        return dir;
    };
    const std::string over = storage_for(994);
    auto r = run_dbingest(env, {over}, set.dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("The database directory name is 994 bytes long; dbingest takes at most "
                         "993"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_EQ(db_test::names_in(over), std::vector<std::string>{}) << "nothing made";

    const std::string longest = storage_for(993);
    auto ok = run_dbingest(env, {longest}, set.dir.path);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(opens(longest));
}

// Loads started together into one new directory: one proceeds and makes a
// database that opens, the other is refused and touches nothing of it.
TEST(Dbingest, OfTwoLoadsIntoOneDirectoryOneProceeds) {
    db_test::environment env;
    db_test::qib q(env, owned_unopened());
    load_test::dump_set set("[ 1 26 50 ]\n[ 2 ]\n", "[ 2 ]\n");
    constexpr int kPairs = 6;
    std::vector<pid_t> pids;
    for (int pair = 0; pair < kPairs; ++pair) {
        const std::string target = q.storage + "/pair" + std::to_string(pair);
        ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        for (int side = 0; side < 2; ++side) {
            const pid_t pid = start_dbingest(env, target, set.dir.path);
            ASSERT_GT(pid, 0);
            pids.push_back(pid);
        }
    }
    for (int pair = 0; pair < kPairs; ++pair) {
        SCOPED_TRACE(pair);
        int done = 0;
        for (int side = 0; side < 2; ++side) {
            int st = 0;
            ASSERT_EQ(::waitpid(pids[2 * pair + side], &st, 0), pids[2 * pair + side]);
            ASSERT_TRUE(WIFEXITED(st));
            EXPECT_TRUE(WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == 1) << WEXITSTATUS(st);
            done += WEXITSTATUS(st) == 0 ? 1 : 0;
        }
        EXPECT_EQ(done, 1) << "exactly one load of the pair proceeds";
        EXPECT_TRUE(opens(q.storage + "/pair" + std::to_string(pair)));
    }
}

// An interrupt during the load ends it with a word that it was interrupted
// and that the database is left marked as loading; the directory does not
// open.  Pass 1 is a pipe the test feeds, so the program is inside the load
// when the signal comes.
TEST(Dbingest, AnInterruptSaysTheDatabaseIsLeftMarkedAsLoading) {
    db_test::environment env;
    db_test::qib q(env, owned_unopened());
    load_test::dump_set set(std::nullopt, "[ 2 ]\n");
    const std::string fifo = set.dir.file("pass1_dump_file");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string target = q.storage + "/interrupted";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    db_test::scratch_dir io("io");

    const pid_t pid = start_dbingest(env, target, set.dir.path, io.file("out"), io.file("err"));
    ASSERT_GT(pid, 0);
    // The program opens the pipe inside the load and reads the header there.
    const int w = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    const std::string header = "[ 1 26 50 ]\n";
    EXPECT_EQ(::write(w, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    // The signal thread turns the signal into a raise that the main thread
    // meets at its next step: records are fed until the program ends (the
    // pipe then breaks), so it ends only by the interrupt.
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
    const std::string record = "[ f 5 0 ]\n";
    bool broke = false;
    for (int i = 0; i < 1000000 && !broke; ++i) {
        broke = ::write(w, record.data(), record.size()) < 0;
    }
    ::close(w);
    ::sigaction(SIGPIPE, &saved, nullptr);
    EXPECT_TRUE(broke) << "the interrupt did not end the load";
    int st = 0;
    const pid_t ended = ::waitpid(pid, &st, 0);
    ASSERT_EQ(ended, pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    const std::string err = db_test::slurp(io.file("err"));
    EXPECT_NE(err.find("Interrupted during the load of '" + target + "'."), std::string::npos)
        << err;
    EXPECT_NE(err.find("left marked as loading (\"" + target + "/qib_db_schema_version.loading\")"),
              std::string::npos)
        << err;
    EXPECT_EQ(db_test::slurp(io.file("out")).find("Loader done."), std::string::npos);
    EXPECT_FALSE(opens(target));
}

// Run as root from a folder that is not root's, the load follows no link
// planted there in a file's name and says why; from a folder of root's the
// same link is followed.
TEST(Dbingest, AsRootALinkInAnotherUsersFolderIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    db_test::environment env;
    db_test::qib q(env, owned_unopened());
    load_test::dump_set set("[ 1 26 50 ]\n[ 2 ]\n", "[ 2 ]\n");
    db_test::scratch_dir elsewhere("elsewhere");
    const std::string real = elsewhere.file("strings");
    ASSERT_EQ(::rename(set.dir.file("string_dump_file").c_str(), real.c_str()), 0);
    ASSERT_EQ(::symlink(real.c_str(), set.dir.file("string_dump_file").c_str()), 0);
    struct row {
        const char* what;
        uid_t folder_owner;
        int status;
    };
    const row rows[] = {{"another user's folder", 65534, 1}, {"root's folder", 0, 0}};
    int n = 0;
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chown(set.dir.path.c_str(), c.folder_owner, 0), 0);
        const std::string target = q.storage + "/new" + std::to_string(n++);
        ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        auto r = run_dbingest(env, {target}, set.dir.path);
        EXPECT_EQ(r.status, c.status) << r.err;
        const bool refused =
            r.err.find("Unable to open file \"./string_dump_file\": Too many levels of symbolic "
                       "links.") != std::string::npos &&
            r.err.find("is a symbolic link in a folder that is not root's") != std::string::npos;
        EXPECT_EQ(refused, c.status != 0) << r.err;
    }
}

// Run as root from a folder that is not root's, the load reads only the
// folder's own files: a pipe planted in a file's name is refused at once
// (it would hold the load forever), and so is a second name of a file of
// another owner's; a second name of the folder owner's own file is read.
TEST(Dbingest, AsRootOnlyTheFoldersOwnFilesAreRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    db_test::environment env;
    db_test::qib q(env, owned_unopened());
    constexpr uid_t kOwner = 65534;
    struct row {
        const char* what;
        const char* file;
        enum { pipe, foreign_link, own_link } plant;
        int status;
        const char* printed;
    };
    const row rows[] = {
        {"a pipe", "pass2_dump_file", row::pipe, 1, "\" is not a regular file in a folder"},
        {"a hard link to root's file", "string_dump_file", row::foreign_link, 1,
         "\" is a second name (hard link) of a file the folder's owner does not own"},
        {"a hard link to the owner's file", "string_dump_file", row::own_link, 0, nullptr},
    };
    int n = 0;
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        load_test::dump_set set("[ 1 26 50 ]\n[ 2 ]\n", "[ 2 ]\n");
        db_test::scratch_dir elsewhere("elsewhere");
        const std::string path = set.dir.file(c.file);
        const std::string other = elsewhere.file("other");
        if (c.plant == row::pipe) {
            ASSERT_EQ(::unlink(path.c_str()), 0);
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        } else {
            ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
            const uid_t owner = c.plant == row::own_link ? kOwner : 0;
            ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
        }
        ASSERT_EQ(::chown(set.dir.path.c_str(), kOwner, 0), 0);
        const std::string target = q.storage + "/new" + std::to_string(n++);
        ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        // Bounded, so that a load held by the pipe fails the test instead
        // of hanging it (killed: blocked there, it takes no other signal).
        auto r = db_test::run_program(
            "/usr/bin/timeout", {"-s", "KILL", "60", db_test::bin_dir() + "/dbingest", target},
            set.dir.path, {"TOVIN_HOSTDATA_DIR=" + env.hostdata});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.printed != nullptr) {
            EXPECT_NE(r.err.find("Unable to open file \"./" + std::string(c.file) +
                                 "\": Operation not permitted."),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(c.printed), std::string::npos) << r.err;
            EXPECT_FALSE(opens(target));
        } else {
            EXPECT_TRUE(opens(target)) << r.err;
        }
    }
}

}  // namespace
