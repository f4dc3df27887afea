// The public entries on versions, module qib_ver.

#include <algorithm>

#include "common/query_frame.h"
#include "entry/qib_entry.h"
#include "ks/stg.h"
#include "qib/limits.h"
#include "qib/obj.h"
#include "qib/qib_ver.h"
#include "tbs/status.h"

// Passes public calls on versions to the version operations inside QIB_ENTRY_GUARDED, mostly with
// the arguments untouched. Two paths do work of their own: the version number is stored as 0 when
// its read fails, and the task listing turns records into plain strings that the caller owns.
// Scans keep their position in the caller's cursor, and cleartext construction carries its state
// from preparation to clean-up in the caller's info record, so nothing is remembered here between
// calls.
tbs_status_t qib_ver_get_elem(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t* elem) {
    return QIB_ENTRY_GUARDED(qibh, ver_get_elem(qibh, ver, elem));
}

tbs_status_t qib_ver_get_elems(qibinfo* qibh, int count, const tbs_dbid_t* vers,
                               tbs_dbid_t* elems) {
    // One count serves both arrays, so the caller has to size elems to match vers; neither is
    // checked here.
    return QIB_ENTRY_GUARDED(qibh, ver_get_elems(qibh, count, vers, elems));
}

tbs_status_t qib_ver_get_elems_crdes(qibinfo* qibh, int count, const tbs_dbid_t* vers,
                                     tbs_dbid_t* elems, tbs_dbid_t* crdes) {
    return QIB_ENTRY_GUARDED(qibh, ver_get_elems_crdes(qibh, count, vers, elems, crdes));
}

tbs_status_t qib_ver_get_branch(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t* branch) {
    return QIB_ENTRY_GUARDED(qibh, ver_get_branch(qibh, ver, branch));
}

tbs_status_t qib_ver_get_branch_types(qibinfo* qibh, int count, const tbs_dbid_t* vers,
                                      tbs_dbid_t* brtypes) {
    return QIB_ENTRY_GUARDED(qibh, ver_get_branch_types(qibh, count, vers, brtypes));
}

tbs_status_t qib_ver_get_ver_num(qibinfo* qibh, tbs_dbid_t ver, qib_ver_num_t* num) {
    // The operation writes into a local, so whatever it leaves there on failure never reaches the
    // caller.
    qib_ver_num_t own = 0;
    // The status is held back because the result is stored on both outcomes: the number on
    // success, 0 on any failure. That store follows unconditionally, so num must not be null even
    // when the call is expected to fail.
    const tbs_status_t st = QIB_ENTRY_GUARDED(qibh, ver_get_ver_num(qibh, ver, &own));
    *num = st == TBS_STATUS_OK ? own : 0;
    return st;
}

tbs_status_t qib_ver_get_details(qibinfo* qibh, int count, const tbs_dbid_t* vers,
                                 tbs_dbid_t* elems, tbs_dbid_t* branches, qib_ver_num_t* nums) {
    return QIB_ENTRY_GUARDED(qibh, ver_get_details(qibh, count, vers, elems, branches, nums));
}

tbs_status_t qib_ver_get_idstr(qibinfo* qibh, tbs_dbid_t ver, int size, char* buf) {
    return QIB_ENTRY_GUARDED(qibh, ver_get_idstr(qibh, ver, size, buf));
}

tbs_status_t qib_ver_get_source_pname(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t elem,
                                      int relative, int size, char* buf) {
    // The version and the element are both the caller's word; they are not compared here before
    // being passed on.
    return QIB_ENTRY_GUARDED(qibh, ver_get_source_pname(qibh, ver, elem, relative, size, buf));
}

tbs_status_t qib_ver_get_data(qibinfo* qibh, tbs_dbid_t ver, int relative, int size, char* buf) {
    return QIB_ENTRY_GUARDED(qibh, ver_get_data(qibh, ver, relative, size, buf));
}

tbs_status_t qib_ver_get_data_text_mode(qibinfo* qibh, tbs_dbid_t ver, int relative,
                                        tbs_text_mode_t mode, int size, char* buf) {
    return QIB_ENTRY_GUARDED(qibh, ver_get_data_text_mode(qibh, ver, relative, mode, size, buf));
}

tbs_status_t qib_ver_get_data_pname(qibinfo* qibh, tbs_dbid_t ver, const tbs_oid_t* oid,
                                    tbs_dbid_t elem, int relative, int size, char* buf) {
    return QIB_ENTRY_GUARDED(qibh, ver_get_data_pname(qibh, ver, oid, elem, relative, size, buf));
}

