// Load and dump throughput on a generated dump file set, against SQLite,
// in one run.
//
// The set: a qib grown through the public calls in the proportions of a
// source repository (file elements with their file status, main branches
// and versions in containers, sub-branches, label types applied to the
// latest versions, integer and string attribute values, modification
// events, hyperlinks between elements, directories cataloguing them), then
// dumped with db_dump_open/more/close.  That qib is made once per size, in
// a process of its own, before anything is timed.
//
// qibdb: the set loaded into a new database opened as the loader program
// opens it (db_load_open/more/close up to the database's close), then that
// database dumped back into a new set (open, db_dump_open/more/close,
// close; the dump syncs its files).
// sqlite: the same files read and every record and string inserted as one
// row (kind, its oids as blobs, its numbers as integers, the rest as text)
// with one prepared statement in one transaction (WAL,
// synchronous=NORMAL), then every row read back in order and written out
// as the text of the set (the files synced); the copy must equal the
// original byte for byte.
//
// Each side runs in a child process of its own, so its peak memory (max
// RSS, from wait4) is its alone; the parent stays small.  Rates: records
// (of the pass files) and megabytes (of the four files) per second.
//
//   lib_db_load_bench   (records: LOAD_BENCH_RECORDS, default 100000; the
//                        run also takes a tenth of it; LOAD_BENCH_KEEP=dir
//                        keeps each generated set in dir/set-<records>)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "db/db.h"
#include "db/db_admin.h"
#include "db/db_dump.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "db_bench.h"
#include "dump/run/dump.h"
#include "ks/credutl_sid.h"
#include "load/run/load.h"
#include "qib_gen.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// ---- Sizes of a set --------------------------------------------------------------------

constexpr const char* PASS_FILES[] = {"pass1_dump_file", "pass2_dump_file", "pass3_dump_file"};
constexpr const char* STRING_FILE = "string_dump_file";

struct set_size {
    long records = 0;  // of the pass files
    double bytes = 0;  // of the four files
};

set_size size_of(const std::string& dir) {
    set_size s;
    for (const char* name : PASS_FILES) {
        std::FILE* f = std::fopen((dir + "/" + name).c_str(), "r");
        if (f == nullptr) continue;
        int c = 0, prev = '\n';
        while ((c = getc_unlocked(f)) != EOF) {
            if (c == '[' && prev == '\n') ++s.records;
            prev = c;
            ++s.bytes;
        }
        std::fclose(f);
    }
    struct stat st {};
    if (::stat((dir + "/" + STRING_FILE).c_str(), &st) == 0)
        s.bytes += static_cast<double>(st.st_size);
    return s;
}

// ---- The sides, each in a child process -----------------------------------------------

// What a side's child sends back through its pipe.
struct side_result {
    int ok = 0;
    char err[200] = "";
    double load_s = 0;
    double dump_s = 0;
    long out_records = 0;
    double out_bytes = 0;
    double db_bytes = 0;  // the loaded database's files
};

// Bytes of the regular files under a folder.
double dir_bytes(const std::string& dir) {
    double n = 0;
    std::error_code ec;
    for (const auto& e : db_bench::fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file(ec)) n += static_cast<double>(e.file_size(ec));
    return n;
}

side_result failed(const std::string& what) {
    side_result r;
    std::snprintf(r.err, sizeof r.err, "%s", what.c_str());
    return r;
}

side_result run_qibdb(const std::string& set) {
    db_bench::qib_db q{"", DB_SCHEMA_80, db_bench::open_mode::load};
    if (!q.err.empty()) return failed(q.err);
    db_bench::scratch out;
    side_result r;
    const auto t0 = clock_type::now();
    int dumped = 0;
    std::uint32_t token = 0;
    if (db_load_open(q.h, set.c_str(), DB_SCHEMA_80, &dumped, &token) != DB_OK)
        return failed("db_load_open");
    for (int done = 0; done == 0;) {
        char text[1024];
        if (db_load_more(q.h, token, sizeof text, text, &done) != DB_OK)
            return failed("db_load_more");
    }
    if (db_load_close(q.h, &token) != DB_OK) return failed("db_load_close");
    const int closed = db_close_db(q.h);
    q.h = nullptr;
    if (closed != DB_OK) return failed("db_close_db after the load");
    r.load_s = seconds_since(t0);
    r.db_bytes = dir_bytes(q.db_dir());

    const auto t1 = clock_type::now();
    db_handle* h = nullptr;
    if (db_open_db_skip_host_check("bench", q.db_dir().c_str(), DB_INTENT_READ, 9, &h) != DB_OK)
        return failed("cannot reopen the loaded database");
    const bool dumped_ok = db_bench::dump_into(h, out.path.string());
    db_close_db(h);
    if (!dumped_ok) return failed("the dump of the loaded database");
    r.dump_s = seconds_since(t1);

    const set_size s = size_of(out.path.string());
    r.out_records = s.records;
    r.out_bytes = s.bytes;
    r.ok = 1;
    return r;
}

