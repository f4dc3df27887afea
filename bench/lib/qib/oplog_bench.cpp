// Operation-log payloads encoded and decoded (with the free pass) over the
// platform's memory stream: this library's routines against the routines
// rpcgen generates from the standard description of the same records, on
// the same payloads, in one run.  Two workloads: every arm alike, and the
// version-tree operations a replica mostly exchanges (checkouts, checkins,
// element, branch, name, label and attribute changes).  Throughput is in
// bytes of payload per second; the ratios close the run.
#include <rpc/rpc.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "../ks/ratio_report.h"
#include "oplog/oplog_values.h"

namespace rg {
#include "oplog_payload.h"
}

namespace {

using oplog_values::bytes;

struct workload {
    std::vector<bytes> wire;                // this library's encoding of each payload
    std::vector<qib_oplog_data_t> ours;     // the payloads as this library's records
    std::vector<rg::qib_oplog_data_t> gen;  // the same, as the generated records
    std::size_t total = 0;
};

// Texts are present and ACLs empty, so that both sides can carry the values.
workload make(const std::vector<qib_oplog_op_t>& ops, int per_op) {
    workload w;
    oplog_values::options opt;
    opt.absent_texts = false;
    for (int seed = 0; seed < per_op; ++seed) {
        for (qib_oplog_op_t op : ops) {
            oplog_values::gen g(static_cast<std::uint32_t>(op * 7919 + seed));
            qib_oplog_data_t d;
            oplog_values::fill(&d, op, g, opt);
            bytes b;
            if (!oplog_values::encode(&d, &b)) std::abort();
            rg::qib_oplog_data_t v;
            std::memset(&v, 0, sizeof v);
            XDR x;
            xdrmem_create(&x, reinterpret_cast<char*>(b.data()), static_cast<u_int>(b.size()),
                          XDR_DECODE);
            if (!rg::xdr_qib_oplog_data_t(&x, &v) || XDR_GETPOS(&x) != b.size()) {
                std::fprintf(stderr, "oplog_bench: code %d does not read as the standard form\n",
                             op);
                std::abort();
            }
            xdr_destroy(&x);
            w.total += b.size();
            w.wire.push_back(std::move(b));
            w.ours.push_back(d);
            w.gen.push_back(v);
        }
    }
    return w;
}

const workload& all_arms() {
    static const workload w = [] {
        std::vector<qib_oplog_op_t> ops;
        for (const auto& info : qib_oplog_ops) ops.push_back(info.op);
        return make(ops, 8);
    }();
    return w;
}

const workload& version_tree() {
    // mkelem, mkbranch, checkout, checkin, derived-object checkin,
    // uncheckout, lnname, rmname, mklabel, rmlabel, mkattr, mkhlink.
    static const workload w = make({214, 218, 175, 172, 173, 176, 42, 43, 44, 45, 46, 159}, 128);
    return w;
}

const workload& pick(int which) {
    return which == 0 ? all_arms() : version_tree();
}

constexpr std::size_t kRoom = 1 << 16;

void BM_encode_ours(benchmark::State& state) {
    const workload& w = pick(static_cast<int>(state.range(0)));
    auto& recs = const_cast<std::vector<qib_oplog_data_t>&>(w.ours);
    std::vector<char> buf(kRoom);
    for (auto _ : state) {
        for (auto& d : recs) {
            XDR x;
            xdrmem_create(&x, buf.data(), kRoom, XDR_ENCODE);
            if (!xdr_qib_oplog_data_t(&x, &d)) state.SkipWithError("encode failed");
            benchmark::DoNotOptimize(XDR_GETPOS(&x));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.total));
}

void BM_encode_rpcgen(benchmark::State& state) {
    const workload& w = pick(static_cast<int>(state.range(0)));
    auto& recs = const_cast<std::vector<rg::qib_oplog_data_t>&>(w.gen);
    std::vector<char> buf(kRoom);
    for (auto _ : state) {
        for (auto& v : recs) {
            XDR x;
            xdrmem_create(&x, buf.data(), kRoom, XDR_ENCODE);
            if (!rg::xdr_qib_oplog_data_t(&x, &v)) state.SkipWithError("encode failed");
            benchmark::DoNotOptimize(XDR_GETPOS(&x));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.total));
}

// Decoding and the free pass of what it allocated: a decoded payload is
// used, then released.
void BM_decode_ours(benchmark::State& state) {
    const workload& w = pick(static_cast<int>(state.range(0)));
    auto& wire = const_cast<std::vector<bytes>&>(w.wire);
    XDR f{};
    f.x_op = XDR_FREE;
    for (auto _ : state) {
        for (auto& b : wire) {
            XDR x;
            xdrmem_create(&x, reinterpret_cast<char*>(b.data()), static_cast<u_int>(b.size()),
                          XDR_DECODE);
            qib_oplog_data_t d;  // the decoder clears it
            if (!xdr_qib_oplog_data_t(&x, &d)) state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(&d);
            xdr_qib_oplog_data_t(&f, &d);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.total));
}

void BM_decode_rpcgen(benchmark::State& state) {
    const workload& w = pick(static_cast<int>(state.range(0)));
    auto& wire = const_cast<std::vector<bytes>&>(w.wire);
    for (auto _ : state) {
        for (auto& b : wire) {
            XDR x;
            xdrmem_create(&x, reinterpret_cast<char*>(b.data()), static_cast<u_int>(b.size()),
                          XDR_DECODE);
            rg::qib_oplog_data_t v;
            std::memset(&v, 0, sizeof v);  // the generated decoder needs it cleared
            if (!rg::xdr_qib_oplog_data_t(&x, &v)) state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(&v);
            xdr_free(reinterpret_cast<xdrproc_t>(rg::xdr_qib_oplog_data_t),
                     reinterpret_cast<char*>(&v));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.total));
}

// Argument 0: every arm alike; 1: the version-tree operations.
BENCHMARK(BM_encode_ours)->Arg(0)->Arg(1);
BENCHMARK(BM_encode_rpcgen)->Arg(0)->Arg(1);
BENCHMARK(BM_decode_ours)->Arg(0)->Arg(1);
BENCHMARK(BM_decode_rpcgen)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        r.ratio("encode, every arm: this / rpcgen", "BM_encode_ours/0", "BM_encode_rpcgen/0");
        r.ratio("encode, version tree: this / rpcgen", "BM_encode_ours/1", "BM_encode_rpcgen/1");
        r.ratio("decode+free, every arm: this / rpcgen", "BM_decode_ours/0", "BM_decode_rpcgen/0");
        r.ratio("decode+free, version tree: this / rpcgen", "BM_decode_ours/1",
                "BM_decode_rpcgen/1");
    });
}
