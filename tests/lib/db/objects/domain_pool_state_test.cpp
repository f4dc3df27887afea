// Domains, pools and states in both schemas: their records beside the
// object record, the reference counts that keep domains and states from
// being deleted (schema 80 keeping 1, schema 54 going back to 0), the
// strings they hold and their listings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/domain/domain.h"
#include "obj_fixture.h"
#include "objects/pool/pool.h"
#include "activities/state/state.h"

namespace {

using obj_test::ObjTest;

// Checks the records that domains, pools and states keep beside their object record, in both
// schemas. Objects are made with the fixture's create, changed in txn and read back in a separate
// read, either through the module or straight from the stored record. The main difference traced
// is the reference count: in schema 80 it does not fall below 1 once raised, so the object can no
// longer be deleted, while in schema 54 it returns to 0. String counts are compared to show that
// names and commands are released when replaced or when the object is deleted.
class Kinds : public ObjTest {
protected:
    bool s80() const { return schema() == DB_SCHEMA_80; }
    // Reads a stored record directly by key and dbid, which shows counts the module calls here do
    // not return. If the read fails, the expectation reports it and a zeroed record comes back.
    template <class Rec>
    Rec record(long key, tbs_dbid_t dbid) {
        Rec r{};
        EXPECT_EQ(q.read([&](auto) {
            db::eng e(q.h);
            r = db::read_record<Rec>(e, key, dbid);
        }),
                  DB_OK);
        return r;
    }
    // The two schemas have different record types and keys, so the choice is made at run time
    // between two instances of record.
    std::int32_t domain_refs(tbs_dbid_t dbid) {
        return s80()
                   ? record<db::schema80::domain::record>(db::schema80::domain::dbid, dbid).refcount
                   : record<db::schema54::domain::record>(db::schema54::domain::dbid, dbid)
                         .refcount;
    }
    std::int32_t state_refs(tbs_dbid_t dbid) {
        return s80()
                   ? record<db::schema80::state::record>(db::schema80::state::dbid, dbid).refcount
                   : record<db::schema54::state::record>(db::schema54::state::dbid, dbid).refcount;
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, Kinds, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         obj_test::schema_name);

// ---- Domains -----------------------------------------------------------------------------------------

TEST_P(Kinds, ANewDomainIsDeletedAtOnce) {
    const tbs_dbid_t d = create(1, QIB_MTYPE_DOMAIN, "d");
    EXPECT_EQ(domain_refs(d), 0);
    txn([&](auto s) { EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, d), DB_OK); });
    // No object is left, so the deletion took the object record along with the domain's own.
    ASSERT_EQ(q.read([&](auto s) { EXPECT_EQ(object_count<decltype(s)>(), 0); }), DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Kinds, ADomainOnceReferredToStaysInSchema80) {
    const tbs_dbid_t d = create(1, QIB_MTYPE_DOMAIN, "d");
    txn([&](auto s) {
        using S = decltype(s);
        // Two adds and one drop leave 1 in both schemas. The next drop is where they part: schema
        // 80 stays at 1 and schema 54 goes to 0.
        db__domain_add_ref<S>(q.h, d);
        db__domain_add_ref<S>(q.h, d);
        db__domain_drop_ref<S>(q.h, d);
    });
    EXPECT_EQ(domain_refs(d), 1);
    txn([&](auto s) { db__domain_drop_ref<decltype(s)>(q.h, d); });
    EXPECT_EQ(domain_refs(d), s80() ? 1 : 0);
    txn([&](auto s) {
        // The refusal is a returned result, not a failed call, so the transaction goes on and the
        // object is still there afterwards.
        EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, d), s80() ? DB_REFERENCED : DB_OK);
    });
    ASSERT_EQ(q.read([&](auto s) { EXPECT_EQ(object_count<decltype(s)>(), s80() ? 1 : 0); }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

// The floor of 1 in schema 80 applies only after a first reference. A domain or state never
// referred to stands at 0, and dropping from there is an internal error in both schemas.
TEST_P(Kinds, DroppingADomainReferenceFromZeroIsAnInternalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const tbs_dbid_t d = create(1, QIB_MTYPE_DOMAIN, "d");
    const tbs_dbid_t st = create(2, QIB_MTYPE_STATE, "s");
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    EXPECT_DEATH(
        q.call(db::call_kind::update, [&](auto s) { db__domain_drop_ref<decltype(s)>(q.h, d); }),
        "Internal error in");
    EXPECT_DEATH(
        q.call(db::call_kind::update, [&](auto s) { db__state_drop_ref<decltype(s)>(q.h, st); }),
        "Internal error in");
    db_abort_trans(q.h);
}

TEST_P(Kinds, DomainNamesAreSharedStrings) {
    const tbs_dbid_t d = create(1, QIB_MTYPE_DOMAIN, "obj name");
    auto name_of = [&] {
        std::string name;
        q.read([&](auto s) {
            using S = decltype(s);
            db_domain_info_t info{};
            db__domain_get_info<S>(q.h, d, &info);
            // Copied before the info is freed, since freeing releases the name and sets the
            // pointer to null.
            name = info.name;
            db__domain_free_info<S>(q.h, &info);
            EXPECT_EQ(info.name, nullptr);
        });
        return name;
    };
    // The domain's name is separate from the object's name, so \"obj name\" does not show here.
    EXPECT_EQ(name_of(), "");
    char north[] = "north";
    const db_domain_info_t info{north};
    txn([&](auto s) { db__domain_set_info<decltype(s)>(q.h, d, &info); });
    EXPECT_EQ(name_of(), "north");
    txn([&](auto s) { db__domain_set_info<decltype(s)>(q.h, d, &info); });  // its own name
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        const db_strid_t id = db__str_find_ascii_str<S>(q.h, "north");
        // An id of 0 means that no such string is stored. The assertion leaves only this lambda
        // when it fails, which is enough to skip the count below.
        ASSERT_NE(id, 0u);
        // Setting the same name twice must leave one reference. With a second one, the rename
        // below would not remove the string.
        EXPECT_EQ(refcount<S>(id), 1);
    }),
              DB_OK);
    char south[] = "south";
    const db_domain_info_t renamed{south};
    txn([&](auto s) { db__domain_set_info<decltype(s)>(q.h, d, &renamed); });
    EXPECT_EQ(name_of(), "south");
    // Deleting the domain drops its name; the object's own name goes too.
    txn([&](auto s) { EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, d), DB_OK); });
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        // This string went with the rename, the other two with the deletion of the domain and its
        // object.
        EXPECT_EQ(db__str_find_ascii_str<S>(q.h, "north"), 0u);
        EXPECT_EQ(db__str_find_ascii_str<S>(q.h, "south"), 0u);
        EXPECT_EQ(db__str_find_ascii_str<S>(q.h, "obj name"), 0u);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

