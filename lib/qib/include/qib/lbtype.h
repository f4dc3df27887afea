// Label types (meta-type 20): the versions that carry a label of a type,
// whether any does, and whether this replica may change the label type.
// The scan follows the batch protocol of qib/ob.h in a read transaction per
// batch; the type is checked in every build.
#pragma once

#include "ks/imsg.h"
#include "qib/entries.h"
#include "qib/handle.h"
#include "tbs/types.h"

inline constexpr const char* LBTYPE_SUBSYS = "qib/lbtype";

// Messages of "qib/lbtype" (0-based indexes; catalog numbers are the
// indexes plus one).
extern const imsg_msg_table _lbtype_qib_msg_table;
enum : int {
    LBTYPE_MSG_REMOTE_MODMASTER = 10,
    LBTYPE_MSG_COUNT = 11,
};

// 1 in *blocked when the qib is replicated, the label type may be changed
// only by its master and another replica masters it: the warning "Label
// type "%s" is of type modmaster and mastered by a remote replica." is
// printed and the status is 0.  In a read transaction of its own.
tbs_status_t lbtype_check_modmaster(qibinfo* qibh, tbs_dbid_t lbtype, int* blocked);

// The versions carrying a label of the type, within the scope (an element
// or a branch, not checked; 0: the whole qib); the flag goes to the
// database scan, which leaves out checked-out versions when it is set.
tbs_status_t lbtype_next_objs(qibinfo* qibh, tbs_dbid_t lbtype, tbs_dbid_t scope, int flag,
                              qib_cursor_h_t* cursor, int max, tbs_dbid_t* versions, int* count);
// 1 in *flag when some version carries a label of the type; no cursor stays
// open.
tbs_status_t lbtype_labels_exist(qibinfo* qibh, tbs_dbid_t lbtype, int* flag);
