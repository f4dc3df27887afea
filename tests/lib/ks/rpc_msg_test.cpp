// RPC messages, authenticators, error texts and server-side authentication.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ks/rpc_bind.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"

namespace {

// Checks RPC message coding, error texts and authentication in memory, with no network. Error
// texts are read through a client handle whose only working operation hands back a preset error.
// For the server side, call_bytes and unix_body write raw calls, and authenticate decodes one and
// passes it to the flavour's handler, giving -1 when decoding already fails. The client operations
// table casts the handle back to the enclosing struct, so cl must stay its first member.
struct fake_client {
    CLIENT cl;
    struct rpc_err err;
};
void fake_geterr(CLIENT* cl, struct rpc_err* e) {
    *e = reinterpret_cast<fake_client*>(cl)->err;
}

// Both words go in through re_lb, and the status decides how they are read back: 2 and 4 become a
// version range under RPC_PROGVERSMISMATCH, while w1 alone is the errno under RPC_CANTRECV.
// Returning std::string copies the text, so a later call cannot change it.
std::string sperror(enum clnt_stat st, int32_t w1, int32_t w2) {
    static CLIENT::clnt_ops ops{};
    ops.cl_geterr = fake_geterr;
    fake_client fc{};
    fc.cl.cl_ops = &ops;
    fc.err.re_status = st;
    fc.err.re_lb.s1 = w1;
    fc.err.re_lb.s2 = w2;
    return ks_clnt_sperror(&fc.cl, "pfx");
}

TEST(RpcErrorTexts, StatusAndAuthTexts) {
    EXPECT_STREQ(ks_clnt_sperrno(RPC_SUCCESS), "RPC: Success");
    EXPECT_STREQ(ks_clnt_sperrno(RPC_UNKNOWNPROTO), "RPC: Unknown protocol");
    // 18 and 31 are status values without a text; the lookup still returns a printable string.
    EXPECT_STREQ(ks_clnt_sperrno(static_cast<enum clnt_stat>(18)), "RPC: (unknown error code)");
    EXPECT_STREQ(ks_clnt_sperrno(static_cast<enum clnt_stat>(31)), "RPC: (unknown error code)");
    EXPECT_STREQ(ks_auth_errmsg(AUTH_REJECTEDCRED), "Server ks_rejected credential");
    // Unlike the status lookup, this one returns null for an unknown value, so callers must test
    // it before printing. The composed line for 9 below shows the fallback wording.
    EXPECT_EQ(ks_auth_errmsg(static_cast<enum auth_stat>(8)), nullptr);
}

TEST(RpcErrorTexts, ComposedLines) {
    struct row {
        enum clnt_stat st;
        int32_t w1, w2;
        const char* want;
    };
    // The wording of strerror depends on the platform, so the expected text is built at run time
    // and copied before another call can replace it.
    const std::string econnreset = std::strerror(ECONNRESET);
    const row rows[] = {
        {RPC_AUTHERROR, 9, 0,
         "pfx: RPC: Authentication error; why = (unknown authentication error - 9)"},
        {RPC_AUTHERROR, 1, 0, "pfx: RPC: Authentication error; why = Invalid client credential"},
        {static_cast<enum clnt_stat>(20), 3, 4, "pfx: RPC: (unknown error code); s1 = 3, s2 = 4"},
        {RPC_PROGVERSMISMATCH, 2, 4,
         "pfx: RPC: Program/version mismatch; low version = 2, high version = 4"},
        {RPC_TIMEDOUT, 0, 0, "pfx: RPC: Timed out"},
    };
    for (const row& r : rows) EXPECT_EQ(sperror(r.st, r.w1, r.w2), r.want);
    EXPECT_EQ(sperror(RPC_CANTRECV, ECONNRESET, 0),
              "pfx: RPC: Unable to receive; errno = " + econnreset);
    // A long prefix is cut inside the 256-byte buffer.
    static CLIENT::clnt_ops ops{};
    ops.cl_geterr = fake_geterr;
    fake_client fc{};
    fc.cl.cl_ops = &ops;
    fc.err.re_status = RPC_PROGVERSMISMATCH;
    const std::string longp(400, 'x');
    // The prefix alone overfills the buffer: 255 characters remain and the last byte holds the
    // terminator.
    EXPECT_EQ(std::strlen(ks_clnt_sperror(&fc.cl, longp.c_str())), 255u);
}

TEST(RpcErrorTexts, CreateErrorPerThread) {
    struct rpc_createerr* ce = ks_rpc_get_createerr();
    // The returned pointer gives direct access to this thread's record. For a port mapper failure
    // the text has two parts, the second taken from cf_error.re_status.
    ce->cf_stat = RPC_PMAPFAILURE;
    ce->cf_error.re_status = RPC_TIMEDOUT;
    EXPECT_STREQ(ks_clnt_spcreateerror("p"), "p: RPC: Port mapper failure - RPC: Timed out");
    std::string other;
    std::thread t([&] {
        // Sets and formats an error inside the second thread; other is read only after the join.
        // The main thread's RPC_PMAPFAILURE must survive this.
        ks_rpc_set_createerr(RPC_SYSTEMERROR, ENOENT);
        other = ks_clnt_spcreateerror("q");
    });
    t.join();
    EXPECT_EQ(other, std::string("q: RPC: Remote system error - ") + std::strerror(ENOENT));
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, RPC_PMAPFAILURE);
}

