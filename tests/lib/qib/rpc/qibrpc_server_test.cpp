// Program 390518 version 2 served on a real loopback socket: qibrpc_2 on a
// listener of the RPC runtime, the fake entries behind it, and clients of
// the platform's RPC library in child processes (as root, as the storage
// owner, as another user, with a false uid claim, without credentials).
// The server runs on the test's main thread, which alone touches the
// dispatcher and the fake.

#include <gtest/gtest.h>

#include <grp.h>
#include <rpc/rpc.h>
#include <rpc/auth_unix.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../ks/id_fixture.h"
#include "ks/credutl_client.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "qibrpc_child.h"
#include "qibrpc_fake.h"
#include "rpc/qibrpc_internal.h"

namespace {

using qibrpc_fake::bytes_of;
using qibrpc_fake::cat;
using qibrpc_fake::words;

constexpr uid_t owner_uid = 5001;  // velka_alice of the fake user database
constexpr gid_t owner_gid = 6001;
constexpr uid_t other_uid = 5002;  // velka_bob
constexpr gid_t other_gid = 6002;

// ---- The client side (in a child) -------------------------------------------------

struct raw_args {
    std::string bytes;
};
bool_t put_raw(XDR* x, raw_args* a) {
    return xdr_opaque(x, a->bytes.data(), static_cast<u_int>(a->bytes.size()));
}

// A reply decoded with the procedure's own result routine, kept as the
// words it encodes to again.
struct reply_rec {
    std::uint32_t proc;
    alignas(16) unsigned char rec[1024];
};
bool_t get_reply(XDR* x, reply_rec* r) {
    const xdrproc_t back = qibrpc::row(r->proc).back;
    return back != nullptr ? (*back)(x, r->rec) : xdr_void();
}

std::string words_text(const words& w) {
    std::string s;
    for (std::uint32_t v : w) s += (s.empty() ? "" : " ") + std::to_string(v);
    return s;
}

// One call on the client: "ok <words>" or "rpc <status>".
std::string call(CLIENT* cl, std::uint32_t proc, const words& args) {
    raw_args a{bytes_of(args)};
    reply_rec r{};
    r.proc = proc;
    const struct timeval five = {5, 0};
    const enum clnt_stat st = clnt_call(cl, proc, ks_xdrproc(put_raw), reinterpret_cast<char*>(&a),
                                        ks_xdrproc(get_reply), reinterpret_cast<char*>(&r), five);
    if (st != RPC_SUCCESS) return "rpc " + std::to_string(static_cast<int>(st));
    if (qibrpc::row(proc).back == nullptr) return "ok";
    std::vector<char> buf(1 << 20);
    XDR e;
    xdrmem_create(&e, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    const bool ok = (*qibrpc::row(proc).back)(&e, r.rec) != 0;
    const std::string bytes(buf.data(), XDR_GETPOS(&e));
    xdr_destroy(&e);
    XDR f{};
    f.x_op = XDR_FREE;
    (*qibrpc::row(proc).back)(&f, r.rec);
    return ok ? "ok " + words_text(qibrpc_fake::words_of(bytes)) : "does not encode";
}

// A client of the server; with a uid, AUTH_UNIX claiming it from this host.
CLIENT* client(u_short port, int claimed_uid = -1, gid_t gid = 0) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = RPC_ANYSOCK;
    CLIENT* cl = clnttcp_create(&a, QIBRPC_PROGRAM, QIBRPC_VERSION, &fd, 0, 0);
    if (cl == nullptr) return nullptr;
    if (claimed_uid >= 0) {
        char mach[512];
        credutl_mk_authunix_machname(mach, sizeof mach);
        auth_destroy(cl->cl_auth);
        gid_t g = gid;
        cl->cl_auth = authunix_create(mach, static_cast<uid_t>(claimed_uid), gid, 1, &g);
    }
    return cl;
}
void done(CLIENT* cl) {
    auth_destroy(cl->cl_auth);
    clnt_destroy(cl);
}

// ---- The server side ------------------------------------------------------------------

class Served : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        listener = ks_svctcp_create(-1, 0, 0);
        ASSERT_NE(listener, nullptr);
        ASSERT_EQ(ks_svc_register(listener, QIBRPC_PROGRAM, QIBRPC_VERSION, qibrpc_2, 0), 1);
        std::uint32_t index = 0;
        ASSERT_TRUE(qibrpc_qibh_index(qibrpc_fake::handle(0), &index));
        ASSERT_EQ(index, 0u);
    }
    static void TearDownTestSuite() {
        ks_svc_unregister(QIBRPC_PROGRAM, QIBRPC_VERSION);
        KS_SVC_DESTROY(listener);
    }
    void SetUp() override {
        qibrpc_fake::install();
        exits = 0;
        qibrpc_hooks_t h{nullptr, nullptr, [](int) { ++exits; }};
        qibrpc_set_hooks(&h);
        qibrpc_set_storage_owner(static_cast<std::int32_t>(owner_uid));
        tbs_uuid_t served{};
        served.time_low[0] = 0xab;
        qibrpc_set_served_replica(&served, "/stg/q.qbs");
    }

    // Runs fn in a child (as uid with gid when uid is not 0) while this
    // thread serves; what fn returns, or how the child failed.
    static std::string in_child(uid_t uid, gid_t gid, const std::function<std::string()>& fn) {
        return qibrpc_test::in_child(uid, gid, {}, fn);
    }
    static std::string one_call(uid_t uid, gid_t gid, int claimed, std::uint32_t proc,
                                const words& args) {
        return in_child(uid, gid, [&] {
            CLIENT* cl = client(listener->xp_port, claimed, gid);
            if (cl == nullptr) return std::string("no client");
            const std::string r = call(cl, proc, args);
            done(cl);
            return r;
        });
    }
    static bool root() { return geteuid() == 0 && nss_wrap::wrapped(); }

    static ks_svcxprt* listener;
    static int exits;
};
ks_svcxprt* Served::listener;
int Served::exits;

