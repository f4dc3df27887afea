// Work entries: the schema-80 entries served from the view associations
// (create, get, delete and every row of the listing's table, with the entry
// a view-only listing owes and the views that have an activity entry alone)
// and the schema-54 work records (references, the key orders, the per-call
// bounds, the filters of the first call).
#include "activities/work/work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>

#include "cm_fixture.h"

namespace {

using cm_test::CmTest;
using cm_test::V;
using triple = std::tuple<tbs_dbid_t, tbs_dbid_t, tbs_dbid_t>;

// Checks the work entry calls on two schemas through two shared helpers: a listing run to its end
// and a listing that must be refused. The schema-80 fixture sets associations on views and keeps
// their identifiers, which are then the expected entries; the schema-54 tests create records
// through the work calls themselves. Besides returned identifiers, the tests watch side effects:
// view references, user counts, record counts and the database check. Listings share one cursor
// protocol: a null cursor starts one, a cursor left set asks for another call, and null afterwards
// means the end.
class Work : public CmTest {
protected:
    // Joins the batches of one listing, asked for n entries at a time, in the order they come.
    // When batches is given it receives the count of each call, zeros included, so a test can also
    // see how the work was split.
    V next(tbs_dbid_t t, tbs_dbid_t u, tbs_dbid_t v, int n, std::vector<int>* batches = nullptr) {
        V got;
        EXPECT_EQ(q.read([&](auto s) {
            got = all(
                n,
                [&](db_cursor** c, int k, tbs_dbid_t* out, int* cnt) {
                    db__work_next_entries<decltype(s)>(q.h, t, u, v, c, k, out, cnt);
                },
                batches);
        }),
                  DB_OK);
        return got;
    }
    // A listing whose first call is refused.
    void refused_next(tbs_dbid_t t, tbs_dbid_t u, tbs_dbid_t v) {
        const std::string printed = failing([&](auto s) {
            tbs_dbid_t out[4];
            int count = -1;
            db_cursor* c = nullptr;
            db__work_next_entries<decltype(s)>(q.h, t, u, v, &c, 4, out, &count);
        });
        // The text is compared as well as the failure itself, since an engine error of another
        // kind would also end the call but print something else.
        EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos)
            << t << "," << u << "," << v << ": " << printed;
    }
};

// ---- Schema 80 --------------------------------------------------------------------------------------

class Work80 : public Work {
protected:
    void SetUp() override {
        Work::SetUp();
        bind_users();
        // Holds no entry, so a listing or create that names this user shows whether the user
        // argument is looked at.
        other_user = create(9000, QIB_MTYPE_USER, "someone");
        a1 = create(101, 38, "a1");
        a2 = create(102, 38, "a2");
        s1 = create(201, 39, "s1");
        s2 = create(202, 39, "s2");
        v1 = view(1);
        v2 = view(2);
        v3 = view(3);
        v4 = view(4);
        v5 = view(5);
        // Set in this order, so the identifiers grow in it.
        txn([&](auto s) {
            using S = decltype(s);
            // v1 gets its stream before its activity and v4 the other way round, so s_v1 < a_v1
            // but a_v4 < s_v4. An expected order that puts the activity entry first for both views
            // cannot come from plain identifier order.
            db__jov_view_set_stream<S>(q.h, v1, s1);
            db__jov_view_set_activity<S>(q.h, v1, a1);
            db__jov_view_set_stream<S>(q.h, v2, s1);
            db__jov_view_set_activity<S>(q.h, v3, a2);  // an activity entry alone
            db__jov_view_set_activity<S>(q.h, v4, a1);
            db__jov_view_set_stream<S>(q.h, v4, s2);
        });
        // The setters are called without an output for the new identifier, so the identifiers are
        // read back from the views once the associations exist.
        a_v1 = fields(v1).activity_id;
        s_v1 = fields(v1).stream_id;
        s_v2 = fields(v2).stream_id;
        a_v3 = fields(v3).activity_id;
        a_v4 = fields(v4).activity_id;
        s_v4 = fields(v4).stream_id;
    }
    tbs_dbid_t other_user = 0, a1 = 0, a2 = 0, s1 = 0, s2 = 0;
    // v5 gets no association in SetUp: its listing is empty, and the create test can fill both of
    // its kinds from nothing.
    tbs_dbid_t v1 = 0, v2 = 0, v3 = 0, v4 = 0, v5 = 0;
    // An a_ value is the identifier of that view's activity association, an s_ value that of its
    // stream association. The listings give the first kind under wk59 and the second under wk60.
    tbs_dbid_t a_v1 = 0, s_v1 = 0, s_v2 = 0, a_v3 = 0, a_v4 = 0, s_v4 = 0;
};
// The suite has a single schema because the expected results differ: a task with a user but no
// view is refused here, while the schema-54 listing accepts it.
INSTANTIATE_TEST_SUITE_P(Schema80, Work80, ::testing::Values(DB_SCHEMA_80), obj_test::schema_name);

