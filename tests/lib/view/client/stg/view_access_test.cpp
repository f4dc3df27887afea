// The access information file and the administration data files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ks/credutl_sid.h"
#include "ks/srvident.h"
#include "ks/stg.h"
#include "view/view_access.h"
#include "view/view_stg.h"
#include "view_env.h"

namespace {

// Gives each test a new directory under /tmp and a clock it controls. Waiting does not sleep: it
// moves the clock on by one second and counts the call, so the tests run at once and can tell how
// often the code waited.
class Bookkeeping : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/view_access_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Set anew for each test, since now and waits are static and would carry over from the
        // test before.
        now = 1700000000;
        waits = 0;
        view_rinfo_set_clock_for_test([] { return now; }, [] { ++now, ++waits; });
    }
    // Null for both functions takes the test clock away again, so it does not reach tests that run
    // later in the same process.
    void TearDown() override {
        view_rinfo_set_clock_for_test(nullptr, nullptr);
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
    // Runs the body with standard error captured and returns what was written. Expectations inside
    // the body still count for the test, but a fatal one would leave only the body.
    template <class F>
    std::string errors_of(F body) {
        ::testing::internal::CaptureStderr();
        body();
        return ::testing::internal::GetCapturedStderr();
    }
    // The times as a set, so tests do not depend on the order of the listing. They are copied out
    // before the area is deleted, because the array was made in that area and goes with it.
    std::set<time_t> listed() {
        stg_area area = stg_create_area(256);
        int n = -1;
        time_t* times = nullptr;
        EXPECT_EQ(view_rinfo_list(dir.c_str(), &VIEW_RINFO_VIEW_SPACE, area, &n, &times), 0);
        std::set<time_t> out(times, times + n);
        stg_delete_area(&area);
        return out;
    }
    std::string dir;
    // Static because the clock functions given in SetUp are lambdas without captures and can reach
    // only statics.
    static time_t now;
    static int waits;
};
time_t Bookkeeping::now = 0;
int Bookkeeping::waits = 0;

// The text form that the file uses for a sid, so expected lines can be built from the same sid
// values that went into the table.
std::string sid_text(const credutl_sid_t& s) {
    char buf[CREDUTL_SID_STR_SIZE];
    return credutl_sid_to_str(&s, buf);
}

// Records are found by their key, the third argument of the update. The test fills a table, stores
// it, loads it into a second one and stores that, expecting the same bytes in the file.
TEST_F(Bookkeeping, AccessInformationRoundTrip) {
    view_raw_access_info_vec_t vec{};
    int old = -1;
    // No file: an empty table.
    ASSERT_EQ(view_load_raw_access_info_vec(dir.c_str(), &vec, &old), 0);
    EXPECT_EQ(vec.count, 0u);
    const credutl_sid_t u = credutl_uid_to_sid(1234), g = credutl_gid_to_sid(99);
    for (int i = 0; i < 20; ++i)  // past the first capacity
        ASSERT_EQ(view_upd_raw_access_info(&vec, i, 100 + i, 0, &u, &g, 0x10u + i, "t"), 0);
    ASSERT_EQ(view_upd_raw_access_info(&vec, 5, 105, 2, &u, &g, 7, ""), 0);  // same key: updated
    ASSERT_EQ(view_upd_raw_access_info(&vec, 6, 200, 0, &u, &g, 8, "two words"), 0);
    // Twenty records with keys 100 to 119, one update of 105 that adds nothing and a new key 200
    // make 21. The first field is no key: 5 and 6 occur twice there.
    EXPECT_EQ(vec.count, 21u);
    // An empty text is kept as "<>", so that its line in the file still has a last field.
    EXPECT_STREQ(view_lookup_raw_access_info(&vec, 105)->text, "<>");
    EXPECT_EQ(view_lookup_raw_access_info(&vec, 999), nullptr);
    ASSERT_EQ(view_store_raw_access_info_vec(dir.c_str(), &vec), 0);
    const std::string text = get(".access_info");
    // A line holds the first field, the key, the second field in hex, the two sids, a hex word and
    // the text. The rfind from position 0 tests for a prefix, so the version line and record 100
    // have to come first.
    EXPECT_EQ(text.rfind("-ver 2\n-ai 0 100 0x0 " + sid_text(u) + " " + sid_text(g) + " 0x10 t\n", 0),
              0u)
        << text;
    EXPECT_NE(text.find("-ai 5 105 0x2 " + sid_text(u) + " " + sid_text(g) + " 0x7 <>\n"),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path(".access_info").c_str(), &st), 0);
    // No write or execute bit for anyone: the stored file is read-only, and the temporary one it
    // was written to is gone.
    EXPECT_EQ(st.st_mode & 0333, 0u);
    EXPECT_NE(::access(path(".access_info_tmp").c_str(), F_OK), 0);
    // What is stored comes back, and stores again to the same bytes.
    view_raw_access_info_vec_t back{};
    ASSERT_EQ(view_load_raw_access_info_vec(dir.c_str(), &back, &old), 0);
    EXPECT_EQ(old, 0);
    ASSERT_EQ(back.count, vec.count);
    for (std::uint32_t i = 0; i < vec.count; ++i) {
        EXPECT_EQ(back.records[i].key, vec.records[i].key);
        EXPECT_EQ(back.records[i].second, vec.records[i].second);
        EXPECT_STREQ(back.records[i].text, vec.records[i].text);
        EXPECT_EQ(credutl_sid_eq(&back.records[i].user, &u), 1);
    }
    // The file to be replaced is writable this time, unlike the one a store leaves. The result
    // must be the same bytes again.
    ASSERT_EQ(::chmod(path(".access_info").c_str(), 0644), 0);
    ASSERT_EQ(view_store_raw_access_info_vec(dir.c_str(), &back), 0);
    EXPECT_EQ(get(".access_info"), text);
    // A text that would end its line early changes nothing, in the table
    // or in the file.
    EXPECT_EQ(view_upd_raw_access_info(&back, 1, 100, 0, &u, &g, 0, "a\n-ai 9 9 0x0 x y 0x0 z"),
              1072);
    // Key 100 was already in the table, and the refused update must leave its old text "t". The
    // next call tries an unknown key, where a refusal must not add a record either.
    EXPECT_STREQ(view_lookup_raw_access_info(&back, 100)->text, "t");
    EXPECT_EQ(view_upd_raw_access_info(&back, 1, 300, 0, &u, &g, 0, "\n"), 1072);
    EXPECT_EQ(back.count, vec.count);
    // Puts a newline straight into a record, past the check in the update, to show that the store
    // checks the texts again before it touches the file.
    char planted[] = "x\ny";
    char* kept = back.records[0].text;
    back.records[0].text = planted;
    EXPECT_EQ(view_store_raw_access_info_vec(dir.c_str(), &back), 1072);
    // The record's own string goes back before the table is freed, since planted is a local array
    // that must not be handed to the free function.
    back.records[0].text = kept;
    EXPECT_EQ(get(".access_info"), text);
    view_free_raw_access_info_vec(&vec);
    view_free_raw_access_info_vec(&back);
}

