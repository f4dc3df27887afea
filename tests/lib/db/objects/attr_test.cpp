// Object attributes: the record and its keys, set, get and drop, the
// listings per object, per attribute type and by value, the re-keying when
// a version is put on its branch, and object deletion; in both schemas.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "objects/checkout/checkout.h"
#include "base/core/misc.h"
#include "objects/obj/obj.h"
#include "types_fixture.h"
#include "objects/version/version.h"

namespace {

using ty_test::schema_name;
using ty_test::schemas;
using dbids = std::vector<tbs_dbid_t>;

// Attribute values are set on pools, derived objects, checked-out and numbered versions, and then
// read back through the calls, the stored record and the number of key entries. Objects that are
// not versions are found through value_key, while versions use ver_key and ver_value_key; putting
// a version on its branch moves its values to the new position. The carriers and with_value
// helpers run the paged listings to their end with a chosen batch size, so small sizes test
// resuming. Byte values belong to the test, which frees them with free_value. After the commit,
// several tests run q.check on the result.
class Attrs : public ty_test::types_test {
protected:
    template <class S>
    dbids carriers(tbs_dbid_t a, tbs_dbid_t scope, int skip, int n = 10,
                   std::vector<int>* batches = nullptr) {
        // The helper all runs the cursor to its end with n results a call; batches, when given,
        // receives the size of each call's result.
        return all(
            n,
            [&](db_cursor** c, int k, tbs_dbid_t* o, int* cnt) {
                db__attr_next_objs<S>(q.h, a, scope, skip, c, k, o, cnt);
            },
            batches);
    }
    template <class S>
    dbids with_value(tbs_dbid_t a, const db_attr_value_t& v, tbs_dbid_t scope = 0, int skip = 0,
                     int n = 10) {
        // The value is captured by reference and used by each call of the listing, so it must not
        // be freed before the listing has ended.
        return all(n, [&](db_cursor** c, int k, tbs_dbid_t* o, int* cnt) {
            db__attr_next_attr_value_objs<S>(q.h, a, &v, scope, skip, c, k, o, cnt);
        });
    }
    // For results whose order is not part of the test, such as runs of equal keys or objects
    // spread over several elements.
    static dbids sorted(dbids v) {
        std::sort(v.begin(), v.end());
        return v;
    }
};

TEST_P(Attrs, SetGetDropAndReplace) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t a = attr_type(DB_ATTR_OPAQUE), p = object(QIB_MTYPE_POOL);
        db_attr_value_t v{};
        // Without a value both calls return 0 and change nothing; an absent value is not an error.
        EXPECT_EQ(db__attr_get_obj_attr<S>(q.h, p, a, &v), 0);
        EXPECT_EQ(db__attr_drop_obj_attr<S>(q.h, p, a), 0);

        db_attr_value_t first = bytes_value(std::string(100, 'f'));
        db__attr_set_obj_attr<S>(q.h, p, a, &first);
        // A copy of the first record, kept so that its tail id can still be looked up after the
        // value has been replaced.
        const auto r1 = attr_record<S>(p, a);
        EXPECT_EQ(r1.dbid & 0x20000000u, 0x20000000u);  // a non-object dbid
        // An object that is not a version has no number to sort by, so the order is the attribute
        // record's own dbid.
        EXPECT_EQ(r1.order, static_cast<std::int32_t>(r1.dbid));
        EXPECT_EQ(r1.elem, 0u);
        EXPECT_EQ(r1.branch, 0u);
        EXPECT_EQ(r1.length, 100);
        // The hash covers all 100 bytes, the part in the string store included, not just the bytes
        // kept in the record.
        EXPECT_EQ(r1.value_hash, db__misc_hash(std::string(100, 'f').data(), 100));
        // 81 of the 100 bytes stay in the record, which leaves 19 for the string store.
        EXPECT_EQ(stored(r1.tail), std::string(19, 'f'));
        EXPECT_EQ(refcount(r1.tail), 1);

