// The hash cache with a byte budget: charges and eviction order, bucket
// choice, copied and borrowed keys and data, the free callback, the trace
// line, and a randomized run against a plain reference LRU.
#include "base/cache/cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "ks/ks_product.h"
#include "ks/trace.h"

namespace {

std::uint32_t str_hash(const void* key) {
    std::uint32_t h = 2166136261u;
    for (const char* p = static_cast<const char*>(key); *p != '\0'; ++p)
        h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    return h;
}

int str_equal(const void* key, const void* entry_key) {
    return std::strcmp(static_cast<const char*>(key), static_cast<const char*>(entry_key)) == 0;
}

// Keys that are their own hash value.
std::uint32_t own_hash(const void* key) {
    return *static_cast<const std::uint32_t*>(key);
}

int u32_equal(const void* key, const void* entry_key) {
    return *static_cast<const std::uint32_t*>(key) == *static_cast<const std::uint32_t*>(entry_key);
}

struct counters {
    std::uint64_t bytes = 0, largest = 0, probes = 0, hits = 0;
    std::uint32_t entries = 0;
    bool operator==(const counters&) const = default;
};

counters stats_of(const db_cache* c) {
    counters k;
    db__cache_stats(c, &k.bytes, &k.largest, &k.entries, &k.probes, &k.hits);
    return k;
}

// A string key with a copied int of data.
void add(db_cache* c, const std::string& key, int value) {
    void** data = nullptr;
    db__cache_add_entry(c, key.c_str(), static_cast<std::uint32_t>(key.size() + 1), sizeof value,
                        nullptr, &data);
    std::memcpy(*data, &value, sizeof value);
}

// The value under the key, or -1 when it is not there.
int find(db_cache* c, const std::string& key) {
    void* data = nullptr;
    if (db__cache_find_entry(c, key.c_str(), &data) == 0) return -1;
    int v = 0;
    std::memcpy(&v, data, sizeof v);
    return v;
}

// Charge of a key of n characters (and its terminator) with an int of data.
constexpr std::uint64_t charge(std::size_t n) {
    return n + 1 + sizeof(int) + 8;
}

struct cache_ptr {
    db_cache* c;
    explicit cache_ptr(db_cache* c) : c(c) {}
    ~cache_ptr() { db__cache_free(&c); }
    operator db_cache*() const { return c; }
};

TEST(Cache, ANewCacheCountsNothing) {
    cache_ptr c(db__cache_alloc(4093, 512 * 1024, 1, 1, str_hash, str_equal, nullptr));
    EXPECT_EQ(stats_of(c), counters{});
    EXPECT_EQ(find(c, "absent"), -1);
    EXPECT_EQ(stats_of(c), (counters{0, 0, 1, 0, 0}));
}

TEST(Cache, EntriesAreChargedKeyAndDataAndEightAndTheBudgetKeepsTheNewest) {
    struct row {
        std::uint32_t budget;
        std::vector<std::string> kept;  // after adding "a", "bb", "ccc", "dddd"
    };
    // Charges: a 14, bb 15, ccc 16, dddd 17.
    const row rows[] = {
        {0, {"dddd"}},                     // every add evicts all others
        {16, {"dddd"}},                    // larger than the budget: alone, still added
        {32, {"dddd"}},                    // 16 + 17 > 32
        {33, {"ccc", "dddd"}},             // exactly the budget is within it
        {61, {"bb", "ccc", "dddd"}},       // one byte short of all four
        {62, {"a", "bb", "ccc", "dddd"}},  // 14 + 15 + 16 + 17
    };
    for (const row& r : rows) {
        cache_ptr c(db__cache_alloc(7, r.budget, 1, 1, str_hash, str_equal, nullptr));
        int v = 0;
        for (const char* k : {"a", "bb", "ccc", "dddd"}) add(c, k, ++v);
        std::uint64_t bytes = 0;
        for (const std::string& k : r.kept) bytes += charge(k.size());
        const counters k = stats_of(c);
        EXPECT_EQ(k.bytes, bytes) << r.budget;
        EXPECT_EQ(k.entries, r.kept.size()) << r.budget;
        EXPECT_EQ(k.largest, charge(4)) << r.budget;
        for (const char* key : {"a", "bb", "ccc", "dddd"}) {
            const bool kept = std::find(r.kept.begin(), r.kept.end(), key) != r.kept.end();
            EXPECT_EQ(find(c, key) != -1, kept) << r.budget << " " << key;
        }
    }
}

TEST(Cache, APowerOfTwoTakesTheLowBitsAnyOtherCountTheUnsignedModulo) {
    struct row {
        int buckets;
        std::uint32_t hash;
        std::uint32_t bucket;
    };
    const row rows[] = {
        {4096, 4101, 5},
        {4093, 4101, 8},
        {4096, 0xffffffffu, 4095},
        {4093, 0xffffffffu, 2303},
        {4093, 0x80000000u, 1152},  // unsigned: the top bit is no sign
        {1, 0xdeadbeefu, 0},
        {2, 3, 1},
        {3, 7, 1},
    };
    for (const row& r : rows) {
        cache_ptr c(db__cache_alloc(r.buckets, 1024, 1, 1, own_hash, u32_equal, nullptr));
        db__cache_add_entry(c, &r.hash, sizeof r.hash, 0, nullptr, nullptr);
        for (int b = 0; b < r.buckets; ++b)
            EXPECT_EQ(c.c->buckets[b] != nullptr, static_cast<std::uint32_t>(b) == r.bucket)
                << r.buckets << " " << r.hash << " " << b;
        void* data = nullptr;
        EXPECT_EQ(db__cache_find_entry(c, &r.hash, &data), 1);
    }
}

TEST(Cache, AFoundEntrySurvivesTheNextEvictionTheLeastRecentlyAddedOrFoundGoes) {
    // Room for three entries of one-character keys (14 bytes each).
    cache_ptr c(db__cache_alloc(4093, 3 * 14, 1, 1, str_hash, str_equal, nullptr));
    add(c, "a", 1);
    add(c, "b", 2);
    add(c, "c", 3);
    EXPECT_EQ(find(c, "a"), 1);  // a is now the most recently used
    add(c, "d", 4);              // evicts b
    EXPECT_EQ(find(c, "b"), -1);
    EXPECT_EQ(find(c, "c"), 3);
    add(c, "e", 5);  // evicts a: found before c was
    EXPECT_EQ(find(c, "a"), -1);
    EXPECT_EQ(find(c, "c"), 3);
    EXPECT_EQ(find(c, "d"), 4);
    EXPECT_EQ(find(c, "e"), 5);
    const counters k = stats_of(c);
    EXPECT_EQ(k.entries, 3u);
    EXPECT_EQ(k.probes, 7u);
    EXPECT_EQ(k.hits, 5u);
}

TEST(Cache, ANewerEqualKeyHidesTheOlderWhichStaysUntilEvicted) {
    cache_ptr c(db__cache_alloc(1, 3 * 14, 1, 1, str_hash, str_equal, nullptr));
    add(c, "k", 1);
    add(c, "k", 2);
    EXPECT_EQ(find(c, "k"), 2);
    EXPECT_EQ(stats_of(c).entries, 2u);
    add(c, "x", 3);
    add(c, "y", 4);  // evicts the hidden k
    EXPECT_EQ(stats_of(c).entries, 3u);
    EXPECT_EQ(find(c, "k"), 2);
}

TEST(Cache, CopiedKeysAndDataLiveInTheEntryBorrowedOnesStayTheCallers) {
    // Copied: the data room follows the key at the next multiple of 8.
    {
        cache_ptr c(db__cache_alloc(16, 1024, 1, 1, str_hash, str_equal, nullptr));
        char key[] = "eleven char";  // 12 bytes with the terminator
        void** key_ptr = nullptr;
        void** data_ptr = nullptr;
        db__cache_add_entry(c, key, sizeof key, 5, &key_ptr, &data_ptr);
        ASSERT_NE(key_ptr, nullptr);
        ASSERT_NE(data_ptr, nullptr);
        EXPECT_NE(*key_ptr, static_cast<void*>(key));
        EXPECT_STREQ(static_cast<const char*>(*key_ptr), "eleven char");
        EXPECT_EQ(static_cast<char*>(*data_ptr), static_cast<char*>(*key_ptr) + 16);
        std::memcpy(*data_ptr, "hello", 5);
        std::memset(key, 'z', sizeof key - 1);  // the caller's key may change
        void* found = nullptr;
        ASSERT_EQ(db__cache_find_entry(c, "eleven char", &found), 1);
        EXPECT_EQ(std::memcmp(found, "hello", 5), 0);
        EXPECT_EQ(stats_of(c).bytes, 12u + 5u + 8u);
    }
    // Borrowed: the entry points at the caller's key and keeps the caller's
    // data pointer.
    {
        cache_ptr c(db__cache_alloc(16, 1024, 0, 0, str_hash, str_equal, nullptr));
        static const char key[] = "borrowed";
        static int value = 42;
        void** key_ptr = nullptr;
        void** data_ptr = nullptr;
        db__cache_add_entry(c, key, sizeof key, sizeof value, &key_ptr, &data_ptr);
        EXPECT_EQ(*key_ptr, static_cast<const void*>(key));
        EXPECT_EQ(*data_ptr, nullptr);
        *data_ptr = &value;
        void* found = nullptr;
        ASSERT_EQ(db__cache_find_entry(c, "borrowed", &found), 1);
        EXPECT_EQ(found, &value);
        EXPECT_EQ(stats_of(c).bytes, sizeof key + sizeof value + 8);
    }
}

std::vector<std::string> freed;
void note_free(void* key, void* data) {
    int v = 0;
    std::memcpy(&v, data, sizeof v);
    freed.push_back(std::string(static_cast<const char*>(key)) + "=" + std::to_string(v));
}

TEST(Cache, TheFreeCallbackSeesEveryEvictedEntryAndAtFreeTheRest) {
    freed.clear();
    db_cache* c = db__cache_alloc(4093, 2 * 14, 1, 1, str_hash, str_equal, note_free);
    add(c, "a", 1);
    add(c, "b", 2);
    add(c, "c", 3);
    EXPECT_EQ(freed, (std::vector<std::string>{"a=1"}));
    db__cache_free(&c);
    EXPECT_EQ(c, nullptr);
    ASSERT_EQ(freed.size(), 3u);
    std::sort(freed.begin() + 1, freed.end());
    EXPECT_EQ(freed, (std::vector<std::string>{"a=1", "b=2", "c=3"}));
    db__cache_free(&c);  // a null cache is ignored
}

TEST(Cache, AnEvictionPrintsItsTraceLineWhenLibdbIsTracedAtLevelThree) {
    struct row {
        int verbosity;
        const char* subsystems;
        bool printed;
    };
    const row rows[] = {
        {3, "libdb", true},
        {4, "ks:libdb", true},
        {2, "libdb", false},
        {3, "ks", false},
    };
    for (const row& r : rows) {
        imsg_set_trace_verbosity(r.verbosity);
        imsg_set_trace_subsys(r.subsystems);
        cache_ptr c(db__cache_alloc(4093, 14, 1, 1, str_hash, str_equal, nullptr));
        add(c, "a", 1);
        db_test::output_capture cap;
        add(c, "bbbbbbbbbbbbbbbbbbbbbbbbbb", 2);  // evicts a (charge 14 = 0xe)
        const std::string printed = cap.finish();
        EXPECT_EQ(printed.find("shrink: dumping entry sized 0xe\n") != std::string::npos, r.printed)
            << r.verbosity << " " << r.subsystems << ": " << printed;
    }
    imsg_set_trace_verbosity(0);
    imsg_set_trace_subsys(nullptr);
}

// The same cache in the plainest form: a list in use order, newest first.
// A key finds its newest entry; an older equal one is never found again
// and, never touched, always goes before it.
class reference_lru {
public:
    explicit reference_lru(std::uint64_t budget) : budget_(budget) {}
    void add(const std::string& key, int value) {
        const std::uint64_t ch = charge(key.size());
        bytes_ += ch;
        while (bytes_ > budget_ && !entries_.empty()) {
            bytes_ -= entries_.back().charge;
            entries_.pop_back();
        }
        entries_.push_front({key, value, ch, ++added_});
        if (ch > largest_) largest_ = ch;
    }
    int find(const std::string& key) {
        ++probes_;
        auto best = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->key == key && (best == entries_.end() || it->seq > best->seq)) best = it;
        if (best == entries_.end()) return -1;
        ++hits_;
        entries_.splice(entries_.begin(), entries_, best);
        return entries_.front().value;
    }
    counters stats() const {
        return {bytes_, largest_, probes_, hits_, static_cast<std::uint32_t>(entries_.size())};
    }

private:
    struct entry {
        std::string key;
        int value;
        std::uint64_t charge;
        std::uint64_t seq;
    };
    std::list<entry> entries_;
    std::uint64_t budget_, bytes_ = 0, largest_ = 0, probes_ = 0, hits_ = 0, added_ = 0;
};

