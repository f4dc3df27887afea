// Record-marking stream (blocking and non-blocking input).
#include <arpa/inet.h>

#include <algorithm>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rpc/rpc_internal.h"
#include "ks/rpc_xdrrec.h"
#include "ks/wildcard.h"

namespace {

// Carries XDR items over a byte-stream connection as records, each cut into fragments led by a
// 4-byte big-endian header that holds the length and a last-fragment bit. Output gathers behind a
// reserved header slot and is written out when the buffer fills or a record is closed for sending.
// Blocking input pulls fragments through readit as the getters need them, and a skip to the next
// record must come before each record's decoding. Non-blocking input gathers a whole record over
// repeated calls first, and the getters then only copy from memory. Both directions keep their
// state in one rec_strm, reached through x_private from create to destroy.
constexpr uint32_t last_frag_bit = 0x80000000u;

struct rec_strm {
    void* tcp_handle;
    ks_xdrrec_io_fn writeit;
    char* out_base;
    char* out_finger;
    char* out_boundry;
    char* frag_header;
    // Set once part of the current record has been written, so that the end of the record is
    // flushed rather than left in the buffer.
    bool frag_sent;
    ks_xdrrec_io_fn readit;
    u_int in_size;
    char* in_base;
    char* in_finger;
    char* in_boundry;
    // Bytes of the current fragment not yet consumed. In non-blocking mode it covers the whole
    // gathered record, as the fragments are joined by then.
    int32_t fbtbc;
    bool last_frag;
    u_int sendsize;
    u_int recvsize;
    bool nonblock;
    bool in_haveheader;
    uint32_t in_header;
    // Where the next header byte goes, inside in_header itself, so a header may arrive in pieces
    // over several calls.
    char* in_hdrp;
    int in_hdrlen;
    // Sum of the fragment lengths announced so far for the record being gathered; in_received
    // counts how many of those bytes have arrived.
    int in_reclen;
    int in_received;
    int in_maxrec;
    u_int base_recvsize;  // the receive buffer's size as made; a record's growth goes again
};

rec_strm* strm(XDR* xdrs) {
    return static_cast<rec_strm*>(static_cast<void*>(xdrs->x_private));
}

bool aligned4(const void* p) {
    return (reinterpret_cast<uintptr_t>(p) & 3u) == 0;
}

void put_header(char* where, uint32_t value) {
    const uint32_t be = htonl(value);
    std::memcpy(where, &be, 4);
}

// Completes the open fragment's header and writes the whole buffer, including closed records still
// waiting in it. The length leaves out the header's own 4 bytes: with frag_header at offset 12 and
// out_finger at 24, the header says 8 while 24 bytes are written. A short write counts as failure
// and leaves the pointers where they were.
bool_t ks_flush_out(rec_strm* rs, bool eor) {
    const uint32_t eormask = eor ? last_frag_bit : 0;
    const auto len = static_cast<uint32_t>(rs->out_finger - rs->frag_header - 4);
    put_header(rs->frag_header, len | eormask);
    const auto total = static_cast<int>(rs->out_finger - rs->out_base);
    if (rs->writeit(rs->tcp_handle, rs->out_base, total) != total) return FALSE;
    rs->frag_header = rs->out_base;
    rs->out_finger = rs->out_base + 4;
    return TRUE;
}

bool_t fill_input_buf(rec_strm* rs) {
    if (rs->nonblock) return FALSE;
    // New data starts at the same offset modulo 4 as the old data ended, so words aligned in the
    // stream stay aligned in memory for inline use. If the old data ended at offset 4002, reading
    // resumes at offset 2. Earlier contents are overwritten, so this runs only when all of them
    // are consumed.
    const auto offset = static_cast<u_int>((rs->in_boundry - rs->in_base) % 4);
    char* where = rs->in_base + offset;
    const int len = static_cast<int>(rs->in_size - offset);
    const int got = rs->readit(rs->tcp_handle, where, len);
    // Nothing at all counts as a failure too: refilling again would spin.
    if (got <= 0) return FALSE;
    rs->in_finger = where;
    rs->in_boundry = where + got;
    return TRUE;
}

// Copies raw stream bytes, headers included, without touching fbtbc; callers count fragment bytes
// themselves. On failure some bytes may already have been copied and consumed.
bool_t ks_get_input_bytes(rec_strm* rs, char* addr, u_int len) {
    if (rs->nonblock) {
        if (len > static_cast<u_int>(rs->in_boundry - rs->in_finger)) return FALSE;
        std::memcpy(addr, rs->in_finger, len);
        rs->in_finger += len;
        return TRUE;
    }
    while (len > 0) {
        auto current = static_cast<u_int>(rs->in_boundry - rs->in_finger);
        if (current == 0) {
            if (!fill_input_buf(rs)) return FALSE;
            continue;
        }
        if (current > len) current = len;
        std::memcpy(addr, rs->in_finger, current);
        rs->in_finger += current;
        addr += current;
        len -= current;
    }
    return TRUE;
}

bool_t ks_set_input_fragment(rec_strm* rs) {
    if (rs->nonblock) return FALSE;
    uint32_t header;
    if (!ks_get_input_bytes(rs, reinterpret_cast<char*>(&header), 4)) return FALSE;
    header = ntohl(header);
    // An empty fragment that is not the last is refused. 0x80000000 passes as an empty last
    // fragment: last_frag becomes true and fbtbc 0.
    if (header == 0) return FALSE;
    rs->last_frag = (header & last_frag_bit) != 0;
    rs->fbtbc = static_cast<int32_t>(header & ~last_frag_bit);
    return TRUE;
}

bool_t skip_input_bytes(rec_strm* rs, long cnt) {
    while (cnt > 0) {
        auto current = static_cast<long>(rs->in_boundry - rs->in_finger);
        if (current == 0) {
            if (!fill_input_buf(rs)) return FALSE;
            continue;
        }
        if (current > cnt) current = cnt;
        rs->in_finger += current;
        cnt -= current;
    }
    return TRUE;
}

bool_t ks_realloc_stream(rec_strm* rs, int size) {
    if (size <= static_cast<int>(rs->recvsize)) return TRUE;
    // The block may move, so the finger is carried over as an offset. If realloc fails, the old
    // block, pointers and sizes all remain valid.
    const auto diff = rs->in_finger - rs->in_base;
    auto* buf = static_cast<char*>(std::realloc(rs->in_base, static_cast<std::size_t>(size)));
    if (buf == nullptr) return FALSE;
    rs->in_base = buf;
    rs->in_finger = buf + diff;
    // The boundary marks the end of the buffer for now; it is set to the end of the data when the
    // record is complete.
    rs->in_boundry = buf + size;
    rs->recvsize = rs->in_size = static_cast<u_int>(size);
    return TRUE;
}

}  // namespace