// The SQLite side's rows: one per record of a pass file (pass 1 to 3) and
// one per text of the string file (pass 0, its offset in n1).  A record's
// leading fields go into the columns of their kind (oids o1..o3 as 16
// bytes, numbers n1..n6) while there is room; shape says how many did and
// which of them were oids; the fields after them stay text in `rest`.
constexpr int OIDS = 3, NUMS = 6;

struct sqlite_loader {
    db_bench::sqlite_db& s;
    sqlite3_stmt* insert = nullptr;
    std::int64_t seq = 0;

    explicit sqlite_loader(db_bench::sqlite_db& db) : s(db) {
        s.prepare(&insert, "INSERT INTO rec VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)");
    }

    bool step() {
        const bool ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);
        return ok;
    }

    static bool is_num(const char* t, std::size_t n) {
        if (n == 0 || n > 16 || (n > 1 && t[0] == '0')) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (!((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'a' && t[i] <= 'f'))) return false;
        return true;
    }

    // One record line (without its line feed) of pass p.
    bool record(int p, char* line, std::size_t len) {
        if (len < 4 || std::strncmp(line, "[ ", 2) != 0 || std::strcmp(line + len - 2, " ]") != 0)
            return false;
        line[len - 2] = '\0';
        char* save = nullptr;
        char* tok = strtok_r(line + 2, " ", &save);
        if (tok == nullptr) return false;
        sqlite3_bind_int(insert, 1, p);
        sqlite3_bind_int64(insert, 2, std::strtoll(tok, nullptr, 16));
        int oids = 0, nums = 0, fixed = 0, mask = 0;
        unsigned char blob[OIDS][16];
        while ((tok = strtok_r(nullptr, " ", &save)) != nullptr) {
            const std::size_t n = std::strlen(tok);
            tbs_uuid_t u{};
            char again[TBS_UUID_STR_SIZE];
            if (oids < OIDS && load_parse_oid_text(tok, &u) &&
                std::strcmp(uuid_to_text(&u, again), tok) == 0) {
                std::memcpy(blob[oids], &u, 16);
                sqlite3_bind_blob(insert, 4 + oids, blob[oids], 16, SQLITE_TRANSIENT);
                mask |= 1 << fixed;
                ++oids;
            } else if (nums < NUMS && is_num(tok, n)) {
                sqlite3_bind_int64(insert, 7 + nums,
                                   static_cast<sqlite3_int64>(std::strtoull(tok, nullptr, 16)));
                ++nums;
            } else {
                // This field and all after it as they stand.
                if (save != nullptr && *save != '\0') tok[n] = ' ';
                sqlite3_bind_blob(insert, 13, tok, static_cast<int>(std::strlen(tok)),
                                  SQLITE_TRANSIENT);
                break;
            }
            ++fixed;
        }
        sqlite3_bind_int(insert, 3, (fixed << 16) | mask);
        return step();
    }

    bool pass_file(int p, const std::string& path) {
        std::FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) return p == 3;  // pass 3 only from format 39
        char* line = nullptr;
        std::size_t cap = 0;
        ssize_t n = 0;
        bool ok = true;
        while (ok && (n = getline(&line, &cap, f)) > 0) {
            if (line[n - 1] == '\n') line[--n] = '\0';
            ok = record(p, line, static_cast<std::size_t>(n));
        }
        std::free(line);
        std::fclose(f);
        return ok;
    }

    bool string_file(const std::string& path) {
        std::FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) return false;
        std::string text;
        std::int64_t offset = 0;
        bool ok = true;
        int c = 0;
        while (ok && (c = getc_unlocked(f)) != EOF) {
            if (c != '\0') {
                text += static_cast<char>(c);
                continue;
            }
            sqlite3_bind_int(insert, 1, 0);
            sqlite3_bind_int(insert, 2, 0);
            sqlite3_bind_int64(insert, 7, offset);
            sqlite3_bind_blob(insert, 13, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
            ok = step();
            offset += static_cast<std::int64_t>(text.size()) + 1;
            text.clear();
        }
        std::fclose(f);
        return ok && text.empty();
    }
};

