// Record buffers of the system records, the strings and the object locks,
// as the engine hands them over: the data portion of the record in host
// byte order, each field at its natural alignment (the dictionary lays the
// records out so).
#pragma once

#include <cstddef>
#include <cstdint>

namespace db {

// Counter record of a lock area (records 0 and 1), one of each:
//   @0 next transaction id (from 1)  @4 persistent lock flag  @8 0
struct counter_rec {
    std::uint32_t next_tid;
    std::uint32_t lock_flag;
    std::uint32_t zero;
};
static_assert(sizeof(counter_rec) == 12);

// Control record (record 2), the only member of set 0:
//   @0 generation number (2 in a new database)  @4 this replica's dbid
//   @8 replicated flag  @12..28 the five sequence counters  @32 0
inline constexpr int DB_SEQ_COUNTERS = 5;
struct control_rec {
    std::uint32_t gen_num;
    std::uint32_t this_replica;
    std::uint32_t replicated;
    std::int32_t counters[DB_SEQ_COUNTERS];
    std::uint32_t zero;
};
static_assert(sizeof(control_rec) == 36 && offsetof(control_rec, counters) == 12);

// Strings-file free extent (record 4): @0 size, @8 offset.
struct free_extent_rec {
    std::uint64_t size;
    std::uint64_t offset;
};
static_assert(sizeof(free_extent_rec) == 16);

// String (record 5):
//   @0 byte length  @4 hash  @8 reference count  (4 bytes of alignment)
//   @16 strings-file offset of bytes 90 onward (0 when length <= 89)
//   @24 the record's own database address  @32 the first 89 bytes
inline constexpr int DB_STR_INLINE = 89;
struct string_rec {
    std::uint32_t length;
    std::uint32_t hash;
    std::int32_t refcount;
    std::uint32_t align_;
    std::uint64_t tail;
    std::uint64_t strid;
    unsigned char bytes[DB_STR_INLINE];
};
static_assert(offsetof(string_rec, tail) == 16 && offsetof(string_rec, bytes) == 32);

// Object lock (schema-80 record 26, schema-54 record 8):
//   @0 locked object's dbid  @8 exclusion-list string id  @16 lock flags
struct lock_rec {
    std::uint32_t dbid;
    std::uint32_t pad_;
    std::uint64_t list;
    std::uint32_t flags;
    std::uint32_t pad2_;
};
static_assert(sizeof(lock_rec) == 24 && offsetof(lock_rec, list) == 8 &&
              offsetof(lock_rec, flags) == 16);

}  // namespace db
