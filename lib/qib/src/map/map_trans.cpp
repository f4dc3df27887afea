// Nested map-level transactions over one database transaction, caller-held
// transactions, operation groups and the clean-up of public entries.
#include "ks/clp.h"
#include "map_internal.h"
#include "qib/acc.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_testing.h"
#include "tbs/status.h"

using namespace map_internal;

namespace {

// Set when any handle starts an outermost transaction, cleared when one
// commits; it only serves a trace.
int any_transaction_active = 0;
// How long an operation group may stay open before its timer ends it.
const struct timeval map_group_timeout_tv = {0, MAP_GROUP_TIMEOUT_USEC};

// The entries are matched by position, so they must follow the field order of map_db_trans_ops.
const map_db_trans_ops library_ops = {db_start_trans_get_info, db_end_trans, db_abort_trans,
                                      db_get_db_gen_num};
// The start, end, abort and generation calls below go through this pointer, so tests can put their
// own functions in place of the library's.
const map_db_trans_ops* ops = &library_ops;

// Repository-object flags read at a transaction start.
constexpr std::uint32_t flag_replicated = 0x40;
constexpr std::uint32_t flag_pc_line_count = 0x1000;
constexpr std::uint32_t flag_process_qib_a = 0x20000;
constexpr std::uint32_t flag_process_qib_b = 0x100000;

// A non-null database handle for the _ext forms, whose callers keep none.
db_handle* placeholder() {
    static char cell;
    return reinterpret_cast<db_handle*>(&cell);
}

const char* tag_or_null(const qibinfo* h) {
    return h->tag != nullptr ? h->tag : "NULL";
}

void trace_state(const qibinfo* h, const char* what) {
    trace(4, "%s: %s int=%ld; area=%ld; tr_on=%ld; tr_lvl=%ld\n", tag_or_null(h), what,
          static_cast<long>(h->intent), static_cast<long>(h->area),
          static_cast<long>(h->in_trans), static_cast<long>(h->level));
}

// The transaction kind of an intent.
int trans_kind(int intent) {
    // Any intent other than DB_INTENT_READ asks the database for an update transaction.
    return intent == DB_INTENT_READ ? DB_TRANS_READ : DB_TRANS_UPDATE;
}

// The end of the transaction state after a commit (raises held off).
void committed(qibinfo* h) {
    // The database handle stays open after a commit, so the idle close is armed to deal with it
    // later. Suspends, held off since the outermost start, are allowed again here.
    h->area = 0;
    h->in_trans = 0;
    h->level = 0;
    any_transaction_active = 0;
    map_db_arm_idle_close(h);
    if (h->saved_suspend != 0) pfm_enable_suspend();
    h->saved_suspend = 0;
    acc_clear_type_locked();
}

// Commits level 1: 0, or the mapped status with the level left open.
tbs_status_t commit(qibinfo* h) {
    trace_named(4, "ending transaction for \"%s\"\n", h);
    const int r = ops->end_trans(h->dbh);
    // The handle's state is cleared only on success. After a failure level and in_trans still
    // describe an open transaction, so the caller can try again or abort.
    if (r == DB_OK) {
        committed(h);
        return TBS_STATUS_OK;
    }
    // A lock timeout and result 9 are passed on without an internal error message; the other
    // failures get one.
    if (r != DB_LOCK_TIMEOUT && r != 9)
        int_error(__FILE__, __LINE__, MAP_MSG_COMMIT_FAILED, map_get_any_qib_name(h),
                  static_cast<long>(r));
    return map_db_report_error(h, r);
}

// Leaves the handle without a transaction, aborting what the database may
// still hold (raises held off).
void clear_stray_transaction(qibinfo* h) {
    if (h->dbh != nullptr) ops->abort_trans(h->dbh);
    h->in_trans = 0;
    h->level = 0;
    h->area = 0;
    h->explicit_count = 0;
    // The count was recorded right after this handle's own inhibit. If it has changed since, that
    // inhibit can no longer be assumed to be the current one, and enabling could upset the
    // balance: with 2 saved and 2 now it enables, with 2 saved and 0 now it does not.
    if (h->saved_suspend != 0 && pfm_inhibit_suspend_count() == h->saved_suspend)
        pfm_enable_suspend();
    h->saved_suspend = 0;
    unsched(h->group_timer);
    h->group_timer = nullptr;
}

}  // namespace

void map_set_db_trans_ops_for_test(const map_db_trans_ops* test_ops) {
    ops = test_ops != nullptr ? test_ops : &library_ops;
}

void map_trans_reset_process_state() {
    any_transaction_active = 0;
    ops = &library_ops;
}

