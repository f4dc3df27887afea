// Settings of a task, the environment at the first open, the path rules and
// the country table.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "dbint.h"
#include "engine/trans.h"
#include "files_fixture.h"

using namespace files_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Checks how a task's settings reach the engine: a test sets them through the dt_ calls or the
// process environment, then compares returned statuses, text on stderr and the fields of the
// global db_global. The fixture's task is the one in use unless a test opens a second one.
// Settings have to be in place before dt_open, because the setters tried here refuse while a
// database is open. The path tests call the name-building functions directly, with the working
// directory as their shared input. The environment outlives a test, so TearDown removes the
// variables before the base clean-up; one left behind would feed the next test's dt_open.
class dbset : public files_fixture {
protected:
    void TearDown() override {
        for (const char* v :
             {"DBDPATH", "DBFPATH", "DBWDIR", "CTBPATH", "DBUSERID", "DBLOG", "DBTAF", "LOCKMGR"})
            ::unsetenv(v);
        files_fixture::TearDown();
    }
};

using setter = int (*)(const char*, TASK*);

// One setter with its length limit, counted in characters without the terminator.
struct limit_case {
    const char* name;
    setter fn;
    std::size_t longest_ok;   // characters accepted
    const char* stored_tail;  // what the stored value ends with for the longest
};

// Probes each limit from both sides: one character over is refused with DBE_NAMELEN, and exactly
// the limit is accepted. The refused call comes first, so the values checked after the loop are
// those of the accepted calls.
TEST_F(dbset, SetterLengthLimits) {
    const limit_case cases[] = {
        {"dt_dbdpath", dt_dbdpath, 1020, "a"},
        {"dt_dbwdir", dt_dbwdir, 1023, "a/"},
        {"dt_dblog", dt_dblog, 1013, "a"},
        // A directory without its '/' must leave room for it.
        {"dt_ctbpath", dt_ctbpath, 1023, "a/"},
    };
    for (const limit_case& c : cases) {
        std::string ok(c.longest_ok, 'a'), too_long(c.longest_ok + 1, 'a');
        CaptureStderr();
        EXPECT_EQ(c.fn(too_long.c_str(), &task), DBE_NAMELEN) << c.name;
        EXPECT_NE(GetCapturedStderr().find("error -35 - database, path or file name too long"),
                  std::string::npos);
        EXPECT_EQ(c.fn(ok.c_str(), &task), 0) << c.name;
    }
    // The 1023 accepted characters plus the added '/' make 1024, which puts the '/' at index 1023.
    EXPECT_EQ(std::strlen(db_global.dbwdir), 1024u);
    EXPECT_EQ(db_global.dbwdir[1023], '/');
    EXPECT_EQ(std::strlen(db_global.ctbpath), 1024u);
    // A country-table directory already ending in '/' may use the whole buffer.
    std::string full(1023, 'c');
    // 1023 characters and the '/' make 1024, one more than the table's limit for a directory
    // without the slash. It fits because nothing has to be added.
    full += '/';
    EXPECT_EQ(dt_ctbpath(full.c_str(), &task), 0);
    // A country-table directory ending in ':' gets no '/', while "/w" below is completed to "/w/".
    EXPECT_EQ(dt_ctbpath("host:", &task), 0);
    EXPECT_STREQ(db_global.ctbpath, "host:");
    EXPECT_EQ(dt_dbwdir("/w", &task), 0);
    EXPECT_STREQ(db_global.dbwdir, "/w/");
}

