// The transfer engine: after a retrieve or store reply, the connection
// leaves RPC service and the file's bytes move over it in non-blocking
// steps driven by the event loop, each wait with a time-out of its own;
// at a good end the connection returns to RPC service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "ks/imsg.h"
#include "ks/rpc_svc.h"
#include "ks/rt.h"
#include "ks/sysutl_acl.h"
#include "ks/sysutl_host.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"
#include "zephfs/zephfs_msgs.h"
#include "zephfs/zephfs_sockutl.h"
#include "zephfs_server.h"

namespace {

constexpr int STATE_NONE = 1;
constexpr int STATE_RECEIVE = 4;
constexpr int STATE_SEND = 5;

using end_callback = void (*)(tbs_status_t status, std::uint64_t bytes, void* arg);

struct callback_data {
    int state = STATE_NONE;
    int send = 0;
    int close = 0;
    std::string path;
    zephfs_sockutl_xfer* xcbh = nullptr;
    end_callback done = nullptr;
    void* done_arg = nullptr;
    int bufsize = ZEPHFS_XFER_DEFAULT_BUFSIZE;
    int ls = -1, s = -1;
    int connect_timeout = 0, data_timeout = 0;
    rt_event* timer = nullptr;
};

std::string now_text() {
    char buf[64];
    const std::time_t t = std::time(nullptr);
    struct tm tm {};
    ::localtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%m/%d/%y %H:%M:%S", &tm);
    return buf;
}

void unhandle(callback_data* cd) {
    if (cd->state == STATE_RECEIVE) rt_unhandle_fd(RT_FD_READ, cd->s);
    if (cd->state == STATE_SEND) rt_unhandle_fd(RT_FD_WRITE, cd->s);
    cd->state = STATE_NONE;
}

void cancel_timer(callback_data* cd) {
    if (cd->timer != nullptr) {
        rt_unsched(cd->timer);
        cd->timer = nullptr;
    }
}

void free_callback_data(tbs_status_t status, callback_data* cd) {
    zephfs_sockutl_xfer_free(cd->xcbh);
    cd->xcbh = nullptr;
    if (status != TBS_STATUS_OK && cd->s >= 0) zephfs_sockutl_close(cd->s);
    delete cd;
}

// The end of a transfer: its resources go, then the end callback.
void finish(callback_data* cd, tbs_status_t status, std::uint64_t bytes) {
    cancel_timer(cd);
    unhandle(cd);
    const end_callback done = cd->done;
    void* arg = cd->done_arg;
    free_callback_data(status, cd);
    done(status, bytes, arg);
}

void zephfs_xfer_callback(int fd, void* arg);
void zephfs_xfer_timeout_callback(void* arg);

// One step and the wait it asks for.
void post_event(callback_data* cd) {
    int event = 0;
    std::uint64_t bytes = 0;
    const tbs_status_t st = cd->send != 0
                                ? zephfs_sockutl_sendfile_nonblock(cd->xcbh, &event, &bytes)
                                : zephfs_sockutl_recvfile_nonblock(cd->xcbh, &event, &bytes);
    if (st != TBS_STATUS_OK) {
        finish(cd, st, bytes);
        return;
    }
    int state = 0;
    switch (event) {
    case ZEPHFS_EV_WAIT_PEER: state = cd->send != 0 ? STATE_RECEIVE : STATE_SEND; break;
    case ZEPHFS_EV_READ: state = STATE_RECEIVE; break;
    case ZEPHFS_EV_WRITE: state = STATE_SEND; break;
    case ZEPHFS_EV_DONE:
        zephfs_trace("zephfs/xfer", "%s %llu bytes, all done at %s\n",
                     cd->send != 0 ? "Sent" : "Received", static_cast<unsigned long long>(bytes),
                     now_text().c_str());
        finish(cd, TBS_STATUS_OK, bytes);
        return;
    default: finish(cd, TBS_ST_ERROR, bytes); return;
    }
    if (cd->data_timeout > 0) {
        cd->timer = rt_sched(zephfs_xfer_timeout_callback, cd, cd->data_timeout);
        if (cd->timer == nullptr) {
            finish(cd, TBS_ST_ERROR, bytes);
            return;
        }
    }
    cd->state = state;
    if (rt_handle_fd(state == STATE_RECEIVE ? RT_FD_READ : RT_FD_WRITE, zephfs_xfer_callback, cd->s,
                     cd) != 1) {
        cd->state = STATE_NONE;
        finish(cd, TBS_ST_ERROR, bytes);
        return;
    }
    int xstate = 0;
    std::uint64_t moved = 0;
    if (zephfs_sockutl_xfer_get_state(cd->xcbh, &xstate, &moved) == TBS_STATUS_OK &&
        xstate == ZEPHFS_EV_DONE)
        finish(cd, TBS_STATUS_OK, moved);
}

void zephfs_xfer_callback(int, void* arg) {
    auto* cd = static_cast<callback_data*>(arg);
    if (zephfs_server.debug >= 6)
        zephfs_trace("zephfs/xfer", "zephfs_xfer_callback() at %s\n", now_text().c_str());
    cancel_timer(cd);
    if (cd->state != STATE_RECEIVE && cd->state != STATE_SEND) {
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_UNEXPECTED_EVENT,
                   zephfs_xfer_get_ev_name(cd->state));
        finish(cd, TBS_ST_EINVAL, 0);
        return;
    }
    unhandle(cd);
    post_event(cd);
}

