// EZ-RPC encodings: strings, counted arrays, optional objects and bytes.
//
// The record types of the system are coded with these routines; their wire
// forms bind every peer and every stored blob (XDR, 4-byte big-endian units,
// opaque data padded with zero bytes to a multiple of 4):
//
//     8-bit string       int length (-1: null pointer), bytes, padding; no NUL
//     16/32-bit string   int length in units (-1: null), each unit as one word
//     counted array      u_int count, the elements
//     vector             the elements only (count fixed by the caller)
//     optional object    bool present, the object when present
//     referenced object  the object only
//     optional pointer   bool, then (present) an optional object
//     array of optional  u_int count, then per slot bool and object
//     vector of optional per slot bool and object
//     optional array     bool, then (present) a counted array
//     counted bytes      u_int length, bytes, padding
//     optional bytes     bool, then (present) counted bytes
//     fixed opaque       the bytes, padding
//
// Every routine takes the stream first (encode, decode or free) and returns
// 1 for success, 0 for failure.  Element routines take the stream, the
// element and an extra argument passed through unchanged.  What decoding
// allocates comes from malloc; the free direction releases exactly that.
//
// Decoding is bounded by what the stream really holds: a length or count
// read from the wire is checked against its maximum, and the storage for it
// grows while the data arrives, so a hostile length costs at most about
// twice the bytes actually sent.  A block whose size does not fit in 32 bits
// is refused.  When decoding fails, storage that a routine allocated for the
// failed item is released again and its pointer left null; items decoded
// before it stay for the free pass.  An allocation failure prints
// "Out of memory: <routine> failed" on standard error.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

// Element routine: (stream, element, extra argument).
using ez_xdrproc_t = bool_t (*)(XDR* xdrs, void* elem, void* extra);

// No bound for a string length; no bound for a count or byte length.
inline constexpr int EZ_XDR_NO_MAX = -1;
inline constexpr u_int EZ_XDR_NO_MAX_COUNT = 0xFFFFFFFFu;

// ---- Strings ---------------------------------------------------------------

// maxlen -1 is no bound; a longer string fails in encode and decode (the
// null marker always passes).  Decode writes into the buffer *sp already
// holds (it must hold maxlen + 1 bytes; without a bound the caller vouches
// for length + 1) or into a new block; always terminated.  Decoding -1 sets
// *sp to null.  Free releases *sp and sets it to null.
bool_t xdr_ez_string8(XDR* xdrs, char** sp, int maxlen);
bool_t xdr_ez_wrapstring8(XDR* xdrs, char** sp);
// Strings of 16-bit and 32-bit units ended by a zero unit; each unit is one
// XDR word (a 16-bit unit sign-extended).
bool_t xdr_ez_string16(XDR* xdrs, std::uint16_t** sp, int maxlen);
bool_t xdr_ez_wrapstring16(XDR* xdrs, std::uint16_t** sp);
bool_t xdr_ez_string32(XDR* xdrs, std::uint32_t** sp, int maxlen);
bool_t xdr_ez_wrapstring32(XDR* xdrs, std::uint32_t** sp);

// ---- Arrays, vectors and objects -------------------------------------------

// The count first (stored through countp on decode); above maxcount it fails
// except in free mode.  Decode with *arrp null allocates a zeroed block of
// count elements (none for 0); with *arrp set it decodes into the caller's
// block, which must hold count elements.  Free runs the element routine on
// each element, then releases the block and sets *arrp to null.
bool_t xdr_ez_array(XDR* xdrs, void** arrp, u_int* countp, u_int maxcount, u_int elsize,
                    ez_xdrproc_t proc, void* extra);
// count elements in place; no count on the wire; nothing allocated.
bool_t xdr_ez_vector(XDR* xdrs, void* base, u_int count, u_int elsize, ez_xdrproc_t proc,
                     void* extra);
