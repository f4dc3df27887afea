// One call of the view server program: the header, the time-out, and how
// an RPC failure becomes the operation's status.
#include "view_call.h"

#include <signal.h>

#include <string>

#include "ks/rpc_msg.h"
#include "tbs/status.h"

namespace {
// Sends one request on a handle's shared connection and turns the outcome into a status. A caller
// passes its request, reply and header to call, which fills the header, sends, and releases a
// partly decoded reply on failure. One RPC status is kept for all handles: each call that reaches
// the server code overwrites it, success included.
enum clnt_stat last_rs = RPC_SUCCESS;
}

// Handles that share a connection draw xids from one counter: after a connect the contact call
// takes 0 and the next request 1, whichever handle sends it.
void view_detail::fill_hdr(view_handle h, view_hdr_req_t* hdr) {
    view_shared_handle* v = h->vsh;
    hdr->time = static_cast<std::int32_t>(v->stamp);
    hdr->xid = v->xid++;
    hdr->view = v->uuid;
    hdr->bhandle = h->bhandle;
}

bool view_detail::call(view_handle h, u_long proc, xdrproc_t xreq, void* req, view_hdr_req_t* hdr,
                       xdrproc_t xrep, void* rep, const call_opts& opts, tbs_status_t* status) {
    if (h == nullptr || h->vsh == nullptr) {
        *status = TBS_ST_EINVAL;
        return false;
    }
    view_shared_handle* v = h->vsh;
    // view_handle_failure_cleanup sets bad, so later calls on that connection stop here without
    // sending.
    if (v->bad != 0 || v->conn.clnt == nullptr) {
        *status = TBS_ST_TIMEOUT;
        return false;
    }
    fill_hdr(h, hdr);
    // Only a negative opts.timeout falls back to the handle's; 0 counts as given.
    const timeval wait = opts.timeout >= 0 ? timeval{opts.timeout, 0}
                                           : timeval{static_cast<time_t>(h->timeout_sec),
                                                     static_cast<suseconds_t>(h->timeout_usec)};
    // A server that dropped the connection must not end this process.
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old);
    const enum clnt_stat rs = clnt_call(v->conn.clnt, proc, xreq, static_cast<char*>(req), xrep,
                                        static_cast<char*>(rep), wait);
    ::sigaction(SIGPIPE, &old, nullptr);
    last_rs = rs;
    // The cast needs every reply type to begin with view_hdr_reply_t. True means decoded, even
    // when the status in it is an error.
    if (rs == RPC_SUCCESS) {
        *status = static_cast<const view_hdr_reply_t*>(rep)->status;
        return true;
    }
    // What a reply decoded before it broke off goes back.
    free_result(h, xrep, rep);
    if (opts.quiet_unavailable && rs == RPC_PROCUNAVAIL) {
        *status = TBS_ST_INCOMPATIBLE;
        return false;
    }
    ks_clnt_perror(v->conn.clnt, (std::string(opts.label) + " call failed").c_str());
    view_handle_failure_cleanup(h);
    *status = opts.unavailable_1007 && rs == RPC_PROCUNAVAIL ? TBS_ST_INCOMPATIBLE : TBS_ST_TIMEOUT;
    return false;
}

void view_detail::free_result(view_handle h, xdrproc_t xrep, void* rep) {
    CLIENT* c = h != nullptr && h->vsh != nullptr ? h->vsh->conn.clnt : nullptr;
    if (c != nullptr)
        clnt_freeres(c, xrep, static_cast<char*>(rep));
    else
        xdr_free(xrep, static_cast<char*>(rep));
}

enum clnt_stat view_detail::last_rpc_status() {
    return last_rs;
}