        db_attr_value_t second = bytes_value("second");
        db__attr_set_obj_attr<S>(q.h, p, a, &second);
        // Setting a value again replaces the old one: there is still one record for this object
        // and attribute type.
        EXPECT_EQ(records(S::obj_attr::rec), 1);
        EXPECT_EQ(refcount(r1.tail), -1);  // the first value's overflow lost its reference
        // An assertion and not an expectation, because the lines below read and free a value that
        // exists only when the call returned 1.
        ASSERT_EQ(db__attr_get_obj_attr<S>(q.h, p, a, &v), 1);
        EXPECT_EQ(bytes_of(v), "second");
        // The value read back has a bytes handle of its own, so it and the one passed in are freed
        // separately.
        EXPECT_NE(v.bytes, second.bytes);
        free_value(v);
        EXPECT_EQ(db__attr_drop_obj_attr<S>(q.h, p, a), 1);
        EXPECT_EQ(db__attr_drop_obj_attr<S>(q.h, p, a), 0);
        EXPECT_EQ(records(S::obj_attr::rec), 0);
        // The drop must take the key entry along with the record, or value queries would run into
        // an entry without a value.
        EXPECT_EQ(key_entries(S::obj_attr::value_key), 0);
        free_value(first);
        free_value(second);
    });
    EXPECT_EQ(q.check(), "");
}

// Forms of 81 bytes stay in the record; from 82 on the rest goes to the
// string store.  An empty form stores nothing and is found by a query.
TEST_P(Attrs, InlineBoundaryAndTheEmptyValue) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t a = attr_type(DB_ATTR_STRING);
        const tbs_dbid_t p81 = object(QIB_MTYPE_POOL), p82 = object(QIB_MTYPE_POOL),
                         empty = object(QIB_MTYPE_POOL);
        std::string text81(81, 'a'), text82(81, 'a');
        // Index 80 is the last byte that fits into the record, so a limit one too low would show
        // as a missing Z.
        text81[80] = 'Z';
        // Gives the text its 82nd byte, which is the one expected in the string store.
        text82 += 'Q';
        db_attr_value_t v81 = bytes_value(text81), v82 = bytes_value(text82), v0 = bytes_value("");
        db__attr_set_obj_attr<S>(q.h, p81, a, &v81);
        db__attr_set_obj_attr<S>(q.h, p82, a, &v82);
        db__attr_set_obj_attr<S>(q.h, empty, a, &v0);
        const auto r81 = attr_record<S>(p81, a), r82 = attr_record<S>(p82, a),
                   r0 = attr_record<S>(empty, a);
        EXPECT_EQ(r81.tail, 0u);
        // Read with an explicit length, since the value fills all 81 bytes and no closing zero can
        // be relied on.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r81.head), 81), text81);
        ASSERT_NE(r82.tail, 0u);
        EXPECT_EQ(stored(r82.tail), "Q");
        EXPECT_EQ(r0.length, 0);
        EXPECT_EQ(r0.value_hash, 0u);
        EXPECT_EQ(r0.tail, 0u);
        for (auto [obj, text] : {std::pair{p81, text81}, {p82, text82}, {empty, std::string()}}) {
            db_attr_value_t back{};
            ASSERT_EQ(db__attr_get_obj_attr<S>(q.h, obj, a, &back), 1);
            EXPECT_EQ(bytes_of(back), text);
            free_value(back);
        }
        EXPECT_EQ(with_value<S>(a, v0), (dbids{empty}));
        // The full value is compared, the stored tail included, so a query for the 82-byte text
        // finds just the object that carries it.
        EXPECT_EQ(with_value<S>(a, v82), (dbids{p82}));
        EXPECT_EQ(with_value<S>(a, v81), (dbids{p81}));
        for (auto* v : {&v81, &v82, &v0}) free_value(*v);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Attrs, ValuesOfAnObjectComeInAttributeTypeOrder) {
    txn([&](auto s) {
        using S = decltype(s);
        dbids types;
        for (int i = 0; i < 5; ++i) types.push_back(attr_type(DB_ATTR_INT));
        const tbs_dbid_t p = object(QIB_MTYPE_POOL), other = object(QIB_MTYPE_POOL);
        // The types are used out of order, so the ascending result below has to come from the key
        // and not from the order of the calls.
        for (int i : {3, 0, 4, 1, 2}) {
            const db_attr_value_t v = int_value(100 + i);
            db__attr_set_obj_attr<S>(q.h, p, types[static_cast<std::size_t>(i)], &v);
            // The second object carries the same types and values; a listing that ran past the end
            // of p would show them.
            db__attr_set_obj_attr<S>(q.h, other, types[static_cast<std::size_t>(i)], &v);
        }
        db_cursor* c = nullptr;
        tbs_dbid_t got_types[2];
        db_attr_value_t got_values[2];
        int count = 0;
        dbids seen;
        std::vector<std::int32_t> values;
        std::vector<int> batches;
        // The null cursor opens the listing and marks its end, so the loop makes a call before it
        // tests. Just the first count slots of the two arrays are valid after a call.
        do {
            db__attr_next_obj_attrs<S>(q.h, p, &c, 2, got_types, got_values, &count);
            batches.push_back(count);
            for (int i = 0; i < count; ++i) {
                seen.push_back(got_types[i]);
                values.push_back(got_values[i].integer);
            }
        } while (c != nullptr);
        EXPECT_EQ(seen, types);
        EXPECT_EQ(values, (std::vector<std::int32_t>{100, 101, 102, 103, 104}));
        // Five values in batches of two come as 2, 2 and 1.
        EXPECT_EQ(batches, (std::vector<int>{2, 2, 1}));
    });
}

