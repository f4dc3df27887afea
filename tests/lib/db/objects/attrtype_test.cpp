// Attribute types: typed values and their stored forms, bytes handles, the
// default, the range and the enumeration, listing and deletion; in both
// schemas.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/frame/frame.h"
#include "types_fixture.h"

namespace {

using ty_test::hex;
using ty_test::schema_name;
using ty_test::schemas;
using dbids = std::vector<tbs_dbid_t>;

// Fixture for the attribute type tests, run once per schema. A body given to txn gets a value
// whose type S selects the schema's records and the matching db__attr_ templates; a body given to
// refused must fail. The helpers below read records straight through db::eng, past the calls under
// test, so that a test can compare stored bytes, string ids and reference counts with what the
// calls report.
class AttrTypes : public ty_test::types_test {
protected:
    // GTEST_SKIP in SetUp keeps the test body from running, so a big-endian host reports the tests
    // as skipped instead of failing on hex forms such as "04030201".
    void SetUp() override {
        // The stored forms below are written out for a little-endian host.
        if constexpr (std::endian::native != std::endian::little) GTEST_SKIP();
    }
    // Returns the id of the string that holds a type's default, for use with stored() and
    // refcount(). The find has to come first, since crread takes the field from the record it
    // landed on. Callers set a default before asking.
    template <class S>
    db_strid_t default_strid(tbs_dbid_t a) {
        db::eng e(q.h);
        e.find_dbid(S::attr_type::dbid, a);
        db_strid_t id = 0;
        e.crread(S::attr_type::default_val, &id);
        return id;
    }
    // Copies out the whole range record, found through its attr_type field. Callers ask only while
    // the type has a range. Being a copy, the result still names the bound strings after the range
    // has been deleted.
    template <class S>
    typename S::attr_bounds::record bounds(tbs_dbid_t a) {
        db::eng e(q.h);
        e.find_dbid(S::attr_bounds::attr_type, a);
        typename S::attr_bounds::record r{};
        e.recread(&r);
        return r;
    }
};

TEST_P(AttrTypes, FreshAttributeTypeHasNoKindNoRestrictionNoDefault) {
    txn([&](auto s) {
        using S = decltype(s);
        // object() creates the type without a kind, whereas attr_type(kind) would set one.
        const tbs_dbid_t a = object(QIB_MTYPE_ATTR_TYPE);
        // The starting values differ from every expected result, so an output that the call left
        // unwritten would fail the checks.
        std::int32_t kind = -1, restriction = -1, flags = -1;
        int has_default = -1;
        db__attr_get_info<S>(q.h, a, &kind, &restriction, &has_default, &flags);
        EXPECT_EQ(kind, 0);
        EXPECT_EQ(restriction, DB_ATTR_RESTRICT_NONE);
        EXPECT_EQ(has_default, 0);
        EXPECT_EQ(flags, 0);
        db__attr_set_info<S>(q.h, a, DB_ATTR_TIME, 0x7abc0001);
        // Outputs the caller does not want are passed as null; later tests rely on this for each
        // of the four.
        db__attr_get_info<S>(q.h, a, &kind, nullptr, nullptr, &flags);
        EXPECT_EQ(kind, DB_ATTR_TIME);
        EXPECT_EQ(flags, 0x7abc0001);
    });
}

// Every kind through the default: the stored form, byte for byte, and the
// value read back.
TEST_P(AttrTypes, EveryKindStoresItsFormAndReadsBack) {
    txn([&](auto s) {
        using S = decltype(s);
        struct row {
            std::int32_t kind;
            db_attr_value_t value;
            const char* form;  // hex, little-endian host
        };
        // The length has to be given: built from the bare literal, the string would end at the NUL
        // and hold two bytes.
        const std::string text("Ab\0", 3);  // a string value keeps its NUL
        // Numbers are stored low byte first: 999999 is 0x000f423f and becomes 3f420f00, after the
        // four bytes of the 5. The two real zeros differ only in the sign bit, the 80 in the last
        // byte. Strings and opaque values are stored as they are, with no length or terminator
        // added.
        const row rows[] = {
            {DB_ATTR_INT, int_value(0x01020304), "04030201"},
            {DB_ATTR_INT, int_value(-2), "feffffff"},
            {DB_ATTR_REAL, real_value(1.0), "000000000000f03f"},
            {DB_ATTR_REAL, real_value(-0.0), "0000000000000080"},
            {DB_ATTR_REAL, real_value(0.0), "0000000000000000"},
            {DB_ATTR_TIME, time_value(5, 999999), "050000003f420f00"},
            {DB_ATTR_STRING, bytes_value(text), "416200"},
            {DB_ATTR_OPAQUE, bytes_value(std::string("\x00\xff\x10", 3)), "00ff10"},
        };
        for (const row& r : rows) {
            SCOPED_TRACE(r.form);
            const tbs_dbid_t a = attr_type(r.kind);
            db__attr_set_default<S>(q.h, a, &r.value);
            EXPECT_EQ(hex(stored(default_strid<S>(a))), r.form);
            int has_default = 0;
            db__attr_get_info<S>(q.h, a, nullptr, nullptr, &has_default, nullptr);
            EXPECT_EQ(has_default, 1);
            db_attr_value_t back{};
            // The filling makes any byte that the call fails to write show up in the memcmp below.
            std::memset(&back, 0x5a, sizeof back);
            db__attr_get_default<S>(q.h, a, &back);
            // Only the member that belongs to the row's kind is filled in, so the comparison also
            // demands zeros in the others.
            db_attr_value_t want{};
            switch (r.kind) {
            case DB_ATTR_INT: want.integer = r.value.integer; break;
            case DB_ATTR_REAL: want.real = r.value.real; break;
            case DB_ATTR_TIME:
                want.time[0] = r.value.time[0];
                want.time[1] = r.value.time[1];
                break;
            default:
                // The handle's number cannot be known beforehand, so the contents are compared
                // here and the number is then copied into want to let the memcmp pass.
                EXPECT_EQ(bytes_of(back), bytes_of(r.value));
                EXPECT_NE(back.bytes, r.value.bytes);  // a new handle of its own
                want.bytes = back.bytes;
            }
            // Everything the kind does not use is zero (the real's sign too).
            EXPECT_EQ(std::memcmp(&back, &want, sizeof back), 0);
            // Integer, real and time rows come back with a zero handle; only string and opaque
            // rows have something to free.
            if (back.bytes != 0) free_value(back);
        }
    });
    // The check comes after txn has returned, so it looks at what the finished transaction left;
    // an empty string means it found nothing to report.
    EXPECT_EQ(q.check(), "");
}

// A form stored under one kind and read under another (set-info changed
// the kind): at most the stored bytes, into a zeroed value.
TEST_P(AttrTypes, FormOfAnotherKindIsReadWithinItsBytes) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t a = attr_type(DB_ATTR_INT);
        const db_attr_value_t four = int_value(0x11223344);
        db__attr_set_default<S>(q.h, a, &four);
        db__attr_set_info<S>(q.h, a, DB_ATTR_REAL, 0);
        db_attr_value_t back{};
        db__attr_get_default<S>(q.h, a, &back);
        std::uint64_t bits = 0;
        // The bits are copied into an integer because the real itself would be a meaningless tiny
        // number. The stored bytes 44 33 22 11 fill the low half of its eight bytes.
        std::memcpy(&bits, &back.real, sizeof bits);
        EXPECT_EQ(bits, 0x11223344u);  // four bytes, the rest zero
        // The same four bytes now fill time[0], and nothing is left for time[1].
        db__attr_set_info<S>(q.h, a, DB_ATTR_TIME, 0);
        db__attr_get_default<S>(q.h, a, &back);
        EXPECT_EQ(back.time[0], 0x11223344u);
        EXPECT_EQ(back.time[1], 0u);

