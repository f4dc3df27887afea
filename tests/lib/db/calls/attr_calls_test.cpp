// The public calls on attribute types, attribute values and value handles,
// end to end on real databases of both schemas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "calls_fixture.h"
#include "base/core/misc.h"
#include "db/db_meta.h"

namespace {

using V = std::vector<tbs_dbid_t>;
// The metatype handed to make() when a test creates an attribute type object.
constexpr qib_mtype_t ATTR_TYPE = 15;
// Value kinds as db_attr_type_set_info() takes them. An INT value travels in the integer member of
// db_attr_value_t, a STRING value as a value handle in the bytes member.
constexpr std::int32_t INT = 1, STRING = 4;

// The helpers that return a value check with EXPECT, since ASSERT needs a function returning void.
// A failed call is therefore reported and the test runs on with whatever the out parameter holds.
class AttrCalls : public calls_test::calls {
protected:
    // Copies the string into a new value handle. The length is passed explicitly, so an empty
    // string is a valid value of size 0. The caller owns the handle and frees it with take() or
    // db_attr_free_value().
    std::uint32_t bytes(const std::string& s) {
        std::uint32_t v = 0;
        EXPECT_EQ(db_attr_create_value(q.h, s.data(), static_cast<int>(s.size()), &v), DB_OK);
        return v;
    }
    // The bytes behind a value handle, which is freed.
    std::string take(std::uint32_t v) {
        // The size is asked first and the whole value then read in one piece from offset 0, so the
        // size call and the read have to agree on n. The handle is dead once this returns.
        int n = -1;
        EXPECT_EQ(db_attr_get_value_size(q.h, v, &n), DB_OK);
        std::string s(static_cast<std::size_t>(n), '\0');
        int got = -1;
        EXPECT_EQ(db_attr_next_bytes(q.h, v, 0, n, s.data(), &got), DB_OK);
        EXPECT_EQ(got, n);
        EXPECT_EQ(db_attr_free_value(q.h, v), DB_OK);
        return s;
    }
    // An integer sits in the value itself, so there is no handle to free, unlike with bytes().
    static db_attr_value_t integer(std::int32_t i) {
        db_attr_value_t v{};
        v.integer = i;
        return v;
    }
    // Called between begin() and commit(), as it creates an object. The 0 is the extra word that
    // db_attr_type_get_info() gives back as its last output.
    tbs_dbid_t attr_type(std::int32_t kind) {
        const tbs_dbid_t a = make(ATTR_TYPE);
        EXPECT_EQ(db_attr_type_set_info(q.h, a, kind, 0), DB_OK);
        return a;
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, AttrCalls, vt_test::schemas, vt_test::schema_name);

// Value handles belong to the database handle and not to a transaction: the first ones here are
// made, read and freed before any begin().
TEST_P(AttrCalls, ValueHandlesAreReadInPiecesAndFreedOnce) {
    const std::uint32_t v = bytes("0123456789");
    // Each case asks for most bytes from offset and expects copied bytes. At offset 8 of ten
    // bytes, 4 are asked and 2 are left, giving "89". An offset at the end (10) or past it (11),
    // and a count of 0 or below, give no bytes and still DB_OK.
    const struct {
        int offset, most, copied;
        const char* text;
    } cases[] = {
        {0, 4, 4, "0123"}, {8, 4, 2, "89"}, {0, 100, 10, "0123456789"},
        {10, 4, 0, ""},    {11, 4, 0, ""},  {0, -1, 0, ""},
        {0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        char buf[16];
        // The filler shows that nothing is written behind the copied bytes, not even a terminating
        // zero: buf[got] must still be '#'. At most 10 bytes are copied, so that index stays
        // inside the 16.
        std::memset(buf, '#', sizeof buf);
        int got = -1;
        EXPECT_EQ(db_attr_next_bytes(q.h, v, c.offset, c.most, buf, &got), DB_OK) << c.offset;
        EXPECT_EQ(got, c.copied) << c.offset << " " << c.most;
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got)), c.text);
        EXPECT_EQ(buf[got], '#');
    }
    int got = 0;
    char buf[4];
    // A negative offset is an error, whereas an offset beyond the end above was merely an empty
    // read.
    EXPECT_EQ(db_attr_next_bytes(q.h, v, -1, 4, buf, &got), DB_FAILED);
    // An empty value still gets a handle of its own, which has to be freed like another.
    const std::uint32_t empty = bytes("");
    EXPECT_NE(empty, v);
    EXPECT_EQ(take(empty), "");
    // Handle 0 stands for no value, so freeing it succeeds and does nothing. A handle that was
    // real once fails on the second free and on a size request.
    EXPECT_EQ(db_attr_free_value(q.h, 0), DB_OK);
    EXPECT_EQ(db_attr_free_value(q.h, v), DB_OK);
    EXPECT_EQ(db_attr_free_value(q.h, v), DB_FAILED);  // freed before
    int n = 0;
    EXPECT_EQ(db_attr_get_value_size(q.h, v, &n), DB_FAILED);
    // Value handles and cursor tokens share one series: a token is no value.
    begin();
    const tbs_dbid_t e = mk_elem();
    mk_main(e);
    // A second element is needed: with a batch of one, the scan below cannot end in its first call
    // and has to leave a live token behind.
    mk_main(mk_elem());
    commit();
    std::uint32_t token = 0;
    tbs_dbid_t one[1];
    int count = 0;
    ASSERT_EQ(db_next_objs(q.h, QIB_MTYPE_FILE_ELEM, &token, 1, one, &count), DB_OK);
    ASSERT_NE(token, 0u);
    EXPECT_EQ(db_attr_get_value_size(q.h, token, &n), DB_FAILED);
    // The scan was left unfinished, so its token is closed by hand before the transaction ends.
    EXPECT_EQ(db_cursor_close(q.h, &token), DB_OK);
    db_end_trans(q.h);
}

