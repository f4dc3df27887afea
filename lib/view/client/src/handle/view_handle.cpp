// View handles, the shared connections behind them, their tables, the
// parked connections and the close check.
#include "view/view_handle.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "brenx/rgy_binding.h"
#include "brenx/rgy_cursor.h"
#include "brenx/rgy_entry.h"
#include "credmap/credmap.h"
#include "ks/credutl_cred.h"
#include "ks/hostutl_where.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/rpc_msg.h"
#include "ks/sysutl_host.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"
#include "qib/qib_tools.h"
#include "view/view_msgs.h"
#include "view/view_ns_ops.h"
#include "view/view_stg.h"
#include "view_call.h"

namespace {

// Gives callers small handles that share reference-counted connections to view servers. A get by
// uuid or tag tries the tables first, tests a hit with a contact call, and otherwise looks the
// view up, connects and enters the new shared handle. When its last handle is freed, a shared
// handle still in the uuid table is parked for reuse, and one no longer there is destroyed; taking
// it out of the tables is therefore how a connection is retired while others still use it. Two
// limits and a timer trim the parked list.
view_shared_handle* uuid_tb[VIEW_HASH_BUCKETS];
// A shared handle enters this table only after it is in uuid_tb, and unhook takes it out of both,
// so whatever is found here is in uuid_tb too.
view_shared_handle* tag_tb[VIEW_HASH_BUCKETS];
view_shared_handle* lru_head = nullptr;  // the oldest parked handle
view_shared_handle* lru_tail = nullptr;
int view_num_cached_handles = 0;
// Counts the parked handles that still have a client, so it is at most view_num_cached_handles.
int view_num_cached_sockets = 0;
// Null means that no close check is pending; view_free_handle relies on this to start one.
rt_event* view_handle_cache_close_h = nullptr;
int last_timer_seconds = 0;
std::int64_t (*test_clock)() = nullptr;
int contact_timeout_ms = VIEW_CONTACT_TIMEOUT * 1000;

// The tables change with raises held back, so that none leaves them half
// changed.
struct inhibit {
    // Holds nest: view_get_handle_config keeps one while view_free_handle takes another. The
    // destructor ends the hold on every way out of the scope.
    inhibit() { pfm_inhibit(); }
    ~inhibit() { pfm_enable(); }
    inhibit(const inhibit&) = delete;
    inhibit& operator=(const inhibit&) = delete;
};

int uuid_bucket_of(const tbs_uuid_t* u) {
    return static_cast<int>(tbs_uuid_to_hash32(u) % VIEW_HASH_BUCKETS);
}

// Rotates the hash left by 5 bits and adds the next byte. For "ab" that is 97, then 97 * 32 + 98 =
// 3202, taken modulo the bucket count. Bytes are read unsigned, so those above 127 add the same
// amount whether char is signed or not.
int tag_bucket_of(const char* tag) {
    std::uint32_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(tag); *p != 0; ++p)
        h = ((h << 5) | (h >> 27)) + *p;
    return static_cast<int>(h % VIEW_HASH_BUCKETS);
}

void no_memory() {
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_NO_MEMORY);
}

// The handle must be parked. With null neighbours on both sides this would otherwise clear the
// head and tail of the whole list.
void lru_remove(view_shared_handle* v) {
    (v->lru_prev != nullptr ? v->lru_prev->lru_next : lru_head) = v->lru_next;
    (v->lru_next != nullptr ? v->lru_next->lru_prev : lru_tail) = v->lru_prev;
    v->lru_prev = v->lru_next = nullptr;
    --view_num_cached_handles;
    // Goes by the client the handle has at this moment, so a connection has to be closed after the
    // removal; closed before it, the socket count would stay one too high.
    if (v->conn.clnt != nullptr) --view_num_cached_sockets;
}

// The head has no lru_prev, so it is recognised by comparing with lru_head.
bool parked(const view_shared_handle* v) {
    return v->lru_prev != nullptr || v == lru_head;
}

// The handle must not be parked already, and its lru_time must be set first, as the sweep reads it
// from the head.
void lru_append(view_shared_handle* v) {
    v->lru_prev = lru_tail;
    v->lru_next = nullptr;
    (lru_tail != nullptr ? lru_tail->lru_next : lru_head) = v;
    lru_tail = v;
    ++view_num_cached_handles;
    if (v->conn.clnt != nullptr) ++view_num_cached_sockets;
}

// The auth goes first because clnt_destroy does not free it. Clearing both pointers makes a second
// call harmless. The parked socket count is left to the caller.
void close_connection(view_shared_handle* v) {
    if (v->conn.clnt != nullptr) {
        if (v->conn.clnt->cl_auth != nullptr) auth_destroy(v->conn.clnt->cl_auth);
        v->conn.clnt->cl_auth = nullptr;
        clnt_destroy(v->conn.clnt);
    }
    v->conn.clnt = nullptr;
    v->conn.fd = -1;
}