// Every version of a branch, from the highest number down, never another
// branch's; an element's, branch by branch.
TEST_P(Attrs, VersionScopesAndTheirOrder) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t a = attr_type(DB_ATTR_INT);
        const tbs_dbid_t e1 = elem(), b1 = main_branch(e1);
        dbids on_b1;
        // Versions are numbered from 0 in the order they are put on the branch, so on_b1[2] has
        // number 2, which the record check at the end relies on.
        for (int i = 0; i < 4; ++i) on_b1.push_back(version(b1));
        const tbs_dbid_t b2 = branch(b1, on_b1[1], vt_test::DEV_TYPE);
        // A braced list is evaluated from left to right, so on_b2[0] is the lower number of the
        // new branch.
        const dbids on_b2 = {version(b2), version(b2)};
        const tbs_dbid_t other = main_branch(elem());
        const tbs_dbid_t elsewhere = version(other);
        const db_attr_value_t v = int_value(1);
        // Versions of three branches are mixed here, so neither the order nor the grouping of the
        // results can come from the order of setting.
        for (tbs_dbid_t x : {on_b2[1], on_b1[2], elsewhere, on_b1[0], on_b1[3], on_b2[0], on_b1[1]})
            db__attr_set_obj_attr<S>(q.h, x, a, &v);
        EXPECT_EQ(carriers<S>(a, b1, 0), (dbids{on_b1[3], on_b1[2], on_b1[1], on_b1[0]}));
        EXPECT_EQ(carriers<S>(a, b2, 0, 1), (dbids{on_b2[1], on_b2[0]}));
        // Batches of three split the four versions of b1, so the listing has to resume inside that
        // branch and then go on to b2.
        EXPECT_EQ(carriers<S>(a, e1, 0, 3),
                  (dbids{on_b1[3], on_b1[2], on_b1[1], on_b1[0], on_b2[1], on_b2[0]}));
        EXPECT_EQ(with_value<S>(a, v, b2, 0, 1), (dbids{on_b2[1], on_b2[0]}));
        // Sorted on both sides, because the order between branches of different elements is not
        // part of the test.
        EXPECT_EQ(sorted(carriers<S>(a, 0, 0)),
                  sorted({on_b1[0], on_b1[1], on_b1[2], on_b1[3], on_b2[0], on_b2[1], elsewhere}));
        const auto r = attr_record<S>(on_b1[2], a);
        EXPECT_EQ(r.elem, e1);
        EXPECT_EQ(r.branch, b1);
        EXPECT_EQ(r.order, 2);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Attrs, ScopeAndValueOfTheListingsAreChecked) {
    tbs_dbid_t a = 0, pool = 0, ver = 0;
    // Made in a committed transaction, so that the refused calls below find these objects in
    // place.
    txn([&](auto) {
        a = attr_type(DB_ATTR_INT);
        pool = object(QIB_MTYPE_POOL);
        ver = version(main_branch(elem()));
    });
    const db_attr_value_t v = int_value(1);
    // A scope has to be a branch or an element, or 0 for none. A pool and a version are real
    // objects but neither of these, and each of the three listings must refuse them.
    for (tbs_dbid_t scope : {pool, ver}) {
        refused([&](auto s) {
            db_cursor* c = nullptr;
            tbs_dbid_t out[4];
            int count = 0;
            db__attr_next_objs<decltype(s)>(q.h, a, scope, 0, &c, 4, out, &count);
        });
        refused([&](auto s) {
            db_cursor* c = nullptr;
            tbs_dbid_t out[4];
            int count = 0;
            db__attr_next_attr_value_objs<decltype(s)>(q.h, a, &v, scope, 1, &c, 4, out, &count);
        });
        refused([&](auto s) {
            db_cursor* c = nullptr;
            tbs_dbid_t out[4];
            int count = 0;
            attr_next_vers<decltype(s)>(q.h, a, scope, 0, &c, 4, out, &count);
        });
    }
    // A value the attribute type cannot encode (no such bytes handle); the
    // refused first calls leave no cursor behind (the leak checker of the
    // sanitizer build watches this).
    tbs_dbid_t text = 0;
    txn([&](auto) { text = attr_type(DB_ATTR_STRING); });
    db_attr_value_t gone = bytes_value("gone");
    // The real bytes are released before the handle is overwritten, since nothing could free them
    // afterwards.
    free_value(gone);
    gone.bytes = 0x7ffffff0;
    refused([&](auto s) {
        db_cursor* c = nullptr;
        tbs_dbid_t out[4];
        int count = 0;
        db__attr_next_attr_value_objs<decltype(s)>(q.h, text, &gone, 0, 0, &c, 4, out, &count);
    });
}

