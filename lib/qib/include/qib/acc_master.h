// The mastership checks of the access layer, and the refusals that depend
// on what an object is rather than on who the caller is.  In a replicated
// qib only the replica that masters an object (well-known object 21 is
// this replica) may change it; mastership may be changed (chmaster) or
// requested by another replica (reqmaster).  Local instances of global
// types, predefined objects and baselines whose label type is mastered
// elsewhere refuse some operations whoever asks.
//
// Every decision is for the request's caller (qib_caller_current()).  The
// refusals print their errors and give 1001, except 1041, 1047, 1048 and
// 1063, which the callers report.
#pragma once

#include <cstdint>

#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

// Indexes of the mastership messages in the access checks' table.
enum : int {
    ACC_MSG_MASTER_UNABLE = 18,
    ACC_MSG_MASTER_OF = 20,
    ACC_MSG_MASTER_OF_NAMED = 21,
    ACC_MSG_NOT_LOCAL_INSTANCE = 23,
    ACC_MSG_LOCAL_INSTANCE = 24,
    ACC_MSG_PREDEFINED = 30,
    ACC_MSG_REPLICA_DELETED = 34,
};

// A replica carrying either flag is treated as deleted (0x200: deletion in
// progress, which also lets anyone take over what it masters).
inline constexpr std::uint32_t ACC_REPLICA_DELETING = 0x200;
inline constexpr std::uint32_t ACC_REPLICA_DELETED = 0x400;
// The chmaster right of an ACL.
inline constexpr std::uint32_t ACC_PERM_CHMASTER = 0x800000;
// Room of a replica's name in the refusal.
inline constexpr int ACC_REPLICA_NAME_MAX = 256;
// Hyperlinks read from a baseline to find the label type it stands for.
inline constexpr int ACC_BASELINE_HLINKS_MAX = 10;

// 0 when this replica masters the object (master: its master replica, or
// 0 to read it); 1072 without an object; else 1001 after the explanation.
tbs_status_t acc_check_master(qibinfo* qibh, tbs_dbid_t obj, qib_op_t op, tbs_dbid_t master);
// May the caller give the object's mastership to new_master.
tbs_status_t acc_check_chmaster(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t new_master);
// The same; skip_in_process: in a qib of kind 2 the caller is not checked.
tbs_status_t acc_check_chmaster_int(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t new_master,
                                    int skip_in_process);
// May mastership of the object (a version standing for its branch) pass to
// the requesting replica: 1047 when that replica masters it already, 1041
// when this one does not, 1001 for a deleted requesting replica (its flags
// 0x200 and 0x400 in the outs, either may be null), 1048 for a version
// that is not its branch's latest, 1040 when a lock blocks and limit is 0
// (with a limit the blocking objects' oids are only returned), 1001 when
// check_caller is set and the caller is neither the qib's owner nor
// privileged.
tbs_status_t acc_check_reqmaster(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t replica,
                                 int check_caller, int* deleting, int* deleted, int limit,
                                 tbs_oid_t* oids, int* count);
// Renaming a baseline is refused (1001) while modification by mastership
// is on and the label type it stands for is mastered elsewhere.
tbs_status_t acc_check_modmaster_blocked(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype,
                                         qib_op_t op);
// A local instance of a global type (globalness 2) allows only operations
// that require globalness 2, and only such a type allows them; 1001 with
// the refusal otherwise.
tbs_status_t acc_check_globalness(qib_op_t op, qibinfo* qibh, tbs_dbid_t type,
                                  std::uint32_t required);
// The qib's well-known objects refuse op (1001), except the default role
// map and well-known objects 77 and 80.
tbs_status_t acc_check_predefined(qibinfo* qibh, tbs_dbid_t obj, qib_op_t op);
// Setting a derived object's or configuration record's element: this
// replica must master it.
tbs_status_t acc_check_elem_set_crde(qibinfo* qibh, tbs_dbid_t obj);
