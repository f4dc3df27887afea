// Storage areas, the guarded heap and growable arrays.
#include "ks/stg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ks/imsg_hooks.h"
#include "ks/testing.h"
#include "ks/trace.h"
#include "stdio_capture.h"

namespace {

// Tracing of "ks/stg" as the tests set it.
int stg_level = 0;
// Answers trace queries for one subsystem by exact name and leaves all others untraced. A query
// passes when its level is at most stg_level, so at 0 a level 1 query is refused and the heap
// hands out plain blocks, while at 1 it hands out guarded ones.
int fake_trace(const char* subsys, int level) {
    return std::strcmp(subsys, "ks/stg") == 0 && level <= stg_level;
}

// Base of the suites here. The trace hook, stg_level and the system allocator are globals that
// outlive a test, so they are put into a known state around each one, and areas made through
// make() are deleted at the end.
class StgTest : public ::testing::Test {
protected:
    void SetUp() override {
        imsg_hook_should_trace = fake_trace;
        stg_level = 0;
    }
    // Runs even when an ASSERT has left the test early, perhaps with a test allocator still
    // installed. The default allocator therefore comes back before the areas are deleted. The
    // level drops to 0 first, so these deletions are not traced; chunks made while tracing was on
    // can still be released that way.
    void TearDown() override {
        stg_level = 0;
        stg_set_system_allocator(nullptr);
        for (stg_area& a : areas_) stg_delete_area(&a);
    }
    // Registers the area for deletion in TearDown. A test that deletes an area itself calls
    // stg_create_area directly instead: deletion clears just the handle it is given, and the copy
    // in areas_ would still name the deleted area.
    stg_area make(std::uint32_t initial) {
        stg_area a = stg_create_area(initial);
        EXPECT_NE(a, STG_AREA_NULL);
        areas_.push_back(a);
        return a;
    }
    // Walks the chunks by index, where 0 is the newest, until stg_area_chunk returns nonzero past
    // the oldest one. An area with no chunk gives an empty list. The outputs that are not wanted
    // are passed as null.
    static std::vector<std::uint32_t> chunk_sizes(stg_area a) {
        std::vector<std::uint32_t> sizes;
        std::uint32_t size = 0;
        for (int n = 0; stg_area_chunk(a, n, &size, nullptr, nullptr) == 0; ++n)
            sizes.push_back(size);
        std::reverse(sizes.begin(), sizes.end());  // oldest first
        return sizes;
    }
    std::vector<stg_area> areas_;
};

// Formats an address the way the messages under test print it: uppercase, padded to at least eight
// digits, so null becomes 0x00000000. The longest result, 0x and sixteen digits, fits the buffer
// easily.
std::string hex(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08lX",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
    return buf;
}

// ---- Chunk sizes -----------------------------------------------------------

struct chunk_case {
    // Becomes the last part of the test name, so it must be unique in the suite and made of
    // letters and digits only, as GoogleTest requires.
    const char* name;
    // Passed to stg_create_area as the area's initial size; it may be 0.
    std::uint32_t initial;
    // Block lengths asked for in this order. The order matters, because the room left by earlier
    // blocks decides whether a new chunk is needed.
    std::vector<std::uint32_t> requests;
    std::vector<std::uint32_t> chunks;  // oldest first
};

class StgChunkSizes : public StgTest, public ::testing::WithParamInterface<chunk_case> {};

// Compares the complete list of chunks, so a surplus chunk fails the test just as a wrong size
// does. The requests use ASSERT, since after a failed one the list would say nothing about the
// rule.
TEST_P(StgChunkSizes, FollowTheSizingRule) {
    const chunk_case& c = GetParam();
    stg_area a = make(c.initial);
    for (std::uint32_t r : c.requests) ASSERT_NE(stg_alloc(a, r), nullptr);
    EXPECT_EQ(chunk_sizes(a), c.chunks);
}

// A widened chunk is the nominal size plus the request: 1,000 + 800 = 1,800, and with the cap
// 102,400 + 200,000 = 302,400. Sizes are rounded up to a multiple of 8, so with an initial size of
// 0 the requests 5, 13 and 1 give 8, 16 and 8. In the last case eight blocks of 8 fill the 64
// bytes and the ninth opens a second chunk.
INSTANTIATE_TEST_SUITE_P(
    Areas, StgChunkSizes,
    ::testing::Values(
        // 600 is not over seven tenths of 1,000: one block per plain chunk.
        chunk_case{"SixHundredsOnePerChunk", 1000, {600, 600, 600}, {1000, 1000, 1000}},
        // 800 is: the chunk gets room of its own beside the nominal size.
        chunk_case{"LargeFirstBlockWidensChunk", 1000, {800}, {1800}},
        chunk_case{"HugeRequestSmallArea", 1000, {200000}, {201000}},
        // The nominal size is capped at 102,400 before widening.
        chunk_case{"HugeRequestHugeArea", 200000, {200000}, {302400}},
        // Initial size 0: every request in a chunk of its own.
        chunk_case{"ZeroInitialSize", 0, {5, 13, 1}, {8, 16, 8}},
        // Small blocks fill a chunk before the next one is made.
        chunk_case{"SmallBlocksShareChunk", 64, {8, 8, 8, 8, 8, 8, 8, 8, 8}, {64, 64}}),
    [](const auto& info) { return std::string(info.param.name); });

// Blocks of 8 bytes are far below seven tenths of any chunk here, so none is widened and the sizes
// show the growth factor alone.
TEST_F(StgTest, GrowthFactorGrowsEachChunkUpToTheCap) {
    stg_area a = make(1000);
    stg_set_growth(a, 1.5);
    while (chunk_sizes(a).size() < 16) ASSERT_NE(stg_alloc(a, 8), nullptr);
    std::vector<std::uint32_t> sizes = chunk_sizes(a);
    // Growth starts from the rounded size of the chunk before: 1,000 x 1.5 = 1,500, rounded to
    // 1,504; 1,504 x 1.5 = 2,256; then 3,384; then 5,076, rounded to 5,080.
    EXPECT_THAT(std::vector<std::uint32_t>(sizes.begin(), sizes.begin() + 5),
                ::testing::ElementsAre(1000, 1504, 2256, 3384, 5080));
    // By this rule the twelfth chunk has 86,896 bytes and the thirteenth would have 130,344, so
    // sixteen chunks are enough to reach the cap and to show that later ones stay on it.
    EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 102400u);
    EXPECT_EQ(sizes.back(), 102400u);
}

