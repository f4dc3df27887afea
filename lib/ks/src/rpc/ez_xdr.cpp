// EZ-RPC encodings.
#include "ks/ez_xdr.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// First step of a block that grows while decoded data arrives; it doubles
// from there up to the size the wire announced.
constexpr std::size_t kFirstChunk = 64 * 1024;
// Upper limit in bytes for one decoded block. It is 64 bits wide so that sums and products of
// 32-bit wire values are compared before they can wrap.
constexpr std::uint64_t kMaxBlock = 0xFFFFFFFFu;

void out_of_memory(const char* what) {
    std::fprintf(stderr, "%s: %s\n", "Out of memory", what);
}

// A zero-filled malloc block of up to `total` elements that grows on demand.
class growing_block {
public:
    // An element size of 0 is raised to 1 because ensure divides by it.
    growing_block(std::size_t total, std::size_t elsize)
        : total_(total), elsize_(std::max<std::size_t>(elsize, 1)) {}
    ~growing_block() { std::free(data_); }
    growing_block(const growing_block&) = delete;
    growing_block& operator=(const growing_block&) = delete;

    // Room for at least n elements (n <= total); false when it cannot grow.
    bool ensure(std::size_t n) {
        // Capacity doubles but stops at the announced total. With 8-byte elements and a total of
        // 10000, the first call makes room for 8192 elements and the next growth gives 10000, not
        // 16384.
        if (n <= cap_ && data_ != nullptr) return true;
        std::size_t cap = cap_ != 0 ? cap_ * 2 : std::max<std::size_t>(kFirstChunk / elsize_, 1);
        cap = std::min(std::max(cap, n), std::max<std::size_t>(total_, 1));
        void* p = std::realloc(data_, cap * elsize_);
        // A failed realloc leaves the old block in place, so data_ and cap_ still describe it and
        // the caller can release the elements already decoded.
        if (p == nullptr) return false;
        data_ = static_cast<char*>(p);
        // realloc does not clear the added part. Element routines rely on zeroed memory: a null
        // pointer in it tells them to allocate, and a free pass skips it.
        std::memset(data_ + cap_ * elsize_, 0, (cap - cap_) * elsize_);
        cap_ = cap;
        return true;
    }
    std::size_t capacity() const { return cap_; }
    char* data() const { return data_; }
    // Hands the block to the caller, who must free it; the destructor then has nothing left to
    // free.
    char* release() {
        char* p = data_;
        data_ = nullptr;
        cap_ = 0;
        return p;
    }

private:
    char* data_ = nullptr;
    std::size_t cap_ = 0;
    std::size_t total_;
    std::size_t elsize_;
};

// XDR data is padded to a multiple of four bytes: a length of 5 skips 3 bytes, a length of 8 skips
// none. The value of the padding is not checked.
bool read_padding(XDR* xdrs, u_int len) {
    const u_int pad = (4 - len % 4) % 4;
    if (pad == 0) return true;
    char crud[4];
    return XDR_GETBYTES(xdrs, crud, pad) != 0;
}

// Runs a routine in free mode on the stream itself, then restores its mode.
class free_mode {
public:
    explicit free_mode(XDR* xdrs) : xdrs_(xdrs), op_(xdrs->x_op) { xdrs_->x_op = XDR_FREE; }
    ~free_mode() { xdrs_->x_op = op_; }
    free_mode(const free_mode&) = delete;
    free_mode& operator=(const free_mode&) = delete;

private:
    XDR* xdrs_;
    enum xdr_op op_;
};

