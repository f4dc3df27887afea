// The type-manager operations: finding an element type's manager,
// cleartext construction, the source containers of new elements, branches
// and versions, compare, merge and annotate, and container information.
// Managers run as outside programs through the type-manager runner.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fstat/fstat_cvt.h"
#include "ks/stg.h"

#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

// The container was changed by another process (a manager's exit status 2,
// a predecessor gone).
inline constexpr tbs_status_t TSOP_ST_CONT_CHANGED = 1034;

// The name of the element type's type manager into buf ("directory" for
// directory element types), *whole_copy 1 when it is "whole_copy" (tested
// before blanks and tabs become "_").  The lookup runs in transactions of
// its own, nested in the caller's.  1001 after "No type manager for type
// "%s"." when the type and its supertypes name none.
tbs_status_t tsop_find_mgr_name(qibinfo* qibh, tbs_dbid_t eltype, std::size_t size, char* buf,
                                int* whole_copy);
// The handle's cached answer of tsop_find_mgr_name's whole-copy flag.
tbs_status_t tsop_uses_wc_mgr(qibinfo* qibh, tbs_dbid_t eltype, int* whole_copy);
// *large 1 when the type's manager handles versions of 2^31 bytes or more.
tbs_status_t tsop_mgr_supports_lfs(qibinfo* qibh, tbs_dbid_t eltype, int* large);

// ---- Cleartext construction and annotation ---------------------------------------------------
//
// The steps that reach a type manager refuse to run while a transaction is
// open on the handle (1001, "Can't perform operation "%s" while transaction
// in progress."): no database lock is held while a manager runs.

// Finds the element type's manager (into mgr_name); a whole-copy manager
// sets *whole_copy and does nothing more; otherwise a temporary container
// is created in the cleartext pool with the file status, its pathname
// inside the pool in tmp_pname.
tbs_status_t tsop_construct_ver_prep(qibinfo* qibh, tbs_dbid_t eltype, tbs_dbid_t cltxt_pool,
                                     const tbs_oid_t* ver_oid, const tbs_fstat_db_t* fstat,
                                     int* whole_copy, int name_size, char* mgr_name, int pname_size,
                                     char* tmp_pname);
// *use_src 1 when the versions' source container is their cleartext (a
// whole-copy manager).
tbs_status_t tsop_get_use_src_cont(qibinfo* qibh, tbs_dbid_t eltype, tbs_dbid_t cltxt_pool,
                                   int reserved, int* use_src);
// final non-empty: the temporary container becomes permanent under it (an
// existing permanent one counts as success); then a non-empty tmp_pname is
// deleted.  final null or empty: the temporary container is only deleted.
// The record may come from a client: unless the pool is the cleartext pool
// of the version's element, the oid a version of this qib the caller may
// read, final the version's cleartext name (with a text-mode suffix or
// none) and tmp_pname a temporary name in the same hash directories, the
// answer is 1072 with nothing renamed or deleted.
tbs_status_t tsop_construct_ver_cleanup(qibinfo* qibh, tbs_dbid_t cltxt_pool,
                                        const tbs_oid_t* ver_oid, const char* tmp_pname,
                                        const char* final_name);
// Runs the manager's "construct_version" with the source, the target (each
// directory joined with its name when one is given) and the oid; *use_src 1
// when the manager declared the source container the cleartext (101), 0
// when it wrote the target (102); 1034 for the manager's 2, 1001 for 1 or
// another value, or the status of a failure to run it.
tbs_status_t tsop_construct_ver_invoke(const char* mgr_name, const char* src_dir,
                                       const char* src_name, const char* tgt_dir,
                                       const char* tgt_name, const tbs_oid_t* ver_oid,
                                       int* use_src);
// The manager's "annotate" listing of the version's source container into
// out_pname; all: every line ("-all").
tbs_status_t tsop_annotate(qibinfo* qibh, tbs_dbid_t eltype, const tbs_oid_t* ver_oid,
                           tbs_dbid_t src_pool, const char* src_pname, int all,
                           const char* out_pname);

// ---- Source containers ------------------------------------------------------------------------
//
// Each operation writes a new temporary source container in the element's
// source pool through the manager, makes it permanent and says what became
// of the containers (the disposition).  Pools on another host are reached
// through the file-transfer service: the manager then works on temporary
// files of this host.

// Dispositions.
inline constexpr int TSOP_DISP_DELETE_FAILED = 0;  // a deletion failed
inline constexpr int TSOP_DISP_UNCHANGED = 1;      // no container rewritten
inline constexpr int TSOP_DISP_ADDED = 2;          // a new container beside the others
inline constexpr int TSOP_DISP_NONE = 3;           // no new container
inline constexpr int TSOP_DISP_REPLACED = 4;       // the new container replaces the old

