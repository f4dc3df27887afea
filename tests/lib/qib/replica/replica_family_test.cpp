// The replication layer on a family of replica databases: each one's log
// read for each peer with the peer's own epoch row as the filter (what the
// peer lacks, in order, nothing it has), the gap check where a restored
// replica asks for entries its exporter has scrubbed, peek and brief
// readings, the configuration records of derived-object checkins described
// once per call, wide epoch
// rows with their times, whether replication may be switched off, replay
// of a deleted replica's operations, and the store check of a replica
// that awaits recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "broker_env.h"
#include "fixture/replicated_family.h"
#include "map/map_fixture.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/oplog.h"
#include "qib/replica.h"
#include "tbs/status.h"

namespace {

using namespace replicated_family;

bool same(const tbs_oid_t& a, const tbs_oid_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class ReplicaFamily : public FamilyTest {
protected:
    // Replica peer's own epoch row (its own entry included), read in its
    // database and put in the dbids of database reader through the oids.
    std::vector<qib_epoch_row_entry_t> row_for(int peer, int reader) {
        qib_epoch_row_entry_t* row = nullptr;
        int n = 0;
        EXPECT_EQ(replica_get_epoch_row(qibs[peer].h, rep[peer][peer], STG_AREA_HEAP, &row, &n), 0);
        std::vector<qib_epoch_row_entry_t> out;
        for (int k = 0; k < n; ++k) {
            tbs_oid_t o{};
            tbs_dbid_t d = 0;
            EXPECT_EQ(map_obj_get_oid(qibs[peer].h, row[k].replica, &o), 0);
            EXPECT_EQ(map_obj_oid_to_dbid(qibs[reader].h, &o, &d), 0);
            out.push_back({d, row[k].oplog_id});
        }
        EXPECT_EQ(replica_free_epoch_row(qibs[peer].h, rep[peer][peer], row), 0);
        return out;
    }

    // The row database i keeps of south, with south's own last id.
    std::vector<qib_epoch_row_entry_t> south_row(int i) {
        qib_epoch_row_entry_t* row = nullptr;
        int n = 0;
        EXPECT_EQ(replica_get_epoch_row(qibs[i].h, rep[i][SOUTH], STG_AREA_HEAP, &row, &n), 0);
        std::vector<qib_epoch_row_entry_t> out(row, row + n);
        EXPECT_EQ(replica_free_epoch_row(qibs[i].h, rep[i][SOUTH], row), 0);
        EXPECT_EQ(out.size(), 3u);
        out.push_back({rep[i][SOUTH], static_cast<qib_oplog_id_t>(known[SOUTH][SOUTH])});
        return out;
    }

    // The replica index of an oid.
    static int replica_of(const tbs_oid_t& o) {
        for (int j = 0; j < N_REPLICAS; ++j)
            if (same(o, replica_oid(j))) return j;
        return -1;
    }

    // Reads database i's log max at a time with the filter; each entry
    // checked against what the fixture wrote, its trees' first sub-record
    // kinds by (replica, id).  The status of the first failing call.
    struct read_entry {
        int replica, id;
        int sub_kind;  // of the tree's first sub-record; 0 without a tree
    };
    tbs_status_t read(int i, const std::vector<qib_epoch_row_entry_t>& filter, int max,
                      std::vector<read_entry>* got, int brief = 0) {
        std::vector<qib_oplog_ent_t> ents(static_cast<std::size_t>(max));
        std::vector<qib_event_legacy_info_t> evs(static_cast<std::size_t>(max));
        qib_oplog_cursor_t* cursor = nullptr;
        tbs_status_t st = 0;
        for (int guard = 0; guard < 100; ++guard) {
            int n = -1;
            st = oplog_next_entries(qibs[i].h, 0, 0, 0, static_cast<int>(filter.size()),
                                    filter.data(), max, 0, brief, evs.data(), &cursor, ents.data(),
                                    &n);
            if (st != 0) {
                EXPECT_EQ(n, 0);
                EXPECT_EQ(cursor, nullptr);
                break;
            }
            for (int k = 0; k < n; ++k) check(i, ents[static_cast<std::size_t>(k)], got, brief);
            EXPECT_EQ(oplog_free_entries(qibs[i].h, &cursor, n, ents.data()), 0);
            if (n < max) break;
        }
        EXPECT_EQ(oplog_close_cursor(qibs[i].h, &cursor), 0);
        return st;
    }

    // Brief: no event and no tree.
    void check(int i, const qib_oplog_ent_t& e, std::vector<read_entry>* got, int brief = 0) {
        const int j = replica_of(e.replica);
        const int s = static_cast<int>(e.oplog_id);
        ASSERT_GE(j, 0);
        ASSERT_TRUE(s >= 1 && s <= known[j][j]) << s;
        EXPECT_EQ(e.op, op_of(j, s));
        EXPECT_EQ(e.op_time, op_time(j, s));
        const std::vector<char>& p = payload(j, s);
        ASSERT_EQ(e.data_size, p.size());
        EXPECT_EQ(std::memcmp(e.data, p.data(), p.size()), 0);
        const bool gone = brief != 0 || (i == EAST && j == GONE_EVENT_REPLICA && s == GONE_EVENT_ID);
        EXPECT_EQ(e.event_present, gone ? 0 : 1) << comment(j, s);
        if (!gone && e.event != nullptr) {
            EXPECT_EQ(e.event->comment, comment(j, s));
            EXPECT_EQ(e.event->time, op_time(j, s));
        }
        int kind = 0;
        if (op_of(j, s) == 173 && brief == 0) {
            EXPECT_NE(e.cr, nullptr);
            if (e.cr != nullptr && e.cr->n_subcrs == 1) {
                kind = e.cr->subcrs[0].kind;
                if (kind == QIB_OPLOG_SUBCR_OID) {
                    EXPECT_TRUE(same(e.cr->subcrs[0].u.oid, shared_oid));
                }
                if (kind == QIB_OPLOG_SUBCR_CR) {
                    ASSERT_NE(e.cr->subcrs[0].u.cr, nullptr);
                    EXPECT_EQ(e.cr->subcrs[0].u.cr->n_subcrs, 0);
                    ASSERT_EQ(e.cr->subcrs[0].u.cr->n_oids, 1);
                    EXPECT_TRUE(same(e.cr->subcrs[0].u.cr->oids[0], shared_oid));
                }
            }
        } else {
            EXPECT_EQ(e.cr, nullptr);
        }
        got->push_back({j, s, kind});
    }

    // What database i's log holds that the peer lacks, in log order.
    std::vector<std::pair<int, int>> lacked(int i, int peer) const {
        std::vector<std::pair<int, int>> v;
        for (const logged& l : logs[i])
            if (l.id > known[peer][l.replica]) v.emplace_back(l.replica, l.id);
        return v;
    }
    static std::vector<std::pair<int, int>> ids(const std::vector<read_entry>& got) {
        std::vector<std::pair<int, int>> v;
        for (const read_entry& r : got) v.emplace_back(r.replica, r.id);
        return v;
    }
};

TEST_F(ReplicaFamily, EachLogReadForEachPeerHandsOutWhatThePeerLacksInOrder) {
    build_family();
    open_family();
    for (int i = 0; i < N_DATABASES; ++i)
        for (int peer = 0; peer < N_DATABASES; ++peer) {
            if (peer == i || (i == EAST && peer == NORTH)) continue;  // the gap: below
            const std::vector<qib_epoch_row_entry_t> filter = row_for(peer, i);
            ASSERT_EQ(filter.size(), static_cast<std::size_t>(N_REPLICAS));
            for (int max : {1, 3, 64}) {
                std::vector<read_entry> got;
                ASSERT_EQ(read(i, filter, max, &got), 0) << names[i] << " for " << names[peer];
                EXPECT_EQ(ids(got), lacked(i, peer))
                    << names[i] << " for " << names[peer] << " by " << max;
            }
        }
    // Some of it is there to be handed out at all.
    EXPECT_EQ(lacked(EAST, WEST),
              (std::vector<std::pair<int, int>>{{SOUTH, 3}, {EAST, 4}, {EAST, 5}, {EAST, 6}}));
    EXPECT_EQ(lacked(WEST, EAST).size(), 2u);  // north's 3 and 4
    EXPECT_EQ(open_transactions(), 0);
}

TEST_F(ReplicaFamily, ARestoredReplicaAskingForScrubbedEntriesMeetsTheGapCheck) {
    build_family();
    open_family();
    const std::vector<qib_epoch_row_entry_t> filter = row_for(NORTH, EAST);
    std::vector<read_entry> got;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read(EAST, filter, 8, &got), TBS_ST_ERROR);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got.empty());
    // North has east's 1; east's log starts at its 3.  The pairs of west
    // and south find the next id and are not named.
    EXPECT_NE(err.find("Can not find oplog from replica \"east\" with id 1"), std::string::npos)
        << err;
    EXPECT_NE(err.find("First oplog entry from replica \"east\" is 3"), std::string::npos) << err;
    EXPECT_NE(err.find("Gap in oplog entries may indicate missing oplog entries."),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("\"west\""), std::string::npos) << err;
    EXPECT_EQ(err.find("\"south\""), std::string::npos) << err;

