// The string store: string records (record 5) with their first 89 bytes
// inline and the rest in the strings file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "base/core/handle.h"
#include "base/core/misc.h"
#include "ks/stg.h"
#include "strings/str/str.h"

namespace {

// Turns byte strings into reference-counted records and back. Shared stores search by hash first,
// then either raise the count of the record found or write a new one; private stores go straight
// to a new record. Reading checks the record type, then joins the inline head with the tail from
// the strings file. The helpers pass work to each other through the engine's current record, so an
// engine call that moves it between finding a record and updating it would make the update hit
// another record.
constexpr std::uint32_t inline_max = DB_STR_INLINE;
template <class S>
using string_rec = typename S::str::record;

char* new_buffer(std::size_t size) {
    auto* p = static_cast<char*>(stg_malloc(size));
    if (p == nullptr) DB_INTERNAL_ERROR();
    return p;
}

// A buffer of the string store's own, released on every way out.
struct scratch {
    char* p = nullptr;
    ~scratch() { stg_free(p); }
};

// Makes the strid's record current and reads it; a record of another type
// is an internal error.
template <class S>
string_rec<S> read_string(db::eng& e, db_strid_t strid) {
    e.crset(strid);
    // Checked before the read, so that the fields of some other record type are never taken for a
    // length or a tail offset.
    if (e.crtype() != S::str::rec) DB_INTERNAL_ERROR();
    string_rec<S> rec{};
    e.recread(&rec);
    return rec;
}

// Copies the whole string of a record into out (length bytes).
template <class S>
void copy_out(db_handle* h, const string_rec<S>& rec, char* out) {
    // A string of 100 bytes takes 89 from the record and 11 from the file, placed at out + 89; one
    // of exactly 89 needs no file read.
    const std::uint32_t head = rec.length < inline_max ? rec.length : inline_max;
    std::memcpy(out, rec.head, head);
    if (rec.length > inline_max)
        db__str_file_get<S>(h, rec.length - inline_max, rec.tail_offset, out + inline_max);
}

// An equal shared string, else 0.  When one is found its record is the
// engine's current record and its reference count goes to *refcount.
template <class S>
db_strid_t find_shared(db_handle* h, const void* bytes, std::uint32_t length,
                       std::int32_t* refcount = nullptr) {
    db::eng e(h);
    // The key holds the hash as a signed word.
    const auto hash = static_cast<std::int32_t>(db__misc_hash(bytes, static_cast<int>(length)));
    scratch tail;
    const auto* b = static_cast<const unsigned char*>(bytes);
    const std::uint32_t head = length < inline_max ? length : inline_max;
    // The chain is one group of engine calls.
    return e.grouped([&]() -> db_strid_t {
        // Private strings have no entry under this key, so the walk cannot meet them.
        for (bool on = e.keyfind(S::str::hash, &hash); on; on = e.keynext(S::str::hash)) {
            string_rec<S> rec{};
            e.recread(&rec);
            // The walk runs on into the next hash value once the equal ones are used up; that ends
            // the search.
            if (rec.hash != hash) break;
            // An equal hash does not prove equal bytes. Length and inline head are compared first,
            // so the file is read only for candidates that agree on both.
            if (rec.length != length || std::memcmp(rec.head, b, head) != 0) continue;
            if (length > inline_max) {
                // Reading the tail moves no engine currency: the key walk goes
                // on.  A failing read raises by itself, so it runs with raises
                // let in, as a held-back raise would be dropped by its raise.
                e.outside_group([&] {
                    // Allocated for the first candidate that needs it and reused for later ones,
                    // which fits because each candidate reaching this point has the same length.
                    if (tail.p == nullptr) tail.p = new_buffer(length - inline_max);
                    db__str_file_get<S>(h, length - inline_max, rec.tail_offset, tail.p);
                });
                if (std::memcmp(tail.p, b + inline_max, length - inline_max) != 0) continue;
            }
            if (refcount != nullptr) *refcount = rec.refcount;
            return rec.self;
        }
        return 0;
    });
}

// Adds refs references to the current string record, whose count is count.
template <class S>
void add_refs(db::eng& e, std::int32_t count, int refs) {
    // The limit is tested by subtraction because adding first could overflow: with refs 1, a count
    // of 2147483647 exceeds 2147483646 and fails. Testing refs first keeps the subtraction itself
    // in range.
    if (refs < 1 || count > INT32_MAX - refs) DB_INTERNAL_ERROR();
    count += refs;
    e.crwrite(S::str::refcount, &count);
}

// A new string record of the bytes holding refs references.
template <class S>
db_strid_t store_new(db_handle* h, const void* bytes, std::uint32_t len, bool shared, int refs) {
    db::eng e(h);
    // Zeroed so that a short string keeps tail offset 0 and the unused inline bytes have a fixed
    // value.
    string_rec<S> rec{};
    rec.length = len;
    rec.hash = static_cast<std::int32_t>(db__misc_hash(bytes, static_cast<int>(len)));
    rec.refcount = refs;
    std::memcpy(rec.head, bytes, len < inline_max ? len : inline_max);
    // The tail is saved before the record is created. Saving reads and changes free-extent
    // records, so doing it after fillnew would leave one of those current for the key and self
    // writes below.
    if (len > inline_max)
        rec.tail_offset = db__str_file_save<S>(
            h, len - inline_max, static_cast<const unsigned char*>(bytes) + inline_max);
    e.fillnew(S::str::rec, &rec);
    // This entry is what makes a string findable by content; without it the record can be reached
    // only through its strid.
    if (shared) e.keystore(S::str::hash);
    // The address exists only once the record has been created, so self needs a second write.
    // find_shared returns that field as the strid.
    const db_strid_t strid = e.crget();
    e.crwrite(S::str::self, &strid);
    return strid;
}

// The store routine: refs references, as that many single stores would add.
template <class S>
db_strid_t store(db_handle* h, const void* bytes, int length, bool shared, int refs = 1) {
    if (bytes == nullptr || length <= 0) return 0;
    const auto len = static_cast<std::uint32_t>(length);
    // Storing the same text twice with refs 1 gives one record with count 2, and both calls return
    // the same strid.
    if (shared) {
        std::int32_t count = 0;
        if (db_strid_t found = find_shared<S>(h, bytes, len, &count); found != 0) {
            // The search left the found record current.
            db::eng e(h);
            add_refs<S>(e, count, refs);
            return found;
        }
    }
    return store_new<S>(h, bytes, len, shared, refs);
}

}  // namespace

