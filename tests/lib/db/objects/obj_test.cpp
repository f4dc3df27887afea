// Object records in both schemas: dbids and oids, names, renames, the file
// status, metatype changes, the setters, deletion with its kind and step
// dispatch, dbid overflow, the refusal of metatypes the database cannot
// store, the mod-master waiver, role maps and the qib object.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "access/domain/domain.h"
#include "objects/branch/branch.h"
#include "objects/obj/obj_steps.h"
#include "obj_fixture.h"
#include "objects/objlist/objlist.h"
#include "activities/state/state.h"
#include "base/sys/objlock.h"
#include "base/sys/seq.h"
#include "objects/wkobj/wkobj.h"

namespace {

using obj_test::ObjTest;
using obj_test::oid_of;

// Adds nothing to ObjTest but the suite's own name; the parameter is the schema, so each TEST_P
// below runs for schema 80 and for schema 54.
class Obj : public ObjTest {};
INSTANTIATE_TEST_SUITE_P(Schemas, Obj, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         obj_test::schema_name);

TEST_P(Obj, FirstDbidsOfANewDatabase) {
    txn([&](auto s) {
        using S = decltype(s);
        // Two counters are at work. This one gives dbids from 0x20000001 up, while objects are
        // numbered from 1, as the two creations below show, so neither takes numbers from the
        // other.
        EXPECT_EQ(db__misc_gen_dbid<S>(q.h), 0x20000001u);
        EXPECT_EQ(db__misc_gen_dbid<S>(q.h), 0x20000002u);
    });
    EXPECT_EQ(create(1, 4, "first"), 1u);
    EXPECT_EQ(create(2, 4, "second"), 2u);
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        tbs_oid_t oid{};
        db__obj_dbid_to_oid<S>(q.h, 2, &oid);
        const tbs_oid_t want = oid_of(2);
        EXPECT_TRUE(tbs_oid_eq(&oid, &want));
        EXPECT_EQ(db__obj_oid_to_dbid<S>(q.h, &want), 2u);
        qib_mtype_t mtype = 0;
        db_strid_t name = 0;
        // Both variables start at 9, so the zeros expected below prove that the call wrote them.
        tbs_dbid_t type = 9;
        std::uint32_t info = 9;
        db__obj_get_obj<S>(q.h, 1, &oid, &mtype, &name, &type, &info);
        EXPECT_EQ(mtype, 4);
        EXPECT_NE(name, 0u);
        EXPECT_EQ(type, 0u);
        EXPECT_EQ(info, 0u);
        EXPECT_EQ(db__obj_get_obj_mtype<S>(q.h, 2), 4);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Obj, OidsSharingAHashAreFoundApart) {
    // The three oids share one hash. Two are stored and the third is only looked up, so a hit on
    // the hash alone must not pass for the object.
    const std::vector<tbs_oid_t> same = obj_test::colliding_oids(3);
    ASSERT_EQ(same.size(), 3u);
    const tbs_oid_t a = same[0], b = same[1], absent = same[2];
    ASSERT_FALSE(tbs_oid_eq(&a, &b));
    tbs_dbid_t da = 0, db = 0;
    txn([&](auto s) {
        using S = decltype(s);
        da = db__obj_create_obj<S>(q.h, &a, 4, nullptr, 0, 0, nullptr, 0);
        db = db__obj_create_obj<S>(q.h, &b, 4, nullptr, 0, 0, nullptr, 0);
    });
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(db__obj_oid_to_dbid<S>(q.h, &a), da);
        EXPECT_EQ(db__obj_oid_to_dbid<S>(q.h, &b), db);
        EXPECT_EQ(db__obj_oid_to_dbid<S>(q.h, &absent), 0u);
        // This one is not stored either, and was not picked for its hash.
        const tbs_oid_t other = oid_of(77777);
        EXPECT_EQ(db__obj_oid_to_dbid<S>(q.h, &other), 0u);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Obj, NamesArePerMetatype) {
    const tbs_dbid_t elem = create(1, 5, "shared");
    const tbs_dbid_t pool = create(2, 12, "shared");
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        // The same name under metatypes 5 and 12 gives two different objects. A metatype without
        // that name, an unknown name and an empty name all answer 0 and raise no error.
        EXPECT_EQ(db__obj_resolve_obj_name<S>(q.h, 5, "shared", 0), elem);
        EXPECT_EQ(db__obj_resolve_obj_name<S>(q.h, 12, "shared", 0), pool);
        EXPECT_EQ(db__obj_resolve_obj_name<S>(q.h, 4, "shared", 0), 0u);
        EXPECT_EQ(db__obj_resolve_obj_name<S>(q.h, 5, "unknown", 0), 0u);
        EXPECT_EQ(db__obj_resolve_obj_name<S>(q.h, 5, "", 0), 0u);
        // Both objects hold the one name string.
        EXPECT_EQ(refcount<S>(object<S>(elem).name), 2);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Obj, ASecondObjectOfOneMetatypeAndNameIsAnInternalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    create(1, 5, "twin");
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    const tbs_oid_t oid = oid_of(2);
    EXPECT_DEATH(q.call(db::call_kind::update,
                        [&](auto s) {
                            // The oid is new and the metatype valid, so the name, already held by
                            // another object of metatype 5, is the only thing wrong here.
                            db__obj_create_obj<decltype(s)>(q.h, &oid, 5, "twin", 0, 0, nullptr, 0);
                        }),
                 "Internal error in");
    // The same for a nil oid and an oid that names an object already.
    const tbs_oid_t nil{}, taken = oid_of(1);
    // Here the object has no name and another metatype, which leaves the oid as the sole cause of
    // the error.
    for (const tbs_oid_t* bad : {&nil, &taken}) {
        EXPECT_DEATH(q.call(db::call_kind::update,
                            [&](auto s) {
                                db__obj_create_obj<decltype(s)>(q.h, bad, 4, nullptr, 0, 0, nullptr,
                                                                0);
                            }),
                     "Internal error in");
    }
    // Each failing call ran in a child process; the parent's transaction was never ended by them.
    db_abort_trans(q.h);
}

TEST(ObjCompat, SplitKindsResolveUnderTheirCommonKinds) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_80);
    const tbs_oid_t a = oid_of(1), b = oid_of(2);
    ASSERT_EQ(q.update([&](auto) {
        // Metatypes 38 and 41 are refused by schema 54, so this test uses the schema 80 functions
        // directly.
        db__obj_create_obj_80(q.h, &a, 38, "work", 0, 0, nullptr, 0);
        db__obj_create_obj_80(q.h, &b, 41, "line", 0, 0, nullptr, 0);
    }),
              DB_OK);
    ASSERT_EQ(q.read([&](auto) {
        // With a last argument of 1, a search under 28 also finds an object of metatype 38, and
        // one under 33 finds 41. With 0 the metatype must match exactly.
        EXPECT_EQ(db__obj_resolve_obj_name_80(q.h, 28, "work", 1), 1u);
        EXPECT_EQ(db__obj_resolve_obj_name_80(q.h, 28, "work", 0), 0u);
        EXPECT_EQ(db__obj_resolve_obj_name_80(q.h, 38, "work", 0), 1u);
        EXPECT_EQ(db__obj_resolve_obj_name_80(q.h, 33, "line", 1), 2u);
        EXPECT_EQ(db__obj_resolve_obj_name_80(q.h, 33, "line", 0), 0u);
    }),
              DB_OK);
}

