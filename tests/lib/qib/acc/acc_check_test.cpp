// The operation checks on a real qib, with the lock-object list and the
// lock and mastership checks stood in (acc_lock_fakes.h): which objects
// each check masters and collects, in order, under which operation, and
// which callers each lets through, with the statuses and refusal lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "acc/acc_callers.h"
#include "acc/acc_lock_fakes.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "db/db_qib.h"
#include "ks/credutl_sid.h"
#include "map/map_fixture.h"
#include "ob/ob_fixture.h"
#include "qib/acc.h"
#include "qib/caller.h"
#include "qib/handle.h"
#include "qib/map_priv.h"
#include "qib/type.h"
#include "tbs/status.h"

namespace {

using namespace ob_test;
using acc_fakes::entry;

using namespace acc_callers;

// Fixture for checks run against a real qib while the acc_fakes variables stand in for locks and
// mastery. A test steers through locked, unmastered and predefined, and reads back locks_op,
// locks_list, locks_calls and mastered_asked. The operation and list describe the latest lock
// check, whereas the call count and the mastery list build up, so tests clear those two before
// relying on them. In the expected statuses 1001 is a refusal, 1040 a lock, and 1072 an operation
// or argument the check does not take.
class AccCheck : public QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        // The fakes keep their state in namespace variables that outlive a test, so each test
        // starts by emptying them.
        acc_fakes::reset();
        // A value inherited from the environment could let the privileged caller past the ACLs and
        // change the expected results.
        unsetenv("TOVIN_ACL_RECOVERY_MODE");
    }
    void TearDown() override {
        // Clears locks and marks a test left set, such as locked = {0}, before the base fixture
        // tears down and another suite in the process runs.
        acc_fakes::reset();
        QibTest::TearDown();
    }
    // Owner and group of the qib set on the handle (after open_handle).
    void own_qib() {
        // These SIDs match the uid 31 and gid 32 that caller_record gives qowner, so the rows
        // expecting the qib owner to pass depend on them. They are set on the open handle, hence
        // the need for open_handle first.
        h->owner_sid.user_sid = credutl_uid_to_sid(qowner_uid);
        h->owner_sid.group_sid = credutl_gid_to_sid(qowner_gid);
    }
    // A pool of the kind.
    tbs_dbid_t make_pool(const char* name, int kind) {
        const tbs_dbid_t d = make(12, name);
        // The object is made first and its pool information set in a second update. EXPECT is used
        // because gtest's ASSERT macros cannot be used in a function that returns a value.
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
        // A fresh record is built for each call because the scope takes over its heap group array.
        // The record is declared before the scope, so it is destroyed after it, and the check runs
        // while the scope is still in force.
        qib_caller_t rec = caller_record(w);
        qib_caller_scope scope(&rec);
        if (out != nullptr) capture();
        const tbs_status_t st = check();
        // Capturing is started and collected under the same condition; a call without out leaves
        // the output uncaptured, so tests that read refusal text must pass a string.
        if (out != nullptr) *out = captured();
        return st;
    }
};

// Kind 1 is the source pool and kind 3 the cleartext pool. The two differ in the tag of their lock
// entry, 'c' against 'a', and that decides whether a lock on the qib reaches them.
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
    // Dbid 0 stands for the qib object. The list names src alone, yet its 'c' entry is stopped by
    // a lock on 0, while the 'a' entry of ct answers for ct alone.
    EXPECT_EQ(as(other, [&] { return acc_check_modpool_data(h, src); }), 1040);
    EXPECT_EQ(as(other, [&] { return acc_check_modpool_data(h, ct); }), 0);
    acc_fakes::locked = {ct};
    // The caller is root here to show that privilege does not get past a lock.
    EXPECT_EQ(as(root, [&] { return acc_check_modpool_data(h, ct); }), 1040);
    // Not a pool: the kind's look-up fails and nothing is checked.
    acc_fakes::locks_calls = 0;
    // The repository's dbid is a real object but no pool. The exact status is left open; what
    // matters is that it fails and the lock count stays at zero.
    EXPECT_NE(as(root, [&] { return acc_check_modpool_data(h, repository); }), 0);
    EXPECT_EQ(acc_fakes::locks_calls, 0);
}

