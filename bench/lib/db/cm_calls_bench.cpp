// Public calls on jov activities, activity information and process
// variables against the same rows in SQLite, in one run.
//
//   csets  per item a jov activity's change set of three entries replaced
//          (db_jov_activity_set_changeset) and its count raised
//          (db_jov_activity_increment_cset_count), 100 items per update
//          transaction over 100 activities of one stream.
//   info   per item one activity's information (db_activity_get_info:
//          name, parent, state, change-set count), all in one read
//          transaction.
//   list   per item the stream's 100 activities listed in batches of 50
//          (db_jov_stream_get_child_activities), in one read transaction.
//   vars   per item a process variable set on an activity and read back
//          (db_process_set_var, db_process_get_var), 100 per update
//          transaction.
//
// SQLite: activities (dbid, stream, name, state, count, cset) with an index
// on (stream, dbid); vars (object, name, kind, mtype, value) primary key
// (object, name).  WAL, synchronous=FULL.  After the runs a table gives
// items per second and the ratio (above 1: the object database is faster).
//
//   lib_db_cm_calls_bench   (items: CM_CALLS_N, default 5000)
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db/db_activity.h"
#include "db/db_jov.h"
#include "db/db_obj.h"
#include "db/db_process.h"
#include "db_bench.h"

namespace {

// The values index op_name and arrive at run() as casts of 0 to OPS - 1, so a new operation needs
// a value before OPS and its name at the same position. It also needs a branch of its own in both
// peers: whatever is not CSETS, INFO or LIST runs as the variable case.
enum op { CSETS, INFO, LIST, VARS, OPS };
const char* const op_name[OPS] = {"csets", "info", "list", "vars"};
// The SQLite list statement repeats list_batch as a literal LIMIT 50 and its paging loop stops at
// the first batch of another size, so the two must change together. With list_batch 25, a first
// batch of 50 would end the loop and the total of 50 would fail the check against 100.
constexpr int per_transaction = 100, activities = 100, list_batch = 50;

// Read once and kept, so both peers, the rate and the table title use the same number. A smaller
// or non-numeric setting becomes 100, one full transaction.
int items() {
    static const int n = db_bench::env_count("CM_CALLS_N", per_transaction, 5000);
    return n;
}

tbs_oid_t oid_of(std::uint32_t i) {
    return db_bench::nth_oid(i);
}

// The change set an item writes: three entries telling the item apart.
std::array<qib_jov_activity_cset_t, 3> cset_of(int i) {
    // Items 100 apart hit the same activity, and the first fields make their sets differ: item 5
    // writes 5, 6, 7 and item 105 writes 105, 106, 107.
    return {{{i, 3, 1}, {i + 1, 3, 2}, {i + 2, 1, 3}}};
}

// The interface through which the shared main drives both databases. A run that returns false must
// leave its reason in err, which becomes the benchmark's error text.
class peer : public db_bench::peer_base {
public:
    virtual bool run(op o) = 0;
};

// Builds folder, project, stream and activities in one update transaction, then runs against that
// tree. A constructor cannot return failure, so it sets err, and measure() skips the peer's runs
// when err is not empty.
class qibdb_peer : public peer {
public:
    qibdb_peer() : q("") {
        // On failure err is already set and acts_ stays empty, so run() must not be called: act()
        // would index an empty vector.
        if (!begin_setup(q, &h)) return;
        const tbs_dbid_t folder = create(QIB_MTYPE_JOV_FOLDER);
        const tbs_dbid_t project = create(QIB_MTYPE_JOV_PROJECT);
        const qib_jov_project_info_t pi{folder, 0, 0};
        stream_ = create(QIB_MTYPE_JOV_STREAM);
        qib_jov_stream_info_t si{const_cast<char*>("int"), project, 0, 0};
        if (db_jov_project_set_info(h, project, &pi) != DB_OK ||
            db_jov_stream_set_info(h, stream_, &si) != DB_OK) {
            err = "tree";
            return;
        }
        for (int i = 0; i < activities; ++i) {
            const tbs_dbid_t a = create(QIB_MTYPE_JOV_ACTIVITY);
            qib_jov_activity_info_t ai{const_cast<char*>("an activity"), stream_, 0, 0};
            if (db_jov_activity_set_info(h, a, &ai) != DB_OK) err = "activity";
            acts_.push_back(a);
        }
        if (db_end_trans(h) != DB_OK) err = "commit";
    }

