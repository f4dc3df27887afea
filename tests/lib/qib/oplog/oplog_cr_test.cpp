// Configuration-record trees on fixture qibs at feature levels 6, 7 and 8:
// a shared sub-record described in full once and referred to by oid after,
// a predecessor's tree entered as known, a long chain, and the tree a
// derived-object checkin entry carries through the entry reading.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "broker_env.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "do/do_fixture.h"
#include "oplog/oplog_entry_fixture.h"
#include "ks/hash.h"
#include "ks/stg.h"
#include "qib/oplog.h"
#include "tbs/status.h"

namespace {

using do_test::DoTest;

bool same(const tbs_oid_t& a, const tbs_oid_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// True when the table holds the record's dbid; the oid stored with it is copied out on request. A
// null table knows nothing, and on false *oid is left as it was.
bool known(hash_table* t, tbs_dbid_t cr, tbs_oid_t* oid = nullptr) {
    long* key = nullptr;
    void* data = nullptr;
    if (t == nullptr || hash_int_lookup(t, static_cast<long>(cr), &key, &data) != 1) return false;
    if (oid != nullptr) std::memcpy(oid, data, sizeof *oid);
    return true;
}

// Adds nothing to DoTest; it gives these tests a suite name of their own to instantiate over the
// feature levels.
class CrTrees : public DoTest {};

TEST_P(CrTrees, ASharedSubRecordIsDescribedOnceThenReferredToByOid) {
    const tbs_dbid_t d_leaf = make(9), d_root = make(9);
    const tbs_oid_t leaf_oid = oid_of(d_leaf);
    // The arguments are the oids, two values, the hash pairs and then the sub-records: the 5 comes
    // back below as value1 and the 8 as hash2.
    const tbs_dbid_t leaf = record({leaf_oid}, 5, 6, {{7, 8}});
    const tbs_dbid_t root = record({oid_of(d_root)}, 1, 2, {}, {leaf, leaf});
    open_handle();
    hash_table* table = nullptr;
    qib_oplog_cr_t tree{};
    ASSERT_EQ(oplog_build_cr_info(h, &table, root, &tree), 0);
    EXPECT_EQ(tree.value1, 1u);
    EXPECT_EQ(tree.n_oids, 1);
    ASSERT_EQ(tree.n_subcrs, 2);
    // The kind says which member of the union u is set, so it is asserted before u.cr is followed;
    // going on after a mismatch would read an oid as a pointer.
    ASSERT_EQ(tree.subcrs[0].kind, QIB_OPLOG_SUBCR_CR);
    const qib_oplog_cr_t& full = *tree.subcrs[0].u.cr;
    EXPECT_EQ(full.value1, 5u);
    ASSERT_EQ(full.n_hashes, 1);
    EXPECT_EQ(full.hashes[0].hash2, 8u);
    EXPECT_EQ(full.n_subcrs, 0);
    EXPECT_EQ(full.subcrs, nullptr);
    // The second mention of leaf carries only the oid of its derived object, which is the same oid
    // the table keeps under leaf's dbid.
    ASSERT_EQ(tree.subcrs[1].kind, QIB_OPLOG_SUBCR_OID);
    EXPECT_TRUE(same(tree.subcrs[1].u.oid, leaf_oid));
    tbs_oid_t o{};
    EXPECT_TRUE(known(table, leaf, &o));
    EXPECT_TRUE(same(o, leaf_oid));
    // The root is entered as well as its sub-records, so a later tree built with this table can
    // refer to it too.
    EXPECT_TRUE(known(table, root));
    EXPECT_EQ(oplog_free_cr_info(h, &tree), 0);
    // Freeing empties the tree in place. The table is separate and has to be deleted on its own.
    EXPECT_EQ(tree.subcrs, nullptr);
    hash_delete_ht(&table);
    // A record is required for the forms that keep a tree.
    EXPECT_EQ(oplog_build_cr_info(h, &table, root, nullptr), TBS_ST_EINVAL);
    expect_clean();
}

TEST_P(CrTrees, APredecessorsRecordsAreKnownToTheNewTree) {
    const tbs_dbid_t shared = record({oid_of(make(9))});
    const tbs_dbid_t pred = record({oid_of(make(9))}, 0, 0, {}, {shared});
    const tbs_dbid_t fresh = record({oid_of(make(9))});
    const tbs_dbid_t next = record({oid_of(make(9))}, 0, 0, {}, {shared, fresh});
    open_handle();
    hash_table* table = nullptr;
    // With a null tree the walk only enters pred and shared in the table, so there is no tree to
    // free afterwards.
    ASSERT_EQ(oplog_maybe_build_cr_info_punctuated(h, &table, pred, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(known(table, pred));
    EXPECT_TRUE(known(table, shared));
    qib_oplog_cr_t tree{};
    // The same table goes in again: shared is already there and becomes an oid at its first
    // mention, while fresh is new and is described in full.
    ASSERT_EQ(oplog_build_cr_info(h, &table, next, &tree), 0);
    ASSERT_EQ(tree.n_subcrs, 2);
    EXPECT_EQ(tree.subcrs[0].kind, QIB_OPLOG_SUBCR_OID);
    EXPECT_EQ(tree.subcrs[1].kind, QIB_OPLOG_SUBCR_CR);
    oplog_free_cr_info(h, &tree);
    hash_delete_ht(&table);
    expect_clean();
}

TEST_P(CrTrees, ALongChainIsWalkedWithoutRecursion) {
    constexpr int depth = 300;
    tbs_dbid_t below = record({oid_of(make(9))});
    // Builds from the bottom up: each new record has the previous one as its only sub-record, so
    // below ends as the top of 300 records, one leaf and 299 above it.
    for (int i = 1; i < depth; ++i) below = record({oid_of(make(9))}, 0, 0, {}, {below});
    open_handle();
    hash_table* table = nullptr;
    qib_oplog_cr_t tree{};
    ASSERT_EQ(oplog_build_cr_info(h, &table, below, &tree), 0);
    int levels = 1;
    // Starts at 1 for the root and adds one per step down. The leaf has no sub-records and ends
    // the loop, so 299 steps give 300. The assertion guards the u.cr read in the loop's own step.
    for (const qib_oplog_cr_t* r = &tree; r->n_subcrs == 1; r = r->subcrs[0].u.cr) {
        ASSERT_EQ(r->subcrs[0].kind, QIB_OPLOG_SUBCR_CR);
        ++levels;
    }
    EXPECT_EQ(levels, depth);
    oplog_free_cr_info(h, &tree);
    hash_delete_ht(&table);
    expect_clean();
}

TEST_P(CrTrees, ADerivedObjectCheckinEntryCarriesItsTree) {
    const tbs_dbid_t self = b().this_replica(0);
    const tbs_dbid_t sub = record({oid_of(make(9))});
    const tbs_dbid_t cr = record({oid_of(make(9))}, 0, 0, {}, {sub});
    // A checkin of a derived object with an unknown version: no data
    // version, no predecessor, the entry's own record attached.
    qib_oplog_data_t d{};
    // 173 goes with the checkin_do member of the union, whose ver stays the null oid from the
    // value-initialisation above.
    d.op = 173;
    std::vector<char> payload = oplog_test::encoded(&d);
    ASSERT_FALSE(payload.empty());
    qib_oplog_order_t o = 0;
    // The entry is given its record by dbid and has no event; the tree itself is built when the
    // entry is read.
    ASSERT_EQ(q->update([&](auto) { return oplog_test::append(q->h, self, cr, {}, payload, &o); }),
              DB_OK);
    open_handle();
    qib_oplog_ent_t e[2]{};
    qib_event_legacy_info_t ev[2]{};
    qib_oplog_cursor_t* cursor = nullptr;
    int n = 0;
    ASSERT_EQ(oplog_next_entries(h, 0, 0, 0, 0, nullptr, 2, 0, 0, ev, &cursor, e, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(e[0].op, 173);
    ASSERT_NE(e[0].cr, nullptr);
    ASSERT_EQ(e[0].cr->n_subcrs, 1);
    EXPECT_EQ(e[0].cr->subcrs[0].kind, QIB_OPLOG_SUBCR_CR);
    EXPECT_EQ(oplog_free_entries(h, &cursor, n, e), 0);
    // Freeing the entries also frees the tree attached to each and clears the pointer.
    EXPECT_EQ(e[0].cr, nullptr);
    // Closing resets the cursor to null, so the brief call below begins a new reading at the first
    // entry. With the old cursor it would go on past the only entry.
    EXPECT_EQ(oplog_close_cursor(h, &cursor), 0);
    // Brief: nothing attached.
    ASSERT_EQ(oplog_next_entries(h, 0, 0, 0, 0, nullptr, 2, 0, 1, nullptr, &cursor, e, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(e[0].cr, nullptr);
    EXPECT_EQ(oplog_free_entries(h, &cursor, n, e), 0);
    EXPECT_EQ(oplog_close_cursor(h, &cursor), 0);
    expect_clean();
}

// A derived-object checkin whose version has data here and whose
// predecessor is a derived-object version with a record: what the
// predecessor's tree holds the receiver has, so the entry's tree refers to
// it by oid; without the entry's event nothing is taken as known.
TEST_P(CrTrees, ACheckinsPredecessorTreeIsKnownToTheEntrysTree) {
    const tbs_dbid_t self = b().this_replica(0);
    const tbs_dbid_t main_t = b().brtype("main");
    const tbs_dbid_t wc_t = b().type(13, "wc_binary");
    tbs_dbid_t main = 0;
    const tbs_dbid_t wc = b().element(main_t, 5, "w", wc_t, &main);
    // The predecessor: a derived-object version.
    const tbs_dbid_t pred = b().object(6);
    // Time 50 lies before the 60 given to ver below, which makes pred the version that ver follows
    // on the branch.
    const tbs_timeval_t when{50, 0};
    ASSERT_EQ(q->update([&](auto) { return db_branch_add_ver(q->h, main, pred, &when); }), DB_OK);
    const tbs_dbid_t ver = b().version(main, 60);
    const tbs_dbid_t pools[4] = {0, b().object(12, "src"), b().object(12, "dop2"),
                                 b().object(12, "clt")};
    ASSERT_EQ(q->update([&](auto) { return oplog_test::give_data(q->h, wc_t, wc, pools, ver); }),
              DB_OK);
    const tbs_oid_t shared_oid = oid_of(make(9));
    // The first value marks each record for the checks below: 3 is shared, 4 is fresh and 2 is the
    // entry's own record.
    const tbs_dbid_t shared = record({shared_oid}, 3);
    // The dbid is not kept, since the reading has to find this record through pred, the derived
    // object it lists.
    record({oid_of(pred)}, 1, 0, {}, {shared});
    const tbs_dbid_t fresh = record({oid_of(make(9))}, 4);
    const tbs_dbid_t cr = record({oid_of(make(9))}, 2, 0, {}, {shared, fresh});
    const tbs_dbid_t ev = b().event(b().object(5, "f"), 0, 3, 100, 5, "ann", "dev", "c");
    qib_oplog_data_t d{};
    d.op = 173;
    d.u.checkin_do.ver = oid_of(ver);
    std::vector<char> payload = oplog_test::encoded(&d);
    ASSERT_FALSE(payload.empty());
    // Appends two entries with the same record and payload, first with the event and then without,
    // so the event alone accounts for a difference between their trees.
    for (int with_event = 1; with_event >= 0; --with_event) {
        qib_oplog_order_t o = 0;
        ASSERT_EQ(q->update([&](auto) {
            return oplog_test::append(q->h, self, cr,
                                      with_event != 0 ? std::vector<tbs_dbid_t>{ev}
                                                      : std::vector<tbs_dbid_t>{},
                                      payload, &o);
        }),
                  DB_OK);
    }
    open_handle();
    // Each entry in a reading of its own: the table lives for one reading.
    qib_oplog_cursor_t* cursor = nullptr;
    // The cursor is kept between the calls, so a maximum of 1 gives the first entry and then the
    // second. Read in one call, the second entry could find shared and fresh already entered by
    // the first and show oids for both.
    for (int i = 0; i < 2; ++i) {
        qib_oplog_ent_t e[1]{};
        qib_event_legacy_info_t evs[1]{};
        int n = 0;
        ASSERT_EQ(oplog_next_entries(h, 0, 0, 0, 0, nullptr, 1, 0, 0, evs, &cursor, e, &n), 0);
        ASSERT_EQ(n, 1);
        ASSERT_NE(e[0].cr, nullptr);
        EXPECT_EQ(e[0].cr->value1, 2u);
        ASSERT_EQ(e[0].cr->n_subcrs, 2);
        // With the event, pred's tree was entered first and shared is only referred to. Without it
        // shared is described in full, and its value1 of 3 shows that it is the same record.
        if (i == 0) {
            EXPECT_EQ(e[0].event_present, 1);
            ASSERT_EQ(e[0].cr->subcrs[0].kind, QIB_OPLOG_SUBCR_OID);
            EXPECT_TRUE(same(e[0].cr->subcrs[0].u.oid, shared_oid));
        } else {
            EXPECT_EQ(e[0].event_present, 0);
            ASSERT_EQ(e[0].cr->subcrs[0].kind, QIB_OPLOG_SUBCR_CR);
            EXPECT_EQ(e[0].cr->subcrs[0].u.cr->value1, 3u);
        }
        // fresh is not in pred's tree, so it is in full both times. In the second pass this also
        // shows that nothing was carried over from the first call's table.
        ASSERT_EQ(e[0].cr->subcrs[1].kind, QIB_OPLOG_SUBCR_CR);
        EXPECT_EQ(e[0].cr->subcrs[1].u.cr->value1, 4u);
        EXPECT_EQ(oplog_free_entries(h, &cursor, n, e), 0);
    }
    EXPECT_EQ(oplog_close_cursor(h, &cursor), 0);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, CrTrees, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
