// The public calls on activity types and activities, on real databases:
// the schema-80 view of the jov objects through the calls (information per
// kind and mask, moves, counts, timelines, the listings and what they
// refuse) and the schema-54 activity records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <tuple>
#include <functional>
#include <string>
#include <vector>

#include "calls_fixture.h"
#include "db/db_activity.h"
#include "db/db_jov.h"

namespace {

using testing::HasSubstr;
using V = std::vector<tbs_dbid_t>;

// Selects fields of an activity: on a read the bits say what is filled in, on a write what is
// stored, while fields with a clear bit stay as they were, internal folders apart. DTSM and CSET
// ask for the two values that db_activity_get_info returns beside the record. The tests read
// through fetch(), which copies and frees in one step, and list through children() and entries().
// Before a call that must be refused they commit, since the transaction is aborted afterwards and
// would take the set-up with it.
constexpr std::uint32_t NAME = 0x1, ROLE = 0x4, USERS = 0x8, TEXT1 = 0x80, PARENT = 0x40000,
                        STATE = 0x100000, FLAGS = 0x200000, DTSM = 0x400000, CSET = 0x800000;

// Common ground for both schemas: helpers that turn the calls' C-style outputs into values a test
// can compare and need not free.
class ActivityCalls : public calls_test::calls {
protected:
    // What a fetch handed back, texts copied ("-" for null).
    struct got_info {
        int result = -1;
        std::string name = "-", text1 = "-";
        tbs_dbid_t parent = 0, role = 0, state = 0;
        V users;
        qib_activity_info_flag_t flags = 0;
        // Neither -7 nor 0xdead is a value the tests store, so finding one afterwards shows that
        // the call left that output alone.
        std::int32_t dtsm = -7;
        std::uint32_t cset = 0xdead;
    };
    // Reads an activity under the mask and returns copies. The record starts zeroed, so a field
    // that was not filled in shows as "-", 0 or an empty list. It does not assert the result,
    // which lets tests use it for refused and missing dbids too.
    got_info fetch(tbs_dbid_t a, std::uint32_t mask) {
        got_info g;
        qib_activity_info_t i{};
        g.result = db_activity_get_info(q.h, a, mask, &i, &g.dtsm, &g.cset);
        if (i.name) g.name = i.name;
        if (i.text1) g.text1 = i.text1;
        // The record's numbered fields get their roles here: dbid1 is the parent, dbid3 the role
        // and dbid4 the state.
        g.parent = i.dbid1;
        g.role = i.dbid3;
        g.state = i.dbid4;
        if (i.dbids) g.users.assign(i.dbids, i.dbids + i.n);
        g.flags = i.flags;
        // Has to come after the copies, since it releases the texts and the user list. It runs
        // after a failed read as well and must then cope with the zeroed record.
        EXPECT_EQ(db_activity_free_info(q.h, &i), DB_OK);
        EXPECT_EQ(i.dbids, nullptr);
        return g;
    }
    // Collects the whole listing below a node in the order the call gives it. The batch size is a
    // parameter so that a test can make the listing resume in different places.
    V children(tbs_dbid_t node, int batch) {
        return scan(batch, [&](std::uint32_t* t, int b, tbs_dbid_t* out, int* n) {
            return db_activity_next_sub_activities(q.h, node, t, b, out, n);
        });
    }
    // Lists by kind and container with the other selectors left at 0; tests of those selectors
    // make the call themselves.
    V entries(tbs_dbid_t kind, tbs_dbid_t container, int batch = 2) {
        return scan(batch, [&](std::uint32_t* t, int b, tbs_dbid_t* out, int* n) {
            return db_activity_next_entries(q.h, 0, 0, 0, 0, kind, container, 0, t, b, out, n);
        });
    }
};

// Builds one tree of jov objects that the schema 80 tests share, with each internal folder
// present, so that a test adds only what it needs beyond that.
class Activity80 : public ActivityCalls {
protected:
    // root activity R, component folder K; folder F > project P > stream S
    // (its three internal folders, activity A, timeline T) > child C.
    tbs_dbid_t root{}, comps{}, f{}, p{}, s{}, c{}, sf{}, af{}, tf{}, a{}, t{};
    // The number in a name is the index the object is registered under. The expected values rely
    // on them: 33 as a parent, 43 as the role, 48 as the state, 59 and 60 as users, and 64 and 65
    // as what the root activity lists.
    tbs_dbid_t wk33{}, wk43{}, wk48{}, wk59{}, wk60{}, wk64{}, wk65{};

