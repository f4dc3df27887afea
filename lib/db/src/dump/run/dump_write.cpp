// The field writers of the dump records, the string ids, the binary and
// value encodings, the format choice and the metatypes as dumped.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>

#include "base/core/err.h"
#include "base/core/handle.h"
#include "base/core/misc.h"
#include "base/core/msgs.h"
#include "base/core/schema.h"
#include "dump/run/dump.h"
#include "ks/imsg.h"
#include "objects/obj/obj.h"
#include "tbs/cmsg.h"

namespace {

// Fields are formatted by hand into small buffers: the dump writes several
// numbers per record and the printf family dominated its cost.
constexpr char HEX[] = "0123456789abcdef";

// Lower-case hexadecimal without leading zeros ("0" for 0); the end.
char* put_hex(char* p, std::uint64_t v) {
    char tmp[16];
    int n = 0;
    do {
        tmp[n++] = HEX[v & 0xf];
        v >>= 4;
    } while (v != 0);
    while (n > 0) *p++ = tmp[--n];
    return p;
}

// Two digits of a byte.
char* put_hex2(char* p, unsigned v) {
    *p++ = HEX[(v >> 4) & 0xf];
    *p++ = HEX[v & 0xf];
    return p;
}

// Appends bytes to the current pass file; a failed write is a write
// failure of that file.
void emit_bytes(db_dump_state* d, const char* text, std::size_t n) {
    if (fwrite_unlocked(text, 1, n, d->current) != n || ferror_unlocked(d->current) != 0)
        write_err(d);
}

// " %llx" of the value, or "%x" after the prefix.
void emit_hex(db_dump_state* d, const char* prefix, std::size_t prefix_len, std::uint64_t v) {
    char buf[24];
    std::memcpy(buf, prefix, prefix_len);
    char* end = put_hex(buf + prefix_len, v);
    emit_bytes(d, buf, static_cast<std::size_t>(end - buf));
}

void emit_id(db_dump_state* d, std::uint64_t id) {
    emit_hex(d, " ", 1, id);
}

}  // namespace

db_dump_state::~db_dump_state() {
    if (string_cache != nullptr) db__cache_free(&string_cache);
}

// ---- Records and numbers ---------------------------------------------------------------------

void start_dump_rec(db_dump_state* d, int kind) {
    emit_hex(d, "[ ", 2, static_cast<std::uint32_t>(kind));
}

void end_dump_rec(db_dump_state* d) {
    emit_bytes(d, " ]\n", 3);
}

// Negative values print as their 32-bit two's complement.
void write_int(db_dump_state* d, std::int32_t v) {
    emit_id(d, static_cast<std::uint32_t>(v));
}

void write_uint(db_dump_state* d, std::uint32_t v) {
    emit_id(d, v);
}

void write_long(db_dump_state* d, std::int32_t v) {
    emit_id(d, static_cast<std::uint32_t>(v));
}

void write_size(db_dump_state* d, std::uint32_t v) {
    emit_id(d, v);
}

void write_time_t(db_dump_state* d, std::int32_t v) {
    emit_id(d, static_cast<std::uint32_t>(v));
}

void write_off_t(db_dump_state* d, std::int64_t v) {
    emit_id(d, static_cast<std::uint64_t>(v));
}

void write_timeval(db_dump_state* d, const tbs_timeval_t& tv) {
    char buf[24];
    char* p = buf;
    *p++ = ' ';
    p = put_hex(p, static_cast<std::uint32_t>(tv.tv_sec));
    *p++ = ' ';
    p = put_hex(p, static_cast<std::uint32_t>(tv.tv_usec));
    emit_bytes(d, buf, static_cast<std::size_t>(p - buf));
}

// ---- Oids ----------------------------------------------------------------------------------

// Dump oid text: the first word, the two half-words, then the last eight
// bytes with two digits each.
// "%x.%x.%x.%02x%02x%02x%02x%02x%02x%02x%02x" (at most 8 + 1 + 4 + 1 + 4 +
// 1 + 16 characters and the NUL, within TBS_UUID_STR_SIZE).
char* uuid_to_text(const tbs_uuid_t* u, char* buf) {
    static_assert(TBS_UUID_STR_SIZE >= 36, "room for the dump oid text");
    char* p = put_hex(buf, tbs_uuid_time_low(u));
    *p++ = '.';
    p = put_hex(p, (unsigned{u->time_mid[0]} << 8) | u->time_mid[1]);
    *p++ = '.';
    p = put_hex(p, (unsigned{u->time_hi_and_version[0]} << 8) | u->time_hi_and_version[1]);
    *p++ = '.';
    p = put_hex2(p, u->clock_seq_hi_and_reserved);
    p = put_hex2(p, u->clock_seq_low);
    for (unsigned char b : u->node) p = put_hex2(p, b);
    *p = '\0';
    return buf;
}

const char* uuid_to_string(const tbs_uuid_t* u) {
    static char buf[TBS_UUID_STR_SIZE];
    return uuid_to_text(u, buf);
}

