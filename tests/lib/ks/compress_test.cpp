// The compressed data stream: exact streams of the writer, round trips, and
// the reader's refusal of streams that the writer cannot make.
#include "ks/compress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ks/stg.h"
#include "ks/testing.h"
#include "stdio_capture.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes compress(const bytes& in) {
    std::uint32_t n = 0;
    void* p = compress_compress(static_cast<std::uint32_t>(in.size()), in.data(), &n);
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return {};
    const auto* b = static_cast<const std::uint8_t*>(p);
    bytes out(b, b + n);
    stg_free(p);
    return out;
}

// Expands; false (with the printed error in *err) when refused.
bool expand(const bytes& in, bytes* out, std::string* err = nullptr) {
    stdio_capture cap(2);
    std::uint32_t n = 12345;
    void* p = compress_uncompress(static_cast<std::uint32_t>(in.size()), in.data(), &n);
    const std::string text = cap.finish();
    if (err != nullptr) *err = text;
    if (p == nullptr) {
        EXPECT_EQ(n, 0u);
        return false;
    }
    const auto* b = static_cast<const std::uint8_t*>(p);
    out->assign(b, b + n);
    stg_free(p);
    return true;
}

bytes str(const std::string& s) {
    return bytes(s.begin(), s.end());
}

struct vector_case {
    const char* what;
    bytes input;
    bytes stream;
};

TEST(Compress, WriterGivesTheExactStreams) {
    bytes run100(100, 0x42);
    const vector_case cases[] = {
        {"empty", {}, {0x01, 0x00, 0x00, 0x00, 0x00}},
        {"one byte", str("a"), {0x01, 0x00, 0x00, 0x00, 0x01, 0x61}},
        {"two bytes", str("ab"), {0x01, 0x00, 0x00, 0x00, 0x02, 0x61, 0x62}},
        {"abc", str("abc"), {0x01, 0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63}},
        {"six a", str("aaaaaa"), {0x01, 0x00, 0x00, 0x00, 0x06, 0x61, 0x80, 0x00, 0x40}},
        {"abc four times",
         str("abcabcabcabc"),
         {0x01, 0x00, 0x00, 0x00, 0x0C, 0x61, 0x62, 0x63, 0x80, 0x08, 0xC0}},
        {"five E9", bytes(5, 0xE9), {0x01, 0x00, 0x00, 0x00, 0x05, 0xF4, 0xC0, 0x00, 0x10}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compress(c.input), c.stream) << c.what;
        bytes back;
        ASSERT_TRUE(expand(c.stream, &back)) << c.what;
        EXPECT_EQ(back, c.input) << c.what;
    }
}

// Reads the tokens of a writer's stream back as (literal) or (distance,
// length) pairs, to check the writer's choices.
struct token {
    bool match;
    std::uint32_t a;  // literal byte or distance
    std::uint32_t len;
    bool operator==(const token& o) const { return match == o.match && a == o.a && len == o.len; }
};

std::vector<token> tokens_of(const bytes& s, std::uint32_t produced) {
    std::vector<token> out;
    std::size_t bit = 40;
    auto get = [&](int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++bit) v = (v << 1) | ((s[bit / 8] >> (7 - bit % 8)) & 1);
        return v;
    };
    std::uint32_t done = 0;
    while (done < produced) {
        if (get(1) == 0) {
            out.push_back({false, get(7), 1});
            ++done;
        } else if (get(1) == 1) {
            out.push_back({false, 0x80u | get(7), 1});
            ++done;
        } else {
            const std::uint32_t d = get(12) + 1;
            const std::uint32_t l = get(5) + 3;
            out.push_back({true, d, l});
            done += l;
        }
    }
    return out;
}

// The newest recorded token start wins among equal lengths: after the first
// match the chain's head is position 1, 34 bytes back.
TEST(Compress, RunOfEqualBytesIsOneLiteralAndLongestMatches) {
    const bytes in(100, 0x42);
    const auto s = compress(in);
    const std::vector<token> want = {
        {false, 0x42, 1}, {true, 1, 34}, {true, 34, 34}, {true, 34, 31}};
    EXPECT_EQ(tokens_of(s, 100), want);
}