    // Creates the object before registering it, so that the index refers to an object that exists.
    tbs_dbid_t wk(int index, qib_mtype_t m) {
        const tbs_dbid_t d = make(m, ("wk" + std::to_string(index)).c_str());
        EXPECT_EQ(db_set_wk_obj(q.h, index, d), DB_OK);
        return d;
    }
    // Parents are made before children, because each information record names its parent by dbid.
    void SetUp() override {
        begin();
        root = make(QIB_MTYPE_JOV_LEGACY_OBJ);
        comps = make(QIB_MTYPE_JOV_LEGACY_OBJ);
        f = make(QIB_MTYPE_JOV_FOLDER);
        p = make(QIB_MTYPE_JOV_PROJECT);
        const qib_jov_project_info_t pi{f, 0, 0};
        ASSERT_EQ(db_jov_project_set_info(q.h, p, &pi), DB_OK);
        s = make(QIB_MTYPE_JOV_STREAM);
        qib_jov_stream_info_t si{const_cast<char*>("integration"), p, 0, 0};
        ASSERT_EQ(db_jov_stream_set_info(q.h, s, &si), DB_OK);
        c = make(QIB_MTYPE_JOV_STREAM);
        // The second field is the parent: project p for stream s, but stream s for the child. Read
        // as an activity, the child still reports p as its parent.
        qib_jov_stream_info_t ci{nullptr, s, 0, 0};
        ASSERT_EQ(db_jov_stream_set_info(q.h, c, &ci), DB_OK);
        sf = make(QIB_MTYPE_JOV_LEGACY_OBJ);
        af = make(QIB_MTYPE_JOV_LEGACY_OBJ);
        tf = make(QIB_MTYPE_JOV_LEGACY_OBJ);
        // The folders go in as activity, stream, timeline, whereas the listing of a stream gives
        // stream, activity, timeline. All three are plain legacy objects, so nothing but this
        // order tells them apart.
        ASSERT_EQ(db_jov_stream_set_legacy_info(q.h, s, af, sf, tf), DB_OK);
        a = make(QIB_MTYPE_JOV_ACTIVITY, "act");
        const qib_jov_activity_info_t ai{const_cast<char*>("fix"), s, 0, 0};
        ASSERT_EQ(db_jov_activity_set_info(q.h, a, &ai), DB_OK);
        t = make(QIB_MTYPE_JOV_TIMELINE);
        const qib_jov_timeline_info_t ti{s};
        ASSERT_EQ(db_jov_timeline_set_info(q.h, t, &ti), DB_OK);
        wk33 = wk(33, QIB_MTYPE_STATE);
        wk43 = wk(43, QIB_MTYPE_ROLE);
        wk48 = wk(48, QIB_MTYPE_STATE);
        wk59 = wk(59, QIB_MTYPE_USER);
        wk60 = wk(60, QIB_MTYPE_USER);
        wk64 = wk(64, QIB_MTYPE_JOV_FOLDER);
        wk65 = wk(65, QIB_MTYPE_JOV_FOLDER);
        // Stores the tree, so that a test which aborts after a refused call does not lose it; each
        // test then starts in the transaction opened next.
        commit();
        begin();
    }
    void TearDown() override {
        // Tests may end with or without an open transaction; one still open is committed so that
        // the check sees the test's changes.
        if (q.h->trans_kind != DB_TK_NONE) commit();
        q.check();
    }
};

// Goes through the object kinds as rows. What an activity record holds but a jov object has no
// field for is answered with values fixed per kind.
TEST_P(Activity80, InformationPerKindAndMask) {
    const tbs_dbid_t comp = make(QIB_MTYPE_JOV_COMPONENT);
    struct row {
        const char* what;
        tbs_dbid_t dbid;
        std::uint32_t mask;
        std::string name, text1;
        tbs_dbid_t parent;
        qib_activity_info_flag_t flags;
        tbs_dbid_t users;
    };
    // Leaves out ROLE, STATE, DTSM and CSET, which is why the loop can expect the last two outputs
    // to be untouched in each row.
    const std::uint32_t most = NAME | TEXT1 | PARENT | FLAGS | USERS;
    for (const row& r : {
             // Folder f was given no parent, yet it answers a fixed name and well-known object 33.
             // Its flags and users are 0 because this row does not ask for them.
             row{"root folder", f, NAME | PARENT, "Root folder", "-", wk33, 0, 0},
             row{"stream name in the second text", s, NAME | TEXT1, "-", "integration", 0, 0, 0},
             row{"stream", s, most, "-", "integration", p, 0x12, wk60},
             row{"child stream", c, most, "-", "-", p, 0x12, wk60},
             row{"project", p, most, "-", "-", f, 0x02, wk59},
             row{"component", comp, most, "-", "-", 0, 0x18, wk59},
             row{"jov activity", a, most, "fix", "-", af, 0, wk59},
             row{"timeline", t, most, "-", "-", tf, 0x18, wk59},
             row{"activity folder", af, most, "Activity Folder", "-", s, 0x02, wk59},
             row{"stream folder", sf, most, "Stream Folder", "-", s, 0x02, wk59},
             row{"component folder", comps, NAME, "Component folder", "-", wk33, 0, 0},
             row{"root activity", root, NAME, "Root activity", "-", 0, 0, 0},
         }) {
        SCOPED_TRACE(r.what);
        const got_info g = fetch(r.dbid, r.mask);
        ASSERT_EQ(g.result, DB_OK);
        EXPECT_EQ(g.name, r.name);
        EXPECT_EQ(g.text1, r.text1);
        EXPECT_EQ(g.parent, r.parent);
        EXPECT_EQ(g.flags, r.flags);
        // A row names at most one user: 0 stands for an empty list, any other dbid for a list of
        // exactly that one.
        EXPECT_EQ(g.users, r.users ? V{r.users} : V{});
        EXPECT_EQ(g.dtsm, -7);       // not asked for
        EXPECT_EQ(g.cset, 0xdeadu);  // not asked for
    }
    // The fixed role and state; the time stamp is 0; the change-set count
    // only for a jov activity.
    const got_info st = fetch(s, ROLE | STATE | DTSM | CSET);
    EXPECT_EQ(st.role, wk43);
    EXPECT_EQ(st.state, wk48);
    EXPECT_EQ(st.dtsm, 0);
    // The count was asked for this time and is still not written: a stream leaves the output alone
    // rather than setting it to 0.
    EXPECT_EQ(st.cset, 0xdeadu);
    ASSERT_EQ(db_jov_activity_cset_set_count(q.h, a, 4), DB_OK);
    EXPECT_EQ(fetch(a, CSET).cset, 4u);
    // A baseline is no activity; a missing dbid is an input dbid.
    const tbs_dbid_t base = make(QIB_MTYPE_JOV_BASELINE);
    // Keeps the baseline and the count of 4 beyond the abort that follows the refused read.
    commit();
    begin();
    EXPECT_THAT(fails([&] { return fetch(base, NAME).result; }), HasSubstr("Invalid RPC"));
    db_abort_trans(q.h);
    begin();
    EXPECT_EQ(fetch(987654, NAME).result, DB_NO_SUCH_DBID);
}

// Writes through the activity record and then reads back, partly through the jov calls, to show
// that the underlying objects really changed.
TEST_P(Activity80, WritesMoveByFoldersAndKeepWhatTheyDoNotName) {
    // A jov activity given another stream's Activity Folder moves there.
    const tbs_dbid_t s2 = make(QIB_MTYPE_JOV_STREAM);
    qib_jov_stream_info_t si{nullptr, p, 0, 0};
    ASSERT_EQ(db_jov_stream_set_info(q.h, s2, &si), DB_OK);
    const tbs_dbid_t af2 = make(QIB_MTYPE_JOV_LEGACY_OBJ);
    qib_activity_info_t as_folder{};
    as_folder.name = const_cast<char*>("Activity Folder");
    as_folder.dbid1 = s2;
    // The mask is 0, yet name and parent both count: for an internal folder the name says which of
    // the stream's folders it becomes, and dbid1 names the stream.
    ASSERT_EQ(db_activity_set_info(q.h, af2, 0, &as_folder), DB_OK);
    EXPECT_EQ(fetch(af2, PARENT).parent, s2);
    qib_activity_info_t move{};
    move.dbid1 = af2;
    move.name = const_cast<char*>("renamed");
    // The new parent is a folder, not a stream. The activity goes to the stream the folder belongs
    // to, s2, which the jov call below confirms. The record also carries a name, but without its
    // bit that name is ignored.
    ASSERT_EQ(db_activity_set_info(q.h, a, PARENT, &move), DB_OK);
    EXPECT_EQ(fetch(a, NAME | PARENT).parent, af2);
    EXPECT_EQ(fetch(a, NAME).name, "fix");  // the name bit was clear
    ASSERT_EQ(db_activity_set_info(q.h, a, NAME, &move), DB_OK);
    EXPECT_EQ(fetch(a, NAME).name, "renamed");
    tbs_boolean_t in = 0;
    ASSERT_EQ(db_jov_activity_is_parent_stream(q.h, s2, a, &in), DB_OK);
    EXPECT_EQ(in, 1);
    // A stream's second text is its name; "Root activity" writes nothing.
    qib_activity_info_t named{};
    named.text1 = const_cast<char*>("main");
    ASSERT_EQ(db_activity_set_info(q.h, s, TEXT1, &named), DB_OK);
    EXPECT_EQ(fetch(s, TEXT1).text1, "main");
    qib_activity_info_t root_name{};
    root_name.name = const_cast<char*>("Root activity");
    EXPECT_EQ(db_activity_set_info(q.h, root, 0xffffffu, &root_name), DB_OK);
    EXPECT_EQ(fetch(root, NAME | PARENT).parent, 0u);
    const tbs_dbid_t base = make(QIB_MTYPE_JOV_BASELINE);
    // Stores the move and the new names, because each refusal below ends in an abort; the last
    // line of the test relies on "renamed" having survived.
    commit();
    // Refused: an unknown internal-folder name, a baseline, no info; a
    // parent that is not there answers 8.
    qib_activity_info_t bad{};
    bad.name = const_cast<char*>("Cellar");
    qib_activity_info_t gone{};
    // Names no object. Given as a parent it is refused with DB_FAILED, whereas reading such a dbid
    // directly answers DB_NO_SUCH_DBID.
    gone.dbid1 = 987654;
    struct failing {
        std::function<int()> call;
        int result;
    };
    for (const failing& x : {
             failing{[&] { return db_activity_set_info(q.h, af2, 0, &bad); }, DB_FAILED},
             failing{[&] { return db_activity_set_info(q.h, base, NAME, &bad); }, DB_FAILED},
             failing{[&] { return db_activity_set_info(q.h, a, NAME, nullptr); }, DB_FAILED},
             // A parent that is no Activity Folder (here: none at all).
             failing{[&] { return db_activity_set_info(q.h, a, PARENT, &gone); }, DB_FAILED},
         }) {
        // Each refused call gets a transaction of its own, which is then aborted, so one failure
        // cannot affect the next row.
        begin();
        fails(x.call, x.result);
        db_abort_trans(q.h);
    }
    begin();
    EXPECT_EQ(fetch(a, NAME).name, "renamed");
}

TEST_P(Activity80, StampsCountsAndAncestors) {
    std::int32_t now = 12345;
    EXPECT_EQ(db_activity_touch(q.h, a, &now), DB_OK);
    EXPECT_EQ(now, 12345);  // schema 80 keeps no stamp
    EXPECT_EQ(db_activity_set_dtsm(q.h, a, 99), DB_OK);
    // The stamp of 99 was accepted with DB_OK but not kept, so the time still reads 0.
    EXPECT_EQ(fetch(a, DTSM).dtsm, 0);

    ASSERT_EQ(db_activity_cset_set_count(q.h, a, 4), DB_OK);
    std::uint32_t n = 0;
    // Adds one to the stored count and hands back the new value: 4 becomes 5.
    ASSERT_EQ(db_activity_cset_modify(q.h, a, &n), DB_OK);
    EXPECT_EQ(n, 5u);
    // Starts at 9 so that the 0 expected for a stream is seen to have been written by the call.
    n = 9;
    ASSERT_EQ(db_activity_cset_modify(q.h, s, &n), DB_OK);
    EXPECT_EQ(n, 0u);  // a stream keeps no count
    commit();
    begin();
    // The stored count is 5, and 3 lies below it: a count may not be lowered. The commit above
    // keeps the 5 through the abort.
    EXPECT_THAT(fails([&] { return db_activity_cset_set_count(q.h, a, 3); }),
                HasSubstr("Invalid RPC"));
    db_abort_trans(q.h);
    begin();
    EXPECT_EQ(fetch(a, CSET).cset, 5u);

    const tbs_dbid_t sub = make(QIB_MTYPE_JOV_FOLDER);
    const qib_jov_folder_info_t under{f};
    ASSERT_EQ(db_jov_folder_set_info(q.h, sub, &under), DB_OK);
    struct anc {
        // The starting value always differs from the wanted one, so a call that answered DB_OK
        // without writing would be caught.
        tbs_dbid_t ancestor, activity;
        tbs_boolean_t start, want;
    };
    // The kinds without an ancestry of their own answer 0.
    for (const anc& x : {anc{s, a, 7, 1}, anc{c, a, 7, 0}, anc{f, sub, 7, 1}, anc{sub, f, 7, 0},
                         anc{p, s, 7, 0}, anc{f, t, 5, 0}}) {
        tbs_boolean_t got = x.start;
        EXPECT_EQ(db_activity_is_anc_activity(q.h, x.ancestor, x.activity, &got), DB_OK);
        EXPECT_EQ(got, x.want) << x.ancestor << " over " << x.activity;
    }
    tbs_boolean_t got = 0;
    EXPECT_EQ(db_activity_is_anc_activity(q.h, s, 987654, &got), DB_NO_SUCH_DBID);
}

TEST_P(Activity80, TimelinesPerKind) {
    const tbs_dbid_t comp = make(QIB_MTYPE_JOV_COMPONENT);
    // Each entry is time, kind, dbid. The kinds are mixed on purpose: an activity and a timeline
    // take them all, while a component accepts this list no more than a bad count.
    const qib_timeline_t list[] = {{10, 1, 0}, {20, 2, 77}, {30, 3, a}};
    // Entries of kind 3 only, which a component does take.
    const qib_timeline_t kind3[] = {{40, 3, a}, {50, 3, t}};
    struct row {
        const char* what;
        tbs_dbid_t dbid;
        const qib_timeline_t* set;
        std::uint32_t n;
        std::vector<std::int32_t> times;  // read back
    };
    // The stream row expects no times: the write answers DB_OK, but the read gives a count of 0
    // and a null list.
    for (const row& r :
         {row{"jov activity", a, list, 3, {10, 20, 30}}, row{"timeline", t, list, 3, {10, 20, 30}},
          row{"component", comp, kind3, 2, {40, 50}}, row{"stream", s, list, 3, {}}}) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(db_activity_set_timeline(q.h, r.dbid, r.n, r.set), DB_OK);
        // Starts at 99 so that a count left unwritten cannot pass for an empty timeline.
        std::uint32_t n = 99;
        qib_timeline_t* got = nullptr;
        ASSERT_EQ(db_activity_get_timeline(q.h, r.dbid, &n, &got), DB_OK);
        ASSERT_EQ(n, r.times.size());
        for (std::uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(got[i].time, r.times[i]);
            EXPECT_EQ(got[i].kind, r.set[i].kind);
            EXPECT_EQ(got[i].dbid, r.set[i].dbid);
        }
        if (n == 0) {
            EXPECT_EQ(got, nullptr);
        }
        // Also called with 0 and null, for the stream, and has to answer DB_OK for that.
        EXPECT_EQ(db_activity_free_timeline(q.h, n, got), DB_OK);
    }
    // Count 0 clears; a component entry of another kind is refused.
    ASSERT_EQ(db_activity_set_timeline(q.h, a, 0, nullptr), DB_OK);
    std::uint32_t n = 9;
    qib_timeline_t* got = nullptr;
    ASSERT_EQ(db_activity_get_timeline(q.h, a, &n, &got), DB_OK);
    EXPECT_EQ(n, 0u);
    db_activity_free_timeline(q.h, n, got);
    commit();
    struct bad {
        tbs_dbid_t dbid;
        std::uint32_t n;
        const qib_timeline_t* entries;
    };
    // Three refusals: kinds 1 and 2 on a component, a count of 1 without entries, and a count of
    // 0x80000000, too large for a signed 32-bit number and far beyond the three entries behind it.
    for (const bad& x : {bad{comp, 3, list}, bad{a, 1, nullptr}, bad{a, 0x80000000u, list}}) {
        begin();
        EXPECT_THAT(fails([&] { return db_activity_set_timeline(q.h, x.dbid, x.n, x.entries); }),
                    HasSubstr("Invalid RPC"));
        db_abort_trans(q.h);
    }
    begin();
}