// Every row back in order as the text of the set in dir; false when a
// file cannot be written.
bool sqlite_unload(db_bench::sqlite_db& s, const std::string& dir) {
    std::FILE* files[4] = {};
    files[0] = std::fopen((dir + "/" + STRING_FILE).c_str(), "w");
    for (int p = 1; p <= 3; ++p)
        files[p] = std::fopen((dir + "/" + PASS_FILES[p - 1]).c_str(), "w");
    sqlite3_stmt* sel = nullptr;
    s.prepare(&sel, "SELECT pass, kind, shape, o1, o2, o3, n1, n2, n3, n4, n5, n6, rest FROM rec "
                    "ORDER BY rowid");
    bool ok = sel != nullptr;
    bool used[4] = {};
    while (ok && sqlite3_step(sel) == SQLITE_ROW) {
        const int p = sqlite3_column_int(sel, 0);
        std::FILE* f = files[p];
        used[p] = true;
        const auto* rest = static_cast<const char*>(sqlite3_column_blob(sel, 12));
        const int rest_len = sqlite3_column_bytes(sel, 12);
        if (p == 0) {
            if (rest_len > 0) fwrite_unlocked(rest, 1, static_cast<std::size_t>(rest_len), f);
            putc_unlocked('\0', f);
            continue;
        }
        std::fprintf(f, "[ %llx", static_cast<unsigned long long>(sqlite3_column_int64(sel, 1)));
        const int shape = sqlite3_column_int(sel, 2);
        int oids = 0, nums = 0;
        for (int k = 0; k < (shape >> 16); ++k) {
            if ((shape & (1 << k)) != 0) {
                tbs_uuid_t u{};
                std::memcpy(&u, sqlite3_column_blob(sel, 3 + oids++), 16);
                char text[TBS_UUID_STR_SIZE];
                std::fprintf(f, " %s", uuid_to_text(&u, text));
            } else {
                std::fprintf(
                    f, " %llx",
                    static_cast<unsigned long long>(sqlite3_column_int64(sel, 6 + nums++)));
            }
        }
        if (rest_len > 0) {
            putc_unlocked(' ', f);
            fwrite_unlocked(rest, 1, static_cast<std::size_t>(rest_len), f);
        }
        fputs_unlocked(" ]\n", f);
    }
    sqlite3_finalize(sel);
    for (int p = 0; p < 4; ++p) {
        if (files[p] == nullptr) {
            ok = false;
            continue;
        }
        ok = std::fflush(files[p]) == 0 && ::fsync(fileno(files[p])) == 0 && ok;
        std::fclose(files[p]);
        if (!used[p] && p == 3) std::remove((dir + "/" + PASS_FILES[2]).c_str());
    }
    return ok;
}

bool same_bytes(const std::string& a, const std::string& b) {
    std::FILE* fa = std::fopen(a.c_str(), "r");
    std::FILE* fb = std::fopen(b.c_str(), "r");
    bool same = (fa == nullptr) == (fb == nullptr);
    if (fa != nullptr && fb != nullptr) {
        int ca = 0, cb = 0;
        do {
            ca = getc_unlocked(fa);
            cb = getc_unlocked(fb);
        } while (ca == cb && ca != EOF);
        same = ca == cb;
    }
    if (fa != nullptr) std::fclose(fa);
    if (fb != nullptr) std::fclose(fb);
    return same;
}

side_result run_sqlite(const std::string& set) {
    db_bench::sqlite_db s{"load.sqlite"};
    s.exec("PRAGMA journal_mode=WAL");
    s.exec("PRAGMA synchronous=NORMAL");
    s.exec("CREATE TABLE rec(pass INTEGER, kind INTEGER, shape INTEGER, o1 BLOB, o2 BLOB, o3 BLOB,"
           " n1 INTEGER, n2 INTEGER, n3 INTEGER, n4 INTEGER, n5 INTEGER, n6 INTEGER, rest BLOB)");
    if (!s.err.empty()) return failed(s.err);
    side_result r;
    const auto t0 = clock_type::now();
    {
        sqlite_loader ld(s);
        bool ok = s.exec("BEGIN") && ld.string_file(set + "/" + STRING_FILE);
        for (int p = 1; ok && p <= 3; ++p) ok = ld.pass_file(p, set + "/" + PASS_FILES[p - 1]);
        ok = ok && s.exec("COMMIT");
        sqlite3_finalize(ld.insert);
        if (!ok) return failed(s.err.empty() ? "the SQLite load" : s.err);
    }
    r.load_s = seconds_since(t0);
    // Its size as a user keeps it: the log folded into the database file.
    s.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    r.db_bytes = dir_bytes(s.folder());

    db_bench::scratch out;
    const auto t1 = clock_type::now();
    if (!sqlite_unload(s, out.path.string())) return failed("the SQLite unload");
    r.dump_s = seconds_since(t1);
    for (const char* name : {PASS_FILES[0], PASS_FILES[1], PASS_FILES[2], STRING_FILE}) {
        if (!same_bytes(set + "/" + name, out.file(name)))
            return failed(std::string("the SQLite copy differs in ") + name);
    }
    const set_size sz = size_of(out.path.string());
    r.out_records = sz.records;
    r.out_bytes = sz.bytes;
    r.ok = 1;
    return r;
}