    // Without east's pair the rest of the row reads: west's 2 to 5 (its 1
    // scrubbed too, but north has it), south's 2 and 3.
    std::vector<qib_epoch_row_entry_t> rest;
    for (const qib_epoch_row_entry_t& p : filter)
        if (p.replica != rep[EAST][EAST]) rest.push_back(p);
    ASSERT_EQ(read(EAST, rest, 4, &got), 0);
    std::vector<std::pair<int, int>> want;
    for (const std::pair<int, int>& l : lacked(EAST, NORTH))
        if (l.first != EAST) want.push_back(l);
    EXPECT_EQ(ids(got), want);
    EXPECT_EQ(want.size(), 6u);

    // The same row against west's log, which scrubbed nothing.
    ASSERT_EQ(read(WEST, row_for(NORTH, WEST), 4, &got), 0);
    EXPECT_EQ(open_transactions(), 0);
}

TEST_F(ReplicaFamily, TheGapCheckNamesEveryReplicaWhoseNextEntryIsGone) {
    build_family();
    open_family();
    // The row east keeps of south (deleted before it saw west or north),
    // with south's own last id: east's log lacks the next entry of east,
    // west and north alike.
    const std::vector<qib_epoch_row_entry_t> filter = south_row(EAST);
    std::vector<read_entry> got;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read(EAST, filter, 8, &got), TBS_ST_ERROR);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got.empty());
    for (const char* m : {"Can not find oplog from replica \"east\" with id 1",
                          "First oplog entry from replica \"east\" is 3",
                          "Can not find oplog from replica \"west\" with id 0",
                          "First oplog entry from replica \"west\" is 2",
                          "Can not find oplog from replica \"north\" with id 0",
                          "First oplog entry from replica \"north\" is 2"})
        EXPECT_NE(err.find(m), std::string::npos) << m << "\n" << err;
    EXPECT_EQ(err.find("\"south\""), std::string::npos) << err;
    // West's log keeps its first entries: south's row as west has it reads
    // there.
    ASSERT_EQ(read(WEST, south_row(WEST), 4, &got), 0);
    EXPECT_EQ(ids(got), lacked(WEST, SOUTH));
    EXPECT_EQ(got.size(), 11u);
    EXPECT_EQ(open_transactions(), 0);
}

