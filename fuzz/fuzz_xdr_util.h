// Shared driver of the XDR decoder fuzz targets.
//
// round_trip() decodes the input with one routine (from the growable
// stream's decode buffer or the platform's memory stream), and when that
// succeeds checks the decoder's contract: the value encodes, its encoding
// decodes again, and encoding that gives the same bytes.  Everything decoded
// is released through the routine's free direction, so the leak checker
// sees what the free pass misses.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ks/xdrstg.h"

namespace fuzz {

// The first byte of an input picks the routine (its high bits) and the
// decode stream (its low bit); the rest is the stream's bytes.
struct input {
    unsigned choice;
    bool own_stream;
    const std::uint8_t* data;
    std::size_t size;
};

inline bool split(const std::uint8_t* data, std::size_t size, input* in) {
    if (size < 1) return false;
    *in = {static_cast<unsigned>(data[0] >> 1), (data[0] & 1) != 0, data + 1, size - 1};
    return true;
}

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "contract broken: %s\n", what);
    std::abort();
}

template <typename T, typename Routine>
bool decode(const std::uint8_t* data, std::size_t size, bool own_stream, Routine routine, T* v) {
    // A copy of exactly the input, so reads past it are caught.
    std::vector<char> buf(data, data + size);
    XDR x;
    if (own_stream) {
        xdrstg_create_decode_buf(&x, buf.data(), static_cast<std::uint32_t>(buf.size()));
    } else {
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    }
    const bool ok = routine(&x, v) != 0;
    xdr_destroy(&x);
    return ok;
}

template <typename T, typename Routine>
std::vector<std::uint8_t> encode(Routine routine, T* v) {
    XDR x;
    if (xdrstg_create(&x, 64, XDR_ENCODE) != 0) fail("encode stream");
    if (!routine(&x, v)) fail("a decoded value does not encode");
    const auto* p = reinterpret_cast<const std::uint8_t*>(xdrstg_buffer(&x));
    std::vector<std::uint8_t> out(p, p + XDR_GETPOS(&x));
    xdrstg_destroy(&x);
    return out;
}

template <typename T, typename Routine>
void release(Routine routine, T* v) {
    XDR x{};
    x.x_op = XDR_FREE;
    routine(&x, v);
}

// T is value-initialised before each decode; init may then prepare it (for
// routines that decode into a caller's buffer).
template <typename T, typename Routine, typename Init>
void round_trip(const input& in, Routine routine, Init init) {
    const bool own_stream = in.own_stream;
    T v{};
    init(&v);
    if (!decode(in.data, in.size, own_stream, routine, &v)) {
        release(routine, &v);
        return;
    }
    const auto first = encode(routine, &v);
    release(routine, &v);
    T again{};
    init(&again);
    if (!decode(first.data(), first.size(), own_stream, routine, &again)) {
        fail("an encoding does not decode");
    }
    const auto second = encode(routine, &again);
    release(routine, &again);
    if (first != second) fail("encoding is not stable");
}

template <typename T, typename Routine>
void round_trip(const input& in, Routine routine) {
    round_trip<T>(in, routine, [](T*) {});
}

// The two forms with T taken from the routine's own type, so a target's
// table of cases names only the routine.
template <typename T>
void check(const input& in, bool_t (*routine)(XDR*, T*)) {
    round_trip<T>(in, routine);
}

template <typename T, typename Init>
void check(const input& in, bool_t (*routine)(XDR*, T*), Init init) {
    round_trip<T>(in, routine, init);
}

}  // namespace fuzz
