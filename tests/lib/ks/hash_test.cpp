// Hash tables.
#include "ks/hash.h"

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Deletes a table at the end of a test.
struct table_guard {
    hash_table* t;
    // hash_delete_ht sets t to null, so a test may delete its table early; the guard then passes a
    // null table, which is accepted.
    ~table_guard() { hash_delete_ht(&t); }
};

TEST(Hash, BucketCountsFromThePrimeList) {
    struct size_case {
        std::uint32_t asked, buckets;
    } const cases[] = {
        {0, 1},
        {1, 1},
        {2, 2},
        {4, 7},
        {18, 31},
        {512, 1021},
        {1021, 1021},
        {1048573, 1048573},
        {2000000, 1048573},
        {4000000000u, 1048573},
    };
    // A count that is not in the list goes up to the next one that is: 4 gives 7 and 18 gives 31.
    // A listed count such as 1021 stays. Beyond 1048573, the largest, the request is capped, even
    // at 4000000000, which does not fit in a signed 32-bit integer.
    for (const auto& c : cases) {
        table_guard g{hash_int_create(c.asked, 4)};
        ASSERT_NE(g.t, nullptr);
        EXPECT_EQ(g.t->bucket_count, c.buckets) << c.asked;
    }
}

TEST(Hash, KeyFunctionValues) {
    // The value equals folding the bytes as h * 129 + c: 97, then 97 * 129 + 98 = 12611, then
    // 12611 * 129 + 99 = 1626918.
    EXPECT_EQ(hash_str_hash_key_fn("abc"), 1626918u);
    EXPECT_EQ(hash_flen_hash_bytes("abc", 3), 1626918u);
    EXPECT_EQ(hash_str_hash_key_fn("\xE9"), 4294967273u);  // bytes from 0x80 enter negative
    EXPECT_EQ(hash_flen_hash_bytes("\xE9", 1), 233u);
    EXPECT_EQ(hash_flen_hash_bytes("abc", 0), 0u);
    long k = 1000;
    EXPECT_EQ(hash_int_hash_key_fn(&k), 250u);
    // -4 shifted right by 2 is -1, whose low 32 bits are all ones. Narrowing to 32 unsigned bits
    // before the shift would give 0x3FFFFFFF instead.
    k = -4;
    EXPECT_EQ(hash_int_hash_key_fn(&k), 0xFFFFFFFFu);  // the sign is kept
    EXPECT_EQ(hash_str_hash_key_ignore_whitespace_fn(" a\tb c "), hash_flen_hash_bytes("abc", 3));

    // The arguments are the bucket count, the data bytes of a cell and whether the table copies
    // its keys.
    table_guard g{hash_str_create(17, 0, 0)};
    hash_str_enter(g.t, "abc", nullptr, nullptr);
    ASSERT_NE(g.t->buckets[1], nullptr);  // 1,626,918 mod 17
    EXPECT_STREQ(static_cast<const char*>(g.t->buckets[1]->key.p), "abc");
}

TEST(Hash, GrowthFollowsTheFactor) {
    table_guard g{hash_int_create(512, 8)};
    // Sets the growth limit to buckets times factor: 1021 * 4 = 4084. The table grows when an
    // entry goes past the limit, not when it reaches it, so entry number 4085 moves it to 2053
    // buckets and a limit of 8212.
    hash_set_dynamic(g.t, 4);
    EXPECT_EQ(g.t->bucket_count, 1021u);
    EXPECT_EQ(g.t->climit, 4084u);
    for (long i = 0; i < 4084; ++i) hash_int_enter(g.t, i, nullptr, nullptr);
    EXPECT_EQ(g.t->bucket_count, 1021u);
    hash_int_enter(g.t, 4084, nullptr, nullptr);
    EXPECT_EQ(g.t->bucket_count, 2053u);
    EXPECT_EQ(g.t->climit, 8212u);
    // Growth changes the bucket a hash falls into, so each of the 4085 keys must still be found
    // afterwards.
    for (long i = 0; i <= 4084; ++i) ASSERT_EQ(hash_int_lookup(g.t, i, nullptr, nullptr), 1) << i;

    table_guard fixed{hash_int_create(2, 8)};
    for (long i = 0; i < 100; ++i) hash_int_enter(fixed.t, i, nullptr, nullptr);
    EXPECT_EQ(fixed.t->bucket_count, 2u);  // factor 0: fixed
    // An explicit resize works without a factor and goes one step up the list, from 2 to 3,
    // keeping the 100 entries.
    hash_resize(fixed.t);
    EXPECT_EQ(fixed.t->bucket_count, 3u);
    EXPECT_EQ(fixed.t->count, 100u);

    // Already at the largest count, so the resize leaves the table as it is.
    table_guard top{hash_int_create(2000000, 0)};
    hash_resize(top.t);
    EXPECT_EQ(top.t->bucket_count, 1048573u);
}

