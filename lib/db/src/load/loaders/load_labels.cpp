// Loaders of the build-related and bookkeeping records: sequence state,
// configuration records and pools (pass 1); label links, derived objects and
// their per-view link counts (pass 2).
//
// Each loader reads its whole record into a plain value first (strings
// resolved, oids still oids) and only then looks dbids up and makes the
// public calls.  Arrays live in the record area, which the engine empties
// after the record.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/core/handle.h"
#include "base/core/misc.h"
#include "base/core/schema.h"
#include "base/core/msgs.h"
#include "db/db_admin.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "dump/run/dump.h"
#include "ks/imsg.h"
#include "load/run/load.h"
#include "load/run/load_entries.h"
#include "load/loaders/load_labels.h"
#include "load/loaders/load_objs.h"
#include "objects/container/container.h"
#include "tbs/cr.h"
#include "tbs/status.h"
#include "objects/version/version.h"

namespace db_load {

// The id sequence counters a dump may carry.
constexpr std::uint32_t MAX_SEQ_COUNTERS = 16;

// ---- Sequence state (kind 15, pass 1) -----------------------------------------------------
// Fields: generation; n (at most 16); n x (counter, value).

void read_seq(db_load_state* l, seq_rec& r) {
    r.gen = RD_X(l);
    r.n = RD_COUNT(l, 2, MAX_SEQ_COUNTERS);
    if (r.n == 0) return;
    r.counters = load_alloc_array<int>(l, r.n);
    r.values = load_alloc_array<std::int32_t>(l, r.n);
    for (int i = 0; i < r.n; ++i) {
        r.counters[i] = static_cast<int>(RD_X(l));
        r.values[i] = static_cast<std::int32_t>(RD_X(l));
    }
}

void apply_seq(db_load_state* l, const seq_rec& r) {
    // The new database is one generation past the dumped one.
    if (r.gen == UINT32_MAX) load_fail_record(l, "The database generation number cannot be raised");
    LOAD_CHECK(l, db_dl_utl_set_db_gen_num(l->h, r.gen + 1));
    // Without counters the new database keeps the values it was made with.
    if (r.n != 0) LOAD_CHECK(l, db_dl_utl_set_seq_state(l->h, r.counters, r.values, r.n));
}

DB_REGISTER_LOADER(DK_SEQ, seq_rec, read_seq, apply_seq);

// ---- A view named by its uuid text, host and storage path ---------------------------------

namespace {

// The uuid's text (its string index read already), host and path.
void read_view_rest(db_load_state* l, std::uint64_t uuid_index, view_ref& v) {
    load_oid_from_text(l, read_string(l, uuid_index), &v.uuid, "db__load", __LINE__);
    // The dump reads a view's host and path into fields of these widths.
    v.host = read_string_within(l, RD_LLX(l), DB_DUMP_HOST_MAX, "view host");
    v.path = read_string_within(l, RD_LLX(l), DB_DUMP_TEXT_MAX, "view storage path");
}

bool same_text(const char* stored, const char* dumped) {
    return std::string_view(stored) == std::string_view(dumped != nullptr ? dumped : "");
}

// The view of the uuid: the one stored when its host and path are the
// dumped ones; otherwise created, or its strings rewritten after a warning.
tbs_dbid_t create_view(db_load_state* l, const view_ref& v) {
    tbs_dbid_t view = 0;
    const int found = db_view_find(l->h, &v.uuid, &view);
    if (found == DB_OK) {
        tbs_uuid_t uuid{};
        char host[256] = "";
        char path[1024] = "";
        const int got = db_view_get(l->h, view, &uuid, sizeof host, host, sizeof path, path);
        if (got != DB_TOO_SMALL) LOAD_CHECK(l, got);
        if (got == DB_OK && same_text(host, v.host) && same_text(path, v.path)) return view;
        imsg_print(IMSG_WARNING, &_db_db_msg_table, DB_MSG_VIEW_ENTITY_ANOMALY, host, path,
                   v.host != nullptr ? v.host : "", v.path != nullptr ? v.path : "");
    } else if (found != DB_NOT_FOUND) {
        LOAD_CHECK(l, found);
    }
    int created = 0;
    LOAD_CHECK(l, db_view_create(l->h, &v.uuid, v.host, v.path, &view, &created));
    return view;
}

// A container's path name, which must stay under the pools and fit the
// field a dump reads it into.  The host's separator is the dump's "/".
const char* read_pool_pname(db_load_state* l, std::uint64_t index) {
    const char* pname = read_string_within(l, index, DB_DUMP_TEXT_MAX, "container path name");
    if (pname == nullptr || !db__container_pname_is_pool_relative(pname)) LOAD_MALFORMED(l);
    return pname;
}

}  // namespace

// ---- Configuration record (kind 19, pass 1) ---------------------------------------------
// Fields: dumped dbid; counts of oids and references; two words; count of
// pairs; view strings, or 0 and data kind, length, bytes and checksum; the
// oids; the referenced records' oids; the pairs.

void read_cr(db_load_state* l, cr_rec& r) {
    r.dumped_dbid = RD_X(l);
    const std::uint32_t noids = RD_X(l), nsubs = RD_X(l);
    r.word1 = RD_X(l);
    r.word2 = RD_X(l);
    const std::uint32_t npairs = RD_X(l);
    // An oid takes a field, a pair two.
    LOAD_CHECK_LISTS(l, {noids, 1}, {nsubs, 1}, {npairs, 2});
    r.noids = static_cast<int>(noids);
    r.nsubs = static_cast<int>(nsubs);
    r.npairs = static_cast<int>(npairs);
    const std::uint64_t view_index = RD_LLX(l);
    if (view_index != 0) {
        r.has_view = true;
        read_view_rest(l, view_index, r.view);
    } else {
        r.data_format = static_cast<std::int32_t>(RD_X(l));
        r.data_len = static_cast<std::uint32_t>(RD_LX(l));
        const std::uint64_t index = RD_LLX(l);
        const std::uint32_t checksum = RD_X(l);
        std::uint32_t got = 0;
        r.data = read_binary_string(l, index, r.data_len, &got);
        if (got != r.data_len || (r.data == nullptr && r.data_len != 0)) LOAD_MALFORMED(l);
        if (db__misc_hash(r.data, static_cast<int>(r.data_len)) != checksum) LOAD_MALFORMED(l);
    }
    r.oids = load_alloc_array<tbs_oid_t>(l, r.noids);
    for (int i = 0; i < r.noids; ++i) RD_OID(l, &r.oids[i]);
    r.subs = load_alloc_array<tbs_oid_t>(l, r.nsubs);
    for (int i = 0; i < r.nsubs; ++i) RD_OID(l, &r.subs[i]);
    r.pairs = load_alloc_array<tbs_cr_dep_hash_t>(l, r.npairs);
    for (int i = 0; i < r.npairs; ++i) {
        r.pairs[i].hash1 = RD_X(l);
        r.pairs[i].hash2 = RD_X(l);
    }
}

namespace {

struct compressed_free {
    void operator()(tbs_cr_compressed_t* c) const { tbs_cr_free_compressed_stg(c); }
};

}  // namespace

void apply_cr(db_load_state* l, const cr_rec& r) {
    tbs_dbid_t view = 0;
    std::unique_ptr<tbs_cr_compressed_t, compressed_free> data;
    if (r.has_view) {
        view = create_view(l, r.view);
    } else {
        const tbs_cr_compressed_t in{r.data_format, r.data_len,
                                     const_cast<char*>(reinterpret_cast<const char*>(r.data))};
        tbs_cr_compressed_t* copy = nullptr;
        const tbs_status_t st = tbs_cr_vx_to_cr_compressed(&in, &copy);
        data.reset(copy);
        if (st != 0) {
            imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_CR_COMPRESS, tbs_strerror(st));
            LOAD_MALFORMED(l);
        }
    }
    // Every referenced record was dumped, and so loaded, before this one.
    tbs_dbid_t* subs = load_alloc_array<tbs_dbid_t>(l, r.nsubs);
    for (int i = 0; i < r.nsubs; ++i) LOAD_CHECK(l, db_cr_lookup_by_do(l->h, &r.subs[i], &subs[i]));
    tbs_dbid_t cr = 0;
    LOAD_CHECK(l, db_cr_create(l->h, view, data.get(), r.oids, r.noids, subs, r.nsubs, r.word1,
                               r.word2, r.pairs, r.npairs, &cr));
}