TEST_P(Obj, Renames) {
    const tbs_dbid_t a = create(1, 5, "alpha");
    const tbs_dbid_t nameless = create(2, 5);
    txn([&](auto s) {
        using S = decltype(s);
        const db_strid_t id = object<S>(a).name;
        db__obj_update_obj_name<S>(q.h, a, "alpha");  // its own name: nothing changes
        EXPECT_EQ(object<S>(a).name, id);
        EXPECT_EQ(refcount<S>(id), 1);
        db__obj_update_obj_name<S>(q.h, a, "beta");
        // The refcount helper answers -1 when there is no such string record, as opposed to a
        // record with a count of 0.
        EXPECT_EQ(refcount<S>(id), -1);  // the old name went with its last holder
        EXPECT_EQ(db__str_find_ascii_str<S>(q.h, "alpha"), 0u);
        db__obj_update_obj_name<S>(q.h, nameless, "gamma");
        // An empty name takes the name away: the object's name word goes back to 0 and it leaves
        // the name key.
        db__obj_update_obj_name<S>(q.h, a, "");
    });
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(db__obj_resolve_obj_name<S>(q.h, 5, "beta", 0), 0u);
        EXPECT_EQ(db__obj_resolve_obj_name<S>(q.h, 5, "gamma", 0), nameless);
        EXPECT_EQ(object<S>(a).name, 0u);
        // The name key holds exactly the named object.
        db::eng e(q.h);
        // Two objects exist, but only the one now called gamma has a name. A count of 2 would mean
        // that a nameless object is still in the key.
        int keyed = 0;
        for (bool on = e.keyfrst(S::object::name); on; on = e.keynext(S::object::name)) ++keyed;
        EXPECT_EQ(keyed, 1);
        // The buffer and the length start with wrong values, so the call has to write both the
        // empty string and the 0.
        char buf[16] = "x";
        int len = -1;
        db__obj_get_obj_name<S>(q.h, a, buf, sizeof buf, &len);
        EXPECT_STREQ(buf, "");
        EXPECT_EQ(len, 0);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Obj, NamesAreCutToTheBuffer) {
    const tbs_dbid_t a = create(1, 5, "abcdefgh");
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        struct {
            int size;
            const char* kept;
        } cases[] = {{1, ""}, {4, "abc"}, {8, "abcdefg"}, {9, "abcdefgh"}, {20, "abcdefgh"}};
        // The size includes the terminating zero: a size of 4 keeps "abc", 8 loses the last
        // letter, and 9 is the first that holds all 8. The length returned is that of the full
        // name, so a caller can see that it was cut.
        for (const auto& c : cases) {
            char buf[32];
            // The filler makes a missing terminator show up, since the string would then run on
            // into the # characters.
            std::memset(buf, '#', sizeof buf);
            int len = -1;
            db__obj_get_obj_name<S>(q.h, a, buf, c.size, &len);
            EXPECT_STREQ(buf, c.kept) << c.size;
            EXPECT_EQ(len, 8) << c.size;
        }
        // With a size of 0 there is no room even for the terminator, so the buffer must stay as it
        // was while the length is still returned.
        char untouched[4] = "zz";
        int len = -1;
        db__obj_get_obj_name<S>(q.h, a, untouched, 0, &len);
        EXPECT_STREQ(untouched, "zz");
        EXPECT_EQ(len, 8);
    }),
              DB_OK);
}

// ---- File status --------------------------------------------------------------------------------

tbs_fstat_db_t sample_fstat() {
    // Starting from zeros matters: the members left unset, node and times[1], must be zero, or the
    // status is refused.
    tbs_fstat_db_t fs{};
    fs.kind = 1;
    fs.mode = 0644;
    fs.nlink = 2;
    fs.word4 = 7;
    // Owner and group get different identifiers, so a mix-up of the two would be noticed.
    credutl_unix_uid_to_sid(1234, &fs.owner);
    credutl_unix_gid_to_sid(99, &fs.group);
    // The size needs more than 32 bits: its high half is 5 and its low half 17, which shows
    // whether both words are stored and in the right places.
    fs.size = (std::int64_t{5} << 32) + 17;
    fs.times[0] = {1000, 1};
    fs.times[2] = {3000, 3};
    fs.times[3] = {4000, 4};
    return fs;
}

bool same_sid(const credutl_sid_t& a, const credutl_sid_t& b) {
    // Identifiers vary in length, so the lengths must agree before the bytes are compared, and
    // bytes beyond the length are ignored.
    return a.length == b.length && std::memcmp(&a, &b, a.length) == 0;
}