template <class S>
db_strid_t db__str_store_str(db_handle* h, const void* bytes, int length) {
    return store<S>(h, bytes, length, true);
}

template <class S>
db_strid_t db__str_store_unshared_str(db_handle* h, const void* bytes, int length) {
    // No search is made, so equal bytes stored twice give two records, each with count 1.
    return store<S>(h, bytes, length, false);
}

template <class S>
db_strid_t db__str_store_ascii_str(db_handle* h, const char* text) {
    if (text == nullptr) return 0;
    return store<S>(h, text, static_cast<int>(std::strlen(text)), true);
}

template <class S>
db_strid_t db__str_store_str_refs(db_handle* h, const void* bytes, int length, int refs) {
    return store<S>(h, bytes, length, true, refs);
}

template <class S>
db_strid_t db__str_store_found_str(db_handle* h, db_strid_t found, const void* bytes, int length) {
    // Tested before found is looked at, so empty input gives 0 and adds no reference.
    if (bytes == nullptr || length <= 0) return 0;
    if (found == 0) return store_new<S>(h, bytes, static_cast<std::uint32_t>(length), true, 1);
    db::eng e(h);
    // Makes the found record current for add_refs and fetches its present count. The bytes are not
    // compared with it, so a found value from a search for other bytes would add the reference to
    // the wrong string.
    const string_rec<S> rec = read_string<S>(e, found);
    add_refs<S>(e, rec.refcount, 1);
    return found;
}

template <class S>
db_strid_t db__str_find_str(db_handle* h, const void* bytes, int length) {
    if (bytes == nullptr || length <= 0) return 0;
    // Takes no reference: the strid stays valid only as long as some other holder keeps the record
    // alive.
    return find_shared<S>(h, bytes, static_cast<std::uint32_t>(length));
}

