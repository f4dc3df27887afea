// The public entries on elements, module qib_elem.

#include "entry/qib_entry.h"
#include "qib/obj.h"
#include "qib/qib_vtree.h"

tbs_status_t qib_elem_get_main_branch(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t* branch) {
    return QIB_ENTRY_GUARDED(qibh, elem_get_main_branch(qibh, elem, branch));
}

tbs_status_t qib_elem_get_branch(qibinfo* qibh, tbs_dbid_t elem, const char* path,
                                 tbs_dbid_t* branch) {
    return QIB_ENTRY_GUARDED(qibh, elem_get_branch(qibh, elem, path, branch));
}

// quiet is the caller's choice and goes through to the operation; the entry itself prints no more
// than its trace. host and path are both const char*, so their order matters.
tbs_status_t qib_elem_get_ckout_branch(qibinfo* qibh, tbs_dbid_t elem, const char* host,
                                       const char* path, const tbs_uuid_t* view, int quiet,
                                       tbs_dbid_t* branch) {
    return QIB_ENTRY_GUARDED(qibh,
                             elem_get_ckout_branch(qibh, elem, host, path, view, quiet, branch));
}

tbs_status_t qib_elem_get_ckout(qibinfo* qibh, tbs_dbid_t elem, const tbs_uuid_t* view,
                                qib_ckout_info_t* info) {
    return QIB_ENTRY_GUARDED(qibh, elem_get_ckout(qibh, elem, view, info));
}

tbs_status_t qib_elem_get_label_ver(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t lbtype,
                                    tbs_dbid_t* ver) {
    return QIB_ENTRY_GUARDED(qibh, elem_get_label_ver(qibh, elem, lbtype, ver));
}

tbs_status_t qib_elem_get_pool(qibinfo* qibh, tbs_dbid_t elem, int kind, tbs_dbid_t* pool) {
    return QIB_ENTRY_GUARDED(qibh, elem_get_pool(qibh, elem, kind, pool));
}

tbs_status_t qib_elem_idstr_to_version(qibinfo* qibh, tbs_dbid_t elem, const char* idstr,
                                       tbs_dbid_t* ver) {
    return QIB_ENTRY_GUARDED(qibh, elem_idstr_to_version(qibh, elem, idstr, ver));
}

// ver and time_flag are both the operation's to write: the entry sets neither beforehand, so after
// a failure they hold what the operation left.
tbs_status_t qib_elem_idstr_time_to_version(qibinfo* qibh, tbs_dbid_t elem, const char* idstr,
                                            const tbs_timeval_t* as_of, tbs_dbid_t* ver,
                                            int* time_flag) {
    return QIB_ENTRY_GUARDED(qibh,
                             elem_idstr_time_to_version(qibh, elem, idstr, as_of, ver, time_flag));
}

// Each step of the scan is a guarded run of its own. A transaction the step left open is aborted
// before the entry returns, so one that is to span several steps must be the caller's explicit
// one.
tbs_status_t qib_elem_next_ckouts(qibinfo* qibh, tbs_dbid_t elem, qib_cursor_h_t* cursor, int max,
                                  qib_ckout_info_t* ckouts, int* count) {
    return QIB_ENTRY_GUARDED(qibh, elem_next_ckouts(qibh, elem, cursor, max, ckouts, count));
}

tbs_status_t qib_elem_next_long_events(qibinfo* qibh, tbs_dbid_t elem, qib_cursor_h_t* cursor,
                                       int max, qib_event_long_info_t* events, int* count) {
    return QIB_ENTRY_GUARDED(qibh, elem_next_long_events(qibh, elem, cursor, max, events, count));
}

// vers and lbtypes have the same type and stand side by side, versions first; swapped in the call
// they would still compile.
tbs_status_t qib_elem_next_label_vers(qibinfo* qibh, tbs_dbid_t elem, qib_cursor_h_t* cursor,
                                      int max, tbs_dbid_t* vers, tbs_dbid_t* lbtypes, int* count) {
    return QIB_ENTRY_GUARDED(qibh,
                             elem_next_label_vers(qibh, elem, cursor, max, vers, lbtypes, count));
}

tbs_status_t qib_elem_is_text_file(qibinfo* qibh, tbs_dbid_t elem, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, elem_is_text_file(qibh, elem, flag));
}

// result receives a pointer set by the operation, where the scans above fill an array the caller
// supplies. The entry releases nothing itself, neither after a failure nor on a raise.
tbs_status_t qib_elem_eval_query(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t start,
                                 const char* query, int qkind, int max, stg_area area,
                                 tbs_dbid_t** result, int* count) {
    return QIB_ENTRY_GUARDED(
        qibh, elem_eval_query(qibh, elem, start, query, qkind, max, area, result, count));
}

// The sync lock is read as a flag of the object, by obj_get_flag with the flag's constant, so no
// elem operation of its own stands behind this entry.
tbs_status_t qib_elem_is_sync_locked(qibinfo* qibh, tbs_dbid_t elem, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, obj_get_flag(qibh, elem, QIB_ELEM_SYNC_LOCK_FLAG, flag));
}

tbs_status_t qib_elem_get_crde(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t* crde) {
    return QIB_ENTRY_GUARDED(qibh, elem_get_crde(qibh, elem, crde));
}

tbs_status_t qib_elem_has_large_versions(qibinfo* qibh, tbs_dbid_t elem, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, elem_has_large_versions(qibh, elem, flag));
}

// A cursor scan in spite of the get in its name: it takes a cursor, max and count as the next
// entries do, so a single call may not give all the versions.
tbs_status_t qib_elem_get_vers_with_tasks(qibinfo* qibh, tbs_dbid_t elem, qib_cursor_h_t* cursor,
                                          int max, tbs_dbid_t* vers, int* count) {
    return QIB_ENTRY_GUARDED(qibh, elem_get_vers_with_tasks(qibh, elem, cursor, max, vers, count));
}
