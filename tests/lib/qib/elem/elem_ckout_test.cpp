// Checkouts of an element by view at feature levels 6, 7 and 8: two views
// on two branches, checkouts mastered elsewhere, a view replaced at the
// same host and path, and the quiet and the reported not-found.
#include <gtest/gtest.h>

#include <string>

#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "qib/branch.h"
#include "qib/elem.h"
#include "qib/map_cache.h"
#include "tbs/status.h"
#include "tbs/uuid.h"

namespace {

using qib_build::InfoTest;
using qib_build::tree;

// This class adds nothing of its own to InfoTest. It gives these tests a suite name, so that the
// INSTANTIATE line at the end can run each of them at every level listed in qib_build::levels.
class ElemCkouts : public InfoTest {};

// Three branches are checked out, each in a view of its own: /main in 0x501 and dev in 0x502, both
// mastered here, and fix in 0x503, mastered elsewhere. elem_get_ckout is asked by view uuid alone;
// elem_get_ckout_branch also takes host and path, which lets it tell a replaced view from a view
// without a checkout.
TEST_P(ElemCkouts, EachViewFindsItsOwnCheckoutMasteredHere) {
    const tree t = qib_build::standard_tree(b());  // /main checked out in view 0x501
    const tbs_dbid_t here = b().this_replica(0);
    const tbs_dbid_t elsewhere = b().object(24, "r2");
    const tbs_dbid_t v2 = b().view(0x502, "vhost", "/views/v2");
    const tbs_dbid_t dev_co = b().checkout(t.dev, v2);
    // View 0x503 at v3's path holds a checkout mastered by another replica,
    // and view 0x504 was made at the same path since.
    const tbs_dbid_t old_view = b().view(0x503, "vhost", "/views/v3");
    const tbs_dbid_t fix_co = b().checkout(t.fix, old_view);
    // The new view gets no checkout. Only its host and path agree with those of 0x503, so a
    // look-up by its uuid meets the fix checkout through the path while the uuid differs.
    b().view(0x504, "vhost", "/views/v3");
    open_handle();
    // For /main the master is set on the branch type, for dev and fix on the branch itself. The
    // chain stops at the first call that fails and hands its status back to change.
    change([&] {
        int r = db_obj_set_master(q->h, t.main_t, here);
        if (r == DB_OK) r = db_obj_set_master(q->h, t.dev, here);
        if (r == DB_OK) r = db_obj_set_master(q->h, t.fix, elsewhere);
        return r;
    });
    // uuid_n with a view's number gives the uuid that view was built with. No view was made from
    // 0x5ff, so that uuid is unknown to the qib.
    const tbs_uuid_t u1 = map_test::uuid_n(0x501), u2 = map_test::uuid_n(0x502),
                     u3 = map_test::uuid_n(0x503), u4 = map_test::uuid_n(0x504),
                     none = map_test::uuid_n(0x5ff);
    qib_ckout_info_t info{};
    ASSERT_EQ(elem_get_ckout(h, t.elem, &u1, &info), 0);
    EXPECT_EQ(info.checkout, t.mainv[5]);
    EXPECT_EQ(info.branch, t.main);
    EXPECT_EQ(std::string(info.view_path), "/views/v1");
    ASSERT_EQ(elem_get_ckout(h, t.elem, &u2, &info), 0);
    EXPECT_EQ(info.checkout, dev_co);
    EXPECT_EQ(info.branch, t.dev);
    // Mastered elsewhere, and a view the qib does not know: quiet 1002.
    capture();
    EXPECT_EQ(elem_get_ckout(h, t.elem, &u3, &info), TBS_ST_NOT_FOUND);
    EXPECT_EQ(elem_get_ckout(h, t.elem, &none, &info), TBS_ST_NOT_FOUND);
    EXPECT_EQ(captured(), "");
    // info last held dev_co from the look-up with u2, so 0 here shows that a not-found clears the
    // record's checkout instead of leaving the earlier answer in it.
    EXPECT_EQ(info.checkout, 0u);
    expect_clean();

    // 77 is a marker value: if a call returned without writing its output, the comparison that
    // follows would meet 77 and fail.
    tbs_dbid_t br = 77;
    ASSERT_EQ(elem_get_ckout_branch(h, t.elem, "vhost", "/views/v1", &u1, 0, &br), 0);
    EXPECT_EQ(br, t.main);
    ASSERT_EQ(elem_get_ckout_branch(h, t.elem, "vhost", "/views/v2", &u2, 0, &br), 0);
    EXPECT_EQ(br, t.dev);
    // One failing look-up. The branch output needs no column, since 0 is expected in every row.
    struct row {
        const tbs_uuid_t* view;
        const char* path;
        int quiet;
        tbs_status_t status;
        std::string message;
    };
    // The message must name the uuid of the old view u3, which holds the checkout, and not u4,
    // which the caller passes. Its text is therefore formed before the table is built.
    char old_text[TBS_UUID_STR_SIZE];
    tbs_uuid_to_str(&u3, old_text);
    // Each case stands twice: with quiet 0 it is TBS_ST_ERROR with a message, with quiet 1 it is
    // TBS_ST_NOT_FOUND without one. u4 shares its path with the fix checkout's view and gets the
    // text about a replaced view; no checkout lies at /views/none, so that row gets the general
    // text.
    const row rows[] = {
        {&u4, "/views/v3", 0, TBS_ST_ERROR,
         "A branch of the element was checked out to a view with pathname\n\"vhost:/views/v3\" "
         "[uuid " + std::string(old_text) + "],\nbut the view at that pathname has been replaced"},
        {&u4, "/views/v3", 1, TBS_ST_NOT_FOUND, ""},
        {&none, "/views/none", 0, TBS_ST_ERROR,
         "No branch of element is checked out to view \"vhost:/views/none\"."},
        {&none, "/views/none", 1, TBS_ST_NOT_FOUND, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path + std::string(r.quiet ? " quiet" : ""));
        br = 77;
        capture();
        EXPECT_EQ(elem_get_ckout_branch(h, t.elem, "vhost", r.path, r.view, r.quiet, &br), r.status);
        const std::string out = captured();
        EXPECT_EQ(br, 0u);
        // An empty message means that the call must print nothing at all, not that its output goes
        // unchecked.
        if (r.message.empty()) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find(r.message), std::string::npos) << out;
        }
        expect_clean();
    }
    (void)fix_co;
}

