// Records, keys and sets of this engine against SQLite and LMDB, in one run
// and on the same data: N records (default 1,000,000; RB_N overrides) with a
// unique integer key and a string key.
//
// Phases, each timed once per peer, in this order:
//   insert       N records (this engine: dt_fillnew; SQLite: one transaction
//                into a table with two indexes, journal off; LMDB: one write
//                transaction into a record table and a name table, MDB_NOSYNC);
//                the final flush / commit is inside the timing
//   find_id      N point lookups by the integer key, each reading the record
//   find_name    N point lookups by the string key, each reading the record
//   scan_id      all records in integer-key order, each record read
//   scan_name    all records in string-key order, each record read
//   connect      N connects of members to 1000 owners ("last" order); SQLite
//                and LMDB insert (owner, sequence) -> member links
//   walk         every member of every owner, in set order
// After the runs a table gives operations per second and this engine's
// ratio to each peer (above 1: this engine is faster), and a line gives the
// walk's memory floor: the members' slots read one after the other in walk
// order, each read waiting for the one before, as the set chain makes the
// walk do, with no engine around them; another gives the integer-key scan's
// floor: the records' slots read in key order, with nothing else (the
// records lie in their slots in insertion order, which is shuffled, so this
// is the part of the scan's cost that the data file's layout sets).
//
//   engine_records_bench [--benchmark_filter=...]
//
// RB_WALK_REPEAT=k walks k times more before the timed walk, untimed, and
// RB_SCAN_REPEAT=k scans k times more before each timed scan: for profiling
// those phases, since a profiler sees the whole run.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "dbcall.h"
#include "engine/dbd_builder.h"
#include "engine/dbstatus.h"
#include "engine/engine.h"
#include "engine/key.h"
#include "engine/record.h"
#include "engine/set.h"

namespace {

namespace fs = std::filesystem;

constexpr int OWNERS = 1000;
constexpr int NAME_LEN = 16;
// Page cache of this engine and of SQLite: 256 MiB of 4 KiB pages.
constexpr int CACHE_PAGES = 65536;

struct scratch {
    fs::path path;
    scratch() {
        char tmpl[] = "/tmp/e16bench.XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& n) const { return (path / n).string(); }
};

// The data every peer gets: ids in insertion order, the lookup order, and
// the name of each id.
struct dataset {
    int n = 0;
    std::vector<std::int32_t> insert_order;
    std::vector<std::int32_t> lookup_order;
    std::vector<std::array<char, NAME_LEN>> names;  // by id