// Decodes count elements into a new block; on failure releases what it
// decoded and the block.
bool_t decode_new_array(XDR* xdrs, void** arrp, u_int count, u_int elsize, ez_xdrproc_t proc,
                        void* extra, const char* what) {
    // Checked before anything is allocated. Widening count first keeps the product from wrapping
    // in 32 bits.
    if (static_cast<std::uint64_t>(count) * elsize > kMaxBlock) {
        out_of_memory(what);
        return FALSE;
    }
    growing_block block(count, elsize);
    // The address is worked out anew on each use, since ensure may move the block.
    const auto elem = [&](u_int i) { return block.data() + std::size_t{i} * elsize; };
    // The free pass over the first n elements, the failed one included.
    const auto release_first = [&](u_int n) {
        free_mode f(xdrs);
        for (u_int j = 0; j < n; ++j) proc(xdrs, elem(j), extra);
    };
    // Memory grows only as elements really arrive, so a huge count on a short stream fails early
    // instead of reserving the full size at once.
    for (u_int i = 0; i < count; ++i) {
        if (!block.ensure(std::size_t{i} + 1)) {
            out_of_memory(what);
            // Element i got no room, so only the i elements before it are released.
            release_first(i);
            return FALSE;
        }
        if (!proc(xdrs, elem(i), extra)) {
            // Element i may be half decoded and already own memory, so it is released as well. The
            // parts it never reached are still zero.
            release_first(i + 1);
            return FALSE;
        }
    }
    *arrp = block.release();
    return TRUE;
}

bool_t array_common(XDR* xdrs, void** arrp, u_int* countp, u_int maxcount, u_int elsize,
                    ez_xdrproc_t proc, void* extra, const char* what) {
    // In free mode xdr_u_int leaves the count alone, so the caller must supply the number of
    // elements in the block.
    if (!xdr_u_int(xdrs, countp)) return FALSE;
    const u_int count = *countp;
    switch (xdrs->x_op) {
    case XDR_FREE: {
        if (*arrp == nullptr) return TRUE;
        bool_t ok = TRUE;
        auto* base = static_cast<char*>(*arrp);
        for (u_int i = 0; i < count; ++i) {
            // A failure is remembered but the loop goes on, so that the remaining elements are
            // still released.
            if (!proc(xdrs, base + std::size_t{i} * elsize, extra)) ok = FALSE;
        }
        std::free(*arrp);
        *arrp = nullptr;
        return ok;
    }
    case XDR_DECODE:
        // The count comes from the wire, so it is checked before it sizes a block or drives the
        // loop over the caller's array.
        if (count > maxcount) return FALSE;
        if (*arrp == nullptr) {
            // An empty array decodes to a null pointer, with no block allocated.
            if (count == 0) return TRUE;
            return decode_new_array(xdrs, arrp, count, elsize, proc, extra, what);
        }
        // A block supplied by the caller is filled in place. It must have room for maxcount
        // elements, as nothing here knows its real size.
        break;
    case XDR_ENCODE:
        if (count > maxcount) return FALSE;
        // A null array can be encoded only when it is empty.
        if (*arrp == nullptr && count != 0) return FALSE;
        break;
    default: return FALSE;
    }
    auto* base = static_cast<char*>(*arrp);
    for (u_int i = 0; i < count; ++i) {
        if (!proc(xdrs, base + std::size_t{i} * elsize, extra)) return FALSE;
    }
    return TRUE;
}

// A slot of a pointer block, coded as an optional object.
struct slot_args {
    u_int size;
    ez_xdrproc_t proc;
    void* extra;
};

// Adapts xdr_ez_pointer to the element routine signature: the array code passes the address of a
// slot, and the size and routine of the object behind it travel in args.
bool_t slot_proc(XDR* xdrs, void* slot, void* args) {
    const auto* a = static_cast<const slot_args*>(args);
    return xdr_ez_pointer(xdrs, static_cast<void**>(slot), a->size, a->proc, a->extra);
}

