// The public entries on branches, the per-view reference counts of derived
// objects, elements, hyperlinks and directory versions.  Each runs one
// operation of the repository layer in the entry frame (see qib_ob.h); the
// directory checks first refuse an object that is no directory.
#pragma once

#include <cstdint>

#include "ks/stg.h"
#include "qib/branch.h"
#include "qib/do.h"
#include "qib/elem.h"
#include "qib/elem_info.h"
#include "qib/handle.h"
#include "qib/hlink.h"
#include "qib/nsdir.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

// ---- Branches --------------------------------------------------------------------------

tbs_status_t qib_branch_get_pname(qibinfo* qibh, tbs_dbid_t branch, int size, char* buf);
tbs_status_t qib_branch_get_elem(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t* elem);
// Answers for count branches in one call: elems and crdes run parallel to branches, so for count 3
// each is indexed 0 to 2. crde_flag stands before count here, while qib_ver_get_elems_crdes has no
// such flag; both are ints, so swapped arguments still compile.
tbs_status_t qib_branch_get_elems_crdes(qibinfo* qibh, int crde_flag, int count,
                                        const tbs_dbid_t* branches, tbs_dbid_t* elems,
                                        tbs_dbid_t* crdes);
tbs_status_t qib_branch_get_pred_ver(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t* ver);
tbs_status_t qib_branch_get_parent_branch(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t* parent);
tbs_status_t qib_branch_get_sub_branch(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t brtype,
                                       tbs_dbid_t* sub);
// The number is a signed 32-bit word, the type qib_branch_get_next_ver_num gives out, and not the
// qib_ver_num_t of the version entries.
tbs_status_t qib_branch_get_ver(qibinfo* qibh, tbs_dbid_t branch, std::int32_t number,
                                tbs_dbid_t* ver);
tbs_status_t qib_branch_get_latest_ver(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t* ver);
tbs_status_t qib_branch_get_ckout_ver(qibinfo* qibh, tbs_dbid_t branch, const tbs_uuid_t* view,
                                      tbs_dbid_t* ver);
// Narrowed to one branch; qib_elem_get_label_ver asks the same label type of the whole element.
tbs_status_t qib_branch_get_label_ver(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t lbtype,
                                      tbs_dbid_t* ver);
// A batch call: max bounds the ids stored in one call and count tells how many were. The cursor
// carries the position between calls, so the same cursor word has to be passed until the scan is
// done.
tbs_status_t qib_branch_next_sub_branches(qibinfo* qibh, tbs_dbid_t branch, qib_cursor_h_t* cursor,
                                          int max, tbs_dbid_t* branches, int* count);
tbs_status_t qib_branch_next_vers(qibinfo* qibh, tbs_dbid_t branch, qib_cursor_h_t* cursor,
                                  int max, tbs_dbid_t* vers, int* count);
// The number goes through a word of the entry's own and is copied to the
// caller's whatever the status (after a failure it means nothing).
tbs_status_t qib_branch_get_next_ver_num(qibinfo* qibh, tbs_dbid_t branch, std::int32_t* number);

// ---- Reference counts of derived objects ---------------------------------------------

tbs_status_t qib_do_oid_update_ref(qibinfo* qibh, const tbs_oid_t* oid, const tbs_uuid_t* view,
                                   std::int32_t change);
// One view serves the whole batch, and changes[i] belongs to oids[i]. Changes are signed: with
// changes {1, -1} the first object's count for the view goes up by one and the second's down by
// one. The length n comes last, unlike the count of the other batch entries.
tbs_status_t qib_do_oid_update_ref_batch(qibinfo* qibh, const tbs_oid_t* oids,
                                         const tbs_uuid_t* view, const std::int32_t* changes,
                                         int n);
// Item i is the pair oids[i], counts[i], so both arrays need room for max entries. counts holds
// the reference counts, count the number of pairs stored; mind the order, since the two pointer
// types are the same where int has 32 bits.
tbs_status_t qib_do_lc_next_view_link_counts(qibinfo* qibh, const tbs_uuid_t* view,
                                             qib_cursor_h_t* cursor, int max, tbs_oid_t* oids,
                                             std::int32_t* counts, int* count);

