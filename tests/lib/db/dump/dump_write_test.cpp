// The field writers of the dump records, the string dump file and the
// encodings, pinned by bytes written out by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <locale.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "dump/run/dump.h"
#include "dump/run/strfile.h"
#include "base/core/err.h"
#include "ks/pfm.h"

namespace {

using db_test::scratch_dir;
using db_test::slurp;

// A dump state without a database: pass 1 and the string dump file in a
// scratch directory.
struct writer_fixture {
    scratch_dir dir{"dumpw"};
    db_dump_state d;
    writer_fixture() {
        d.schema_version = 80;
        d.format = DB_DUMP_FORMAT_FL8;
        d.dir = dir.path;
        d.pass1 = std::fopen(dir.file("pass1_dump_file").c_str(), "w");
        d.pass2 = std::fopen(dir.file("pass2_dump_file").c_str(), "w");
        d.current = d.pass1;
        EXPECT_EQ(strfile_start_dump(dir.file("string_dump_file").c_str(), &d.strfile), 1);
    }
    ~writer_fixture() {
        if (d.pass1 != nullptr) std::fclose(d.pass1);
        if (d.pass2 != nullptr) std::fclose(d.pass2);
        strfile_close_and_free(&d.strfile);
    }
    std::string pass1() {
        std::fflush(d.pass1);
        return slurp(dir.file("pass1_dump_file"));
    }
    std::string strings() {
        std::fflush(d.strfile->file);
        return slurp(dir.file("string_dump_file"));
    }
};

// True when the call raised the database exception.
template <class F>
bool raises(F&& f) {
    bool raised = false;
    PFM_TRY {
        f();
    }
    PFM_CATCH(st) {
        raised = st == DB_EXCEPTION;
    }
    PFM_END;
    return raised;
}

tbs_oid_t oid_of(std::vector<int> b) {
    tbs_oid_t o{};
    std::memcpy(&o, std::vector<unsigned char>(b.begin(), b.end()).data(), 16);
    return o;
}

}  // namespace

TEST(DumpWrite, FieldKindsAsText) {
    // Each case writes one record of kind 7 with one field.
    struct kase {
        const char* name;
        void (*write)(db_dump_state*);
        const char* bytes;
    };
    static const kase cases[] = {
        {"int", [](db_dump_state* d) { write_int(d, 0x1234abcd); }, "[ 7 1234abcd ]\n"},
        {"int zero", [](db_dump_state* d) { write_int(d, 0); }, "[ 7 0 ]\n"},
        {"int negative", [](db_dump_state* d) { write_int(d, -1); }, "[ 7 ffffffff ]\n"},
        {"int -2", [](db_dump_state* d) { write_int(d, -2); }, "[ 7 fffffffe ]\n"},
        // Long, size and time fields are 32-bit words on every host.
        {"long negative", [](db_dump_state* d) { write_long(d, -1); }, "[ 7 ffffffff ]\n"},
        {"size", [](db_dump_state* d) { write_size(d, 0x80000000u); }, "[ 7 80000000 ]\n"},
        {"time", [](db_dump_state* d) { write_time_t(d, 0x5f5e1000); }, "[ 7 5f5e1000 ]\n"},
        {"off", [](db_dump_state* d) { write_off_t(d, 0x123456789aLL); }, "[ 7 123456789a ]\n"},
        {"timeval",
         [](db_dump_state* d) {
             write_timeval(d, {0x10, 0xf423f});
         },
         "[ 7 10 f423f ]\n"},
        {"timeval zero",
         [](db_dump_state* d) {
             write_timeval(d, {0, 0});
         },
         "[ 7 0 0 ]\n"},
        {"oid",
         [](db_dump_state* d) {
             tbs_oid_t o = oid_of({0, 0, 0, 0, 0x00, 0x0a, 0xbc, 0xde, 1, 2, 3, 4, 5, 6, 7, 0xff});
             write_oid(d, &o);
         },
         "[ 7 0.a.bcde.01020304050607ff ]\n"},
        {"oid high words",
         [](db_dump_state* d) {
             tbs_oid_t o =
                 oid_of({0xde, 0xad, 0xbe, 0xef, 0x12, 0x34, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0});
             write_uuid(d, &o);
         },
         "[ 7 deadbeef.1234.1.0000000000000000 ]\n"},
        {"null string", [](db_dump_state* d) { write_string(d, nullptr); }, "[ 7 0 ]\n"},
        {"empty string", [](db_dump_state* d) { write_string(d, ""); }, "[ 7 1 ]\n"},
        {"first text", [](db_dump_state* d) { write_string(d, "abc"); }, "[ 7 2 ]\n"},
        {"no value", [](db_dump_state* d) { write_attr_value(d, nullptr); }, "[ 7 0 ]\n"},
    };
    for (const kase& c : cases) {
        SCOPED_TRACE(c.name);
        writer_fixture w;
        start_dump_rec(&w.d, 7);
        c.write(&w.d);
        end_dump_rec(&w.d);
        EXPECT_EQ(w.pass1(), c.bytes);
    }
}

