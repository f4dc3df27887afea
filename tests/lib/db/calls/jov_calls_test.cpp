// The public calls on jov folders, projects and streams, end to end on real
// databases: places in the tree, the flat listings and the walks, the
// refusals of bad moves and of schema 54.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "calls_fixture.h"
#include "db/db_admin.h"
#include "db/db_ident.h"
#include "db/db_jov.h"
#include "cm/jovact/jovact.h"
#include "objects/obj/obj.h"
#include "cm/timeline/timeline.h"

namespace {

using testing::HasSubstr;
using V = std::vector<tbs_dbid_t>;
using scan_fn = std::function<int(std::uint32_t*, int, tbs_dbid_t*, int*)>;

// The making helpers write through the current handle, so a test calls begin() before using them.
// They check with EXPECT rather than ASSERT because googletest's ASSERT macros return without a
// value, which does not compile in a function that returns a dbid. A failed set is therefore
// reported, but the new dbid is still handed back.
class Jov : public calls_test::calls {
protected:
    // Parent 0 makes a top-level folder and skips the set call altogether. Passing 0 on would gain
    // nothing, because a set with parent 0 leaves a folder where it is.
    tbs_dbid_t folder(tbs_dbid_t parent = 0) {
        const tbs_dbid_t f = make(QIB_MTYPE_JOV_FOLDER);
        if (parent != 0) {
            const qib_jov_folder_info_t i{parent};
            EXPECT_EQ(db_jov_folder_set_info(q.h, f, &i), DB_OK);
        }
        return f;
    }
    // A project gets its place from the folder in the first field. The two zeros are flag1 and
    // flag2; on reading back, flag1 tells a template from a project. Templates go through
    // db_jov_project_template_set_info instead, so this helper cannot make one.
    tbs_dbid_t project(tbs_dbid_t in) {
        const tbs_dbid_t p = make(QIB_MTYPE_JOV_PROJECT);
        const qib_jov_project_info_t i{in, 0, 0};
        EXPECT_EQ(db_jov_project_set_info(q.h, p, &i), DB_OK);
        return p;
    }
    // The parent may be a project, which gives a top-level stream, or another stream, which gives
    // a child. The caller does not say which, since the call works it out from the dbid. A null
    // name leaves the stream without one. The const_cast is there because the record's name field
    // is a plain char*, used for reading as well.
    tbs_dbid_t stream(tbs_dbid_t parent, const char* name = nullptr) {
        const tbs_dbid_t s = make(QIB_MTYPE_JOV_STREAM);
        qib_jov_stream_info_t i{const_cast<char*>(name), parent, 0, 0};
        EXPECT_EQ(db_jov_stream_set_info(q.h, s, &i), DB_OK);
        return s;
    }
    tbs_dbid_t parent_of(tbs_dbid_t f) {
        // The record starts with 99999 so that a get which answers DB_OK without writing the
        // parent shows up: a top-level folder must read 0, not whatever was there before.
        qib_jov_folder_info_t i{99999};
        EXPECT_EQ(db_jov_folder_get_info(q.h, f, &i), DB_OK);
        return i.dbid;
    }
    // Runs a listing through the base fixture's scan and returns the entries in the order they
    // came. With `batches` given, it also collects the size of each batch, so seven entries by
    // three come back as 3, 3 and 1.
    V all(int batch, const scan_fn& next, std::vector<int>* batches = nullptr) {
        return scan(batch, next, batches);
    }
    // One call of a scan: result, entries, token afterwards.
    struct step {
        int result;
        V got;
        // Zero means that the scan is over. Any other value has to be passed to the next call to
        // go on, or to db_cursor_close to give the scan up.
        std::uint32_t token;
    };
    // Makes a single call, so that a test can delete or move something between two calls of the
    // same scan. The token is taken by value: the caller's copy stays as it was and the new one is
    // in the returned step, which lets a test compare the two.
    step one(std::uint32_t token, int batch, const scan_fn& next) {
        // A batch of 0 or -1 still gets a buffer of one entry, so the call sees a valid pointer
        // and what is tested is the batch size, not a null out.
        std::vector<tbs_dbid_t> buf(static_cast<std::size_t>(batch > 0 ? batch : 1));
        // Starting at -1 separates a count that was not written from a count of 0. Either way
        // `got` comes out empty, since a range is only taken for a positive count.
        int count = -1;
        const int r = next(&token, batch, buf.data(), &count);
        return {r, V(buf.begin(), buf.begin() + (count > 0 ? count : 0)), token};
    }
    // The next call of each scan (its token, its call) answers `result`
    // with nothing listed and ends the scan.
    void expect_ended(int result, std::initializer_list<std::pair<std::uint32_t, scan_fn>> scans) {
        // The batch is 1, and the token after the call must be 0. This is how the tree walks end
        // when their place is lost; the flat listings keep their token in that case and are
        // checked by hand instead.
        for (const auto& [token, next] : scans) {
            const step s = one(token, 1, next);
            EXPECT_EQ(s.result, result);
            EXPECT_EQ(s.got, V{});
            EXPECT_EQ(s.token, 0u);
        }
    }
};

// Binds a listing to its owner. The owner expression is evaluated once, when the lambda is made,
// and kept in `o`; with OWNED(call, project(folder())) every batch thus asks about the same new
// project. The rest is captured by reference, so the lambda must not outlive the test body.
#define OWNED(call, owner)                                                                         \
    [&, o = (owner)](std::uint32_t* t, int b, tbs_dbid_t* out, int* n) {                           \
        return call(q.h, o, t, b, out, n);                                                         \
    }
// The counterpart for listings that take no owner and run over the whole database. It has the same
// signature as OWNED, so both fit scan_fn and the same helpers.
#define WHOLE(call)                                                                                \
    [&](std::uint32_t* t, int b, tbs_dbid_t* out, int* n) { return call(q.h, t, b, out, n); }

// A suite of its own, although it adds nothing to the fixture: googletest instantiates
// value-parameterized tests per suite, and this one is bound to schema 80 at the end of the file.
// A test placed here does not run on schema 54.
class Jov80 : public Jov {};

// ---- Folders and projects -------------------------------------------------------------------

// F holds A (holding A1) and B; each folder holds a project, F a template too.
struct folders {
    tbs_dbid_t f, a, a1, b, pf, pa, pa1, pb, tf;
};

// Covers where a folder sits, who is above whom, and the three outcomes of a set: ignored, refused
// and carried out. The tree is F{A{A1}, B} with G beside it, so there are pairs in line, side by
// side and unconnected.
TEST_P(Jov80, FolderPlacesAncestryAndMoves) {
    begin();
    const tbs_dbid_t f = folder(), a = folder(f), a1 = folder(a), b = folder(f), g = folder();
    EXPECT_EQ(parent_of(f), 0u);
    EXPECT_EQ(parent_of(a1), a);

    struct anc {
        tbs_dbid_t ancestor, folder;
        tbs_boolean_t want;
    };
    // A folder counts as its own ancestor, and the relation reaches over more than one level, as F
    // over A1 shows. It does not hold upwards (A1 over A), between branches (B over A1) or between
    // separate trees (F and G).
    for (const anc& c : {anc{f, f, 1}, anc{f, a1, 1}, anc{a, a1, 1}, anc{a1, a, 0}, anc{b, a1, 0},
                         anc{f, g, 0}, anc{g, f, 0}}) {
        // Starting at 7, which is neither answer, makes a call that forgets to write its result
        // fail for both wanted values.
        tbs_boolean_t got = 7;
        EXPECT_EQ(db_jov_folder_is_ancestor(q.h, c.ancestor, c.folder, &got), DB_OK);
        EXPECT_EQ(got, c.want) << c.ancestor << " over " << c.folder;
    }

    // A parent that is no folder, or 0, leaves the folder where it is.
    for (tbs_dbid_t bad : {tbs_dbid_t{0}, tbs_dbid_t{987654}, make(QIB_MTYPE_FILE_ELEM)}) {
        // The file element matters most here: it exists but is not a folder, so the call has to
        // look at the kind of the dbid and not only whether it is there. The answer is DB_OK in
        // each case, so a caller learns only by reading the parent back that nothing moved.
        const qib_jov_folder_info_t i{bad};
        EXPECT_EQ(db_jov_folder_set_info(q.h, a1, &i), DB_OK) << bad;
        EXPECT_EQ(parent_of(a1), a) << bad;
    }
    // A move below itself is refused with nothing written.
    for (tbs_dbid_t below : {f, a, a1}) {
        // F is top-level, and the three targets are F itself, its child and its grandchild.
        // Accepting one of them would close a ring, and the subtree would no longer hang from
        // anything a walk can start at.
        const qib_jov_folder_info_t i{below};
        EXPECT_EQ(db_jov_folder_set_info(q.h, f, &i), DB_REFUSED) << below;
        // The refusal is committed rather than aborted. If the call had written part of the move
        // before refusing, the commit would keep it and the read in the new transaction would find
        // it.
        commit();
        begin();
        EXPECT_EQ(parent_of(f), 0u);
    }
    // A real move leaves the old parent's list; naming the present parent
    // keeps the folder there.
    const qib_jov_folder_info_t under_b{b};
    EXPECT_EQ(db_jov_folder_set_info(q.h, a1, &under_b), DB_OK);
    // The repeated move must not enter A1 twice in B's list. The listing of B below would show
    // {a1, a1} if it did.
    EXPECT_EQ(db_jov_folder_set_info(q.h, a1, &under_b), DB_OK);
    EXPECT_EQ(parent_of(a1), b);
    EXPECT_EQ(all(5, OWNED(db_jov_folder_get_child_folders, a)), V{});
    EXPECT_EQ(all(5, OWNED(db_jov_folder_get_child_folders, b)), V{a1});
    // The whole listing follows the order in which the folders were made, not the tree, so A1
    // stays in third place although it now lies below B. A batch of 1 makes the scan pick up its
    // place again after each entry.
    EXPECT_EQ(all(1, WHOLE(db_jov_folder_get_all_folders)), (V{f, a, a1, b, g}));
    commit();
    q.check();
}

// Uses one folder tree with a project in each folder and a template in F, so the same data shows
// which listings go down the tree, which stay in one folder, and which leave templates out.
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
    // Made by hand because project() would store it as a normal project. Only the template call
    // puts it among F's templates.
    t.tf = make(QIB_MTYPE_JOV_PROJECT);
    const qib_jov_project_info_t tin{t.f, 0, 0};
    ASSERT_EQ(db_jov_project_template_set_info(q.h, t.tf, &tin), DB_OK);

