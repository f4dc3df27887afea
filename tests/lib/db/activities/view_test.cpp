// Views and view databases in both schemas, and the jov view associations of
// schema 80: records and their strings, reference counts down to the
// deletion, texts cut to the caller's buffers, the listings, the references
// of checkouts, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "objects/checkout/checkout.h"
#include "cm_fixture.h"
#include "objects/objlist/objlist.h"
#include "objects/version/version.h"
#include "vtree_fixture.h"

namespace {

using cm_test::CmTest;
using cm_test::uuid_of;
using cm_test::V;

// Each test runs once per schema in cm_test::schemas. The generic lambdas get a schema object, and
// decltype(s) picks the instantiation of the db__ calls, so one test body serves every schema.
// Null host and path together list all views, and both texts together list the views that match
// both.
class Views : public CmTest {
protected:
    // The views of a listing, batch by batch.
    V listed(const char* host, const char* path, int n, std::vector<int>* batches = nullptr) {
        // The expectation on the read does not end the helper, so after a failed read the caller
        // still gets the views gathered so far and its own comparison fails too.
        V got;
        EXPECT_EQ(q.read([&](auto s) {
            got = all(
                n,
                [&](db_cursor** c, int k, tbs_dbid_t* out, int* cnt) {
                    db__view_next_views<decltype(s)>(q.h, host, path, c, k, out, cnt);
                },
                batches);
        }),
                  DB_OK);
        return got;
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, Views, cm_test::schemas, obj_test::schema_name);

// A new view starts at count 0 and stays stored, as zero alone does not delete it. Only a drop
// that brings the count down to zero takes the record, and with it the one reference the view
// holds on each of its uuid, host and path strings.
TEST_P(Views, ACountZeroViewGoesWithItsStringsAfterOneAddAndDrop) {
    const tbs_dbid_t v = view(1, "hostA", "/views/a");
    EXPECT_EQ(v, 0x20000001u);  // the first non-object dbid
    const auto f = fields(v);
    EXPECT_EQ(f.refcount, 0);
    for (db_strid_t id : {f.uuid, f.host, f.path}) EXPECT_EQ(str_refs(id), 1);
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        const tbs_uuid_t u = uuid_of(1), other = uuid_of(2);
        EXPECT_EQ(db__view_find_view<S>(q.h, &u), v);
        // The string count is taken after a lookup that succeeds and compared after one that
        // fails, so a lookup that stored the unknown uuid would show as one string more.
        const int strings = string_count<S>();
        EXPECT_EQ(db__view_find_view<S>(q.h, &other), 0u);
        EXPECT_EQ(string_count<S>(), strings);  // a lookup stores nothing
        // The uuid is its 16 bytes, stored as a string of its own.
        char bytes[17] = {};
        int length = 0;
        db__str_get_str_no_alloc<S>(q.h, f.uuid, 16, bytes, &length);
        EXPECT_EQ(length, 16);
        EXPECT_EQ(std::memcmp(bytes, &u, 16), 0);
    }),
              DB_OK);
    txn([&](auto s) {
        using S = decltype(s);
        // The count goes 0, 1, 2 and back to 1, so the view must survive this transaction.
        db__view_add_ref<S>(q.h, v);
        db__view_add_ref<S>(q.h, v);
        db__view_drop_ref<S>(q.h, v);
    });
    EXPECT_EQ(view_refs(v), 1);
    // This drop takes the count from 1 to 0 and deletes the record. From here view_refs and
    // str_refs give -1, which tells a record that is gone from one whose count is 0.
    txn([&](auto s) { db__view_drop_ref<decltype(s)>(q.h, v); });
    EXPECT_EQ(view_refs(v), -1);
    for (db_strid_t id : {f.uuid, f.host, f.path}) EXPECT_EQ(str_refs(id), -1);
    ASSERT_EQ(q.read([&](auto s) {
        const tbs_uuid_t u = uuid_of(1);
        EXPECT_EQ(db__view_find_view<decltype(s)>(q.h, &u), 0u);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Views, DroppingFromZeroIsAnInternalError) {
    // In the threadsafe style the child process runs the test again from its start, so it builds
    // its own fixture, view and transaction before it reaches the statement that dies.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const tbs_dbid_t v = view(1);
    // The transaction is opened by hand, because the statement under EXPECT_DEATH runs in the
    // child only and the parent must be able to go on after it.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    EXPECT_DEATH(
        q.call(db::call_kind::update, [&](auto s) { db__view_drop_ref<decltype(s)>(q.h, v); }),
        "Internal error in \"lib/db/src/activities/view/view.cpp\"");
    // The parent never ran the drop, so its transaction is still open here and has to be ended
    // before the fixture is torn down.
    db_abort_trans(q.h);
}

TEST_P(Views, AnUnknownViewIsAMissingDbid) {
    // In decimal this is 536870912 + 1911 = 536872823, the number looked for in the printed
    // message below. The test creates no view, so no record has this dbid.
    const tbs_dbid_t ghost = 0x20000777;
    // As an input dbid: 8, silently.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // The ghost is named in the list of input dbids, which makes its absence an ordinary result.
    // The body would return DB_OK if add_ref came back normally, so the code can only come from
    // the missing dbid. The drop further down names no input dbid and gets a printed error
    // instead.
    EXPECT_EQ(db::call(q.h, db::update_call("t"), {ghost},
                       [&](auto s) {
                           db__view_add_ref<decltype(s)>(q.h, ghost);
                           return DB_OK;
                       }),
              DB_NO_SUCH_DBID);
    db_abort_trans(q.h);
    const std::string printed =
        failing([&](auto s) { db__view_drop_ref<decltype(s)>(q.h, ghost); });
    EXPECT_NE(printed.find("Database identifier 536872823 requested"), std::string::npos)
        << printed;
}

TEST_P(Views, UpdatingWithTheSameTextsKeepsEveryCount) {
    const tbs_dbid_t v = view(1, "h1", "/p1"), w = view(2, "h1", "/p2");
    const auto before = fields(v);
    EXPECT_EQ(str_refs(before.host), 2);  // shared by both views
    // The path string is held by this view alone. If its old reference were dropped before the new
    // one was taken, the count would pass through 0 and the string would be deleted. The checks on
    // equal ids and unchanged counts guard that order.
    txn([&](auto s) { db__view_update_view<decltype(s)>(q.h, v, "h1", "/p1"); });
    const auto same = fields(v);
    EXPECT_EQ(same.host, before.host);
    EXPECT_EQ(same.path, before.path);
    EXPECT_EQ(str_refs(before.host), 2);
    EXPECT_EQ(str_refs(before.path), 1);
    // A null path is stored as string id 0, not as an empty string with a record. The old host
    // falls from 2 to 1 because the second view still holds it, while the old path loses its only
    // reference and goes.
    txn([&](auto s) { db__view_update_view<decltype(s)>(q.h, v, "h2", nullptr); });
    const auto moved = fields(v);
    EXPECT_EQ(str_refs(before.host), 1);
    EXPECT_EQ(str_refs(before.path), -1);
    EXPECT_EQ(str_refs(moved.host), 1);
    EXPECT_EQ(moved.path, 0u);
    EXPECT_EQ(moved.uuid, before.uuid);  // never changes
    EXPECT_EQ(fields(w).host, before.host);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Views, HostAndPathAreCutToTheBuffers) {
    const tbs_dbid_t v = view(1, "hostname", "/a/long/path");
    // The sizes count the terminating zero: "hostname" has 8 characters and needs 9 bytes,
    // "/a/long/path" has 12 and needs 13. With 8 bytes the host keeps 7 characters and its
    // terminator. A host that does not fit ends the call before the path is copied, so a caller
    // must not read the path after DB_TOO_SMALL without knowing which text was cut.
    struct {
        int host_size, path_size, result;
        const char *host, *path;  // what the buffers hold afterwards
    } cases[] = {
        {9, 13, DB_OK, "hostname", "/a/long/path"},        // both fit exactly
        {8, 13, DB_TOO_SMALL, "hostnam", "untouched"},     // host cut: path not written
        {9, 12, DB_TOO_SMALL, "hostname", "/a/long/pat"},  // path cut
        {1, 13, DB_TOO_SMALL, "", "untouched"},
        {0, 13, DB_TOO_SMALL, "untouched", "untouched"},  // no room at all
    };
    for (const auto& c : cases) {
        char host[32], path[32];
        // The preset text tells a buffer that was never written from one that was given an empty
        // text, as in the cases of size 0 and size 1.
        std::strcpy(host, "untouched");
        std::strcpy(path, "untouched");
        tbs_uuid_t u{};
        int r = -1;
        ASSERT_EQ(q.read([&](auto s) {
            r = db__view_get_view<decltype(s)>(q.h, v, &u, c.host_size, host, c.path_size, path);
        }),
                  DB_OK);
        EXPECT_EQ(r, c.result) << c.host_size << "/" << c.path_size;
        EXPECT_STREQ(host, c.host) << c.host_size << "/" << c.path_size;
        EXPECT_STREQ(path, c.path) << c.host_size << "/" << c.path_size;
        const tbs_uuid_t want = uuid_of(1);
        // The uuid is filled in for every case, including those where a text was cut or there was
        // no room for it.
        EXPECT_EQ(std::memcmp(&u, &want, 16), 0);
    }
    // No host and no path read as empty texts.
    const tbs_dbid_t bare = view(2, nullptr, "");
    // The buffers start non-empty, so the empty texts expected below prove that both were written,
    // for the null host as well as for the empty path.
    char host[4] = "x", path[4] = "y";
    tbs_uuid_t u{};
    ASSERT_EQ(q.read([&](auto s) {
        EXPECT_EQ(db__view_get_view<decltype(s)>(q.h, bare, &u, 4, host, 4, path), DB_OK);
    }),
              DB_OK);
    EXPECT_STREQ(host, "");
    EXPECT_STREQ(path, "");
}

TEST_P(Views, ListingsByPathAndHost) {
    // Path strings in the order of their ids: /p1 first.
    const tbs_dbid_t a = view(1, "h1", "/p1"), b = view(2, "h2", "/p2"), c = view(3, "h2", "/p1");
    const tbs_dbid_t d = view(4, "h1", "/p1"), e = view(5, "h1", "/p2");
    // The result must not depend on the batch size, from one view at a time to more room than
    // there are views. The full listing groups by path and, within a path, keeps the order of
    // creation whatever the host: a (h1), c (h2), d (h1) for /p1, then b (h2), e (h1) for /p2.
    for (int n : {1, 2, 3, 10}) {
        EXPECT_EQ(listed(nullptr, nullptr, n), (V{a, c, d, b, e})) << n;
        EXPECT_EQ(listed("h1", "/p1", n), (V{a, d})) << n;
        EXPECT_EQ(listed("h2", "/p1", n), (V{c})) << n;
        EXPECT_EQ(listed("h1", "/p2", n), (V{e})) << n;
        EXPECT_EQ(listed("h3", "/p2", n), V{}) << n;
    }
    // A batch that ends exactly at the last view keeps the cursor open.
    std::vector<int> batches;
    EXPECT_EQ(listed("h1", "/p1", 2, &batches), (V{a, d}));
    // The second, empty batch is what tells the caller that the listing is over. A full batch says
    // nothing about whether more views follow.
    EXPECT_EQ(batches, (std::vector<int>{2, 0}));
    batches.clear();
    EXPECT_EQ(listed(nullptr, nullptr, 5, &batches).size(), 5u);
    EXPECT_EQ(batches, (std::vector<int>{5, 0}));
    // A host or path no string holds: nothing, and no cursor.
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        tbs_dbid_t out[4];
        // Starting from -1 shows that the listing writes a count of 0 itself even when it opens no
        // cursor.
        int count = -1;
        db_cursor* cur = nullptr;
        db__view_next_views<S>(q.h, "never", "/p1", &cur, 4, out, &count);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(cur, nullptr);
        db__view_next_views<S>(q.h, "h1", "/never", &cur, 4, out, &count);
        EXPECT_EQ(cur, nullptr);
        // A batch of 0 keeps a new cursor where it is.
        db__view_next_views<S>(q.h, nullptr, nullptr, &cur, 0, out, &count);
        EXPECT_EQ(count, 0);
        ASSERT_NE(cur, nullptr);
        // The same cursor is used again. Getting the first view here shows that the empty batch
        // skipped nothing.
        db__view_next_views<S>(q.h, nullptr, nullptr, &cur, 1, out, &count);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(out[0], a);
        // The listing was stopped after one of five views, so the cursor is still open and the
        // caller has to close it.
        db__cursor_close(q.h, &cur);
    }),
              DB_OK);
}

