// Users in both schemas: the user record and its login entries through the
// object layer, lookups by login name and identity per domain, images, the
// domain references of login entries, the reference count that keeps a
// user (sticky at 1 in schema 80, back to 0 in schema 54) and the listing.
#include "access/user/user.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "access/domain/domain.h"
#include "obj_fixture.h"
#include "objects/objlist/objlist.h"
#include "activities/view/view.h"
#include "objects/wkobj/wkobj.h"
#include "activities/work/work.h"

namespace {

using obj_test::ObjTest;

// Runs every test against a real database in one of the two schemas. Writes go through txn and
// reads through q.read; both hand the lambda a value s whose type selects the schema's records and
// template functions, so one test body serves both and s80() picks the expected numbers where they
// differ.
class Users : public ObjTest {
protected:
    bool s80() const { return schema() == DB_SCHEMA_80; }

    template <class F>
    void in_schema(F&& f) {
        txn([&](auto s) { f(s); });
    }
    // The reference count of a user's (a domain's) record.
    std::int32_t refs(tbs_dbid_t d, bool user) {
        // Starts at -1, a count no test expects, so a read that fails before the assignment cannot
        // pass for a count of 0.
        std::int32_t n = -1;
        EXPECT_EQ(q.read([&](auto s) {
            using S = decltype(s);
            db::eng e(q.h);
            // Both branches must compile for each schema, but only the chosen one runs, so the id
            // is looked up under a single record type.
            n = user ? db::read_record<typename S::user::record>(e, S::user::dbid, d).refcount
                     : db::read_record<typename S::domain::record>(e, S::domain::dbid, d).refcount;
        }),
                  DB_OK);
        return n;
    }
    std::int32_t domain_refs(tbs_dbid_t d) { return refs(d, false); }
    std::int32_t user_refs(tbs_dbid_t u) { return refs(u, true); }
    // Walks all records of one kind in the database, not those of one user. The exact counts
    // expected below therefore depend on how many users the test itself has made.
    int count_of(bool logins) {
        int n = 0;
        EXPECT_EQ(q.read([&](auto s) {
            using S = decltype(s);
            db::eng e(q.h);
            const int rec = logins ? S::user_login::rec : S::user::rec;
            for (bool on = e.recfrst(rec); on; on = e.recnext()) ++n;
        }),
                  DB_OK);
        return n;
    }
    // Tests compare this count before and after a step rather than with a fixed number, because
    // names given to create may be stored as strings too.
    int strings() {
        int n = 0;
        EXPECT_EQ(q.read([&](auto s) { n = string_count<decltype(s)>(); }), DB_OK);
        return n;
    }
    // Replaces the whole info: entries not in logins are dropped. The struct only borrows the
    // texts and the vector's data, which stay alive until the call returns; an empty vector is
    // passed as count 0 with a null pointer.
    void set_info(tbs_dbid_t u, const char* name, const char* text,
                  std::vector<qib_local_user_data_t> logins) {
        qib_user_info_t info{const_cast<char*>(name), const_cast<char*>(text),
                             static_cast<std::int32_t>(logins.size()),
                             logins.empty() ? nullptr : logins.data()};
        txn([&](auto s) { db__user_set_info<decltype(s)>(q.h, u, &info); });
    }
    tbs_dbid_t lookup(tbs_dbid_t domain, const char* text, bool identity) {
        // Starts nonzero because 0 is the answer for no user found; a read that ended early would
        // otherwise look like a correct miss.
        tbs_dbid_t got = 99;
        EXPECT_EQ(q.read([&](auto s) {
            using S = decltype(s);
            got = identity ? db__user_lookup_identity<S>(q.h, domain, text)
                           : db__user_lookup_login_name<S>(q.h, domain, text);
        }),
                  DB_OK);
        return got;
    }
    // The order is domain, login name, identity. The last two come back as text1 and text2 when
    // the info is read.
    static qib_local_user_data_t login(tbs_dbid_t domain, const char* name, const char* ident) {
        return {domain, const_cast<char*>(name), const_cast<char*>(ident)};
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, Users, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         obj_test::schema_name);

TEST_P(Users, InfoAndLoginEntriesRoundTrip) {
    const tbs_dbid_t d1 = create(1, QIB_MTYPE_DOMAIN, "d1");
    const tbs_dbid_t d2 = create(2, QIB_MTYPE_DOMAIN, "d2");
    const tbs_dbid_t u = create(3, QIB_MTYPE_USER, "alice");
    EXPECT_EQ(count_of(false), 1);  // the object layer made the user record
    set_info(u, "Alice A.", "second",
             {login(d1, "alice", "UNIX:UID-1001"), login(d2, "aa", "S-1-5-21")});
    ASSERT_EQ(q.read([&](auto s) {
        qib_user_info_t info{};
        db__user_get_info<decltype(s)>(q.h, u, &info);
        EXPECT_STREQ(info.name, "Alice A.");
        EXPECT_STREQ(info.text, "second");
        // Guards the indexing below. Inside a lambda ASSERT_EQ leaves only the lambda, so the
        // reference checks after the read still run.
        ASSERT_EQ(info.n, 2);
        EXPECT_EQ(info.local[0].dbid, d1);
        EXPECT_STREQ(info.local[0].text1, "alice");
        EXPECT_STREQ(info.local[0].text2, "UNIX:UID-1001");
        EXPECT_EQ(info.local[1].dbid, d2);
        EXPECT_STREQ(info.local[1].text1, "aa");
        EXPECT_STREQ(info.local[1].text2, "S-1-5-21");
        // Must follow the last use of the texts and entries, which belong to info. It also clears
        // the entry pointer. The test runs in both schemas, so this function is used on infos read
        // from either one, as is its 54 counterpart below.
        db__user_free_info_80(&info);
        EXPECT_EQ(info.local, nullptr);
    }),
              DB_OK);
    // One reference for each login entry that names the domain, so each domain has 1 here.
    EXPECT_EQ(domain_refs(d1), 1);
    EXPECT_EQ(domain_refs(d2), 1);

    // An info without entries removes them and their domain references.
    set_info(u, "Alice A.", nullptr, {});
    ASSERT_EQ(q.read([&](auto s) {
        qib_user_info_t info{};
        db__user_get_info<decltype(s)>(q.h, u, &info);
        EXPECT_EQ(info.n, 0);
        EXPECT_EQ(info.local, nullptr);
        EXPECT_STREQ(info.text, "");
        db__user_free_info_54(&info);
    }),
              DB_OK);
    EXPECT_EQ(count_of(true), 0);
    // Domain counts follow the same rule as user counts: dropping the last reference goes from 1
    // to 0 in schema 54 but stays at 1 in schema 80.
    EXPECT_EQ(domain_refs(d1), s80() ? 1 : 0);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Users, LookupsArePerDomain) {
    const tbs_dbid_t d1 = create(1, QIB_MTYPE_DOMAIN, "d1");
    const tbs_dbid_t d2 = create(2, QIB_MTYPE_DOMAIN, "d2");
    const tbs_dbid_t alice = create(3, QIB_MTYPE_USER, "alice");
    const tbs_dbid_t bob = create(4, QIB_MTYPE_USER, "bob");
    set_info(alice, "a", "", {login(d1, "sam", "id-a")});
    // The login "sam" now exists in both domains for different users, and "id-b" in both for the
    // same user. A lookup that ignored its domain would find the wrong user for "sam" or find
    // "bob" in d2, where he has no such login.
    set_info(bob, "b", "", {login(d2, "sam", "id-b"), login(d1, "bob", "id-b")});
    EXPECT_EQ(lookup(d1, "sam", false), alice);
    EXPECT_EQ(lookup(d2, "sam", false), bob);
    EXPECT_EQ(lookup(d1, "bob", false), bob);
    EXPECT_EQ(lookup(d2, "bob", false), 0u);
    EXPECT_EQ(lookup(d1, "id-a", true), alice);
    EXPECT_EQ(lookup(d2, "id-b", true), bob);
    EXPECT_EQ(lookup(d2, "id-a", true), 0u);
    EXPECT_EQ(lookup(d1, "sam", true), 0u);  // a login name is no identity
    // A text no string of the database holds answers 0 and stores nothing.
    const int before = strings();
    EXPECT_EQ(lookup(d1, "never stored", false), 0u);
    EXPECT_EQ(lookup(d1, "never stored", true), 0u);
    // A null text counts as not found; it is no error.
    EXPECT_EQ(lookup(d1, nullptr, true), 0u);
    EXPECT_EQ(strings(), before);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Users, ReferencedUsersStay) {
    const tbs_dbid_t u = create(1, QIB_MTYPE_USER, "u");
    // From a new user's 0 the count goes 1, 2, 1. The second drop below is the one that would
    // reach 0.
    in_schema([&](auto s) {
        using S = decltype(s);
        db__user_add_ref<S>(q.h, u);
        db__user_add_ref<S>(q.h, u);
        db__user_drop_ref<S>(q.h, u);
    });
    EXPECT_EQ(user_refs(u), 1);
    in_schema([&](auto s) { db__user_drop_ref<decltype(s)>(q.h, u); });
    // Schema 80 keeps a user that was ever referred to; schema 54 lets it go.
    EXPECT_EQ(user_refs(u), s80() ? 1 : 0);
    in_schema([&](auto s) {
        // The refusal is a return value, not a failed call, so the lambda ends normally and the
        // code can be compared directly.
        EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, u), s80() ? DB_REFERENCED : DB_OK);
    });
    EXPECT_EQ(count_of(false), s80() ? 1 : 0);
    // The object and its user record go or stay together: a refused deletion leaves both, an
    // accepted one removes both.
    ASSERT_EQ(q.read([&](auto s) { EXPECT_EQ(object_count<decltype(s)>(), s80() ? 1 : 0); }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

// The records that refer to users count on the user record itself: a
// schema-54 work entry on its user, a schema-80 stream association on the
// well-known stream-association user.  While held, the user is not deleted.
TEST_P(Users, WorkEntriesAndAssociationsHoldTheirUser) {
    const tbs_dbid_t u = create(1, QIB_MTYPE_USER, "u");
    const tbs_dbid_t task =
        create(2, s80() ? 39 : QIB_MTYPE_CG_ACTIVITY, "t");  // a stream, an activity
    tbs_dbid_t view = 0, entry = 0;
    in_schema([&](auto s) {
        using S = decltype(s);
        const tbs_uuid_t uuid{};
        view = db__view_create_view<S>(q.h, &uuid, "host", "/path");
        db__view_add_ref<S>(q.h, view);  // held elsewhere too: it outlives the entry
        // The condition depends on the type of s, so the branch not taken is never instantiated
        // for the other schema.
        if constexpr (S::schema == 80) {
            // The binding has to come first: the association finds its user through this index,
            // and the next test shows it failing without one.
            db__obj_add_wk_obj<S>(q.h, DB_WK_STREAM_ASSOC_USER, u);
            db__jov_view_set_stream<S>(q.h, view, task);
        } else {
            db__work_create_entry<S>(q.h, task, u, view, &entry);
        }
    });
    EXPECT_EQ(user_refs(u), 1);
    in_schema([&](auto s) { EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, u), DB_REFERENCED); });
    in_schema([&](auto s) {
        using S = decltype(s);
        // Undoes the hold through the same layer that made it, the view for an association and the
        // work entry for schema 54, so that layer has to give back the user's reference.
        if constexpr (S::schema == 80)
            db__jov_view_remove_stream<S>(q.h, view);
        else
            db__work_delete_entry<S>(q.h, entry);
    });
    // Let go: schema 54 can delete the user again, schema 80 keeps it.
    EXPECT_EQ(user_refs(u), 1 - (s80() ? 0 : 1));
    in_schema([&](auto s) {
        EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, u), s80() ? DB_REFERENCED : DB_OK);
    });
    EXPECT_EQ(q.check(), "");
}