// The setters share the status DBE_DBOPEN, so the message number is what tells which of them
// refused. The value "x" is short and well formed, leaving the open database as the reason for the
// refusal.
TEST_F(dbset, SettersRefusedWhileOpen) {
    sample_schema s;
    open_fresh(s.b, "s");
    struct {
        setter fn;
        const char* msg;
    } cases[] = {{dt_dbdpath, "QXRDM0163E"},
                 {dt_dbwdir, "QXRDM0165E"},
                 {dt_dblog, "QXRDM0088E"},
                 {dt_dbuserid, "QXRDM0085E"},
                 {dt_ctbpath, "QXRDM0352E"}};
    for (const auto& c : cases) {
        CaptureStderr();
        EXPECT_EQ(c.fn("x", &task), DBE_DBOPEN);
        EXPECT_NE(GetCapturedStderr().find(c.msg), std::string::npos) << c.msg;
    }
}

// Letters, digits and '_' pass. A '-' and a byte outside ASCII give the same status but different
// messages, and an empty id is accepted.
TEST_F(dbset, UserIds) {
    struct {
        const char* id;
        int status;
        const char* msg;
    } cases[] = {{"Abc_123", 0, nullptr},
                 {"a-b", DBE_BADUSERID, "QXRDM0083E"},
                 {"a\xc3\xa9", DBE_BADUSERID, "QXRDM0084E"},
                 {"", 0, nullptr}};
    for (const auto& c : cases) {
        CaptureStderr();
        EXPECT_EQ(dt_dbuserid(c.id, &task), c.status) << c.id;
        std::string err = GetCapturedStderr();
        // A null msg stands for a row that must print nothing at all.
        if (c.msg)
            EXPECT_NE(err.find(c.msg), std::string::npos);
        else
            EXPECT_EQ(err, "");
    }
    // An id that is too long is cut, not refused as a path would be: of 2000 characters 1024 are
    // kept and the status is 0.
    std::string huge(2000, 'u');
    EXPECT_EQ(dt_dbuserid(huge.c_str(), &task), 0);
    EXPECT_EQ(std::strlen(db_global.dbuserid), 1024u);

    CaptureStderr();
    // dt_checkid returns the same status as dt_dbuserid for a malformed id but prints no message.
    EXPECT_EQ(dt_checkid("bad id", &task), DBE_BADUSERID);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(dt_checkid("fine", &task), 0);
}

// The fixture's task has a database open under the id "files_test". Another task may still take
// that id; it is dt_checkid that reports the clash, and it returns 0 once the id differs.
TEST_F(dbset, CheckIdSeesAnotherTasksOpenDatabase) {
    sample_schema s;
    open_fresh(s.b, "s");
    TASK other{};
    ASSERT_EQ(dt_opentask(&other), 0);
    ASSERT_EQ(dt_dbuserid("files_test", &other), 0);
    EXPECT_EQ(dt_checkid("files_test", &other), DBS_DUPLICATE);
    ASSERT_EQ(dt_dbuserid("someone_else", &other), 0);
    EXPECT_EQ(dt_checkid("someone_else", &other), 0);
    ASSERT_EQ(dt_closetask(&other), 0);
}

TEST_F(dbset, PageCacheSizes) {
    // Sizes can be changed only while no cache exists, so a cache left by an earlier test would
    // spoil the calls below.
    ASSERT_EQ(dbpg_table, nullptr);
    // Small values are raised to the minimum instead of refused: 4 and 1 become 8 and 2. The 20
    // asked for next is above the minimum and is kept.
    EXPECT_EQ(d_setpages(4, 1), 0);
    EXPECT_EQ(db_pgtab_sz, 8);
    EXPECT_EQ(ix_pgtab_sz, 2);
    EXPECT_EQ(d_setpages(20, 5), 0);
    EXPECT_EQ(db_pgtab_sz, 20);
    sample_schema s;
    open_fresh(s.b, "s");
    CaptureStderr();
    // A refused call must leave the sizes alone, hence the check for 20 afterwards.
    EXPECT_EQ(d_setpages(30, 6), DBE_SETPAGES);
    EXPECT_EQ(GetCapturedStderr(), "QXRDM0006E *** db_TARVO database error -20 - error in "
                                   "d_setpages (database open or bad param)\n");
    EXPECT_EQ(db_pgtab_sz, 20);
    ASSERT_EQ(dt_close(&task), 0);
    // Closing the database makes the sizes settable again. They are globals that outlast the test,
    // so this call also replaces the 20 and 5 set above.
    EXPECT_EQ(d_setpages(16, 4), 0);
}

