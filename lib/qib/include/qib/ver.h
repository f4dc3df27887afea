// Version queries as far as the repository-wide and object queries need
// them: a checkout record, a version's id string, where its data lives.
#pragma once

#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

// The record of the checkout object.
tbs_status_t ver_ckout_get_info(qibinfo* qibh, tbs_dbid_t ckout, qib_ckout_info_t* info);
// The version's id string (branch path, "/", number); 1084 when it does
// not fit the buffer.
tbs_status_t ver_get_idstr(qibinfo* qibh, tbs_dbid_t ver, int size, char* buf);
// The path at which the version's data is or will be; oid null: the
// version's own; elem 0: looked up; relative: to the storage directory.
tbs_status_t ver_get_data_pname(qibinfo* qibh, tbs_dbid_t ver, const tbs_oid_t* oid,
                                tbs_dbid_t elem, int relative, int size, char* buf);
// 1 in *conflict when a label type on the version is mastered elsewhere
// while mastership checks of modifications are on.
tbs_status_t ver_check_modmaster(qibinfo* qibh, tbs_dbid_t ver, int* conflict);
