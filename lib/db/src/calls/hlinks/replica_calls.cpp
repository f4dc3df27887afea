// Public calls on replica types, replicas with their epoch and export rows,
// and the operation log.
#include <vector>

#include "calls/common/list.h"
#include "base/frame/frame.h"
#include "db/db_admin.h"
#include "hlinks/oplog/oplog.h"
#include "hlinks/replica/replica.h"
#include "hlinks/reprows/reprows.h"
#include "base/sys/seq.h"

namespace {

// The one entry kind that db_rptype_set_info accepts; a single entry of another kind has the whole
// filter refused.
constexpr qib_filter_entry_kind_t FILTER_ENTRY_KIND = 1;

// Input dbids that a record stores without reading them: registered and
// looked up, so that one that does not exist answers 8 before anything is
// written rather than leaving a dangling dbid behind.
template <class S>
void require_dbid(db_handle* h, tbs_dbid_t dbid) {
    // The input check runs for 0 as well, but the look-up is skipped for it: 0 counts as a field
    // left empty and gets through.
    db__err_input_dbids({dbid});
    if (dbid != 0) db::require_objects<S>(h, &dbid, 0, 1);
}

// The replica whose rows a call writes or deletes: the rows are keyed by
// its dbid without reading its record, so a missing one answers 8 first.
template <class S>
void require_replica(db_handle* h, tbs_dbid_t replica) {
    // The result is not used; the look-up is made for its failure. Unlike require_dbid it makes no
    // exception for 0, and it searches by the replica key in particular.
    db::eng(h).find_dbid(S::replica::dbid, replica);
}

}  // namespace

// An empty filter is given as n 0, with entries null or not. A negative n is refused, and so is an
// n of 3 with null entries.
int db_rptype_set_info(db_handle* h, tbs_dbid_t rptype, const qib_rptype_info_t* info) {
    return db::call(h, db::update_call("db_rptype_set_info"), {rptype}, [&](auto s) {
        // The filter is checked whole before anything is looked up.
        if (info == nullptr || info->n < 0 || (info->n > 0 && info->entries == nullptr)) {
            db::refuse(h);
        }
        for (int i = 0; i < info->n; ++i)
            if (info->entries[i].kind != FILTER_ENTRY_KIND) db::refuse(h);
        using S = decltype(s);
        // The type's own dbid field and those of the entries may be 0. A dbid that does not exist,
        // even in the last entry, stops the call before the type's record is changed.
        require_dbid<S>(h, info->dbid);
        for (int i = 0; i < info->n; ++i) require_dbid<S>(h, info->entries[i].dbid);
        db__replica_type_set_info<S>(h, rptype, info);
        return DB_OK;
    });
}

int db_rptype_get_info(db_handle* h, tbs_dbid_t rptype, qib_rptype_info_t* info) {
    return db::call(h, db::read_call("db_rptype_get_info"), {rptype}, [&](auto s) {
        // What the read puts into info is to be given back through db_rptype_free_info.
        if (info == nullptr) db::refuse(h);
        db__replica_type_get_info<decltype(s)>(h, rptype, info);
        return DB_OK;
    });
}

int db_rptype_free_info(db_handle* h, qib_rptype_info_t* info) {
    return db::call(h, db::free_call("db_rptype_free_info"), {}, [&](auto s) {
        // A null info is answered with DB_OK and nothing is freed, so a caller may free on a path
        // where nothing was read.
        if (info != nullptr) db__replica_type_free_info<decltype(s)>(h, info);
        return DB_OK;
    });
}

int db_replica_set_info(db_handle* h, tbs_dbid_t replica, const qib_replica_info_t* info) {
    return db::call(h, db::update_call("db_replica_set_info"), {replica}, [&](auto s) {
        if (info == nullptr) db::refuse(h);
        db__replica_set_info<decltype(s)>(h, replica, info);
        return DB_OK;
    });
}

int db_replica_get_info(db_handle* h, tbs_dbid_t replica, qib_replica_info_t* info) {
    return db::call(h, db::read_call("db_replica_get_info"), {replica}, [&](auto s) {
        // Tested before the read, which needs a place for its result. The contents are given back
        // through db_replica_free_info.
        if (info == nullptr) db::refuse(h);
        db__replica_get_info<decltype(s)>(h, replica, info);
        return DB_OK;
    });
}