// Without a user bound to the stream-association index a stream
// association fails (the user is not found) before anything is written.
TEST_P(Users, AnAssociationWithoutItsWellKnownUserWritesNothing) {
    if (!s80()) GTEST_SKIP() << "associations are schema-80 records";
    const tbs_dbid_t stream = create(2, 39, "s");
    tbs_dbid_t view = 0;
    in_schema([&](auto s) {
        const tbs_uuid_t uuid{};
        view = db__view_create_view<decltype(s)>(q.h, &uuid, "host", "/path");
    });
    // The failed call's transaction is committed, so that what it wrote shows.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    db_test::output_capture cap;
    EXPECT_EQ(db::call(q.h, db::update_call("t"), {},
                       [&](auto s) {
                           db__jov_view_set_stream<decltype(s)>(q.h, view, stream);
                           // Reached only if the association goes through. The expected DB_FAILED
                           // shows that the lambda was left before this line.
                           return DB_OK;
                       }),
              DB_FAILED);
    // With no user bound to the index the lookup goes on with id 0, and the message names that id.
    EXPECT_NE(cap.finish().find("Database identifier 0 requested"), std::string::npos);
    ASSERT_EQ(db_end_trans(q.h), DB_OK);
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        if constexpr (S::schema == 80) {
            db::eng e(q.h);
            const auto rec = db::read_record<typename S::view::record>(e, S::view::dbid, view);
            // Stream, association and reference count must all still be zero; any one of them set
            // would mean the view was changed before the user was looked up.
            EXPECT_EQ(rec.stream, 0u);
            EXPECT_EQ(rec.stream_assoc, 0u);
            EXPECT_EQ(rec.refcount, 0);
        }
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

// A schema-54 work entry naming an object that is no user, or a view
// that does not exist, fails the call before the entry or a reference is
// written.
TEST_P(Users, AWorkEntryForANonUserOrNoViewWritesNothing) {
    if (s80()) GTEST_SKIP() << "schema-54 work records";
    const tbs_dbid_t task = create(2, QIB_MTYPE_CG_ACTIVITY, "t");
    const tbs_dbid_t u = create(3, QIB_MTYPE_USER, "u");
    tbs_dbid_t view = 0;
    in_schema([&](auto s) {
        const tbs_uuid_t uuid{};
        view = db__view_create_view<decltype(s)>(q.h, &uuid, "host", "/path");
    });
    // An id well past the only view made here; the second case below relies on it naming no view.
    const tbs_dbid_t no_view = view + 100;
    // Each pair has one bad half: first an activity in the user's place with a good view, then a
    // good user with a missing view. Either must end in DB_NO_SUCH_DBID.
    for (auto [user, v] : {std::pair{task, view}, std::pair{u, no_view}}) {
        ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
        db_test::output_capture cap;
        EXPECT_EQ(db::call(q.h, db::update_call("t"), {user, v},
                           [&](auto s) {
                               tbs_dbid_t entry = 0;
                               db__work_create_entry<decltype(s)>(q.h, task, user, v, &entry);
                               return DB_OK;
                           }),
                  DB_NO_SUCH_DBID);
        cap.finish();
        // Committed rather than abandoned, so that a partly written entry would be found by the
        // read below.
        ASSERT_EQ(db_end_trans(q.h), DB_OK);
    }
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        if constexpr (S::schema == 54) {
            db::eng e(q.h);
            EXPECT_FALSE(e.recfrst(S::work::rec));
            EXPECT_EQ(db::read_record<typename S::view::record>(e, S::view::dbid, view).refcount,
                      0);
        }
    }),
              DB_OK);
    // In the second case the user was valid, so a count of 0 shows that the view is checked before
    // the user's reference is taken.
    EXPECT_EQ(user_refs(u), 0);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Users, DroppingAReferenceFromZeroIsAnInternalError) {
    // The threadsafe style starts the test program anew for the death test and runs this test from
    // its beginning there, so the user is created in the child process as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const tbs_dbid_t u = create(1, QIB_MTYPE_USER, "u");
    EXPECT_DEATH({ q.update([&](auto s) { db__user_drop_ref<decltype(s)>(q.h, u); }); },
                 "Internal error");
}