    bool run(op o) override {
        const int n = items();
        if (o == INFO || o == LIST) {
            std::vector<tbs_dbid_t> out(list_batch);
            for (int i = 0; i < n; ++i) {
                if (o == INFO) {
                    qib_activity_info_t info{};
                    std::uint32_t count = 0;
                    if (db_activity_get_info(h, act(i), 0x1 | 0x40000 | 0x100000 | 0x800000, &info,
                                             nullptr, &count) != DB_OK ||
                        info.name == nullptr)
                        return fail("info");
                    db_activity_free_info(h, &info);
                } else {
                    // Zero both starts the walk and, handed back by the call, ends it, hence a
                    // loop that tests the token after the call. The total then catches a batch
                    // lost or listed twice.
                    std::uint32_t token = 0;
                    int got = 0, total = 0;
                    do {
                        if (db_jov_stream_get_child_activities(h, stream_, &token, list_batch,
                                                               out.data(), &got) != DB_OK)
                            return fail("list");
                        total += got;
                    } while (token != 0);
                    if (total != activities) return fail("listed");
                }
            }
            db_end_trans(h);
            return true;
        }
        // The inner loop advances i, so 250 items make transactions of 100, 100 and 50.
        for (int i = 0; i < n;) {
            if (db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) return fail("start");
            for (int k = 0; k < per_transaction && i < n; ++k, ++i) {
                if (o == CSETS) {
                    const auto cs = cset_of(i);
                    std::uint32_t count = 0;
                    if (db_jov_activity_set_changeset(h, act(i), 3, cs.data()) != DB_OK ||
                        db_jov_activity_increment_cset_count(h, act(i), &count) != DB_OK)
                        return fail("change set");
                } else {
                    // The item number in the text keeps the check honest: on activity 5, item 105
                    // must not read back the "reviewer 5" left by item 5. The read comes before
                    // the commit, and got is compared only after both calls succeeded.
                    const std::string value = "reviewer " + std::to_string(i);
                    std::int32_t kind = 0, mtype = 0;
                    char* got = nullptr;
                    if (db_process_set_var(h, act(i), "reviewer", 2, 32, value.c_str()) != DB_OK ||
                        db_process_get_var(h, act(i), "reviewer", &kind, &mtype, &got) != DB_OK ||
                        value != got)
                        return fail("variable");
                    db_process_free_var(h, got);
                }
            }
            if (db_end_trans(h) != DB_OK) return fail("commit");
        }
        return true;
    }

private:
    tbs_dbid_t act(int i) const { return acts_[static_cast<std::size_t>(i % activities)]; }
    // Needs the open update transaction of the setup. Each call takes the next oid number,
    // starting at 1, and a failure shows only in err, not in the returned id.
    tbs_dbid_t create(qib_mtype_t m) {
        const tbs_oid_t o = oid_of(++oids_);
        tbs_dbid_t d = 0;
        if (db_obj_create(h, &o, m, "", 0, 0, nullptr, &d) != DB_OK) err = "db_obj_create";
        return d;
    }
    db_bench::qib_db q;
    // Borrowed from q, whose destructor closes it.
    db_handle* h = nullptr;
    tbs_dbid_t stream_ = 0;
    std::vector<tbs_dbid_t> acts_;
    std::uint32_t oids_ = 0;
};

// The same work in SQL. Setup calls are not checked one by one: sq keeps the first error, and the
// constructor copies it to err at the end.
class sqlite_peer : public peer {
public:
    sqlite_peer() : sq("cm.db") {
        sq.exec("PRAGMA journal_mode=WAL");
        sq.exec("PRAGMA synchronous=FULL");
        sq.exec("CREATE TABLE activities (dbid INTEGER PRIMARY KEY, stream INTEGER NOT NULL, "
                "name TEXT, state INTEGER NOT NULL, count INTEGER NOT NULL, cset BLOB)");
        // Serves the paged listing: stream is matched, then dbid gives both the range and the
        // order, so no sort is needed.
        sq.exec("CREATE INDEX activities_stream ON activities (stream, dbid)");
        sq.exec("CREATE TABLE vars (object INTEGER NOT NULL, name TEXT NOT NULL, kind INTEGER, "
                "mtype INTEGER, value TEXT NOT NULL, PRIMARY KEY (object, name))");
        // One transaction, so the setup pays for one synchronised commit instead of 100. The dbids
        // run from 1 to 100, which is why the runs bind i % activities + 1.
        sq.exec("BEGIN");
        for (int i = 0; i < activities; ++i)
            sq.exec(db_bench::text("INSERT INTO activities VALUES (%d, 1, 'an activity', 0, 0, "
                                   "NULL)",
                                   i + 1)
                        .c_str());
        sq.exec("COMMIT");
        // One statement replaces the set and raises the count. RETURNING also makes an update that
        // matches no row visible, since the step then gives SQLITE_DONE instead of SQLITE_ROW.
        sq.prepare(&set_cset_, "UPDATE activities SET cset = ?, count = count + 1 WHERE dbid = ? "
                               "RETURNING count");
        sq.prepare(&info_, "SELECT name, stream, state, count FROM activities WHERE dbid = ?");
        sq.prepare(&list_, "SELECT dbid FROM activities WHERE stream = 1 AND dbid > ? ORDER BY "
                           "dbid LIMIT 50");
        // The primary key (object, name) makes this replace the activity's earlier value, so the
        // table stays at one row per activity.
        sq.prepare(&set_var_, "INSERT OR REPLACE INTO vars VALUES (?, 'reviewer', 2, 32, ?)");
        sq.prepare(&get_var_, "SELECT kind, mtype, value FROM vars WHERE object = ? AND name = "
                              "'reviewer'");
        err = sq.err;
    }

