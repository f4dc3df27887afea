// The access check of a request for mastership, judged at the replica
// that masters the object: who masters it, whether the requesting replica
// still stands, the latest version a version stands for, the locks of
// the requesting replica and the object, and the caller.
#include "map/map_internal.h"
#include "ks/imsg.h"
#include "qib/acc.h"
#include "qib/acc_master.h"
#include "qib/acc_msgs.h"
#include "qib/branch.h"
#include "qib/map_cache.h"
#include "qib/obj.h"
#include "qib/obj_master.h"
#include "qib/utl_lock.h"
#include "qib/ver.h"
#include "tbs/status.h"

namespace {

constexpr qib_op_t OP_CHMASTER = 49;
constexpr int WK_THIS_REPLICA = 21;
constexpr tbs_status_t ST_NOT_MASTER = 1041, ST_TRANSFERRED = 1047, ST_NOT_LATEST = 1048;

bool is_version(qib_mtype_t m) {
    return m == 3 || m == 6 || m == 8;
}

}  // namespace

tbs_status_t acc_check_reqmaster(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t replica,
                                 int check_caller, int* deleting, int* deleted, int limit,
                                 tbs_oid_t* oids, int* count) {
    // Cleared before anything can fail, so an early return leaves no stale values in the outputs.
    if (deleting != nullptr) *deleting = 0;
    if (deleted != nullptr) *deleted = 0;
    if (count != nullptr) *count = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    credutl_whole_credentials_t creds{};
    if (map_internal::caller_whole(&creds) != TBS_STATUS_OK) return TBS_ST_ERROR;
    tbs_dbid_t self = 0, master = 0;
    if ((st = map_get_wk_obj(qibh, WK_THIS_REPLICA, &self)) != TBS_STATUS_OK ||
        (st = obj_get_master(qibh, obj, 0, &master)) != TBS_STATUS_OK)
        return st;
    // Tested before the mastership here: a replica that already has the object gets 1047, where
    // the next line would answer 1041.
    if (master == replica) return ST_TRANSFERRED;
    if (master != self) return ST_NOT_MASTER;
    int gone = 0, going = 0;
    if ((st = obj_get_flag(qibh, replica, ACC_REPLICA_DELETED, &gone)) != TBS_STATUS_OK ||
        (st = obj_get_flag(qibh, replica, ACC_REPLICA_DELETING, &going)) != TBS_STATUS_OK)
        return st;
    // Handed out before the refusal, so the caller can tell a deleted replica from one being
    // deleted.
    if (deleting != nullptr) *deleting = going;
    if (deleted != nullptr) *deleted = gone;
    if (gone || going) {
        imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_REPLICA_DELETED);
        return TBS_ST_ERROR;
    }
    qib_mtype_t mtype = 0;
    if ((st = map_obj_get_mtype(qibh, obj, &mtype)) != TBS_STATUS_OK) return st;
    if (is_version(mtype)) {
        tbs_dbid_t branch = 0, latest = 0;
        if ((st = ver_get_branch(qibh, obj, &branch)) != TBS_STATUS_OK ||
            (st = branch_get_latest_ver(qibh, branch, &latest)) != TBS_STATUS_OK)
            return st;
        // Only the latest version can stand for its branch. From here on obj is the branch, so the
        // locks and the caller's classes below are judged on the branch and not on the version.
        if (latest != obj) return ST_NOT_LATEST;
        obj = branch;
    }
    // The list is process-wide and must be emptied first. The replica's and the object's locks are
    // then tested together in one call.
    acc_empty_lock_objs();
    if ((st = acc_collect_lock_objs(qibh, replica, 0)) != TBS_STATUS_OK ||
        (st = acc_collect_lock_objs(qibh, obj, 0)) != TBS_STATUS_OK)
        return st;
    st = acc_check_locks_genl(qibh, OP_CHMASTER, &creds, limit, oids, count);
    // With a limit the blocking objects are only reported through oids.
    if (st != TBS_STATUS_OK && !(st == ACC_ST_LOCKED && limit > 0)) return st;
    if (check_caller) {
        // Starting at 1 turns on the rule for remote owners, since operation 49 is guarded: a qib
        // owner working remotely is refused unless the qib is local or admits remote privilege.
        int remote_owner = 1;
        return acc_check_permission(qibh, obj, ACC_WHO_QIB_OWNER | ACC_WHO_PRIVILEGED, OP_CHMASTER,
                                    &creds, &remote_owner);
    }
    return TBS_STATUS_OK;
}
