// The id string of a version: its branch path, "/" and its number.
#include "qib/ver.h"

#include <cstdio>

#include "ks/strutl.h"
#include "qib/branch.h"
#include "qib/obj.h"
#include "ver/ver_internal.h"

using namespace ver_internal;

namespace {

constexpr const char* source = "lib/qib/src/ver/ver_idstr.cpp";

// The label type whose name stands for the number of a checked-out version.
constexpr int wk_ckout_label = 10;

}  // namespace

tbs_status_t ver_get_idstr(qibinfo* qibh, tbs_dbid_t ver, int size, char* buf) {
    if (size <= 0 || buf == nullptr) return bad_args(source, "ver_get_idstr", __LINE__);
    frame f(qibh, "ver_get_idstr", source);
    tbs_status_t st = f.enter();
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check_always(ver, __LINE__)) != TBS_STATUS_OK) return st;
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, ver, &m)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    int readable = 0;
    if ((st = obj_is_readable(qibh, ver, m, &readable)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if (!readable) {
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        return TBS_ST_NOT_FOUND;
    }
    tbs_dbid_t branch = 0;
    if ((st = map_ver_get_branch(qibh, ver, &branch)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    char path[VER_BRANCH_PNAME_SIZE] = "";
    if ((st = branch_get_pname(qibh, branch, sizeof path, path)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    qib_ver_num_t n = VER_NUM_NONE;
    int r = DB_OK;
    st = ver_num_in(f, ver, &n, &r);
    if (st == -1) return f.fail_db(r, __LINE__);
    char work[VER_IDSTR_WORK_SIZE];
    int len = 0;
    if (st == TBS_ST_NOT_FOUND) {
        tbs_dbid_t label = 0;
        char name[VER_WK_NAME_SIZE] = "";
        if ((st = map_get_wk_obj(qibh, wk_ckout_label, &label)) != TBS_STATUS_OK ||
            (st = map_obj_get_name(qibh, label, sizeof name, name)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        len = std::snprintf(work, sizeof work, "%s%c%s", path, '/', name);
    } else {
        len = std::snprintf(work, sizeof work, "%s%c%lu", path, '/',
                            static_cast<unsigned long>(n));
    }
    // The parts are bounded by their own buffers, so the work buffer holds
    // them; a cut here would name another version.
    if (len < 0 || len >= static_cast<int>(sizeof work)) return f.fail(too_small(source, __LINE__), __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    if (strutl_cpy_buf(buf, work, static_cast<std::size_t>(size)) != 0) return too_small(source, __LINE__);
    return TBS_STATUS_OK;
}

