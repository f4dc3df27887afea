// Requests of the repository RPC program decoded, dispatched to fake
// entries and encoded, in memory: procedure 27 (a well-known object), 33 (an
// oid) and 48 (a batch of 128 labels), beside the same argument and result
// fields coded with the platform library's xdr_u_int and xdr_int over its
// memory stream and the same fake called directly, in one run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <rpc/xdr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../ks/ratio_report.h"
#include "qib/qibrpc.h"

namespace {

constexpr int batch = 128;
char handle_storage[16];
// Only an address to pass around: the storage holds no real qibinfo, and the fake entries ignore
// their handle argument.
qibinfo* const qibh = reinterpret_cast<qibinfo*>(handle_storage);

// ---- The fake entries ----------------------------------------------------------

tbs_status_t get_wk_obj(qibinfo*, qib_wkobj_t which, tbs_dbid_t* obj) {
    *obj = static_cast<tbs_dbid_t>(which) + 1000;
    // Adding 1000 makes the result depend on the argument: index 5 in args27 gives object 1005.
    return 0;
}
// The dbid fills the first bytes of the oid in host order and the rest stay zero, so different
// objects get different oids.
tbs_status_t get_oid(qibinfo*, tbs_dbid_t obj, tbs_oid_t* oid) {
    std::memset(oid, 0, sizeof *oid);
    std::memcpy(oid, &obj, sizeof obj);
    return 0;
}
// A whole scan in one batch: the items, no cursor left.
tbs_status_t next_labels(qibinfo*, tbs_dbid_t ver, qib_cursor_h_t* cursor, std::int32_t max,
                         tbs_dbid_t* out, std::int32_t* count) {
    // The cap at batch keeps the writes within a buffer of 128 items, whatever max asks for. With
    // version 7 and max 128 the labels are 7 to 134.
    const std::int32_t n = max < batch ? max : batch;
    for (std::int32_t i = 0; i < n; ++i) out[i] = ver + static_cast<tbs_dbid_t>(i);
    *count = n;
    // The cursor argument may be null; when given, it is cleared to say that the scan is over.
    if (cursor != nullptr) *cursor = nullptr;
    return 0;
}

// XDR carries integers as four-byte big-endian units, hence htonl. The explicit length in append
// matters because most of these bytes are zero: {0, 0, 0, 5} becomes 16 bytes, the last of them 5.
std::string bytes_of(std::initializer_list<std::uint32_t> words) {
    std::string b;
    for (std::uint32_t w : words) {
        const std::uint32_t n = htonl(w);
        b.append(reinterpret_cast<const char*>(&n), 4);
    }
    return b;
}

// Header, handle 0 with group code 0, then the procedure's fields.
const std::string args27 = bytes_of({0, 0, 0, 5});
const std::string args33 = bytes_of({0, 0, 0, 7});
// After the opening three words come version 7, a flag that a cursor is present, the cursor 0 that
// starts a scan, and the most labels wanted, 128.
const std::string args48 = bytes_of({0, 0, 0, 7, 1, 0, batch});

// The library may call a benchmark function several times, so the flag keeps the entries and the
// handle from being registered more than once.
void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    qib_entries_t e{};
    e.qib_ob_get_wk_obj = get_wk_obj;
    e.qib_obj_get_oid = get_oid;
    e.qib_ver_next_labels = next_labels;
    qibrpc_set_entries(&e);
    std::uint32_t index = 0;
    // The argument strings have handle index 0 written into them, so a handle registered under
    // another index would make every request name the wrong one.
    if (!qibrpc_qibh_index(qibh, &index) || index != 0) std::abort();
}

// ---- This program: decode, dispatch, encode ---------------------------------------

