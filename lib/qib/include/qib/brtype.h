// Branch types as far as the iterations need them.
#pragma once

#include "qib/entries.h"
#include "ks/imsg.h"
#include "qib/handle.h"
#include "qib/hlink.h"
#include "tbs/types.h"

inline constexpr const char* BRTYPE_SUBSYS = "qib/brtype";

// One batch of the branches of the branch type, of the element (0: of
// every element), under the cursor frame of qib/branch.h.
tbs_status_t brtype_next_objs(qibinfo* qibh, tbs_dbid_t brtype, tbs_dbid_t elem,
                              qib_cursor_h_t* cursor, int max, tbs_dbid_t* branches, int* count);

// The guard hyperlink type of the qib that holds a (global) branch type.
inline constexpr int BRTYPE_WK_GUARD_HLTYPE = 26;
// Objects of the guard walk per batch.
inline constexpr int BRTYPE_GUARD_BATCH = 16;
// Message indexes of the branch-type table.
enum : int {
    BRTYPE_MSG_JOV_REMOVAL = 7,  // "Removal of a JOV branch type can only be done via ..."
    BRTYPE_MSG_COUNT = 8,
};
extern const imsg_msg_table _brtype_qib_msg_table;

// *flag 1 when at least one branch of the type exists; one branch read,
// no cursor left open.
tbs_status_t brtype_branches_exist(qibinfo* qibh, tbs_dbid_t brtype, int* flag);
// The object that guards the type (searched on the global type in its
// administrative qib when the type is a local copy): the first object at
// the far end of the type's guard hyperlinks that lies in a qib of kind 2,
// with that qib's handle; both outs untouched for a type not guarded, both
// null when no such object exists.
tbs_status_t brtype_get_iguard_hlink_obj(qibinfo* qibh, tbs_dbid_t brtype, qibinfo** guard_qibh,
                                         tbs_dbid_t* guard);
// 0 when the type may be removed; 1001 after the message when a guarding
// object in a qib of kind 2 forbids it.
tbs_status_t brtype_delete_jov_check(qibinfo* qibh, tbs_dbid_t brtype);
