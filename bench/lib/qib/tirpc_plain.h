// The anchor of the RPC server benchmarks: a plain libtirpc TCP server
// (svctcp_create, svc_run on a thread of its own) answering the null
// procedure, and a loop of null calls to it on loopback.
#pragma once

#include <benchmark/benchmark.h>
#include <rpc/rpc.h>

#include <cstdint>
#include <thread>

namespace tirpc_plain {

inline constexpr rpcprog_t prog = 0x20000996;

inline xdrproc_t xvoid() {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
}

inline void dispatch(struct svc_req* rq, SVCXPRT* xprt) {
    if (rq->rq_proc == NULLPROC)
        svc_sendreply(xprt, xvoid(), nullptr);
    else
        svcerr_noproc(xprt);
}

// The server's port, started on first use; 0 when it cannot be.
inline std::uint16_t port() {
    static const std::uint16_t p = []() -> std::uint16_t {
        SVCXPRT* t = svctcp_create(RPC_ANYSOCK, 0, 0);
        if (t == nullptr || !svc_register(t, prog, 1, dispatch, 0)) return 0;
        const std::uint16_t got = t->xp_port;
        std::thread([] { svc_run(); }).detach();
        return got;
    }();
    return p;
}

inline void null_calls(benchmark::State& state) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port());
    int sock = RPC_ANYSOCK;
    CLIENT* cl = port() != 0 ? clnttcp_create(&a, prog, 1, &sock, 0, 0) : nullptr;
    if (cl == nullptr) {
        state.SkipWithError("no connection to the plain server");
        return;
    }
    const struct timeval tv {10, 0};
    for (auto _ : state)
        if (clnt_call(cl, NULLPROC, xvoid(), nullptr, xvoid(), nullptr, tv) != RPC_SUCCESS) {
            state.SkipWithError("call failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
    clnt_destroy(cl);
}

}  // namespace tirpc_plain
