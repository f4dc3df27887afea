// dbingest as a user meets it: spawned from build/bin, its output, its exit
// status and what it leaves in the database directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "db/db.h"
#include "db/db_dump.h"
#include "load/dump_compare.h"
#include "db_fixture.h"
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
                                     std::vector<std::string> extra = {}) {
    // extra is taken by value, so the entry added here does not reach the caller's list.
    extra.push_back("TOVIN_HOSTDATA_DIR=" + env.hostdata);
    return db_test::run_program("dbingest", args, cwd, extra);
}

// Whether the directory opens as a database.
bool opens(const std::string& dir) {
    db_handle* h = nullptr;
    // A read open is enough to tell, and the handle is closed again at once, so a later step finds
    // no open left over from this check.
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
    // With both texts null, a row expects just the usage on stderr. A message takes precedence:
    // the loop then looks at neither the usage nor before_usage.
    struct row {
        const char* what;
        std::vector<std::string> args;
        const char* before_usage;  // a plain text printed first, or null
        const char* message;       // instead of the usage, or null
    };
    // In the third row 80 is consumed as the flag's value, which leaves no directory. The last row
    // shows that the number may be hexadecimal: 0x35 is 3 * 16 + 5 = 53, so the refusal has the
    // same text as for the decimal 53.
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
                // Position 0 means the text opens stderr, and so comes ahead of the usage found
                // above.
                EXPECT_EQ(r.err.find(c.before_usage), 0u) << c.what << ": " << r.err;
            }
        }
        // The rows share one target, so a file made by one row would also fail the rows after it.
        EXPECT_FALSE(exists(target + "/qib_db.dbd")) << c.what << ": nothing created";
    }
}

TEST(Dbingest, VersionOptionPrintsTheBanner) {
    db_test::environment env;
    db_test::scratch_dir cwd("cwd");
    for (const char* opt : {"-VERSION", "-ver", "-VerAll"}) {
        auto r = run_dbingest(env, {opt}, cwd.path);
        EXPECT_EQ(r.status, 0) << opt;
        // rfind with start position 0 can match only at the beginning, which makes this a prefix
        // test.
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
    // 0x50 is 80, a schema the program accepts, so the run gets past the command line. The load
    // then looks for the dump files in the current directory, here a scratch directory with none
    // in it.
    auto r = run_dbingest(env, {"-sch", "0x50", target}, cwd.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unable to access \"./pass1_dump_file\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error from libdb (1)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is incomplete"), std::string::npos) << r.err;
    // The dictionary file is there although the load failed, so its presence alone does not show a
    // usable database; the next check does.
    EXPECT_TRUE(exists(target + "/qib_db.dbd")) << "the database was created";
    EXPECT_FALSE(opens(target)) << "an incomplete database must not open";
}

TEST(Dbingest, ADirectoryHoldingADatabaseIsLeftAlone) {
    db_test::environment env;
    db_test::qib q(env, owned_unopened());
    db_test::scratch_dir cwd("cwd");
    // The bytes are read before the run, so that the comparison below catches a change even if the
    // database still opens.
    const std::string before = db_test::slurp(q.dir + "/qib_db.dbd");
    auto r = run_dbingest(env, {q.dir}, cwd.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("already holds a database"), std::string::npos) << r.err;
    EXPECT_EQ(db_test::slurp(q.dir + "/qib_db.dbd"), before);
    EXPECT_TRUE(opens(q.dir)) << "the database there is untouched";
}

// The set of a database, written by the library.
void dump_into(db_handle* h, const std::string& dir) {
    // The asserts return from this function only; the caller goes on after a failure, possibly
    // with the transaction still open.
    ASSERT_EQ(db_start_trans(h, DB_TRANS_READ, DB_AREA_OBJECTS), 0);
    std::uint32_t token = 0;
    ASSERT_EQ(db_dump_open(h, dir.c_str(), 0, &token), 0);
    int done = 0;
    // Each call does one step of the dump. The bound of 1000 turns a dump that never reports its
    // end into a failed assert below instead of a hang.
    for (int i = 0; i < 1000 && !done; ++i) {
        char text[1024];
        int sw = 0;
        ASSERT_EQ(db_dump_more(h, token, sizeof text, text, &sw, &done), 0);
        // The dump asks for the other lock area: the read transaction on the objects ends and one
        // on area DO_LINKS starts, while the token carries the dump across the change. The next
        // step must run under the new transaction.
        if (sw) {
            ASSERT_EQ(db_end_trans(h), 0);
            ASSERT_EQ(db_start_trans(h, DB_TRANS_READ, DB_AREA_DO_LINKS), 0);
        }
    }
    ASSERT_EQ(done, 1);
    // The dump is closed while the last transaction is still open, and the transaction ends after
    // it.
    ASSERT_EQ(db_dump_close(h, &token), 0);
    ASSERT_EQ(db_end_trans(h), 0);
}

TEST(Dbingest, LoadsADumpIntoANewDatabaseThatOpensAndDumpsTheSame) {
    db_test::environment env;
    db_test::qib::options o;
    o.identity = true;
    db_test::qib q(env, o);
    db_test::scratch_dir d1("d1"), d2("d2");
    // Must come before q.close(), since the dump reads through the handle q.h.
    dump_into(q.h, d1.path);
    q.close();

    const std::string target = q.storage + "/loaded";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    // Only the target is passed as an argument; the dump set is found because d1 is the working
    // directory.
    auto r = run_dbingest(env, {target}, d1.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Dumped schema version is 80\n"), std::string::npos) << r.out;
    // "Loader done." and its newline are 13 characters. Without this check a shorter output would
    // make the unsigned subtraction wrap, and substr would throw.
    ASSERT_GE(r.out.size(), 13u);
    EXPECT_EQ(r.out.substr(r.out.size() - 13), "Loader done.\n");
    EXPECT_EQ(r.out.find("\n\n"), std::string::npos) << "empty step texts print nothing";
    EXPECT_TRUE(exists(target + "/qib_db_schema_version"));
    ASSERT_TRUE(opens(target));

    db_handle* h = nullptr;
    ASSERT_EQ(db_open_db_skip_host_check("tester", target.c_str(), DB_INTENT_READ, 9, &h), 0);
    dump_into(h, d2.path);
    db_close_db(h);
    // The set of the new database is that of the old but for the dbids a
    // load gives anew and the generation number.
    db_dump_compare_options opts;
    opts.ignore_dbids = true;
    opts.ignore_generation = true;
    // An empty result means that no difference was found; otherwise the text shows up in the
    // failure output.
    EXPECT_EQ(db_dump_compare(d1.path, d2.path, opts), "");
}

}  // namespace
