// The lock-object list and the lock, mastership and predefined-object
// checks that the operation checks call by name.  Until they land, each is
// a default in a file of its own named after it: the list's count is a
// plain variable, every call answers 1001 after an internal error naming
// it, so a check refuses rather than admits.
#pragma once

#include "ks/credutl_cred.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

// The count of dbids on the process-wide lock-object list; an operation
// check empties the list by setting it to 0.
extern int acc_num_lock_objs;

// Appends the dbid to the lock-object list.
tbs_status_t acc_add_lock_obj(tbs_dbid_t dbid);
// Adds the objects whose locks matter for the object (the qib object
// alone for none), the element's pool too when asked.
tbs_status_t acc_collect_lock_objs(qibinfo* qibh, tbs_dbid_t obj, int include_pool);
// Adds the lock objects of the role map that controls the object (or of
// the role map given, else the default one).
tbs_status_t acc_collect_controlling_rolemap_locks(qibinfo* qibh, tbs_dbid_t obj,
                                                   qib_mtype_t mtype, tbs_dbid_t rolemap,
                                                   int include_pool);
// 0, 1040 when a listed object's lock blocks the caller, or a status.
tbs_status_t acc_check_locks(qibinfo* qibh, qib_op_t op, const credutl_whole_credentials_t* creds);
// 0 when this replica masters the object (master 0: read it), else 1001
// after the explanation, or a status.
tbs_status_t acc_check_master(qibinfo* qibh, tbs_dbid_t obj, qib_op_t op, tbs_dbid_t master);
// 1001 after the refusal for a predefined object, else 0 or a status.
tbs_status_t acc_check_predefined(qibinfo* qibh, tbs_dbid_t obj, qib_op_t op);
