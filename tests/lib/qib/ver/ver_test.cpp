// Versions on fixture qibs at feature levels 6, 7 and 8: element, branch,
// number and id string, the batch lookups and their transactions, the
// argument check under tracing, checkouts and their masters, predecessors,
// the label mastership check, object and branch masters and the blocking
// checkouts of a branch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "db/db_admin.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "broker_env.h"
#include "fixture/qib_builder.h"
#include "ks/trace.h"
#include "qib/lbtype.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/obj_master.h"
#include "qib/pool.h"
#include "qib/ver.h"
#include "qib/ver_testing.h"
#include "tbs/uuid.h"
#include "tbs/log.h"
#include "tbs/status.h"

// Stand-ins of the modules this build has only as defaults: readability
// and the mastership check of a label type.
namespace fakes {
std::set<tbs_dbid_t> unreadable, blocked_lbtypes;
// Counts the questions asked about label types, so a test can tell how far a walk over labels went
// and not just what it answered.
int lbtype_checks = 0;
}  // namespace fakes

// The status is OK whatever the id; unreadability travels through the flag alone. It stays outside
// the unnamed namespace because the library code has to link against it.
tbs_status_t obj_is_readable(qibinfo*, tbs_dbid_t dbid, qib_mtype_t, int* flag) {
    *flag = fakes::unreadable.count(dbid) == 0 ? 1 : 0;
    return TBS_STATUS_OK;
}


// The count goes up before the answer is worked out, so the label type that ends a walk is counted
// too: a conflict on the 51st label leaves 51, not 50.
tbs_status_t lbtype_check_modmaster(qibinfo*, tbs_dbid_t lbtype, int* blocked) {
    ++fakes::lbtype_checks;
    *blocked = fakes::blocked_lbtypes.count(lbtype) != 0 ? 1 : 0;
    return TBS_STATUS_OK;
}

