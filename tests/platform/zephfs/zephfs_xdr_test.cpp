// The records of the file-transfer programs against bytes written by hand:
// headers, the contact's version and mode, paths as counted texts, and the
// file status present only after a status of 0.  The uuid and the file
// status are the common types' own codings, taken from their routines.
#include <gtest/gtest.h>

#include <rpc/rpc.h>

#include <cstring>
#include <string>

#include "tbs/xdr_common.h"
#include "zephfs/zephfs_proto.h"

namespace {

std::string w(std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    return std::string(b, 4);
}

template <class T>
std::string encode(bool_t (*proc)(XDR*, T*), T* rec) {
    char buf[2048];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_TRUE(proc(&x, rec));
    const std::string out(buf, xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

// Decodes bytes into rec: whether the routine took them, and how many it
// read.
template <class T>
bool decode(bool_t (*proc)(XDR*, T*), const std::string& bytes, T* rec, u_int* used = nullptr) {
    std::string copy = bytes;
    XDR x;
    xdrmem_create(&x, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
    const bool ok = proc(&x, rec) != 0;
    if (used != nullptr) *used = xdr_getpos(&x);
    xdr_destroy(&x);
    return ok;
}

tbs_uuid_t sample_uuid() {
    tbs_uuid_t u{};
    auto* p = reinterpret_cast<std::uint8_t*>(&u);
    for (std::size_t i = 0; i < sizeof u; ++i) p[i] = static_cast<std::uint8_t>(0x10 + i);
    return u;
}

tbs_fstat_db_t sample_fstat() {
    tbs_fstat_db_t f{};
    f.kind = 1;
    f.mode = 0444;
    f.nlink = 1;
    f.size = (std::int64_t{1} << 32) + 7;
    f.times[2] = {1700000000, 5};
    return f;
}

const std::string hdr_req = w(0x5E000001) + w(9);  // stamp, transfer id
const std::string hdr_reply_ok = w(9) + w(0);      // transfer id, status

TEST(ZephfsXdr, RequestsByteForByte) {
    tbs_uuid_t u = sample_uuid();
    const std::string uuid_bytes = encode(xdr_tbs_uuid_t, &u);
    ASSERT_EQ(uuid_bytes.size(), 16u);
    tbs_fstat_db_t fs = sample_fstat();
    const std::string fstat_bytes = encode(xdr_tbs_fstat_db_t, &fs);

    zephfs_null_req_t nul{{0x5E000001, 9}};
    EXPECT_EQ(encode(xdr_zephfs_null_req_t, &nul), hdr_req);

    zephfs_contact_req_t contact{{0x5E000001, 9}, 3, u};
    EXPECT_EQ(encode(xdr_zephfs_contact_req_t, &contact), hdr_req + w(3) + uuid_bytes);

    char path[] = "s/ab";
    zephfs_retrieve_req_t retrieve{{0x5E000001, 9}, path};
    EXPECT_EQ(encode(xdr_zephfs_retrieve_req_t, &retrieve), hdr_req + w(4) + "s/ab");

    char path5[] = "s/abc";  // five bytes and three of padding
    zephfs_store_req_t store{{0x5E000001, 9}, path5, fs};
    EXPECT_EQ(encode(xdr_zephfs_store_req_t, &store),
              hdr_req + w(5) + std::string("s/abc\0\0\0", 8) + fstat_bytes);

    zephfs_get_fstat_req_t get{{0x5E000001, 9}, 1, path};
    EXPECT_EQ(encode(xdr_zephfs_get_fstat_req_t, &get), hdr_req + w(1) + w(4) + "s/ab");
}

TEST(ZephfsXdr, RepliesByteForByte) {
    tbs_fstat_db_t fs = sample_fstat();
    const std::string fstat_bytes = encode(xdr_tbs_fstat_db_t, &fs);

    // The mode follows the version only when that is not 1.
    zephfs_contact_reply_t c3{{9, 0}, 3, 1};
    EXPECT_EQ(encode(xdr_zephfs_contact_reply_t, &c3), hdr_reply_ok + w(3) + w(1));
    zephfs_contact_reply_t c3u{{9, 1017}, 3, 3};
    EXPECT_EQ(encode(xdr_zephfs_contact_reply_t, &c3u), w(9) + w(1017) + w(3) + w(3));
    zephfs_contact_reply_t c1{{9, 0}, 1, 7};
    EXPECT_EQ(encode(xdr_zephfs_contact_reply_t, &c1), hdr_reply_ok + w(1));

    // The file status only after a status of 0.
    zephfs_retrieve_reply_t r{{9, 0}, fs};
    EXPECT_EQ(encode(xdr_zephfs_retrieve_reply_t, &r), hdr_reply_ok + fstat_bytes);
    zephfs_retrieve_reply_t busy{{9, 1033}, fs};
    EXPECT_EQ(encode(xdr_zephfs_retrieve_reply_t, &busy), w(9) + w(1033));
    zephfs_get_fstat_reply_t g{{9, 0}, fs};
    EXPECT_EQ(encode(xdr_zephfs_get_fstat_reply_t, &g), hdr_reply_ok + fstat_bytes);
    zephfs_get_fstat_reply_t missing{{9, 1052}, fs};
    EXPECT_EQ(encode(xdr_zephfs_get_fstat_reply_t, &missing), w(9) + w(1052));

    zephfs_store_reply_t s{{9, 1063}};
    EXPECT_EQ(encode(xdr_zephfs_store_reply_t, &s), w(9) + w(1063));
}

TEST(ZephfsXdr, DecodingHandWrittenBytes) {
    tbs_fstat_db_t fs = sample_fstat();
    const std::string fstat_bytes = encode(xdr_tbs_fstat_db_t, &fs);

    zephfs_contact_reply_t c{};
    u_int used = 0;
    ASSERT_TRUE(decode(xdr_zephfs_contact_reply_t, w(9) + w(0) + w(3) + w(3), &c, &used));
    EXPECT_EQ(used, 16u);
    EXPECT_EQ(c.hdr.xfer_id, 9u);
    EXPECT_EQ(c.version, 3u);
    EXPECT_EQ(c.mode, 3u);
    // A version-1 server sends no mode word: the decoder reads none.
    c = {};
    ASSERT_TRUE(decode(xdr_zephfs_contact_reply_t, w(9) + w(0) + w(1) + w(99), &c, &used));
    EXPECT_EQ(used, 12u);
    EXPECT_EQ(c.mode, 0u);

    zephfs_retrieve_reply_t r{};
    ASSERT_TRUE(decode(xdr_zephfs_retrieve_reply_t, hdr_reply_ok + fstat_bytes, &r));
    EXPECT_EQ(r.fstat.size, fs.size);
    EXPECT_EQ(r.fstat.mode, 0444u);
    EXPECT_EQ(r.fstat.times[2].tv_sec, 1700000000);
    // A refusal carries no status record, and none is read.
    r = {};
    ASSERT_TRUE(decode(xdr_zephfs_retrieve_reply_t, w(9) + w(1033), &r, &used));
    EXPECT_EQ(used, 8u);
    EXPECT_EQ(r.hdr.status, 1033);
    EXPECT_EQ(r.fstat.size, 0);
    // A status of 0 whose record is cut short is refused.
    r = {};
    EXPECT_FALSE(decode(xdr_zephfs_retrieve_reply_t, hdr_reply_ok + fstat_bytes.substr(0, 20), &r));

    zephfs_get_fstat_req_t g{};
    ASSERT_TRUE(decode(xdr_zephfs_get_fstat_req_t, hdr_req + w(0) + w(3) + std::string("a/b\0", 4),
                       &g));
    EXPECT_EQ(g.hdr.stamp, 0x5E000001);
    EXPECT_EQ(g.hdr.xfer_id, 9u);
    EXPECT_EQ(g.flag, 0);
    ASSERT_NE(g.path, nullptr);
    EXPECT_STREQ(g.path, "a/b");
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_zephfs_get_fstat_req_t), reinterpret_cast<char*>(&g));
}

// Paths are bounded: 1023 bytes pass, 1024 are refused both ways.
TEST(ZephfsXdr, PathLengthBound) {
    std::string longest(ZEPHFS_PNAME_MAX, 'p');
    std::string over(ZEPHFS_PNAME_MAX + 1, 'p');
    zephfs_retrieve_req_t ok{{1, 1}, longest.data()};
    char buf[2048];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_TRUE(xdr_zephfs_retrieve_req_t(&x, &ok));
    xdr_destroy(&x);
    zephfs_retrieve_req_t bad{{1, 1}, over.data()};
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_FALSE(xdr_zephfs_retrieve_req_t(&x, &bad));
    xdr_destroy(&x);

    zephfs_retrieve_req_t in{};
    EXPECT_FALSE(decode(xdr_zephfs_retrieve_req_t, hdr_req + w(1024) + over, &in));
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_zephfs_retrieve_req_t), reinterpret_cast<char*>(&in));
    in = {};
    ASSERT_TRUE(decode(xdr_zephfs_retrieve_req_t, hdr_req + w(1023) + longest + '\0', &in));
    EXPECT_EQ(std::strlen(in.path), 1023u);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_zephfs_retrieve_req_t), reinterpret_cast<char*>(&in));
}

}  // namespace
