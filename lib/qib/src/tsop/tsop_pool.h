// The container steps of the storage pools that the type-manager
// operations take, as the pool module gives them.
#pragma once

#include "fstat/fstat_cvt.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

// Declares the pool calls that take a container from a temporary name to a permanent one, or
// delete it. The callers here keep the name from a create call and pass it on to the
// make-permanent or delete call.
tbs_status_t pool_create_tmp_cltxt_container(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t* oid,
                                             tbs_fstat_db_t* fstat, int size, char* buf);
tbs_status_t pool_make_cltxt_container_permanent(qibinfo* qibh, tbs_dbid_t pool,
                                                 const tbs_oid_t* ver_oid, const char* tmp_pname,
                                                 const char* final_pname);
tbs_status_t pool_delete_container(qibinfo* qibh, tbs_dbid_t pool, const char* pname);
// tsop_create_source_cont() fills fstat before the call and copies its db part back afterwards, so
// it carries data both ways.
tbs_status_t pool_create_tmp_source_container_full(qibinfo* qibh, tbs_dbid_t pool,
                                                   const tbs_oid_t* oid, tbs_fstat_full_t* fstat,
                                                   int size, char* buf);
// tmp_pname is the temporary leaf; size and buf describe the caller's buffer for the final one.
tbs_status_t pool_make_source_container_permanent(qibinfo* qibh, tbs_dbid_t pool,
                                                  const tbs_oid_t* naming_oid,
                                                  const tbs_oid_t* elem_oid, tbs_dbid_t rolemap,
                                                  tbs_fstat_db_t* fstat, const char* mgr,
                                                  const char* tmp_pname, int size, char* buf);
