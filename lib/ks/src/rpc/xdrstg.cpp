// Growable XDR memory stream over a guarded-heap block.
#include "ks/xdrstg.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "ks/imsg.h"
#include "ks/ks_msgs.h"
#include "ks/stg.h"

namespace {

// Keeps an XDR stream in memory, either in a block of its own that grows as items are put or over
// a buffer lent for decoding. The XDR holds all the state: x_base is the start, x_private the
// position and x_handy the bytes left, read as a signed number. Gets claim their bytes through
// take and puts through put, which calls grow when room runs short. The two operation tables
// differ only in their destroy entry, and their addresses tell an owned block from a borrowed one.
// Growth can move an owned block, so pointers into it last only until the next put.
constexpr std::int32_t kMaxBlock = INT32_MAX;
constexpr std::int64_t kGrowthStep = 4096;

char* pos(const XDR* xdrs) {
    return static_cast<char*>(xdrs->x_private);
}

// x_handy is unsigned but is read as signed: 0xFFFFFFFC means -4, the mark of an earlier failed
// get.
std::int32_t remaining(const XDR* xdrs) {
    return static_cast<std::int32_t>(xdrs->x_handy);
}

void set_remaining(XDR* xdrs, std::int64_t r) {
    // A failed get leaves the count reduced by the request, so that later gets
    // fail too; it stops at INT32_MIN rather than wrapping to a large count.
    if (r < INT32_MIN) r = INT32_MIN;
    xdrs->x_handy = static_cast<u_int>(static_cast<std::int32_t>(r));
}

// Takes count bytes for reading: the start of them, or null (and the count
// reduced) when fewer remain.
char* take(XDR* xdrs, u_int count) {
    const std::int64_t r = remaining(xdrs);
    // The count drops even when the request fails, while the position stays. With 3 bytes left, a
    // request for 4 leaves -1, and after that even a request for 0 fails.
    set_remaining(xdrs, r - static_cast<std::int64_t>(count));
    if (r < static_cast<std::int64_t>(count)) return nullptr;
    char* p = pos(xdrs);
    xdrs->x_private = p + count;
    return p;
}

// Makes room for n bytes at the position of an encode stream.
bool grow(XDR* xdrs, u_int n) {
    const std::int64_t r = remaining(xdrs);
    if (r >= static_cast<std::int64_t>(n)) return true;
    // Only a block the stream owns grows: never a caller's decode buffer,
    // and a free stream has none to grow.
    if (r < 0 || xdrs->x_ops != &xdrstg_ops || xdrs->x_base == nullptr ||
        (xdrs->x_op != XDR_ENCODE && xdrs->x_op != XDR_DECODE)) {
        return false;
    }
    const std::int64_t used = pos(xdrs) - xdrs->x_base;
    const std::int64_t size = used + r;
    // A block under 4096 bytes doubles and a larger one gains 4096, unless the request needs more.
    // Size 100 grows to 200; size 10000 with nothing left and a request for 6000 grows to 16000.
    // An empty block has nothing to double, so it grows by the shortfall.
    std::int64_t growth = size < kGrowthStep ? size : kGrowthStep;
    if (growth < static_cast<std::int64_t>(n) - r) growth = static_cast<std::int64_t>(n) - r;
    // The sum is taken in 64 bits and held to INT32_MAX, so the bytes left always fit the signed
    // count.
    if (size + growth > kMaxBlock) {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_OPERATION, "stg_realloc",
                   imsg_strerror(ENOMEM));
        return false;
    }
    void* block = stg_realloc(xdrs->x_base, static_cast<std::uint32_t>(size + growth));
    if (block == nullptr) {
        // Saved first, since the calls that follow may change errno.
        const int err = errno;
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_OPERATION, "stg_realloc",
                   imsg_strerror(err));
        return false;
    }
    xdrs->x_base = static_cast<char*>(block);
    // The block may have moved, so the position is rebuilt from its offset.
    xdrs->x_private = xdrs->x_base + used;
    set_remaining(xdrs, r + growth);
    return true;
}

char* put(XDR* xdrs, u_int count) {
    if (!grow(xdrs, count)) return nullptr;
    char* p = pos(xdrs);
    xdrs->x_private = p + count;
    set_remaining(xdrs, remaining(xdrs) - static_cast<std::int64_t>(count));
    return p;
}

// For streams over a caller's buffer, which is not theirs to free.
void destroy_none(XDR*) {}

// Sets each field the stream uses, so a create that fails or has no block leaves a null base and a
// count of 0.
void install(XDR* xdrs, int op, const XDR::xdr_ops* ops) {
    xdrs->x_op = static_cast<enum xdr_op>(op);
    xdrs->x_ops = ops;
    xdrs->x_public = nullptr;
    xdrs->x_private = nullptr;
    xdrs->x_base = nullptr;
    xdrs->x_handy = 0;
}

}  // namespace

bool_t xdrstg_getlong(XDR* xdrs, long* value) {
    const char* p = take(xdrs, 4);
    if (p == nullptr) return FALSE;
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    // As the platform's memory streams do: the word zero-extended.
    *value = static_cast<long>(ntohl(word));
    return TRUE;
}

// Only the low 32 bits of the value are stored.
bool_t xdrstg_putlong(XDR* xdrs, const long* value) {
    char* p = put(xdrs, 4);
    if (p == nullptr) return FALSE;
    const std::uint32_t word = htonl(static_cast<std::uint32_t>(*value));
    std::memcpy(p, &word, 4);
    return TRUE;
}

bool_t xdrstg_getbytes(XDR* xdrs, char* dest, u_int count) {
    const char* p = take(xdrs, count);
    if (p == nullptr) return FALSE;
    if (count != 0) std::memcpy(dest, p, count);
    return TRUE;
}

