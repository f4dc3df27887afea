// The result arena: zero-filled buffers valid until the release, release
// routines run newest first, memory bounded between requests.

#include "ezrpc/ez_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> released;
void note(void* p) {
    released.emplace_back(static_cast<const char*>(p));
}

TEST(EzArena, BuffersAreZeroedAlignedAndLiveUntilTheRelease) {
    std::vector<unsigned char*> bufs;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4000},
                             std::size_t{70000}, std::size_t{3}}) {
        auto* p = static_cast<unsigned char*>(ez_mallocM(size, ez_free));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
        for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << size << " at " << i;
        std::memset(p, 0xAB, size == 0 ? 1 : size);
        bufs.push_back(p);
    }
    // Nothing written later overlaps an earlier buffer.
    EXPECT_EQ(bufs[1][0], 0xAB);
    EXPECT_EQ(bufs[3][3999], 0xAB);
    ez_freeM();
    ez_freeAM(6);
    // A buffer handed out again after the release is zeroed anew.
    auto* again = static_cast<unsigned char*>(ez_mallocM(16, ez_free));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(again[i], 0);
    ez_freeM();
}

TEST(EzArena, ReleaseRoutinesRunNewestFirstAndMemoryStaysBounded) {
    released.clear();
    std::strcpy(static_cast<char*>(ez_mallocM(8, note)), "first");
    ez_mallocM(8, ez_free);
    std::strcpy(static_cast<char*>(ez_mallocM(8, note)), "second");
    ez_freeM();
    EXPECT_EQ(released, (std::vector<std::string>{"second", "first"}));
    const std::size_t kept = ez_arena_bytes();
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 100; ++i) ASSERT_NE(ez_mallocM(1000, ez_free), nullptr);
        ASSERT_NE(ez_mallocM(1 << 20, ez_free), nullptr);
        ez_freeM();
        EXPECT_LE(ez_arena_bytes(), kept) << round;
    }
}

}  // namespace
