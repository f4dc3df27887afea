// The task's transaction overflow file ("<userid>.log"): where changed pages
// go during a transaction before the commit point, with an index of their
// positions per database file and a copy of each changed file's page-zero
// record.  Integers are in the host's byte order.
//
// Layout (N database files):
//   0           int16 N
//   2           uint32 journal transaction number of the last completed commit
//   6           N x {int16 page size, char name[1025]}   (working dir removed)
//   6+1027N     N x {int64 P, int64 area, int32 page-zero flag, uint32 seal}
//   6+1051N     areas and page copies, in allocation order
// Area of a file with P pages: bitmap of H = ceil(P/128) index pages
// (ceil(H/32) uint32 words, most significant bit first), H index pages of
// 128 int64 positions (entry j of page k is database page 128k+j+1), then the
// 20-byte page-zero record.
// The 32-bit build keeps every P and position in 4 bytes (ovf_num): 16-byte
// per-file entries {int32 P, int32 area, int32 flag, uint32 seal} (areas from
// 6+1043N), index pages of 256 int32 positions (H = ceil(P/256), entry j of
// page k is database page 256k+j+1) and a 12-byte page-zero record.
// The seal (o_seal) lets a replay tell a sound file from a damaged one.
//
// The index pages are this module's records: it alone gives them meaning,
// changes them and decides when they reach the file (o_flush) or are
// forgotten (o_init).  Their buffers live in the page cache's overflow-index
// table (dio.h), addressed by byte position in this file; the cache may also
// write a changed one to its place when it needs the slot.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "engine/dbtype.h"

// Header: N at 0, the journal transaction number at 2.
inline constexpr int OVF_H_NFILES = 0;
inline constexpr int OVF_H_TID = 2;
inline constexpr int OVF_HEAD = 6;
// File description: page size at 0, name from 2.
inline constexpr int OVF_D_PGSIZE = 0;
inline constexpr int OVF_D_NAME = 2;
// A stored page count or position: as wide as a stored database address.
using ovf_num = std::conditional_t<DBA_SIZE == 4, std::int32_t, std::int64_t>;
inline constexpr int OVF_NUM = static_cast<int>(sizeof(ovf_num));
// The largest position the file may hold.
inline constexpr std::int64_t OVF_POS_MAX = std::numeric_limits<ovf_num>::max();
// Per-file entry: P at 0, area at 8, page-zero flag at 16, seal at 20 (at
// 0, 4, 8 and 12 in the 32-bit build).
inline constexpr int OVF_E_PAGES = 0;
inline constexpr int OVF_E_AREA = OVF_NUM;
inline constexpr int OVF_E_PZFLAG = 2 * OVF_NUM;
inline constexpr int OVF_E_SEAL = 2 * OVF_NUM + 4;
inline constexpr int OVF_NAME = 1025;
inline constexpr int OVF_DESC_SIZE = 2 + OVF_NAME;
inline constexpr int OVF_ENTRY_SIZE = 2 * OVF_NUM + 8;
inline constexpr int OVF_INDEX_PAGE = 1024;
inline constexpr int OVF_INDEX_ENTRIES = OVF_INDEX_PAGE / OVF_NUM;
inline constexpr int OVF_PZ_SIZE = 2 * DBA_SIZE + 4;  // the page-zero record

// Entry j of an index page image (host order).
inline std::int64_t o_index_get(const void* ix, std::int64_t j) {
    ovf_num v;
    std::memcpy(&v, static_cast<const char*>(ix) + OVF_NUM * j, sizeof v);
    return v;
}
inline void o_index_put(void* ix, std::int64_t j, std::int64_t pos) {
    auto v = static_cast<ovf_num>(pos);
    std::memcpy(static_cast<char*>(ix) + OVF_NUM * j, &v, sizeof v);
}
inline constexpr int OVF_PAGE = 1024;  // slot and page size of the file's table entry

constexpr std::int64_t o_index_pages(std::int64_t pages) {
    return (pages + OVF_INDEX_ENTRIES - 1) / OVF_INDEX_ENTRIES;
}
constexpr std::int64_t o_bitmap_bytes(std::int64_t pages) {
    return (o_index_pages(pages) + 31) / 32 * 4;
}
constexpr std::int64_t o_area_size(std::int64_t pages) {
    return o_bitmap_bytes(pages) + OVF_INDEX_PAGE * o_index_pages(pages) + OVF_PZ_SIZE;
}
inline bool o_bit(const std::uint32_t* bitmap, std::int64_t k) {
    return (bitmap[k / 32] >> (31 - k % 32)) & 1u;
}
inline void o_setbit(std::uint32_t* bitmap, std::int64_t k) {
    bitmap[k / 32] |= 1u << (31 - k % 32);
}

struct PAGE_ENTRY;
struct LOOKUP_ENTRY;

// The seal of database file i's record in the overflow file open at fd:
// the CRC-32 (trans_io.h) of the header (N and the journal transaction
// number, 6 bytes), i as an int16, the file's description (1027 bytes), the
// first 20 bytes of its entry, and, when the file was changed, its area as
// the overflow file holds it: the bitmap, then for each index page whose
// bit is set that index page followed by the page copies it names in entry
// order, then the page-zero record when the flag says it was saved.  All
// in the file's own bytes.  0 with *seal set; -1 when a part cannot be read.
int o_seal(int fd, const unsigned char* head, int i, const unsigned char* desc,
           const unsigned char* entry, std::uint32_t* seal);

int o_setup();
int o_init();
int o_fileinit(int file);
// A changed page that leaves the cache inside a transaction: its place in
// the overflow file (*position, given the first time and kept for the rest
// of the transaction; the index entry and the checksum of these bytes are
// noted), or 0 when it goes to its database file (a page beyond the file's
// page count at its first change).  The caller writes it.
int o_place(PAGE_ENTRY* page, LOOKUP_ENTRY* lookup, std::int64_t* position);
// o_place, then the write.
int o_write(PAGE_ENTRY* page, LOOKUP_ENTRY* lookup);
// A page copy placed by o_place whose write waits for the completion
// (o_flush) or o_write_pending; its bytes stay as they are until then.
int o_defer(std::int64_t position, const char* bytes, int size);
// Writes the waiting page copies and saved page-zero records now.
int o_write_pending();
int o_search(int file, std::int64_t page, std::int64_t* position);
int o_pzwrite(int file);
std::int64_t o_pages(int file);
int o_flush(int* sync_fd = nullptr);
// The overflow file's descriptor (opened when closed), -1 on failure.
int o_fd();
int o_update();
void o_free(int dbn);
int o_close();
