// The order of an entry known by its replica and id, and the check that
// guards storing a new entry while replicated operations are replayed.
#include "common/info_frame.h"
#include "db/db_admin.h"
#include "ks/pfm.h"
#include "oplog_internal.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/obj.h"
#include "qib/replica.h"
#include "qib/utl.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

// Looks up the order of an operation log entry within a read frame, and decides whether a new
// entry may be logged during a replay. The two functions share no state. The lookup reports a
// missing entry as an ordinary outcome, while the guard logs each refusal once its assertions have
// passed.
constexpr const char* source = "lib/qib/src/oplog/oplog.cpp";
// The acknowledgement of a restored replica: the one operation a replay
// may log of its own.
constexpr qib_oplog_op_t op_ackrestorereplica = 57;

}  // namespace

// The caller's order is written only on full success; after a failure or a missing entry it keeps
// its old value.
tbs_status_t oplog_id_to_order(qibinfo* qibh, tbs_dbid_t replica, qib_oplog_id_t id,
                               qib_oplog_order_t* order) {
    qib_info::read_frame f(qibh, OPLOG_SUBSYS, "oplog_id_to_order", source);
    if (order == nullptr) {
        qib_info::called(OPLOG_SUBSYS, "oplog_id_to_order");
        return f.bad_args(__LINE__, TBS_ST_EINVAL);
    }
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    qib_oplog_order_t got = 0, start = 0;
    const int r = db_oplog_find_entry(f.dbh(), replica, id, &got, &start);
    if (r == DB_NOT_FOUND) {
        if (qib_query::tracing(OPLOG_SUBSYS, 2))
            imsg_print_shared(IMSG_TRACE, OPLOG_SUBSYS, &_oplog_qib_msg_table, OPLOG_MSG_SCRUBBED,
                              static_cast<unsigned long>(replica),
                              static_cast<unsigned long>(id));
        // A missing entry is no database failure, so the frame ends normally; if that ending
        // fails, its status is returned in place of TBS_ST_NOT_FOUND.
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        return TBS_ST_NOT_FOUND;
    }
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *order = got;
    return TBS_STATUS_OK;
}

// During a repair any operation passes. Otherwise only op_ackrestorereplica does, and only if this
// replica is not flagged as awaiting recovery.
tbs_status_t oplog_ok_to_store_new_entry(qibinfo* qibh, qib_oplog_op_t op,
                                         const qib_oplog_ent_t* ent, tbs_dbid_t* this_replica) {
    // Callers ask only while replaying and with no entry in hand.
    if (!map_is_replaying(qibh)) pfm_assert_fail("map_is_replaying (qibh)", __FILE__, __LINE__);
    if (ent != nullptr) pfm_assert_fail("oplog_ent_p == NULL", __FILE__, __LINE__);
    qib_query::frame f(qibh, OPLOG_SUBSYS, "oplog_ok_to_store_new_entry", source);
    qib_query::called(OPLOG_SUBSYS, "oplog_ok_to_store_new_entry");
    // Each refusal goes through here, so the log names the operation and the frame is closed with
    // the same status that is returned.
    const auto refuse = [&](tbs_status_t st, int line) {
        tbs_log_int_error(OPLOG_SUBSYS, &_oplog_qib_msg_table, OPLOG_MSG_NEW_ENTRY_IN_REPLAY,
                          __FILE__, line, nullptr, utl_oplog_op_to_str(op));
        return f.fail(st, line);
    };
    tbs_status_t st = f.start();
    if (st != TBS_STATUS_OK) return refuse(st, __LINE__);
    if (!map_is_repairing(qibh)) {
        if (op != op_ackrestorereplica) return refuse(TBS_ST_ERROR, __LINE__);
        // this_replica works both ways: a nonzero value saves the lookup, while 0 has it looked up
        // and written back for the caller. A null pointer means a lookup with nothing handed back.
        tbs_dbid_t self = this_replica != nullptr ? *this_replica : 0;
        if (self == 0 && (st = map_get_wk_obj(qibh, REPLICA_WK_THIS, &self)) != TBS_STATUS_OK)
            return refuse(st, __LINE__);
        if (this_replica != nullptr) *this_replica = self;
        int awaiting = 0;
        if ((st = obj_get_flag(qibh, self, REPLICA_FLAG_AWAITING_RECOVERY, &awaiting)) !=
            TBS_STATUS_OK)
            return refuse(st, __LINE__);
        // A replica still awaiting recovery may not log its acknowledgement yet.
        if (awaiting != 0) return refuse(TBS_ST_ERROR, __LINE__);
    }
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return refuse(st, __LINE__);
    return TBS_STATUS_OK;
}