// A bucket of -1 means "not in this table", so calling this twice does nothing the second time.
// The reference count and the parked list are not touched: a parked handle that is unhooked must
// also be destroyed, or it stays in the list where no lookup finds it.
void unhook(view_shared_handle* v) {
    if (v->uuid_bucket >= 0) {
        for (view_shared_handle** p = &uuid_tb[v->uuid_bucket]; *p != nullptr; p = &(*p)->uuid_next)
            if (*p == v) {
                *p = v->uuid_next;
                break;
            }
        v->uuid_bucket = -1;
        v->uuid_next = nullptr;
    }
    if (v->tag_bucket >= 0) {
        for (view_shared_handle** p = &tag_tb[v->tag_bucket]; *p != nullptr; p = &(*p)->tag_next)
            if (*p == v) {
                *p = v->tag_next;
                break;
            }
        v->tag_bucket = -1;
        v->tag_next = nullptr;
    }
}

// Out of both tables (and the parked list); freed when no handle points
// here any more.
void destroy(view_shared_handle* v) {
    unhook(v);
    // Handles still point here, so only the tables let go. The last view_free_handle sees
    // uuid_bucket below 0 and comes back to finish.
    if (v->refcount >= 1) return;
    // Must come before close_connection, since lru_remove looks at the client to keep the socket
    // count right.
    if (parked(v)) lru_remove(v);
    close_connection(v);
    std::free(v->local_path);
    std::free(v->host_path);
    std::free(v->host);
    std::free(v->tag);
    std::free(v);
}

// v->user is recorded when the shared handle enters the uuid table, and is compared with the user
// the process runs as now.
bool same_user(const view_shared_handle* v) {
    return credutl_sid_eq(&v->user, credutl_getusid()) != 0;
}

// One view can have a TCP and a UDP shared handle side by side, so the protocol is part of the
// key; any non-zero tcp counts as TCP.
view_shared_handle* find_by_uuid(const tbs_uuid_t* uuid, int tcp) {
    for (view_shared_handle* v = uuid_tb[uuid_bucket_of(uuid)]; v != nullptr; v = v->uuid_next)
        if (std::memcmp(&v->uuid, uuid, sizeof *uuid) == 0 && (v->tcp != 0) == (tcp != 0) &&
            same_user(v))
            return v;
    return nullptr;
}

// The user is compared here too: no caller rides another user's
// connection, whichever table found it.
view_shared_handle* find_by_tag(const char* tag, int tcp) {
    for (view_shared_handle* v = tag_tb[tag_bucket_of(tag)]; v != nullptr; v = v->tag_next)
        if (v->tag != nullptr && std::strcmp(v->tag, tag) == 0 && (v->tcp != 0) == (tcp != 0) &&
            same_user(v))
            return v;
    return nullptr;
}

// Does not count the reference: the caller sets or raises v->refcount. calloc leaves the bhandle
// and the microseconds zero.
view_handle new_view_handle(view_shared_handle* v) {
    auto* h = static_cast<view_handle_rec*>(std::calloc(1, sizeof(view_handle_rec)));
    if (h == nullptr) return nullptr;
    h->vsh = v;
    h->timeout_sec = v->tcp != 0 ? VIEW_TCP_TIMEOUT : VIEW_UDP_TIMEOUT;
    return h;
}

// A new view handle on a shared handle found in a table.
view_handle take(view_shared_handle* v) {
    // Out of memory leaves the count and the parked list as they were.
    view_handle h = new_view_handle(v);
    if (h == nullptr) return nullptr;
    // A count going from 0 to 1 means that the handle was parked; it must leave the list, or the
    // limits and the sweep could pick one that is in use.
    if (v->refcount++ == 0 && parked(v)) lru_remove(v);
    return h;
}

void schedule_close_check(int seconds);

void close_check(void*) {
    // The event has fired, so the pointer is stale and is cleared before a new check is scheduled.
    view_handle_cache_close_h = nullptr;
    view_free_cached_handles();
    if (lru_head != nullptr) {
        // Aims the next run at VIEW_CLOSE_CHECK_SECONDS after the oldest handle was parked: parked
        // at 1000 with the clock at 1010, the wait is that constant less 10. A time already past
        // gives 0.
        const std::int64_t at =
            lru_head->lru_time - view_detail::now_seconds() + VIEW_CLOSE_CHECK_SECONDS;
        schedule_close_check(at > 0 ? static_cast<int>(at) : 0);
    }
}

// If rt_sched fails the pointer stays null, so the next view_free_handle that finds a parked
// handle tries again.
void schedule_close_check(int seconds) {
    last_timer_seconds = seconds;
    view_handle_cache_close_h = rt_sched(close_check, nullptr, seconds);
    if (view_handle_cache_close_h == nullptr)
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED, "rt_sched",
                   tbs_strerror(TBS_ST_ERROR));
}


// RESTRICTED_HANDLE_NO_GPATH is stored in local_path in place of a path that is not known, so it
// must not be handed out as one.
bool usable_path(const char* p) {
    return p != nullptr && *p != '\0' && std::strcmp(p, RESTRICTED_HANDLE_NO_GPATH) != 0;
}