// Only the outermost start deals with the database; nested ones raise the level and share its
// transaction. The handle is opened on demand, or its intent adjusted, before the level is looked
// at, so this applies to nested starts too. Each successful start needs its own end or abort.
tbs_status_t map_db_start_trans(qibinfo* qibh, int area, int intent, db_handle** dbh) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qibh->last_use = now();
    // A fresh open forces a real database start below and the check that the database is still the
    // same one.
    bool opened_now = false;
    if (qibh->dbh == nullptr) {
        st = map_db_open(qibh, intent);
        if (st != TBS_STATUS_OK) return st;
        opened_now = true;
    } else if (intent != qibh->intent) {
        st = map_update_intent(qibh, intent);
        if (st != TBS_STATUS_OK) return st;
    }
    if (qibh->level > 0) {
        if (!qibh->in_trans) {
            // An inner abort ended the database transaction; the outer levels
            // must unwind before anything starts again.
            int_error(__FILE__, __LINE__, MAP_MSG_LEVEL_WITHOUT_TRANS,
                      static_cast<int>(qibh->level));
            return TBS_ST_ERROR;
        }
        // All levels share one database transaction, which was started for one area, so an inner
        // start for another area is refused and the level stays unchanged.
        if (area != qibh->area) {
            int_error(__FILE__, __LINE__, MAP_MSG_TWO_AREAS, static_cast<int>(qibh->area), area);
            return TBS_ST_ERROR;
        }
        ++qibh->level;
        trace_state(qibh, "beg");
        *dbh = qibh->dbh;
        return TBS_STATUS_OK;
    }
    if (any_transaction_active) trace(4, "Starting a transaction in multiple QIBs\n");
    any_transaction_active = 1;
    // Level 0 with in_trans set is a contradiction. The state is cleared and this call fails, so
    // that the next start finds a handle without a transaction.
    if (qibh->in_trans) {
        int_error(__FILE__, __LINE__, MAP_MSG_TRANS_IN_PROGRESS);
        inhibit held;
        clear_stray_transaction(qibh);
        return TBS_ST_ERROR;
    }
    trace_named(4,
                intent == 1 ? "auto-starting transaction for \"%s\"\n"
                            : "starting transaction for \"%s\"\n",
                qibh);
    const char* cmd_stack = clp_get_cmd_stack(&qibh->cmd_stack_gen);
    bool read_repo = false;
    tbs_dbid_t repo = 0;
    std::uint32_t flags = 0, family_fl = 0;
    tbs_oid_t repo_oid{};
    qib_mtype_t repo_mtype = 0;
    tbs_dbid_t repo_type = 0;
    {
        // Raises are held off from the database start until the handle has recorded it; a raise in
        // between would leave a transaction that the handle does not know of.
        inhibit held;
        // With intent 1 on a handle that was already open, no command stack and no refresh due,
        // the database call is skipped. The handle is still marked as in a transaction, so nesting
        // and ending work the same way.
        const bool start_now =
            intent != 1 || opened_now || cmd_stack != nullptr || qibh->refresh_needed;
        if (start_now) {
            const db_trans_debug_t debug = {DB_TRANS_DEBUG_TEXT, cmd_stack};
            const int r = ops->start_trans_get_info(qibh->dbh, trans_kind(intent), area,
                                                    cmd_stack != nullptr ? &debug : nullptr,
                                                    &repo, &flags, &repo_oid, &repo_mtype,
                                                    &repo_type, &family_fl);
            if (r != DB_OK) {
                // The error is reported with raises allowed, then they are held off again so that
                // the guard's own release stays balanced. Nothing has been recorded in the handle
                // yet, so the level is still 0.
                pfm_enable();
                const tbs_status_t mapped = map_db_report_error(qibh, r);
                pfm_inhibit();
                return mapped;
            }
            // Repository data is used only when this start really returned some; after a skipped
            // start the locals are still zero and must not reach the caches.
            read_repo = area == DB_AREA_OBJECTS && repo != 0;
        }
        qibh->area = area;
        qibh->in_trans = 1;
        ++qibh->level;
        pfm_inhibit_suspend();
        // Saved after the inhibit, so the count includes it. A later abort compares against this
        // value.
        qibh->saved_suspend = pfm_inhibit_suspend_count();
        map_db_disarm_idle_close(qibh);
    }
    if (area == DB_AREA_OBJECTS && read_repo) {
        inhibit held;
        // Unpacks the flag word and refreshes the caches with what the start returned. A word of
        // 0x20040, for instance, sets replicated and process_qib_flags[0] and clears the other
        // two.
        qibh->pc_line_count = (flags & flag_pc_line_count) != 0;
        qibh->process_qib_flags[0] = (flags & flag_process_qib_a) != 0;
        qibh->process_qib_flags[1] = (flags & flag_process_qib_b) != 0;
        qibh->replicated = (flags & flag_replicated) != 0;
        qibh->feature_level = static_cast<std::int32_t>(family_fl);
        qibh->flags_read_time = now();
        qibh->wkobj[1] = repo;
        map_objflags_cache_save(qibh, repo, flags);
        map_oid_cache_save(qibh, repo, &repo_oid);
        map_mtype_cache_save(qibh, repo, repo_mtype);
        map_objtype_cache_save(qibh, repo, repo_type);
    }
    // After a reopen the handle may hold facts about a database that has since been replaced. The
    // generation number and the repository's oid are therefore compared with the remembered ones.
    // With the generation still unknown there is nothing to compare, and the number is just
    // recorded.
    if (area == DB_AREA_OBJECTS && opened_now) {
        std::uint32_t gen = 0;
        const int r = ops->get_db_gen_num(qibh->dbh, &gen);
        tbs_status_t fail = TBS_STATUS_OK;
        int db_result = DB_OK;
        const tbs_oid_t null_oid{};
        if (r != DB_OK) {
            db_result = r;
        } else if (qibh->gen_num != MAP_GEN_NUM_UNKNOWN && gen != qibh->gen_num) {
            error(MAP_MSG_GEN_CHANGED, map_get_any_qib_name(qibh));
            fail = TBS_ST_ERROR;
        } else if (qibh->gen_num != MAP_GEN_NUM_UNKNOWN && !tbs_uuid_eq(&repo_oid, &null_oid) &&
                   !tbs_uuid_eq(&repo_oid, &qibh->qib_oid)) {
            error(MAP_MSG_OID_CHANGED, map_get_any_qib_name(qibh));
            fail = TBS_ST_ERROR;
        }
        if (db_result != DB_OK || fail != TBS_STATUS_OK) {
            // A copy is passed because the abort nulls the pointer it is given, while the handle's
            // own dbh is needed for the close below.
            db_handle* mine = qibh->dbh;
            map_db_abort_trans(qibh, &mine);
            if (db_result != DB_OK) fail = map_db_report_error(qibh, db_result);
            inhibit held;
            // Tested again, since an abort that fails goes through map_db_close. With dbh null,
            // the next start opens the database anew.
            if (qibh->dbh != nullptr) db_close_db(qibh->dbh);
            qibh->dbh = nullptr;
            qibh->intent = 0;
            qibh->area = 0;
            map_db_disarm_idle_close(qibh);
            return fail;
        }
        qibh->gen_num = gen;
    }
    // Cleared only once an object-area start has passed its checks, so a failed start leaves the
    // request standing.
    if (area == DB_AREA_OBJECTS) qibh->refresh_needed = 0;
    trace_state(qibh, "beg");
    *dbh = qibh->dbh;
    return TBS_STATUS_OK;
}

