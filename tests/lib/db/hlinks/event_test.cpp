// Events in both schemas: creation and the two reads, the names string,
// comment and field changes with the mod-master refusal, deletion one by
// one and per object, and the scans (dbid order, per object with start and
// bound, per element and for the whole qib, and the visible scan).
#include "hlinks/event/event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/core/ext.h"
#include "base/core/ops.h"
#include "objects/label/label.h"
#include "obj_fixture.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "vtree_fixture.h"

namespace {

using dbids = std::vector<tbs_dbid_t>;

// Fixture for event tests, run once per schema. Writes go through txn() and reads through
// q.read(), and both hand the body a schema tag whose type selects the template instance to call.
// The helpers that take S or create events are meant for such a body. comment_of() and the scans
// open read transactions of their own, so they are called between bodies.
class Events : public vt_test::tree_test {
protected:
    bool s80() const { return GetParam() == DB_SCHEMA_80; }

    // An event (in a transaction body).
    tbs_dbid_t ev(tbs_dbid_t obj, tbs_dbid_t elem, std::int32_t sec, std::int32_t usec = 0,
                  const char* comment = nullptr, const char* user = "ann") {
        // Kind 3, op 17 and rel_obj 0x1234 are the values the read-back test expects, so a change
        // here must be made there too. User, group and full name are stored together in one
        // string, so events by the same user share it, and passing another user gives an event a
        // names string of its own.
        qib_event_info_t info{};
        info.kind = 3;
        info.time = {sec, usec};
        info.user = const_cast<char*>(user);
        info.group = const_cast<char*>("dev");
        info.fullname = const_cast<char*>("Ann Example");
        info.host = const_cast<char*>("box1");
        info.comment = const_cast<char*>(comment);
        info.rel_obj = 0x1234;
        info.op = 17;
        // Returns the new event's dbid. The tag's type, not its value, picks the schema's version
        // of the create call.
        return db::by_schema(q.h->schema_version, [&](auto s) {
            return db__event_create_event<decltype(s)>(q.h, &info, obj, elem);
        });
    }
    // Reads the raw row, because the tests need the string ids that db__event_get_event_info turns
    // into text. An id has to be taken from here before the event is changed or deleted, since
    // afterwards the row no longer holds it.
    template <class S>
    typename S::event::record record(tbs_dbid_t event) {
        db::eng e(q.h);
        e.find_dbid(S::event::dbid, event);
        typename S::event::record r{};
        e.recread(&r);
        return r;
    }
    // Gives the stored length, which counts embedded NULs. strlen() on the names string would stop
    // after the user. The -1 start value cannot be mistaken for a real length.
    template <class S>
    int string_length(db_strid_t id) {
        char* buf = nullptr;
        int len = -1;
        db__str_get_str<S>(q.h, id, &buf, &len);
        db__str_free_str_80(&buf);
        return len;
    }
    // The tests read -1 as "this string no longer exists"; a live string gives the number of its
    // users.
    template <class S>
    int refcount(db_strid_t id) {
        return obj_test::string_refcount<S>(q.h, id);
    }
    // Runs in its own read transaction. The text is copied into a std::string before the free
    // call, which releases the buffers and clears the pointers in info. An event without a comment
    // yields "", not a null pointer.
    std::string comment_of(tbs_dbid_t event) {
        std::string c;
        EXPECT_EQ(q.read([&](auto s) {
            using S = decltype(s);
            qib_event_info_t info{};
            tbs_dbid_t echo = 0;
            db__event_get_event_info<S>(q.h, event, &info, &echo);
            c = info.comment;
            db__event_free_event_info<S>(q.h, &info);
        }),
                  DB_OK);
        return c;
    }

