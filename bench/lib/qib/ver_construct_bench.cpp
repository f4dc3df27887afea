// Cleartext construction of a 10 MB version through ver_get_data with each
// working type manager (whole_copy: the source container is the
// cleartext; text_file_delta: the manager writes it out of its container
// into a temporary container that the storage-pool server makes
// permanent), beside cp of the same bytes; and a source container written
// through the storage-pool client (create, fill and force, make
// permanent) beside a plain write, fsync and rename in the same folder.
// The storage-pool test server runs under the stand-in broker in a private
// network of the benchmark's own; the managers are the build's own.
//
// Run as root, or where user namespaces are allowed:
// bash scripts/bench.sh lib_qib_ver_construct_bench.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../ks/ratio_report.h"
#include "broker_bench_main.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "qib/map.h"
#include "qib/pool.h"
#include "qib/ver.h"
#include "tbs/log.h"
#include "qib_bench.h"
#include "qibsvr_bench_env.h"

extern char** environ;

namespace {

constexpr std::size_t version_bytes = 10u << 20;

broker_env::broker broker;
std::string why_not, stg, data;
qib_bench::qib* q = nullptr;
credutl_sid_credentials_t owner{};

// What the qib is made with: an element of each manager's type with one
// version whose source container is in the source pool.
struct made_t {
    tbs_dbid_t src_pool = 0, clt_pool = 0, dop_pool = 0;
    tbs_dbid_t tfd_ver = 0, wc_ver = 0;
    tbs_oid_t tfd_oid{};
} made;

bool populate(db_handle* h) {
    std::uint32_t serial = 0x60000;
    auto create = [&](qib_mtype_t mtype, const char* name, tbs_dbid_t type, tbs_oid_t* oid_out) {
        const tbs_oid_t oid = qib_bench::id_n(++serial, 6);
        if (oid_out != nullptr) *oid_out = oid;
        tbs_dbid_t d = 0;
        return db_obj_create(h, &oid, mtype, name, type, 0, nullptr, &d) == DB_OK ? d : 0;
    };
    // The repository object, whose locks a change of a source pool checks
    // (the qib's oid, as the benchmark qib registers it).
    const tbs_oid_t qib_oid = qib_bench::id_n(0xbe4d, 1);
    tbs_dbid_t repository = 0;
    if (db_obj_create(h, &qib_oid, 1, "qib", 0, 0, nullptr, &repository) != DB_OK ||
        db_set_wk_obj(h, 1, repository) != DB_OK)
        return false;
    made.src_pool = create(12, "src", 0, nullptr);
    made.dop_pool = create(12, "dop", 0, nullptr);
    made.clt_pool = create(12, "clt", 0, nullptr);
    const tbs_dbid_t pools[] = {0, made.src_pool, made.dop_pool, made.clt_pool};
    for (int kind = 1; kind <= 3; ++kind) {
        qib_pool_info_t info{};
        info.kind = kind;
        info.text = const_cast<char*>("");
        if (pools[kind] == 0 || db_pool_set_info(h, pools[kind], &info) != DB_OK) return false;
    }
    const tbs_dbid_t main_t = create(14, "main", 0, nullptr);
    // Each manager's element: its type, the element, its main branch, the
    // version and the version's source container.
    auto element = [&](const char* type_name, const char* mgr, const char* elem_name,
                       const char* cont, tbs_dbid_t* ver, tbs_oid_t* ver_oid) {
        const tbs_dbid_t type = create(13, type_name, 0, nullptr);
        if (type == 0 || db_type_set_info(h, type, 0, 5, mgr) != DB_OK) return false;
        const tbs_dbid_t elem = create(5, elem_name, type, nullptr);
        const tbs_dbid_t main = create(11, "", main_t, nullptr);
        *ver = create(8, "", 0, ver_oid);
        const tbs_timeval_t t{100, 0};
        tbs_dbid_t c = 0;
        // Owned by the user running the benchmark, as the server creates
        // the cleartext container for the owner.
        tbs_fstat_db_t fs{};
        fs.kind = 1;
        fs.mode = 0444;
        fs.size = static_cast<std::uint32_t>(version_bytes);
        const credutl_sid_credentials_t me = qibsvr_bench::own_credentials();
        fs.owner = me.user_sid;
        fs.group = me.group_sid;
        return elem != 0 && main != 0 && *ver != 0 &&
               db_elem_set_info(h, elem, pools, 4) == DB_OK &&
               db_elem_sprout_main_branch(h, elem, main) == DB_OK &&
               db_branch_add_ver(h, main, *ver, &t) == DB_OK &&
               db_obj_set_fstat_db(h, elem, &fs) == DB_OK &&
               db_obj_set_fstat_db(h, *ver, &fs) == DB_OK &&
               db_container_create(h, cont, &c) == DB_OK &&
               db_ver_set_container(h, *ver, c) == DB_OK;
    };
    tbs_oid_t wc_oid{};
    return element("text", "text_file_delta", "t.txt", "1/2/tfd", &made.tfd_ver, &made.tfd_oid) &&
           element("binary", "whole_copy", "w.bin", "1/2/wc", &made.wc_ver, &wc_oid);
}

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    return static_cast<bool>(out);
}

