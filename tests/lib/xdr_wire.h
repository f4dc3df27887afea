// A record through an XDR routine, to and from bytes written by hand.
#pragma once

#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <vector>

#include "credmap/wire_bytes.h"

namespace xdr_wire {

using wire_bytes::bytes;

template <class T>
bytes encode(bool_t (*fn)(XDR*, T*), T* value) {
    std::vector<char> buf(65536);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    EXPECT_TRUE(fn(&x, value));
    const u_int n = xdr_getpos(&x);
    xdr_destroy(&x);
    return bytes(buf.begin(), buf.begin() + n);
}

// Decodes the bytes into value (which may carry caps and buffers); whether
// it decoded and used every byte.
template <class T>
bool decode(bool_t (*fn)(XDR*, T*), const bytes& b, T* value) {
    XDR x;
    std::vector<char> buf(b.begin(), b.end());
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    const bool ok = fn(&x, value) != 0 && xdr_getpos(&x) == buf.size();
    xdr_destroy(&x);
    return ok;
}

template <class T>
void release(bool_t (*fn)(XDR*, T*), T* value) {
    xdr_free(reinterpret_cast<xdrproc_t>(fn), reinterpret_cast<char*>(value));
}

}  // namespace xdr_wire