// ---- Elements --------------------------------------------------------------------------

tbs_status_t qib_elem_get_main_branch(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t* branch);
tbs_status_t qib_elem_get_branch(qibinfo* qibh, tbs_dbid_t elem, const char* path,
                                 tbs_dbid_t* branch);
// host and path are neighbouring plain strings, so a swapped pair compiles without a word.
tbs_status_t qib_elem_get_ckout_branch(qibinfo* qibh, tbs_dbid_t elem, const char* host,
                                       const char* path, const tbs_uuid_t* view, int quiet,
                                       tbs_dbid_t* branch);
tbs_status_t qib_elem_get_ckout(qibinfo* qibh, tbs_dbid_t elem, const tbs_uuid_t* view,
                                qib_ckout_info_t* info);
tbs_status_t qib_elem_get_label_ver(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t lbtype,
                                    tbs_dbid_t* ver);
tbs_status_t qib_elem_get_pool(qibinfo* qibh, tbs_dbid_t elem, int kind, tbs_dbid_t* pool);
tbs_status_t qib_elem_idstr_to_version(qibinfo* qibh, tbs_dbid_t elem, const char* idstr,
                                       tbs_dbid_t* ver);
tbs_status_t qib_elem_idstr_time_to_version(qibinfo* qibh, tbs_dbid_t elem, const char* idstr,
                                            const tbs_timeval_t* as_of, tbs_dbid_t* ver,
                                            int* time_flag);
tbs_status_t qib_elem_next_ckouts(qibinfo* qibh, tbs_dbid_t elem, qib_cursor_h_t* cursor, int max,
                                  qib_ckout_info_t* ckouts, int* count);
tbs_status_t qib_elem_next_long_events(qibinfo* qibh, tbs_dbid_t elem, qib_cursor_h_t* cursor,
                                       int max, qib_event_long_info_t* events, int* count);
// Item i is the pair vers[i], lbtypes[i]. max counts pairs, so each array needs max places of its
// own.
tbs_status_t qib_elem_next_label_vers(qibinfo* qibh, tbs_dbid_t elem, qib_cursor_h_t* cursor,
                                      int max, tbs_dbid_t* vers, tbs_dbid_t* lbtypes, int* count);
// The answer is in flag and the status tells only whether the question could be answered, so look
// at the status first.
tbs_status_t qib_elem_is_text_file(qibinfo* qibh, tbs_dbid_t elem, int* flag);
// The array comes back by pointer and there is no cursor to go on from, unlike the batch entries.
// It is tied to the storage area passed in, so do not use it beyond that area's life.
tbs_status_t qib_elem_eval_query(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t start,
                                 const char* query, int qkind, int max, stg_area area,
                                 tbs_dbid_t** result, int* count);
// 1 when the element's flag word has the sync-lock bit.
tbs_status_t qib_elem_is_sync_locked(qibinfo* qibh, tbs_dbid_t elem, int* flag);
tbs_status_t qib_elem_get_crde(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t* crde);
tbs_status_t qib_elem_has_large_versions(qibinfo* qibh, tbs_dbid_t elem, int* flag);
// Gives only the versions; the task texts of each are read with qib_ver_get_tasks and freed with
// qib_ver_free_tasks.
tbs_status_t qib_elem_get_vers_with_tasks(qibinfo* qibh, tbs_dbid_t elem, qib_cursor_h_t* cursor,
                                          int max, tbs_dbid_t* vers, int* count);

// The element flag bit of a sync lock.
inline constexpr std::uint32_t QIB_ELEM_SYNC_LOCK_FLAG = 0x80000;

// ---- Hyperlinks ------------------------------------------------------------------------

tbs_status_t qib_hlink_get_idstr(qibinfo* qibh, tbs_dbid_t hlink, int size, char* buf);
// An end in a qib that cannot be opened is reported.
tbs_status_t qib_hlink_get_info(qibinfo* qibh, tbs_dbid_t hlink, stg_area area,
                                qib_hlink_info_t* info);
