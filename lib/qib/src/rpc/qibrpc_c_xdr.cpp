// The qib handle and cursor encodings with the server's tables, and the
// per-connection state (contact type, open scans).
//
// Wire forms: a handle in an argument record is the u_long index into the
// handle table followed by the int operation-group code; in a result record
// the index alone, 0x7FFFFFFF for the null handle.  A cursor is one u_long,
// 0 for none, else the index of a slot in the cursor table.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ks/rpc_svc.h"
#include "qib/limits.h"
#include "qibrpc_internal.h"
#include "tbs/status.h"

ks_svcxprt* rpc_tp = nullptr;
ks_svc_req* rpc_rqstp = nullptr;
qibinfo* qibrpc_caller_qibh = nullptr;
qib_op_group_t qibrpc_caller_group = 0;

namespace qibrpc {
const void* g_connection = nullptr;
}

namespace {

// ---- The handle table ---------------------------------------------------------

// known_qibhs, made with room for 4 at first use; entries are only
// appended, and an entry becomes null only when shut-down destroyed it.
std::vector<qibinfo*>& known_qibhs() {
    static std::vector<qibinfo*>* table = [] {
        auto* t = new std::vector<qibinfo*>;
        t->reserve(4);
        return t;
    }();
    return *table;
}

// Room for one more entry: the larger of twice the capacity and the count
// needed.  False (the table unchanged) when the memory cannot be had.
template <typename T>
bool make_room(std::vector<T>& v) {
    if (v.size() < v.capacity()) return true;
    try {
        v.reserve(std::max<std::size_t>(2 * v.capacity(), v.size() + 1));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// ---- Connections ----------------------------------------------------------------

struct connection_state {
    int fd = -1;  // the transport's descriptor, for the sweep
    std::uint32_t contact_type = 0;
    std::uint32_t open_scans = 0;
};
std::unordered_map<const void*, connection_state>& connections() {
    static auto* map = new std::unordered_map<const void*, connection_state>;
    return *map;
}

connection_state* state_of(const void* connection, bool make) {
    auto& map = connections();
    const auto it = map.find(connection);
    if (it != map.end()) return &it->second;
    if (!make) return nullptr;
    try {
        connection_state s;
        if (connection != nullptr && connection == rpc_tp) s.fd = rpc_tp->xp_fd;
        return &map.emplace(connection, s).first->second;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// ---- The cursor table -------------------------------------------------------------

struct cursor_slot {
    qib_cursor_h_t cursor;   // null: the slot is free
    const void* connection;  // the connection that started the scan
    qibinfo* qibh;           // the handle it was started on
};

std::mutex cursor_crit;
// known_cursors: slot 0 holds nothing and is never given out.
std::vector<cursor_slot>& known_cursors() {
    static std::vector<cursor_slot>* table = [] {
        auto* t = new std::vector<cursor_slot>;
        t->reserve(4);
        t->push_back({nullptr, nullptr, nullptr});
        return t;
    }();
    return *table;
}
std::uint32_t free_slots = 0;  // slots from 1 up that hold nothing
std::uint32_t live_slots = 0;

// The slot index of the cursor decoded from the request being served.
thread_local std::uint32_t remembered = 0;

void free_slot(std::vector<cursor_slot>& t, std::uint32_t i) {
    if (connection_state* s = state_of(t[i].connection, false); s != nullptr && s->open_scans > 0)
        --s->open_scans;
    t[i] = {nullptr, nullptr, nullptr};
    ++free_slots;
    --live_slots;
}

// Frees the slots the predicate picks and closes their scans through the
// library, outside the table's lock (a close reaches the database).
template <typename Pick>
void close_scans(Pick pick) {
    std::vector<std::pair<qibinfo*, qib_cursor_h_t>> scans;
    {
        std::lock_guard<std::mutex> hold(cursor_crit);
        auto& t = known_cursors();
        for (std::uint32_t i = 1; i < t.size(); ++i) {
            if (t[i].cursor == nullptr || !pick(t[i])) continue;
            try {
                scans.emplace_back(t[i].qibh, t[i].cursor);
            } catch (const std::bad_alloc&) {
                // Without room for the list the slot is still freed.
            }
            free_slot(t, i);
        }
    }
    const qib_entries_t* e = qibrpc_entries();
    for (auto& [qibh, cursor] : scans)
        if (e->qib_ob_cursor_close != nullptr) e->qib_ob_cursor_close(qibh, &cursor);
}

}  // namespace

// ---- Handles ------------------------------------------------------------------------

bool qibrpc_qibh_index(qibinfo* qibh, std::uint32_t* index) {
    auto& t = known_qibhs();
    const auto it = std::find(t.begin(), t.end(), qibh);
    if (it != t.end()) {
        *index = static_cast<std::uint32_t>(it - t.begin());
        return true;
    }
    // An index must stay below the null handle's.
    if (t.size() >= QIBRPC_NULL_QIBH || !make_room(t)) return false;
    t.push_back(qibh);
    *index = static_cast<std::uint32_t>(t.size() - 1);
    return true;
}

qibinfo* qibrpc_qibh_at(std::uint32_t index) {
    auto& t = known_qibhs();
    return index < t.size() ? t[index] : nullptr;
}

std::uint32_t qibrpc_n_known_qibhs() {
    return static_cast<std::uint32_t>(known_qibhs().size());
}

std::size_t qibrpc_known_qibhs_capacity() {
    return known_qibhs().capacity();
}

void qibrpc_close_known_qibhs() {
    // Scans still open would keep their handles' databases from closing.
    close_scans([](const cursor_slot&) { return true; });
    auto& t = known_qibhs();
    const qib_entries_t* e = qibrpc_entries();
    for (std::size_t i = t.size(); i-- > 0;) {
        if (t[i] == nullptr) continue;  // destroyed already
        qibinfo* cell = t[i];
        if (e->qib_ob_destroy_handle != nullptr) e->qib_ob_destroy_handle(&cell);
        t[i] = nullptr;
    }
}

bool_t xdr_qib_qib_h_t(XDR* xdrs, qib_qib_h_t* h) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (xdrs->x_op == XDR_ENCODE && h->qibh != nullptr && !qibrpc_qibh_index(h->qibh, &h->index))
        return FALSE;
    if (!xdr_u_int(xdrs, &h->index) || !xdr_int(xdrs, &h->group)) return FALSE;
    if (xdrs->x_op != XDR_DECODE) return TRUE;
    qibrpc_caller_group = h->group;
    h->qibh = qibrpc_qibh_at(h->index);
    if (h->qibh == nullptr) return FALSE;
    qibrpc_caller_qibh = h->qibh;
    return TRUE;
}

bool_t xdr_qib_qib_h_back(XDR* xdrs, qib_qib_h_t* h) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (xdrs->x_op == XDR_ENCODE && h->qibh != nullptr && !qibrpc_qibh_index(h->qibh, &h->index))
        return FALSE;
    if (!xdr_u_int(xdrs, &h->index)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) h->qibh = nullptr;
    return TRUE;
}

bool_t xdr_qib_op_group_t(XDR* xdrs, qib_op_group_t* group) {
    return xdr_int(xdrs, group);
}

// ---- Cursors ------------------------------------------------------------------------

bool_t xdr_qib_cursor_h_t(XDR* xdrs, qibrpc_cursor_t* c) {
    if (xdrs->x_op == XDR_FREE) {
        remembered = 0;
        return TRUE;
    }
    if (!xdr_u_int(xdrs, &c->index)) return FALSE;
    if (xdrs->x_op != XDR_DECODE) return TRUE;
    std::lock_guard<std::mutex> hold(cursor_crit);
    auto& t = known_cursors();
    remembered = c->index;
    c->cursor = nullptr;
    if (c->index == 0) {
        // A new scan: within the connection's share, and with room for its
        // slot made now so that the reply can always record it.
        const connection_state* s = state_of(qibrpc::g_connection, false);
        if (s != nullptr && s->open_scans >= QIB_OPEN_SCANS_MAX) return FALSE;
        if (state_of(qibrpc::g_connection, true) == nullptr) return FALSE;
        return free_slots > 0 || make_room(t) ? TRUE : FALSE;
    }
    if (c->index < t.size() && t[c->index].cursor != nullptr &&
        t[c->index].connection == qibrpc::g_connection && t[c->index].qibh == qibrpc_caller_qibh) {
        c->cursor = t[c->index].cursor;
        return TRUE;
    }
    remembered = 0;
    return FALSE;
}

bool_t xdr_qib_cursor_h_back(XDR* xdrs, qibrpc_cursor_t* c) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (xdrs->x_op == XDR_ENCODE && c->cursor != nullptr && c->index == 0) return FALSE;
    if (!xdr_u_int(xdrs, &c->index)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) c->cursor = nullptr;
    return TRUE;
}

void qibrpc::cursor_settle(qibrpc_cursor_t* c) {
    std::lock_guard<std::mutex> hold(cursor_crit);
    auto& t = known_cursors();
    std::uint32_t r = remembered;
    if (r != 0) {
        // The scan went on, or ended (then its slot is free again).
        t[r].cursor = c->cursor;
        if (c->cursor == nullptr) {
            free_slot(t, r);
            r = 0;
        }
    } else if (c->cursor != nullptr) {
        // A new scan with more to give: the lowest free slot, else a new one
        // (its room was made when the request decoded).
        std::uint32_t i = 1;
        if (free_slots > 0) {
            while (t[i].cursor != nullptr) ++i;
            --free_slots;
            t[i] = {c->cursor, qibrpc::g_connection, qibrpc_caller_qibh};
        } else {
            i = static_cast<std::uint32_t>(t.size());
            t.push_back({c->cursor, qibrpc::g_connection, qibrpc_caller_qibh});
        }
        ++live_slots;
        if (connection_state* s = state_of(qibrpc::g_connection, true); s != nullptr)
            ++s->open_scans;
        r = i;
    }
    c->index = r;
    remembered = 0;
}

void qibrpc::cursor_forget_remembered() {
    remembered = 0;
}

std::uint32_t qibrpc_open_cursors() {
    std::lock_guard<std::mutex> hold(cursor_crit);
    return live_slots;
}

// ---- Connections ------------------------------------------------------------------------

void qibrpc::set_contact_type(const void* connection, std::uint32_t type) {
    if (connection_state* s = state_of(connection, true); s != nullptr) s->contact_type = type;
}

std::uint32_t qibrpc_connection_contact_type(const void* connection) {
    const connection_state* s = state_of(connection, false);
    return s != nullptr ? s->contact_type : 0;
}

void qibrpc_connection_closed(const void* connection) {
    close_scans([connection](const cursor_slot& s) { return s.connection == connection; });
    connections().erase(connection);
}

void qibrpc_sweep_connections() {
    std::vector<const void*> gone;
    for (const auto& [connection, s] : connections()) {
        if (connection == nullptr || s.fd < 0) continue;
        if (ks_svc_xprt_at(s.fd) != connection) gone.push_back(connection);
    }
    for (const void* connection : gone) qibrpc_connection_closed(connection);
}