TEST(DumpWrite, EndRecordAndKindInHex) {
    writer_fixture w;
    start_dump_rec(&w.d, DK_END);
    end_dump_rec(&w.d);
    start_dump_rec(&w.d, DK_EVENT);
    end_dump_rec(&w.d);
    EXPECT_EQ(w.pass1(), "[ 2 ]\n[ 50 ]\n");
}

TEST(DumpWrite, StringIdsSharedAndUnshared) {
    writer_fixture w;
    start_dump_rec(&w.d, 9);
    write_string(&w.d, "ab");           // empty string at 1, "ab" at 2
    write_string(&w.d, "ab");           // cached: 2 again
    write_unshared_string(&w.d, "ab");  // bypasses the cache: 5
    write_string(&w.d, "");             // the empty string's id
    write_unshared_string(&w.d, "");    // the same
    write_unshared_string(&w.d, nullptr);
    write_string(&w.d, "xyz");  // 8
    end_dump_rec(&w.d);
    EXPECT_EQ(w.pass1(), "[ 9 2 2 5 1 1 0 8 ]\n");
    EXPECT_EQ(w.strings(), std::string("\0\0ab\0ab\0xyz\0", 12));
}

TEST(DumpWrite, BinaryEncoding) {
    struct kase {
        std::string data;
        std::string text;
    };
    const kase cases[] = {
        {std::string("\x00\x01\xfd", 3), "\xff\xfe\x02"},
        {"\xfe\xff", std::string("\x01\x01\x01\x02", 4)},
        {"\xff\xfe\xff", std::string("\x01\x02\x01\x01\x01\x02", 6)},
        {"A", "\xbe"},
        {"", ""},
    };
    for (const kase& c : cases) {
        EXPECT_EQ(dump_binary_encode(c.data.data(), static_cast<std::uint32_t>(c.data.size())),
                  c.text);
    }
    // Through the writer: empty data is the empty string's id; other data
    // goes unshared after it.
    writer_fixture w;
    start_dump_rec(&w.d, 19);
    write_size(&w.d, 0);
    write_binary_string(&w.d, "", 0);
    write_size(&w.d, 2);
    write_binary_string(&w.d, "\xfe\x00", 2);
    end_dump_rec(&w.d);
    EXPECT_EQ(w.pass1(), "[ 13 0 1 2 2 ]\n");
    EXPECT_EQ(w.strings(), std::string("\0\0\x01\x01\xff\0", 6));
}

