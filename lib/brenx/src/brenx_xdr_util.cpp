/*
 * Moves strings through XDR so that a null pointer never crosses the wire: encoding sends an empty
 * string instead and decoding refuses a null marker.
 */
#include "brenx/brenx_xdr_util.h"

#include <cstdlib>
#include <cstring>

bool_t brenx_xdr_string(XDR* xdrs, char** sp, int maxlen) {
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        char* s = *sp != nullptr ? *sp : const_cast<char*>("");
        return xdr_ez_string8(xdrs, &s, maxlen);
    }
    case XDR_DECODE: {
        char* before = *sp;
        if (!xdr_ez_string8(xdrs, sp, maxlen)) return FALSE;
        if (*sp == nullptr) {
            // 0xFFFFFFFF is the EZ null marker but no valid XDR length.
            *sp = before;
            return FALSE;
        }
        return TRUE;
    }
    case XDR_FREE: brenx_xdr_free_string(sp); return TRUE;
    }
    return FALSE;
}

bool_t brenx_xdr_buf_string(XDR* xdrs, char* buf, int bufsize) {
    // buf is the caller's own storage, so it must not reach the free() in brenx_xdr_free_string.
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (buf == nullptr || bufsize <= 0) return FALSE;
    char* p = buf;
    // One byte stays reserved for the closing NUL: bufsize 64 allows 63 characters.
    return brenx_xdr_string(xdrs, &p, bufsize - 1);
}

void brenx_xdr_free_string(char** sp) {
    std::free(*sp);
    *sp = nullptr;
}
