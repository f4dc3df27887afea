// Growable XDR memory stream.
//
// An XDR stream over a heap block that grows while it is written: records
// are turned into XDR blobs for storage and read back from such blobs.
//
//     XDR x;
//     if (xdrstg_create(&x, 8192, XDR_ENCODE) != 0) ...;
//     xdr_something(&x, &rec);
//     u_int len = XDR_GETPOS(&x);          // bytes encoded
//     const char* bytes = xdrstg_buffer(&x);
//     ...
//     xdrstg_destroy(&x);
//
// The stream keeps, in the platform's XDR handle: x_private the current
// position, x_base the block start and x_handy the bytes remaining between
// the position and the end of the block (a signed 32-bit count stored in
// the unsigned word).  The block comes from stg_malloc and grows with
// stg_realloc: it doubles until it holds 4096 bytes and afterwards grows by
// 4096 bytes a step, unless a single put needs more.  A block never grows
// beyond INT32_MAX bytes.
//
// A stream belongs to the thread that made it; nothing is locked.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

// The stream operations, in the platform's order (control: none).  Streams
// over a caller's buffer use a second table whose destroy does nothing, so
// that no call can release a block the stream does not own.
extern const XDR::xdr_ops xdrstg_ops;
extern const XDR::xdr_ops xdrstg_buf_ops;

bool_t xdrstg_getlong(XDR* xdrs, long* value);
bool_t xdrstg_putlong(XDR* xdrs, const long* value);
bool_t xdrstg_getbytes(XDR* xdrs, char* dest, u_int count);
bool_t xdrstg_putbytes(XDR* xdrs, const char* src, u_int count);
u_int xdrstg_getpos(XDR* xdrs);
bool_t xdrstg_setpos(XDR* xdrs, u_int offset);
int32_t* xdrstg_inline(XDR* xdrs, u_int count);

// The first size callers use for encoding.
inline constexpr std::uint32_t XDRSTG_ENCODE_SIZE = 8192;

// Encode (XDR_ENCODE) and decode (XDR_DECODE) streams get a block of the
// first size; free streams (XDR_FREE) get none; other modes only install the
// operations.  0 on success; 1 when the block cannot be allocated ("Operation
// stg_malloc: <error>" is printed as an error).
int xdrstg_create(XDR* xdrs, std::uint32_t size, int op);
// A decode stream over the caller's bytes, which stay the caller's.  Returns 0.
int xdrstg_create_decode_buf(XDR* xdrs, const char* buf, std::uint32_t len);
// Releases the block of an encode or decode stream made by xdrstg_create.
// Nothing for free streams, caller-owned buffers or a block already gone.
void xdrstg_destroy(XDR* xdrs);

// The block start (the encoded bytes after encoding); null when none.
const char* xdrstg_buffer(const XDR* xdrs);
// Bytes between the position and the end of the block; negative after a get
// that found too few bytes.
std::int32_t xdrstg_remaining(const XDR* xdrs);
// The bytes a decode stream still holds, for these streams and the
// platform's memory streams (0 after a get that found too few); -1 for a
// stream that cannot tell, such as a record stream.  Decoders bound a count
// or length read from the wire by it before they allocate for it.
long xdrstg_bytes_left(const XDR* xdrs);