// An empty text is not the same as a null one: "" selects the views stored with an empty host,
// while null means that no host was given.
TEST_P(Views, AnEmptyHostIsMatchedAsStored) {
    const tbs_dbid_t a = view(1, "", "/p"), b = view(2, "h", "/p");
    EXPECT_EQ(listed("", "/p", 4), (V{a}));
    EXPECT_EQ(listed("h", "/p", 4), (V{b}));
}

// Host and path must be both given or both null. The two rounds try the host alone and then the
// path alone.
TEST_P(Views, AListingWithOnlyHostOrOnlyPathIsRefused) {
    view(1, "h", "/p");
    for (int which = 0; which < 2; ++which) {
        // A new capture in each round makes sure that the message found was printed by this
        // round's call and not by the one before.
        db_test::output_capture cap;
        const int r = q.read([&](auto s) {
            tbs_dbid_t out[2];
            int count = 0;
            db_cursor* cur = nullptr;
            db__view_next_views<decltype(s)>(q.h, which == 0 ? "h" : nullptr,
                                             which == 0 ? nullptr : "/p", &cur, 2, out, &count);
        });
        const std::string printed = cap.finish();
        EXPECT_EQ(r, DB_FAILED);
        EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos)
            << printed;
    }
    EXPECT_EQ(listed("h", "/p", 2).size(), 1u);  // the process and the handle go on
}

