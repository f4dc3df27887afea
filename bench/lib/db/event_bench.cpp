// Events and operation-log entries per second through the object database,
// against the same work in SQLite with matching indexes, in one run:
//   - events/create: N events (default 1,000,000) on 10,000 objects, half of
//     them with an element, in update transactions of 10,000;
//   - events/object_scan: every event of 2,000 of the objects, newest first;
//   - events/time_scan: every event of the qib, newest first;
//   - oplog/append: M entries (default 100,000) of two events and a 64-byte
//     payload, in update transactions of 10,000;
//   - oplog/read: the whole log forwards, 100 entries a read.
// The object database runs its record operations (events, operation log)
// inside public call frames; SQLite runs prepared statements over tables
// with the same keys (a primary key on the event dbid and indexes on
// (sec, usec, dbid), (elem, sec, usec, dbid) and (object, sec, usec, dbid),
// all newest first; the log keyed by its order number with an index on
// (replica, id)).  Names, host and comment are stored with every event in
// both (the object database shares equal strings).
//
// After the runs a table gives items per second and the object database's
// ratio to SQLite (above 1: the object database is faster).
//
//   lib_db_event_bench [--benchmark_filter=...]
//   (events: EV_N, default 1000000; log entries: OPLOG_N, default 100000)
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/frame/frame.h"
#include "db_bench.h"
#include "hlinks/event/event.h"
#include "hlinks/oplog/oplog.h"

namespace {

enum op { CREATE, OBJECT_SCAN, TIME_SCAN, APPEND, READ, OPS };
const char* const op_group[OPS] = {"events", "events", "events", "oplog", "oplog"};
const char* const op_name[OPS] = {"create", "object_scan", "time_scan", "append", "read"};

constexpr int objects = 10000;
constexpr int scanned_objects = 2000;
constexpr int per_transaction = 10000;
constexpr int scan_batch = 100;
constexpr int payload_bytes = 64;

struct dataset {
    int events;
    int entries;
    dataset() {
        const char* e = std::getenv("EV_N");
        events = e != nullptr ? std::max(10000, std::atoi(e)) : 1000000;
        const char* o = std::getenv("OPLOG_N");
        entries = o != nullptr ? std::max(1000, std::atoi(o)) : 100000;
    }
    // Event i: its object, element (0 for every other object), time and names.
    static tbs_dbid_t object_of(int i) { return static_cast<tbs_dbid_t>(1 + i % objects); }
    static tbs_dbid_t elem_of(int i) {
        const tbs_dbid_t o = object_of(i);
        return o % 2 == 0 ? 0 : 100000 + o;
    }
    static std::int32_t sec_of(int i) { return 1000000000 + i / 4; }
    static std::int32_t usec_of(int i) { return (i % 4) * 1000; }
    static int user_of(int i) { return i % 50; }
    static int host_of(int i) { return i % 20; }
};

const dataset& data() {
    static dataset d;
    return d;
}

std::string payload_text() {
    std::string p(payload_bytes, ' ');
    for (int k = 0; k < payload_bytes; ++k)
        p[static_cast<std::size_t>(k)] = static_cast<char>('a' + k % 26);
    return p;
}

struct names {
    std::string user, group, full, host;
    explicit names(int i)
        : user("user" + std::to_string(dataset::user_of(i))), group("dev"),
          full("Full Name " + std::to_string(dataset::user_of(i))),
          host("host" + std::to_string(dataset::host_of(i))) {}
};

// The items each op handles, the same for both peers.
double items_of(op o) {
    const dataset& d = data();
    switch (o) {
    case CREATE:
    case TIME_SCAN: return d.events;
    case OBJECT_SCAN:  // events of the objects 1 to scanned_objects
        return static_cast<double>(d.events / objects) * scanned_objects +
               std::min(d.events % objects, scanned_objects);
    default: return d.entries;
    }
}

class peer : public db_bench::peer_base {
public:
    // Runs the op: false with err when it failed or handled other than
    // items_of(o) items.
    bool run(op o) {
        long n = -1;
        switch (o) {
        case CREATE: n = create(); break;
        case OBJECT_SCAN: n = object_scan(); break;
        case TIME_SCAN: n = time_scan(); break;
        case APPEND: n = append(); break;
        case READ: n = read(); break;
        default: break;
        }
        if (n < 0) return false;
        return static_cast<double>(n) == items_of(o) || fail("a count came out wrong");
    }

protected:
    virtual long create() = 0;
    virtual long object_scan() = 0;
    virtual long time_scan() = 0;
    virtual long append() = 0;
    virtual long read() = 0;
    // body() inside one update transaction; false when it failed.
    virtual bool transaction(const std::function<bool()>& body) = 0;
    // one(i) for i in 0..total-1 in transactions of per_transaction; total,
    // or -1 with err.
    template <class One>
    long in_transactions(int total, const char* what, One&& one) {
        for (int done = 0; done < total;) {
            const int end = std::min(total, done + per_transaction);
            const bool ok = transaction([&] {
                for (int i = done; i < end; ++i) {
                    if (!one(i)) return false;
                }
                return true;
            });
            if (!ok) return failed(what);
            done = end;
        }
        return settle() ? total : failed(what);
    }
    // Ends a write phase: settles what its transactions left owing.
    virtual bool settle() { return true; }
    // -1 with err (the first failure).
    long failed(const char* what) {
        if (err.empty()) fail(what);
        return -1;
    }
};

// ---- The object database ---------------------------------------------------------------

class qibdb_peer : public peer {
public:
    qibdb_peer() : q("-suppress_dsync\n"), h(q.h) { err = q.err; }

private:
    bool transaction(const std::function<bool()>& body) override {
        if (db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) return false;
        const int r = db::call(h, db::update_call("bench_update"), {},
                               [&](auto) { return body() ? DB_OK : DB_FAILED; });
        if (r != DB_OK) {
            db_abort_trans(h);
            return false;
        }
        return db_end_trans(h) == DB_OK;
    }
    // The checkpoint of the phase's journal is the phase's.
    bool settle() override { return db_bench::settle_checkpoint(h); }
    template <class F>
    bool read_call(F&& body) {
        const int r = db::call(h, db::read_call("bench_read"), {}, [&](auto) {
            body();
            return DB_OK;
        });
        return db_end_trans(h) == DB_OK && r == DB_OK;
    }