// Bytes of the pathnames these operations build, and of the manager names.
inline constexpr std::size_t TSOP_PNAME_SIZE = 1024;
inline constexpr std::size_t TSOP_MGR_NAME_SIZE = 256;

// A new empty temporary file "tsop..." in the temporary directory, its
// pathname in a heap block of TSOP_PNAME_SIZE bytes (the caller removes the
// file and frees the block); null after "(%s) Unable to create temporary
// file: %s.".
char* tsop_make_tmpfile();
// 0 for the managers that never read a predecessor's container
// ("whole_copy", "z_whole_copy", "_ms_word"), else 1.
int tsop_uses_pred(const char* mgr);
// The pathname of the container this process uses, and *remote 1 when it
// is a storage pathname to move through the file-transfer service.
tbs_status_t tsop_get_source_cont_pname(qibinfo* qibh, tbs_dbid_t pool, const char* leaf, int size,
                                        char* buf, int* remote);

// The status record of a new source container (136 bytes: owner, group,
// protection, times).  The pool's step gets it behind the container kind 1
// and a zero word; its third word, which a file's link count holds in a
// stored status, carries the role map of the container's protection.
inline tbs_dbid_t tsop_fstat_rolemap(const tbs_fstat_db_t& fstat) {
    return static_cast<tbs_dbid_t>(fstat.nlink);
}

// A new temporary source container for the element (its leaf in the pool)
// with the caller's status, and its pathname for this process.
tbs_status_t tsop_create_source_cont(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t* elem_oid,
                                     tbs_fstat_db_t* fstat, int leaf_size, char* leaf,
                                     int pname_size, char* pname, int* remote);
// The temporary container made permanent under the naming oid's name.
tbs_status_t tsop_cleanup_source_cont(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t* naming_oid,
                                      const tbs_oid_t* elem_oid, tbs_dbid_t rolemap,
                                      tbs_fstat_db_t* fstat, const char* mgr, const char* tmp_leaf,
                                      int leaf_size, char* final_leaf);
// The same from the caller's status record; its role map gives the
// protection.
tbs_status_t tsop_cleanup_source_cont_full(qibinfo* qibh, tbs_dbid_t pool,
                                           const tbs_oid_t* naming_oid, const tbs_oid_t* elem_oid,
                                           tbs_fstat_db_t* fstat, const char* mgr,
                                           const char* tmp_leaf, int leaf_size, char* final_leaf);
tbs_status_t tsop_create_element(qibinfo* qibh, tbs_dbid_t eltype, tbs_dbid_t pool,
                                 std::uint32_t flags, const tbs_oid_t* elem_oid,
                                 const tbs_oid_t* oid2, const tbs_oid_t* naming_oid,
                                 tbs_fstat_db_t* fstat, int leaf_size, char* final_leaf);
tbs_status_t tsop_create_branch(qibinfo* qibh, tbs_dbid_t eltype, tbs_dbid_t pool,
                                std::uint32_t flags, const tbs_oid_t* elem_oid,
                                const tbs_oid_t* oid1, const tbs_oid_t* oid2, const tbs_oid_t* oid3,
                                const tbs_oid_t* oid4, std::uint32_t num, const char* pred_leaf,
                                tbs_fstat_db_t* fstat, int leaf_size, char* final_leaf,
                                int* disposition);
// The whole-copy manager's version: the data copied whole into the new
// container (sent through the file-transfer service when remote).
tbs_status_t wcmgr_create_version(qibinfo* qibh, const char* cont_pname, int remote,
                                  const char* data_pname);
tbs_status_t tsop_create_version(qibinfo* qibh, tbs_dbid_t eltype, tbs_dbid_t pool,
                                 std::uint32_t flags, const tbs_oid_t* elem_oid,
                                 const tbs_oid_t* oid1, const tbs_oid_t* oid2, std::uint32_t num1,
                                 const tbs_oid_t* oid3, const tbs_oid_t* oid4, std::uint32_t num2,
                                 const char* pred_leaf, const char* data_pname,
                                 tbs_fstat_db_t* fstat, int identical_ok, int leaf_size,
                                 char* final_leaf, int* disposition);
tbs_status_t tsop_delete_branches_versions(qibinfo* qibh, tbs_dbid_t eltype, tbs_dbid_t pool,
                                           const tbs_oid_t* elem_oid, const tbs_oid_t* branches,
                                           int nbranches, const tbs_oid_t* versions, int nversions,
                                           const char* cont_leaf, tbs_fstat_db_t* fstat,
                                           int leaf_size, char* final_leaf, int* disposition);