// ---- View databases -------------------------------------------------------------------------------

TEST_P(Views, TheFirstInfoOfAViewDatabaseMakesItsOwnView) {
    // A view database has no view until its first info is written. That write creates a view under
    // the object's oid and takes one reference to it. Later writes reuse the view, and deleting
    // the object gives the reference back.
    const tbs_dbid_t vdb = create(10, QIB_MTYPE_VIEW_DB, "vdb");
    EXPECT_EQ(records(10055, 10037), 1);
    char host[16] = "keep", path[16] = "keep";
    auto get = [&](int hs, int ps) {
        int r = -1;
        EXPECT_EQ(q.read([&](auto s) {
            r = db__view_db_get_info<decltype(s)>(q.h, vdb, hs, host, ps, path);
        }),
                  DB_OK);
        return r;
    };
    // Never written: 0, and the buffers as they were.
    EXPECT_EQ(get(16, 16), DB_OK);
    EXPECT_STREQ(host, "keep");
    EXPECT_STREQ(path, "keep");
    txn([&](auto s) { db__view_db_set_info<decltype(s)>(q.h, vdb, "vhost", "/vstore"); });
    tbs_dbid_t v = 0;
    ASSERT_EQ(q.read([&](auto s) {
        const tbs_oid_t oid = obj_test::oid_of(10);
        v = db__view_find_view<decltype(s)>(q.h, &oid);  // the uuid is the object's oid
    }),
              DB_OK);
    ASSERT_NE(v, 0u);
    // Views start at 0, so this 1 is the reference held by the view database itself.
    EXPECT_EQ(view_refs(v), 1);
    EXPECT_EQ(get(16, 16), DB_OK);
    EXPECT_STREQ(host, "vhost");
    EXPECT_STREQ(path, "/vstore");
    // Four bytes hold three characters and the terminator, so "/vstore" is cut to "/vs".
    EXPECT_EQ(get(16, 4), DB_TOO_SMALL);
    EXPECT_STREQ(path, "/vs");
    // Later writes change host and path of the same view only.
    const auto before = fields(v);
    // Writing the same info again must not take a second reference to the view or its strings. A
    // count of 2 here would keep the view alive after the object is deleted.
    txn([&](auto s) { db__view_db_set_info<decltype(s)>(q.h, vdb, "vhost", "/vstore"); });
    const auto same = fields(v);
    EXPECT_EQ(same.refcount, 1);
    EXPECT_EQ(str_refs(before.host), 1);
    EXPECT_EQ(str_refs(before.path), 1);
    EXPECT_EQ(str_refs(before.uuid), 1);
    txn([&](auto s) { db__view_db_set_info<decltype(s)>(q.h, vdb, "other", "/vstore"); });
    EXPECT_EQ(get(16, 16), DB_OK);
    EXPECT_STREQ(host, "other");
    EXPECT_EQ(records(10054, 10036), 1);
    EXPECT_EQ(q.check(), "");
    // Deleting the object drops its view, which goes unless something else holds it.
    txn([&](auto s) { EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, vdb), DB_OK); });
    EXPECT_EQ(view_refs(v), -1);
    EXPECT_EQ(records(10055, 10037), 0);
    EXPECT_EQ(str_refs(before.uuid), -1);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Views, AViewDatabaseViewHeldElsewhereOutlivesTheObject) {
    const tbs_dbid_t vdb = create(10, QIB_MTYPE_VIEW_DB, "vdb");
    const tbs_dbid_t plain = create(11, QIB_MTYPE_VIEW_DB, "never written");
    txn([&](auto s) { db__view_db_set_info<decltype(s)>(q.h, vdb, "h", "/p"); });
    // Only one of the two databases was written, so the full listing holds exactly one view. With
    // an empty listing, at() throws and fails the test at this line instead of passing on a bad
    // dbid.
    const tbs_dbid_t v = listed(nullptr, nullptr, 4).at(0);
    // The count is now 2: one reference from the database and one that stands for another holder.
    // Deleting the object gives back only its own, which leaves 1.
    txn([&](auto s) { db__view_add_ref<decltype(s)>(q.h, v); });
    txn([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(db__obj_delete_obj<S>(q.h, vdb), DB_OK);
        EXPECT_EQ(db__obj_delete_obj<S>(q.h, plain), DB_OK);  // without a view: nothing dropped
    });
    EXPECT_EQ(view_refs(v), 1);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Views, ViewDatabasesAreListedByMetatype) {
    const tbs_dbid_t a = create(10, QIB_MTYPE_VIEW_DB, "a");
    // An object of another metatype is created between the two view databases, so the listing has
    // to step over it to reach the second.
    create(11, QIB_MTYPE_USER, "not listed");
    const tbs_dbid_t b = create(12, QIB_MTYPE_VIEW_DB, "b");
    for (int n : {1, 2, 5}) {
        ASSERT_EQ(q.read([&](auto s) {
            using S = decltype(s);
            EXPECT_EQ(all(n,
                          [&](db_cursor** c, int k, tbs_dbid_t* out, int* cnt) {
                              db__obj_next_objs<S>(q.h, QIB_MTYPE_VIEW_DB, c, k, out, cnt);
                          }),
                      (V{a, b}))
                << n;
        }),
                  DB_OK);
    }
    // The kind's own listing asked for another kind.
    failing([&](auto s) {
        tbs_dbid_t out[2];
        int count = 0;
        db_cursor* cur = nullptr;
        db__view_db_next_objs<decltype(s)>(q.h, QIB_MTYPE_USER, &cur, 2, out, &count);
    });
}