DB_REGISTER_LOADER(DK_CR, cr_rec, read_cr, apply_cr);

// ---- Pool (kind 40, pass 1) ----------------------------------------------------------------
// Fields: pool; kind; maximum, reclaim size, age; alert command.

void read_pool(db_load_state* l, pool_rec& r) {
    RD_OID(l, &r.pool);
    r.info.kind = static_cast<qib_poolkind_t>(RD_X(l));
    r.info.value1 = static_cast<std::int32_t>(RD_X(l));
    r.info.value2 = static_cast<std::int32_t>(RD_X(l));
    r.info.value3 = static_cast<std::int32_t>(RD_X(l));
    r.info.text = const_cast<char*>(read_string(l, RD_LLX(l)));
}

void apply_pool(db_load_state* l, const pool_rec& r) {
    LOAD_CHECK(l, db_pool_set_info(l->h, oid_to_dbid(l, &r.pool), &r.info));
}

DB_REGISTER_LOADER(DK_POOL, pool_rec, read_pool, apply_pool);

// ---- Label link (kind 17, pass 2) ------------------------------------------------------------
// Fields: label type; version.

void read_label_link(db_load_state* l, label_rec& r) {
    RD_OID(l, &r.label_type);
    RD_OID(l, &r.version);
}

void apply_label_link(db_load_state* l, const label_rec& r) {
    db_handle* h = l->h;
    const tbs_dbid_t lt = oid_to_dbid(l, &r.label_type);
    const tbs_dbid_t ver = oid_to_dbid(l, &r.version);
    // A label hangs on a version: a record naming no object, or one of
    // another metatype, is refused here, naming the record.
    qib_mtype_t mtype = 0;
    if (ver == 0 || db_obj_get_mtype(h, ver, &mtype) != DB_OK ||
        (mtype != QIB_MTYPE_VERSION && mtype != QIB_MTYPE_DIR_VERSION &&
         mtype != QIB_MTYPE_DO_VERSION))
        load_fail_record(l, "A label link names no version");
    // A label hangs on a version of a branch; a version record that never
    // joined one is a broken dump, not a broken database.
    tbs_dbid_t elem = 0;
    tbs_dbid_t branch = 0;
    db::by_schema(h->schema_version, [&](auto s) {
        db__ver_get_ver<decltype(s)>(h, ver, &elem, &branch, nullptr, nullptr, nullptr);
    });
    if (elem == 0 || branch == 0) load_fail_record(l, "A label link names a version on no branch");
    LOAD_CHECK(l, db_label_apply(h, lt, ver));
}

