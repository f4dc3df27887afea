// The check of a new value against its attribute type's constraint.
#include "attype/attype_internal.h"
#include "common/info_frame.h"
#include "qib/val.h"
#include "tbs/status.h"

namespace {

constexpr const char* source = "lib/qib/src/attype/attype_check.cpp";

}  // namespace

tbs_status_t attype_check_value(qibinfo* qibh, tbs_dbid_t attype, const qib_value_t* value) {
    qib_info::read_frame f(qibh, ATTYPE_SUBSYS, "attype_check_value", source);
    if (value == nullptr) {
        qib_info::called(ATTYPE_SUBSYS, "attype_check_value");
        return f.bad_args(__LINE__);
    }
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(attype, qib_info::mtypes{15}, __LINE__)) != TBS_STATUS_OK) return st;
    qib_attype_vinfo_t info{};
    // Read in this frame's transaction: the type is checked once.
    if ((st = attype_internal::read_vinfo(qibh, f, attype, STG_AREA_HEAP, &info)) !=
        TBS_STATUS_OK)
        return st;
    if (info.low != nullptr || info.high != nullptr)
        st = val_check_in_range(info.low, info.low_flag, info.high, info.high_flag, value);
    else if (info.n > 0)
        st = val_check_in_enums(info.values, info.n, value);
    const tbs_status_t freed = attype_free_vinfo(&info);
    if (freed != TBS_STATUS_OK) return f.fail(freed, __LINE__);
    // A refused value is the check's answer, not a failed read: the
    // transaction ends as after an accepted one, so that a transaction the
    // caller holds around the check is not aborted with it.
    const tbs_status_t ended = f.end(__LINE__);
    return ended != TBS_STATUS_OK ? ended : st;
}
