// Replica records on fixture qibs at feature levels 6, 7 and 8: the record
// in both areas, epoch rows (this replica's own entry added), single
// entries from the right row, export rows and times through the cursor,
// feature levels, the state flags, switching replication off, the replay
// check for deleted replicas, and a branch's master and latest version.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "broker_env.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "map/map_fixture.h"
#include "qib/map_modes.h"
#include "qib/obj_master.h"
#include "qib/replica.h"
#include "tbs/status.h"

namespace {

using qib_build::InfoTest;

// Fixture for the tests below. The setters write straight to the database through the builder, so
// tests call them before open_handle or, once the handle is open, inside grow. row_of goes through
// h and so needs the open handle.
class Replicas : public InfoTest {
protected:
    // This replica, two peers; this replica's log has handed out id 3.
    void grow_family() {
        self = b().this_replica(0);
        peer = b().object(24, "peer");
        other = b().object(24, "other");
        b().q().update([&, dbh = b().q().h](auto) {
            // Three one-byte entries, all by self, bring the last id of this replica's log to 3.
            // The tests expect that 3 for self although no set_row call stores it.
            for (int i = 0; i < 3; ++i) {
                db_oplog_entry_t e{};
                e.replica = self;
                char payload[] = "x";
                e.payload = payload;
                e.payload_len = 1;
                qib_oplog_order_t o = 0;
                if (int r = db_oplog_append_entry(dbh, &e, &o); r != DB_OK) return r;
            }
            return DB_OK;
        });
    }
    // Records in the row of "of" that "who" is known up to id. A call writes one entry, so a row
    // with two entries takes two calls.
    void set_row(tbs_dbid_t of, tbs_dbid_t who, qib_oplog_id_t id) {
        const qib_epoch_row_entry_t e{who, id};
        ASSERT_EQ(b().q().update(
                      [&, dbh = b().q().h](auto) { return db_replica_set_epoch_row_entry(dbh, of, &e); }),
                  DB_OK);
    }
    // Writes the whole info word rather than adding bits: in the flag cases 0x400 follows 0x200,
    // and the earlier bit must be gone.
    void set_flags(tbs_dbid_t obj, std::uint32_t info) {
        ASSERT_EQ(b().q().update([&, dbh = b().q().h](auto) { return db_obj_set_info(dbh, obj, info); }),
                  DB_OK);
    }
    // Copies the row into a vector and frees the heap row at once, so callers own nothing. It uses
    // EXPECT because gtest's ASSERT macros need a function that returns void.
    std::vector<qib_epoch_row_entry_t> row_of(tbs_dbid_t r) {
        qib_epoch_row_entry_t* row = nullptr;
        int n = -1;
        EXPECT_EQ(replica_get_epoch_row(h, r, STG_AREA_HEAP, &row, &n), 0);
        // A count left at -1 or set to 0 gives an empty vector instead of a bad range.
        std::vector<qib_epoch_row_entry_t> v(row, row + (n > 0 ? n : 0));
        EXPECT_EQ(replica_free_epoch_row(h, r, row), 0);
        return v;
    }
    tbs_dbid_t self = 0, peer = 0, other = 0;
};

// Compares in order, so the position of the added own entry is checked as well as its value.
bool same(const std::vector<qib_epoch_row_entry_t>& got,
          const std::vector<qib_epoch_row_entry_t>& want) {
    // The size check comes first because the loop indexes want by got's length.
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i].replica != want[i].replica || got[i].oplog_id != want[i].oplog_id) return false;
    return true;
}

