// Record-marking stream over an in-memory byte pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "ks/rpc_xdrrec.h"

namespace {

// Runs the record-marking stream against an in-memory pipe. What the stream sends is kept in
// writes, one entry for each call of do_write, so a test can count the flushes; what it receives
// is taken from the front of in. The pipe's address is the handle given to ks_xdrrec_create, which
// the stream passes back to do_read and do_write. Sending tests go through put_record, while
// receiving tests queue big-endian words with feed and then ask for a record. max_read caps a
// single read, so data can be handed over in small pieces.
struct pipe_io {
    std::vector<std::vector<char>> writes;
    std::deque<char> in;
    size_t max_read = 1 << 20;
};

int do_write(void* h, void* buf, int len) {
    auto* p = static_cast<pipe_io*>(h);
    p->writes.emplace_back(static_cast<char*>(buf), static_cast<char*>(buf) + len);
    return len;
}
// Gives the smallest of the length asked for, the bytes queued and max_read. An empty pipe gives 0
// and leaves buf alone.
int do_read(void* h, void* buf, int len) {
    auto* p = static_cast<pipe_io*>(h);
    const size_t n = std::min({static_cast<size_t>(len), p->in.size(), p->max_read});
    if (n == 0) return 0;
    std::copy_n(p->in.begin(), n, static_cast<char*>(buf));
    p->in.erase(p->in.begin(), p->in.begin() + static_cast<long>(n));
    return static_cast<int>(n);
}

uint32_t be(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

// With sendnow false the finished record may stay in the stream's buffer. A failed ASSERT leaves
// only this helper, so the calling test goes on.
void put_record(XDR* x, u_int bytes, bool sendnow) {
    x->x_op = XDR_ENCODE;
    std::vector<char> data(bytes, 'a');
    ASSERT_TRUE(XDR_PUTBYTES(x, data.data(), bytes));
    ASSERT_TRUE(ks_xdrrec_endofrecord(x, sendnow));
}

TEST(RecordStream, BatchingAndFragments) {
    pipe_io io;
    XDR x;
    ks_xdrrec_create(&x, 0, 0, &io, do_read, do_write);
    put_record(&x, 12, false);
    put_record(&x, 12, false);
    // Two finished records are still buffered. The third flushes all of them in one write of 3 *
    // (4 + 12) = 48 bytes, with a header every 16 bytes: the last-fragment bit plus the length 12.
    EXPECT_TRUE(io.writes.empty());
    put_record(&x, 12, true);
    ASSERT_EQ(io.writes.size(), 1u);
    ASSERT_EQ(io.writes[0].size(), 48u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(be(io.writes[0].data() + 16 * i), 0x8000000Cu);
    io.writes.clear();
    for (int i = 0; i < 3; ++i) put_record(&x, 12, true);
    ASSERT_EQ(io.writes.size(), 3u);
    for (auto& w : io.writes) EXPECT_EQ(w.size(), 16u);
    XDR_DESTROY(&x);

    pipe_io big;
    // A send buffer of 8192 bytes holds a 4-byte header and 8188 bytes of data. The 20000 bytes
    // therefore leave as 8188, 8188 and 3624, and only the last header has the top bit.
    ks_xdrrec_create(&x, 8192, 0, &big, do_read, do_write);
    put_record(&x, 20000, true);
    ASSERT_EQ(big.writes.size(), 3u);
    EXPECT_EQ(be(big.writes[0].data()), 8188u);
    EXPECT_EQ(be(big.writes[1].data()), 8188u);
    EXPECT_EQ(be(big.writes[2].data()), 0x80000000u | (20000 - 2 * 8188));
    EXPECT_EQ(ks_xdrrec_getpos(&x), static_cast<u_int>(-1));
    EXPECT_FALSE(ks_xdrrec_setpos(&x, 0));
    XDR_DESTROY(&x);
    // 0 and 99 both give the default of 4000, while 101 is kept and rounded up to the next
    // multiple of four.
    EXPECT_EQ(ks_fix_buf_size(0), 4000u);
    EXPECT_EQ(ks_fix_buf_size(99), 4000u);
    EXPECT_EQ(ks_fix_buf_size(101), 104u);
}

void feed(pipe_io& io, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
        const uint32_t b = htonl(w);
        const char* p = reinterpret_cast<const char*>(&b);
        io.in.insert(io.in.end(), p, p + 4);
    }
}

TEST(RecordStream, BlockingReads) {
    pipe_io io;
    XDR x;
    ks_xdrrec_create(&x, 0, 0, &io, do_read, do_write);
    x.x_op = XDR_DECODE;
    // Two fragments, the value split across them, read one byte at a time.
    feed(io, {4, 7, 0x80000004u, 9});
    // The 16 queued bytes now take 16 reads, so each header and each value has to be put together
    // from four of them.
    io.max_read = 1;
    ASSERT_TRUE(ks_xdrrec_skiprecord(&x));
    long v = 0;
    ASSERT_TRUE(XDR_GETLONG(&x, &v));
    EXPECT_EQ(v, 7);
    ASSERT_TRUE(XDR_GETLONG(&x, &v));
    EXPECT_EQ(v, 9);
    EXPECT_FALSE(XDR_GETLONG(&x, &v));  // end of the record
    // An empty last fragment is a record; a zero header is refused, even
    // with a whole fragment behind it that would complete the record.
    feed(io, {0x80000000u});
    ASSERT_TRUE(ks_xdrrec_skiprecord(&x));
    EXPECT_FALSE(XDR_GETLONG(&x, &v));
    feed(io, {0, 0x80000004u, 7});
    // The skip itself succeeds; the refusal shows at the decode, which must not deliver the 7.
    ASSERT_TRUE(ks_xdrrec_skiprecord(&x));
    EXPECT_FALSE(XDR_GETLONG(&x, &v));
    XDR_DESTROY(&x);
}

TEST(RecordStream, NonBlockingGathering) {
    // Headers that end the connection, each followed by what would
    // otherwise make a whole record.
    const std::vector<uint32_t> dead_rows[] = {
        {0x80000000u | 101},  // over the maximum of 100
        {0, 0x80000004u, 7},  // a zero header
    };
    for (const std::vector<uint32_t>& words : dead_rows) {
        pipe_io io;
        XDR x;
        ks_xdrrec_create(&x, 0, 0, &io, do_read, do_write);
        __ks_xdrrec_setnonblock(&x, 100);
        for (uint32_t w : words) feed(io, {w});
        // The one-word row announces 101 bytes and gets them here; the other row already carries
        // its body.
        if (words.size() == 1) io.in.insert(io.in.end(), 101, 'z');
        enum ks_xprt_stat st = KS_XPRT_IDLE;
        EXPECT_FALSE(__ks_xdrrec_getrec(&x, &st, TRUE)) << words[0];
        EXPECT_EQ(st, KS_XPRT_DIED) << words[0];
        XDR_DESTROY(&x);
    }
    {
        pipe_io io;
        XDR x;
        ks_xdrrec_create(&x, 0, 0, &io, do_read, do_write);
        __ks_xdrrec_setnonblock(&x, 100);
        // Each fragment is below the maximum of 100, but 60 + 60 = 120 is not: the limit holds for
        // the whole record. The second header alone ends the connection, as its body is never
        // queued.
        feed(io, {60});
        io.in.insert(io.in.end(), 60, 'z');
        feed(io, {0x80000000u | 60});
        enum ks_xprt_stat st = KS_XPRT_IDLE;
        EXPECT_FALSE(__ks_xdrrec_getrec(&x, &st, TRUE));
        EXPECT_EQ(st, KS_XPRT_MOREREQS);
        EXPECT_FALSE(__ks_xdrrec_getrec(&x, &st, TRUE));
        EXPECT_EQ(st, KS_XPRT_DIED);
        XDR_DESTROY(&x);
    }
    {
        // Header first, the body later; two fragments complete only at the end.
        pipe_io io;
        XDR x;
        ks_xdrrec_create(&x, 0, 0, &io, do_read, do_write);
        // A maximum of 0 does not refuse the 4-byte fragments below, so it is not a limit of zero
        // bytes.
        __ks_xdrrec_setnonblock(&x, 0);
        feed(io, {4});
        enum ks_xprt_stat st = KS_XPRT_IDLE;
        EXPECT_FALSE(__ks_xdrrec_getrec(&x, &st, TRUE));
        EXPECT_EQ(st, KS_XPRT_IDLE);  // the body has not come yet: not dead
        // Completes the first fragment and brings the header of the second, so the record is still
        // four bytes short.
        feed(io, {5, 0x80000004u});
        EXPECT_FALSE(__ks_xdrrec_getrec(&x, &st, TRUE));
        EXPECT_EQ(st, KS_XPRT_MOREREQS);
        EXPECT_FALSE(__ks_xdrrec_getrec(&x, &st, TRUE));
        feed(io, {6});
        ASSERT_TRUE(__ks_xdrrec_getrec(&x, &st, TRUE));
        x.x_op = XDR_DECODE;
        long v;
        ASSERT_TRUE(XDR_GETLONG(&x, &v));
        EXPECT_EQ(v, 5);
        ASSERT_TRUE(XDR_GETLONG(&x, &v));
        EXPECT_EQ(v, 6);
        EXPECT_TRUE(ks_xdrrec_eof(&x));
        XDR_DESTROY(&x);
    }
}

}  // namespace
