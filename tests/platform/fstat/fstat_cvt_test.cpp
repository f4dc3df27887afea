// The file-status reader and the conversions between the forms: kind, mode,
// owner, group, size and times travel unchanged; the byte comparison tells
// equal files from different ones.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fstat/fstat_cvt.h"
#include "ks/credutl_sid.h"
#include "tbs/status.h"

namespace {

// Gives each test its own directory under /tmp and removes it with its contents afterwards, so
// tests can reuse file names without meeting each other's files.
class Fstat : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/fstat_cvt_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        ASSERT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
    }
    std::string put(const std::string& rel, const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the text is flushed
        // before the caller gets the path.
        std::ofstream(root + "/" + rel) << text;
        return root + "/" + rel;
    }
    std::string root;
};

// A regular file's record with a different value in nearly every field, so that a conversion
// mixing up two fields shows. The size is the largest that 32 bits hold, while node and times[1]
// are 0, as the reader leaves them.
tbs_fstat_db_t sample() {
    tbs_fstat_db_t d{};
    d.kind = 1;
    d.mode = 0640;
    d.nlink = 3;
    d.owner = credutl_uid_to_sid(1234);
    d.group = credutl_gid_to_sid(567);
    d.size = 0xFFFFFFFF;
    d.node = 0;
    d.times[0] = {1000, 1};
    d.times[1] = {0, 0};
    d.times[2] = {2000, 2};
    d.times[3] = {3000, 3};
    return d;
}

TEST_F(Fstat, ReaderFollowsAFinalLinkOrNot) {
    const std::string f = put("file", "12345");
    // chmod is not subject to the umask, so the mode check below can expect exactly 0751.
    ASSERT_EQ(::chmod(f.c_str(), 0751), 0);
    ::mkdir((root + "/dir").c_str(), 0700);
    // The target is relative and resolves from the link's own directory.
    ASSERT_EQ(::symlink("file", (root + "/link").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    struct row {
        std::string path;
        int flag;
        std::uint32_t kind;
    };
    // Kind 1 is a regular file, 2 a directory and 5 a symbolic link. The same link gives 5 or 1
    // depending on the flag.
    for (const row& r : {row{f, TBS_FSTAT_NO_FOLLOW, 1}, row{root + "/dir", 0, 2},
                         row{root + "/link", TBS_FSTAT_NO_FOLLOW, 5},
                         row{root + "/link", TBS_FSTAT_FOLLOW, 1}}) {
        SCOPED_TRACE(r.path + " " + std::to_string(r.flag));
        tbs_fstat_db_t d{};
        // Starting from 99 shows that a successful call writes 0 itself.
        int err = 99;
        ASSERT_EQ(tbs_get_fstat_db(r.path.c_str(), r.flag, &d, &err), 0);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(d.kind, r.kind);
        EXPECT_EQ(credutl_sid_to_uid(&d.owner), static_cast<std::int32_t>(::getuid()));
        EXPECT_EQ(credutl_sid_to_gid(&d.group), static_cast<std::int32_t>(::getgid()));
        // What the object database does not keep stays 0.
        EXPECT_EQ(d.node, 0u);
        EXPECT_EQ(d.times[1].tv_sec, 0);
        // Reached by the plain file and by the followed link; both must match the target's stat,
        // with size 5 for "12345".
        if (r.kind == 1) {
            EXPECT_EQ(d.size, 5);
            EXPECT_EQ(d.mode, 0751u);
            EXPECT_EQ(d.times[2].tv_sec, st.st_mtim.tv_sec);
            // The record keeps microseconds, cut off rather than rounded: 1999 ns becomes 1.
            EXPECT_EQ(d.times[2].tv_usec, st.st_mtim.tv_nsec / 1000);
            EXPECT_EQ(d.times[3].tv_sec, st.st_ctim.tv_sec);
            EXPECT_EQ(d.times[0].tv_sec, st.st_mtim.tv_sec);
        }
    }
}

TEST_F(Fstat, ReaderFailuresGiveTheErrnoAndLeaveTheRecord) {
    tbs_fstat_db_t d = sample();
    const tbs_fstat_db_t before = d;
    int err = 0;
    EXPECT_NE(tbs_get_fstat_db((root + "/missing").c_str(), 1, &d, &err), 0);
    EXPECT_EQ(err, ENOENT);
    ASSERT_EQ(::symlink("missing", (root + "/dangling").c_str()), 0);
    // With flag 1 the missing target makes the call fail; with 0, further down, the same link is
    // read as an object of kind 5.
    EXPECT_NE(tbs_get_fstat_db((root + "/dangling").c_str(), 1, &d, &err), 0);
    EXPECT_EQ(err, ENOENT);
    // This has to come before the next call, which succeeds and overwrites d.
    EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);
    EXPECT_EQ(tbs_get_fstat_db((root + "/dangling").c_str(), 0, &d, &err), 0);
    EXPECT_EQ(d.kind, 5u);
    EXPECT_NE(tbs_get_fstat_db(nullptr, 0, &d, &err), 0);
    EXPECT_EQ(err, EINVAL);
}

// The full form, by hand: the kind, a zero word, then the stored record.
TEST_F(Fstat, FullFormLayoutAndRoundTrip) {
    EXPECT_EQ(offsetof(tbs_fstat_full_t, kind), 0u);
    EXPECT_EQ(offsetof(tbs_fstat_full_t, word2), 4u);
    EXPECT_EQ(offsetof(tbs_fstat_full_t, db), 8u);
    const tbs_fstat_db_t d = sample();
    tbs_fstat_full_t full;
    // The 0xAB fill proves that the conversion writes the zero word instead of leaving what was
    // there.
    std::memset(&full, 0xAB, sizeof full);
    ASSERT_EQ(tbs_fstat_cvt_to_full(&d, &full), 0);
    EXPECT_EQ(full.kind, 1u);
    EXPECT_EQ(full.word2, 0u);
    EXPECT_EQ(std::memcmp(&full.db, &d, sizeof d), 0);
    // A container operation may change the kind, mode and times.
    full.kind = 2;
    full.db.mode = 0444;
    full.db.times[2] = {4000, 4};
    tbs_fstat_db_t back{};
    ASSERT_EQ(tbs_fstat_cvt_from_full(&full, &back, 0), 0);
    // The outer kind wins: full.db.kind still holds 1 from the sample, yet the result is 2.
    EXPECT_EQ(back.kind, 2u);
    EXPECT_EQ(back.mode, 0444u);
    EXPECT_EQ(back.times[2].tv_sec, 4000);
    // Putting the three edited fields back lets one comparison show that everything else came
    // through unchanged.
    back.kind = d.kind;
    back.mode = d.mode;
    back.times[2] = d.times[2];
    EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0);
    // The last argument must be 0 here; 1 is refused even with valid pointers.
    EXPECT_EQ(tbs_fstat_cvt_from_full(&full, &back, 1), TBS_ST_EINVAL);
    EXPECT_EQ(tbs_fstat_cvt_to_full(nullptr, &full), TBS_ST_EINVAL);
    EXPECT_EQ(tbs_fstat_cvt_from_full(nullptr, &back, 0), TBS_ST_EINVAL);
}

