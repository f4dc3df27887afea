// The container procedures of qib_server over TCP on loopback (the server
// started by the stand-in broker in a private network of the benchmark's
// own, on the qib the server's tests lay out), beside what a program on the
// storage host would do itself in the same run:
//   - a container created, written, forced to disk (procedure 11) and made
//     permanent, then removed, beside open, write, fsync, chmod, rename and
//     unlink of the same bytes;
//   - create-plus-remove pairs beside open-plus-unlink, and beside two
//     calls that do no file work (the round trips' share);
// and deferred deletion in this process at 100,000 entries: the list saved
// and loaded beside fprintf and fgets/sscanf of the same lines, and the
// periodic pass over the list.
//
// Run as root, or where user namespaces are allowed:
// bash scripts/bench.sh lib_qib_qibsvr_cont_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../ks/ratio_report.h"
#include "broker_bench_main.h"
#include "ks/credutl_sid.h"
#include "programs/qibrpc_server/server_env.h"
#include "qib/qibsvr.h"
#include "qib_server.h"
#include "qibsvr_cont.h"

// Measures container work in two settings. The first goes through the client handle h to a
// qib_server process that the broker starts; the second calls the server's own functions in this
// process, with the qib_server state defined here and a scratch directory that defdel_set_up makes
// the current directory. Plain file-call benchmarks stand beside both for the ratios printed at
// the end. Benchmarks run in the order they are registered, and that matters for the
// deferred-deletion ones: loading leaves in memory the list that saving and the periodic pass then
// work on.
qib_server_state qib_server;

namespace {

broker_env::broker broker;
std::string why_not;
qibsvr_handle* h = nullptr;
credutl_sid_credentials_t owner{};
std::string stg;
const std::string bytes(4096, 'b');

bool set_up() {
    const server_test::layout& l = server_test::the_layout();
    if (!l.error.empty()) {
        why_not = l.error;
        return false;
    }
    stg = l.stg;
    for (const char* d : {"/s", "/s/bench"}) ::mkdir((stg + d).c_str(), 0755);
    const std::string s = l.bin + "/qib_server " + l.stg;
    if (!broker.start("bench", "390514 3 tcp " + s + "\n")) return false;
    // The owner is asked of the server itself, and later passed back to it as the owner of the
    // containers made.
    return qibsvr_get_handle("localhost", l.stg.c_str(), &l.replica, 1, &h) == 0 &&
           qibsvr_get_qib_owner(h, &owner) == 0;
}

// Opens without O_CREAT, so the file must exist already: in one cycle the server has made it, in
// the other the benchmark has. A short write counts as failure.
bool write_all(const std::string& path, bool sync) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (sync) ok = ok && ::fsync(fd) == 0;
    // close comes first in the condition so that the descriptor is released even when the write or
    // the sync failed.
    return ::close(fd) == 0 && ok;
}

