// A policy's ACL of one kind, the role maps that implement a policy, and
// the warning when a policy change would put owner entries into the qib
// object's effective ACL on an identity-preserving replica.
#include "common/query_frame.h"
#include "db/db_security.h"
#include "qib/map_cache.h"
#include "qib/map_perm.h"
#include "qib/ob.h"
#include "qib/obj_access.h"
#include "qib/policy.h"
#include "qib/rolemap.h"
#include "qib/utl.h"
#include "rolemap/rolemap_internal.h"
#include "tbs/acl.h"
#include "tbs/rolemap.h"
#include "tbs/status.h"

namespace {

// Picks one ACL out of a policy, lists the role maps that implement a policy in batches, and warns
// about owner entries a policy change would bring into the qib object's effective ACL. The
// single-ACL lookup is built on policy_get_info and takes over one of its copies. The warning
// applies the caller's ACL to the object's present role map and changes nothing stored.
constexpr const char* source = "lib/qib/policy";
constexpr int WK_QIB_OBJECT = 1;
constexpr int WK_THIS_REPLICA = 21;

}  // namespace

tbs_status_t policy_get_acl(qibinfo* qibh, tbs_dbid_t policy, qib_mtype_t kind,
                            qib_policy_obj_acl_t* acl) {
    if (acl == nullptr)
        return qib_query::bad_args(POLICY_SUBSYS, "policy_get_acl", source, __LINE__,
                                   TBS_ST_ERROR);
    *acl = qib_policy_obj_acl_t{};
    // Kind 2 is looked up under 5, because policy_get_info never returns entries of kind 2; the
    // caller then sees mtype 5 in the result.
    if (kind == 2) kind = 5;
    qib_policy_info_t info{};
    // The check argument is 1, so a policy the caller may not read gives TBS_ST_EACCES here rather
    // than TBS_ST_NOT_FOUND.
    tbs_status_t st = policy_get_info(qibh, policy, 1, &info);
    if (st != TBS_STATUS_OK) return st;
    st = TBS_ST_NOT_FOUND;
    for (int i = 0; i < info.n; ++i) {
        if (info.acls[i].mtype != kind) continue;
        // The record's copy passes to the caller.
        *acl = info.acls[i];
        // Without this, policy_free_info below would free the ACL just handed over.
        info.acls[i].acl = nullptr;
        st = TBS_STATUS_OK;
        break;
    }
    policy_free_info(&info);
    return st;
}

tbs_status_t policy_next_rolemaps(qibinfo* qibh, tbs_dbid_t policy, qib_cursor_h_t* cursor,
                                  int max, tbs_dbid_t* rolemaps, int* count) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qib_query::called(POLICY_SUBSYS, "policy_next_rolemaps");
    if (cursor == nullptr || max < 1 || rolemaps == nullptr || count == nullptr)
        return qib_query::bad_args(POLICY_SUBSYS, "policy_next_rolemaps", source, __LINE__,
                                   TBS_ST_EINVAL);
    // The callback does one database read and returns its raw result to ob_batch_in, reporting the
    // row count through n. On a failed read n is forced to 0, so whatever got holds is not
    // counted.
    return ob_batch_in(qibh, POLICY_SUBSYS, source, "policy_next_rolemaps", DB_AREA_OBJECTS,
                       cursor, count, [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
                           std::uint32_t got = 0;
                           const int r =
                               db_policy_get_rolemaps(dbh, policy, token, max, rolemaps, &got);
                           *n = r == DB_OK ? static_cast<int>(got) : 0;
                           return r;
                       });
}

tbs_status_t policy_warn_if_modifying_qib_acl(qibinfo* qibh, tbs_dbid_t policy,
                                              const qib_policy_info_t* info) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qib_query::called(POLICY_SUBSYS, "policy_warn_if_modifying_qib_acl");
    if (info == nullptr)
        return qib_query::bad_args(POLICY_SUBSYS, "policy_warn_if_modifying_qib_acl", source,
                                   __LINE__, TBS_ST_EINVAL);
    qib_query::frame f(qibh, POLICY_SUBSYS, "policy_warn_if_modifying_qib_acl", source);
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    tbs_dbid_t replica = 0, qib_obj = 0, governing = 0;
    std::int32_t mode = 0;
    if ((st = map_get_wk_obj(qibh, WK_THIS_REPLICA, &replica)) != TBS_STATUS_OK ||
        (st = map_replica_get_wndx_preserve(qibh, replica, &mode)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // Other modes need no warning, so the frame ends as a success.
    if (mode != MAP_PRESERVE_IDS_AND_PERMS) return f.end(__LINE__);
    if ((st = map_get_wk_obj(qibh, WK_QIB_OBJECT, &qib_obj)) != TBS_STATUS_OK ||
        (st = obj_get_policy(qibh, qib_obj, &governing)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    const qib_policy_obj_acl_t* entry = nullptr;
    // The order matters: the caller's record is searched only if this policy governs the qib
    // object, and entry is dereferenced only after the search succeeded. The search status is not
    // kept in st, so a policy without an ACL of kind 1 ends quietly instead of failing.
    if (governing != policy || utl_get_obj_acl_from_policy_info(1, info, &entry) != TBS_STATUS_OK ||
        entry->mtype != 1)
        return f.end(__LINE__);
    tbs_dbid_t rolemap = 0;
    if ((st = obj_get_rolemap(qibh, qib_obj, 0, 1, 1, &rolemap)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    qib_rolemap_info_t rinfo{};
    if ((st = rolemap_get_info(qibh, rolemap, 0, &rinfo)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    tbs_sid_acl_h_t effective = nullptr;
    // The ACL still belongs to info and is not freed here; only the generated one and the role map
    // record are this function's to release.
    st = tbs_rolemap_acl_generate_effective_acl(entry->acl, rinfo.rolemap, &effective);
    if (st == TBS_STATUS_OK && effective != nullptr) rolemap_warn_owner_entries(effective);
    // Both releases come before st is tested, so success and failure share them, including the
    // case where an ACL was set along with an error.
    if (effective != nullptr) tbs_sid_acl_free(&effective);
    rolemap_free_info(&rinfo);
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    return f.end(__LINE__);
}