// Commits only at level 1; from level 3, two calls count down and the third commits. If the commit
// fails, *dbh keeps its value, so the caller can still abort with it. A null *dbh is accepted as
// nothing to end, which lets common exit code call this without a test.
tbs_status_t map_db_end_trans(qibinfo* qibh, db_handle** dbh) {
    if (qibh == nullptr || dbh == nullptr || *dbh == nullptr) return TBS_STATUS_OK;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qibh->last_use = now();
    if (qibh->level <= 0) {
        int_error(__FILE__, __LINE__, MAP_MSG_BAD_NESTING);
        return TBS_ST_ERROR;
    }
    {
        inhibit held;
        // After an inner abort in_trans is 0, so the remaining ends only count the levels down and
        // commit nothing.
        if (qibh->level == 1 && qibh->in_trans) {
            st = commit(qibh);
            if (st != TBS_STATUS_OK) return st;
        } else {
            --qibh->level;
        }
    }
    trace_state(qibh, "end");
    *dbh = nullptr;
    return TBS_STATUS_OK;
}

// Ends the database transaction at once, whatever the depth, but drops one level only. From level
// 3 the first abort leaves level 2 with in_trans 0, and the two outer callers bring it to 0 with
// their own calls. Called at level 0, it does nothing and succeeds.
tbs_status_t map_db_abort_trans(qibinfo* qibh, db_handle** dbh) {
    if (qibh == nullptr) return TBS_STATUS_OK;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qibh->last_use = now();
    if (qibh->level <= 0) {
        if (dbh != nullptr) *dbh = nullptr;
        return TBS_STATUS_OK;
    }
    {
        inhibit held;
        if (qibh->dbh != nullptr && qibh->in_trans) {
            trace_named(4, "aborting transaction for \"%s\"\n", qibh);
            const int r = ops->abort_trans(qibh->dbh);
            qibh->area = 0;
            qibh->in_trans = 0;
            --qibh->level;
            map_db_arm_idle_close(qibh);
            if (qibh->saved_suspend != 0 && pfm_inhibit_suspend_count() == qibh->saved_suspend)
                pfm_enable_suspend();
            qibh->saved_suspend = 0;
            if (r != DB_OK) {
                int_error(__FILE__, __LINE__, MAP_MSG_ABORT_FAILED, map_get_any_qib_name(qibh));
                map_db_close(qibh);
                return map_db_report_error(qibh, r);
            }
        } else {
            --qibh->level;
        }
        // An operation group holds a level and an explicit count of its own, which are given back
        // here. The timer field is cleared first because the _ext call comes back into this
        // function and would otherwise repeat the step. With a group at level 1 and one start
        // inside it, the abort goes from 2 to 1 and this call to 0.
        if (qibh->group_timer != nullptr) {
            unsched(qibh->group_timer);
            qibh->group_timer = nullptr;
            map_db_abort_trans_ext(qibh);
        }
    }
    trace_state(qibh, "abort");
    if (dbh != nullptr) *dbh = nullptr;
    return TBS_STATUS_OK;
}