TEST_P(Users, DeletingAUserReleasesItsEntriesStringsAndDomains) {
    const tbs_dbid_t d = create(1, QIB_MTYPE_DOMAIN, "d");
    // Taken after the domain is made but before the user, so every string the user brings, its
    // object name included, has to be gone again at the end.
    const int before = strings();
    const tbs_dbid_t u = create(2, QIB_MTYPE_USER, "u");
    set_info(u, "name", "text", {login(d, "l1", "i1"), login(d, "l2", "i2")});
    // The zero in second place shows that the image is taken by its length of 4 and not as a C
    // string.
    const char image[] = {'\x01', '\0', '\x02', '\x03'};
    in_schema([&](auto s) { db__user_set_image<decltype(s)>(q.h, u, 7, image, 4); });
    // Both entries name the same domain and each holds its own reference. Deleting the user drops
    // two: 2 to 0 in schema 54, while schema 80 stops at 1.
    EXPECT_EQ(domain_refs(d), 2);
    in_schema([&](auto s) { EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, u), DB_OK); });
    EXPECT_EQ(count_of(false), 0);
    EXPECT_EQ(count_of(true), 0);
    EXPECT_EQ(strings(), before);
    EXPECT_EQ(domain_refs(d), s80() ? 1 : 0);
    EXPECT_EQ(lookup(d, "l1", false), 0u);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Users, ImagesAreReplaced) {
    const tbs_dbid_t u = create(1, QIB_MTYPE_USER, "u");
    auto image = [&] {
        std::string got;
        qib_image_kind_t kind = -1;
        EXPECT_EQ(q.read([&](auto s) {
            char* bytes = nullptr;
            std::int32_t length = -1;
            db__user_get_image<decltype(s)>(q.h, u, &kind, &bytes, &length);
            // Copies by length to keep embedded zeros, and before the bytes are freed on the next
            // line.
            got.assign(bytes, static_cast<std::size_t>(length));
            db__user_free_image_80(bytes);
        }),
                  DB_OK);
        return std::to_string(kind) + ":" + got;
    };
    // A user without an image reads as kind 0 with no bytes.
    EXPECT_EQ(image(), "0:");
    const std::string big(300, 'x');
    in_schema([&](auto s) { db__user_set_image<decltype(s)>(q.h, u, 3, big.data(), 300); });
    EXPECT_EQ(image(), "3:" + big);
    const int with_big = strings();
    in_schema([&](auto s) { db__user_set_image<decltype(s)>(q.h, u, 4, "ab\0c", 4); });
    // Two bytes of "4:" and four of image make 6. The length must be given, as the string would
    // otherwise end at the embedded zero.
    EXPECT_EQ(image(), std::string("4:ab\0c", 6));
    EXPECT_EQ(strings(), with_big);  // the old image string released
    EXPECT_NE(failing([&](auto s) {
                  db__user_set_image<decltype(s)>(q.h, u, 1, "x", -1);
              }).find("Invalid RPC sent for current schema"),
              std::string::npos);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Users, SettingTheSameTextsAgainKeepsThem) {
    const tbs_dbid_t u = create(1, QIB_MTYPE_USER, "u");
    set_info(u, "same", "also", {});
    const int before = strings();
    set_info(u, "same", "also", {});
    EXPECT_EQ(strings(), before);
    // An unchanged string count does not prove that the record still points at the right strings,
    // so the texts are read back too.
    ASSERT_EQ(q.read([&](auto s) {
        qib_user_info_t info{};
        db__user_get_info<decltype(s)>(q.h, u, &info);
        EXPECT_STREQ(info.name, "same");
        EXPECT_STREQ(info.text, "also");
        db__user_free_info_80(&info);
    }),
              DB_OK);
}