tbs_status_t qib_ver_get_annotated_data(qibinfo* qibh, tbs_dbid_t ver, int all,
                                        const char* out_pname) {
    return QIB_ENTRY_GUARDED(qibh, ver_get_annotated_data(qibh, ver, all, out_pname));
}

tbs_status_t qib_ver_construct_cltxt_prep_suf(qibinfo* qibh, tbs_dbid_t ver, const tbs_oid_t* oid,
                                              tbs_dbid_t elem, int relative, const char* suffix,
                                              int size, char* buf, qib_cltxt_info_t* info) {
    // The info record passed here is the link to the end of the construction:
    // qib_ver_construct_cltxt_cleanup takes the same record type back, so the caller must keep it
    // until then.
    return QIB_ENTRY_GUARDED(
        qibh, ver_construct_cltxt_prep(qibh, ver, oid, elem, relative, suffix, size, buf, info));
}

tbs_status_t qib_ver_construct_cltxt_pname(qibinfo* qibh, tbs_dbid_t ver, const tbs_oid_t* oid,
                                           tbs_dbid_t elem, tbs_text_mode_t mode, int size,
                                           char* buf, int* exists) {
    return QIB_ENTRY_GUARDED(
        qibh, ver_construct_cltxt_pname(qibh, ver, oid, elem, mode, size, buf, exists));
}

// The operation ends the construction through the storage layer's checked
// clean-up, which refuses a record naming anything but a temporary and a
// final container of the version in its own cleartext pool.
tbs_status_t qib_ver_construct_cltxt_cleanup(qibinfo* qibh, const qib_cltxt_info_t* info,
                                             int size, char* buf) {
    return QIB_ENTRY_GUARDED(qibh, ver_construct_cltxt_cleanup(qibh, info, size, buf));
}

tbs_status_t qib_ver_get_ckout_info(qibinfo* qibh, tbs_dbid_t ver, qib_ckout_info_t* info) {
    return QIB_ENTRY_GUARDED(qibh, ver_get_ckout_info(qibh, ver, info));
}

tbs_status_t qib_ver_get_pred_ver(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t* pred) {
    return QIB_ENTRY_GUARDED(qibh, ver_get_pred_ver(qibh, ver, pred));
}

tbs_status_t qib_ver_has_label(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t lbtype, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, ver_has_label(qibh, ver, lbtype, flag));
}

tbs_status_t qib_ver_find_merge(qibinfo* qibh, tbs_dbid_t from, tbs_dbid_t to,
                                qibinfo** hlink_qibh, tbs_dbid_t* hlink) {
    // The hyperlink is returned as a handle and a dbid together; read hlink with the handle in
    // hlink_qibh, since the dbid alone does not tell which qib it is in.
    return QIB_ENTRY_GUARDED(qibh, ver_find_merge(qibh, from, to, hlink_qibh, hlink));
}

tbs_status_t qib_ver_next_sub_branches(qibinfo* qibh, tbs_dbid_t ver, qib_cursor_h_t* cursor,
                                       int max, tbs_dbid_t* branches, int* count) {
    return QIB_ENTRY_GUARDED(qibh,
                             ver_next_sub_branches(qibh, ver, cursor, max, branches, count));
}

tbs_status_t qib_ver_next_labels(qibinfo* qibh, tbs_dbid_t ver, qib_cursor_h_t* cursor, int max,
                                 tbs_dbid_t* lbtypes, int* count) {
    return QIB_ENTRY_GUARDED(qibh, ver_next_labels(qibh, ver, cursor, max, lbtypes, count));
}

tbs_status_t qib_ver_next_inh_hlinks(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t anc_ver,
                                     tbs_dbid_t hltype, int selector, qib_cursor_h_t* cursor,
                                     int max, qib_inh_hlink_t* items, int* count) {
    return QIB_ENTRY_GUARDED(qibh, ver_next_inh_hlinks(qibh, ver, anc_ver, hltype, selector,
                                                       cursor, max, items, count));
}

tbs_status_t qib_ver_is_checked_out(qibinfo* qibh, tbs_dbid_t ver, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, ver_is_checked_out(qibh, ver, flag));
}

tbs_status_t qib_ver_is_interesting(qibinfo* qibh, tbs_dbid_t ver, std::uint32_t asked,
                                    std::uint32_t* bits) {
    return QIB_ENTRY_GUARDED(qibh, ver_is_interesting(qibh, ver, asked, bits));
}