const XDR::xdr_ops ks_xdrrec_ops = {ks_xdrrec_getlong,  ks_xdrrec_putlong, ks_xdrrec_getbytes,
                                    ks_xdrrec_putbytes, ks_xdrrec_getpos,  ks_xdrrec_setpos,
                                    ks_xdrrec_inline,   ks_xdrrec_destroy, nullptr};

// Sizes under 100 become 4000 and others round up to a multiple of 4: 0 gives 4000, 101 gives 104.
u_int ks_fix_buf_size(u_int size) {
    if (size < 100) size = 4000;
    return (size + 3u) & ~3u;
}

// Nothing is returned: after a failed allocation x_private is null and x_ops has not been set,
// which is how a caller can tell. x_op is left for the caller to set.
void ks_xdrrec_create(XDR* xdrs, u_int sendsize, u_int recvsize, void* handle,
                      ks_xdrrec_io_fn readit, ks_xdrrec_io_fn writeit) {
    auto* rs = static_cast<rec_strm*>(std::calloc(1, sizeof(rec_strm)));
    xdrs->x_private = nullptr;
    if (rs == nullptr) {
        ks_warnx("ks_xdrrec_create: out of memory");
        return;
    }
    rs->sendsize = sendsize = ks_fix_buf_size(sendsize);
    rs->recvsize = recvsize = ks_fix_buf_size(recvsize);
    rs->out_base = static_cast<char*>(std::malloc(sendsize));
    rs->in_base = static_cast<char*>(std::malloc(recvsize));
    if (rs->out_base == nullptr || rs->in_base == nullptr) {
        ks_warnx("ks_xdrrec_create: out of memory");
        std::free(rs->out_base);
        std::free(rs->in_base);
        std::free(rs);
        return;
    }
    rs->in_size = recvsize;
    rs->base_recvsize = recvsize;
    xdrs->x_ops = const_cast<XDR::xdr_ops*>(&ks_xdrrec_ops);
    xdrs->x_private = reinterpret_cast<char*>(rs);
    rs->tcp_handle = handle;
    rs->readit = readit;
    rs->writeit = writeit;
    rs->out_boundry = rs->out_base + sendsize;
    rs->frag_header = rs->out_base;
    // The first 4 bytes are kept for the fragment header, whose length is known only at flush or
    // end of record.
    rs->out_finger = rs->out_base + 4;
    rs->frag_sent = false;
    rs->in_boundry = rs->in_base + recvsize;
    // Finger equal to boundary means an empty buffer, so the first blocking get calls readit.
    rs->in_finger = rs->in_boundry;
    rs->fbtbc = 0;
    // Together with fbtbc 0 this reads as the end of a record, so blocking gets fail until
    // ks_xdrrec_skiprecord clears it.
    rs->last_frag = true;
    rs->in_hdrp = reinterpret_cast<char*>(&rs->in_header);
}

