// The lock checks on real qibs at feature levels 6, 7 and 8: what an
// operation on each kind of object collects, which callers a lock spares
// (excepted users by their id on this host, never by group, never a
// nobody caller), the obsolete lock that only chmaster passes, the
// recovering replica that every lock blocks, the bounded report of
// blocking objects, the report lines, and the locked-type cache.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "broker_env.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "ks/credutl_sid.h"
#include "qib/acc.h"
#include "qib/caller.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/replica.h"
#include "qib/utl.h"
#include "qib/utl_lock.h"
#include "tbs/status.h"

namespace {

using qib_build::InfoTest;

// The excepted number also serves as a group id in one test and, written in decimal, as a user
// name in locks, so a match on the wrong kind of id would show.
constexpr int excepted_uid = 4242, other_uid = 4243, group_gid = 4244;
constexpr qib_op_t OP_CHECKOUT = 10, OP_CHMASTER = 49;

// Tests of the lock checks build their objects through b(), open the handle, collect the objects
// an operation touches and then check that list for a caller. The list and the locked-type cache
// belong to the library and not to the handle, so the fixture empties them on both sides of a
// test.
class Locks : public InfoTest {
protected:
    void SetUp() override {
        InfoTest::SetUp();
        acc_empty_lock_objs();
        // The flag has to be set before the clear, which does nothing while it is 0, as the cache
        // test shows.
        acc_set_flush_lock_cache(1);
        acc_clear_type_locked();
    }
    void TearDown() override {
        acc_empty_lock_objs();
        acc_set_flush_lock_cache(1);
        acc_clear_type_locked();
        InfoTest::TearDown();
    }

    // A file element of its own element type, with a main branch and one
    // version on it.
    void grow_element() {
        // The types come first because the element refers to both; b().element also fills main, on
        // which the version is then made.
        eltype = b().type(13, "text_file");
        brtype = b().brtype("main");
        elem = b().element(brtype, 5, "f.c", eltype, &main);
        ver = b().version(main, 100);
    }
    // A lock with the excepted user names (obsolete when asked), made
    // before the handle opens or through grow after.
    void lock(tbs_dbid_t obj, std::vector<std::string> names = {}, bool obsolete = false) {
        // The lock information points into the strings of names. The parameter is a copy owned by
        // this call, so the pointers hold until the update is done. With no names the lock excepts
        // nobody.
        std::vector<char*> p;
        for (std::string& n : names) p.push_back(n.data());
        const qib_lock_info_t info{static_cast<std::int32_t>(p.size()), p.data(), 0};
        // ASSERT_EQ returns from the lambda and not from lock(), so after a failed update the test
        // goes on, already marked as failed.
        const auto body = [&] {
            ASSERT_EQ(q->update([&](auto) {
                return db_obj_set_lock(q->h, obj, &info, obsolete ? 0x2u : 0u);
            }),
                      DB_OK);
        };
        if (h == nullptr)
            body();
        else
            grow(body);
    }
    // A copy, which stays good when the list is later emptied or grows.
    std::vector<tbs_dbid_t> listed() {
        int n = 0;
        const tbs_dbid_t* a = acc_lock_objs(&n);
        return {a, a + n};
    }
    tbs_dbid_t qib_obj() {
        tbs_dbid_t d = 0;
        EXPECT_EQ(map_get_wk_obj(h, 1, &d), 0);
        return d;
    }
    tbs_oid_t oid_of(tbs_dbid_t obj) {
        tbs_oid_t o{};
        EXPECT_EQ(map_obj_get_oid(h, obj, &o), 0);
        return o;
    }

