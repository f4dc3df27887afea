// zephfs_server: the file-transfer server of one qib or view storage
// directory.
//
//   zephfs_server [-1] [-d level] <storage_dir>
//
// Started by the location broker (its listening sockets in a last argument
// of the broker's own) or by hand (sockets of its own, registered with the
// broker).  It accepts TCP connections itself, serves program 390527
// (shared) or, with -1, 390528 (unshared, one connection at a time) on
// them, moves files over them after a retrieve or store reply, reports its
// load to the broker and ends 58 seconds after it last became idle.
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "brenx/brenx_connect.h"
#include "brenx/brenx_handle.h"
#include "brenx/brenx_listing.h"
#include "brenx/brenx_server_calls.h"
#include "brenx/brenx_server_init.h"
#include "ks/imsg.h"
#include "ks/ks_product.h"
#include "ks/pfm.h"
#include "ks/rpc_svc.h"
#include "ks/rt.h"
#include "ks/srvident.h"
#include "ks/sysutl_procset.h"
#include "qib/handle.h"
#include "qib/qib_ob.h"
#include "tbs/banner.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"
#include "view/view_stg.h"
#include "zephfs/zephfs_msgs.h"
#include "zephfs/zephfs_proto.h"
#include "zephfs/zephfs_sockutl.h"
#include "zephfs_server.h"

// Runs a file-transfer server for one storage directory on a single event loop. main takes over
// inherited sockets, works out the kind of directory and its uuid, adopts the server's identity
// and enters the loop once zephfs_init has registered with the broker. Accepted connections become
// RPC transports in ks_svc_fdset, which zephfs_svc_getreqset serves. The shared zephfs_server
// state counts connections and running transfers; their sum decides what the broker is told and
// when the idle timer runs. The loop stops when that timer fires, on SIGTERM or after certain
// accept failures, and end then signs off and exits.
TBS_DEFINE_VERID(zephfs_server)

zephfs_server_state zephfs_server;
// Read each time the idle timer is set, so a changed value takes effect from the next
// schedule_suicide.
int zephfs_idle_exit_seconds = ZEPHFS_IDLE_EXIT_SECONDS;

namespace {

// Filled from the broker's argument by zephfs_init_fds or, if that leaves sockcnt at 0, by
// zephfs_init with sockets the server opens itself.
brenx_socket_desc zephfs_sockets[ZEPHFS_MAX_SOCKETS];
int sockcnt = 0;

// Bytes of a configuration line: 511 characters and the newline.
constexpr std::size_t CONF_LINE_MAX = 512;

[[noreturn]] void usage(const char* argv0) {
    imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_USAGE, argv0);
    std::exit(1);
}

// A connection leaves the RPC count when its transfer is about to start, so the two numbers do not
// count it twice. Zero means idle.
int load() {
    return zephfs_server.num_conn + zephfs_server.num_xfers;
}

void suicide_callback(void*) {
    // The event has fired, so its handle is dropped first; a later cancel_suicide must not
    // unschedule it.
    zephfs_server.suicide_handle = nullptr;
    zephfs_trace("zephfs", "No activity for %u seconds, going down! IDLE: %d+%d\n",
                 zephfs_idle_exit_seconds, zephfs_server.num_conn, zephfs_server.num_xfers);
    rt_shutdown();
}

void cancel_suicide() {
    if (zephfs_server.suicide_handle != nullptr) {
        rt_unsched(zephfs_server.suicide_handle);
        zephfs_server.suicide_handle = nullptr;
    }
}

void schedule_suicide() {
    // Any earlier timer goes first, so at most one is pending and the full idle time counts from
    // now.
    cancel_suicide();
    zephfs_server.suicide_handle = rt_sched(suicide_callback, nullptr, zephfs_idle_exit_seconds);
}

// Tells the broker the server is idle and restarts the idle timer. The trace text is a format and
// must take exactly two ints.
void report_idle(const char* trace) {
    brenx_server_idle(zephfs_server.brenx, 0);
    zephfs_trace("zephfs", trace, zephfs_server.num_conn, zephfs_server.num_xfers);
    schedule_suicide();
}