DB_REGISTER_LOADER(DK_LABEL_LINK, label_rec, read_label_link, apply_label_link);

// ---- Derived object (kind 18, pass 2) ------------------------------------------------------
// Fields: derived object; location kind (nonzero: a pool container); 1 when
// a location follows; the container's path name, or the view's uuid text,
// host and path; pool; n; n x (object, path name).

void read_do(db_load_state* l, do_rec& r) {
    RD_OID(l, &r.dobj);
    r.container = static_cast<std::int32_t>(RD_X(l));
    r.located = static_cast<std::int32_t>(RD_X(l));
    if (r.located != 0) {
        if (r.container != 0) {
            r.pname = read_pool_pname(l, RD_LLX(l));
        } else {
            read_view_rest(l, RD_LLX(l), r.view);
        }
    }
    RD_OID(l, &r.pool);
    // An entry takes two fields.
    r.n = RD_COUNT(l, 2, INT32_MAX);
    r.objs = load_alloc_array<tbs_oid_t>(l, r.n);
    r.names = load_alloc_array<const char*>(l, r.n);
    for (int i = 0; i < r.n; ++i) {
        RD_OID(l, &r.objs[i]);
        r.names[i] = read_string(l, RD_LLX(l));
    }
}

void apply_do(db_load_state* l, const do_rec& r) {
    db_handle* h = l->h;
    // Its configuration record came in pass 1.
    tbs_dbid_t cr = 0;
    LOAD_CHECK(l, db_cr_lookup_by_do(h, &r.dobj, &cr));
    tbs_dbid_t location = 0;
    if (r.located != 0 && r.container != 0) {
        const int found = db_container_lookup(h, r.pname, &location);
        LOAD_CHECK(l, found == DB_NOT_FOUND ? db_container_create(h, r.pname, &location) : found);
    } else if (r.located != 0) {
        location = create_view(l, r.view);
    }
    const tbs_dbid_t pool = oid_to_dbid(l, &r.pool);
    tbs_dbid_t* objs = load_alloc_array<tbs_dbid_t>(l, r.n);
    for (int i = 0; i < r.n; ++i) objs[i] = oid_to_dbid(l, &r.objs[i]);
    tbs_dbid_t dobj = 0;
    LOAD_CHECK(l, db_obj_oid_to_dbid(h, &r.dobj, &dobj));
    LOAD_CHECK(l, db_do_set_info(h, dobj, objs, r.names, r.n, r.container, location, pool, cr));
}

DB_REGISTER_LOADER(DK_DO, do_rec, read_do, apply_do);

// ---- Per-view link count (kind 27, pass 2 on lock area 2) ---------------------------------
// Fields: derived object; view uuid; count.

void read_view_do_link_count(db_load_state* l, lc_rec& r) {
    RD_OID(l, &r.dobj);
    RD_UUID(l, &r.view);
    r.count = static_cast<std::int32_t>(RD_X(l));
}

void apply_view_do_link_count(db_load_state* l, const lc_rec& r) {
    // No call sets a count: it is rebuilt one link at a time.
    for (std::int32_t i = 0; i < r.count; ++i)
        LOAD_CHECK(l, db_do_lc_update(l->h, &r.dobj, &r.view, 1));
}

DB_REGISTER_LOADER(DK_DO_VIEW_LINK_COUNT, lc_rec, read_view_do_link_count,
                   apply_view_do_link_count);

}  // namespace db_load
