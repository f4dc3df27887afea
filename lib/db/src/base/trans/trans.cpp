// Transactions, lock areas and the deadman (the public calls on them are
// the frame floor's: base/frame/trans_calls.cpp).
#include "base/trans/trans.h"

#include "base/conf/conf.h"
#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "base/core/ext.h"
#include "base/core/handle.h"
#include "base/core/owner.h"
#include "base/core/msgs.h"
#include "engine/engine.h"
#include "engine/lock.h"
#include "engine/trans.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/rt.h"
#include "base/stats/stats.h"
#include "strings/str/str.h"
#include "base/sys/objlock.h"
#include "base/sys/sysrec.h"

namespace {

// Negative means not set, which leaves 0 usable as a timeout in tests.
int test_lock_timeout = -1;

// The lock mode a transaction takes on its area.
char start_mode(int kind, int area) {
    // An update of the object area starts with an intent lock, which db__trans_end raises to 'w'
    // just before the commit. An update of the other area takes 'w' from the start.
    if (kind == DB_TK_READ) return 'r';
    return area == DB_AREA_OBJECTS ? 'i' : 'w';
}

// Engine calls of the failure paths: an error is printed, nothing raised.
void quiet_engine_call(db_handle* h, int st) {
    if (st != 0) {
        // The error printer takes no status argument, so the status is put where engine errors are
        // kept. The catch block of db__trans_start uses this because a second raise there would
        // cut its cleanup short.
        db_status = st;
        db__err_print_err_info(h);
    }
}

// Leaves the deadman and checkpoint_wait alone: the callers cancel the deadman themselves, and
// db__trans_end still needs the wait flag after this call.
void clear_transaction(db_handle* h) {
    h->trans_kind = DB_TK_NONE;
    h->trans_area = 0;
    h->trans_id = 0;
    h->lock_mode = 0;
    h->privileged_caller = 0;
}

void deadman_tick(void* arg);

void schedule_deadman(db_handle* h) {
    // A handle has at most one pending timer. Each one fires once, so deadman_tick has to schedule
    // the next.
    if (h->deadman_timer != nullptr) DB_INTERNAL_ERROR();
    const struct timeval one_second = {1, 0};
    h->deadman_timer = rt_sched_rel(deadman_tick, h, &one_second);
    if (h->deadman_timer == nullptr) DB_INTERNAL_ERROR();
}

// Runs once a second while the deadman is on. The timer field is cleared first because this timer
// has already fired: db__deadman_cancel would otherwise try to unschedule it, and schedule_deadman
// would refuse a new one.
void deadman_tick(void* arg) {
    auto* h = static_cast<db_handle*>(arg);
    PFM_TRY {
        if (h->deadman_timer == nullptr) DB_INTERNAL_ERROR();
        h->deadman_timer = nullptr;
        if (h->deadman_active) {
            // There was activity since the last tick, so the countdown starts again in full and
            // the flag is cleared.
            db__deadman_start(h);
        } else if (--h->deadman_countdown < 0) {
            imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_DEADMAN, h->client_name.c_str());
            // The abort writes the database's files: do it as their owner.
            if (db__ctrl_become_qib_owner(h) != 0) DB_INTERNAL_ERROR();
            // The abort also resets the countdown to 0, so the mark of an expired deadman, -1, can
            // only be set after it.
            db__trans_abort(h);
            db__ctrl_become_root(h);
            h->deadman_countdown = -1;
        } else {
            schedule_deadman(h);
        }
    }
    PFM_CATCH(status) {
        // A timer routine has no caller to report to, so a failure in here becomes an internal
        // error.
        DB_INTERNAL_ERROR();
    }
    PFM_END;
}

}  // namespace

void db_trans_set_lock_timeout_for_test(int seconds) {
    test_lock_timeout = seconds;
}

// ---- Deadman --------------------------------------------------------------------------

void db__deadman_start(db_handle* h) {
    // With the timeout off no timer is set, and the countdown keeps its value.
    if (db_deadman_timeout == DB_TIMEOUT_NEVER) return;
    h->deadman_active = 0;
    // With a timeout of 3 the countdown starts at 2. Idle ticks take it to 1, 0 and -1, and the
    // third one aborts the transaction.
    h->deadman_countdown = db_deadman_timeout - 1;
    schedule_deadman(h);
}

void db__deadman_cancel(db_handle* h) {
    if (h->deadman_timer != nullptr) {
        // The timer must still be pending here, which holds because deadman_tick clears the field
        // as soon as it fires.
        if (rt_unsched(h->deadman_timer) == 0) DB_INTERNAL_ERROR();
        h->deadman_timer = nullptr;
    }
    h->deadman_countdown = 0;
}

// ---- Lock areas -----------------------------------------------------------------------