// Version 1 has plain numbers where version 2 has sids: 1234 and 99 become a uid sid and a gid sid
// on loading. Both lines have key 7, so the table ends up with one record, the later one.
TEST_F(Bookkeeping, VersionOneIsConvertedAndLaterRecordsWin) {
    put(".access_info", "-ver 1\n-ai 1 7 0x0 1234 99 0x5 first\n-ai 2 7 0x1 1234 99 0x6 later\n");
    view_raw_access_info_vec_t vec{};
    int old = 0;
    ASSERT_EQ(view_load_raw_access_info_vec(dir.c_str(), &vec, &old), 0);
    // The last argument tells the caller that the file was in the old version. The file turns into
    // version 2 when the table is stored, as the check below shows.
    EXPECT_EQ(old, 1);
    ASSERT_EQ(vec.count, 1u);
    EXPECT_EQ(vec.records[0].first, 2);
    EXPECT_STREQ(vec.records[0].text, "later");
    const credutl_sid_t u = credutl_uid_to_sid(1234);
    EXPECT_EQ(credutl_sid_eq(&vec.records[0].user, &u), 1);
    ASSERT_EQ(view_store_raw_access_info_vec(dir.c_str(), &vec), 0);
    EXPECT_EQ(get(".access_info").rfind("-ver 2\n-ai 2 7 0x1 " + sid_text(u), 0), 0u);
    view_free_raw_access_info_vec(&vec);
}

// A file that exists must start with a version line, have only one and hold complete records.
// Failing that, the load returns 1001 with a message and an empty table. Even the empty file is an
// error, whereas a missing file is an empty table.
TEST_F(Bookkeeping, BadAccessInformation) {
    struct c {
        const char* text;
        const char* message;
    };
    const c cases[] = {
        {"-ver 3\n", "Unrecognized access info file format version (3)"},
        {"-ai 1 2 0x0 UNIX:UID-1 UNIX:GID-1 0x0 t\n", "Invalid access info data"},
        {"-ver 2\n-ver 2\n", "Invalid access info data"},
        {"-ver 2\n-xx 1\n", "Unrecognized access info record type \"-xx\""},
        {"-ver 2\n-ai 1 2 0x0 UNIX:UID-1 UNIX:GID-1\n", "Invalid access info data"},
        {"-ver 2\n-ai 1 2 zero UNIX:UID-1 UNIX:GID-1 0x0 t\n", "Invalid access info data"},
        {"", "Invalid access info data"},
    };
    for (const c& k : cases) {
        put(".access_info", k.text);
        view_raw_access_info_vec_t vec{};
        // Null for the old-version result is allowed when the caller does not want it.
        const std::string err = errors_of(
            [&] { EXPECT_EQ(view_load_raw_access_info_vec(dir.c_str(), &vec, nullptr), 1001) << k.text; });
        EXPECT_NE(err.find(k.message), std::string::npos) << k.text << ": " << err;
        EXPECT_EQ(vec.count, 0u);
        EXPECT_EQ(vec.records, nullptr);
    }
}