        const tbs_dbid_t b = attr_type(DB_ATTR_STRING);
        // Ten bytes read as an integer: only the first four count, 61 62 63 64 for "abcd", which
        // gives 0x64636261. The other six are ignored.
        db_attr_value_t long_text = bytes_value("abcdefghij");
        db__attr_set_default<S>(q.h, b, &long_text);
        db__attr_set_info<S>(q.h, b, DB_ATTR_INT, 0);
        db__attr_get_default<S>(q.h, b, &back);
        EXPECT_EQ(back.integer, 0x64636261);
        const tbs_dbid_t c = attr_type(DB_ATTR_OPAQUE);
        // The shortest case: the single byte 7a lands in the lowest byte of the real, and the
        // other seven stay zero.
        db_attr_value_t one = bytes_value("z");
        db__attr_set_default<S>(q.h, c, &one);
        db__attr_set_info<S>(q.h, c, DB_ATTR_REAL, 0);
        db__attr_get_default<S>(q.h, c, &back);
        std::memcpy(&bits, &back.real, sizeof bits);
        EXPECT_EQ(bits, 0x7au);
        // Changing the kind left the strings alone.
        EXPECT_EQ(stored(default_strid<S>(b)), "abcdefghij");
        free_value(long_text);
        free_value(one);
    });
}

