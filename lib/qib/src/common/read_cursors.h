// Batches of the version-tree scans for a caller that walks the tree it
// read itself: a branch's versions and its sub-branches, for a branch the
// caller had from the database (a sub-branch a branch listed, an
// element's main branch).  They
// are the public entries' cursor frame without its object check, which
// would read the branch's meta-type again on every batch only to find the
// kind the database listed it as; a dbid gone meanwhile still fails the
// database scan.  Input from a client goes through the public entries.
#pragma once

#include "qib/handle.h"
#include "qib/ob.h"
#include "tbs/types.h"

namespace qib_info {

tbs_status_t branch_next_vers_listed(qibinfo* qibh, tbs_dbid_t branch, qib_cursor_h_t* cursor,
                                     int max, tbs_dbid_t* vers, int* count);
tbs_status_t branch_next_sub_branches_listed(qibinfo* qibh, tbs_dbid_t branch,
                                             qib_cursor_h_t* cursor, int max,
                                             tbs_dbid_t* branches, int* count);

}  // namespace qib_info