// Serves the ready connections, then reports what the pass did to the load. The dispatched calls
// may close connections or turn them into transfers, so the load is taken before and after.
void zephfs_svc_getreqset(rt_fd_set* ready, void*) {
    const int before = load();
    ks_svc_getreqset(reinterpret_cast<ks_fd_set*>(ready));
    // Recounted from the descriptor sets instead of adjusted, because the RPC layer drops closed
    // connections without telling this code.
    zephfs_server.num_conn = zephfs_count_connections();
    const int now = load();
    // Every pass that ends without load reports idle and restarts the timer. The unshared server
    // sends no load figures, and the shared one sends them only when the sum has changed.
    if (now == 0) {
        report_idle("IDLE: %d+%d\n");
    } else if (now != before && zephfs_server.server_prog == ZEPHFS_PROGRAM_SHARED) {
        brenx_sched_params_t p{now, 0};
        brenx_sched_info(zephfs_server.brenx, &zephfs_server.server_uuid, &p);
        zephfs_trace("zephfs", "Still BUSY: %d+%d%s\n", zephfs_server.num_conn,
                     zephfs_server.num_xfers, now < before ? " (Lost)" : "");
    }
}

// Running transfers are allowed to go on after a failure; without any, the loop is asked to stop.
void stop_unless_transferring() {
    if (zephfs_server.num_xfers == 0) rt_shutdown();
}

void zephfs_accept_callback(int lfd, void*);

// A listening socket watched again after a pause.
void resume_listening(void* arg) {
    // The descriptor itself travels in the pointer value, so nothing has to be allocated or freed
    // for the timer.
    const int lfd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    if (rt_handle_fd(RT_FD_READ, zephfs_accept_callback, lfd, nullptr) != 1)
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_CANNOT_SCHEDULE);
}

void zephfs_accept_callback(int lfd, void*) {
    struct sockaddr_storage addr {};
    unsigned int len = sizeof addr;
    const int fd = zephfs_sockutl_accept(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (fd < 0) {
        // A connection that went away before it was taken or a signal is no
        // reason to end: the next one may do.
        if (errno == ECONNABORTED || errno == EINTR || errno == EAGAIN ||
            errno == EWOULDBLOCK || errno == EPROTO)
            return;
        // A full descriptor table: the socket stays readable, so it is left
        // alone for a second while transfers end and free descriptors.
        if (errno == EMFILE || errno == ENFILE) {
            // While the socket stayed watched, the loop would call back at once, again and again,
            // for a connection it cannot take.
            rt_unhandle_fd(RT_FD_READ, lfd);
            // If no timer can be set the socket is watched again immediately; otherwise nothing
            // would ever resume it.
            if (rt_sched(resume_listening, reinterpret_cast<void*>(static_cast<std::intptr_t>(lfd)),
                         ZEPHFS_ACCEPT_PAUSE_SECONDS) == nullptr)
                resume_listening(reinterpret_cast<void*>(static_cast<std::intptr_t>(lfd)));
            return;
        }
        stop_unless_transferring();
        return;
    }
    // A second client of the unshared server is accepted and closed at once, so it is turned away
    // instead of waiting in the queue. The connection in progress is not touched.
    if (zephfs_server.server_prog == ZEPHFS_PROGRAM_UNSHARED && load() > 0) {
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_BUSY_UNSHARED);
        zephfs_sockutl_close(fd);
        return;
    }
    ks_svcxprt* xprt = ks_svcfd_create(fd, 0, 0);
    if (xprt == nullptr) {
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_NO_SOCKET);
        zephfs_sockutl_close(fd);
        stop_unless_transferring();
        return;
    }
    // The descriptor must also have landed in ks_svc_fdset, the set the event loop serves; a
    // connection outside it would never have its requests read. From here on, failure destroys the
    // transport instead of closing the descriptor directly.
    if (ks_svc_register(xprt, zephfs_server.server_prog, ZEPHFS_VERSION, zephfs_disp, 0) != 1 ||
        !ks_fd_isset(&ks_svc_fdset, fd)) {
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_NO_REGISTER);
        KS_SVC_DESTROY(xprt);
        stop_unless_transferring();
        return;
    }
    zephfs_server.num_conn += 1;
    // A load of exactly 1 means this connection ended an idle period, so the broker is told once
    // that the server is busy. Further connections only change the load figure.
    if (load() == 1) {
        brenx_server_busy(zephfs_server.brenx, &zephfs_server.server_uuid);
        zephfs_trace("zephfs", "Wake! Open, BUSY: %d+%d\n", zephfs_server.num_conn,
                     zephfs_server.num_xfers);
    }
    cancel_suicide();
    zephfs_send_load("Open, BUSY: %d+%d\n");
}

