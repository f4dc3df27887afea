// The records of the sequence state, configuration records, pools, label
// links, derived objects and per-view link counts as their loaders read
// them, and the two halves of each loader.
#pragma once

#include <cstdint>

#include "load/run/load.h"
#include "tbs/cr.h"
#include "tbs/xdr_records.h"

namespace db_load {

// Holds no destructor, so the arrays behind its pointers are not freed with it, and a copy of the
// record shares them.
struct seq_rec {
    std::uint32_t gen = 0;
    // The one count beside both arrays; it starts at 0 with both pointers null.
    int n = 0;
    int* counters = nullptr;
    std::int32_t* values = nullptr;
};

// Uuid, host and path together are what load_create_view takes to find or make a view.
struct view_ref {
    tbs_uuid_t uuid{};
    const char* host = nullptr;
    const char* path = nullptr;
};

struct cr_rec {
    std::uint32_t dumped_dbid = 0;
    int noids = 0;
    int nsubs = 0;
    std::uint32_t word1 = 0;
    std::uint32_t word2 = 0;
    int npairs = 0;
    // Kept apart from the view, whose default is a zero uuid with null strings.
    bool has_view = false;
    view_ref view;
    std::int32_t data_format = 0;
    std::uint32_t data_len = 0;
    const unsigned char* data = nullptr;
    tbs_oid_t* oids = nullptr;
    tbs_oid_t* subs = nullptr;
    tbs_cr_dep_hash_t* pairs = nullptr;
};

struct pool_rec {
    tbs_oid_t pool{};
    qib_pool_info_t info{};
};

struct label_rec {
    tbs_oid_t label_type{};
    tbs_oid_t version{};
};

struct do_rec {
    tbs_oid_t dobj{};
    std::int32_t container = 0;
    std::int32_t located = 0;
    const char* pname = nullptr;
    view_ref view;
    tbs_oid_t pool{};
    // The record's only count, standing beside both objs and names.
    int n = 0;
    tbs_oid_t* objs = nullptr;
    const char** names = nullptr;
};

// Names its view by uuid alone, without the host and path that load_create_view also takes.
struct lc_rec {
    tbs_oid_t dobj{};
    tbs_uuid_t view{};
    std::int32_t count = 0;
};

// The applying halves get the record const: they cannot repoint an array or change a count, though
// elements behind the pointers stay writable.
void read_seq(db_load_state*, seq_rec&);
void apply_seq(db_load_state*, const seq_rec&);
void read_cr(db_load_state*, cr_rec&);
void apply_cr(db_load_state*, const cr_rec&);
void read_pool(db_load_state*, pool_rec&);
void apply_pool(db_load_state*, const pool_rec&);
void read_label_link(db_load_state*, label_rec&);
void apply_label_link(db_load_state*, const label_rec&);
void read_do(db_load_state*, do_rec&);
void apply_do(db_load_state*, const do_rec&);
void read_view_do_link_count(db_load_state*, lc_rec&);
void apply_view_do_link_count(db_load_state*, const lc_rec&);

}  // namespace db_load
