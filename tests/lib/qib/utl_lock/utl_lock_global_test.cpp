// Locks on global types: a local copy of a global type is stopped by the
// lock on the global type in its own qib, the caller's transaction
// suspended meanwhile and started again at its level; the local types
// whose global type was checked and passed skip the look-up until the
// outermost transaction ends; a local copy without its global type is an
// error except for a privileged caller.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/db_admin.h"
#include "db/db_obj.h"
#include "fixture/global_types.h"
#include "qib/acc.h"
#include "qib/caller.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/type.h"
#include "qib/utl.h"
#include "qib/utl_lock.h"
#include "tbs/status.h"

namespace {

constexpr qib_op_t OP_CHECKOUT = 10;

class GlobalLocks : public multi_qib::GlobalTypesTest {
protected:
    void SetUp() override {
        GlobalTypesTest::SetUp();
        locked_local = copy_of("shared", true);
        free_local = copy_of("open", false);
        orphan = qibs[0].b->brtype("orphan");
        set_info(0, orphan, TYPE_FLAG_LOCAL_COPY);
        open_handles();
        h = qibs[0].h;
    }
    tbs_status_t check(tbs_dbid_t local, std::string* out = nullptr, int limit = 0,
                       tbs_oid_t* oids = nullptr, int* count = nullptr, int privileged = 0) {
        acc_empty_lock_objs();
        EXPECT_EQ(acc_add_lock_obj(local), 0);
        qib_caller_t who = map_test::caller_of(4243, 4244, privileged);
        qib_caller_scope scope(&who);
        capture();
        const tbs_status_t st =
            acc_check_locks_genl(h, OP_CHECKOUT, &qib_caller_current()->whole, limit, oids, count);
        const std::string text = captured();
        if (out != nullptr) *out = text;
        return st;
    }

    tbs_dbid_t locked_local = 0, free_local = 0, orphan = 0;
    qibinfo* h = nullptr;
};

TEST_F(GlobalLocks, TheGlobalTypesLockStopsItsLocalCopy) {
    std::string out;
    EXPECT_EQ(check(locked_local, &out), ACC_ST_LOCKED);
    EXPECT_EQ(out, "noname: Error: Lock on global branch type \"shared\" (in QIB " +
                       std::string(map_get_any_qib_name(qibs[1].h)) + ") prevents operation \"" +
                       utl_op_to_long_str(OP_CHECKOUT) + "\".\n")
        << out;
    EXPECT_EQ(check(free_local, &out), 0);
    EXPECT_EQ(out, "");
    // Under a report limit: the local type's oid, quietly.
    tbs_oid_t oids[2]{};
    int count = -1;
    EXPECT_EQ(check(locked_local, &out, 2, oids, &count), ACC_ST_LOCKED);
    EXPECT_EQ(out, "");
    ASSERT_EQ(count, 1);
    tbs_oid_t want{};
    ASSERT_EQ(map_obj_get_oid(h, locked_local, &want), 0);
    EXPECT_EQ(std::memcmp(&oids[0], &want, sizeof want), 0);
    EXPECT_EQ(open_transactions(), 0);
}

TEST_F(GlobalLocks, TheCallersTransactionIsSuspendedAndPassedTypesAreCached) {
    db_handle* outer = nullptr;
    db_handle* inner = nullptr;
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &outer), 0);
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &inner), 0);
    ASSERT_EQ(map_set_half_trans_committed(h, 0), 0);
    EXPECT_EQ(check(free_local), 0);
    // Started again at its level, marked as committed on the way.
    int area = 0, intent = 0, level = 0, half = 0;
    ASSERT_EQ(map_get_curr_trans_info(h, &area, &intent, &level), 0);
    EXPECT_EQ(level, 2);
    EXPECT_EQ(map_db_trans_in_progress(h), 1);
    ASSERT_EQ(map_half_trans_committed(h, &half), 0);
    EXPECT_EQ(half, 1);
    EXPECT_EQ(open_transactions(), 1);
    // The passed type is remembered; one that blocks is not, so a later
    // check in the same transaction is stopped again.
    EXPECT_TRUE(acc_type_is_locked_checked(free_local));
    tbs_oid_t oids[2]{};
    int count = 0;
    EXPECT_EQ(check(locked_local, nullptr, 2, oids, &count), ACC_ST_LOCKED);
    EXPECT_FALSE(acc_type_is_locked_checked(locked_local));
    EXPECT_EQ(check(locked_local), ACC_ST_LOCKED);
    ASSERT_EQ(map_db_end_trans(h, &inner), 0);
    ASSERT_EQ(map_db_end_trans(h, &outer), 0);
    EXPECT_FALSE(acc_type_is_locked_checked(free_local));
    EXPECT_EQ(open_transactions(), 0);
}

TEST_F(GlobalLocks, ALocalCopyWithoutItsGlobalTypeFailsExceptForRoot) {
    EXPECT_EQ(check(orphan), TBS_ST_NOT_FOUND);
    EXPECT_EQ(open_transactions(), 0);
    EXPECT_EQ(check(orphan, nullptr, 0, nullptr, nullptr, 1), 0);
    EXPECT_EQ(open_transactions(), 0);
}

}  // namespace

BROKER_ENV_MAIN()