bool set_up() {
    q = new qib_bench::qib(
        0, DB_SCHEMA_80, false,
        [](db_handle* h, const std::vector<tbs_dbid_t>&) { return populate(h); });
    if (!q->err.empty()) {
        why_not = q->err;
        return false;
    }
    qibsvr_bench::use_broker_product();
    const char* s = nullptr;
    if (map_get_stg_pname(q->h, &s) != 0) return false;
    stg = s;
    const std::string ctl = stg + ".ctl";
    ::mkdir(ctl.c_str(), 0755);
    for (const char* d : {"/s/src/1/2", "/c/clt", "/d/dop"})
        std::filesystem::create_directories(stg + d);
    // Lines of words, as a source file has them.
    std::mt19937 rng(11);
    data.reserve(version_bytes);
    while (data.size() < version_bytes) {
        const std::size_t len = rng() % 121;
        for (std::size_t i = 0; i < len; ++i)
            data += rng() % 6 == 0 ? ' ' : static_cast<char>('a' + rng() % 26);
        data += '\n';
    }
    data.resize(version_bytes);
    char oid_text[64] = "";
    tbs_oid_to_str(&made.tfd_oid, oid_text);
    if (!write_file(stg + "/s/src/1/2/tfd", std::string("text_file_delta 1\nv ") + oid_text + " " +
                                                std::to_string(data.size()) + "\n" + data) ||
        !write_file(stg + "/s/src/1/2/wc", data))
        return false;
    if (!qibsvr_bench::start_server(broker, stg, ctl)) return false;
    owner = qibsvr_bench::own_credentials();
    return true;
}

bool ready(benchmark::State& state) {
    return qibsvr_bench::ready(state, why_not);
}

void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(version_bytes));
}

// ver_get_data of the version, the cleartext it built removed untimed so
// that every iteration builds it again.
void construct(benchmark::State& state, const tbs_dbid_t* ver, bool built) {
    if (!ready(state)) return;
    for (auto _ : state) {
        char path[1024] = "";
        if (ver_get_data(q->h, *ver, 0, sizeof path, path) != 0) {
            state.SkipWithError("ver_get_data failed");
            return;
        }
        state.PauseTiming();
        struct stat st {};
        const bool right = ::stat(path, &st) == 0 &&
                           static_cast<std::size_t>(st.st_size) == version_bytes &&
                           (std::string(path).find("/c/clt/") != std::string::npos) == built;
        if (built) ::unlink(path);
        state.ResumeTiming();
        if (!right) {
            state.SkipWithError((std::string("unexpected cleartext ") + path).c_str());
            return;
        }
    }
    set_bytes(state);
}

