// Finding an element type's type manager.
#include "qib/tsop.h"

#include <cstring>

#include "qib/eltype.h"
#include "qib/map_cache.h"
#include "qib/type.h"
#include "tbs/status.h"
#include "tbs/typemgr.h"
#include "tsop/tsop_internal.h"

using namespace tsop_internal;

namespace {

// Finds the name of the type manager for an element type and answers two questions about it. The
// shared step find() reads the element's mtype, settles directories by a fixed name and asks the
// type lookup about the rest. It then sets the whole-copy flag and turns the name into a form
// without blanks. The public calls check their arguments before using it, since find() writes to
// its outputs unchecked.
constexpr std::int32_t directory_elem_mtype = 2;

tbs_status_t find(qibinfo* qibh, tbs_dbid_t eltype, std::size_t size, char* buf, int* whole_copy,
                  const char* op) {
    std::int32_t mtype = 0;
    // A failed mtype lookup is not reported; the type then takes the ordinary manager search.
    if (eltype_get_elem_mtype(qibh, eltype, &mtype) != TBS_STATUS_OK) mtype = 0;
    if (mtype == directory_elem_mtype) {
        std::snprintf(buf, size, "%s", "directory");
    } else {
        tbs_dbid_t carrier = 0;
        const tbs_status_t st =
            type_find_mgr_name(qibh, eltype, &carrier, static_cast<int>(size), buf);
        if (st == TBS_ST_NOT_FOUND) {
            char name[256] = "";
            if (map_obj_get_name(qibh, eltype, sizeof name, name) != TBS_STATUS_OK)
                std::snprintf(name, sizeof name, "%s", "??");
            imsg_print(IMSG_ERROR, &_tsop_qib_msg_table, MSG_NO_MGR, name);
            return failure(op, __LINE__, TBS_ST_ERROR);
        }
        if (st != TBS_STATUS_OK) return failure(op, __LINE__, st);
    }
    *whole_copy = std::strcmp(buf, WHOLE_COPY) == 0 ? 1 : 0;
    // This follows the WHOLE_COPY comparison, which must see the name as it was found. The name "a
    // b" becomes "a_b".
    for (char* p = buf; *p != '\0'; ++p)
        if (*p == ' ' || *p == '\t') *p = '_';
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t tsop_find_mgr_name(qibinfo* qibh, tbs_dbid_t eltype, std::size_t size, char* buf,
                                int* whole_copy) {
    constexpr const char* op = "tsop_find_mgr_name";
    called(op);
    if (whole_copy != nullptr) *whole_copy = 0;
    if (buf == nullptr || size == 0 || whole_copy == nullptr)
        return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    buf[0] = '\0';
    const tbs_status_t st = find(qibh, eltype, size, buf, whole_copy, op);
    // A name partly written before a failure is not left for the caller.
    if (st != TBS_STATUS_OK) buf[0] = '\0';
    return st;
}

tbs_status_t tsop_uses_wc_mgr(qibinfo* qibh, tbs_dbid_t eltype, int* whole_copy) {
    return map_eltype_get_tsop_wc_mgr(qibh, eltype, whole_copy);
}

tbs_status_t tsop_mgr_supports_lfs(qibinfo* qibh, tbs_dbid_t eltype, int* large) {
    constexpr const char* op = "tsop_mgr_supports_lfs";
    called(op);
    if (large == nullptr) return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    *large = 0;
    char mgr[TSOP_MGR_NAME_SIZE] = "";
    int wc = 0;
    const tbs_status_t st = find(qibh, eltype, sizeof mgr, mgr, &wc, op);
    if (st != TBS_STATUS_OK) return st;
    return tbs_mgr_supports_large_versions(mgr, large);
}
