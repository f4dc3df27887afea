// Shared pieces of the RPC runtime's sources.
#pragma once

#include <rpc/rpc.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ks/zephthread.h"

// A client handle: the platform's record followed by the handle's mutex.
struct ks_client_handle {
    CLIENT cl;
    zephthread_mutex mutex;
};

inline ks_client_handle* ks_handle_of(CLIENT* cl) {
    return reinterpret_cast<ks_client_handle*>(cl);
}

// What the datagram and stream clients share: freeing results through the
// handle's stream, and ending a handle (under its mutex: the descriptor is
// closed when the handle owns it, the stream ended; then the private block,
// extra, the network identifier and device and the handle are freed).
bool_t ks_clnt_freeres_in(CLIENT* cl, XDR* xdrs, xdrproc_t xdr_res, void* res_ptr);
void ks_clnt_destroy_handle(CLIENT* cl, const int& fd, const bool& closeit, XDR* xdrs, void* extra);

// The empty network identifier and device of handles made without an entry;
// never freed.
extern char ks_rpc_empty_string[1];

// Frees a handle's network identifier or device unless it is the empty one.
void ks_rpc_free_string(char* s);
// A heap copy of s, or the empty string when s is null; null without memory.
char* ks_rpc_copy_string(const char* s);

// Big-endian 32-bit words of a prepared call head.
inline std::uint32_t ks_get_be32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}
inline void ks_put_be32(char* p, std::uint32_t v) {
    v = htonl(v);
    std::memcpy(p, &v, 4);
}

// Offsets of the words of a call head.
inline constexpr int KS_HEAD_XID = 0;
inline constexpr int KS_HEAD_PROG = 12;
inline constexpr int KS_HEAD_VERS = 16;

// Monotonic milliseconds.
std::int64_t ks_rpc_now_ms();
std::int64_t ks_timeval_ms(const struct timeval& tv);

// Sets or clears the non-blocking and close-on-exec flags; 0 on success.
int ks_rpc_set_nonblock(int fd, bool on);
int ks_rpc_set_cloexec(int fd);
// write() of a stream descriptor that never raises SIGPIPE on a socket.
ssize_t ks_rpc_write(int fd, const void* buf, std::size_t len);
