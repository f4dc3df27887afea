// dbexport as a user meets it: spawned from build/bin on a real database,
// its output, its exit status and the dump file set it leaves.  Built
// against the schema-53 library, the same tests run dbexport53 on schema-53
// databases.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "base/core/handle.h"
#include "db/db_dump.h"
#include "db/db_obj.h"
#include "db_fixture.h"
#include "base/sys/objlock.h"
#include "base/trans/trans.h"
#include "load_loaders_fixture.h"
#include "program_run.h"

namespace {

#ifdef DB_SCHEMA53_BUILD
const std::string kProgram = "dbexport53";
// The ordinary build, and the schema it takes for its own; 53 is older than
// any it opens.
const std::string kOtherProgram = "dbexport";
const int kOtherSchema = DB_SCHEMA_80;
const int kOtherRefusal = DB_SCHEMA_TOO_OLD;
#else
const std::string kProgram = "dbexport";
const std::string kOtherProgram = "dbexport53";
const int kOtherSchema = DB_SCHEMA_53;
const int kOtherRefusal = DB_SCHEMA_TOO_NEW;
#endif

// The program with the test's host data directory.
db_test::program_result run_dbexport(const db_test::environment& env,
                                     const std::vector<std::string>& args, const std::string& cwd) {
    return db_test::run_program(kProgram, args, cwd, {"TOVIN_HOSTDATA_DIR=" + env.hostdata});
}

// The programs take their identity from the qib's storage identity files.
// The database is of the newest schema the build writes.
db_test::qib::options owned() {
    db_test::qib::options o;
    o.schema = std::end(db_supported_schemas)[-1];
    o.identity = true;
    return o;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

const char* const kSetFiles[] = {"pass1_dump_file", "pass2_dump_file", "pass3_dump_file",
                                 "string_dump_file"};

using db_test::names_in;

const std::vector<std::string> kSetNames(std::begin(kSetFiles), std::end(kSetFiles));

// An older set in the directory, each file with a text of its own.
void put_old_set(const std::string& dir) {
    for (const char* f : kSetFiles) db_test::write_file(dir + "/" + f, std::string("old ") + f);
}

// "" when the directory holds the older set as it was and nothing else.
std::string old_set_changes(const std::string& dir) {
    if (names_in(dir) != kSetNames) {
        std::string all;
        for (const std::string& n : names_in(dir)) all += " " + n;
        return "the directory holds" + all;
    }
    for (const char* f : kSetFiles) {
        if (db_test::slurp(dir + "/" + f) != std::string("old ") + f)
            return std::string(f) + " changed";
    }
    return "";
}

TEST(Dbexport, WritesTheSameSetAsTheLibraryAndEndsDone) {
    db_test::environment env;
    db_test::qib q(env, owned());
    ASSERT_EQ(q.update([&](auto) {
        tbs_oid_t oid{};
        oid.time_low[3] = 0x34;
        tbs_dbid_t d = 0;
        return db_obj_create(q.h, &oid, 4, "elem", 0, 0, 0, &d);
    }),
              0)
        << "an object to dump";
    db_test::scratch_dir lib_set("libset"), prog_set("progset");
    load_loaders::dump(q.h, lib_set.path);
    q.close();

    auto r = run_dbexport(env, {q.dir}, prog_set.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
    ASSERT_GE(r.out.size(), 13u);
    EXPECT_EQ(r.out.substr(r.out.size() - 13), "Dumper done.\n");
    EXPECT_EQ(r.out.find("\n\n"), std::string::npos) << "an empty step text prints nothing";
    EXPECT_NE(r.out.find("events dumped."), std::string::npos) << r.out;
    for (const char* f : kSetFiles) {
        EXPECT_EQ(db_test::slurp(prog_set.file(f)), db_test::slurp(lib_set.file(f))) << f;
    }
}

// An export that fails part of the way leaves the set that was in the
// directory as it was, and nothing of its own: on a file system that fills
// up while the set is written, and on one with no room for a second file.
// Each case runs in a file system of its own (a tmpfs in a mount namespace).
TEST(Dbexport, AFailedExportLeavesTheOlderSetAsItWas) {
    db_test::environment env;
    db_test::qib q(env, owned());
    // Enough objects for a set larger than the small disk's room.
    ASSERT_EQ(q.update([&](auto) {
        for (std::uint32_t n = 1; n <= 400; ++n) {
            tbs_oid_t oid{};
            oid.time_low[0] = static_cast<std::uint8_t>(n >> 8);
            oid.time_low[1] = static_cast<std::uint8_t>(n);
            tbs_dbid_t d = 0;
            const std::string name = "element-with-a-long-name-" + std::to_string(n);
            const int st = db_obj_create(q.h, &oid, 4, name.c_str(), 0, 0, 0, &d);
            if (st != 0) return st;
        }
        return 0;
    }),
              0);
    q.close();
    struct row {
        const char* what;
        const char* options;  // of the tmpfs
        std::string printed;  // on standard error
    };
    db_test::scratch_dir disk("disk"), io("io");
    const row rows[] = {
        // The old set takes four pages of the five; the new one does not fit.
        {"the disk fills up", "size=20k", "No space left on device"},
        // The root and the old set's four files leave room for one more.
        {"no room for the second file", "nr_inodes=6",
         "Unable to open file \"./pass2_dump_file\": No space left on device."},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        const std::string said = db_test::on_own_tmpfs(disk.path, c.options, [&]() -> std::string {
            put_old_set(disk.path);
            auto r = db_test::run_program(kProgram, {q.dir}, disk.path,
                                          {"TOVIN_HOSTDATA_DIR=" + env.hostdata}, io.path);
            if (r.status != 1) return "exit status " + std::to_string(r.status) + ": " + r.err;
            if (r.err.find(c.printed) == std::string::npos) return "printed: " + r.err;
            if (r.out.find("Dumper done.") != std::string::npos) return "done: " + r.out;
            return old_set_changes(disk.path);
        });
        if (said == "unavailable") GTEST_SKIP() << "no file system of our own here";
        EXPECT_EQ(said, "");
    }
}

// Names planted in the dump directory are never opened for writing: a
// link in a file's name is replaced by the new file, and its target is left
// alone; a read-only older file is replaced as well.  The new set is whole.
TEST(Dbexport, PlantedLinksAreReplacedNotFollowed) {
    db_test::environment env;
    db_test::qib q(env, owned());
    db_test::scratch_dir lib_set("libset"), prog_set("progset"), elsewhere("elsewhere");
    load_loaders::dump(q.h, lib_set.path);
    q.close();
    const std::string victim = elsewhere.file("victim");
    db_test::write_file(victim, "precious");
    ASSERT_EQ(::symlink(victim.c_str(), prog_set.file("pass1_dump_file").c_str()), 0);
    ASSERT_EQ(
        ::symlink(elsewhere.file("absent").c_str(), prog_set.file("string_dump_file").c_str()), 0);
    db_test::write_file(prog_set.file("pass2_dump_file"), "old");
    ASSERT_EQ(::chmod(prog_set.file("pass2_dump_file").c_str(), 0444), 0);

    auto r = run_dbexport(env, {q.dir}, prog_set.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(db_test::slurp(victim), "precious");
    EXPECT_FALSE(exists(elsewhere.file("absent"))) << "no file made through a dangling link";
    for (const std::string& f : names_in(lib_set.path)) {
        struct stat st {};
        ASSERT_EQ(::lstat(prog_set.file(f).c_str(), &st), 0) << f;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
        EXPECT_EQ(db_test::slurp(prog_set.file(f)), db_test::slurp(lib_set.file(f))) << f;
    }
    EXPECT_EQ(names_in(prog_set.path), names_in(lib_set.path)) << "no temporaries left";
}

// A directory standing in a file's name is found before anything is
// written: the older files stay, and no temporary is left.
TEST(Dbexport, ADirectoryInAFilesNameIsRefusedFirst) {
    db_test::environment env;
    db_test::qib q(env, owned());
    q.close();
    db_test::scratch_dir cwd("cwd");
    db_test::write_file(cwd.file("pass1_dump_file"), "old");
    ASSERT_EQ(::mkdir(cwd.file("string_dump_file").c_str(), 0755), 0);
    auto r = run_dbexport(env, {q.dir}, cwd.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unable to open file \"./string_dump_file\": Is a directory."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(db_test::slurp(cwd.file("pass1_dump_file")), "old");
    EXPECT_EQ(names_in(cwd.path),
              (std::vector<std::string>{"pass1_dump_file", "string_dump_file"}));
}

TEST(Dbexport, NoArgumentDumpsTheCurrentDirectoryIntoIt) {
    db_test::environment env;
    db_test::qib q(env, owned());
    q.close();
    auto r = run_dbexport(env, {}, q.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(q.dir + "/pass1_dump_file"));
    EXPECT_TRUE(exists(q.dir + "/string_dump_file"));
}

TEST(Dbexport, MkreplicaWritesIntoTheNamedDirectory) {
    db_test::environment env;
    db_test::qib q(env, owned());
    q.close();
    db_test::scratch_dir cwd("cwd"), rep("rep");
    auto r = run_dbexport(env, {"-mkreplica", "/nonexistent-first", "-mkreplica", rep.path, q.dir},
                          cwd.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(rep.file("pass1_dump_file"))) << "the last -mkreplica wins";
    EXPECT_FALSE(exists(cwd.file("pass1_dump_file")));
}

TEST(Dbexport, CommandLineRefusals) {
    db_test::environment env;
    db_test::qib q(env, owned());
    q.close();
    db_test::scratch_dir cwd("cwd");
    const std::string usage =
        "Usage: " + kProgram + " [-mkreplica dump_dir_pname] [db_dir_pname [hostname]]\n";
    struct row {
        const char* what;
        std::vector<std::string> args;
    };
    const row rows[] = {
        {"-mkreplica alone", {"-mkreplica"}},
        {"-mkreplica last", {"-mkreplica", cwd.path, "-mkreplica"}},
        {"option compared with case", {"-MKREPLICA", cwd.path, q.dir}},
        {"unknown option", {"-x", q.dir}},
        {"three operands", {q.dir, "host", "more"}},
    };
    for (const row& c : rows) {
        auto r = run_dbexport(env, c.args, cwd.path);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(usage), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_FALSE(exists(cwd.file("pass1_dump_file"))) << c.what;
    }
}

// A directory or host name longer than its buffer is refused with the
// limit named, nothing done.
TEST(Dbexport, NamesLongerThanTheirBuffersAreRefusedWithTheLimit) {
    db_test::environment env;
    db_test::qib q(env, owned());
    q.close();
    db_test::scratch_dir cwd("cwd");
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::string printed;
    };
    const row rows[] = {
        // 993 characters leave room for the longest file name of a
        // database in a path buffer; 994 would not.
        {"directory",
         {std::string("/").append(993, 'd')},
         "The database directory name is 994 bytes long; " + kProgram + " takes at most 993,"},
        // 255 characters fit the host buffer; 256 would be cut.
        {"host",
         {q.dir, std::string(256, 'h')},
         "The host name is 256 bytes long; " + kProgram + " takes at most 255."},
    };
    for (const row& c : rows) {
        auto r = run_dbexport(env, c.args, cwd.path);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(c.printed), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(names_in(cwd.path), std::vector<std::string>{}) << c.what;
    }
}

// The longest values the program takes are taken whole: a directory of 993
// characters is looked for (and not found), a host of 255 names the caller
// and the dump runs.
TEST(Dbexport, ArgumentsThatFitTheirBuffersAreTaken) {
    db_test::environment env;
    db_test::qib q(env, owned());
    q.close();
    db_test::scratch_dir cwd("cwd");
    auto missing = run_dbexport(env, {std::string("/").append(992, 'd')}, cwd.path);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.find("Usage:"), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("Error from libdb ("), std::string::npos) << missing.err;
    auto hosted = run_dbexport(env, {q.dir, std::string(255, 'h')}, cwd.path);
    EXPECT_EQ(hosted.status, 0) << hosted.err;
    EXPECT_NE(hosted.out.find("Dumper done."), std::string::npos) << hosted.out;
    EXPECT_TRUE(exists(cwd.file("pass1_dump_file")));
}

// Each build refuses the other's databases: by the schema version, and, when
// the version file claims the other build's schema, by the files themselves
// (their addresses have the other width).
TEST(Dbexport, TheOtherBuildRefusesThisBuildsDatabase) {
    db_test::environment env;
    db_test::qib q(env, owned());
    q.close();
    const std::string own_version = db_test::slurp(q.dir + "/qib_db_schema_version");
    struct row {
        const char* what;
        std::string version;  // written into the version file first
        std::string printed;  // on standard error
    };
    const row rows[] = {
        {"this build's schema", own_version,
         "Error from libdb (" + std::to_string(kOtherRefusal) + ")"},
        {"the other build's schema claimed", std::to_string(kOtherSchema) + "\n",
         "db_TARVO database error -21"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        db_test::write_file(q.dir + "/qib_db_schema_version", r.version);
        db_test::scratch_dir cwd("cwd");
        auto res = db_test::run_program(kOtherProgram, {q.dir}, cwd.path,
                                        {"TOVIN_HOSTDATA_DIR=" + env.hostdata});
        EXPECT_EQ(res.status, 1);
        EXPECT_NE(res.err.find(r.printed), std::string::npos) << res.err;
        EXPECT_EQ(res.out.find("Dumper done."), std::string::npos) << res.out;
    }
    // The database itself is untouched: this build still dumps it.
    db_test::write_file(q.dir + "/qib_db_schema_version", own_version);
    db_test::scratch_dir cwd("cwd");
    auto r = run_dbexport(env, {q.dir}, cwd.path);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Dbexport, VersionOptionPrintsTheBanner) {
    db_test::environment env;
    db_test::scratch_dir cwd("cwd");
    for (const char* opt : {"-Ver", "-version", "-VERSION", "-VerAll"}) {
        auto r = run_dbexport(env, {opt, "ignored", "args", "here"}, cwd.path);
        EXPECT_EQ(r.status, 0) << opt;
        EXPECT_EQ(r.out.rfind("dbexport", 0), 0u) << opt << ": " << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one banner line";
    }
}

// A user who may not read the storage's identity files hears which file
// was refused and why, not only the library's error.
TEST(Dbexport, IdentityFilesRefusedAreNamedWithTheReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
    db_test::environment env;
    db_test::qib q(env, owned());
    q.close();
    db_test::scratch_dir cwd("cwd");
    ASSERT_EQ(::chmod(cwd.path.c_str(), 0777), 0);
    auto r = db_test::run_program(kProgram, {q.dir}, cwd.path,
                                  {"TOVIN_HOSTDATA_DIR=" + env.hostdata}, "", 65534);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Unable to access \"" + q.dir + "/../.identity\": Permission denied."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Error from libdb (1)"), std::string::npos) << r.err;
    EXPECT_EQ(names_in(cwd.path), std::vector<std::string>{});
}

TEST(Dbexport, NoDatabaseIsALibdbErrorWithExitOne) {
    db_test::environment env;
    db_test::qib q(env, owned());
    q.close();
    db_test::scratch_dir cwd("cwd");
    // Beside the database, so the storage identity is found and the open fails.
    const std::string empty = q.storage + "/empty";
    ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
    auto r = run_dbexport(env, {empty}, cwd.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot open database in '" + empty + "': Error from libdb ("),
              std::string::npos)
        << "one line: " << r.err;
    EXPECT_EQ(r.out.find("Dumper done."), std::string::npos);
}

// Another process holding an area for writing: area 2 times the program out
// after the area-1 steps, with the message of its own.  Area 1 times out the
// first transaction; a schema-80 open already reads the repository's
// feature level there, so it is the open that fails, with the lock
// time-out's status 4.
TEST(Dbexport, LockTimeOutHasItsOwnMessage) {
    db_test::environment env;
    auto o = owned();
    o.open = false;
    db_test::qib q(env, o);
    struct row {
        int area;
        std::vector<std::string> printed;
    };
    const row rows[] = {
#ifdef DB_SCHEMA53_BUILD
        {DB_AREA_OBJECTS, {"Timeout trying to start a transaction\n"}},
#else
        {DB_AREA_OBJECTS, {"Cannot open database in '" + q.dir + "': ", "Error from libdb (4)\n"}},
#endif
        {DB_AREA_DO_LINKS, {"Timeout trying to start a transaction\n"}},
    };
    for (const row& c : rows) {
        const int area = c.area;
        SCOPED_TRACE(area);
        db_test::scratch_dir cwd("cwd");
        // Another process holds the area for writing: an update transaction
        // on area 2 holds it from its start; one on area 1 takes it for
        // writing as its commit does.
        db_test::child_process writer([&](db_test::child_process& self) {
            db_handle* h = nullptr;
            if (db_open_db_skip_host_check("writer", q.dir.c_str(), DB_INTENT_UPDATE, 9, &h) != 0) {
                self.send(-1);
                return;
            }
            int st = db_start_trans(h, DB_TRANS_UPDATE, area);
            if (st == DB_OK && area == DB_AREA_OBJECTS && !db__trans_lock_area(h, area, 'w'))
                st = DB_LOCK_TIMEOUT;
            self.send(st);
            self.receive();
        });
        ASSERT_EQ(writer.receive(), DB_OK);
        auto r = db_test::run_program(
            db_test::seamed(kProgram), {q.dir}, cwd.path,
            {"TOVIN_HOSTDATA_DIR=" + env.hostdata, "VELKA_TEST_LOCK_TIMEOUT=1"});
        writer.send(0);
        writer.join();
        EXPECT_EQ(r.status, 1);
        for (const std::string& p : c.printed) EXPECT_NE(r.err.find(p), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Dumper done."), std::string::npos);
        EXPECT_EQ(r.out.find("events dumped.") != std::string::npos, area == DB_AREA_DO_LINKS)
            << "area 1 is dumped before area 2 is asked for: " << r.out;
    }
}

// An interrupt while the export runs ends it with a word that nothing was
// written: the temporaries it made are removed and the older set stands.
// Another process holds lock area 2, so the export cannot finish before
// the signal; the signal is sent once its first temporary exists.
TEST(Dbexport, AnInterruptLeavesTheOlderSetAndNoTemporary) {
    db_test::environment env;
    auto o = owned();
    o.open = false;
    db_test::qib q(env, o);
    db_test::scratch_dir cwd("cwd"), io("io");
    put_old_set(cwd.path);
    db_test::child_process writer([&](db_test::child_process& self) {
        db_handle* h = nullptr;
        if (db_open_db_skip_host_check("writer", q.dir.c_str(), DB_INTENT_UPDATE, 9, &h) != 0) {
            self.send(-1);
            return;
        }
        self.send(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS));
        self.receive();
    });
    ASSERT_EQ(writer.receive(), DB_OK);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, cwd.path.c_str(), IN_CREATE), 0);
    const std::string exe = db_test::seamed(kProgram);
    const std::string hostdata = "TOVIN_HOSTDATA_DIR=" + env.hostdata;
    const std::string out = io.file("out"), err = io.file("err");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fo < 0 || fe < 0 || ::chdir(cwd.path.c_str()) != 0) ::_exit(127);
        ::dup2(fo, 1);
        ::dup2(fe, 2);
        ::putenv(const_cast<char*>(hostdata.c_str()));
        // The interrupt is sent as soon as the first temporary appears;
        // the engine takes it once the wait for area 2 ends, which this
        // keeps short (the shipped wait would hold the test for minutes).
        ::putenv(const_cast<char*>("VELKA_TEST_LOCK_TIMEOUT=4"));
        ::execl(exe.c_str(), kProgram.c_str(), q.dir.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The first temporary of the set.
    bool made = false;
    alignas(inotify_event) char buf[4096];
    while (!made) {
        const ssize_t n = ::read(watch, buf, sizeof buf);
        ASSERT_GT(n, 0);
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            if (ev->len > 0 && std::string(ev->name).find(".new-") != std::string::npos)
                made = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    ::close(watch);
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    writer.send(0);
    writer.join();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    const std::string said = db_test::slurp(err);
    EXPECT_NE(said.find("Interrupted; no dump was written into '.' (a set that was there is left "
                        "as it was)."),
              std::string::npos)
        << said;
    EXPECT_EQ(db_test::slurp(out).find("Dumper done."), std::string::npos);
    EXPECT_EQ(old_set_changes(cwd.path), "");
}

}  // namespace