    // The check of the listed objects for the caller; the printed text in
    // *out when given.
    tbs_status_t check(qib_caller_t who, qib_op_t op, std::string* out = nullptr, int limit = 0,
                       tbs_oid_t* oids = nullptr, int* count = nullptr) {
        // The caller is current only while this scope lives, and the credentials are read from it.
        // With a limit of 0 a blocking lock is printed; with a limit above 0 the blocking objects
        // go to oids and count instead and nothing is printed.
        qib_caller_scope scope(&who);
        capture();
        const tbs_status_t st =
            acc_check_locks_genl(h, op, &qib_caller_current()->whole, limit, oids, count);
        const std::string text = captured();
        if (out != nullptr) *out = text;
        // A general error would otherwise show as a mere difference of status, so the log is added
        // to the failure.
        if (st == TBS_ST_ERROR) ADD_FAILURE() << error_log();
        return st;
    }
    // One object's check (not quiet) for the caller.
    tbs_status_t check_obj(qib_caller_t who, tbs_dbid_t obj, qib_op_t op,
                           std::string* out = nullptr) {
        // This goes past the collected list and looks at obj alone, so a lock on its element or
        // branch does not count. The single-object check takes credentials in the sid form, which
        // is why they are converted first.
        qib_caller_scope scope(&who);
        const credutl_whole_credentials_t& w = qib_caller_current()->whole;
        credutl_sid_credentials_t sid{};
        credutl_init_sid_credentials(&w.user_sid, &w.group_sid, w.count, w.groups, &sid);
        capture();
        const tbs_status_t st = acc_check_locks_on_obj(h, obj, 0, op, &sid);
        const std::string text = captured();
        if (out != nullptr) *out = text;
        return st;
    }

    tbs_dbid_t eltype = 0, brtype = 0, elem = 0, main = 0, ver = 0;
};

// The order matters because, without a report limit, the first blocking object in the list is the
// one reported. It differs by kind: a version lists the branch type before its element, a branch
// lists it after.
TEST_P(Locks, EachKindCollectsItsOwnersTypesAndItselfInOrder) {
    grow_element();
    const tbs_dbid_t pool = b().object(12, "sdft");
    const tbs_dbid_t hlink = b().object(10);
    const tbs_dbid_t replica = b().object(24, "r2");
    open_handle();
    const tbs_dbid_t qo = qib_obj();
    struct row {
        const char* name;
        tbs_dbid_t obj;
        std::vector<tbs_dbid_t> want;
    };
    const row rows[] = {
        {"no object", 0, {qo}},
        {"version", ver, {qo, eltype, brtype, elem, main, ver}},
        {"branch", main, {qo, eltype, elem, brtype, main}},
        {"element", elem, {qo, eltype, elem}},
        {"pool", pool, {qo, pool}},
        // Hyperlinks and replicas are not locked themselves.
        {"hyperlink", hlink, {qo}},
        {"replica", replica, {qo}},
    };
    for (const row& r : rows) {
        acc_empty_lock_objs();
        ASSERT_EQ(acc_collect_lock_objs(h, r.obj, 0), 0) << r.name;
        EXPECT_EQ(listed(), r.want) << r.name;
        // A second collection adds nothing.
        ASSERT_EQ(acc_collect_lock_objs(h, r.obj, 0), 0) << r.name;
        EXPECT_EQ(listed(), r.want) << r.name;
    }
    expect_clean();
}

// Three times the first room forces the list to grow, and the second round offers the same ids
// again. The size stays at that number, and id i + 1 at index i shows that growing keeps the
// order.
TEST_P(Locks, TheListGrowsPastItsFirstRoomWithoutDuplicates) {
    acc_empty_lock_objs();
    for (int round = 0; round < 2; ++round)
        for (tbs_dbid_t d = 1; d <= 3 * ACC_LOCK_LIST_FIRST; ++d) ASSERT_EQ(acc_add_lock_obj(d), 0);
    const std::vector<tbs_dbid_t> got = listed();
    ASSERT_EQ(got.size(), 3u * ACC_LOCK_LIST_FIRST);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i + 1);
}

