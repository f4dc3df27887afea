// Test support of the activity records: a small jov tree made through the
// object layer and the kind records, for the activity view of schema 80.
#pragma once

#include "cm/folder/folder.h"
#include "jov_fixture.h"
#include "cm/jovact/jovact.h"
#include "cm/project/project.h"
#include "cm/stream/stream.h"
#include "cm/timeline/timeline.h"

namespace activity_test {

// folder F > project P > integration stream S > child stream C; S has its
// three internal folders, a jov activity A and a timeline T; the root
// activity R and the component folder K are the repository's two internal
// folders.
struct tree {
    tbs_dbid_t root, components, folder, project, stream, child, stream_folder, activity_folder,
        timeline_folder, activity, timeline;
};

inline tree make_tree(jov_test::fixture& f) {
    tree t{};
    // The first two internal folders fill the instance record's slots.
    t.root = f.make(QIB_MTYPE_JOV_LEGACY_OBJ);
    t.components = f.make(QIB_MTYPE_JOV_LEGACY_OBJ);
    t.folder = f.make(QIB_MTYPE_JOV_FOLDER);
    t.project = f.make(QIB_MTYPE_JOV_PROJECT);
    t.stream = f.make(QIB_MTYPE_JOV_STREAM);
    t.child = f.make(QIB_MTYPE_JOV_STREAM);
    t.stream_folder = f.make(QIB_MTYPE_JOV_LEGACY_OBJ);
    t.activity_folder = f.make(QIB_MTYPE_JOV_LEGACY_OBJ);
    t.timeline_folder = f.make(QIB_MTYPE_JOV_LEGACY_OBJ);
    t.activity = f.make(QIB_MTYPE_JOV_ACTIVITY, "act");
    t.timeline = f.make(QIB_MTYPE_JOV_TIMELINE);
    f.txn([&](auto) {
        db_handle* h = f.q.h;
        qib_jov_project_info_t p{};
        p.dbid = t.folder;
        db__jov_project_set_info_80(h, t.project, &p);
        qib_jov_stream_info_t s{};
        s.dbid = t.project;
        db__jov_stream_set_info_80(h, t.stream, &s);
        s.dbid = t.stream;
        db__jov_stream_set_info_80(h, t.child, &s);
        db__jov_stream_set_legacy_info_80(h, t.stream, t.activity_folder, t.stream_folder,
                                          t.timeline_folder);
        qib_jov_activity_info_t a{};
        a.dbid1 = t.stream;
        db__jov_activity_set_info_80(h, t.activity, &a);
        qib_jov_timeline_info_t tl{};
        tl.dbid = t.stream;
        db__jov_timeline_set_info_80(h, t.timeline, &tl);
    });
    return t;
}

}  // namespace activity_test