TEST_P(Obj, FileStatusRoundTrips) {
    const tbs_fstat_db_t fs = sample_fstat();
    const tbs_oid_t oid = oid_of(1);
    tbs_dbid_t with = 0;
    txn([&](auto s) { with = db__obj_create_obj<decltype(s)>(q.h, &oid, 5, "f", 0, 0, &fs, 0); });
    const tbs_dbid_t without = create(2, 5, "g");
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        tbs_fstat_db_t got{};
        // A pattern is put in first, so a member that the call fails to set cannot look like a
        // zero.
        std::memset(&got, 0x5a, sizeof got);
        // The result 0 means that the object has no file status. The structure is filled in all
        // the same, with zeros and with nobody as owner and group.
        EXPECT_EQ(db__obj_get_fstat_db<S>(q.h, without, &got), 0);
        EXPECT_EQ(got.kind, 0u);
        EXPECT_EQ(got.size, 0);
        EXPECT_TRUE(same_sid(got.owner, CREDUTL_SID_NOBODY));
        EXPECT_TRUE(same_sid(got.group, CREDUTL_SID_NOBODY));
        EXPECT_EQ(got.times[0].tv_sec, 0);

        EXPECT_EQ(db__obj_get_fstat_db<S>(q.h, with, &got), 1);
        EXPECT_EQ(got.kind, 1u);
        EXPECT_EQ(got.mode, 0644u);
        EXPECT_EQ(got.nlink, 2u);
        EXPECT_EQ(got.word4, 7u);
        EXPECT_TRUE(same_sid(got.owner, fs.owner));
        EXPECT_TRUE(same_sid(got.group, fs.group));
        EXPECT_EQ(got.size, fs.size);
        EXPECT_EQ(got.node, 0u);
        EXPECT_EQ(got.times[0].tv_sec, 1000);
        EXPECT_EQ(got.times[0].tv_usec, 1);
        EXPECT_EQ(got.times[1].tv_sec, 0);
        EXPECT_EQ(got.times[2].tv_sec, 3000);
        EXPECT_EQ(got.times[3].tv_usec, 4);
        // The record's own words, as stored.
        const auto rec = object<S>(with);
        EXPECT_EQ(rec.size_lo, 17u);
        EXPECT_EQ(rec.size_hi, 5u);
        // All ones in the first status word mark an object created without a file status.
        EXPECT_EQ(object<S>(without).fs_word0, 0xffffffffu);

        tbs_dbid_t type = 1;
        got = {};
        // Outputs that the caller does not want may be null; here just the type and the status are
        // asked for.
        db__obj_get_obj_plus_fstat<S>(q.h, with, nullptr, nullptr, nullptr, &type, nullptr, &got);
        EXPECT_EQ(type, 0u);
        EXPECT_EQ(got.mode, 0644u);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Obj, OwnerAndGroupOfOneIdentifierShareOneStringTwice) {
    tbs_fstat_db_t same = sample_fstat();
    // Copying the owner makes both members one identifier, which the database stores as one string
    // with two references.
    same.group = same.owner;
    const tbs_fstat_db_t apart = sample_fstat();  // owner and group differ
    const tbs_oid_t o1 = oid_of(1), o2 = oid_of(2);
    tbs_dbid_t with_same = 0, with_apart = 0;
    txn([&](auto s) {
        using S = decltype(s);
        with_same = db__obj_create_obj<S>(q.h, &o1, 5, nullptr, 0, 0, &same, 0);
        with_apart = db__obj_create_obj<S>(q.h, &o2, 5, nullptr, 0, 0, &apart, 0);
    });
    const tbs_dbid_t bare1 = create(3, 5), bare2 = create(4, 12);
    db_strid_t nobody = 0, owner = 0, group = 0;
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        const auto a = object<S>(with_same), b = object<S>(with_apart);
        const auto n1 = object<S>(bare1), n2 = object<S>(bare2);
        owner = a.owner_sid;
        group = b.group_sid;
        nobody = n1.owner_sid;
        EXPECT_EQ(a.group_sid, owner);
        EXPECT_EQ(b.owner_sid, owner);
        EXPECT_NE(group, owner);
        EXPECT_EQ(n1.group_sid, nobody);
        EXPECT_EQ(n2.owner_sid, nobody);
        EXPECT_EQ(n2.group_sid, nobody);
        // The shared identifier is held three times: as owner and group of the first object and as
        // owner of the second. The second's group is held once. The two objects without a status
        // hold nobody twice each, which makes 4.
        EXPECT_EQ(refcount<S>(owner), 3);
        EXPECT_EQ(refcount<S>(group), 1);
        EXPECT_EQ(refcount<S>(nobody), 4);
        tbs_fstat_db_t got{};
        EXPECT_EQ(db__obj_get_fstat_db<S>(q.h, with_same, &got), 1);
        EXPECT_TRUE(same_sid(got.owner, same.owner));
        EXPECT_TRUE(same_sid(got.group, same.owner));
    }),
              DB_OK);
    // Each deletion gives both references back.
    txn([&](auto s) {
        using S = decltype(s);
        // Going from 3 to 1 shows that both references of one object are given back, even though
        // they point to the same string.
        EXPECT_EQ(db__obj_delete_obj<S>(q.h, with_same), 0);
        EXPECT_EQ(db__obj_delete_obj<S>(q.h, bare1), 0);
        EXPECT_EQ(refcount<S>(owner), 1);
        EXPECT_EQ(refcount<S>(nobody), 2);
        EXPECT_EQ(db__obj_delete_obj<S>(q.h, with_apart), 0);
        EXPECT_EQ(db__obj_delete_obj<S>(q.h, bare2), 0);
        // With the last holders gone the strings go too, so all three counts read as missing.
        EXPECT_EQ(refcount<S>(owner), -1);
        EXPECT_EQ(refcount<S>(group), -1);
        EXPECT_EQ(refcount<S>(nobody), -1);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Obj, StoringAFileStatusKeepsTheOwnerOfANobodyIdentifier) {
    const tbs_dbid_t obj = create(1, 5, "f");
    tbs_fstat_db_t fs = sample_fstat();
    // The object was created without a status, so this first store has to add one; the second then
    // replaces it.
    txn([&](auto s) { db__obj_store_fstat_db<decltype(s)>(q.h, obj, &fs); });
    tbs_fstat_db_t later = sample_fstat();
    later.mode = 0600;
    later.owner = CREDUTL_SID_NOBODY;    // leaves the owner
    later.group = CREDUTL_SID_DONTCARE;  // stored as nobody
    txn([&](auto s) { db__obj_store_fstat_db<decltype(s)>(q.h, obj, &later); });
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        tbs_fstat_db_t got{};
        EXPECT_EQ(db__obj_get_fstat_db<S>(q.h, obj, &got), 1);
        EXPECT_EQ(got.mode, 0600u);
        // The mode and group follow the second store, but the owner is still the one from the
        // first, because nobody as owner means no change.
        EXPECT_TRUE(same_sid(got.owner, fs.owner));
        EXPECT_TRUE(same_sid(got.group, CREDUTL_SID_NOBODY));
        // The replaced group identifier lost its holder.
        EXPECT_EQ(db__str_find_str<S>(q.h, &fs.group, fs.group.length), 0u);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Obj, FileStatusMembersThatAreNeverStoredAreRefused) {
    const tbs_dbid_t obj = create(1, 5, "f");
    // Each case spoils one member of an otherwise valid status, so a refusal can only come from
    // that member. The two sid cases give lengths that are not accepted.
    struct bad_case {
        const char* what;
        void (*spoil)(tbs_fstat_db_t&);
    } cases[] = {
        {"word at 96", [](tbs_fstat_db_t& f) { f.node = 1; }},
        {"time 2", [](tbs_fstat_db_t& f) { f.times[1].tv_usec = 1; }},
        {"owner of 35 bytes", [](tbs_fstat_db_t& f) { f.owner.length = 35; }},
        {"group of 1 byte", [](tbs_fstat_db_t& f) { f.group.length = 1; }},
    };
    for (const auto& c : cases) {
        tbs_fstat_db_t fs = sample_fstat();
        c.spoil(fs);
        // One oid serves for every case, which works because none of the creations may leave an
        // object behind.
        const tbs_oid_t oid = oid_of(50);
        const std::string out = failing(
            [&](auto s) { db__obj_create_obj<decltype(s)>(q.h, &oid, 5, "new", 0, 0, &fs, 0); });
        EXPECT_NE(out.find("Invalid RPC sent"), std::string::npos) << c.what;
        // The same bad status is tried on an existing object too, since creating and storing are
        // separate entry points and both must refuse it.
        failing([&](auto s) { db__obj_store_fstat_db<decltype(s)>(q.h, obj, &fs); });
    }
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(object_count<S>(), 1);
        // The counter stands at 1, from the object made at the start. The refused creations did
        // not use up a dbid.
        EXPECT_EQ(db__seq_get_seq_state<S>(q.h, DB_SEQ_OBJ_DBID), 1);
        tbs_fstat_db_t got{};
        // None of the refused stores left a partial status on the object.
        EXPECT_EQ(db__obj_get_fstat_db<S>(q.h, obj, &got), 0);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

// ---- Metatype changes and setters -----------------------------------------------------------------

std::vector<std::string> trail;
// Stands in for the create function of a kind and notes the metatype it was given, so a test can
// see which records would have been made.
void log_create(db_handle*, tbs_dbid_t dbid, qib_mtype_t mtype) {
    trail.push_back("create " + std::to_string(dbid) + " as " + std::to_string(mtype));
}
// The same for deletion. It returns 0, which lets the deletion go on to its later steps.
int log_delete(db_handle*, tbs_dbid_t dbid, qib_mtype_t mtype) {
    trail.push_back("delete " + std::to_string(dbid) + " as " + std::to_string(mtype));
    return 0;
}

TEST_P(Obj, OnlyVersionsAndDerivedObjectsBecomeDerivedObjectVersions) {
    obj_test::scoped_kind versions(schema(), 8, {"test", log_create, log_delete, nullptr});
    obj_test::scoped_kind dos(schema(), 9, {"test", log_create, log_delete, nullptr});
    const tbs_dbid_t ver = create(1, 8);
    const tbs_dbid_t dobj = create(2, 9);
    const tbs_dbid_t elem = create(3, 5);
    // The two hooked objects were logged when they were created; clearing the log leaves just what
    // the metatype changes add.
    trail.clear();
    txn([&](auto s) {
        using S = decltype(s);
        db__obj_set_obj_mtype<S>(q.h, ver, 8);  // the same: nothing
        db__obj_set_obj_mtype<S>(q.h, ver, 6);
        db__obj_set_obj_mtype<S>(q.h, dobj, 6);
    });
    // The version gains derived-object records alone, the derived object
    // version records.
    EXPECT_EQ(trail, (std::vector<std::string>{"create 1 as 0", "create 2 as 8"}));
    // Three refusals: an element cannot become metatype 6, an object that has become 6 cannot go
    // back to 8, and an element cannot turn into metatype 4.
    for (auto [dbid, to] : {std::pair{elem, 6}, {ver, 8}, {elem, 4}}) {
        const std::string out =
            failing([&](auto s) { db__obj_set_obj_mtype<decltype(s)>(q.h, dbid, to); });
        EXPECT_NE(out.find("Invalid RPC sent"), std::string::npos);
    }
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(db__obj_get_obj_mtype<S>(q.h, ver), 6);
        EXPECT_EQ(db__obj_get_obj_mtype<S>(q.h, dobj), 6);
        EXPECT_EQ(db__obj_get_obj_mtype<S>(q.h, elem), 5);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

std::vector<std::pair<tbs_dbid_t, tbs_dbid_t>> branch_types;
// Records the pair and does nothing else. The test installs it in place of the step that sets a
// branch's type.
void note_branch_type(db_handle*, tbs_dbid_t branch, tbs_dbid_t type) {
    branch_types.emplace_back(branch, type);
}
// The branch record is still made: noted, then created as the step would.
void note_branch_created_80(db_handle* h, tbs_dbid_t branch, tbs_dbid_t type) {
    note_branch_type(h, branch, type);
    db__bra_create_typed_80(h, branch, type);
}
void note_branch_created_54(db_handle* h, tbs_dbid_t branch, tbs_dbid_t type) {
    note_branch_type(h, branch, type);
    db__bra_create_typed_54(h, branch, type);
}

TEST_P(Obj, SettersWriteTheirFields) {
    // Each operation has one function per schema, first the one for 80 and then the one for 54.
    // Retyping is replaced by a note, while creation is noted and then carried out.
    db::scoped_op bra(db::obj_step::bra_set_type, {"", note_branch_type, note_branch_type});
    db::scoped_op made(db::obj_step::bra_create_typed,
                       {"", note_branch_created_80, note_branch_created_54});
    // The list is global and the test runs once per schema, so pairs from an earlier run must go
    // before the first creation.
    branch_types.clear();
    const tbs_dbid_t branch = create(1, 11, nullptr, 40);
    const tbs_dbid_t elem = create(2, 5);
    txn([&](auto s) {
        using S = decltype(s);
        db__obj_set_type<S>(q.h, branch, 41);
        // Retyping an element must not reach the branch step, so this call adds nothing to the
        // list checked below.
        db__obj_set_type<S>(q.h, elem, 42);
        db__obj_set_obj_info<S>(q.h, elem, 0x1234);
        db__obj_set_obj_master<S>(q.h, elem, 0x20000007);
        const tbs_oid_t fresh = oid_of(99);
        // After this the new oid must lead to the element and the old one to nothing, so the oid
        // key has to move along with the record.
        db__obj_update_obj_oid<S>(q.h, elem, &fresh);
    });
    // Creation sets the branch record's type, and so does retyping the branch.
    EXPECT_EQ(branch_types,
              (std::vector<std::pair<tbs_dbid_t, tbs_dbid_t>>{{branch, 40}, {branch, 41}}));
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(db__obj_get_obj_type<S>(q.h, branch), 41u);
        EXPECT_EQ(db__obj_get_obj_type<S>(q.h, elem), 42u);
        EXPECT_EQ(object<S>(elem).info, 0x1234u);
        EXPECT_EQ(db__obj_get_obj_master<S>(q.h, elem), 0x20000007u);
        const tbs_oid_t fresh = oid_of(99), old = oid_of(2);
        EXPECT_EQ(db__obj_oid_to_dbid<S>(q.h, &fresh), elem);
        EXPECT_EQ(db__obj_oid_to_dbid<S>(q.h, &old), 0u);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Obj, TheQibObjectMirrorsTheReplicatedFlag) {
    // Each reading has its own read call. The flag starts at 9, a value that no check accepts, in
    // case the call does not write it.
    auto replicated = [&] {
        std::uint32_t flag = 9;
        q.read([&](auto s) { db__misc_access_replicated_flag<decltype(s)>(q.h, 0, &flag); });
        return flag;
    };
    const tbs_dbid_t qib = create(1, 1, "qib", 0, DB_OBJ_INFO_REPLICATED);
    EXPECT_EQ(replicated(), 1u);
    // The info word 0x1 clears the flag and 0x41 sets it again, so the bit that counts is 0x40.
    // The other bits of the word do not matter.
    txn([&](auto s) { db__obj_set_obj_info<decltype(s)>(q.h, qib, 0x1); });
    EXPECT_EQ(replicated(), 0u);
    txn([&](auto s) { db__obj_set_obj_info<decltype(s)>(q.h, qib, 0x41); });
    EXPECT_EQ(replicated(), 1u);
    // Other objects' info words leave the flag alone.
    const tbs_dbid_t elem = create(2, 5);
    txn([&](auto s) { db__obj_set_obj_info<decltype(s)>(q.h, elem, 0); });
    EXPECT_EQ(replicated(), 1u);
    // Deleting the qib object clears the flag and the cached oid.
    txn([&](auto s) {
        using S = decltype(s);
        tbs_oid_t oid{};
        // This lookup fills the oid kept in the handle, so the deletion has something to clear and
        // the nil check below means something.
        db__misc_get_qib_obj_oid<S>(q.h, &oid);
        EXPECT_EQ(db__obj_delete_obj<S>(q.h, qib), DB_OK);
        const tbs_oid_t nil{};
        EXPECT_TRUE(tbs_oid_eq(&q.h->qib_oid, &nil));
        EXPECT_EQ(qib_obj_exists<S>(q.h), 0);
    });
    EXPECT_EQ(replicated(), 0u);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Obj, TheQibObjectsOidIsFoundAndCached) {
    // An object of another metatype must not be taken for the qib object.
    create(1, 5, "elem");
    ASSERT_EQ(q.read([&](auto s) { EXPECT_EQ(qib_obj_exists<decltype(s)>(q.h), 0); }), DB_OK);
    const tbs_dbid_t qib = create(2, 1, "qib");
    const tbs_oid_t want = oid_of(2);
    // Without a binding the oid comes from the listing of metatype 1.
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(qib_obj_exists<S>(q.h), 1);
        tbs_oid_t oid{};
        db__misc_get_qib_obj_oid<S>(q.h, &oid);
        EXPECT_TRUE(tbs_oid_eq(&oid, &want));
    }),
              DB_OK);
    // A second qib object is refused as a broken invariant.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // The oid is new and there is no name, so the second object of metatype 1 is all that can be
    // wrong.
    const tbs_oid_t second = oid_of(3);
    EXPECT_DEATH(q.call(db::call_kind::update,
                        [&](auto s) {
                            db__obj_create_obj<decltype(s)>(q.h, &second, 1, nullptr, 0, 0, nullptr,
                                                            0);
                        }),
                 "Internal error in");
    // The cache holds for the transaction: a changed oid is seen through it.
    q.call(db::call_kind::update, [&](auto s) {
        using S = decltype(s);
        db__obj_add_wk_obj<S>(q.h, DB_WK_QIB, qib);
        const tbs_oid_t moved = oid_of(4);
        // The oid changes from 2 to 4 while the transaction is open. The lookup that follows must
        // give the new one, so the update cannot leave an older copy in the handle.
        db__obj_update_obj_oid<S>(q.h, qib, &moved);
        tbs_oid_t oid{};
        db__misc_get_qib_obj_oid<S>(q.h, &oid);
        EXPECT_TRUE(tbs_oid_eq(&oid, &moved));
    });
    db_end_trans(q.h);
    EXPECT_EQ(q.check(), "");
}

