// Rule searches per second over one process definition of 1,000 rules, in
// one run:
//   accel     the accelerator search for one operation: only the rules
//             with a pair for the operation (or for operation 1) are read;
//   report    the report-all search over the same definition: every rule
//             is read and evaluated;
//   sqlite    the same selection in SQLite: an index on (hash, operation,
//             rule) over a table of operation pairs joined to the rules
//             table, each selected rule's XDR descriptor decoded as the
//             object database decodes it.
//
// Each rule has one pair (operation 2 + i mod 25, metatype 38), so 40 of the
// 1,000 rules are for the operation searched.  The object database holds a
// schema-54 legacy activity governed by the definition; a search is one
// call of the rule search from that activity.
//
// After the runs a table gives searches per second and the ratios
// (accelerator / report-all, and object database / SQLite; above 1: the
// first is faster).
//
//   lib_db_proc_bench [--benchmark_filter=...]
//   (searches per run: PROC_SEARCHES, default 1000)
#include <rpc/xdr.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "activities/activity/activity.h"
#include "base/frame/frame.h"
#include "db_bench.h"
#include "ks/xdrstg.h"
#include "activities/proc/proc.h"
#include "tbs/uuid.h"
#include "objects/wkobj/wkobj.h"

namespace {

// The values index op_name and results(), so the order here must match the strings below. OPS
// stays last because it serves as the array size and loop bound.
enum op { ACCEL, REPORT, SQLITE, OPS };
const char* const op_name[OPS] = {"accel", "report", "sqlite"};

// Rule i is for operation 2 + i % 25, so operation 5 takes i = 3, 28, ..., 978, which is 40 rules.
// The division for matching holds only while n_rules is a multiple of 25 and searched_op lies in 2
// to 26.
constexpr int n_rules = 1000;
constexpr int searched_op = 5;
constexpr int matching = n_rules / 25;

// The variable is read again on each call, including in the loop conditions of run(). Text that is
// not a number parses as 0 and is raised to 1, as are negative values.
int searches() {
    const char* e = std::getenv("PROC_SEARCHES");
    return e != nullptr ? std::max(1, std::atoi(e)) : 1000;
}

// Both peers build their data and searches from this one fixed value. The high bits set here mark
// a version 1 UUID of the standard variant, and the remaining fields stay zero.
tbs_uuid_t process_uuid() {
    tbs_uuid_t u{};
    tbs_uuid_set_time_low(&u, 0x51000001u);
    tbs_uuid_set_time_hi_and_version(&u, 0x1000);
    u.clock_seq_hi_and_reserved = 0x80;
    return u;
}

// The rules of the definition, with the texts and pairs they point at.
struct rules {
    // The descriptors hold raw pointers into pairs, names and empty. A copied object would still
    // point into its source, and resizing a vector after construction could leave the pointers
    // dangling.
    std::vector<qib_procdef_op_pair_t> pairs;
    std::vector<std::string> names;
    std::vector<qib_procdef_rule_desc_t> descs;
    char empty[1] = "";
    rules() {
        // All three vectors reach their final size before any address is taken. Growing them
        // inside the loop could move elements that earlier descriptors already point at.
        pairs.resize(n_rules);
        names.resize(n_rules);
        descs.resize(n_rules);
        for (int i = 0; i < n_rules; ++i) {
            const auto k = static_cast<std::size_t>(i);
            // For example, i = 3 gives operation 5, i = 24 gives 26 and i = 25 starts again at 2.
            // Operation 1 is never produced, so no rule matches through it.
            pairs[k].op = 2 + i % 25;
            pairs[k].mtype.is_mtype = 1;
            pairs[k].mtype.u.mtype = 38;
            names[k] = "rule " + std::to_string(i);
            qib_procdef_rule_desc_t& r = descs[k];
            r.name = names[k].data();
            r.text1 = empty;
            r.text2 = empty;
            // The operation list has length one and points at this rule's own pair; the list after
            // it is empty.
            r.wac.ops = {1, &pairs[k], 0, nullptr};
            r.wac.states = {1, 0, nullptr};
            r.access = {empty, {0, 0, nullptr}};
        }
    }
};

// Built on the first call and kept in place until the program exits, so the pointers inside the
// descriptors stay valid for both peers.
const rules& rule_set() {
    static rules r;
    return r;
}

class peer : public db_bench::peer_base {
public:
    // Performs one whole batch of searches() searches for the given operation. False means a
    // search failed or returned an unexpected number of rules.
    virtual bool run(op o) = 0;
};

class qibdb_peer : public peer {
public:
    qibdb_peer() : q("-suppress_dsync\n", DB_SCHEMA_54) {
        err = q.err;
        if (!err.empty()) return;
        db_handle* h = q.h;
        if (db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) {
            err = "start";
            return;
        }
        const tbs_uuid_t u = process_uuid();
        const int r = db::call(h, db::update_call("bench_build"), {}, [&](auto) {
            qib_procdef_rec_t def{};
            def.name = const_cast<char*>("bench");
            def.text = const_cast<char*>("");
            def.n_rules = n_rules;
            // The record only borrows the shared descriptors. The cast is needed because its field
            // is a pointer to non-const.
            def.rules = const_cast<qib_procdef_rule_desc_t*>(rule_set().descs.data());
            db__process_set_procdef_54(h, &u, 0, &def);
            user_ = objects_.create(QIB_MTYPE_USER);
            // This second user is separate from user_, which is the one each search passes.
            db__obj_add_wk_obj_54(h, 41, objects_.create(QIB_MTYPE_USER));
            activity_ = objects_.create(QIB_MTYPE_CG_ACTIVITY);
            qib_activity_info_t info{};
            // The activity carries the same UUID the definition was stored under, which is what
            // ties the two together.
            info.uuid = u;
            db__activity_set_info_54(h, activity_, DB_ACT_PROC_UUID, &info);
            return DB_OK;
        });
        if (r != DB_OK || db_end_trans(h) != DB_OK) err = "build";
    }
    bool run(op o) override {
        const int report = o == REPORT ? 1 : 0;
        // The report search must return all 1,000 rules and the accelerator search only the 40 for
        // the operation, so the expected count depends on the mode.
        const int want = report ? n_rules : matching;
        bool ok = true;
        const int r = db::call(q.h, db::read_call("bench_rules"), {}, [&](auto) {
            const std::uint32_t flag = 1;
            // The whole batch runs inside one db::call, and the first wrong count ends it.
            for (int i = 0; i < searches() && ok; ++i) {
                int n = 0;
                db_app_rule_t* e = nullptr;
                db__process_find_app_rules_54(q.h, 1, &activity_, &flag, searched_op, 38, 0, 0,
                                              nullptr, user_, report, &n, &e);
                // The returned count includes the closing entry: 41 for the accelerator search and
                // 1,001 for the report search.
                ok = n == want + 1;  // and the end of the chain
                db__process_free_app_rules_54(n, e);
            }
            return DB_OK;
        });
        // Placed before both result checks, so it also runs when a search has failed.
        db_end_trans(q.h);
        if (r != DB_OK) return fail("search");
        return ok ? true : fail("a search found another number of rules");
    }

private:
    // Must be declared before objects_, whose initializer reads q.h; members are initialized in
    // declaration order.
    db_bench::qib_db q;
    db_bench::object_maker objects_{q.h};
    tbs_dbid_t user_ = 0, activity_ = 0;
};

class sqlite_peer : public peer {
public:
    sqlite_peer() : sq("proc.sqlite") {
        sq.exec("PRAGMA journal_mode=OFF");
        sq.exec("PRAGMA synchronous=OFF");
        sq.exec("CREATE TABLE rules (def INTEGER, idx INTEGER, uuid BLOB, user_filter INTEGER, "
                "state_filter INTEGER, descriptor BLOB, PRIMARY KEY (def, idx))");
        sq.exec("CREATE TABLE accels (hash INTEGER, op INTEGER, idx INTEGER, value INTEGER, "
                "is_mtype INTEGER, state INTEGER, def INTEGER)");
        // Hash and operation lead because the query fixes them, and idx follows for its ordering.
        // The value and is_mtype columns let those filters be tested from the index, while def
        // still has to come from the table row.
        sq.exec("CREATE INDEX accel_key ON accels (hash, op, idx, value, is_mtype, state)");
        sqlite3_stmt *add_rule = nullptr, *add_accel = nullptr;
        sq.prepare(&add_rule, "INSERT INTO rules VALUES (1, ?, ?, 0, 1, ?)");
        sq.prepare(&add_accel, "INSERT INTO accels VALUES (?, ?, ?, 38, 1, 0, 1)");
        // The IN list also admits rules for operation 1, though none are loaded here. Parameters
        // are the hash, the operation and the metatype, in that order.
        sq.prepare(&find_, "SELECT r.idx, r.uuid, r.descriptor FROM accels a JOIN rules r "
                           "ON r.def = a.def AND r.idx = a.idx "
                           "WHERE a.hash = ? AND a.op IN (?, 1) AND a.is_mtype = 1 AND a.value = ? "
                           "ORDER BY a.idx");
        if (!sq.err.empty()) {
            err = sq.err;
            return;
        }
        const tbs_uuid_t u = process_uuid();
        // The signed cast suits sqlite3_bind_int. Loading and searching bind the same member, so a
        // hash with its top bit set still matches.
        hash_ = static_cast<std::int32_t>(tbs_uuid_to_hash32(&u));
        // One transaction spans all the inserts; otherwise each would be a transaction of its own.
        sq.exec("BEGIN");
        for (int i = 0; i < n_rules && sq.err.empty(); ++i) {
            XDR x{};
            xdrstg_create(&x, 1024, XDR_ENCODE);
            xdr_qib_procdef_rule_desc_t(&x, const_cast<qib_procdef_rule_desc_t*>(
                                                &rule_set().descs[static_cast<std::size_t>(i)]));
            sqlite3_bind_int(add_rule, 1, i);
            sqlite3_bind_blob(add_rule, 2, &u, 16, SQLITE_TRANSIENT);
            // SQLITE_TRANSIENT makes SQLite copy the bytes, which is required because the XDR
            // buffer is destroyed before the insert is stepped.
            sqlite3_bind_blob(add_rule, 3, xdrstg_buffer(&x), static_cast<int>(XDR_GETPOS(&x)),
                              SQLITE_TRANSIENT);
            xdrstg_destroy(&x);
            step(add_rule);
            sqlite3_bind_int(add_accel, 1, hash_);
            // Repeats the formula in the rules constructor. The two must change together or the
            // peers would select different rules.
            sqlite3_bind_int(add_accel, 2, 2 + i % 25);
            sqlite3_bind_int(add_accel, 3, i);
            step(add_accel);
        }
        sq.exec("COMMIT");
        err = sq.err;
    }
    // The operation is ignored because this peer has a single kind of search.
    bool run(op) override {
        const tbs_uuid_t u = process_uuid();
        for (int i = 0; i < searches(); ++i) {
            // Binding works only on a statement that has been reset, which the end of the previous
            // pass takes care of.
            sqlite3_bind_int(find_, 1, hash_);
            sqlite3_bind_int(find_, 2, searched_op);
            sqlite3_bind_int(find_, 3, 38);
            std::vector<db_app_rule_t> out;
            while (sqlite3_step(find_) == SQLITE_ROW) {
                // Different UUIDs can share a 32-bit hash, so the full 16 bytes decide. Every row
                // loaded here has the same UUID and passes.
                if (sqlite3_column_bytes(find_, 1) != 16 ||
                    std::memcmp(sqlite3_column_blob(find_, 1), &u, 16) != 0)
                    continue;
                // Must start zeroed: XDR decoding allocates memory where it finds a null pointer
                // and would write through any other value.
                qib_procdef_rule_desc_t d{};
                XDR x{};
                // Reads straight from SQLite's column memory, which lasts only until the statement
                // is stepped or reset, so decoding finishes within this pass.
                xdrstg_create_decode_buf(
                    &x, static_cast<const char*>(sqlite3_column_blob(find_, 2)),
                    static_cast<std::uint32_t>(sqlite3_column_bytes(find_, 2)));
                const bool decoded = xdr_qib_procdef_rule_desc_t(&x, &d) != 0;
                // Runs before the result is tested, so whatever a partial decode allocated is
                // released too.
                xdr_free(reinterpret_cast<xdrproc_t>(xdr_qib_procdef_rule_desc_t),
                         reinterpret_cast<char*>(&d));
                if (!decoded) return fail("decode");
                out.push_back({1, u, sqlite3_column_int(find_, 0), 0});
            }
            sqlite3_reset(find_);
            if (out.size() != static_cast<std::size_t>(matching)) return fail("sqlite count");
        }
        return true;
    }

private:
    // Runs one insert, keeps only the first error, and resets the statement so that it can be
    // bound for the next row.
    void step(sqlite3_stmt* s) {
        if (sqlite3_step(s) != SQLITE_DONE && sq.err.empty()) sq.err = sqlite3_errmsg(sq.db);
        sqlite3_reset(s);
    }
    db_bench::sqlite_db sq;
    sqlite3_stmt* find_ = nullptr;
    std::int32_t hash_ = 0;
};

db_bench::peer_set<peer, qibdb_peer, sqlite_peer>& peers() {
    static db_bench::peer_set<peer, qibdb_peer, sqlite_peer> p;
    return p;
}

// Starts at zero, so an operation left out by the benchmark filter shows a rate of 0 in the table.
std::array<double, OPS>& results() {
    static std::array<double, OPS> r{};
    return r;
}

void BM_Search(benchmark::State& state, std::string who, op o) {
    // The counter name must equal the one given to table_reporter, and the count passed must match
    // what one run() performs.
    db_bench::measure(state, peers().get(who), "searches_per_s", static_cast<double>(searches()),
                      [o](peer* p) { return p->run(o); });
}

class table_reporter : public db_bench::rate_reporter {
public:
    table_reporter() : rate_reporter("searches_per_s") {}

protected:
    void record(const std::string&, const std::string& group, const std::string&,
                double rate) override {
        // Groups that match no name in op_name are ignored, and a later rate for the same
        // operation replaces the earlier one.
        for (int k = 0; k < OPS; ++k)
            if (group == op_name[k]) results()[static_cast<std::size_t>(k)] = rate;
    }
};

void print_table() {
    const auto& r = results();
    std::printf("\n%d rules, %d for the operation; searches per second\n", n_rules, matching);
    for (int k = 0; k < OPS; ++k)
        std::printf("%-10s %14.0f\n", op_name[k], r[static_cast<std::size_t>(k)]);
    // A missing denominator gives 0.00 instead of a division by zero, for example when the SQLite
    // run was filtered out.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("ratio accelerator / report-all: %.2f\n", ratio(r[ACCEL], r[REPORT]));
    std::printf("ratio accelerator / sqlite:     %.2f\n", ratio(r[ACCEL], r[SQLITE]));
}

void register_all() {
    const std::pair<const char*, op> runs[] = {
        {"qibdb", ACCEL}, {"qibdb", REPORT}, {"sqlite", SQLITE}};
    // Builds names such as BM_qibdb/accel/searches. The middle part comes from op_name, the same
    // strings record() compares with its group.
    for (const auto& [who, o] : runs)
        db_bench::add_run(std::string("BM_") + who + "/" + op_name[o] + "/searches", 3, BM_Search,
                          std::string(who), o);
}

}  // namespace

int main(int argc, char** argv) {
    return db_bench::run_main<table_reporter>(argc, argv, register_all, [] {
        // The peers are released before printing; the table reads only results(), which is
        // separate from them.
        peers().clear();
        print_table();
    });
}