    dataset() {
        const char* e = std::getenv("RB_N");
        n = e ? std::max(OWNERS, std::atoi(e)) : 1000000;
        insert_order.resize(static_cast<size_t>(n));
        std::iota(insert_order.begin(), insert_order.end(), 0);
        lookup_order = insert_order;
        std::mt19937 rng(16);
        std::shuffle(insert_order.begin(), insert_order.end(), rng);
        std::shuffle(lookup_order.begin(), lookup_order.end(), rng);
        names.resize(static_cast<size_t>(n));
        for (int id = 0; id < n; ++id) {
            auto h = static_cast<std::uint32_t>(id) * 2654435761u;
            std::snprintf(names[static_cast<size_t>(id)].data(), NAME_LEN, "%08x-%06d", h,
                          id % 1000000);
        }
    }
    const char* name(std::int32_t id) const { return names[static_cast<size_t>(id)].data(); }
};

const dataset& data() {
    static dataset d;
    return d;
}

// The record every peer stores.
struct item {
    std::int32_t id;
    char name[NAME_LEN];
    std::int32_t value;
};

enum phase { INSERT, FIND_ID, FIND_NAME, SCAN_ID, SCAN_NAME, CONNECT, WALK, PHASES };
const char* const phase_name[PHASES] = {"insert",    "find_id", "find_name", "scan_id",
                                        "scan_name", "connect", "walk"};

// Results: operations per second by peer and phase.
std::map<std::string, std::array<double, PHASES>>& results() {
    static std::map<std::string, std::array<double, PHASES>> r;
    return r;
}

// Reads per second of the walk's memory floor (engine_peer::walk_floor).
double& walk_floor_ops() {
    static double v = 0;
    return v;
}
// Reads per second of the integer-key scan's floor (engine_peer::scan_floor).
double& scan_floor_ops() {
    static double v = 0;
    return v;
}

// A peer runs the phases in order; a phase asked for out of order first
// runs the ones before it untimed.
class peer {
public:
    virtual ~peer() = default;
    // Runs one phase; returns the operation count, or -1 on failure (with
    // the reason in err).
    virtual long run(phase p) = 0;
    std::string err;
    int done = 0;  // phases run so far
};

// ---- this engine ---------------------------------------------------------------------

class engine_peer : public peer {
public:
    engine_peer() {
        int df = b.file("rb.d01", 'd');
        int k1 = b.file("rb.k01", 'k');
        int k2 = b.file("rb.k02", 'k');
        b.system_record(df);
        owner_rec = b.record("bucket", df);
        b.field(owner_rec, "bno", 'i');
        item_rec = b.record("item", df);
        idf = b.field(item_rec, "id", 'i', 0, {.key = 'u', .keyfile = k1});
        namef = b.field(item_rec, "name", 'c', NAME_LEN,
                        {.key = 'd', .keyfile = k2, .dims = {NAME_LEN, 0, 0}});
        valuef = b.field(item_rec, "value", 'i');
        holds = b.set("holds", 'l', owner_rec);
        b.member(holds, item_rec);
        b.write(dir.file("rb.dbd"));
        d_setpages(CACHE_PAGES, 8);
        dt_opentask(&task);
        dt_dbwdir(dir.path.c_str(), &task);
        if (dt_open("rb", "c", &task) != 0 || dt_initialize(&task, 0) != 0)
            err = "cannot create the database";
        // The builder computes these from the whole dictionary: once here.
        buf.resize(static_cast<size_t>(b.layout(item_rec).data_size));
        owner_size = static_cast<size_t>(b.layout(owner_rec).data_size);
        id_off = b.field_offset(idf);
        name_off = b.field_offset(namef);
        value_off = b.field_offset(valuef);
        id_no = b.field_number(idf);
        name_no = b.field_number(namef);
        item_no = b.record_number(item_rec);
        owner_no = b.record_number(owner_rec);
        set_no = b.set_number(holds);
    }
    ~engine_peer() override {
        dt_close(&task);
        dt_closetask(&task);
    }

    long run(phase p) override {
        const dataset& d = data();
        switch (p) {
        case INSERT: {
            addr.resize(static_cast<size_t>(d.n));
            for (std::int32_t id : d.insert_order) {
                std::memset(buf.data(), 0, buf.size());
                std::int32_t v = id ^ 0x5a5a;
                std::memcpy(buf.data() + id_off, &id, 4);
                std::memcpy(buf.data() + name_off, d.name(id), NAME_LEN);
                std::memcpy(buf.data() + value_off, &v, 4);
                if (dt_fillnew(item_no, buf.data(), &task, 0) != 0) return fail("dt_fillnew");
                dt_crget(&addr[static_cast<size_t>(id)], &task, 0);
            }
            // Everything to disk, as the peers' commits do.
            if (dt_close(&task) != 0 || dt_open("rb", "c", &task) != 0)
                return fail("close and reopen");
            return d.n;
        }
        case FIND_ID:
        case FIND_NAME: {
            const long f = p == FIND_ID ? id_no : name_no;
            for (std::int32_t id : d.lookup_order) {
                const void* key = p == FIND_ID ? static_cast<const void*>(&id) : d.name(id);
                if (dt_keyfind(f, key, &task, 0) != 0 || dt_recread(buf.data(), &task, 0) != 0)
                    return fail("dt_keyfind");
                if (get_id() != id) return fail("wrong record found");
            }
            return d.n;
        }
        case SCAN_ID:
        case SCAN_NAME: {
            const long f = p == SCAN_ID ? id_no : name_no;
            long n = 0;
            std::int32_t last = -1;
            for (int st = dt_keyfrst(f, &task, 0); st == 0; st = dt_keynext(f, &task, 0), ++n) {
                if (dt_recread(buf.data(), &task, 0) != 0) return fail("dt_recread");
                if (p == SCAN_ID && get_id() <= last) return fail("scan out of order");
                last = get_id();
            }
            return n == d.n ? n : fail("scan count");
        }
        case CONNECT: {
            owners.resize(OWNERS);
            for (std::int32_t o = 0; o < OWNERS; ++o) {
                std::vector<char> ob(owner_size, 0);
                std::memcpy(ob.data(), &o, 4);
                if (dt_fillnew(owner_no, ob.data(), &task, 0) != 0) return fail("owner");
                dt_crget(&owners[static_cast<size_t>(o)], &task, 0);
            }
            const int sn = set_no;
            long n = 0;
            for (std::int32_t id : d.insert_order) {
                DB_ADDR& own = owners[static_cast<size_t>(n++ % OWNERS)];
                if (dt_crset(&own, &task, 0) != 0 || dt_setor(sn, &task, 0) != 0 ||
                    dt_crset(&addr[static_cast<size_t>(id)], &task, 0) != 0 ||
                    dt_connect(sn, &task, 0) != 0)
                    return fail("dt_connect");
            }
            return n;
        }
        case WALK: {
            const int sn = set_no;
            long n = 0;
            for (DB_ADDR& own : owners) {
                if (dt_crset(&own, &task, 0) != 0 || dt_setor(sn, &task, 0) != 0)
                    return fail("dt_setor");
                for (int st = dt_findfm(sn, &task, 0); st == 0; st = dt_findnm(sn, &task, 0)) ++n;
            }
            return n == d.n ? n : fail("walk count");
        }
        default: return fail("phase");
        }
    }

