// The shortcuts the load takes on its hot paths, each against the fault it
// could bring: a field ended by a bracket instead of a blank, a string read
// in order without a seek after the stream moved, the oid-to-dbid slots of
// the load state, and record kinds outside the loaders' table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_fixture.h"
#include "dump/strfile.h"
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

}  // namespace