// A refused factor does not switch growth off either: the 1.5 set earlier stays in force.
TEST_F(StgTest, GrowthOfOneOrLessIsIgnored) {
    stg_area a = make(1000);
    stg_set_growth(a, 1.5);
    stg_set_growth(a, 1.0);
    stg_set_growth(a, 0.5);
    stg_area_info info;
    stg_area_get_info(a, &info);
    EXPECT_FLOAT_EQ(info.growth, 1.5f);
}

// The increment takes effect from the second chunk on; the first still follows the initial size
// and the widening rule.
TEST_F(StgTest, IncrementSizesLaterChunksAndNominalFigures) {
    stg_area a = make(1000);
    stg_set_incr(a, 4000);
    ASSERT_NE(stg_alloc(a, 1000), nullptr);  // over 0.7 x 1000: a chunk of 2000
    ASSERT_NE(stg_alloc(a, 1000), nullptr);  // fills it
    ASSERT_NE(stg_alloc(a, 8), nullptr);     // a chunk of the increment
    EXPECT_EQ(chunk_sizes(a), (std::vector<std::uint32_t>{2000, 4000}));
    stg_area_info info;
    stg_area_get_info(a, &info);
    EXPECT_EQ(info.increment, 4000u);
    EXPECT_EQ(info.nominal, 4000u);  // the first chunk is not counted
    EXPECT_EQ(info.chunks, 2);
    // Chunk sizes against bytes handed out: 2,000 + 4,000 allocated, 1,000 + 1,000 + 8 used.
    EXPECT_EQ(info.allocd, 6000u);
    EXPECT_EQ(info.used, 2008u);
}

// The factor is not applied between the first chunk and the increment. The sizes run from the
// initial 1,000 to the increment of 2,000, and only then to 2,000 x 1.5 = 3,000.
TEST_F(StgTest, IncrementThenGrowthStartsFromTheIncrement) {
    stg_area a = make(1000);
    stg_set_incr(a, 2000);
    stg_set_growth(a, 1.5);
    while (chunk_sizes(a).size() < 3) ASSERT_NE(stg_alloc(a, 8), nullptr);
    EXPECT_EQ(chunk_sizes(a), (std::vector<std::uint32_t>{1000, 2000, 3000}));
}

// ---- Blocks ----------------------------------------------------------------

TEST_F(StgTest, BlocksAreAlignedAndReadAsTheFillByte) {
    // Two areas take the same requests side by side, so a difference between their blocks comes
    // from the fill setting alone. The zero fill is chosen before the first allocation.
    stg_area plain = make(256);
    stg_area zero = make(256);
    stg_set_zero(zero);
    // Lengths such as 1, 3 and 13 would leave the following block misaligned if they were not
    // rounded up to a multiple of 8.
    for (std::uint32_t len : {1u, 3u, 8u, 13u, 40u}) {
        auto* p = static_cast<unsigned char*>(stg_alloc(plain, len));
        auto* z = static_cast<unsigned char*>(stg_alloc(zero, len));
        ASSERT_NE(p, nullptr);
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(z) % 8, 0u);
        EXPECT_TRUE(std::all_of(p, p + len, [](unsigned char b) { return b == 0xFF; }));
        EXPECT_TRUE(std::all_of(z, z + len, [](unsigned char b) { return b == 0x00; }));
    }
}

