// Trigger types: the record and its three lists, the information structure
// in both schemas, attachments of both kinds, the candidate query and
// deletion.
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "objects/trigger/trigger.h"
#include "types_fixture.h"

namespace {

using ty_test::hex;
using ty_test::schema_name;
using ty_test::schemas;
using dbids = std::vector<tbs_dbid_t>;

// The helpers turn the batched cursor entries of the trigger module into plain vectors, so a test
// can compare a whole listing at once. The batch size n stays a parameter because resuming from
// the cursor between calls is part of what is tested.
class Triggers : public ty_test::types_test {
protected:
    template <class S>
    typename S::trtype::record record_of(tbs_dbid_t t) {
        // This reads the stored record directly instead of going through db__trigger_get_info, so
        // the tests can check the layout apart from the code that decodes it. The result type
        // comes from S, because the two schemas have different records.
        db::eng e(q.h);
        e.find_dbid(S::trtype::dbid, t);
        typename S::trtype::record r{};
        e.recread(&r);
        return r;
    }
    // A trigger type with the all flag and one bit of the set.
    tbs_dbid_t trtype(int all, int word, std::uint32_t bit) {
        // One word of the set is written and the rest stay 0. Words 4 to 7 do not survive in
        // schema 54, so trtype(1, 7, 0x1) has an empty set there and matches nothing.
        const tbs_dbid_t t = object(QIB_MTYPE_TRIGGER_TYPE);
        qib_trtype_info_t info{};
        info.flag1 = all;
        info.ops.w[word] = bit;
        db::by_schema(schema(), [&](auto s) { db__trigger_set_info<decltype(s)>(q.h, t, &info); });
        return t;
    }
    dbids candidates(tbs_dbid_t obj, const qib_opvec_t& set, int n,
                     std::vector<int>* batches = nullptr) {
        // Each call hands over the same object and set; only the cursor moves on. When batches is
        // given, it receives the count each call returned, the closing 0 included.
        return all(
            n,
            [&](db_cursor** c, int k, tbs_dbid_t* o, int* cnt) {
                db::by_schema(schema(), [&](auto s) {
                    db__trigger_next_candidates<decltype(s)>(q.h, obj, set.w, c, k, o, cnt);
                });
            },
            batches);
    }
    // The object side of the attachment records. The kind is given as a number here: 1 lists what
    // was added as DB_TRIGGER_ATTACHED, 0 what was added as DB_TRIGGER_INHERITED.
    template <class S>
    dbids attached(tbs_dbid_t obj, int kind, int n = 32) {
        return all(n, [&](db_cursor** c, int k, tbs_dbid_t* o, int* cnt) {
            db__trigger_next_obj_trtypes<S>(q.h, obj, kind, c, k, o, cnt);
        });
    }
    // The same records as seen from the trigger type: which objects carry t with this kind. An
    // object attached twice appears twice.
    template <class S>
    dbids carrying(tbs_dbid_t t, int kind, int n = 32) {
        return all(n, [&](db_cursor** c, int k, tbs_dbid_t* o, int* cnt) {
            db__trigger_next_trtype_objs<S>(q.h, t, kind, c, k, o, cnt);
        });
    }
};

TEST_P(Triggers, FreshTriggerTypeReadsBackEmpty) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t t = object(QIB_MTYPE_TRIGGER_TYPE);
        qib_trtype_info_t info;
        // The non-zero fill makes a field that the read leaves alone show up as 0x5a bytes, so the
        // zeros below prove that each was written.
        std::memset(&info, 0x5a, sizeof info);
        db__trigger_get_info<S>(q.h, t, &info);
        EXPECT_EQ(info.flag1, 0);
        EXPECT_EQ(info.flag2, 0);
        EXPECT_EQ(info.kind, 0);
        EXPECT_EQ(info.obj_kind, 0);
        for (std::uint32_t w : info.ops.w) EXPECT_EQ(w, 0u);
        EXPECT_EQ(info.n_names, 0);
        EXPECT_EQ(info.n_actions, 0);
        EXPECT_EQ(info.n_restrictions, 0);
        db__trigger_free_info_80(&info);
    });
}