TEST_P(AccCheck, SimpleOperationsOnTheQib) {
    open_handle();
    own_qib();
    struct row {
        qib_op_t op;
        who w;
        tbs_status_t want;
        int lock_checks;
    };
    // Operation 0 asks for no caller class, 70 and 38 want the qib owner or root, and 5 is not in
    // the set. The claimant has uid 0 without the privileged flag and is refused like any other
    // user. A refused caller of 70 still costs one lock check, while 38 makes none and 5 is turned
    // down before locks are reached.
    const row rows[] = {
        {0, other, 0, 1},        {70, root, 0, 1},   {70, qowner, 0, 1},   {70, other, 1001, 1},
        {70, claimant, 1001, 1}, {38, qowner, 0, 0}, {38, other, 1001, 0}, {5, root, 1072, 0},
    };
    for (const row& r : rows) {
        // The count builds up over calls, so it is zeroed to compare one row at a time.
        acc_fakes::locks_calls = 0;
        EXPECT_EQ(as(r.w, [&] { return acc_check_simple(r.op, h); }), r.want)
            << r.op << " " << r.w.name;
        EXPECT_EQ(acc_fakes::locks_calls, r.lock_checks) << r.op;
    }
    // The qib's lock stops reconstruct, not rmqib.
    acc_fakes::locked = {0};
    // The same lock on the qib gives root 1040 for operation 70 and 0 for 38, which fits the
    // lock_checks column above: 38 never asks.
    EXPECT_EQ(as(root, [&] { return acc_check_simple(70, h); }), 1040);
    EXPECT_EQ(as(root, [&] { return acc_check_simple(38, h); }), 0);
    std::string out;
    EXPECT_EQ(as(
                  other, [&] { return acc_check_simple(38, h); }, &out),
              1001);
    EXPECT_NE(out.find("Must be one of: QIB owner, root"), std::string::npos) << out;
}

TEST_P(AccCheck, CreatingObjects) {
    const tbs_dbid_t attype = make(15, "Status");
    const tbs_dbid_t shared_attype = make(15, "Shared");
    // The flag needs an update of its own once the type exists. ASSERT stops the test here because
    // the mastery comparison below means nothing if both types are alike.
    ASSERT_EQ(q->update([&](auto) { return db_obj_set_info(q->h, shared_attype, TYPE_FLAG_SHARED); }),
              DB_OK);
    open_handle();
    own_qib();
    struct row {
        qib_op_t op;
        who w;
        tbs_status_t want;
    };
    // Operations 28, 45 and 64 are kept from ordinary users or tried with the qib owner; 59, 60,
    // 79 and 34 pass for a caller who owns nothing. Operation 11 creates nothing this check knows,
    // so even root gets 1072.
    const row rows[] = {
        {28, root, 0},  {28, qowner, 0}, {28, other, 1001}, {45, other, 1001}, {64, qowner, 0},
        {59, other, 0}, {60, other, 0},  {79, other, 0},    {34, other, 0},    {11, root, 1072},
    };
    for (const row& r : rows) {
        EXPECT_EQ(as(r.w, [&] { return acc_check_simple_create(r.op, h, 0); }), r.want)
            << r.op << " " << r.w.name;
    }
    // Without a type, the qib object's locks; with one, the type's.
    EXPECT_EQ(as(other, [&] { return acc_check_simple_create(59, h, 0); }), 0);
    EXPECT_EQ(acc_fakes::locks_list, (std::vector<entry>{{'c', 0, 0, 0}}));
    EXPECT_EQ(acc_fakes::locks_op, 59);
    // Drops what earlier calls recorded, so that the list below holds the question asked for
    // attype alone.
    acc_fakes::mastered_asked.clear();
    EXPECT_EQ(as(other, [&] { return acc_check_simple_create(59, h, attype); }), 0);
    EXPECT_EQ(acc_fakes::locks_list, (std::vector<entry>{{'c', attype, 0, 0}}));
    // Only the type's master replica makes instances of a type without the
    // shared flag; with the flag, any replica may.
    EXPECT_EQ(acc_fakes::mastered_asked, (std::vector<tbs_dbid_t>{attype}));
    acc_fakes::mastered_asked.clear();
    EXPECT_EQ(as(other, [&] { return acc_check_simple_create(59, h, shared_attype); }), 0);
    EXPECT_TRUE(acc_fakes::mastered_asked.empty());
    // With a type given, a lock on that type is enough to stop the creation, for root too.
    acc_fakes::locked = {attype};
    EXPECT_EQ(as(root, [&] { return acc_check_simple_create(59, h, attype); }), 1040);
}