int db_replica_free_info(db_handle* h, qib_replica_info_t* info) {
    return db::call(h, db::free_call("db_replica_free_info"), {}, [&](auto s) {
        // Null is accepted here as in db_rptype_free_info.
        if (info != nullptr) db__replica_free_info<decltype(s)>(h, info);
        return DB_OK;
    });
}

int db_replica_set_epoch_row_entry(db_handle* h, tbs_dbid_t replica,
                                   const qib_epoch_row_entry_t* entry) {
    // The list of dbids for db::call is built before the lambda runs, so entry has to be read here
    // under a null test. A null entry gives 0 for the moment and is refused inside the lambda.
    const tbs_dbid_t other = entry != nullptr ? entry->replica : 0;
    return db::call(h, db::update_call("db_replica_set_epoch_row_entry"), {replica, other},
                    [&](auto s) {
                        if (entry == nullptr) db::refuse(h);
                        // The replica that owns the row must exist, while the one named in the
                        // entry may be 0. Both are settled before the row is written.
                        require_replica<decltype(s)>(h, replica);
                        require_dbid<decltype(s)>(h, other);
                        db__replica_set_epoch_row_entry<decltype(s)>(h, replica, entry);
                        return DB_OK;
                    });
}

int db_replica_delete_epoch_row_entry(db_handle* h, tbs_dbid_t replica, tbs_dbid_t other) {
    return db::call(h, db::update_call("db_replica_delete_epoch_row_entry"), {replica, other},
                    [&](auto s) {
                        require_replica<decltype(s)>(h, replica);
                        // Two failures are kept apart: a missing replica fails in the look-up
                        // above, and a replica that has no entry for other gives DB_NOT_FOUND.
                        // other itself is not looked up, so its absence does not stop the call
                        // here.
                        return db__replica_delete_epoch_row_entry<decltype(s)>(h, replica, other)
                                   ? DB_OK
                                   : DB_NOT_FOUND;
                    });
}

int db_replica_get_epoch_row(db_handle* h, tbs_dbid_t replica, int* count,
                             qib_epoch_row_entry_t** row) {
    return db::call(h, db::read_call("db_replica_get_epoch_row"), {replica}, [&](auto s) {
        // Both results are needed, as the row comes back as a bare pointer whose length is known
        // only from count.
        if (count == nullptr || row == nullptr) db::refuse(h);
        db__replica_get_epoch_row<decltype(s)>(h, replica, row, count);
        return DB_OK;
    });
}

// count belongs to the public signature only; the row pointer alone is passed on for the release.
int db_replica_free_epoch_row(db_handle* h, qib_epoch_row_entry_t* row, int /*count*/) {
    return db::call(h, db::free_call("db_replica_free_epoch_row"), {}, [&](auto s) {
        db__replica_free_epoch_row<decltype(s)>(h, row);
        return DB_OK;
    });
}

int db_replica_set_exprt_row(db_handle* h, tbs_dbid_t replica, std::int32_t time, int count,
                             const qib_epoch_row_entry_t* entries) {
    return db::call(h, db::update_call("db_replica_set_exprt_row"), {replica}, [&](auto s) {
        const int n = db::list_count(count);
        // Null entries go with an empty list only. The test uses the value that came out of
        // list_count, as do the loop and the write below.
        if (n > 0 && entries == nullptr) db::refuse(h);
        require_replica<decltype(s)>(h, replica);
        // The whole list is checked before the row is written, so a bad third entry does not leave
        // a row with the first two. An entry may name replica 0.
        for (int i = 0; i < n; ++i) require_dbid<decltype(s)>(h, entries[i].replica);
        db__replica_set_export_row<decltype(s)>(h, replica, time, n, entries);
        return DB_OK;
    });
}

