// The loaders of attribute types and values, hyperlink types and arrows,
// element pools and well-known objects: their reading halves on
// hand-written records, and the loads of whole sets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/core/handle.h"
#include "dump/run/dump.h"
#include "load/loaders/load_attrs.h"
#include "load_loaders_fixture.h"

namespace {

using load_test::oid_text;
using namespace load_loaders;

// One object-attribute record whose value has the given kind and text.
one_record<obj_attr_rec> value_record(std::int32_t kind, const char* text) {
    // The text goes into the string set and the record carries only its id, so the reader needs
    // the same set to find it. A null text writes id 0, which stands for no value. The kind is
    // cast to unsigned before it is written in hex, so -1 goes in as ffffffff.
    strings s;
    const std::uint64_t id = text != nullptr ? s.add(text) : 0;
    return one_record<obj_attr_rec>(DB_DUMP_FORMAT_54,
                                    "[ 21 " + oid_text(0x61) + " " + oid_text(0x62) + " " +
                                        hex(static_cast<std::uint32_t>(kind)) + " " + hex(id) +
                                        " ]",
                                    s, read_obj_attr);
}

// Copies exactly length bytes, so the terminating zero of a string value shows up in the
// comparison; length 0 gives an empty vector.
std::vector<unsigned char> bytes_of(const load_attr_value& v) {
    return std::vector<unsigned char>(v.bytes, v.bytes + v.length);
}

}  // namespace

// The value texts of the five kinds, and those that do not convert.
TEST(LoadAttrsRead, ValueTextsOfEveryKind) {
    // Kind 1 is a decimal integer, kind 2 a real and kind 3 two hex words around a dot:
    // 60000300.1e240 gives 0x60000300 and 0x1e240. Kind 4 is a string stored with its terminating
    // zero, so an empty text gives one byte. Kind 5 is pairs of hex digits in either case: 0aff
    // gives the bytes 0a and ff, and an empty text gives none.
    struct good_case {
        std::int32_t kind;
        const char* text;
        std::int32_t integer;
        double real;
        std::uint32_t sec, usec;
        std::vector<unsigned char> bytes;
    } goods[] = {
        {1, "-7", -7, 0, 0, 0, {}},
        {1, "2147483647", 2147483647, 0, 0, 0, {}},
        {2, "123.45600000000000306954", 0, 123.456, 0, 0, {}},
        {2, "1.50000000000000000000e-300", 0, 1.5e-300, 0, 0, {}},
        {2, "-9.95000000000000000000e+105", 0, -9.95e105, 0, 0, {}},
        {2,
         "179769313486231570814527423731704356798070567525844996598917476803157260780028538760"
         "589558632766878171540458953514382464234321326889464182768467546703537516986049910576"
         "551282076245490090389328944075868508455133942304583236903222948165808559332123348274"
         "797826204144723168738177180919299881250404026184124858368.00000000000000000000",
         0,
         1.7976931348623157e308,
         0,
         0,
         {}},
        {3, "60000300.1e240", 0, 0, 0x60000300, 0x1e240, {}},
        {3, "ffffffff.0", 0, 0, 0xffffffff, 0, {}},
        {4,
         "a string value",
         0,
         0,
         0,
         0,
         {'a', ' ', 's', 't', 'r', 'i', 'n', 'g', ' ', 'v', 'a', 'l', 'u', 'e', 0}},
        {4, "", 0, 0, 0, 0, {0}},
        {5, "0aff", 0, 0, 0, 0, {0x0a, 0xff}},
        {5, "DEad00", 0, 0, 0, 0, {0xde, 0xad, 0x00}},
        {5, "", 0, 0, 0, 0, {}},
    };
    for (const good_case& c : goods) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + c.text);
        auto r = value_record(c.kind, c.text);
        ASSERT_EQ(r.result, 0) << r.output;
        const load_attr_value& v = r.rec.value;
        EXPECT_TRUE(v.present);
        // Every field is compared for every kind, so the fields that belong to the other kinds
        // must be zero or empty.
        EXPECT_EQ(v.value.integer, c.integer);
        // The comparison is exact: the long decimal text has to convert to the very double the
        // literal names, up to the largest finite one.
        EXPECT_EQ(v.value.real, c.real);
        EXPECT_EQ(v.value.time[0], c.sec);
        EXPECT_EQ(v.value.time[1], c.usec);
        EXPECT_EQ(bytes_of(v), c.bytes);
    }

    // The whole text must convert. Refused are trailing characters, a leading blank or plus sign,
    // and 2147483648, which is one above the largest 32-bit integer. Kind 3 wants exactly one dot
    // with hex digits before it, and nine digits are more than a 32-bit word holds. Kind 5 refuses
    // an odd number of digits. An empty text is an error for kinds 1 and 2, although kinds 4 and 5
    // accept it.
    struct bad_case {
        std::int32_t kind;
        const char* text;
    } bads[] = {
        {1, "12a"},      {1, ""},      {1, "+5"},          {1, "2147483648"},
        {1, " 5"},       {2, "1,5"},   {2, "1.5x"},        {2, ""},
        {3, "60000300"}, {3, "1.2.3"}, {3, "123456789.0"}, {3, "1.-2"},
        {3, ".5"},       {5, "0af"},   {5, "0g"},          {5, "+f"},
    };
    for (const bad_case& c : bads) {
        SCOPED_TRACE(std::to_string(c.kind) + " [" + c.text + "]");
        auto r = value_record(c.kind, c.text);
        EXPECT_EQ(r.result, 1);
        EXPECT_NE(r.output.find("Cannot read/decode dump record #2 in \"pass1_dump_file\""),
                  std::string::npos)
            << r.output;
    }
}

