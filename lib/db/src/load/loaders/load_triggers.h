// The records of locks, area locks, trigger types and their links, replica
// types, replicas, export rows and operation-log entries as their loaders
// read them, and the two halves of each loader.
#pragma once

#include <cstdint>

#include "load/run/load.h"
#include "tbs/cr.h"
#include "tbs/xdr_records.h"

namespace db_load {

struct lock_rec {
    tbs_oid_t obj{};
    std::uint32_t flags = 0;
    int n = 0;
    // An element is null where its string index in the dump is 0.
    char** names = nullptr;
};

struct area_lock_rec {
    std::uint32_t area = 0;
};

struct restriction {
    qib_mtype_t mtype = 0;
    tbs_oid_t obj{};
};

// Opvec sets how many operation words the shared reader takes: 4 for kind 41, 8 for kind 78.
template <class Opvec>
struct trtype_rec {
    tbs_oid_t trtype{};
    qib_trtype_info_rec<Opvec> info{};  // without the restrictions' dbids
    // Holds info.n_restrictions elements; apply pairs each metatype with its looked-up dbid in a
    // fresh array, leaving this one unchanged.
    restriction* restrictions = nullptr;
};

struct rptype_rec {
    tbs_oid_t rptype{};
    tbs_oid_t ref{};
    int n = 0;
    // Only oids are kept, since the reader rejects an entry kind other than 1 and apply writes
    // that 1 back.
    tbs_oid_t* entries = nullptr;
};

struct row_entry {
    tbs_oid_t replica{};
    qib_oplog_id_t epoch = 0;
};

struct row {
    int n = 0;
    row_entry* entries = nullptr;
};

struct replica_rec {
    tbs_oid_t replica{};
    const char* name = nullptr;
    std::int32_t time = 0;
    row epoch;
};

struct export_rec {
    tbs_oid_t replica{};
    std::int32_t time = 0;
    row entries;
};

struct oplog_rec {
    tbs_oid_t replica{};
    qib_oplog_id_t id = 0;
    std::int32_t op_time = 0;
    std::int32_t log_time = 0;
    std::uint32_t len = 0;
    // Exactly len decoded bytes, or the read fails; may be null only when len is 0.
    const unsigned char* data = nullptr;
    tbs_oid_t cr{};
    int nevents = 0;
    // Event numbers of the dumped database, which apply translates through event_num_map, so the
    // events must be loaded first.
    std::uint32_t* events = nullptr;
};

struct trtype_link_rec {
    tbs_oid_t obj{};
    tbs_oid_t trtype{};
    std::int32_t flag = 0;
};

using trtype_legacy_rec = trtype_rec<qib_opvec_legacy_t>;
using trtype_cur_rec = trtype_rec<qib_opvec_t>;

void read_lock(db_load_state*, lock_rec&);
void apply_lock(db_load_state*, const lock_rec&);
void read_area_lock(db_load_state*, area_lock_rec&);
void apply_area_lock(db_load_state*, const area_lock_rec&);
void read_trtype_legacy(db_load_state*, trtype_legacy_rec&);
// With conversion on and object kind 3, metatype 33 becomes 41, while 28 depends on the object:
// dbid 34 gives 38 directly, otherwise its type's well-known index decides, e.g. 55 gives 36.
void apply_trtype_legacy(db_load_state*, const trtype_legacy_rec&);
void read_trtype(db_load_state*, trtype_cur_rec&);
void apply_trtype(db_load_state*, const trtype_cur_rec&);
void read_obj_trtype_link(db_load_state*, trtype_link_rec&);
void apply_obj_trtype_link(db_load_state*, const trtype_link_rec&);
void read_rptype(db_load_state*, rptype_rec&);
void apply_rptype(db_load_state*, const rptype_rec&);
void read_replica(db_load_state*, replica_rec&);
void apply_replica(db_load_state*, const replica_rec&);
void read_export(db_load_state*, export_rec&);
// Passes the whole row in one call, unlike apply_replica, which makes one per entry.
void apply_export(db_load_state*, const export_rec&);
void read_oplog_entry(db_load_state*, oplog_rec&);
void apply_oplog_entry(db_load_state*, const oplog_rec&);

}  // namespace db_load
