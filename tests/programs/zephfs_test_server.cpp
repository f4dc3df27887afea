// A small file-transfer server (programs 390527 and 390528 version 1) for
// the client library's tests, on the project's RPC runtime and the
// socket-transfer calls the real server uses.
//
//   zephfs_test_server <storage> <control> <program> [-S<lifeline>:<fd>,<transport>...]
//
// A location broker starts it with its TCP socket (the last argument); it
// serves the replica whose "replica_uuid" file lies in <storage>, paths
// relative to <storage> (an absolute path or a ".." component: 1072).  Each
// transfer runs to its end inside the request that started it.
//
// <control> configures it, read again at every request:
//   options   switches, one a line:
//               off          every request but the null call gets 1002
//               silent       answers nothing
//               mute         answers a retrieve, then sends nothing more
//               reset        resets the connection after the first bytes of
//                            a transfer have moved, and ends
//   busy      a count: while above 0, a retrieve or store is answered 1033
//             (the count taken down by one)
//   calls     written: "<proc> <caller uid> <program>" per request
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "brenx/brenx_server_init.h"
#include "fstat/fstat_cvt.h"
#include "ks/credutl_client.h"
#include "ks/credutl_sid.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "ks/rt.h"
#include "qib/map.h"
#include "tbs/status.h"
#include "zephfs/zephfs_proto.h"
#include "zephfs/zephfs_sockutl.h"

namespace {

// These are filled in by main before the event loop starts and only read afterwards, so the
// handlers use them without locking. storage and control serve as path prefixes, while program
// decides both the mode reported on contact and one of the transfer arguments.
std::string storage, control;
tbs_uuid_t replica{};
std::uint32_t program = ZEPHFS_PROGRAM_SHARED;

// One snapshot is taken per request and handed down, so admit and transfer act on the same
// settings even if the options file is rewritten while the request runs.
struct switches {
    bool off = false, silent = false, mute = false, reset = false;
};

switches read_switches() {
    switches s;
    std::ifstream f(control + "/options");
    std::string line;
    // Lines are compared whole, so "off " with a trailing space sets nothing, and unknown lines
    // are ignored. A missing file ends the loop at once and leaves every switch false.
    while (std::getline(f, line)) {
        if (line == "off") s.off = true;
        if (line == "silent") s.silent = true;
        if (line == "mute") s.mute = true;
        if (line == "reset") s.reset = true;
    }
    return s;
}

// Returns true when the request is to be refused, and uses up one count in doing so. With 2 in the
// file, the first call writes 1 and returns true, the second writes 0 and returns true, and the
// third reads 0, returns false and leaves the file alone.
bool take_busy() {
    long n = 0;
    {
        // The inner block closes the reader before the same file is truncated for writing. A
        // missing file or one without a number means not busy.
        std::ifstream f(control + "/busy");
        if (!(f >> n) || n <= 0) return false;
    }
    std::ofstream(control + "/busy", std::ios::trunc) << n - 1 << "\n";
    return true;
}

// A caller whose credentials cannot be extracted is reported as -2, so the request still gets its
// line in the log.
std::int32_t caller_uid(ks_svc_req* rq) {
    credutl_sid_credentials_t c{};
    char domain[256], host[256];
    if (credutl_crack_rpc_auth(rq, &c, sizeof domain, domain, sizeof host, host) != 0) return -2;
    return credutl_sid_to_uid(&c.user_sid);
}

void log_call(std::uint32_t proc, std::int32_t uid) {
    // The temporary stream is flushed and closed at the end of this statement, so the line is in
    // the file before dispatch goes on to answer the request.
    std::ofstream(control + "/calls", std::ios::app) << proc << " " << uid << " " << program
                                                     << "\n";
}

// The location of a request's path; 1072 for one that could leave storage.
tbs_status_t locate(const char* path, std::string* where) {
    if (path == nullptr || *path == '\0' || path[0] == '/') return TBS_ST_EINVAL;
    const std::string p = path;
    std::size_t start = 0;
    // Checks one component per round. For "a/../b" the first round sees "a" and moves start to 2,
    // and the second sees ".." and refuses. Only a whole component counts, so "a..b" passes.
    for (;;) {
        const std::size_t slash = p.find('/', start);
        if (p.substr(start, slash == std::string::npos ? std::string::npos : slash - start) == "..")
            return TBS_ST_EINVAL;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    *where = storage + "/" + p;
    return TBS_STATUS_OK;
}

// A retrieve or store: 1002 with the service off, 1033 while busy, else
// the path's location.
tbs_status_t admit(const switches& sw, const char* path, std::string* where) {
    // The order matters: a request refused because the service is off does not use up a busy
    // count, whereas one with a bad path does, since the path is looked at last.
    if (sw.off) return TBS_ST_NOT_FOUND;
    if (take_busy()) return ZEPHFS_ST_BUSY;
    return locate(path, where);
}

tbs_status_t fstat_of(const std::string& where, int flag, tbs_fstat_db_t* fs) {
    int err = 0;
    if (tbs_get_fstat_db(where.c_str(), flag, fs, &err) != 0) return tbs_errno2status(err);
    return TBS_STATUS_OK;
}

// The stream after a good reply, stepped here so that "reset" can cut it.
void transfer(ks_svcxprt* xprt, const std::string& where, int direction, const tbs_fstat_db_t& fs,
              const switches& sw) {
    const int fd = xprt->xp_fd;
    zephfs_sockutl_xfer* x = nullptr;
    // Size and mode come from fs, which is the local file's own record on a retrieve and the
    // record the client sent on a store.
    tbs_status_t st = zephfs_sockutl_xfer_allocate(
        fd, where.c_str(), fs.kind == 0 ? 1 : 0, 0, direction, static_cast<std::uint64_t>(fs.size),
        fs.mode, program == ZEPHFS_PROGRAM_UNSHARED ? 32768 : 0, &x);
    // Each round makes one non-blocking step, then waits until the socket is ready for the next. A
    // failed allocation skips the loop and goes straight to the cleanup below.
    while (st == TBS_STATUS_OK) {
        int event = 0;
        std::uint64_t bytes = 0;
        st = direction == ZEPHFS_XFER_SEND ? zephfs_sockutl_sendfile_nonblock(x, &event, &bytes)
                                           : zephfs_sockutl_recvfile_nonblock(x, &event, &bytes);
        if (st != TBS_STATUS_OK || event == ZEPHFS_EV_DONE) break;
        // Tested after the completion check, so a transfer that finishes in its first step is not
        // cut.
        if (sw.reset && bytes > 0) {
            // Lingering with a zero timeout makes close drop unsent data and reset the connection
            // instead of ending it in the normal way.
            struct linger hard {1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            zephfs_sockutl_xfer_free(x);
            ::close(fd);
            ::_exit(0);
        }
        struct pollfd p {fd, static_cast<short>(event == ZEPHFS_EV_READ ? POLLIN : POLLOUT), 0};
        // Waits at most 20 seconds. A timeout and a failed poll both become TBS_ST_TIMEOUT, which
        // ends the loop.
        if (::poll(&p, 1, 20000) != 1) st = TBS_ST_TIMEOUT;
    }
    zephfs_sockutl_xfer_free(x);
    // The good reply has already gone out, so no status can tell the client of the failure.
    // Shutting down both directions lets it see the stream end instead of waiting for more.
    if (st != TBS_STATUS_OK) {
        std::fprintf(stderr, "zephfs_test_server: transfer of %s: status %d\n", where.c_str(), st);
        ::shutdown(fd, SHUT_RDWR);
    }
}

// Zeroing comes first because XDR decoders allocate storage where they find a null pointer. On
// failure this frees whatever was partly decoded and sends the error reply itself, so the caller
// just returns. After success, a request that carries a path must be released with free_args.
template <class Req>
bool get_args(ks_svcxprt* xprt, bool_t (*xreq)(XDR*, Req*), Req* req) {
    std::memset(static_cast<void*>(req), 0, sizeof *req);
    if (KS_SVC_GETARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(req))) return true;
    KS_SVC_FREEARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(req));
    ks_svcerr_decode(xprt);
    return false;
}

template <class Req>
void free_args(ks_svcxprt* xprt, bool_t (*xreq)(XDR*, Req*), Req* req) {
    KS_SVC_FREEARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(req));
}

