// The public entries on activities, derived-object link counts, arrows of
// every hyperlink type, evil twins and principal lists (module qib_ob), the
// storage-relative path translation and the mount-directory lookups
// (module qib_ob_n), and the permission check over change-management
// objects (module qib_obj).
#include "entry/qib_entry.h"
#include "qib/acc.h"
#include "qib/map_teskm.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"

// Runs scans and lookups over a qib's records, mostly by handing the arguments unchanged to a
// function of the lower layer inside the entry guard. The paged scans pass the caller's cursor
// down with a limit and a count, so the same cursor must be given again to carry on. The path
// translation and the two mount lookups are only traced and then call the map layer. The principal
// scan differs in handing back a list through a pointer, which is returned through the matching
// free entry.
tbs_status_t qib_ob_next_acl_objs_prin(qibinfo* qibh, qib_mtype_t mtype, const char* principal,
                                       stg_area area, tbs_dbid_t** list, int* count) {
    return QIB_ENTRY_GUARDED(
        qibh, ob_next_acl_objs_prin_visible(qibh, mtype, principal, area, list, count));
}

// Takes the list pointer itself, not its address, so the caller's variable still holds the old
// pointer afterwards and must not be used again.
tbs_status_t qib_ob_free_acl_objs_prin(qibinfo* qibh, tbs_dbid_t* list) {
    return QIB_ENTRY_GUARDED(qibh, ob_free_acl_objs_prin(qibh, list));
}

tbs_status_t qib_ob_next_activities_by_dtsm(qibinfo* qibh, std::int32_t reverse,
                                            std::int32_t start, tbs_dbid_t state_type,
                                            tbs_dbid_t user, tbs_dbid_t state, tbs_dbid_t role,
                                            tbs_dbid_t object_type, tbs_dbid_t ancestor,
                                            std::int32_t work, qib_cursor_h_t* cursor, int max,
                                            tbs_dbid_t* acts, int* count) {
    // Seven arguments in this call have the type tbs_dbid_t, so swapping two of them still
    // compiles. Keep the order in step with the declaration when changing either.
    return QIB_ENTRY_GUARDED(
        qibh, ob_next_activities_by_dtsm(qibh, reverse, start, state_type, user, state, role,
                                         object_type, ancestor, work, cursor, max, acts, count));
}

tbs_status_t qib_ob_next_activities(qibinfo* qibh, tbs_dbid_t state_type, tbs_dbid_t user,
                                    tbs_dbid_t state, tbs_dbid_t role, tbs_dbid_t activity_type,
                                    tbs_dbid_t container, std::int32_t work,
                                    tbs_dbid_t role_holder, qib_cursor_h_t* cursor, int max,
                                    tbs_dbid_t* acts, int* count) {
    // The filters are not in the same order as in qib_ob_next_activities_by_dtsm: here work stands
    // between container and role_holder, and there is no reverse or start.
    return QIB_ENTRY_GUARDED(
        qibh, ob_next_activities(qibh, state_type, user, state, role, activity_type, container,
                                 work, role_holder, cursor, max, acts, count));
}

tbs_status_t qib_ob_next_do_views(qibinfo* qibh, qib_cursor_h_t* cursor, int max,
                                  tbs_uuid_t* views, int* count) {
    return QIB_ENTRY_GUARDED(qibh, ob_next_do_views(qibh, cursor, max, views, count));
}

tbs_status_t qib_ob_next_do_oid_refs(qibinfo* qibh, std::int32_t largest, qib_cursor_h_t* cursor,
                                     int max, tbs_oid_t* dobjs, std::int32_t* totals,
                                     int* count) {
    // A single max and a single count serve both dobjs and totals, so the caller needs to size the
    // two arrays alike.
    return QIB_ENTRY_GUARDED(
        qibh, ob_next_do_oid_refs(qibh, largest, cursor, max, dobjs, totals, count));
}

tbs_status_t qib_ob_next_hlinks_of_any_hltype(qibinfo* qibh, qib_cursor_h_t* cursor, int max,
                                              tbs_dbid_t* arrows, int* count) {
    return QIB_ENTRY_GUARDED(qibh, ob_next_hlinks_of_any_hltype(qibh, cursor, max, arrows, count));
}

tbs_status_t qib_ob_find_evil_twins(qibinfo* qibh, tbs_dbid_t elem, qib_mtype_t mtype,
                                    qib_cursor_h_t* cursor, tbs_boolean_t any_mtype,
                                    tbs_dbid_t* out_elem, tbs_dbid_t* ver_a, tbs_dbid_t* ver_b,
                                    tbs_dbid_t* obj_a, tbs_dbid_t* obj_b) {
    // There is no max or count here. The five output pointers have room for one result per call,
    // and the cursor carries the position to the next.
    return QIB_ENTRY_GUARDED(qibh, ob_find_evil_twins(qibh, elem, mtype, cursor, any_mtype,
                                                      out_elem, ver_a, ver_b, obj_a, obj_b));
}

tbs_status_t qib_ob_translate_pathname(qibinfo* qibh, const char* path, std::uint32_t size,
                                       char* buf) {
    qib_entry_trace_call(__func__);
    map_poolmap_rec_t maps{};
    if (const tbs_status_t st = map_get_poolmaps(qibh, &maps); st != TBS_STATUS_OK) return st;
    // Works as qib_ob_translate_poolname does, from maps fetched for this call, but resolves a
    // whole path instead of a pool name.
    return map_translate_qrel_pathname(&maps, path, size, buf);
}

tbs_status_t qib_ob_mount_pname_to_qibh(const char* mount_dir, qibinfo** qibh) {
    qib_entry_trace_call(__func__);
    // The second argument is 0 here and 1 in qib_ob_l_mount_pname_to_qibh; the two entries are
    // otherwise the same.
    return map_mount_pname_to_qibh(mount_dir, 0, 0, qibh);
}

tbs_status_t qib_ob_l_mount_pname_to_qibh(const char* mount_dir, qibinfo** qibh) {
    qib_entry_trace_call(__func__);
    return map_mount_pname_to_qibh(mount_dir, 1, 0, qibh);
}

tbs_status_t qib_obj_jov_check_permission(qibinfo* qibh, int count, const tbs_dbid_t* objs) {
    return QIB_ENTRY_GUARDED(qibh, acc_check_sum_permission(qibh, count, objs));
}