    // A whole cursor scan in read transactions: next(cursor, n, out, count).
    template <class Next>
    dbids scan(int n, Next&& next, std::vector<int>* batches = nullptr) {
        dbids got;
        std::vector<tbs_dbid_t> buf(static_cast<std::size_t>(n));
        db_cursor* c = nullptr;
        // Stops the loop after 10000 batches, so a cursor that never closes fails the test instead
        // of hanging it.
        int guard = 0;
        do {
            int count = -1;
            EXPECT_EQ(q.read([&](auto s) { next(s, &c, n, buf.data(), &count); }), DB_OK);
            // count is still -1 when the read failed before setting it. Going on would build an
            // iterator before the start of buf.
            if (count < 0) break;
            if (batches != nullptr) batches->push_back(count);
            got.insert(got.end(), buf.begin(), buf.begin() + count);
        } while (c != nullptr && ++guard < 10000);
        return got;
    }
    // Scans one object's events, newest first for newest = 1 and oldest first for 0. start is
    // inclusive and bound exclusive, both in seconds, and 0 means no limit. With events at 10, 20,
    // 30 and 40, newest first from 35 with bound 10 gives 30 and 20. The default batch of 3 makes
    // even short lists cross a batch border.
    dbids object_scan(tbs_dbid_t obj, int newest, std::uint32_t start = 0, std::uint32_t bound = 0,
                      int n = 3, std::vector<int>* batches = nullptr) {
        return scan(
            n,
            [&](auto s, db_cursor** c, int k, tbs_dbid_t* out, int* count) {
                db__event_next_obj_events_ext<decltype(s)>(q.h, obj, newest, c, start, bound, k,
                                                           out, count);
            },
            batches);
    }
    // Scans by time, newest first, with start and bound as in object_scan(). An elem of 0 takes
    // the events of the whole qib, including those created without an element.
    dbids time_scan(tbs_dbid_t elem, std::uint32_t start = 0, std::uint32_t bound = 0, int n = 3,
                    std::vector<int>* batches = nullptr) {
        return scan(
            n,
            [&](auto s, db_cursor** c, int k, tbs_dbid_t* out, int* count) {
                db__event_scan_events_ext<decltype(s)>(q.h, elem, c, start, bound, k, out, count);
            },
            batches);
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, Events, vt_test::schemas, vt_test::schema_name);

TEST_P(Events, AnEventReadsBackAsCreated) {
    tbs_dbid_t e = 0, v = 0, event = 0;
    txn([&](auto) {
        e = elem();
        v = version(main_branch(e));
        event = ev(v, e, 1000, 250, "why");
    });
    EXPECT_GE(event, 0x20000001u);
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        qib_event_info_t info{};
        tbs_dbid_t echo = 0;
        db__event_get_event_info<S>(q.h, event, &info, &echo);
        EXPECT_EQ(echo, event);
        EXPECT_EQ(info.area, STG_AREA_NULL);
        EXPECT_EQ(info.kind, 3);
        EXPECT_EQ(info.time.tv_sec, 1000);
        EXPECT_EQ(info.time.tv_usec, s80() ? 250 : 0);  // schema 54 keeps whole seconds
        EXPECT_STREQ(info.user, "ann");
        EXPECT_STREQ(info.group, "dev");
        EXPECT_STREQ(info.fullname, "Ann Example");
        EXPECT_STREQ(info.host, "box1");
        EXPECT_STREQ(info.comment, "why");
        EXPECT_EQ(info.rel_obj, 0x1234u);
        EXPECT_EQ(info.op, 17);
        db__event_free_event_info<S>(q.h, &info);
        // Freeing also resets the pointers, so a freed info does not keep dangling text.
        EXPECT_EQ(info.user, nullptr);

        qib_evkind_t kind = 0;
        qib_op_t op = 0;
        tbs_timeval_t t{};
        tbs_dbid_t obj = 0, extra = 0;
        // The second read returns numbers only, so there is nothing to free after it. The rel_obj
        // given at creation comes back as extra, while obj is the object the event is attached to.
        db__event_get_random_long_info<S>(q.h, event, &kind, &op, &t, &obj, &extra, &echo);
        EXPECT_EQ(kind, 3);
        EXPECT_EQ(op, 17);
        EXPECT_EQ(t.tv_sec, 1000);
        EXPECT_EQ(obj, v);
        EXPECT_EQ(extra, 0x1234u);
        tbs_dbid_t el = 0;
        db__event_get_event_obj<S>(q.h, event, &obj, &el);
        EXPECT_EQ(obj, v);
        EXPECT_EQ(el, e);
        // user, NUL, group, NUL, full name, NUL
        EXPECT_EQ(string_length<S>(record<S>(event).names), 3 + 1 + 3 + 1 + 11 + 1);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

// A read that fails after the names were read (here: a comment string that
// is gone) hands out nothing and keeps nothing (the sanitizers' leak check
// sees what it would have kept).
TEST_P(Events, AReadThatFailsPartWayKeepsNothing) {
    tbs_dbid_t e = 0, event = 0;
    txn([&](auto s) {
        using S = decltype(s);
        e = elem();
        event = ev(e, e, 1000, 0, "kept");
        // A comment string of another event, gone with that event.
        const tbs_dbid_t other = ev(e, e, 1001, 0, "gone with its event");
        // The id must be fetched before the delete. The comment text is used by no other event, so
        // deleting this one removes the string itself; a shared text would have survived and the
        // later read would succeed.
        const db_strid_t stale = record<S>(other).comment;
        db__event_delete_event<S>(q.h, other);
        db::eng en(q.h);
        en.find_dbid(S::event::dbid, event);
        // Overwrites only the comment id, so names and host still resolve and the read fails at
        // the comment. The event now points to a missing string, and the test ends in that state
        // without calling q.check().
        en.crwrite(S::event::comment, &stale);
    });
    // Declared outside the read body so that its pointers can be inspected after the failure.
    qib_event_info_t info{};
    db_test::output_capture cap;
    const int r = q.read([&](auto s) {
        tbs_dbid_t echo = 0;
        db__event_get_event_info<decltype(s)>(q.h, event, &info, &echo);
    });
    cap.finish();
    EXPECT_EQ(r, DB_FAILED);
    EXPECT_EQ(info.user, nullptr);
    EXPECT_EQ(info.host, nullptr);
    EXPECT_EQ(info.comment, nullptr);
}

TEST_P(Events, NullNamesAreStoredAsThreeEmptyTexts) {
    tbs_dbid_t event = 0;
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t p = object(QIB_MTYPE_POOL);
        qib_event_info_t info{};
        info.time = {5, 0};
        event = db__event_create_event<S>(q.h, &info, p, 0);
        const auto r = record<S>(event);
        // Three empty texts still keep their three terminating NULs, hence length 3. Host and
        // comment are handled differently: a null one stores id 0 and no string, and id 0 reads
        // back as "".
        EXPECT_EQ(string_length<S>(r.names), 3);
        EXPECT_EQ(r.host, 0u);
        EXPECT_EQ(r.comment, 0u);
        qib_event_info_t got{};
        tbs_dbid_t echo = 0;
        db__event_get_event_info<S>(q.h, event, &got, &echo);
        EXPECT_STREQ(got.user, "");
        EXPECT_STREQ(got.group, "");
        EXPECT_STREQ(got.fullname, "");
        EXPECT_STREQ(got.host, "");
        EXPECT_STREQ(got.comment, "");
        db__event_free_event_info<S>(q.h, &got);
    });
}

TEST_P(Events, ChangesRewriteTheCommentAndTheTwoFields) {
    tbs_dbid_t p = 0, event = 0;
    txn([&](auto) {
        p = object(QIB_MTYPE_POOL);
        event = ev(p, 0, 10, 0, "old");
    });
    txn([&](auto s) {
        using S = decltype(s);
        // Taken before the update, which replaces the id in the row. Without it there would be no
        // way to ask whether the old string is gone.
        const db_strid_t old = record<S>(event).comment;
        db__event_update_comment<S>(q.h, event, "new text");
        EXPECT_EQ(refcount<S>(old), -1);  // the old comment was dropped
        db__event_update_info<S>(q.h, event, 0x99, 42);
    });
    EXPECT_EQ(comment_of(event), "new text");
    txn([&](auto s) {
        using S = decltype(s);
        const db_strid_t same = record<S>(event).comment;
        db__event_update_comment<S>(q.h, event, "new text");  // stored again, one reference
        // Storing an identical text must end with the same id and a count of 1. A count of 2 would
        // mean that the event's former reference was not given up.
        EXPECT_EQ(record<S>(event).comment, same);
        EXPECT_EQ(refcount<S>(same), 1);
        db__event_update_comment<S>(q.h, event, "");
        EXPECT_EQ(record<S>(event).comment, 0u);
        qib_evkind_t k = 0;
        qib_op_t op = 0;
        tbs_timeval_t t{};
        tbs_dbid_t obj = 0, extra = 0, echo = 0;
        // The two fields were set in the previous transaction, before two more comment updates.
        // Reading 0x99 and 42 here shows that rewriting the comment leaves them alone.
        db__event_get_random_long_info<S>(q.h, event, &k, &op, &t, &obj, &extra, &echo);
        EXPECT_EQ(extra, 0x99u);
        EXPECT_EQ(op, 42);
    });
    EXPECT_EQ(comment_of(event), "");
    EXPECT_EQ(q.check(), "");
}

TEST_P(Events, ACommentOnAModMasterLockedVersionIsWaivedOnlyForAVerifiedSyncClient) {
    tbs_dbid_t v = 0, event = 0;
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t b = main_branch(elem());
        v = version(b);
        const tbs_oid_t lt_oid = [] {
            tbs_oid_t o{};
            tbs_uuid_set_time_low(&o, 0x1abe1);
            return o;
        }();
        // A label type locked by another replica (this one's dbid is 0).
        const tbs_dbid_t lt = db__obj_create_obj<S>(q.h, &lt_oid, 20, "LOCKED", 0, 0x777, nullptr,
                                                    DB_OBJ_INFO_MOD_MASTER);
        // The label puts v under the lock of its type, whose master is replica 0x777. The event
        // below is attached to v, so changing its comment is subject to that lock.
        db__label_apply_label<S>(q.h, lt, v);
        event = ev(v, 0, 1, 0, "first");
    });
    // A refusal takes both "-replace" in the client name and the check switched on. It is waived
    // only when the client is sync and the caller is privileged as well; either one alone is still
    // refused, as the second and third cases show.
    const struct {
        const char* client;
        int check, privileged;
        bool refused;
    } cases[] = {
        {"chevent -replace", 1, 0, true}, {"chevent -replace", 1, 1, true},
        {"sync -replace", 1, 0, true},    {"sync -replace", 1, 1, false},
        {"chevent", 1, 0, false},         {"chevent -replace", 0, 0, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.client) + (c.privileged ? " privileged" : "") +
                     (c.check ? "" : " unchecked"));
        // Each case writes a different text, so finding it afterwards proves that this update went
        // through, and not finding it proves that it was refused.
        const std::string text = "comment " + std::to_string(++n);
        db_test::output_capture cap;
        const int r = q.update([&](auto s) {
            q.h->client_name = c.client;
            q.h->mod_master_check = c.check;
            q.h->privileged_caller = c.privileged;
            db__event_update_comment<decltype(s)>(q.h, event, text.c_str());
        });
        const std::string printed = cap.finish();
        EXPECT_EQ(r, c.refused ? DB_REFUSED : DB_OK) << printed;
        // Restored before comment_of() reads the event, so only the update runs under the client
        // name of the case. The other two settings are assigned anew by each case.
        q.h->client_name = "tester";
        if (c.refused) {
            EXPECT_NE(printed.find("modmaster locked version"), std::string::npos) << printed;
            EXPECT_NE(comment_of(event), text);
        } else {
            EXPECT_EQ(comment_of(event), text);
        }
    }
    EXPECT_EQ(q.check(), "");
}

