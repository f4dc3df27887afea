// Jov folders (metatype 36): the top of the change-management container
// tree.  A folder's record (record 22) owns its child folders (set 12), its
// projects (set 11) and its project templates (set 13), and is itself a
// member of set 12 under its parent folder; a folder without a parent is a
// top folder.
//
// Info (qib_jov_folder_info_t): dbid is the parent folder, 0 for a top
// folder.  Set info moves a folder under the named folder; parent 0, or a
// dbid that is no folder, leaves it where it is.  A move under the folder
// itself or under one of its descendants would make the tree a cycle: it is
// refused (DB_REFUSED), nothing written.
//
// The listings take a cursor (null to start), a batch size, an output array
// and a count, and answer 0, or 8 when the entry they were to resume after
// is gone.  Schema 80 only: the schema-54 builds refuse (message 87, result
// 1), but for detaching, which does nothing there.
#pragma once

#include "base/core/schema.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

struct db_handle;
struct db_cursor;

void db__jov_folder_create_obj_80(db_handle* h, tbs_dbid_t folder);
void db__jov_folder_create_obj_54(db_handle* h, tbs_dbid_t folder);
void db__jov_folder_set_info_80(db_handle* h, tbs_dbid_t folder, const qib_jov_folder_info_t* info);
void db__jov_folder_set_info_54(db_handle* h, tbs_dbid_t folder, const qib_jov_folder_info_t* info);
void db__jov_folder_get_info_80(db_handle* h, tbs_dbid_t folder, qib_jov_folder_info_t* info);
void db__jov_folder_get_info_54(db_handle* h, tbs_dbid_t folder, qib_jov_folder_info_t* info);
// Makes the folder a top folder (nothing when it is one).
void db__jov_folder_detach_from_parent_folder_80(db_handle* h, tbs_dbid_t folder);
void db__jov_folder_detach_from_parent_folder_54(db_handle* h, tbs_dbid_t folder);
// Deletes the record and the folder's process variables; its children stay,
// without an owner in sets 11, 12 and 13.
void db__jov_folder_delete_obj_80(db_handle* h, tbs_dbid_t folder);
void db__jov_folder_delete_obj_54(db_handle* h, tbs_dbid_t folder);

// Every folder by ascending dbid.
void db__jov_folder_get_all_folders_80(db_handle* h, db_cursor** cursor, int batch, tbs_dbid_t* out,
                                       int* count);
void db__jov_folder_get_all_folders_54(db_handle* h, db_cursor** cursor, int batch, tbs_dbid_t* out,
                                       int* count);
// The same for the listing by metatype (a first call for another metatype
// than 36 is refused).
void db__jov_folder_next_objs_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                 tbs_dbid_t* out, int* count);
void db__jov_folder_next_objs_54(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                 tbs_dbid_t* out, int* count);

#define DB_JOV_FOLDER_LISTING(name)                                                                \
    int name##_80(db_handle* h, tbs_dbid_t folder, db_cursor** cursor, int batch, tbs_dbid_t* out, \
                  int* count);                                                                     \
    int name##_54(db_handle* h, tbs_dbid_t folder, db_cursor** cursor, int batch, tbs_dbid_t* out, \
                  int* count);
// The members of set 12, 11 or 13.
DB_JOV_FOLDER_LISTING(db__jov_folder_get_child_folders)
DB_JOV_FOLDER_LISTING(db__jov_folder_get_child_projects)
DB_JOV_FOLDER_LISTING(db__jov_folder_get_project_templates)
// The child folders, then the projects.
DB_JOV_FOLDER_LISTING(db__jov_folder_get_child_folders_and_projects)
// Every folder below, each after its descendants (post-order), the folder
// itself left out.
DB_JOV_FOLDER_LISTING(db__jov_folder_get_child_folders_rec)
// The projects of every folder below and then the folder's own (templates
// are not listed).
DB_JOV_FOLDER_LISTING(db__jov_folder_get_child_projects_rec)
#undef DB_JOV_FOLDER_LISTING

// *out 1 when the folder has a child folder or a project (templates do not
// count).
void db__jov_folder_has_child_objs_80(db_handle* h, tbs_dbid_t folder, tbs_boolean_t* out);
void db__jov_folder_has_child_objs_54(db_handle* h, tbs_dbid_t folder, tbs_boolean_t* out);
// 1 when the candidate is the folder itself or one of its ancestors.
int db__jov_folder_is_ancestor_80(db_handle* h, tbs_dbid_t candidate, tbs_dbid_t folder);
int db__jov_folder_is_ancestor_54(db_handle* h, tbs_dbid_t candidate, tbs_dbid_t folder);