// Every inherited socket must be a TCP socket; none passed is normal.
bool zephfs_init_fds(int* argc, char** argv) {
    const tbs_status_t st =
        brenx_server_get_sockets(argc, argv, zephfs_sockets, ZEPHFS_MAX_SOCKETS, &sockcnt);
    // No sockets were handed over, as in a start by hand; the count of 0 makes zephfs_init open
    // its own.
    if (st == TBS_ST_NOT_FOUND) {
        sockcnt = 0;
        return true;
    }
    if (st != TBS_STATUS_OK) return false;
    for (int i = 0; i < sockcnt; ++i) {
        int type = 0;
        socklen_t l = sizeof type;
        // Checks both what the broker says about the socket and what the system says about the
        // descriptor. One mismatch refuses the whole start.
        if (zephfs_sockets[i].protocol != BRENX_PROTOCOL_TCP ||
            ::getsockopt(zephfs_sockets[i].fd, SOL_SOCKET, SO_TYPE, &type, &l) != 0 ||
            type != SOCK_STREAM) {
            imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_CANNOT_INIT,
                       "an inherited socket is not a TCP socket");
            return false;
        }
    }
    return true;
}

// Tries the directory as a qib first and as a view only if that lookup fails. A qib whose replica
// uuid cannot be read is an error and is not tried as a view.
bool zephfs_init_stgdir() {
    map_set_server();
    const char* dir = zephfs_server.server_stgdir.c_str();
    qibinfo* qibh = nullptr;
    tbs_uuid_t uuid{};
    if (qib_ob_stg_pname_to_qibh(dir, 1, &qibh) == TBS_STATUS_OK && qibh != nullptr) {
        if (qib_ob_get_replica_uuid(qibh, &uuid) != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_INVALID_STGDIR, dir);
            return false;
        }
        zephfs_server.server_stgdir_type = ZEPHFS_STGDIR_QIB;
        zephfs_server.qibh = qibh;
    } else if (view_get_uuid_from_pname(dir, &uuid) == TBS_STATUS_OK) {
        zephfs_server.server_stgdir_type = ZEPHFS_STGDIR_VIEW;
    } else {
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_INVALID_STGDIR, dir);
        return false;
    }
    // This uuid identifies the server to the broker in the registration and in each busy and load
    // report, so it must be set before zephfs_init.
    zephfs_server.server_uuid = uuid;
    return true;
}

