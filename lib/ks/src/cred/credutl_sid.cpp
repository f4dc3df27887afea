// Security identifiers: conversions, comparison, hashing and text forms.
#include "ks/credutl_sid.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ks/pfm.h"

// Builds, compares, hashes, prints, parses and transfers security identifiers: a length byte, a
// type byte and a value. The length counts itself and the type, so 2 means no value, as in the
// constants here. UNIX sids hold a 32-bit id, high byte first, then a kind byte telling users from
// groups, and the id conversions and text forms rely on that layout. Length bytes are limited to
// the record before they drive a loop or a compare, and the XDR routine rejects those that do not
// fit.
const credutl_sid_t CREDUTL_SID_NOBODY = {2, CREDUTL_SID_TYPE_NOBODY, {}};
const credutl_sid_t CREDUTL_SID_DONTCARE = {2, CREDUTL_SID_TYPE_DONTCARE, {}};

namespace {

// Number of value bytes that count, kept inside the record whatever the
// length byte says.
int value_len(const credutl_sid_t& sid) {
    // Length 7 gives 5 value bytes; lengths 0 and 1 would go negative and give 0.
    return std::clamp(static_cast<int>(sid.length) - 2, 0, CREDUTL_SID_MAX_VALUE);
}

// Bytes of the record that count, length and type bytes included.
int record_len(const credutl_sid_t& sid) {
    return std::min(static_cast<int>(sid.length), CREDUTL_SID_SIZE);
}

void make_unix(std::int32_t id, std::uint8_t kind, credutl_sid_t* sid) {
    std::memset(sid, 0, sizeof *sid);
    sid->length = CREDUTL_SID_UNIX_LENGTH;
    sid->type = CREDUTL_SID_TYPE_UNIX;
    const auto u = static_cast<std::uint32_t>(id);
    // Shifts fix the byte order whatever the machine's: 1000 is stored as 00 00 03 e8 and -2 as ff
    // ff ff fe. The memcmp in credutl_sid_sort_cmp thus orders ids as unsigned numbers.
    sid->value[0] = static_cast<std::uint8_t>(u >> 24);
    sid->value[1] = static_cast<std::uint8_t>(u >> 16);
    sid->value[2] = static_cast<std::uint8_t>(u >> 8);
    sid->value[3] = static_cast<std::uint8_t>(u);
    sid->value[4] = kind;
}

// The exact length is required too, so a UNIX sid of another length is of neither kind and yields
// no id.
bool is_unix_of_kind(const credutl_sid_t& sid, std::uint8_t kind) {
    return sid.type == CREDUTL_SID_TYPE_UNIX && sid.length == CREDUTL_SID_UNIX_LENGTH &&
           sid.value[4] == kind;
}

std::int32_t unix_id(const credutl_sid_t& sid) {
    const std::uint32_t u = (std::uint32_t{sid.value[0]} << 24) |
                            (std::uint32_t{sid.value[1]} << 16) |
                            (std::uint32_t{sid.value[2]} << 8) | std::uint32_t{sid.value[3]};
    return static_cast<std::int32_t>(u);
}

// atoi's reading of a decimal number (leading blanks and a sign, up to the
// first non-digit, 0 without digits), saturating instead of overflowing.
long read_decimal(const char* text) {
    return std::strtol(text, nullptr, 10);
}

int signed_type(const credutl_sid_t& sid) {
    return static_cast<std::int8_t>(sid.type);
}

}  // namespace

void credutl_unix_uid_to_sid(std::int32_t uid, credutl_sid_t* sid) {
    make_unix(uid, CREDUTL_SID_UNIX_UID, sid);
}

void credutl_unix_gid_to_sid(std::int32_t gid, credutl_sid_t* sid) {
    make_unix(gid, CREDUTL_SID_UNIX_GID, sid);
}

credutl_sid_t credutl_uid_to_sid(std::int32_t uid) {
    // Reserved ids become sid types of their own without a value, whereas credutl_unix_uid_to_sid
    // encodes them as ordinary numbers.
    if (uid == CREDUTL_ID_NOBODY) return CREDUTL_SID_NOBODY;
    if (uid == CREDUTL_ID_DONTCARE) return CREDUTL_SID_DONTCARE;
    credutl_sid_t sid;
    credutl_unix_uid_to_sid(uid, &sid);
    return sid;
}

credutl_sid_t credutl_gid_to_sid(std::int32_t gid) {
    if (gid == CREDUTL_ID_NOBODY) return CREDUTL_SID_NOBODY;
    if (gid == CREDUTL_ID_DONTCARE) return CREDUTL_SID_DONTCARE;
    credutl_sid_t sid;
    credutl_unix_gid_to_sid(gid, &sid);
    return sid;
}

std::int32_t credutl_sid_to_unix_uid(const credutl_sid_t* sid) {
    // Callers must pass a UNIX sid. One made from a gid satisfies this and yields the nobody id.
    PFM_ASSERT(sid->type == CREDUTL_SID_TYPE_UNIX);
    return is_unix_of_kind(*sid, CREDUTL_SID_UNIX_UID) ? unix_id(*sid) : CREDUTL_ID_NOBODY;
}

