// The storage-pool scrubber: walks each selected pool of the qibs it is
// given, removes empty subdirectories and deletes the least recently used
// files older than the pool's age until the pool is below its reclaim
// size; a record of each file system's free space lets a later run skip
// file systems that cannot have filled up since.
//
// The scrubber runs privileged in directories the qibs' owners can
// write: the walk holds a descriptor per directory (opened without
// following a link), reads statuses without following links, and removes
// a name only from the directory descriptor it was seen in and only while
// it is still the file seen (device, inode, change time).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ks/imsg.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct qibinfo;

// ---- Limits ---------------------------------------------------------------------------
inline constexpr int SCRUB_MAX_POOLS = 256;          // pools of one qib (MAX_POOLS)
inline constexpr int SCRUB_POOL_NAME_MAX = 255;      // a -p name
inline constexpr int SCRUB_PNAME_SIZE = 1024;        // pathname buffers
inline constexpr int SCRUB_FILES_FIRST = 256;        // room for files at first
inline constexpr int SCRUB_WALK_DEPTH_MAX = 256;     // directory levels below a pool walked
inline constexpr int SCRUB_RTS_DEFAULT = 64, SCRUB_RTS_MIN = 4, SCRUB_RTS_MAX = 128;
inline constexpr int SCRUB_WTS_DEFAULT = 32, SCRUB_WTS_MIN = 4, SCRUB_WTS_MAX = 64;
inline constexpr long SCRUB_EVERYTHING_AGE = 120;    // seconds, with -e
inline constexpr long SCRUB_FS_INFO_LIFETIME = 86400;  // seconds a record is trusted
inline constexpr int SCRUB_FS_INFO_FORMAT = 1;
inline constexpr int SCRUB_DO_BUCKETS = 997;
inline constexpr int SCRUB_CONTAINER_NAMES = 8192;   // name buffer of a container look-up
inline constexpr int SCRUB_CR_AGE = 3600;            // stranded records older than this go
inline constexpr int SCRUB_CR_MAX = 0x7fffffff;      // stranded records deleted per pool
inline constexpr int SCRUB_LOCK_WAIT_MINUTES = 10;   // wait for a locked qib's deletions

inline constexpr const char* SCRUB_FS_INFO_NAME = "scrubber_fs_info";
inline constexpr const char* SCRUB_LOG_NAME = "scrubber_log";