// Connects the shared handle through the host's broker.
tbs_status_t connect(view_handle h) {
    // Makes the client, gives it the user's credentials and starts a new request sequence. Apart
    // from its shared handle, only the time-out of h is used. On failure nothing is entered in a
    // table.
    view_shared_handle* v = h->vsh;
    const brenx_rpc_trait_t trait{VIEW_PROG, VIEW_VERS,
                                  v->tcp != 0 ? BRENX_PROTOCOL_TCP : BRENX_PROTOCOL_UDP};
    v->conn.timeout = timeval{static_cast<time_t>(h->timeout_sec), 0};
    v->conn.udp_retry = VIEW_UDP_RETRY;
    v->conn.tcp = v->tcp;
    const tbs_status_t st = brenx_connect_to_server(v->host, &trait, &v->conn, &v->uuid,
                                                    v->host_path != nullptr ? v->host_path : "",
                                                    "lorvex");
    if (st != TBS_STATUS_OK) return st;
    // The client comes with an auth of its own, which close_connection would no longer reach once
    // replaced, so it is kept here and destroyed after the swap.
    AUTH* none = v->conn.clnt->cl_auth;
    v->conn.clnt->cl_auth = credmap_auth_create_default(v->host);
    if (none != nullptr) auth_destroy(none);
    // The old auth is gone by now; close_connection accepts the null cl_auth.
    if (v->conn.clnt->cl_auth == nullptr) {
        close_connection(v);
        return TBS_ST_ERROR;
    }
    // The descriptor is marked close-on-exec so that programs this process starts do not inherit
    // the connection. conn.fd is set only when the client reports one.
    int fd = -1;
    if (clnt_control(v->conn.clnt, CLGET_FD, reinterpret_cast<char*>(&fd)) && fd >= 0) {
        v->conn.fd = fd;
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Each connection gets its own stamp and counts its xids from 0. contact_time stays 0 until a
    // contact call succeeds.
    v->stamp = sysutl_sock_port_uniquifier();
    v->xid = 0;
    v->contact_time = 0;
    return TBS_STATUS_OK;
}

// Releases what a failed get made: the out handle's shared handle leaves
// the tables and goes with the handle.
tbs_status_t fail(view_handle h, view_handle* out, tbs_status_t st) {
    // Unhooking comes first: view_free_handle would park a shared handle that is still in the uuid
    // table instead of destroying it.
    if (h != nullptr) {
        unhook(h->vsh);
        view_free_handle(h);
    }
    *out = nullptr;
    return st;
}

std::string uuid_text(const tbs_uuid_t* u) {
    char buf[TBS_UUID_STR_SIZE];
    return tbs_uuid_to_str(u, buf);
}

// The default region, or null when none is set.
const char* default_region() {
    const char* region = nullptr;
    return rgy_get_default_region(&region) == TBS_STATUS_OK ? region : nullptr;
}

// A raise from below (the broker, the credentials, the clock) while a
// handle is being made leaves nothing half made: the handle goes, its
// shared handle leaves the tables, and the raise goes on to the caller's
// frame.
struct making {
    // Points at the caller's variable, so the guard sees the handle it holds when the scope ends.
    // Code that frees the handle and goes on must set the variable to null, or a later raise would
    // free it twice.
    view_handle* h;
    // The count is compared, not just tested for non-zero, so that a guard made while another
    // exception is already unwinding acts only on a new one: made at 1, it acts at 2.
    int raises = std::uncaught_exceptions();
    explicit making(view_handle* handle) : h(handle) {}
    making(const making&) = delete;
    making& operator=(const making&) = delete;
    ~making() {
        if (std::uncaught_exceptions() > raises && *h != nullptr) {
            unhook((*h)->vsh);
            view_free_handle(*h);
        }
    }
};

// A new handle on a shared handle a table found, when its server still
// answers; one that does not leaves the tables.
bool reuse(view_shared_handle* v, view_handle* out) {
    // Null means that the table had no match, and false sends the caller on to a full lookup.
    if (v == nullptr) return false;
    inhibit hold;
    view_handle h = take(v);
    making guard{&h};
    if (h != nullptr && view_verify_cached_handle(h) == TBS_STATUS_OK) {
        *out = h;
        return true;
    }
    // A null h means no memory; the shared handle then stays where it was. Otherwise it is
    // retired, and is destroyed here if no other handle uses it.
    if (h != nullptr) {
        unhook(v);
        view_free_handle(h);
    }
    return false;
}

}  // namespace

// All ages and waits in this code use this clock, so a test clock moves them together.
std::int64_t view_detail::now_seconds() {
    return test_clock != nullptr ? test_clock() : static_cast<std::int64_t>(std::time(nullptr));
}