// An empty request succeeds with a non-null address, but that address is not its own: the next
// block starts at the same place. Such a pointer must not be written through or used as a unique
// key.
TEST_F(StgTest, ZeroLengthTakesNoSpace) {
    stg_area a = make(64);
    auto* first = static_cast<char*>(stg_alloc(a, 8));
    void* empty = stg_alloc(a, 0);
    void* next = stg_alloc(a, 8);
    EXPECT_EQ(empty, first + 8);
    EXPECT_EQ(next, empty);
}

TEST_F(StgTest, OldestChunkWithRoomIsReused) {
    stg_area a = make(100);  // chunks of 104
    // 64 of 104 bytes leave 40, too few for another 64, so the next two requests open a chunk
    // each.
    auto* in_first = static_cast<char*>(stg_alloc(a, 64));
    ASSERT_NE(stg_alloc(a, 64), nullptr);  // second chunk
    ASSERT_NE(stg_alloc(a, 64), nullptr);  // third chunk
    // The newest chunk is tried first: the two older ones also have exactly 40 bytes left, yet
    // this block goes into the third.
    ASSERT_NE(stg_alloc(a, 40), nullptr);  // fills the third exactly
    ASSERT_EQ(chunk_sizes(a).size(), 3u);
    // The newest is full; both older chunks have 40 bytes left: the oldest wins.
    EXPECT_EQ(stg_alloc(a, 40), in_first + 64);
    EXPECT_EQ(chunk_sizes(a).size(), 3u);
}

// A null string gives null and takes no space. A copied string counts its terminator and is
// rounded up, so "hello" needs 6 bytes and uses 8.
TEST_F(StgTest, AreaStrdup) {
    stg_area a = make(64);
    stg_area_info before, after;
    stg_area_get_info(a, &before);
    EXPECT_EQ(stg_area_strdup(a, nullptr), nullptr);
    stg_area_get_info(a, &after);
    EXPECT_EQ(after.used, before.used);
    char* s = stg_area_strdup(a, "hello");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    stg_area_get_info(a, &after);
    EXPECT_EQ(after.used, 8u);
}

TEST_F(StgTest, HeapMarkerTakesHeapBlocks) {
    // A block obtained through the heap marker belongs to no area, so nothing releases it along
    // with one; the caller must pass it to stg_free.
    void* p = stg_alloc(STG_AREA_HEAP, 10);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, 10);
    stg_free(p);
}

// ---- Clearing and deleting -------------------------------------------------