// A value set on a checked-out version sorts behind the numbered ones and
// moves under the version's number when the version is put on its branch.
TEST_P(Attrs, ValueMovesUnderTheVersionNumberAtAppend) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t a = attr_type(DB_ATTR_INT);
        const tbs_dbid_t e = elem(), b = main_branch(e);
        const tbs_dbid_t v0 = version(b), v1 = version(b);
        const tbs_dbid_t co = checkout(b, 0, 0);
        // Has the metatype of a version but is on no branch and not checked out, so it is the
        // third state beside numbered and checked out.
        const tbs_dbid_t fresh = object(QIB_MTYPE_VERSION);
        const db_attr_value_t v = int_value(9);
        for (tbs_dbid_t x : {v0, v1, co, fresh}) db__attr_set_obj_attr<S>(q.h, x, a, &v);
        const auto rc = attr_record<S>(co, a);
        // The negative of the record's dbid lies below every version number. In a listing from the
        // highest order down, v1 (1) and v0 (0) therefore come before co.
        EXPECT_EQ(rc.order, -static_cast<std::int32_t>(rc.dbid));
        EXPECT_EQ(rc.branch, b);
        const auto rf = attr_record<S>(fresh, a);
        // With neither a number nor a checkout the order is -1 and the branch 0, which is why
        // fresh is missing from the listings of b until it is appended.
        EXPECT_EQ(rf.order, -1);
        EXPECT_EQ(rf.branch, 0u);
        EXPECT_EQ(carriers<S>(a, b, 0), (dbids{v1, v0, co}));
        // With the skip flag, values with a negative order are left out and only numbered versions
        // remain.
        EXPECT_EQ(carriers<S>(a, b, 1), (dbids{v1, v0}));
        EXPECT_EQ(with_value<S>(a, v, b, 1), (dbids{v1, v0}));
        EXPECT_EQ(carriers<S>(a, 0, 1), (dbids{v1, v0}));  // skipped: -1 and checked out

        // The checkout has to go before its version is put on the branch. After that co takes the
        // next number, 2, and fresh follows with 3.
        db__ckout_delete_ckout<S>(q.h, co);
        const tbs_timeval_t t{5, 0};
        db__ver_append_ver_to_bra<S>(q.h, co, b, &t);
        db__ver_append_ver_to_bra<S>(q.h, fresh, b, &t);
        const auto moved = attr_record<S>(co, a);
        EXPECT_EQ(moved.order, 2);
        EXPECT_EQ(moved.elem, e);
        EXPECT_EQ(moved.branch, b);
        EXPECT_EQ(attr_record<S>(fresh, a).order, 3);
        EXPECT_EQ(carriers<S>(a, b, 1), (dbids{fresh, co, v1, v0}));
        // Scoped by the element, with one result a call, so the cursor is resumed at each of the
        // moved entries.
        EXPECT_EQ(with_value<S>(a, v, e, 1, 1), (dbids{fresh, co, v1, v0}));
        // Four values give four entries in each version key: the move replaces the old entries and
        // leaves none behind under the negative orders.
        EXPECT_EQ(key_entries(S::obj_attr::ver_key), 4);
        EXPECT_EQ(key_entries(S::obj_attr::ver_value_key), 4);
        EXPECT_EQ(key_entries(S::obj_attr::value_key), 0);
    });
    EXPECT_EQ(q.check(), "");
}