// An excepted name is resolved to an id and compared with the caller's user id. The unknown name
// at the head of the list does not stop the search, since the number after it still spares user
// 4242. Being privileged does not help.
TEST_P(Locks, ExceptedUsersPassByTheirIdOnly) {
    grow_element();
    // The texts of the unverified identities read as identities too: a lock
    // that names them still spares no unverified caller.
    lock(main, {"nosuchuser-xyz", std::to_string(excepted_uid), "NOBODY", "DONTCARE"});
    open_handle();
    acc_empty_lock_objs();
    ASSERT_EQ(acc_collect_lock_objs(h, ver, 0), 0);
    struct row {
        const char* name;
        qib_caller_t who;
        qib_op_t op;
        tbs_status_t want;
    };
    // The group has the excepted user's number and the user has another, so a pass here would mean
    // that groups are compared.
    qib_caller_t in_group = map_test::caller_of(other_uid, excepted_uid);
    qib_caller_t nobody = map_test::caller_of(excepted_uid, excepted_uid);
    // Only the sid and the nobody flag change; the caller was still made from the excepted number.
    // The don't-care caller below is a copy and keeps the flag.
    nobody.whole.user_sid = CREDUTL_SID_NOBODY;
    nobody.nobody = 1;
    qib_caller_t dontcare = nobody;
    dontcare.whole.user_sid = CREDUTL_SID_DONTCARE;
    const row rows[] = {
        {"excepted user", map_test::caller_of(excepted_uid, group_gid), OP_CHECKOUT, 0},
        {"another user", map_test::caller_of(other_uid, group_gid), OP_CHECKOUT, ACC_ST_LOCKED},
        {"group named like the excepted user", in_group, OP_CHECKOUT, ACC_ST_LOCKED},
        {"privileged caller", map_test::caller_of(0, 0, 1), OP_CHECKOUT, ACC_ST_LOCKED},
        {"nobody", nobody, OP_CHECKOUT, ACC_ST_LOCKED},
        {"don't care", dontcare, OP_CHECKOUT, ACC_ST_LOCKED},
        // The lock is not obsolete: chmaster is blocked too.
        {"chmaster", map_test::caller_of(other_uid, group_gid), OP_CHMASTER, ACC_ST_LOCKED},
    };
    for (const row& r : rows) EXPECT_EQ(check(r.who, r.op), r.want) << r.name;
    expect_clean();
}

// The lock excepts nobody, so chmaster gets through because of the obsolete mark alone. The lock
// in the test before has no such mark and blocks the same operation.
TEST_P(Locks, OnlyChmasterPassesAnObsoleteLock) {
    grow_element();
    lock(elem, {}, true);
    open_handle();
    acc_empty_lock_objs();
    ASSERT_EQ(acc_collect_lock_objs(h, elem, 0), 0);
    const qib_caller_t who = map_test::caller_of(other_uid, group_gid);
    EXPECT_EQ(check(who, OP_CHMASTER), 0);
    std::string out;
    EXPECT_EQ(check(who, OP_CHECKOUT, &out), ACC_ST_LOCKED);
    EXPECT_EQ(out,
              std::string("noname: Error: Lock (obsolete) on file element prevents operation \"") +
                  utl_op_to_long_str(OP_CHECKOUT) + "\".\n")
        << out;
    expect_clean();
}

// The second line appears when the lock excepts somebody and gives the names in the lock's order
// with a blank between them. The pool's lock has none and gets one line; operation 0 is worded as
// "modify qib".
TEST_P(Locks, ReportNamesTheObjectAndTheExceptedUsers) {
    grow_element();
    const tbs_dbid_t pool = b().object(12, "sdft");
    lock(main, {"alice", "bob"});
    lock(pool);
    open_handle();
    const qib_caller_t who = map_test::caller_of(other_uid, group_gid);
    std::string out;
    EXPECT_EQ(check_obj(who, main, OP_CHECKOUT, &out), ACC_ST_LOCKED);
    const std::string op = utl_op_to_long_str(OP_CHECKOUT);
    EXPECT_EQ(out, "noname: Error: Lock on branch \"/main\" prevents operation \"" + op +
                       "\".\nnoname: Error: Object locked except for users: alice bob.\n")
        << out;
    EXPECT_EQ(check_obj(who, pool, 0, &out), ACC_ST_LOCKED);
    EXPECT_EQ(out, "noname: Error: Lock on pool \"sdft\" prevents operation \"modify qib\".\n")
        << out;
    // Not locked: no report.
    EXPECT_EQ(check_obj(who, ver, OP_CHECKOUT, &out), 0);
    EXPECT_EQ(out, "");
    expect_clean();
}