// One configuration file; a missing one is skipped.
void read_conf_file(const std::string& path, int* requested) {
    // A symbolic link as the last part of the path is refused, and O_NONBLOCK keeps the open from
    // hanging on a FIFO. The type is then checked on the open descriptor, so the file checked is
    // the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    std::FILE* f = nullptr;
    // fdopen comes last in the condition, so on failure the stream does not exist and the
    // descriptor is closed directly. After success, fclose closes both.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (f = ::fdopen(fd, "r")) == nullptr) {
        ::close(fd);
        return;
    }
    char line[CONF_LINE_MAX + 1];
    bool skipping = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        const std::size_t n = std::strlen(line);
        const bool ends = n > 0 && line[n - 1] == '\n';
        // Drops the remaining pieces of an overlong line. For 600 characters and a newline, the
        // first read takes 512 and sets skipping; the second takes the other 89, ends in the
        // newline and clears it.
        if (skipping) {
            skipping = !ends;
            continue;
        }
        // A last line without a newline is still accepted, because the end of the file has been
        // reached.
        if (!ends && std::feof(f) == 0) {
            // A line longer than the reader takes is ignored whole.
            skipping = true;
            continue;
        }
        if (ends) line[n - 1] = '\0';
        // Each buffer is as large as the whole line, so the unbounded conversions below cannot
        // overrun them.
        char key[CONF_LINE_MAX + 1], value[CONF_LINE_MAX + 1];
        // Blanks around the equals sign are optional and the value ends at the first blank: both
        // "ZephfsServer=no" and "ZephfsServer = no" give the value "no". Lines without a key and a
        // value are passed over.
        if (std::sscanf(line, " %[^= \t] = %s", key, value) != 2) continue;
        bool taken = true;
        if (strcasecmp(key, "ZephfsMaxConnections") == 0) {
            const long v = std::strtol(value, nullptr, 10);
            // Values above the ceiling are lowered to it. Zero, negative numbers and text leave
            // the earlier setting in place.
            if (v > 0 && v <= ZEPHFS_FALLBACK_MAX_XFERS) *requested = static_cast<int>(v);
            else if (v > ZEPHFS_FALLBACK_MAX_XFERS) *requested = ZEPHFS_FALLBACK_MAX_XFERS;
            else taken = false;
        } else if (strcasecmp(key, "ZephfsServer") == 0) {
            if (strcasecmp(value, "yes") == 0) zephfs_server.zephfs_disabled = false;
            else if (strcasecmp(value, "no") == 0) zephfs_server.zephfs_disabled = true;
            else taken = false;
        } else if (strcasecmp(key, "ZephfsDataTimeout") == 0) {
            char* end = nullptr;
            const long v = std::strtol(value, &end, 10);
            // Zero is a valid time-out, and strtol also returns 0 for text, so the end pointer
            // tells the two apart. The upper bound of 365 days is 31536000 seconds and fits an
            // int.
            if (end != value && v >= 0 && v <= 86400 * 365) zephfs_server.xfer_timeout = static_cast<int>(v);
            else taken = false;
        } else if (strcasecmp(key, "ZephfsBufferSize") == 0) {
            // The shared server passes over this key without a warning or a trace.
            if (zephfs_server.server_prog != ZEPHFS_PROGRAM_UNSHARED) continue;
            const long v = std::strtol(value, nullptr, 10);
            if (v >= ZEPHFS_MIN_BUFSIZE && v <= ZEPHFS_MAX_BUFSIZE) {
                zephfs_server.xfer_bufsize = static_cast<int>(v);
            } else {
                imsg_print(IMSG_WARNING,
                           "%s: ZephfsBufferSize %s ignored: not between %d and %d bytes.\n", -1,
                           path.c_str(), value, ZEPHFS_MIN_BUFSIZE, ZEPHFS_MAX_BUFSIZE);
                taken = false;
            }
        } else {
            taken = false;
        }
        if (taken) zephfs_trace("zephfs", "%s: %s\n", path.c_str(), line);
    }
    std::fclose(f);
}

// Gets the broker handle, watches the sockets and registers, then reads the configuration. main
// enters rt_run only after this returns, so the transfer limit is set before the first connection
// is served.
bool zephfs_init() {
    zephfs_server.num_conn = 0;
    if (const tbs_status_t st = brenx_get_handle(nullptr, &zephfs_server.brenx);
        st != TBS_STATUS_OK) {
        imsg_print_shared(IMSG_ERROR, "zephfs", &_tbs_cmsg_tbs_msg_table,
                          TBS_MSG_OPERATION_FAILED, "brenx_get_handle", tbs_strerror(st));
        return false;
    }
    if (sockcnt == 0) {
        int flags = 0;
        if (zephfs_sockutl_listen(zephfs_sockets, ZEPHFS_MAX_SOCKETS, &sockcnt, &flags) !=
            TBS_STATUS_OK)
            return false;
    }
    for (int i = 0; i < sockcnt; ++i)
        if (rt_handle_fd(RT_FD_READ, zephfs_accept_callback, zephfs_sockets[i].fd, nullptr) != 1) {
            imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_CANNOT_SCHEDULE);
            brenx_print_socket_info(&zephfs_sockets[i]);
            return false;
        }
    // The set is handed over once, by address, before any connection is in it; connections join it
    // later as the accept callback registers them.
    if (rt_handle_fd_set(RT_FD_READ, zephfs_svc_getreqset,
                         reinterpret_cast<rt_fd_set*>(&ks_svc_fdset), nullptr) != 1) {
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_CANNOT_SCHEDULE);
        return false;
    }
    const brenx_rpc_trait_t trait{zephfs_server.server_prog, ZEPHFS_VERSION, BRENX_PROTOCOL_TCP};
    if (brenx_register_server(zephfs_server.brenx, &trait, &zephfs_server.server_uuid,
                              zephfs_server.server_stgdir.c_str(), zephfs_sockets,
                              sockcnt) != TBS_STATUS_OK) {
        imsg_print_shared(IMSG_ERROR, "zephfs/rpc", &_zephfs_zephfs_msg_table,
                          ZEPHFS_MSG_NO_REGISTER);
        return false;
    }
    // Reports idle without starting the idle timer; main does that once this function has
    // succeeded.
    brenx_server_idle(zephfs_server.brenx, 0);
    zephfs_trace("zephfs", "Start! IDLE: %d+%d\n", zephfs_server.num_conn,
                 zephfs_server.num_xfers);
    char conf_dir[KS_HOSTDATA_BUF];
    const char* c = ks_try_host_config_dir(conf_dir, "zephfs.conf");
    zephfs_read_config(c != nullptr ? c : "");
    return true;
}