// One string type goes through setting and deleting a default, one integer type through an
// enumeration and then bounds. The restriction word reads 1 on a type with neither and 2 on an
// enumerated one.
TEST_P(AttrCalls, DefaultsEnumerationsAndBounds) {
    begin();
    const tbs_dbid_t s = make(ATTR_TYPE), n = make(ATTR_TYPE);
    ASSERT_EQ(db_attr_type_set_info(q.h, s, STRING, 99), DB_OK);
    ASSERT_EQ(db_attr_type_set_info(q.h, n, INT, 0), DB_OK);
    db_attr_value_t dflt{};
    dflt.bytes = bytes("fallback");
    // Setting the default does not use up the caller's handle: dflt.bytes is still read and freed
    // by take() further down.
    ASSERT_EQ(db_attr_type_set_default(q.h, s, &dflt), DB_OK);
    commit();
    std::int32_t kind = 0, restriction = 0, extra = 0;
    int has = -1;
    ASSERT_EQ(db_attr_type_get_info(q.h, s, &kind, &restriction, &has, &extra), DB_OK);
    EXPECT_EQ(kind, STRING);
    EXPECT_EQ(restriction, 1);
    EXPECT_EQ(has, 1);
    EXPECT_EQ(extra, 99);
    db_attr_value_t got{};
    ASSERT_EQ(db_attr_type_get_default(q.h, s, &got), DB_OK);
    EXPECT_NE(got.bytes, dflt.bytes);  // a new handle of its own
    EXPECT_EQ(take(got.bytes), "fallback");
    EXPECT_EQ(take(dflt.bytes), "fallback");
    EXPECT_EQ(db_attr_type_get_default(q.h, n, &got), DB_FAILED);  // none: refused
    // A read call leaves a read transaction open on the handle. It is ended here so that begin()
    // can start an update.
    db_end_trans(q.h);

    // An enumeration of two replaced by one of three.
    begin();
    const db_attr_value_t two[2] = {integer(1), integer(2)};
    const db_attr_value_t three[3] = {integer(7), integer(8), integer(9)};
    ASSERT_EQ(db_attr_type_set_enum(q.h, n, two, 2), DB_OK);
    // The second call replaces the whole list and does not add to it, so 1 and 2 must be missing
    // from the scan below.
    ASSERT_EQ(db_attr_type_set_enum(q.h, n, three, 3), DB_OK);
    const db_attr_value_t one = integer(1);
    EXPECT_EQ(db_attr_type_set_bounds(q.h, n, 3, &one, 3, &one), DB_FAILED);  // enumerated
    commit();
    std::vector<std::int32_t> values;
    std::uint32_t token = 0;
    // Three values in batches of two take more than one call. The loop ends on token 0 and not on
    // a short batch, because only the token says that a scan is over.
    do {
        db_attr_value_t out[2];
        int count = 0;
        ASSERT_EQ(db_attr_type_next_enums(q.h, n, &token, 2, out, &count), DB_OK);
        for (int i = 0; i < count; ++i) values.push_back(out[i].integer);
    } while (token != 0);
    // The order of the enumeration values is not under test, so they are sorted before the
    // comparison.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<std::int32_t>{7, 8, 9}));
    ASSERT_EQ(db_attr_type_get_info(q.h, n, &kind, &restriction, &has, &extra), DB_OK);
    EXPECT_EQ(restriction, 2);
    EXPECT_EQ(has, 0);
    std::int32_t lk = 0, hk = 0;
    // The -5 is a marker. Asking for bounds on a type without them gives DB_NO_SUCH_DBID, and lo
    // keeps the marker for the check on the missing low side later.
    db_attr_value_t lo = integer(-5), hi = integer(-5);
    EXPECT_EQ(db_attr_type_get_bounds(q.h, n, &lk, &lo, &hk, &hi), DB_NO_SUCH_DBID);
    db_end_trans(q.h);

    // Bounds with no low side and an inclusive high one.
    begin();
    // The enumeration has to go first, since bounds are refused while one exists. With it gone,
    // the next two refusals can only come from the bad kinds.
    ASSERT_EQ(db_attr_type_delete_enum(q.h, n), DB_OK);
    EXPECT_EQ(db_attr_type_set_bounds(q.h, n, 0, nullptr, 3, &one), DB_FAILED);  // kind 0
    EXPECT_EQ(db_attr_type_set_bounds(q.h, n, 4, nullptr, 3, &one), DB_FAILED);  // kind 4
    const db_attr_value_t top = integer(100);
    // Kind 1 means that this side has no bound, so its value pointer may be null. Kind 3 is an
    // inclusive bound and brings a value.
    ASSERT_EQ(db_attr_type_set_bounds(q.h, n, 1, nullptr, 3, &top), DB_OK);
    EXPECT_EQ(db_attr_type_set_enum(q.h, n, three, 3), DB_FAILED);  // bounded
    commit();
    ASSERT_EQ(db_attr_type_get_bounds(q.h, n, &lk, &lo, &hk, &hi), DB_OK);
    EXPECT_EQ(lk, 1);
    EXPECT_EQ(lo.integer, -5);  // untouched
    EXPECT_EQ(hk, 3);
    EXPECT_EQ(hi.integer, 100);
    db_end_trans(q.h);
    begin();
    // Deleting the bounds takes the restriction word of n back to 1, the same as before the
    // enumeration was set.
    ASSERT_EQ(db_attr_type_delete_bounds(q.h, n), DB_OK);
    ASSERT_EQ(db_attr_type_delete_default(q.h, s), DB_OK);
    ASSERT_EQ(db_attr_type_delete_default(q.h, s), DB_OK);  // none left: nothing
    commit();
    ASSERT_EQ(db_attr_type_get_info(q.h, s, &kind, &restriction, &has, &extra), DB_OK);
    EXPECT_EQ(has, 0);
    ASSERT_EQ(db_attr_type_get_info(q.h, n, &kind, &restriction, &has, &extra), DB_OK);
    EXPECT_EQ(restriction, 1);
    db_end_trans(q.h);
    EXPECT_EQ(q.check(), "");
}