TEST(Compress, WindowReachesExactly4096Back) {
    // A marker, a run of one filler byte (whose token starts never share the
    // marker's hash chain), then the marker again d bytes after the first.
    for (std::uint32_t d : {4096u, 4097u}) {
        const bytes marker = {0xF1, 0xF2, 0xF3, 0xF4};
        bytes in = marker;
        in.resize(d, 0x20);
        in.resize(d);
        in.insert(in.end(), marker.begin(), marker.end());
        const auto toks = tokens_of(compress(in), static_cast<std::uint32_t>(in.size()));
        const auto& last = toks.back();
        if (d == 4096) {
            EXPECT_TRUE(last.match);
            EXPECT_EQ(last.a, 4096u);
            EXPECT_EQ(last.len, 4u);
        } else {
            EXPECT_FALSE(last.match);
        }
        bytes back;
        ASSERT_TRUE(expand(compress(in), &back));
        EXPECT_EQ(back, in);
    }
}

// The search's two limits decide which match is written, so streams stay
// byte-identical only when both hold exactly.
TEST(Compress, SearchStopsAtTheFirstDifferingByteAndAfterElevenCandidates) {
    // The last "abc" sees the chain abcZ, abcQ, abcdef (newest first): abcZ
    // gives 3, abcQ differs at the byte after the best so far, and the
    // search stops there although abcdef further back would give 6.
    const bytes a = str("abcdef1abcQ2abcZ3abcdef");
    const bytes a_stream = {0x01, 0x00, 0x00, 0x00, 0x17, 0x61, 0x62, 0x63, 0x64,
                            0x65, 0x66, 0x31, 0x80, 0x18, 0x0A, 0x26, 0x50, 0x02,
                            0x01, 0x68, 0xCE, 0x00, 0x40, 0x40, 0x20, 0x00};
    EXPECT_EQ(compress(a), a_stream);
    const auto a_toks = tokens_of(a_stream, static_cast<std::uint32_t>(a.size()));
    const std::vector<token> a_tail = {{true, 5, 3}, {true, 17, 3}};
    EXPECT_TRUE(std::equal(a_tail.begin(), a_tail.end(), a_toks.end() - 2));

    // Twelve earlier occurrences, each one byte shorter than the one before
    // it (prefixes of 15 down to 4 letters, each closed by its own byte):
    // the chain is walked newest first, each candidate one byte longer,
    // and the twelfth, the 15-letter one, is never taken.
    const std::string letters = "abcdefghijklmnopqrst";
    bytes b;
    for (int n = 15; n >= 4; --n) {
        b.insert(b.end(), letters.begin(), letters.begin() + n);
        b.push_back(static_cast<std::uint8_t>(0x90 + n));
    }
    b.insert(b.end(), letters.begin(), letters.end());
    const auto b_toks = tokens_of(compress(b), static_cast<std::uint32_t>(b.size()));
    // The 14-letter occurrence, 110 bytes back, then "opqrst" as literals.
    ASSERT_GE(b_toks.size(), 7u);
    const std::vector<token> b_tail = {{true, 110, 14}, {false, 'o', 1}, {false, 'p', 1},
                                       {false, 'q', 1}, {false, 'r', 1}, {false, 's', 1},
                                       {false, 't', 1}};
    EXPECT_TRUE(std::equal(b_tail.begin(), b_tail.end(), b_toks.end() - 7));
    bytes back;
    ASSERT_TRUE(expand(compress(b), &back));
    EXPECT_EQ(back, b);
}

TEST(Compress, RoundTripsOfRandomAndRepetitiveData) {
    std::mt19937 rng(7);
    std::vector<bytes> inputs;
    for (std::size_t n : {3u, 4u, 35u, 4095u, 4097u, 100000u, 3u << 20}) {
        bytes random(n);
        for (auto& b : random) b = static_cast<std::uint8_t>(rng());
        inputs.push_back(random);
        bytes text(n);
        // A small alphabet with long repeats and high-bit bytes.
        for (std::size_t i = 0; i < n; ++i) {
            text[i] = static_cast<std::uint8_t>(i % 1000 < 500 ? "velka \xE9\xFF"[i % 8]
                                                               : rng() % 4 + 0x7E);
        }
        inputs.push_back(text);
    }
    for (const auto& in : inputs) {
        const auto s = compress(in);
        ASSERT_GE(s.size(), 5u);
        EXPECT_LE(s.size(), in.size() + in.size() / 4 + 32);
        bytes back;
        ASSERT_TRUE(expand(s, &back)) << in.size();
        EXPECT_EQ(back, in) << in.size();
    }
}