// Leaves through std::exit, so main does not continue after the call. The broker handle is freed
// only after its last use.
[[noreturn]] void end(int status) {
    brenx_server_idle(zephfs_server.brenx, 1);
    zephfs_trace("zephfs", "Going down! IDLE: %d+%d\n", zephfs_server.num_conn,
                 zephfs_server.num_xfers);
    if (zephfs_server.debug != 0 || status != 0)
        imsg_print(IMSG_OK, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_EXITING, status);
    if (zephfs_server.brenx != nullptr) brenx_free_handle(zephfs_server.brenx);
    std::exit(status);
}

void sig_term_catcher(int) {
    // Only asks the loop to stop; signing off from the broker is left to main, which calls end
    // when rt_run returns.
    rt_shutdown();
}

}  // namespace

// Connections in RPC service: the descriptors the RPC layer watches (a
// connection whose transfer is about to start has left them already).
int zephfs_count_connections() {
    int n = 0;
    for (int fd = 0; fd <= ks_svc_maxfd && fd < KS_SVC_FDSET_SIZE; ++fd)
        if (ks_fd_isset(&ks_svc_fdset, fd) || ks_fd_isset(&ks_svc_wrfdset, fd)) ++n;
    return n;
}

void zephfs_trace(const char* subsys, const char* format, ...) {
    if (zephfs_server.debug == 0) return;
    va_list ap;
    va_start(ap, format);
    imsg_print_sharedv(IMSG_TRACE, subsys, format, -1, ap);
    va_end(ap);
}

void zephfs_send_load(const char* trace) {
    // The unshared server returns before the trace as well as before the report.
    if (zephfs_server.server_prog != ZEPHFS_PROGRAM_SHARED) return;
    brenx_sched_params_t p{load(), 0};
    brenx_sched_info(zephfs_server.brenx, &zephfs_server.server_uuid, &p);
    zephfs_trace("zephfs", trace, zephfs_server.num_conn, zephfs_server.num_xfers);
}

// Expects the counts to be up to date already. The last close starts the idle timer; any earlier
// one only sends the lower load.
void zephfs_report_closed() {
    if (load() == 0)
        report_idle("Close, IDLE: %d+%d\n");
    else
        zephfs_send_load("Close, BUSY: %d+%d\n");
}

// conf_path: "zephfs.conf" of the host ("" when the host has none).
void zephfs_read_config(const std::string& conf_path) {
    const int fds = sysutl_get_max_fds();
    // The system's limit follows from the descriptors available: 1024 allow (1024 - 5) / 2 = 509
    // transfers. With 5 or fewer the fixed fallback is used.
    zephfs_server.sys_max_xfers = fds > 5 ? (fds - 5) / 2 : ZEPHFS_FALLBACK_MAX_XFERS;
    if (fds <= 0) zephfs_server.sys_max_xfers = ZEPHFS_FALLBACK_MAX_XFERS;
    zephfs_trace("zephfs", "sys_max_xfers = %d\n", zephfs_server.sys_max_xfers);
    int requested = 0;
    if (!conf_path.empty()) read_conf_file(conf_path, &requested);
    // Read after the host's file into the same variables, so settings in the storage directory
    // override those of the host.
    if (zephfs_server.server_stgdir_type == ZEPHFS_STGDIR_QIB) {
        const std::string p = zephfs_server.server_stgdir + "/qib_server.conf";
        if (p.size() < ZEPHFS_PATH_BUFSIZE) read_conf_file(p, &requested);
    }
    // A request can only lower the limit. With a system limit of 509, a request for 100 gives 100,
    // while 600 or no request gives 509.
    zephfs_server.max_xfers = requested > 0 && requested < zephfs_server.sys_max_xfers
                                  ? requested
                                  : zephfs_server.sys_max_xfers;
    zephfs_trace("zephfs", "%s: %d concurrent transfers will be allowed.\n",
                 zephfs_server.server_prog == ZEPHFS_PROGRAM_UNSHARED ? "Unshared" : "Shared",
                 zephfs_server.max_xfers);
}