template <class S>
db_strid_t db__str_find_ascii_str(db_handle* h, const char* text) {
    if (text == nullptr) return 0;
    return db__str_find_str<S>(h, text, static_cast<int>(std::strlen(text)));
}

template <class S>
void db__str_get_str(db_handle* h, db_strid_t strid, char** buffer, int* length) {
    // Even no string yields an allocated buffer, so the caller releases the result in the same way
    // in both cases.
    if (strid == 0) {
        *buffer = new_buffer(1);
        (*buffer)[0] = '\0';
        if (length != nullptr) *length = 0;
        return;
    }
    db::eng e(h);
    const string_rec<S> rec = read_string<S>(e, strid);
    // Owned here until the end because reading the tail can raise; the caller's pointer is set
    // only after the copy has succeeded. The size_t operand keeps length + 1 from wrapping in 32
    // bits.
    std::unique_ptr<char, void (*)(char*)> out(new_buffer(rec.length + std::size_t{1}),
                                               [](char* p) { stg_free(p); });
    copy_out<S>(h, rec, out.get());
    out.get()[rec.length] = '\0';
    if (length != nullptr) *length = static_cast<int>(rec.length);
    *buffer = out.release();
}

template <class S>
void db__str_get_ascii_str(db_handle* h, db_strid_t strid, char** buffer) {
    db__str_get_str<S>(h, strid, buffer, nullptr);
}

template <class S>
void db__str_get_str_no_alloc(db_handle* h, db_strid_t strid, int size, void* buffer, int* length) {
    if (strid == 0) {
        *length = 0;
        return;
    }
    db::eng e(h);
    const string_rec<S> rec = read_string<S>(e, strid);
    // A negative size must be caught first, since the cast would turn -1 into 4294967295 and let
    // any length pass. No NUL is added, so a 20-byte string fits a size of 20.
    if (size < 0 || rec.length > static_cast<std::uint32_t>(size)) DB_INTERNAL_ERROR();
    copy_out<S>(h, rec, static_cast<char*>(buffer));
    *length = static_cast<int>(rec.length);
}

template <class S>
void db__str_delete_str(db_handle* h, db_strid_t strid) {
    if (strid == 0) return;
    db::eng e(h);
    string_rec<S> rec = read_string<S>(e, strid);
    --rec.refcount;
    // A record already at 0 would become -1 here, meaning more deletes than stores; nothing has
    // been written yet at this point.
    if (rec.refcount < 0) DB_INTERNAL_ERROR();
    if (rec.refcount > 0) {
        e.crwrite(S::str::refcount, &rec.refcount);
        return;
    }
    // The local copy still holds the tail offset and length after the record is gone. A 100-byte
    // string queues its 11 tail bytes.
    e.disdel();
    if (rec.length > inline_max) db__str_file_rm<S>(h, rec.tail_offset, rec.length - inline_max);
}

template <class S>
db_strid_t db__str_store_ovf_str(db_handle* h, const void* bytes, int length, void* field,
                                 int field_size) {
    if (bytes == nullptr || length <= 0) return 0;
    // With a 32-byte field, a 40-byte value puts 32 bytes in the field and the last 8 in a shared
    // string, while a 20-byte value fills 20, leaves the other 12 as they were and returns 0.
    const int in_field = length < field_size ? length : field_size;
    std::memcpy(field, bytes, static_cast<std::size_t>(in_field));
    if (in_field == length) return 0;
    return store<S>(h, static_cast<const char*>(bytes) + in_field, length - in_field, true);
}

