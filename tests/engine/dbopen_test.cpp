// Opening and closing databases: modes, names, several databases, user ids,
// incremental open and close, and restoring the task after a failed open.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <vector>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "dbint.h"
#include "engine_testing.h"
#include "lm.h"
#include "taf.h"
#include "engine/record.h"
#include "engine/trans.h"
#include "files_fixture.h"
#include "stored_layout.h"

using namespace files_test;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

class dbopen : public files_fixture {
protected:
    // Creates the sample database's files, then opens it anew in a mode
    // that goes through the lock manager.
    int reopen_through_lock_manager(const sample_schema& s, const char* mode) {
        open_fresh(s.b, "s");
        if (dt_close(&task) != 0) return db_status;
        if (dt_lockmgr(path("quorl").c_str(), 8, 64, &task) != 0) return db_status;
        return dt_open("s", mode, &task);
    }
    // The sample schema's entries, opened with its first file, record,
    // field, set and member entry at the given task-wide indexes and its
    // key numbers from `keys`, point at its own entries.
    static void expect_sample_at(int ft, int rt, int fd, int st, int mt, int keys) {
        const ENGINE_STATE& g = db_global;
        EXPECT_EQ(g.record_table[rt + 1].rt_file, ft);
        EXPECT_EQ(g.record_table[rt + 1].rt_fields, fd);
        EXPECT_EQ(g.record_table[rt + 2].rt_file, ft + 1);
        EXPECT_EQ(g.record_table[rt + 2].rt_fields, fd + 3);
        EXPECT_EQ(g.field_table[fd].fd_rec, rt + 1);
        EXPECT_EQ(g.field_table[fd].fd_keyfile, ft + 2);
        EXPECT_EQ(g.field_table[fd].fd_keyno, keys);
        EXPECT_EQ(g.field_table[fd + 1].fd_keyno, keys + 1);
        EXPECT_EQ(g.field_table[fd + 3].fd_rec, rt + 2);
        EXPECT_EQ(g.set_table[st + 1].st_own_rt, rt + 1);
        EXPECT_EQ(g.set_table[st + 1].st_members, mt + 1);
        EXPECT_EQ(g.member_table[mt].mt_record, rt + 1);
        EXPECT_EQ(g.member_table[mt + 1].mt_record, rt + 2);
        EXPECT_EQ(g.curr_own[st], make_dba(0, 1));
    }
    // A dictionary that the open refuses in its check: a key longer than the
    // engine's key buffers.
    void write_bad_key_dict() {
        dbd::builder bad(512);
        bad.file("bad.d01", 'd');
        int r = bad.record("r", 0);
        bad.field(r, "k", 'c', 400, {.key = 'u', .keyfile = 0, .dims = {400, 0, 0}});
        write_dict(bad, "bad");
    }
};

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
    EXPECT_EQ(GetCapturedStderr(),
              "QXRDM0093E *** db_TARVO database error -11 - invalid lock value\n");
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
    // A directory part of 1,009 characters with its '/' passes this check
    // (the dictionary's path is then too long with the working directory);
    // one of 1,010 is refused by it.
    CaptureStderr();
    EXPECT_EQ(dt_open((std::string(1008, 'd') + "/x").c_str(), "c", &task), DBE_NAMELEN);
    EXPECT_EQ(GetCapturedStderr().find("QXRDM0096E"), std::string::npos);
    CaptureStderr();
    EXPECT_EQ(dt_open((std::string(1009, 'd') + "/x").c_str(), "c", &task), DBE_NAMELEN);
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
    expect_sample_at(0, 0, 0, 0, 0, 0);
    EXPECT_EQ(std::string(db_global.file_table[0].ft_name), dir.path + "/b.d01");
    EXPECT_EQ(db_global.file_table[3].ft_type, 'o');
    EXPECT_EQ(db_global.curr_rec, make_dba(0, 1));
    char* p = nullptr;
    EXPECT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);
    EXPECT_EQ(stored::addr_at(p + 2), stored::addr(0, 1));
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
    const int ft = db_global.size_ft, rt = db_global.size_rt, fd = db_global.size_fd,
              keys = db_global.key_total;
    CaptureStderr();
    EXPECT_EQ(dt_iopen("missing", &task), DBE_INVDB);
    GetCapturedStderr();
    write_bad_key_dict();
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
    int st = reopen_through_lock_manager(s, "s");
    ASSERT_EQ(st, 0) << "the open through the lock manager failed";
    EXPECT_EQ(db_global.db_open, 1);
    EXPECT_EQ(db_global.lk.logged_in, 1);
    EXPECT_EQ(db_global.db_timeout, 10);
    CaptureStderr();
    EXPECT_EQ(dt_initialize(&task, CURR_DB), DBE_EXCLUSIVE);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0465E"), std::string::npos);
    CaptureStderr();
    EXPECT_EQ(dt_initfile(0, &task, CURR_DB), DBE_EXCLUSIVE);  // no write lock on the file
    EXPECT_NE(GetCapturedStderr().find("QXRDM0468E"), std::string::npos);
    char* p = nullptr;
    CaptureStderr();
    EXPECT_EQ(dio_read(make_dba(0, 1), &p, 0), DBE_NOTLOCKED);  // no lock on the file
    EXPECT_NE(GetCapturedStderr().find("QXRDM0022E"), std::string::npos);
    EXPECT_EQ(dt_timeout(20, &task), 0);
    EXPECT_EQ(db_global.db_timeout, 20);
    EXPECT_EQ(dt_close(&task), 0);
    EXPECT_EQ(db_global.lk.logged_in, 0);
}

