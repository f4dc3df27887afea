// The public entries of the repository scrubber, module qib_tools_scrub:
// the qibs of this host, waiting for qibs to be unlocked, trimming the
// operation log by age and deleting export rows.

#include <time.h>

#include <string>
#include <vector>

#include "brenx/rgy_cursor.h"
#include "brenx/rgy_entry.h"
#include "db/db.h"
#include "db/db_admin.h"
#include "entry/qib_entry.h"
#include "entry/qib_entry_update.h"
#include "ks/hostutl_where.h"
#include "ks/stg.h"
#include "qib/map_db.h"
#include "qib/qib_ob.h"
#include "qib/qib_tools.h"

namespace {

// Registry entries asked for per batch while listing the host's qibs.
constexpr int RGY_BATCH = 32;
// Operation-log entries read per transaction while trimming.
constexpr int OPLOG_TRIM_BATCH = 100;

// The registry's qib entries whose host is this host: their local
// storage paths, in registry order.
tbs_status_t local_stg_paths(std::vector<std::string>* paths) {
    rgy_cursor* cursor = nullptr;
    rgy_entry* entries[RGY_BATCH];
    for (;;) {
        int count = 0;
        const tbs_status_t st =
            rgy_get_entry(RGY_DB_QIB_OBJECT, nullptr, nullptr, &cursor, RGY_BATCH, entries, &count);
        if (st != TBS_STATUS_OK) {
            rgy_close_cursor(&cursor);
            return st;
        }
        for (int i = 0; i < count; ++i) {
            char host[TBS_PNAME_SIZE] = "";
            char local[TBS_PNAME_SIZE] = "";
            if (rgy_extract_info(entries[i], sizeof host, host, sizeof local, local, 0, nullptr) ==
                    TBS_STATUS_OK &&
                local[0] != '\0' && fileutl_is_localhost(host))
                paths->emplace_back(local);
            rgy_delete_entry(&entries[i]);
        }
        if (count == 0 || cursor == nullptr) break;
    }
    if (cursor != nullptr) rgy_close_cursor(&cursor);
    return TBS_STATUS_OK;
}

// Whether the qib's lock area is locked now.
tbs_status_t area_locked(qibinfo* qibh, int* locked) {
    // Another process locks and unlocks the area, and the reads of a
    // database this process keeps open go on seeing the flag as it was:
    // each look opens the database afresh (unless a scan or transaction of
    // the caller holds it open).
    if (qibh->open_cursors == 0 && !qibh->in_trans) map_db_close(qibh);
    db_handle* dbh = nullptr;
    tbs_status_t st = map_db_start_trans(qibh, DB_AREA_OBJECTS, DB_INTENT_READ, &dbh);
    if (st != TBS_STATUS_OK) return st;
    const int r = db_area_get_lock(dbh, DB_AREA_OBJECTS, locked);
    if (r != DB_OK) {
        st = map_db_report_error(qibh, r);
        map_db_abort_trans(qibh, &dbh);
        return st;
    }
    return map_db_end_trans(qibh, &dbh);
}

}  // namespace

tbs_status_t qib_utl_get_all_qibs(int quiet, stg_area area, qibinfo*** list, int* count) {
    if (list == nullptr || count == nullptr) return TBS_ST_EINVAL;
    *list = nullptr;
    *count = 0;
    qib_entry_trace_call(__func__);
    std::vector<std::string> paths;
    tbs_status_t st = local_stg_paths(&paths);
    if (st != TBS_STATUS_OK) return st;
    std::vector<qibinfo*> handles;
    for (const std::string& p : paths) {
        qibinfo* h = nullptr;
        // A registered qib whose storage cannot be opened is left out: the
        // others are still the host's.
        if (qib_ob_stg_pname_to_qibh(p.c_str(), quiet, &h) == TBS_STATUS_OK && h != nullptr)
            handles.push_back(h);
    }
    if (handles.empty()) return TBS_STATUS_OK;
    auto* out = static_cast<qibinfo**>(
        stg_alloc(area, static_cast<std::uint32_t>(handles.size() * sizeof(qibinfo*))));
    if (out == nullptr) return TBS_ST_ERROR;
    for (std::size_t i = 0; i < handles.size(); ++i) out[i] = handles[i];
    *list = out;
    *count = static_cast<int>(handles.size());
    return TBS_STATUS_OK;
}

tbs_status_t qib_utl_wait4_unlock_qiblist(qibinfo** list, int count, int silent, int quiet,
                                          int minutes) {
    if (count < 0 || (count > 0 && list == nullptr)) return TBS_ST_EINVAL;
    qib_entry_trace_call(__func__);
    const auto now = [] { return static_cast<std::int64_t>(::time(nullptr)); };
    const std::int64_t deadline = now() + static_cast<std::int64_t>(minutes < 0 ? 0 : minutes) * 60;
    bool told = false;
    for (;;) {
        int still = 0;
        for (int i = 0; i < count; ++i) {
            int locked = 0;
            const tbs_status_t st = area_locked(list[i], &locked);
            // A qib whose lock cannot be read counts as locked.
            if (st != TBS_STATUS_OK || locked != 0) ++still;
        }
        if (still == 0) return TBS_STATUS_OK;
        if (now() >= deadline) return QIB_UNLOCK_STILL_LOCKED;
        if (!silent && !told) {
            if (!quiet)
                imsg_print(IMSG_INFO, "Waiting up to %d minutes for %d locked QIB(s).\n", -1,
                           minutes, still);
            told = true;
        }
        struct timespec ts = {QIB_UNLOCK_POLL_SECONDS, 0};
        while (::nanosleep(&ts, &ts) != 0) {
        }
    }
}

tbs_status_t qib_replica_delete_export_row(qibinfo* qibh, tbs_dbid_t replica, std::int32_t time) {
    return QIB_ENTRY_GUARDED(qibh, qib_entry_in_update(qibh, [&](db_handle* dbh) {
                                 return db_replica_delete_exprt_row(dbh, replica, time);
                             }));
}

tbs_status_t qib_oplog_trim_entries(qibinfo* qibh, std::int32_t cutoff, int* count) {
    if (count == nullptr) return TBS_ST_EINVAL;
    *count = 0;
    return QIB_ENTRY_GUARDED(qibh, [&]() -> tbs_status_t {
        // One transaction per batch, so that the lock is held briefly; the
        // order numbers left behind are where the next batch starts.
        qib_oplog_order_t start = 0;
        for (;;) {
            std::vector<qib_oplog_order_t> doomed;
            bool more = false;
            const tbs_status_t st = qib_entry_in_update(qibh, [&](db_handle* dbh) {
                db_oplog_entry_t entries[OPLOG_TRIM_BATCH];
                int n = 0;
                int r = db_oplog_next_entries(dbh, 0, start, OPLOG_TRIM_BATCH, entries, &n);
                if (r != DB_OK) return r;
                for (int i = 0; i < n; ++i) {
                    if (entries[i].entry_time < cutoff) doomed.push_back(entries[i].order);
                    start = entries[i].order;
                }
                more = n == OPLOG_TRIM_BATCH;
                db_oplog_free_entries(dbh, entries, n);
                if (doomed.empty()) return DB_OK;
                return db_oplog_delete_entries(dbh, doomed.data(), static_cast<int>(doomed.size()));
            });
            if (st != TBS_STATUS_OK) return st;
            *count += static_cast<int>(doomed.size());
            if (!more) return TBS_STATUS_OK;
        }
    }());
}
