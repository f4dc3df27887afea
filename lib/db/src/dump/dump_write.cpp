// The field writers of the dump records, the string ids, the binary and
// value encodings, the format choice and the metatypes as dumped.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>

#include "core/err.h"
#include "core/handle.h"
#include "core/misc.h"
#include "core/msgs.h"
#include "core/schema.h"
#include "dump/dump.h"
#include "ks/imsg.h"
#include "obj/obj.h"
#include "tbs/cmsg.h"

namespace {

// Appends formatted text to the current pass file; a failed print is a
// write failure of that file.
void emit(db_dump_state* d, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void emit(db_dump_state* d, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = std::vfprintf(d->current, fmt, ap);
    va_end(ap);
    // The error flag of a stdio stream stays set once raised, so a buffered write that failed
    // earlier is also caught here, at the next print, even when that print itself reports success.
    if (rc < 0 || std::ferror(d->current)) write_err(d);
}

void emit_id(db_dump_state* d, std::uint64_t id) {
    emit(d, " %llx", static_cast<unsigned long long>(id));
}

}  // namespace

db_dump_state::~db_dump_state() {
    // The cache exists only once ws_utl has handled a shared, non-empty text, so a state that
    // never did has nothing to free.
    if (string_cache != nullptr) db__cache_free(&string_cache);
}

// ---- Records and numbers ---------------------------------------------------------------------

void start_dump_rec(db_dump_state* d, int kind) {
    // Opens a record with its kind in hexadecimal, so kind 63 begins "[ 3f". The field writers
    // each put a space before their value, and end_dump_rec must close the line before the next
    // record starts.
    emit(d, "[ %x", static_cast<unsigned>(kind));
}

void end_dump_rec(db_dump_state* d) {
    emit(d, " ]\n");
}

void write_int(db_dump_state* d, std::int32_t v) {
    // The cast keeps the bit pattern: -1 goes out as ffffffff and never with a minus sign, so a
    // reader has to turn the 32 bits back into a signed number.
    emit(d, " %x", static_cast<std::uint32_t>(v));
}

void write_uint(db_dump_state* d, std::uint32_t v) {
    emit(d, " %x", v);
}

void write_long(db_dump_state* d, std::int32_t v) {
    emit(d, " %x", static_cast<std::uint32_t>(v));
}

void write_size(db_dump_state* d, std::uint32_t v) {
    emit(d, " %x", v);
}

void write_time_t(db_dump_state* d, std::int32_t v) {
    emit(d, " %x", static_cast<std::uint32_t>(v));
}

void write_off_t(db_dump_state* d, std::int64_t v) {
    // Sign is carried in the full 64 bits here, so -1 takes sixteen f digits rather than the eight
    // of the 32-bit writers.
    emit(d, " %llx", static_cast<unsigned long long>(v));
}

void write_timeval(db_dump_state* d, const tbs_timeval_t& tv) {
    // One time takes two fields of the record, seconds first and then microseconds.
    emit(d, " %x %x", static_cast<std::uint32_t>(tv.tv_sec),
         static_cast<std::uint32_t>(tv.tv_usec));
}

// ---- Oids ----------------------------------------------------------------------------------

// Dump oid text: the first word, the two half-words, then the last eight
// bytes with two digits each.
char* uuid_to_text(const tbs_uuid_t* u, char* buf) {
    // buf must have room for TBS_UUID_STR_SIZE bytes. The half-words are joined high byte first
    // and printed without padding: time_mid bytes 01 and 2c give 0x12c, printed "12c". Only the
    // last eight bytes keep their leading zeros, as no dots part them.
    std::snprintf(buf, TBS_UUID_STR_SIZE, "%x.%x.%x.%02x%02x%02x%02x%02x%02x%02x%02x",
                  tbs_uuid_time_low(u), (unsigned{u->time_mid[0]} << 8) | u->time_mid[1],
                  (unsigned{u->time_hi_and_version[0]} << 8) | u->time_hi_and_version[1],
                  u->clock_seq_hi_and_reserved, u->clock_seq_low, u->node[0], u->node[1],
                  u->node[2], u->node[3], u->node[4], u->node[5]);
    return buf;
}

const char* uuid_to_string(const tbs_uuid_t* u) {
    // The buffer is shared by all calls: the next call overwrites the text of this one, so a
    // result has to be used or copied before then. Use uuid_to_text with a buffer of your own
    // where two texts are needed at once.
    static char buf[TBS_UUID_STR_SIZE];
    return uuid_to_text(u, buf);
}

void write_uuid(db_dump_state* d, const tbs_uuid_t* u) {
    char buf[TBS_UUID_STR_SIZE];
    emit(d, " %s", uuid_to_text(u, buf));
}

void write_oid(db_dump_state* d, const tbs_oid_t* oid) {
    write_uuid(d, oid);
}

void write_oid_for_dbid(db_dump_state* d, tbs_dbid_t dbid) {
    tbs_oid_t oid{};
    // A dbid of 0 means no object: the look-up is skipped and the all-zero oid is written, so the
    // record keeps its number of fields.
    if (dbid != 0) {
        // by_schema turns the schema number known at run time into a type, and decltype(s) picks
        // the look-up built for that schema.
        db::by_schema(d->schema_version,
                      [&](auto s) { db__obj_dbid_to_oid<decltype(s)>(d->h, dbid, &oid); });
    }
    write_oid(d, &oid);
}

// ---- Strings -------------------------------------------------------------------------------

std::uint32_t string_hash_fcn(const void* text) {
    const char* t = static_cast<const char*>(text);
    // Hash and comparison both read up to the NUL, so texts that compare equal also hash equal, as
    // the string cache needs.
    return db__misc_hash(t, static_cast<int>(std::strlen(t)));
}

int string_eq_fcn(const void* a, const void* b) {
    // Gives nonzero for equal texts, the opposite sense of strcmp.
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
}

namespace {

inline constexpr int STRING_CACHE_BUCKETS = 4093;
inline constexpr std::uint32_t STRING_CACHE_BUDGET = 524288;

// One append; 0 and the all-ones id are both failed writes (the all-ones
// id comes from a failed seek and is no offset of the file).
std::uint64_t append_string(db_dump_state* d, const char* text) {
    // Cleared first so that a value left by some earlier call is not reported as the cause of this
    // failure; if the write sets none, EIO stands in.
    errno = 0;
    std::uint64_t id = strfile_write(d->strfile, text);
    if (id == 0 || id == STRFILE_BAD_SEEK) {
        write_err_named("string_dump_file", errno != 0 ? errno : EIO);
    }
    return id;
}

}  // namespace

// Gives the id of a text in the string file: 0 for null, one common id for the empty text, a fresh
// append for an unshared text, and the remembered id for a shared text that the cache still finds.
std::uint64_t ws_utl(db_dump_state* d, int shared, const char* text) {
    // Runs on the first call whatever its text, so the empty string precedes any other text
    // appended through here. An id of 0 counts as a failed write in append_string, which leaves 0
    // free to mean "not yet written" here and "null" in the next line.
    if (d->empty_string_id == 0) d->empty_string_id = append_string(d, "");
    if (text == nullptr) return 0;
    if (text[0] == '\0') return d->empty_string_id;
    // Unshared texts bypass the cache both ways: the same text written twice is appended twice and
    // gets two ids.
    if (shared == 0) return append_string(d, text);
    if (d->string_cache == nullptr) {
        d->string_cache = db__cache_alloc(STRING_CACHE_BUCKETS, STRING_CACHE_BUDGET, 1, 1,
                                          string_hash_fcn, string_eq_fcn, nullptr);
    }
    void* found = nullptr;
    if (db__cache_find_entry(d->string_cache, text, &found) != 0) {
        std::uint64_t id;
        // Copied bytewise, so the read does not depend on how the cache aligns its data.
        std::memcpy(&id, found, sizeof id);
        return id;
    }
    std::uint64_t id = append_string(d, text);
    void** data = nullptr;
    // The key length counts the NUL, because the hash and comparison functions read the key as a C
    // string. No data is passed in; the call hands back the room for it, which the next line fills
    // with the id.
    db__cache_add_entry(d->string_cache, text, static_cast<std::uint32_t>(std::strlen(text) + 1),
                        sizeof id, nullptr, &data);
    std::memcpy(*data, &id, sizeof id);
    return id;
}

void write_string(db_dump_state* d, const char* text) {
    emit_id(d, ws_utl(d, 1, text));
}

void write_unshared_string(db_dump_state* d, const char* text) {
    emit_id(d, ws_utl(d, 0, text));
}

std::string dump_binary_encode(const void* bytes, std::uint32_t length) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve(2 * std::size_t{length});
    // The result must hold no zero byte, since it is stored as a C string. Bytes are inverted, and
    // the two whose inverse would be 1 or 0 become a pair led by 01. So 00 41 ff turns into ff be
    // 01 02. Values up to 253 give 2 or more, which keeps a leading 01 unambiguous when read from
    // left to right.
    for (std::uint32_t i = 0; i < length; ++i) {
        unsigned v = b[i];
        if (v == 254) {
            out += '\x01';
            out += '\x01';
        } else if (v == 255) {
            out += '\x01';
            out += '\x02';
        } else {
            out += static_cast<char>(255 - v);
        }
    }
    return out;
}

