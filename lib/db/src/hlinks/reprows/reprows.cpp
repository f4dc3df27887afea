// Epoch rows (schema-80 record 61, schema-54 record 43) and export rows
// (record 62, 54: 44): one small record per row entry.
#include "hlinks/reprows/reprows.h"

#include "base/frame/module.h"
#include "ks/stg.h"
#include "objects/obj/obj.h"

namespace {

// Layout of the epoch-row entry record (12 bytes): replica whose row it is,
// other replica, epoch number; key (replica, other).
template <class S>
using epoch_rec = typename S::epoch_row::record;
template <class S>
using epoch_key = typename S::epoch_row::pair_key_value;

// Layout of the schema-80 export-row entry record (20 bytes): replica whose
// row it is, export time (32 bits), a reserved word (0), other replica, the
// number recorded for it; key (replica, time, reserved, other).  Schema 54
// (record 44, 16 bytes) has no reserved word: key (replica, time, other).
template <class S>
using export_rec = typename S::export_row::record;
template <class S>
using export_key = typename S::export_row::row_key_value;

// Keys of this index are built by name here, not by a braced list as for epoch_key, because schema
// 80 has the reserved word between time and other: a positional list would put the other replica
// into it. With other 0 the key sorts ahead of the row's real entries and serves as the start of a
// walk.
template <class S>
export_key<S> export_at(tbs_dbid_t replica, std::int32_t time, tbs_dbid_t other) {
    export_key<S> k{};
    k.replica = replica;
    k.time = time;
    if constexpr (S::schema == 80) k.reserved = 0;
    k.other = other;
    return k;
}

// Export-times cursor: the last time returned and the other replica of the
// entry where it was found.
struct times_walk {
    std::int32_t last_time;
    // Stays on the first entry seen of last_time; the remaining entries of that row are stepped
    // over again when the next call resumes.
    tbs_dbid_t last_other;
    std::int32_t started;  // a time was returned (time 0 is a time too)
};

// A returned row under construction; freed unless handed out.
class row_builder {
public:
    // Covers a walk that fails part way; after hand_out, or when nothing was added, elems_ is
    // null.
    ~row_builder() { stg_array_free(elems_); }
    row_builder() = default;
    // A copy would free the same array a second time.
    row_builder(const row_builder&) = delete;
    row_builder& operator=(const row_builder&) = delete;

    void add(tbs_dbid_t other, std::uint32_t number) {
        const qib_epoch_row_entry_t entry{other, number};
        // The array is created on the first add, so a row without entries is handed out as a null
        // pointer with count 0.
        if (elems_ == nullptr) {
            elems_ = stg_array_create(STG_AREA_HEAP, sizeof entry, DB_ROW_CAPACITY);
            if (elems_ == nullptr) db__err_abort_call();  // "No more memory" was printed
        }
        // The store takes the address of elems_, so use the member again afterwards and keep no
        // copy of the pointer across an add.
        if (stg_array_store(&elems_, static_cast<std::uint32_t>(count_), &entry) != 0)
            db__err_abort_call();
        ++count_;
    }
    void hand_out(qib_epoch_row_entry_t** row, int* count) {
        *row = static_cast<qib_epoch_row_entry_t*>(elems_);
        *count = count_;
        // Ownership has passed to the caller, so the destructor must no longer find the array.
        elems_ = nullptr;
    }

private:
    void* elems_ = nullptr;
    int count_ = 0;
};

// A search that must miss: a hit means an entry for "other replica" 0.
void require_miss(db_handle* h, bool found, db::srcloc at = db::srcloc::current()) {
    // The location is a default argument, so the error carries the place of the caller's search
    // and not this line.
    if (found) db::engine_error(h, at);
}

// Makes reading the row of a dbid that names no replica an error, where the walk alone would
// report an empty row. The set and delete functions do not make this check.
template <class S>
void require_replica(db::eng& e, tbs_dbid_t replica) {
    e.find_dbid(S::replica::dbid, replica);
}

}  // namespace

// ---- Epoch rows --------------------------------------------------------------------------------------

template <class S>
void db__replica_set_epoch_row_entry(db_handle* h, tbs_dbid_t replica,
                                     const qib_epoch_row_entry_t* entry) {
    // Entry 0 is kept out because reads start from the key (replica, 0) and treat a hit there as
    // an internal error.
    if (entry->replica == 0) db::refuse(h);
    db::eng e(h);
    const epoch_key<S> k{replica, entry->replica};
    if (e.keyfind(S::epoch_row::pair_key, &k)) {
        // Only the number changes, without comparing it to the old one, so a lower number replaces
        // a higher one too.
        e.crwrite(S::epoch_row::epoch, &entry->oplog_id);
        return;
    }
    epoch_rec<S> rec{};
    rec.replica = replica;
    rec.other = entry->replica;
    rec.epoch = entry->oplog_id;
    e.fillnew(S::epoch_row::rec, &rec);
}