TEST(LoadAttrsRead, NoValueAndValueKindsOutsideTheFive) {
    auto none = value_record(4, nullptr);
    ASSERT_EQ(none.result, 0) << none.output;
    // A missing value is a success with present off and no bytes, which differs from the empty
    // string of kind 4, where present is on and one zero byte is stored.
    EXPECT_FALSE(none.rec.value.present);
    EXPECT_EQ(none.rec.value.bytes, nullptr);

    for (std::int32_t kind : {0, 6, -1}) {
        SCOPED_TRACE(kind);
        // The text "1" is a good integer, so the kind alone makes the record fail.
        auto r = value_record(kind, "1");
        EXPECT_EQ(r.result, 1);
        // An unknown kind is reported as an error while processing the record; a text that does
        // not convert is reported as a record that cannot be read or decoded.
        EXPECT_NE(r.output.find("Error while processing dump record #2 in \"pass1_dump_file\""),
                  std::string::npos)
            << r.output;
    }
    // Without a value the kind is not looked at.
    auto absent = value_record(6, nullptr);
    EXPECT_EQ(absent.result, 0) << absent.output;
}

TEST(LoadAttrsRead, TypesEnumerationsAndBounds) {
    strings s;
    const auto def = s.add("42"), e1 = s.add("alpha"), e2 = s.add(""), lo = s.add("-5"),
               hi = s.add("1000");
    // After the oid come the value kind 1, the id of the default's text and the flags 5.
    one_record<attr_type_rec> t(
        DB_DUMP_FORMAT_54, "[ 1e " + oid_text(0x71) + " 1 " + hex(def) + " 5 ]", s, read_attr_type);
    ASSERT_EQ(t.result, 0) << t.output;
    EXPECT_TRUE(same(t.rec.attr_type, oid_of_text(oid_text(0x71))));
    EXPECT_EQ(t.rec.kind, 1);
    EXPECT_EQ(t.rec.flags, 5);
    EXPECT_TRUE(t.rec.def.present);
    // The default is converted by the kind of the type itself: the text "42" under kind 1 becomes
    // the integer 42.
    EXPECT_EQ(t.rec.def.value.integer, 42);

    // Id 0 in the place of the default means the type has none.
    one_record<attr_type_rec> nodef(DB_DUMP_FORMAT_54, "[ 1e " + oid_text(0x71) + " 2 0 0 ]", s,
                                    read_attr_type);
    ASSERT_EQ(nodef.result, 0) << nodef.output;
    EXPECT_FALSE(nodef.rec.def.present);

    // After the oid come the value kind 4, the count 3 and that many string ids. The first id is
    // repeated on purpose: equal values are kept as separate entries.
    one_record<attr_type_enum_rec> e(DB_DUMP_FORMAT_54,
                                     "[ 1f " + oid_text(0x72) + " 4 3 " + hex(e1) + " " + hex(e2) +
                                         " " + hex(e1) + " ]",
                                     s, read_attr_type_enum);
    ASSERT_EQ(e.result, 0) << e.output;
    ASSERT_EQ(e.rec.count, 3u);
    EXPECT_EQ(bytes_of(e.rec.values[0]), (std::vector<unsigned char>{'a', 'l', 'p', 'h', 'a', 0}));
    EXPECT_EQ(bytes_of(e.rec.values[1]), std::vector<unsigned char>{0});
    // Five letters and the terminating zero.
    EXPECT_EQ(e.rec.values[2].length, 6u);

    one_record<attr_type_enum_rec> empty(DB_DUMP_FORMAT_54, "[ 1f " + oid_text(0x72) + " 4 0 ]", s,
                                         read_attr_type_enum);
    ASSERT_EQ(empty.result, 0) << empty.output;
    EXPECT_EQ(empty.rec.count, 0u);

    // The count claims 4294967295 values while a single id follows. The reader has to fail the
    // record rather than take the count at its word.
    one_record<attr_type_enum_rec> huge(DB_DUMP_FORMAT_54,
                                        "[ 1f " + oid_text(0x72) + " 4 ffffffff " + hex(e1) + " ]",
                                        s, read_attr_type_enum);
    EXPECT_EQ(huge.result, 1);
    EXPECT_NE(huge.output.find("Cannot read/decode"), std::string::npos) << huge.output;

    // The first number after the oid is the value kind, here integer; each side then has a kind of
    // its own before its string id. The low side is kind 3 with "-5", the high side kind 2 with
    // "1000".
    one_record<attr_type_bounds_rec> b(
        DB_DUMP_FORMAT_54, "[ 20 " + oid_text(0x73) + " 1 3 " + hex(lo) + " 2 " + hex(hi) + " ]", s,
        read_attr_type_bounds);
    ASSERT_EQ(b.result, 0) << b.output;
    EXPECT_EQ(b.rec.low_kind, 3);
    EXPECT_EQ(b.rec.low.value.integer, -5);
    EXPECT_EQ(b.rec.high_kind, 2);
    EXPECT_EQ(b.rec.high.value.integer, 1000);

    // A side of kind 1 has no value, whatever id stands there.
    one_record<attr_type_bounds_rec> open(
        DB_DUMP_FORMAT_54, "[ 20 " + oid_text(0x73) + " 1 1 " + hex(e1) + " 1 " + hex(e1) + " ]", s,
        read_attr_type_bounds);
    ASSERT_EQ(open.result, 0) << open.output;
    EXPECT_FALSE(open.rec.low.present);
    EXPECT_FALSE(open.rec.high.present);
}