// Only {self, 3} is added, and at the end, after the two stored entries. The peer's row comes back
// as stored, and a replica with no row gives success with no entries.
TEST_P(Replicas, EpochRowsAddTheOwnEntryToThisReplicasRowOnly) {
    grow_family();
    set_row(self, peer, 7);
    set_row(self, other, 2);
    set_row(peer, self, 1);
    open_handle();
    EXPECT_TRUE(same(row_of(self), {{peer, 7}, {other, 2}, {self, 3}}));
    EXPECT_TRUE(same(row_of(peer), {{self, 1}}));
    EXPECT_TRUE(row_of(other).empty());

    // In an area the row is the area's: nothing to free one by one.
    stg_area area = stg_create_area(256);
    qib_epoch_row_entry_t* row = nullptr;
    int n = 0;
    ASSERT_EQ(replica_get_epoch_row(h, self, area, &row, &n), 0);
    EXPECT_EQ(n, 3);
    // The third entry is the added one, so it too must fit the area's row. It is read before
    // stg_free_area, which takes the row with it.
    EXPECT_EQ(row[2].replica, self);
    stg_free_area(area, 0);

    // Not a replica: the object check, nothing handed out.
    row = reinterpret_cast<qib_epoch_row_entry_t*>(1);
    // The count 9 and the non-null pointer are marks: the checks for null and 0 pass only if the
    // failing call itself resets both outputs.
    n = 9;
    EXPECT_EQ(replica_get_epoch_row(h, repository, STG_AREA_HEAP, &row, &n), TBS_ST_ERROR);
    EXPECT_EQ(row, nullptr);
    EXPECT_EQ(n, 0);
    expect_clean();
}

// For a pair r, o the source depends on the pair: this replica's log if both are self, self's row
// if r asks about itself, and otherwise r's own row.
TEST_P(Replicas, OneEntryComesFromTheRowThatKnowsIt) {
    grow_family();
    set_row(self, peer, 7);
    set_row(peer, other, 4);
    set_row(peer, peer, 99);  // the peer's own word on itself is not asked
    open_handle();
    struct want {
        tbs_dbid_t r, o;
        tbs_status_t st;
        qib_oplog_id_t id;
    };
    // Columns are the replica asked, the replica asked about, the status and the id. For {peer,
    // peer} the answer is 7 from self's row, not the 99 stored in the peer's. {self, other} finds
    // nothing because self's row holds only the peer, and {other, peer} because other has no row.
    const want cases[] = {
        {self, self, 0, 3},                   // this replica's log
        {peer, peer, 0, 7},                   // what this replica knows of the peer
        {peer, other, 0, 4},                  // the peer's row
        {self, other, TBS_ST_NOT_FOUND, 0},   // none: quiet 1002
        {other, peer, TBS_ST_NOT_FOUND, 0},
    };
    for (const want& c : cases) {
        qib_epoch_row_entry_t e{};
        EXPECT_EQ(replica_get_epoch_row_entry(h, c.r, c.o, &e), c.st) << c.r << "/" << c.o;
        // The entry is compared only on success; for a pair not found the status alone counts.
        if (c.st == 0) {
            EXPECT_EQ(e.replica, c.o);
            EXPECT_EQ(e.oplog_id, c.id) << c.r << "/" << c.o;
        }
    }
    expect_clean();
}

