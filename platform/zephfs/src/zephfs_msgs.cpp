// The file-transfer message table ("zephfs_lib", subsystem "zephfs", set
// 23), shared by the server, the client library and the socket-transfer
// calls.
#include "zephfs/zephfs_msgs.h"

namespace {

// Binds the message texts to their catalog numbers in one table that the other sources print from.
// The two arrays run in parallel: the entry at a position in one belongs to the entry at the same
// position in the other, and both have ZEPHFS_MSG_COUNT elements. A text's conversions must fit
// the arguments its callers pass, since the compiler does not see the format at the call.
const char* const texts[ZEPHFS_MSG_COUNT] = {
    "unable to free arguments.\n",
    "socket: %s",
    "bind: %s",
    "getsockname: %s",
    "can't create a socket\n",
    "can't register service\n",
    "usage:%s [-d level] <storage_dir>\n",
    "Running\n",
    "Exiting, status = %d\n",
    "Unable to find brenx\n",
    "Problem starting zephfs_server:%s\n",
    "Unable to contact zephfs svr:%s\n",
    "See brenx or zephfs error logs on host %s\n",
    "Timed out trying to start zephfs_server:%s\n",
    "Received RPC.  Procedure #%d (%s), Xfer ID %d.\n",
    "Cannot create socket: %s\n",
    "Cannot establish socket connection: %s\n",
    "Cannot make socket non-blocking: %s\n",
    "Cannot schedule RT event handler\n",
    "Cannot send over open TCP connection: %s\n",
    "Unexpected ACK %u (%u expected)\n",
    "Transfer of '%s' aborted (%s %s %llu/%llu bytes): %s\n",
    "Error trying to delete \"%s\" - %s.\nA request to store a file was aborted, but the received file couldn't be\ndeleted.  This file should be deleted when possible.\n",
    "Unable to get qib tag registry information:  %s.\n",
    "Received a request for an unknown pathname type.  Request from a newer client?\n",
    "Cannot hard-close socket: %s\n",
    "Cannot get socket buffer size: %s\n",
    "Cannot adjust socket buffer size: %s\n",
    "Cannot close socket: %s\n",
    "Cannot bind socket: %s\n",
    "Cannot get socket address: %s\n",
    "Cannot listen socket: %s\n",
    "Cannot accept socket: %s\n",
    "Cannot make socket keep-alive: %s\n",
    "Cannot shutdown sending socket: %s\n",
    "Cannot shutdown receiving socket: %s\n",
    "Cannot receive from socket: %s\n",
    "Cannot make socket nodelay: %s\n",
    "Unexpected event type: %s\n",
    "Did not receive ACK\n",
    "Unexpected file size %llu for %s (%llu expected)\n",
    "Invalid storage directory: %s.\n",
    "Did not receive the synchronization marker\n",
    "Received a bad synchronization marker\n",
    "Unable to initialize zephfs_server: %s\n",
    "Unable to share a busy zephfs_server.\n",
};
// Each number is the position in texts plus 2: "unable to free arguments." at position 0 has 2,
// and the last text, at position 45, has 47. A text put in or taken out in the middle shifts the
// pairing of those behind it.
const std::int16_t cat_nums[ZEPHFS_MSG_COUNT] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47};

}  // namespace

// The table points at the arrays above, which live as long as the program, so other files can use
// them through it although their names are private here.
const imsg_msg_table _zephfs_zephfs_msg_table = {"zephfs_lib", "zephfs", 23, ZEPHFS_MSG_COUNT,
                                                 texts, cat_nums};
