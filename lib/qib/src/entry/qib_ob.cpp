// The public entries on a repository as a whole, module qib_ob: facts and
// settings, scans, locks, caches and closing.

#include <cstring>
#include <memory>
#include <new>

#include "brenx/brenx_handle.h"
#include "brenx/rgy_attr.h"
#include "brenx/rgy_binding.h"
#include "entry/qib_entry.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "qib/acc.h"
#include "qib/qib_ob.h"
#include "qib/tsop.h"
#include "tbs/status.h"

// ---- Entries that run their operation as it stands ------------------------------------

tbs_status_t qib_ob_get_db_size(qibinfo* qibh, double* size) {
    return QIB_ENTRY_GUARDED(qibh, ob_get_db_size(qibh, size));
}

tbs_status_t qib_ob_get_time(qibinfo* qibh, struct timeval* now) {
    return QIB_ENTRY_GUARDED(qibh, ob_get_time(qibh, now));
}

// qib_ob_get_root_nsdir_elem further down is this same lookup with the index fixed at 2.
tbs_status_t qib_ob_get_wk_obj(qibinfo* qibh, int index, tbs_dbid_t* dbid) {
    return QIB_ENTRY_GUARDED(qibh, map_get_wk_obj(qibh, index, dbid));
}

tbs_status_t qib_ob_get_global_hierarchy(qibinfo* qibh, tbs_dbid_t type, qibinfo** gqibh,
                                         tbs_dbid_t* gtype, int* count, qibinfo*** qibhs,
                                         tbs_dbid_t** objs) {
    return QIB_ENTRY_GUARDED(qibh,
                             ob_get_global_hierarchy(qibh, type, gqibh, gtype, count, qibhs, objs));
}

tbs_status_t qib_ob_get_admin_qibs(qibinfo* qibh, int transitive, stg_area area, int* count,
                                   qibinfo*** array) {
    return QIB_ENTRY_GUARDED(qibh, ob_get_admin_qibs(qibh, transitive, area, count, array));
}

tbs_status_t qib_ob_get_relocation_qibs(qibinfo* qibh, int transitive, stg_area area, int* count,
                                        qibinfo*** array) {
    return QIB_ENTRY_GUARDED(qibh, ob_get_relocation_qibs(qibh, transitive, area, count, array));
}

tbs_status_t qib_ob_get_client_qibs(qibinfo* qibh, int transitive, stg_area area, int* count,
                                    qibinfo*** array) {
    // The public signature has no quiet argument, so it is fixed here; the two entries above call
    // operations that take none.
    constexpr int quiet = 1;
    return QIB_ENTRY_GUARDED(qibh,
                             ob_get_client_qibs(qibh, transitive, area, quiet, count, array));
}

// Each size stands before its buffer, and the operation refuses a longer host or path with 1084.
// qib_ob_view_to_uuid below uses the same operation for the uuid alone.
tbs_status_t qib_ob_view_get_info(qibinfo* qibh, tbs_dbid_t view, int host_size, char* host,
                                  int path_size, char* path, tbs_uuid_t* uuid) {
    return QIB_ENTRY_GUARDED(qibh,
                             ob_view_get_info(qibh, view, host_size, host, path_size, path, uuid));
}

tbs_status_t qib_ob_view_uuid_to_view(qibinfo* qibh, const tbs_uuid_t* uuid, tbs_dbid_t* view) {
    return QIB_ENTRY_GUARDED(qibh, ob_view_uuid_to_view(qibh, uuid, view));
}

tbs_status_t qib_ob_is_replicated(qibinfo* qibh, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, map_is_replicated_ext(qibh, flag));
}

tbs_status_t qib_ob_get_feature_level(qibinfo* qibh, std::int32_t* level) {
    return QIB_ENTRY_GUARDED(qibh, map_get_feature_level(qibh, level));
}

tbs_status_t qib_ob_get_max_feature_level(qibinfo* qibh, std::int32_t* level) {
    return QIB_ENTRY_GUARDED(qibh, ob_get_max_feature_level(qibh, level));
}

tbs_status_t qib_ob_get_stg_info(qibinfo* qibh, stg_area area, char*** names, int* count,
                                 std::int32_t** kinds) {
    return QIB_ENTRY_GUARDED(qibh, map_get_stg_info(qibh, area, names, count, kinds));
}