TEST(LoadAttrsRead, HyperlinkTypesAndArrows) {
    strings s;
    const auto name = s.add("refers to"), comment = s.add("a comment");
    // The last text stops right after the colon and serves as the malformed oid further down.
    const auto q1 = s.add(oid_text(0x81, 1)), q2 = s.add(oid_text(0x82, 2)),
               q3 = s.add(oid_text(0x83, 3)), bad = s.add("81.0.0.0000000000000001:");
    one_record<hlink_type_rec> t(DB_DUMP_FORMAT_54,
                                 "[ 23 " + oid_text(0x84) + " 1 " + hex(name) + " 2 " +
                                     hex(comment) + " ffffffff ]",
                                 s, read_hlink_type);
    ASSERT_EQ(t.result, 0) << t.output;
    EXPECT_EQ(t.rec.word1, 1);
    EXPECT_STREQ(t.rec.name, "refers to");
    EXPECT_EQ(t.rec.word2, 2);
    EXPECT_STREQ(t.rec.comment, "a comment");
    // The words are signed 32-bit values, so ffffffff reads back as -1.
    EXPECT_EQ(t.rec.word3, -1);

    const std::string ends =
        " " + oid_text(0x85) + " " + oid_text(0x86) + " " + oid_text(0x87) + " ]";
    // The three repository oids are given as string ids that have to be looked up and parsed,
    // while the three oids at the end stand in the record itself.
    one_record<hlink_arrow_rec> a(DB_DUMP_FORMAT_54,
                                  "[ 24 " + oid_text(0x84) + " " + hex(q1) + " " + hex(q2) + " " +
                                      hex(q3) + ends,
                                  s, read_hlink_arrow);
    ASSERT_EQ(a.result, 0) << a.output;
    EXPECT_TRUE(same(a.rec.qibs[0], oid_of_text(oid_text(0x81, 1))));
    EXPECT_TRUE(same(a.rec.qibs[1], oid_of_text(oid_text(0x82, 2))));
    EXPECT_TRUE(same(a.rec.qibs[2], oid_of_text(oid_text(0x83, 3))));
    EXPECT_TRUE(same(a.rec.oids[0], oid_of_text(oid_text(0x85))));
    EXPECT_TRUE(same(a.rec.oids[2], oid_of_text(oid_text(0x87))));

    // A repository oid text that is not one, or none at all.
    for (std::uint64_t id : {bad, std::uint64_t{0}}) {
        // Only the middle of the three ids is bad; the first and the last are good, so one faulty
        // entry is enough to fail the record.
        one_record<hlink_arrow_rec> b(DB_DUMP_FORMAT_54,
                                      "[ 24 " + oid_text(0x84) + " " + hex(q1) + " " + hex(id) +
                                          " " + hex(q3) + ends,
                                      s, read_hlink_arrow);
        EXPECT_EQ(b.result, 1);
        EXPECT_NE(b.output.find("Cannot read/decode"), std::string::npos) << b.output;
    }
}

