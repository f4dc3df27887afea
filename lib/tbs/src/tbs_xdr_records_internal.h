// Building blocks of the record XDR routines.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "ks/ez_xdr.h"

namespace tbs_xdr {

// A typed routine as an EZ element routine.
template <typename T, bool_t (*F)(XDR*, T*)>
bool_t elem(XDR* xdrs, void* e, void*) {
    return F(xdrs, static_cast<T*>(e));
}

inline bool_t string8(XDR* xdrs, char** s) {
    return xdr_ez_wrapstring8(xdrs, s);
}
inline bool_t string_elem(XDR* xdrs, void* e, void*) {
    return xdr_ez_wrapstring8(xdrs, static_cast<char**>(e));
}

// Every enumeration travels as one signed word.
inline bool_t enum32(XDR* xdrs, std::int32_t* v) {
    return xdr_int(xdrs, v);
}

// The array behind a count member that was already coded: its own count
// must equal the member on decode (the array is then allocated with that
// many elements, or decoded into the caller's block when *arr is set).  A
// mismatch releases what was decoded and fails.
inline bool_t array_after_count(XDR* xdrs, std::uint32_t n, void** arr, std::uint32_t elsize,
                                ez_xdrproc_t proc, std::uint32_t maxcount = EZ_XDR_NO_MAX_COUNT) {
    u_int c = n;
    const bool decoding = xdrs->x_op == XDR_DECODE;
    const bool caller_block = decoding && *arr != nullptr;
    if (xdrs->x_op != XDR_FREE && n > maxcount) return FALSE;
    if (!xdr_ez_array(xdrs, arr, &c, decoding ? n : EZ_XDR_NO_MAX_COUNT, elsize, proc, nullptr)) {
        return FALSE;
    }
    if (decoding && c != n) {
        if (!caller_block) xdr_ez_free_array(arr, c, elsize, proc, nullptr);
        return FALSE;
    }
    return TRUE;
}

// "n + array": the count member (unsigned), then the counted array.
inline bool_t counted_u(XDR* xdrs, std::uint32_t* n, void** arr, std::uint32_t elsize,
                        ez_xdrproc_t proc) {
    if (!xdr_u_int(xdrs, n)) return FALSE;
    if (!array_after_count(xdrs, *n, arr, elsize, proc)) {
        if (xdrs->x_op == XDR_DECODE && *arr == nullptr) *n = 0;
        return FALSE;
    }
    return TRUE;
}

// The same with a signed count member; a negative count fails.
inline bool_t counted_i(XDR* xdrs, std::int32_t* n, void** arr, std::uint32_t elsize,
                        ez_xdrproc_t proc) {
    if (!xdr_int(xdrs, n)) return FALSE;
    if (*n < 0) {
        if (xdrs->x_op == XDR_FREE) return TRUE;
        if (xdrs->x_op == XDR_DECODE) *n = 0;
        return FALSE;
    }
    if (!array_after_count(xdrs, static_cast<std::uint32_t>(*n), arr, elsize, proc)) {
        if (xdrs->x_op == XDR_DECODE && *arr == nullptr) *n = 0;
        return FALSE;
    }
    return TRUE;
}

template <typename T, bool_t (*F)(XDR*, T*), typename N>
bool_t counted(XDR* xdrs, N* n, T** arr) {
    if constexpr (sizeof(N) == 4 && static_cast<N>(-1) < 0) {
        return counted_i(xdrs, n, reinterpret_cast<void**>(arr), sizeof(T), elem<T, F>);
    } else {
        return counted_u(xdrs, n, reinterpret_cast<void**>(arr), sizeof(T), elem<T, F>);
    }
}

// A counted array of strings behind a count member.
template <typename N>
bool_t counted_strings(XDR* xdrs, N* n, char*** arr) {
    if constexpr (static_cast<N>(-1) < 0) {
        return counted_i(xdrs, n, reinterpret_cast<void**>(arr), sizeof(char*), string_elem);
    } else {
        return counted_u(xdrs, n, reinterpret_cast<void**>(arr), sizeof(char*), string_elem);
    }
}

// An optional record.
template <typename T, bool_t (*F)(XDR*, T*)>
bool_t optional(XDR* xdrs, T** p) {
    return xdr_ez_pointer(xdrs, reinterpret_cast<void**>(p), sizeof(T), elem<T, F>, nullptr);
}

// A fixed vector of records, no count on the wire.
template <typename T, bool_t (*F)(XDR*, T*)>
bool_t vector(XDR* xdrs, T* base, std::uint32_t count) {
    return xdr_ez_vector(xdrs, base, count, sizeof(T), elem<T, F>, nullptr);
}

// Nesting depth of records that contain themselves (through optional
// members), bounded on decode so that a hostile stream cannot exhaust the
// stack.
inline constexpr int kMaxNesting = 64;
class nesting {
public:
    explicit nesting(XDR* xdrs) : counted_(xdrs->x_op == XDR_DECODE) {
        if (counted_) ++depth();
    }
    ~nesting() {
        if (counted_) --depth();
    }
    nesting(const nesting&) = delete;
    nesting& operator=(const nesting&) = delete;
    bool too_deep() const { return counted_ && depth() > kMaxNesting; }

private:
    static int& depth() {
        thread_local int d = 0;
        return d;
    }
    bool counted_;
};

}  // namespace tbs_xdr

// A second name for a routine: the same bytes.
#define TBS_XDR_ALIAS(alias, routine, type)                                                        \
    bool_t alias(XDR* xdrs, type* v) {                                                             \
        return routine(xdrs, v);                                                                   \
    }
