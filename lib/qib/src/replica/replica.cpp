// Replica records: the record, one epoch-row entry, export rows and times,
// the feature level, the state flags, whether replication may be switched
// off, the replay check for deleted replicas, and a branch's mastership
// and latest version.
#include <cstring>

#include "common/info_frame.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/obj_master.h"
#include "replica_internal.h"
#include "tbs/status.h"

using qib_info::read_frame;

namespace {

constexpr const char* source = "lib/qib/src/replica/replica.cpp";
constexpr qib_info::mtypes REPLICA{REPLICA_MTYPE};
// The qib object's well-known index.
constexpr int wk_qib = 1;
// Room for a replica's name in the replay messages.
constexpr int name_room = 255;

}  // namespace

namespace replica_detail {

// Shared body of the three flag queries below; op is the name the call reports itself under. The
// answer is read into a local and copied to *flag only once f.end has succeeded, so on failure the
// caller finds 0 there, not a half-confirmed value. A caller must therefore look at the status
// before trusting a 0.
tbs_status_t state_flag(qibinfo* qibh, const char* op, tbs_dbid_t replica, std::uint32_t mask,
                        int* flag) {
    read_frame f(qibh, REPLICA_SUBSYS, op, source);
    // This path returns before f.enter is reached, so the call is announced explicitly here. The
    // other operations with a read_frame do the same for their null arguments.
    if (flag == nullptr) {
        qib_info::called(REPLICA_SUBSYS, op);
        return f.bad_args(__LINE__);
    }
    *flag = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(replica, REPLICA, __LINE__)) != TBS_STATUS_OK) return st;
    int got = 0;
    if ((st = obj_get_flag(qibh, replica, mask, &got)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *flag = got;
    return TBS_STATUS_OK;
}

}  // namespace replica_detail

// ---- The record ---------------------------------------------------------------------------

tbs_status_t replica_get_info(qibinfo* qibh, tbs_dbid_t replica, stg_area area,
                              qib_replica_info_t* info, qib_wndx_preserve_t* preserve) {
    read_frame f(qibh, REPLICA_SUBSYS, "replica_get_info", source);
    if (info == nullptr || preserve == nullptr) {
        qib_info::called(REPLICA_SUBSYS, "replica_get_info");
        return f.bad_args(__LINE__);
    }
    *info = qib_replica_info_t{};
    *preserve = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(replica, REPLICA, __LINE__)) != TBS_STATUS_OK) return st;
    // The record is built in a local and handed out at the very end. Until then *info stays empty,
    // so a caller that gets an error has nothing to free.
    qib_replica_info_t rec{};
    const int r = db_replica_get_info(f.dbh(), replica, &rec);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // The area decides who owns the name. For STG_AREA_HEAP the record is returned as the database
    // layer allocated it and is released later with replica_free_info. For another area the name
    // is duplicated there first and the database's record is freed straight away, so the copy must
    // come before the free. A null name becomes an empty string on this path only.
    if (area != STG_AREA_HEAP) {
        char* copy = stg_area_strdup(area, rec.name != nullptr ? rec.name : "");
        db_replica_free_info(f.dbh(), &rec);
        if (copy == nullptr) return f.fail(TBS_ST_ENOMEM, __LINE__);
        rec.name = copy;
    }
    std::int32_t mode = 0;
    // Two different failures meet here. If reading the preserve mode failed, the frame is still
    // open and has to be closed through f.fail; if f.end itself failed, its status is returned as
    // it is. f.open() tells them apart.
    if ((st = map_replica_get_wndx_preserve(qibh, replica, &mode)) != TBS_STATUS_OK ||
        (st = f.end(__LINE__)) != TBS_STATUS_OK) {
        // Only the heap record is still held at this point; for other areas it was already freed
        // above, and freeing it again would be a double free.
        if (area == STG_AREA_HEAP) db_replica_free_info(f.dbh(), &rec);
        return f.open() ? f.fail(st, __LINE__) : st;
    }
    *info = rec;
    *preserve = mode;
    return TBS_STATUS_OK;
}

// Counterpart of replica_get_info for records obtained with STG_AREA_HEAP. A null info is accepted
// as nothing to do. The record is reset to empty only after the database layer has freed it; on an
// error the reset is skipped.
tbs_status_t replica_free_info(qibinfo* qibh, qib_replica_info_t* info) {
    qib_info::called(REPLICA_SUBSYS, "replica_free_info");
    if (info == nullptr) return TBS_STATUS_OK;
    db_handle* dbh = nullptr;
    const tbs_status_t st = map_get_dbh(qibh, 1, 0, &dbh);
    if (st != TBS_STATUS_OK) return st;
    const int r = db_replica_free_info(dbh, info);
    if (r != DB_OK) return map_db_report_error(qibh, r);
    *info = qib_replica_info_t{};
    return TBS_STATUS_OK;
}

