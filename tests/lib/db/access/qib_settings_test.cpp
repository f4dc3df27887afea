// The repository settings record, the family feature level and the
// project-repository instance record with its jov legacy slots, on real
// databases: values at creation and without a repository object, the
// enforcement test, the owner round trip and its bounds, the instance
// record's life, and the refusals of schema 54.
#include "access/settings/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "objects/attr/attr.h"
#include "objects/attrtype/attrtype.h"
#include "base/core/ext.h"
#include "obj_fixture.h"
#include "security_fixture.h"
#include "objects/objlist/objlist.h"
#include "objects/wkobj/wkobj.h"

namespace {

using obj_test::oid_of;
using S = db::schema80;

// Runs the repository settings, owner, feature-level and project-instance operations against a
// real schema 80 database, and checks that schema 54 refuses the settings ones. The fixture's
// helpers wrap the calls in read and write transactions, so what one transaction stored is read
// back in another. Tests that need stored settings call make_qib(), because the settings record
// comes with the repository object; before that the getters answer defaults or nothing and the
// setters fail. Several tests end with q.check(), where an empty string means no complaint about
// the database.
class Settings : public sec_test::Qib80Test {
protected:
    // The repository object, bound as well-known object 1.
    tbs_dbid_t make_qib() {
        const tbs_dbid_t d = create(QIB_MTYPE_QIB, "qib");
        txn([&] { db__obj_add_wk_obj_80(q.h, DB_WK_QIB, d); });
        return d;
    }
    struct values {
        std::int32_t acl, min_fl;
        qib_evil_twin_info_t twin;
    };
    // Starts from -1, which none of the expected values equals, so a getter that left its output
    // alone would not pass for one that answered 0.
    values read_values() {
        values v{-1, -1, {-1, -1}};
        rd([&] {
            db__qib_get_acl_enforcement_80(q.h, &v.acl);
            db__qib_get_min_client_fl_80(q.h, &v.min_fl);
            db__qib_evil_twin_get_info_80(q.h, &v.twin);
        });
        return v;
    }
    // The 0xab filling makes bytes the getter does not write show up when callers compare the
    // whole record with memcmp. Callers that expect DB_NOT_FOUND ignore the returned record.
    db_qib_jov_pqib_info_t instance(int expect = DB_OK) {
        db_qib_jov_pqib_info_t info{};
        std::memset(&info, 0xab, sizeof info);
        rd([&] { EXPECT_EQ(db__qib_get_jov_pqib_info_80(q.h, &info), expect); });
        return info;
    }
    // Starts with a null cursor and calls until it comes back null, with a read transaction per
    // batch, so the cursor has to outlive a transaction. out has four places, so batch must not
    // exceed 4. *calls counts the calls including the last; the limit of 10 stops a listing that
    // does not end.
    std::vector<tbs_dbid_t> legacy_listing(int batch, int* calls) {
        std::vector<tbs_dbid_t> got;
        db_cursor* cursor = nullptr;
        *calls = 0;
        do {
            rd([&] {
                tbs_dbid_t out[4] = {};
                int count = -1;
                db__obj_next_objs_80(q.h, QIB_MTYPE_JOV_LEGACY_OBJ, &cursor, batch, out, &count);
                got.insert(got.end(), out, out + count);
            });
            ++*calls;
        } while (cursor != nullptr && *calls < 10);
        return got;
    }
};

TEST_F(Settings, ValuesAtCreationAndWithoutARepositoryObject) {
    values v = read_values();
    EXPECT_EQ(v.acl, 0);
    EXPECT_EQ(v.min_fl, 5);
    EXPECT_EQ(v.twin.enforcement, 3);
    EXPECT_EQ(v.twin.flag, 1);
    credutl_sid_credentials_t owner{};
    // Without a repository object the owner getter returns without touching its output, and the
    // filler would show any write.
    std::memset(&owner, 0x5a, sizeof owner);
    const credutl_sid_credentials_t untouched = owner;
    rd([&] { db__qib_get_qib_owner_80(q.h, &owner); });
    EXPECT_EQ(std::memcmp(&owner, &untouched, sizeof owner), 0);
    // The setters find no settings record.
    failing([&] { db__qib_set_acl_enforcement_80(q.h, 2); });
    failing([&] { db__qib_set_min_client_fl_80(q.h, 7); });
    const qib_evil_twin_info_t twin{1, 0};
    failing([&] { db__qib_evil_twin_set_info_80(q.h, &twin); });
    EXPECT_NE(failing([&] {
                  db__qib_set_qib_owner_80(q.h, &owner);
              }).find("Invalid RPC sent for current schema"),
              std::string::npos);
    failing([&] { db__qib_delete_qib_owner_80(q.h); });

    // Creating the repository object brings the settings record with it. The enforcement goes from
    // 0, the answer without a record, to 1; the other values stay as they were answered before.
    make_qib();
    v = read_values();
    EXPECT_EQ(v.acl, 1);
    EXPECT_EQ(v.min_fl, 5);
    EXPECT_EQ(v.twin.enforcement, 3);
    EXPECT_EQ(v.twin.flag, 1);
    // The raw record shows that a new one has no owner: the three owner fields are string ids, and
    // 0 means no string.
    rd([&] {
        db::eng e(q.h);
        EXPECT_TRUE(e.recfrst(S::qib_settings::rec));
        S::qib_settings::record r{};
        e.recread(&r);
        EXPECT_EQ(r.owner_user, 0u);
        EXPECT_EQ(r.owner_group, 0u);
        EXPECT_EQ(r.owner_groups, 0u);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_F(Settings, TheSettersStoreWhatTheGettersRead) {
    make_qib();
    // The values differ from the ones at creation, and the three setters share one transaction, so
    // a setter that wrote back an old copy of the record would undo another's field.
    const qib_evil_twin_info_t twin{2, 0};
    txn([&] {
        db__qib_set_min_client_fl_80(q.h, 8);
        db__qib_evil_twin_set_info_80(q.h, &twin);
        db__qib_set_acl_enforcement_80(q.h, 3);
    });
    const values v = read_values();
    EXPECT_EQ(v.acl, 3);
    EXPECT_EQ(v.min_fl, 8);
    EXPECT_EQ(v.twin.enforcement, 2);
    EXPECT_EQ(v.twin.flag, 0);
    std::uint32_t words[2] = {};
    rd([&] { db::ext::qib_evil_twin_get_info(q.h, words); });
    EXPECT_EQ(words[0], 2u);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(q.check(), "");
}

TEST_F(Settings, TheEnforcementTestOverLevels) {
    // Without a repository object the stored level counts as 0, so just the question for 0 is
    // answered with 1.
    for (int asked = 0; asked <= 3; ++asked) {
        rd([&] { EXPECT_EQ(db__qib_acl_enforced_80(q.h, asked), asked == 0 ? 1 : 0) << asked; });
    }
    make_qib();
    for (int stored = 0; stored <= 3; ++stored) {
        txn([&] { db__qib_set_acl_enforcement_80(q.h, stored); });
        // The answer is whether the stored level reaches the one asked for: with 2 stored, asking
        // 0, 1 or 2 gives 1 and asking 3 gives 0.
        for (int asked = 0; asked <= 3; ++asked) {
            rd([&] {
                EXPECT_EQ(db__qib_acl_enforced_80(q.h, asked), stored >= asked ? 1 : 0)
                    << "stored " << stored << " asked " << asked;
                EXPECT_EQ(db::ext::qib_acl_enforced(q.h, asked), stored >= asked ? 1 : 0);
            });
        }
    }
}

TEST_F(Settings, TheOwnerRoundTripsAndItsGroupCountIsBounded) {
    make_qib();
    // Zeroed first because the comparison covers the whole structure, including the 29 group
    // places not in use.
    credutl_sid_credentials_t owner{};
    credutl_unix_uid_to_sid(1234, &owner.user_sid);
    credutl_unix_gid_to_sid(50, &owner.group_sid);
    owner.count = 3;
    for (int i = 0; i < 3; ++i) credutl_unix_gid_to_sid(60 + i, &owner.groups[i]);
    txn([&] { db__qib_set_qib_owner_80(q.h, &owner); });
    credutl_sid_credentials_t got{};
    rd([&] { db__qib_get_qib_owner_80(q.h, &got); });
    EXPECT_EQ(std::memcmp(&got, &owner, sizeof got), 0);
    // The groups are stored as one string of fixed 34-byte records, 3 x 34 = 102, and the user as
    // a string of its own. The caller owns the text it gets, so it is freed before bytes is used
    // again.
    rd([&] {
        db::eng e(q.h);
        ASSERT_TRUE(e.recfrst(S::qib_settings::rec));
        S::qib_settings::record r{};
        e.recread(&r);
        char* bytes = nullptr;
        int length = 0;
        db__str_get_str_80(q.h, r.owner_groups, &bytes, &length);
        EXPECT_EQ(length, 3 * 34);  // count x 34 bytes
        db__str_free_str_80(&bytes);
        db__str_get_str_80(q.h, r.owner_user, &bytes, &length);
        EXPECT_EQ(length, 34);  // the whole record, not the identifier's length
        db__str_free_str_80(&bytes);
    });

    // 33 and -1 groups are caller mistakes, refused before anything is written.
    for (std::int32_t count : {33, -1, 1000}) {
        // 33 is the first count past the limit, and -1 would pass a check of the upper bound
        // alone. The changed user sid, 999, would appear in the read below if the user were
        // written before the count was checked.
        credutl_sid_credentials_t bad = owner;
        bad.count = count;
        credutl_unix_uid_to_sid(999, &bad.user_sid);
        EXPECT_NE(failing([&] {
                      db__qib_set_qib_owner_80(q.h, &bad);
                  }).find("Invalid RPC sent for current schema"),
                  std::string::npos);
    }
    rd([&] { db__qib_get_qib_owner_80(q.h, &got); });
    EXPECT_EQ(std::memcmp(&got, &owner, sizeof got), 0);
    // 32 groups are the most a record holds.
    owner.count = 32;
    for (int i = 0; i < 32; ++i) credutl_unix_gid_to_sid(100 + i, &owner.groups[i]);
    txn([&] { db__qib_set_qib_owner_80(q.h, &owner); });
    rd([&] { db__qib_get_qib_owner_80(q.h, &got); });
    EXPECT_EQ(got.count, 32);
    EXPECT_EQ(std::memcmp(&got, &owner, sizeof got), 0);

    // The owner takes three strings, user, group and the groups together, so the drop is 3 even
    // with 32 groups.
    const int strings = records(S::str::rec);
    txn([&] { db__qib_delete_qib_owner_80(q.h); });
    EXPECT_EQ(records(S::str::rec), strings - 3);  // the three owner strings released
    credutl_sid_credentials_t after{};
    // The 7 shows that the getter clears its output when the record has no owner, unlike the case
    // without a repository object, where it writes nothing.
    after.count = 7;
    rd([&] { db__qib_get_qib_owner_80(q.h, &after); });
    EXPECT_EQ(after.count, 0);
    EXPECT_EQ(after.user_sid.length, 0);
    EXPECT_EQ(q.check(), "");
}

TEST_F(Settings, TheFamilyFeatureLevel) {
    std::int32_t level = 0;
    rd([&] { EXPECT_EQ(db__qib_get_family_fl_80(q.h, &level), 1); });
    EXPECT_EQ(level, 1);  // no repository object
    const tbs_dbid_t qib = make_qib();
    rd([&] { db__qib_get_family_fl_80(q.h, &level); });
    EXPECT_EQ(level, 1);  // no "FeatureLevel" attribute type
    // The handle gets its ids once both the object and the attribute type are found. The type is
    // missing here, so the object's id is not kept either.
    EXPECT_EQ(q.h->qib_dbid, 0u);

    const tbs_dbid_t atype = create(QIB_MTYPE_ATTR_TYPE, "FeatureLevel");
    rd([&] { db__qib_get_family_fl_80(q.h, &level); });
    EXPECT_EQ(level, 1);  // the repository object has no value
    EXPECT_EQ(q.h->qib_dbid, qib);
    EXPECT_EQ(q.h->fl_attr_type_dbid, atype);
    txn([&] {
        db__attr_set_info_80(q.h, atype, DB_ATTR_INT, 0);
        db_attr_value_t v{};
        v.integer = 7;
        db__attr_set_obj_attr_80(q.h, qib, atype, &v);
    });
    rd([&] { db__qib_get_family_fl_80(q.h, &level); });
    EXPECT_EQ(level, 7);
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    EXPECT_EQ(q.h->family_fl, 7);
    db_end_trans(q.h);

    // Static, so that the lambda can reach them without a capture and still convert to a function
    // pointer.
    static tbs_dbid_t asked_obj, asked_type;
    auto eight = [](db_handle*, tbs_dbid_t obj, tbs_dbid_t type, std::int32_t* v) {
        asked_obj = obj;
        asked_type = type;
        *v = 8;
        return 1;
    };
    // For the rest of the test the integer attribute read answers 8, where the database holds 7. A
    // level of 8 therefore shows that the value comes through this step, and the recorded ids show
    // which object and type were asked for.
    db::scoped_op attr(db::qib_step::attr_get_obj_int, {"", eight, eight});
    rd([&] { db__qib_get_family_fl_80(q.h, &level); });
    EXPECT_EQ(level, 8);
    EXPECT_EQ(asked_obj, qib);
    EXPECT_EQ(asked_type, atype);
    // The transaction start reads it into the handle.
    q.h->family_fl = 0;
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    EXPECT_EQ(q.h->family_fl, 8);
    db_end_trans(q.h);
}

TEST_F(Settings, TheFamilyFeatureLevelPrefersTheWellKnownAttributeType) {
    const tbs_dbid_t qib = make_qib();
    create(QIB_MTYPE_ATTR_TYPE, "FeatureLevel");
    const tbs_dbid_t wk = create(QIB_MTYPE_ATTR_TYPE, "other");
    txn([&] { db__obj_add_wk_obj_80(q.h, DB_WK_FEATURE_LEVEL_ATYPE, wk); });
    // The handle keeps what an earlier transaction start found.
    EXPECT_NE(q.h->fl_attr_type_dbid, wk);
    // Ids already in the handle are used without another search, so they are cleared to make the
    // next call look again. It then takes the well-known type over the one named "FeatureLevel".
    q.h->qib_dbid = q.h->fl_attr_type_dbid = 0;
    std::int32_t level = 0;
    rd([&] { db__qib_get_family_fl_80(q.h, &level); });
    EXPECT_EQ(q.h->qib_dbid, qib);
    EXPECT_EQ(q.h->fl_attr_type_dbid, wk);
}

TEST_F(Settings, TheInstanceRecordAndItsLegacySlots) {
    instance(DB_NOT_FOUND);
    int calls = 0;
    EXPECT_EQ(legacy_listing(2, &calls), std::vector<tbs_dbid_t>{});
    EXPECT_EQ(calls, 1);

    // Setting the info creates the record; once it exists setting changes nothing.
    db_qib_jov_pqib_info_t info{};
    for (int i = 0; i < 8; ++i)
        tbs_uuid_set_time_low(&info.uuids[i], 0x100u + static_cast<std::uint32_t>(i));
    txn([&] { db__qib_set_jov_pqib_info_80(q.h, &info); });
    db_qib_jov_pqib_info_t other = info;
    tbs_uuid_set_time_low(&other.uuids[0], 0x999);
    txn([&] { db__qib_set_jov_pqib_info_80(q.h, &other); });
    db_qib_jov_pqib_info_t got = instance();
    EXPECT_EQ(std::memcmp(&got, &info, sizeof got), 0);
    // Finds the existing record and adds no second one; near the end of the test the same call
    // creates one.
    txn([&] { db__qib_find_pqib_instance_80(q.h); });
    EXPECT_EQ(records(S::project_instance::rec), 1);

    // Legacy objects take the slots; a third one is not recorded.
    const tbs_dbid_t l1 = create(QIB_MTYPE_JOV_LEGACY_OBJ, "l1");
    const tbs_dbid_t l2 = create(QIB_MTYPE_JOV_LEGACY_OBJ, "l2");
    const tbs_dbid_t l3 = create(QIB_MTYPE_JOV_LEGACY_OBJ, "l3");
    got = instance();
    EXPECT_EQ(got.legacy[0], l1);
    EXPECT_EQ(got.legacy[1], l2);
    // The listing comes from the record's two slots and not from the objects, so l3 is missing
    // although it exists. Batch 1 takes two calls and not three: the cursor is already null after
    // the second slot.
    EXPECT_EQ(legacy_listing(1, &calls), (std::vector<tbs_dbid_t>{l1, l2}));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(legacy_listing(3, &calls), (std::vector<tbs_dbid_t>{l1, l2}));
    EXPECT_EQ(calls, 1);

    // Deleting one empties its slot (listed as 0); the unrecorded third
    // changes nothing.
    txn([&] { EXPECT_EQ(db__obj_delete_obj_80(q.h, l1), DB_OK); });
    txn([&] { EXPECT_EQ(db__obj_delete_obj_80(q.h, l3), DB_OK); });
    // l2 keeps its slot and does not move to the front, so a caller of the listing has to expect
    // zeros.
    EXPECT_EQ(legacy_listing(2, &calls), (std::vector<tbs_dbid_t>{0, l2}));
    // Deleting both deletes the record with its uuids; it comes back empty.
    txn([&] { EXPECT_EQ(db__obj_delete_obj_80(q.h, l2), DB_OK); });
    EXPECT_EQ(records(S::project_instance::rec), 0);
    instance(DB_NOT_FOUND);
    txn([&] { db__qib_find_pqib_instance_80(q.h); });
    got = instance();
    const db_qib_jov_pqib_info_t empty{};
    EXPECT_EQ(std::memcmp(&got, &empty, sizeof got), 0);
    EXPECT_EQ(q.check(), "");
}

TEST_F(Settings, TheOpenRefusesClientsBelowTheStoredLevels) {
    make_qib();
    txn([&] {
        db__qib_set_min_client_fl_80(q.h, 8);
        db__qib_set_acl_enforcement_80(q.h, 1);
    });
    // Reopens the same database as a client of the given feature level. After a failed open the
    // handle is cleared, so that the close at the start of the next call does not work on it.
    auto open_as = [&](int client_fl) {
        q.close();
        db_test::qib::options o = q.opts;
        o.client_fl = client_fl;
        const int r = q.open(o);
        if (r != DB_OK) q.h = nullptr;
        return r;
    };
    // The minimum is inclusive, so 8 is accepted, and enforcement 1 asks for nothing higher here.
    // With enforcement 3 a client of 9 fails although it is above the minimum of 8: both rules
    // have to be met.
    EXPECT_EQ(open_as(7), DB_FL_TOO_LOW);
    EXPECT_EQ(open_as(8), DB_OK);
    txn([&] { db__qib_set_acl_enforcement_80(q.h, 3); });
    EXPECT_EQ(open_as(9), DB_FL_TOO_LOW);  // enforcement 3 wants a client above 9
    EXPECT_EQ(open_as(10), DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_F(Settings, TheLegacyListingIsForLegacyObjectsOnly) {
    db_cursor* cursor = nullptr;
    // A type other than the legacy one fails the call, and the cursor stays null, so the caller
    // has none left to continue or close.
    failing([&] {
        tbs_dbid_t out[2];
        int count = 0;
        db__qib_next_jov_legacy_objs_80(q.h, QIB_MTYPE_USER, &cursor, 2, out, &count);
    });
    EXPECT_EQ(cursor, nullptr);
}

// ---- Schema 54 ---------------------------------------------------------------------------------

TEST(Settings54, SettingsOperationsAreRefusedAndTheProcessGoesOn) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_54);
    std::int32_t level = 0;
    credutl_sid_credentials_t owner{};
    qib_evil_twin_info_t twin{};
    db_qib_jov_pqib_info_t info{};
    db_cursor* cursor = nullptr;
    tbs_dbid_t out[2];
    int count = 0;
    std::uint32_t words[2];
    // The entries pair a label with a call. The same database is used afterwards for an update and
    // a read, so the refusals must leave its handle usable.
    sec_test::expect_refused(
        q, {
               {"default info", [&] { db__qib_set_default_info_54(q.h, 1); }},
               {"get acl", [&] { db__qib_get_acl_enforcement_54(q.h, &level); }},
               {"set acl", [&] { db__qib_set_acl_enforcement_54(q.h, 1); }},
               {"enforced", [&] { db__qib_acl_enforced_54(q.h, 1); }},
               {"get min fl", [&] { db__qib_get_min_client_fl_54(q.h, &level); }},
               {"set min fl", [&] { db__qib_set_min_client_fl_54(q.h, 1); }},
               {"get owner", [&] { db__qib_get_qib_owner_54(q.h, &owner); }},
               {"set owner", [&] { db__qib_set_qib_owner_54(q.h, &owner); }},
               {"delete owner", [&] { db__qib_delete_qib_owner_54(q.h); }},
               {"twin get", [&] { db__qib_evil_twin_get_info_54(q.h, &twin); }},
               {"twin set", [&] { db__qib_evil_twin_set_info_54(q.h, &twin); }},
               {"twin words", [&] { db::ext::qib_evil_twin_get_info(q.h, words); }},
               {"instance", [&] { db__qib_find_pqib_instance_54(q.h); }},
               {"get pqib", [&] { db__qib_get_jov_pqib_info_54(q.h, &info); }},
               {"set pqib", [&] { db__qib_set_jov_pqib_info_54(q.h, &info); }},
               {"legacy create", [&] { db__qib_create_jov_legacy_obj_54(q.h, 1); }},
               {"legacy delete", [&] { db__qib_delete_jov_legacy_obj_54(q.h, 1); }},
               {"legacy list",
                [&] { db__qib_next_jov_legacy_objs_54(q.h, 42, &cursor, 2, out, &count); }},
           });
    // The family feature level has both builds, and a schema-54 qib object
    // has no settings record to write.
    const tbs_oid_t oid = oid_of(1);
    ASSERT_EQ(q.update([&](auto) {
        const tbs_dbid_t d = db__obj_create_obj_54(q.h, &oid, QIB_MTYPE_QIB, "q", 0, 0, nullptr, 0);
        db__obj_add_wk_obj_54(q.h, DB_WK_QIB, d);
    }),
              DB_OK);
    // There is a repository object but no attribute type for the level, so the answer is the
    // default of 1, as on schema 80.
    ASSERT_EQ(q.read([&](auto) { EXPECT_EQ(db__qib_get_family_fl_54(q.h, &level), 1); }), DB_OK);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(q.check(), "");
}

}  // namespace