    // The floor of the walk's memory traffic: the same members in the same
    // order, each a dependent read of its slot's place in memory of the
    // data file's size, with nothing else (no engine).  Returns reads per
    // second.
    double walk_floor() const {
        const dataset& d = data();
        if (owners.empty() || addr.empty()) return 0;
        slot_image img(*this);
        std::vector<char>& mem = img.mem;
        auto place = [&](std::int32_t id) { return img.place(id); };
        // Owner o's members are the ids connected to it, in connect order.
        std::vector<std::size_t> first(OWNERS, 0), last(OWNERS, 0);
        std::vector<bool> any(OWNERS, false);
        long n = 0;
        for (std::int32_t id : d.insert_order) {
            auto o = static_cast<size_t>(n++ % OWNERS);
            std::size_t at = place(id);
            if (any[o])
                std::memcpy(&mem[last[o]], &at, sizeof at);
            else
                first[o] = at;
            any[o] = true;
            last[o] = at;
        }
        const std::size_t end = ~std::size_t{0};
        for (size_t o = 0; o < OWNERS; ++o)
            if (any[o]) std::memcpy(&mem[last[o]], &end, sizeof end);
        auto t0 = std::chrono::steady_clock::now();
        long reads = 0;
        for (size_t o = 0; o < OWNERS; ++o) {
            for (std::size_t at = any[o] ? first[o] : end; at != end; ++reads)
                std::memcpy(&at, &mem[at], sizeof at);
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return reads == d.n && secs > 0 ? static_cast<double>(reads) / secs : 0;
    }

    // The floor of the integer-key scan's record reads: each record's slot,
    // in the key's order, read at its place in memory of the data file's
    // size, with nothing else (no key pages, no engine).  Unlike the walk's,
    // these reads do not wait for each other: the key order gives every
    // place beforehand.  Returns reads per second.
    double scan_floor() const {
        const dataset& d = data();
        if (addr.empty()) return 0;
        slot_image img(*this);
        for (std::int32_t id = 0; id < d.n; ++id)
            std::memcpy(&img.mem[img.place(id) + static_cast<std::size_t>(id_off)], &id, 4);
        std::vector<char> out(buf.size());
        auto t0 = std::chrono::steady_clock::now();
        long reads = 0;
        std::int32_t last = -1;
        for (std::int32_t id = 0; id < d.n; ++id, ++reads) {
            std::memcpy(out.data(), &img.mem[img.place(id)], out.size());
            std::int32_t got;
            std::memcpy(&got, out.data() + id_off, 4);
            if (got <= last) return 0;
            last = got;
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return reads == d.n && secs > 0 ? static_cast<double>(reads) / secs : 0;
    }

private:
    // Memory laid out as the data file's slots, each record at its slot's
    // place (the data of a record at the offset of its slot).
    struct slot_image {
        const engine_peer& e;
        std::size_t slot_len;
        std::vector<char> mem;
        explicit slot_image(const engine_peer& p)
            : e(p), slot_len(static_cast<std::size_t>(p.b.layout(p.item_rec).slot_len)) {
            std::size_t max_slot = 0;
            for (DB_ADDR a : e.addr)
                max_slot = std::max(max_slot, static_cast<std::size_t>(dba_slot(a)));
            mem.assign((max_slot + 1) * slot_len, 0);
        }
        std::size_t place(std::int32_t id) const {
            return static_cast<std::size_t>(dba_slot(e.addr[static_cast<size_t>(id)])) * slot_len;
        }
    };

    scratch dir;
    dbd::builder b{4096};
    int owner_rec = 0, item_rec = 0, idf = 0, namef = 0, valuef = 0, holds = 0;
    size_t owner_size = 0;
    int id_off = 0, name_off = 0, value_off = 0;
    long id_no = 0, name_no = 0;
    int item_no = 0, owner_no = 0, set_no = 0;
    TASK task{};
    std::vector<char> buf;
    std::vector<DB_ADDR> addr;  // by id
    std::vector<DB_ADDR> owners;

    long fail(const char* what) {
        err = std::string(what) + " failed (status " + std::to_string(db_status) + ")";
        return -1;
    }
    std::int32_t get_id() const {
        std::int32_t v;
        std::memcpy(&v, buf.data() + id_off, 4);
        return v;
    }
};

// ---- SQLite ----------------------------------------------------------------------------

class sqlite_peer : public peer {
public:
    sqlite_peer() {
        if (sqlite3_open(dir.file("rb.sqlite").c_str(), &db) != SQLITE_OK) {
            err = "sqlite open";
            return;
        }
        exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-" +
             std::to_string(CACHE_PAGES * 4) + ";");
        exec("CREATE TABLE item(id INTEGER NOT NULL, name TEXT NOT NULL, value INTEGER NOT NULL);"
             "CREATE UNIQUE INDEX item_id ON item(id);"
             "CREATE INDEX item_name ON item(name);"
             "CREATE TABLE link(owner INTEGER, seq INTEGER, member INTEGER, PRIMARY KEY(owner, "
             "seq)) WITHOUT ROWID;");
    }
    ~sqlite_peer() override { sqlite3_close(db); }

    long run(phase p) override {
        const dataset& d = data();
        exec("BEGIN");
        long n = step(p, d);
        exec("COMMIT");
        return n;
    }

private:
    scratch dir;
    sqlite3* db = nullptr;
    std::vector<std::int64_t> rowid;  // by id

    void exec(const std::string& sql) {
        char* msg = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK && err.empty())
            err = msg ? msg : "sqlite exec";
        sqlite3_free(msg);
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) err = sqlite3_errmsg(db);
        return s;
    }
    long fail(const char* what) {
        err = std::string(what) + ": " + sqlite3_errmsg(db);
        return -1;
    }

