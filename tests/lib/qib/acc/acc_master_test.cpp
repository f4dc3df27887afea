// Mastership on real qibs at feature levels 6, 7 and 8: whether this
// replica masters an object and the refusal's lines, the change of
// mastership (its mastership, lock and caller steps, the replica being
// deleted whose objects anyone may take over), requests for mastership
// with every status they give, local instances of global types and
// predefined objects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "broker_env.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "db/db_qib.h"
#include "fixture/qib_builder.h"
#include "qib/acc.h"
#include "qib/acc_master.h"
#include "qib/caller.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/ob.h"
#include "qib/obj_master.h"
#include "qib/obj.h"
#include "qib/qib_obj.h"
#include "qib/type.h"
#include "qib/utl.h"
#include "qib/utl_lock.h"
#include "tbs/status.h"

namespace {

using qib_build::InfoTest;

constexpr int other_uid = 4243, other_gid = 4244, qowner_uid = 31;
constexpr int oid_room = 10;
constexpr qib_op_t OP_CHECKOUT = 10, OP_CHMASTER = 49, OP_RMTYPE = 6, OP_MODTYPE = 35;

class Master : public InfoTest {
protected:
    void SetUp() override {
        InfoTest::SetUp();
        acc_empty_lock_objs();
    }
    void TearDown() override {
        acc_empty_lock_objs();
        InfoTest::TearDown();
    }
    // The standard tree; this replica masters /main's type, peer /main/dev's;
    // replicas being deleted (0x200) and deleted (0x400).
    void grow() {
        t = qib_build::standard_tree(b());
        self = b().this_replica(0);
        peer = b().object(24, "peer");
        going = b().object(24, "going");
        gone = b().object(24, "gone");
        set_info(going, ACC_REPLICA_DELETING);
        set_info(gone, ACC_REPLICA_DELETED);
        set_master(t.main_t, self);
        set_master(t.dev_t, peer);
        set_master(t.fix_t, going);
        set_master(t.a_t, self);
        set_master(peer, self);
    }
    void set_info(tbs_dbid_t obj, std::uint32_t flags) {
        ASSERT_EQ(q->update([&](auto) { return db_obj_set_info(q->h, obj, flags); }), DB_OK);
    }
    void set_master(tbs_dbid_t obj, tbs_dbid_t master) {
        ASSERT_EQ(q->update([&](auto) { return db_obj_set_master(q->h, obj, master); }), DB_OK);
    }
    void lock(tbs_dbid_t obj) {
        const qib_lock_info_t info{0, nullptr, 0};
        ASSERT_EQ(q->update([&](auto) { return db_obj_set_lock(q->h, obj, &info, 0); }), DB_OK);
    }
    void open() {
        open_handle();
        h->owner_sid.user_sid = credutl_uid_to_sid(qowner_uid);
        h->owner_sid.group_sid = credutl_gid_to_sid(qowner_uid);
    }
    // body run for the caller with the printed text in *out.
    template <class F>
    tbs_status_t as(qib_caller_t who, std::string* out, F&& body) {
        qib_caller_scope scope(&who);
        capture();
        const tbs_status_t st = body();
        const std::string text = captured();
        if (out != nullptr) *out = text;
        return st;
    }
    std::string qib_name() { return map_get_any_qib_name(h); }
    std::string mtype_of(tbs_dbid_t obj) {
        qib_mtype_t m = 0;
        EXPECT_EQ(map_obj_get_mtype(h, obj, &m), 0);
        return utl_mtype_to_str(m);
    }