TEST_P(Events, DeletingEventsDropsTheirStrings) {
    tbs_dbid_t p = 0, other = 0, a = 0, b = 0, c = 0;
    txn([&](auto) {
        p = object(QIB_MTYPE_POOL);
        other = object(QIB_MTYPE_POOL);
        // a and c share the comment "shared" across two objects, while b has a comment and a user
        // of its own. Deletions can thus be seen both to drop unused strings and to keep used
        // ones.
        a = ev(p, 0, 1, 0, "shared");
        b = ev(p, 0, 2, 0, "only b", "bob");
        c = ev(other, 0, 3, 0, "shared");
    });
    txn([&](auto s) {
        using S = decltype(s);
        const auto rb = record<S>(b);
        db__event_delete_event<S>(q.h, b);
        EXPECT_EQ(refcount<S>(rb.comment), -1);
        EXPECT_EQ(refcount<S>(rb.names), -1);  // "bob" named no other event
        EXPECT_EQ(refcount<S>(rb.host), 2);    // the host of a and c
    });
    EXPECT_EQ(object_scan(p, 1), dbids{a});
    // Removes a, the last event of p. "shared" loses one of its two references, so c must still
    // read it below.
    txn([&](auto s) { db__event_delete_obj<decltype(s)>(q.h, p); });
    EXPECT_EQ(object_scan(p, 1), dbids{});
    EXPECT_EQ(object_scan(other, 1), dbids{c});
    EXPECT_EQ(comment_of(c), "shared");
    // Deleting the object deletes its events.
    txn([&](auto) { EXPECT_EQ(del(other), DB_OK); });
    EXPECT_EQ(time_scan(0), dbids{});
    EXPECT_EQ(q.check(), "");
}