// Bytes handles hang on the database handle, not on a transaction: they are created, read and
// freed here outside any txn body.
TEST_P(AttrTypes, BytesHandlesAreTheCallersUntilFreed) {
    db_attr_value_t v = bytes_value(std::string("x\0y", 3));
    EXPECT_EQ(bytes_of(v), std::string("x\0y", 3));
    // An empty value still gets a nonzero handle, since 0 stands for no handle at all.
    db_attr_value_t empty = bytes_value("");
    EXPECT_NE(empty.bytes, 0u);
    EXPECT_EQ(bytes_of(empty), "");
    EXPECT_NE(empty.bytes, v.bytes);
    // Freeing zeroes the caller's variable, so the number is saved first, to be tried again below
    // as a stale handle.
    const std::uint32_t old = v.bytes;
    free_value(v);
    EXPECT_EQ(v.bytes, 0u);
    free_value(v);  // freeing through the same variable again does nothing
    EXPECT_EQ(v.bytes, 0u);

    // A handle that is gone, or never was, fails the call with 1.
    auto unknown = [&](std::uint32_t handle) {
        // Each of the three calls has its own refused, so that the failure of one cannot hide
        // another that accepted the handle.
        refused([&](auto) {
            const void* p = nullptr;
            int n = 0;
            db__attr_get_bytes_value_80(q.h, handle, &p, &n);
        });
        refused([&](auto) {
            // Free takes the address of the variable, so it gets a copy and the number stays as it
            // is for the next check.
            std::uint32_t hnd = handle;
            db__attr_free_bytes_value_80(q.h, &hnd);
        });
        refused([&](auto s) {
            const tbs_dbid_t a = attr_type(DB_ATTR_STRING);
            db_attr_value_t bad{};
            bad.bytes = handle;
            db__attr_set_default<decltype(s)>(q.h, a, &bad);
        });
    };
    unknown(old);
    unknown(0x7fffff00);
    // Zero cannot go through unknown(), because freeing a zero handle succeeds and does nothing.
    // Reading through it must still fail.
    refused([&](auto) {
        const void* p = nullptr;
        int n = 0;
        db__attr_get_bytes_value_80(q.h, 0, &p, &n);
    });
    // A negative length is refused, and so is a null pointer with a length above zero.
    refused([&](auto) { db__attr_create_bytes_value_80(q.h, "abc", -1); });
    refused([&](auto) { db__attr_create_bytes_value_80(q.h, nullptr, 2); });

    // Scan tokens and bytes handles come from one series, and neither is
    // taken for the other.
    db_cursor* open = db__cursor_create(q.h, 1);
    // The token is live, so the refusals in unknown(token) come from its being the wrong sort of
    // number, not from its being stale.
    const std::uint32_t token = db__token_new(q.h, open);
    unknown(token);
    // Now the other way round: a live bytes handle is looked up as a scan token.
    db_token_node* node = db__token_find(q.h, empty.bytes);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(db::call(q.h, db::read_call("test_scan"), {},
                       [&](auto) {
                           // The lookup has to fail inside the call. The DB_OK after it would be
                           // returned only if the bytes handle had been taken for a token, hence
                           // the DB_FAILED expected below.
                           db::scan_by_token<db_cursor>(q.h, empty.bytes, [](db_cursor**) {});
                           return DB_OK;
                       }),
              DB_FAILED);
    // This call went through neither txn nor refused, so the test ends the transaction itself.
    db_end_trans(q.h);
    db__token_abandon(q.h, token);
    // Neither the failed scan nor giving up the token has touched the bytes handle.
    EXPECT_EQ(bytes_of(empty), "");
    // Handles still held are freed with the database handle (the leak
    // checker of the sanitizer build watches this).
    db_attr_value_t kept = bytes_value("kept until close");
    (void)kept;
    // Two handles, empty and kept, are still held at this point.
    q.close();
}