// The hyperlink may lie in another qib than the arrow, so its handle is returned with its id. Use
// hlink with hlink_qibh and not with qibh, as an id has meaning only within its own qib.
tbs_status_t qib_hlink_hlinkh_get_hlink(qibinfo* qibh, tbs_dbid_t arrow, qibinfo** hlink_qibh,
                                        tbs_dbid_t* hlink);
tbs_status_t qib_hlink_hlinkh_get_arrow(qibinfo* qibh, tbs_dbid_t arrow, qib_hlinkh_t* out);
// Quiet: an end in a qib that cannot be opened is not reported.
tbs_status_t qib_hlink_hlinkh_get_info(qibinfo* qibh, tbs_dbid_t arrow, stg_area area,
                                       qib_hlink_info_t* info);
// unavailable is an answer apart from the status, so check both before using end_qibh and obj.
tbs_status_t qib_hlink_hlinkh_get_one_obj(qibinfo* qibh, tbs_dbid_t arrow, int end, int tolerant,
                                          qibinfo** end_qibh, tbs_dbid_t* obj, int* unavailable);
// One end and one tolerant setting hold for all the arrows. The ends may lie in different qibs, so
// dbids[i] must be used with qibhs[i]; for count 3 both arrays need three places.
tbs_status_t qib_hlink_hlinkhs_get_objs(qibinfo* qibh, const tbs_dbid_t* arrows, int count,
                                        int end, int tolerant, qibinfo** qibhs, tbs_dbid_t* dbids,
                                        int* unavailable);
tbs_status_t qib_hlink_get_text(qibinfo* qibh, tbs_dbid_t hlink, stg_area area, int from_end,
                                char** text);
// Gets neither a handle nor an area, so whatever it releases has to be reachable from the record
// itself.
void qib_hlink_free_hlink_info(qib_hlink_info_t* info);
// Works on a record already read and takes no qib handle, which is why the caller supplies the
// names of both ends.
tbs_status_t qib_hlink_fmt_info(const qib_hlink_info_t* info, const char* from_name,
                                const char* to_name, stg_area area, char** text);
tbs_status_t qib_hlink_fmt_single_ended_info(const qib_hlink_info_t* info, int incoming,
                                             const char* name, stg_area area, char** text);
tbs_status_t qib_hlink_view_has_hlink(qibinfo* qibh, const tbs_uuid_t* view, int* flag);

// ---- Directories ---------------------------------------------------------------------

tbs_status_t qib_nsdir_lookup_obj(qibinfo* qibh, tbs_dbid_t dir_ver, const char* name,
                                  tbs_dbid_t* obj);
// A batch has two limits, size bytes of names and max entries, so it can stop short of max. Let
// end, not a small count, tell that the listing is over. The position is the plain number start,
// not a cursor.
tbs_status_t qib_nsdir_next_entries(qibinfo* qibh, tbs_dbid_t dir_ver, std::uint32_t start,
                                    char* names, int size, tbs_dirent_t* entries, int max,
                                    int* count, int* end);
// The listing narrowed to the entries of one object, which can stand in a directory under several
// names; hence a batch and not a single name.
tbs_status_t qib_nsdir_obj_next_entries(qibinfo* qibh, tbs_dbid_t dir_ver, tbs_dbid_t obj,
                                        std::uint32_t start, char* names, int size,
                                        tbs_dirent_t* entries, int max, int* count, int* end);
tbs_status_t qib_nsdir_check_writable(qibinfo* qibh, tbs_dbid_t dir_ver, int quiet,
                                      int* writable);
// The caller's rights on a directory element or version; any other object
// is the internal error "Operation ... not supported" and 1001, the result
// word 0.
tbs_status_t qib_nsdir_is_view_writable(qibinfo* qibh, tbs_dbid_t dir, int* writable);
// A refused object also leaves 0 here, so 0 means "not searchable" only when the status is good.
tbs_status_t qib_nsdir_is_searchable(qibinfo* qibh, tbs_dbid_t dir, int* searchable);
