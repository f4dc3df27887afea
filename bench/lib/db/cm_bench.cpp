// Look-ups per second of the change-management records through the object
// database, against the same look-ups in SQLite, in one run:
//   view     a view record by its uuid (the view-reference look-up of every
//            public view call): string-store look-up of the 16 bytes, then
//            the uuid key;
//   pvar     a process variable by object and name, with its value (values
//            of 120 bytes: 86 inline, the rest in a string);
//   inherit  the same variable found on the parent of a schema-54 activity
//            (one miss on the child, the parent lookup, the hit);
//   task     a task by name and kind, then the tasks of one object.
//
// The object database holds real records made through the modules'
// operations; SQLite holds tables with the natural keys: views (uuid blob
// unique), pvars (object, name) primary key, activities (dbid, parent),
// tasks (name, kind) and links (object, task).  Each run makes every look-up
// once in one read transaction.
//
// After the runs a table gives look-ups per second and the object
// database's ratio to SQLite (above 1: the object database is faster).
//
//   lib_db_cm_bench [--benchmark_filter=...]
//   (records: CM_N, default 20000; runs of each look-up: CM_ITERATIONS, default 1)
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "activities/activity/activity.h"
#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "base/frame/frame.h"
#include "db_bench.h"
#include "objects/obj/obj.h"
#include "activities/pvar/pvar.h"
#include "objects/task/task.h"
#include "tbs/uuid.h"
#include "activities/view/view.h"

namespace {

// The values index op_name and the arrays in results(), so a new look-up goes before OPS, with its
// name at the same position in op_name.
enum op { VIEW, PVAR, INHERIT, TASK, OPS };
const char* const op_name[OPS] = {"view", "pvar", "inherit", "task"};

// Both peers read this one dataset. The generator has a fixed seed, so they make the same look-ups
// in the same order.
struct dataset {
    int n;
    std::vector<int> picks;  // the record looked up by look-up i
    std::string value;       // every variable's value
    dataset() {
        const char* e = std::getenv("CM_N");
        // atoi gives 0 for text that is no number, which max raises to 1000, so n is at least 1000
        // whatever CM_N holds.
        n = e != nullptr ? std::max(1000, std::atoi(e)) : 20000;
        std::mt19937 rng(36);
        // As many picks as records, drawn with replacement: some records are looked up several
        // times and others not at all.
        for (int i = 0; i < n; ++i)
            picks.push_back(static_cast<int>(rng() % static_cast<unsigned>(n)));
        // The letters a to z over and over, 120 in all, ending in 'p' (119 % 26 = 15). With no NUL
        // inside, strlen of a value read back gives 120, which the look-ups check.
        for (int i = 0; i < 120; ++i) value.push_back(static_cast<char>('a' + i % 26));
    }
};

// Built at the first call and kept, so CM_N is read once and both peers see the same n.
const dataset& data() {
    static dataset d;
    return d;
}

// A pure function of i and salt: the builds store this uuid and the look-ups compute it again. For
// i = 70000 the low field gets 0x40011170 and the middle field 1. The low field alone already
// tells the records apart; 0x1000 and 0x80 set version 1 and the standard variant.
tbs_uuid_t uuid_of(int i, std::uint8_t salt) {
    tbs_uuid_t u{};
    tbs_uuid_set_time_low(&u, 0x40000000u + static_cast<std::uint32_t>(i));
    tbs_uuid_set_time_mid(&u, static_cast<std::uint16_t>(i >> 16));
    tbs_uuid_set_time_hi_and_version(&u, 0x1000);
    u.clock_seq_hi_and_reserved = 0x80;
    u.clock_seq_low = salt;
    return u;
}

// Unique per record and used by build and look-up alike, so a change here keeps the two in step.
std::string task_name(int i) {
    return "task " + std::to_string(i);
}

// Only the object database is built in batches; the SQLite peer fills its tables in one
// transaction.
constexpr int build_batch = 2000;  // records made per transaction while building
constexpr std::int32_t TASK_KIND = 3;

// run makes one pass over all picks and answers true only if the number of hits equals the number
// of picks.
class peer : public db_bench::peer_base {
public:
    virtual bool run(op o) = 0;
};

// ---- The object database ---------------------------------------------------------------

// One database per schema: views, variables and tasks in schema 80, the
// inherited variables over legacy activity records in schema 54.
class qibdb_peer : public peer {
public:
    // Both databases are filled here, before a run can use the peer. Each step is skipped once err
    // is set, so the first error is the one kept.
    qibdb_peer() : q80("-suppress_dsync\n"), q54("-suppress_dsync\n", DB_SCHEMA_54) {
        err = !q80.err.empty() ? q80.err : q54.err;
        if (err.empty()) build80();
        if (err.empty()) build54();
        // The builds' checkpoint belongs to the builds.
        for (db_handle* h : {q80.h, q54.h}) {
            if (err.empty() && !db_bench::settle_checkpoint(h)) err = "checkpoint after the build";
        }
    }

