// Operation-log entries and lock checks per second through the public calls
// of the object database, against the same rows in SQLite, in one run:
//   - oplog/append: N entries (default 100,000) of two events and a 64-byte
//     payload, one db_oplog_append_entry each, in update transactions of
//     10,000;
//   - oplog/read: the whole log forwards through db_oplog_next_entries, 100
//     entries a call, each batch freed with db_oplog_free_entries;
//   - locks/check: N db_obj_check_locks of one object each over 10,000
//     elements of which every tenth is locked, in one read transaction.
// SQLite runs prepared statements: inserts into a log table keyed by its
// order number with an index on (replica, id), ordered selects of 100 rows
// after the last order number read (the blobs copied out), and a lookup by
// the primary key of a lock table.  Each public call runs its whole frame
// (handle check, owner ids, statistics, input dbids, transaction rule).
//
// After the runs a table gives items per second and the object database's
// ratio to SQLite (above 1: the object database is faster).
//
//   lib_db_admin_bench [--benchmark_filter=...]   (ADMIN_N, default 100000)
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/frame/frame.h"
#include "db/db_admin.h"
#include "db_bench.h"
#include "hlinks/event/event.h"

namespace {

enum op { APPEND, READ, CHECK, OPS };
const char* const op_group[OPS] = {"oplog", "oplog", "locks"};
const char* const op_name[OPS] = {"append", "read", "check"};

constexpr int per_transaction = 10000;
constexpr int read_batch = 100;
constexpr int payload_bytes = 64;
constexpr int lockable = 10000;
constexpr int lock_every = 10;

int items() {
    static const int n = db_bench::env_iterations("ADMIN_N", 100000);
    return n;
}

std::string payload_text() {
    std::string p(payload_bytes, ' ');
    for (int k = 0; k < payload_bytes; ++k)
        p[static_cast<std::size_t>(k)] = static_cast<char>('a' + k % 26);
    return p;
}

class peer : public db_bench::peer_base {
public:
    // Runs the op: false with err when it failed or handled other than
    // items() items.
    bool run(op o) {
        long n = -1;
        switch (o) {
        case APPEND: n = append(); break;
        case READ: n = read(); break;
        case CHECK: n = check(); break;
        default: break;
        }
        if (n < 0) return false;
        if (o == CHECK && locked != items() / lock_every) return fail("the locks found differ");
        return n == items() || fail("a count came out wrong");
    }
    // Locked objects found by the last check run (both peers find the same).
    long locked = 0;

protected:
    virtual long append() = 0;
    virtual long read() = 0;
    virtual long check() = 0;
    long failed(const char* what) {
        if (err.empty()) fail(what);
        return -1;
    }
};

// ---- The object database ---------------------------------------------------------------

class qibdb_peer : public peer {
public:
    qibdb_peer() : q("-suppress_dsync\n"), h(q.h) {
        err = q.err;
        if (!err.empty()) return;
        // The replica the entries name, and the elements to lock.
        if (db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) {
            fail("setup transaction");
            return;
        }
        db::call(h, db::update_call("bench_setup"), {}, [&](auto) {
            db_bench::object_maker make(h);
            replica = make.create(QIB_MTYPE_REPLICA);
            for (int i = 0; i < lockable; ++i) elems.push_back(make.create(QIB_MTYPE_FILE_ELEM));
            // The entries name events, which the append checks are events.
            char user[] = "bench", group[] = "bench", full[] = "Bench User", host[] = "h";
            for (int i = 0; i < lockable; ++i) {
                qib_event_info_t info{};
                info.kind = 1;
                info.time = {1000000000 + i, 0};
                info.user = user;
                info.group = group;
                info.fullname = full;
                info.host = host;
                info.op = 5;
                const tbs_dbid_t elem = elems[static_cast<std::size_t>(i)];
                events.push_back(db__event_create_event_80(h, &info, elem, elem));
            }
            return DB_OK;
        });
        const qib_lock_info_t none{0, nullptr, 0};
        for (int i = 0; i < lockable; i += lock_every) {
            if (db_obj_set_lock(h, elems[static_cast<std::size_t>(i)], &none, 0) != DB_OK) {
                fail("setting a lock");
                break;
            }
        }
        if (db_end_trans(h) != DB_OK) fail("setup commit");
    }

private:
    long append() override {
        const std::string payload = payload_text();
        for (int done = 0; done < items();) {
            if (db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK)
                return failed("begin");
            const int end = std::min(items(), done + per_transaction);
            for (int i = done; i < end; ++i) {
                tbs_dbid_t named[2] = {events[static_cast<std::size_t>(i % lockable)],
                                       events[static_cast<std::size_t>((i + 1) % lockable)]};
                db_oplog_entry_t e{};
                e.replica = replica;
                e.nevents = 2;
                e.events = named;
                e.payload_len = payload_bytes;
                e.payload = const_cast<char*>(payload.data());
                qib_oplog_order_t order = 0;
                if (db_oplog_append_entry(h, &e, &order) != DB_OK) {
                    db_abort_trans(h);
                    return failed("append");
                }
            }
            if (db_end_trans(h) != DB_OK) return failed("commit");
            done = end;
        }
        // The checkpoint of the appends' journal is the appends'.
        return db_bench::settle_checkpoint(h) ? items() : failed("checkpoint after the appends");
    }
    long read() override {
        long seen = 0;
        std::vector<db_oplog_entry_t> out(read_batch);
        qib_oplog_order_t start = 0;
        for (;;) {
            int n = 0;
            if (db_oplog_next_entries(h, 0, start, read_batch, out.data(), &n) != DB_OK)
                return failed("read");
            if (n == 0) break;
            start = out[static_cast<std::size_t>(n - 1)].order;
            seen += n;
            db_oplog_free_entries(h, out.data(), n);
        }
        return db_end_trans(h) == DB_OK ? seen : failed("end of the read");
    }
    long check() override {
        locked = 0;
        for (int i = 0; i < items(); ++i) {
            int flag = 0;
            if (db_obj_check_locks(h, &elems[static_cast<std::size_t>(i % lockable)], 1, &flag) !=
                DB_OK)
                return failed("check");
            locked += flag;
        }
        return db_end_trans(h) == DB_OK ? items() : failed("end of the checks");
    }