// Clears the output area past the finger, which after a flush is everything but the header slot,
// and the input already consumed. Output not yet sent and input not yet read are kept.
void ks_xdrrec_wipe(XDR* xdrs) {
    rec_strm* rs = strm(xdrs);
    if (rs == nullptr) return;
    explicit_bzero(rs->out_finger, static_cast<std::size_t>(rs->out_boundry - rs->out_finger));
    explicit_bzero(rs->in_base, static_cast<std::size_t>(rs->in_finger - rs->in_base));
}

bool_t ks_xdrrec_getlong(XDR* xdrs, long* lp) {
    rec_strm* rs = strm(xdrs);
    uint32_t word;
    // The short path needs the whole word inside both the fragment and the buffer; a word split
    // across either goes through ks_xdrrec_getbytes. The result is sign-extended, so 0xFFFFFFFF
    // reads as -1.
    if (rs->fbtbc >= 4 && rs->in_boundry - rs->in_finger >= 4) {
        std::memcpy(&word, rs->in_finger, 4);
        rs->in_finger += 4;
        rs->fbtbc -= 4;
    } else if (!ks_xdrrec_getbytes(xdrs, reinterpret_cast<char*>(&word), 4)) {
        return FALSE;
    }
    *lp = static_cast<long>(static_cast<int32_t>(ntohl(word)));
    return TRUE;
}

bool_t ks_xdrrec_putlong(XDR* xdrs, const long* lp) {
    rec_strm* rs = strm(xdrs);
    // With no room for a word, the buffer goes out as a fragment without the last bit and the
    // record continues in a new one.
    if (rs->out_boundry - rs->out_finger < 4) {
        rs->frag_sent = true;
        if (!ks_flush_out(rs, false)) return FALSE;
    }
    const uint32_t be = htonl(static_cast<uint32_t>(*lp));
    std::memcpy(rs->out_finger, &be, 4);
    rs->out_finger += 4;
    return TRUE;
}