// ---- Checkouts hold real view references ------------------------------------------------------

class ViewCheckouts : public vt_test::tree_test {
protected:
    // The real references, in place of the tree fixture's stand-ins.
    db::scoped_op<db::schema_op<db::ext::obj_sig>> add{
        db::ext::view_add_ref, {"", db__view_add_ref_80, db__view_add_ref_54}};
    // Both operations are replaced together, since a reference added through one implementation
    // and dropped through another would leave the count wrong. As members they are constructed
    // after the base fixture and destroyed before it.
    db::scoped_op<db::schema_op<db::ext::obj_sig>> drop{
        db::ext::view_drop_ref, {"", db__view_drop_ref_80, db__view_drop_ref_54}};
};
INSTANTIATE_TEST_SUITE_P(Schemas, ViewCheckouts, vt_test::schemas, vt_test::schema_name);

// Two checkouts on different elements share one view. The view is created at count 0 and gets one
// reference from each checkout, so deleting them takes the count from 2 to 1 and then removes the
// record.
TEST_P(ViewCheckouts, ACheckoutHoldsItsViewUntilDeleted) {
    tbs_dbid_t v = 0, co1 = 0, co2 = 0;
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_uuid_t u = uuid_of(1);
        v = db__view_create_view<S>(q.h, &u, "h", "/p");
        const tbs_dbid_t b = main_branch(elem());
        version(b);
        co1 = checkout(b, v, 0);
        co2 = checkout(main_branch(elem()), v, 1);
    });
    auto refs = [&] {
        // The -1 stays when no record is found for the dbid, which is how a deleted view shows in
        // the checks below.
        int n = -1;
        EXPECT_EQ(q.read([&](auto s) {
            using S = decltype(s);
            db::eng e(q.h);
            if (e.keyfind(S::view::dbid, &v)) e.crread(S::view::refcount, &n);
        }),
                  DB_OK);
        return n;
    };
    EXPECT_EQ(refs(), 2);
    txn([&](auto s) { db__ckout_delete_ckout<decltype(s)>(q.h, co1); });
    EXPECT_EQ(refs(), 1);
    txn([&](auto s) { db__ckout_delete_ckout<decltype(s)>(q.h, co2); });
    EXPECT_EQ(refs(), -1);  // the last reference took the view record
    EXPECT_EQ(q.check(), "");
}

