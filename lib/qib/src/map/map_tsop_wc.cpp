// Whether an element type's manager keeps whole copies, cached on the
// handle.  A source of its own: the manager look-up reaches the type and
// object modules, which the handle layer's other getters do not need.
#include "map_internal.h"
#include "qib/map_cache.h"
#include "qib/tsop.h"
#include "tbs/status.h"

using namespace map_internal;

tbs_status_t map_eltype_get_tsop_wc_mgr(qibinfo* qibh, tbs_dbid_t eltype, int* whole_copy) {
    if (whole_copy != nullptr) *whole_copy = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_eltype_get_tsop_wc_mgr");
    if (eltype == 0 || whole_copy == nullptr) return bad_args("map_eltype_get_tsop_wc_mgr");
    map_slot_stats_t& s = qibh->tsop_wc_stats;
    if (s.enabled) {
        ++s.probes;
        for (const map_tsop_wc_slot_t& slot : qibh->tsop_wc) {
            if (slot.eltype == eltype) {
                ++s.hits;
                *whole_copy = slot.whole_copy;
                return TBS_STATUS_OK;
            }
        }
    }
    // The type-manager look-up runs its own transactions; none is opened here.
    char mgr[256];
    int wc = 0;
    if ((st = tsop_find_mgr_name(qibh, eltype, sizeof mgr, mgr, &wc)) != TBS_STATUS_OK) return st;
    if (s.enabled) push_slot(qibh->tsop_wc, {eltype, wc});
    *whole_copy = wc;
    return TBS_STATUS_OK;
}