TEST_F(StgTest, ClearKeepingFirstLeavesOldestChunkEmpty) {
    stg_area a = make(100);
    auto* first = static_cast<unsigned char*>(stg_alloc(a, 64));
    std::memset(first, 0x11, 64);
    ASSERT_NE(stg_alloc(a, 64), nullptr);
    ASSERT_NE(stg_alloc(a, 64), nullptr);
    ASSERT_EQ(chunk_sizes(a).size(), 3u);
    // A nonzero second argument keeps the oldest chunk and releases the others.
    stg_free_area(a, 1);
    // Starts at 1 so that the 0 expected below must have been written by the call.
    std::uint32_t size = 0, used = 1;
    void* data = nullptr;
    ASSERT_EQ(stg_area_chunk(a, 0, &size, &used, &data), 0);
    EXPECT_EQ(stg_area_chunk(a, 1, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(data, first);
    auto* d = static_cast<unsigned char*>(data);
    // The scan covers the whole chunk, including the 64 bytes set to 0x11 above. The chunk must be
    // refilled on clearing, or later blocks would not read as the fill byte.
    EXPECT_TRUE(std::all_of(d, d + size, [](unsigned char b) { return b == 0xFF; }));
    stg_area_info info;
    stg_area_get_info(a, &info);
    // The nominal figure goes back to the initial size as given, 100, although the chunk itself
    // holds 104 bytes.
    EXPECT_EQ(info.nominal, 100u);
    EXPECT_EQ(stg_alloc(a, 8), first);
}

TEST_F(StgTest, ClearAllLeavesNoChunk) {
    stg_area a = make(100);
    stg_set_growth(a, 2.0);
    for (int i = 0; i < 4; ++i) ASSERT_NE(stg_alloc(a, 64), nullptr);
    // With 0 no chunk is kept and the nominal figure falls to 0. The area stays usable, and its
    // next chunk does not continue from the size that growth had reached.
    stg_free_area(a, 0);
    stg_area_info info;
    stg_area_get_info(a, &info);
    EXPECT_EQ(info.chunks, 0);
    EXPECT_EQ(info.nominal, 0u);
    ASSERT_NE(stg_alloc(a, 8), nullptr);
    EXPECT_EQ(chunk_sizes(a), std::vector<std::uint32_t>{104});  // initial size again
}

// New areas take the lowest free slot. With a, b and c made in that order, no slot below b's is
// free, so once b is deleted its slot must be the one d receives.
TEST_F(StgTest, DeleteClearsHandleAndFreesLowestSlot) {
    stg_area a = stg_create_area(64);
    stg_area b = stg_create_area(64);
    stg_area c = stg_create_area(64);
    stg_area_info ib;
    stg_area_get_info(b, &ib);
    stg_delete_area(&b);
    EXPECT_EQ(b, STG_AREA_NULL);
    stg_area d = stg_create_area(64);
    stg_area_info id;
    stg_area_get_info(d, &id);
    EXPECT_EQ(id.slot, ib.slot);
    // Goes through the handles' addresses because deletion sets the handle itself to
    // STG_AREA_NULL.
    for (stg_area* h : {&a, &c, &d}) stg_delete_area(h);
}

TEST_F(StgTest, AreaTableGrowsBeyondItsFirstSlots) {
    // Counts are compared with this starting figure, so areas that already exist do not upset the
    // test.
    int base = stg_area_count();
    std::vector<stg_area> many;
    std::set<std::uint32_t> slots;
    for (int i = 0; i < 600; ++i) {
        many.push_back(stg_create_area(16));
        stg_area_info info;
        stg_area_get_info(many.back(), &info);
        slots.insert(info.slot);
    }
    // The set drops duplicates, so a size of 600 proves that no two living areas share a slot,
    // even after the table has had to grow.
    EXPECT_EQ(slots.size(), 600u);
    EXPECT_EQ(stg_area_count(), base + 600);
    for (stg_area& a : many) stg_delete_area(&a);
    EXPECT_EQ(stg_area_count(), base);
}

TEST_F(StgTest, FiftyAreasInAnyOrderLeaveTheTableEmpty) {
    int base = stg_area_count();
    std::vector<stg_area> many;
    for (int i = 0; i < 50; ++i) many.push_back(stg_create_area(32));
    // A fixed seed keeps the deletion order the same from run to run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    std::shuffle(many.begin(), many.end(), rng);
    for (stg_area& a : many) {
        ASSERT_NE(stg_alloc(a, 16), nullptr);
        stg_delete_area(&a);
    }
    EXPECT_EQ(stg_area_count(), base);
    // The dump covers all areas, so empty output can be expected only when none existed before the
    // test.
    if (base == 0) {
        stdio_capture out(1);
        stg_dump();
        EXPECT_EQ(out.finish(), "");
    }
}

// The first chunk is widened to 100 + 96 = 196 and rounded to 200. The second block does not fit
// into the 104 bytes left there and gets a chunk of 304. That gives the summary its allocd of 200
// + 304 = 504 and its used of 96 + 120 = 216.
TEST_F(StgTest, DumpPrintsSummaryAndChunksNewestFirst) {
    stg_area a = make(100);
    stg_set_growth(a, 1.5);
    ASSERT_NE(stg_alloc(a, 96), nullptr);   // chunk of 200 (96 is over 70)
    ASSERT_NE(stg_alloc(a, 120), nullptr);  // chunk of 1.5 x 200 = 304
    void* newest_data = nullptr;
    void* oldest_data = nullptr;
    ASSERT_EQ(stg_area_chunk(a, 0, nullptr, nullptr, &newest_data), 0);
    ASSERT_EQ(stg_area_chunk(a, 1, nullptr, nullptr, &oldest_data), 0);
    stdio_capture out(1);
    stg_dump_area(a);
    std::string text = out.finish();
    std::string head =
        "(stg) area " + hex(a) + ": allocd=504 used=216 #chks=2 1st=100 base=100 des=400 gf=1.50\n";
    ASSERT_EQ(text.substr(0, head.size()), head);
    std::regex chunk_line(
        R"(\(stg\)   chunk (0x[0-9A-F]{8,}): size=(\d+) avail=(\d+) data=(0x[0-9A-F]{8,}) prev=(0x[0-9A-F]{8,})\n)");
    // Must stay a named string that outlives the matches: both the regex iterator and the stored
    // smatch objects point into it instead of copying the text.
    std::string rest = text.substr(head.size());
    std::vector<std::smatch> lines;
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), chunk_line);
         it != std::sregex_iterator(); ++it)
        lines.push_back(*it);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0][2], "304");
    // The avail figure is the number of bytes already taken, which is also the offset of the next
    // block. Here it is 120 of 304, not the 184 still free.
    EXPECT_EQ(lines[0][3], "120");
    EXPECT_EQ(lines[0][4], hex(newest_data));
    EXPECT_EQ(lines[0][5], lines[1][1]);  // prev is the older chunk
    EXPECT_EQ(lines[1][2], "200");
    EXPECT_EQ(lines[1][3], "96");
    EXPECT_EQ(lines[1][4], hex(oldest_data));
    // The oldest chunk has no predecessor, so its prev is null.
    EXPECT_EQ(lines[1][5], "0x00000000");
}

// ---- Guarded heap ----------------------------------------------------------

TEST_F(StgTest, HeapBasics) {
    // A length of 0 still yields a block of its own with at least one writable byte, and it has to
    // be freed like any other. Reallocating null to length 0 also returns a block, and freeing
    // null is accepted.
    auto* one = static_cast<char*>(stg_malloc(0));
    ASSERT_NE(one, nullptr);
    one[0] = 'x';
    stg_free(one);
    stg_free(nullptr);
    char* s = stg_strdup("text");
    EXPECT_STREQ(s, "text");
    s = static_cast<char*>(stg_realloc(s, 100));
    EXPECT_STREQ(s, "text");
    stg_free(s);
    void* fresh = stg_realloc(nullptr, 0);
    EXPECT_NE(fresh, nullptr);
    stg_free(fresh);
}

