// Types: the type record and its info, supertypes, attribute-type links,
// the dispatch of the type metatypes through the object module, the listing
// by kind, and hyperlink types; in both schemas.
#include <algorithm>
#include <vector>

#include "objects/hltype/hltype.h"
#include "objects/label/label.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "objects/trigger/trigger.h"
#include "types_fixture.h"

namespace {

using ty_test::schema_name;
using ty_test::schemas;
using dbids = std::vector<tbs_dbid_t>;

// The tests work on whole record counts as well as on single types, because a create or delete
// that leaves a record behind is visible only in the counts.
class Types : public ty_test::types_test {
protected:
    // The kind's own records that exist for a type kind (the records of
    // attribute, hyperlink and trigger types).
    template <class S>
    dbids kind_records() {
        // These are record counts, not dbids; the cast only lets them share the vector type. Index
        // 0 counts attribute types, 1 hyperlink types and 2 trigger types, and the tests below
        // address them by these positions.
        return {static_cast<tbs_dbid_t>(records(S::attr_type::rec)),
                static_cast<tbs_dbid_t>(records(S::hltype::rec)),
                static_cast<tbs_dbid_t>(records(S::trtype::rec))};
    }
};

// The metatypes the type module accepts in these tests. CallerMetatypesOutsideTheTablesAreRefused
// takes its bad values from the gaps and ends of this list, so a new entry here must be checked
// against that one.
constexpr qib_mtype_t type_mtypes[] = {13, 14, 15, 16, 17, 18, 20, 27, 29, 43, 44};

// Creating an object of each type metatype makes its type record and the
// kind's record; deleting it removes both and the type's links.
TEST_P(Types, EveryTypeMetatypeIsDispatched) {
    txn([&](auto s) {
        using S = decltype(s);
        for (qib_mtype_t m : type_mtypes) {
            SCOPED_TRACE(m);
            // The base counts are taken anew in each round, since the supertype and the attribute
            // type made further down stay in the database for the following rounds.
            const int types_before = records(S::type::rec);
            const dbids kinds_before = kind_records<S>();
            const tbs_dbid_t t = object(m);
            EXPECT_EQ(records(S::type::rec), types_before + 1);
            // Only metatypes 15, 16 and 17 have a record of their own besides the type record; for
            // the others these three counts must not move.
            dbids expected = kinds_before;
            if (m == 15) ++expected[0];
            if (m == 16) ++expected[1];
            if (m == 17) ++expected[2];
            EXPECT_EQ(kind_records<S>(), expected);
            // Starting values other than 0 show that the zeros of a fresh type really come from
            // the read.
            std::int32_t occurs = -1, elem_mtype = -1;
            db_strid_t mgr = 1;
            db__type_get_info<S>(q.h, t, &occurs, &elem_mtype, &mgr);
            EXPECT_EQ(occurs, 0);
            EXPECT_EQ(elem_mtype, 0);
            EXPECT_EQ(mgr, 0u);
            // The record's mtype field is read only for schema 80. Because S depends on the
            // lambda's parameter, the constexpr test keeps this access from being compiled for
            // schema 54.
            if constexpr (S::schema == 80) {
                db::eng e(q.h);
                e.find_dbid(S::type::dbid, t);
                qib_mtype_t stored = 0;
                e.crread(S::type::mtype, &stored);
                EXPECT_EQ(stored, m);
            }
            const tbs_dbid_t super = object(13);
            db__type_set_supertypes<S>(q.h, t, &super, 1);
            db__type_add_atype<S>(q.h, t, attr_type(1));
            // Counted after one supertype link and one attribute link were made for t, so the
            // delete must bring the sum down by exactly 2.
            const int links = records(S::supertype::rec) + records(S::type_attr::rec);
            EXPECT_EQ(del(t), DB_OK);
            // The round added three type records, t, its supertype and its attribute type, and the
            // delete took one away.
            EXPECT_EQ(records(S::type::rec),
                      types_before + 2);  // the supertype and attribute type stay
            // Index 0 is not compared with its old value, because the attribute type made by
            // attr_type(1) stays and raises that count in each round.
            EXPECT_EQ(kind_records<S>()[1], kinds_before[1]);
            EXPECT_EQ(kind_records<S>()[2], kinds_before[2]);
            EXPECT_EQ(records(S::supertype::rec) + records(S::type_attr::rec), links - 2);
        }
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Types, LabelTypeKeepsOnlyItsTypeRecordAndTakesItsLabelsAlong) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t b = main_branch(elem());
        const tbs_dbid_t v0 = version(b), v1 = version(b);
        const int before = records(S::type::rec);
        const tbs_dbid_t lt = object(20);
        EXPECT_EQ(records(S::type::rec), before + 1);
        db__label_apply_label<S>(q.h, lt, v0);
        // The second label sits on a version of another element, so deleting the label type has to
        // find its labels by type and not by branch or element.
        db__label_apply_label<S>(q.h, lt, version(main_branch(elem())));
        EXPECT_EQ(records(S::label::rec), 2);
        EXPECT_EQ(del(lt), DB_OK);
        EXPECT_EQ(records(S::label::rec), 0);
        EXPECT_EQ(records(S::type::rec), before);
        (void)v1;
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Types, InfoKeepsTheManagerNameSharedAndDropsTheOldOne) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t t = object(13), u = object(13);
        // Two types with the same manager name share one stored string, which is why the count is
        // 2 further down: one reference for t and one for u.
        db__type_set_info<S>(q.h, t, 2, 5, "text_file_delta");
        db__type_set_info<S>(q.h, u, 1, 2, "text_file_delta");
        db_strid_t name = 0;
        std::int32_t occurs = 0, elem_mtype = 0;
        db__type_get_info<S>(q.h, t, &occurs, &elem_mtype, &name);
        EXPECT_EQ(occurs, 2);
        EXPECT_EQ(elem_mtype, 5);  // schema 54 keeps it in its own field
        EXPECT_EQ(stored(name), "text_file_delta");
        EXPECT_EQ(refcount(name), 2);
        db__type_set_info<S>(q.h, t, 3, 5, "text_file_delta");  // the same name again
        // Storing the name a type already has must leave the count balanced. A missing release
        // would give 3, a missing new reference 1.
        EXPECT_EQ(refcount(name), 2);
        db__type_set_info<S>(q.h, t, 3, 2, "binary_delta");
        // t has moved to another name, so only the reference of u is left.
        EXPECT_EQ(refcount(name), 1);
        db_strid_t other = 0;
        db__type_get_info<S>(q.h, t, &occurs, &elem_mtype, &other);
        EXPECT_EQ(stored(other), "binary_delta");
        EXPECT_EQ(elem_mtype, 2);
        // A null pointer and an empty string both mean no manager name and are stored as strid 0.
        // The first round also releases the name binary_delta.
        for (const char* none : {static_cast<const char*>(nullptr), ""}) {
            db__type_set_info<S>(q.h, t, 0, 0, none);
            // The read accepts null for results the caller does not want.
            db__type_get_info<S>(q.h, t, nullptr, nullptr, &other);
            EXPECT_EQ(other, 0u);
        }
        // Deleting the type drops its name's reference.
        EXPECT_EQ(del(u), DB_OK);
        // refcount gives -1 for a string that is no longer in the store, as opposed to one that is
        // there with some count. u held the last reference.
        EXPECT_EQ(refcount(name), -1);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Types, SupertypeListIsReplacedAsAWhole) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t t = object(14);
        const tbs_dbid_t a = object(14), b = object(14), c = object(14);
        // The cursor parameter is called cur because c already names one of the types.
        auto list = [&](int n) {
            return all(n, [&](db_cursor** cur, int k, tbs_dbid_t* out, int* count) {
                db__type_next_supertypes<S>(q.h, t, cur, k, out, count);
            });
        };
        const tbs_dbid_t three[] = {c, a, b};
        db__type_set_supertypes<S>(q.h, t, three, 3);
        EXPECT_EQ(list(1), (dbids{c, a, b}));  // list order, not dbid order
        EXPECT_EQ(list(3), (dbids{c, a, b}));
        // Going from three links to one shows that a set replaces the old list; an added entry
        // would leave four.
        db__type_set_supertypes<S>(q.h, t, &b, 1);
        EXPECT_EQ(list(5), (dbids{b}));
        const tbs_dbid_t odd[] = {t, a, a};  // itself and duplicates are kept
        db__type_set_supertypes<S>(q.h, t, odd, 3);
        EXPECT_EQ(list(2), (dbids{t, a, a}));
        db__type_set_supertypes<S>(q.h, t, nullptr, 0);
        EXPECT_EQ(list(5), dbids{});
        // An empty list means no link records at all, not a record that stands for an empty list.
        EXPECT_EQ(records(S::supertype::rec), 0);