TEST_P(Work80, EveryRowOfTheListingTable) {
    const tbs_dbid_t component = create(301, 35, "c"), folder = create(302, 36, "f");
    const tbs_dbid_t project = create(303, 37, "p"), timeline = create(304, 40, "t");
    const tbs_dbid_t legacy = create(305, 42, "l");
    // These two checks keep the first row below meaningful. If a_v1 came before s_v1, or a_v3
    // after a_v4, a listing sorted by identifier would match more of the expected order and the
    // test would prove less.
    ASSERT_LT(s_v1, a_v1);
    ASSERT_LT(a_v3, a_v4);
    // The first row follows the stream entries s_v1, s_v2, s_v4. v1 puts a_v1 before s_v1, v2 has
    // no activity entry, v4 puts a_v4 before s_v4, and a_v3 comes last because v3 has no stream
    // entry to lead to it.
    struct {
        tbs_dbid_t t, u, v;
        V want;
    } rows[] = {
        // Every entry: by stream identifier, each view's activity entry
        // first, then the views with an activity entry alone.
        {0, 0, 0, {a_v1, s_v1, s_v2, a_v4, s_v4, a_v3}},
        // A task alone.
        {a1, 0, 0, {a_v1, a_v4}},
        {a2, 0, 0, {a_v3}},
        {s1, 0, 0, {s_v1, s_v2}},
        {component, 0, 0, {}},
        {folder, 0, 0, {}},
        {project, 0, 0, {}},
        {timeline, 0, 0, {}},
        {legacy, 0, 0, {}},
        // A user alone.
        {0, wk59, 0, {a_v1, a_v3, a_v4}},
        {0, wk60, 0, {s_v1, s_v2, s_v4}},
        {0, other_user, 0, {}},
        // A stream and any user: the user is not compared.
        {s1, other_user, 0, {s_v1, s_v2}},
        // A view alone: its stream entry, then its activity entry.
        {0, 0, v1, {s_v1, a_v1}},
        {0, 0, v2, {s_v2}},
        {0, 0, v3, {a_v3}},
        {0, 0, v5, {}},
        // A task and a view: the task counts for its kind only.
        {a2, 0, v1, {a_v1}},
        {s2, 0, v2, {s_v2}},
        {a1, 0, v2, {}},
        // A user and a view.
        {0, wk59, v4, {a_v4}},
        {0, wk60, v4, {s_v4}},
        {0, wk60, v3, {}},
        // All three.
        {a1, wk59, v1, {a_v1}},
        {s1, wk60, v1, {s_v1}},
    };
    // The result must not depend on the batch size. With n=1 the two entries of v1 fall into
    // different calls, so the listing has to resume in the middle of a view; n=10 is more than any
    // row holds.
    for (const auto& r : rows)
        for (int n : {1, 2, 3, 10})
            EXPECT_EQ(next(r.t, r.u, r.v, n), r.want)
                << r.t << "," << r.u << "," << r.v << " n=" << n;
    // The combinations that cannot name an entry of the task's kind or user.
    const tbs_dbid_t baseline = create(306, 41, "b"), old_activity = create(307, 28, "old");
    // Compare these with the accepted rows: a task and a user without a view pass for s1 but not
    // for a1, and with a view the user must be the one of the task's kind, so a1 with wk60 and s1
    // with wk59 are both refused.
    const triple refused[] = {{baseline, 0, 0},   {old_activity, 0, 0}, {a1, wk59, 0},
                              {component, 0, v1}, {0, other_user, v1},  {a1, wk60, v1},
                              {s1, wk59, v1},     {component, wk59, v1}};
    for (const auto& [t, u, v] : refused) refused_next(t, u, v);
}

