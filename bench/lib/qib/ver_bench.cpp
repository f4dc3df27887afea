// Details (element, branch, number) of 10,000 versions per second of
// ver_get_details in its batches, beside the same reads one version at a
// time through ver_get_elem, ver_get_branch and ver_get_ver_num, and the
// bare database batch call db_ver_get_details, 100 versions a call, in one
// read transaction.
//
// Cleartexts of a 1 MiB version per second: one found by its existence
// test, one built each pass by a type manager of the benchmark's own that
// copies the source into the temporary container (then published), beside
// a plain copy of the same bytes into a new file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/db_obj.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/pool.h"
#include "qib/tsop.h"
#include "qib/ver.h"
#include "qib_bench.h"
#include "ratio_report.h"

namespace {

constexpr int versions = 10000;
constexpr std::size_t cltxt_bytes = 1 << 20;

// A plain copy of one file into a new one, as cp makes it.
bool copy_file(const char* from, const char* to, int flags) {
    const int in = ::open(from, O_RDONLY);
    if (in < 0) return false;
    const int out = ::open(to, O_WRONLY | O_CREAT | flags, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    static char block[64 * 1024];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, block, sizeof block);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (::write(out, block, static_cast<std::size_t>(n)) != n) {
            ok = false;
            break;
        }
    }
    ::close(in);
    return ::close(out) == 0 && ok;
}

std::string pool_dir(qibinfo* qibh, tbs_dbid_t pool) {
    char dir[1024] = "";
    return pool_get_pname(qibh, pool, 0, sizeof dir, dir) == 0 ? dir : "";
}

}  // namespace

// The benchmark's type manager: it copies the source into the temporary
// container; the pool steps make, publish and delete containers in the
// pool's directory.
tbs_status_t tsop_find_mgr_name(qibinfo*, tbs_dbid_t, std::size_t size, char* buf,
                                int* whole_copy) {
    *whole_copy = 0;
    std::snprintf(buf, size, "%s", "text_file_delta");
    return TBS_STATUS_OK;
}

tbs_status_t tsop_construct_ver_prep(qibinfo* qibh, tbs_dbid_t, tbs_dbid_t pool,
                                     const tbs_oid_t* oid, const tbs_fstat_db_t*, int* wc,
                                     int name_size, char* mgr, int pname_size, char* tmp) {
    *wc = 0;
    std::snprintf(mgr, static_cast<std::size_t>(name_size), "%s", "text_file_delta");
    char leaf[256] = "";
    if (pool_gen_tmp_container_leafname(sizeof leaf, leaf) != 0 ||
        pool_gen_pname_in_pool(qibh, pool, oid, leaf, 0, pname_size, tmp) != 0)
        return TBS_ST_ERROR;
    const std::filesystem::path full = std::filesystem::path(pool_dir(qibh, pool)) / tmp;
    std::filesystem::create_directories(full.parent_path());
    const int fd = ::open(full.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) return TBS_ST_ERROR;
    ::close(fd);
    return TBS_STATUS_OK;
}

tbs_status_t tsop_get_use_src_cont(qibinfo*, tbs_dbid_t, tbs_dbid_t, int, int* use) {
    *use = 0;
    return TBS_STATUS_OK;
}

tbs_status_t tsop_construct_ver_cleanup(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t*,
                                        const char* tmp, const char* final_name) {
    const std::string dir = pool_dir(qibh, pool);
    if (final_name != nullptr && final_name[0] != '\0' &&
        ::link((dir + "/" + tmp).c_str(), (dir + "/" + final_name).c_str()) != 0 &&
        errno != EEXIST)
        return TBS_ST_ERROR;
    if (tmp != nullptr && tmp[0] != '\0') ::unlink((dir + "/" + tmp).c_str());
    return TBS_STATUS_OK;
}

tbs_status_t tsop_construct_ver_invoke(const char*, const char* src_dir, const char* src_name,
                                       const char* tgt_dir, const char* tgt_name,
                                       const tbs_oid_t*, int* use_src) {
    *use_src = 0;
    const std::string src = src_name != nullptr ? std::string(src_dir) + "/" + src_name : src_dir;
    const std::string tgt = tgt_name != nullptr ? std::string(tgt_dir) + "/" + tgt_name : tgt_dir;
    // The temporary container is new and empty: written as it is, not
    // truncated (a truncated file's close starts its writeback at once).
    return copy_file(src.c_str(), tgt.c_str(), 0) ? TBS_STATUS_OK : TBS_ST_ERROR;
}

