// Decoders of RPC call and reply messages and the record-marking reader.
// fuzz-libs: ks
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ks/rpc_msg.h"
#include "ks/rpc_xdrrec.h"

namespace {

// Runs arbitrary bytes through the RPC message decoders, with the first byte modulo 3 choosing the
// path. Remainders 0 and 1 decode one call or one reply from a memory stream. Remainder 2 puts a
// record stream over read_src, which drains a source, and hands each record it gathers to
// decode_call.
struct source {
    const std::uint8_t* data;
    std::size_t left;
};

// Returns the least of len, left and 7, so a len of 100 with 20 bytes left gives 7, 7, 6 and then
// 0.
int read_src(void* h, void* buf, int len) {
    auto* s = static_cast<source*>(h);
    std::size_t n =
        static_cast<std::size_t>(len) < s->left ? static_cast<std::size_t>(len) : s->left;
    if (n > 7) n = 7;  // short reads cross every boundary
    if (n == 0) return 0;
    std::memcpy(buf, s->data, n);
    s->data += n;
    s->left -= n;
    return static_cast<int>(n);
}
int write_none(void*, void*, int len) {
    return len;
}

void decode_call(XDR* x) {
    alignas(8) char area[KS_RQ_AREA_SIZE];
    struct rpc_msg msg {};
    msg.rm_call.cb_cred.oa_base = area;
    // The credential has the first KS_MAX_AUTH_BYTES of area to itself, so the two bodies do not
    // overlap within that limit.
    msg.rm_call.cb_verf.oa_base = area + KS_MAX_AUTH_BYTES;
    (void)xdr_ks_callmsg(x, &msg);
}

void decode_reply(XDR* x) {
    struct rpc_msg msg {};
    int result = 0;
    msg.acpted_rply.ar_verf = _ks_null_auth;
    msg.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&result);
    msg.acpted_rply.ar_results.proc = ks_xdrproc(xdr_int);
    if (xdr_ks_replymsg(x, &msg)) {
        struct rpc_err e {};
        _ks_seterr_reply(&msg, &e);
    }
    // Also runs after a failed decode, which may already have filled the verifier. The status is
    // tested first because acpted_rply is only one arm of the reply union.
    if (ks_enum_raw(msg.rm_reply.rp_stat) == MSG_ACCEPTED) {
        XDR f;
        f.x_op = XDR_FREE;
        (void)xdr_ks_opaque_auth(&f, &msg.acpted_rply.ar_verf);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    XDR x;
    if (mode % 3 == 0) {
        xdrmem_create(&x, const_cast<char*>(reinterpret_cast<const char*>(data)),
                      static_cast<u_int>(size), XDR_DECODE);
        decode_call(&x);
        return 0;
    }
    if (mode % 3 == 1) {
        xdrmem_create(&x, const_cast<char*>(reinterpret_cast<const char*>(data)),
                      static_cast<u_int>(size), XDR_DECODE);
        decode_reply(&x);
        return 0;
    }
    // Record-marked calls, blocking or gathered without blocking.
    source src{data, size};
    ks_xdrrec_create(&x, 0, 0, &src, read_src, write_none);
    if (x.x_private == nullptr) return 0;
    x.x_op = XDR_DECODE;
    // Modes 2 and 128 both leave remainder 2, but only 128 has the high bit set and gathers
    // without blocking.
    const bool nonblock = (mode & 0x80) != 0;
    if (nonblock) __ks_xdrrec_setnonblock(&x, 4096);
    for (int i = 0; i < 16 && src.left > 0; ++i) {
        if (nonblock) {
            enum ks_xprt_stat st;
            bool whole = false;
            // KS_XPRT_MOREREQS asks for another try; any other status without a whole record ends
            // the input.
            for (int j = 0; j < 64 && !whole; ++j) {
                whole = __ks_xdrrec_getrec(&x, &st, FALSE);
                if (!whole && st != KS_XPRT_MOREREQS) break;
            }
            if (!whole) break;
        } else if (!ks_xdrrec_skiprecord(&x)) {
            break;
        }
        decode_call(&x);
        (void)ks_xdrrec_eof(&x);
    }
    XDR_DESTROY(&x);
    return 0;
}