TEST_P(Events, AnObjectWithManyEventsLosesThemAll) {
    tbs_dbid_t p = 0;
    txn([&](auto) {
        p = object(QIB_MTYPE_POOL);
        // i % 3 spreads the 21 events over seconds 100 to 102, seven in each, so the deletion also
        // has to get through runs of events with equal times.
        for (int i = 0; i < 21; ++i) ev(p, 0, 100 + i % 3);
    });
    txn([&](auto s) { db__event_delete_obj<decltype(s)>(q.h, p); });
    EXPECT_EQ(object_scan(p, 1), dbids{});
    EXPECT_EQ(q.check(), "");
}

// ---- Scans -----------------------------------------------------------------------------------------

TEST_P(Events, TheDbidScanGoesBothWays) {
    dbids made;
    txn([&](auto) {
        const tbs_dbid_t p = object(QIB_MTYPE_POOL);
        // The times fall from 50 to 46 while the dbids rise, so a scan that ordered by time would
        // return the reverse of what is expected.
        for (int i = 0; i < 5; ++i) made.push_back(ev(p, 0, 50 - i));
    });
    // This scan has no cursor. The caller passes the last dbid it received, which is itself
    // excluded, and 0 starts at the end that suits the direction. Forward from made[2] therefore
    // begins with made[3].
    auto batch = [&](int backward, tbs_dbid_t last, int n) {
        dbids out(static_cast<std::size_t>(n));
        int count = -1;
        EXPECT_EQ(q.read([&](auto s) {
            db__event_next_events<decltype(s)>(q.h, backward, last, n, out.data(), &count);
        }),
                  DB_OK);
        // A count left at -1 is turned into 0, since casting it to size_t would ask for an
        // enormous vector.
        out.resize(static_cast<std::size_t>(std::max(count, 0)));
        return out;
    };
    EXPECT_EQ(batch(0, 0, 3), (dbids{made[0], made[1], made[2]}));
    EXPECT_EQ(batch(0, made[2], 3), (dbids{made[3], made[4]}));
    EXPECT_EQ(batch(1, 0, 2), (dbids{made[4], made[3]}));
    EXPECT_EQ(batch(1, made[3], 5), (dbids{made[2], made[1], made[0]}));
    EXPECT_EQ(batch(0, 0, 0), dbids{});
}

