// The end-to-end mix of the public calls a repository server makes, item by
// item, against the same rows, indexes and transactions in SQLite, in one
// run.
//
// One item is two transactions:
//   update  an element (db_obj_create), its main branch (db_obj_create,
//           db_elem_sprout_main_branch) and a version on it (db_obj_create,
//           db_branch_add_ver); a label type of its own applied to the
//           version (db_obj_create, db_label_apply); a jov activity
//           (db_obj_create) put in a stream (db_jov_activity_set_info) with
//           the version as its change set (db_jov_activity_set_changeset);
//           committed (db_end_trans).
//   read    the stream's activities listed in batches of 50 until the token
//           ends (db_jov_stream_get_child_activities); the element by name
//           (db_obj_resolve_name); the label by name and the version it
//           labels on the element (db_obj_resolve_name, db_label_lookup);
//           a user by login name in its domain (db_user_lookup_login_name).
// Every answer is checked.  The activities go round the streams (one stream
// per ten items), so a listing reads at most ten activities; the users
// (100, one domain) were made beforehand, as were the folder, project and
// streams.
//
// SQLite holds the same rows: objects (dbid rowid, oid unique, metatype,
// name, type) with an index on (name, metatype); branches (element, parent,
// type, next number); versions (element, branch, number, time) with an
// index on (branch, number); labels (label type, element, branch, version)
// with indexes on (label type, element, branch) and on version; activities
// (dbid, stream, title, change set) with an index on (stream, dbid); users
// (dbid, domain, login, identity) with a unique index on (domain, login).
// It makes the same checks (oid and name not taken, the branch's counter
// read and raised, the stream a stream) in the same two transactions per
// item, WAL with synchronous=FULL.
//
// After the runs: items per second and the ratio (above 1: the object
// database is faster), then each step's time per item and its share of the
// peer's time, so the slowest call shows.
//
//   lib_db_e2e_bench   (items: E2E_N, default 400)
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "db/db_ident.h"
#include "db/db_jov.h"
#include "db/db_obj.h"
#include "db_bench.h"

