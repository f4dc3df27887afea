// Hash tables against std::unordered_map: inserting a batch of keys into a
// fresh table, and looking every key of a filled table up.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "ks/hash.h"

namespace {

// Multiplying by a large odd constant and reducing modulo 1000003 scatters the keys, so neighbours
// in the batch are far apart: i = 0, 1, 2, 3 give 0, 427799, 855598, 283394. The modulus is prime
// and does not divide the multiplier, so with a 64-bit size_t the keys are distinct for n up to
// 1000003. Past that they repeat, and an insert would meet a key already present.
std::vector<long> int_keys(std::size_t n) {
    std::vector<long> k(n);
    for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<long>(i * 2654435761u % 1000003u);
    return k;
}

// Keys share a prefix and a suffix and differ only in the digits between: "object/0/name",
// "object/7919/name", "object/15838/name".
std::vector<std::string> str_keys(std::size_t n) {
    std::vector<std::string> k(n);
    for (std::size_t i = 0; i < n; ++i) k[i] = "object/" + std::to_string(i * 7919u) + "/name";
    return k;
}

void BM_hash_int_insert(benchmark::State& state) {
    auto keys = int_keys(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // The table is made and deleted inside the timed loop, so each iteration pays for
        // creation, growth and teardown as well as the inserts.
        hash_table* t = hash_int_create(64, sizeof(long));
        hash_set_dynamic(t, 2);
        void* data = nullptr;
        for (long k : keys) {
            // The call hands back the new entry's storage through data, and the value is written
            // there afterwards; the sizeof(long) given at creation must cover that write.
            hash_int_enter(t, k, nullptr, &data);
            *static_cast<long*>(data) = k;
        }
        hash_delete_ht(&t);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_unordered_map_int_insert(benchmark::State& state) {
    auto keys = int_keys(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // The map also starts empty, with no reserve, and is destroyed at the end of the
        // iteration, which matches the create and delete timed in BM_hash_int_insert.
        std::unordered_map<long, long> m;
        for (long k : keys) m.emplace(k, k);
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_hash_int_lookup(benchmark::State& state) {
    auto keys = int_keys(static_cast<std::size_t>(state.range(0)));
    hash_table* t = hash_int_create(64, sizeof(long));
    hash_set_dynamic(t, 2);
    // Filling happens before the timed loop. The keys alone matter here, so no data pointer is
    // asked for and no value is written.
    for (long k : keys) hash_int_enter(t, k, nullptr, nullptr);
    for (auto _ : state) {
        void* data = nullptr;
        // Looks the keys up in insertion order, and each was entered above, so this measures hits
        // only. DoNotOptimize keeps the compiler from dropping a lookup whose result is unused.
        for (long k : keys) benchmark::DoNotOptimize(hash_int_lookup(t, k, nullptr, &data));
    }
    hash_delete_ht(&t);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_unordered_map_int_lookup(benchmark::State& state) {
    auto keys = int_keys(static_cast<std::size_t>(state.range(0)));
    std::unordered_map<long, long> m;
    for (long k : keys) m.emplace(k, k);
    for (auto _ : state) {
        for (long k : keys) benchmark::DoNotOptimize(m.find(k));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_hash_str_insert(benchmark::State& state) {
    auto keys = str_keys(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        hash_table* t = hash_str_create(64, sizeof(long), 1);
        hash_set_dynamic(t, 2);
        // The C strings belong to keys, which outlives the table, so the pointers stay valid until
        // the delete below.
        for (const auto& k : keys) hash_str_enter(t, k.c_str(), nullptr, nullptr);
        hash_delete_ht(&t);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_unordered_map_str_insert(benchmark::State& state) {
    auto keys = str_keys(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::unordered_map<std::string, long> m;
        // emplace copies the string into the map's node, so that copy is part of the measured
        // insert.
        for (const auto& k : keys) m.emplace(k, 0);
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_hash_str_lookup(benchmark::State& state) {
    auto keys = str_keys(static_cast<std::size_t>(state.range(0)));
    hash_table* t = hash_str_create(64, sizeof(long), 1);
    hash_set_dynamic(t, 2);
    for (const auto& k : keys) hash_str_enter(t, k.c_str(), nullptr, nullptr);
    for (auto _ : state) {
        void* data = nullptr;
        for (const auto& k : keys)
            benchmark::DoNotOptimize(hash_str_lookup(t, k.c_str(), nullptr, &data));
    }
    hash_delete_ht(&t);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_unordered_map_str_lookup(benchmark::State& state) {
    auto keys = str_keys(static_cast<std::size_t>(state.range(0)));
    std::unordered_map<std::string, long> m;
    for (const auto& k : keys) m.emplace(k, 0);
    for (auto _ : state) {
        // A lookup by a C string builds the key, as a caller holding one must.
        for (const auto& k : keys) benchmark::DoNotOptimize(m.find(std::string(k.c_str())));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// The argument is the batch size read by state.range(0). Both sizes stay below 1000003, which
// keeps the integer keys distinct. Each pair needs the same sizes for its results to be
// comparable.
BENCHMARK(BM_hash_int_insert)->Arg(1000)->Arg(100000);
BENCHMARK(BM_unordered_map_int_insert)->Arg(1000)->Arg(100000);
BENCHMARK(BM_hash_int_lookup)->Arg(1000)->Arg(100000);
BENCHMARK(BM_unordered_map_int_lookup)->Arg(1000)->Arg(100000);
BENCHMARK(BM_hash_str_insert)->Arg(1000)->Arg(100000);
BENCHMARK(BM_unordered_map_str_insert)->Arg(1000)->Arg(100000);
BENCHMARK(BM_hash_str_lookup)->Arg(1000)->Arg(100000);
BENCHMARK(BM_unordered_map_str_lookup)->Arg(1000)->Arg(100000);

BENCHMARK_MAIN();