    db_bench::qib_db q;
    db_handle* h;
    tbs_dbid_t replica = 0;
    std::vector<tbs_dbid_t> elems, events;
};

// ---- SQLite -------------------------------------------------------------------------------

class sqlite_peer : public peer {
public:
    sqlite_peer() : sq("admin.db") {
        sq.exec("PRAGMA journal_mode=WAL");
        sq.exec("PRAGMA synchronous=NORMAL");
        sq.exec("CREATE TABLE locks (obj INTEGER PRIMARY KEY, names BLOB, flags INTEGER)");
        sq.exec("BEGIN");
        for (int i = 0; i < lockable; i += lock_every) {
            sq.exec(db_bench::text("INSERT INTO locks VALUES (%d, NULL, 0)", i + 1).c_str());
        }
        sq.exec("COMMIT");
        sq.prepare(&check_lock_, "SELECT 1 FROM locks WHERE obj = ?");
        err = sq.err;
    }

private:
    long append() override {
        const std::string payload = payload_text();
        for (int done = 0; done < items();) {
            if (!sq.exec("BEGIN")) return failed("begin");
            const int end = std::min(items(), done + per_transaction);
            for (int i = done; i < end; ++i) {
                if (!log.append(i + 1, 1000000000 + i, 1, i % lockable + 1,
                                static_cast<std::uint32_t>((i + 1) % lockable + 1), payload))
                    return failed("insert entry");
            }
            if (!sq.exec("COMMIT")) return failed("commit");
            done = end;
        }
        return items();
    }
    long read() override {
        const long seen = log.read_all();
        return seen >= 0 ? seen : failed("read");
    }
    long check() override {
        if (!sq.exec("BEGIN")) return failed("begin");
        locked = 0;
        for (int i = 0; i < items(); ++i) {
            sqlite3_bind_int64(check_lock_, 1, i % lockable + 1);
            locked += sqlite3_step(check_lock_) == SQLITE_ROW ? 1 : 0;
            sqlite3_reset(check_lock_);
        }
        return sq.exec("COMMIT") ? items() : failed("commit");
    }

    db_bench::sqlite_db sq;
    db_bench::sqlite_oplog log{sq};
    sqlite3_stmt* check_lock_ = nullptr;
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
    // The appends run once: the read works on what they made.
    return db_bench::grouped_main<op, runs_t, runs, rate_counter>(
        argc, argv, OPS, [](op) { return static_cast<double>(items()); },
        [] {
            return db_bench::text(
                "%d log entries, %d lock checks over %d elements (one in %d locked); "
                "items per second through the public calls (ratio: object "
                "database / SQLite)",
                items(), items(), lockable, lock_every);
        },
        16);
}