// Attribute a is put on two elements and three versions, so the scans can be checked for order,
// for the branch filter and for matching by value. A second type shows that values of different
// types on one object stay apart.
TEST_P(AttrCalls, ObjectValuesAndTheScansOverThem) {
    begin();
    const tbs_dbid_t a = attr_type(INT), other = attr_type(STRING);
    const tbs_dbid_t e1 = mk_elem(), e2 = mk_elem();
    const tbs_dbid_t b = mk_main(e1);
    const tbs_dbid_t v[3] = {mk_ver(b), mk_ver(b), mk_ver(b)};
    // Versions first, elements after: the scan still gives the elements first.
    const db_attr_value_t one = integer(1);
    for (tbs_dbid_t x : v) ASSERT_EQ(db_obj_set_attr(q.h, x, a, &one), DB_OK);
    // 256 is stored and then replaced by 5. A leftover 256 would show twice below: as a third
    // entry in the listing of e1, and as a hit in the value scan for 256.
    const db_attr_value_t first = integer(256), second = integer(5);
    ASSERT_EQ(db_obj_set_attr(q.h, e1, a, &first), DB_OK);
    ASSERT_EQ(db_obj_set_attr(q.h, e1, a, &second), DB_OK);  // replaces
    db_attr_value_t text{};
    text.bytes = bytes("hello");
    ASSERT_EQ(db_obj_set_attr(q.h, e1, other, &text), DB_OK);
    // The handle may be freed as soon as the value is set. The stored string does not depend on it
    // and reads back as "hello" after the commit.
    EXPECT_EQ(db_attr_free_value(q.h, text.bytes), DB_OK);
    // 256 and 0x200000 have one hash in the host's byte order.
    const db_attr_value_t same_hash = integer(0x200000), probe = integer(256);
    // The value scan below proves something only if the two hashes really collide, so this is
    // asserted first. On a little-endian host the bytes are 00 01 00 00 for 256 and 00 00 20 00
    // for 0x200000.
    ASSERT_EQ(db__misc_hash(&same_hash.integer, 4), db__misc_hash(&probe.integer, 4));
    ASSERT_EQ(db_obj_set_attr(q.h, e2, a, &same_hash), DB_OK);
    commit();

    db_attr_value_t got = integer(-1);
    ASSERT_EQ(db_obj_get_attr(q.h, e1, a, &got), DB_OK);
    EXPECT_EQ(got.integer, 5);
    // The marker shows that a miss leaves the output value as it was.
    got = integer(-1);
    EXPECT_EQ(db_obj_get_attr(q.h, b, a, &got), DB_NOT_FOUND);
    EXPECT_EQ(got.integer, -1);
    // The value is found by key: a type that does not exist has none.
    EXPECT_EQ(db_obj_get_attr(q.h, e1, 0x1ff00000, &got), DB_NOT_FOUND);
    std::uint32_t token = 0;
    tbs_dbid_t types[4];
    db_attr_value_t values[4];
    int count = 0;
    // The type and value arrays run in parallel. A string comes back as a new handle that the
    // caller must free, here through take().
    ASSERT_EQ(db_obj_next_attrs(q.h, e1, &token, 4, types, values, &count), DB_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(types[0], a);
    EXPECT_EQ(values[0].integer, 5);
    EXPECT_EQ(types[1], other);
    EXPECT_EQ(take(values[1].bytes), "hello");
    db_end_trans(q.h);

    // Two elements and three versions carry a, so five objects come back over several batches of
    // two.
    const V all = scan(2, [&](std::uint32_t* t, int n, tbs_dbid_t* o, int* c) {
        return db_attr_type_next_objs(q.h, a, 0, 0, t, n, o, c);
    });
    db_end_trans(q.h);
    ASSERT_EQ(all.size(), 5u);
    // Non-versions (in value-hash order) first.
    V non_vers(all.begin(), all.begin() + 2);
    // The order among the elements follows the hash of their values, so only their set is
    // compared.
    std::sort(non_vers.begin(), non_vers.end());
    EXPECT_EQ(non_vers, (V{e1, e2}));
    // The versions come newest first, the reverse of the order in which they were made and given
    // the value.
    EXPECT_EQ(V(all.begin() + 2, all.end()), (V{v[2], v[1], v[0]}));
    // Naming the branch leaves out e1 and e2 and keeps the versions on b.
    EXPECT_EQ(scan(5, [&](std::uint32_t* t, int n, tbs_dbid_t* o,
                          int* c) { return db_attr_type_next_objs(q.h, a, b, 0, t, n, o, c); }),
              (V{v[2], v[1], v[0]}));
    db_end_trans(q.h);
    // The value scan: the equal hash with other bytes does not match.
    const auto with = [&](const db_attr_value_t& value) {
        // The transaction is ended after each scan, so the helper can be called again after an
        // update and does not get in the way of the next begin().
        auto r = scan(3, [&](std::uint32_t* t, int n, tbs_dbid_t* o, int* c) {
            return db_next_attr_value_objs(q.h, a, &value, 0, 0, t, n, o, c);
        });
        db_end_trans(q.h);
        return r;
    };
    // No object holds 256 any longer: e1 was changed to 5, and e2 holds only the value with the
    // same hash. A match by hash alone would wrongly return e2.
    EXPECT_EQ(with(probe), V{});
    EXPECT_EQ(with(same_hash), V{e2});
    EXPECT_EQ(with(integer(1)), (V{v[2], v[1], v[0]}));

    begin();
    EXPECT_EQ(db_obj_drop_attr(q.h, e1, a), DB_OK);
    // Dropping a value that is already gone is reported but does not spoil the transaction, which
    // still commits.
    EXPECT_EQ(db_obj_drop_attr(q.h, e1, a), DB_NOT_FOUND);
    commit();
    // The value scan must lose e1 together with the value, not only the listing on the object.
    EXPECT_EQ(with(integer(5)), V{});
    EXPECT_EQ(q.check(), "");
}

// The strings of the store as the dump prints them.
std::string dumped_strings(db_handle* h) {
    // The capture starts before the dump, and stdout is flushed before finish(), as text still in
    // the stdio buffer would otherwise be missing from the result.
    db_test::output_capture cap;
    db_debug_dump_str_table(h);
    std::fflush(stdout);
    std::string printed = cap.finish();
    db_end_trans(h);
    return printed;
}

// Both calls get one good handle followed by a bad one. They must find the bad one before storing
// anything, because the caller here commits after the refusal.
TEST_P(AttrCalls, AValueRefusedPartWayChangesNothing) {
    // A string type enumerated with two values; an unknown handle among the
    // new values, and as the high bound after a good low one.
    begin();
    const tbs_dbid_t enumerated = attr_type(STRING), bounded = attr_type(STRING);
    db_attr_value_t two[2]{};
    two[0].bytes = bytes("kept-one");
    two[1].bytes = bytes("kept-two");
    ASSERT_EQ(db_attr_type_set_enum(q.h, enumerated, two, 2), DB_OK);
    commit();
    begin();
    db_attr_value_t mixed[2]{};
    mixed[0].bytes = bytes("never-enumerated");
    mixed[1].bytes = 0x7ffffff0;  // no value handle
    EXPECT_EQ(db_attr_type_set_enum(q.h, enumerated, mixed, 2), DB_FAILED);
    db_attr_value_t low{}, high{};
    low.bytes = bytes("never-bounded");
    high.bytes = 0x7ffffff0;
    EXPECT_EQ(db_attr_type_set_bounds(q.h, bounded, 3, &low, 3, &high), DB_FAILED);
    commit();  // what a caller that goes on after a refusal keeps

    std::vector<std::string> values;
    // Every value arrives as a fresh handle, and take() frees it while reading.
    for (const db_attr_value_t& v : calls_test::scan_all<db_attr_value_t>(
             4, [&](std::uint32_t*t, int n, db_attr_value_t*out, int*c) {
                 return db_attr_type_next_enums(q.h, enumerated, t, n, out, c);
             }))
        values.push_back(take(v.bytes));
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<std::string>{"kept-one", "kept-two"}));
    std::int32_t kind = 0, restriction = 0, extra = 0;
    int has = 0;
    ASSERT_EQ(db_attr_type_get_info(q.h, bounded, &kind, &restriction, &has, &extra), DB_OK);
    // Still 1, so not even the good low bound was recorded.
    EXPECT_EQ(restriction, 1);
    db_end_trans(q.h);
    const std::string strings = dumped_strings(q.h);
    // Both refused strings start with "never-", so one search shows that neither reached the
    // string table.
    EXPECT_EQ(strings.find("never-"), std::string::npos) << strings;
    // A refused call leaves the caller's handles alive, as an accepted one does, so all four are
    // still there to be freed.
    for (std::uint32_t v : {two[0].bytes, two[1].bytes, mixed[0].bytes, low.bytes})
        EXPECT_EQ(db_attr_free_value(q.h, v), DB_OK);
    EXPECT_EQ(q.check(), "");
}

}  // namespace