TEST_F(dbopen, ExclusiveOpenAndConflictsThroughTheLockManager) {
    sample_schema s;
    int st = reopen_through_lock_manager(s, "x");
    ASSERT_EQ(st, 0) << "the open through the lock manager failed";
    EXPECT_EQ(db_global.db_open, 2);
    EXPECT_EQ(db_global.db_mode, 'x');
    EXPECT_EQ(db_global.db_lockmgr, 1);
    EXPECT_EQ(db_global.lk.logged_in, 1);

    // Another user of the lock manager is refused with status 5 and no line.
    TASK other{};
    ASSERT_EQ(dt_opentask(&other), 0);
    ASSERT_EQ(dt_dbwdir(dir.path.c_str(), &other), 0);
    ASSERT_EQ(dt_dbuserid("other", &other), 0);
    ASSERT_EQ(dt_lockmgr(path("quorl").c_str(), 8, 64, &other), 0);
    CaptureStderr();
    CaptureStdout();
    EXPECT_EQ(dt_open("s", "s", &other), DBS_UNAVAIL);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(db_global.db_open, 0);
    EXPECT_EQ(db_global.no_of_dbs, 0);
    EXPECT_EQ(db_global.lk.logged_in, 0);
    ASSERT_EQ(dt_closetask(&other), 0);

    // The same database opened twice in one task: -48 (message 101), and
    // the task keeps the database it had.
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(dt_open("s", "s", &task), 0);
    CaptureStderr();
    CaptureStdout();
    EXPECT_EQ(dt_iopen("s", &task), DBE_NOTCLOSED);
    GetCapturedStdout();
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("QXRDM0101E *** db_TARVO database error -48 - database not closed"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("QXRDM0009E"), std::string::npos) << err;  // no stray close
    EXPECT_EQ(db_global.no_of_dbs, 1);
    EXPECT_EQ(db_global.db_open, 1);
    EXPECT_EQ(db_global.size_ft, 3);
    EXPECT_EQ(db_global.lk.logged_in, 1);
    EXPECT_EQ(dt_close(&task), 0);

    // Named twice in one open list: the second entry is the same file too.
    CaptureStderr();
    CaptureStdout();
    EXPECT_EQ(dt_open("s;s", "s", &task), DBE_NOTCLOSED);
    GetCapturedStdout();
    err = GetCapturedStderr();
    EXPECT_NE(err.find("QXRDM0101E"), std::string::npos) << err;
    EXPECT_EQ(db_global.no_of_dbs, 0);
    EXPECT_EQ(db_global.db_open, 0);
}

