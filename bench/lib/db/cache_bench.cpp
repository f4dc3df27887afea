// The byte-budget hash cache on the dumper's workload, against the LRU a
// C++ programmer would write first: std::unordered_map over a std::list, with
// the same byte budget and the same charges, in one run.
//
// Workload: the dumper remembers which strings it has already written to the
// string dump file, in a cache of 4,093 buckets and 512 KiB with copied
// string keys and a 4-byte index as data.  Each string reference of a record
// is a look-up, and a miss adds the string.  The references follow a Zipf
// law (s = 1) over 200,000 distinct strings of 8 to 72 characters, so the
// cache holds a few percent of them and hits most references.
//
// After the runs a table gives references per second and the ratio (above
// 1: the hash cache is faster); both peers must agree on every hit.
//
//   lib_db_cache_bench [--benchmark_filter=...]   (references: CACHE_REFS, default 2,000,000)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/cache/cache.h"
#include "db_bench.h"

namespace {

constexpr int buckets = 4093;
constexpr std::uint32_t budget = 512 * 1024;
constexpr int distinct = 200000;

struct workload {
    std::vector<std::string> strings;
    std::vector<std::uint32_t> refs;  // indexes into strings
    workload() {
        std::mt19937 rng(34);
        static const char* const parts[] = {"src", "lib", "include", "main", "util", "test",
                                            "db",  "io",  "net",     "core", "view", "elem"};
        strings.reserve(distinct);
        for (int i = 0; i < distinct; ++i) {
            std::string s;
            const int depth = 1 + static_cast<int>(rng() % 6);
            for (int d = 0; d < depth; ++d) {
                s += parts[rng() % 12];
                s += '/';
            }
            s += "f";
            s += std::to_string(i);
            s += ".c";
            if (s.size() < 8) s += "_padding";
            if (s.size() > 72) s.resize(72);
            strings.push_back(s);
        }
        const char* e = std::getenv("CACHE_REFS");
        const long n = e != nullptr ? std::max(10000L, std::atol(e)) : 2000000L;
        // Zipf over the strings in a shuffled order of popularity.
        std::vector<double> cdf(distinct);
        double sum = 0;
        for (int i = 0; i < distinct; ++i) cdf[static_cast<std::size_t>(i)] = sum += 1.0 / (i + 1);
        std::vector<std::uint32_t> rank(distinct);
        for (int i = 0; i < distinct; ++i) rank[static_cast<std::size_t>(i)] = i;
        std::shuffle(rank.begin(), rank.end(), rng);
        std::uniform_real_distribution<double> u(0, sum);
        refs.reserve(static_cast<std::size_t>(n));
        for (long i = 0; i < n; ++i) {
            const auto at = std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin();
            refs.push_back(rank[static_cast<std::size_t>(at)]);
        }
    }
};

const workload& data() {
    static workload w;
    return w;
}

// The dumper hashes its NUL-terminated keys in one pass (FNV-1a here); the
// standard peer takes std::hash of its std::string keys.
std::uint32_t key_hash(const void* key) {
    std::uint32_t h = 2166136261u;
    for (const auto* p = static_cast<const unsigned char*>(key); *p != 0; ++p)
        h = (h ^ *p) * 16777619u;
    return h;
}
int key_equal(const void* key, const void* entry_key) {
    return std::strcmp(static_cast<const char*>(key), static_cast<const char*>(entry_key)) == 0;
}

// One pass over the references: find, add on a miss.  Answers the hits.
long run_hash_cache() {
    const workload& w = data();
    db_cache* c = db__cache_alloc(buckets, budget, 1, 1, key_hash, key_equal, nullptr);
    long hits = 0;
    for (std::uint32_t r : w.refs) {
        const std::string& s = w.strings[r];
        void* found = nullptr;
        if (db__cache_find_entry(c, s.c_str(), &found)) {
            ++hits;
            benchmark::DoNotOptimize(found);
            continue;
        }
        void** slot = nullptr;
        db__cache_add_entry(c, s.c_str(), static_cast<std::uint32_t>(s.size() + 1), sizeof r,
                            nullptr, &slot);
        std::memcpy(*slot, &r, sizeof r);
    }
    db__cache_free(&c);
    return hits;
}

long run_std_lru() {
    const workload& w = data();
    struct entry {
        std::string key;
        std::uint32_t index;
        std::uint64_t charge;
    };
    std::list<entry> lru;  // most recently used first
    std::unordered_map<std::string, std::list<entry>::iterator> map;
    map.reserve(buckets);
    std::uint64_t bytes = 0;
    long hits = 0;
    for (std::uint32_t r : w.refs) {
        const std::string& s = w.strings[r];
        auto it = map.find(s);
        if (it != map.end()) {
            ++hits;
            lru.splice(lru.begin(), lru, it->second);
            benchmark::DoNotOptimize(it->second->index);
            continue;
        }
        const std::uint64_t charge = s.size() + 1 + sizeof r + 8;
        bytes += charge;
        while (bytes > budget && !lru.empty()) {
            bytes -= lru.back().charge;
            map.erase(lru.back().key);
            lru.pop_back();
        }
        lru.push_front({s, r, charge});
        map.emplace(s, lru.begin());
    }
    return hits;
}

std::map<std::string, long>& hit_counts() {
    static std::map<std::string, long> h;
    return h;
}

void BM_Lru(benchmark::State& state, const std::string& who) {
    const workload& w = data();
    long hits = 0;
    for (auto _ : state) hits = who == "hash_cache" ? run_hash_cache() : run_std_lru();
    hit_counts()[who] = hits;
    state.counters["refs_per_s"] = benchmark::Counter(
        static_cast<double>(w.refs.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["hit_pct"] =
        100.0 * static_cast<double>(hits) / static_cast<double>(w.refs.size());
}

std::map<std::string, double>& rates() {
    static std::map<std::string, double> r;
    return r;
}

// BM_<peer>/dumper/refs
class table_reporter : public db_bench::rate_reporter {
public:
    table_reporter() : rate_reporter("refs_per_s") {}

protected:
    void record(const std::string& peer, const std::string&, const std::string&,
                double rate) override {
        rates()[peer] = rate;
    }
};

void register_all() {
    for (const char* who : {"hash_cache", "std_lru"})
        benchmark::RegisterBenchmark((std::string("BM_") + who + "/dumper/refs").c_str(), BM_Lru,
                                     std::string(who))
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
}

void print_table() {
    const double ours = rates()["hash_cache"];
    const double theirs = rates()["std_lru"];
    std::printf("\n%zu references, %d distinct strings, %d buckets, %u bytes\n", data().refs.size(),
                distinct, buckets, budget);
    std::printf("%-22s %16s %10s\n", "peer", "references/s", "hits");
    std::printf("%-22s %16.0f %10ld\n", "db__cache", ours, hit_counts()["hash_cache"]);
    std::printf("%-22s %16.0f %10ld\n", "unordered_map + list", theirs, hit_counts()["std_lru"]);
    std::printf("ratio (db__cache / unordered_map + list): %.2f\n",
                theirs > 0 ? ours / theirs : 0.0);
    if (hit_counts()["hash_cache"] != hit_counts()["std_lru"])
        std::printf("WARNING: the peers disagree on the hits\n");
}

}  // namespace

int main(int argc, char** argv) {
    data();
    return db_bench::run_main<table_reporter>(argc, argv, register_all, print_table);
}
