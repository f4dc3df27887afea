// Mastership of objects and branches, and the checkouts that block a
// change of a branch's mastership.
#include "qib/obj_master.h"

#include "common/query_frame.h"
#include "qib/branch.h"
#include "qib/elem.h"
#include "qib/map_cache.h"
#include "qib/ob.h"
#include "qib/ver.h"
#include "tbs/status.h"

namespace {

// Answers which replica masters an object, and whether checkouts stand in the way of changing a
// branch's mastership. The three queries share one path: refuse a null result pointer, trace the
// call and start a read transaction through begin, look things up, leave through f.fail on an
// error, and hand out the result once f.end has succeeded. Objects and versions without a master
// of their own lead on to their branch, and a branch to its type. A master of 0 stands for none
// recorded.
constexpr const char* source = "lib/qib/src/obj/obj_master.cpp";
constexpr int wk_this_replica = 21;

using qib_query::frame;

// Traces the call itself, because the queries check their arguments before begin has run.
tbs_status_t bad_args(const char* query, int line) {
    qib_query::called(OBJ_MASTER_SUBSYS, query);
    return qib_query::bad_args(OBJ_MASTER_SUBSYS, query, source, line, TBS_ST_ERROR);
}

// The recorded master, 0 when none is recorded.
tbs_status_t recorded(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t* master) {
    *master = 0;
    // A missing record is turned into success with 0, so callers test the value for "none" and
    // treat a bad status as a real failure.
    const tbs_status_t st = map_get_master(qibh, dbid, master);
    if (st == TBS_ST_NOT_FOUND) {
        *master = 0;
        return TBS_STATUS_OK;
    }
    return st;
}

// The entry trace and the query's read transaction.
tbs_status_t begin(frame& f, const char* query) {
    qib_query::called(OBJ_MASTER_SUBSYS, query);
    return f.start();
}

bool recorded_kind(qib_mtype_t m) {
    switch (m) {
    case 1: case 2: case 5: case 7: case 10: case 13: case 14: case 15: case 16: case 18:
    case 20: case 24:
        return true;
    default:
        return m >= 27 && m <= 44;
    }
}

}  // namespace

tbs_status_t obj_get_branch_master(qibinfo* qibh, tbs_dbid_t branch, int raw, tbs_dbid_t* master) {
    constexpr const char* q = "obj_get_branch_master";
    if (master == nullptr) return bad_args(q, __LINE__);
    frame f(qibh, OBJ_MASTER_SUBSYS, q, source);
    tbs_status_t st = begin(f, q);
    if (st != TBS_STATUS_OK) return st;
    tbs_dbid_t got = 0;
    if ((st = recorded(qibh, branch, &got)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // Without raw, a branch that has no master takes its type's. With none on the branch and 9 on
    // the type, raw 0 gives 9 and raw 1 gives 0; if the type has none either, the result is 0 with
    // success.
    if (got == 0 && !raw) {
        tbs_dbid_t type = 0;
        if ((st = map_obj_get_type(qibh, branch, &type)) != TBS_STATUS_OK ||
            (st = recorded(qibh, type, &got)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
    }
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *master = got;
    return TBS_STATUS_OK;
}

tbs_status_t obj_get_master(qibinfo* qibh, tbs_dbid_t dbid, int raw, tbs_dbid_t* master) {
    constexpr const char* q = "obj_get_master";
    if (master == nullptr) return bad_args(q, __LINE__);
    frame f(qibh, OBJ_MASTER_SUBSYS, q, source);
    tbs_status_t st = begin(f, q);
    if (st != TBS_STATUS_OK) return st;
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, dbid, &m)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    tbs_dbid_t got = 0;
    if (recorded_kind(m) && m != 17) {
        st = recorded(qibh, dbid, &got);
    } else if (m == 11) {
        // Opens a second frame while this one is still open; its failure comes back in st and ends
        // this frame below.
        st = obj_get_branch_master(qibh, dbid, raw, &got);
    } else if (m == 3 || m == 6 || m == 8) {
        // A version's checkout record decides first: its master is taken when set, or even as 0
        // when raw. No checkout, or one with master 0 and no raw, leads to the branch's master;
        // other errors fall through to the check of st.
        qib_ckout_info_t info{};
        st = ver_get_ckout_info(qibh, dbid, &info);
        if (st == TBS_STATUS_OK && (info.master != 0 || raw)) {
            got = info.master;
        } else if (st == TBS_STATUS_OK || st == TBS_ST_NOT_FOUND) {
            tbs_dbid_t branch = 0;
            st = ver_get_branch(qibh, dbid, &branch);
            if (st == TBS_STATUS_OK) st = obj_get_branch_master(qibh, branch, raw, &got);
        }
    } else {
        // Trigger types and the objects no replica masters: this replica.
        st = map_get_wk_obj(qibh, wk_this_replica, &got);
    }
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *master = got;
    return TBS_STATUS_OK;
}

tbs_status_t obj_branch_has_blocking_ckouts(qibinfo* qibh, tbs_dbid_t branch, int* flag) {
    constexpr const char* q = "obj_branch_has_blocking_ckouts";
    if (flag == nullptr) return bad_args(q, __LINE__);
    *flag = 0;
    frame f(qibh, OBJ_MASTER_SUBSYS, q, source);
    tbs_status_t st = begin(f, q);
    if (st != TBS_STATUS_OK) return st;
    // These argument checks run under tracing alone; otherwise the branch goes unchecked into the
    // lookup of its element.
    if (qib_query::tracing(OBJ_MASTER_SUBSYS, 1)) {
        if (branch == 0)
            return f.fail(qib_query::bad_args(OBJ_MASTER_SUBSYS, q, source, __LINE__,
                                              TBS_ST_ERROR),
                          __LINE__);
        qib_mtype_t m = 0;
        if ((st = map_obj_get_mtype(qibh, branch, &m)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        if (m != 11)
            return f.fail(qib_query::not_supported(OBJ_MASTER_SUBSYS, q, m, source, __LINE__),
                          __LINE__);
    }
    tbs_dbid_t elem = 0;
    if ((st = branch_get_elem(qibh, branch, &elem)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    qib_cursor_h_t cursor = nullptr;
    int found = 0;
    // A null cursor both starts the scan and marks its end, hence the test after the batch.
    do {
        qib_ckout_info_t recs[OBJ_CKOUT_BATCH];
        int n = 0;
        if ((st = elem_next_ckouts(qibh, elem, &cursor, OBJ_CKOUT_BATCH, recs, &n)) !=
            TBS_STATUS_OK)
            break;
        // Checkouts are listed for the whole element, so other branches must be filtered out. For
        // branch 50, a record with branch 50 and master 0 blocks, while branch 50 with master 7
        // does not. A hit does not stop the scan, which runs until the cursor is null.
        for (int i = 0; i < n; ++i)
            if (recs[i].branch == branch && recs[i].master == 0) found = 1;
    } while (cursor != nullptr);
    if (st != TBS_STATUS_OK) {
        // A failed batch can leave the cursor set, so it is closed before the frame fails.
        ob_cursor_close(qibh, &cursor);
        return f.fail(st, __LINE__);
    }
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *flag = found;
    return TBS_STATUS_OK;
}