tbs_status_t view_get_handle_config(const char* global_path, const char* host,
                                    const char* host_path, const tbs_uuid_t* uuid, int tcp,
                                    view_handle* out) {
    if (out == nullptr || uuid == nullptr) return TBS_ST_EINVAL;
    *out = nullptr;
    // Both are needed to make a connection: the host to reach and the path to give the broker.
    // global_path may be null.
    if (host == nullptr || *host == '\0' || host_path == nullptr || *host_path == '\0')
        return TBS_ST_EINVAL;
    // Declared before the guard, so it is destroyed after it: the guard's clean-up still runs with
    // raises held back.
    inhibit hold;
    view_handle h = nullptr;
    making guard{&h};
    bool from_cache = false;
    if (view_shared_handle* v = find_by_uuid(uuid, tcp)) {
        h = take(v);
        if (h == nullptr) {
            no_memory();
            return TBS_ST_ENOMEM;
        }
        // Host names are compared without regard to case.
        if (strcasecmp(v->host, host) != 0) {
            // The view moved: the cached connection goes.
            unhook(v);
            view_free_handle(h);
            h = nullptr;
        } else {
            from_cache = true;
        }
    }
    // Runs at most twice. Only a handle from the cache leaves the inner loop by break, and
    // from_cache is false from then on, so the second round ends in a return.
    for (;;) {
        if (h == nullptr) {
            auto* v = static_cast<view_shared_handle*>(std::calloc(1, sizeof(view_shared_handle)));
            if (v == nullptr) {
                no_memory();
                return TBS_ST_ENOMEM;
            }
            // calloc's zero would be a valid descriptor and a valid bucket, so "none" has to be
            // written as -1.
            v->conn.fd = -1;
            v->uuid = *uuid;
            v->tcp = tcp != 0 ? 1 : 0;
            // Stands for the handle made just below, as new_view_handle does not count itself.
            v->refcount = 1;
            v->uuid_bucket = v->tag_bucket = -1;
            v->host = strdup(host);
            h = v->host != nullptr ? new_view_handle(v) : nullptr;
            // The shared handle is in no table yet and has no handle, so it is freed directly and
            // not through view_free_handle.
            if (h == nullptr) {
                std::free(v->host);
                std::free(v);
                no_memory();
                return TBS_ST_ENOMEM;
            }
        }
        view_shared_handle* v = h->vsh;
        const bool given = global_path != nullptr && *global_path != '\0';
        // A real path once stored is kept, even when the caller passes another. Only a missing
        // path or a placeholder is replaced, and without a usable global_path the restricted
        // placeholder is stored.
        if (v->local_path == nullptr || std::strcmp(v->local_path, RESTRICTED_HANDLE_NO_GPATH) == 0 ||
            std::strcmp(v->local_path, VIEW_NO_GPATH) == 0) {
            const bool take_given = given && std::strcmp(global_path, VIEW_NO_GPATH) != 0;
            char* p = strdup(take_given ? global_path : RESTRICTED_HANDLE_NO_GPATH);
            if (p == nullptr) {
                no_memory();
                return fail(h, out, TBS_ST_ENOMEM);
            }
            std::free(v->local_path);
            v->local_path = p;
        }
        if (v->host_path == nullptr) {
            v->host_path = strdup(host_path);
            if (v->host_path == nullptr) {
                no_memory();
                return fail(h, out, TBS_ST_ENOMEM);
            }
        }
        tbs_status_t st = TBS_STATUS_OK;
        int failed = 0;
        for (;;) {
            // Without a client this is a new shared handle, a parked one that lost its connection
            // to the socket limit, or one whose broken connection the last verify closed.
            if (v->conn.clnt == nullptr) {
                st = connect(h);
                if (st != TBS_STATUS_OK) return fail(h, out, st);
            }
            st = view_verify_cached_handle(h);
            if (st == TBS_STATUS_OK) {
                // A time-out in an earlier round has unhooked the handle, so this also puts back
                // one that answered on a later try. The user is recorded before any lookup can
                // compare it.
                if (v->uuid_bucket < 0) {
                    v->uuid_bucket = uuid_bucket_of(&v->uuid);
                    v->uuid_next = uuid_tb[v->uuid_bucket];
                    uuid_tb[v->uuid_bucket] = v;
                    v->user = *credutl_getusid();
                }
                *out = h;
                return TBS_STATUS_OK;
            }
            // Any failure of a cached handle leads to a fresh one, not just a time-out.
            if (from_cache) break;
            if (st != TBS_ST_TIMEOUT) {
                imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_CONTACT_ERROR, v->host,
                           v->host_path, tbs_strerror(st));
                return fail(h, out, st);
            }
            // Counts time-outs in a row on the new handle; were the limit 3, the third would end
            // the attempt. A plain time-out retries on the same client, a broken connection on a
            // new one.
            if (++failed >= VIEW_MAX_CONTACTS) {
                imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_LORVEX_TIMEOUT, v->host,
                           v->host_path);
                imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_SEE_LORVEX_LOG, v->host);
                return fail(h, out, TBS_ST_ERROR);
            }
        }
        // The cached connection did not answer: once more with a new one.
        from_cache = false;
        // Others may still hold the old shared handle. Out of the tables, it lives on for them and
        // goes with the last.
        unhook(v);
        view_free_handle(h);
        h = nullptr;
    }
}