template <class S>
int db__replica_delete_epoch_row_entry(db_handle* h, tbs_dbid_t replica, tbs_dbid_t other) {
    db::eng e(h);
    const epoch_key<S> k{replica, other};
    if (!e.keyfind(S::epoch_row::pair_key, &k)) return 0;
    e.disdel();
    return 1;
}

// Positions just before the row with a key that must miss, then steps forward in key order. With
// entries (5,2), (5,7) and (6,1), a read for replica 5 starts at (5,0), adds 2 and 7, and stops at
// (6,1).
template <class S>
void db__replica_get_epoch_row(db_handle* h, tbs_dbid_t replica, qib_epoch_row_entry_t** row,
                               int* count) {
    db::eng e(h);
    require_replica<S>(e, replica);
    const epoch_key<S> start{replica, 0};
    require_miss(h, e.keyfind(S::epoch_row::pair_key, &start));
    row_builder b;
    while (e.keynext(S::epoch_row::pair_key)) {
        epoch_key<S> k{};
        e.keyread(&k);
        if (k.replica != replica) break;
        epoch_rec<S> rec{};
        e.recread(&rec);
        b.add(rec.other, rec.epoch);
    }
    b.hand_out(row, count);
}

template <class S>
void db__replica_free_epoch_row(db_handle* /*h*/, qib_epoch_row_entry_t* row) {
    // The row comes from stg_array_create in row_builder, so it has to go back through
    // stg_array_free and not stg_free.
    stg_array_free(row);
}

// ---- Export rows --------------------------------------------------------------------------------------

template <class S>
void db__replica_set_export_row(db_handle* h, tbs_dbid_t replica, std::int32_t time, int n,
                                const qib_epoch_row_entry_t* entries) {
    if (n < 0 || (n > 0 && entries == nullptr)) db::refuse(h);
    // The whole list is checked before the first write, so a 0 in the last entry leaves the stored
    // row untouched.
    for (int i = 0; i < n; ++i) {
        if (entries[i].replica == 0) db::refuse(h);
    }
    db::eng e(h);
    // Merges into what is stored for this time and removes nothing: a row {2:10, 3:20} given
    // {3:25, 4:5} becomes {2:10, 3:25, 4:5}. A replica listed twice keeps its later number, and n
    // of 0 leaves no trace of the time.
    for (int i = 0; i < n; ++i) {
        const export_key<S> k = export_at<S>(replica, time, entries[i].replica);
        if (e.keyfind(S::export_row::row_key, &k)) {
            e.crwrite(S::export_row::num, &entries[i].oplog_id);
            continue;
        }
        // Zeroing the record also sets schema 80's reserved word to 0, which export_at's keys must
        // match for the entry to be found again.
        export_rec<S> rec{};
        rec.replica = replica;
        rec.time = time;
        rec.other = entries[i].replica;
        rec.num = entries[i].oplog_id;
        e.fillnew(S::export_row::rec, &rec);
    }
}

template <class S>
void db__replica_get_export_row(db_handle* h, tbs_dbid_t replica, std::int32_t time,
                                qib_epoch_row_entry_t** row, int* count) {
    db::eng e(h);
    require_replica<S>(e, replica);
    const export_key<S> start = export_at<S>(replica, time, 0);
    require_miss(h, e.keyfind(S::export_row::row_key, &start));
    row_builder b;
    while (e.keynext(S::export_row::row_key)) {
        export_key<S> k{};
        e.keyread(&k);
        // Both parts are compared, since the replica's next export time follows directly in the
        // index.
        if (k.replica != replica || k.time != time) break;
        export_rec<S> rec{};
        e.recread(&rec);
        b.add(rec.other, rec.num);
    }
    b.hand_out(row, count);
}