void BM_construct_text_file_delta(benchmark::State& state) {
    construct(state, &made.tfd_ver, true);
}
BENCHMARK(BM_construct_text_file_delta)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_construct_whole_copy(benchmark::State& state) {
    construct(state, &made.wc_ver, false);
}
BENCHMARK(BM_construct_whole_copy)->Unit(benchmark::kMillisecond)->UseRealTime();

bool run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// cp of the version's data into the cleartext pool's folder.
void BM_cp(benchmark::State& state) {
    if (!ready(state)) return;
    const std::string from = stg + "/s/src/1/2/wc", to = stg + "/c/clt/cp_copy";
    for (auto _ : state) {
        if (!run({"cp", from, to})) {
            state.SkipWithError("cp failed");
            return;
        }
        state.PauseTiming();
        ::unlink(to.c_str());
        state.ResumeTiming();
    }
    set_bytes(state);
}
BENCHMARK(BM_cp)->Unit(benchmark::kMillisecond)->UseRealTime();

bool write_all(int fd) {
    for (std::size_t at = 0; at < data.size();) {
        const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0;
}

// A temporary source container made by the server, filled and forced
// here, made permanent by the server; removed untimed.
void BM_source_container_client(benchmark::State& state) {
    if (!ready(state)) return;
    tbs_fstat_db_t fstat{};
    fstat.kind = 1;
    fstat.mode = 0444;
    fstat.owner = owner.user_sid;
    fstat.group = owner.group_sid;
    const std::string final_rel = "1/2/new_source";
    for (auto _ : state) {
        char tmp[1024] = "", out[1024] = "";
        if (pool_create_tmp_container_db(q->h, made.src_pool, &made.tfd_oid, &fstat, sizeof tmp,
                                         tmp) != 0) {
            state.SkipWithError("create failed");
            return;
        }
        const int fd = ::open((stg + "/s/src/" + tmp).c_str(), O_WRONLY | O_TRUNC);
        const bool filled = fd >= 0 && write_all(fd);
        if (fd >= 0) ::close(fd);
        if (!filled ||
            pool_make_container_permanent(q->h, made.src_pool, tmp, final_rel.c_str(), 0, &owner,
                                          0444, nullptr, sizeof out, out, nullptr, nullptr) != 0) {
            state.SkipWithError("fill or make permanent failed");
            return;
        }
        state.PauseTiming();
        ::unlink((stg + "/s/src/" + out).c_str());
        state.ResumeTiming();
    }
    set_bytes(state);
}
BENCHMARK(BM_source_container_client)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes written to a new file, forced and renamed in the same
// folder; removed untimed.
void BM_write_fsync_rename(benchmark::State& state) {
    if (!ready(state)) return;
    const std::string tmp = stg + "/s/src/1/2/tmp_plain", final_name = stg + "/s/src/1/2/plain";
    for (auto _ : state) {
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
        const bool filled = fd >= 0 && write_all(fd);
        if (fd >= 0) ::close(fd);
        if (!filled || ::rename(tmp.c_str(), final_name.c_str()) != 0) {
            state.SkipWithError("write, fsync or rename failed");
            return;
        }
        state.PauseTiming();
        ::unlink(final_name.c_str());
        state.ResumeTiming();
    }
    set_bytes(state);
}
BENCHMARK(BM_write_fsync_rename)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return broker_bench::run_main(
        argc, argv, "ver_construct_bench", "the storage-pool server", broker, why_not, set_up,
        [](const ratio_reporter& r) {
            const std::string t = "/real_time";
            r.ratio("10 MB cleartext, text_file_delta / cp", "BM_construct_text_file_delta" + t,
                    "BM_cp" + t);
            r.ratio("10 MB cleartext, whole_copy / cp", "BM_construct_whole_copy" + t, "BM_cp" + t);
            r.ratio("10 MB source container via client / write, fsync, rename",
                    "BM_source_container_client" + t, "BM_write_fsync_rename" + t);
        },
        [] { delete q; });
}