TEST_P(Events, AnObjectScanHonoursDirectionStartAndBound) {
    tbs_dbid_t p = 0;
    dbids at;  // events at 10, 20, 30, 40 seconds
    txn([&](auto) {
        p = object(QIB_MTYPE_POOL);
        const tbs_dbid_t other = object(QIB_MTYPE_POOL);
        // The other object's events at 25 and 35 lie between those of p, so a scan that failed to
        // filter by object would show them.
        ev(other, 0, 25);
        // Created out of time order, so that neither dbid order nor its reverse matches the order
        // by time. The positions in at follow this list: at[1] is the event at 10 seconds.
        for (int sec : {30, 10, 40, 20}) at.push_back(ev(p, 0, sec));
        ev(other, 0, 35);
    });
    const tbs_dbid_t e10 = at[1], e20 = at[3], e30 = at[0], e40 = at[2];
    EXPECT_EQ(object_scan(p, 1), (dbids{e40, e30, e20, e10}));
    EXPECT_EQ(object_scan(p, 0), (dbids{e10, e20, e30, e40}));
    EXPECT_EQ(object_scan(p, 1, 0, 20), (dbids{e40, e30}));  // seconds above the bound
    EXPECT_EQ(object_scan(p, 0, 0, 30), (dbids{e10, e20}));  // seconds below it
    EXPECT_EQ(object_scan(p, 1, 30), (dbids{e30, e20, e10}));
    EXPECT_EQ(object_scan(p, 0, 20), (dbids{e20, e30, e40}));
    // No event lies at 35, so the scan begins with the next older one at 30. The event at 10
    // equals the bound and is left out.
    EXPECT_EQ(object_scan(p, 1, 35, 10), (dbids{e30, e20}));
}