template <class S>
char* db__str_get_ovf_str(db_handle* h, db_strid_t strid, int total, const void* field,
                          int field_size) {
    if (total < 0) DB_INTERNAL_ERROR();
    std::unique_ptr<char, void (*)(char*)> out(new_buffer(static_cast<std::size_t>(total) + 1),
                                               [](char* p) { stg_free(p); });
    const int in_field = total < field_size ? total : field_size;
    std::memcpy(out.get(), field, static_cast<std::size_t>(in_field));
    const bool whole = in_field == total;
    // The strid must be 0 exactly when the field holds the whole value; either mismatch means
    // total and strid do not belong together.
    if (whole != (strid == 0)) DB_INTERNAL_ERROR();
    if (!whole) {
        db::eng e(h);
        const string_rec<S> rec = read_string<S>(e, strid);
        // For total 40 and a 32-byte field the record must hold exactly 8 bytes. This also keeps
        // copy_out within the buffer, which was sized from total alone.
        if (static_cast<std::int64_t>(rec.length) + in_field != total) DB_INTERNAL_ERROR();
        copy_out<S>(h, rec, out.get() + in_field);
    }
    out.get()[total] = '\0';
    return out.release();
}

template <class S>
void db__str_dump_str_table(db_handle* h) {
    db::eng e(h);
    // Walks by record type and not by hash key, so private strings are listed too. Fetching a tail
    // does not move the engine's position, so recnext carries on from the same record.
    for (bool on = e.recfrst(S::str::rec); on; on = e.recnext()) {
        string_rec<S> rec{};
        e.recread(&rec);
        scratch text;
        text.p = new_buffer(rec.length + std::size_t{1});
        copy_out<S>(h, rec, text.p);
        text.p[rec.length] = '\0';
        // The %s stops at the first NUL, so a byte value containing one is shown only up to there.
        std::printf("String strid == %llu, string == '%s'\n",
                    static_cast<unsigned long long>(rec.self), text.p);
    }
}

void db__str_free_str_80(char** buffer) {
    stg_free(*buffer);
    *buffer = nullptr;
}

// Buffers do not depend on the schema, so both builds release them in the same way.
void db__str_free_str_54(char** buffer) {
    db__str_free_str_80(buffer);
}

DB_DEFINE_BUILDS(db_strid_t, db__str_store_str, (db_handle * h, const void* bytes, int length),
                 (h, bytes, length))
DB_DEFINE_BUILDS(db_strid_t, db__str_store_unshared_str,
                 (db_handle * h, const void* bytes, int length), (h, bytes, length))
DB_DEFINE_BUILDS(db_strid_t, db__str_store_ascii_str, (db_handle * h, const char* text), (h, text))
DB_DEFINE_BUILDS(db_strid_t, db__str_store_str_refs,
                 (db_handle * h, const void* bytes, int length, int refs), (h, bytes, length, refs))
DB_DEFINE_BUILDS(db_strid_t, db__str_store_found_str,
                 (db_handle * h, db_strid_t found, const void* bytes, int length),
                 (h, found, bytes, length))
DB_DEFINE_BUILDS(db_strid_t, db__str_find_str, (db_handle * h, const void* bytes, int length),
                 (h, bytes, length))
DB_DEFINE_BUILDS(db_strid_t, db__str_find_ascii_str, (db_handle * h, const char* text), (h, text))
DB_DEFINE_BUILDS(void, db__str_get_str,
                 (db_handle * h, db_strid_t strid, char** buffer, int* length),
                 (h, strid, buffer, length))
DB_DEFINE_BUILDS(void, db__str_get_ascii_str, (db_handle * h, db_strid_t strid, char** buffer),
                 (h, strid, buffer))
DB_DEFINE_BUILDS(void, db__str_get_str_no_alloc,
                 (db_handle * h, db_strid_t strid, int size, void* buffer, int* length),
                 (h, strid, size, buffer, length))
DB_DEFINE_BUILDS(void, db__str_delete_str, (db_handle * h, db_strid_t strid), (h, strid))
DB_DEFINE_BUILDS(db_strid_t, db__str_store_ovf_str,
                 (db_handle * h, const void* bytes, int length, void* field, int field_size),
                 (h, bytes, length, field, field_size))
DB_DEFINE_BUILDS(char*, db__str_get_ovf_str,
                 (db_handle * h, db_strid_t strid, int total, const void* field, int field_size),
                 (h, strid, total, field, field_size))
DB_DEFINE_BUILDS(void, db__str_dump_str_table, (db_handle * h), (h))
