// What the sources of zephfs_server share: the process-wide state, the
// dispatcher of programs 390527 and 390528, and the transfer engine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "ks/credutl_cred.h"
#include "ks/rpc_svc.h"
#include "ks/rt.h"
#include "ks/sysutl_acl.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct brenx_handle;

// Kinds of storage directory.
inline constexpr int ZEPHFS_STGDIR_QIB = 0;
inline constexpr int ZEPHFS_STGDIR_VIEW = 1;

// Seconds of idleness after which the server ends itself (the test build
// may shorten zephfs_idle_exit_seconds).
inline constexpr int ZEPHFS_IDLE_EXIT_SECONDS = 58;
extern int zephfs_idle_exit_seconds;
// Seconds one wait of a transfer may last.
inline constexpr int ZEPHFS_DEFAULT_DATA_TIMEOUT = 480;
// The unshared program's transfer buffer.
inline constexpr int ZEPHFS_UNSHARED_BUFSIZE = 32768;
// The transfer buffer sizes a configuration may set.
inline constexpr int ZEPHFS_MIN_BUFSIZE = 512;
inline constexpr int ZEPHFS_MAX_BUFSIZE = 1 << 20;
// The transfer ceiling when the descriptor limit cannot be read.
inline constexpr int ZEPHFS_FALLBACK_MAX_XFERS = 16380;
// Seconds a listening socket rests after the descriptor table was full.
inline constexpr int ZEPHFS_ACCEPT_PAUSE_SECONDS = 1;
// Listening sockets the server takes.
inline constexpr int ZEPHFS_MAX_SOCKETS = 16;
// Bytes of a pathname buffer.
inline constexpr std::size_t ZEPHFS_PATH_BUFSIZE = 1024;

struct zephfs_server_state {
    std::uint32_t server_prog = 390527;
    std::string server_stgdir;
    int server_stgdir_type = -1;
    int stgdir_fd = -1;  // the storage directory, opened once
    qibinfo* qibh = nullptr;
    tbs_uuid_t server_uuid{};
    credutl_sid_credentials_t server_credentials{};
    std::int32_t owner_uid = -1;
    brenx_handle* brenx = nullptr;
    int num_conn = 0, num_xfers = 0;
    int max_xfers = 0, sys_max_xfers = 0;
    int xfer_bufsize = 0;
    int xfer_timeout = ZEPHFS_DEFAULT_DATA_TIMEOUT;
    bool zephfs_disabled = false;
    rt_event* suicide_handle = nullptr;
    int debug = 0;
};
extern zephfs_server_state zephfs_server;

// A trace line of the server (printed only with a debug level).
void zephfs_trace(const char* subsys, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The transfer of one retrieve or store: made by the procedure, owned by
// the transfer until it ends.  fd is the file (retrieve) or the directory
// that receives it (store), opened beneath the storage directory.
struct zephfs_xfer_rec {
    char path[ZEPHFS_PATH_BUFSIZE];
    int direction;
    ks_svcxprt* xprt;
    tbs_fstat_db_t fstat;
    int fd = -1;
    std::string name;  // store: the target's name in the directory fd
    // store over an existing file: its owner and group, given to the new one
    bool replaces = false;
    uid_t owner = 0;
    gid_t group = 0;
    // ...and its access ACL (none when it could not be read).
    struct acl_holder {
        sysutl_acl_t acl = nullptr;
        acl_holder() = default;
        acl_holder(const acl_holder&) = delete;
        acl_holder& operator=(const acl_holder&) = delete;
        ~acl_holder() {
            if (acl != nullptr) sysutl_acl_free(&acl);
        }
    } acl;
};

// Opens a path beneath a directory descriptor (no absolute path, "..",
// link or magic link leading out; O_CLOEXEC added): the descriptor, or -1
// with errno.
int zephfs_openat2_beneath(int dirfd, const char* path, std::uint64_t flags,
                           std::uint64_t resolve);

// Serves one request of the program.
void zephfs_disp(ks_svc_req* rq, ks_svcxprt* xprt);

// The engine: the timer event that starts a transfer once its reply went.
void zephfs_transfer_begin(void* rec);
// Connections in RPC service now.
int zephfs_count_connections();
// The load reports after a connection closed (idle or the load).
void zephfs_report_closed();
// The load report of the shared program with the trace given.
void zephfs_send_load(const char* trace);
// The state's name.
const char* zephfs_xfer_get_ev_name(int state);

// The configuration of a storage directory: "zephfs.conf" in conf_dir,
// then (qib) "qib_server.conf" in the storage directory; sets max_xfers,
// xfer_timeout, xfer_bufsize and zephfs_disabled.
void zephfs_read_config(const std::string& conf_dir);