tbs_status_t qib_ob_get_remotepool_stg_info(qibinfo* qibh, stg_area area, char*** names, int* count,
                                            std::int32_t** kinds) {
    return QIB_ENTRY_GUARDED(qibh, map_get_remotepool_stg_info(qibh, area, names, count, kinds));
}

tbs_status_t qib_ob_evil_twin_get_info(qibinfo* qibh, qib_evil_twin_info_t* settings) {
    return QIB_ENTRY_GUARDED(qibh, ob_evil_twin_get_info(qibh, settings));
}

tbs_status_t qib_ob_is_pqib(qibinfo* qibh, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, map_is_pqib(qibh, flag));
}

tbs_status_t qib_ob_use_zephfs(qibinfo* qibh, int* use) {
    return QIB_ENTRY_GUARDED(qibh, map_use_zephfs(qibh, use));
}

tbs_status_t qib_ob_get_schema_version(qibinfo* qibh, int* version, int* second) {
    return QIB_ENTRY_GUARDED(qibh, ob_get_schema_version(qibh, version, second));
}

tbs_status_t qib_ob_qibsvr_exit(qibinfo* qibh) {
    return QIB_ENTRY_GUARDED(qibh, map_qibsvr_exit(qibh));
}

tbs_status_t qib_ob_qibsvr_free_handle(qibinfo* qibh) {
    return QIB_ENTRY_GUARDED(qibh, map_qibsvr_free_handle(qibh));
}

tbs_status_t qib_ob_get_dbh(qibinfo* qibh, int open_if_closed, int require_trans, db_handle** dbh) {
    return QIB_ENTRY_GUARDED(qibh, map_get_dbh(qibh, open_if_closed, require_trans, dbh));
}

tbs_status_t qib_ob_is_mod_master_enabled(qibinfo* qibh, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, ob_is_mod_master_enabled(qibh, flag));
}

tbs_status_t qib_ob_get_acl_enforcement(qibinfo* qibh, std::int32_t* level) {
    return QIB_ENTRY_GUARDED(qibh, map_get_acl_enforcement(qibh, level));
}

tbs_status_t qib_ob_get_qib_owner_db(qibinfo* qibh, credutl_sid_credentials_t* owner) {
    return QIB_ENTRY_GUARDED(qibh, ob_get_qib_owner_db(qibh, owner));
}

tbs_status_t qib_ob_get_num_mtypes(qibinfo* qibh, std::int32_t* count) {
    return QIB_ENTRY_GUARDED(qibh, ob_get_num_mtypes(qibh, count));
}

tbs_status_t qib_ob_is_enforcing_acls(qibinfo* qibh, qib_mtype_t mtype, int* enforced) {
    return QIB_ENTRY_GUARDED(qibh, acc_check_acls_enforced(qibh, mtype, enforced));
}

// The names cross over here: this entry runs ob_next_objs_visible, while ob_next_objs is behind
// qib_ob_next_objs_all below. Pairing them by name would change which objects callers see.
tbs_status_t qib_ob_next_objs(qibinfo* qibh, qib_mtype_t mtype, qib_cursor_h_t* cursor, int max,
                              tbs_dbid_t* dbids, int* count) {
    return QIB_ENTRY_GUARDED(qibh, ob_next_objs_visible(qibh, mtype, cursor, max, dbids, count));
}

tbs_status_t qib_ob_next_objs_all(qibinfo* qibh, qib_mtype_t mtype, qib_cursor_h_t* cursor, int max,
                                  tbs_dbid_t* dbids, int* count) {
    return QIB_ENTRY_GUARDED(qibh, ob_next_objs(qibh, mtype, cursor, max, dbids, count));
}

tbs_status_t qib_ob_next_ckouts(qibinfo* qibh, const tbs_uuid_t* view, qib_cursor_h_t* cursor,
                                int max, qib_ckout_info_t* ckouts, int* count) {
    return QIB_ENTRY_GUARDED(qibh, ob_next_ckouts(qibh, view, cursor, max, ckouts, count));
}