// Asks the server which view it serves and at what level. A time-out or a broken connection takes
// the shared handle out of the tables; on other failures that is left to the caller.
tbs_status_t view_verify_cached_handle(view_handle h) {
    if (h == nullptr || h->vsh == nullptr) return TBS_ST_EINVAL;
    view_shared_handle* v = h->vsh;
    // A parked handle may have lost its connection to the socket limit. reuse then drops it and
    // its caller looks the view up again.
    if (v->conn.clnt == nullptr) return TBS_ST_TIMEOUT;
    view_contact_req_t req{};
    view_detail::fill_hdr(h, &req.hdr);
    req.level = VIEW_CLIENT_LEVEL;
    view_contact_reply_t rep{};
    // Taken before the call, so contact_time is never later than the server's answer by this
    // clock.
    const std::int64_t began = view_detail::now_seconds();
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old);
    // Splits milliseconds into seconds and microseconds: 2500 gives 2 and 500000.
    const timeval wait{contact_timeout_ms / 1000, (contact_timeout_ms % 1000) * 1000};
    const enum clnt_stat rs =
        clnt_call(v->conn.clnt, VIEW_PROC_CONTACT, reinterpret_cast<xdrproc_t>(xdr_view_contact_req_t),
                  reinterpret_cast<char*>(&req), reinterpret_cast<xdrproc_t>(xdr_view_contact_reply_t),
                  reinterpret_cast<char*>(&rep), wait);
    // Saved at once, because the sigaction below may change errno.
    const int err = errno;
    ::sigaction(SIGPIPE, &old, nullptr);
    if (rs != RPC_SUCCESS) {
        struct rpc_err e {};
        clnt_geterr(v->conn.clnt, &e);
        // Only a TCP connection can be reset by its peer; the same errors on UDP go through the
        // message below.
        const bool broken = v->tcp != 0 && (rs == RPC_CANTSEND || rs == RPC_CANTRECV) &&
                            (e.re_errno == ECONNRESET || e.re_errno == EPIPE);
        if (rs == RPC_TIMEDOUT || broken) {
            // No new caller should find a server that is not answering. h still holds a reference,
            // so v stays valid after this.
            unhook(v);
            // A broken connection answers nothing more: the next try makes
            // a new one.
            if (broken) close_connection(v);
            return TBS_ST_TIMEOUT;
        }
        ks_clnt_perror(v->conn.clnt, "view_contact call failed");
        const tbs_status_t st = tbs_errno2status(e.re_errno != 0 ? e.re_errno : err);
        // A failure never reads as success, whatever errno held.
        return st != TBS_STATUS_OK ? st : TBS_ST_TIMEOUT;
    }
    // An incompatible status is let through so that the level in the reply decides.
    if (rep.hdr.status != TBS_STATUS_OK && rep.hdr.status != TBS_ST_INCOMPATIBLE)
        return rep.hdr.status;
    if (rep.level < VIEW_LEVEL_MIN || rep.level > VIEW_LEVEL_MAX) return TBS_ST_INCOMPATIBLE;
    v->level = rep.level;
    // The server that answered may serve another view than the one asked for; its uuid is what the
    // message shows.
    if (std::memcmp(&rep.view, &v->uuid, sizeof rep.view) != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WRONG_LORVEX,
                   uuid_text(&rep.view).c_str());
        return TBS_ST_ERROR;
    }
    v->contact_time = began;
    return TBS_STATUS_OK;
}

// The storage directory's own configuration names the view, so no table is searched by path; stg
// also serves as the global path.
tbs_status_t view_get_handle(const char* stg, int tcp, view_handle* out) {
    if (out == nullptr) return TBS_ST_EINVAL;
    *out = nullptr;
    tbs_uuid_t uuid{};
    char host[VIEW_HOSTNAME_SIZE] = {};
    char host_path[VIEW_PATH_SIZE] = {};
    const tbs_status_t st =
        view_read_config(stg, &uuid, host, sizeof host, host_path, sizeof host_path);
    if (st != TBS_STATUS_OK) return st;
    return view_get_handle_config(stg, host, host_path, &uuid, tcp, out);
}

tbs_status_t view_get_handle_by_uuid(const tbs_uuid_t* uuid, const char* last_host,
                                     const char* last_path, int tcp, view_handle* out) {
    if (out == nullptr || uuid == nullptr) return TBS_ST_EINVAL;
    *out = nullptr;
    // A hit needs no lookup of the host or the paths, only the contact call.
    if (reuse(find_by_uuid(uuid, tcp), out)) return TBS_STATUS_OK;
    char host[VIEW_HOSTNAME_SIZE] = {};
    char global[VIEW_PATH_SIZE] = {};
    char host_path[VIEW_PATH_SIZE] = {};
    const char* region = default_region();
    int several = 0;
    // Three lookups, each made only if the one before succeeded. The first two use the default
    // region; the host's local path comes from the object entries without one.
    tbs_status_t st = rgy_getstring_by_uuid(RGY_DB_VIEW_TAG, nullptr, region, RGY_ITEM_VIEW_UUID,
                                            uuid, RGY_ITEM_HOSTNAME, sizeof host, host, &several);
    if (st == TBS_STATUS_OK)
        st = rgy_getstring_by_uuid(RGY_DB_VIEW_TAG, nullptr, region, RGY_ITEM_VIEW_UUID, uuid,
                                   RGY_ITEM_GLOBAL_PATH, sizeof global, global, &several);
    if (st == TBS_STATUS_OK)
        st = rgy_getstring_by_uuid(RGY_DB_VIEW_OBJECT, nullptr, nullptr, RGY_ITEM_VIEW_UUID, uuid,
                                   RGY_ITEM_LOCAL_PATH, sizeof host_path, host_path, &several);
    if (st != TBS_STATUS_OK) {
        // last_host and last_path serve only this message; they are not tried as an address.
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_NO_VIEW_BY_UUID,
                   uuid_text(uuid).c_str(), last_host != nullptr ? last_host : "",
                   last_path != nullptr ? last_path : "");
        return st;
    }
    // On the view's own host the local path is used, elsewhere the global one.
    const bool here = fileutl_is_localhost(host) != 0;
    return view_get_handle_config(here ? host_path : global, host, host_path, uuid, tcp, out);
}

