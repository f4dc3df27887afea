// Jov activities on real schema-80 databases: the info, moves between
// streams, listings in batches of 2, the change-set count that never goes
// down (the process going on), change sets of 3 and 0 entries byte for
// byte, the view look-up and the delete.
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "jov_fixture.h"
#include "cm/jovact/jovact.h"
#include "objects/objlist/objlist.h"
#include "cm/stream/stream.h"

namespace {

using jov_test::dbids;
using S = db::schema80;

// Checks the schema-80 activity calls at two levels: through their own read and write calls, and
// by reading the stored records and strings directly. Writes go through txn or q.update and reads
// through q.read, whose result is how a failure inside a call that returns nothing becomes
// visible. The helpers stream, activity and set build the state, while info and count_of read it
// back in separate calls, so what is compared has come from the database. Most tests end with
// q.check(), which must report nothing.
class JovActivities : public ::testing::Test, public jov_test::fixture {
protected:
    tbs_dbid_t stream() { return make(QIB_MTYPE_JOV_STREAM); }
    tbs_dbid_t activity(tbs_dbid_t stream, const char* name = nullptr) {
        const tbs_dbid_t a = make(QIB_MTYPE_JOV_ACTIVITY);
        // The fields are name, stream, count and state, in that order. With neither a stream nor a
        // name the set call is left out, so the record stays just as its creation left it.
        if (stream != 0 || name != nullptr) set(a, {const_cast<char*>(name), stream, 0, 0});
        return a;
    }
    // A null name or a zero field means "leave as it is", so this helper can change a value but
    // cannot clear one. A stored count of 7, for example, survives a set that passes 0.
    void set(tbs_dbid_t a, qib_jov_activity_info_t info) {
        txn([&](auto) { db__jov_activity_set_info_80(q.h, a, &info); });
    }
    // The info with the name copied out.
    struct info_t {
        std::string name;
        bool has_name;
        tbs_dbid_t stream;
        std::uint32_t count;
        tbs_dbid_t state;
    };
    info_t info(tbs_dbid_t a) {
        qib_jov_activity_info_t i{};
        EXPECT_EQ(q.read([&](auto) { db__jov_activity_get_info_80(q.h, a, &i); }), DB_OK);
        // The name is copied before the free call, which releases the string and nulls the
        // pointer. has_name keeps a missing name apart from an empty one, since both copy to "".
        info_t out{i.name != nullptr ? i.name : "", i.name != nullptr, i.dbid1, i.value, i.dbid2};
        db__jov_activity_free_info_80(&i);
        EXPECT_EQ(i.name, nullptr);
        return out;
    }
    std::uint32_t count_of(tbs_dbid_t a) {
        // A start value no test stores, so a call that succeeds without writing its output is
        // noticed. The argument before the pointer picks the direction: 0 reads the count, 1
        // writes it.
        std::uint32_t n = 0xdead;
        EXPECT_EQ(q.read([&](auto) { db__jov_activity_access_cset_count_80(q.h, a, 0, &n); }),
                  DB_OK);
        return n;
    }
    // Stores a count in its own transaction: the call's result.
    int write_count(tbs_dbid_t a, std::uint32_t n, std::string* printed = nullptr) {
        // A refused write prints a message; the capture keeps it out of the test's output and lets
        // the caller look at it through printed.
        db_test::output_capture cap;
        const int r = q.update([&](auto) { db__jov_activity_access_cset_count_80(q.h, a, 1, &n); });
        const std::string out = cap.finish();
        if (printed != nullptr) *printed = out;
        return r;
    }
};

TEST_F(JovActivities, ANewActivityHasNothingAndCannotBeReadUntilItHasAStream) {
    const tbs_dbid_t a = activity(0);
    const auto rec = record<S::jov_activity::record>(S::jov_activity::dbid, a);
    // Zero in name and cset means that no string is attached, so a new activity owns nothing in
    // the string table.
    EXPECT_EQ(rec.name, 0u);
    EXPECT_EQ(rec.cset_count, 0u);
    EXPECT_EQ(rec.cset, 0u);
    EXPECT_EQ(rec.state, 0u);
    qib_jov_activity_info_t i{};
    db_test::output_capture cap;
    // The read needs a stream to answer with, so it fails while there is none; the same read
    // succeeds below once the stream is set.
    EXPECT_EQ(q.read([&](auto) { db__jov_activity_get_info_80(q.h, a, &i); }), DB_FAILED);
    EXPECT_NE(cap.finish().find("DBMS error in"), std::string::npos);
    const tbs_dbid_t s = stream();
    set(a, {nullptr, s, 0, 0});
    const info_t got = info(a);
    EXPECT_FALSE(got.has_name);
    EXPECT_EQ(got.stream, s);
    EXPECT_EQ(got.count, 0u);
    EXPECT_EQ(q.check(), "");
}

TEST_F(JovActivities, SetInfoChangesOnlyTheFieldsItIsGiven) {
    const tbs_dbid_t s1 = stream(), s2 = stream();
    const tbs_dbid_t a = activity(s1, "fix-1");
    set(a, {nullptr, 0, 7, 0x20000077});
    info_t got = info(a);
    EXPECT_EQ(got.name, "fix-1");
    EXPECT_EQ(got.stream, s1);
    EXPECT_EQ(got.count, 7u);
    EXPECT_EQ(got.state, 0x20000077u);
    // A new stream alone moves the activity to that stream's set 6.
    set(a, {nullptr, s2, 0, 0});
    got = info(a);
    EXPECT_EQ(got.stream, s2);
    EXPECT_EQ(got.name, "fix-1");
    EXPECT_EQ(got.count, 7u);
    const auto members = [&](tbs_dbid_t s) {
        // A batch of 5 is larger than the one activity that either stream can hold here.
        return flat(batches(5, [&](db_cursor** c, tbs_dbid_t* out, int* n) {
            return db__jov_stream_get_child_activities_80(q.h, s, c, 5, out, n);
        }));
    };
    EXPECT_TRUE(members(s1).empty());
    EXPECT_EQ(members(s2), (dbids{a}));
    // Starts at -1, which is neither of the two answers, so that an output left unwritten cannot
    // pass for a 0 or a 1.
    tbs_boolean_t parent = -1;
    ASSERT_EQ(q.read([&](auto) { db__jov_activity_is_parent_stream_80(q.h, s2, a, &parent); }),
              DB_OK);
    EXPECT_EQ(parent, 1);
    ASSERT_EQ(q.read([&](auto) { db__jov_activity_is_parent_stream_80(q.h, s1, a, &parent); }),
              DB_OK);
    EXPECT_EQ(parent, 0);
    // A new name replaces the old string.
    const db_strid_t old_name = record<S::jov_activity::record>(S::jov_activity::dbid, a).name;
    set(a, {const_cast<char*>("fix-2"), 0, 0, 0});
    EXPECT_EQ(info(a).name, "fix-2");
    // The helper answers -1 for a string that is no longer stored. The id had to be noted before
    // the rename, because the record then names the new string.
    EXPECT_EQ(refcount(old_name), -1);
    EXPECT_EQ(q.check(), "");
}

TEST_F(JovActivities, TheCountNeverGoesDownAndTheProcessGoesOn) {
    const tbs_dbid_t a = activity(stream());
    ASSERT_EQ(write_count(a, 7), DB_OK);
    // The increment of the public call: read, add one, write.
    std::uint32_t n = 0;
    ASSERT_EQ(q.update([&](auto) {
        db__jov_activity_access_cset_count_80(q.h, a, 0, &n);
        ++n;
        db__jov_activity_access_cset_count_80(q.h, a, 1, &n);
    }),
              DB_OK);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(count_of(a), 8u);
    // Lower: refused as caller input, the count kept.
    std::string printed;
    EXPECT_EQ(write_count(a, 6, &printed), DB_FAILED);
    EXPECT_NE(printed.find("Invalid RPC sent for current schema from 'tester'"), std::string::npos)
        << printed;
    EXPECT_EQ(count_of(a), 8u);
    // Writing the stored value again is accepted: the rule is "not lower", not "higher".
    EXPECT_EQ(write_count(a, 8), DB_OK);
    // The increment from the highest count wraps to 0: refused too.
    ASSERT_EQ(write_count(a, 0xffffffffu), DB_OK);
    // Unsigned arithmetic takes 0xffffffff plus one to 0, which is below the stored count, so the
    // write meets the same refusal as the 6 above.
    EXPECT_EQ(q.update([&](auto) {
        std::uint32_t c = 0;
        db__jov_activity_access_cset_count_80(q.h, a, 0, &c);
        ++c;
        db__jov_activity_access_cset_count_80(q.h, a, 1, &c);
    }),
              DB_FAILED);
    EXPECT_EQ(count_of(a), 0xffffffffu);
    // Set info is held to the same rule, and refused before it changes
    // anything else.
    const tbs_dbid_t other = stream();
    db_test::output_capture cap;
    // The count of 3 is the offending field. A new name and a new stream travel with it, so the
    // checks below can tell whether either was applied before the refusal.
    qib_jov_activity_info_t lower{const_cast<char*>("renamed"), other, 3, 0};
    EXPECT_EQ(q.update([&](auto) { db__jov_activity_set_info_80(q.h, a, &lower); }), DB_FAILED);
    cap.finish();
    const info_t got = info(a);
    EXPECT_FALSE(got.has_name);
    EXPECT_NE(got.stream, other);
    EXPECT_EQ(got.count, 0xffffffffu);
    EXPECT_EQ(q.check(), "");
}

// The stored form of a change set, written out by hand in host order.
std::string entry_bytes(std::uint32_t time, std::uint32_t kind, std::uint32_t dbid) {
    std::string s;
    for (std::uint32_t w : {time, kind, dbid}) {
        // Lowest byte first: 0x5f000001 becomes 01 00 00 5f. On a big-endian host the outer and
        // the inner pair are swapped, which reverses the word to 5f 00 00 01.
        unsigned char b[4] = {static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                              static_cast<unsigned char>(w >> 16),
                              static_cast<unsigned char>(w >> 24)};
        if constexpr (std::endian::native == std::endian::big) {
            std::swap(b[0], b[3]);
            std::swap(b[1], b[2]);
        }
        s.append(reinterpret_cast<const char*>(b), 4);
    }
    return s;
}

TEST_F(JovActivities, ChangeSetsOfThreeAndZeroEntriesByteForByte) {
    const tbs_dbid_t a = activity(stream());
    const qib_cset_ent_t three[] = {
        {0x5f000001, 1, 0x20000010}, {0x5f000002, 3, 0x0000002a}, {-1, 2, 0x3fffffff}};
    txn([&](auto) { db__jov_activity_set_changeset_80(q.h, a, three, 3); });
    const db_strid_t stored = record<S::jov_activity::record>(S::jov_activity::dbid, a).cset;
    // Three words of four bytes per entry, 36 bytes in all, in the order given. The time of -1 is
    // stored as four ff bytes.
    EXPECT_EQ(string_bytes(stored), entry_bytes(0x5f000001, 1, 0x20000010) +
                                        entry_bytes(0x5f000002, 3, 0x2a) +
                                        entry_bytes(0xffffffffu, 2, 0x3fffffff));
    qib_cset_ent_t* got = nullptr;
    int n = -1;
    ASSERT_EQ(q.read([&](auto) { db__jov_activity_get_changeset_80(q.h, a, &n, &got); }), DB_OK);
    ASSERT_EQ(n, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].time, three[i].time);
        EXPECT_EQ(got[i].kind, three[i].kind);
        EXPECT_EQ(got[i].dbid, three[i].dbid);
    }
    db__jov_activity_free_changeset_80(got);
    tbs_boolean_t has = -1;
    ASSERT_EQ(q.read([&](auto) { db__jov_activity_has_changeset_80(q.h, a, &has); }), DB_OK);
    EXPECT_EQ(has, 1);
    // Private strings: an equal change set elsewhere is a string of its own.
    const tbs_dbid_t b = activity(stream());
    txn([&](auto) { db__jov_activity_set_changeset_80(q.h, b, three, 3); });
    EXPECT_NE(record<S::jov_activity::record>(S::jov_activity::dbid, b).cset, stored);

    // Zero entries: no string, the old one gone.
    txn([&](auto) { db__jov_activity_set_changeset_80(q.h, a, nullptr, 0); });
    EXPECT_EQ(record<S::jov_activity::record>(S::jov_activity::dbid, a).cset, 0u);
    EXPECT_EQ(refcount(stored), -1);
    ASSERT_EQ(q.read([&](auto) { db__jov_activity_get_changeset_80(q.h, a, &n, &got); }), DB_OK);
    EXPECT_EQ(n, 0);
    db__jov_activity_free_changeset_54(got);
    ASSERT_EQ(q.read([&](auto) { db__jov_activity_has_changeset_80(q.h, a, &has); }), DB_OK);
    EXPECT_EQ(has, 0);
    // A negative count is refused.
    failing([&](auto) { db__jov_activity_set_changeset_80(q.h, a, three, -1); });
    EXPECT_EQ(q.check(), "");
}

