// The process-wide values of qibrpc_server and its message table.

#include <cstdint>

#include "qibrpc_server.h"

// Holds the state that start-up, the connection code and the message calls share. main fills in
// the name, the path and the two identifiers before serve obtains the broker handle and enters the
// loop. The message table pairs each text with a catalogue number by position.
char* qibrpc_server_name = nullptr;
// The absolute directory from getcwd after the chdir, or the argument as given when getcwd returns
// null.
const char* qib_path = nullptr;
tbs_uuid_t replica_uuid{};
tbs_oid_t qib_uuid{};
brenx_handle* server_brenx_handle = nullptr;
int debug = 0;
// Non-null while the start-up timeout is pending; the first repository call cancels it, and the
// timeout handler clears it before it ends the server.
rt_event* client_connect_event = nullptr;

// The status is ignored, so 0 and 1 act alike. Callers return right after the call.
void server_exit(int) {
    rt_shutdown();
}

namespace {

// Surplus initialisers fail to compile, but missing ones silently leave null texts or zero
// numbers.
constexpr int QIBRPC_MSG_COUNT = 34;

// Index 23 is three adjacent literals joined into one entry; a comma between them would shift
// every later text.
const char* const texts[QIBRPC_MSG_COUNT] = {
    "Accept failed: %s\n",
    "cannot create fd service.\n",
    "unable to register qibrpc interface.\n",
    "qibrpc_server: [-d] <qib_pathname>\n",
    "brenx_get_handle failed: %s\n",
    "Socket creation failed: %s\n",
    "Socket bind failed: %s\n",
    "Getsockname failed: %s\n",
    "Listen failed: %s\n",
    "rt_handle_fd failed\n",
    "rt_handle_fdset failed\n",
    "rt_sched of client_connect_timeout failed \n",
    "rt_sched of update_sched_params failed \n",
    "Unable to get QIB object registry information for QIB \"%s\".\n",
    "Unable to get QIB tag registry information for QIB \"%s:%s\".\n",
    "start_op_group: group already in progress\n",
    "stop_op_group_next: no group in progress\n",
    "do_oid_update_ref: transaction group in progress\n",
    "construct_cltxt_prep: transaction group in progress\n",
    "construct_cltxt_prep_suf: transaction group in progress\n",
    "ver_construct_cltxt_cleanup: transaction group in progress\n",
    "cannot contact brenx\n",
    "Unable to get qibrpc_server address\n",
    "qibrpc server operation \"%s\" failed for QIB \"%s:%s\": %s.\n"
    "           Additional information may be available in the qibrpc_server_log on host "
    "\"%s\".\n",
    "Cannot fetch database statistics.\n",
    "Unexpected input on socket when testing queue times?\n",
    "Deadman TCP connection timeout. Client not heard from for along time.\n",
    "rt_sched of update_sched_params failed \n",
    "(%s) Unable to create temporary file: %s.\n",
    "Unable to contact ZEPHFS server for QIB \"%s:%s\".\n",
    "Unable to get local host's platform information.\n",
    "construct_cltxt_pname: transaction group in progress\n",
    "Unable to map the local credentials to the remote credentials: %s\n",
    "Unmappable identities ignored in rolemap %s qib %s (%s:%s)\n",
};
// Not always index + 1: 33 is skipped, so index 32 maps to 34 and index 33 to 35.
const std::int16_t cat_nums[QIBRPC_MSG_COUNT] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                                 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                                                 25, 26, 27, 28, 29, 30, 31, 32, 34, 35};

}  // namespace

const imsg_msg_table _qibrpc_qib_msg_table = {"qib_lib",        "qibrpc", 51,
                                              QIBRPC_MSG_COUNT, texts,    cat_nums};