// A value set on an object that became a version later is keyed as a
// version's when the version is put on its branch.
TEST_P(Attrs, ValueOfAFormerNonVersionGetsVersionKeysAtAppend) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t a = attr_type(DB_ATTR_INT);
        const tbs_dbid_t b = main_branch(elem());
        const tbs_dbid_t d = object(QIB_MTYPE_DERIVED_OBJ);
        const db_attr_value_t v = int_value(4);
        db__attr_set_obj_attr<S>(q.h, d, a, &v);
        // At this point the object is not a version, so its value sits under the key of
        // non-versions.
        EXPECT_EQ(key_entries(S::obj_attr::value_key), 1);
        // The metatype has to change first, because the append expects a version; it is the append
        // that brings the keys in line.
        db__obj_set_obj_mtype<S>(q.h, d, QIB_MTYPE_DO_VERSION);
        db__ver_append_ver_to_bra<S>(q.h, d, b, nullptr);
        // The old entry must go as the new ones come. If it stayed, a listing without a scope
        // would return d twice, once in each phase.
        EXPECT_EQ(key_entries(S::obj_attr::value_key), 0);
        EXPECT_EQ(key_entries(S::obj_attr::ver_key), 1);
        EXPECT_EQ(key_entries(S::obj_attr::ver_value_key), 1);
        EXPECT_EQ(carriers<S>(a, b, 1), (dbids{d}));
        EXPECT_EQ(with_value<S>(a, v, b, 1), (dbids{d}));
    });
    EXPECT_EQ(q.check(), "");
}

// Without a scope non-versions come first, in a phase of their own: a call
// may come back short with the cursor open.
TEST_P(Attrs, AllObjectsListingRunsInTwoPhases) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t a = attr_type(DB_ATTR_INT);
        const tbs_dbid_t b = main_branch(elem());
        dbids plain, vers;
        for (int i = 0; i < 3; ++i) plain.push_back(object(QIB_MTYPE_POOL));
        for (int i = 0; i < 4; ++i) vers.push_back(version(b));
        const db_attr_value_t v = int_value(3);
        for (tbs_dbid_t x : plain) db__attr_set_obj_attr<S>(q.h, x, a, &v);
        for (tbs_dbid_t x : vers) db__attr_set_obj_attr<S>(q.h, x, a, &v);
        std::vector<int> batches;
        const dbids got = carriers<S>(a, 0, 0, 10, &batches);
        // Each call has room for ten, yet the first returns just the three pools: a call does not
        // run on from non-versions into versions. Callers must go by the cursor and not by a short
        // batch to see the end.
        EXPECT_EQ(batches, (std::vector<int>{3, 4}));
        EXPECT_EQ(sorted(dbids(got.begin(), got.begin() + 3)), plain);
        // The second phase keeps the version order, from the highest number down.
        EXPECT_EQ(dbids(got.begin() + 3, got.end()), (dbids{vers[3], vers[2], vers[1], vers[0]}));
        // The open cursor between the phases is a cursor like any other.
        db_cursor* c = nullptr;
        tbs_dbid_t out[10];
        int count = 0;
        db__attr_next_attr_value_objs<S>(q.h, a, &v, 0, 0, &c, 10, out, &count);
        EXPECT_EQ(count, 3);
        // The first phase is used up but the versions are still to come, so the cursor has to be
        // open here.
        ASSERT_NE(c, nullptr);
        // A listing that is left before its end has to be closed by the caller.
        db__cursor_close(q.h, &c);
        // With a scope the non-versions are left out.
        EXPECT_EQ(carriers<S>(a, b, 0, 10, &(batches = {})),
                  (dbids{vers[3], vers[2], vers[1], vers[0]}));
        // The call above emptied batches before filling it again, so this is the last run alone:
        // one phase, one call, four versions.
        EXPECT_EQ(batches, (std::vector<int>{4}));
    });
}

