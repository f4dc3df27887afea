// Baselines, checkpoints, components and timelines on real databases: the
// owner of a baseline (timeline first), change-set lists byte for byte, the
// schema-80 checkpoint kept in a baseline record (texts in place, kind read
// back 0, its scan empty), the schema-54 checkpoint record 63, and the
// mastership matrix of the checkpoint delete and rename in both schemas.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hlinks/arrow/arrow.h"
#include "cm/baseline/baseline.h"
#include "cm/checkpoint/checkpoint.h"
#include "cm/component/component.h"
#include "objects/dispatch/kinds.h"
#include "jov_fixture.h"
#include "cm/jovact/jovact.h"
#include "objects/objlist/objlist.h"
#include "cm/stream/stream.h"
#include "base/sys/sysrec.h"
#include "cm/timeline/timeline.h"
#include "objects/wkobj/wkobj.h"

namespace {

using jov_test::dbids;
using S = db::schema80;

// Checks baselines, checkpoints, components and timelines by writing through their calls and
// comparing both what the matching reads return and what the records and strings hold. Baselines
// works on schema 80, Mastership runs in both schemas, and the Checkpoint54 tests make a schema-54
// fixture of their own. A write goes through txn, which expects success, or through q.update or
// committed where the result itself is under test. String ids are noted before a replacement or
// delete, so that refcount can show afterwards that the old string went. The tie and remove
// helpers of Mastership build the locked states that the delete and rename checks are run against.
class Baselines : public ::testing::Test, public jov_test::fixture {
protected:
    tbs_dbid_t baseline(tbs_dbid_t owner, const char* t1 = "one", const char* t2 = "two") {
        const tbs_dbid_t b = make(QIB_MTYPE_JOV_BASELINE);
        set_info(b, owner, t1, t2);
        return b;
    }
    void set_info(tbs_dbid_t b, tbs_dbid_t owner, const char* t1, const char* t2) {
        // The owner's kind is passed as 0: it is worked out on reading, where the info comes back
        // with the kind of the owner found.
        const qib_jov_baseline_info_t info{owner, 0, const_cast<char*>(t1), const_cast<char*>(t2)};
        txn([&](auto) { db__jov_baseline_set_info_80(q.h, b, &info); });
    }
    struct info_t {
        tbs_dbid_t owner;
        qib_mtype_t mtype;
        std::string t1, t2;
    };
    info_t info(tbs_dbid_t b) {
        qib_jov_baseline_info_t i{};
        EXPECT_EQ(q.read([&](auto) { db__jov_baseline_get_info_80(q.h, b, &i); }), DB_OK);
        // The texts are copied while the call's strings still exist; the free call comes after.
        // Building a std::string needs a pointer that is not null, and a text set from null comes
        // back as an empty string.
        info_t out{i.dbid, i.mtype, i.text1, i.text2};
        db__jov_baseline_free_info_80(&i);
        return out;
    }
    tbs_dbid_t timeline(tbs_dbid_t stream) {
        const tbs_dbid_t t = make(QIB_MTYPE_JOV_TIMELINE);
        // A stream of 0 leaves the timeline without one, and its info cannot be read in that
        // state.
        const qib_jov_timeline_info_t i{stream};
        txn([&](auto) { db__jov_timeline_set_info_80(q.h, t, &i); });
        return t;
    }
};

TEST_F(Baselines, TheTimelineOwnerComesFirst) {
    const tbs_dbid_t s = make(QIB_MTYPE_JOV_STREAM);
    const tbs_dbid_t tl = timeline(s);
    const tbs_dbid_t comp = make(QIB_MTYPE_JOV_COMPONENT);
    const tbs_dbid_t b = baseline(tl);
    info_t got = info(b);
    EXPECT_EQ(got.owner, tl);
    EXPECT_EQ(got.mtype, QIB_MTYPE_JOV_TIMELINE);
    EXPECT_EQ(got.t1, "one");
    EXPECT_EQ(got.t2, "two");
    // Given a component afterwards it joins set 4 too and still reads the
    // timeline.
    set_info(b, comp, "three", nullptr);
    // The null second text has replaced "two" with an empty one. This differs from an activity's
    // name, where null leaves the old value alone.
    got = info(b);
    EXPECT_EQ(got.owner, tl);
    EXPECT_EQ(got.t1, "three");
    EXPECT_EQ(got.t2, "");
    const tbs_dbid_t c = baseline(comp);
    got = info(c);
    EXPECT_EQ(got.owner, comp);
    EXPECT_EQ(got.mtype, QIB_MTYPE_JOV_COMPONENT);
    // Old texts are dropped.
    const auto rec = record<S::jov_baseline::record>(S::jov_baseline::dbid, c);
    // Owner 0 leaves the component in place while both texts are replaced. The record was read
    // just before, so its old text id can be looked up afterwards.
    set_info(c, 0, "new", "texts");
    EXPECT_EQ(refcount(rec.text2), -1);
    EXPECT_EQ(info(c).owner, comp);
    EXPECT_EQ(q.check(), "");
}

TEST_F(Baselines, ABaselineWithoutOwnerCannotBeRead) {
    const tbs_dbid_t b = baseline(0);
    qib_jov_baseline_info_t i{};
    db_test::output_capture cap;
    // A baseline can exist without an owner, but its info cannot be answered, so the read ends in
    // an error and not in an owner of 0.
    EXPECT_EQ(q.read([&](auto) { db__jov_baseline_get_info_80(q.h, b, &i); }), DB_FAILED);
    EXPECT_NE(cap.finish().find("DBMS error in"), std::string::npos);
}

// A read that fails on the second text hands back no string at all: the
// caller of a failed call frees nothing.
TEST_F(Baselines, AFailedReadLeavesNoStringBehind) {
    const tbs_dbid_t t = timeline(make(QIB_MTYPE_JOV_STREAM));
    const tbs_dbid_t b = baseline(t, "first", "second");
    // Keeps the true string ids: one serves to derive an absent id, the other to repair the record
    // at the end.
    const auto good = record<S::jov_baseline::record>(S::jov_baseline::dbid, b);
    // The second text names a string record that is not there.
    const auto point_text2 = [&](db_strid_t id) {
        // Writes the field straight through the engine, since the set call would store a proper
        // string. crwrite works on the current record, so find_dbid has to come first.
        txn([&](auto) {
            db::eng e(q.h);
            e.find_dbid(S::jov_baseline::dbid, b);
            e.crwrite(S::jov_baseline::text2, &id);
        });
    };
    // An offset of 2^20 lands far above the ids of the few strings in this database, so the lookup
    // of the text finds no record.
    point_text2(good.text1 + (db_strid_t{1} << 20));
    // Both calls read the same record but in opposite text order. The broken text2 is the
    // baseline's second text and the checkpoint's first, so the failure strikes at a different
    // point in each.
    for (const bool as_checkpoint : {false, true}) {
        db_test::output_capture cap;
        qib_jov_baseline_info_t bi{};
        qib_checkpoint_info_t ci{};
        const int r = q.read([&](auto) {
            if (as_checkpoint) {
                db__checkpoint_get_info_80(q.h, b, &ci);
            } else {
                db__jov_baseline_get_info_80(q.h, b, &bi);
            }
        });
        const std::string printed = cap.finish();
        EXPECT_EQ(r, DB_FAILED) << printed;
        EXPECT_NE(printed.find("DBMS error"), std::string::npos) << printed;
        // The infos start zeroed, and the one not used in this round stays so. All four pointers
        // can therefore be tested without asking which call ran.
        EXPECT_EQ(bi.text1, nullptr);
        EXPECT_EQ(bi.text2, nullptr);
        EXPECT_EQ(ci.text1, nullptr);
        EXPECT_EQ(ci.text2, nullptr);
    }
    // The record must name a real string again before the last read and before q.check() looks at
    // the whole database.
    point_text2(good.text2);
    EXPECT_EQ(info(b).t2, "second");
    EXPECT_EQ(q.check(), "");
}

// Runs body in a public update call of a transaction that the caller then
// commits, whatever the call answered: the call's result.
template <class F>
int committed(db_test::qib& q, F&& body) {
    db_test::output_capture cap;
    if (db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) return -1;
    // Runs the body inside the transaction opened above, so a failure does not decide its fate.
    // The commit below makes permanent anything the body stored before it failed, which is what
    // the callers look for.
    const int r = q.call(db::call_kind::update, body);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    cap.finish();
    return r;
}

// A list stored for a record that is not there fails before it stores a
// string, so the caller's transaction commits no string nothing names.
TEST_F(Baselines, AListForAMissingRecordStoresNothing) {
    // An id that no object in this new database has.
    const tbs_dbid_t missing = 0x1fffff;
    const qib_cset_ent_t cset[] = {{1, 3, 5}};
    const qib_jov_baseline_cset_list_t blist[] = {{5, 6}};
    const qib_checkpoint_cset_list_t clist[] = {{5, 6}};
    const qib_baseline_t baselines[] = {{1, 5}};
    const qib_timeline_t timeline_entries[] = {{1, 3, 5}};
    // The five calls take different list types, so each is wrapped in a function without arguments
    // and one loop can run them all.
    const struct {
        const char* what;
        std::function<void()> store;
    } cases[] = {
        {"change set", [&] { db__jov_activity_set_changeset_80(q.h, missing, cset, 1); }},
        {"baseline list", [&] { db__jov_baseline_set_changeset_80(q.h, missing, 1, blist); }},
        {"checkpoint list", [&] { db__checkpoint_set_cset_list_80(q.h, missing, 1, clist); }},
        {"component list", [&] { db__jov_component_set_baseline_80(q.h, missing, 1, baselines); }},
        {"timeline list",
         [&] { db__jov_timeline_set_baseline_80(q.h, missing, 1, timeline_entries); }},
    };
    for (const auto& c : cases) {
        // Counted afresh in each round, so that a string left behind by one call is reported
        // against that call alone.
        const int strings = records(S::str::rec);
        EXPECT_EQ(committed(q, [&](auto) { c.store(); }), DB_FAILED) << c.what;
        EXPECT_EQ(records(S::str::rec), strings) << c.what;
    }
    EXPECT_EQ(q.check(), "");
}

TEST_F(Baselines, ChangeSetListsAreStoredAsTheyAre) {
    const tbs_dbid_t b = baseline(0);
    // Two 32-bit words per entry, 24 bytes for three. The values include 0 and 0xffffffff, so
    // neither can be serving as an end mark or be dropped on the way.
    const qib_jov_baseline_cset_list_t three[] = {
        {0x01020304, 7}, {0x20000005, 0}, {9, 0xffffffff}};
    txn([&](auto) { db__jov_baseline_set_changeset_80(q.h, b, 3, three); });
    const db_strid_t stored = record<S::jov_baseline::record>(S::jov_baseline::dbid, b).cset_list;
    const std::string bytes = string_bytes(stored);
    ASSERT_EQ(bytes.size(), 24u);
    // Comparing with the array's own memory shows that the entries are stored in host order with
    // no header or conversion.
    EXPECT_EQ(std::memcmp(bytes.data(), three, 24), 0);
    qib_jov_baseline_cset_list_t* got = nullptr;
    int n = -1;
    ASSERT_EQ(q.read([&](auto) { db__jov_baseline_get_changeset_80(q.h, b, &n, &got); }), DB_OK);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(got[2].dbid, 9u);
    EXPECT_EQ(got[2].value, 0xffffffffu);
    db__jov_baseline_free_changeset_80(got);
    // Zero entries with a null list is the way to clear it: the string is dropped, and the next
    // read gives a count of 0 and DB_OK.
    txn([&](auto) { db__jov_baseline_set_changeset_80(q.h, b, 0, nullptr); });
    EXPECT_EQ(refcount(stored), -1);
    ASSERT_EQ(q.read([&](auto) { db__jov_baseline_get_changeset_80(q.h, b, &n, &got); }), DB_OK);
    EXPECT_EQ(n, 0);
    db__jov_baseline_free_changeset_80(got);
    EXPECT_EQ(q.check(), "");
}

TEST_F(Baselines, ASchema80CheckpointLivesInABaselineRecord) {
    const tbs_dbid_t comp = make(QIB_MTYPE_JOV_COMPONENT);
    const tbs_dbid_t cp = make(QIB_MTYPE_CHECKPOINT);
    // Creating the checkpoint alone has made this record; nothing else in the test makes a
    // baseline.
    EXPECT_EQ(records(S::jov_baseline::rec), 1);
    const qib_checkpoint_info_t in{comp, const_cast<char*>("text a"), 2,
                                   const_cast<char*>("text b")};
    txn([&](auto) { db__checkpoint_set_info_80(q.h, cp, &in); });
    qib_checkpoint_info_t out{};
    ASSERT_EQ(q.read([&](auto) { db__checkpoint_get_info_80(q.h, cp, &out); }), DB_OK);
    EXPECT_EQ(out.dbid, comp);
    EXPECT_STREQ(out.text1, "text a");
    EXPECT_STREQ(out.text2, "text b");
    EXPECT_EQ(out.kind, 0);
    db__checkpoint_free_info_80(&out);
    EXPECT_EQ(out.text1, nullptr);
    // The baseline record holds the texts the other way round.
    const info_t as_baseline = info(cp);
    EXPECT_EQ(as_baseline.t1, "text b");
    EXPECT_EQ(as_baseline.t2, "text a");
    // Its change-set list is the baseline's.
    const qib_checkpoint_cset_list_t list[] = {{5, 6}};
    txn([&](auto) { db__checkpoint_set_cset_list_80(q.h, cp, 1, list); });
    qib_jov_baseline_cset_list_t* got = nullptr;
    int n = 0;
    // Written through the checkpoint call and read through the baseline call, which shows that
    // both use one field.
    ASSERT_EQ(q.read([&](auto) { db__jov_baseline_get_changeset_80(q.h, cp, &n, &got); }), DB_OK);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(got[0].dbid, 5u);
    db__jov_baseline_free_changeset_80(got);
    // The checkpoint scan walks record 81: nothing.
    const auto scan = batches(4, [&](db_cursor** c, tbs_dbid_t* o, int* k) {
        db__obj_next_objs_80(q.h, QIB_MTYPE_CHECKPOINT, c, 4, o, k);
        return DB_OK;
    });
    // One empty batch with the cursor closed: having nothing to list is a normal end and not an
    // error.
    EXPECT_EQ(shape(scan), "0.");
    const auto baselines = batches(4, [&](db_cursor** c, tbs_dbid_t* o, int* k) {
        db__obj_next_objs_80(q.h, QIB_MTYPE_JOV_BASELINE, c, 4, o, k);
        return DB_OK;
    });
    // The checkpoint does turn up when baselines are listed, so a caller scanning that kind has to
    // expect it.
    EXPECT_EQ(flat(baselines), (dbids{cp}));
    // Deleting it removes the baseline record, its strings and variables.
    const auto rec = record<S::jov_baseline::record>(S::jov_baseline::dbid, cp);
    // Stored: the first text field holds the checkpoint's second text.
    EXPECT_EQ(string_bytes(rec.text1), "text b");
    EXPECT_EQ(string_bytes(rec.text2), "text a");
    txn([&](auto) { EXPECT_EQ(db__obj_delete_obj_80(q.h, cp), DB_OK); });
    EXPECT_EQ(records(S::jov_baseline::rec), 0);
    EXPECT_EQ(refcount(rec.text1), -1);
    EXPECT_EQ(refcount(rec.cset_list), -1);
    EXPECT_EQ(jov_test::var_deletes(), (dbids{cp}));
    EXPECT_EQ(q.check(), "");
}

// ---- Components and timelines ----------------------------------------------------------------------

TEST_F(Baselines, ComponentListsReplaceEachOther) {
    const tbs_dbid_t comp = make(QIB_MTYPE_JOV_COMPONENT);
    qib_baseline_t* got = nullptr;
    int n = -1;
    // A component that never had a list reads as 0 entries with DB_OK. The same holds after the
    // list has been cleared.
    ASSERT_EQ(q.read([&](auto) { db__jov_component_get_baseline_80(q.h, comp, &n, &got); }), DB_OK);
    EXPECT_EQ(n, 0);
    db__jov_component_free_baseline_80(got);
    const qib_baseline_t first[] = {{100, 0x10}, {200, 0x20}};
    const qib_baseline_t second[] = {{300, 0x30}};
    txn([&](auto) { db__jov_component_set_baseline_80(q.h, comp, 2, first); });
    const db_strid_t old = record<S::jov_component::record>(S::jov_component::dbid, comp).baselines;
    // Two entries of a time and a dbid, four bytes each, make 16 bytes.
    EXPECT_EQ(string_bytes(old).size(), 16u);
    txn([&](auto) { db__jov_component_set_baseline_80(q.h, comp, 1, second); });
    EXPECT_EQ(refcount(old), -1);
    ASSERT_EQ(q.read([&](auto) { db__jov_component_get_baseline_80(q.h, comp, &n, &got); }), DB_OK);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(got[0].time, 300);
    EXPECT_EQ(got[0].dbid, 0x30u);
    db__jov_component_free_baseline_54(got);
    txn([&](auto) { db__jov_component_set_baseline_80(q.h, comp, 0, nullptr); });
    // The id of 0 means that no string is attached; an empty list does not leave an empty string
    // behind.
    EXPECT_EQ(record<S::jov_component::record>(S::jov_component::dbid, comp).baselines, 0u);
    // A list is stored once more so that the delete below has a string to remove.
    const qib_baseline_t again[] = {{1, 2}};
    txn([&](auto) { db__jov_component_set_baseline_80(q.h, comp, 1, again); });
    const db_strid_t list =
        record<S::jov_component::record>(S::jov_component::dbid, comp).baselines;
    txn([&](auto) { EXPECT_EQ(db__obj_delete_obj_80(q.h, comp), DB_OK); });
    EXPECT_EQ(refcount(list), -1);
    EXPECT_EQ(jov_test::var_deletes(), (dbids{comp}));
    EXPECT_EQ(q.check(), "");
}

TEST_F(Baselines, ATimelineKeepsItsFirstStream) {
    const tbs_dbid_t s1 = make(QIB_MTYPE_JOV_STREAM), s2 = make(QIB_MTYPE_JOV_STREAM);
    const tbs_dbid_t tl = make(QIB_MTYPE_JOV_TIMELINE);
    qib_jov_timeline_info_t out{};
    db_test::output_capture cap;
    // A timeline has nothing to answer before its first stream is set, so this read fails like
    // that of a baseline without an owner.
    EXPECT_EQ(q.read([&](auto) { db__jov_timeline_get_info_80(q.h, tl, &out); }), DB_FAILED);
    EXPECT_NE(cap.finish().find("DBMS error in"), std::string::npos);
    // The order matters. The first 0 sets nothing, s1 is taken, s2 comes too late to replace it,
    // and the last 0 does not clear it. All four calls succeed, so a caller is not told that s2
    // was ignored.
    for (tbs_dbid_t s : {tbs_dbid_t{0}, s1, s2, tbs_dbid_t{0}}) {
        const qib_jov_timeline_info_t in{s};
        txn([&](auto) { db__jov_timeline_set_info_80(q.h, tl, &in); });
    }
    ASSERT_EQ(q.read([&](auto) { db__jov_timeline_get_info_80(q.h, tl, &out); }), DB_OK);
    EXPECT_EQ(out.dbid, s1);
    const auto listed = batches(3, [&](db_cursor** c, tbs_dbid_t* o, int* k) {
        return db__jov_stream_get_child_timelines_80(q.h, s1, c, 3, o, k);
    });
    EXPECT_EQ(flat(listed), (dbids{tl}));
    const qib_timeline_t list[] = {{1, 3, s2}, {2, 1, 0x20000001}};
    txn([&](auto) { db__jov_timeline_set_baseline_80(q.h, tl, 2, list); });
    qib_timeline_t* got = nullptr;
    int n = 0;
    ASSERT_EQ(q.read([&](auto) { db__jov_timeline_get_baseline_80(q.h, tl, &n, &got); }), DB_OK);
    ASSERT_EQ(n, 2);
    // The whole array is compared at once, so order and every field of both entries must match,
    // including the stream id in the first.
    EXPECT_EQ(std::memcmp(got, list, sizeof list), 0);
    db__jov_timeline_free_baseline_80(got);
    const db_strid_t stored = record<S::jov_timeline::record>(S::jov_timeline::dbid, tl).baselines;
    txn([&](auto) { EXPECT_EQ(db__obj_delete_obj_80(q.h, tl), DB_OK); });
    EXPECT_EQ(refcount(stored), -1);
    EXPECT_EQ(jov_test::var_deletes(), (dbids{tl}));
    // Deleting the timeline has to take it out of its stream's list too; a leftover member would
    // be a dbid without an object.
    EXPECT_TRUE(flat(batches(3, [&](db_cursor** c, tbs_dbid_t* o, int* k) {
                    return db__jov_stream_get_child_timelines_80(q.h, s1, c, 3, o, k);
                })).empty());
    EXPECT_EQ(q.check(), "");
}

TEST_F(Baselines, KindListingsThroughTheObjectLayer) {
    const dbids comps{make(QIB_MTYPE_JOV_COMPONENT), make(QIB_MTYPE_JOV_COMPONENT)};
    const dbids tls{make(QIB_MTYPE_JOV_TIMELINE)};
    // The batch size of 1 makes the two components need more than one call, so the cursor must
    // carry the place from call to call.
    for (auto [mtype, want] :
         {std::pair{QIB_MTYPE_JOV_COMPONENT, comps}, std::pair{QIB_MTYPE_JOV_TIMELINE, tls}}) {
        EXPECT_EQ(flat(batches(1,
                               [&](db_cursor** c, tbs_dbid_t* o, int* k) {
                                   db__obj_next_objs_80(q.h, mtype, c, 1, o, k);
                                   return DB_OK;
                               })),
                  want);
    }
    // The change-management objects together: components first, then
    // timelines; baselines are not among them.
    make(QIB_MTYPE_JOV_BASELINE);
    EXPECT_EQ(flat(batches(10,
                           [&](db_cursor** c, tbs_dbid_t* o, int* k) {
                               db__obj_next_objs_jov_80(q.h, c, 10, o, k);
                               return DB_OK;
                           })),
              (dbids{comps[0], comps[1], tls[0]}));
}

// ---- Mastership ----------------------------------------------------------------------------------

// A checkpoint tied by a hyperlink of the well-known type 69 to a label type
// of the given mastership, in a qib of the test's schema.
class Mastership : public ::testing::TestWithParam<int>, public jov_test::fixture {
protected:
    // The test parameter is the schema, so the fixture's database exists in that schema before
    // SetUp runs.
    Mastership() : jov_test::fixture(GetParam()) {}
    const tbs_oid_t qib_oid = obj_test::oid_of(0xa0000);
    tbs_dbid_t self = 0, other = 0, hltype = 0;