    long create() override {
        return in_transactions(data().events, "event creation", [&](int i) {
            names n(i);
            qib_event_info_t info{};
            info.kind = 1;
            info.time = {dataset::sec_of(i), dataset::usec_of(i)};
            info.user = n.user.data();
            info.group = n.group.data();
            info.fullname = n.full.data();
            info.host = n.host.data();
            info.op = 5;
            db__event_create_event_80(h, &info, dataset::object_of(i), dataset::elem_of(i));
            return true;
        });
    }
    long object_scan() override {
        long seen = 0;
        const bool ok = read_call([&] {
            tbs_dbid_t out[scan_batch];
            for (int o = 1; o <= scanned_objects; ++o) {
                db_cursor* c = nullptr;
                do {
                    int n = 0;
                    db__event_next_obj_events_80(h, static_cast<tbs_dbid_t>(o), 1, &c, scan_batch,
                                                 out, &n);
                    seen += n;
                } while (c != nullptr);
            }
        });
        if (!ok) return failed("object scan");
        return seen;
    }
    long time_scan() override {
        long seen = 0;
        const bool ok = read_call([&] {
            tbs_dbid_t out[1000];
            db_cursor* c = nullptr;
            do {
                int n = 0;
                db__event_scan_events_80(h, 0, &c, 1000, out, &n);
                seen += n;
            } while (c != nullptr);
        });
        if (!ok) return failed("time scan");
        return seen;
    }
    long append() override {
        const std::string payload = payload_text();
        return in_transactions(data().entries, "append", [&](int i) {
            tbs_dbid_t events[2] = {0x20000001u + 2u * static_cast<tbs_dbid_t>(i),
                                    0x20000002u + 2u * static_cast<tbs_dbid_t>(i)};
            db_oplog_entry_t e{};
            e.replica = 7;
            e.nevents = 2;
            e.events = events;
            e.payload_len = payload_bytes;
            e.payload = const_cast<char*>(payload.data());
            e.entry_time = 1000000000 + i;
            qib_oplog_order_t order = 0;
            db__oplog_append_entry_80(h, &e, &order);
            return true;
        });
    }
    long read() override {
        long seen = 0;
        const bool ok = read_call([&] {
            std::vector<db_oplog_entry_t> out(scan_batch);
            qib_oplog_order_t start = 0;
            for (;;) {
                int n = 0;
                db__oplog_next_entries_80(h, 0, start, scan_batch, out.data(), &n);
                if (n == 0) break;
                start = out[static_cast<std::size_t>(n - 1)].order;
                seen += n;
                db__oplog_free_entries_80(h, out.data(), n);
            }
        });
        if (!ok) return failed("read");
        return seen;
    }

