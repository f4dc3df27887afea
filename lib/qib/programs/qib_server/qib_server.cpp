// qib_server: the storage-pool server of one qib.
//
//   qib_server [-d] [-v] [-F] [-W n] [-N] <qib_path>
//
// Started by the location broker (its sockets in a last argument of the
// broker's own) or by hand (sockets of its own, registered with the
// broker).  It takes on the identity of the storage directory's owner for
// good, holds ".pid" while it runs, and serves program 390514 version 3
// over UDP and TCP until the exit procedure or SIGINT; SIGHUP prints the
// call statistics.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_server_calls.h"
#include "brenx/brenx_server_init.h"
#include "brenx/rgy_binding.h"
#include "brenx/rgy_cursor.h"
#include "brenx/rgy_entry.h"
#include "ks/credutl_cred.h"
#include "ks/credutl_sid.h"
#include "ks/hostutl_where.h"
#include "ks/imsg.h"
#include "ks/imsg_log.h"
#include "ks/pfm.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "ks/rt.h"
#include "ks/srvident.h"
#include "ks/srvprot.h"
#include "ks/sysutl_host.h"
#include "ks/sysutl_procset.h"
#include "nirpc/nirpc.h"
#include "poolmap/poolmap.h"
#include "qib/qib_ob_stg.h"
#include "qib/qibsvr_msgs.h"
#include "qib_server.h"
#include "server_lock/server_lock.h"
#include "tbs/banner.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"

// Brings up one storage directory as an RPC service, runs its event loop and takes it down again.
// main reads the options, enters the directory, checks that this host and process may serve it,
// and fills the global qib_server that the other routines read. qibsvr_init then builds the
// transports and registers them with the broker, which needs the replica uuid main has loaded by
// then. While rt_run turns the loop, ready descriptors pass through serve_set to the RPC layer,
// which calls qibsvr_disp. Once the options are accepted, failures and normal shutdown alike leave
// through end, which undoes whatever was set up so far.
TBS_DEFINE_VERID(qib_server)

qib_server_state qib_server;

namespace {


// Static storage, so an entry never filled has fd 0, not -1; cleanup relies on that when it picks
// what to close.
brenx_socket_desc socs_udp[QIB_SERVER_MAX_SOCKETS], socs_tcp[QIB_SERVER_MAX_SOCKETS];
int nsocs_udp = 0, nsocs_tcp = 0;
// Runs parallel to the socket tables: entry i is the transport built on socket i, and null where
// none has been made.
ks_svcxprt* transp_udp[QIB_SERVER_MAX_SOCKETS];
ks_svcxprt* transp_tcp[QIB_SERVER_MAX_SOCKETS];
brenx_handle* broker = nullptr;
struct timeval last_print {};

// Leaves without the clean-up in end, so it may be called only before the .pid lock is taken and
// transports exist.
[[noreturn]] void usage(const char* argv0) {
    imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_USAGE, argv0);
    std::exit(1);
}

// Works on a start-up that stopped halfway: null transports are passed over, and each one
// destroyed is nulled with its fd set to -1, so the loop further down does not close the same
// descriptor number a second time.
void cleanup() {
    for (int i = 0; i < nsocs_udp; ++i)
        if (transp_udp[i] != nullptr) {
            KS_SVC_DESTROY(transp_udp[i]);
            transp_udp[i] = nullptr;
            socs_udp[i].fd = -1;
        }
    for (int i = 0; i < nsocs_tcp; ++i)
        if (transp_tcp[i] != nullptr) {
            KS_SVC_DESTROY(transp_tcp[i]);
            transp_tcp[i] = nullptr;
            socs_tcp[i].fd = -1;
        }
    // Closes sockets that never got a transport, such as inherited ones when start-up fails early.
    // The test for fd above 0 passes over both the -1 marks and the untouched zero entries;
    // closing those would close standard input.
    for (brenx_socket_desc* d : {socs_udp, socs_tcp})
        for (int i = 0; i < QIB_SERVER_MAX_SOCKETS; ++i)
            if (d[i].fd > 0) {
                ::close(d[i].fd);
                d[i].fd = -1;
            }
    ks_svc_unregister(QIBSVR_PROGRAM, QIBSVR_VERSION);
}