    long step(phase p, const dataset& d) {
        long n = 0;
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> s(nullptr, sqlite3_finalize);
        switch (p) {
        case INSERT:
            rowid.resize(static_cast<size_t>(d.n));
            s.reset(prepare("INSERT INTO item VALUES(?, ?, ?)"));
            for (std::int32_t id : d.insert_order) {
                sqlite3_bind_int(s.get(), 1, id);
                sqlite3_bind_text(s.get(), 2, d.name(id), -1, SQLITE_STATIC);
                sqlite3_bind_int(s.get(), 3, id ^ 0x5a5a);
                if (sqlite3_step(s.get()) != SQLITE_DONE) return fail("insert");
                sqlite3_reset(s.get());
                rowid[static_cast<size_t>(id)] = sqlite3_last_insert_rowid(db);
                ++n;
            }
            return n;
        case FIND_ID:
        case FIND_NAME:
            s.reset(prepare(p == FIND_ID ? "SELECT id, name, value FROM item WHERE id = ?"
                                         : "SELECT id, name, value FROM item WHERE name = ?"));
            for (std::int32_t id : d.lookup_order) {
                if (p == FIND_ID)
                    sqlite3_bind_int(s.get(), 1, id);
                else
                    sqlite3_bind_text(s.get(), 1, d.name(id), -1, SQLITE_STATIC);
                if (sqlite3_step(s.get()) != SQLITE_ROW || sqlite3_column_int(s.get(), 0) != id)
                    return fail("lookup");
                sqlite3_reset(s.get());
                ++n;
            }
            return n;
        case SCAN_ID:
        case SCAN_NAME:
            s.reset(prepare(p == SCAN_ID ? "SELECT id, name, value FROM item ORDER BY id"
                                         : "SELECT id, name, value FROM item ORDER BY name"));
            while (sqlite3_step(s.get()) == SQLITE_ROW) {
                benchmark::DoNotOptimize(sqlite3_column_int(s.get(), 0));
                benchmark::DoNotOptimize(sqlite3_column_text(s.get(), 1));
                ++n;
            }
            return n == d.n ? n : fail("scan count");
        case CONNECT: {
            // The owner's member count gives the next sequence number, as the
            // engine's set pointer does.
            std::vector<std::int64_t> count(OWNERS, 0);
            s.reset(prepare("INSERT INTO link VALUES(?, ?, ?)"));
            for (std::int32_t id : d.insert_order) {
                int o = static_cast<int>(n % OWNERS);
                sqlite3_bind_int(s.get(), 1, o);
                sqlite3_bind_int64(s.get(), 2, count[static_cast<size_t>(o)]++);
                sqlite3_bind_int64(s.get(), 3, rowid[static_cast<size_t>(id)]);
                if (sqlite3_step(s.get()) != SQLITE_DONE) return fail("link");
                sqlite3_reset(s.get());
                ++n;
            }
            return n;
        }
        case WALK:
            s.reset(prepare("SELECT member FROM link WHERE owner = ? ORDER BY seq"));
            for (int o = 0; o < OWNERS; ++o) {
                sqlite3_bind_int(s.get(), 1, o);
                while (sqlite3_step(s.get()) == SQLITE_ROW) {
                    benchmark::DoNotOptimize(sqlite3_column_int64(s.get(), 0));
                    ++n;
                }
                sqlite3_reset(s.get());
            }
            return n == d.n ? n : fail("walk count");
        default: return fail("phase");
        }
    }
};

// ---- LMDB --------------------------------------------------------------------------------

class lmdb_peer : public peer {
public:
    lmdb_peer() {
        if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, size_t{16} << 30) != 0 ||
            mdb_env_set_maxdbs(env, 4) != 0 ||
            mdb_env_open(env, dir.path.c_str(), MDB_NOSYNC, 0664) != 0) {
            err = "lmdb open";
            return;
        }
        MDB_txn* t = nullptr;
        if (mdb_txn_begin(env, nullptr, 0, &t) != 0 ||
            mdb_dbi_open(t, "item", MDB_CREATE, &items) != 0 ||
            mdb_dbi_open(t, "name", MDB_CREATE, &names) != 0 ||
            mdb_dbi_open(t, "link", MDB_CREATE, &links) != 0 || mdb_txn_commit(t) != 0)
            err = "lmdb tables";
    }
    ~lmdb_peer() override { mdb_env_close(env); }

    long run(phase p) override {
        const dataset& d = data();
        bool write = p == INSERT || p == CONNECT;
        MDB_txn* t = nullptr;
        if (mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &t) != 0) return fail("txn", -1);
        long n = step(p, d, t);
        if (n < 0) {
            mdb_txn_abort(t);
            return n;
        }
        if (write) {
            if (mdb_txn_commit(t) != 0) return fail("commit", -1);
        } else {
            mdb_txn_abort(t);
        }
        return n;
    }