void write_binary_string(db_dump_state* d, const void* bytes, std::uint32_t length) {
    std::string text = dump_binary_encode(bytes, length);
    // c_str() loses nothing, as the encoding has no zero byte inside. A length of 0 gives the
    // empty text and so the common empty id.
    write_unshared_string(d, text.c_str());
}

void canon_pname(char* pname) {
    // This host's only separator is already "/".
    (void)pname;
}

// ---- Attribute values ------------------------------------------------------------------------

std::string dump_real_text(double v) {
    // Printed without the locale: a comma decimal point would make the
    // value unreadable to the loader.
    double mag = std::fabs(v);
    // Picks the notation: 1e106 and 0.00005 go out in scientific form, while 0 stays fixed because
    // of the mag > 0 test. In fixed form the longest text is a sign, 106 digits, a point and 20
    // decimals, 128 characters, well within buf.
    bool sci = v > 9.9e+105 || v < -9.9e+105 || (mag > 0 && mag < 1e-4);
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v,
                           sci ? std::chars_format::scientific : std::chars_format::fixed, 20);
    if (r.ec != std::errc{}) DB_INTERNAL_ERROR();
    return std::string(buf, r.ptr);
}

namespace {

// The bytes of a string value: one request for the whole size, continued
// while requests are answered in full, never asking more than the room left.
std::string read_string_value(db_dump_value_bytes* src) {
    std::int32_t size = src->size();
    // A string value counts its NUL, so even the empty text has size 1.
    if (size < 1) DB_INTERNAL_ERROR();
    std::string buf(static_cast<std::size_t>(size), '\0');
    std::int32_t total = 0;
    for (;;) {
        int want = size - total;
        if (want == 0) break;
        int got = src->next_bytes(total, want, buf.data() + total);
        // Checked before total moves on, since total is the offset into buf for the next request.
        if (got < 0 || got > want) DB_INTERNAL_ERROR();
        total += got;
        // A short answer, zero included, ends the loop, so a source that runs dry cannot keep it
        // going; the size test below then fails the value.
        if (got < want) break;
    }
    // The stored size includes the NUL, which ends the text.
    if (total != size || buf[static_cast<std::size_t>(size) - 1] != '\0') DB_INTERNAL_ERROR();
    buf.resize(static_cast<std::size_t>(size) - 1);
    return buf;
}

// The bytes of an opaque value as hexadecimal, read in requests of 129
// bytes (no more than the room left) until one gives 128 or fewer.
std::string read_opaque_value(db_dump_value_bytes* src) {
    static constexpr char digits[] = "0123456789abcdef";
    std::int32_t size = src->size();
    if (size < 0) DB_INTERNAL_ERROR();
    std::string out;
    out.reserve(2 * static_cast<std::size_t>(size));
    char chunk[129];
    std::int32_t total = 0;
    for (;;) {
        int want = std::min(129, static_cast<int>(size - total));
        // A value of 300 bytes is read as 129, 129 and 42, and the 42 ends the loop. One of 258
        // takes two full requests, and then the zero room left gives 0 without a call. Size 0 is
        // valid and gives an empty text.
        int got = want > 0 ? src->next_bytes(total, want, chunk) : 0;
        if (got < 0 || got > want) DB_INTERNAL_ERROR();
        for (int i = 0; i < got; ++i) {
            // Made unsigned before the shift: a negative char would index outside digits. Byte a7
            // gives "a7".
            auto c = static_cast<unsigned char>(chunk[i]);
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        total += got;
        if (got <= 128) break;
    }
    // A value whose stored size runs past what the reads give, or whose
    // bytes go on past its size, does not match its record.
    if (total != size) DB_INTERNAL_ERROR();
    return out;
}

}  // namespace

void write_attr_value(db_dump_state* d, const db_dump_attr_value* v) {
    // No value is written as id 0, which differs from an empty opaque value: that one gets the id
    // of the empty string.
    if (v == nullptr || v->kind == 0) {
        emit_id(d, 0);
        return;
    }
    char buf[64];
    std::string text;
    switch (v->kind) {
    case 1:
        std::snprintf(buf, sizeof buf, "%d", v->integer);
        text = buf;
        break;
    case 2: text = dump_real_text(v->real); break;
    case 3:
        std::snprintf(buf, sizeof buf, "%x.%x", v->time[0], v->time[1]);
        text = buf;
        break;
    case 4:
        if (v->bytes == nullptr) DB_INTERNAL_ERROR();
        text = read_string_value(v->bytes);
        break;
    case 5:
        if (v->bytes == nullptr) DB_INTERNAL_ERROR();
        text = read_opaque_value(v->bytes);
        break;
    default: DB_INTERNAL_ERROR();
    }
    // Every kind ends as text in the shared strings, so equal texts can share one id even across
    // kinds.
    write_string(d, text.c_str());
}

// ---- Failures --------------------------------------------------------------------------------

void write_err_named(const char* name, int err) {
    imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_WRITE_FILE,
                      name, imsg_strerror(err));
    // Ends the running database call, so the writers above do not go on after a failed write.
    db__err_abort_call();
}

