// Elements: version id strings resolved to versions, the main branch and
// branches by path name or pattern, labelled versions, query evaluation,
// the iterations over an element's checkouts, labelled versions, events and
// task-carrying versions, the mastership scan over its labels, and the
// small getters (pools, version meta-type, text-file test, component root,
// label versions of many elements).
//
// A version id string is a branch part and a leaf: "/main/4" (a number on
// a branch), "/main/REL1" (a label on a branch), "REL1" (a label on the
// element, through the version maps), "/main/{query}" or "{query}".  A
// branch path pattern holds one "..." standing for any run of whole
// components ("/main/.../fix").
//
// The frame is that of qib/branch.h, in "qib/elem": object arguments
// checked whatever the tracing, not-found quiet (1002) unless a comment
// says it is reported, out values 0 on failure, the operation's own level
// aborted.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "ks/stg.h"
#include "qib/entries.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

inline constexpr const char* ELEM_SUBSYS = "qib/elem";

// Batches of the iterations that bound them whatever the caller asks:
// checkouts, and legacy event records below feature level 7.
inline constexpr int ELEM_CKOUT_BATCH_MAX = 1024;
inline constexpr int ELEM_LEGACY_EVENT_BATCH_MAX = 1024;
// Labelled versions read per batch of the mastership scan.
inline constexpr int ELEM_MODMASTER_BATCH = 50;
// Elements per transaction of elem_get_label_vers.
inline constexpr int ELEM_LABEL_BATCH = 100;
// Pool slots of an element.
inline constexpr int ELEM_POOL_SLOTS = 4;

// ---- Version id strings -------------------------------------------------------------------

// As elem_idstr_time_to_version with no time limit.
tbs_status_t elem_idstr_to_version(qibinfo* qibh, tbs_dbid_t elem, const char* idstr,
                                   tbs_dbid_t* ver);
// The version the string names as of the time (null, or 0 seconds and 0
// microseconds: no limit); 1002 with version 0 when there is none.  A null
// or empty string is an internal error (1001); a string ending in "/" is
// "Invalid version id" and a bare number "Ambiguous version id" (1001).
tbs_status_t elem_idstr_time_to_version(qibinfo* qibh, tbs_dbid_t elem, const char* idstr,
                                        const tbs_timeval_t* as_of, tbs_dbid_t* ver,
                                        int* time_flag);
// The version of the element that carries a label of the type; 1002 when
// none; 1001 after "More than one version with label of type" when two do.
tbs_status_t elem_get_label_ver(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t lbtype,
                                tbs_dbid_t* ver);
// The objects of the element the query text selects (start: a branch, a
// version or 0), at most max (-1: no limit), in an array of the area.
tbs_status_t elem_eval_query(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t start, const char* query,
                             int qkind, int max, stg_area area, tbs_dbid_t** result, int* count);

// ---- Branches ---------------------------------------------------------------------------------

// Not-found is reported (printed, 1002).
tbs_status_t elem_get_main_branch(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t* branch);
// The branch of the path name or pattern; 1002 when there is none (a path
// without a component included); 1001 for a malformed path or pattern, an
// ambiguous pattern, or a null path.
tbs_status_t elem_get_branch(qibinfo* qibh, tbs_dbid_t elem, const char* path,
                             tbs_dbid_t* branch);

// ---- Iterations (the cursor frame) and the mastership scan ---------------------------------

// Checkout records, at most ELEM_CKOUT_BATCH_MAX a call.
tbs_status_t elem_next_ckouts(qibinfo* qibh, tbs_dbid_t elem, qib_cursor_h_t* cursor, int max,
                              qib_ckout_info_t* ckouts, int* count);
// Labelled versions with the label type of each.
tbs_status_t elem_next_label_vers(qibinfo* qibh, tbs_dbid_t elem, qib_cursor_h_t* cursor, int max,
                                  tbs_dbid_t* vers, tbs_dbid_t* lbtypes, int* count);
// Event records in the current layout (below feature level 7: 0
// microseconds, at most ELEM_LEGACY_EVENT_BATCH_MAX a call).
tbs_status_t elem_next_long_events(qibinfo* qibh, tbs_dbid_t elem, qib_cursor_h_t* cursor,
                                   int max, qib_event_long_info_t* events, int* count);
// Versions that carry tasks (none below feature level 7); a null handle,
// element or array is 1072.
tbs_status_t elem_get_vers_with_tasks(qibinfo* qibh, tbs_dbid_t elem, qib_cursor_h_t* cursor,
                                      int max, tbs_dbid_t* vers, int* count);
// 1 in *flag when the mastership check of the label type of a labelled
// version refuses; 0 without reading labels in an unreplicated qib.
tbs_status_t elem_check_modmaster(qibinfo* qibh, tbs_dbid_t elem, int* flag);

// ---- Getters ----------------------------------------------------------------------------------

// The pool of the kind (1 source, 2 derived, 3 cleartext), 0 when the
// element has no such slot.
tbs_status_t elem_get_pool(qibinfo* qibh, tbs_dbid_t elem, int kind, tbs_dbid_t* pool);
// 3 for a directory element, 8 for a file element; 1001 otherwise (tree
// elements: "Not yet implemented.").  No transaction.
tbs_status_t elem_get_ver_mtype(qibinfo* qibh, tbs_dbid_t elem, qib_mtype_t* mtype);
// 1 when the element's type is the text-file type or a subtype of it.
tbs_status_t elem_is_text_file(qibinfo* qibh, tbs_dbid_t elem, int* flag);
// The element's component root directory element, or 0.
tbs_status_t elem_get_crde(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t* crde);
// For each element the version that carries a label of the type (0 for
// none), 100 elements a transaction; 1001 after "More than one version
// with label of type" when an element has two.
tbs_status_t elem_get_label_vers(qibinfo* qibh, int count, const tbs_dbid_t* elems,
                                 tbs_dbid_t lbtype, tbs_dbid_t* vers);

// ---- Checkouts ------------------------------------------------------------------------------

// The element's checkout in the view; 1002 when there is none.
tbs_status_t elem_get_ckout(qibinfo* qibh, tbs_dbid_t elem, const tbs_uuid_t* view,
                            qib_ckout_info_t* info);
// The branch the view (its uuid; host and path name it in the messages)
// has checked out; not quiet, a view replaced at the same host and path
// since, and no checkout, are messages and 1001; quiet, 1002.
tbs_status_t elem_get_ckout_branch(qibinfo* qibh, tbs_dbid_t elem, const char* host,
                                   const char* path, const tbs_uuid_t* view, int quiet,
                                   tbs_dbid_t* branch);
// 1 in *flag when the version already has the sub-branch of the type with
// that oid sprouting from it (the branch was made already); a null version
// is 1001 without a message.
tbs_status_t elem_chk_pending_branch(qibinfo* qibh, tbs_dbid_t unused, tbs_dbid_t ver,
                                     tbs_dbid_t brtype, const tbs_oid_t* branch_oid, int* flag);
// 0 when a branch of the type may be made on the element (from the
// version, when given): never on the lost+found directory element, the
// access check when asked, one branch of a once-per-element type, one
// sub-branch of the type per parent branch.  An existing branch goes to
// *branch; quiet, 1002; else its message and 1001.
tbs_status_t elem_ok_to_create_branch(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t ver,
                                      tbs_dbid_t brtype, int check_access, int quiet,
                                      int skip_master, tbs_dbid_t* branch);