        // A type deleted while another names it as supertype leaves that link.
        db__type_set_supertypes<S>(q.h, t, &a, 1);
        // a now has a link on each side: t names it as supertype, and it names b. The delete
        // removes the link a owns and keeps the one owned by t, so one record is left and the list
        // of t still returns the dbid of a deleted type. A caller that follows supertypes must
        // expect this.
        db__type_set_supertypes<S>(q.h, a, &b, 1);
        EXPECT_EQ(del(a), DB_OK);
        EXPECT_EQ(list(5), (dbids{a}));
        EXPECT_EQ(records(S::supertype::rec), 1);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Types, AttributeTypesAttachOnceAndListBothWays) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t t1 = object(13), a1 = attr_type(1), t2 = object(14), a2 = attr_type(4),
                         t3 = object(16);
        // The attribute types are attached in the order a2, a1 and must come back as a1, a2.
        // Unlike supertypes, these links have no list order of their own.
        db__type_add_atype<S>(q.h, t1, a2);
        db__type_add_atype<S>(q.h, t1, a1);
        db__type_add_atype<S>(q.h, t1, a1);  // again: nothing
        EXPECT_EQ(records(S::type_attr::rec), 2);
        // t3 is attached to a1 before a2, and t2 comes to a2 before t3, so the reverse listing of
        // a2 has to leave out links of other attribute types lying around its own.
        db__type_add_atype<S>(q.h, t3, a1);
        db__type_add_atype<S>(q.h, t2, a2);
        db__type_add_atype<S>(q.h, t3, a2);
        EXPECT_EQ(all(1, [&](db_cursor** c, int n, tbs_dbid_t* o,
                             int* k) { db__type_next_atypes<S>(q.h, t1, c, n, o, k); }),
                  (dbids{a1, a2}));
        // The types of an attribute type in type-dbid order, each once,
        // whatever the batch.
        for (int n : {1, 2, 10}) {
            EXPECT_EQ(all(n, [&](db_cursor** c, int k, tbs_dbid_t* o,
                                 int* cnt) { db__attr_next_types<S>(q.h, a2, c, k, o, cnt); }),
                      (dbids{t1, t2, t3}));
        }
        // The result tells whether a link was there: 1 for the first drop, 0 for the repeated one.
        // Dropping a missing link is not refused.
        EXPECT_EQ(db__type_drop_atype<S>(q.h, t1, a2), 1);
        EXPECT_EQ(db__type_drop_atype<S>(q.h, t1, a2), 0);
        EXPECT_EQ(all(4, [&](db_cursor** c, int k, tbs_dbid_t* o,
                             int* cnt) { db__attr_next_types<S>(q.h, a2, c, k, o, cnt); }),
                  (dbids{t2, t3}));
    });
    EXPECT_EQ(q.check(), "");
}

