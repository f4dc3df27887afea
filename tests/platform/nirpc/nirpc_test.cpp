// The duplicate-request cache: a retransmission answered from the saved
// reply, one still being served unanswered, keys by caller, credentials and
// sequence number, and the bounds by count and age.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nirpc/nirpc.h"

namespace {

std::int64_t now = 1000;
std::int64_t test_clock() {
    return now;
}

struct caller {
    ks_svcxprt xprt{};
    char addr[8];
    char cred[8];
    ks_svc_req rq{};
    caller(char who, char cred_byte, rpcproc_t proc = 17) {
        std::memset(addr, who, sizeof addr);
        std::memset(cred, cred_byte, sizeof cred);
        xprt.xp_rtaddr.buf = addr;
        xprt.xp_rtaddr.len = sizeof addr;
        rq.rq_xprt = &xprt;
        rq.rq_proc = proc;
        rq.rq_cred.oa_flavor = 1;
        rq.rq_cred.oa_base = cred;
        rq.rq_cred.oa_length = sizeof cred;
    }
};

xdrproc_t xint() {
    return reinterpret_cast<xdrproc_t>(xdr_int);
}

class Nirpc : public ::testing::Test {
protected:
    void SetUp() override {
        nirpc_clear();
        now = 1000;
        nirpc_set_clock_for_test(test_clock);
    }
    void TearDown() override { nirpc_set_clock_for_test(nullptr); }
};

TEST_F(Nirpc, RetransmissionsAnsweredOnceServed) {
    caller a('a', 'x');
    int reply = 0;
    EXPECT_EQ(nirpc_fetch(&a.rq, 5, 1, xint(), &reply), NIRPC_NEW);
    EXPECT_EQ(nirpc_fetch(&a.rq, 5, 1, xint(), &reply), NIRPC_IN_PROGRESS);
    int served = 42;
    nirpc_save(&a.rq, 5, 1, xint(), &served);
    EXPECT_EQ(nirpc_fetch(&a.rq, 5, 1, xint(), &reply), NIRPC_IN_PROGRESS);
    nirpc_set_finish(&a.rq, 5, 1);
    EXPECT_EQ(nirpc_fetch(&a.rq, 5, 1, xint(), &reply), NIRPC_ANSWERED);
    EXPECT_EQ(reply, 42);
    // Another sequence number, stamp, caller, credentials or procedure is
    // a new request.
    caller b('b', 'x'), c('a', 'y'), d('a', 'x', 18);
    EXPECT_EQ(nirpc_fetch(&a.rq, 5, 2, xint(), &reply), NIRPC_NEW);
    EXPECT_EQ(nirpc_fetch(&a.rq, 6, 1, xint(), &reply), NIRPC_NEW);
    EXPECT_EQ(nirpc_fetch(&b.rq, 5, 1, xint(), &reply), NIRPC_NEW);
    EXPECT_EQ(nirpc_fetch(&c.rq, 5, 1, xint(), &reply), NIRPC_NEW);
    EXPECT_EQ(nirpc_fetch(&d.rq, 5, 1, xint(), &reply), NIRPC_NEW);
    EXPECT_EQ(nirpc_fetch(nullptr, 5, 1, xint(), &reply), NIRPC_FAILED);
}

// The same address and port over the other transport is another socket,
// perhaps another user's: never answered with the first one's reply.
TEST_F(Nirpc, TransportIsPartOfTheCaller) {
    caller udp('a', 'x'), tcp('a', 'x');
    udp.xprt.xp_netid = const_cast<char*>("udp");
    tcp.xprt.xp_netid = const_cast<char*>("tcp");
    int reply = 0, served = 42;
    ASSERT_EQ(nirpc_fetch(&udp.rq, 5, 1, xint(), &reply), NIRPC_NEW);
    nirpc_save(&udp.rq, 5, 1, xint(), &served);
    nirpc_set_finish(&udp.rq, 5, 1);
    EXPECT_EQ(nirpc_fetch(&tcp.rq, 5, 1, xint(), &reply), NIRPC_NEW);
    EXPECT_EQ(reply, 0);
    EXPECT_EQ(nirpc_fetch(&udp.rq, 5, 1, xint(), &reply), NIRPC_ANSWERED);
    EXPECT_EQ(reply, 42);
}

TEST_F(Nirpc, BoundedByCountAndAge) {
    caller a('a', 'x');
    int v = 1;
    for (std::uint32_t s = 0; s < NIRPC_MAX_ENTRIES + 10; ++s) {
        EXPECT_EQ(nirpc_fetch(&a.rq, 1, s, xint(), &v), NIRPC_NEW);
        nirpc_save(&a.rq, 1, s, xint(), &v);
        nirpc_set_finish(&a.rq, 1, s);
    }
    EXPECT_EQ(nirpc_entries(), NIRPC_MAX_ENTRIES);
    // The oldest went first.
    EXPECT_EQ(nirpc_fetch(&a.rq, 1, 0, xint(), &v), NIRPC_NEW);
    EXPECT_EQ(nirpc_fetch(&a.rq, 1, NIRPC_MAX_ENTRIES + 9, xint(), &v), NIRPC_ANSWERED);
    now += NIRPC_MAX_AGE + 1;
    EXPECT_EQ(nirpc_fetch(&a.rq, 1, NIRPC_MAX_ENTRIES + 9, xint(), &v), NIRPC_NEW);
    EXPECT_EQ(nirpc_entries(), 1u);
}

}  // namespace
