// The public entries of the text-mode switch and the configuration-record
// checker, module qib_tools.

#include "entry/qib_entry.h"
#include "qib/obj.h"
#include "qib/qib_tools.h"

tbs_status_t qib_obj_set_fstat_db(qibinfo* qibh, tbs_dbid_t obj, const tbs_fstat_db_t* fstat) {
    return QIB_ENTRY_GUARDED(qibh, obj_set_fstat_db(qibh, obj, fstat));
}