// One write into a heap block. An offset equal to len is the first byte past the end.
struct overwrite_case {
    std::uint32_t len;
    std::uint32_t offset;  // byte written past the start of the block
    bool reported;
};

class StgGuard : public StgTest, public ::testing::WithParamInterface<overwrite_case> {};

// The level is raised before stg_malloc because a block gets its guard when it is allocated. The
// message must name the block and the exact address of the damaged byte.
TEST_P(StgGuard, FreeReportsFirstOverwrittenTrailerByte) {
    const overwrite_case& c = GetParam();
    stg_level = 1;
    auto* p = static_cast<unsigned char*>(stg_malloc(c.len));
    EXPECT_TRUE(std::all_of(p, p + c.len, [](unsigned char b) { return b == 0xFF; }));
    p[c.offset] = 0;
    stdio_capture err(2);
    stg_free(p);
    std::string text = err.finish();
    std::string want =
        "Error: Heap block " + hex(p) + ": end overwritten at " + hex(p + c.offset) + ".\n";
    if (c.reported)
        EXPECT_THAT(text, ::testing::HasSubstr(want));
    else
        EXPECT_EQ(text, "");
}

// The guarded stretch runs from the end of the requested length to 8 bytes past the rounded
// length. For 5 bytes, rounded to 8, that is offsets 5 to 15, padding included; for 16 bytes it is
// 16 to 23.
INSTANTIATE_TEST_SUITE_P(Heap, StgGuard,
                         ::testing::Values(overwrite_case{5, 5, true},    // one past a 5-byte block
                                           overwrite_case{5, 15, true},   // end of its trailer
                                           overwrite_case{16, 16, true},  // first trailer byte
                                           overwrite_case{16, 23, true},  // the 8th
                                           overwrite_case{16, 3, false}));  // inside the block

// Reallocation checks the old trailer, reports the damage and still completes. The new block gets
// an intact trailer of its own: writing its last byte, offset 39, and freeing it reports nothing.
TEST_F(StgTest, ReallocChecksTrailerAndKeepsContents) {
    stg_level = 1;
    auto* p = static_cast<char*>(stg_malloc(6));
    std::memcpy(p, "abcdef", 6);
    p[6] = '!';
    stdio_capture err(2);
    auto* q = static_cast<char*>(stg_realloc(p, 40));
    std::string text = err.finish();
    EXPECT_THAT(text, ::testing::HasSubstr("end overwritten at " + hex(p + 6)));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::string(q, 6), "abcdef");
    q[39] = 'z';
    stdio_capture err2(2);
    stg_free(q);
    EXPECT_EQ(err2.finish(), "");
}

// The guard mode is the block's own: a change of the tracing state between
// allocation and release must not free a block the other way.
TEST_F(StgTest, BlockKeepsItsGuardModeAcrossTraceChanges) {
    // Trace levels for the three stages of a block's life; between them the cases switch tracing
    // on and off before and after the reallocation.
    struct step {
        int alloc_level;
        int realloc_level;
        int free_level;
    };
    // A guarded block has a header before the caller's bytes, so treating it as plain, or a plain
    // one as guarded, would hand the system allocator the wrong address. The text must survive the
    // move and no false report may appear.
    for (step s : {step{1, 0, 0}, step{0, 1, 1}, step{1, 1, 0}, step{0, 0, 1}, step{1, 0, 1}}) {
        stg_level = s.alloc_level;
        auto* p = static_cast<char*>(stg_malloc(12));
        std::memcpy(p, "twelve bytes", 12);
        stg_level = s.realloc_level;
        stdio_capture err(2);
        p = static_cast<char*>(stg_realloc(p, 20));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p, 12), "twelve bytes");
        stg_level = s.free_level;
        stg_free(p);
        EXPECT_EQ(err.finish(), "") << s.alloc_level << s.realloc_level << s.free_level;
    }
}

TEST_F(StgTest, AreaMadeTracedSurvivesUntracedRelease) {
    stg_level = 1;
    stg_area a = stg_create_area(64);
    ASSERT_NE(stg_alloc(a, 16), nullptr);
    stg_level = 0;
    // 100 bytes do not fit into the 48 left in the first chunk, so this opens a second one while
    // tracing is off. The deletion below runs traced and must release each chunk in the mode it
    // was made in.
    ASSERT_NE(stg_alloc(a, 100), nullptr);  // a plain chunk beside the guarded one
    stg_level = 1;
    stdio_capture err(2);
    stg_delete_area(&a);
    EXPECT_EQ(err.finish(), "");
}

