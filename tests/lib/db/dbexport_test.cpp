// dbexport as a user meets it: spawned from build/bin on a real database,
// its output, its exit status and the dump file set it leaves.  Built
// against the schema-53 library, the same tests run dbexport53 on schema-53
// databases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "core/handle.h"
#include "db/db_dump.h"
#include "db/db_obj.h"
#include "db_fixture.h"
#include "sys/objlock.h"
#include "load_loaders_fixture.h"
#include "program_run.h"

namespace {

#ifdef DB_SCHEMA53_BUILD
const std::string kProgram = "dbexport53";
#else
const std::string kProgram = "dbexport";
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
        // 1023 characters fit the directory buffer; 1024 would be cut.
        {"directory longer than its buffer", {"/" + std::string(1023, 'd')}},
        // 255 characters fit the host buffer; 256 would be cut.
        {"host longer than its buffer", {q.dir, std::string(256, 'h')}},
    };
    for (const row& c : rows) {
        auto r = run_dbexport(env, c.args, cwd.path);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(usage), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_FALSE(exists(cwd.file("pass1_dump_file"))) << c.what;
    }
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
    EXPECT_NE(r.err.find("Cannot open database in '" + empty + "': "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error from libdb ("), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Dumper done."), std::string::npos);
}

TEST(Dbexport, LockTimeOutHasItsOwnMessage) {
    db_test::environment env;
    auto o = owned();
    o.open = false;
    db_test::qib q(env, o);
    db_test::scratch_dir cwd("cwd");
    // Another process holds lock area 2 for writing.
    db_test::child_process writer([&](db_test::child_process& self) {
        db_handle* h = nullptr;
        if (db_open_db_skip_host_check("writer", q.dir.c_str(), DB_INTENT_UPDATE, 9, &h) != 0) {
            self.send(-1);
            return;
        }
        // An update transaction on area 2 holds it for writing from its start;
        // the dump reaches it after the open and the area-1 steps.
        self.send(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS));
        self.receive();
    });
    ASSERT_EQ(writer.receive(), DB_OK);
    auto r =
        db_test::run_program(kProgram, {q.dir}, cwd.path,
                             {"TOVIN_HOSTDATA_DIR=" + env.hostdata, "VELKA_TEST_LOCK_TIMEOUT=1"});
    writer.send(0);
    writer.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Timeout trying to start a transaction\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Dumper done."), std::string::npos);
    EXPECT_NE(r.out.find("events dumped."), std::string::npos) << "area 1 was dumped first";
}

}  // namespace