TEST_P(Triggers, InformationRoundTripAndStoredLists) {
    // The expected hex strings spell integers in little-endian byte order, for example 5 as
    // 05000000, so the comparison has no meaning on other machines.
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP();
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t t = object(QIB_MTYPE_TRIGGER_TYPE);
        char t1[] = "first text", t2[] = "second";
        char* names[] = {t1, t2};
        char c1[] = "echo $QIB_OP", c2[] = "RELEASED";
        // The third action has no text. It is stored with strid 0 and read back as an empty
        // string, not as a null pointer, which the checks on acts.substr(32, 16) and
        // out.actions[2] rely on.
        qib_trtype_action_t actions[] = {{1, c1}, {2, c2}, {3, nullptr}};
        qib_trtype_restriction_t restrictions[] = {{5, 0x11}, {13, 0x20000022}};
        qib_trtype_info_t in{};
        in.flag1 = 1;
        in.flag2 = 77;  // not stored
        in.kind = 2;
        in.obj_kind = 9;
        // Each word gets a different value, from 0x01010101 in word 0 to 0x80808080 in word 7, so
        // words that are swapped or dropped cannot pass unnoticed.
        for (int i = 0; i < 8; ++i) in.ops.w[i] = 0x01010101u << i;
        in.n_names = 2;
        in.names = names;
        in.n_actions = 3;
        in.actions = actions;
        in.n_restrictions = 2;
        in.restrictions = restrictions;
        db__trigger_set_info<S>(q.h, t, &in);

        const auto rec = record_of<S>(t);
        EXPECT_EQ(rec.all, 1);
        EXPECT_EQ(rec.tr_kind, 2);
        EXPECT_EQ(rec.obj_kind, 9);
        // The restriction list is the caller's array as it was.
        EXPECT_EQ(hex(stored(rec.restrictions)), "05000000110000000d00000022000020");
        // The text list holds one 8-byte strid per text.
        const std::string texts = stored(rec.texts);
        // Two texts of 8 bytes each. The list holds references and not characters, so its length
        // depends on the number of texts and not on how long they are.
        ASSERT_EQ(texts.size(), 16u);
        db_strid_t ids[2];
        std::memcpy(ids, texts.data(), 16);
        EXPECT_EQ(stored(ids[0]), "first text");
        EXPECT_EQ(stored(ids[1]), "second");
        // The action list: kind, 4 bytes 0, the strid of the text.
        const std::string acts = stored(rec.actions);
        // Three entries of 16 bytes. Entry 0 has its kind at offset 0 and its strid at offset 8;
        // entry 2 starts at offset 32.
        ASSERT_EQ(acts.size(), 48u);
        EXPECT_EQ(hex(acts.substr(0, 8)), "0100000000000000");
        EXPECT_EQ(hex(acts.substr(32, 16)), "03000000000000000000000000000000");
        db_strid_t act0 = 0;
        std::memcpy(&act0, acts.data() + 8, 8);
        EXPECT_EQ(stored(act0), "echo $QIB_OP");

        qib_trtype_info_t out;
        std::memset(&out, 0x5a, sizeof out);
        db__trigger_get_info<S>(q.h, t, &out);
        EXPECT_EQ(out.flag1, 1);
        // The input had 77 and the buffer held 0x5a bytes, so 0 here shows that the field is
        // neither stored nor left untouched by the read.
        EXPECT_EQ(out.flag2, 0);
        EXPECT_EQ(out.kind, 2);
        EXPECT_EQ(out.obj_kind, 9);
        for (int i = 0; i < 8; ++i) {
            // Schema 54 keeps words 0 to 3; the others come back 0.
            const std::uint32_t want = S::schema == 54 && i >= 4 ? 0u : in.ops.w[i];
            EXPECT_EQ(out.ops.w[i], want) << i;
        }
        ASSERT_EQ(out.n_names, 2);
        EXPECT_STREQ(out.names[0], "first text");
        EXPECT_STREQ(out.names[1], "second");
        ASSERT_EQ(out.n_actions, 3);
        EXPECT_EQ(out.actions[1].kind, 2);
        EXPECT_STREQ(out.actions[1].text, "RELEASED");
        EXPECT_STREQ(out.actions[2].text, "");
        ASSERT_EQ(out.n_restrictions, 2);
        EXPECT_EQ(std::memcmp(out.restrictions, restrictions, sizeof restrictions), 0);
        db__trigger_free_info_80(&out);
        // The free also resets the structure: pointers become null and counts 0.
        EXPECT_EQ(out.names, nullptr);
        EXPECT_EQ(out.n_actions, 0);

        // Set again with the same lists: every string as after the first set.
        const std::vector<int> counts = {refcount(rec.texts), refcount(rec.restrictions),
                                         refcount(rec.actions), refcount(ids[0]), refcount(act0)};
        // One reference each: the three lists are held by the record, the two sampled texts by the
        // list that names them. A set that took a reference too many would show here.
        EXPECT_EQ(counts, (std::vector<int>{1, 1, 1, 1, 1}));
        const int strs = strings();
        db__trigger_set_info<S>(q.h, t, &in);
        const auto again = record_of<S>(t);
        // Setting equal lists must release the old references as well as take new ones. The store
        // keeps its size and the counts stay at 1; without the release they would be 2.
        EXPECT_EQ(strings(), strs);
        EXPECT_EQ((std::vector<int>{refcount(again.texts), refcount(again.restrictions),
                                    refcount(again.actions)}),
                  (std::vector<int>{1, 1, 1}));
        // A second trigger type with the same lists shares them.
        const tbs_dbid_t u = object(QIB_MTYPE_TRIGGER_TYPE);
        db__trigger_set_info<S>(q.h, u, &in);
        // Equal contents give the same strid. The text list is made of strids, so it can only be
        // shared because the two texts inside it are shared as well.
        EXPECT_EQ(record_of<S>(u).texts, again.texts);
        EXPECT_EQ(refcount(again.texts), 2);
        // Emptied, the lists are gone from the string store.
        const qib_trtype_info_t empty{};
        db__trigger_set_info<S>(q.h, t, &empty);
        db__trigger_set_info<S>(q.h, u, &empty);
        // Both types have to be emptied first, since each holds the lists. The seven strings are
        // the three lists, the two names and the two action texts; the action without text adds
        // none.
        EXPECT_EQ(strings(), strs - 7);
        const auto cleared = record_of<S>(t);
        EXPECT_EQ(cleared.texts, 0u);
        EXPECT_EQ(cleared.restrictions, 0u);
        EXPECT_EQ(cleared.actions, 0u);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Triggers, BadListsAreRefused) {
    // The type is made in a transaction of its own, so that it already exists when the refused
    // requests run.
    tbs_dbid_t t = 0;
    txn([&](auto) { t = object(QIB_MTYPE_TRIGGER_TYPE); });
    qib_trtype_info_t bad{};
    bad.n_names = -1;
    refused([&](auto s) { db__trigger_set_info<decltype(s)>(q.h, t, &bad); });
    bad = {};
    bad.n_restrictions = 2;  // without an array
    refused([&](auto s) { db__trigger_set_info<decltype(s)>(q.h, t, &bad); });
    bad = {};
    // The array is valid but has one element, so the count alone must cause the refusal. At 16
    // stored bytes per action, 0x7fffffff actions would need 34359738352 bytes, more than 32 bits
    // can express.
    bad.n_actions = 0x7fffffff;
    qib_trtype_action_t one{1, nullptr};
    bad.actions = &one;
    refused([&](auto s) { db__trigger_set_info<decltype(s)>(q.h, t, &bad); });
}

