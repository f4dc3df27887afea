// Work entries: a task (an activity; in schema 80 also a stream) bound to a
// view and a user, with an identifier of its own.
//
// Schema 54 keeps them as records of their own; each holds one reference on
// its view record and one on its user, and a (task, user, view) exists once.
// Schema 80 keeps no such records: its entries are the jov associations of
// the view records (activities/view/view.h): a view has at most an activity entry
// (identifier and task from its activity association, user the well-known
// user 59) and a stream entry (from its stream association, user 60).  The
// user given to a schema-80 create is not kept, and a create for a view
// that already has an entry of that kind changes nothing.
//
// The listing takes a cursor (null to start) and hands back up to the batch
// size of entry identifiers per call; it has ended when the cursor comes
// back null.  A call may return fewer than asked, even none, while the
// cursor stays open (the schema-54 listings examine at most the larger of
// the batch and 128 records with a task, 512 keys without).  The filters of
// the first call hold for the whole listing.  A batch of 0 or less returns
// nothing and keeps the listing where it is.
//
// Under schema 80, the listing combinations that cannot hold an entry of the
// given task's kind or user (see work.cpp) and a create for a task that is
// neither a jov activity nor a jov stream are refused (message 87, result
// 1); an identifier that names no association fails the call with an
// engine error report.
#pragma once

#include "base/core/schema.h"
#include "tbs/types.h"
#include "activities/view/view.h"

struct db_handle;
struct db_cursor;

// *entry (may be null): the new identifier; in schema 80, 0 when the view
// already had an entry of the task's kind.
DB_DECLARE_BUILDS(void, db__work_create_entry,
                  (db_handle * h, tbs_dbid_t task, tbs_dbid_t user, tbs_dbid_t view,
                   tbs_dbid_t* entry))
DB_DECLARE_BUILDS(void, db__work_delete_entry, (db_handle * h, tbs_dbid_t entry))
DB_DECLARE_BUILDS(void, db__work_get_entry,
                  (db_handle * h, tbs_dbid_t entry, tbs_dbid_t* task, tbs_dbid_t* user,
                   tbs_dbid_t* view))
// task, user and view may each be 0 (no filter).
DB_DECLARE_BUILDS(void, db__work_next_entries,
                  (db_handle * h, tbs_dbid_t task, tbs_dbid_t user, tbs_dbid_t view,
                   db_cursor** cursor, int batch, tbs_dbid_t* out, int* count))

// ---- Schema-80 entries (the schema-54 builds refuse) ----------------------------------------------
// The view's entry of the kind, 0 for none.
DB_DECLARE_BUILDS(void, jov_view_get_entry,
                  (db_handle * h, tbs_dbid_t view, db_jov_view_kind kind, tbs_dbid_t* entry))
DB_DECLARE_BUILDS(void, jov_view_entry_get_info,
                  (db_handle * h, tbs_dbid_t entry, tbs_dbid_t* view, tbs_dbid_t* task,
                   db_jov_view_kind* kind))
// The entries of one activity or one stream, in identifier order.
DB_DECLARE_BUILDS(void, jov_activity_next_view_entries,
                  (db_handle * h, tbs_dbid_t activity, db_cursor** cursor, int batch,
                   tbs_dbid_t* out, int* count))
DB_DECLARE_BUILDS(void, jov_stream_next_view_entries,
                  (db_handle * h, tbs_dbid_t stream, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))
// Every entry once: the views with a stream entry in order of its identifier,
// each giving its activity entry first, then the views with an activity
// entry alone in order of that identifier.
DB_DECLARE_BUILDS(void, jov_view_get_all_entries,
                  (db_handle * h, db_cursor** cursor, int batch, tbs_dbid_t* out, int* count))
// Every entry of one kind, in identifier order.
DB_DECLARE_BUILDS(void, jov_view_get_activity_entries,
                  (db_handle * h, db_cursor** cursor, int batch, tbs_dbid_t* out, int* count))
DB_DECLARE_BUILDS(void, jov_view_get_stream_entries,
                  (db_handle * h, db_cursor** cursor, int batch, tbs_dbid_t* out, int* count))
