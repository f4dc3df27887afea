// The public entries on version maps, module qib_vermap.

#include "entry/qib_entry.h"
#include "qib/qib_ver.h"

// Forwards the public version-map calls to the matching vermap_ functions through
// QIB_ENTRY_GUARDED, which is handed the handle as well; the type, element and output pointers go
// on as given, with no check at this level.
tbs_status_t qib_vermap_is_vermap(qibinfo* qibh, tbs_dbid_t lbtype, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, vermap_is_vermap(qibh, lbtype, flag));
}

tbs_status_t qib_vermap_lookup_ver(qibinfo* qibh, tbs_dbid_t lbtype, tbs_dbid_t elem,
                                   tbs_dbid_t* ver) {
    return QIB_ENTRY_GUARDED(qibh, vermap_lookup_ver(qibh, lbtype, elem, ver));
}

tbs_status_t qib_vermap_get_info(qibinfo* qibh, tbs_dbid_t lbtype, tbs_dbid_t* supertype) {
    return QIB_ENTRY_GUARDED(qibh, vermap_get_info(qibh, lbtype, supertype));
}
