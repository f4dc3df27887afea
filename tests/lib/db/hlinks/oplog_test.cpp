// Operation-log entries in both schemas: order numbers and ids from the
// counters, events and payload strings, reads forwards and backwards, the
// id look-ups, deletion by order number, the id reset, the configuration
// record reference and the entries that cannot be appended.
#include "hlinks/oplog/oplog.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/frame/frame.h"
#include "names/cr/cr.h"
#include "obj_fixture.h"
#include "activities/view/view.h"

namespace {

using obj_test::ObjTest;
using orders = std::vector<qib_oplog_order_t>;

// The helpers open their own transactions or reads, so a test sees what earlier calls have left in
// the database. Data goes in through append() and comes back through read(), which copies the
// entries out before freeing them; counter() and record() look past that interface at the stored
// state.
class Oplog : public ObjTest {
protected:
    // A configuration record of a view, with one derived-object oid.
    tbs_dbid_t config_record() {
        // Starts at 0, the value append() uses for an entry without a configuration record.
        tbs_dbid_t cr = 0;
        const tbs_oid_t member = obj_test::oid_of(0xc0c0);
        txn([&](auto s) {
            // The record holds a reference on its view, so the view must exist.
            tbs_uuid_t u{};
            u.time_low[0] = 0xc0;
            const tbs_dbid_t view = db__view_create_view<decltype(s)>(q.h, &u, "h", "/v");
            EXPECT_EQ(db__cr_create_cr<decltype(s)>(q.h, view, 1000, nullptr, 1, &member, 0,
                                                    nullptr, 1, 2, 0, nullptr, &cr),
                      DB_OK);
        });
        return cr;
    }
    std::int32_t cr_refs(tbs_dbid_t cr) {
        // Starts at -1, so a read that fails cannot pass for a count of 0, which is a real result
        // once the last entry is gone.
        std::int32_t n = -1;
        EXPECT_EQ(q.read([&](auto s) {
            using S = decltype(s);
            db::eng e(q.h);
            e.find_dbid(S::cr::dbid, cr);
            e.crread(S::cr::refcount, &n);
        }),
                  DB_OK);
        return n;
    }

