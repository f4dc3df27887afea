// The socket-transfer calls: one whole file over a connected TCP socket,
// moved in non-blocking steps, the same code at both ends.
//
// The data stream on the connection after a retrieve or store reply of
// status 0 (all words big-endian):
//
//   READY   receiver -> sender   u32 1, u32 status       only when the
//                                                        receiver is the client
//   SYNC    sender -> receiver   u32 0x7A667379 ("zfsy"), u32 size high,
//                                u32 size low
//   DATA    sender -> receiver   exactly size bytes
//   DONE    receiver -> sender   u32 2, u32 status
//
// The client speaks first in either direction (READY on a retrieve, SYNC on
// a store), so nothing of the stream can reach the client before its RPC
// layer has taken the whole reply; the server must take the connection out
// of RPC service before reading from it again.  A READY status other than 0
// ends the transfer with that status; a receiving server that cannot make
// the file takes the bytes all the same and tells why in DONE.  The receiver compares the size of
// SYNC with the size it was told and refuses another (message 40); it
// writes into a new file beside the target (created exclusively, mode from
// the file status less the umask) and renames that into place only when all
// bytes are in and on disk, then answers DONE with 0; a cut stream, a
// refusal or any failure removes that file and leaves the target as it was.
// The DONE status is the sender's result.  Runs of zero bytes are not
// written, so a sparse file stays sparse.
#pragma once

#include <cstdint>

#include "tbs/types.h"

struct sockaddr;

struct zephfs_sockutl_xfer;

// Events of a step.
inline constexpr int ZEPHFS_EV_WAIT_PEER = 2;  // read when sending, write when receiving
inline constexpr int ZEPHFS_EV_READ = 3;       // wait until the socket can be read
inline constexpr int ZEPHFS_EV_WRITE = 4;      // wait until it can be written
inline constexpr int ZEPHFS_EV_DONE = 5;       // the transfer is complete

// States of zephfs_sockutl_xfer_get_state: ZEPHFS_EV_DONE once complete,
// else 1.
inline constexpr int ZEPHFS_XFER_RUNNING = 1;

// Directions.
inline constexpr int ZEPHFS_XFER_RECEIVE = 0;
inline constexpr int ZEPHFS_XFER_SEND = 1;

// Stream words.
inline constexpr std::uint32_t ZEPHFS_ACK_READY = 1;
inline constexpr std::uint32_t ZEPHFS_ACK_DONE = 2;
inline constexpr std::uint32_t ZEPHFS_SYNC_MARKER = 0x7A667379;

// Bytes one step reads or writes at least (a larger buffer size is taken).
inline constexpr int ZEPHFS_XFER_CHUNK = 256 * 1024;
inline constexpr int ZEPHFS_XFER_DEFAULT_BUFSIZE = 1460;
// Bytes of the file one step moves at most, so that the transfers of a
// server take turns.
inline constexpr std::uint64_t ZEPHFS_XFER_STEP_MAX = 4 << 20;

// A transfer on the connected socket sock (made non-blocking for the
// transfer, its flags given back when freed): path is the file read when
// sending, the target when receiving; close_flag is kept for the caller
// (the connection closes after the transfer); client is 1 at the client's
// end, 0 at the server's; size is the file's size (the size told for the
// file to receive); mode its protection (receiving).  0 and *xh, or 1072
// for bad arguments, 1062, or the status of the file's open failure
// (sending).
tbs_status_t zephfs_sockutl_xfer_allocate(int sock, const char* path, int close_flag, int client,
                                          int direction, std::uint64_t size, std::uint32_t mode,
                                          int bufsize, zephfs_sockutl_xfer** xh);
// A step the receiving end runs on the received file, whole and forced, before
// it takes its name and before DONE tells the sender the transfer is over
// (the server gives a replacing file the replaced one's ACL and owner here,
// so that nothing changes the file after its sender has been told it is
// done).  Its failure is traced by the step; the transfer goes on.
using zephfs_sockutl_finish_fn = void (*)(int fd, void* arg);
void zephfs_sockutl_xfer_set_finish(zephfs_sockutl_xfer* xh, zephfs_sockutl_finish_fn finish,
                                    void* arg);
// One step each, moving what can move without blocking: 0 with the event and
// the bytes of the file moved so far, or the status that ends the transfer.
tbs_status_t zephfs_sockutl_sendfile_nonblock(zephfs_sockutl_xfer* xh, int* event,
                                              std::uint64_t* bytes);
tbs_status_t zephfs_sockutl_recvfile_nonblock(zephfs_sockutl_xfer* xh, int* event,
                                              std::uint64_t* bytes);
tbs_status_t zephfs_sockutl_xfer_get_state(zephfs_sockutl_xfer* xh, int* state,
                                           std::uint64_t* bytes);
// The file-status kind flag given at allocation.
int zephfs_sockutl_xfer_close_flag(const zephfs_sockutl_xfer* xh);
// Releases the transfer; a receive that did not complete removes its file.
// The socket stays open.  Null is ignored.
void zephfs_sockutl_xfer_free(zephfs_sockutl_xfer* xh);

// Runs a transfer to its end, waiting at most timeout_ms (-1: no limit) in
// each wait: 0, 1004 after a wait that timed out, or the status of the step
// that failed.
tbs_status_t zephfs_sockutl_xfer_run(zephfs_sockutl_xfer* xh, int timeout_ms,
                                     std::uint64_t* bytes);

struct brenx_socket_desc;

// The listening TCP sockets of a server started without inherited ones: one
// on every IPv4 address, on a port of the system's choice (close-on-exec,
// backlog ZEPHFS_LISTEN_BACKLOG), into the table of at most max records.
// 0 with *count and *flags (0), or 1001 after the system's reason
// (messages 1 to 3).
inline constexpr int ZEPHFS_LISTEN_BACKLOG = 64;
tbs_status_t zephfs_sockutl_listen(brenx_socket_desc* table, int max, int* count, int* flags);

// A connection accepted from the listening socket (close-on-exec), or -1
// after message 32 with errno the system's reason.
int zephfs_sockutl_accept(int listen_fd, struct sockaddr* addr, unsigned int* addr_len);
// Closes a descriptor; 0, or -1 after message 28.
int zephfs_sockutl_close(int fd);
