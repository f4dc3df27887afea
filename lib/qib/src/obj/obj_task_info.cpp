// The tasks of an object with their texts, one batch a call.

#include <vector>

#include "db/db_admin.h"
#include "ks/stg.h"
#include "obj_internal.h"
#include "qib/map_db.h"
#include "qib/map_perm.h"
#include "qib/obj.h"
#include "tbs/status.h"

using namespace obj_internal;

tbs_status_t obj_get_task_infos(qibinfo* qibh, tbs_dbid_t obj, qib_cursor_h_t* cursor, int max,
                                qib_task_info_t* tasks, int* count) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_task_infos");
    if (obj == 0 || cursor == nullptr || tasks == nullptr || count == nullptr || max < 0)
        return bad_args("obj_get_task_infos", __LINE__);
    std::int32_t level = 0;
    if ((st = map_get_feature_level(qibh, &level)) != TBS_STATUS_OK) {
        *count = 0;
        return st;
    }
    const int n = capped(max);
    std::vector<qib_task_info_t> infos;
    return batch(qibh, "obj_get_task_infos", cursor, count,
                 [&](db_handle* dbh, std::uint32_t* token, int* got, tbs_status_t*) {
                     *got = 0;
                     // Below feature level 7 objects have no tasks.
                     if (level < OBJ_TASKS_FEATURE_LEVEL || n == 0) {
                         *token = 0;
                         return DB_OK;
                     }
                     infos.assign(static_cast<std::size_t>(n), qib_task_info_t{});
                     const int r = db_obj_get_tasks(dbh, obj, OBJ_TASK_TYPE, token, n,
                                                    infos.data(), got);
                     if (r != DB_OK) {
                         *got = 0;
                         return r;
                     }
                     // The texts are the database's: each record gets a heap
                     // copy (null when none can be made), freed by the caller.
                     for (int i = 0; i < *got; ++i) {
                         const qib_task_info_t& in = infos[static_cast<std::size_t>(i)];
                         tasks[i] = in;
                         tasks[i].text = in.text != nullptr ? stg_strdup(in.text) : nullptr;
                     }
                     return db_obj_free_tasks(dbh, *got, infos.data());
                 });
}