TEST_P(AccCheck, DerivedObjectGroupMustBeInTheQibsGroupList) {
    open_handle();
    own_qib();
    // Gid 32 is the group own_qib put on the handle, so it counts as being in the group list; gid
    // 4141 is not there.
    const credutl_sid_t mine = credutl_gid_to_sid(qowner_gid);
    const credutl_sid_t foreign = credutl_gid_to_sid(other_gid);
    EXPECT_EQ(as(other, [&] { return acc_check_do_create(34, h, &mine); }), 0);
    std::string out;
    // Root is refused as well: the test is about the group the object would get, not about who
    // asks, and privilege does not widen the list.
    EXPECT_EQ(as(
                  root, [&] { return acc_check_do_create(34, h, &foreign); }, &out),
              1001);
    // The message is matched in two pieces because the group printed between the brackets is left
    // open.
    EXPECT_NE(out.find("Can't create object with group ("), std::string::npos) << out;
    EXPECT_NE(out.find(") that is not in the QIB's group list."), std::string::npos) << out;
    // No group given: nothing to check.
    EXPECT_EQ(as(other, [&] { return acc_check_do_create(34, h, nullptr); }), 0);
}

TEST_P(AccCheck, ModifyingByCallerClass) {
    // The label type belongs to uid 11 and gid 12, the ids that oowner and ogroup are built
    // around.
    const tbs_fstat_db_t ofs = owned(owner_uid, owner_gid);
    const tbs_dbid_t lbtype = make(20, "REL1", &ofs);
    const tbs_dbid_t pool = make_pool("p", 1);
    open_handle();
    own_qib();
    struct row {
        who w;
        tbs_status_t want;
    };
    // Object ownership goes by uid: oowner passes with uid 11 although its group is 4141, while
    // ogroup, which has gid 12 as an extra group, is refused. Owning an element does not help with
    // a label type either.
    const row rows[] = {{root, 0},      {qowner, 0},   {oowner, 0},     {eowner, 1001},
                        {ogroup, 1001}, {other, 1001}, {claimant, 1001}};
    for (const row& r : rows) {
        EXPECT_EQ(as(r.w, [&] { return acc_check_simple_modify(35, h, lbtype, 0); }), r.want)
            << r.w.name;
    }
    // A label type is mastered here, a pool is not asked.
    acc_fakes::mastered_asked.clear();
    EXPECT_EQ(as(root, [&] { return acc_check_simple_modify(35, h, lbtype, 0); }), 0);
    EXPECT_EQ(as(root, [&] { return acc_check_simple_modify(36, h, pool, 0); }), 0);
    EXPECT_EQ(acc_fakes::mastered_asked, (std::vector<tbs_dbid_t>{lbtype}));
    // An object mastered elsewhere is refused even to root. The variant below takes a last
    // argument of 1 that lifts the mastery demand, and the same call then gives 0.
    acc_fakes::unmastered = {lbtype};
    EXPECT_EQ(as(root, [&] { return acc_check_simple_modify(35, h, lbtype, 0); }), 1001);
    EXPECT_EQ(
        as(root, [&] { return acc_check_simple_modify_perm_opt_master_opt(35, h, lbtype, 0, 1); }),
        0);
    acc_fakes::unmastered.clear();
    // Predefined objects are refused for modtype, not for rmtype.
    acc_fakes::predefined = {lbtype};
    EXPECT_EQ(as(root, [&] { return acc_check_simple_modify(35, h, lbtype, 0); }), 1001);
    EXPECT_EQ(as(root, [&] { return acc_check_simple_modify(6, h, lbtype, 0); }), 0);
    acc_fakes::predefined.clear();
    // rmtype counts the controlling role map's locks, modtype does not.
    EXPECT_EQ(acc_fakes::locks_list,
              (std::vector<entry>{{'c', lbtype, 0, 0}, {'r', lbtype, 0, 0}}));
    // The recorded list and operation are still those of the rmtype call, operation 6, since
    // clearing predefined runs no check. Operation 35 has to be run again below before its own
    // list can be compared.
    EXPECT_EQ(acc_fakes::locks_op, 6);
    EXPECT_EQ(as(root, [&] { return acc_check_simple_modify(35, h, lbtype, 0); }), 0);
    EXPECT_EQ(acc_fakes::locks_list, (std::vector<entry>{{'c', lbtype, 0, 0}}));
    // Outside the set.
    EXPECT_EQ(as(root, [&] { return acc_check_simple_modify(10, h, lbtype, 0); }), 1072);
}