// Returns each export time once, though a time has one index entry per other replica. With entries
// (10,2), (10,3), (20,2) and n of 1, the first call gives 10; the second resumes at (10,2), skips
// (10,3) and gives 20; the third finds nothing, closes the cursor and gives count 0. The end is
// therefore told by the closed cursor, not by a count below n.
template <class S>
void db__replica_next_export_times(db_handle* h, tbs_dbid_t replica, db_cursor** cursor, int n,
                                   std::int32_t* times, int* count) {
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<times_walk>(*cursor) = {0, 0, 0};
    }
    times_walk& w = db_cursor_state<times_walk>(*cursor);
    db::eng e(h);
    const export_key<S> at = export_at<S>(replica, w.last_time, w.last_other);
    // The result is ignored on purpose: the first call has no such entry, and one deleted between
    // calls still marks the place to go on from.
    e.keyfind(S::export_row::row_key, &at);
    *count = 0;
    // The cursor stays open and its position unchanged.
    if (n <= 0) return;
    for (int stepped = 0;; ++stepped) {
        export_key<S> k{};
        const bool on = e.keynext(S::export_row::row_key);
        if (on) e.keyread(&k);
        if (!on || k.replica != replica) {
            db__cursor_close(h, cursor);
            return;
        }
        // Without the started test, a real first time of 0 would equal the initial last_time and
        // be lost.
        if (w.started != 0 && k.time == w.last_time) continue;  // a row already returned
        w = {k.time, k.other, 1};
        times[(*count)++] = k.time;
        // The step limit is tested only after a time was stored, so a call that leaves the cursor
        // open from this loop has returned at least one, possibly fewer than n.
        if (stepped >= DB_EXPORT_TIME_STEPS || *count >= n) return;
    }
}

template <class S>
int db__replica_delete_export_row(db_handle* h, tbs_dbid_t replica, std::int32_t time) {
    db::eng e(h);
    const export_key<S> start = export_at<S>(replica, time, 0);
    require_miss(h, e.keyfind(S::export_row::row_key, &start));
    int deleted = 0;
    while (e.keynext(S::export_row::row_key)) {
        export_key<S> k{};
        e.keyread(&k);
        if (k.replica != replica || k.time != time) break;
        // The walk continues from the deleted entry's place, so the next keynext still reaches the
        // following one.
        e.disdel();
        deleted = 1;
    }
    return deleted;
}

template <class S>
void db__replica_free_export_row(db_handle* /*h*/, qib_epoch_row_entry_t* row) {
    stg_array_free(row);
}

// Called by db__replica_delete_obj before the replica record goes. Both indexes are read from end
// to end because the keys begin with the row's owner: entries naming the replica as the other one
// are scattered over all rows, and the cost grows with the total number of entries.
template <class S>
void db__replica_delete_rows_naming(db_handle* h, tbs_dbid_t replica) {
    db::eng e(h);
    for (bool on = e.keyfrst(S::epoch_row::pair_key); on; on = e.keynext(S::epoch_row::pair_key)) {
        epoch_key<S> k{};
        e.keyread(&k);
        if (k.replica == replica || k.other == replica) e.disdel();
    }
    for (bool on = e.keyfrst(S::export_row::row_key); on; on = e.keynext(S::export_row::row_key)) {
        export_key<S> k{};
        e.keyread(&k);
        if (k.replica == replica || k.other == replica) e.disdel();
    }
}

// Each definition repeats the template's parameters and then their names as call arguments, so a
// changed signature has to be carried into both lists.
DB_DEFINE_BUILDS(void, db__replica_set_epoch_row_entry,
                 (db_handle * h, tbs_dbid_t replica, const qib_epoch_row_entry_t* entry),
                 (h, replica, entry))
DB_DEFINE_BUILDS(int, db__replica_delete_epoch_row_entry,
                 (db_handle * h, tbs_dbid_t replica, tbs_dbid_t other), (h, replica, other))
DB_DEFINE_BUILDS(void, db__replica_get_epoch_row,
                 (db_handle * h, tbs_dbid_t replica, qib_epoch_row_entry_t** row, int* count),
                 (h, replica, row, count))
DB_DEFINE_BUILDS(void, db__replica_free_epoch_row, (db_handle * h, qib_epoch_row_entry_t* row),
                 (h, row))
DB_DEFINE_BUILDS(void, db__replica_set_export_row,
                 (db_handle * h, tbs_dbid_t replica, std::int32_t time, int n,
                  const qib_epoch_row_entry_t* entries),
                 (h, replica, time, n, entries))
DB_DEFINE_BUILDS(void, db__replica_get_export_row,
                 (db_handle * h, tbs_dbid_t replica, std::int32_t time, qib_epoch_row_entry_t** row,
                  int* count),
                 (h, replica, time, row, count))
DB_DEFINE_BUILDS(void, db__replica_next_export_times,
                 (db_handle * h, tbs_dbid_t replica, db_cursor** cursor, int n, std::int32_t* times,
                  int* count),
                 (h, replica, cursor, n, times, count))
DB_DEFINE_BUILDS(int, db__replica_delete_export_row,
                 (db_handle * h, tbs_dbid_t replica, std::int32_t time), (h, replica, time))
DB_DEFINE_BUILDS(void, db__replica_free_export_row, (db_handle * h, qib_epoch_row_entry_t* row),
                 (h, row))
DB_DEFINE_BUILDS(void, db__replica_delete_rows_naming, (db_handle * h, tbs_dbid_t replica),
                 (h, replica))