    // Appends an entry in its own transaction; its order number.
    qib_oplog_order_t append(tbs_dbid_t replica, qib_oplog_id_t id,
                             std::vector<tbs_dbid_t> events = {}, std::string payload = "",
                             tbs_dbid_t cr = 0, std::int32_t event_time = 0,
                             std::int32_t entry_time = 1000) {
        // Zeroing the entry matters for its order field: an entry that arrives with an order
        // number is refused.
        db_oplog_entry_t e{};
        e.replica = replica;
        e.oplog_id = id;
        e.event_time = event_time;
        e.cr = cr;
        e.nevents = static_cast<std::int32_t>(events.size());
        // An entry without events is passed as count 0 and a null pointer, because data() of an
        // empty vector need not be null.
        e.events = events.empty() ? nullptr : events.data();
        e.payload_len = static_cast<std::uint32_t>(payload.size());
        e.payload = payload.empty() ? nullptr : payload.data();
        e.entry_time = entry_time;
        qib_oplog_order_t order = 0;
        txn([&](auto s) { db__oplog_append_entry<decltype(s)>(q.h, &e, &order); });
        return order;
    }
    // A copy that owns its events and payload, so it stays usable after the entries it came from
    // are freed.
    struct entry {
        tbs_dbid_t replica;
        qib_oplog_id_t id;
        std::int32_t event_time, entry_time;
        tbs_dbid_t cr;
        std::vector<tbs_dbid_t> events;
        std::string payload;
        qib_oplog_order_t order;
    };
    std::vector<entry> read(int backward, qib_oplog_order_t start, int n) {
        std::vector<entry> got;
        // Holds at least one element, so that a read of 0 entries still passes a real array.
        std::vector<db_oplog_entry_t> out(static_cast<std::size_t>(n > 0 ? n : 1));
        EXPECT_EQ(q.read([&](auto s) {
            using S = decltype(s);
            int count = -1;
            db__oplog_next_entries<S>(q.h, backward, start, n, out.data(), &count);
            for (int i = 0; i < count; ++i) {
                const db_oplog_entry_t& e = out[static_cast<std::size_t>(i)];
                // The values follow the declaration order of entry. event_time and entry_time have
                // the same type, so swapping them would compile and go unnoticed here.
                entry x{e.replica, e.oplog_id, e.event_time, e.entry_time, e.cr, {}, {}, e.order};
                if (e.nevents > 0) x.events.assign(e.events, e.events + e.nevents);
                if (e.nevents == 0) {
                    EXPECT_EQ(e.events, nullptr);
                }
                EXPECT_NE(e.payload, nullptr);
                // The payload has a terminator that payload_len does not count: for a length of 7,
                // the byte at index 7 is the NUL.
                EXPECT_EQ(e.payload[e.payload_len], '\0');
                // Copied by length, since a payload may hold NUL bytes of its own.
                x.payload.assign(e.payload, e.payload_len);
                got.push_back(x);
            }
            // Comes last, because the events and payload pointers in out are still used by the
            // loop above.
            db__oplog_free_entries<S>(q.h, out.data(), count);
        }),
                  DB_OK);
        return got;
    }
    orders order_of(const std::vector<entry>& v) {
        orders o;
        for (const entry& e : v) o.push_back(e.order);
        return o;
    }
    // The tests use counter 1 for the last order number taken and counter 2 for the last own id.
    std::int32_t counter(int n) {
        std::int32_t v = 0;
        EXPECT_EQ(q.read([&](auto s) { v = db__seq_get_seq_state<decltype(s)>(q.h, n); }), DB_OK);
        return v;
    }
    // Fetches the stored record by its order number, for fields that read() does not show. It has
    // to run inside a read or transaction callback, as it opens none itself.
    template <class S>
    typename S::oplog::record record(qib_oplog_order_t order) {
        db::eng e(q.h);
        EXPECT_TRUE(e.keyfind(S::oplog::order, &order));
        typename S::oplog::record r{};
        e.recread(&r);
        return r;
    }
};
// Each test body runs once per schema; schema-dependent code is picked through the type of the
// callback's argument.
INSTANTIATE_TEST_SUITE_P(Schemas, Oplog, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         obj_test::schema_name);

TEST_P(Oplog, AppendsTakeOrderNumbersAndOwnIdsFromTheirCounters) {
    // Id 0 asks for the next own id from counter 2, while the order number comes from counter 1 in
    // either case.
    EXPECT_EQ(append(7, 0), 1u);
    EXPECT_EQ(append(7, 0), 2u);
    EXPECT_EQ(counter(2), 2);
    EXPECT_EQ(append(9, 500), 3u);  // an id given leaves counter 2 alone
    EXPECT_EQ(counter(2), 2);
    EXPECT_EQ(counter(1), 3);
    // Start 0 on a forward read means from the first entry.
    const auto all = read(0, 0, 10);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, 1u);
    EXPECT_EQ(all[1].id, 2u);
    EXPECT_EQ(all[2].id, 500u);
    EXPECT_EQ(all[2].replica, 9u);
    EXPECT_EQ(all[0].entry_time, 1000);
    EXPECT_EQ(all[0].event_time, 1000);  // none given: the entry time
    EXPECT_EQ(q.check(), "");
}

TEST_P(Oplog, TimesDefaultToNow) {
    // Taken before the appends, so it is a lower bound for the time they fill in.
    const std::int32_t before = static_cast<std::int32_t>(std::time(nullptr));
    append(1, 0, {}, "", 0, 0, 0);
    // Entry time is again left to the clock, but the event time of 77 is given and must not be
    // replaced by it.
    append(1, 0, {}, "", 0, 77, 0);
    const auto all = read(0, 0, 2);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_GE(all[0].entry_time, before);
    // The ten minutes of slack keep a slow run from failing; the check is only that the time is
    // close to now.
    EXPECT_LE(all[0].entry_time, before + 600);
    EXPECT_EQ(all[0].event_time, all[0].entry_time);
    EXPECT_EQ(all[1].event_time, 77);
}

