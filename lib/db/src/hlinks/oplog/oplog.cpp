// Operation-log entries: the entry record (schema-80 record 63, schema-54
// record 45), appending, reading in order, the id look-ups, deletion and
// the reset of this replica's id counter.
#include "hlinks/oplog/oplog.h"

#include <cstring>
#include <ctime>
#include <limits>

#include "base/frame/module.h"
#include "names/cr/cr.h"
#include "ks/stg.h"

namespace {

// Layout of the schema-80 entry record (64 bytes):
//   0  uint32  order number (key, from sequence counter 1)
//   4  time    entry time (32 bits)
//   8  uint32  reserved, 0
//  12  time    event time
//  16  uint32  reserved, 0
//  20  dbid    replica whose operation it is
//  24  uint32  operation-log id in that replica's sequence
//  28  dbid    configuration record, 0 none (one reference held)
//  32  dbid    first event, 0 none
//  36  uint32  payload length given at append
//  40  int32   number of events; 4 bytes padding
//  48  strid   private string of the further events: (number - 1) dbids of
//              4 bytes in native byte order; 0 with fewer than two events
//  56  strid   private string of the payload bytes; 0 for an empty payload
// key (replica, id), ids compared unsigned.
// Schema 54 (record 45, 56 bytes) has no reserved words: entry time at 4,
// event time at 8, replica 12, id 16, configuration record 20, first event
// 24, payload length 28, number of events 32, the strings at 40 and 48.
template <class S>
using oplog_rec = typename S::oplog::record;
template <class S>
using id_key = typename S::oplog::replica_id_key_value;

constexpr int dbid_size = static_cast<int>(sizeof(tbs_dbid_t));

template <class S>
oplog_rec<S> read_entry(db::eng& e) {
    oplog_rec<S> rec{};
    e.recread(&rec);
    return rec;
}

// Frees the entries read so far when a read fails part way.
template <class S>
struct read_guard {
    db_handle* h;
    db_oplog_entry_t* out;
    int filled = 0;
    bool done = false;
    ~read_guard() {
        if (!done) db__oplog_free_entries<S>(h, out, filled);
    }
};

template <class S>
void fill_entry(db_handle* h, const oplog_rec<S>& rec, db_oplog_entry_t* out) {
    *out = {};
    out->replica = rec.replica;
    out->oplog_id = rec.oplog_id;
    out->event_time = rec.event_time;
    out->cr = rec.cr;
    out->nevents = rec.nevents;
    out->entry_time = rec.entry_time;
    out->order = rec.order;
    if (rec.nevents > 0) {
        const auto bytes = static_cast<std::uint32_t>(rec.nevents) * sizeof(tbs_dbid_t);
        out->events = static_cast<tbs_dbid_t*>(stg_malloc(bytes));
        if (out->events == nullptr) DB_INTERNAL_ERROR();
        out->events[0] = rec.first_event;
        if (rec.nevents > 1) {
            // Straight into the caller's array: a string of any other length
            // than the further events is an internal error.
            const int rest = (rec.nevents - 1) * dbid_size;
            int length = 0;
            db__str_get_str_no_alloc<S>(h, rec.events, rest, out->events + 1, &length);
            if (length != rest) DB_INTERNAL_ERROR();
        }
    }
    int length = 0;
    db__str_get_str<S>(h, rec.payload, &out->payload, &length);
    out->payload_len = static_cast<std::uint32_t>(length);
}

}  // namespace

template <class S>
void db__oplog_append_entry(db_handle* h, const db_oplog_entry_t* entry, qib_oplog_order_t* order) {
    // Everything the caller gave is checked before anything is taken.
    if (entry->order != 0 || entry->nevents < 0 ||
        (entry->nevents > 0 && entry->events == nullptr) ||
        (entry->payload_len > 0 && entry->payload == nullptr) ||
        entry->payload_len > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
        entry->nevents > std::numeric_limits<int>::max() / dbid_size)
        db::refuse(h);
    oplog_rec<S> rec{};
    // The reference first: a dbid that names no configuration record fails
    // the append before a counter has moved (an id taken and not logged
    // would leave a gap in this replica's sequence).
    if (entry->cr != 0) {
        db__cr_add_ref<S>(h, entry->cr);
        rec.cr = entry->cr;
    }
    // The order number, and this replica's next id unless one is given,
    // from one visit of the counters.
    if (entry->oplog_id != 0) {
        rec.order = static_cast<std::uint32_t>(db__seq_gen_seq_num<S>(h, DB_SEQ_ORDER));
        rec.oplog_id = entry->oplog_id;
    } else {
        std::int32_t order_value = 0, id_value = 0;
        db__seq_gen_seq_nums<S>(h, DB_SEQ_ORDER, DB_SEQ_OPLOG_ID, &order_value, &id_value);
        rec.order = static_cast<std::uint32_t>(order_value);
        rec.oplog_id = static_cast<std::uint32_t>(id_value);
    }
    rec.entry_time =
        entry->entry_time != 0 ? entry->entry_time : static_cast<std::int32_t>(std::time(nullptr));
    rec.event_time = entry->event_time != 0 ? entry->event_time : rec.entry_time;
    rec.replica = entry->replica;
    rec.nevents = entry->nevents;
    if (entry->nevents > 0) rec.first_event = entry->events[0];
    if (entry->nevents > 1)
        rec.events =
            db__str_store_unshared_str<S>(h, entry->events + 1, (entry->nevents - 1) * dbid_size);
    rec.payload_len = entry->payload_len;
    if (entry->payload_len > 0)
        rec.payload =
            db__str_store_unshared_str<S>(h, entry->payload, static_cast<int>(entry->payload_len));
    db::eng(h).fillnew(S::oplog::rec, &rec);
    *order = rec.order;
}