// Echoes the request's id and starts from an error status, so a handler has to set success
// explicitly. The zeroing gives defined values to fields that a refused request never fills.
template <class Reply>
void reply_hdr(Reply* r, std::uint32_t id) {
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    r->hdr.xfer_id = id;
    r->hdr.status = TBS_ST_ERROR;
}

void dispatch(ks_svc_req* rq, ks_svcxprt* xprt) {
    const switches sw = read_switches();
    // Returns before log_call, so a request dropped here leaves no line in the calls file. Neither
    // a reply nor an RPC error is sent.
    if (sw.silent) {
        zephfs_null_req_t skip;
        KS_SVC_GETARGS(xprt, ks_xdrproc(xdr_void), reinterpret_cast<char*>(&skip));
        return;
    }
    // Logged ahead of the switch, so refused requests and unknown procedures are recorded too.
    log_call(rq->rq_proc, caller_uid(rq));
    switch (rq->rq_proc) {
    case ZEPHFS_PROC_NULL: {
        zephfs_null_req_t q;
        if (!get_args(xprt, xdr_zephfs_null_req_t, &q)) return;
        zephfs_null_reply_t r;
        reply_hdr(&r, q.hdr.xfer_id);
        r.hdr.status = 0;
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_zephfs_null_reply_t), &r);
        return;
    }
    case ZEPHFS_PROC_CONTACT: {
        zephfs_contact_req_t q;
        if (!get_args(xprt, xdr_zephfs_contact_req_t, &q)) return;
        zephfs_contact_reply_t r;
        reply_hdr(&r, q.hdr.xfer_id);
        r.version = ZEPHFS_PROTOCOL;
        r.mode = program == ZEPHFS_PROGRAM_UNSHARED ? ZEPHFS_MODE_UNSHARED : ZEPHFS_MODE_SHARED;
        // The first mismatch decides: a wrong replica is reported even when the service is off,
        // and off hides a version mismatch. Version and mode are filled in whatever the status.
        if (!tbs_uuid_eq(&q.uuid, &replica))
            r.hdr.status = ZEPHFS_ST_WRONG_QIB;
        else if (sw.off)
            r.hdr.status = TBS_ST_NOT_FOUND;
        else if (q.version != ZEPHFS_PROTOCOL)
            r.hdr.status = TBS_ST_INCOMPATIBLE;
        else
            r.hdr.status = 0;
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_zephfs_contact_reply_t), &r);
        return;
    }
    case ZEPHFS_PROC_EXIT: {
        zephfs_null_req_t q;
        if (!get_args(xprt, xdr_zephfs_null_req_t, &q)) return;
        zephfs_null_reply_t r;
        reply_hdr(&r, q.hdr.xfer_id);
        r.hdr.status = 0;
        // The reply has to go out first, because exit does not return.
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_zephfs_null_reply_t), &r);
        std::exit(0);
    }
    case ZEPHFS_PROC_GET_FSTAT: {
        zephfs_get_fstat_req_t q;
        if (!get_args(xprt, xdr_zephfs_get_fstat_req_t, &q)) return;
        zephfs_get_fstat_reply_t r;
        reply_hdr(&r, q.hdr.xfer_id);
        std::string where;
        if (sw.off)
            r.hdr.status = TBS_ST_NOT_FOUND;
        else if ((r.hdr.status = locate(q.path, &where)) == 0)
            r.hdr.status = fstat_of(where, q.flag, &r.fstat);
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_zephfs_get_fstat_reply_t), &r);
        free_args(xprt, xdr_zephfs_get_fstat_req_t, &q);
        return;
    }
    case ZEPHFS_PROC_RETRIEVE: {
        zephfs_retrieve_req_t q;
        if (!get_args(xprt, xdr_zephfs_retrieve_req_t, &q)) return;
        zephfs_retrieve_reply_t r;
        reply_hdr(&r, q.hdr.xfer_id);
        std::string where;
        if ((r.hdr.status = admit(sw, q.path, &where)) == 0)
            r.hdr.status = fstat_of(where, 1, &r.fstat);
        // The path can be released already, since where holds its own copy for the transfer.
        free_args(xprt, xdr_zephfs_retrieve_req_t, &q);
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_zephfs_retrieve_reply_t), &r);
        // The data follows the reply on the same connection, and its size is taken from the very
        // record the client was just sent.
        if (r.hdr.status == 0 && !sw.mute) transfer(xprt, where, ZEPHFS_XFER_SEND, r.fstat, sw);
        return;
    }
    case ZEPHFS_PROC_STORE: {
        zephfs_store_req_t q;
        if (!get_args(xprt, xdr_zephfs_store_req_t, &q)) return;
        zephfs_store_reply_t r;
        reply_hdr(&r, q.hdr.xfer_id);
        std::string where;
        r.hdr.status = admit(sw, q.path, &where);
        // Copied out because the request is freed before the transfer needs the record.
        const tbs_fstat_db_t fs = q.fstat;
        free_args(xprt, xdr_zephfs_store_req_t, &q);
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_zephfs_store_reply_t), &r);
        if (r.hdr.status == 0) transfer(xprt, where, ZEPHFS_XFER_RECEIVE, fs, sw);
        return;
    }
    default: break;
    }
    // Reached only through default, as each known procedure returns from its own case.
    ks_svcerr_noproc(xprt);
}

