// The access layer's decisions that the handle layer asks for: whether the
// caller may open a qib, whether ACLs govern objects of a meta-type, and the
// end-of-transaction reset of the locked-type count.
#pragma once

#include "qib/handle.h"
#include "tbs/types.h"

// 0 with *allowed set when the caller may open the qib (cleared when not);
// another status when the decision failed.
tbs_status_t acc_check_open_qib(qibinfo* qibh, int quiet, int* allowed);
// 0 with *enforced 1 when ACLs govern objects of the meta-type.
tbs_status_t acc_check_acls_enforced(qibinfo* qibh, qib_mtype_t mtype, int* enforced);
// Forgets the count of locked types at the end of a transaction.
void acc_clear_type_locked();
// 0 when the request's caller may stamp events with a chosen identity and
// date; until the access checks stand, every caller is refused with 1001.
tbs_status_t acc_check_setevent(qibinfo* qibh);
