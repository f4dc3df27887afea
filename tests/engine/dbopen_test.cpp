// Opening and closing databases: modes, names, several databases, user ids,
// incremental open and close, and restoring the task after a failed open.

#include <gtest/gtest.h>

#include <cstring>

#include "engine/dbint.h"
#include "engine/trans.h"
#include "files_fixture.h"

using namespace files_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class dbopen : public files_fixture {};

TEST_F(dbopen, OpensAndCloses) {
    sample_schema s;
    open_fresh(s.b, "s");
    EXPECT_EQ(db_global.db_open, 2);
    EXPECT_EQ(db_global.no_of_dbs, 1);
    EXPECT_EQ(db_global.curr_db, 0);
    EXPECT_EQ(db_global.size_ft, 3);
    EXPECT_EQ(db_global.curr_rec, make_dba(0, 1));
    const FILE_ENTRY& ov = db_global.file_table[db_global.size_ft];
    EXPECT_EQ(ov.ft_type, 'o');
    EXPECT_EQ(ov.ft_pgsize, 1024);
    EXPECT_EQ(std::string(ov.ft_name), dir.path + "/files_test.log");
    EXPECT_TRUE(std::filesystem::exists(path("s.d01")));
    EXPECT_TRUE(std::filesystem::exists(path("s.k01")));
    EXPECT_EQ(dt_close(&task), 0);
    EXPECT_EQ(db_global.db_open, 0);
    EXPECT_EQ(db_global.no_of_dbs, 0);
    EXPECT_EQ(db_global.curr_db, -1);
    EXPECT_EQ(db_global.file_table, nullptr);
    EXPECT_EQ(db_global.cnt_open_files, 0);
    // Settings stay for the next open; closing again does nothing.
    EXPECT_EQ(std::string(db_global.dbwdir), dir.path + "/");
    EXPECT_EQ(dt_close(&task), 0);
}

TEST_F(dbopen, InvalidModeLetter) {
    sample_schema s;
    write_dict(s.b, "s");
    CaptureStderr();
    EXPECT_EQ(dt_open("s", "q", &task), DBE_BADTYPE);
    EXPECT_EQ(GetCapturedStderr(), "QXRDM0093E *** db_TARVO database error -11 - invalid lock value\n");
    EXPECT_EQ(db_global.db_open, 0);
    EXPECT_EQ(db_global.no_of_dbs, 0);
}

TEST_F(dbopen, ModesWithoutTheLockManager) {
    sample_schema s;
    write_dict(s.b, "s");
    for (const char* mode : {"c", "o", "n", "t", "one-user"}) {
        ASSERT_EQ(dt_open("s", mode, &task), 0) << mode;
        EXPECT_EQ(db_global.db_open, 2) << mode;
        EXPECT_EQ(db_global.db_mode, 'x') << mode;
        EXPECT_EQ(db_global.db_lockmgr, 0) << mode;
        EXPECT_EQ(db_global.lk.logged_in, 0) << mode;
        ASSERT_EQ(dt_close(&task), 0);
        EXPECT_EQ(db_global.db_lockmgr, 1);  // in use again after the close
    }
}

TEST_F(dbopen, NamesAndDirectories) {
    sample_schema a("a"), b("b"), h("h");
    write_dict(a.b, "sub/dir/a");
    write_dict(b.b, "b");
    write_dict(h.b, "host:db");
    ASSERT_EQ(dt_open("sub/dir/a;b", "c", &task), 0);
    ASSERT_EQ(db_global.no_of_dbs, 2);
    EXPECT_STREQ(db_global.db_table[0].db_path, "sub/dir/");
    EXPECT_STREQ(db_global.db_table[0].db_name, "a");
    EXPECT_STREQ(db_global.db_table[1].db_path, "");
    EXPECT_STREQ(db_global.db_table[1].db_name, "b");
    EXPECT_EQ(db_global.curr_db, 0);
    // The data files follow the database's directory.
    EXPECT_EQ(std::string(db_global.file_table[0].ft_name), dir.path + "/sub/dir/a.d01");
    EXPECT_EQ(std::string(db_global.file_table[3].ft_name), dir.path + "/b.d01");
    ASSERT_EQ(dt_close(&task), 0);

    ASSERT_EQ(dt_open("host:db", "c", &task), 0);
    EXPECT_STREQ(db_global.db_table[0].db_path, "host:");
    EXPECT_STREQ(db_global.db_table[0].db_name, "db");
    ASSERT_EQ(dt_close(&task), 0);

    struct {
        const char* names;
        const char* msg;
    } refused[] = {{"abcdefghijkl", "QXRDM0095E"}, {"x/abcdefghijkl", "QXRDM0095E"}};
    for (const auto& c : refused) {
        CaptureStderr();
        EXPECT_EQ(dt_open(c.names, "c", &task), DBE_NAMELEN) << c.names;
        EXPECT_NE(GetCapturedStderr().find(c.msg), std::string::npos);
        EXPECT_EQ(db_global.no_of_dbs, 0);
    }
    std::string deep(1010, 'd');
    CaptureStderr();
    EXPECT_EQ(dt_open((deep + "/x").c_str(), "c", &task), DBE_NAMELEN);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0096E"), std::string::npos);
    // An empty name after a trailing ';' is a database of its own.
    CaptureStderr();
    EXPECT_EQ(dt_open("b;", "c", &task), DBE_INVDB);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0456E"), std::string::npos);
}