// The fourth argument of 1 skips the caller classes. What remains for operation 35 is a narrower
// test, so skipping classes can refuse someone the classes would admit.
TEST_P(AccCheck, ModifyingWithCallerClassesSkipped) {
    const tbs_fstat_db_t ofs = owned(owner_uid, owner_gid);
    const tbs_dbid_t lbtype = make(20, "REL1", &ofs);
    open_handle();
    own_qib();
    // A remote-guarded operation (35) still needs a privileged caller or
    // the qib owner; one outside the set (80) is allowed.
    EXPECT_EQ(as(root, [&] { return acc_check_simple_modify(35, h, lbtype, 1); }), 0);
    EXPECT_EQ(as(qowner, [&] { return acc_check_simple_modify(35, h, lbtype, 1); }), 0);
    EXPECT_NE(as(other, [&] { return acc_check_simple_modify(35, h, lbtype, 1); }), 0);
    // The object owner passes operation 35 when classes are asked, but fails here because owning
    // the object is neither privilege nor ownership of the qib. The status is left open; only the
    // refusal is tested.
    EXPECT_NE(as(oowner, [&] { return acc_check_simple_modify(35, h, lbtype, 1); }), 0);
    EXPECT_EQ(as(other, [&] { return acc_check_simple_modify(80, h, lbtype, 1); }), 0);
    // The pass-without-privilege-test flag lets anyone through.
    EXPECT_EQ(as(other, [&] { return acc_check_simple_modify_no_root(35, h, lbtype, 1, 1); }), 0);
    // Same caller, object and operation as the line above it; the last argument alone turns the
    // pass into a refusal.
    EXPECT_NE(as(other, [&] { return acc_check_simple_modify_no_root(35, h, lbtype, 1, 0); }), 0);
}

TEST_P(AccCheck, TypesWithoutAclsFollowTheModifyCheck) {
    const tbs_fstat_db_t ofs = owned(owner_uid, owner_gid);
    const tbs_dbid_t lbtype = make(20, "REL1", &ofs);
    open_handle();
    own_qib();
    EXPECT_EQ(as(oowner, [&] { return acc_check_modify_type(35, h, lbtype, 0, 1); }), 0);
    EXPECT_EQ(as(other, [&] { return acc_check_modify_type(6, h, lbtype, 0, 1); }), 1001);
    // Operation 36 is good input to acc_check_simple_modify, where it served for a pool, but this
    // check does not take it and answers 1072 instead of a refusal.
    EXPECT_EQ(as(other, [&] { return acc_check_modify_type(36, h, lbtype, 0, 1); }), 1072);
    // The call that gave this caller 1001 for operation 6 is repeated with replaying set and
    // passes. The flag sits on the handle, so it is put back afterwards.
    h->replaying = 1;
    EXPECT_EQ(as(other, [&] { return acc_check_modify_type(6, h, lbtype, 0, 1); }), 0);
    h->replaying = 0;
}