// ---- One epoch-row entry ------------------------------------------------------------------

tbs_status_t replica_get_epoch_row_entry(qibinfo* qibh, tbs_dbid_t replica, tbs_dbid_t other,
                                         qib_epoch_row_entry_t* entry) {
    // Unlike replica_get_info, this leaves *entry untouched on every failure, including
    // TBS_ST_NOT_FOUND, so callers must not read it without checking the status.
    read_frame f(qibh, REPLICA_SUBSYS, "replica_get_epoch_row_entry", source);
    if (entry == nullptr) {
        qib_info::called(REPLICA_SUBSYS, "replica_get_epoch_row_entry");
        return f.bad_args(__LINE__);
    }
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(replica, REPLICA, __LINE__)) != TBS_STATUS_OK) return st;
    // The current replica's id decides where the answer comes from. Say it is A: asking for (A, A)
    // reads the operation log, asking for (B, B) looks up B in A's own row, and asking for (B, C)
    // or (A, C) looks up C in the row of the replica named first.
    tbs_dbid_t self = 0;
    if ((st = map_get_wk_obj(qibh, REPLICA_WK_THIS, &self)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    int r = DB_OK;
    // The current replica's entry for itself is taken from the log's current id, not from a stored
    // epoch row.
    if (other == replica && replica == self) {
        qib_oplog_id_t id = 0;
        if ((r = db_oplog_get_info(f.dbh(), &id)) != DB_OK) return f.fail_db(r, __LINE__);
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        *entry = qib_epoch_row_entry_t{self, id};
        return TBS_STATUS_OK;
    }
    // How far another replica has seen its own log is what this replica
    // knows of it.
    const tbs_dbid_t row_of = other == replica ? self : replica;
    qib_epoch_row_entry_t* row = nullptr;
    int n = 0;
    if ((r = db_replica_get_epoch_row(f.dbh(), row_of, &n, &row)) != DB_OK)
        return f.fail_db(r, __LINE__);
    // The scan does not stop at a match, so if an id occurred twice the last entry would win. An
    // empty row leaves found at -1.
    int found = -1;
    for (int i = 0; i < n; ++i)
        if (row[i].replica == other) found = i;
    // The entry is copied out by value because the row it sits in is freed just below.
    const qib_epoch_row_entry_t got = found >= 0 ? row[found] : qib_epoch_row_entry_t{};
    // Inhibit and enable must stay paired, so no return may be placed between them.
    pfm_inhibit();
    db_replica_free_epoch_row(f.dbh(), row, n);
    pfm_enable();
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    // Absence is reported only after the frame has ended well; a failure of f.end takes precedence
    // over it.
    if (found < 0) return TBS_ST_NOT_FOUND;
    *entry = got;
    return TBS_STATUS_OK;
}

// ---- Export rows and times ----------------------------------------------------------------

tbs_status_t replica_get_export_row(qibinfo* qibh, tbs_dbid_t replica, std::int32_t time,
                                    qib_epoch_row_entry_t** row, int* count) {
    read_frame f(qibh, REPLICA_SUBSYS, "replica_get_export_row", source);
    if (row == nullptr || count == nullptr) {
        qib_info::called(REPLICA_SUBSYS, "replica_get_export_row");
        return f.bad_args(__LINE__);
    }
    *row = nullptr;
    *count = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(replica, REPLICA, __LINE__)) != TBS_STATUS_OK) return st;
    qib_epoch_row_entry_t* got = nullptr;
    int n = 0;
    const int r = db_replica_get_exprt_row(f.dbh(), replica, time, &n, &got);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // The row passes to the caller only on full success, to be released with
    // replica_free_export_row. If ending the frame fails, the caller never sees the pointer, so it
    // has to be freed here or it would leak.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        db_replica_free_epoch_row(f.dbh(), got, n);
        return st;
    }
    *row = got;
    *count = n;
    return TBS_STATUS_OK;
}

