// The payload operations that read a qib, on fixture qibs at feature levels
// 6, 7 and 8: the order of an entry by replica and id (and an entry gone
// from the log), the check before a replay logs an entry of its own, and
// file statuses and ACLs put into payload form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "broker_env.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "ks/credutl_sid.h"
#include "ks/trace.h"
#include "map/map_fixture.h"
#include "qib/map_modes.h"
#include "qib/oplog.h"
#include "qib/replica.h"
#include "tbs/acl.h"
#include "tbs/status.h"

namespace {

using qib_build::InfoTest;

class OplogQib : public InfoTest {
protected:
    // This replica with n entries of its own in the log; their orders.
    void grow_log(int n) {
        self = b().this_replica(0);
        ASSERT_EQ(b().q().update([&, dbh = b().q().h](auto) {
            for (int i = 0; i < n; ++i) {
                db_oplog_entry_t e{};
                e.replica = self;
                char payload[] = "x";
                e.payload = payload;
                e.payload_len = 1;
                qib_oplog_order_t o = 0;
                if (int r = db_oplog_append_entry(dbh, &e, &o); r != DB_OK) return r;
                orders.push_back(o);
            }
            return DB_OK;
        }),
                  DB_OK);
    }
    tbs_dbid_t self = 0;
    std::vector<qib_oplog_order_t> orders;
};

TEST_P(OplogQib, OrderOfAnEntryByReplicaAndId) {
    grow_log(3);
    ASSERT_EQ(b().q().update(
                  [&, dbh = b().q().h](auto) { return db_oplog_delete_entries(dbh, &orders[0], 1); }),
              DB_OK);
    open_handle();
    qib_oplog_order_t o = 0;
    EXPECT_EQ(oplog_id_to_order(h, self, 2, &o), 0);
    EXPECT_EQ(o, orders[1]);
    EXPECT_EQ(oplog_id_to_order(h, self, 3, &o), 0);
    EXPECT_EQ(o, orders[2]);
    // Scrubbed, and never logged: quiet 1002, the order left alone.
    o = 77;
    EXPECT_EQ(oplog_id_to_order(h, self, 1, &o), TBS_ST_NOT_FOUND);
    EXPECT_EQ(oplog_id_to_order(h, self, 9, &o), TBS_ST_NOT_FOUND);
    EXPECT_EQ(o, 77u);
    expect_clean();
}

TEST_P(OplogQib, AReplayLogsOnlyTheAcknowledgementOfARestoredReplica) {
    grow_log(0);
    open_handle();
    const tbs_oid_t exporter = map_test::uuid_n(0x77);
    ASSERT_EQ(map_set_replay(h, 1, &exporter), 0);
    struct store_case {
        qib_oplog_op_t op;
        bool awaiting, repairing;
        tbs_status_t st;
        const char* named;  // the operation the refusal names
    };
    const store_case cases[] = {
        {57, false, false, 0, nullptr},
        {57, true, false, TBS_ST_ERROR, "ackrestorereplica"},
        {44, false, false, TBS_ST_ERROR, "mklabel"},
        {44, true, true, 0, nullptr},
        {57, true, true, 0, nullptr},
    };
    for (const store_case& c : cases) {
        grow([&] {
            ASSERT_EQ(b().q().update([&, dbh = b().q().h](auto) {
                return db_obj_set_info(dbh, self, c.awaiting ? REPLICA_FLAG_AWAITING_RECOVERY : 0);
            }),
                      DB_OK);
        });
        ASSERT_EQ(map_set_repair(h, c.repairing ? 1 : 0, &exporter), 0);
        tbs_dbid_t me = 0;
        const std::size_t logged = error_log().size();
        ::testing::internal::CaptureStderr();
        const tbs_status_t st = oplog_ok_to_store_new_entry(h, c.op, nullptr, &me);
        ::testing::internal::GetCapturedStderr();
        // The refusal is an internal error: it goes to the error log.
        const std::string err = error_log().substr(logged);
        EXPECT_EQ(st, c.st) << c.op << " " << c.awaiting << c.repairing;
        if (c.named != nullptr) {
            EXPECT_NE(err.find("Can not store a _new_ oplog entry during replay."), std::string::npos)
                << err;
            EXPECT_NE(err.find(std::string("\"") + c.named + "\""), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        if (c.op == 57 && !c.repairing) {
            EXPECT_EQ(me, self);
        }
        ASSERT_EQ(map_set_repair(h, 0, &exporter), 0);
    }
    ASSERT_EQ(map_set_replay(h, 0, nullptr), 0);
    expect_clean();
}

TEST_P(OplogQib, AFileStatusForAPayloadKeepsAllButTheIdentities) {
    grow_log(0);
    open_handle();
    tbs_fstat_db_t in{};
    in.kind = 1;
    in.mode = 0100640;
    in.nlink = 2;
    in.size = 0x123456789LL;
    in.node = 42;
    in.times[2] = tbs_timeval_t{1600000000, 7};
    in.owner.type = 1;
    in.owner.length = 6;
    in.owner.value[0] = 0x55;
    in.group.type = 1;
    in.group.length = 6;
    in.group.value[0] = 0x66;
    tbs_fstat_db_t out{};
    ASSERT_EQ(oplog_set_fstat_db(h, &in, 0, &out), 0);
    EXPECT_EQ(out.kind, 1u);
    EXPECT_EQ(out.mode, 0100640u);
    EXPECT_EQ(out.nlink, 2u);
    EXPECT_EQ(out.size, 0x123456789LL);
    EXPECT_EQ(out.node, 42u);
    EXPECT_EQ(out.times[2].tv_sec, 1600000000);
    EXPECT_EQ(out.times[2].tv_usec, 7);
    EXPECT_EQ(std::memcmp(&out.owner, &CREDUTL_SID_NOBODY, sizeof out.owner), 0);
    EXPECT_EQ(std::memcmp(&out.group, &CREDUTL_SID_NOBODY, sizeof out.group), 0);
    // The 32-bit form holds sizes up to 2^32 - 1 only.
    tbs_fstat_t narrow{};
    EXPECT_EQ(oplog_set_fstat(h, &in, 0, &narrow), 1077);
    in.size = 0x100000000LL;
    EXPECT_EQ(oplog_set_fstat(h, &in, 0, &narrow), 1077);
    in.size = 0xffffffffLL;
    ASSERT_EQ(oplog_set_fstat(h, &in, 0, &narrow), 0);
    EXPECT_EQ(narrow.mode, 0100640u);
    EXPECT_EQ(narrow.nlink, 2u);
    EXPECT_EQ(narrow.size, 0xffffffffu);

    // Bad arguments: 1072, nothing written.
    EXPECT_EQ(oplog_set_fstat_db(nullptr, &in, 0, &out), TBS_ST_EINVAL);
    EXPECT_EQ(oplog_set_fstat_db(h, nullptr, 0, &out), TBS_ST_EINVAL);
    EXPECT_EQ(oplog_set_fstat_db(h, &in, 0, nullptr), TBS_ST_EINVAL);
    qib_oplog_obj_acl_t acl_out{};
    EXPECT_EQ(oplog_set_obj_acl(h, nullptr, &acl_out), TBS_ST_EINVAL);
    // A null ACL converts to a null ACL, the meta-type copied.
    const qib_oplog_obj_acl_t none{5, nullptr};
    ASSERT_EQ(oplog_set_obj_acl(h, &none, &acl_out), 0);
    EXPECT_EQ(acl_out.mtype, 5);
    EXPECT_EQ(acl_out.acl, nullptr);
    expect_clean();
}

// For the replicas of this qib's own credentials domain the payload form
// keeps the owner's and group's identities as they are, and an ACL's
// entries; only the form for no replica (without the flag) hides them.
TEST_P(OplogQib, TheFormForOtherReplicasKeepsTheIdentities) {
    grow_log(0);
    open_handle();
    credutl_sid_credentials_t me{};
    credutl_get_sid_credentials(&me);
    tbs_fstat_db_t in{};
    in.kind = 1;
    in.mode = 0100644;
    in.size = 77;
    in.owner = me.user_sid;
    in.group = me.group_sid;
    tbs_fstat_db_t out{};
    ASSERT_EQ(oplog_set_fstat_db(h, &in, 1, &out), 0);
    EXPECT_EQ(std::memcmp(&out.owner, &me.user_sid, sizeof out.owner), 0);
    EXPECT_EQ(std::memcmp(&out.group, &me.group_sid, sizeof out.group), 0);
    EXPECT_EQ(out.size, 77);
    EXPECT_EQ(out.mode, 0100644u);
    tbs_fstat_t narrow{};
    // Each conversion traces its own name.
    imsg_set_trace_verbosity(3);
    imsg_set_trace_subsys("qib/oplog");
    capture();
    ASSERT_EQ(oplog_set_fstat(h, &in, 1, &narrow), 0);
    const std::string traced = captured();
    imsg_set_trace_verbosity(0);
    imsg_set_trace_subsys(nullptr);
    EXPECT_NE(traced.find("oplog_set_fstat called"), std::string::npos) << traced;
    EXPECT_EQ(narrow.size, 77u);

    tbs_sid_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_sid_acl_create(&acl), 0);
    tbs_sid_acl_id_t u{};
    u.kind = TBS_ACL_ID_KIND_USER;
    u.sid = me.user_sid;
    tbs_sid_acl_id_t g{};
    g.kind = TBS_ACL_ID_KIND_GROUP;
    g.sid = me.group_sid;
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &u, TBS_ACL_PERM_DELETE), 0);
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &g, TBS_ACL_PERM_ACL_WRITE), 0);
    const qib_oplog_obj_acl_t obj{9, acl};
    qib_oplog_obj_acl_t obj_out{};
    ASSERT_EQ(oplog_set_obj_acl(h, &obj, &obj_out), 0);
    EXPECT_EQ(obj_out.mtype, 9);
    ASSERT_NE(obj_out.acl, nullptr);
    EXPECT_NE(obj_out.acl, acl);
    EXPECT_EQ(tbs_sid_acl_cmp_acl(&acl, &obj_out.acl), 1);
    tbs_sid_acl_free(&obj_out.acl);
    tbs_sid_acl_free(&acl);

    // A role map: a none map converts to none; a none output is refused.
    tbs_rolemap_acl_h_t map_out = reinterpret_cast<tbs_rolemap_acl_h_t>(&in);
    ASSERT_EQ(oplog_set_rolemap_acl(h, nullptr, &map_out), 0);
    EXPECT_EQ(map_out, nullptr);
    EXPECT_EQ(oplog_set_rolemap_acl(h, nullptr, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(oplog_set_rolemap_acl(nullptr, nullptr, &map_out), TBS_ST_EINVAL);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, OplogQib, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
