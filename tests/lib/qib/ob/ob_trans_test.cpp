// Transactions over several qibs: all committed, all aborted, a mixed
// outcome reported, the counters back after a normal return and at 0 after
// a raise.
#include <gtest/gtest.h>

#include <functional>

#include "broker_env.h"
#include "fixture/multi_qib.h"
#include "ks/pfm.h"
#include "qib/handle.h"
#include "qib/map_db.h"
#include "qib/ob.h"
#include "tbs/status.h"

namespace {

using multi_qib::log;

// ob_trans takes a plain function pointer and an untyped word, which cannot carry a capturing
// lambda. The lambda travels in this struct behind the word, and the struct must outlive the call.
struct op_state {
    std::function<tbs_status_t()> body;
    int calls = 0;
};

// The call is counted before the body runs, so a body that raises is counted too. An empty body
// stands for an operation that succeeds.
tbs_status_t run_op(void* word) {
    auto* s = static_cast<op_state*>(word);
    ++s->calls;
    return s->body ? s->body() : TBS_STATUS_OK;
}

class ObTrans : public multi_qib::MultiQibTest {
protected:
    void SetUp() override {
        MultiQibTest::SetUp();
        make_qibs(3);
        open_handles();
        // The handles are copied into a plain array because ob_trans wants an array and a count.
        // The array has three places, so make_qibs() must not be given more than 3 without
        // enlarging it.
        for (const auto& o : qibs) hs[n++] = o.h;
    }
    void expect_counters(int value) {
        for (int i = 0; i < n; ++i) EXPECT_EQ(hs[i]->explicit_count, value) << i;
    }
    qibinfo* hs[3] = {};
    int n = 0;
};

TEST_F(ObTrans, NoHandlesRunsTheOperationWithoutTransactions) {
    op_state s;
    s.body = [&] {
        EXPECT_EQ(open_transactions(), 0);
        return TBS_ST_NOT_FOUND;
    };
    // With a count of 0 the null array is not an error, and the operation's own status comes back
    // unchanged.
    EXPECT_EQ(ob_trans(nullptr, 0, 1, run_op, &s), TBS_ST_NOT_FOUND);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(log.starts, 0);
}

TEST_F(ObTrans, EveryHandleOpenDuringTheOperationThenCommitted) {
    for (int update : {0, 1}) {
        SCOPED_TRACE(update);
        // The log outlives each pass, so it is cleared to keep the first pass out of the second
        // one's counts.
        log.starts = log.ends = log.aborts = 0;
        op_state s;
        s.body = [&] {
            EXPECT_EQ(open_transactions(), 3);
            expect_counters(1);
            for (int i = 0; i < n; ++i)
                EXPECT_EQ(map_db_write_trans_in_progress(hs[i]) != 0, update != 0);
            // A public entry's check on return leaves the outer level alone.
            EXPECT_EQ(map_db_abort_if_trans(hs[1]), TBS_STATUS_OK);
            EXPECT_EQ(map_db_trans_in_progress(hs[1]) != 0, true);
            return TBS_STATUS_OK;
        };
        capture();
        EXPECT_EQ(ob_trans(hs, n, update, run_op, &s), TBS_STATUS_OK);
        EXPECT_EQ(captured().find("Error"), std::string::npos);
        EXPECT_EQ(open_transactions(), 0);
        expect_counters(0);
        EXPECT_EQ(log.aborts, 0);
    }
}

TEST_F(ObTrans, FailingOperationAbortsAllWithoutAReport) {
    op_state s;
    s.body = [] { return TBS_ST_EINVAL; };
    capture();
    EXPECT_EQ(ob_trans(hs, n, 1, run_op, &s), TBS_ST_EINVAL);
    EXPECT_EQ(captured().find("Error"), std::string::npos);
    EXPECT_EQ(error_log().find("not completed consistently"), std::string::npos);
    EXPECT_EQ(open_transactions(), 0);
    // No commit was even tried. The outcome is the same in all three qibs, so there is nothing
    // inconsistent to report.
    EXPECT_EQ(log.ends, 0);
    expect_counters(0);
}

TEST_F(ObTrans, SecondCommitFailingIsReportedAsMixed) {
    op_state s;
    // The first commit is final by the time the second fails. The failed one and the third, which
    // can still be aborted, make up the other two: 1 committed + 2 aborted = 3.
    log.fail_end = 2;
    capture();
    const tbs_status_t st = ob_trans(hs, n, 1, run_op, &s);
    EXPECT_NE(st, TBS_STATUS_OK);
    EXPECT_NE(st, TBS_ST_ERROR);  // the commit's own status
    (void)captured();
    EXPECT_NE(error_log().find("Transaction on 3 QIB(s) was not completed consistently (1 QIB(s) "
                               "committed, 2 QIB(s) aborted)."),
              std::string::npos)
        << error_log();
    EXPECT_EQ(open_transactions(), 0);
    expect_counters(0);
}

TEST_F(ObTrans, ReadRunFailingPartWayIsSilent) {
    op_state s;
    // A read transaction ends in the database only where the handle opened
    // one; make the second handle's commit fail whichever number it has.
    log.fail_end = 1;
    capture();
    (void)ob_trans(hs, n, 0, run_op, &s);
    (void)captured();
    // A read run changes no data, so an uneven end cannot leave the qibs disagreeing and no report
    // is wanted.
    EXPECT_EQ(error_log().find("not completed consistently"), std::string::npos);
    EXPECT_EQ(open_transactions(), 0);
    expect_counters(0);
}

TEST_F(ObTrans, OperationEndingATransactionItselfFailsItsCommit) {
    op_state s;
    // The body returns the status of its own call, so ob_trans goes on to commit. Only at hs[1]
    // does it find the transaction gone, when hs[0] can no longer be taken back.
    s.body = [&] {
        int levels = 0;
        return map_really_end_trans(hs[1], &levels);
    };
    capture();
    EXPECT_EQ(ob_trans(hs, n, 1, run_op, &s), TBS_ST_ERROR);
    (void)captured();
    // The first committed before the second was found without one.
    EXPECT_NE(error_log().find("(1 QIB(s) committed, 2 QIB(s) aborted)"), std::string::npos);
    EXPECT_EQ(open_transactions(), 0);
    expect_counters(0);
}

TEST_F(ObTrans, RaiseFromTheOperationCleansUpAndPassesOn) {
    // A counter the caller raised before is reset to 0 by a raise.
    ASSERT_EQ(map_db_update_trans_check(hs[0], 1), TBS_STATUS_OK);
    op_state s;
    // The raise leaves run_op without a return value, so the transactions have to be aborted on
    // the way out, before the status reaches the handler below.
    s.body = []() -> tbs_status_t {
        pfm_raise(TBS_ST_EINVAL);
        return TBS_STATUS_OK;
    };
    int caught = 0;
    PFM_TRY {
        ob_trans(hs, n, 1, run_op, &s);
    }
    PFM_CATCH(status) {
        caught = status;
        pfm_enable();
    }
    PFM_END;
    EXPECT_EQ(caught, TBS_ST_EINVAL);
    EXPECT_EQ(open_transactions(), 0);
    expect_counters(0);
}

TEST_F(ObTrans, BadHandleStopsBeforeTheOperation) {
    // The good handle comes first, so the null one is met with a valid handle already in the list.
    // That handle must still end with no transaction and a counter of 0.
    qibinfo* bad[2] = {hs[0], nullptr};
    op_state s;
    capture();
    EXPECT_EQ(ob_trans(bad, 2, 1, run_op, &s), TBS_ST_ERROR);
    (void)captured();
    EXPECT_EQ(s.calls, 0);
    EXPECT_EQ(open_transactions(), 0);
    EXPECT_EQ(hs[0]->explicit_count, 0);
}

}  // namespace

BROKER_ENV_MAIN()