// Pins the number of calls as well as the entries, because a view listing can owe one more entry
// after a full batch.
TEST_P(Work80, AViewListingKeepsItsActivityEntryForTheNextCall) {
    std::vector<int> batches;
    EXPECT_EQ(next(0, 0, v1, 1, &batches), (V{s_v1, a_v1}));
    EXPECT_EQ(batches, (std::vector<int>{1, 1}));
    // A view with a stream entry alone: the next call finds nothing more.
    batches.clear();
    // After a full batch the cursor stays open even though nothing is left, so a caller must
    // accept a last call with count 0.
    EXPECT_EQ(next(0, 0, v2, 1, &batches), (V{s_v2}));
    EXPECT_EQ(batches, (std::vector<int>{1, 0}));
    // Both in one batch: the cursor closes at once.
    batches.clear();
    EXPECT_EQ(next(0, 0, v1, 2, &batches), (V{s_v1, a_v1}));
    EXPECT_EQ(batches, (std::vector<int>{2}));
}

// Sizes 1 to 7 run past the six entries: 6 is an exact fit and 7 leaves room. Repeated or lost
// entries at a batch border would change the joined list.
TEST_P(Work80, TheAllEntriesListingGivesEveryEntryOnce) {
    const V want{a_v1, s_v1, s_v2, a_v4, s_v4, a_v3};
    for (int n = 1; n <= 7; ++n) {
        std::vector<int> batches;
        EXPECT_EQ(next(0, 0, 0, n, &batches), want) << n;
        for (int b : batches) EXPECT_LE(b, n);
    }
    // Through the schema-80 scan itself, and once the activity entry of v3
    // is gone.
    txn([&](auto s) { db__jov_view_remove_activity<decltype(s)>(q.h, v3); });
    // v3 was the one view with an activity entry alone, so with it gone the listing must end after
    // the stream entries and not report a stale identifier.
    ASSERT_EQ(q.read([&](auto s) {
        EXPECT_EQ(
            all(1, [&](db_cursor** c, int k, tbs_dbid_t* out,
                       int* cnt) { jov_view_get_all_entries<decltype(s)>(q.h, c, k, out, cnt); }),
            (V{a_v1, s_v1, s_v2, a_v4, s_v4}));
    }),
              DB_OK);
}

TEST_P(Work80, CreateWritesTheNewIdentifierOrZero) {
    const int v5_refs = view_refs(v5);
    // Starts at 7 so that a zero written by the call can be told from an output left alone. The
    // second create below relies on this: its refusal is a 0 in the output, not a failed call.
    tbs_dbid_t id = 7;
    txn([&](auto s) { db__work_create_entry<decltype(s)>(q.h, a2, other_user, v5, &id); });
    EXPECT_NE(id, 0u);
    EXPECT_EQ(fields(v5).activity_id, id);
    EXPECT_EQ(fields(v5).activity, a2);
    // A new association takes one reference on its view, which deleting the entry must give back.
    EXPECT_EQ(view_refs(v5), v5_refs + 1);
    EXPECT_EQ(users()[other_user], 0);  // the user given is not kept
    // A view that has an entry of the kind keeps it.
    tbs_dbid_t again = 7;
    txn([&](auto s) { db__work_create_entry<decltype(s)>(q.h, a1, wk59, v5, &again); });
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(fields(v5).activity, a2);
    tbs_dbid_t sid = 0;
    // A view holds one entry of each kind, so the activity entry already on v5 does not stand in
    // the way of a stream entry.
    txn([&](auto s) { db__work_create_entry<decltype(s)>(q.h, s2, 0, v5, &sid); });
    EXPECT_EQ(fields(v5).stream_id, sid);
    // A task of another kind.
    const tbs_dbid_t old_activity = create(400, 28, "cg");
    // A task of kind 28 has no association to become on this schema, so the create has to fail
    // instead of writing 0.
    failing([&](auto s) {
        tbs_dbid_t x = 0;
        db__work_create_entry<decltype(s)>(q.h, old_activity, wk59, v5, &x);
    });
    EXPECT_EQ(q.check(), "");
}