tbs_status_t qib_ob_next_long_events(qibinfo* qibh, qib_cursor_h_t* cursor, int max,
                                     qib_event_long_info_t* events, int* count) {
    return QIB_ENTRY_GUARDED(qibh, ob_next_long_events(qibh, cursor, max, events, count));
}

tbs_status_t qib_ob_next_views(qibinfo* qibh, qib_cursor_h_t* cursor, int max, tbs_dbid_t* views,
                               int* count) {
    return QIB_ENTRY_GUARDED(qibh, ob_next_views(qibh, cursor, max, views, count));
}

tbs_status_t qib_ob_next_work(qibinfo* qibh, tbs_dbid_t user, const tbs_uuid_t* view,
                              tbs_dbid_t activity, qib_cursor_h_t* cursor, int max,
                              qib_work_item_t* work, int* count) {
    return QIB_ENTRY_GUARDED(qibh,
                             ob_next_work(qibh, user, view, activity, cursor, max, work, count));
}

tbs_status_t qib_ob_next_locked_objs(qibinfo* qibh, qib_cursor_h_t* cursor, int max,
                                     tbs_dbid_t* dbids, int* count) {
    return QIB_ENTRY_GUARDED(qibh, ob_next_locked_objs(qibh, cursor, max, dbids, count));
}

// start is an event order key passed by value, not a cursor, so nothing has to be closed. Each
// event carries its order_key, from which a caller can go on.
tbs_status_t qib_ob_what_changed(qibinfo* qibh, int backward, qib_event_order_key_t start, int max,
                                 qib_event_long_info_t* events, int* count) {
    return QIB_ENTRY_GUARDED(qibh, ob_what_changed(qibh, backward, start, max, events, count));
}

// inconsistent stands before locked and both are int*; a swap would compile and exchange the two
// answers.
tbs_status_t qib_ob_is_locked(qibinfo* qibh, int print, int* inconsistent, int* locked) {
    return QIB_ENTRY_GUARDED(qibh, ob_is_locked(qibh, print, inconsistent, locked));
}

tbs_status_t qib_ob_is_partially_locked(qibinfo* qibh, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, ob_is_partially_locked(qibh, flag));
}

tbs_status_t qib_ob_free_lock_info(qibinfo* qibh, qib_lock_info_t* info) {
    return QIB_ENTRY_GUARDED(qibh, ob_free_lock_info(qibh, info));
}

tbs_status_t qib_ob_cursor_close(qibinfo* qibh, qib_cursor_h_t* cursor) {
    return QIB_ENTRY_GUARDED(qibh, ob_cursor_close(qibh, cursor));
}

// No single handle is meant, so the cell holds null, and the frame's abort calls after the
// operation, or on a raise, get that null.
tbs_status_t qib_ob_close_all() {
    return QIB_ENTRY_GUARDED(nullptr, map_db_close_all());
}

// Traced but not guarded: a raise goes straight to the caller's frame, and this entry aborts no
// transaction of qibh.
tbs_status_t qib_ob_gen_oid(qibinfo* qibh, tbs_oid_t* oid) {
    qib_entry_trace_call(__func__);
    return ob_gen_oid(qibh, oid);
}

tbs_status_t qib_ob_close_resources(qibinfo** qibh) {
    qib_entry_trace_call(__func__);
    return map_db_close_resources(qibh);
}

// Takes the address of the caller's handle, to be closed. A guarded frame would hand that handle
// to map_db_abort_if_trans after the operation, when it is already closed, so the entry stays
// thin.
tbs_status_t qib_ob_destroy_handle(qibinfo** qibh) {
    qib_entry_trace_call(__func__);
    return map_db_close_qib(qibh);
}

// This and the other single-cache entries pass the action on as it came; the range 1 to 7 is
// applied in qib_ob_all_cache_action, and there for the view client only.
tbs_status_t qib_ob_wkobj_cache_action(qibinfo* qibh, int action) {
    qib_entry_trace_call(__func__);
    return map_wkobj_cache_action(qibh, action);
}

tbs_status_t qib_ob_name_cache_action(qibinfo* qibh, int action) {
    qib_entry_trace_call(__func__);
    return map_name_cache_action(qibh, action);
}

tbs_status_t qib_ob_mtype_cache_action(qibinfo* qibh, int action) {
    qib_entry_trace_call(__func__);
    return map_mtype_cache_action(qibh, action);
}

