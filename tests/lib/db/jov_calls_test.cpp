// The public calls on jov folders, projects and streams, end to end on real
// databases: places in the tree, the flat listings and the walks, the
// refusals of bad moves and of schema 54.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "calls_fixture.h"
#include "db/db_jov.h"
#include "obj/obj.h"

namespace {

using testing::HasSubstr;
using V = std::vector<tbs_dbid_t>;
using scan_fn = std::function<int(std::uint32_t*, int, tbs_dbid_t*, int*)>;

// Helpers that build a jov tree through the public calls; they write in the update transaction the
// test has opened, so begin() comes before the first folder(), project() or stream().
class Jov : public calls_test::calls {
protected:
    // With parent 0 no set_info call is made at all, and the new folder stays at the top, where
    // parent_of answers 0.
    tbs_dbid_t folder(tbs_dbid_t parent = 0) {
        const tbs_dbid_t f = make(QIB_MTYPE_JOV_FOLDER);
        if (parent != 0) {
            const qib_jov_folder_info_t i{parent};
            EXPECT_EQ(db_jov_folder_set_info(q.h, f, &i), DB_OK);
        }
        return f;
    }
    tbs_dbid_t project(tbs_dbid_t in) {
        const tbs_dbid_t p = make(QIB_MTYPE_JOV_PROJECT);
        const qib_jov_project_info_t i{in, 0, 0};
        EXPECT_EQ(db_jov_project_set_info(q.h, p, &i), DB_OK);
        return p;
    }
    tbs_dbid_t stream(tbs_dbid_t parent, const char* name = nullptr) {
        const tbs_dbid_t s = make(QIB_MTYPE_JOV_STREAM);
        // The info struct holds the name as a plain char pointer, so the const is cast away to
        // pass it; a null name is passed on as it is.
        qib_jov_stream_info_t i{const_cast<char*>(name), parent, 0, 0};
        EXPECT_EQ(db_jov_stream_set_info(q.h, s, &i), DB_OK);
        return s;
    }
    tbs_dbid_t parent_of(tbs_dbid_t f) {
        // The preset is no value a test expects, so a call that answers DB_OK without filling the
        // field cannot pass for a top folder (0) or a real parent.
        qib_jov_folder_info_t i{99999};
        EXPECT_EQ(db_jov_folder_get_info(q.h, f, &i), DB_OK);
        return i.dbid;
    }
    V all(int batch, const scan_fn& next, std::vector<int>* batches = nullptr) {
        return scan(batch, next, batches);
    }
    // One call of a scan: result, entries, token afterwards.
    struct step {
        int result;
        V got;
        std::uint32_t token;
    };
    // The token comes in by value and next changes this local copy; the step hands it back, so a
    // test can go on from it or compare it with the one before.
    step one(std::uint32_t token, int batch, const scan_fn& next) {
        // At least one slot is kept, so a batch of 0 or less still passes a real buffer.
        std::vector<tbs_dbid_t> buf(static_cast<std::size_t>(batch > 0 ? batch : 1));
        // If the call leaves the count at -1 or sets it to 0, got is empty and the buffer's zeros
        // are not taken for entries.
        int count = -1;
        const int r = next(&token, batch, buf.data(), &count);
        return {r, V(buf.begin(), buf.begin() + (count > 0 ? count : 0)), token};
    }
    // A call that is expected to fail with 1; what it printed.
    std::string fails(const std::function<int()>& f, int result = DB_FAILED) {
        // The capture ends before the result is checked, so the printed text can go into the
        // failure message as well as back to the caller.
        db_test::output_capture cap;
        const int r = f();
        std::string printed = cap.finish();
        EXPECT_EQ(r, result) << printed;
        return printed;
    }
};

// Wraps a listing that has an owner as a scan_fn. The owner is evaluated once, in the init capture
// and so in the caller's scope: in OWNED(call, t.f) the t is the test's own variable, while inside
// the body t would be the token pointer.
#define OWNED(call, owner)                                                                         \
    [&, o = (owner)](std::uint32_t* t, int b, tbs_dbid_t* out, int* n) {                           \
        return call(q.h, o, t, b, out, n);                                                         \
    }
#define WHOLE(call)                                                                                \
    [&](std::uint32_t* t, int b, tbs_dbid_t* out, int* n) { return call(q.h, t, b, out, n); }

// A name of its own lets these tests be instantiated for schema 80 alone.
class Jov80 : public Jov {};

// ---- Folders and projects -------------------------------------------------------------------

// F holds A (holding A1) and B; each folder holds a project, F a template too.
struct folders {
    tbs_dbid_t f, a, a1, b, pf, pa, pa1, pb, tf;
};

// The tree is f over a and b, with a1 below a; g is a second top folder with no tie to the others.
TEST_P(Jov80, FolderPlacesAncestryAndMoves) {
    begin();
    const tbs_dbid_t f = folder(), a = folder(f), a1 = folder(a), b = folder(f), g = folder();
    EXPECT_EQ(parent_of(f), 0u);
    EXPECT_EQ(parent_of(a1), a);

    struct anc {
        tbs_dbid_t ancestor, folder;
        tbs_boolean_t want;
    };
    // A folder counts as its own ancestor (f, f). The relation reaches over several levels (f, a1)
    // but not upwards (a1, a), nor across to a sibling branch or another tree.
    for (const anc& c : {anc{f, f, 1}, anc{f, a1, 1}, anc{a, a1, 1}, anc{a1, a, 0}, anc{b, a1, 0},
                         anc{f, g, 0}, anc{g, f, 0}}) {
        // Neither 0 nor 1, so an answer that was not written fails the comparison.
        tbs_boolean_t got = 7;
        EXPECT_EQ(db_jov_folder_is_ancestor(q.h, c.ancestor, c.folder, &got), DB_OK);
        EXPECT_EQ(got, c.want) << c.ancestor << " over " << c.folder;
    }

    // A parent that is no folder, or 0, leaves the folder where it is.
    for (tbs_dbid_t bad : {tbs_dbid_t{0}, tbs_dbid_t{987654}, make(QIB_MTYPE_FILE_ELEM)}) {
        const qib_jov_folder_info_t i{bad};
        // The call answers DB_OK even though nothing moves, so only reading the parent back shows
        // that the folder stayed.
        EXPECT_EQ(db_jov_folder_set_info(q.h, a1, &i), DB_OK) << bad;
        EXPECT_EQ(parent_of(a1), a) << bad;
    }
    // A move below itself is refused with nothing written.
    for (tbs_dbid_t below : {f, a, a1}) {
        // Tries the folder itself, its child and its grandchild as the new parent; each would
        // close a loop in the tree.
        const qib_jov_folder_info_t i{below};
        EXPECT_EQ(db_jov_folder_set_info(q.h, f, &i), DB_REFUSED) << below;
        // Committing after the refusal and reading in a new transaction would bring to light
        // anything the refused call had written.
        commit();
        begin();
        EXPECT_EQ(parent_of(f), 0u);
    }
    // A real move leaves the old parent's list; naming the present parent
    // keeps the folder there.
    const qib_jov_folder_info_t under_b{b};
    EXPECT_EQ(db_jov_folder_set_info(q.h, a1, &under_b), DB_OK);
    // The second, identical move must not enter a1 twice; the listing of b below expects it once.
    EXPECT_EQ(db_jov_folder_set_info(q.h, a1, &under_b), DB_OK);
    EXPECT_EQ(parent_of(a1), b);
    EXPECT_EQ(all(5, OWNED(db_jov_folder_get_child_folders, a)), V{});
    EXPECT_EQ(all(5, OWNED(db_jov_folder_get_child_folders, b)), V{a1});
    // The whole scan gives the folders in the order they were made, not in tree order: a1 stays
    // third although it now lies under b, which was made after it.
    EXPECT_EQ(all(1, WHOLE(db_jov_folder_get_all_folders)), (V{f, a, a1, b, g}));
    commit();
    q.check();
}

TEST_P(Jov80, ProjectsTemplatesAndTheSubtreeListings) {
    begin();
    folders t{};
    t.f = folder();
    t.a = folder(t.f);
    t.a1 = folder(t.a);
    t.b = folder(t.f);
    t.pf = project(t.f);
    t.pa = project(t.a);
    t.pa1 = project(t.a1);
    t.pb = project(t.b);
    t.tf = make(QIB_MTYPE_JOV_PROJECT);
    const qib_jov_project_info_t tin{t.f, 0, 0};
    ASSERT_EQ(db_jov_project_template_set_info(q.h, t.tf, &tin), DB_OK);

    // The same lists must come out whether the walk is cut after each entry, in the middle or not
    // at all.
    for (int batch : {1, 2, 10}) {
        // The walk gives a folder after everything below it, so a1 comes before a, then b; the
        // starting folder f is not listed.
        EXPECT_EQ(all(batch, OWNED(db_jov_folder_get_child_folders_rec, t.f)), (V{t.a1, t.a, t.b}))
            << batch;
        // Projects follow the same order, with those of the starting folder last: pa1, pa, pb, pf.
        // The template tf is left out.
        EXPECT_EQ(all(batch, OWNED(db_jov_folder_get_child_projects_rec, t.f)),
                  (V{t.pa1, t.pa, t.pb, t.pf}))
            << batch;
    }
    EXPECT_EQ(all(3, OWNED(db_jov_folder_get_child_folders_rec, t.b)), V{});
    EXPECT_EQ(all(3, OWNED(db_jov_folder_get_project_templates, t.f)), V{t.tf});
    EXPECT_EQ(all(3, OWNED(db_jov_folder_get_child_projects, t.f)), V{t.pf});
    // Templates are never in the whole scan.
    EXPECT_EQ(all(2, WHOLE(db_jov_project_get_all_projects)), (V{t.pf, t.pa, t.pa1, t.pb}));

    struct pinfo {
        tbs_dbid_t project, folder;
        tbs_boolean_t templ;
    };
    for (const pinfo& c : {pinfo{t.pf, t.f, 0}, pinfo{t.pa1, t.a1, 0}, pinfo{t.tf, t.f, 1}}) {
        // The flags start at 7, so the zeros expected below must have been written by the call.
        qib_jov_project_info_t i{0, 7, 7};
        EXPECT_EQ(db_jov_project_get_info(q.h, c.project, &i), DB_OK);
        EXPECT_EQ(i.dbid, c.folder);
        EXPECT_EQ(i.flag1, c.templ);
        EXPECT_EQ(i.flag2, 0);
    }
    // Moving a project takes it out of its old folder.
    const qib_jov_project_info_t to_b{t.b, 0, 0};
    ASSERT_EQ(db_jov_project_set_info(q.h, t.pa, &to_b), DB_OK);
    EXPECT_EQ(all(3, OWNED(db_jov_folder_get_child_projects, t.a)), V{});
    // The moved project comes after the one already there: pb, then pa.
    EXPECT_EQ(all(3, OWNED(db_jov_folder_get_child_projects, t.b)), (V{t.pb, t.pa}));

    // Only templates: no child objects.
    const tbs_dbid_t lone = folder();
    const tbs_dbid_t lt = make(QIB_MTYPE_JOV_PROJECT);
    const qib_jov_project_info_t lin{lone, 0, 0};
    ASSERT_EQ(db_jov_project_template_set_info(q.h, lt, &lin), DB_OK);
    // The folder lone holds just the template lt and answers 0; a1 has no subfolder, but its one
    // project is enough for 1.
    for (auto [fd, want] : {std::pair{lone, 0}, std::pair{t.f, 1}, std::pair{t.a1, 1}}) {
        tbs_boolean_t got = 7;
        EXPECT_EQ(db_jov_folder_has_child_objs(q.h, fd, &got), DB_OK);
        EXPECT_EQ(got, want) << fd;
    }
    commit();
    q.check();
}

TEST_P(Jov80, ASingleFolderListsManyProjectsAcrossBatches) {
    begin();
    const tbs_dbid_t f = folder();
    V want;
    for (int i = 0; i < 7; ++i) want.push_back(project(f));
    std::vector<int> batches;
    EXPECT_EQ(all(3, OWNED(db_jov_folder_get_child_projects_rec, f), &batches), want);
    // Seven projects in batches of three come as 3, 3 and 1, so the walk has to resume twice
    // inside the same folder.
    EXPECT_EQ(batches, (std::vector<int>{3, 3, 1}));
    commit();
}

TEST_P(Jov80, AFlatListingAfterItsLastMemberWasDeletedAnswersEightAndStaysOpen) {
    begin();
    const tbs_dbid_t f = folder();
    const tbs_dbid_t p1 = project(f), p2 = project(f);
    // Kept in a variable because the same listing is called by hand, step by step, and then
    // scanned afresh.
    const auto next = OWNED(db_jov_folder_get_child_projects, f);
    const step first = one(0, 1, next);
    ASSERT_EQ(first.got, V{p1});
    ASSERT_NE(first.token, 0u);
    // Deletes the entry the open listing returned last, which is the place it has to go on from.
    ASSERT_EQ(db_obj_delete(q.h, p1), DB_OK);
    const step gone = one(first.token, 1, next);
    EXPECT_EQ(gone.result, DB_NO_SUCH_DBID);
    EXPECT_EQ(gone.got, V{});
    // The failed call leaves the token as it was, so the scan is still open and the caller has to
    // close it.
    EXPECT_EQ(gone.token, first.token);
    // The close call takes a pointer to the token, and gone is const, hence the copy.
    std::uint32_t tok = gone.token;
    EXPECT_EQ(db_cursor_close(q.h, &tok), DB_OK);
    // A new scan does not depend on the deleted entry and finds the one project left.
    EXPECT_EQ(all(5, next), V{p2});
    commit();
    q.check();
}

TEST_P(Jov80, MissingFoldersAndProjects) {
    begin();
    const tbs_dbid_t f = folder();
    const tbs_dbid_t none = 987654;
    tbs_boolean_t b = 0;
    // Input dbids answer 8.
    EXPECT_EQ(db_jov_folder_has_child_objs(q.h, none, &b), DB_NO_SUCH_DBID);
    // The ancestor f exists here, so the answer comes from the missing second folder.
    EXPECT_EQ(db_jov_folder_is_ancestor(q.h, f, none, &b), DB_NO_SUCH_DBID);
    qib_jov_project_info_t pi{};
    EXPECT_EQ(db_jov_project_get_info(q.h, none, &pi), DB_NO_SUCH_DBID);
    EXPECT_EQ(one(0, 2, OWNED(db_jov_folder_get_child_projects, none)).result, DB_NO_SUCH_DBID);
    commit();
    // The calls without input dbids report the dbid and fail with 1.
    const std::function<int()> no_inputs[] = {
        [&] {
            qib_jov_folder_info_t i{};
            return db_jov_folder_get_info(q.h, none, &i);
        },
        [&] {
            const qib_jov_folder_info_t i{f};
            return db_jov_folder_set_info(q.h, none, &i);
        },
        [&] {
            const qib_jov_project_info_t i{none, 0, 0};
            // The project is made in a folder that exists, so the missing target folder is the one
            // thing that can fail.
            return db_jov_project_set_info(q.h, project(f), &i);
        },
        [&] {
            // Folder 0 is an error for a template, whereas db_jov_folder_set_info takes a parent
            // of 0 and leaves the folder in place.
            const qib_jov_project_info_t i{0, 0, 0};
            return db_jov_project_template_set_info(q.h, make(QIB_MTYPE_JOV_PROJECT), &i);
        },
    };
    for (const auto& c : no_inputs) {
        // Each failing call gets its own transaction, and the abort below drops the objects the
        // call made before it failed, so that they do not reach the check at the end.
        begin();
        EXPECT_THAT(fails(c), HasSubstr("not found"));
        db_abort_trans(q.h);
    }
    q.check();
}

INSTANTIATE_TEST_SUITE_P(Schema80, Jov80, ::testing::Values(DB_SCHEMA_80), vt_test::schema_name);

}  // namespace