// ---- Compare and merge ----------------------------------------------------------------------
//
// The options text and the column count pass through buffers of the
// process: compare and merge are not reentrant.

inline constexpr int TSOP_SIZE_DEFAULT = 1;
inline constexpr int TSOP_SIZE_WINDOW = 2;
inline constexpr int TSOP_SIZE_TINY = 3;
inline constexpr int TSOP_LAYOUT_DEFAULT = 4;
inline constexpr int TSOP_LAYOUT_SERIAL = 5;
inline constexpr int TSOP_LAYOUT_DIFF = 6;
inline constexpr int TSOP_LAYOUT_HSTACK = 7;
inline constexpr int TSOP_LAYOUT_VSTACK = 8;
inline constexpr int TSOP_MERGE_Q = 9;
inline constexpr int TSOP_MERGE_PLAIN = 10;
inline constexpr int TSOP_MERGE_QALL = 11;
inline constexpr int TSOP_MERGE_ABORT = 12;
inline constexpr int TSOP_MERGE_QNTRIVIAL = 13;

// Longest options text (bytes, its null excluded) and most slots of a
// vector, its closing null included: more is refused with 1072.
inline constexpr std::size_t TSOP_OPTIONS_MAX = 511;
inline constexpr std::size_t TSOP_ARGV_MAX = 200;

// eltype 0: the manager "text_file_delta".  *identical 1 when the manager
// found the files identical.
tbs_status_t tsop_compare(qibinfo* qibh, tbs_dbid_t eltype, int graphical, const char* options,
                          int display_size, int layout, int columns, int nfiles,
                          const char* const* files, int nnames, const char* const* names,
                          int* identical);
// *unfinished 1 when the manager's exit status is neither 0 nor 1.
tbs_status_t tsop_merge(qibinfo* qibh, tbs_dbid_t eltype, int graphical, const char* base,
                        const char* out, int mode, const char* options, int display_size,
                        int layout, int columns, int ncontribs, const char* const* contribs,
                        int nnames, const char* const* names, int* unfinished);
// Settles a merge without the manager when at most one contributor differs
// from the base (copy_mode: the first contributor is the result); *done 1
// when it wrote the output, a file it creates.
tbs_status_t tsop_try_trivial_merge(const char* base, const char* out, int ncontribs,
                                    const char* const* contribs, int nnames,
                                    const char* const* names, int* done, int copy_mode);

// ---- Container information --------------------------------------------------------------------

// Flag of a record whose line ended in "NIL".
inline constexpr std::int32_t TSOP_INFO_NIL = 2;
// Longest line of a manager's answer, its newline included.
inline constexpr std::size_t TSOP_INFO_LINE_MAX = 1023;
// First capacities of the arrays.
inline constexpr std::uint32_t TSOP_INFO_VERSIONS_FIRST = 200;
inline constexpr std::uint32_t TSOP_INFO_BRANCHES_FIRST = 100;
// First chunk of the record's area.
inline constexpr std::uint32_t TSOP_INFO_AREA_FIRST = 512;

struct tsop_elem_info_t {
    tbs_oid_t oid;
    std::int32_t flags;
    tbs_oid_t oid2;
    std::uint32_t num;
};
struct tsop_branch_info_t {
    tbs_oid_t oid;
    std::int32_t flags;
    tbs_oid_t oid3;      // the line's third field
    std::uint32_t num4;  // its fourth
    tbs_oid_t oid2;      // its second
    std::uint32_t num5;  // its fifth
};
struct tsop_ver_info_t {
    tbs_oid_t oid;
    std::int32_t flags;
    std::uint32_t num2;  // the line's second field
    tbs_oid_t oid3;      // its third
    std::uint32_t num4;  // its fourth
};
// Everything lives in area, freed with tsop_info_free.
struct tsop_cont_info_t {
    stg_area area;
    char* pname;
    int nversions;
    tsop_ver_info_t** versions;
    int nbranches;
    tsop_branch_info_t** branches;
    tsop_elem_info_t* elem;
};

// The pathname through which this process reads the container in place.
tbs_status_t tsop_get_full_cont_pname(qibinfo* qibh, tbs_dbid_t pool, const char* leaf, int size,
                                      char* buf);
// What the manager says the container holds ("get_cont_info"), or one
// version from the container's name for a whole-copy container.
tbs_status_t tsop_get_cont_info(qibinfo* qibh, const char* mgr, tbs_dbid_t pool, const char* leaf,
                                tsop_cont_info_t** info);
// Deletes the record's area; *info null after.  A null record is ignored.
tbs_status_t tsop_info_free(tsop_cont_info_t** info);