namespace {

struct tree {
    tbs_dbid_t elem = 0, main = 0;
    std::vector<tbs_dbid_t> vers;
    tbs_dbid_t text_ver = 0, cltxt_pool = 0;
};
tree made;

bool build(db_handle* h) {
    std::uint32_t serial = 0x30000;
    auto create = [&](qib_mtype_t mtype, const std::string& name, tbs_dbid_t type) {
        const tbs_oid_t oid = qib_bench::id_n(++serial, 6);
        tbs_dbid_t d = 0;
        return db_obj_create(h, &oid, mtype, name.c_str(), type, 0, nullptr, &d) == DB_OK ? d : 0;
    };
    const tbs_dbid_t main_t = create(14, "main", 0);
    made.elem = create(5, "f.c", 0);
    made.main = create(11, "", main_t);
    if (db_elem_sprout_main_branch(h, made.elem, made.main) != DB_OK) return false;
    for (int i = 0; i < versions; ++i) {
        const tbs_dbid_t v = create(8, "", 0);
        const tbs_timeval_t t{100 + i, 0};
        if (v == 0 || db_branch_add_ver(h, made.main, v, &t) != DB_OK) return false;
        made.vers.push_back(v);
    }
    // An element of its own with pools of the three kinds and one version
    // with a source container.
    const tbs_dbid_t text_t = create(13, "text_file", 0);
    const tbs_dbid_t text_elem = create(5, "big.txt", text_t);
    const tbs_dbid_t text_main = create(11, "", main_t);
    if (db_elem_sprout_main_branch(h, text_elem, text_main) != DB_OK) return false;
    made.text_ver = create(8, "", 0);
    const tbs_timeval_t t{50, 0};
    if (db_branch_add_ver(h, text_main, made.text_ver, &t) != DB_OK) return false;
    tbs_dbid_t pools[4] = {0, create(12, "src", 0), create(12, "dop", 0), create(12, "clt", 0)};
    for (int kind = 1; kind <= 3; ++kind) {
        qib_pool_info_t info{};
        info.kind = kind;
        info.text = const_cast<char*>("");
        if (db_pool_set_info(h, pools[kind], &info) != DB_OK) return false;
    }
    made.cltxt_pool = pools[3];
    tbs_dbid_t cont = 0;
    return db_elem_set_info(h, text_elem, pools, 4) == DB_OK &&
           db_container_create(h, "1/2/big", &cont) == DB_OK &&
           db_ver_set_container(h, made.text_ver, cont) == DB_OK;
}

qib_bench::qib& shared_qib() {
    static qib_bench::qib q(1, DB_SCHEMA_80, false,
                            [](db_handle* h, const std::vector<tbs_dbid_t>&) { return build(h); });
    return q;
}

std::vector<tbs_dbid_t> elems(versions), branches(versions);
std::vector<qib_ver_num_t> nums(versions);

bool answered() {
    for (int i = 0; i < versions; ++i)
        if (elems[i] != made.elem || branches[i] != made.main ||
            nums[i] != static_cast<qib_ver_num_t>(i))
            return false;
    return true;
}

template <class F>
void run(benchmark::State& state, F&& read) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    for (auto _ : state) {
        if (!read(q.h) || !answered()) {
            state.SkipWithError("read");
            return;
        }
    }
    state.counters["versions/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * versions, benchmark::Counter::kIsRate);
}

void BM_ver_get_details(benchmark::State& state) {
    run(state, [](qibinfo* h) {
        return ver_get_details(h, versions, made.vers.data(), elems.data(), branches.data(),
                               nums.data()) == 0;
    });
}

// The caches would answer the element and branch from memory after the
// first pass; they are flushed each pass so that every read reaches the
// database, as a fresh process's would.
void BM_one_at_a_time(benchmark::State& state) {
    run(state, [](qibinfo* h) {
        if (map_all_cache_action(h, QIB_CACHE_FLUSH, 0) != 0) return false;
        for (int i = 0; i < versions; ++i)
            if (ver_get_elem(h, made.vers[i], &elems[i]) != 0 ||
                ver_get_branch(h, made.vers[i], &branches[i]) != 0 ||
                ver_get_ver_num(h, made.vers[i], &nums[i]) != 0)
                return false;
        return true;
    });
}

void BM_db_ver_get_details(benchmark::State& state) {
    run(state, [](qibinfo* h) {
        db_handle* dbh = nullptr;
        if (map_get_dbh(h, 1, 0, &dbh) != 0 || dbh == nullptr) return false;
        if (db_start_trans(dbh, DB_TRANS_READ, DB_AREA_OBJECTS) != DB_OK) return false;
        bool ok = true;
        for (int at = 0; ok && at < versions;) {
            int done = 0;
            // The call checks every entry it is given, handled or not: it is
            // given the 100 it handles, as ver_get_details gives them.
            const int n = std::min(VER_DETAILS_BATCH, versions - at);
            ok = db_ver_get_details(dbh, made.vers.data() + at, n, elems.data() + at,
                                    branches.data() + at,
                                    reinterpret_cast<std::int32_t*>(nums.data() + at),
                                    &done) == DB_OK &&
                 done > 0;
            at += done;
        }
        db_end_trans(dbh);
        return ok;
    });
}

// The source container on disk, and the cleartext's permanent name.
struct cltxt_files {
    std::string source, cleartext;
};
const cltxt_files* cltxt_ready(qibinfo* h) {
    static cltxt_files files;
    if (!files.source.empty()) return &files;
    const char* stg = nullptr;
    if (map_get_stg_pname(h, &stg) != 0) return nullptr;
    files.source = std::string(stg) + "/s/src/1/2/big";
    std::filesystem::create_directories(std::string(stg) + "/s/src/1/2");
    std::filesystem::create_directories(std::string(stg) + "/c/clt");
    std::ofstream out(files.source, std::ios::binary);
    std::string line = "a line of the version's text, as a source file holds it\n";
    for (std::size_t n = 0; n < cltxt_bytes; n += line.size()) out << line;
    out.close();
    char buf[1024] = "";
    if (ver_get_data_pname(h, made.text_ver, nullptr, 0, 0, sizeof buf, buf) != 0) return nullptr;
    files.cleartext = buf;
    return &files;
}

template <class F>
void run_cltxt(benchmark::State& state, F&& pass) {
    qib_bench::qib& q = shared_qib();
    if (!qib_bench::ready(state, q)) return;
    const cltxt_files* files = cltxt_ready(q.h);
    if (files == nullptr) {
        state.SkipWithError("setup");
        return;
    }
    for (auto _ : state) {
        if (!pass(state, q.h, *files)) {
            state.SkipWithError("pass");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cltxt_bytes));
}

bool got_cleartext(qibinfo* h, const cltxt_files& files) {
    char buf[1024] = "";
    return ver_get_data(h, made.text_ver, 0, sizeof buf, buf) == 0 && files.cleartext == buf;
}

void BM_cltxt_found(benchmark::State& state) {
    run_cltxt(state, [](benchmark::State&, qibinfo* h, const cltxt_files& files) {
        if (!std::filesystem::exists(files.cleartext) && !got_cleartext(h, files)) return false;
        return got_cleartext(h, files);
    });
}

void BM_cltxt_built(benchmark::State& state) {
    run_cltxt(state, [](benchmark::State& s, qibinfo* h, const cltxt_files& files) {
        // Removing the last pass's cleartext is no part of the work.
        s.PauseTiming();
        ::unlink(files.cleartext.c_str());
        s.ResumeTiming();
        return got_cleartext(h, files) &&
               std::filesystem::file_size(files.cleartext) >= cltxt_bytes;
    });
}

void BM_cltxt_plain_copy(benchmark::State& state) {
    run_cltxt(state, [](benchmark::State& s, qibinfo*, const cltxt_files& files) {
        const std::string copy = files.cleartext + ".copy";
        s.PauseTiming();
        ::unlink(copy.c_str());
        s.ResumeTiming();
        return copy_file(files.source.c_str(), copy.c_str(), O_EXCL);
    });
}

BENCHMARK(BM_cltxt_found)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cltxt_built)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cltxt_plain_copy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ver_get_details)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_one_at_a_time)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_db_ver_get_details)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        r.ratio("10,000 details: ver_get_details / db_ver_get_details", "BM_ver_get_details",
                "BM_db_ver_get_details");
        r.ratio("10,000 details: one at a time / ver_get_details", "BM_one_at_a_time",
                "BM_ver_get_details");
        r.ratio("1 MiB cleartext: built / plain copy", "BM_cltxt_built", "BM_cltxt_plain_copy");
        r.ratio("1 MiB cleartext: found / plain copy", "BM_cltxt_found", "BM_cltxt_plain_copy");
    });
}
