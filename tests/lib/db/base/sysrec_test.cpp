// System records: the sequence counters, the generation number, this
// replica's dbid and the replicated flag, and object locks with their
// exclusion lists, in both schemas.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/core/cursor.h"
#include "db_fixture.h"
#include "strings/str/str.h"
#include "base/sys/objlock.h"
#include "base/sys/seq.h"
#include "base/sys/sysrec.h"

namespace {

// The parameter is the schema number, so each test runs once per schema. Test bodies are generic
// lambdas: the fixture calls them with a value whose type stands for the schema, and decltype(s)
// turns it into the template argument of the db__ functions.
class SysRec : public ::testing::TestWithParam<int> {
protected:
    // Declared before q because members are built in declaration order and q is constructed from
    // env; destruction runs the other way round.
    db_test::environment env;
    db_test::qib q{env, GetParam()};
    template <class F>
    void txn(F&& body) {
        // A fatal failure here leaves only this helper, not the test that called it, so the
        // statements after a failed txn still run.
        ASSERT_EQ(q.update(body), DB_OK);
    }
};

TEST_P(SysRec, CountersStartAtZeroAndHandOutOneFirst) {
    txn([&](auto s) {
        using S = decltype(s);
        for (int c = 0; c < DB_SEQ_COUNT; ++c) {
            // The state is the last number handed out, and next only looks ahead: with state 0 it
            // answers 1 and the state stays 0. The two takes after it then move the counter to 1
            // and 2.
            EXPECT_EQ(db__seq_next_seq_num<S>(q.h, c), 1) << c;
            EXPECT_EQ(db__seq_get_seq_state<S>(q.h, c), 0) << c;
            EXPECT_EQ(db__seq_gen_seq_num<S>(q.h, c), 1) << c;
            EXPECT_EQ(db__seq_gen_seq_num<S>(q.h, c), 2) << c;
        }
    });
    // Numbers taken in an aborted transaction come back.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // Counter 0 stands at 2 after the first transaction. This take moves it to 3, the abort puts
    // it back to 2, and so the following transaction gets 3 again and not 4.
    q.call(db::call_kind::update, [&](auto s) { db__seq_gen_seq_num<decltype(s)>(q.h, 0); });
    ASSERT_EQ(db_abort_trans(q.h), DB_OK);
    txn([&](auto s) { EXPECT_EQ(db__seq_gen_seq_num<decltype(s)>(q.h, 0), 3); });
    EXPECT_EQ(q.check(), "");
}

// The candidate, state plus one, is returned whether or not it is stored, so a caller has to test
// the result against the same bits to know if it owns the number. From 0x1fffffff the candidate
// 0x20000000 shares a bit with 0xe0000000: it comes back, but the counter stays at 0x1fffffff.
TEST_P(SysRec, ACounterValueWithARefusedBitIsNotTaken) {
    txn([&](auto s) {
        using S = decltype(s);
        struct {
            std::int32_t from;
            std::uint32_t bits;
            std::int32_t value;
            std::int32_t after;
        } cases[] = {
            {0, 0xe0000000u, 1, 1},                             // taken
            {0x1ffffffe, 0xe0000000u, 0x1fffffff, 0x1fffffff},  // the last one taken
            {0x1fffffff, 0xe0000000u, 0x20000000, 0x1fffffff},  // the first refused
            {0x7ffffffe, 0, 0x7fffffff, 0x7fffffff},            // no bits: as db__seq_gen_seq_num
        };
        for (const auto& c : cases) {
            // Forced, so that a row may start below the value the row before it left behind and
            // the rows do not depend on their order.
            db__seq_set_seq_state<S>(q.h, DB_SEQ_DBID, c.from, 1);
            EXPECT_EQ(db__seq_gen_seq_num_unless<S>(q.h, DB_SEQ_DBID, c.bits), c.value) << c.from;
            EXPECT_EQ(db__seq_get_seq_state<S>(q.h, DB_SEQ_DBID), c.after) << c.from;
            // No row touches this counter, so a value other than 0 would mean that the set or the
            // take wrote to the wrong word.
            EXPECT_EQ(db__seq_get_seq_state<S>(q.h, DB_SEQ_OBJ_DBID), 0) << c.from;
        }
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(SysRec, SettingCounters) {
    txn([&](auto s) {
        using S = decltype(s);
        // Twelve takes leave the counter at 12, which makes the 10 set next a step backwards.
        for (int i = 0; i < 12; ++i) db__seq_gen_seq_num<S>(q.h, 2);
        db__seq_set_seq_state<S>(q.h, 2, 10, 1);  // backwards with force
        EXPECT_EQ(db__seq_gen_seq_num<S>(q.h, 2), 11);
        db__seq_set_seq_state<S>(q.h, 2, 11, 0);  // its own value without force
        EXPECT_EQ(db__seq_get_seq_state<S>(q.h, 2), 11);
        // Going forward needs no force, even over a gap. The value set counts as already handed
        // out, so the next number is 501, not 500.
        db__seq_set_seq_state<S>(q.h, 4, 500, 0);
        EXPECT_EQ(db__seq_next_seq_num<S>(q.h, 4), 501);
        // The counters are separate words.
        EXPECT_EQ(db__seq_get_seq_state<S>(q.h, 3), 0);
    });
}

// Each EXPECT_DEATH statement runs in a child process, so what it does to a counter is not seen by
// the statements after it. Only the plain in_call lines change the state that the later cases
// build on.
TEST_P(SysRec, CounterMisuseIsAnInternalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    auto in_call = [&](auto f) { return q.call(db::call_kind::update, f); };
    // Counters 0 to 4 exist; 5 is the first index refused.
    EXPECT_DEATH(in_call([&](auto s) { db__seq_gen_seq_num<decltype(s)>(q.h, 5); }),
                 "Internal error in");
    EXPECT_DEATH(in_call([&](auto s) {
                     using S = decltype(s);
                     // Lifts the counter to 1 so that the unforced 0 on the next line is a step
                     // backwards. Without it 0 would be the counter's own value, which is
                     // accepted.
                     db__seq_gen_seq_num<S>(q.h, 1);
                     db__seq_set_seq_state<S>(q.h, 1, 0, 0);
                 }),
                 "Internal error in");
    // A counter standing at 0x7fffffff hands out nothing.
    in_call([&](auto s) { db__seq_set_seq_state<decltype(s)>(q.h, 0, 0x7fffffff, 0); });
    EXPECT_DEATH(in_call([&](auto s) { db__seq_gen_seq_num<decltype(s)>(q.h, 0); }),
                 "Internal error in");
    // Looking ahead fails as well as taking, since 0x7fffffff plus one does not fit the signed
    // 32-bit result.
    EXPECT_DEATH(in_call([&](auto s) { db__seq_next_seq_num<decltype(s)>(q.h, 0); }),
                 "Internal error in");
    std::int32_t still = 0;
    // Reading the state computes no successor, so it still works on a counter that is used up.
    in_call([&](auto s) { still = db__seq_get_seq_state<decltype(s)>(q.h, 0); });
    EXPECT_EQ(still, 0x7fffffff);
    // Taken in pairs: the same counter twice, a counter of 5, or either at
    // its end.
    std::int32_t a = 0, b = 0;
    // Counter 0 still stands at 0x7fffffff from above, which makes {1, 0} and {0, 1} the cases at
    // the end. The bad counter is tried in both positions because each of the two has to be
    // checked.
    for (const auto& [first, second] : {std::pair{1, 1}, {1, 5}, {5, 1}, {1, 0}, {0, 1}}) {
        EXPECT_DEATH(
            in_call([&](auto s) { db__seq_gen_seq_nums<decltype(s)>(q.h, first, second, &a, &b); }),
            "Internal error in")
            << first << " " << second;
    }
    db_abort_trans(q.h);
}

TEST_P(SysRec, TwoCountersTakenTogether) {
    txn([&](auto s) {
        using S = decltype(s);
        // Starts the two counters far apart, so that results stored through the wrong pointer
        // would show: 1 and 41 cannot be confused.
        db__seq_set_seq_state<S>(q.h, DB_SEQ_OPLOG_ID, 40, 0);
        std::int32_t order = 0, id = 0;
        db__seq_gen_seq_nums<S>(q.h, DB_SEQ_ORDER, DB_SEQ_OPLOG_ID, &order, &id);
        EXPECT_EQ(order, 1);
        EXPECT_EQ(id, 41);
        // The same pair in the other order. Each result follows the position of its counter in the
        // call, so the pointers are swapped along with the counters.
        db__seq_gen_seq_nums<S>(q.h, DB_SEQ_OPLOG_ID, DB_SEQ_ORDER, &id, &order);
        EXPECT_EQ(order, 2);
        EXPECT_EQ(id, 42);
        // A single take carries on from the pairs: two of them left this counter at 2.
        EXPECT_EQ(db__seq_gen_seq_num<S>(q.h, DB_SEQ_ORDER), 3);
        for (int c : {DB_SEQ_OBJ_DBID, DB_SEQ_DBID, DB_SEQ_SPARE})
            EXPECT_EQ(db__seq_get_seq_state<S>(q.h, c), 0) << c;
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(SysRec, ControlRecordFields) {
    txn([&](auto s) {
        using S = decltype(s);
        // A newly created database starts at generation 2, not 0.
        EXPECT_EQ(db__misc_get_db_gen_num<S>(q.h), 2u);
        db__misc_set_db_gen_num<S>(q.h, 41);
        tbs_dbid_t replica = 0x20000005;
        // The access functions work in both directions: 1 as the second argument stores the value
        // behind the pointer, 0 loads into it.
        db__misc_access_this_replica_dbid<S>(q.h, 1, &replica);
        std::uint32_t replicated = 1;
        db__misc_access_replicated_flag<S>(q.h, 1, &replicated);
    });
    // A transaction of its own, so the values are read back after the commit and not from within
    // the update that wrote them.
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(db__misc_get_db_gen_num<S>(q.h), 41u);
        tbs_dbid_t replica = 0;
        db__misc_access_this_replica_dbid<S>(q.h, 0, &replica);
        EXPECT_EQ(replica, 0x20000005u);
        std::uint32_t replicated = 0;
        db__misc_access_replicated_flag<S>(q.h, 0, &replicated);
        EXPECT_EQ(replicated, 1u);
        // The counters beside them are untouched.
        EXPECT_EQ(db__seq_get_seq_state<S>(q.h, 0), 0);
    }),
              DB_OK);
}

// ---- Object locks ------------------------------------------------------------------------

struct names {
    // Owns the characters that ptrs points into. Neither the vector nor its strings may change
    // once ptrs is filled, and a copy of the struct would still point into the original.
    std::vector<std::string> texts;
    std::vector<char*> ptrs;
    explicit names(std::vector<std::string> t) : texts(std::move(t)) {
        for (auto& s : texts) ptrs.push_back(s.data());
    }
    // The result only borrows the pointer array and the strings, so it must not outlive this
    // object.
    db_lock_info_t info() { return {static_cast<int>(ptrs.size()), ptrs.data()}; }
};

// Fetches one lock and returns its exclusion list as strings of its own. *locked becomes 1 or 0,
// and an object without a lock gives an empty list, just as a lock without names does, so callers
// have to check *locked to tell them apart.
template <class S>
std::vector<std::string> read_lock(db_handle* h, tbs_dbid_t dbid, std::uint32_t* flags,
                                   int* locked) {
    db_lock_info_t info{};
    *locked = db__lock_get_lock_info<S>(h, dbid, &info, flags);
    // The names are copied before the free below, which gives up the array they are read from.
    std::vector<std::string> out;
    for (int i = 0; i < info.count; ++i) out.emplace_back(info.names[i]);
    if (*locked == 0) {
        EXPECT_EQ(info.names, nullptr);
    }
    // Called for an unlocked object too, where names is already null. The free also resets the
    // pointer, as the next check shows.
    db__lock_free_lock_info<S>(h, &info);
    EXPECT_EQ(info.names, nullptr);
    return out;
}

TEST_P(SysRec, LocksKeepTheirExclusionListAndFlags) {
    names list({"alice", "bob"});
    txn([&](auto s) {
        using S = decltype(s);
        db_lock_info_t i = list.info();
        db__lock_set_lock<S>(q.h, 10, &i, 0x1000001);
        db_lock_info_t empty{0, nullptr};
        db__lock_set_lock<S>(q.h, 11, &empty, 7);
    });
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        std::uint32_t flags = 0;
        int locked = 0;
        EXPECT_EQ(read_lock<S>(q.h, 10, &flags, &locked),
                  (std::vector<std::string>{"alice", "bob"}));
        EXPECT_EQ(locked, 1);
        EXPECT_EQ(flags, 0x1000001u);
        EXPECT_TRUE(read_lock<S>(q.h, 11, &flags, &locked).empty());
        EXPECT_EQ(locked, 1);
        EXPECT_EQ(flags, 7u);
        EXPECT_TRUE(read_lock<S>(q.h, 12, &flags, &locked).empty());
        EXPECT_EQ(locked, 0);
        const tbs_dbid_t none[] = {1, 2, 12};
        // One locked object among those given is enough for the answer 1: here 11 is locked and 1
        // is not.
        const tbs_dbid_t some[] = {1, 11};
        EXPECT_EQ(db__lock_check_locks<S>(q.h, none, 3), 0);
        EXPECT_EQ(db__lock_check_locks<S>(q.h, some, 2), 1);
        // The empty list is string id 0.
        db::eng e(q.h);
        // The key is passed by address, so it needs a variable. keyfind makes the matching record
        // current, and recread then copies that record.
        tbs_dbid_t d = 11;
        ASSERT_TRUE(e.keyfind(S::lock::object, &d));
        typename S::lock::record rec{};
        e.recread(&rec);
        EXPECT_EQ(rec.excl_list, 0u);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(SysRec, EqualListsShareOneStringAndSurviveTheOtherLocksDelete) {
    names list({"carol"});
    db_strid_t list_a = 0, list_b = 0;
    txn([&](auto s) {
        using S = decltype(s);
        db_lock_info_t i = list.info();
        db__lock_set_lock<S>(q.h, 20, &i, 0);
        db__lock_set_lock<S>(q.h, 21, &i, 0);
        // Reads the lock records directly because db__lock_get_lock_info hands out the names, not
        // the id of the stored list that is compared here.
        db::eng e(q.h);
        typename S::lock::record rec{};
        tbs_dbid_t d = 20;
        e.keyfind(S::lock::object, &d);
        e.recread(&rec);
        list_a = rec.excl_list;
        d = 21;
        e.keyfind(S::lock::object, &d);
        e.recread(&rec);
        list_b = rec.excl_list;
    });
    EXPECT_EQ(list_a, list_b);
    // The list is still used by the lock on 21, so this delete must leave the strings in place;
    // the read below still finds "carol".
    txn([&](auto s) { db__lock_delete_lock<decltype(s)>(q.h, 20); });
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        std::uint32_t flags = 0;
        int locked = 0;
        EXPECT_TRUE(read_lock<S>(q.h, 20, &flags, &locked).empty());
        EXPECT_EQ(locked, 0);
        EXPECT_EQ(read_lock<S>(q.h, 21, &flags, &locked), (std::vector<std::string>{"carol"}));
    }),
              DB_OK);
    txn([&](auto s) { db__lock_delete_lock<decltype(s)>(q.h, 21); });
    // Both locks gone: the list and the name strings are gone too.
    ASSERT_EQ(q.read([&](auto s) {
        db::eng e(q.h);
        // No string record is left at all, so the delete of the last user removed the list as well
        // as the name.
        EXPECT_FALSE(e.recfrst(decltype(s)::str::rec));
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(SysRec, LockingTwiceOrUnlockingAnUnlockedObjectIsAnInternalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A null list is accepted and means a lock without exclusions. The lock is committed, so the
    // second attempt below meets it in a later transaction.
    txn([&](auto s) { db__lock_set_lock<decltype(s)>(q.h, 30, nullptr, 0); });
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    auto in_call = [&](auto f) { return q.call(db::call_kind::update, f); };
    EXPECT_DEATH(in_call([&](auto s) { db__lock_set_lock<decltype(s)>(q.h, 30, nullptr, 0); }),
                 "Internal error in");
    EXPECT_DEATH(in_call([&](auto s) { db__lock_delete_lock<decltype(s)>(q.h, 31); }),
                 "Internal error in");
    db_abort_trans(q.h);
}

TEST_P(SysRec, TheListingOfLockedObjectsGoesInBatches) {
    txn([&](auto s) {
        // Locked out of order on purpose: the listing comes back in ascending order of the ids.
        for (tbs_dbid_t d : {5u, 3u, 9u, 7u}) db__lock_set_lock<decltype(s)>(q.h, d, nullptr, 0);
    });
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        db_cursor* c = nullptr;
        tbs_dbid_t out[4] = {};
        int n = -1;
        // A null cursor starts a listing, and the call stores its place in c. Four locks in
        // batches of 3 give 3, 5, 7 and then 9.
        db__lock_next_locks<S>(q.h, &c, 3, out, &n);
        EXPECT_EQ(std::vector<tbs_dbid_t>(out, out + n), (std::vector<tbs_dbid_t>{3, 5, 7}));
        ASSERT_NE(c, nullptr);
        // A last batch that is not full ends the listing.
        db__lock_next_locks<S>(q.h, &c, 3, out, &n);
        EXPECT_EQ(std::vector<tbs_dbid_t>(out, out + n), (std::vector<tbs_dbid_t>{9}));
        EXPECT_EQ(c, nullptr);
        // One that is exactly full keeps the cursor; the next call ends it.
        db__lock_next_locks<S>(q.h, &c, 4, out, &n);
        EXPECT_EQ(n, 4);
        ASSERT_NE(c, nullptr);
        // A full batch of 4 cannot tell that nothing follows, so the end shows only here, as a
        // count of 0 and a null cursor.
        db__lock_next_locks<S>(q.h, &c, 4, out, &n);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(c, nullptr);
        // A batch size of 0 returns nothing and keeps the cursor.
        db__lock_next_locks<S>(q.h, &c, 0, out, &n);
        EXPECT_EQ(n, 0);
        EXPECT_NE(c, nullptr);
        // The listing did not reach its end, so its cursor is still open and the caller has to
        // close it.
        db__cursor_close(q.h, &c);
    }),
              DB_OK);
    // Objects unlocked between two calls are skipped.
    db_cursor* c = nullptr;
    tbs_dbid_t out[4] = {};
    int n = 0;
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    q.call(db::call_kind::update, [&](auto s) {
        using S = decltype(s);
        db__lock_next_locks<S>(q.h, &c, 1, out, &n);
        EXPECT_EQ(out[0], 3u);
        // 3 has been returned already and 5 would be next. With both gone the cursor has to move
        // on to 7 without relying on either record.
        db__lock_delete_lock<S>(q.h, 3);
        db__lock_delete_lock<S>(q.h, 5);
        db__lock_next_locks<S>(q.h, &c, 1, out, &n);
        EXPECT_EQ(out[0], 7u);
        db__cursor_close(q.h, &c);
    });
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
}

// The generator appends the schema number, which gives test names made of letters and digits only,
// as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(BothSchemas, SysRec, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         [](const auto& info) { return "schema" + std::to_string(info.param); });

}  // namespace
