// The modes the current operation runs in (creating the qib, replaying
// another replica's operations, repairing, fixing reference counts without
// locks), facts about the qib that the transaction starts refresh
// (replicated, pc line count, qib kind, feature level), the current
// domain, and the two clients a handle keeps: the qib's storage server and
// its file-transfer service.
//
// Predicates answer 0 for a bad handle.
#pragma once

#include <cstdint>

#include "qib/handle.h"
#include "qib/qibsvr.h"
#include "qib/zephfs.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

// A kept storage-server client gets a contact call once this old.
inline constexpr int MAP_QIBSVR_CONTACT_SECONDS = 120;
// The file-transfer service is tested again once the last test (or the
// address) is this old.
inline constexpr int MAP_ZEPHFS_RETEST_SECONDS = 55;
// The repository object's flags count as stale after this many seconds.
inline constexpr int MAP_FLAGS_STALE_SECONDS = 300;

tbs_status_t map_set_mkqib(qibinfo* qibh, int flag);
int map_is_making_qib(qibinfo* qibh);
tbs_status_t map_set_replication(qibinfo* qibh, int flag);
tbs_status_t map_is_replicated(qibinfo* qibh, int* flag);
tbs_status_t map_is_replicated_ext(qibinfo* qibh, int* flag);
tbs_status_t map_set_replay(qibinfo* qibh, int flag, const tbs_oid_t* exporter);
int map_is_replaying(qibinfo* qibh);
tbs_status_t map_get_exporter_oid(qibinfo* qibh, tbs_oid_t* oid);
tbs_status_t map_set_repair(qibinfo* qibh, int flag, const tbs_oid_t* replica);
int map_is_repairing(qibinfo* qibh);
tbs_status_t map_set_fix_cntr_ign_locks(qibinfo* qibh, int flag);
int map_is_fix_cntr_ign_locks(qibinfo* qibh);
qibinfo* map_set_qibrpc_identity(qibinfo* qibh, std::int32_t identity);
tbs_status_t map_get_qibrpc_identity(qibinfo* qibh, std::int32_t* identity);
tbs_status_t map_raise_feature_level(qibinfo* qibh, std::int32_t level);
int map_is_pc_line_count(qibinfo* qibh);
tbs_status_t map_is_pqib(qibinfo* qibh, int* flag);
// Kinds: 0 ordinary, 1 the first process-qib flag, 2 both.
tbs_status_t map_set_qib_type(qibinfo* qibh, int kind);
tbs_status_t map_get_qib_type(qibinfo* qibh, int* kind);
// 1002 when the handle holds no domain or another name.
tbs_status_t map_get_curr_domain_dbid(qibinfo* qibh, const char* name, tbs_dbid_t* dbid);
tbs_status_t map_set_curr_domain_dbid(qibinfo* qibh, const char* name, tbs_dbid_t dbid);

// The storage-server client kept in the handle (made, contacted or renewed
// as needed).  A locked request must ask for TCP.
tbs_status_t map_get_qibsvrh(qibinfo* qibh, qibsvr_handle** client);
tbs_status_t map_get_qibsvrh_proto(qibinfo* qibh, int transport, int locked,
                                   qibsvr_handle** client);
tbs_status_t map_qibsvr_exit(qibinfo* qibh);
tbs_status_t map_qibsvr_free_handle(qibinfo* qibh);

// The file-transfer service: a connection for the caller (freed with
// zephfs_free_handle), its availability kept for 55 seconds, and whether
// container data goes through it (*use 1) or is reached directly.
tbs_status_t get_zephfsh(qibinfo* qibh, int test_only, int use_option, zephfs_handle** client);
int map_has_zephfs(qibinfo* qibh);
tbs_status_t map_get_zephfsh(qibinfo* qibh, int use_option, zephfs_handle** client);
tbs_status_t map_use_zephfs(qibinfo* qibh, int* use);
