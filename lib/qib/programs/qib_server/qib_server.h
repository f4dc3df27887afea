// What the sources of qib_server share: the process-wide state set at
// start-up, the procedure table with its statistics, and the dispatcher.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ks/credutl_cred.h"
#include "ks/rpc_svc.h"
#include "ks/stg.h"
#include "qib/handle.h"
#include "qib/xdr_qibsvr.h"
#include "server_lock/server_lock.h"
#include "tbs/uuid.h"

// Socket records of each transport the tables hold.
inline constexpr int QIB_SERVER_MAX_SOCKETS = 16;
// Bytes of the tag entry's mount options the server reads, and the area
// that holds the pool maps cracked from them.
inline constexpr int QIB_SERVER_MOUNT_OPTIONS_MAX = 1024;
inline constexpr std::uint32_t QIB_SERVER_POOLMAP_AREA = 1024;

struct qib_server_state {
    const char* qib_path = nullptr;
    char qib_host[257] = "";
    tbs_uuid_t qib_uuid{};
    tbs_uuid_t replica_uuid{};
    credutl_sid_credentials_t credentials{};  // the storage directory's owner
    std::int32_t owner_uid = -1;
    server_lock_h lock = nullptr;
    // The pool maps of the qib's tag registry entry, in an area of their own.
    map_poolmap_rec_t poolmaps{};
    stg_area poolmap_area = STG_AREA_NULL;
    int debug = 0, verbose = 0, dont_fsync = 0, check_for_nulls = 0, wait_time = 500;
};
extern qib_server_state qib_server;

// One row of the procedure table.
struct qibsvr_row {
    const char* name;
    bool served;
    std::uint32_t calls;
    std::int64_t sec, usec;
    std::uint32_t snap_calls;
    std::int64_t snap_sec, snap_usec;
};
extern qibsvr_row qibsvr_dir_disp_table[QIBSVR_PROC_COUNT];

// Serves one request of program 390514 version 3.
void qibsvr_disp(ks_svc_req* rq, ks_svcxprt* xprt);
// The statistics lines since the last print (nothing when no time passed).
void qibsvr_print_stats();
// The pool maps from the mount options of the replica's tag registry entry;
// false ends the start-up.
bool qibsvr_init_mappings();
// Procedure 19's work: "qib_server.conf" in the storage directory.
tbs_status_t qibsvr_setup();
// The value of a setting of "qib_server.conf" (bounded lines and words; a
// longer line is ignored); false when the key is not set.
bool qibsvr_conf_get(const char* path, const char* key, char* value, std::size_t size);

// ---- Container paths --------------------------------------------------------------------

// Bytes of a container path the server handles (a longer one is 1084).
inline constexpr std::size_t QIBSVR_PATH_MAX = 1024;

// Where a container is: a directory resolved beneath the storage directory
// (or beneath the pool root a pool map gives) and the name in it.  The
// container is acted on only through that descriptor: `at` is the
// descriptor's path form ("/proc/self/fd/N/leaf"), for the calls that take
// a path.  An empty leaf names the directory itself.
struct qibsvr_place {
    int dirfd = -1;
    std::string leaf;
    std::string at;
    qibsvr_place() = default;
    qibsvr_place(const qibsvr_place&) = delete;
    qibsvr_place& operator=(const qibsvr_place&) = delete;
    ~qibsvr_place();
};

// 0, or message 27 and 1063 for a path that is missing, absolute, or climbs.
tbs_status_t validate_pname(const char* path);
// The path's location through the pool maps (the path itself when no map
// applies) into the buffer.
tbs_status_t translate_pname(const char* path, std::size_t size, char* buf);
// The storage directory, "/" and the path (for messages).
std::string qibsvr_abspath(const char* path);
// Resolves a translated path beneath its root.  The storage root is always
// refused (message 27, 1063); a pool root (a pool kind directory, a pool
// directory, a pool map's target) unless pool_root_ok.  A path that leaves
// its root through a link is refused the same way.
tbs_status_t qibsvr_resolve(const char* xlated, bool pool_root_ok, qibsvr_place* place);
// validate_pname, translate_pname and qibsvr_resolve of a request's path.
tbs_status_t qibsvr_locate(const char* path, bool pool_root_ok, std::string* xlated,
                           qibsvr_place* place);
// While one lives, the pool kind directories are opened once and resolved
// beneath by every qibsvr_resolve (a pass over many held containers);
// otherwise each resolution opens its own.
class qibsvr_kind_dirs {
public:
    qibsvr_kind_dirs();
    ~qibsvr_kind_dirs();
    qibsvr_kind_dirs(const qibsvr_kind_dirs&) = delete;
    qibsvr_kind_dirs& operator=(const qibsvr_kind_dirs&) = delete;
    // The kind directory's descriptor (opened at the first use; -1 with
    // errno when it cannot be), owned by this holder.
    int get(const std::string& kind);

private:
    std::string names_[3];
    int fds_[3] = {-1, -1, -1};
    qibsvr_kind_dirs* outer_;
};
// A container removed at once (a file or link alone, a directory whole).
tbs_status_t qibsvr_remove_place(const char* xlated, qibsvr_place& place);

// ---- Deferred deletion ------------------------------------------------------------------

tbs_status_t qibsvr_defdel_init();
// resolved: where the replaced container is, when the caller resolved it.
tbs_status_t qibsvr_defdel_replace(const char* replaced, const char* replacing,
                                   qibsvr_place* resolved = nullptr);
tbs_status_t qibsvr_defdel_remove_now(const char* path);
int qibsvr_defdel_is_preserving(const char* path);
tbs_status_t qibsvr_defdel_delete_preserved(std::int64_t* count, std::uint64_t* kbytes);
tbs_status_t qibsvr_defdel_save();
tbs_status_t qibsvr_defdel_get_stats(std::vector<std::pair<std::int64_t, std::int64_t>>* stats);
// Prints the statistics pairs as the SIGHUP report does.
void qibsvr_defdel_print_stats();
// The periodic pass (run by the event loop every 300 seconds).
void qibsvr_defdel_periodic();
// The clock (seconds since the epoch) for tests; null: the system's.
void qibsvr_defdel_set_clock_for_test(std::int64_t (*clock)());
// Forgets every entry and setting without deleting anything (tests).
void qibsvr_defdel_reset_for_test();