// The object only; decode allocates a zeroed object when *objp is null;
// free runs the routine, then releases the object.
bool_t xdr_ez_reference(XDR* xdrs, void** objp, u_int size, ez_xdrproc_t proc, void* extra);
// A boolean, then (when 1) the object as xdr_ez_reference; 0 sets *objp to
// null in every mode.
bool_t xdr_ez_pointer(XDR* xdrs, void** objp, u_int size, ez_xdrproc_t proc, void* extra);
// A boolean for the outer pointer, then (present) an optional object inside
// a one-pointer cell that decode allocates and free releases.
bool_t xdr_ez_ppointer(XDR* xdrs, void*** objpp, u_int size, ez_xdrproc_t proc, void* extra);
// Count and bound as xdr_ez_array, then each slot of a block of pointers as
// an optional object of the size.
bool_t xdr_ez_parray(XDR* xdrs, void*** arrp, u_int* countp, u_int maxcount, u_int size,
                     ez_xdrproc_t proc, void* extra);
// count pointer slots, each an optional object.
bool_t xdr_ez_pvector(XDR* xdrs, void** base, u_int count, u_int size, ez_xdrproc_t proc,
                      void* extra);
// A boolean, then (present) a counted array through a one-pointer cell.
bool_t xdr_ez_p2array(XDR* xdrs, void*** arrpp, u_int* countp, u_int maxcount, u_int elsize,
                      ez_xdrproc_t proc, void* extra);

// ---- Bytes -----------------------------------------------------------------

// The length first (stored through lenp on decode), above maxlen it fails
// except in free mode; a length of 0 leaves *bp untouched; *bp null gets a
// new (not zeroed) block.  Free releases *bp and sets it to null.
bool_t xdr_ez_bytes(XDR* xdrs, char** bp, u_int* lenp, u_int maxlen);
bool_t xdr_ez_binary(XDR* xdrs, char** bp, u_int* lenp, u_int maxlen);
// A boolean, then (present) counted bytes through a one-pointer cell.
bool_t xdr_ez_p2bytes(XDR* xdrs, char*** bpp, u_int* lenp, u_int maxlen);
// len bytes and padding.
bool_t xdr_ez_opaque(XDR* xdrs, char* buf, u_int len);

// ---- Releasing decoded data ------------------------------------------------

// Runs the routine on the object with a stream in free mode; a null object
// succeeds at once.
bool_t xdr_ez_free(void* obj, ez_xdrproc_t proc, void* extra);
// The routines above in free mode, with their arguments less the stream.
bool_t xdr_ez_free_string8(char** sp, int maxlen);
bool_t xdr_ez_free_string16(std::uint16_t** sp, int maxlen);
bool_t xdr_ez_free_string32(std::uint32_t** sp, int maxlen);
bool_t xdr_ez_free_array(void** arrp, u_int count, u_int elsize, ez_xdrproc_t proc, void* extra);
bool_t xdr_ez_free_parray(void*** arrp, u_int count, u_int size, ez_xdrproc_t proc, void* extra);
bool_t xdr_ez_free_p2array(void*** arrpp, u_int count, u_int elsize, ez_xdrproc_t proc,
                           void* extra);
bool_t xdr_ez_free_pointer(void** objp, u_int size, ez_xdrproc_t proc, void* extra);
bool_t xdr_ez_free_ppointer(void*** objpp, u_int size, ez_xdrproc_t proc, void* extra);
bool_t xdr_ez_free_vector(void* base, u_int count, u_int elsize, ez_xdrproc_t proc, void* extra);
bool_t xdr_ez_free_pvector(void** base, u_int count, u_int size, ez_xdrproc_t proc, void* extra);
bool_t xdr_ez_free_bytes(char** bp, u_int* lenp, u_int maxlen);
bool_t xdr_ez_free_p2bytes(char*** bpp, u_int* lenp, u_int maxlen);

// ---- Support for other decoders --------------------------------------------

namespace ks_detail {
// Reads len bytes of opaque data and its padding into a new malloc block of
// len + extra bytes (the extra bytes zeroed), growing the block while the
// data arrives.  Null on a short stream or a failed allocation (then
// "Out of memory: <what>" is printed).
char* xdr_read_opaque_alloc(XDR* xdrs, u_int len, u_int extra, const char* what);
}  // namespace ks_detail