    bool run(op o) override {
        const int n = items();
        if (o == INFO || o == LIST) {
            // Without this each SELECT would open and close a read transaction of its own.
            if (!sq.exec("BEGIN")) return fail("begin");
            for (int i = 0; i < n; ++i) {
                if (o == INFO) {
                    sqlite3_bind_int(info_, 1, i % activities + 1);
                    // The result is taken before the reset, which invalidates the column pointer.
                    // The reset itself is needed before the next bind, which SQLite refuses on a
                    // statement still in progress.
                    const bool ok = sqlite3_step(info_) == SQLITE_ROW &&
                                    sqlite3_column_text(info_, 0) != nullptr;
                    sqlite3_reset(info_);
                    if (!ok) return fail("info");
                } else {
                    int last = 0, total = 0, got = 0;
                    // Pages by the last dbid seen. A full batch does not tell whether more follow,
                    // so 100 activities take three selects: 1 to 50, 51 to 100, then an empty one
                    // that ends the loop.
                    do {
                        got = 0;
                        sqlite3_bind_int(list_, 1, last);
                        while (sqlite3_step(list_) == SQLITE_ROW) {
                            last = sqlite3_column_int(list_, 0);
                            ++got;
                        }
                        sqlite3_reset(list_);
                        total += got;
                    } while (got == list_batch);
                    if (total != activities) return fail("listed");
                }
            }
            return sq.exec("COMMIT") ? true : fail("commit");
        }
        for (int i = 0; i < n;) {
            if (!sq.exec("BEGIN")) return fail("begin");
            for (int k = 0; k < per_transaction && i < n; ++k, ++i) {
                const int a = i % activities + 1;
                if (o == CSETS) {
                    const auto cs = cset_of(i);
                    // SQLITE_STATIC makes no copy, so cs must live until the step is done. The old
                    // pointer stays bound after the reset, but the next item binds its own before
                    // stepping.
                    sqlite3_bind_blob(set_cset_, 1, cs.data(), sizeof cs, SQLITE_STATIC);
                    sqlite3_bind_int(set_cset_, 2, a);
                    // SQLite applies the whole update in the first step, before it returns the
                    // row, so resetting here loses nothing.
                    const bool ok = sqlite3_step(set_cset_) == SQLITE_ROW;
                    sqlite3_reset(set_cset_);
                    if (!ok) return fail("change set");
                } else {
                    const std::string value = "reviewer " + std::to_string(i);
                    sqlite3_bind_int(set_var_, 1, a);
                    sqlite3_bind_text(set_var_, 2, value.c_str(), -1, SQLITE_STATIC);
                    const bool set = sqlite3_step(set_var_) == SQLITE_DONE;
                    sqlite3_reset(set_var_);
                    sqlite3_bind_int(get_var_, 1, a);
                    // The order of the tests matters: the text is read only when the insert
                    // succeeded and a row is there, and it is compared before the reset frees it.
                    const bool ok =
                        set && sqlite3_step(get_var_) == SQLITE_ROW &&
                        value == reinterpret_cast<const char*>(sqlite3_column_text(get_var_, 2));
                    sqlite3_reset(get_var_);
                    if (!ok) return fail("variable");
                }
            }
            if (!sq.exec("COMMIT")) return fail("commit");
        }
        return true;
    }

private:
    db_bench::sqlite_db sq;
    // Owned by sq, whose destructor finalises them, so this class needs no destructor.
    sqlite3_stmt *set_cset_ = nullptr, *info_ = nullptr, *list_ = nullptr, *set_var_ = nullptr,
                 *get_var_ = nullptr;
};

}  // namespace

// A peer is built at its first run, before the timed loop, and serves its later runs too, so info
// and list read the activities as csets left them.
int main(int argc, char** argv) {
    return db_bench::items_main<op, peer, qibdb_peer, sqlite_peer>(argc, argv, op_name, items);
}