tbs_status_t view_get_handle_by_tag(const char* tag, int tcp, view_handle* out) {
    if (out == nullptr) return TBS_ST_EINVAL;
    *out = nullptr;
    if (tag == nullptr) return TBS_ST_ERROR;
    // Goes first so that a cached tag costs one contact call instead of the lookups.
    if (reuse(find_by_tag(tag, tcp), out)) return TBS_STATUS_OK;
    tbs_uuid_t uuid{};
    char host[VIEW_HOSTNAME_SIZE] = {};
    char global[VIEW_PATH_SIZE] = {};
    char host_path[VIEW_PATH_SIZE] = {};
    const tbs_status_t st =
        view_rgy_getinfo(tag, &uuid, sizeof host, host, sizeof global, global, sizeof host_path,
                         host_path);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_VIEW_TAG, tag, tbs_strerror(st));
        return TBS_ST_ERROR;
    }
    const tbs_status_t got = view_get_handle_config(global, host, host_path, &uuid, tcp, out);
    if (got != TBS_STATUS_OK) return got;
    // The hold inside view_get_handle_config ended with its return, and the tag table is changed
    // below.
    inhibit hold;
    view_shared_handle* v = (*out)->vsh;
    // A shared handle has one tag link, so it stands under one tag at a time. One found by uuid
    // that already has a tag keeps it.
    if (v->tag_bucket < 0) {
        char* copy = strdup(tag);
        if (copy == nullptr) {
            no_memory();
            // The shared handle is still in the uuid table, so with its last handle gone it is
            // parked and its connection is kept.
            view_free_handle(*out);
            *out = nullptr;
            return TBS_ST_ENOMEM;
        }
        std::free(v->tag);
        v->tag = copy;
        v->tag_bucket = tag_bucket_of(tag);
        v->tag_next = tag_tb[v->tag_bucket];
        tag_tb[v->tag_bucket] = v;
    }
    return TBS_STATUS_OK;
}

tbs_status_t view_rgy_getinfo(const char* tag, tbs_uuid_t* uuid, int host_size, char* host,
                              int global_size, char* global, int host_path_size, char* host_path) {
    // host, global and host_path may each be null, and that lookup is then skipped. uuid is
    // required because the last lookup uses it as its key.
    if (tag == nullptr || uuid == nullptr) return TBS_ST_EINVAL;
    const char* region = default_region();
    int several = 0;
    tbs_status_t st = rgy_getuuid_by_string(RGY_DB_VIEW_TAG, nullptr, region, RGY_ITEM_TAG, tag,
                                            RGY_ITEM_VIEW_UUID, uuid, &several);
    if (st == TBS_STATUS_OK && host != nullptr)
        st = rgy_getstring_by_string(RGY_DB_VIEW_TAG, nullptr, region, RGY_ITEM_TAG, tag,
                                     RGY_ITEM_HOSTNAME, host_size, host, &several);
    if (st == TBS_STATUS_OK && global != nullptr)
        st = rgy_getstring_by_string(RGY_DB_VIEW_TAG, nullptr, region, RGY_ITEM_TAG, tag,
                                     RGY_ITEM_GLOBAL_PATH, global_size, global, &several);
    if (st == TBS_STATUS_OK && host_path != nullptr)
        st = rgy_getstring_by_uuid(RGY_DB_VIEW_OBJECT, nullptr, nullptr, RGY_ITEM_VIEW_UUID, uuid,
                                   RGY_ITEM_LOCAL_PATH, host_path_size, host_path, &several);
    return st;
}

// The copy shares the connection and takes the time-outs as they are now; later changes to one
// handle do not reach the other. Its bhandle starts zeroed. It needs its own view_free_handle.
tbs_status_t view_dup_handle(view_handle h, view_handle* out) {
    if (h == nullptr || out == nullptr) return TBS_ST_EINVAL;
    *out = nullptr;
    inhibit hold;
    auto* d = static_cast<view_handle_rec*>(std::calloc(1, sizeof(view_handle_rec)));
    if (d == nullptr) {
        no_memory();
        return TBS_ST_ENOMEM;
    }
    d->vsh = h->vsh;
    d->timeout_sec = h->timeout_sec;
    d->timeout_usec = h->timeout_usec;
    ++h->vsh->refcount;
    *out = d;
    return TBS_STATUS_OK;
}

