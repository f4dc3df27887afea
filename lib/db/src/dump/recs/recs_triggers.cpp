// The record writers of the dump for locks, trigger types and their links, replica types, replicas,
// export rows and operation-log entries: the kinds that load/loaders/load_triggers.cpp reads back.
// Each comment gives the record's fields in order after "[ kind".
#include "dump/recs/dump_recs.h"

#include "base/core/err.h"
#include "base/sys/objlock.h"
#include "dump/recs/recs_common.h"

using namespace db_dump_recs;

namespace {

// n x (replica, operation-log id) of an epoch or export row.
void write_row(db_dump_state* d, const qib_epoch_row_entry_t* row, int n) {
    write_int(d, n);
    for (int i = 0; i < n; ++i) {
        write_oid_for_dbid(d, row[i].replica);
        write_uint(d, row[i].oplog_id);
    }
}

// Kinds 41 and 78: trigger type; first flag; kind; object kind; 4 or 8
// operation words; counts of texts, restrictions and actions; the texts;
// the restrictions (metatype as dumped, object); the actions (kind, text).
void write_trtype_rec(db_dump_state* d, bool legacy, const tbs_oid_t& tt,
                      const qib_trtype_info_t& info) {
    in_pass2 p2(d);
    start_dump_rec(d, legacy ? DK_TRTYPE_LEGACY : DK_TRTYPE);
    write_oid(d, &tt);
    write_int(d, info.flag1);
    write_int(d, info.kind);
    write_int(d, info.obj_kind);
    for (int i = 0; i < (legacy ? 4 : 8); ++i) write_uint(d, info.ops.w[i]);
    write_int(d, info.n_names);
    write_int(d, info.n_restrictions);
    write_int(d, info.n_actions);
    for (int i = 0; i < info.n_names; ++i) write_string(d, info.names[i]);
    for (int i = 0; i < info.n_restrictions; ++i) {
        write_int(d, db_mtype_to_dump_mtype(d, info.restrictions[i].mtype));
        write_oid_for_dbid(d, info.restrictions[i].dbid);
    }
    for (int i = 0; i < info.n_actions; ++i) {
        write_int(d, info.actions[i].kind);
        write_string(d, info.actions[i].text);
    }
    end_dump_rec(d);
}

}  // namespace

void write_trtype_legacy(db_dump_state* d, const tbs_oid_t& tt, const qib_trtype_info_t& info) {
    write_trtype_rec(d, true, tt, info);
}

void write_trtype(db_dump_state* d, const tbs_oid_t& tt, const qib_trtype_info_t& info) {
    write_trtype_rec(d, false, tt, info);
}

// Kind 47 (pass 2): replica type; first value; n x (1, oid).
void write_rptype(db_dump_state* d, tbs_dbid_t rt, const qib_rptype_info_t& info) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_RPTYPE);
    write_oid_for_dbid(d, rt);
    write_oid_for_dbid(d, info.dbid);
    write_int(d, info.n);
    for (int i = 0; i < info.n; ++i) {
        if (info.entries[i].kind != 1) DB_INTERNAL_ERROR();
        write_int(d, 1);
        write_oid_for_dbid(d, info.entries[i].dbid);
    }
    end_dump_rec(d);
}

// Kind 42 (pass 2): object; trigger type; list selector.
void write_obj_trtype_link(db_dump_state* d, tbs_dbid_t obj, const tbs_oid_t& tt,
                           std::int32_t selector) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_OBJ_TRTYPE_LINK);
    write_oid_for_dbid(d, obj);
    write_oid(d, &tt);
    write_int(d, selector);
    end_dump_rec(d);
}

// Kind 43: locked object; flags; n; n x name.
void write_lock(db_dump_state* d, tbs_dbid_t obj, std::uint32_t flags, const db_lock_info_t& info) {
    start_dump_rec(d, DK_LOCK);
    write_oid_for_dbid(d, obj);
    write_uint(d, flags);
    write_int(d, info.count);
    for (int k = 0; k < info.count; ++k) write_string(d, info.names[k]);
    end_dump_rec(d);
}

// Kind 48 (pass 2): replica; name; time; epoch row.
void write_replica(db_dump_state* d, const tbs_oid_t& rep, const qib_replica_info_t& info,
                   const qib_epoch_row_entry_t* row, int n) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_REPLICA);
    write_oid(d, &rep);
    write_string(d, info.name);
    write_time_t(d, info.time);
    write_row(d, row, n);
    end_dump_rec(d);
}

// Kind 60 (pass 2): replica; export time; row.
void write_export_row(db_dump_state* d, const tbs_oid_t& rep, std::int32_t time,
                      const qib_epoch_row_entry_t* row, int n) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_EXPORT_ROW);
    write_oid(d, &rep);
    write_time_t(d, time);
    write_row(d, row, n);
    end_dump_rec(d);
}

// Kind 49 (pass 2): replica; id; operation time; log time; data length and
// bytes; configuration record; n; n x event dbid.
void write_oplog_entry(db_dump_state* d, const db_oplog_entry_t& e, const tbs_oid_t& cr,
                       const std::vector<tbs_dbid_t>& events) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_OPLOG_ENTRY);
    write_oid_for_dbid(d, e.replica);
    write_uint(d, e.oplog_id);
    write_time_t(d, e.event_time);
    write_time_t(d, e.entry_time);
    write_size(d, e.payload_len);
    write_binary_string(d, e.payload, e.payload_len);
    write_oid(d, &cr);
    write_int(d, static_cast<std::int32_t>(events.size()));
    for (tbs_dbid_t ev : events) write_uint(d, ev);
    end_dump_rec(d);
}
