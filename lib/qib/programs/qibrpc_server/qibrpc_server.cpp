// qibrpc_server: the metadata RPC server of one qib.
//
//     qibrpc_server [-d] <qib_pathname>
//
// Started by the location broker (which adds "-S..." with the lifeline and
// the listening sockets it made) or by hand (it then makes its own TCP
// sockets and registers them with the local broker).  It serves program
// 390518 version 2 on every connection it accepts until a client with the
// right asks it to stop (procedure 76), no client has called within a
// minute of the start, the broker goes away, or a signal ends it; then it
// closes the qib handles opened for clients, reports idle with the flag 1
// and exits 0.  Every start-up failure exits 1 after its message.  With
// "-d" no log file is opened and the statistics are printed every minute;
// otherwise the messages go to "qibrpc_server_log" in the host's log
// directory, and a SIGHUP prints the statistics once.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "brenx/brenx_connect.h"
#include "brenx/brenx_server_calls.h"
#include "brenx/brenx_server_init.h"
#include "ks/hostutl_where.h"
#include "ks/pfm.h"
#include "ks/srvident.h"
#include "ks/srvprot.h"
#include "ks/sysutl_host.h"
#include "ks/sysutl_procset.h"
#include "qib/map.h"
#include "qib/qibrpc.h"
#include "qibrpc_server.h"
#include "tbs/banner.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"

TBS_DEFINE_VERID(qibrpc_server)

// Constant-initialised, so a seam's setting before main stands.
int qibrpc_connect_timeout_seconds = QIBRPC_CONNECT_TIMEOUT_SECONDS;

namespace {

[[noreturn]] void fail() {
    pfm_exit(1);
    std::_Exit(1);  // pfm_exit returns only where it cannot end the process
}

[[noreturn]] void usage() {
    imsg_print(IMSG_ERROR, &_qibrpc_qib_msg_table, QIBRPC_MSG_USAGE);
    fail();
}

bool is_word(const char* arg, const char* word) {
    return strcasecmp(arg, word) == 0;
}

void shut_down() {
    close_known_qibhs();
    qibrpc_server_idle(1);
}

// Steps of the start-up from the broker handle on, and the loop.
void serve(brenx_socket_desc* sockets, int count) {
    rt_init();
    // Over TCP: when the broker has gone (the lifeline ends the server) the
    // last idle report fails at once instead of waiting out its time-out.
    if (const tbs_status_t st =
            brenx_get_handle_proto(nullptr, BRENX_PROTOCOL_TCP, &server_brenx_handle);
        st != 0) {
        imsg_print(IMSG_ERROR, &_qibrpc_qib_msg_table, QIBRPC_MSG_GET_HANDLE, tbs_strerror(st));
        fail();
    }
    if (count == 0) {
        if (brenx_alloc_sockets(BRENX_PROTOCOL_TCP, 0, QIBRPC_PROGRAM, sockets, &count) != 0)
            fail();
        for (int i = 0; i < count; ++i) {
            // The system's largest backlog: a burst of clients is not refused.
            if (::listen(sockets[i].fd, SOMAXCONN) != 0) {
                imsg_print(IMSG_ERROR, &_qibrpc_qib_msg_table, QIBRPC_MSG_LISTEN,
                           imsg_strerror(errno));
                brenx_print_socket_info(&sockets[i]);
                fail();
            }
        }
        const brenx_rpc_trait_t trait{QIBRPC_PROGRAM, QIBRPC_VERSION, BRENX_PROTOCOL_TCP};
        brenx_register_server(server_brenx_handle, &trait, &replica_uuid, qib_path, sockets, count);
        brenx_server_idle(server_brenx_handle, 0);
    }
    if (svrstats_register_sockvec(server_brenx_handle, sockets, count, &replica_uuid) != 0) fail();
    pfm_signal(SIGHUP, sig_hup_catcher);

    // The dispatcher: the library's entries, the statistics of each call,
    // the replica this server opens for clients and who owns its storage.
    qibrpc_set_entries(qibrpc_server_entries());
    const qibrpc_hooks_t hooks{qibrpc_c_call_exit_log1, qibrpc_c_call_exit_log2, server_exit};
    qibrpc_set_hooks(&hooks);
    qibrpc_set_served_replica(&replica_uuid, qib_path);
    qibrpc_set_storage_owner(static_cast<std::int32_t>(geteuid()));

    int fds[QIBRPC_MAX_SOCKETS];
    for (int i = 0; i < count; ++i) {
        fds[i] = sockets[i].fd;
        if (rt_handle_fd(RT_FD_READ, client_connect, sockets[i].fd, nullptr) == 0) {
            imsg_print(IMSG_ERROR, &_qibrpc_qib_msg_table, QIBRPC_MSG_HANDLE_FD);
            brenx_print_socket_info(&sockets[i]);
            fail();
        }
    }
    qibrpc_set_listeners(fds, count);
    if (rt_handle_fd_set(RT_FD_READ, client_rpc, reinterpret_cast<rt_fd_set*>(&ks_svc_fdset),
                         nullptr) == 0) {
        imsg_print(IMSG_ERROR, &_qibrpc_qib_msg_table, QIBRPC_MSG_HANDLE_FDSET);
        fail();
    }
    client_connect_event = rt_sched(client_connect_timeout, nullptr, qibrpc_connect_timeout_seconds);
    if (client_connect_event == nullptr) {
        imsg_print(IMSG_ERROR, &_qibrpc_qib_msg_table, QIBRPC_MSG_SCHED_TIMEOUT);
        fail();
    }
    if (debug != 0) debug_print_stats();
    rt_run();
}

}  // namespace