TEST_P(Oplog, ReadsGoForwardAndBackwardFromAStart) {
    for (int i = 0; i < 3; ++i) append(1, 0);
    // The start is exclusive in both directions: a read from 2 goes on with 3 forwards and with 1
    // backwards. Start 0 stands for the near end, the first entry forwards and the last one
    // backwards.
    EXPECT_EQ(order_of(read(0, 0, 2)), (orders{1, 2}));
    EXPECT_EQ(order_of(read(0, 2, 2)), (orders{3}));
    EXPECT_EQ(order_of(read(1, 0, 2)), (orders{3, 2}));
    EXPECT_EQ(order_of(read(1, 2, 5)), (orders{1}));
    // Nothing follows the last entry, which gives an empty result and not an error.
    EXPECT_EQ(order_of(read(0, 3, 5)), orders{});
    EXPECT_EQ(order_of(read(0, 0, 0)), orders{});
    // A start that was deleted goes on with the next entry there is.
    txn([&](auto s) {
        const qib_oplog_order_t two = 2;
        EXPECT_EQ(db__oplog_delete_entries<decltype(s)>(q.h, &two, 1), 1);
    });
    EXPECT_EQ(order_of(read(0, 2, 5)), (orders{3}));
    EXPECT_EQ(order_of(read(1, 2, 5)), (orders{1}));
}

TEST_P(Oplog, EventsAndPayloadAreStoredAsPrivateStrings) {
    // The explicit length keeps the bytes after the NUL: 2 + 1 + 4 = 7. Built from the literal
    // alone, the string would end after "op".
    const std::string payload("op\0data", 7);
    const qib_oplog_order_t one = append(1, 0, {0x20000011});
    const qib_oplog_order_t three = append(1, 0, {0x20000021, 0x20000022, 0x20000023}, payload);
    const qib_oplog_order_t none = append(1, 0);
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        const auto r1 = record<S>(one);
        // A single event fits in the record itself, so no events string is made and its id stays
        // 0. The same goes for the absent payload.
        EXPECT_EQ(r1.first_event, 0x20000011u);
        EXPECT_EQ(r1.events, 0u);
        EXPECT_EQ(r1.payload, 0u);
        const auto r3 = record<S>(three);
        EXPECT_EQ(r3.nevents, 3);
        EXPECT_EQ(r3.payload_len, 7u);
        char* buf = nullptr;
        int len = 0;
        db__str_get_str<S>(q.h, r3.events, &buf, &len);
        // Three events need a string of just 8 bytes, two dbids of 4 bytes, because the first
        // event is kept in the record's first_event.
        EXPECT_EQ(len, 8);
        db__str_free_str_80(&buf);
        EXPECT_EQ(refcount<S>(r3.payload), 1);
        EXPECT_EQ(record<S>(none).first_event, 0u);
    }),
              DB_OK);
    const auto all = read(0, 0, 3);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].events, (std::vector<tbs_dbid_t>{0x20000011}));
    EXPECT_EQ(all[1].events, (std::vector<tbs_dbid_t>{0x20000021, 0x20000022, 0x20000023}));
    EXPECT_EQ(all[1].payload, payload);
    EXPECT_TRUE(all[2].events.empty());
    // A missing payload reads back as an empty string; read() also checks that its pointer is not
    // null.
    EXPECT_EQ(all[2].payload, "");
    EXPECT_EQ(q.check(), "");
}