// Presence boolean and a one-pointer cell around an inner routine; shared by
// the pointer-to-pointer, optional array and optional bytes forms.
template <typename Inner>
bool_t optional_cell(XDR* xdrs, void** cellp, const char* what, Inner inner) {
    // The starting value matters for encoding and freeing. A decode overwrites it with the flag
    // from the wire.
    bool_t present = *cellp != nullptr ? TRUE : FALSE;
    if (!xdr_bool(xdrs, &present)) return FALSE;
    if (!present) {
        *cellp = nullptr;
        return TRUE;
    }
    bool allocated = false;
    if (*cellp == nullptr) {
        // Only a decode can get here with a null cell.
        *cellp = std::calloc(1, sizeof(void*));
        if (*cellp == nullptr) {
            out_of_memory(what);
            return FALSE;
        }
        allocated = true;
    }
    const bool_t ok = inner(*cellp);
    // The cell goes after its contents, since inner still needs it. After a failed decode only a
    // cell made by this call is freed; one supplied by the caller stays.
    if (xdrs->x_op == XDR_FREE || (!ok && allocated)) {
        std::free(*cellp);
        *cellp = nullptr;
    }
    return ok;
}

// Length word of a string: -1 for null; a length below -1 or above a bound
// other than -1 fails.
bool check_length(int len, int maxlen) {
    // With maxlen 10, the lengths -1, 0 and 10 pass while -2 and 11 fail. With maxlen -1 every
    // length from -1 up passes.
    if (len < -1) return false;
    return maxlen == -1 || len == -1 || len <= maxlen;
}

// Writes the length in units of a string ended by a zero unit (-1 for a
// null string) once it passes the bound.
template <typename T>
bool put_length(XDR* xdrs, const T* s, int maxlen, int* len) {
    *len = -1;
    // Null and empty strings stay distinct on the wire: null sends -1, an empty string sends 0 and
    // a string of three units sends 3.
    if (s != nullptr) {
        std::size_t n = 0;
        while (s[n] != 0) ++n;
        // The length travels as a signed 32-bit integer, so a longer string cannot be represented.
        if (n > INT32_MAX) return false;
        *len = static_cast<int>(n);
    }
    // The bound is tested first, so a string that is too long writes nothing to the stream.
    return check_length(*len, maxlen) && xdr_int(xdrs, len);
}

// Reads a length and checks it against the bound.
bool get_length(XDR* xdrs, int maxlen, int* len) {
    *len = 0;
    // On success len is -1 or a length within the bound, so callers need to treat only -1
    // specially before casting it to unsigned.
    return xdr_int(xdrs, len) && check_length(*len, maxlen);
}

template <typename T>
bool_t free_string(T** sp) {
    // Freeing needs neither the length nor the stream, and free accepts a null string.
    std::free(*sp);
    *sp = nullptr;
    return TRUE;
}

struct unit16 {
    using type = std::uint16_t;
    // Each 16-bit unit goes through xdr_short and takes a whole four-byte XDR word. The casts keep
    // the bit pattern: 0xFFFF travels as -1 and comes back as 0xFFFF.
    static bool_t code(XDR* xdrs, type* u) {
        short s = static_cast<short>(*u);
        if (!xdr_short(xdrs, &s)) return FALSE;
        *u = static_cast<type>(s);
        return TRUE;
    }
    static constexpr const char* what = "xdr_ez_string16 failed";
};

struct unit32 {
    using type = std::uint32_t;
    static bool_t code(XDR* xdrs, type* u) {
        u_int w = *u;
        if (!xdr_u_int(xdrs, &w)) return FALSE;
        *u = w;
        return TRUE;
    }
    static constexpr const char* what = "xdr_ez_string32 failed";
};