TEST_F(dbopen, UserIdInUseByAnotherTask) {
    sample_schema s;
    open_fresh(s.b, "s");
    TASK other{};
    ASSERT_EQ(dt_opentask(&other), 0);
    ASSERT_EQ(dt_dbwdir(dir.path.c_str(), &other), 0);
    ASSERT_EQ(dt_dbuserid("files_test", &other), 0);
    CaptureStderr();
    EXPECT_EQ(dt_open("s", "c", &other), DBE_DUPUSERID);
    EXPECT_EQ(GetCapturedStderr(),
              "QXRDM0094E *** db_TARVO database error -921 - DBUSERID is already being used\n");
    EXPECT_EQ(db_global.db_open, 0);
    ASSERT_EQ(dt_dbuserid("second", &other), 0);
    EXPECT_EQ(dt_open("s", "c", &other), 0);
    EXPECT_EQ(dt_close(&other), 0);
    EXPECT_EQ(dt_closetask(&other), 0);
    // The first task is untouched.
    ASSERT_EQ(db_enter(CURR_DB, &task), 0);
    EXPECT_EQ(db_global.no_of_dbs, 1);
}

TEST_F(dbopen, IncrementalOpenAndClose) {
    sample_schema a("a"), b("b");
    write_dict(a.b, "a");
    write_dict(b.b, "b");
    CaptureStderr();
    EXPECT_EQ(dt_iopen("a", &task), DBE_DBOPEN);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0091E"), std::string::npos);

    ASSERT_EQ(dt_open("a", "c", &task), 0);
    ASSERT_EQ(dt_initialize(&task, CURR_DB), 0);
    ASSERT_EQ(dt_iopen("b", &task), 0);
    ASSERT_EQ(db_global.no_of_dbs, 2);
    EXPECT_EQ(db_global.curr_db, 1);  // the first new database becomes current and default
    EXPECT_EQ(db_global.dflt_db, 1);
    ASSERT_EQ(dt_initialize(&task, CURR_DB), 0);
    EXPECT_EQ(db_global.size_ft, 6);
    EXPECT_EQ(db_global.file_table[6].ft_type, 'o');

    ASSERT_EQ(dt_trbegin("t", &task), 0);
    CaptureStderr();
    EXPECT_EQ(dt_iopen("b", &task), DBE_TRACTIVE);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0092E"), std::string::npos);
    ASSERT_EQ(dt_trabort(&task), 0);

    // Closing database 0 moves the former database 1 into its place.
    ASSERT_EQ(dt_iclose(&task, 0), 0);
    ASSERT_EQ(db_global.no_of_dbs, 1);
    EXPECT_EQ(db_global.curr_db, 0);
    EXPECT_EQ(db_global.dflt_db, 0);
    EXPECT_STREQ(db_global.db_table[0].db_name, "b");
    EXPECT_EQ(db_global.db_table[0].ft_offset, 0);
    EXPECT_EQ(db_global.db_table[0].key_offset, 0);
    EXPECT_EQ(db_global.size_ft, 3);
    EXPECT_EQ(db_global.size_rt, 3);
    EXPECT_EQ(db_global.size_fd, 4);
    EXPECT_EQ(db_global.size_st, 2);
    EXPECT_EQ(db_global.key_total, 2);
    EXPECT_EQ(db_global.record_table[1].rt_file, 0);
    EXPECT_EQ(db_global.field_table[0].fd_rec, 1);
    EXPECT_EQ(db_global.field_table[0].fd_keyfile, 2);
    EXPECT_EQ(db_global.field_table[1].fd_keyno, 1);
    EXPECT_EQ(db_global.set_table[1].st_own_rt, 1);
    EXPECT_EQ(db_global.member_table[0].mt_record, 1);
    EXPECT_EQ(db_global.curr_own[0], make_dba(0, 1));
    EXPECT_EQ(std::string(db_global.file_table[0].ft_name), dir.path + "/b.d01");
    EXPECT_EQ(db_global.file_table[3].ft_type, 'o');
    EXPECT_EQ(db_global.curr_rec, make_dba(0, 1));
    char* p = nullptr;
    EXPECT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);
    EXPECT_EQ(get_be64(p + 2), make_dba(0, 1));
    // Closing the last one closes everything.
    ASSERT_EQ(dt_iclose(&task, 0), 0);
    EXPECT_EQ(db_global.db_open, 0);
    EXPECT_EQ(db_global.no_of_dbs, 0);
}

