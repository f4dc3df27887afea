// Events: the history of a qib.  Every change leaves an event record: who
// (user, group, full name, host), when (seconds and microseconds; schema 54
// keeps whole seconds), what (event kind, operation kind, comment), on which
// object and, when the object belongs to one, on which element.
//
// Three time keys order the events newest first (ties by event dbid, the
// newest first too): the whole qib's, each element's and each object's.  A
// key position built from 0x7fffffff in the time components lies before
// every real event of its object or element, one built from zeros after
// all of them; the scans start there.
//
// Scans with a cursor close it (null to the caller) when a batch comes back
// shorter than the batch size.  Event dbids come from the dbid counter and
// grow with creation.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "ks/credutl_cred.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

struct db_handle;
struct db_cursor;

// Events per batch of the object scan that deletes an object's events.
inline constexpr int DB_EVENT_DELETE_BATCH = 8;

// The new event's dbid.  Null user, group or full name is stored as "".
DB_DECLARE_BUILDS(tbs_dbid_t, db__event_create_event,
                  (db_handle * h, const qib_event_info_t* info, tbs_dbid_t obj, tbs_dbid_t elem))
// The strings of the info are new buffers (user, group and full name share
// one); release with db__event_free_event_info.  *echo is the dbid asked for.
DB_DECLARE_BUILDS(void, db__event_get_event_info,
                  (db_handle * h, tbs_dbid_t event, qib_event_info_t* info, tbs_dbid_t* echo))
DB_DECLARE_BUILDS(void, db__event_free_event_info, (db_handle * h, qib_event_info_t* info))
DB_DECLARE_BUILDS(void, db__event_legacy_free_event_info,
                  (db_handle * h, qib_event_legacy_info_t* info))
DB_DECLARE_BUILDS(void, db__event_get_random_long_info,
                  (db_handle * h, tbs_dbid_t event, qib_evkind_t* kind, qib_op_t* op,
                   tbs_timeval_t* time, tbs_dbid_t* obj, tbs_dbid_t* extra, tbs_dbid_t* echo))
DB_DECLARE_BUILDS(void, db__event_get_event_obj,
                  (db_handle * h, tbs_dbid_t event, tbs_dbid_t* obj, tbs_dbid_t* elem))
// Replaces the comment (null or "": none).  On a version another replica
// has mod-master locked, a client whose name says "-replace" is refused
// (message 89; the transaction is aborted and the call answers 12) unless it
// is a verified privileged caller whose name says "sync".
DB_DECLARE_BUILDS(void, db__event_update_comment,
                  (db_handle * h, tbs_dbid_t event, const char* comment))
DB_DECLARE_BUILDS(void, db__event_update_info,
                  (db_handle * h, tbs_dbid_t event, tbs_dbid_t extra, qib_op_t op))
DB_DECLARE_BUILDS(void, db__event_delete_event, (db_handle * h, tbs_dbid_t event))
// Deletes every event of the object.
DB_DECLARE_BUILDS(void, db__event_delete_obj, (db_handle * h, tbs_dbid_t obj))

// ---- Scans -----------------------------------------------------------------------------------
// In dbid order from the last dbid returned (0 to start); the caller goes
// on with the last dbid of the batch.
DB_DECLARE_BUILDS(void, db__event_next_events,
                  (db_handle * h, int backward, tbs_dbid_t last, int n, tbs_dbid_t* out,
                   int* count))
// The events of one object, newest first or oldest first.
DB_DECLARE_BUILDS(void, db__event_next_obj_events,
                  (db_handle * h, tbs_dbid_t obj, int newest_first, db_cursor** cursor, int n,
                   tbs_dbid_t* out, int* count))
// With a start second (0 none) and a bound (0 none): newest first the scan
// ends at the first event of seconds at or below the bound, oldest first
// at the first one at or above it.
DB_DECLARE_BUILDS(void, db__event_next_obj_events_ext,
                  (db_handle * h, tbs_dbid_t obj, int newest_first, db_cursor** cursor,
                   std::uint32_t start, std::uint32_t bound, int n, tbs_dbid_t* out, int* count))
// Newest first over one element's events (elem 0: the whole qib's), from
// the start second (0: the newest) down to the bound (exclusive, 0 none).
DB_DECLARE_BUILDS(void, db__event_scan_events_ext,
                  (db_handle * h, tbs_dbid_t elem, db_cursor** cursor, std::uint32_t start,
                   std::uint32_t bound, int n, tbs_dbid_t* out, int* count))
DB_DECLARE_BUILDS(void, db__event_scan_events,
                  (db_handle * h, tbs_dbid_t elem, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))
// The time scan keeping only the events the caller may see: an event of a
// policy or a role map needs op_obj on it at every enforcement level; while
// the qib enforces ACLs, an event with an element also needs op_elem on its
// element and one of the qib object op_obj on it.  The scan's end is decided
// on the unfiltered batch.
// Schema 80 (the schema-54 build refuses).
void db__event_scan_events_visible_80(db_handle* h, tbs_dbid_t elem, db_cursor** cursor, int n,
                                      const credutl_sid_credentials_t* creds, int op_obj,
                                      int op_elem, tbs_dbid_t* out, int* count);
void db__event_scan_events_visible_54(db_handle* h, tbs_dbid_t elem, db_cursor** cursor, int n,
                                      const credutl_sid_credentials_t* creds, int op_obj,
                                      int op_elem, tbs_dbid_t* out, int* count);