// ---- Deletion ---------------------------------------------------------------------------------------

struct steps_seen {
    // The calls are logged in the order in which they come, which is what the deletion test
    // compares.
    std::vector<std::string> calls;
    // Counts the attachments already handed out for each kind, since the listing function has no
    // other memory between calls.
    int listed[2] = {0, 0};
};
// The step functions are plain functions and cannot capture anything, so they share this global;
// the test resets it before use.
steps_seen steps;

void step_events(db_handle*, tbs_dbid_t obj) {
    steps.calls.push_back("events " + std::to_string(obj));
}
void step_attrs(db_handle*, tbs_dbid_t obj) {
    steps.calls.push_back("attrs " + std::to_string(obj));
}
// Two attachments of each kind, one per call.
void step_trtypes(db_handle* h, tbs_dbid_t, int kind, db_cursor** cursor, int, tbs_dbid_t* out,
                  int* count) {
    *count = 0;
    // This follows the cursor rule of the real walks: a null cursor means the first call, an open
    // one on return asks for another call, and a closed one ends the walk.
    if (*cursor == nullptr) *cursor = db__cursor_create(h, 0);
    if (steps.listed[kind] < 2) {
        // The dbids are 0x20000100 plus 0 and 1 for kind 0, and plus 10 and 11 for kind 1, so the
        // log shows which kind each one came from.
        out[0] = static_cast<tbs_dbid_t>(0x20000100 + 10 * kind + steps.listed[kind]);
        *count = 1;
        ++steps.listed[kind];
        return;
    }
    // The third call for a kind returns a count of 0 and closes the cursor, so the caller must
    // cope with an empty last batch.
    db__cursor_close(h, cursor);
}
void step_drop_trtype(db_handle*, tbs_dbid_t obj, tbs_dbid_t trtype, int kind) {
    // The base is taken off again, which keeps the log down to the small numbers 0, 1, 10 and 11.
    steps.calls.push_back("trtype " + std::to_string(obj) + " " +
                          std::to_string(trtype - 0x20000100) + " kind " + std::to_string(kind));
}