tbs_status_t map_db_start_trans_ext(qibinfo* qibh, int area, int intent) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // A count above zero marks the transaction as held on purpose, which keeps
    // map_db_abort_if_trans from ending it. It is taken back if the start fails.
    ++qibh->explicit_count;
    db_handle* dbh = nullptr;
    st = map_db_start_trans(qibh, area, intent, &dbh);
    if (st != TBS_STATUS_OK) --qibh->explicit_count;
    return st;
}

tbs_status_t map_db_end_trans_ext(qibinfo* qibh) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    --qibh->explicit_count;
    // A null handle would make map_db_end_trans return at once without ending anything.
    db_handle* dbh = placeholder();
    st = map_db_end_trans(qibh, &dbh);
    if (st != TBS_STATUS_OK) ++qibh->explicit_count;
    return st;
}

tbs_status_t map_db_abort_trans_ext(qibinfo* qibh) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    --qibh->explicit_count;
    db_handle* dbh = placeholder();
    st = map_db_abort_trans(qibh, &dbh);
    if (st != TBS_STATUS_OK) ++qibh->explicit_count;
    // An abort may come when no explicit start is counted, so the count is kept from falling below
    // zero.
    if (qibh->explicit_count < 0) qibh->explicit_count = 0;
    return st;
}

// Zero resets the count and any other n is added, so a negative n lowers it: a count of 2 with n =
// -1 becomes 1.
tbs_status_t map_db_update_trans_check(qibinfo* qibh, int n) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qibh->explicit_count = n == 0 ? 0 : qibh->explicit_count + n;
    return TBS_STATUS_OK;
}

// Catches a transaction left open by mistake. Nothing open, or one held explicitly, is fine;
// anything else is aborted, and the result is an error even when the abort itself succeeds, so the
// leak does not go unnoticed.
tbs_status_t map_db_abort_if_trans(qibinfo* qibh) {
    if (qibh == nullptr) return TBS_STATUS_OK;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (qibh->level == 0 && !qibh->in_trans) return TBS_STATUS_OK;
    if (qibh->explicit_count > 0) return TBS_STATUS_OK;
    int_error(__FILE__, __LINE__, MAP_MSG_FORCING_ABORT, map_get_any_qib_name(qibh));
    db_handle* dbh = placeholder();
    st = map_db_abort_trans(qibh, &dbh);
    // The abort drops one level only, so any remaining ones are wiped here.
    qibh->level = 0;
    qibh->in_trans = 0;
    return st != TBS_STATUS_OK ? st : TBS_ST_ERROR;
}

tbs_status_t map_db_abort_all_trans(qibinfo* qibh) {
    if (qibh == nullptr) return TBS_STATUS_OK;
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return TBS_ST_ERROR;
    inhibit held;
    db_handle* dbh = placeholder();
    map_db_abort_trans(qibh, &dbh);
    // The single abort has already ended the database transaction; the outer levels are dropped
    // without waiting for their callers.
    qibh->level = 0;
    return TBS_STATUS_OK;
}