bool_t xdrstg_putbytes(XDR* xdrs, const char* src, u_int count) {
    char* p = put(xdrs, count);
    if (p == nullptr) return FALSE;
    if (count != 0) std::memcpy(p, src, count);
    return TRUE;
}

u_int xdrstg_getpos(XDR* xdrs) {
    return static_cast<u_int>(pos(xdrs) - xdrs->x_base);
}

bool_t xdrstg_setpos(XDR* xdrs, u_int offset) {
    // The end is worked out from the position and the bytes left. At offset 40 with 60 left it is
    // 100, so moving to 10 leaves 90. Moving to the end itself is allowed.
    char* end = pos(xdrs) + remaining(xdrs);
    if (xdrs->x_base == nullptr || offset > static_cast<std::uint64_t>(end - xdrs->x_base)) {
        return FALSE;
    }
    xdrs->x_private = xdrs->x_base + offset;
    set_remaining(xdrs, end - pos(xdrs));
    return TRUE;
}

// Never grows the block: null sends the caller to the item-by-item calls. Unlike take, a refusal
// leaves the count as it was.
int32_t* xdrstg_inline(XDR* xdrs, u_int count) {
    if (remaining(xdrs) < 0 || static_cast<std::uint32_t>(remaining(xdrs)) < count) return nullptr;
    char* p = pos(xdrs);
    xdrs->x_private = p + count;
    set_remaining(xdrs, remaining(xdrs) - static_cast<std::int64_t>(count));
    // The caller copies the words with memcpy: the position may be unaligned.
    return reinterpret_cast<int32_t*>(p);
}

void xdrstg_destroy(XDR* xdrs) {
    if (xdrs->x_ops != &xdrstg_ops) return;
    // x_op must still be encode or decode here; with any other value the block is not released.
    if (xdrs->x_op != XDR_ENCODE && xdrs->x_op != XDR_DECODE) return;
    if (xdrs->x_base != nullptr) stg_free(xdrs->x_base);
    // With the base null, a second destroy frees nothing.
    xdrs->x_base = nullptr;
    xdrs->x_private = nullptr;
    xdrs->x_handy = 0;
}

const XDR::xdr_ops xdrstg_ops = {
    xdrstg_getlong, xdrstg_putlong, xdrstg_getbytes, xdrstg_putbytes, xdrstg_getpos,
    xdrstg_setpos,  xdrstg_inline,  xdrstg_destroy,  nullptr,
};

const XDR::xdr_ops xdrstg_buf_ops = {
    xdrstg_getlong, xdrstg_putlong, xdrstg_getbytes, xdrstg_putbytes, xdrstg_getpos,
    xdrstg_setpos,  xdrstg_inline,  destroy_none,    nullptr,
};

// Returns 0 on success and 1 when the block cannot be had. An op other than encode or decode gives
// a stream without a block, which also counts as success.
int xdrstg_create(XDR* xdrs, std::uint32_t size, int op) {
    install(xdrs, op, &xdrstg_ops);
    if (op != XDR_ENCODE && op != XDR_DECODE) return 0;
    if (size > static_cast<std::uint32_t>(kMaxBlock)) size = static_cast<std::uint32_t>(kMaxBlock);
    void* block = stg_malloc(size);
    if (block == nullptr) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_OPERATION, "stg_malloc",
                   imsg_strerror(err));
        return 1;
    }
    xdrs->x_base = static_cast<char*>(block);
    xdrs->x_private = block;
    set_remaining(xdrs, size);
    return 0;
}

// Borrows buf without copying it, so the buffer must outlive the stream. Lengths above INT32_MAX
// are cut to it.
int xdrstg_create_decode_buf(XDR* xdrs, const char* buf, std::uint32_t len) {
    install(xdrs, XDR_DECODE, &xdrstg_buf_ops);
    if (len > static_cast<std::uint32_t>(kMaxBlock)) len = static_cast<std::uint32_t>(kMaxBlock);
    // The stream never writes through a decode buffer.
    xdrs->x_base = const_cast<char*>(buf);
    xdrs->x_private = const_cast<char*>(buf);
    set_remaining(xdrs, len);
    return 0;
}

// The start of the block, not the current position. The pointer goes stale when the block grows or
// is destroyed.
const char* xdrstg_buffer(const XDR* xdrs) {
    return xdrs->x_base;
}

// May be negative after a failed get, unlike xdrstg_bytes_left, which then gives 0.
std::int32_t xdrstg_remaining(const XDR* xdrs) {
    return remaining(xdrs);
}

namespace {

// The operations of the platform's memory streams (aligned and not).
struct mem_ops {
    const void* aligned;
    const void* unaligned;
};
// Finds the platform's tables by making two throwaway streams, one on an 8-aligned address and one
// a byte further, as the library may choose its table by alignment.
mem_ops memory_stream_ops() {
    alignas(8) char buf[16];
    XDR a, u;
    xdrmem_create(&a, buf, 8, XDR_DECODE);
    xdrmem_create(&u, buf + 1, 8, XDR_DECODE);
    return {a.x_ops, u.x_ops};
}

}  // namespace

// Bytes left for the stream kinds known here, and -1 for any other, whose x_handy may mean
// something else.
long xdrstg_bytes_left(const XDR* xdrs) {
    // The probe runs once, on the first call.
    static const mem_ops mem = memory_stream_ops();
    if (xdrs->x_ops == mem.aligned || xdrs->x_ops == mem.unaligned)
        return static_cast<long>(xdrs->x_handy);
    if (xdrs->x_ops == &xdrstg_ops || xdrs->x_ops == &xdrstg_buf_ops) {
        const std::int32_t left = remaining(xdrs);
        return left > 0 ? left : 0;
    }
    return -1;
}
