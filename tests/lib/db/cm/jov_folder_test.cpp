// Jov folders and projects on real schema-80 databases: child folders and
// projects in batches of 2, descendant folders and the projects under a
// folder in post-order, the ancestor test, moves, a cyclic move refused,
// project templates, the project info and the deletes.
#include <gtest/gtest.h>

#include "cm/folder/folder.h"
#include "jov_fixture.h"
#include "objects/objlist/objlist.h"
#include "cm/project/project.h"
#include "cm/stream/stream.h"

namespace {

using jov_test::dbids;
using S = db::schema80;

class Folders : public ::testing::Test, public jov_test::fixture {
protected:
    tbs_dbid_t folder(tbs_dbid_t parent) {
        const tbs_dbid_t f = make(QIB_MTYPE_JOV_FOLDER);
        if (parent != 0) move(f, parent);
        return f;
    }
    void move(tbs_dbid_t f, tbs_dbid_t parent) {
        const qib_jov_folder_info_t info{parent};
        txn([&](auto) { db__jov_folder_set_info_80(q.h, f, &info); });
    }
    tbs_dbid_t parent_of(tbs_dbid_t f) {
        qib_jov_folder_info_t info{0xdead};
        EXPECT_EQ(q.read([&](auto) { db__jov_folder_get_info_80(q.h, f, &info); }), DB_OK);
        return info.dbid;
    }
    tbs_dbid_t project(tbs_dbid_t f) {
        const tbs_dbid_t p = make(QIB_MTYPE_JOV_PROJECT);
        const qib_jov_project_info_t info{f, 0, 0};
        txn([&](auto) { db__jov_project_set_info_80(q.h, p, &info); });
        return p;
    }
    tbs_dbid_t project_template(tbs_dbid_t f) {
        const tbs_dbid_t p = make(QIB_MTYPE_JOV_PROJECT);
        const qib_jov_project_info_t info{f, 0, 0};
        txn([&](auto) { db__jov_project_template_set_info_80(q.h, p, &info); });
        return p;
    }
    qib_jov_project_info_t project_info(tbs_dbid_t p) {
        qib_jov_project_info_t info{0xdead, -1, -1};
        EXPECT_EQ(q.read([&](auto) { db__jov_project_get_info_80(q.h, p, &info); }), DB_OK);
        return info;
    }
    using listing = int (*)(db_handle*, tbs_dbid_t, db_cursor**, int, tbs_dbid_t*, int*);
    std::vector<jov_test::batch> list(listing op, tbs_dbid_t f, int size) {
        return batches(size, [&](db_cursor** c, tbs_dbid_t* out, int* n) {
            return op(q.h, f, c, size, out, n);
        });
    }
    int ancestor(tbs_dbid_t a, tbs_dbid_t f) {
        int answer = -1;
        EXPECT_EQ(q.read([&](auto) { answer = db__jov_folder_is_ancestor_80(q.h, a, f); }), DB_OK);
        return answer;
    }
};

// R{A{A1, A2}, B}: the folder tree of the walks.
class FolderTree : public Folders {
protected:
    tbs_dbid_t r = 0, a = 0, a1 = 0, a2 = 0, b = 0;
    void SetUp() override {
        r = folder(0);
        a = folder(r);
        b = folder(r);
        a1 = folder(a);
        a2 = folder(a);
    }
};

TEST_F(FolderTree, ChildFoldersThenProjectsInBatchesOfTwo) {
    const tbs_dbid_t p1 = project(r), p2 = project(r), p3 = project(r);
    project_template(r);
    const auto bs = list(db__jov_folder_get_child_folders_and_projects_80, r, 2);
    EXPECT_EQ(flat(bs), (dbids{a, b, p1, p2, p3}));
    EXPECT_EQ(shape(bs), "2+ 2+ 1.");
    // The folders fill the first batch exactly: the projects begin the next.
    EXPECT_EQ(shape(list(db__jov_folder_get_child_folders_and_projects_80, a, 2)), "2+ 0.");
    EXPECT_EQ(shape(list(db__jov_folder_get_child_folders_and_projects_80, r, 5)), "5.");
    EXPECT_EQ(flat(list(db__jov_folder_get_child_folders_80, r, 2)), (dbids{a, b}));
    EXPECT_EQ(shape(list(db__jov_folder_get_child_folders_80, r, 2)), "2.");
    EXPECT_EQ(flat(list(db__jov_folder_get_child_projects_80, r, 2)), (dbids{p1, p2, p3}));
    EXPECT_EQ(shape(list(db__jov_folder_get_child_projects_80, r, 2)), "2+ 1.");
    EXPECT_EQ(q.check(), "");
}

TEST_F(FolderTree, DescendantFoldersAndTheirProjectsInPostOrder) {
    const tbs_dbid_t pr = project(r), pa1 = project(a1), pa = project(a), pb = project(b);
    const tbs_dbid_t pa1b = project(a1);
    for (int size : {1, 2, 3, 10}) {
        EXPECT_EQ(flat(list(db__jov_folder_get_child_folders_rec_80, r, size)),
                  (dbids{a1, a2, a, b}))
            << size;
        EXPECT_EQ(flat(list(db__jov_folder_get_child_projects_rec_80, r, size)),
                  (dbids{pa1, pa1b, pa, pb, pr}))
            << size;
    }
    EXPECT_EQ(shape(list(db__jov_folder_get_child_folders_rec_80, r, 2)), "2+ 2+ 0.");
    // A folder without child folders, with more projects than the batch.
    const auto plain = list(db__jov_folder_get_child_projects_rec_80, a1, 1);
    EXPECT_EQ(flat(plain), (dbids{pa1, pa1b}));
    EXPECT_EQ(shape(plain), "1+ 1.");
    EXPECT_EQ(q.check(), "");
}

TEST_F(FolderTree, VanishedPositions) {
    std::vector<tbs_dbid_t> out(2);
    int n = 0;
    db_cursor* c = nullptr;
    // The two-set listing after {A}: A gone answers 8, the cursor kept.
    ASSERT_EQ(q.read([&](auto) {
        return db__jov_folder_get_child_folders_and_projects_80(q.h, r, &c, 1, out.data(), &n);
    }),
              DB_OK);
    ASSERT_EQ(out[0], a);
    txn([&](auto) { db__obj_delete_obj_80(q.h, a); });
    EXPECT_EQ(q.read([&](auto) {
        return db__jov_folder_get_child_folders_and_projects_80(q.h, r, &c, 1, out.data(), &n);
    }),
              DB_NO_SUCH_DBID);
    ASSERT_NE(c, nullptr);
    q.read([&](auto) { db__cursor_close(q.h, &c); });
    // The descendant walk standing at B, B gone: 8 and the cursor closed.
    ASSERT_EQ(q.read([&](auto) {
        return db__jov_folder_get_child_folders_rec_80(q.h, r, &c, 0, out.data(), &n);
    }),
              DB_OK);
    ASSERT_EQ(db::jov::state(c).position, b);
    txn([&](auto) { db__obj_delete_obj_80(q.h, b); });
    EXPECT_EQ(q.read([&](auto) {
        return db__jov_folder_get_child_folders_rec_80(q.h, r, &c, 2, out.data(), &n);
    }),
              DB_NO_SUCH_DBID);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(q.check(), "");
}

// A folder moves between two calls of a walk: the walk goes on from where
// the folder is now, or, when it left the root's tree, ends as a vanished
// position would, never listing a folder outside the tree.
TEST_F(FolderTree, AWalkGoesOnAfterAFolderMovedBetweenTwoCalls) {
    const tbs_dbid_t pa1 = project(a1), pa = project(a), pb = project(b);
    std::vector<tbs_dbid_t> out(3, 0xdead);
    int n = -1;
    db_cursor* c = nullptr;
    const auto next = [&](auto op, int size) {
        n = -1;
        return q.read([&](auto) { return op(q.h, r, &c, size, out.data(), &n); });
    };
    // Standing at A after {A1, A2}; A moves one level down, under B.
    ASSERT_EQ(next(db__jov_folder_get_child_folders_rec_80, 2), DB_OK);
    ASSERT_EQ(dbids(out.begin(), out.begin() + n), (dbids{a1, a2}));
    move(a, b);
    EXPECT_EQ(next(db__jov_folder_get_child_folders_rec_80, 2), DB_OK);
    EXPECT_EQ(dbids(out.begin(), out.begin() + n), (dbids{a, b}));
    EXPECT_EQ(next(db__jov_folder_get_child_folders_rec_80, 2), DB_OK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(c, nullptr);

    // R{B{A{A1, A2}}}: the descendant walk stands at A2 after {A1}, the
    // project walk in A1 after {pa1}; then A leaves R for another top folder.
    ASSERT_EQ(next(db__jov_folder_get_child_folders_rec_80, 1), DB_OK);
    ASSERT_EQ(dbids(out.begin(), out.begin() + n), (dbids{a1}));
    db_cursor* folders = c;
    c = nullptr;
    ASSERT_EQ(next(db__jov_folder_get_child_projects_rec_80, 1), DB_OK);
    ASSERT_EQ(dbids(out.begin(), out.begin() + n), (dbids{pa1}));
    const tbs_dbid_t top2 = folder(0);
    move(a, top2);
    EXPECT_EQ(next(db__jov_folder_get_child_projects_rec_80, 1), DB_NO_SUCH_DBID);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(c, nullptr);
    c = folders;
    EXPECT_EQ(next(db__jov_folder_get_child_folders_rec_80, 1), DB_NO_SUCH_DBID);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(c, nullptr);
    // The moved folders list from their new top.
    EXPECT_EQ(flat(list(db__jov_folder_get_child_projects_rec_80, top2, 3)), (dbids{pa1, pa}));
    EXPECT_EQ(flat(list(db__jov_folder_get_child_projects_rec_80, r, 3)), (dbids{pb}));
    EXPECT_EQ(q.check(), "");
}

TEST_F(FolderTree, AncestorsAreTheFolderAndEveryFolderAboveIt) {
    const tbs_dbid_t top2 = folder(0);
    const struct {
        tbs_dbid_t candidate, folder;
        int answer;
    } cases[] = {
        {a1, a1, 1}, {a, a1, 1},   {r, a1, 1},   {r, a2, 1},      {a1, a, 0},
        {b, a1, 0},  {top2, r, 0}, {r, top2, 0}, {top2, top2, 1}, {0x1fffff, a1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ancestor(c.candidate, c.folder), c.answer) << c.candidate << " " << c.folder;
    EXPECT_EQ(q.check(), "");
}

TEST_F(FolderTree, MovesAndTheirLimits) {
    EXPECT_EQ(parent_of(r), 0u);
    EXPECT_EQ(parent_of(a1), a);
    // Parent 0 or a dbid that is no folder: the folder stays.
    move(a1, 0);
    move(a1, a1 + 1000);
    const tbs_dbid_t p = make(QIB_MTYPE_JOV_PROJECT);
    move(a1, p);
    EXPECT_EQ(parent_of(a1), a);
    // Moved under B: A lists only A2.
    move(a1, b);
    EXPECT_EQ(parent_of(a1), b);
    EXPECT_EQ(flat(list(db__jov_folder_get_child_folders_80, a, 10)), (dbids{a2}));
    EXPECT_EQ(flat(list(db__jov_folder_get_child_folders_rec_80, r, 10)), (dbids{a2, a, a1, b}));
    // Under itself or a descendant: refused, nothing moved.
    for (tbs_dbid_t parent : {r, a, a2, b, a1}) {
        const qib_jov_folder_info_t info{parent};
        failing([&](auto) { db__jov_folder_set_info_80(q.h, r, &info); }, DB_REFUSED);
    }
    const qib_jov_folder_info_t under_a2{a2};
    failing([&](auto) { db__jov_folder_set_info_80(q.h, a, &under_a2); }, DB_REFUSED);
    EXPECT_EQ(parent_of(r), 0u);
    EXPECT_EQ(parent_of(a), r);
    // Only detach makes a top folder again.
    txn([&](auto) { db__jov_folder_detach_from_parent_folder_80(q.h, a); });
    EXPECT_EQ(parent_of(a), 0u);
    txn([&](auto) { db__jov_folder_detach_from_parent_folder_80(q.h, a); });
    EXPECT_EQ(flat(list(db__jov_folder_get_child_folders_80, r, 10)), (dbids{b}));
    EXPECT_EQ(q.check(), "");
}

TEST_F(FolderTree, HasChildObjsCountsFoldersAndProjectsButNotTemplates) {
    const auto has = [&](tbs_dbid_t f) {
        tbs_boolean_t out = -1;
        EXPECT_EQ(q.read([&](auto) { db__jov_folder_has_child_objs_80(q.h, f, &out); }), DB_OK);
        return out;
    };
    EXPECT_EQ(has(r), 1);
    EXPECT_EQ(has(b), 0);
    project_template(b);
    EXPECT_EQ(has(b), 0);
    project(b);
    EXPECT_EQ(has(b), 1);
}

TEST_F(Folders, AStoredCycleOfFoldersEndsInADbmsError) {
    const tbs_dbid_t x = folder(0);
    const tbs_dbid_t y = folder(x);
    // x under y with raw engine calls: x -> y -> x.
    txn([&](auto) {
        db::eng e(q.h);
        e.find_dbid(S::jov_folder::dbid, y);
        e.setor(S::sets::folder_children);
        e.find_dbid(S::jov_folder::dbid, x);
        e.connect(S::sets::folder_children);
    });
    // A candidate with a child folder of its own, so that the test has to
    // walk up from x.
    const tbs_dbid_t other = folder(0);
    folder(other);
    std::vector<tbs_dbid_t> out(4);
    int n = 0;
    const auto dbms_error = [&](auto&& op) {
        db_test::output_capture cap;
        const int result = q.read([&](auto) { return op(); });
        const bool reported = cap.finish().find("DBMS error in") != std::string::npos;
        return result == DB_FAILED && reported;
    };
    EXPECT_TRUE(dbms_error([&] { return db__jov_folder_is_ancestor_80(q.h, other, x) * 0; }));
    db_cursor* c = nullptr;
    EXPECT_TRUE(dbms_error(
        [&] { return db__jov_folder_get_child_folders_rec_80(q.h, x, &c, 4, out.data(), &n); }));
    q.read([&](auto) { db__cursor_close(q.h, &c); });
    EXPECT_TRUE(dbms_error(
        [&] { return db__jov_folder_get_child_projects_rec_80(q.h, y, &c, 4, out.data(), &n); }));
    q.read([&](auto) { db__cursor_close(q.h, &c); });
}

// ---- Projects --------------------------------------------------------------------------------------

TEST_F(Folders, ProjectInfoMovesAndTemplates) {
    const tbs_dbid_t f = folder(0), g = folder(0);
    const tbs_dbid_t p = project(f);
    qib_jov_project_info_t info = project_info(p);
    EXPECT_EQ(info.dbid, f);
    EXPECT_EQ(info.flag1, 0);
    EXPECT_EQ(info.flag2, 0);
    // Folder 0 changes nothing; another folder moves the project.
    const qib_jov_project_info_t none{0, 0, 0};
    txn([&](auto) { db__jov_project_set_info_80(q.h, p, &none); });
    EXPECT_EQ(project_info(p).dbid, f);
    const qib_jov_project_info_t to_g{g, 0, 0};
    txn([&](auto) { db__jov_project_set_info_80(q.h, p, &to_g); });
    EXPECT_EQ(project_info(p).dbid, g);
    EXPECT_TRUE(flat(list(db__jov_folder_get_child_projects_80, f, 10)).empty());
    EXPECT_EQ(flat(list(db__jov_folder_get_child_projects_80, g, 10)), (dbids{p}));
    // A folder that is not there fails before the project leaves its own,
    // also when the caller goes on to commit.
    const qib_jov_project_info_t to_nowhere{0x1fffff, 0, 0};
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    {
        db_test::output_capture cap;
        EXPECT_EQ(q.call(db::call_kind::update,
                         [&](auto) { db__jov_project_set_info_80(q.h, p, &to_nowhere); }),
                  DB_FAILED);
        cap.finish();
    }
    ASSERT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(project_info(p).dbid, g);
    // A stream gives has_stream 1.
    const tbs_dbid_t s = make(QIB_MTYPE_JOV_STREAM);
    qib_jov_stream_info_t si{nullptr, p, 0, 0};
    txn([&](auto) { db__jov_stream_set_info_80(q.h, s, &si); });
    EXPECT_EQ(project_info(p).flag2, 1);

    // A template: its folder of set 13 wins, also when set info has put it
    // into some folder's set 11; a second template folder changes nothing.
    const tbs_dbid_t t = project_template(f);
    info = project_info(t);
    EXPECT_EQ(info.dbid, f);
    EXPECT_EQ(info.flag1, 1);
    txn([&](auto) { db__jov_project_set_info_80(q.h, t, &to_g); });
    const qib_jov_project_info_t tmpl_g{g, 0, 0};
    txn([&](auto) { db__jov_project_template_set_info_80(q.h, t, &tmpl_g); });
    info = project_info(t);
    EXPECT_EQ(info.dbid, f);
    EXPECT_EQ(info.flag1, 1);
    EXPECT_EQ(flat(list(db__jov_folder_get_project_templates_80, f, 10)), (dbids{t}));
    EXPECT_TRUE(flat(list(db__jov_folder_get_project_templates_80, g, 10)).empty());

    // Whole scans leave templates out.
    const auto all = batches(1, [&](db_cursor** c, tbs_dbid_t* out, int* n) {
        db__jov_project_get_all_projects_80(q.h, c, 1, out, n);
        return DB_OK;
    });
    EXPECT_EQ(flat(all), (dbids{p}));
    EXPECT_EQ(q.check(), "");
}

TEST_F(Folders, AProjectUnderNoFolderCannotBeRead) {
    const tbs_dbid_t p = make(QIB_MTYPE_JOV_PROJECT);
    qib_jov_project_info_t info{};
    db_test::output_capture cap;
    EXPECT_EQ(q.read([&](auto) { db__jov_project_get_info_80(q.h, p, &info); }), DB_FAILED);
    EXPECT_NE(cap.finish().find("DBMS error in"), std::string::npos);
    // An unknown project dbid: message 103 and result 1 (not an input dbid).
    db_test::output_capture cap2;
    EXPECT_EQ(q.read([&](auto) { db__jov_project_get_info_80(q.h, p + 500, &info); }), DB_FAILED);
    EXPECT_NE(cap2.finish().find("not found in QIB"), std::string::npos);
}

TEST_F(Folders, DeletesLeaveTheChildrenAndRemoveTheVariables) {
    const tbs_dbid_t f = folder(0);
    const tbs_dbid_t g = folder(f);
    const tbs_dbid_t p = project(f);
    const tbs_dbid_t t = project_template(f);
    const tbs_dbid_t s = make(QIB_MTYPE_JOV_STREAM);
    qib_jov_stream_info_t si{nullptr, p, 0, 0};
    txn([&](auto) { db__jov_stream_set_info_80(q.h, s, &si); });
    txn([&](auto) {
        EXPECT_EQ(db__obj_delete_obj_80(q.h, f), DB_OK);
        EXPECT_EQ(db__obj_delete_obj_80(q.h, p), DB_OK);
    });
    EXPECT_EQ(jov_test::var_deletes(), (dbids{f, p}));
    EXPECT_EQ(parent_of(g), 0u);
    EXPECT_EQ(records(S::jov_folder::rec), 1);
    EXPECT_EQ(records(S::jov_project::rec), 1);
    EXPECT_EQ(records(S::jov_stream::rec), 1);
    qib_jov_project_info_t info{};
    db_test::output_capture cap;
    EXPECT_EQ(q.read([&](auto) { db__jov_project_get_info_80(q.h, t, &info); }), DB_FAILED);
    cap.finish();
    EXPECT_EQ(q.check(), "");
}

TEST_F(Folders, TheWholeScanOfFoldersThroughTheObjectLayer) {
    dbids all;
    for (int i = 0; i < 5; ++i) all.push_back(folder(i == 0 ? 0 : all.back()));
    for (int size : {1, 2, 5, 6}) {
        EXPECT_EQ(flat(batches(size,
                               [&](db_cursor** c, tbs_dbid_t* out, int* n) {
                                   db__obj_next_objs_80(q.h, QIB_MTYPE_JOV_FOLDER, c, size, out, n);
                                   return DB_OK;
                               })),
                  all)
            << size;
    }
    // A first call for another metatype is refused, the process goes on.
    std::vector<tbs_dbid_t> out(2);
    int n = 0;
    db_cursor* c = nullptr;
    db_test::output_capture cap;
    EXPECT_EQ(q.read([&](auto) { db__jov_folder_next_objs_80(q.h, 37, &c, 2, out.data(), &n); }),
              DB_FAILED);
    EXPECT_NE(cap.finish().find("Invalid RPC sent for current schema"), std::string::npos);
    EXPECT_EQ(c, nullptr);
}

}  // namespace