void write_uuid(db_dump_state* d, const tbs_uuid_t* u) {
    char buf[TBS_UUID_STR_SIZE + 1];
    buf[0] = ' ';
    uuid_to_text(u, buf + 1);
    emit_bytes(d, buf, std::strlen(buf));
}

void write_oid(db_dump_state* d, const tbs_oid_t* oid) {
    write_uuid(d, oid);
}

tbs_oid_t dump_oid_for_dbid(db_dump_state* d, tbs_dbid_t dbid) {
    tbs_oid_t oid{};
    if (dbid == 0 || d->oids.find(dbid, &oid)) return oid;
    db::by_schema(d->schema_version,
                  [&](auto s) { db__obj_dbid_to_oid<decltype(s)>(d->h, dbid, &oid); });
    d->oids.put(dbid, oid);
    return oid;
}

void write_oid_for_dbid(db_dump_state* d, tbs_dbid_t dbid) {
    const tbs_oid_t oid = dump_oid_for_dbid(d, dbid);
    write_oid(d, &oid);
}

// ---- Strings -------------------------------------------------------------------------------

std::uint32_t string_hash_fcn(const void* text) {
    const char* t = static_cast<const char*>(text);
    return db__misc_hash(t, static_cast<int>(std::strlen(t)));
}

int string_eq_fcn(const void* a, const void* b) {
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
}

namespace {

inline constexpr int STRING_CACHE_BUCKETS = 4093;
inline constexpr std::uint32_t STRING_CACHE_BUDGET = 524288;

// One append; 0 and the all-ones id are both failed writes (the all-ones
// id comes from a failed seek and is no offset of the file).
std::uint64_t append_string(db_dump_state* d, const char* text) {
    errno = 0;
    std::uint64_t id = strfile_write(d->strfile, text);
    if (id == 0 || id == STRFILE_BAD_SEEK) {
        write_err_named(d, DB_DUMP_STRINGS, errno != 0 ? errno : EIO);
    }
    return id;
}

}  // namespace

std::uint64_t ws_utl(db_dump_state* d, int shared, const char* text) {
    if (d->empty_string_id == 0) d->empty_string_id = append_string(d, "");
    if (text == nullptr) return 0;
    if (text[0] == '\0') return d->empty_string_id;
    if (shared == 0) return append_string(d, text);
    if (d->string_cache == nullptr) {
        d->string_cache = db__cache_alloc(STRING_CACHE_BUCKETS, STRING_CACHE_BUDGET, 1, 1,
                                          string_hash_fcn, string_eq_fcn, nullptr);
    }
    void* found = nullptr;
    if (db__cache_find_entry(d->string_cache, text, &found) != 0) {
        std::uint64_t id;
        std::memcpy(&id, found, sizeof id);
        return id;
    }
    std::uint64_t id = append_string(d, text);
    void** data = nullptr;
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
    if (size < 1) DB_INTERNAL_ERROR();
    std::string buf(static_cast<std::size_t>(size), '\0');
    std::int32_t total = 0;
    for (;;) {
        int want = size - total;
        if (want == 0) break;
        int got = src->next_bytes(total, want, buf.data() + total);
        if (got < 0 || got > want) DB_INTERNAL_ERROR();
        total += got;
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
        int got = want > 0 ? src->next_bytes(total, want, chunk) : 0;
        if (got < 0 || got > want) DB_INTERNAL_ERROR();
        for (int i = 0; i < got; ++i) {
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
    write_string(d, text.c_str());
}

// ---- Failures --------------------------------------------------------------------------------

void write_err_named(const db_dump_state* d, int which, int err) {
    imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_WRITE_FILE,
                      db__dump_file_path(d, which).c_str(), imsg_strerror(err));
    db__err_abort_call();
}

void write_err(db_dump_state* d) {
    int err = errno != 0 ? errno : EIO;
    int which = DB_DUMP_PASS1;
    if (d->current != nullptr && d->current == d->pass1)
        which = DB_DUMP_PASS1;
    else if (d->current != nullptr && d->current == d->pass2)
        which = DB_DUMP_PASS2;
    else if (d->current != nullptr && d->current == d->pass3)
        which = DB_DUMP_PASS3;
    else
        DB_INTERNAL_ERROR();
    write_err_named(d, which, err);
}

void really_check(int result, const char* source, int line) {
    if (result == 0) return;
    imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_UNEXPECTED_FROM_LIB_AT, result, source, line);
    db__err_abort_call();
}

// ---- Format and metatypes --------------------------------------------------------------------

void get_dump_file_format(db_dump_state* d) {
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
    if (d->schema_version != 80 || d->format > 37) return m;
    if (m == QIB_MTYPE_JOV_BASELINE) return QIB_MTYPE_CHECKPOINT;
    if ((m >= QIB_MTYPE_JOV_COMPONENT && m <= QIB_MTYPE_JOV_TIMELINE) ||
        m == QIB_MTYPE_JOV_LEGACY_OBJ)
        return QIB_MTYPE_CG_ACTIVITY;
    return m;
}
