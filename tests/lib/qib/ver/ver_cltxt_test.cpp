// Line ends of cleartexts: hand-written vectors of every mode both ways,
// files across the conversion's block boundaries against a byte-by-byte
// model of the mode table, round trips, the pathnames of a construction,
// and failures that leave no temporary file and no converted name behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "ks/stg.h"
#include "ks/testing.h"
#include "qib/ver_cltxt.h"

namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';
constexpr std::size_t B = VER_CLTXT_BLOCK_SIZE;

// The mode table, one byte at a time (through plain pointers: the tests'
// build is not optimised).
std::string format_model(const std::string& text, int mode) {
    std::string out(2 * text.size(), '\0');
    const char* in = text.data();
    const std::size_t n = text.size();
    char* o = out.data();
    for (std::size_t i = 0; i < n; ++i) {
        const char b = in[i];
        if (mode == 1 && b == LF) {
            *o++ = CR;
            *o++ = LF;
        } else if (mode == 2 && b == LF) {
            *o++ = CR;
        } else if (mode == 3 && b == CR && i + 1 < n && in[i + 1] == LF) {
            *o++ = LF;
            ++i;
        } else {
            *o++ = b;
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

struct unformatted {
    std::string text;
    std::uint64_t lines = 0;
    bool file = true;
};

unformatted unformat_model(const std::string& text, int mode) {
    unformatted u;
    u.text.assign(2 * text.size(), '\0');
    char* o = u.text.data();
    const char* in = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char b = in[i];
        switch (mode) {
        case 0: u.lines += b == LF; break;
        case 1:
            u.lines += b == LF;
            if (b != CR) *o++ = b;
            break;
        case 2:
            u.lines += b == CR;
            *o++ = b == CR ? LF : b;
            break;
        case 3:
            u.lines += b == LF;
            if (b == LF) *o++ = CR;
            *o++ = b;
            break;
        default: *o++ = b; break;
        }
    }
    u.text.resize(static_cast<std::size_t>(o - u.text.data()));
    u.file = mode != 0;
    return u;
}

class Cltxt : public ::testing::Test {
protected:
    void SetUp() override {
        // Temporary files go to a directory of the test's own, so that what
        // is left behind shows.
        tmp = std::make_unique<db_test::scratch_dir>("cltxt_tmp");
        setenv("TMPDIR", tmp->path.c_str(), 1);
        fileutl_tmp_reset_for_test();
    }
    void TearDown() override {
        unsetenv("TMPDIR");
        fileutl_tmp_reset_for_test();
    }
    std::string path(const std::string& name) const { return dir.file(name); }
    void put(const std::string& name, const std::string& text) const {
        db_test::write_file(path(name), text);
    }
    std::string get(const std::string& name) const { return db_test::slurp(path(name)); }
    // Files in the temporary directory.
    int temporaries() const {
        int n = 0;
        for (const std::string& name : list(tmp->path)) n += name != "." && name != "..";
        return n;
    }
    static std::vector<std::string> list(const std::string& d) {
        std::vector<std::string> names;
        if (DIR* h = opendir(d.c_str())) {
            while (dirent* e = readdir(h)) names.push_back(e->d_name);
            closedir(h);
        }
        return names;
    }
    std::string format(const std::string& in, int mode, tbs_status_t want = 0) {
        put("src", in);
        EXPECT_EQ(ver_format_cltxt(dir.path.c_str(), "src", path("tgt").c_str(), mode, nullptr),
                  want);
        return get("tgt");
    }
    unformatted unformat(const std::string& in, int mode) {
        put("src", in);
        unformatted u;
        char* name = reinterpret_cast<char*>(1);
        EXPECT_EQ(ver_unformat_cltxt(path("src").c_str(), mode, &u.lines, &name), 0);
        u.file = name != nullptr;
        if (name != nullptr) {
            u.text = db_test::slurp(name);
            EXPECT_EQ(std::string(name).rfind(tmp->path + "/", 0), 0u) << name;
            ::unlink(name);
            stg_free(name);
        }
        return u;
    }

    db_test::environment env;
    db_test::scratch_dir dir{"cltxt"};
    std::unique_ptr<db_test::scratch_dir> tmp;
};

TEST_F(Cltxt, FormatVectors) {
    struct c {
        int mode;
        std::string in, out;
    };
    const c cases[] = {
        {0, "a\r\nb\n\r", "a\r\nb\n\r"},
        {1, "a\nb\n", "a\r\nb\r\n"},
        {1, "a\r\n", "a\r\r\n"},  // carriage returns pass unchanged
        {1, "\n\n", "\r\n\r\n"},
        {2, "a\nb", "a\rb"},
        {2, "a\r\n", "a\r\r"},
        {3, "a\r\nb\r", "a\nb\r"},  // the last carriage return stays
        {3, "\r\r\n", "\r\n"},      // the lone one stays, the pair joins
        {3, "\r", "\r"},
        {3, "a\rb\n", "a\rb\n"},
        {3, "\r\n\r\n", "\n\n"},
        {3, "\n\r", "\n\r"},
        {4, "a\r\nb\n", "a\r\nb\n"},  // an unknown mode copies
        {-1, "a\n", "a\n"},
    };
    for (const c& k : cases) {
        for (const std::string& in : {k.in, std::string()}) {
            const std::string want = in.empty() ? "" : k.out;
            EXPECT_EQ(format(in, k.mode), want) << "mode " << k.mode;
        }
    }
}

TEST_F(Cltxt, UnformatVectors) {
    struct c {
        int mode;
        std::string in, out;
        std::uint64_t lines;
        bool file;
    };
    const c cases[] = {
        {0, "a\nb\r\nc", "", 2, false},
        {1, "a\r\nb\r\n", "a\nb\n", 2, true},
        {1, "\r\r\r", "", 0, true},
        {2, "a\rb\n", "a\nb\n", 1, true},  // line feeds pass, uncounted
        {2, "\r\r", "\n\n", 2, true},
        {3, "a\nb", "a\r\nb", 1, true},  // the last partial line is not counted
        {3, "\r\n", "\r\r\n", 1, true},
        {5, "a\r\nb\n", "a\r\nb\n", 0, true},
        {1, "", "", 0, true},
        {0, "", "", 0, false},
    };
    for (const c& k : cases) {
        const unformatted u = unformat(k.in, k.mode);
        EXPECT_EQ(u.text, k.out) << "mode " << k.mode;
        EXPECT_EQ(u.lines, k.lines) << "mode " << k.mode;
        EXPECT_EQ(u.file, k.file) << "mode " << k.mode;
    }
    EXPECT_EQ(temporaries(), 0);
}

// Files of carriage returns, line feeds and letters, of sizes around the
// blocks the conversion reads, and the boundary cases of a carriage return
// that is a block's last byte.
TEST_F(Cltxt, LongFilesMatchTheModeTableByteForByte) {
    std::mt19937 rng(20260101);
    const char alphabet[] = {'a', 'b', CR, LF, CR, LF, 'z'};
    std::vector<std::string> inputs;
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, B - 1, B, B + 1, 2 * B + 3}) {
        std::string s(n, 'a');
        char* p = s.data();
        for (std::size_t i = 0; i < n; ++i) p[i] = alphabet[rng() % sizeof alphabet];
        inputs.push_back(s);
    }
    const std::string fill(B - 1, 'x');
    inputs.push_back(fill + "\r\n");        // the pair split by the block's end
    inputs.push_back(fill + "\r" + "x\r");  // a lone one at the block's end
    inputs.push_back(fill + "\r");          // the file's last byte at the block's end
    inputs.push_back(fill + "\r\r\n");
    inputs.push_back(std::string(B, LF));
    inputs.push_back(std::string(2 * B, CR));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        for (int mode = 0; mode <= 4; ++mode) {
            SCOPED_TRACE("input " + std::to_string(i) + " mode " + std::to_string(mode));
            const std::string got = format(inputs[i], mode);
            const std::string want = format_model(inputs[i], mode);
            ASSERT_EQ(got.size(), want.size());
            ASSERT_TRUE(got == want);
            const unformatted u = unformat(inputs[i], mode);
            const unformatted m = unformat_model(inputs[i], mode);
            ASSERT_EQ(u.file, m.file);
            ASSERT_EQ(u.lines, m.lines);
            ASSERT_EQ(u.text.size(), m.text.size());
            ASSERT_TRUE(u.text == m.text);
        }
    }
    EXPECT_EQ(temporaries(), 0);
}

