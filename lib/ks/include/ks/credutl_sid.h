// Security identifiers (sids).
//
// Every identity of the system -- the owner of an object, an entry of an
// access-control list, the caller of an RPC, the identity a server runs
// under -- is one fixed 34-byte record.  Sids are copied by assignment, held
// inline in other records and used as hash keys without allocation.
//
//     byte 0      length: the meaningful bytes, counting the length byte and
//                 the type byte (2 .. 34; 0 for an empty record)
//     byte 1      type (CREDUTL_SID_TYPE_*)
//     bytes 2..33 value; only length - 2 bytes count, the rest are zero in
//                 every record built here
//
// A UNIX sid has length 7: the id as a 32-bit two's-complement number, most
// significant byte first, then the kind byte (user or group).
//
// The two text forms are stored in dump files and accepted in place of user
// and group names, so they are a format:
//     readable  NOBODY, DONTCARE, UNIX:UID-1234, UNIX:GID--2, else the raw form
//     raw       SID:<type>.<value bytes as lower-case hex pairs>
//
// Records whose length byte lies outside 2 .. 34 are tolerated everywhere:
// nothing outside the 34 bytes is ever read.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

struct credutl_sid_t {
    std::uint8_t length;
    std::uint8_t type;
    std::uint8_t value[32];
};
static_assert(sizeof(credutl_sid_t) == 34, "a sid is 34 bytes on every host");

inline constexpr int CREDUTL_SID_SIZE = 34;
inline constexpr int CREDUTL_SID_MAX_VALUE = 32;
// Buffer size for either text form, terminator included.
inline constexpr int CREDUTL_SID_STR_SIZE = 185;

// Sid types.
inline constexpr std::uint8_t CREDUTL_SID_TYPE_NOBODY = 0;
inline constexpr std::uint8_t CREDUTL_SID_TYPE_DONTCARE = 1;
inline constexpr std::uint8_t CREDUTL_SID_TYPE_UNIX = 2;
inline constexpr std::uint8_t CREDUTL_SID_TYPE_NT = 3;

// Kind byte of a UNIX sid, and its length.
inline constexpr std::uint8_t CREDUTL_SID_UNIX_UID = 1;
inline constexpr std::uint8_t CREDUTL_SID_UNIX_GID = 2;
inline constexpr std::uint8_t CREDUTL_SID_UNIX_LENGTH = 7;

// The ids that stand for nobody and don't-care in both directions.
inline constexpr std::int32_t CREDUTL_ID_NOBODY = -2;
inline constexpr std::int32_t CREDUTL_ID_DONTCARE = -1;

// Read-only constants: length 2, type 0 (nobody) or 1 (don't care).
extern const credutl_sid_t CREDUTL_SID_NOBODY;
extern const credutl_sid_t CREDUTL_SID_DONTCARE;

// ---- Conversions from ids --------------------------------------------------

// Clear the record and write the UNIX user (group) form of the id, also for
// -1 and -2.
void credutl_unix_uid_to_sid(std::int32_t uid, credutl_sid_t* sid);
void credutl_unix_gid_to_sid(std::int32_t gid, credutl_sid_t* sid);
// By value: the nobody sid for -2, the don't-care sid for -1, otherwise the
// UNIX form.
credutl_sid_t credutl_uid_to_sid(std::int32_t uid);
credutl_sid_t credutl_gid_to_sid(std::int32_t gid);

// ---- Conversions to ids ----------------------------------------------------

// The sid must be of type UNIX (an assertion otherwise).  The id when the
// sid is a UNIX user (group) sid of length 7, else -2.
std::int32_t credutl_sid_to_unix_uid(const credutl_sid_t* sid);
std::int32_t credutl_sid_to_unix_gid(const credutl_sid_t* sid);
// Any sid: -1 for don't care, the id of a UNIX user (group) sid, else -2.
std::int32_t credutl_sid_to_uid(const credutl_sid_t* sid);
std::int32_t credutl_sid_to_gid(const credutl_sid_t* sid);

// ---- Comparison and hashing ------------------------------------------------

// 1 when both are the same record or have equal length bytes and equal
// bytes over that length; else 0.
int credutl_sid_eq(const credutl_sid_t* a, const credutl_sid_t* b);
// The key equality of hash tables keyed by sid (hash_compare_fn_t form):
// all nobody sids are one key, all don't-care sids are one key, UNIX and NT
// sids compare as credutl_sid_eq; a sid of any other type matches nothing,
// not even itself.
int credutl_sid_keycmp_fn(const void* stored, const void* probe);
// The hash used with it (hash_key_fn_t form).
std::uint32_t credutl_sid_hash_fn(const void* sid);
// Three-way sort order (qsort form): equal sids, then by type (as a signed
// byte), then the shorter first, then the value bytes unsigned.
int credutl_sid_sort_cmp(const void* a, const void* b);

// ---- Text forms ------------------------------------------------------------

// The readable form into buf (at least CREDUTL_SID_STR_SIZE bytes); returns buf.
char* credutl_sid_to_str(const credutl_sid_t* sid, char* buf);
// The raw form of any sid; returns buf.
char* credutl_sid_to_str_raw(const credutl_sid_t* sid, char* buf);
// Parses either form: 0 with the sid, 1 when the text is not a sid (the
// record may then be partly written, only for text beginning "SID:").  At
// most 32 value bytes are taken; the record is never overrun.
int credutl_str_to_sid(const char* text, credutl_sid_t* sid);

// ---- XDR -------------------------------------------------------------------

// The length byte as an int; 0 ends the value; otherwise the type byte as an
// int and length - 2 value bytes as opaque.  A length outside 2 .. 34 fails
// in both directions.  Decoding clears the record first; free does nothing.
bool_t xdr_credutl_sid_t(XDR* xdrs, credutl_sid_t* sid);
