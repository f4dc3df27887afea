// Opening and closing: the lock-manager parameters, engine user ids, the
// table of open handles, schema versions, feature levels, the registry host
// check, detach and close-all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/frame/ctrl.h"
#include "base/core/ext.h"
#include "base/core/handle.h"
#include "db/db_registry.h"
#include "db_fixture.h"

namespace {

// The lock segment's header as the lock manager lays it out in the quorl
// file (host byte order): after four ints and the three process-shared
// synchronisation objects (48, 40 and 48 bytes) come the holder pid @152,
// the write counter @156, the checkpoint interval @160, the user-table size
// @164, users in use @168, database slots @172 and in use @176, and the
// queue size @180.
constexpr int quorl_maxusers_at = 164;
constexpr int quorl_maxqueue_at = 180;

// A missing or short file leaves the stream failed, so the result is -1, which matches none of the
// positive values the tests expect.
std::int32_t quorl_word(const std::string& path, int at) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(at);
    std::int32_t v = 0;
    in.read(reinterpret_cast<char*>(&v), sizeof v);
    return in ? v : -1;
}

std::string this_host() {
    // The empty initialiser zeroes the whole buffer, so a call that writes nothing yields an empty
    // string.
    char host[256] = "";
    ::gethostname(host, sizeof host);
    return host;
}

// The environment is a member of the fixture, so it outlives the databases that a test body
// declares as locals.
class Open : public ::testing::Test {
protected:
    db_test::environment env;
    // Builds a database without opening it, so that a test can change its files first and then
    // check the result of its own open call.
    db_test::qib::options closed_opts(int schema = DB_SCHEMA_80) {
        db_test::qib::options o;
        o.schema = schema;
        o.open = false;
        return o;
    }
};

TEST_F(Open, LockManagerParametersComeFromTheParameterFile) {
    struct row {
        const char* text;
        std::int32_t users, queue;
        bool warns;
    };
    // The values show the rules: 100 users is below 256 and gives 256, while 300 stands. Text
    // after # is skipped up to the line's end. An unknown option stops the parse with a warning,
    // yet what came before it stays: "-q 2000 -x 5 -u 900" gives queue 2000 and users 256. An
    // option with a missing or non-numeric value leaves the default and does not warn.
    const row rows[] = {
        {"-u 100\n", 256, 1024, false},
        {"-q 2048\n", 256, 2048, false},
        {"-u 300\n-q\t2048 -f 9\n", 300, 2048, false},
        {"# -u 999 -q 4096\n-q 1500\n", 256, 1500, false},
        {"-q 1025 # -u 999\n", 256, 1025, false},
        {"-q 2000 -x 5 -u 900\n", 256, 2000, true},
        {"-q 2000 -u\n", 256, 2000, false},
        {"-u abc -q 1024\n", 256, 1024, false},
    };
    for (const row& r : rows) {
        db_test::qib q(env, closed_opts());
        // The file must be in place before the open, which reads it and writes the resulting sizes
        // into the new lock segment's header. Each row therefore gets a database of its own.
        db_test::write_file(q.dir + "/qib_quorl_params", r.text);
        db_test::output_capture cap;
        ASSERT_EQ(q.open(), DB_OK) << r.text;
        const std::string printed = cap.finish();
        EXPECT_EQ(quorl_word(q.dir + "/quorl", quorl_maxusers_at), r.users) << r.text;
        EXPECT_EQ(quorl_word(q.dir + "/quorl", quorl_maxqueue_at), r.queue) << r.text;
        const bool warned =
            printed.find("Error parsing \"" + q.dir +
                         "/qib_quorl_params\" - ignoring file contents.") != std::string::npos;
        EXPECT_EQ(warned, r.warns) << r.text << printed;
    }
}

TEST_F(Open, ParameterValuesBeyondTheIntRangeStandAtItsEnd) {
    db_test::scratch_dir d("params");
    // 4294967296 is 2 to the 32nd, so cutting it to 32 bits would give 0, and 99999999999 would
    // give 1215752191. Expecting INT_MAX for both tells clamping from wrapping. The text has no
    // -f, so files comes out as 7.
    db_test::write_file(d.file("p"), "-q 99999999999 -u 4294967296\n");
    db_quorl_params p;
    db__ctrl_read_quorl_params(d.file("p").c_str(), &p);
    EXPECT_EQ(p.queue, INT_MAX);
    EXPECT_EQ(p.users, INT_MAX);
    EXPECT_EQ(p.files, 7);
}