TEST_F(ReplicaFamily, PeekAndBriefReadingsForAPeer) {
    build_family();
    open_family();
    struct peek_case {
        int db, peer;
        int replica, id;  // the first entry the peer lacks
        bool event;
    };
    // East's first for west is south's 3, whose event is gone there.
    const peek_case cases[] = {
        {EAST, WEST, SOUTH, 3, false},
        {WEST, EAST, NORTH, 3, true},
        {NORTH, EAST, NORTH, 3, true},
        {WEST, NORTH, EAST, 2, true},
    };
    for (const peek_case& c : cases) {
        const std::vector<qib_epoch_row_entry_t> filter = row_for(c.peer, c.db);
        qib_oplog_ent_t e[4]{};
        qib_event_legacy_info_t ev[4]{};
        qib_oplog_cursor_t* cursor = nullptr;
        int n = -1;
        ASSERT_EQ(oplog_next_entries(qibs[c.db].h, 0, 0, 0, static_cast<int>(filter.size()),
                                     filter.data(), 4, 1, 0, ev, &cursor, e, &n),
                  0);
        ASSERT_EQ(n, 1) << names[c.db] << " for " << names[c.peer];
        EXPECT_TRUE(same(e[0].replica, replica_oid(c.replica)));
        EXPECT_EQ(e[0].oplog_id, static_cast<qib_oplog_id_t>(c.id));
        EXPECT_EQ(e[0].event_present, c.event ? 1 : 0);
        if (c.event) {
            ASSERT_NE(e[0].event, nullptr);
            EXPECT_EQ(e[0].event->comment, comment(c.replica, c.id));
        }
        EXPECT_EQ(oplog_free_entries(qibs[c.db].h, &cursor, n, e), 0);
        EXPECT_EQ(oplog_close_cursor(qibs[c.db].h, &cursor), 0);
    }
    // Brief: the same entries as a full reading, bare.
    std::vector<read_entry> got;
    ASSERT_EQ(read(EAST, row_for(WEST, EAST), 3, &got, 1), 0);
    EXPECT_EQ(ids(got), lacked(EAST, WEST));
    for (const read_entry& r : got) EXPECT_EQ(r.sub_kind, 0);
    EXPECT_EQ(open_transactions(), 0);
}

