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

template <class T>
bytes ours(bool_t (*proc)(XDR*, T*), T* v) {
    bytes buf(1 << 16);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    EXPECT_TRUE(proc(&x, v));
    buf.resize(XDR_GETPOS(&x));
    xdr_destroy(&x);
    return buf;
}

// The generated decoder reads all of in; then the generated encoder's bytes.
template <class G>
bytes generated(xdrproc_t proc, const bytes& in) {
    bytes buf(in);
    G g;
    std::memset(static_cast<void*>(&g), 0, sizeof g);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    const bool read = proc(&x, &g) != 0 && XDR_GETPOS(&x) == in.size();
    xdr_destroy(&x);
    EXPECT_TRUE(read);
    bytes out(in.size() + 64);
    XDR y;
    xdrmem_create(&y, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    EXPECT_TRUE(proc(&y, &g));
    out.resize(XDR_GETPOS(&y));
    xdr_destroy(&y);
    xdr_free(proc, reinterpret_cast<char*>(&g));
    return out;
}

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
    EXPECT_EQ(ours(proc, &v), in);
    xdr_free(reinterpret_cast<xdrproc_t>(proc), reinterpret_cast<char*>(&v));
}

template <class G, class T>
void same(xdrproc_t gproc, bool_t (*proc)(XDR*, T*), T* v) {
    const bytes mine = ours(proc, v);
    EXPECT_EQ(generated<G>(gproc, mine), mine);
    ours_read_back(proc, mine);
}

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
    std::string longer(4093, 'q');
    qibsvr_rename_container_req_t r{hdr(), const_cast<char*>(""), longer.data()};
    same<rg::rg_rename_req>(reinterpret_cast<xdrproc_t>(rg::xdr_rg_rename_req),
                            xdr_qibsvr_rename_container_req_t, &r);
    for (char* name : {static_cast<char*>(nullptr), const_cast<char*>("acl5")}) {
        qibsvr_feature_check_req_t f{hdr(), name, -1};
        same<rg::rg_feature_req>(reinterpret_cast<xdrproc_t>(rg::xdr_rg_feature_req),
                                 xdr_qibsvr_feature_check_req_t, &f);
    }
    qibsvr_make_container_permanent_v8_req_t m{hdr(), const_cast<char*>("s/p/tmp_1.1"),
                                               const_cast<char*>("s/p/15/3d/x"), TRUE, 0, 1024};
    same<rg::rg_mkperm_v8_req>(reinterpret_cast<xdrproc_t>(rg::xdr_rg_mkperm_v8_req),
                               xdr_qibsvr_make_container_permanent_v8_req_t, &m);
    for (tbs_status_t st : {0, 1067}) {
        qibsvr_create_container_reply_t cc{{2, st}, 5, const_cast<char*>("s/p/a")};
        same<rg::rg_create_reply>(reinterpret_cast<xdrproc_t>(rg::xdr_rg_create_reply),
                                  xdr_qibsvr_create_container_reply_t, &cc);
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

}  // namespace