    // Each look-up adds 1 or 0 to found, and the pass holds only if the sum equals the number of
    // picks. The inherited look-up is the one that reads the schema-54 database.
    bool run(op o) override {
        const dataset& d = data();
        db_handle* h = o == INHERIT ? q54.h : q80.h;
        long found = 0;
        // The callback answers DB_OK even after a miss, so one missing record does not cut the
        // pass short; it shows only in the count.
        const int r = db::call(h, db::read_call("bench_lookup"), {}, [&](auto) {
            for (int i : d.picks) found += lookup(o, i);
            return DB_OK;
        });
        // Ends the transaction before r is tested, so a failed pass does not leave it open for the
        // next run.
        db_end_trans(h);
        if (r != DB_OK) return fail("look-up");
        return found == static_cast<long>(d.picks.size()) ? true : fail("a look-up found nothing");
    }

private:
    // Called inside the read call that run opens. Answers 1 for a hit and 0 for a miss, with i
    // being both the record number and the index into the dbid vectors.
    int lookup(op o, int i) {
        const std::size_t k = static_cast<std::size_t>(i);
        std::int32_t kind = 0, word = 0;
        char* value = nullptr;
        int ok = 0;
        switch (o) {
        case VIEW: {
            const tbs_uuid_t u = uuid_of(i, 1);
            // Compared with the dbid the build stored for record i, so finding some other view
            // does not count.
            return db__view_find_view_80(q80.h, &u) == views_[k];
        }
        case PVAR:
            ok = db__process_get_var_80(q80.h, objects_[k], "owner", &kind, &word, &value);
            // The test of ok comes first, so strlen is not reached when the variable was not
            // found.
            ok = ok != 0 && std::strlen(value) == data().value.size();
            db__process_free_var_80(&value);
            return ok;
        case INHERIT:
            // The child has a "state" but no "owner" of its own, so a hit here must have come from
            // the parent.
            ok = db__process_inherited_get_var_54(q54.h, children_[k], "owner", &kind, &word,
                                                  &value);
            ok = ok != 0 && std::strlen(value) == data().value.size();
            db__process_free_var_54(&value);
            return ok;
        case TASK: {
            const std::string name = task_name(i);
            // The info points into name's buffer without copying it, so name has to outlive the
            // call that takes it.
            db_task_info_t info{0, TASK_KIND, const_cast<char*>(name.c_str())};
            // The second argument is 0 here and 1 in build80, which makes no other call that could
            // bring the task into being.
            const tbs_dbid_t t = db__task_find_task_80(q80.h, 0, &info);
            tbs_dbid_t out[4];
            int count = 0;
            db_cursor* c = nullptr;
            // The page has room for four tasks although the build links one, so a surplus link
            // shows as a count above 1 and fails the test below.
            db__task_find_tasks_by_obj_80(q80.h, objects_[k], 0, &c, 4, out, &count);
            db__cursor_close(q80.h, &c);
            return t != 0 && count == 1 && out[0] == t;
        }
        default: return 0;
        }
    }
    // Calls make with 0 to n - 1 in ascending order, build_batch records per transaction: n = 5000
    // gives batches of 2000, 2000 and 1000. The builders depend on this order, as their push_back
    // calls put record i at index i.
    template <class F>
    void in_batches(db_handle* h, F&& make) {
        const int n = data().n;
        // No step in the loop head: done advances in the inner loop, across the batches.
        for (int done = 0; done < n && err.empty();) {
            if (db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) {
                err = "start";
                return;
            }
            const int r = db::call(h, db::update_call("bench_build"), {}, [&](auto) {
                for (int k = 0; k < build_batch && done < n; ++k, ++done) make(done);
                return DB_OK;
            });
            if (r != DB_OK || db_end_trans(h) != DB_OK) err = "build";
        }
    }
    // Makes per record one view, one object with two variables, and one task linked to that
    // object, all under the same number i.
    void build80() {
        db_handle* h = q80.h;
        const char* value = data().value.c_str();
        in_batches(h, [&](int i) {
            const tbs_uuid_t u = uuid_of(i, 1);
            views_.push_back(db__view_create_view_80(h, &u, "buildhost", "/views/store"));
            const tbs_dbid_t obj = objects80_.create(13);
            objects_.push_back(obj);
            db__process_set_var_80(h, obj, "owner", 1, 0, value);
            // A second variable on the same object, so the name matters as well as the object. Its
            // value is 4 characters long, so taking it for "owner" would fail the length check.
            db__process_set_var_80(h, obj, "state", 1, 0, "open");
            const std::string name = task_name(i);
            db_task_info_t info{0, TASK_KIND, const_cast<char*>(name.c_str())};
            db__task_link_object_80(h, obj, db__task_find_task_80(h, 1, &info));
        });
    }
    void build54() {
        db_handle* h = q54.h;
        const char* value = data().value.c_str();
        in_batches(h, [&](int) {
            // The object layer makes each activity's legacy record.
            const tbs_dbid_t parent = objects54_.create(QIB_MTYPE_CG_ACTIVITY);
            // The parent is made first because the child's activity info needs its dbid.
            const tbs_dbid_t child = objects54_.create(QIB_MTYPE_CG_ACTIVITY);
            qib_activity_info_t info{};
            info.dbid1 = parent;
            db__activity_set_info_54(h, child, DB_ACT_PARENT, &info);
            db__process_set_var_54(h, parent, "owner", 1, 0, value);
            db__process_set_var_54(h, child, "state", 1, 0, "open");
            // Only the child is kept; the look-up has to reach the parent through the activity
            // record.
            children_.push_back(child);
        });
    }