bool_t ks_xdrrec_getbytes(XDR* xdrs, char* addr, u_int len) {
    rec_strm* rs = strm(xdrs);
    while (len > 0) {
        auto current = static_cast<u_int>(rs->fbtbc);
        if (current == 0) {
            // The record is used up; a get never runs on into the next one.
            if (rs->last_frag) return FALSE;
            if (!ks_set_input_fragment(rs)) return FALSE;
            // Back to the test rather than on to the copy, since the new fragment may be an empty
            // last one.
            continue;
        }
        if (current > len) current = len;
        if (!ks_get_input_bytes(rs, addr, current)) return FALSE;
        addr += current;
        rs->fbtbc -= static_cast<int32_t>(current);
        len -= current;
    }
    return TRUE;
}

bool_t ks_xdrrec_putbytes(XDR* xdrs, const char* addr, u_int len) {
    rec_strm* rs = strm(xdrs);
    while (len > 0) {
        auto current = static_cast<u_int>(rs->out_boundry - rs->out_finger);
        if (current > len) current = len;
        std::memcpy(rs->out_finger, addr, current);
        rs->out_finger += current;
        addr += current;
        len -= current;
        // Flushing here also handles a buffer that ks_xdrrec_putlong had filled exactly: the first
        // pass copies 0 bytes, flushes, and the next has room.
        if (rs->out_finger == rs->out_boundry) {
            rs->frag_sent = true;
            if (!ks_flush_out(rs, false)) return FALSE;
        }
    }
    return TRUE;
}

// No position is offered, since bytes already flushed or refilled over are no longer in the
// buffer.
u_int ks_xdrrec_getpos(XDR*) {
    return static_cast<u_int>(-1);
}

bool_t ks_xdrrec_setpos(XDR*, u_int) {
    return FALSE;
}

// Lends len bytes inside the buffer and moves past them. It neither flushes nor refills: null
// means the window does not fit or is unaligned, and the caller must go item by item.
int32_t* ks_xdrrec_inline(XDR* xdrs, u_int len) {
    rec_strm* rs = strm(xdrs);
    int32_t* buf = nullptr;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        if (len <= static_cast<u_int>(rs->out_boundry - rs->out_finger) &&
            aligned4(rs->out_finger)) {
            buf = reinterpret_cast<int32_t*>(static_cast<void*>(rs->out_finger));
            rs->out_finger += len;
        }
        break;
    case XDR_DECODE:
        // Only an aligned window is lent: a peer's odd fragment lengths can
        // leave the input position anywhere.
        if (rs->fbtbc >= 0 && len <= static_cast<u_int>(rs->fbtbc) &&
            len <= static_cast<u_int>(rs->in_boundry - rs->in_finger) && aligned4(rs->in_finger)) {
            buf = reinterpret_cast<int32_t*>(static_cast<void*>(rs->in_finger));
            rs->fbtbc -= static_cast<int32_t>(len);
            rs->in_finger += len;
        }
        break;
    default: break;
    }
    return buf;
}

// Output not yet flushed is dropped, and the handle is left open for its owner.
void ks_xdrrec_destroy(XDR* xdrs) {
    rec_strm* rs = strm(xdrs);
    if (rs == nullptr) return;
    std::free(rs->out_base);
    std::free(rs->in_base);
    std::free(rs);
    xdrs->x_private = nullptr;
}

bool_t ks_xdrrec_skiprecord(XDR* xdrs) {
    rec_strm* rs = strm(xdrs);
    if (rs->nonblock) {
        // The buffer holds one gathered record: drop what is left of it.  The
        // next record is gathered by __ks_xdrrec_getrec, never here, so a
        // record is never overwritten before it has been decoded.
        rs->fbtbc = 0;
        rs->in_finger = rs->in_boundry;
        return TRUE;
    }
    // Drops the rest of this fragment, then each further one. With 10 bytes left and a last
    // fragment of 6 to come, it skips 10, reads the header, skips 6 and stops.
    while (rs->fbtbc > 0 || !rs->last_frag) {
        if (!skip_input_bytes(rs, rs->fbtbc)) return FALSE;
        rs->fbtbc = 0;
        if (!rs->last_frag && !ks_set_input_fragment(rs)) return FALSE;
    }
    // Lets the next get read a new header, which begins the next record.
    rs->last_frag = false;
    return TRUE;
}