// Values are equal by their stored bytes.
TEST_P(Attrs, ValueQueriesCompareStoredBytes) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t real = attr_type(DB_ATTR_REAL), text = attr_type(DB_ATTR_STRING),
                         blob = attr_type(DB_ATTR_OPAQUE);
        const tbs_dbid_t b = main_branch(elem());
        // Each pair of look-alike values is split between a pool and a version, so both the key of
        // non-versions and that of versions are queried.
        const tbs_dbid_t zero = object(QIB_MTYPE_POOL), minus_zero = version(b),
                         nan = object(QIB_MTYPE_POOL), other_nan = version(b);
        // 0.0 and -0.0 compare equal as numbers but differ in the sign bit, so a query by stored
        // bytes keeps them apart.
        const db_attr_value_t pz = real_value(0.0), mz = real_value(-0.0),
                              qn = real_value(std::numeric_limits<double>::quiet_NaN());
        double payload_nan = 0;
        const std::uint64_t bits = 0x7ff8000000000123ull;
        // Copies the bit pattern into the double, because a NaN with a chosen payload cannot be
        // had from arithmetic.
        std::memcpy(&payload_nan, &bits, sizeof bits);
        const db_attr_value_t pn = real_value(payload_nan);
        db__attr_set_obj_attr<S>(q.h, zero, real, &pz);
        db__attr_set_obj_attr<S>(q.h, minus_zero, real, &mz);
        db__attr_set_obj_attr<S>(q.h, nan, real, &qn);
        db__attr_set_obj_attr<S>(q.h, other_nan, real, &pn);
        EXPECT_EQ(with_value<S>(real, pz), (dbids{zero}));
        EXPECT_EQ(with_value<S>(real, mz), (dbids{minus_zero}));
        // A NaN is unequal to itself as a number, so this match can only come from comparing
        // bytes.
        EXPECT_EQ(with_value<S>(real, qn), (dbids{nan}));
        EXPECT_EQ(with_value<S>(real, pn), (dbids{other_nan}));

        const tbs_dbid_t upper = object(QIB_MTYPE_POOL), lower = version(b);
        // The length is given so that the zero byte belongs to the value. "main" without it is
        // four bytes long, not five, and finds nothing.
        db_attr_value_t up = bytes_value(std::string("Main\0", 5)),
                        low = bytes_value(std::string("main\0", 5)), bare = bytes_value("main");
        db__attr_set_obj_attr<S>(q.h, upper, text, &up);
        db__attr_set_obj_attr<S>(q.h, lower, text, &low);
        EXPECT_EQ(with_value<S>(text, up), (dbids{upper}));
        EXPECT_EQ(with_value<S>(text, low), (dbids{lower}));
        EXPECT_EQ(with_value<S>(text, bare), dbids{});

        // Three forms of one hash: two of length 2, one of length 1.
        const std::string x("\x01\x20", 2), y("\x02\x00", 2), z("\x40", 1);
        // The rest of the test depends on these collisions. If the hash changed, the three values
        // would no longer meet under one hash, so the test stops here.
        ASSERT_EQ(db__misc_hash(x.data(), 2), db__misc_hash(y.data(), 2));
        ASSERT_EQ(db__misc_hash(x.data(), 2), db__misc_hash(z.data(), 1));
        db_attr_value_t vx = bytes_value(x), vy = bytes_value(y), vz = bytes_value(z);
        dbids px, py, pz_;
        // The objects of the three values are created in turn, so matches and mismatches alternate
        // among objects of the same hash.
        for (int i = 0; i < 3; ++i) {
            px.push_back(object(QIB_MTYPE_POOL));
            // y is carried by versions as well as pools, so its query has to pass through both
            // phases and reject the other values in the first.
            py.push_back(version(b));
            pz_.push_back(object(QIB_MTYPE_POOL));
            py.push_back(object(QIB_MTYPE_POOL));
        }
        for (tbs_dbid_t o : px) db__attr_set_obj_attr<S>(q.h, o, blob, &vx);
        for (tbs_dbid_t o : py) db__attr_set_obj_attr<S>(q.h, o, blob, &vy);
        for (tbs_dbid_t o : pz_) db__attr_set_obj_attr<S>(q.h, o, blob, &vz);
        // Batches of one and two end in the middle of the colliding entries, where a resumed
        // listing must still compare the bytes and not just the hash.
        for (int n : {1, 2, 10}) {
            EXPECT_EQ(sorted(with_value<S>(blob, vx, 0, 0, n)), px);
            EXPECT_EQ(sorted(with_value<S>(blob, vy, 0, 0, n)), sorted(py));
            EXPECT_EQ(sorted(with_value<S>(blob, vz, 0, 0, n)), pz_);
        }
        for (auto* v : {&up, &low, &bare, &vx, &vy, &vz}) free_value(*v);
    });
}