// The order matters: the service is withdrawn and the list saved while the .pid lock is still
// held, so a successor cannot start on the directory in between. The broker handle is null on
// exits before qibsvr_init has obtained it.
[[noreturn]] void end(int status) {
    imsg_print(IMSG_OK, &_qibsvr_qib_msg_table, QIBSVR_MSG_EXITING, status);
    cleanup();
    // Only a list set up at start-up is saved: a server that never got so
    // far leaves the running one's list alone.
    qibsvr_defdel_save();
    if (broker != nullptr) brenx_free_handle(broker);
    server_lock_clear(qib_server.lock);
    std::exit(status);
}

void stats_event(void*) {
    qibsvr_print_stats();
}

// The report runs on the event loop, never on the signal thread.
void sig_hup_catcher(int) {
    rt_sched(stats_event, nullptr, 0);
}

// Only asks the loop to stop; rt_run then returns in main, which goes on to end with status 0.
void sig_int_catcher(int) {
    rt_shutdown();
}

// The cast holds only as long as rt_fd_set and ks_fd_set share one layout; qibsvr_init relies on
// the same when it hands over ks_svc_fdset.
void serve_set(rt_fd_set* ready, void*) {
    ks_svc_getreqset(reinterpret_cast<ks_fd_set*>(ready));
}

// Transports of one protocol (sockets of its own when none came) and the
// broker's registration.
bool init_protocol(int protocol, brenx_socket_desc* socs, int* n, ks_svcxprt** transp) {
    // Decided per protocol: if the broker passed UDP sockets only, those are used and the TCP ones
    // are allocated here.
    if (*n == 0 && brenx_alloc_sockets(protocol, 0, QIBSVR_PROGRAM, socs, n) != TBS_STATUS_OK)
        return false;
    // A failure returns with the earlier transports still in the table; the caller ends the
    // process and cleanup destroys them.
    for (int i = 0; i < *n; ++i) {
        transp[i] = protocol == BRENX_PROTOCOL_UDP ? ks_svcudp_create(socs[i].fd)
                                                   : ks_svctcp_create(socs[i].fd, 0, 0);
        if (transp[i] == nullptr) {
            imsg_print_shared(IMSG_ERROR, "qibsvr/rpc", &_qibsvr_qib_msg_table,
                              QIBSVR_MSG_NO_SOCKET);
            brenx_print_socket_info(&socs[i]);
            return false;
        }
        if (ks_svc_register(transp[i], QIBSVR_PROGRAM, QIBSVR_VERSION, qibsvr_disp, 0) != 1) {
            imsg_print_shared(IMSG_ERROR, "qibsvr/rpc", &_qibsvr_qib_msg_table,
                              QIBSVR_MSG_NO_REGISTER);
            brenx_print_socket_info(&socs[i]);
            return false;
        }
    }
    return true;
}

bool register_protocol(int protocol, const brenx_socket_desc* socs, int n) {
    const brenx_rpc_trait_t trait{QIBSVR_PROGRAM, QIBSVR_VERSION, protocol};
    if (brenx_register_server(broker, &trait, &qib_server.replica_uuid, qib_server.qib_path, socs,
                              n) != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_NO_REGISTER);
        return false;
    }
    return true;
}

// Transports for both protocols and the loop's descriptor handler are in place before the broker
// hears of either, so a failure up to there leaves nothing registered with it.
bool qibsvr_init() {
    pfm_signal(SIGHUP, sig_hup_catcher);
    pfm_signal(SIGINT, sig_int_catcher);
    if (const tbs_status_t st = brenx_get_handle(nullptr, &broker); st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                   "brenx_get_handle", tbs_strerror(st));
        return false;
    }
    if (!init_protocol(BRENX_PROTOCOL_UDP, socs_udp, &nsocs_udp, transp_udp) ||
        !init_protocol(BRENX_PROTOCOL_TCP, socs_tcp, &nsocs_tcp, transp_tcp))
        return false;
    if (rt_handle_fd_set(RT_FD_READ, serve_set, reinterpret_cast<rt_fd_set*>(&ks_svc_fdset),
                         nullptr) != 1)
        return false;
    return register_protocol(BRENX_PROTOCOL_UDP, socs_udp, nsocs_udp) &&
           register_protocol(BRENX_PROTOCOL_TCP, socs_tcp, nsocs_tcp);
}

}  // namespace

