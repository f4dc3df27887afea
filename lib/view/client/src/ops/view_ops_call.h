// The typed form of one view server call, shared by the operation files.
#pragma once

#include "../handle/view_call.h"
#include "ks/imsg.h"
#include "view/view_msgs.h"

namespace view_detail {

template <class Req, class Rep>
bool rpc(view_handle h, std::uint32_t proc, bool_t (*xq)(XDR*, Req*), Req* q,
         bool_t (*xr)(XDR*, Rep*), Rep* r, const call_opts& o, tbs_status_t* st) {
    return call(h, proc, reinterpret_cast<xdrproc_t>(xq), q, &q->hdr,
                reinterpret_cast<xdrproc_t>(xr), r, o, st);
}

template <class Rep>
void release(view_handle h, bool_t (*xr)(XDR*, Rep*), Rep* r) {
    free_result(h, reinterpret_cast<xdrproc_t>(xr), r);
}

// "Additional information may be available in the view log on host ...".
inline void print_view_log_hint(view_handle h) {
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_SEE_VIEW_LOG,
               view_get_host(h) != nullptr ? view_get_host(h) : "");
}

}  // namespace view_detail
