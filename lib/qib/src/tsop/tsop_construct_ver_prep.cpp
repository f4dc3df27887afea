// The type managers are not reached from here yet: preparing a construction
// fails with 1001 after an internal error naming it, nothing created.
#include "qib/tsop.h"

#include "qib/unavailable.h"

tbs_status_t tsop_construct_ver_prep(qibinfo* /*qibh*/, tbs_dbid_t /*eltype*/,
                                     tbs_dbid_t /*cltxt_pool*/, const tbs_oid_t* /*ver_oid*/,
                                     const tbs_fstat_db_t* /*fstat*/, int* whole_copy,
                                     int name_size, char* mgr_name, int pname_size,
                                     char* tmp_pname) {
    if (whole_copy != nullptr) *whole_copy = 0;
    if (mgr_name != nullptr && name_size > 0) mgr_name[0] = '\0';
    if (tmp_pname != nullptr && pname_size > 0) tmp_pname[0] = '\0';
    return qib_unavailable("qib/tsop", "tsop_construct_ver_prep", __FILE__, __LINE__);
}
