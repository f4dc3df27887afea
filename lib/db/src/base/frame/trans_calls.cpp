// The public calls on transactions and the persistent area locks, in the
// call frame, over the transactions of base/trans/trans.h.
#include "base/conf/conf.h"
#include "base/core/err.h"
#include "base/core/handle.h"
#include "base/core/misc.h"
#include "base/core/msgs.h"
#include "base/core/schema.h"
#include "base/frame/frame.h"
#include "base/sys/sysrec.h"
#include "base/trans/trans.h"
#include "engine/engine.h"
#include "engine/trans.h"
#include "ks/imsg.h"
#include "ks/pfm.h"

int db_start_trans(db_handle* h, int kind, int area) {
    return db::call(h, db::free_call("db_start_trans"), {},
                    [&](auto) { return db__trans_start(h, kind, area, 1); });
}

int db_abort_trans(db_handle* h) {
    return db::call(h, db::free_call("db_abort_trans"), {},
                    [&](auto) { return db__trans_abort(h); });
}

int db_end_trans(db_handle* h) {
    return db::call(h, db::free_call("db_end_trans"), {}, [&](auto) { return db__trans_end(h); });
}

// ---- Persistent area locks --------------------------------------------------------------

namespace {

// The guards of the area-lock calls: false (result 1) when the deadman
// expired; a handle outside an update transaction is an internal error.
bool area_call_allowed(const db_handle* h) {
    if (h->deadman_countdown < 0) return false;
    if (h->trans_kind != DB_TK_UPDATE ||
        (h->trans_area != DB_AREA_OBJECTS && h->trans_area != DB_AREA_DO_LINKS))
        DB_INTERNAL_ERROR();
    return true;
}

template <class S>
std::uint32_t area_flag(db_handle* h, int area) {
    std::uint32_t flag = 0;
    db__misc_access_area_lock<S>(h, area, 0, &flag);
    return flag;
}

template <class S>
void set_area_flag(db_handle* h, int area, std::uint32_t flag) {
    db__misc_access_area_lock<S>(h, area, 1, &flag);
}

}  // namespace

int db_area_lock(db_handle* h) {
    return db::call(h, db::free_call("db_area_lock"), {}, [&](auto s) {
        using S = decltype(s);
        if (!area_call_allowed(h)) return DB_FAILED;
        if (area_flag<S>(h, h->trans_area) != 0) return DB_AREA_LOCKED;
        set_area_flag<S>(h, h->trans_area, 1);
        pfm_inhibit();
        const int st = dt_checkpoint(&h->task);
        pfm_enable();
        if (st != 0) {
            db_status = st;
            db__err_print_err_info(h);
            imsg_print(IMSG_WARNING, &_db_db_msg_table, DB_MSG_CHECKPOINT_REQUEST,
                       h->db_dir.c_str());
            db_status = 0;
        } else {
            h->checkpoint_wait = 1;
        }
        return DB_OK;
    });
}

int db_area_unlock(db_handle* h) {
    return db::call(h, db::free_call("db_area_unlock"), {}, [&](auto s) {
        using S = decltype(s);
        if (!area_call_allowed(h)) return DB_FAILED;
        if (area_flag<S>(h, h->trans_area) == 0) return DB_NOT_FOUND;
        set_area_flag<S>(h, h->trans_area, 0);
        return DB_OK;
    });
}

int db_area_get_lock(db_handle* h, int area, int* flag) {
    // The area comes from the caller: only the two areas exist, and a
    // transaction on the other area cannot answer for this one.
    const bool valid = area == DB_AREA_OBJECTS || area == DB_AREA_DO_LINKS;
    if (!valid || (db_handle_is_open(h) && h->trans_kind != DB_TK_NONE && h->trans_area != area)) {
        return db::call(h, db::free_call("db_area_get_lock"), {},
                        [&](auto) -> int { db::refuse(h); });
    }
    return db::call(h, db::read_call("db_area_get_lock", area), {}, [&](auto s) {
        using S = decltype(s);
        *flag = static_cast<int>(area_flag<S>(h, area));
        return DB_OK;
    });
}