    db_bench::qib_db q80, q54;
    // The initialisers read q80.h and q54.h, and members are initialised in the order of their
    // declaration, so the two databases must stay declared above.
    db_bench::object_maker objects80_{q80.h}, objects54_{q54.h};
    // Filled in record order: views_ and objects_ by build80, children_ by build54.
    std::vector<tbs_dbid_t> views_, objects_, children_;
};

// ---- SQLite -------------------------------------------------------------------------------

class sqlite_peer : public peer {
public:
    // The order matters: SQLite can prepare a statement only once its tables exist, and the rows
    // go in last.
    sqlite_peer() : sq("cm.db") {
        sq.exec("PRAGMA journal_mode=WAL");
        // In WAL mode, NORMAL leaves out the sync at each commit and syncs around checkpoints.
        sq.exec("PRAGMA synchronous=NORMAL");
        // dbid is the rowid, which each entry of the index behind UNIQUE carries, so the view
        // look-up is answered from that index without touching the table.
        sq.exec("CREATE TABLE views (dbid INTEGER PRIMARY KEY, uuid BLOB NOT NULL UNIQUE, host "
                "TEXT, path TEXT, refcount INTEGER NOT NULL)");
        // WITHOUT ROWID stores the rows in the primary key's own tree, so (object, name) leads to
        // the value in one descent.
        sq.exec("CREATE TABLE pvars (object INTEGER NOT NULL, name TEXT NOT NULL, kind INTEGER, "
                "word INTEGER, value TEXT NOT NULL, PRIMARY KEY (object, name)) WITHOUT ROWID");
        sq.exec("CREATE TABLE activities (dbid INTEGER PRIMARY KEY, parent INTEGER NOT NULL)");
        sq.exec("CREATE TABLE tasks (dbid INTEGER PRIMARY KEY, name TEXT NOT NULL, kind INTEGER "
                "NOT NULL, refcount INTEGER NOT NULL)");
        sq.exec("CREATE INDEX tasks_name ON tasks (name, kind)");
        // The key order (object, task) keeps an object's tasks together and sorted, so the ORDER
        // BY of the links query needs no sort.
        sq.exec("CREATE TABLE links (object INTEGER NOT NULL, task INTEGER NOT NULL, PRIMARY KEY "
                "(object, task)) WITHOUT ROWID");
        sq.prepare(&view_, "SELECT dbid FROM views WHERE uuid = ?");
        sq.prepare(&pvar_, "SELECT kind, word, value FROM pvars WHERE object = ? AND name = ?");
        sq.prepare(&parent_, "SELECT parent FROM activities WHERE dbid = ?");
        sq.prepare(&task_, "SELECT dbid FROM tasks WHERE name = ? AND kind = ?");
        // The limit matches the page of four that the other peer asks for.
        sq.prepare(&links_, "SELECT task FROM links WHERE object = ? ORDER BY task LIMIT 4");
        if (sq.err.empty()) build();
        err = sq.err;
    }

