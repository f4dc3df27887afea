// Creating databases, the schema-version queries, the removal entries and
// the wiring of the utility entries.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/core/engine_call.h"
#include "base/core/ext.h"
#include "db_fixture.h"
#include "base/sys/seq.h"
#include "base/sys/sysrec.h"

namespace {

// Creates databases in scratch directories and checks the files that appear there, then looks
// inside them through engine calls for the first system records. Refused schemas, a missing
// template and a logs directory that already exists are tried as well. The remaining tests cover
// the version queries, the removal entries, and the utility entries that set and read the
// generation number and the sequence counters. Create starts each test with an empty directory,
// while Utility starts with a database handle. Tests that read through a handle call db_end_trans
// afterwards, before any update is started on it.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, just like an empty one, so a caller
    // has to know that it exists.
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

// Keeps the permission bits together with the set-id and sticky bits and drops the file type. The
// result is 0 when stat fails.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class Create : public ::testing::Test {
protected:
    db_test::environment env;
    db_test::scratch_dir d{"create"};
    // Members are initialized in the order of their declaration, so d has to stand before dir,
    // which is built from it.
    std::string dir = d.file("db");
    void SetUp() override { ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0); }
};

TEST_F(Create, TheNewestSchemaIsEightyAndItsDirectoryHoldsTheDatabase) {
    ASSERT_EQ(db_create_db_schema(nullptr, dir.c_str(), nullptr, DB_SCHEMA_NEWEST), DB_OK);
    EXPECT_EQ(db_test::slurp(dir + "/qib_db_schema_version"), "80\n");
    EXPECT_EQ(mode_of(dir + "/qib_db.dbd"), 0640u);
    EXPECT_EQ(db_test::slurp(dir + "/qib_db.dbd"),
              db_test::slurp(env.product + "/etc/qib_db_80.dbd"));
    struct stat st {};
    // This has to be an ASSERT: st starts out zeroed, so the size check below would also pass for
    // a missing file.
    ASSERT_EQ(::stat((dir + "/qib_db.str_file").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // The schema version file is written under the mask 033.
    EXPECT_EQ(mode_of(dir + "/qib_db_schema_version") & 033, 0u);
    EXPECT_EQ(mode_of(dir + "/logs"), 0750u);
    int version = 0, this_build = 0;
    EXPECT_EQ(db_get_schema_version(nullptr, dir.c_str(), &version, &this_build), DB_OK);
    EXPECT_EQ(version, 80);
    EXPECT_EQ(this_build, 80);
}

TEST_F(Create, CreateDbMakesASchemaFiftyFourDatabase) {
    // This entry takes no schema argument and does not follow DB_SCHEMA_NEWEST: both the version
    // file and the template are those of 54.
    ASSERT_EQ(db_create_db(nullptr, dir.c_str()), DB_OK);
    EXPECT_EQ(db_test::slurp(dir + "/qib_db_schema_version"), "54\n");
    EXPECT_EQ(db_test::slurp(dir + "/qib_db.dbd"),
              db_test::slurp(env.product + "/etc/qib_db_54.dbd"));
}

TEST_F(Create, UnsupportedSchemasAreRefusedBeforeAnythingIsWritten) {
    struct row {
        int schema, result;
    };
    // 60 lies between the supported 54 and 80, so it is neither too old nor too new and gets the
    // plain DB_FAILED. 0 counts as too old, not as a request for a default.
    for (const row& r : {row{53, DB_SCHEMA_TOO_OLD}, row{81, DB_SCHEMA_TOO_NEW}, row{60, DB_FAILED},
                         row{0, DB_SCHEMA_TOO_OLD}}) {
        db_test::output_capture cap;
        EXPECT_EQ(db_create_db_schema(nullptr, dir.c_str(), nullptr, r.schema), r.result);
        EXPECT_NE(cap.finish().find("Database schema version (" + std::to_string(r.schema) +
                                    ") is not supported on this host"),
                  std::string::npos);
        // The fixture made the directory, so an empty list means that not even logs was created
        // before the refusal.
        EXPECT_TRUE(entries(dir).empty()) << r.schema;
    }
}

TEST_F(Create, AnExistingLogsDirectoryIsLeftAlone) {
    // 0700 differs from the 0750 that a newly created logs directory has, so a changed mode would
    // show.
    ASSERT_EQ(::mkdir((dir + "/logs").c_str(), 0700), 0);
    db_test::write_file(dir + "/logs/kept", "x");
    ASSERT_EQ(db_create_db_schema(nullptr, dir.c_str(), nullptr, 80), DB_OK);
    EXPECT_EQ(mode_of(dir + "/logs"), 0700u);
    EXPECT_EQ(db_test::slurp(dir + "/logs/kept"), "x");
}

TEST_F(Create, LogsTakesTheDatabaseDirectorysOwnerAndGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
    // Neither id is root's, so a logs directory that merely kept the ids of the running process
    // would fail the checks below.
    ASSERT_EQ(::chown(dir.c_str(), 5001, 6001), 0);
    ASSERT_EQ(db_create_db_schema(nullptr, dir.c_str(), nullptr, 80), DB_OK);
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 5001u);
    EXPECT_EQ(st.st_gid, 6001u);
}

TEST_F(Create, AMissingTemplateFailsTheCreation) {
    ASSERT_EQ(::unlink((env.product + "/etc/qib_db_80.dbd").c_str()), 0);
    db_test::output_capture cap;
    EXPECT_EQ(db_create_db_schema(nullptr, dir.c_str(), nullptr, 80), DB_FAILED);
    // Some message must appear; its wording is left open.
    EXPECT_NE(cap.finish(), "");
}

TEST_F(Create, TheSystemRecordsOfANewDatabase) {
    for (int schema : {DB_SCHEMA_80, DB_SCHEMA_54}) {
        db_test::qib q(env, schema);
        std::uint32_t gen = 0;
        EXPECT_EQ(db_get_db_gen_num(q.h, &gen), DB_OK);
        EXPECT_EQ(gen, 2u);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;  // size, offset
        std::uint32_t gen_num = 0;
        std::vector<std::int32_t> counters;
        // This and replica start at 1 because 0 is expected, so a call that wrote nothing would be
        // noticed.
        std::uint32_t replicated = 1;
        tbs_dbid_t replica = 1;
        // The lambda is generic: the type of its argument supplies the record and set names, so
        // one body serves both schemas of the loop.
        EXPECT_EQ(q.call(db::call_kind::read,
                         [&](auto s) {
                             using S = decltype(s);
                             db::eng e(q.h);
                             // Collects every free extent instead of just the first, so that the
                             // size check below also catches a surplus one.
                             for (bool on = e.recfrst(S::str_free::rec); on; on = e.recnext()) {
                                 typename S::str_free::record x{};
                                 e.recread(&x);
                                 extents.emplace_back(x.size, x.offset);
                             }
                             // A failed ASSERT leaves only the lambda. The checks after the call
                             // still run, on whatever had been collected by then.
                             ASSERT_TRUE(e.findfm(S::sets::ctrl));
                             typename S::control::record control{};
                             e.recread(&control);
                             gen_num = control.gen_num;
                             // Copied before the db__misc_next_tid calls below, so the zeros
                             // expected later are the counters as creation left them.
                             counters.assign(control.seq, control.seq + DB_SEQ_COUNT);
                             // No next member: the set holds exactly one control record.
                             EXPECT_FALSE(e.findnm(S::sets::ctrl));
                             db__misc_access_replicated_flag<S>(q.h, 0, &replicated);
                             db__misc_access_this_replica_dbid<S>(q.h, 0, &replica);
                             // Asking with 1 does not move the answer for 2, as both calls return
                             // 1.
                             EXPECT_EQ(db__misc_next_tid<S>(q.h, 1), 1u);
                             EXPECT_EQ(db__misc_next_tid<S>(q.h, 2), 1u);
                         }),
                  DB_OK);
        db_end_trans(q.h);
        ASSERT_EQ(extents.size(), 1u);
        // The largest signed 64-bit value. With offset 0, the whole range of the still empty
        // string file is one free extent.
        EXPECT_EQ(extents[0].first, 0x7fffffffffffffffULL);
        EXPECT_EQ(extents[0].second, 0u);
        EXPECT_EQ(gen_num, 2u);
        EXPECT_EQ(counters, std::vector<std::int32_t>(DB_SEQ_COUNT, 0));
        EXPECT_EQ(replicated, 0u);
        EXPECT_EQ(replica, 0u);
        EXPECT_EQ(q.check(), "");
    }
}

TEST(SchemaVersions, TheListOfSupportedVersions) {
    db_test::environment env;
    struct row {
        int wanted, capacity;
        std::vector<int> written;
        int flag;
    };
    // The flag is judged on the full list, not on the part that fits: {80, 1} stores only 54 and
    // {80, 0} stores nothing, yet both report 80 as supported. The total stays 2 whatever the
    // capacity.
    const row rows[] = {
        {80, 1, {54}, 1},     {0, 2, {54, 80}, 0}, {54, 1, {54}, 1},
        {53, 5, {54, 80}, 0}, {80, 0, {}, 1},      {54, 2, {54, 80}, 1},
    };
    for (const row& r : rows) {
        // Five places match the largest capacity in the table.
        int versions[5] = {};
        int supported = -1, count = -1, total = -1;
        EXPECT_EQ(db_get_schema_versions(nullptr, r.wanted, &supported, r.capacity, versions,
                                         &count, &total),
                  DB_OK);
        EXPECT_EQ(total, 2);
        EXPECT_EQ(supported, r.flag) << r.wanted << "/" << r.capacity;
        EXPECT_EQ(std::vector<int>(versions, versions + count), r.written)
            << r.wanted << "/" << r.capacity;
    }
}

// 53 is not among the supported versions, so a test that sees it knows that the answer came from
// here.
int dump_set_schema(const char*) {
    return 53;
}

TEST(SchemaVersions, AVersionFileThenTheDumpSetThenNothing) {
    db_test::environment env;
    db_test::scratch_dir d("ver");
    int version = -1, this_build = -1;
    // A null directory is no error: the version comes back as 0, and this build's own version is
    // still filled in.
    EXPECT_EQ(db_get_schema_version(nullptr, nullptr, &version, &this_build), DB_OK);
    EXPECT_EQ(version, 0);
    EXPECT_EQ(this_build, 80);
    {
        // The block ends this capture before the next one begins further down.
        db_test::output_capture cap;
        EXPECT_EQ(db_get_schema_version(nullptr, d.path.c_str(), &version, &this_build), DB_FAILED);
        EXPECT_NE(cap.finish().find("Unable to open file"), std::string::npos);
    }
    // From here on the dump-set query answers, so the directory that has just failed for want of a
    // version file now gives DB_OK.
    db::scoped_op loader(db::ext::load_get_schema_version, {"", dump_set_schema});
    db_test::output_capture cap;
    EXPECT_EQ(db_get_schema_version(nullptr, d.path.c_str(), &version, &this_build), DB_OK);
    EXPECT_EQ(version, 53);
}

TEST(Removal, RemovesNothingAndLogsWho) {
    db_test::environment env;
    // Even a null path is accepted.
    EXPECT_EQ(db_delete_db(nullptr, nullptr), DB_OK);
    db_test::output_capture cap;
    EXPECT_EQ(db_delete_db_log(nullptr, "/some/qib/db", "admin"), DB_OK);
    EXPECT_EQ(cap.finish(), "QIB database \"/some/qib/db\" removed by admin\n");
    // The last call was db_delete_db_log, but the recorded name is db_delete_db, so both entries
    // go by one name.
    EXPECT_STREQ(db_this_call, "db_delete_db");
}

// ---- Utility entries --------------------------------------------------------------------

class Utility : public ::testing::Test {
protected:
    db_test::environment env;
    // Built from env, so it must be declared after it; it is also destroyed first, while env still
    // exists.
    db_test::qib q{env};
};

TEST_F(Utility, UpdateEntriesNeedAnUpdateTransaction) {
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    EXPECT_EQ(db_dl_utl_set_db_gen_num(q.h, 9), DB_OK);
    // The update is ended before the number is read back, so the 9 below is what the transaction
    // left behind.
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    std::uint32_t gen = 0;
    EXPECT_EQ(db_get_db_gen_num(q.h, &gen), DB_OK);
    EXPECT_EQ(gen, 9u);
    db_end_trans(q.h);
}

TEST_F(Utility, SequenceStateCarriesCountersTwoAndFour) {
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    const int counters[] = {2, 4};
    const std::int32_t values[] = {12, 30};
    EXPECT_EQ(db_dl_utl_set_seq_state(q.h, counters, values, 2), DB_OK);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    int got_counters[2] = {-1, -1};
    std::int32_t got_values[2] = {-1, -1};
    int count = 0;
    // With room for one entry the count is still 2: it tells how many there are, not how many were
    // stored.
    EXPECT_EQ(db_dl_utl_get_seq_state(q.h, 1, got_counters, got_values, &count), DB_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(got_counters[0], 2);
    EXPECT_EQ(got_values[0], 12);
    EXPECT_EQ(got_counters[1], -1);  // no room for the second entry
    EXPECT_EQ(db_dl_utl_get_seq_state(q.h, 2, got_counters, got_values, &count), DB_OK);
    EXPECT_EQ(got_counters[1], 4);
    EXPECT_EQ(got_values[1], 30);
    db_end_trans(q.h);
    // A counter that does not exist, or a value below the counter, is refused
    // before anything is written.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // The pair 2 and 20 would be valid alone, but 5 is no counter. The 12 read back at the end
    // shows that the good pair was not stored either.
    const int bad_counters[] = {2, 5};
    const std::int32_t bad_values[] = {20, 1};
    db_test::output_capture cap;
    EXPECT_EQ(db_dl_utl_set_seq_state(q.h, bad_counters, bad_values, 2), DB_FAILED);
    // One below the 12 stored above, so it would move counter 2 backwards.
    const std::int32_t backwards[] = {11};
    EXPECT_EQ(db_dl_utl_set_seq_state(q.h, counters, backwards, 1), DB_FAILED);
    cap.finish();
    // A refused call does not spoil the transaction, which still ends with DB_OK.
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(db_dl_utl_get_seq_state(q.h, 2, got_counters, got_values, &count), DB_OK);
    EXPECT_EQ(got_values[0], 12);
    db_end_trans(q.h);
}

}  // namespace