TEST_P(Triggers, AttachmentsOfBothKindsAndTheirListings) {
    txn([&](auto s) {
        using S = decltype(s);
        // t1 is created before t2 but attached after it. The listing below still gives t1 first,
        // so the order is that of the dbids and not of the attaching.
        const tbs_dbid_t t1 = trtype(0, 0, 1), t2 = trtype(0, 0, 1);
        const tbs_dbid_t dir = object(QIB_MTYPE_POOL), file = object(QIB_MTYPE_POOL);
        db__trigger_add_obj_trtype<S>(q.h, dir, t2, DB_TRIGGER_ATTACHED);
        db__trigger_add_obj_trtype<S>(q.h, dir, t1, DB_TRIGGER_ATTACHED);
        // The pair dir and t1 now exists with both kinds. These are two separate records, and each
        // listing shows only the one of its own kind.
        db__trigger_add_obj_trtype<S>(q.h, dir, t1, DB_TRIGGER_INHERITED);
        db__trigger_add_obj_trtype<S>(q.h, file, t1, DB_TRIGGER_ATTACHED);
        EXPECT_EQ(attached<S>(dir, 1, 1), (dbids{t1, t2}));
        EXPECT_EQ(attached<S>(dir, 0), (dbids{t1}));
        EXPECT_EQ(carrying<S>(t1, 1, 1), (dbids{dir, file}));
        EXPECT_EQ(carrying<S>(t1, 0), (dbids{dir}));
        // The same attachment twice: two records, each listed and removed.
        db__trigger_add_obj_trtype<S>(q.h, file, t1, DB_TRIGGER_ATTACHED);
        db__trigger_add_obj_trtype<S>(q.h, file, t1, DB_TRIGGER_ATTACHED);
        // With the attachment made earlier there are three equal records. A batch of 1 makes the
        // cursor resume between them, where it must neither skip one nor return the same one for
        // ever.
        EXPECT_EQ(attached<S>(file, 1, 1), (dbids{t1, t1, t1}));
        EXPECT_EQ(carrying<S>(t1, 1, 1), (dbids{dir, file, file, file}));
        // A drop removes a single record, not all equal ones: three become two.
        db__trigger_drop_obj_trtype<S>(q.h, file, t1, DB_TRIGGER_ATTACHED);
        EXPECT_EQ(attached<S>(file, 1, 2), (dbids{t1, t1}));
        // Object deletion takes every attachment along, in batches of any size.
        for (int i = 0; i < 40; ++i) db__trigger_add_obj_trtype<S>(q.h, file, t2, 1);
        EXPECT_EQ(del(file), DB_OK);
        EXPECT_EQ(carrying<S>(t1, 1), (dbids{dir}));
        // The file had two attachments of t1 and forty of t2, all gone now. The three records of
        // dir are left: t2 and t1 attached, and t1 inherited.
        EXPECT_EQ(records(S::trtype_attach::rec), 3);
        db__trigger_drop_obj_trtype<S>(q.h, dir, t1, DB_TRIGGER_INHERITED);
        EXPECT_EQ(attached<S>(dir, 0), dbids{});
    });
    // The pair used for the refusals is committed but never attached, so the first request below
    // has no record to drop. The second passes kind 2, which is neither of the two kinds.
    tbs_dbid_t obj = 0, t = 0;
    txn([&](auto) {
        obj = object(QIB_MTYPE_POOL);
        t = trtype(0, 0, 1);
    });
    refused([&](auto s) {
        db__trigger_drop_obj_trtype<decltype(s)>(q.h, obj, t, DB_TRIGGER_ATTACHED);
    });
    refused([&](auto s) { db__trigger_add_obj_trtype<decltype(s)>(q.h, obj, t, 2); });
    EXPECT_EQ(q.check(), "");
}

