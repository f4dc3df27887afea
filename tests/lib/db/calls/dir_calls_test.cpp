// The public calls on directory versions and checkouts, end to end on real
// databases of both schemas.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calls_fixture.h"
#include "db/db_meta.h"
#include "activities/view/view.h"

namespace {

using V = std::vector<tbs_dbid_t>;

// Fixture shared by the tests below. The helpers build rows through q.h and the inherited make(),
// so they need an open update transaction from begin(); view() is called ahead of it. Helpers that
// return a value check with EXPECT, since the ASSERT macros return void and do not compile there.
class DirCalls : public calls_test::calls {
protected:
    struct dir {
        tbs_dbid_t elem, branch;
    };
    // Both ids are returned because later steps need both: dir_ver() puts versions on the branch,
    // and the parent scans answer with the element.
    dir directory() {
        const tbs_dbid_t e = make(QIB_MTYPE_DIR_ELEM);
        const tbs_dbid_t b = make(QIB_MTYPE_BRANCH);
        EXPECT_EQ(db_elem_sprout_main_branch(q.h, e, b), DB_OK);
        return {e, b};
    }
    // The version is put on the branch at once, because cataloging in a version that is on no
    // branch is refused.
    tbs_dbid_t dir_ver(const dir& d) {
        const tbs_dbid_t v = make(QIB_MTYPE_DIR_VERSION);
        const tbs_timeval_t t{0, 0};
        EXPECT_EQ(db_branch_add_ver(q.h, d.branch, v, &t), DB_OK);
        return v;
    }
    // A copy of one listed entry. The name is held as a string because the listing's own names
    // point into a buffer that dies with the call to entries().
    struct entry {
        std::int32_t num;
        tbs_dbid_t obj;
        std::string name;
        bool operator==(const entry&) const = default;
    };
    // One call of the entry listing.
    int entries(tbs_dbid_t dv, std::int32_t start, int size, int batch, std::vector<entry>* got,
                int* done, tbs_dbid_t filter = 0) {
        // Filled with 'x' rather than zeros, so that a name reads back correctly only if the call
        // wrote its terminator.
        std::vector<char> names(static_cast<std::size_t>(size), 'x');
        std::vector<db_nsdir_entry_t> out(static_cast<std::size_t>(batch));
        // With -1 a call that fails before it sets the count makes the loop below run no times, so
        // got comes back empty.
        int used = -1, count = -1;
        const int r = db_nsdir_ver_next_entries(q.h, dv, filter, start, names.data(), size, &used,
                                                out.data(), batch, &count, done);
        got->clear();
        for (int i = 0; i < count; ++i) {
            got->push_back({out[i].entry_num, out[i].object, out[i].name});
            // Each name must start inside the bytes the call reports as used, not just inside the
            // buffer.
            EXPECT_GE(out[i].name, names.data());
            EXPECT_LT(out[i].name, names.data() + used);
        }
        return r;
    }
    tbs_dbid_t view(const char* host, const char* path, tbs_uuid_t* uuid) {
        *uuid = calls_test::fresh_oid();
        // Stays 0 if the update never runs the lambda. Of the argument s only the type is used, to
        // pick the schema's version of the call.
        tbs_dbid_t v = 0;
        EXPECT_EQ(
            q.update([&](auto s) { v = db__view_create_view<decltype(s)>(q.h, uuid, host, path); }),
            DB_OK);
        return v;
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, DirCalls, vt_test::schemas, vt_test::schema_name);

TEST_P(DirCalls, CatalogLookUpListAndCopy) {
    begin();
    const dir d = directory();
    // dv is filled, dv2 becomes the target of the copies, and empty never gets an entry, to test
    // the listing of nothing.
    const tbs_dbid_t dv = dir_ver(d), dv2 = dir_ver(d), empty = dir_ver(d);
    const tbs_dbid_t f[5] = {mk_elem(), mk_elem(), mk_elem(), mk_elem(), mk_elem()};
    // With their terminators the names take 6, 3, 2, 6 and 2 bytes, which the buffer sizes below
    // rely on. Cataloged in this order they get entry numbers 3 to 7.
    const char* names[5] = {"alpha", "bb", "c", "delta", "e"};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(db_nsdir_ver_catalog_obj(q.h, dv, names[i], f[i]), DB_OK);
    // Caller input the namespace cannot take: refused, the process goes on.
    const struct {
        tbs_dbid_t dv;
        const char* name;
    } refused[] = {{dv, "."}, {dv, ".."}, {dv, "alpha"}, {dv, nullptr}};
    for (const auto& c : refused) {
        // A new capture for each case, so that the message found belongs to that case and not to
        // an earlier one.
        db_test::output_capture cap;
        EXPECT_EQ(db_nsdir_ver_catalog_obj(q.h, c.dv, c.name, f[0]), DB_FAILED)
            << (c.name ? c.name : "null");
        EXPECT_NE(cap.finish().find("Invalid RPC"), std::string::npos);
    }
    // A directory version on no branch is refused too.
    const tbs_dbid_t loose = make(QIB_MTYPE_DIR_VERSION);
    // An existing version without a branch gives the general failure, while the next call, on an
    // id that no object has, gives DB_NO_SUCH_DBID.
    EXPECT_EQ(db_nsdir_ver_catalog_obj(q.h, loose, "x", f[0]), DB_FAILED);
    EXPECT_EQ(db_nsdir_ver_catalog_obj(q.h, 0x1ff00000, "x", f[0]), DB_NO_SUCH_DBID);
    EXPECT_EQ(db_nsdir_ver_uncatalog_obj(q.h, dv, "nothere"), DB_FAILED);
    // The refused calls leave the transaction usable: the commit keeps the five good entries, and
    // the reads below find just those.
    commit();

    tbs_dbid_t obj = 7;
    EXPECT_EQ(db_nsdir_ver_lookup_entry(q.h, dv, "delta", &obj), DB_OK);
    EXPECT_EQ(obj, f[3]);
    // A miss also writes the output: obj held f[3] from the call before and must be 0 afterwards.
    EXPECT_EQ(db_nsdir_ver_lookup_entry(q.h, dv, "zeta", &obj), DB_NOT_FOUND);
    EXPECT_EQ(obj, 0u);

    // Buffer limits: "alpha" needs 6 bytes.
    std::vector<entry> got;
    int done = -1;
    // Not even the first name fits in 5 bytes, so there is no progress to report and the answer is
    // an error instead of an empty success.
    EXPECT_EQ(entries(dv, 0, 5, 10, &got, &done), DB_TOO_SMALL);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(done, 0);
    // 6 + 3 = 9 bytes fill the buffer exactly. Stopping before "c" is still DB_OK, since entries
    // were returned; done stays 0 to tell the caller to go on.
    EXPECT_EQ(entries(dv, 0, 9, 10, &got, &done), DB_OK);  // room for "alpha" and "bb"
    EXPECT_EQ(got, (std::vector<entry>{{3, f[0], "alpha"}, {4, f[1], "bb"}}));
    EXPECT_EQ(done, 0);
    // The start number is exclusive: passing 4, the number of the last entry received, goes on at
    // 5. Here the batch of 1 is the limit, not the buffer.
    EXPECT_EQ(entries(dv, 4, 100, 1, &got, &done), DB_OK);  // resumed after the second
    EXPECT_EQ(got, (std::vector<entry>{{5, f[2], "c"}}));
    EXPECT_EQ(done, 0);
    EXPECT_EQ(entries(dv, 5, 100, 10, &got, &done), DB_OK);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(done, 1);
    // The filter keeps entries of one object only, and "delta" keeps its own number 6 rather than
    // being counted anew.
    EXPECT_EQ(entries(dv, 0, 100, 10, &got, &done, f[3]), DB_OK);
    EXPECT_EQ(got, (std::vector<entry>{{6, f[3], "delta"}}));
    // A version without entries is a finished listing, not DB_NOT_FOUND.
    EXPECT_EQ(entries(empty, 0, 100, 10, &got, &done), DB_OK);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(done, 1);
    EXPECT_EQ(entries(dv, 0, 0, 10, &got, &done), DB_FAILED);  // size below 1
    db_end_trans(q.h);

    begin();
    // The count of 5 in dv, checked after the commit, shows that the self-copy neither doubled nor
    // removed entries.
    EXPECT_EQ(db_nsdir_ver_copy(q.h, dv, dv), DB_OK);  // onto itself: nothing
    ASSERT_EQ(db_nsdir_ver_catalog_obj(q.h, dv2, "c", f[2]), DB_OK);
    EXPECT_EQ(db_nsdir_ver_copy(q.h, dv, dv2), DB_FAILED);  // "c" is there already
    EXPECT_EQ(db_nsdir_ver_uncatalog_obj(q.h, dv2, "c"), DB_OK);
    // This succeeds only if the refused copy left none of its names behind: an "alpha" remaining
    // in dv2 would clash just as "c" did.
    EXPECT_EQ(db_nsdir_ver_copy(q.h, dv, dv2), DB_OK);
    commit();
    EXPECT_EQ(entries(dv, 0, 100, 10, &got, &done), DB_OK);
    EXPECT_EQ(got.size(), 5u);
    EXPECT_EQ(entries(dv2, 0, 100, 10, &got, &done), DB_OK);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].name, "alpha");
    db_end_trans(q.h);