TEST(RpcReplyStatus, SeterrReply) {
    struct rpc_msg m {};
    struct rpc_err e {};
    m.rm_reply.rp_stat = MSG_ACCEPTED;
    m.acpted_rply.ar_stat = PROG_MISMATCH;
    m.acpted_rply.ar_vers.low = 2;
    m.acpted_rply.ar_vers.high = 4;
    _ks_seterr_reply(&m, &e);
    EXPECT_EQ(e.re_status, RPC_PROGVERSMISMATCH);
    EXPECT_EQ(e.re_vers.low, 2u);
    EXPECT_EQ(e.re_vers.high, 4u);
    // An accept status with no mapping becomes RPC_FAILED, and the raw 9 is kept in s2 so that it
    // can still be reported.
    m.acpted_rply.ar_stat = static_cast<enum accept_stat>(9);
    _ks_seterr_reply(&m, &e);
    EXPECT_EQ(e.re_status, RPC_FAILED);
    EXPECT_EQ(e.re_lb.s1, 0);
    EXPECT_EQ(e.re_lb.s2, 9);
    // The same message now turns into a denial, so the reason must come from the rejected part and
    // not from the accept status left by the step before.
    m.rm_reply.rp_stat = MSG_DENIED;
    m.rjcted_rply.rj_stat = AUTH_ERROR;
    m.rjcted_rply.rj_why = AUTH_TOOWEAK;
    _ks_seterr_reply(&m, &e);
    EXPECT_EQ(e.re_status, RPC_AUTHERROR);
    EXPECT_EQ(e.re_why, AUTH_TOOWEAK);
}

// A call message as bytes, with the given credential body.
std::vector<char> call_bytes(u_int rpcvers, enum_t flavor, const std::vector<char>& body) {
    std::vector<char> out(2048);
    XDR x;
    xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    // In wire order: transaction id, direction (0 is a call), RPC version, program, program
    // version and procedure.
    u_int words[] = {77, 0, rpcvers, 100, 2, 1};
    for (u_int w : words) xdr_u_int(&x, &w);
    xdr_enum(&x, &flavor);
    u_int len = static_cast<u_int>(body.size());
    xdr_u_int(&x, &len);
    // The length word holds the unpadded size, while xdr_opaque pads the bytes to a multiple of
    // four: a body of 401 takes 404.
    if (len) xdr_opaque(&x, const_cast<char*>(body.data()), len);
    enum_t vf = 0;
    u_int vl = 0;
    xdr_enum(&x, &vf);
    xdr_u_int(&x, &vl);
    out.resize(XDR_GETPOS(&x));
    return out;
}

// Applies no limits, so it can also build credentials the server must refuse. A 256-byte name with
// one group gives 4 + 4 + 256 + 4 + 4 + 4 + 4 = 280 bytes, which is under 400, so the refusal
// comes from the authenticator and not from the decoder.
std::vector<char> unix_body(const std::string& name, int ngroups) {
    std::vector<char> out(2048);
    XDR x;
    xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    u_int stamp = 1, len = static_cast<u_int>(name.size());
    xdr_u_int(&x, &stamp);
    xdr_u_int(&x, &len);
    xdr_opaque(&x, const_cast<char*>(name.data()), len);
    int uid = 5, gid = 6;
    xdr_int(&x, &uid);
    xdr_int(&x, &gid);
    u_int n = static_cast<u_int>(ngroups);
    xdr_u_int(&x, &n);
    for (int i = 0; i < ngroups; ++i) xdr_int(&x, &i);
    out.resize(XDR_GETPOS(&x));
    return out;
}