void BM_qibsvr_container_cycle(benchmark::State& state) {
    if (h == nullptr) {
        state.SkipWithError(why_not.c_str());
        return;
    }
    char made[256], perm[256];
    std::uint64_t size = 0;
    struct timeval when {};
    for (auto _ : state) {
        // The server returns the name it made, relative to the storage directory, and the data is
        // written straight to that file rather than sent by RPC. No local sync is asked for, since
        // qibsvr_fsync_container has the server do it. Removing the permanent container at the end
        // lets the next iteration start from the same state.
        if (qibsvr_create_container(h, "s/bench/tmp", 1, &owner, 1, 0644, sizeof made, made) != 0 ||
            !write_all(stg + "/" + made, false) || qibsvr_fsync_container(h, made) != 0 ||
            qibsvr_make_container_permanent(h, made, "s/bench/perm", 1, sizeof perm, perm, 0,
                                            &owner, 0444, nullptr, &size, &when) != 0 ||
            qibsvr_remove_container(h, perm) != 0) {
            state.SkipWithError("a container call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_qibsvr_container_cycle)->UseRealTime();

void BM_plain_container_cycle(benchmark::State& state) {
    const std::string tmp = stg + "/s/bench/plain_tmp", perm = stg + "/s/bench/plain_perm";
    for (auto _ : state) {
        // The file is closed and then opened again by write_all, as in the server's cycle, where
        // creating and writing are separate opens. O_EXCL makes a file left behind show up as a
        // failure.
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        const bool ok = fd >= 0 && ::close(fd) == 0 && write_all(tmp, true) &&
                        ::chmod(tmp.c_str(), 0444) == 0 &&
                        ::rename(tmp.c_str(), perm.c_str()) == 0 && ::unlink(perm.c_str()) == 0;
        if (!ok) {
            state.SkipWithError("a file call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_plain_container_cycle)->UseRealTime();

void BM_qibsvr_create_remove(benchmark::State& state) {
    if (h == nullptr) {
        state.SkipWithError(why_not.c_str());
        return;
    }
    char made[256];
    for (auto _ : state)
        if (qibsvr_create_container(h, "s/bench/pair", 0, &owner, 1, 0644, sizeof made, made) !=
                0 ||
            qibsvr_remove_container(h, made) != 0) {
            state.SkipWithError("a container call failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_qibsvr_create_remove)->UseRealTime();

// The floor of two calls: two get-time calls through the same client.
void BM_qibsvr_two_calls(benchmark::State& state) {
    if (h == nullptr) {
        state.SkipWithError(why_not.c_str());
        return;
    }
    struct timeval now {};
    // Two calls for each iteration, to match the one create and one remove of the pair it is
    // compared with.
    for (auto _ : state)
        if (qibsvr_get_time(h, &now) != 0 || qibsvr_get_time(h, &now) != 0) {
            state.SkipWithError("a call failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_qibsvr_two_calls)->UseRealTime();

void BM_plain_create_remove(benchmark::State& state) {
    const std::string p = stg + "/s/bench/plain_pair";
    for (auto _ : state) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::close(fd) != 0 || ::unlink(p.c_str()) != 0) {
            state.SkipWithError("a file call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_plain_create_remove)->UseRealTime();

// The server's own work for a create-plus-remove pair, called in this
// process in the deferred-deletion set's storage directory (no RPC).
void BM_direct_create_remove(benchmark::State& state) {
    credutl_sid_credentials_t me{};
    me.user_sid = credutl_uid_to_sid(static_cast<std::int32_t>(::getuid()));
    me.group_sid = credutl_gid_to_sid(static_cast<std::int32_t>(::getgid()));
    // The server code runs as this process here, so its credentials are set to the ids passed as
    // the owner.
    qib_server.credentials = me;
    char* made = nullptr;
    for (auto _ : state) {
        // The relative path resolves because defdel_set_up changed into its directory and made
        // s/p/0 there.
        if (qibsvr_create_container("s/p/0/pair", false, &me, 1, 0644, 256, &made) != 0 ||
            qibsvr_remove_container(made) != 0) {
            state.SkipWithError("a direct call failed");
            break;
        }
        std::free(made);
        made = nullptr;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_direct_create_remove)->UseRealTime();

// ---- Deferred deletion at 100,000 entries, in this process ---------------------------

constexpr int entries = 100000;
std::string defdel_dir;
// The clock stands still at this value, so the entries, whose second time is 1800 seconds later,
// do not fall due however long the run takes.
std::int64_t fixed_now = 1600000000;
std::int64_t fixed_clock() {
    return fixed_now;
}

// Spreads the files over 67 directories by number: for 100 the remainder is 33, giving
// s/p/33/held-100, and replacing gives s/p/33/new-100 beside it.
std::string held(int i) {
    return "s/p/" + std::to_string(i % 67) + "/held-" + std::to_string(i);
}
std::string replacing(int i) {
    return "s/p/" + std::to_string(i % 67) + "/new-" + std::to_string(i);
}

// A storage directory of its own with the containers, the settings, and
// the list file the server would have saved.
bool defdel_set_up() {
    char tmpl[] = "/tmp/qibsvr_cont_bench_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    defdel_dir = tmpl;
    // From here on the paths are relative, in the list file as in the benchmarks, so the process
    // must stay in this directory.
    if (::chdir(tmpl) != 0) return false;
    for (const char* d : {"s", "s/p", "db"}) ::mkdir(d, 0755);
    for (int i = 0; i < 67; ++i) ::mkdir(("s/p/" + std::to_string(i)).c_str(), 0755);
    std::FILE* list = std::fopen("db/delete_list.db", "w");
    for (int i = 0; i < entries; ++i) {
        // Two files for each entry, 200,000 in all, since the plain reader looks up both names
        // with lstat.
        for (const std::string& p : {held(i), replacing(i)}) {
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            ::close(fd);
        }
        // Times are in hex: entry 0 reads 5f5e1000 5f5e1708 s/p/0/held-0 s/p/0/new-0, the second
        // being 1800 seconds after the first.
        std::fprintf(list, "%" PRIx64 " %" PRIx64 " %s %s\n", fixed_now, fixed_now + 1800,
                     held(i).c_str(), replacing(i).c_str());
    }
    std::fclose(list);
    std::FILE* conf = std::fopen("qib_server.conf", "w");
    std::fputs("DeferredSourceContainerDeletion=yes\n", conf);
    std::fclose(conf);
    // The state keeps a pointer into defdel_dir, so that string must not change while the server
    // code is in use.
    qib_server.qib_path = defdel_dir.c_str();
    qibsvr_defdel_set_clock_for_test(fixed_clock);
    return true;
}

void BM_defdel_load_100k(benchmark::State& state) {
    for (auto _ : state) {
        // The reset comes before each load and is part of the time measured.
        qibsvr_defdel_reset_for_test();
        if (qibsvr_defdel_init() != 0) {
            state.SkipWithError("the list did not load");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_defdel_load_100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_plain_sscanf_100k(benchmark::State& state) {
    // A name takes 511 characters and the terminator. A line of two such names, two 16-digit
    // numbers, three blanks, the newline and the terminator is 1059 bytes, which fits in 1100.
    char line[1100], name[512], repl[512];
    for (auto _ : state) {
        std::FILE* f = std::fopen("db/delete_list.db", "r");
        unsigned long a = 0, b = 0;
        int n = 0;
        while (std::fgets(line, sizeof line, f) != nullptr &&
               std::sscanf(line, "%lx %lx %511s %511s\n", &a, &b, name, repl) == 4) {
            struct stat st {};
            n += ::lstat(name, &st) == 0 && ::lstat(repl, &st) == 0;
        }
        std::fclose(f);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_plain_sscanf_100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_defdel_save_100k(benchmark::State& state) {
    for (auto _ : state)
        if (qibsvr_defdel_save() != 0) {
            state.SkipWithError("the list was not saved");
            break;
        }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_defdel_save_100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_plain_fprintf_100k(benchmark::State& state) {
    for (auto _ : state) {
        // A file of its own, so that the list the server code loads is not overwritten. The names
        // are built inside the timing too.
        std::FILE* f = std::fopen("db/plain_list", "w");
        for (int i = 0; i < entries; ++i)
            std::fprintf(f, "%" PRIx64 " %" PRIx64 " %s %s\n", fixed_now, fixed_now + 1800,
                         held(i).c_str(), replacing(i).c_str());
        ::fsync(::fileno(f));
        std::fclose(f);
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_plain_fprintf_100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// A pass when nothing is due: the settings looked at, the list saved.
void BM_defdel_pass_100k(benchmark::State& state) {
    for (auto _ : state) qibsvr_defdel_periodic();
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_defdel_pass_100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return broker_bench::run_main(
        argc, argv, "qibsvr_cont_bench", "qib_server", broker, why_not,
        [] {
            // The second set-up runs whatever the first gave, and its failure is just printed: the
            // value returned is that of the server set-up.
            const bool up = set_up();
            if (!defdel_set_up())
                std::fprintf(stderr, "qibsvr_cont_bench: no deferred-deletion set\n");
            return up;
        },
        [](const ratio_reporter& r) {
            const std::string t = "/real_time";
            r.ratio("create, write, fsync, permanent, remove / plain file calls",
                    "BM_qibsvr_container_cycle" + t, "BM_plain_container_cycle" + t);
            r.ratio("create and remove / open and unlink", "BM_qibsvr_create_remove" + t,
                    "BM_plain_create_remove" + t);
            r.ratio("create and remove / two get-time calls", "BM_qibsvr_create_remove" + t,
                    "BM_qibsvr_two_calls" + t);
            r.ratio("create and remove in process / open and unlink", "BM_direct_create_remove" + t,
                    "BM_plain_create_remove" + t);
            r.ratio("list load / fgets, sscanf and two lstat", "BM_defdel_load_100k" + t,
                    "BM_plain_sscanf_100k" + t);
            r.ratio("list save / fprintf and fsync", "BM_defdel_save_100k" + t,
                    "BM_plain_fprintf_100k" + t);
        },
        [] {
            if (h != nullptr) qibsvr_free_handle(h);
            // Run just when a directory was made; rm also clears the files that the benchmarks
            // left there.
            if (!defdel_dir.empty()) std::system(("rm -rf '" + defdel_dir + "'").c_str());
        });
}