TEST(DumpWrite, RealTextsAlsoUnderACommaLocale) {
    struct kase {
        double v;
        const char* text;
    };
    const kase cases[] = {
        {0.0, "0.00000000000000000000"},
        {1.5, "1.50000000000000000000"},
        {-2.25, "-2.25000000000000000000"},
        {0.0001, "0.00010000000000000000"},  // 1e-4 itself keeps the fixed form
        {0.00009, "9.00000000000000056682e-05"},
        {1e-30, "1.00000000000000008334e-30"},
        {-3e-21, "-2.99999999999999991069e-21"},
        {9.9e+105, nullptr},  // fixed form, checked below
        {1e+106, "1.00000000000000009104e+106"},
        {-1e+106, "-1.00000000000000009104e+106"},
    };
    const char* locales[] = {"C", "de_DE.UTF-8", "fr_FR.UTF-8"};
    for (const char* loc : locales) {
        if (std::setlocale(LC_ALL, loc) == nullptr) continue;
        SCOPED_TRACE(loc);
        // The locales named here print reals with a comma.
        if (std::strcmp(loc, "C") != 0) {
            ASSERT_STREQ(std::localeconv()->decimal_point, ",");
        }
        for (const kase& c : cases) {
            std::string t = dump_real_text(c.v);
            if (c.text != nullptr) {
                EXPECT_EQ(t, c.text);
            } else {
                // 9.9e+105 exactly: 106 integer digits, a point, 20 zeros.
                EXPECT_EQ(t.size(), 106u + 1 + 20);
                EXPECT_EQ(t.substr(0, 3), "989");
                EXPECT_EQ(t.substr(106), ".00000000000000000000");
            }
        }
        writer_fixture w;
        db_dump_attr_value v;
        v.kind = 2;
        v.real = 0.5;
        start_dump_rec(&w.d, 33);
        write_attr_value(&w.d, &v);
        end_dump_rec(&w.d);
        EXPECT_EQ(w.pass1(), "[ 21 2 ]\n");
        EXPECT_EQ(w.strings(), std::string("\0\0000.50000000000000000000\0", 25));
    }
    std::setlocale(LC_ALL, "C");
}

namespace {

// Value bytes held in memory, answering each request with at most what is
// asked; `stored` is the size the record claims.
struct memory_bytes final : db_dump_value_bytes {
    std::string bytes;
    std::int32_t stored;
    std::vector<int> asked;
    memory_bytes(std::string b, std::int32_t s) : bytes(std::move(b)), stored(s) {}
    std::int32_t size() override { return stored; }
    int next_bytes(std::int32_t offset, int count, char* buf) override {
        asked.push_back(count);
        int left = static_cast<int>(bytes.size()) - offset;
        int n = std::max(0, std::min(count, left));
        std::memcpy(buf, bytes.data() + offset, static_cast<std::size_t>(n));
        return n;
    }
};

std::string value_text(db_dump_attr_value& v) {
    writer_fixture w;
    start_dump_rec(&w.d, 33);
    write_attr_value(&w.d, &v);
    end_dump_rec(&w.d);
    std::string s = w.strings();
    // The value is the second text (after the empty string).
    return s.substr(2, s.size() - 3);
}

}  // namespace

TEST(DumpWrite, ValueTextsOfEveryKind) {
    db_dump_attr_value v;
    v.kind = 1;
    v.integer = -7;
    EXPECT_EQ(value_text(v), "-7");
    v.kind = 3;
    v.time[0] = 0x5f000000;
    v.time[1] = 0x1e;
    EXPECT_EQ(value_text(v), "5f000000.1e");

    memory_bytes text(std::string("hello\0", 6), 6);
    v.kind = 4;
    v.bytes = &text;
    EXPECT_EQ(value_text(v), "hello");
    EXPECT_EQ(text.asked, (std::vector<int>{6}));

    // Opaque: requests of 129 bytes at most, never past the stored size.
    std::string raw(300, '\0');
    for (int i = 0; i < 300; ++i) raw[static_cast<std::size_t>(i)] = static_cast<char>(i);
    memory_bytes opaque(raw, 300);
    v.kind = 5;
    v.bytes = &opaque;
    std::string hex = value_text(v);
    EXPECT_EQ(hex.size(), 600u);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(2 * 255, 6), "ff0001");
    EXPECT_EQ(opaque.asked, (std::vector<int>{129, 129, 42}));

    memory_bytes exact(std::string(129, '\xab'), 129);
    v.bytes = &exact;
    std::string ab;
    for (int i = 0; i < 129; ++i) ab += "ab";
    EXPECT_EQ(value_text(v), ab);
    EXPECT_EQ(exact.asked, (std::vector<int>{129}));
}

