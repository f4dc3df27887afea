// The object database: public calls on the change-management container tree
// (jov folders, projects, streams and activities, baselines, components and
// timelines).
//
// Results, classes and scans as in db/db_obj.h.  Every call but the free
// calls is schema 80 only: on a schema-54 database it is refused (message
// 87, result 1).  The free calls take no handle, work for both schemas and
// take a null record or array as nothing to free.
//
// Flat listings (child folders, child projects, project templates, stream
// templates, child streams, activities, timelines, a project's streams)
// resume after the member they returned last; when that member is gone the
// call answers 8 with nothing listed and the scan stays open until the caller
// closes it (db_cursor_close).  The walks (the _rec calls) list every member
// of a subtree after its own members, the given node left out; the stream
// walks answer 8 and end the scan when the node they stood at is gone, the
// folder walks end it with 0.  A walk of the folders or streams below a node
// hands back token 0 with the batch that completes it, a full one too.
//
// A move that would put a folder or a stream below itself answers 12 and
// writes nothing.
#pragma once

#include <cstdint>

#include "db/db.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

// ---- Folders -------------------------------------------------------------------------------------
// info->dbid: the parent folder, 0 for a top folder.
int db_jov_folder_get_info(db_handle* h, tbs_dbid_t folder, qib_jov_folder_info_t* info);
// Moves the folder under info->dbid; 0, or a dbid that is no folder, leaves
// it where it is.
int db_jov_folder_set_info(db_handle* h, tbs_dbid_t folder, const qib_jov_folder_info_t* info);
// *answer 1 when the ancestor is the folder itself or one of its ancestors.
int db_jov_folder_is_ancestor(db_handle* h, tbs_dbid_t ancestor, tbs_dbid_t folder,
                              tbs_boolean_t* answer);
// *answer 1 when the folder has a child folder or a project (templates do
// not count).
int db_jov_folder_has_child_objs(db_handle* h, tbs_dbid_t folder, tbs_boolean_t* answer);
int db_jov_folder_get_all_folders(db_handle* h, std::uint32_t* token, int batch, tbs_dbid_t* out,
                                  int* count);
int db_jov_folder_get_child_folders(db_handle* h, tbs_dbid_t folder, std::uint32_t* token,
                                    int batch, tbs_dbid_t* out, int* count);
int db_jov_folder_get_child_folders_rec(db_handle* h, tbs_dbid_t folder, std::uint32_t* token,
                                        int batch, tbs_dbid_t* out, int* count);
int db_jov_folder_get_project_templates(db_handle* h, tbs_dbid_t folder, std::uint32_t* token,
                                        int batch, tbs_dbid_t* out, int* count);
int db_jov_folder_get_child_projects(db_handle* h, tbs_dbid_t folder, std::uint32_t* token,
                                     int batch, tbs_dbid_t* out, int* count);
// The projects of every folder below, then the folder's own.
int db_jov_folder_get_child_projects_rec(db_handle* h, tbs_dbid_t folder, std::uint32_t* token,
                                         int batch, tbs_dbid_t* out, int* count);

// ---- Projects ------------------------------------------------------------------------------------
// info: dbid the folder, flag1 1 for a template, flag2 1 when the project
// has streams.
int db_jov_project_get_info(db_handle* h, tbs_dbid_t project, qib_jov_project_info_t* info);
// Moves the project into the projects of info->dbid (0: stays).
int db_jov_project_set_info(db_handle* h, tbs_dbid_t project, const qib_jov_project_info_t* info);
// Every project that is not a template, by ascending dbid.
int db_jov_project_get_all_projects(db_handle* h, std::uint32_t* token, int batch, tbs_dbid_t* out,
                                    int* count);
// Makes the project a template of folder info->dbid.
int db_jov_project_template_set_info(db_handle* h, tbs_dbid_t project,
                                     const qib_jov_project_info_t* info);
int db_jov_project_get_stream_templates(db_handle* h, tbs_dbid_t project, std::uint32_t* token,
                                        int batch, tbs_dbid_t* out, int* count);
int db_jov_project_get_child_streams(db_handle* h, tbs_dbid_t project, std::uint32_t* token,
                                     int batch, tbs_dbid_t* out, int* count);