TEST_F(Bookkeeping, ALinkLeftAtTheTemporaryNameIsNotWrittenThrough) {
    put("victim", "precious");
    // A store that opened the temporary name and wrote through the link would overwrite the victim
    // file. The victim has to keep its text while the store still succeeds.
    ASSERT_EQ(::symlink(path("victim").c_str(), path(".access_info_tmp").c_str()), 0);
    view_raw_access_info_vec_t vec{};
    const credutl_sid_t u = credutl_uid_to_sid(1);
    ASSERT_EQ(view_upd_raw_access_info(&vec, 1, 1, 0, &u, &u, 0, "x"), 0);
    ASSERT_EQ(view_store_raw_access_info_vec(dir.c_str(), &vec), 0);
    EXPECT_EQ(get("victim"), "precious");
    EXPECT_NE(get(".access_info").find("-ai 1 1"), std::string::npos);
    // A store that cannot write leaves the old file whole.
    const std::string before = get(".access_info");
    // The mkdir also shows that the store left nothing at the temporary name. A directory there
    // can be neither opened for writing nor unlinked as a file, so this store has to fail before
    // it replaces anything.
    ASSERT_EQ(::mkdir(path(".access_info_tmp").c_str(), 0755), 0);
    errors_of([&] { EXPECT_NE(view_store_raw_access_info_vec(dir.c_str(), &vec), 0); });
    EXPECT_EQ(get(".access_info"), before);
    view_free_raw_access_info_vec(&vec);
}