namespace {

enum op { MIX, OPS };
const char* const op_name[OPS] = {"mix"};
constexpr int users = 100, items_per_stream = 10, list_batch = 50;
constexpr qib_mtype_t BRANCH_TYPE = 14, LABEL_TYPE = 20;

int items() {
    static const int n = db_bench::env_count("E2E_N", 1, 400);
    return n;
}
int streams() {
    return (items() + items_per_stream - 1) / items_per_stream;
}

// The steps of an item, in order, and each peer's time in them.
enum step {
    BEGIN,
    ELEMENT,
    VERSION,
    LABEL,
    ACTIVITY,
    CHANGE_SET,
    COMMIT,
    READ_BEGIN,
    LIST,
    ELEMENT_BY_NAME,
    LABEL_BY_NAME,
    USER_BY_NAME,
    READ_END,
    STEPS
};
const char* const step_name[STEPS] = {
    "begin update",  "element",      "branch+version", "label",       "activity+stream",
    "change set",    "commit",       "begin read",     "list stream", "element by name",
    "label by name", "user by name", "end read"};

using step_times = std::array<double, STEPS>;  // seconds
std::map<std::string, step_times>& step_totals() {
    static std::map<std::string, step_times> t;
    return t;
}

// Adds the time since the last mark to the step just done.
class step_clock {
public:
    explicit step_clock(step_times& into) : into_(into) { into_.fill(0); }
    void start() { last_ = clock::now(); }
    void done(step s) {
        const auto now = clock::now();
        into_[s] += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }

private:
    using clock = std::chrono::steady_clock;
    step_times& into_;
    clock::time_point last_;
};

std::string name_of(const char* kind, int round, int i) {
    return kind + std::to_string(round) + "_" + std::to_string(i);
}
std::string login_of(int u) {
    return "user" + std::to_string(u);
}

class peer : public db_bench::peer_base {
public:
    virtual bool run(op o) = 0;

protected:
    int round_ = 0;  // each run makes items of names of its own
    // How many activities item i's stream holds once item i's is added.
    int held_after(int i) {
        in_stream_.resize(static_cast<std::size_t>(streams()));
        return ++in_stream_[static_cast<std::size_t>(i % streams())];
    }

private:
    std::vector<int> in_stream_;
};

// ---- The object database -------------------------------------------------------------------

class qibdb_peer : public peer {
public:
    qibdb_peer() : q("") {
        if (!begin_setup(q, &h)) return;
        branch_type_ = create(BRANCH_TYPE, "main");
        domain_ = create(QIB_MTYPE_DOMAIN, "corp");
        qib_domain_info_t dn{const_cast<char*>("corp.example")};
        if (db_domain_set_info(h, domain_, &dn) != DB_OK) err = "domain";
        for (int u = 0; u < users && err.empty(); ++u) {
            const std::string login = login_of(u), sid = "S-1-5-21-" + std::to_string(u);
            const tbs_dbid_t d = create(QIB_MTYPE_USER, login.c_str());
            qib_local_user_data_t local{domain_, const_cast<char*>(login.c_str()),
                                        const_cast<char*>(sid.c_str())};
            qib_user_info_t in{const_cast<char*>(login.c_str()), nullptr, 1, &local};
            if (db_user_set_info(h, d, &in) != DB_OK) err = "user";
            users_.push_back(d);
        }
        const tbs_dbid_t folder = create(QIB_MTYPE_JOV_FOLDER, "products");
        const tbs_dbid_t project = create(QIB_MTYPE_JOV_PROJECT, "hello");
        const qib_jov_project_info_t pi{folder, 0, 0};
        if (db_jov_project_set_info(h, project, &pi) != DB_OK) err = "project";
        for (int s = 0; s < streams() && err.empty(); ++s) {
            const tbs_dbid_t d = create(QIB_MTYPE_JOV_STREAM, ("int" + std::to_string(s)).c_str());
            qib_jov_stream_info_t si{const_cast<char*>("integration"), project, 0, 0};
            if (db_jov_stream_set_info(h, d, &si) != DB_OK) err = "stream";
            streams_.push_back(d);
        }
        if (db_end_trans(h) != DB_OK && err.empty()) err = "commit";
    }

