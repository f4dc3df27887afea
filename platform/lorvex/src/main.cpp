// lorvex: a stand-in view server for one view storage directory, speaking
// program 390513 version 4 over the transports it is handed.
//
//   lorvex <view storage> [-S<lifeline>:<fd>,<transport>...]
//
// A location broker starts it (the last argument hands it its sockets and
// the lifeline; run by hand it makes a TCP and a UDP socket of its own).  It
// reads the view's uuid from the storage's ".view" file and registers with
// the broker at BRENX_STANDIN_BROKER (else the local one) for 390513 v4
// under that uuid and the storage path, once per transport.  It ends when
// its broker goes away.  Any other command line is refused with the usage
// line and exit status 1.
//
// It serves contact, the exit request and the derived-object,
// build-session, administration and bookkeeping procedures.  When the
// storage's "lorvex_qib" names a qib's storage directory, it serves the view
// of that qib too (lookups, attributes, listings, links, cleartexts: see
// qibview.h), read through the repository library in this process.  What
// the view keeps (properties, text mode,
// build sessions, tunable values, the work and hyperlink lists, recorded
// qib pathnames) lives in "lorvex_state" in the storage, rewritten whole
// under a temporary name and renamed on every change, so that a restarted
// server answers alike.  Files are opened without following links.
//
// "lorvex_options" in the storage holds switches, one a line:
//   level <n>          the level contact announces (default 10)
//   uuid <uuid>        contact answers for that view instead
//   missing <proc>     the procedure answers "procedure unavailable"
//   silent [<proc>]    answers nothing (every procedure, or one)
//   reset <proc>       drops the connection with a reset instead of answering
//   automatic          an automatic view: property 14 answers 1 and the
//                      automatic view's procedures (125 to 127, 131 to 133) are served
//   count_off          derived-object answers come with one entry too many,
//                      statistics with one word too many
// "lorvex_replies" in the storage, read again for every request, is a table
// of canned answers for the procedures this server does not serve itself:
//   <proc> <word>...   the reply after its xid, in hex words (the status
//                      first); the request's words after its header are
//                      logged in "lorvex_requests" as "<proc> <word>..."
// "lorvex_calls" is written: "<proc> <xid> <bh0> <bh1>" for every call.
#include <cstdio>
#include <cstdlib>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_server_calls.h"
#include "brenx/brenx_server_init.h"
#include "ks/rt.h"
#include "lorvex.h"
#include "qibview.h"
#include "spec.h"
#include "view/view_stg.h"

using namespace lorvex;

namespace lorvex {
// The hijack test, attribute updates and invalidation (hijack.cpp).
bool serve_hijack(std::uint32_t proc, ks_svcxprt* xprt);
bool serve_find_oid(std::uint32_t proc, ks_svcxprt* xprt);
}  // namespace lorvex

namespace {

constexpr const char* usage = "usage: lorvex <view storage>\n";

void dispatch(ks_svc_req* rq, ks_svcxprt* xprt) {
    const auto proc = static_cast<std::uint32_t>(rq->rq_proc);
    if (proc == 0) {
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_void), nullptr);
        return;
    }
    if (opts.silent.count(0) != 0 || opts.silent.count(proc) != 0) {
        log_call(proc, nullptr);
        return;
    }
    if (opts.missing.count(proc) != 0) {
        log_call(proc, nullptr);
        ks_svcerr_noproc(xprt);
        return;
    }
    if (opts.reset.count(proc) != 0) {
        log_call(proc, nullptr);
        reset_connection(xprt);
        return;
    }
    if (serve_canned(proc, xprt)) return;
    // The state as the file has it: the TCP and the UDP server of a view
    // share it, and a restarted one answers alike.
    state = state_t{};
    load_state();
    refusal = check_caller(rq, proc);
    if (serve_frz(proc, xprt)) return;
    if (serve_find_oid(proc, xprt)) return;
    if (serve_admin(proc, xprt) || serve_ns(proc, xprt) || serve_ws(proc, xprt) ||
        serve_hijack(proc, xprt) || serve_spec(proc, xprt))
        return;
    log_call(proc, nullptr);
    ks_svcerr_noproc(xprt);
}

void serve_set(rt_fd_set* ready, void*) {
    ks_svc_getreqset(reinterpret_cast<ks_fd_set*>(ready));
}

}  // namespace

int main(int argc, char** argv) {
    brenx_common_server_init(argc, argv, nullptr);
    brenx_socket_desc descs[4];
    int count = 0;
    const tbs_status_t st = brenx_server_get_sockets(&argc, argv, descs, 4, &count);
    if ((st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND) || argc != 2 || argv[1][0] == '-') {
        std::fputs(usage, stderr);
        return 1;
    }
    stg = argv[1];
    if (view_get_uuid_from_pname(stg.c_str(), &view_uuid) != TBS_STATUS_OK) {
        std::fprintf(stderr, "lorvex: %s is no view storage\n", stg.c_str());
        return 2;
    }
    if (become_owner() != 0) {
        std::fprintf(stderr, "lorvex: %s: cannot take its owner's identity\n", stg.c_str());
        return 2;
    }
    read_options();
    load_state();
    if (st == TBS_ST_NOT_FOUND) {
        int n_tcp = 0, n_udp = 0;
        if (brenx_alloc_sockets(BRENX_PROTOCOL_TCP, 0, VIEW_PROG, descs, &n_tcp) != TBS_STATUS_OK ||
            brenx_alloc_sockets(BRENX_PROTOCOL_UDP, 0, VIEW_PROG, descs + n_tcp, &n_udp) !=
                TBS_STATUS_OK)
            return 3;
        count = n_tcp + n_udp;
    }
    brenx_socket_desc tcp[2], udp[2];
    int nt = 0, nu = 0;
    for (int i = 0; i < count; ++i) {
        const bool is_tcp = descs[i].protocol == BRENX_PROTOCOL_TCP;
        if ((is_tcp ? nt : nu) >= 2) continue;
        ks_svcxprt* x = is_tcp ? ks_svctcp_create(descs[i].fd, 0, 0) : ks_svcudp_create(descs[i].fd);
        if (x == nullptr || ks_svc_register(x, VIEW_PROG, VIEW_VERS, dispatch, 0) != 1) return 4;
        (is_tcp ? tcp[nt++] : udp[nu++]) = descs[i];
    }
    if (nt + nu == 0) return 4;
    brenx_handle* broker = nullptr;
    if (brenx_get_handle(std::getenv("BRENX_STANDIN_BROKER"), &broker) != TBS_STATUS_OK) return 5;
    const brenx_rpc_trait_t tcp_trait{VIEW_PROG, VIEW_VERS, BRENX_PROTOCOL_TCP};
    const brenx_rpc_trait_t udp_trait{VIEW_PROG, VIEW_VERS, BRENX_PROTOCOL_UDP};
    if (nt > 0 && brenx_register_server(broker, &tcp_trait, &view_uuid, stg.c_str(), tcp, nt) !=
                      TBS_STATUS_OK)
        return 6;
    if (nu > 0 && brenx_register_server(broker, &udp_trait, &view_uuid, stg.c_str(), udp, nu) !=
                      TBS_STATUS_OK)
        return 6;
    brenx_free_handle(broker);
    rt_init();
    if (rt_handle_fd_set(RT_FD_READ, serve_set, reinterpret_cast<rt_fd_set*>(&ks_svc_fdset),
                         nullptr) != 1)
        return 7;
    rt_run();
    return 0;
}