int db__trans_lock_area(db_handle* h, int area, char mode) {
    pfm_inhibit();
    // Refreshes the settings, so a changed transaction timeout applies from the next lock on.
    get_config_options();
    const int timeout = test_lock_timeout >= 0 ? test_lock_timeout : db_transaction_timeout;
    // The engine is told the timeout only when it differs from the one it was last given.
    if (h->engine_lock_timeout != timeout) {
        h->engine_lock_timeout = timeout;
        db::eng(h).run([&] { return dt_timeout(timeout, &h->task); });
    }
    // Reported before the engine is asked, so that the time spent waiting can be measured.
    db__stats_request_locks(h->stats);
    // A single attempt: the engine's own timeout, set above, bounds the wait.
    const int granted = h->schema_version == DB_SCHEMA_LEGACY ? db__lock_area_54(h, area, mode, 1)
                                                              : db__lock_area_80(h, area, mode, 1);
    // Recognises a promotion by the handle still showing the intent lock, so db__trans_end may
    // change lock_mode only after this call returns.
    if (granted && mode == 'w' && h->lock_mode == 'i') db__stats_locks_promoted(h->stats, h, 0);
    db__stats_locks_granted(h->stats, h, granted ? 0 : 1, area, mode);
    // Callers go by the answer alone, so no engine status from the attempt is left behind.
    db_status = 0;
    pfm_enable();
    return granted;
}

// ---- Start --------------------------------------------------------------------------------

int db__trans_start(db_handle* h, int kind, int area, int refresh) {
    int result = DB_FAILED;
    // These two flags tell the failure paths what to undo: a begun engine transaction is aborted,
    // while a read, which has none, only frees its locks.
    bool begun = false;
    bool locked = false;
    PFM_TRY {
        if (kind < DB_TRANS_READ || kind > DB_TRANS_UPDATE_FORCE) DB_INTERNAL_ERROR();
        if (area != DB_AREA_OBJECTS && area != DB_AREA_DO_LINKS) DB_INTERNAL_ERROR();
        const int asked = kind;
        const int tk = kind == DB_TRANS_READ ? DB_TK_READ : DB_TK_UPDATE;
        if (h->trans_kind != DB_TK_NONE) DB_INTERNAL_ERROR();
        if (tk == DB_TK_UPDATE && h->intent != DB_INTENT_UPDATE) DB_INTERNAL_ERROR();
        h->replica_known = 0;
        h->replica_dbid = 0;
        h->qib_oid = tbs_oid_t{};
        h->checkpoint_wait = 0;
        h->privileged_caller = 0;
        pfm_inhibit();
        db::eng e(h);
        if (tk == DB_TK_UPDATE) {
            // Begun before the lock is requested, so one abort undoes everything that follows, the
            // consumed transaction id included.
            e.run([&] { return dt_trbegin("tid", &h->task); });
            begun = true;
        }
        const char mode = start_mode(tk, area);
        std::uint32_t tid = 0;
        if (!db__trans_lock_area(h, area, mode)) {
            result = DB_LOCK_TIMEOUT;
        } else {
            locked = true;
            // The family data is refreshed only once the area is locked.
            if (area == DB_AREA_OBJECTS && refresh) db::ext::qib_get_family_fl(h, &h->family_fl);
            result = DB_OK;
            // Reads take no transaction id and run with id 0.
            if (tk == DB_TK_UPDATE) {
                std::uint32_t lock_flag = 0;
                tid = h->schema_version == DB_SCHEMA_LEGACY
                          ? db__misc_gen_tid_54(h, area, &lock_flag)
                          : db__misc_gen_tid_80(h, area, &lock_flag);
                // A forced update passes over the persistent area lock. The original request is
                // needed for this test because both update kinds have been merged into one by now.
                if (lock_flag != 0 && asked == DB_TRANS_UPDATE) result = DB_AREA_LOCKED;
            }
        }
        if (result == DB_OK) {
            // The handle shows a transaction only from here on, so a timed-out or refused start
            // leaves it free for another try.
            h->trans_id = tid;
            h->trans_kind = tk;
            h->trans_area = area;
            h->lock_mode = mode;
            // A start ends an expired deadman even when the deadman is off now.
            h->deadman_countdown = 0;
            db__deadman_start(h);
        } else {
            if (begun) {
                e.run([&] { return dt_trabort(&h->task); });
            } else if (locked) {
                e.run([&] { return dt_freeall(&h->task); });
            }
            db__deadman_cancel(h);
        }
        pfm_enable();
    }
    PFM_CATCH(status) {
        if (begun) {
            // The failure may have come from the engine itself, so cleanup errors are printed and
            // the original status is kept.
            quiet_engine_call(h, dt_trabort(&h->task));
        } else if (locked) {
            quiet_engine_call(h, dt_freeall(&h->task));
        }
        db__deadman_cancel(h);
        clear_transaction(h);
        // Only the library's own exception turns into a result; anything else travels on to the
        // caller.
        if (status != DB_EXCEPTION) pfm_raise(status);
        pfm_enable();
        result = DB_FAILED;
    }
    PFM_END;
    return result;
}