int map_db_trans_in_progress(qibinfo* qibh) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return 0;
    return qibh->in_trans;
}

int map_db_write_trans_in_progress(qibinfo* qibh) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return 0;
    // Only intents 2 and 3 count as writing.
    return qibh->in_trans && (qibh->intent == 2 || qibh->intent == 3) ? 1 : 0;
}

tbs_status_t map_get_curr_trans_info(qibinfo* qibh, int* area, int* intent, int* level) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    *area = qibh->area;
    *intent = qibh->intent;
    *level = qibh->level;
    return TBS_STATUS_OK;
}

// Commits however deep the nesting is and reports how many levels were taken off, so that
// map_restart_trans_at_level can build them up again. From level 3 the loop runs three times,
// committing on the last, and *levels becomes 3. If the commit fails, level 1 stays open and
// *levels is not set.
tbs_status_t map_really_end_trans(qibinfo* qibh, int* levels) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    int n = 0;
    while (qibh->in_trans && qibh->dbh != nullptr) {
        if (qibh->level <= 0) {
            int_error(__FILE__, __LINE__, MAP_MSG_BAD_NESTING);
            return TBS_ST_ERROR;
        }
        inhibit held;
        if (qibh->level == 1) {
            st = commit(qibh);
            if (st != TBS_STATUS_OK) return st;
        } else {
            --qibh->level;
        }
        ++n;
    }
    *levels = n;
    return TBS_STATUS_OK;
}

// The first pass starts the outermost transaction and the others nest in it. If one fails, the
// levels already started stay open for the caller to unwind.
tbs_status_t map_restart_trans_at_level(qibinfo* qibh, int area, int intent, int n) {
    for (int i = 0; i < n; ++i) {
        db_handle* dbh = nullptr;
        const tbs_status_t st = map_db_start_trans(qibh, area, intent, &dbh);
        if (st != TBS_STATUS_OK) return st;
    }
    return TBS_STATUS_OK;
}

// Keeps one read transaction open across several operations, so that their own starts and ends
// merely nest in it. A handle already in a transaction is left as it is, without a timer.
tbs_status_t map_db_start_op_group(qibinfo* qibh) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (qibh->in_trans) return TBS_STATUS_OK;
    // Counted as explicit so that the clean-up after an operation does not abort the group's
    // transaction.
    ++qibh->explicit_count;
    db_handle* dbh = nullptr;
    st = map_db_start_trans(qibh, DB_AREA_OBJECTS, DB_INTENT_READ, &dbh);
    if (st != TBS_STATUS_OK) {
        --qibh->explicit_count;
        return st;
    }
    if (qibh->group_timer != nullptr) {
        tbs_int_error(__FILE__, __LINE__, TBS_MSG_UNEXPECTED);
        return TBS_ST_ERROR;
    }
    // The timer limits how long a forgotten group stays open. Failing to set it brings only a
    // warning, and the transaction goes on.
    qibh->group_timer = sched_rel(map_timeout_group_trans, qibh, &map_group_timeout_tv);
    if (qibh->group_timer == nullptr)
        imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED, "rt_sched",
                   "?");
    return TBS_STATUS_OK;
}

void map_timeout_group_trans(void* arg) {
    auto* qibh = static_cast<qibinfo*>(arg);
    if (!map_qibh_ok(qibh)) return;
    // The event is the loop's once it fires.
    qibh->group_timer = nullptr;
    // Gives up the group's own level. If an operation is still nested in the group, the level goes
    // from 2 to 1 and that operation's end does the commit.
    if (qibh->in_trans) map_db_end_trans_ext(qibh);
}

tbs_status_t map_db_stop_op_group(qibinfo* qibh) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (!qibh->in_trans) return TBS_STATUS_OK;
    // The transaction is ended before the timer is cancelled: if the commit fails, the timer stays
    // armed and will try to end it again.
    st = map_db_end_trans_ext(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (qibh->group_timer == nullptr) {
        tbs_int_error(__FILE__, __LINE__, TBS_MSG_UNEXPECTED);
        return TBS_ST_ERROR;
    }
    unsched(qibh->group_timer);
    qibh->group_timer = nullptr;
    return TBS_STATUS_OK;
}

// Returns the flag as last stored; the commits and aborts above do not change it themselves.
tbs_status_t map_half_trans_committed(qibinfo* qibh, int* flag) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    *flag = qibh->half_committed;
    return TBS_STATUS_OK;
}

tbs_status_t map_set_half_trans_committed(qibinfo* qibh, int flag) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qibh->half_committed = flag;
    return TBS_STATUS_OK;
}