// Shows that a work entry here is the association itself: get derives task, user and view from it,
// and delete clears that side of the view.
TEST_P(Work80, GetAndDeleteGoThroughTheAssociations) {
    struct {
        tbs_dbid_t id, task, user, view;
    } cases[] = {
        {a_v1, a1, wk59, v1}, {s_v1, s1, wk60, v1}, {a_v3, a2, wk59, v3}, {s_v4, s2, wk60, v4}};
    for (const auto& c : cases) {
        tbs_dbid_t t = 0, u = 0, v = 0;
        ASSERT_EQ(q.read([&](auto s) { db__work_get_entry<decltype(s)>(q.h, c.id, &t, &u, &v); }),
                  DB_OK);
        EXPECT_EQ(V({t, u, v}), V({c.task, c.user, c.view})) << c.id;
    }
    // Taken before the delete, since the check is on the difference: removing one stream entry
    // lowers the count of wk60 by one.
    const int users60 = users()[wk60];
    txn([&](auto s) { db__work_delete_entry<decltype(s)>(q.h, s_v2); });
    EXPECT_EQ(view_refs(v2), -1);  // its only reference was the stream association
    EXPECT_EQ(users()[wk60], users60 - 1);
    // v1 has both kinds. Deleting its activity entry must leave the stream in place, and the
    // listing of a1 then keeps a_v4 alone.
    txn([&](auto s) { db__work_delete_entry<decltype(s)>(q.h, a_v1); });
    EXPECT_EQ(fields(v1).activity, 0u);
    EXPECT_EQ(fields(v1).stream, s1);
    EXPECT_EQ(next(a1, 0, 0, 5), (V{a_v4}));
    EXPECT_EQ(q.check(), "");
    // An identifier that names no association is an engine failure.
    for (tbs_dbid_t bad : {s_v2, tbs_dbid_t{0}, tbs_dbid_t{0x20000fff}}) {
        const std::string printed = failing([&](auto s) {
            tbs_dbid_t t = 0, u = 0, v = 0;
            db__work_get_entry<decltype(s)>(q.h, bad, &t, &u, &v);
        });
        EXPECT_NE(printed.find("DBMS error in \"lib/db/src/activities/work/work.cpp\""),
                  std::string::npos)
            << printed;
        failing([&](auto s) { db__work_delete_entry<decltype(s)>(q.h, bad); });
    }
}

TEST_P(Work80, TheEntryLookupsOfOneViewAndOneTarget) {
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        // Starts at 9 to show that a view without an entry of the kind gets a written 0, not an
        // untouched output.
        tbs_dbid_t id = 9;
        jov_view_get_entry<S>(q.h, v3, DB_JOV_VIEW_STREAM, &id);
        EXPECT_EQ(id, 0u);
        jov_view_get_entry<S>(q.h, v3, DB_JOV_VIEW_ACTIVITY, &id);
        EXPECT_EQ(id, a_v3);
        tbs_dbid_t view = 0, task = 0;
        db_jov_view_kind kind{};
        jov_view_entry_get_info<S>(q.h, s_v4, &view, &task, &kind);
        EXPECT_EQ(V({view, task}), V({v4, s2}));
        EXPECT_EQ(kind, DB_JOV_VIEW_STREAM);
        // a1 has two entries, so n=2 is an exact fit for it and n=1 needs a cursor carried between
        // calls. Within one kind the order is by identifier, unlike the listing that mixes both
        // kinds.
        for (int n : {1, 2}) {
            EXPECT_EQ(all(n,
                          [&](db_cursor** c, int k, tbs_dbid_t* out, int* cnt) {
                              jov_activity_next_view_entries<S>(q.h, a1, c, k, out, cnt);
                          }),
                      (V{a_v1, a_v4}));
            EXPECT_EQ(
                all(n, [&](db_cursor** c, int k, tbs_dbid_t* out,
                           int* cnt) { jov_stream_next_view_entries<S>(q.h, s2, c, k, out, cnt); }),
                (V{s_v4}));
            EXPECT_EQ(
                all(n, [&](db_cursor** c, int k, tbs_dbid_t* out,
                           int* cnt) { jov_view_get_activity_entries<S>(q.h, c, k, out, cnt); }),
                (V{a_v1, a_v3, a_v4}));
            EXPECT_EQ(
                all(n, [&](db_cursor** c, int k, tbs_dbid_t* out,
                           int* cnt) { jov_view_get_stream_entries<S>(q.h, c, k, out, cnt); }),
                (V{s_v1, s_v2, s_v4}));
        }
    }),
              DB_OK);
}