// Versions not yet numbered share one position in the version keys; a
// listing resumed between them neither repeats nor loses one.
TEST_P(Attrs, ListingsResumeInsideRunsOfEqualKeys) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t a = attr_type(DB_ATTR_INT);
        dbids fresh;
        // None of the five is on a branch, so they all get order -1 and branch 0, and nothing in
        // that position tells one from another.
        for (int i = 0; i < 5; ++i) fresh.push_back(object(QIB_MTYPE_VERSION));
        const db_attr_value_t v = int_value(12);
        for (tbs_dbid_t x : fresh) db__attr_set_obj_attr<S>(q.h, x, a, &v);
        // Each size ends a batch inside the run of five. With two a call, the second call has to
        // start at the third entry of the run.
        for (int n : {1, 2, 3}) {
            SCOPED_TRACE(n);
            EXPECT_EQ(sorted(carriers<S>(a, 0, 0, n)), fresh);
            EXPECT_EQ(sorted(with_value<S>(a, v, 0, 0, n)), fresh);
            // -1 is negative, so the skip flag leaves out the whole run and the result is empty.
            EXPECT_EQ(carriers<S>(a, 0, 1, n), dbids{});
        }
    });
}

TEST_P(Attrs, DeletingAnObjectDropsAllItsValues) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t p = object(QIB_MTYPE_POOL), keep = object(QIB_MTYPE_POOL);
        // Taken before the first value is set, as the baseline for the strings that the values
        // add.
        const int strs = strings();
        dbids types;
        for (int i = 0; i < 40; ++i) {
            const tbs_dbid_t a = attr_type(DB_ATTR_STRING);
            // Lengths run from 90 to 129, so each value has a tail of its own in the string store,
            // from 9 to 48 bytes.
            db_attr_value_t v = bytes_value(std::string(90 + i, 'k'));
            db__attr_set_obj_attr<S>(q.h, p, a, &v);
            // The second object shares the first value and with it the 9-byte tail, which must
            // therefore survive the deletion of p.
            if (i == 0) db__attr_set_obj_attr<S>(q.h, keep, a, &v);
            free_value(v);
        }
        EXPECT_EQ(del(p), DB_OK);
        EXPECT_EQ(records(S::obj_attr::rec), 1);
        // 39 of the 40 tails are gone. The remaining one is still referenced by the value of keep.
        EXPECT_EQ(strings(), strs + 1);
    });
    EXPECT_EQ(q.check(), "");
}

// Runs the tests above once for each schema; the bodies take the schema from the type of the
// argument that txn passes in.
INSTANTIATE_TEST_SUITE_P(Schemas, Attrs, schemas, schema_name);

}  // namespace