TEST_F(Cltxt, RoundTrips) {
    const std::string plain = "one\ntwo\n\nthree";  // no carriage return
    const std::string crlf = "one\r\ntwo\r\n\r\nthree";
    struct c {
        int mode;
        std::string raw;
        std::uint64_t lines;
    };
    const c cases[] = {{1, plain, 3}, {2, plain, 3}, {3, crlf, 3}, {6, crlf, 0}};
    for (const c& k : cases) {
        const std::string text = format(k.raw, k.mode);
        const unformatted back = unformat(text, k.mode);
        EXPECT_EQ(back.text, k.raw) << "mode " << k.mode;
        EXPECT_EQ(back.lines, k.lines) << "mode " << k.mode;
    }
    // Mode 0 counts without a copy.
    const unformatted counted = unformat(format(plain, 0), 0);
    EXPECT_FALSE(counted.file);
    EXPECT_EQ(counted.lines, 3u);
    // A carriage return of the raw text is lost on the way there and back.
    EXPECT_EQ(unformat(format("a\rb\n", 1), 1).text, "ab\n");
}

TEST_F(Cltxt, ConstructionPathnames) {
    ASSERT_EQ(::mkdir(path("c").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("c/pool").c_str(), 0755), 0);
    put("raw", "a\nb\n");
    qib_cltxt_info_t rec{};
    std::strcpy(rec.cltxt_pool_pname, "c/pool");
    std::strcpy(rec.tmp_cont_pname, "tmp.1");
    std::strcpy(rec.cltxt_cont_pname, "final");
    // A relative source lies below the storage directory; an empty target
    // is the record's temporary container.
    EXPECT_EQ(ver_format_cltxt(dir.path.c_str(), "raw", "", 1, &rec), 0);
    EXPECT_EQ(get("c/pool/tmp.1"), "a\r\nb\r\n");
    EXPECT_STREQ(rec.cltxt_cont_pname, "final");
    // An absolute source is used as it stands.
    EXPECT_EQ(ver_format_cltxt("/nonexistent", path("raw").c_str(), path("abs").c_str(), 2, &rec),
              0);
    EXPECT_EQ(get("abs"), "a\rb\r");
    // Without a temporary container the target is the pool directory.
    rec.tmp_cont_pname[0] = '\0';
    EXPECT_EQ(ver_format_cltxt(dir.path.c_str(), "raw", "", 1, &rec), 1002);
    EXPECT_STREQ(rec.cltxt_cont_pname, "");  // the clean-up deletes the container
}

