// Line-end conversion of cleartexts in MB/s, each mode both ways, on one
// text file (CLTXT_BENCH_MB megabytes of lines, default 100), beside the
// tools a user would pick for the same change of the same file: unix2dos,
// unix2mac, dos2unix and mac2unix (new-file mode), cp for the copy and
// wc -l for the count alone.  Each side reads a file and writes a new one,
// in /dev/shm unless CLTXT_BENCH_DIR names another folder.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../ks/ratio_report.h"
#include "ks/stg.h"
#include "qib/ver_cltxt.h"

extern char** environ;

namespace {

struct files {
    std::string dir;
    std::string lf, crlf, cr, out;
    std::size_t bytes = 0;

    files() {
        const char* mb_text = std::getenv("CLTXT_BENCH_MB");
        const std::size_t mb = mb_text != nullptr && std::atol(mb_text) > 0
                                   ? static_cast<std::size_t>(std::atol(mb_text))
                                   : 100;
        // In memory (a tmpfs) where there is one, so that both sides convert
        // and neither waits for the disk's write-back.
        const char* chosen = std::getenv("CLTXT_BENCH_DIR");
        if (chosen == nullptr || *chosen == '\0')
            chosen = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(chosen) + "/cltxt_bench_XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        // The converted copies of ver_unformat_cltxt go there too.
        setenv("TMPDIR", dir.c_str(), 1);
        lf = dir + "/lf.txt";
        crlf = dir + "/crlf.txt";
        cr = dir + "/cr.txt";
        out = dir + "/out.txt";
        // Lines of words, 0 to 120 characters, as source files have them.
        std::mt19937 rng(7);
        std::string text;
        text.reserve(mb << 20);
        while (text.size() < (mb << 20)) {
            const std::size_t len = rng() % 121;
            for (std::size_t i = 0; i < len; ++i)
                text += rng() % 6 == 0 ? ' ' : static_cast<char>('a' + rng() % 26);
            text += '\n';
        }
        bytes = text.size();
        write(lf, text, "\n");
        write(crlf, text, "\r\n");
        write(cr, text, "\r");
    }
    ~files() {
        for (const std::string* f : {&lf, &crlf, &cr, &out}) std::remove(f->c_str());
        ::rmdir(dir.c_str());
    }
    static void write(const std::string& path, const std::string& text, const char* end) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) std::abort();
        std::size_t start = 0;
        const std::size_t end_len = std::string(end).size();
        for (;;) {
            const std::size_t nl = text.find('\n', start);
            if (nl == std::string::npos) break;
            std::fwrite(text.data() + start, 1, nl - start, f);
            std::fwrite(end, 1, end_len, f);
            start = nl + 1;
        }
        if (std::fclose(f) != 0) std::abort();
    }
};

files& data() {
    static files f;
    return f;
}

bool run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);  // O_WRONLY
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
    pid_t pid = 0;
    const int r = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const std::string& input_of(char kind) {
    return kind == 'l' ? data().lf : kind == 'd' ? data().crlf : data().cr;
}

// ver_format_cltxt of the input in the mode.
void BM_format(benchmark::State& state, int mode, char input) {
    const std::string& in = input_of(input);
    for (auto _ : state) {
        if (ver_format_cltxt("/", in.c_str(), data().out.c_str(), mode, nullptr) != 0) {
            state.SkipWithError("ver_format_cltxt failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data().bytes));
}

// ver_unformat_cltxt of the input in the mode, its copy removed untimed.
void BM_unformat(benchmark::State& state, int mode, char input) {
    const std::string& in = input_of(input);
    for (auto _ : state) {
        std::uint64_t lines = 0;
        char* name = nullptr;
        if (ver_unformat_cltxt(in.c_str(), mode, &lines, &name) != 0) {
            state.SkipWithError("ver_unformat_cltxt failed");
            break;
        }
        state.PauseTiming();
        if (name != nullptr) {
            std::remove(name);
            stg_free(name);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data().bytes));
}

// The tool, run on the same input into the same output file.
void BM_tool(benchmark::State& state, const char* tool, char input) {
    const std::string& in = input_of(input);
    const std::string t = tool;
    for (auto _ : state) {
        std::vector<std::string> argv;
        if (t == "cp")
            argv = {"cp", in, data().out};
        else if (t == "wc")
            argv = {"wc", "-l", in};
        else
            argv = {t, "-q", "-n", in, data().out};
        if (!run(argv)) {
            state.SkipWithError((t + " failed or is not installed").c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data().bytes));
}

// What Google Benchmark appends to the names of these runs.
constexpr const char* run_suffix = "/iterations:4/real_time";

struct pairing {
    const char* what;
    const char* ours;
    const char* tool;
};

// Input 'l': line feeds, 'd': carriage return and line feed, 'c': carriage returns.
const pairing pairings[] = {
    {"format 0 (copy) / cp", "format/0", "cp/l"},
    {"format 1 (LF to CR LF) / unix2dos", "format/1", "unix2dos/l"},
    {"format 2 (LF to CR) / unix2mac", "format/2", "unix2mac/l"},
    {"format 3 (CR LF to LF) / dos2unix", "format/3", "dos2unix/d"},
    {"unformat 0 (count) / wc -l", "unformat/0", "wc/l"},
    {"unformat 1 (drop CR) / dos2unix", "unformat/1", "dos2unix/d"},
    {"unformat 2 (CR to LF) / mac2unix", "unformat/2", "mac2unix/c"},
    {"unformat 3 (LF to CR LF) / unix2dos", "unformat/3", "unix2dos/l"},
};

void register_all() {
    const auto setup = [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
    };
    setup(benchmark::RegisterBenchmark("BM_format/0", BM_format, 0, 'l'));
    setup(benchmark::RegisterBenchmark("BM_format/1", BM_format, 1, 'l'));
    setup(benchmark::RegisterBenchmark("BM_format/2", BM_format, 2, 'l'));
    setup(benchmark::RegisterBenchmark("BM_format/3", BM_format, 3, 'd'));
    setup(benchmark::RegisterBenchmark("BM_unformat/0", BM_unformat, 0, 'l'));
    setup(benchmark::RegisterBenchmark("BM_unformat/1", BM_unformat, 1, 'd'));
    setup(benchmark::RegisterBenchmark("BM_unformat/2", BM_unformat, 2, 'c'));
    setup(benchmark::RegisterBenchmark("BM_unformat/3", BM_unformat, 3, 'l'));
    static const struct {
        const char* tool;
        char input;
        const char* name;
    } tools[] = {
        {"cp", 'l', "BM_tool/cp/l"},
        {"wc", 'l', "BM_tool/wc/l"},
        {"unix2dos", 'l', "BM_tool/unix2dos/l"},
        {"unix2mac", 'l', "BM_tool/unix2mac/l"},
        {"dos2unix", 'd', "BM_tool/dos2unix/d"},
        {"mac2unix", 'c', "BM_tool/mac2unix/c"},
    };
    for (const auto& t : tools)
        setup(benchmark::RegisterBenchmark(t.name, BM_tool, t.tool, t.input));
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    data();  // the input files, made before any timing
    const int rc = run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        for (const pairing& p : pairings)
            r.ratio(p.what, std::string("BM_") + p.ours + run_suffix,
                    std::string("BM_tool/") + p.tool + run_suffix);
    });
    std::printf("(%zu bytes of text)\n", data().bytes);
    return rc;
}