TEST_P(AttrTypes, DefaultIsReplacedAndDeleted) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t a = attr_type(DB_ATTR_INT), b = attr_type(DB_ATTR_INT);
        const db_attr_value_t seven = int_value(7), eight = int_value(8);
        db__attr_set_default<S>(q.h, a, &seven);
        db__attr_set_default<S>(q.h, b, &seven);
        // Equal defaults share one stored string, counted by reference: 2 while a and b both hold
        // 7, 1 once a moves to 8, and -1 from refcount() when b's default is deleted and the
        // string is gone.
        const db_strid_t id = default_strid<S>(a);
        EXPECT_EQ(default_strid<S>(b), id);
        EXPECT_EQ(refcount(id), 2);
        // Setting the same value again must end with the count still at 2: a leaked reference
        // would give 3, a lost one 1.
        db__attr_set_default<S>(q.h, a, &seven);  // unchanged: same string
        EXPECT_EQ(default_strid<S>(a), id);
        EXPECT_EQ(refcount(id), 2);
        db__attr_set_default<S>(q.h, a, &eight);
        EXPECT_EQ(refcount(id), 1);
        db__attr_delete_default<S>(q.h, b);
        EXPECT_EQ(refcount(id), -1);
        int has_default = 1;
        db__attr_get_info<S>(q.h, b, nullptr, nullptr, &has_default, nullptr);
        EXPECT_EQ(has_default, 0);
        const int strs = strings();
        db__attr_delete_default<S>(q.h, b);  // none: nothing
        EXPECT_EQ(strings(), strs);
    });
    // Asking for a default that is not there fails the call.
    tbs_dbid_t none = 0;
    // The type is created in a transaction of its own, which leaves the read as the only call that
    // can fail inside refused.
    txn([&](auto) { none = attr_type(DB_ATTR_INT); });
    refused([&](auto s) {
        db_attr_value_t v{};
        db__attr_get_default<decltype(s)>(q.h, none, &v);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(AttrTypes, RangeIsReplacedWholeAndUnboundedSidesStoreNothing) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t a = attr_type(DB_ATTR_INT);
        const db_attr_value_t one = int_value(1), nine = int_value(9), five = int_value(5);
        db__attr_set_bounds<S>(q.h, a, DB_ATTR_BOUND_INCLUSIVE, &one, DB_ATTR_BOUND_EXCLUSIVE,
                               &nine);
        // The id is kept because the next call replaces the record; afterwards it shows whether
        // the old bound's string was released.
        const db_strid_t low1 = bounds<S>(a).low;
        // The low side comes with a value but is marked as unbounded, so the value is ignored: the
        // record's low is 0. The high side changes from 9 exclusive to 5 inclusive in the same
        // record.
        db__attr_set_bounds<S>(q.h, a, DB_ATTR_BOUND_NONE, &one, DB_ATTR_BOUND_INCLUSIVE, &five);
        EXPECT_EQ(records(S::attr_bounds::rec), 1);
        const auto r = bounds<S>(a);
        EXPECT_EQ(r.low, 0u);
        EXPECT_EQ(r.low_kind, DB_ATTR_BOUND_NONE);
        EXPECT_EQ(r.high_kind, DB_ATTR_BOUND_INCLUSIVE);
        EXPECT_EQ(hex(stored(r.high)), "05000000");
        EXPECT_EQ(refcount(low1), -1);
        std::int32_t restriction = 0;
        db__attr_get_info<S>(q.h, a, nullptr, &restriction, nullptr, nullptr);
        EXPECT_EQ(restriction, DB_ATTR_RESTRICT_RANGE);

        std::int32_t lk = 0, hk = 0;
        db_attr_value_t low = int_value(-77), high{};
        db__attr_get_bounds<S>(q.h, a, &lk, &low, &hk, &high);
        EXPECT_EQ(lk, DB_ATTR_BOUND_NONE);
        EXPECT_EQ(low.integer, -77);  // the caller's, untouched
        EXPECT_EQ(hk, DB_ATTR_BOUND_INCLUSIVE);
        EXPECT_EQ(high.integer, 5);

        db__attr_delete_bounds<S>(q.h, a);
        EXPECT_EQ(records(S::attr_bounds::rec), 0);
        // r was copied before the deletion, so r.high still names the string that must now be
        // gone.
        EXPECT_EQ(refcount(r.high), -1);
        db__attr_get_info<S>(q.h, a, nullptr, &restriction, nullptr, nullptr);
        EXPECT_EQ(restriction, DB_ATTR_RESTRICT_NONE);
        const int strs = strings();
        // Both deletes are tried on a type without any restriction, and neither may fail or change
        // the number of strings.
        db__attr_delete_bounds<S>(q.h, a);  // none: nothing
        db__attr_delete_enum<S>(q.h, a);
        EXPECT_EQ(strings(), strs);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(AttrTypes, EnumerationIsReplacedAndListedInOrder) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t a = attr_type(DB_ATTR_STRING);
        std::vector<db_attr_value_t> five;
        // Five values go in first, so that setting three has to remove the entries left over at
        // ordinals 3 and 4 as well.
        for (const char* t : {"e", "d", "c", "b", "a"}) five.push_back(bytes_value(t));
        db__attr_set_enum<S>(q.h, a, five.data(), 5);
        // The values are neither sorted nor distinct, so the listing can match only if it follows
        // the order given and keeps the repeat.
        std::vector<db_attr_value_t> three = {bytes_value("red"), bytes_value("green"),
                                              bytes_value("red")};
        db__attr_set_enum<S>(q.h, a, three.data(), 3);
        EXPECT_EQ(records(S::attr_enum::rec), 3);
        db_cursor* c = nullptr;
        db_attr_value_t out[2]{};
        int count = 0;
        std::vector<std::string> got;
        // The listing starts from a null cursor. With three values in batches of two, the first
        // call returns 2 and leaves the cursor set, and the second returns 1 and resets it to
        // null, which marks the end.
        db__attr_next_enums<S>(q.h, a, &c, 2, out, &count);
        EXPECT_EQ(count, 2);
        EXPECT_NE(c, nullptr);
        for (int i = 0; i < count; ++i) {
            got.push_back(bytes_of(out[i]));
            // Listed values are new handles owned by the caller, freed here before the next batch
            // overwrites out.
            free_value(out[i]);
        }
        db__attr_next_enums<S>(q.h, a, &c, 2, out, &count);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(c, nullptr);
        got.push_back(bytes_of(out[0]));
        free_value(out[0]);
        EXPECT_EQ(got, (std::vector<std::string>{"red", "green", "red"}));
        // Equal values are not merged: one shared string, two references.
        {
            db::eng e(q.h);
            // Entries are found by type and ordinal, counted from 0, so this is the first "red".
            // The ASSERT leaves the body if it is missing, since crread needs a found record.
            typename S::attr_enum::ordinal_key_value at{a, 0};
            ASSERT_TRUE(e.keyfind(S::attr_enum::ordinal_key, &at));
            db_strid_t red = 0;
            e.crread(S::attr_enum::value, &red);
            EXPECT_EQ(refcount(red), 2);
        }
        // An enumeration without values is still a restriction: no records remain, yet the type
        // reports ENUM until the enumeration is deleted.
        db__attr_set_enum<S>(q.h, a, nullptr, 0);
        std::int32_t restriction = 0;
        db__attr_get_info<S>(q.h, a, nullptr, &restriction, nullptr, nullptr);
        EXPECT_EQ(restriction, DB_ATTR_RESTRICT_ENUM);
        EXPECT_EQ(records(S::attr_enum::rec), 0);
        c = nullptr;
        db__attr_next_enums<S>(q.h, a, &c, 2, out, &count);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(c, nullptr);
        db__attr_delete_enum<S>(q.h, a);
        db__attr_get_info<S>(q.h, a, nullptr, &restriction, nullptr, nullptr);
        EXPECT_EQ(restriction, DB_ATTR_RESTRICT_NONE);
        // The calls took the contents and not the handles, so the test still owns all eight and
        // frees them.
        for (auto& v : five) free_value(v);
        for (auto& v : three) free_value(v);
    });
    EXPECT_EQ(q.check(), "");
}

