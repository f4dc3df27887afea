// Operation-log entries: the operations of a replicated qib, its own and
// those of the other replicas.
//
// An entry names the replica whose operation it is and the operation's id
// in that replica's own sequence, carries the operation's events, an
// optional configuration record (on which it holds one reference) and the
// operation's payload as opaque bytes.  Locally each entry also gets an
// order number, its place in this qib's log: the log is read forwards and
// backwards and entries are deleted by order number.  Order numbers come
// from sequence counter 1 at each append; ids the caller leaves 0 come
// from counter 2, this replica's id counter.
//
// Caller input that cannot be appended (an order number already set, a
// negative event count, events or payload missing) and a reset of the id
// counter that is negative or below an id this replica has already logged
// are refused: message 87, result 1, nothing changed.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"
#include "db/db_admin.h"
#include "tbs/xdr_records.h"

struct db_handle;

// The start position after every entry, of a backward read from the end.
inline constexpr qib_oplog_order_t DB_OPLOG_END = 0x7fffffffu;
// An id past every id of a replica; entries with it do not bar a reset.
inline constexpr qib_oplog_id_t DB_OPLOG_ID_MAX = 0xffffffffu;

// Appends the entry; *order is its order number.
DB_DECLARE_BUILDS(void, db__oplog_append_entry,
                  (db_handle * h, const db_oplog_entry_t* entry, qib_oplog_order_t* order))
// Up to n entries after (backward: before) the start order number (0: from
// the start; the start itself is never returned).  Each entry's events and
// payload are new buffers; release them with db__oplog_free_entries.
DB_DECLARE_BUILDS(void, db__oplog_next_entries,
                  (db_handle * h, int backward, qib_oplog_order_t start, int n,
                   db_oplog_entry_t* out, int* count))
DB_DECLARE_BUILDS(void, db__oplog_free_entries,
                  (db_handle * h, db_oplog_entry_t* entries, int count))
// The start from which a forward read returns the replica's first entry
// with an id above `id`; DB_OPLOG_END when it has none.
DB_DECLARE_BUILDS(void, db__oplog_id_to_order,
                  (db_handle * h, tbs_dbid_t replica, qib_oplog_id_t id, qib_oplog_order_t* order))
// 1 with the entry's order number and that number minus 1 (the start of a
// forward read that returns it first), or 0 when there is no such entry.
DB_DECLARE_BUILDS(int, db__oplog_find_entry,
                  (db_handle * h, tbs_dbid_t replica, qib_oplog_id_t id, qib_oplog_order_t* order,
                   qib_oplog_order_t* before))
// Deletes the entries in order; stops at the first missing one.  1 when
// all n were deleted, 0 when one was missing (those before it stay deleted).
DB_DECLARE_BUILDS(int, db__oplog_delete_entries,
                  (db_handle * h, const qib_oplog_order_t* orders, int n))
// Sets this replica's id counter: the next generated id is id + 1.
DB_DECLARE_BUILDS(void, db__oplog_reset_oplog_id, (db_handle * h, qib_oplog_id_t id))