tbs_status_t qib_ob_poolkind_cache_action(qibinfo* qibh, int action) {
    qib_entry_trace_call(__func__);
    return map_poolkind_cache_action(qibh, action);
}

tbs_status_t qib_ob_tsop_wc_mgr_cache_action(qibinfo* qibh, int action) {
    qib_entry_trace_call(__func__);
    return map_tsop_wc_mgr_cache_action(qibh, action);
}

tbs_status_t qib_ob_oid_cache_action(qibinfo* qibh, int action) {
    qib_entry_trace_call(__func__);
    return map_oid_cache_action(qibh, action);
}

tbs_status_t qib_ob_fstat_cache_action(qibinfo* qibh, int action) {
    qib_entry_trace_call(__func__);
    return map_fstat_cache_action(qibh, action);
}

// The return value is a handle and not a status, so the usual comparison with TBS_STATUS_OK has no
// meaning here.
qibinfo* qib_ob_enable_idle_timeout(qibinfo* qibh, int on) {
    qib_entry_trace_call(__func__);
    return map_db_enable_idle_timeout(qibh, on);
}

tbs_status_t qib_ob_get_qib_owner_sid(qibinfo* qibh, credutl_sid_credentials_t* owner) {
    qib_entry_trace_call(__func__);
    return map_get_qib_owner(qibh, owner);
}

tbs_status_t qib_ob_get_qib_owner(qibinfo* qibh, credutl_credentials_t* owner) {
    qib_entry_trace_call(__func__);
    return map_get_qib_owner_compat(qibh, owner);
}

// Bare like the two after it: no trace, no frame, and the return value is the answer itself, not a
// status.
int qib_ob_remote_privileged_allowed(qibinfo* qibh) {
    return ob_remote_privileged_allowed(qibh);
}

int qib_ob_atomic_checkin_enabled(qibinfo* qibh) {
    return ob_atomic_checkin_enabled(qibh);
}

int qib_ob_srfm_enabled(qibinfo* qibh) {
    return ob_srfm_enabled(qibh);
}

// ---- Entries with bodies of their own --------------------------------------------------

namespace {

// The well-known object index of the root directory element.
constexpr int WK_ROOT_NSDIR_ELEM = 2;
// The buffers of the registry attribute string and of a view's host and
// storage path (names beyond them are 1084 from the operation).
constexpr int RGY_ATTRS_SIZE = 1024;
constexpr int VIEW_HOST_SIZE = 256;
constexpr int VIEW_PATH_SIZE = 1024;
// Feature levels from which a qib keeps ACLs and large files.
constexpr std::int32_t FLEVEL_ACLS = 8;
// Both levels are lower bounds: at level 5, 6 or 7 a qib keeps large files but no ACLs, and from 8
// on both.
constexpr std::int32_t FLEVEL_LFS = 5;
// The view client's cache actions run from 1 to 7; others pass as 0.
constexpr int CACHE_ACTION_LAST = 7;
// Goes to imsg_print as the format itself, so a percent sign added to it would be read as a
// conversion.
constexpr const char* LFS_UNSUPPORTED =
    "QIB schema, feature level, and element's type manager must support large file versions.\n";

}  // namespace

// The number is copied out on success alone, so a failed operation leaves *number untouched. The
// frame can still turn the result into 1001 after the copy, when ending a leftover transaction.
tbs_status_t qib_ob_get_gen_num(qibinfo* qibh, std::uint32_t* number) {
    return QIB_ENTRY_GUARDED_IN(&qibh, {
        std::uint32_t own = 0;
        const tbs_status_t st = ob_get_gen_num(qibh, &own);
        if (st == TBS_STATUS_OK) *number = own;
        return st;
    });
}

tbs_status_t qib_ob_get_min_client_flevel(qibinfo* qibh, std::int32_t* level) {
    return QIB_ENTRY_GUARDED_IN(&qibh, {
        std::int32_t own = 0;
        const tbs_status_t st = ob_get_min_client_flevel(qibh, &own);
        if (st == TBS_STATUS_OK) *level = own;
        return st;
    });
}

