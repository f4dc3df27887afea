// Record-marking stream: RPC over a byte stream.
//
// Each message travels as a record of one or more fragments; every fragment
// starts with a 4-byte header in network order whose top bit marks the last
// fragment of the record and whose lower 31 bits give its length.  The stream
// is an XDR stream over a pair of caller-supplied read and write routines.
//
// Besides the classic blocking use, input can be switched to non-blocking
// mode (__ks_xdrrec_setnonblock): a whole record is then gathered from a
// non-blocking socket by __ks_xdrrec_getrec, bounded by a maximum record
// size, and decoded from the buffer.  In that mode the buffer holds exactly
// one record, which is decoded intact before anything further is read.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

// Transport statuses of the server (dead, more requests may wait, idle).
enum ks_xprt_stat { KS_XPRT_DIED = 0, KS_XPRT_MOREREQS = 1, KS_XPRT_IDLE = 2 };

using ks_xdrrec_io_fn = int (*)(void* handle, void* buf, int len);

extern const XDR::xdr_ops ks_xdrrec_ops;

// Makes the stream a record stream; on failure ("ks_xdrrec_create: out of
// memory") the stream is left without a record state (x_private null).
void ks_xdrrec_create(XDR* xdrs, u_int sendsize, u_int recvsize, void* handle,
                      ks_xdrrec_io_fn readit, ks_xdrrec_io_fn writeit);
bool_t ks_xdrrec_skiprecord(XDR* xdrs);
bool_t ks_xdrrec_eof(XDR* xdrs);
bool_t ks_xdrrec_endofrecord(XDR* xdrs, bool_t sendnow);
// Non-blocking input with the maximum record size (0: the receive size).
bool_t __ks_xdrrec_setnonblock(XDR* xdrs, int maxrec);
// Gathers input of a record; true when a whole record is in the buffer.
bool_t __ks_xdrrec_getrec(XDR* xdrs, enum ks_xprt_stat* statp, bool_t expectdata);
// The same, taking in at most `room` more bytes of the record (a server's
// budget for unfinished records); with no room nothing is read and the
// answer is false with more requests.
bool_t __ks_xdrrec_getrec_within(XDR* xdrs, enum ks_xprt_stat* statp, bool_t expectdata,
                                 std::int64_t room);
// The bytes a non-blocking stream holds of its unfinished record (0 when
// none, or blocking).
std::int64_t __ks_xdrrec_partial(XDR* xdrs);
// The buffer size rule: below 100 gives 4000, else rounded up to 4.
u_int ks_fix_buf_size(u_int size);

bool_t ks_xdrrec_getlong(XDR* xdrs, long* lp);
bool_t ks_xdrrec_putlong(XDR* xdrs, const long* lp);
bool_t ks_xdrrec_getbytes(XDR* xdrs, char* addr, u_int len);
bool_t ks_xdrrec_putbytes(XDR* xdrs, const char* addr, u_int len);
u_int ks_xdrrec_getpos(XDR* xdrs);
bool_t ks_xdrrec_setpos(XDR* xdrs, u_int pos);
int32_t* ks_xdrrec_inline(XDR* xdrs, u_int len);
void ks_xdrrec_destroy(XDR* xdrs);
// Erases the bytes already sent and those already decoded; what is still to
// be sent or read stays.
void ks_xdrrec_wipe(XDR* xdrs);
