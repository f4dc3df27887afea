// Jov folders: record 22 and the sets it owns (11 projects, 12 child
// folders, 13 project templates).
#include "cm/folder/folder.h"

#include "base/frame/module.h"
#include "cm/jovtree/jovtree.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"

namespace {

using S = db::schema80;
using db::jov::read_member_dbid;

// Layout of record 22 (4 bytes): the folder object's dbid (unique key 22000).
using folder_rec = S::jov_folder::record;

constexpr long folder_key = S::jov_folder::dbid;
// Projects and project templates are both read through this key, so only the set number tells the
// two listings apart.
constexpr long project_key = S::jov_project::dbid;
constexpr int children = S::sets::folder_children;
constexpr int projects = S::sets::folder_projects;
constexpr int templates = S::sets::folder_project_templates;

// The shape the recursive listings walk: folders nest through set 12 and projects hang under them
// through set 11. The template set is not part of it, so those listings are never given templates
// to look for.
constexpr db::jov::tree_shape folder_tree{folder_key, children, project_key, projects, true};

// Expects the folder to be the current record. A folder without a parent is left alone; otherwise
// setmr makes it the current member of the set, which is what discon takes out.
void detach(db::eng& e) {
    if (!e.ismember(children)) return;
    e.setmr(children);
    e.discon(children);
}

// Shared by the three plain listings. member_key must be the dbid key of the record type that the
// set holds, since each member's dbid is read through it.
int members(db_handle* h, tbs_dbid_t folder, int set, long member_key, db_cursor** cursor,
            int batch, tbs_dbid_t* out, int* count) {
    return db::jov::member_listing(h, folder_key, folder, set, member_key, cursor, batch, out,
                                   count, read_member_dbid{member_key});
}

}  // namespace

void db__jov_folder_create_obj_80(db_handle* h, tbs_dbid_t folder) {
    const folder_rec rec{folder};
    // The new record is connected to no set, so a folder starts without a parent until set info
    // gives it one.
    db::eng(h).fillnew(S::jov_folder::rec, &rec);
}

void db__jov_folder_set_info_80(db_handle* h, tbs_dbid_t folder,
                                const qib_jov_folder_info_t* info) {
    db::eng e(h);
    e.find_dbid(folder_key, folder);
    // The keyfind below makes the parent the current record, so the folder's address is kept to
    // come back to it.
    const DB_ADDR at = e.crget();
    const tbs_dbid_t parent = info->dbid;
    // Parent 0 means no change, not a move to the top: taking a folder out of its parent is the
    // work of db__jov_folder_detach_from_parent_folder.
    if (parent == 0) return;
    // A parent that is no folder leaves the folder where it is.
    if (!e.keyfind(folder_key, &parent)) return;
    const DB_ADDR parent_at = e.crget();
    // Refuses a move that would close a ring. With A holding B and B holding C, putting A under C
    // is refused because C lies below A. The test runs before detach, so a refused folder still
    // has its old parent.
    if (db::jov::is_at_or_below(h, folder_key, children, folder, parent))
        db::refuse_change(DB_REFUSED, false);
    e.crset(at);
    // The folder must leave its old parent first, since a record has at most one owner in a set.
    // Naming the present parent again also goes through here: the folder is taken out and
    // connected anew.
    detach(e);
    // setor takes the owner from the current record and connect takes the member from it, so the
    // parent has to be current for the first and the folder for the second.
    e.crset(parent_at);
    e.setor(children);
    e.crset(at);
    e.connect(children);
}

void db__jov_folder_get_info_80(db_handle* h, tbs_dbid_t folder, qib_jov_folder_info_t* info) {
    db::eng e(h);
    e.find_dbid(folder_key, folder);
    // Stays 0 for a folder without a parent, which is how the caller tells a top folder.
    info->dbid = 0;
    if (!e.ismember(children)) return;
    e.setmr(children);
    // Moves from the member to its owner, so the dbid read next is the parent's and not the
    // folder's own.
    e.findco(children);
    info->dbid = db::jov::read_dbid(e, folder_key);
}