tbs_status_t qib_ver_ckout_get_master(qibinfo* qibh, const qib_ckout_info_t* info,
                                      tbs_dbid_t* master) {
    // Works from a checkout record, the type qib_ver_get_ckout_info hands out, and not from a
    // version's dbid.
    return QIB_ENTRY_GUARDED(qibh, ver_ckout_get_master(qibh, info, master));
}

tbs_status_t qib_ver_task_get_vers(qibinfo* qibh, const char* task, qib_cursor_h_t* cursor,
                                   int max, tbs_dbid_t* vers, int* count) {
    // The operation takes one argument more than this entry offers; it is fixed to null, so
    // callers of this entry cannot set it.
    return QIB_ENTRY_GUARDED(qibh, ver_task_get_vers(qibh, task, nullptr, cursor, max, vers, count));
}

namespace {

// One batch of the version's task records into a scratch array of the
// batch's size, each text copied to the caller's array.
tbs_status_t task_texts(qibinfo* qibh, tbs_dbid_t ver, qib_cursor_h_t* cursor, int max,
                        char** texts, int* count) {
    // These two are tested here because this function writes through them itself once the
    // operation has returned. The public entry's name is given as a literal, since the caller
    // knows that one and not this helper's.
    if (texts == nullptr || count == nullptr)
        return qib_query::bad_args(QIB_ENTRY_SUBSYS, "qib_ver_get_tasks", __FILE__, __LINE__,
                                   TBS_ST_EINVAL);
    // The operation fills at most a batch's worth, whatever max asks.
    const std::uint32_t n =
        max > 0 ? std::min(static_cast<std::uint32_t>(max), QIB_BATCH_MAX) : 1;
    // A max of 0 or less still gets one record, so the size is never zero. The sign is tested
    // before the cast: -1 cast first would become 4294967295 and be cut to QIB_BATCH_MAX instead
    // of giving 1.
    auto* scratch = static_cast<qib_task_info_t*>(stg_malloc(n * sizeof(qib_task_info_t)));
    if (scratch == nullptr) return TBS_ST_ENOMEM;
    // The allocation is raw memory, and the clean-up below frees the text of every slot, filled or
    // not. Without this loop it would pass garbage pointers to stg_free.
    for (std::uint32_t i = 0; i < n; ++i) scratch[i] = qib_task_info_t{};
    // max goes on as the caller gave it, not as n, so the scratch array is large enough only as
    // long as the operation keeps to QIB_BATCH_MAX. The status is kept rather than returned at
    // once because scratch has to be freed first.
    const tbs_status_t st = obj_get_task_infos(qibh, ver, cursor, max, scratch, count);
    // After a failure no text is copied, so the caller has no strings from this call to free.
    if (st == TBS_STATUS_OK) {
        // After a success the cursor tells a batch from the end of the scan. With a live cursor
        // and a count of 2, texts[0] and texts[1] are set and later slots stay as they were. With
        // a null cursor the count may still be that of an earlier batch, say 5, and is reset so
        // the caller does not read or free those slots again.
        if (*cursor != nullptr) {
            // A batch came back.
            for (int i = 0; i < *count; ++i)
                texts[i] = scratch[i].text != nullptr ? stg_strdup(scratch[i].text) : nullptr;
        } else {
            // The call that ends a finished scan leaves the scan's count
            // alone: none stored.
            *count = 0;
        }
    }
    // Runs over all n slots and not over count, which says nothing reliable about scratch after a
    // failure or at the end of a scan. The caller's strings are separate copies and survive this.
    for (std::uint32_t i = 0; i < n; ++i) stg_free(scratch[i].text);
    stg_free(scratch);
    return st;
}

}  // namespace

// Call again with the same cursor until it comes back null. For a positive max, texts needs room
// for the smaller of max and QIB_BATCH_MAX pointers. Each batch's strings are the caller's and go
// back through qib_ver_free_tasks before the array is reused, or they leak.
tbs_status_t qib_ver_get_tasks(qibinfo* qibh, tbs_dbid_t ver, qib_cursor_h_t* cursor, int max,
                               char** texts, int* count) {
    return QIB_ENTRY_GUARDED(qibh, task_texts(qibh, ver, cursor, max, texts, count));
}

// Releases the strings with stg_free, the counterpart of the stg_strdup that made them; the array
// itself stays the caller's. Pass the count of the batch just received, where 0 does nothing. The
// pointers are not cleared, so call it once per batch.
void qib_ver_free_tasks(qibinfo*, int count, char** texts) {
    for (int i = 0; i < count; ++i) stg_free(texts[i]);
}
