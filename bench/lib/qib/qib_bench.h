// What the handle-layer benchmarks share: a qib made in a scratch directory
// (its database with named objects, "replica_uuid", a file-backed registry
// entry naming this host), a handle registered on it that opens the
// database itself, and the database's transaction calls counted.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "db/db_obj.h"
#include "db/db_registry.h"
#include "db_bench.h"
#include "qib/handle.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_testing.h"
#include "tbs/uuid.h"

namespace qib_bench {

// Transaction calls of the database made through the handle layer.
struct trans_counts {
    long starts = 0;
    long ends = 0;
};
inline trans_counts counted;

inline int count_start(db_handle* h, int kind, int area, const db_trans_debug_t* debug,
                       tbs_dbid_t* r, std::uint32_t* f, tbs_oid_t* o, qib_mtype_t* m,
                       tbs_dbid_t* t, std::uint32_t* fl) {
    ++counted.starts;
    return db_start_trans_get_info(h, kind, area, debug, r, f, o, m, t, fl);
}
inline int count_end(db_handle* h) {
    ++counted.ends;
    return db_end_trans(h);
}
inline const map_db_trans_ops counting = {count_start, count_end, db_abort_trans,
                                          db_get_db_gen_num};

inline tbs_uuid_t id_n(std::uint32_t n, std::uint8_t node) {
    tbs_uuid_t u{};
    for (int i = 0; i < 4; ++i) u.time_low[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    u.node[0] = node;
    return u;
}

// A qib with n objects of meta-type 13 named "type<i>" and a handle on it.
class qib {
public:
    explicit qib(int n, int schema = DB_SCHEMA_80) : db_("", schema) {
        if (!db_.err.empty()) {
            err = db_.err;
            return;
        }
        const std::string storage = db_.db_dir().substr(0, db_.db_dir().size() - 3);
        if (db_start_trans(db_.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) {
            err = "start";
            return;
        }
        for (int i = 0; i < n; ++i) {
            const tbs_oid_t oid = id_n(0x1000u + static_cast<std::uint32_t>(i), 7);
            const std::string name = "type" + std::to_string(i);
            tbs_dbid_t d = 0;
            if (db_obj_create(db_.h, &oid, 13, name.c_str(), 0, 0, nullptr, &d) != DB_OK) {
                err = "create";
                return;
            }
            objects.push_back(d);
        }
        if (db_end_trans(db_.h) != DB_OK) err = "commit";
        db_close_db(db_.h);
        db_.h = nullptr;
        replica = id_n(0xbe4c, 1);
        qib_oid = id_n(0xbe4d, 1);
        if (map_make_replica_uuid_file(storage.c_str(), &replica) != 0) err = "replica_uuid";
        rgy_ = storage + "/registry";
        if (std::FILE* f = std::fopen(rgy_.c_str(), "w")) {
            char text[TBS_UUID_STR_SIZE];
            std::fprintf(f, "%s localhost %s\n", tbs_uuid_to_str(&replica, text), storage.c_str());
            std::fclose(f);
        }
        db_registry_file_set_path(rgy_.c_str());
        db_set_registry_client(db_registry_file_client());
        if (map_long_register_replica(&replica, &qib_oid, nullptr, storage.c_str(), "localhost",
                                      storage.c_str(), 1, 1, &h) != 0)
            err = "register";
        map_set_db_trans_ops_for_test(&counting);
    }
    ~qib() {
        map_set_db_trans_ops_for_test(nullptr);
        map_reset_for_test();
        db_set_registry_client(nullptr);
    }
    qib(const qib&) = delete;
    qib& operator=(const qib&) = delete;

    qibinfo* h = nullptr;
    std::vector<tbs_dbid_t> objects;
    tbs_uuid_t replica{};
    tbs_oid_t qib_oid{};
    std::string err;

private:
    db_bench::qib_db db_;
    std::string rgy_;
};

}  // namespace qib_bench
