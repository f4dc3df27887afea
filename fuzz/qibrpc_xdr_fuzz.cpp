// Decoders of every argument and result record of the repository RPC
// program.  The first byte picks the procedure, the second the record (bit
// 0: the result) and the stream (bit 1: the growable one); a record that
// decodes must encode, decode again and encode to the same bytes.
// fuzz-libs: qib
// fuzz-src: lib/qib
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_xdr_util.h"
#include "ks/imsg.h"
#include "qib/qibrpc.h"
#include "rpc/qibrpc_internal.h"

namespace {

struct record {
    alignas(16) unsigned char bytes[4096];  // past the largest record (84: 1,172 bytes)
};

std::vector<std::uint32_t>& served() {
    static std::vector<std::uint32_t> procs = [] {
        std::vector<std::uint32_t> v;
        for (std::uint32_t p = 1; p <= QIBRPC_LAST_PROC; ++p)
            if (qibrpc_is_served(p)) v.push_back(p);
        return v;
    }();
    return procs;
}

char handles[2][16];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    imsg_append_proc_t procs[IMSG_TYPE_COUNT];
    for (auto& p : procs) p = imsg_append_proc_suppress;
    imsg_set_redirect_procs(procs, IMSG_TYPE_COUNT, nullptr);
    // Two handles the argument records may name (indexes 0 and 1).
    std::uint32_t index = 0;
    qibrpc_qibh_index(reinterpret_cast<qibinfo*>(handles[0]), &index);
    qibrpc_qibh_index(reinterpret_cast<qibinfo*>(handles[1]), &index);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint32_t proc = served()[data[0] % served().size()];
    const qibrpc::proc_row& row = qibrpc::row(proc);
    const xdrproc_t routine = (data[1] & 1) != 0 ? row.back : row.over;
    const fuzz::input in{0, (data[1] & 2) != 0, data + 2, size - 2};
    fuzz::round_trip<record>(in, [routine](XDR* x, record* r) { return (*routine)(x, r->bytes); });
    return 0;
}
