// A broker-started server for the broker tests.
//
//   brenx_test_server <program> <uuid> [udp|tcp] [-S<lifeline>:<fd>,<transport>...]
//
// Started by a broker it takes its sockets and lifeline from the last
// argument; started by hand it allocates sockets of the transport named.
// It registers program <program> version 1 with the local broker (or the
// one at BRENX_STANDIN_BROKER, which a stand-in sets for its servers) for each
// transport it serves (uuid "-" for the null uuid, path "/test/<program>"),
// reports idle, and serves procedure 0 (null), 1 (an int plus one) and 2
// (its process id) until its broker goes away (the lifeline) or a signal
// ends it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_server_calls.h"
#include "brenx/brenx_server_init.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "ks/rt.h"
#include "tbs/status.h"
#include "tbs/uuid.h"

namespace {

void dispatch(ks_svc_req* rq, ks_svcxprt* xprt) {
    switch (rq->rq_proc) {
    case 0: ks_svc_sendreply(xprt, ks_xdrproc(xdr_void), nullptr); return;
    case 1: {
        int v = 0;
        if (!KS_SVC_GETARGS(xprt, ks_xdrproc(xdr_int), &v)) {
            ks_svcerr_decode(xprt);
            return;
        }
        ++v;
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_int), &v);
        return;
    }
    case 2: {
        int pid = static_cast<int>(::getpid());
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_int), &pid);
        return;
    }
    default: ks_svcerr_noproc(xprt);
    }
}

void serve_set(rt_fd_set* ready, void*) {
    ks_svc_getreqset(reinterpret_cast<ks_fd_set*>(ready));
}

}  // namespace

int main(int argc, char** argv) {
    brenx_common_server_init(argc, argv, nullptr);
    brenx_socket_desc descs[4];
    int count = 0;
    tbs_status_t st = brenx_server_get_sockets(&argc, argv, descs, 4, &count);
    if (st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND) return 1;
    if (argc < 3) {
        std::fprintf(stderr, "usage: brenx_test_server <program> <uuid> [udp|tcp]\n");
        return 2;
    }
    const std::uint32_t prog = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    tbs_uuid_t uuid{};
    if (std::strcmp(argv[2], "-") != 0 && tbs_str_to_uuid(argv[2], &uuid) != TBS_STATUS_OK)
        return 2;
    brenx_handle* broker = nullptr;
    if (brenx_get_handle(std::getenv("BRENX_STANDIN_BROKER"), &broker) != TBS_STATUS_OK) return 3;
    if (st == TBS_ST_NOT_FOUND) {
        const int protocol =
            argc > 3 && std::strcmp(argv[3], "udp") == 0 ? BRENX_PROTOCOL_UDP : BRENX_PROTOCOL_TCP;
        if (brenx_alloc_sockets(protocol, 0, prog, descs, &count) != TBS_STATUS_OK) return 4;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/test/%u", prog);
    for (int protocol : {BRENX_PROTOCOL_UDP, BRENX_PROTOCOL_TCP}) {
        brenx_socket_desc mine[2];
        int n = 0;
        for (int i = 0; i < count && n < 2; ++i) {
            if (descs[i].protocol != protocol) continue;
            ks_svcxprt* x = protocol == BRENX_PROTOCOL_UDP ? ks_svcudp_create(descs[i].fd)
                                                           : ks_svctcp_create(descs[i].fd, 0, 0);
            if (x == nullptr || ks_svc_register(x, prog, 1, dispatch, 0) != 1) return 5;
            mine[n++] = descs[i];
        }
        if (n == 0) continue;
        const brenx_rpc_trait_t trait{prog, 1, protocol};
        if (brenx_register_server(broker, &trait, &uuid, path, mine, n) != TBS_STATUS_OK) return 6;
    }
    brenx_server_idle(broker, 0);
    rt_init();
    if (rt_handle_fd_set(RT_FD_READ, serve_set, reinterpret_cast<rt_fd_set*>(&ks_svc_fdset),
                         nullptr) != 1)
        return 7;
    rt_run();
    return 0;
}