int main(int argc, char** argv) {
    pfm_proc_init(PFM_PROCESS_SERVER);
    char name[1024] = "";
    brenx_common_server_init(argc, argv, name);
    qibrpc_server_name = ::strdup(name);
    PFM_ASSERT(qibrpc_server_name != nullptr);
    if (argc > 1 &&
        (is_word(argv[1], "-Ver") || is_word(argv[1], "-Version") || is_word(argv[1], "-VerAll"))) {
        qibrpc_server_print_verid(0);
        return 0;
    }

    brenx_socket_desc sockets[QIBRPC_MAX_SOCKETS];
    int count = 0;
    const tbs_status_t got =
        brenx_server_get_sockets(&argc, argv, sockets, QIBRPC_MAX_SOCKETS, &count);
    if (got == TBS_ST_NOT_FOUND) {
        count = 0;
    } else if (got != 0) {
        fail();
    } else {
        // The broker hands over TCP sockets only; anything else is described
        // and refused rather than served as what it is not.
        for (int i = 0; i < count; ++i)
            if (sockets[i].protocol != BRENX_PROTOCOL_TCP) {
                brenx_print_socket_info(&sockets[i]);
                fail();
            }
    }

    opterr = 0;
    for (int c; (c = ::getopt(argc, argv, "d")) != -1;) {
        if (c != 'd') usage();
        debug = 1;
    }
    if (optind >= argc) usage();
    if (const int st = sysutl_initialize_umask(1, 2); st != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                   "sysutl_initialize_umask()", tbs_strerror(st));
        fail();
    }
    const char* given = argv[optind];
    if (optind + 1 < argc) usage();
    if (debug == 0) brenx_setup_server_log_file("qibrpc_server_log");

    if (::chdir(given) != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_OPEN_FILE, given,
                   imsg_strerror(errno));
        fail();
    }
    // Later steps and clients name the directory by its path: a relative
    // one would name another place once the server stands in it.
    char* absolute = ::getcwd(nullptr, 0);
    qib_path = absolute != nullptr ? absolute : given;

    if (server_establish_identity_substituted(qib_path) != 0) fail();
    brenx_enable_server_group_substitution(1, nullptr);
    if (fileutl_is_softmnt(qib_path) > 0) {
        imsg_print_shared(IMSG_ERROR, "qib", &_tbs_cmsg_tbs_msg_table, TBS_MSG_SOFT_MOUNT,
                          qib_path);
        fail();
    }
    char found[SERVER_HOSTNAME_SIZE] = "";
    if (server_validate_hostname(qib_path, found) < 0) {
        char here[SERVER_HOSTNAME_SIZE] = "";
        ::gethostname(here, sizeof here - 1);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_WRONG_SERVER_HOST, "qib", qib_path,
                   found, here, "qib");
        fail();
    }
    if (map_stg_pname_to_replica_uuid(qib_path, &replica_uuid) != 0) fail();
    if (map_stg_pname_to_qib_uuid(qib_path, &qib_uuid) != 0) fail();

    PFM_TRY {
        serve(sockets, count);
    }
    PFM_CATCH(raised) {
        (void)raised;
        pfm_enable();
    }
    PFM_END;
    shut_down();
    return 0;
}