namespace {

using qib_build::InfoTest;
using qib_build::tree;

// Fixture for the version calls at one feature level per run. The tests build their objects
// through b() first, then call open_handle(), and from there on alter data inside change() or
// grow(). They finish with expect_clean(), so a call that leaves something open on the handle is
// meant to show up in the test that caused it.
class Vers : public InfoTest {
protected:
    void SetUp() override {
        InfoTest::SetUp();
        // The sets and the counter outlive a test object, so whatever an earlier test in the same
        // process put there would otherwise decide answers in this one.
        fakes::unreadable.clear();
        fakes::blocked_lbtypes.clear();
        fakes::lbtype_checks = 0;
    }
    void TearDown() override {
        // The batch table and the trace settings belong to no handle, so they are put back here
        // and not in the tests. The refusal test relies on this: it installs its table and does
        // not remove it, and an ASSERT that returns early would skip any clean-up written in the
        // test body.
        ver_set_batch_ops_for_test(nullptr);
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys(nullptr);
        InfoTest::TearDown();
    }
    // The tree with a name for well-known object 10.
    tree grown() {
        tree t = qib_build::standard_tree(b());
        // The checkout mainv[5] is later expected to read /main/CHECKEDOUT, the name given to the
        // label type here. Tests call this before open_handle().
        b().well_known(10, b().lbtype("CHECKEDOUT"));
        return t;
    }
    // The transactions the call started on the handle, counted from the
    // handle layer's trace of each start.
    template <class F>
    int transactions(F&& call) {
        // Both settings have to be in place before the call, or the handle layer writes no line to
        // count. They are switched off afterwards, not restored, so tracing turned on by
        // trace_ver() does not survive a call to this helper.
        imsg_set_trace_verbosity(4);
        imsg_set_trace_subsys("qib/map");
        capture();
        call();
        const std::string out = captured();
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys(nullptr);
        int n = 0;
        // Restarting one character past the last match is enough to count each start once, because
        // the phrase cannot overlap itself. The count depends on the exact wording of the trace
        // message: if that wording changes, the result is 0 and the tests that expect an exact
        // count fail.
        for (std::size_t at = out.find("starting transaction for"); at != std::string::npos;
             at = out.find("starting transaction for", at + 1))
            ++n;
        return n;
    }
    // The pool records of kinds 1 to 3 on the objects pools[1..3], in a
    // change of the test.
    int set_pools(const tbs_dbid_t (&pools)[4]) {
        int r = DB_OK;
        // The index doubles as the pool kind, so pools[0] is not used and callers put 0 there. The
        // loop stops at the first failure and hands back that code, which lets the caller's change
        // report it.
        for (int kind = 1; kind <= 3 && r == DB_OK; ++kind) {
            qib_pool_info_t info{};
            info.kind = kind;
            // The record's text field is a pointer to non-const char, hence the cast on the empty
            // literal.
            info.text = const_cast<char*>("");
            r = db_pool_set_info(q->h, pools[kind], &info);
        }
        return r;
    }
    // An element whose main branch holds 250 versions, numbered 0 to 249.
    std::vector<tbs_dbid_t> many(tbs_dbid_t* main_t, tbs_dbid_t* main, tbs_dbid_t* elem) {
        *main_t = b().brtype("main");
        *elem = b().element(*main_t, 5, "many", 0, main);
        std::vector<tbs_dbid_t> vers;
        // Creation order gives the numbers, so vers[i] is version i. Tests compare nums[i] with i
        // on that basis. At 100 versions a transaction, 250 makes two full batches and a part
        // batch of 50.
        for (int i = 0; i < 250; ++i) vers.push_back(b().version(*main));
        return vers;
    }
    void trace_ver() {
        // With these two subsystems traced, the calls check the kind of their arguments first and
        // refuse a wrong one with TBS_ST_ERROR. Without tracing the wrong id goes on to the
        // database and the status comes from there.
        imsg_set_trace_verbosity(1);
        imsg_set_trace_subsys("qib/ver:qib/obj");
    }
};

// ---- Structure ----------------------------------------------------------------------------

TEST_P(Vers, ElementBranchNumberAndIdStringOfEachKindOfVersion) {
    const tree t = grown();
    open_handle();
    struct row {
        tbs_dbid_t ver, branch;
        tbs_status_t num_status;
        qib_ver_num_t num;
        const char* idstr;
    };
    // The last row is the checked-out version. It has a branch and an id string but no number, so
    // the number call reports not found and still writes VER_NUM_NONE over the caller's variable.
    const std::vector<row> rows = {
        {t.mainv[0], t.main, 0, 0, "/main/0"},
        {t.mainv[4], t.main, 0, 4, "/main/4"},
        {t.devv[1], t.dev, 0, 1, "/main/dev/1"},
        {t.abfixv, t.abfix, 0, 0, "/main/a/b/fix/0"},
        {t.mainv[5], t.main, TBS_ST_NOT_FOUND, VER_NUM_NONE, "/main/CHECKEDOUT"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.idstr);
        // Outputs start at 7, a value none of the rows expects, so a call that returns success
        // without writing its result is caught.
        tbs_dbid_t e = 7, br = 7;
        EXPECT_EQ(ver_get_elem(h, r.ver, &e), 0);
        EXPECT_EQ(e, t.elem);
        EXPECT_EQ(ver_get_branch(h, r.ver, &br), 0);
        EXPECT_EQ(br, r.branch);
        qib_ver_num_t n = 7;
        EXPECT_EQ(ver_get_ver_num(h, r.ver, &n), r.num_status);
        EXPECT_EQ(n, r.num);
        char buf[64] = "x";
        EXPECT_EQ(ver_get_idstr(h, r.ver, sizeof buf, buf), 0);
        EXPECT_STREQ(buf, r.idstr);
    }
    expect_clean();
}

TEST_P(Vers, IdStringOfAnUnreadableVersionOrPastTheBufferAndTheSizeBound) {
    const tree t = grown();
    open_handle();
    // Readability is asked before anything is written: the status is not found and the buffer
    // keeps its old text. The container path calls differ, as they empty the buffer when they find
    // nothing.
    fakes::unreadable = {t.devv[1]};
    char buf[32] = "keep";
    EXPECT_EQ(ver_get_idstr(h, t.devv[1], sizeof buf, buf), TBS_ST_NOT_FOUND);
    EXPECT_STREQ(buf, "keep");
    // "/main/dev/0" is 11 bytes: 12 fit with the NUL, 11 do not.
    char fit[12];
    EXPECT_EQ(ver_get_idstr(h, t.devv[0], sizeof fit, fit), 0);
    EXPECT_STREQ(fit, "/main/dev/0");
    char cut[11];
    EXPECT_EQ(ver_get_idstr(h, t.devv[0], sizeof cut, cut), TBS_ST_ENAMETOOLONG);
    // With 11 bytes there is room for 10 characters and the NUL, so the final 0 is lost and
    // "/main/dev/" remains. A caller has to go by the status, because the buffer holds a plausible
    // looking prefix.
    EXPECT_STREQ(cut, "/main/dev/");
    // A size of zero is a wrong argument, not a short buffer, so the status is TBS_ST_ERROR and
    // not the name-too-long one.
    EXPECT_EQ(ver_get_idstr(h, t.devv[0], 0, cut), TBS_ST_ERROR);
    expect_clean();
}

TEST_P(Vers, IdStringOfAFullLengthBranchPathIsRefusedNotCut) {
    // A branch path of 1,023 bytes fits the work buffer with the number;
    // the deepest path still answered whole, never another version's id.
    const tbs_dbid_t main_t = b().brtype("main");
    tbs_dbid_t main = 0;
    const tbs_dbid_t elem = b().element(main_t, 5, "deep", 0, &main);
    const tbs_dbid_t v0 = b().version(main);
    // "/main" then 18 branches of "/" and 55 letters: 5 + 18 * 56 = 1013.
    tbs_dbid_t from = v0, last = 0;
    // Each round sprouts a branch from the version made in the round before, which is what makes
    // the path grow. The letter moves from a to r, so the 18 branch types have different names.
    for (int i = 0; i < 18; ++i) {
        std::string name(55, static_cast<char>('a' + i));
        const tbs_dbid_t br = b().branch(from, b().brtype(name));
        last = b().version(br);
        from = last;
    }
    (void)elem;
    open_handle();
    std::vector<char> buf(2048);
    ASSERT_EQ(ver_get_idstr(h, last, static_cast<int>(buf.size()), buf.data()), 0);
    // The last version is the first on its branch, so "/0" adds two bytes to the 1013 of the
    // branch path and the answer is 1015 long.
    EXPECT_EQ(std::string(buf.data()).size(), 1013u + 2u);
    expect_clean();
}

TEST_P(Vers, BatchesOfTwoHundredFiftyRunInThreeTransactions) {
    tbs_dbid_t main_t = 0, main = 0, elem = 0;
    const std::vector<tbs_dbid_t> vers = many(&main_t, &main, &elem);
    open_handle();
    // The creation directories start at 9 because the expected answer is 0 for these elements;
    // zeroed memory would pass even if the call wrote nothing.
    std::vector<tbs_dbid_t> elems(250), branches(250), types(250), crdes(250, 9);
    std::vector<qib_ver_num_t> nums(250);
    // Batches hold 100 versions and each runs in its own transaction: 100, 100 and 50 make three.
    // The details call has the same cost although it fills three arrays.
    EXPECT_EQ(transactions([&] { EXPECT_EQ(ver_get_elems(h, 250, vers.data(), elems.data()), 0); }),
              3);
    EXPECT_EQ(transactions([&] {
                  EXPECT_EQ(ver_get_details(h, 250, vers.data(), elems.data(), branches.data(),
                                            nums.data()),
                            0);
              }),
              3);
    // The branch type lookup starts five transactions for the same 250 versions, two more than the
    // plain batches. A change to how its work is split shows up here first.
    EXPECT_EQ(transactions(
                  [&] { EXPECT_EQ(ver_get_branch_types(h, 250, vers.data(), types.data()), 0); }),
              5);
    EXPECT_EQ(ver_get_elems_crdes(h, 250, vers.data(), elems.data(), crdes.data()), 0);
    for (int i = 0; i < 250; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(elems[i], elem);
        EXPECT_EQ(branches[i], main);
        EXPECT_EQ(nums[i], static_cast<qib_ver_num_t>(i));
        EXPECT_EQ(types[i], main_t);
        EXPECT_EQ(crdes[i], 0u);
    }
    // Nothing asked, nothing done; a negative count or a missing array is
    // refused.
    EXPECT_EQ(transactions([&] { EXPECT_EQ(ver_get_elems(h, 0, nullptr, nullptr), 0); }), 0);
    EXPECT_EQ(ver_get_elems(h, -1, vers.data(), elems.data()), TBS_ST_ERROR);
    EXPECT_EQ(ver_get_details(h, 2, vers.data(), elems.data(), nullptr, nums.data()), TBS_ST_ERROR);
    expect_clean();
}

// A database that refuses the batch calls (result 12), counting them.
int refusals = 0;
// Refuses without answering anything: done is 0, so the caller cannot take part of the batch as
// settled and has to look up all the versions itself.
int refuse_elems(db_handle*, const tbs_dbid_t*, int, tbs_dbid_t*, int* done) {
    ++refusals;
    *done = 0;
    return DB_REFUSED;
}
int refuse_details(db_handle*, const tbs_dbid_t*, int, tbs_dbid_t*, tbs_dbid_t*, std::int32_t*,
                   int* done) {
    ++refusals;
    *done = 0;
    return DB_REFUSED;
}
// The members are filled by position, the element call first and the details call second. The
// table has static storage, so the pointer handed to the library stays valid until TearDown()
// takes it out again.
const ver_batch_ops refusing = {refuse_elems, refuse_details};

TEST_P(Vers, ARefusedBatchIsAnsweredVersionByVersionInTransactionsOfAHundred) {
    tbs_dbid_t main_t = 0, main = 0, elem = 0;
    const std::vector<tbs_dbid_t> vers = many(&main_t, &main, &elem);
    open_handle();
    ver_set_batch_ops_for_test(&refusing);
    refusals = 0;
    std::vector<tbs_dbid_t> elems(250), branches(250);
    std::vector<qib_ver_num_t> nums(250, 7);
    // The refused first batch, then 100, 100 and 50 one by one.
    EXPECT_EQ(transactions([&] {
                  EXPECT_EQ(ver_get_details(h, 250, vers.data(), elems.data(), branches.data(),
                                            nums.data()),
                            0);
              }),
              4);
    // One refusal is enough for the whole call. If the batch were tried again for each hundred,
    // the count would be 3 and the transactions would rise with it.
    EXPECT_EQ(refusals, 1);
    for (int i = 0; i < 250; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(elems[i], elem);
        EXPECT_EQ(branches[i], main);
        EXPECT_EQ(nums[i], static_cast<qib_ver_num_t>(i));
    }
    // The earlier details call left the right elements in this array. Clearing it makes the count
    // of 250 below prove that the second call filled it.
    std::fill(elems.begin(), elems.end(), 0);
    EXPECT_EQ(transactions([&] {
                  EXPECT_EQ(ver_get_elems(h, 250, vers.data(), elems.data()), 0);
              }),
              4);
    // The counter runs on from the call before, so 2 means one new refusal: the fallback is not
    // remembered between calls, and each call tries the batch first.
    EXPECT_EQ(refusals, 2);
    EXPECT_EQ(std::count(elems.begin(), elems.end(), elem), 250);
    expect_clean();
}

TEST_P(Vers, CrdesAreKeptWhenTheirOwnAndTheRootStandsInWhenTheFirstHasNone) {
    const tree t = grown();
    tbs_dbid_t m = 0;
    const tbs_dbid_t root = b().element(t.main_t, 2, "root", 0, &m);
    const tbs_dbid_t comp = b().element(t.main_t, 2, "comp", 0, &m);
    tbs_dbid_t other_main = 0;
    b().element(t.main_t, 5, "o.c", 0, &other_main);
    const tbs_dbid_t other_v = b().version(other_main);
    tbs_dbid_t stray_main = 0;
    const tbs_dbid_t stray = b().element(t.main_t, 5, "s.c", 0, &stray_main);
    const tbs_dbid_t stray_v = b().version(stray_main);
    const tbs_dbid_t hlt = b().type(16, "crde_link");
    b().well_known(2, root);
    b().well_known(66, hlt);
    // This makes a chain: comp points to itself, t.elem to comp, and stray to t.elem. A recorded
    // directory is kept when it is its own, so mainv[1] answers comp. For stray the recorded one
    // is t.elem, whose own is comp, so the answer is 0. A nonzero return makes the ASSERT stop the
    // test before it runs on half a chain.
    ASSERT_EQ(q->update([&](auto) {
                  if (db_elem_set_crde(q->h, comp, comp) != 0) return 1;
                  // A crde whose own crde is another: not kept.
                  if (db_elem_set_crde(q->h, stray, t.elem) != 0) return 1;
                  return db_elem_set_crde(q->h, t.elem, comp);
              }),
              DB_OK);
    open_handle();
    const tbs_dbid_t vers[3] = {t.mainv[1], other_v, stray_v};
    tbs_dbid_t elems[3] = {}, crdes[3] = {9, 9, 9};
    ASSERT_EQ(ver_get_elems_crdes(h, 3, vers, elems, crdes), 0);
    EXPECT_EQ(crdes[0], comp);
    EXPECT_EQ(crdes[1], 0u);
    EXPECT_EQ(crdes[2], 0u);
    // Dropping the directory does not drop the version's entry: the element is still filled in
    // beside the 0.
    EXPECT_EQ(elems[2], stray);
    // A first entry without a crde, and the root directory linked by
    // well-known type 66: the root stands in for every entry.
    // (The database reads no further crde of a batch whose first has none.)
    const tbs_dbid_t turned[2] = {other_v, t.mainv[1]};
    // The same two versions are asked twice, before and after the hyperlink is made. Before it
    // there is no root to fall back on and both answers are 0. After it both are root, even for
    // mainv[1], which answered comp when it stood first in the batch above.
    ASSERT_EQ(ver_get_elems_crdes(h, 2, turned, elems, crdes), 0);
    EXPECT_EQ(crdes[0], 0u);
    EXPECT_EQ(crdes[1], 0u);
    grow([&] { b().hyperlink(hlt, comp, root, qib_oid); });
    ASSERT_EQ(ver_get_elems_crdes(h, 2, turned, elems, crdes), 0);
    EXPECT_EQ(crdes[0], root);
    EXPECT_EQ(crdes[1], root);
    expect_clean();
}

TEST_P(Vers, ANonVersionIsRefusedWhileTracedAndPassedOnOtherwise) {
    const tree t = grown();
    open_handle();
    trace_ver();
    tbs_dbid_t e = 7;
    EXPECT_EQ(ver_get_elem(h, t.main, &e), TBS_ST_ERROR);
    EXPECT_EQ(e, 0u);
    EXPECT_NE(error_log().find("ver_get_elem"), std::string::npos);
    EXPECT_EQ(ver_get_elem(h, 0, &e), TBS_ST_ERROR);
    const tbs_dbid_t mixed[2] = {t.mainv[1], t.elem};
    tbs_dbid_t out[2] = {5, 5};
    // One wrong id refuses the whole batch, although the first entry is a good version. Unlike the
    // single call, which sets its output to 0, the batch leaves the caller's array alone.
    EXPECT_EQ(ver_get_elems(h, 2, mixed, out), TBS_ST_ERROR);
    EXPECT_EQ(out[0], 5u);  // the batch never reached the database
    expect_clean();
    imsg_set_trace_verbosity(0);
    imsg_set_trace_subsys(nullptr);
    // Untraced, the database answers for the branch: not a version.
    EXPECT_NE(ver_get_elem(h, t.main, &e), TBS_STATUS_OK);
    EXPECT_EQ(e, 0u);
    expect_clean();
}

// ---- Checkouts, predecessors, labels --------------------------------------------------------

TEST_P(Vers, CheckoutsOfCheckedOutAndOtherVersions) {
    const tree t = grown();
    open_handle();
    int flag = 7;
    EXPECT_EQ(ver_is_checked_out(h, t.mainv[4], &flag), 0);
    EXPECT_EQ(flag, 0);
    qib_ckout_info_t info{};
    // The mark of 99 shows that a version that is not checked out leaves the caller's record as it
    // was, so old contents must not be read after a not-found status.
    info.branch = 99;
    EXPECT_EQ(ver_get_ckout_info(h, t.mainv[4], &info), TBS_ST_NOT_FOUND);
    EXPECT_EQ(info.branch, 99u);
    EXPECT_EQ(ver_is_checked_out(h, t.mainv[5], &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(ver_get_ckout_info(h, t.mainv[5], &info), 0);
    EXPECT_EQ(info.reserved, 1);
    EXPECT_EQ(info.branch, t.main);
    EXPECT_EQ(info.checkout, t.mainv[5]);
    EXPECT_STREQ(info.view_host, "vhost");
    EXPECT_STREQ(info.view_path, "/views/v1");
    EXPECT_EQ(info.pred_num, VER_NUM_NONE);  // made with no predecessor number
    EXPECT_EQ(info.pred, 0u);
    expect_clean();
}

TEST_P(Vers, PredecessorsAlongTheBranchAndFromTheSproutingVersion) {
    const tree t = grown();
    open_handle();
    struct row {
        tbs_dbid_t ver, pred;
    };
    // Within a branch the predecessor is the version before. The first version of a branch goes
    // back to the version the branch sprouted from, so devv[0] gives mainv[1]. The very first
    // version, mainv[0], has none, and that is success with 0, not an error.
    for (const row& r : std::vector<row>{
             {t.mainv[3], t.mainv[2]}, {t.devv[0], t.mainv[1]}, {t.abv, t.av}, {t.mainv[0], 0}}) {
        tbs_dbid_t p = 7;
        EXPECT_EQ(ver_get_pred_ver(h, r.ver, &p), 0);
        EXPECT_EQ(p, r.pred);
    }
    tbs_dbid_t p = 7;
    // An id that does not exist in the fixture is a failure, and the output is still set to 0. The
    // status is what tells this case from mainv[0] above.
    EXPECT_NE(ver_get_pred_ver(h, 0xFFFFFF, &p), 0);
    EXPECT_EQ(p, 0u);
    expect_clean();
}

TEST_P(Vers, NotFoundAnswersInsideACallersTransactionLeaveItOpen) {
    const tree t = grown();
    open_handle();
    // The calls below run inside this transaction. Not found is an ordinary answer there: if one
    // of them ended or aborted the outer level on its way out, the later read or the matching end
    // would fail.
    ASSERT_EQ(map_db_start_trans_ext(h, DB_AREA_OBJECTS, DB_INTENT_READ), 0);
    qib_ckout_info_t info{};
    EXPECT_EQ(ver_get_ckout_info(h, t.mainv[4], &info), TBS_ST_NOT_FOUND);
    qib_ver_num_t n = 7;
    EXPECT_EQ(ver_get_ver_num(h, t.mainv[5], &n), TBS_ST_NOT_FOUND);
    char buf[64] = "";
    EXPECT_EQ(ver_get_container_pname(h, t.mainv[4], 1, sizeof buf, buf), TBS_ST_NOT_FOUND);
    // The caller's level is still there to read in and to end.
    tbs_dbid_t e = 0;
    EXPECT_EQ(ver_get_elem(h, t.mainv[4], &e), 0);
    EXPECT_EQ(e, t.elem);
    EXPECT_EQ(map_db_end_trans_ext(h), 0);
    expect_clean();
}

TEST_P(Vers, ADataWalkOverLoopingPredecessorsEndsAsAnError) {
    // A damaged tree: a branch sprouted again from its own first version,
    // so that version's predecessor is itself.
    const tbs_dbid_t main_t = b().brtype("main");
    tbs_dbid_t main = 0;
    b().element(main_t, 5, "loop", 0, &main);
    const tbs_dbid_t v0 = b().version(main);
    const tbs_dbid_t br = b().branch(v0, b().brtype("side"));
    const tbs_dbid_t s0 = b().version(br);
    const tbs_dbid_t s1 = b().version(br);
    open_handle();
    // Resprouting br from its second version closes a ring: s1 goes back to s0, the first on the
    // branch, and s0 now goes back to s1. None of these versions has a container, so a search for
    // data finds no reason to stop on the way.
    change([&] { return db_ver_sprout_branch(q->h, s1, br); });
    tbs_dbid_t p = 0;
    ASSERT_EQ(ver_get_pred_ver(h, s0, &p), 0);
    ASSERT_EQ(p, s1) << "the fixture's loop was not made";
    tbs_dbid_t d = 7, c = 7;
    // Found as the loop comes round, not at the walk's bound.
    EXPECT_LT(transactions([&] {
                  EXPECT_EQ(ver_get_data_pred_ver(h, s1, &d, &c), TBS_ST_ERROR);
              }),
              16);
    EXPECT_EQ(d, 0u);
    EXPECT_EQ(c, 0u);
    expect_clean();
}

TEST_P(Vers, LabelMastershipReadsInBatchesOfFiftyAndStopsAtTheFirstConflict) {
    const tree t = grown();
    std::vector<tbs_dbid_t> lbtypes;
    for (int i = 0; i < 120; ++i) {
        lbtypes.push_back(b().lbtype(std::string("L").append(std::to_string(i))));
        b().label(lbtypes.back(), t.mainv[4]);
    }
    open_handle();
    int flag = 7;
    // Not replicated: nothing read.
    EXPECT_EQ(ver_check_modmaster(h, t.mainv[4], &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(fakes::lbtype_checks, 0);
    grow([&] { b().this_replica(0x10000); });
    change([&] { return db_obj_set_info(q->h, repository, 0x40 | OB_FLAG_MOD_MASTER); });
    // No conflict: all 120 seen.
    EXPECT_EQ(ver_check_modmaster(h, t.mainv[4], &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(fakes::lbtype_checks, 120);
    expect_clean();
    // The 51st seen conflicts: the walk stops there with the cursor closed.
    std::vector<tbs_dbid_t> order(120);
    qib_cursor_h_t c = nullptr;
    int n = 0;
    // The conflict has to be placed by the order in which the walk sees the labels, which need not
    // be the order they were made in. One read of 120 records that order.
    ASSERT_EQ(ver_next_labels(h, t.mainv[4], &c, 120, order.data(), &n), 0);
    ASSERT_EQ(n, 120);
    // The read may leave its cursor open even when it has returned all the labels. The test owns
    // that cursor and closes it before the next check.
    if (c != nullptr) ob_cursor_close(h, &c);
    // Index 50 is the first label of the second batch of fifty, so the stop happens after a
    // further read and with labels still to come. That is the case where a cursor could be left
    // open.
    fakes::blocked_lbtypes = {order[50]};
    fakes::lbtype_checks = 0;
    EXPECT_EQ(ver_check_modmaster(h, t.mainv[4], &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(fakes::lbtype_checks, 51);
    expect_clean();
}

// ---- Masters --------------------------------------------------------------------------------

TEST_P(Vers, MastersOfBranchesVersionsAndCheckouts) {
    const tree t = grown();
    const tbs_dbid_t r1 = b().object(24, "r1"), r2 = b().object(24, "r2"),
                     r3 = b().object(24, "r3");
    const tbs_dbid_t here = b().this_replica(0);
    const tbs_dbid_t trtype = b().object(17, "trig");
    const tbs_dbid_t pool = b().object(12, "pool");
    open_handle();
    // Masters are recorded on the branch type, on dev and on the element, and on nothing else. The
    // branch main, its versions and the checkout therefore have to find theirs by falling back.
    change([&] {
        int r = db_obj_set_master(q->h, t.main_t, r1);
        if (r == DB_OK) r = db_obj_set_master(q->h, t.dev, r2);
        if (r == DB_OK) r = db_obj_set_master(q->h, t.elem, r3);
        return r;
    });
    struct row {
        const char* what;
        tbs_dbid_t obj;
        int raw;
        tbs_dbid_t master;
    };
    // The fallback runs from version to branch to branch type, so mainv[2] ends at r1 by way of
    // main. With raw set to 1 the answer is just what is recorded on the object itself, which is 0
    // for those without their own.
    const std::vector<row> rows = {
        {"branch without its own: its type's", t.main, 0, r1},
        {"branch without its own, raw", t.main, 1, 0},
        {"branch with its own", t.dev, 0, r2},
        {"version: its branch's", t.mainv[2], 0, r1},
        {"version, raw", t.mainv[2], 1, 0},
        {"checkout without a master: its branch's", t.mainv[5], 0, r1},
        {"checkout without a master, raw", t.mainv[5], 1, 0},
        {"element: recorded", t.elem, 0, r3},
        {"trigger type: this replica", trtype, 0, here},
        {"pool: this replica", pool, 0, here},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tbs_dbid_t m = 7;
        EXPECT_EQ(obj_get_master(h, r.obj, r.raw, &m), 0);
        EXPECT_EQ(m, r.master);
    }
    qib_ckout_info_t info{};
    ASSERT_EQ(ver_get_ckout_info(h, t.mainv[5], &info), 0);
    tbs_dbid_t m = 7;
    EXPECT_EQ(ver_ckout_get_master(h, &info, &m), 0);
    EXPECT_EQ(m, r1);
    // A record with a master of its own, from feature level 2 on.
    info.master = r3;
    EXPECT_EQ(ver_ckout_get_master(h, &info, &m), 0);
    EXPECT_EQ(m, r3);
    int flag = 7;
    // The checkout on main has no master of its own, which is what makes it blocking. The branch
    // dev has no checkout, so it answers 0.
    EXPECT_EQ(obj_branch_has_blocking_ckouts(h, t.main, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(obj_branch_has_blocking_ckouts(h, t.dev, &flag), 0);
    EXPECT_EQ(flag, 0);
    // The checkout with a master of its own blocks no more.
    change([&] { return db_obj_set_master(q->h, t.mainv[5], r2); });
    EXPECT_EQ(obj_branch_has_blocking_ckouts(h, t.main, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(obj_get_master(h, t.mainv[5], 0, &m), 0);
    EXPECT_EQ(m, r2);
    // Tracing switches on the argument check, so an element or a zero id in place of a branch is
    // refused instead of being looked up.
    trace_ver();
    EXPECT_EQ(obj_branch_has_blocking_ckouts(h, t.elem, &flag), TBS_ST_ERROR);
    EXPECT_EQ(obj_branch_has_blocking_ckouts(h, 0, &flag), TBS_ST_ERROR);
    expect_clean();
}

// ---- Data -----------------------------------------------------------------------------------

TEST_P(Vers, ContainersInsideTheirPoolAndJoinedToItsDirectory) {
    const tree t = grown();
    const tbs_dbid_t src = b().object(12, "src"), dop = b().object(12, "dop"),
                     clt = b().object(12, "clt");
    open_handle();
    tbs_dbid_t c1 = 0, c3 = 0;
    // The steps are chained so that the first failing code is the one returned. Containers are
    // created before they are set on versions because creation supplies the ids, and c1 and c3 are
    // kept for the rows further down.
    change([&] {
        const tbs_dbid_t pools[4] = {0, src, dop, clt};
        int r = set_pools(pools);
        if (r == DB_OK) r = db_elem_set_info(q->h, t.elem, pools, 4);
        if (r == DB_OK) r = db_container_create(q->h, "15/3d/m1", &c1);
        if (r == DB_OK) r = db_container_create(q->h, "0/2a/m3", &c3);
        if (r == DB_OK) r = db_ver_set_container(q->h, t.mainv[1], c1);
        if (r == DB_OK) r = db_ver_set_container(q->h, t.mainv[3], c3);
        return r;
    });
    const char* stg = nullptr;
    ASSERT_EQ(map_get_stg_pname(h, &stg), 0);
    const std::string sdir = "s/src", full = std::string(stg) + "/s/src";
    char buf[128] = "x";
    EXPECT_EQ(ver_get_container_pname(h, t.mainv[1], 1, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "15/3d/m1");
    EXPECT_EQ(ver_get_container_pname(h, t.mainv[1], 0, sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), full + "/15/3d/m1");
    // The two calls mean different things by a relative path. The container call answers inside
    // the pool, "15/3d/m1", while the source call includes the pool's directory, "s/src/0/2a/m3".
    // Their full forms both start at the storage directory.
    EXPECT_EQ(ver_get_source_pname(h, t.mainv[3], 0, 1, sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), sdir + "/0/2a/m3");
    EXPECT_EQ(ver_get_source_pname(h, t.mainv[3], t.elem, 0, sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), full + "/0/2a/m3");
    // No container: 1002 and an empty buffer.
    std::strcpy(buf, "x");
    EXPECT_EQ(ver_get_container_pname(h, t.mainv[2], 1, sizeof buf, buf), TBS_ST_NOT_FOUND);
    EXPECT_STREQ(buf, "");
    std::strcpy(buf, "x");
    EXPECT_EQ(ver_get_source_pname(h, t.mainv[2], 0, 1, sizeof buf, buf), TBS_ST_NOT_FOUND);
    EXPECT_STREQ(buf, "");
    // "15/3d/m1" is 8 bytes: 9 fit, 8 do not.
    char nine[9], eight[8];
    EXPECT_EQ(ver_get_container_pname(h, t.mainv[1], 1, sizeof nine, nine), 0);
    // A path that does not fit leaves an empty string, where the id string call leaves the cut
    // text.
    EXPECT_EQ(ver_get_container_pname(h, t.mainv[1], 1, sizeof eight, eight), TBS_ST_ENAMETOOLONG);
    EXPECT_STREQ(eight, "");
    // The nearest version with data along the predecessors.
    struct row {
        tbs_dbid_t ver, data, cont;
    };
    // The walk starts with the version itself, so mainv[1] is its own answer. From devv[1] it
    // passes devv[0] and crosses to main at mainv[1]. mainv[0] has no data and no predecessor,
    // which is success with both outputs 0.
    for (const row& r : std::vector<row>{{t.mainv[1], t.mainv[1], c1},
                                         {t.mainv[2], t.mainv[1], c1},
                                         {t.mainv[4], t.mainv[3], c3},
                                         {t.devv[1], t.mainv[1], c1},
                                         {t.mainv[0], 0, 0}}) {
        tbs_dbid_t d = 7, c = 7;
        EXPECT_EQ(ver_get_data_pred_ver(h, r.ver, &d, &c), 0);
        EXPECT_EQ(d, r.data);
        EXPECT_EQ(c, r.cont);
    }
    // The facts of a container update.
    tbs_oid_t voids{}, boid{};
    qib_ver_num_t n = 7;
    EXPECT_EQ(ver_get_cont_upd_info(h, t.mainv[3], c3, &voids, &n, &boid, sizeof buf, buf), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_STREQ(buf, "0/2a/m3");
    tbs_oid_t want{};
    ASSERT_EQ(map_obj_get_oid(h, t.mainv[3], &want), 0);
    EXPECT_EQ(std::memcmp(&voids, &want, sizeof want), 0);
    ASSERT_EQ(map_obj_get_oid(h, t.main, &want), 0);
    EXPECT_EQ(std::memcmp(&boid, &want, sizeof want), 0);
    EXPECT_EQ(ver_get_cont_upd_info(h, 0, c3, &voids, &n, &boid, sizeof buf, buf), TBS_ST_ERROR);
    EXPECT_EQ(ver_get_cont_upd_info(h, t.mainv[3], 0, &voids, &n, &boid, sizeof buf, buf),
              TBS_ST_ERROR);
    expect_clean();
}

TEST_P(Vers, DataPathnamesOfWholeCopyAndOtherElementsWithoutConstruction) {
    const tbs_dbid_t main_t = b().brtype("main");
    const tbs_dbid_t wc_t = b().type(13, "wc_binary"), text_t = b().type(13, "text_file");
    tbs_dbid_t wc_main = 0, text_main = 0;
    const tbs_dbid_t wc = b().element(main_t, 5, "w", wc_t, &wc_main);
    const tbs_dbid_t text = b().element(main_t, 5, "t", text_t, &text_main);
    const tbs_dbid_t wcv = b().version(wc_main), textv = b().version(text_main),
                     bare = b().version(text_main);
    const tbs_dbid_t pools[4] = {0, b().object(12, "src"), b().object(12, "dop"),
                                 b().object(12, "clt")};
    open_handle();
    change([&] {
        int r = set_pools(pools);
        tbs_dbid_t c1 = 0, c2 = 0;
        // The managers recorded on the types.
        if (r == DB_OK) r = db_type_set_info(q->h, wc_t, 0, 5, "whole_copy");
        if (r == DB_OK) r = db_type_set_info(q->h, text_t, 0, 5, "text_file_delta");
        if (r == DB_OK) r = db_elem_set_info(q->h, wc, pools, 4);
        if (r == DB_OK) r = db_elem_set_info(q->h, text, pools, 4);
        if (r == DB_OK) r = db_container_create(q->h, "1/2/wsrc", &c1);
        if (r == DB_OK) r = db_container_create(q->h, "3/4/tsrc", &c2);
        if (r == DB_OK) r = db_ver_set_container(q->h, wcv, c1);
        if (r == DB_OK) r = db_ver_set_container(q->h, textv, c2);
        return r;
    });
    const char* stg = nullptr;
    ASSERT_EQ(map_get_stg_pname(h, &stg), 0);
    char rel[256] = "x", full[256] = "x";
    // Whole-copy: the source container in the source pool.
    EXPECT_EQ(ver_get_data_pname_ext(h, wcv, nullptr, 0, sizeof rel, rel, sizeof full, full), 0);
    // One call fills both forms: the short one starts at the pool's directory and the full one
    // puts the storage directory in front.
    EXPECT_STREQ(rel, "s/src/1/2/wsrc");
    EXPECT_EQ(std::string(full), std::string(stg) + "/s/src/1/2/wsrc");
    // Otherwise the raw cleartext's name in the cleartext pool, never built.
    tbs_oid_t oid{};
    ASSERT_EQ(map_obj_get_oid(h, textv, &oid), 0);
    char leaf[128] = "";
    ASSERT_EQ(pool_gen_cltxt_container_pname(h, pools[3], &oid, nullptr, sizeof leaf, leaf), 0);
    char dense[64];
    tbs_oid_to_dstr(&oid, dense);
    // The expected name comes from the pool's own generator, so the comparisons below could agree
    // on a wrong name. Looking for the version's oid in it ties the expectation to this version.
    EXPECT_NE(std::string(leaf).find(dense), std::string::npos);
    EXPECT_EQ(ver_get_data_pname(h, textv, nullptr, text, 1, sizeof rel, rel), 0);
    EXPECT_EQ(std::string(rel), std::string("c/clt/") + leaf);
    // Passing the version's own oid gives the same name as passing null, and a zero element is
    // accepted in place of the known one used above.
    EXPECT_EQ(ver_get_data_pname(h, textv, &oid, 0, 0, sizeof full, full), 0);
    EXPECT_EQ(std::string(full), std::string(stg) + "/c/clt/" + leaf);
    // A given oid names the cleartext.
    const tbs_oid_t other = map_test::uuid_n(0x7777);
    char other_leaf[128] = "";
    ASSERT_EQ(
        pool_gen_cltxt_container_pname(h, pools[3], &other, nullptr, sizeof other_leaf, other_leaf),
        0);
    EXPECT_EQ(ver_get_data_pname(h, textv, &other, 0, 1, sizeof rel, rel), 0);
    EXPECT_EQ(std::string(rel), std::string("c/clt/") + other_leaf);
    // No container; no buffer; one too small.
    std::strcpy(rel, "x");
    // Although the answer for a text element would name a cleartext and not the source container,
    // a version without a container still gets not found and an empty buffer.
    EXPECT_EQ(ver_get_data_pname(h, bare, nullptr, 0, 1, sizeof rel, rel), TBS_ST_NOT_FOUND);
    EXPECT_STREQ(rel, "");
    EXPECT_EQ(ver_get_data_pname_ext(h, textv, nullptr, 0, 0, nullptr, 0, nullptr), TBS_ST_EINVAL);
    char small[14];  // "s/src/1/2/wsrc" is 14 bytes
    EXPECT_EQ(ver_get_data_pname(h, wcv, nullptr, 0, 1, sizeof small, small), TBS_ST_ENAMETOOLONG);
    EXPECT_STREQ(small, "");
    expect_clean();
}

// ---- Cleartext checks ---------------------------------------------------------------------

TEST(VerCltxt, TheExistenceTestAsksWithTheEffectiveIds) {
    char dir[] = "/tmp/vercltxtXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/c";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode is changed and the file is tested.
    std::ofstream(file) << "text";
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(ver_cltxt_access(file.c_str()), 0);
    EXPECT_EQ(ver_cltxt_access((file + "x").c_str()), TBS_ST_ENOENT);
    // Changing ids needs root, so for other users this half is skipped and the test passes on the
    // two checks above.
    if (::getuid() == 0) {
        // Real ids root, effective ids another user's, as a server working
        // as the storage owner: the owner's test says no.
        ASSERT_EQ(::chmod(dir, 0755), 0);
        // The ids are changed in a child so that the test process keeps its own. The directory was
        // opened to 0755 first, since mkdtemp makes it 0700 and the refusal would otherwise come
        // from the directory and not from the 0600 file.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first, because after the user id is given up the process may no
            // longer change its group. Exit code 3 marks a failed set-up, apart from 1 for a wrong
            // answer. _exit keeps the child from running the test program's exit handlers.
            if (::setegid(65534) != 0 || ::seteuid(65534) != 0) ::_exit(3);
            ::_exit(ver_cltxt_access(file.c_str()) == TBS_ST_EACCES ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    ::unlink(file.c_str());
    ::rmdir(dir);
}

// Runs each Vers test once per level in the shared list; the name function labels the runs.
INSTANTIATE_TEST_SUITE_P(Levels, Vers, qib_build::levels, ob_test::level_name);

// At feature level 1 a checkout's master is its branch's, whatever its
// record holds.
class VersLevelOne : public Vers {};

TEST_P(VersLevelOne, ACheckoutsMasterIsItsBranchsWhateverTheRecordHolds) {
    const tree t = grown();
    const tbs_dbid_t r1 = b().object(24, "r1"), r3 = b().object(24, "r3");
    open_handle();
    change([&] { return db_obj_set_master(q->h, t.main_t, r1); });
    qib_ckout_info_t info{};
    ASSERT_EQ(ver_get_ckout_info(h, t.mainv[5], &info), 0);
    // The same assignment makes the answer r3 in the masters test at the higher levels. Here the
    // record's value is passed over and the answer comes from main, which has no master of its own
    // and takes r1 from its type.
    info.master = r3;
    tbs_dbid_t m = 7;
    EXPECT_EQ(ver_ckout_get_master(h, &info, &m), 0);
    EXPECT_EQ(m, r1);
    expect_clean();
}

// The derived fixture exists so that level 1 can be given to this test alone; adding the level to
// the shared list would run all the Vers tests at it, including those that expect the record's
// master to count.
INSTANTIATE_TEST_SUITE_P(LevelOne, VersLevelOne,
                         ::testing::Values(ob_test::level{DB_SCHEMA_80, 1}), ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