TEST(LoadAttrsRead, ElementPoolsTakeAtMostFour) {
    strings s;
    // Writes the count and then that many oids, counting up from 0x92, so the count always matches
    // what follows.
    auto record = [&](int n) {
        std::string r = "[ 26 " + oid_text(0x91) + " " + hex(static_cast<std::uint32_t>(n));
        for (int i = 0; i < n; ++i) {
            r += " ";
            r += oid_text(0x92 + static_cast<std::uint32_t>(i));
        }
        return r + " ]";
    };
    for (int n : {0, 1, 4}) {
        SCOPED_TRACE(n);
        one_record<elem_pools_rec> p(DB_DUMP_FORMAT_54, record(n), s, read_elem_pools);
        ASSERT_EQ(p.result, 0) << p.output;
        EXPECT_EQ(p.rec.count, static_cast<std::uint32_t>(n));
        if (n == 4) {
            // The fourth pool is 0x92 + 3 = 0x95; checking the last one shows that all four slots
            // are usable.
            EXPECT_TRUE(same(p.rec.pools[3], oid_of_text(oid_text(0x95))));
        }
    }
    // The record is well formed and really holds five oids, so it fails on the limit and not on a
    // wrong count.
    one_record<elem_pools_rec> five(DB_DUMP_FORMAT_54, record(5), s, read_elem_pools);
    EXPECT_EQ(five.result, 1);
    EXPECT_NE(five.output.find("Cannot read/decode"), std::string::npos) << five.output;

    one_record<wk_obj_rec> wk(DB_DUMP_FORMAT_54, "[ e 45 " + oid_text(0x96) + " ]", s, read_wk_obj);
    ASSERT_EQ(wk.result, 0) << wk.output;
    // Numbers in a record are hex, so the text 45 is index 69 in decimal.
    EXPECT_EQ(wk.rec.index, 0x45);
    EXPECT_TRUE(same(wk.rec.obj, oid_of_text(oid_text(0x96))));
}

// The parameter is the schema of the qib loaded into; the dump text is in format 54 for both.
class LoadAttrsApply : public ::testing::TestWithParam<int> {};