TEST_F(dbset, OpenFileLimit) {
    // Values outside 1 to 255 return success, yet the limit reads 8 afterwards. A caller can't
    // learn from the status that the value was not used.
    for (int bad : {0, 256, -3}) {
        EXPECT_EQ(dt_setfiles(bad, &task), 0);
        EXPECT_EQ(db_global.max_open_files, 8);
    }
    EXPECT_EQ(dt_setfiles(255, &task), 0);
    EXPECT_EQ(db_global.max_open_files, 255);
    sample_schema s;
    open_fresh(s.b, "s");
    char* rec = nullptr;
    ASSERT_EQ(dio_read(make_dba(0, 1), &rec, 0), 0);
    // At least two files must be open here, or a limit of 1 would not lie below the open count.
    ASSERT_GE(db_global.cnt_open_files, 2);
    // Lowering the limit below the open count closes the files first.
    EXPECT_EQ(dt_setfiles(1, &task), 0);
    // The count drops to 0, not to the new limit of 1: the files are closed together and reopened
    // when next needed.
    EXPECT_EQ(db_global.cnt_open_files, 0);
    EXPECT_EQ(db_global.max_open_files, 1);
}

TEST_F(dbset, OptionsAndCountryTable) {
    EXPECT_EQ(db_global.dboptions, 3);
    // Setting DBO_IGNORECASE builds the country table even with no database open. The option bits
    // add to the initial 3, giving 3 + 4 + 8 + 16 = 31; clearing trace and ignore-case later
    // leaves 19.
    ASSERT_EQ(dt_on_opt(DBO_TRACE | DBO_IGNORECASE | DBO_SYNC, &task), 0);
    EXPECT_EQ(trlog_flag, 1);
    ASSERT_NE(db_global.ctbl, nullptr);
    EXPECT_EQ(db_global.ctbl[static_cast<unsigned char>('a')].sort_as1, 'A');
    EXPECT_EQ(db_global.ctbl[static_cast<unsigned char>('z')].sort_as1, 'Z');
    // Only the lower-case letters are mapped, so the entry for 'A' stays zero.
    EXPECT_EQ(db_global.ctbl[static_cast<unsigned char>('A')].sort_as1, 0);
    EXPECT_EQ(db_global.dboptions, 3 | 0x4 | 0x8 | 0x10);
    ASSERT_EQ(dt_off_opt(DBO_TRACE | DBO_IGNORECASE, &task), 0);
    EXPECT_EQ(trlog_flag, 0);
    // Clearing the option keeps the table and makes 'a' sort as itself again.
    EXPECT_EQ(db_global.ctbl[static_cast<unsigned char>('a')].sort_as1, 'a');
    EXPECT_EQ(db_global.dboptions, 3 | 0x10);

    CaptureStderr();
    // A sort text of three characters is refused. The two of "QR" below are split over sort_as1
    // and sort_as2.
    EXPECT_EQ(dt_mapchar('x', 'y', "ABC", 1, &task), DBE_CTBSORT);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0391E"), std::string::npos);
    ASSERT_EQ(dt_mapchar('x', 'y', "QR", 7, &task), 0);
    EXPECT_EQ(db_global.ctbl[static_cast<unsigned char>('x')].out_chr, 'y');
    EXPECT_EQ(db_global.ctbl[static_cast<unsigned char>('x')].sort_as1, 'Q');
    EXPECT_EQ(db_global.ctbl[static_cast<unsigned char>('x')].sort_as2, 'R');
    EXPECT_EQ(db_global.ctbl[static_cast<unsigned char>('x')].sub_sort, 7);
    ctbl_free();  // no database was opened, so no close frees it
}