    // One transaction around the whole pass, so SQLite does not open and close a read transaction
    // for each SELECT.
    bool run(op o) override {
        if (!sq.exec("BEGIN")) return fail("begin");
        long found = 0;
        for (int i : data().picks) found += lookup(o, i);
        if (!sq.exec("COMMIT")) return fail("commit");
        return found == static_cast<long>(data().picks.size()) ? true
                                                               : fail("a look-up found nothing");
    }

private:
    // Objects, parents and children share the pvars table, so their numbers must not meet. They
    // stay apart for n up to 1,000,000; object_of(1000000) would equal parent_of(0).
    static sqlite3_int64 object_of(int i) { return 1000000 + i; }
    static sqlite3_int64 child_of(int i) { return 3000000 + i; }
    static sqlite3_int64 parent_of(int i) { return 2000000 + i; }

    // The value of (object, name), or false.
    bool pvar(sqlite3_int64 object, const char* name) {
        sqlite3_bind_int64(pvar_, 1, object);
        sqlite3_bind_text(pvar_, 2, name, -1, SQLITE_STATIC);
        bool ok = false;
        if (sqlite3_step(pvar_) == SQLITE_ROW) {
            // Bind positions count from 1 but columns from 0, so 2 is the value. The text belongs
            // to the statement and is valid only until the reset, hence the copy before it.
            const auto* v = sqlite3_column_text(pvar_, 2);
            std::string copy(reinterpret_cast<const char*>(v));  // handed out like a value
            ok = copy.size() == data().value.size();
        }
        // Needed after a miss too: SQLite refuses new bindings on a statement that has been
        // stepped and not reset.
        sqlite3_reset(pvar_);
        return ok;
    }
    int lookup(op o, int i) {
        switch (o) {
        case VIEW: {
            const tbs_uuid_t u = uuid_of(i, 1);
            sqlite3_bind_blob(view_, 1, &u, 16, SQLITE_STATIC);
            // build gives the view of record i the dbid i + 1.
            const bool ok =
                sqlite3_step(view_) == SQLITE_ROW && sqlite3_column_int64(view_, 0) == i + 1;
            sqlite3_reset(view_);
            return ok;
        }
        case PVAR: return pvar(object_of(i), "owner");
        case INHERIT: {
            sqlite3_int64 obj = child_of(i);
            // Climbs until a variable is found or the parent is 0. For i = 5, object 3000005 has
            // no "owner", its parent 2000005 does, and the second round answers 1.
            while (obj != 0) {
                if (pvar(obj, "owner")) return 1;
                sqlite3_bind_int64(parent_, 1, obj);
                obj = sqlite3_step(parent_) == SQLITE_ROW ? sqlite3_column_int64(parent_, 0) : 0;
                sqlite3_reset(parent_);
            }
            return 0;
        }
        case TASK: {
            const std::string name = task_name(i);
            sqlite3_bind_text(task_, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(task_, 2, TASK_KIND);
            const sqlite3_int64 t =
                sqlite3_step(task_) == SQLITE_ROW ? sqlite3_column_int64(task_, 0) : 0;
            sqlite3_reset(task_);
            sqlite3_bind_int64(links_, 1, object_of(i));
            int count = 0;
            sqlite3_int64 first = 0;
            // Counts every row but keeps only the first task, so the test below can demand exactly
            // one link and that it names the task found by name.
            while (sqlite3_step(links_) == SQLITE_ROW)
                if (count++ == 0) first = sqlite3_column_int64(links_, 0);
            sqlite3_reset(links_);
            return t != 0 && count == 1 && first == t;
        }
        default: return 0;
        }
    }
    // Writes the records of both object database builds into one file. Record i gets the numbers
    // that object_of, parent_of, child_of and i + 1 give, which the look-ups compute again instead
    // of storing them.
    void build() {
        const dataset& d = data();
        sqlite3_stmt *add_view = nullptr, *add_pvar = nullptr, *add_act = nullptr,
                     *add_task = nullptr, *add_link = nullptr;
        sq.prepare(&add_view, "INSERT INTO views VALUES (?, ?, 'buildhost', '/views/store', 0)");
        sq.prepare(&add_pvar, "INSERT INTO pvars VALUES (?, ?, 1, 0, ?)");
        sq.prepare(&add_act, "INSERT INTO activities VALUES (?, ?)");
        sq.prepare(&add_task, "INSERT INTO tasks VALUES (?, ?, ?, 1)");
        sq.prepare(&add_link, "INSERT INTO links VALUES (?, ?)");
        if (!sq.err.empty()) return;
        // An INSERT without result rows ends in SQLITE_DONE. Anything else sets sq.err, where the
        // first message stays, and the loop below stops before the next record.
        auto step = [&](sqlite3_stmt* s) {
            if (sqlite3_step(s) != SQLITE_DONE && sq.err.empty()) sq.err = sqlite3_errmsg(sq.db);
            sqlite3_reset(s);
        };
        auto add_var = [&](sqlite3_int64 obj, const char* name, const char* value) {
            sqlite3_bind_int64(add_pvar, 1, obj);
            // Binding without a copy works because the step runs before add_var returns, while
            // both strings are still alive.
            sqlite3_bind_text(add_pvar, 2, name, -1, SQLITE_STATIC);
            sqlite3_bind_text(add_pvar, 3, value, -1, SQLITE_STATIC);
            step(add_pvar);
        };
        sq.exec("BEGIN");
        for (int i = 0; i < d.n && sq.err.empty(); ++i) {
            const tbs_uuid_t u = uuid_of(i, 1);
            sqlite3_bind_int64(add_view, 1, i + 1);
            sqlite3_bind_blob(add_view, 2, &u, 16, SQLITE_TRANSIENT);
            step(add_view);
            add_var(object_of(i), "owner", d.value.c_str());
            add_var(object_of(i), "state", "open");
            sqlite3_bind_int64(add_act, 1, parent_of(i));
            // Parent 0 marks the top of the chain and ends the climb in lookup.
            sqlite3_bind_int64(add_act, 2, 0);
            step(add_act);
            sqlite3_bind_int64(add_act, 1, child_of(i));
            sqlite3_bind_int64(add_act, 2, parent_of(i));
            step(add_act);
            add_var(parent_of(i), "owner", d.value.c_str());
            add_var(child_of(i), "state", "open");
            const std::string name = task_name(i);
            sqlite3_bind_int64(add_task, 1, i + 1);
            sqlite3_bind_text(add_task, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(add_task, 3, TASK_KIND);
            step(add_task);
            sqlite3_bind_int64(add_link, 1, object_of(i));
            // The same i + 1 as the task's dbid above; the task look-up compares the two.
            sqlite3_bind_int64(add_link, 2, i + 1);
            step(add_link);
        }
        sq.exec("COMMIT");
    }

    db_bench::sqlite_db sq;
    sqlite3_stmt *view_ = nullptr, *pvar_ = nullptr, *parent_ = nullptr, *task_ = nullptr,
                 *links_ = nullptr;
};

// ---- Runs ----------------------------------------------------------------------------------

db_bench::peer_set<peer, qibdb_peer, sqlite_peer>& peers() {
    static db_bench::peer_set<peer, qibdb_peer, sqlite_peer> p;
    return p;
}

// The reporter fills this and print_table reads it. A peer's array starts as zeros when its name
// is first used.
std::map<std::string, std::array<double, OPS>>& results() {
    static std::map<std::string, std::array<double, OPS>> r;
    return r;
}

void BM_Lookup(benchmark::State& state, std::string who, op o) {
    // One run counts as picks.size() look-ups, the number the rate is based on. The counter name
    // must stay the one given to table_reporter.
    db_bench::measure(state, peers().get(who), "lookups_per_s",
                      static_cast<double>(data().picks.size()), [o](peer* p) { return p->run(o); });
}

class table_reporter : public db_bench::rate_reporter {
public:
    table_reporter() : rate_reporter("lookups_per_s") {}

protected:
    void record(const std::string& who, const std::string& group, const std::string&,
                double rate) override {
        // Matches the look-up's name from the run's name to its column; a group that is not in
        // op_name is dropped, and a later report of the same run replaces the earlier rate.
        for (int k = 0; k < OPS; ++k)
            if (group == op_name[k]) results()[who][static_cast<std::size_t>(k)] = rate;
    }
};

void print_table() {
    db_bench::print_table(
        db_bench::text("%d records, %zu look-ups each; look-ups per second "
                       "(ratio: object database / SQLite)",
                       data().n, data().picks.size()),
        {.first = "look-up", .first_width = 10}, OPS, [](int k) { return op_name[k]; },
        [](const char* who, int k) { return db_bench::rate_of(results(), who, k); });
}

void register_all() {
    db_bench::add_peer_runs<op>(
        OPS, [](int k) { return std::string(op_name[k]) + "/lookups"; },
        db_bench::env_iterations("CM_ITERATIONS", 1), BM_Lookup);
}

}  // namespace

int main(int argc, char** argv) {
    return db_bench::run_main<table_reporter>(argc, argv, register_all, [] {
        // The table needs only results() and data(), so the peers can go before it is printed.
        peers().clear();
        print_table();
    });
}