const words H0 = {0, 0, 0};
const std::string unavailable = "rpc " + std::to_string(static_cast<int>(RPC_PROCUNAVAIL));
const std::string undecodable = "rpc " + std::to_string(static_cast<int>(RPC_CANTDECODEARGS));

TEST_F(Served, NullUnavailableUndecodableAndTheServerGoesOn) {
    const std::string got = in_child(0, 0, [] {
        const struct {
            std::uint32_t proc;
            words args;
        } calls[] = {
            {0, {}},
            {11, cat({H0, {7}})},
            {87, cat({H0, {7}})},
            {2, {0x101, 0, 0, 7}},  // low bits of the header word
            {2, cat({H0, {7}})},
            {32, cat({H0, {7, 0x80000000}})},       // a negative text size
            {7, cat({H0, {7, 1, 0, 0xffffffff}})},  // a negative maximum
            {2, cat({H0, {7}})},
        };
        CLIENT* cl = client(listener->xp_port);
        std::string r;
        for (const auto& c : calls) r += (r.empty() ? "" : " | ") + call(cl, c.proc, c.args);
        done(cl);
        return r;
    });
    EXPECT_EQ(got, "ok | " + unavailable + " | " + unavailable + " | " + undecodable +
                       " | ok 0 1 1007 | " + undecodable + " | " + undecodable + " | ok 0 1 1007");
    // No entry ran for the refused requests, and nothing is left of them.
    EXPECT_EQ(qibrpc_fake::joined(), "qib_branch_get_elem(h0,7) qib_branch_get_elem(h0,7)");
    EXPECT_FALSE(qib_caller_in_request());
    EXPECT_EQ(qibrpc_open_cursors(), 0u);
}

TEST_F(Served, TheCallerTheLibrarySees) {
    if (!root()) GTEST_SKIP() << "needs root and the fake user database to act as other users";
    struct {
        const char* who;
        uid_t uid;
        gid_t gid;
        int claimed;  // -1: AUTH_NONE
        qibrpc_fake::seen_caller expected;
    } cases[] = {
        {"root", 0, 0, 0, {1, 1, 1, 0, 0, 0, "h0", 2}},
        {"the storage owner",
         owner_uid,
         owner_gid,
         static_cast<int>(owner_uid),
         {1, 0, 1, 5001, 0, 5001, "h0", 2}},
        {"another user",
         other_uid,
         other_gid,
         static_cast<int>(other_uid),
         {1, 0, 1, 5002, 0, 5002, "h0", 2}},
        {"another user claiming the owner's uid",
         other_uid,
         other_gid,
         static_cast<int>(owner_uid),
         {1, 0, 1, 5002, 0, CREDUTL_ID_NOBODY, "h0", 2}},
        {"another user claiming root",
         other_uid,
         other_gid,
         0,
         {1, 0, 1, 5002, 0, CREDUTL_ID_NOBODY, "h0", 2}},
        {"no credentials",
         other_uid,
         other_gid,
         -1,
         {1, 0, 1, 5002, 1, CREDUTL_ID_NOBODY, "h0", 2}},
    };
    for (const auto& c : cases) {
        qibrpc_fake::clear();
        EXPECT_EQ(one_call(c.uid, c.gid, c.claimed, 24, {0, 0, 2}), "ok 0 1 42") << c.who;
        const auto& s = qibrpc_fake::last_caller();
        const auto& e = c.expected;
        EXPECT_EQ(qibrpc_fake::joined(),
                  "qib_ob_start_op_group(h0) qib_ob_get_gen_num(h0) qib_ob_stop_op_group(h0)")
            << c.who;
        EXPECT_EQ(s.in_request, e.in_request) << c.who;
        EXPECT_EQ(s.privileged, e.privileged) << c.who;
        EXPECT_EQ(s.local, e.local) << c.who;
        EXPECT_EQ(s.kernel_uid, e.kernel_uid) << c.who;
        EXPECT_EQ(s.nobody, e.nobody) << c.who;
        EXPECT_EQ(s.uid, e.uid) << c.who;
        EXPECT_EQ(s.qibh, e.qibh) << c.who;
        EXPECT_EQ(s.group, e.group) << c.who;
        // Cleared after the reply.
        EXPECT_FALSE(qib_caller_in_request()) << c.who;
        EXPECT_EQ(qib_caller_current()->qibh, nullptr);
    }
}

