// The checkout of a branch in a view, and its checked-out version.
#include <cstring>

#include "common/info_frame.h"
#include "db/db_admin.h"
#include "db/db_meta.h"
#include "ks/imsg.h"
#include "qib/acc.h"
#include "qib/branch.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/utl.h"
#include "tbs/status.h"

namespace {

// Finds the version of a branch that is checked out to a view, and tells whether that checkout may
// be undone. branch_get_ckout does the lookup, with the full record when info is given and with
// the dbid alone otherwise. The other two functions build on it: one asks quietly and keeps just
// the checked-out version, the other lets the message be printed and adds the access check of
// acc_check_uncheckout.
constexpr const char* source = "lib/qib/src/branch/branch_ckout.cpp";
// Buffers of the not-checked-out message.
constexpr int pname_size = 1024;
constexpr int view_id_size = 1024;

// The zero-based place of the text in texts, behind twelve empty slots; its entry in numbers is
// 13. The count of 13 in branch_messages has to match the length of both arrays.
constexpr int msg_not_checked_out = 12;
const char* const texts[] = {
    "", "", "", "", "", "", "", "", "", "", "", "",
    "Branch \"%s\" of element is not checked out to view \"%s\".\n",
};
const std::int16_t numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
const imsg_msg_table branch_messages = {"qib_lib", BRANCH_SUBSYS, 11, 13, texts, numbers};

}  // namespace

tbs_status_t branch_get_ckout(qibinfo* qibh, tbs_dbid_t branch, const char* tag, const char* host,
                              const char* path, const tbs_uuid_t* view, int quiet,
                              tbs_dbid_t* ckout, qib_ckout_info_t* info) {
    qib_info::read_frame f(qibh, BRANCH_SUBSYS, "branch_get_ckout", source);
    if (view == nullptr) {
        qib_info::called(BRANCH_SUBSYS, "branch_get_ckout");
        return f.bad_args(__LINE__);
    }
    if (ckout != nullptr) *ckout = 0;
    if (info != nullptr) *info = qib_ckout_info_t{};
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(branch, qib_info::BRANCH, __LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t got = 0;
    if (info != nullptr) {
        tbs_dbid_t found = 0, branch_out = 0, view_dbid = 0;
        int reserved = 0;
        std::uint32_t word = 0;
        std::int32_t pred_num = 0;
        // Predecessor, host and path are written straight into *info before it is known whether
        // there is a checkout, which is why the record is reset below when got is 0.
        const int r = db_ckout_get_view_info(f.dbh(), branch, view, &found, &got, &branch_out,
                                             &view_dbid, &reserved, &word, &info->pred, &pred_num,
                                             sizeof info->view_host, info->view_host,
                                             sizeof info->view_path, info->view_path);
        // From here on got decides. DB_NOT_FOUND with found at 0 clears it; DB_NOT_FOUND with
        // found set keeps what the call delivered and carries on.
        if (r == DB_NOT_FOUND && found == 0) got = 0;
        else if (r != DB_OK && r != DB_NOT_FOUND && r != 14) return f.fail_db(r, __LINE__);
        if (got != 0) {
            info->reserved = reserved;
            info->branch = branch_out;
            info->checkout = got;
            info->pred_num = static_cast<qib_ver_num_t>(pred_num);
            info->view_uuid = *view;
            if ((st = map_get_master(qibh, got, &info->master)) != TBS_STATUS_OK)
                return f.fail(st, __LINE__);
        } else {
            *info = qib_ckout_info_t{};
        }
    } else {
        tbs_dbid_t view_dbid = 0;
        int r = db_view_find(f.dbh(), view, &view_dbid);
        // Runs only for a view the database knows. An unknown view and a missing checkout both
        // give DB_NOT_FOUND, so both end as not checked out.
        if (r == DB_OK) r = db_ckout_find(f.dbh(), branch, view_dbid, &got);
        if (r == DB_NOT_FOUND) got = 0;
        else if (r != DB_OK) return f.fail_db(r, __LINE__);
    }
    if (got != 0) {
        if ((st = f.end(__LINE__)) == TBS_STATUS_OK && ckout != nullptr) *ckout = got;
        return st;
    }
    // A quiet caller gets the not-found through the frame and no message; otherwise the message
    // below is printed and the status is TBS_ST_ERROR.
    if (quiet != 0) return f.quiet(DB_NOT_FOUND, __LINE__);
    char pname[pname_size] = "?";
    // The names in the message are best effort, so a failed lookup shows "?" and does not hide the
    // real error. The copy is needed because branch_get_pname empties its buffer on failure,
    // wiping the initial "?".
    if (branch_get_pname(qibh, branch, sizeof pname, pname) != TBS_STATUS_OK)
        std::strcpy(pname, "?");
    char view_id[view_id_size] = "?";
    if (utl_view_info_to_view_id(tag, host, path, view, sizeof view_id, view_id) != TBS_STATUS_OK)
        std::strcpy(view_id, "?");
    imsg_print(IMSG_ERROR, &branch_messages, msg_not_checked_out, pname, view_id);
    return f.fail(TBS_ST_ERROR, __LINE__);
}

tbs_status_t branch_get_ckout_ver(qibinfo* qibh, tbs_dbid_t branch, const tbs_uuid_t* view,
                                  tbs_dbid_t* ver) {
    if (ver == nullptr) {
        qib_info::called(BRANCH_SUBSYS, "branch_get_ckout_ver");
        return qib_query::bad_args(BRANCH_SUBSYS, "branch_get_ckout_ver", source, __LINE__,
                                   TBS_ST_ERROR);
    }
    *ver = 0;
    qib_ckout_info_t info{};
    // quiet is 1, so a branch without a checkout gives a status but no message, and *ver stays 0.
    // Tag, host and path serve only that message and can be null; a null view is refused inside.
    const tbs_status_t st =
        branch_get_ckout(qibh, branch, nullptr, nullptr, nullptr, view, 1, nullptr, &info);
    if (st == TBS_STATUS_OK) *ver = info.checkout;
    return st;
}

tbs_status_t branch_ok_to_uncheckout(qibinfo* qibh, tbs_dbid_t branch, const tbs_uuid_t* view,
                                     const char* tag, int, qib_ckout_info_t* info) {
    qib_info::read_frame f(qibh, BRANCH_SUBSYS, "branch_ok_to_uncheckout", source);
    if (view == nullptr || info == nullptr) {
        qib_info::called(BRANCH_SUBSYS, "branch_ok_to_uncheckout");
        return f.bad_args(__LINE__);
    }
    *info = qib_ckout_info_t{};
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(branch, qib_info::BRANCH, __LINE__)) != TBS_STATUS_OK) return st;
    qib_ckout_info_t got{};
    // The order is fixed, as the access check needs the checkout found by the first call. With
    // quiet at 0 that call prints the not-checked-out message itself. The record stays in got
    // until the frame has ended, so a refusal leaves *info empty.
    if ((st = branch_get_ckout(qibh, branch, tag, nullptr, nullptr, view, 0, nullptr, &got)) !=
            TBS_STATUS_OK ||
        (st = acc_check_uncheckout(qibh, got.checkout)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) == TBS_STATUS_OK) *info = got;
    return st;
}