TEST_P(Oplog, IdLookUpsGiveTheStartOfAForwardRead) {
    append(5, 10);  // 1
    append(6, 3);   // 2
    append(5, 20);  // 3
    append(5, 30);  // 4
    // Gives the start for a forward read that goes on after id in the entries of replica r: one
    // less than the order number of r's next entry, or DB_OPLOG_END if there is none.
    auto start_after = [&](tbs_dbid_t r, qib_oplog_id_t id) {
        qib_oplog_order_t o = 0;
        EXPECT_EQ(q.read([&](auto s) { db__oplog_id_to_order<decltype(s)>(q.h, r, id, &o); }),
                  DB_OK);
        return o;
    };
    EXPECT_EQ(start_after(5, 10), 2u);  // 5's next entry (id 20) is order 3
    // The id asked for need not exist: after 15 the next id of replica 5 is 20, at order 3, so the
    // start is 2.
    EXPECT_EQ(start_after(5, 15), 2u);
    // The first entry of replica 5 has order 1, so the start is 0, which reads from the beginning.
    EXPECT_EQ(start_after(5, 0), 0u);
    EXPECT_EQ(start_after(5, 30), DB_OPLOG_END);  // the last id of 5
    EXPECT_EQ(start_after(6, 3), DB_OPLOG_END);   // the next entry is another replica's
    EXPECT_EQ(start_after(4, 1), DB_OPLOG_END);   // 4 has no entries: 5's do not count
    // Order 2 belongs to replica 6, yet it serves as a start, because the read skips it and
    // returns order 3.
    EXPECT_EQ(order_of(read(0, start_after(5, 10), 1)), (orders{3}));
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        qib_oplog_order_t o = 99, before = 99;
        // Returns 1 when the exact id exists, with its order number and the start that makes a
        // forward read begin at it.
        EXPECT_EQ(db__oplog_find_entry<S>(q.h, 5, 20, &o, &before), 1);
        EXPECT_EQ(o, 3u);
        EXPECT_EQ(before, 2u);
        o = 99;
        // Unlike the look-up above, an id that does not exist is not rounded up to the next one:
        // the result is 0 and the order variable keeps its 99.
        EXPECT_EQ(db__oplog_find_entry<S>(q.h, 5, 25, &o, &before), 0);
        EXPECT_EQ(o, 99u);
    }),
              DB_OK);
}

TEST_P(Oplog, DeletionStopsAtAMissingOrderNumber) {
    const tbs_dbid_t cr = config_record();
    int strings_before = -1;
    // Counted after the configuration record is made, so that strings belonging to it or its view
    // are not taken for leftovers of the entries.
    ASSERT_EQ(q.read([&](auto s) { strings_before = string_count<decltype(s)>(); }), DB_OK);
    // Every entry has two events and a payload, so that deletion has strings to release as well as
    // a reference on the record.
    for (int i = 0; i < 7; ++i) append(1, 0, {0x20000001, 0x20000002}, "p", cr);
    EXPECT_EQ(cr_refs(cr), 7);
    txn([&](auto s) {
        const qib_oplog_order_t six = 6;
        EXPECT_EQ(db__oplog_delete_entries<decltype(s)>(q.h, &six, 1), 1);
    });
    txn([&](auto s) {
        const qib_oplog_order_t list[3] = {5, 6, 7};
        // Order 5 is deleted, 6 is already gone and ends the call with 0, and 7 is never reached.
        // Of the 7 references, 7 - 1 - 1 = 5 remain.
        EXPECT_EQ(db__oplog_delete_entries<decltype(s)>(q.h, list, 3), 0);
        // An empty list has no missing number in it and counts as success.
        EXPECT_EQ(db__oplog_delete_entries<decltype(s)>(q.h, list, 0), 1);
    });
    EXPECT_EQ(order_of(read(0, 0, 10)), (orders{1, 2, 3, 4, 7}));
    EXPECT_EQ(cr_refs(cr), 5);
    txn([&](auto s) {
        // The gap between 4 and 7 does no harm, since only numbers named in the list have to
        // exist.
        const qib_oplog_order_t list[5] = {1, 2, 3, 4, 7};
        EXPECT_EQ(db__oplog_delete_entries<decltype(s)>(q.h, list, 5), 1);
    });
    EXPECT_EQ(cr_refs(cr), 0);  // stranded with its last reference
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        db::eng e(q.h);
        EXPECT_FALSE(e.recfrst(S::oplog::rec));
        // No events or payload strings are left behind.
        EXPECT_EQ(string_count<S>(), strings_before);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Oplog, TheIdResetSetsTheNextOwnId) {
    txn([&](auto s) {
        tbs_dbid_t self = 42;
        // Makes 42 this replica, whose ids are the ones a reset is checked against.
        db__misc_access_this_replica_dbid<decltype(s)>(q.h, 1, &self);
    });
    // Gives ids 1 to 12 at order numbers 1 to 12. The deletion below relies on the two being
    // equal.
    for (int i = 0; i < 12; ++i) append(42, 0);
    append(42, DB_OPLOG_ID_MAX);  // the highest id never bars a reset
    append(43, 100);              // nor do other replicas' ids
    // Ids 11 and 12 lie above 10: refused.
    const std::string printed =
        failing([&](auto s) { db__oplog_reset_oplog_id<decltype(s)>(q.h, 10); });
    EXPECT_NE(printed.find("Invalid RPC"), std::string::npos) << printed;
    // Refused for its size: the value does not fit the signed 32-bit counter.
    failing([&](auto s) { db__oplog_reset_oplog_id<decltype(s)>(q.h, 0x80000000u); });
    // Neither refused reset has moved the counter.
    EXPECT_EQ(counter(2), 12);
    txn([&](auto s) {
        const qib_oplog_order_t list[2] = {11, 12};
        db__oplog_delete_entries<decltype(s)>(q.h, list, 2);
    });
    // Entries with ids up to 10 remain: a reset to 10 is accepted.
    txn([&](auto s) { db__oplog_reset_oplog_id<decltype(s)>(q.h, 10); });
    EXPECT_EQ(counter(2), 10);
    append(42, 0);
    const auto last = read(1, 0, 1);
    ASSERT_EQ(last.size(), 1u);
    // The reset value counts as the last id used, so the next own id is 10 + 1.
    EXPECT_EQ(last[0].id, 11u);
}

