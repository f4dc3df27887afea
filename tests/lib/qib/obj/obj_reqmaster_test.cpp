// Requests for mastership on fixture qibs at feature levels 1, 6, 7 and 8:
// the check and the report over the replica-wide, type-wide and object
// switches, checkouts and locks, the blockers of a branch type with their
// warnings and the report's bounded list of locked objects, and whether
// this replica masters an object.  The access checks are stand-ins
// written from their contracts.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "broker_env.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "map/map_fixture.h"
#include "qib/caller.h"
#include "qib/map_cache.h"
#include "qib/obj_reqmaster.h"
#include "qib/utl_lock.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace fakes {
tbs_status_t acc_status = 0;
int acc_calls = 0, acc_check_perm = -1;
std::set<tbs_dbid_t> locked;
}  // namespace fakes

tbs_status_t acc_check_reqmaster(qibinfo*, tbs_dbid_t, tbs_dbid_t, int check_perm, int*, int*, int,
                                 tbs_oid_t*, int* n_oids) {
    ++fakes::acc_calls;
    fakes::acc_check_perm = check_perm;
    *n_oids = 0;
    return fakes::acc_status;
}

tbs_status_t acc_check_locks_on_obj_genl(qibinfo*, tbs_dbid_t obj, int, qib_op_t op,
                                         const credutl_sid_credentials_t*, int) {
    EXPECT_EQ(op, OBJ_REQMASTER_LOCK_OP);
    return fakes::locked.count(obj) != 0 ? OBJ_ST_LOCKS_PREVENT : 0;
}

