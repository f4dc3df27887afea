// Hyperlink arrows: the records through which a qib knows the hyperlinks
// (metatype 10) that touch it.
//
// A hyperlink connects a from object to a to object; the two may lie in one
// qib or in two, and the hyperlink object itself lives in the qib of one of
// its ends (its hobj end).  Every qib that holds the hyperlink object or an
// end keeps one arrow record for it:
//   - a harrow where the hyperlink object lives: the hobj end by dbid and
//     the other (oobj) end by dbid when it is here too, else by qib oid and
//     oid; its arrow dbid is the hyperlink object's dbid;
//   - an oarrow where only an end lives: that end by dbid, the hobj end by
//     qib oid and oid, the hyperlink's oid and type; its arrow dbid is the
//     hash dbid of the hyperlink oid, or a generated dbid when another
//     oarrow has that hash already.
// The top three bits of an arrow dbid tell the kind: 000 harrow, 001 oarrow
// with a generated dbid, 010 oarrow with a hash dbid.
//
// Arrow info from the caller that does not fit this qib (the hyperlink's or
// an end's qib oid, ends missing here, an end locked against hyperlinks) is
// refused before anything is stored: message 87, result 1.  An arrow dbid
// that can name no arrow is a missing dbid (8 for an input dbid).
//
// Everything runs inside the caller's transaction on lock area 1.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct db_handle;
struct db_cursor;

// The arrow of one hyperlink as the caller sees it.
struct db_arrow_info_t {
    tbs_dbid_t hltype_dbid;   // hyperlink type
    tbs_oid_t hlink_qib_oid;  // qib that holds the hyperlink object
    tbs_oid_t hlink_oid;
    tbs_oid_t from_qib_oid;
    tbs_oid_t from_oid;
    tbs_oid_t to_qib_oid;
    tbs_oid_t to_oid;
};

inline constexpr std::uint32_t DB_ARROW_KIND_MASK = 0xe0000000u;
inline constexpr std::uint32_t DB_ARROW_HARROW = 0x00000000u;
inline constexpr std::uint32_t DB_ARROW_GENERATED = 0x20000000u;
inline constexpr std::uint32_t DB_ARROW_HASHED = 0x40000000u;

// Arrows per call of the one-end reads.
inline constexpr int DB_ARROW_READ_MAX = 50;
// Arrows per inner scan of the object listing.
inline constexpr int DB_ARROW_SCAN_BATCH = 256;
// Key steps per call of the type listing when the caller asks for fewer.
inline constexpr int DB_ARROW_TYPE_STEPS = 128;

// The hash dbid of a hyperlink oid: its 32-bit oid hash with the top three
// bits cleared and bit 30 set, never 0.
std::uint32_t db__hlink_hash_oarrow_hlink_oid(const tbs_oid_t* hlink_oid);

// Creates the harrow (the hyperlink object is here) or the oarrow of the
// hyperlink; returns the arrow dbid.
DB_DECLARE_BUILDS(tbs_dbid_t, db__hlink_create_arrow, (db_handle * h, const db_arrow_info_t* info))
// The arrow dbid of the hyperlink's arrow in this qib, 0 if none.
DB_DECLARE_BUILDS(tbs_dbid_t, db__hlink_find_arrow, (db_handle * h, const tbs_oid_t* hlink_oid))
DB_DECLARE_BUILDS(void, db__hlink_get_arrow,
                  (db_handle * h, tbs_dbid_t arrow, db_arrow_info_t* info))
// One end (the from end when from_end is nonzero) of each of the first
// min(n, 50) arrows into position i of the outputs: an end in this qib gives
// its dbid, an end in another qib that qib's oid and the hyperlink's oid
// (the other outputs of the position are left alone); the type is the
// hyperlink type.  *count is min(n, 50).
DB_DECLARE_BUILDS(void, db__hlink_get_arrows_dbids,
                  (db_handle * h, const tbs_dbid_t* arrows, int n, int from_end, tbs_dbid_t* dbids,
                   tbs_dbid_t* types, tbs_oid_t* qib_oids, tbs_oid_t* oids, int* count))
// The same for arrows named by hyperlink oids; an oid without an arrow here
// gives dbid 0 and nil oids (its type is left alone).
DB_DECLARE_BUILDS(void, db__hlink_oids_get_objs,
                  (db_handle * h, const tbs_oid_t* hlink_oids, int n, int from_end,
                   tbs_dbid_t* dbids, tbs_dbid_t* types, tbs_oid_t* qib_oids, tbs_oid_t* oids,
                   int* count))
DB_DECLARE_BUILDS(void, db__hlink_delete_arrow, (db_handle * h, tbs_dbid_t arrow))

// The arrows of an object: direction 1 those whose from end it is, 0 those
// whose to end it is; of one hyperlink type (0: any).  Three phases: the
// harrows with the object as hobj end, the harrows with it as oobj end, the
// oarrows.  With a type and a positive step limit, a call returns once it
// has stepped that many key entries of a harrow phase and met one of
// another type, with the cursor open.  The cursor is null once the listing
// ended; the direction and type of the first call hold for the whole
// listing.
DB_DECLARE_BUILDS(void, db__hlink_next_obj_batch_arrows,
                  (db_handle * h, tbs_dbid_t obj, int direction, tbs_dbid_t hltype,
                   db_cursor** cursor, int batch, int step_limit, tbs_dbid_t* out, int* count))
// The same without a step limit.
DB_DECLARE_BUILDS(void, db__hlink_next_obj_arrows,
                  (db_handle * h, tbs_dbid_t obj, int direction, tbs_dbid_t hltype,
                   db_cursor** cursor, int batch, tbs_dbid_t* out, int* count))
// Every arrow of the qib of one hyperlink type (0: any), harrows first.  No
// key orders arrows by type: each call makes at most max(batch, 128) key
// steps and may return fewer arrows than asked, even none, with the cursor
// still open.
DB_DECLARE_BUILDS(void, db__hlink_type_next_arrows,
                  (db_handle * h, tbs_dbid_t hltype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))
// The hyperlink objects of this qib (each has its harrow).
DB_DECLARE_BUILDS(void, db__hlink_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))
// The check made when a hyperlink object is deleted: its arrow must be gone.
DB_DECLARE_BUILDS(void, db__hlink_delete_obj, (db_handle * h, tbs_dbid_t hlink))
