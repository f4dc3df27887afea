// The public entries on role maps, module qib_rolemap.

#include "entry/qib_entry.h"
#include "qib/qib_type.h"

namespace {
// Whether the operation checks the caller's right to read the role map
// (and its policy).
constexpr int CHECK = 1;
// Handed both to the effective ACL lookup and to the policy lookup below, so neither public entry
// lets its caller choose this argument.
constexpr int NO_SKIP = 0;
}  // namespace

tbs_status_t qib_rolemap_get_info(qibinfo* qibh, tbs_dbid_t rolemap, qib_rolemap_info_t* info) {
    // CHECK is fixed here, so a caller cannot turn the rights check off; qib_policy_get_info, by
    // contrast, leaves that choice to its caller.
    return QIB_ENTRY_GUARDED(qibh, rolemap_get_info(qibh, rolemap, CHECK, info));
}

tbs_status_t qib_rolemap_get_effective_acl_info(qibinfo* qibh, tbs_dbid_t rolemap,
                                                const credutl_whole_credentials_t* creds,
                                                const qib_mtype_t* mtype, std::int32_t option,
                                                qib_eacl_info_t* info) {
    // The internal lookup also takes addresses for a time and a policy oid, which this entry's
    // signature has no place for; both land in locals and are dropped on return.
    tbs_timeval_t ignored{};
    tbs_oid_t policy_oid{};
    return QIB_ENTRY_GUARDED(qibh, rolemap_get_effective_acl_info(qibh, rolemap, creds, mtype,
                                                                  option, NO_SKIP, info, &ignored,
                                                                  &policy_oid));
}

void qib_rolemap_free_info(qib_rolemap_info_t* info) {
    rolemap_free_info(info);
}

void qib_rolemap_effective_acl_free_info(qib_eacl_info_t* info) {
    rolemap_effective_acl_free_info(info);
}

// The walk runs over the effective ACL, not the role map itself, so each call first resolves
// rolemap to its eacl and then continues from cursor. If that lookup fails, the body returns
// before cursor, objs or count is used, so the status must be tested before count is read.
tbs_status_t qib_rolemap_next_objs(qibinfo* qibh, tbs_dbid_t rolemap, qib_mtype_t selector,
                                   qib_cursor_h_t* cursor, int max, tbs_dbid_t* objs, int* count) {
    return QIB_ENTRY_GUARDED_IN(&qibh, {
        tbs_dbid_t eacl = 0;
        const tbs_status_t st = rolemap_get_eacl(qibh, rolemap, &eacl);
        if (st != TBS_STATUS_OK) return st;
        return rolemap_next_objs(qibh, eacl, selector, cursor, max, objs, count);
    });
}

tbs_status_t qib_rolemap_get_policy(qibinfo* qibh, tbs_dbid_t rolemap, tbs_dbid_t* policy) {
    return QIB_ENTRY_GUARDED(qibh, rolemap_get_policy(qibh, rolemap, NO_SKIP, policy));
}

tbs_status_t qib_rolemap_warn_if_modifying_qib_acl(qibinfo* qibh, tbs_dbid_t rolemap,
                                                   const qib_rolemap_info_t* info,
                                                   tbs_dbid_t policy) {
    return QIB_ENTRY_GUARDED(qibh, rolemap_warn_if_modifying_qib_acl(qibh, rolemap, info, policy));
}

// The object comes before the role map here, while the entry above takes the role map first; both
// are tbs_dbid_t, so swapped arguments would still compile.
tbs_status_t qib_rolemap_warn_if_protecting_qib_acl(qibinfo* qibh, tbs_dbid_t obj,
                                                    tbs_dbid_t rolemap) {
    return QIB_ENTRY_GUARDED(qibh, rolemap_warn_if_protecting_qib_acl(qibh, obj, rolemap));
}
