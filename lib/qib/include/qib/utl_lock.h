// The lock checks of the access layer.  Before an operation changes
// anything, its check gathers every object whose lock would stop it (the
// qib object, the object itself and what it belongs to or is typed by)
// into the process-wide lock-object list, then asks whether a lock on any
// of them blocks the caller.  A local copy of a global type is also
// stopped by a lock on the global type in its own qib; the locked-type
// cache remembers the local types whose global type was checked, until
// the outermost transaction ends.  A replica that waits for recovery after
// a restore is blocked by every lock.
//
// Every decision is for the request's caller (qib_caller_current()).
// The list and the cache are unguarded: main thread only.
#pragma once

#include <cstdint>

#include "ks/credutl_cred.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

// A lock blocks the operation.
inline constexpr tbs_status_t ACC_ST_LOCKED = 1040;
// First room of the lock-object list and of the locked-type cache.
inline constexpr int ACC_LOCK_LIST_FIRST = 16;
// Room of an object's name and of the excepted users' text in a report.
inline constexpr int ACC_LOCK_NAME_MAX = 1024;

// Indexes of the lock messages in the access checks' table (qib/acc_msgs.h).
enum : int {
    ACC_MSG_LOCK = 8,
    ACC_MSG_LOCK_NAMED = 9,
    ACC_MSG_LOCK_OBSOLETE = 10,
    ACC_MSG_LOCK_OBSOLETE_NAMED = 11,
    ACC_MSG_LOCK_EXCEPT_USERS = 12,
    ACC_MSG_LOCK_GLOBAL_NAMED = 26,
    ACC_MSG_LOCK_OBSOLETE_GLOBAL = 27,
    ACC_MSG_LOCK_OBSOLETE_GLOBAL_NAMED = 28,
    ACC_MSG_LOCK_GLOBAL = 29,
    ACC_MSG_LOCK_RECOVERING = 37,
};

// ---- The lock-object list and the locked-type cache ------------------------------------

// Appends the dbid unless it is listed; 0, or 1062 when memory is short.
tbs_status_t acc_add_lock_obj(tbs_dbid_t dbid);
tbs_status_t acc_add_type_obj(tbs_dbid_t dbid);
// Empties the lock-object list (an operation check does so before it
// collects).
void acc_empty_lock_objs();
// The listed dbids in order of addition; *count their number.
const tbs_dbid_t* acc_lock_objs(int* count);
// Whether the local type's global type was checked already.
bool acc_type_is_locked_checked(tbs_dbid_t dbid);
// The cache's count, saved around a look-up that may commit and restored
// after it (emptying keeps the entries, so a restored count brings them
// back).
int acc_type_locked_count();
void acc_restore_type_locked_count(int count);
// The flush flag (1 at start): while set, acc_clear_type_locked empties the
// cache; cleared, the cache lives for the process.
int acc_get_flush_lock_cache();
void acc_set_flush_lock_cache(int flag);

// ---- Collecting ---------------------------------------------------------------------------

// Adds the qib object and, for an object, its element's and branch's
// types, its element, branch and (when asked, for a file element's
// objects) its element's pool, and the object itself when its kind can be
// locked.
tbs_status_t acc_collect_lock_objs(qibinfo* qibh, tbs_dbid_t obj, int include_pool);
// Adds the lock objects of the role map that controls the object (its own
// for the qib object, elements, policies and role maps; the one given
// without an object; else the default one).  Below feature level 8 only
// the qib object.
tbs_status_t acc_collect_controlling_rolemap_locks(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype,
                                                   tbs_dbid_t rolemap, int include_pool);

// ---- Checking -----------------------------------------------------------------------------

// Whether a lock on a listed object (or on the global type a listed local
// type stands for) blocks the caller for op.  creds: the caller's whole
// credentials.  limit 0: 1040 at the first blocking lock, its report
// printed.  limit above 0: quiet; up to limit oids of blocking objects go
// into oids, *count counts them, the walk stops at the limit and the
// result is 1040 when any was found.
tbs_status_t acc_check_locks_genl(qibinfo* qibh, qib_op_t op,
                                  const credutl_whole_credentials_t* creds, int limit,
                                  tbs_oid_t* oids, int* count);
tbs_status_t acc_check_locks(qibinfo* qibh, qib_op_t op, const credutl_whole_credentials_t* creds);
// One object's lock: 0 when it has none or the lock spares the caller,
// 1040 when it blocks (the report printed unless quiet).  global: the
// object is a global type in its own qib.
tbs_status_t acc_check_locks_on_obj_genl(qibinfo* qibh, tbs_dbid_t obj, int global, qib_op_t op,
                                         const credutl_sid_credentials_t* sid, int quiet);
tbs_status_t acc_check_locks_on_obj(qibinfo* qibh, tbs_dbid_t obj, int global, qib_op_t op,
                                    const credutl_sid_credentials_t* sid);
// 1 in *recovering when the qib is replicated and this replica waits for
// recovery.
tbs_status_t acc_check_recovering_lock(qibinfo* qibh, int* recovering);
// Prints why the lock on the object blocks op.
tbs_status_t acc_report_lock_on_obj(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype, int global,
                                    qib_op_t op, const qib_lock_info_t* lock, int recovering);
// Whether one of the lock's excepted user names is the caller's user on
// this host; groups do not count, names that do not map are skipped.
bool utl_lock_excludes_user(const qib_lock_info_t* lock, const credutl_sid_credentials_t* sid);

// ---- Words of the refusals ----------------------------------------------------------------

// The operation's long text; operation 0 reads "modify qib".
const char* acc_op_long_text(qib_op_t op);
// The name a refusal gives the object: pools, types, replicas and the
// change-management and access-control kinds by their name, branches by
// their branch path name, the qib object by the qib's display name; other
// kinds have none (buf empty).  A failed look-up is the status.
tbs_status_t acc_obj_refusal_name(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype, int size,
                                  char* buf);