TEST_P(AccCheck, ChangeManagementObjects) {
    const tbs_fstat_db_t ofs = owned(owner_uid, owner_gid);
    const tbs_dbid_t stream = make(39, "s", &ofs);
    const tbs_dbid_t elem = make(5, "f.c", &ofs);
    open_handle();
    own_qib();
    EXPECT_EQ(as(other, [&] { return acc_check_mk_jov_qib_obj(h, 39); }), 0);
    EXPECT_EQ(acc_fakes::locks_op, 96);
    EXPECT_EQ(acc_fakes::locks_list, (std::vector<entry>{{'c', 0, 0, 0}}));
    EXPECT_EQ(as(other, [&] { return acc_check_mod_jov_qib_obj(h, stream, 39); }), 0);
    EXPECT_EQ(acc_fakes::locks_op, 97);
    // No clear comes between the two calls, so a list of just the stream also shows that making
    // the object asked for no mastery.
    EXPECT_EQ(acc_fakes::mastered_asked, (std::vector<tbs_dbid_t>{stream}));
    // Modifying was open to any user, but removing asks for a class: the object owner and the qib
    // owner pass. The lock check is recorded as operation 98 even though this caller is refused.
    EXPECT_EQ(as(other, [&] { return acc_check_rm_jov_qib_obj(h, stream, 39); }), 1001);
    EXPECT_EQ(acc_fakes::locks_op, 98);
    EXPECT_EQ(as(oowner, [&] { return acc_check_rm_jov_qib_obj(h, stream, 39); }), 0);
    EXPECT_EQ(as(qowner, [&] { return acc_check_rm_jov_qib_obj(h, stream, 39); }), 0);
    // Another metatype: 1001 at once.
    acc_fakes::locks_calls = 0;
    // Metatype 5 is refused before the locks are looked at, whoever asks, so root is used to rule
    // out a class refusal.
    EXPECT_EQ(as(root, [&] { return acc_check_mk_jov_qib_obj(h, 5); }), 1001);
    EXPECT_EQ(as(root, [&] { return acc_check_rm_jov_qib_obj(h, elem, 5); }), 1001);
    EXPECT_EQ(acc_fakes::locks_calls, 0);
}

TEST_P(AccCheck, SeveralObjectsPassForAnyOne) {
    const tbs_fstat_db_t mine = owned(owner_uid, owner_gid);
    // The group here is 4141, which is also the group of oowner. The refusals for a and c
    // therefore show that sharing an object's group does not count.
    const tbs_fstat_db_t theirs = owned(other_uid, other_gid);
    // Activities (the change-management kinds among them) decide by 63,
    // checkpoints by 72.
    const tbs_dbid_t a = make(38, "a", &theirs);
    const tbs_dbid_t b = make(33, "b", &mine);
    const tbs_dbid_t c = make(42, "c", &theirs);
    const tbs_dbid_t elem = make(5, "f.c", &mine);
    open_handle();
    own_qib();
    // With no objects there is nothing that could grant the operation, so an empty list is a
    // refusal even for root.
    EXPECT_EQ(as(root, [&] { return acc_check_sum_permission(h, 0, nullptr); }), 1001);
    // The zero in the middle is passed over but counts towards the length of 3. For oowner, a
    // refuses, 0 is skipped and b, owned by uid 11, lets the whole check pass.
    const tbs_dbid_t ab[] = {a, 0, b};
    EXPECT_EQ(as(oowner, [&] { return acc_check_sum_permission(h, 3, ab); }), 0);
    // Each pass tests the locks of its own object.
    EXPECT_EQ(acc_fakes::locks_list, (std::vector<entry>{{'c', b, 0, 0}}));
    EXPECT_EQ(acc_fakes::locks_op, 72);
    // No pass: one refusal, for the last object.
    const tbs_dbid_t ac[] = {a, c};
    std::string out;
    EXPECT_EQ(as(
                  oowner, [&] { return acc_check_sum_permission(h, 2, ac); }, &out),
              1001);
    // Equal first and last positions mean the text does not occur twice. They would also be equal
    // if it were absent, so the next expectation has to show that it is there.
    EXPECT_EQ(out.find("Must be one of"), out.rfind("Must be one of")) << out;
    EXPECT_NE(out.find("Must be one of: object owner, QIB owner, root"), std::string::npos) << out;
    EXPECT_EQ(acc_fakes::locks_op, 63);
    // Entries of none after the last object do not silence its refusal.
    const tbs_dbid_t ac_none[] = {a, c, 0, 0};
    out.clear();
    EXPECT_EQ(as(
                  oowner, [&] { return acc_check_sum_permission(h, 4, ac_none); }, &out),
              1001);
    EXPECT_EQ(out.find("Must be one of"), out.rfind("Must be one of")) << out;
    EXPECT_NE(out.find("Must be one of: object owner, QIB owner, root"), std::string::npos) << out;
    // A lock on the first object ends the check.
    acc_fakes::locked = {a};
    // Object b would still admit this caller, but a lock is not treated like a class refusal: the
    // check returns 1040 instead of going on to the next object.
    EXPECT_EQ(as(oowner, [&] { return acc_check_sum_permission(h, 3, ab); }), 1040);
    acc_fakes::locked.clear();
    // A metatype without an operation: 1001 at once.
    const tbs_dbid_t bad[] = {elem};
    EXPECT_EQ(as(root, [&] { return acc_check_sum_permission(h, 1, bad); }), 1001);
}