int main(int argc, char** argv) {
    pfm_proc_init(PFM_PROCESS_SERVER);
    brenx_common_server_init(argc, argv, nullptr);
    if (argc > 1 && (strcasecmp(argv[1], "-Ver") == 0 || strcasecmp(argv[1], "-Version") == 0 ||
                     strcasecmp(argv[1], "-VerAll") == 0)) {
        zephfs_server_print_verid(0);
        return 0;
    }
    // Comes before the options are parsed, since the broker's socket argument is not one getopt
    // knows.
    if (!zephfs_init_fds(&argc, argv)) return 1;
    if (argc > 2 && argv[2][0] == '-') std::swap(argv[1], argv[argc - 1]);
    // Silences getopt's own messages; usage prints the program's message instead.
    opterr = 0;
    for (int c; (c = ::getopt(argc, argv, "1d:")) != -1;) {
        switch (c) {
        case '1':
            zephfs_server.server_prog = ZEPHFS_PROGRAM_UNSHARED;
            zephfs_server.xfer_bufsize = ZEPHFS_UNSHARED_BUFSIZE;
            break;
        case 'd': {
            const int level = std::atoi(optarg);
            // Zero, negative levels and text all become 1. Level 1 is also the one for which no
            // log file is set up below.
            zephfs_server.debug = level > 0 ? level : 1;
            break;
        }
        default: usage(argv[0]);
        }
    }
    if (optind + 1 != argc) usage(argv[0]);
    zephfs_server.server_stgdir = argv[optind];
    if (zephfs_server.server_stgdir.size() >= ZEPHFS_PATH_BUFSIZE ||
        !zephfs_init_stgdir())
        return zephfs_server.server_stgdir_type < 0 ? 1 : 1;
    // A failure here is logged, but the server still starts.
    if (const int st = sysutl_initialize_umask(0, 0); st != 0)
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                   "sysutl_initialize_umask", tbs_strerror(st));
    if (zephfs_server.debug != 1) brenx_setup_server_log_file("zephfs_log");
    if (zephfs_server.server_stgdir_type == ZEPHFS_STGDIR_VIEW) {
        int enabled = 0;
        brenx_enable_server_group_substitution(1, &enabled);
    }
    const char* dir = zephfs_server.server_stgdir.c_str();
    // The identity is established before the directory is opened below, so that open is made with
    // the server's own rights.
    if (server_establish_identity_substituted(dir) != 0 ||
        server_get_ids(dir, &zephfs_server.server_credentials) != 0) {
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_INVALID_STGDIR, dir);
        return 1;
    }
    zephfs_server.owner_uid = credutl_sid_to_uid(&zephfs_server.server_credentials.user_sid);
    // O_PATH gives a descriptor that only names the directory, without opening it for reading, and
    // O_DIRECTORY makes the open fail for anything else.
    zephfs_server.stgdir_fd = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (zephfs_server.stgdir_fd < 0) {
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_INVALID_STGDIR, dir);
        return 1;
    }
    pfm_signal(SIGTERM, sig_term_catcher);
    int status = 0;
    // Covers initialisation as well as the loop, so an exception raised in either is logged and
    // still ends through end.
    PFM_TRY {
        rt_init();
        if (!zephfs_init()) end(1);
        if (zephfs_server.debug != 0)
            imsg_print(IMSG_OK, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_RUNNING);
        schedule_suicide();
        rt_run();
    }
    PFM_CATCH(raised) {
        imsg_print_shared(IMSG_ERROR, "zephfs/rpc", &_tbs_cmsg_tbs_msg_table,
                          TBS_MSG_OPERATION_FAILED, "pfm_cleanup", tbs_strerror(raised));
        // The raised status becomes the exit status. After an ordinary shutdown it is still 0.
        status = raised;
        pfm_enable();
    }
    PFM_END;
    end(status);
}