// The version's list meets the element type, then the element, then the branch. A limit of 2 keeps
// the first two and leaves the third slot zero, so count tells how many slots were filled, not how
// many locks exist.
TEST_P(Locks, AReportLimitCollectsTheBlockingObjectsQuietly) {
    grow_element();
    lock(eltype);
    lock(elem);
    lock(main);
    open_handle();
    acc_empty_lock_objs();
    ASSERT_EQ(acc_collect_lock_objs(h, ver, 0), 0);
    const qib_caller_t who = map_test::caller_of(other_uid, group_gid);
    tbs_oid_t oids[3]{};
    int count = -1;
    std::string out;
    EXPECT_EQ(check(who, OP_CHECKOUT, &out, 2, oids, &count), ACC_ST_LOCKED);
    EXPECT_EQ(out, "");
    ASSERT_EQ(count, 2);
    const tbs_oid_t e = oid_of(eltype), el = oid_of(elem);
    EXPECT_EQ(std::memcmp(&oids[0], &e, sizeof e), 0);
    EXPECT_EQ(std::memcmp(&oids[1], &el, sizeof el), 0);
    const tbs_oid_t none{};
    EXPECT_EQ(std::memcmp(&oids[2], &none, sizeof none), 0);
    // A limit above the number found: all three, still 1040.
    tbs_oid_t more[5]{};
    EXPECT_EQ(check(who, OP_CHECKOUT, &out, 5, more, &count), ACC_ST_LOCKED);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(out, "");
    // Without a limit the first one is reported.
    EXPECT_EQ(check(who, OP_CHECKOUT, &out), ACC_ST_LOCKED);
    EXPECT_EQ(out, "noname: Error: Lock on element type \"text_file\" prevents operation \"" +
                       std::string(utl_op_to_long_str(OP_CHECKOUT)) + "\".\n")
        << out;
    expect_clean();
}

// The lock is as lenient as it can be: it names the caller and is obsolete, so checkout passes by
// the name and chmaster by either rule. Once the qib is replicated and its replica awaits
// recovery, neither helps, and the report speaks of the restore lock without naming an object.
TEST_P(Locks, ARecoveringReplicaIsBlockedByEveryLock) {
    grow_element();
    b().this_replica(REPLICA_FLAG_AWAITING_RECOVERY);
    lock(elem, {std::to_string(excepted_uid)}, true);
    open_handle();
    acc_empty_lock_objs();
    ASSERT_EQ(acc_collect_lock_objs(h, elem, 0), 0);
    const qib_caller_t excepted = map_test::caller_of(excepted_uid, group_gid);
    // Not replicated: the flag does not count.
    ASSERT_EQ(map_set_replication(h, 0), 0);
    EXPECT_EQ(check(excepted, OP_CHECKOUT), 0);
    EXPECT_EQ(check(excepted, OP_CHMASTER), 0);
    ASSERT_EQ(map_set_replication(h, 1), 0);
    std::string out;
    for (const qib_op_t op : {OP_CHECKOUT, OP_CHMASTER}) {
        EXPECT_EQ(check(excepted, op, &out), ACC_ST_LOCKED) << op;
        EXPECT_EQ(out, std::string("noname: Error: Restore replica lock prevents operation \"") +
                           utl_op_to_long_str(op) + "\".\n")
            << out;
    }
    expect_clean();
}