TEST_P(AccCheck, MakingTypes) {
    open_handle();
    own_qib();
    struct row {
        qib_mtype_t mtype;
        who w;
        tbs_status_t want7, want8;
    };
    // Metatype 17 needs the qib owner or root, while 20 and 15 are open to all users. A role map,
    // 44, may be made through this check at level 7 but is bad input at level 8, and 5 is no type
    // at either level.
    const row rows[] = {
        {17, other, 1001, 1001}, {17, qowner, 0, 0},  {17, root, 0, 0},      {20, other, 0, 0},
        {15, other, 0, 0},       {44, root, 0, 1072}, {5, root, 1072, 1072},
    };
    for (const row& r : rows) {
        EXPECT_EQ(as(r.w, [&] { return acc_check_mktype(h, r.mtype, 0); }),
                  fl() >= 8 ? r.want8 : r.want7)
            << r.mtype << " " << r.w.name;
    }
    EXPECT_EQ(as(other, [&] { return acc_check_mktype(h, 20, 0); }), 0);
    // This 5 is an operation number, unlike the metatype 5 in the table. The new type does not
    // exist yet, so the qib object is listed in its place.
    EXPECT_EQ(acc_fakes::locks_op, 5);
    EXPECT_EQ(acc_fakes::locks_list, (std::vector<entry>{{'c', 0, 0, 0}}));
}

