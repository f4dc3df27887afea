// What the derived-object sources share.
#pragma once

#include "common/info_frame.h"
#include "qib/do.h"

namespace do_internal {

// Meta-types of derived objects: 6 derived object version, 9, 22 and 26.
inline constexpr qib_info::mtypes DERIVED{6, 9, 22, 26};

// The has-data flag of a view-held derived object: its total link count
// (lock area 2) above 0, no count record counting as 0.
tbs_status_t view_data_linked(qibinfo* qibh, const tbs_oid_t* oid, const char* op, int* linked);

// The release of name info, with its argument check, under the name given.
tbs_status_t free_names(qibinfo* qibh, const char* op, tbs_dbid_t* dirs, char** names, int count);

// Data kind, pool and data location in a read transaction of their own,
// traced as "do_get_locn_info".
tbs_status_t locn_info(qibinfo* qibh, int* kind, tbs_dbid_t dobj, tbs_dbid_t* pool,
                       tbs_dbid_t* location);

}  // namespace do_internal