// The types of one kind, through the object module's listing by metatype
// and through the type listing itself, which takes the kind from its first
// call.
TEST_P(Types, ListingByKindReturnsOnlyThatKind) {
    txn([&](auto s) {
        using S = decltype(s);
        dbids elem_types, branch_types, attr_types, hl_types, tr_types, states;
        // The kinds are created in turn, so the dbids of one kind are never next to each other and
        // a listing that ignored the kind would be wrong from its second entry on.
        for (int i = 0; i < 5; ++i) {
            elem_types.push_back(object(13));
            branch_types.push_back(object(14));
            attr_types.push_back(object(15));
            hl_types.push_back(object(16));
            tr_types.push_back(object(17));
            states.push_back(object(29));
        }
        const std::pair<qib_mtype_t, const dbids*> kinds[] = {
            {13, &elem_types}, {14, &branch_types}, {15, &attr_types},
            {16, &hl_types},   {17, &tr_types},     {29, &states}};
        for (const auto& [m, want] : kinds) {
            for (int n : {1, 3, 50}) {
                SCOPED_TRACE(testing::Message() << "metatype " << m << " batch " << n);
                // Only the first call gets the real metatype and later calls get 13. With a batch
                // of 1 or 3 the listing of five types needs several calls, so it comes out right
                // only if the cursor remembers the kind.
                bool first = true;
                EXPECT_EQ(all(n,
                              [&, m = m](db_cursor** c, int k, tbs_dbid_t* o, int* cnt) {
                                  // Later calls are told another kind: the cursor's counts.
                                  db__type_next_objs<S>(q.h, first ? m : 13, c, k, o, cnt);
                                  first = false;
                              }),
                          *want);
                // The object module is given the metatype again in each call and must return the
                // same types as the direct listing.
                EXPECT_EQ(
                    all(n, [&, m = m](db_cursor** c, int k, tbs_dbid_t* o,
                                      int* cnt) { db__obj_next_objs<S>(q.h, m, c, k, o, cnt); }),
                    *want);
            }
        }
    });
}

