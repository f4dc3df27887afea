// String copy and search against their libc counterparts, in single-byte
// mode (the "C" locale) and, for the searches, in a UTF-8 locale where the
// routines step by characters.
#include <benchmark/benchmark.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "ks/strutl.h"

namespace {

// Times copying and searching over generated text of 64 and 4096 bytes. Inputs are built before
// the loops, so only the routines are timed. The searched-for word or character is appended after
// filler that holds neither, so a search meets its match only after crossing the whole text. The
// strutl searches select a process-wide locale first and put "C" back afterwards. The filler is a
// 45-byte phrase repeated and cut to length: for 64, two repeats make 90 bytes, trimmed to 64.
std::string text(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "the quick brown fox jumps over the lazy dog; ";
    s.resize(n);
    return s;
}

// setlocale returns null and changes nothing when the locale is missing. The run is then marked
// skipped, and the caller must return before its loop on false.
bool use_locale(benchmark::State& state, const char* name) {
    if (std::setlocale(LC_ALL, name) == nullptr) {
        state.SkipWithError("locale not installed");
        return false;
    }
    return true;
}

void BM_strutl_cpy_buf(benchmark::State& state) {
    std::string src = text(static_cast<std::size_t>(state.range(0)));
    // One byte more than the text, for the terminator: 64 characters need a 65-byte buffer, so
    // nothing is truncated.
    std::string dst(src.size() + 1, '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(strutl_cpy_buf(dst.data(), src.c_str(), dst.size()));
        // Makes the compiler treat the written buffer as observed, so the copy cannot be dropped
        // as a dead store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_libc_snprintf_copy(benchmark::State& state) {
    std::string src = text(static_cast<std::size_t>(state.range(0)));
    std::string dst(src.size() + 1, '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(dst.data(), dst.size(), "%s", src.c_str()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_libc_strncpy_terminate(benchmark::State& state) {
    std::string src = text(static_cast<std::size_t>(state.range(0)));
    std::string dst(src.size() + 1, '\0');
    for (auto _ : state) {
        std::strncpy(dst.data(), src.c_str(), dst.size() - 1);
        // The source has exactly as many characters as the limit given to strncpy, which therefore
        // writes no terminator of its own.
        dst[dst.size() - 1] = '\0';
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <bool utf8>
void BM_strutl_find_str(benchmark::State& state) {
    if (!use_locale(state, utf8 ? "C.UTF-8" : "C")) return;
    // The match starts at offset range(0), so 4096 means 4096 bytes crossed before it.
    std::string hay = text(static_cast<std::size_t>(state.range(0))) + "needle";
    for (auto _ : state) {
        int off = 0;
        benchmark::DoNotOptimize(strutl_find_str(hay.c_str(), 0, "needle", &off));
        benchmark::DoNotOptimize(off);
    }
    // The locale belongs to the process, so a later benchmark would otherwise inherit UTF-8.
    std::setlocale(LC_ALL, "C");
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_libc_strstr(benchmark::State& state) {
    std::string hay = text(static_cast<std::size_t>(state.range(0))) + "needle";
    for (auto _ : state) benchmark::DoNotOptimize(std::strstr(hay.c_str(), "needle"));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <bool utf8>
void BM_strutl_find_char(benchmark::State& state) {
    if (!use_locale(state, utf8 ? "C.UTF-8" : "C")) return;
    std::string hay = text(static_cast<std::size_t>(state.range(0))) + "#";
    for (auto _ : state) {
        int off = 0;
        benchmark::DoNotOptimize(strutl_find_char(hay.c_str(), 0, '#', &off));
        benchmark::DoNotOptimize(off);
    }
    std::setlocale(LC_ALL, "C");
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_libc_strchr(benchmark::State& state) {
    std::string hay = text(static_cast<std::size_t>(state.range(0))) + "#";
    for (auto _ : state) benchmark::DoNotOptimize(std::strchr(hay.c_str(), '#'));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_strutl_cpy_buf)->Arg(64)->Arg(4096);
BENCHMARK(BM_libc_snprintf_copy)->Arg(64)->Arg(4096);
BENCHMARK(BM_libc_strncpy_terminate)->Arg(64)->Arg(4096);
// The explicit name labels the template instance by its locale mode in the results.
BENCHMARK(BM_strutl_find_str<false>)->Name("BM_strutl_find_str/C")->Arg(64)->Arg(4096);
BENCHMARK(BM_strutl_find_str<true>)->Name("BM_strutl_find_str/UTF-8")->Arg(64)->Arg(4096);
BENCHMARK(BM_libc_strstr)->Arg(64)->Arg(4096);
BENCHMARK(BM_strutl_find_char<false>)->Name("BM_strutl_find_char/C")->Arg(64)->Arg(4096);
BENCHMARK(BM_strutl_find_char<true>)->Name("BM_strutl_find_char/UTF-8")->Arg(64)->Arg(4096);
BENCHMARK(BM_libc_strchr)->Arg(64)->Arg(4096);

BENCHMARK_MAIN();
