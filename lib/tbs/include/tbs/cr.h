// Configuration records, their compressed envelope and their XDR.
//
// A configuration record describes how a derived object was built: the
// build's header data, the inputs it read (versioned objects, files outside
// the versioning file system, predefined objects), the repositories involved
// and the link texts it followed.  The object database stores it as an
// envelope whose bytes are the compressed (ks/compress.h) XDR encoding of
// the record.
//
// Ownership of a record's members:
//   - decoded (tbs_cr_compressed_to_cr, or xdr_tbs_cr_t): malloc blocks of
//     the XDR decoder, released by tbs_cr_free_cr_xdr;
//   - assembled by a caller from separate guarded-heap blocks (stg_malloc,
//     stg_strdup): released by tbs_cr_free_cr_stg;
//   - copied by tbs_cr_copy_cr: blocks of the caller's storage area, which
//     go with the area.
// None of these frees the tbs_cr_t itself.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "ks/stg.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

using tbs_cr_flags_t = std::uint32_t;
using tbs_cr_obj_flags_t = std::uint32_t;
using tbs_cr_ftype_t = std::uint8_t;
using tbs_cr_mtype_t = std::uint8_t;

// A predefined object of the versioning file system.
struct tbs_cr_teskm_predef_t {
    char* name;
    char* path;
    std::uint32_t value;
};

// One input outside the versioning file system.
struct tbs_cr_fs_predef_t {
    char* name;
    char* path;
    tbs_cr_obj_flags_t result_obj_flags;
    tbs_cr_ftype_t ftype;
    std::uint8_t byte;
    std::int64_t size;
    std::uint32_t value;
    std::int32_t time1;
    std::int32_t time2;
};

// A repository the build used.
struct tbs_cr_qib_desc_t {
    char* name;
    tbs_oid_t oid1;
    tbs_oid_t oid2;
};

// One versioned input.
struct tbs_cr_teskm_obj_desc_t {
    tbs_oid_t oid1;
    std::int32_t time;
    tbs_oid_t oid2;
    std::uint16_t value1;
    tbs_cr_obj_flags_t result_obj_flags;
    tbs_cr_ftype_t ftype;
    tbs_cr_mtype_t mtype;
    std::uint16_t value2;
    tbs_oid_t oid3;
    char* name;
};

// A symbolic-link text the build followed.
struct tbs_cr_slinktext_rec_t {
    char* text;
    std::uint32_t value;
};

struct tbs_cr_t {
    std::int32_t format_version;  // 4, 5 or 6; set by the encoder
    std::int32_t time;
    std::uint32_t uid;
    std::uint32_t gid;
    char* user;
    char* group;
    char* host;
    char* platform;
    char* dir;
    tbs_uuid_t oid;
    tbs_uuid_t view_uuid;
    char* view_text;
    tbs_timeval_t timeval;
    char* tool;
    tbs_cr_flags_t flags;
    std::uint32_t n_lines;
    char** lines;
    std::uint32_t n_teskm_predefs;
    tbs_cr_teskm_predef_t** teskm_predefs;
    std::uint32_t n_fs_predefs;
    tbs_cr_fs_predef_t** fs_predefs;
    std::uint32_t n_texts;
    char** texts;
    std::uint32_t n_qib_descs;
    tbs_cr_qib_desc_t** qib_descs;
    std::uint32_t n_teskm_objs;
    tbs_cr_teskm_obj_desc_t** teskm_objs;
    std::uint32_t n_slinktexts;
    tbs_cr_slinktext_rec_t** slinktexts;
};

// The stored envelope: format, size and the compressed bytes (two separate
// guarded-heap blocks when made here; malloc blocks when XDR-decoded).
inline constexpr std::int32_t TBS_CR_COMPRESSED_CURR_FORMAT = 1;
struct tbs_cr_compressed_t {
    std::int32_t format_version;
    std::uint32_t size;
    char* bytes;
};

// A dependency hash of two words.
struct tbs_cr_dep_hash_t {
    std::uint32_t hash1;
    std::uint32_t hash2;
};

// ---- Records and envelopes -------------------------------------------------

// Encodes and compresses the record (setting its format version) into a
// new envelope for the caller: 0, the stream's status when no stream could
// be made, or 1001.
tbs_status_t tbs_cr_to_compressed(tbs_cr_t* cr, tbs_cr_compressed_t** out);
// Clears *cr and decodes the envelope into it: 0 or 1001 (a format other
// than 1, a stream that does not expand, a failed decode).  After a failed
// decode *cr still needs tbs_cr_free_cr_xdr.
tbs_status_t tbs_cr_compressed_to_cr(const tbs_cr_compressed_t* in, tbs_cr_t* cr);
// A copy of an envelope received from elsewhere in new guarded-heap blocks:
// 0, or 1001 for a format other than 1 or exhausted storage.
tbs_status_t tbs_cr_vx_to_cr_compressed(const tbs_cr_compressed_t* in, tbs_cr_compressed_t** out);
// Frees the bytes, then the envelope (guarded-heap blocks); null is ignored.
void tbs_cr_free_compressed_stg(tbs_cr_compressed_t* cr);

