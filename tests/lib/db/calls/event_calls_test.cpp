// The public event calls, end to end on real databases of both schemas:
// both layouts, the element and whole-qib scans with their long records,
// the dbid-ordered scan, deletion of lists, the visible scan and the
// refused comment change.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "calls_fixture.h"
#include "tbs/log.h"
#include "base/core/ops.h"
#include "db/db_meta.h"
#include "objects/label/label.h"
#include "access/settings/settings.h"
#include "objects/wkobj/wkobj.h"

namespace {

using V = std::vector<tbs_dbid_t>;
constexpr qib_mtype_t LABEL_TYPE = 20;

// Writes go between begin() and commit(). Reads made outside such a pair are followed by
// db_end_trans, either in the test itself or inside longs().
class EventCalls : public calls_test::calls {
protected:
    bool s80() const { return GetParam() == DB_SCHEMA_80; }
    // Needs an open update transaction. An elem of 0 records the event without an element,
    // whatever obj is.
    tbs_dbid_t event(tbs_dbid_t obj, tbs_dbid_t elem, std::int32_t sec, std::int32_t usec = 0,
                     const char* comment = "c") {
        qib_event_info_t info{};
        info.kind = 3;
        info.time = {sec, usec};
        // The fields are plain char pointers because the same record also carries texts out of
        // db_event_get_info, hence the casts on literals.
        info.user = const_cast<char*>("ann");
        info.group = const_cast<char*>("dev");
        info.fullname = const_cast<char*>("Ann D");
        info.host = const_cast<char*>("hostx");
        info.comment = const_cast<char*>(comment);
        info.rel_obj = 0;
        info.op = 5;
        tbs_dbid_t e = 0;
        // A function that returns a value cannot use ASSERT, so a failed creation is reported here
        // and the test runs on with whatever e holds, 0 if the call did not set it.
        EXPECT_EQ(db_event_create(q.h, obj, elem, &info, &e), DB_OK);
        return e;
    }
    // Runs a token scan to its end in calls of at most batch records and joins the results;
    // batches, if given, receives the count of each call. The transaction is ended afterwards, so
    // a test that goes on writing has to begin again.
    template <class Next>
    std::vector<qib_event_long_info_t> longs(int batch, Next&& next,
                                             std::vector<int>* batches = nullptr) {
        auto got = calls_test::scan_all<qib_event_long_info_t>(batch, next, batches);
        db_end_trans(q.h);
        return got;
    }
    static V ids(const std::vector<qib_event_long_info_t>& v) {
        V out;
        for (const auto& e : v) out.push_back(e.event);
        return out;
    }
    // The default of 3 is small on purpose of coverage: five events take more than one call, so
    // the token has to carry the scan across them.
    V all_events(int batch = 3) {
        return ids(longs(batch, [&](std::uint32_t* t, int n, qib_event_long_info_t* o, int* c) {
            return db_next_lh_events(q.h, t, n, o, c);
        }));
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, EventCalls, vt_test::schemas, vt_test::schema_name);

TEST_P(EventCalls, BothLayoutsReadBackEachOther) {
    begin();
    const tbs_dbid_t p = make(QIB_MTYPE_POOL);
    qib_event_legacy_info_t legacy{};
    legacy.kind = 2;
    // This layout has whole seconds only, so the event reads back through the current layout as
    // 1000 seconds and 0 microseconds.
    legacy.time = 1000;
    legacy.user = const_cast<char*>("bob");
    legacy.comment = const_cast<char*>("old");
    legacy.op = 7;
    legacy.rel_obj = p;
    tbs_dbid_t from_legacy = 0;
    ASSERT_EQ(db_event_legacy_create(q.h, p, 0, &legacy, &from_legacy), DB_OK);
    const tbs_dbid_t current = event(p, 0, 2000, 654321, "new");
    commit();

    qib_event_info_t got{};
    ASSERT_EQ(db_event_get_info(q.h, from_legacy, &got), DB_OK);
    EXPECT_EQ(got.time.tv_sec, 1000);
    EXPECT_EQ(got.time.tv_usec, 0);
    EXPECT_STREQ(got.user, "bob");
    // No group was given in the legacy record, and it comes back as an empty string, not as a null
    // pointer.
    EXPECT_STREQ(got.group, "");
    EXPECT_STREQ(got.comment, "old");
    EXPECT_EQ(got.kind, 2u);
    EXPECT_EQ(got.op, 7u);
    EXPECT_EQ(got.rel_obj, p);
    EXPECT_EQ(got.area, STG_AREA_NULL);
    // The texts in got belong to the caller after a successful read. They are freed before got is
    // filled again, since the next read would overwrite the pointers.
    EXPECT_EQ(db_event_free(q.h, &got), DB_OK);
    ASSERT_EQ(db_event_get_info(q.h, current, &got), DB_OK);
    EXPECT_EQ(got.time.tv_usec, s80() ? 654321 : 0);  // schema 54 keeps seconds
    EXPECT_EQ(db_event_free(q.h, &got), DB_OK);
    // The opposite direction: an event written with 2000 seconds and 654321 microseconds is read
    // as plain 2000.
    qib_event_legacy_info_t back{};
    ASSERT_EQ(db_event_legacy_get_info(q.h, current, &back), DB_OK);
    EXPECT_EQ(back.time, 2000);
    EXPECT_STREQ(back.fullname, "Ann D");
    EXPECT_STREQ(back.host, "hostx");
    EXPECT_EQ(db_event_legacy_free(q.h, &back), DB_OK);
    EXPECT_EQ(db_event_get_info(q.h, 0x1ff00000, &got), DB_NO_SUCH_DBID);
    db_end_trans(q.h);

    begin();
    EXPECT_EQ(db_event_set_comment(q.h, current, "changed"), DB_OK);
    // The event was made with op 5 and rel_obj 0, so reading 9 and p below shows that both were
    // changed, and that the comment set just before survived.
    EXPECT_EQ(db_event_set_info(q.h, current, p, 9), DB_OK);
    commit();
    ASSERT_EQ(db_event_get_info(q.h, current, &got), DB_OK);
    EXPECT_STREQ(got.comment, "changed");
    EXPECT_EQ(got.op, 9u);
    EXPECT_EQ(got.rel_obj, p);
    db_event_free(q.h, &got);
    db_end_trans(q.h);
    EXPECT_EQ(q.check(), "");
}

TEST_P(EventCalls, ElementScansLongRecordsAndTheDbidOrderedScan) {
    begin();
    const tbs_dbid_t e = mk_elem();
    const tbs_dbid_t b = mk_main(e);
    const tbs_dbid_t v = mk_ver(b);
    const tbs_dbid_t lt = make(LABEL_TYPE, "LT");
    // Times and dbids rise together in this test, so newest first is the exact reverse of the
    // order of creation and the dbid-ordered scan is that order itself.
    const tbs_dbid_t on_elem = event(e, e, 100);
    const tbs_dbid_t on_branch = event(b, e, 200);
    const tbs_dbid_t on_ver = event(v, e, 300);
    const tbs_dbid_t no_elem = event(v, 0, 400);  // recorded without element
    const tbs_dbid_t on_lt = event(lt, 0, 500);
    commit();

    // The element's scan: newest first, without the event recorded with 0.
    const auto by_elem = longs(2, [&](std::uint32_t* t, int n, qib_event_long_info_t* o, int* c) {
        // Three events in batches of 2 need a second call, so the element's scan is resumed once.
        return db_elem_next_events(q.h, e, t, n, o, c);
    });
    EXPECT_EQ(ids(by_elem), (V{on_ver, on_branch, on_elem}));
    tbs_oid_t eoid{};
    ASSERT_EQ(db_obj_get_oid(q.h, e, &eoid), DB_OK);
    db_end_trans(q.h);
    for (const auto& r : by_elem) {
        // The events sit on the element, its branch and its version, yet each record names the
        // element itself, by dbid and by oid.
        EXPECT_EQ(r.elem, e);
        EXPECT_NE(tbs_oid_eq(&r.elem_oid, &eoid), 0);
        EXPECT_EQ(r.order_key, r.event);
    }
    // The metatype is that of the object the event is on, here the version, not that of the
    // element scanned.
    EXPECT_EQ(by_elem[0].mtype, QIB_MTYPE_VERSION);
    EXPECT_EQ(by_elem[0].time.tv_sec, 300);
    // The whole qib: every event, the one without element included.
    EXPECT_EQ(all_events(), (V{on_lt, no_elem, on_ver, on_branch, on_elem}));
    // Bounds in seconds: start 300 down to 100 (exclusive).
    EXPECT_EQ(ids(longs(5,
                        [&](std::uint32_t* t, int n, qib_event_long_info_t* o, int* c) {
                            // The event at 300 is kept and the one at exactly 100 drops out, which
                            // leaves two of the three.
                            return db_elem_next_events_ext(q.h, e, t, 300, 100, n, 0, o, c);
                        })),
              (V{on_ver, on_branch}));

    // Object scans: a branch with the element flag fills its element; a
    // label type gives elem 0 and the metatype passed; metatype 5 runs the
    // element scan.
    const auto of_obj = [&](tbs_dbid_t obj, qib_mtype_t m, int flag) {
        return longs(4, [&](std::uint32_t* t, int n, qib_event_long_info_t* o, int* c) {
            // A marker goes into the output first, so a record whose metatype the call left unset
            // would show 0xee instead of the expected value.
            for (int i = 0; i < n; ++i) o[i].mtype = 0xee;
            // Zero for both time bounds leaves the scan open at both ends: events from 100 to 400
            // come back this way.
            return db_obj_next_long_events(q.h, obj, m, t, 0, 0, n, flag, o, c);
        });
    };
    const auto br = of_obj(b, QIB_MTYPE_BRANCH, 1);
    ASSERT_EQ(br.size(), 1u);
    EXPECT_EQ(br[0].elem, e);
    EXPECT_EQ(br[0].mtype, QIB_MTYPE_BRANCH);
    // The object was made with metatype 20 but 77 is passed, so a 77 in the result shows that the
    // argument is handed back and not looked up.
    const auto l = of_obj(lt, 77, 1);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].elem, 0u);
    EXPECT_EQ(l[0].mtype, 77u);
    EXPECT_EQ(l[0].obj, lt);
    EXPECT_EQ(ids(of_obj(e, QIB_MTYPE_FILE_ELEM, 1)), (V{on_ver, on_branch, on_elem}));
    EXPECT_EQ(of_obj(0x1ff00000, QIB_MTYPE_VERSION, 1).size(), 0u);
    // The legacy twin: seconds only, the same token protocol.
    std::vector<qib_event_legacy_long_info_t> leg(4);
    std::uint32_t token = 0;
    int count = 0;
    ASSERT_EQ(db_obj_next_long_events_legacy(q.h, v, QIB_MTYPE_VERSION, &token, 0, 0, 4, 1,
                                             leg.data(), &count),
              DB_OK);
    // Both on_ver and no_elem are on the version. They fit in one batch of 4, so the token is back
    // at 0 after the first call.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(token, 0u);
    EXPECT_EQ(leg[0].time, 400);
    EXPECT_EQ(leg[0].elem, e);  // the version's element, whatever was recorded
    // The token is 0 again after the finished scan, so using it here starts a new one.
    EXPECT_EQ(db_elem_next_events_legacy(q.h, e, &token, 4, leg.data(), &count), DB_OK);
    EXPECT_EQ(count, 3);
    db_end_trans(q.h);

