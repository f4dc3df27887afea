// The workspace's hot paths beside what a caller would use instead, in one
// run, with their ratios at the end:
//   - the root of a pathname deep in a workspace found through the root
//     cache, against the full search upwards for the marker file;
//   - the checksum of loaded files (fileutl_crc), against zlib's crc32
//     called directly over the same files and the cksum command on them, for
//     one large file and for many small ones.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../../brenx/client/broker_bench.h"
#include "view/view_ws.h"

// Handed to posix_spawnp so that the cksum process gets this program's environment.
extern char** environ;

namespace {

std::string top;     // the scratch folder
std::string deep;    // a pathname eight levels below the workspace root
std::map<int, std::vector<std::string>> sets;  // files by set: 0 large, 1 small
// 32 MiB is 33,554,432 bytes. The small set is 256 files of 16 KiB, 4,194,304 bytes together, an
// eighth of that.
constexpr std::size_t kLarge = 32u << 20;
constexpr int kSmallFiles = 256;
constexpr std::size_t kSmall = 16u << 10;

// The generator is shared by the calls and moves on with each byte, so the files differ from one
// another.
bool write_bytes(const std::string& path, std::size_t n, std::mt19937* rng) {
    std::vector<unsigned char> buf(n);
    for (auto& b : buf) b = static_cast<unsigned char>((*rng)());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(buf.data(), 1, n, f) == n;
    // fclose stands first so that the file is closed even after a short write, and so that a
    // failure to flush the last bytes counts too.
    return std::fclose(f) == 0 && ok;
}

bool lay_out() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ws_bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    top = tmpl;
    const std::string root = top + "/ws";
    deep = root;
    ::mkdir(root.c_str(), 0755);
    for (const char* d : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
        // mkdir makes one level at a time, so each folder is created before the next is appended,
        // ending at /ws/a/b/c/d/e/f/g/h under the scratch folder.
        deep += std::string("/") + d;
        ::mkdir(deep.c_str(), 0755);
    }
    // Only the workspace root gets the marker, so a search from deep has to climb past all eight
    // folders to reach it.
    std::FILE* m = std::fopen((root + "/.view.dat").c_str(), "w");
    if (m == nullptr) return false;
    std::fputs("ws_oid:0123456789abcdef0123456789abcdef view_uuid:4a1f03c27b1e11d48c210001806b2e9f",
               m);
    std::fclose(m);
    // A fixed seed gives the same file contents on every run.
    std::mt19937 rng(7);
    sets[0].push_back(top + "/large");
    if (!write_bytes(sets[0][0], kLarge, &rng)) return false;
    for (int i = 0; i < kSmallFiles; ++i) {
        sets[1].push_back(top + "/small" + std::to_string(i));
        if (!write_bytes(sets[1].back(), kSmall, &rng)) return false;
    }
    return true;
}

// Bytes in one pass over a set. The checksum benchmarks multiply it by their iterations, which
// makes the rates of the two sets comparable.
std::int64_t set_bytes(int set) {
    return set == 0 ? static_cast<std::int64_t>(kLarge)
                    : static_cast<std::int64_t>(kSmall) * kSmallFiles;
}

void BM_RootCacheHit(benchmark::State& state) {
    ws_reset_caches_for_test();
    ws_enable_workspaces(1);
    char root[WS_PNAME_SIZE];
    int cached = 0;
    // This first search is untimed and fills the root cache, so cached is not tested until the
    // loop, where each answer must come from the cache.
    if (ws_find_ws_root(deep.c_str(), root, sizeof root, &cached) != 1) {
        state.SkipWithError("no root found");
        return;
    }
    for (auto _ : state) {
        if (ws_find_ws_root(deep.c_str(), root, sizeof root, &cached) != 1 || cached == 0)
            state.SkipWithError("not a cache hit");
    }
}

void BM_RootFullSearch(benchmark::State& state) {
    ws_enable_workspaces(1);
    char root[WS_PNAME_SIZE];
    int cached = 0;
    for (auto _ : state) {
        // Emptying the caches before each search forces the full climb, and cached must then come
        // back 0. The time of the reset is included in the figure.
        ws_reset_caches_for_test();
        if (ws_find_ws_root(deep.c_str(), root, sizeof root, &cached) != 1 || cached != 0)
            state.SkipWithError("not a full search");
    }
}