// Loads the pool maps from the mount options in the replica's registry entry. The global map is
// emptied first and filled only after a complete parse, so every other way out leaves it empty.
// True with an empty map is a normal result.
bool qibsvr_init_mappings() {
    qib_server.poolmaps = map_poolmap_rec_t{};
    const char* region = nullptr;
    tbs_status_t st = rgy_get_default_region(&region);
    char options[QIB_SERVER_MOUNT_OPTIONS_MAX + 1] = "";
    if (st == TBS_STATUS_OK)
        st = rgy_getinfo_by_uuid(RGY_DB_QIB_TAG, nullptr, region, RGY_ITEM_QIB_REPLICA,
                                 &qib_server.replica_uuid, 0, nullptr, 0, nullptr, 0, nullptr,
                                 sizeof options, options);
    // Covers both lookups, since the status of a failed default-region call falls through to here.
    if (st == TBS_ST_NOT_FOUND) {
        // No entry to check: the server goes on without maps.
        imsg_print(IMSG_WARNING, &_qibsvr_qib_msg_table, QIBSVR_MSG_NO_MOUNT_OPTIONS,
                   tbs_strerror(TBS_ST_NOT_FOUND));
        return true;
    }
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                   "rgy_findbyuuid_entry", tbs_strerror(st));
        return false;
    }
    if (options[0] == '\0') return true;
    // The parsed lists are tied to this area: a failed parse deletes it, and a good one keeps it
    // in qib_server for as long as the maps are in use.
    stg_area area = stg_create_area(QIB_SERVER_POOLMAP_AREA);
    if (area == STG_AREA_NULL) return false;
    map_poolmap_rec_t rec{};
    st = poolmap_crack_mntopts(options, area, &rec.count, &rec.sources, &rec.targets);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                   "poolmap_crack_mntopts", tbs_strerror(st));
        stg_delete_area(&area);
        return false;
    }
    qib_server.poolmap_area = area;
    qib_server.poolmaps = rec;
    return true;
}

namespace {

// Sorts the inherited sockets by protocol; more than the tables hold: exit 1.
void init_fds(int* argc, char** argv) {
    // One slot more than both tables hold together, so if it fills with UDP and TCP sockets, one
    // table must overflow and the server ends instead of dropping a socket silently.
    brenx_socket_desc got[2 * QIB_SERVER_MAX_SOCKETS + 1];
    int count = 0;
    const tbs_status_t st =
        brenx_server_get_sockets(argc, argv, got, 2 * QIB_SERVER_MAX_SOCKETS + 1, &count);
    if (st == TBS_ST_NOT_FOUND) return;
    if (st != TBS_STATUS_OK) end(1);
    for (int i = 0; i < count; ++i) {
        if (got[i].protocol == BRENX_PROTOCOL_UDP) {
            if (nsocs_udp == QIB_SERVER_MAX_SOCKETS) end(1);
            socs_udp[nsocs_udp++] = got[i];
        } else if (got[i].protocol == BRENX_PROTOCOL_TCP) {
            if (nsocs_tcp == QIB_SERVER_MAX_SOCKETS) end(1);
            socs_tcp[nsocs_tcp++] = got[i];
        } else {
            // Not fatal: the socket is left out of both tables and start-up goes on.
            imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_UNKNOWN_SOCKET);
        }
    }
}

}  // namespace