TEST_F(Served, OnlyRootOrTheStorageOwnerStopsTheServer) {
    if (!root()) GTEST_SKIP() << "needs root and the fake user database to act as other users";
    struct {
        const char* who;
        uid_t uid;
        gid_t gid;
        int claimed;
        std::string reply;
    } cases[] = {
        {"another user", other_uid, other_gid, static_cast<int>(other_uid), "ok 1051"},
        {"another user claiming root", other_uid, other_gid, 0, "ok 1051"},
        {"the owner without credentials", owner_uid, owner_gid, -1, "ok 1051"},
        {"the storage owner", owner_uid, owner_gid, static_cast<int>(owner_uid), "ok 0"},
        {"root", 0, 0, 0, "ok 0"},
    };
    for (const auto& c : cases) {
        exits = 0;
        EXPECT_EQ(one_call(c.uid, c.gid, c.claimed, 76, {}), c.reply) << c.who;
        EXPECT_EQ(exits, c.reply == "ok 0" ? 1 : 0) << c.who;
    }
}

TEST_F(Served, ScansBelongToTheirConnectionAndCloseWithIt) {
    qibrpc_fake::set_scan_total(100);
    const std::string got = in_child(0, 0, [] {
        CLIENT* a = client(listener->xp_port);
        CLIENT* b = client(listener->xp_port);
        // The slot a got, sent by b: undecodable; by a: the scan goes on.
        std::string r = call(a, 8, cat({H0, {7, 1, 0, 1}}));
        r += " | " + call(b, 8, cat({H0, {7, 1, 1, 1}}));
        r += " | " + call(a, 8, cat({H0, {7, 1, 1, 1}}));
        // b opens its own scan in the next slot.
        r += " | " + call(b, 48, cat({H0, {4, 1, 0, 1}}));
        done(a);  // a's scan goes with its connection
        r += " | " + call(b, 48, cat({H0, {4, 1, 2, 1}}));
        done(b);
        return r;
    });
    EXPECT_EQ(got, "ok 1 1 0 1 1 1 1 1 | " + undecodable +
                       " | ok 1 1 0 1 1 1 1 2 | ok 1 1 0 1 2 1 1 1 | ok 1 1 0 1 2 1 1 2");
    // Both connections are gone: their scans were closed through the library.
    EXPECT_EQ(qibrpc_open_cursors(), 0u);
    EXPECT_EQ(qibrpc_fake::open_scans(), 0);
    EXPECT_NE(qibrpc_fake::joined().find("qib_ob_cursor_close(h0,scan)"), std::string::npos);
}

TEST_F(Served, OpeningTheQibNeedsTheContactCallOnTheSameConnection) {
    qibrpc_fake::set_register(0, 2);
    const std::string got = in_child(0, 0, [] {
        // "ab..." and "/stg/q.qbs" as the server serves them.
        const words open = cat({{0, 1, 0xab000000, 0, 0, 0, 0},
                                qibrpc_fake::str8("host"),
                                qibrpc_fake::str8("/stg/q.qbs"),
                                {0}});
        CLIENT* a = client(listener->xp_port);
        std::string r = call(a, 58, open);
        r += " | " + call(a, 1, {0, 7});
        r += " | " + call(a, 58, open);
        // A new connection starts without a contact type.
        CLIENT* b = client(listener->xp_port);
        r += " | " + call(b, 58, open);
        done(a);
        done(b);
        return r;
    });
    std::uint32_t index = 0;
    ASSERT_TRUE(qibrpc_qibh_index(qibrpc_fake::handle(2), &index));
    EXPECT_EQ(got, "ok 1007 1 2147483647 | ok 0 1 7 | ok 0 1 " + std::to_string(index) +
                       " | ok 1007 1 2147483647");
}

}  // namespace

ID_FIXTURE_MAIN()
