// The label types on a version and the mastership check over them.
#include "qib/ver.h"

#include "qib/lbtype.h"
#include "ver/ver_internal.h"

using namespace ver_internal;

namespace {

// Reads the label types of a version in batches through a cursor the caller holds, and runs the
// mastership check by giving a scan two callbacks: one fetches a batch through ver_next_labels,
// the other checks one label type of that batch.
constexpr const char* source = "lib/qib/src/ver/ver_labels.cpp";

}  // namespace

tbs_status_t ver_next_labels(qibinfo* qibh, tbs_dbid_t ver, qib_cursor_h_t* cursor, int max,
                             tbs_dbid_t* lbtypes, int* count) {
    return qib_info::cursor_batch(
        qibh, VER_SUBSYS, "ver_next_labels", source, ver, &VERSION, cursor, max, lbtypes, count,
        [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            return db_ver_next_labels(dbh, ver, token, max, lbtypes, n);
        });
}

tbs_status_t ver_check_modmaster(qibinfo* qibh, tbs_dbid_t ver, int* conflict) {
    // Shared by the two callbacks below: the fetch fills it and the check reads entry i, so a
    // fetch must not ask for more than VER_MODMASTER_BATCH entries.
    tbs_dbid_t lbtypes[VER_MODMASTER_BATCH];
    return qib_info::modmaster_scan<VER_MODMASTER_BATCH>(
        qibh, VER_SUBSYS, "ver_check_modmaster", source, ver, VERSION, conflict,
        [&](qib_cursor_h_t* cursor, int batch, int* n) {
            return ver_next_labels(qibh, ver, cursor, batch, lbtypes, n);
        },
        [&](int i, int* found) { return lbtype_check_modmaster(qibh, lbtypes[i], found); });
}
