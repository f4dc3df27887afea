// qib_sidwalk as a process on a generated qib (the object database's load
// generator grown to about SIDBENCH_RECORDS dump records, 530,000 by
// default, about 10^5 objects; dumped, loaded with dbingest into a qib
// laid out as the example scripts lay one out, once per run, in the
// benchmark's private tree, removed at the end), under the stand-in broker
// with the storage-pool server listed:
//   - the walk alone (a dump, no changes) at -max_objs 1, 128 and 1,000:
//     objects per second, beside the bare walk of the same objects through
//     the public entries a user would write instead (qib_ob_next_objs in
//     batches of the same size, qib_obj_get_stored_fstat_db of each object
//     in one read transaction per batch);
//   - as root, the change of the storage's owner (-e with a mapping of the
//     owner, on the storage restored as the walks left it before each run)
//     beside chown -R of a copy of the same tree.
//
// Run as root (the broker and the server live in a private network):
// bash scripts/bench.sh lib_qib_sidwalk_bench.  SIDBENCH_WRAP="valgrind
// --tool=callgrind --callgrind-out-file=/tmp/cg.%p" profiles the walker.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "../ks/ratio_report.h"
#include "broker_bench_main.h"
#include "fixture/program_run.h"
#include "ks/credutl_sid.h"
#include "ks/srvident.h"
#include "programs/qibrpc_server/server_env.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib_gen.h"
#include "tbs/status.h"


