// One call of the view server program on a view handle: the header, the
// choice of time-out, the RPC failure's message and clean-up.
#pragma once

#include <rpc/rpc.h>

#include "view/view_handle.h"

namespace view_detail {

struct call_opts {
    const char* label;             // the text before " call failed"
    bool unavailable_1007 = false; // procedure unavailable is 1007, not 1004
    int timeout = -1;              // seconds; -1: the view handle's
    bool quiet_unavailable = false; // procedure unavailable: 1007, no message, no clean-up
};

// The header of the handle's next request (the xid counter moves on).
void fill_hdr(view_handle h, view_hdr_req_t* hdr);

// Sends the request (whose header this fills) and decodes the reply.  true:
// the reply decoded and *status is its status; false: *status is the
// failure's (1004, or 1007 for procedure unavailable where asked), the
// message printed and the clean-up run, and what the reply decoded released.
bool call(view_handle h, u_long proc, xdrproc_t xreq, void* req, view_hdr_req_t* hdr,
          xdrproc_t xrep, void* rep, const call_opts& opts, tbs_status_t* status);

// Hands a decoded reply back to the RPC client's free-result operation.
void free_result(view_handle h, xdrproc_t xrep, void* rep);

// The RPC status of the handle's last failed call.
enum clnt_stat last_rpc_status();

// The next xid and stamp of the shared handle's connection.
std::int64_t now_seconds();

}  // namespace view_detail
