// Which replica masters an object, a branch, and whether a branch has
// checkouts that would block a change of its mastership.  Answers are
// replica dbids (meta-type 24); well-known object 21 is this replica.  The
// raw flag asks for the recorded master unchanged, even 0, without the
// default rules (a branch without a master of its own has its branch
// type's; a checkout without one has its branch's).  Each runs in a read
// transaction of its own (nested in any the caller holds).
#pragma once

#include <cstdint>

#include "qib/handle.h"
#include "tbs/types.h"

inline constexpr const char* OBJ_MASTER_SUBSYS = "qib/obj";
// Checkouts read per batch of the blocking scan.
inline constexpr int OBJ_CKOUT_BATCH = 8;

tbs_status_t obj_get_master(qibinfo* qibh, tbs_dbid_t dbid, int raw, tbs_dbid_t* master);
tbs_status_t obj_get_branch_master(qibinfo* qibh, tbs_dbid_t branch, int raw, tbs_dbid_t* master);
// 1 in *flag when a checkout of the branch's element is on the branch and
// has no master of its own.
tbs_status_t obj_branch_has_blocking_ckouts(qibinfo* qibh, tbs_dbid_t branch, int* flag);
// 1 in *flag when the object's flag 0x2000000 (changed only by its master)
// is set.  No transaction of its own.
inline constexpr std::uint32_t OBJ_FLAG_MOD_MASTER = 0x2000000;
tbs_status_t obj_get_mod_master(qibinfo* qibh, tbs_dbid_t dbid, int* flag);