TEST_P(Events, EventsOfOneSecondComeByMicrosecondsThenNewestDbidFirst) {
    tbs_dbid_t p = 0, usec7 = 0, usec3 = 0, tie_a = 0, tie_b = 0;
    txn([&](auto) {
        p = object(QIB_MTYPE_POOL);
        // The event with the higher microsecond is created first. Schema 80 then puts usec7 ahead
        // by time and schema 54 puts usec3 ahead by dbid, so the two orders can be told apart.
        usec7 = ev(p, 0, 100, 7);
        usec3 = ev(p, 0, 100, 3);
        tie_a = ev(p, 0, 90, 1);
        tie_b = ev(p, 0, 90, 1);
    });
    // Schema 54 has no microseconds: the later event comes first.
    const dbids newest =
        s80() ? dbids{usec7, usec3, tie_b, tie_a} : dbids{usec3, usec7, tie_b, tie_a};
    EXPECT_EQ(object_scan(p, 1), newest);
    EXPECT_EQ(time_scan(0), newest);
    // Oldest first is the exact reverse, ties included: tie_a comes before tie_b.
    dbids oldest = newest;
    std::reverse(oldest.begin(), oldest.end());
    EXPECT_EQ(object_scan(p, 0), oldest);
}

TEST_P(Events, AFullBatchKeepsTheCursorAndAShortOneClosesIt) {
    tbs_dbid_t p = 0, q4 = 0;
    txn([&](auto) {
        p = object(QIB_MTYPE_POOL);
        q4 = object(QIB_MTYPE_POOL);
        for (int i = 0; i < 5; ++i) ev(p, 0, 10 + i);
        for (int i = 0; i < 4; ++i) ev(q4, 0, 10 + i);
    });
    std::vector<int> batches;
    EXPECT_EQ(object_scan(p, 1, 0, 0, 2, &batches).size(), 5u);
    EXPECT_EQ(batches, (std::vector<int>{2, 2, 1}));
    batches.clear();
    EXPECT_EQ(object_scan(q4, 0, 0, 0, 2, &batches).size(), 4u);
    // Four events fill two batches of 2 exactly. A full batch does not reveal that it was the
    // last, so the cursor stays open and one more read returns 0 and closes it. Five events end
    // with a short batch of 1 and need no extra read.
    EXPECT_EQ(batches, (std::vector<int>{2, 2, 0}));
    batches.clear();
    EXPECT_EQ(time_scan(0, 0, 0, 3, &batches).size(), 9u);
    EXPECT_EQ(batches, (std::vector<int>{3, 3, 3, 0}));
}

