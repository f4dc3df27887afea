// Small pieces the broker and registry client share: scoped locks and
// raise inhibits, a handle for the length of one call, and the statuses of
// failed calls.
#pragma once

#include <rpc/rpc.h>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_msgs.h"
#include "brenx/brenx_service.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/rpc_msg.h"
#include "brenx/rgy_binding.h"
#include "ks/zephthread.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"

namespace brenx_client {

using mutex_guard = brenx_mutex_guard;

// Holds off asynchronous raises for a scope.
class inhibit {
public:
    inhibit() { pfm_inhibit(); }
    ~inhibit() { pfm_enable(); }
    inhibit(const inhibit&) = delete;
    inhibit& operator=(const inhibit&) = delete;
};

// A handle for one call: the caller's, or one made here (host null: the
// local broker) that is given back when the scope ends, also when a raise
// passes through.
class call_handle {
public:
    explicit call_handle(brenx_handle* given, int timeout = BRENX_DEFAULT_TIMEOUT, int quiet = 0,
                         const char* host = nullptr, int auth = 0,
                         int protocol = BRENX_PROTOCOL_NONE)
        : h_(given) {
        if (h_ == nullptr) {
            status_ = protocol == BRENX_PROTOCOL_NONE
                          ? brenx_get_handle_prim_timeout(host, auth, &h_, timeout, quiet)
                          : brenx_get_handle_prim_timeout_proto(host, protocol, auth, &h_, timeout,
                                                                quiet, 0, 0);
            own_ = status_ == TBS_STATUS_OK;
        }
    }
    ~call_handle() {
        if (own_) brenx_free_handle(h_);
    }
    call_handle(const call_handle&) = delete;
    call_handle& operator=(const call_handle&) = delete;
    brenx_handle* get() const { return h_; }
    tbs_status_t status() const { return status_; }

private:
    brenx_handle* h_;
    bool own_ = false;
    tbs_status_t status_ = TBS_STATUS_OK;
};

// A failed call that prints nothing: 1004 when it timed out, 1007 when the
// broker lacks the procedure, else 1001.
inline tbs_status_t quiet_failure(enum clnt_stat cs) {
    if (cs == RPC_TIMEDOUT) return TBS_ST_TIMEOUT;
    if (cs == RPC_PROCUNAVAIL) return TBS_ST_INCOMPATIBLE;
    return TBS_ST_ERROR;
}

// The status of a call whose reply is the header alone; a failed call
// prints the RPC error after failed_text and gives 1004.
template <class Req>
tbs_status_t null_reply_call(brenx_handle* h, rpcproc_t proc, Req* req, xdrproc_t xreq,
                             const char* failed_text) {
    brenx_null_reply_t reply{};
    const enum clnt_stat cs =
        brenx_call(h, proc, &req->hdr, xreq, req, ks_xdrproc(xdr_brenx_null_reply_t), &reply);
    if (cs != RPC_SUCCESS) {
        ks_clnt_perror(brenx_get_rpc_clnt(h), failed_text);
        return TBS_ST_TIMEOUT;
    }
    const tbs_status_t st = reply.hdr.status;
    brenx_call_free(h, ks_xdrproc(xdr_brenx_null_reply_t), &reply);
    return st;
}

// The per-thread buffers of the registry client in the broker client's
// per-thread block.
struct rgy_tls {
    char host[64];    // rgy_load_svrloc and the fail-over's host
    char region[33];  // rgy_get_default_region
};
static_assert(sizeof(rgy_tls) <= 104);
inline rgy_tls* rgy_tls_get() {
    return static_cast<rgy_tls*>(brenx_tls_get());
}

// The fixed value every registry request carries after the database.
inline constexpr int RGY_THREE = 3;

inline bool rgy_valid_db(int db) {
    return db >= 0 && db < RGY_DB_COUNT;
}

// Registry message 29: "Trouble contacting registry on host ..." with the
// text of the status.
inline void rgy_trouble(const char* host, tbs_status_t st) {
    imsg_print(IMSG_ERROR, &_registry_brenx_msg_table, RGY_MSG_TROUBLE, host != nullptr ? host : "",
               tbs_strerror(st));
}

// Common status message 46: "Operation ... failed" with the text of the
// status.
inline void rgy_op_failed(const char* op, tbs_status_t st) {
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED, op,
               tbs_strerror(st));
}

// A registry binding for a scope: unbound when the scope ends (the caller
// holds registry_cache_lock around it).
class rgy_bound {
public:
    rgy_bound() = default;
    ~rgy_bound() { rgy_unbind_handle(&h_); }
    rgy_bound(const rgy_bound&) = delete;
    rgy_bound& operator=(const rgy_bound&) = delete;
    rgy_rpc_handle_t* handle() { return &h_; }
    brenx_handle* broker() { return rgy_brenx_handle(&h_); }
    void unbind() { rgy_unbind_handle(&h_); }

private:
    rgy_rpc_handle_t h_ = RGY_RPC_HANDLE_NULL;
};

}  // namespace brenx_client
