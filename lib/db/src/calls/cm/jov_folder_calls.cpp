// Public calls on jov folders and projects: their places in the tree and the
// listings of what a folder or a project holds.
#include "calls/cm/jov.h"
#include "base/core/engine_call.h"
#include "base/frame/frame.h"
#include "db/db_jov.h"
#include "cm/folder/folder.h"
#include "cm/project/project.h"

// Exposes the records of folders and projects, tests on the folder tree, and listings of what a
// folder or project contains. Single-object calls run their body through db::call, while listings
// keep their place between batches under a token the caller holds. Listings over the whole
// database call db::scan_call directly; those below one object use DB_JOV_SCAN, or DB_JOV_WALK
// when they descend recursively. The calls differ in which dbids they declare as inputs, and that
// choice is part of how a missing object is answered.
int db_jov_folder_get_info(db_handle* h, tbs_dbid_t folder, qib_jov_folder_info_t* info) {
    // The input list is empty although a folder is named, so the folder is not declared as an
    // input dbid and the operation below is the one that deals with it.
    return db::call(h, db::read_call("db_jov_folder_get_info"), {}, [&](auto s) {
        db::require_args(h, info);
        DB_JOV_BUILD(s, db__jov_folder_get_info)(h, folder, info);
        return DB_OK;
    });
}

int db_jov_folder_set_info(db_handle* h, tbs_dbid_t folder, const qib_jov_folder_info_t* info) {
    // As in the read, the folder is left out of the input dbids.
    return db::call(h, db::update_call("db_jov_folder_set_info"), {}, [&](auto s) {
        db::require_args(h, info);
        DB_JOV_BUILD(s, db__jov_folder_set_info)(h, folder, info);
        return DB_OK;
    });
}

// Both folders are declared as inputs. The operation returns its answer as a value, which is
// stored only after the schema 80 lookup of the ancestor, so a missing ancestor leaves the
// caller's answer untouched.
int db_jov_folder_is_ancestor(db_handle* h, tbs_dbid_t ancestor, tbs_dbid_t folder,
                              tbs_boolean_t* answer) {
    return db::call(h, db::read_call("db_jov_folder_is_ancestor"), {ancestor, folder}, [&](auto s) {
        db::require_args(h, answer);
        // The test only compares the ancestor's dbid: a missing one answers
        // 8 as the input dbid it is.
        if constexpr (decltype(s)::schema == 80)
            db::eng(h).find_dbid(decltype(s)::jov_folder::dbid, ancestor);
        *answer = DB_JOV_BUILD(s, db__jov_folder_is_ancestor)(h, ancestor, folder);
        return DB_OK;
    });
}

int db_jov_folder_has_child_objs(db_handle* h, tbs_dbid_t folder, tbs_boolean_t* answer) {
    return db::call(h, db::read_call("db_jov_folder_has_child_objs"), {folder}, [&](auto s) {
        db::require_args(h, answer);
        // Here the operation writes through the pointer itself, unlike the ancestor test, which
        // returns its value.
        DB_JOV_BUILD(s, db__jov_folder_has_child_objs)(h, folder, answer);
        return DB_OK;
    });
}

int db_jov_folder_get_all_folders(db_handle* h, std::uint32_t* token, int batch, tbs_dbid_t* out,
                                  int* count) {
    // No folder is named, so there are no input dbids. The scan handles token, batch and count,
    // and the body checks only the output array.
    return db::scan_call(h, db::read_call("db_jov_folder_get_all_folders"), token, batch, count, {},
                         [&](auto s, db_cursor** c) {
                             db::require_args(h, out);
                             DB_JOV_BUILD(s, db__jov_folder_get_all_folders)
                             (h, c, batch, out, count);
                         });
}

int db_jov_folder_get_child_folders(db_handle* h, tbs_dbid_t folder, std::uint32_t* token,
                                    int batch, tbs_dbid_t* out, int* count) {
    // The last macro argument is 0 here but the folder itself in the two project listings below,
    // so these calls cannot be copied from one another by changing names alone.
    return DB_JOV_SCAN("db_jov_folder_get_child_folders", db__jov_folder_get_child_folders, folder,
                       token, batch, out, count, folder, 0);
}

