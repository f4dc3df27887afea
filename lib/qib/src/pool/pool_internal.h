// What the pool module's sources share: the module's message table, the
// refusal of storage calls inside a transaction, path forms, and the
// printing of a failed call.
#pragma once

#include <cstddef>
#include <string>

#include "ks/credutl_cred.h"
#include "ks/imsg.h"
#include "qib/handle.h"
#include "qib/pool.h"
#include "tbs/types.h"

// The pool module's table ("qib_lib", "qib/pool", set 12); catalog numbers
// are the indexes plus one.
extern const imsg_msg_table _pool_qib_msg_table;
enum {
    POOL_MSG_OBSOLETE = 0,
    POOL_MSG_ELEMS_USING = 8,
    POOL_MSG_DOS_STORED = 9,
    POOL_MSG_CANNOT_COPY = 16,
    POOL_MSG_SCAN_PROBLEM = 17,
    POOL_MSG_NO_MANAGER = 18,
    POOL_MSG_CANNOT_RESTORE_ID = 19,
    POOL_MSG_ID_INCORRECT = 21,
    POOL_MSG_CANNOT_CHECK_PRESERVING = 23,
    POOL_MSG_GROUP_NOT_IN_QIB = 25,
    POOL_MSG_NO_EACL = 27,
    POOL_MSG_REPLAY_OWNER_ONLY = 28,
    POOL_MSG_CANNOT_PROTECT = 29,
    POOL_MSG_COUNT = 30,
};

namespace pool_int {

inline constexpr const char* subsys = "qib/pool";

// True (after the internal error naming the operation) while a
// transaction is open on the handle: the storage server, the file-transfer
// client and the file system are no part of it.
bool in_transaction(qibinfo* qibh, const char* op, int line);
// "Operation "<call>" failed: <status text>." as an error (or a warning).
void op_failed(const char* call, tbs_status_t st, int type = IMSG_ERROR);
// The internal error "String buffer too small." and 1084.
tbs_status_t too_small(int line);
// The internal error "Unexpected error." and 1001.
tbs_status_t unexpected(int line);
// The internal error "Invalid input arguments to "<op>"." and the status.
tbs_status_t bad_args(const char* op, int line, tbs_status_t st);
// The string into the caller's buffer, or too_small.
tbs_status_t copy_out(const std::string& s, int size, char* buf);
// The argument check of the pool getters' read frame, made only while
// traced.
tbs_status_t check_pool(qibinfo* qibh, tbs_dbid_t pool, const char* query, int line);
// The pool's directory name built inside an open frame.
tbs_status_t pool_dir(qibinfo* qibh, tbs_dbid_t pool, int relative, std::string* out);
// Joins with a single "/".
std::string join(const std::string& a, const std::string& b);
// A pool-relative path that stays inside its pool: not absolute, no ".."
// component, not empty.
bool inside_pool(const char* rel);
// The storage-relative path of a pool-relative one (1072 for a path that
// leaves the pool).
tbs_status_t stg_path(qibinfo* qibh, tbs_dbid_t pool, const char* rel, std::string* out);
// The full path (the pool directory through the pool maps) of a
// pool-relative one.
tbs_status_t full_path(qibinfo* qibh, tbs_dbid_t pool, const char* rel, std::string* out);
// A storage-relative path the server gave back made pool-relative again.
std::string pool_relative(qibinfo* qibh, tbs_dbid_t pool, const std::string& stg_rel);
// Owner credentials of a status: its owner and group, no further groups.
credutl_sid_credentials_t owner_creds(const credutl_sid_t& owner, const credutl_sid_t& group);
// The don't-care credentials.
credutl_sid_credentials_t dontcare_creds();
// The mode a permanent container gets: owner read added, writes removed.
inline std::uint32_t protection_mode(std::uint32_t mode) {
    return (mode | 0400u) & ~0222u;
}
// Whether ACLs are applied to containers: feature level 8 or more and
// enforcement above 1.
tbs_status_t acl_flag(qibinfo* qibh, std::int32_t* level, int* flag);

// An effective ACL this code made, freed with it.
struct owned_eacl {
    qib_eacl_obj_mappable_t e = qib_eacl_obj_mappable_t_NULL;
    owned_eacl() = default;
    owned_eacl(const owned_eacl&) = delete;
    owned_eacl& operator=(const owned_eacl&) = delete;
    ~owned_eacl();
};

// What protecting an object's containers takes: its stored file status,
// the owner credentials of it, the feature level, the ACL flag and, with
// the flag on, the effective ACL (the one given, else computed and owned).
struct protection_inputs {
    tbs_fstat_db_t fstat{};
    credutl_sid_credentials_t creds{};
    std::int32_t level = 0;
    int flag = 0;
    const qib_eacl_obj_mappable_t* eacl = nullptr;
    qib_eacl_obj_mappable_t computed = qib_eacl_obj_mappable_t_NULL;
    protection_inputs() = default;
    protection_inputs(const protection_inputs&) = delete;
    protection_inputs& operator=(const protection_inputs&) = delete;
    ~protection_inputs();
};
// A failure to compute the ACL is reported naming the container, whose
// element is logged as problematic.
tbs_status_t protection_inputs_of(qibinfo* qibh, tbs_dbid_t obj,
                                  const qib_eacl_obj_mappable_t* given, const char* rel,
                                  protection_inputs* in);

}  // namespace pool_int