// ---- Associations -----------------------------------------------------------------------------------

class Assocs : public CmTest {
protected:
    // The objects of metatype 38 serve as activity targets and those of metatype 39 as stream
    // targets. Two of each let a test try to replace one target by another.
    void SetUp() override {
        CmTest::SetUp();
        bind_users();
        a1 = create(101, 38, "a1");
        a2 = create(102, 38, "a2");
        s1 = create(201, 39, "s1");
        s2 = create(202, 39, "s2");
    }
    tbs_dbid_t a1 = 0, a2 = 0, s1 = 0, s2 = 0;
    using pairs = std::vector<std::pair<tbs_dbid_t, tbs_dbid_t>>;
    // Collects one kind of association as (view, target) pairs in listing order, n at a time. The
    // identifier of the association is left out, so callers compare only order and content.
    pairs all_assocs(bool activity, int n, std::vector<int>* batches = nullptr) {
        pairs got;
        EXPECT_EQ(q.read([&](auto s) {
            using S = decltype(s);
            for (const auto& p : all<db_view_assoc_t>(
                     n,
                     [&](db_cursor**c, int k, db_view_assoc_t*out, int*cnt) {
                         if (activity)
                             db__jov_view_get_all_activity_assocs<S>(q.h, c, k, out, cnt);
                         else
                             db__jov_view_get_all_stream_assocs<S>(q.h, c, k, out, cnt);
                     },
                     batches))
                got.emplace_back(p.view, p.target);
        }),
                  DB_OK);
        return got;
    }
};
// The association calls work in schema 80 only. Assocs54 below checks that the other schema
// refuses them.
INSTANTIATE_TEST_SUITE_P(Schema80, Assocs, ::testing::Values(DB_SCHEMA_80), obj_test::schema_name);