// Strings of wide units are coded unit by unit, because each unit must be put into wire byte
// order. The terminator is never sent.
template <typename Unit>
bool_t unit_string(XDR* xdrs, typename Unit::type** sp, int maxlen) {
    using T = typename Unit::type;
    int len = 0;
    switch (xdrs->x_op) {
    case XDR_FREE: return free_string(sp);
    case XDR_ENCODE:
        if (!put_length(xdrs, *sp, maxlen, &len)) return FALSE;
        // A null string has length -1 here, so the loop does not run.
        for (int i = 0; i < len; ++i) {
            if (!Unit::code(xdrs, &(*sp)[i])) return FALSE;
        }
        return TRUE;
    case XDR_DECODE: {
        if (!get_length(xdrs, maxlen, &len)) return FALSE;
        if (len == -1) {
            *sp = nullptr;
            return TRUE;
        }
        // The caller's buffer must hold len + 1 units, the last one for the terminator. With
        // maxlen -1 nothing limits len, so the buffer must suit whatever the sender may send.
        if (*sp != nullptr) {
            for (int i = 0; i < len; ++i) {
                // A failed read leaves an empty string in the buffer rather than a partial one.
                if (!Unit::code(xdrs, &(*sp)[i])) {
                    (*sp)[0] = 0;
                    return FALSE;
                }
            }
            (*sp)[len] = 0;
            return TRUE;
        }
        const std::size_t total = static_cast<std::size_t>(len) + 1;
        // The terminator counts too. With 4-byte units a length of 0x3FFFFFFE needs 0xFFFFFFFC
        // bytes and passes; one unit more needs 2^32 bytes and fails.
        if (total * sizeof(T) > kMaxBlock) {
            out_of_memory(Unit::what);
            return FALSE;
        }
        growing_block block(total, sizeof(T));
        // The loop covers the terminator as well, so that ensure makes room for it even when the
        // string is empty.
        for (std::size_t i = 0; i < total; ++i) {
            if (!block.ensure(i + 1)) {
                out_of_memory(Unit::what);
                return FALSE;
            }
            if (i == total - 1) break;  // the terminator, zeroed by ensure
            T unit = 0;
            // On failure the block's destructor frees the partial string and *sp stays null.
            if (!Unit::code(xdrs, &unit)) return FALSE;
            std::memcpy(block.data() + i * sizeof(T), &unit, sizeof(T));
        }
        *sp = reinterpret_cast<T*>(block.release());
        return TRUE;
    }
    default: return FALSE;
    }
}

}  // namespace

namespace ks_detail {

// Reads len bytes and their padding into a malloc block with extra zero bytes after them. The
// caller owns the result; null means failure. At least one byte is allocated, so an empty read
// still gives a pointer that is not null.
char* xdr_read_opaque_alloc(XDR* xdrs, u_int len, u_int extra, const char* what) {
    const std::uint64_t total = std::max<std::uint64_t>(std::uint64_t{len} + extra, 1);
    if (total > kMaxBlock) {
        out_of_memory(what);
        return nullptr;
    }
    growing_block block(total, 1);
    std::size_t have = 0;
    // Reads as much as the current capacity allows, then grows. For len 100000 and extra 1, the
    // first pass reads 65536 bytes, the block grows to 100001 and the second pass reads the
    // remaining 34464.
    while (have < len) {
        if (!block.ensure(have + 1)) {
            out_of_memory(what);
            return nullptr;
        }
        const std::size_t chunk = std::min<std::size_t>(len - have, block.capacity() - have);
        if (!XDR_GETBYTES(xdrs, block.data() + have, static_cast<u_int>(chunk))) return nullptr;
        have += chunk;
    }
    if (!read_padding(xdrs, len)) return nullptr;
    // The loop makes room only for the data. With len 65536 and extra 1 the block is exactly full
    // at this point, and this call adds the zero byte that ends the string.
    if (!block.ensure(total)) {
        out_of_memory(what);
        return nullptr;
    }
    return block.release();
}

}  // namespace ks_detail