// With tracing chosen by the environment, the first trace test makes a heap
// copy of the subsystem list while the heap asks whether it is traced; that
// copy is made untraced, and released plainly later although tracing is on.
TEST_F(StgTest, TracingFromTheEnvironmentGuardsTheHeap) {
    // The variables are set before the reset, so that the next trace query works from them. The
    // subsystem stands second in the list, which also exercises the splitting at the colon.
    setenv("TRACE_VERBOSITY", "1", 1);
    setenv("TRACE_SUBSYS", "libdb:ks/stg", 1);
    imsg_trace_reset_for_test();
    imsg_hook_should_trace = imsg_should_trace;
    auto* p = static_cast<unsigned char*>(stg_malloc(5));
    ASSERT_NE(p, nullptr);
    // Damage is reported only for a guarded block, so the message expected below proves that this
    // allocation was guarded although it was the one that started the first trace query.
    p[5] = 0;
    stdio_capture err(2);
    stg_free(p);
    std::string text = err.finish();
    imsg_trace_reset_for_test();  // releases the list copy
    unsetenv("TRACE_VERBOSITY");
    unsetenv("TRACE_SUBSYS");
    imsg_hook_should_trace = fake_trace;
    EXPECT_THAT(text, ::testing::HasSubstr("end overwritten at " + hex(p + 5)));
}

// A free hook that checks the scrub pattern before releasing.
std::vector<unsigned char> last_freed;
// Length the block was requested with, as recorded by sized_free together with its bytes; both
// stay until the next non-null block is freed through that hook.
std::size_t last_freed_size = 0;
// Stores the requested length in front of the block. Where size_t has 8 bytes, stepping over two
// of them skips the 16 bytes added, which keeps malloc's alignment. The result is not an address
// std::free knows, so it must go back through sized_realloc or sized_free.
void* sized_malloc(std::size_t n) {
    auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
    if (p == nullptr) return nullptr;
    p[0] = n;
    return p + 2;
}
// Steps back to the real start before resizing and records the new length. On failure the old
// block and its recorded length are untouched, as with std::realloc.
void* sized_realloc(void* b, std::size_t n) {
    if (b == nullptr) return sized_malloc(n);
    auto* p = static_cast<std::size_t*>(std::realloc(static_cast<std::size_t*>(b) - 2, n + 16));
    if (p == nullptr) return nullptr;
    p[0] = n;
    return p + 2;
}
// Copies the contents before releasing them, since the bytes may not be read after std::free. This
// lets a test see what the heap left in the block.
void sized_free(void* b) {
    if (b == nullptr) return;
    auto* p = static_cast<std::size_t*>(b) - 2;
    last_freed_size = p[0];
    auto* bytes = static_cast<unsigned char*>(b);
    last_freed.assign(bytes, bytes + p[0]);
    std::free(p);
}

// The block is allocated and freed while the same hooks are installed: sized_free would look for a
// stored length that a block from another allocator does not have.
TEST_F(StgTest, GuardedFreeScrubsTheWholeBlock) {
    stg_system_allocator sized{sized_malloc, sized_realloc, sized_free};
    stg_set_system_allocator(&sized);
    stg_level = 1;
    void* p = stg_malloc(5);
    stg_free(p);
    stg_set_system_allocator(nullptr);
    ASSERT_EQ(last_freed_size, 24u);  // 8 header + 8 rounded length + 8
    const double scrub = 3735928559.0;
    // Compares the bytes of the double in three steps, at offsets 0, 8 and 16, so header and
    // trailer must be overwritten as well as the caller's part.
    for (std::size_t off = 0; off < 24; off += 8)
        EXPECT_EQ(std::memcmp(last_freed.data() + off, &scrub, 8), 0) << off;
}

TEST_F(StgTest, NewArraySizeIsHeaderElementsAndSpare) {
    stg_system_allocator sized{sized_malloc, sized_realloc, sized_free};
    stg_set_system_allocator(&sized);
    void* arr = stg_array_create(STG_AREA_HEAP, 12, 5);
    stg_array_free(arr);
    stg_set_system_allocator(nullptr);
    // Tracing is off here, so no guard bytes are added and the recorded length is what the array
    // asked for: 5 x 12 + 24 = 84.
    EXPECT_EQ(last_freed_size, 5u * 12u + 24u);
}

// ---- Area overwrite checks -------------------------------------------------

struct area_check_case {
    // Tracing level during the test: 0 checks nothing, 1 checks the bytes about to be handed out,
    // 2 checks the remainder of the chunk too.
    int level;
    std::uint32_t overwrite;  // offset written past the first 8-byte block
    bool reported;
};

class StgAreaCheck : public StgTest, public ::testing::WithParamInterface<area_check_case> {};