TEST_P(Events, ElementScansSeeOnlyEventsWithThatElement) {
    tbs_dbid_t e1 = 0, e2 = 0, none = 0, in1 = 0, in1b = 0, in2 = 0;
    txn([&](auto) {
        e1 = elem();
        e2 = elem();
        const tbs_dbid_t v1 = version(main_branch(e1));
        const tbs_dbid_t p = object(QIB_MTYPE_POOL);
        // The element scan goes by the element passed at creation, not by the object: this event
        // is attached to a version and still belongs to e1's scan.
        in1 = ev(v1, e1, 10);
        none = ev(p, 0, 20);
        in2 = ev(e2, e2, 30);
        in1b = ev(e1, e1, 40);
    });
    EXPECT_EQ(time_scan(e1), (dbids{in1b, in1}));
    EXPECT_EQ(time_scan(e2), dbids{in2});
    EXPECT_EQ(time_scan(0), (dbids{in1b, in2, none, in1}));
    EXPECT_EQ(time_scan(0, 0, 15), (dbids{in1b, in2, none}));
    EXPECT_EQ(time_scan(e1, 30), dbids{in1});
    ASSERT_EQ(q.read([&](auto s) {
        db_cursor* c = nullptr;
        tbs_dbid_t out[8];
        int count = 0;
        db__event_scan_events<decltype(s)>(q.h, e1, &c, 8, out, &count);
        EXPECT_EQ(count, 2);
        // Two events in a buffer of 8 make a short batch, so the cursor is already closed after
        // one call and nothing is left open.
        EXPECT_EQ(c, nullptr);
    }),
              DB_OK);
}

TEST_P(Events, AStartSecondTakesTheWholeOfThatSecond) {
    tbs_dbid_t p = 0, at0 = 0, at500 = 0, later = 0, earlier = 0;
    txn([&](auto) {
        p = object(QIB_MTYPE_POOL);
        earlier = ev(p, 0, 99, 999999);
        at0 = ev(p, 0, 100, 0);
        // In newest-first order this event precedes the one at 100.000000. A scan that started at
        // second 100 with microsecond 0 would skip it.
        at500 = ev(p, 0, 100, 500);
        later = ev(p, 0, 101, 0);
    });
    // Schema 80 orders the second by microseconds, schema 54 by the newer dbid.
    const dbids want = {at500, at0, earlier};
    EXPECT_EQ(time_scan(0, 100), want);
    EXPECT_EQ(object_scan(p, 1, 100), want);
    EXPECT_EQ(time_scan(0, 101).front(), later);
}

// ---- Visible scan ------------------------------------------------------------------------------------

std::set<tbs_dbid_t> allowed_objects;
// Kept at namespace level, like the allowed set, because the hooks below are plain functions and
// cannot capture a test's locals.
int last_op = 0;

// Replacement permission hook: grants access to exactly the objects in allowed_objects and records
// the op it was asked about, so a test can check that the scan passed its own op on.
void check_permission(db_handle*, tbs_dbid_t obj, int zero, const credutl_sid_credentials_t*,
                      int op, int* verdict) {
    EXPECT_EQ(zero, 0);
    last_op = op;
    *verdict = allowed_objects.count(obj) != 0 ? 1 : 0;
}
// Replacement hook that reports ACLs as enforced, and checks that the scan asks about level 2.
int enforced(db_handle*, int level) {
    EXPECT_EQ(level, 2);
    return 1;
}

