// Every arm of the payload union with values generated per field kind:
// encoded, decoded on both kinds of memory stream, encoded again to the same
// bytes and freed (the leak checker sees what the free pass misses); every
// strict prefix of a payload fails to decode and frees clean; the codes
// without a record fail in all three passes.
#include <gtest/gtest.h>

#include <set>

#include "oplog/oplog_values.h"

namespace {

using oplog_values::bytes;
using oplog_values::gen;

constexpr int kSeeds = 12;

TEST(OplogArms, EveryArmRoundTripsToTheSameBytes) {
    for (const auto& info : qib_oplog_ops) {
        for (int seed = 0; seed < kSeeds; ++seed) {
            SCOPED_TRACE(testing::Message()
                         << info.record << " (code " << info.op << "), seed " << seed);
            gen g(static_cast<std::uint32_t>(info.op * 131 + seed));
            qib_oplog_data_t d;
            oplog_values::fill(&d, info.op, g, {});
            bytes first;
            ASSERT_TRUE(oplog_values::encode(&d, &first));
            EXPECT_TRUE(oplog_values::release(&d));
            for (bool own_stream : {false, true}) {
                qib_oplog_data_t back;
                u_int used = 0;
                ASSERT_TRUE(oplog_values::decode(first, &back, own_stream, &used));
                EXPECT_EQ(used, first.size());
                EXPECT_EQ(back.op, info.op);
                bytes again;
                EXPECT_TRUE(oplog_values::encode(&back, &again));
                EXPECT_EQ(again, first);
                EXPECT_TRUE(oplog_values::release(&back));
            }
        }
    }
}

// A payload cut anywhere before its end does not decode, and the free pass
// releases whatever the decode had allocated by then.
TEST(OplogArms, EveryStrictPrefixFailsAndFreesClean) {
    for (const auto& info : qib_oplog_ops) {
        SCOPED_TRACE(testing::Message() << info.record << " (code " << info.op << ")");
        gen g(static_cast<std::uint32_t>(info.op));
        qib_oplog_data_t d;
        oplog_values::fill(&d, info.op, g, {});
        bytes whole;
        ASSERT_TRUE(oplog_values::encode(&d, &whole));
        oplog_values::release(&d);
        for (std::size_t cut = 0; cut < whole.size(); ++cut) {
            const bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            qib_oplog_data_t back;
            EXPECT_FALSE(oplog_values::decode(part, &back, (cut & 1) != 0)) << "cut at " << cut;
            // Before the code is read the payload has none, which frees nothing
            // and fails.
            EXPECT_EQ(oplog_values::release(&back), cut >= 4) << "cut at " << cut;
        }
    }
}

// Codes 0, 66, 67, 69, 70, 86, 91, 97, 99, 107, 122, 123, 124, 158, 208,
// 212 and everything above 218 carry no record.
TEST(OplogArms, CodesWithoutRecordFailInEveryPass) {
    const std::set<qib_oplog_op_t> none = {0,  66,  67,  69,  70,  86,  91,  97,
                                           99, 107, 122, 123, 124, 158, 208, 212};
    std::set<qib_oplog_op_t> listed;
    for (const auto& info : qib_oplog_ops) listed.insert(info.op);
    for (qib_oplog_op_t op = 0; op <= 218; ++op) {
        EXPECT_EQ(listed.count(op) == 0, none.count(op) == 1) << "code " << op;
    }
    for (qib_oplog_op_t op : {0,   66,  67,  69,  70,  86,  91,  97,  99,   107,
                              122, 123, 124, 158, 208, 212, 219, 220, 1000, -1}) {
        SCOPED_TRACE(testing::Message() << "code " << op);
        EXPECT_EQ(qib_oplog_op_info(op), nullptr);
        qib_oplog_data_t d{};
        d.op = op;
        bytes wire;
        EXPECT_FALSE(oplog_values::encode(&d, &wire));
        EXPECT_EQ(wire.size(), 4u) << "only the code is written";
        // The code, then zero words that any record would read as empty.
        bytes in(64, 0);
        in[0] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(op) >> 24);
        in[1] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(op) >> 16);
        in[2] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(op) >> 8);
        in[3] = static_cast<std::uint8_t>(op);
        u_int used = 0;
        qib_oplog_data_t back;
        EXPECT_FALSE(oplog_values::decode(in, &back, false, &used));
        EXPECT_EQ(used, 4u) << "the union is not read";
        EXPECT_FALSE(oplog_values::release(&back));
        qib_oplog_union_t u{};
        XDR x{};
        x.x_op = XDR_FREE;
        EXPECT_FALSE(xdr_qib_oplog_union_u(&x, &u, op));
    }
}

// The code table: ascending, each code's entry found by its code, each
// record named after the union member the code selects.
TEST(OplogArms, CodeTableIsOrderedAndFindsEveryCode) {
    qib_oplog_op_t last = 0;
    for (const auto& info : qib_oplog_ops) {
        EXPECT_GT(info.op, last);
        last = info.op;
        EXPECT_EQ(qib_oplog_op_info(info.op), &info);
        EXPECT_EQ((info.name == nullptr), (info.op >= 58 && info.op <= 62) || info.op == 65)
            << info.op;
    }
    EXPECT_EQ(last, QIB_OPLOG_OP_LAST);
    EXPECT_STREQ(qib_oplog_op_info(31)->record, "qib_oplog_mkelem_v2_t");
    EXPECT_STREQ(qib_oplog_op_info(31)->revision, "V2");
    EXPECT_STREQ(qib_oplog_op_info(64)->revision, "V3BL4");
    EXPECT_STREQ(qib_oplog_op_info(105)->record, "qib_oplog_rmtype_t");
    EXPECT_STREQ(qib_oplog_op_info(105)->name, "rmsttype");
    EXPECT_STREQ(qib_oplog_op_info(79)->name, "restore complete");
    EXPECT_EQ(QIB_OPLOG_OP_MKELEM, 214);
    EXPECT_EQ(QIB_OPLOG_OP_CHECKIN_DO, 173);
}

TEST(OplogArms, ModuleEntryPoints) {
    int cookie = 7;
    EXPECT_EQ(qib_xdr_makeprocs(&cookie), &cookie);
    EXPECT_EQ(qib_xdr_freeprocs(&cookie), &cookie);
    // The null procedure's argument: a word whose low byte must be 0.
    for (std::uint32_t w : {0x00000100u, 0x00000101u}) {
        bytes in = {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
                    static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
        XDR x;
        xdrmem_create(&x, reinterpret_cast<char*>(in.data()), 4, XDR_DECODE);
        std::int32_t v = 0;
        EXPECT_EQ(xdr_qib_program_null_V1_over(&x, &v) != 0, (w & 0xFF) == 0);
        xdr_destroy(&x);
    }
    char buf[4];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    std::int32_t r = -2;
    EXPECT_TRUE(xdr_qib_program_null_V1_back(&x, &r));
    EXPECT_EQ(XDR_GETPOS(&x), 4u);
    xdr_destroy(&x);
}

}  // namespace