TEST(Hash, EnterLookupFree) {
    table_guard g{hash_str_create(31, 16, 1)};
    const char* key = nullptr;
    void* data = nullptr;
    // Enter returns 0 for a new entry and 1 for one that was there. The caller uses this to decide
    // whether the data still needs filling in.
    EXPECT_EQ(hash_str_enter(g.t, "alpha", &key, &data), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::memcmp(data, std::string(16, '\0').data(), 16), 0);  // zeroed
    // Fifteen characters and the terminator fill the 16 data bytes exactly.
    std::memcpy(data, "payload-alpha!!", 16);
    EXPECT_STREQ(key, "alpha");

    void* again = nullptr;
    EXPECT_EQ(hash_str_enter(g.t, "alpha", nullptr, &again), 1);
    EXPECT_EQ(again, data);
    EXPECT_STREQ(static_cast<char*>(again), "payload-alpha!!");  // untouched

    // A miss clears both outputs, so the pointers left by the earlier enter cannot be taken for a
    // result.
    EXPECT_EQ(hash_str_lookup(g.t, "beta", &key, &data), 0);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(hash_str_lookup(g.t, "alpha", &key, &data), 1);
    EXPECT_EQ(data, again);

    testing::internal::CaptureStderr();
    EXPECT_EQ(hash_str_free(g.t, "alpha", &key, &data), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("hash_str_free on a hash table with copied keys. Memory leak."),
              std::string::npos)
        << err;
    EXPECT_STREQ(key, "alpha");  // still readable
    EXPECT_EQ(g.t->count, 0u);
    EXPECT_EQ(hash_str_lookup(g.t, "alpha", nullptr, nullptr), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hash_str_free(g.t, "alpha", &key, &data), 0);
    testing::internal::GetCapturedStderr();

    // The next entry reuses the removed cell with its bytes.
    EXPECT_EQ(hash_str_enter(g.t, "gamma", &key, &data), 0);
    // Only a fresh cell is zeroed. After an enter that returns 0 the data may hold bytes of a
    // removed entry, so callers must initialise it themselves.
    EXPECT_STREQ(static_cast<char*>(data), "payload-alpha!!");
    EXPECT_STREQ(key, "gamma");
}