    qib_build::tree t;
    tbs_dbid_t self = 0, peer = 0, going = 0, gone = 0;
    const qib_caller_t other = map_test::caller_of(other_uid, other_gid);
    const qib_caller_t root = map_test::caller_of(0, 0, 1);
};

TEST_P(Master, OnlyTheMasterPassesAndTheRefusalNamesBothReplicas) {
    grow();
    open();
    std::string out;
    EXPECT_EQ(as(other, &out, [&] { return acc_check_master(h, t.main, OP_CHECKOUT, 0); }), 0);
    EXPECT_EQ(out, "");
    const std::string unable = "noname: Error: Unable to perform operation \"";
    const std::string tail = "\" in replica \"replica\" of QIB \"" + qib_name() + "\".\n";
    EXPECT_EQ(as(other, &out, [&] { return acc_check_master(h, t.dev, OP_CHECKOUT, 0); }),
              TBS_ST_ERROR);
    EXPECT_EQ(out, unable + "checkout" + tail +
                       "noname: Error: Master replica of branch \"/main/dev\" is \"peer\".\n");
    // Operation 0 and an object without a name.
    EXPECT_EQ(as(other, &out, [&] { return acc_check_master(h, t.devv[0], 0, 0); }), TBS_ST_ERROR);
    EXPECT_EQ(out, unable + "modify qib" + tail + "noname: Error: Master replica of " +
                       mtype_of(t.devv[0]) + " is \"peer\".\n");
    // A master given stands for the object's own.
    EXPECT_EQ(as(other, &out, [&] { return acc_check_master(h, t.dev, OP_CHECKOUT, self); }), 0);
    // A master being deleted lets chmaster through, nothing else.
    EXPECT_EQ(as(other, &out, [&] { return acc_check_master(h, t.fix, OP_CHMASTER, 0); }), 0);
    EXPECT_EQ(as(other, &out, [&] { return acc_check_master(h, t.fix, OP_CHECKOUT, 0); }),
              TBS_ST_ERROR);
    EXPECT_EQ(as(other, &out, [&] { return acc_check_master(h, t.dev, OP_CHMASTER, 0); }),
              TBS_ST_ERROR);
    // While replaying nothing is refused; no object is an error.
    h->replaying = 1;
    EXPECT_EQ(as(other, &out, [&] { return acc_check_master(h, t.dev, OP_CHECKOUT, 0); }), 0);
    h->replaying = 0;
    EXPECT_EQ(as(other, &out, [&] { return acc_check_master(h, 0, OP_CHECKOUT, 0); }),
              TBS_ST_EINVAL);
    expect_clean();
}

TEST_P(Master, ARequestGivesEachStatusInTurn) {
    grow();
    lock(t.dev_t);
    open();
    struct row {
        const char* name;
        tbs_dbid_t obj, replica;
        qib_caller_t who;
        int check_caller, limit;
        tbs_status_t want;
        int count;
    };
    const row rows[] = {
        {"the requester masters it already", t.dev, peer, other, 1, 0, 1047, 0},
        {"another replica masters it", t.dev, going, other, 1, 0, 1041, 0},
        {"a version that is not the latest", t.mainv[1], peer, other, 0, 0, 1048, 0},
        {"the latest version, caller unchecked", t.av, peer, other, 0, 0, 0, 0},
        {"the branch, caller checked: other user", t.main, peer, other, 1, 0, TBS_ST_ERROR, 0},
        {"the branch, caller checked: root", t.main, peer, root, 1, 0, 0, 0},
        {"the branch, caller checked: qib owner", t.main, peer,
         map_test::caller_of(qowner_uid, other_gid), 1, 0, 0, 0},
    };
    for (const row& r : rows) {
        int n = -1;
        EXPECT_EQ(as(r.who, nullptr,
                     [&] {
                         return acc_check_reqmaster(h, r.obj, r.replica, r.check_caller, nullptr,
                                                    nullptr, r.limit, nullptr, &n);
                     }),
                  r.want)
            << r.name;
        expect_clean();
    }
    // Deleted requesters, with their flags.
    for (const tbs_dbid_t who : {going, gone}) {
        int deleting = -1, deleted = -1, n = -1;
        std::string out;
        EXPECT_EQ(as(other, &out,
                     [&] {
                         return acc_check_reqmaster(h, t.main, who, 0, &deleting, &deleted, 0,
                                                    nullptr, &n);
                     }),
                  TBS_ST_ERROR);
        EXPECT_EQ(out, "noname: Error: Replica has been deleted.\n");
        EXPECT_EQ(deleting, who == going ? 1 : 0);
        EXPECT_EQ(deleted, who == gone ? 1 : 0);
    }
    expect_clean();
}

TEST_P(Master, ARequestsLocksBlockOrAreOnlyReported) {
    grow();
    lock(t.main_t);
    lock(t.main);
    open();
    int n = -1;
    std::string out;
    EXPECT_EQ(as(root, &out,
                 [&] {
                     return acc_check_reqmaster(h, t.main, peer, 1, nullptr, nullptr, 0, nullptr,
                                                &n);
                 }),
              ACC_ST_LOCKED);
    EXPECT_EQ(out, "noname: Error: Lock on branch type \"main\" prevents operation \"" +
                       std::string(utl_op_to_long_str(OP_CHMASTER)) + "\".\n");
    tbs_oid_t oids[oid_room]{};
    EXPECT_EQ(as(root, &out,
                 [&] {
                     return acc_check_reqmaster(h, t.main, peer, 1, nullptr, nullptr, oid_room,
                                                oids, &n);
                 }),
              0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(n, 2);
    // The caller is still checked with a limit.
    EXPECT_EQ(as(other, &out,
                 [&] {
                     return acc_check_reqmaster(h, t.main, peer, 1, nullptr, nullptr, oid_room,
                                                oids, &n);
                 }),
              TBS_ST_ERROR);
    expect_clean();
}

TEST_P(Master, ChangingMastershipChecksTheMasterTheLocksAndTheCaller) {
    grow();
    lock(t.main);
    lock(t.fix);
    open();
    std::string out;
    // This replica does not master /main/dev.
    EXPECT_EQ(as(root, &out, [&] { return acc_check_chmaster(h, t.dev, self); }), TBS_ST_ERROR);
    EXPECT_NE(out.find("Master replica of branch \"/main/dev\" is \"peer\"."), std::string::npos)
        << out;
    // The branch's lock blocks; the branch /main/a is not locked.
    EXPECT_EQ(as(root, &out, [&] { return acc_check_chmaster(h, t.main, peer); }), ACC_ST_LOCKED);
    // The caller: only the element owner, creator, qib owner or root.
    EXPECT_EQ(as(root, &out, [&] { return acc_check_chmaster(h, t.a, peer); }), 0);
    EXPECT_EQ(as(other, &out, [&] { return acc_check_chmaster(h, t.a, peer); }), TBS_ST_ERROR);
    EXPECT_NE(out.find("No permission to perform operation \"" +
                       std::string(utl_op_to_long_str(OP_CHMASTER)) + "\"."),
              std::string::npos)
        << out;
    // A replica's mastership: the qib owner or root.
    EXPECT_EQ(as(map_test::caller_of(qowner_uid, other_gid), &out,
                 [&] { return acc_check_chmaster(h, peer, self); }),
              0);
    EXPECT_EQ(as(other, &out, [&] { return acc_check_chmaster(h, peer, self); }), TBS_ST_ERROR);
    // Mastered by a replica being deleted: no mastership or lock step (the
    // branch is locked).
    EXPECT_EQ(as(root, &out, [&] { return acc_check_chmaster(h, t.fix, gone); }), 0);
    expect_clean();
}

TEST_P(Master, LocalInstancesOfGlobalTypesAndPredefinedObjects) {
    grow();
    const tbs_dbid_t local = b().brtype("local_copy");
    set_info(local, TYPE_FLAG_LOCAL_COPY);
    const tbs_dbid_t global = b().brtype("global_one");
    set_info(global, TYPE_FLAG_GLOBAL);
    const tbs_dbid_t rolemap = b().object(44, "default");
    b().well_known(81, rolemap);
    set_info(rolemap, OBJ_FLAG_WELL_KNOWN);
    set_info(t.latest, OBJ_FLAG_WELL_KNOWN);
    open();
    std::string out;
    struct row {
        tbs_dbid_t type;
        std::uint32_t required;
        tbs_status_t want;
        std::string printed;
    };
    const std::string modtype = utl_op_to_long_str(OP_MODTYPE);
    const row rows[] = {
        {local, 0, TBS_ST_ERROR,
         "noname: Error: Operation \"" + modtype +
             "\" not allowed on the local instance of a global branch type.\n"},
        {local, 2, 0, ""},
        {global, 0, 0, ""},
        {global, 2, TBS_ST_ERROR,
         "noname: Error: A type cannot be made directly into a local instance.\n"},
        {t.dev_t, 2, TBS_ST_ERROR,
         "noname: Error: A type cannot be made directly into a local instance.\n"},
        {0, 2, 0, ""},
    };
    for (const row& r : rows) {
        EXPECT_EQ(as(other, &out,
                     [&] { return acc_check_globalness(OP_MODTYPE, h, r.type, r.required); }),
                  r.want)
            << r.type;
        EXPECT_EQ(out, r.printed);
    }
    h->replaying = 1;
    EXPECT_EQ(acc_check_globalness(OP_MODTYPE, h, local, 0), 0);
    h->replaying = 0;
    // Predefined: the latest label type (well-known 9) refuses; the default
    // role map and objects that are not well known pass.
    EXPECT_EQ(as(other, &out, [&] { return acc_check_predefined(h, t.latest, OP_RMTYPE); }),
              TBS_ST_ERROR);
    EXPECT_EQ(out, "noname: Error: Can't perform operation \"" +
                       std::string(utl_op_to_long_str(OP_RMTYPE)) +
                       "\" on a predefined label type.\n");
    EXPECT_EQ(as(other, &out, [&] { return acc_check_predefined(h, rolemap, OP_RMTYPE); }), 0);
    EXPECT_EQ(as(other, &out, [&] { return acc_check_predefined(h, t.rel1, OP_RMTYPE); }), 0);
    EXPECT_EQ(out, "");
    // Renaming a baseline is not held back while modification by mastership
    // is off; other kinds and operations never are.
    EXPECT_EQ(acc_check_modmaster_blocked(h, t.rel1, 20, 66), 0);
    expect_clean();
}

// The public entries over the request checks, with the real access
// checks behind them.
TEST_P(Master, TheRequestEntriesDecideForTheCaller) {
    grow();
    set_info(self, OBJ_FLAG_REQMASTER_ENABLED);
    set_master(t.b_t, self);
    lock(t.ab);
    open();
    int flag = -1;
    EXPECT_EQ(qib_obj_has_local_mastership(h, t.a_t, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(qib_obj_has_local_mastership(h, t.dev_t, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(qib_obj_reqmaster_is_denied(h, t.a, &flag), 0);
    EXPECT_EQ(flag, 0);
    std::string out;
    EXPECT_EQ(as(root, &out, [&] { return qib_obj_chk_req_master(h, t.a, peer); }), 0) << out;
    EXPECT_EQ(as(other, &out, [&] { return qib_obj_chk_req_master(h, t.a, peer); }), TBS_ST_ERROR);
    EXPECT_NE(out.find("No permission to perform operation"), std::string::npos) << out;
    EXPECT_EQ(as(root, &out, [&] { return qib_obj_chk_req_master(h, t.dev, going); }),
              OBJ_ST_NOT_MASTER);
    EXPECT_EQ(as(root, &out, [&] { return qib_obj_chk_req_master(h, t.dev, peer); }),
              OBJ_ST_MASTER_TRANSFERRED);
    // The lock on /main/a/b blocks its request; the report lists it.
    EXPECT_EQ(as(root, &out, [&] { return qib_obj_chk_req_master(h, t.ab, peer); }),
              OBJ_ST_LOCKS_PREVENT);
    qib_reqmaster_report_t rep{};
    EXPECT_EQ(as(other, &out, [&] { return qib_obj_chk_req_master_genl(h, t.ab, peer, 1, &rep); }),
              0)
        << out;
    EXPECT_EQ(rep.verdicts[OBJ_RM_MASTERSHIP], OBJ_VERDICT_CLEAR);
    EXPECT_EQ(rep.verdicts[OBJ_RM_LOCKS], OBJ_VERDICT_AGAINST);
    ASSERT_EQ(rep.n_locked, 1);
    tbs_oid_t ab{};
    ASSERT_EQ(map_obj_get_oid(h, t.ab, &ab), 0);
    EXPECT_EQ(std::memcmp(&rep.locked[0], &ab, sizeof ab), 0);
    expect_clean();
}

TEST_P(Master, RenamingABaselineWaitsForItsLabelTypesMaster) {
    grow();
    const tbs_dbid_t hltype = b().type(16, "BaselineLbtype");
    b().well_known(69, hltype);
    const tbs_dbid_t baseline = b().object(33, "BL1");
    const tbs_dbid_t twice = b().object(33, "BL2");
    b().hyperlink(hltype, baseline, t.rel1, qib_oid);
    b().hyperlink(hltype, twice, t.rel1, qib_oid);
    b().hyperlink(hltype, twice, t.rel2, qib_oid);
    set_info(t.rel1, OBJ_FLAG_MOD_MASTER);
    set_master(t.rel1, peer);
    // The database turns modification by mastership on only for a qib
    // whose replica keeps mastership.
    set_info(self, 0x10000);
    constexpr std::uint32_t replicated = 0x40;
    set_info(repository, OB_FLAG_MOD_MASTER | replicated);
    open();
    std::string out;
    EXPECT_EQ(as(other, &out, [&] { return acc_check_modmaster_blocked(h, baseline, 33, 66); }),
              TBS_ST_ERROR);
    EXPECT_NE(out.find("REL1"), std::string::npos) << out;
    EXPECT_EQ(as(other, &out, [&] { return acc_check_modmaster_blocked(h, twice, 33, 66); }),
              TBS_ST_ERROR);
    // Other operations, other kinds, replaying and an unreplicated qib pass.
    EXPECT_EQ(acc_check_modmaster_blocked(h, baseline, 33, OP_CHECKOUT), 0);
    EXPECT_EQ(acc_check_modmaster_blocked(h, baseline, 20, 66), 0);
    h->replaying = 1;
    EXPECT_EQ(acc_check_modmaster_blocked(h, baseline, 33, 66), 0);
    h->replaying = 0;
    // The label type mastered here.
    InfoTest::grow([&] { set_master(t.rel1, self); });
    EXPECT_EQ(acc_check_modmaster_blocked(h, baseline, 33, 66), 0);
    expect_clean();
}

TEST_P(Master, InAProcessQibTheCallerMayBeLeftUnchecked) {
    grow();
    // Repository kind 2 (a process qib).
    set_info(repository, 0x20000 | 0x100000);
    open();
    int kind = 0;
    ASSERT_EQ(map_get_qib_type(h, &kind), 0);
    ASSERT_EQ(kind, 2);
    std::string out;
    EXPECT_EQ(as(other, &out, [&] { return acc_check_chmaster_int(h, t.a, peer, 1); }), 0) << out;
    EXPECT_EQ(as(other, &out, [&] { return acc_check_chmaster_int(h, t.a, peer, 0); }),
              TBS_ST_ERROR);
    // The mastership step is never skipped.
    EXPECT_EQ(as(other, &out, [&] { return acc_check_chmaster_int(h, t.dev, self, 1); }),
              TBS_ST_ERROR);
    // Setting a derived object's or configuration record's element: this
    // replica must master it.
    EXPECT_EQ(as(other, &out, [&] { return acc_check_elem_set_crde(h, t.a); }), 0);
    EXPECT_EQ(as(other, &out, [&] { return acc_check_elem_set_crde(h, t.dev); }), TBS_ST_ERROR);
    EXPECT_NE(out.find("\"modify qib\""), std::string::npos) << out;
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, Master, qib_build::levels, ob_test::level_name);

// Under ACLs the chmaster right decides, not the caller classes.
class MasterAcl : public ob_test::QibTest {};

TEST_P(MasterAcl, TheChmasterRightOfTheElementsAclDecides) {
    if (fl() < 8) GTEST_SKIP() << "ACLs from feature level 8";
    constexpr int granted_uid = 4245;
    const tbs_dbid_t file = make(5, "f.c");
    const tbs_dbid_t self = make(24, "replica");
    const tbs_dbid_t peer = make(24, "peer");
    repository = map_test::secure_qib(
                     *q, qib_oid,
                     {{1, {{granted_uid, 0x6000}}},
                      {5, {{granted_uid, 0x6000 | ACC_PERM_CHMASTER}, {other_uid, 0x6000}}}})
                     .repository;
    ASSERT_EQ(q->update([&](auto) {
        if (db_set_wk_obj(q->h, 21, self) != 0 || db_obj_set_master(q->h, file, self) != 0)
            return 1;
        return db_qib_set_acl_enforcement(q->h, 2);
    }),
              DB_OK);
    open_handle();
    const auto chmaster = [&](int uid) {
        qib_caller_t who = map_test::caller_of(uid, uid);
        qib_caller_scope scope(&who);
        return acc_check_chmaster(h, file, peer);
    };
    // The handle keeps the feature level it read at an outermost start;
    // the reads of the check may all be served without one, so it is read
    // here first.
    std::int32_t level = 0;
    ASSERT_EQ(map_get_feature_level(h, &level), 0);
    ASSERT_EQ(level, 8);
    EXPECT_EQ(chmaster(granted_uid), 0);
    capture();
    EXPECT_EQ(chmaster(other_uid), TBS_ST_EACCES);
    const std::string out = captured();
    EXPECT_NE(out.find("does not grant you \"chmaster\" permission.\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("<<can't convert"), std::string::npos) << out;
    EXPECT_EQ(h->level, 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, MasterAcl, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