    for (int batch : {1, 2, 10}) {
        // Folders come out in post-order, each after what lies below it: A1, then A, then B. F
        // itself is not listed. The same order must result from batches of 1, 2 and 10, so the
        // place in the tree has to survive between calls.
        EXPECT_EQ(all(batch, OWNED(db_jov_folder_get_child_folders_rec, t.f)), (V{t.a1, t.a, t.b}))
            << batch;
        // Projects follow the same order of folders, but here the starting folder takes part and
        // comes last: A1's, A's, B's, then F's own. The template in F is missing from the result,
        // although F holds it.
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
        // The flags start at 7 and the folder at 0, none of which is an expected value, so each
        // field is shown to be written. flag1 is 1 for the template alone; flag2 reads 0 for all
        // three.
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
    // The moved project comes after the one already there, although it was made earlier. A
    // folder's list is thus in order of joining, unlike the whole scan, which goes by order of
    // making.
    EXPECT_EQ(all(3, OWNED(db_jov_folder_get_child_projects, t.b)), (V{t.pb, t.pa}));

    // Only templates: no child objects.
    const tbs_dbid_t lone = folder();
    const tbs_dbid_t lt = make(QIB_MTYPE_JOV_PROJECT);
    const qib_jov_project_info_t lin{lone, 0, 0};
    ASSERT_EQ(db_jov_project_template_set_info(q.h, lt, &lin), DB_OK);
    // A folder with nothing but a template answers 0, so templates do not count as child objects.
    // A1 has no subfolder and still answers 1, which shows that a single project is enough.
    for (auto [fd, want] : {std::pair{lone, 0}, std::pair{t.f, 1}, std::pair{t.a1, 1}}) {
        tbs_boolean_t got = 7;
        EXPECT_EQ(db_jov_folder_has_child_objs(q.h, fd, &got), DB_OK);
        EXPECT_EQ(got, want) << fd;
    }
    commit();
    q.check();
}

// All seven projects are in one folder without subfolders, so the walk has to remember its place
// inside a folder's list and not only which folder it is in. Seven by three gives batches of 3, 3
// and 1 in the order of making.
TEST_P(Jov80, ASingleFolderListsManyProjectsAcrossBatches) {
    begin();
    const tbs_dbid_t f = folder();
    V want;
    for (int i = 0; i < 7; ++i) want.push_back(project(f));
    std::vector<int> batches;
    EXPECT_EQ(all(3, OWNED(db_jov_folder_get_child_projects_rec, f), &batches), want);
    EXPECT_EQ(batches, (std::vector<int>{3, 3, 1}));
    commit();
}

// Here 8 is DB_NO_SUCH_DBID. A flat listing remembers the member it handed out last, and loses its
// place when that member leaves the list. Unlike a tree walk it then keeps its token, so the
// caller still has to close the scan. Leaving by deletion is tested first, then leaving by a move.
TEST_P(Jov80, AFlatListingAfterItsLastMemberLeftAnswersEightAndStaysOpen) {
    begin();
    const tbs_dbid_t f = folder();
    const tbs_dbid_t p1 = project(f), p2 = project(f);
    const auto next = OWNED(db_jov_folder_get_child_projects, f);
    const step first = one(0, 1, next);
    ASSERT_EQ(first.got, V{p1});
    // P2 is still to come, so the scan must be open. Without this check a token of 0 would make
    // the next call start a new listing, and the test would prove nothing.
    ASSERT_NE(first.token, 0u);
    ASSERT_EQ(db_obj_delete(q.h, p1), DB_OK);
    const step gone = one(first.token, 1, next);
    EXPECT_EQ(gone.result, DB_NO_SUCH_DBID);
    EXPECT_EQ(gone.got, V{});
    EXPECT_EQ(gone.token, first.token);
    // The close call takes a pointer to the token and the steps are const, so the token is copied
    // first. The fresh listing afterwards finds P2: only the old position was lost, not the list.
    std::uint32_t tok = gone.token;
    EXPECT_EQ(db_cursor_close(q.h, &tok), DB_OK);
    EXPECT_EQ(all(5, next), V{p2});

    // A member that moved to another owner's list is gone from this one as
    // well: the listing does not go on through the other owner's members.
    const tbs_dbid_t g = folder(), p3 = project(f);
    const tbs_dbid_t st = stream(project(g)), other = stream(project(g));
    const tbs_dbid_t a1 = make(QIB_MTYPE_JOV_ACTIVITY), a2 = make(QIB_MTYPE_JOV_ACTIVITY);
    for (tbs_dbid_t a : {a1, a2}) {
        const qib_jov_activity_info_t in{nullptr, st, 0, 0};
        ASSERT_EQ(db_jov_activity_set_info(q.h, a, &in), DB_OK);
    }
    // One case of a member that changes owner in the middle of a scan. `first` is both the entry
    // the first call must return and the one that `move` takes away; it has to be the scan's
    // position for the case to work.
    struct moved {
        const char* what;
        scan_fn next;
        tbs_dbid_t first;
        std::function<void()> move;
    };
    const moved cases[] = {
        {"project", OWNED(db_jov_folder_get_child_projects, f), p2,
         [&] {
             const qib_jov_project_info_t to_g{g, 0, 0};
             ASSERT_EQ(db_jov_project_set_info(q.h, p2, &to_g), DB_OK);
         }},
        {"activity", OWNED(db_jov_stream_get_child_activities, st), a1,
         [&] {
             const qib_jov_activity_info_t to_other{nullptr, other, 0, 0};
             ASSERT_EQ(db_jov_activity_set_info(q.h, a1, &to_other), DB_OK);
         }},
    };
    for (const moved& c : cases) {
        SCOPED_TRACE(c.what);
        const step at = one(0, 1, c.next);
        ASSERT_EQ(at.got, V{c.first});
        // The move happens between two calls of the open scan, in the same transaction. The member
        // still exists afterwards, so a listing that checked only for existence would go on, and
        // from the wrong owner's list.
        c.move();
        const step after = one(at.token, 1, c.next);
        EXPECT_EQ(after.result, DB_NO_SUCH_DBID);
        EXPECT_EQ(after.got, V{});
        EXPECT_EQ(after.token, at.token);
        tok = after.token;
        EXPECT_EQ(db_cursor_close(q.h, &tok), DB_OK);
    }
    // The remaining members, P3 and A2, are still found by new scans: taking the first entry out
    // of a list keeps the rest linked.
    EXPECT_EQ(all(5, next), V{p3});
    EXPECT_EQ(all(5, OWNED(db_jov_stream_get_child_activities, st)), V{a2});
    commit();
    q.check();
}

// A dbid that names nothing is answered in two ways, depending on the call: a quiet
// DB_NO_SUCH_DBID, or a failure with a message. Callers have to know which of the two to expect,
// so both are pinned down here.
TEST_P(Jov80, MissingFoldersAndProjects) {
    begin();
    const tbs_dbid_t f = folder();
    const tbs_dbid_t none = 987654;
    tbs_boolean_t b = 0;
    // Input dbids answer 8.
    EXPECT_EQ(db_jov_folder_has_child_objs(q.h, none, &b), DB_NO_SUCH_DBID);
    // The missing dbid is in the second place here, the folder asked about. The table in the next
    // test puts it in the first, so both arguments are covered.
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
            // Here the project exists and its folder does not. The project is made inside the
            // lambda, so it belongs to the transaction that is aborted afterwards and leaves
            // nothing behind.
            const qib_jov_project_info_t i{none, 0, 0};
            return db_jov_project_set_info(q.h, project(f), &i);
        },
        [&] {
            // Folder 0 is not taken as "leave it where it is" here, as it is for a folder's
            // parent: this template has no place yet, and the call fails.
            const qib_jov_project_info_t i{0, 0, 0};
            return db_jov_project_template_set_info(q.h, make(QIB_MTYPE_JOV_PROJECT), &i);
        },
    };
    // Each call gets a transaction of its own, which is aborted after the failure, so one case
    // cannot affect the next and the final check sees only the folder that was committed.
    for (const auto& c : no_inputs) {
        begin();
        EXPECT_THAT(fails(c), HasSubstr("not found"));
        db_abort_trans(q.h);
    }
    q.check();
}