std::int32_t credutl_sid_to_unix_gid(const credutl_sid_t* sid) {
    PFM_ASSERT(sid->type == CREDUTL_SID_TYPE_UNIX);
    return is_unix_of_kind(*sid, CREDUTL_SID_UNIX_GID) ? unix_id(*sid) : CREDUTL_ID_NOBODY;
}

std::int32_t credutl_sid_to_uid(const credutl_sid_t* sid) {
    if (sid->type == CREDUTL_SID_TYPE_DONTCARE) return CREDUTL_ID_DONTCARE;
    if (sid->type == CREDUTL_SID_TYPE_UNIX) return credutl_sid_to_unix_uid(sid);
    return CREDUTL_ID_NOBODY;
}

std::int32_t credutl_sid_to_gid(const credutl_sid_t* sid) {
    if (sid->type == CREDUTL_SID_TYPE_DONTCARE) return CREDUTL_ID_DONTCARE;
    // Tests type, length and kind together, so a non-UNIX sid gets the nobody id without meeting
    // the assertion in credutl_sid_to_unix_gid.
    if (is_unix_of_kind(*sid, CREDUTL_SID_UNIX_GID)) return unix_id(*sid);
    return CREDUTL_ID_NOBODY;
}

int credutl_sid_eq(const credutl_sid_t* a, const credutl_sid_t* b) {
    if (a == b) return 1;
    if (a->length != b->length) return 0;
    // Lengths agree, so one record_len serves both sides. The compare takes in the type byte and
    // leaves out bytes past the length.
    return std::memcmp(a, b, static_cast<std::size_t>(record_len(*a))) == 0 ? 1 : 0;
}

// Returns 1 for a match, the reverse of memcmp's habit. The two reserved types match on type
// alone, and the hash uses type alone for them, so matching keys hash alike. A key of an unknown
// type does not match even itself.
int credutl_sid_keycmp_fn(const void* stored, const void* probe) {
    const auto* a = static_cast<const credutl_sid_t*>(stored);
    const auto* b = static_cast<const credutl_sid_t*>(probe);
    if (a->type != b->type) return 0;
    switch (a->type) {
    case CREDUTL_SID_TYPE_NOBODY:
    case CREDUTL_SID_TYPE_DONTCARE: return 1;
    case CREDUTL_SID_TYPE_UNIX:
    case CREDUTL_SID_TYPE_NT:
        if (a->length != b->length) return 0;
        return std::memcmp(a, b, static_cast<std::size_t>(record_len(*a))) == 0 ? 1 : 0;
    default: return 0;
    }
}

std::uint32_t credutl_sid_hash_fn(const void* key) {
    const auto* sid = static_cast<const credutl_sid_t*>(key);
    const int t = signed_type(*sid);
    if (t == CREDUTL_SID_TYPE_NOBODY || t == CREDUTL_SID_TYPE_DONTCARE) {
        return static_cast<std::uint32_t>(t);
    }
    if (t != CREDUTL_SID_TYPE_UNIX && t != CREDUTL_SID_TYPE_NT) return 0;
    auto h = static_cast<std::uint32_t>(t);
    if (sid->length == 2) return h;
    const int n = value_len(*sid);
    for (int i = 0; i < n; ++i) {
        // Bytes are sign-extended, so e8 enters as ffffffe8; without the int8 cast, values with
        // bytes from 80 up would hash differently. With h at 1 and a byte of 3, the shift gives
        // 128, the xor 131 and the new h 132.
        const auto b = static_cast<std::uint32_t>(
            static_cast<std::int32_t>(static_cast<std::int8_t>(sid->value[i])));
        h = h + ((h << 7) ^ b);
    }
    return h;
}

int credutl_sid_sort_cmp(const void* pa, const void* pb) {
    const auto* a = static_cast<const credutl_sid_t*>(pa);
    const auto* b = static_cast<const credutl_sid_t*>(pb);
    if (credutl_sid_eq(a, b)) return 0;
    // Types order as signed numbers, so type byte ff counts as -1 and sorts ahead of 0.
    if (a->type != b->type) return signed_type(*a) < signed_type(*b) ? -1 : 1;
    if (a->length != b->length) return a->length < b->length ? -1 : 1;
    const int c = std::memcmp(a->value, b->value, static_cast<std::size_t>(value_len(*a)));
    return (c > 0) - (c < 0);
}