tbs_status_t qib_ob_get_root_nsdir_elem(qibinfo* qibh, tbs_dbid_t* elem) {
    return QIB_ENTRY_GUARDED(qibh, map_get_wk_obj(qibh, WK_ROOT_NSDIR_ELEM, elem));
}

// The operation gives host and path as well, so both get local buffers that are dropped. The sizes
// passed are 255 and 1023, one byte less than the buffers, and a name too long for them fails the
// call with 1084.
tbs_status_t qib_ob_view_to_uuid(qibinfo* qibh, tbs_dbid_t view, tbs_uuid_t* uuid) {
    return QIB_ENTRY_GUARDED_IN(&qibh, {
        char host[VIEW_HOST_SIZE];
        char path[VIEW_PATH_SIZE];
        return ob_view_get_info(qibh, view, VIEW_HOST_SIZE - 1, host, VIEW_PATH_SIZE - 1, path,
                                uuid);
    });
}

// The answer comes back as a value, so the operation has no failure to report; a status other than
// TBS_STATUS_OK can come only from the frame.
tbs_status_t qib_ob_is_pc_line_count(qibinfo* qibh, int* flag) {
    return QIB_ENTRY_GUARDED_IN(&qibh, {
        *flag = map_is_pc_line_count(qibh);
        return TBS_STATUS_OK;
    });
}

tbs_status_t qib_ob_is_local_qib(qibinfo* qibh, int* flag) {
    return QIB_ENTRY_GUARDED_IN(&qibh, {
        *flag = map_is_local_qib(qibh);
        return TBS_STATUS_OK;
    });
}

tbs_status_t qib_ob_get_qib_type(qibinfo* qibh, int* kind) {
    return QIB_ENTRY_GUARDED_IN(&qibh, {
        int own = 0;
        const tbs_status_t st = map_get_qib_type(qibh, &own);
        if (st == TBS_STATUS_OK) *kind = own;
        return st;
    });
}

// The frame's 1001 would read as a yes: every failure is a no.
int qib_ob_is_privileged(qibinfo* qibh, int quiet) {
    int answer = 0;
    // The operation answers TBS_STATUS_OK for a yes and for a no, so st can fail through the frame
    // alone.
    const tbs_status_t st = QIB_ENTRY_GUARDED_IN(&qibh, {
        answer = map_is_privileged(qibh, quiet) == TBS_STATUS_OK ? 1 : 0;
        return TBS_STATUS_OK;
    });
    // Even a yes becomes 0 if the frame failed: answer 1 with st at 1001 returns 0.
    return st == TBS_STATUS_OK ? answer : 0;
}

int qib_ob_is_privileged_closed(const char* host, const char* local_path,
                                const tbs_uuid_t* replica_uuid, const tbs_oid_t*) {
    int privileged = 0;
    // Without an open handle there is no frame. A failed check counts as a no, and a non-zero
    // answer is brought to exactly 1.
    if (map_is_privileged_closed(host, local_path, replica_uuid, &privileged) != TBS_STATUS_OK)
        return 0;
    return privileged != 0 ? 1 : 0;
}

// Three answers come out: 0 without the attribute, 1 when it is there with no value, 2 when it has
// one.
tbs_status_t qib_ob_get_sync_mode_from_string(char* attrs, int* mode) {
    qib_entry_trace_call(__func__);
    *mode = 0;
    char* value = nullptr;
    const tbs_status_t st = rgy_find_attrval(attrs, "replicated", &value);
    // A missing attribute is a valid answer, so it returns success with *mode at 0; other failures
    // pass on.
    if (st == TBS_ST_NOT_FOUND) return TBS_STATUS_OK;
    if (st != TBS_STATUS_OK) return st;
    *mode = value != nullptr ? 2 : 1;
    return TBS_STATUS_OK;
}

tbs_status_t qib_ob_get_sync_mode_from_entry(const rgy_entry* entry, int* mode) {
    qib_entry_trace_call(__func__);
    *mode = 0;
    char attrs[RGY_ATTRS_SIZE] = {};
    const tbs_status_t st = ob_getstring_from_entry(entry, attrs);
    // An entry with no attribute string counts as one without the attribute: success, mode 0.
    if (st == TBS_ST_NOT_FOUND) return TBS_STATUS_OK;
    if (st != TBS_STATUS_OK) {
        qib_entry_trace_text(2, "ob_getstring_from_entry: %s\n", tbs_strerror(st));
        return st;
    }
    return qib_ob_get_sync_mode_from_string(attrs, mode);
}

