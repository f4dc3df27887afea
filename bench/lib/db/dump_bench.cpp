// Dump throughput: a qib database of N objects, each with its creation
// event, written whole as a dump file set through db_dump_open/more/close,
// against SQLite writing the same rows as text records from SELECTs over
// tables of the same content, in one run.  (The load and the dump of a
// whole generated set, beside SQLite, are lib_db_load_bench's.)
//
// After the runs a table gives objects per second and the object database's
// ratio to SQLite (above 1: the object database is faster).
//
//   lib_db_dump_bench [--benchmark_filter=...]   (objects: DUMP_N, default 20000)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "base/frame/frame.h"
#include "db/db_dump.h"
#include "db_bench.h"
#include "hlinks/event/event.h"

namespace {

// DUMP_N below 1000 is raised to 1000, and text that atoi reads as 0 also gives 1000; only an
// unset variable gives 20000. Both fills and both rates call this, so the two sides count the same
// number of objects.
int object_count() {
    const char* n = std::getenv("DUMP_N");
    return n != nullptr ? std::max(1000, std::atoi(n)) : 20000;
}

// Filled by reporter::record while the benchmarks run and read by main once they have finished.
std::map<std::string, double> rates;

// The filled object database. The constructor reports failure through err, which BM_qibdb_dump
// must check before it uses q.h.
struct qib_side {
    db_bench::qib_db q{""};
    std::string err;
    qib_side() {
        if (!q.err.empty()) {
            err = q.err;
            return;
        }
        const int n = object_count();
        // Fills in update transactions of at most 5000 objects, so none grows with DUMP_N: 12000
        // objects go in as 0-4999, 5000-9999 and 10000-11999. The first error ends the loop.
        for (int start = 0; start < n && err.empty(); start += 5000) {
            if (db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) err = "trans";
            // The lambda is generic because the create functions are templates on the type of the
            // argument db::call hands it; S carries that type to them.
            int rc = db::call(q.h, db::update_call("bench"), {}, [&](auto s) {
                using S = decltype(s);
                for (int i = start; i < std::min(n, start + 5000); ++i) {
                    tbs_oid_t o{};
                    // Adding i to the low time field gives each object an oid of its own.
                    tbs_uuid_set_time_low(&o, 0x40000000u + static_cast<std::uint32_t>(i));
                    std::string name = "obj" + std::to_string(i);
                    // The new object's dbid is kept because the event created below is attached to
                    // it.
                    tbs_dbid_t d =
                        db__obj_create_obj<S>(q.h, &o, 34, name.c_str(), 0, 0, nullptr, 0);
                    qib_event_info_t ev{};
                    ev.kind = 1;
                    ev.time = {0x60000000 + i, 0};
                    ev.user = const_cast<char*>("ann");
                    ev.group = const_cast<char*>("dev");
                    ev.fullname = const_cast<char*>("Ann Dev");
                    ev.host = const_cast<char*>("hosta");
                    ev.comment = const_cast<char*>("created");
                    db__event_create_event<S>(q.h, &ev, d, 0);
                }
                return DB_OK;
            });
            if (rc != DB_OK) err = "fill";
            db_end_trans(q.h);
        }
    }
};

// The same content as rows. Object and event i both get dbid i + 1, and ev.obj holds that number
// too, so the dump's join yields one row per object.
struct sqlite_side {
    db_bench::sqlite_db s{"dump.sqlite"};
    sqlite_side() {
        s.exec("CREATE TABLE obj(dbid INTEGER PRIMARY KEY, oid BLOB, mtype INT, name TEXT, flags "
               "INT)");
        s.exec("CREATE TABLE ev(dbid INTEGER PRIMARY KEY, obj INT, kind INT, sec INT, usec INT,"
               " user TEXT, grp TEXT, fullname TEXT, host TEXT, comment TEXT, op INT)");
        // One transaction spans the whole fill, which spares a commit for each insert.
        s.exec("BEGIN");
        sqlite3_stmt* o = nullptr;
        sqlite3_stmt* e = nullptr;
        s.prepare(&o, "INSERT INTO obj VALUES(?,?,34,?,0)");
        s.prepare(&e, "INSERT INTO ev VALUES(?,?,1,?,0,'ann','dev','Ann Dev','hosta','created',0)");
        const int n = object_count();
        for (int i = 0; i < n; ++i) {
            unsigned char oid[16] = {0x40, 0, 0, 0};
            oid[3] = static_cast<unsigned char>(i);
            std::string name = "obj" + std::to_string(i);
            sqlite3_bind_int(o, 1, i + 1);
            // SQLITE_TRANSIENT makes SQLite take its own copy; oid and name are locals that end
            // with this pass of the loop.
            sqlite3_bind_blob(o, 2, oid, 16, SQLITE_TRANSIENT);
            sqlite3_bind_text(o, 3, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(o);
            // A stepped statement must be reset before it can be bound again for the next row.
            sqlite3_reset(o);
            sqlite3_bind_int(e, 1, i + 1);
            sqlite3_bind_int(e, 2, i + 1);
            sqlite3_bind_int(e, 3, 0x60000000 + i);
            sqlite3_step(e);
            sqlite3_reset(e);
        }
        s.exec("COMMIT");
    }
};

void BM_qibdb_dump(benchmark::State& state) {
    // Static, so the fill happens on the first call only and stays outside the timed loop, even
    // when the library calls this function again to settle the iteration count.
    static qib_side side;
    if (!side.err.empty()) {
        state.SkipWithError(side.err.c_str());
        return;
    }
    for (auto _ : state) {
        // A new scratch for each iteration gives every dump its own output path. Its setup and
        // removal fall within the timed loop, as they do on the SQLite side.
        db_bench::scratch out;
        std::uint32_t token = 0;
        if (db_dump_open(side.q.h, out.path.c_str(), 0, &token) != DB_OK) {
            state.SkipWithError("db_dump_open");
            return;
        }
        int done = 0;
        // Each call advances the dump, and the loop runs until done becomes non-zero.
        while (done == 0) {
            char text[1024];
            int sw = 0;
            if (db_dump_more(side.q.h, token, sizeof text, text, &sw, &done) != DB_OK) {
                state.SkipWithError("db_dump_more");
                break;
            }
            // A non-zero sw ends the current transaction before the next db_dump_more call.
            if (sw != 0) db_end_trans(side.q.h);
        }
        db_dump_close(side.q.h, &token);
        // The dump may finish with a transaction still open; ending it here lets the next
        // iteration start without one.
        if (side.q.h->trans_kind != DB_TK_NONE) db_end_trans(side.q.h);
    }
    // kIsRate divides the total by the measured time: 20000 objects over 5 iterations in 2 seconds
    // is 50000 per second.
    state.counters["objects_per_s"] = benchmark::Counter(
        static_cast<double>(object_count()) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_sqlite_dump(benchmark::State& state) {
    static sqlite_side side;
    for (auto _ : state) {
        db_bench::scratch out;
        std::FILE* f = std::fopen(out.file("dump.txt").c_str(), "w");
        sqlite3_stmt* st = nullptr;
        side.s.prepare(&st, "SELECT o.dbid, o.oid, o.mtype, o.name, o.flags, e.sec, e.usec, e.user,"
                            " e.grp, e.fullname, e.host, e.comment, e.op FROM ev e JOIN obj o"
                            " ON o.dbid = e.obj ORDER BY e.dbid");
        while (sqlite3_step(st) == SQLITE_ROW) {
            // Each joined row becomes two text records, the object's and then its event's.
            std::fprintf(f, "[ 4 %x %s %x %s %x ]\n[ 50 %x %x %s %s %s %s %s %x ]\n",
                         sqlite3_column_int(st, 0), "oid", sqlite3_column_int(st, 2),
                         sqlite3_column_text(st, 3), sqlite3_column_int(st, 4),
                         sqlite3_column_int(st, 5), sqlite3_column_int(st, 6),
                         sqlite3_column_text(st, 7), sqlite3_column_text(st, 8),
                         sqlite3_column_text(st, 9), sqlite3_column_text(st, 10),
                         sqlite3_column_text(st, 11), sqlite3_column_int(st, 12));
        }
        sqlite3_finalize(st);
        // The order matters: fflush hands the stdio buffer to the kernel, and fsync can force to
        // disk only what the kernel already holds.
        std::fflush(f);
        fsync(fileno(f));
        std::fclose(f);
    }
    state.counters["objects_per_s"] = benchmark::Counter(
        static_cast<double>(object_count()) * state.iterations(), benchmark::Counter::kIsRate);
}

class reporter : public db_bench::rate_reporter {
public:
    reporter() : rate_reporter("objects_per_s") {}

protected:
    // Keeps one rate per peer, a later one replacing an earlier; the other two strings are not
    // needed because each peer has a single benchmark here.
    void record(const std::string& peer, const std::string&, const std::string&,
                double rate) override {
        rates[peer] = rate;
    }
};

}  // namespace

BENCHMARK(BM_qibdb_dump)->Name("BM_qibdb/dump/objects")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_dump)->Name("BM_sqlite/dump/objects")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\n%-16s %14s %14s %8s\n", "dump", "qibdb obj/s", "sqlite obj/s", "ratio");
    // A filter can leave one peer out. The row is then skipped, since operator[] would insert a
    // rate of 0 and the ratio would mean nothing. With both present, 300000 against 200000 prints
    // 1.50.
    if (rates.count("qibdb") != 0 && rates.count("sqlite") != 0) {
        std::printf("%-16s %14.0f %14.0f %8.2f\n", "whole set", rates["qibdb"], rates["sqlite"],
                    rates["qibdb"] / rates["sqlite"]);
    }
    return 0;
}
