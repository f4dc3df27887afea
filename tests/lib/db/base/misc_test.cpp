// Shared operations: cursors and tokens, dbid lists, the hash, oid order,
// the journalling switch and the metatype maps.
#include "base/core/misc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/core/cursor.h"
#include "base/core/dbid_list.h"
#include "base/core/hooks.h"
#include "db_fixture.h"
#include "dbstate.h"  // the engine state the switch sets
#include "engine/dbstatus.h"

namespace {

// The tests cover the library's shared helpers one by one, from those that need only a bare handle
// to those that run inside calls on an open qib. Close hooks append their names to this vector,
// which the cursor test and the token test both use, so each clears it before it starts. Helpers
// that can fail are run through q.call, which turns their raise into DB_FAILED. Token tests set
// the process's token counter first, so that the numbers they expect are known.
std::vector<std::string> closed;

// The close hooks only record that they ran. Freeing the cursor and clearing the caller's pointer
// is left to db__cursor_close.
void close_inner(db_handle*, db_cursor**) {
    closed.push_back("inner");
}
void close_middle(db_handle*, db_cursor**) {
    closed.push_back("middle");
}
void close_outer(db_handle*, db_cursor**) {
    closed.push_back("outer");
}

TEST(Cursor, ClosingClosesTheSubCursorChainInnermostFirst) {
    db_handle h;
    closed.clear();
    db_cursor* outer = db__cursor_create(&h, 7);
    EXPECT_EQ(outer->owner, 7u);
    EXPECT_EQ(outer->sub, nullptr);
    outer->close = close_outer;
    outer->sub = db__cursor_create(&h, 0);
    outer->sub->close = close_middle;
    outer->sub->sub = db__cursor_create(&h, 0);
    outer->sub->sub->close = close_inner;
    // One call on the outermost cursor takes down the whole chain. Inner ones go first, so a hook
    // never runs after the cursor that owns it has been closed.
    db__cursor_close(&h, &outer);
    EXPECT_EQ(outer, nullptr);
    EXPECT_EQ(closed, (std::vector<std::string>{"inner", "middle", "outer"}));
    db__cursor_close(&h, &outer);  // a null cursor is accepted
    EXPECT_EQ(closed.size(), 3u);
}

TEST(DbidList, WalksNewestFirstThenZero) {
    db_dbid_list* list = db__dbid_list_create_list();
    for (tbs_dbid_t d : {5u, 6u, 7u}) db__dbid_list_add_dbid(list, d);
    db_dbid_list* pos = nullptr;
    std::vector<tbs_dbid_t> seen;
    // Three entries need four calls: the last one answers 0 and puts pos back to null. As pos is
    // null before the walk too, the end has to be recognised by the 0.
    for (int i = 0; i < 4; ++i) seen.push_back(db__dbid_list_next_dbid(list, &pos));
    EXPECT_EQ(seen, (std::vector<tbs_dbid_t>{7, 6, 5, 0}));
    EXPECT_EQ(pos, nullptr);
    db__dbid_list_free_list(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(Hash, RotatesLeftByFiveAndAdds) {
    // For "ab" the hash is 97 after the first byte, then 97 * 32 + 98 = 3202. Adding "c" gives
    // 3202 * 32 + 99 = 102563.
    EXPECT_EQ(db__misc_hash("ab", 2), 3202u);
    EXPECT_EQ(db__misc_hash("", 0), 0u);
    // A negative length hashes nothing and gives 0, the same as an empty input.
    EXPECT_EQ(db__misc_hash("ab", -1), 0u);
    EXPECT_EQ(db__misc_hash("abc", 3), 102563u);
    // Seven bytes push bits past bit 31: they come round to the bottom.
    const unsigned char high[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // After five bytes the hash is 0x10739cdf. The sixth step rotates its top five bits, worth 2,
    // to the bottom: 0x0e739be2 + 0xff = 0x0e739ce1. The seventh brings round a 1: 0xce739c21 +
    // 0xff = 0xce739d20. A plain shift would lose both.
    EXPECT_EQ(db__misc_hash(high, 7), 0xce739d20u);
}

// Sets the first and the last 32-bit word of an oid and leaves the middle zero. The last word goes
// in with its high byte first, so its value compares as a number whatever the byte order of the
// machine.
tbs_oid_t oid_of(std::uint32_t w0, std::uint32_t w3) {
    tbs_oid_t o{};
    tbs_uuid_set_time_low(&o, w0);
    o.node[2] = static_cast<std::uint8_t>(w3 >> 24);
    o.node[3] = static_cast<std::uint8_t>(w3 >> 16);
    o.node[4] = static_cast<std::uint8_t>(w3 >> 8);
    o.node[5] = static_cast<std::uint8_t>(w3);
    return o;
}

TEST(OidOrder, WordsComparedUnsignedInOrder) {
    // a and b differ only in the last word, so the comparison must reach the end. The first word
    // of big has its top bit set; compared as signed it would be negative and sort before a.
    const tbs_oid_t a = oid_of(1, 5), b = oid_of(1, 6), big = oid_of(0x80000000u, 0);
    EXPECT_EQ(db__misc_compare_db_oids(&a, &b), -1);
    EXPECT_EQ(db__misc_compare_db_oids(&b, &a), 1);
    EXPECT_EQ(db__misc_compare_db_oids(&a, &a), 0);
    EXPECT_EQ(db__misc_compare_db_oids(&big, &a), 1);
    tbs_oid_t copy{};
    EXPECT_EQ(db__misc_assign_oid(&copy, &big), &copy);
    EXPECT_EQ(db__misc_compare_db_oids(&copy, &big), 0);
}

TEST(Metatypes, OnGetMapsTheSplitKindsForOldClientsOrQibs) {
    db_handle h;
    struct row {
        int family, client;
        qib_mtype_t stored, want;
    };
    // A 6 on either side, family or client, maps the split kinds back: 41 to 33, the others to 28.
    // With 7 or more on both sides the stored kind is returned as it is. Kinds that were never
    // split, such as 5, pass unchanged in both cases.
    const row rows[] = {
        {8, 6, 38, 28}, {8, 7, 38, 38}, {6, 9, 41, 33}, {6, 9, 35, 28}, {6, 9, 42, 28},
        {6, 9, 40, 28}, {6, 9, 28, 28}, {6, 9, 33, 33}, {6, 9, 5, 5},   {7, 7, 41, 41},
    };
    for (const row& r : rows) {
        h.family_fl = r.family;
        h.client_fl = r.client;
        EXPECT_EQ(db__obj_compat_mtype_on_get(&h, r.stored), r.want) << r.stored;
    }
}

TEST(Metatypes, OnResolveSearchesSplitKindsUnderTheirCommonKinds) {
    db_handle h;
    h.schema_version = DB_SCHEMA_80;
    // A search has to use the common kind because callers may name one of the split kinds. Schema
    // 54 does no such mapping, so 41 stays 41 there.
    EXPECT_EQ(db__obj_compat_mtype_on_resolve(&h, 41), 33);
    for (qib_mtype_t m : {35, 36, 37, 38, 39, 40, 42})
        EXPECT_EQ(db__obj_compat_mtype_on_resolve(&h, m), 28) << m;
    EXPECT_EQ(db__obj_compat_mtype_on_resolve(&h, 12), 12);
    h.schema_version = DB_SCHEMA_54;
    EXPECT_EQ(db__obj_compat_mtype_on_resolve(&h, 41), 41);
}

int fake_wk_index(db_handle*, tbs_dbid_t type) {
    return static_cast<int>(type);  // the tests name the index as the type dbid
}

class MetatypesOnCreate : public ::testing::Test {
protected:
    db_test::environment env;
    db_test::qib q{env};
};

TEST_F(MetatypesOnCreate, ActivitiesTakeTheKindOfTheirTypesIndex) {
    // The hook is replaced so that no type objects have to be created in the database. The fake
    // answers with the dbid it is given, so type dbid 34 yields index 34.
    db::scoped_op fake(db::hook::obj_get_wk_obj_id, {"", fake_wk_index, fake_wk_index});
    struct row {
        int index;
        qib_mtype_t want;
    };
    const row rows[] = {{34, 38}, {55, 36}, {56, 37}, {57, 39}, {61, 35}, {62, 40}, {63, 42}};
    for (const row& r : rows) {
        qib_mtype_t got = 0;
        // Given, and looked up from the type dbid.
        EXPECT_EQ(q.call(db::call_kind::free,
                         [&](auto) { got = db__obj_compat_mtype_on_create(q.h, 28, 0, r.index); }),
                  DB_OK);
        EXPECT_EQ(got, r.want) << r.index;
        got = 0;
        EXPECT_EQ(q.call(db::call_kind::free,
                         [&](auto) {
                             got = db__obj_compat_mtype_on_create(
                                 q.h, 28, static_cast<tbs_dbid_t>(r.index), 0);
                         }),
                  DB_OK);
        EXPECT_EQ(got, r.want) << r.index;
    }
    qib_mtype_t got = 0;
    // Kind 33 becomes 41 without a type or an index, since it has only one split form. Kind 9 is
    // not split and is stored as given.
    q.call(db::call_kind::free, [&](auto) { got = db__obj_compat_mtype_on_create(q.h, 33, 0, 0); });
    EXPECT_EQ(got, 41);
    q.call(db::call_kind::free, [&](auto) { got = db__obj_compat_mtype_on_create(q.h, 9, 0, 0); });
    EXPECT_EQ(got, 9);
}

TEST_F(MetatypesOnCreate, AnActivityTypeOfNoKindIsRefusedAndTheHandleGoesOn) {
    db_test::output_capture cap;
    EXPECT_EQ(
        q.call(db::call_kind::free, [&](auto) { db__obj_compat_mtype_on_create(q.h, 28, 0, 35); }),
        DB_FAILED);
    EXPECT_NE(cap.finish().find("Invalid RPC sent for current schema from 'tester'"),
              std::string::npos);
    EXPECT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
}

TEST_F(MetatypesOnCreate, SchemaFiftyFourStoresEveryMetatypeUnchanged) {
    db_test::qib q54(env, DB_SCHEMA_54);
    qib_mtype_t got = 0;
    q54.call(db::call_kind::free,
             [&](auto) { got = db__obj_compat_mtype_on_create(q54.h, 33, 0, 0); });
    EXPECT_EQ(got, 33);
    // Index 99 is not among those that name a kind, yet nothing is refused: under schema 54 the
    // index plays no part.
    q54.call(db::call_kind::free,
             [&](auto) { got = db__obj_compat_mtype_on_create(q54.h, 28, 0, 99); });
    EXPECT_EQ(got, 28);
}

TEST_F(MetatypesOnCreate, ForceWriteSwitchesTheEngineJournalling) {
    // The handle's task is the engine's current one after each call on it.
    EXPECT_EQ(q.h->journalling, 1);
    // Journalling is already on, so this sets nothing new on the handle. A call on it has to come
    // before the engine's option bits are read, because they belong to the current task.
    EXPECT_EQ(db_dl_utl_set_force_write(q.h, 1), DB_OK);
    EXPECT_NE(db_global.dboptions & DBO_JOURNAL, 0);
    EXPECT_EQ(db_dl_utl_set_force_write(q.h, 0), DB_OK);
    EXPECT_EQ(q.h->journalling, 0);
    EXPECT_EQ(db_global.dboptions & DBO_JOURNAL, 0);
    EXPECT_EQ(db_dl_utl_set_force_write(q.h, 1), DB_OK);
    EXPECT_EQ(q.h->journalling, 1);
    EXPECT_NE(db_global.dboptions & DBO_JOURNAL, 0);
}

class Tokens : public ::testing::Test {
protected:
    db_test::environment env;
    db_test::qib q{env};
    // Only the addresses of these slots matter: they give each token a different pointer to be
    // found by.
    int dummy[4] = {};
};

TEST_F(Tokens, TheCounterSkipsZeroAndLiveTokensWhenItWraps) {
    db__token_set_counter_for_test(1);
    const std::uint32_t live = db__token_new(q.h, &dummy[0]);
    EXPECT_EQ(live, 1u);
    // Placed two below the wrap, the counter gives 0xfffffffe and 0xffffffff, then passes over 0
    // and the live 1. Handing out 1 again would let two scans share a token.
    db__token_set_counter_for_test(0xfffffffeu);
    EXPECT_EQ(db__token_new(q.h, &dummy[1]), 0xfffffffeu);
    EXPECT_EQ(db__token_new(q.h, &dummy[2]), 0xffffffffu);
    // 0 is never a token, and 1 is still live: the next one is 2.
    EXPECT_EQ(db__token_new(q.h, &dummy[3]), 2u);
    EXPECT_EQ(db__token_find(q.h, 1)->ptr, &dummy[0]);
    EXPECT_EQ(db__token_find(q.h, 2)->ptr, &dummy[3]);
    db__token_unlink(q.h, 0xfffffffeu);
    EXPECT_EQ(db__token_find(q.h, 0xfffffffeu), nullptr);
}

TEST_F(Tokens, ScansByTokenHandOutRetireAndRefuseTokens) {
    db__token_set_counter_for_test(100);
    std::uint32_t token = 0;
    // Token 0 starts a scan; a scan that keeps state gets a token.
    EXPECT_EQ(q.call(db::call_kind::free,
                     [&](auto) {
                         // The step gets a null pointer for token 0 and the stored one otherwise.
                         // What it leaves there decides the token handed back: null gives 0,
                         // anything else a live token.
                         token = db::scan_by_token<int>(q.h, 0, [&](int** p) {
                             EXPECT_EQ(*p, nullptr);
                             *p = &dummy[0];
                         });
                     }),
              DB_OK);
    EXPECT_EQ(token, 100u);
    // The same pointer keeps the token; a new pointer gets a new one.
    std::uint32_t again = 0;
    q.call(db::call_kind::free, [&](auto) {
        again = db::scan_by_token<int>(q.h, token, [&](int** p) { EXPECT_EQ(*p, &dummy[0]); });
    });
    EXPECT_EQ(again, token);
    q.call(db::call_kind::free, [&](auto) {
        again = db::scan_by_token<int>(q.h, token, [&](int** p) { *p = &dummy[1]; });
    });
    EXPECT_EQ(again, 101u);
    // The old token must go when the pointer changes, or it would still lead to the state that the
    // scan has replaced.
    EXPECT_EQ(db__token_find(q.h, 100), nullptr);
    // The end of the scan hands back 0 and retires the token.
    q.call(db::call_kind::free,
           [&](auto) { again = db::scan_by_token<int>(q.h, 101, [&](int** p) { *p = nullptr; }); });
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(db__token_find(q.h, 101), nullptr);
    // A token that is not live fails the call with 1.
    EXPECT_EQ(
        q.call(db::call_kind::free,
               [&](auto) { db::scan_by_token<int>(q.h, 101, [&](int**) { ADD_FAILURE(); }); }),
        DB_FAILED);
}

TEST_F(Tokens, AbandoningAScanClosesItsCursor) {
    closed.clear();
    db_cursor* c = db__cursor_create(q.h, 0);
    c->close = close_outer;
    const std::uint32_t t = db__token_new(q.h, c);
    // Abandoning closes the cursor through its hook and retires the token in one go. A second
    // abandon finds no live token and fails, so the hook does not run twice.
    EXPECT_EQ(q.call(db::call_kind::free, [&](auto) { db__token_abandon(q.h, t); }), DB_OK);
    EXPECT_EQ(closed, (std::vector<std::string>{"outer"}));
    EXPECT_EQ(db__token_find(q.h, t), nullptr);
    EXPECT_EQ(q.call(db::call_kind::free, [&](auto) { db__token_abandon(q.h, t); }), DB_FAILED);
}

}  // namespace