// Goes from the replica's uuid to its registry attributes and from there to the mode by
// qib_ob_get_sync_mode_from_string. A failed uuid lookup answers 1001 whatever its own status was,
// while missing attributes are success with mode 0.
tbs_status_t qib_ob_get_qib_obj_rep_rgy_attr(qibinfo* qibh, int* mode) {
    return QIB_ENTRY_GUARDED_IN(&qibh, {
        *mode = 0;
        tbs_uuid_t replica{};
        if (map_get_replica_uuid(qibh, &replica) != TBS_STATUS_OK) return TBS_ST_ERROR;
        char attrs[RGY_ATTRS_SIZE] = {};
        const tbs_status_t st = ob_get_qib_obj_rgy_attrs(&replica, attrs);
        if (st == TBS_ST_NOT_FOUND) return TBS_STATUS_OK;
        if (st != TBS_STATUS_OK) {
            qib_entry_trace_text(2, "ob_get_qib_obj_rgy_attrs failed: %s\n", tbs_strerror(st));
            return st;
        }
        return qib_ob_get_sync_mode_from_string(attrs, mode);
    });
}

namespace {

// The level comes from the public entry, so a guarded frame runs inside the caller's guarded
// frame. With level 6, a least of 5 gives yes and a least of 8 gives no; a failed read gives 0 and
// its status.
tbs_status_t supports_from_level(qibinfo* qibh, std::int32_t least, int* yes) {
    *yes = 0;
    std::int32_t level = 0;
    const tbs_status_t st = qib_ob_get_feature_level(qibh, &level);
    if (st == TBS_STATUS_OK && level >= least) *yes = 1;
    return st;
}

}  // namespace

tbs_status_t qib_ob_supports_acls(qibinfo* qibh, int* yes) {
    return QIB_ENTRY_GUARDED(qibh, supports_from_level(qibh, FLEVEL_ACLS, yes));
}

tbs_status_t qib_ob_supports_lfs(qibinfo* qibh, int* yes) {
    return QIB_ENTRY_GUARDED(qibh, supports_from_level(qibh, FLEVEL_LFS, yes));
}

// Both the qib and the element type's manager have to agree. The qib is asked first, and if it
// says no the manager is not asked: the entry then returns success with *yes at 0.
tbs_status_t qib_ob_eltype_supports_lfs(qibinfo* qibh, tbs_dbid_t eltype, int* yes) {
    return QIB_ENTRY_GUARDED_IN(&qibh, {
        *yes = 0;
        int qib_yes = 0;
        tbs_status_t st = qib_ob_supports_lfs(qibh, &qib_yes);
        if (st != TBS_STATUS_OK || qib_yes == 0) return st;
        int mgr_yes = 0;
        st = tsop_mgr_supports_lfs(qibh, eltype, &mgr_yes);
        if (st == TBS_STATUS_OK && mgr_yes != 0) *yes = 1;
        return st;
    });
}

// answer starts at 1, so a size that passes the overflow check is accepted without a look at level
// or manager. An unsupported large file is success with *yes at 0; callers have to test both.
tbs_status_t qib_ob_eltype_check_size_lfs(qibinfo* qibh, tbs_dbid_t eltype,
                                          const tbs_fstat_db_t* fstat, int quiet, int* yes) {
    return QIB_ENTRY_GUARDED_IN(&qibh, {
        int answer = 1;
        tbs_status_t st = TBS_STATUS_OK;
        if (fileutl_chk_large_file_overflow(fstat->size, nullptr) != 0) {
            st = qib_ob_eltype_supports_lfs(qibh, eltype, &answer);
            // The message is for a settled no: a failed check gives 0 with its status and prints
            // nothing here, even when quiet is 0.
            if (st != TBS_STATUS_OK)
                answer = 0;
            else if (answer == 0 && quiet == 0)
                imsg_print(IMSG_ERROR, LFS_UNSUPPORTED, -1);
        }
        *yes = answer;
        return st;
    });
}