// The standard tree has /main/5 out in view 0x501 and this test adds a checkout on dev in the same
// view. Both are mastered here, so mastership cannot rule one out, and the look-ups must refuse
// instead of picking either branch.
TEST_P(ElemCkouts, TwoCheckoutsOfOneElementInOneViewAreRefused) {
    const tree t = qib_build::standard_tree(b());
    const tbs_dbid_t here = b().this_replica(0);
    b().checkout(t.dev, t.view);  // a second branch in view 0x501
    open_handle();
    change([&] {
        int r = db_obj_set_master(q->h, t.main_t, here);
        if (r == DB_OK) r = db_obj_set_master(q->h, t.dev, here);
        return r;
    });
    const tbs_uuid_t u1 = map_test::uuid_n(0x501);
    qib_ckout_info_t info{};
    tbs_dbid_t br = 77;
    // One capture spans both calls, so the message is looked for in their joined output.
    capture();
    EXPECT_EQ(elem_get_ckout(h, t.elem, &u1, &info), TBS_ST_ERROR);
    EXPECT_EQ(elem_get_ckout_branch(h, t.elem, "vhost", "/views/v1", &u1, 0, &br), TBS_ST_ERROR);
    const std::string out = captured();
    EXPECT_NE(out.find("More than one branch of element is checked out to view \"vhost:/views/v1\""),
              std::string::npos)
        << out;
    EXPECT_EQ(br, 0u);
    expect_clean();
}

