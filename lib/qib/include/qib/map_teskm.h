// What the versioning file system's control device knows of mounted qibs:
// the mount directory of a qib or of a replica (command 10) and a replica's
// pool maps (command 40).  On a host without the file system the device does
// not open and every lookup fails silently with the open's status; the
// callers then take their registry routes.
//
// Request layouts (native words and pointers; the sizes are those of the
// 32-bit hosts the device was made for), each written by the lookup below
// and issued as the information record of tesk_cmd with a cleared path
// record:
//
//   command 10, teskm_mount_dir_req_t (116 bytes)
//     0    selector: 3 by qib oid, 2 by replica uuid
//     4    pointer to the 16-byte id
//     32   pointer to the caller's buffer
//     36   0
//     40   the buffer's length
//     112  a word the file system sets (the lookup by oid hands it out)
//   command 40, teskm_poolmap_req_t (28 bytes)
//     0    the replica uuid (16 bytes)
//     16   entry capacity in, entry count out
//     20   pointer to the source-path array
//     24   pointer to the target-path array
//   each array element a tesk_str_t {string pointer, length, buffer size};
//   the caller gives the strings' buffers and sizes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tesk/tesk.h"

inline constexpr std::uint32_t TESK_CMD_GET_QIBINFO = 10;
inline constexpr std::uint32_t TESK_CMD_GET_POOLMAPS = 40;

inline constexpr std::uint32_t TESKM_BY_QIB_OID = 3;
inline constexpr std::uint32_t TESKM_BY_REPLICA_UUID = 2;

struct teskm_mount_dir_req_t {
    std::uint32_t selector;
    const void* id;
#if UINTPTR_MAX == 0xFFFFFFFFu
    std::uint32_t reserved1[6];
#else
    std::uint32_t reserved1[4];
#endif
    char* buf;
    std::uint32_t zero;
    std::uint32_t buf_len;
    std::uint32_t reserved2[17];
    std::uint32_t flag;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(teskm_mount_dir_req_t) == 116);
static_assert(offsetof(teskm_mount_dir_req_t, buf) == 32);
static_assert(offsetof(teskm_mount_dir_req_t, buf_len) == 40);
static_assert(offsetof(teskm_mount_dir_req_t, flag) == 112);
#endif

struct teskm_poolmap_req_t {
    tbs_uuid_t replica_uuid;
    std::uint32_t count;
    tesk_str_t* sources;
    tesk_str_t* targets;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(teskm_poolmap_req_t) == 28);
#endif

tbs_status_t teskm_qib_oid_to_mount_dir_pname(const tbs_oid_t* qib_oid, int buf_len, char* buf,
                                              std::uint32_t* flag);
tbs_status_t teskm_replica_uuid_to_mount_dir_pname(const tbs_uuid_t* replica_uuid, int buf_len,
                                                   char* buf);
tbs_status_t teskm_replica_uuid_to_poolmaps(const tbs_uuid_t* replica_uuid, std::uint32_t* count,
                                            tesk_str_t* sources, tesk_str_t* targets);
// The mount route of a qib: its identity and names under a mount directory.
// Always 1003 here: no file system that answers it runs on a server host.
// The library's definition is a weak default: a program that may not take
// the mount route (a server, which reaches its qib through the registry)
// defines its own, which the linker takes instead.
tbs_status_t teskm_mount_pname_to_qib_info(const char* mount_dir, tbs_uuid_t* replica_uuid,
                                           tbs_oid_t* qib_oid, int gpath_len, char* gpath,
                                           int host_len, char* host, int local_len,
                                           char* local_path);

struct qibinfo;

// A handle on the qib mounted at the directory: its identity and names by
// the mount route above, then registered (skip_check: without the open
// check).  Weak like the mount route: a server's definition refuses.
tbs_status_t map_mount_pname_to_qibh(const char* mount_dir, int skip_check, int quiet,
                                     qibinfo** qibh);