TEST(DumpWriteDeathTest, ValueBytesThatDoNotMatchTheirSize) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A stored size larger than the bytes: the shortfall is an internal
    // error, and no request ever asks more than the room left.
    EXPECT_DEATH(
        {
            memory_bytes b(std::string("ab\0", 3), 10);
            db_dump_attr_value v;
            v.kind = 4;
            v.bytes = &b;
            value_text(v);
        },
        "Internal error");
    // A string whose last byte is no NUL.
    EXPECT_DEATH(
        {
            memory_bytes b("abc", 3);
            db_dump_attr_value v;
            v.kind = 4;
            v.bytes = &b;
            value_text(v);
        },
        "Internal error");
    EXPECT_DEATH(
        {
            db_dump_attr_value v;
            v.kind = 6;
            value_text(v);
        },
        "Internal error");
}

TEST(DumpWrite, FormatByschemaAndFeatureLevel) {
    struct kase {
        int schema, fl, format;
    };
    const kase cases[] = {{53, 1, 34}, {54, 1, 35}, {54, 9, 35}, {80, 1, 35},
                          {80, 6, 35}, {80, 7, 38}, {80, 8, 39}, {80, 12, 39}};
    for (const kase& c : cases) {
        db_dump_state d;
        d.schema_version = c.schema;
        d.feature_level = c.fl;
        get_dump_file_format(&d);
        EXPECT_EQ(d.format, c.format) << c.schema << " " << c.fl;
    }
}

TEST(DumpWrite, MetatypesAsDumped) {
    db_dump_state d;
    d.schema_version = 80;
    d.format = 35;
    const int from[] = {35, 36, 37, 38, 39, 40, 41, 42, 28, 33, 34, 43, 8};
    const int to35[] = {28, 28, 28, 28, 28, 28, 33, 28, 28, 33, 34, 43, 8};
    for (std::size_t i = 0; i < std::size(from); ++i) {
        EXPECT_EQ(db_mtype_to_dump_mtype(&d, from[i]), to35[i]) << from[i];
    }
    d.format = 38;
    for (int m : from) EXPECT_EQ(db_mtype_to_dump_mtype(&d, m), m);
    d.schema_version = 54;
    d.format = 35;
    for (int m : from) EXPECT_EQ(db_mtype_to_dump_mtype(&d, m), m);
}