template <class S>
void db__oplog_next_entries(db_handle* h, int backward, qib_oplog_order_t start, int n,
                            db_oplog_entry_t* out, int* count) {
    db::eng e(h);
    if (start != 0) {
        e.keyfind(S::oplog::order, &start);  // a deleted start: go on from where it was
    } else {
        const qib_oplog_order_t edge = backward != 0 ? DB_OPLOG_END : 0;
        if (e.keyfind(S::oplog::order, &edge)) db::engine_error(h);
    }
    *count = 0;
    if (n <= 0) return;
    read_guard<S> guard{h, out};
    while (guard.filled < n) {
        if (!(backward != 0 ? e.keyprev(S::oplog::order) : e.keynext(S::oplog::order))) break;
        const oplog_rec<S> rec = read_entry<S>(e);
        // Counted before it is filled: a failure part way frees what it got.
        out[guard.filled] = {};
        ++guard.filled;
        fill_entry<S>(h, rec, &out[guard.filled - 1]);
    }
    guard.done = true;
    *count = guard.filled;
}

template <class S>
void db__oplog_free_entries(db_handle* /*h*/, db_oplog_entry_t* entries, int count) {
    for (int i = 0; i < count; ++i) {
        db__str_free_str_80(&entries[i].payload);
        stg_free(entries[i].events);
        entries[i].events = nullptr;
    }
}

template <class S>
void db__oplog_id_to_order(db_handle* h, tbs_dbid_t replica, qib_oplog_id_t id,
                           qib_oplog_order_t* order) {
    db::eng e(h);
    const id_key<S> k{replica, id};
    e.keyfind(S::oplog::replica_id_key, &k);
    *order = DB_OPLOG_END;
    if (!e.keynext(S::oplog::replica_id_key)) return;
    id_key<S> next{};
    e.keyread(&next);
    if (next.replica != replica) return;
    std::uint32_t o = 0;
    e.crread(S::oplog::order, &o);
    *order = o - 1;
}

template <class S>
int db__oplog_find_entry(db_handle* h, tbs_dbid_t replica, qib_oplog_id_t id,
                         qib_oplog_order_t* order, qib_oplog_order_t* before) {
    db::eng e(h);
    const id_key<S> k{replica, id};
    if (!e.keyfind(S::oplog::replica_id_key, &k)) return 0;
    std::uint32_t o = 0;
    e.crread(S::oplog::order, &o);
    if (o == 0) DB_INTERNAL_ERROR();
    *order = o;
    *before = o - 1;
    return 1;
}

template <class S>
int db__oplog_delete_entries(db_handle* h, const qib_oplog_order_t* orders, int n) {
    db::eng e(h);
    for (int i = 0; i < n; ++i) {
        if (!e.keyfind(S::oplog::order, &orders[i])) return 0;
        const oplog_rec<S> rec = read_entry<S>(e);
        e.disdel();
        if (rec.cr != 0) db__cr_drop_ref<S>(h, rec.cr);
        db__str_delete_str<S>(h, rec.events);
        db__str_delete_str<S>(h, rec.payload);
    }
    return 1;
}

template <class S>
void db__oplog_reset_oplog_id(db_handle* h, qib_oplog_id_t id) {
    if (static_cast<std::int32_t>(id) < 0) db::refuse(h);
    tbs_dbid_t self = 0;
    db__misc_access_this_replica_dbid<S>(h, 0, &self);
    db::eng e(h);
    const id_key<S> k{self, id};
    e.keyfind(S::oplog::replica_id_key, &k);
    // No own entry may have an id above the new value (the maximum id aside).
    for (bool on = e.keynext(S::oplog::replica_id_key); on;
         on = e.keynext(S::oplog::replica_id_key)) {
        id_key<S> next{};
        e.keyread(&next);
        if (next.replica != self) break;
        if (next.oplog_id == id) continue;  // a second entry with the id itself
        if (next.oplog_id != DB_OPLOG_ID_MAX) db::refuse(h);
        break;
    }
    db__seq_set_seq_state<S>(h, DB_SEQ_OPLOG_ID, static_cast<std::int32_t>(id), 1);
}

DB_DEFINE_BUILDS(void, db__oplog_append_entry,
                 (db_handle * h, const db_oplog_entry_t* entry, qib_oplog_order_t* order),
                 (h, entry, order))
DB_DEFINE_BUILDS(void, db__oplog_next_entries,
                 (db_handle * h, int backward, qib_oplog_order_t start, int n,
                  db_oplog_entry_t* out, int* count),
                 (h, backward, start, n, out, count))
DB_DEFINE_BUILDS(void, db__oplog_free_entries,
                 (db_handle * h, db_oplog_entry_t* entries, int count), (h, entries, count))
DB_DEFINE_BUILDS(void, db__oplog_id_to_order,
                 (db_handle * h, tbs_dbid_t replica, qib_oplog_id_t id, qib_oplog_order_t* order),
                 (h, replica, id, order))
DB_DEFINE_BUILDS(int, db__oplog_find_entry,
                 (db_handle * h, tbs_dbid_t replica, qib_oplog_id_t id, qib_oplog_order_t* order,
                  qib_oplog_order_t* before),
                 (h, replica, id, order, before))
DB_DEFINE_BUILDS(int, db__oplog_delete_entries,
                 (db_handle * h, const qib_oplog_order_t* orders, int n), (h, orders, n))
DB_DEFINE_BUILDS(void, db__oplog_reset_oplog_id, (db_handle * h, qib_oplog_id_t id), (h, id))
