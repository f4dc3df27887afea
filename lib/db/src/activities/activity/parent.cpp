// The parent lookup: the legacy activity record in schema 54, the activity
// view in schema 80.
#include "activities/activity/parent.h"

#include "activities/activity/jov_kinds.h"
#include "base/frame/module.h"

template <class S>
void db__activity_get_parent_activity(db_handle* h, tbs_dbid_t activity, tbs_dbid_t* parent) {
    if constexpr (S::schema == 80) {
        // Schema 80 stores no legacy activity records: climb the activity
        // view (0 for an object outside it).
        qib_activity_info_flag_t flags = 0;
        db::jov_kinds::parent_and_flags(h, activity, parent, &flags);
    } else {
        db::eng e(h);
        e.find_dbid(S::activity::dbid, activity);
        e.crread(S::activity::parent, parent);
    }
}

DB_DEFINE_BUILDS(void, db__activity_get_parent_activity,
                 (db_handle * h, tbs_dbid_t activity, tbs_dbid_t* parent), (h, activity, parent))