TEST_F(JovActivities, ListingsInBatchesOfTwo) {
    const tbs_dbid_t s = stream();
    const dbids three{activity(s), activity(s), activity(s)};
    const auto all = [&](auto op) {
        // The listing calls passed in report through out and n, so their return value is not used
        // and the wrapper supplies the DB_OK that batches expects.
        return batches(2, [&](db_cursor** c, tbs_dbid_t* out, int* n) {
            op(q.h, c, 2, out, n);
            return DB_OK;
        });
    };
    auto bs = all(db__jov_activity_get_all_activities_80);
    EXPECT_EQ(flat(bs), three);
    // Each item is a batch size and the cursor's state: "+" for a cursor still open, "." for one
    // that was closed. Three activities in batches of 2 give two and more to come, then one and
    // the end.
    EXPECT_EQ(shape(bs), "2+ 1.");
    bs = all([](db_handle* h, db_cursor** c, int n, tbs_dbid_t* out, int* count) {
        db__obj_next_objs_80(h, QIB_MTYPE_JOV_ACTIVITY, c, n, out, count);
    });
    EXPECT_EQ(flat(bs), three);
    // Exactly two: closed in the same call.
    txn([&](auto) { db__obj_delete_obj_80(q.h, three[2]); });
    EXPECT_EQ(shape(all(db__jov_activity_get_all_activities_80)), "2.");
    // With their change-set counts, in set order.
    set(three[1], {nullptr, 0, 5, 0});
    // The room for two entries must match the batch size of 2 passed below. The set holds two
    // activities after the delete, so one call lists them and leaves the cursor null.
    std::vector<qib_jov_activity_modcount_t> out(2);
    int n = 0;
    db_cursor* c = nullptr;
    ASSERT_EQ(q.read([&](auto) {
        return db__jov_stream_get_child_activities_with_modcount_80(q.h, s, &c, 2, out.data(), &n);
    }),
              DB_OK);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(out[0].dbid, three[0]);
    EXPECT_EQ(out[0].modcount, 0u);
    EXPECT_EQ(out[1].dbid, three[1]);
    EXPECT_EQ(out[1].modcount, 5u);
    EXPECT_EQ(c, nullptr);
}

