// Link counts of derived objects: per derived object a total of the views'
// references to it, and per (derived object, view) the count in that view.
// The records are keyed by the derived object's oid and the view's uuid
// (the null uuid for references whose view is unknown), not by dbids, and
// live in lock area 2: every operation runs in a transaction on area 2
// opened by its caller.
//
// An update changes the total and one per-view count by the same delta, so
// the total stays the sum of the per-view counts; a per-view record whose
// count reaches 0 goes, a link-count record may stay with total 0.  A
// decrement for a view without a count of its own is taken from the null
// view.  A total that would fall below 0 is message 35 and a failed call
// (the per-view change stays in the transaction for the caller to abort).
//
// The scans take a cursor (null to start) and a batch size and resume after
// the last record they examined by key value and record address, since
// different oids and uuids may share a hash.  The scan of all views
// examines at most 1025 records per call: a call may return a short or
// empty batch with the cursor still open; the scan has ended only when the
// cursor comes back null.
//
// Caller input that cannot be served (the null oid for a new record, a
// delta other than +1 or -1) is refused: message 87, result 1.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct db_handle;
struct db_cursor;

// Records the scan of all views examines per call: the first and 1024 steps.
inline constexpr int DB_LC_VIEW_STEPS = 1025;

// A link-count record with total 0 (an existing one must have total 0).
DB_DECLARE_BUILDS(void, db__do_create_link_count, (db_handle * h, const tbs_oid_t* oid))
// 1 when the link-count record existed (it goes with every per-view record
// of the oid), else 0.
DB_DECLARE_BUILDS(int, db__do_delete_link_count, (db_handle * h, const tbs_oid_t* oid))
// 1 applied, 0 nothing to decrement (no link-count record).
DB_DECLARE_BUILDS(int, db__do_update_link_count,
                  (db_handle * h, const tbs_oid_t* oid, const tbs_uuid_t* view, int delta))
// 1 and the total, or 0 with *total untouched.
DB_DECLARE_BUILDS(int, db__do_get_link_count,
                  (db_handle * h, const tbs_oid_t* oid, std::int32_t* total))
// 1 and the count in the view, or 0 with *count 0.
DB_DECLARE_BUILDS(int, db__do_link_count_view,
                  (db_handle * h, const tbs_oid_t* oid, const tbs_uuid_t* view,
                   std::int32_t* count))
// The derived objects whose total is at most the limit (a negative limit:
// all of them), with their totals.
DB_DECLARE_BUILDS(void, db__do_next_link_counts,
                  (db_handle * h, std::int32_t limit, db_cursor** cursor, int n, tbs_oid_t* oids,
                   std::int32_t* counts, int* number))
// The views holding counts of the oid, with the counts.
DB_DECLARE_BUILDS(void, db__do_next_link_count_views,
                  (db_handle * h, const tbs_oid_t* oid, db_cursor** cursor, int n,
                   tbs_uuid_t* views, std::int32_t* counts, int* number))
// Each view that holds counts (a view may come more than once when views
// share a hash).
DB_DECLARE_BUILDS(void, db__do_all_next_link_count_views,
                  (db_handle * h, db_cursor** cursor, int n, tbs_uuid_t* views, int* number))
// The derived objects counted in the view, with their counts there.
DB_DECLARE_BUILDS(void, db__do_next_view_link_counts,
                  (db_handle * h, const tbs_uuid_t* view, db_cursor** cursor, int n,
                   tbs_oid_t* oids, std::int32_t* counts, int* number))