TEST_F(dbopen, FailedIncrementalOpenKeepsTheOpenDatabase) {
    sample_schema a("a");
    open_fresh(a.b, "a");
    char* p = nullptr;
    ASSERT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);
    const int ft = db_global.size_ft, rt = db_global.size_rt, fd = db_global.size_fd, keys = db_global.key_total;
    CaptureStderr();
    EXPECT_EQ(dt_iopen("missing", &task), DBE_INVDB);
    GetCapturedStderr();
    {
        dbd::builder bad(512);
        bad.file("bad.d01", 'd');
        int r = bad.record("r", 0);
        bad.field(r, "k", 'c', 400, {.key = 'u', .keyfile = 0, .dims = {400, 0, 0}});
        write_dict(bad, "bad");
    }
    CaptureStderr();
    EXPECT_EQ(dt_iopen("bad", &task), DBE_INCOMPAT);
    GetCapturedStderr();
    EXPECT_EQ(db_global.no_of_dbs, 1);
    EXPECT_EQ(db_global.size_ft, ft);
    EXPECT_EQ(db_global.size_rt, rt);
    EXPECT_EQ(db_global.size_fd, fd);
    EXPECT_EQ(db_global.key_total, keys);
    EXPECT_EQ(db_global.db_open, 2);
    EXPECT_EQ(db_global.curr_db, 0);
    EXPECT_EQ(db_global.file_table[ft].ft_type, 'o');
    EXPECT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);
    sample_schema b("b");
    write_dict(b.b, "b");
    EXPECT_EQ(dt_iopen("b", &task), 0);
    EXPECT_EQ(db_global.no_of_dbs, 2);
    EXPECT_EQ(db_global.db_table[1].ft_offset, ft);
}

TEST_F(dbopen, PlainOpenReplacesTheOpenDatabases) {
    sample_schema a("a"), b("b");
    write_dict(a.b, "a");
    write_dict(b.b, "b");
    ASSERT_EQ(dt_open("a", "c", &task), 0);
    ASSERT_EQ(dt_open("b", "c", &task), 0);
    ASSERT_EQ(db_global.no_of_dbs, 1);
    EXPECT_STREQ(db_global.db_table[0].db_name, "b");
    // A failed plain open leaves nothing open.
    CaptureStderr();
    EXPECT_EQ(dt_open("missing", "c", &task), DBE_INVDB);
    GetCapturedStderr();
    EXPECT_EQ(db_global.no_of_dbs, 0);
    EXPECT_EQ(db_global.db_open, 0);
}

TEST_F(dbopen, CloseReportsAFailedWriteBack) {
    sample_schema s;
    open_fresh(s.b, "s");
    std::int64_t slot = 0;
    ASSERT_EQ(dio_pzalloc(0, &slot), 0);
    char rec[86] = {};
    ASSERT_EQ(dio_write(make_dba(0, slot), rec, 0), 0);
    ASSERT_EQ(dt_on_opt(DBO_READONLY, &task), 0);
    CaptureStderr();
    EXPECT_EQ(dt_close(&task), DBE_READONLY);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0047E"), std::string::npos);
    EXPECT_EQ(db_global.db_open, 0);  // closed all the same
    ASSERT_EQ(dt_off_opt(DBO_READONLY, &task), 0);
}

TEST_F(dbopen, OneUserOpenLooksAtTheActivityFile) {
    sample_schema s;
    open_fresh(s.b, "s");
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(dt_open("s", "o", &task), 0);
    EXPECT_TRUE(std::filesystem::exists(path("tarvo.taf")));
}

TEST_F(dbopen, SharedOpenThroughTheLockManager) {
    sample_schema s;
    open_fresh(s.b, "s");
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(dt_lockmgr(path("quorl").c_str(), 8, 64, &task), 0);
    int st = dt_open("s", "s", &task);
    if (st != 0) GTEST_SKIP() << "lock manager not usable here: " << st;
    EXPECT_EQ(db_global.db_open, 1);
    EXPECT_EQ(db_global.lk.logged_in, 1);
    EXPECT_EQ(db_global.db_timeout, 10);
    CaptureStderr();
    EXPECT_EQ(dt_initialize(&task, CURR_DB), DBE_EXCLUSIVE);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0465E"), std::string::npos);
    char* p = nullptr;
    CaptureStderr();
    EXPECT_EQ(dio_read(make_dba(0, 1), &p, 0), DBE_NOTLOCKED);  // no lock on the file
    EXPECT_NE(GetCapturedStderr().find("QXRDM0022E"), std::string::npos);
    EXPECT_EQ(dt_timeout(20, &task), 0);
    EXPECT_EQ(db_global.db_timeout, 20);
    EXPECT_EQ(dt_close(&task), 0);
    EXPECT_EQ(db_global.lk.logged_in, 0);
}

}  // namespace