TEST_P(AccCheck, PoliciesAndRoleMapsByTheirAcls) {
    if (fl() < 8) GTEST_SKIP() << "policies and role maps come with level 8";
    constexpr int reader_uid = 51, stranger_uid = 52;
    // Reader is granted rights on the qib, policies and role maps; stranger appears in no list, so
    // a refusal of stranger comes from the ACLs.
    const map_test::secured sec = map_test::secure_qib(
        *q, qib_oid,
        {{1, {{reader_uid, 0x3}}}, {43, {{reader_uid, 0x18000}}}, {44, {{reader_uid, 0x18000}}}});
    repository = sec.repository;
    // A second policy gives modrolemap both a policy to change to and the current one, sec.policy,
    // so the order in which they are collected can be told apart.
    const tbs_dbid_t policy2 = make(43, "policy2");
    open_handle();
    own_qib();
    const who reader{"reader", reader_uid, reader_uid, -1, 0};
    const who stranger{"stranger", stranger_uid, stranger_uid, -1, 0};
    struct row {
        const char* name;
        std::function<tbs_status_t()> check;
        tbs_status_t reader, stranger;
    };
    int allowed = 0;
    // The expectations after the loop pick rows by index: 0 modpolicy, 1 rmpolicy, 2 modrolemap, 3
    // rmrolemap, 4 mkpolicy, 6 rmtype. A new row belongs at the end, or those indexes must move
    // with it. Note that mkpolicy refuses with 1063, not 1001.
    const row rows[] = {
        {"modpolicy", [&] { return acc_check_modify_policy(130, h, sec.policy, 0, 1); }, 0, 1001},
        {"rmpolicy", [&] { return acc_check_modify_policy(124, h, sec.policy, 0, 1); }, 0, 1001},
        {"modrolemap",
         [&] {
             return acc_check_modify_rolemap(131, h, 0, sec.rolemap, policy2, sec.policy, 0, 1);
         },
         0, 1001},
        {"rmrolemap",
         [&] { return acc_check_modify_rolemap(126, h, 0, sec.rolemap, 0, sec.policy, 0, 1); }, 0,
         1001},
        {"mkpolicy", [&] { return acc_check_mktype(h, 43, 0); }, 0, 1063},
        {"modtype of a policy", [&] { return acc_check_modify_type(35, h, sec.policy, 0, 1); }, 0,
         1001},
        {"rmtype of a policy", [&] { return acc_check_modify_type(6, h, sec.policy, 0, 1); }, 0,
         1001},
        {"mkrolemap",
         [&] {
             // This check answers in two places, its status and the allowed flag. They are folded
             // into one status to fit the table: a failing status wins, otherwise allowed of 0
             // becomes 1001.
             const tbs_status_t st = acc_check_mkrolemap(h, sec.policy, 0, 1, &allowed);
             return st != TBS_STATUS_OK ? st : allowed ? 0 : 1001;
         },
         0, 1001},
    };
    for (const row& r : rows) {
        EXPECT_EQ(as(reader, r.check), r.reader) << r.name;
        std::string out;
        EXPECT_EQ(as(stranger, r.check, &out), r.stranger) << r.name;
        if (std::string(r.name) != "mkrolemap") {
            EXPECT_NE(out.find("does not grant you"), std::string::npos) << r.name << out;
        }
    }
    // What each collected, in order.
    EXPECT_EQ(as(reader, rows[1].check), 0);
    EXPECT_EQ(acc_fakes::locks_list,
              (std::vector<entry>{{'c', sec.policy, 0, 0}, {'r', sec.policy, 0, 0}}));
    acc_fakes::mastered_asked.clear();
    EXPECT_EQ(as(reader, rows[2].check), 0);
    EXPECT_EQ(acc_fakes::locks_list,
              (std::vector<entry>{
                  {'a', policy2, 0, 0}, {'a', sec.policy, 0, 0}, {'c', sec.rolemap, 0, 0}}));
    // Mastery is asked in a different order from the lock list: the role map first, then the new
    // policy, then the current one. Both lists are compared in order.
    EXPECT_EQ(acc_fakes::mastered_asked,
              (std::vector<tbs_dbid_t>{sec.rolemap, policy2, sec.policy}));
    EXPECT_EQ(as(reader, rows[3].check), 0);
    EXPECT_EQ(acc_fakes::locks_list,
              (std::vector<entry>{
                  {'a', sec.policy, 0, 0}, {'c', sec.rolemap, 0, 0}, {'r', sec.rolemap, 0, 0}}));
    // Removing a policy as a type collects the same two entries as rmpolicy did, so the two routes
    // count the same locks.
    EXPECT_EQ(as(reader, rows[6].check), 0);
    EXPECT_EQ(acc_fakes::locks_list,
              (std::vector<entry>{{'c', sec.policy, 0, 0}, {'r', sec.policy, 0, 0}}));
    EXPECT_EQ(as(reader, rows[4].check), 0);
    EXPECT_EQ(acc_fakes::locks_op, 123);
    EXPECT_EQ(acc_fakes::locks_list, (std::vector<entry>{{'c', 0, 0, 0}, {'r', 0, 0, 0}}));
    // The default role map may be modified when the predefined check lets
    // it; a predefined object stops modpolicy before its locks.
    acc_fakes::predefined = {sec.policy};
    acc_fakes::locks_calls = 0;
    EXPECT_EQ(as(reader, rows[0].check), 1001);
    EXPECT_EQ(acc_fakes::locks_calls, 0);
    // Modifying without the policy to implement is bad input.
    EXPECT_EQ(
        as(reader, [&] { return acc_check_modify_rolemap(131, h, 0, sec.rolemap, 0, 0, 0, 1); }),
        1072);
    // Replaying: allowed without a look.
    h->replaying = 1;
    // The policy is still marked predefined and stranger still has no grant, each of which was
    // enough for a refusal above. Passing now shows that replaying is decided before either.
    EXPECT_EQ(as(stranger, rows[0].check), 0);
    EXPECT_EQ(as(stranger, rows[3].check), 0);
    h->replaying = 0;
}

