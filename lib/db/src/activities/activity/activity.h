// Activities: one interface over the objects that process rules, role
// resolution and the repository library treat as activities.
//
// Schema 80 keeps no activity record of its own: every object of metatype
// 35 to 40 or 42 (component, folder, project, jov activity, stream,
// timeline, internal folder) is read, written and climbed as an activity,
// each operation dispatching on the object's stored metatype into the
// record code of its kind (activities/activity/jov_kinds.h).  Schema 54 keeps activities as
// legacy activity records (record 47 with its schedule record 48 and its
// user records 49); schema 80 has the same records (65 to 67) in its
// dictionary and never creates them.
//
// Information items are chosen by a mask (DB_ACT_*); get clears the info
// first and fills what the mask names, set writes what it names.  Texts and
// the user array handed out are new blocks released with
// db__activity_free_info; timelines are one block released with
// db__activity_free_timeline.
//
// A dbid of a kind that is no activity (a baseline included), an internal
// folder that is none of the five, or another request that cannot be
// served for the dbid the caller gave is refused (message 87, result 1).
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

struct db_handle;
struct db_cursor;

// ---- Information mask --------------------------------------------------------------------------
inline constexpr std::uint32_t DB_ACT_NAME = 0x1;
inline constexpr std::uint32_t DB_ACT_ROLE = 0x4;
inline constexpr std::uint32_t DB_ACT_USERS = 0x8;
// The seven schedule words, in the order of qib_sched_info_t.
inline constexpr std::uint32_t DB_ACT_SCHED1 = 0x10;
inline constexpr std::uint32_t DB_ACT_SCHED2 = 0x20;
inline constexpr std::uint32_t DB_ACT_SCHED3 = 0x40;
inline constexpr std::uint32_t DB_ACT_SCHED4 = 0x1000;
inline constexpr std::uint32_t DB_ACT_SCHED5 = 0x10000;
inline constexpr std::uint32_t DB_ACT_SCHED6 = 0x20000;
inline constexpr std::uint32_t DB_ACT_SCHED7 = 0x4000;
inline constexpr std::uint32_t DB_ACT_SCHEDULE = 0x35070;
inline constexpr std::uint32_t DB_ACT_AUX_TEXT_1 = 0x80;
inline constexpr std::uint32_t DB_ACT_AUX_TEXT_2 = 0x2000;
inline constexpr std::uint32_t DB_ACT_PARENT = 0x40000;
inline constexpr std::uint32_t DB_ACT_PROC_UUID = 0x80000;
inline constexpr std::uint32_t DB_ACT_STATE = 0x100000;
inline constexpr std::uint32_t DB_ACT_FLAGS = 0x200000;
inline constexpr std::uint32_t DB_ACT_DTSM = 0x400000;
inline constexpr std::uint32_t DB_ACT_CSET_COUNT = 0x800000;

// ---- Flags ---------------------------------------------------------------------------------------
inline constexpr qib_activity_info_flag_t DB_ACT_FLAG_SUBS = 0x02;
inline constexpr qib_activity_info_flag_t DB_ACT_FLAG_LEAF_KIND = 0x08;
inline constexpr qib_activity_info_flag_t DB_ACT_FLAG_ISOLATED = 0x10;

// Parent chains longer than this are taken for a broken store.
inline constexpr int DB_ACT_MAX_CHAIN = 1000;

// ---- Objects ------------------------------------------------------------------------------------
DB_DECLARE_BUILDS(void, db__activity_create_obj, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__activity_delete_obj, (db_handle * h, tbs_dbid_t dbid))
// The legacy activity records (metatype 28), in dbid order.
DB_DECLARE_BUILDS(void, db__activity_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))

// ---- Information --------------------------------------------------------------------------------
// info, dtsm and cset_count may be null.  *dtsm (DB_ACT_DTSM): the time of
// the last state change (0 in schema 80); *cset_count (DB_ACT_CSET_COUNT):
// the change-set count (schema 80: jov activities only).
DB_DECLARE_BUILDS(void, db__activity_get_info,
                  (db_handle * h, tbs_dbid_t dbid, std::uint32_t mask, qib_activity_info_t* info,
                   std::int32_t* dtsm, std::uint32_t* cset_count))
