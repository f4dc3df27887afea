// Branches of an element's version tree: their path names, the versions on
// them (by number, the latest, as of a time, by label), their iterations,
// the mastership scan over their versions, and the small getters.
//
// A branch has no name of its own; its path name is "/" and the name of its
// branch type for each branch from the element's main branch down to it
// (/main/dev/fix).  Version lookups treat the latest label type
// (well-known object 9) as the latest version on the branch.
//
// Each operation traces "%s called" at level 3 of "qib/branch" and runs in
// a read transaction of its own on area 1 (nested in any the caller
// holds).  Object arguments are checked whatever the tracing: a null dbid
// or one of another meta-type is an internal error and 1001.  Not-found is
// quiet (1002, no message) unless a comment says it is reported.  On
// failure the out values are 0 and the operation's own level is aborted
// (which aborts the caller's transaction too).  The time flag of the
// time-aware lookups is 1 when nothing was found or a version younger than
// the as-of time was passed over.
#pragma once

#include <cstdint>

#include "qib/entries.h"
#include "qib/handle.h"
#include "tbs/types.h"

inline constexpr const char* BRANCH_SUBSYS = "qib/branch";

// Buffer sizes of the path walks: a whole branch path name, and one
// component of a pattern match.
inline constexpr int BRANCH_PNAME_SIZE = 1024;
inline constexpr int BRANCH_COMPONENT_SIZE = 256;
// Branches of one type read per batch of a pattern search.
inline constexpr int BRANCH_PATTERN_BATCH = 20;
// Versions read per batch of the mastership scan.
inline constexpr int BRANCH_MODMASTER_BATCH = 50;
// Branches per transaction of branch_get_elems_crdes, without and with
// the component roots.
inline constexpr int BRANCH_ELEMS_BATCH = 100;
inline constexpr int BRANCH_CRDES_BATCH = 50;

// ---- Path names ---------------------------------------------------------------------------

// The branch path name; 1001 after the internal error "String buffer too
// small." when it does not fit the buffer (size 0 included).
tbs_status_t branch_get_pname(qibinfo* qibh, tbs_dbid_t branch, int size, char* buf);
// Appends the branch's path name to the text in the buffer, inside the
// caller's open transaction (dbh), without a frame of its own.
tbs_status_t branch_get_pname_r(qibinfo* qibh, db_handle* dbh, tbs_dbid_t branch, int size,
                                char* buf);
// The next component of a path from the byte offset *pos (0 to start):
// slashes skipped, the characters up to the next "/" or the end copied,
// *pos moved past them; an empty component at the end of the text.  1084
// after "String buffer too small." when the component does not fit.
tbs_status_t branch_pname_next_brname(const char* path, int* pos, int size, char* buf);

// ---- Versions on a branch ------------------------------------------------------------------

// 1002 when the branch has no version of the number that is not checked out.
tbs_status_t branch_get_ver(qibinfo* qibh, tbs_dbid_t branch, std::int32_t number,
                            tbs_dbid_t* ver);
// The latest version that is not checked out; 1002 when there is none.
tbs_status_t branch_get_latest_ver(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t* ver);
// The same as of the time (0 seconds and 0 microseconds: no limit).
tbs_status_t branch_get_time_latest_ver(qibinfo* qibh, tbs_dbid_t branch,
                                        const tbs_timeval_t* as_of, tbs_dbid_t* ver,
                                        int* time_flag);
// The version on the branch that carries a label of the type; for the
// latest label type the latest version (as of the time).
tbs_status_t branch_get_label_ver(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t lbtype,
                                  tbs_dbid_t* ver);
tbs_status_t branch_get_time_label_ver(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t lbtype,
                                       const tbs_timeval_t* as_of, tbs_dbid_t* ver,
                                       int* time_flag);

// ---- Iterations (the cursor frame) and the mastership scan ---------------------------------

tbs_status_t branch_next_sub_branches(qibinfo* qibh, tbs_dbid_t branch, qib_cursor_h_t* cursor,
                                      int max, tbs_dbid_t* branches, int* count);
tbs_status_t branch_next_vers(qibinfo* qibh, tbs_dbid_t branch, qib_cursor_h_t* cursor, int max,
                              tbs_dbid_t* vers, int* count);
// 1 in *flag when the mastership check of some version of the branch
// refuses; 0 without reading versions in an unreplicated qib or one
// without mastership checks.
tbs_status_t branch_check_modmaster(qibinfo* qibh, tbs_dbid_t branch, int* flag);

// ---- Getters ----------------------------------------------------------------------------------

// Not-found is reported (printed, 1002).
tbs_status_t branch_get_elem(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t* elem);
// 0 for a main branch.
tbs_status_t branch_get_pred_ver(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t* ver);
// The branch of the predecessor version; 0 with status 0 for a main branch.
tbs_status_t branch_get_parent_branch(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t* parent);
// The sub-branch of the branch type; 1002 when there is none.
tbs_status_t branch_get_sub_branch(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t brtype,
                                   tbs_dbid_t* sub);
// The number the next version on the branch gets.
tbs_status_t branch_get_next_ver_num(qibinfo* qibh, tbs_dbid_t branch, std::int32_t* number);
// For each branch its element and, with the flag, the element's component
// root; 100 branches a transaction, 50 with the flag.  When the first root
// is 0 and the qib's root directory element carries a hyperlink of
// well-known type 66, every root becomes that element.
tbs_status_t branch_get_elems_crdes(qibinfo* qibh, int crde_flag, int count,
                                    const tbs_dbid_t* branches, tbs_dbid_t* elems,
                                    tbs_dbid_t* crdes);

// ---- Checkouts --------------------------------------------------------------------------------

// The branch's checkout in the view of the uuid (tag, host and path only
// name the view in the message): the checked-out version in *ckout and
// its record in *info (either may be null).  None: quiet, 1002; else
// "Branch ... is not checked out to view ..." and 1001.
tbs_status_t branch_get_ckout(qibinfo* qibh, tbs_dbid_t branch, const char* tag, const char* host,
                              const char* path, const tbs_uuid_t* view, int quiet,
                              tbs_dbid_t* ckout, qib_ckout_info_t* info);
// The branch's checked-out version in the view; 1002 (no message) when none.
tbs_status_t branch_get_ckout_ver(qibinfo* qibh, tbs_dbid_t branch, const tbs_uuid_t* view,
                                  tbs_dbid_t* ver);
// The branch's checkout in the view (not quiet: the not-checked-out
// message) and the uncheckout access check on its checked-out version; 0
// when the checkout may be cancelled, with its record.
tbs_status_t branch_ok_to_uncheckout(qibinfo* qibh, tbs_dbid_t branch, const tbs_uuid_t* view,
                                     const char* tag, int unused, qib_ckout_info_t* info);