// ---- Pools ---------------------------------------------------------------------------------------------

TEST_P(Kinds, PoolSettings) {
    const tbs_dbid_t p = create(1, QIB_MTYPE_POOL, "sdft");
    auto info_of = [&] {
        // Seeded with -1 so that the zeros expected of a new pool must have been written by the
        // call.
        db_pool_info_t got{-1, -1, -1, -1, nullptr};
        std::string cmd;
        q.read([&](auto s) {
            using S = decltype(s);
            db__pool_get_info<S>(q.h, p, &got);
            // The command is copied before the free. Callers use the numbers from the returned
            // info and take the command from the string beside it, not from the freed pointer.
            cmd = got.alert_cmd;
            db__pool_free_info<S>(q.h, &got);
        });
        return std::pair{got, cmd};
    };
    auto [fresh, fresh_cmd] = info_of();
    EXPECT_EQ(fresh.kind, 0);
    EXPECT_EQ(fresh.max_kb, 0);
    EXPECT_EQ(fresh.reclaim_kb, 0);
    EXPECT_EQ(fresh.age_hours, 0);
    EXPECT_EQ(fresh_cmd, "");
    char cmd[] = "notify admin";
    // The fields in order are kind, maximum and reclaim size in kilobytes, age in hours and alert
    // command.
    const db_pool_info_t set{DB_POOL_DERIVED, 1000, 800, 96, cmd};
    txn([&](auto s) { db__pool_set_info<decltype(s)>(q.h, p, &set); });
    txn([&](auto s) { db__pool_set_info<decltype(s)>(q.h, p, &set); });  // the same twice
    auto [got, got_cmd] = info_of();
    EXPECT_EQ(got.kind, DB_POOL_DERIVED);
    EXPECT_EQ(got.max_kb, 1000);
    EXPECT_EQ(got.reclaim_kb, 800);
    EXPECT_EQ(got.age_hours, 96);
    EXPECT_EQ(got_cmd, "notify admin");
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        // Two identical settings hold one reference between them, so replacing the command later
        // can remove the string.
        EXPECT_EQ(refcount<S>(db__str_find_ascii_str<S>(q.h, "notify admin")), 1);
    }),
              DB_OK);
    char empty[] = "";
    const db_pool_info_t quiet{DB_POOL_SOURCE, 0, 0, 0, empty};
    txn([&](auto s) { db__pool_set_info<decltype(s)>(q.h, p, &quiet); });
    EXPECT_EQ(info_of().second, "");
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        db::eng e(q.h);
        // The stored record is read directly, because the info gives only the text and cannot show
        // whether a string id is held.
        const auto rec = db::read_record<typename S::pool::record>(e, S::pool::dbid, p);
        EXPECT_EQ(rec.alert_cmd, 0u);
        EXPECT_EQ(db__str_find_ascii_str<S>(q.h, "notify admin"), 0u);
    }),
              DB_OK);
    // The pool goes with its object.
    txn([&](auto s) { EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, p), DB_OK); });
    EXPECT_EQ(q.check(), "");
}

