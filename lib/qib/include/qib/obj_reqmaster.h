// Requests for mastership, judged at the replica that masters the object:
// whether one may be granted (check mode), or a report of every condition
// that speaks against it (report mode); the blockers of a branch type's
// transfer; whether an object's modifications follow mastership and
// whether this replica masters it.
//
// A request names a directory version, derived-object version or version
// (standing for its branch), a branch or a branch type.
#pragma once

#include <cstdint>

#include "qib/acc_master.h"
#include "qib/handle.h"
#include "tbs/types.h"

// Statuses of the checks.
inline constexpr tbs_status_t OBJ_ST_CKOUTS_PREVENT = 1038;
inline constexpr tbs_status_t OBJ_ST_DENIED = 1039;
inline constexpr tbs_status_t OBJ_ST_LOCKS_PREVENT = 1040;
inline constexpr tbs_status_t OBJ_ST_NOT_MASTER = 1041;
inline constexpr tbs_status_t OBJ_ST_FEATURE_LEVEL = 1043;
inline constexpr tbs_status_t OBJ_ST_MASTER_TRANSFERRED = 1047;
inline constexpr tbs_status_t OBJ_ST_NOT_LAST_VERSION = 1048;

// Requests need this feature level.
inline constexpr std::int32_t OBJ_REQMASTER_FEATURE_LEVEL = 2;
// Flags: on this replica, requests enabled; on a branch type, denied for
// all its branches; on a branch or branch type, denied for that object.
inline constexpr std::uint32_t OBJ_FLAG_REQMASTER_ENABLED = 0x400000;
inline constexpr std::uint32_t OBJ_FLAG_REQMASTER_DENY_INSTANCES = 0x400000;
inline constexpr std::uint32_t OBJ_FLAG_REQMASTER_DENY_OBJECT = 0x200000;
// A requesting replica with either flag is deleted.
inline constexpr std::uint32_t OBJ_FLAG_REPLICA_DELETED_A = 0x200;
inline constexpr std::uint32_t OBJ_FLAG_REPLICA_DELETED_B = 0x400;

// Verdicts of the report.
inline constexpr std::int32_t OBJ_VERDICT_NOT_EVALUATED = 1;
inline constexpr std::int32_t OBJ_VERDICT_AGAINST = 2;
inline constexpr std::int32_t OBJ_VERDICT_CLEAR = 3;
enum obj_reqmaster_verdict : int {
    OBJ_RM_MASTERSHIP = 0,
    OBJ_RM_REPLICA_DELETED_200 = 1,
    OBJ_RM_REPLICA_DELETED_400 = 2,
    OBJ_RM_LOCKS = 3,
    OBJ_RM_REPLICA_SWITCH = 4,
    OBJ_RM_TYPE_SWITCH = 5,
    OBJ_RM_OBJECT_SWITCH = 6,
    OBJ_RM_CKOUTS = 7,
    OBJ_RM_VERDICTS = 8,
};
// Oids of locked objects a report lists.
inline constexpr int OBJ_RM_LOCKED_MAX = 10;

struct qib_reqmaster_report_t {
    std::int32_t done;
    std::int32_t verdicts[OBJ_RM_VERDICTS];
    std::int32_t n_locked;
    tbs_oid_t locked[OBJ_RM_LOCKED_MAX];
};

// Reasons a branch (or the branch type) blocks a branch type's transfer.
inline constexpr std::uint32_t OBJ_BLOCK_CKOUTS = 1;
inline constexpr std::uint32_t OBJ_BLOCK_LOCKED = 2;
inline constexpr std::uint32_t OBJ_BLOCK_DENIED = 4;
// First capacity of a blocker list's array (doubled when full), and the
// branches read per batch.
inline constexpr std::uint32_t OBJ_BLOCKERS_FIRST = 50;
inline constexpr int OBJ_BLOCKERS_BATCH = 8;
// The lock check's operation.
inline constexpr int OBJ_REQMASTER_LOCK_OP = 49;

struct obj_chmaster_blocker_t {
    tbs_dbid_t obj;
    std::uint32_t reasons;
};
// Made empty (entries null) by the caller, filled by one call, released
// with obj_brtype_free_chmaster_blockers.
struct obj_chmaster_blockers_t {
    std::uint32_t count;
    obj_chmaster_blocker_t* entries;  // growable array on the heap
    std::uint32_t n_ckouts, n_locked, n_denied;
};

tbs_status_t obj_chk_req_master_genl(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t replica, int report,
                                     qib_reqmaster_report_t* rec);
tbs_status_t obj_chk_req_master(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t replica);
tbs_status_t obj_reqmaster_is_denied_genl(qibinfo* qibh, tbs_dbid_t obj, int report, int* denied,
                                          qib_reqmaster_report_t* rec);
tbs_status_t obj_reqmaster_is_denied(qibinfo* qibh, tbs_dbid_t obj, int* denied);
tbs_status_t obj_brtype_has_chmaster_blockers(qibinfo* qibh, tbs_dbid_t brtype, int report,
                                              obj_chmaster_blockers_t* list);
void obj_brtype_free_chmaster_blockers(qibinfo* qibh, obj_chmaster_blockers_t* list);
tbs_status_t obj_brtype_report_req_master_blockers(qibinfo* qibh,
                                                   const obj_chmaster_blockers_t* list, int report,
                                                   qib_reqmaster_report_t* rec);
// 1 in *flag when this replica (well-known 21) masters the object.
tbs_status_t obj_has_local_mastership(qibinfo* qibh, tbs_dbid_t obj, int* flag);

// ---- Calls of the access checks ------------------------------------------------------------

// The access check of a request for mastership is acc_check_reqmaster
// (qib/acc_master.h).
