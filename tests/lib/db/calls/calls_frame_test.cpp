// The call frame seen through the public calls: scan tokens and
// db_cursor_close, the quick class, the transaction checks, the deadman,
// input dbids, and the owner's identity on every way out of a call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "calls_fixture.h"
#include "owner_fixture.h"
#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "base/frame/ident.h"
#include "ks/pfm.h"
#include "base/sys/sysrec.h"
#include "objects/wkobj/wkobj.h"

namespace {

using testing::HasSubstr;
using V = std::vector<tbs_dbid_t>;

class CallFrame : public calls_test::calls {};

TEST_P(CallFrame, TokensNumberScansAndAnExactLastBatchEndsWithAnEmptyOne) {
    begin();
    const tbs_dbid_t e = mk_elem(), b = mk_main(e);
    V vers;
    for (int i = 0; i < 4; ++i) vers.push_back(mk_ver(b));
    const tbs_dbid_t e2 = mk_elem(), b2 = mk_main(e2);
    const tbs_dbid_t w = mk_ver(b2);
    commit();
    db__token_set_counter_for_test(1);
    tbs_dbid_t out[2] = {};
    int count = -1;
    std::uint32_t t1 = 0, t2 = 0;
    ASSERT_EQ(db_branch_next_vers(q.h, b, &t1, 2, out, &count), DB_OK);
    EXPECT_EQ(t1, 1u);
    EXPECT_EQ(V(out, out + count), V({vers[0], vers[1]}));
    // A second scan interleaved: the next token, its own entries.
    ASSERT_EQ(db_branch_next_vers(q.h, b2, &t2, 2, out, &count), DB_OK);
    EXPECT_EQ(V(out, out + count), V({w}));
    EXPECT_EQ(t2, 0u);  // ended in its first batch: no token left behind
    ASSERT_EQ(db_branch_next_vers(q.h, b2, &t2, 1, out, &count), DB_OK);
    EXPECT_EQ(t2, 2u);
    // A batch below 1: nothing, the token kept.
    count = -1;
    EXPECT_EQ(db_branch_next_vers(q.h, b, &t1, 0, out, &count), DB_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(t1, 1u);
    ASSERT_EQ(db_branch_next_vers(q.h, b, &t1, 2, out, &count), DB_OK);
    EXPECT_EQ(V(out, out + count), V({vers[2], vers[3]}));
    EXPECT_EQ(t1, 1u);  // the batch was full: the scan goes on
    ASSERT_EQ(db_branch_next_vers(q.h, b, &t1, 2, out, &count), DB_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(t1, 0u);
    // The ended token is stale now, also for an empty batch.
    std::uint32_t stale = 1;
    EXPECT_EQ(db_branch_next_vers(q.h, b, &stale, 2, out, &count), DB_FAILED);
    EXPECT_EQ(db_branch_next_vers(q.h, b, &stale, 0, out, &count), DB_FAILED);
    // Closing: token 0 is done already, a live one ends, an unknown one is 1.
    std::uint32_t zero = 0;
    EXPECT_EQ(db_cursor_close(q.h, &zero), DB_OK);
    EXPECT_EQ(db_cursor_close(q.h, &t2), DB_OK);
    EXPECT_EQ(t2, 0u);
    std::uint32_t gone = 2;
    EXPECT_EQ(db_cursor_close(q.h, &gone), DB_FAILED);
    EXPECT_EQ(db_branch_next_vers(q.h, b2, &gone, 1, out, &count), DB_FAILED);
    EXPECT_EQ(q.h->tokens, nullptr);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(q.check(), "");
}

// A client that hands one scan's token to another scan call gets 1, as for
// an unknown token; the scan that owns it goes on where it was.
TEST_P(CallFrame, AScanTokenGoesOnOnlyWithTheCallThatIssuedIt) {
    begin();
    const tbs_dbid_t e = mk_elem(), b = mk_main(e);
    V vers;
    for (int i = 0; i < 3; ++i) vers.push_back(mk_ver(b));
    commit();
    tbs_dbid_t out[2] = {};
    int count = -1;
    std::uint32_t t = 0;
    ASSERT_EQ(db_branch_next_vers(q.h, b, &t, 1, out, &count), DB_OK);
    ASSERT_NE(t, 0u);
    const std::uint32_t issued = t;
    EXPECT_EQ(db_next_objs(q.h, QIB_MTYPE_VERSION, &t, 2, out, &count), DB_FAILED);
    EXPECT_EQ(db_branch_next_sub_branches(q.h, b, &t, 2, out, &count), DB_FAILED);
    EXPECT_EQ(db_next_objs(q.h, QIB_MTYPE_VERSION, &t, 0, out, &count), DB_FAILED);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(t, issued);
    ASSERT_EQ(db_branch_next_vers(q.h, b, &t, 2, out, &count), DB_OK);
    EXPECT_EQ(V(out, out + count), V({vers[1], vers[2]}));
    EXPECT_EQ(db_cursor_close(q.h, &t), DB_OK);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(CallFrame, AQuickCallRunsInItsOwnTransactionAndRefusesInsideOne) {
    begin();
    const tbs_dbid_t e = make(QIB_MTYPE_FILE_ELEM, "quickly");
    commit();
    char name[16] = "untouched";
    std::uint32_t info = 9;
    EXPECT_EQ(db_obj_get_name_quick(q.h, e, sizeof name, name), DB_OK);
    EXPECT_STREQ(name, "quickly");
    EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
    // A missing input dbid: 8, and the call's transaction is gone too.
    EXPECT_EQ(db_obj_get_info_quick(q.h, e + 1000, &info, nullptr, nullptr, nullptr),
              DB_NO_SUCH_DBID);
    EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
    for (int kind : {DB_TRANS_READ, DB_TRANS_UPDATE}) {
        ASSERT_EQ(db_start_trans(q.h, kind, DB_AREA_OBJECTS), DB_OK);
        std::strcpy(name, "untouched");
        EXPECT_EQ(db_obj_get_name_quick(q.h, e, sizeof name, name), DB_FAILED);
        EXPECT_STREQ(name, "untouched");
        EXPECT_EQ(q.h->trans_kind, kind == DB_TRANS_READ ? DB_TK_READ : DB_TK_UPDATE);
        ASSERT_EQ(db_end_trans(q.h), DB_OK);
    }
}

TEST_P(CallFrame, AReadCallLeavesOneReadTransactionTheNextReuses) {
    begin();
    const tbs_dbid_t e = mk_elem();
    commit();
    qib_mtype_t m = 0;
    ASSERT_EQ(db_obj_get_mtype(q.h, e, &m), DB_OK);
    EXPECT_EQ(m, QIB_MTYPE_FILE_ELEM);
    ASSERT_EQ(q.h->trans_kind, DB_TK_READ);
    const std::uint32_t id = q.h->trans_id;
    const char mode = q.h->lock_mode;
    tbs_dbid_t t = 1;
    EXPECT_EQ(db_obj_get_type(q.h, e, &t), DB_OK);
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(q.h->trans_kind, DB_TK_READ);
    EXPECT_EQ(q.h->trans_id, id);
    EXPECT_EQ(q.h->lock_mode, mode);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
}

using CallFrameDeath = CallFrame;

TEST_P(CallFrameDeath, AnUpdateWithoutItsTransactionOrAReadOnTheOtherAreaEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const tbs_oid_t oid = calls_test::fresh_oid();
    tbs_dbid_t d = 0;
    EXPECT_DEATH(db_obj_create(q.h, &oid, QIB_MTYPE_FILE_ELEM, "", 0, 0, nullptr, &d),
                 "Internal error in");
    EXPECT_DEATH(
        {
            db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS);
            db_obj_create(q.h, &oid, QIB_MTYPE_FILE_ELEM, "", 0, 0, nullptr, &d);
        },
        "Internal error in");
    EXPECT_DEATH(
        {
            db_start_trans(q.h, DB_TRANS_READ, DB_AREA_DO_LINKS);
            qib_mtype_t m = 0;
            db_obj_get_mtype(q.h, 1, &m);
        },
        "Internal error in");
}

TEST_P(CallFrame, AfterTheDeadmanFiredDataCallsAnswerOneSilentlyPlainAndQuickWork) {
    begin();
    const tbs_dbid_t e = make(QIB_MTYPE_FILE_ELEM, "alive");
    commit();
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    ASSERT_EQ(db_abort_trans(q.h), DB_OK);
    q.h->deadman_countdown = -1;  // as the tick leaves it after aborting
    qib_mtype_t m = 0;
    {
        db_test::output_capture cap;
        EXPECT_EQ(db_obj_get_mtype(q.h, e, &m), DB_FAILED);
        EXPECT_EQ(db_obj_set_name(q.h, e, "other"), DB_FAILED);
        EXPECT_EQ(cap.finish(), "");
    }
    EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
    std::uint32_t zero = 0;
    EXPECT_EQ(db_cursor_close(q.h, &zero), DB_OK);
    char name[8] = {};
    EXPECT_EQ(db_obj_get_name_quick(q.h, e, sizeof name, name), DB_OK);
    EXPECT_STREQ(name, "alive");
    // The quick call's own start reset the deadman.
    EXPECT_EQ(db_obj_get_mtype(q.h, e, &m), DB_OK);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
}

TEST_P(CallFrame, InputDbidsMissingGiveEightSilentlyOthersOneWithMessage103) {
    begin();
    const tbs_dbid_t qib = make(QIB_MTYPE_QIB);
    const tbs_dbid_t e = mk_elem(), b = mk_main(e);
    V vers;
    for (int i = 0; i < 150; ++i) vers.push_back(mk_ver(b));
    commit();
    V elems(150, 7), branches(150, 7);
    std::vector<std::int32_t> nums(150, -7);
    int count = -1;
    ASSERT_EQ(db_ver_get_details(q.h, vers.data(), 150, elems.data(), branches.data(), nums.data(),
                                 &count),
              DB_OK);
    EXPECT_EQ(count, 100);
    EXPECT_EQ(nums[99], 99);
    EXPECT_EQ(nums[100], -7);  // beyond the hundred: untouched
    EXPECT_EQ(branches[0], b);
    // The 120th is never read, yet a missing one is still an input dbid.
    vers[119] = vers.back() + 5000;
    {
        db_test::output_capture cap;
        EXPECT_EQ(db_ver_get_details(q.h, vers.data(), 150, elems.data(), branches.data(),
                                     nums.data(), &count),
                  DB_NO_SUCH_DBID);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(cap.finish(), "");
    }
    db_end_trans(q.h);
    // A dbid the call reaches by itself: this replica's object, gone.
    begin();
    tbs_dbid_t ghost = 0x1000;
    db::by_schema(q.h->schema_version,
                  [&](auto s) { db__misc_access_this_replica_dbid<decltype(s)>(q.h, 1, &ghost); });
    {
        db_test::output_capture cap;
        EXPECT_EQ(db_obj_set_info(q.h, qib, DB_OBJ_INFO_MOD_MASTER), DB_FAILED);
        EXPECT_THAT(cap.finish(), HasSubstr("Database identifier 4096 requested by client"));
    }
    db_abort_trans(q.h);
}

TEST_P(CallFrame, AnOperationRefusedUnderSchema54GivesMessage87AndOne) {
    // The change-management kinds are the newer schema's.
    std::uint32_t token = 0;
    tbs_dbid_t out[4];
    int count = -1;
    db_test::output_capture cap;
    const int r = db_next_objs(q.h, QIB_MTYPE_JOV_FOLDER, &token, 4, out, &count);
    const std::string printed = cap.finish();
    if (GetParam() == DB_SCHEMA_54) {
        EXPECT_EQ(r, DB_FAILED);
        EXPECT_THAT(printed, HasSubstr("Invalid RPC sent for current schema from 'tester'"));
        // The process went on and the handle still serves.
        qib_mtype_t m = 0;
        EXPECT_EQ(db_obj_get_mtype(q.h, 0x1fff0000, &m), DB_NO_SUCH_DBID);
    } else {
        EXPECT_EQ(r, DB_OK);
        EXPECT_EQ(count, 0);
    }
    db_end_trans(q.h);
}

INSTANTIATE_TEST_SUITE_P(Schemas, CallFrame, vt_test::schemas, vt_test::schema_name);
INSTANTIATE_TEST_SUITE_P(Schemas, CallFrameDeath, ::testing::Values(DB_SCHEMA_80),
                         vt_test::schema_name);

// ---- The owner's identity -------------------------------------------------------------------

using owner_test::test_gid;
using owner_test::test_uid;

class OwnerIdentity : public owner_test::owned_qib {};

TEST_F(OwnerIdentity, CallsRunAsTheOwnerAndRootComesBackOnEveryWayOut) {
    db_handle* h = q->h;
    uid_t uid = 0;
    gid_t gid = 0;
    auto observe = [&](auto) {
        uid = ::geteuid();
        gid = ::getegid();
        return DB_OK;
    };
    for (db::call_spec spec : {db::read_call("t"), db::plain_call("t"), db::quick_call("t")}) {
        uid = gid = 0;
        EXPECT_EQ(db::call(h, spec, {}, observe), DB_OK) << static_cast<int>(spec.kind);
        // The quick call's own transaction start does not leave it root.
        EXPECT_EQ(uid, test_uid) << static_cast<int>(spec.kind);
        EXPECT_EQ(gid, test_gid) << static_cast<int>(spec.kind);
        expect_root("success");
        db_end_trans(h);
    }
    ASSERT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    tbs_dbid_t e = 0;
    const tbs_oid_t oid = calls_test::fresh_oid();
    ASSERT_EQ(db_obj_create(h, &oid, QIB_MTYPE_FILE_ELEM, "", 0, 0, nullptr, &e), DB_OK);
    ASSERT_EQ(db_end_trans(h), DB_OK);
    expect_root("update");
    qib_mtype_t m = 0;
    EXPECT_EQ(db_obj_get_mtype(h, e + 77, &m), DB_NO_SUCH_DBID);
    expect_root("result 8");
    std::uint32_t stale = 999;
    tbs_dbid_t out[1];
    int count = 0;
    EXPECT_EQ(db_type_next_objs(h, 0, &stale, 1, out, &count), DB_FAILED);
    expect_root("result 1");
    // A raise of another status passes on, after the frame went back to root.
    const int caught = db_test::raise_from([&] {
        db::call(h, db::read_call("t"), {}, [](auto) -> int {
            pfm_raise(EINTR);
            return DB_OK;
        });
    });
    EXPECT_EQ(caught, EINTR);
    expect_root("another raise");
    // ...and the next call switches again and works.
    EXPECT_EQ(db_obj_get_mtype(h, e, &m), DB_OK);
    EXPECT_EQ(m, QIB_MTYPE_FILE_ELEM);
    expect_root("after the raise");
    db_end_trans(h);
}

// A raise posted while a group of engine calls holds raises back, in a group
// that then fails, still arrives only after the frame went back to root and
// ended the call's statistics.
TEST_F(OwnerIdentity, ARaiseHeldInAFailingGroupOfEngineCallsArrivesAfterTheFrameCleanedUp) {
    db_handle* h = q->h;
    const int entry = pfm_inhibit_count();
    int caught = 0;
    {
        db_test::output_capture cap;
        caught = db_test::raise_from([&] {
            db::call(h, db::read_call("t"), {}, [&](auto) {
                db::eng e(h);
                e.grouped([&] {
                    zephthread_notify_raise(EINTR);
                    e.crset(make_dba(0, 999999));
                });
                return DB_OK;
            });
        });
    }
    EXPECT_EQ(caught, EINTR);
    EXPECT_EQ(pfm_inhibit_count(), entry);
    expect_root("a raise held in a failing group");
    db_end_trans(h);
    uid_t uid = 0;
    EXPECT_EQ(db::call(h, db::read_call("t"), {},
                       [&](auto) {
                           uid = ::geteuid();
                           return DB_OK;
                       }),
              DB_OK);
    EXPECT_EQ(uid, test_uid);
    expect_root("the next call");
    db_end_trans(h);
}

TEST_F(OwnerIdentity, AFailingSwitchAnswersOneWithMessage46) {
    db_handle* h = q->h;
    h->owner_gid = -1;  // no group id the system takes
    qib_mtype_t m = 5;
    db_test::output_capture cap;
    EXPECT_EQ(db_obj_get_mtype(h, 1, &m), DB_FAILED);
    EXPECT_THAT(cap.finish(), HasSubstr("setegid to qib_owner"));
    EXPECT_EQ(m, 5);
    EXPECT_EQ(h->trans_kind, DB_TK_NONE);
    expect_root("failed switch");
    h->owner_gid = static_cast<int>(test_gid);
}

}  // namespace
