// What the handle-layer benchmarks share: a qib made in a scratch directory
// (its database with named objects, "replica_uuid", a file-backed registry
// entry naming this host), a handle registered on it that opens the
// database itself, and the database's transaction calls counted.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "db/db_obj.h"
#include "db/db_registry.h"
#include "db/db_security.h"
#include "tbs/acl.h"
#include "tbs/rolemap.h"
#include "db_bench.h"
#include "qib/handle.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_testing.h"
#include "qib/ob.h"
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

// Access control of every object of the meta-type: a repository object,
// a policy granting everyone the bits on it, and the default role map.
inline int secure(db_handle* h, const tbs_oid_t& qib_oid, qib_mtype_t mtype, std::uint32_t bits) {
    tbs_dbid_t repository = 0, policy = 0, rolemap = 0;
    tbs_oid_t oid = id_n(0x9000, 3);
    if (db_obj_create(h, &qib_oid, 1, "qib", 0, 0, nullptr, &repository) != DB_OK) return 1;
    if (db_obj_create(h, &oid, 43, "policy", 0, 0, nullptr, &policy) != DB_OK) return 2;
    oid = id_n(0x9001, 3);
    if (db_obj_create(h, &oid, 44, "default", 0, 0, nullptr, &rolemap) != DB_OK) return 3;
    if (db_set_wk_obj(h, 1, repository) != DB_OK) return 4;
    tbs_sid_acl_h_t acl = nullptr;
    tbs_sid_acl_create(&acl);
    tbs_sid_acl_id_t everyone{};
    everyone.kind = TBS_ACL_ID_KIND_EVERYONE;
    everyone.domain = tbs_acl_empty_text;
    everyone.name = tbs_acl_empty_text;
    everyone.sid = CREDUTL_SID_NOBODY;
    tbs_sid_acl_set_entry(acl, &everyone, bits);
    qib_policy_obj_acl_t entry{mtype, acl};
    const db_policy_info_t info{&entry, 1};
    std::uint32_t regenerated = 0;
    tbs_dbid_t failed = 0;
    int r = db_policy_set_info(h, policy, &info, &regenerated, &failed);
    tbs_sid_acl_free(&acl);
    if (r != DB_OK) return 5;
    tbs_rolemap_acl_h_t none = nullptr;
    tbs_rolemap_acl_create(&none);
    const qib_rolemap_info_t ri{policy, none};
    r = db_rolemap_set_info(h, rolemap, &ri, &regenerated);
    tbs_rolemap_acl_free(&none);
    if (r != DB_OK) return 6;
    return db_set_wk_obj(h, 81, rolemap) != DB_OK ? 7 : 0;
}

// What a benchmark adds to the qib in the transaction that makes it, given
// the objects made; false stops the making.
using populate_fn = std::function<bool(db_handle*, const std::vector<tbs_dbid_t>&)>;

// A qib with n objects of meta-type 13 named "type<i>" and a handle on it;
// with secured, under a policy granting everyone 0x6000 on them.
class qib {
public:
    explicit qib(int n, int schema = DB_SCHEMA_80, bool secured = false,
                 const populate_fn& populate = {})
        : db_("", schema) {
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
            tbs_fstat_db_t fs{};
            fs.kind = 1;
            fs.mode = 0644;
            fs.size = static_cast<std::uint32_t>(i);
            fs.owner = CREDUTL_SID_NOBODY;
            fs.group = CREDUTL_SID_NOBODY;
            if (db_obj_set_fstat_db(db_.h, d, &fs) != DB_OK) {
                err = "fstat";
                return;
            }
            objects.push_back(d);
        }
        qib_oid = id_n(0xbe4d, 1);
        if (secured && secure(db_.h, qib_oid, 13, 0x6000) != 0) err = "secure";
        if (populate && !populate(db_.h, objects)) err = "populate";
        if (db_end_trans(db_.h) != DB_OK) err = "commit";
        db_close_db(db_.h);
        db_.h = nullptr;
        replica = id_n(0xbe4c, 1);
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

// Whether the qib was made; the benchmark is skipped with the reason when not.
inline bool ready(benchmark::State& state, const qib& q) {
    if (!q.err.empty()) {
        state.SkipWithError(q.err.c_str());
        return false;
    }
    return true;
}

// Runs read(dbid) once per iteration, cycling over the first n objects (all
// when 0); a read that answers false stops the benchmark with an error.
template <class F>
void cycle(benchmark::State& state, const qib& q, F&& read, std::size_t n = 0) {
    if (n == 0 || n > q.objects.size()) n = q.objects.size();
    std::size_t i = 0;
    for (auto _ : state) {
        if (!read(q.objects[i])) {
            state.SkipWithError("read");
            break;
        }
        i = (i + 1) % n;
    }
}

// One whole scan through a query of the batch protocol, call(cursor, count)
// a batch: the entries of the calls that left the cursor set; -1 after a
// failing call, the cursor closed.
template <class Call>
int scan_entries(qibinfo* h, Call&& call) {
    qib_cursor_h_t cursor = nullptr;
    int seen = 0;
    do {
        int n = 0;
        if (call(&cursor, &n) != 0) {
            ob_cursor_close(h, &cursor);
            return -1;
        }
        if (cursor != nullptr) seen += n;
    } while (cursor != nullptr);
    return seen;
}

// The same scan made of the database's own calls, call(token, count) a
// batch, each ending the read call's own transaction: the entries; -1 after
// a failing call.
template <class Call>
int db_scan_entries(db_handle* dbh, Call&& call) {
    std::uint32_t token = 0;
    int seen = 0;
    do {
        int n = 0;
        const int r = call(&token, &n);
        db_end_trans(dbh);
        if (r != DB_OK) return -1;
        seen += n;
    } while (token != 0);
    return seen;
}

// The handle's database handle, the benchmark skipped when there is none.
inline db_handle* dbh_of(benchmark::State& state, const qib& q) {
    db_handle* dbh = nullptr;
    if (map_get_dbh(q.h, 1, 0, &dbh) != 0 || dbh == nullptr) {
        state.SkipWithError("dbh");
        return nullptr;
    }
    return dbh;
}

}  // namespace qib_bench