void zephfs_xfer_timeout_callback(void* arg) {
    auto* cd = static_cast<callback_data*>(arg);
    cd->timer = nullptr;
    zephfs_trace("zephfs/xfer", "zephfs_xfer_timeout_callback() at %s\n", now_text().c_str());
    int xstate = 0;
    std::uint64_t bytes = 0;
    zephfs_sockutl_xfer_get_state(cd->xcbh, &xstate, &bytes);
    zephfs_trace("zephfs/xfer", "***  %s timed out in %d sec. (%d bytes) at %s\n",
                 zephfs_xfer_get_ev_name(cd->state), cd->data_timeout, static_cast<int>(bytes),
                 now_text().c_str());
    finish(cd, TBS_ST_TIMEOUT, bytes);
}

// Starts a transfer on a connected socket: 0, or a status (the socket is
// closed on a failure after the callback data was made).
tbs_status_t zephfs_xfer_file_rt(int fd, const char* path, int send, int direction,
                                 const tbs_fstat_db_t* fs, int bufsize, int timeout,
                                 end_callback done, void* arg,
                                 zephfs_sockutl_finish_fn finish = nullptr) {
    if (fd < 0 || path == nullptr || *path == '\0' || fs == nullptr) return TBS_ST_EINVAL;
    zephfs_trace("zephfs/xfer", "(zephfs_xfer_file) %s %s ...\n", send ? "Sending" : "Receiving",
                 path);
    auto* cd = new (std::nothrow) callback_data;
    if (cd == nullptr) {
        zephfs_sockutl_close(fd);
        return TBS_ST_ENOMEM;
    }
    cd->send = send;
    cd->path = path;
    cd->done = done;
    cd->done_arg = arg;
    cd->bufsize = bufsize > 0 ? bufsize : ZEPHFS_XFER_DEFAULT_BUFSIZE;
    cd->s = fd;
    cd->data_timeout = timeout;
    const tbs_status_t st = zephfs_sockutl_xfer_allocate(
        fd, path, fs->kind == 0 ? 1 : 0, 0, direction, static_cast<std::uint64_t>(fs->size),
        fs->mode, cd->bufsize, &cd->xcbh);
    if (st != TBS_STATUS_OK) {
        free_callback_data(st, cd);
        return st;
    }
    if (finish != nullptr) zephfs_sockutl_xfer_set_finish(cd->xcbh, finish, arg);
    post_event(cd);
    return TBS_STATUS_OK;
}

