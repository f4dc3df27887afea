// The server statistics service stand-in: the callbacks of every
// connection, kept by transport, and the service's own program that calls
// them.

#include "svrstats/svrstats.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "ks/rpc_msg.h"
#include "tbs/status.h"
#include "tbs/xdr_common.h"

namespace {

// Keeps one callback record per transport and answers statistics requests by running those
// callbacks. Registering a transport installs serve for the program and stores the record; a later
// request looks the record up by its transport, gathers the answers in a temporary area and
// encodes them as one reply. The same coding routines encode, decode and free, depending on the
// stream's operation. The record map and the registered uuid are shared state without a lock, so
// calls must stay on one thread.
std::unordered_map<const ks_svcxprt*, svrstats_callbacks_t>& records() {
    // Never deleted, so the map remains usable while static objects are destroyed at exit.
    static auto* map = new std::unordered_map<const ks_svcxprt*, svrstats_callbacks_t>;
    return *map;
}
tbs_uuid_t g_uuid{};

// ---- Coding -------------------------------------------------------------------------

bool_t xdr_stats_d(XDR* x, num_stats_d* s) {
    // The order of these calls is the wire order; changing it breaks existing clients.
    return xdr_int(x, &s->count) && xdr_double(x, &s->sum_sq) && xdr_double(x, &s->sum) &&
           xdr_double(x, &s->min) && xdr_double(x, &s->max);
}
bool_t xdr_stats_i(XDR* x, num_stats_i* s) {
    return xdr_int(x, &s->count) && xdr_int(x, &s->sum_sq) && xdr_int(x, &s->sum) &&
           xdr_int(x, &s->min) && xdr_int(x, &s->max);
}
// A text of a fixed buffer: at most size - 1 bytes, NUL-terminated after
// decoding.
bool_t xdr_buf_text(XDR* x, char* buf, u_int size) {
    // The buffer is part of its record, and xdr_string would try to free it as a heap block.
    if (x->x_op == XDR_FREE) return TRUE;
    char* p = buf;
    // Ends the text inside the buffer before xdr_string measures it; a 1024-byte buffer thus sends
    // at most 1023 bytes.
    if (x->x_op == XDR_ENCODE) buf[size - 1] = '\0';
    return xdr_string(x, &p, size - 1);
}
bool_t xdr_db_record(XDR* x, svrstats_db_stats_t* r) {
    if (!xdr_buf_text(x, r->db_path, sizeof r->db_path) ||
        !xdr_buf_text(x, r->client, sizeof r->client) || !xdr_int(x, &r->clock_ticks))
        return FALSE;
    for (std::int64_t& q : r->queue_totals) {
        int64_t v = q;
        if (!xdr_int64_t(x, &v)) return FALSE;
        q = v;
    }
    if (!xdr_stats_i(x, &r->cpu) || !xdr_stats_d(x, &r->elapsed)) return FALSE;
    for (num_stats_d& w : r->waits)
        if (!xdr_stats_d(x, &w)) return FALSE;
    return TRUE;
}
bool_t xdr_client(XDR* x, svrstats_client_t* c) {
    if (!xdr_tbs_uuid_t(x, &c->uuid)) return FALSE;
    char* name = const_cast<char*>(c->name != nullptr ? c->name : "");
    // A null pointer makes xdr_string allocate the text, which the entry then owns until XDR_FREE.
    if (x->x_op == XDR_DECODE) name = nullptr;
    if (x->x_op != XDR_FREE && !xdr_string(x, &name, 1024)) return FALSE;
    if (x->x_op == XDR_DECODE) c->name = name;
    if (x->x_op == XDR_FREE) {
        std::free(const_cast<char*>(c->name));
        c->name = nullptr;
        return TRUE;
    }
    return xdr_opaque(x, reinterpret_cast<char*>(c->local), sizeof c->local) &&
           xdr_opaque(x, reinterpret_cast<char*>(c->peer), sizeof c->peer) && xdr_int(x, &c->kind);
}

// A counted array whose items are coded by f; decoding allocates (zeroed),
// freeing frees the items' own parts and then the array.
template <typename T>
bool_t counted(XDR* x, std::uint32_t* n, T** items, std::uint32_t max, bool_t (*f)(XDR*, T*)) {
    if (x->x_op == XDR_FREE) {
        if (*items != nullptr)
            for (std::uint32_t i = 0; i < *n; ++i) f(x, &(*items)[i]);
        std::free(*items);
        *items = nullptr;
        *n = 0;
        return TRUE;
    }
    // The bound holds in both directions, and is checked before decoding allocates anything.
    if (!xdr_u_int(x, n) || *n > max) return FALSE;
    if (x->x_op == XDR_DECODE) {
        *items = nullptr;
        if (*n == 0) return TRUE;
        // Grown as the items arrive, never on the count alone.
        for (std::uint32_t i = 0; i < *n; ++i) {
            // True at 0 and at each power of two, so the room goes 1, 2, 4, 8; five items end with
            // room for eight.
            if ((i & (i - 1)) == 0) {
                const std::uint32_t room = i == 0 ? 1 : 2 * i;
                void* grown = std::realloc(*items, sizeof(T) * room);
                // A failed realloc leaves the old block in place, so the count falls back to the i
                // items it holds and XDR_FREE can still release them.
                if (grown == nullptr) {
                    *n = i;
                    return FALSE;
                }
                *items = static_cast<T*>(grown);
            }
            // Memory from realloc is not cleared; zeroing keeps a half-decoded item's pointers
            // null and so fit to free.
            std::memset(static_cast<void*>(&(*items)[i]), 0, sizeof(T));
            // The failed item is counted too, so that XDR_FREE releases whatever parts it did get.
            if (!f(x, &(*items)[i])) {
                *n = i + 1;
                return FALSE;
            }
        }
        return TRUE;
    }
    for (std::uint32_t i = 0; i < *n; ++i)
        if (!f(x, &(*items)[i])) return FALSE;
    return TRUE;
}
bool_t xdr_word(XDR* x, std::uint32_t* w) {
    return xdr_u_int(x, w);
}

// ---- The program ----------------------------------------------------------------------

void serve(ks_svc_req* request, ks_svcxprt* xprt) {
    if (request->rq_proc == SVRSTATS_PROC_NULL) {
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_void), nullptr);
        return;
    }
    if (request->rq_proc != SVRSTATS_PROC_GET) {
        ks_svcerr_noproc(xprt);
        return;
    }
    if (!KS_SVC_GETARGS(xprt, ks_xdrproc(xdr_void), nullptr)) {
        ks_svcerr_decode(xprt);
        return;
    }
    const auto it = records().find(xprt);
    if (it == records().end()) {
        ks_svcerr_systemerr(xprt);
        return;
    }
    // A copy, because a callback that registers another transport could change the map under the
    // iterator.
    const svrstats_callbacks_t cb = it->second;
    if (cb.dispatch != nullptr) cb.dispatch(nullptr, xprt);
    stg_area area = stg_create_area(8192);
    if (area == STG_AREA_NULL) {
        ks_svcerr_systemerr(xprt);
        return;
    }
    svrstats_reply_t reply{};
    reply.uuid = g_uuid;
    int st = 0;
    // A missing callback leaves its part empty, and the first nonzero status skips the callbacks
    // after it.
    if (cb.stats != nullptr && st == 0) st = cb.stats(area, &reply.n_words, &reply.words);
    if (cb.db != nullptr && st == 0) st = cb.db(area, &reply.n_db, &reply.db);
    if (cb.clients != nullptr && st == 0) st = cb.clients(area, &reply.n_clients, &reply.clients);
    // Drops arrays gathered before the failure: the client gets the status, the uuid and three
    // zero counts.
    if (st != 0) reply = svrstats_reply_t{st, g_uuid, 0, nullptr, 0, nullptr, 0, nullptr};
    // Encoding fails when a callback exceeds a bound, for example with 65 database records where
    // 64 are allowed.
    if (!ks_svc_sendreply(xprt, ks_xdrproc(xdr_svrstats_reply_t), &reply))
        ks_svcerr_systemerr(xprt);
    // Must follow the reply, since encoding reads the arrays the callbacks put in the area.
    stg_delete_area(&area);
}

}  // namespace

