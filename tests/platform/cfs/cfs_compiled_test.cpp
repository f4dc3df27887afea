// The compiled file: its bytes pinned by hand, what is saved loads to the
// same rules, and a damaged, truncated or foreign file refused without a
// read past its end.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cfs/cfs.h"
#include "tbs/status.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Gives each test a folder of its own under /tmp, made on construction and removed with its
// contents on destruction. The object must outlive the reads and writes that use its paths, so the
// tests declare it first.
struct scratch {
    std::string dir;
    scratch() {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char t[] = "/tmp/cfs_compiled_test.XXXXXX";
        dir = ::mkdtemp(t) != nullptr ? t : "";
    }
    ~scratch() { std::system(("rm -rf " + dir).c_str()); }
    std::string path(const char* leaf) const { return dir + "/" + leaf; }
    // Sorted names of the folder's entries without "." and "..", dot files included. readdir gives
    // no fixed order, so the sort is what lets a test compare the result with a literal list. A
    // leftover temporary file would show up as an extra name.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        DIR* d = ::opendir(dir.c_str());
        // A folder that did not open makes the condition null at once, so the loop is skipped and
        // the result is empty.
        while (dirent* e = d != nullptr ? ::readdir(d) : nullptr)
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                out.emplace_back(e->d_name);
        if (d != nullptr) ::closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Reads the whole file unformatted. A file that cannot be opened gives an empty vector, not an
// error, so callers first assert the call that wrote it.
bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before a loader opens it. Truncation matters because tests reuse one name for contents of
// differing length.
void write_file(const std::string& path, const bytes& b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Appends the word most significant byte first whatever the host's byte order: 7 becomes 00 00 00
// 07.
void put32(bytes& b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A text is its byte count as a 32-bit word and then the bare bytes, with no terminator or
// padding, so the next field starts right after it.
void put_text(bytes& b, const std::string& s) {
    put32(b, static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

// Appends the CRC-32 of all that the buffer holds at this moment. It has to be the last step: a
// byte added or changed afterwards makes the checksum stale, which some rows of the damage test do
// on purpose.
void seal(bytes& b) {
    put32(b, static_cast<std::uint32_t>(::crc32(0L, b.data(), static_cast<uInt>(b.size()))));
}

// Fills the uuid through a byte pointer with A0 to AF. Sixteen different values make swapped or
// reordered bytes visible in the comparison.
tbs_uuid_t test_uuid() {
    tbs_uuid_t u{};
    auto* p = reinterpret_cast<std::uint8_t*>(&u);
    for (int i = 0; i < 16; ++i) p[i] = static_cast<std::uint8_t>(0xA0 + i);
    return u;
}

const char* const SOURCE = "element doc/... label REL_2\n"
                           "# between\n"
                           "load /proj/doc\n"
                           "element *.c version /main/dev/7\n"
                           "load /proj/src \"/proj/my tools\"\n"
                           "default latest /main\n";

// The head of a compiled file: magic, format, rule count, view uuid.
bytes head(std::uint32_t rules, const tbs_uuid_t& u) {
    // The head takes 8 + 4 + 4 + 16 = 32 bytes, so the first rule starts at offset 32. The damage
    // test relies on these offsets.
    bytes b = {'V', 'K', 'C', 'F', 'S', 'P', 'E', 'C'};
    put32(b, 1);
    put32(b, rules);
    b.insert(b.end(), reinterpret_cast<const std::uint8_t*>(&u),
             reinterpret_cast<const std::uint8_t*>(&u) + 16);
    return b;
}

// SOURCE's compiled file, written out field by field.
bytes expected_file() {
    // The first rule has its kind at 32, line at 36, selector at 40, number at 44, text count at
    // 48 and first text length at 52. The whole file comes to 229 bytes, the last four being the
    // checksum.
    bytes b = head(5, test_uuid());
    // kind, line, selector, number, texts
    for (std::uint32_t w : {1u, 1u, 2u, 0u, 2u}) put32(b, w);
    put_text(b, "doc/...");
    put_text(b, "REL_2");
    for (std::uint32_t w : {3u, 3u, 0u, 0u, 1u}) put32(b, w);
    put_text(b, "/proj/doc");
    // The source's "/main/dev/7" is stored split: 7 goes into the number word and "/main/dev" into
    // the second text.
    for (std::uint32_t w : {1u, 4u, 3u, 7u, 2u}) put32(b, w);
    put_text(b, "*.c");
    put_text(b, "/main/dev");
    for (std::uint32_t w : {3u, 5u, 0u, 0u, 2u}) put32(b, w);
    put_text(b, "/proj/src");
    put_text(b, "/proj/my tools");
    for (std::uint32_t w : {2u, 6u, 1u, 0u, 1u}) put32(b, w);
    put_text(b, "/main");
    seal(b);
    return b;
}

// Owns one handle and frees it on scope exit, also when an ASSERT returns early. The handle may
// still be null there, as it is after a refused load.
struct spec {
    cfs_spec_h h = nullptr;
    ~spec() { cfs_free(&h); }
};

// Every rule as text.
std::string rules_of(cfs_spec_h h) {
    // Two specifications with equal text here agree in position, line, kind, selector, version,
    // texts and pathnames. The view uuid is not part of it and has to be compared separately.
    std::string s;
    cfs_cursor_h c = nullptr;
    const cfs_rule_t* r = nullptr;
    while (cfs_next_rule(h, &c, &r) == 0 && r != nullptr) {
        s += std::to_string(r->position) + "@" + std::to_string(r->line) + " k" +
             std::to_string(r->kind) + " s" + std::to_string(r->sel_kind) + " v" +
             std::to_string(r->version);
        // A null text becomes "-" because building a std::string from a null pointer is undefined.
        for (const char* t : {r->pattern, r->branch, r->label})
            s += std::string(" [") + (t != nullptr ? t : "-") + "]";
        void* data = nullptr;
        for (list_node* n = list_next(r->pnames, nullptr, &data); n != nullptr;
             n = list_next(r->pnames, n, &data))
            s += " <" + std::string(static_cast<const char*>(data)) + ">";
        s += "\n";
    }
    cfs_cursor_close(&c);
    return s;
}

tbs_status_t load_quietly(const std::string& path, spec& s, std::string* told = nullptr) {
    // Capturing keeps the expected complaints out of the test log and lets the caller check them
    // through told. GoogleTest allows one stderr capture at a time, so it is ended before
    // returning, and callers must not have one open.
    testing::internal::CaptureStderr();
    const tbs_status_t st = cfs_load_compiled(path.c_str(), &s.h);
    const std::string err = testing::internal::GetCapturedStderr();
    if (told != nullptr) *told = err;
    return st;
}

// Compares the saver with bytes built without it, so a change of layout fails here even if saver
// and loader change together.
TEST(CfsCompiled, BytesAsLaidDown) {
    scratch t;
    const tbs_uuid_t u = test_uuid();
    spec s;
    ASSERT_EQ(cfs_parse_text(SOURCE, std::strlen(SOURCE), nullptr, &u, &s.h, nullptr), 0);
    const std::string out = t.path(".compiled_spec");
    ASSERT_EQ(cfs_save_compiled(s.h, out.c_str()), 0);
    EXPECT_EQ(read_file(out), expected_file());
    EXPECT_EQ(t.names(), std::vector<std::string>{".compiled_spec"}) << "no temporary left";
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
    // 022 the file is expected to have mode 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// Goes from text to file, back to rules and to a second file. Comparing the two files also catches
// a field that the loader drops and rules_of does not show.
TEST(CfsCompiled, WhatIsSavedLoadsToTheSameRules) {
    scratch t;
    const tbs_uuid_t u = test_uuid();
    struct row {
        std::string src;
        int scopes;
    };
    // Besides SOURCE, the rows hold an empty specification, pathnames that need one or the other
    // kind of quote, and the largest version number, 2147483647. The second column counts load
    // rules, not pathnames: the third row has four pathnames in two rules.
    const row rows[] = {
        {SOURCE, 2},
        {"", 0},
        {"load a\tb 'c d'\nload \"it's\"\n", 2},
        {"element /.../x?[a-c]* latest /a/b/c/d\ndefault version /main/2147483647\n", 0},
    };
    for (const row& row : rows) {
        const std::string& src = row.src;
        spec s;
        ASSERT_EQ(cfs_parse_text(src.data(), src.size(), nullptr, &u, &s.h, nullptr), 0) << src;
        const std::string a = t.path("a"), b = t.path("b");
        ASSERT_EQ(cfs_save_compiled(s.h, a.c_str()), 0);
        spec back;
        ASSERT_EQ(cfs_load_compiled(a.c_str(), &back.h), 0) << src;
        EXPECT_EQ(rules_of(back.h), rules_of(s.h)) << src;
        EXPECT_EQ(std::memcmp(cfs_view_uuid(back.h), &u, sizeof u), 0);
        // Saved again: the same bytes.
        ASSERT_EQ(cfs_save_compiled(back.h, b.c_str()), 0);
        EXPECT_EQ(read_file(a), read_file(b)) << src;
        // The loaded scope rules walk like the parsed ones.
        cfs_cursor_h c = nullptr;
        const cfs_rule_t* r = nullptr;
        // The walk ends with status 0 and a null rule, so the count is compared afterwards to show
        // that it did not stop early.
        int scopes = 0;
        while (cfs_next_scope_rule(back.h, &c, &r) == 0 && r != nullptr) {
            EXPECT_EQ(r->kind, CFS_RULE_LOAD);
            ++scopes;
        }
        cfs_cursor_close(&c);
        EXPECT_EQ(scopes, row.scopes) << src;
    }
}

// Takes the lengths 0 to 228 of the 229-byte file, so cuts fall inside the head, in the middle of
// words and texts, and in the checksum.
TEST(CfsCompiled, ATruncatedFileIsRefusedAtEveryLength) {
    scratch t;
    const bytes good = expected_file();
    const std::string p = t.path("c");
    for (std::size_t n = 0; n < good.size(); ++n) {
        // The first n bytes of a good file.
        write_file(p, bytes(good.begin(), good.begin() + static_cast<long>(n)));
        spec s;
        std::string told;
        EXPECT_EQ(load_quietly(p, s, &told), CFS_ST_SPEC_ERROR) << n;
        EXPECT_EQ(s.h, nullptr);
        // rfind with start 0 can match only at the beginning, so the message has to open with the
        // quoted path.
        EXPECT_EQ(told.rfind("cfs: \"" + p + "\": ", 0), 0u) << told;
    }
    // The uncut file loads, which shows that the refusals above come from the missing bytes.
    write_file(p, good);
    spec s;
    EXPECT_EQ(load_quietly(p, s), 0);
}

// Each row is a whole file with the status and a part of the message it must give. Checking the
// message matters because nearly all rows share one status and could otherwise pass for the wrong
// reason.
TEST(CfsCompiled, DamageIsRefusedClearly) {
    scratch t;
    const std::string p = t.path("c");
    struct row {
        const char* what;
        bytes file;
        tbs_status_t status;
        const char* told;
    };
    std::vector<row> rows;
    bytes b = expected_file();
    b[40] ^= 0x01;  // a bit of the first rule, checksum kept
    rows.push_back({"flipped bit", b, CFS_ST_SPEC_ERROR, "checksum mismatch"});
    b = expected_file();
    // The checksum is stale here too, yet the message expected is the one about the magic, so the
    // magic has to be looked at first.
    b[0] = 'X';
    rows.push_back({"magic", b, CFS_ST_SPEC_ERROR, "not a compiled configuration specification"});
    b = expected_file();
    b.push_back(0);
    rows.push_back({"a byte more", b, CFS_ST_SPEC_ERROR, "checksum mismatch"});
    rows.push_back({"text file", bytes(SOURCE, SOURCE + std::strlen(SOURCE)), CFS_ST_SPEC_ERROR,
                    "not a compiled"});

    // Sealed again after the change: the checks behind the checksum.
    auto resealed = [](std::size_t at, std::uint32_t word) {
        bytes f = expected_file();
        f.resize(f.size() - 4);
        for (int i = 0; i < 4; ++i)
            f[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(word >> (24 - 8 * i));
        seal(f);
        return f;
    };
    // A format other than 1 is expected to give a status of its own, not the one for a damaged
    // file.
    rows.push_back({"format 2", resealed(8, 2), TBS_ST_INCOMPATIBLE,
                    "format 2 (this compiler reads format 1)"});
    // With a count of 6, five rules read well and the sixth finds no bytes. With 4, the last
    // rule's 29 bytes are left over.
    rows.push_back({"rule count up", resealed(12, 6), CFS_ST_SPEC_ERROR, "rule 6: cut short"});
    rows.push_back(
        {"rule count down", resealed(12, 4), CFS_ST_SPEC_ERROR, "bytes after the last rule"});
    rows.push_back({"rule count huge", resealed(12, 0xFFFFFFFFu), CFS_ST_SPEC_ERROR, "rules)"});
    rows.push_back(
        {"rule kind", resealed(32, 9), CFS_ST_SPEC_ERROR, "rule 1: unknown rule kind 9"});
    rows.push_back({"line 0", resealed(36, 0), CFS_ST_SPEC_ERROR, "rule 1: bad line"});
    rows.push_back(
        {"lines out of order", resealed(36, 3), CFS_ST_SPEC_ERROR, "rule 2: out of order"});
    rows.push_back({"selector kind", resealed(40, 7), CFS_ST_SPEC_ERROR, "unknown selector"});
    rows.push_back({"text count", resealed(48, 3), CFS_ST_SPEC_ERROR, "bad text count"});
    rows.push_back({"text length past the end", resealed(52, 0x7FFFFFFFu), CFS_ST_SPEC_ERROR,
                    "bad text length"});
    rows.push_back({"text length 0", resealed(52, 0), CFS_ST_SPEC_ERROR, "bad text length"});
    // The pattern's length made 8 eats the label's length word: what is read
    // after it no longer lines up.
    rows.push_back({"text length off by one", resealed(52, 8), CFS_ST_SPEC_ERROR, "rule 1"});
    {
        // A second default rule, well formed otherwise.
        bytes f = head(2, tbs_uuid_t{});
        for (std::uint32_t line : {1u, 2u}) {
            for (std::uint32_t w : {2u, line, 1u, 0u, 1u}) put32(f, w);
            put_text(f, "/main");
        }
        seal(f);
        rows.push_back({"two defaults", f, CFS_ST_SPEC_ERROR, "second default rule"});
        // A load pathname a source could not hold.
        bytes g = head(1, tbs_uuid_t{});
        for (std::uint32_t w : {3u, 1u, 0u, 0u, 1u}) put32(g, w);
        put_text(g, "a/../../etc");
        seal(g);
        rows.push_back({"dotdot pathname", g, CFS_ST_SPEC_ERROR, "\"..\" in the pathname"});
        // Texts that neither bare nor quoted fit a source line.
        for (const char* text : {"a \"b' c", "#x\"y'z", "\"q'"}) {
            // The texts have both quote marks, so either kind of quoting would end early. Bare,
            // the first splits at its blank, the second starts a comment and the third opens a
            // quote. The same text is tried as a load pathname and then as an element pattern.
            bytes l = head(1, tbs_uuid_t{});
            for (std::uint32_t w : {3u, 1u, 0u, 0u, 1u}) put32(l, w);
            put_text(l, text);
            seal(l);
            rows.push_back({text, l, CFS_ST_SPEC_ERROR, "a pathname no source line can hold"});
            bytes e = head(1, tbs_uuid_t{});
            for (std::uint32_t w : {1u, 1u, 2u, 0u, 2u}) put32(e, w);
            put_text(e, text);
            put_text(e, "REL");
            seal(e);
            rows.push_back({text, e, CFS_ST_SPEC_ERROR, "a pattern no source line can hold"});
        }
    }
    for (const row& r : rows) {
        // Each row overwrites the same file, and a fresh handle shows that a refused load leaves
        // it null.
        write_file(p, r.file);
        spec s;
        std::string told;
        EXPECT_EQ(load_quietly(p, s, &told), r.status) << r.what;
        EXPECT_EQ(s.h, nullptr) << r.what;
        EXPECT_NE(told.find(r.told), std::string::npos) << r.what << " told: " << told;
    }
}

// Failures of the file system and of the arguments, not of the contents. The steps share one
// folder, and later listings of it depend on what the earlier steps left or removed.
TEST(CfsCompiled, FileFailures) {
    scratch t;
    spec s;
    std::string told;
    EXPECT_EQ(load_quietly(t.path("none"), s, &told), TBS_ST_ENOENT);
    EXPECT_NE(told.find("cannot read"), std::string::npos);
    EXPECT_EQ(load_quietly(t.dir, s), TBS_ST_EISDIR);
    {
        // Larger than the limit: refused without reading it all.
        std::ofstream big(t.path("big"), std::ios::binary);
        // The right magic rules out a refusal for a foreign file. Seeking past the limit and
        // writing one byte gives a size of CFS_COMPILED_MAX + 17 with hardly any data written.
        big.write("VKCFSPEC", 8);
        big.seekp(static_cast<std::streamoff>(CFS_COMPILED_MAX) + 16);
        big.put('\0');
    }
    EXPECT_EQ(load_quietly(t.path("big"), s, &told), CFS_ST_SPEC_ERROR);
    EXPECT_NE(told.find("larger than"), std::string::npos) << told;
    ::unlink(t.path("big").c_str());

    spec good;
    ASSERT_EQ(cfs_parse_text("load x", 6, nullptr, nullptr, &good.h, nullptr), 0);
    // A folder that is not there: nothing saved, nothing left.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfs_save_compiled(good.h, t.path("no/such").c_str()), TBS_ST_ENOENT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no/such"), std::string::npos);
    EXPECT_EQ(cfs_save_compiled(nullptr, t.path("x").c_str()), TBS_ST_EINVAL);
    EXPECT_EQ(cfs_load_compiled(nullptr, &s.h), TBS_ST_EINVAL);

    // A link planted at the name is replaced, not written through.
    const std::string victim = t.path("victim"), link = t.path(".compiled_spec");
    write_file(victim, bytes{'k', 'e', 'e', 'p'});
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(cfs_save_compiled(good.h, link.c_str()), 0);
    EXPECT_EQ(read_file(victim), (bytes{'k', 'e', 'e', 'p'}));
    struct stat st {};
    // lstat looks at the name itself. stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(t.names(), (std::vector<std::string>{".compiled_spec", "victim"}));

    // A folder it may not write to: the old file stays as it was.
    if (::geteuid() != 0) {
        // Root is not held back by folder permissions, so the save would succeed and this part is
        // skipped for it.
        const bytes before = read_file(link);
        spec other;
        ASSERT_EQ(cfs_parse_text("load y", 6, nullptr, nullptr, &other.h, nullptr), 0);
        // Only the folder loses its write permission, not the file in it. The EACCES expected
        // below therefore comes from making or renaming an entry in the folder. Write permission
        // is restored afterwards, or the cleanup could not remove the files.
        ASSERT_EQ(::chmod(t.dir.c_str(), 0555), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cfs_save_compiled(other.h, link.c_str()), TBS_ST_EACCES);
        testing::internal::GetCapturedStderr();
        ::chmod(t.dir.c_str(), 0755);
        EXPECT_EQ(read_file(link), before);
        EXPECT_EQ(t.names(), (std::vector<std::string>{".compiled_spec", "victim"}));
    }
}

}  // namespace