TEST_P(AccCheck, VersionTreeChecksUnderAcls) {
    if (fl() < 8) GTEST_SKIP() << "ACLs come with level 8";
    constexpr int deleter_uid = 61, remover_uid = 62, modder_uid = 63, locker_uid = 64,
                  stranger_uid = 65;
    // Uid 21 owns the element, branch, version and link. The element owner below has that uid but
    // group 4141, so it matches by user and not by group.
    const tbs_fstat_db_t efs = owned(eowner_uid, egroup_gid);
    const tbs_dbid_t elem = make(5, "f.c", &efs);
    const tbs_dbid_t branch = make(11, nullptr, &efs);
    const tbs_dbid_t ver = make(8, nullptr, &efs);
    const tbs_dbid_t slink = make(7, "l", &efs);
    // Everyone named may read the element (0x4000), which the owner and
    // group classes need.
    const map_test::secured sec = map_test::secure_qib(*q, qib_oid,
                                                       {{1, {{remover_uid, 0x4}}},
                                                        {5,
                                                         {{deleter_uid, 0x14000},
                                                          {eowner_uid, 0x4001},
                                                          {modder_uid, 0x4001},
                                                          {locker_uid, 0x4004000}}}});
    repository = sec.repository;
    // Enforcement is set to 2 before the handle is opened. ASSERT is used because at another
    // setting the caller classes could decide, and the table would test something else.
    ASSERT_EQ(q->update([&](auto) { return db_qib_set_acl_enforcement(q->h, 2); }), DB_OK);
    open_handle();
    own_qib();
    const who deleter{"Delete on the element", deleter_uid, deleter_uid, -1, 0};
    const who remover{"rmelem on the qib", remover_uid, remover_uid, -1, 0};
    const who modder{"mod-checkout", modder_uid, modder_uid, -1, 0};
    const who locker{"lock", locker_uid, locker_uid, -1, 0};
    const who stranger{"stranger", stranger_uid, stranger_uid, -1, 0};
    const who eowner_w{"element owner with mod-checkout", eowner_uid, other_gid, -1, 0};
    struct row {
        const char* op;
        std::function<tbs_status_t()> check;
        who w;
        tbs_status_t want;
    };
    const auto rmelem = [&] { return acc_check_rmelem(h, elem); };
    const auto checkin = [&] { return acc_check_checkin(h, elem, branch, ver); };
    const auto checkout = [&] { return acc_check_checkout(h, elem, branch, 1, 0); };
    const auto rmslink = [&] { return acc_check_rmslink(h, slink); };
    const auto lock = [&] { return acc_check_lock_unlock(8, h, elem, 0); };
    // For rmelem a grant on the element or on the qib is enough, and owning the element is not.
    // Checkin wants a grant and ownership together: eowner_w and modder hold the same 0x4001, yet
    // only eowner_w passes, while checkout admits both. The qib owner has no grant and is refused
    // both. The element grant of deleter does not carry over to rmslink.
    const row rows[] = {
        {"rmelem", rmelem, deleter, 0},      {"rmelem", rmelem, remover, 0},
        {"rmelem", rmelem, eowner_w, 1001},  {"rmelem", rmelem, stranger, 1001},
        {"checkin", checkin, eowner_w, 0},   {"checkin", checkin, modder, 1001},
        {"checkin", checkin, qowner, 1001},  {"checkout", checkout, modder, 0},
        {"checkout", checkout, eowner_w, 0}, {"checkout", checkout, qowner, 1001},
        {"rmslink", rmslink, remover, 0},    {"rmslink", rmslink, deleter, 1001},
        {"lock", lock, locker, 0},           {"lock", lock, eowner_w, 1001},
    };
    for (const row& r : rows) {
        EXPECT_EQ(as(r.w, r.check), r.want) << r.op << " by " << r.w.name;
    }
    std::string out;
    EXPECT_EQ(as(stranger, rmelem, &out), 1001);
    EXPECT_NE(out.find("does not grant you"), std::string::npos) << out;
    // Recovery mode lets the local privileged user through without the ACL.
    setenv("TOVIN_ACL_RECOVERY_MODE", "QUIET", 1);
    // Each change of the variable is followed by this reset on the handle, here and after
    // unsetenv, so that the next check goes by the new setting.
    map_reset_acl_recovery_mode_check_time(h);
    EXPECT_EQ(as(root, rmelem), 0);
    unsetenv("TOVIN_ACL_RECOVERY_MODE");
    map_reset_acl_recovery_mode_check_time(h);
    // Enforcement 1: the caller classes decide again.
    change([&] { return db_qib_set_acl_enforcement(q->h, 1); });
    EXPECT_EQ(as(eowner_w, rmelem), 0);
    EXPECT_EQ(as(deleter, rmelem), 1001);
}

// Both runs use the same schema and differ in level. The two ACL tests skip themselves at level 7,
// and MakingTypes chooses its expected column by level; the other tests expect the same at both.
INSTANTIATE_TEST_SUITE_P(Schemas, AccCheck,
                         ::testing::Values(level{DB_SCHEMA_80, 8}, level{DB_SCHEMA_80, 7}),
                         level_name);

}  // namespace

BROKER_ENV_MAIN()
