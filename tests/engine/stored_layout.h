// The engine's stored layouts as each build writes them, spelled out here by
// hand so that the tests pin the bytes instead of taking them from the code
// under test.  The engine built with ENGINE_DBA32 (32-bit database
// addresses) keeps every stored address and slot number in 4 bytes; the
// ordinary build in 8.
#pragma once

#include <cstdint>

namespace stored {

#ifdef ENGINE_DBA32
inline constexpr int A = 4;  // bytes of a stored address, slot or node number
// Page zero: chain, next, counter, creation time, zero word, version text.
inline constexpr int PZ_NEXT = 4, PZ_COUNTER = 8, PZ_CREATED = 12, PZ_ZERO = 16;
inline constexpr int PZ_VERSION = 20, PZ_END = 42;
// Slot header: record id, own address, then timestamps or optional-key bits.
inline constexpr int SLOT_CRTS = 6, SLOT_UPTS = 10, SLOT_OPTKEYS = 6, SLOT_OPTKEYS_TS = 14;
// Set pointer (total, first, last [, timestamp]) and member pointer.
inline constexpr int SETP = 12, SETP_TS = 16, MEMP = 12;
// Key node: entry slots from 6; an entry is child, prefix, value, address.
inline constexpr int KEY_PREFIX = 4, KEY_VALUE = 6;
// Overflow file: per-file entry and index pages.
inline constexpr int OVF_ENTRY = 16, OVF_E_AREA = 4, OVF_E_PZFLAG = 8, OVF_E_SEAL = 12;
inline constexpr int OVF_INDEX_ENTRIES = 256, OVF_PZ = 12;
// Journal CHANGE body: offset, file, site, then the bytes.
inline constexpr int CHG_OFFSET = 0, CHG_FILE = 4, CHG_SITE = 6, CHG_DATA = 8;
inline constexpr int FILESHIFT = 24;
inline constexpr std::int64_t OFFSET_MAX = 0xFFFFFFFF;  // largest byte offset of a file
#else
inline constexpr int A = 8;
inline constexpr int PZ_NEXT = 8, PZ_COUNTER = 16, PZ_CREATED = 20, PZ_ZERO = 24;
inline constexpr int PZ_VERSION = 28, PZ_END = 50;
inline constexpr int SLOT_CRTS = 10, SLOT_UPTS = 14, SLOT_OPTKEYS = 10, SLOT_OPTKEYS_TS = 18;
inline constexpr int SETP = 24, SETP_TS = 28, MEMP = 24;
inline constexpr int KEY_PREFIX = 8, KEY_VALUE = 10;
inline constexpr int OVF_ENTRY = 24, OVF_E_AREA = 8, OVF_E_PZFLAG = 16, OVF_E_SEAL = 20;
inline constexpr int OVF_INDEX_ENTRIES = 128, OVF_PZ = 20;
inline constexpr int CHG_OFFSET = 4, CHG_FILE = 12, CHG_SITE = 14, CHG_DATA = 20;
inline constexpr int FILESHIFT = 56;
inline constexpr std::int64_t OFFSET_MAX = INT64_MAX;
#endif
inline constexpr int PGZERO = PZ_CREATED;  // the record the engine rewrites

// A stored number (A bytes, big-endian, signed).
inline std::int64_t num_at(const void* p) {
    auto* b = static_cast<const unsigned char*>(p);
    std::uint64_t v = 0;
    for (int i = 0; i < A; ++i) v = (v << 8) | b[i];
    if (A == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return static_cast<std::int64_t>(v);
}
inline std::uint64_t addr_at(const void* p) {
    return static_cast<std::uint64_t>(num_at(p)) & (A == 4 ? 0xFFFFFFFFu : ~std::uint64_t{0});
}
inline void put_num(void* p, std::int64_t v) {
    auto* b = static_cast<unsigned char*>(p);
    for (int i = A - 1; i >= 0; --i, v >>= 8) b[i] = static_cast<unsigned char>(v);
}
// The address of a slot in a file of the database.
inline constexpr std::uint64_t addr(int file, std::int64_t slot) {
    return (static_cast<std::uint64_t>(file) << FILESHIFT) | static_cast<std::uint64_t>(slot);
}

}  // namespace stored
