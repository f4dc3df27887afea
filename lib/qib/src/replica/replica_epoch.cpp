// The epoch row of a replica, and its release.  A source of their own:
// tests of the modules that print rows stand them in.
#include <cstring>

#include "common/info_frame.h"
#include "db/db_admin.h"
#include "ks/pfm.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/replica.h"
#include "tbs/status.h"

namespace {

constexpr const char* source = "lib/qib/src/replica/replica_epoch.cpp";
constexpr qib_info::mtypes REPLICA{REPLICA_MTYPE};

// The database's row, released through the database however the read
// ends (no raise lets go of it half-way).
struct db_row {
    db_handle* dbh = nullptr;
    qib_epoch_row_entry_t* row = nullptr;
    int count = 0;
    ~db_row() { drop(); }
    void drop() {
        if (row == nullptr) return;
        pfm_inhibit();
        db_replica_free_epoch_row(dbh, row, count);
        pfm_enable();
        row = nullptr;
        count = 0;
    }
};

}  // namespace

tbs_status_t replica_get_epoch_row(qibinfo* qibh, tbs_dbid_t replica, stg_area area,
                                   qib_epoch_row_entry_t** row, int* count) {
    qib_info::read_frame f(qibh, REPLICA_SUBSYS, "replica_get_epoch_row", source);
    if (row == nullptr || count == nullptr) {
        qib_info::called(REPLICA_SUBSYS, "replica_get_epoch_row");
        return f.bad_args(__LINE__);
    }
    *row = nullptr;
    *count = 0;
    qib_epoch_row_entry_t* made = nullptr;
    db_row got;
    tbs_status_t st = TBS_STATUS_OK;
    PFM_TRY {
        if ((st = f.enter(__LINE__)) != TBS_STATUS_OK) return st;
        if ((st = f.check(replica, REPLICA, __LINE__)) != TBS_STATUS_OK) return st;
        tbs_dbid_t self = 0;
        if ((st = map_get_wk_obj(qibh, REPLICA_WK_THIS, &self)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        got.dbh = f.dbh();
        int r = db_replica_get_epoch_row(f.dbh(), replica, &got.count, &got.row);
        if (r != DB_OK) return f.fail_db(r, __LINE__);
        const int n = got.count < 0 ? 0 : got.count;
        const int extra = replica == self ? 1 : 0;
        // Room for one entry at least: an empty row is still a block the
        // caller frees.
        const int room = n + extra > 0 ? n + extra : 1;
        made = static_cast<qib_epoch_row_entry_t*>(
            stg_alloc(area, static_cast<std::uint32_t>(room * sizeof(qib_epoch_row_entry_t))));
        if (made == nullptr) return f.fail(TBS_ST_ENOMEM, __LINE__);
        if (n > 0) std::memcpy(made, got.row, static_cast<std::size_t>(n) * sizeof *made);
        got.drop();
        if (extra != 0) {
            qib_oplog_id_t id = 0;
            if ((r = db_oplog_get_info(f.dbh(), &id)) != DB_OK) {
                if (area == STG_AREA_HEAP) stg_free(made);
                return f.fail_db(r, __LINE__);
            }
            made[n] = qib_epoch_row_entry_t{self, id};
        }
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
            if (area == STG_AREA_HEAP) stg_free(made);
            return st;
        }
        *row = made;
        *count = n + extra;
    }
    PFM_CATCH(status) {
        // A raise inside: every transaction of the handle goes, with both
        // rows, and the raise goes on.
        got.drop();
        f.abort();
        map_db_abort_all_trans(qibh);
        if (made != nullptr && area == STG_AREA_HEAP) stg_free(made);
        *row = nullptr;
        *count = 0;
        pfm_raise(status);
    }
    PFM_END;
    return TBS_STATUS_OK;
}

tbs_status_t replica_free_epoch_row(qibinfo*, tbs_dbid_t, qib_epoch_row_entry_t* row) {
    if (row != nullptr) stg_free(row);
    return TBS_STATUS_OK;
}