TEST_P(Obj, DeletionRunsTheKindAndEveryStep) {
    obj_test::scoped_kind elems(schema(), 5, {"test", log_create, log_delete, nullptr});
    db::scoped_op ev(db::obj_step::event_delete_obj, {"", step_events, step_events});
    db::scoped_op at(db::obj_step::attr_drop_obj_attrs, {"", step_attrs, step_attrs});
    db::scoped_op tn(db::obj_step::trigger_next_obj_trtypes, {"", step_trtypes, step_trtypes});
    db::scoped_op td(db::obj_step::trigger_drop_obj_trtype,
                     {"", step_drop_trtype, step_drop_trtype});
    // Both schema runs use the same global; without the reset the second would find its
    // attachments already handed out.
    steps = {};
    tbs_fstat_db_t fs = sample_fstat();
    const tbs_oid_t oid = oid_of(1);
    tbs_dbid_t obj = 0;
    txn([&](auto s) {
        using S = decltype(s);
        obj = db__obj_create_obj<S>(q.h, &oid, 5, "doomed", 0, 0, &fs, 0);
        // Two well-known bindings to one object, and a lock: the deletion must clear all of them,
        // not just the first binding.
        db__obj_add_wk_obj<S>(q.h, 30, obj);
        db__obj_add_wk_obj<S>(q.h, 31, obj);
        db__lock_set_lock<S>(q.h, obj, nullptr, 0);
    });
    // A second object of the same metatype shows that deletion leaves its neighbours alone. It is
    // made before the strings are counted, so its own strings are part of the count.
    const tbs_dbid_t keeper = create(2, 5, "keeper");
    trail.clear();
    int strings_before = 0;
    ASSERT_EQ(q.read([&](auto s) { strings_before = string_count<decltype(s)>(); }), DB_OK);
    txn([&](auto s) { EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, obj), DB_OK); });
    EXPECT_EQ(trail, (std::vector<std::string>{"delete 1 as 5"}));
    // The order is part of the check: events, attributes, then the attachments of kind 0 and those
    // of kind 1, each one dropped singly.
    const std::vector<std::string> want = {"events 1",           "attrs 1",
                                           "trtype 1 0 kind 0",  "trtype 1 1 kind 0",
                                           "trtype 1 10 kind 1", "trtype 1 11 kind 1"};
    EXPECT_EQ(steps.calls, want);
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(object_count<S>(), 1);
        EXPECT_EQ(db__obj_oid_to_dbid<S>(q.h, &oid), 0u);
        EXPECT_EQ(db__obj_lookup_wk_obj<S>(q.h, 30), 0u);
        EXPECT_EQ(db__obj_lookup_wk_obj<S>(q.h, 31), 0u);
        EXPECT_EQ(db__lock_check_locks<S>(q.h, &obj, 1), 0);
        // Its name and its owner and group identifiers went with it.
        EXPECT_EQ(string_count<S>(), strings_before - 3);
        EXPECT_EQ(db__obj_get_obj_mtype<S>(q.h, keeper), 5);
    }),
              DB_OK);
    // Deleting a dbid that is not there answers 8 for an input dbid.
    EXPECT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    EXPECT_EQ(db::call(q.h, db::update_call("test_delete"), {obj},
                       [&](auto s) { return db__obj_delete_obj<decltype(s)>(q.h, obj); }),
              DB_NO_SUCH_DBID);
    db_abort_trans(q.h);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Obj, ReferencedDomainsAndStatesAreNotDeleted) {
    const tbs_dbid_t domain = create(1, QIB_MTYPE_DOMAIN, "dom");
    const tbs_dbid_t state = create(2, QIB_MTYPE_STATE, "st");
    txn([&](auto s) {
        using S = decltype(s);
        // One reference on each object is enough to make its deletion answer DB_REFERENCED.
        db__domain_add_ref<S>(q.h, domain);
        db__state_add_ref<S>(q.h, state);
        db__obj_add_wk_obj<S>(q.h, 40, domain);
    });
    txn([&](auto s) {
        using S = decltype(s);
        // The refusal is a plain result and does not fail the transaction, so both deletions can
        // be tried in one and the transaction still ends normally.
        EXPECT_EQ(db__obj_delete_obj<S>(q.h, domain), DB_REFERENCED);
        EXPECT_EQ(db__obj_delete_obj<S>(q.h, state), DB_REFERENCED);
    });
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(object_count<S>(), 2);
        EXPECT_EQ(db__obj_lookup_wk_obj<S>(q.h, 40), domain);  // nothing after the refusal ran
        db_domain_info_t info{};
        // Reading the domain's own data shows that its record survived along with the object
        // record. What the call returns is given back with free_info.
        db__domain_get_info<S>(q.h, domain, &info);
        db__domain_free_info<S>(q.h, &info);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

// Reports one arrow, from or to 77, for direction 0 and none for any other. Closing the cursor at
// once makes each walk end after a single call.
void one_arrow(db_handle* h, tbs_dbid_t, int direction, tbs_dbid_t, db_cursor** cursor, int,
               tbs_dbid_t* out, int* count) {
    *count = direction == 0 ? 1 : 0;
    out[0] = 77;
    db__cursor_close(h, cursor);
}

TEST_P(Obj, DeletingAnEndOfAnArrowIsAnInternalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const tbs_dbid_t obj = create(1, 5, "linked");
    // Replaces the arrow listing as long as it is in scope, so the object looks linked although no
    // arrow record exists.
    db::scoped_op arrows(db::obj_step::hlink_next_obj_arrows, {"", one_arrow, one_arrow});
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    EXPECT_DEATH(
        q.call(db::call_kind::update, [&](auto s) { db__obj_delete_obj<decltype(s)>(q.h, obj); }),
        "Internal error in");
    db_abort_trans(q.h);
}

// ---- Dbid overflow ----------------------------------------------------------------------------------

TEST_P(Obj, DbidOverflowIsReportedAndTakesNothing) {
    const tbs_dbid_t last = create(1, 5, "last");
    txn([&](auto s) {
        using S = decltype(s);
        // Both counters are put at 0x1fffffff, the last value allowed. The next would be
        // 0x20000000, the number named in the message.
        db__seq_set_seq_state<S>(q.h, DB_SEQ_OBJ_DBID, 0x1fffffff, 1);
        db__seq_set_seq_state<S>(q.h, DB_SEQ_DBID, 0x1fffffff, 1);
    });
    const tbs_oid_t oid = oid_of(2);
    std::string out = failing([&](auto s) {
        db__obj_create_obj<decltype(s)>(q.h, &oid, 5, "one too many", 0, 0, nullptr, 0);
    });
    EXPECT_NE(out.find("Overflow while generating database identifier (dbid would be 0x20000000)"),
              std::string::npos)
        << out;
    // The other counter has the same limit and gives the same message, although its dbids come
    // from a different range.
    out = failing([&](auto s) { db__misc_gen_dbid<decltype(s)>(q.h); });
    EXPECT_NE(out.find("(dbid would be 0x20000000)"), std::string::npos) << out;
    // The counters were left where they stood, even in a transaction that
    // goes on after the failure.
    txn([&](auto s) {
        using S = decltype(s);
        // Making the failing call inside an open transaction shows that the counter itself was not
        // moved; after an aborted transaction it would be back in place anyway.
        q.call(db::call_kind::update, [&](auto) {
            // Keeps the expected error message out of the test's output.
            db_test::output_capture quiet;
            db__misc_gen_obj_dbid<S>(q.h);
        });
        EXPECT_EQ(db__seq_get_seq_state<S>(q.h, DB_SEQ_OBJ_DBID), 0x1fffffff);
        EXPECT_EQ(db__seq_get_seq_state<S>(q.h, DB_SEQ_DBID), 0x1fffffff);
        EXPECT_EQ(object_count<S>(), 1);
        EXPECT_EQ(db__obj_get_obj_mtype<S>(q.h, last), 5);
    });
    EXPECT_EQ(q.check(), "");
}

// ---- Metatypes no database stores ----------------------------------------------------------------

// An object record of any metatype, stored past the checks.
template <class S>
tbs_dbid_t raw_object(db_handle* h, std::uint32_t n, qib_mtype_t mtype) {
    typename S::object::record r{};
    r.oid = oid_of(n);
    // The hash is stored beside the oid and has to be worked out from it, since lookups by oid go
    // through it.
    r.oid_hash = tbs_oid_to_hash32(&r.oid);
    r.mtype = mtype;
    r.dbid = db__misc_gen_obj_dbid<S>(h);
    // Marks the record as having no file status; a plain zero here would not say so.
    r.fs_word0 = DB_FSTAT_NONE;
    db::eng(h).fillnew(S::object::rec, &r);
    return r.dbid;
}

TEST_P(Obj, MetatypesNoDatabaseStoresAreRefusedBeforeAnythingIsWritten) {
    std::vector<qib_mtype_t> bad = {-1, 0, 19, 21, 22, 23, 26, 45, 1000};
    // Schema 54 refuses 35 to 42 as well, some of which schema 80 stores.
    if (schema() == DB_SCHEMA_54) {
        for (qib_mtype_t m = 35; m <= 42; ++m) bad.push_back(m);
    }
    const tbs_dbid_t good = create(1, 4, "good");
    for (qib_mtype_t m : bad) {
        // Masking gives each metatype an oid number of its own from 100 up: -1 becomes 355 and
        // 1000 becomes 332. None of them can meet the oid of the good object, so the metatype is
        // the only fault.
        const tbs_oid_t oid = oid_of(100 + static_cast<std::uint32_t>(m & 0xff));
        std::string out = failing([&](auto s) {
            db__obj_create_obj<decltype(s)>(q.h, &oid, m, "bad", 0, 0, nullptr, 0);
        });
        EXPECT_NE(out.find("Invalid RPC sent for current schema from 'tester'"), std::string::npos)
            << m << out;
        // In the same transaction nothing was stored: no counter taken, no
        // string, no object; and the next call works.
        txn([&](auto s) {
            using S = decltype(s);
            // The strings are counted in the same transaction, just before the call, so the
            // comparison does not rest on an abort having undone anything.
            const int strings = string_count<S>();
            q.call(db::call_kind::update, [&](auto) {
                db_test::output_capture quiet;
                db__obj_create_obj<S>(q.h, &oid, m, "bad", 0, 0, nullptr, 0);
            });
            // The 1 is the dbid of the good object. A check made after the number was drawn would
            // leave 2 here.
            EXPECT_EQ(db__seq_get_seq_state<S>(q.h, DB_SEQ_OBJ_DBID), 1) << m;
            EXPECT_EQ(string_count<S>(), strings) << m;
            EXPECT_EQ(object_count<S>(), 1) << m;
            EXPECT_EQ(db__obj_get_obj_mtype<S>(q.h, good), 4);
        });
    }
    // A record of such a metatype is not deleted either.
    tbs_dbid_t odd = 0;
    // Creation would refuse metatype 21, so the record is written directly to give the deletion
    // something to refuse.
    txn([&](auto s) { odd = raw_object<decltype(s)>(q.h, 60, 21); });
    failing([&](auto s) { db__obj_delete_obj<decltype(s)>(q.h, odd); });
    // The record is still there with its odd metatype, so the refusal came before anything was
    // removed.
    ASSERT_EQ(q.read([&](auto s) { EXPECT_EQ(db__obj_get_obj_mtype<decltype(s)>(q.h, odd), 21); }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

// ---- The mod-master waiver ------------------------------------------------------------------------

int blocked(db_handle*, tbs_dbid_t) {
    return 1;
}

TEST(ObjModMaster, ASyncClientIsWaivedOnlyWhenVerifiedPrivileged) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_80);
    // The test runs in schema 80, so the entry for schema 54 is left null.
    db::scoped_op block(db::ext::checkpoint_is_mod_master_blocked, {"", blocked, nullptr});
    const tbs_oid_t oid = oid_of(1);
    tbs_dbid_t cp = 0;
    ASSERT_EQ(q.update([&](auto) {
        cp = db__obj_create_obj_80(q.h, &oid, QIB_MTYPE_CHECKPOINT, "cp", 0, 0, nullptr, 0);
    }),
              DB_OK);
    // The table tries the client name without the privilege, the privilege with another name, and
    // both together. Only the last may pass, so neither condition is enough alone.
    struct attempt {
        const char* client;
        int privileged;
        bool allowed;
    } attempts[] = {
        {"nightly_sync", 0, false},
        {"tester", 1, false},
        {"nightly_sync", 1, true},
    };
    int renames = 0;
    for (const auto& a : attempts) {
        q.h->client_name = a.client;
        // The number grows only after a success, so the two refused attempts and the allowed one
        // all ask for "cp1".
        const std::string name = "cp" + std::to_string(renames + 1);
        db_test::output_capture cap;
        const int r = q.update([&](auto) {
            q.h->mod_master_check = 1;
            q.h->privileged_caller = a.privileged;
            db__obj_update_obj_name_80(q.h, cp, name.c_str());
        });
        const std::string out = cap.finish();
        if (a.allowed) {
            EXPECT_EQ(r, DB_OK) << out;
            ++renames;
        } else {
            // A locked object gives DB_REFUSED, a different result from the DB_FAILED of a
            // malformed call.
            EXPECT_EQ(r, DB_REFUSED) << a.client;
            EXPECT_NE(out.find(std::string("Client \"") + a.client +
                               "\" tried to execute a command which would alter a modmaster "
                               "locked version."),
                      std::string::npos)
                << out;
        }
    }
    EXPECT_EQ(renames, 1);
    ASSERT_EQ(q.read([&](auto) {
        // The name can be found under "cp1", so the allowed rename was really stored.
        EXPECT_EQ(db__obj_resolve_obj_name_80(q.h, QIB_MTYPE_CHECKPOINT, "cp1", 0), cp);
    }),
              DB_OK);
    // Without the mod-master switch nothing is checked.
    q.h->client_name = "tester";
    EXPECT_EQ(q.update([&](auto) {
        // The blocking function is still installed and the client is an ordinary one, so this
        // rename passes because the check is off.
        q.h->mod_master_check = 0;
        db__obj_update_obj_name_80(q.h, cp, "cp9");
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Obj, AnObsoleteReplicaChangesMastersOnlyWhileItMastersTheQib) {
    const tbs_dbid_t qib = create(1, 1, "qib");
    const tbs_dbid_t elem = create(2, 5, "e");
    // Two objects of metatype 24 stand for replicas; the binding below makes the first of them
    // this replica.
    const tbs_dbid_t self = create(3, 24, "self"), other = create(4, 24, "other");
    txn([&](auto s) {
        using S = decltype(s);
        db__obj_add_wk_obj<S>(q.h, DB_WK_QIB, qib);
        db__obj_add_wk_obj<S>(q.h, DB_WK_THIS_REPLICA, self);
        // The qib starts out mastered by the other replica, which is the state in which the change
        // must be refused.
        db__obj_set_obj_master<S>(q.h, qib, other);
    });
    q.h->client_name = "tool -obsolete_replica";
    // The client name alone does not help: this replica does not master the qib yet, so the check
    // refuses the change.
    std::string out = failing([&](auto s) {
        q.h->mod_master_check = 1;
        db__obj_set_obj_master<decltype(s)>(q.h, elem, self);
    });
    EXPECT_NE(out.find("modmaster locked"), std::string::npos) << out;
    txn([&](auto s) {
        // The check is off for this one step, because handing the qib's mastership to this replica
        // is part of the set-up and not what is being tested.
        q.h->mod_master_check = 0;
        db__obj_set_obj_master<decltype(s)>(q.h, qib, self);
    });
    txn([&](auto s) {
        using S = decltype(s);
        q.h->mod_master_check = 1;
        // The same call as the refused one, by the same client and with the check on. Only the
        // master of the qib has changed.
        db__obj_set_obj_master<S>(q.h, elem, self);
        EXPECT_EQ(db__obj_get_obj_master<S>(q.h, elem), self);
    });
    EXPECT_EQ(q.check(), "");
}

// ---- Role maps (schema 80) --------------------------------------------------------------------------

class ObjRolemap : public ::testing::Test {
protected:
    using S = db::schema80;
    // Declared before q, which is built from it: members are created in this order and destroyed
    // in reverse, so the environment outlives the database handle.
    db_test::environment env;
    db_test::qib q{env, DB_SCHEMA_80};

    // An effective ACL {link, role map}.
    void eff_acl(std::uint32_t link, tbs_dbid_t rolemap) {
        // The link is what goes into an object's role map key, and this record is what ties it to
        // a role map. The test writes the record itself, with the other two words at 0.
        const S::eff_acl::record r{link, rolemap, 0, 0};
        db::eng(q.h).fillnew(S::eff_acl::rec, &r);
    }
};

TEST_F(ObjRolemap, AssociationKeepsTheLinkAndTheKey) {
    tbs_dbid_t elem = 0, rm = 0, def = 0;
    const tbs_oid_t a = oid_of(1), b = oid_of(2), c = oid_of(3), d = oid_of(4);
    ASSERT_EQ(q.update([&](auto) {
        rm = db__obj_create_obj_80(q.h, &a, QIB_MTYPE_ROLEMAP, "rm", 0, 0, nullptr, 0);
        def = db__obj_create_obj_80(q.h, &b, QIB_MTYPE_ROLEMAP, "default", 0, 0, nullptr, 0);
        // Each role map gets its own link, so the key of an object shows which of the two it is
        // tied to.
        eff_acl(0x20000050, rm);
        eff_acl(0x20000051, def);
        // The default must be bound before the element is created, since that creation passes 0
        // for the role map and relies on it.
        db__obj_add_wk_obj_80(q.h, DB_WK_DEFAULT_ROLEMAP, def);
        elem = db__obj_create_obj_with_security_80(q.h, &c, 5, "e", 0, 0, nullptr, 0, 0);
        EXPECT_EQ(db__obj_get_rolemap_80(q.h, elem), def);
        // Moves the element from the default map, link 0x20000051, to rm, link 0x20000050. The old
        // key entry has to go.
        db__obj_assoc_rolemap_80(q.h, elem, rm);
        // An object of metatype 4 names its role map outright; with 0 the creation would be
        // refused, as the next test shows.
        db__obj_create_obj_with_security_80(q.h, &d, 4, "tree", 0, 0, nullptr, 0, rm);
    }),
              DB_OK);
    ASSERT_EQ(q.read([&](auto) {
        EXPECT_EQ(db__obj_get_rolemap_80(q.h, elem), rm);
        // A role map is itself an object with no role map, and asking for one answers 0 and no
        // error.
        EXPECT_EQ(db__obj_get_rolemap_80(q.h, rm), 0u);
        db::eng e(q.h);
        // The key is made of the link, the metatype and the dbid, so finding it proves that the
        // link was taken from the entry for rm.
        const S::object::rolemap_key_value k{0x20000050, 5, elem};
        EXPECT_TRUE(e.keyfind(S::object::rolemap_key, &k));
        int keyed = 0;
        for (bool on = e.keyfrst(S::object::rolemap_key); on;
             on = e.keynext(S::object::rolemap_key))
            ++keyed;
        // One entry is the element's and one the tree's. An entry left over from the default map
        // would make three.
        EXPECT_EQ(keyed, 2);  // one entry per object, moved on re-association
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_F(ObjRolemap, AKindWithoutADefaultNeedsARoleMap) {
    const tbs_oid_t a = oid_of(1);
    db_test::output_capture cap;
    EXPECT_EQ(q.update([&](auto) {
        // The last argument is 0, so no role map is named, and metatype 4 has no default to fall
        // back on.
        db__obj_create_obj_with_security_80(q.h, &a, 4, "tree", 0, 0, nullptr, 0, 0);
    }),
              DB_FAILED);
    EXPECT_NE(cap.finish().find("Invalid RPC sent"), std::string::npos);
    // The counter is still at 0, so the refusal came before a dbid was drawn.
    ASSERT_EQ(q.read([&](auto) { EXPECT_EQ(db__seq_get_seq_state_80(q.h, DB_SEQ_OBJ_DBID), 0); }),
              DB_OK);
}

TEST(Obj54, RoleMapOperationsAreRefused) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_54);
    const tbs_oid_t a = oid_of(1);
    tbs_dbid_t elem = 0;
    ASSERT_EQ(
        q.update([&](auto) { elem = db__obj_create_obj_54(q.h, &a, 5, "e", 0, 0, nullptr, 0); }),
        DB_OK);
    // The calls are kept as functions so that each runs in its own transaction with its own
    // capture, and one failure cannot hide another.
    const std::vector<std::function<void()>> calls = {
        [&] { db__obj_assoc_rolemap_54(q.h, elem, 1); },
        [&] { db__obj_get_rolemap_54(q.h, elem); },
        [&] {
            // The new oid and valid metatype leave the security part as the reason for the
            // refusal, since plain creation with metatype 5 worked above.
            const tbs_oid_t b = oid_of(2);
            db__obj_create_obj_with_security_54(q.h, &b, 5, "f", 0, 0, nullptr, 0, 0);
        },
    };
    for (const auto& f : calls) {
        db_test::output_capture cap;
        EXPECT_EQ(q.update([&](auto) { f(); }), DB_FAILED);
        EXPECT_NE(cap.finish().find("Invalid RPC sent for current schema"), std::string::npos);
    }
    EXPECT_EQ(q.check(), "");
}

}  // namespace
