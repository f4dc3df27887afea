// The object database: public calls on activity types and activities.
//
// Results, classes and scans as in db/db_obj.h; every call works on both
// schemas.  A schema-80 database keeps no activity records of its own: the
// change-management objects (components, folders, projects, jov activities,
// streams, timelines and the internal folders of streams) are read, written
// and listed as activities, the fields their records lack filled with fixed
// well-known objects.  A schema-54 database keeps one activity record each.
//
// Masks (qib_act_fetch_t, qib_act_update_t) pick the fields: 0x1 name, 0x4
// role (dbid3), 0x8 users (n, dbids), 0x10 0x20 0x40 0x1000 0x10000 0x20000
// 0x4000 the schedule words, 0x80 and 0x2000 the two texts, 0x40000 parent
// (dbid1), 0x80000 the process definition's uuid, 0x100000 state (dbid4),
// 0x200000 flags; a fetch also takes 0x400000 (the time stamp) and 0x800000
// (the change-set count).
//
// Requests a client can get wrong (a dbid of a kind that is no activity, a
// change-set count below the stored one, selectors of the entry listing
// that schema 80 does not take, an unknown kind name or container) are
// refused: message 87, result 1, nothing written.
#pragma once

#include <cstdint>

#include "db/db.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

// ---- Activity types ------------------------------------------------------------------------------
// Replaces the whole setting; null texts store none.
int db_actype_set_info(db_handle* h, tbs_dbid_t type, const qib_actype_info_t* info);
// Texts are new strings (null for none), released by db_actype_free_info.
int db_actype_get_info(db_handle* h, tbs_dbid_t type, qib_actype_info_t* info);
int db_actype_free_info(db_handle* h, qib_actype_info_t* info);

// ---- Activity information ------------------------------------------------------------------------
// Writes the fields of the mask.  The activity, and with their bits the
// parent, the state, the role and every listed user, are input dbids.
int db_activity_set_info(db_handle* h, tbs_dbid_t activity, qib_act_update_t mask,
                         const qib_activity_info_t* info);
// Clears *info and fills the fields of the mask; dtsm and cset_count (each
// may be null) are written only with their bits.  Texts and the user array
// are new, released by db_activity_free_info.
int db_activity_get_info(db_handle* h, tbs_dbid_t activity, qib_act_fetch_t mask,
                         qib_activity_info_t* info, std::int32_t* dtsm, std::uint32_t* cset_count);
int db_activity_free_info(db_handle* h, qib_activity_info_t* info);
// Schema 54 stamps the activity with the time (touch: now, handed back);
// schema 80 keeps no stamp and writes nothing.
int db_activity_touch(db_handle* h, tbs_dbid_t activity, std::int32_t* now);
int db_activity_set_dtsm(db_handle* h, tbs_dbid_t activity, std::int32_t time);
// The change-set count: one more, handed back; or the count given, which
// may not be below the stored one.  Schema-80 kinds other than jov
// activities keep none (0 handed back).
int db_activity_cset_modify(db_handle* h, tbs_dbid_t activity, std::uint32_t* count);
int db_activity_cset_set_count(db_handle* h, tbs_dbid_t activity, std::uint32_t count);
// *answer 1 when the ancestor is the activity or lies above it, else 0
// (schema 80: a jov activity's ancestor is its stream, a folder's its
// folders; the other kinds have none).  Schema 54 climbs the parents and
// stops at an isolated activity (flag 0x10) that is not the ancestor.
int db_activity_is_anc_activity(db_handle* h, tbs_dbid_t ancestor, tbs_dbid_t activity,
                                tbs_boolean_t* answer);

// ---- Timelines -----------------------------------------------------------------------------------
// Replaced whole (count 0 clears); a component takes entries of kind 3 only.
int db_activity_set_timeline(db_handle* h, tbs_dbid_t activity, std::uint32_t n,
                             const qib_timeline_t* entries);
// *entries a new array (null with count 0), released by
// db_activity_free_timeline.
int db_activity_get_timeline(db_handle* h, tbs_dbid_t activity, std::uint32_t* n,
                             qib_timeline_t** entries);
int db_activity_free_timeline(db_handle* h, std::uint32_t n, qib_timeline_t* entries);

// ---- Listings ------------------------------------------------------------------------------------
// The children of a node of the activity tree.
int db_activity_next_sub_activities(db_handle* h, tbs_dbid_t activity, std::uint32_t* token,
                                    int batch, tbs_dbid_t* out, int* count);
// Schema 80: the objects of the kind that activity_type's name says
// ("activity", "stream", "project", "folder"), all (container 0) or those
// below the container; state_type, state and role must be 0, user and work
// are not used.  Schema 54: the activities matching every nonzero filter
// (activity_type the object type, container an ancestor).
int db_activity_next_entries(db_handle* h, tbs_dbid_t state_type, tbs_dbid_t user, tbs_dbid_t state,
                             tbs_dbid_t role, tbs_dbid_t activity_type, tbs_dbid_t container,
                             std::int32_t work, std::uint32_t* token, int batch, tbs_dbid_t* out,
                             int* count);
// The legacy activity records by time stamp after `start` (newest first
// with reverse), through the nonzero filters.  A call may return fewer than
// asked and keep the scan.
int db_next_order_activities(db_handle* h, std::int32_t reverse, std::int32_t start,
                             tbs_dbid_t state_type, tbs_dbid_t user, tbs_dbid_t state,
                             tbs_dbid_t role, tbs_dbid_t object_type, tbs_dbid_t ancestor,
                             std::int32_t work, std::uint32_t* token, int batch, tbs_dbid_t* out,
                             int* count);