// A replica can have export rows for several times, so replica and time together pick the row.
int db_replica_get_exprt_row(db_handle* h, tbs_dbid_t replica, std::int32_t time, int* count,
                             qib_epoch_row_entry_t** row) {
    return db::call(h, db::read_call("db_replica_get_exprt_row"), {replica}, [&](auto s) {
        if (count == nullptr || row == nullptr) db::refuse(h);
        db__replica_get_export_row<decltype(s)>(h, replica, time, row, count);
        return DB_OK;
    });
}

int db_replica_next_exprt_times(db_handle* h, tbs_dbid_t replica, std::uint32_t* token, int batch,
                                std::int32_t* times, int* count) {
    // The times come in batches through the cursor behind token. Each one can serve as the time
    // argument of the get and delete calls on the same replica.
    return db::scan_call(h, db::read_call("db_replica_next_exprt_times"), token, batch, count,
                         {replica}, [&](auto s, db_cursor** c) {
                             db__replica_next_export_times<decltype(s)>(h, replica, c, batch, times,
                                                                        count);
                         });
}

int db_replica_delete_exprt_row(db_handle* h, tbs_dbid_t replica, std::int32_t time) {
    return db::call(h, db::update_call("db_replica_delete_exprt_row"), {replica}, [&](auto s) {
        require_replica<decltype(s)>(h, replica);
        // The record layer answers false when it had no row to delete for that time, which is told
        // apart from the missing replica caught just above.
        return db__replica_delete_export_row<decltype(s)>(h, replica, time) ? DB_OK : DB_NOT_FOUND;
    });
}

// Export rows share their entry type with epoch rows but have a release function of their own, so
// a row should go back through the free call that matches its get call.
int db_replica_free_export_row(db_handle* h, qib_epoch_row_entry_t* row, int /*count*/) {
    return db::call(h, db::free_call("db_replica_free_export_row"), {}, [&](auto s) {
        db__replica_free_export_row<decltype(s)>(h, row);
        return DB_OK;
    });
}

// ---- Operation log -------------------------------------------------------------------------

namespace {

// The shared body of the two public append calls. It checks the shape of the entry, then the dbids
// in it, then that their records exist, and appends last, so a refused entry adds nothing to the
// log.
int append(db_handle* h, const char* name, bool keep_entry_time, const db_oplog_entry_t* entry,
           qib_oplog_order_t* order) {
    return db::call(h, db::update_call(name), {}, [&](auto s) {
        if (entry == nullptr || order == nullptr) db::refuse(h);
        // Only the load may keep an entry time of its own; the order number
        // is always assigned here.
        if ((!keep_entry_time && entry->entry_time != 0) || entry->order != 0) db::refuse(h);
        // The count and the array must agree before the array is walked below. An entry without
        // events is valid, with nevents 0 and events null.
        if (entry->nevents < 0 || (entry->nevents > 0 && entry->events == nullptr)) {
            db::refuse(h);
        }
        using S = decltype(s);
        // A replica of 0 passes, as require_dbid looks up only other values.
        require_dbid<S>(h, entry->replica);
        // The configuration record and every event named must be records of
        // their kinds; a 0 among the events stands for one that no longer
        // exists (a dumped entry keeps it).
        db__err_input_dbids({entry->cr});
        db__err_input_dbid_array(entry->events, entry->nevents);
        // One accessor serves all the look-ups that follow. Their results are not used, since a
        // missing record ends the call by itself.
        db::eng records(h);
        // The configuration record is optional, with 0 for none. It is searched by its own key, so
        // the dbid of a record of another kind is not enough.
        if (entry->cr != 0) records.find_dbid(S::cr::dbid, entry->cr);
        for (int i = 0; i < entry->nevents; ++i) {
            // Events {12, 0, 15} lead to look-ups of 12 and 15, and the entry is appended with its
            // 0 in place.
            if (entry->events[i] != 0) records.find_dbid(S::event::dbid, entry->events[i]);
        }
        db__oplog_append_entry<S>(h, entry, order);
        return DB_OK;
    });
}

}  // namespace

int db_oplog_append_entry(db_handle* h, const db_oplog_entry_t* entry, qib_oplog_order_t* order) {
    // With false an entry time other than 0, such as 500, is refused.
    return append(h, "db_oplog_append_entry", false, entry, order);
}

