// The steps that the operation checks share: the caller's credentials, the
// lock-object list emptied, filled and tested under the check's operation,
// the refusal of an operation outside a check's codes.
#pragma once

#include <initializer_list>

#include "qib/acc_master.h"
#include "qib/utl_lock.h"
#include "ks/credutl_cred.h"
#include "qib/handle.h"
#include "tbs/types.h"

namespace acc_internal {

// An object whose lock objects a check collects, with its element's pool
// or without.
struct lock_src {
    tbs_dbid_t obj;
    int pool;
};

// The request's caller's whole credentials (borrowed from its record);
// 1001 when they cannot be had.
tbs_status_t caller_creds(credutl_whole_credentials_t* creds);

// Empties the lock-object list, collects the lock objects of each source
// in order (the qib object alone for a source of none) and tests them
// under op.
tbs_status_t check_locks_of(qibinfo* qibh, qib_op_t op, const credutl_whole_credentials_t* creds,
                            std::initializer_list<lock_src> srcs);

// The internal error of an operation (or arguments) that the check does
// not serve: 1072.
tbs_status_t bad_args(const char* check, const char* file, int line);

// A caller-class decision with the remote-owner flag starting at 1.
tbs_status_t who_may(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t elem, int mask, qib_op_t op,
                     const credutl_whole_credentials_t* creds, int quiet = 0);

// Whether changes of objects of the meta-type need mastership here.
bool mastered_mtype(qib_mtype_t m);
// The meta-types of types (policies and role maps among them).
bool type_mtype(qib_mtype_t m);

// Whether the instances of the type all take the type's own mastership,
// so that only the type's master replica may make or remove them (master
// kind unshared); a type whose flag gives each instance a master of its
// own (kind shared) answers no, as does any other metatype.
tbs_status_t type_masters_instances(qibinfo* qibh, tbs_dbid_t type, bool* yes);

// 0 when the group is the qib owner's primary or supplementary group;
// else 1001 after the message of the index (which names the group).
tbs_status_t in_qib_group_list(qibinfo* qibh, const credutl_sid_t* group, int msg_index);

}  // namespace acc_internal
