// The storage-pool records against the routines rpcgen generates from a
// standard XDR description written from the same wire table (qibsvr.x):
// what our routines encode, the generated ones read to its end and write
// back byte for byte, and the other way round.
#include <rpc/rpc.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qib/xdr_qibsvr.h"

namespace rg {
#include "qibsvr_rpcgen.h"
}

namespace {

using bytes = std::vector<char>;

// Encodes *v through a memory stream and returns just the bytes written. A failed encode is
// reported but does not stop the test, because a function that returns a value cannot use ASSERT,
// so the caller may then go on with a partial record.
template <class T>
bytes ours(bool_t (*proc)(XDR*, T*), T* v) {
    // 65,536 bytes leave ample room. The rename request with the 4,093-byte path needs 24 for the
    // header, 4 for the empty path and 4 + 4,096 for the long one, 4,128 in all.
    bytes buf(1 << 16);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    EXPECT_TRUE(proc(&x, v));
    // The position is the count of bytes encoded and has to be taken before the stream is
    // destroyed.
    buf.resize(XDR_GETPOS(&x));
    xdr_destroy(&x);
    return buf;
}

// The generated routines read our bytes into the fields the description
// names, with the values we wrote: a swap of two fields of the same width,
// which a byte round trip cannot see, fails here.
template <class G>
G read_generated(xdrproc_t proc, const bytes& in) {
    // xdrmem_create wants a writable char pointer even for decoding, so the const input is copied.
    bytes buf(in);
    G g;
    // XDR string and pointer decoders allocate when the target pointer is null and otherwise write
    // through it, so the record must start zeroed.
    std::memset(static_cast<void*>(&g), 0, sizeof g);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    EXPECT_TRUE(proc(&x, &g));
    // Success alone is not enough: a description shorter than our record would decode happily and
    // leave bytes unread.
    EXPECT_EQ(XDR_GETPOS(&x), in.size());
    xdr_destroy(&x);
    // The copy is shallow, so strings allocated by the decoder now belong to the caller, who must
    // pass the record to xdr_free once done with them.
    return g;
}

// The generated decoder reads all of in; then the generated encoder's bytes.
template <class G>
bytes generated(xdrproc_t proc, const bytes& in) {
    G g = read_generated<G>(proc, in);
    // The 64 spare bytes let an encoder that writes somewhat too much finish, so the surplus shows
    // up in the comparison of the bytes.
    bytes out(in.size() + 64);
    XDR y;
    xdrmem_create(&y, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    EXPECT_TRUE(proc(&y, &g));
    out.resize(XDR_GETPOS(&y));
    xdr_destroy(&y);
    // Freed after the encode, which still reads the strings the decoder allocated.
    xdr_free(proc, reinterpret_cast<char*>(&g));
    return out;
}

// Decodes with our routine, checks that all the input was consumed, then encodes the decoded
// record again and expects the same bytes.
template <class T>
void ours_read_back(bool_t (*proc)(XDR*, T*), const bytes& in) {
    bytes buf(in);
    T v;
    std::memset(static_cast<void*>(&v), 0, sizeof v);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    EXPECT_TRUE(proc(&x, &v));
    EXPECT_EQ(XDR_GETPOS(&x), in.size());
    xdr_destroy(&x);
    // This has to come before xdr_free, since v's strings are read once more here.
    EXPECT_EQ(ours(proc, &v), in);
    xdr_free(reinterpret_cast<xdrproc_t>(proc), reinterpret_cast<char*>(&v));
}

// Our encoding is the common reference: the generated pair must reproduce it, then our own decoder
// must. G appears in no parameter type, so callers name it, while T is deduced from the record.
template <class G, class T>
void same(xdrproc_t gproc, bool_t (*proc)(XDR*, T*), T* v) {
    const bytes mine = ours(proc, v);
    EXPECT_EQ(generated<G>(gproc, mine), mine);
    ours_read_back(proc, mine);
}

// The values use the sign bit of both words. The uuid bytes are sixteen different values: 3, 20,
// 37 and so on, the last being 15 * 17 + 3 = 258, cut to 2.
qibsvr_hdr_req_t hdr() {
    qibsvr_hdr_req_t h{};
    h.stamp = -77;
    h.seq = 0xfffffffe;
    for (int i = 0; i < 16; ++i) reinterpret_cast<unsigned char*>(&h.uuid)[i] =
        static_cast<unsigned char>(i * 17 + 3);
    return h;
}

TEST(QibsvrRpcgen, RecordsMatchTheGeneratedRoutines) {
    qibsvr_contact_req_t c{hdr(), 5};
    same<rg::rg_contact_req>(reinterpret_cast<xdrproc_t>(rg::xdr_rg_contact_req),
                             xdr_qibsvr_contact_req_t, &c);
    qibsvr_contact_reply_t cr{{1, 1007}, 4, hdr().uuid};
    same<rg::rg_contact_reply>(reinterpret_cast<xdrproc_t>(rg::xdr_rg_contact_reply),
                               xdr_qibsvr_contact_reply_t, &cr);
    // 4,093 bytes need three bytes of padding to reach 4,096, the longest padding XDR uses. The
    // empty path beside it covers a length word with nothing after it.
    std::string longer(4093, 'q');
    qibsvr_rename_container_req_t r{hdr(), const_cast<char*>(""), longer.data()};
    same<rg::rg_rename_req>(reinterpret_cast<xdrproc_t>(rg::xdr_rg_rename_req),
                            xdr_qibsvr_rename_container_req_t, &r);
    // Runs both forms of an optional text, the absent one and the present one.
    for (char* name : {static_cast<char*>(nullptr), const_cast<char*>("acl5")}) {
        qibsvr_feature_check_req_t f{hdr(), name, -1};
        same<rg::rg_feature_req>(reinterpret_cast<xdrproc_t>(rg::xdr_rg_feature_req),
                                 xdr_qibsvr_feature_check_req_t, &f);
    }
    qibsvr_make_container_permanent_v8_req_t m{hdr(), const_cast<char*>("s/p/tmp_1.1"),
                                               const_cast<char*>("s/p/15/3d/x"), TRUE, 0, 1024};
    same<rg::rg_mkperm_v8_req>(reinterpret_cast<xdrproc_t>(rg::xdr_rg_mkperm_v8_req),
                               xdr_qibsvr_make_container_permanent_v8_req_t, &m);
    // Status 0 sends the body and 1067 takes the failure arm, so each reply is compared in both
    // forms, with the same body fields filled in.
    for (tbs_status_t st : {0, 1067}) {
        qibsvr_create_container_reply_t cc{{2, st}, 5, const_cast<char*>("s/p/a")};
        same<rg::rg_create_reply>(reinterpret_cast<xdrproc_t>(rg::xdr_rg_create_reply),
                                  xdr_qibsvr_create_container_reply_t, &cc);
        // The size has different halves, 0x80000001 and 2, with the top bit set, so exchanged
        // words or a sign extended from the low half would alter it.
        qibsvr_make_container_permanent_reply_t mp{{3, st}, 1, const_cast<char*>("y"),
                                                   0x8000000100000002ull, {-1, 7}};
        same<rg::rg_mkperm_reply>(reinterpret_cast<xdrproc_t>(rg::xdr_rg_mkperm_reply),
                                  xdr_qibsvr_make_container_permanent_reply_t, &mp);
        for (char* report : {static_cast<char*>(nullptr), const_cast<char*>("differs")}) {
            qibsvr_check_container_protections_reply_t ck{{4, st}, 2, 1, report};
            same<rg::rg_check_reply>(reinterpret_cast<xdrproc_t>(rg::xdr_rg_check_reply),
                                     xdr_qibsvr_check_container_protections_reply_t, &ck);
        }
        qibsvr_protect_container_list_reply_t l{{5, st}, 49};
        same<rg::rg_list_reply>(reinterpret_cast<xdrproc_t>(rg::xdr_rg_list_reply),
                                xdr_qibsvr_protect_container_list_reply_t, &l);
    }
}

TEST(QibsvrRpcgen, GeneratedRoutinesReadOurFieldsInPlace) {
    qibsvr_contact_req_t c{hdr(), 5};
    auto gc = read_generated<rg::rg_contact_req>(
        reinterpret_cast<xdrproc_t>(rg::xdr_rg_contact_req), ours(xdr_qibsvr_contact_req_t, &c));
    EXPECT_EQ(gc.hdr.stamp, -77);
    EXPECT_EQ(gc.hdr.seq, 0xfffffffeu);
    EXPECT_EQ(gc.vers, 5u);

    // Unlike the round trip above, reserved is 9 and not 0: with unique 1 and size 1024 the three
    // neighbouring words all differ, so an exchange is visible.
    qibsvr_make_container_permanent_v8_req_t m{hdr(), const_cast<char*>("s/p/tmp_1.1"),
                                               const_cast<char*>("s/p/15/3d/x"), TRUE, 9, 1024};
    auto gm = read_generated<rg::rg_mkperm_v8_req>(
        reinterpret_cast<xdrproc_t>(rg::xdr_rg_mkperm_v8_req),
        ours(xdr_qibsvr_make_container_permanent_v8_req_t, &m));
    EXPECT_STREQ(gm.tmp_path, "s/p/tmp_1.1");
    EXPECT_STREQ(gm.new_path, "s/p/15/3d/x");
    EXPECT_EQ(gm.unique, TRUE);
    EXPECT_EQ(gm.reserved, 9u);
    EXPECT_EQ(gm.size, 1024u);
    xdr_free(reinterpret_cast<xdrproc_t>(rg::xdr_rg_mkperm_v8_req), reinterpret_cast<char*>(&gm));

    qibsvr_make_container_permanent_reply_t mp{{3, 0}, 1, const_cast<char*>("y"),
                                               0x8000000100000002ull, {-1, 7}};
    auto gp = read_generated<rg::rg_mkperm_reply>(
        reinterpret_cast<xdrproc_t>(rg::xdr_rg_mkperm_reply),
        ours(xdr_qibsvr_make_container_permanent_reply_t, &mp));
    EXPECT_EQ(gp.seq, 3u);
    EXPECT_EQ(gp.body.status, 0);
    // A reference into the union's success arm, meaningful because the status is 0. Its path is
    // gone after the xdr_free below, so the checks come first.
    const rg::rg_mkperm_ok& ok = gp.body.rg_mkperm_body_u.ok;
    EXPECT_EQ(ok.length, 1u);
    EXPECT_STREQ(ok.path, "y");
    EXPECT_EQ(ok.size, 0x8000000100000002ull);
    EXPECT_EQ(ok.time.sec, -1);
    EXPECT_EQ(ok.time.usec, 7);
    xdr_free(reinterpret_cast<xdrproc_t>(rg::xdr_rg_mkperm_reply), reinterpret_cast<char*>(&gp));

    char report[] = "differs";
    qibsvr_check_container_protections_reply_t ck{{4, 0}, 2, 1, report};
    auto gk = read_generated<rg::rg_check_reply>(
        reinterpret_cast<xdrproc_t>(rg::xdr_rg_check_reply),
        ours(xdr_qibsvr_check_container_protections_reply_t, &ck));
    EXPECT_EQ(gk.body.rg_check_body_u.ok.flags, 2u);
    EXPECT_EQ(gk.body.rg_check_body_u.ok.truncated, 1);
    // The optional report is a pointer to a string pointer, so it must be known to be non-null
    // before the next line dereferences it.
    ASSERT_NE(gk.body.rg_check_body_u.ok.report, nullptr);
    EXPECT_STREQ(*gk.body.rg_check_body_u.ok.report, "differs");
    xdr_free(reinterpret_cast<xdrproc_t>(rg::xdr_rg_check_reply), reinterpret_cast<char*>(&gk));

    // A failing status is used on purpose: the index sits beside the status, not in a success arm,
    // and must still arrive.
    qibsvr_protect_container_list_reply_t l{{5, 1112}, 49};
    auto gl = read_generated<rg::rg_list_reply>(
        reinterpret_cast<xdrproc_t>(rg::xdr_rg_list_reply),
        ours(xdr_qibsvr_protect_container_list_reply_t, &l));
    EXPECT_EQ(gl.seq, 5u);
    EXPECT_EQ(gl.status, 1112);
    EXPECT_EQ(gl.index, 49);

    qibsvr_create_container_reply_t cc{{2, 0}, 5, const_cast<char*>("s/p/a")};
    auto gcc = read_generated<rg::rg_create_reply>(
        reinterpret_cast<xdrproc_t>(rg::xdr_rg_create_reply),
        ours(xdr_qibsvr_create_container_reply_t, &cc));
    EXPECT_EQ(gcc.body.rg_create_body_u.ok.length, 5u);
    EXPECT_STREQ(gcc.body.rg_create_body_u.ok.path, "s/p/a");
    xdr_free(reinterpret_cast<xdrproc_t>(rg::xdr_rg_create_reply), reinterpret_cast<char*>(&gcc));
}

}  // namespace