// An association holds a reference to its view. Setting one on a view at count 0 raises it to 1,
// and removing it drops the count back to 0, which deletes the view and its strings. Code that
// removes an association must therefore not use the view afterwards unless something else holds
// it.
TEST_P(Assocs, SetAndRemoveOnACountZeroViewDeleteIt) {
    const tbs_dbid_t v = view(1);
    const auto strings = fields(v);
    txn([&](auto s) { db__jov_view_set_stream<decltype(s)>(q.h, v, s1); });
    const auto set = fields(v);
    EXPECT_EQ(set.refcount, 1);
    EXPECT_EQ(set.stream, s1);
    EXPECT_GE(set.stream_id, 0x20000002u);  // a non-object dbid drawn after the view's
    EXPECT_EQ(set.activity, 0u);
    EXPECT_EQ(set.activity_id, 0u);
    // The whole map is compared, so a stream association must count once for wk60 and for nothing
    // else. The next test shows the same for an activity and wk59.
    EXPECT_EQ(users(), (std::map<tbs_dbid_t, int>{{wk60, 1}}));
    ASSERT_EQ(q.read([&](auto s) {
        tbs_dbid_t got = 0;
        db__jov_view_get_stream<decltype(s)>(q.h, v, &got);
        EXPECT_EQ(got, s1);
        // The variable still holds the stream from the call before, so reading 0 proves that an
        // activity that is not set is written as 0 and not left alone.
        db__jov_view_get_activity<decltype(s)>(q.h, v, &got);
        EXPECT_EQ(got, 0u);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
    txn([&](auto s) { db__jov_view_remove_stream<decltype(s)>(q.h, v); });
    EXPECT_EQ(view_refs(v), -1);
    for (db_strid_t id : {strings.uuid, strings.host, strings.path}) EXPECT_EQ(str_refs(id), -1);
    // Indexing the map gives 0 both for a count that fell to zero and for an entry that is no
    // longer there, so either way of recording no use passes.
    EXPECT_EQ(users()[wk60], 0);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Assocs, ASecondSetARemoveOfNothingAndTargetZeroChangeNothing) {
    const tbs_dbid_t v = view(1);
    txn([&](auto s) {
        using S = decltype(s);
        db__view_add_ref<S>(q.h, v);  // held by something else as well
        db__jov_view_set_activity<S>(q.h, v, a1);
    });
    const auto first = fields(v);
    txn([&](auto s) {
        using S = decltype(s);
        db__jov_view_set_activity<S>(q.h, v, a2);  // another activity
        db__jov_view_set_activity<S>(q.h, v, a1);  // the same one
        db__jov_view_remove_stream<S>(q.h, v);     // never set
        db__jov_view_set_stream<S>(q.h, v, 0);     // no stream
        // The return value tells the cases apart: a new association gives its identifier, while a
        // slot already taken or a target of 0 gives 0.
        EXPECT_EQ(db__jov_view_set_assoc<S>(q.h, v, DB_JOV_VIEW_ACTIVITY, a2), 0u);
        EXPECT_EQ(db__jov_view_set_assoc<S>(q.h, v, DB_JOV_VIEW_STREAM, 0), 0u);
    });
    const auto after = fields(v);
    // One reference comes from add_ref and one from the first association. None of the calls in
    // between may move the count.
    EXPECT_EQ(after.refcount, 2);
    EXPECT_EQ(after.activity, a1);
    // The same identifier shows that setting the same activity again did not remove and recreate
    // the association.
    EXPECT_EQ(after.activity_id, first.activity_id);
    EXPECT_EQ(after.stream, 0u);
    EXPECT_EQ(after.stream_id, 0u);
    EXPECT_EQ(users(), (std::map<tbs_dbid_t, int>{{wk59, 1}}));
    // Removing what is set, then removing again.
    txn([&](auto s) {
        using S = decltype(s);
        // The first remove takes the count from 2 to 1. The second finds nothing set and must not
        // drop again, or the count would reach 0 and the view would be deleted.
        db__jov_view_remove_activity<S>(q.h, v);
        db__jov_view_remove_activity<S>(q.h, v);
    });
    EXPECT_EQ(view_refs(v), 1);
    EXPECT_EQ(users()[wk59], 0);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Assocs, IdentifiersGrowWhenSetAgain) {
    const tbs_dbid_t v = view(1);
    // Without this extra reference the first remove would delete the view, and the later rounds
    // would have nothing to set a stream on. Each round goes from 1 to 2 and back.
    txn([&](auto s) { db__view_add_ref<decltype(s)>(q.h, v); });
    tbs_dbid_t last = 0;
    for (int round = 0; round < 3; ++round) {
        tbs_dbid_t id = 0;
        txn([&](auto s) {
            id = db__jov_view_set_assoc<decltype(s)>(q.h, v, DB_JOV_VIEW_STREAM, s2);
        });
        EXPECT_EQ(fields(v).stream_id, id);
        // The same view and stream get a larger identifier each time, so an identifier kept from
        // before a remove does not match the association set later.
        EXPECT_GT(id, last);
        last = id;
        txn([&](auto s) { db__jov_view_remove_stream<decltype(s)>(q.h, v); });
    }
    EXPECT_EQ(view_refs(v), 1);
}

TEST_P(Assocs, TheAllAssociationListingsGiveEachOnceInTheOrderSet) {
    const tbs_dbid_t v1 = view(1), v2 = view(2), v3 = view(3), v4 = view(4);
    txn([&](auto s) {
        using S = decltype(s);
        // The activities are set on v3, v1 and v4 in that order, and a1 is used twice. A listing
        // sorted by view or by target would therefore differ from the one expected.
        db__jov_view_set_activity<S>(q.h, v3, a1);
        db__jov_view_set_stream<S>(q.h, v2, s1);
        db__jov_view_set_activity<S>(q.h, v1, a2);
        db__jov_view_set_stream<S>(q.h, v3, s2);
        db__jov_view_set_activity<S>(q.h, v4, a1);
    });
    for (int n : {1, 2, 3, 7}) {
        EXPECT_EQ(all_assocs(true, n), (pairs{{v3, a1}, {v1, a2}, {v4, a1}})) << n;
        EXPECT_EQ(all_assocs(false, n), (pairs{{v2, s1}, {v3, s2}})) << n;
    }
    std::vector<int> batches;
    all_assocs(true, 3, &batches);
    EXPECT_EQ(batches, (std::vector<int>{3, 0}));
    // Moving v1's activity association puts it last (v1 held by something
    // else, or the remove would take it).
    txn([&](auto s) {
        using S = decltype(s);
        db__view_add_ref<S>(q.h, v1);
        db__jov_view_remove_activity<S>(q.h, v1);
        db__jov_view_set_activity<S>(q.h, v1, a1);
    });
    // The new association goes to the end although the view is older than v4: the position comes
    // from when the association was set, not from the view.
    EXPECT_EQ(all_assocs(true, 2), (pairs{{v3, a1}, {v4, a1}, {v1, a1}}));
    EXPECT_EQ(q.check(), "");
}

class Assocs54 : public CmTest {};
INSTANTIATE_TEST_SUITE_P(Schema54, Assocs54, ::testing::Values(DB_SCHEMA_54),
                         obj_test::schema_name);

TEST_P(Assocs54, EveryAssociationCallIsRefused) {
    const tbs_dbid_t v = view(1);
    using S = db::schema54;
    tbs_dbid_t out = 0;
    db_view_assoc_t pairs_out[2];
    int count = 0;
    db_cursor* cur = nullptr;
    // The schema is named outright because std::function<void()> takes callables without
    // arguments. The lambdas write into the locals above by reference, so these must outlive the
    // loop that runs them.
    const std::function<void()> calls[] = {
        [&] { db__jov_view_set_stream<S>(q.h, v, 5); },
        [&] { db__jov_view_get_stream<S>(q.h, v, &out); },
        [&] { db__jov_view_remove_stream<S>(q.h, v); },
        [&] { db__jov_view_set_activity<S>(q.h, v, 5); },
        [&] { db__jov_view_get_activity<S>(q.h, v, &out); },
        [&] { db__jov_view_remove_activity<S>(q.h, v); },
        [&] { db__jov_view_get_all_activity_assocs<S>(q.h, &cur, 2, pairs_out, &count); },
        [&] { db__jov_view_get_all_stream_assocs<S>(q.h, &cur, 2, pairs_out, &count); },
    };
    for (const auto& call : calls) {
        // Each call runs in a failing() of its own, so a refusal cannot keep the remaining calls
        // from being tried.
        const std::string printed = failing([&](auto) { call(); });
        EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos)
            << printed;
    }
    // The view is still there at count 0, so no refused call took or dropped a reference before it
    // was turned down.
    EXPECT_EQ(view_refs(v), 0);
}

}  // namespace