int db_dl_utl_oplog_append_entry(db_handle* h, const db_oplog_entry_t* entry,
                                 qib_oplog_order_t* order) {
    // With true the caller's entry time goes on to the append as it stands, while an order other
    // than 0 is refused just as in db_oplog_append_entry.
    return append(h, "db_dl_utl_oplog_append_entry", true, entry, order);
}

int db_oplog_next_entries(db_handle* h, int backward, qib_oplog_order_t start, int n,
                          db_oplog_entry_t* entries, int* count) {
    // Cleared outside db::call, so that a call ending in a refusal still reports no entries. A
    // null count is only refused later, hence the test here.
    if (count != nullptr) *count = 0;
    return db::call(h, db::read_call("db_oplog_next_entries"), {}, [&](auto s) {
        if (count == nullptr || (n > 0 && entries == nullptr)) db::refuse(h);
        // Asking for nothing succeeds with count 0, for a negative n too, and entries may be null
        // in that case.
        if (n < 1) return DB_OK;
        db__oplog_next_entries<decltype(s)>(h, backward, start, n, entries, count);
        return DB_OK;
    });
}

int db_oplog_free_entries(db_handle* h, db_oplog_entry_t* entries, int count) {
    return db::call(h, db::free_call("db_oplog_free_entries"), {}, [&](auto s) {
        // A null array or a count below 1 is answered with DB_OK and frees nothing. Otherwise
        // count must be the number that db_oplog_next_entries gave, since it says how many entries
        // are released.
        if (entries != nullptr && count > 0) {
            db__oplog_free_entries<decltype(s)>(h, entries, count);
        }
        return DB_OK;
    });
}

int db_oplog_id_to_order(db_handle* h, tbs_dbid_t replica, qib_oplog_id_t id,
                         qib_oplog_order_t* order) {
    return db::call(h, db::read_call("db_oplog_id_to_order"), {replica}, [&](auto s) {
        if (order == nullptr) db::refuse(h);
        // The answer lies in order alone; a caller that wants to be told whether the entry was
        // found uses db_oplog_find_entry.
        db__oplog_id_to_order<decltype(s)>(h, replica, id, order);
        return DB_OK;
    });
}

int db_oplog_find_entry(db_handle* h, tbs_dbid_t replica, qib_oplog_id_t id,
                        qib_oplog_order_t* order, qib_oplog_order_t* start) {
    return db::call(h, db::read_call("db_oplog_find_entry"), {replica}, [&](auto s) {
        if (order == nullptr || start == nullptr) db::refuse(h);
        // The status follows the return value of the search and not what order or start hold.
        return db__oplog_find_entry<decltype(s)>(h, replica, id, order, start) != 0 ? DB_OK
                                                                                    : DB_NOT_FOUND;
    });
}

int db_oplog_delete_entries(db_handle* h, const qib_oplog_order_t* orders, int count) {
    return db::call(h, db::update_call("db_oplog_delete_entries"), {}, [&](auto s) {
        const int n = db::list_count(count);
        if (n > 0 && orders == nullptr) db::refuse(h);
        // One status covers the whole list, so DB_NOT_FOUND does not tell which of the orders it
        // was about.
        return db__oplog_delete_entries<decltype(s)>(h, orders, n) != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

// The answer is one below the number that the log's id sequence gives: 42 there reads as 41 here.
int db_oplog_get_info(db_handle* h, qib_oplog_id_t* id) {
    return db::call(h, db::read_call("db_oplog_get_info"), {}, [&](auto s) {
        if (id == nullptr) db::refuse(h);
        *id =
            static_cast<qib_oplog_id_t>(db__seq_next_seq_num<decltype(s)>(h, DB_SEQ_OPLOG_ID)) - 1u;
        return DB_OK;
    });
}

int db_oplog_reset_oplog_id(db_handle* h, std::int32_t id) {
    return db::call(h, db::update_call("db_oplog_reset_oplog_id"), {}, [&](auto s) {
        // The sign has to be tested before the cast to qib_oplog_id_t in the next step.
        if (id < 0) db::refuse(h);
        db__oplog_reset_oplog_id<decltype(s)>(h, static_cast<qib_oplog_id_t>(id));
        return DB_OK;
    });
}