void BM_FileutlCrc(benchmark::State& state) {
    const auto& files = sets[static_cast<int>(state.range(0))];
    for (auto _ : state) {
        for (const std::string& f : files) {
            std::uint32_t crc = 0;
            if (fileutl_crc(f.c_str(), &crc) != 0) state.SkipWithError("fileutl_crc failed");
            benchmark::DoNotOptimize(crc);
        }
    }
    state.SetBytesProcessed(state.iterations() * set_bytes(static_cast<int>(state.range(0))));
}

// What a caller would write with zlib alone: read the file in large blocks
// and run crc32 over them.
void BM_ZlibCrc32Direct(benchmark::State& state) {
    const auto& files = sets[static_cast<int>(state.range(0))];
    // Allocated once, outside the timing. At 1 MiB a block, the large file takes at least 32 reads
    // with data and a last one that returns 0.
    std::vector<unsigned char> buf(1u << 20);
    for (auto _ : state) {
        for (const std::string& f : files) {
            const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
            // With a null buffer zlib's crc32 returns its starting value, which each block's
            // result then replaces.
            uLong c = ::crc32(0L, Z_NULL, 0);
            ssize_t n = 0;
            while ((n = ::read(fd, buf.data(), buf.size())) > 0)
                c = ::crc32(c, buf.data(), static_cast<uInt>(n));
            ::close(fd);
            benchmark::DoNotOptimize(c);
        }
    }
    state.SetBytesProcessed(state.iterations() * set_bytes(static_cast<int>(state.range(0))));
}

// The cksum command over the same files, one process for the whole set.
void BM_CksumCommand(benchmark::State& state) {
    const auto& files = sets[static_cast<int>(state.range(0))];
    std::vector<std::string> words = {"cksum"};
    words.insert(words.end(), files.begin(), files.end());
    std::vector<char*> argv;
    // argv points into the strings in words, so words must not change or go away while argv is in
    // use. The null added below ends the list, as exec requires.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Sends descriptor 1 of the child to /dev/null, keeping the checksums out of the report; this
    // program's own output is untouched.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        // Starting the process and waiting for it are both timed. The small set spreads that cost
        // over 256 files, the large one puts it on a single file.
        if (posix_spawnp(&pid, "cksum", &fa, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cksum did not start");
            break;
        }
        int st = 0;
        // Waiting also reaps the child, so no zombies pile up over the iterations. Only a normal
        // exit with status 0 counts as success.
        if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
            state.SkipWithError("cksum failed");
    }
    posix_spawn_file_actions_destroy(&fa);
    state.SetBytesProcessed(state.iterations() * set_bytes(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_RootCacheHit);
BENCHMARK(BM_RootFullSearch);
BENCHMARK(BM_FileutlCrc)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_ZlibCrc32Direct)->Arg(0)->Arg(1)->UseRealTime();
// Elapsed time is needed because the work happens in a child, whose CPU time is not this
// process's. UseRealTime also adds the "/real_time" ending that main uses in its look-ups.
BENCHMARK(BM_CksumCommand)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!lay_out()) {
        std::printf("the scratch files could not be made\n");
        return 1;
    }
    broker_bench::ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    auto& t = rep.ns;
    if (t["BM_RootCacheHit"] > 0 && t["BM_RootFullSearch"] > 0)
        std::printf("\nfull root search / root-cache hit %.1f\n",
                    t["BM_RootFullSearch"] / t["BM_RootCacheHit"]);
    for (const char* set : {"0", "1"}) {
        // The names have to match the registered ones exactly, such as "BM_FileutlCrc/0/real_time"
        // for the large file.
        const double ours = t[std::string("BM_FileutlCrc/") + set + "/real_time"];
        const double zlib = t[std::string("BM_ZlibCrc32Direct/") + set + "/real_time"];
        const double cmd = t[std::string("BM_CksumCommand/") + set + "/real_time"];
        // The two ratios read in opposite directions: fileutl_crc is the faster one when the first
        // is below 1 and when the second is above 1.
        if (ours > 0 && zlib > 0 && cmd > 0)
            std::printf("%s: fileutl_crc / zlib crc32 direct %.2f; cksum / fileutl_crc %.2f\n",
                        set[0] == '0' ? "one 32 MB file" : "256 files of 16 KB", ours / zlib,
                        cmd / ours);
    }
    // Removes the workspace and all the checksum files together, since they lie under top. A
    // failed removal makes the exit status 1.
    const std::string cmd = "rm -rf '" + top + "'";
    if (std::system(cmd.c_str()) != 0) return 1;
    return 0;
}
