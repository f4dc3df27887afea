// The checks of repository-wide and administrative operations over the
// real lock list and mastership checks, on real qibs at feature levels 6, 7
// and 8: which objects' locks stop each check and under which operation's
// name, which objects must be mastered here, and the caller classes after
// both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "broker_env.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "qib/acc.h"
#include "qib/acc_master.h"
#include "qib/caller.h"
#include "qib/map_cache.h"
#include "qib/obj.h"
#include "qib/obj_access.h"
#include "qib/type.h"
#include "qib/utl.h"
#include "qib/utl_lock.h"
#include "tbs/status.h"

namespace {

using qib_build::InfoTest;

constexpr int other_uid = 4343, other_gid = 4344, qowner_uid = 33;
constexpr qib_op_t OP_MODIFY_QIB = 0, OP_PROTECT = 30, OP_CHEVENT = 44, OP_RMREPLICA = 46,
                   OP_MKACTIVITY = 58, OP_SETWORK = 68, OP_UNSETWORK = 78, OP_RMACTIVITY = 75,
                   OP_SETACTIVITY = 95, OP_CHSTREAM = 97;

// Quiet ACL recovery mode while it lives.
struct quiet_recovery {
    quiet_recovery() { setenv("TOVIN_ACL_RECOVERY_MODE", "QUIET", 1); }
    ~quiet_recovery() { unsetenv("TOVIN_ACL_RECOVERY_MODE"); }
    quiet_recovery(const quiet_recovery&) = delete;
    quiet_recovery& operator=(const quiet_recovery&) = delete;
};

class AdminPaths : public InfoTest {
protected:
    void SetUp() override {
        InfoTest::SetUp();
        acc_empty_lock_objs();
        self = b().this_replica(0);
        peer = b().object(24, "peer");
        set_master(peer, self);
    }
    void TearDown() override {
        acc_empty_lock_objs();
        InfoTest::TearDown();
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
    // The lock, set after the handle is open.
    void lock_now(tbs_dbid_t obj) {
        grow([&] { lock(obj); });
    }
    void open() {
        open_handle();
        h->owner_sid.user_sid = credutl_uid_to_sid(qowner_uid);
        h->owner_sid.group_sid = credutl_gid_to_sid(qowner_uid);
    }
    template <class F>
    tbs_status_t as(qib_caller_t who, std::string* out, F&& body) {
        qib_caller_scope scope(&who);
        capture();
        const tbs_status_t st = body();
        const std::string text = captured();
        if (out != nullptr) *out = text;
        return st;
    }
    static std::string prevents(qib_op_t op) {
        return " prevents operation \"" + std::string(utl_op_to_long_str(op)) + "\".\n";
    }
    // Objects the checks take whatever their kind: legacy checkpoints.
    static constexpr qib_mtype_t MT_OBJ = 33;
    static std::string master_of() {
        return "Master replica of " + std::string(utl_mtype_to_str(MT_OBJ));
    }
    static std::string refused(qib_op_t op) {
        return "No permission to perform operation \"" + std::string(utl_op_to_long_str(op)) +
               "\".\n";
    }

    tbs_dbid_t self = 0, peer = 0;
    const qib_caller_t other = map_test::caller_of(other_uid, other_gid);
    const qib_caller_t owner = map_test::caller_of(qowner_uid, other_gid);
    const qib_caller_t root = map_test::caller_of(0, 0, 1);
};

// Only the type's master replica makes instances of a type whose instances
// take its mastership (master kind 2); a type whose flag lets each
// instance have its own master (kind 1) is made from anywhere.
TEST_P(AdminPaths, MakingAnActivityAsksForTheTypesMasterOnlyWhereTheTypeMastersItsInstances) {
    const tbs_dbid_t own = b().type(27, "by_type");
    const tbs_dbid_t each = b().type(27, "each_own");
    set_info(each, TYPE_FLAG_SHARED);
    set_master(own, peer);
    set_master(each, peer);
    const tbs_dbid_t here = b().type(27, "here");
    set_master(here, self);
    open();
    std::uint32_t kind = 0;
    ASSERT_EQ(type_get_master_kind(h, own, &kind), 0);
    ASSERT_EQ(kind, TYPE_MASTER_UNSHARED);
    std::string out;
    EXPECT_EQ(as(other, &out, [&] { return acc_check_mkactivity(h, own); }), TBS_ST_ERROR);
    EXPECT_NE(out.find("Master replica of activity type \"by_type\" is \"peer\"."),
              std::string::npos)
        << out;
    EXPECT_EQ(as(other, &out, [&] { return acc_check_mkactivity(h, each); }), 0) << out;
    EXPECT_EQ(as(other, &out, [&] { return acc_check_mkactivity(h, here); }), 0) << out;
    // The type's lock stops it, under the operation's own name.
    lock_now(here);
    EXPECT_EQ(as(other, &out, [&] { return acc_check_mkactivity(h, here); }), ACC_ST_LOCKED);
    EXPECT_EQ(out, "noname: Error: Lock on activity type \"here\"" + prevents(OP_MKACTIVITY));
    expect_clean();
}

TEST_P(AdminPaths, ActivitiesNeedTheirMasterThenPassTheirLocks) {
    const tbs_dbid_t mine = b().object(MT_OBJ, "mine");
    const tbs_dbid_t theirs = b().object(MT_OBJ, "theirs");
    set_master(mine, self);
    set_master(theirs, peer);
    open();
    std::string out;
    for (const qib_op_t op : {OP_SETACTIVITY, 112}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(as(other, &out, [&] { return acc_check_setactivity(op, h, mine); }), 0) << out;
        EXPECT_EQ(as(other, &out, [&] { return acc_check_setactivity(op, h, theirs); }),
                  TBS_ST_ERROR);
        EXPECT_NE(out.find(master_of() + " \"theirs\" is \"peer\"."),
                  std::string::npos)
            << out;
    }
    // Changing an activity: mastership unless skipped; without the full
    // check only the qib's lock counts.
    EXPECT_EQ(as(other, &out, [&] { return acc_check_modactivity(h, theirs); }), TBS_ST_ERROR);
    EXPECT_EQ(as(other, &out, [&] { return acc_check_modactivity_int(h, theirs, 1, 1); }), 0)
        << out;
    lock_now(mine);
    EXPECT_EQ(as(other, &out, [&] { return acc_check_setactivity(OP_SETACTIVITY, h, mine); }),
              ACC_ST_LOCKED);
    EXPECT_EQ(out.substr(out.find('"')), "\"mine\"" + prevents(OP_SETACTIVITY));
    EXPECT_EQ(as(root, &out, [&] { return acc_check_rmactivity(h, mine); }), ACC_ST_LOCKED);
    EXPECT_EQ(out.substr(out.find('"')), "\"mine\"" + prevents(OP_RMACTIVITY));
    EXPECT_EQ(as(other, &out, [&] { return acc_check_modactivity_int(h, mine, 0, 0); }), 0)
        << out;
    expect_clean();
}

TEST_P(AdminPaths, RemovingAReplicaNeedsItsMasterItsLocksAndTheQibOwnerOrRoot) {
    const tbs_dbid_t far = b().object(24, "far");
    set_master(far, peer);
    open();
    std::string out;
    EXPECT_EQ(as(root, &out, [&] { return acc_check_rmreplica(h, peer); }), 0) << out;
    EXPECT_EQ(as(owner, &out, [&] { return acc_check_rmreplica(h, peer); }), 0) << out;
    EXPECT_EQ(as(other, &out, [&] { return acc_check_rmreplica(h, peer); }), TBS_ST_ERROR);
    EXPECT_NE(out.find(refused(OP_RMREPLICA)), std::string::npos) << out;
    EXPECT_NE(out.find("Must be one of: QIB owner, root"), std::string::npos) << out;
    // Mastership comes first: root is refused a replica mastered elsewhere.
    EXPECT_EQ(as(root, &out, [&] { return acc_check_rmreplica(h, far); }), TBS_ST_ERROR);
    EXPECT_NE(out.find("Master replica of replica \"far\" is \"peer\"."), std::string::npos)
        << out;
    // A replica is not locked itself: the qib object's lock stands for it.
    lock_now(peer);
    EXPECT_EQ(as(root, &out, [&] { return acc_check_rmreplica(h, peer); }), 0) << out;
    tbs_dbid_t qobj = 0;
    ASSERT_EQ(map_get_wk_obj(h, 1, &qobj), 0);
    lock_now(qobj);
    EXPECT_EQ(as(root, &out, [&] { return acc_check_rmreplica(h, peer); }), ACC_ST_LOCKED);
    EXPECT_NE(out.find(prevents(OP_RMREPLICA)), std::string::npos) << out;
    expect_clean();
}

TEST_P(AdminPaths, ChangingAnEventNeedsItsObjectsMasterItsLocksAndACallerClass) {
    const qib_build::tree t = qib_build::standard_tree(b());
    set_master(t.main_t, self);
    set_master(t.dev_t, peer);
    const tbs_dbid_t ev_main = b().event(t.main, t.elem, 1, 100, 0, "nobody_here");
    const tbs_dbid_t ev_dev = b().event(t.dev, t.elem, 1, 100, 0, "nobody_here");
    open();
    std::string out;
    EXPECT_EQ(as(root, &out, [&] { return acc_check_chevent(h, ev_main); }), 0) << out;
    EXPECT_EQ(as(root, &out, [&] { return acc_check_chevent(h, ev_dev); }), TBS_ST_ERROR);
    EXPECT_NE(out.find("Master replica of branch \"/main/dev\" is \"peer\"."), std::string::npos)
        << out;
    // Inside an element the element's owner is among the classes.
    EXPECT_EQ(as(other, &out, [&] { return acc_check_chevent(h, ev_main); }), TBS_ST_ERROR);
    EXPECT_NE(out.find(refused(OP_CHEVENT)), std::string::npos) << out;
    EXPECT_NE(out.find("Must be one of: user associated with event, object owner, element owner, "
                       "QIB owner, root"),
              std::string::npos)
        << out;
    lock_now(t.main);
    EXPECT_EQ(as(root, &out, [&] { return acc_check_chevent(h, ev_main); }), ACC_ST_LOCKED);
    EXPECT_NE(out.find(prevents(OP_CHEVENT)), std::string::npos) << out;
    expect_clean();
}

TEST_P(AdminPaths, TheQibObjectsLockStopsEveryFormOfProtectingTheQib) {
    open();
    std::string out;
    EXPECT_EQ(as(root, &out, [&] { return acc_check_protectqib(h); }), 0) << out;
    // Only root changes the qib's protection; the qib owner passes the
    // privilege test of the other forms.
    EXPECT_EQ(as(owner, &out, [&] { return acc_check_protectqib(h); }), TBS_ST_ERROR);
    EXPECT_NE(out.find("No permission to perform operation \"modify qib\"."), std::string::npos)
        << out;
    EXPECT_EQ(as(owner, &out, [&] { return acc_check_protectqib_atomic_checkin(h); }), 0) << out;
    // The evil-twin form asks for the qib object's mastership first.
    tbs_dbid_t qobj = 0;
    ASSERT_EQ(map_get_wk_obj(h, 1, &qobj), 0);
    grow([&] { set_master(qobj, peer); });
    EXPECT_EQ(as(owner, &out, [&] { return acc_check_protectqib_evil_twin(h); }), TBS_ST_ERROR);
    EXPECT_NE(out.find("is \"peer\"."), std::string::npos) << out;
    grow([&] { set_master(qobj, self); });
    EXPECT_EQ(as(owner, &out, [&] { return acc_check_protectqib_evil_twin(h); }), 0) << out;
    lock_now(qobj);
    struct row {
        const char* name;
        tbs_status_t (*check)(qibinfo*);
        qib_op_t op;
    };
    const row rows[] = {
        {"protectqib", acc_check_protectqib, OP_MODIFY_QIB},
        {"atomic checkin", acc_check_protectqib_atomic_checkin, OP_MODIFY_QIB},
        {"srfm", acc_check_protectqib_srfm, OP_MODIFY_QIB},
        {"evil twin", acc_check_protectqib_evil_twin, 120},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(as(root, &out, [&] { return r.check(h); }), ACC_ST_LOCKED);
        const std::string op = r.op == 0 ? "modify qib" : utl_op_to_long_str(r.op);
        EXPECT_NE(out.find(" prevents operation \"" + op + "\".\n"), std::string::npos) << out;
    }
    // While replaying nothing stops the three privileged forms.
    h->replaying = 1;
    EXPECT_EQ(as(other, &out, [&] { return acc_check_protectqib_srfm(h); }), 0);
    h->replaying = 0;
    expect_clean();
}

TEST_P(AdminPaths, WorkAndStreamsFollowTheirObjectsLocksAndMasters) {
    const tbs_dbid_t no_target = b().object(MT_OBJ, "no_work");
    b().well_known(60, no_target);
    const tbs_dbid_t target = b().object(MT_OBJ, "target");
    const tbs_dbid_t mine = b().object(MT_OBJ, "mine");
    const tbs_dbid_t theirs = b().object(MT_OBJ, "theirs");
    set_master(mine, self);
    set_master(theirs, peer);
    const tbs_dbid_t stream = b().object(MT_OBJ, "stream");
    open();
    std::string out;
    tbs_dbid_t objs[] = {mine, theirs};
    for (const qib_op_t op : {OP_SETWORK, OP_UNSETWORK}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(as(other, &out, [&] { return acc_check_setwork(op, h, target, objs, 1); }), 0)
            << out;
        EXPECT_EQ(as(other, &out, [&] { return acc_check_setwork(op, h, target, objs, 2); }),
                  TBS_ST_ERROR);
        EXPECT_NE(out.find("is \"peer\"."), std::string::npos) << out;
        // The no-work target asks nothing of the listed objects.
        EXPECT_EQ(as(other, &out, [&] { return acc_check_setwork(op, h, no_target, objs, 2); }),
                  0)
            << out;
    }
    // A listed object's lock counts for setwork only; the target's always.
    lock_now(mine);
    EXPECT_EQ(as(other, &out, [&] { return acc_check_setwork(OP_SETWORK, h, target, objs, 1); }),
              ACC_ST_LOCKED);
    EXPECT_EQ(out.substr(out.find('"')), "\"mine\"" + prevents(OP_SETWORK));
    EXPECT_EQ(
        as(other, &out, [&] { return acc_check_setwork(OP_UNSETWORK, h, target, objs, 1); }), 0)
        << out;
    lock_now(target);
    EXPECT_EQ(
        as(other, &out, [&] { return acc_check_setwork(OP_UNSETWORK, h, target, objs, 1); }),
        ACC_ST_LOCKED);
    EXPECT_EQ(out.substr(out.find('"')), "\"target\"" + prevents(OP_UNSETWORK));
    // A stream's own lock stops the full check of its change only.
    EXPECT_EQ(as(other, &out, [&] { return acc_check_chstream(h, stream); }), 0) << out;
    lock_now(stream);
    EXPECT_EQ(as(other, &out, [&] { return acc_check_chstream(h, stream); }), ACC_ST_LOCKED);
    EXPECT_EQ(out.substr(out.find('"')), "\"stream\"" + prevents(OP_CHSTREAM));
    EXPECT_EQ(as(other, &out, [&] { return acc_check_chstream_int(h, stream, 0); }), 0) << out;
    expect_clean();
}

TEST_P(AdminPaths, UsersMustBeMasteredHereNotPredefinedAndFreeOfLocks) {
    const tbs_dbid_t mine = b().object(MT_OBJ, "mine");
    const tbs_dbid_t theirs = b().object(MT_OBJ, "theirs");
    // A predefined object: the latest label type.
    const tbs_dbid_t fixed = b().lbtype("LATEST");
    set_master(mine, self);
    set_master(theirs, peer);
    set_master(fixed, self);
    b().well_known(9, fixed);
    set_info(fixed, OBJ_FLAG_WELL_KNOWN);
    open();
    std::string out;
    // Records whose first word is the object, three words apart.
    struct record {
        tbs_dbid_t obj;
        std::int32_t a, b;
    };
    const record both[] = {{mine, 1, 2}, {theirs, 3, 4}};
    EXPECT_EQ(as(other, &out, [&] { return acc_check_mkuser(h, &both[0].obj, sizeof(record), 1); }),
              0)
        << out;
    EXPECT_EQ(as(other, &out, [&] { return acc_check_mkuser(h, &both[0].obj, sizeof(record), 2); }),
              TBS_ST_ERROR);
    EXPECT_NE(out.find(master_of() + " \"theirs\" is \"peer\"."), std::string::npos) << out;
    // No records: the qib's lock only.
    EXPECT_EQ(as(other, &out, [&] { return acc_check_mkuser(h, nullptr, 0, 0); }), 0) << out;
    // Changing a user: not a predefined object, mastered here when asked
    // (and the second object too), then the object owner, qib owner or root.
    EXPECT_EQ(as(root, &out, [&] { return acc_check_moduser(h, fixed, 0, 1); }), TBS_ST_ERROR);
    EXPECT_NE(out.find("on a predefined"), std::string::npos) << out;
    EXPECT_EQ(as(root, &out, [&] { return acc_check_moduser(h, theirs, 0, 1); }), TBS_ST_ERROR);
    EXPECT_EQ(as(root, &out, [&] { return acc_check_moduser(h, theirs, 0, 0); }), 0) << out;
    EXPECT_EQ(as(root, &out, [&] { return acc_check_moduser(h, mine, theirs, 1); }), TBS_ST_ERROR);
    EXPECT_EQ(as(owner, &out, [&] { return acc_check_moduser(h, mine, 0, 1); }), 0) << out;
    EXPECT_EQ(as(other, &out, [&] { return acc_check_moduser(h, mine, 0, 1); }), TBS_ST_ERROR);
    EXPECT_NE(out.find(refused(77)), std::string::npos) << out;
    lock_now(mine);
    EXPECT_EQ(as(root, &out, [&] { return acc_check_mkuser(h, &both[0].obj, sizeof(record), 1); }),
              ACC_ST_LOCKED);
    EXPECT_EQ(out.substr(out.find('"')), "\"mine\"" + prevents(61));
    EXPECT_EQ(as(root, &out, [&] { return acc_check_moduser(h, mine, 0, 1); }), ACC_ST_LOCKED);
    expect_clean();
}

// From feature level 8: the object's, its current role map's and the new
// role map's locks, under the protect operation's name.
TEST_P(AdminPaths, SettingARoleMapIsStoppedByEachOfItsThreeLocks) {
    if (std::get<1>(GetParam()) < 8) GTEST_SKIP() << "role maps from feature level 8";
    const tbs_dbid_t current = b().object(44, "default");
    b().well_known(81, current);
    const tbs_dbid_t next = b().object(44, "next");
    const tbs_dbid_t type = b().brtype("bt");
    const tbs_dbid_t elem = b().element(type, 5, "e");
    set_master(elem, self);
    // The role map's own ACL is not what this test is about: root in quiet
    // ACL recovery mode passes it.
    const quiet_recovery recovery;
    open();
    tbs_dbid_t got = 0;
    ASSERT_EQ(obj_get_rolemap(h, elem, 1, 0, 1, &got), 0);
    ASSERT_EQ(got, current);
    int allowed = 0;
    std::string out;
    EXPECT_EQ(as(root, &out, [&] { return acc_check_set_rolemap(h, elem, 0, next, 0, &allowed); }),
              0)
        << out;
    for (const tbs_dbid_t locked : {next, current, elem}) {
        lock_now(locked);
        SCOPED_TRACE(locked);
        allowed = 9;
        EXPECT_EQ(
            as(root, &out, [&] { return acc_check_set_rolemap(h, elem, 0, next, 0, &allowed); }),
            ACC_ST_LOCKED);
        EXPECT_EQ(allowed, 0);
        EXPECT_NE(out.find(prevents(OP_PROTECT)), std::string::npos) << out;
        grow([&] {
            ASSERT_EQ(q->update([&](auto) { return db_obj_delete_lock(q->h, locked); }),
                      DB_OK);
        });
    }
    expect_clean();
}

// Identities- and permissions-preserving mode asks the object to be
// mastered here when its master replica preserves them too; a master that
// does not, or another mode, asks nothing.
TEST_P(AdminPaths, SettingARoleMapInPreservingModeNeedsTheMasterOfAPreservingMastersObject) {
    if (std::get<1>(GetParam()) < 8) GTEST_SKIP() << "role maps from feature level 8";
    b().well_known(81, b().object(44, "default"));
    const tbs_dbid_t next = b().object(44, "next");
    const tbs_dbid_t type = b().brtype("bt");
    const tbs_dbid_t lax = b().object(24, "lax");
    set_master(lax, self);
    set_info(peer, 0x100);
    const tbs_dbid_t at_peer = b().element(type, 5, "p");
    const tbs_dbid_t at_lax = b().element(type, 5, "l");
    const tbs_dbid_t here = b().element(type, 5, "h");
    set_master(at_peer, peer);
    set_master(at_lax, lax);
    set_master(here, self);
    const quiet_recovery recovery;
    open();
    constexpr int preserving = 1, other_mode = 2;
    struct row {
        tbs_dbid_t obj;
        int mode;
        tbs_status_t want;
    };
    const row rows[] = {
        {at_peer, preserving, TBS_ST_ERROR}, {at_peer, other_mode, 0}, {at_lax, preserving, 0},
        {here, preserving, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.obj << " mode " << r.mode);
        int allowed = 0;
        std::string out;
        EXPECT_EQ(as(root, &out,
                     [&] { return acc_check_set_rolemap(h, r.obj, 0, next, r.mode, &allowed); }),
                  r.want)
            << out;
        if (r.want != 0) {
            EXPECT_NE(out.find("is \"peer\"."), std::string::npos) << out;
        }
    }
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, AdminPaths, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
