// Attribute types on fixture qibs at feature levels 6, 7 and 8: value
// information read with its default, bounds and enumeration (in order,
// across the database's batches), on the heap and in an area; the value
// check in and out of ranges and enumerations with its messages; texts
// turned into value information and its refusals; the scans with their
// scopes and the existence test; the feature-level attribute type; bad
// input refused with nothing written and no transaction or cursor left.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "broker_env.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "fixture/scan_drain.h"
#include "fixture/traced_source.h"
#include "ks/stg.h"
#include "qib/attype.h"
#include "qib/map_db.h"
#include "qib/ob.h"
#include "qib/val.h"
#include "tbs/status.h"

namespace {

using qib_build::drain;
using qib_build::InfoTest;

// Zeroing first means every field besides kind and the integer is 0. The number sits in the struct
// itself, so these values need no val_free_value, unlike the strings made by val_str_to_value.
qib_value_t int_value(std::int32_t i) {
    qib_value_t v{};
    v.kind = QIB_VTYPE_INT;
    v.v.i = i;
    return v;
}

db_attr_value_t db_int(std::int32_t i) {
    db_attr_value_t v{};
    v.integer = i;
    return v;
}

// The helpers write through q->h, the database handle, while the calls under test take h. The
// tests therefore create their types first and call open_handle after that; objects added later go
// through grow.
class Attypes : public InfoTest {
protected:
    // An attribute type of the kind, with its parts set in one transaction
    // by body(h, type).
    template <class F>
    tbs_dbid_t attype(const std::string& name, std::int32_t kind, F&& body) {
        // The object is made before the update that gives it its kind. The checks here are EXPECT,
        // not ASSERT, because a gtest ASSERT cannot be used in a function that returns a value. On
        // a failed update the id is still returned and the test runs on.
        const tbs_dbid_t a = b().object(15, name);
        EXPECT_EQ(q->update([&](auto) {
                      // The kind is set before body runs, and body is skipped if that fails. The
                      // first status other than DB_OK becomes the lambda's result and so reaches
                      // the EXPECT above.
                      const int r = db_attr_type_set_info(q->h, a, kind, 0);
                      return r != DB_OK ? r : body(q->h, a);
                  }),
                  DB_OK);
        return a;
    }
    // Only the kind is set, so value information read for such a type has null pointers for
    // default and bounds and a count of 0.
    tbs_dbid_t plain(const std::string& name, std::int32_t kind) {
        return attype(name, kind, [](db_handle*, tbs_dbid_t) { return DB_OK; });
    }
    // An integer range type (bound kinds 1 none, 2 exclusive, 3 inclusive).
    tbs_dbid_t int_range(const std::string& name, std::int32_t low_kind, std::int32_t low,
                         std::int32_t high_kind, std::int32_t high) {
        // Both bound values are passed even when a kind is 1, so the number beside a none bound is
        // a mere filler. int_range("Low", 3, 5, 1, 0) means >= 5 with no upper limit, and its 0
        // never shows up in a message.
        return attype(name, QIB_VTYPE_INT, [&](db_handle* h, tbs_dbid_t a) {
            const db_attr_value_t lo = db_int(low), hi = db_int(high);
            return db_attr_type_set_bounds(h, a, low_kind, &lo, high_kind, &hi);
        });
    }
    // A string type enumerating the texts in order, with a default.
    tbs_dbid_t string_enum(const std::string& name, const std::vector<std::string>& texts,
                           const std::string& dflt) {
        return attype(name, QIB_VTYPE_STRING, [&](db_handle* h, tbs_dbid_t a) {
            // Slot i holds text i, so the array handed to db_attr_type_set_enum keeps the order of
            // the caller's texts. The order tests depend on that.
            std::vector<db_attr_value_t> values(texts.size());
            for (std::size_t i = 0; i < texts.size(); ++i) {
                // The size counts the terminating zero: "red" is passed as 4 bytes. Leaving out
                // the + 1 would store the text without its end.
                const int r = db_attr_create_value(h, texts[i].c_str(),
                                                   static_cast<int>(texts[i].size() + 1),
                                                   &values[i].bytes);
                if (r != DB_OK) return r;
            }
            int r = db_attr_type_set_enum(h, a, values.data(), static_cast<int>(values.size()));
            if (r != DB_OK) return r;
            // The default gets a value of its own instead of sharing one with the enumeration. It
            // is set last, once kind and enumeration are in place, all within the same
            // transaction.
            db_attr_value_t d{};
            if ((r = db_attr_create_value(h, dflt.c_str(), static_cast<int>(dflt.size() + 1),
                                          &d.bytes)) != DB_OK)
                return r;
            return db_attr_type_set_default(h, a, &d);
        });
    }
};

TEST_P(Attypes, ValueInformationWithItsDefaultBoundsAndEnumerationInOrder) {
    // Bound kind 2 excludes the 0 and kind 3 includes the 10. Read back below, these become
    // low_flag 1 and high_flag 0, so the flag marks an exclusive bound.
    const tbs_dbid_t range = attype("Size", QIB_VTYPE_INT, [](db_handle* h, tbs_dbid_t a) {
        const db_attr_value_t lo = db_int(0), hi = db_int(10), d = db_int(5);
        const int r = db_attr_type_set_bounds(h, a, 2, &lo, 3, &hi);
        return r != DB_OK ? r : db_attr_type_set_default(h, a, &d);
    });
    // Twenty values cross the batches of eight and the array's doubling.
    std::vector<std::string> texts;
    // As 7 and 20 share no factor, i * 7 % 20 gives each number from 0 to 19 once, but not sorted:
    // v0, v7, v14, v1, v8 and so on. A read that sorted the values or mixed up its batches would
    // fail the comparison by index.
    for (int i = 0; i < 20; ++i) {
        std::string text = "v";
        text += std::to_string((i * 7) % 20);
        texts.push_back(text);
    }
    // The default v3 stands at index 9 (63 % 20 = 3), in the second batch of eight, so taking the
    // first enumerated value for the default would be noticed.
    const tbs_dbid_t colours = string_enum("Colour", texts, "v3");
    const tbs_dbid_t free_real = plain("Weight", QIB_VTYPE_REAL);
    open_handle();

    qib_vtype_t kind = 0;
    ASSERT_EQ(attype_get_vtype(h, range, &kind), 0);
    EXPECT_EQ(kind, QIB_VTYPE_INT);
    ASSERT_EQ(attype_get_vtype(h, colours, &kind), 0);
    EXPECT_EQ(kind, QIB_VTYPE_STRING);

    // One struct serves the three heap reads in turn. Each result has to be released with
    // attype_free_vinfo before the next read fills v, or its heap parts would be lost.
    qib_attype_vinfo_t v{};
    ASSERT_EQ(attype_get_info(h, range, STG_AREA_HEAP, &v), 0);
    EXPECT_EQ(v.kind, QIB_VTYPE_INT);
    ASSERT_NE(v.value, nullptr);
    EXPECT_EQ(v.value->v.i, 5);
    ASSERT_NE(v.low, nullptr);
    EXPECT_EQ(v.low->v.i, 0);
    EXPECT_EQ(v.low_flag, 1);
    ASSERT_NE(v.high, nullptr);
    EXPECT_EQ(v.high->v.i, 10);
    EXPECT_EQ(v.high_flag, 0);
    EXPECT_EQ(v.n, 0);
    EXPECT_EQ(v.values, nullptr);
    ASSERT_EQ(attype_free_vinfo(&v), 0);
    // Freeing also resets the pointers, so the struct holds nothing stale when it is used again.
    EXPECT_EQ(v.value, nullptr);
    EXPECT_EQ(v.low, nullptr);
    EXPECT_EQ(v.high, nullptr);

    ASSERT_EQ(attype_get_info(h, colours, STG_AREA_HEAP, &v), 0);
    EXPECT_EQ(v.kind, QIB_VTYPE_STRING);
    ASSERT_NE(v.value, nullptr);
    EXPECT_STREQ(v.value->v.s, "v3");
    EXPECT_EQ(v.low, nullptr);
    EXPECT_EQ(v.high, nullptr);
    ASSERT_EQ(v.n, 20);
    for (int i = 0; i < 20; ++i) EXPECT_STREQ(v.values[i].v.s, texts[i].c_str()) << i;
    // The same in an area: equal, and left to the area.
    stg_area area = stg_create_area(256);
    qib_attype_vinfo_t in_area{};
    ASSERT_EQ(attype_get_info(h, colours, area, &in_area), 0);
    // The two results lie in different storage, so this holds only if strings are compared by
    // content and not by address.
    EXPECT_TRUE(attype_cmp_info(&v, &in_area));
    // Index 19 is the last value and comes from the third batch (8 + 8 + 4), so the tail of the
    // enumeration is shown to have reached the area too.
    EXPECT_STREQ(in_area.values[19].v.s, texts[19].c_str());
    // Only the heap result goes through attype_free_vinfo. in_area is given up with its area two
    // lines on and must not be read after that.
    ASSERT_EQ(attype_free_vinfo(&v), 0);
    EXPECT_EQ(v.values, nullptr);
    stg_delete_area(&area);

    // With nothing set but the kind, the read still succeeds and reports the missing parts as null
    // pointers and a count of 0.
    ASSERT_EQ(attype_get_info(h, free_real, STG_AREA_HEAP, &v), 0);
    EXPECT_EQ(v.kind, QIB_VTYPE_REAL);
    EXPECT_EQ(v.value, nullptr);
    EXPECT_EQ(v.low, nullptr);
    EXPECT_EQ(v.n, 0);
    ASSERT_EQ(attype_free_vinfo(&v), 0);
    expect_clean();
}

TEST_P(Attypes, CheckValueInAndOutOfRangesAndEnumerations) {
    // The three range types cover both bounds and each bound alone: > 0 and <= 10, >= 5, and < 3.
    const tbs_dbid_t both = int_range("Both", 2, 0, 3, 10);
    const tbs_dbid_t low_only = int_range("Low", 3, 5, 1, 0);
    const tbs_dbid_t high_only = int_range("High", 1, 0, 2, 3);
    const tbs_dbid_t colours = string_enum("Colour", {"red", "green"}, "red");
    const tbs_dbid_t any = plain("Any", QIB_VTYPE_INT);
    open_handle();
    qib_value_t green{}, blue{};
    // The quotes belong to the text being converted, so the C++ literal needs escaped ones inside
    // it.
    ASSERT_EQ(val_str_to_value(QIB_VTYPE_STRING, "\"green\"", STG_AREA_HEAP, &green), 0);
    ASSERT_EQ(val_str_to_value(QIB_VTYPE_STRING, "\"blue\"", STG_AREA_HEAP, &blue), 0);
    struct row {
        tbs_dbid_t type;
        qib_value_t value;
        tbs_status_t status;
        std::string message;  // "" for none
    };
    const std::string not_enum = "is not a legal enumerated value.";
    // The numbers sit on the edges. For "Both", 10 passes because its upper bound is inclusive,
    // and 0 fails because its lower one is exclusive; for "High", 2 passes and 3 fails. The last
    // row writes the smallest 32-bit integer as a subtraction, since 2147483648 does not fit an
    // int before the minus applies.
    const row rows[] = {
        {both, int_value(10), 0, ""},
        {both, int_value(1), 0, ""},
        {both, int_value(0), TBS_ST_ERROR, "Value \"0\" is not in range (> 0 and <= 10)."},
        {both, int_value(11), TBS_ST_ERROR, "Value \"11\" is not in range (> 0 and <= 10)."},
        {both, int_value(-7), TBS_ST_ERROR, "(> 0 and <= 10)"},
        {low_only, int_value(5), 0, ""},
        {low_only, int_value(4), TBS_ST_ERROR, "Value \"4\" is not in range (>= 5)."},
        {high_only, int_value(2), 0, ""},
        {high_only, int_value(3), TBS_ST_ERROR, "Value \"3\" is not in range (< 3)."},
        {colours, green, 0, ""},
        {colours, blue, TBS_ST_ERROR, "Value \"\\\"blue\\\"\" " + not_enum},
        {any, int_value(-2147483647 - 1), 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message + " / " + std::to_string(r.type));
        // The capture starts just before the call and is read right after it, so the text judged
        // below belongs to this row alone.
        capture();
        EXPECT_EQ(attype_check_value(h, r.type, &r.value), r.status);
        const std::string out = captured();
        if (r.message.empty()) {
            // An accepted value must print nothing at all, not merely no range message.
            EXPECT_EQ(out, "");
        } else if (r.type == colours) {
            // For the enumeration just the fixed ending and the word blue are looked for, which
            // leaves the exact quoting of the value open.
            EXPECT_NE(out.find(not_enum), std::string::npos) << out;
            EXPECT_NE(out.find("blue"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find(r.message), std::string::npos) << out;
        }
        expect_clean();
    }
    // A refused value ends the check's transaction like an accepted one: a
    // transaction the caller holds around it stays open and ends cleanly.
    db_handle* mine = nullptr;
    // The level on the handle counts open transactions. With the caller's one open it is 1, and a
    // check that returned early without ending its own would leave it at 2.
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &mine), 0);
    capture();
    EXPECT_EQ(attype_check_value(h, both, &rows[2].value), TBS_ST_ERROR);
    EXPECT_EQ(attype_check_value(h, colours, &blue), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(h->level, 1);
    // An accepted value follows the two refusals inside the same outer transaction, to show that
    // the handle still works and the level comes back to 1 on this path as well.
    EXPECT_EQ(attype_check_value(h, both, &rows[0].value), 0);
    EXPECT_EQ(h->level, 1);
    ASSERT_EQ(map_db_end_trans(h, &mine), 0);
    expect_clean();
    // A none value is refused whatever the tracing, before any read.
    capture();
    EXPECT_EQ(attype_check_value(h, both, nullptr), TBS_ST_ERROR);
    captured();
    // This refusal is looked for in the error log, not in the captured output.
    EXPECT_NE(error_log().find("Invalid input arguments to \"attype_check_value\""),
              std::string::npos);
    // The rows hold copies of green and blue, so the strings are released once, through the
    // originals, and only after the last use of the rows.
    val_free_value(&green);
    val_free_value(&blue);
    expect_clean();
}

TEST_P(Attypes, BadTypesAreRefusedWithNothingWritten) {
    // A branch type is an existing object of the wrong kind, and the element is a valid scope for
    // the last scan below.
    const tbs_dbid_t main_t = b().brtype("main");
    const tbs_dbid_t elem = b().element(main_t);
    const tbs_dbid_t a = plain("A", QIB_VTYPE_INT);
    open_handle();
    // The 77s make a write visible, both in kind and in v.n.
    qib_vtype_t kind = 77;
    qib_attype_vinfo_t v{};
    v.n = 77;
    const qib_value_t one = int_value(1);
    struct row {
        tbs_dbid_t type;
        tbs_status_t status;
        const char* logged;
    };
    // The rows stand for an object of another kind, the id 0 and an id that no object here has. A
    // null logged text selects the looser check that the status is not 0, so the 0 in the last
    // row's status field is not compared.
    const row rows[] = {
        {main_t, TBS_ST_ERROR, "Operation \"attype_get_vtype\" not supported for object of type"},
        {0, TBS_ST_ERROR, "Invalid input arguments to \"attype_get_vtype\""},
        {0x7ffffff0, 0, nullptr},  // unknown: the handle layer's status, not 0
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.type);
        capture();
        const tbs_status_t st = attype_get_vtype(h, r.type, &kind);
        captured();
        if (r.logged != nullptr) {
            EXPECT_EQ(st, r.status);
            EXPECT_NE(error_log().find(r.logged), std::string::npos);
        } else {
            EXPECT_NE(st, 0);
        }
        // A failed attype_get_vtype sets its output to 0, so the 77 does not survive the first
        // row. attype_get_info differs: on failure it leaves the caller's struct as it was.
        EXPECT_EQ(kind, 0);
        capture();
        EXPECT_NE(attype_get_info(h, r.type, STG_AREA_HEAP, &v), 0);
        EXPECT_NE(attype_check_value(h, r.type, &one), 0);
        captured();
        EXPECT_EQ(v.n, 77);  // untouched
        expect_clean();
    }
    // The scans refuse a scope that is no element or branch, leaving no
    // cursor behind.
    qib_cursor_h_t c = nullptr;
    tbs_dbid_t objs[4];
    int n = 9;
    capture();
    // Here the attribute type itself is given as the scope. The refusal resets n from 9 to 0 and
    // leaves the cursor null, so the caller has nothing to close.
    EXPECT_EQ(attype_next_objs(h, a, a, &c, 4, objs, &n), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(n, 0);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(error_log().find("Operation \"attype_next_objs\" not supported"), std::string::npos);
    // An element is an accepted scope. No attribute of this type exists, so the first call already
    // ends the scan: status 0, no objects and a null cursor.
    EXPECT_EQ(attype_next_objs(h, a, elem, &c, 4, objs, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(c, nullptr);
    expect_clean();
}

TEST_P(Attypes, TextsToValueInformationAndItsRefusals) {
    // No qib: a pure conversion.
    qib_attype_vinfo_t v{};
    // The values are out of numeric order on purpose, so the checks on values[0] and values[2]
    // show that the order given is kept.
    const char* enums[] = {"3", "1", "2"};
    // Each bound text is followed by its exclusive flag: "0" with 1 reads as > 0, and "10" with 0
    // as <= 10.
    ASSERT_EQ(attype_strs_to_vinfo("integer", "2", "0", 1, "10", 0, enums, 3, STG_AREA_HEAP, &v),
              0);
    EXPECT_EQ(v.kind, QIB_VTYPE_INT);
    EXPECT_EQ(v.value->v.i, 2);
    EXPECT_EQ(v.low->v.i, 0);
    EXPECT_EQ(v.low_flag, 1);
    EXPECT_EQ(v.high->v.i, 10);
    EXPECT_EQ(v.high_flag, 0);
    ASSERT_EQ(v.n, 3);
    EXPECT_EQ(v.values[0].v.i, 3);
    EXPECT_EQ(v.values[2].v.i, 2);
    // The same values in another order describe another type.
    qib_attype_vinfo_t w{};
    const char* reordered[] = {"1", "3", "2"};
    ASSERT_EQ(
        attype_strs_to_vinfo("integer", "2", "0", 1, "10", 0, reordered, 3, STG_AREA_HEAP, &w), 0);
    EXPECT_FALSE(attype_cmp_info(&v, &w));
    ASSERT_EQ(attype_free_vinfo(&w), 0);
    ASSERT_EQ(attype_strs_to_vinfo("integer", "2", "0", 1, "10", 0, enums, 3, STG_AREA_HEAP, &w),
              0);
    EXPECT_TRUE(attype_cmp_info(&v, &w));
    // The value of the lower bound stays 0 and only its flag changes, so > 0 and >= 0 must count
    // as different types.
    w.low_flag = 0;
    EXPECT_FALSE(attype_cmp_info(&v, &w));
    ASSERT_EQ(attype_free_vinfo(&w), 0);
    ASSERT_EQ(attype_free_vinfo(&v), 0);
    EXPECT_EQ(v.values, nullptr);

    // A none kind is a string; strings in an area live there.
    stg_area area = stg_create_area(128);
    // The outer quotes are syntax and are taken off: the text "a b" with its quotes becomes the
    // three characters a b.
    const char* words[] = {"\"a b\"", "\"c\""};
    ASSERT_EQ(attype_strs_to_vinfo(nullptr, "\"c\"", nullptr, 0, nullptr, 0, words, 2, area, &v),
              0);
    EXPECT_EQ(v.kind, QIB_VTYPE_STRING);
    EXPECT_STREQ(v.value->v.s, "c");
    EXPECT_STREQ(v.values[0].v.s, "a b");
    // Everything v points at goes with the area, so v is neither freed nor read from here on.
    stg_delete_area(&area);

    struct row {
        const char* kind;
        const char* dflt;
        const char* lower;
        const char* upper;
        std::vector<const char*> enums;
        tbs_status_t status;
        const char* message;
    };
    // Several rows fail late. In the one with upper bound "z", the default 1 and the lower bound 2
    // are fine by themselves, and in the real row 1.5 comes before nope. The output must stay
    // untouched even when earlier parts are valid.
    const row rows[] = {
        {"string", nullptr, "\"a\"", nullptr, {}, TBS_ST_ERROR,
         "Range not allowed for value type string."},
        {"opaque", nullptr, nullptr, "ff", {}, TBS_ST_ERROR,
         "Range not allowed for value type opaque."},
        {"integr", nullptr, nullptr, nullptr, {}, TBS_ST_ERROR,
         "Unrecognized value type: \"integr\"."},
        {"integer", "x", nullptr, nullptr, {}, TBS_ST_ERROR, "Invalid integer value: \"x\"."},
        {"integer", "1", "2", "z", {}, TBS_ST_ERROR, "Invalid integer value: \"z\"."},
        {"real", nullptr, nullptr, nullptr, {"1.5", "nope"}, TBS_ST_ERROR,
         "Invalid real value: \"nope\"."},
        {"string", "unquoted", nullptr, nullptr, {}, TBS_ST_ERROR, "Invalid string value"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        qib_attype_vinfo_t out{};
        out.n = 77;
        // A new capture for each row keeps one row's message from satisfying the next row's
        // search.
        db_test::output_capture cap;
        EXPECT_EQ(attype_strs_to_vinfo(r.kind, r.dflt, r.lower, 0, r.upper, 0, r.enums.data(),
                                       static_cast<int>(r.enums.size()), STG_AREA_HEAP, &out),
                  r.status);
        const std::string printed = cap.finish();
        EXPECT_NE(printed.find(r.message), std::string::npos) << printed;
        EXPECT_EQ(out.n, 77);  // untouched
    }
    // Bad arguments: 1072, nothing written.
    qib_attype_vinfo_t out{};
    out.n = 77;
    // A null entry inside the list is refused as a bad argument, while a null default or bound
    // just means that there is none.
    const char* with_null[] = {"1", nullptr};
    db_test::output_capture cap;
    EXPECT_EQ(attype_strs_to_vinfo("integer", nullptr, nullptr, 0, nullptr, 0, with_null, 2,
                                   STG_AREA_HEAP, &out),
              TBS_ST_EINVAL);
    EXPECT_EQ(attype_strs_to_vinfo("integer", nullptr, nullptr, 0, nullptr, 0, nullptr, -1,
                                   STG_AREA_HEAP, &out),
              TBS_ST_EINVAL);
    // The array has three entries but the count claims one more than the cap. The count has to be
    // refused before any entry is read, or the read would run past the array.
    EXPECT_EQ(attype_strs_to_vinfo("integer", nullptr, nullptr, 0, nullptr, 0, enums,
                                   ATTYPE_ENUMS_MAX + 1, STG_AREA_HEAP, &out),
              TBS_ST_EINVAL);
    EXPECT_EQ(attype_strs_to_vinfo("integer", nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                                   STG_AREA_HEAP, nullptr),
              TBS_ST_EINVAL);
    cap.finish();
    EXPECT_EQ(out.n, 77);
    // The cap itself is taken.
    const std::vector<const char*> most(static_cast<std::size_t>(ATTYPE_ENUMS_MAX), "1");
    ASSERT_EQ(attype_strs_to_vinfo("integer", nullptr, nullptr, 0, nullptr, 0, most.data(),
                                   ATTYPE_ENUMS_MAX, STG_AREA_HEAP, &out),
              0);
    EXPECT_EQ(out.n, ATTYPE_ENUMS_MAX);
    EXPECT_EQ(out.values[ATTYPE_ENUMS_MAX - 1].v.i, 1);
    ASSERT_EQ(attype_free_vinfo(&out), 0);
}

// Value information built from texts; each row differs from the base in
// one part only.
TEST(AttypeCompare, EqualOnlyWithEveryPartTheSame) {
    // The member defaults describe the base type, an integer > 0 and <= 10 with default 2 and the
    // values 3, 1, 2. A row then needs to state just its one change.
    struct texts {
        const char* kind = "integer";
        const char* dflt = "2";
        const char* lower = "0";
        int lower_excl = 1;
        const char* upper = "10";
        int upper_excl = 0;
        std::vector<const char*> enums{"3", "1", "2"};
    };
    const auto make = [](const texts& t, qib_attype_vinfo_t* v) {
        return attype_strs_to_vinfo(t.kind, t.dflt, t.lower, t.lower_excl, t.upper, t.upper_excl,
                                    t.enums.data(), static_cast<int>(t.enums.size()),
                                    STG_AREA_HEAP, v);
    };
    qib_attype_vinfo_t base{}, same{};
    ASSERT_EQ(make(texts{}, &base), 0);
    ASSERT_EQ(make(texts{}, &same), 0);
    EXPECT_TRUE(attype_cmp_info(&base, &same));
    ASSERT_EQ(attype_free_vinfo(&same), 0);
    struct row {
        const char* what;
        // A plain function pointer is enough because the row lambdas capture nothing; they reach
        // the texts through the parameter.
        void (*apply)(texts&);
    };
    // Each change must still convert, as the loop asserts status 0. The kind can become real
    // because all the base texts are valid reals too. Dropping the last value removes 2, which is
    // still the default, so the conversion does not require the default to be among the values.
    const row rows[] = {
        {"kind", [](texts& t) { t.kind = "real"; }},
        {"default", [](texts& t) { t.dflt = "3"; }},
        {"no default", [](texts& t) { t.dflt = nullptr; }},
        {"lower bound", [](texts& t) { t.lower = "1"; }},
        {"no lower bound", [](texts& t) { t.lower = nullptr; }},
        {"lower inclusive", [](texts& t) { t.lower_excl = 0; }},
        {"upper bound", [](texts& t) { t.upper = "11"; }},
        {"no upper bound", [](texts& t) { t.upper = nullptr; }},
        {"upper exclusive", [](texts& t) { t.upper_excl = 1; }},
        {"an allowed value fewer", [](texts& t) { t.enums.pop_back(); }},
        {"an allowed value changed", [](texts& t) { t.enums[2] = "4"; }},
        {"allowed values reordered", [](texts& t) { std::swap(t.enums[0], t.enums[1]); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh set of texts for each row keeps the changes from adding up.
        texts t;
        r.apply(t);
        qib_attype_vinfo_t other{};
        ASSERT_EQ(make(t, &other), 0);
        EXPECT_FALSE(attype_cmp_info(&base, &other));
        // Both directions are tried because a comparison that walked only the first argument's
        // parts could miss something present in the second alone, such as the value dropped from
        // the enumeration.
        EXPECT_FALSE(attype_cmp_info(&other, &base));
        ASSERT_EQ(attype_free_vinfo(&other), 0);
    }
    ASSERT_EQ(attype_free_vinfo(&base), 0);
}

TEST_P(Attypes, ScansWithScopesValuesAndTheExistenceTest) {
    const qib_build::tree t = qib_build::standard_tree(b());
    const tbs_dbid_t pri = b().attr_type("Pri");
    const tbs_dbid_t unused = b().attr_type("Unused");
    // Four objects carry Pri: two versions on main, one on dev and the element itself. The value 1
    // appears on both branches, so scope and value can be told apart.
    b().attr(t.mainv[1], pri, 1);
    b().attr(t.mainv[3], pri, 3);
    b().attr(t.devv[0], pri, 1);
    b().attr(t.elem, pri, 7);
    const tbs_dbid_t eltype = b().type(13, "text_file");
    // This link from element type to attribute type is what attype_next_types is expected to find
    // below; it is separate from the attributes set above.
    ASSERT_EQ(q->update([&](auto) { return db_type_add_attr_type(q->h, eltype, pri); }), DB_OK);
    // String values: the scan by value makes and frees a bytes value a batch.
    const tbs_dbid_t owner = plain("Owner", QIB_VTYPE_STRING);
    // ann is put on one version of each branch so that a branch scope has to split the matches.
    for (const auto& [obj, text] : {std::pair{t.mainv[0], std::string("ann")},
                                    std::pair{t.mainv[2], std::string("bob")},
                                    std::pair{t.devv[1], std::string("ann")}})
        ASSERT_EQ(q->update([&](auto) {
                      db_attr_value_t v{};
                      const int r = db_attr_create_value(
                          q->h, text.c_str(), static_cast<int>(text.size() + 1), &v.bytes);
                      return r != DB_OK ? r : db_obj_set_attr(q->h, obj, owner, &v);
                  }),
                  DB_OK);
    open_handle();
    // Asking for two objects at a time makes the four Pri attributes take more than one call, so
    // the cursor has to carry the scan on.
    const auto objs = [&](tbs_dbid_t scope) {
        return drain(2, [&](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
            return attype_next_objs(h, pri, scope, c, max, out, n);
        });
    };
    using set = std::multiset<tbs_dbid_t>;
    EXPECT_EQ(objs(0), (set{t.mainv[1], t.mainv[3], t.devv[0], t.elem}));
    // The element as scope yields the attributes on its versions but not the one on the element
    // itself, which shows up only in the scan with scope 0.
    EXPECT_EQ(objs(t.elem), (set{t.mainv[1], t.mainv[3], t.devv[0]}));
    EXPECT_EQ(objs(t.dev), (set{t.devv[0]}));
    expect_clean();
    const qib_value_t one = int_value(1);
    // Of the values 1, 3, 1 and 7, two match. With one object per call the scan must resume after
    // the first match.
    EXPECT_EQ(drain(1,
                    [&](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
                        return attype_val_next_objs(h, pri, &one, 0, 0, c, max, out, n);
                    }),
              (set{t.mainv[1], t.devv[0]}));
    qib_value_t ann{}, carl{};
    ASSERT_EQ(val_str_to_value(QIB_VTYPE_STRING, "\"ann\"", STG_AREA_HEAP, &ann), 0);
    ASSERT_EQ(val_str_to_value(QIB_VTYPE_STRING, "\"carl\"", STG_AREA_HEAP, &carl), 0);
    const auto by_value = [&](const qib_value_t* v, tbs_dbid_t scope) {
        return drain(1, [&](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
            return attype_val_next_objs(h, owner, v, scope, 0, c, max, out, n);
        });
    };
    EXPECT_EQ(by_value(&ann, 0), (set{t.mainv[0], t.devv[1]}));
    EXPECT_EQ(by_value(&ann, t.main), (set{t.mainv[0]}));
    // No object has carl, so a value without matches gives an empty result.
    EXPECT_EQ(by_value(&carl, 0), set{});
    val_free_value(&ann);
    val_free_value(&carl);
    EXPECT_EQ(drain(3,
                    [&](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
                        return attype_next_types(h, pri, c, max, out, n);
                    }),
              (set{eltype}));
    expect_clean();
    // The 7 is neither answer, so the first check shows that the flag is really written; the
    // second call then has to turn the 1 back into 0.
    int flag = 7;
    ASSERT_EQ(attype_attrs_exist(h, pri, &flag), 0);
    EXPECT_EQ(flag, 1);
    expect_clean();
    ASSERT_EQ(attype_attrs_exist(h, unused, &flag), 0);
    EXPECT_EQ(flag, 0);
    expect_clean();
    // A scan left early is closed by its caller.
    qib_cursor_h_t c = nullptr;
    tbs_dbid_t first = 0;
    int n = 0;
    ASSERT_EQ(attype_next_objs(h, pri, 0, &c, 1, &first, &n), 0);
    EXPECT_EQ(n, 1);
    ASSERT_NE(c, nullptr);
    // The one object asked for does not exhaust the four, so the cursor stays open and one is
    // expected here. After ob_cursor_close the handle must be clean again.
    expect_clean(1);
    ASSERT_EQ(ob_cursor_close(h, &c), 0);
    expect_clean();
}

TEST_P(Attypes, TheFeatureLevelAttributeTypeByWellKnownIndexOrName) {
    open_handle();
    // Not finding the type is reported by status, and the output is set to 0 instead of keeping
    // the 77.
    tbs_dbid_t a = 77;
    EXPECT_EQ(attype_lookup_feature_level_attype(h, &a), TBS_ST_NOT_FOUND);
    EXPECT_EQ(a, 0u);
    tbs_dbid_t named = 0, known = 0;
    // At this point no well-known entry exists, so the type can be found by its name alone.
    grow([&] { named = b().attr_type(ATTYPE_FEATURE_LEVEL_NAME); });
    ASSERT_EQ(attype_lookup_feature_level_attype(h, &a), 0);
    EXPECT_EQ(a, named);
    grow([&] {
        // This type has a different name, so it can be found only through the well-known index.
        // The named type still exists, which shows that the index wins over the name.
        known = b().attr_type("Levels");
        b().well_known(ATTYPE_WK_FEATURE_LEVEL, known);
    });
    ASSERT_EQ(attype_lookup_feature_level_attype(h, &a), 0);
    EXPECT_EQ(a, known);
    expect_clean();
}

// A traced failure names the source file of the operation that failed.
TEST_P(Attypes, TracedFailuresNameTheirSourceFiles) {
    const tbs_dbid_t main_t = b().brtype("main");
    open_handle();
    qib_vtype_t kind = 0;
    qib_attype_vinfo_t v{};
    const qib_value_t one = int_value(1);
    qib_cursor_h_t c = nullptr;
    tbs_dbid_t objs[2];
    int n = 0;
    // All four operations get the same branch type and fail on it, but each must name its own
    // source file. The lambdas capture by reference, so the locals above have to live until the
    // loop ends.
    const qib_build::traced_call rows[] = {
        {ATTYPE_SUBSYS, "attype/attype.cpp",
         [&] { return attype_get_vtype(h, main_t, &kind); }},
        {ATTYPE_SUBSYS, "attype/attype_info.cpp",
         [&] { return attype_get_info(h, main_t, STG_AREA_HEAP, &v); }},
        {ATTYPE_SUBSYS, "attype/attype_check.cpp",
         [&] { return attype_check_value(h, main_t, &one); }},
        {ATTYPE_SUBSYS, "attype/attype_scan.cpp",
         [&] { return attype_next_objs(h, main_t, 0, &c, 2, objs, &n); }},
    };
    for (const qib_build::traced_call& r : rows) {
        qib_build::expect_failure_traced_in(r);
        expect_clean();
    }
}

// Every TEST_P above runs once for each entry of qib_build::levels, including the pure text
// conversion. AttypeCompare is a plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Levels, Attypes, qib_build::levels, ob_test::level_name);

}  // namespace
BROKER_ENV_MAIN()
