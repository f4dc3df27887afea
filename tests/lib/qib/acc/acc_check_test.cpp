// The operation checks on a real qib, with the lock-object list and the
// lock and mastership checks stood in (acc_lock_fakes.h): which objects
// each check masters and collects, in order, under which operation, and
// which callers each lets through, with the statuses and refusal lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "acc/acc_lock_fakes.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "ks/credutl_sid.h"
#include "ob/ob_fixture.h"
#include "qib/acc.h"
#include "qib/caller.h"
#include "qib/handle.h"
#include "tbs/status.h"

namespace {

using namespace ob_test;
using acc_fakes::entry;

constexpr int owner_uid = 11, owner_gid = 12;    // the objects' owner and group
constexpr int eowner_uid = 21, egroup_gid = 22;  // the element's
constexpr int qowner_uid = 31, qowner_gid = 32;  // the qib's owner
constexpr int other_uid = 41, other_gid = 42;

// The callers of the tables, by name.
struct who {
    const char* name;
    int uid, gid, extra_gid, privileged;
};
constexpr who root{"root", 0, 0, -1, 1};
constexpr who qowner{"qib owner", qowner_uid, qowner_gid, -1, 0};
constexpr who oowner{"object owner", owner_uid, other_gid, -1, 0};
constexpr who eowner{"element owner", eowner_uid, other_gid, -1, 0};
constexpr who egroup{"element group member", other_uid, other_gid, egroup_gid, 0};
constexpr who ogroup{"object group member", other_uid, other_gid, owner_gid, 0};
constexpr who other{"other user", other_uid, other_gid, -1, 0};
constexpr who claimant{"uid 0 claimed", 0, 0, -1, 0};

class AccCheck : public QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        acc_fakes::reset();
        unsetenv("TOVIN_ACL_RECOVERY_MODE");
    }
    void TearDown() override {
        acc_fakes::reset();
        QibTest::TearDown();
    }
    // Owner and group of the qib set on the handle (after open_handle).
    void own_qib() {
        h->owner_sid.user_sid = credutl_uid_to_sid(qowner_uid);
        h->owner_sid.group_sid = credutl_gid_to_sid(qowner_gid);
    }
    // A pool of the kind.
    tbs_dbid_t make_pool(const char* name, int kind) {
        const tbs_dbid_t d = make(12, name);
        EXPECT_EQ(q->update([&](auto) {
                      qib_pool_info_t info{};
                      info.kind = static_cast<qib_poolkind_t>(kind);
                      info.text = const_cast<char*>("");
                      return db_pool_set_info(q->h, d, &info);
                  }),
                  DB_OK);
        return d;
    }
    // The check as the caller; its printed lines in *out when asked.
    template <class F>
    tbs_status_t as(const who& w, F check, std::string* out = nullptr) {
        qib_caller_t rec = map_test::caller_of(w.uid, w.gid, w.privileged, 1);
        if (w.extra_gid >= 0) {
            rec.whole.groups = static_cast<credutl_sid_t*>(std::malloc(sizeof(credutl_sid_t)));
            rec.whole.groups[0] = credutl_gid_to_sid(w.extra_gid);
            rec.whole.count = 1;
        }
        qib_caller_scope scope(&rec);
        if (out != nullptr) capture();
        const tbs_status_t st = check();
        if (out != nullptr) *out = captured();
        return st;
    }
};

TEST_P(AccCheck, PoolDataIsStoppedByLocksOnly) {
    const tbs_dbid_t src = make_pool("src", 1);
    const tbs_dbid_t ct = make_pool("ct", 3);
    open_handle();
    own_qib();
    // Any caller passes; nothing is mastered, no class is asked.
    EXPECT_EQ(as(other, [&] { return acc_check_modpool_data(h, src); }), 0);
    EXPECT_EQ(acc_fakes::locks_op, 0);
    EXPECT_EQ(acc_fakes::locks_list, (std::vector<entry>{{'c', src, 0, 0}}));
    EXPECT_TRUE(acc_fakes::mastered_asked.empty());
    // A cleartext pool is listed alone, without the qib object.
    EXPECT_EQ(as(other, [&] { return acc_check_modpool_data(h, ct); }), 0);
    EXPECT_EQ(acc_fakes::locks_list, (std::vector<entry>{{'a', ct, 0, 0}}));
    // The qib locked: a source pool is stopped, a cleartext pool is not,
    // unless the cleartext pool itself is locked.
    acc_fakes::locked = {0};
    EXPECT_EQ(as(other, [&] { return acc_check_modpool_data(h, src); }), 1040);
    EXPECT_EQ(as(other, [&] { return acc_check_modpool_data(h, ct); }), 0);
    acc_fakes::locked = {ct};
    EXPECT_EQ(as(root, [&] { return acc_check_modpool_data(h, ct); }), 1040);
    // Not a pool: the kind's look-up fails and nothing is checked.
    acc_fakes::locks_calls = 0;
    EXPECT_NE(as(root, [&] { return acc_check_modpool_data(h, repository); }), 0);
    EXPECT_EQ(acc_fakes::locks_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Schemas, AccCheck,
                         ::testing::Values(level{DB_SCHEMA_80, 8}, level{DB_SCHEMA_80, 7}),
                         level_name);

}  // namespace

BROKER_ENV_MAIN()