int db_jov_folder_get_child_folders_rec(db_handle* h, tbs_dbid_t folder, std::uint32_t* token,
                                        int batch, tbs_dbid_t* out, int* count) {
    // The walk takes a result code as its last argument. Both folder walks pass DB_OK, where the
    // recursive stream listings pass DB_NO_SUCH_DBID; keep that difference when adding another
    // walk.
    return DB_JOV_WALK("db_jov_folder_get_child_folders_rec", db__jov_folder_get_child_folders_rec,
                       folder, token, batch, out, count, folder, 0, DB_OK);
}

int db_jov_folder_get_project_templates(db_handle* h, tbs_dbid_t folder, std::uint32_t* token,
                                        int batch, tbs_dbid_t* out, int* count) {
    return DB_JOV_SCAN("db_jov_folder_get_project_templates", db__jov_folder_get_project_templates,
                       folder, token, batch, out, count, folder, folder);
}

int db_jov_folder_get_child_projects(db_handle* h, tbs_dbid_t folder, std::uint32_t* token,
                                     int batch, tbs_dbid_t* out, int* count) {
    return DB_JOV_SCAN("db_jov_folder_get_child_projects", db__jov_folder_get_child_projects,
                       folder, token, batch, out, count, folder, folder);
}

int db_jov_folder_get_child_projects_rec(db_handle* h, tbs_dbid_t folder, std::uint32_t* token,
                                         int batch, tbs_dbid_t* out, int* count) {
    // Passes the folder in both trailing places, as the direct project listing does, and DB_OK as
    // the walk's result code.
    return DB_JOV_WALK("db_jov_folder_get_child_projects_rec",
                       db__jov_folder_get_child_projects_rec, folder, token, batch, out, count,
                       folder, folder, DB_OK);
}

int db_jov_project_get_info(db_handle* h, tbs_dbid_t project, qib_jov_project_info_t* info) {
    // The project is declared as an input dbid here, though the two project updates below leave it
    // out.
    return db::call(h, db::read_call("db_jov_project_get_info"), {project}, [&](auto s) {
        db::require_args(h, info);
        DB_JOV_BUILD(s, db__jov_project_get_info)(h, project, info);
        return DB_OK;
    });
}

int db_jov_project_set_info(db_handle* h, tbs_dbid_t project, const qib_jov_project_info_t* info) {
    // No input dbid is declared: the project goes straight to the operation.
    return db::call(h, db::update_call("db_jov_project_set_info"), {}, [&](auto s) {
        db::require_args(h, info);
        DB_JOV_BUILD(s, db__jov_project_set_info)(h, project, info);
        return DB_OK;
    });
}

int db_jov_project_get_all_projects(db_handle* h, std::uint32_t* token, int batch, tbs_dbid_t* out,
                                    int* count) {
    // Works like the listing of all folders: nothing to look up first, and a cursor handed to the
    // operation by address.
    return db::scan_call(h, db::read_call("db_jov_project_get_all_projects"), token, batch, count,
                         {}, [&](auto s, db_cursor** c) {
                             db::require_args(h, out);
                             DB_JOV_BUILD(s, db__jov_project_get_all_projects)
                             (h, c, batch, out, count);
                         });
}

int db_jov_project_template_set_info(db_handle* h, tbs_dbid_t project,
                                     const qib_jov_project_info_t* info) {
    // Templates take the same info struct as ordinary projects but go to an operation of their
    // own, again with no input dbid declared.
    return db::call(h, db::update_call("db_jov_project_template_set_info"), {}, [&](auto s) {
        db::require_args(h, info);
        DB_JOV_BUILD(s, db__jov_project_template_set_info)(h, project, info);
        return DB_OK;
    });
}

int db_jov_project_get_stream_templates(db_handle* h, tbs_dbid_t project, std::uint32_t* token,
                                        int batch, tbs_dbid_t* out, int* count) {
    // The project fills both trailing places, the same shape as the template listing of a folder.
    return DB_JOV_SCAN("db_jov_project_get_stream_templates", db__jov_project_get_stream_templates,
                       project, token, batch, out, count, project, project);
}