namespace {

using qib_build::InfoTest;
using qib_build::tree;

class ReqMaster : public InfoTest {
protected:
    void SetUp() override {
        InfoTest::SetUp();
        fakes::acc_status = 0;
        fakes::acc_calls = 0;
        fakes::acc_check_perm = -1;
        fakes::locked.clear();
    }
    // The standard tree, this replica with requests enabled or not, and a
    // requesting replica.
    void grow_tree(bool enabled) {
        t = qib_build::standard_tree(b());
        self = b().this_replica(enabled ? OBJ_FLAG_REQMASTER_ENABLED : 0);
        peer = b().object(24, "peer");
    }
    void set_flags(tbs_dbid_t obj, std::uint32_t flags) {
        change([&] { return db_obj_set_info(q->h, obj, flags); });
    }
    std::string oid_text(tbs_dbid_t obj) {
        tbs_oid_t oid{};
        EXPECT_EQ(map_obj_get_oid(h, obj, &oid), 0);
        char buf[64];
        return tbs_oid_to_str(&oid, buf);
    }
    tree t;
    tbs_dbid_t self = 0, peer = 0;
};

void expect_verdicts(const qib_reqmaster_report_t& r, std::initializer_list<std::int32_t> want) {
    int i = 0;
    for (std::int32_t v : want) {
        EXPECT_EQ(r.verdicts[i], v) << "verdict " << i;
        ++i;
    }
}

TEST_P(ReqMaster, CheckModeOverBranchesAndVersions) {
    grow_tree(true);
    open_handle();
    struct row {
        const char* what;
        tbs_dbid_t obj;
        tbs_status_t want;
    };
    const row rows[] = {
        {"a branch without checkouts", t.dev, 0},
        {"a version, judged as its branch", t.devv[1], 0},
        {"a branch with a checkout", t.main, OBJ_ST_CKOUTS_PREVENT},
        {"an element", t.elem, TBS_ST_EINVAL},
        {"a label type", t.rel1, TBS_ST_EINVAL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(obj_chk_req_master(h, r.obj, peer), r.want);
        expect_clean();
    }
    EXPECT_EQ(fakes::acc_check_perm, 1);
    // The requester must be a replica.
    EXPECT_EQ(obj_chk_req_master(h, t.dev, t.elem), TBS_ST_EINVAL);
    // The access check's refusals pass through.
    for (tbs_status_t st : {OBJ_ST_NOT_LAST_VERSION, OBJ_ST_MASTER_TRANSFERRED, OBJ_ST_NOT_MASTER}) {
        fakes::acc_status = st;
        EXPECT_EQ(obj_chk_req_master(h, t.devv[0], peer), st);
        expect_clean();
    }
    int flag = -1;
    ASSERT_EQ(obj_has_local_mastership(h, t.dev, &flag), 0);
    tbs_dbid_t master = 0;
    ASSERT_EQ(map_get_master(h, t.dev, &master), 0);
    EXPECT_EQ(flag, master == self ? 1 : 0);
    EXPECT_EQ(obj_has_local_mastership(h, 0, &flag), TBS_ST_EINVAL);
    EXPECT_EQ(flag, 0);
}

TEST_P(ReqMaster, TheThreeSwitches) {
    grow_tree(false);
    open_handle();
    // Requests disabled on this replica: denied before anything else.
    int denied = -1;
    ASSERT_EQ(obj_reqmaster_is_denied(h, t.dev, &denied), 0);
    EXPECT_EQ(denied, 1);
    EXPECT_EQ(obj_chk_req_master(h, t.dev, peer), OBJ_ST_DENIED);
    expect_clean();
    qib_reqmaster_report_t rep{};
    ASSERT_EQ(obj_chk_req_master_genl(h, t.dev, peer, 1, &rep), 0);
    EXPECT_EQ(rep.done, 1);
    expect_verdicts(rep, {3, 3, 3, 3, 2, 3, 3, 3});
    set_flags(self, OBJ_FLAG_REQMASTER_ENABLED);
    ASSERT_EQ(obj_reqmaster_is_denied(h, t.dev, &denied), 0);
    EXPECT_EQ(denied, 0);
    // Denied for every branch of the type.
    set_flags(t.dev_t, OBJ_FLAG_REQMASTER_DENY_INSTANCES);
    EXPECT_EQ(obj_chk_req_master(h, t.dev, peer), OBJ_ST_DENIED);
    EXPECT_EQ(obj_chk_req_master(h, t.fix, peer), 0);
    ASSERT_EQ(obj_chk_req_master_genl(h, t.devv[1], peer, 1, &rep), 0);
    expect_verdicts(rep, {3, 3, 3, 3, 3, 2, 3, 3});
    set_flags(t.dev_t, 0);
    // Denied for the one branch.
    set_flags(t.fix, OBJ_FLAG_REQMASTER_DENY_OBJECT);
    EXPECT_EQ(obj_chk_req_master(h, t.fix, peer), OBJ_ST_DENIED);
    ASSERT_EQ(obj_chk_req_master_genl(h, t.fix, peer, 1, &rep), 0);
    expect_verdicts(rep, {3, 3, 3, 3, 3, 3, 2, 3});
    EXPECT_EQ(fakes::acc_check_perm, 0);
    // A deleted requester is reported by the replica verdicts.
    set_flags(peer, OBJ_FLAG_REPLICA_DELETED_B);
    fakes::acc_status = TBS_ST_ERROR;
    EXPECT_EQ(obj_chk_req_master_genl(h, t.dev, peer, 1, &rep), TBS_ST_ERROR);
    EXPECT_EQ(rep.done, 1);
    expect_verdicts(rep, {1, 3, 2, 1, 1, 1, 1, 1});
    expect_clean();
    EXPECT_EQ(obj_chk_req_master_genl(h, t.dev, peer, 1, nullptr), TBS_ST_EINVAL);
    expect_clean();
}

TEST_P(ReqMaster, ReportAtAReplicaThatIsNotMaster) {
    grow_tree(true);
    open_handle();
    fakes::acc_status = OBJ_ST_NOT_MASTER;
    qib_reqmaster_report_t rep{};
    rep.verdicts[5] = 77;
    EXPECT_EQ(obj_chk_req_master_genl(h, t.main, peer, 1, &rep), OBJ_ST_NOT_MASTER);
    EXPECT_EQ(rep.done, 1);
    expect_verdicts(rep, {2, 1, 1, 1, 1, 1, 1, 1});
    EXPECT_EQ(rep.n_locked, 0);
    expect_clean();
    // A checkout speaks against a request for the branch.
    fakes::acc_status = 0;
    ASSERT_EQ(obj_chk_req_master_genl(h, t.main, peer, 1, &rep), 0);
    expect_verdicts(rep, {3, 3, 3, 3, 3, 3, 3, 2});
}

TEST_P(ReqMaster, BranchTypeBlockers) {
    grow_tree(true);
    // Twelve branches of one type: the main branches of twelve elements.
    const tbs_dbid_t wide = b().brtype("wide");
    std::vector<tbs_dbid_t> mains;
    for (int i = 0; i < 12; ++i) {
        tbs_dbid_t m = 0;
        b().element(wide, 5, "w" + std::to_string(i), 0, &m);
        mains.push_back(m);
    }
    open_handle();
    EXPECT_EQ(obj_chk_req_master(h, wide, peer), 0);
    // One locked branch of default mastership.
    fakes::locked = {mains[3]};
    capture();
    EXPECT_EQ(obj_chk_req_master(h, wide, peer), OBJ_ST_LOCKS_PREVENT);
    EXPECT_NE(captured().find("The branch with oid:" + oid_text(mains[3]) +
                              " is locked, which prevents transfer of mastership of its branch "
                              "type."),
              std::string::npos);
    expect_clean();
    // The same branch with a master of its own does not count.
    change([&] { return db_obj_set_master(q->h, mains[3], peer); });
    EXPECT_EQ(obj_chk_req_master(h, wide, peer), 0);
    // Every branch and the type locked: the report keeps the first ten.
    fakes::locked = {mains.begin(), mains.end()};
    fakes::locked.insert(wide);
    obj_chmaster_blockers_t list{};
    ASSERT_EQ(obj_brtype_has_chmaster_blockers(h, wide, 1, &list), 0);
    EXPECT_EQ(list.count, 12u);  // 11 branches and the type
    EXPECT_EQ(list.n_locked, 12u);
    EXPECT_EQ(list.entries[11].obj, wide);
    EXPECT_EQ(list.entries[11].reasons, OBJ_BLOCK_LOCKED);
    obj_brtype_free_chmaster_blockers(h, &list);
    EXPECT_EQ(list.entries, nullptr);
    qib_reqmaster_report_t rep{};
    capture();
    ASSERT_EQ(obj_chk_req_master_genl(h, wide, peer, 1, &rep), 0);
    const std::string out = captured();
    EXPECT_NE(out.find("The branch type with oid:" + oid_text(wide) +
                       " is locked, which prevents transfer of its mastership."),
              std::string::npos);
    EXPECT_EQ(rep.n_locked, OBJ_RM_LOCKED_MAX);
    EXPECT_EQ(rep.verdicts[OBJ_RM_LOCKS], OBJ_VERDICT_AGAINST);
    EXPECT_EQ(rep.verdicts[OBJ_RM_CKOUTS], OBJ_VERDICT_CLEAR);
    expect_clean();
    // Only denied branches: the check passes, one warning each.
    fakes::locked.clear();
    set_flags(mains[0], OBJ_FLAG_REQMASTER_DENY_OBJECT);
    set_flags(mains[1], OBJ_FLAG_REQMASTER_DENY_OBJECT);
    capture();
    EXPECT_EQ(obj_chk_req_master(h, wide, peer), 0);
    const std::string warned = captured();
    int n = 0;
    for (auto at = warned.find("Requests for mastership of the branch with oid:");
         at != std::string::npos; at = warned.find("Requests for mastership of the branch", at + 1))
        ++n;
    EXPECT_EQ(n, 2);
    // The branch type with checkouts on a branch: the standard tree's main.
    EXPECT_EQ(obj_chk_req_master(h, t.main_t, peer), OBJ_ST_CKOUTS_PREVENT);
    expect_clean();
    EXPECT_EQ(obj_brtype_has_chmaster_blockers(h, wide, 1, nullptr), TBS_ST_EINVAL);
    // Inside a request the request's caller counts, not the server process:
    // one whose credentials could not be read gets 1001 and no list.
    fakes::locked = {mains[5]};
    {
        qib_caller_t stranger = map_test::caller_of(4343, 4343);
        qib_caller_scope scope(&stranger);
        obj_chmaster_blockers_t mine{};
        ASSERT_EQ(obj_brtype_has_chmaster_blockers(h, wide, 0, &mine), 0);
        EXPECT_EQ(mine.n_locked, 1u);
        obj_brtype_free_chmaster_blockers(h, &mine);
    }
    {
        qib_caller_t nobody = map_test::caller_of(4343, 4343);
        nobody.nobody = 1;
        qib_caller_scope scope(&nobody);
        obj_chmaster_blockers_t none{};
        EXPECT_EQ(obj_brtype_has_chmaster_blockers(h, wide, 0, &none), TBS_ST_ERROR);
        EXPECT_EQ(none.count, 0u);
        obj_brtype_free_chmaster_blockers(h, &none);
        EXPECT_EQ(obj_chk_req_master(h, wide, peer), TBS_ST_ERROR);
    }
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, ReqMaster, qib_build::levels, ob_test::level_name);

class ReqMasterLevelOne : public ReqMaster {};

TEST_P(ReqMasterLevelOne, EveryCheckNeedsFeatureLevelTwo) {
    grow_tree(true);
    open_handle();
    EXPECT_EQ(obj_chk_req_master(h, t.dev, peer), OBJ_ST_FEATURE_LEVEL);
    int denied = -1;
    EXPECT_EQ(obj_reqmaster_is_denied(h, t.dev, &denied), OBJ_ST_FEATURE_LEVEL);
    qib_reqmaster_report_t rep{};
    EXPECT_EQ(obj_chk_req_master_genl(h, t.dev, peer, 1, &rep), OBJ_ST_FEATURE_LEVEL);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(LevelOne, ReqMasterLevelOne,
                         ::testing::Values(ob_test::level{DB_SCHEMA_80, 1}), ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
