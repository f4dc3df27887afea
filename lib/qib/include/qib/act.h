// Activities of the change-management layer: the activity info record and
// its one-fact getters, the child, work and task scans, the filter of the
// activity listings, role maps and the role decision, the subtree walks
// (expected deletions, change-set modification counts, the setwork check),
// view-name expansion, the governing process definition and the process
// variables.
//
// Every operation takes the qib handle first and answers a status (0
// success).  They run in a read transaction of their own on lock area 1,
// nested in any the caller holds; a failure aborts the whole database
// transaction (the handle layer's rule) and sets every out count to 0.
// Missing required arguments are the internal error "Invalid input
// arguments to "%s"." and 1072 before any transaction; an object of
// another meta-type is the internal error "Operation "%s" not supported for
// object of type "%s"." and 1001.  An activity is any object the object
// database reads as one: meta-type 28, and the change-management kinds 35
// to 40 and 42 that schema-80 qibs keep, whatever their feature level.
//
// Areas: an area of STG_AREA_HEAP hands out the database's own texts and
// arrays (released with the matching act_free_* call); any other area gets
// copies that owe the database nothing.
//
// Scans (act_next_*, act_get_tasks, act_task_get_acts) follow the batch
// protocol of qib/ob.h: the caller's cursor starts null and the scan is
// over when the call leaves it null again; ob_cursor_close ends one early.
//
// The user an answer is decided for: inside a request (qib/caller.h) the
// role and setwork decisions are made for the request's caller as the
// access checks map it to a user of the qib (acc_caller_user, qib/acc.h);
// a user named in the request who is not that user is answered no.
#pragma once

#include <cstdint>

#include "ks/stg.h"
#include "qib/entries.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_procdef.h"
#include "tbs/xdr_records.h"

inline constexpr const char* ACT_SUBSYS = "qib/act";

// ---- Fetch bits of the activity info record ------------------------------------------------
inline constexpr qib_act_fetch_t ACT_FETCH_NAME = 0x1;
inline constexpr qib_act_fetch_t ACT_FETCH_ROLE = 0x4;
inline constexpr qib_act_fetch_t ACT_FETCH_USERS = 0x8;
inline constexpr qib_act_fetch_t ACT_FETCH_PARENT = 0x40000;
inline constexpr qib_act_fetch_t ACT_FETCH_PROCDEF = 0x80000;
inline constexpr qib_act_fetch_t ACT_FETCH_STATE = 0x100000;
inline constexpr qib_act_fetch_t ACT_FETCH_FLAGS = 0x200000;
inline constexpr qib_act_fetch_t ACT_FETCH_DTSM = 0x400000;
inline constexpr qib_act_fetch_t ACT_FETCH_CSET_COUNT = 0x800000;

// The isolation bit of the info record's flags.
inline constexpr qib_activity_info_flag_t ACT_FLAG_ISOLATED = 0x10;

// ---- Sizes ------------------------------------------------------------------------------------
// Children read per batch by the expected-deletions walk.
inline constexpr int ACT_CHILD_BATCH = 16;
// Children read per batch by the change-set count walk, and the first
// capacity of its list.
inline constexpr int ACT_CSET_BATCH = 150;
// Most role-map entries one act_next_mapped_roles call asks the database for.
inline constexpr int ACT_MAPPED_ROLES_MAX = 512;
// Roles read per batch while collecting inherited roles, and the first
// capacity of the collected arrays.
inline constexpr int ACT_INH_ROLES_BATCH = 16;
// Buffers of the names in messages (the expected-deletions walk: 1024).
inline constexpr int ACT_NAME_SIZE = 256;
inline constexpr int ACT_DEL_NAME_SIZE = 1024;
// The selector an object-valued process variable is handed out as.
inline constexpr int ACT_OBJSEL_SIZE = 1024;

// One entry of the change-set modification list.
struct qib_act_cset_mod_t {
    tbs_dbid_t activity;
    std::uint32_t count;
};

// ---- The activity info record ------------------------------------------------------------

