// The record writers of the dump for the sequence state, configuration records, pools, label links
// and derived objects: the kinds that load/loaders/load_labels.cpp reads back. Each comment gives
// the record's fields in order after "[ kind".
#include "dump/recs/dump_recs.h"

#include <string>

#include "activities/view/view.h"
#include "base/core/misc.h"
#include "base/core/schema.h"
#include "objects/pool/pool.h"
#include "dump/recs/recs_common.h"

using namespace db_dump_recs;

// Kind 15: generation; n; n x (counter, value).
void write_seq(db_dump_state* d, std::uint32_t gen, int n, const std::int32_t (*pairs)[2]) {
    start_dump_rec(d, DK_SEQ);
    write_uint(d, gen);
    write_int(d, n);
    for (int i = 0; i < n; ++i) {
        write_int(d, pairs[i][0]);
        write_int(d, pairs[i][1]);
    }
    end_dump_rec(d);
}

// Kind 17 (pass 2): label type; version.
void write_label_link(db_dump_state* d, tbs_dbid_t label, const tbs_oid_t& ver) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_LABEL_LINK);
    write_oid_for_dbid(d, label);
    write_oid(d, &ver);
    end_dump_rec(d);
}

// Kind 18 (pass 2): derived object; location kind; location flag;
// location (a container's path name, or a view's uuid, host and path);
// pool; n; n x (directory, name).
void write_do(db_dump_state* d, const tbs_oid_t& dobj, int shared, tbs_dbid_t storage,
              const char* pname, tbs_dbid_t pool, int count, const tbs_dbid_t* dirs,
              char* const* names) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_DO);
    write_oid(d, &dobj);
    write_int(d, shared != 0 ? 1 : 0);
    write_int(d, storage != 0 ? 1 : 0);
    if (storage != 0) {
        if (shared != 0) {
            write_string(d, pname);
        } else {
            write_view_strings(d, storage);
        }
    }
    write_oid_for_dbid(d, pool);
    write_int(d, count);
    for (int i = 0; i < count; ++i) {
        write_oid_for_dbid(d, dirs[i]);
        std::string name = names[i] != nullptr ? names[i] : "";
        canon_pname(name.data());
        write_string(d, name.c_str());
    }
    end_dump_rec(d);
}

// Kind 19: dbid; counts of oids and references; the two hashes; count of
// pairs; view strings or 0; data kind, length, bytes and checksum; oids;
// referenced records' oids; pairs.
void write_cr(db_dump_state* d, tbs_dbid_t cr, tbs_dbid_t view, const tbs_cr_compressed_t* data,
              int noids, const tbs_oid_t* oids, const std::vector<tbs_oid_t>& sub_oids,
              std::uint32_t hash1, std::uint32_t hash2, int ndeps, const tbs_cr_dep_hash_t* deps) {
    start_dump_rec(d, DK_CR);
    write_uint(d, cr);
    write_int(d, noids);
    write_int(d, static_cast<std::int32_t>(sub_oids.size()));
    write_uint(d, hash1);
    write_uint(d, hash2);
    write_int(d, ndeps);
    // A record of a view carries the view's strings and no data.
    if (view != 0) {
        write_view_strings(d, view);
    } else {
        write_string(d, nullptr);
        std::uint32_t len = data != nullptr ? data->size : 0;
        const char* bytes = data != nullptr ? data->bytes : "";
        write_int(d, data != nullptr ? data->format_version : 0);
        write_size(d, len);
        write_binary_string(d, bytes, len);
        write_uint(d, db__misc_hash(bytes, static_cast<int>(len)));
    }
    for (int i = 0; i < noids; ++i) write_oid(d, &oids[i]);
    for (const tbs_oid_t& o : sub_oids) write_oid(d, &o);
    for (int i = 0; i < ndeps; ++i) {
        write_uint(d, deps[i].hash1);
        write_uint(d, deps[i].hash2);
    }
    end_dump_rec(d);
}

// Kind 40: pool; kind; maximum, reclaim size; age; alert command.
void write_pool(db_dump_state* d, tbs_dbid_t pool, const db_pool_info_t& info) {
    start_dump_rec(d, DK_POOL);
    write_oid_for_dbid(d, pool);
    write_int(d, info.kind);
    write_int(d, info.max_kb);
    write_int(d, info.reclaim_kb);
    write_int(d, info.age_hours);
    write_string(d, info.alert_cmd);
    end_dump_rec(d);
}

void write_view_strings(db_dump_state* d, tbs_dbid_t view) {
    tbs_uuid_t uuid{};
    char host[DB_DUMP_HOST_MAX + 1] = "";
    char path[DB_DUMP_TEXT_MAX + 1] = "";
    db::by_schema(d->schema_version, [&](auto s) {
        DUMP_CHECK(db__view_get_view<decltype(s)>(d->h, view, &uuid, sizeof host, host, sizeof path,
                                                  path));
    });
    canon_pname(path);
    write_string(d, uuid_to_string(&uuid));
    write_string(d, host);
    write_string(d, path);
}
