// The public entries of the text-mode switch and the configuration-record
// checker, module qib_tools.

#include <cstdint>

#include "common/query_frame.h"
#include "db/db.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "entry/qib_entry.h"
#include "entry/qib_entry_update.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/obj.h"
#include "qib/qib_tools.h"
#include "tbs/status.h"

namespace {

// The repository object's flag of the PC line-count mode.
constexpr std::uint32_t flag_pc_line_count = 0x1000;
// The well-known index of the repository object.
constexpr int wk_repository = 1;

tbs_status_t set_pc_line_count(qibinfo* qibh, int on) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    tbs_dbid_t repo = 0;
    if ((st = map_get_wk_obj(qibh, wk_repository, &repo)) != TBS_STATUS_OK) return st;
    st = qib_entry_in_update(qibh, [&](db_handle* dbh) {
        std::uint32_t flags = 0;
        const int r = db_obj_get_info(dbh, repo, &flags, nullptr, nullptr, nullptr);
        if (r != DB_OK) return r;
        const std::uint32_t want = on ? flags | flag_pc_line_count : flags & ~flag_pc_line_count;
        return want == flags ? DB_OK : db_obj_set_info(dbh, repo, want);
    });
    // The kept flag and the cached flag word are read again by the next
    // transaction, whatever became of this one.
    map_objflags_cache_action(qibh, QIB_CACHE_FLUSH);
    qibh->refresh_needed = 1;
    if (st == TBS_STATUS_OK) qibh->pc_line_count = on ? 1 : 0;
    return st;
}

tbs_status_t set_data(qibinfo* qibh, tbs_dbid_t cr, tbs_dbid_t view, std::uint32_t word1,
                      std::uint32_t word2, const tbs_cr_compressed_t* data) {
    // Exactly one of a view and data, the data not empty, the words clear:
    // anything else the database would take for an internal error.
    if (cr == 0 || (view != 0) == (data != nullptr) || word1 != 0 || word2 != 0 ||
        (data != nullptr && (data->size == 0 || data->bytes == nullptr)))
        return qib_query::bad_args(QIB_ENTRY_SUBSYS, "qib_cr_set_data", __FILE__, __LINE__,
                                   TBS_ST_EINVAL);
    return qib_entry_in_update(qibh,
                               [&](db_handle* dbh) { return db_cr_set_data(dbh, cr, view, data); });
}

}  // namespace

tbs_status_t qib_obj_set_fstat_db(qibinfo* qibh, tbs_dbid_t obj, const tbs_fstat_db_t* fstat) {
    return QIB_ENTRY_GUARDED(qibh, obj_set_fstat_db(qibh, obj, fstat));
}

tbs_status_t qib_ob_set_pc_line_count(qibinfo* qibh, int on) {
    return QIB_ENTRY_GUARDED(qibh, set_pc_line_count(qibh, on));
}

tbs_status_t qib_cr_set_data(qibinfo* qibh, tbs_dbid_t cr, tbs_dbid_t view, std::uint32_t word1,
                             std::uint32_t word2, const tbs_cr_compressed_t* data) {
    return QIB_ENTRY_GUARDED(qibh, set_data(qibh, cr, view, word1, word2, data));
}