// The replica argument is unused; the row and its count are enough to free it. The count must be
// the one replica_get_export_row returned. Every failure is folded into TBS_ST_ERROR, without the
// database error report that replica_free_info makes.
tbs_status_t replica_free_export_row(qibinfo* qibh, tbs_dbid_t, qib_epoch_row_entry_t* row,
                                     int count) {
    qib_info::called(REPLICA_SUBSYS, "replica_free_export_row");
    db_handle* dbh = nullptr;
    if (map_get_dbh(qibh, 1, 0, &dbh) != TBS_STATUS_OK) return TBS_ST_ERROR;
    return db_replica_free_epoch_row(dbh, row, count) == DB_OK ? TBS_STATUS_OK : TBS_ST_ERROR;
}

tbs_status_t replica_next_export_times(qibinfo* qibh, tbs_dbid_t replica, qib_cursor_h_t* cursor,
                                       int max, std::int32_t* times, int* count) {
    // cursor_batch runs the whole operation, arguments included, and the lambda supplies just the
    // fetch of one batch from the position in token. The lambda leaves its status pointer alone
    // and reports through the database result code.
    return qib_info::cursor_batch(
        qibh, REPLICA_SUBSYS, "replica_next_export_times", source, replica, &REPLICA, cursor, max,
        times, count, [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            return db_replica_next_exprt_times(dbh, replica, token, max, times, n);
        });
}

// ---- Feature level and state flags ---------------------------------------------------------

tbs_status_t replica_get_feature_level(qibinfo* qibh, tbs_dbid_t replica, std::int32_t* level) {
    read_frame f(qibh, REPLICA_SUBSYS, "replica_get_feature_level", source);
    if (level == nullptr) {
        qib_info::called(REPLICA_SUBSYS, "replica_get_feature_level");
        return f.bad_args(__LINE__);
    }
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(replica, REPLICA, __LINE__)) != TBS_STATUS_OK) return st;
    std::int32_t got = -1;
    const int r = db_replica_get_feature_level(f.dbh(), replica, &got);
    // A replica with no recorded level is not an error: the call succeeds and gives -1. The value
    // is set again in case the failed lookup changed it. Other database errors leave *level
    // untouched.
    if (r == DB_NOT_FOUND) got = -1;
    else if (r != DB_OK) return f.fail_db(r, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *level = got;
    return TBS_STATUS_OK;
}

tbs_status_t replica_is_deleted(qibinfo* qibh, tbs_dbid_t replica, int* flag) {
    return replica_detail::state_flag(qibh, "replica_is_deleted", replica, REPLICA_FLAG_DELETED,
                                      flag);
}

tbs_status_t replica_delete_is_inprogress(qibinfo* qibh, tbs_dbid_t replica, int* flag) {
    // The operation has always named itself so in its traces.
    return replica_detail::state_flag(qibh, "replica_detete_is_inprogress", replica,
                                      REPLICA_FLAG_DELETE_IN_PROGRESS, flag);
}

// The stored flag says disconnected, so the answer is its inverse: flag 1 gives 0, flag 0 gives 1.
// A failed read gives 0 as well, since an off left at 0 would otherwise read as connected. The
// flag goes to a local, so a null connected is tolerated and only the status comes back.
tbs_status_t replica_is_connected(qibinfo* qibh, tbs_dbid_t replica, int* connected) {
    int off = 0;
    const tbs_status_t st = replica_detail::state_flag(qibh, "replica_is_connected", replica,
                                                       REPLICA_FLAG_DISCONNECTED, &off);
    if (connected != nullptr) *connected = st == TBS_STATUS_OK && off == 0 ? 1 : 0;
    return st;
}

// ---- Switching replication off, replay of deleted replicas ---------------------------------