TEST_F(ReplicaFamily, SharedSubRecordsAreDescribedOncePerCall) {
    build_family();
    open_family();
    const std::vector<qib_epoch_row_entry_t> filter = row_for(WEST, EAST);
    // Both checkins in one call: the shared record in full, then by oid.
    std::vector<read_entry> got;
    ASSERT_EQ(read(EAST, filter, 16, &got), 0);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2].sub_kind, QIB_OPLOG_SUBCR_CR);
    EXPECT_EQ(got[3].sub_kind, QIB_OPLOG_SUBCR_OID);
    // One entry a call: each call describes it in full again.
    std::vector<read_entry> one;
    ASSERT_EQ(read(EAST, filter, 1, &one), 0);
    ASSERT_EQ(one.size(), 4u);
    EXPECT_EQ(one[2].sub_kind, QIB_OPLOG_SUBCR_CR);
    EXPECT_EQ(one[3].sub_kind, QIB_OPLOG_SUBCR_CR);
    EXPECT_EQ(open_transactions(), 0);
}

TEST_F(ReplicaFamily, WideEpochRowsCarryTheTimesOfTheEntriesHere) {
    build_family();
    open_family();
    struct want {
        int of, replica;
        qib_oplog_id_t id;
        std::int32_t time;
    };
    // In east: its own row (the own entry last in the database's terms);
    // west's row as east has seen it; south's, whose ids are scrubbed or 0.
    const want cases[] = {
        {EAST, WEST, 5, op_time(WEST, 5)},   {EAST, NORTH, 2, op_time(NORTH, 2)},
        {EAST, SOUTH, 3, op_time(SOUTH, 3)}, {EAST, EAST, 6, op_time(EAST, 6)},
        {WEST, EAST, 3, op_time(EAST, 3)},   {WEST, NORTH, 2, op_time(NORTH, 2)},
        {WEST, SOUTH, 2, op_time(SOUTH, 2)}, {SOUTH, EAST, 1, 0},
        {SOUTH, WEST, 0, 0},                 {SOUTH, NORTH, 0, 0},
        {NORTH, EAST, 1, 0},                 {NORTH, WEST, 1, 0},
    };
    std::map<int, std::map<tbs_dbid_t, qib_epoch_row_wide_entry_t>> rows;
    for (int of : {EAST, WEST, SOUTH, NORTH}) {
        qib_epoch_row_wide_entry_t* row = nullptr;
        int n = 0;
        ASSERT_EQ(replica_get_wide_epoch_row(qibs[EAST].h, rep[EAST][of], STG_AREA_HEAP, &row, &n),
                  0);
        EXPECT_EQ(n, of == EAST ? N_REPLICAS : N_REPLICAS - 1) << names[of];
        for (int k = 0; k < n; ++k) rows[of][row[k].replica] = row[k];
        EXPECT_EQ(replica_free_wide_epoch_row(qibs[EAST].h, rep[EAST][of], row), 0);
    }
    for (const want& c : cases) {
        const auto& row = rows[c.of];
        auto it = row.find(rep[EAST][c.replica]);
        ASSERT_NE(it, row.end()) << names[c.of] << "/" << names[c.replica];
        EXPECT_EQ(it->second.oplog_id, c.id) << names[c.of] << "/" << names[c.replica];
        EXPECT_EQ(it->second.time, c.time) << names[c.of] << "/" << names[c.replica];
    }
    // In north the restored row: its own entry is its own last id, 4.
    qib_epoch_row_wide_entry_t* row = nullptr;
    int n = 0;
    ASSERT_EQ(replica_get_wide_epoch_row(qibs[NORTH].h, rep[NORTH][NORTH], STG_AREA_HEAP, &row, &n),
              0);
    ASSERT_EQ(n, N_REPLICAS);
    EXPECT_EQ(row[n - 1].replica, rep[NORTH][NORTH]);
    EXPECT_EQ(row[n - 1].oplog_id, 4u);
    EXPECT_EQ(row[n - 1].time, op_time(NORTH, 4));
    EXPECT_EQ(replica_free_wide_epoch_row(qibs[NORTH].h, rep[NORTH][NORTH], row), 0);
    EXPECT_EQ(open_transactions(), 0);
}

