// Views, view databases and the jov view associations.
//
// A view record registers one view that records of the qib refer to: its
// uuid (a shared 16-byte string), the host and storage path given when it
// was registered and a reference count.  Checkouts, configuration records
// and derived objects of a view, a view-database object, each jov
// association of the view (schema 80) and each schema-54 work entry hold
// one reference; the record goes, with its three strings, when the last
// reference is dropped.  A record made by db__view_create_view starts at 0
// and stays until some holder has added and dropped a reference.
//
// A view-database object (metatype 25) has a record naming its view record,
// 0 until its info is first written; that first write makes a view record
// whose uuid is the object's oid and takes one reference on it, which the
// object's deletion drops.
//
// Schema 80 keeps two associations in the view record: the stream the view
// works in and its current activity.  Each has an identifier of its own
// (a fresh non-object dbid every time it is set; it is also the identifier
// of the schema-80 work entry it stands for) and holds one reference on the
// view record and one on a well-known user (59 for the activity
// association, 60 for the stream association).  Setting an association that
// is set, or setting one to target 0, changes nothing; removing one that is
// not set changes nothing.  A target that names no object, or a well-known
// user that is missing, fails the set (the remove) before the view record
// is written.  The association operations refuse under schema
// 54 (message 87, result 1).
//
// Batched listings take a cursor (null to start) and hand back up to the
// batch size of entries per call; a listing has ended when the cursor comes
// back null.  A batch that ends exactly at the last entry keeps the cursor
// open; the next call returns nothing and closes it.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct db_handle;
struct db_cursor;

// The users that the associations hold references on.
inline constexpr int DB_WK_ACTIVITY_ASSOC_USER = 59;
inline constexpr int DB_WK_STREAM_ASSOC_USER = 60;

// The kinds of association (and of schema-80 work entry).
enum db_jov_view_kind : int {
    DB_JOV_VIEW_ACTIVITY = 1,
    DB_JOV_VIEW_STREAM = 2,
};

// One entry of the all-associations listings.
struct db_view_assoc_t {
    tbs_dbid_t view;
    tbs_dbid_t target;  // the activity or the stream
};

// ---- View records (both schemas) ----------------------------------------------------------------
// host and path may be null or empty (no string).  The new record's dbid;
// its count is 0.
DB_DECLARE_BUILDS(tbs_dbid_t, db__view_create_view,
                  (db_handle * h, const tbs_uuid_t* uuid, const char* host, const char* path))
DB_DECLARE_BUILDS(void, db__view_update_view,
                  (db_handle * h, tbs_dbid_t view, const char* host, const char* path))
// 0 when no view record has the uuid.
DB_DECLARE_BUILDS(tbs_dbid_t, db__view_find_view, (db_handle * h, const tbs_uuid_t* uuid))
// The uuid, and host and path copied into the buffers: 0, or 14 when one did
// not fit (cut and terminated; a host that does not fit leaves the path
// buffer unwritten).
DB_DECLARE_BUILDS(int, db__view_get_view,
                  (db_handle * h, tbs_dbid_t view, tbs_uuid_t* uuid, int host_size, char* host,
                   int path_size, char* path))
// The views in order of path string and dbid; with host and path (both or
// neither, else refused) only the views registered with both.
DB_DECLARE_BUILDS(void, db__view_next_views,
                  (db_handle * h, const char* host, const char* path, db_cursor** cursor, int batch,
                   tbs_dbid_t* out, int* count))
DB_DECLARE_BUILDS(void, db__view_add_ref, (db_handle * h, tbs_dbid_t view))
// Dropping from 0 is an internal error; reaching 0 deletes the record.
DB_DECLARE_BUILDS(void, db__view_drop_ref, (db_handle * h, tbs_dbid_t view))

// ---- View-database objects (both schemas) ----------------------------------------------------
DB_DECLARE_BUILDS(void, db__view_db_create_obj, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__view_db_delete_obj, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__view_db_set_info,
                  (db_handle * h, tbs_dbid_t dbid, const char* host, const char* path))
// 0 with both buffers untouched while the info was never written; else as
// db__view_get_view.
DB_DECLARE_BUILDS(int, db__view_db_get_info,
                  (db_handle * h, tbs_dbid_t dbid, int host_size, char* host, int path_size,
                   char* path))
DB_DECLARE_BUILDS(void, db__view_db_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))

// ---- Jov view associations (schema 80; the schema-54 builds refuse) ------------------------
DB_DECLARE_BUILDS(void, db__jov_view_set_stream,
                  (db_handle * h, tbs_dbid_t view, tbs_dbid_t stream))
DB_DECLARE_BUILDS(void, db__jov_view_get_stream,
                  (db_handle * h, tbs_dbid_t view, tbs_dbid_t* stream))
DB_DECLARE_BUILDS(void, db__jov_view_remove_stream, (db_handle * h, tbs_dbid_t view))
DB_DECLARE_BUILDS(void, db__jov_view_set_activity,
                  (db_handle * h, tbs_dbid_t view, tbs_dbid_t activity))
DB_DECLARE_BUILDS(void, db__jov_view_get_activity,
                  (db_handle * h, tbs_dbid_t view, tbs_dbid_t* activity))
DB_DECLARE_BUILDS(void, db__jov_view_remove_activity, (db_handle * h, tbs_dbid_t view))
// Pairs {view, activity} (or {view, stream}) in the order the associations
// were set.
DB_DECLARE_BUILDS(void, db__jov_view_get_all_activity_assocs,
                  (db_handle * h, db_cursor** cursor, int batch, db_view_assoc_t* out, int* count))
DB_DECLARE_BUILDS(void, db__jov_view_get_all_stream_assocs,
                  (db_handle * h, db_cursor** cursor, int batch, db_view_assoc_t* out, int* count))
// The set operations with their outcome: the new association's identifier,
// or 0 when nothing was set (the view had one of that kind, or target 0).
DB_DECLARE_BUILDS(tbs_dbid_t, db__jov_view_set_assoc,
                  (db_handle * h, tbs_dbid_t view, db_jov_view_kind kind, tbs_dbid_t target))