TEST_F(JovActivities, TheViewOfAnActivity) {
    const tbs_dbid_t a = activity(stream());
    tbs_dbid_t view = 0xdead;
    ASSERT_EQ(q.read([&](auto) { db__jov_activity_get_view_80(q.h, a, &view); }), DB_OK);
    // No view is an ordinary answer, 0 with DB_OK, and not a failure.
    EXPECT_EQ(view, 0u);
    txn([&](auto) {
        S::view::record rec{};
        rec.dbid = 0x20000200;
        rec.activity = a;
        // The view record is stored straight through the engine. It is the record that names the
        // activity, so the look-up has to find it from the activity's side.
        db::eng(q.h).fillnew(S::view::rec, &rec);
    });
    ASSERT_EQ(q.read([&](auto) { db__jov_activity_get_view_80(q.h, a, &view); }), DB_OK);
    EXPECT_EQ(view, 0x20000200u);
}

TEST_F(JovActivities, DeletingRemovesTheStringsAndTheVariables) {
    const tbs_dbid_t a = activity(stream(), "doomed");
    const qib_cset_ent_t one[] = {{1, 3, 2}};
    txn([&](auto) { db__jov_activity_set_changeset_80(q.h, a, one, 1); });
    // Read before the delete, since the string ids cannot be had from the record once it is gone.
    const auto rec = record<S::jov_activity::record>(S::jov_activity::dbid, a);
    txn([&](auto) { EXPECT_EQ(db__obj_delete_obj_80(q.h, a), DB_OK); });
    EXPECT_EQ(refcount(rec.name), -1);
    EXPECT_EQ(refcount(rec.cset), -1);
    EXPECT_EQ(jov_test::var_deletes(), (dbids{a}));
    EXPECT_EQ(records(S::jov_activity::rec), 0);
    EXPECT_EQ(q.check(), "");
}

}  // namespace