// A range and an enumeration replace each other only through the deletes.
TEST_P(AttrTypes, RangeAndEnumerationNeverReplaceEachOtherDirectly) {
    // The ids live outside the bodies because the types made in the first transaction are used by
    // the refused calls and by the last transaction.
    tbs_dbid_t ranged = 0, listed = 0;
    const db_attr_value_t one = int_value(1);
    txn([&](auto s) {
        using S = decltype(s);
        ranged = attr_type(DB_ATTR_INT);
        listed = attr_type(DB_ATTR_INT);
        db__attr_set_bounds<S>(q.h, ranged, DB_ATTR_BOUND_INCLUSIVE, &one, DB_ATTR_BOUND_NONE,
                               nullptr);
        db__attr_set_enum<S>(q.h, listed, &one, 1);
    });
    refused([&](auto s) { db__attr_set_enum<decltype(s)>(q.h, ranged, &one, 1); });
    refused([&](auto s) {
        db__attr_set_bounds<decltype(s)>(q.h, listed, DB_ATTR_BOUND_NONE, nullptr,
                                         DB_ATTR_BOUND_INCLUSIVE, &one);
    });
    refused([&](auto s) {
        db__attr_set_bounds<decltype(s)>(q.h, listed, DB_ATTR_BOUND_INCLUSIVE, nullptr,
                                         DB_ATTR_BOUND_NONE, nullptr);
    });
    // Replacing one enumeration with another is allowed, so the count of -1 is the only reason
    // left for a refusal here.
    refused([&](auto s) { db__attr_set_enum<decltype(s)>(q.h, listed, &one, -1); });
    txn([&](auto s) {
        using S = decltype(s);
        // With the delete done first, each type takes the other sort of restriction. One record of
        // each sort at the end shows that the old ones went and that the refused calls added
        // nothing.
        db__attr_delete_bounds<S>(q.h, ranged);
        db__attr_set_enum<S>(q.h, ranged, &one, 1);
        db__attr_delete_enum<S>(q.h, listed);
        db__attr_set_bounds<S>(q.h, listed, DB_ATTR_BOUND_EXCLUSIVE, &one, DB_ATTR_BOUND_NONE,
                               nullptr);
        EXPECT_EQ(records(S::attr_enum::rec), 1);
        EXPECT_EQ(records(S::attr_bounds::rec), 1);
    });
    EXPECT_EQ(q.check(), "");
}