void db__jov_folder_detach_from_parent_folder_80(db_handle* h, tbs_dbid_t folder) {
    db::eng e(h);
    e.find_dbid(folder_key, folder);
    detach(e);
}

// Does nothing where the other schema-54 folder operations refuse, so a caller may detach without
// asking for the schema.
void db__jov_folder_detach_from_parent_folder_54(db_handle*, tbs_dbid_t) {}

void db__jov_folder_delete_obj_80(db_handle* h, tbs_dbid_t folder) {
    db::eng e(h);
    e.find_dbid(folder_key, folder);
    // Only this folder's record is deleted: nothing here walks down to delete its child folders or
    // projects.
    e.disdel();
    db::ext::process_delete_var_all(h, folder);
}

void db__jov_folder_get_all_folders_80(db_handle* h, db_cursor** cursor, int batch, tbs_dbid_t* out,
                                       int* count) {
    db::jov::whole_scan(h, QIB_MTYPE_JOV_FOLDER, folder_key, 0, cursor, batch, out, count);
}

void db__jov_folder_next_objs_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                 tbs_dbid_t* out, int* count) {
    // The kind check is all this adds to the full folder scan, and it comes first so that a wrong
    // metatype never starts one.
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_JOV_FOLDER);
    db__jov_folder_get_all_folders_80(h, cursor, batch, out, count);
}

int db__jov_folder_get_child_folders_80(db_handle* h, tbs_dbid_t folder, db_cursor** cursor,
                                        int batch, tbs_dbid_t* out, int* count) {
    return members(h, folder, children, folder_key, cursor, batch, out, count);
}

int db__jov_folder_get_child_projects_80(db_handle* h, tbs_dbid_t folder, db_cursor** cursor,
                                         int batch, tbs_dbid_t* out, int* count) {
    return members(h, folder, projects, project_key, cursor, batch, out, count);
}

int db__jov_folder_get_project_templates_80(db_handle* h, tbs_dbid_t folder, db_cursor** cursor,
                                            int batch, tbs_dbid_t* out, int* count) {
    // Templates are project records in a set of their own, hence the project key.
    return members(h, folder, templates, project_key, cursor, batch, out, count);
}

int db__jov_folder_get_child_folders_and_projects_80(db_handle* h, tbs_dbid_t folder,
                                                     db_cursor** cursor, int batch, tbs_dbid_t* out,
                                                     int* count) {
    *count = 0;
    // A null cursor marks the first call. The new scan starts with flag 0 and position 0, the
    // beginning of the child folders.
    if (*cursor == nullptr) *cursor = db::jov::new_scan(h, 0, 0);
    db::jov::scan_state& st = db::jov::state(*cursor);
    db::eng e(h);
    // One phase per set: 0 the child folders, 1 the projects; the position
    // is the member returned last in the phase.
    struct phase {
        int set;
        long key;
    };
    static constexpr phase phases[] = {{children, folder_key}, {projects, project_key}};
    // With batch 3, two folders and two projects, the first call returns both folders, moves to
    // phase 1 and adds the first project. The second call resumes after that project, returns the
    // other one and closes the cursor.
    while (st.flag < 2) {
        const phase& p = phases[st.flag];
        bool on = false;
        // Position 0 means that nothing of this phase has been returned yet, so the walk starts
        // from the folder's first member.
        if (st.position == 0) {
            e.find_dbid(folder_key, folder);
            e.setor(p.set);
            on = e.findfm(p.set);
        } else {
            tbs_dbid_t last = st.position;
            // A later call finds its place again by the dbid returned last. If that record has
            // been deleted in between, the call fails and the cursor stays open.
            if (!e.keyfind(p.key, &last)) return DB_NO_SUCH_DBID;
            e.setmr(p.set);
            on = e.findnm(p.set);
        }
        if (db::jov::list_members(e, p.set, on, batch, out, count, &st.position,
                                  read_member_dbid{p.key}))
            return DB_OK;
        ++st.flag;
        // Without the reset the next phase would look up the last folder's dbid under the project
        // key instead of starting at its first member.
        st.position = 0;
        // Ending the folders just as the batch fills: the projects come next call.
        if (st.flag < 2 && *count >= batch) return DB_OK;
    }
    // Reached only when both phases have run out; the returns for a full batch above keep the
    // cursor for the next call.
    db__cursor_close(h, cursor);
    return DB_OK;
}