// Attached trigger types come before those with the all flag; each must
// share a bit of the set.
TEST_P(Triggers, CandidatesAttachedFirstThenAllFlag) {
    txn([&](auto) {
        const tbs_dbid_t obj = object(QIB_MTYPE_POOL), other = object(QIB_MTYPE_POOL);
        const tbs_dbid_t g1 = trtype(1, 0, 0x10);  // all flag
        const tbs_dbid_t a1 = trtype(0, 0, 0x10);
        const tbs_dbid_t g2 = trtype(1, 3, 0x80000000u);
        const tbs_dbid_t a2 = trtype(0, 0, 0x30);
        const tbs_dbid_t both = trtype(1, 0, 0x10);
        const tbs_dbid_t inherited = trtype(0, 0, 0x10);
        const tbs_dbid_t miss = trtype(0, 0, 0x01);
        const tbs_dbid_t word7 = trtype(1, 7, 0x1);
        db::by_schema(schema(), [&](auto s) {
            using S = decltype(s);
            // The attach order differs from the dbid order on purpose: a2 goes in before a1, yet
            // a1 has to come out first.
            for (tbs_dbid_t t : {a2, a1, both, miss})
                db__trigger_add_obj_trtype<S>(q.h, obj, t, DB_TRIGGER_ATTACHED);
            db__trigger_add_obj_trtype<S>(q.h, obj, inherited, DB_TRIGGER_INHERITED);
            db__trigger_add_obj_trtype<S>(q.h, other, inherited, DB_TRIGGER_ATTACHED);
        });
        qib_opvec_t set{};
        // Both bits lie in words 0 to 3, so schema 54 and schema 80 must give the same answer for
        // this set.
        set.w[0] = 0x10;
        set.w[3] = 0x80000000u;
        // Of the attached types, a1 and a2 match (0x30 & 0x10 is 0x10) and miss does not (0x01 &
        // 0x10 is 0). The type named both is attached and also has the all flag, so it is returned
        // once in each half; the query does not remove duplicates.
        const dbids want = {a1, a2, both, g1, g2, both};
        std::vector<int> batches;
        EXPECT_EQ(candidates(obj, set, 1, &batches), want);
        // Six full batches and then an empty one. A full batch cannot tell whether more follows,
        // so the end is only known from one more call.
        EXPECT_EQ(batches, (std::vector<int>{1, 1, 1, 1, 1, 1, 0}));
        // With batches of 2 the change from attached types to all-flag types falls inside the
        // second batch, which holds both and g1. A batch of 1 makes the change between two calls,
        // and a batch of 50 takes everything in one.
        EXPECT_EQ(candidates(obj, set, 2), want);
        EXPECT_EQ(candidates(obj, set, 50), want);
        // Attached with kind 0 only, or to another object: not a candidate.
        qib_opvec_t only7{};
        only7.w[7] = 0x1;
        // Schema 54 never stored word 7.
        EXPECT_EQ(candidates(other, only7, 4), schema() == 80 ? dbids{word7} : dbids{});
    });
}

