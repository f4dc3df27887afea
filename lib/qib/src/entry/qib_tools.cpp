// The public entries of the maintenance tools and the identity walker,
// module qib_tools.

#include "entry/qib_entry.h"
#include "qib/qib_tools.h"
#include "qib/utl.h"

tbs_status_t qib_pool_get_info(qibinfo* qibh, tbs_dbid_t pool, stg_area area,
                               qib_pool_info_t* info) {
    return QIB_ENTRY_GUARDED(qibh, pool_get_info(qibh, pool, area, info));
}

tbs_status_t qib_pool_free_info(qibinfo* qibh, qib_pool_info_t* info) {
    return QIB_ENTRY_GUARDED(qibh, pool_free_info(qibh, info));
}

tbs_status_t qib_pool_get_pname(qibinfo* qibh, tbs_dbid_t pool, int relative, int size,
                                char* buf) {
    return QIB_ENTRY_GUARDED(qibh, pool_get_pname(qibh, pool, relative, size, buf));
}

tbs_status_t qib_pool_get_poolkind(qibinfo* qibh, tbs_dbid_t pool, std::int32_t* kind) {
    return QIB_ENTRY_GUARDED(qibh, pool_get_poolkind(qibh, pool, kind));
}

tbs_status_t qib_do_get_data(qibinfo* qibh, tbs_dbid_t dobj, int relative, int size, char* buf) {
    return QIB_ENTRY_GUARDED(qibh, do_get_data(qibh, dobj, relative, size, buf));
}

tbs_status_t qib_do_get_crh(qibinfo* qibh, tbs_dbid_t dobj, tbs_dbid_t* crh) {
    return QIB_ENTRY_GUARDED(qibh, do_get_crh(qibh, dobj, crh));
}

tbs_status_t qib_do_oids_get_containers(qibinfo* qibh, const tbs_oid_t* oids, int n,
                                        qib_do_container_info_t* records, int size, char* names,
                                        int* count) {
    return QIB_ENTRY_GUARDED(qibh,
                             do_oids_get_containers(qibh, oids, n, records, size, names, count));
}

tbs_status_t qib_cr_get_cr_info(qibinfo* qibh, tbs_dbid_t cr, tbs_dbid_t* view,
                                tbs_cr_compressed_t** data, tbs_oid_t** oids, int* noids,
                                tbs_dbid_t** subs, int* nsubs, std::uint32_t* word1,
                                std::uint32_t* word2, tbs_cr_dep_hash_t** pairs, int* npairs) {
    return QIB_ENTRY_GUARDED(qibh, cr_get_cr_info(qibh, cr, view, data, oids, noids, subs, nsubs,
                                                  word1, word2, pairs, npairs));
}

tbs_status_t qib_cr_free_cr_info(qibinfo* qibh, tbs_cr_compressed_t* data, tbs_oid_t* oids,
                                 int noids, tbs_dbid_t* subs, int nsubs, tbs_cr_dep_hash_t* pairs,
                                 int npairs) {
    return QIB_ENTRY_GUARDED(qibh,
                             cr_free_cr_info(qibh, data, oids, noids, subs, nsubs, pairs, npairs));
}

tbs_status_t qib_replica_get_info(qibinfo* qibh, tbs_dbid_t replica, stg_area area,
                                  qib_replica_info_t* info, qib_wndx_preserve_t* preserve) {
    return QIB_ENTRY_GUARDED(qibh, replica_get_info(qibh, replica, area, info, preserve));
}

tbs_status_t qib_replica_free_info(qibinfo* qibh, qib_replica_info_t* info) {
    return QIB_ENTRY_GUARDED(qibh, replica_free_info(qibh, info));
}

tbs_status_t qib_replica_next_export_times(qibinfo* qibh, tbs_dbid_t replica,
                                           qib_cursor_h_t* cursor, int max, std::int32_t* times,
                                           int* count) {
    return QIB_ENTRY_GUARDED(qibh,
                             replica_next_export_times(qibh, replica, cursor, max, times, count));
}

tbs_status_t qib_policy_get_info(qibinfo* qibh, tbs_dbid_t policy, int check,
                                 qib_policy_info_t* info) {
    return QIB_ENTRY_GUARDED(qibh, policy_get_info(qibh, policy, check, info));
}

tbs_status_t qib_utl_get_obj_acl_from_policy_info(qib_mtype_t mtype, const qib_policy_info_t* list,
                                                  const qib_policy_obj_acl_t** entry) {
    return utl_get_obj_acl_from_policy_info(mtype, list, entry);
}

const char* qib_utl_mtype_to_str(qib_mtype_t mtype) {
    return utl_mtype_to_str(mtype);
}

const char* qib_utl_op_to_str(qib_op_t op) {
    return utl_op_to_str(op);
}

const char* qib_utl_evkind_to_str(std::int32_t kind) {
    return utl_evkind_to_str(kind);
}

qib_op_t qib_utl_str_to_op(const char* text) {
    return utl_str_to_op(text);
}
