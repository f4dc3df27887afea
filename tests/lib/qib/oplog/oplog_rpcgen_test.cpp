// The payload against the routines rpcgen generates from the standard XDR
// description written from the same field lists (oplog_payload.x): for every
// arm, values without absent texts encode to bytes that the generated
// decoder reads to their end and the generated encoder writes back the same;
// the generated routines refuse the codes without a record too.
#include <rpc/rpc.h>

#include <gtest/gtest.h>

#include <cstring>

#include "oplog/oplog_values.h"

// The generated declarations, kept apart from the library's records of the
// same names.
namespace rg {
#include "oplog_payload.h"
}

namespace {

using oplog_values::bytes;
using oplog_values::gen;

// The generated decoder over the bytes: true when it reads them to the end;
// then the generated encoder's bytes.
bool generated_round_trip(const bytes& in, bytes* out) {
    std::vector<char> buf(in.begin(), in.end());
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    rg::qib_oplog_data_t v;
    std::memset(&v, 0, sizeof v);
    const bool read = rg::xdr_qib_oplog_data_t(&x, &v) != 0 && XDR_GETPOS(&x) == in.size();
    xdr_destroy(&x);
    bool wrote = false;
    if (read) {
        std::vector<char> obuf(in.size() + 64);
        XDR y;
        xdrmem_create(&y, obuf.data(), static_cast<u_int>(obuf.size()), XDR_ENCODE);
        wrote = rg::xdr_qib_oplog_data_t(&y, &v) != 0;
        out->assign(obuf.begin(), obuf.begin() + XDR_GETPOS(&y));
        xdr_destroy(&y);
    }
    xdr_free(reinterpret_cast<xdrproc_t>(rg::xdr_qib_oplog_data_t), reinterpret_cast<char*>(&v));
    return read && wrote;
}

TEST(OplogRpcgen, EveryArmMatchesTheGeneratedRoutines) {
    oplog_values::options opt;
    opt.absent_texts = false;
    for (const auto& info : qib_oplog_ops) {
        for (int seed = 0; seed < 8; ++seed) {
            SCOPED_TRACE(testing::Message()
                         << info.record << " (code " << info.op << "), seed " << seed);
            gen g(static_cast<std::uint32_t>(info.op * 977 + seed));
            qib_oplog_data_t d;
            oplog_values::fill(&d, info.op, g, opt);
            bytes ours;
            ASSERT_TRUE(oplog_values::encode(&d, &ours));
            oplog_values::release(&d);
            bytes theirs;
            ASSERT_TRUE(generated_round_trip(ours, &theirs));
            EXPECT_EQ(theirs, ours);
        }
    }
}

TEST(OplogRpcgen, GeneratedRoutinesRefuseCodesWithoutRecord) {
    for (std::uint32_t op : {0u, 66u, 91u, 158u, 212u, 219u}) {
        bytes in(64, 0);
        in[3] = static_cast<std::uint8_t>(op);
        bytes out;
        EXPECT_FALSE(generated_round_trip(in, &out)) << op;
    }
}

}  // namespace