// ---- Messages -------------------------------------------------------------------------
extern const imsg_msg_table _scrub_scrubber_msg_table;
enum scrub_msg : int {
    SCRUB_MSG_EXITING = 0,
    SCRUB_MSG_CL_PARSE = 1,
    SCRUB_MSG_CL_OPTION = 2,
    SCRUB_MSG_USAGE = 3,
    SCRUB_MSG_ACCESS_QIB = 4,
    SCRUB_MSG_NEXT_POOLS = 6,
    SCRUB_MSG_POOL_NAME = 7,
    SCRUB_MSG_SKIPPING = 8,
    SCRUB_MSG_UNDER_SIZE = 9,
    SCRUB_MSG_POOL_DIR = 10,
    SCRUB_MSG_OPENDIR = 11,
    SCRUB_MSG_READDIR = 12,
    SCRUB_MSG_STAT = 13,
    SCRUB_MSG_REMOVE_FILE = 14,
    SCRUB_MSG_MOUNT_POINT = 15,
    SCRUB_MSG_STATFS = 16,
    SCRUB_MSG_SCRUB_FILE = 17,
    SCRUB_MSG_ABOVE_MAX = 18,
    SCRUB_MSG_ABOVE_RECLAIM = 19,
    SCRUB_MSG_NO_MEMORY = 20,
    SCRUB_MSG_NAME_TOO_LONG = 21,
    SCRUB_MSG_NO_REPLICA = 25,
    SCRUB_MSG_UNKNOWN_KIND = 26,
    SCRUB_MSG_POOL_INFO = 27,
    SCRUB_MSG_POOL_PNAME = 28,
    SCRUB_MSG_DO_REFS = 29,
    SCRUB_MSG_DO_CONTAINERS = 30,
    SCRUB_MSG_DO_DELETE = 31,
    SCRUB_MSG_STATS = 32,
    SCRUB_MSG_START_POOL = 33,
    SCRUB_MSG_STAT_FILES = 34,
    SCRUB_MSG_STAT_SIZE = 35,
    SCRUB_MSG_FS_OPEN = 36,
    SCRUB_MSG_FS_BAD = 37,
    SCRUB_MSG_NO_SCRUB = 38,
    SCRUB_MSG_FS_UNDER = 39,
    SCRUB_MSG_DO_STATS = 40,
    SCRUB_MSG_DO_STATS1 = 41,
    SCRUB_MSG_DO_STATS2 = 42,
    SCRUB_MSG_STARTED = 44,
    SCRUB_MSG_TM_WALK = 45,
    SCRUB_MSG_TM_SETUP = 46,
    SCRUB_MSG_TM_SCRUB = 47,
    SCRUB_MSG_TM_TOTAL = 48,
    SCRUB_MSG_RMDIR = 49,
    SCRUB_MSG_FS_SAVE = 50,
    SCRUB_MSG_CRS = 51,
    SCRUB_MSG_RGY_INFO = 52,
    SCRUB_MSG_RGY_QIB = 53,
    SCRUB_MSG_NOT_LOCAL = 54,
    SCRUB_MSG_RGY_CONTACT = 55,
    SCRUB_MSG_DO_MISSING = 56,
    SCRUB_MSG_DO_STATS3 = 58,
    SCRUB_MSG_DO_PNAME = 59,
    SCRUB_MSG_FINISHED = 62,
    SCRUB_MSG_QIB_STARTED = 63,
    SCRUB_MSG_QIB_FINISHED = 64,
    SCRUB_MSG_FS_MISSING = 65,
    SCRUB_MSG_NOT_PRIVILEGED = 67,
    SCRUB_MSG_COUNT = 68,
};
// Prints the message, clearing a progress line first.
void scrub_msg(int type, int index, ...);

// ---- Pools ------------------------------------------------------------------------------
inline constexpr int SCRUB_KIND_SOURCE = 1, SCRUB_KIND_DO = 2, SCRUB_KIND_CLTXT = 3;
inline constexpr std::uint32_t SCRUB_DEFAULT_KINDS = 0xc;

struct scrub_sdo;
struct scrub_pool;

struct scrub_file {
    std::string rel;  // relative to the pool directory
    struct stat st;   // as the walk saw it
    scrub_sdo* dobj = nullptr;
};

struct scrub_fs {
    std::string mount;
    std::uint64_t free_kb = 0;         // now
    std::uint64_t stored_free_kb = 0;  // by the last run
    long stored_time = 0;
    std::uint32_t flags = 0;  // bit 0: needs a scrub
    std::vector<scrub_pool*> pools;
};
inline constexpr std::uint32_t SCRUB_FS_NEEDS_SCRUB = 1;

struct scrub_timeval {
    long sec = 0, usec = 0;
};

struct scrub_qib;
struct scrub_ops;

struct scrub_pool {
    scrub_qib* qib = nullptr;
    std::string name;
    std::string pname;  // the storage directory
    tbs_dbid_t dbid = 0;
    std::uint32_t flags = 0;
    scrub_fs* fs = nullptr;
    const scrub_ops* ops = nullptr;
    int kind = 0;
    std::int32_t max_kb = 0, reclaim_kb = 0, age_hours = 0;
    std::string alert;
    std::vector<scrub_file> files;
    std::uint64_t cur_kb = 0;
    scrub_timeval tm[4];
    int start_files = 0, deleted_files = 0, subdir_dels = 0;
    std::uint64_t start_kb = 0, deleted_kb = 0;
    int dir_fd = -1;  // the pool directory while it is scrubbed
};