// Reads the fields of the mask into *info (may be null), and the
// modification stamp and change-set count (each may be null) when their
// bits are set.  An info record with area STG_AREA_NULL is 1072.
tbs_status_t act_get_info(qibinfo* qibh, tbs_dbid_t activity, qib_act_fetch_t mask, stg_area area,
                          qib_activity_info_t* info, std::uint32_t* dtsm,
                          std::uint32_t* cset_count);
// Releases a record read with STG_AREA_HEAP.
tbs_status_t act_free_info(qibinfo* qibh, qib_activity_info_t* info);
// The object's name, or "<object not available>"; returns buf.
char* get_print_name(qibinfo* qibh, tbs_dbid_t obj, int size, char* buf);

// ---- One-fact getters --------------------------------------------------------------------
tbs_status_t act_get_state(qibinfo* qibh, tbs_dbid_t activity, tbs_dbid_t* state);
tbs_status_t act_get_sttype_wkobj(qibinfo* qibh, tbs_dbid_t activity, int* index);
tbs_status_t act_get_isolated(qibinfo* qibh, tbs_dbid_t activity, int* flag);
// 0 for an activity without a parent.
tbs_status_t act_get_parent(qibinfo* qibh, tbs_dbid_t activity, tbs_dbid_t* parent);
// 1 when first is an ancestor of second; an activity given twice is 1 at
// once, without a transaction.
tbs_status_t act_is_ancestor(qibinfo* qibh, tbs_dbid_t first, tbs_dbid_t second, int* flag);
tbs_status_t act_get_timeline(qibinfo* qibh, tbs_dbid_t activity, stg_area area,
                              qib_timeline_t** entries, int* count);
tbs_status_t act_free_timeline(qibinfo* qibh, qib_timeline_t* entries, int count);
// Only a jov project qib (kind 2) has change-set lists; another prints
// "Operation "Get activity change set list" not valid on non-JOV project
// QIBs." and gives 1001.
tbs_status_t act_get_cset_list(qibinfo* qibh, tbs_dbid_t activity, stg_area area,
                               qib_timeline_t** entries, int* count);
tbs_status_t act_free_cset_list(qibinfo* qibh, qib_timeline_t* entries, int count);
// One batch of the activity's tasks (none below feature level 7).
tbs_status_t act_get_tasks(qibinfo* qibh, tbs_dbid_t activity, qib_cursor_h_t* cursor, int max,
                           tbs_dbid_t* tasks, int* count);
tbs_status_t act_free_tasks(qibinfo* qibh, int count, tbs_dbid_t* tasks);

// ---- Scans ---------------------------------------------------------------------------------
tbs_status_t act_next_child_activities(qibinfo* qibh, tbs_dbid_t activity, qib_cursor_h_t* cursor,
                                       int max, tbs_dbid_t* children, int* count);
// The activity's work entries (ob_next_work with no user and no view).
tbs_status_t act_next_work(qibinfo* qibh, tbs_dbid_t activity, qib_cursor_h_t* cursor, int max,
                           qib_work_item_t* work, int* count);
// The objects linked to the task named, or to the task *task (0: found by
// the name); none below feature level 7.
tbs_status_t act_task_get_acts(qibinfo* qibh, const char* name, tbs_dbid_t* task,
                               qib_cursor_h_t* cursor, int max, tbs_dbid_t* objs, int* count);

// ---- The filter of the activity listings ---------------------------------------------------
// *match 1 when the activity meets every criterion given (0 or null: not
// asked): modified at or after since, of the type, in a state of the state
// type, in the state, assigned the role, with the user among its assigned
// users.
tbs_status_t act_filter(qibinfo* qibh, tbs_dbid_t activity, std::uint32_t since,
                        tbs_dbid_t activity_type, tbs_dbid_t state_type, tbs_dbid_t state,
                        tbs_dbid_t role, tbs_dbid_t user, int* match);

// ---- Roles and role maps -------------------------------------------------------------------
// The principals the activity's own role map binds to the role; 1002 (null,
// 0) when it binds none.
tbs_status_t act_get_role_map(qibinfo* qibh, tbs_dbid_t activity, tbs_dbid_t role, stg_area area,
                              tbs_dbid_t** principals, int* count);