TEST(Hash, CopiedKeysAreTheTablesOwn) {
    char buf[8] = "key";
    table_guard s{hash_str_create(7, 4, 1)};
    const char* stored = nullptr;
    hash_str_enter(s.t, buf, &stored, nullptr);
    EXPECT_NE(stored, buf);
    // Changing the caller's buffer must not change the stored key; the lookup of the old text
    // proves it.
    std::strcpy(buf, "xyz");
    EXPECT_EQ(hash_str_lookup(s.t, "key", nullptr, nullptr), 1);

    // The last argument is the key length in bytes, the same for each key of the table.
    table_guard f{hash_flen_create(7, 4, 1, 4)};
    unsigned char k[4] = {1, 2, 3, 4};
    const void* fk = nullptr;
    hash_flen_enter(f.t, k, &fk, nullptr);
    EXPECT_NE(fk, k);
    k[0] = 9;
    const unsigned char probe[4] = {1, 2, 3, 4};
    EXPECT_EQ(hash_flen_lookup(f.t, probe, nullptr, nullptr), 1);
    EXPECT_EQ(hash_flen_lookup(f.t, k, nullptr, nullptr), 0);
    // A reused cell keeps its key buffer.
    EXPECT_EQ(hash_flen_free(f.t, probe, nullptr, nullptr), 1);
    const void* fk2 = nullptr;
    // k now starts with 9. The new bytes go into the old buffer, which fits because the keys have
    // one length; hence the same address with different contents.
    hash_flen_enter(f.t, k, &fk2, nullptr);
    EXPECT_EQ(fk2, fk);
    EXPECT_EQ(hash_flen_lookup(f.t, k, nullptr, nullptr), 1);

    // Without copying, the key's memory must outlive its entry and stay unchanged. Here buf is
    // declared before the guard, so it is destroyed after the table.
    table_guard nc{hash_str_create(7, 4, 0)};
    hash_str_enter(nc.t, buf, &stored, nullptr);
    EXPECT_EQ(stored, buf);  // the caller's own pointer
}