    bool run(op) override {
        const int n = items(), round = round_++;
        step_clock clock(step_totals()["qibdb"]);
        const tbs_timeval_t t{1000, 0};
        std::vector<tbs_dbid_t> out(list_batch);
        for (int i = 0; i < n; ++i) {
            const std::string elem_name = name_of("e", round, i),
                              label_name = name_of("L", round, i);
            const tbs_dbid_t stream = streams_[static_cast<std::size_t>(i % streams())];
            clock.start();
            if (db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) return fail("start");
            clock.done(BEGIN);
            const tbs_dbid_t e = create(QIB_MTYPE_FILE_ELEM, elem_name.c_str());
            clock.done(ELEMENT);
            const tbs_dbid_t b = create(QIB_MTYPE_BRANCH, "", branch_type_);
            const tbs_dbid_t v = create(QIB_MTYPE_VERSION, "");
            if (db_elem_sprout_main_branch(h, e, b) != DB_OK ||
                db_branch_add_ver(h, b, v, &t) != DB_OK)
                return fail("version");
            clock.done(VERSION);
            const tbs_dbid_t l = create(LABEL_TYPE, label_name.c_str());
            if (db_label_apply(h, l, v) != DB_OK) return fail("label");
            clock.done(LABEL);
            const tbs_dbid_t a = create(QIB_MTYPE_JOV_ACTIVITY, "");
            const qib_jov_activity_info_t ai{const_cast<char*>("a change"), stream, 0, 0};
            if (db_jov_activity_set_info(h, a, &ai) != DB_OK) return fail("activity");
            clock.done(ACTIVITY);
            const qib_jov_activity_cset_t cs[1] = {{1000 + i, 3, v}};
            if (db_jov_activity_set_changeset(h, a, 1, cs) != DB_OK) return fail("change set");
            clock.done(CHANGE_SET);
            if (!err.empty()) return false;
            if (db_end_trans(h) != DB_OK) return fail("commit");
            clock.done(COMMIT);

            if (db_start_trans(h, DB_TRANS_READ, DB_AREA_OBJECTS) != DB_OK)
                return fail("start read");
            clock.done(READ_BEGIN);
            std::uint32_t token = 0;
            int got = 0, total = 0;
            bool listed = false;
            do {
                if (db_jov_stream_get_child_activities(h, stream, &token, list_batch, out.data(),
                                                       &got) != DB_OK)
                    return fail("list");
                for (int k = 0; k < got; ++k)
                    listed = listed || out[static_cast<std::size_t>(k)] == a;
                total += got;
            } while (token != 0);
            if (!listed || total != held_after(i)) return fail("listed");
            clock.done(LIST);
            tbs_dbid_t d = 0;
            if (db_obj_resolve_name(h, QIB_MTYPE_FILE_ELEM, elem_name.c_str(), &d) != DB_OK ||
                d != e)
                return fail("element by name");
            clock.done(ELEMENT_BY_NAME);
            tbs_dbid_t label = 0, labelled = 0;
            int more = 0;
            if (db_obj_resolve_name(h, LABEL_TYPE, label_name.c_str(), &label) != DB_OK ||
                label != l || db_label_lookup(h, label, e, 0, &labelled, &more) != DB_OK ||
                labelled != v)
                return fail("label by name");
            clock.done(LABEL_BY_NAME);
            const int u = i % users;
            if (db_user_lookup_login_name(h, domain_, login_of(u).c_str(), &d) != DB_OK ||
                d != users_[static_cast<std::size_t>(u)])
                return fail("user by name");
            clock.done(USER_BY_NAME);
            if (db_end_trans(h) != DB_OK) return fail("end read");
            clock.done(READ_END);
        }
        return true;
    }

private:
    tbs_dbid_t create(qib_mtype_t m, const char* name, tbs_dbid_t type = 0) {
        const tbs_oid_t o = db_bench::nth_oid(++oids_);
        tbs_dbid_t d = 0;
        if (db_obj_create(h, &o, m, name, type, 0, nullptr, &d) != DB_OK && err.empty())
            err = std::string("db_obj_create ") + name;
        return d;
    }