TEST_F(Open, WithoutAParameterFileTheDefaultsAreUsedAfterWarning25) {
    db_test::qib q(env, closed_opts());
    db_test::output_capture cap;
    ASSERT_EQ(q.open(), DB_OK);
    EXPECT_NE(cap.finish().find("Unable to access \"" + env.product +
                                "/config/qib/db/qib_quorl_params\""),
              std::string::npos);
    EXPECT_EQ(quorl_word(q.dir + "/quorl", quorl_maxusers_at), 256);
    // The product's copy is read when the database directory has none.
    ASSERT_EQ(::mkdir((env.product + "/config").c_str(), 0755), 0);
    // mkdir creates one level at a time, so the path is built from the top down, and each step
    // must succeed before the next.
    ASSERT_EQ(::mkdir((env.product + "/config/qib").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((env.product + "/config/qib/db").c_str(), 0755), 0);
    db_test::write_file(env.product + "/config/qib/db/qib_quorl_params", "-u 400\n");
    db_test::qib q2(env, closed_opts());
    ASSERT_EQ(q2.open(), DB_OK);
    // 400 lies above the default of 256, so it can only have come from the product's file.
    EXPECT_EQ(quorl_word(q2.dir + "/quorl", quorl_maxusers_at), 400);
}

TEST_F(Open, OpensInOneSecondGetDistinctEngineUserIdsAndOverflowFiles) {
    db_test::qib a(env), b(env);
    ASSERT_NE(a.h, nullptr);
    ASSERT_NE(b.h, nullptr);
    EXPECT_NE(a.h->overflow_path, b.h->overflow_path);
    // "<hex seconds><pid>.log" in "logs", the counter one up when the clock
    // has not moved.
    const std::string pid = std::to_string(::getpid()) + ".log";
    for (const auto* q : {&a, &b}) {
        const std::string& p = q->h->overflow_path;
        ASSERT_EQ(p.rfind(q->dir + "/logs/", 0), 0u) << p;
        // Guards the subtraction below, which would wrap around if the path were shorter than the
        // suffix.
        ASSERT_GT(p.size(), pid.size());
        EXPECT_EQ(p.substr(p.size() - pid.size()), pid) << p;
    }
    // The hex digits run straight into the decimal pid, so the boundary is found by the known
    // suffix length. With pid 4321, "65a0b1c24321.log" loses its last 8 characters and "65a0b1c2"
    // is parsed in base 16.
    auto id_value = [&](const std::string& p) {
        const std::string leaf = p.substr(p.rfind('/') + 1);
        return std::stoul(leaf.substr(0, leaf.size() - pid.size()), nullptr, 16);
    };
    // The later open has the greater id whether the clock has moved on or the counter was raised
    // within the same second.
    EXPECT_GT(id_value(b.h->overflow_path), id_value(a.h->overflow_path));
}

TEST_F(Open, TheOverflowFileLivesWhileTheHandleIsOpen) {
    db_test::qib q(env);
    // An empty update runs first, and the file is then expected on disk. The path is copied
    // because the handle is not read after the close.
    ASSERT_EQ(q.update([](auto) {}), DB_OK);
    const std::string overflow = q.h->overflow_path;
    EXPECT_EQ(::access(overflow.c_str(), F_OK), 0) << overflow;
    q.close();
    EXPECT_NE(::access(overflow.c_str(), F_OK), 0) << overflow;
}

TEST_F(Open, AClosedHandlesSlotIsTakenByTheNextOpen) {
    db_test::qib a(env), b(env);
    // The table size stands for "not found", which the assertion after the loop rules out before
    // the slot is used as an index.
    std::size_t a_slot = db_known_dbs.size();
    for (std::size_t i = 0; i < db_known_dbs.size(); ++i)
        if (db_known_dbs[i] == a.h) a_slot = i;
    ASSERT_LT(a_slot, db_known_dbs.size());
    const std::size_t count = db_known_dbs.size();
    a.close();
    // Closing empties the entry but does not erase it, so the other handle keeps its index. The
    // reopened handle must fill this gap and leave the table's size unchanged.
    EXPECT_EQ(db_known_dbs[a_slot], nullptr);
    ASSERT_EQ(a.open(), DB_OK);
    EXPECT_EQ(db_known_dbs[a_slot], a.h);
    EXPECT_EQ(db_known_dbs.size(), count);
}

TEST_F(Open, SchemaVersionsOutsideTheSupportedOnesAreRefused) {
    struct row {
        const char* text;
        int result;
        const char* message;
    };
    // 53 lies below the lower supported schema and 81 above the higher one. 60 lies between 54 and
    // 80, matches neither, and is reported as too new. A missing file and a text that is no number
    // both give the general failure.
    const row rows[] = {
        {"53\n", DB_SCHEMA_TOO_OLD, "Database schema version (53) is not supported on this host"},
        {"81\n", DB_SCHEMA_TOO_NEW, "Database schema version (81) is not supported on this host"},
        {"60\n", DB_SCHEMA_TOO_NEW, "Database schema version (60) is not supported"},
        {nullptr, DB_FAILED, "Unable to read the schema version of the DB in directory "},
        {"eighty\n", DB_FAILED, "the file qib_db_schema_version may be missing."},
    };
    for (const row& r : rows) {
        db_test::qib q(env, closed_opts());
        const std::string version_file = q.dir + "/qib_db_schema_version";
        if (r.text != nullptr) {
            db_test::write_file(version_file, r.text);
        } else {
            ::unlink(version_file.c_str());
        }
        db_test::output_capture cap;
        EXPECT_EQ(q.open(), r.result) << (r.text ? r.text : "missing");
        EXPECT_NE(cap.finish().find(r.message), std::string::npos) << r.message;
        EXPECT_EQ(q.h, nullptr);
    }
}

int enforcement_level = 0;
int min_client_level = 5;
int fake_enforcement(db_handle*, int* level) {
    *level = enforcement_level;
    return DB_OK;
}
int fake_min_client_fl(db_handle*, int* level) {
    *level = min_client_level;
    return DB_OK;
}

TEST_F(Open, ClientFeatureLevelsBelowTheQibsRulesAreRefusedWith12) {
    db::scoped_op e(db::ext::qib_get_acl_enforcement, {"", fake_enforcement});
    db::scoped_op m(db::ext::qib_get_min_client_fl, {"", fake_min_client_fl});
    struct row {
        int enforcement, min_level, client_fl, result;
    };
    // Two minimums apply, and in these rows the larger decides. Enforcement 3 asks for level 10
    // and enforcement 2 for level 8, while 0 and 1 add nothing. So {3, 5, 9} fails although 9
    // exceeds 5, and {0, 9, 8} fails on the minimum client level alone.
    const row rows[] = {
        {3, 5, 8, DB_FL_TOO_LOW}, {3, 5, 9, DB_FL_TOO_LOW}, {3, 5, 10, DB_OK},
        {2, 5, 7, DB_FL_TOO_LOW}, {2, 5, 8, DB_OK},         {0, 9, 8, DB_FL_TOO_LOW},
        {0, 9, 9, DB_OK},         {1, 0, 1, DB_OK},
    };
    for (const row& r : rows) {
        enforcement_level = r.enforcement;
        min_client_level = r.min_level;
        db_test::qib::options o = closed_opts();
        o.client_fl = r.client_fl;
        db_test::qib q(env, o);
        // Closed handles leave null entries behind, so the open ones are counted as size less
        // nulls. A refused open must not leave a handle in the table.
        const std::size_t open_before =
            db_known_dbs.size() - std::count(db_known_dbs.begin(), db_known_dbs.end(), nullptr);
        EXPECT_EQ(q.open(), r.result) << r.enforcement << "/" << r.min_level << "/" << r.client_fl;
        const std::size_t open_after =
            db_known_dbs.size() - std::count(db_known_dbs.begin(), db_known_dbs.end(), nullptr);
        EXPECT_EQ(open_after, open_before + (r.result == DB_OK ? 1 : 0));
        if (r.result == DB_OK) {
            // Reading the levels during the open must not leave a transaction running on the new
            // handle.
            EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
        }
    }
    // Schema 54 has no such rules.
    enforcement_level = 3;
    db_test::qib::options o = closed_opts(DB_SCHEMA_54);
    // With enforcement at 3, level 1 would be refused under schema 80, so success here shows that
    // the check is skipped.
    o.client_fl = 1;
    db_test::qib q54(env, o);
    EXPECT_EQ(q54.open(), DB_OK);
}

TEST_F(Open, OpensWithoutTransactionsWork) {
    for (int schema : {DB_SCHEMA_80, DB_SCHEMA_54}) {
        db_test::qib q(env, closed_opts(schema));
        ASSERT_EQ(db_open_db_no_trans("loader", q.dir.c_str(), DB_INTENT_UPDATE, 200, 0, &q.h),
                  DB_OK);
        EXPECT_EQ(q.h->client_fl, 9);
        // Starting from 0 shows that the call really stored the 2. The read works without a
        // db_start_trans, and the db_end_trans after it also succeeds.
        std::uint32_t gen = 0;
        EXPECT_EQ(db_get_db_gen_num(q.h, &gen), DB_OK);
        EXPECT_EQ(gen, 2u);
        EXPECT_EQ(db_end_trans(q.h), DB_OK);
    }
}

TEST_F(Open, ClientVersionAndIntent) {
    db_test::qib q(env);
    // A version of 0 is stored as 2, whereas 5 is stored as given.
    EXPECT_EQ(db_client_version(q.h, 0), DB_OK);
    EXPECT_EQ(q.h->client_version, 2);
    EXPECT_EQ(db_client_version(q.h, 5), DB_OK);
    EXPECT_EQ(q.h->client_version, 5);
    EXPECT_EQ(db_set_intent(q.h, DB_INTENT_READ), DB_OK);
    EXPECT_EQ(q.h->intent, DB_INTENT_READ);
}

// Runs opens against a file-based registry that is new for each test. rdir is declared before file
// because the initialiser of file uses it.
class Registry : public Open {
protected:
    db_test::scratch_dir rdir{"rgy"};
    std::string file = rdir.file("registry");
    void SetUp() override {
        db_registry_file_set_path(file.c_str());
        db_set_registry_client(db_registry_file_client());
        // A comment and a blank line make a readable registry without entries, which is a
        // different case from a registry file that does not exist.
        db_test::write_file(file, "# replicas\n\n");
    }
    void enter(const db_test::qib& q, const std::string& host, const std::string& path) {
        // Append mode keeps earlier entries, so a test can register several replicas.
        std::ofstream(file, std::ios::app) << q.uuid_text << " " << host << "\t" << path << "\n";
    }
    // Goes through db_open_db, which consults the registry. The path is passed separately so that
    // it can differ from the database's own directory.
    int open_checked(db_test::qib& q, const std::string& path) {
        return db_open_db("rpc", path.c_str(), DB_INTENT_UPDATE, 9, &q.h);
    }
};

TEST_F(Registry, AnUnregisteredQibIsOpenedAtTheGivenPathAfterWarning84) {
    db_test::qib q(env, closed_opts());
    db_test::output_capture cap;
    ASSERT_EQ(open_checked(q, q.dir), DB_OK);
    EXPECT_NE(cap.finish().find("Database not found in local registry for cmd: \"rpc\".  Using "
                                "client path " +
                                q.dir),
              std::string::npos);
    EXPECT_EQ(q.h->db_dir, q.dir);
}

TEST_F(Registry, ARegisteredQibIsOpenedWhereTheRegistrySays) {
    db_test::qib q(env, closed_opts());
    // The caller names the qib through another path to the same storage.
    const std::string alias = rdir.file("alias");
    ASSERT_EQ(::symlink(q.storage.c_str(), alias.c_str()), 0);
    enter(q, this_host(), q.storage);
    db_test::output_capture cap;
    ASSERT_EQ(open_checked(q, alias + "/db"), DB_OK);
    EXPECT_EQ(cap.finish().find("local registry"), std::string::npos);
    // The directory comes from the registry entry and not from the alias the caller used.
    EXPECT_EQ(q.h->db_dir, q.storage + "/db");
}

TEST_F(Registry, AQibOfAnotherHostIsRefusedWithMessage83) {
    db_test::qib q(env, closed_opts());
    // Names under .invalid are reserved and never resolve, so this entry cannot name the host the
    // test runs on.
    enter(q, "elsewhere.invalid", q.storage);
    db_test::output_capture cap;
    EXPECT_EQ(open_checked(q, q.dir), DB_FAILED);
    EXPECT_NE(cap.finish().find("Process not running on registry specified hostname "
                                "(elsewhere.invalid)"),
              std::string::npos);
    EXPECT_EQ(q.h, nullptr);
}

TEST_F(Registry, AnUnregisteredQibWhoseHostFileNamesAnotherHostIsRefused) {
    db_test::qib q(env, closed_opts());
    db_test::write_file(q.storage + "/.hostname", "otherhost.invalid\n");
    db_test::output_capture cap;
    EXPECT_EQ(open_checked(q, q.dir), DB_FAILED);
    const std::string printed = cap.finish();
    EXPECT_NE(printed.find("specifies incorrect hostname"), std::string::npos) << printed;
    // The host name the check reported stands in message 83.
    EXPECT_NE(printed.find("Process not running on registry specified hostname "
                           "(otherhost.invalid)"),
              std::string::npos)
        << printed;
}

TEST_F(Registry, ARegistryFailureFailsTheOpenWithMessage81) {
    db_test::qib q(env, closed_opts());
    // Replaces the path from SetUp with one that does not exist. A replica absent from a readable
    // registry only causes a warning, but a failed search fails the open.
    db_registry_file_set_path(rdir.file("missing").c_str());
    db_test::output_capture cap;
    EXPECT_EQ(open_checked(q, q.dir), DB_FAILED);
    EXPECT_NE(cap.finish().find("Error searching for replica " + q.uuid_text + " in registry: "),
              std::string::npos);
}

TEST_F(Registry, DetachClosesTheHandlesOfThatQibOnly) {
    db_test::qib a(env), b(env);
    // A second handle on the first database, with a read transaction running, shows that detach
    // closes each handle of the replica, busy or idle.
    db_handle* other = nullptr;
    ASSERT_EQ(db_open_db_skip_host_check("second", a.dir.c_str(), DB_INTENT_READ, 9, &other),
              DB_OK);
    ASSERT_EQ(db_start_trans(other, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    // Not registered yet: nothing is closed.
    EXPECT_EQ(db_detach_from_qib(nullptr, a.storage.c_str()), DB_NOT_FOUND);
    EXPECT_TRUE(db_handle_is_open(a.h));
    enter(a, this_host(), a.storage);
    EXPECT_EQ(db_detach_from_qib(nullptr, a.storage.c_str()), DB_OK);
    EXPECT_FALSE(db_handle_is_open(a.h));
    EXPECT_FALSE(db_handle_is_open(other));
    EXPECT_TRUE(db_handle_is_open(b.h));
    EXPECT_STREQ(db_this_call, "No Call");
    // A storage directory without a replica identity.
    db_test::scratch_dir bare("bare");
    // DB_FAILED tells a directory that cannot be identified from an identified replica that has no
    // registry entry, which gives DB_NOT_FOUND.
    EXPECT_EQ(db_detach_from_qib(nullptr, bare.path.c_str()), DB_FAILED);
}

TEST_F(Open, ShutAllAbortsAndClosesEveryHandle) {
    db_test::qib a(env), b(env);
    ASSERT_EQ(db_start_trans(a.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // A non-empty value makes the later check for an empty string meaningful.
    std::strcpy(db_debug_string, "cmd");
    EXPECT_EQ(db_shut_all_dbs(), DB_OK);
    EXPECT_FALSE(db_handle_is_open(a.h));
    EXPECT_FALSE(db_handle_is_open(b.h));
    EXPECT_STREQ(db_debug_string, "");
    EXPECT_STREQ(db_this_call, "No Call");
    // The database is usable again.
    ASSERT_EQ(a.open(), DB_OK);
    // The update left unfinished before the shutdown must not stand in the way of a new one.
    EXPECT_EQ(a.update([](auto) {}), DB_OK);
}

}  // namespace
