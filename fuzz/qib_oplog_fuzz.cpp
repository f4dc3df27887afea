// Decoder of the operation-log payload: the code from the payload's first
// word, then its record.  What decodes must encode, decode again and encode
// to the same bytes; every free pass must release all (the leak checker
// watches); and the memory a decode holds at any moment stays within a
// bound proportional to the input.
// fuzz-libs: qib
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fuzz_xdr_util.h"
#include "qib/oplog_data.h"

namespace {

// Bytes held by the decode, counted while it runs.
std::atomic<bool> watching{false};
std::atomic<long> held{0};
std::atomic<long> peak{0};

void on_malloc(const volatile void*, std::size_t size) {
    if (!watching.load(std::memory_order_relaxed)) return;
    const long now = held.fetch_add(static_cast<long>(size)) + static_cast<long>(size);
    long p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
}

void on_free(const volatile void* ptr) {
    if (!watching.load(std::memory_order_relaxed) || ptr == nullptr) return;
    held.fetch_sub(static_cast<long>(__sanitizer_get_allocated_size(const_cast<void*>(ptr))));
}

bool_t decode_payload(XDR* xdrs, qib_oplog_data_t* d) {
    return xdr_qib_oplog_data_t(xdrs, d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in;
    if (!fuzz::split(data, size, &in)) return 0;

    // The decode alone, measured: the payload's texts and arrays are bounded
    // by the bytes that carry them; the common records inside (process
    // definitions, attribute values) start their arrays with a block of
    // their own, whence the constant.
    {
        qib_oplog_data_t d;
        held.store(0);
        peak.store(0);
        watching.store(true);
        fuzz::decode(in.data, in.size, in.own_stream, decode_payload, &d);
        watching.store(false);
        fuzz::release(decode_payload, &d);
        const long bound = 32 * static_cast<long>(in.size) + (1L << 20);
        if (peak.load() > bound) fuzz::fail("a decode held more memory than its input bounds");
    }

    fuzz::round_trip<qib_oplog_data_t>(in, decode_payload);
    return 0;
}