// Shows what each kind of node lists and in which order; unlike the listing by kind below, the
// order is compared here.
TEST_P(Activity80, SubActivitiesPerKind) {
    const tbs_dbid_t sub = make(QIB_MTYPE_JOV_FOLDER);
    const qib_jov_folder_info_t under{f};
    ASSERT_EQ(db_jov_folder_set_info(q.h, sub, &under), DB_OK);
    // A stream without a timeline folder lists its other two.
    const tbs_dbid_t s2 = make(QIB_MTYPE_JOV_STREAM);
    // Naming s as the parent makes s2 a child stream, so it turns up beside c in the stream folder
    // of s and in the list for project p.
    qib_jov_stream_info_t si{nullptr, s, 0, 0};
    ASSERT_EQ(db_jov_stream_set_info(q.h, s2, &si), DB_OK);
    const tbs_dbid_t sf2 = make(QIB_MTYPE_JOV_LEGACY_OBJ), af2 = make(QIB_MTYPE_JOV_LEGACY_OBJ);
    ASSERT_EQ(db_jov_stream_set_legacy_info(q.h, s2, af2, sf2, 0), DB_OK);
    // A batch of 1 makes the listing resume after each entry, 2 in the middle of a list of three,
    // and 5 returns each of these lists in one call. The result must not depend on it.
    for (int batch : {1, 2, 5}) {
        SCOPED_TRACE(batch);
        // Subfolders come before projects.
        EXPECT_EQ(children(f, batch), (V{sub, p}));
        EXPECT_EQ(children(s, batch), (V{sf, af, tf}));
        EXPECT_EQ(children(s2, batch), (V{sf2, af2}));
        EXPECT_EQ(children(sf, batch), (V{c, s2}));
        EXPECT_EQ(children(af, batch), V{a});
        EXPECT_EQ(children(tf, batch), V{t});
        // The root activity has no children of its own; it lists two well-known folders, 65 before
        // 64.
        EXPECT_EQ(children(root, batch), (V{wk65, wk64}));
        EXPECT_EQ(children(a, batch), V{});
    }
    // A project lists its stream's child streams, then the stream.
    EXPECT_EQ(children(p, 5), (V{c, s2, s}));
}

