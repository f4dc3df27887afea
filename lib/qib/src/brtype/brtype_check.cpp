// Branch-type checks: whether a branch of the type exists, which object
// guards the type, and whether the type may be removed.
#include <array>
#include <cstdint>

#include "common/msg_numbers.h"
#include "common/query_frame.h"
#include "ks/imsg.h"
#include "qib/brtype.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/type.h"
#include "tbs/status.h"

namespace {

// Tests whether a branch type has branches, finds the object that guards it, and refuses its
// removal when such a guard exists. The removal check rests on the guard lookup, which walks
// hyperlinks in batches and tests the kind of qib at each far end. Both scans keep their cursor in
// a local variable, so an early return has to close it first.
constexpr const char* source = "lib/qib/brtype";
constexpr int GUARD_QIB_KIND = 2;

std::array<const char*, BRTYPE_MSG_COUNT> texts() {
    std::array<const char*, BRTYPE_MSG_COUNT> t{};
    // The braces leave null pointers, so each slot gets an empty string first; a message without a
    // text here then still has a valid string.
    t.fill("");
    t[BRTYPE_MSG_JOV_REMOVAL] =
        "Removal of a JOV branch type can only be done via removal of the JOV stream.\n";
    return t;
}
// The message table below stores pointers into these two arrays, so they must live as long as the
// program does.
const std::array<const char*, BRTYPE_MSG_COUNT> brtype_texts = texts();
// Index 0 gets number 1, index 1 gets 2, and so on, so a message inserted in the middle renumbers
// those after it.
const std::array<std::int16_t, BRTYPE_MSG_COUNT> brtype_numbers =
    qib_query::catalog_numbers<BRTYPE_MSG_COUNT>();

tbs_status_t bad_args(const char* op, int line) {
    qib_query::called(BRTYPE_SUBSYS, op);
    return qib_query::bad_args(BRTYPE_SUBSYS, op, source, line, TBS_ST_EINVAL);
}

// The cursor closed when it is still open; st unless the close fails.
tbs_status_t close(qibinfo* qibh, qib_cursor_h_t* cursor, tbs_status_t st) {
    if (*cursor == nullptr) return st;
    const tbs_status_t c = ob_cursor_close(qibh, cursor);
    // An earlier failure wins over the status of the close, so the caller sees the first cause.
    return st != TBS_STATUS_OK ? st : c;
}

}  // namespace

const imsg_msg_table _brtype_qib_msg_table = {"qib_lib",           BRTYPE_SUBSYS,        15,
                                              BRTYPE_MSG_COUNT,    brtype_texts.data(),
                                              brtype_numbers.data()};

tbs_status_t brtype_branches_exist(qibinfo* qibh, tbs_dbid_t brtype, int* flag) {
    if (flag == nullptr) return bad_args("brtype_branches_exist", __LINE__);
    *flag = 0;
    qib_cursor_h_t cursor = nullptr;
    do {
        tbs_dbid_t branch = 0;
        int n = 0;
        // Element 0 puts no element under the object check, and a batch of one is enough because a
        // single branch settles the answer.
        const tbs_status_t st = brtype_next_objs(qibh, brtype, 0, &cursor, 1, &branch, &n);
        if (st != TBS_STATUS_OK) return close(qibh, &cursor, st);
        if (cursor != nullptr && n > 0) {
            *flag = 1;
            return ob_cursor_close(qibh, &cursor);
        }
    } while (cursor != nullptr);
    return TBS_STATUS_OK;
}

tbs_status_t brtype_get_iguard_hlink_obj(qibinfo* qibh, tbs_dbid_t brtype, qibinfo** guard_qibh,
                                         tbs_dbid_t* guard) {
    if (qibh == nullptr || brtype == 0 || guard_qibh == nullptr || guard == nullptr)
        return bad_args("brtype_get_iguard_hlink_obj", __LINE__);
    qibinfo* gq = nullptr;
    tbs_dbid_t gt = 0;
    tbs_status_t st = type_find_gtype(qibh, brtype, &gq, &gt);
    if (st != TBS_STATUS_OK) return st;
    // When the lookup gives no other type, the type itself is examined in its own qib. From here
    // on gq and gt belong together: the flag, the hyperlink type and the scan all use gq.
    if (gq == nullptr || gt == 0) {
        gq = qibh;
        gt = brtype;
    }
    int guarded = 0;
    if ((st = obj_get_guard_flag(gq, gt, &guarded)) != TBS_STATUS_OK) return st;
    // The outputs are not written on this path, so a caller has to set them to null and 0
    // beforehand to tell that there is no guard.
    if (guarded == 0) return TBS_STATUS_OK;
    *guard_qibh = nullptr;
    *guard = 0;
    tbs_dbid_t hltype = 0;
    if ((st = map_get_wk_obj(gq, BRTYPE_WK_GUARD_HLTYPE, &hltype)) != TBS_STATUS_OK) return st;
    qib_cursor_h_t cursor = nullptr;
    do {
        qibinfo* qibhs[BRTYPE_GUARD_BATCH] = {};
        tbs_dbid_t objs[BRTYPE_GUARD_BATCH] = {};
        int not_found[BRTYPE_GUARD_BATCH] = {};
        int n = 0;
        st = obj_next_hlink_objs(gq, gt, hltype, 0, &cursor, BRTYPE_GUARD_BATCH, qibhs, objs,
                                 not_found, &n);
        if (st != TBS_STATUS_OK) return close(gq, &cursor, st);
        if (cursor == nullptr) break;
        for (int i = 0; i < n; ++i) {
            // This test must come before the handle is used: a null or the HLINK_QIBH_UNAVAILABLE
            // marker must not reach map_get_qib_type.
            if (not_found[i] != 0 || qibhs[i] == nullptr || qibhs[i] == HLINK_QIBH_UNAVAILABLE)
                continue;
            int kind = 0;
            if ((st = map_get_qib_type(qibhs[i], &kind)) != TBS_STATUS_OK)
                return close(gq, &cursor, st);
            // The first end in a qib of kind 2 wins and later links are not read. With ends of
            // kinds 1, 2 and 2, the second object is returned.
            if (kind == GUARD_QIB_KIND) {
                *guard_qibh = qibhs[i];
                *guard = objs[i];
                return close(gq, &cursor, TBS_STATUS_OK);
            }
        }
    } while (cursor != nullptr);
    // The cursor is null by now, so this just gives OK, with the outputs still null and 0.
    return close(gq, &cursor, TBS_STATUS_OK);
}

tbs_status_t brtype_delete_jov_check(qibinfo* qibh, tbs_dbid_t brtype) {
    if (qibh == nullptr || brtype == 0) return bad_args("brtype_delete_jov_check", __LINE__);
    qibinfo* gq = nullptr;
    tbs_dbid_t g = 0;
    const tbs_status_t st = brtype_get_iguard_hlink_obj(qibh, brtype, &gq, &g);
    if (st != TBS_STATUS_OK) return st;
    // Both values start empty and are filled only when a guard is found, so this condition alone
    // decides the refusal.
    if (gq != nullptr && g != 0) {
        imsg_print_shared(IMSG_ERROR, BRTYPE_SUBSYS, &_brtype_qib_msg_table,
                          BRTYPE_MSG_JOV_REMOVAL);
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}
