// Growable XDR memory stream.
#include "ks/xdrstg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "xdr_test_util.h"

namespace {

using xdr_test::bytes;

// Size of the stream's block: bytes used plus bytes remaining.
std::int64_t block_size(XDR* x) {
    // The position is unsigned and the remaining count can be negative after a failed get, so the
    // sum is made in 64 bits.
    return std::int64_t{XDR_GETPOS(x)} + xdrstg_remaining(x);
}

// Owns one stream for tests that use x_. It starts zeroed because GrowthCases never creates it,
// and TearDown still passes it to xdrstg_destroy.
class Stream : public ::testing::Test {
protected:
    void TearDown() override { xdrstg_destroy(&x_); }
    XDR x_{};
};

// Records the block size whenever a put changes it. From 16 the block doubles up to 4096; doubling
// and adding 4096 both lead to 8192, so the step from 8192 to 12288 is the one that shows the
// fixed increment.
TEST_F(Stream, BlockGrowsByDoublingThenBy4096) {
    ASSERT_EQ(xdrstg_create(&x_, 16, XDR_ENCODE), 0);
    std::vector<std::int64_t> sizes;
    for (long i = 0; i < 12288 / 4; ++i) {
        ASSERT_TRUE(XDR_PUTLONG(&x_, &i));
        if (sizes.empty() || sizes.back() != block_size(&x_)) sizes.push_back(block_size(&x_));
    }
    const std::vector<std::int64_t> expect = {16,   32,   64,   128,  256,  512,
                                              1024, 2048, 4096, 8192, 12288};
    EXPECT_EQ(sizes, expect);
    // The last put ends exactly at the block's end without growing it again: a block grows only
    // when a put does not fit.
    EXPECT_EQ(XDR_GETPOS(&x_), 12288u);
    // Every word arrived intact across the reallocations.
    const char* p = xdrstg_buffer(&x_);
    for (std::uint32_t i = 0; i < 12288 / 4; ++i) {
        std::uint32_t w;
        // Copied out with memcpy, since a char pointer promises no alignment; ntohl undoes the
        // big-endian order of the encoding.
        std::memcpy(&w, p + 4 * i, 4);
        ASSERT_EQ(ntohl(w), i);
    }
}

// A put that does not fit gets the usual growth step or the size it needs, whichever is larger.
// From 16 one step gives 32, so a single put of 10000 makes the block exactly 10000; from 4096 the
// step to 8192 already covers 4097.
TEST_F(Stream, GrowthCases) {
    struct Case {
        std::uint32_t first;
        std::uint32_t put;  // bytes, as one put or in words
        bool one_put;
        std::int64_t block;
    };
    const Case cases[] = {
        {8192, 10000, false, 12288},
        {16, 10000, true, 10000},
        {0, 12, true, 12},
        {4096, 4097, true, 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        XDR x;
        ASSERT_EQ(xdrstg_create(&x, c.first, XDR_ENCODE), 0);
        const std::string data(c.put, 'q');
        if (c.one_put) {
            ASSERT_TRUE(XDR_PUTBYTES(&x, data.data(), c.put));
        } else {
            // Works in whole words, so put must be a multiple of 4 here or the position check
            // below would fail: 10000 bytes are 2500 puts.
            for (std::uint32_t i = 0; i < c.put; i += 4) ASSERT_TRUE(XDR_PUTBYTES(&x, "abcd", 4));
        }
        EXPECT_EQ(XDR_GETPOS(&x), c.put);
        EXPECT_EQ(block_size(&x), c.block);
        xdrstg_destroy(&x);
    }
}

TEST_F(Stream, SetPositionRewindsAndStopsAtTheEnd) {
    ASSERT_EQ(xdrstg_create(&x_, 16, XDR_ENCODE), 0);
    int a = 1, b = 2, c = 3;
    ASSERT_TRUE(xdr_int(&x_, &a));
    ASSERT_TRUE(xdr_int(&x_, &b));
    // Rewinding moves only the position. The next put replaces the 1 with 3, while the 2 in the
    // second word stays, hence the expected words 3 and 2.
    ASSERT_TRUE(XDR_SETPOS(&x_, 0));
    ASSERT_TRUE(xdr_int(&x_, &c));
    EXPECT_EQ(XDR_GETPOS(&x_), 4u);
    EXPECT_EQ(bytes(xdrstg_buffer(&x_), xdrstg_buffer(&x_) + 8), xdr_test::words({3, 2}));

    // The end of the block is itself a valid position, even though only 8 bytes were written; one
    // byte further is refused.
    EXPECT_TRUE(XDR_SETPOS(&x_, 16));
    EXPECT_EQ(xdrstg_remaining(&x_), 0);
    EXPECT_FALSE(XDR_SETPOS(&x_, 17));
    EXPECT_EQ(XDR_GETPOS(&x_), 16u);  // unchanged by the failure
}

TEST_F(Stream, InlineNeverGrows) {
    ASSERT_EQ(xdrstg_create(&x_, 8, XDR_ENCODE), 0);
    EXPECT_NE(XDR_INLINE(&x_, 8), nullptr);
    EXPECT_EQ(XDR_GETPOS(&x_), 8u);
    // An inline request that does not fit returns null instead of reallocating, so a caller needs
    // an ordinary put to fall back on.
    EXPECT_EQ(XDR_INLINE(&x_, 4), nullptr);
    EXPECT_EQ(block_size(&x_), 8);
}

TEST(XdrstgDecode, ShortStreamFailsAndKeepsFailing) {
    const bytes six = {0, 0, 0, 42, 0xAB, 0xCD};
    XDR x;
    ASSERT_EQ(xdrstg_create_decode_buf(&x, reinterpret_cast<const char*>(six.data()), 6), 0);
    long v = 0;
    ASSERT_TRUE(XDR_GETLONG(&x, &v));
    EXPECT_EQ(v, 42);
    // Only 2 of the 6 bytes are left for a 4-byte word. The failure drives the remaining count
    // below zero, which is why even an inline request for 0 bytes is refused afterwards.
    EXPECT_FALSE(XDR_GETLONG(&x, &v));
    // The failed get used up the count: even the two bytes left are refused.
    char two[2];
    EXPECT_FALSE(XDR_GETBYTES(&x, two, 2));
    EXPECT_LT(xdrstg_remaining(&x), 0);
    EXPECT_EQ(XDR_INLINE(&x, 0), nullptr);
    // Destroying a stream over a caller's buffer leaves the buffer alone.
    xdrstg_destroy(&x);
    xdr_destroy(&x);
    EXPECT_EQ(six[5], 0xCD);
}

// The first word fills the 4-byte buffer. The second has to fail, because the stream may not
// reallocate memory that belongs to its caller.
TEST(XdrstgDecode, PutsNeverGrowACallersBuffer) {
    char buf[4] = {};
    XDR x;
    xdrstg_create_decode_buf(&x, buf, sizeof buf);
    long v = 7;
    EXPECT_TRUE(XDR_PUTLONG(&x, &v));
    EXPECT_FALSE(XDR_PUTLONG(&x, &v));
}

TEST(XdrstgDecode, OwnBlockDecodes) {
    XDR x;
    ASSERT_EQ(xdrstg_create(&x, 8, XDR_DECODE), 0);
    // The buffer accessor returns const, so the cast is needed to fill the stream's own block with
    // the words 5 and 6 before decoding.
    std::memcpy(const_cast<char*>(xdrstg_buffer(&x)), "\0\0\0\x05\0\0\0\x06", 8);
    int a = 0, b = 0;
    EXPECT_TRUE(xdr_int(&x, &a));
    EXPECT_TRUE(xdr_int(&x, &b));
    // Checks both values and their order at once: 5 and 6 give 56, swapped they would give 65.
    EXPECT_EQ(a * 10 + b, 56);
    EXPECT_FALSE(xdr_int(&x, &a));
    xdrstg_destroy(&x);
    xdrstg_destroy(&x);  // a block already gone: nothing
}

TEST(XdrstgFree, FreeStreamsHaveNoBlock) {
    XDR x;
    ASSERT_EQ(xdrstg_create(&x, 0, XDR_FREE), 0);
    EXPECT_EQ(xdrstg_buffer(&x), nullptr);
    EXPECT_EQ(xdrstg_remaining(&x), 0);
    long v = 1;
    EXPECT_FALSE(XDR_PUTLONG(&x, &v));
    xdrstg_destroy(&x);
    // A free stream runs the free pass of a routine.
    char* s = strdup("released");
    EXPECT_TRUE(xdr_wrapstring(&x, &s));
    EXPECT_EQ(s, nullptr);
}

// Mixes items with and without padding: 12 string characters need none, 3 opaque bytes get one.
// The whole is 4 + 4 + 16 + 4 + 8 + 4 = 40 bytes.
TEST(Xdrstg, SameBytesAsThePlatformMemoryStream) {
    const auto routine = [](XDR* x) {
        int i = -7;
        u_int u = 0xDEADBEEF;
        char str[] = "hello, world";
        char* sp = str;
        char op[3] = {'x', 'y', 'z'};
        quad_t h = -0x123456789LL;
        bool_t b = TRUE;
        return xdr_int(x, &i) && xdr_u_int(x, &u) && xdr_string(x, &sp, 100) &&
               xdr_opaque(x, op, 3) && xdr_hyper(x, &h) && xdr_bool(x, &b);
    };
    bytes ours, platform;
    // A first size of 4 makes the block grow in the middle of the encoding, so the comparison
    // covers reallocation too.
    ASSERT_TRUE(xdr_test::encode(routine, &ours, 4));
    ASSERT_TRUE(xdr_test::encode_mem(routine, &platform));
    EXPECT_EQ(ours, platform);

    // And the decode stream reads what the platform wrote.
    int i = 0;
    u_int u = 0;
    // Null asks xdr_string to allocate the result. The string therefore outlives decode's private
    // copy of the input and has to be released with xdr_free below.
    char* sp = nullptr;
    ASSERT_TRUE(xdr_test::decode(
        platform,
        [&](XDR* x) { return xdr_int(x, &i) && xdr_u_int(x, &u) && xdr_string(x, &sp, 100); },
        nullptr, true));
    EXPECT_EQ(i, -7);
    EXPECT_EQ(u, 0xDEADBEEFu);
    EXPECT_STREQ(sp, "hello, world");
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_wrapstring), &sp);
}