tbs_status_t act_free_role_map(qibinfo* qibh, tbs_dbid_t* principals, int count);
tbs_status_t act_has_role_map(qibinfo* qibh, tbs_dbid_t activity, tbs_dbid_t role, int* flag);
// The users and groups that hold the role on the activity, resolved through
// its ancestors; 1002 when none do.
tbs_status_t act_get_role_map_users(qibinfo* qibh, tbs_dbid_t activity, tbs_dbid_t role,
                                    stg_area area, tbs_dbid_t** users, int* count);
tbs_status_t act_free_role_map_users(qibinfo* qibh, tbs_dbid_t* users, int count);
// The next roles the activity's role map binds, at most 512 a call.
tbs_status_t act_next_mapped_roles(qibinfo* qibh, tbs_dbid_t activity, qib_cursor_h_t* cursor,
                                   int max, tbs_dbid_t* roles, int* count);
// Each role the activity or an ancestor maps, once, with the nearest
// activity that maps it; growable arrays (ks/stg.h) in the area, null with
// count 0 when there is none.
tbs_status_t act_get_inh_mapped_roles(qibinfo* qibh, tbs_dbid_t activity, stg_area area,
                                      tbs_dbid_t** activities, tbs_dbid_t** roles, int* count);
tbs_status_t act_free_inh_mapped_roles(qibinfo* qibh, tbs_dbid_t* activities, tbs_dbid_t* roles);
// *flag 1 when the user holds the role on the activity; with quiet 0 a no
// prints why.
tbs_status_t act_user_has_role(qibinfo* qibh, tbs_dbid_t activity, tbs_dbid_t user, tbs_dbid_t role,
                               int quiet, int* flag);

// ---- Subtrees, change-set counts, setwork ----------------------------------------------------
// The activity, then its subtree depth first (each activity before its
// children, children in the database's order): one block in the area.
// With delete_children 0 an activity with children is "Activity "%s" has
// remaining child activities." and 1001.
tbs_status_t act_get_expected_deletions(qibinfo* qibh, tbs_dbid_t activity, int delete_children,
                                        stg_area area, tbs_dbid_t** dbids, int* count);
// The activity's change-set modification count, then each direct child's:
// a growable array in the area.  The read transaction may be committed and
// restarted between batches.
tbs_status_t act_get_cset_mod_list(qibinfo* qibh, tbs_dbid_t activity, stg_area area,
                                   qib_act_cset_mod_t** entries, int* count);
tbs_status_t act_free_cset_mod_list(qibinfo* qibh, qib_act_cset_mod_t* entries);
// 0 when the user may set the activity as current work, else 1001 after the
// refusal.
tbs_status_t act_validate_setwork(qibinfo* qibh, tbs_dbid_t activity, tbs_dbid_t user);
// The pattern with its first "%USER%" replaced by the user's name.
tbs_status_t act_expand_view_str(qibinfo* qibh, const char* pattern, tbs_dbid_t user, int size,
                                 char* buf);

// ---- Process definition and variables ----------------------------------------------------
tbs_status_t act_get_procdef(qibinfo* qibh, tbs_dbid_t activity, qib_procdef_rec_t** def);
tbs_status_t act_free_procdef(qibinfo* qibh, qib_procdef_rec_t* def);
// The variable's value (an object-valued one as its selector) in the area;
// 1002 (null) when the activity has none of the name.
tbs_status_t act_get_process_var(qibinfo* qibh, tbs_dbid_t activity, const char* name,
                                 stg_area area, char** value);
tbs_status_t act_free_process_var(stg_area area, char* value);
// 0 when the value equals expected; 1002 when neither exists; else 1087.
tbs_status_t act_test_process_var(qibinfo* qibh, tbs_dbid_t activity, const char* name,
                                  const char* expected);
// One variable a call; the scan is over when the cursor comes back null.
tbs_status_t act_next_process_var(qibinfo* qibh, tbs_dbid_t activity, qib_cursor_h_t* cursor,
                                  stg_area area, char** name, char** value);
tbs_status_t act_free_next_process_var(stg_area area, char* name, char* value);