// The well-known records tell the load its repository object and its
// feature-level attribute type; a second record for a bound index changes
// nothing.  The feature level of the repository object becomes the
// handle's at once; the same attribute elsewhere does not.
TEST_P(LoadAttrsApply, WellKnownObjectsAndTheFeatureLevel) {
    db_test::environment env;
    target t(env, GetParam());
    strings s;
    const std::string at = oid_text(0x20), elem = oid_text(0x21), elem2 = oid_text(0x22),
                      pool = oid_text(0x23), qib = oid_text(1);
    // Pass 1 brings in the objects that pass 2 names by their oids. It binds index 46 (hex) to the
    // attribute type, and its record for index 1 names an element although that index already
    // belongs to the repository object.
    const std::string pass1 = pass1_start(DB_DUMP_FORMAT_54, s) + "[ 4 20 " + at + " f " +
                              hex(s.add("FeatureLevel")) + " 0 ]\n[ 1e " + at + " 1 0 0 ]\n" +
                              "[ 4 21 " + elem + " 5 0 0 ]\n[ 4 22 " + elem2 + " 5 0 0 ]\n" +
                              "[ 4 23 " + pool + " c 0 0 ]\n" + "[ e 46 " + at + " ]\n[ e 1 " +
                              elem + " ]\n[ 2 ]\n";
    // The repository object gets the value 8 and, after it, the element gets 3 for the same
    // attribute. If the load took the level from just any object, the later 3 would win. The last
    // two records give one element an empty pool list and the other a list of two.
    const std::string pass2 = "[ 21 " + qib + " " + at + " 1 " + hex(s.add("8")) + " ]\n[ 21 " +
                              elem + " " + at + " 1 " + hex(s.add("3")) + " ]\n[ 26 " + elem +
                              " 0 ]\n[ 26 " + elem2 + " 2 " + elem + " " + pool + " ]\n[ 2 ]\n";
    std::string out;
    tbs_dbid_t qib_obj = 0, fl_type = 0;
    // The callback copies the two dbids out of the load state, since the test has no other hold on
    // that state once load_text returns.
    ASSERT_EQ(load_text(t.q.h, GetParam(), load_test::with_creation_events(pass1), pass2, s, &out,
                        [&](db_load_state* l) {
                            qib_obj = l->qib_obj;
                            fl_type = l->fl_attr_type;
                        }),
              0)
        << out;
    db_handle* h = t.q.h;
    EXPECT_EQ(h->family_fl, 8);
    EXPECT_EQ(qib_obj, dbid_of_text(h, qib));
    EXPECT_EQ(fl_type, dbid_of_text(h, at));
    tbs_dbid_t wk = 0;
    EXPECT_EQ(db_get_wk_obj(h, 1, &wk), DB_OK);
    // Index 1 still leads to the repository object, so the record that named the element did not
    // rebind it.
    EXPECT_EQ(wk, dbid_of_text(h, qib));
    db_attr_value_t v{};
    ASSERT_EQ(db_obj_get_attr(h, dbid_of_text(h, elem), dbid_of_text(h, at), &v), DB_OK);
    // On the element the attribute is an ordinary value: it is stored and can be read back, but it
    // did not touch the handle's level.
    EXPECT_EQ(v.integer, 3);

    // A list of no pools makes no call; two set the first slot apart.
    tbs_dbid_t crde = 9, crde2 = 9;
    EXPECT_EQ(db_elem_get_crde(h, dbid_of_text(h, elem), &crde, &crde2), DB_OK);
    EXPECT_EQ(crde, 0u);
    EXPECT_EQ(db_elem_get_crde(h, dbid_of_text(h, elem2), &crde, &crde2), DB_OK);
    // The first oid of the list, here the other element, is answered by this call and not among
    // the pools.
    EXPECT_EQ(crde, dbid_of_text(h, elem));
    tbs_dbid_t pools[4] = {7, 7, 7, 7};
    int count = 0;
    EXPECT_EQ(db_elem_get_info(h, dbid_of_text(h, elem2), 4, pools, &count), DB_OK);
    // The count takes in the first slot although it reads 0: the list of two gives pools[0] = 0
    // and the real pool in pools[1].
    EXPECT_EQ(count, 2);
    EXPECT_EQ(pools[0], 0u);
    EXPECT_EQ(pools[1], dbid_of_text(h, pool));
    // Ends the transaction the read calls above left open on the handle.
    db_end_trans(h);
}

INSTANTIATE_TEST_SUITE_P(Schemas, LoadAttrsApply, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54));