int db_start_trans_piggy(db_handle* h, int kind, int area) {
    int result = DB_FAILED;
    // A raise can leave inner inhibits open. The depth at entry lets the handler below undo
    // exactly those and keep the caller's own.
    const int entry_inhibits = pfm_inhibit_count();
    PFM_TRY {
        db__stats_enter_call(h->stats, "db_start_trans");
        result = db__trans_start(h, kind, area, 0);
        db__stats_end_call(h->stats, "db_start_trans");
    }
    PFM_CATCH(status) {
        if (status != DB_EXCEPTION) pfm_raise(status);
        while (pfm_inhibit_count() > entry_inhibits) pfm_enable();
        // A failed lookup that recorded a dbid gets its own result; every other failure is
        // reported as the general one.
        result =
            (db__err_info.not_found != 0 && db__err_info.dbid != 0) ? DB_NO_SUCH_DBID : DB_FAILED;
    }
    PFM_END;
    return result;
}

// ---- End and abort ------------------------------------------------------------------------

namespace {

// Passes on to the build that matches the database's schema; aborting is 1 from db__trans_abort
// and 0 from db__trans_end.
void really_free(db_handle* h, int aborting) {
    if (h->schema_version == DB_SCHEMA_LEGACY) {
        db__str_file_really_free_54(h, aborting);
    } else {
        db__str_file_really_free_80(h, aborting);
    }
}

void str_fsync(db_handle* h, int aborting) {
    if (h->schema_version == DB_SCHEMA_LEGACY) {
        db__str_file_fsync_54(h, aborting);
    } else {
        db__str_file_fsync_80(h, aborting);
    }
}

}  // namespace

int db__trans_abort(db_handle* h) {
    db__deadman_cancel(h);
    h->deadman_countdown = 0;
    // Aborting without a transaction succeeds, but the deadman has been cancelled all the same.
    if (h->trans_kind == DB_TK_NONE) return DB_OK;
    pfm_inhibit();
    // The strings file is dealt with while the transaction is still open, ahead of the engine's
    // own abort.
    really_free(h, 1);
    str_fsync(h, 1);
    db::eng e(h);
    if (h->trans_kind == DB_TK_UPDATE) {
        e.run([&] { return dt_trabort(&h->task); });
    } else {
        e.run([&] { return dt_freeall(&h->task); });
    }
    db__stats_locks_freed(h->stats, h);
    clear_transaction(h);
    // An aborted transaction does not wait for a checkpoint.
    h->checkpoint_wait = 0;
    pfm_enable();
    return DB_OK;
}

int db__trans_end(db_handle* h) {
    pfm_inhibit();
    // Cancelled first, so that the deadman cannot abort the transaction in the middle of its
    // commit.
    db__deadman_cancel(h);
    really_free(h, 0);
    // Pending frees in the strings file are handled even without a transaction; the rest is then
    // skipped.
    if (h->trans_kind == DB_TK_NONE) {
        pfm_enable();
        return DB_OK;
    }
    db::eng e(h);
    if (h->trans_kind == DB_TK_UPDATE) {
        if (h->lock_mode == 'i') {
            if (!db__trans_lock_area(h, h->trans_area, 'w')) {
                // The transaction stays with its intent lock for the caller to
                // abort; keep the deadman watching it meanwhile.
                db__deadman_start(h);
                pfm_enable();
                return DB_LOCK_TIMEOUT;
            }
            // Changed only after the grant, because the lock call reads the old mode to report the
            // promotion.
            h->lock_mode = 'w';
        } else if (h->lock_mode != 'w') {
            DB_INTERNAL_ERROR();
        }
        // The strings file is synced before the engine commits, so that committed records do not
        // refer to string bytes still unwritten.
        str_fsync(h, 0);
        // Called directly, not through the raising wrapper: a failed commit is not handed to the
        // caller but printed, marked on the handle, and ends the process.
        if (dt_trend(&h->task) != 0) {
            db__err_print_err_info(h);
            imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_COMMIT_TROUBLE);
            h->commit_failed = 1;
            pfm_exit(1);
        }
    } else {
        e.run([&] { return dt_freeall(&h->task); });
    }
    db__stats_locks_freed(h->stats, h);
    clear_transaction(h);
    // Must come after the transaction is cleared, since the wait starts a transaction of its own
    // and db__trans_start refuses a second one.
    db__trans_checkpoint_wait(h);
    pfm_enable();
    return DB_OK;
}

void db__trans_checkpoint_wait(db_handle* h) {
    if (!h->checkpoint_wait) return;
    // Wait for the checkpoint the area lock asked for: it holds area 2
    // until it is done.
    if (db__trans_start(h, DB_TRANS_READ, DB_AREA_DO_LINKS, 0) != DB_OK) {
        // The caller's transaction has already ended, so a wait that fails or times out only
        // prints a warning.
        imsg_print(IMSG_WARNING, &_db_db_msg_table, DB_MSG_CHECKPOINT_WAIT, h->db_dir.c_str());
    } else if (db__trans_abort(h) != DB_OK) {
        // The read lock served only for waiting, so it is given up at once.
        DB_INTERNAL_ERROR();
    }
    h->checkpoint_wait = 0;
}
