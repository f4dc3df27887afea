// Hyperlinks as far as the object queries need them.
#pragma once

#include <cstdint>

#include "ks/stg.h"
#include "qib/handle.h"
#include "tbs/types.h"

// One arrow's hyperlink and ends, each with the handle of the qib it lives
// in (ends in other qibs come with those qibs' handles).
struct qib_hlink_info_t {
    qibinfo* hlink_qibh;
    tbs_dbid_t hlink;
    qibinfo* from_qibh;
    tbs_dbid_t from;
    qibinfo* to_qibh;
    tbs_dbid_t to;
};

// The mark an end gets, with the tolerance flag, when its qib cannot be
// reached.
inline qibinfo* const HLINK_QIBH_UNAVAILABLE = reinterpret_cast<qibinfo*>(std::uintptr_t{1});

// Fills the record for the arrow.
tbs_status_t hlink_hlinkh_get_info(qibinfo* qibh, tbs_dbid_t arrow, stg_area area, int flag,
                                   qib_hlink_info_t* info);
// Frees what the record holds.
void hlink_free_hlink_info(qib_hlink_info_t* info);
// The other end of each arrow (direction 1: the arrows leave the object, so
// their to ends): its qib handle and dbid; an end that cannot be resolved
// keeps a null handle.  With tolerance an end whose qib cannot be reached
// gets HLINK_QIBH_UNAVAILABLE, *unavailable is set and the call goes on.
tbs_status_t hlink_hlinkhs_get_objs(qibinfo* qibh, const tbs_dbid_t* arrows, int count,
                                    int direction, int tolerance, int open_option, qibinfo** qibhs,
                                    tbs_dbid_t* dbids, int* unavailable);