TEST(Hash, NullKeysAreReported) {
    table_guard g{hash_str_create(7, 4, 0)};
    // Both start non-null, so the null checks below show that a rejected key clears the outputs as
    // well.
    const char* key = "x";
    void* data = &key;
    testing::internal::CaptureStderr();
    // -1 is a third result beside 0 and 1: code that takes nonzero for found would misread it.
    EXPECT_EQ(hash_str_enter(g.t, nullptr, &key, &data), -1);
    EXPECT_EQ(hash_flen_lookup(g.t, nullptr, nullptr, nullptr), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(data, nullptr);
    EXPECT_NE(err.find("Unexpected error in hash package."), std::string::npos) << err;
    EXPECT_EQ(g.t->count, 0u);
}

TEST(Hash, IgnoreSpaces) {
    table_guard g{hash_str_create(31, 0, 1)};
    hash_str_ignore_spaces(g.t);
    EXPECT_EQ(hash_str_enter(g.t, "hello world", nullptr, nullptr), 0);
    // Leading and trailing white space does not count, and an inner run of it equals a single
    // space, so this finds the first entry.
    EXPECT_EQ(hash_str_enter(g.t, "  hello   \t world ", nullptr, nullptr), 1);
    // Same hash, different entries.
    EXPECT_EQ(hash_str_enter(g.t, "a b", nullptr, nullptr), 0);
    // The hash skips white space but the comparison still sees whether there is a gap, so the two
    // keys share a bucket and stay apart.
    EXPECT_EQ(hash_str_enter(g.t, "ab", nullptr, nullptr), 0);
    EXPECT_EQ(g.t->count, 3u);
}

TEST(Hash, OrderedWalkSurvivesRemovalAndGrowth) {
    table_guard g{hash_int_create(1, 4)};
    hash_set_order(g.t);
    // One bucket and a factor of 1 make the table grow again and again while the entries go in.
    hash_set_dynamic(g.t, 1);
    for (long i = 0; i < 200; ++i) hash_int_enter(g.t, i * 7, nullptr, nullptr);
    for (long i = 0; i < 200; i += 3) hash_int_free(g.t, i * 7, nullptr, nullptr);
    // These 20 entries can take cells freed by the 67 removals. They must still come last in the
    // order, not where the cells stood before.
    for (long i = 200; i < 220; ++i) hash_int_enter(g.t, i * 7, nullptr, nullptr);
    EXPECT_GT(g.t->bucket_count, 100u);

    std::vector<long> expected;
    for (long i = 0; i < 220; ++i)
        if (i >= 200 || i % 3 != 0) expected.push_back(i * 7);
    std::vector<long> seen;
    // A null cursor starts a walk. The walk sets it back to null at its end, so the same variable
    // can serve the next one.
    hash_scan* cur = nullptr;
    long* key = nullptr;
    void* data = nullptr;
    while (hash_int_next_in_order(g.t, &cur, &key, &data) == 1) seen.push_back(*key);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(seen, expected);

    // An unordered table yields nothing in order.
    table_guard u{hash_int_create(7, 4)};
    hash_int_enter(u.t, 1, nullptr, nullptr);
    EXPECT_EQ(hash_int_next_in_order(u.t, &cur, &key, &data), 0);
    EXPECT_EQ(cur, nullptr);
}

TEST(Hash, BucketWalkSeesEveryEntryOnce) {
    // Keys must be copied here, since each one comes from a string that dies with its loop step.
    table_guard g{hash_str_create(7, 4, 1)};
    std::map<std::string, int> want;
    for (int i = 0; i < 50; ++i) {
        std::string k = "k";
        k += std::to_string(i);
        hash_str_enter(g.t, k.c_str(), nullptr, nullptr);
        want[k] = 1;
    }
    // Bucket order is not entry order, so visits are counted by key. An entry met twice would give
    // 2 and a lost one no key at all; both differ from want.
    std::map<std::string, int> seen;
    hash_scan* cur = nullptr;
    const char* key = nullptr;
    void* data = nullptr;
    while (hash_str_next(g.t, &cur, &key, &data) == 1) ++seen[key];
    EXPECT_EQ(seen, want);
    EXPECT_EQ(cur, nullptr);

    // Ending a walk early frees the cursor.
    ASSERT_EQ(hash_str_next(g.t, &cur, &key, &data), 1);
    EXPECT_NE(cur, nullptr);
    hash_term_scan(&cur);
    EXPECT_EQ(cur, nullptr);
    // A second call on the cleared cursor is harmless, so cleanup code need not know whether the
    // walk had ended.
    hash_term_scan(&cur);

    table_guard empty{hash_flen_create(7, 4, 0, 2)};
    const void* fk = nullptr;
    EXPECT_EQ(hash_flen_next(empty.t, &cur, &fk, &data), 0);
    EXPECT_EQ(cur, nullptr);
}

TEST(Hash, EnterListAndDelete) {
    table_guard g{hash_str_create(7, 0, 1)};
    list_t* l = list_create(STG_AREA_HEAP, 0);
    EXPECT_EQ(hash_str_enter_list(g.t, l), 1);  // empty list
    EXPECT_EQ(g.t->count, 0u);
    char a[] = "a", b[] = "b";
    list_append(l, a);
    list_append(l, b);
    EXPECT_EQ(hash_str_enter_list(g.t, l), 0);
    // The result is 1 when nothing new went in, as with the empty list above and with keys that
    // are already present.
    EXPECT_EQ(hash_str_enter_list(g.t, l), 1);
    list_destroy(l);

    hash_table* none = nullptr;
    hash_delete_ht(&none);
    hash_delete_ht(nullptr);
    // Clears the guard's pointer too; otherwise the destructor would delete the same table twice.
    hash_delete_ht(&g.t);
    EXPECT_EQ(g.t, nullptr);
}

TEST(Hash, CustomFunctions) {
    // Keys of 8 bytes where only the first 4 count.
    auto hf = [](const void* k) -> std::uint32_t { return hash_flen_hash_bytes(k, 4); };
    // Returns nonzero for equal keys, the reverse of memcmp. It must agree with the hash: keys
    // equal here need the same hash value, or a lookup would search the wrong bucket.
    auto cf = [](const void* a, const void* b) -> int { return std::memcmp(a, b, 4) == 0; };
    table_guard g{hash_flen_create_with_fns(7, 4, 0, 8, hf, cf)};
    EXPECT_EQ(hash_get_key_bytes(g.t), 8u);
    hash_flen_enter(g.t, "abcdXXXX", nullptr, nullptr);
    EXPECT_EQ(hash_flen_lookup(g.t, "abcdYYYY", nullptr, nullptr), 1);
    EXPECT_EQ(hash_flen_lookup(g.t, "abceXXXX", nullptr, nullptr), 0);
}

// A long random run checked against std::unordered_map, through growth and
// cell reuse.
TEST(Hash, AgreesWithAStandardMap) {
    table_guard g{hash_int_create(3, sizeof(long))};
    hash_set_dynamic(g.t, 2);
    hash_set_order(g.t);
    std::unordered_map<long, long> ref;
    // The fixed seed repeats the same run each time, so a failing step can be reproduced.
    std::mt19937 rng(12345);
    // About 10000 possible keys over 40000 steps make repeats, removals and fresh entries of one
    // key common.
    std::uniform_int_distribution<long> keys(-5000, 5000);
    for (int step = 0; step < 40000; ++step) {
        long k = keys(rng);
        void* data = nullptr;
        switch (rng() % 3) {
        case 0: {
            int r = hash_int_enter(g.t, k, nullptr, &data);
            ASSERT_EQ(r, ref.count(k) ? 1 : 0);
            // A new entry may sit in a reused cell with old bytes, so its value is written at
            // once. Later lookups compare it with the map and so notice data that growth or reuse
            // has mixed up.
            if (r == 0) {
                *static_cast<long*>(data) = k * 3;
                ref[k] = k * 3;
            }
            break;
        }
        case 1: {
            int r = hash_int_lookup(g.t, k, nullptr, &data);
            ASSERT_EQ(r, ref.count(k) ? 1 : 0);
            if (r) {
                ASSERT_EQ(*static_cast<long*>(data), ref[k]);
            }
            break;
        }
        // erase removes the key from the map and also tells whether it was there. Both containers
        // thus change within this one check.
        default: ASSERT_EQ(hash_int_free(g.t, k, nullptr, nullptr), ref.erase(k) ? 1 : 0);
        }
        ASSERT_EQ(g.t->count, ref.size());
    }
    std::size_t walked = 0;
    hash_scan* cur = nullptr;
    while (hash_next_in_order(g.t, &cur) != nullptr) ++walked;
    EXPECT_EQ(walked, ref.size());
}

TEST(Hash, DumpStats) {
    table_guard g{hash_int_create(3, 4)};
    hash_int_enter(g.t, 0, nullptr, nullptr);   // bucket 0
    hash_int_enter(g.t, 12, nullptr, nullptr);  // 12 >> 2 = 3: bucket 0
    hash_int_enter(g.t, 4, nullptr, nullptr);   // bucket 1
    hash_int_enter(g.t, 8, nullptr, nullptr);   // bucket 2
    // Leaves bucket 2 empty and puts its cell on the free list. The report then has 3 cells in
    // use, 1 free, and one bucket each with 0, 1 and 2 entries.
    hash_int_free(g.t, 8, nullptr, nullptr);
    testing::internal::CaptureStdout();
    hash_dump_stats(g.t);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "-------------------------- Hash Table Statistics ------------------------------\n"
              "bucket 0: 2\n"
              "bucket 1: 1\n"
              "Number of entries on free list: 1\n"
              "\n"
              "number of buckets: 3\n"
              "number of cells: 3\n"
              "#buckets with 0 entries: 1\n"
              "#buckets with 1 entries: 1\n"
              "#buckets with 2 entries: 1\n");

    testing::internal::CaptureStdout();
    hash_dump(g.t);
    std::string dump = testing::internal::GetCapturedStdout();
    EXPECT_NE(dump.find("#bkts=3, #cells=3, dbytes=4,\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("keytype=HASH_KEY_INT, copyk=T\n"), std::string::npos) << dump;
    // hval is the hash before it is reduced to a bucket: 12 >> 2 = 3, while 3 mod 3 puts the entry
    // in bucket 0.
    EXPECT_NE(dump.find("key=12, hval=3,"), std::string::npos) << dump;
    // No growth factor was set, so there is no limit to print.
    EXPECT_EQ(dump.find("limit="), std::string::npos) << dump;
}

}  // namespace