void view_free_handle(view_handle h) {
    if (h == nullptr) return;
    inhibit hold;
    view_shared_handle* v = h->vsh;
    // A count below 1 means that a handle was freed too often, and going on would corrupt the
    // parked list, so the process stops.
    if (v->refcount < 1) {
        imsg_print(IMSG_ERROR, "view_free_handle: reference count %d below 1\n", 0, v->refcount);
        std::abort();
    }
    if (--v->refcount == 0) {
        // Unhooked means retired: no lookup could find it again, so parking it would only keep a
        // connection open.
        if (v->uuid_bucket < 0) {
            destroy(v);
        } else {
            // The time must be set before the append, as the sweep and the close check measure
            // from it.
            v->lru_time = view_detail::now_seconds();
            lru_append(v);
        }
    }
    while (view_num_cached_handles > VIEW_MAX_PARKED) destroy(lru_head);
    // Closes the oldest connections but leaves their handles parked and in the tables. The count
    // is lowered by hand because the handle stays in the list; lru_remove will later find no
    // client and not count it again.
    while (view_num_cached_sockets > VIEW_MAX_PARKED_SOCKETS) {
        for (view_shared_handle* p = lru_head; p != nullptr; p = p->lru_next)
            if (p->conn.clnt != nullptr) {
                close_connection(p);
                --view_num_cached_sockets;
                break;
            }
    }
    // One pending check is enough, as close_check schedules its successor while anything is
    // parked.
    if (view_handle_cache_close_h == nullptr && lru_head != nullptr)
        schedule_close_check(VIEW_CLOSE_CHECK_SECONDS);
    std::free(h);
}

void view_free_cached_handles() {
    inhibit hold;
    // Handles are appended as they are parked, so the oldest is at the head and the sweep stops at
    // the first one young enough. One parked exactly VIEW_PARK_SECONDS ago stays until the next
    // sweep.
    const std::int64_t limit = view_detail::now_seconds() - VIEW_PARK_SECONDS;
    while (lru_head != nullptr && lru_head->lru_time < limit) destroy(lru_head);
}

// The repository's qib_obj_to_pname reaches the view through this: the
// object found by its oid from the view's root, then its pathname below the
// root.  It stands in this object, which every program holding a view handle
// links, so that it always takes the place of the repository library's form
// that answers 1007.
tbs_status_t view_oid_to_rel_pname(view_handle_rec* view, const tbs_oid_t* oid,
                                   std::uint32_t size, char* buf) {
    if (view == nullptr || oid == nullptr || buf == nullptr || size == 0) return TBS_ST_EINVAL;
    // Set before the search, so a failed search leaves the caller an empty string.
    buf[0] = '\0';
    view_fhandle_t root{};
    root.uuid = view_get_uuid(view);
    view_fhandle_t fh{};
    view_vstat_t vs{};
    const tbs_status_t st = view_find_oid(view, &root, oid, &fh, &vs);
    if (st != TBS_STATUS_OK) return st;
    // The second pathname of the answer is not used.
    constexpr std::size_t other_size = 1024;
    char other[other_size];
    other[0] = '\0';
    return view_gpath(view, &fh, 0, size, buf, sizeof other, other);
}

// Must follow the failed call directly, since clnt_geterr reports the client's latest error.
// Returns 1 only when a TCP connection was found broken.
int view_handle_failure_cleanup(view_handle h) {
    if (h == nullptr || h->vsh == nullptr || h->vsh->conn.clnt == nullptr) return 0;
    view_shared_handle* v = h->vsh;
    struct rpc_err e {};
    clnt_geterr(v->conn.clnt, &e);
    if (v->tcp != 0 && (e.re_status == RPC_CANTSEND || e.re_status == RPC_CANTRECV) &&
        (e.re_errno == ECONNRESET || e.re_errno == EPIPE)) {
        inhibit hold;
        // The connection is marked and not closed, because other handles may share it. Their calls
        // then fail at once in view_detail::call, and it is closed when the last of them is freed.
        v->bad = 1;
        unhook(v);
        return 1;
    }
    return 0;
}

// With handles still out, the shared handle just leaves the tables and goes with the last of them;
// a parked one is destroyed now, and v must not be used afterwards.
void view_void_shared_handle(view_shared_handle* v) {
    if (v == nullptr) return;
    inhibit hold;
    unhook(v);
    if (v->refcount < 1) destroy(v);
}

