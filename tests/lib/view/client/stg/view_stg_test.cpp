// The files of a view storage directory: items, listing, the view
// definition file, view information and the path check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "ks/credutl_cred.h"
#include "ks/imsg.h"
#include "ks/srvident.h"
#include "ks/stg.h"
#include "tbs/status.h"
#include "tbs/text_mode_words.h"
#include "view/view_access.h"
#include "view/view_stg.h"
#include "view_env.h"

namespace {

// Gives each test a storage directory of its own under /tmp, with helpers to write, read and name
// files in it, and removes the directory with its contents afterwards.
class StgDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/view_stg_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // mkdtemp makes the directory with mode 0700. It is opened to 0755 next, the mode that
        // view_get_info is later expected to report.
        dir = tmpl;
        ::chmod(dir.c_str(), 0755);
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    std::string path(const std::string& rel) const { return dir + "/" + rel; }
    void put(const std::string& rel, const std::string& text) const {
        std::ofstream f(path(rel), std::ios::trunc);
        f << text;
    }
    std::string get(const std::string& rel) const {
        std::ifstream f(path(rel));
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Standard error of the body.
    template <class F>
    std::string errors_of(F body) {
        ::testing::internal::CaptureStderr();
        body();
        return ::testing::internal::GetCapturedStderr();
    }
    std::string dir;
};

// The same uuid as the constant VIEW_RINFO_VIEW_SPACE, which lets the tests compare a uuid read
// from a file with that constant.
constexpr const char* uuid_text = "813c2c0c4e5111d2928c00c04f8ece30";

// A text that does not parse fails the test but still returns a uuid, so it can be used inside an
// expression.
tbs_uuid_t parse_uuid(const char* text) {
    tbs_uuid_t u{};
    EXPECT_EQ(tbs_str_to_uuid(text, &u), 0) << text;
    return u;
}

// Item numbers run from 0 to 18, and pathname and name are looked up separately: item 8 has a name
// but no pathname, and 13 has a pathname but no name. Numbers outside the range give an empty
// pathname and a text with the number in it, not an error.
TEST(ViewStgItems, PathnamesAndNames) {
    struct c {
        int item;
        const char* with, *without, *name;
    };
    const c cases[] = {
        {0, "", "", "Unknown item"},
        {1, "/s/.s", ".s", "View private storage"},
        {4, "/s/db.dumped", "db.dumped", "Database dump file"},
        {8, "", "", "View group identity file"},
        {10, "/s/.view", ".view", "View definition file"},
        {12, "/s/admin", "admin", "View administration data"},
        {13, "/s/admin/view_space", "admin/view_space", "**unknown view storage item (13)**"},
        {17, "/s/.access_info", ".access_info", "View access information"},
        {18, "/s/.hostname", ".hostname", "View hostname file"},
        {19, "", "", "**unknown view storage item (19)**"},
        {-1, "", "", "**unknown view storage item (-1)**"},
    };
    for (const c& k : cases) {
        EXPECT_STREQ(view_get_stg_item_pname("/s", k.item), k.with) << k.item;
        // Null for the storage path gives the name relative to the storage, without a leading
        // slash.
        EXPECT_STREQ(view_get_stg_item_pname(nullptr, k.item), k.without) << k.item;
        EXPECT_STREQ(view_stg_item_to_str(k.item), k.name) << k.item;
    }
    // A storage path that leaves no room gives the empty pathname.
    EXPECT_STREQ(view_get_stg_item_pname(std::string(1100, 's').c_str(), 10), "");
}

// A dump file is recognised by the start of its name, so "db.dumped.2" is item 4 just as
// "db.dumped" is, while "db" is item 2. A name that fits nothing is listed as 0, not left out.
TEST_F(StgDir, ListingClassifiesEntries) {
    for (const char* n : {".view", "db", "db.dumped.2", ".access_info", "stray", ".hostname"})
        put(n, "");
    stg_area area = stg_create_area(256);
    char** names = nullptr;
    int* kinds = nullptr;
    int count = 0;
    ASSERT_EQ(view_get_stg_info(dir.c_str(), area, &names, &count, &kinds), 0);
    std::set<std::string> got;
    // Name and kind are joined into one text and put in a set, as a directory has no fixed order.
    // The exact comparison also shows that "." and ".." are not reported.
    for (int i = 0; i < count; ++i) got.insert(std::string(names[i]) + "=" + std::to_string(kinds[i]));
    EXPECT_EQ(got, (std::set<std::string>{".view=10", "db=2", "db.dumped.2=4", ".access_info=17",
                                          "stray=0", ".hostname=18"}));
    const std::string err = errors_of([&] {
        EXPECT_EQ(view_get_stg_info(path("missing").c_str(), area, &names, &count, &kinds), 1001);
    });
    EXPECT_NE(err.find("Unable to open directory"), std::string::npos) << err;
    stg_delete_area(&area);
}

// The first three lines go by position: a text, the uuid, another text. From the fourth line on
// there is one option to a line, blanks in front are skipped, and what the reader does not accept
// brings a warning while the read still returns 0.
TEST_F(StgDir, DefinitionFileOptions) {
    put(".view", std::string("first text\n") + uuid_text +
                     "\nsecond text\n-static\n\n  -cache 0x40\n-vmode 0750\n-textmode strip_cr\n"
                     "-snapshot_hijacked_mode 4\n-snapshot_uses_slinks\n-bogus 1\n");
    view_definition_info_t info{};
    const std::string err = errors_of(
        [&] { ASSERT_EQ(view_read_definition_info_file(path(".view").c_str(), &info), 0); });
    EXPECT_STREQ(info.text1, "first text");
    EXPECT_STREQ(info.text2, "second text");
    EXPECT_EQ(tbs_uuid_eq(&info.uuid, &VIEW_RINFO_VIEW_SPACE), 1);
    EXPECT_EQ(info.snapshot, 1);  // "-static"
    // The cache size is accepted in hex here, and 500 in decimal is read back in a later test. The
    // -vmode value is octal.
    EXPECT_EQ(info.cache_size, 0x40u);
    EXPECT_EQ(info.vmode_present, 1);
    EXPECT_EQ(info.vmode, 0750u);
    EXPECT_EQ(info.text_mode, 3);
    // Mode 4 is out of range, so the field keeps the value 0 in spite of the line in the file.
    EXPECT_EQ(info.snapshot_hijacked_mode, 0);
    EXPECT_EQ(info.snapshot_uses_slinks, 1);
    // Warnings: the empty option line, the hijacked mode 4 and the unknown one.
    EXPECT_NE(err.find("Unexpected option '' in the config file"), std::string::npos) << err;
    EXPECT_NE(err.find("Unexpected option '-snapshot_hijacked_mode'"), std::string::npos) << err;
    EXPECT_NE(err.find("Unexpected option '-bogus'"), std::string::npos) << err;
    view_free_definition_info(&info);
}

// The options are written in a fixed order whatever the order they were set in. The texts in info
// are string literals, so it must not go to view_free_definition_info; only the record that was
// read back owns its strings.
TEST_F(StgDir, DefinitionFileIsWrittenInItsOrderAndReadsBack) {
    view_definition_info_t info{};
    info.text1 = const_cast<char*>("t1");
    info.uuid = parse_uuid(uuid_text);
    info.text2 = const_cast<char*>("t2");
    info.readonly = 1;
    info.cache_size = 500;
    info.text_mode = 1;
    info.vmode_present = 1;
    info.vmode = 0755;
    info.snapshot = 0;
    info.snapshot_uses_slinks = 1;  // not written without the snapshot flag
    info.ptime = 1;
    info.automatic = 1;
    info.snapshot_hijacked_mode = 2;
    ASSERT_EQ(view_create_definition_info_file(path(".view").c_str(), &info), 0);
    char text[TBS_UUID_STR_SIZE];
    // The uuid's line is the output of tbs_uuid_to_str. Flags are a bare word when set and missing
    // when not, the cache size is in decimal and the mode in octal with a leading 0.
    EXPECT_EQ(get(".view"), std::string("t1\n") + tbs_uuid_to_str(&info.uuid, text) +
                                "\nt2\n-readonly\n-textmode insert_cr\n-cache 500\n-vmode 0755\n"
                                "-ptime\n-automatic\n-snapshot_hijacked_mode 2\n");
    view_definition_info_t back{};
    ASSERT_EQ(view_read_definition_info_file(path(".view").c_str(), &back), 0);
    EXPECT_EQ(back.vmode, 0755u);
    EXPECT_EQ(back.vmode_present, 1);
    // The slinks flag was set in info but is lost on the way, since it is written only together
    // with the snapshot flag.
    EXPECT_EQ(back.snapshot_uses_slinks, 0);
    EXPECT_EQ(back.snapshot_hijacked_mode, 2);
    EXPECT_EQ(back.cache_size, 500u);
    view_free_definition_info(&back);

    // With the snapshot flag set, the slinks flag left over from above is written too, followed by
    // the hardlinks one, all before -ptime.
    info.snapshot = 1;
    info.snapshot_uses_hardlinks = 1;
    ASSERT_EQ(view_create_definition_info_file(path(".view").c_str(), &info), 0);
    EXPECT_NE(get(".view").find("-snapshot\n-snapshot_uses_slinks\n-snapshot_uses_hardlinks\n-ptime"),
              std::string::npos);
    // Every text mode's word reads back as that mode.
    for (tbs_text_mode_t m = 0; m < 4; ++m) {
        // Starts at -1, which is no mode, so a conversion that returned 0 without setting it would
        // be noticed.
        tbs_text_mode_t back_mode = -1;
        ASSERT_NE(tbs_text_mode_to_str(m), nullptr);
        EXPECT_EQ(tbs_str_to_text_mode(tbs_text_mode_to_str(m), &back_mode), 0);
        EXPECT_EQ(back_mode, m);
    }
    EXPECT_EQ(tbs_text_mode_to_str(4), nullptr);
}

// The return values tell the cases apart: 1052 for a file that is not there, 1001 for one that is
// there but malformed, and 1002 when a storage path holds no view.
TEST_F(StgDir, BadDefinitionFiles) {
    view_definition_info_t info{};
    std::string err = errors_of(
        [&] { EXPECT_EQ(view_read_definition_info_file(path("none").c_str(), &info), 1052); });
    EXPECT_NE(err.find("Unable to open file"), std::string::npos);
    // Two lines only: the file ends where the second text should be, so even a valid uuid is not
    // enough.
    put(".view", std::string("a\n") + uuid_text + "\n");
    err = errors_of(
        [&] { EXPECT_EQ(view_read_definition_info_file(path(".view").c_str(), &info), 1001); });
    EXPECT_NE(err.find("unexpected end-of-file"), std::string::npos) << err;
    put(".view", "a\nnot a uuid\nb\n");
    err = errors_of(
        [&] { EXPECT_EQ(view_read_definition_info_file(path(".view").c_str(), &info), 1001); });
    EXPECT_NE(err.find("invalid view definition file"), std::string::npos) << err;
    // The first line "a" had been read by the time the uuid failed. The record must not keep it,
    // so a caller has nothing to free after a failure.
    EXPECT_EQ(info.text1, nullptr);
    // Through the storage: not a view.
    err = errors_of([&] { EXPECT_EQ(view_get_definition_info(path("nostg").c_str(), &info), 1002); });
    EXPECT_NE(err.find("isn't a view"), std::string::npos) << err;
    tbs_uuid_t u{};
    int ws = 0;
    errors_of([&] {
        EXPECT_EQ(view_get_uuid_from_pname(path("nostg").c_str(), &u), 1002);
        EXPECT_EQ(view_get_is_ws_from_pname(path("nostg").c_str(), &ws), 1002);
    });
    // Written never through a link planted at the name.
    put("victim", "keep");
    // The link stands at the very name the file is to be created under. The creation has to fail,
    // not follow the link and overwrite the victim.
    ASSERT_EQ(::symlink(path("victim").c_str(), path("link").c_str()), 0);
    view_definition_info_t w{};
    errors_of([&] { EXPECT_NE(view_create_definition_info_file(path("link").c_str(), &w), 0); });
    EXPECT_EQ(get("victim"), "keep");
}

// A replacement has to be all or nothing: after each refused or broken-off attempt below, the test
// compares .view with the text it had before. A valid replacement works although the old file is
// read-only.
TEST_F(StgDir, ReplacingTheDefinitionFile) {
    view_definition_info_t info{};
    info.text1 = const_cast<char*>("old");
    info.text2 = const_cast<char*>("x");
    info.uuid = parse_uuid(uuid_text);
    ASSERT_EQ(view_set_definition_info(dir.c_str(), nullptr, &info), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path(".view").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);  // 0664 with the write bits cleared
    info.text1 = const_cast<char*>("new");
    info.snapshot = 1;
    ASSERT_EQ(view_set_definition_info(dir.c_str(), nullptr, &info), 0);
    int ws = 0;
    ASSERT_EQ(view_get_is_ws_from_pname(dir.c_str(), &ws), 0);
    EXPECT_EQ(ws, 1);
    EXPECT_EQ(get(".view").rfind("new\n", 0), 0u);

    // A replace killed midway (here by the file-size limit while it writes)
    // leaves the old file whole.
    const std::string before = get(".view");
    // The replace runs in a child process because it is meant to be killed by a signal, which
    // would otherwise end the test program.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // One byte is all a file may grow to. The signal for passing that limit is set to its
        // default, which ends the process in the middle of the write.
        struct rlimit one = {1, 1};
        ::setrlimit(RLIMIT_FSIZE, &one);
        ::signal(SIGXFSZ, SIG_DFL);
        view_definition_info_t big = info;
        // The string has to live until the call returns, since big holds only a pointer to it.
        std::string text(1000, 'z');
        big.text1 = text.data();
        view_set_definition_info(dir.c_str(), nullptr, &big);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child's _exit(0) is reached only if the write was not cut off, and would show here as a
    // normal exit. Without this check the comparison after it could pass with nothing having been
    // interrupted.
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(get(".view"), before);
    // A text that would not stay one line of its own (a newline, or past
    // what a line holds) is refused, and the old file stays as it was.
    const std::string past(1024, 'p');
    // The names in the storage directory, whatever their kind, so that a leftover temporary file
    // shows up as an extra entry.
    const auto entries = [&] {
        std::set<std::string> out;
        stg_area area = stg_create_area(256);
        char** names = nullptr;
        int* kinds = nullptr;
        int count = 0;
        EXPECT_EQ(view_get_stg_info(dir.c_str(), area, &names, &count, &kinds), 0);
        for (int i = 0; i < count; ++i) out.insert(names[i]);
        stg_delete_area(&area);
        return out;
    };
    const std::set<std::string> had = entries();  // the killed replace's temporary file too
    // The first text would put "-readonly" on a line of its own, the second is a bare newline, and
    // the third has 1024 characters where 1023 is the most a line takes.
    for (const char* bad : {"a\n-readonly", "\n", past.c_str()}) {
        // Both texts go through the same check: round 0 changes text1 and round 1 text2, with the
        // other one left valid.
        for (int which = 0; which < 2; ++which) {
            view_definition_info_t odd = info;
            (which == 0 ? odd.text1 : odd.text2) = const_cast<char*>(bad);
            const std::string err = errors_of(
                [&] { EXPECT_EQ(view_set_definition_info(dir.c_str(), nullptr, &odd), 1072); });
            EXPECT_NE(err.find("Unable to write file"), std::string::npos) << err;
            EXPECT_EQ(get(".view"), before);
        }
    }
    // Values the reader would take for others: a text mode without a word,
    // a hijacked mode past 3 (read back as 0).
    for (int which = 0; which < 3; ++which) {
        // Each round starts from a fresh copy of a valid record, so just one field is wrong at a
        // time.
        view_definition_info_t odd = info;
        if (which == 0) odd.text_mode = 99;
        if (which == 1) odd.snapshot_hijacked_mode = 4;
        if (which == 2) odd.snapshot_hijacked_mode = -1;
        const std::string err = errors_of(
            [&] { EXPECT_EQ(view_set_definition_info(dir.c_str(), nullptr, &odd), 1072) << which; });
        EXPECT_NE(err.find("Unable to write file"), std::string::npos) << err;
        EXPECT_EQ(get(".view"), before);
    }
    // The highest values still allowed, 3 for both fields, must be accepted and come back
    // unchanged. Together with the refused 4 and -1 this fixes both ends of the hijacked mode's
    // range.
    view_definition_info_t last_good = info;
    last_good.snapshot_hijacked_mode = 3;
    last_good.text_mode = 3;
    // A directory inside the storage, so entries() would list it too; it has to be removed before
    // the comparison below.
    const std::string keep_dir = dir + "/hm";
    ASSERT_EQ(::mkdir(keep_dir.c_str(), 0755), 0);
    ASSERT_EQ(view_set_definition_info(keep_dir.c_str(), nullptr, &last_good), 0);
    view_definition_info_t back3{};
    ASSERT_EQ(view_get_definition_info(keep_dir.c_str(), &back3), 0);
    EXPECT_EQ(back3.snapshot_hijacked_mode, 3);
    EXPECT_EQ(back3.text_mode, 3);
    view_free_definition_info(&back3);
    ::unlink((keep_dir + "/.view").c_str());
    ::rmdir(keep_dir.c_str());
    EXPECT_EQ(entries(), had);  // no temporary file of theirs left behind
    // The longest text that fits a line comes back whole.
    const std::string longest(1023, 'q');
    info.text2 = const_cast<char*>(longest.c_str());
    ASSERT_EQ(view_set_definition_info(dir.c_str(), nullptr, &info), 0);
    view_definition_info_t back{};
    ASSERT_EQ(view_get_definition_info(dir.c_str(), &back), 0);
    EXPECT_EQ(std::string(back.text2), longest);
    view_free_definition_info(&back);
    // A pathname past the buffer.
    const std::string long_dir(1100, 'd');
    // 1100 characters do not fit in the pathname buffer. This is reported as 1084 and not cut to a
    // shorter path, which could name some other directory.
    errors_of([&] { EXPECT_EQ(view_set_definition_info(long_dir.c_str(), nullptr, &info), 1084); });
}

// The mode is that of the storage directory, with the set-group-id bit kept. The mask has the
// permission bits that the mode lacks: 0777 without 0750 is 027.
TEST_F(StgDir, ViewModeAndMask) {
    ASSERT_EQ(::chmod(dir.c_str(), 02750), 0);
    std::uint32_t mode = 0, mask = 0;
    ASSERT_EQ(view_get_view_mode(dir.c_str(), 0, &mode, &mask), 0);
    EXPECT_EQ(mode, 02750u);
    EXPECT_EQ(mask, 027u);
    errors_of([&] { EXPECT_EQ(view_get_view_mode(path("none").c_str(), 0, &mode, &mask), 1052); });
}

// A storage the process owns, with its identity recorded.
class LocalView : public StgDir {
protected:
    void SetUp() override {
        // The base has to run first, as it makes the directory that the identity and the
        // definition file go into.
        StgDir::SetUp();
        ASSERT_EQ(server_save_ids(dir.c_str()), 0);
        view_definition_info_t info{};
        info.text1 = const_cast<char*>("a");
        info.text2 = const_cast<char*>("b");
        info.uuid = parse_uuid(uuid_text);
        // These three values are what the information test expects back: the two flags and text
        // mode 2.
        info.readonly = 1;
        info.sumview = 1;
        info.text_mode = 2;
        ASSERT_EQ(view_set_definition_info(dir.c_str(), nullptr, &info), 0);
    }
};

// One call gathers the uuid, text mode and flags from .view, the mode from the directory, the
// owner's names and the records of .access_info, without a view server handle.
TEST_F(LocalView, InformationFromTheFileSystem) {
    put(".access_info", "-ver 2\n-ai 1 7 0x0 UNIX:UID-0 UNIX:GID-0 0x10 build\n-ai 2 8 0x1 "
                        "UNIX:UID-0 UNIX:GID-0 0x20 <>\n");
    tbs_uuid_t uuid{};
    credutl_string_credentials_t creds{};
    tbs_fmode_t mode = 0;
    view_access_info_vec_t access{};
    tbs_text_mode_t tm = -1;
    view_info_flags_t flags = 0;
    ASSERT_EQ(view_get_info(nullptr, dir.c_str(), &uuid, &creds, &mode, &access, &tm, &flags), 0);
    EXPECT_EQ(tbs_uuid_eq(&uuid, &VIEW_RINFO_VIEW_SPACE), 1);
    EXPECT_EQ(mode, 0755u);
    EXPECT_EQ(tm, 2);
    // The protections bit is masked out, so the comparison covers just the two flags set in SetUp.
    EXPECT_EQ(flags & ~VIEW_INFO_PROTECTIONS_OK, VIEW_INFO_READONLY | VIEW_INFO_SUMVIEW);
    EXPECT_NE(creds.user_name, nullptr);
    // Fatal on a mismatch, because the checks after it index both records.
    ASSERT_EQ(access.len, 2u);
    // The key of each record in the file, 7 and 8 here, becomes its kind.
    EXPECT_EQ(access.infos[0].kind, 7);
    EXPECT_STREQ(access.infos[0].text, "build");
    EXPECT_EQ(access.infos[0].time, 0x10);
    // A record without user details has none.
    EXPECT_EQ(access.infos[1].user, nullptr);
    // The second line does have the time 0x20, but a text of "<>" stands for no details, so user
    // is null and the time is given as 0.
    EXPECT_EQ(access.infos[1].time, 0);
    // Credentials and access records are freed by this one call, after the last check that reads
    // their strings.
    EXPECT_EQ(view_get_info_free(nullptr, &creds, &access), 0);
    // Missing storage and no view there.
    EXPECT_EQ(view_get_info(nullptr, path("none").c_str(), &uuid, &creds, &mode, &access, &tm,
                            &flags),
              1002);
}

// A storage that is missing or belongs to another view is no error: the call returns 0 and the
// answer is in the verdict. The return value is kept for a storage whose definition file cannot be
// read.
TEST_F(LocalView, PathChecks) {
    // Starts with a verdict other than the first expected one, so an answer that was never set
    // cannot pass.
    view_stg_path_status_t verdict = VIEW_STG_PATH_OTHER_VIEW;
    tbs_uuid_t found{};
    const tbs_uuid_t mine = parse_uuid(uuid_text);
    tbs_uuid_t other = mine;
    other.node[5] ^= 1;
    ASSERT_EQ(view_vrfy_stg_path(nullptr, dir.c_str(), &mine, &verdict, &found), 0);
    EXPECT_EQ(verdict, VIEW_STG_PATH_OK);
    EXPECT_EQ(tbs_uuid_eq(&found, &mine), 1);
    // Null for the expected uuid accepts whichever view is found there.
    ASSERT_EQ(view_vrfy_stg_path(nullptr, dir.c_str(), nullptr, &verdict, &found), 0);
    EXPECT_EQ(verdict, VIEW_STG_PATH_OK);
    ASSERT_EQ(view_vrfy_stg_path(nullptr, dir.c_str(), &other, &verdict, &found), 0);
    EXPECT_EQ(verdict, VIEW_STG_PATH_OTHER_VIEW);
    ASSERT_EQ(view_vrfy_stg_path(nullptr, path("none").c_str(), &mine, &verdict, &found), 0);
    EXPECT_EQ(verdict, VIEW_STG_PATH_NOT_VIEW);
    const tbs_uuid_t null_uuid{};
    // The variable still held this view's uuid from the calls before, so a null uuid shows that
    // the call clears it when there is no view.
    EXPECT_EQ(tbs_uuid_eq(&found, &null_uuid), 1);
    // A ".view" that cannot be read.
    ::unlink(path(".view").c_str());
    // The old .view is removed first because it is read-only, and opening it for writing would
    // fail for an ordinary user. The new one ends before its uuid line.
    put(".view", "only one line\n");
    errors_of([&] {
        EXPECT_EQ(view_vrfy_stg_path(nullptr, dir.c_str(), &mine, &verdict, &found), 1001);
    });
}

}  // namespace