    // Parents of f[1], cataloged in dv and dv2 of one directory element.
    const auto parents = [&](int flag) {
        auto r = scan(1, [&](std::uint32_t* t, int n, tbs_dbid_t* o, int* c) {
            return db_obj_next_parent_nsdirs(q.h, f[1], flag, t, n, o, c);
        });
        // Ended inside the lambda, so that each call to parents() leaves no read transaction open
        // for the next step.
        db_end_trans(q.h);
        return r;
    };
    // With flag 1 the element comes once although two of its versions hold f[1]; with flag 0 each
    // version is listed.
    EXPECT_EQ(parents(1), V{d.elem});
    EXPECT_EQ(parents(0), (V{dv, dv2}));
    EXPECT_EQ(scan(5,
                   [&](std::uint32_t* t, int n, tbs_dbid_t* o, int* c) {
                       return db_obj_next_parent_nsdir_vers_byelem(q.h, f[1], d.elem, t, n, o, c);
                   }),
              (V{dv, dv2}));
    db_end_trans(q.h);
    EXPECT_EQ(q.check(), "");
}

TEST_P(DirCalls, CheckoutsWithTheirViews) {
    tbs_uuid_t u1{}, u2{};
    const tbs_dbid_t view1 = view("host-one", "/views/one", &u1);
    const tbs_dbid_t view2 = view("h2", "/v/2", &u2);
    begin();
    const tbs_dbid_t e = mk_elem(), b = mk_main(e), base = mk_ver(b);
    const tbs_dbid_t e2 = mk_elem(), b2 = mk_main(e2);
    // These versions are put on no branch by the test; the checkout call is what ties each one to
    // a branch and a view.
    const tbs_dbid_t v1 = make(QIB_MTYPE_VERSION), v2 = make(QIB_MTYPE_VERSION);
    const tbs_dbid_t v3 = make(QIB_MTYPE_VERSION);
    tbs_dbid_t ck = 0;
    // The 0 after the branch is the number of the predecessor version, here base, and the 1 after
    // the view makes the checkout reserved. A checkout has no id of its own: ck is the version's
    // id.
    ASSERT_EQ(db_ckout_create(q.h, v1, b, 0, view1, 1, 0xabc, &ck), DB_OK);
    EXPECT_EQ(ck, v1);
    // A second reserved checkout of the branch is refused.
    EXPECT_EQ(db_ckout_create(q.h, v2, b, 0, view2, 1, 0, &ck), DB_FAILED);
    // Unreserved checkouts may stand beside the reserved one. A predecessor number of -1 means
    // none, and reads back below as predecessor 0 and number -1.
    ASSERT_EQ(db_ckout_create(q.h, v2, b, -1, view2, 0, 0, &ck), DB_OK);
    {
        db_test::output_capture cap;  // one checkout per version
        // Another branch and another view do not help: v2 itself is already checked out.
        EXPECT_EQ(db_ckout_create(q.h, v2, b2, -1, view1, 0, 0, &ck), DB_FAILED);
        EXPECT_NE(cap.finish().find("Invalid RPC"), std::string::npos);
    }
    ASSERT_EQ(db_ckout_create(q.h, v3, b2, -1, view1, 0, 0, &ck), DB_OK);
    commit();

    tbs_dbid_t got = 0;
    EXPECT_EQ(db_ver_get_ckout(q.h, v1, &got), DB_OK);
    EXPECT_EQ(got, v1);
    // On a miss this call leaves its output alone, so the 5 survives. The locking lookup below
    // differs and writes 0.
    got = 5;
    EXPECT_EQ(db_ver_get_ckout(q.h, base, &got), DB_NOT_FOUND);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(db_branch_get_locking_ckout(q.h, b, &got), DB_OK);
    EXPECT_EQ(got, v1);
    // b2 does have a checkout, v3, but an unreserved one does not lock the branch.
    EXPECT_EQ(db_branch_get_locking_ckout(q.h, b2, &got), DB_NOT_FOUND);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(db_ckout_find(q.h, b, view2, &got), DB_OK);
    EXPECT_EQ(got, v2);
    EXPECT_EQ(db_ckout_find(q.h, b2, view2, &got), DB_NOT_FOUND);

    // Start values differ from the expected results, so an output that the call does not write
    // fails its check.
    tbs_dbid_t out = 0, br = 0, vw = 0, pred = 9, master = 9;
    int reserved = -1;
    std::uint32_t info = 0;
    std::int32_t pred_num = 7;
    tbs_uuid_t uuid{};
    char host[16], path[16];
    EXPECT_EQ(db_ckout_get_info(q.h, v1, &out, &br, &vw, &reserved, &info, &pred, &pred_num,
                                &master, &uuid, sizeof host, host, sizeof path, path),
              DB_OK);
    EXPECT_EQ(out, v1);
    EXPECT_EQ(br, b);
    EXPECT_EQ(vw, view1);
    EXPECT_EQ(reserved, 1);
    EXPECT_EQ(info, 0xabcu);
    EXPECT_EQ(pred, base);
    EXPECT_EQ(pred_num, 0);
    EXPECT_EQ(master, 0u);
    EXPECT_EQ(tbs_uuid_eq(&uuid, &u1), 1);
    EXPECT_STREQ(host, "host-one");
    EXPECT_STREQ(path, "/views/one");
    // "host-one" needs 9 bytes.
    EXPECT_EQ(db_ckout_get_info(q.h, v1, &out, &br, &vw, &reserved, &info, &pred, &pred_num,
                                &master, &uuid, 8, host, sizeof path, path),
              DB_TOO_SMALL);
    // The 8-byte buffer gets the first 7 characters and a terminator, so the text is cut but still
    // a valid string.
    EXPECT_STREQ(host, "host-on");

    // By branch and view uuid; an unknown uuid gives 2 and view 0.
    tbs_dbid_t found = 5, ck2 = 5;
    EXPECT_EQ(db_ckout_get_view_info(q.h, b, &u2, &found, &ck2, &br, &vw, &reserved, &info, &pred,
                                     &pred_num, sizeof host, host, sizeof path, path),
              DB_OK);
    EXPECT_EQ(found, v2);
    EXPECT_EQ(ck2, v2);
    EXPECT_EQ(vw, view2);
    EXPECT_EQ(reserved, 0);
    EXPECT_EQ(pred, 0u);
    EXPECT_EQ(pred_num, -1);
    EXPECT_STREQ(path, "/v/2");
    const tbs_uuid_t unknown = calls_test::fresh_oid();
    // Reset because the miss treats its outputs differently: found and the view become 0, while
    // ck2 must keep this 5.
    ck2 = 5;
    EXPECT_EQ(db_ckout_get_view_info(q.h, b, &unknown, &found, &ck2, &br, &vw, &reserved, &info,
                                     &pred, &pred_num, sizeof host, host, sizeof path, path),
              DB_NOT_FOUND);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(vw, 0u);
    EXPECT_EQ(ck2, 5u);
    db_end_trans(q.h);

    // A 0 for the element or the view means no restriction on it; with both 0 all three checkouts
    // are listed.
    const auto ckouts = [&](tbs_dbid_t elem, tbs_dbid_t v) {
        auto r = scan(1, [&](std::uint32_t* t, int n, tbs_dbid_t* o, int* c) {
            return db_next_ckouts(q.h, elem, v, t, n, o, c);
        });
        db_end_trans(q.h);
        return r;
    };
    EXPECT_EQ(ckouts(e, 0), (V{v1, v2}));
    EXPECT_EQ(ckouts(0, view1), (V{v1, v3}));
    EXPECT_EQ(ckouts(e, view2), V{v2});
    EXPECT_EQ(ckouts(0, 0).size(), 3u);

    begin();
    EXPECT_EQ(db_ckout_set_info(q.h, v1, 5, 0x77), DB_OK);  // stored as 1
    EXPECT_EQ(db_ckout_delete(q.h, v2), DB_OK);
    // The checkout was the version's own id, so the second deletion finds no such object at all.
    EXPECT_EQ(db_ckout_delete(q.h, v2), DB_NO_SUCH_DBID);
    commit();
    EXPECT_EQ(db_ckout_get_info(q.h, v1, &out, &br, &vw, &reserved, &info, &pred, &pred_num,
                                &master, &uuid, sizeof host, host, sizeof path, path),
              DB_OK);
    EXPECT_EQ(reserved, 1);
    EXPECT_EQ(info, 0x77u);
    db_end_trans(q.h);
    EXPECT_EQ(ckouts(e, 0), V{v1});

    // A checkout of a version that does not exist answers 8 and is not made.
    begin();
    EXPECT_EQ(db_ckout_create(q.h, 0x1ff00000, b2, 0, view2, 0, 0, &ck), DB_NO_SUCH_DBID);
    commit();  // what a caller that goes on after the 8 keeps
    EXPECT_EQ(db_ckout_find(q.h, b2, view2, &got), DB_NOT_FOUND);
    db_end_trans(q.h);
    // v2 was the only checkout in view2 and is deleted, so any entry here would be left over from
    // the refused create.
    EXPECT_EQ(ckouts(0, view2), V{});
    EXPECT_EQ(q.check(), "");
}

}  // namespace
