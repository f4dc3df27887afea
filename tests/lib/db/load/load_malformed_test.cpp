// Malformed dump file sets loaded into a real database: each stops the load
// with its message, the public call answers 1, nothing is written and the
// process goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.h"
#include "db/db_dump.h"
#include "load_fixture.h"

namespace {

using load_test::dump_set;
using load_test::oid_text;
using load_test::strings;

// Stand-ins of two loaders whose records carry counts and binary strings:
// kind 43 (oid; int; n; n x str) and kind 55 (oid; str; str; int; size;
// bin; n; n x (oid; str; str)).
struct counted_rec {};
// Only the success of the reads matters here, as the values are dropped. The fields must be read
// in record order: the first RD_X steps over an int, the second yields the count that drives the
// loop.
void read_counted(db_load_state* l, counted_rec&) {
    tbs_oid_t oid{};
    RD_OID(l, &oid);
    RD_X(l);
    // The count comes from the dump text and is checked before the loop trusts it. A record
    // claiming ffffffff or 3 strings while giving one id has to fail as record #2.
    const std::uint32_t n = LOAD_COUNT(l, RD_X(l), 0);
    for (std::uint32_t i = 0; i < n; ++i) read_string(l, RD_LLX(l));
}
struct image_rec {};
// The two strings and the int before the size are read only to reach the fields under test: the
// size, the binary string and the entry count, which the user lambda below varies.
void read_image(db_load_state* l, image_rec&) {
    tbs_oid_t oid{};
    RD_OID(l, &oid);
    read_string(l, RD_LLX(l));
    read_string(l, RD_LLX(l));
    RD_X(l);
    const std::uint32_t size = RD_X(l);
    std::uint32_t got = 0;
    // The claimed size goes in beside the string id, so a disagreement between them stops the
    // record. The text of bin has 4 bytes for 3 values: 9 exceeds the text, 4 exceeds the values,
    // and 3 fits.
    read_binary_string(l, RD_LLX(l), size, &got);
    const std::uint32_t n = LOAD_COUNT(l, RD_X(l), 0);
    for (std::uint32_t i = 0; i < n; ++i) {
        RD_OID(l, &oid);
        read_string(l, RD_LLX(l));
        read_string(l, RD_LLX(l));
    }
}
// Kind 44 read and not applied, and a pass-2 kind whose call needs a
// transaction on area 1.
struct oid_rec {};
void read_oid_only(db_load_state* l, oid_rec&) {
    tbs_oid_t oid{};
    RD_OID(l, &oid);
}
struct area1_rec {};
void read_no_fields(db_load_state*, area1_rec&) {}
// The case with kind 17 (hex 11) after kind 44 expects a refusal by kind, so a failure of this
// call is not the message it looks for.
void apply_area1_call(db_load_state* l, const area1_rec&) {
    LOAD_CHECK(l, db_set_wk_obj(l->h, 999, 0));
}
const db_loader<oid_rec> link_count_loader{read_oid_only, nullptr};
const db_loader<area1_rec> area1_loader{read_no_fields, apply_area1_call};
const db_loader<counted_rec> counted_loader{read_counted, nullptr};
const db_loader<image_rec> image_loader{read_image, nullptr};

// For the three texts, an empty optional means the set has no such file, while an empty string
// means a file with nothing in it. The two end differently: "Unable to access" against "Unexpected
// end-of-file". The message is matched as a part of the output.
struct malformed_case {
    const char* name;
    std::optional<std::string> pass1;
    std::optional<std::string> pass2;
    std::optional<std::string> pass3;
    const char* message;
};

TEST(LoadMalformedTest, EachSetStopsWithItsMessage) {
    strings s;
    const std::string name = strings::hex(s.add("user"));
    const std::string bin = strings::hex(s.add("\xfe\xfe\x01\x02"));  // 1, 1, 255
    const std::string bad_escape = strings::hex(s.add("\xfe\x01\x07"));
    const std::string ends_in_escape = strings::hex(s.add("\xfe\x01"));
    // Taken after the last add to s. A string added to s below this line would move the end of the
    // strings and could turn this id into one that exists.
    const std::string past_end = strings::hex(s.bytes.size() + 4);
    // The copy keeps the ids handed out so far, and the tail without an end goes into the copy
    // alone, so the other cases still see well-formed strings.
    strings open_end = s;
    // The id is the size before the append, which is where the unterminated text will begin.
    const std::string no_end = strings::hex(open_end.bytes.size());
    open_end.bytes += "unterminated";

    // Record fields are hexadecimal: 26 is format 38, 27 is format 39, and 50 is schema 80.
    const std::string H38 = "[ 1 26 50 ]\n";
    const std::string H39 = "[ 1 27 50 ]\n";
    const std::string END = "[ 2 ]\n";
    const std::string O = oid_text(1);
    // Kind 2b is 43. The caller supplies the count and the string ids, so "1 " + name is a sound
    // record and "3 " + name claims two ids it does not have.
    auto lock = [&](const std::string& fields) { return "[ 2b " + O + " 1 " + fields + " ]\n"; };
    // Kind 37 is 55. The arguments follow the order in which read_image takes them: size of the
    // binary, its string id, then the number of entries.
    auto user = [&](const std::string& size, const std::string& id, const std::string& n) {
        return "[ 37 " + O + " " + name + " " + name + " 1 " + size + " " + id + " " + n + " ]\n";
    };
    // Each set is meant to break at one place, and the record number in the message proves which.
    // Pass 1 counts its header as #1, so a bad record behind it is #2 and text after the end
    // record is #3. Pass 2 has no header, so its first record is #1. The kind 100000000 is 2 to
    // the 32nd, the first value that needs a 33rd bit.
    const std::vector<malformed_case> cases = {
        {"empty pass 1", "", END, {}, "Unexpected end-of-file in \"pass1_dump_file\""},
        {"no pass 2", H38 + END, {}, {}, "Unable to access"},
        {"no pass 3 for format 39", H39 + END, END, {}, "Unable to access"},
        {"format 36", "[ 1 24 50 ]\n" + END, END, {}, "Unexpected dump file format (36)"},
        {"header of another kind", "[ 4 26 50 ]\n" + END, END, {}, "unexpected kind (4)"},
        {"header with a bad number",
         "[ 1 2g 50 ]\n" + END,
         END,
         {},
         "Cannot read/decode dump record #1 in \"pass1_dump_file\""},
        {"header without its trailer",
         "[ 1 26 50\n" + END,
         END,
         {},
         "Cannot read/decode dump record #1 in \"pass1_dump_file\""},
        {"no end record in pass 1",
         H38 + lock("1 " + name),
         END,
         {},
         "Unexpected end-of-file in \"pass1_dump_file\""},
        {"no end record in pass 3", H39 + END, END, "",
         "Unexpected end-of-file in \"pass3_dump_file\""},
        {"record cut short",
         H38 + "[ 2b " + O + " 1",
         END,
         {},
         "Cannot read/decode dump record #2 in \"pass1_dump_file\""},
        {"garbage after the end",
         H38 + END + "xyz\n",
         END,
         {},
         "Garbage at end of \"pass1_dump_file\" starting at dump record #3"},
        {"text that is no record",
         H38 + "xyz\n" + END,
         END,
         {},
         "Cannot read/decode dump record #2 in \"pass1_dump_file\""},
        {"unknown kind",
         H38 + "[ ff ]\n" + END,
         END,
         {},
         "Dump record #2 in \"pass1_dump_file\" is of an unexpected kind (255)"},
        {"a kind beyond 32 bits",
         H38 + "[ 100000000 ]\n" + END,
         END,
         {},
         "Cannot read/decode dump record #2"},
        {"header again in pass 2",
         H38 + END,
         H38 + END,
         {},
         "Dump record #1 in \"pass2_dump_file\" is of an unexpected kind (1)"},
        {"bad oid",
         H38 + END,
         "[ 2c 1.2.3.4 ]\n" + END,
         {},
         "Cannot read/decode dump record #1 in \"pass2_dump_file\""},
        {"oid with a long first word",
         H38 + END,
         "[ 2c 123456789.0.0.0000000000000000 ]\n" + END,
         {},
         "Cannot read/decode dump record #1 in \"pass2_dump_file\""},
        {"an area-1 record after the link counts",
         H38 + END,
         "[ 2c " + O + " ]\n[ 11 ]\n" + END,
         {},
         "Dump record #2 in \"pass2_dump_file\" is of an unexpected kind (17)"},
        {"count of ffffffff",
         H38 + lock("ffffffff " + name) + END,
         END,
         {},
         "Cannot read/decode dump record #2"},
        {"count beyond the record",
         H38 + lock("3 " + name) + END,
         END,
         {},
         "Cannot read/decode dump record #2"},
        {"string id past the strings",
         H38 + lock("1 " + past_end) + END,
         END,
         {},
         "Cannot read/decode dump record #2"},
        {"binary length above its text",
         H38 + user("9", bin, "0") + END,
         END,
         {},
         "Cannot read/decode dump record #2"},
        {"binary shorter than its length",
         H38 + user("4", bin, "0") + END,
         END,
         {},
         "Cannot read/decode dump record #2"},
        {"bad binary escape",
         H38 + user("2", bad_escape, "0") + END,
         END,
         {},
         "Cannot read/decode dump record #2"},
        {"binary ending in an escape",
         H38 + user("1", ends_in_escape, "0") + END,
         END,
         {},
         "Cannot read/decode dump record #2"},
        {"count of entries beyond the file",
         H38 + user("3", bin, "7fffffff") + END,
         END,
         {},
         "Cannot read/decode dump record #2"},
    };
    db_test::environment env;
    for (int schema : {DB_SCHEMA_80, DB_SCHEMA_54}) {
        db_test::qib q(env, schema);
        ASSERT_EQ(load_test::reopen_for_load(q), 0);
        // These are named objects in the loop body, so they stay alive through the run_case calls
        // of this schema.
        db_load_scoped_loader l43(DK_LOCK,
                                  db_load_entry{&db__load_run<counted_rec>, &counted_loader});
        db_load_scoped_loader l55(DK_USER, db_load_entry{&db__load_run<image_rec>, &image_loader});
        db_load_scoped_loader l44(DK_DO_LINK_COUNT_ZERO,
                                  db_load_entry{&db__load_run<oid_rec>, &link_count_loader});
        db_load_scoped_loader l17(DK_LABEL_LINK,
                                  db_load_entry{&db__load_run<area1_rec>, &area1_loader});
        // Every failure must surface as result 1, whether db_load_open or a later db_load_more
        // meets it. The cases of one schema share the database q, so each starts on what the one
        // before left behind.
        auto run_case = [&](const malformed_case& c, const strings& str) {
            SCOPED_TRACE(std::string(c.name) + " into " + std::to_string(schema));
            std::string p1 = c.pass1 ? *c.pass1 : "";
            // A schema 54 run needs a header of its own: 23 is format 35 and 36 is schema 54. Both
            // headers are 11 characters long, and the record count stays the same, so the expected
            // record numbers still hold. Deliberately broken headers do not match and pass through
            // unchanged.
            if (schema == DB_SCHEMA_54 && p1.rfind("[ 1 26 50 ]", 0) == 0)
                p1.replace(0, 11, "[ 1 23 36 ]");
            dump_set set(c.pass1 ? std::optional<std::string>(p1) : std::nullopt, c.pass2, str,
                         c.pass3);
            db_test::output_capture cap;
            int dumped = 0;
            std::uint32_t token = 0;
            int result = db_load_open(q.h, set.dir.path.c_str(), schema, &dumped, &token);
            // The bound of 20 steps keeps a load that neither fails nor finishes from hanging the
            // test. Such a load leaves result at 0 and fails the check below.
            for (int step = 0; result == 0 && step < 20; ++step) {
                char text[512];
                int done = 0;
                result = db_load_more(q.h, token, sizeof text, text, &done);
                if (done) break;
            }
            // The close depends on the token and not on result, because a failed load can still
            // hold one. Closing after a failure must itself succeed.
            if (token != 0) {
                EXPECT_EQ(db_load_close(q.h, &token), 0);
            }
            // The capture ends before the checks, so that they can search the text and print it
            // when they fail.
            std::string out = cap.finish();
            EXPECT_EQ(result, 1) << out;
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
            // A transaction left open here would carry over into the next case on the same handle.
            EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
        };
        for (const malformed_case& c : cases) {
            // Format 39 needs schema 80.
            if (schema == DB_SCHEMA_54 && c.pass1 && c.pass1->rfind("[ 1 27", 0) == 0) continue;
            run_case(c, s);
        }
        // This case stands outside the list because it needs open_end as its strings, where the
        // others use s.
        run_case({"string without its end",
                  "[ 1 26 50 ]\n" + lock("1 " + no_end) + END,
                  END,
                  {},
                  "Cannot read/decode dump record #2"},
                 open_end);
        // One check after all the cases covers whatever any of them left in the shared database.
        EXPECT_EQ(q.check(), "");
    }
}

}  // namespace