// The project's first stream, then every stream below it.
int db_jov_project_get_child_streams_rec(db_handle* h, tbs_dbid_t project, std::uint32_t* token,
                                         int batch, tbs_dbid_t* out, int* count);

// ---- Streams -------------------------------------------------------------------------------------
// info: name (null keeps the stored one), dbid the parent stream or project
// (0: stays).  A stream keeps a place it already has.
int db_jov_stream_set_info(db_handle* h, tbs_dbid_t stream, const qib_jov_stream_info_t* info);
// info->name a new string (null when none), released by
// db_jov_stream_free_info; mtype 39 under a stream, 37 under a project;
// flag 1 for a template.
int db_jov_stream_get_info(db_handle* h, tbs_dbid_t stream, qib_jov_stream_info_t* info);
int db_jov_stream_free_info(qib_jov_stream_info_t* info);
// Stores the name and makes the stream a template of project info->dbid.
int db_jov_stream_template_set_info(db_handle* h, tbs_dbid_t stream,
                                    const qib_jov_stream_info_t* info);
// Every stream that is not a template, by ascending dbid.
int db_jov_stream_get_all_streams(db_handle* h, std::uint32_t* token, int batch, tbs_dbid_t* out,
                                  int* count);
int db_jov_stream_get_child_streams(db_handle* h, tbs_dbid_t stream, std::uint32_t* token,
                                    int batch, tbs_dbid_t* out, int* count);
int db_jov_stream_get_child_activities(db_handle* h, tbs_dbid_t stream, std::uint32_t* token,
                                       int batch, tbs_dbid_t* out, int* count);
int db_jov_stream_get_child_activities_with_modcount(db_handle* h, tbs_dbid_t stream,
                                                     std::uint32_t* token, int batch,
                                                     qib_jov_activity_modcount_t* out, int* count);
int db_jov_stream_get_child_timelines(db_handle* h, tbs_dbid_t stream, std::uint32_t* token,
                                      int batch, tbs_dbid_t* out, int* count);
int db_jov_stream_get_child_streams_rec(db_handle* h, tbs_dbid_t stream, std::uint32_t* token,
                                        int batch, tbs_dbid_t* out, int* count);
int db_jov_stream_has_child_activities(db_handle* h, tbs_dbid_t stream, tbs_boolean_t* answer);
int db_jov_stream_has_child_streams(db_handle* h, tbs_dbid_t stream, tbs_boolean_t* answer);
// *answer 1 when a timeline of the stream holds a baseline.
int db_jov_stream_has_child_baselines(db_handle* h, tbs_dbid_t stream, tbs_boolean_t* answer);
int db_jov_stream_has_child_objs(db_handle* h, tbs_dbid_t stream, tbs_boolean_t* answer);
int db_jov_stream_get_project(db_handle* h, tbs_dbid_t stream, tbs_dbid_t* project);
// The views associated with the stream, by ascending view dbid.
int db_jov_stream_get_views(db_handle* h, tbs_dbid_t stream, std::uint32_t* token, int batch,
                            tbs_dbid_t* out, int* count);
// Note the orders: set (activity, stream, timeline folder), get (timeline,
// activity, stream folder).
int db_jov_stream_set_legacy_info(db_handle* h, tbs_dbid_t stream, tbs_dbid_t activity_folder,
                                  tbs_dbid_t stream_folder, tbs_dbid_t timeline_folder);
int db_jov_stream_get_legacy_info(db_handle* h, tbs_dbid_t stream, tbs_dbid_t* timeline_folder,
                                  tbs_dbid_t* activity_folder, tbs_dbid_t* stream_folder);

// ---- Jov activities ------------------------------------------------------------------------------
// info: name (a new string, null for none), dbid1 the stream, value the
// change-set count, dbid2 the state.
int db_jov_activity_get_info(db_handle* h, tbs_dbid_t activity, qib_jov_activity_info_t* info);
int db_jov_activity_free_info(qib_jov_activity_info_t* info);
// A null or zero field leaves the stored value; a stream moves the activity.
int db_jov_activity_set_info(db_handle* h, tbs_dbid_t activity,
                             const qib_jov_activity_info_t* info);