// Free space in the chunk still reads 0xFF, so a 0 written there stands out when the next block is
// taken. Damage is reported but does not refuse the request: the second allocation must still
// succeed.
TEST_P(StgAreaCheck, NextAllocationReportsFirstDamagedByte) {
    const area_check_case& c = GetParam();
    stg_level = c.level;
    stg_area a = make(256);
    auto* first = static_cast<unsigned char*>(stg_alloc(a, 8));
    first[c.overwrite] = 0;
    stdio_capture err(2);
    ASSERT_NE(stg_alloc(a, 8), nullptr);
    std::string text = err.finish();
    std::string want =
        "Storage area " + hex(a) + ": corrupted at " + hex(first + c.overwrite) + ".\n";
    if (c.reported)
        EXPECT_THAT(text, ::testing::HasSubstr(want));
    else
        EXPECT_EQ(text, "");
}

// The second block covers offsets 8 to 15, which is why 15 is caught at level 1 and 40 is not.
// Offset 255 is the last byte of the 256-byte chunk.
INSTANTIATE_TEST_SUITE_P(Areas, StgAreaCheck,
                         ::testing::Values(area_check_case{0, 8, false},  // no tracing
                                           area_check_case{1, 8, true},   // in the next block
                                           area_check_case{1, 15, true},
                                           area_check_case{1, 40, false},  // beyond it
                                           area_check_case{2, 40, true},   // rest of the chunk
                                           area_check_case{2, 255, true}));

// At level 5 the ordinary calls print every kind of message looked for in the second half. That
// half is the control: it shows that the silence of the first comes from the _nr forms and not
// from tracing being off.
TEST_F(StgTest, NoTraceFormsSkipChecksAndTraces) {
    stg_level = 5;
    stdio_capture err(2);
    stg_area a = stg_create_area_nr(64);
    auto* b = static_cast<unsigned char*>(stg_alloc_nr(a, 8));
    b[8] = 0;  // damage the next block
    ASSERT_NE(stg_alloc_nr(a, 8), nullptr);
    stg_free_area_nr(a, 0);
    stg_delete_area_nr(&a);
    EXPECT_EQ(err.finish(), "");

    // The earlier capture has already finished, so this one saves the real descriptor and not the
    // other's temporary file.
    stdio_capture err2(2);
    stg_area t = stg_create_area(64);
    ASSERT_NE(stg_alloc(t, 8), nullptr);
    stg_delete_area(&t);
    std::string text = err2.finish();
    for (const char* line : {"created area", "created chunk", "allocated 0x", "clearing area",
                             "freeing chunk", "deleting area", "Heap block"})
        EXPECT_THAT(text, ::testing::HasSubstr(line));
}

// Messages about areas start at level 4 and those about single blocks at level 5; level 3 shows
// neither.
TEST_F(StgTest, TraceLevelsSelectMessages) {
    struct level_case {
        int level;
        bool area_events;
        bool block_events;
    };
    for (level_case c :
         {level_case{3, false, false}, level_case{4, true, false}, level_case{5, true, true}}) {
        stg_level = c.level;
        stdio_capture err(2);
        stg_area a = stg_create_area(64);
        ASSERT_NE(stg_alloc(a, 8), nullptr);
        stg_delete_area(&a);
        std::string text = err.finish();
        EXPECT_EQ(text.find("created area") != std::string::npos, c.area_events) << c.level;
        // Searched in two pieces because the area's address stands between them. The leading "Area
        // 0x" tells a block taken from an area apart from messages about heap blocks.
        EXPECT_EQ(text.find("Area 0x") != std::string::npos &&
                      text.find(": allocated 0x") != std::string::npos,
                  c.block_events)
            << c.level;
    }
}

// A reallocation of null makes a new block and says so as a reallocation.
TEST_F(StgTest, ReallocOfNullIsTracedAsAReallocation) {
    stg_level = 5;
    stdio_capture err(2);
    void* block = stg_realloc(nullptr, 12);
    std::string text = err.finish();
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, 12);
    EXPECT_THAT(text, ::testing::HasSubstr("(stg) Heap block 0x00000000: reallocated as " +
                                           hex(block) + ": (size 12).\n"));
    // This wording belongs to a plain allocation. The reallocation message has the new address
    // between "allocated" and "(size", so it cannot match by accident.
    EXPECT_EQ(text.find("allocated (size"), std::string::npos) << text;
    stg_free(block);  // guarded, trailer intact: no report
}

// ---- Exhaustion ------------------------------------------------------------

int fail_after = -1;  // allocations left before failing; -1 never fails
// Counts down on each success and then fails until fail_after is changed: with 1, one call
// succeeds and the next returns null. failing_realloc draws on the same counter, so the limit
// covers both kinds of call together.
void* failing_malloc(std::size_t n) {
    if (fail_after == 0) return nullptr;
    if (fail_after > 0) --fail_after;
    return std::malloc(n);
}
void* failing_realloc(void* b, std::size_t n) {
    if (fail_after == 0) return nullptr;
    if (fail_after > 0) --fail_after;
    return std::realloc(b, n);
}