    void SetUp() override {
        // The qib object comes first, with a known oid, because every arrow made by tie names it
        // as the home of the link and of both ends.
        obj(QIB_MTYPE_QIB, 0, 0, &qib_oid);
        self = obj(QIB_MTYPE_REPLICA);
        other = obj(QIB_MTYPE_REPLICA);
        hltype = obj(QIB_MTYPE_HLINK_TYPE);
        txn([&](auto s) {
            using Sc = decltype(s);
            // Registering the type as well known is what makes ties of it count for the mastership
            // check. It has to exist as an object first, hence the separate transaction above.
            db__obj_add_wk_obj<Sc>(q.h, DB_WK_CHECKPOINT_HLTYPE, hltype);
            // The 1 asks for a write: from here on self is the replica this database belongs to,
            // and other is a foreign one.
            db__misc_access_this_replica_dbid<Sc>(q.h, 1, &self);
        });
    }
    tbs_dbid_t obj(qib_mtype_t mtype, tbs_dbid_t type = 0, std::uint32_t info = 0,
                   const tbs_oid_t* oid = nullptr, tbs_oid_t* made = nullptr) {
        // Takes the caller's oid or draws a fresh one. The oid is handed back through made because
        // tie works with oids, while the calls under test take dbids.
        const tbs_oid_t o = oid != nullptr ? *oid : obj_test::oid_of(next_oid++);
        if (made != nullptr) *made = o;
        tbs_dbid_t dbid = 0;
        txn([&](auto s) {
            dbid = db__obj_create_obj<decltype(s)>(q.h, &o, mtype, nullptr, type, 0, nullptr, info);
        });
        return dbid;
    }
    // A hyperlink of the type from `from` to `to`.
    void tie(tbs_dbid_t type, const tbs_oid_t& from, const tbs_oid_t& to) {
        tbs_oid_t link{};
        // The hyperlink is an object of its own, made before the arrow that refers to it by oid.
        obj(QIB_MTYPE_HLINK, type, 0, nullptr, &link);
        // The link, the source and the target are each named by a pair of qib oid and object oid.
        // All three lie in the same qib here.
        const db_arrow_info_t arrow{type, qib_oid, link, qib_oid, from, qib_oid, to};
        txn([&](auto s) { db__hlink_create_arrow<decltype(s)>(q.h, &arrow); });
    }
    struct setup {
        tbs_dbid_t checkpoint;
        tbs_dbid_t label_type;
    };
    // A checkpoint (stored as `mtype`) tied to a label type that is locked
    // or not and mastered by this replica or the other one.
    setup tied(qib_mtype_t mtype, bool locked, bool mastered_here) {
        tbs_oid_t cp_oid{}, lt_oid{};
        setup s{};
        s.checkpoint = obj(mtype, 0, 0, nullptr, &cp_oid);
        // The lock is a flag given at creation, while the master is set in the transaction that
        // follows. The two can thus be combined freely, and only a locked type mastered elsewhere
        // can block.
        s.label_type = obj(20, 0, locked ? DB_OBJ_INFO_MOD_MASTER : 0, nullptr, &lt_oid);
        txn([&](auto sc) {
            db__obj_set_obj_master<decltype(sc)>(q.h, s.label_type, mastered_here ? self : other);
        });
        tie(hltype, cp_oid, lt_oid);
        return s;
    }
    // Turning the dbid into an oid fails for an object that is gone, and that failure is the
    // answer. The capture swallows the message it prints.
    bool object_exists(tbs_dbid_t dbid) {
        tbs_oid_t oid{};
        db_test::output_capture cap;
        const int r = q.read([&](auto s) { db__obj_dbid_to_oid<decltype(s)>(q.h, dbid, &oid); });
        cap.finish();
        return r == DB_OK;
    }
    // The object and its checkpoint (or baseline) record.
    bool exists(tbs_dbid_t dbid) {
        if (!object_exists(dbid)) return false;
        bool kind_record = false;
        q.read([&](auto s) {
            db::eng e(q.h);
            // The branch is chosen at compile time because the record types differ: under schema
            // 80 a checkpoint of either stored kind has a baseline record, under schema 54 a
            // checkpoint record.
            if constexpr (decltype(s)::schema == 80) {
                kind_record = e.keyfind(S::jov_baseline::dbid, &dbid);
            } else {
                kind_record = e.keyfind(db::schema54::checkpoint::dbid, &dbid);
            }
        });
        return kind_record;
    }
    // Deletes the checkpoint in a transaction that also makes another
    // object; the call's result and what it printed.
    int remove(tbs_dbid_t cp, const char* client, int privileged, int check, std::string* printed,
               tbs_dbid_t* side = nullptr) {
        // The client name is part of what the check looks at. It is put back to "tester" below, so
        // the next call does not run under this one.
        q.h->client_name = client;
        db_test::output_capture cap;
        const tbs_oid_t oid = obj_test::oid_of(next_oid++);
        const int r = q.update([&](auto s) {
            using Sc = decltype(s);
            q.h->mod_master_check = check;
            q.h->privileged_caller = privileged;
            const tbs_dbid_t made =
                db__obj_create_obj<Sc>(q.h, &oid, QIB_MTYPE_POOL, nullptr, 0, 0, nullptr, 0);
            // Handed out before the delete is tried, because a refusal leaves the body at that
            // point and the caller still needs the id to see whether the object survived.
            if (side != nullptr) *side = made;
            db__checkpoint_delete_obj<Sc>(q.h, cp);
        });
        *printed = cap.finish();
        q.h->client_name = "tester";
        return r;
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, Mastership, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         obj_test::schema_name);

TEST_P(Mastership, TheDeleteMatrix) {
    const bool s80 = GetParam() == DB_SCHEMA_80;
    // A delete is refused when the check is on, the label type is locked and another replica
    // masters it. The way past is a client with a sync name that is also privileged; the rows
    // "sync, not verified" and "verified, not sync" show that either half alone is not enough.
    const struct row {
        const char* what;
        qib_mtype_t stored;
        int check;
        bool locked, here;
        const char* client;
        int privileged;
        bool refused;
    } rows[] = {
        {"switch off", 33, 0, true, false, "tester", 0, false},
        {"locked elsewhere", 33, 1, true, false, "tester", 0, true},
        {"locked here", 33, 1, true, true, "tester", 0, false},
        {"not locked", 33, 1, false, false, "tester", 0, false},
        {"sync, not verified", 33, 1, true, false, "nightly_sync", 0, true},
        {"sync, verified", 33, 1, true, false, "nightly_sync", 1, false},
        {"verified, not sync", 33, 1, true, false, "tester", 1, true},
        {"stored 41", 41, 1, true, false, "tester", 0, true},
        {"stored 41, sync verified", 41, 1, true, false, "replica_sync", 1, false},
    };
    for (const row& r : rows) {
        // Kind 41 is tried in schema 80 alone, where a checkpoint can be stored as a baseline.
        if (r.stored == QIB_MTYPE_JOV_BASELINE && !s80) continue;
        // Every row gets its own checkpoint and label type, so an earlier delete or refusal has no
        // effect on it.
        const setup s = tied(r.stored, r.locked, r.here);
        std::string printed;
        tbs_dbid_t side = 0;
        const int result = remove(s.checkpoint, r.client, r.privileged, r.check, &printed, &side);
        if (r.refused) {
            EXPECT_EQ(result, DB_REFUSED) << r.what << printed;
            EXPECT_NE(printed.find(std::string("Client \"") + r.client +
                                   "\" tried to execute a command which would alter a modmaster "
                                   "locked version.  Transaction aborted."),
                      std::string::npos)
                << r.what << printed;
            EXPECT_TRUE(exists(s.checkpoint)) << r.what;
            // The transaction was aborted: the other object is gone too.
            EXPECT_NE(side, 0u);
            EXPECT_FALSE(object_exists(side)) << r.what;
            // The refusal has closed the transaction on the handle as well, which lets the next
            // row start one.
            EXPECT_EQ(q.h->trans_kind, DB_TK_NONE) << r.what;
        } else {
            EXPECT_EQ(result, DB_OK) << r.what << printed;
            EXPECT_FALSE(exists(s.checkpoint)) << r.what;
        }
    }
    EXPECT_EQ(q.check(), "");
}

TEST_P(Mastership, ACheckpointWithoutTheTieIsNeverBlocked) {
    const tbs_dbid_t cp = obj(QIB_MTYPE_CHECKPOINT);
    // A tie of another hyperlink type does not count.
    tbs_oid_t cp_oid{}, lt_oid{};
    // This checkpoint is tied to a locked label type mastered elsewhere, a state that would block
    // it if the hyperlink were of the well-known type.
    const tbs_dbid_t cp2 = obj(QIB_MTYPE_CHECKPOINT, 0, 0, nullptr, &cp_oid);
    const tbs_dbid_t lt = obj(20, 0, DB_OBJ_INFO_MOD_MASTER, nullptr, &lt_oid);
    txn([&](auto s) { db__obj_set_obj_master<decltype(s)>(q.h, lt, other); });
    tie(obj(QIB_MTYPE_HLINK_TYPE), cp_oid, lt_oid);
    for (tbs_dbid_t c : {cp, cp2}) {
        int blocked = -1;
        ASSERT_EQ(q.update([&](auto s) {
            q.h->mod_master_check = 1;
            // The answer is stored in a variable set to -1 beforehand, so a 0 can only have come
            // from the call.
            blocked = db__checkpoint_is_mod_master_blocked<decltype(s)>(q.h, c);
        }),
                  DB_OK);
        EXPECT_EQ(blocked, 0);
    }
    std::string printed;
    EXPECT_EQ(remove(cp, "tester", 0, 1, &printed), DB_OK) << printed;
}

TEST_P(Mastership, TiesTheCheckCannotReadAreRefusedAndTheProcessGoesOn) {
    // Two ties of type 69.
    const setup s = tied(QIB_MTYPE_CHECKPOINT, true, false);
    tbs_oid_t cp_oid{}, lt2{};
    // tied returns dbids only, so the oid needed for a second tie is looked up here.
    q.read([&](auto sc) { db__obj_dbid_to_oid<decltype(sc)>(q.h, s.checkpoint, &cp_oid); });
    obj(20, 0, 0, nullptr, &lt2);
    tie(hltype, cp_oid, lt2);
    std::string printed;
    // The result is DB_FAILED and not DB_REFUSED: with two ties the check cannot settle on one
    // label type, so it rejects the data and does not report a lock. The second label type is not
    // even locked.
    EXPECT_EQ(remove(s.checkpoint, "tester", 0, 1, &printed), DB_FAILED);
    EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos) << printed;
    EXPECT_TRUE(exists(s.checkpoint));
    // A tie to an object that is no label type.
    tbs_oid_t c2{}, pool{};
    const tbs_dbid_t cp2 = obj(QIB_MTYPE_CHECKPOINT, 0, 0, nullptr, &c2);
    obj(QIB_MTYPE_POOL, 0, 0, nullptr, &pool);
    tie(hltype, c2, pool);
    // Here the number of ties is right, but the far end is a pool, so there is no label type whose
    // lock could be judged.
    EXPECT_EQ(remove(cp2, "tester", 0, 1, &printed), DB_FAILED);
    EXPECT_TRUE(exists(cp2));
    EXPECT_EQ(q.check(), "");
}

TEST_P(Mastership, ARenameOfABlockedCheckpointIsRefusedWith12) {
    const bool s80 = GetParam() == DB_SCHEMA_80;
    for (qib_mtype_t stored : {33, 41}) {
        if (stored == QIB_MTYPE_JOV_BASELINE && !s80) continue;
        const setup s = tied(stored, true, false);
        db_test::output_capture cap;
        const int r = q.update([&](auto sc) {
            q.h->mod_master_check = 1;
            db__obj_update_obj_name<decltype(sc)>(q.h, s.checkpoint, "renamed");
        });
        const std::string printed = cap.finish();
        EXPECT_EQ(r, DB_REFUSED) << stored << printed;
        EXPECT_NE(printed.find("modmaster locked version"), std::string::npos);
        // Both outputs start with values the read must replace. A length of 0 then shows that the
        // object still has the empty name it was created with, so the rename left no trace.
        char name[16] = "x";
        int length = -1;
        q.read([&](auto sc) {
            db__obj_get_obj_name<decltype(sc)>(q.h, s.checkpoint, name, sizeof name, &length);
        });
        EXPECT_EQ(length, 0) << stored;
    }
}

// The object layer deletes a checkpoint (33, or 41 in schema 80) through its
// kind entry, which runs the mastership check; its own delete asks the check
// before its rule that the hyperlinks go first, so that a client's delete of
// a blocked checkpoint hears of the lock (12, message 89) and the process
// goes on.  With the flag off the entry deletes the kind's record.
TEST_P(Mastership, DeletesThroughTheObjectLayerRunTheCheck) {
    const bool s80 = GetParam() == DB_SCHEMA_80;
    // Both routes to the delete are tried for both stored kinds, each with a newly tied checkpoint
    // that is locked elsewhere.
    for (const bool through_entry : {false, true}) {
        for (qib_mtype_t stored : {33, 41}) {
            if (stored == QIB_MTYPE_JOV_BASELINE && !s80) continue;
            SCOPED_TRACE(std::string(through_entry ? "kind entry, " : "object layer, ") +
                         std::to_string(stored));
            const setup s = tied(stored, true, false);
            // Written only if the delete returns. Still -1 after the refusal, it shows that the
            // call was left midway and did not hand back a result code.
            int deleted = -1;
            const auto remove = [&](int check) {
                return q.update([&](auto sc) {
                    q.h->mod_master_check = check;
                    if (!through_entry) {
                        deleted = db__obj_delete_obj<decltype(sc)>(q.h, s.checkpoint);
                        return;
                    }
                    // The entry is looked up by the stored kind, so 33 and 41 may lead to
                    // different remove functions, and both have to run the check.
                    const db::kind::entry& k = db::kind::of(q.h, stored);
                    ASSERT_NE(k.remove, nullptr);
                    deleted = k.remove(q.h, s.checkpoint, stored);
                });
            };
            db_test::output_capture cap;
            const int r = remove(1);
            const std::string printed = cap.finish();
            EXPECT_EQ(r, DB_REFUSED) << printed;
            EXPECT_EQ(deleted, -1);
            EXPECT_NE(printed.find("modmaster locked version"), std::string::npos) << printed;
            EXPECT_TRUE(exists(s.checkpoint));
            // The tie is still there and would stop the object layer's own delete even without the
            // check, so the second attempt is made through the entry alone.
            if (!through_entry) continue;
            EXPECT_EQ(remove(0), DB_OK);
            EXPECT_EQ(deleted, DB_OK);
            // The entry removes the kind's record and leaves the object itself, which is why the
            // two helpers now give different answers.
            EXPECT_TRUE(object_exists(s.checkpoint));
            EXPECT_FALSE(exists(s.checkpoint));
        }
    }
    EXPECT_EQ(q.check(), "");
}

// ---- Schema 54: record 63 ------------------------------------------------------------------------

TEST(Checkpoint54, Record63IsSetReadListedAndDeleted) {
    // These are plain tests without a fixture class, so the fixture is a local object and every
    // helper is called through it.
    jov_test::fixture f(DB_SCHEMA_54);
    using S54 = db::schema54;
    const tbs_dbid_t cp = f.make(QIB_MTYPE_CHECKPOINT);
    const tbs_dbid_t cp2 = f.make(QIB_MTYPE_CHECKPOINT);
    EXPECT_EQ(f.records(S54::checkpoint::rec), 2);
    // The dbid 0x1234 belongs to no object made here. Schema 54 keeps it as a plain number in the
    // record, where the schema-80 call records an owner.
    const qib_checkpoint_info_t in{0x1234, const_cast<char*>("alpha"), 2,
                                   const_cast<char*>("beta")};
    f.txn([&](auto) { db__checkpoint_set_info_54(f.q.h, cp, &in); });
    const auto rec = f.record<S54::checkpoint::record>(S54::checkpoint::dbid, cp);
    EXPECT_EQ(rec.info_dbid, 0x1234u);
    // The kind has a field of its own in this record, so the 2 survives, while the schema-80 read
    // gives 0.
    EXPECT_EQ(rec.config_kind, 2);
    // The texts are stored in the order given, not swapped as they are in a schema-80 baseline
    // record.
    EXPECT_EQ(f.string_bytes(rec.text_a), "alpha");
    EXPECT_EQ(f.string_bytes(rec.text_b), "beta");
    qib_checkpoint_info_t out{};
    ASSERT_EQ(f.q.read([&](auto) { db__checkpoint_get_info_54(f.q.h, cp, &out); }), DB_OK);
    EXPECT_EQ(out.dbid, 0x1234u);
    EXPECT_EQ(out.kind, 2);
    EXPECT_STREQ(out.text1, "alpha");
    EXPECT_STREQ(out.text2, "beta");
    db__checkpoint_free_info_54(&out);
    const qib_checkpoint_cset_list_t list[] = {{1, 2}, {3, 4}, {5, 6}};
    f.txn([&](auto) { db__checkpoint_set_cset_list_54(f.q.h, cp, 3, list); });
    // The record is read again because the list was stored after the first copy was taken; its
    // string ids are needed once the record is deleted.
    const auto with_list = f.record<S54::checkpoint::record>(S54::checkpoint::dbid, cp);
    // Three entries of two 32-bit words each make 24 bytes.
    EXPECT_EQ(f.string_bytes(with_list.cset_list).size(), 24u);
    qib_checkpoint_cset_list_t* got = nullptr;
    int n = 0;
    ASSERT_EQ(f.q.read([&](auto) { db__checkpoint_get_cset_list_54(f.q.h, cp, &n, &got); }), DB_OK);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(std::memcmp(got, list, sizeof list), 0);
    db__checkpoint_free_cset_list_54(got);
    // One object per call over two checkpoints, so the cursor has to carry the scan on to the
    // second.
    const auto scan = f.batches(1, [&](db_cursor** c, tbs_dbid_t* o, int* k) {
        db__obj_next_objs_54(f.q.h, QIB_MTYPE_CHECKPOINT, c, 1, o, k);
        return DB_OK;
    });
    EXPECT_EQ(jov_test::fixture::flat(scan), (dbids{cp, cp2}));
    f.txn([&](auto) { EXPECT_EQ(db__obj_delete_obj_54(f.q.h, cp), DB_OK); });
    // The other checkpoint's record must still be there: the delete removes one record, not the
    // kind.
    EXPECT_EQ(f.records(S54::checkpoint::rec), 1);
    EXPECT_EQ(f.refcount(with_list.text_a), -1);
    EXPECT_EQ(f.refcount(with_list.cset_list), -1);
    EXPECT_EQ(jov_test::var_deletes(), (dbids{cp}));
    EXPECT_EQ(f.q.check(), "");
}

TEST(Checkpoint54, AFailedReadLeavesNoStringBehind) {
    jov_test::fixture f(DB_SCHEMA_54);
    using S54 = db::schema54;
    const tbs_dbid_t cp = f.make(QIB_MTYPE_CHECKPOINT);
    const qib_checkpoint_info_t in{7, const_cast<char*>("alpha"), 1, const_cast<char*>("beta")};
    f.txn([&](auto) { db__checkpoint_set_info_54(f.q.h, cp, &in); });
    const auto good = f.record<S54::checkpoint::record>(S54::checkpoint::dbid, cp);
    const auto point_text_b = [&](db_strid_t id) {
        f.txn([&](auto) {
            db::eng e(f.q.h);
            // Makes the checkpoint's record the current one, which the write on the next line
            // depends on.
            e.find_dbid(S54::checkpoint::dbid, cp);
            e.crwrite(S54::checkpoint::text_b, &id);
        });
    };
    // Only the second text is broken. The first can still be read, so the failure comes when a
    // string may already have been fetched.
    point_text_b(good.text_a + (db_strid_t{1} << 20));
    qib_checkpoint_info_t out{};
    db_test::output_capture cap;
    const int r = f.q.read([&](auto) { db__checkpoint_get_info_54(f.q.h, cp, &out); });
    const std::string printed = cap.finish();
    EXPECT_EQ(r, DB_FAILED) << printed;
    // The first text was readable, yet it is not handed out. A caller can therefore skip the free
    // call after a failed read.
    EXPECT_EQ(out.text1, nullptr);
    EXPECT_EQ(out.text2, nullptr);
    // Put back so that q.check() does not meet a text id without a string.
    point_text_b(good.text_b);
    EXPECT_EQ(f.q.check(), "");
}

TEST(Checkpoint54, AWriteToAMissingCheckpointStoresNoString) {
    jov_test::fixture f(DB_SCHEMA_54);
    const tbs_dbid_t missing = 0x1fffff;
    const qib_checkpoint_info_t in{7, const_cast<char*>("alpha"), 1, const_cast<char*>("beta")};
    const qib_checkpoint_cset_list_t list[] = {{5, 6}};
    // One count serves both attempts, since neither may add a string. A set info that stored its
    // texts before looking for the record would leave up to two behind.
    const int strings = f.records(db::schema54::str::rec);
    // committed ends the transaction with a commit even though the call failed, so a stray string
    // would be kept and counted below.
    EXPECT_EQ(committed(f.q, [&](auto) { db__checkpoint_set_info_54(f.q.h, missing, &in); }),
              DB_FAILED);
    EXPECT_EQ(
        committed(f.q, [&](auto) { db__checkpoint_set_cset_list_54(f.q.h, missing, 1, list); }),
        DB_FAILED);
    EXPECT_EQ(f.records(db::schema54::str::rec), strings);
    EXPECT_EQ(f.q.check(), "");
}

}  // namespace