    db_bench::qib_db q;
    db_handle* h;
};

// ---- SQLite -------------------------------------------------------------------------------

class sqlite_peer : public peer {
public:
    sqlite_peer() : sq("events.db") {
        sq.exec("PRAGMA journal_mode=WAL");
        sq.exec("PRAGMA synchronous=NORMAL");
        sq.exec("CREATE TABLE events (dbid INTEGER PRIMARY KEY, object INTEGER NOT NULL, elem "
                "INTEGER NOT NULL, extra INTEGER NOT NULL, sec INTEGER NOT NULL, usec INTEGER NOT "
                "NULL, kind INTEGER NOT NULL, op INTEGER NOT NULL, user TEXT, grp TEXT, fullname "
                "TEXT, host TEXT, comment TEXT)");
        sq.exec("CREATE INDEX events_time ON events (sec DESC, usec DESC, dbid DESC)");
        sq.exec("CREATE INDEX events_elem ON events (elem, sec DESC, usec DESC, dbid DESC) WHERE "
                "elem != 0");
        sq.exec("CREATE INDEX events_object ON events (object, sec DESC, usec DESC, dbid DESC)");
        sq.prepare(&add_event_,
                   "INSERT INTO events VALUES (?, ?, ?, 0, ?, ?, 1, 5, ?, 'dev', ?, ?, NULL)");
        sq.prepare(&object_events_, "SELECT dbid FROM events WHERE object = ? ORDER BY sec DESC, "
                                    "usec DESC, dbid DESC");
        sq.prepare(&all_events_, "SELECT dbid FROM events ORDER BY sec DESC, usec DESC, dbid DESC");
        err = sq.err;
    }

private:
    bool transaction(const std::function<bool()>& body) override {
        if (!sq.exec("BEGIN")) return false;
        const bool ok = body();
        return sq.exec(ok ? "COMMIT" : "ROLLBACK") && ok;
    }
    long create() override {
        return in_transactions(data().events, "insert event", [&](int i) {
            names n(i);
            sqlite3_bind_int64(add_event_, 1, 0x20000001LL + i);
            sqlite3_bind_int64(add_event_, 2, dataset::object_of(i));
            sqlite3_bind_int64(add_event_, 3, dataset::elem_of(i));
            sqlite3_bind_int(add_event_, 4, dataset::sec_of(i));
            sqlite3_bind_int(add_event_, 5, dataset::usec_of(i));
            sqlite3_bind_text(add_event_, 6, n.user.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(add_event_, 7, n.full.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(add_event_, 8, n.host.c_str(), -1, SQLITE_TRANSIENT);
            const bool ok = sqlite3_step(add_event_) == SQLITE_DONE;
            sqlite3_reset(add_event_);
            return ok;
        });
    }
    long object_scan() override {
        if (!sq.exec("BEGIN")) return failed("begin");
        long seen = 0;
        for (int o = 1; o <= scanned_objects; ++o) {
            sqlite3_bind_int64(object_events_, 1, o);
            while (sqlite3_step(object_events_) == SQLITE_ROW) {
                seen += sqlite3_column_int64(object_events_, 0) != 0;
            }
            sqlite3_reset(object_events_);
        }
        if (!sq.exec("COMMIT")) return failed("commit");
        return seen;
    }
    long time_scan() override {
        if (!sq.exec("BEGIN")) return failed("begin");
        long seen = 0;
        while (sqlite3_step(all_events_) == SQLITE_ROW) {
            seen += sqlite3_column_int64(all_events_, 0) != 0;
        }
        sqlite3_reset(all_events_);
        if (!sq.exec("COMMIT")) return failed("commit");
        return seen;
    }
    long append() override {
        const std::string payload = payload_text();
        return in_transactions(data().entries, "insert entry", [&](int i) {
            return log.append(i + 1, 1000000000 + i, 7, 0x20000001LL + 2LL * i,
                              0x20000002u + 2u * static_cast<std::uint32_t>(i), payload);
        });
    }
    long read() override {
        const long seen = log.read_all();
        return seen >= 0 ? seen : failed("read");
    }

    db_bench::sqlite_db sq;
    sqlite3_stmt* add_event_ = nullptr;
    sqlite3_stmt* object_events_ = nullptr;
    sqlite3_stmt* all_events_ = nullptr;
    db_bench::sqlite_oplog log{sq};
};

// ---- Runs ----------------------------------------------------------------------------------

using runs_t = db_bench::grouped_runs<peer, qibdb_peer, sqlite_peer, OPS>;

runs_t& runs() {
    static runs_t r{op_group, op_name, {}, {}};
    return r;
}

constexpr char rate_counter[] = "items_per_s";

}  // namespace

int main(int argc, char** argv) {
    // Creation and appends run once: the scans and the read work on what they made.
    return db_bench::grouped_main<op, runs_t, runs, rate_counter>(
        argc, argv, OPS, [](op o) { return items_of(o); },
        [] {
            const dataset& d = data();
            return db_bench::text("%d events on %d objects, %d log entries; items per second "
                                  "(ratio: object database / SQLite)",
                                  d.events, objects, d.entries);
        },
        20);
}
