// The record of a checkout object.
#include "qib/ver.h"

#include "ver/ver_internal.h"

using namespace ver_internal;

namespace {

// Reads the database record of one checkout object into the caller's structure, inside a frame of
// its own.
constexpr const char* source = "lib/qib/src/ver/ver_ckout.cpp";

}  // namespace

tbs_status_t ver_ckout_get_info(qibinfo* qibh, tbs_dbid_t ckout, qib_ckout_info_t* info) {
    if (info == nullptr) return bad_args(source, "ver_ckout_get_info", __LINE__);
    frame f(qibh, "ver_ckout_get_info", source);
    tbs_status_t st = f.enter();
    if (st != TBS_STATUS_OK) return st;
    // Filled locally and copied out only after the frame has ended, so a failure leaves *info
    // untouched.
    qib_ckout_info_t rec{};
    tbs_dbid_t view = 0;
    int reserved = 0;
    std::uint32_t word = 0;
    std::int32_t pred_num = 0;
    const int r = db_ckout_get_info(f.dbh(), ckout, &rec.checkout, &rec.branch, &view, &reserved,
                                    &word, &rec.pred, &pred_num, &rec.master, &rec.view_uuid,
                                    sizeof rec.view_host, rec.view_host, sizeof rec.view_path,
                                    rec.view_path);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // Any non-zero value becomes 1, so 2 is stored as 1.
    rec.reserved = reserved != 0 ? 1 : 0;
    rec.pred_num = static_cast<qib_ver_num_t>(pred_num);
    // A predecessor id is kept only together with a number; without one it is cleared to 0.
    if (rec.pred_num == VER_NUM_NONE) rec.pred = 0;
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *info = rec;
    return TBS_STATUS_OK;
}