// Each call whose dbid argument is one of its input dbids answers 8 for a
// dbid that names nothing, without a message; the listings on the first
// call of a scan.
TEST_P(Jov80, MissingInputDbidsAnswerEight) {
    begin();
    const tbs_dbid_t f = folder();
    const tbs_dbid_t s = stream(project(f));
    const tbs_dbid_t a = make(QIB_MTYPE_JOV_ACTIVITY);
    const qib_jov_activity_info_t in_s{nullptr, s, 0, 0};
    ASSERT_EQ(db_jov_activity_set_info(q.h, a, &in_s), DB_OK);
    commit();
    const tbs_dbid_t x = 987654;
    tbs_dbid_t out[4];
    qib_jov_activity_modcount_t mc[4];
    std::uint32_t t = 0, u = 0;
    int n = 0;
    tbs_boolean_t yes = 0;
    qib_jov_stream_info_t si{nullptr, 0, 0, 0};
    qib_jov_activity_info_t ai{nullptr, 0, 0, 0};
    qib_jov_activity_cset_t* cs = nullptr;
    const qib_jov_baseline_info_t bi{0, 0, nullptr, nullptr};
    const qib_jov_timeline_info_t ti{0};
    // A listing's first call, a question with a yes-or-no answer, on x.
    const auto listing = [&](auto next) {
        // `next` is captured by copy since it is a parameter of the outer lambda and is gone when
        // that returns. The token, the buffer and the count are locals of the test, so references
        // to them stay valid while the table is used.
        return std::function<int()>([&, next] { return next(q.h, x, &t, 4, out, &n); });
    };
    const auto question = [&](auto ask) {
        // `ask` is copied for the same reason as `next` above; the answer goes to the shared
        // `yes`, whose value is not looked at.
        return std::function<int()>([&, ask] { return ask(q.h, x, &yes); });
    };
    const std::pair<const char*, std::function<int()>> calls[] = {
        {"child folders", listing(db_jov_folder_get_child_folders)},
        {"folders below", listing(db_jov_folder_get_child_folders_rec)},
        {"project templates", listing(db_jov_folder_get_project_templates)},
        {"projects below", listing(db_jov_folder_get_child_projects_rec)},
        {"stream templates", listing(db_jov_project_get_stream_templates)},
        {"project streams", listing(db_jov_project_get_child_streams)},
        {"project walk", listing(db_jov_project_get_child_streams_rec)},
        {"stream set", [&] { return db_jov_stream_set_info(q.h, x, &si); }},
        {"stream get", [&] { return db_jov_stream_get_info(q.h, x, &si); }},
        {"stream template set", [&] { return db_jov_stream_template_set_info(q.h, x, &si); }},
        {"child streams", listing(db_jov_stream_get_child_streams)},
        {"activities", listing(db_jov_stream_get_child_activities)},
        {"modcounts",
         [&] { return db_jov_stream_get_child_activities_with_modcount(q.h, x, &t, 4, mc, &n); }},
        {"timelines", listing(db_jov_stream_get_child_timelines)},
        {"streams below", listing(db_jov_stream_get_child_streams_rec)},
        {"activities below", listing(db_jov_stream_get_child_activities_rec)},
        {"has activities", question(db_jov_stream_has_child_activities)},
        {"has streams", question(db_jov_stream_has_child_streams)},
        {"has baselines", question(db_jov_stream_has_child_baselines)},
        {"has objects", question(db_jov_stream_has_child_objs)},
        {"project of", [&] { return db_jov_stream_get_project(q.h, x, out); }},
        {"legacy set", [&] { return db_jov_stream_set_legacy_info(q.h, x, 0, 0, 0); }},
        {"activity get", [&] { return db_jov_activity_get_info(q.h, x, &ai); }},
        {"activity set", [&] { return db_jov_activity_set_info(q.h, x, &ai); }},
        {"count set", [&] { return db_jov_activity_cset_set_count(q.h, x, 1); }},
        {"count increment", [&] { return db_jov_activity_increment_cset_count(q.h, x, &u); }},
        {"change set set", [&] { return db_jov_activity_set_changeset(q.h, x, 0, nullptr); }},
        {"change set get", [&] { return db_jov_activity_get_changeset(q.h, x, &u, &cs); }},
        {"has change set", [&] { return db_jov_activity_has_changeset(q.h, x, &yes); }},
        {"parent stream of", [&] { return db_jov_activity_is_parent_stream(q.h, s, x, &yes); }},
        {"parent stream test's stream",
         [&] { return db_jov_activity_is_parent_stream(q.h, x, a, &yes); }},
        {"ancestor", [&] { return db_jov_folder_is_ancestor(q.h, x, f, &yes); }},
        {"view of", [&] { return db_jov_activity_get_view(q.h, x, out); }},
        {"baseline set", [&] { return db_jov_baseline_set_info(q.h, x, &bi); }},
        {"timeline set", [&] { return db_jov_timeline_set_info(q.h, x, &ti); }},
    };
    for (const auto& [what, call] : calls) {
        begin();
        // The token is shared by the listings, so it is set back to 0 to make each of them a first
        // call. It must still be 0 afterwards: a listing that answers 8 at its start has opened no
        // scan that would need closing.
        t = 0;
        // An empty string from fails() means that no message was reported. The second argument is
        // the result expected in place of the usual failure.
        EXPECT_EQ(fails(call, DB_NO_SUCH_DBID), "") << what;
        EXPECT_EQ(t, 0u) << what;
        db_abort_trans(q.h);
    }
    q.check();
}

// ---- Streams --------------------------------------------------------------------------------

struct placed {
    // The expected name, also used to tell the cases apart. Null means that the stream was made
    // without a name and must read back with a null name, not an empty string.
    const char* what;
    tbs_dbid_t stream, parent;
    // The kind of the parent, which tells a top-level stream, whose parent is a project, from a
    // child stream, whose parent is a stream.
    qib_mtype_t mtype;
    tbs_boolean_t templ;
};

// Reads back streams at three depths and a template, then tries sets that must change nothing,
// only the name, or the place.
TEST_P(Jov80, StreamPlacesNamesAndProjects) {
    begin();
    const tbs_dbid_t p = project(folder());
    const tbs_dbid_t top = stream(p, "integration");
    const tbs_dbid_t child = stream(top, "dev");
    const tbs_dbid_t grand = stream(child);
    const tbs_dbid_t tmpl = make(QIB_MTYPE_JOV_STREAM);
    // The record goes in with flag 0 and the template still reads back with flag 1, so the mark
    // comes from the call used and not from the record.
    qib_jov_stream_info_t ti{const_cast<char*>("template"), p, 0, 0};
    ASSERT_EQ(db_jov_stream_template_set_info(q.h, tmpl, &ti), DB_OK);

    for (const placed& c : {placed{"integration", top, p, QIB_MTYPE_JOV_PROJECT, 0},
                            placed{"dev", child, top, QIB_MTYPE_JOV_STREAM, 0},
                            placed{nullptr, grand, child, QIB_MTYPE_JOV_STREAM, 0},
                            placed{"template", tmpl, p, QIB_MTYPE_JOV_PROJECT, 1}}) {
        // The flag starts at 9 so that an unwritten field matches neither 0 nor 1. Parent and kind
        // start at 0, which no case expects.
        qib_jov_stream_info_t i{nullptr, 0, 0, 9};
        ASSERT_EQ(db_jov_stream_get_info(q.h, c.stream, &i), DB_OK);
        EXPECT_EQ(i.dbid, c.parent) << c.stream;
        EXPECT_EQ(i.mtype, c.mtype) << c.stream;
        EXPECT_EQ(i.flag, c.templ) << c.stream;
        if (c.what == nullptr) {
            EXPECT_EQ(i.name, nullptr);
        } else {
            ASSERT_NE(i.name, nullptr);
            EXPECT_STREQ(i.name, c.what);
        }
        // The name belongs to the caller after a get and has to be given back through the free
        // call. That call also sets the pointer to null, and it accepts a record without a name,
        // as the third case shows.
        EXPECT_EQ(db_jov_stream_free_info(&i), DB_OK);
        EXPECT_EQ(i.name, nullptr);
        tbs_dbid_t proj = 0;
        // The project is found from any depth: the grandchild leads over `child` and `top` to P.
        // The template gives P as well.
        EXPECT_EQ(db_jov_stream_get_project(q.h, c.stream, &proj), DB_OK);
        EXPECT_EQ(proj, p) << c.stream;
    }

    // Parent 0 and no name change nothing; a second parent stream does not
    // take a stream that has one; a new name replaces the old.
    const tbs_dbid_t other = stream(p);
    // Both sets answer DB_OK although nothing is done. In the second, `child` already has a parent
    // stream, `top`, and naming `other` does not move it; reading back `top` further down proves
    // it.
    for (qib_jov_stream_info_t i :
         {qib_jov_stream_info_t{nullptr, 0, 0, 0}, qib_jov_stream_info_t{nullptr, other, 0, 0}}) {
        ASSERT_EQ(db_jov_stream_set_info(q.h, child, &i), DB_OK);
    }
    // Parent 0 means that only the name is set, so a stream can be renamed by a caller who does
    // not know where it sits.
    qib_jov_stream_info_t renamed{const_cast<char*>("dev2"), 0, 0, 0};
    ASSERT_EQ(db_jov_stream_set_info(q.h, child, &renamed), DB_OK);
    qib_jov_stream_info_t got{};
    ASSERT_EQ(db_jov_stream_get_info(q.h, child, &got), DB_OK);
    EXPECT_EQ(got.dbid, top);
    EXPECT_STREQ(got.name, "dev2");
    db_jov_stream_free_info(&got);

    // A top-level stream given a parent stream becomes its child and stays
    // among the project's streams.
    qib_jov_stream_info_t under{nullptr, top, 0, 0};
    ASSERT_EQ(db_jov_stream_set_info(q.h, other, &under), DB_OK);
    // `got` can be reused without a leak since its name was freed just before. It needs no free
    // after this read either, because `other` was made without a name and was given none.
    ASSERT_EQ(db_jov_stream_get_info(q.h, other, &got), DB_OK);
    EXPECT_EQ(got.dbid, top);
    EXPECT_EQ(got.mtype, QIB_MTYPE_JOV_STREAM);
    // `other` is now in two lists at once, the project's and that of `top`. Code that counts a
    // project's streams from both the flat list and the tree would meet it twice.
    EXPECT_EQ(all(5, OWNED(db_jov_project_get_child_streams, p)), (V{top, other}));
    EXPECT_EQ(all(5, OWNED(db_jov_stream_get_child_streams, top)), (V{child, other}));
    EXPECT_EQ(all(5, OWNED(db_jov_project_get_stream_templates, p)), V{tmpl});
    // In order of making, with the template skipped although it was made between `grand` and
    // `other`.
    EXPECT_EQ(all(2, WHOLE(db_jov_stream_get_all_streams)), (V{top, child, grand, other}));
    commit();
    q.check();
}