// ---- Schema 54 --------------------------------------------------------------------------------------

class Work54 : public Work {
protected:
    // Creates one entry in a transaction of its own and returns its identifier, so later entries
    // of a test build on finished ones.
    tbs_dbid_t entry(tbs_dbid_t t, tbs_dbid_t u, tbs_dbid_t v) {
        tbs_dbid_t id = 0;
        txn([&](auto s) { db__work_create_entry<decltype(s)>(q.h, t, u, v, &id); });
        return id;
    }
};
INSTANTIATE_TEST_SUITE_P(Schema54, Work54, ::testing::Values(DB_SCHEMA_54), obj_test::schema_name);

TEST_P(Work54, EntriesHoldTheirViewAndUser) {
    const tbs_dbid_t t = create(1, 28, "act"), u = create(2, QIB_MTYPE_USER, "u");
    const tbs_dbid_t v = view(1), kept = view(2);
    // Gives the second view a reference that no entry owns. It is what keeps that view alive after
    // its entry is deleted, while the first view goes away with its last entry.
    txn([&](auto s) { db__view_add_ref<decltype(s)>(q.h, kept); });
    const tbs_dbid_t e1 = entry(t, u, v), e2 = entry(t, u, kept);
    EXPECT_NE(e1, 0u);
    EXPECT_GT(e2, e1);
    EXPECT_EQ(records(10071, 10053), 2);
    EXPECT_EQ(view_refs(v), 1);
    // One reference from the explicit call and one from the entry make 2; the delete below takes
    // it back to 1.
    EXPECT_EQ(view_refs(kept), 2);
    EXPECT_EQ(users()[u], 2);
    tbs_dbid_t gt = 0, gu = 0, gv = 0;
    ASSERT_EQ(q.read([&](auto s) { db__work_get_entry<decltype(s)>(q.h, e2, &gt, &gu, &gv); }),
              DB_OK);
    EXPECT_EQ(V({gt, gu, gv}), V({t, u, kept}));
    EXPECT_EQ(q.check(), "");
    txn([&](auto s) {
        using S = decltype(s);
        db__work_delete_entry<S>(q.h, e1);
        db__work_delete_entry<S>(q.h, e2);
    });
    EXPECT_EQ(view_refs(v), -1);  // back to 0: deleted
    EXPECT_EQ(view_refs(kept), 1);
    EXPECT_EQ(users()[u], 0);
    EXPECT_EQ(records(10071, 10053), 0);
    EXPECT_EQ(q.check(), "");
}

