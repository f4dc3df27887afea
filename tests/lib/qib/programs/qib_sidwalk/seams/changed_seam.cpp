// Linked into the test build of qib_sidwalk only: with
// VELKA_TEST_SIDWALK_CHANGE_DBID naming an object, its stored owner becomes
// UNIX:UID-4242 after the walk and before the changes, as if another client
// had changed it meanwhile.  The shipped program reads no such switch.
#include <cstdlib>

#include "qib/qib_obj.h"
#include "qib/qib_tools.h"
#include "sidwalk.h"

namespace {

void change_owner(sidwalk_run& r) {
    const char* v = std::getenv("VELKA_TEST_SIDWALK_CHANGE_DBID");
    if (v == nullptr) return;
    const tbs_dbid_t dbid = static_cast<tbs_dbid_t>(std::strtoul(v, nullptr, 10));
    tbs_fstat_db_t fs{};
    if (qib_obj_get_stored_fstat_db(r.qibh, dbid, &fs) != TBS_STATUS_OK) std::abort();
    fs.owner = credutl_uid_to_sid(4242);
    if (qib_obj_set_fstat_db(r.qibh, dbid, &fs) != TBS_STATUS_OK) std::abort();
}

[[maybe_unused]] const bool installed = [] {
    sidwalk_before_apply = change_owner;
    return true;
}();

}  // namespace