// Deep copy into the area: 0, or 1001 when the area is exhausted (then dst
// is cleared and what was taken goes with the area).
tbs_status_t tbs_cr_copy_cr(const tbs_cr_t* src, stg_area area, tbs_cr_t* dst);
// Releases what the XDR decoder allocated and clears the members.
void tbs_cr_free_cr_xdr(tbs_cr_t* cr);
// Releases a record built from separate guarded-heap blocks and clears the
// members.
void tbs_cr_free_cr_stg(tbs_cr_t* cr);

// The record format the record needs: 6 when an input outside the
// versioning file system is larger than 2,147,483,647 bytes, or when a
// result_obj_flags value does not fit in the 16 bits that format 5 carries;
// 5 otherwise.
std::int32_t tbs_cr_get_fmt_vers(const tbs_cr_t* cr);
// True for format versions 4, 5 and 6.
bool tbs_cr_is_supported_fmt(const tbs_cr_t* cr);

// ---- XDR -------------------------------------------------------------------
//
// Every routine serves encode, decode and free and returns 1 for success and
// 0 as soon as a member fails.  Strings are EZ 8-bit strings; records behind
// pointers are optional values; "n + array" members write their count twice
// (the member, then the array's own count), and decoding refuses the two
// counts disagreeing.

bool_t xdr_tbs_cr_flags_t(XDR* xdrs, tbs_cr_flags_t* v);
bool_t xdr_tbs_cr_obj_flags_t(XDR* xdrs, tbs_cr_obj_flags_t* v);
bool_t xdr_tbs_cr_ftype_t(XDR* xdrs, tbs_cr_ftype_t* v);
bool_t xdr_tbs_cr_mtype_t(XDR* xdrs, tbs_cr_mtype_t* v);

bool_t xdr_tbs_cr_qib_desc_t(XDR* xdrs, tbs_cr_qib_desc_t* v);
bool_t xdr__tbs_cr_qib_desc_t(XDR* xdrs, tbs_cr_qib_desc_t* v);
bool_t xdr_tbs_cr_qib_desc_p_t(XDR* xdrs, tbs_cr_qib_desc_t** v);
bool_t xdr_tbs_cr_teskm_predef_t(XDR* xdrs, tbs_cr_teskm_predef_t* v);
bool_t xdr__tbs_cr_teskm_predef_t(XDR* xdrs, tbs_cr_teskm_predef_t* v);
// Format 6: the flags as a full word.
bool_t xdr_tbs_cr_teskm_obj_desc_t(XDR* xdrs, tbs_cr_teskm_obj_desc_t* v);
bool_t xdr__tbs_cr_teskm_obj_desc_t(XDR* xdrs, tbs_cr_teskm_obj_desc_t* v);
bool_t xdr_tbs_cr_teskm_obj_desc_p_t(XDR* xdrs, tbs_cr_teskm_obj_desc_t** v);
// Format 6: the flags as a full word, the size in two words (high first).
bool_t xdr_tbs_cr_fs_predef_t(XDR* xdrs, tbs_cr_fs_predef_t* v);
bool_t xdr__tbs_cr_fs_predef_t(XDR* xdrs, tbs_cr_fs_predef_t* v);
bool_t xdr_tbs_cr_fs_predef_p_t(XDR* xdrs, tbs_cr_fs_predef_t** v);
// Format 5: the flags (and the 16-bit values) as unsigned shorts, the size
// as a 32-bit offset (sent as its low half, sign-extended on decode).
bool_t xdr_tbs_cr_fs_predef_v6_t(XDR* xdrs, tbs_cr_fs_predef_t* v);
bool_t xdr_tbs_cr_teskm_obj_desc_v6_t(XDR* xdrs, tbs_cr_teskm_obj_desc_t* v);
bool_t xdr_tbs_cr_slinktext_rec_t(XDR* xdrs, tbs_cr_slinktext_rec_t* v);
bool_t xdr__tbs_cr_slinktext_rec_t(XDR* xdrs, tbs_cr_slinktext_rec_t* v);
// Format, size and the counted bytes (at most size; decode stores the
// byte count as the size).
bool_t xdr_tbs_cr_compressed_t(XDR* xdrs, tbs_cr_compressed_t* v);
bool_t xdr__tbs_cr_compressed_t(XDR* xdrs, tbs_cr_compressed_t* v);
bool_t xdr_tbs_cr_dep_hash_t(XDR* xdrs, tbs_cr_dep_hash_t* v);
// The whole record; encoding first sets the format version.  A format
// other than 5 or 6 fails at the inputs outside the versioning file system.
bool_t xdr_tbs_cr_t(XDR* xdrs, tbs_cr_t* cr);