private:
    scratch dir;
    MDB_env* env = nullptr;
    MDB_dbi items = 0, names = 0, links = 0;

    long fail(const char* what, int rc) {
        err = std::string(what) + ": " + (rc == -1 ? "" : mdb_strerror(rc));
        return -1;
    }
    // Big-endian keys so the byte order is the numeric order.
    static std::uint32_t be(std::uint32_t v) { return __builtin_bswap32(v); }

    long step(phase p, const dataset& d, MDB_txn* t) {
        long n = 0;
        int rc;
        switch (p) {
        case INSERT:
            for (std::int32_t id : d.insert_order) {
                item it{};
                it.id = id;
                std::memcpy(it.name, d.name(id), NAME_LEN);
                it.value = id ^ 0x5a5a;
                std::uint32_t k = be(static_cast<std::uint32_t>(id));
                MDB_val key{sizeof k, &k}, val{sizeof it, &it};
                if ((rc = mdb_put(t, items, &key, &val, MDB_NOOVERWRITE)) != 0)
                    return fail("put", rc);
                MDB_val nkey{std::strlen(d.name(id)), const_cast<char*>(d.name(id))},
                    nval{sizeof k, &k};
                if ((rc = mdb_put(t, names, &nkey, &nval, 0)) != 0) return fail("put name", rc);
                ++n;
            }
            return n;
        case FIND_ID:
        case FIND_NAME:
            for (std::int32_t id : d.lookup_order) {
                std::uint32_t k = be(static_cast<std::uint32_t>(id));
                MDB_val key{sizeof k, &k}, val{};
                if (p == FIND_NAME) {
                    MDB_val nkey{std::strlen(d.name(id)), const_cast<char*>(d.name(id))}, nval{};
                    if ((rc = mdb_get(t, names, &nkey, &nval)) != 0) return fail("get name", rc);
                    key = nval;
                }
                if ((rc = mdb_get(t, items, &key, &val)) != 0) return fail("get", rc);
                item it;
                std::memcpy(&it, val.mv_data, sizeof it);
                if (it.id != id) return fail("wrong record", -1);
                ++n;
            }
            return n;
        case SCAN_ID:
        case SCAN_NAME: {
            MDB_cursor* c = nullptr;
            if ((rc = mdb_cursor_open(t, p == SCAN_ID ? items : names, &c)) != 0)
                return fail("cursor", rc);
            MDB_val key, val;
            for (rc = mdb_cursor_get(c, &key, &val, MDB_FIRST); rc == 0;
                 rc = mdb_cursor_get(c, &key, &val, MDB_NEXT)) {
                if (p == SCAN_NAME) {
                    MDB_val ik = val;
                    if (mdb_get(t, items, &ik, &val) != 0) break;
                }
                item it;
                std::memcpy(&it, val.mv_data, sizeof it);
                benchmark::DoNotOptimize(it);
                ++n;
            }
            mdb_cursor_close(c);
            return n == d.n ? n : fail("scan count", -1);
        }
        case CONNECT: {
            std::vector<std::uint32_t> count(OWNERS, 0);
            for (std::int32_t id : d.insert_order) {
                auto o = static_cast<std::uint32_t>(n % OWNERS);
                std::uint32_t k[2] = {be(o), be(count[o]++)};
                std::uint32_t m = be(static_cast<std::uint32_t>(id));
                MDB_val key{sizeof k, k}, val{sizeof m, &m};
                if ((rc = mdb_put(t, links, &key, &val, 0)) != 0) return fail("put link", rc);
                ++n;
            }
            return n;
        }
        case WALK: {
            MDB_cursor* c = nullptr;
            if ((rc = mdb_cursor_open(t, links, &c)) != 0) return fail("cursor", rc);
            for (std::uint32_t o = 0; o < OWNERS; ++o) {
                std::uint32_t k[2] = {be(o), 0};
                MDB_val key{sizeof k, k}, val;
                for (rc = mdb_cursor_get(c, &key, &val, MDB_SET_RANGE);
                     rc == 0 && std::memcmp(key.mv_data, k, 4) == 0;
                     rc = mdb_cursor_get(c, &key, &val, MDB_NEXT)) {
                    benchmark::DoNotOptimize(val.mv_data);
                    ++n;
                }
            }
            mdb_cursor_close(c);
            return n == d.n ? n : fail("walk count", -1);
        }
        default: return fail("phase", -1);
        }
    }
};