// The change-set count never goes down: a count below the stored one is
// refused (result 1) and the stored count kept.
int db_jov_activity_cset_set_count(db_handle* h, tbs_dbid_t activity, std::uint32_t count);
int db_jov_activity_increment_cset_count(db_handle* h, tbs_dbid_t activity, std::uint32_t* count);
int db_jov_activity_set_changeset(db_handle* h, tbs_dbid_t activity, std::uint32_t n,
                                  const qib_jov_activity_cset_t* entries);
// *entries a new array, released by db_jov_activity_free_changeset.
int db_jov_activity_get_changeset(db_handle* h, tbs_dbid_t activity, std::uint32_t* n,
                                  qib_jov_activity_cset_t** entries);
int db_jov_activity_free_changeset(std::uint32_t n, qib_jov_activity_cset_t* entries);
int db_jov_activity_get_all_activities(db_handle* h, std::uint32_t* token, int batch,
                                       tbs_dbid_t* out, int* count);
// The activities of every stream below the stream, then the stream's own.
int db_jov_stream_get_child_activities_rec(db_handle* h, tbs_dbid_t stream, std::uint32_t* token,
                                           int batch, tbs_dbid_t* out, int* count);
int db_jov_activity_is_parent_stream(db_handle* h, tbs_dbid_t stream, tbs_dbid_t activity,
                                     tbs_boolean_t* answer);
int db_jov_activity_has_changeset(db_handle* h, tbs_dbid_t activity, tbs_boolean_t* answer);
// A view whose current activity this is, 0 when none.
int db_jov_activity_get_view(db_handle* h, tbs_dbid_t activity, tbs_dbid_t* view);

// ---- Baselines, components, timelines ------------------------------------------------------------
// info: dbid the owner (0: stays; a timeline, else it must be a component),
// text1 and text2 (null clears).  A baseline keeps an owner it already has
// of that kind.
int db_jov_baseline_set_info(db_handle* h, tbs_dbid_t baseline,
                             const qib_jov_baseline_info_t* info);
// info: dbid the timeline or component holding the baseline, mtype 40 or 35,
// both texts new strings (null for none), released by
// db_jov_baseline_free_info.
int db_jov_baseline_get_info(db_handle* h, tbs_dbid_t baseline, qib_jov_baseline_info_t* info);
int db_jov_baseline_free_info(qib_jov_baseline_info_t* info);
// The lists below are stored whole in the caller's order and replaced whole
// (count 0 clears); the get calls hand back a new array and its count, to be
// released by the matching free call also when the count is 0.
int db_jov_baseline_set_changeset(db_handle* h, tbs_dbid_t baseline, std::uint32_t n,
                                  const qib_jov_baseline_cset_list_t* entries);
int db_jov_baseline_get_changeset(db_handle* h, tbs_dbid_t baseline, std::uint32_t* n,
                                  qib_jov_baseline_cset_list_t** entries);
int db_jov_baseline_free_changeset(std::uint32_t n, qib_jov_baseline_cset_list_t* entries);
int db_jov_component_set_baseline(db_handle* h, tbs_dbid_t component, std::uint32_t n,
                                  const qib_baseline_t* entries);
int db_jov_component_get_baseline(db_handle* h, tbs_dbid_t component, std::uint32_t* n,
                                  qib_baseline_t** entries);
int db_jov_component_free_baseline(std::uint32_t n, qib_baseline_t* entries);
// info->dbid: the stream; a timeline that has one keeps it (0: stays).
int db_jov_timeline_set_info(db_handle* h, tbs_dbid_t timeline,
                             const qib_jov_timeline_info_t* info);
int db_jov_timeline_get_info(db_handle* h, tbs_dbid_t timeline, qib_jov_timeline_info_t* info);
int db_jov_timeline_set_baseline(db_handle* h, tbs_dbid_t timeline, std::uint32_t n,
                                 const qib_timeline_t* entries);
int db_jov_timeline_get_baseline(db_handle* h, tbs_dbid_t timeline, std::uint32_t* n,
                                 qib_timeline_t** entries);
int db_jov_timeline_free_baseline(std::uint32_t n, qib_timeline_t* entries);