std::string peer_text(ks_svcxprt* xprt) {
    char buf[256] = "";
    sysutl_netbuf_to_str(&xprt->xp_rtaddr, sizeof buf, buf);
    return buf;
}

// The replaced file's access ACL and owner onto the new one, through its
// descriptor, before it takes its name: the ACL first (only the owner may
// set it), then the owner and group of the file it replaces, as far as the
// server's identity may give them.
void finish_replacement(int fd, void* arg) {
    auto* rec = static_cast<zephfs_xfer_rec*>(arg);
    if (rec->direction != 0 || !rec->replaces) return;
    if (rec->acl.acl != nullptr) {
        const int rc = sysutl_acl_set_fd(fd, rec->acl.acl);
        if (rc != 0)
            zephfs_trace("zephfs", "The ACL of '%s' was not kept: %s.\n", rec->path,
                         std::strerror(rc));
    }
    if (::fchown(fd, rec->owner, rec->group) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), rec->group);
}

void zephfs_transfer_done(tbs_status_t status, std::uint64_t bytes, void* arg) {
    auto* rec = static_cast<zephfs_xfer_rec*>(arg);
    zephfs_server.num_xfers -= 1;
    zephfs_trace("zephfs", "Transfer of '%s' completed.  %d transfers now in progress.\n",
                 rec->path, zephfs_server.num_xfers);
    bool closed = true;
    if (status != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_ABORTED, rec->path,
                   peer_text(rec->xprt).c_str(), rec->direction != 0 ? "<-" : "->",
                   static_cast<unsigned long long>(bytes),
                   static_cast<unsigned long long>(rec->fstat.size), tbs_strerror(status));
        // The socket is already closed: the transport goes without it.
        rec->xprt->xp_fd = -1;
        KS_SVC_DESTROY(rec->xprt);
    } else if (rec->fstat.kind != 0) {
        ks_xprt_register(rec->xprt);
        ks_xprt_enable(rec->xprt);
        zephfs_server.num_conn += 1;
        closed = false;
        zephfs_send_load("Still BUSY: %d+%d\n");
    } else {
        KS_SVC_DESTROY(rec->xprt);
    }
    if (closed) zephfs_report_closed();
    if (rec->fd >= 0) ::close(rec->fd);
    delete rec;
}

}  // namespace

const char* zephfs_xfer_get_ev_name(int state) {
    static const char* const names[] = {"Undefined", "None", "Accept", "Connect", "Receive", "Send"};
    return state >= 0 && state <= 5 ? names[state] : "Undefined";
}

void zephfs_transfer_begin(void* arg) {
    auto* rec = static_cast<zephfs_xfer_rec*>(arg);
    ks_xprt_unregister(rec->xprt);
    // The connection now counts as the transfer num_xfers already counts.
    zephfs_server.num_conn = zephfs_count_connections();
    // The file is reached through its descriptor opened at the check (the
    // receiving directory's, with the target's name, for a store).
    std::string where = "/proc/self/fd/" + std::to_string(rec->fd);
    if (rec->direction == 0) where += "/" + rec->name;
    const tbs_status_t st = zephfs_xfer_file_rt(
        rec->xprt->xp_fd, where.c_str(), rec->direction, rec->direction, &rec->fstat,
        zephfs_server.xfer_bufsize, zephfs_server.xfer_timeout, zephfs_transfer_done, rec,
        finish_replacement);
    if (st != TBS_STATUS_OK) {
        imsg_print_shared(IMSG_ERROR, "zephfs", &_tbs_cmsg_tbs_msg_table,
                          TBS_MSG_OPERATION_FAILED_ARG, "zephfs_xfer_file", rec->path,
                          tbs_strerror(st));
        zephfs_server.num_xfers -= 1;
        // The socket went with the failure: the transport goes without it.
        rec->xprt->xp_fd = -1;
        KS_SVC_DESTROY(rec->xprt);
        if (rec->fd >= 0) ::close(rec->fd);
        delete rec;
        zephfs_report_closed();
    }
}