TEST_P(Users, AMissingDomainChangesNothing) {
    const tbs_dbid_t d = create(1, QIB_MTYPE_DOMAIN, "d");
    const tbs_dbid_t u = create(2, QIB_MTYPE_USER, "u");
    set_info(u, "kept", "", {login(d, "l", "i")});
    // The first entry is valid and only the second names a domain that does not exist, so the call
    // fails with a good entry already in its list.
    std::vector<qib_local_user_data_t> logins = {login(d, "l2", "i2"), login(0x777, "l3", "i3")};
    qib_user_info_t info{const_cast<char*>("new"), nullptr, 2, logins.data()};
    failing([&](auto s) { db__user_set_info<decltype(s)>(q.h, u, &info); });
    EXPECT_EQ(lookup(d, "l", false), u);
    // Still the 1 from the old entry "l": neither was that one released nor did "l2" add a
    // reference.
    EXPECT_EQ(domain_refs(d), 1);
    qib_user_info_t negative{nullptr, nullptr, -1, nullptr};
    failing([&](auto s) { db__user_set_info<decltype(s)>(q.h, u, &negative); });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Users, UsersAreListedThroughTheObjectLayer) {
    std::vector<tbs_dbid_t> made;
    for (std::uint32_t i = 0; i < 5; ++i) {
        made.push_back(create(10 + i, QIB_MTYPE_USER, nullptr));
        // Domains are made in turn with the users, so the listing has to pass over objects of
        // another kind.
        create(20 + i, QIB_MTYPE_DOMAIN, nullptr);
    }
    std::vector<tbs_dbid_t> got;
    db_cursor* cursor = nullptr;
    int calls = 0;
    // The cursor is carried from one read to the next and is null again once the listing has
    // ended. The limit of 10 calls stops the loop if it never closes.
    do {
        ASSERT_EQ(q.read([&](auto s) {
            tbs_dbid_t out[2];
            int count = -1;
            db__obj_next_objs<decltype(s)>(q.h, QIB_MTYPE_USER, &cursor, 2, out, &count);
            got.insert(got.end(), out, out + count);
        }),
                  DB_OK);
        ++calls;
    } while (cursor != nullptr && calls < 10);
    EXPECT_EQ(got, made);
    // Five users at two a call come as 2, 2 and 1; the short third call closes the cursor, so no
    // empty fourth one is needed.
    EXPECT_EQ(calls, 3);
    // The kind listing itself is for users only.
    failing([&](auto s) {
        tbs_dbid_t out[2];
        int count = 0;
        db__user_next_objs<decltype(s)>(q.h, QIB_MTYPE_DOMAIN, &cursor, 2, out, &count);
    });
    // The loop left the cursor null, and the refused call must not open one.
    EXPECT_EQ(cursor, nullptr);
}

}  // namespace