// Links the event loop to the RPC runtime, which calls dispatch for requests on the ready sockets.
// The cast relies on both set types having the same layout.
void serve_set(rt_fd_set* ready, void*) {
    ks_svc_getreqset(reinterpret_cast<ks_fd_set*>(ready));
}

}  // namespace

int main(int argc, char** argv) {
    brenx_common_server_init(argc, argv, nullptr);
    brenx_socket_desc descs[4];
    int count = 0;
    // Takes the broker's socket argument out of argc and argv, which is why exactly four entries
    // must remain: the program name and the three operands.
    const tbs_status_t st = brenx_server_get_sockets(&argc, argv, descs, 4, &count);
    if (st != TBS_STATUS_OK || argc != 4) {
        std::fputs("usage: zephfs_test_server <storage> <control> <program>\n", stderr);
        return 1;
    }
    storage = argv[1];
    control = argv[2];
    program = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    // Read before any transport is registered, so contact requests always have an identity to
    // compare with. The exit statuses 1 to 4 tell which stage of the start-up failed.
    if (map_read_replica_uuid(storage.c_str(), 1, &replica) != TBS_STATUS_OK) return 2;
    for (int i = 0; i < count; ++i) {
        ks_svcxprt* x = ks_svctcp_create(descs[i].fd, 0, 0);
        if (x == nullptr || ks_svc_register(x, program, ZEPHFS_VERSION, dispatch, 0) != 1) return 3;
    }
    rt_init();
    if (rt_handle_fd_set(RT_FD_READ, serve_set, reinterpret_cast<rt_fd_set*>(&ks_svc_fdset),
                         nullptr) != 1)
        return 4;
    rt_run();
    return 0;
}
