// The element type's record word and flag, and its merge type.  A source of
// their own: tests of the type comparison stand them in.
#include "eltype/eltype_internal.h"
#include "qib/obj.h"
#include "tbs/status.h"

namespace {

// Reads properties of an element type inside a read frame: the record word with a flag, and the
// merge type. Both functions reject null outputs, clear them, enter the frame, check that the dbid
// is an element type, read into locals and end the frame. The outputs are filled last.
constexpr const char* source = "lib/qib/src/eltype/eltype.cpp";

}  // namespace

tbs_status_t eltype_get_info(qibinfo* qibh, tbs_dbid_t eltype, std::int32_t* info, int* flag) {
    qib_info::read_frame f(qibh, ELTYPE_SUBSYS, "eltype_get_info", source);
    if (info == nullptr || flag == nullptr) {
        qib_info::called(ELTYPE_SUBSYS, "eltype_get_info");
        return f.bad_args(__LINE__);
    }
    *info = 0;
    *flag = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(eltype, eltype_internal::ELTYPE, __LINE__)) != TBS_STATUS_OK) return st;
    // Locals hold both values until the frame has ended, so a failure between the two reads cannot
    // leave the caller with one of them.
    std::int32_t word = 0;
    int bit = 0;
    if ((st = eltype_internal::read_mtype(f, eltype, &word)) != TBS_STATUS_OK) return st;
    if ((st = obj_get_flag(qibh, eltype, ELTYPE_FLAG_INFO, &bit)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *info = word;
    *flag = bit;
    return TBS_STATUS_OK;
}

tbs_status_t eltype_get_mergetype(qibinfo* qibh, tbs_dbid_t eltype, std::int32_t* mergetype) {
    qib_info::read_frame f(qibh, ELTYPE_SUBSYS, "eltype_get_mergetype", source);
    if (mergetype == nullptr) {
        qib_info::called(ELTYPE_SUBSYS, "eltype_get_mergetype");
        return f.bad_args(__LINE__);
    }
    *mergetype = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(eltype, eltype_internal::ELTYPE, __LINE__)) != TBS_STATUS_OK) return st;
    std::int32_t got = 0;
    if ((st = obj_get_mergetype(qibh, eltype, &got)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // A failing end discards the value just read, and the caller keeps the 0 set at the start.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *mergetype = got;
    return TBS_STATUS_OK;
}