TEST_P(Triggers, SchemaFiftyFourStoresFourWords) {
    txn([&](auto s) {
        using S = decltype(s);
        // Bit 0x40 of word 6 lies outside the four words of schema 54, so it is lost there when
        // the type is written.
        const tbs_dbid_t t = trtype(0, 6, 0x40);
        EXPECT_EQ(sizeof(typename S::trtype::record{}.opset) / 4, S::schema == 80 ? 8u : 4u);
        qib_trtype_info_t out;
        std::memset(&out, 0xee, sizeof out);  // stale words must not survive the read
        db__trigger_get_info<S>(q.h, t, &out);
        EXPECT_EQ(out.ops.w[6], S::schema == 80 ? 0x40u : 0u);
        // These words were never set in either schema, so they must read 0 instead of the 0xee
        // bytes left in the buffer.
        for (int i : {4, 5, 7}) EXPECT_EQ(out.ops.w[i], 0u) << i;
        db__trigger_free_info_80(&out);
    });
}

// Deleting a trigger type removes its 43 attachments (more than a batch)
// and its lists.
TEST_P(Triggers, DeletingATriggerTypeRemovesAllItsAttachments) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t t = object(QIB_MTYPE_TRIGGER_TYPE), keep = trtype(0, 0, 1);
        dbids objs;
        for (int i = 0; i < 40; ++i) objs.push_back(object(QIB_MTYPE_POOL));
        // Counted before the lists are set, so that the delete can be checked to bring the store
        // back to exactly this size.
        const int strs = strings();
        char text[] = "a text";
        char* names[] = {text};
        qib_trtype_restriction_t r{5, 1};
        qib_trtype_info_t in{};
        in.n_names = 1;
        in.names = names;
        in.n_restrictions = 1;
        in.restrictions = &r;
        db__trigger_set_info<S>(q.h, t, &in);
        // Three new strings: the text, the list that names it and the restriction list. The empty
        // action list adds none.
        EXPECT_EQ(strings(), strs + 3);
        for (tbs_dbid_t o : objs) {
            db__trigger_add_obj_trtype<S>(q.h, o, t, DB_TRIGGER_ATTACHED);
            // Each object also carries keep, so deleting t has to pick its own records out from
            // among those of another type.
            db__trigger_add_obj_trtype<S>(q.h, o, keep, DB_TRIGGER_ATTACHED);
        }
        for (int i = 0; i < 3; ++i)
            db__trigger_add_obj_trtype<S>(q.h, objs[static_cast<std::size_t>(i)], t,
                                          DB_TRIGGER_INHERITED);
        // 40 attachments of t, 40 of keep and the 3 inherited ones of t make 83. Deleting t takes
        // its 43 and leaves 40.
        EXPECT_EQ(records(S::trtype_attach::rec), 83);
        EXPECT_EQ(del(t), DB_OK);
        EXPECT_EQ(records(S::trtype_attach::rec), 40);
        EXPECT_EQ(records(S::trtype::rec), 1);
        EXPECT_EQ(strings(), strs);
        EXPECT_EQ(carrying<S>(keep, 1).size(), 40u);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Triggers, ListingOfTriggerTypes) {
    txn([&](auto s) {
        using S = decltype(s);
        dbids want;
        for (int i = 0; i < 3; ++i) {
            want.push_back(object(QIB_MTYPE_TRIGGER_TYPE));
            // A hyperlink type after each trigger type makes the listing filter by metatype
            // instead of returning whatever follows. The batch of 2 then needs a second call for
            // the third trigger type.
            object(QIB_MTYPE_HLINK_TYPE);
        }
        EXPECT_EQ(all(2,
                      [&](db_cursor** c, int k, tbs_dbid_t* o, int* cnt) {
                          db__trigger_next_objs<S>(q.h, QIB_MTYPE_TRIGGER_TYPE, c, k, o, cnt);
                      }),
                  want);
    });
}

// Each test above runs once for every entry of schemas, and the tests branch on S::schema where
// schema 54 and schema 80 differ.
INSTANTIATE_TEST_SUITE_P(Schemas, Triggers, schemas, schema_name);

}  // namespace