// Shows when a parent below the stream itself matters. It is refused for a stream without a parent
// stream, where it would be a real move, and has no effect for one that already has a parent
// stream.
TEST_P(Jov80, AStreamMoveBelowItselfIsRefusedWithNothingWritten) {
    begin();
    const tbs_dbid_t p = project(folder());
    const tbs_dbid_t root = make(QIB_MTYPE_JOV_STREAM);
    // Loose: in no list yet, so a parent below it is the only way in.
    const tbs_dbid_t a = stream(p), b = stream(a);
    // A is top-level, so naming a stream as its parent would really move it. The targets are A
    // itself and its child B, both of which would close a ring.
    for (tbs_dbid_t below : {a, b}) {
        qib_jov_stream_info_t i{const_cast<char*>("x"), below, 0, 0};
        EXPECT_EQ(db_jov_stream_set_info(q.h, a, &i), DB_REFUSED) << below;
    }
    qib_jov_stream_info_t got{};
    ASSERT_EQ(db_jov_stream_get_info(q.h, a, &got), DB_OK);
    EXPECT_EQ(got.dbid, p);
    // The refused calls also carried the name "x". That it was not stored shows that the check for
    // a ring comes before the first write, not between the name and the move.
    EXPECT_EQ(got.name, nullptr);
    EXPECT_EQ(all(5, OWNED(db_jov_stream_get_child_streams, a)), V{b});
    EXPECT_EQ(all(5, OWNED(db_jov_stream_get_child_streams, b)), V{});
    // A stream that has a parent stream keeps it whatever the parent named,
    // one below it too: no move, so the call stores the name and answers 0.
    const tbs_dbid_t c = stream(b);
    // B already hangs below A, and C is below B. The same kind of ring as above is named here, yet
    // the answer is DB_OK and the name is stored, because the parent is not used at all.
    qib_jov_stream_info_t keep{const_cast<char*>("kept"), c, 0, 0};
    ASSERT_EQ(db_jov_stream_set_info(q.h, b, &keep), DB_OK);
    ASSERT_EQ(db_jov_stream_get_info(q.h, b, &got), DB_OK);
    EXPECT_EQ(got.dbid, a);
    EXPECT_STREQ(got.name, "kept");
    db_jov_stream_free_info(&got);
    // A parent that is neither a stream nor a project: reported, not written.
    qib_jov_stream_info_t bad{const_cast<char*>("y"), make(QIB_MTYPE_FILE_ELEM), 0, 0};
    // The commit keeps the tree built so far apart from the failing call, so the abort that
    // follows throws away only what that call may have done.
    commit();
    begin();
    EXPECT_THAT(fails([&] { return db_jov_stream_set_info(q.h, root, &bad); }),
                HasSubstr("not found"));
    db_abort_trans(q.h);
    q.check();
}

// The project holds R{A{A1, A2}, B} and a second top-level stream with a child. After the plain
// order of the walks come the cases in which a stream or folder disappears while a walk is
// standing at it.
TEST_P(Jov80, StreamWalksInPostOrderAndTheProjectWalk) {
    begin();
    const tbs_dbid_t p = project(folder());
    const tbs_dbid_t r = stream(p);
    const tbs_dbid_t a = stream(r), a1 = stream(a), a2 = stream(a), b = stream(r);
    const tbs_dbid_t second = stream(p), second_child = stream(second);
    (void)second_child;
    for (int batch : {1, 2, 3, 10}) {
        // Post-order, with R itself left out: A1 and A2 before their parent A, then B. The project
        // walk below differs in that it gives the top stream R first and only then the same four.
        EXPECT_EQ(all(batch, OWNED(db_jov_stream_get_child_streams_rec, r)), (V{a1, a2, a, b}))
            << batch;
        // Only the first stream of the project and what lies below it.
        EXPECT_EQ(all(batch, OWNED(db_jov_project_get_child_streams_rec, p)), (V{r, a1, a2, a, b}))
            << batch;
    }
    EXPECT_EQ(all(2, OWNED(db_jov_stream_get_child_streams_rec, b)), V{});
    // A project without streams is not an error: the walk gives an empty result, as it does for a
    // stream without children.
    EXPECT_EQ(all(2, OWNED(db_jov_project_get_child_streams_rec, project(folder()))), V{});

    // A batch below 1 lists nothing and keeps the scan, in the walks too.
    for (const scan_fn& next : {scan_fn(OWNED(db_jov_project_get_child_streams_rec, p)),
                                scan_fn(OWNED(db_jov_stream_get_child_streams_rec, r)),
                                scan_fn(OWNED(db_jov_stream_get_child_streams, r))}) {
        const step first = one(0, 1, next);
        ASSERT_NE(first.token, 0u);
        // An idle call must return the very token it was given. The scan is then closed by hand,
        // since it has not reached its end.
        for (int batch : {0, -1}) {
            const step idle = one(first.token, batch, next);
            EXPECT_EQ(idle.result, DB_OK);
            EXPECT_EQ(idle.got, V{});
            EXPECT_EQ(idle.token, first.token);
        }
        std::uint32_t t = first.token;
        EXPECT_EQ(db_cursor_close(q.h, &t), DB_OK);
    }
    // A walk whose position stream is gone answers 8 and ends.
    const auto walk = OWNED(db_jov_stream_get_child_streams_rec, r);
    const step first = one(0, 1, walk);
    ASSERT_EQ(first.got, V{a1});
    // After A1 and A2 the walk stands at their parent A, which it has not handed out yet. Deleting
    // A takes that position away, and the walk cannot tell where to go on. In contrast to a flat
    // listing it gives back token 0, so there is nothing left to close.
    const step next = one(first.token, 1, walk);
    ASSERT_EQ(next.got, V{a2});
    ASSERT_EQ(db_obj_delete(q.h, a), DB_OK);
    const step gone = one(next.token, 1, walk);
    EXPECT_EQ(gone.result, DB_NO_SUCH_DBID);
    EXPECT_EQ(gone.got, V{});
    EXPECT_EQ(gone.token, 0u);

    // A walk standing at a stream whose parent is deleted: that stream has
    // left the tree below the root, so the walk ends with 8, the stream and
    // the activity walk alike.  R2{C{C1, C2}}, C1 with an activity.
    const tbs_dbid_t r2 = stream(p);
    const tbs_dbid_t c = stream(r2), c1 = stream(c), c2 = stream(c);
    const tbs_dbid_t act = make(QIB_MTYPE_JOV_ACTIVITY);
    const qib_jov_activity_info_t to_c1{nullptr, c1, 0, 0};
    ASSERT_EQ(db_jov_activity_set_info(q.h, act, &to_c1), DB_OK);
    const auto below_r2 = OWNED(db_jov_stream_get_child_streams_rec, r2);
    const auto acts_r2 = OWNED(db_jov_stream_get_child_activities_rec, r2);
    // After C1 the stream walk stands at C2, and after its only activity the activity walk is
    // still in C1. Neither C1 nor C2 is deleted below, only their parent C, so checking that the
    // position still exists is not enough.
    const step at_c2 = one(0, 1, below_r2);
    ASSERT_EQ(at_c2.got, V{c1});
    const step in_c1 = one(0, 1, acts_r2);
    ASSERT_EQ(in_c1.got, V{act});
    ASSERT_EQ(db_obj_delete(q.h, c), DB_OK);
    expect_ended(DB_NO_SUCH_DBID, {{at_c2.token, below_r2}, {in_c1.token, acts_r2}});
    (void)c2;
    // A listing of a node without children whose node is then deleted: 8
    // for a stream, 0 for a folder, the scan ended either way.
    const tbs_dbid_t lone = stream(p), lone_folder = folder();
    // Two activities and two projects, so that after a batch of one there is another entry to come
    // and both scans are still open when their node is deleted.
    for (int i = 0; i < 2; ++i) {
        const tbs_dbid_t x = make(QIB_MTYPE_JOV_ACTIVITY);
        const qib_jov_activity_info_t to_lone{nullptr, lone, 0, 0};
        ASSERT_EQ(db_jov_activity_set_info(q.h, x, &to_lone), DB_OK);
        project(lone_folder);
    }
    const auto lone_acts = OWNED(db_jov_stream_get_child_activities_rec, lone);
    const auto lone_projects = OWNED(db_jov_folder_get_child_projects_rec, lone_folder);
    const step in_lone = one(0, 1, lone_acts), in_lone_folder = one(0, 1, lone_projects);
    ASSERT_NE(in_lone.token, 0u);
    ASSERT_NE(in_lone_folder.token, 0u);
    ASSERT_EQ(db_obj_delete(q.h, lone), DB_OK);
    ASSERT_EQ(db_obj_delete(q.h, lone_folder), DB_OK);
    expect_ended(DB_NO_SUCH_DBID, {{in_lone.token, lone_acts}});
    expect_ended(DB_OK, {{in_lone_folder.token, lone_projects}});

    // The project walk whose first stream is deleted while it stands below
    // it: 8 and the scan ended, whether the project has a stream left, which
    // is now its first, or none.
    for (bool second_stream : {false, true}) {
        SCOPED_TRACE(second_stream ? "another stream left" : "no stream left");
        const tbs_dbid_t pp = project(folder());
        const tbs_dbid_t i = stream(pp);
        // With two children the walk has three entries: the first stream and these two. A batch of
        // two therefore stops below the first stream with one entry left, which keeps the token
        // from being 0.
        stream(i);
        stream(i);
        if (second_stream) stream(pp);
        const auto pwalk = OWNED(db_jov_project_get_child_streams_rec, pp);
        const step at = one(0, 2, pwalk);
        ASSERT_EQ(at.got.size(), 2u);
        ASSERT_NE(at.token, 0u);
        ASSERT_EQ(db_obj_delete(q.h, i), DB_OK);
        // When another stream is left, it has become the project's first one. The walk must not
        // carry on with that stream as if it had been its root, so the answer is the same in both
        // rounds.
        const step lost = one(at.token, 2, pwalk);
        EXPECT_EQ(lost.result, DB_NO_SUCH_DBID);
        EXPECT_EQ(lost.got, V{});
        EXPECT_EQ(lost.token, 0u);
    }
    commit();
}