struct scrub_qib {
    std::string host, pname, name;
    tbs_uuid_t replica{};
    tbs_oid_t family{};
    qibinfo* qibh = nullptr;
    std::vector<scrub_pool> pools;
    struct scrub_sdv* sdv = nullptr;
};

// The operations of a pool kind: setup, ok-to-scrub, scrub, print.
struct scrub_ops {
    tbs_status_t (*setup)(scrub_pool* pool);
    bool (*ok_to_scrub)(scrub_pool* pool, scrub_file* file);
    tbs_status_t (*scrub)(scrub_pool* pool, scrub_file* file);
    tbs_status_t (*print)(scrub_pool* pool);
};
const scrub_ops* scrub_kind_ops(int kind);
extern const scrub_ops scrub_do_ops;
// The derived-object name hash (its bucket is the value modulo 997).
std::uint32_t scrub_do_hash(const char* name);
void scrub_free_sdv(scrub_qib* q);

// ---- Settings -------------------------------------------------------------------------
struct scrub_settings {
    bool all = false, debug = false, everything = false, forced = false;
    std::vector<std::string> pool_names;
    std::uint32_t kinds = SCRUB_DEFAULT_KINDS;
    int rts = SCRUB_RTS_DEFAULT, wts = SCRUB_WTS_DEFAULT;
    tbs_status_t first_nonfatal = 0;
    long now_override = 0;  // not 0: the time the run takes as now (the library's tests)
};
extern scrub_settings scrub_set;
long scrub_now();
void scrub_nonfatal(tbs_status_t st);

// ---- Walk and policy -------------------------------------------------------------------
inline std::uint64_t scrub_kb(std::int64_t bytes) {
    return bytes <= 0 ? 0 : (static_cast<std::uint64_t>(bytes) + 1023) / 1024;
}
// Opens the pool directory (no link followed) into pool->dir_fd: 0, or
// error 10 and 1001.  A privileged scrubber refuses (EPERM) a directory
// that the qib's owner does not own.
tbs_status_t scrub_open_pool(scrub_pool* pool);
void scrub_close_pool(scrub_pool* pool);
// Walks the open pool directory: files, their total size, removed empty
// subdirectories.
tbs_status_t scrub_walk(scrub_pool* pool);
// The file's status now, read beneath the pool directory without
// following a link: 0, or an errno value (ENOENT for a name gone).
int scrub_restat(const scrub_pool* pool, const std::string& rel, struct stat* st);
// Removes the file if it is still the one the walk saw: 0 or an errno
// value (ESTALE: another file now has the name; nothing removed).
int scrub_remove_seen(const scrub_pool* pool, const scrub_file* file);
tbs_status_t scrub_policy_mgr(scrub_pool* pool);
// Runs the pool's alert command through the shell, as the qib's owner
// (its identity markers', else its storage directory's) when the scrubber
// can take that owner's ids.
void scrub_run_alert(const scrub_pool* pool);
void scrub_print_stats(scrub_pool* pool);
tbs_status_t scrub_pool_run(scrub_pool* pool);

// ---- File-system record ---------------------------------------------------------------
struct scrub_fs_list {
    std::vector<scrub_fs*> all;
    bool full = false;  // everything is scrubbed
    ~scrub_fs_list();
    scrub_fs* find_or_add(const std::string& mount);
};
// Reads the record at path into the list (full set on any failure).
void scrub_fs_init(const std::string& path, scrub_fs_list* list);
// True when any file system needs a scrub (marking those that do).
bool scrub_fs_needed(scrub_fs_list* list);
void scrub_fs_save_info(const std::string& path, scrub_fs_list* list);
// Free kilobytes of the file system holding path: 0, or -1.
int scrub_fs_free_kb(const std::string& path, std::uint64_t* kb);

// ---- Program -------------------------------------------------------------------------
int scrub_main(int argc, char** argv);