// A kind outside 1..5 cannot encode a value: refused, with the process alive.
TEST_P(AttrTypes, ValuesOfATypeWithoutAKindAreRefused) {
    tbs_dbid_t a = 0;
    // object() leaves the kind at 0, so there is no stored form to give a value.
    txn([&](auto) { a = object(QIB_MTYPE_ATTR_TYPE); });
    const db_attr_value_t v = int_value(3);
    refused([&](auto s) { db__attr_set_default<decltype(s)>(q.h, a, &v); });
    // Just past either end, 6 and -1 are refused when the kind is set, before any value is
    // involved.
    refused([&](auto s) { db__attr_set_info<decltype(s)>(q.h, a, 6, 0); });
    refused([&](auto s) { db__attr_set_info<decltype(s)>(q.h, a, -1, 0); });
    // The same type then accepts a valid kind and the very value refused before, so the failed
    // calls did it no lasting harm.
    txn([&](auto s) { db__attr_set_info<decltype(s)>(q.h, a, DB_ATTR_INT, 0); });
    txn([&](auto s) { db__attr_set_default<decltype(s)>(q.h, a, &v); });
}

TEST_P(AttrTypes, DeletingAnAttributeTypeLeavesNothingOfIt) {
    txn([&](auto s) {
        using S = decltype(s);
        // A second attribute type, used beside the deleted one everywhere, shows that the deletion
        // takes only what belongs to a.
        const tbs_dbid_t keep = attr_type(DB_ATTR_STRING);
        const tbs_dbid_t a = object(QIB_MTYPE_ATTR_TYPE);
        db__attr_set_info<S>(q.h, a, DB_ATTR_STRING, 0);
        // At 200 bytes the value is too long to sit wholly in the attribute record and gets a tail
        // string; the three bytes of "aaa" fit inline.
        db_attr_value_t def = bytes_value("a default"), lo = bytes_value("aaa"),
                        long_value = bytes_value(std::string(200, 'v'));
        db__attr_set_default<S>(q.h, a, &def);
        db__attr_set_bounds<S>(q.h, a, DB_ATTR_BOUND_INCLUSIVE, &lo, DB_ATTR_BOUND_NONE, nullptr);
        // Values on plain objects, numbered, unnumbered and checked-out versions,
        // more than one batch of them.
        const tbs_dbid_t b = main_branch(elem());
        dbids carriers;
        for (int i = 0; i < 70; ++i) carriers.push_back(object(QIB_MTYPE_POOL));
        for (int i = 0; i < 70; ++i) carriers.push_back(version(b));
        carriers.push_back(object(QIB_MTYPE_VERSION));
        carriers.push_back(checkout(b, 0, 0));
        // There are 70 + 70 + 2 = 142 carriers with two values each, so 284 value records before
        // the deletion and keep's 142 after it.
        for (tbs_dbid_t o : carriers) {
            db__attr_set_obj_attr<S>(q.h, o, a, &long_value);
            db__attr_set_obj_attr<S>(q.h, o, keep, &lo);
        }
        const tbs_dbid_t t1 = object(13), t2 = object(16);
        // Four links are made and a is at one end of three of them, twice as the attribute and
        // once as the type. Only the link from t2 to keep may survive.
        db__type_add_atype<S>(q.h, t1, a);
        db__type_add_atype<S>(q.h, t2, a);
        db__type_add_atype<S>(q.h, t2, keep);
        db__type_add_atype<S>(q.h, a, keep);  // links of its own, as a type
        // The ids are read now because the records that hold them disappear with the type.
        const db_strid_t def_id = default_strid<S>(a);
        const db_strid_t tail = attr_record<S>(carriers[0], a).tail;
        const db_strid_t low = bounds<S>(a).low;
        // All the carriers share one tail string, so it may vanish only when the last of their
        // values is removed.
        ASSERT_EQ(refcount(tail), static_cast<int>(carriers.size()));
        ASSERT_EQ(refcount(low), 1);  // the kept values are inline
        const int strs = strings();

        EXPECT_EQ(del(a), DB_OK);
        EXPECT_EQ(records(S::obj_attr::rec), static_cast<int>(carriers.size()));
        EXPECT_EQ(records(S::type_attr::rec), 1);
        EXPECT_EQ(records(S::attr_bounds::rec), 0);
        EXPECT_EQ(records(S::attr_type::rec), 1);
        for (tbs_dbid_t o : carriers) {
            db_attr_value_t v{};
            EXPECT_EQ(db__attr_get_obj_attr<S>(q.h, o, a, &v), 0);
        }
        // Exactly three strings go: the default, the shared tail and the low bound.
        EXPECT_EQ(strings(), strs - 3);
        for (db_strid_t id : {def_id, tail, low}) EXPECT_EQ(refcount(id), -1);
        for (auto* v : {&def, &lo, &long_value}) free_value(*v);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(AttrTypes, ListingOfAttributeTypes) {
    txn([&](auto s) {
        using S = decltype(s);
        dbids want;
        // An object of another type follows each attribute type, so the listing has to pass over
        // it.
        for (int i = 0; i < 4; ++i) {
            want.push_back(attr_type(DB_ATTR_INT));
            object(13);
        }
        // Four types in batches of three take a full batch and a partial one, which makes the
        // listing resume from its cursor.
        EXPECT_EQ(all(3,
                      [&](db_cursor** c, int k, tbs_dbid_t* o, int* cnt) {
                          db__attr_type_next_objs<S>(q.h, QIB_MTYPE_ATTR_TYPE, c, k, o, cnt);
                      }),
                  want);
    });
}

// Tests written with TEST_P run only through an instantiation; this one runs each of them for
// every entry in schemas.
INSTANTIATE_TEST_SUITE_P(Schemas, AttrTypes, schemas, schema_name);

}  // namespace