TEST_F(dbset, CountryTableFileAtOpen) {
    std::filesystem::create_directories(path("ctb"));
    {
        // The enclosing block closes the stream, so the text is in the file before dt_open reads
        // it. A line holds the character, its output character, the sub-sort number and the sort
        // text; one line ends in CR LF to show that both endings are read.
        std::ofstream f(path("ctb/tarvo.ctb"), std::ios::binary);
        f << "a,A,1,AB\r\n"
          << "ignorecase\n"
          << "b,B,300,C\n"
          << "\n"
          << "c,C,1,D\n";  // after the empty line: not read
    }
    ASSERT_EQ(dt_ctbpath(path("ctb").c_str(), &task), 0);
    sample_schema s;
    open_fresh(s.b, "s");
    ASSERT_NE(db_global.ctbl, nullptr);
    EXPECT_EQ(db_global.ctbl_activ, 1);
    const CNTRY_TBL& a = db_global.ctbl[static_cast<unsigned char>('a')];
    EXPECT_EQ(a.out_chr, 'A');
    EXPECT_EQ(a.sort_as1, 'A');
    EXPECT_EQ(a.sort_as2, 'B');
    EXPECT_EQ(a.sub_sort, 1);
    const CNTRY_TBL& b = db_global.ctbl[static_cast<unsigned char>('b')];
    EXPECT_EQ(b.out_chr, 'B');
    // The sub-sort value keeps its low byte: 300 - 256 = 44.
    EXPECT_EQ(b.sub_sort, 300 & 0xFF);
    // The bare word "ignorecase" in the file turns the option on, as dt_on_opt would.
    EXPECT_NE(db_global.dboptions & DBO_IGNORECASE, 0);
    EXPECT_EQ(db_global.ctbl[static_cast<unsigned char>('c')].out_chr, 0);
    // The table goes with the databases.
    ASSERT_EQ(dt_close(&task), 0);
    EXPECT_EQ(db_global.ctbl, nullptr);
}

// The file reader is more lenient than dt_mapchar, which refuses three characters: "XYZ" loses its
// 'Z' and 'Y' becomes the second sort character.
TEST_F(dbset, CountrySortTextIsCutToTwo) {
    {
        std::ofstream f(path("tarvo.ctb"));
        f << "a,A,1,AB\nb,B,2,XYZ\n";  // the second sort text is cut to two characters by the format
    }
    ASSERT_EQ(dt_ctbpath(dir.path.c_str(), &task), 0);
    sample_schema s;
    // Writing the dictionary alone is enough for dt_open; the data files are not needed until they
    // are accessed.
    write_dict(s.b, "s");
    EXPECT_EQ(dt_open("s", "c", &task), 0);
    EXPECT_EQ(db_global.ctbl[static_cast<unsigned char>('b')].sort_as2, 'Y');
}

TEST_F(dbset, EnvironmentAtFirstOpen) {
    sample_schema s;
    write_dict(s.b, "s");
    std::filesystem::create_directories(path("taf"));
    // The '/' at the end is required, since a DBTAF value without one is refused with DBE_TAFERR.
    std::string taf = path("taf") + "/";
    ::setenv("DBTAF", taf.c_str(), 1);
    ::setenv("LOCKMGR", "/run/lm", 1);
    ASSERT_EQ(dt_open("s", "c", &task), 0);
    EXPECT_EQ(db_global.dbtaf, taf + "tarvo.taf");
    EXPECT_EQ(db_global.dbtjf, taf + "tarvo.tjf");
    EXPECT_EQ(db_global.dbtcf, taf + "tarvo.tcf");
    EXPECT_STREQ(db_global.lockmgrn, "/run/lm");
    EXPECT_STREQ(db_global.dbuserid, "files_test");
}