// The walks of the folders or streams below a node hand back token 0 with
// the batch that completes them, also when it is full; a folder walk whose
// position folder is gone ends with 0, a stream walk with 8.
TEST_P(Jov80, WalksEndWithTheirLastBatch) {
    begin();
    const tbs_dbid_t p = project(folder());
    const tbs_dbid_t r = stream(p);
    const tbs_dbid_t a = stream(r), a1 = stream(a), a2 = stream(a), b = stream(r);
    const tbs_dbid_t f = folder(), fa = folder(f), fa1 = folder(fa), fb = folder(f);
    struct last_batch {
        const char* name;
        scan_fn next;
        int batch;
        // The expected batches in order, the last of which must come with token 0. An empty list
        // stands for a walk without entries, which still takes one call.
        std::vector<V> batches;
    };
    // In "streams by two" the second batch {a, b} is full and is still the last. The whole,
    // project and folder cases ask for exactly as many entries as there are, so a walk that ended
    // only on a short batch would fail them.
    const last_batch cases[] = {
        {"streams by two", OWNED(db_jov_stream_get_child_streams_rec, r), 2, {{a1, a2}, {a, b}}},
        {"streams whole", OWNED(db_jov_stream_get_child_streams_rec, r), 4, {{a1, a2, a, b}}},
        {"project", OWNED(db_jov_project_get_child_streams_rec, p), 5, {{r, a1, a2, a, b}}},
        {"project by one", OWNED(db_jov_project_get_child_streams_rec, project(folder())), 1, {}},
        {"folders", OWNED(db_jov_folder_get_child_folders_rec, f), 3, {{fa1, fa, fb}}},
        {"folders by one", OWNED(db_jov_folder_get_child_folders_rec, f), 1, {{fa1}, {fa}, {fb}}},
    };
    for (const last_batch& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t token = 0;
        // The `i == 0` part makes the one call that an empty case needs. For "folders by one" the
        // loop runs three times, with an open token after the first two batches and 0 after the
        // third.
        for (std::size_t i = 0; i < c.batches.size() || i == 0; ++i) {
            const step got = one(token, c.batch, c.next);
            EXPECT_EQ(got.result, DB_OK);
            EXPECT_EQ(got.got, i < c.batches.size() ? c.batches[i] : V{});
            const bool last = i + 1 >= c.batches.size();
            EXPECT_EQ(got.token == 0, last) << "batch " << i;
            token = got.token;
            // Going on with token 0 would start the walk again from the beginning and hide an
            // early end behind repeated entries.
            if (token == 0) break;
        }
        // After a walk that ended as expected the token is 0, so this also shows that closing a
        // finished scan is answered with DB_OK.
        EXPECT_EQ(db_cursor_close(q.h, &token), DB_OK);
    }
    // A single top-level stream without children: itself, token 0.
    const tbs_dbid_t lone_project = project(folder());
    const tbs_dbid_t lone = stream(lone_project);
    const step only = one(0, 1, OWNED(db_jov_project_get_child_streams_rec, lone_project));
    EXPECT_EQ(only.got, V{lone});
    EXPECT_EQ(only.token, 0u);

    // Folder walks standing at a folder that is then deleted: 0, nothing,
    // token 0.  F{A{A1 holding two projects}, B}.
    const tbs_dbid_t pa1 = project(fa1);
    project(fa1);
    const auto folders = OWNED(db_jov_folder_get_child_folders_rec, f);
    const auto projects = OWNED(db_jov_folder_get_child_projects_rec, f);
    const step at_a = one(0, 1, folders);
    ASSERT_EQ(at_a.got, V{fa1});
    const step in_a1 = one(0, 1, projects);
    ASSERT_EQ(in_a1.got, V{pa1});
    ASSERT_EQ(db_obj_delete(q.h, fa1), DB_OK);
    ASSERT_EQ(db_obj_delete(q.h, fa), DB_OK);
    // Both positions are gone and the answer is still DB_OK with nothing listed. To the caller
    // this looks like a normal end, where a stream walk would have reported 8.
    expect_ended(DB_OK, {{at_a.token, folders}, {in_a1.token, projects}});
    commit();
    q.check();
}

