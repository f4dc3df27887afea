// Loaders of trigger types and their links to objects, object locks and the
// persistent lock flags of the lock areas (pass 1), and of the replication
// records: replica types, replicas with their epoch rows, export rows and
// the operation log (pass 2).  Trigger types of the old dump formats have
// the old change-management metatypes of their restrictions converted here.
//
// Each loader reads its whole record into a plain value first (strings
// resolved, oids still oids) and only then looks dbids up and makes the
// public calls.  Arrays live in the record area, which the engine empties
// after the record.
#include <cstdint>
#include <cstring>

#include "db/db_admin.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "dump/run/dump.h"
#include "load/run/load.h"
#include "load/run/load_entries.h"
#include "load/loaders/load_triggers.h"

namespace db_load {

// ---- Lock (kind 43, pass 1) ----------------------------------------------------------------
// Fields: locked object; lock flags; n; n x name.

void read_lock(db_load_state* l, lock_rec& r) {
    RD_OID(l, &r.obj);
    r.flags = RD_X(l);
    r.n = RD_COUNT(l, 1, INT32_MAX);
    r.names = load_alloc_array<char*>(l, r.n);
    for (int i = 0; i < r.n; ++i) r.names[i] = const_cast<char*>(read_string(l, RD_LLX(l)));
}

void apply_lock(db_load_state* l, const lock_rec& r) {
    const qib_lock_info_t info{r.n, r.names, 0};
    LOAD_CHECK(l, db_obj_set_lock(l->h, oid_to_dbid(l, &r.obj), &info, r.flags));
}

DB_REGISTER_LOADER(DK_LOCK, lock_rec, read_lock, apply_lock);

// ---- Area lock (kind 45, pass 1) -----------------------------------------------------------
// Fields: lock area (1 or 2).

void read_area_lock(db_load_state* l, area_lock_rec& r) {
    r.area = RD_X(l);
    if (r.area != DB_AREA_OBJECTS && r.area != DB_AREA_DO_LINKS) LOAD_MALFORMED(l);
}

void apply_area_lock(db_load_state* l, const area_lock_rec& r) {
    // The flag is set on the area of the open transaction: move the
    // pseudo-transaction there for the call and back after it.
    const int area = static_cast<int>(r.area);
    const int was = l->trans_area;
    if (was != area) {
        load_end_pseudo_trans(l);
        load_start_pseudo_trans(l, area);
    }
    LOAD_CHECK(l, db_area_lock(l->h));
    if (was != area) {
        load_end_pseudo_trans(l);
        if (was != 0) load_start_pseudo_trans(l, was);
    }
}

DB_REGISTER_LOADER(DK_AREA_LOCK, area_lock_rec, read_area_lock, apply_area_lock);

// ---- Trigger types (kinds 41 and 78, pass 2) ---------------------------------------------
// Fields: trigger type; first flag; trigger kind; object kind; 4 (kind 41)
// or 8 (kind 78) operation words; counts of texts, restrictions and
// actions; the texts; the restrictions (metatype, object); the actions
// (action kind, text).

namespace {

template <class Opvec>
void read_trtype_fields(db_load_state* l, trtype_rec<Opvec>& r) {
    RD_OID(l, &r.trtype);
    r.info.flag1 = static_cast<tbs_boolean_t>(RD_X(l));
    r.info.kind = static_cast<qib_trtype_kind_t>(RD_X(l));
    r.info.obj_kind = static_cast<qib_trtype_obj_kind_t>(RD_X(l));
    for (std::uint32_t& w : r.info.ops.w) w = RD_X(l);
    const std::uint32_t n_names = RD_X(l), n_restr = RD_X(l), n_actions = RD_X(l);
    LOAD_CHECK_LISTS(l, {n_names, 1}, {n_restr, 2}, {n_actions, 2});
    r.info.n_names = static_cast<std::int32_t>(n_names);
    r.info.n_restrictions = static_cast<std::int32_t>(n_restr);
    r.info.n_actions = static_cast<std::int32_t>(n_actions);
    r.info.names = load_alloc_array<char*>(l, r.info.n_names);
    for (int i = 0; i < r.info.n_names; ++i)
        r.info.names[i] = const_cast<char*>(read_string(l, RD_LLX(l)));
    r.restrictions = load_alloc_array<restriction>(l, r.info.n_restrictions);
    for (int i = 0; i < r.info.n_restrictions; ++i) {
        r.restrictions[i].mtype = static_cast<qib_mtype_t>(RD_X(l));
        RD_OID(l, &r.restrictions[i].obj);
    }
    r.info.actions = load_alloc_array<qib_trtype_action_t>(l, r.info.n_actions);
    for (int i = 0; i < r.info.n_actions; ++i) {
        r.info.actions[i].kind = static_cast<qib_trtype_action_kind_t>(RD_X(l));
        r.info.actions[i].text = const_cast<char*>(read_string(l, RD_LLX(l)));
    }
}

// The metatype of an old dump's change-management object by the well-known
// index of its type; 0 for an index that names none.
qib_mtype_t split_mtype(int wk_index) {
    struct entry {
        int index;
        qib_mtype_t mtype;
    };
    static constexpr entry table[] = {{34, 38}, {55, 36}, {56, 37}, {57, 39},
                                      {61, 35}, {62, 40}, {63, 42}};
    for (const entry& e : table)
        if (e.index == wk_index) return e.mtype;
    return 0;
}

// The metatype of a restriction of an old dump in the split kinds: 28 by
// the well-known index of its object's type, 33 always 41.
qib_mtype_t convert_restriction(db_load_state* l, qib_mtype_t mtype, tbs_dbid_t obj) {
    if (mtype == 33) return 41;
    if (mtype != 28) return mtype;
    int index = 0;
    if (split_mtype(static_cast<int>(obj)) != 0) {
        index = static_cast<int>(obj);
    } else {
        tbs_dbid_t type = 0;
        LOAD_CHECK(l, db_obj_get_type(l->h, obj, &type));
        if (type != 0) index = lookup_wkobj_by_dbid(l, type);
    }
    const qib_mtype_t m = split_mtype(index);
    if (m == 0)
        load_fail_record(l, "A trigger restriction of metatype 28 names no change-management type");
    return m;
}

template <class Opvec>
qib_trtype_info_rec<Opvec> trtype_info(db_load_state* l, const trtype_rec<Opvec>& r, bool convert) {
    qib_trtype_info_rec<Opvec> info = r.info;
    info.restrictions = load_alloc_array<qib_trtype_restriction_t>(l, info.n_restrictions);
    for (int i = 0; i < info.n_restrictions; ++i) {
        const tbs_dbid_t obj = oid_to_dbid(l, &r.restrictions[i].obj);
        qib_mtype_t m = r.restrictions[i].mtype;
        if (convert) m = convert_restriction(l, m, obj);
        info.restrictions[i] = {m, obj};
    }
    return info;
}

}  // namespace

void read_trtype_legacy(db_load_state* l, trtype_legacy_rec& r) {
    read_trtype_fields(l, r);
}

void apply_trtype_legacy(db_load_state* l, const trtype_legacy_rec& r) {
    // Only restrictions to objects (object kind 3) name metatypes of objects.
    const bool convert = l->convert_metatypes != 0 && r.info.obj_kind == 3;
    qib_trtype_legacy_info_t info = trtype_info(l, r, convert);
    LOAD_CHECK(l, db_trtype_legacy_set_info(l->h, oid_to_dbid(l, &r.trtype), &info));
}

DB_REGISTER_LOADER(DK_TRTYPE_LEGACY, trtype_legacy_rec, read_trtype_legacy, apply_trtype_legacy);

void read_trtype(db_load_state* l, trtype_cur_rec& r) {
    read_trtype_fields(l, r);
}

void apply_trtype(db_load_state* l, const trtype_cur_rec& r) {
    const qib_trtype_info_t info = trtype_info(l, r, false);
    LOAD_CHECK(l, db_trtype_set_info(l->h, oid_to_dbid(l, &r.trtype), &info));
}

DB_REGISTER_LOADER(DK_TRTYPE, trtype_cur_rec, read_trtype, apply_trtype);

// ---- Object trigger-type link (kind 42, pass 2) --------------------------------------------
// Fields: object; trigger type; list (0 or 1).

void read_obj_trtype_link(db_load_state* l, trtype_link_rec& r) {
    RD_OID(l, &r.obj);
    RD_OID(l, &r.trtype);
    r.flag = static_cast<std::int32_t>(RD_X(l));
}

void apply_obj_trtype_link(db_load_state* l, const trtype_link_rec& r) {
    const tbs_dbid_t obj = oid_to_dbid(l, &r.obj);
    LOAD_CHECK(l, db_obj_add_trtype(l->h, obj, oid_to_dbid(l, &r.trtype), r.flag));
}

DB_REGISTER_LOADER(DK_OBJ_TRTYPE_LINK, trtype_link_rec, read_obj_trtype_link,
                   apply_obj_trtype_link);

// ---- Replica type (kind 47, pass 2) -------------------------------------------------------
// Fields: replica type; reference object; n; n x (entry kind 1, object).

void read_rptype(db_load_state* l, rptype_rec& r) {
    RD_OID(l, &r.rptype);
    RD_OID(l, &r.ref);
    r.n = RD_COUNT(l, 2, INT32_MAX);
    r.entries = load_alloc_array<tbs_oid_t>(l, r.n);
    for (int i = 0; i < r.n; ++i) {
        if (RD_X(l) != 1) LOAD_MALFORMED(l);
        RD_OID(l, &r.entries[i]);
    }
}

void apply_rptype(db_load_state* l, const rptype_rec& r) {
    qib_rptype_info_t info{oid_to_dbid(l, &r.ref), r.n, nullptr};
    info.entries = load_alloc_array<qib_filter_entry_t>(l, r.n);
    for (int i = 0; i < r.n; ++i) info.entries[i] = {1, oid_to_dbid(l, &r.entries[i])};
    LOAD_CHECK(l, db_rptype_set_info(l->h, oid_to_dbid(l, &r.rptype), &info));
}

DB_REGISTER_LOADER(DK_RPTYPE, rptype_rec, read_rptype, apply_rptype);

// ---- Epoch and export rows: n x (other replica, operation-log id) -------------------------

namespace {

void read_row(db_load_state* l, row& r) {
    r.n = RD_COUNT(l, 2, INT32_MAX);
    r.entries = load_alloc_array<row_entry>(l, r.n);
    for (int i = 0; i < r.n; ++i) {
        RD_OID(l, &r.entries[i].replica);
        r.entries[i].epoch = RD_X(l);
    }
}

qib_epoch_row_entry_t row_entry_dbids(db_load_state* l, const row_entry& e) {
    return {oid_to_dbid(l, &e.replica), e.epoch};
}

}  // namespace

// ---- Replica (kind 48, pass 2) ------------------------------------------------------------
// Fields: replica; name; time; epoch row.

void read_replica(db_load_state* l, replica_rec& r) {
    RD_OID(l, &r.replica);
    r.name = read_string(l, RD_LLX(l));
    r.time = RD_LX(l);
    read_row(l, r.epoch);
}

void apply_replica(db_load_state* l, const replica_rec& r) {
    const tbs_dbid_t rep = oid_to_dbid(l, &r.replica);
    const qib_replica_info_t info{const_cast<char*>(r.name), r.time};
    LOAD_CHECK(l, db_replica_set_info(l->h, rep, &info));
    // One call per entry of the epoch row.
    for (int i = 0; i < r.epoch.n; ++i) {
        const qib_epoch_row_entry_t e = row_entry_dbids(l, r.epoch.entries[i]);
        LOAD_CHECK(l, db_replica_set_epoch_row_entry(l->h, rep, &e));
    }
}

DB_REGISTER_LOADER(DK_REPLICA, replica_rec, read_replica, apply_replica);

// ---- Export row (kind 60, pass 2) ---------------------------------------------------------
// Fields: replica; export time; row.

void read_export(db_load_state* l, export_rec& r) {
    RD_OID(l, &r.replica);
    r.time = RD_LX(l);
    read_row(l, r.entries);
}

void apply_export(db_load_state* l, const export_rec& r) {
    auto* entries = load_alloc_array<qib_epoch_row_entry_t>(l, r.entries.n);
    for (int i = 0; i < r.entries.n; ++i) entries[i] = row_entry_dbids(l, r.entries.entries[i]);
    // Also an empty row is stored: its time is the record.
    LOAD_CHECK(l, db_replica_set_exprt_row(l->h, oid_to_dbid(l, &r.replica), r.time, r.entries.n,
                                           entries));
}

DB_REGISTER_LOADER(DK_EXPORT_ROW, export_rec, read_export, apply_export);

// ---- Operation-log entry (kind 49, pass 2) ---------------------------------------------------
// Fields: replica; operation-log id; operation time; log time; data length;
// data; configuration record (its first oid, or the null oid); n; n x
// dumped event dbid (0 for an event that no longer exists).

void read_oplog_entry(db_load_state* l, oplog_rec& r) {
    RD_OID(l, &r.replica);
    r.id = RD_X(l);
    r.op_time = RD_LX(l);
    r.log_time = RD_LX(l);
    r.len = static_cast<std::uint32_t>(RD_LX(l));
    const std::uint64_t index = RD_LLX(l);
    std::uint32_t got = 0;
    r.data = read_binary_string(l, index, r.len, &got);
    if (got != r.len || (r.data == nullptr && r.len != 0)) LOAD_MALFORMED(l);
    RD_OID(l, &r.cr);
    r.nevents = RD_COUNT(l, 1, INT32_MAX);
    r.events = load_alloc_array<std::uint32_t>(l, r.nevents);
    for (int i = 0; i < r.nevents; ++i) r.events[i] = RD_X(l);
}

namespace {

bool is_null_oid(const tbs_oid_t& oid) {
    static constexpr tbs_oid_t null{};
    return std::memcmp(&oid, &null, sizeof oid) == 0;
}

// The new dbid of a dumped event number (0 stays 0).
tbs_dbid_t event_dbid(db_load_state* l, std::uint32_t dumped) {
    if (dumped == 0) return 0;
    const auto found = l->event_num_map.find(dumped);
    if (found == l->event_num_map.end())
        load_fail_record(l, "An operation-log entry names an event that the dump does not hold");
    return found->second;
}

}  // namespace

void apply_oplog_entry(db_load_state* l, const oplog_rec& r) {
    db_oplog_entry_t e{};
    e.replica = oid_to_dbid(l, &r.replica);
    e.oplog_id = r.id;
    e.event_time = r.op_time;
    // Configuration records came in pass 1, found by their first oid.
    if (!is_null_oid(r.cr)) LOAD_CHECK(l, db_cr_lookup_by_do(l->h, &r.cr, &e.cr));
    e.nevents = r.nevents;
    e.events = load_alloc_array<tbs_dbid_t>(l, r.nevents);
    for (int i = 0; i < r.nevents; ++i) e.events[i] = event_dbid(l, r.events[i]);
    e.payload_len = r.len;
    e.payload = const_cast<char*>(reinterpret_cast<const char*>(r.data));
    e.entry_time = r.log_time;
    e.order = 0;
    qib_oplog_order_t order = 0;
    LOAD_CHECK(l, db_dl_utl_oplog_append_entry(l->h, &e, &order));
}

DB_REGISTER_LOADER(DK_OPLOG_ENTRY, oplog_rec, read_oplog_entry, apply_oplog_entry);

}  // namespace db_load