TEST(StringDumpFile, ReadBackWithBufferSizes) {
    scratch_dir dir("strf");
    std::string path = dir.file("string_dump_file");
    strfile_handle* h = nullptr;
    ASSERT_EQ(strfile_start_dump(path.c_str(), &h), 1);
    EXPECT_EQ(strfile_write(h, "hello"), 1u);
    EXPECT_EQ(strfile_write(h, ""), 7u);
    // A read moves the stream; the next write goes to the end all the same.
    char buf[16];
    EXPECT_EQ(strfile_read(h, 1, 16, buf), 1);
    EXPECT_EQ(strfile_write(h, "x"), 8u);
    EXPECT_EQ(strfile_close_and_free(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(slurp(path), std::string("\0hello\0\0x\0", 10));

    ASSERT_EQ(strfile_start_load(path.c_str(), &h), 1);
    EXPECT_EQ(strfile_read(h, 1, 5, buf), 0);  // exactly the text length
    EXPECT_STREQ(buf, "hell");
    EXPECT_EQ(strfile_read(h, 1, 6, buf), 1);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(strfile_read(h, 7, 1, buf), 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(strfile_read(h, 8, 1, buf), 0);
    EXPECT_EQ(strfile_read(h, 10, 4, buf), -1);  // past the last NUL
    strfile_close_and_free(&h);
    EXPECT_EQ(strfile_start_load(dir.file("none").c_str(), &h), 0);
    EXPECT_EQ(strfile_start_dump(dir.file("no/such/dir").c_str(), &h), 0);
}

TEST(StringDumpFile, FailedSeekIsAWriteFailureNotAnId) {
    // A stream that cannot seek (a pipe) after a read: strfile_write answers
    // the all-ones value, and the string id layer must take it as a failed
    // write of "string_dump_file", never as an id.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    writer_fixture w;
    strfile_close_and_free(&w.d.strfile);
    w.d.strfile = new strfile_handle{fdopen(fds[1], "w"), 1, 0};
    EXPECT_EQ(strfile_write(w.d.strfile, "a"), STRFILE_BAD_SEEK);
    db_test::output_capture cap;
    EXPECT_TRUE(raises([&] { write_string(&w.d, "abc"); }));
    EXPECT_NE(cap.finish().find("Unable to write file \"" + w.dir.path + "/string_dump_file\""),
              std::string::npos);
    close(fds[0]);
}

TEST(StringDumpFile, ShortWriteUnderAFullFile) {
    // /dev/full takes no byte: the append answers 0, which is a write failure.
    writer_fixture w;
    strfile_close_and_free(&w.d.strfile);
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    w.d.strfile = new strfile_handle{full, 1, 1};
    db_test::output_capture cap;
    EXPECT_TRUE(raises([&] { write_string(&w.d, "abc"); }));
    EXPECT_NE(cap.finish().find("string_dump_file"), std::string::npos);
}

TEST(DumpWrite, FailedPrintNamesThePassFile) {
    writer_fixture w;
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    std::fclose(w.d.pass2);
    w.d.pass2 = full;
    db_test::output_capture cap;
    EXPECT_TRUE(raises([&] {
        dump_pass_scope p2(&w.d, w.d.pass2);
        start_dump_rec(&w.d, DK_OBJ_TYPE);
    }));
    EXPECT_EQ(w.d.current, w.d.pass1);  // the scope gave pass 1 back
    EXPECT_NE(cap.finish().find("Unable to write file \"" + w.dir.path + "/pass2_dump_file\""),
              std::string::npos);
}

TEST(DumpWrite, StatisticsText) {
    writer_fixture w;
    start_dump_rec(&w.d, 9);
    write_string(&w.d, "abc");
    write_string(&w.d, "abc");
    end_dump_rec(&w.d);
    w.d.crs_dumped = 5;
    w.d.crs_delta = 2;
    char text[512] = "7 events dumped...";
    cat_cache_stats(&w.d, sizeof text, text);
    std::string t = text;
    EXPECT_EQ(t.rfind("7 events dumped...\n\tstring cache size, nents, max, avg: 0x", 0), 0u) << t;
    // One entry of "abc": 4 + 8 + 8 bytes; two probes, one hit.
    EXPECT_NE(t.find("0x14\t 1\t 0x80000 0x14"), std::string::npos) << t;
    EXPECT_NE(t.find("\n\tstring cache probes, hits, hit rate: 2\t 1\t 50%"), std::string::npos)
        << t;
    EXPECT_NE(t.find("\n\tCRs, delta CRs: 5\t 2"), std::string::npos) << t;
    EXPECT_NE(t.find("\n\tsbrk == "), std::string::npos) << t;
    EXPECT_EQ(w.d.crs_delta, 0);
    // Cut to the text size, terminated in its last byte.
    char small[8] = "ab";
    cat_cache_stats(&w.d, sizeof small, small);
    EXPECT_STREQ(small, "ab\n\tstr");
}