TEST_F(ReplicaFamily, ReplicationMaySwitchOffOnlyWhenTheOthersAreDeleted) {
    build_family();
    // North has learnt that west was deleted too.
    set_flags(NORTH, rep[NORTH][WEST], REPLICA_FLAG_DELETED);
    open_family();
    struct disable_case {
        int db, leave_out;  // -1: none
        int allowed;
    };
    const disable_case cases[] = {
        {EAST, -1, 0},    {EAST, WEST, 0}, {EAST, NORTH, 0}, {EAST, SOUTH, 0},
        {NORTH, -1, 0},   {NORTH, EAST, 1}, {NORTH, WEST, 0}, {WEST, NORTH, 0},
    };
    for (const disable_case& c : cases) {
        int allowed = -1;
        const tbs_dbid_t leave = c.leave_out < 0 ? 0 : rep[c.db][c.leave_out];
        EXPECT_EQ(replica_disable_is_allowed(qibs[c.db].h, leave, &allowed), 0);
        EXPECT_EQ(allowed, c.allowed) << names[c.db] << " leaving out " << c.leave_out;
    }
    EXPECT_EQ(open_transactions(), 0);
}

TEST_F(ReplicaFamily, ReplayOfTheDeletedReplicaFollowsEachQibsSwitch) {
    build_family();
    // West lets operations of deleted replicas be replayed; east does not.
    set_flags(WEST, repository[WEST], REPLICA_QIB_FLAG_REPLAY_DELETED);
    open_family();
    struct replay_case {
        int db, who;
        bool replaying;
        tbs_status_t st;
        const char* message;  // on stderr, "" for none
    };
    const replay_case cases[] = {
        {EAST, SOUTH, true, TBS_ST_ERROR,
         "Importing oplog(s) from a deleted replica \"south\" is not allowed."},
        {WEST, SOUTH, true, 0, "Replaying operation from deleted replica \"south\""},
        {WEST, SOUTH, false, TBS_ST_ERROR, "Replica has been deleted."},
        {NORTH, SOUTH, false, TBS_ST_ERROR, "Replica has been deleted."},
        {EAST, WEST, true, 0, ""},
        {NORTH, EAST, true, 0, ""},
    };
    const tbs_oid_t exporter = replica_oid(WEST);
    for (const replay_case& c : cases) {
        qibinfo* h = qibs[c.db].h;
        ASSERT_EQ(map_set_replay(h, c.replaying ? 1 : 0, &exporter), 0);
        ::testing::internal::CaptureStderr();
        const tbs_status_t st = replica_ensure_not_removed(h, rep[c.db][c.who]);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(st, c.st) << names[c.db] << ": " << c.message;
        if (*c.message == '\0')
            EXPECT_EQ(err, "");
        else
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        ASSERT_EQ(map_set_replay(h, 0, nullptr), 0);
    }
    EXPECT_EQ(open_transactions(), 0);
}