// Most lengths lie just past a limit. CTBPATH is stricter than its setter: 1023 characters without
// a '/' pass dt_ctbpath but are refused here.
TEST_F(dbset, EnvironmentRefusals) {
    sample_schema s;
    write_dict(s.b, "s");
    struct {
        const char* var;
        std::string value;
        int status;
        const char* msg;
    } cases[] = {
        {"DBTAF", "/no/slash", DBE_TAFERR, "QXRDM0481E"},
        {"DBLOG", std::string(1014, 'l'), DBE_NAMELEN, "QXRDM0480E"},
        {"DBWDIR", std::string(1024, 'w'), DBE_NAMELEN, "QXRDM0474E"},
        {"LOCKMGR", std::string(1024, 'm'), DBE_NAMELEN, "QXRDM0479E"},
        {"DBDPATH", std::string(2046, 'p'), DBE_NAMELEN, "QXRDM0472E"},
        {"DBFPATH", std::string(2049, 'p'), DBE_NAMELEN, "QXRDM0473E"},
        // The '/' that is added counts.
        {"CTBPATH", std::string(1023, 'c'), DBE_NAMELEN, "QXRDM0475E"},
    };
    for (const auto& c : cases) {
        // A new task for each row keeps settings left by one refused open from reaching the next.
        TASK t{};
        ASSERT_EQ(dt_opentask(&t), 0);
        ASSERT_EQ(dt_dbuserid("u1", &t), 0);
        // The DBWDIR row skips the call, because there the working directory has to come from the
        // environment.
        if (std::strcmp(c.var, "DBWDIR") != 0) {
            ASSERT_EQ(dt_dbwdir(dir.path.c_str(), &t), 0);
        }
        ::setenv(c.var, c.value.c_str(), 1);
        CaptureStderr();
        EXPECT_EQ(dt_open("s", "c", &t), c.status) << c.var;
        EXPECT_NE(GetCapturedStderr().find(c.msg), std::string::npos) << c.var;
        // A refused open must leave no database counted as open, and the task must still close
        // normally.
        EXPECT_EQ(db_global.db_open, 0);
        ::unsetenv(c.var);
        ASSERT_EQ(dt_closetask(&t), 0);
    }
}

// DBLOG is held to what dt_dblog accepts; a name that fits is the overflow
// file's name, and one that would not fit with the working directory in
// front is refused by the overflow set-up, never cut or copied past its
// buffer.
TEST_F(dbset, OverflowNameFromDBLOG) {
    sample_schema s;
    write_dict(s.b, "s");
    ::setenv("DBLOG", "ov/", 1);
    ASSERT_EQ(dt_open("s", "c", &task), 0);
    EXPECT_STREQ(db_global.dblog, "ov/");
    // The overflow file's entry sits at index size_ft, right after the database files. With DBLOG
    // ending in '/', its name is the working directory, DBLOG, the user id and ".log".
    EXPECT_EQ(std::string(db_global.file_table[db_global.size_ft].ft_name),
              dir.path + "/ov/files_test.log");
    ASSERT_EQ(dt_close(&task), 0);
    ::unsetenv("DBLOG");

    TASK t{};
    ASSERT_EQ(dt_opentask(&t), 0);
    ASSERT_EQ(dt_dbuserid("u3", &t), 0);
    ASSERT_EQ(dt_dbwdir(dir.path.c_str(), &t), 0);
    // 1013 characters pass the length check on DBLOG itself, so the refusal comes from the joined
    // name, which also holds the working directory.
    std::string longest(1013, 'l');
    ::setenv("DBLOG", longest.c_str(), 1);
    CaptureStderr();
    EXPECT_EQ(dt_open("s", "c", &t), DBE_NAMELEN);
    EXPECT_NE(GetCapturedStderr().find("error -35 - database, path or file name too long"),
              std::string::npos);
    // The value is stored whole, which shows that it was accepted first and that the refusal came
    // later.
    EXPECT_EQ(std::string(db_global.dblog), longest);
    EXPECT_EQ(db_global.db_open, 0);
    ASSERT_EQ(dt_closetask(&t), 0);
}