// Skips the rest of the current record, then reports whether the buffer is empty, without reading
// ahead to find out. last_frag stays set, so ks_xdrrec_skiprecord is still needed before decoding
// goes on.
bool_t ks_xdrrec_eof(XDR* xdrs) {
    rec_strm* rs = strm(xdrs);
    while (rs->fbtbc > 0 || !rs->last_frag) {
        if (!skip_input_bytes(rs, rs->fbtbc)) return TRUE;
        rs->fbtbc = 0;
        if (!rs->last_frag && !ks_set_input_fragment(rs)) return TRUE;
    }
    return rs->in_finger == rs->in_boundry;
}

bool_t ks_xdrrec_endofrecord(XDR* xdrs, bool_t sendnow) {
    rec_strm* rs = strm(xdrs);
    // Besides an explicit request, a record already partly written must be finished now, and so
    // must one that leaves no room for another header and at least one byte.
    if (sendnow || rs->frag_sent || rs->out_boundry - rs->out_finger <= 4) {
        rs->frag_sent = false;
        return ks_flush_out(rs, true);
    }
    // Otherwise the record is closed in place and waits for a later flush. With the header at 0
    // and the finger at 12, the header becomes 0x80000008, the next header slot is at 12 and data
    // resumes at 16.
    const auto len = static_cast<uint32_t>(rs->out_finger - rs->frag_header - 4);
    put_header(rs->frag_header, len | last_frag_bit);
    rs->frag_header = rs->out_finger;
    rs->out_finger += 4;
    return TRUE;
}

bool_t __ks_xdrrec_setnonblock(XDR* xdrs, int maxrec) {
    rec_strm* rs = strm(xdrs);
    rs->nonblock = true;
    rs->in_maxrec = maxrec == 0 ? static_cast<int>(rs->recvsize) : maxrec;
    return TRUE;
}

bool_t __ks_xdrrec_getrec(XDR* xdrs, enum ks_xprt_stat* statp, bool_t expectdata) {
    return __ks_xdrrec_getrec_within(xdrs, statp, expectdata, INT64_MAX);
}

// Bytes held for an unfinished record. The count returns to 0 once the record is complete, so a
// record ready for decoding is not included.
std::int64_t __ks_xdrrec_partial(XDR* xdrs) {
    const rec_strm* rs = strm(xdrs);
    return rs != nullptr && rs->nonblock ? rs->in_received : 0;
}