TEST_F(StgTest, ExhaustionReportsAndReturnsNull) {
    stg_system_allocator failing{failing_malloc, failing_realloc, std::free};
    // Runs once with plain and once with guarded blocks, as both must report exhaustion in the
    // same way.
    for (int guard : {0, 1}) {
        stg_level = guard;
        // Allocated before the failing hooks go in, so there is a valid block for the reallocation
        // to fail on.
        void* old = stg_malloc(8);
        stg_set_system_allocator(&failing);
        fail_after = 0;
        stdio_capture err(2);
        // Cleared before each call, so that ENOMEM must come from that call and not from an
        // earlier one.
        errno = 0;
        EXPECT_EQ(stg_malloc(8), nullptr);
        EXPECT_EQ(errno, ENOMEM);
        errno = 0;
        EXPECT_EQ(stg_realloc(old, 64), nullptr);
        EXPECT_EQ(errno, ENOMEM);
        fail_after = -1;
        // The default allocator returns before old is freed. A failed reallocation leaves the
        // block with the caller, who must still release it.
        stg_set_system_allocator(nullptr);
        std::string text = err.finish();
        EXPECT_THAT(text, ::testing::HasSubstr("Error: No more memory available.\n"));
        stg_free(old);  // still valid
    }
}

TEST_F(StgTest, AreaThatCannotGrowIsLeftAsItWas) {
    stg_area a = make(64);
    ASSERT_NE(stg_alloc(a, 40), nullptr);
    ASSERT_NE(stg_alloc(a, 24), nullptr);  // the chunk is full
    stg_system_allocator failing{failing_malloc, failing_realloc, std::free};
    stg_set_system_allocator(&failing);
    stdio_capture err(2);
    fail_after = 1;  // the chunk record succeeds, its data fails
    EXPECT_EQ(stg_alloc(a, 8), nullptr);
    fail_after = 0;  // now the record fails
    EXPECT_EQ(stg_alloc(a, 8), nullptr);
    fail_after = -1;
    stg_set_system_allocator(nullptr);
    EXPECT_THAT(err.finish(), ::testing::HasSubstr("No more memory available."));
    // A chunk record left behind without its data would show up here as a second entry. The
    // allocation after it proves that the area recovers once memory is available.
    EXPECT_EQ(chunk_sizes(a), std::vector<std::uint32_t>{64});
    EXPECT_NE(stg_alloc(a, 8), nullptr);
}

// ---- Growable arrays -------------------------------------------------------

TEST_F(StgTest, ArrayGrowsByDoublingOrToTheIndex) {
    struct grow_case {
        std::uint32_t capacity;
        std::uint32_t index;
        std::uint32_t grown;
    };
    // A store past the end doubles the capacity if that covers the index, and otherwise grows to
    // index + 1. So 4 becomes 8 for index 5 but 101 for index 100, and 0, which doubling cannot
    // raise, becomes 1. An index inside the capacity changes nothing.
    for (grow_case c : {grow_case{2, 1, 2}, grow_case{2, 2, 4}, grow_case{4, 5, 8},
                        grow_case{4, 100, 101}, grow_case{0, 0, 1}}) {
        void* arr = stg_array_create(STG_AREA_HEAP, sizeof(int), c.capacity);
        ASSERT_NE(arr, nullptr);
        for (std::uint32_t i = 0; i < c.capacity; ++i)
            static_cast<int*>(arr)[i] = static_cast<int>(i) * 3;
        int v = 77;
        // Takes the address of the array pointer because growing may move the array; pointers to
        // its elements taken earlier must not be used afterwards.
        ASSERT_EQ(stg_array_store(&arr, c.index, &v), 0);
        EXPECT_EQ(stg_array_capacity(arr), c.grown);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(arr) % 8, 0u);
        // Element size and area must be carried over into the new header, since later stores and
        // the release depend on them.
        EXPECT_EQ(stg_array_header(arr)->elsize, sizeof(int));
        EXPECT_EQ(stg_array_header(arr)->area, STG_AREA_HEAP);
        for (std::uint32_t i = 0; i < c.capacity; ++i)
            if (i != c.index) {
                EXPECT_EQ(static_cast<int*>(arr)[i], static_cast<int>(i) * 3);
            }
        EXPECT_EQ(static_cast<int*>(arr)[c.index], 77);
        stg_array_free(arr);
    }
}

TEST_F(StgTest, ArrayInAreaLeavesOldBlockInTheArea) {
    stg_area a = make(1024);
    void* arr = stg_array_create(a, sizeof(double), 2);
    void* before = arr;
    double v = 1.5;
    // Ten stores grow the array three times: to 4 at index 2, to 8 at index 4 and to 16 at index
    // 8.
    for (std::uint32_t i = 0; i < 10; ++i) ASSERT_EQ(stg_array_store(&arr, i, &v), 0);
    EXPECT_NE(arr, before);
    EXPECT_EQ(stg_array_capacity(arr), 16u);
    // Reading the old header is allowed because blocks in an area are not released singly. The
    // price is that each growth leaves its former block taking up space until the area is cleared
    // or deleted.
    EXPECT_EQ(stg_array_header(before)->capacity, 2u);  // the old block stays in the area
    stg_array_free(arr);  // nothing for an area array: it goes with the area
}

}  // namespace
