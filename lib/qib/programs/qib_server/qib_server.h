// What the sources of qib_server share: the process-wide state set at
// start-up, the procedure table with its statistics, and the dispatcher.
#pragma once

#include <cstdint>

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