bool_t xdr_ez_string8(XDR* xdrs, char** sp, int maxlen) {
    int len = 0;
    switch (xdrs->x_op) {
    case XDR_FREE: return free_string(sp);
    case XDR_ENCODE:
        if (!put_length(xdrs, *sp, maxlen, &len)) return FALSE;
        // Null and empty strings consist of the length word alone.
        return len <= 0 ? TRUE : xdr_opaque(xdrs, *sp, static_cast<u_int>(len));
    case XDR_DECODE: {
        if (!get_length(xdrs, maxlen, &len)) return FALSE;
        if (len == -1) {
            *sp = nullptr;
            return TRUE;
        }
        // As with the wide strings, a buffer supplied by the caller needs len + 1 bytes.
        if (*sp != nullptr) {
            if (!xdr_opaque(xdrs, *sp, static_cast<u_int>(len))) {
                (*sp)[0] = '\0';
                return FALSE;
            }
            (*sp)[len] = '\0';
            return TRUE;
        }
        // The one extra byte comes back zeroed and serves as the terminator.
        char* s = ks_detail::xdr_read_opaque_alloc(xdrs, static_cast<u_int>(len), 1,
                                                   "xdr_ez_string8 failed");
        if (s == nullptr) return FALSE;
        *sp = s;
        return TRUE;
    }
    default: return FALSE;
    }
}

// The wrapstring forms pass -1 as the bound, which means no limit on the length.
bool_t xdr_ez_wrapstring8(XDR* xdrs, char** sp) {
    return xdr_ez_string8(xdrs, sp, -1);
}

bool_t xdr_ez_string16(XDR* xdrs, std::uint16_t** sp, int maxlen) {
    return unit_string<unit16>(xdrs, sp, maxlen);
}

bool_t xdr_ez_wrapstring16(XDR* xdrs, std::uint16_t** sp) {
    return xdr_ez_string16(xdrs, sp, -1);
}

bool_t xdr_ez_string32(XDR* xdrs, std::uint32_t** sp, int maxlen) {
    return unit_string<unit32>(xdrs, sp, maxlen);
}

bool_t xdr_ez_wrapstring32(XDR* xdrs, std::uint32_t** sp) {
    return xdr_ez_string32(xdrs, sp, -1);
}

bool_t xdr_ez_array(XDR* xdrs, void** arrp, u_int* countp, u_int maxcount, u_int elsize,
                    ez_xdrproc_t proc, void* extra) {
    return array_common(xdrs, arrp, countp, maxcount, elsize, proc, extra, "ez_xdr_array failed");
}

// No count goes on the wire, so both sides must agree on it. The block belongs to the caller and
// is not freed here, even in free mode.
bool_t xdr_ez_vector(XDR* xdrs, void* base, u_int count, u_int elsize, ez_xdrproc_t proc,
                     void* extra) {
    auto* p = static_cast<char*>(base);
    for (u_int i = 0; i < count; ++i) {
        if (!proc(xdrs, p + std::size_t{i} * elsize, extra)) return FALSE;
    }
    return TRUE;
}

// Codes the object with no presence flag. In free mode it releases the object's contents through
// proc, then the object itself, and clears the pointer.
bool_t xdr_ez_reference(XDR* xdrs, void** objp, u_int size, ez_xdrproc_t proc, void* extra) {
    bool allocated = false;
    if (*objp == nullptr) {
        if (xdrs->x_op == XDR_FREE) return TRUE;
        // A referenced object is never absent: there is nothing to encode.
        if (xdrs->x_op != XDR_DECODE) return FALSE;
        *objp = std::calloc(1, std::max<u_int>(size, 1));
        // The new object is zeroed, so pointers inside it start as null.
        if (*objp == nullptr) {
            out_of_memory("xdr_ez_reference failed");
            return FALSE;
        }
        allocated = true;
    }
    const bool_t ok = proc(xdrs, *objp, extra);
    // A half-decoded new object may already own memory, so proc runs over it once more in free
    // mode before the object is freed. An object supplied by the caller is left for the caller to
    // release.
    if (!ok && allocated) {
        free_mode f(xdrs);
        proc(xdrs, *objp, extra);
    }
    if (xdrs->x_op == XDR_FREE || (!ok && allocated)) {
        std::free(*objp);
        *objp = nullptr;
    }
    return ok;
}

// On the wire this is a boolean, followed by the object when the boolean is true. In free mode
// xdr_bool changes nothing, so the flag set from the pointer decides.
bool_t xdr_ez_pointer(XDR* xdrs, void** objp, u_int size, ez_xdrproc_t proc, void* extra) {
    bool_t present = *objp != nullptr ? TRUE : FALSE;
    if (!xdr_bool(xdrs, &present)) return FALSE;
    if (!present) {
        *objp = nullptr;
        return TRUE;
    }
    return xdr_ez_reference(xdrs, objp, size, proc, extra);
}

