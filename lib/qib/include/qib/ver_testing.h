// Entry points that only tests call: the batch database calls of the
// version lookups, so that a test can make the database refuse a batch
// (result 12) and see the lookups answer version by version.  Programs
// never include this.
#pragma once

#include <cstdint>

#include "db/db.h"
#include "tbs/types.h"

struct ver_batch_ops {
    int (*get_elems)(db_handle* h, const tbs_dbid_t* vers, int n, tbs_dbid_t* elems, int* done);
    int (*get_details)(db_handle* h, const tbs_dbid_t* vers, int n, tbs_dbid_t* elems,
                       tbs_dbid_t* branches, std::int32_t* nums, int* done);
};
// null: the database's own calls.
void ver_set_batch_ops_for_test(const ver_batch_ops* ops);
