// Configuration records: a record read by its handle, with the view that
// holds it or its data, the derived objects it produced, the records it
// refers to, its shopping keys and its dependency hashes; and the release
// of what the read handed out.
#pragma once

#include <cstdint>

#include "qib/handle.h"
#include "tbs/cr.h"
#include "tbs/types.h"

inline constexpr const char* CR_SUBSYS = "qib/cr";

// Any out may be null, but each array only with its count and the data
// record only with the view; a call breaking that is 1001 ("Invalid input
// arguments") before any transaction.  The arrays and the data record are
// the database's, released with cr_free_cr_info; an array is null when
// its count is 0.  A handle the qib lacks is the reported 1002.
tbs_status_t cr_get_cr_info(qibinfo* qibh, tbs_dbid_t cr, tbs_dbid_t* view,
                            tbs_cr_compressed_t** data, tbs_oid_t** oids, int* noids,
                            tbs_dbid_t** subs, int* nsubs, std::uint32_t* word1,
                            std::uint32_t* word2, tbs_cr_dep_hash_t** pairs, int* npairs);
// The view (0: the data is stored) and the data record.
tbs_status_t cr_get_cr(qibinfo* qibh, tbs_dbid_t cr, tbs_dbid_t* view, tbs_cr_compressed_t** data);
tbs_status_t cr_get_view(qibinfo* qibh, tbs_dbid_t cr, tbs_dbid_t* view);
// Each array given exactly when its count is not 0, else 1001.
tbs_status_t cr_free_cr_info(qibinfo* qibh, tbs_cr_compressed_t* data, tbs_oid_t* oids, int noids,
                             tbs_dbid_t* subs, int nsubs, tbs_cr_dep_hash_t* pairs, int npairs);
tbs_status_t cr_free_cr(qibinfo* qibh, tbs_cr_compressed_t* data);