// Data files are named by the second they are made in. The first takes 1700000000; the second
// finds that name in use, waits once and takes 1700000001, which is why waits is 1 and both files
// are listed.
TEST_F(Bookkeeping, DataFilesOneSecondApart) {
    ASSERT_EQ(server_save_ids(dir.c_str()), 0);
    std::FILE* a = view_rinfo_open_write(dir.c_str(), &VIEW_RINFO_VIEW_SPACE);
    ASSERT_NE(a, nullptr);
    std::fputs("used 10\n", a);
    std::fclose(a);
    std::FILE* b = view_rinfo_open_write(dir.c_str(), &VIEW_RINFO_VIEW_SPACE);
    ASSERT_NE(b, nullptr);
    std::fputs("used 20\n", b);
    std::fclose(b);
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(listed(), (std::set<time_t>{1700000000, 1700000001}));
    struct stat st {};
    ASSERT_EQ(::stat(path("admin/view_space").c_str(), &st), 0);
    // The directories and files made on the way get fixed modes: 0744 for the kind's directory and
    // 0644 for a data file.
    EXPECT_EQ(st.st_mode & 0777, 0744u);
    ASSERT_EQ(::stat(path("admin/view_space/1700000000").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The newest, and one by its time.
    char line[64] = "";
    // Time 0 asks for the newest file, any other value for the file of exactly that second. A
    // second without a file, like 5 below, gives null and not its nearest neighbour.
    std::FILE* r = view_rinfo_open_read(dir.c_str(), &VIEW_RINFO_VIEW_SPACE, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(std::fgets(line, sizeof line, r), nullptr);
    std::fclose(r);
    EXPECT_STREQ(line, "used 20\n");
    r = view_rinfo_open_read(dir.c_str(), &VIEW_RINFO_VIEW_SPACE, 1700000000);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(std::fgets(line, sizeof line, r), nullptr);
    std::fclose(r);
    EXPECT_STREQ(line, "used 10\n");
    EXPECT_EQ(view_rinfo_open_read(dir.c_str(), &VIEW_RINFO_VIEW_SPACE, 5), nullptr);
    // Eleven attempts, then the message.
    const time_t frozen = now;
    // A clock that stands still: the wait does nothing, so each new attempt meets the same name.
    view_rinfo_set_clock_for_test([] { return Bookkeeping::now; }, [] {});
    // The clock then stands at 1700000000, and the file of that name is there, so no attempt can
    // succeed.
    now = frozen - 1;
    put("admin/view_space/" + std::to_string(frozen - 1), "");
    const std::string err = errors_of(
        [&] { EXPECT_EQ(view_rinfo_open_write(dir.c_str(), &VIEW_RINFO_VIEW_SPACE), nullptr); });
    EXPECT_NE(err.find("Unable to allocate a unique pathname for admin datafile"), std::string::npos)
        << err;
    // Another data kind.
    tbs_uuid_t other = VIEW_RINFO_VIEW_SPACE;
    // One changed bit makes a uuid that names no known kind of data. It is refused with its own
    // message.
    other.node[0] ^= 1;
    const std::string kind_err =
        errors_of([&] { EXPECT_EQ(view_rinfo_open_write(dir.c_str(), &other), nullptr); });
    EXPECT_NE(kind_err.find("unknown data type"), std::string::npos);
}

TEST_F(Bookkeeping, AdminEntryThatIsNoDirectory) {
    ASSERT_EQ(server_save_ids(dir.c_str()), 0);
    // The link leads to a real directory, yet it is refused: the entry itself has to be a
    // directory, so data files do not end up wherever a link points.
    ASSERT_EQ(::symlink("/tmp", path("admin").c_str()), 0);
    const std::string err = errors_of(
        [&] { EXPECT_EQ(view_rinfo_open_write(dir.c_str(), &VIEW_RINFO_VIEW_SPACE), nullptr); });
    EXPECT_NE(err.find("is not a directory, cannot use it for admin data"), std::string::npos)
        << err;
    // No administration directory: an empty list.
    ::unlink(path("admin").c_str());
    // With admin gone, listed() also expects a return of 0, so a view without such data is no
    // error.
    EXPECT_TRUE(listed().empty());
}

// Files older than the limit are thinned to the newest of each calendar month in local time; files
// within the limit stay. The test works out both groups from the times it made and compares them
// with what is left.
TEST_F(Bookkeeping, ThinningKeepsOneFileAMonth) {
    // The directories are made by hand because the samples are put in place directly and not
    // through view_rinfo_open_write, which would create them.
    ASSERT_EQ(::mkdir(path("admin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("admin/view_space").c_str(), 0755), 0);
    // Samples every five days over a year, local noon.
    struct tm base {};
    base.tm_year = 123;
    base.tm_mon = 0;
    base.tm_mday = 1;
    base.tm_hour = 12;
    // Lets mktime find out whether daylight saving applies. From noon, steps of 86400 seconds stay
    // on the intended day even when a clock change moves them by an hour.
    base.tm_isdst = -1;
    const time_t start = std::mktime(&base);
    std::vector<time_t> all;
    // Days 0, 5, ... 360 give 73 files, from 1 January 2023 to 27 December.
    for (int d = 0; d < 365; d += 5) {
        const time_t t = start + static_cast<time_t>(d) * 86400;
        all.push_back(t);
        put("admin/view_space/" + std::to_string(t), "");
    }
    now = start + 365L * 86400;
    ASSERT_EQ(view_rinfo_scrub(dir.c_str(), &VIEW_RINFO_VIEW_SPACE, 30), 0);
    const std::set<time_t> kept = listed();
    // The limit lies 335 days after the start, 2 December at noon. The sample of day 335 falls
    // right on it and counts as recent, so 6 files stay and the 67 older ones spread over January
    // to November.
    const time_t cutoff = now - 30L * 86400;
    std::set<std::pair<int, int>> months;
    for (time_t t : all) {
        if (t >= cutoff) {
            EXPECT_EQ(kept.count(t), 1u) << "recent " << t;
            continue;
        }
        struct tm tm {};
        localtime_r(&t, &tm);
        months.insert({tm.tm_year, tm.tm_mon});
    }
    std::size_t old_kept = 0;
    std::set<std::pair<int, int>> kept_months;
    for (time_t t : kept) {
        if (t >= cutoff) continue;
        ++old_kept;
        struct tm tm {};
        localtime_r(&t, &tm);
        // The insert reports false when the month is already in the set, which would mean that two
        // old files of one month were kept.
        EXPECT_TRUE(kept_months.insert({tm.tm_year, tm.tm_mon}).second) << "two in a month";
        // The newest of its month.
        for (time_t o : all)
            if (o < cutoff && o > t) {
                // Looks for an old sample later than the kept one in the same year and month.
                // Finding one would mean that the scrub kept the wrong file.
                struct tm om {};
                localtime_r(&o, &om);
                EXPECT_FALSE(om.tm_year == tm.tm_year && om.tm_mon == tm.tm_mon) << t;
            }
    }
    // With these dates both sides are 11. The sets are compared as well, so no month may be
    // dropped entirely.
    EXPECT_EQ(old_kept, months.size());
    EXPECT_EQ(kept_months, months);
}

}  // namespace
