// The public entries the identity walker calls beyond the other tools',
// module qib_tools_sid: resolving a tag, writing a policy's ACLs and a role
// map's bindings back, and the display word of a meta-type for the walker's
// log lines.

#include "db/db_security.h"
#include "entry/qib_entry.h"
#include "entry/qib_entry_update.h"
#include "qib/map.h"
#include "qib/qib_ob.h"
#include "qib/qib_tools.h"
#include "qib/utl.h"

tbs_status_t qib_resolve_qib(const char* tag, qibinfo** qibh) {
    qib_entry_trace_call(__func__);
    if (tag == nullptr || tag[0] == '\0' || qibh == nullptr) return TBS_ST_EINVAL;
    *qibh = nullptr;
    return map_tag_to_qibh(tag, 0, qibh);
}

tbs_status_t qib_policy_set_acl_info(qibinfo* qibh, tbs_dbid_t policy,
                                     const qib_policy_info_t* info) {
    if (info == nullptr || info->n < 0 || info->n > QIB_POLICY_ACLS) return TBS_ST_EINVAL;
    // The database takes the entries as they stand; it copies them.
    db_policy_info_t acls{const_cast<qib_policy_obj_acl_t*>(info->acls),
                          static_cast<std::uint32_t>(info->n)};
    return QIB_ENTRY_GUARDED(qibh, qib_entry_in_update(qibh, [&](db_handle* dbh) {
                                 std::uint32_t regenerated = 0;
                                 tbs_dbid_t failed = 0;
                                 return db_policy_set_info(dbh, policy, &acls, &regenerated,
                                                           &failed);
                             }));
}

tbs_status_t qib_rolemap_set_info(qibinfo* qibh, tbs_dbid_t rolemap,
                                  const qib_rolemap_info_t* info) {
    if (info == nullptr) return TBS_ST_EINVAL;
    return QIB_ENTRY_GUARDED(qibh, qib_entry_in_update(qibh, [&](db_handle* dbh) {
                                 std::uint32_t regenerated = 0;
                                 return db_rolemap_set_info(dbh, rolemap, info, &regenerated);
                             }));
}

const char* qib_utl_act_mtype_to_str(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t mtype) {
    (void)dbid;
    // The shared words ("activity", "baseline") name the meta-type the
    // qib's feature level uses; the word itself is the vocabulary's.
    const char* word = utl_mtype_to_str(mtype);
    if (qibh == nullptr || word == nullptr) return word;
    qib_mtype_t m = 0;
    if (qib_utl_str_to_mtype(qibh, word, &m) == TBS_STATUS_OK && m != 0 && m != mtype)
        return utl_mtype_to_str(m);
    return word;
}
