// Branch-type checks over registered qibs: one branch read for the
// existence test with no cursor left, the guard found through the guard
// hyperlinks, and removal refused only for a guard in a qib of kind 2.
#include <gtest/gtest.h>

#include "broker_env.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "fixture/multi_qib.h"
#include "qib/brtype.h"
#include "qib/map_db.h"
#include "tbs/status.h"

namespace {

// The tests set this flag on the branch types soft and hard but not on open, whose lookup then
// leaves its outputs alone.
constexpr std::uint32_t guard_flag = 0x2000;
// The repository object's flags of qib kinds 1 and 2.
constexpr std::uint32_t kind1 = 0x20000, kind2 = 0x20000 | 0x100000;

// Branch types live in qib 0, and guards may sit in any of the three qibs. guard_type[i] is the
// guard hyperlink type of qib i, so it must stay in step with qibs.
class Brtype : public multi_qib::MultiQibTest {
protected:
    void SetUp() override {
        MultiQibTest::SetUp();
        make_qibs(3);
        for (auto& o : qibs) guard_type.push_back(o.b->type(16, "guard"));
        // Only qib 0 gets the well-known entry, as it holds the branch types being looked up.
        qibs[0].b->well_known(BRTYPE_WK_GUARD_HLTYPE, guard_type[0]);
    }
    void set_info(int i, tbs_dbid_t obj, std::uint32_t flags) {
        ASSERT_EQ(qibs[i].q->update([&](auto) { return db_obj_set_info(qibs[i].q->h, obj, flags); }),
                  DB_OK);
    }
    void set_kind(int i, std::uint32_t flags) {
        // The repository object is looked up in one transaction and its flags are set in a second
        // one, through set_info.
        tbs_dbid_t repo = 0;
        ASSERT_EQ(qibs[i].q->update([&](auto) { return db_get_wk_obj(qibs[i].q->h, 1, &repo); }),
                  DB_OK);
        set_info(i, repo, flags);
    }
    // A guard hyperlink from an object of qib i to the type in qib 0.
    tbs_dbid_t guard_from(int i, tbs_dbid_t type) {
        const tbs_dbid_t obj = qibs[i].b->object(5, "");
        hyperlink(guard_type, i, obj, 0, type);
        return obj;
    }
    std::vector<tbs_dbid_t> guard_type;
};

TEST_F(Brtype, ExistenceReadsOneBranchAndLeavesNoCursor) {
    const tbs_dbid_t used = qibs[0].b->brtype("used");
    const tbs_dbid_t unused = qibs[0].b->brtype("unused");
    // With three elements there is more to read after the first branch, so a test that stopped
    // early without closing its cursor would show up in open_cursors.
    for (int k = 0; k < 3; ++k) qibs[0].b->element(used);
    open_handles(1);
    qibinfo* h = qibs[0].h;
    int flag = 0;
    EXPECT_EQ(brtype_branches_exist(h, used, &flag), TBS_STATUS_OK);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(h->open_cursors, 0);
    // The flag starts at the opposite of the expected answer in both calls, so an output left
    // unwritten would fail.
    flag = 1;
    EXPECT_EQ(brtype_branches_exist(h, unused, &flag), TBS_STATUS_OK);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(map_db_trans_in_progress(h), 0);
}

TEST_F(Brtype, OnlyAGuardInAQibOfKind2ForbidsRemoval) {
    const tbs_dbid_t open_type = qibs[0].b->brtype("open");
    const tbs_dbid_t soft = qibs[0].b->brtype("soft");
    const tbs_dbid_t hard = qibs[0].b->brtype("hard");
    set_info(0, soft, guard_flag);
    set_info(0, hard, guard_flag);
    // soft has guards from kinds 0 and 1 alone. hard has one of kind 1 and one of kind 2, so the
    // search has to pass over the first to find the second.
    guard_from(0, soft);  // kind 0
    guard_from(1, soft);  // kind 1
    guard_from(1, hard);
    const tbs_dbid_t jov = guard_from(2, hard);  // kind 2
    set_kind(1, kind1);
    set_kind(2, kind2);
    open_handles();
    qibinfo* h = qibs[0].h;
    qibinfo* gq = h;
    tbs_dbid_t g = 77;
    // Not guarded: the outs untouched.
    EXPECT_EQ(brtype_get_iguard_hlink_obj(h, open_type, &gq, &g), TBS_STATUS_OK);
    EXPECT_EQ(gq, h);
    EXPECT_EQ(g, 77u);
    EXPECT_EQ(brtype_get_iguard_hlink_obj(h, soft, &gq, &g), TBS_STATUS_OK);
    // A flagged type without a kind 2 guard gets its outputs cleared to null and 0, whereas the
    // unflagged type above kept the caller's values.
    EXPECT_EQ(gq, nullptr);
    EXPECT_EQ(g, 0u);
    EXPECT_EQ(brtype_get_iguard_hlink_obj(h, hard, &gq, &g), TBS_STATUS_OK);
    // The guard is reported as a pair: the object id belongs to the qib returned with it, here qib
    // 2 and not the one asked.
    EXPECT_EQ(gq, qibs[2].h);
    EXPECT_EQ(g, jov);
    capture();
    EXPECT_EQ(brtype_delete_jov_check(h, open_type), TBS_STATUS_OK);
    // Guards alone do not forbid removal: soft has two and still passes without a message.
    EXPECT_EQ(brtype_delete_jov_check(h, soft), TBS_STATUS_OK);
    EXPECT_EQ(captured().find("JOV"), std::string::npos);
    capture();
    EXPECT_EQ(brtype_delete_jov_check(h, hard), TBS_ST_ERROR);
    EXPECT_NE(captured().find("Removal of a JOV branch type can only be done via removal of the "
                              "JOV stream."),
              std::string::npos);
    capture();
    EXPECT_EQ(brtype_delete_jov_check(h, 0), TBS_ST_EINVAL);
    EXPECT_EQ(brtype_delete_jov_check(nullptr, hard), TBS_ST_EINVAL);
    EXPECT_EQ(brtype_get_iguard_hlink_obj(h, hard, nullptr, &g), TBS_ST_EINVAL);
    (void)captured();
    // The lookup reaches into other qibs, so cursors are checked on all three handles, after the
    // refusals as well.
    for (const auto& o : qibs) EXPECT_EQ(o.h->open_cursors, 0);
    EXPECT_EQ(open_transactions(), 0);
}

}  // namespace

BROKER_ENV_MAIN()
