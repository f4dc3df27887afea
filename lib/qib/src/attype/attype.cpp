// The value kind of an attribute type.  A source of its own: tests of the
// modules that call it stand it in.
#include "qib/attype.h"

#include "attype/attype_internal.h"
#include "common/info_frame.h"
#include "db/db_meta.h"
#include "tbs/status.h"

namespace {

constexpr const char* source = "lib/qib/src/attype/attype.cpp";

}  // namespace

tbs_status_t attype_get_vtype(qibinfo* qibh, tbs_dbid_t attype, qib_vtype_t* kind) {
    qib_info::read_frame f(qibh, ATTYPE_SUBSYS, "attype_get_vtype", source);
    if (kind == nullptr) {
        qib_info::called(ATTYPE_SUBSYS, "attype_get_vtype");
        return f.bad_args(__LINE__);
    }
    *kind = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(attype, qib_info::mtypes{15}, __LINE__)) != TBS_STATUS_OK) return st;
    std::int32_t k = 0, restriction = 0, extra = 0;
    int has_default = 0;
    const int r = db_attr_type_get_info(f.dbh(), attype, &k, &restriction, &has_default, &extra);
    if ((st = f.reported(r, __LINE__)) != TBS_STATUS_OK) return st;
    *kind = k;
    return TBS_STATUS_OK;
}