TEST_P(Types, CallerMetatypesOutsideTheTablesAreRefused) {
    tbs_dbid_t t = 0;
    txn([&](auto) { t = object(13); });
    // 12 and 45 lie just outside the accepted range and 19, 21 and 30 in its gaps; 0 and -1 check
    // the low end, where a table index would go wrong.
    for (qib_mtype_t bad : {1, 5, 12, 19, 21, 30, 45, 0, -1}) {
        SCOPED_TRACE(bad);
        // The create uses a dbid that is not t, while the delete names an existing type, so the
        // bad metatype is what both have to be refused for.
        refused([&](auto s) { db__type_create_obj<decltype(s)>(q.h, 0x20000777, bad); });
        refused([&](auto s) { db__type_delete_obj<decltype(s)>(q.h, t, bad); });
        refused([&](auto s) {
            // A null cursor marks the first call of a listing, which is the call where the kind is
            // looked at.
            db_cursor* c = nullptr;
            tbs_dbid_t out[4];
            int count = 0;
            db__type_next_objs<decltype(s)>(q.h, bad, &c, 4, out, &count);
        });
    }
    // The kind listings, asked for another kind on their first call.
    auto wrong_kind = [&](auto list) {
        // The schema argument is ignored here because the listing passed in was already bound to
        // its schema by the caller.
        refused([&](auto) {
            db_cursor* c = nullptr;
            tbs_dbid_t out[4];
            int count = 0;
            list(&c, out, &count);
        });
    };
    db::by_schema(schema(), [&](auto s) {
        using S = decltype(s);
        // 16 and 15 are good metatypes for the general type listing. They are refused here because
        // each of these three listings serves a single kind: 15, 16 and 17 in this order.
        wrong_kind([&](db_cursor** c, tbs_dbid_t* o, int* k) {
            db__attr_type_next_objs<S>(q.h, 16, c, 4, o, k);
        });
        wrong_kind([&](db_cursor** c, tbs_dbid_t* o, int* k) {
            db__hlink_type_next_objs<S>(q.h, 15, c, 4, o, k);
        });
        wrong_kind([&](db_cursor** c, tbs_dbid_t* o, int* k) {
            db__trigger_next_objs<S>(q.h, 16, c, 4, o, k);
        });
        return 0;
    });
    // Nothing was left behind, and the handle still works.
    txn([&](auto s) {
        using S = decltype(s);
        // Only t, made at the start, has a type record, so none of the refused creates left one
        // and none of the refused deletes took it.
        EXPECT_EQ(records(S::type::rec), 1);
        db__type_set_info<S>(q.h, t, 1, 2, "mgr");
    });
    EXPECT_EQ(q.check(), "");
}