// Makes at most one header read and one body read per call. TRUE means a whole record is ready to
// decode; on FALSE, statp tells whether to come back, that nothing was there, or that the
// connection is finished.
bool_t __ks_xdrrec_getrec_within(XDR* xdrs, enum ks_xprt_stat* statp, bool_t expectdata,
                                 std::int64_t room) {
    rec_strm* rs = strm(xdrs);
    // Once this call has read something, a read that finds nothing means
    // "come back later", not a dead peer: a peer that really went away makes
    // the descriptor readable again and the next call sees it.
    bool expect = expectdata != 0;
    if (!rs->in_haveheader) {
        // Both are zero only between records. Between two fragments in_reclen is positive, and the
        // bytes gathered so far must stay.
        if (rs->in_hdrlen == 0 && rs->in_reclen == 0) {
            // A new record: nothing of the previous one is kept, not even
            // the room a large one took.
            if (rs->recvsize > rs->base_recvsize) {
                if (auto* buf = static_cast<char*>(std::realloc(rs->in_base, rs->base_recvsize))) {
                    rs->in_base = buf;
                    rs->recvsize = rs->in_size = rs->base_recvsize;
                }
            }
            rs->in_finger = rs->in_boundry = rs->in_base;
            rs->fbtbc = 0;
        }
        const int n = rs->readit(rs->tcp_handle, rs->in_hdrp,
                                 static_cast<int>(sizeof rs->in_header) - rs->in_hdrlen);
        if (n == 0) {
            *statp = expect ? KS_XPRT_DIED : KS_XPRT_IDLE;
            return FALSE;
        }
        if (n < 0) {
            *statp = KS_XPRT_DIED;
            return FALSE;
        }
        expect = false;
        rs->in_hdrp += n;
        rs->in_hdrlen += n;
        if (rs->in_hdrlen < static_cast<int>(sizeof rs->in_header)) {
            *statp = KS_XPRT_MOREREQS;
            return FALSE;
        }
        const uint32_t header = ntohl(rs->in_header);
        const auto fraglen = static_cast<int64_t>(header & ~last_frag_bit);
        // The limit applies to the sum of the fragments, computed in 64 bits so it cannot
        // overflow. With in_maxrec 9000 and 8000 already announced, a fragment of 2000 is refused.
        if (fraglen == 0 || fraglen > rs->in_maxrec ||
            rs->in_reclen + fraglen > static_cast<int64_t>(rs->in_maxrec)) {
            *statp = KS_XPRT_DIED;
            return FALSE;
        }
        rs->in_reclen += static_cast<int>(fraglen);
        rs->last_frag = (header & last_frag_bit) != 0;
        rs->in_haveheader = true;
    }
    // The buffer grows with what has arrived, not with what a header
    // announces: a peer that names a large record and sends little of it
    // holds little memory.
    int want = rs->in_reclen - rs->in_received;
    // The caller's budget for unfinished records: no more than `room` bytes
    // are taken in.
    if (room < want) want = room > 0 ? static_cast<int>(room) : 0;
    // The budget is used up: nothing is read, and the remaining bytes wait in the connection.
    if (want == 0) {
        *statp = KS_XPRT_MOREREQS;
        return FALSE;
    }
    if (rs->in_received + want > static_cast<int>(rs->recvsize)) {
        // Growth waits until the buffer is full. For a record of 100000 and a buffer of 4000, the
        // first read asks for 4000; once they are in, the buffer becomes 8000 and the next read
        // asks for 4000 more. A record of 5000 would grow it straight to 5000.
        if (rs->in_received == static_cast<int>(rs->recvsize)) {
            const std::int64_t doubled = 2 * static_cast<std::int64_t>(rs->recvsize);
            const std::int64_t size = std::min<std::int64_t>(
                {doubled, rs->in_reclen, static_cast<std::int64_t>(rs->in_received) + want});
            if (!ks_realloc_stream(rs, static_cast<int>(size))) {
                *statp = KS_XPRT_DIED;
                return FALSE;
            }
        }
        want = std::min(want, static_cast<int>(rs->recvsize) - rs->in_received);
    }
    const int n = rs->readit(rs->tcp_handle, rs->in_base + rs->in_received, want);
    if (n < 0) {
        *statp = KS_XPRT_DIED;
        return FALSE;
    }
    if (n == 0) {
        *statp = expect ? KS_XPRT_DIED : KS_XPRT_IDLE;
        return FALSE;
    }
    rs->in_received += n;
    if (rs->in_received == rs->in_reclen) {
        // The fragment is complete, so the next call starts on a new header. If more fragments
        // follow, their bodies land right behind this one and the record ends up contiguous.
        rs->in_haveheader = false;
        rs->in_hdrp = reinterpret_cast<char*>(&rs->in_header);
        rs->in_hdrlen = 0;
        if (rs->last_frag) {
            rs->fbtbc = rs->in_reclen;
            rs->in_boundry = rs->in_base + rs->in_reclen;
            rs->in_finger = rs->in_base;
            // Zero totals make the next call begin a new record at in_base, so this one must be
            // decoded before then.
            rs->in_reclen = rs->in_received = 0;
            *statp = KS_XPRT_MOREREQS;
            return TRUE;
        }
    }
    *statp = KS_XPRT_MOREREQS;
    return FALSE;
}
