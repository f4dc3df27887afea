// The loaders of security policies (kind 65) and role maps (kind 66): their
// records read from hand-written sets, and what a database holds after them.
#include <gtest/gtest.h>

#include <string>

#include "ks/credutl_sid.h"
#include "load_fixture.h"

namespace {

using load_test::dump_set;
using load_test::oid_text;
using load_test::reader;
using load_test::strings;

// The numbers in a record are hex: 0x27 is 39 and 0x50 is 80. The header counts as record 1, so a
// record written right after it is record 2 in the messages.
const std::string kHeader = "[ 1 27 50 ]\n";  // format 39, schema 80

// The text is formatted into a local buffer and copied into the returned string, so nothing points
// at the buffer once it is gone.
std::string sid_text_of_uid(unsigned uid) {
    credutl_sid_t sid = credutl_uid_to_sid(uid);
    char buf[CREDUTL_SID_STR_SIZE];
    return credutl_sid_to_str_raw(&sid, buf);
}

// One row of the refusal table: the record is placed right after the header, and printed must
// appear in the output. Rows that leave target_schema out load into schema 80.
struct bad_record {
    const char* what;
    std::string record;  // the pass-1 record (kind 41 or 42 in hex)
    const char* printed;
    int target_schema = 80;
};

TEST(LoadSecurity, RecordsThatDoNotLoad) {
    strings s;
    const std::string sid = strings::hex(s.add(sid_text_of_uid(100)));
    const std::string builder = strings::hex(s.add("builder"));
    const std::string junk = strings::hex(s.add("not-a-sid"));
    const std::string p = oid_text(0x10);
    // The rows keep decode.c_str(), not a copy, so this string must outlive them and stay
    // unchanged.
    const std::string decode = "Cannot read/decode dump record #2 in \"pass1_dump_file\"";
    const bad_record rows[] = {
        {"a user identity whose text is no sid", "[ 41 " + p + " 1 5 1 1 " + junk + " 0 1f ]",
         decode.c_str()},
        {"a user identity without a text", "[ 41 " + p + " 1 5 1 1 0 0 1f ]", decode.c_str()},
        {"a domain identity", "[ 41 " + p + " 1 5 1 3 " + builder + " 0 1 ]",
         "Unexpected identity kind 3"},
        {"an identity kind past the last", "[ 41 " + p + " 1 5 1 8 " + builder + " 0 1 ]",
         "Unexpected identity kind 8"},
        {"a metatype count no file can hold", "[ 41 " + p + " ffffffff ]", decode.c_str()},
        {"an entry count no file can hold", "[ 41 " + p + " 1 5 ffffffff ]", decode.c_str()},
        {"a role map identity whose text is no sid",
         "[ 42 " + p + " " + oid_text(0x11) + " 1 7 " + builder + " 0 1 2 " + junk + " 0 ]",
         decode.c_str()},
        {"a binding count no file can hold", "[ 42 " + p + " " + oid_text(0x11) + " ffffffff ]",
         decode.c_str()},
        {"a policy into schema 54", "[ 41 " + p + " 0 ]", "cannot be loaded into a schema 54", 54},
        {"a role map into schema 54", "[ 42 " + p + " " + oid_text(0x11) + " 0 ]",
         "cannot be loaded into a schema 54", 54},
    };
    for (const bad_record& c : rows) {
        // Format 35 reaches schema 54; the records are read all the same.
        const std::string header = c.target_schema == 54 ? "[ 1 23 36 ]\n" : kHeader;
        // In the other header 0x23 is 35 and 0x36 is 54. The bad record stands alone between the
        // header and the end record, so the single failure counted below can only be its own.
        dump_set set(header + c.record + "\n[ 2 ]\n", "[ 2 ]\n", s, std::string("[ 2 ]\n"));
        reader r(set);
        ASSERT_EQ(r.open(c.target_schema), 0) << c.what << ": " << r.output();
        EXPECT_EQ(r.read_rest(), 1) << c.what;
        EXPECT_TRUE(r.printed(c.printed)) << c.what << ": " << r.output();
        EXPECT_TRUE(r.printed("dump record #2")) << c.what << ": the record is named";
    }
}

TEST(LoadSecurity, WellFormedRecordsRead) {
    strings s;
    const std::string sid = strings::hex(s.add(sid_text_of_uid(100)));
    const std::string builder = strings::hex(s.add("builder"));
    const std::string dom = strings::hex(s.add("site"));
    const std::string p = oid_text(0x10);
    // The first policy has one metatype, 5, with two entries: kind 1 with a sid text and 1f, kind
    // 7 with a name and 3. The second has a metatype count of 0. The third uses kind 4, whose
    // second text is filled.
    const std::string pass1 = kHeader + "[ 41 " + p + " 1 5 2 1 " + sid + " 0 1f 7 " + builder +
                              " 0 3 ]\n[ 41 " + oid_text(0x12) + " 0 ]\n[ 41 " + oid_text(0x13) +
                              " 1 5 1 4 " + builder + " " + dom + " 7 ]\n[ 2 ]\n";
    // The first role map has one binding: identity 7 "builder" 0, then a count of 2 and the
    // identities 1 and 5. The second has no bindings.
    const std::string pass2 = "[ 42 " + oid_text(0x11) + " " + p + " 1 7 " + builder + " 0 2 1 " +
                              sid + " 0 5 " + sid + " " + dom + " ]\n[ 42 " + oid_text(0x14) + " " +
                              p + " 0 ]\n[ 2 ]\n";
    dump_set set(pass1, pass2, s, std::string("[ 2 ]\n"));
    reader r(set);
    ASSERT_EQ(r.open(), 0) << r.output();
    EXPECT_EQ(r.read_rest(), 0) << r.output();
    // The same reader goes on with the second file; the record number restarts because records are
    // counted per file.
    r.l->current = r.l->pass2;
    r.l->record_number = 0;
    EXPECT_EQ(r.read_rest(), 0) << r.output();
}

}  // namespace