// ---- States --------------------------------------------------------------------------------------------

TEST_P(Kinds, StateReferences) {
    // The three states cover never referred to, referred to and released, and still referred to.
    const tbs_dbid_t fresh = create(1, QIB_MTYPE_STATE, "fresh");
    const tbs_dbid_t once = create(2, QIB_MTYPE_STATE, "once");
    const tbs_dbid_t twice = create(3, QIB_MTYPE_STATE, "twice");
    txn([&](auto s) {
        using S = decltype(s);
        db__state_add_ref<S>(q.h, once);
        db__state_drop_ref<S>(q.h, once);
        db__state_add_ref<S>(q.h, twice);
        db__state_add_ref<S>(q.h, twice);
        // Two adds less one drop leave 1 for this state in both schemas. The state named once had
        // one add and one drop, which gives 1 in schema 80 and 0 in schema 54.
        db__state_drop_ref<S>(q.h, twice);
    });
    EXPECT_EQ(state_refs(fresh), 0);
    EXPECT_EQ(state_refs(once), s80() ? 1 : 0);
    EXPECT_EQ(state_refs(twice), 1);
    txn([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(db__obj_delete_obj<S>(q.h, fresh), DB_OK);
        EXPECT_EQ(db__obj_delete_obj<S>(q.h, once), s80() ? DB_REFERENCED : DB_OK);
        EXPECT_EQ(db__obj_delete_obj<S>(q.h, twice), DB_REFERENCED);
    });
    // Schema 80 keeps both states that were ever referred to, schema 54 only the one with a live
    // reference.
    ASSERT_EQ(q.read([&](auto s) { EXPECT_EQ(object_count<decltype(s)>(), s80() ? 2 : 1); }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

// ---- Listings -------------------------------------------------------------------------------------------

TEST_P(Kinds, EachKindListsItsOwnRecords) {
    // Each schema has its own listing function, so a row holds both and the loop picks one by the
    // handle's schema.
    struct kind {
        qib_mtype_t mtype;
        void (*list80)(db_handle*, qib_mtype_t, db_cursor**, int, tbs_dbid_t*, int*);
        void (*list54)(db_handle*, qib_mtype_t, db_cursor**, int, tbs_dbid_t*, int*);
    } kinds[] = {
        {QIB_MTYPE_DOMAIN, db__domain_next_objs_80, db__domain_next_objs_54},
        {QIB_MTYPE_POOL, db__pool_next_objs_80, db__pool_next_objs_54},
        {QIB_MTYPE_STATE, db__state_next_objs_80, db__state_next_objs_54},
    };
    // Runs on across the kinds, so no two objects are created with the same number.
    std::uint32_t n = 1;
    for (const auto& k : kinds) {
        std::vector<tbs_dbid_t> made;
        for (int i = 0; i < 3; ++i) made.push_back(create(n++, k.mtype));
        // Objects of the earlier kinds also stay in the database, so each listing has to pass over
        // those as well.
        create(n++, 5);  // another kind between them
        const auto list = s80() ? k.list80 : k.list54;
        std::vector<tbs_dbid_t> got;
        db_cursor* cursor = nullptr;
        // The cursor lives across separate read calls. Three objects in batches of 2 come as 2 and
        // then 1, and the listing sets the cursor to null when it is finished.
        do {
            tbs_dbid_t out[2];
            int count = -1;
            ASSERT_EQ(q.read([&](auto) { list(q.h, k.mtype, &cursor, 2, out, &count); }), DB_OK);
            got.insert(got.end(), out, out + count);
        } while (cursor != nullptr);
        EXPECT_EQ(got, made) << k.mtype;
        // Asked for another kind on the first call: refused.
        tbs_dbid_t out[2];
        int count = 0;
        const std::string printed =
            failing([&](auto) { list(q.h, k.mtype + 1, &cursor, 2, out, &count); });
        // The cursor is null again after the loop, so this counts as a first call, and the refusal
        // must leave it null.
        EXPECT_NE(printed.find("Invalid RPC sent"), std::string::npos) << k.mtype;
        EXPECT_EQ(cursor, nullptr);
    }
}

}  // namespace