TEST_F(dbset, UserIdRequiredWithTheLockManager) {
    sample_schema s;
    write_dict(s.b, "s");
    // An empty id clears the one in force, so the open has to find another source for it.
    ASSERT_EQ(dt_dbuserid("", &task), 0);
    ::unsetenv("DBUSERID");
    CaptureStderr();
    EXPECT_EQ(dt_open("s", "s", &task), DBE_USERID);
    EXPECT_EQ(GetCapturedStderr(),
              "QXRDM0476E *** db_TARVO database error -34 - unspecified or duplicate user id\n");
    // Without the lock manager the id defaults.
    ASSERT_EQ(dt_open("s", "o", &task), 0);
    EXPECT_STREQ(db_global.dbuserid, "tarvo");
    // The database must be closed before the id changes, as dt_dbuserid refuses while one is open.
    ASSERT_EQ(dt_close(&task), 0);
    // An id from the environment is checked too.
    ASSERT_EQ(dt_dbuserid("", &task), 0);
    ::setenv("DBUSERID", "no good", 1);
    CaptureStderr();
    EXPECT_EQ(dt_open("s", "o", &task), DBE_BADUSERID);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0477E"), std::string::npos);
}

// ---- Path rules --------------------------------------------------------------------

TEST_F(dbset, PathListElements) {
    // Elements count from 0 and come back with a '/' added where missing. An index past the end
    // repeats the last element, so "d1;d2" at 2 gives "d2/", but if the last one is empty, as in
    // "d1;", the result is null.
    struct {
        const char* list;
        int n;
        const char* want;  // null: none
    } cases[] = {
        {"d1;d2", 0, "d1/"},    {"d1;d2", 1, "d2/"},  {"d1;d2", 2, "d2/"}, {"d1/;d2", 0, "d1/"},
        {"d1;", 0, "d1/"},      {"d1;", 1, nullptr},  {"d1;", 5, nullptr}, {"", 0, nullptr},
        {"d1;;d3", 1, nullptr}, {"d1;;d3", 2, "d3/"},
    };
    for (const auto& c : cases) {
        const char* got = get_element(c.list, c.n);
        if (c.want == nullptr)
            EXPECT_EQ(got, nullptr) << c.list << " " << c.n;
        else
            EXPECT_STREQ(got, c.want) << c.list << " " << c.n;
    }
    // remfile keeps everything up to the last '/' or ':' and returns null when the name has
    // neither.
    EXPECT_STREQ(remfile("a/b/c"), "a/b/");
    EXPECT_STREQ(remfile("host:db"), "host:");
    EXPECT_STREQ(remfile("h:x/y"), "h:x/");
    EXPECT_EQ(remfile("plain"), nullptr);
    char buf[8];
    // The size counts the terminator: 8 bytes hold 7 characters, and the rest is cut off.
    vpathcpy(buf, "0123456789", sizeof buf);
    EXPECT_STREQ(buf, "0123456");
}

