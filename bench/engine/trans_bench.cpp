// Durable small update transactions (one new record with one key each,
// forced to disk at commit) for this engine, SQLite (WAL, synchronous=FULL)
// and Berkeley DB (transactional B-tree), in one run; beside them the floor
// of the engine's commit, its own work per commit, and the roll-forward of a
// large journal beside one sequential read of that journal and the floor of
// its I/O.
//
//   engine_trans_bench [--benchmark_filter=...]   (journal size: RF_MIB, default 256)
//
// The floor of a commit is its sync pattern alone: the same files, each
// given a write of the size the commit gives it and forced in the same
// order, the same ones together, with nothing else.  Three floors run: the
// commit's pattern in each mode (one-user mode forces its activity entry
// before the journal, shared mode both together), and the plain one they
// replace (six fsyncs one after the other, the journal growing with each
// append), so that their ratio shows what the pattern itself saves.  The own work is the commit with every
// sync made a no-op (for SQLite synchronous=OFF, for Berkeley DB a log
// written but not forced).  A table at the end gives microseconds per
// commit and the ratios (above 1: this engine is faster, or the floor
// lower).
#include <benchmark/benchmark.h>
#include <db.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dio.h"
#include "engine/dbd_builder.h"
#include "engine/engine.h"
#include "engine/lock.h"
#include "engine/record.h"
#include "engine/trans.h"
#include "engine_testing.h"
#include "lmc.h"
#include "tjf.h"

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

// Microseconds per commit of each benchmark, for the table.
std::map<std::string, double>& results() {
    static std::map<std::string, double> r;
    return r;
}

// ---- this engine ---------------------------------------------------------------------

// A database "bn" of one data file and one key file: records "item" with a
// unique integer key.  Created, then opened in `mode` with the journal and
// synchronous commit on.
struct bench_db {
    dbd::builder b{1024};
    int rec = 0, idf = 0;
    int id_off = 0, recno = 0;  // worked out once: the builder plans anew at each question
    TASK task{};
    bool ok = false;
    std::vector<unsigned char> buf;
    std::int32_t id = 0;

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
        // Each open database of the process needs a user id of its own.
        static int opened = 0;
        dt_dbuserid(("bench" + std::to_string(opened++)).c_str(), &task);
        dt_lockmgr(dir.file("quorl").c_str(), 0, 0, &task);
        if (dt_open("bn", "c", &task) != 0 || dt_initialize(&task, 0) != 0 || dt_close(&task) != 0)
            return;
        dt_on_opt(DBO_JOURNAL | DBO_SYNC, &task);
        ok = dt_open("bn", mode, &task) == 0;
        buf.assign(static_cast<std::size_t>(b.layout(rec).data_size), 0);
        id_off = b.field_offset(idf);
        recno = b.record_number(rec);
    }
    ~bench_db() {
        dt_close(&task);
        dt_closetask(&task);
    }

    // One transaction: a new record with the next id.
    bool insert(bool shared) {
        ++id;
        std::memcpy(buf.data() + id_off, &id, 4);
        LOCK_REQUEST lock{recno, 'w'};
        return dt_trbegin("bench", &task) == 0 && (!shared || dt_lock(1, &lock, &task, 0) == 0) &&
               dt_fillnew(recno, buf.data(), &task, 0) == 0 && dt_trend(&task) == 0;
    }
};

// ---- the floor: the sync pattern alone -------------------------------------------------

// The files a commit forces, as a committed transaction left them.
enum floor_file { OVF, TAF, TJF, D01, K01, NFILES };

struct floor_files {
    scratch dir;
    int fd[NFILES] = {-1, -1, -1, -1, -1};
    long long tjf_end = 0;   // where the next append goes
    long long tjf_size = 0;  // the journal's length
    bool ok = false;