    db_bench::qib_db q;
    db_handle* h = nullptr;
    tbs_dbid_t branch_type_ = 0, domain_ = 0;
    std::vector<tbs_dbid_t> users_, streams_;
    std::uint32_t oids_ = 0;
};

// ---- SQLite -----------------------------------------------------------------------------------

class sqlite_peer : public peer {
public:
    sqlite_peer() : sq("e2e.db"), rows(sq) {
        sq.wal_full();
        sq.exec("CREATE TABLE activities (dbid INTEGER PRIMARY KEY, stream INTEGER, title TEXT, "
                "cset BLOB)");
        sq.exec("CREATE INDEX activities_stream ON activities (stream, dbid)");
        sq.exec("CREATE TABLE users (dbid INTEGER PRIMARY KEY, domain INTEGER NOT NULL, login "
                "TEXT NOT NULL, identity TEXT NOT NULL)");
        sq.exec("CREATE UNIQUE INDEX users_login ON users (domain, login)");
        sq.prepare(&add_act_, "INSERT INTO activities VALUES (?, NULL, NULL, NULL)");
        sq.prepare(&mtype_of_, "SELECT mtype FROM objects WHERE dbid = ?");
        sq.prepare(&set_act_, "UPDATE activities SET stream = ?, title = ? WHERE dbid = ?");
        sq.prepare(&set_cset_, "UPDATE activities SET cset = ? WHERE dbid = ?");
        sq.prepare(&list_, "SELECT dbid FROM activities WHERE stream = ? AND dbid > ? ORDER BY "
                           "dbid LIMIT 50");
        sq.prepare(&user_of_, "SELECT dbid FROM users WHERE domain = ? AND login = ?");
        sq.prepare(&add_user_, "INSERT INTO users VALUES (?, ?, ?, ?)");
        if (sq.err.empty()) {
            sq.exec("BEGIN");
            branch_type_ = rows.create(BRANCH_TYPE, "main");
            domain_ = rows.create(QIB_MTYPE_DOMAIN, "corp");
            for (int u = 0; u < users; ++u) {
                const std::string login = login_of(u), sid = "S-1-5-21-" + std::to_string(u);
                const sqlite3_int64 d = rows.create(QIB_MTYPE_USER, login);
                sqlite3_bind_int64(add_user_, 1, d);
                sqlite3_bind_int64(add_user_, 2, domain_);
                sqlite3_bind_text(add_user_, 3, login.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(add_user_, 4, sid.c_str(), -1, SQLITE_TRANSIENT);
                rows.step_done(add_user_);
                users_.push_back(d);
            }
            rows.create(QIB_MTYPE_JOV_FOLDER, "products");
            rows.create(QIB_MTYPE_JOV_PROJECT, "hello");
            for (int s = 0; s < streams(); ++s)
                streams_.push_back(rows.create(QIB_MTYPE_JOV_STREAM, "int" + std::to_string(s)));
            sq.exec("COMMIT");
        }
        err = sq.err;
    }

    bool run(op) override {
        const int n = items(), round = round_++;
        step_clock clock(step_totals()["sqlite"]);
        for (int i = 0; i < n; ++i) {
            const std::string elem_name = name_of("e", round, i),
                              label_name = name_of("L", round, i);
            const sqlite3_int64 stream = streams_[static_cast<std::size_t>(i % streams())];
            clock.start();
            if (!sq.exec("BEGIN")) return fail("begin");
            clock.done(BEGIN);
            const sqlite3_int64 e = rows.create(QIB_MTYPE_FILE_ELEM, elem_name);
            clock.done(ELEMENT);
            const sqlite3_int64 b = rows.create(QIB_MTYPE_BRANCH, "", branch_type_);
            const sqlite3_int64 v = rows.create(QIB_MTYPE_VERSION, "");
            if (!rows.add_version(e, b, branch_type_, v, 1000)) return fail("version");
            clock.done(VERSION);
            const sqlite3_int64 l = rows.create(LABEL_TYPE, label_name);
            if (!rows.apply_label(l, v)) return fail("label");
            clock.done(LABEL);
            const sqlite3_int64 a = rows.create(QIB_MTYPE_JOV_ACTIVITY, "");
            sqlite3_bind_int64(add_act_, 1, a);
            sqlite3_bind_int64(mtype_of_, 1, stream);
            const bool is_stream = sqlite3_step(mtype_of_) == SQLITE_ROW &&
                                   sqlite3_column_int(mtype_of_, 0) == QIB_MTYPE_JOV_STREAM;
            sqlite3_reset(mtype_of_);
            sqlite3_bind_int64(set_act_, 1, stream);
            sqlite3_bind_text(set_act_, 2, "a change", -1, SQLITE_STATIC);
            sqlite3_bind_int64(set_act_, 3, a);
            if (!rows.step_done(add_act_) || !is_stream || !rows.step_done(set_act_))
                return fail("activity");
            clock.done(ACTIVITY);
            const qib_jov_activity_cset_t cs[1] = {{1000 + i, 3, static_cast<tbs_dbid_t>(v)}};
            sqlite3_bind_blob(set_cset_, 1, cs, sizeof cs, SQLITE_STATIC);
            sqlite3_bind_int64(set_cset_, 2, a);
            if (!rows.step_done(set_cset_)) return fail("change set");
            clock.done(CHANGE_SET);
            if (!sq.err.empty()) return fail(sq.err.c_str());
            if (!sq.exec("COMMIT")) return fail("commit");
            clock.done(COMMIT);

            if (!sq.exec("BEGIN")) return fail("begin read");
            clock.done(READ_BEGIN);
            sqlite3_int64 last = 0;
            int got = 0, total = 0;
            bool listed = false;
            do {
                got = 0;
                sqlite3_bind_int64(list_, 1, stream);
                sqlite3_bind_int64(list_, 2, last);
                while (sqlite3_step(list_) == SQLITE_ROW) {
                    last = sqlite3_column_int64(list_, 0);
                    listed = listed || last == a;
                    ++got;
                }
                sqlite3_reset(list_);
                total += got;
            } while (got == list_batch);
            if (!listed || total != held_after(i)) return fail("listed");
            clock.done(LIST);
            if (rows.by_name(elem_name, QIB_MTYPE_FILE_ELEM) != e) return fail("element by name");
            clock.done(ELEMENT_BY_NAME);
            const sqlite3_int64 label = rows.by_name(label_name, LABEL_TYPE);
            int found = 0;
            if (label != l || rows.label_of(label, e, &found) != v || found != 1)
                return fail("label by name");
            clock.done(LABEL_BY_NAME);
            const int u = i % users;
            const std::string login = login_of(u);
            sqlite3_bind_int64(user_of_, 1, domain_);
            sqlite3_bind_text(user_of_, 2, login.c_str(), -1, SQLITE_STATIC);
            const sqlite3_int64 d =
                sqlite3_step(user_of_) == SQLITE_ROW ? sqlite3_column_int64(user_of_, 0) : 0;
            sqlite3_reset(user_of_);
            if (d != users_[static_cast<std::size_t>(u)]) return fail("user by name");
            clock.done(USER_BY_NAME);
            if (!sq.exec("COMMIT")) return fail("end read");
            clock.done(READ_END);
        }
        return true;
    }

private:
    db_bench::sqlite_db sq;
    db_bench::sqlite_objects rows;
    sqlite3_stmt *add_act_ = nullptr, *mtype_of_ = nullptr, *set_act_ = nullptr,
                 *set_cset_ = nullptr, *list_ = nullptr, *user_of_ = nullptr, *add_user_ = nullptr;
    sqlite3_int64 branch_type_ = 0, domain_ = 0;
    std::vector<sqlite3_int64> users_, streams_;
};

// Each step's time per item and its share of the peer's time; for the
// object database also its share of the time outside the update commit,
// where the durable write does not hide the calls.
void print_steps() {
    auto& t = step_totals();
    const auto total = [&](const char* who) {
        double sum = 0;
        for (double s : t[who]) sum += s;
        return sum;
    };
    const double n = items(), qsum = total("qibdb"), ssum = total("sqlite"),
                 qcalls = qsum - t["qibdb"][COMMIT];
    const auto share = [](double part, double whole) {
        return whole > 0 ? 100 * part / whole : 0.0;
    };
    std::printf("\nper step: microseconds per item, share of the peer's time (and of the object "
                "database's time outside the commit); ratio: SQLite time / object database time\n");
    std::printf("%-16s %10s %7s %7s %10s %7s %8s\n", "step", "qibdb us", "share", "calls",
                "sqlite us", "share", "ratio");
    for (int s = 0; s < STEPS; ++s) {
        const double q = t["qibdb"][s], sq = t["sqlite"][s];
        std::printf("%-16s %10.1f %6.1f%% ", step_name[s], q / n * 1e6, share(q, qsum));
        if (s == COMMIT) {
            std::printf("%7s ", "");
        } else {
            std::printf("%6.1f%% ", share(q, qcalls));
        }
        std::printf("%10.1f %6.1f%% %8.2f\n", sq / n * 1e6, share(sq, ssum), q > 0 ? sq / q : 0.0);
    }
    std::printf("%-16s %10.1f %7s %7s %10.1f %7s %8.2f\n", "item", qsum / n * 1e6, "", "",
                ssum / n * 1e6, "", qsum > 0 ? ssum / qsum : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int rc =
        db_bench::items_main<op, peer, qibdb_peer, sqlite_peer>(argc, argv, op_name, items);
    print_steps();
    return rc;
}