// Five streams, each with one kind of content or none, show which content each question counts.
// The listings of activities, timelines and views are tested on the same data.
TEST_P(Jov80, WhatAStreamHolds) {
    begin();
    const tbs_dbid_t p = project(folder());
    const tbs_dbid_t with_act = stream(p), with_child = stream(p), with_base = stream(p),
                     with_other = stream(p), empty = stream(p);
    stream(with_child);
    const tbs_dbid_t act1 = make(QIB_MTYPE_JOV_ACTIVITY, "a1"),
                     act2 = make(QIB_MTYPE_JOV_ACTIVITY, "a2");
    const tbs_dbid_t base = make(QIB_MTYPE_JOV_BASELINE);
    const tbs_dbid_t tl_base = make(QIB_MTYPE_JOV_TIMELINE),
                     tl_other = make(QIB_MTYPE_JOV_TIMELINE);
    // The setup calls the db__ functions directly, inside one update call. That gives control over
    // the timeline entries whose middle number decides the answer about baselines.
    ASSERT_EQ(q.call(db::call_kind::update,
                     [&](auto) {
                         for (tbs_dbid_t a : {act1, act2}) {
                             qib_jov_activity_info_t i{nullptr, with_act, 0, 0};
                             db__jov_activity_set_info_80(q.h, a, &i);
                         }
                         std::uint32_t n = 5;
                         // The 1 makes this a write of the 5 in `n`; the listing with modcounts
                         // further down reads it back for ACT2.
                         db__jov_activity_access_cset_count_80(q.h, act2, 1, &n);
                         const qib_jov_timeline_info_t b{with_base}, o{with_other};
                         db__jov_timeline_set_info_80(q.h, tl_base, &b);
                         db__jov_timeline_set_info_80(q.h, tl_other, &o);
                         // Both timelines are given an entry with middle number 1. They differ in
                         // the second entry, which has 2 here and 3 in the next array, and only
                         // the stream with the 3 is expected to have baselines.
                         const qib_timeline_t kinds12[] = {{10, 1, act1}, {11, 2, act2}};
                         const qib_timeline_t kind3[] = {{10, 1, act1}, {12, 3, base}};
                         db__jov_timeline_set_baseline_80(q.h, tl_other, 2, kinds12);
                         db__jov_timeline_set_baseline_80(q.h, tl_base, 2, kind3);
                     }),
              DB_OK);

    struct holds {
        tbs_dbid_t stream;
        tbs_boolean_t activities, streams, baselines, any;
    };
    // `with_other` has a timeline and still answers 0 four times, so a timeline does not count as
    // a child object unless it brings a baseline. The last column is 1 exactly where one of the
    // other three is.
    for (const holds& c :
         {holds{with_act, 1, 0, 0, 1}, holds{with_child, 0, 1, 0, 1}, holds{with_base, 0, 0, 1, 1},
          holds{with_other, 0, 0, 0, 0}, holds{empty, 0, 0, 0, 0}}) {
        tbs_boolean_t got[4] = {7, 7, 7, 7};
        EXPECT_EQ(db_jov_stream_has_child_activities(q.h, c.stream, &got[0]), DB_OK);
        EXPECT_EQ(db_jov_stream_has_child_streams(q.h, c.stream, &got[1]), DB_OK);
        EXPECT_EQ(db_jov_stream_has_child_baselines(q.h, c.stream, &got[2]), DB_OK);
        EXPECT_EQ(db_jov_stream_has_child_objs(q.h, c.stream, &got[3]), DB_OK);
        EXPECT_EQ((std::vector<int>{got[0], got[1], got[2], got[3]}),
                  (std::vector<int>{c.activities, c.streams, c.baselines, c.any}))
            << c.stream;
    }
    EXPECT_EQ(all(1, OWNED(db_jov_stream_get_child_activities, with_act)), (V{act1, act2}));
    EXPECT_EQ(all(1, OWNED(db_jov_stream_get_child_timelines, with_base)), V{tl_base});

    qib_jov_activity_modcount_t mc[3] = {};
    std::uint32_t token = 0;
    int count = -1;
    // The batch of three is larger than the two activities, so one call completes the listing and
    // the token is 0. ACT1 was given no count and reads as 0.
    ASSERT_EQ(
        db_jov_stream_get_child_activities_with_modcount(q.h, with_act, &token, 3, mc, &count),
        DB_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(token, 0u);
    EXPECT_EQ(mc[0].dbid, act1);
    EXPECT_EQ(mc[0].modcount, 0u);
    EXPECT_EQ(mc[1].dbid, act2);
    EXPECT_EQ(mc[1].modcount, 5u);

    // Views: nothing for a stream without views or a dbid that is no stream.
    for (tbs_dbid_t s : {empty, tbs_dbid_t{987654}}) {
        const step v = one(0, 4, OWNED(db_jov_stream_get_views, s));
        EXPECT_EQ(v.result, DB_OK) << s;
        EXPECT_EQ(v.got, V{});
        EXPECT_EQ(v.token, 0u);
    }
    // A stream's views by ascending dbid; the batch that takes the last of
    // them ends the scan though the next view is another stream's.
    ASSERT_EQ(db_set_wk_obj(q.h, 59, make(QIB_MTYPE_USER, "activity user")), DB_OK);
    ASSERT_EQ(db_set_wk_obj(q.h, 60, make(QIB_MTYPE_USER, "stream user")), DB_OK);
    V views;
    for (std::uint8_t i = 0; i < 3; ++i) {
        tbs_uuid_t id{};
        // The first byte runs through 0x60, 0x61 and 0x62 and the rest stays zero, so the three
        // views have different ids.
        reinterpret_cast<std::uint8_t*>(&id)[0] = static_cast<std::uint8_t>(0x60 + i);
        tbs_dbid_t view = 0;
        int created = 0;
        ASSERT_EQ(db_view_create(q.h, &id, "host", "/views/v", &view, &created), DB_OK);
        // The first two views go to `with_act` and the third to `with_child`. The third is what
        // follows directly after the last wanted view, and the scan has to notice that it belongs
        // to another stream.
        ASSERT_EQ(db_jov_view_set_stream(q.h, view, i < 2 ? with_act : with_child), DB_OK);
        views.push_back(view);
    }
    const auto of_with_act = OWNED(db_jov_stream_get_views, with_act);
    const step first = one(0, 1, of_with_act);
    EXPECT_EQ(first.got, V{views[0]});
    ASSERT_NE(first.token, 0u);
    const step last = one(first.token, 1, of_with_act);
    EXPECT_EQ(last.got, V{views[1]});
    EXPECT_EQ(last.token, 0u);
    commit();
    q.check();
}

// Setting and getting use different orders for the same three dbids, which are all of one kind, so
// no type check would catch a mix-up. The set takes (act, str, tl) and the get returns (tl, act,
// str).
TEST_P(Jov80, LegacyFolderDbidsKeepTheirFields) {
    begin();
    const tbs_dbid_t p = project(folder());
    const tbs_dbid_t s = stream(p), fresh = stream(p);
    const tbs_dbid_t act = make(QIB_MTYPE_JOV_LEGACY_OBJ), str = make(QIB_MTYPE_JOV_LEGACY_OBJ),
                     tl = make(QIB_MTYPE_JOV_LEGACY_OBJ);
    ASSERT_EQ(db_jov_stream_set_legacy_info(q.h, s, act, str, tl), DB_OK);
    tbs_dbid_t got[3] = {1, 1, 1};
    ASSERT_EQ(db_jov_stream_get_legacy_info(q.h, s, &got[0], &got[1], &got[2]), DB_OK);
    EXPECT_EQ((V{got[0], got[1], got[2]}), (V{tl, act, str}));
    // Read back in get order and set again with the second, third and first.
    ASSERT_EQ(db_jov_stream_set_legacy_info(q.h, fresh, got[1], got[2], got[0]), DB_OK);
    tbs_dbid_t again[3] = {};
    ASSERT_EQ(db_jov_stream_get_legacy_info(q.h, fresh, &again[0], &again[1], &again[2]), DB_OK);
    EXPECT_EQ((V{again[0], again[1], again[2]}), (V{tl, act, str}));
    const tbs_dbid_t never = stream(p);
    // got still has the values of the earlier read, so the three zeros must have been written by
    // this call. A stream without legacy dbids is a success, not an error.
    ASSERT_EQ(db_jov_stream_get_legacy_info(q.h, never, &got[0], &got[1], &got[2]), DB_OK);
    EXPECT_EQ((V{got[0], got[1], got[2]}), (V{0, 0, 0}));
    // An input dbid that names nothing.
    EXPECT_EQ(db_jov_stream_get_legacy_info(q.h, 987654, &got[0], &got[1], &got[2]), DB_FAILED);
    commit();
    q.check();
}

TEST_P(Jov80, TemplatesNeverHoldAWholeScanOpen) {
    begin();
    const tbs_dbid_t p = project(folder());
    // Three templates are more than the batch of two, so the scan has to pass over them without
    // counting them as entries and reach the end within one call.
    for (int i = 0; i < 3; ++i) {
        const tbs_dbid_t t = make(QIB_MTYPE_JOV_STREAM);
        qib_jov_stream_info_t ti{nullptr, p, 0, 0};
        ASSERT_EQ(db_jov_stream_template_set_info(q.h, t, &ti), DB_OK);
    }
    const step s = one(0, 2, WHOLE(db_jov_stream_get_all_streams));
    EXPECT_EQ(s.result, DB_OK);
    EXPECT_EQ(s.got, V{});
    EXPECT_EQ(s.token, 0u);
    // A full batch followed by templates only is the last one, for streams
    // and projects alike.
    const tbs_dbid_t f = folder();
    const tbs_dbid_t lone = stream(p), pj = project(f);
    const tbs_dbid_t st = make(QIB_MTYPE_JOV_STREAM), pt = make(QIB_MTYPE_JOV_PROJECT);
    qib_jov_stream_info_t sti{nullptr, p, 0, 0};
    ASSERT_EQ(db_jov_stream_template_set_info(q.h, st, &sti), DB_OK);
    const qib_jov_project_info_t pti{f, 0, 0};
    ASSERT_EQ(db_jov_project_template_set_info(q.h, pt, &pti), DB_OK);
    // In order of making there are three templates, the stream, and one more template. The scan
    // skips the first three, fills its batch with `lone`, and must then see that only a template
    // follows in order to return token 0.
    const step streams = one(0, 1, WHOLE(db_jov_stream_get_all_streams));
    EXPECT_EQ(streams.got, V{lone});
    EXPECT_EQ(streams.token, 0u);
    // The same with two entries: P and PJ fill the batch, and only the template PT comes after
    // them.
    const step projects = one(0, 2, WHOLE(db_jov_project_get_all_projects));
    EXPECT_EQ(projects.got, (V{p, pj}));
    EXPECT_EQ(projects.token, 0u);
    commit();
}

// ---- Jov activities -------------------------------------------------------------------------

TEST_P(Jov80, ActivityRecordsMoveBetweenStreamsAndKeepTheirFields) {
    begin();
    const tbs_dbid_t p = project(folder());
    const tbs_dbid_t s1 = stream(p), s2 = stream(s1);
    const tbs_dbid_t state = make(QIB_MTYPE_FILE_ELEM);
    const tbs_dbid_t a = make(QIB_MTYPE_JOV_ACTIVITY), b = make(QIB_MTYPE_JOV_ACTIVITY);
    qib_jov_activity_info_t in{const_cast<char*>("fix it"), s1, 3, state};
    ASSERT_EQ(db_jov_activity_set_info(q.h, a, &in), DB_OK);
    qib_jov_activity_info_t bin{nullptr, s2, 0, 0};
    // B joins S2 before A does. The listing of S2 is therefore {b, a}, while the whole listing
    // keeps the order of making, {a, b}.
    ASSERT_EQ(db_jov_activity_set_info(q.h, b, &bin), DB_OK);
    // Null and zero fields keep what is stored; a stream moves it.
    qib_jov_activity_info_t move{nullptr, s2, 0, 0};
    // Only the stream is given. The name "fix it", the value 3 and the state dbid must survive,
    // which also means that a set with null or zero cannot clear these fields.
    ASSERT_EQ(db_jov_activity_set_info(q.h, a, &move), DB_OK);
    qib_jov_activity_info_t got{};
    ASSERT_EQ(db_jov_activity_get_info(q.h, a, &got), DB_OK);
    ASSERT_NE(got.name, nullptr);
    EXPECT_STREQ(got.name, "fix it");
    EXPECT_EQ(got.dbid1, s2);
    EXPECT_EQ(got.value, 3u);
    EXPECT_EQ(got.dbid2, state);
    EXPECT_EQ(db_jov_activity_free_info(&got), DB_OK);
    EXPECT_EQ(got.name, nullptr);

    EXPECT_EQ(all(5, OWNED(db_jov_stream_get_child_activities, s1)), V{});
    EXPECT_EQ(all(5, OWNED(db_jov_stream_get_child_activities, s2)), (V{b, a}));
    // S1 itself holds nothing any more. Both activities are found through its child S2, so the
    // walk goes on past a starting stream that has no activities.
    EXPECT_EQ(all(1, OWNED(db_jov_stream_get_child_activities_rec, s1)), (V{b, a}));
    EXPECT_EQ(all(1, WHOLE(db_jov_activity_get_all_activities)), (V{a, b}));
    // S1 is above S2 and still answers 0: the question is about the stream that holds the activity
    // directly, not about any stream above it.
    for (auto [st, want] : {std::pair{s2, 1}, std::pair{s1, 0}}) {
        tbs_boolean_t is = 7;
        EXPECT_EQ(db_jov_activity_is_parent_stream(q.h, st, a, &is), DB_OK);
        EXPECT_EQ(is, want) << st;
    }
    // An activity without a view is answered with DB_OK and 0. The 99 put in beforehand shows that
    // the 0 was written.
    tbs_dbid_t view = 99;
    EXPECT_EQ(db_jov_activity_get_view(q.h, a, &view), DB_OK);
    EXPECT_EQ(view, 0u);
    commit();
    q.check();
}

// The count may stay or rise, and the attempts to lower it are refused. An increment at the top
// value would come round to 0, so it falls under the same rule.
TEST_P(Jov80, TheChangeSetCountNeverGoesDown) {
    begin();
    const tbs_dbid_t a = make(QIB_MTYPE_JOV_ACTIVITY);
    const qib_jov_activity_info_t in{nullptr, stream(project(folder())), 0, 0};
    ASSERT_EQ(db_jov_activity_set_info(q.h, a, &in), DB_OK);
    ASSERT_EQ(db_jov_activity_cset_set_count(q.h, a, 5), DB_OK);
    // Setting the stored value again is allowed; only a smaller one is refused. The increment then
    // returns the new count, 6, and not the one before it.
    ASSERT_EQ(db_jov_activity_cset_set_count(q.h, a, 5), DB_OK);
    std::uint32_t n = 0;
    ASSERT_EQ(db_jov_activity_increment_cset_count(q.h, a, &n), DB_OK);
    EXPECT_EQ(n, 6u);
    // The count of 6 has to be committed before the refusals, because each of those ends in an
    // abort.
    commit();
    // Below the stored count, and the wrap of an increment past the top.
    const std::function<int()> downs[] = {
        [&] { return db_jov_activity_cset_set_count(q.h, a, 5); },
        [&] {
            // Raising the count to the highest value must succeed first. The -1 keeps a failure of
            // this set from passing for the refusal that is expected of the increment.
            if (db_jov_activity_cset_set_count(q.h, a, 0xffffffffu) != DB_OK) return -1;
            n = 0;
            return db_jov_activity_increment_cset_count(q.h, a, &n);
        },
    };
    for (const auto& down : downs) {
        begin();
        EXPECT_THAT(fails(down), HasSubstr("Invalid RPC"));
        db_abort_trans(q.h);
    }
    // n was set to 0 just before the increment, so a refused increment leaves the caller's
    // variable alone.
    EXPECT_EQ(n, 0u);
    begin();
    qib_jov_activity_info_t got{};
    ASSERT_EQ(db_jov_activity_get_info(q.h, a, &got), DB_OK);
    // The stored count is still 6: the abort took back the raise to 0xffffffff as well. The
    // activity's `value` field is where this count is read.
    EXPECT_EQ(got.value, 6u);
    db_jov_activity_free_info(&got);
    commit();
    q.check();
}

TEST_P(Jov80, ChangeSetsAreStoredReadBackAndFreed) {
    begin();
    const tbs_dbid_t a = make(QIB_MTYPE_JOV_ACTIVITY), v = make(QIB_MTYPE_VERSION);
    tbs_boolean_t has = 7;
    ASSERT_EQ(db_jov_activity_has_changeset(q.h, a, &has), DB_OK);
    EXPECT_EQ(has, 0);
    const qib_jov_activity_cset_t set[] = {{100, 1, v}, {200, 2, a}, {300, 3, v}};
    ASSERT_EQ(db_jov_activity_set_changeset(q.h, a, 3, set), DB_OK);
    // Reading back in a new transaction shows that the entries were stored and not only kept for
    // the one that wrote them.
    commit();
    begin();
    std::uint32_t n = 0;
    qib_jov_activity_cset_t* got = nullptr;
    ASSERT_EQ(db_jov_activity_get_changeset(q.h, a, &n, &got), DB_OK);
    ASSERT_EQ(n, 3u);
    ASSERT_NE(got, nullptr);
    // The whole array is compared byte by byte, so order and all fields count. The returned array
    // is freed together with its count, and not with a plain delete or free.
    EXPECT_EQ(std::memcmp(got, set, sizeof set), 0);
    EXPECT_EQ(db_jov_activity_free_changeset(n, got), DB_OK);
    ASSERT_EQ(db_jov_activity_has_changeset(q.h, a, &has), DB_OK);
    EXPECT_EQ(has, 1);
    // Storing zero entries removes the change set, after which the activity answers as if it had
    // had none. The null pointer is fine as there is nothing to read.
    ASSERT_EQ(db_jov_activity_set_changeset(q.h, a, 0, nullptr), DB_OK);
    ASSERT_EQ(db_jov_activity_has_changeset(q.h, a, &has), DB_OK);
    EXPECT_EQ(has, 0);
    commit();
    // A count no array can have, or the first whose bytes no int holds, is
    // refused before anything is read.
    for (std::uint32_t n : {0x80000000u, static_cast<std::uint32_t>(INT_MAX / 12 + 1)}) {
        begin();
        EXPECT_THAT(fails([&] { return db_jov_activity_set_changeset(q.h, a, n, set); }),
                    HasSubstr("Invalid RPC"))
            << n;
        db_abort_trans(q.h);
    }
    q.check();
}

// ---- Schema 54 ------------------------------------------------------------------------------

class Jov54 : public Jov {};

// The calls on this schema must be turned away before they look at their arguments. E exists but
// is a file element, so a call that went on would fail in another way or succeed, and the message
// would differ.
TEST_P(Jov54, EveryCallButFreeInfoIsRefused) {
    begin();
    const tbs_dbid_t e = make(QIB_MTYPE_FILE_ELEM);
    commit();
    tbs_dbid_t out[4] = {};
    tbs_boolean_t b = 0;
    std::uint32_t token = 0;
    int n = 0;
    qib_jov_folder_info_t fi{e};
    qib_jov_project_info_t pi{e, 0, 0};
    qib_jov_stream_info_t si{nullptr, e, 0, 0};
    qib_jov_activity_modcount_t mc[4] = {};
    qib_jov_activity_info_t ai{nullptr, 0, 0, 0};
    std::uint32_t cnt = 0;
    qib_jov_activity_cset_t* cs = nullptr;
    qib_jov_baseline_info_t bi{};
    qib_jov_timeline_info_t tli{};
    qib_jov_baseline_cset_list_t* bl_cs = nullptr;
    qib_baseline_t* comp_bl = nullptr;
    qib_timeline_t* tl_bl = nullptr;
    // A new call on jov objects that needs the newer schema belongs in this table as well; a free
    // call belongs in the group after the loop.
    const std::function<int()> calls[] = {
        [&] { return db_jov_folder_get_info(q.h, e, &fi); },
        [&] { return db_jov_folder_set_info(q.h, e, &fi); },
        [&] { return db_jov_folder_is_ancestor(q.h, e, e, &b); },
        [&] { return db_jov_folder_has_child_objs(q.h, e, &b); },
        [&] { return db_jov_folder_get_all_folders(q.h, &token, 4, out, &n); },
        [&] { return db_jov_folder_get_child_folders(q.h, e, &token, 4, out, &n); },
        [&] { return db_jov_folder_get_child_folders_rec(q.h, e, &token, 4, out, &n); },
        [&] { return db_jov_folder_get_project_templates(q.h, e, &token, 4, out, &n); },
        [&] { return db_jov_folder_get_child_projects(q.h, e, &token, 4, out, &n); },
        [&] { return db_jov_folder_get_child_projects_rec(q.h, e, &token, 4, out, &n); },
        [&] { return db_jov_project_get_info(q.h, e, &pi); },
        [&] { return db_jov_project_set_info(q.h, e, &pi); },
        [&] { return db_jov_project_get_all_projects(q.h, &token, 4, out, &n); },
        [&] { return db_jov_project_template_set_info(q.h, e, &pi); },
        [&] { return db_jov_project_get_stream_templates(q.h, e, &token, 4, out, &n); },
        [&] { return db_jov_project_get_child_streams(q.h, e, &token, 4, out, &n); },
        [&] { return db_jov_project_get_child_streams_rec(q.h, e, &token, 4, out, &n); },
        [&] { return db_jov_stream_set_info(q.h, e, &si); },
        [&] { return db_jov_stream_get_info(q.h, e, &si); },
        [&] { return db_jov_stream_template_set_info(q.h, e, &si); },
        [&] { return db_jov_stream_get_all_streams(q.h, &token, 4, out, &n); },
        [&] { return db_jov_stream_get_child_streams(q.h, e, &token, 4, out, &n); },
        [&] { return db_jov_stream_get_child_activities(q.h, e, &token, 4, out, &n); },
        [&] { return db_jov_stream_get_child_activities_with_modcount(q.h, e, &token, 4, mc, &n); },
        [&] { return db_jov_stream_get_child_timelines(q.h, e, &token, 4, out, &n); },
        [&] { return db_jov_stream_get_child_streams_rec(q.h, e, &token, 4, out, &n); },
        [&] { return db_jov_stream_has_child_activities(q.h, e, &b); },
        [&] { return db_jov_stream_has_child_streams(q.h, e, &b); },
        [&] { return db_jov_stream_has_child_baselines(q.h, e, &b); },
        [&] { return db_jov_stream_has_child_objs(q.h, e, &b); },
        [&] { return db_jov_stream_get_project(q.h, e, &out[0]); },
        [&] { return db_jov_stream_get_views(q.h, e, &token, 4, out, &n); },
        [&] { return db_jov_stream_set_legacy_info(q.h, e, 0, 0, 0); },
        [&] { return db_jov_stream_get_legacy_info(q.h, e, &out[0], &out[1], &out[2]); },
        [&] { return db_jov_activity_get_info(q.h, e, &ai); },
        [&] { return db_jov_activity_set_info(q.h, e, &ai); },
        [&] { return db_jov_activity_cset_set_count(q.h, e, 1); },
        [&] { return db_jov_activity_increment_cset_count(q.h, e, &cnt); },
        [&] { return db_jov_activity_set_changeset(q.h, e, 0, nullptr); },
        [&] { return db_jov_activity_get_changeset(q.h, e, &cnt, &cs); },
        [&] { return db_jov_activity_get_all_activities(q.h, &token, 4, out, &n); },
        [&] { return db_jov_stream_get_child_activities_rec(q.h, e, &token, 4, out, &n); },
        [&] { return db_jov_activity_is_parent_stream(q.h, e, e, &b); },
        [&] { return db_jov_activity_has_changeset(q.h, e, &b); },
        [&] { return db_jov_activity_get_view(q.h, e, &out[0]); },
        [&] { return db_jov_baseline_set_info(q.h, e, &bi); },
        [&] { return db_jov_baseline_get_info(q.h, e, &bi); },
        [&] { return db_jov_baseline_set_changeset(q.h, e, 0, nullptr); },
        [&] { return db_jov_baseline_get_changeset(q.h, e, &cnt, &bl_cs); },
        [&] { return db_jov_component_set_baseline(q.h, e, 0, nullptr); },
        [&] { return db_jov_component_get_baseline(q.h, e, &cnt, &comp_bl); },
        [&] { return db_jov_timeline_set_info(q.h, e, &tli); },
        [&] { return db_jov_timeline_get_info(q.h, e, &tli); },
        [&] { return db_jov_timeline_set_baseline(q.h, e, 0, nullptr); },
        [&] { return db_jov_timeline_get_baseline(q.h, e, &cnt, &tl_bl); },
    };
    int i = 0;
    for (const auto& c : calls) {
        begin();
        // One token serves the listings, so it is cleared to let each of them begin a new scan.
        // The abort at the end of the round closes the transaction that the refused call was made
        // in.
        token = 0;
        EXPECT_THAT(fails(c), HasSubstr("Invalid RPC sent for current schema")) << "call " << i++;
        db_abort_trans(q.h);
    }
    // The free calls work only on the caller's memory and take no handle, so the schema has no say
    // in them. They are given records without a name and null arrays with count 0.
    qib_jov_stream_info_t nothing{nullptr, 0, 0, 0};
    EXPECT_EQ(db_jov_stream_free_info(&nothing), DB_OK);
    EXPECT_EQ(db_jov_activity_free_info(&ai), DB_OK);
    EXPECT_EQ(db_jov_activity_free_changeset(0, nullptr), DB_OK);
    EXPECT_EQ(db_jov_baseline_free_info(&bi), DB_OK);
    EXPECT_EQ(db_jov_baseline_free_changeset(0, nullptr), DB_OK);
    EXPECT_EQ(db_jov_component_free_baseline(0, nullptr), DB_OK);
    EXPECT_EQ(db_jov_timeline_free_baseline(0, nullptr), DB_OK);
    q.check();
}

// A null record or out pointer, of the records, the questions and the
// listings alike, is refused (message 87, result 1) and the process goes on;
// the listings are given a tree that has entries to write.
TEST_P(Jov80, NullRecordsAndOutsAreRefused) {
    begin();
    const tbs_dbid_t f = folder(), sub = folder(f), p = project(f), s = stream(p), c = stream(s);
    const tbs_dbid_t a = make(QIB_MTYPE_JOV_ACTIVITY);
    commit();
    std::uint32_t token = 0, n = 0;
    int count = 0;
    tbs_dbid_t out[4];
    qib_jov_activity_cset_t* cs = nullptr;
    const std::function<int()> calls[] = {
        [&] { return db_jov_folder_get_info(q.h, f, nullptr); },
        [&] { return db_jov_folder_set_info(q.h, f, nullptr); },
        [&] { return db_jov_folder_is_ancestor(q.h, f, f, nullptr); },
        [&] { return db_jov_folder_has_child_objs(q.h, f, nullptr); },
        [&] { return db_jov_project_get_info(q.h, p, nullptr); },
        [&] { return db_jov_project_set_info(q.h, p, nullptr); },
        [&] { return db_jov_project_template_set_info(q.h, p, nullptr); },
        [&] { return db_jov_stream_get_info(q.h, s, nullptr); },
        [&] { return db_jov_stream_set_info(q.h, s, nullptr); },
        [&] { return db_jov_stream_template_set_info(q.h, s, nullptr); },
        [&] { return db_jov_stream_get_legacy_info(q.h, s, out, out, nullptr); },
        [&] { return db_jov_stream_get_project(q.h, s, nullptr); },
        [&] { return db_jov_stream_has_child_objs(q.h, s, nullptr); },
        [&] { return db_jov_stream_has_child_activities(q.h, s, nullptr); },
        [&] { return db_jov_activity_get_info(q.h, a, nullptr); },
        [&] { return db_jov_activity_set_info(q.h, a, nullptr); },
        [&] { return db_jov_activity_increment_cset_count(q.h, a, nullptr); },
        [&] { return db_jov_activity_get_changeset(q.h, a, nullptr, &cs); },
        [&] { return db_jov_activity_get_changeset(q.h, a, &n, nullptr); },
        [&] { return db_jov_activity_is_parent_stream(q.h, s, a, nullptr); },
        [&] { return db_jov_activity_has_changeset(q.h, a, nullptr); },
        [&] { return db_jov_activity_get_view(q.h, a, nullptr); },
        [&] { return db_jov_folder_get_all_folders(q.h, &token, 4, nullptr, &count); },
        [&] { return db_jov_project_get_all_projects(q.h, &token, 4, nullptr, &count); },
        [&] { return db_jov_stream_get_all_streams(q.h, &token, 4, nullptr, &count); },
        [&] { return db_jov_activity_get_all_activities(q.h, &token, 4, nullptr, &count); },
        [&] { return db_jov_folder_get_child_folders(q.h, f, &token, 4, nullptr, &count); },
        [&] { return db_jov_folder_get_child_projects(q.h, f, &token, 4, nullptr, &count); },
        [&] { return db_jov_project_get_child_streams_rec(q.h, p, &token, 4, nullptr, &count); },
        [&] { return db_jov_stream_get_child_activities(q.h, s, &token, 4, nullptr, &count); },
    };
    int i = 0;
    for (const auto& call : calls) {
        begin();
        token = 0;
        // The text is the same as for a call on the wrong schema, so a caller cannot tell the two
        // apart by the message.
        EXPECT_THAT(fails(call), HasSubstr("Invalid RPC sent for current schema")) << "call " << i;
        // The refused listings must not leave a scan open: the token they were given as 0 is still
        // 0.
        EXPECT_EQ(token, 0u) << "call " << i++;
        db_abort_trans(q.h);
    }
    // The free calls take a null record as nothing to free.
    EXPECT_EQ(db_jov_stream_free_info(nullptr), DB_OK);
    EXPECT_EQ(db_jov_activity_free_info(nullptr), DB_OK);
    // The tree is as it was.
    EXPECT_EQ(parent_of(sub), f);
    tbs_dbid_t project_of = 0;
    EXPECT_EQ(db_jov_stream_get_project(q.h, c, &project_of), DB_OK);
    EXPECT_EQ(project_of, p);
    q.check();
}

// The two suites run the same fixture on different schemas: the refusals on 54, the behaviour on
// 80. A further schema is added to the Values list of the suite whose tests apply to it.
INSTANTIATE_TEST_SUITE_P(Schema54, Jov54, ::testing::Values(DB_SCHEMA_54), vt_test::schema_name);

INSTANTIATE_TEST_SUITE_P(Schema80, Jov80, ::testing::Values(DB_SCHEMA_80), vt_test::schema_name);

}  // namespace