// Reports activity since the previous report by subtracting the snapshot in each row. With 150
// calls against a snapshot of 100, 0.5 seconds spent in them and 10 seconds elapsed, a row shows
// 50 calls, 5 per second, 0.01 seconds each and 5 percent of the time.
void qibsvr_print_stats() {
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    // The microsecond difference may be negative and still gives the right sum: from 10.9 to 12.1
    // seconds it is 2 - 0.8 = 1.2.
    const float elapsed = static_cast<float>(now.tv_sec - last_print.tv_sec) +
                          static_cast<float>(now.tv_usec - last_print.tv_usec) * 1e-6f;
    // Guards the divisions below; the snapshots stay as they are, so the calls are counted in the
    // next report.
    if (elapsed == 0.0f) return;
    imsg_print(IMSG_OK, &_qibsvr_qib_msg_table, QIBSVR_MSG_STATS_HEAD);
    int total_calls = 0;
    double total_time = 0;
    for (qibsvr_row& r : qibsvr_dir_disp_table) {
        // Skipping idle rows also keeps the per-call average from dividing by zero.
        if (r.calls == r.snap_calls) continue;
        const int calls = static_cast<int>(r.calls - r.snap_calls);
        const double t = static_cast<double>(r.sec - r.snap_sec) +
                         static_cast<double>(r.usec - r.snap_usec) * 1e-6;
        imsg_print(IMSG_OK, &_qibsvr_qib_msg_table, QIBSVR_MSG_STATS_ROW, r.name, calls,
                   calls / elapsed, t / calls, t / elapsed * 100);
        total_calls += calls;
        total_time += t;
        // Moving the snapshot makes the next report start where this one stopped.
        r.snap_calls = r.calls;
        r.snap_sec = r.sec;
        r.snap_usec = r.usec;
    }
    imsg_print(IMSG_OK, &_qibsvr_qib_msg_table, QIBSVR_MSG_STATS_TOTALS, total_calls,
               total_calls / elapsed, total_time / elapsed * 100);
    qibsvr_defdel_print_stats();
    last_print = now;
}