bool_t xdr_svrstats_reply_t(XDR* x, svrstats_reply_t* r) {
    if (x->x_op != XDR_FREE && (!xdr_int(x, &r->status) || !xdr_tbs_uuid_t(x, &r->uuid)))
        return FALSE;
    // Decode into a zeroed reply: after a failure the later arrays are untouched, and XDR_FREE
    // would otherwise follow stray pointers. When freeing, counted returns TRUE, so the chain
    // reaches all three arrays.
    return counted(x, &r->n_words, &r->words, SVRSTATS_MAX_WORDS, xdr_word) &&
           counted(x, &r->n_db, &r->db, SVRSTATS_MAX_DB_RECORDS, xdr_db_record) &&
           counted(x, &r->n_clients, &r->clients, SVRSTATS_MAX_CLIENTS, xdr_client);
}

int svrstats_register_sockvec(brenx_handle*, const brenx_socket_desc* sockets, int count,
                              const tbs_uuid_t* uuid) {
    if (count < 0 || (count > 0 && sockets == nullptr) || uuid == nullptr) return TBS_ST_ERROR;
    g_uuid = *uuid;
    return 0;
}

int svrstats_init_transp(ks_svcxprt* xprt, const svrstats_callbacks_t* callbacks) {
    if (xprt == nullptr || callbacks == nullptr || callbacks->version != SVRSTATS_CALLBACKS_VERSION)
        return TBS_ST_ERROR;
    // The record is stored only once the program is registered; a request that finds no record
    // gets a system error.
    if (ks_svc_register(xprt, SVRSTATS_PROGRAM, SVRSTATS_VERSION, serve, 0) != 1)
        return TBS_ST_ERROR;
    try {
        // Assignment replaces any record left under the same address.
        records()[xprt] = *callbacks;
    } catch (const std::bad_alloc&) {
        return TBS_ST_ERROR;
    }
    return 0;
}
