// Durable small update transactions per second (one new record with one
// key each, forced to disk at commit) for this engine, SQLite (WAL,
// synchronous=FULL) and Berkeley DB (transactional B-tree), in one run; and
// the time to roll a large journal forward.
//
//   engine_trans_bench [--benchmark_filter=...]   (journal size: RF_MIB, default 256)
#include <benchmark/benchmark.h>
#include <db.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/dbd_builder.h"
#include "engine/engine.h"
#include "lmc.h"
#include "engine/lock.h"
#include "engine/record.h"
#include "tjf.h"
#include "engine/trans.h"

namespace {

namespace fs = std::filesystem;

struct scratch {
    fs::path path;
    scratch() {
        char tmpl[] = "/tmp/e17bench.XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& n) const { return (path / n).string(); }
};

struct item {
    std::int32_t id;
    std::int32_t value;
    char pad[24];
};

// ---- this engine ---------------------------------------------------------------------

// A database "bn" of one data file and one key file: records "item" with a
// unique integer key.  Created, then opened in `mode` with the journal and
// synchronous commit on.
struct bench_db {
    dbd::builder b{1024};
    int rec = 0, idf = 0;
    TASK task{};
    bool ok = false;

    bench_db(const scratch& dir, const char* mode) {
        int df = b.file("bn.d01", 'd');
        int kf = b.file("bn.k01", 'k');
        b.system_record(df);
        rec = b.record("item", df);
        idf = b.field(rec, "id", 'i', 0, {.key = 'u', .keyfile = kf});
        b.field(rec, "value", 'i');
        b.field(rec, "pad", 'c', 24, {.dims = {24, 0, 0}});
        b.write(dir.file("bn.dbd"));
        ::mkdir(dir.file("logs").c_str(), 0777);
        dt_opentask(&task);
        dt_dbwdir(dir.path.c_str(), &task);
        dt_dblog("logs/", &task);
        dt_dbuserid("bench", &task);
        dt_lockmgr(dir.file("quorl").c_str(), 0, 0, &task);
        if (dt_open("bn", "c", &task) != 0 || dt_initialize(&task, 0) != 0 || dt_close(&task) != 0)
            return;
        dt_on_opt(DBO_JOURNAL | DBO_SYNC, &task);
        ok = dt_open("bn", mode, &task) == 0;
    }
    ~bench_db() {
        dt_close(&task);
        dt_closetask(&task);
    }
};

void BM_Engine_DurableInsertTx(benchmark::State& state) {
    const bool shared = state.range(0) != 0;
    scratch dir;
    bench_db db(dir, shared ? "s" : "o");
    if (!db.ok) {
        state.SkipWithError("cannot create or open the database");
        return;
    }
    dbd::builder& b = db.b;
    const int rec = db.rec, idf = db.idf;
    TASK& task = db.task;
    std::vector<unsigned char> buf(static_cast<std::size_t>(b.layout(rec).data_size), 0);
    LOCK_REQUEST lock{b.record_number(rec), 'w'};
    std::int32_t id = 0;
    for (auto _ : state) {
        ++id;
        std::memcpy(buf.data() + b.field_offset(idf), &id, 4);
        if (dt_trbegin("bench", &task) != 0 || (shared && dt_lock(1, &lock, &task, 0) != 0) ||
            dt_fillnew(b.record_number(rec), buf.data(), &task, 0) != 0 || dt_trend(&task) != 0) {
            state.SkipWithError("transaction failed");
            break;
        }
    }
    state.counters["tx_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Engine_DurableInsertTx)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("shared")
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// ---- SQLite ------------------------------------------------------------------------------

void BM_SQLite_DurableInsertTx(benchmark::State& state) {
    scratch dir;
    sqlite3* db = nullptr;
    if (sqlite3_open(dir.file("b.sqlite").c_str(), &db) != SQLITE_OK) {
        state.SkipWithError("sqlite open");
        return;
    }
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db, "CREATE TABLE item(id INTEGER PRIMARY KEY, value INTEGER, pad BLOB)", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO item VALUES(?, ?, ?)", -1, &ins, nullptr);
    char pad[24] = {};
    std::int64_t id = 0;
    for (auto _ : state) {
        ++id;
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_int64(ins, 1, id);
        sqlite3_bind_int(ins, 2, 0);
        sqlite3_bind_blob(ins, 3, pad, sizeof pad, SQLITE_STATIC);
        if (sqlite3_step(ins) != SQLITE_DONE) {
            state.SkipWithError("sqlite insert");
            break;
        }
        sqlite3_reset(ins);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            state.SkipWithError("sqlite commit");
            break;
        }
    }
    state.counters["tx_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    sqlite3_finalize(ins);
    sqlite3_close(db);
}
BENCHMARK(BM_SQLite_DurableInsertTx)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- Berkeley DB ----------------------------------------------------------------------------

void BM_BerkeleyDB_DurableInsertTx(benchmark::State& state) {
    scratch dir;
    DB_ENV* env = nullptr;
    DB* db = nullptr;
    if (db_env_create(&env, 0) != 0 ||
        env->open(env, dir.path.c_str(),
                  DB_CREATE | DB_INIT_TXN | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL, 0) != 0 ||
        db_create(&db, env, 0) != 0 ||
        db->open(db, nullptr, "b.db", nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0666) != 0) {
        state.SkipWithError("bdb open");
        return;
    }
    item it{};
    std::int32_t id = 0;
    for (auto _ : state) {
        ++id;
        std::int32_t key_be =
            static_cast<std::int32_t>(__builtin_bswap32(static_cast<std::uint32_t>(id)));
        DBT key{}, val{};
        key.data = &key_be;
        key.size = sizeof key_be;
        it.id = id;
        val.data = &it;
        val.size = sizeof it;
        DB_TXN* txn = nullptr;
        if (env->txn_begin(env, nullptr, &txn, 0) != 0 || db->put(db, txn, &key, &val, 0) != 0 ||
            txn->commit(txn, 0) != 0) {
            state.SkipWithError("bdb transaction");
            break;
        }
    }
    state.counters["tx_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    db->close(db, 0);
    env->close(env, 0);
}
BENCHMARK(BM_BerkeleyDB_DurableInsertTx)
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// ---- Roll-forward of a large journal ------------------------------------------------------------

// Writes a journal of about `mib` MiB of committed transactions (eight
// 1000-byte changes each to random places in the first 64 MiB of the data
// file) and its checkpoint file, as the commit code lays them out.
void make_journal(const scratch& dir, int mib) {
    const std::string jp = dir.file("tarvo.tjf"), cp = dir.file("tarvo.tcf");
    std::vector<unsigned char> j(TJF_HDR_SIZE, 0);
    std::mt19937 rng(17);
    std::uint32_t tid = 0;
    auto entry = [&](std::uint16_t type, const std::vector<unsigned char>& body) {
        unsigned len = TJF_ENTRY_HEAD + static_cast<unsigned>(body.size());
        std::size_t at = j.size();
        j.resize(at + len + (len & 1), 0);
        unsigned char* e = j.data() + at;
        std::memcpy(e, &tid, 4);
        std::uint16_t l16 = static_cast<std::uint16_t>(len);
        std::memcpy(e + 4, &l16, 2);
        std::memcpy(e + 6, &type, 2);
        if (!body.empty()) std::memcpy(e + TJF_ENTRY_HEAD, body.data(), body.size());
        std::uint16_t bck = tjf_body_checksum(e, len);
        std::uint16_t hck = tjf_head_checksum(tid, len, type, bck);
        std::memcpy(e + 8, &bck, 2);
        std::memcpy(e + 10, &hck, 2);
    };
    std::vector<unsigned char> change(20 + 1000), files{1, 0, 0, 0, 0, 0}, start(4, 0);
    while (j.size() < static_cast<std::size_t>(mib) << 20) {
        ++tid;
        entry(TJF_START, start);
        for (int c = 0; c < 8; ++c) {
            std::int64_t off = static_cast<std::int64_t>(rng() % (64u << 20));
            std::memcpy(change.data() + 4, &off, 8);
            std::memset(change.data() + 20, static_cast<int>(tid & 0xFF), 1000);
            entry(TJF_CHANGE, change);
        }
        entry(TJF_FILES, files);
        entry(TJF_COMMIT, {});
    }
    tjf_header h{TJF_MAGIC,
                 TJF_VERSION,
                 static_cast<std::uint32_t>(j.size()),
                 static_cast<std::uint32_t>(j.size()),
                 tid,
                 0,
                 tid};
    std::memcpy(j.data(), &h, sizeof h);
    j.resize((j.size() + 4095) / 4096 * 4096, 0);
    FILE* f = std::fopen(jp.c_str(), "wb");
    std::fwrite(j.data(), 1, j.size(), f);
    std::fclose(f);
    std::string name = "bn.d01";
    std::vector<unsigned char> c(TCF_HDR_SIZE + ((name.size() + 1 + 5) & ~std::size_t{1}), 0);
    std::uint32_t hdr[3] = {TCF_MAGIC, TCF_VERSION, static_cast<std::uint32_t>(c.size())};
    std::memcpy(c.data(), hdr, sizeof hdr);
    std::uint16_t L = static_cast<std::uint16_t>(name.size() + 1), sum = 0xBEEF;
    for (char ch : name) sum = static_cast<std::uint16_t>(sum + static_cast<unsigned char>(ch));
    std::memcpy(c.data() + 12, &L, 2);
    std::memcpy(c.data() + 14, &sum, 2);
    std::memcpy(c.data() + 16, name.c_str(), L);
    c.resize(4096, 0);
    f = std::fopen(cp.c_str(), "wb");
    std::fwrite(c.data(), 1, c.size(), f);
    std::fclose(f);
}

void BM_Engine_RollForward(benchmark::State& state) {
    const char* env = std::getenv("RF_MIB");
    const int mib = env ? std::atoi(env) : 256;
    scratch dir;
    bench_db db(dir, "o");
    if (!db.ok) {
        state.SkipWithError("cannot create or open the database");
        return;
    }
    tjf_close();
    make_journal(dir, mib);
    fs::copy_file(dir.file("tarvo.tjf"), dir.file("saved.tjf"));
    fs::copy_file(dir.file("tarvo.tcf"), dir.file("saved.tcf"));
    for (auto _ : state) {
        state.PauseTiming();
        tjf_close();
        fs::copy_file(dir.file("saved.tjf"), dir.file("tarvo.tjf"),
                      fs::copy_options::overwrite_existing);
        fs::copy_file(dir.file("saved.tcf"), dir.file("tarvo.tcf"),
                      fs::copy_options::overwrite_existing);
        ::sync();
        state.ResumeTiming();
        if (tjf_roll_forward(0) != 0) {
            state.SkipWithError("roll-forward failed");
            break;
        }
    }
    state.counters["journal_MiB"] = mib;
    state.counters["MiB_per_s"] =
        benchmark::Counter(static_cast<double>(mib) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    tjf_close();
}
BENCHMARK(BM_Engine_RollForward)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