// A second entry of one (task, user, view) is the caller's mistake: refused
// with 1, the process goes on and nothing is taken.
TEST_P(Work54, ASecondEntryOfTheSameTripleIsRefused) {
    const tbs_dbid_t v = view(1);
    entry(5, 6, v);
    const int refs = view_refs(v);
    const int user_refs = users()[6];
    // The transaction is opened by hand because the result of the refused call and the state of
    // the transaction after it are both under test.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    db_test::output_capture cap;
    // A marker value: the refusal must leave the output alone, unlike the schema-80 create, which
    // writes 0 for a view that already has the kind.
    tbs_dbid_t id = 0x5a5a;
    const int r = q.call(db::call_kind::update,
                         [&](auto s) { db__work_create_entry<decltype(s)>(q.h, 5, 6, v, &id); });
    const std::string printed = cap.finish();
    EXPECT_EQ(r, DB_FAILED);
    EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos) << printed;
    // Ending the transaction normally must still work, so the counts below show that the refusal
    // itself left no reference, user count or record behind.
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(id, 0x5a5au);
    EXPECT_EQ(records(10071, 10053), 1);
    EXPECT_EQ(view_refs(v), refs);
    EXPECT_EQ(users()[6], user_refs);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Work54, AnUnknownEntryIsAMissingDbid) {
    const tbs_dbid_t ghost = 0x20000fff;
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // Delete reports the missing entry as a result code, so the lambda's own DB_OK must not reach
    // the caller. Get on the same identifier ends in a printed failure instead.
    EXPECT_EQ(db::call(q.h, db::update_call("t"), {ghost},
                       [&](auto s) {
                           db__work_delete_entry<decltype(s)>(q.h, ghost);
                           return DB_OK;
                       }),
              DB_NO_SUCH_DBID);
    db_abort_trans(q.h);
    const std::string printed = failing([&](auto s) {
        tbs_dbid_t t = 0, u = 0, v = 0;
        db__work_get_entry<decltype(s)>(q.h, ghost, &t, &u, &v);
    });
    // The message prints the identifier in decimal: 0x20000fff is 536870912 + 4095 = 536875007.
    EXPECT_NE(printed.find("Database identifier 536875007 requested"), std::string::npos)
        << printed;
}

TEST_P(Work54, ListingsComeInKeyOrder) {
    const tbs_dbid_t t1 = 11, t2 = 12, u1 = 21, u2 = 22;
    const tbs_dbid_t w1 = view(1), w2 = view(2), w3 = view(3);
    struct row {
        tbs_dbid_t t, u, v, id;
    };
    std::vector<row> made;
    // The creation order is mixed on purpose, so that identifier order and key order differ. With
    // w1 < w2 < w3, task t1 alone gives the fifth, third, second and seventh entry made.
    const triple entries[] = {{t2, u1, w2}, {t1, u2, w1}, {t1, u1, w3}, {t2, u2, w3},
                              {t1, u1, w1}, {t2, u1, w1}, {t1, u2, w3}};
    for (const auto& [t, u, v] : entries) made.push_back({t, u, v, entry(t, u, v)});
    // What a listing should give, from the made entries: (task, user, view)
    // order with a task, (user, view, task) order without.
    auto expect = [&](tbs_dbid_t t, tbs_dbid_t u, tbs_dbid_t v) {
        std::vector<row> keep;
        for (const row& r : made)
            if ((t == 0 || r.t == t) && (u == 0 || r.u == u) && (v == 0 || r.v == v))
                keep.push_back(r);
        std::sort(keep.begin(), keep.end(), [&](const row& a, const row& b) {
            return t != 0 ? std::tie(a.t, a.u, a.v) < std::tie(b.t, b.u, b.v)
                          : std::tie(a.u, a.v, a.t) < std::tie(b.u, b.v, b.t);
        });
        V ids;
        for (const row& r : keep) ids.push_back(r.id);
        return ids;
    };
    // Runs 27 filter combinations with three batch sizes. Some match nothing, such as t2 with u2
    // and w1, and must end cleanly with an empty result.
    for (tbs_dbid_t t : {tbs_dbid_t{0}, t1, t2})
        for (tbs_dbid_t u : {tbs_dbid_t{0}, u1, u2})
            for (tbs_dbid_t v : {tbs_dbid_t{0}, w1, w3})
                for (int n : {1, 2, 10})
                    EXPECT_EQ(next(t, u, v, n), expect(t, u, v))
                        << t << "," << u << "," << v << " n=" << n;
}

