// Small helpers shared by the transaction layer's files (overflow, activity,
// journal and checkpoint files): whole-buffer positional I/O that repeats
// interrupted calls, native-order integer access to byte buffers, and the
// CRC-32 that seals the records of an overflow file.
#pragma once

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace txio {

// Reads up to n bytes at off; returns the count read (short only at the end
// of the file) or -1 with errno set.
inline long long pread_full(int fd, void* buf, std::size_t n, long long off) {
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        ssize_t r =
            ::pread(fd, p + done, n - done, static_cast<off_t>(off + static_cast<long long>(done)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<long long>(done);
}

// Writes all n bytes at off; returns n, or the count written before a
// failure (errno set; ENOSPC when the device gave up without an error).
inline long long pwrite_full(int fd, const void* buf, std::size_t n, long long off) {
    const auto* p = static_cast<const unsigned char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::pwrite(fd, p + done, n - done,
                             static_cast<off_t>(off + static_cast<long long>(done)));
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) {
            errno = ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(r);
    }
    return static_cast<long long>(done);
}

// CRC-32 (the reflected polynomial 0xEDB88320, initial and final value
// 0xFFFFFFFF, the checksum of "123456789" is 0xCBF43926), continued over
// consecutive buffers: crc32(crc32(0, a), b) is the checksum of a then b.
// Eight bytes a step through eight tables.
namespace crc_detail {
inline constexpr std::uint32_t POLY = 0xEDB88320u;
struct tables {
    std::uint32_t t[8][256];
};
inline const tables& crc_tables() {
    static const tables tb = [] {
        tables x{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? POLY ^ (c >> 1) : c >> 1;
            x.t[0][i] = c;
        }
        for (std::uint32_t i = 0; i < 256; ++i)
            for (int k = 1; k < 8; ++k)
                x.t[k][i] = (x.t[k - 1][i] >> 8) ^ x.t[0][x.t[k - 1][i] & 0xFF];
        return x;
    }();
    return tb;
}
// a(x) b(x) modulo the polynomial, both in the reflected order.
inline std::uint32_t multmodp(std::uint32_t a, std::uint32_t b) {
    std::uint32_t m = 1u << 31, p = 0;
    for (;;) {
        if (a & m) {
            p ^= b;
            if ((a & (m - 1)) == 0) break;
        }
        m >>= 1;
        b = (b & 1) ? (b >> 1) ^ POLY : b >> 1;
    }
    return p;
}
// x^(8 n) modulo the polynomial: the shift of a checksum over n zero bytes.
inline std::uint32_t x8nmodp(std::uint64_t n) {
    static const auto powers = [] {
        struct p32 {
            std::uint32_t v[64];
        } t{};
        std::uint32_t p = 1u << 30;  // x^1
        for (auto& e : t.v) {
            e = p;
            p = multmodp(p, p);
        }
        return t;
    }();
    std::uint32_t p = 1u << 31;  // x^0
    unsigned k = 3;              // 8 n = n << 3
    while (n) {
        if (n & 1) p = multmodp(powers.v[k & 63], p);
        n >>= 1;
        ++k;
    }
    return p;
}

#if defined(__x86_64__)
#define TXIO_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))
TXIO_FOLD_TARGET inline __m128i fold_load(const unsigned char* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}
// x carried over the fold distance that k stands for, added to next.
TXIO_FOLD_TARGET inline __m128i fold_step(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}
// Carry-less multiplication folds 64 bytes at a time into four 16-byte
// lanes, then the lanes into one (the constants are x^k mod P for the fold
// distances of 512 and 128 bits, in the reflected order and shifted by one,
// as the instruction wants them).  The 16 bytes left have, with a zero
// state, the same remainder as everything folded into them: the tables
// finish from there.  n is a multiple of 16, at least 64.
TXIO_FOLD_TARGET inline std::uint32_t fold(std::uint32_t state, const unsigned char* b,
                                           std::size_t n) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    __m128i x1 = _mm_xor_si128(fold_load(b), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i x2 = fold_load(b + 16), x3 = fold_load(b + 32), x4 = fold_load(b + 48);
    b += 64;
    n -= 64;
    for (; n >= 64; n -= 64, b += 64) {
        x1 = fold_step(x1, k1k2, fold_load(b));
        x2 = fold_step(x2, k1k2, fold_load(b + 16));
        x3 = fold_step(x3, k1k2, fold_load(b + 32));
        x4 = fold_step(x4, k1k2, fold_load(b + 48));
    }
    x1 = fold_step(fold_step(fold_step(x1, k3k4, x2), k3k4, x3), k3k4, x4);
    for (; n >= 16; n -= 16, b += 16) x1 = fold_step(x1, k3k4, fold_load(b));
    alignas(16) unsigned char last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), x1);
    const auto& t = crc_tables().t;
    std::uint32_t c = 0;
    for (unsigned char v : last) c = t[0][(c ^ v) & 0xFF] ^ (c >> 8);
    return c;
}
#undef TXIO_FOLD_TARGET

inline bool have_fold() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif
}  // namespace crc_detail

inline std::uint32_t crc32(std::uint32_t crc, const void* p, std::size_t n) {
    const auto& t = crc_detail::crc_tables().t;
    const auto* b = static_cast<const unsigned char*>(p);
    crc = ~crc;
#if defined(__x86_64__)
    if (n >= 64 && crc_detail::have_fold()) {
        const std::size_t whole = n & ~std::size_t{15};
        crc = crc_detail::fold(crc, b, whole);
        b += whole;
        n -= whole;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        for (; n >= 8; n -= 8, b += 8) {
            std::uint32_t lo, hi;
            std::memcpy(&lo, b, 4);
            std::memcpy(&hi, b + 4, 4);
            lo ^= crc;
            crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^
                  t[4][lo >> 24] ^ t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^
                  t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        }
    }
    for (; n > 0; --n) crc = t[0][(crc ^ *b++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// The checksum of a then b from the checksums of each and b's length.  The
// shift over len_b bytes is kept for the last length seen in each of four
// places (a commit combines over a few lengths only: page sizes and the
// file descriptions).
inline std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b) {
    struct shift {
        std::uint64_t len = ~std::uint64_t{0};
        std::uint32_t x = 0;
    };
    thread_local shift kept[4];
    shift& k = kept[len_b & 3];
    if (k.len != len_b) k = {len_b, crc_detail::x8nmodp(len_b)};
    return crc_detail::multmodp(k.x, crc_a) ^ crc_b;
}

template <class T>
inline T get(const void* p, std::size_t off = 0) {
    T v;
    std::memcpy(&v, static_cast<const unsigned char*>(p) + off, sizeof v);
    return v;
}
template <class T>
inline void put(void* p, std::size_t off, T v) {
    std::memcpy(static_cast<unsigned char*>(p) + off, &v, sizeof v);
}

}  // namespace txio