    floor_files() {
        {
            bench_db db(dir, "s");
            if (!db.ok || !db.insert(true)) return;
        }
        const char* names[NFILES] = {nullptr, "tarvo.taf", "tarvo.tjf", "bn.d01", "bn.k01"};
        std::string ovf;
        for (auto& e : fs::directory_iterator(dir.path / "logs")) ovf = e.path().string();
        names[OVF] = ovf.c_str();
        for (int i = 0; i < NFILES; ++i) {
            fd[i] = ::open(i == OVF ? names[i] : dir.file(names[i]).c_str(), O_RDWR);
            if (fd[i] < 0) return;
        }
        struct stat st {};
        ::fstat(fd[TJF], &st);
        tjf_end = tjf_size = st.st_size;
        ok = true;
    }
    ~floor_files() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

// What one commit of the benchmark writes to each file (bytes), as counted
// in its system calls: the overflow file's header, entries, areas and page
// copies from its start in one write (the plain pattern wrote them in
// pieces, OVF_PLAIN_BYTES in all); an activity entry; the journal's header
// at the START, then its entries and the header again; a data page with its
// page-zero record; a key page.
constexpr std::size_t OVF_BYTES = 6252, OVF_PLAIN_BYTES = 5248, TAF_ENTRY = 1028, TAF_FILE = 5146,
                      TJF_APPEND = 272, PAGE = 1024;

const unsigned char* junk() {
    static std::vector<unsigned char> b(8192, 0x5a);
    return b.data();
}

void put(int fd, std::size_t n, long long off) {
    if (::pwrite(fd, junk(), n, off) != static_cast<ssize_t>(n)) std::abort();
}

// The commit's pattern: the overflow file written, not forced (with the
// journal only a live host reads it); the activity entry and the
// journal's COMMIT forced together (shared) or one after the other (one
// user: the entry must be on disk before the COMMIT, since without a lock
// manager it alone tells the next open that recovery is due); the data and
// key files forced together after the copy back; the activity entry's
// removal written, and forced in one-user mode only (shared, the first open
// after a host crash rolls the journal forward whatever the file lists).
// fdatasync throughout, the journal appended into space grown in large
// steps.
struct floor_commit {
    floor_files& f;
    bool one_user;
    long long page = 2;
    floor_commit(floor_files& files, bool one) : f(files), one_user(one) {}
    bool round() {
        constexpr long long STEP = 1 << 20;
        put(f.fd[TJF], 28, 0);  // the START's transaction number
        put(f.fd[OVF], OVF_BYTES, 0);
        bool ok = true;
        put(f.fd[TAF], TAF_ENTRY, 6);
        if (one_user) ok = dio_datasync(f.fd[TAF]) == 0 && ok;
        if (f.tjf_end + static_cast<long long>(TJF_APPEND) > f.tjf_size) {
            std::vector<unsigned char> z(STEP, 0);
            if (::pwrite(f.fd[TJF], z.data(), z.size(), f.tjf_size) != STEP) return false;
            f.tjf_size += STEP;
        }
        put(f.fd[TJF], TJF_APPEND, f.tjf_end);
        f.tjf_end += TJF_APPEND;
        put(f.fd[TJF], 28, 0);
        if (one_user) {
            ok = dio_datasync(f.fd[TJF]) == 0 && ok;
        } else {
            int two[2] = {f.fd[TAF], f.fd[TJF]};
            ok = dio_datasync_all(two, 2, nullptr) == 0 && ok;
        }
        put(f.fd[D01], PAGE, page * PAGE);
        put(f.fd[D01], 20, 0);
        put(f.fd[K01], PAGE, PAGE);
        int dk[2] = {f.fd[D01], f.fd[K01]};
        ok = dio_datasync_all(dk, 2, nullptr) == 0 && ok;
        put(f.fd[TAF], TAF_ENTRY, 6);
        if (one_user) ok = dio_datasync(f.fd[TAF]) == 0 && ok;
        if (++page > 64) page = 2;
        return ok;
    }
};

// The plain pattern: six fsyncs one after the other (overflow file, activity
// file, journal, data file, key file, activity file), whole activity-file
// writes, the journal grown at each append by one byte at the end of its
// next block.
struct floor_plain {
    floor_files& f;
    long long page = 2;
    explicit floor_plain(floor_files& files) : f(files) {}
    bool round() {
        put(f.fd[OVF], OVF_PLAIN_BYTES, 2);
        bool ok = dio_fullsync(f.fd[OVF]) == 0;
        put(f.fd[TAF], TAF_FILE, 0);
        ok = dio_fullsync(f.fd[TAF]) == 0 && ok;
        const long long need = f.tjf_end + static_cast<long long>(TJF_APPEND);
        if (need > f.tjf_size) {
            f.tjf_size = (need + 4095) / 4096 * 4096;
            put(f.fd[TJF], 1, f.tjf_size - 1);
        }
        put(f.fd[TJF], TJF_APPEND, f.tjf_end);
        f.tjf_end = need;
        put(f.fd[TJF], 28, 0);
        ok = dio_fullsync(f.fd[TJF]) == 0 && ok;
        put(f.fd[D01], PAGE, page * PAGE);
        put(f.fd[D01], 20, 0);
        ok = dio_fullsync(f.fd[D01]) == 0 && ok;
        put(f.fd[K01], PAGE, PAGE);
        ok = dio_fullsync(f.fd[K01]) == 0 && ok;
        put(f.fd[TAF], TAF_FILE, 0);
        ok = dio_fullsync(f.fd[TAF]) == 0 && ok;
        if (++page > 64) page = 2;
        return ok;
    }
};

// ---- SQLite ------------------------------------------------------------------------------

// WAL; synchronous=FULL when durable, OFF for the own work.
struct sqlite_db {
    sqlite3* db = nullptr;
    sqlite3_stmt* ins = nullptr;
    std::int64_t id = 0;
    bool ok = false;
    sqlite_db(const scratch& dir, bool durable) {
        if (sqlite3_open(dir.file("b.sqlite").c_str(), &db) != SQLITE_OK) return;
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        sqlite3_exec(db, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF", nullptr,
                     nullptr, nullptr);
        sqlite3_exec(db, "CREATE TABLE item(id INTEGER PRIMARY KEY, value INTEGER, pad BLOB)",
                     nullptr, nullptr, nullptr);
        ok = sqlite3_prepare_v2(db, "INSERT INTO item VALUES(?, ?, ?)", -1, &ins, nullptr) ==
             SQLITE_OK;
    }
    ~sqlite_db() {
        sqlite3_finalize(ins);
        sqlite3_close(db);
    }
    bool insert() {
        static const char pad[24] = {};
        ++id;
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_int64(ins, 1, id);
        sqlite3_bind_int(ins, 2, 0);
        sqlite3_bind_blob(ins, 3, pad, sizeof pad, SQLITE_STATIC);
        bool done = sqlite3_step(ins) == SQLITE_DONE;
        sqlite3_reset(ins);
        return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && done;
    }
};

// ---- Berkeley DB ----------------------------------------------------------------------------

// A transactional B-tree; the log written but not forced for the own work.
struct bdb_db {
    DB_ENV* env = nullptr;
    DB* db = nullptr;
    std::int32_t id = 0;
    bool ok = false;
    bdb_db(const scratch& dir, bool durable) {
        ok =
            db_env_create(&env, 0) == 0 &&
            (durable || env->set_flags(env, DB_TXN_WRITE_NOSYNC, 1) == 0) &&
            env->open(env, dir.path.c_str(),
                      DB_CREATE | DB_INIT_TXN | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL,
                      0) == 0 &&
            db_create(&db, env, 0) == 0 &&
            db->open(db, nullptr, "b.db", nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0666) == 0;
    }
    ~bdb_db() {
        if (db) db->close(db, 0);
        if (env) env->close(env, 0);
    }
    bool insert() {
        item it{};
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
        return env->txn_begin(env, nullptr, &txn, 0) == 0 && db->put(db, txn, &key, &val, 0) == 0 &&
               txn->commit(txn, 0) == 0;
    }
};

// ---- Roll-forward of a large journal ------------------------------------------------------------

// Writes a journal of about `mib` MiB of committed transactions (eight
// 1000-byte changes each to random places in the first 64 MiB of the data
// file) and its checkpoint file, as the commit code lays them out.
void make_journal(const std::string& jp, const std::string& cp, int mib) {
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

int journal_mib() {
    const char* env = std::getenv("RF_MIB");
    return env ? std::atoi(env) : 256;
}

// The journal and checkpoint file of the roll-forward, made once; each
// iteration starts from a fresh copy of them, on disk and out of the page
// cache, as after a crash.
struct rf_files {
    scratch dir;
    int mib = journal_mib();
    std::string saved_j = dir.file("saved.tjf"), saved_c = dir.file("saved.tcf");
    rf_files() { make_journal(saved_j, saved_c, mib); }
    void fresh(const std::string& j, const std::string& c) const {
        fs::copy_file(saved_j, j, fs::copy_options::overwrite_existing);
        fs::copy_file(saved_c, c, fs::copy_options::overwrite_existing);
        ::sync();
        for (const std::string& p : {j, saved_j}) {
            int fd = ::open(p.c_str(), O_RDONLY);
            if (fd >= 0) {
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                ::close(fd);
            }
        }
    }
};

rf_files& rf() {
    static rf_files r;
    return r;
}

// ---- durable commits side by side -------------------------------------------------------

// One round commits once in each: this engine shared and one-user, the two
// floors, SQLite and Berkeley DB, each timed on its own; rounds repeat, so
// that the load of the shared machine and its disk meets all of them alike.
struct durable_peers {
    scratch es, eo, sq_dir, bdb_dir;
    bench_db shared{es, "s"}, one_user{eo, "o"};
    floor_files ff_commit, ff_one_user, ff_plain;
    floor_commit fc, fo;
    floor_plain fp;
    sqlite_db sq{sq_dir, true};
    bdb_db bdb{bdb_dir, true};
    durable_peers() : fc(ff_commit, false), fo(ff_one_user, true), fp(ff_plain) {}
    bool ok() const {
        return shared.ok && one_user.ok && ff_commit.ok && ff_one_user.ok && ff_plain.ok && sq.ok &&
               bdb.ok;
    }
};

void BM_Durable(benchmark::State& state) {
    durable_peers p;
    if (!p.ok()) {
        state.SkipWithError("cannot set up the peers");
        return;
    }
    for (int i = 0; i < 20; ++i) {
        p.shared.insert(true);
        p.one_user.insert(false);
        p.sq.insert();
        p.bdb.insert();
    }
    const char* names[] = {"engine shared",   "engine one_user", "floor",         "plain floor",
                           "SQLite WAL FULL", "Berkeley DB",     "one_user floor"};
    double total[7] = {};
    bool failed = false;
    for (auto _ : state) {
        auto timed = [&](int k, auto&& f) {
            auto t0 = std::chrono::steady_clock::now();
            if (!f()) failed = true;
            total[k] +=
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count();
        };
        timed(0, [&] { return p.shared.insert(true); });
        timed(2, [&] { return p.fc.round(); });
        timed(1, [&] { return p.one_user.insert(false); });
        timed(6, [&] { return p.fo.round(); });
        timed(3, [&] { return p.fp.round(); });
        timed(4, [&] { return p.sq.insert(); });
        timed(5, [&] { return p.bdb.insert(); });
        if (failed) {
            state.SkipWithError("a commit failed");
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    for (int k = 0; k < 7; ++k) {
        results()[names[k]] = total[k] / n;
        state.counters[names[k]] = total[k] / n;
    }
}

// Own work: each alone, repeated; the best repetition counts.
void BM_OwnWork(benchmark::State& state, int who) {
    scratch dir;
    std::unique_ptr<bench_db> e;
    std::unique_ptr<sqlite_db> sq;
    std::unique_ptr<bdb_db> bdb;
    std::function<bool()> one;
    if (who <= 1) {
        e = std::make_unique<bench_db>(dir, who == 0 ? "s" : "o");
        if (!e->ok) {
            state.SkipWithError("cannot create or open the database");
            return;
        }
        one = [&, shared = who == 0] { return e->insert(shared); };
    } else if (who == 2) {
        sq = std::make_unique<sqlite_db>(dir, false);
        one = [&] { return sq->insert(); };
    } else {
        bdb = std::make_unique<bdb_db>(dir, false);
        one = [&] { return bdb->insert(); };
    }
    for (int i = 0; i < 50; ++i) one();
    engine_test_syncs_off(true);
    for (auto _ : state) {
        if (!one()) {
            state.SkipWithError("transaction failed");
            break;
        }
    }
    engine_test_syncs_off(false);
}

// One sequential read of a journal from its start to its end in reads of
// buf's size; with `drop` as the roll-forward reads it (in 4 MiB windows),
// each window's pages dropped from the system's cache once read.  The
// bytes read.
long long read_journal(int fd, std::vector<unsigned char>& buf, bool drop) {
    long long total = 0;
    for (ssize_t r; (r = ::pread(fd, buf.data(), buf.size(), total)) > 0; total += r)
        if (drop) ::posix_fadvise(fd, total, r, POSIX_FADV_DONTNEED);
    return total;
}

// Milliseconds of one read of the journal at path, from disk.
double timed_read(const rf_files& f, const std::string& j, const std::string& c,
                  std::vector<unsigned char>& buf, bool drop) {
    f.fresh(j, c);
    auto t0 = std::chrono::steady_clock::now();
    int fd = ::open(j.c_str(), O_RDONLY);
    const long long total = read_journal(fd, buf, drop);
    ::close(fd);
    benchmark::DoNotOptimize(total);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The I/O a roll-forward of the benchmark's journal cannot do without, with
// nothing else: read the journal once, write the 64 MiB its changes cover
// into a data file and force it, write the journal's header and force it,
// cut the journal to one block.
double rf_floor_ms(const std::string& j, const std::string& data, std::vector<unsigned char>& buf) {
    auto t0 = std::chrono::steady_clock::now();
    int fd = ::open(j.c_str(), O_RDWR);
    int dfd = ::open(data.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || dfd < 0) return -1;
    read_journal(fd, buf, true);
    bool ok = true;
    constexpr long long SPAN = (64ll << 20) + 1000;
    for (long long at = 0; at < SPAN && ok; at += static_cast<long long>(buf.size())) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<long long>(SPAN - at, static_cast<long long>(buf.size())));
        ok = ::pwrite(dfd, buf.data(), n, at) == static_cast<ssize_t>(n);
    }
    ok = ok && ::fdatasync(dfd) == 0;
    tjf_header h{TJF_MAGIC, TJF_VERSION, TJF_HDR_SIZE, 0, 1, 1, 0};
    ok = ok && ::pwrite(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) &&
         ::fsync(fd) == 0 && ::ftruncate(fd, 4096) == 0;
    ::close(dfd);
    ::close(fd);
    if (!ok) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Roll-forward, one sequential read of the same journal as roll-forward
// reads it, a plain one (1 MiB reads, the pages left in the cache) and the
// floor of its I/O, in turn.
void BM_RollForward(benchmark::State& state) {
    scratch dir;
    bench_db db(dir, "o");
    if (!db.ok) {
        state.SkipWithError("cannot create or open the database");
        return;
    }
    tjf_close();
    const std::string j = dir.file("tarvo.tjf"), c = dir.file("tarvo.tcf");
    std::vector<unsigned char> buf(4 << 20), small(1 << 20);
    double best_rf = 0, best_rd = 0, best_plain = 0, best_fl = 0;
    const std::string floor_j = dir.file("floor.tjf"), floor_c = dir.file("floor.tcf"),
                      floor_d = dir.file("floor.d01");
    for (auto _ : state) {
        state.PauseTiming();
        rf().fresh(floor_j, floor_c);
        const double fl = rf_floor_ms(floor_j, floor_d, buf);
        if (fl < 0) {
            state.SkipWithError("the floor's I/O failed");
            break;
        }
        const double rd = timed_read(rf(), j, c, buf, true);
        const double plain = timed_read(rf(), j, c, small, false);
        tjf_close();
        rf().fresh(j, c);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        if (tjf_roll_forward(0) != 0) {
            state.SkipWithError("roll-forward failed");
            break;
        }
        double rfw =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        best_rf = best_rf > 0 ? std::min(best_rf, rfw) : rfw;
        best_rd = best_rd > 0 ? std::min(best_rd, rd) : rd;
        best_plain = best_plain > 0 ? std::min(best_plain, plain) : plain;
        best_fl = best_fl > 0 ? std::min(best_fl, fl) : fl;
    }
    tjf_close();
    results()["roll-forward"] = best_rf;
    results()["sequential read"] = best_rd;
    results()["plain read"] = best_plain;
    results()["roll-forward floor"] = best_fl;
    state.counters["journal_MiB"] = rf().mib;
    state.counters["read_ms"] = best_rd;
    state.counters["plain_read_ms"] = best_plain;
    state.counters["rollforward_ms"] = best_rf;
    state.counters["floor_ms"] = best_fl;
}

// ---- registration and the table --------------------------------------------------------------

void register_all() {
    benchmark::RegisterBenchmark("BM_Durable", BM_Durable)
        ->Iterations(200)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    const char* own[] = {"BM_OwnWork/engine_shared", "BM_OwnWork/engine_one_user",
                         "BM_OwnWork/sqlite", "BM_OwnWork/bdb"};
    for (int who = 0; who < 4; ++who)
        benchmark::RegisterBenchmark(own[who], BM_OwnWork, who)
            ->Iterations(3000)
            ->Repetitions(3)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    benchmark::RegisterBenchmark("BM_RollForward", BM_RollForward)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// Keeps the best repetition of each own-work run, in microseconds.
class table_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations == 0 || r.run_type != Run::RT_Iteration) continue;
            std::string n = r.run_name.function_name;
            if (n.rfind("BM_OwnWork/", 0) != 0) continue;
            double us = r.GetAdjustedRealTime();
            auto& slot = results()[n];
            slot = slot > 0 ? std::min(slot, us) : us;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void print_table() {
    auto& r = results();
    auto v = [&](const std::string& n) { return r.count(n) ? r[n] : 0.0; };
    // b / a: above 1 when a (this engine, or the commit's floor) takes less.
    auto ratio = [](double a, double b) { return a > 0 && b > 0 ? b / a : 0.0; };
    const double floor = v("floor"), plain = v("plain floor");
    const double sq = v("SQLite WAL FULL"), bdb = v("Berkeley DB");
    if (floor > 0) {
        std::printf("\ndurable small update transactions, microseconds per commit (one round "
                    "of each at a time)\n");
        std::printf("%-16s %9s %9s %13s %11s %11s\n", "", "commit", "floor", "commit/floor",
                    "vs SQLite", "vs BDB");
        for (const char* who : {"engine shared", "engine one_user"}) {
            double c = v(who);
            // Each mode against the floor of its own pattern.
            double fl = std::string(who) == "engine shared" ? floor : v("one_user floor");
            std::printf("%-16s %9.0f %9.0f %13.2f %11.2f %11.2f\n", who, c, fl,
                        fl > 0 ? c / fl : 0.0, ratio(c, sq), ratio(c, bdb));
        }
        std::printf("%-16s %9.0f\n%-16s %9.0f\n", "SQLite WAL FULL", sq, "Berkeley DB", bdb);
        std::printf("floor of the plain pattern %.0f us, of the commit's pattern %.0f us (shared) "
                    "and %.0f us (one user): %.2fx and %.2fx lower\n",
                    plain, floor, v("one_user floor"), ratio(floor, plain),
                    ratio(v("one_user floor"), plain));
    }
    const double osq = v("BM_OwnWork/sqlite"), obdb = v("BM_OwnWork/bdb");
    if (osq > 0) {
        std::printf("\nown work per commit (every sync a no-op), microseconds\n");
        for (const char* who : {"shared", "one_user"}) {
            double c = v(std::string("BM_OwnWork/engine_") + who);
            std::printf("engine %-9s %9.1f   vs SQLite %.2f   vs BDB %.2f\n", who, c, ratio(c, osq),
                        ratio(c, obdb));
        }
        std::printf("%-16s %9.1f\n%-16s %9.1f\n", "SQLite", osq, "Berkeley DB", obdb);
    }
    const double rfw = v("roll-forward"), rd = v("sequential read"), fl = v("roll-forward floor");
    if (rfw > 0) {
        std::printf("\nroll-forward of a %d MiB journal %.0f ms, one sequential read of it as "
                    "roll-forward reads it (4 MiB reads, the pages dropped behind) %.0f ms (both "
                    "from disk): %.2fx the read\n",
                    rf().mib, rfw, rd, rd > 0 ? rfw / rd : 0.0);
        const double plain = v("plain read");
        std::printf("a plain read of it (1 MiB reads, its pages left in the cache) %.0f ms: "
                    "roll-forward %.2fx that read\n",
                    plain, plain > 0 ? rfw / plain : 0.0);
        std::printf("its I/O floor (the read, the changed 64 MiB written and forced, the header "
                    "forced, the cut) %.0f ms: %.2fx the read; roll-forward %.2fx the floor\n",
                    fl, rd > 0 ? fl / rd : 0.0, fl > 0 ? rfw / fl : 0.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    table_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    print_table();
    benchmark::Shutdown();
    return 0;
}