tbs_status_t replica_disable_is_allowed(qibinfo* qibh, tbs_dbid_t leave_out, int* allowed) {
    read_frame f(qibh, REPLICA_SUBSYS, "replica_disable_is_allowed", source);
    if (allowed == nullptr) {
        qib_info::called(REPLICA_SUBSYS, "replica_disable_is_allowed");
        return f.bad_args(__LINE__);
    }
    *allowed = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    tbs_dbid_t self = 0;
    if ((st = map_get_wk_obj(qibh, REPLICA_WK_THIS, &self)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    qib_cursor_h_t cursor = nullptr;
    // The answer starts as yes and one undeleted replica, other than the current one and
    // leave_out, turns it to no.
    int answer = 1;
    do {
        tbs_dbid_t batch[REPLICA_DISABLE_SCAN_BATCH];
        int n = 0;
        if ((st = ob_next_objs(qibh, REPLICA_MTYPE, &cursor, REPLICA_DISABLE_SCAN_BATCH, batch,
                               &n)) != TBS_STATUS_OK)
            break;
        for (int i = 0; i < n && answer != 0 && cursor != nullptr; ++i) {
            // A leave_out of 0 means that no replica is excluded besides the current one.
            if (batch[i] == self || (leave_out != 0 && batch[i] == leave_out)) continue;
            int deleted = 0;
            // This break leaves only the inner loop; the outer condition then sees the failed st
            // and stops too.
            if ((st = obj_get_flag(qibh, batch[i], REPLICA_FLAG_DELETED, &deleted)) !=
                TBS_STATUS_OK)
                break;
            // One such replica settles the matter, so a zero answer ends both loops without
            // fetching further batches.
            if (deleted == 0) answer = 0;
        }
    } while (st == TBS_STATUS_OK && answer != 0 && cursor != nullptr);
    // Stopping early, on a no or on an error, can leave the cursor open, so it is closed before
    // either way out of the frame.
    if (cursor != nullptr) ob_cursor_close(qibh, &cursor);
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *allowed = answer;
    return TBS_STATUS_OK;
}

// Passes if the replica is not flagged deleted, or if it is but a replay is running and the qib
// object's flag permits it. Outside a replay a deleted replica is refused at once, before that
// flag is consulted. It opens no read_frame and works directly on the handle.
tbs_status_t replica_ensure_not_removed(qibinfo* qibh, tbs_dbid_t replica) {
    int deleted = 0;
    tbs_status_t st = obj_get_flag(qibh, replica, REPLICA_FLAG_DELETED, &deleted);
    if (st != TBS_STATUS_OK) return st;
    if (deleted == 0) return TBS_STATUS_OK;
    if (!map_is_replaying(qibh)) {
        imsg_print_shared(IMSG_ERROR, REPLICA_SUBSYS, &_replica_qib_msg_table,
                          REPLICA_MSG_DELETED);
        return TBS_ST_ERROR;
    }
    tbs_dbid_t qib = 0;
    int may = 0;
    if ((st = map_get_wk_obj(qibh, wk_qib, &qib)) != TBS_STATUS_OK ||
        (st = obj_get_flag(qibh, qib, REPLICA_QIB_FLAG_REPLAY_DELETED, &may)) != TBS_STATUS_OK)
        return st;
    char name[name_room + 1] = {};
    // The name serves only the messages, so failing to get it does not change the verdict. The
    // buffer has one byte beyond name_room for the terminator.
    if (map_obj_get_name(qibh, replica, name_room, name) != TBS_STATUS_OK)
        std::strcpy(name, "unknown");
    if (may != 0) {
        imsg_print_shared(IMSG_WARNING, REPLICA_SUBSYS, &_replica_qib_msg_table,
                          REPLICA_MSG_REPLAY_DELETED, name);
        return TBS_STATUS_OK;
    }
    imsg_print_shared(IMSG_ERROR, REPLICA_SUBSYS, &_replica_qib_msg_table,
                      REPLICA_MSG_NO_IMPORT_DELETED, name);
    return TBS_ST_ERROR;
}

// ---- Mastership and latest version of a branch ---------------------------------------------

tbs_status_t replica_get_rep_and_latest_ver_info(qibinfo* qibh, int want_latest, tbs_dbid_t branch,
                                                 tbs_dbid_t* this_replica, tbs_dbid_t* master,
                                                 tbs_dbid_t* latest) {
    read_frame f(qibh, REPLICA_SUBSYS, "replica_get_rep_and_latest_ver_info", source);
    // The three id pointers are both input and output: a nonzero value counts as already known and
    // is kept, and only a zero is looked up. Callers must therefore set them to 0 or to a valid id
    // beforehand. latest may be null when want_latest is 0.
    if (this_replica == nullptr || master == nullptr || (want_latest != 0 && latest == nullptr)) {
        qib_info::called(REPLICA_SUBSYS, "replica_get_rep_and_latest_ver_info");
        return f.bad_args(__LINE__);
    }
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    // Results go straight into the caller's variables, so a later failure, even of f.end, can
    // leave some of them filled in.
    if (*this_replica == 0 &&
        (st = map_get_wk_obj(qibh, REPLICA_WK_THIS, this_replica)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if (*master == 0 && (st = obj_get_master(qibh, branch, 0, master)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if (want_latest != 0 && *latest == 0) {
        const tbs_timeval_t no_bound{};
        const int r = db_branch_get_latest_ver(f.dbh(), branch, &no_bound, latest, nullptr);
        if (r != DB_OK) return f.fail_db(r, __LINE__);
    }
    return f.end(__LINE__);
}