// ---- Running ------------------------------------------------------------------------------

// One peer lives at a time; its phases run in order.
std::unique_ptr<peer>& current_peer(const std::string& name) {
    static std::string live;
    static std::unique_ptr<peer> p;
    if (live != name) {
        p.reset();
        live = name;
        if (name == "engine")
            p = std::make_unique<engine_peer>();
        else if (name == "sqlite")
            p = std::make_unique<sqlite_peer>();
        else if (name == "lmdb")
            p = std::make_unique<lmdb_peer>();
    }
    return p;
}

void BM_Phase(benchmark::State& state, const std::string& name, phase ph) {
    data();
    auto& p = current_peer(name);
    if (!p->err.empty()) {
        state.SkipWithError(p->err.c_str());
        return;
    }
    // Earlier phases this run skipped (a filter) are run untimed first.
    while (p->done < ph) {
        if (p->run(static_cast<phase>(p->done)) < 0) {
            state.SkipWithError(p->err.c_str());
            return;
        }
        ++p->done;
    }
    if (p->done > ph) {
        state.SkipWithError("phase already run");
        return;
    }
    // RB_WALK_REPEAT=k walks (RB_SCAN_REPEAT=k scans) k times more, untimed,
    // before the timed run: for profilers, which see the whole run.
    const char* repeat = ph == WALK                         ? std::getenv("RB_WALK_REPEAT")
                         : ph == SCAN_ID || ph == SCAN_NAME ? std::getenv("RB_SCAN_REPEAT")
                                                            : nullptr;
    if (repeat != nullptr)
        for (long k = std::atol(repeat); k > 0; --k)
            if (p->run(ph) < 0) {
                state.SkipWithError(p->err.c_str());
                return;
            }
    long ops = 0;
    for (auto _ : state) {
        ops = p->run(ph);
        if (ops < 0) {
            state.SkipWithError(p->err.c_str());
            return;
        }
    }
    ++p->done;
    state.counters["ops_per_s"] =
        benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
    if (name == "engine" && ph == WALK)
        walk_floor_ops() = static_cast<engine_peer&>(*p).walk_floor();
    if (name == "engine" && ph == SCAN_ID)
        scan_floor_ops() = static_cast<engine_peer&>(*p).scan_floor();
}