// A failed open closes the files it opened and nothing else: the file-table
// entries it added are closed files until their names are known, never
// holders of descriptor 0.
TEST_F(dbopen, FailedOpensLeaveForeignDescriptorsAlone) {
    int null_fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    if (::fcntl(0, F_GETFD) == -1) {
        ASSERT_EQ(::dup2(null_fd, 0), 0);
    }
    sample_schema a("a");
    open_fresh(a.b, "a");
    ASSERT_EQ(dt_close(&task), 0);

    // A first open that fails after the dictionary was read.
    ASSERT_EQ(dt_renfile("a", 7, "x.d01", &task), 0);
    CaptureStderr();
    EXPECT_EQ(dt_open("a", "c", &task), DBE_RENAME);
    GetCapturedStderr();
    ASSERT_EQ(dt_renclean(&task), 0);
    EXPECT_NE(::fcntl(0, F_GETFD), -1);
    EXPECT_NE(::fcntl(null_fd, F_GETFD), -1);
    EXPECT_EQ(db_global.cnt_open_files, 0);

    // An incremental open that fails in the dictionary check.
    ASSERT_EQ(dt_open("a", "c", &task), 0);
    char* p = nullptr;
    ASSERT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);
    const int open_files = db_global.cnt_open_files;
    write_bad_key_dict();
    CaptureStderr();
    EXPECT_EQ(dt_iopen("bad", &task), DBE_INCOMPAT);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err.find("dio_close()"), std::string::npos) << err;
    EXPECT_NE(::fcntl(0, F_GETFD), -1);
    EXPECT_NE(::fcntl(null_fd, F_GETFD), -1);
    EXPECT_EQ(db_global.cnt_open_files, open_files);
    EXPECT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);
    ::close(null_fd);
}

TEST_F(dbopen, JournalingActivityFileNeedsTheLockManager) {
    sample_schema s;
    open_fresh(s.b, "s");
    ASSERT_EQ(dt_close(&task), 0);
    // An activity file left by a journaling run, naming a log.
    std::vector<unsigned char> taf = read_file(path("tarvo.taf"));
    ASSERT_EQ(taf.size(), static_cast<std::size_t>(TAF_FILE_SIZE));
    const std::uint16_t state = TAF_STATE_JOURNAL;
    std::memcpy(taf.data(), &state, sizeof state);
    const char log[] = "ghost.log";
    const std::uint16_t sum = taf_checksum(log);
    std::memcpy(taf.data() + TAF_HEAD, &sum, sizeof sum);
    std::memcpy(taf.data() + TAF_HEAD + 2, log, sizeof log);
    std::ofstream(path("tarvo.taf"), std::ios::binary)
        .write(reinterpret_cast<const char*>(taf.data()), static_cast<std::streamsize>(taf.size()));

    for (const char* mode : {"o", "n", "t"}) {
        CaptureStderr();
        EXPECT_EQ(dt_open("s", mode, &task), DBE_NOLOCKMGR) << mode;
        EXPECT_EQ(GetCapturedStderr(),
                  "QXRDM0098E *** db_TARVO database error -920 - no lock manager is installed: "
                  "Roll forward recovery needed may be needed\n")
            << mode;
        EXPECT_EQ(db_global.db_open, 0);
        EXPECT_EQ(db_global.no_of_dbs, 0);
    }
    // Mode c does not look at the activity file.
    EXPECT_EQ(dt_open("s", "c", &task), 0);
}

// In shared mode the pages of static files stay cached across a drop; an
// incremental close renumbers the later databases' files, so the closed
// database's pages must not answer for the file that takes over its number.
TEST_F(dbopen, IncrementalCloseInSharedModeForgetsRenumberedPages) {
    dbd::builder a(512), b(512);
    int af = a.file("a.d01", 'd', 0, true), ak = a.file("a.k01", 'k');
    int ax = a.record("x", af);
    a.field(ax, "n", 'i', 0, {.key = 'u', .keyfile = ak});
    a.system_record(af);  // record type 1 of a
    int bf = b.file("b.d01", 'd', 0, true), bk = b.file("b.k01", 'k');
    b.system_record(bf);  // record type 0 of b
    int bx = b.record("x", bf);
    b.field(bx, "n", 'i', 0, {.key = 'u', .keyfile = bk});
    write_dict(a, "a");
    write_dict(b, "b");
    ASSERT_EQ(dt_open("a;b", "c", &task), 0);
    ASSERT_EQ(dt_initialize(&task, 0), 0);
    ASSERT_EQ(dt_initialize(&task, 1), 0);
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(dt_lockmgr(path("quorl").c_str(), 8, 64, &task), 0);
    int st = dt_open("a;b", "s", &task);
    ASSERT_EQ(st, 0) << "the open through the lock manager failed";

    char* p = nullptr;
    ASSERT_EQ(db_enter(0, &task), 0);
    ASSERT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);  // a's system record, a static file
    EXPECT_EQ(get_be16(p), 1);
    ASSERT_EQ(dt_iclose(&task, 0), 0);
    ASSERT_EQ(db_global.no_of_dbs, 1);
    ASSERT_EQ(db_enter(0, &task), 0);
    ASSERT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);  // now b's, file number 0 too
    EXPECT_EQ(get_be16(p), 0);
    EXPECT_EQ(dt_close(&task), 0);
}