// ---- Hyperlink types -------------------------------------------------------------------------

TEST_P(Types, HyperlinkTypeRecordRoundTripAndStrings) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t hl = object(16), other = object(16);
        std::int32_t v1 = -1, v2 = -1, v3 = -1;
        db_strid_t s1 = 1, s2 = 1;
        db__hlink_type_get_info<S>(q.h, hl, &v1, &s1, &v2, &s2, &v3);
        // Numbers and strids are widened to one type so that a single comparison covers all five
        // results and prints them together on failure.
        EXPECT_EQ((std::vector<std::int64_t>{v1, v2, v3, static_cast<std::int64_t>(s1),
                                             static_cast<std::int64_t>(s2)}),
                  (std::vector<std::int64_t>{0, 0, 0, 0, 0}));

        // The arguments pair each text with the value before it, but the record keeps both strings
        // together between value 1 and value 2. The direct read further down makes sure that value
        // 2 lands in its own field.
        db__hlink_type_update_info<S>(q.h, hl, 7, "from text", 2, "to text", 3);
        db__hlink_type_get_info<S>(q.h, hl, &v1, &s1, &v2, &s2, &v3);
        EXPECT_EQ(v1, 7);
        EXPECT_EQ(v2, 2);
        EXPECT_EQ(v3, 3);
        EXPECT_EQ(stored(s1), "from text");
        EXPECT_EQ(stored(s2), "to text");
        // The record is {dbid, value 1, string 1, string 2, value 2, value 3}.
        {
            db::eng e(q.h);
            e.find_dbid(S::hltype::dbid, hl);
            std::int32_t raw = 0;
            e.crread(S::hltype::value2, &raw);
            EXPECT_EQ(raw, 2);
        }
        const int strs = strings();
        db__hlink_type_update_info<S>(q.h, hl, 7, "from text", 2, "to text", 3);
        // The same update again must not grow the store or the counts, so the old strings are
        // released as the new ones are taken.
        EXPECT_EQ(strings(), strs);
        EXPECT_EQ(refcount(s1), 1);
        EXPECT_EQ(refcount(s2), 1);
        db_strid_t again = 0;
        db__hlink_type_get_info<S>(q.h, hl, nullptr, &again, nullptr, nullptr, nullptr);
        EXPECT_EQ(again, s1);

        // Shared with another record: the delete leaves them.
        db__hlink_type_update_info<S>(q.h, other, 0, "from text", 0, nullptr, 0);
        // One reference from hl and one from other. The null second text of other takes none.
        EXPECT_EQ(refcount(s1), 2);
        EXPECT_EQ(del(hl), DB_OK);
        EXPECT_EQ(refcount(s1), 1);
        // The second text was used by hl alone, so it leaves the store with the record, while the
        // shared first text stays with one reference.
        EXPECT_EQ(refcount(s2), -1);
        EXPECT_EQ(records(S::hltype::rec), 1);
        // The listing of hyperlink types alone, asked with its proper metatype 16; the deleted one
        // must no longer appear.
        EXPECT_EQ(all(10, [&](db_cursor** c, int k, tbs_dbid_t* o,
                              int* cnt) { db__hlink_type_next_objs<S>(q.h, 16, c, k, o, cnt); }),
                  (dbids{other}));
    });
    EXPECT_EQ(q.check(), "");
}

INSTANTIATE_TEST_SUITE_P(Schemas, Types, schemas, schema_name);

}  // namespace
