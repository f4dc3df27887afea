// Jov projects (metatype 37).  A project's record (record 21) owns its
// streams (set 9, whose first member is the project's integration stream)
// and its stream templates (set 10); the project hangs under a folder as
// one of its projects (set 11) or as a project template (set 13).
//
// Info (qib_jov_project_info_t): dbid the folder (its owner in set 13 for a
// template, else in set 11), flag1 1 for a project template, flag2 1 when
// the project has an integration stream (flag1 and flag2 are filled by get
// info only).
//
// Listings answer 0, or 8 when the entry they were to resume after is gone.
// Schema 80 only: the schema-54 builds refuse (message 87, result 1), but for
// detaching, which does nothing there.
#pragma once

#include "tbs/types.h"
#include "tbs/xdr_records.h"

struct db_handle;
struct db_cursor;

void db__jov_project_create_obj_80(db_handle* h, tbs_dbid_t project);
void db__jov_project_create_obj_54(db_handle* h, tbs_dbid_t project);
// Moves the project into the folder's set 11 (folder 0: nothing).
void db__jov_project_set_info_80(db_handle* h, tbs_dbid_t project,
                                 const qib_jov_project_info_t* info);
void db__jov_project_set_info_54(db_handle* h, tbs_dbid_t project,
                                 const qib_jov_project_info_t* info);
// Hangs the project into the folder's set 13 as a template, unless it is one.
void db__jov_project_template_set_info_80(db_handle* h, tbs_dbid_t project,
                                          const qib_jov_project_info_t* info);
void db__jov_project_template_set_info_54(db_handle* h, tbs_dbid_t project,
                                          const qib_jov_project_info_t* info);
void db__jov_project_get_info_80(db_handle* h, tbs_dbid_t project, qib_jov_project_info_t* info);
void db__jov_project_get_info_54(db_handle* h, tbs_dbid_t project, qib_jov_project_info_t* info);
void db__jov_project_detach_from_parent_folder_80(db_handle* h, tbs_dbid_t project);
void db__jov_project_detach_from_parent_folder_54(db_handle* h, tbs_dbid_t project);
// Deletes the record and the project's process variables; its streams stay,
// without an owner in sets 9 and 10.
void db__jov_project_delete_obj_80(db_handle* h, tbs_dbid_t project);
void db__jov_project_delete_obj_54(db_handle* h, tbs_dbid_t project);

// Every project that is not a template, by ascending dbid.
void db__jov_project_get_all_projects_80(db_handle* h, db_cursor** cursor, int batch,
                                         tbs_dbid_t* out, int* count);
void db__jov_project_get_all_projects_54(db_handle* h, db_cursor** cursor, int batch,
                                         tbs_dbid_t* out, int* count);
void db__jov_project_next_objs_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                  tbs_dbid_t* out, int* count);
void db__jov_project_next_objs_54(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                  tbs_dbid_t* out, int* count);

#define DB_JOV_PROJECT_LISTING(name)                                                               \
    int name##_80(db_handle* h, tbs_dbid_t project, db_cursor** cursor, int batch,                 \
                  tbs_dbid_t* out, int* count);                                                    \
    int name##_54(db_handle* h, tbs_dbid_t project, db_cursor** cursor, int batch,                 \
                  tbs_dbid_t* out, int* count);
// The members of set 9 or 10.
DB_JOV_PROJECT_LISTING(db__jov_project_get_child_streams)
DB_JOV_PROJECT_LISTING(db__jov_project_get_stream_templates)
// The integration stream, then every stream below it in post-order; 8 and
// the cursor closed when a later call finds the project's first stream gone
// or another one.
DB_JOV_PROJECT_LISTING(db__jov_project_get_child_streams_rec)
#undef DB_JOV_PROJECT_LISTING
