// Connecting to servers through the broker, the broker-port reachability
// test and the server-group substitution switch.
#include "brenx/brenx_connect.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_knob.h"
#include "brenx/brenx_msgs.h"
#include "brenx/brenx_server_calls.h"
#include "brenx/brenx_server_init.h"
#include "brenx/brenx_service.h"
#include "ks/credutl_client.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/sysutl_host.h"
#include "ks/sysutl_procset.h"
#include "ks/trace.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"

namespace {

// Both must hold: a desired verbosity above 0 and tracing of this subsystem at the given level. At
// verbosity 0 the level is not even looked up.
bool traced(int level) {
    return imsg_get_desired_verbosity() > 0 && imsg_should_trace(BRENX_SUBSYS, level);
}

void internal_error(const char* op, const char* text) {
    imsg_print_shared(IMSG_ERROR, BRENX_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                      op, text);
}

// A broker handle given back when the scope ends, also when a raise passes.
class held_handle {
public:
    // A failed get-handle call leaves null here, and brenx_free_handle returns at once for null,
    // so an unfilled holder needs no special case.
    ~held_handle() { brenx_free_handle(h_); }
    brenx_handle** out() { return &h_; }
    brenx_handle* get() const { return h_; }

private:
    brenx_handle* h_ = nullptr;
};

// The creation errors of the addresses tried so far; printed as warnings
// once a later address connects.
class tried_addresses {
public:
    void failed(tbs_status_t st, const char* creation_error) {
        // The status kept is the first failure's, whatever later addresses give.
        if (first_ == TBS_STATUS_OK) first_ = st;
        if (creation_error != nullptr) texts_.emplace_back(creation_error);
    }
    void no_error(tbs_status_t st) { failed(st, nullptr); }
    void print_as_warnings() const {
        for (const std::string& t : texts_) imsg_print(IMSG_WARNING, "%s\n", -1, t.c_str());
    }
    // Gives 1001 when no failing status was recorded, so running out of addresses can never be
    // returned as success.
    tbs_status_t first() const { return first_ != TBS_STATUS_OK ? first_ : TBS_ST_ERROR; }

private:
    tbs_status_t first_ = TBS_STATUS_OK;
    std::vector<std::string> texts_;
};

// The status of an address whose client could not be made: 1001 for a
// refused or reset connection, else the system error's.
tbs_status_t creation_status() {
    // errno is saved before the next call, which could change it. For the same reason callers ask
    // for this status before they close the socket or format the error text.
    const int err = errno;
    const struct rpc_createerr* ce = ks_rpc_get_createerr();
    if (ce->cf_stat == RPC_SYSTEMERROR &&
        (ce->cf_error.re_errno == ECONNRESET || ce->cf_error.re_errno == ECONNREFUSED))
        return TBS_ST_ERROR;
    return tbs_errno2status(err);
}

std::string creation_error(const char* prefix) {
    const char* t = ks_clnt_spcreateerror(prefix);
    // A std::string must not be built from null, so the prefix alone stands in when there is no
    // text.
    return t != nullptr ? t : prefix;
}

// Binds a datagram socket of the family to the wildcard address, in the
// program's port range when it has one.
bool bind_wildcard(int fd, int family, std::uint32_t prog) {
    brenx_lock_guard lock;
    brenx_sockaddr_t any{};
    sysutl_sockaddr_any_init(family, &any.sa);
    const socklen_t len = static_cast<socklen_t>(sysutl_sockaddr_size(&any.sa));
    if (brenx_bindport(fd, &any.sa, len, prog, 1, 1) != TBS_STATUS_OK) return false;
    socklen_t got = sizeof any;
    if (::getsockname(fd, &any.sa, &got) != 0) {
        imsg_print(IMSG_ERROR, &_brenx_brenx_msg_table, BRENX_MSG_GETSOCKNAME,
                   imsg_strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

// Asks the broker on the host where the server listens, then connects there by TCP or UDP as
// conn->tcp says. The caller sets conn->tcp beforehand, and conn->udp_retry for UDP; the
// addresses, the client and the descriptor are filled in here.
tbs_status_t brenx_connect_to_server(const char* host, const brenx_rpc_trait_t* trait,
                                     brenx_server_conn* conn, const tbs_uuid_t* uuid,
                                     const char* path, const char* display_name) {
    // The calls below take the same lock again, so it must let one thread enter it repeatedly.
    // Declared before the held handle, it is released after that handle has been given back.
    brenx_lock_guard lock;
    // Set first, so that a return before a connection is tried leaves no stale descriptor in conn.
    conn->fd = -1;
    held_handle h;
    if (brenx_get_handle_prim(host, 0, h.out()) != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_brenx_brenx_msg_table, BRENX_MSG_NO_BROKER_ON_HOST,
                   host != nullptr ? host : "");
        return TBS_ST_NOT_FOUND;
    }
    const char* where = path != nullptr ? path : "";
    tbs_status_t st = brenx_find_server(h.get(), trait, uuid, where, &conn->addrs);
    if (st != TBS_STATUS_OK) {
        char text[TBS_UUID_STR_SIZE] = "";
        tbs_uuid_to_str(uuid, text);
        imsg_print(IMSG_ERROR, &_brenx_brenx_msg_table, BRENX_MSG_SERVER_NOT_FOUND, display_name,
                   text, where, host != nullptr ? host : "");
        return st;
    }
    st = conn->tcp ? brenx_connect_to_server_tcp(trait, conn)
                   : brenx_connect_to_server_udp(trait, conn);
    if (st != TBS_STATUS_OK)
        imsg_print(IMSG_ERROR, &_brenx_brenx_msg_table, BRENX_MSG_NO_CONNECTION, display_name,
                   host != nullptr ? host : "");
    return st;
}

tbs_status_t brenx_connect_to_server_tcp(const brenx_rpc_trait_t* trait, brenx_server_conn* conn) {
    PFM_ASSERT(conn->addrs.count >= 1 && conn->addrs.count <= 2);
    tried_addresses tried;
    for (std::uint32_t i = 0; i < conn->addrs.count; ++i) {
        const struct sockaddr* to = &conn->addrs.addrs[i].sa;
        int fd = -1;
        // With fd at -1 the RPC library opens the socket itself and hands the descriptor back
        // through fd.
        CLIENT* c = ks_clnttcp_create_sockaddr(to, trait->prog, trait->vers, &fd, 0, 0);
        if (c == nullptr) {
            conn->fd = -1;
            const tbs_status_t st = creation_status();
            tried.failed(st, creation_error("ks_clnttcp_create").c_str());
            continue;
        }
        conn->clnt = c;
        conn->fd = fd;
        if (traced(2)) {
            brenx_sockaddr_t local{};
            socklen_t len = sizeof local;
            ::getsockname(fd, &local.sa, &len);
            char l[128], r[128];
            imsg_print(IMSG_TRACE, "brenx_tcp clnt %p socket %d local %s remote %s\n", -1,
                       static_cast<void*>(c), fd, sysutl_sockaddr_to_str(&local.sa, sizeof l, l),
                       sysutl_sockaddr_to_str(to, sizeof r, r));
        }
        tried.print_as_warnings();
        return TBS_STATUS_OK;
    }
    // No address worked. If the first was refused and the second timed out, the result is the
    // first one's 1001, not the status of the time-out.
    return tried.first();
}

tbs_status_t brenx_connect_to_server_udp(const brenx_rpc_trait_t* trait, brenx_server_conn* conn) {
    PFM_ASSERT(conn->addrs.count >= 1 && conn->addrs.count <= 2);
    tried_addresses tried;
    for (std::uint32_t i = 0; i < conn->addrs.count; ++i) {
        const struct sockaddr* to = &conn->addrs.addrs[i].sa;
        const int family = to->sa_family;
        PFM_ASSERT(family == AF_INET || family == AF_INET6);
        const int only = brenx_ip_version();
        // An address of the excluded family counts as a failure with 1001. With version 6 required
        // and the addresses IPv4 then IPv6, the first is skipped with a warning and the second is
        // tried; if that fails too, 1001 is returned.
        if (family == AF_INET && only == 6) {
            imsg_print(IMSG_WARNING, &_brenx_brenx_msg_table, BRENX_MSG_ONLY_INET6);
            tried.no_error(TBS_ST_ERROR);
            continue;
        }
        if (family == AF_INET6 && only == 4) {
            imsg_print(IMSG_WARNING, &_brenx_brenx_msg_table, BRENX_MSG_ONLY_INET4);
            tried.no_error(TBS_ST_ERROR);
            continue;
        }
        int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            tried.no_error(TBS_ST_ERROR);
            continue;
        }
        // Bound before the client is made, because the RPC library is given this ready socket
        // instead of opening one. Until a client exists, each failing path has to close it here.
        if (!bind_wildcard(fd, family, trait->prog)) {
            ::close(fd);
            tried.no_error(TBS_ST_ERROR);
            continue;
        }
        const struct timeval wait = {conn->udp_retry, 0};
        CLIENT* c = ks_clntudp_create_sockaddr(to, trait->prog, trait->vers, wait, &fd);
        if (c == nullptr) {
            const tbs_status_t st = creation_status();
            ::close(fd);
            conn->fd = -1;
            tried.failed(st, creation_error("ks_clntudp_create").c_str());
            continue;
        }
        // The RPC library does not close a socket it was given when the client is destroyed; with
        // this option CLNT_DESTROY closes it as well.
        CLNT_CONTROL(c, KS_CLSET_FD_CLOSE, nullptr);
        conn->clnt = c;
        conn->fd = fd;
        tried.print_as_warnings();
        return TBS_STATUS_OK;
    }
    return tried.first();
}

// ---- Reachability --------------------------------------------------------------------

namespace {

// The sockets of a reachability test, all closed when it ends.
class ping_sockets {
public:
    ~ping_sockets() {
        for (int fd : all_) ::close(fd);
    }
    // Takes over the descriptor: the destructor closes it, even when its entry has already left
    // the waiting list.
    void add(int fd) { all_.push_back(fd); }
    std::vector<struct pollfd> waiting;

private:
    std::vector<int> all_;
};

constexpr const char* PING_PORT = "371";

}  // namespace

// Starts a non-blocking connect to the addresses of the host, then waits for the first to succeed.
// Gives 1 if one did and 0 otherwise, also when the name does not resolve.
int brenx_nonblock_connect_ping(const char* host) {
    struct addrinfo hints {};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host, PING_PORT, &hints, &res);
    if (rc != 0) {
        imsg_print_shared(IMSG_ERROR, BRENX_SUBSYS, &_tbs_cmsg_tbs_msg_table,
                          TBS_MSG_OPERATION_FAILED_ARG, "getaddrinfo()",
                          host != nullptr ? host : "", gai_strerror(rc));
        return 0;
    }
    ping_sockets socks;
    socks.waiting.reserve(4);
    bool connected = false;
    for (struct addrinfo* p = res; p != nullptr && !connected; p = p->ai_next) {
        const int fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) {
            internal_error("socket()", imsg_strerror(errno));
            continue;
        }
        // Registered straight after it is opened, so each later continue or return can leave the
        // closing to socks.
        socks.add(fd);
        if (traced(3)) {
            char numeric[128] = "";
            ::getnameinfo(p->ai_addr, p->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                          NI_NUMERICHOST);
            imsg_print(IMSG_TRACE, "trying %s (%s): port: %s using fd: %d\n", -1, host, numeric,
                       PING_PORT, fd);
        }
        // Without this, connect could block on an unreachable address while the others wait their
        // turn.
        if (sysutl_set_socket_nonblocking(fd, 1) != 0) {
            internal_error("sysutl_set_socket_nonblocking()", tbs_strerror(TBS_ST_ERROR));
            continue;
        }
        if (::connect(fd, p->ai_addr, p->ai_addrlen) == 0) {
            if (traced(3))
                imsg_print(IMSG_TRACE, "connected to %s on port %s\n", -1, host, PING_PORT);
            connected = true;
        } else if (errno == EINPROGRESS) {
            // The connect goes on in the background; poll reports the socket once it has ended,
            // well or badly.
            socks.waiting.push_back({fd, POLLOUT, 0});
        } else if (traced(3)) {
            imsg_print_shared(IMSG_TRACE, BRENX_SUBSYS, &_tbs_cmsg_tbs_msg_table,
                              TBS_MSG_OPERATION_FAILED, "connect()", imsg_strerror(errno));
        }
    }
    ::freeaddrinfo(res);
    if (connected) return 1;
    // poll, not a fixed-size descriptor set: every descriptor can be waited on.
    while (!socks.waiting.empty()) {
        // Each round gets the full wait again: when one of two sockets fails, the other is given a
        // new BRENX_PING_WAIT_MS.
        const int n = ::poll(socks.waiting.data(), socks.waiting.size(), BRENX_PING_WAIT_MS);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (traced(3)) internal_error("poll()", imsg_strerror(errno));
            return 0;
        }
        if (n == 0) {
            if (traced(3)) {
                imsg_print(IMSG_TRACE, "Timed out (%d tries) trying to connect to %s\n", -1, 1,
                           host);
                imsg_print(IMSG_WARNING, "Timed out connecting to %s\n", -1, host);
            }
            socks.waiting.clear();
            break;
        }
        // The header has no increment: erasing entry 0 of two moves the other to index 0, so i
        // must stay to see it. It advances past entries without events.
        for (std::size_t i = 0; i < socks.waiting.size();) {
            const struct pollfd p = socks.waiting[i];
            if (p.revents == 0) {
                ++i;
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            // An event tells just that the attempt has ended; SO_ERROR holds the outcome, 0
            // meaning connected.
            if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                if (traced(3)) internal_error("getsockopt()", imsg_strerror(errno));
            } else if (err == 0) {
                if (traced(3))
                    imsg_print(IMSG_TRACE, "connected to %s on port %s with socket %d\n", -1, host,
                               PING_PORT, p.fd);
                return 1;
            } else if (traced(3)) {
                imsg_print(IMSG_TRACE, "Failed to connect to %s on port %s (%s)\n", -1, host,
                           PING_PORT, imsg_strerror(err));
            }
            // A finished socket must leave the list, or poll would report it again at once and the
            // loop would spin.
            socks.waiting.erase(socks.waiting.begin() + static_cast<long>(i));
        }
    }
    return 0;
}

// ---- Server-group substitution -------------------------------------------------------

tbs_status_t brenx_enable_server_group_substitution(int quiet, int* enabled) {
    // Cleared first, so that the early return on a knob failure reads as not enabled.
    if (enabled != nullptr) *enabled = 0;
    std::int32_t lifetime = 0;
    const tbs_status_t st =
        brenx_knob_get_integer(BRENX_KNOB_SERVER_GROUP_LIFETIME, nullptr, &lifetime);
    if (st != TBS_STATUS_OK) {
        internal_error("brenx_knob_get_integer(server_group_cache_lifetime)", tbs_strerror(st));
        return st;
    }
    // A lifetime of 0 or less changes nothing and still returns success, with *enabled at 0. A
    // value of 300 sets the lifetime to 300 and *enabled to 1.
    if (lifetime > 0) {
        credutl_set_server_group_lifetime(lifetime);
        if (!quiet)
            imsg_print(IMSG_OK, &_brenx_brenx_msg_table, BRENX_MSG_GROUP_SUBSTITUTION,
                       static_cast<int>(lifetime));
        if (enabled != nullptr) *enabled = 1;
    }
    return TBS_STATUS_OK;
}
