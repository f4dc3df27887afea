// The typed form of one view server call, shared by the operation files.
#pragma once

#include <cstring>

#include "../handle/view_call.h"
#include "ks/imsg.h"
#include "tbs/status.h"
#include "view/view_msgs.h"
#include "view/view_ops.h"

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

// A request of the header alone, or the given request, and a reply of
// the header alone.  *answered: the status is the server's, not the
// call's failure.
inline tbs_status_t null_call(view_handle h, std::uint32_t proc, const call_opts& o) {
    view_null_req_t q{};
    view_null_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    rpc(h, proc, xdr_view_null_req_t, &q, xdr_view_null_reply_t, &r, o, &st);
    return st;
}

template <class Req>
tbs_status_t no_reply_call(view_handle h, std::uint32_t proc, bool_t (*xq)(XDR*, Req*), Req* q,
                           const call_opts& o, bool* answered = nullptr) {
    view_null_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    const bool ok = rpc(h, proc, xq, q, xdr_view_null_reply_t, &r, o, &st);
    if (answered != nullptr) *answered = ok;
    return st;
}

// The procedure and label of an operation that also has the
// automatic-view form: the view kind is asked first (its failure is the
// operation's).
inline tbs_status_t choose_proc(view_handle h, view_level_op_t op, std::uint32_t* proc,
                                const char** label, bool* automatic) {
    int flag = 0;
    const tbs_status_t st = view_ws_is_automatic_view(h, &flag);
    if (st != TBS_STATUS_OK) return st;
    *automatic = flag != 0;
    return view_proc_for(h, op, proc, label);
}

// Whether a text fits a buffer of size bytes with its terminator.
inline bool fits(const char* s, std::size_t size) {
    return s == nullptr || std::strlen(s) < size;
}

// A text already known to fit, or the empty text for none.
inline void copy_text(char* dst, const char* src) {
    if (src == nullptr)
        dst[0] = '\0';
    else
        std::memcpy(dst, src, std::strlen(src) + 1);
}

}  // namespace view_detail
