// Changing an event of a branch whose type is a local copy of a global
// branch type: the lock on the global type, in the administrative qib,
// stops it as a lock on the type itself would.
#include <gtest/gtest.h>

#include <string>

#include "fixture/global_types.h"
#include "ks/credutl_sid.h"
#include "qib/acc.h"
#include "qib/caller.h"
#include "qib/map.h"
#include "qib/utl.h"
#include "qib/utl_lock.h"
#include "tbs/status.h"

namespace {

constexpr qib_op_t OP_CHEVENT = 44;

class AdminGlobal : public multi_qib::GlobalTypesTest {
protected:
    void SetUp() override {
        GlobalTypesTest::SetUp();
        const tbs_dbid_t locked_local = copy_of("frozen", true);
        const tbs_dbid_t free_local = copy_of("open", false);
        tbs_dbid_t main = 0;
        qibs[0].b->element(locked_local, 5, "f", 0, &main);
        frozen_event = qibs[0].b->event(main, 0, 1, 100, 0);
        qibs[0].b->element(free_local, 5, "g", 0, &main);
        open_event = qibs[0].b->event(main, 0, 1, 100, 0);
        open_handles();
        h = qibs[0].h;
        // The qib owner as the storage server would give it.
        h->owner_sid.user_sid = credutl_uid_to_sid(33);
        h->owner_sid.group_sid = credutl_gid_to_sid(33);
    }
    tbs_status_t chevent(tbs_dbid_t event, std::string* out) {
        qib_caller_t who = map_test::caller_of(0, 0, 1);
        qib_caller_scope scope(&who);
        capture();
        const tbs_status_t st = acc_check_chevent(h, event);
        *out = captured();
        return st;
    }

    tbs_dbid_t frozen_event = 0, open_event = 0;
    qibinfo* h = nullptr;
};

TEST_F(AdminGlobal, TheGlobalTypesLockStopsChangesOfEventsOnBranchesOfItsLocalCopy) {
    std::string out;
    EXPECT_EQ(chevent(frozen_event, &out), ACC_ST_LOCKED);
    EXPECT_EQ(out, "noname: Error: Lock on global branch type \"frozen\" (in QIB " +
                       std::string(map_get_any_qib_name(qibs[1].h)) + ") prevents operation \"" +
                       utl_op_to_long_str(OP_CHEVENT) + "\".\n");
    EXPECT_EQ(chevent(open_event, &out), 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(open_transactions(), 0);
}

}  // namespace

BROKER_ENV_MAIN()