int authenticate(const std::vector<char>& call) {
    // One area holds three slices: credential body at 0, verifier body at 400 and the decoded
    // credential at 800. The 400-byte spacing matches the largest body the decoder accepts.
    alignas(8) char area[KS_RQ_AREA_SIZE];
    struct rpc_msg msg {};
    msg.rm_call.cb_cred.oa_base = area;
    msg.rm_call.cb_verf.oa_base = area + 400;
    XDR x;
    xdrmem_create(&x, const_cast<char*>(call.data()), static_cast<u_int>(call.size()), XDR_DECODE);
    // Returns -1, which is no auth_stat value, so tests can tell an undecodable call from a
    // refused credential.
    if (!xdr_ks_callmsg(&x, &msg)) return -1;
    ks_svcxprt xprt{};
    ks_svc_req r{};
    r.rq_xprt = &xprt;
    r.rq_clntcred = area + 800;
    return _ks_authenticate(&r, &msg);  // NOLINT
}

TEST(RpcServerAuth, FlavoursAndBadCredentials) {
    EXPECT_EQ(authenticate(call_bytes(2, AUTH_NONE, {})), AUTH_OK);
    // Sixteen groups is the most the server takes; the next line goes one over.
    EXPECT_EQ(authenticate(call_bytes(2, AUTH_UNIX, unix_body("host", 16))), AUTH_OK);
    EXPECT_EQ(authenticate(call_bytes(2, AUTH_UNIX, unix_body("host", 17))), AUTH_BADCRED);
    EXPECT_EQ(authenticate(call_bytes(2, AUTH_UNIX, unix_body(std::string(256, 'h'), 1))),
              AUTH_BADCRED);
    // A body over 400 bytes is not even a call; one of 400 is.
    EXPECT_NE(authenticate(call_bytes(2, AUTH_UNIX, std::vector<char>(400, 0))), -1);
    EXPECT_EQ(authenticate(call_bytes(2, AUTH_UNIX, std::vector<char>(401, 0))), -1);
    EXPECT_EQ(authenticate(call_bytes(2, AUTH_UNIX, unix_body(std::string(256, 'h'), 0))),
              AUTH_BADCRED);
    // A body that ends inside the name must not be read past.
    std::vector<char> cut = unix_body(std::string(200, 'h'), 0);
    // The 40 bytes left are the stamp, a length word claiming 200 and only 32 bytes of name. The
    // outer length says 40, so the call itself decodes.
    cut.resize(40);
    EXPECT_EQ(authenticate(call_bytes(2, AUTH_UNIX, cut)), AUTH_BADCRED);
    EXPECT_EQ(authenticate(call_bytes(2, AUTH_SHORT, {})), AUTH_REJECTEDCRED);
    // No handler is registered for 390, which gives the same answer as AUTH_SHORT.
    EXPECT_EQ(authenticate(call_bytes(2, 390, {})), AUTH_REJECTEDCRED);
    EXPECT_EQ(authenticate(call_bytes(3, AUTH_NONE, {})), -1);
}

// The encoder writes the call as given, refusing only bodies over 400 bytes;
// the decoder is the one that insists on a call of RPC version 2.
TEST(RpcCallMessage, EncodeAsGivenDecodeOnlyVersion2) {
    char body[401] = {};
    for (u_int vers : {2u, 3u}) {
        struct rpc_msg m {};
        m.rm_xid = 77;
        m.rm_direction = CALL;
        m.rm_call.cb_rpcvers = vers;
        m.rm_call.cb_prog = 100;
        m.rm_call.cb_vers = 2;
        m.rm_call.cb_proc = 1;
        m.rm_call.cb_cred = _ks_null_auth;
        m.rm_call.cb_verf = _ks_null_auth;
        std::vector<char> out(1024);
        XDR x;
        xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
        ASSERT_TRUE(xdr_ks_callmsg(&x, &m)) << vers;
        out.resize(XDR_GETPOS(&x));
        // Six words plus two empty authenticators of 8 bytes each make 40 bytes, identical to the
        // hand-built call for both versions.
        EXPECT_EQ(out, call_bytes(vers, AUTH_NONE, {}));
        EXPECT_EQ(authenticate(out), vers == 2 ? AUTH_OK : -1);
        m.rm_call.cb_cred.oa_base = body;
        m.rm_call.cb_cred.oa_length = sizeof body;
        xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
        EXPECT_FALSE(xdr_ks_callmsg(&x, &m));
    }
}