int db__jov_folder_get_child_folders_rec_80(db_handle* h, tbs_dbid_t folder, db_cursor** cursor,
                                            int batch, tbs_dbid_t* out, int* count) {
    return db::jov::descendants(h, folder_tree, folder, cursor, batch, out, count);
}

int db__jov_folder_get_child_projects_rec_80(db_handle* h, tbs_dbid_t folder, db_cursor** cursor,
                                             int batch, tbs_dbid_t* out, int* count) {
    return db::jov::leaves_below(h, folder_tree, folder, cursor, batch, out, count);
}

// Looks at child folders and projects only: a folder that holds nothing but project templates
// answers 0.
void db__jov_folder_has_child_objs_80(db_handle* h, tbs_dbid_t folder, tbs_boolean_t* out) {
    *out = 0;
    db::eng e(h);
    e.find_dbid(folder_key, folder);
    const DB_ADDR at = e.crget();
    e.setor(children);
    if (e.findfm(children)) {
        *out = 1;
        return;
    }
    // The folder is made current again, so that setor takes it as the owner whatever the search of
    // the first set left current.
    e.crset(at);
    e.setor(projects);
    if (e.findfm(projects)) *out = 1;
}

int db__jov_folder_is_ancestor_80(db_handle* h, tbs_dbid_t candidate, tbs_dbid_t folder) {
    // The same test that set info uses against rings, so a folder counts as its own ancestor here.
    return db::jov::is_at_or_below(h, folder_key, children, candidate, folder) ? 1 : 0;
}

DB_DEFINE_REFUSED_54(void, db__jov_folder_create_obj, (db_handle * h, tbs_dbid_t))
DB_DEFINE_REFUSED_54(void, db__jov_folder_set_info,
                     (db_handle * h, tbs_dbid_t, const qib_jov_folder_info_t*))
DB_DEFINE_REFUSED_54(void, db__jov_folder_get_info,
                     (db_handle * h, tbs_dbid_t, qib_jov_folder_info_t*))
DB_DEFINE_REFUSED_54(void, db__jov_folder_delete_obj, (db_handle * h, tbs_dbid_t))
DB_DEFINE_REFUSED_54(void, db__jov_folder_get_all_folders,
                     (db_handle * h, db_cursor**, int, tbs_dbid_t*, int*))
DB_DEFINE_REFUSED_54(void, db__jov_folder_next_objs,
                     (db_handle * h, qib_mtype_t, db_cursor**, int, tbs_dbid_t*, int*))
#define DB_JOV_FOLDER_REFUSED(name)                                                                \
    DB_DEFINE_REFUSED_54(int, name,                                                                \
                         (db_handle * h, tbs_dbid_t, db_cursor**, int, tbs_dbid_t*, int*))
DB_JOV_FOLDER_REFUSED(db__jov_folder_get_child_folders)
DB_JOV_FOLDER_REFUSED(db__jov_folder_get_child_projects)
DB_JOV_FOLDER_REFUSED(db__jov_folder_get_project_templates)
DB_JOV_FOLDER_REFUSED(db__jov_folder_get_child_folders_and_projects)
DB_JOV_FOLDER_REFUSED(db__jov_folder_get_child_folders_rec)
DB_JOV_FOLDER_REFUSED(db__jov_folder_get_child_projects_rec)
#undef DB_JOV_FOLDER_REFUSED
DB_DEFINE_REFUSED_54(void, db__jov_folder_has_child_objs,
                     (db_handle * h, tbs_dbid_t, tbs_boolean_t*))
DB_DEFINE_REFUSED_54(int, db__jov_folder_is_ancestor, (db_handle * h, tbs_dbid_t, tbs_dbid_t))

namespace {

DB_REGISTER_KIND(db::schema80, QIB_MTYPE_JOV_FOLDER, db::kind_create<db__jov_folder_create_obj_80>,
                 db::kind_delete_always<db__jov_folder_delete_obj_80>, db__jov_folder_next_objs_80);

}  // namespace