namespace {

broker_env::broker broker;
std::string why_not;
server_test::layout qib;
unsigned long walked = 0;  // the objects the walker finds
std::string owner_sid;     // the storage's owner
std::string new_name;      // the account -e gives the storage to
uid_t new_uid = 0;

long records_wanted() {
    const char* v = std::getenv("SIDBENCH_RECORDS");
    const long n = v != nullptr ? std::atol(v) : 0;
    return n > 0 ? n : 530000;
}

int sh(const std::string& cmd) {
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The program of the build with the arguments, its standard output to a
// file: its exit status and output.
int run(const std::string& prog, const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> words;
    // SIDBENCH_WRAP: words run before the program, for profiling it.
    if (const char* wrap = std::getenv("SIDBENCH_WRAP"); wrap != nullptr) {
        std::istringstream in(wrap);
        for (std::string w; in >> w;) words.push_back(w);
    }
    words.push_back(qib.bin + "/" + prog);
    words.insert(words.end(), args.begin(), args.end());
    program_run::options o;
    o.scratch = broker_env::root_dir();
    o.merge_err = true;
    const program_run::result r = program_run::run(words, o);
    *out = r.out;
    return r.status;
}

unsigned long total_of(const std::string& out) {
    const std::string key = "\nTotal number of objects found: ";
    const std::size_t at = out.find(key);
    return at == std::string::npos ? 0 : std::strtoul(out.c_str() + at + key.size(), nullptr, 10);
}

// The generated set, made in a child process (the generator's database
// settings are its process's own).
bool generate(const std::string& dir, std::string* why) {
    ::mkdir(dir.c_str(), 0755);
    const std::string err_file = dir + ".err";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        std::string err;
        {
            // Its scratch database goes with it, before the child ends.
            db_bench::qib_db q{""};
            err = q.err;
            if (err.empty()) {
                db_bench::generator gen(q.h);
                if (!gen.run(records_wanted()))
                    err = gen.err;
                else if (!db_bench::dump_into(q.h, dir))
                    err = "the dump of the generated qib failed";
            }
        }
        if (!err.empty()) broker_env::write_file(err_file, err);
        std::fflush(nullptr);
        ::_exit(err.empty() ? 0 : 1);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return true;
    *why = "the generator failed: " + broker_env::read_file(err_file);
    return false;
}

// An account other than root and the storage's owner, for -e.
bool pick_account(uid_t not_this) {
    ::setpwent();
    for (struct passwd* p = ::getpwent(); p != nullptr; p = ::getpwent()) {
        if (p->pw_uid == 0 || p->pw_uid == not_this || p->pw_uid >= 60000) continue;
        new_name = p->pw_name;
        new_uid = p->pw_uid;
        break;
    }
    ::endpwent();
    return !new_name.empty();
}

bool set_up() {
    const std::string set = broker_env::root_dir() + "/set";
    if (!generate(set, &why_not)) return false;
    qib = server_test::lay_out_qib_from("genqib", set, db_bench::nth_oid(1), db_bench::nth_oid(2));
    // The set is in the qib now; only the copy dbingest read is kept.
    sh("rm -rf '" + set + "' '" + qib.root + "/dump'");
    if (!qib.error.empty()) {
        why_not = qib.error;
        return false;
    }
    // A new owner of the storage reads its identity as itself.
    ::chmod(broker_env::root_dir().c_str(), 0755);
    const std::string r = server_test::uuid_text(qib.replica);
    broker_env::seed("bench", "registry/qib_object",
                     "-qib_replica=" + r + ";-qib_family=" + server_test::uuid_text(qib.qib_oid) +
                         ";-hostname=localhost;-local_path=" + qib.stg + ";\n");
    broker_env::seed("bench", "registry/qib_tag",
                     "-tag=gen;-qib_replica=" + r + ";-hostname=localhost;-global_path=" +
                         qib.stg + ";-region=r1;\n");
    const std::string s = qib.bin + "/qib_server " + qib.stg;
    broker.capture_stderr = true;
    if (!broker.start("bench", "390514 3 udp " + s + "\n390514 3 tcp " + s + "\n")) {
        why_not = "the broker did not start";
        return false;
    }
    std::string out;
    const std::string dump = broker_env::root_dir() + "/first.csv";
    if (run("qib_siddump", {"gen", dump}, &out) != 0 || (walked = total_of(out)) == 0) {
        why_not = "the first walk failed: " + out;
        return false;
    }
    ::unlink(dump.c_str());
    std::printf("generated qib: %lu objects walked\n", walked);
    credutl_sid_credentials_t ids{};
    char text[CREDUTL_SID_STR_SIZE];
    if (server_get_ids(qib.stg.c_str(), &ids) == 0) {
        owner_sid = credutl_sid_to_str(&ids.user_sid, text);
        pick_account(credutl_sid_to_uid(&ids.user_sid));
    }
    return true;
}

// ---- The walk ---------------------------------------------------------------------------------

void BM_sidwalk_dump(benchmark::State& state) {
    if (!why_not.empty()) {
        state.SkipWithError(why_not.c_str());
        return;
    }
    const std::string dump = broker_env::root_dir() + "/dump.csv";
    for (auto _ : state) {
        std::string out;
        const int rc = run("qib_sidwalk", {"-max_objs", std::to_string(state.range(0)), "gen", dump},
                           &out);
        state.PauseTiming();
        ::unlink(dump.c_str());
        if (rc != 0 || total_of(out) != walked) {
            state.SkipWithError(("the walk failed: " + out).c_str());
            return;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(walked));
}

// The meta-types the walker reads at the qib's feature level, as a plain
// run covers them.
bool walked_mtype(qib_mtype_t m, std::int32_t level) {
    if (m == 0 || m == 1 || m == 4 || m == 19 || m == 21 || m == 22 || m == 23 || m == 25 ||
        m == 26 || m == 33)
        return false;
    if (level >= 7 && m == 28) return false;
    return m <= 34 || (m <= 42 && level >= 7) || level >= 8;
}

void BM_bare_walk(benchmark::State& state) {
    if (!why_not.empty()) {
        state.SkipWithError(why_not.c_str());
        return;
    }
    const int batch = static_cast<int>(state.range(0));
    std::vector<tbs_dbid_t> ids(static_cast<std::size_t>(batch));
    unsigned long seen = 0;
    for (auto _ : state) {
        seen = 0;
        qibinfo* h = nullptr;
        std::int32_t level = 0;
        bool ok = qib_ob_stg_pname_to_qibh(qib.stg.c_str(), 0, &h) == TBS_STATUS_OK &&
                  qib_ob_get_feature_level(h, &level) == TBS_STATUS_OK;
        unsigned long users = 0;  // what a reader does with the owner
        for (qib_mtype_t m = 1; ok && m <= 44; ++m) {
            if (!walked_mtype(m, level)) continue;
            qib_cursor_h_t cursor = nullptr;
            do {
                int got = 0;
                ok = qib_ob_next_objs(h, m, &cursor, batch, ids.data(), &got) == TBS_STATUS_OK;
                if (!ok || got <= 0) continue;
                ok = qib_ob_start_trans(h, 0) == TBS_STATUS_OK;
                for (int i = 0; ok && i < got; ++i) {
                    tbs_fstat_db_t fs{};
                    ok = qib_obj_get_stored_fstat_db(h, ids[static_cast<std::size_t>(i)], &fs) ==
                         TBS_STATUS_OK;
                    users += fs.owner.type;
                }
                ok = qib_ob_end_trans(h) == TBS_STATUS_OK && ok;
                seen += static_cast<unsigned long>(got);
            } while (ok && cursor != nullptr);
            if (cursor != nullptr) qib_ob_cursor_close(h, &cursor);
        }
        benchmark::DoNotOptimize(users);
        qib_ob_close_all();
        if (!ok) {
            state.SkipWithError("the bare walk failed");
            return;
        }
    }
    // The walker counts the storage's identity as an object besides.
    if (seen + 1 < walked || seen > walked) {
        state.SkipWithError(("the bare walk saw " + std::to_string(seen) + " objects, the walker " +
                             std::to_string(walked))
                                .c_str());
        return;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(walked));
}

BENCHMARK(BM_sidwalk_dump)->Arg(1)->Arg(128)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_bare_walk)->Arg(1)->Arg(128)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The storage's owner changed -------------------------------------------------------------------

// A fresh copy of the storage as the walks left it (kept apart before the
// first change), without a server's lock files: false when it failed.
bool copy_storage(const std::string& to) {
    static const std::string pristine = broker_env::root_dir() + "/pristine";
    static const bool kept = sh("cp -a '" + qib.stg + "' '" + pristine + "'") == 0;
    if (!kept || sh("rm -rf '" + to + "' && cp -a '" + pristine + "' '" + to + "'") != 0)
        return false;
    ::unlink((to + "/.pid").c_str());
    ::unlink((to + "/.pid_admin").c_str());
    return true;
}

bool skip_change(benchmark::State& state) {
    const char* why = !why_not.empty()       ? why_not.c_str()
                      : ::geteuid() != 0     ? "changing owners needs root"
                      : new_name.empty()     ? "no second account on this host"
                      : owner_sid.empty()    ? "the storage's owner is unknown"
                                             : nullptr;
    if (why == nullptr) return false;
    state.SkipWithError(why);
    return true;
}

void BM_sidwalk_execute(benchmark::State& state) {
    if (skip_change(state)) return;
    const std::string map = broker_env::root_dir() + "/map.csv";
    broker_env::write_file(map, "x,USER," + owner_sid + "," + new_name + "\n");
    const std::string dump = broker_env::root_dir() + "/edump.csv";
    const std::string log = broker_env::root_dir() + "/elog.csv";
    for (auto _ : state) {
        state.PauseTiming();
        // The registry gives the replica's own path, so the change is made
        // on the walked storage, restored first.
        const std::string& stg = qib.stg;
        if (!copy_storage(stg)) {
            state.SkipWithError("the storage could not be copied");
            return;
        }
        ::unlink(dump.c_str());
        ::unlink(log.c_str());
        state.ResumeTiming();
        std::string out;
        const int rc = run("qib_sidwalk", {"-max_objs", "128", "-m", map, "-l", log, "-e", "gen", dump}, &out);
        state.PauseTiming();
        struct stat st {};
        if (rc != 0 || ::stat((stg + "/db").c_str(), &st) != 0 || st.st_uid != new_uid) {
            state.SkipWithError(("the change failed: " + out).c_str());
            return;
        }
        state.ResumeTiming();
    }
}

void BM_chown_R(benchmark::State& state) {
    if (skip_change(state)) return;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string stg = broker_env::root_dir() + "/cstg";
        const bool copied = copy_storage(stg);
        state.ResumeTiming();
        if (!copied || sh("chown -R " + std::to_string(new_uid) + " '" + stg + "'") != 0) {
            state.SkipWithError("chown -R failed");
            return;
        }
    }
}

BENCHMARK(BM_sidwalk_execute)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_chown_R)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return broker_bench::run_main(
        argc, argv, "sidwalk_bench", "qib_server", broker, why_not, set_up,
        [](const ratio_reporter& r) {
            for (const char* n : {"1", "128", "1000"})
                r.ratio((std::string("qib_sidwalk dump / bare walk, -max_objs ") + n).c_str(),
                        std::string("BM_sidwalk_dump/") + n + "/iterations:3/real_time",
                        std::string("BM_bare_walk/") + n + "/iterations:3/real_time");
            r.ratio("qib_sidwalk -e of the owner / chown -R",
                    "BM_sidwalk_execute/iterations:3/real_time", "BM_chown_R/iterations:3/real_time");
        },
        [] {});
}
