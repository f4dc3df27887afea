// Hyperlink-type records that are not served here yet: the read fails with
// 1001 after an internal error naming it.
#include "qib/typeinfo.h"
#include "qib/unavailable.h"

tbs_status_t hltype_get_occurs(qibinfo*, tbs_dbid_t, qib_occurs_t* first, qib_occurs_t* second) {
    if (first != nullptr) *first = 0;
    if (second != nullptr) *second = 0;
    return qib_unavailable("qib/hltype", "hltype_get_occurs", __FILE__, __LINE__);
}