// Type 5 with value bytes 0a ff gives SID:5.0aff. buf must hold CREDUTL_SID_STR_SIZE characters
// and is also the return value.
char* credutl_sid_to_str_raw(const credutl_sid_t* sid, char* buf) {
    static constexpr char hex[] = "0123456789abcdef";
    int pos = std::snprintf(buf, CREDUTL_SID_STR_SIZE, "SID:%d.", signed_type(*sid));
    const int n = value_len(*sid);
    // At most "SID:-128." plus 64 digits: far below the buffer size.
    for (int i = 0; i < n; ++i) {
        buf[pos++] = hex[sid->value[i] >> 4];
        buf[pos++] = hex[sid->value[i] & 0x0f];
    }
    buf[pos] = '\0';
    return buf;
}

char* credutl_sid_to_str(const credutl_sid_t* sid, char* buf) {
    if (sid->type == CREDUTL_SID_TYPE_NOBODY) {
        std::snprintf(buf, CREDUTL_SID_STR_SIZE, "NOBODY");
    } else if (sid->type == CREDUTL_SID_TYPE_DONTCARE) {
        std::snprintf(buf, CREDUTL_SID_STR_SIZE, "DONTCARE");
    } else if (is_unix_of_kind(*sid, CREDUTL_SID_UNIX_UID) ||
               is_unix_of_kind(*sid, CREDUTL_SID_UNIX_GID)) {
        std::snprintf(buf, CREDUTL_SID_STR_SIZE, "%s%s-%d",
                      "UNIX:", sid->value[4] == CREDUTL_SID_UNIX_UID ? "UID" : "GID",
                      unix_id(*sid));
    } else {
        // Also takes UNIX sids of another length or kind, which have no id to print.
        credutl_sid_to_str_raw(sid, buf);
    }
    return buf;
}

int credutl_str_to_sid(const char* text, credutl_sid_t* sid) {
    const std::string_view s(text);
    if (s == "NOBODY") {
        *sid = CREDUTL_SID_NOBODY;
        return 0;
    }
    if (s == "DONTCARE") {
        *sid = CREDUTL_SID_DONTCARE;
        return 0;
    }
    if (s.starts_with("UNIX:")) {
        const std::string_view rest = s.substr(5);
        if (!rest.starts_with("UID-") && !rest.starts_with("GID-")) return 1;
        // The prefix UNIX:UID- is 9 characters long, so UNIX:UID--5 reads as -5.
        const long v = read_decimal(text + 9);
        // atoi keeps the low 32 bits of what it reads.
        const auto id = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        make_unix(id, rest[0] == 'U' ? CREDUTL_SID_UNIX_UID : CREDUTL_SID_UNIX_GID, sid);
        return 0;
    }
    if (!s.starts_with("SID:")) return 1;

    const long type = read_decimal(text + 4);
    // Negative types pass because the raw form prints the type signed: -1 becomes byte ff again.
    if (type > 255) return 1;
    // sid is written from here on: a text without a point returns 1 with type and length already
    // stored, while the failures above leave sid untouched.
    std::memset(sid, 0, sizeof *sid);
    sid->type = static_cast<std::uint8_t>(type);
    sid->length = 2;
    const std::size_t point = s.find('.', 4);
    if (point == std::string_view::npos) return 1;

    // Pairs of characters, each read as scanf's "%02x" reads it, until one
    // does not convert, the text ends, the value is full or the next pair
    // would begin 185 or more characters after the start of the text.
    for (std::size_t pos = point + 1;
         pos < s.size() && pos < static_cast<std::size_t>(CREDUTL_SID_STR_SIZE) &&
         sid->length < CREDUTL_SID_SIZE;
         pos += 2) {
        // An odd last digit is read alone: SID:5.0af gives bytes 0a and 0f.
        char pair[3] = {s[pos], pos + 1 < s.size() ? s[pos + 1] : '\0', '\0'};
        unsigned int byte = 0;
        // Ends the value without an error: the bytes read so far stand and the result is 0.
        if (std::sscanf(pair, "%2x", &byte) != 1) break;
        sid->value[sid->length - 2] = static_cast<std::uint8_t>(byte);
        ++sid->length;
    }
    return 0;
}

bool_t xdr_credutl_sid_t(XDR* xdrs, credutl_sid_t* sid) {
    // The value sits inside the record, so there is nothing to free.
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (xdrs->x_op == XDR_DECODE) std::memset(sid, 0, sizeof *sid);
    int length = sid->length;
    if (!xdr_int(xdrs, &length)) return FALSE;
    // An empty record travels as its length alone; on decode sid is already zero.
    if (length == 0) return TRUE;
    // Must precede the value, since length - 2 sets how many bytes xdr_opaque writes; length 1
    // would wrap to a huge unsigned count.
    if (length < 2 || length > CREDUTL_SID_SIZE) {
        if (xdrs->x_op == XDR_DECODE) std::memset(sid, 0, sizeof *sid);
        return FALSE;
    }
    int type = static_cast<std::int8_t>(sid->type);
    if (!xdr_int(xdrs, &type)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        sid->length = static_cast<std::uint8_t>(length);
        sid->type = static_cast<std::uint8_t>(type);
    }
    return xdr_opaque(xdrs, reinterpret_cast<char*>(sid->value), static_cast<u_int>(length - 2));
}