// The string belongs to the shared handle, so the caller must not free it or keep it beyond the
// handle. A path found here is stored, and later calls by any handle on the same connection return
// it without a lookup.
const char* view_get_path(view_handle h) {
    if (h == nullptr) return nullptr;
    view_shared_handle* v = h->vsh;
    if (usable_path(v->local_path)) return v->local_path;
    const char* chosen = nullptr;
    // Declared outside the branches, as chosen may point into it until the copy is made.
    char global[VIEW_PATH_SIZE] = {};
    if (v->host != nullptr && fileutl_is_localhost(v->host) && v->host_path != nullptr) {
        chosen = v->host_path;
    } else {
        int several = 0;
        const tbs_status_t st = rgy_getstring_by_uuid(
            RGY_DB_VIEW_TAG, nullptr, default_region(), RGY_ITEM_VIEW_UUID, &v->uuid,
            RGY_ITEM_GLOBAL_PATH, sizeof global, global, &several);
        if (st != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_NO_VIEW_TAG,
                       uuid_text(&v->uuid).c_str(), tbs_strerror(st));
            // The caller gets the stored value back, which may be null or the restricted
            // placeholder, so a result is not always a real path.
            return v->local_path;
        }
        chosen = global;
    }
    char* copy = strdup(chosen);
    if (copy == nullptr) {
        no_memory();
        return v->local_path;
    }
    inhibit hold;
    std::free(v->local_path);
    v->local_path = copy;
    return v->local_path;
}

// A null handle counts as restricted. The answer can change from 1 to 0 once view_get_path has
// found a path.
int view_is_restricted_handle(view_handle h) {
    return h == nullptr || !usable_path(h->vsh->local_path) ? 1 : 0;
}

// This and view_get_host return the shared handle's own string, valid while a handle keeps it
// alive.
const char* view_get_host_path(view_handle h) {
    return h != nullptr ? h->vsh->host_path : nullptr;
}

const char* view_get_host(view_handle h) {
    return h != nullptr ? h->vsh->host : nullptr;
}

tbs_uuid_t view_get_uuid(view_handle h) {
    return h != nullptr ? h->vsh->uuid : tbs_uuid_t{};
}

tbs_status_t view_get_addr(view_handle h, struct sockaddr_storage* out) {
    if (h == nullptr || out == nullptr) return TBS_ST_EINVAL;
    const brenx_addr_block_t& a = h->vsh->conn.addrs;
    std::memset(out, 0, sizeof *out);
    // Only the first address is looked at. An empty block gives family 0, which ends as
    // unsupported like any family other than IPv4 and IPv6.
    const int family = a.count > 0 ? a.addrs[0].sa.sa_family : 0;
    std::size_t len = family == AF_INET ? sizeof(sockaddr_in) : family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
    if (len == 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_SOCKET,
                   imsg_strerror(EPFNOSUPPORT), family);
        return TBS_ST_EPFNOSUPPORT;
    }
    // Copies just the size for the family; the memset above leaves the rest of the larger
    // structure zero.
    std::memcpy(out, &a.addrs[0], len);
    return TBS_STATUS_OK;
}

void view_get_bhandle(view_handle h, view_bhandle_t* out) {
    if (h != nullptr && out != nullptr) *out = h->bhandle;
}

// Belongs to this handle alone, not to others on the same connection; fill_hdr puts it into the
// header of each later request.
void view_set_bhandle(view_handle h, const view_bhandle_t* in) {
    if (h != nullptr && in != nullptr) h->bhandle = *in;
}

// ---- Tests and benchmarks ----------------------------------------------------------------

void view_handle_cache_stats(view_handle_cache_stats_t* out) {
    *out = view_handle_cache_stats_t{};
    out->parked = view_num_cached_handles;
    out->parked_sockets = view_num_cached_sockets;
    // The tables are counted by walking the chains, while the parked figures are the running
    // counters.
    for (int b = 0; b < VIEW_HASH_BUCKETS; ++b) {
        for (view_shared_handle* v = uuid_tb[b]; v != nullptr; v = v->uuid_next) ++out->in_uuid_table;
        for (view_shared_handle* v = tag_tb[b]; v != nullptr; v = v->tag_next) ++out->in_tag_table;
    }
    out->timer_pending = view_handle_cache_close_h != nullptr ? 1 : 0;
    out->last_timer_seconds = last_timer_seconds;
}

// Null brings back the system clock.
void view_handle_set_clock_for_test(std::int64_t (*now)()) {
    test_clock = now;
}

void view_handle_set_contact_timeout_for_test(int milliseconds) {
    contact_timeout_ms = milliseconds > 0 ? milliseconds : VIEW_CONTACT_TIMEOUT * 1000;
}

void view_handle_close_check_for_test() {
    // close_check clears the pointer without cancelling, so a pending event must be cancelled
    // first or it would fire as well.
    if (view_handle_cache_close_h != nullptr) rt_unsched(view_handle_cache_close_h);
    close_check(nullptr);
}

void view_handle_reset_for_test() {
    if (view_handle_cache_close_h != nullptr) rt_unsched(view_handle_cache_close_h);
    view_handle_cache_close_h = nullptr;
    while (lru_head != nullptr) destroy(lru_head);
    // What remains in the tables is still held by handles. It is only unhooked, and each is
    // destroyed when its last handle is freed.
    for (int b = 0; b < VIEW_HASH_BUCKETS; ++b) {
        while (uuid_tb[b] != nullptr) unhook(uuid_tb[b]);
        while (tag_tb[b] != nullptr) unhook(tag_tb[b]);
    }
}