// Export rows are kept per replica and time, and are read here in two ways: one row by its exact
// time, then the list of times in batches.
TEST_P(Replicas, ExportTimesEndWithACallThatFreesTheCursor) {
    grow_family();
    const qib_epoch_row_entry_t at10[] = {{peer, 5}, {other, 6}};
    const qib_epoch_row_entry_t at20[] = {{peer, 8}};
    ASSERT_EQ(b().q().update([&, dbh = b().q().h](auto) {
        // Time 20 is stored before time 10, so the expected {10, 20} shows the order of the scan
        // and not that of the writes.
        if (int r = db_replica_set_exprt_row(dbh, peer, 20, 1, at20); r != DB_OK) return r;
        return db_replica_set_exprt_row(dbh, peer, 10, 2, at10);
    }),
              DB_OK);
    open_handle();
    qib_epoch_row_entry_t* row = nullptr;
    int n = 0;
    ASSERT_EQ(replica_get_export_row(h, peer, 10, &row, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(row[1].replica, other);
    EXPECT_EQ(row[1].oplog_id, 6u);
    // Unlike replica_free_epoch_row, this free also takes the row's count.
    EXPECT_EQ(replica_free_export_row(h, peer, row, n), 0);

    qib_cursor_h_t cursor = nullptr;
    std::vector<std::int32_t> seen;
    int calls = 0;
    // A null cursor starts the scan and a null cursor ends it. With room for one time per call, 10
    // and 20 take two calls, and a further call is needed to bring the cursor back to null.
    do {
        std::int32_t t[1];
        int got = -1;
        ASSERT_EQ(replica_next_export_times(h, peer, &cursor, 1, t, &got), 0);
        // Times count only while the cursor is still set; the call that clears it ends the scan
        // and its batch is not read.
        if (cursor != nullptr) seen.insert(seen.end(), t, t + got);
        // Stops the test after a few rounds if the cursor never comes back null.
        ASSERT_LT(++calls, 10);
    } while (cursor != nullptr);
    EXPECT_EQ(seen, (std::vector<std::int32_t>{10, 20}));
    expect_clean();
}

TEST_P(Replicas, FeatureLevelAndStateFlags) {
    grow_family();
    // Feature levels are values of the attribute type of that name.
    b().attr_type("FeatureLevel");
    ASSERT_EQ(b().q().update(
                  [&, dbh = b().q().h](auto) { return db_replica_raise_feature_level(dbh, peer, 5); }),
              DB_OK);
    open_handle();
    std::int32_t level = 0;
    EXPECT_EQ(replica_get_feature_level(h, peer, &level), 0);
    EXPECT_EQ(level, 5);
    EXPECT_EQ(replica_get_feature_level(h, other, &level), 0);
    // The variable still holds 5 from the peer, so -1 must have been written by this call: it
    // stands for a replica whose level was never raised.
    EXPECT_EQ(level, -1);

    struct flag_case {
        std::uint32_t info;
        int deleted, in_progress, awaiting, connected;
    };
    // One bit per flag: 0x200 in progress, 0x400 deleted, 0x800 awaiting recovery, 0x1000 not
    // connected. The last is inverted, so an info word of 0 reads as connected. 0x1e00 is all four
    // together.
    const flag_case cases[] = {
        {0, 0, 0, 0, 1},        {0x200, 0, 1, 0, 1},   {0x400, 1, 0, 0, 1},
        {0x800, 0, 0, 1, 1},    {0x1000, 0, 0, 0, 0},  {0x1e00, 1, 1, 1, 0},
    };
    for (const flag_case& c : cases) {
        grow([&] { set_flags(peer, c.info); });
        int f = -1;
        EXPECT_EQ(replica_is_deleted(h, peer, &f), 0);
        EXPECT_EQ(f, c.deleted) << std::hex << c.info;
        EXPECT_EQ(replica_delete_is_inprogress(h, peer, &f), 0);
        EXPECT_EQ(f, c.in_progress) << std::hex << c.info;
        EXPECT_EQ(replica_is_awaiting_recovery(h, peer, &f), 0);
        EXPECT_EQ(f, c.awaiting) << std::hex << c.info;
        EXPECT_EQ(replica_is_connected(h, peer, &f), 0);
        EXPECT_EQ(f, c.connected) << std::hex << c.info;
    }
    int f = -1;
    // The repository object is not a replica, so the call fails, and it still sets the flag from
    // -1 to 0.
    EXPECT_EQ(replica_is_deleted(h, repository, &f), TBS_ST_ERROR);
    EXPECT_EQ(f, 0);
    expect_clean();
}

// The second argument names a replica to leave out of the check, or 0 for none. Any other replica
// besides this one that is not deleted forbids switching off.
TEST_P(Replicas, ReplicationMaySwitchOffWhenEveryOtherReplicaIsDeleted) {
    self = b().this_replica(0);
    open_handle();
    int allowed = -1;
    EXPECT_EQ(replica_disable_is_allowed(h, 0, &allowed), 0);
    EXPECT_EQ(allowed, 1);  // this replica alone
    // With three more deleted replicas than a batch holds, the scan has to go on past its first
    // batch to see them all.
    grow([&] {
        peer = b().object(24, "peer");
        // More replicas than one batch of the scan, all deleted but peer.
        for (int i = 0; i < REPLICA_DISABLE_SCAN_BATCH + 3; ++i)
            set_flags(b().object(24, "gone" + std::to_string(i)), REPLICA_FLAG_DELETED);
    });
    EXPECT_EQ(replica_disable_is_allowed(h, 0, &allowed), 0);
    EXPECT_EQ(allowed, 0);
    // The peer is the only live one left, so leaving it out turns the answer from 0 to 1.
    EXPECT_EQ(replica_disable_is_allowed(h, peer, &allowed), 0);
    EXPECT_EQ(allowed, 1);
    grow([&] { set_flags(peer, REPLICA_FLAG_DELETED); });
    EXPECT_EQ(replica_disable_is_allowed(h, 0, &allowed), 0);
    EXPECT_EQ(allowed, 1);
    expect_clean();
}

TEST_P(Replicas, ReplayOfADeletedReplicaFollowsTheQibsSwitch) {
    grow_family();
    set_flags(peer, REPLICA_FLAG_DELETED);
    open_handle();
    struct replay_case {
        tbs_dbid_t who;
        bool replaying, qib_allows;
        tbs_status_t st;
        const char* message;  // on stderr, or "" for none
    };
    // The qib's switch matters only during a replay: with replaying off the deleted peer is
    // refused even though the qib allows it. A replica that is not deleted passes silently either
    // way.
    const replay_case cases[] = {
        {other, false, false, 0, ""},
        {other, true, false, 0, ""},
        {peer, false, true, TBS_ST_ERROR, "Replica has been deleted."},
        {peer, true, false, TBS_ST_ERROR,
         "Importing oplog(s) from a deleted replica \"peer\" is not allowed."},
        {peer, true, true, 0, "Replaying operation from deleted replica \"peer\""},
    };
    for (const replay_case& c : cases) {
        // The switch is a bit in the repository object's info word, written anew for each case so
        // that no case inherits it.
        grow([&] { set_flags(repository, c.qib_allows ? REPLICA_QIB_FLAG_REPLAY_DELETED : 0); });
        ASSERT_EQ(map_set_replay(h, c.replaying ? 1 : 0, nullptr), 0);
        ::testing::internal::CaptureStderr();
        const tbs_status_t st = replica_ensure_not_removed(h, c.who);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(st, c.st) << c.message;
        // An empty message demands that stderr stayed empty; otherwise finding the text somewhere
        // in the output is enough.
        if (*c.message == '\0')
            EXPECT_EQ(err, "");
        else
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // Replay mode belongs to the handle and would last into the next case's grow and the final
        // check.
        ASSERT_EQ(map_set_replay(h, 0, nullptr), 0);
    }
    expect_clean();
}

TEST_P(Replicas, TheRecordInTheHeapAndInAnArea) {
    grow_family();
    qib_replica_info_t stored{const_cast<char*>("west coast"), 1234};
    ASSERT_EQ(b().q().update([&, dbh = b().q().h](auto) { return db_replica_set_info(dbh, peer, &stored); }),
              DB_OK);
    open_handle();
    qib_replica_info_t info{};
    qib_wndx_preserve_t mode = -1;
    ASSERT_EQ(replica_get_info(h, peer, STG_AREA_HEAP, &info, &mode), 0);
    EXPECT_STREQ(info.name, "west coast");
    EXPECT_EQ(info.time, 1234);
    // A heap record is released by this call, which also nulls the name, so the same info can be
    // filled again below. The area's record is released with its area instead.
    EXPECT_EQ(replica_free_info(h, &info), 0);
    EXPECT_EQ(info.name, nullptr);

    stg_area area = stg_create_area(256);
    ASSERT_EQ(replica_get_info(h, peer, area, &info, &mode), 0);
    EXPECT_STREQ(info.name, "west coast");
    stg_free_area(area, 0);
    expect_clean();
}

TEST_P(Replicas, ABranchsMasterAndLatestVersionFillOnlyWhatIsAsked) {
    const qib_build::tree t = qib_build::standard_tree(b());
    self = b().this_replica(0);
    open_handle();
    tbs_dbid_t me = 0, master = 0, latest = 0;
    // The 1 asks for the latest version too. Dbids passed in as 0 are filled: me becomes this
    // replica and master must agree with obj_get_master.
    ASSERT_EQ(replica_get_rep_and_latest_ver_info(h, 1, t.main, &me, &master, &latest), 0);
    EXPECT_EQ(me, self);
    tbs_dbid_t branch_master = 0;
    ASSERT_EQ(obj_get_master(h, t.main, 0, &branch_master), 0);
    EXPECT_EQ(master, branch_master);
    // The checked-out /main/5 is not the branch's latest version.
    EXPECT_EQ(latest, t.mainv[4]);
    // Given dbids stay; the latest version is not read unless asked.
    tbs_dbid_t given = 77, none = 0;
    master = 0;
    // With 0 as the second argument latest stays 0, and the 77 passed in is kept although it names
    // no replica here.
    ASSERT_EQ(replica_get_rep_and_latest_ver_info(h, 0, t.dev, &given, &master, &none), 0);
    EXPECT_EQ(given, 77u);
    EXPECT_EQ(none, 0u);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, Replicas, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