TEST_F(dbopen, ClosingTheMiddleDatabaseRenumbersTheLater) {
    sample_schema a("a"), b("b"), c("c");
    write_dict(a.b, "a");
    write_dict(b.b, "b");
    write_dict(c.b, "c");
    ASSERT_EQ(dt_open("a;b;c", "c", &task), 0);
    for (int dbn = 0; dbn < 3; ++dbn) ASSERT_EQ(dt_initialize(&task, dbn), 0);
    ASSERT_EQ(db_enter(2, &task), 0);
    db_global.curr_rec = make_dba(1, 4);  // c's current record, saved while another is current

    ASSERT_EQ(dt_iclose(&task, 1), 0);
    const ENGINE_STATE& g = db_global;
    ASSERT_EQ(g.no_of_dbs, 2);
    EXPECT_STREQ(g.db_table[1].db_name, "c");
    EXPECT_EQ(g.db_table[1].ft_offset, 3);
    EXPECT_EQ(g.db_table[1].rt_offset, 3);
    EXPECT_EQ(g.db_table[1].fd_offset, 4);
    EXPECT_EQ(g.db_table[1].st_offset, 2);
    EXPECT_EQ(g.db_table[1].key_offset, 2);
    EXPECT_EQ(g.size_ft, 6);
    EXPECT_EQ(g.key_total, 4);
    EXPECT_EQ(g.file_table[6].ft_type, 'o');
    EXPECT_EQ(std::string(g.file_table[3].ft_name), dir.path + "/c.d01");
    // c's entries point at c's own entries again.
    expect_sample_at(3, 3, 4, 2, 2, 2);
    // The closed database was current: database 0 takes its place.
    EXPECT_EQ(g.curr_db, 0);
    EXPECT_EQ(g.dflt_db, 0);
    EXPECT_EQ(g.curr_rec, make_dba(0, 1));
    // c is reached as database 1 and kept its current record.
    ASSERT_EQ(db_enter(1, &task), 0);
    EXPECT_EQ(db_global.curr_rec, make_dba(1, 4));
    char* p = nullptr;
    ASSERT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);
    EXPECT_EQ(stored::addr_at(p + 2), stored::addr(0, 1));
    EXPECT_EQ(std::string(db_global.file_table[db_global.curr_db_table->ft_offset].ft_name),
              dir.path + "/c.d01");
}

}  // namespace

TEST_F(dbopen, ClosingATaskReleasesItsPendingRenames) {
    // Renames asked for and never used by an open must go with the task;
    // the leak checker of the sanitizer build holds this test to it.
    TASK other{};
    ASSERT_EQ(dt_opentask(&other), 0);
    ASSERT_EQ(dt_renfile("s", 0, "elsewhere.dat", &other), 0);
    ASSERT_EQ(dt_renfile("s", 1, "elsewhere.key", &other), 0);
    EXPECT_EQ(dt_closetask(&other), 0);
}

// ---- Hostile folders and a full disk -----------------------------------------------------

