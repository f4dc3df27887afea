// The string store and the strings file.
//
// Every text and byte value that does not fit a fixed record field lives in
// the string store: one string record per string (its first 89 bytes
// inline) and, for longer strings, a tail in the strings file
// "qib_db.str_file" beside the database.  Records that refer to a string
// keep its strid, the database address of the string record; 0 is no
// string.  Shared strings are found again by content and carry a reference
// count, so one name used by many records is stored once; private strings
// are never found by content.  Free space of the strings file is described
// by free-extent records, so allocations and releases commit or roll back
// with the engine transaction that made them; released regions go back to
// the free list only when the transaction that released them commits.
//
// Both builds behave the same (records 4 and 5 have the same numbers in
// both schemas).  Buffers handed out are released with db__str_free_str.
// Failures: engine errors and strings-file I/O errors fail the call (the
// caller aborts the transaction); broken invariants (a strid of another
// record type, a count below 0, a string longer than the caller's buffer,
// an inconsistent overflow value, overlapping free extents) are internal
// errors.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "db/schema/types.h"

struct db_handle;
// The string id of the numbering headers.
using db_strid_t = strid;

inline constexpr const char* DB_STR_FILE_NAME = "qib_db.str_file";
// Bytes of a string kept in its record; the rest is its tail in the file.
inline constexpr int DB_STR_INLINE = 89;

// ---- String store ----------------------------------------------------------------------
// Shared string of the bytes (0 for null or length <= 0).
DB_DECLARE_BUILDS(db_strid_t, db__str_store_str, (db_handle * h, const void* bytes, int length))
// A new private string.
DB_DECLARE_BUILDS(db_strid_t, db__str_store_unshared_str,
                  (db_handle * h, const void* bytes, int length))
// Shared string of the text without its terminator (0 for null or "").
DB_DECLARE_BUILDS(db_strid_t, db__str_store_ascii_str, (db_handle * h, const char* text))
// Shared string of the bytes holding refs (>= 1) more references: what
// refs calls of db__str_store_str would leave, searched for once.
DB_DECLARE_BUILDS(db_strid_t, db__str_store_str_refs,
                  (db_handle * h, const void* bytes, int length, int refs))
// Shared string of the bytes when found is what db__str_find_str gave for
// them with nothing stored or deleted since: one more reference on found,
// else a new string, without a second search.
DB_DECLARE_BUILDS(db_strid_t, db__str_store_found_str,
                  (db_handle * h, db_strid_t found, const void* bytes, int length))
// An equal shared string, else 0.
DB_DECLARE_BUILDS(db_strid_t, db__str_find_str, (db_handle * h, const void* bytes, int length))
DB_DECLARE_BUILDS(db_strid_t, db__str_find_ascii_str, (db_handle * h, const char* text))
// A new buffer of length + 1 bytes holding the string and a NUL (strid 0:
// the NUL alone, length 0).
DB_DECLARE_BUILDS(void, db__str_get_str,
                  (db_handle * h, db_strid_t strid, char** buffer, int* length))
DB_DECLARE_BUILDS(void, db__str_get_ascii_str, (db_handle * h, db_strid_t strid, char** buffer))
// The string's bytes (no NUL) into the caller's buffer; strid 0 gives length
// 0 and leaves the buffer alone.
DB_DECLARE_BUILDS(void, db__str_get_str_no_alloc,
                  (db_handle * h, db_strid_t strid, int size, void* buffer, int* length))
// Drops one reference; at 0 the record goes and its tail is released at commit.
DB_DECLARE_BUILDS(void, db__str_delete_str, (db_handle * h, db_strid_t strid))
// A value held partly in a fixed field of another record: the first
// field_size bytes go into the field, the rest into a shared string (its
// strid, or 0 when the field holds the whole value).
DB_DECLARE_BUILDS(db_strid_t, db__str_store_ovf_str,
                  (db_handle * h, const void* bytes, int length, void* field, int field_size))
// A new NUL-terminated buffer of total + 1 bytes.
DB_DECLARE_BUILDS(char*, db__str_get_ovf_str,
                  (db_handle * h, db_strid_t strid, int total, const void* field, int field_size))
// Prints every string record on standard output.
DB_DECLARE_BUILDS(void, db__str_dump_str_table, (db_handle * h))
// Frees a buffer of the get operations (null accepted); the pointer becomes null.
void db__str_free_str_80(char** buffer);
void db__str_free_str_54(char** buffer);

// A buffer of the get operations held for a scope: freed on every way out
// unless released to the caller.
struct db_str_buf {
    char* p = nullptr;
    db_str_buf() = default;
    ~db_str_buf() { db__str_free_str_80(&p); }
    db_str_buf(const db_str_buf&) = delete;
    db_str_buf& operator=(const db_str_buf&) = delete;
    char* release() {
        char* r = p;
        p = nullptr;
        return r;
    }
};

// ---- Strings file ----------------------------------------------------------------------
// Opens (creates with the flag) the file into the handle, with synchronous
// data writes unless db.conf has "-suppress_dsync".  1, or 0 after message
// 114 (this step does not raise: the open undoes what it did).
DB_DECLARE_BUILDS(int, db__str_file_open, (db_handle * h, const char* dir, int create))
DB_DECLARE_BUILDS(void, db__str_file_close, (db_handle * h))
// Allocates a region of the length and writes the data there: its offset.
DB_DECLARE_BUILDS(std::uint64_t, db__str_file_save,
                  (db_handle * h, std::uint32_t length, const void* data))
DB_DECLARE_BUILDS(void, db__str_file_get,
                  (db_handle * h, std::uint32_t length, std::uint64_t offset, void* buffer))
// Queues a region for release when the transaction commits.
DB_DECLARE_BUILDS(void, db__str_file_rm,
                  (db_handle * h, std::uint64_t offset, std::uint32_t length))
// Applies (aborting 0) or drops the queued releases.
DB_DECLARE_BUILDS(void, db__str_file_really_free, (db_handle * h, int aborting))
// Forces the file to disk at commit when writes were not synchronous.
DB_DECLARE_BUILDS(void, db__str_file_fsync, (db_handle * h, int aborting))

namespace db {

// A buffer of the get operations, freed on every way out of a scope.
class str_buffer {
public:
    str_buffer() = default;
    explicit str_buffer(char* p) : p(p) {}
    ~str_buffer() { db__str_free_str_80(&p); }
    str_buffer(const str_buffer&) = delete;
    str_buffer& operator=(const str_buffer&) = delete;
    char* p = nullptr;
};

}  // namespace db
