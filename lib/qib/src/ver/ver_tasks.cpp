// The tasks of the change-management layer linked to versions: the
// versions of a task and the tasks of a version.
#include <cstdint>

#include "db/db_admin.h"
#include "qib/limits.h"
#include "qib/map_perm.h"
#include "qib/obj.h"
#include "qib/ver.h"
#include "ver/ver_internal.h"

using namespace ver_internal;

namespace {

constexpr const char* source = "lib/qib/src/ver/ver_tasks.cpp";
// The name the versions-of-a-task query goes by in its traces and errors.
constexpr const char* task_query = "ver_task_get_tasks";

}  // namespace

// The task key: the task's dbid (0: found by its name), the task type 1
// and the name.
tbs_status_t ver_task_get_vers(qibinfo* qibh, const char* name, const tbs_dbid_t* task,
                               qib_cursor_h_t* cursor, int max, tbs_dbid_t* vers, int* count) {
    qib_query::called(VER_SUBSYS, task_query);
    if (qibh == nullptr || (name == nullptr && task == nullptr) || cursor == nullptr ||
        count == nullptr || max < 0 || (max > 0 && vers == nullptr)) {
        if (count != nullptr) *count = 0;
        return qib_query::bad_args(VER_SUBSYS, task_query, source, __LINE__, TBS_ST_EINVAL);
    }
    const int batch = max > static_cast<int>(QIB_BATCH_MAX) ? static_cast<int>(QIB_BATCH_MAX) : max;
    const bool was_done = *cursor != nullptr && (*cursor)->done != 0;
    const tbs_status_t st = ob_batch_in(
        qibh, VER_SUBSYS, source, task_query, DB_AREA_OBJECTS, cursor, count,
        [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t* own) -> int {
            *n = 0;
            std::int32_t level = 0;
            if ((*own = map_get_feature_level(qibh, &level)) != TBS_STATUS_OK) return -1;
            // Below feature level 7 no version has tasks: the scan ends empty.
            if (level < OBJ_TASKS_FEATURE_LEVEL || batch == 0) {
                *token = 0;
                return DB_OK;
            }
            qib_task_info_t key{task != nullptr ? *task : 0, OBJ_TASK_TYPE,
                                const_cast<char*>(name != nullptr ? name : "")};
            const int r = db_task_get_objs(dbh, &key, token, batch, vers, n);
            if (r != DB_OK) *n = 0;
            return r;
        });
    if (was_done || st != TBS_STATUS_OK) *count = 0;
    return st;
}

tbs_status_t ver_get_tasks(qibinfo* qibh, tbs_dbid_t ver, qib_cursor_h_t* cursor, int max,
                           tbs_dbid_t* tasks, int* count) {
    frame f(qibh, "ver_get_tasks", source);
    tbs_status_t st = f.enter(ver, __LINE__);
    if (st == TBS_STATUS_OK) st = f.done(obj_get_tasks(qibh, ver, cursor, max, tasks, count), __LINE__);
    if (st != TBS_STATUS_OK && count != nullptr) *count = 0;
    return st;
}

tbs_status_t ver_free_tasks(qibinfo* qibh, int count, tbs_dbid_t* tasks) {
    qib_query::called(VER_SUBSYS, "ver_free_tasks");
    return obj_free_tasks(qibh, count, tasks);
}
