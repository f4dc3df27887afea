// Hyperlink arrows in both schemas, with a second qib database standing for
// the far end of cross-qib hyperlinks: the hash dbid, harrows and oarrows
// with their full and one-end reads, arrows of one hash, the listings of an
// object (three phases, the step limit) and of a type, deletion, and the
// arrow info that does not fit this qib.
#include "hlinks/arrow/arrow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/frame/frame.h"
#include "hlink_fixture.h"
#include "objects/objlist/objlist.h"
#include "base/sys/objlock.h"

namespace {

using hl_test::dbids;
using hl_test::oid_with_hash;
using hl_test::same_oid;

constexpr qib_mtype_t END_KIND = QIB_MTYPE_POOL;  // ends: objects with a small kind record

// The test parameter is the schema, so a body runs once with both qibs in schema 80 and once with
// both in 54. Fresh oids come from the one counter next_oid shared by a and b, so an object made
// in one qib has no namesake in the other; oids written out in the tests lie well above what the
// counter reaches.
class Arrows : public hl_test::two_qibs {
protected:
    // Each dbid counts in its own database, so the two may be the same number. A test that needs a
    // wrong type has to allow for that.
    tbs_dbid_t type_a = 0;  // a hyperlink type of each qib
    tbs_dbid_t type_b = 0;
    void SetUp() override {
        // The base has to run first: it makes the two qib objects whose oids, qa and qb, the arrow
        // infos name.
        two_qibs::SetUp();
        type_a = object(a, QIB_MTYPE_HLINK_TYPE);
        type_b = object(b, QIB_MTYPE_HLINK_TYPE);
    }
    // The two numbers are the record type in schema 80 and in schema 54. The count covers the
    // whole database, so a test that makes several links has to expect their sum.
    int harrows(db_test::qib& q) { return records(q, 10052, 10034); }
    int oarrows(db_test::qib& q) { return records(q, 10053, 10035); }
    // A hyperlink object of qib a from one end to the other.
    struct link {
        tbs_dbid_t hlink;
        tbs_oid_t oid;
    };
    // Makes the hyperlink object alone, without its arrow. The caller passes the returned oid to
    // create_arrow, and the harrow then has the object's own dbid, l.hlink.
    link hyperlink(tbs_dbid_t type, const tbs_oid_t* oid = nullptr) {
        link l{};
        l.hlink = object(a, QIB_MTYPE_HLINK, type, oid, &l.oid);
        return l;
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, Arrows, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         hl_test::schema_name);

// ---- Hash dbid ---------------------------------------------------------------------------------

TEST(ArrowHash, TopBitsAreReplacedByTheHashKind) {
    // The low 29 bits are kept and the top three become 010. For 0x12345678 the low part is
    // unchanged and adding 0x40000000 gives 0x52345678; 0xc0000000 loses both its set bits and
    // becomes 0x40000000.
    const struct {
        std::uint32_t hash, dbid;
    } cases[] = {
        {0x00000000u, 0x40000000u}, {0xffffffffu, 0x5fffffffu}, {0x20000001u, 0x40000001u},
        {0xc0000000u, 0x40000000u}, {0x1fffffffu, 0x5fffffffu}, {0x12345678u, 0x52345678u},
    };
    for (const auto& c : cases) {
        // Variant 3 sets time_low to 12, which adds 3 to the hash, and the other fields supply
        // hash - 3. A variant other than 0 also keeps the case of hash 0 apart from the nil oid,
        // which is tried on its own below.
        const tbs_oid_t oid = oid_with_hash(c.hash, 3);
        // Checks the constructed oid before the function under test, so that a wrong helper is not
        // mistaken for a wrong hash dbid.
        ASSERT_EQ(tbs_oid_to_hash32(&oid), c.hash);
        EXPECT_EQ(db__hlink_hash_oarrow_hlink_oid(&oid), c.dbid) << std::hex << c.hash;
    }
    const tbs_oid_t nil{};
    EXPECT_EQ(db__hlink_hash_oarrow_hlink_oid(&nil), 0x40000000u);
}

// ---- Both ends here ----------------------------------------------------------------------------

TEST_P(Arrows, ALinkWithBothEndsHereIsOneHarrowListedFromEachEnd) {
    tbs_oid_t ox{}, oy{};
    const tbs_dbid_t x = object(a, END_KIND, 0, nullptr, &ox);
    const tbs_dbid_t y = object(a, END_KIND, 0, nullptr, &oy);
    const link l = hyperlink(type_a);
    // The order is the type's dbid, then three pairs of qib oid and object oid: the hyperlink, the
    // from end, the to end. The type is the one part given as a dbid.
    const db_arrow_info_t in{type_a, qa, l.oid, qa, ox, qa, oy};
    EXPECT_EQ(create_arrow(a, in), l.hlink);
    EXPECT_EQ(harrows(a), 1);
    EXPECT_EQ(oarrows(a), 0);

    // The from end is hobj: phase 0 for it, phase 1 for the to end.
    EXPECT_EQ(arrows_of(a, x, 1), dbids{l.hlink});
    EXPECT_EQ(arrows_of(a, y, 0), dbids{l.hlink});
    // The direction says which end the object is: 1 for the from end, 0 for the to end. Asking for
    // the other role gives an empty listing, not an error.
    EXPECT_EQ(arrows_of(a, x, 0), dbids{});
    EXPECT_EQ(arrows_of(a, y, 1), dbids{});
    EXPECT_EQ(arrows_of(a, x, 1, type_a), dbids{l.hlink});
    // The type filter compares dbids, so a number that no arrow here has as its type gives an
    // empty listing.
    EXPECT_EQ(arrows_of(a, x, 1, type_a + 1), dbids{});

    const db_arrow_info_t got = arrow_info(a, l.hlink);
    EXPECT_EQ(got.hltype_dbid, type_a);
    EXPECT_TRUE(same_oid(got.hlink_qib_oid, qa));
    EXPECT_TRUE(same_oid(got.hlink_oid, l.oid));
    EXPECT_TRUE(same_oid(got.from_qib_oid, qa));
    EXPECT_TRUE(same_oid(got.from_oid, ox));
    EXPECT_TRUE(same_oid(got.to_qib_oid, qa));
    EXPECT_TRUE(same_oid(got.to_oid, oy));

    ASSERT_EQ(a.read([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(db__hlink_find_arrow<S>(a.h, &l.oid), l.hlink);
        const tbs_oid_t other = obj_test::oid_of(999);
        // An oid without an arrow is an ordinary answer of 0 and does not fail the transaction.
        EXPECT_EQ(db__hlink_find_arrow<S>(a.h, &other), 0u);
        // Both ends are here: each comes back as a dbid, never as oids.
        tbs_dbid_t d[2] = {0, 0}, t[2] = {0, 0};
        tbs_oid_t qo[2]{}, oo[2]{};
        int n = 0;
        // The argument after the count picks the end: 1 reads the from end into slot 0, and the
        // next call with 0 reads the to end into slot 1.
        db__hlink_get_arrows_dbids<S>(a.h, &l.hlink, 1, 1, d, t, qo, oo, &n);
        db__hlink_get_arrows_dbids<S>(a.h, &l.hlink, 1, 0, d + 1, t + 1, qo + 1, oo + 1, &n);
        EXPECT_EQ(n, 1);
        EXPECT_EQ(d[0], x);
        EXPECT_EQ(d[1], y);
        EXPECT_EQ(t[0], type_a);
        const tbs_oid_t nil{};
        EXPECT_TRUE(same_oid(qo[0], nil) && same_oid(oo[1], nil));
    }),
              DB_OK);
    EXPECT_EQ(a.check(), "");
}

// One record has the same object at both ends. Phase 0 must yield it for direction 1 and phase 1
// for direction 0; a phase that ignored the direction would list it twice.
TEST_P(Arrows, ALinkFromAnObjectToItselfIsListedOnceInEachDirection) {
    tbs_oid_t ox{};
    const tbs_dbid_t x = object(a, END_KIND, 0, nullptr, &ox);
    const link l = hyperlink(type_a);
    create_arrow(a, {type_a, qa, l.oid, qa, ox, qa, ox});
    EXPECT_EQ(arrows_of(a, x, 1), dbids{l.hlink});
    EXPECT_EQ(arrows_of(a, x, 0), dbids{l.hlink});
    EXPECT_EQ(a.check(), "");
}

// ---- Ends in two qibs ----------------------------------------------------------------------------

// The hyperlink object lives in qib a with one end; the other end is in b.
// hlink_end_is_from: whether a's end is the from end.
class CrossQib : public Arrows {
protected:
    // Makes one hyperlink in a and an arrow for it in each qib. A second call makes new objects
    // and overwrites the members below, while the earlier records stay in the databases and still
    // count in harrows and oarrows.
    void link_across(bool hlink_end_is_from) {
        x = object(a, END_KIND, 0, nullptr, &ox);
        z = object(b, END_KIND, 0, nullptr, &oz);
        l = hyperlink(type_a);
        // The pair qa, ox stays together and moves from the from fields to the to fields, so a's
        // own end takes either role.
        info = hlink_end_is_from ? db_arrow_info_t{type_a, qa, l.oid, qa, ox, qb, oz}
                                 : db_arrow_info_t{type_a, qa, l.oid, qb, oz, qa, ox};
        // The hyperlink object is in a, so a stores a harrow under that object's dbid.
        ASSERT_EQ(create_arrow(a, info), l.hlink);
        // b names the type by its own dbid.
        db_arrow_info_t in_b = info;
        in_b.hltype_dbid = type_b;
        // The hyperlink object is not in b, so b stores an oarrow, whose dbid comes from the
        // hyperlink's oid. Nothing done in a creates it: the two arrows are separate transactions
        // in separate databases.
        in_b_arrow = create_arrow(b, in_b);
    }
    tbs_oid_t ox{}, oz{};
    tbs_dbid_t x = 0, z = 0, in_b_arrow = 0;
    link l{};
    // As given to a, so its hltype_dbid is a's; a comparison against b has to use type_b instead.
    db_arrow_info_t info{};
};
// Googletest ties TEST_P bodies to the fixture they name, so the instantiation of Arrows does not
// cover this derived class.
INSTANTIATE_TEST_SUITE_P(Schemas, CrossQib, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         hl_test::schema_name);

TEST_P(CrossQib, EachQibReadsTheSameArrowInfo) {
    // Both rounds run in the same two databases, which is why the counts after the loop are 2 and
    // not 1.
    for (bool from : {true, false}) {
        SCOPED_TRACE(from ? "a holds the from end" : "a holds the to end");
        link_across(from);
        EXPECT_EQ(in_b_arrow & DB_ARROW_KIND_MASK, DB_ARROW_HASHED);
        // The dbid follows from the hyperlink's oid alone, as no earlier oarrow in b has taken
        // this hash.
        EXPECT_EQ(in_b_arrow, db__hlink_hash_oarrow_hlink_oid(&l.oid));
        for (db_test::qib* q : {&a, &b}) {
            const db_arrow_info_t got = arrow_info(*q, q == &a ? l.hlink : in_b_arrow);
            // The type is a dbid of the qib that is asked; the six oids below must be the same on
            // both sides.
            EXPECT_EQ(got.hltype_dbid, q == &a ? type_a : type_b);
            EXPECT_TRUE(same_oid(got.hlink_qib_oid, qa));
            EXPECT_TRUE(same_oid(got.hlink_oid, l.oid));
            EXPECT_TRUE(same_oid(got.from_qib_oid, info.from_qib_oid));
            EXPECT_TRUE(same_oid(got.from_oid, info.from_oid));
            EXPECT_TRUE(same_oid(got.to_qib_oid, info.to_qib_oid));
            EXPECT_TRUE(same_oid(got.to_oid, info.to_oid));
        }
        // a lists its end in phase 0, b its end in phase 2.
        EXPECT_EQ(arrows_of(a, x, from ? 1 : 0), dbids{l.hlink});
        EXPECT_EQ(arrows_of(a, x, from ? 0 : 1), dbids{});
        EXPECT_EQ(arrows_of(b, z, from ? 0 : 1), dbids{in_b_arrow});
        EXPECT_EQ(arrows_of(b, z, from ? 0 : 1, type_b), dbids{in_b_arrow});
        // If the two type dbids happen to be equal, type_a would match in b and prove nothing, so
        // the next number stands in as the wrong type.
        EXPECT_EQ(arrows_of(b, z, from ? 0 : 1, type_a == type_b ? type_b + 1 : type_a), dbids{});
        EXPECT_EQ(arrows_of(b, z, from ? 1 : 0), dbids{});
    }
    EXPECT_EQ(harrows(a), 2);
    EXPECT_EQ(oarrows(b), 2);
    EXPECT_EQ(a.check(), "");
    EXPECT_EQ(b.check(), "");
}

TEST_P(CrossQib, AFarEndReadsAsItsQibAndTheHyperlinkOid) {
    link_across(true);
    // This dbid and the oid below are filled in before each read, so that an output left alone can
    // be told from one written as 0 or nil.
    const tbs_dbid_t untouched = 0xdeadbeef;
    const tbs_oid_t mark = obj_test::oid_of(4242);
    auto end = [&](db_test::qib& q, tbs_dbid_t arrow, int from_end, tbs_dbid_t* dbid,
                   tbs_dbid_t* type, tbs_oid_t* qib, tbs_oid_t* oid) {
        *dbid = untouched;
        *type = 0;
        *qib = mark;
        *oid = mark;
        int n = 0;
        ASSERT_EQ(q.read([&](auto s) {
            db__hlink_get_arrows_dbids<decltype(s)>(q.h, &arrow, 1, from_end, dbid, type, qib, oid,
                                                    &n);
        }),
                  DB_OK);
        // The arrow is counted even when its end is far away and no dbid was written for it.
        EXPECT_EQ(n, 1);
    };
    tbs_dbid_t d = 0, t = 0;
    tbs_oid_t qo{}, oo{};
    // In a the to end lies in b: b's oid and the hyperlink's oid, no dbid.
    end(a, l.hlink, 0, &d, &t, &qo, &oo);
    EXPECT_EQ(d, untouched);
    EXPECT_EQ(t, type_a);
    EXPECT_TRUE(same_oid(qo, qb));
    // The oid handed back is the hyperlink's, not that of z. It is what the far qib needs to find
    // its own arrow and, through that, the object at the end.
    EXPECT_TRUE(same_oid(oo, l.oid));
    end(a, l.hlink, 1, &d, &t, &qo, &oo);
    EXPECT_EQ(d, x);
    // For an end in this qib it is the other way round: the dbid is written and both oids are left
    // as they were.
    EXPECT_TRUE(same_oid(qo, mark) && same_oid(oo, mark));
    // In b the from end lies in a.
    end(b, in_b_arrow, 1, &d, &t, &qo, &oo);
    EXPECT_EQ(d, untouched);
    EXPECT_EQ(t, type_b);
    EXPECT_TRUE(same_oid(qo, qa));
    EXPECT_TRUE(same_oid(oo, l.oid));
    end(b, in_b_arrow, 0, &d, &t, &qo, &oo);
    EXPECT_EQ(d, z);

    // The far qib resolves the end by the hyperlink oid.
    ASSERT_EQ(a.read([&](auto s) {
        using S = decltype(s);
        // The 7 marks a type slot that must come back unchanged for the oid that has no arrow.
        tbs_dbid_t dd[2] = {untouched, untouched}, tt[2] = {0, 7};
        tbs_oid_t qq[2] = {mark, mark}, ooo[2] = {mark, mark};
        const tbs_oid_t oids[2] = {l.oid, obj_test::oid_of(31337)};
        int n = 0;
        // This is the second half of resolving a far end: a is given the hyperlink oid that b
        // returned and looks up the from end, which is x.
        db__hlink_oids_get_objs<S>(a.h, oids, 2, 1, dd, tt, qq, ooo, &n);
        // The count is that of the oids asked, the miss included, so a caller has to tell a miss
        // by its dbid of 0.
        EXPECT_EQ(n, 2);
        EXPECT_EQ(dd[0], x);
        const tbs_oid_t nil{};
        EXPECT_EQ(dd[1], 0u);  // no arrow here: dbid 0, nil oids, type left alone
        EXPECT_TRUE(same_oid(qq[1], nil) && same_oid(ooo[1], nil));
        EXPECT_EQ(tt[1], 7u);
    }),
              DB_OK);
}

TEST_P(CrossQib, DeletingTheArrowsLetsTheObjectsGo) {
    link_across(true);
    // Deleting a's harrow does not touch b, so b's oarrow needs its own delete in its own
    // transaction.
    txn(a, [&](auto s) { db__hlink_delete_arrow<decltype(s)>(a.h, l.hlink); });
    txn(b, [&](auto s) { db__hlink_delete_arrow<decltype(s)>(b.h, in_b_arrow); });
    EXPECT_EQ(harrows(a), 0);
    EXPECT_EQ(oarrows(b), 0);
    txn(a, [&](auto s) {
        using S = decltype(s);
        // The hyperlink object outlives its arrow and is deleted separately. The arrow has to go
        // first, for the hyperlink as for its ends; the next two tests show what happens
        // otherwise.
        EXPECT_EQ(db__obj_delete_obj<S>(a.h, l.hlink), DB_OK);
        EXPECT_EQ(db__obj_delete_obj<S>(a.h, x), DB_OK);
    });
    txn(b, [&](auto s) { EXPECT_EQ(db__obj_delete_obj<decltype(s)>(b.h, z), DB_OK); });
    EXPECT_EQ(a.check(), "");
    EXPECT_EQ(b.check(), "");
}

TEST_P(CrossQib, AHyperlinkWithItsArrowLeftIsRefusedAndStays) {
    link_across(true);
    const int harrows_before = harrows(a);
    // The transaction is opened by hand so that the refused delete happens inside it and the test
    // can then end it in the normal way.
    ASSERT_EQ(db_start_trans(a.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    db_test::output_capture cap;
    const int r = a.call(db::call_kind::update,
                         [&](auto s) { db__obj_delete_obj<decltype(s)>(a.h, l.hlink); });
    // The capture is finished before the expectations, so that their own messages are not caught
    // in it.
    const std::string printed = cap.finish();
    EXPECT_EQ(r, DB_FAILED);
    EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos) << printed;
    // Ended, not aborted: the checks below then do not owe their result to a rollback asked for
    // here.
    EXPECT_EQ(db_end_trans(a.h), DB_OK);
    // The hyperlink and its arrow are still there, readable as before.
    EXPECT_EQ(harrows(a), harrows_before);
    txn(a, [&](auto s) {
        EXPECT_EQ(db__hlink_find_arrow<decltype(s)>(a.h, &l.oid), l.hlink);
        EXPECT_EQ(db__obj_get_obj_mtype<decltype(s)>(a.h, l.hlink), QIB_MTYPE_HLINK);
    });
    EXPECT_EQ(a.check(), "");
}

TEST_P(CrossQib, AnEndWithItsArrowLeftIsAnInternalError) {
    // In this style the child process runs the test again from its start up to the death
    // statement, so it builds databases of its own instead of going on with a forked copy of
    // these.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    link_across(true);
    ASSERT_EQ(db_start_trans(a.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // Unlike the hyperlink, whose delete fails with a message and leaves the process running, an
    // end that still has an arrow stops the process.
    EXPECT_DEATH(
        a.call(db::call_kind::update, [&](auto s) { db__obj_delete_obj<decltype(s)>(a.h, x); }),
        "Internal error in");
    // The delete ran in the child, so in this process the transaction opened above is still open
    // and has to be closed.
    db_abort_trans(a.h);
}

// ---- Oarrows of one hash -----------------------------------------------------------------------------

TEST_P(Arrows, ASecondOarrowOfOneHashGetsAGeneratedDbid) {
    tbs_oid_t oz{};
    const tbs_dbid_t z = object(b, END_KIND, 0, nullptr, &oz);
    tbs_oid_t ox{};
    object(a, END_KIND, 0, nullptr, &ox);
    // Two hyperlink oids of hashes that differ in the top bits only.
    const tbs_oid_t h1 = oid_with_hash(0x01234567u, 1);
    // The top three bits of the three hashes are 000, 111 and 001. Replaced by 010 they all give
    // 0x41234567, so the three oids compete for one hash dbid.
    const tbs_oid_t h2 = oid_with_hash(0xe1234567u, 2);
    const tbs_oid_t h3 = oid_with_hash(0x21234567u, 3);
    ASSERT_EQ(db__hlink_hash_oarrow_hlink_oid(&h1), db__hlink_hash_oarrow_hlink_oid(&h2));
    // No hyperlink objects with these oids exist in a. The hyperlink is said to be in another qib,
    // and b takes its oid as given.
    auto oarrow = [&](const tbs_oid_t& h) {
        return create_arrow(b, {type_b, qa, h, qa, ox, qb, oz});
    };
    const tbs_dbid_t first = oarrow(h1);
    const tbs_dbid_t second = oarrow(h2);
    EXPECT_EQ(first, 0x41234567u);
    EXPECT_EQ(second & DB_ARROW_KIND_MASK, DB_ARROW_GENERATED);
    EXPECT_EQ(arrows_of(b, z, 0), (dbids{second, first}));  // key order: flag, then arrow dbid

    // Both oids lead to the same hash dbid, so a right answer depends on comparing the stored oid
    // and not just on the hash.
    auto found = [&](const tbs_oid_t& h) {
        tbs_dbid_t d = 0;
        EXPECT_EQ(b.read([&](auto s) { d = db__hlink_find_arrow<decltype(s)>(b.h, &h); }), DB_OK);
        return d;
    };
    EXPECT_EQ(found(h1), first);
    EXPECT_EQ(found(h2), second);
    EXPECT_TRUE(same_oid(arrow_info(b, second).hlink_oid, h2));

    txn(b, [&](auto s) { db__hlink_delete_arrow<decltype(s)>(b.h, first); });
    // With its own arrow gone, h1 must give 0 and not the surviving arrow of the same hash.
    EXPECT_EQ(found(h1), 0u);
    // The second must stay reachable although the record under the hash dbid itself no longer
    // exists.
    EXPECT_EQ(found(h2), second);
    EXPECT_TRUE(same_oid(arrow_info(b, second).hlink_oid, h2));
    // The hash is still taken by the second: a third gets a dbid of its own.
    const tbs_dbid_t third = oarrow(h3);
    EXPECT_EQ(third & DB_ARROW_KIND_MASK, DB_ARROW_GENERATED);
    EXPECT_NE(third, second);
    // The deleted hash dbid names nothing now: a missing input dbid.
    EXPECT_EQ(db::call(b.h, db::read_call("test_get_arrow"), {first},
                       [&](auto s) {
                           db_arrow_info_t info{};
                           db__hlink_get_arrow<decltype(s)>(b.h, first, &info);
                           // DB_OK would be the result if the read went through; the status
                           // expected has to come from the call and not from this return.
                           return DB_OK;
                       }),
              DB_NO_SUCH_DBID);
    // This call does not go through the read wrapper of the fixture, so the test ends the
    // transaction itself.
    db_end_trans(b.h);
    EXPECT_EQ(b.check(), "");
}

TEST_P(Arrows, ADbidOfNoArrowKindIsAMissingDbid) {
    // The top three bits are 011, 100, 111, 000 and 001. The hashed kind, 010, is left out because
    // such a dbid is a well-formed one even when no arrow has it.
    for (tbs_dbid_t bad : {0x60000001u, 0x80000000u, 0xe0000005u, 0x00000077u, 0x2000abcdu}) {
        EXPECT_EQ(db::call(a.h, db::read_call("test_get_arrow"), {bad},
                           [&](auto s) {
                               db_arrow_info_t info{};
                               db__hlink_get_arrow<decltype(s)>(a.h, bad, &info);
                               return DB_OK;
                           }),
                  DB_NO_SUCH_DBID)
            << std::hex << bad;
        db_end_trans(a.h);
    }
}

// ---- One-end reads -----------------------------------------------------------------------------------

TEST_P(Arrows, SixtyArrowsAreReadAsFifty) {
    tbs_oid_t ox{}, oy{};
    object(a, END_KIND, 0, nullptr, &ox);
    const tbs_dbid_t y = object(a, END_KIND, 0, nullptr, &oy);
    dbids links;
    for (int i = 0; i < 60; ++i) {
        const link l = hyperlink(type_a);
        links.push_back(create_arrow(a, {type_a, qa, l.oid, qa, ox, qa, oy}));
    }
    // The filler value shows which slots the call wrote: it must still be there from index 50 on.
    std::vector<tbs_dbid_t> d(60, 0xdeadbeef), t(60, 0);
    std::vector<tbs_oid_t> qo(60), oo(60);
    int n = 0;
    ASSERT_EQ(a.read([&](auto s) {
        db__hlink_get_arrows_dbids<decltype(s)>(a.h, links.data(), 60, 0, d.data(), t.data(),
                                                qo.data(), oo.data(), &n);
    }),
              DB_OK);
    // One call handles at most 50 arrows and reports that through n without failing. A caller with
    // more has to compare n with what it asked for and pass the rest again.
    EXPECT_EQ(n, 50);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(d[static_cast<std::size_t>(i)], i < 50 ? y : 0xdeadbeef);
}

// ---- Listings ----------------------------------------------------------------------------------------

TEST_P(Arrows, ATypedListingStopsAtItsStepLimitAndGoesOn) {
    tbs_oid_t ox{}, oy{};
    const tbs_dbid_t x = object(a, END_KIND, 0, nullptr, &ox);
    object(a, END_KIND, 0, nullptr, &oy);
    const tbs_dbid_t other = object(a, QIB_MTYPE_HLINK_TYPE);
    auto arrow_of_type = [&](tbs_dbid_t type) {
        const link l = hyperlink(type);
        return create_arrow(a, {type, qa, l.oid, qa, ox, qa, oy});
    };
    // These are made before the wanted two, so the listing has to step over all forty to reach a
    // match.
    for (int i = 0; i < 40; ++i) arrow_of_type(other);
    // A braced list is evaluated from left to right, so the dbids stand in the order of creation,
    // which is the order the listing is expected to give.
    const dbids wanted = {arrow_of_type(type_a), arrow_of_type(type_a)};

    auto listing = [&](int limit) {
        // The limit is captured by value because the parameter is gone once the outer lambda has
        // returned; the rest belongs to the test body and may be referred to.
        return [&, limit](db_cursor** c, tbs_dbid_t* out, int* n) {
            db::by_schema(a.h->schema_version, [&](auto s) {
                // 50 is the room in the output and limit the number of entries looked at, matching
                // or not. With limit 10 a call can therefore end with nothing found.
                db__hlink_next_obj_batch_arrows<decltype(s)>(a.h, x, 1, type_a, c, 50, limit, out,
                                                             n);
            });
        };
    };
    std::vector<int> batches;
    EXPECT_EQ(all(a, 50, listing(10), &batches), wanted);
    // Ten entries of another type per call, with the cursor open, then the two.
    EXPECT_EQ(batches, (std::vector<int>{0, 0, 0, 0, 2}));
    batches.clear();
    // A limit of 0 means no limit: all 42 entries are passed in one call.
    EXPECT_EQ(all(a, 50, listing(0), &batches), wanted);
    EXPECT_EQ(batches, (std::vector<int>{2}));
}

TEST_P(Arrows, AnObjectListingRunsThroughItsThreePhasesInBatches) {
    tbs_oid_t ox{}, oy{};
    const tbs_dbid_t x = object(a, END_KIND, 0, nullptr, &ox);
    object(a, END_KIND, 0, nullptr, &oy);
    tbs_oid_t oz{};
    object(b, END_KIND, 0, nullptr, &oz);
    dbids want;
    // Phase 0: x is the from end here.
    for (int i = 0; i < 3; ++i) {
        const link l = hyperlink(type_a);
        want.push_back(create_arrow(a, {type_a, qa, l.oid, qa, ox, qa, oy}));
    }
    // Phase 1: x is the to end of a link whose from end (hobj) is y.
    for (int i = 0; i < 2; ++i) {
        const link l = hyperlink(type_a);
        want.push_back(create_arrow(a, {type_a, qa, l.oid, qa, oy, qa, ox}));
    }
    // Phase 2: hyperlinks of b whose to end is x.
    for (int i = 0; i < 2; ++i) {
        tbs_oid_t hl{};
        // Made in b, where the hyperlink() helper would make it in a. Having no such object, a
        // stores an oarrow, under its own type dbid type_a.
        object(b, QIB_MTYPE_HLINK, type_b, nullptr, &hl);
        want.push_back(create_arrow(a, {type_a, qb, hl, qb, oz, qa, ox}));
    }
    const dbids from_x = {want[0], want[1], want[2]};
    // Three arrows with room for two, so the cursor has to carry the position within phase 0 into
    // a second call.
    EXPECT_EQ(arrows_of(a, x, 1, 0, 2), from_x);
    std::vector<int> batches;
    const dbids to_x = all(
        a, 2,
        [&](db_cursor** c, tbs_dbid_t* out, int* n) {
            db::by_schema(a.h->schema_version, [&](auto s) {
                db__hlink_next_obj_arrows<decltype(s)>(a.h, x, 0, 0, c, 2, out, n);
            });
        },
        &batches);
    // The oarrows come in the order of their dbids.
    dbids phase2 = {want[5], want[6]};
    // An oarrow's dbid comes from the hash of the hyperlink's oid, so the order of creation says
    // nothing about the order of the listing.
    std::sort(phase2.begin(), phase2.end());
    EXPECT_EQ(to_x, (dbids{want[3], want[4], phase2[0], phase2[1]}));
    // The second batch is full just as the last arrow is reached, so the end has not been seen yet
    // and the cursor stays open; the third call finds nothing and closes it.
    EXPECT_EQ(batches, (std::vector<int>{2, 2, 0}));
    EXPECT_EQ(a.check(), "");
}

TEST_P(Arrows, ATypeListingMayReturnEmptyBatchesWithItsCursorOpen) {
    tbs_oid_t ox{}, oy{}, oz{};
    const tbs_dbid_t x = object(a, END_KIND, 0, nullptr, &ox);
    object(a, END_KIND, 0, nullptr, &oy);
    object(b, END_KIND, 0, nullptr, &oz);
    const tbs_dbid_t other = object(a, QIB_MTYPE_HLINK_TYPE);
    dbids others;
    // One transaction holds all 300 pairs, so the library is called directly here: the fixture's
    // helpers would each open a transaction of their own.
    txn(a, [&](auto s) {
        using S = decltype(s);
        for (int i = 0; i < 300; ++i) {
            // The oids start at 100000 to stay clear of those that next_oid hands out.
            const tbs_oid_t o = obj_test::oid_of(100000 + static_cast<std::uint32_t>(i));
            db__obj_create_obj<S>(a.h, &o, QIB_MTYPE_HLINK, nullptr, other, 0, nullptr, 0);
            const db_arrow_info_t in{other, qa, o, qa, ox, qa, oy};
            others.push_back(db__hlink_create_arrow<S>(a.h, &in));
        }
    });
    const link l = hyperlink(type_a);
    const tbs_dbid_t wanted = create_arrow(a, {type_a, qa, l.oid, qa, ox, qa, oy});
    tbs_oid_t hl{};
    object(b, QIB_MTYPE_HLINK, type_b, nullptr, &hl);
    // An oarrow in a, which the listing reaches after the harrows.
    const tbs_dbid_t far = create_arrow(a, {type_a, qb, hl, qb, oz, qa, ox});

    auto by_type = [&](tbs_dbid_t type, int batch, std::vector<int>* batches) {
        return all(
            a, batch,
            [&](db_cursor** c, tbs_dbid_t* out, int* n) {
                db::by_schema(a.h->schema_version, [&](auto s) {
                    db__hlink_type_next_arrows<decltype(s)>(a.h, type, c, batch, out, n);
                });
            },
            batches);
    };
    std::vector<int> batches;
    EXPECT_EQ(by_type(type_a, 10, &batches), (dbids{wanted, far}));
    // 128 key steps a call: two empty calls, the harrow, then the oarrow.
    EXPECT_EQ(batches, (std::vector<int>{0, 0, 1, 1}));
    dbids every = others;
    every.push_back(wanted);
    every.push_back(far);
    // Type 0 selects arrows of any type. The room of 500 exceeds the 302 arrows, but the step
    // limit may still split them over several calls, so the batch sizes are not checked.
    EXPECT_EQ(by_type(0, 500, nullptr), every);
    (void)x;
}

TEST_P(Arrows, TheHyperlinkListingIsTheHarrowsOfThisQib) {
    tbs_oid_t ox{}, oy{};
    object(a, END_KIND, 0, nullptr, &ox);
    object(a, END_KIND, 0, nullptr, &oy);
    const link with = hyperlink(type_a);
    hyperlink(type_a);  // no arrow yet: not listed
    create_arrow(a, {type_a, qa, with.oid, qa, ox, qa, oy});
    // Goes through the general object listing, which for this metatype must give the hyperlinks
    // that have a harrow and not the hyperlink objects as such.
    auto listing = [&](qib_mtype_t m) {
        return [&, m](db_cursor** c, tbs_dbid_t* out, int* n) {
            db::by_schema(a.h->schema_version,
                          [&](auto s) { db__obj_next_objs<decltype(s)>(a.h, m, c, 5, out, n); });
        };
    };
    EXPECT_EQ(all(a, 5, listing(QIB_MTYPE_HLINK)), dbids{with.hlink});
    // Asked through the kind's own listing for another kind: refused.
    std::string printed = failing(a, [&](auto s) {
        db_cursor* c = nullptr;
        tbs_dbid_t out[5];
        int n = 0;
        db__hlink_next_objs<decltype(s)>(a.h, QIB_MTYPE_POOL, &c, 5, out, &n);
    });
    EXPECT_NE(printed.find("Invalid RPC"), std::string::npos) << printed;
}

TEST_P(Arrows, AListingDirectionOtherThanZeroOrOneIsRefused) {
    tbs_oid_t ox{};
    const tbs_dbid_t x = object(a, END_KIND, 0, nullptr, &ox);
    // The object is valid and the cursor is new, so the direction is the one thing that can be
    // refused.
    for (int direction : {2, -1}) {
        const std::string printed = failing(a, [&](auto s) {
            db_cursor* c = nullptr;
            tbs_dbid_t out[4];
            int n = 0;
            db__hlink_next_obj_arrows<decltype(s)>(a.h, x, direction, 0, &c, 4, out, &n);
        });
        EXPECT_NE(printed.find("Invalid RPC"), std::string::npos) << printed;
    }
}

// ---- Arrow info that does not fit this qib ---------------------------------------------------------

TEST_P(Arrows, ArrowInfoThatDoesNotFitIsRefusedAndNothingIsStored) {
    tbs_oid_t ox{}, oy{}, oz{}, ver{};
    object(a, END_KIND, 0, nullptr, &ox);
    object(a, END_KIND, 0, nullptr, &oy);
    object(b, END_KIND, 0, nullptr, &oz);
    const tbs_dbid_t locked = object(a, QIB_MTYPE_VERSION, 0, nullptr, &ver);
    txn(a, [&](auto s) {
        db_lock_info_t none{};
        // Set before the cases run. In the case that uses ver the rest of the info is valid, so
        // the lock alone must cause the refusal.
        db__lock_set_lock<decltype(s)>(a.h, locked, &none, 0x1000000u);
    });
    // One hyperlink without an arrow serves the whole table, which works because no case may leave
    // an arrow behind.
    const link l = hyperlink(type_a);
    const tbs_oid_t missing = obj_test::oid_of(77777);
    const tbs_oid_t far_link = obj_test::oid_of(88888);
    tbs_oid_t not_link{};
    object(a, END_KIND, 0, nullptr, &not_link);
    // Rows with l.oid name a hyperlink that is in a, rows with far_link one that is not, and
    // not_link is an object of a of another kind. Where the hyperlink is elsewhere, its qib must
    // be that of the far end, and the other end must be an existing object of a.
    const struct {
        const char* what;
        db_arrow_info_t info;
    } cases[] = {
        {"hyperlink here, its qib named as another", {type_a, qb, l.oid, qa, ox, qa, oy}},
        {"neither end in this qib", {type_a, qa, l.oid, qb, ox, qb, oy}},
        {"hobj end missing", {type_a, qa, l.oid, qa, missing, qa, oy}},
        {"oobj end here but missing", {type_a, qa, l.oid, qa, ox, qa, missing}},
        {"hyperlink elsewhere, its qib named as this one", {type_a, qa, far_link, qa, ox, qb, oz}},
        {"hyperlink's qib is neither end's", {type_a, qb, far_link, qa, ox, qa, oy}},
        {"local end named in another qib", {type_a, qb, far_link, qb, oz, qb, ox}},
        {"local end missing", {type_a, qb, far_link, qb, oz, qa, missing}},
        {"an end locked against hyperlinks", {type_a, qa, l.oid, qa, ver, qa, oy}},
        {"the hyperlink oid names no hyperlink", {type_a, qa, not_link, qa, ox, qa, oy}},
    };
    // Read before the first refusal, to show at the end that failed creations use up no number of
    // this sequence.
    const std::int32_t dbid_counter = [&] {
        std::int32_t v = 0;
        EXPECT_EQ(a.read([&](auto s) { v = db__seq_get_seq_state<decltype(s)>(a.h, 3); }), DB_OK);
        return v;
    }();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string printed =
            failing(a, [&](auto s) { db__hlink_create_arrow<decltype(s)>(a.h, &c.info); });
        EXPECT_NE(printed.find("Invalid RPC"), std::string::npos) << printed;
        // Neither count can be negative, so a sum of 0 means that no record of either kind was
        // stored.
        EXPECT_EQ(harrows(a) + oarrows(a), 0);
    }
    // A second arrow of one hyperlink, harrow or oarrow, is refused too.
    create_arrow(a, {type_a, qa, l.oid, qa, ox, qa, oy});
    create_arrow(a, {type_a, qb, far_link, qb, oz, qa, ox});
    // The second row names oy where the stored oarrow has ox. It is refused all the same: what may
    // not occur twice is the hyperlink, whatever its ends.
    for (const db_arrow_info_t& again : {db_arrow_info_t{type_a, qa, l.oid, qa, ox, qa, oy},
                                         db_arrow_info_t{type_a, qb, far_link, qb, oz, qa, oy}}) {
        failing(a, [&](auto s) { db__hlink_create_arrow<decltype(s)>(a.h, &again); });
    }
    EXPECT_EQ(harrows(a), 1);
    EXPECT_EQ(oarrows(a), 1);
    ASSERT_EQ(a.read([&](auto s) {
        // The two arrows that were stored leave the counter alone too: the harrow has its
        // hyperlink's dbid and the oarrow its hash dbid.
        EXPECT_EQ(db__seq_get_seq_state<decltype(s)>(a.h, 3), dbid_counter);
    }),
              DB_OK);
    EXPECT_EQ(a.check(), "");
}

}  // namespace
