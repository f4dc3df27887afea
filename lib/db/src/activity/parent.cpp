// The parent lookup over the legacy activity records.
#include "activity/parent.h"

#include "core/module.h"

// Finds the activity record by its dbid, then reads the parent field of that record into the
// caller's output, for each schema type S.
template <class S>
void db__activity_get_parent_activity(db_handle* h, tbs_dbid_t activity, tbs_dbid_t* parent) {
    db::eng e(h);
    e.find_dbid(S::activity::dbid, activity);
    e.crread(S::activity::parent, parent);
}

DB_DEFINE_BUILDS(void, db__activity_get_parent_activity,
                 (db_handle * h, tbs_dbid_t activity, tbs_dbid_t* parent), (h, activity, parent))
