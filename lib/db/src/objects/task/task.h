// Tasks: named work items of a kind (a 32-bit number) to which objects,
// typically versions, are linked.  A task is identified by its name and
// kind together and lives as long as objects are linked to it: the last
// unlink deletes it with its name.  Each (object, task) pair is linked once.
//
// Schema 80 only: every operation but the free refuses under schema 54
// (message 87, result 1), and the schema-54 object deletion does not touch
// tasks.
//
// Listings take a cursor (null to start) and hand back up to the batch size
// of dbids per call; they have ended when the cursor comes back null.  A
// batch of 0 or less hands back nothing and leaves the cursor as it was.
// The listings of an element's versions and of all tasks read at most the
// larger of the batch and 256 (128) entries per call, so a call may return
// fewer than asked, even none, while the cursor stays open.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

struct db_task_info_t {
    tbs_dbid_t dbid;  // 0: find the task by name and kind
    std::int32_t kind;
    char* name;  // NUL-terminated; allocated by get, freed by free
};

// A new task of the info's name and kind with no links; its dbid is also
// written into the info.
DB_DECLARE_BUILDS(tbs_dbid_t, db__task_create_task, (db_handle * h, db_task_info_t* info))
// The task of the info's name and kind (created when absent and create is
// nonzero), or 0; the answer is also written into the info.
DB_DECLARE_BUILDS(tbs_dbid_t, db__task_find_task, (db_handle * h, int create, db_task_info_t* info))
DB_DECLARE_BUILDS(void, db__task_link_object, (db_handle * h, tbs_dbid_t object, tbs_dbid_t task))
DB_DECLARE_BUILDS(void, db__task_unlink_object, (db_handle * h, tbs_dbid_t object, tbs_dbid_t task))
DB_DECLARE_BUILDS(void, db__task_remove_all_from_obj, (db_handle * h, tbs_dbid_t object))
// The object's tasks (of the kind; 0 for all) in task-dbid order.
DB_DECLARE_BUILDS(void, db__task_find_tasks_by_obj,
                  (db_handle * h, tbs_dbid_t object, std::int32_t kind, db_cursor** cursor,
                   int batch, tbs_dbid_t* out, int* count))
// The task's objects in object-dbid order.
DB_DECLARE_BUILDS(void, db__task_find_objs_by_task,
                  (db_handle * h, tbs_dbid_t task, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))
// The element's versions (directory versions, derived-object versions,
// versions) that are linked to a task, each once, in dbid order.
DB_DECLARE_BUILDS(void, db__task_find_vers_by_elem,
                  (db_handle * h, tbs_dbid_t elem, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))
// The tasks in dbid order of the kind (0: any) whose name contains the
// pattern (null: any).
DB_DECLARE_BUILDS(void, db__task_next_tasks,
                  (db_handle * h, std::int32_t kind, const char* pattern, db_cursor** cursor,
                   int batch, tbs_dbid_t* out, int* count))
// The task's dbid, kind and name (a new buffer).
DB_DECLARE_BUILDS(void, db__task_get_task, (db_handle * h, tbs_dbid_t task, db_task_info_t* info))
// Frees the name of an info filled by get (both schemas).
DB_DECLARE_BUILDS(void, db__task_free_task, (db_task_info_t * info))
