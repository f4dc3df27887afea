// Process variables in both schemas: values across the inline part and the
// string, replacement and removal with their string references, the
// look-up of a name never stored, the listing of one object, deletion of
// all, and the inherited get over the parent activities.
#include "activities/pvar/pvar.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "activities/activity/activity.h"
#include "activities/activity/parent.h"
#include "activity_fixture.h"
#include "cm_fixture.h"

namespace {

using cm_test::CmTest;

// Shared fixture for the variable tests. Writes go through txn and look-ups through q.read, which
// is expected to return DB_OK. The callback's argument carries the schema as its type, so one test
// body serves each schema the suite is instantiated for.
class Vars : public CmTest {
protected:
    void set(tbs_dbid_t obj, const char* name, const char* value, std::int32_t kind = 1,
             std::int32_t word = 0) {
        txn([&](auto s) { db__process_set_var<decltype(s)>(q.h, obj, name, kind, word, value); });
    }
    struct got {
        int found;
        std::int32_t kind, word;
        std::string value;
        bool null_value;
    };
    got get(tbs_dbid_t obj, const char* name, bool inherited = false) {
        // Marks that a look-up is not expected to give back, so a test can tell an output that was
        // written from one left alone: a kind still at -7 was never touched.
        got g{-1, -7, -7, "", false};
        EXPECT_EQ(q.read([&](auto s) {
            using S = decltype(s);
            // Starts as a non-null junk pointer, so null_value can only become true if the call
            // itself stores null. The get must therefore write v on every path; otherwise the copy
            // below would read address 1.
            char* v = reinterpret_cast<char*>(1);
            g.found = inherited
                          ? db__process_inherited_get_var<S>(q.h, obj, name, &g.kind, &g.word, &v)
                          : db__process_get_var<S>(q.h, obj, name, &g.kind, &g.word, &v);
            g.null_value = v == nullptr;
            // Copied into the result before the free, because the characters belong to the library
            // and g outlives this callback.
            if (v != nullptr) g.value = v;
            db__process_free_var<S>(&v);
        }),
                  DB_OK);
        return g;
    }
    // The variable's record: its tail strid and its inline bytes' length.
    std::pair<db_strid_t, std::int32_t> stored(tbs_dbid_t obj) {
        // Stays {0, -1} when the object has no variable.
        std::pair<db_strid_t, std::int32_t> r{0, -1};
        EXPECT_EQ(q.read([&](auto s) {
            using S = decltype(s);
            db::eng e(q.h);
            // Walks the variable records of all objects and does not stop at a match, so for an
            // object with several variables the last one in scan order is returned.
            for (bool on = e.recfrst(S::pvar::rec); on; on = e.recnext()) {
                typename S::pvar::record rec{};
                e.recread(&rec);
                if (rec.object == obj) r = {rec.tail, rec.length};
            }
        }),
                  DB_OK);
        return r;
    }
    using listing = std::vector<std::pair<std::string, std::string>>;
    listing vars(tbs_dbid_t obj) {
        listing out;
        EXPECT_EQ(q.read([&](auto s) {
            using S = decltype(s);
            db_cursor* c = nullptr;
            // A null cursor means both "start" and "finished", so the call has to come before the
            // test. Each round yields one variable, and the size limit stops a listing that would
            // never end.
            do {
                char *name = nullptr, *value = nullptr;
                std::int32_t kind = -1, word = -1;
                db__process_next_vars<S>(q.h, obj, &c, &name, &kind, &word, &value);
                // The call that clears the cursor brings no variable with it: the last entry
                // arrived in the round before, and both strings must now be null.
                if (c == nullptr) {
                    EXPECT_EQ(name, nullptr);
                    EXPECT_EQ(value, nullptr);
                } else {
                    out.emplace_back(name, value);
                }
                db__process_free_next_vars<S>(&name, &value);
            } while (c != nullptr && out.size() < 100);
        }),
                  DB_OK);
        return out;
    }
    // Gives 0 when no such string is stored, which the tests use to see that a name has gone.
    db_strid_t name_strid(const char* name) {
        db_strid_t id = 0;
        EXPECT_EQ(q.read([&](auto s) { id = db__str_find_ascii_str<decltype(s)>(q.h, name); }),
                  DB_OK);
        return id;
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, Vars, cm_test::schemas, obj_test::schema_name);

TEST_P(Vars, ValuesAroundTheInlinePart) {
    const tbs_dbid_t obj = create(1, 13, "o");
    // The inline part holds 86 bytes: a value of 86 needs no tail, one of 87 puts a single byte
    // there.
    struct {
        std::size_t length;
        bool tail;
    } cases[] = {{1, false}, {85, false}, {86, false}, {87, true}, {200, true}, {5000, true}};
    for (const auto& c : cases) {
        std::string value;
        // A cycle of 23 letters makes neighbouring bytes differ and does not divide 86, so a split
        // at the wrong place shows up. Byte 86 is 'a' + 86 % 23 = 'a' + 17, which is 'r'.
        for (std::size_t i = 0; i < c.length; ++i) value.push_back(static_cast<char>('a' + i % 23));
        set(obj, "v", value.c_str(), 2, 8);
        const got g = get(obj, "v");
        EXPECT_EQ(g.found, 1) << c.length;
        EXPECT_EQ(g.value, value) << c.length;
        EXPECT_EQ(g.kind, 2);
        EXPECT_EQ(g.word, 8);
        const auto [tail, length] = stored(obj);
        // The record's length counts the whole value, tail included: 87 for the value with 86
        // bytes inline and one in the tail.
        EXPECT_EQ(length, static_cast<std::int32_t>(c.length));
        EXPECT_EQ(tail != 0, c.tail) << c.length;
        if (c.length == 87) {
            // The one byte beyond the inline part is the tail string.
            ASSERT_EQ(q.read([&](auto s) {
                char* t = nullptr;
                int n = 0;
                db__str_get_str<decltype(s)>(q.h, tail, &t, &n);
                EXPECT_EQ(std::string(t, static_cast<std::size_t>(n)), value.substr(86));
                db__str_free_str_80(&t);
            }),
                      DB_OK);
        }
    }
    EXPECT_EQ(records(10080, 10062), 1);  // each set replaced the one before
    EXPECT_EQ(q.check(), "");
}

TEST_P(Vars, AnEmptyValueRemovesTheVariableAndItsStrings) {
    const tbs_dbid_t a = create(1, 13, "a"), b = create(2, 13, "b");
    const std::string long_value(300, 'x');
    set(a, "shared", long_value.c_str());
    set(b, "shared", "1");
    set(a, "shared", long_value.c_str());  // set twice: still one record
    const db_strid_t name = name_strid("shared");
    EXPECT_EQ(str_refs(name), 2);  // one reference per variable
    const db_strid_t tail = stored(a).first;
    // The value was set twice, yet one reference remains: replacing the record gave back the one
    // its predecessor held.
    EXPECT_EQ(str_refs(tail), 1);
    EXPECT_EQ(records(10080, 10062), 2);
    set(a, "shared", "");
    EXPECT_EQ(get(a, "shared").found, 0);
    EXPECT_EQ(str_refs(name), 1);
    // The 214 characters beyond the inline part had this variable as their only holder, so the
    // string goes with it and the count reads -1. The name survives because b still uses it.
    EXPECT_EQ(str_refs(tail), -1);
    set(b, "shared", nullptr);
    // A null value removes just as an empty one does. The name's count has gone from 2 to 1 to no
    // string at all.
    EXPECT_EQ(str_refs(name), -1);
    EXPECT_EQ(records(10080, 10062), 0);
    // Deleting what is absent does nothing.
    txn([&](auto s) {
        using S = decltype(s);
        db__process_delete_var<S>(q.h, a, "shared");
        db__process_delete_var<S>(q.h, a, "never");
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Vars, ANameNeverStoredIsNotFoundAndStoresNothing) {
    const tbs_dbid_t obj = create(1, 13, "o");
    set(obj, "known", "value", 2, 33);
    int strings = 0;
    // Counted before the look-ups, so that a get which stored the name it was asked for would
    // raise the later count.
    ASSERT_EQ(q.read([&](auto s) { strings = string_count<decltype(s)>(); }), DB_OK);
    for (const char* name : {"unknown", "o"}) {  // never stored; stored, but not a variable
        const got g = get(obj, name);
        EXPECT_EQ(g.found, 0) << name;
        EXPECT_TRUE(g.null_value);
        // A miss sets the word to 0 but leaves the kind alone, so a caller may only use the kind
        // when found is 1.
        EXPECT_EQ(g.word, 0);
        EXPECT_EQ(g.kind, -7);  // not written
    }
    // A known name on an object without variables, and on no object at all.
    EXPECT_EQ(get(create(2, 13, "p"), "known").found, 0);
    EXPECT_EQ(get(0x1fffff, "known").found, 0);
    ASSERT_EQ(q.read([&](auto s) { EXPECT_EQ(string_count<decltype(s)>(), strings + 1); }),
              DB_OK);  // only the name of the object made in between
}

TEST_P(Vars, AVariableNeedsAName) {
    const tbs_dbid_t obj = create(1, 13, "o");
    for (const char* name : {"", static_cast<const char*>(nullptr)}) {
        // The value is not empty, so this is a real set and not a removal; the name alone causes
        // the refusal.
        const std::string printed = failing(
            [&](auto s) { db__process_set_var<decltype(s)>(q.h, obj, name, 1, 0, "value"); });
        EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos);
    }
    EXPECT_EQ(records(10080, 10062), 0);
}

TEST_P(Vars, AnObjectsVariablesAreListedAndDeletedTogether) {
    const tbs_dbid_t a = create(1, 13, "a"), b = create(2, 13, "b"), none = create(3, 13, "c");
    // Names stored in this order, so their ids grow in it.
    set(a, "zeta", "1");
    set(b, "zeta", "b1");
    set(a, "alpha", "2");
    const std::string long_value(150, 'q');
    set(a, "mid", long_value.c_str());
    set(b, "other", "b2");
    // The order follows the name ids, not the alphabet: zeta was stored first and so comes before
    // alpha.
    EXPECT_EQ(vars(a), (listing{{"zeta", "1"}, {"alpha", "2"}, {"mid", long_value}}));
    EXPECT_EQ(vars(b), (listing{{"zeta", "b1"}, {"other", "b2"}}));
    EXPECT_EQ(vars(none), listing{});
    // Relies on "mid" being the last of a's records in the scan. Its 150 characters make it the
    // only one of a's values with a tail.
    const db_strid_t tail = stored(a).first;
    txn([&](auto s) { db__process_delete_var_all<decltype(s)>(q.h, a); });
    EXPECT_EQ(vars(a), listing{});
    EXPECT_EQ(vars(b), (listing{{"zeta", "b1"}, {"other", "b2"}}));
    // Two variables shared this name; only b's reference is left. The name alpha was used by a
    // alone and disappears.
    EXPECT_EQ(str_refs(name_strid("zeta")), 1);
    EXPECT_EQ(name_strid("alpha"), 0u);
    EXPECT_EQ(str_refs(tail), -1);
    EXPECT_EQ(q.check(), "");
}

// ---- The inherited get ------------------------------------------------------------------------------

class Inherited : public Vars {
protected:
    // A schema-54 activity object (the object layer makes its legacy
    // activity record) under the parent.
    tbs_dbid_t activity(std::uint32_t n, tbs_dbid_t parent) {
        const tbs_dbid_t a = create(n, QIB_MTYPE_CG_ACTIVITY, nullptr);
        txn([&](auto s) {
            qib_activity_info_t info{};
            // A parent of 0 makes the activity the top of its chain.
            info.dbid1 = parent;
            db__activity_set_info<decltype(s)>(q.h, a, DB_ACT_PARENT, &info);
        });
        return a;
    }
};
INSTANTIATE_TEST_SUITE_P(Schema54, Inherited, ::testing::Values(DB_SCHEMA_54),
                         obj_test::schema_name);

TEST_P(Inherited, AChildFindsItsAncestorsVariableUnlessItHasItsOwn) {
    const tbs_dbid_t top = activity(1, 0), mid = activity(2, top), leaf = activity(3, mid);
    set(top, "level", "top", 2, 28);
    set(mid, "only_mid", "m");
    ASSERT_EQ(q.read([&](auto s) {
        // Preset to a value that is neither expected answer, so the 0 for the top must have been
        // written by the call.
        tbs_dbid_t parent = 9;
        db__activity_get_parent_activity<decltype(s)>(q.h, leaf, &parent);
        EXPECT_EQ(parent, mid);
        db__activity_get_parent_activity<decltype(s)>(q.h, top, &parent);
        EXPECT_EQ(parent, 0u);
    }),
              DB_OK);
    // Two steps up: neither leaf nor mid has "level", so the value, kind and word all come from
    // top.
    const got g = get(leaf, "level", true);
    EXPECT_EQ(g.found, 1);
    EXPECT_EQ(g.value, "top");
    EXPECT_EQ(g.kind, 2);
    EXPECT_EQ(g.word, 28);
    EXPECT_EQ(get(leaf, "level").found, 0);  // not on the object itself
    EXPECT_EQ(get(leaf, "only_mid", true).value, "m");
    set(leaf, "level", "own");
    EXPECT_EQ(get(leaf, "level", true).value, "own");
    // The value set on leaf is invisible from mid, since the search only goes upwards.
    EXPECT_EQ(get(mid, "level", true).value, "top");
    EXPECT_EQ(get(leaf, "nowhere", true).found, 0);
    // Starting from object 0 is an ordinary miss, and the read still ends with DB_OK.
    EXPECT_EQ(get(0, "level", true).found, 0);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Inherited, AnObjectWithoutAnActivityRecordEndsTheClimb) {
    const tbs_dbid_t plain = create(1, 13, "o");
    set(plain, "here", "1");
    EXPECT_EQ(get(plain, "here", true).found, 1);  // found before any climbing
    // Not on the object, and no activity record to climb from: a missing dbid.
    EXPECT_EQ(db::call(q.h, db::read_call("t"), {plain},
                       [&](auto s) {
                           std::int32_t k = 0, w = 0;
                           char* v = nullptr;
                           return db__process_inherited_get_var<decltype(s)>(q.h, plain, "absent",
                                                                             &k, &w, &v);
                       }),
              DB_NO_SUCH_DBID);
    // The failing look-up was made through db::call directly, as the get helper insists on DB_OK,
    // so the transaction is ended here by hand.
    db_end_trans(q.h);
}

class Inherited80 : public ::testing::Test {
protected:
    jov_test::fixture f;
    std::string inherited(tbs_dbid_t obj, const char* name) {
        // "-" stands for not found, which keeps a miss apart from a variable found with a null
        // value, returned as "".
        std::string got = "-";
        EXPECT_EQ(f.q.read([&](auto s) {
            std::int32_t k = 0, w = 0;
            char* v = nullptr;
            if (db__process_inherited_get_var<decltype(s)>(f.q.h, obj, name, &k, &w, &v) == 1)
                got = v == nullptr ? "" : v;
            db__str_free_str_80(&v);
        }),
                  DB_OK);
        return got;
    }
};

// Schema 80 keeps no legacy activity records: the climb goes up the jov
// tree, from a jov activity through its stream's Activity Folder, the
// stream and its project to the folder.
TEST_F(Inherited80, TheClimbGoesUpTheJovTree) {
    const activity_test::tree t = activity_test::make_tree(f);
    f.txn([&](auto s) {
        db__process_set_var<decltype(s)>(f.q.h, t.folder, "top", 1, 0, "F");
        db__process_set_var<decltype(s)>(f.q.h, t.stream, "mid", 1, 0, "S");
    });
    EXPECT_EQ(inherited(t.activity, "top"), "F");
    EXPECT_EQ(inherited(t.activity, "mid"), "S");
    EXPECT_EQ(inherited(t.timeline, "mid"), "S");
    // The project lies above the stream, so a variable on the stream does not reach it.
    EXPECT_EQ(inherited(t.project, "mid"), "-");
    EXPECT_EQ(inherited(t.activity, "nowhere"), "-");
    // An object outside the activity view has no parent.
    const tbs_dbid_t plain = f.make(13, "o");
    // Here the missing parent is a plain miss, whereas a schema-54 object without an activity
    // record fails with DB_NO_SUCH_DBID.
    EXPECT_EQ(inherited(plain, "top"), "-");
    EXPECT_EQ(f.q.check(), "");
}

}  // namespace