TEST_F(Cltxt, FormatFailures) {
    qib_cltxt_info_t rec{};
    auto failed = [&](const char* storage, const char* source, const char* target) {
        std::strcpy(rec.cltxt_cont_pname, "final");
        const tbs_status_t st = ver_format_cltxt(storage, source, target, 1, &rec);
        EXPECT_STREQ(rec.cltxt_cont_pname, "") << st;
        return st;
    };
    put("raw", "a\n");
    // A missing source leaves an existing target as it was.
    put("tgt", "keep");
    EXPECT_EQ(failed(dir.path.c_str(), "missing", path("tgt").c_str()), 1002);
    EXPECT_EQ(get("tgt"), "keep");
    EXPECT_EQ(failed(dir.path.c_str(), "raw", path("no/such/dir").c_str()), 1002);
    // A symbolic link planted at the target is not followed.
    put("victim", "precious");
    ASSERT_EQ(::symlink(path("victim").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(failed(dir.path.c_str(), "raw", path("link").c_str()), 1002);
    EXPECT_EQ(get("victim"), "precious");
    // A target that is the source itself, by its name or another link, is
    // refused and the text stays whole.
    put("self", "one\ntwo\n");
    ASSERT_EQ(::link(path("self").c_str(), path("self2").c_str()), 0);
    EXPECT_EQ(failed(dir.path.c_str(), "self", path("self").c_str()), 1002);
    EXPECT_EQ(failed(dir.path.c_str(), "self", path("self2").c_str()), 1002);
    EXPECT_EQ(get("self"), "one\ntwo\n");
    // A read error (a directory) and a failed write.
    EXPECT_EQ(failed("/", dir.path.c_str(), path("tgt2").c_str()), 1055);
    EXPECT_EQ(failed(dir.path.c_str(), "raw", "/dev/full"), 1055);
    // The same for the copy, which goes file to file where it can.
    for (int copy_mode : {0, 9}) {
        std::strcpy(rec.cltxt_cont_pname, "final");
        EXPECT_EQ(ver_format_cltxt(dir.path.c_str(), "raw", "/dev/full", copy_mode, &rec), 1055);
        EXPECT_EQ(ver_format_cltxt("/", dir.path.c_str(), path("tgt3").c_str(), copy_mode, &rec),
                  1055);
        EXPECT_STREQ(rec.cltxt_cont_pname, "");
    }
    // Pathnames past 1023 bytes.
    const std::string long_name(1100, 'n');
    EXPECT_EQ(failed(dir.path.c_str(), ("/" + long_name).c_str(), path("t").c_str()), 1084);
    EXPECT_EQ(failed(dir.path.c_str(), long_name.c_str(), path("t").c_str()), 1084);
    EXPECT_EQ(failed(dir.path.c_str(), "raw", ("/" + long_name).c_str()), 1084);
    EXPECT_NE(db_test::slurp(env.error_log()).find("String buffer too small."), std::string::npos);
    // Missing arguments.
    EXPECT_EQ(failed(nullptr, "raw", path("t").c_str()), 1072);
    EXPECT_EQ(failed(dir.path.c_str(), nullptr, path("t").c_str()), 1072);
    EXPECT_EQ(ver_format_cltxt(dir.path.c_str(), "raw", "", 1, nullptr), 1072);
}

TEST_F(Cltxt, UnformatFailuresLeaveNothingBehind) {
    std::uint64_t lines = 99;
    char* name = reinterpret_cast<char*>(1);
    EXPECT_EQ(ver_unformat_cltxt(path("missing").c_str(), 1, &lines, &name), 1002);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(lines, 0u);
    // A read error after the temporary file was made.
    lines = 99;
    name = reinterpret_cast<char*>(1);
    EXPECT_EQ(ver_unformat_cltxt(dir.path.c_str(), 3, &lines, &name), 1055);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(lines, 0u);
    EXPECT_EQ(temporaries(), 0);
    // A write that fails half way (the file-size limit of the process).
    put("big", std::string(4 * B, LF));
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
    struct rlimit small = saved;
    small.rlim_cur = B;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    lines = 99;
    name = reinterpret_cast<char*>(1);
    const tbs_status_t st = ver_unformat_cltxt(path("big").c_str(), 3, &lines, &name);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &old, nullptr), 0);
    EXPECT_EQ(st, 1055);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(lines, 0u);
    EXPECT_EQ(temporaries(), 0);
    // The same file converts whole without the limit.
    const unformatted u = unformat(std::string(4 * B, LF), 3);
    EXPECT_EQ(u.lines, 4 * B);
    EXPECT_EQ(u.text.size(), 8 * B);
    EXPECT_EQ(ver_unformat_cltxt(nullptr, 1, &lines, &name), 1072);
}

}  // namespace