void db__activity_free_info_80(qib_activity_info_t* info);
void db__activity_free_info_54(qib_activity_info_t* info);
DB_DECLARE_BUILDS(void, db__activity_set_info,
                  (db_handle * h, tbs_dbid_t dbid, std::uint32_t mask,
                   const qib_activity_info_t* info))
// The state-change time: now (its value handed back) or the one given.
// Schema 80 keeps none: both return at once.
DB_DECLARE_BUILDS(void, db__activity_touch, (db_handle * h, tbs_dbid_t dbid, std::int32_t* now))
DB_DECLARE_BUILDS(void, db__activity_set_dtsm, (db_handle * h, tbs_dbid_t dbid, std::int32_t time))
// Reads the change-set count, or with write != 0 writes *count.  A count
// below the stored one is refused and the stored one kept.  Schema-80 kinds
// without a count give 0 and change nothing.
DB_DECLARE_BUILDS(void, db__activity_access_cset_count,
                  (db_handle * h, tbs_dbid_t dbid, int write, std::uint32_t* count))

// ---- Ancestors ----------------------------------------------------------------------------------
// *result 1 when ancestor is the activity or lies above it, else 0.  In
// schema 54 mode 1 stops at an isolated activity (one that is not the
// ancestor itself); schema 80 does not use the mode.
DB_DECLARE_BUILDS(void, db__activity_is_anc_activity,
                  (db_handle * h, tbs_dbid_t ancestor, tbs_dbid_t activity, int mode, int* result))
// *result 1 when the two activities have a common ancestor below every
// isolated activity on their ways up, the first one itself excluded.
DB_DECLARE_BUILDS(void, db__activity_has_same_non_iso_anc,
                  (db_handle * h, tbs_dbid_t first, tbs_dbid_t second, int* result))

// ---- Timelines ----------------------------------------------------------------------------------
DB_DECLARE_BUILDS(void, db__activity_set_timeline,
                  (db_handle * h, tbs_dbid_t dbid, int count, const qib_timeline_t* entries))
// *entries null when *count is 0.
DB_DECLARE_BUILDS(void, db__activity_get_timeline,
                  (db_handle * h, tbs_dbid_t dbid, int* count, qib_timeline_t** entries))
void db__activity_free_timeline_80(qib_timeline_t* entries);
void db__activity_free_timeline_54(qib_timeline_t* entries);

// ---- Listings -------------------------------------------------------------------------------------
// Batched, with a cursor (null to start; closed and nulled when the listing
// is over).  A call may return fewer entries than asked and leave the
// cursor open: the filtered listings examine at most the larger of the
// batch and 128 records per call.
//
// The legacy activities in order of their last state change later than
// start (oldest first, or newest first with reverse), through the filters
// given (0 switches one off): state type (the type of the state when only
// a state is given), user, state, role, object type, ancestor and work
// (at least one work entry).
DB_DECLARE_BUILDS(void, db__next_order_activities,
                  (db_handle * h, int reverse, std::int32_t start, tbs_dbid_t state_type,
                   tbs_dbid_t user, tbs_dbid_t state, tbs_dbid_t role, tbs_dbid_t object_type,
                   tbs_dbid_t ancestor, int work, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))
// The children of a node of the activity tree (schema 54: the legacy
// activities whose parent is the node, in dbid order).  The result is that
// of the jov listing the node's kind runs (8 when the member it resumes
// after is gone), else 0.
DB_DECLARE_BUILDS(int, db__activity_next_sub_activities,
                  (db_handle * h, tbs_dbid_t node, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))
// Schema 80: the jov objects of the kind the activity type's name says
// ("activity", "stream", "project", "folder"), all or those below the
// container; state type, state and role must be 0 and user and work are not
// used.  Schema 54: the legacy activities through the filters of the
// ordered listing (activity_type is the object-type filter, container the
// ancestor).  Schema 80 answers as the jov listing it runs; a container of
// another kind than the listing walks is refused.
DB_DECLARE_BUILDS(int, db__activity_next_entries,
                  (db_handle * h, tbs_dbid_t state_type, tbs_dbid_t user, tbs_dbid_t state,
                   tbs_dbid_t role, tbs_dbid_t activity_type, tbs_dbid_t container, int work,
                   db_cursor** cursor, int batch, tbs_dbid_t* out, int* count))
