// One operation of the caller's run while a transaction is open on each of
// several qibs, then all committed or, on any failure, those not yet
// committed aborted.  Nothing makes the commits atomic across qibs: a write
// run that ends with some committed and some aborted says so.
#include <vector>

#include "ks/pfm.h"
#include "map/map_internal.h"
#include "ob_internal.h"
#include "qib/map_db.h"
#include "qib/ob.h"
#include "tbs/log.h"
#include "tbs/status.h"

using namespace ob_internal;

namespace {

enum trans_state : int { none = 0, started = 1, committed = 2, aborted = 3 };

struct run {
    qibinfo** qibhs;
    int n;
    int update;
    std::vector<int> state;    // per handle, a trans_state
    std::vector<int> counted;  // 1 while this run holds the handle's count up
};

// The clean-up of a failure (reset: of a raise, the counts put back to 0).
void clean_up(run& r, bool reset) {
    int done = 0;
    {
        map_internal::inhibit held;
        for (int i = 0; i < r.n; ++i) {
            qibinfo* q = r.qibhs[i];
            const auto at = static_cast<std::size_t>(i);
            if (r.state[at] == committed) ++done;
            if (r.state[at] == started) {
                db_handle* dbh = nullptr;
                map_get_dbh(q, 0, 0, &dbh);
                map_db_abort_trans(q, &dbh);
                r.state[at] = aborted;
            }
            if (r.counted[at] != 0) {
                map_db_update_trans_check(q, reset ? 0 : -1);
                r.counted[at] = 0;
            }
        }
    }
    if (r.update != 0 && done > 0 && done < r.n)
        tbs_log_int_error(OB_SUBSYS, &_ob_qib_msg_table, OB_MSG_TRANS_INCONSISTENT, __FILE__,
                          __LINE__, nullptr, r.n, done, r.n - done);
}

tbs_status_t start_all(run& r) {
    map_internal::inhibit held;
    for (int i = 0; i < r.n; ++i) {
        qibinfo* q = r.qibhs[i];
        const auto at = static_cast<std::size_t>(i);
        tbs_status_t st = map_db_update_trans_check(q, 1);
        if (st != TBS_STATUS_OK) return st;
        r.counted[at] = 1;
        db_handle* dbh = nullptr;
        if ((st = map_db_start_trans(q, 1, r.update != 0 ? 2 : 1, &dbh)) != TBS_STATUS_OK)
            return st;
        r.state[at] = started;
    }
    return TBS_STATUS_OK;
}

tbs_status_t commit_all(run& r) {
    map_internal::inhibit held;
    for (int i = 0; i < r.n; ++i) {
        qibinfo* q = r.qibhs[i];
        const auto at = static_cast<std::size_t>(i);
        map_db_update_trans_check(q, -1);
        r.counted[at] = 0;
        // A level the operation ended itself has nothing to commit: the
        // handle layer's "no transaction" internal error and 1001.
        db_handle* dbh = nullptr;
        tbs_status_t st = map_get_dbh(q, 0, q->level > 0 ? 0 : 1, &dbh);
        if (st != TBS_STATUS_OK) return st;
        if (dbh == nullptr) return TBS_ST_ERROR;
        if ((st = map_db_end_trans(q, &dbh)) != TBS_STATUS_OK) return st;
        r.state[at] = committed;
    }
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t ob_trans(qibinfo** qibhs, int count, int update, ob_trans_op_t op, void* data) {
    called("ob_trans");
    if (count < 0 || (count > 0 && qibhs == nullptr) || op == nullptr)
        return qib_query::bad_args(OB_SUBSYS, "ob_trans", __FILE__, __LINE__, TBS_ST_ERROR);
    run r{qibhs, count, update, {}, {}};
    {
        map_internal::inhibit held;
        r.state.assign(static_cast<std::size_t>(count), none);
        r.counted.assign(static_cast<std::size_t>(count), 0);
    }
    tbs_status_t st = TBS_STATUS_OK;
    PFM_TRY {
        if ((st = start_all(r)) == TBS_STATUS_OK && (st = op(data)) == TBS_STATUS_OK)
            st = commit_all(r);
        if (st != TBS_STATUS_OK) clean_up(r, false);
    }
    PFM_CATCH(raised) {
        clean_up(r, true);
        pfm_raise(raised);
        pfm_enable();
        st = TBS_ST_ERROR;
    }
    PFM_END;
    return st;
}
