// Transactions over several qibs.  Each handle's update-transaction counter
// is raised while its transaction is open, so that public entries the
// operation calls on it leave the outer transaction alone.  The bookkeeping
// of one handle (counter, start, commit, abort) runs with raises inhibited,
// so that an asynchronous stop lands between handles, never inside one.
#include "qib/ob_trans.h"

#include <vector>

#include "ks/pfm.h"
#include "ob_internal.h"
#include "qib/map_db.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

enum trans_state : int { NONE = 0, STARTED = 1, COMMITTED = 2, ABORTED = 3 };

class inhibited {
public:
    inhibited() { pfm_inhibit(); }
    ~inhibited() { pfm_enable(); }
    inhibited(const inhibited&) = delete;
    inhibited& operator=(const inhibited&) = delete;
};

struct run {
    qibinfo* const* qibhs;
    int n;
    int update;
    std::vector<int> state;    // trans_state per handle
    std::vector<int> counted;  // 1 while the handle's counter is raised

    // Aborts what is started, puts the counters back (lowered, or reset to
    // 0 after a raise) and reports a mixed outcome of a write run.
    void clean_up(bool raised) {
        int committed = 0;
        {
            inhibited held;
            for (int i = 0; i < n; ++i) {
                if (state[i] == COMMITTED) ++committed;
                if (state[i] == STARTED) {
                    db_handle* dbh = nullptr;
                    map_get_dbh(qibhs[i], 0, 0, &dbh);
                    map_db_abort_trans(qibhs[i], &dbh);
                    state[i] = ABORTED;
                }
                if (counted[i] != 0) {
                    map_db_update_trans_check(qibhs[i], raised ? 0 : -1);
                    counted[i] = 0;
                }
            }
        }
        if (update != 0 && committed > 0 && committed < n)
            tbs_log_int_error(OB_SUBSYS, &_ob_qib_msg_table, OB_MSG_TRANS_INCONSISTENT,
                              __FILE__, __LINE__, nullptr, n, committed, n - committed);
    }

    tbs_status_t body(ob_trans_op_t op, void* word) {
        tbs_status_t st = TBS_STATUS_OK;
        {
            inhibited held;
            for (int i = 0; i < n && st == TBS_STATUS_OK; ++i) {
                if ((st = map_db_update_trans_check(qibhs[i], 1)) != TBS_STATUS_OK) break;
                counted[i] = 1;
                db_handle* dbh = nullptr;
                if ((st = map_db_start_trans(qibhs[i], DB_AREA_OBJECTS, update != 0 ? 2 : 1,
                                             &dbh)) != TBS_STATUS_OK)
                    break;
                state[i] = STARTED;
            }
        }
        if (st != TBS_STATUS_OK) return st;
        if ((st = op(word)) != TBS_STATUS_OK) return st;
        inhibited held;
        for (int i = 0; i < n; ++i) {
            map_db_update_trans_check(qibhs[i], -1);
            counted[i] = 0;
            db_handle* dbh = nullptr;
            // 1001 when the operation ended this transaction itself.
            if ((st = map_get_dbh(qibhs[i], 0, 1, &dbh)) != TBS_STATUS_OK) return st;
            if ((st = map_db_end_trans(qibhs[i], &dbh)) != TBS_STATUS_OK) return st;
            state[i] = COMMITTED;
        }
        return TBS_STATUS_OK;
    }
};

}  // namespace

tbs_status_t ob_trans(qibinfo* const* qibhs, int n, int update, ob_trans_op_t op, void* word) {
    ob_internal::called("ob_trans");
    if (n < 0 || (n > 0 && qibhs == nullptr) || op == nullptr)
        return qib_query::bad_args(OB_SUBSYS, "ob_trans", __FILE__, __LINE__, TBS_ST_EINVAL);
    run r{qibhs, n, update, std::vector<int>(n, NONE), std::vector<int>(n, 0)};
    tbs_status_t st = TBS_STATUS_OK;
    PFM_TRY {
        st = r.body(op, word);
        if (st != TBS_STATUS_OK) r.clean_up(false);
    }
    PFM_CATCH(status) {
        r.clean_up(true);
        pfm_raise(status);
    }
    PFM_END;
    return st;
}