TEST_P(Oplog, EntriesThatCannotBeAppendedAreRefusedAndNothingIsTaken) {
    // One event and one byte give the bad cases a real pointer, so that the count or length alone
    // is at fault.
    tbs_dbid_t ev = 0x20000001;
    char byte = 'x';
    // The initialisers are positional: the fifth value is the event count, the seventh the payload
    // length and the last the order number. A change to the field order of db_oplog_entry_t would
    // silently alter what these cases test.
    const struct {
        const char* what;
        db_oplog_entry_t e;
    } cases[] = {
        {"an order number given", {1, 1, 0, 0, 0, nullptr, 0, nullptr, 0, 9}},
        {"a negative event count", {1, 1, 0, 0, -1, &ev, 0, nullptr, 0, 0}},
        {"events missing", {1, 1, 0, 0, 2, nullptr, 0, nullptr, 0, 0}},
        {"payload missing", {1, 1, 0, 0, 0, nullptr, 5, nullptr, 0, 0}},
        {"a payload too long", {1, 1, 0, 0, 0, nullptr, 0x80000000u, &byte, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string printed = failing([&](auto s) {
            qib_oplog_order_t o = 0;
            db__oplog_append_entry<decltype(s)>(q.h, &c.e, &o);
        });
        EXPECT_NE(printed.find("Invalid RPC"), std::string::npos) << printed;
    }
    // No order number has been used up by the refused entries, so the next good one would still
    // get 1.
    EXPECT_EQ(counter(1), 0);
    EXPECT_TRUE(read(0, 0, 5).empty());
}

TEST_P(Oplog, AMissingConfigurationRecordIsAMissingDbid) {
    db_oplog_entry_t e{};
    e.replica = 1;
    e.cr = 0x20000005;
    // The transaction is opened and aborted by hand because this test needs the error code itself,
    // which db::call returns.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    db_test::output_capture cap;
    const int r = db::call(q.h, db::update_call("test_append"), {e.cr}, [&](auto s) {
        qib_oplog_order_t o = 0;
        db__oplog_append_entry<decltype(s)>(q.h, &e, &o);
        // Reached only if the append does not fail, in which case the check for DB_NO_SUCH_DBID
        // fails.
        return DB_OK;
    });
    cap.finish();
    db_abort_trans(q.h);
    EXPECT_EQ(r, DB_NO_SUCH_DBID);
    EXPECT_TRUE(read(0, 0, 5).empty());
}

}  // namespace