TEST_P(Work54, TheFiltersOfTheFirstCallHold) {
    const tbs_dbid_t w1 = view(1), w2 = view(2);
    const tbs_dbid_t a = entry(1, 5, w1), b = entry(1, 6, w2), c = entry(2, 5, w1);
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        tbs_dbid_t out[1];
        int count = 0;
        db_cursor* cur = nullptr;
        V got;
        // The first call asks for task 1, which matches a and b. The continuation calls pass
        // arguments that match c alone, so c in the result would mean the filters were read again.
        db__work_next_entries<S>(q.h, 1, 0, 0, &cur, 1, out, &count);
        got.push_back(out[0]);
        while (cur != nullptr) {
            // Other arguments on the continuation calls are not looked at.
            db__work_next_entries<S>(q.h, 2, 5, w1, &cur, 1, out, &count);
            got.insert(got.end(), out, out + count);
        }
        EXPECT_EQ(got, (V{a, b}));
        // The loop above ended with a null cursor, so the same variable starts a new listing, this
        // time by user 5.
        db__work_next_entries<S>(q.h, 0, 5, 0, &cur, 1, out, &count);
        got.assign(out, out + count);
        while (cur != nullptr) {
            db__work_next_entries<S>(q.h, 1, 6, w2, &cur, 1, out, &count);
            got.insert(got.end(), out, out + count);
        }
        EXPECT_EQ(got, (V{a, c}));
    }),
              DB_OK);
}

TEST_P(Work54, ListingsBoundTheRecordsOfOneCall) {
    const tbs_dbid_t busy = view(1), wanted = view(2);
    // 300 entries of task 7 in another view, and one in the view asked for.
    txn([&](auto s) {
        using S = decltype(s);
        // The users lie below 2000, so in key order these 300 records all come before the wanted
        // one and have to be read and passed over.
        for (tbs_dbid_t u = 1000; u < 1300; ++u) {
            tbs_dbid_t id = 0;
            db__work_create_entry<S>(q.h, 7, u, busy, &id);
        }
    });
    const tbs_dbid_t last = entry(7, 2000, wanted);
    std::vector<int> batches;
    EXPECT_EQ(next(7, 0, wanted, 10, &batches), (V{last}));
    // 128 records per call: 0, 0, then the last 44 and the one wanted.
    EXPECT_EQ(batches, (std::vector<int>{0, 0, 1}));
    batches.clear();
    // Asking for 200 entries takes one call fewer, which fits a bound that rises with the request:
    // 200 records, then the other 101.
    EXPECT_EQ(next(7, 0, wanted, 200, &batches), (V{last}));
    EXPECT_EQ(batches, (std::vector<int>{0, 1}));
    // Without a task, 512 keys per call.
    txn([&](auto s) {
        using S = decltype(s);
        // Adds 300 keys under user 1500, again before user 2000. Together with the first 300 and
        // the wanted one that makes 601: the first call reads 512 and finds nothing, the second
        // reaches the match among the last 89.
        for (tbs_dbid_t t = 3000; t < 3300; ++t) {
            tbs_dbid_t id = 0;
            db__work_create_entry<S>(q.h, t, 1500, busy, &id);
        }
    });
    batches.clear();
    EXPECT_EQ(next(0, 0, wanted, 5, &batches), (V{last}));
    EXPECT_EQ(batches, (std::vector<int>{0, 1}));
    EXPECT_EQ(next(0, 2000, 0, 5).size(), 1u);  // a user alone stops at the next user
    EXPECT_EQ(view_refs(busy), 600);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Work54, TheSchemaEightyEntryCallsAreRefused) {
    const tbs_dbid_t v = view(1);
    using S = db::schema54;
    tbs_dbid_t out[2], x = 0, y = 0;
    db_jov_view_kind k{};
    int count = 0;
    db_cursor* cur = nullptr;
    const std::function<void()> calls[] = {
        [&] { jov_view_get_entry<S>(q.h, v, DB_JOV_VIEW_ACTIVITY, &x); },
        [&] { jov_view_entry_get_info<S>(q.h, 5, &x, &y, &k); },
        [&] { jov_activity_next_view_entries<S>(q.h, 5, &cur, 2, out, &count); },
        [&] { jov_stream_next_view_entries<S>(q.h, 5, &cur, 2, out, &count); },
        [&] { jov_view_get_all_entries<S>(q.h, &cur, 2, out, &count); },
        [&] { jov_view_get_activity_entries<S>(q.h, &cur, 2, out, &count); },
        [&] { jov_view_get_stream_entries<S>(q.h, &cur, 2, out, &count); },
    };
    // Each call runs through failing on its own, so one refusal cannot hide that another call was
    // accepted.
    for (const auto& call : calls) {
        const std::string printed = failing([&](auto) { call(); });
        EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos)
            << printed;
    }
}

}  // namespace
