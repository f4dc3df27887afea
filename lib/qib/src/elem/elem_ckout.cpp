// Checkouts of an element by view: the view's checkout of the element, and
// the branch a view has checked out.  Only checkouts mastered by this
// replica (well-known object 21) count as the view's.
#include <cstring>

#include "common/info_frame.h"
#include "db/db_admin.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "elem_internal.h"
#include "ks/imsg.h"
#include "qib/elem.h"
#include "qib/map_cache.h"
#include "qib/acc.h"
#include "qib/branch.h"
#include "qib/map_db.h"
#include "qib/type.h"
#include "qib/ver.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "tbs/uuid.h"

namespace {

// Answers questions about an element's checkouts and branches: which checkout a view holds, which
// branch it has out, whether a sub-branch is the one expected at a version, and whether a new
// branch may be made. Both checkout look-ups send the records through each_ckout and judge them in
// a callback, whose failure ends the walk. Public functions test their pointers, enter a read
// frame, check or resolve the objects and, on success, end the frame. The first three hand out a
// result only after that end succeeds, while elem_ok_to_create_branch hands out the branch that
// stands in the way.
constexpr const char* source = "lib/qib/src/elem/elem_ckout.cpp";
constexpr int wk_this_replica = 21;
constexpr int ckout_batch = 4;

// Logs the caller's line and returns the error status, so that a broken expectation can be
// reported and returned in one expression.
tbs_status_t unexpected(int line) {
    tbs_log_int_error(ELEM_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, source, line,
                      nullptr);
    return TBS_ST_ERROR;
}

// Walks the element's checkouts (in the view, 0: every view), each(record,
// master, &stop); a failure closes the open cursor token.
template <class Each>
tbs_status_t each_ckout(qib_info::read_frame& f, tbs_dbid_t elem, tbs_dbid_t view, Each&& each) {
    // Zero both starts the walk and marks its end; any other value is an open cursor that must be
    // closed before leaving early.
    std::uint32_t token = 0;
    tbs_status_t st = TBS_STATUS_OK;
    // Used for an early stop as well as for errors, since both can leave the cursor open. A
    // failing close replaces the status passed in, even a successful one.
    const auto failed = [&](tbs_status_t status) {
        if (token != 0 && db_cursor_close(f.dbh(), &token) != DB_OK) return unexpected(__LINE__);
        return status;
    };
    // The entries are handled before the token is tested, so those that arrive together with a
    // zero token still count. With batches of 4, nine checkouts need at least three calls.
    do {
        tbs_dbid_t batch[ckout_batch];
        int n = 0;
        const int r = db_next_ckouts(f.dbh(), elem, view, &token, ckout_batch, batch, &n);
        if (r != DB_OK)
            return failed(map_db_report_error_trace(f.qibh(), r, ELEM_SUBSYS, source, __LINE__));
        for (int i = 0; i < n; ++i) {
            qib_ckout_info_t info{};
            tbs_dbid_t master = 0;
            // The master is derived from the record just read, so the two calls must stay in this
            // order. Both run before the callback, which therefore never sees a half-filled
            // record.
            if ((st = ver_ckout_get_info(f.qibh(), batch[i], &info)) != TBS_STATUS_OK ||
                (st = ver_ckout_get_master(f.qibh(), &info, &master)) != TBS_STATUS_OK)
                return failed(st);
            bool stop = false;
            if ((st = each(info, master, &stop)) != TBS_STATUS_OK) return failed(st);
            if (stop) return failed(TBS_STATUS_OK);
        }
    } while (token != 0);
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t elem_get_ckout(qibinfo* qibh, tbs_dbid_t elem, const tbs_uuid_t* view,
                            qib_ckout_info_t* info) {
    qib_info::read_frame f(qibh, ELEM_SUBSYS, "elem_get_ckout", source);
    if (view == nullptr || info == nullptr) {
        qib_info::called(ELEM_SUBSYS, "elem_get_ckout");
        return f.bad_args(__LINE__);
    }
    *info = qib_ckout_info_t{};
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(elem, qib_info::ELEMENT, __LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t view_dbid = 0;
    // The walk filters by view dbid, so the uuid is resolved first. A view that cannot be found
    // leaves through f.quiet, as does an element without a matching checkout.
    int r = db_view_find(f.dbh(), view, &view_dbid);
    if (r != DB_OK) return f.quiet(r, __LINE__);
    tbs_dbid_t here = 0;
    if ((st = map_get_wk_obj(qibh, wk_this_replica, &here)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    qib_ckout_info_t found{};
    int count = 0;
    // The callback never asks to stop: the walk has to reach the end to prove that the match is
    // the only one. A second checkout mastered here breaks the one-per-view rule and is logged as
    // an internal error rather than resolved by choosing one.
    st = each_ckout(f, elem, view_dbid, [&](const qib_ckout_info_t& c, tbs_dbid_t master, bool*) {
        if (master != here) return TBS_STATUS_OK;
        if (++count > 1) return unexpected(__LINE__);
        found = c;
        return TBS_STATUS_OK;
    });
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if (count == 0) return f.quiet(DB_NOT_FOUND, __LINE__);
    if ((st = f.end(__LINE__)) == TBS_STATUS_OK) *info = found;
    return st;
}

// Finds the branch by comparing the view uuid stored in each checkout record, so the view itself
// is not looked up in the database. Host and path serve the messages and the search for a replaced
// view; they never select the branch returned.
tbs_status_t elem_get_ckout_branch(qibinfo* qibh, tbs_dbid_t elem, const char* host,
                                   const char* path, const tbs_uuid_t* view, int quiet,
                                   tbs_dbid_t* branch) {
    qib_info::read_frame f(qibh, ELEM_SUBSYS, "elem_get_ckout_branch", source);
    if (view == nullptr || branch == nullptr) {
        qib_info::called(ELEM_SUBSYS, "elem_get_ckout_branch");
        return f.bad_args(__LINE__);
    }
    *branch = 0;
    // Null becomes an empty string because strcmp and the message formats below need real strings.
    const char* h = host != nullptr ? host : "";
    const char* p = path != nullptr ? path : "";
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(elem, qib_info::ELEMENT, __LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t here = 0;
    if ((st = map_get_wk_obj(qibh, wk_this_replica, &here)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    tbs_dbid_t got = 0;
    bool replaced = false;
    tbs_uuid_t old_uuid{};
    // View 0 walks the checkouts of every view, which lets one pass look for the wanted uuid and
    // also for another view recorded under the same host and path.
    st = each_ckout(f, elem, 0, [&](const qib_ckout_info_t& c, tbs_dbid_t master, bool*) {
        if (master == here && tbs_uuid_eq(&c.view_uuid, view) != 0) {
            // A nonzero got doubles as the "already found" mark. The message for a second match is
            // printed whatever quiet says.
            if (got != 0) {
                imsg_print(IMSG_ERROR, &_elem_qib_msg_table, ELEM_MSG_TWO_CKOUTS_IN_VIEW, h, p);
                return TBS_ST_ERROR;
            }
            got = c.branch;
        } else if (quiet == 0 && !replaced && master != here &&
                   std::strcmp(c.view_host, h) == 0 && std::strcmp(c.view_path, p) == 0) {
            // Only the first such record is kept, so the message names one uuid even if several
            // match.
            replaced = true;
            old_uuid = c.view_uuid;
        }
        return TBS_STATUS_OK;
    });
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // A branch that was found wins over a replaced view noted during the same walk; that note
    // matters only for choosing the message below.
    if (got != 0) {
        if ((st = f.end(__LINE__)) == TBS_STATUS_OK) *branch = got;
        return st;
    }
    if (quiet != 0) return f.quiet(DB_NOT_FOUND, __LINE__);
    if (replaced) {
        char text[TBS_UUID_STR_SIZE];
        imsg_print(IMSG_ERROR, &_elem_qib_msg_table, ELEM_MSG_VIEW_REPLACED, h, p,
                   tbs_uuid_to_str(&old_uuid, text));
    } else {
        imsg_print(IMSG_ERROR, &_elem_qib_msg_table, ELEM_MSG_NO_CKOUT_IN_VIEW, h, p);
    }
    return f.fail(TBS_ST_ERROR, __LINE__);
}

// Sets the flag to 1 only if the version's branch has a sub-branch of the given type, that
// sub-branch has the given oid, and it sprouts from this very version. If sub-branch 20 has
// predecessor version 7, asking about version 8 on the same parent gives 0 even when the oid
// matches.
tbs_status_t elem_chk_pending_branch(qibinfo* qibh, tbs_dbid_t, tbs_dbid_t ver, tbs_dbid_t brtype,
                                     const tbs_oid_t* branch_oid, int* flag) {
    qib_info::read_frame f(qibh, ELEM_SUBSYS, "elem_chk_pending_branch", source);
    if (flag == nullptr || branch_oid == nullptr) {
        qib_info::called(ELEM_SUBSYS, "elem_chk_pending_branch");
        return f.bad_args(__LINE__);
    }
    *flag = 0;
    if (ver == 0) return TBS_ST_ERROR;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    tbs_dbid_t parent = 0, sub = 0, pred = 0;
    if ((st = map_ver_get_branch(qibh, ver, &parent)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    int r = db_branch_lookup_sub_branch(f.dbh(), parent, brtype, &sub);
    // Having no such sub-branch is a normal answer: the call succeeds and the flag stays 0.
    if (r == DB_NOT_FOUND) return f.end(__LINE__);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    if ((r = db_branch_get_pred_ver(f.dbh(), sub, &pred)) != DB_OK) return f.fail_db(r, __LINE__);
    tbs_oid_t oid{};
    if ((st = map_obj_get_oid(qibh, sub, &oid)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *flag = tbs_oid_eq(&oid, branch_oid) != 0 && pred == ver ? 1 : 0;
    return TBS_STATUS_OK;
}

namespace {

constexpr int wk_lost_found = 17;
constexpr qib_occurs_t occurs_once_per_element = 1;

// A name or path name for a message: "?" when it cannot be read.
void name_of(qibinfo* qibh, tbs_dbid_t obj, bool path, int size, char* buf) {
    // The caller's buffer must hold at least two bytes, for the "?" and its terminator.
    const tbs_status_t st =
        path ? branch_get_pname(qibh, obj, size, buf) : map_obj_get_name(qibh, obj, size, buf);
    if (st != TBS_STATUS_OK) std::strcpy(buf, "?");
}

}  // namespace

// Runs the checks in order: lost+found element, access, one branch of the type per element, then
// one sub-branch of the type per parent branch. With ver 0 the first and last are skipped. The
// branch pointer may be null; otherwise it receives the existing branch that blocks the creation,
// or 0 if none does.
tbs_status_t elem_ok_to_create_branch(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t ver,
                                      tbs_dbid_t brtype, int check_access, int quiet,
                                      int skip_master, tbs_dbid_t* branch) {
    qib_info::read_frame f(qibh, ELEM_SUBSYS, "elem_ok_to_create_branch", source);
    if (branch != nullptr) *branch = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(elem, qib_info::ELEMENT, __LINE__)) != TBS_STATUS_OK) return st;
    if (ver != 0) {
        tbs_dbid_t lost_found = 0;
        // A missing lost+found object is tolerated, since then the element cannot be it; other
        // failures end the call.
        if ((st = map_get_wk_obj(qibh, wk_lost_found, &lost_found)) != TBS_STATUS_OK &&
            st != TBS_ST_NOT_FOUND)
            return f.fail(st, __LINE__);
        if (st == TBS_STATUS_OK && lost_found == elem) {
            imsg_print(IMSG_ERROR, &_elem_qib_msg_table, ELEM_MSG_LOST_FOUND_BRANCH);
            return f.fail(TBS_ST_ERROR, __LINE__);
        }
    }
    if (check_access != 0 &&
        (st = acc_check_mkbranch(qibh, elem, brtype, skip_master)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    qib_occurs_t occurs = 0;
    if ((st = type_get_occurs(qibh, brtype, &occurs)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    char type_name[BRANCH_COMPONENT_SIZE];
    char pname[BRANCH_PNAME_SIZE];
    // The blocking branch is handed out before quiet is looked at, so quiet callers learn it too.
    // The named argument is the branch whose pathname goes into the message: the found branch for
    // the type rule, the parent for the sub-branch rule.
    const auto exists = [&](tbs_dbid_t found, int index, tbs_dbid_t named) {
        if (branch != nullptr) *branch = found;
        if (quiet != 0) return f.quiet(DB_NOT_FOUND, __LINE__);
        name_of(qibh, brtype, false, sizeof type_name, type_name);
        name_of(qibh, named, true, sizeof pname, pname);
        // The two texts take their arguments in opposite order, type first here and pathname first
        // in the other.
        if (index == ELEM_MSG_HAS_BRANCH_OF_TYPE)
            imsg_print(IMSG_ERROR, &_elem_qib_msg_table, index, type_name, pname);
        else
            imsg_print(IMSG_ERROR, &_elem_qib_msg_table, index, pname, type_name);
        return f.fail(TBS_ST_ERROR, __LINE__);
    };
    if (occurs == occurs_once_per_element) {
        std::uint32_t token = 0;
        tbs_dbid_t found = 0;
        int n = 0;
        // One entry is enough to prove that the type is in use, so the limit is 1 and the cursor
        // may still be open afterwards.
        int r = db_branch_next_named_branches(f.dbh(), brtype, elem, &token, 1, &found, &n);
        // A close failure is reported only if the scan itself succeeded; otherwise the scan's own
        // error, tested next, is the one returned.
        if (token != 0 && db_cursor_close(f.dbh(), &token) != DB_OK && r == DB_OK)
            return f.fail(unexpected(__LINE__), __LINE__);
        if (r != DB_OK) return f.fail_db(r, __LINE__);
        if (n > 0) return exists(found, ELEM_MSG_HAS_BRANCH_OF_TYPE, found);
    }
    if (ver != 0) {
        tbs_dbid_t parent = 0, sub = 0;
        if ((st = map_ver_get_branch(qibh, ver, &parent)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        const int r = db_branch_lookup_sub_branch(f.dbh(), parent, brtype, &sub);
        if (r == DB_OK) return exists(sub, ELEM_MSG_HAS_SUB_BRANCH, parent);
        if (r != DB_NOT_FOUND) return f.fail_db(r, __LINE__);
    }
    return f.end(__LINE__);
}