// What a decode stream still holds: the growable stream's buffers and the
// platform's memory streams (aligned or not) tell, shrinking as words are
// read and stopping at 0; a stream of another kind cannot tell.
TEST(Xdrstg, BytesLeft) {
    // The alignment makes kind 1 surely aligned, and the offset of 1 makes kind 2 surely
    // misaligned; 1 + 12 bytes still fit in the 17.
    alignas(8) char buf[17] = {};
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        XDR x;
        if (kind == 0) {
            xdrstg_create_decode_buf(&x, buf, 12);
        } else {
            xdrmem_create(&x, buf + (kind == 2 ? 1 : 0), 12, XDR_DECODE);
        }
        EXPECT_EQ(xdrstg_bytes_left(&x), 12);
        int v = 0;
        ASSERT_TRUE(xdr_int(&x, &v));
        EXPECT_EQ(xdrstg_bytes_left(&x), 8);
        ASSERT_TRUE(xdr_int(&x, &v) && xdr_int(&x, &v));
        EXPECT_EQ(xdrstg_bytes_left(&x), 0);
        EXPECT_FALSE(xdr_int(&x, &v));
        // Stays at 0 after a failed read, unlike xdrstg_remaining, which goes negative.
        EXPECT_EQ(xdrstg_bytes_left(&x), 0);
        xdr_destroy(&x);
    }
    XDR rec;
    xdrrec_create(&rec, 0, 0, nullptr, nullptr, nullptr);
    // xdrrec_create leaves the operation unset, so it is chosen by hand. The null read and write
    // routines are never needed, as nothing is transferred.
    rec.x_op = XDR_DECODE;
    EXPECT_EQ(xdrstg_bytes_left(&rec), -1);
    xdr_destroy(&rec);
}

}  // namespace