enum auth_stat ok_handler(ks_svc_req*, struct rpc_msg*) {
    return AUTH_OK;
}

TEST(RpcServerAuth, RegisteringFlavours) {
    // Registration returns 1 when the flavour already has a handler, as AUTH_UNIX does from the
    // start, and 0 when it is newly added.
    EXPECT_EQ(ks_svc_auth_reg(AUTH_UNIX, ok_handler), 1);
    // The entry for 391 outlives this test, so a test that needs an unregistered flavour must use
    // another number, such as 390.
    EXPECT_EQ(ks_svc_auth_reg(391, ok_handler), 0);
    EXPECT_EQ(ks_svc_auth_reg(391, ok_handler), 1);
    EXPECT_EQ(authenticate(call_bytes(2, 391, {})), AUTH_OK);
}

TEST(RpcAuthUnix, MarshalsParametersAndRefusesLongNames) {
    gid_t groups[20];
    for (int i = 0; i < 20; ++i) groups[i] = static_cast<gid_t>(100 + i);
    // Twenty groups are offered but only sixteen are encoded; creation still succeeds. All twenty
    // would have made the length 108.
    AUTH* a = ks_authunix_create("machine", 10, 20, 20, groups);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ah_cred.oa_flavor, AUTH_UNIX);
    // 4 stamp + 4+8 name + 4 uid + 4 gid + 4 count + 16*4 groups.
    EXPECT_EQ(a->ah_cred.oa_length, 92u);
    char buf[512];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(AUTH_MARSHALL(a, &x));
    // Flavour and length words, the 92-byte body, then an empty verifier.
    EXPECT_EQ(XDR_GETPOS(&x), 8 + 92 + 8u);
    AUTH_DESTROY(a);
    // The client refuses the same 256-byte name length that the server rejects.
    EXPECT_EQ(ks_authunix_create(std::string(256, 'm').c_str(), 1, 1, 0, nullptr), nullptr);
    AUTH* d = ks_authunix_create_default();
    ASSERT_NE(d, nullptr);
    AUTH_DESTROY(d);
    AUTH* n = ks_authnone_create();
    // Repeated calls return the same handle, so it is shared between callers.
    EXPECT_EQ(n, ks_authnone_create());
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(AUTH_MARSHALL(n, &x));
    EXPECT_EQ(XDR_GETPOS(&x), 16u);
}

TEST(RpcbindWire, DecodedAddressesAreBounded) {
    // A claimed maxlen of 4 GiB and an "address" of 2,000 bytes that really
    // arrive: more than any transport's address, so refused.
    std::vector<unsigned char> wire = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x07, 0xD0};
    wire.resize(wire.size() + 2000, 0x5A);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()),
                  XDR_DECODE);
    struct netbuf nb {};
    EXPECT_FALSE(xdr_ks_netbuf(&x, &nb));
    // After a refusal no buffer is left behind, so nb can be reused below without freeing.
    EXPECT_EQ(nb.buf, nullptr);
    xdr_destroy(&x);
    // The claimed maxlen is just as huge here, yet a length of 4 is accepted: the refusal above
    // depends on the actual length, 0x7D0 = 2000.
    unsigned char ok[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x04, 9, 8, 7, 6};
    xdrmem_create(&x, reinterpret_cast<char*>(ok), sizeof ok, XDR_DECODE);
    ASSERT_TRUE(xdr_ks_netbuf(&x, &nb));
    EXPECT_EQ(nb.len, 4u);
    xdr_destroy(&x);
    // nb.buf was null before decoding, so the decoder allocated it; running the same filter
    // through xdr_free releases it.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_ks_netbuf), reinterpret_cast<char*>(&nb));
}

}  // namespace
