// Helpers for XDR tests: encode into bytes, decode from bytes, build words.
#pragma once

#include <rpc/xdr.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ks/xdrstg.h"

#if defined(__SANITIZE_ADDRESS__)
#define XDR_TEST_MALLOC_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XDR_TEST_MALLOC_HOOKS 1
#endif
#endif

#ifdef XDR_TEST_MALLOC_HOOKS
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace xdr_test {

// The largest single allocation made while an instance lives (sanitizer
// builds only: available() tells).
class largest_allocation {
public:
    largest_allocation() {
        install();
        largest().store(0);
        watching().store(true);
    }
    ~largest_allocation() { watching().store(false); }
    largest_allocation(const largest_allocation&) = delete;
    largest_allocation& operator=(const largest_allocation&) = delete;

    static bool available() {
#ifdef XDR_TEST_MALLOC_HOOKS
        return true;
#else
        return false;
#endif
    }
    std::size_t bytes() const {
        return largest().load();
    }

private:
    static std::atomic<std::size_t>& largest() {
        static std::atomic<std::size_t> v{0};
        return v;
    }
    static std::atomic<bool>& watching() {
        static std::atomic<bool> v{false};
        return v;
    }
    static void on_malloc(const volatile void*, std::size_t size) {
        if (!watching().load(std::memory_order_relaxed)) return;
        std::size_t cur = largest().load(std::memory_order_relaxed);
        while (size > cur && !largest().compare_exchange_weak(cur, size)) {
        }
    }
    static void on_free(const volatile void*) {}
    static void install() {
#ifdef XDR_TEST_MALLOC_HOOKS
        static const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
        (void)installed;
#endif
    }
};

using bytes = std::vector<std::uint8_t>;

// Big-endian words.
inline bytes words(std::initializer_list<std::uint32_t> ws) {
    bytes out;
    for (std::uint32_t w : ws) {
        out.push_back(static_cast<std::uint8_t>(w >> 24));
        out.push_back(static_cast<std::uint8_t>(w >> 16));
        out.push_back(static_cast<std::uint8_t>(w >> 8));
        out.push_back(static_cast<std::uint8_t>(w));
    }
    return out;
}

inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline bytes text(const std::string& s) {
    return bytes(s.begin(), s.end());
}

// Runs fn on a growable encode stream of the given first size.  Returns
// fn's result and the bytes it wrote.
template <typename F>
bool encode(F&& fn, bytes* out, std::uint32_t first_size = 8192) {
    XDR x;
    if (xdrstg_create(&x, first_size, XDR_ENCODE) != 0) return false;
    const bool ok = fn(&x) != 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(xdrstg_buffer(&x));
    out->assign(p, p + XDR_GETPOS(&x));
    xdrstg_destroy(&x);
    return ok;
}

// Encodes through the platform's fixed memory stream.
template <typename F>
bool encode_mem(F&& fn, bytes* out, std::size_t room = 65536) {
    std::vector<char> buf(room);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    const bool ok = fn(&x) != 0;
    out->assign(buf.begin(), buf.begin() + XDR_GETPOS(&x));
    xdr_destroy(&x);
    return ok;
}

// Runs fn on a decode stream over the bytes (the platform's memory stream,
// or with own_stream the growable stream's decode buffer).  *used receives
// the bytes consumed.
template <typename F>
bool decode(const bytes& in, F&& fn, u_int* used = nullptr, bool own_stream = false) {
    std::vector<char> buf(in.begin(), in.end());
    XDR x;
    if (own_stream) {
        xdrstg_create_decode_buf(&x, buf.data(), static_cast<std::uint32_t>(buf.size()));
    } else {
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    }
    const bool ok = fn(&x) != 0;
    if (used != nullptr) *used = XDR_GETPOS(&x);
    if (!own_stream) xdr_destroy(&x);
    return ok;
}

// A stream in free mode.
inline XDR free_stream() {
    XDR x{};
    x.x_op = XDR_FREE;
    return x;
}

}  // namespace xdr_test