int main(int argc, char** argv) {
    pfm_proc_init(PFM_PROCESS_SERVER);
    brenx_common_server_init(argc, argv, nullptr);
    // Answered before any socket, directory or lock is touched, so it works beside a running
    // server.
    if (argc > 1 && (strcasecmp(argv[1], "-Ver") == 0 || strcasecmp(argv[1], "-Version") == 0 ||
                     strcasecmp(argv[1], "-VerAll") == 0)) {
        qib_server_print_verid(0);
        return 0;
    }
    // Has to come before getopt: the broker's own argument must be gone from argc when the check
    // for exactly one pathname is made.
    init_fds(&argc, argv);
    // The storage directory may come first, before the options.
    if (argc > 2 && argv[2][0] == '-') std::swap(argv[1], argv[argc - 1]);
    // Silences getopt's own messages; usage reports a bad option instead.
    opterr = 0;
    for (int c; (c = ::getopt(argc, argv, "dvFW:N")) != -1;) {
        switch (c) {
        case 'd': qib_server.debug = 1; break;
        case 'v': qib_server.verbose = 1; break;
        case 'F': qib_server.dont_fsync = 1; break;
        case 'N': qib_server.check_for_nulls = 1; break;
        case 'W': qib_server.wait_time = std::atoi(optarg); break;
        default: usage(argv[0]);
        }
    }
    if (optind + 1 != argc) usage(argv[0]);
    qib_server.qib_path = argv[optind];
    if (qib_server.debug == 0) brenx_setup_server_log_file("qib_log");
    // From here on the checks and lock files use "." or plain names. A relative qib_path no longer
    // resolves and serves only for messages and the broker's registration.
    if (::chdir(qib_server.qib_path) != 0) {
        imsg_print(IMSG_ERROR, "Unable to change directory to \"%s\": %s.\n", -1,
                   qib_server.qib_path, imsg_strerror(errno));
        end(1);
    }
    // The owner's identity for good: no request runs as root.
    if (server_establish_identity_substituted(".") != 0) end(1);
    int holder = 0;
    server_lock_h admin = nullptr;
    // Taken only to find out whether an administrative program holds it, and released at once; the
    // lock kept for the server's lifetime is .pid.
    const int a = server_lock_set(".pid_admin", &holder, &admin);
    if (a == SERVER_LOCK_HELD) {
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_ADMIN_RUNNING, holder);
        end(1);
    }
    if (a < 0) end(1);
    server_lock_clear(admin);
    std::snprintf(qib_server.qib_host, sizeof qib_server.qib_host, "%s", sysutl_myhostname());
    // Reported only; start-up continues with the placeholder name.
    if (std::strcmp(qib_server.qib_host, "UnknownHost") == 0)
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_GETHOSTNAME, imsg_strerror(errno));
    // On a soft mount a slow file server turns into I/O errors in the middle of an operation, so
    // such a directory is refused.
    if (fileutl_is_softmnt(".") > 0) {
        imsg_print_shared(IMSG_ERROR, "qib", &_tbs_cmsg_tbs_msg_table, TBS_MSG_SOFT_MOUNT,
                          qib_server.qib_path);
        end(1);
    }
    char expected[SERVER_HOSTNAME_SIZE] = "";
    if (server_validate_hostname(".", expected) < 0) {
        imsg_print_shared(IMSG_ERROR, "qib", &_tbs_cmsg_tbs_msg_table, TBS_MSG_WRONG_SERVER_HOST,
                          "qib", qib_server.qib_path, expected, qib_server.qib_host, "qib");
        end(1);
    }
    // The sids are derived from the ids read just before, and owner_uid below from the user sid,
    // so the three steps cannot change places.
    if (server_get_ids(".", &qib_server.credentials) != 0 ||
        credutl_get_sid_credentials(&qib_server.credentials) != 0)
        end(1);
    qib_server.owner_uid = credutl_sid_to_uid(&qib_server.credentials.user_sid);
    // Held until end clears it; it keeps a second server off the same directory.
    const int l = server_lock_set(".pid", &holder, &qib_server.lock);
    if (l == SERVER_LOCK_HELD) {
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_ALREADY_RUNNING, holder);
        end(1);
    }
    if (l < 0) end(1);
    // Both must be known before qibsvr_init, which registers under the replica uuid, and before
    // the registry lookup for the pool maps.
    if (qib_ob_stg_pname_to_qib_uuid(".", &qib_server.qib_uuid) != TBS_STATUS_OK ||
        qib_ob_stg_pname_to_replica_uuid(".", &qib_server.replica_uuid) != TBS_STATUS_OK)
        end(1);
    // Unlike the steps around it, a failure here is logged and start-up goes on.
    if (const int st = sysutl_initialize_umask(0, 0); st != 0)
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                   "sysutl_initialize_umask()", tbs_strerror(st));
    int status = 0;
    // The loop is initialised before qibsvr_init adds its descriptor handler, and the maps and the
    // deferred list are ready before rt_run serves the first request. A fault raised in here
    // becomes the exit status.
    PFM_TRY {
        rt_init();
        if (!qibsvr_init() || !qibsvr_init_mappings() || qibsvr_defdel_init() != TBS_STATUS_OK)
            end(1);
        char creds[CREDUTL_SID_CREDENTIALS_STR_SIZE] = "";
        imsg_print(IMSG_OK, &_qibsvr_qib_msg_table, QIBSVR_MSG_USING, qib_server.qib_path,
                   qib_server.qib_host);
        imsg_print(IMSG_OK, &_qibsvr_qib_msg_table, QIBSVR_MSG_TEXT,
                   credutl_sid_credentials_to_str(&qib_server.credentials, creds));
        imsg_print(IMSG_OK,
                   "debug=%d, verbose=%d, dont_fsync=%d, check_for_nulls=%d, wait_time=%dms\n", -1,
                   qib_server.debug, qib_server.verbose, qib_server.dont_fsync,
                   qib_server.check_for_nulls, qib_server.wait_time);
        if (qib_server.debug != 0) qibsvr_print_stats();
        rt_run();
    }
    PFM_CATCH(raised) {
        status = raised;
        pfm_enable();
    }
    PFM_END;
    // Reached after a normal stop and after a caught fault, so both release the lock and withdraw
    // the service.
    end(status);
}