    // db_next_events: dbid order, resumed from the last dbid, no repeats;
    // a start that names no event is accepted; batch 0 gives nothing.
    V fwd;
    // The start is exclusive and 0 stands before the first event. Passing the last dbid received
    // therefore continues without a repeat.
    tbs_dbid_t start = 0;
    std::vector<qib_event_long_info_t> buf(2);
    // Five events in batches of 2 take four calls, giving 2, 2, 1 and 0. The bound of 10 turns a
    // scan that repeats itself into a failed comparison instead of an endless loop.
    for (int guard = 0; guard < 10; ++guard) {
        ASSERT_EQ(db_next_events(q.h, 0, start, 2, buf.data(), &count), DB_OK);
        if (count == 0) break;
        for (int i = 0; i < count; ++i) fwd.push_back(buf[i].event);
        start = buf[count - 1].event;
    }
    EXPECT_EQ(fwd, (V{on_elem, on_branch, on_ver, no_elem, on_lt}));
    // With 1 as the second argument the order is reversed, so a start of 0 gives the highest dbid
    // first.
    ASSERT_EQ(db_next_events(q.h, 1, 0, 2, buf.data(), &count), DB_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(buf[0].event, on_lt);
    // The element is compared when the second record is on the version. In reverse order that
    // record is no_elem, which was recorded with 0 but reads as e.
    EXPECT_EQ(buf[1].elem, v == buf[1].obj ? e : buf[1].elem);
    ASSERT_EQ(db_next_events(q.h, 0, on_lt + 1, 2, buf.data(), &count), DB_OK);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(db_next_events(q.h, 0, 0, 0, buf.data(), &count), DB_OK);
    EXPECT_EQ(count, 0);
    std::vector<qib_event_legacy_long_info_t> lbuf(2);
    // Starting after on_ver leaves no_elem and on_lt, and the latter's time of 500 is checked as
    // plain seconds.
    ASSERT_EQ(db_next_events_legacy(q.h, 0, on_ver, 2, lbuf.data(), &count), DB_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(lbuf[0].event, no_elem);
    EXPECT_EQ(lbuf[1].time, 500);
    db_end_trans(q.h);
    EXPECT_EQ(q.check(), "");
}

TEST_P(EventCalls, AListDeletionStopsAtAMissingDbidWithTheEarlierOnesGone) {
    begin();
    const tbs_dbid_t p = make(QIB_MTYPE_POOL);
    const tbs_dbid_t a = event(p, 0, 1), b = event(p, 0, 2), c = event(p, 0, 3);
    commit();
    begin();
    // An empty list is accepted even with a null pointer.
    EXPECT_EQ(db_events_delete(q.h, nullptr, 0), DB_OK);
    // The missing dbid stands in the middle, so the list has one entry that was handled before the
    // failure and one that is not reached.
    const tbs_dbid_t list[3] = {a, 0x1ff00000, c};
    EXPECT_EQ(db_events_delete(q.h, list, 3), DB_NO_SUCH_DBID);
    tbs_dbid_t obj = 0, elem = 0;
    EXPECT_EQ(db_event_get_obj(q.h, a, &obj, &elem), DB_NO_SUCH_DBID);
    EXPECT_EQ(db_event_get_obj(q.h, c, &obj, &elem), DB_OK);
    // The failure neither ended the transaction nor undid the deletion of a, so committing makes
    // that partial result permanent. A caller that wants all or nothing has to abort.
    commit();
    EXPECT_EQ(all_events(), (V{c, b}));
    begin();
    EXPECT_EQ(db_event_delete(q.h, b), DB_OK);
    commit();
    EXPECT_EQ(all_events(), (V{c}));
    EXPECT_EQ(q.check(), "");
}

TEST_P(EventCalls, AnEventOfAnObjectOrElementThatDoesNotExistIsNotMade) {
    begin();
    const tbs_dbid_t e = mk_elem();
    const tbs_dbid_t kept = event(e, e, 1);
    commit();
    begin();
    qib_event_info_t info{};
    info.comment = const_cast<char*>("c");
    qib_event_legacy_info_t legacy{};
    tbs_dbid_t made = 0;
    const tbs_dbid_t missing = 0x1ff00000;
    EXPECT_EQ(db_event_create(q.h, missing, 0, &info, &made), DB_NO_SUCH_DBID);
    // Here the object exists and just the element is missing, so the element needs a check of its
    // own.
    EXPECT_EQ(db_event_create(q.h, e, missing, &info, &made), DB_NO_SUCH_DBID);
    EXPECT_EQ(db_event_legacy_create(q.h, missing, e, &legacy, &made), DB_NO_SUCH_DBID);
    {
        db_test::output_capture cap;
        // Object 0 is answered differently from an unknown dbid: it counts as a bad argument, with
        // DB_FAILED and a printed message.
        EXPECT_EQ(db_event_create(q.h, 0, e, &info, &made), DB_FAILED);  // no object
        EXPECT_NE(cap.finish().find("Invalid RPC"), std::string::npos);
    }
    commit();  // what a caller that goes on after the 8 keeps
    // The whole-qib scan, which reads every event's object, still works.
    EXPECT_EQ(all_events(), V{kept});
    EXPECT_EQ(q.check(), "");
}

// ---- Visible scan --------------------------------------------------------------------------------

std::set<tbs_dbid_t> allowed;
// Grants access by membership in allowed and ignores the credentials and other arguments. The set
// is shared at namespace level, so a test has to set it before it scans.
void check_permission(db_handle*, tbs_dbid_t obj, int, const credutl_sid_credentials_t*, int,
                      int* verdict) {
    *verdict = allowed.count(obj) != 0 ? 1 : 0;
}

TEST_P(EventCalls, TheVisibleScanAtEachEnforcementLevel) {
    begin();
    const tbs_dbid_t qib = make(QIB_MTYPE_QIB);  // holds the settings record
    const tbs_dbid_t e = mk_elem();
    const tbs_dbid_t policy = make(QIB_MTYPE_POLICY);
    const tbs_dbid_t plain = make(QIB_MTYPE_POOL);
    // The times fall while the dbids rise, so the expected order of element, policy and plain
    // shows that the scan follows time and not dbid.
    const tbs_dbid_t ev_elem = event(e, e, 30);
    const tbs_dbid_t ev_policy = event(policy, 0, 20);
    const tbs_dbid_t ev_plain = event(plain, 0, 10);
    commit();
    credutl_sid_credentials_t caller{};
    const auto visible = [&](int batch, std::vector<int>* batches = nullptr) {
        return ids(longs(
            batch,
            [&](std::uint32_t* t, int n, qib_event_long_info_t* o, int* c) {
                return db_next_lh_events_visible(q.h, t, n, &caller, 1, 2, o, c);
            },
            batches));
    };
    // On schema 54 the call is refused as a whole, so that run checks the refusal and stops before
    // the settings are touched.
    if (!s80()) {
        std::uint32_t token = 0;
        qib_event_long_info_t out[2];
        int count = 0;
        db_test::output_capture cap;
        EXPECT_EQ(db_next_lh_events_visible(q.h, &token, 2, &caller, 1, 2, out, &count), DB_FAILED);
        EXPECT_NE(cap.finish().find("Invalid RPC"), std::string::npos);
        db_end_trans(q.h);
        return;
    }
    begin();
    // The enforcement level set in the loop is stored with this well-known object, so it has to be
    // registered first.
    ASSERT_EQ(
        q.call(db::call_kind::update, [&](auto) { db__obj_add_wk_obj_80(q.h, DB_WK_QIB, qib); }),
        DB_OK);
    commit();
    // The visible scans below ask this check for permission, so perm has to stay alive until the
    // last of them.
    db::scoped_op perm(db::ext::obj_check_permission, {"", check_permission, nullptr});
    allowed = {};
    // Nothing is in allowed during these rounds, yet the pool's event is returned at each level:
    // the check does not hide it. The level is committed before the scan so that the scan reads
    // it.
    for (int level = 0; level <= 3; ++level) {
        SCOPED_TRACE(level);
        begin();
        ASSERT_EQ(q.call(db::call_kind::update,
                         [&](auto) { db__qib_set_acl_enforcement_80(q.h, level); }),
                  DB_OK);
        commit();
        // The policy's event is hidden at every level, the element's only
        // while ACLs are enforced.
        if (level < 2)
            EXPECT_EQ(visible(10), (V{ev_elem, ev_plain}));
        else
            EXPECT_EQ(visible(10), (V{ev_plain}));
    }
    // The token follows the unfiltered batch: two hidden events fill the
    // first batch of 2, which comes back empty with the scan going on.
    std::vector<int> batches;
    EXPECT_EQ(visible(2, &batches), (V{ev_plain}));
    // A count of 0 does not mean the end here. A caller has to go on until the token is 0, or it
    // would miss ev_plain.
    EXPECT_EQ(batches, (std::vector<int>{0, 1}));
    allowed = {e, policy};
    EXPECT_EQ(visible(10), (V{ev_elem, ev_policy, ev_plain}));
    allowed.clear();

    // Credentials the filter cannot take are refused before the scan
    // moves: none at all, and one group more than the 32 they can carry.
    caller.count = CREDUTL_MAX_GROUPS;
    // Exactly the maximum number of groups is still accepted, which fixes the limit from below
    // before one more is tried.
    EXPECT_EQ(visible(10), (V{ev_plain}));
    std::uint32_t token = 0;
    qib_event_long_info_t out[2];
    int count = 0;
    // The batch of 1 takes up the element's event, which is hidden, and leaves a live token to
    // test the refusals with.
    ASSERT_EQ(db_next_lh_events_visible(q.h, &token, 1, &caller, 1, 2, out, &count), DB_OK);
    ASSERT_NE(token, 0u);
    const std::uint32_t open = token;
    for (int groups : {-1, CREDUTL_MAX_GROUPS + 1}) {
        SCOPED_TRACE(groups);
        caller.count = groups;
        db_test::output_capture cap;
        EXPECT_EQ(db_next_lh_events_visible(q.h, &token, 1, &caller, 1, 2, out, &count), DB_FAILED);
        EXPECT_NE(cap.finish().find("Invalid RPC"), std::string::npos);
        // The token must not move on a refusal, since the caller would otherwise lose the events
        // of that batch when trying again.
        EXPECT_EQ(token, open);
    }
    db_test::output_capture cap;
    EXPECT_EQ(db_next_lh_events_visible(q.h, &token, 1, nullptr, 1, 2, out, &count), DB_FAILED);
    cap.finish();
    // The scan goes on where it was: the element's event was the first.
    caller.count = 0;
    V rest;
    // Two calls remain from the kept token: one takes the hidden policy event and returns nothing,
    // the next returns ev_plain.
    while (token != 0) {
        ASSERT_EQ(db_next_lh_events_visible(q.h, &token, 1, &caller, 1, 2, out, &count), DB_OK);
        for (int i = 0; i < count; ++i) rest.push_back(out[i].event);
    }
    EXPECT_EQ(rest, V{ev_plain});
    db_end_trans(q.h);
}

TEST_P(EventCalls, ACommentOnAModMasterLockedVersionIsRefusedWithTwelve) {
    tbs_dbid_t v = 0, ev = 0;
    begin();
    v = mk_ver(mk_main(mk_elem()));
    ev = event(v, 0, 5, 0, "first");
    commit();
    // The lock comes from a label object created with DB_OBJ_INFO_MOD_MASTER and applied to the
    // version. The type of s selects the schema for the templated calls.
    ASSERT_EQ(q.update([&](auto s) {
        using S = decltype(s);
        const tbs_oid_t lt_oid = calls_test::fresh_oid();
        const tbs_dbid_t lt = db__obj_create_obj<S>(q.h, &lt_oid, LABEL_TYPE, "LOCKED", 0, 0x777,
                                                    nullptr, DB_OBJ_INFO_MOD_MASTER);
        db__label_apply_label<S>(q.h, lt, v);
    }),
              DB_OK);
    const auto comment = [&] {
        qib_event_info_t info{};
        EXPECT_EQ(db_event_get_info(q.h, ev, &info), DB_OK);
        // The text is copied before the record is freed, because the pointer in info is no longer
        // valid afterwards.
        std::string c = info.comment;
        db_event_free(q.h, &info);
        db_end_trans(q.h);
        return c;
    };
    // The refusal needs both a client name with "-replace" and a caller that is not privileged.
    // The last two rows each lift one of these conditions and succeed.
    const struct {
        const char* client;
        int privileged;
        int result;
    } cases[] = {
        {"chevent -replace", 0, DB_REFUSED},
        {"sync -replace", 0, DB_REFUSED},
        {"sync -replace", 1, DB_OK},
        {"chevent", 0, DB_OK},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.client) + (c.privileged ? " privileged" : ""));
        // Read before begin(), because comment() ends its transaction and would otherwise close
        // the one the change needs.
        const std::string before = comment();
        // The number makes each round's text new, so a comment left over from an earlier round
        // cannot pass for the one just written.
        const std::string text = "comment " + std::to_string(++n);
        begin();
        q.h->client_name = c.client;
        q.h->mod_master_check = 1;
        q.h->privileged_caller = c.privileged;
        db_test::output_capture cap;
        EXPECT_EQ(db_event_set_comment(q.h, ev, text.c_str()), c.result);
        const std::string printed = cap.finish();
        // The name is put back before comment() reads the event, so the client under test is in
        // force for the one call alone.
        q.h->client_name = "tester";
        if (c.result == DB_REFUSED) {
            EXPECT_NE(printed.find("Transaction aborted"), std::string::npos) << printed;
            EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);  // aborted by the call
            // There is no commit on this path: the call has already ended the transaction, and the
            // old comment must still be there.
            EXPECT_EQ(comment(), before);
        } else {
            commit();
            EXPECT_EQ(comment(), text);
        }
    }
    EXPECT_EQ(q.check(), "");
}

}  // namespace
