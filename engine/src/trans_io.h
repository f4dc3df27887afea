// Small helpers shared by the transaction layer's files (overflow, activity,
// journal and checkpoint files): whole-buffer positional I/O that repeats
// interrupted calls, native-order integer access to byte buffers, and the
// CRC-32 that seals the records of an overflow file.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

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
inline std::uint32_t crc32(std::uint32_t crc, const void* p, std::size_t n) {
    static const auto table = [] {
        struct t256 {
            std::uint32_t v[256];
        } t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t.v[i] = c;
        }
        return t;
    }();
    const auto* b = static_cast<const unsigned char*>(p);
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) crc = table.v[(crc ^ b[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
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