// Runs side(set) in a child process: its result, with its max RSS in KiB.
template <class Side>
side_result in_child(Side side, const std::string& set, long* max_rss_kib) {
    int fds[2];
    if (::pipe(fds) != 0) return failed("pipe");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return failed("fork");
    if (pid == 0) {
        ::close(fds[0]);
        const side_result r = side(set);
        const ssize_t n = ::write(fds[1], &r, sizeof r);
        std::fflush(nullptr);
        ::_exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    ::close(fds[1]);
    side_result r;
    std::size_t got = 0;
    while (got < sizeof r) {
        const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    *max_rss_kib = ru.ru_maxrss;
    if (got != sizeof r) return failed("the side's process ended without its result");
    return r;
}

// ---- The sets and the runs --------------------------------------------------------------

long full_records() {
    return db_bench::env_count("LOAD_BENCH_RECORDS", 10000, 100000);
}

struct generated {
    db_bench::scratch dir;
    std::string err;
    set_size size;
    double seconds = 0;
};

// The set of about `records` records, made on first use in a child.
generated& set_of(long records) {
    static std::map<long, std::unique_ptr<generated>> sets;
    auto& g = sets[records];
    if (g) return *g;
    g = std::make_unique<generated>();
    const auto t0 = clock_type::now();
    long rss = 0;
    const side_result r = in_child(
        [records](const std::string& dir) {
            db_bench::qib_db q{""};
            if (!q.err.empty()) return failed(q.err);
            db_bench::generator gen(q.h);
            if (!gen.run(records)) return failed(gen.err);
            if (!db_bench::dump_into(q.h, dir)) return failed("the dump of the generated qib");
            side_result ok;
            ok.ok = 1;
            return ok;
        },
        g->dir.path.string(), &rss);
    g->seconds = seconds_since(t0);
    if (r.ok == 0) g->err = r.err;
    g->size = size_of(g->dir.path.string());
    // LOAD_BENCH_KEEP=dir keeps a copy of each set as dir/set-<records>,
    // for timing the loader program on it.
    if (const char* keep = std::getenv("LOAD_BENCH_KEEP"); keep != nullptr && r.ok != 0) {
        std::error_code ec;
        const db_bench::fs::path to = db_bench::fs::path(keep) / ("set-" + std::to_string(records));
        db_bench::fs::create_directories(to, ec);
        db_bench::fs::copy(g->dir.path, to, db_bench::fs::copy_options::overwrite_existing | db_bench::fs::copy_options::recursive, ec);
        if (ec) std::fprintf(stderr, "cannot keep the set in %s: %s\n", to.c_str(), ec.message().c_str());
    }
    return *g;
}

struct figures {
    set_size in;
    side_result r;
    long max_rss_kib = 0;
};

std::map<std::string, std::map<long, figures>> results;  // peer -> records asked -> figures

void BM_side(benchmark::State& state, std::string who, long records) {
    generated& g = set_of(records);
    if (!g.err.empty()) {
        state.SkipWithError(g.err.c_str());
        return;
    }
    figures f;
    f.in = g.size;
    for (auto _ : state) {
        f.r = who == "qibdb" ? in_child(run_qibdb, g.dir.path.string(), &f.max_rss_kib)
                             : in_child(run_sqlite, g.dir.path.string(), &f.max_rss_kib);
        if (f.r.ok == 0) {
            state.SkipWithError(f.r.err);
            return;
        }
        state.SetIterationTime(f.r.load_s + f.r.dump_s);
    }
    const double mb = 1024.0 * 1024.0;
    state.counters["load_rec_s"] = static_cast<double>(f.in.records) / f.r.load_s;
    state.counters["load_MB_s"] = f.in.bytes / mb / f.r.load_s;
    state.counters["dump_rec_s"] = static_cast<double>(f.r.out_records) / f.r.dump_s;
    state.counters["dump_MB_s"] = f.r.out_bytes / mb / f.r.dump_s;
    state.counters["maxrss_MB"] = static_cast<double>(f.max_rss_kib) / 1024.0;
    results[who][records] = f;
}

double ratio(double a, double b) {
    return b > 0 ? a / b : 0.0;
}

void print_tables(const std::vector<long>& sizes) {
    const double mb = 1024.0 * 1024.0;
    for (long n : sizes) {
        if (results["qibdb"].count(n) == 0 && results["sqlite"].count(n) == 0) continue;
        generated& g = set_of(n);
        std::printf("\nset of %ld records asked: %ld records, %.1f MB, generated in %.1f s\n", n,
                    g.size.records, g.size.bytes / mb, g.seconds);
    }
    const auto have = [](long n) {
        return results["qibdb"].count(n) != 0 && results["sqlite"].count(n) != 0;
    };
    // One table of rates: what(figures) gives the records, the bytes and
    // the seconds of the phase.
    const auto rates = [&](const char* title, auto what) {
        std::printf("\n%-10s %12s %12s %7s %9s %9s %7s   (%s)\n", "records", "qibdb rec/s",
                    "sqlite rec/s", "ratio", "qibdb MB/s", "sqlite MB/s", "ratio", title);
        for (long n : sizes) {
            if (!have(n)) continue;
            const auto [qn, qb, qs] = what(results["qibdb"][n]);
            const auto [sn, sb, ss] = what(results["sqlite"][n]);
            const double qr = qn / qs, sr = sn / ss, qm = qb / mb / qs, sm = sb / mb / ss;
            std::printf("%-10ld %12.0f %12.0f %7.2f %9.1f %9.1f %7.2f\n",
                        results["qibdb"][n].in.records, qr, sr, ratio(qr, sr), qm, sm,
                        ratio(qm, sm));
        }
    };
    rates("load: the set into a new database", [](const figures& f) {
        return std::tuple{static_cast<double>(f.in.records), f.in.bytes, f.r.load_s};
    });
    rates("dump: the database back into a set", [](const figures& f) {
        return std::tuple{static_cast<double>(f.r.out_records), f.r.out_bytes, f.r.dump_s};
    });
    struct rusage self {};
    ::getrusage(RUSAGE_SELF, &self);
    std::printf("\n%-10s %12s %12s %7s   (peak memory of each side's process, MB; the parent "
                "they fork from: %.1f MB)\n",
                "records", "qibdb", "sqlite", "ratio", static_cast<double>(self.ru_maxrss) / 1024);
    for (long n : sizes) {
        if (!have(n)) continue;
        const double q = results["qibdb"][n].max_rss_kib / 1024.0;
        const double s = results["sqlite"][n].max_rss_kib / 1024.0;
        std::printf("%-10ld %12.1f %12.1f %7.2f\n", results["qibdb"][n].in.records, q, s,
                    ratio(q, s));
    }
    std::printf("\n%-10s %9s %9s %7s %9s %7s   (size of the loaded database, MB, and its "
                "ratio to the dump)\n",
                "records", "dump", "qibdb", "/dump", "sqlite", "/dump");
    for (long n : sizes) {
        if (!have(n)) continue;
        const figures& q = results["qibdb"][n];
        const double d = q.in.bytes, qb = q.r.db_bytes, sb = results["sqlite"][n].r.db_bytes;
        std::printf("%-10ld %9.1f %9.1f %7.2f %9.1f %7.2f\n", q.in.records, d / mb, qb / mb,
                    ratio(qb, d), sb / mb, ratio(sb, d));
    }
    std::printf("(ratios: object database / SQLite; rates above 1 and memory below 1 favour the "
                "object database)\n");
}

}  // namespace

int main(int argc, char** argv) {
    const long full = full_records();
    const std::vector<long> sizes = {full / 10, full};
    for (long n : sizes) {
        for (const char* who : {"qibdb", "sqlite"}) {
            benchmark::RegisterBenchmark(
                (std::string("BM_") + who + "/load+dump/" + std::to_string(n)).c_str(), BM_side,
                std::string(who), n)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    print_tables(sizes);
    benchmark::Shutdown();
    return 0;
}