TEST(Compress, WriterRefusesInputWhoseRoomDoesNotFitIn32Bits) {
    // length + length / 4 + 32 passes 2^32 - 1 from 3,435,973,812 on; the
    // input is never read when refused.
    const std::uint8_t one = 0;
    for (std::uint32_t len : {0xFFFFFFFFu, 3435973812u}) {
        stdio_capture cap(2);
        std::uint32_t n = 99;
        EXPECT_EQ(compress_compress(len, &one, &n), nullptr) << len;
        EXPECT_EQ(n, 0u);
        EXPECT_NE(cap.finish().find("Unable to allocate storage."), std::string::npos);
    }
}

TEST(Compress, ReaderRefusesBadStreams) {
    struct bad {
        const char* what;
        bytes stream;
        const char* message;
    };
    const bad cases[] = {
        {"too short", {0x01, 0x00, 0x00, 0x00}, "Bad format number for \"compressed data\""},
        {"format 2", {0x02, 0x00, 0x00, 0x00, 0x00}, "Bad format number for \"compressed data\""},
        {"ends early", {0x01, 0x00, 0x00, 0x00, 0x03, 0x61, 0x62}, "Corrupt compressed data."},
        // A match of distance 1 as the first token: nothing to copy from.
        {"match before start",
         {0x01, 0x00, 0x00, 0x00, 0x03, 0x80, 0x00, 0x00},
         "Corrupt compressed data."},
        // "a" and a match of length 5 where only 2 more bytes are stated.
        {"match past the end",
         {0x01, 0x00, 0x00, 0x00, 0x03, 0x61, 0x80, 0x00, 0x40},
         "Corrupt compressed data."},
        // "a" and a match of the shortest length, 3, one byte too many.
        {"match one byte past the end",
         {0x01, 0x00, 0x00, 0x00, 0x03, 0x61, 0x80, 0x00, 0x00},
         "Corrupt compressed data."},
        // 4 GB stated by a 6-byte stream: refused before allocating.
        {"huge length", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, "Corrupt compressed data."},
    };
    for (const auto& c : cases) {
        bytes out;
        std::string err;
        EXPECT_FALSE(expand(c.stream, &out, &err)) << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
}

// The largest block the heap was asked for while the recorder is on.
std::size_t largest_request = 0;
void* recording_malloc(std::size_t n) {
    largest_request = std::max(largest_request, n);
    return std::malloc(n);
}
void* recording_realloc(void* p, std::size_t n) {
    largest_request = std::max(largest_request, n);
    return std::realloc(p, n);
}
const stg_system_allocator recorder{recording_malloc, recording_realloc, std::free};

TEST(Compress, StatedLengthBeyondWhatTheTokensCanMakeIsRefusedBeforeAllocating) {
    // 100,000 bytes of tokens hold at most 800,000 / 19 = 42,105 match
    // tokens of 34 bytes, and one more token cut short: 1,431,604 bytes.
    // One byte more is refused before the output block is taken; the bound
    // itself is taken (and the zero literals then run out).
    constexpr std::uint32_t bound = 42105 * 34 + 34;
    for (std::uint32_t stated : {bound, bound + 1}) {
        bytes s(5 + 100000, 0);
        s[0] = 0x01;
        for (int i = 0; i < 4; ++i) s[1 + i] = static_cast<std::uint8_t>(stated >> (24 - 8 * i));
        largest_request = 0;
        stg_set_system_allocator(&recorder);
        bytes out;
        std::string err;
        const bool ok = expand(s, &out, &err);
        stg_set_system_allocator(nullptr);
        EXPECT_FALSE(ok) << stated;
        EXPECT_NE(err.find("Corrupt compressed data."), std::string::npos) << stated;
        EXPECT_EQ(largest_request >= stated, stated == bound) << stated;
    }
}

TEST(Compress, ReaderAcceptsMatchesTheWriterWouldNotChoose) {
    // "ab", then a match of distance 2 length 3 (writer would find it too),
    // then a literal: built by hand with a non-newest choice.
    // Tokens: 61 | 62 | 10 000000000001 00000 | 63  then fill.
    // bits: 01100001 01100010 10000000 00000100 00001100 011(00000)
    const bytes s = {0x01, 0x00, 0x00, 0x00, 0x06, 0x61, 0x62, 0x80, 0x04, 0x0C, 0x60};
    bytes out;
    ASSERT_TRUE(expand(s, &out));
    EXPECT_EQ(out, str("ababac"));
}

}  // namespace