TEST_P(Activity80, EntriesByKindNameAndContainer) {
    // The type's name selects what is listed: activities, streams, projects or folders. The type
    // called "baseline" exists as an object, but its name selects nothing, so it is refused.
    const tbs_dbid_t k_act = make(QIB_MTYPE_ACTIVITY_TYPE, "activity"),
                     k_stream = make(QIB_MTYPE_ACTIVITY_TYPE, "stream"),
                     k_project = make(QIB_MTYPE_ACTIVITY_TYPE, "project"),
                     k_folder = make(QIB_MTYPE_ACTIVITY_TYPE, "folder"),
                     k_other = make(QIB_MTYPE_ACTIVITY_TYPE, "baseline");
    const tbs_dbid_t sub = make(QIB_MTYPE_JOV_FOLDER);
    const qib_jov_folder_info_t under{f};
    ASSERT_EQ(db_jov_folder_set_info(q.h, sub, &under), DB_OK);
    // Put into the child stream c, so that listing the activities of s shows whether the search
    // goes down the tree: both a and a2 have to appear.
    const tbs_dbid_t a2 = make(QIB_MTYPE_JOV_ACTIVITY);
    const qib_jov_activity_info_t ai{nullptr, c, 0, 0};
    ASSERT_EQ(db_jov_activity_set_info(q.h, a2, &ai), DB_OK);
    struct row {
        const char* what;
        tbs_dbid_t kind, container;
        V want;
    };
    for (const row& r :
         {row{"all activities", k_act, 0, {a, a2}},
          row{"activities of a stream tree", k_act, s, {a2, a}},
          row{"a project stands for its stream", k_act, p, {a2, a}},
          row{"all streams", k_stream, 0, {s, c}},
          row{"well-known 64 is every stream", k_stream, wk64, {s, c}},
          row{"streams of a project", k_stream, p, {s, c}}, row{"all projects", k_project, 0, {p}},
          row{"projects below a folder", k_project, f, {p}},
          row{"folders below a folder", k_folder, f, {sub}}}) {
        SCOPED_TRACE(r.what);
        // Sorted on both sides, since this test fixes which objects are listed and not their
        // order. The batch of 1 makes the call resume after each entry.
        std::vector<tbs_dbid_t> want = r.want, got = entries(r.kind, r.container, 1);
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
    }
    commit();
    // Bad selectors, an unknown kind name, a container of another kind:
    // refused as the caller's mistake, the process goes on.
    using sel = std::array<tbs_dbid_t, 6>;
    // The first four numbers are selectors, the fifth the kind, the sixth the container. Three
    // rows fill a selector with an object that is refused there, one gives no kind, one an unknown
    // kind name. The last four pair a kind with the wrong container: a folder for activities and
    // for streams, a project for projects, a stream for folders.
    for (const sel& x :
         {sel{wk48, 0, 0, 0, k_act, 0}, sel{0, 0, wk48, 0, k_act, 0}, sel{0, 0, 0, wk43, k_act, 0},
          sel{0, 0, 0, 0, 0, 0}, sel{0, 0, 0, 0, k_other, 0}, sel{0, 0, 0, 0, k_act, f},
          sel{0, 0, 0, 0, k_stream, f}, sel{0, 0, 0, 0, k_project, p},
          sel{0, 0, 0, 0, k_folder, s}}) {
        begin();
        std::uint32_t token = 0;
        tbs_dbid_t out[4];
        int n = 0;
        EXPECT_THAT(fails([&] {
                        return db_activity_next_entries(q.h, x[0], x[1], x[2], x[3], x[4], x[5], 0,
                                                        &token, 4, out, &n);
                    }),
                    HasSubstr("Invalid RPC"));
        // A refused call must not leave a scan open, so there is nothing to close before the
        // abort.
        EXPECT_EQ(token, 0u);
        db_abort_trans(q.h);
    }
    begin();
}

