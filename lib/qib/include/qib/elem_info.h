// A snapshot of one element taken in one read transaction: its type,
// source pool and file status, a chosen part of its tree of branches and
// versions, and the containers of the versions' data; and the test for
// versions too large for a file system without large-file support.  A
// snapshot is a copy that nothing refreshes, freed as a whole.
#pragma once

#include <cstdint>

#include "ks/stg.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

// Flags of a snapshot.
inline constexpr int ELEM_INFO_NO_BRANCH_OIDS = 1;
inline constexpr int ELEM_INFO_NO_BRANCH_LINKS = 2;
inline constexpr int ELEM_INFO_NO_VER_OIDS = 4;
inline constexpr int ELEM_INFO_NO_VER_NUMS = 8;
// Chunk size of a snapshot's area; batches of its walks.
inline constexpr std::uint32_t ELEM_INFO_AREA_CHUNK = 512;
inline constexpr int ELEM_INFO_VER_BATCH = 32;
inline constexpr int ELEM_INFO_CKOUT_BATCH = 8;
inline constexpr int ELEM_INFO_SUB_BRANCH_BATCH = 8;
// Versions of this many bytes or more are large.
inline constexpr std::int64_t ELEM_LARGE_VERSION_SIZE = 2147483648LL;

struct elem_info_cont_t;
struct elem_info_branch_t {
    tbs_dbid_t dbid;
    tbs_oid_t oid;
};
struct elem_info_ver_t {
    tbs_dbid_t dbid;
    tbs_oid_t oid;
    qib_ver_num_t num;
    elem_info_branch_t* branch;  // none with flag 2 or when not in the snapshot
    elem_info_cont_t* cont;      // none when the version has no container
};
struct elem_info_cont_t {
    tbs_dbid_t dbid;
    char* pname;
    elem_info_ver_t** vers;
    int num_vers;
};
struct elem_info_tables;
struct elem_info_t {
    stg_area area;
    elem_info_tables* tables;  // dbid and container look-ups
    qibinfo* qibh;
    tbs_dbid_t elem;
    tbs_oid_t elem_oid;
    tbs_dbid_t eltype;
    tbs_dbid_t src_pool;
    tbs_fstat_db_t fstat;
    elem_info_branch_t** branches;
    int num_branches;
    elem_info_ver_t** vers;
    int num_vers;
    elem_info_cont_t** conts;
    int num_conts;
    int flags;
};

// The snapshot of the element with the given branches and versions (walk:
// with the versions and sub-branches below them; ckouts: with the
// checked-out versions of the branches).
tbs_status_t elem_get_elem_info_ckouts(qibinfo* qibh, tbs_dbid_t elem, int flags,
                                       const tbs_dbid_t* branches, int num_branches,
                                       const tbs_dbid_t* vers, int num_vers, int walk, int ckouts,
                                       elem_info_t** info);
tbs_status_t elem_get_elem_info(qibinfo* qibh, tbs_dbid_t elem, int flags,
                                const tbs_dbid_t* branches, int num_branches,
                                const tbs_dbid_t* vers, int num_vers, int walk,
                                elem_info_t** info);
tbs_status_t elem_info_free(elem_info_t** info);
// 1002 and none when the snapshot lacks the dbid (branches and versions
// share one table).
tbs_status_t elem_info_get_branch(const elem_info_t* info, tbs_dbid_t dbid,
                                  elem_info_branch_t** branch);
tbs_status_t elem_info_get_ver(const elem_info_t* info, tbs_dbid_t dbid, elem_info_ver_t** ver);
tbs_status_t elem_info_get_cont(const elem_info_t* info, tbs_dbid_t dbid, elem_info_cont_t** cont);
// 1 when the two snapshots' storage differs (type, source pool, or the
// containers position by position), else 0.
int elem_info_diff_stg(const elem_info_t* a, const elem_info_t* b);
// 1 in *flag when some version's data is ELEM_LARGE_VERSION_SIZE bytes or more.
tbs_status_t elem_has_large_versions(qibinfo* qibh, tbs_dbid_t elem, int* flag);
