// A version's cursors on fixture qibs at feature levels 6, 7 and 8: its
// sub-branches, the label test, inherited hyperlinks one batch at a time
// and all at once, the interest bits, the versions and tasks of tasks, and
// the work items of views; every test counts the handle's open cursors.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "broker_env.h"
#include "db/db_admin.h"
#include "db/db_ident.h"
#include "db/db_meta.h"
#include "fixture/qib_builder.h"
#include "ks/imsg.h"
#include "ks/trace.h"
#include "ks/stg.h"
#include "map/map_fixture.h"
#include "qib/map_db.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/ver.h"
#include "qib/work.h"
#include "tbs/status.h"

namespace {

using qib_build::InfoTest;
using qib_build::tree;

// Shared by the TEST_P cases below. Each builds its tree through b() first and then calls
// open_handle(); task associations are the exception and go in afterwards through tasks().
// expect_clean() follows the scans, so a cursor left open shows up next to the call that left it.
class VerCursors : public InfoTest {
protected:
    // The trace settings take no handle, so they outlast a test. The inherited hyperlinks test
    // leaves tracing on at its end, and a failed ASSERT can leave any test early; resetting here
    // keeps the next test's output free of trace lines.
    void TearDown() override {
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys(nullptr);
        InfoTest::TearDown();
    }
    // Every entry of a dbid scan, in batches of the size, with the number
    // of calls made.
    template <class Next>
    std::vector<tbs_dbid_t> drain(int batch, int* calls, Next&& next) {
        std::vector<tbs_dbid_t> got;
        qib_cursor_h_t c = nullptr;
        *calls = 0;
        // The cursor is the end marker: a call that leaves it null has finished the scan and must
        // report 0 entries, so the last call adds nothing. Three entries in batches of 2 give 2,
        // then 1, then the closing call. The limit of 1000 calls turns a scan that does not end
        // into a failed test instead of a hang.
        do {
            std::vector<tbs_dbid_t> out(static_cast<std::size_t>(batch));
            int n = -1;
            EXPECT_EQ(next(&c, batch, out.data(), &n), 0);
            ++*calls;
            if (c != nullptr) got.insert(got.end(), out.begin(), out.begin() + n);
            else
                EXPECT_EQ(n, 0);
        } while (c != nullptr && *calls < 1000);
        return got;
    }
    // Associates the named tasks with the version inside one change. With ids given, the dbids are
    // appended in the order of names, which lets a caller pick a task by its position; a null ids
    // drops them.
    void tasks(tbs_dbid_t ver, std::vector<std::string> names, std::vector<tbs_dbid_t>* ids) {
        change([&] {
            std::vector<qib_task_info_t> infos;
            // The info holds a bare pointer into the string's buffer. That is why names is taken
            // by value and left untouched until the associate call has returned.
            for (auto& n : names) infos.push_back({0, 1, n.data()});
            const int r = db_obj_tasks_associate(q->h, ver, 0, static_cast<int>(infos.size()),
                                                 infos.data());
            if (ids != nullptr)
                for (auto& i : infos) ids->push_back(i.dbid);
            return r;
        });
    }
};

TEST_P(VerCursors, SubBranchesInFullEmptyAndShortBatches) {
    const tree t = qib_build::standard_tree(b());
    // Together with the standard tree's dev branch this gives /main/1 two sub-branches, of
    // different types.
    const tbs_dbid_t extra = b().branch(t.mainv[1], t.other_t);
    open_handle();
    const auto subs = [&](tbs_dbid_t ver) {
        // The returned lambda outlives this call, so ver is copied into it; a reference to the
        // parameter would dangle by the time drain uses it.
        return [&, ver](qib_cursor_h_t* c, int m, tbs_dbid_t* o, int* n) {
            return ver_next_sub_branches(h, ver, c, m, o, n);
        };
    };
    int calls = 0;
    // Two branches in batches of 2: the full last batch marks the scan
    // done, the next call frees it.
    std::vector<tbs_dbid_t> got = drain(2, &calls, subs(t.mainv[1]));
    // The scan's order is not part of what is tested, so both sides are sorted before they are
    // compared.
    std::sort(got.begin(), got.end());
    std::vector<tbs_dbid_t> want{t.dev, extra};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(calls, 2);
    expect_clean();
    // Here the first batch is short, 2 entries of 5, and still comes with a live cursor; the end
    // takes a second call, as it did with the full batch.
    EXPECT_EQ(drain(5, &calls, subs(t.mainv[1])).size(), 2u);
    EXPECT_EQ(calls, 2);
    // No branches: one call, nothing, the cursor null.
    EXPECT_TRUE(drain(3, &calls, subs(t.mainv[0])).empty());
    EXPECT_EQ(calls, 1);
    expect_clean();
}

// Each row makes one call with input it must refuse, and gives the status expected. Wrong objects
// give TBS_ST_ERROR, while a task given neither by name nor by dbid gives TBS_ST_EINVAL.
TEST_P(VerCursors, BadInputLeavesNoCursor) {
    const tree t = qib_build::standard_tree(b());
    open_handle();
    tbs_dbid_t out[4];
    qib_inh_hlink_t items[4];
    int n = -1;
    struct row {
        const char* what;
        std::function<tbs_status_t(qib_cursor_h_t*)> call;
        tbs_status_t want;
    };
    const std::vector<row> rows = {
        {"sub-branches of a branch",
         [&](qib_cursor_h_t* c) { return ver_next_sub_branches(h, t.main, c, 4, out, &n); },
         TBS_ST_ERROR},
        {"sub-branches of dbid 0",
         [&](qib_cursor_h_t* c) { return ver_next_sub_branches(h, 0, c, 4, out, &n); },
         TBS_ST_ERROR},
        {"inherited hyperlinks of an element",
         [&](qib_cursor_h_t* c) {
             return ver_next_inh_hlinks(h, t.elem, 0, 0, 0, c, 4, items, &n);
         },
         TBS_ST_ERROR},
        {"inherited hyperlinks down to a branch",
         [&](qib_cursor_h_t* c) {
             return ver_next_inh_hlinks(h, t.mainv[3], t.main, 0, 0, c, 4, items, &n);
         },
         TBS_ST_ERROR},
        {"inherited hyperlinks of a label type",
         [&](qib_cursor_h_t* c) {
             return ver_next_inh_hlinks(h, t.mainv[3], 0, t.rel1, 0, c, 4, items, &n);
         },
         TBS_ST_ERROR},
        {"tasks of a branch, the module traced",
         [&](qib_cursor_h_t* c) {
             // Tracing is on for this one call, so that the refusal is also reached with the
             // module's trace active. It is switched off before returning, so the rows after it
             // run untraced.
             imsg_set_trace_verbosity(1);
             imsg_set_trace_subsys(VER_SUBSYS);
             const tbs_status_t st = ver_get_tasks(h, t.main, c, 4, out, &n);
             imsg_set_trace_verbosity(0);
             imsg_set_trace_subsys(nullptr);
             return st;
         },
         TBS_ST_ERROR},
        {"versions of no task",
         [&](qib_cursor_h_t* c) { return ver_task_get_vers(h, nullptr, nullptr, c, 4, out, &n); },
         TBS_ST_EINVAL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        qib_cursor_h_t c = nullptr;
        // Preset to a value no scan returns, so the 0 expected below must have been written by the
        // refused call.
        n = -1;
        EXPECT_EQ(r.call(&c), r.want);
        EXPECT_EQ(n, 0);
        // A refused call may still hand back a cursor, and closing it is then up to the caller.
        // After that the handle must have none open.
        if (c != nullptr) ob_cursor_close(h, &c);
        expect_clean();
    }
    // A task name the qib does not know: no versions.
    int calls = 0;
    EXPECT_TRUE(drain(4, &calls, [&](qib_cursor_h_t* c, int m, tbs_dbid_t* o, int* k) {
                    return ver_task_get_vers(h, "NO-SUCH-TASK", nullptr, c, m, o, k);
                }).empty());
    expect_clean();
    // Unlike the count of the cursor calls, the bits are left as they were when the call fails:
    // the 7 must survive.
    std::uint32_t bits = 7;
    EXPECT_NE(ver_is_interesting(h, t.main, 0x1f, &bits), 0);
    EXPECT_EQ(bits, 7u);
    expect_clean();
}

TEST_P(VerCursors, HasLabelReadsBatchesOfSixteen) {
    const tree t = qib_build::standard_tree(b());
    std::vector<tbs_dbid_t> lbtypes;
    // Twenty labels on one version fill a batch of 16 and leave 4 for a second.
    for (int i = 0; i < 20; ++i) {
        lbtypes.push_back(b().lbtype("L" + std::to_string(i)));
        b().label(lbtypes.back(), t.mainv[4]);
    }
    open_handle();
    // The label order of the database decides the batch a type is in:
    // the last in that order lies in the second batch of 16.
    std::vector<tbs_dbid_t> order(32);
    qib_cursor_h_t c = nullptr;
    int n = 0;
    // With room for 32 all 20 labels arrive in one call, but the cursor is still open afterwards
    // and has to be closed by hand.
    ASSERT_EQ(ver_next_labels(h, t.mainv[4], &c, 32, order.data(), &n), 0);
    ASSERT_EQ(n, 20);
    ob_cursor_close(h, &c);
    // The edges of both batches: 0 and 15 are the first and last entry of the first, 16 and 19
    // those of the second.
    for (tbs_dbid_t lb : {order[0], order[15], order[16], order[19]}) {
        int flag = -1;
        ASSERT_EQ(ver_has_label(h, t.mainv[4], lb, &flag), 0);
        EXPECT_EQ(flag, 1);
        expect_clean();
    }
    int flag = -1;
    // The label is on /main/2 and not on this version, so the answer 0 needs both batches read to
    // the end.
    ASSERT_EQ(ver_has_label(h, t.mainv[4], t.rel1, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(ver_has_label(h, t.mainv[2], t.rel1, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(ver_has_label(h, t.mainv[0], t.rel1, &flag), 0);
    EXPECT_EQ(flag, 0);
    expect_clean();
    // A branch is not a version: the call fails, and no cursor may remain from it.
    EXPECT_NE(ver_has_label(h, t.main, t.rel1, &flag), 0);
    EXPECT_EQ(flag, 0);
    expect_clean();
}

// /main/1 carries a hyperlink of type A leaving it, /main/3 one of type B
// arriving at it and one of type A leaving it; /main/4 none of its own.
struct linked {
    tree t;
    // The hyperlinks are named after type and version: a1 is of type A on /main/1, b3 of type B on
    // /main/3. The target element is the other end of all three.
    tbs_dbid_t hla = 0, hlb = 0, a1 = 0, b3 = 0, a3 = 0, target = 0;
};

TEST_P(VerCursors, InheritedHyperlinksInBatchesAndAllAtOnce) {
    linked l;
    l.t = qib_build::standard_tree(b());
    const tree& t = l.t;
    l.hla = b().type(16, "A");
    l.hlb = b().type(16, "B");
    l.target = b().element(t.main_t, 5, "target");
    l.a1 = b().hyperlink(l.hla, t.mainv[1], l.target, qib_oid);
    l.b3 = b().hyperlink(l.hlb, l.target, t.mainv[3], qib_oid);
    l.a3 = b().hyperlink(l.hla, t.mainv[3], l.target, qib_oid);
    open_handle();
    // One batch at a time, 2 a call: three items, the last batch short.
    std::vector<qib_inh_hlink_t> got;
    qib_cursor_h_t c = nullptr;
    int calls = 0;
    // A null cursor starts the scan and a null cursor ends it, as in drain, which cannot be used
    // here because it collects dbids.
    do {
        qib_inh_hlink_t out[2];
        int n = -1;
        ASSERT_EQ(ver_next_inh_hlinks(h, t.mainv[4], 0, 0, 0, &c, 2, out, &n), 0);
        ++calls;
        if (c != nullptr) got.insert(got.end(), out, out + n);
    } while (c != nullptr && calls < 10);
    expect_clean();
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::vector<std::int64_t>> rows;
    for (const auto& i : got) rows.push_back({i.ver, i.hltype, i.hlink, i.order});
    // Sorted by order key, then by hyperlink dbid, because the two hyperlinks on /main/3 share a
    // key and may come in either order.
    std::sort(rows.begin(), rows.end(), [](auto& x, auto& y) { return x[3] < y[3] || (x[3] == y[3] && x[2] < y[2]); });
    // The last column is the order key, which grows with the distance from the version asked
    // about: from /main/4 it is 1 for /main/3 and 3 for /main/1. Type A appears twice, so a nearer
    // hyperlink does not hide a farther one of the same type.
    std::vector<std::vector<std::int64_t>> want = {
        {t.mainv[3], l.hla, l.a3, 1}, {t.mainv[3], l.hlb, l.b3, 1}, {t.mainv[1], l.hla, l.a1, 3}};
    std::sort(want.begin(), want.end(), [](auto& x, auto& y) { return x[3] < y[3] || (x[3] == y[3] && x[2] < y[2]); });
    EXPECT_EQ(rows, want);
    // Of one type, down to /main/2: only the nearer one.
    got.clear();
    do {
        qib_inh_hlink_t out[4];
        int n = -1;
        // The loop above left c null, so this begins a new scan. Of the two type A hyperlinks, a3
        // on /main/3 lies between /main/4 and /main/2, while a1 on /main/1 is beyond the limit and
        // drops out.
        ASSERT_EQ(ver_next_inh_hlinks(h, t.mainv[4], t.mainv[2], l.hla, 0, &c, 4, out, &n), 0);
        if (c != nullptr) got.insert(got.end(), out, out + n);
    } while (c != nullptr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hlink, l.a3);
    expect_clean();

    // All at once, sorted by the order key, in the caller's area.
    stg_area area = stg_create_area(4096);
    qib_inh_hlink_t* all = nullptr;
    int n = -1;
    ASSERT_EQ(ver_get_inh_hlinks(h, t.mainv[4], 0, 0, 0, 1, area, &all, &n), 0);
    ASSERT_EQ(n, 3);
    ASSERT_NE(all, nullptr);
    // The result is an stg array, whose header records the element size and the area it was
    // allocated from.
    EXPECT_EQ(stg_array_header(all)->elsize, sizeof(qib_inh_hlink_t));
    EXPECT_EQ(stg_array_header(all)->area, area);
    // The first two items tie on key 1, so only their keys are checked; the third is alone with
    // key 3 and can be identified.
    EXPECT_EQ(all[0].order, 1);
    EXPECT_EQ(all[1].order, 1);
    EXPECT_EQ(all[2].order, 3);
    EXPECT_EQ(all[2].hlink, l.a1);
    expect_clean();
    // None at all: a null array and 0.
    all = reinterpret_cast<qib_inh_hlink_t*>(&n);
    // Both outputs start with values that would fail the checks, a non-null pointer and -1, so the
    // call has to set them even when it finds nothing.
    n = -1;
    ASSERT_EQ(ver_get_inh_hlinks(h, t.mainv[0], 0, 0, 0, 1, area, &all, &n), 0);
    EXPECT_EQ(all, nullptr);
    EXPECT_EQ(n, 0);
    // The heap and no area are refused with an internal error report.
    for (stg_area bad : {STG_AREA_HEAP, STG_AREA_NULL}) {
        EXPECT_EQ(ver_get_inh_hlinks(h, t.mainv[4], 0, 0, 0, 1, bad, &all, &n), TBS_ST_EINVAL);
        EXPECT_NE(error_log().find("Invalid input arguments to \"ver_get_inh_hlinks\"."),
                  std::string::npos);
    }
    // The trace lists each item.
    imsg_set_trace_verbosity(2);
    imsg_set_trace_subsys(VER_INH_HLINKS_SUBSYS);
    // Capturing starts after the trace is switched on and before the call, so the text read back
    // is that of this one call.
    capture();
    ASSERT_EQ(ver_get_inh_hlinks(h, t.mainv[4], 0, 0, 0, 1, area, &all, &n), 0);
    const std::string out = captured();
    EXPECT_NE(out.find("ver=" + std::to_string(t.mainv[4]) + ", anc_ver=0\n"), std::string::npos);
    EXPECT_NE(out.find("  inh hlinkh=" + std::to_string(l.a1) + " on ver=" +
                       std::to_string(t.mainv[1]) + "\n"),
              std::string::npos);
    expect_clean();
    // The arrays returned above were allocated in this area and go with it, so they are not freed
    // one by one and must not be used after this.
    stg_delete_area(&area);
}

// The keys are chosen to catch shortcuts: in 32 bits 0x7fffffff minus -5 overflows, so comparing
// by subtraction would get the sign wrong, and an unsigned comparison would put -5 last. It needs
// no qib and so is a plain TEST.
TEST(VerCmpInhHlinks, OrdersBySignedKey) {
    const qib_inh_hlink_t lo{1, 0, 0, -5}, mid{2, 0, 0, 0}, hi{3, 0, 0, 0x7fffffff};
    EXPECT_EQ(ver_cmp_inh_hlinks(&lo, &mid), -1);
    EXPECT_EQ(ver_cmp_inh_hlinks(&hi, &lo), 1);
    EXPECT_EQ(ver_cmp_inh_hlinks(&mid, &mid), 0);
}

TEST_P(VerCursors, EachInterestBit) {
    const tree t = qib_build::standard_tree(b());
    const tbs_dbid_t hla = b().type(16, "A");
    const tbs_dbid_t other = b().element(t.main_t, 5, "other");
    // mainv[4]: only an arriving hyperlink; mainv[3]: a sub-branch and a
    // label; devv[0]: an attribute; fixv: a task.
    b().hyperlink(hla, other, t.mainv[4], qib_oid);
    const tbs_dbid_t at = b().attr_type("AT");
    b().attr(t.devv[0], at, 7);
    open_handle();
    tasks(t.fixv, {"T-1"}, nullptr);
    struct row {
        tbs_dbid_t ver;
        std::uint32_t asked, want;
    };
    // Below feature level 7 the task associated above is not reported, so the same rows then
    // expect 0 for it.
    const std::uint32_t task_bit = fl() >= 7 ? VER_INTEREST_TASKS : 0;
    // Each row gives a version, the bits asked for and the bits expected back. 0x1f asks for all
    // five; 0x1e leaves out the lowest, the hyperlink bit, so /main/4 goes from interesting to 0.
    // /main/3 has two reasons but reports just the label when only that is asked for.
    const std::vector<row> rows = {
        {t.mainv[4], 0x1f, VER_INTEREST_HLINKS},
        {t.mainv[4], 0x1e, 0},
        {t.mainv[3], 0x1f, VER_INTEREST_LABELS | VER_INTEREST_SUB_BRANCHES},
        {t.mainv[3], VER_INTEREST_LABELS, VER_INTEREST_LABELS},
        {t.devv[0], 0x1f, VER_INTEREST_ATTRS},
        {t.fixv, 0x1f, task_bit},
        {t.fixv, VER_INTEREST_TASKS, task_bit},
        {t.mainv[0], 0x1f, 0},
        {t.mainv[3], 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.ver << " asked " << r.asked);
        // A preset with many bits set, so that an expected 0 must come from the call.
        std::uint32_t bits = 0xdead;
        ASSERT_EQ(ver_is_interesting(h, r.ver, r.asked, &bits), 0);
        EXPECT_EQ(bits, r.want);
        expect_clean();
    }
}

TEST_P(VerCursors, VersionsAndTasksOfTasks) {
    const tree t = qib_build::standard_tree(b());
    open_handle();
    std::vector<tbs_dbid_t> ids;
    // T-1 ends up on three versions and T-2 on this one alone, so a lookup by either task has a
    // distinct answer. ids holds T-1 first, then T-2.
    tasks(t.mainv[1], {"T-1", "T-2"}, &ids);
    tasks(t.mainv[2], {"T-1"}, nullptr);
    tasks(t.devv[1], {"T-1"}, nullptr);
    int calls = 0;
    // Makes a scan of a task's versions by name or by dbid; the one not used is passed as null.
    const auto by_name = [&](const char* name, const tbs_dbid_t* id) {
        return [&, name, id](qib_cursor_h_t* c, int m, tbs_dbid_t* o, int* n) {
            return ver_task_get_vers(h, name, id, c, m, o, n);
        };
    };
    std::vector<tbs_dbid_t> got = drain(2, &calls, by_name("T-1", nullptr));
    expect_clean();
    // Below feature level 7 both directions succeed and find nothing, in a single call with the
    // cursor left null. The rest of the test needs stored tasks, so it stops here.
    if (fl() < 7) {
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(calls, 1);
        tbs_dbid_t out[4];
        int n = -1;
        qib_cursor_h_t c = nullptr;
        ASSERT_EQ(ver_get_tasks(h, t.mainv[1], &c, 4, out, &n), 0);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(n, 0);
        expect_clean();
        return;
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<tbs_dbid_t>{t.mainv[1], t.mainv[2], t.devv[1]}));
    // By dbid, the name not given.
    ASSERT_EQ(ids.size(), 2u);
    // ids[1] is T-2, found on /main/1 alone. This relies on ids still being in the order the names
    // were given, so it must stay ahead of the sort below.
    EXPECT_EQ(drain(4, &calls, by_name(nullptr, &ids[1])), (std::vector<tbs_dbid_t>{t.mainv[1]}));
    expect_clean();
    // The tasks of a version.
    got = drain(1, &calls, [&](qib_cursor_h_t* c, int m, tbs_dbid_t* o, int* n) {
        return ver_get_tasks(h, t.mainv[1], c, m, o, n);
    });
    std::sort(got.begin(), got.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(got, ids);
    EXPECT_EQ(ver_free_tasks(h, static_cast<int>(got.size()), got.data()), 0);
    expect_clean();
}

TEST_P(VerCursors, WorkOfViews) {
    const tree t = qib_build::standard_tree(b());
    // The first argument is the number the view's uuid is made from; the same numbers are used
    // with uuid_n below to ask for these views.
    const tbs_dbid_t busy = b().view(0x651, "vhost", "/views/busy"), idle = b().view(0x652, "vhost", "/views/idle");
    const tbs_dbid_t alice = b().object(32, "alice");
    // A view keeps one association of each kind: an activity and a stream,
    // which exist from feature level 7 on.
    const bool has_work = fl() >= 7;
    // The associations' well-known users.
    b().well_known(59, b().object(32, "actuser"));
    b().well_known(60, b().object(32, "streamuser"));
    if (has_work)
        for (qib_mtype_t kind : {38, 39}) {
            const tbs_dbid_t target = b().object(kind, "w" + std::to_string(kind));
            tbs_dbid_t e = 0;
            // Each association is made in its own update, for the same user and the same view.
            ASSERT_EQ(q->update([&](auto) {
                          return db_work_create_entry(q->h, target, alice, busy, &e);
                      }),
                      DB_OK);
        }
    (void)t;
    (void)idle;
    open_handle();
    // The third uuid belongs to no view in the qib. Asking about it is not an error and answers 0,
    // just as for the idle view.
    const tbs_uuid_t busy_u = map_test::uuid_n(0x651), idle_u = map_test::uuid_n(0x652),
                     none_u = map_test::uuid_n(0x653);
    struct row {
        const tbs_uuid_t* view;
        tbs_boolean_t want;
    };
    for (const row& r : {row{&busy_u, has_work ? 1 : 0}, row{&idle_u, 0}, row{&none_u, 0}}) {
        tbs_boolean_t flag = 7;
        ASSERT_EQ(work_view_has_work(h, r.view, &flag), 0);
        EXPECT_EQ(flag, r.want);
        expect_clean();
    }
    tbs_boolean_t flag = 7;
    // Both the view and the place for the answer are required; a null for either is refused.
    EXPECT_EQ(work_view_has_work(h, nullptr, &flag), TBS_ST_EINVAL);
    EXPECT_EQ(work_view_has_work(h, &busy_u, nullptr), TBS_ST_EINVAL);
    // The view's work items, once each.
    std::vector<qib_work_item_t> items;
    qib_cursor_h_t c = nullptr;
    int calls = 0;
    do {
        // Room for one item a call, so the second association can be reached only by carrying the
        // cursor over to another call.
        qib_work_item_t out[1];
        int n = -1;
        ASSERT_EQ(work_next_view_items(h, 0, &busy_u, &c, 1, out, &n), 0);
        ++calls;
        if (c != nullptr) items.insert(items.end(), out, out + n);
    } while (c != nullptr && calls < 100);
    EXPECT_EQ(items.size(), has_work ? 2u : 0u);
    // Each item carries the uuid of the view the work belongs to, so both items hold the same one.
    for (const auto& i : items) EXPECT_EQ(std::memcmp(&i.uuid, &busy_u, sizeof busy_u), 0);
    expect_clean();
}

// Runs every TEST_P of this class once per level in the list; the tests read the current one
// through fl() where the expected result depends on it.
INSTANTIATE_TEST_SUITE_P(Levels, VerCursors, qib_build::levels, ob_test::level_name);

}  // namespace
BROKER_ENV_MAIN()
