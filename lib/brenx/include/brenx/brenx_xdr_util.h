// Strings and arrays of the broker protocol's XDR.
//
// Standard XDR strings (u_int length, bytes, padding; no null marker) with
// an optional bound, decoded into malloc'd storage that grows while the
// bytes arrive, so a hostile length costs no more than what is really sent.
// A null string encodes as the empty one.
#pragma once

#include <rpc/xdr.h>

#include "ks/ez_xdr.h"

inline constexpr int BRENX_XDR_NO_MAX = -1;

// Decode with *sp null allocates (malloc); with *sp set writes into it (the
// buffer must hold maxlen + 1 bytes).  Free releases *sp and clears it.
bool_t brenx_xdr_string(XDR* xdrs, char** sp, int maxlen);
// A string into or out of a caller's buffer of bufsize bytes: at most
// bufsize - 1 characters travel; free does nothing.
bool_t brenx_xdr_buf_string(XDR* xdrs, char* buf, int bufsize);
// free() of a decoded string; clears the pointer.
void brenx_xdr_free_string(char** sp);
// An XDR routine of the form (stream, object) as the EZ element routine.
template <bool_t (*F)(XDR*, void*)>
bool_t brenx_ez_elem(XDR* xdrs, void* elem, void*) {
    return F(xdrs, elem);
}