TEST(Cache, ARandomizedRunAgreesWithAReferenceLru) {
    for (int buckets : {1, 64, 4093}) {
        std::mt19937 rng(static_cast<unsigned>(buckets));
        const std::uint32_t budget = 600;
        cache_ptr c(db__cache_alloc(buckets, budget, 1, 1, str_hash, str_equal, nullptr));
        reference_lru ref(budget);
        for (int step = 0; step < 20000; ++step) {
            std::string key = "k";
            key.append(rng() % 4, 'x');
            key += std::to_string(rng() % 20);
            if (rng() % 3 == 0) {
                const int v = static_cast<int>(rng() % 1000);
                add(c, key, v);
                ref.add(key, v);
            } else {
                ASSERT_EQ(find(c, key), ref.find(key)) << buckets << " step " << step;
            }
            ASSERT_EQ(stats_of(c), ref.stats()) << buckets << " step " << step;
        }
        EXPECT_GT(ref.stats().hits, 1000u);
    }
}

TEST(Cache, ABucketCountBelowOneIsAnInternalError) {
    GTEST_FLAG_SET(death_test_style, "fast");
    db_test::environment env;
    EXPECT_DEATH(db__cache_alloc(0, 1024, 1, 1, str_hash, str_equal, nullptr),
                 "Internal error in \"lib/db/src/base/cache/cache.cpp\" line [0-9]+");
}

}  // namespace
