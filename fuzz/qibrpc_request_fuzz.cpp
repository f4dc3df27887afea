// Whole requests of the repository RPC program through the dispatcher to a
// recording fake of the library's entries: a sequence of requests (a
// procedure byte, a 2-byte length, the argument bytes), so that scans go on
// across requests.  Every reply sent must decode with the procedure's
// result routine and encode to the same bytes; at the end the connection
// closes and no scan may stay open.
// fuzz-libs: qib
// fuzz-src: lib/qib
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/lib/qib/rpc/qibrpc_fake.cpp"
#include "ks/imsg.h"
#include "ks/xdrstg.h"
#include "own_hostdata.h"
#include "rpc/qibrpc_internal.h"

namespace {

struct record {
    alignas(16) unsigned char bytes[1 << 12];
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "contract broken: %s\n", what);
    std::abort();
}

// The reply decodes with its result routine and encodes to itself.
void check_reply(std::uint32_t proc, const std::string& reply) {
    const xdrproc_t back = qibrpc::row(proc).back;
    auto* r = new record{};
    std::string copy = reply;
    XDR d;
    xdrmem_create(&d, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
    if (!(*back)(&d, r->bytes) || XDR_GETPOS(&d) != copy.size()) fail("a reply does not decode");
    xdr_destroy(&d);
    XDR e;
    xdrstg_create(&e, 256, XDR_ENCODE);
    if (!(*back)(&e, r->bytes)) fail("a decoded reply does not encode");
    if (std::string(xdrstg_buffer(&e), XDR_GETPOS(&e)) != reply) fail("a reply encodes otherwise");
    xdrstg_destroy(&e);
    XDR f{};
    f.x_op = XDR_FREE;
    (*back)(&f, r->bytes);
    delete r;
}

}  // namespace

// Refused arguments are logged as internal errors, into a host data
// directory of the target's own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    imsg_append_proc_t procs[IMSG_TYPE_COUNT];
    for (auto& p : procs) p = imsg_append_proc_suppress;
    imsg_set_redirect_procs(procs, IMSG_TYPE_COUNT, nullptr);
    fuzz_support::use_own_hostdata("qibrpc_request_fuzz");
    qibrpc_fake::install();
    qibrpc_hooks_t hooks{nullptr, nullptr, [](int) {}};
    qibrpc_set_hooks(&hooks);
    tbs_uuid_t served{};
    served.time_low[0] = 0xab;
    qibrpc_set_served_replica(&served, "/stg/q.qbs");
    std::uint32_t index = 0;
    qibrpc_qibh_index(qibrpc_fake::handle(0), &index);
    qibrpc_qibh_index(qibrpc_fake::handle(1), &index);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    for (int n = 0; n < 16 && at + 3 <= size; ++n) {
        const std::uint32_t proc = data[at];
        std::size_t len = static_cast<std::size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (len > size - at) len = size - at;
        std::string args(reinterpret_cast<const char*>(data + at), len);
        at += len;
        qibrpc_fake::set_scan_total(static_cast<std::int32_t>(proc % 7));
        XDR in;
        xdrmem_create(&in, args.data(), static_cast<u_int>(args.size()), XDR_DECODE);
        XDR out;
        xdrstg_create(&out, 256, XDR_ENCODE);
        const qibrpc_outcome o = qibrpc_2_serve(proc, &in, &out);
        if (o == QIBRPC_REPLIED)
            check_reply(proc, std::string(xdrstg_buffer(&out), XDR_GETPOS(&out)));
        xdrstg_destroy(&out);
        xdr_destroy(&in);
        qibrpc_fake::clear();
    }
    qibrpc_connection_closed(nullptr);
    if (qibrpc_open_cursors() != 0 || qibrpc_fake::open_scans() != 0) fail("a scan stayed open");
    return 0;
}
