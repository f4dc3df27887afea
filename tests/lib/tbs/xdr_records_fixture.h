// Wire pieces and a round-trip check shared by the record XDR tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "../ks/xdr_test_util.h"
#include "tbs/uuid.h"

namespace records_test {

using xdr_test::bytes;
using xdr_test::cat;
using xdr_test::words;

// An EZ 8-bit string on the wire (-1 for none).
inline bytes s8(const char* s) {
    if (s == nullptr) return words({0xFFFFFFFFu});
    const std::size_t n = std::strlen(s);
    bytes out = words({static_cast<std::uint32_t>(n)});
    out.insert(out.end(), s, s + n);
    out.resize(out.size() + (4 - n % 4) % 4, 0);
    return out;
}

// A uuid of the bytes seed, seed + 1, ... seed + 15.
inline tbs_uuid_t make_uuid(std::uint8_t seed) {
    tbs_uuid_t u;
    for (int i = 0; i < 16; ++i) reinterpret_cast<std::uint8_t*>(&u)[i] = seed + i;
    return u;
}

// The four words of make_uuid(seed).
inline bytes uuid_words(std::uint8_t s) {
    auto b = [s](int i) { return std::uint32_t{static_cast<std::uint8_t>(s + i)}; };
    return words({b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3),
                  b(6) << 24 | b(7) << 16 | b(4) << 8 | b(5),
                  b(8) << 24 | b(9) << 16 | b(10) << 8 | b(11),
                  b(12) << 24 | b(13) << 16 | b(14) << 8 | b(15)});
}

// Encodes v (expecting exactly want), decodes the bytes, encodes the
// decoded value again (the same bytes) and frees it.
template <typename T, typename R>
void round_trip(R routine, T* v, const bytes& want) {
    bytes wire;
    ASSERT_TRUE(xdr_test::encode([&](XDR* x) { return routine(x, v); }, &wire));
    EXPECT_EQ(wire, want);
    T back{};
    ASSERT_TRUE(xdr_test::decode(wire, [&](XDR* x) { return routine(x, &back); }));
    bytes again;
    EXPECT_TRUE(xdr_test::encode([&](XDR* x) { return routine(x, &back); }, &again));
    EXPECT_EQ(again, want);
    XDR f = xdr_test::free_stream();
    routine(&f, &back);
}

// Decoding fails; whatever was decoded is released.
template <typename T, typename R>
bool decode_fails(R routine, const bytes& wire) {
    T back{};
    const bool ok = xdr_test::decode(wire, [&](XDR* x) { return routine(x, &back); });
    XDR f = xdr_test::free_stream();
    routine(&f, &back);
    return !ok;
}

}  // namespace records_test
