// The public entries on versions, version maps and the work of views.
// Each runs one operation of the repository layer in the entry frame (see
// qib_ob.h).  The cleartext of a version is built in three calls: whether
// one is there (qib_ver_construct_cltxt_pname), the preparation of a
// temporary container for the type manager (..._prep_suf) and the end of
// the construction, which makes the container permanent or deletes it
// (..._cleanup; a record that names containers outside the version's
// cleartext pool is refused with 1072 and nothing touched).
#pragma once

#include <cstdint>

#include "qib/handle.h"
#include "qib/ver.h"
#include "qib/vermap.h"
#include "qib/work.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

// ---- Versions --------------------------------------------------------------------------

tbs_status_t qib_ver_get_elem(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t* elem);
tbs_status_t qib_ver_get_elems(qibinfo* qibh, int count, const tbs_dbid_t* vers,
                               tbs_dbid_t* elems);
tbs_status_t qib_ver_get_elems_crdes(qibinfo* qibh, int count, const tbs_dbid_t* vers,
                                     tbs_dbid_t* elems, tbs_dbid_t* crdes);
tbs_status_t qib_ver_get_branch(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t* branch);
tbs_status_t qib_ver_get_branch_types(qibinfo* qibh, int count, const tbs_dbid_t* vers,
                                      tbs_dbid_t* brtypes);
// The number goes through a word of the entry's own and is copied to the
// caller's whatever the status: 0 after a failure.
tbs_status_t qib_ver_get_ver_num(qibinfo* qibh, tbs_dbid_t ver, qib_ver_num_t* num);
tbs_status_t qib_ver_get_details(qibinfo* qibh, int count, const tbs_dbid_t* vers,
                                 tbs_dbid_t* elems, tbs_dbid_t* branches, qib_ver_num_t* nums);
tbs_status_t qib_ver_get_idstr(qibinfo* qibh, tbs_dbid_t ver, int size, char* buf);
tbs_status_t qib_ver_get_source_pname(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t elem,
                                      int relative, int size, char* buf);
tbs_status_t qib_ver_get_data(qibinfo* qibh, tbs_dbid_t ver, int relative, int size, char* buf);
tbs_status_t qib_ver_get_data_text_mode(qibinfo* qibh, tbs_dbid_t ver, int relative,
                                        tbs_text_mode_t mode, int size, char* buf);
tbs_status_t qib_ver_get_data_pname(qibinfo* qibh, tbs_dbid_t ver, const tbs_oid_t* oid,
                                    tbs_dbid_t elem, int relative, int size, char* buf);
tbs_status_t qib_ver_get_annotated_data(qibinfo* qibh, tbs_dbid_t ver, int all,
                                        const char* out_pname);
tbs_status_t qib_ver_construct_cltxt_prep_suf(qibinfo* qibh, tbs_dbid_t ver, const tbs_oid_t* oid,
                                              tbs_dbid_t elem, int relative, const char* suffix,
                                              int size, char* buf, qib_cltxt_info_t* info);
tbs_status_t qib_ver_construct_cltxt_pname(qibinfo* qibh, tbs_dbid_t ver, const tbs_oid_t* oid,
                                           tbs_dbid_t elem, tbs_text_mode_t mode, int size,
                                           char* buf, int* exists);
tbs_status_t qib_ver_construct_cltxt_cleanup(qibinfo* qibh, const qib_cltxt_info_t* info,
                                             int size, char* buf);
tbs_status_t qib_ver_get_ckout_info(qibinfo* qibh, tbs_dbid_t ver, qib_ckout_info_t* info);
tbs_status_t qib_ver_get_pred_ver(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t* pred);
tbs_status_t qib_ver_has_label(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t lbtype, int* flag);
tbs_status_t qib_ver_find_merge(qibinfo* qibh, tbs_dbid_t from, tbs_dbid_t to,
                                qibinfo** hlink_qibh, tbs_dbid_t* hlink);
tbs_status_t qib_ver_next_sub_branches(qibinfo* qibh, tbs_dbid_t ver, qib_cursor_h_t* cursor,
                                       int max, tbs_dbid_t* branches, int* count);
tbs_status_t qib_ver_next_labels(qibinfo* qibh, tbs_dbid_t ver, qib_cursor_h_t* cursor, int max,
                                 tbs_dbid_t* lbtypes, int* count);
tbs_status_t qib_ver_next_inh_hlinks(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t anc_ver,
                                     tbs_dbid_t hltype, int selector, qib_cursor_h_t* cursor,
                                     int max, qib_inh_hlink_t* items, int* count);
tbs_status_t qib_ver_is_checked_out(qibinfo* qibh, tbs_dbid_t ver, int* flag);
tbs_status_t qib_ver_is_interesting(qibinfo* qibh, tbs_dbid_t ver, std::uint32_t asked,
                                    std::uint32_t* bits);
tbs_status_t qib_ver_ckout_get_master(qibinfo* qibh, const qib_ckout_info_t* info,
                                      tbs_dbid_t* master);
// The texts of the version's tasks, one batch a call under the cursor
// protocol: heap copies stored in order into texts (null where none could
// be made), freed with qib_ver_free_tasks; 1062 when no scratch room can be
// had for the batch.  None below feature level 7.
tbs_status_t qib_ver_get_tasks(qibinfo* qibh, tbs_dbid_t ver, qib_cursor_h_t* cursor, int max,
                               char** texts, int* count);
// Frees the first count texts (none for a count below 1); the array and the
// handle are left alone.
void qib_ver_free_tasks(qibinfo* qibh, int count, char** texts);
// The versions linked to the task of the text.
tbs_status_t qib_ver_task_get_vers(qibinfo* qibh, const char* task, qib_cursor_h_t* cursor,
                                   int max, tbs_dbid_t* vers, int* count);

// ---- Version maps ----------------------------------------------------------------------

tbs_status_t qib_vermap_is_vermap(qibinfo* qibh, tbs_dbid_t lbtype, int* flag);
tbs_status_t qib_vermap_lookup_ver(qibinfo* qibh, tbs_dbid_t lbtype, tbs_dbid_t elem,
                                   tbs_dbid_t* ver);
tbs_status_t qib_vermap_get_info(qibinfo* qibh, tbs_dbid_t lbtype, tbs_dbid_t* supertype);

// ---- Work of views ---------------------------------------------------------------------

tbs_status_t qib_work_next_view_work(qibinfo* qibh, tbs_dbid_t user, const tbs_uuid_t* view,
                                     qib_cursor_h_t* cursor, int max, qib_work_item_t* items,
                                     int* count);
tbs_status_t qib_work_view_has_work(qibinfo* qibh, const tbs_uuid_t* view, int* flag);