// branch_get_ckout_ver gives just the version, while branch_get_ckout can also fill a record and
// words its own not-found message. Both are asked about one given branch, so a checkout of another
// branch in the same view does not count.
TEST_P(ElemCkouts, BranchCheckoutsInAView) {
    const tree t = qib_build::standard_tree(b());  // /main/5 checked out in view 0x501
    const tbs_dbid_t here = b().this_replica(0);
    open_handle();
    change([&] { return db_obj_set_master(q->h, t.main_t, here); });
    const tbs_uuid_t u1 = map_test::uuid_n(0x501), none = map_test::uuid_n(0x5ff);
    tbs_dbid_t v = 77;
    ASSERT_EQ(branch_get_ckout_ver(h, t.main, &u1, &v), 0);
    EXPECT_EQ(v, t.mainv[5]);
    qib_ckout_info_t info{};
    tbs_dbid_t co = 77;
    // Tag, host and path are null, so the view's uuid alone has to find the checkout.
    ASSERT_EQ(branch_get_ckout(h, t.main, nullptr, nullptr, nullptr, &u1, 0, &co, &info), 0);
    EXPECT_EQ(co, t.mainv[5]);
    EXPECT_EQ(info.checkout, t.mainv[5]);
    EXPECT_EQ(info.branch, t.main);
    tbs_dbid_t recorded = 77;  // the checkout's own master word, as the map reads it
    ASSERT_EQ(map_get_master(h, t.mainv[5], &recorded), 0);
    EXPECT_EQ(info.master, recorded);
    EXPECT_EQ(tbs_uuid_eq(&info.view_uuid, &u1), 1);
    EXPECT_EQ(std::string(info.view_host), "vhost");
    co = 77;
    // The record is optional: with a null info the call must still succeed and give the version.
    ASSERT_EQ(branch_get_ckout(h, t.main, nullptr, nullptr, nullptr, &u1, 0, &co, nullptr), 0);
    EXPECT_EQ(co, t.mainv[5]);
    // Not checked out there: quiet 1002 without a word, else the message
    // naming the branch and the view.
    capture();
    EXPECT_EQ(branch_get_ckout_ver(h, t.dev, &u1, &v), TBS_ST_NOT_FOUND);
    EXPECT_EQ(branch_get_ckout_ver(h, t.main, &none, &v), TBS_ST_NOT_FOUND);
    EXPECT_EQ(captured(), "");
    // v held /main/5 from the successful call above, so 0 shows that the not-found calls reset it.
    EXPECT_EQ(v, 0u);
    struct row {
        const char* tag;
        const tbs_uuid_t* view;
        bool record;
        const char* view_id;
    };
    // The view is named in the message by its tag if there is one, otherwise as host:path. The
    // first row has both a tag and a path and expects only \"vtag\". The middle row passes no
    // record, as a failure must be handled without one too.
    const row rows[] = {
        {"vtag", &u1, true, "vtag"},
        {nullptr, &u1, false, "vhost:/views/x"},
        {nullptr, &none, true, "vhost:/views/x"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.view_id);
        capture();
        co = 77;
        EXPECT_EQ(branch_get_ckout(h, t.dev, r.tag, "vhost", "/views/x", r.view, 0, &co,
                                   r.record ? &info : nullptr),
                  TBS_ST_ERROR);
        const std::string out = captured();
        EXPECT_NE(out.find(std::string("Branch \"/main/dev\" of element is not checked out to "
                                       "view \"") + r.view_id + "\"."),
                  std::string::npos)
            << out;
        EXPECT_EQ(co, 0u);
        expect_clean();
    }
    // Cancelling a checkout the view does not have: the same message.
    capture();
    // The tag \"vtag\" is handed in, so the message names the view by it, as in the first row of
    // the table above.
    EXPECT_EQ(branch_ok_to_uncheckout(h, t.dev, &u1, "vtag", 0, &info), TBS_ST_ERROR);
    const std::string out = captured();
    EXPECT_NE(out.find("Branch \"/main/dev\" of element is not checked out to view \"vtag\"."),
              std::string::npos)
        << out;
    EXPECT_EQ(info.checkout, 0u);
    expect_clean();
}

