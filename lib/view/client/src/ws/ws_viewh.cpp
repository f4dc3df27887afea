// Workspace handles for a view handle (through the saved-workspace list),
// the web-view constraint, the automatic-view property and the trace of
// the workspace's entries.
#include "ks/imsg.h"
#include "ks/ks_product.h"
#include "ks/trace.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"
#include "view/view_msgs.h"
#include "view/view_ops.h"
#include "view/view_teskless.h"
#include "view/ws_objects.h"
#include "ws_internal.h"

namespace {

bool web_warned = false;  // the web-view warning, once per process

// Goes from the view to its uuid, from there to a saved pathname and object id, and only then
// duplicates vh. The duplicate is what get_handle_int receives, so vh stays the caller's own to
// free. A nonzero silent drops the messages printed here but leaves the returned status the same.
tbs_status_t by_viewh(view_handle vh, int silent, ws_handle* out) {
    *out = nullptr;
    if (ws_workspaces_enabled() == 0) return TBS_ST_NOT_OBJECT;
    int is_ws = 0;
    tbs_status_t st = view_ws_is_ws_view(vh, &is_ws);
    // A failed query and a view that is not a workspace view give the same TBS_ST_ERROR, without a
    // message even when silent is 0.
    if (st != TBS_STATUS_OK || is_ws == 0) return TBS_ST_ERROR;
    const tbs_uuid_t uuid = view_get_uuid(vh);
    char root[WS_PNAME_SIZE];
    tbs_oid_t oid{};
    st = ws_get_pname_by_view_uuid(&uuid, sizeof root, root, &oid);
    if (st != TBS_STATUS_OK) {
        if (silent == 0) {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_DETERMINE,
                       tbs_strerror(st));
            imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_WS_OPEN_ANY);
        }
        return st;
    }
    view_handle dup = nullptr;
    st = view_dup_handle(vh, &dup);
    if (st != TBS_STATUS_OK) {
        if (silent == 0) {
            char text[TBS_UUID_STR_SIZE];
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_CONNECT,
                       tbs_uuid_to_str(&uuid, text), tbs_strerror(st));
            imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_WS_OPEN_ANY);
        }
        return st;
    }
    st = ws_detail::get_handle_int(oid, uuid, dup, root, silent, out);
    // The duplicate is freed here only on failure; after a success it has to outlive this call, so
    // freeing it on both paths would break the new handle.
    if (st != TBS_STATUS_OK) view_free_handle(dup);
    return st;
}

}  // namespace

bool ws_detail::tracing(int level) {
    return imsg_get_desired_verbosity() >= level && imsg_should_trace("view/ws", level) != 0;
}

void ws_detail::trace_called(const char* op) {
    if (tracing(3)) imsg_print(IMSG_TRACE, "%s called\n", -1, op);
}

tbs_status_t ws_get_handle_by_viewh(view_handle vh, ws_handle* out) {
    ws_detail::trace_called(__func__);
    return by_viewh(vh, 0, out);
}

tbs_status_t ws_get_handle_by_viewh_silent(view_handle vh, ws_handle* out) {
    ws_detail::trace_called(__func__);
    return by_viewh(vh, 1, out);
}

// Passes a handle that has no view handle yet. Otherwise a web view used outside the web GUI is an
// error when the GUI is forced; if not, it is a warning and the call still succeeds.
tbs_status_t ws_check_web_view_constraint(ws_handle h) {
    ws_detail::trace_called(__func__);
    if (h->vh == nullptr) return TBS_STATUS_OK;
    if (h->web_view.known == 0) {
        std::uint32_t v = 0;
        const tbs_status_t st = view_getprop(h->vh, VIEW_PROP_WEBVIEW, &v);
        if (st != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                       "view_get_prop(VIEW_PROP_WEBVIEW)", tbs_strerror(st));
            return st;
        }
        // Marked known only after a successful query, so a failure is asked again on the next call
        // instead of being remembered.
        h->web_view.known = 1;
        h->web_view.value = static_cast<int>(v);
    }
    if (h->web_view.value == 0 || ks_web_gui() != 0) return TBS_STATUS_OK;
    if (ks_force_gui() != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_WEB_VIEW);
        return TBS_ST_ERROR;
    }
    if (!web_warned) {
        web_warned = true;
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_WS_WEB_VIEW);
    }
    return TBS_STATUS_OK;
}

// Returns TBS_STATUS_OK on every path, so the status does not tell whether *out was written.
// Callers must set *out to their presumed answer before the call.
tbs_status_t ws_get_is_automatic_view(ws_handle h, int* out) {
    ws_detail::trace_called(__func__);
    if (h->automatic.known != 0) {
        *out = h->automatic.value;
        return TBS_STATUS_OK;
    }
    // Without an answer the caller's preset stands: a view that cannot be
    // asked is taken as it presumed.
    tbs_status_t st = TBS_STATUS_OK;
    if (ws_ensure_view_handle(h, &st) != 0) return TBS_STATUS_OK;
    int value = 0;
    // The answer goes into a local first, so a failed query disturbs neither the caller's preset
    // nor the cached value.
    if (view_ws_is_automatic_view(h->vh, &value) != TBS_STATUS_OK) return TBS_STATUS_OK;
    h->automatic.known = 1;
    h->automatic.value = value;
    *out = value;
    return TBS_STATUS_OK;
}