// Keeps each phase's operations per second for the table printed at the end.
class table_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            std::string n = r.benchmark_name();
            auto slash = n.find('/');
            if (slash == std::string::npos || n.compare(0, 3, "BM_") != 0) continue;
            std::string who = n.substr(3, slash - 3);
            std::string ph = n.substr(slash + 1, n.find('/', slash + 1) - slash - 1);
            auto it = r.counters.find("ops_per_s");
            for (int i = 0; i < PHASES && it != r.counters.end(); ++i)
                if (ph == phase_name[i]) results()[who][static_cast<size_t>(i)] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void print_table() {
    auto& r = results();
    if (!r.count("engine")) return;
    std::printf("\n%d records; operations per second (ratio: this engine / peer)\n", data().n);
    std::printf("%-10s %14s %14s %14s %10s %10s\n", "phase", "engine", "sqlite", "lmdb",
                "vs sqlite", "vs lmdb");
    for (int i = 0; i < PHASES; ++i) {
        auto v = [&](const char* who) {
            return r.count(who) ? r[who][static_cast<size_t>(i)] : 0.0;
        };
        double e = v("engine"), s = v("sqlite"), l = v("lmdb");
        std::printf("%-10s %14.0f %14.0f %14.0f %10.2f %10.2f\n", phase_name[i], e, s, l,
                    s > 0 ? e / s : 0.0, l > 0 ? e / l : 0.0);
    }
    double f = walk_floor_ops(), w = r["engine"][WALK];
    if (f > 0 && w > 0)
        std::printf("walk floor: %.0f dependent reads per second of the members' slots in walk\n"
                    "order, nothing else; this engine's walk runs at %.2f of it\n",
                    f, w / f);
    double sf = scan_floor_ops(), sc = r["engine"][SCAN_ID];
    if (sf > 0 && sc > 0)
        std::printf("scan_id floor: %.0f reads per second of the records' slots in key order,\n"
                    "nothing else; this engine's scan_id runs at %.2f of it\n",
                    sf, sc / sf);
}

void register_all() {
    for (const char* who : {"engine", "sqlite", "lmdb"})
        for (int i = 0; i < PHASES; ++i)
            benchmark::RegisterBenchmark((std::string("BM_") + who + "/" + phase_name[i]).c_str(),
                                         BM_Phase, std::string(who), static_cast<phase>(i))
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    table_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    current_peer("");  // the last peer closes before the table
    print_table();
    benchmark::Shutdown();
    return 0;
}