// elem_ok_to_create_branch is asked whether a branch of a type may spring from a version. Three
// things can refuse it: a sub-branch of that type on the version's branch, a type limited to one
// branch for an element, and the lost+found directory.
TEST_P(ElemCkouts, MayABranchBeMade) {
    const tree t = qib_build::standard_tree(b());
    const tbs_dbid_t once_t = b().brtype("once");
    b().branch(t.devv[0], once_t);  // /main/dev/once
    tbs_dbid_t m = 0;
    const tbs_dbid_t lost = b().element(t.main_t, 2, "lost+found", 0, &m);
    b().well_known(17, lost);
    // This setting limits the type: the rows below expect a second \"once\" branch to be refused
    // anywhere in the element, although the existing one is under /main/dev.
    ASSERT_EQ(q->update([&](auto) { return db_type_set_info(q->h, once_t, 1, 0, ""); }), DB_OK);
    open_handle();
    // existing is the branch expected in br on a refusal. A 0 there together with a non-zero
    // status means that br is not compared.
    struct row {
        tbs_dbid_t elem, ver, brtype;
        tbs_status_t status;
        tbs_dbid_t existing;
        const char* message;
    };
    // /main already has dev, so dev_t from /main/1 is refused and t.dev is given back, while from
    // the fix version it is allowed. With version 0 there is no parent branch to test, yet the
    // limit on \"once\" still applies because it belongs to the whole element. The refusal on
    // lost+found also needs a version.
    const row rows[] = {
        {t.elem, t.fixv, t.dev_t, 0, 0, ""},               // another parent branch
        {t.elem, 0, t.dev_t, 0, 0, ""},                    // no version: no sub-branch test
        {t.elem, t.mainv[1], t.dev_t, TBS_ST_ERROR, t.dev,
         "Branch \"/main\" already has sub-branch \"dev\"."},
        {t.elem, t.mainv[4], once_t, TBS_ST_ERROR, 0,
         "Element already has a branch of type \"once\" (\"/main/dev/once\")."},
        {t.elem, 0, once_t, TBS_ST_ERROR, 0, "Element already has a branch of type"},
        {lost, m, t.dev_t, TBS_ST_ERROR, 0, "Can't create branch on lost+found directory element."},
        {lost, 0, t.dev_t, 0, 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        for (int quiet : {0, 1}) {
            tbs_dbid_t br = 77;
            capture();
            const tbs_status_t st =
                elem_ok_to_create_branch(h, r.elem, r.ver, r.brtype, 0, quiet, 0, &br);
            const std::string out = captured();
            // True for the refusals because a branch exists already. These alone turn into a
            // silent TBS_ST_NOT_FOUND when quiet is set; the lost+found refusal stays TBS_ST_ERROR
            // either way.
            const bool exists =
                r.status != 0 && std::string(r.message).find("lost") == std::string::npos;
            EXPECT_EQ(st, quiet != 0 && exists ? TBS_ST_NOT_FOUND : r.status) << out;
            if (r.existing != 0) {
                EXPECT_EQ(br, r.existing);
            }
            if (r.status == 0) {
                EXPECT_EQ(br, 0u);
            }
            if (quiet == 0 && r.message[0] != '\0') {
                EXPECT_NE(out.find(r.message), std::string::npos) << out;
            }
            if (quiet != 0 && exists) {
                EXPECT_EQ(out, "");
            }
            expect_clean();
        }
    }
}

// The flag is 1 only if version, type and oid all fit one existing branch.
TEST_P(ElemCkouts, PendingBranchIsTheSubBranchOfThatOidFromThatVersion) {
    const tree t = qib_build::standard_tree(b());  // /main/dev from /main/1
    open_handle();
    tbs_oid_t dev_oid{}, other_oid{};
    ASSERT_EQ(map_obj_get_oid(h, t.dev, &dev_oid), 0);
    ASSERT_EQ(map_obj_get_oid(h, t.fix, &other_oid), 0);
    struct row {
        tbs_dbid_t ver, brtype;
        const tbs_oid_t* oid;
        int flag;
    };
    // dev springs from /main/1 and fix from /main/2, which gives the two rows with flag 1. Each
    // other row changes one of the three values and must give 0.
    const row rows[] = {
        {t.mainv[1], t.dev_t, &dev_oid, 1},
        {t.mainv[1], t.dev_t, &other_oid, 0},  // another branch of that name
        {t.mainv[0], t.dev_t, &dev_oid, 0},    // no such sub-branch
        {t.mainv[2], t.fix_t, &other_oid, 1},
        {t.mainv[1], t.fix_t, &other_oid, 0},
    };
    // A mismatch is an ordinary answer: the status stays 0 and only the flag tells the cases
    // apart.
    for (const row& r : rows) {
        int flag = 7;
        EXPECT_EQ(elem_chk_pending_branch(h, 0, r.ver, r.brtype, r.oid, &flag), 0);
        EXPECT_EQ(flag, r.flag);
    }
    int flag = 7;
    // Without a version the question has no meaning, so this is an error, and the flag is still
    // set from 7 to 0.
    EXPECT_EQ(elem_chk_pending_branch(h, 0, 0, t.dev_t, &dev_oid, &flag), TBS_ST_ERROR);
    EXPECT_EQ(flag, 0);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, ElemCkouts, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