// A link planted under the name of an engine file (here to a file the test
// owns) is never followed, whether the open or the first use of the file
// meets it: the link's target keeps its bytes.
TEST_F(dbopen, LinksPlantedUnderEngineFileNamesAreNotFollowed) {
    const char* names[] = {"s.k01", "s.d01", "quorl", "quorl.lck", "tarvo.taf"};
    scratch_dir elsewhere;
    const std::string victim = elsewhere.path + "/victim";
    const std::vector<unsigned char> bytes(4096, 'v');
    for (const char* name : names) {
        SCOPED_TRACE(name);
        sample_schema s;
        open_fresh(s.b, "s");
        ASSERT_EQ(dt_close(&task), 0);
        std::filesystem::remove_all(path(name));
        write_file(victim, bytes);
        ASSERT_EQ(::symlink(victim.c_str(), path(name).c_str()), 0);
        CaptureStderr();
        CaptureStdout();
        int st = 0;
        if (dt_lockmgr(path("quorl").c_str(), 8, 64, &task) == 0 &&
            (st = dt_open("s", "s", &task)) == 0) {
            LOCK_REQUEST req[2] = {{10001, 'w'}, {20000, 'w'}};
            st = dt_lock(2, req, &task, CURR_DB);
            if (st == 0) st = dt_trbegin("t", &task);
            if (st == 0) {
                // Every file of the database changed, so every one is opened.
                std::int32_t id = 7;
                char rec[64] = {};
                std::memcpy(rec, &id, sizeof id);
                st = dt_fillnew(10001, rec, &task, CURR_DB);
                if (st == 0) st = dt_trend(&task);
            }
        }
        GetCapturedStdout();
        std::string err = GetCapturedStderr();
        EXPECT_NE(st, 0) << err;
        dt_close(&task);
        EXPECT_EQ(read_file(victim), bytes);
        std::filesystem::remove(path(name));
    }
}

// A database folder that every user may write is refused before anything
// in it is opened, with a message saying so; the owner's own folder and a
// folder its group may write (a storage shared by a group) open.
TEST_F(dbopen, AFolderEveryUserMayWriteIsRefused) {
    sample_schema s;
    open_fresh(s.b, "s");
    ASSERT_EQ(dt_close(&task), 0);
    for (mode_t mode : {0777, 0702, 01777, 0757}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(dir.path.c_str(), mode), 0);
        CaptureStderr();
        EXPECT_EQ(dt_open("s", "o", &task), DBE_NOFILE);
        std::string err = GetCapturedStderr();
        EXPECT_NE(err.find("QXRDM0717E"), std::string::npos) << err;
        EXPECT_NE(err.find("the folder " + dir.path + " of "), std::string::npos) << err;
        EXPECT_NE(err.find("is writable by every user"), std::string::npos) << err;
        EXPECT_EQ(db_global.no_of_dbs, 0);
    }
    for (mode_t mode : {0755, 0775, 02770, 0700}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(dir.path.c_str(), mode), 0);
        EXPECT_EQ(dt_open("s", "o", &task), 0);
        EXPECT_EQ(dt_close(&task), 0);
    }
}

// The lock segment on a file system that cannot hold it: the login answers
// a status and the process lives (the segment used to be mapped over a
// size change alone, and its first write ended the process with SIGBUS).
TEST_F(dbopen, ALockSegmentThatDoesNotFitIsAStatus) {
    const small_disk_run run = run_on_small_disk(
        &task, dir.path, 512, 0, [](TASK* task, const std::string& dir, int) -> int {
            sample_schema s;
            if (s.b.write(dir + "/s.dbd") != 0) return 10;
            if (dt_open("s", "c", task) != 0 || dt_initialize(task, CURR_DB) != 0) return 11;
            if (dt_close(task) != 0) return 12;
            // Filled to the page where the segment no longer fits.
            const std::int64_t need = lm_segment_size(8, LM_FILES, 64);
            const long page = ::sysconf(_SC_PAGESIZE);
            int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
            std::vector<char> chunk(static_cast<std::size_t>(page), 'x');
            while (::write(fd, chunk.data(), chunk.size()) > 0) {
            }
            if (errno != ENOSPC) return 13;
            const off_t full = ::lseek(fd, 0, SEEK_END);
            if (::ftruncate(fd, full - (need / page) * page) != 0) return 14;
            ::close(fd);
            if (dt_lockmgr((dir + "/quorl").c_str(), 8, 64, task) != 0) return 15;
            int st = dt_open("s", "s", task);
            std::fprintf(stderr, "status %d\n", st);
            if (st == 0) return 16;
            // Room for the segment: the same open goes through.
            fd = ::open((dir + "/filler").c_str(), O_WRONLY);
            if (::ftruncate(fd, 0) != 0) return 17;
            ::close(fd);
            st = dt_open("s", "s", task);
            dt_close(task);
            return st == 0 ? 0 : 18;
        });
    if (run.rc == 77) GTEST_SKIP() << "no file system of a test's own can be mounted here";
    EXPECT_EQ(run.rc, 0) << run.err;
    EXPECT_NE(run.err.find("Unable to extend quorl file: No space left on device"),
              std::string::npos)
        << run.err;
}