// Two booleans go on the wire: the outer one for the cell and the inner one for the object. A
// present cell can therefore hold a null pointer.
bool_t xdr_ez_ppointer(XDR* xdrs, void*** objpp, u_int size, ez_xdrproc_t proc, void* extra) {
    return optional_cell(
        xdrs, reinterpret_cast<void**>(objpp), "xdr_ez_preference failed", [&](void* cell) {
            return xdr_ez_pointer(xdrs, static_cast<void**>(cell), size, proc, extra);
        });
}

// Each slot carries its own presence boolean, so the array may contain null pointers. The args on
// the stack are enough because slot_proc runs only during this call.
bool_t xdr_ez_parray(XDR* xdrs, void*** arrp, u_int* countp, u_int maxcount, u_int size,
                     ez_xdrproc_t proc, void* extra) {
    slot_args args{size, proc, extra};
    return array_common(xdrs, reinterpret_cast<void**>(arrp), countp, maxcount, sizeof(void*),
                        slot_proc, &args, "xdr_ez_parray failed");
}

bool_t xdr_ez_pvector(XDR* xdrs, void** base, u_int count, u_int size, ez_xdrproc_t proc,
                      void* extra) {
    slot_args args{size, proc, extra};
    return xdr_ez_vector(xdrs, base, count, sizeof(void*), slot_proc, &args);
}

// The count is coded only when the cell is present. Decoding an absent one leaves *countp
// unchanged, so the caller must test the pointer first.
bool_t xdr_ez_p2array(XDR* xdrs, void*** arrpp, u_int* countp, u_int maxcount, u_int elsize,
                      ez_xdrproc_t proc, void* extra) {
    return optional_cell(xdrs, reinterpret_cast<void**>(arrpp), "xdr_ez_p2array failed",
                         [&](void* cell) {
                             return xdr_ez_array(xdrs, static_cast<void**>(cell), countp, maxcount,
                                                 elsize, proc, extra);
                         });
}

bool_t xdr_ez_bytes(XDR* xdrs, char** bp, u_int* lenp, u_int maxlen) {
    if (!xdr_u_int(xdrs, lenp)) return FALSE;
    const u_int len = *lenp;
    switch (xdrs->x_op) {
    // The length plays no part in freeing the buffer.
    case XDR_FREE:
        std::free(*bp);
        *bp = nullptr;
        return TRUE;
    case XDR_DECODE:
        if (len > maxlen) return FALSE;
        // A length of zero leaves *bp as it was, null or not.
        if (len == 0) return TRUE;
        if (*bp == nullptr) {
            char* p = ks_detail::xdr_read_opaque_alloc(xdrs, len, 0, "xdr_ezbinary failed");
            if (p == nullptr) return FALSE;
            *bp = p;
            return TRUE;
        }
        // The caller's buffer must hold at least maxlen bytes, since the sender chooses len up to
        // that bound.
        return xdr_opaque(xdrs, *bp, len);
    case XDR_ENCODE:
        if (len > maxlen || (*bp == nullptr && len != 0)) return FALSE;
        return xdr_opaque(xdrs, *bp, len);
    default: return FALSE;
    }
}

bool_t xdr_ez_binary(XDR* xdrs, char** bp, u_int* lenp, u_int maxlen) {
    return xdr_ez_bytes(xdrs, bp, lenp, maxlen);
}

// As with p2array, *lenp is not touched when a decode finds the cell absent.
bool_t xdr_ez_p2bytes(XDR* xdrs, char*** bpp, u_int* lenp, u_int maxlen) {
    return optional_cell(
        xdrs, reinterpret_cast<void**>(bpp), "xdr_ez_reference failed",
        [&](void* cell) { return xdr_ez_bytes(xdrs, static_cast<char**>(cell), lenp, maxlen); });
}

