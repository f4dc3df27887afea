// Uuids and oids.
//
// A uuid is 16 bytes in the big-endian layout whatever the host, so that
// equality, ordering and the stored hash come out the same everywhere:
//
//     bytes 0-3   time_low
//     bytes 4-5   time_mid
//     bytes 6-7   time_hi_and_version (top 4 bits: the version)
//     byte  8     clock_seq_hi_and_reserved (top bits 10: RFC 4122 variant)
//     byte  9     clock_seq_low
//     bytes 10-15 node
//
// Text forms (lower-case hexadecimal; "(NULL)" for an absent uuid):
//     dotted  4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f   (40 characters)
//     dense   4a1f03c27b1e11d48c210001806b2e9f         (32 characters)
#pragma once

#include <cstdint>
#include <cstdio>

#include "tbs/types.h"

struct tbs_uuid_t {
    std::uint8_t time_low[4];
    std::uint8_t time_mid[2];
    std::uint8_t time_hi_and_version[2];
    std::uint8_t clock_seq_hi_and_reserved;
    std::uint8_t clock_seq_low;
    std::uint8_t node[6];
};
static_assert(sizeof(tbs_uuid_t) == 16);

// An object id has the same layout.
using tbs_oid_t = tbs_uuid_t;

// Buffer sizes of the text forms, terminator included.
inline constexpr int TBS_UUID_STR_SIZE = 41;
inline constexpr int TBS_UUID_DSTR_SIZE = 33;

// ---- Fields ----------------------------------------------------------------

inline std::uint32_t tbs_uuid_time_low(const tbs_uuid_t* u) {
    return (std::uint32_t{u->time_low[0]} << 24) | (std::uint32_t{u->time_low[1]} << 16) |
           (std::uint32_t{u->time_low[2]} << 8) | std::uint32_t{u->time_low[3]};
}
inline std::uint16_t tbs_uuid_time_mid(const tbs_uuid_t* u) {
    return static_cast<std::uint16_t>((u->time_mid[0] << 8) | u->time_mid[1]);
}
inline std::uint16_t tbs_uuid_time_hi_and_version(const tbs_uuid_t* u) {
    return static_cast<std::uint16_t>((u->time_hi_and_version[0] << 8) | u->time_hi_and_version[1]);
}
inline void tbs_uuid_set_time_low(tbs_uuid_t* u, std::uint32_t v) {
    u->time_low[0] = static_cast<std::uint8_t>(v >> 24);
    u->time_low[1] = static_cast<std::uint8_t>(v >> 16);
    u->time_low[2] = static_cast<std::uint8_t>(v >> 8);
    u->time_low[3] = static_cast<std::uint8_t>(v);
}
inline void tbs_uuid_set_time_mid(tbs_uuid_t* u, std::uint16_t v) {
    u->time_mid[0] = static_cast<std::uint8_t>(v >> 8);
    u->time_mid[1] = static_cast<std::uint8_t>(v);
}
inline void tbs_uuid_set_time_hi_and_version(tbs_uuid_t* u, std::uint16_t v) {
    u->time_hi_and_version[0] = static_cast<std::uint8_t>(v >> 8);
    u->time_hi_and_version[1] = static_cast<std::uint8_t>(v);
}

// ---- Text forms ------------------------------------------------------------

// The dotted form into buf (TBS_UUID_STR_SIZE bytes), "(NULL)" for a null
// uuid; returns buf.
char* tbs_uuid_to_str(const tbs_uuid_t* uuid, char* buf);
// The dense form into buf (TBS_UUID_DSTR_SIZE bytes); returns buf.
char* tbs_uuid_to_dstr(const tbs_uuid_t* uuid, char* buf);
// Either form, digits of either case, leading blanks skipped, text after the
// last field ignored: 0, or 1001 when neither form yields all ten fields.
tbs_status_t tbs_str_to_uuid(const char* text, tbs_uuid_t* uuid);
tbs_status_t tbs_dstr_to_uuid(const char* text, tbs_uuid_t* uuid);

// ---- Hash, time, comparison ------------------------------------------------

// The 32-bit hash stored as a database key.
std::uint32_t tbs_uuid_to_hash32(const tbs_uuid_t* uuid);
// 0 and the seconds since 1970-01-01 UTC (as a signed 32-bit number) of a
// time-based uuid of the RFC 4122 variant; 1002 for any other uuid.
tbs_status_t tbs_uuid_to_time(const tbs_uuid_t* uuid, std::int32_t* time);
// 1 when all 16 bytes are equal, else 0.
int tbs_uuid_eq(const tbs_uuid_t* a, const tbs_uuid_t* b);
// Timestamp order for time-based uuids, then the bytes: <0, 0 or >0.
int tbs_uuid_cmp(const tbs_uuid_t* a, const tbs_uuid_t* b);

// Reads one uuid word (at most 50 non-blank characters) from a text stream
// into buf of size bytes; with line non-zero the blanks and line ends after
// it are skipped too.  buf is made empty first; with size 50 or less nothing
// is read and 0 returned.  The result is that of the formatted read: 1 for a
// word, EOF otherwise.
int tbs_fscanf_uuid(std::FILE* file, int size, int line, char* buf);