void write_err(db_dump_state* d) {
    // Taken before anything else in here can change errno.
    int err = errno != 0 ? errno : EIO;
    const char* name = nullptr;
    // The null tests matter: a pass file that is not open would otherwise match a current that is
    // null too and be named wrongly.
    if (d->current != nullptr && d->current == d->pass1)
        name = "pass1_dump_file";
    else if (d->current != nullptr && d->current == d->pass2)
        name = "pass2_dump_file";
    else if (d->current != nullptr && d->current == d->pass3)
        name = "pass3_dump_file";
    else
        DB_INTERNAL_ERROR();
    write_err_named(name, err);
}

void really_check(int result, const char* source, int line) {
    // Zero is the only success. The source and line passed in are those of the check, so the
    // message points to the step that met the result.
    if (result == 0) return;
    imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_UNEXPECTED_FROM_LIB_AT, result, source, line);
    db__err_abort_call();
}

// ---- Format and metatypes --------------------------------------------------------------------

void get_dump_file_format(db_dump_state* d) {
    // Must run before db_mtype_to_dump_mtype, which reads the format. The feature level counts
    // only for schema 80: levels up to 6 give the schema-54 format, 7 its own, and 8 or more the
    // newest.
    switch (d->schema_version) {
    case 53: d->format = DB_DUMP_FORMAT_53; break;
    case 54: d->format = DB_DUMP_FORMAT_54; break;
    case 80:
        d->format = d->feature_level <= 6   ? DB_DUMP_FORMAT_54
                    : d->feature_level == 7 ? DB_DUMP_FORMAT_FL7
                                            : DB_DUMP_FORMAT_FL8;
        break;
    default: DB_INTERNAL_ERROR();
    }
}

qib_mtype_t db_mtype_to_dump_mtype(const db_dump_state* d, qib_mtype_t m) {
    // Metatypes change only when a schema-80 database is dumped in an old format; otherwise they
    // pass through as they are.
    if (d->schema_version != 80 || d->format > 37) return m;
    if (m == DB_MTYPE_JOV_BASELINE) return DB_MTYPE_CHECKPOINT;
    // The range test relies on the component to timeline metatypes being numbered without a gap,
    // with nothing else between them.
    if ((m >= DB_MTYPE_JOV_COMPONENT && m <= DB_MTYPE_JOV_TIMELINE) || m == DB_MTYPE_JOV_LEGACY_OBJ)
        return DB_MTYPE_CG_ACTIVITY;
    return m;
}
