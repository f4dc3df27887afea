// The shortcuts the load takes on its hot paths, each against the fault it
// could bring: a field ended by a bracket instead of a blank, a string read
// in order without a seek after the stream moved, the oid-to-dbid slots of
// the load state, and record kinds outside the loaders' table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_fixture.h"
#include "dump/run/strfile.h"
#include "load_fixture.h"
#include "obj_fixture.h"

namespace {

using load_test::dump_set;
using load_test::reader;

// Fields ended right by the closing bracket leave it for the trailer; the
// blank before a bracket is optional in what the reader takes.
TEST(LoadShortcuts, AFieldEndedByTheBracketLeavesItForTheTrailer) {
    struct rec_case {
        const char* text;
        int fails;
    };
    const rec_case cases[] = {
        {"[ 4 1a]\n", 0},      {"[ 4 1a ]\n", 0}, {"[ 4 1a\n]\n", 0},
        {"[ 4 1a][ 2 ]\n", 0}, {"[ 4 1a", 1},  // no trailer before the end of the file
    };
    for (const rec_case& c : cases) {
        SCOPED_TRACE(c.text);
        dump_set set(std::string("[ 1 23 50 ]\n") + c.text, "[ 2 ]\n");
        reader r(set);
        ASSERT_EQ(r.open(), 0) << r.output();
        int kind = 0;
        std::uint32_t v = 0;
        ASSERT_EQ(r.run([&] { read_dump_rec_hdr(r.l, &kind); }), 0);
        ASSERT_EQ(r.run([&] { v = RD_X(r.l); }), 0);
        EXPECT_EQ(v, 0x1au);
        EXPECT_EQ(r.run([&] { read_dump_rec_trlr_only(r.l); }), c.fails) << r.output();
    }
    // An oid ended by the bracket, then the next record's header.
    dump_set set("[ 1 23 50 ]\n[ 4 1.2.3.0405060708090a0b][ 2 ]\n", "[ 2 ]\n");
    reader r(set);
    ASSERT_EQ(r.open(), 0);
    int kind = 0;
    tbs_oid_t oid{};
    ASSERT_EQ(r.run([&] {
        read_dump_rec_hdr(r.l, &kind);
        RD_OID(r.l, &oid);
        read_dump_rec_trlr_only(r.l);
        read_dump_rec_hdr(r.l, &kind);
    }),
              0)
        << r.output();
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(tbs_uuid_time_low(&oid), 1u);
}

// Texts read in the order they stand need no seek; any other order, and
// any write in between, must still give the text of the id asked for.
TEST(LoadShortcuts, StringReadsInAndOutOfOrderAroundWrites) {
    db_test::scratch_dir dir("strorder");
    const std::string path = dir.file("string_dump_file");
    strfile_handle* h = nullptr;
    ASSERT_EQ(strfile_start_dump(path.c_str(), &h), 1);
    ASSERT_EQ(strfile_write(h, "alpha"), 1u);  // 1..6
    ASSERT_EQ(strfile_write(h, "beta"), 7u);   // 7..11
    char buf[32];
    EXPECT_EQ(strfile_read(h, 1, sizeof buf, buf), 1);
    EXPECT_STREQ(buf, "alpha");
    // The write goes to the end and moves the stream past "beta".
    EXPECT_EQ(strfile_write(h, "gamma"), 12u);
    EXPECT_EQ(strfile_read(h, 7, sizeof buf, buf), 1);
    EXPECT_STREQ(buf, "beta");
    EXPECT_EQ(strfile_close_and_free(&h), 0);

    ASSERT_EQ(strfile_start_load(path.c_str(), &h), 1);
    struct read_case {
        std::uint64_t id;
        int size;
        int result;
        const char* text;
    };
    const read_case reads[] = {
        {1, 32, 1, "alpha"}, {7, 32, 1, "beta"},   {12, 32, 1, "gamma"},  // in order
        {7, 32, 1, "beta"},  {1, 32, 1, "alpha"},                         // back
        {1, 3, 0, "al"},                                                  // cut short
        {4, 32, 1, "ha"},                                                 // mid-text
        {7, 5, 1, "beta"},   {12, 32, 1, "gamma"}, {18, 32, -1, ""},      // past the end
        {1, 32, 1, "alpha"},
    };
    for (const read_case& c : reads) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(strfile_read(h, c.id, c.size, buf), c.result);
        if (c.result >= 0) {
            EXPECT_STREQ(buf, c.text);
        }
    }
    strfile_close_and_free(&h);
}

// More oids than slots: a lookup answers the dbid put for that oid or
// nothing, never another oid's.
TEST(LoadShortcuts, DbidSlotsNeverAnswerAnotherOid) {
    db_load_dbid_cache cache;
    tbs_dbid_t d = 0;
    const tbs_oid_t first = obj_test::oid_of(1);
    EXPECT_FALSE(cache.find(first, &d));
    const std::uint32_t n = 40000;
    for (std::uint32_t i = 1; i <= n; ++i) cache.put(obj_test::oid_of(i), 1000 + i);
    std::uint32_t found = 0;
    for (std::uint32_t i = 1; i <= n; ++i) {
        d = 0;
        if (!cache.find(obj_test::oid_of(i), &d)) continue;
        ++found;
        ASSERT_EQ(d, 1000 + i) << i;
    }
    EXPECT_GT(found, 0u);
    // The last put is always there; a dbid of 0 is never kept.
    EXPECT_TRUE(cache.find(obj_test::oid_of(n), &d));
    cache.put(obj_test::oid_of(n), 0);
    EXPECT_TRUE(cache.find(obj_test::oid_of(n), &d));
    EXPECT_EQ(d, 1000 + n);
}

// Kinds outside the loaders' table (negative as an int, past its end) are
// unexpected kinds, named with their record.
TEST(LoadShortcuts, KindsOutsideTheTableAreUnexpected) {
    for (const char* kind : {"ffffffff", "100", "ff", "0"}) {
        SCOPED_TRACE(kind);
        dump_set set(std::string("[ 1 23 50 ]\n[ ") + kind + " ]\n[ 2 ]\n", "[ 2 ]\n");
        reader r(set);
        ASSERT_EQ(r.open(), 0) << r.output();
        EXPECT_EQ(r.read_rest(), 1);
        EXPECT_TRUE(r.printed("Dump record #2 in \"pass1_dump_file\" is of an unexpected kind"))
            << r.output();
    }
}

}  // namespace
