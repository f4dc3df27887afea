// Client connections of qibrpc_server: accepting them on the listening
// sockets, the record of each (indexed by descriptor), counting those that
// make repository calls, and the load reports to the broker (busy at the
// first call of the first client, the count and smoothed busy time when
// another arrives and every 10 seconds while busy, idle when the last one
// leaves).

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "brenx/brenx_listing.h"
#include "brenx/brenx_server_calls.h"
#include "db/db.h"
#include "ks/imsg.h"
#include "qib/qibrpc.h"
#include "qibrpc_server.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"

namespace {

// A connection's record (its contact type is kept with the dispatcher).
// state: 0 connected, no call yet; 1 statistics
// requests only; 2 a repository client (counted in num_clients).
struct client_rec {
    ks_svcxprt* transp = nullptr;
    int state = 0;
};

// clients, indexed by descriptor: made at the first connection with room
// for (descriptor + 16) records, grown to the larger of twice the room and
// descriptor + 1.
std::vector<client_rec> clients;
int client_max_sock = -1;
// One bit per descriptor, set while its record holds a transport.
std::uint32_t client_connected[QIBRPC_MAX_FDS / 32];

int num_clients = 0;
int cur_accum_busy = 0;   // microseconds serving since the last report
int cur_smooth_busy = 0;  // smoothed busy microseconds per report interval
rt_event* update_sched_params_event = nullptr;
rt_event* closed_scan_event = nullptr;

// The listening descriptors, and whether each is watched now.
std::vector<int> listeners;
bool listeners_paused = false;
rt_event* resume_event = nullptr;

void update_sched_params(void*);

void send_sched_info() {
    const brenx_sched_params_t params{num_clients, static_cast<std::uint32_t>(cur_smooth_busy)};
    brenx_sched_info(server_brenx_handle, &replica_uuid, &params);
}

void cancel(rt_event** event) {
    if (*event != nullptr) rt_unsched(*event);
    *event = nullptr;
}

// ---- Listeners out of descriptors ----------------------------------------------------

void watch_listeners() {
    if (!listeners_paused) return;
    listeners_paused = false;
    cancel(&resume_event);
    for (int fd : listeners) rt_handle_fd(RT_FD_READ, client_connect, fd, nullptr);
}
void resume_listeners(void*) {
    resume_event = nullptr;
    watch_listeners();
}
// Stops watching the listeners until a descriptor is freed or a second
// has passed, so that the loop does not spin on connections it cannot take.
void pause_listeners() {
    if (listeners_paused) return;
    listeners_paused = true;
    for (int fd : listeners) rt_unhandle_fd(RT_FD_READ, fd);
    resume_event = rt_sched(resume_listeners, nullptr, 1);
}

// Accept failures that concern the moment (descriptors or memory short, a
// connection that went away before it was taken, the network's transient
// states) are warnings; anything else means the listener itself is broken.
bool accept_failure_passes(int err) {
    switch (err) {
    case ECONNABORTED:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT: return true;
    default: return false;
    }
}
bool out_of_descriptors(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
}

// The connection went: its scans are closed, its record freed and, for a
// counted client, the count goes down.
void forget(int fd) {
    client_rec& rec = clients[static_cast<std::size_t>(fd)];
    client_connected[fd / 32] &= ~(1u << (fd % 32));
    if (rec.transp != nullptr) qibrpc_connection_closed(rec.transp);
    rec.transp = nullptr;
    if (rec.state == 2 && num_clients > 0) --num_clients;
    rec.state = 0;
}

void went_idle(int before) {
    if (num_clients == 0 && before > 0) qibrpc_server_idle(0);
}

// Frees the records whose transport the runtime destroyed: a word at a
// time, from the highest descriptor's word down.  A connection whose
// reading the runtime holds back while its replies drain is in the set of
// those it writes to instead.
void sweep_closed() {
    const int before = num_clients;
    bool freed = false;
    for (int w = client_max_sock / 32; w >= 0; --w) {
        std::uint32_t gone = client_connected[w] & ~(ks_svc_fdset.bits[w] | ks_svc_wrfdset.bits[w]);
        while (gone != 0) {
            const int bit = __builtin_ctz(gone);
            gone &= gone - 1;
            const int fd = w * 32 + bit;
            if (clients[static_cast<std::size_t>(fd)].transp == nullptr) continue;
            forget(fd);
            freed = true;
        }
    }
    went_idle(before);
    if (freed) watch_listeners();
}

void closed_scan(void*) {
    closed_scan_event = nullptr;
    sweep_closed();
    closed_scan_event = rt_sched(closed_scan, nullptr, QIBRPC_CLOSED_SCAN_SECONDS);
}

bool make_room(int fd) {
    if (fd <= client_max_sock) return true;
    try {
        if (clients.capacity() == 0)
            clients.reserve(static_cast<std::size_t>(fd) + 16);
        else if (static_cast<std::size_t>(fd) >= clients.capacity())
            clients.reserve(std::max(2 * clients.capacity(), static_cast<std::size_t>(fd) + 1));
        clients.resize(static_cast<std::size_t>(fd) + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    client_max_sock = fd;
    if (closed_scan_event == nullptr)
        closed_scan_event = rt_sched(closed_scan, nullptr, QIBRPC_CLOSED_SCAN_SECONDS);
    return true;
}

// The dispatcher registered for program 390518 version 2 on every
// connection: the connection bookkeeping of its first call, then the
// request.
void qibrpc_2_wrap(ks_svc_req* request, ks_svcxprt* xprt) {
    const int fd = xprt->xp_fd;
    if (fd < 0 || fd > client_max_sock || clients[static_cast<std::size_t>(fd)].transp != xprt) {
        // Not a connection this server accepted: nothing to answer for.
        ks_svcerr_systemerr(xprt);
        return;
    }
    client_rec& rec = clients[static_cast<std::size_t>(fd)];
    // A connection is a client from its first repository request, whatever
    // statistics requests it made before.
    if (rec.state != 2) {
        rec.state = 2;
        if (num_clients++ == 0) {
            cur_smooth_busy = 0;
            cur_accum_busy = 0;
            brenx_server_busy(server_brenx_handle, &replica_uuid);
            cancel(&update_sched_params_event);
            update_sched_params_event =
                rt_sched(update_sched_params, nullptr, QIBRPC_LOAD_REPORT_SECONDS);
            if (update_sched_params_event == nullptr) {
                imsg_print(IMSG_ERROR, &_qibrpc_qib_msg_table, QIBRPC_MSG_SCHED_LOAD);
                server_exit(1);
                return;
            }
        } else {
            send_sched_info();
        }
        cancel(&client_connect_event);
    }
    db_start_handle_rpc();
    qibrpc_2(request, xprt);
    db_end_handle_rpc(static_cast<int>(request->rq_proc), xprt);
}

void update_sched_params(void*) {
    update_sched_params_event = nullptr;
    cur_smooth_busy = cur_smooth_busy / 2 + cur_accum_busy / 2;
    cur_accum_busy = 0;
    send_sched_info();
    update_sched_params_event = rt_sched(update_sched_params, nullptr, QIBRPC_LOAD_REPORT_SECONDS);
}

std::int64_t now_us() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return std::int64_t{tv.tv_sec} * 1000000 + tv.tv_usec;
}

}  // namespace

void qibrpc_add_busy_for_test(int usec) {
    cur_accum_busy += usec;
}
void qibrpc_load_report_for_test() {
    cancel(&update_sched_params_event);
    update_sched_params(nullptr);
}

void qibrpc_set_listeners(const int* fds, int count) {
    listeners.assign(fds, fds + count);
}

int qibrpc_num_clients() {
    return num_clients;
}
int qibrpc_cur_smooth_busy() {
    return cur_smooth_busy;
}

void client_connect(int listen_fd, void*) {
    struct sockaddr_storage peer {};
    socklen_t len = sizeof peer;
    int fd;
    do {
        fd = ::accept(listen_fd, reinterpret_cast<struct sockaddr*>(&peer), &len);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        if (accept_failure_passes(err)) {
            imsg_print(IMSG_WARNING, &_qibrpc_qib_msg_table, QIBRPC_MSG_ACCEPT_FAILED,
                       imsg_strerror(err));
            if (out_of_descriptors(err)) pause_listeners();
            return;
        }
        imsg_print(IMSG_ERROR, &_qibrpc_qib_msg_table, QIBRPC_MSG_ACCEPT_FAILED,
                   imsg_strerror(err));
        server_exit(1);
        return;
    }
    // From here on a failure concerns this connection alone: it is dropped.
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        const int err = errno;
        imsg_print(err == EINVAL ? IMSG_WARNING : IMSG_ERROR, &_qibrpc_qib_msg_table,
                   QIBRPC_MSG_ACCEPT_FAILED, imsg_strerror(err));
        ::close(fd);
        return;
    }
    if (rt_fd_validate_max_fd(fd) == 0 || fd >= QIBRPC_MAX_FDS || !make_room(fd)) {
        ::close(fd);
        return;
    }
    ks_svcxprt* xprt = ks_svcfd_create(fd, 0, 0);
    if (xprt == nullptr) {
        imsg_print(IMSG_ERROR, &_qibrpc_qib_msg_table, QIBRPC_MSG_NO_FD_SERVICE);
        ::close(fd);
        return;
    }
    if (ks_svc_register(xprt, QIBRPC_PROGRAM, QIBRPC_VERSION, qibrpc_2_wrap, 0) == 0) {
        imsg_print(IMSG_ERROR, &_qibrpc_qib_msg_table, QIBRPC_MSG_NO_REGISTER);
        KS_SVC_DESTROY(xprt);  // closes the descriptor
        return;
    }
    if (const int st = svrstats_init_transp(xprt, &qibrpc_stats_callbacks); st != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                   "svrstats_init_transp", tbs_strerror(st));
        KS_SVC_DESTROY(xprt);
        return;
    }
    // A record that still holds a transport belongs to a connection the
    // runtime closed outside a serving pass: it is counted out first.
    client_rec& rec = clients[static_cast<std::size_t>(fd)];
    if (rec.transp != nullptr) {
        const int before = num_clients;
        forget(fd);
        went_idle(before);
    }
    // The dispatcher knows connections by their transport: whatever it still
    // holds under this address (a connection gone before the scan saw it)
    // is not the new one's.
    qibrpc_connection_closed(xprt);
    rec.transp = xprt;
    rec.state = 0;
    client_connected[fd / 32] |= 1u << (fd % 32);
}

void client_rpc(rt_fd_set* ready, void*) {
    const std::int64_t start = now_us();
    ks_svc_getreqset(reinterpret_cast<ks_fd_set*>(ready));
    const std::int64_t spent = now_us() - start;
    const std::int64_t sum = std::int64_t{cur_accum_busy} + spent;
    cur_accum_busy = sum < 0 || sum > INT32_MAX ? 10000000 : static_cast<int>(sum);
    sweep_closed();
}

void qibrpc_dispatch_cb(void*, ks_svcxprt* xprt) {
    const int fd = xprt->xp_fd;
    if (fd < 0 || fd > client_max_sock) return;
    client_rec& rec = clients[static_cast<std::size_t>(fd)];
    if (rec.transp != xprt) return;
    if (rec.state == 0) rec.state = 1;
}

void qibrpc_server_idle(int flag) {
    cancel(&update_sched_params_event);
    cur_smooth_busy = 0;
    cur_accum_busy = 0;
    brenx_server_idle(server_brenx_handle, flag);
}

void client_connect_timeout(void*) {
    client_connect_event = nullptr;
    server_exit(0);
}

void close_known_qibhs() {
    qibrpc_close_known_qibhs();
}