bool_t xdr_ez_opaque(XDR* xdrs, char* buf, u_int len) {
    return xdr_opaque(xdrs, buf, len);
}

// ---- Releasing -------------------------------------------------------------

namespace {

// Only the mode is set and there is no buffer behind the stream, so routines run on it must not
// read or write data in free mode.
XDR free_stream() {
    XDR x{};
    x.x_op = XDR_FREE;
    return x;
}

}  // namespace

// Releases what proc frees inside the object; the memory of obj itself stays with the caller.
bool_t xdr_ez_free(void* obj, ez_xdrproc_t proc, void* extra) {
    if (obj == nullptr) return TRUE;
    XDR x = free_stream();
    return proc(&x, obj, extra);
}

// The bound has no effect in free mode, for this and the two wider forms.
bool_t xdr_ez_free_string8(char** sp, int maxlen) {
    XDR x = free_stream();
    return xdr_ez_string8(&x, sp, maxlen);
}

bool_t xdr_ez_free_string16(std::uint16_t** sp, int maxlen) {
    XDR x = free_stream();
    return xdr_ez_string16(&x, sp, maxlen);
}

bool_t xdr_ez_free_string32(std::uint32_t** sp, int maxlen) {
    XDR x = free_stream();
    return xdr_ez_string32(&x, sp, maxlen);
}

// count must be the number of elements actually held, as it drives the loop that releases them.
// The address passed on is that of the local copy, so the caller's own count does not change.
bool_t xdr_ez_free_array(void** arrp, u_int count, u_int elsize, ez_xdrproc_t proc, void* extra) {
    XDR x = free_stream();
    return xdr_ez_array(&x, arrp, &count, count, elsize, proc, extra);
}

bool_t xdr_ez_free_parray(void*** arrp, u_int count, u_int size, ez_xdrproc_t proc, void* extra) {
    XDR x = free_stream();
    return xdr_ez_parray(&x, arrp, &count, count, size, proc, extra);
}

bool_t xdr_ez_free_p2array(void*** arrpp, u_int count, u_int elsize, ez_xdrproc_t proc,
                           void* extra) {
    XDR x = free_stream();
    return xdr_ez_p2array(&x, arrpp, &count, count, elsize, proc, extra);
}

bool_t xdr_ez_free_pointer(void** objp, u_int size, ez_xdrproc_t proc, void* extra) {
    XDR x = free_stream();
    return xdr_ez_pointer(&x, objp, size, proc, extra);
}

// Releases the object first, then the cell that points to it, and sets the caller's pointer to
// null.
bool_t xdr_ez_free_ppointer(void*** objpp, u_int size, ez_xdrproc_t proc, void* extra) {
    XDR x = free_stream();
    return xdr_ez_ppointer(&x, objpp, size, proc, extra);
}

// Releases what the elements own, but not the block at base.
bool_t xdr_ez_free_vector(void* base, u_int count, u_int elsize, ez_xdrproc_t proc, void* extra) {
    XDR x = free_stream();
    return xdr_ez_vector(&x, base, count, elsize, proc, extra);
}

// Frees the object behind each slot and sets the slot to null; the slots themselves stay with the
// caller.
bool_t xdr_ez_free_pvector(void** base, u_int count, u_int size, ez_xdrproc_t proc, void* extra) {
    XDR x = free_stream();
    return xdr_ez_pvector(&x, base, count, size, proc, extra);
}

// lenp must not be null: the length is read even though freeing does not depend on it.
bool_t xdr_ez_free_bytes(char** bp, u_int* lenp, u_int maxlen) {
    XDR x = free_stream();
    return xdr_ez_bytes(&x, bp, lenp, maxlen);
}

bool_t xdr_ez_free_p2bytes(char*** bpp, u_int* lenp, u_int maxlen) {
    XDR x = free_stream();
    return xdr_ez_p2bytes(&x, bpp, lenp, maxlen);
}
