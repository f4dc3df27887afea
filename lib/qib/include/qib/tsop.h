// The type-manager operations as far as the handle layer needs them.
#pragma once

#include <cstddef>

#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

// The name of the element type's type manager into buf ("directory" for
// directory element types), *whole_copy 1 when it is "whole_copy".  The
// lookup runs in transactions of its own.
tbs_status_t tsop_find_mgr_name(qibinfo* qibh, tbs_dbid_t eltype, std::size_t size, char* buf,
                                int* whole_copy);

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
                                     int* whole_copy, int name_size, char* mgr_name,
                                     int pname_size, char* tmp_pname);
// *use_src 1 when the versions' source container is their cleartext (a
// whole-copy manager).
tbs_status_t tsop_get_use_src_cont(qibinfo* qibh, tbs_dbid_t eltype, tbs_dbid_t cltxt_pool,
                                   int reserved, int* use_src);
// final non-empty: the temporary container becomes permanent under it (an
// existing permanent one counts as success); then a non-empty tmp_pname is
// deleted.  final null or empty: the temporary container is only deleted.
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