TEST_P(Activity80, AFlatListingWhoseLastEntryWentAnswersEightAndStaysOpen) {
    // A second activity, so that a batch of 1 leaves the listing unfinished and its token in use.
    const tbs_dbid_t a2 = make(QIB_MTYPE_JOV_ACTIVITY);
    const qib_jov_activity_info_t ai{nullptr, s, 0, 0};
    ASSERT_EQ(db_jov_activity_set_info(q.h, a2, &ai), DB_OK);
    std::uint32_t token = 0;
    tbs_dbid_t out[2];
    int n = 0;
    ASSERT_EQ(db_activity_next_sub_activities(q.h, af, &token, 1, out, &n), DB_OK);
    ASSERT_EQ(n, 1);
    ASSERT_NE(token, 0u);
    // Deletes the entry just handed out, which is the place the listing would resume from.
    ASSERT_EQ(db_obj_delete(q.h, out[0]), DB_OK);
    const std::uint32_t kept = token;
    EXPECT_EQ(db_activity_next_sub_activities(q.h, af, &token, 1, out, &n), DB_NO_SUCH_DBID);
    EXPECT_EQ(n, 0);
    // The failure does not close the scan: the token keeps its value and the caller still has to
    // close it, as the end of this test does.
    EXPECT_EQ(token, kept);
    // A batch below 1 lists nothing and keeps the token.
    EXPECT_EQ(db_activity_next_sub_activities(q.h, af, &token, 0, out, &n), DB_OK);
    EXPECT_EQ(token, kept);
    EXPECT_EQ(db_cursor_close(q.h, &token), DB_OK);
}