TEST_F(Fstat, RecordBetweenServers) {
    tbs_fstat_db_t d = sample();
    tbs_fstat_t r{};
    ASSERT_EQ(tbs_fstat_cvt_from_db(&d, 1, &r), 0);
    EXPECT_EQ(r.kind, 1u);
    EXPECT_EQ(r.mode, 0640u);
    EXPECT_EQ(r.nlink, 3u);
    EXPECT_EQ(r.uid, 1234u);
    EXPECT_EQ(r.gid, 567u);
    // 0xFFFFFFFF still fits; one more, 1 << 32, is refused below.
    EXPECT_EQ(r.size, 0xFFFFFFFFu);
    // The modification time is taken from times[2], not from times[0], which holds 1000; the
    // change time is taken from times[3].
    EXPECT_EQ(r.mtime.tv_sec, 2000);
    EXPECT_EQ(r.mtime.tv_usec, 2);
    EXPECT_EQ(r.ctime.tv_sec, 3000);
    // The first size the 32-bit record cannot hold: refused, untouched.
    d.size = std::int64_t{1} << 32;
    tbs_fstat_t keep = r;
    EXPECT_EQ(tbs_fstat_cvt_from_db(&d, 1, &r), TBS_ST_EFBIG);
    EXPECT_EQ(std::memcmp(&keep, &r, sizeof r), 0);
    // A negative size gets the same status as one that is too large.
    d.size = -1;
    EXPECT_EQ(tbs_fstat_cvt_from_db(&d, 1, &r), TBS_ST_EFBIG);
    // A valid size again, so the two refusals below come from the 0 argument and the null output
    // alone.
    d.size = 0;
    EXPECT_EQ(tbs_fstat_cvt_from_db(&d, 0, &r), TBS_ST_EINVAL);
    EXPECT_EQ(tbs_fstat_cvt_from_db(&d, 1, nullptr), TBS_ST_EINVAL);
}

TEST_F(Fstat, ByteComparison) {
    const std::string big(200000, 'q');
    const std::string a = put("a", big);
    const std::string b = put("b", big);
    std::string changed = big;
    // The one differing byte lies far into the file, so comparing only the sizes or the beginnings
    // would miss it.
    changed[150000] = 'r';
    const std::string c = put("c", changed);
    // Matches a for all 200000 bytes and then has one more, so only the length tells them apart.
    const std::string d = put("d", big + "x");
    const std::string e = put("e", "");
    const std::string f = put("f", "");
    EXPECT_EQ(fileutl_cmp(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(fileutl_cmp(a.c_str(), a.c_str()), 0);
    EXPECT_EQ(fileutl_cmp(a.c_str(), c.c_str()), 1);
    EXPECT_EQ(fileutl_cmp(a.c_str(), d.c_str()), 1);
    EXPECT_EQ(fileutl_cmp(e.c_str(), f.c_str()), 0);
    EXPECT_EQ(fileutl_cmp(e.c_str(), a.c_str()), 1);
    // Cleared first so that ENOENT must come from the call below, whose -1 marks a failure as
    // opposed to 1 for a difference.
    errno = 0;
    EXPECT_EQ(fileutl_cmp(a.c_str(), (root + "/none").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