void serve(benchmark::State& state, std::uint32_t proc, const std::string& args,
           std::size_t reply_size) {
    setup();
    std::string in = args;
    std::vector<char> out(8192);
    // The request's caller, as the dispatcher sets it from the transport.
    qib_caller_t caller{};
    caller.local = 1;
    // The scope covers the whole loop. The caller is declared before it and so outlives it.
    qib_caller_scope scope(&caller);
    for (auto _ : state) {
        XDR x_in;
        // Both streams are made anew in each iteration, so each request is read and each reply
        // written from offset 0 of the same buffers.
        xdrmem_create(&x_in, in.data(), static_cast<u_int>(in.size()), XDR_DECODE);
        XDR x_out;
        xdrmem_create(&x_out, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
        // Checking the exact length catches a short reply, such as one carrying only an error,
        // which would otherwise pass as a fast result.
        if (qibrpc_2_serve(proc, &x_in, &x_out) != QIBRPC_REPLIED ||
            XDR_GETPOS(&x_out) != reply_size)
            state.SkipWithError("no reply");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_qibrpc_27(benchmark::State& s) {
    // 12 bytes are three words: the status, the presence flag and the dbid.
    serve(s, 27, args27, 12);
}
void BM_qibrpc_33(benchmark::State& s) {
    // 24 bytes are the status and the presence flag, then the 16 bytes of the oid.
    serve(s, 33, args33, 24);
}
void BM_qibrpc_48(benchmark::State& s) {
    // Seven words come before the labels, so the reply is 28 + 4 * 128 = 540 bytes.
    serve(s, 48, args48, 28 + 4 * batch);
}

// ---- The same fields with the platform library ------------------------------------

// Header, handle index, group code: what every argument record opens with.
bool head(XDR* x, u_int* index) {
    int header = 0, group = 0;
    return xdr_int(x, &header) && xdr_u_int(x, index) && xdr_int(x, &group);
}

// Does by hand what serve gets from the dispatcher: decodes the fields, calls the same fake and
// encodes the results in the order of the reply. It has no handle lookup or caller, so the
// difference includes the cost of dispatch.
void plain(benchmark::State& state, std::uint32_t proc, const std::string& args) {
    std::string in = args;
    std::vector<char> out(8192);
    std::vector<tbs_dbid_t> items(batch);
    for (auto _ : state) {
        XDR x_in;
        xdrmem_create(&x_in, in.data(), static_cast<u_int>(in.size()), XDR_DECODE);
        XDR x_out;
        xdrmem_create(&x_out, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
        u_int index = 0, key = 0;
        bool ok = head(&x_in, &index) && xdr_u_int(&x_in, &key);
        // Optional fields go on the wire behind a word that says whether they are there; present
        // is that word, set to 1 throughout.
        int status = 0, present = 1;
        if (proc == 27) {
            tbs_dbid_t obj = 0;
            status = get_wk_obj(qibh, static_cast<qib_wkobj_t>(key), &obj);
            ok = ok && xdr_int(&x_out, &status) && xdr_int(&x_out, &present) &&
                 xdr_u_int(&x_out, &obj);
        } else if (proc == 33) {
            tbs_oid_t oid;
            status = get_oid(qibh, key, &oid);
            u_int w[4];
            std::memcpy(w, &oid, sizeof w);
            ok = ok && xdr_int(&x_out, &status) && xdr_int(&x_out, &present);
            for (u_int& v : w) ok = ok && xdr_u_int(&x_out, &v);
        } else {
            // Starting max at 0 means that a failed decode makes the fake return no labels instead
            // of reading an unset count.
            int has_cursor = 0, max = 0;
            u_int cursor = 0;
            ok = ok && xdr_int(&x_in, &has_cursor) && xdr_u_int(&x_in, &cursor) &&
                 xdr_int(&x_in, &max);
            std::int32_t n = 0;
            qib_cursor_h_t c = nullptr;
            status = next_labels(qibh, key, &c, max, items.data(), &n);
            u_int count = static_cast<u_int>(n);
            // The seven words before the labels: presence flag, count, status, presence flag,
            // cursor, then the maximum and actual lengths that open the array.
            ok = ok && xdr_int(&x_out, &present) && xdr_int(&x_out, &n) &&
                 xdr_int(&x_out, &status) && xdr_int(&x_out, &present) &&
                 xdr_u_int(&x_out, &cursor) && xdr_int(&x_out, &max) && xdr_u_int(&x_out, &count);
            for (std::int32_t i = 0; i < n; ++i) ok = ok && xdr_u_int(&x_out, &items[i]);
        }
        if (!ok) state.SkipWithError("coding failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_platform_27(benchmark::State& s) {
    plain(s, 27, args27);
}
void BM_platform_33(benchmark::State& s) {
    plain(s, 33, args33);
}
void BM_platform_48(benchmark::State& s) {
    plain(s, 48, args48);
}

// These run on one thread within this process, so the default CPU time is the right measure and
// the names carry no suffix.
BENCHMARK(BM_qibrpc_27);
BENCHMARK(BM_platform_27);
BENCHMARK(BM_qibrpc_33);
BENCHMARK(BM_platform_33);
BENCHMARK(BM_qibrpc_48);
BENCHMARK(BM_platform_48);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        // The names must match the registered functions exactly, since the reporter finds the two
        // results by them.
        r.ratio("procedure 27: this program / the platform library", "BM_qibrpc_27",
                "BM_platform_27");
        r.ratio("procedure 33: this program / the platform library", "BM_qibrpc_33",
                "BM_platform_33");
        r.ratio("procedure 48, 128 items: this program / the platform library", "BM_qibrpc_48",
                "BM_platform_48");
    });
}