// ---- Activity types, both schemas ----------------------------------------------------------

TEST_P(ActivityCalls, ActivityTypesRoundTrip) {
    begin();
    const tbs_dbid_t type = make(QIB_MTYPE_ACTIVITY_TYPE, "bug");
    // Has to be an existing object, because the setting's dbid is looked up when it is stored.
    const tbs_dbid_t ref = mk_elem();
    qib_actype_info_t in{3, const_cast<char*>("BUG-%d"), 41, ref, const_cast<char*>("note")};
    ASSERT_EQ(db_actype_set_info(q.h, type, &in), DB_OK);
    // Commits before reading, so that the values come from what was stored and not from an
    // unfinished transaction.
    commit();
    begin();
    qib_actype_info_t out{};
    ASSERT_EQ(db_actype_get_info(q.h, type, &out), DB_OK);
    EXPECT_EQ(out.rule, 3);
    EXPECT_STREQ(out.text, "BUG-%d");
    EXPECT_EQ(out.seq, 41u);
    EXPECT_EQ(out.dbid, ref);
    EXPECT_STREQ(out.text2, "note");
    EXPECT_EQ(db_actype_free_info(q.h, &out), DB_OK);
    qib_actype_info_t none{0, nullptr, 0, 0, nullptr};
    // A write replaces the whole setting: null texts and a dbid of 0 clear what was there, as the
    // next read shows.
    ASSERT_EQ(db_actype_set_info(q.h, type, &none), DB_OK);
    ASSERT_EQ(db_actype_get_info(q.h, type, &out), DB_OK);
    EXPECT_EQ(out.text, nullptr);
    EXPECT_EQ(out.dbid, 0u);
    db_actype_free_info(q.h, &out);
    // The type and the object the setting names are input dbids.
    EXPECT_EQ(db_actype_get_info(q.h, 987654, &out), DB_NO_SUCH_DBID);
    // The type itself exists here; it is the object named inside the setting that is missing, and
    // that gives the same answer.
    qib_actype_info_t dangling{0, nullptr, 0, 987654, nullptr};
    EXPECT_EQ(db_actype_set_info(q.h, type, &dangling), DB_NO_SUCH_DBID);
    commit();
    q.check();
}