TEST_F(dbset, DictionaryAndFileNames) {
    ASSERT_EQ(dt_dbwdir("/w", &task), 0);
    // The name is built from working directory, path element and database name. An absolute
    // database name drops the element but still gets the working directory in front, which
    // explains the double slash in "/w//data/db.dbd".
    struct {
        const char* name;
        const char* elem;
        const char* want;
    } dbd_cases[] = {
        {"db", nullptr, "/w/db.dbd"},        {"db", "p", "/w/p/db.dbd"},
        {"db", "p/", "/w/p/db.dbd"},         {"/data/db", "p/", "/w//data/db.dbd"},
        {"sub/db", "p/", "/w/p/sub/db.dbd"},
    };
    for (const auto& c : dbd_cases) {
        char out[PATHLEN];
        ASSERT_EQ(con_dbd(out, c.name, c.elem), 0) << c.name;
        EXPECT_STREQ(out, c.want) << c.name;
    }
    char out[PATHLEN];
    // "/w/" + 1020 + "/db.dbd" comes to 3 + 1020 + 7 = 1030 characters, which is refused.
    std::string long_elem(1020, 'e');
    EXPECT_EQ(con_dbd(out, "db", long_elem.c_str()), DBE_NAMELEN);

    // An absolute file name is used as it stands. Otherwise a directory in the database name
    // replaces the path element, and the working directory is added unless that directory is
    // absolute. Unlike con_dbd, con_dbf puts nothing before an absolute path.
    struct {
        const char* file;
        const char* dbname;
        const char* elem;
        const char* want;
    } dbf_cases[] = {
        {"/abs/f.d01", "x/db", "p", "/abs/f.d01"},    {"f.d01", "/d/db", "p", "/d/f.d01"},
        {"f.d01", "rel/db", nullptr, "/w/rel/f.d01"}, {"f.d01", "db", "p", "/w/p/f.d01"},
        {"f.d01", "db", "p;", "/w/p;f.d01"},          {"f.d01", "db", nullptr, "/w/f.d01"},
    };
    for (const auto& c : dbf_cases) {
        ASSERT_EQ(con_dbf(out, c.file, c.dbname, c.elem), 0) << c.file;
        EXPECT_STREQ(out, c.want) << c.file << " " << c.dbname;
    }
    char p[PATHLEN] = "x";
    ASSERT_EQ(prefix_dbwdir(p), 0);
    EXPECT_STREQ(p, "/w/x");
    EXPECT_STREQ(strip_dbwdir("/w/x/y"), "x/y");
    // The prefix "/w/" would bring the name to 3 + 1022 = 1025 characters, one more than the
    // longest directory the setters store.
    std::string near(1022, 'n');
    std::strcpy(p, near.c_str());
    CaptureStderr();
    EXPECT_EQ(prefix_dbwdir(p), DBE_NAMELEN);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0350E"), std::string::npos);
}

TEST_F(dbset, DictionaryPathListAcrossDatabases) {
    // Dictionary a goes to d1, b and c to d2. The list has two elements for three databases, so c
    // is found only because the last element repeats.
    for (const char* name : {"a", "b", "c"}) {
        sample_schema s(name);
        write_dict(s.b, std::string(name == std::string("a") ? "d1/" : "d2/") + name);
    }
    ASSERT_EQ(dt_dbdpath("d1;d2", &task), 0);
    ASSERT_EQ(dt_open("a;b;c", "c", &task), 0);
    EXPECT_EQ(db_global.no_of_dbs, 3);
    // Data files are looked up without the dictionary path.
    EXPECT_STREQ(db_global.file_table[0].ft_name, (dir.path + "/a.d01").c_str());
    ASSERT_EQ(dt_close(&task), 0);

    // A list ending in ';': the second database has no directory.
    TASK t{};
    ASSERT_EQ(dt_opentask(&t), 0);
    ASSERT_EQ(dt_dbuserid("u2", &t), 0);
    ASSERT_EQ(dt_dbwdir(dir.path.c_str(), &t), 0);
    ASSERT_EQ(dt_dbdpath("d1;", &t), 0);
    CaptureStderr();
    // With no element for b, its dictionary is looked for in the working directory, which has none
    // yet; the message names that path.
    EXPECT_EQ(dt_open("a;b", "c", &t), DBE_INVDB);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("QXRDM0456E"), std::string::npos);
    EXPECT_NE(err.find(dir.path + "/b.dbd"), std::string::npos);
    sample_schema bs("b");
    write_dict(bs.b, "b");
    // With b.dbd now in the working directory the same call succeeds, so the failed open left the
    // task and its path list usable.
    EXPECT_EQ(dt_open("a;b", "c", &t), 0);
    dt_close(&t);
    ASSERT_EQ(dt_closetask(&t), 0);
}

}  // namespace