TEST_F(ReplicaFamily, TheReplicaAwaitingRecoveryStoresNoAcknowledgementInReplay) {
    build_family();
    open_family();
    int f = -1;
    EXPECT_EQ(replica_is_awaiting_recovery(qibs[NORTH].h, rep[NORTH][NORTH], &f), 0);
    EXPECT_EQ(f, 1);
    EXPECT_EQ(replica_is_awaiting_recovery(qibs[EAST].h, rep[EAST][NORTH], &f), 0);
    EXPECT_EQ(f, 0);  // east has not heard of it

    const tbs_oid_t exporter = replica_oid(EAST);
    struct store_case {
        int db;
        qib_oplog_op_t op;
        bool repairing;
        tbs_status_t st;
        const char* named;  // the operation the refusal names
    };
    const store_case cases[] = {
        {NORTH, 57, false, TBS_ST_ERROR, "ackrestorereplica"},
        {NORTH, 57, true, 0, nullptr},
        {NORTH, 44, true, 0, nullptr},
        {EAST, 57, false, 0, nullptr},
        {EAST, 44, false, TBS_ST_ERROR, "mklabel"},
    };
    for (const store_case& c : cases) {
        qibinfo* h = qibs[c.db].h;
        ASSERT_EQ(map_set_replay(h, 1, &exporter), 0);
        ASSERT_EQ(map_set_repair(h, c.repairing ? 1 : 0, &exporter), 0);
        tbs_dbid_t me = 0;
        const std::size_t logged = error_log().size();
        ::testing::internal::CaptureStderr();
        const tbs_status_t st = oplog_ok_to_store_new_entry(h, c.op, nullptr, &me);
        ::testing::internal::GetCapturedStderr();
        const std::string err = error_log().substr(logged);
        EXPECT_EQ(st, c.st) << names[c.db] << " " << c.op;
        if (c.named != nullptr) {
            EXPECT_NE(err.find("Can not store a _new_ oplog entry during replay."), std::string::npos)
                << err;
            EXPECT_NE(err.find(std::string("\"") + c.named + "\""), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        if (c.op == 57 && !c.repairing) {
            EXPECT_EQ(me, rep[c.db][c.db]);
        }
        ASSERT_EQ(map_set_repair(h, 0, &exporter), 0);
        ASSERT_EQ(map_set_replay(h, 0, nullptr), 0);
    }
    EXPECT_EQ(open_transactions(), 0);
}

}  // namespace

BROKER_ENV_MAIN()