TEST_P(Events, TheVisibleScanKeepsWhatTheCallerMaySee) {
    tbs_dbid_t e_ok = 0, e_no = 0, qib = 0, policy = 0, plain = 0;
    dbids ev_ok, ev_no, ev_qib, ev_policy, ev_plain;
    txn([&](auto) {
        e_ok = elem();
        e_no = elem();
        qib = object(QIB_MTYPE_QIB);
        policy = object(QIB_MTYPE_POLICY);
        plain = object(QIB_MTYPE_POOL);
        // The times descend in creation order, 60 down to 20, so the expected lists below read in
        // the order of these lines.
        ev_ok.push_back(ev(e_ok, e_ok, 60));
        ev_no.push_back(ev(e_no, e_no, 50));
        ev_qib.push_back(ev(qib, 0, 40));
        ev_policy.push_back(ev(policy, 0, 30));
        ev_plain.push_back(ev(plain, 0, 20));
    });
    auto visible = [&](int n) {
        return scan(n, [&](auto s, db_cursor** c, int k, tbs_dbid_t* out, int* count) {
            if constexpr (decltype(s)::schema == 80)
                db__event_scan_events_visible_80(q.h, 0, c, k, nullptr, 11, 22, out, count);
            else
                db__event_scan_events_visible_54(q.h, 0, c, k, nullptr, 11, 22, out, count);
        });
    };
    // In schema 54 the visible scan is refused as an invalid RPC, so this branch checks the
    // failure and its message and returns; the filtering below is tested in schema 80 only.
    if (!s80()) {
        db_test::output_capture cap;
        int r = q.call(db::call_kind::read, [&](auto) {
            db_cursor* c = nullptr;
            tbs_dbid_t out[4];
            int count = 0;
            db__event_scan_events_visible_54(q.h, 0, &c, 4, nullptr, 1, 2, out, &count);
        });
        // Ended by hand after q.call(), and before the capture is finished, so anything printed
        // while ending is captured too.
        db_end_trans(q.h);
        const std::string printed = cap.finish();
        EXPECT_EQ(r, DB_FAILED);
        EXPECT_NE(printed.find("Invalid RPC"), std::string::npos) << printed;
        return;
    }
    // Not enforced: every event but those of policies and role maps, which
    // their ACLs govern at every level.
    {
        // The block limits this override to the first two scans. With nothing allowed, the events
        // of e_no and qib still appear and only the policy's is missing; allowing the policy
        // brings the total to five.
        db::scoped_op perm(db::ext::obj_check_permission, {"", check_permission, nullptr});
        allowed_objects.clear();
        EXPECT_EQ(visible(10), (dbids{ev_ok[0], ev_no[0], ev_qib[0], ev_plain[0]}));
        EXPECT_EQ(last_op, 11);
        allowed_objects = {policy};
        EXPECT_EQ(visible(10).size(), 5u);
    }
    db::scoped_op acl(db::ext::qib_acl_enforced, {"", enforced, nullptr});
    db::scoped_op perm(db::ext::obj_check_permission, {"", check_permission, nullptr});
    allowed_objects = {e_ok, qib};
    // With enforcement on, the events of e_no and policy disappear because they are not in the
    // set. The pool's event stays although the pool is not in the set either.
    EXPECT_EQ(visible(10), (dbids{ev_ok[0], ev_qib[0], ev_plain[0]}));
    allowed_objects = {e_no, policy};
    // A batch size of 2 with hidden events at 60 and 40 seconds checks that skipped events neither
    // end the scan early nor cost a visible one.
    EXPECT_EQ(visible(2), (dbids{ev_no[0], ev_policy[0], ev_plain[0]}));
    // The set outlives the test, so it is emptied here to keep its entries out of whatever runs
    // next.
    allowed_objects.clear();
}

}  // namespace