// ---- Schema 54 activities ------------------------------------------------------------------

class Activity54 : public ActivityCalls {};

// With schema 54 an activity is a record of its own, so stamps, flags and user lists that schema
// 80 answers with fixed values are really stored. The steps build on one another: the stamps set
// here decide the order listed later.
TEST_P(Activity54, RecordsStampsCountsAndListings) {
    begin();
    const tbs_dbid_t top = make(QIB_MTYPE_CG_ACTIVITY, "top"), mid = make(QIB_MTYPE_CG_ACTIVITY),
                     leaf = make(QIB_MTYPE_CG_ACTIVITY);
    const tbs_dbid_t u1 = make(QIB_MTYPE_USER, "u1"), u2 = make(QIB_MTYPE_USER, "u2");
    // Links the chain top, mid, leaf by writing only the parent of each child.
    for (auto [child, parent] : {std::pair{mid, top}, std::pair{leaf, mid}}) {
        qib_activity_info_t i{};
        i.dbid1 = parent;
        ASSERT_EQ(db_activity_set_info(q.h, child, PARENT, &i), DB_OK);
    }
    // Given against the order of creation, so that the read below shows the list keeps the
    // caller's order.
    tbs_dbid_t users[] = {u2, u1};
    qib_activity_info_t named{};
    named.name = const_cast<char*>("leaf");
    named.n = 2;
    named.dbids = users;
    named.flags = 0x4;
    ASSERT_EQ(db_activity_set_info(q.h, leaf, NAME | USERS | FLAGS, &named), DB_OK);
    const got_info g = fetch(leaf, NAME | USERS | PARENT | FLAGS);
    EXPECT_EQ(g.name, "leaf");
    EXPECT_EQ(g.parent, mid);
    EXPECT_EQ(g.users, (V{u2, u1}));
    EXPECT_EQ(g.flags, 0x4u);

    // Stamps: touch hands back now and stores it; set_dtsm stores the time.
    const std::int32_t before = static_cast<std::int32_t>(std::time(nullptr));
    std::int32_t now = 0;
    ASSERT_EQ(db_activity_touch(q.h, mid, &now), DB_OK);
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 5);
    EXPECT_EQ(fetch(mid, DTSM).dtsm, now);
    // Gives top 100 and leaf 200, while mid holds the current time. The ordered listing below
    // depends on these three.
    ASSERT_EQ(db_activity_set_dtsm(q.h, top, 100), DB_OK);
    ASSERT_EQ(db_activity_set_dtsm(q.h, leaf, 200), DB_OK);
    EXPECT_EQ(fetch(top, DTSM).dtsm, 100);

    std::uint32_t n = 0;
    ASSERT_EQ(db_activity_cset_set_count(q.h, leaf, 4), DB_OK);
    ASSERT_EQ(db_activity_cset_modify(q.h, leaf, &n), DB_OK);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(fetch(leaf, CSET).cset, 5u);

    struct anc {
        tbs_dbid_t ancestor, activity;
        tbs_boolean_t want;
    };
    // The first row shows that an activity counts as its own ancestor. The third needs two steps,
    // from leaf over mid to top.
    for (const anc& x :
         {anc{leaf, leaf, 1}, anc{mid, leaf, 1}, anc{top, leaf, 1}, anc{leaf, top, 0}}) {
        tbs_boolean_t got = 7;
        EXPECT_EQ(db_activity_is_anc_activity(q.h, x.ancestor, x.activity, &got), DB_OK);
        EXPECT_EQ(got, x.want) << x.ancestor << " over " << x.activity;
    }
    // An isolated activity on the way ends the walk of the public test.
    qib_activity_info_t isolated{};
    isolated.flags = 0x10;
    // Writes only the flags, so mid keeps its parent. The walk from leaf now stops at mid and
    // never reaches top, and the answer turns from 1 to 0. Listing the children of top is not
    // affected and still gives mid.
    ASSERT_EQ(db_activity_set_info(q.h, mid, FLAGS, &isolated), DB_OK);
    tbs_boolean_t got = 7;
    EXPECT_EQ(db_activity_is_anc_activity(q.h, top, leaf, &got), DB_OK);
    EXPECT_EQ(got, 0);

    EXPECT_EQ(children(top, 1), V{mid});
    EXPECT_EQ(children(mid, 3), V{leaf});
    EXPECT_EQ(children(leaf, 3), V{});
    // Lists by stamp, one entry per call; the first argument turns the order round and the second
    // is the time to start after.
    const auto order = [&](std::int32_t reverse, std::int32_t after) {
        return scan(1, [&](std::uint32_t* t, int b, tbs_dbid_t* out, int* cnt) {
            return db_next_order_activities(q.h, reverse, after, 0, 0, 0, 0, 0, 0, 0, t, b, out,
                                            cnt);
        });
    };
    EXPECT_EQ(order(0, 0), (V{top, leaf, mid}));
    // Newest first. The bound is exclusive: top, with a stamp of exactly 100, is left out.
    EXPECT_EQ(order(1, 100), (V{mid, leaf}));
    // Entries with the user filter: the activities that list the user.
    EXPECT_EQ(scan(4,
                   [&](std::uint32_t* t, int b, tbs_dbid_t* out, int* cnt) {
                       // The second selector takes a user here; leaf alone was given users, so it
                       // alone is listed.
                       return db_activity_next_entries(q.h, 0, u1, 0, 0, 0, 0, 0, t, b, out, cnt);
                   }),
              V{leaf});

    const qib_timeline_t tl[] = {{1, 3, top}, {2, 1, 0}};
    ASSERT_EQ(db_activity_set_timeline(q.h, leaf, 2, tl), DB_OK);
    std::uint32_t tn = 0;
    qib_timeline_t* tg = nullptr;
    ASSERT_EQ(db_activity_get_timeline(q.h, leaf, &tn, &tg), DB_OK);
    ASSERT_EQ(tn, 2u);
    EXPECT_EQ(tg[0].dbid, top);
    EXPECT_EQ(tg[1].time, 2);
    db_activity_free_timeline(q.h, tn, tg);
    commit();
    // Below the stored count: refused and kept.
    begin();
    // The count stands at 5 after the modify call, so 1 is refused, the same rule as in schema 80.
    EXPECT_THAT(fails([&] { return db_activity_cset_set_count(q.h, leaf, 1); }),
                HasSubstr("Invalid RPC"));
    db_abort_trans(q.h);
    begin();
    EXPECT_EQ(fetch(leaf, CSET).cset, 5u);
    commit();
    q.check();
}

// Each fixture is tied to the schema whose objects it builds, since the two store activities
// differently.
INSTANTIATE_TEST_SUITE_P(Schema80, Activity80, ::testing::Values(DB_SCHEMA_80),
                         vt_test::schema_name);
INSTANTIATE_TEST_SUITE_P(Schema54, Activity54, ::testing::Values(DB_SCHEMA_54),
                         vt_test::schema_name);
// The base fixture runs on the shared list of schemas; its own test is the activity type round
// trip, which builds no activities.
INSTANTIATE_TEST_SUITE_P(Schemas, ActivityCalls, vt_test::schemas, vt_test::schema_name);

}  // namespace