// The check wants whole credentials, so the sid form is converted first. The converted copy
// belongs to this entry and is freed after the check, whether access was allowed or not.
tbs_status_t qib_ob_check_qib_access(qibinfo* qibh, credutl_sid_credentials_t creds, int* allowed) {
    return QIB_ENTRY_GUARDED_IN(&qibh, {
        credutl_whole_credentials_t whole{};
        if (credutl_sid_credentials_to_whole(&creds, &whole) != 0) return TBS_ST_ERROR;
        const tbs_status_t st = acc_check_qib_access(qibh, &whole, 1, allowed);
        credutl_free_whole_credentials(&whole);
        return st;
    });
}

// The caller made these credentials and keeps them: nothing is freed here.
tbs_status_t qib_ob_check_qib_access_whole(qibinfo* qibh, credutl_whole_credentials_t creds,
                                           int* allowed) {
    return QIB_ENTRY_GUARDED(qibh, acc_check_qib_access(qibh, &creds, 1, allowed));
}

// The full records go into a temporary array and are then copied down. The array has at least one
// element, also for a max of 0 or less. The copying is bounded by max: with max 10, a count of 12
// copies 10 events and a count of -1 none.
tbs_status_t qib_ob_what_changed_legacy(qibinfo* qibh, int backward, qib_event_order_key_t start,
                                        int max, qib_event_legacy_long_info_t* events, int* count) {
    return QIB_ENTRY_GUARDED_IN(&qibh, {
        const std::size_t n = max > 0 ? static_cast<std::size_t>(max) : 0;
        std::unique_ptr<qib_event_long_info_t[]> full(new (std::nothrow)
                                                          qib_event_long_info_t[n > 0 ? n : 1]);
        if (!full) {
            *count = 0;
            return TBS_ST_ENOMEM;
        }
        const tbs_status_t st = qib_ob_what_changed(qibh, backward, start, max, full.get(), count);
        const int got = *count < 0 ? 0 : (*count > max ? max : *count);
        for (int i = 0; i < got; ++i) {
            const qib_event_long_info_t& from = full[static_cast<std::size_t>(i)];
            qib_event_legacy_long_info_t& to = events[i];
            // The two records are different types, so each field is copied by name; a field not
            // listed here does not reach legacy callers.
            to.event = from.event;
            to.order_key = from.order_key;
            to.kind = from.kind;
            // The fraction is dropped: 100 seconds and 900000 microseconds become 100.
            to.time = from.time.tv_sec;
            to.obj = from.obj;
            to.obj_oid = from.obj_oid;
            to.mtype = from.mtype;
            to.elem = from.elem;
            to.elem_oid = from.elem_oid;
            to.rel_obj = from.rel_obj;
            to.op = from.op;
        }
        return st;
    });
}

// The comma expression joins three calls into one: they run left to right, and the status is that
// of map_db_close_idle, the last. The frame gets a null handle, as in qib_ob_close_all.
tbs_status_t qib_ob_close_idle() {
    return QIB_ENTRY_GUARDED(
        nullptr, (brenx_free_cached_handles(), view_free_cached_handles(), map_db_close_idle()));
}

tbs_status_t qib_ob_all_cache_action(qibinfo* qibh, int action, int set_default) {
    qib_entry_trace_call(__func__);
    const tbs_status_t st = map_all_cache_action(qibh, action, set_default);
    // The view client's cache takes part when no single qib was named and the maps' caches
    // succeeded.
    if (qibh == nullptr && st == TBS_STATUS_OK) {
        // An action of 3 stays 3, while 8 or -1 becomes 0.
        const int view_action = action >= 1 && action <= CACHE_ACTION_LAST ? action : 0;
        if (const tbs_status_t vst = view_clnt_cache_all_action(view_action); vst != TBS_STATUS_OK)
            qib_entry_trace_text(
                2, "qib_ob_all_cache_action failed to update the view client cache: %d\n", vst);
    }
    // Runs whatever the action and the status above; its failure is traced and does not change the
    // result.
    if (const tbs_status_t rst = rgy_hostname_cache_inval(); rst != TBS_STATUS_OK)
        qib_entry_trace_text(2, "qib_ob_all_cache_action failed to update the registry cache: %d\n",
                             rst);
    return st;
}