// The flag is set along with another bit, and the answer is still exactly 1. The second call has
// to write the 0, as the variable holds 1 from the first. A null output is an error.
TEST_P(Locks, AwaitingRecoveryReadsTheReplicasFlag) {
    const tbs_dbid_t self = b().this_replica(REPLICA_FLAG_AWAITING_RECOVERY | 0x400);
    const tbs_dbid_t other = b().object(24, "r2");
    open_handle();
    int flag = -1;
    EXPECT_EQ(replica_is_awaiting_recovery(h, self, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(replica_is_awaiting_recovery(h, other, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(replica_is_awaiting_recovery(h, self, nullptr), TBS_ST_ERROR);
    expect_clean();
}

// The branch is locked too and stays blocked, which shows that the setting goes by the kind of
// object and does not turn the check off.
TEST_P(Locks, RepairingCountsIgnoresLocksOnFileElementsAndPoolsOnly) {
    grow_element();
    const tbs_dbid_t pool = b().object(12, "sdft");
    lock(elem);
    lock(pool);
    lock(main);
    open_handle();
    const qib_caller_t who = map_test::caller_of(other_uid, group_gid);
    ASSERT_EQ(map_set_fix_cntr_ign_locks(h, 1), 0);
    EXPECT_EQ(check_obj(who, elem, OP_CHECKOUT), 0);
    EXPECT_EQ(check_obj(who, pool, OP_CHECKOUT), 0);
    EXPECT_EQ(check_obj(who, main, OP_CHECKOUT), ACC_ST_LOCKED);
    ASSERT_EQ(map_set_fix_cntr_ign_locks(h, 0), 0);
    EXPECT_EQ(check_obj(who, elem, OP_CHECKOUT), ACC_ST_LOCKED);
    expect_clean();
}

// While the handle is replaying, the whole check passes. An empty list passes as well, although
// the element is still locked: the check knows only what was collected, so collecting has to come
// first.
TEST_P(Locks, ReplayingPassesAndNoLockPasses) {
    grow_element();
    lock(elem);
    open_handle();
    const qib_caller_t who = map_test::caller_of(other_uid, group_gid);
    acc_empty_lock_objs();
    ASSERT_EQ(acc_collect_lock_objs(h, ver, 0), 0);
    h->replaying = 1;
    EXPECT_EQ(check(who, OP_CHECKOUT), 0);
    h->replaying = 0;
    EXPECT_EQ(check(who, OP_CHECKOUT), ACC_ST_LOCKED);
    acc_empty_lock_objs();
    ASSERT_EQ(acc_collect_lock_objs(h, main, 0), 0);
    EXPECT_EQ(check(who, OP_CHECKOUT), ACC_ST_LOCKED);  // the element is listed
    acc_empty_lock_objs();
    EXPECT_EQ(check(who, OP_CHECKOUT), 0);  // an empty list
    expect_clean();
}

// The cache holds bare ids, so 7 needs no object behind it, and adding it twice counts once.
TEST_P(Locks, TheLockedTypeCacheLivesUntilTheOutermostCommit) {
    ASSERT_EQ(acc_add_type_obj(7), 0);
    ASSERT_EQ(acc_add_type_obj(7), 0);
    EXPECT_TRUE(acc_type_is_locked_checked(7));
    EXPECT_EQ(acc_type_locked_count(), 1);
    acc_clear_type_locked();
    EXPECT_FALSE(acc_type_is_locked_checked(7));
    // A saved count brings the entries back.
    acc_restore_type_locked_count(1);
    EXPECT_TRUE(acc_type_is_locked_checked(7));
    acc_set_flush_lock_cache(0);
    acc_clear_type_locked();
    EXPECT_TRUE(acc_type_is_locked_checked(7));
    // Back to 1, or the end of the outermost transaction below would leave the cache filled.
    acc_set_flush_lock_cache(1);
    // The handle layer empties it at the end of every outermost commit.
    open_handle();
    db_handle* outer = nullptr;
    db_handle* inner = nullptr;
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &outer), 0);
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &inner), 0);
    // Ending the inner transaction leaves the outer one open, so the entry has to survive this and
    // go with the next end.
    ASSERT_EQ(map_db_end_trans(h, &inner), 0);
    EXPECT_TRUE(acc_type_is_locked_checked(7));
    ASSERT_EQ(map_db_end_trans(h, &outer), 0);
    EXPECT_FALSE(acc_type_is_locked_checked(7));
    expect_clean();
}

// Below feature level 8 the qib object alone is listed. From 8 on a role map follows it: for an
// object without one of its own the default, even when another is given, and without an object the
// given one, or the default if that is 0.
TEST_P(Locks, TheControllingRoleMapIsTheObjectsOwnTheGivenOrTheDefault) {
    grow_element();
    const tbs_dbid_t deflt = b().object(44, "default");
    // This registration is what makes the role map the default; its name alone is not what the
    // test relies on for the given one.
    b().well_known(81, deflt);
    const tbs_dbid_t given = b().object(44, "given");
    open_handle();
    const tbs_dbid_t qo = qib_obj();
    struct row {
        const char* name;
        tbs_dbid_t obj;
        qib_mtype_t mtype;
        tbs_dbid_t rolemap;
        std::vector<tbs_dbid_t> want;
    };
    const bool acls = fl() >= 8;
    const row rows[] = {
        // An element without a role map of its own: the default one.
        {"element", elem, 5, given,
         acls ? std::vector<tbs_dbid_t>{qo, deflt} : std::vector<tbs_dbid_t>{qo}},
        // A version carries none; the given one is not used for an object.
        {"version", ver, 6, given,
         acls ? std::vector<tbs_dbid_t>{qo, deflt} : std::vector<tbs_dbid_t>{qo}},
        {"no object", 0, 0, given,
         acls ? std::vector<tbs_dbid_t>{qo, given} : std::vector<tbs_dbid_t>{qo}},
        {"no object, none given", 0, 0, 0,
         acls ? std::vector<tbs_dbid_t>{qo, deflt} : std::vector<tbs_dbid_t>{qo}},
    };
    for (const row& r : rows) {
        acc_empty_lock_objs();
        ASSERT_EQ(acc_collect_controlling_rolemap_locks(h, r.obj, r.mtype, r.rolemap, 0), 0)
            << r.name;
        EXPECT_EQ(listed(), r.want) << r.name;
    }
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, Locks, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
