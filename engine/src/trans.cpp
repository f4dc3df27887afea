// Engine transactions: begin, the commit sequence with its commit point,
// abort, checkpoint requests and the trace hooks.
#include "engine/trans.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "btree.h"
#include "dbcall.h"
#include "dbint.h"
#include "dio.h"
#include "engine/lock.h"
#include "lmc.h"
#include "lock_task.h"
#include "overflow.h"
#include "taf.h"
#include "tjf.h"
#include "trans_internal.h"
#include "trans_report.h"
#include "tx_state.h"

#include <string>
#include <vector>

int trcommit = 0;
int trlog_flag = 0;

namespace {

using txs::T;

// Without a lock manager no other process can be told to run a checkpoint:
// the task runs a requested one itself once its own journal transaction is
// over.
void own_checkpoint() {
    if (txs::lm_in_use() || !T().chkpt_needed || T().tjf_tid != 0) return;
    if (!(txs::opts() & txs::OPT_JOURNAL) || (txs::opts() & txs::OPT_READONLY)) return;
    T().chkpt_needed = 0;
    int saved = db_status;
    tjf_chkpoint();
    db_status = saved;
}

void pass_checkpoint_request() {
    if (!T().chkpt_needed) return;
    if (!txs::lm_in_use()) return;  // run by own_checkpoint after the transaction
    T().chkpt_needed = 0;
    int saved = db_status;
    lmc_checkpoint(txs::lm_user());
    db_status = saved;
}

// Reports a failed commit step with the transaction id ("Trend, ... %s").
int fail_step(int st, int msg, const char* what) {
    if (st == 0) st = db_status != 0 ? db_status : DBE_SYSERR;
    dberr_code(st, msg, "Trend, %s failed %s", what, txs::trans_id());
    return st;
}

// Guarantees: a failure before the commit point leaves the transaction
// active and the database files without its changes (new pages aside); past
// it the commit is finished, or the caller ends the process.
int trend() {
    // A commit past its commit point either finishes or ends the process:
    // one is never entered while another is under way.
    assert(!trcommit && "a commit entered twice");
    auto& t = T();
    txs::hook(1);
    if (!txs::in_trans()) return dberr_code(DBE_TRNOTACT, 148, "");
    txs::hook(2);
    pass_checkpoint_request();
    if (trlog_flag) d_trmark();

    txs::hook(3);
    // Locks of tables that were set up anew protect nothing: such a
    // transaction must not write a page, not even a new one.
    if (txs::shared() && lmc_login_lost()) return lm_relogin();
    const bool full = (txs::opts() & txs::OPT_RECOVERABLE) != 0;
    const bool sync = (txs::opts() & txs::OPT_SYNC) != 0;
    if (full) {
        txs::hook(4);
        // The page copies wait for the overflow file's completion (step 6),
        // which writes them with its own records in one go.
        if (int st = dio_flush(true); st != 0) {
            std::fprintf(stderr, "Trend, dio_flush failed %s\n", txs::trans_id());
            return st;
        }
        txs::hook(5);
        // The files that took new pages and the overflow file must be on
        // disk before the commit point; nothing orders them among
        // themselves, so they are forced together after step 6.
        static std::vector<int> written, group;
        written.clear();
        for (int f = 0; f < txs::nfiles(); ++f) {
            if (!txs::fflag(f, txs::FILE_WRITTEN)) continue;
            if (int st = dio_open(f); st != 0) return st;
            written.push_back(f);
        }
        txs::hook(6);
        int ofd = -1;
        if (int st = o_flush(&ofd); st != 0) {
            std::fprintf(stderr, "Trend, o_flush failed %s\n", txs::trans_id());
            return st;
        }
        // A transaction with its START in the journal leaves the overflow
        // file unforced: only a live host ever reads it (a dead process's
        // pages are in the host's cache).  After a host crash the lock
        // tables are set up anew and the first open rolls the journal
        // forward, emptying the activity file without a replay; a one-user
        // open meanwhile finds the journalled entry and refuses.
        if (t.tjf_tid != 0 && (txs::opts() & txs::OPT_JOURNAL)) ofd = -1;
        if (sync) {
            group.clear();
            for (int f : written) group.push_back(txs::fdesc(f));
            if (ofd >= 0) group.push_back(ofd);
            int failed = -1;
            if (dio_datasync_all(group.data(), static_cast<int>(group.size()), &failed) != 0) {
                if (ofd >= 0 && failed == static_cast<int>(group.size()) - 1)
                    std::fprintf(stderr, "Trend, o_flush failed %s\n", txs::trans_id());
                return dberr_code(DBE_WRITE, 383, "");
            }
        }
        for (int f : written) txs::set_fflag(f, txs::FILE_WRITTEN, false);
        txs::hook(7);
        if (int st = tjf_save_files(); st != 0) return st;
        // A START whose number was taken only now (tjf_start) may have
        // found a journal cut short and asked for a checkpoint: it is
        // passed on as the one asked for during the transaction was above.
        pass_checkpoint_request();
        txs::hook(8);
        if (txs::shared()) {
            int st = upgrade_i_locks();
            if (st != 0) return st;
        }

        txs::hook(9);
        trcommit = 1;  // commit point
        txs::hook(10);
        // Tables set up anew since the pre-commit check: nothing of the
        // transaction is durable yet (no activity entry, no COMMIT), so the
        // new login has aborted it and the commit point is not passed.
        if (int st = lmc_trcommit(txs::lm_user(), txs::ovf_path()); st != 0)
            return st == DBE_LMSYNC ? st : dberr_code(st, 513, "");
        txs::hook(11);
        // With the lock manager a host crash is repaired by roll-forward,
        // which needs the COMMIT alone: the activity entry and the COMMIT
        // are then forced together.  Without it the entry is what tells the
        // next open that a roll-forward is due: it reaches the disk first.
        const bool together = txs::shared() && (txs::opts() & txs::OPT_JOURNAL);
        int taf_fd = -1;
        if (int st = taf_add(txs::ovf_path(), together ? &taf_fd : nullptr); st != 0)
            return fail_step(st, 672, "taf_add");
        txs::hook(12);
        int tjf_fd = -1;
        if (int st = tjf_commit(&tjf_fd); st != 0) return fail_step(st, 673, "tjf_commit");
        {
            // Shared forcings (group commit): the activity entry and the
            // COMMIT are written (taf_add and tjf_commit returned), so a
            // forcing of either file by another process that starts from
            // here on covers them.  This commit counts on such a forcing
            // only once it has ended and only with its result, and goes on
            // past here (to the copy back, which overwrites database pages
            // in place) only when both files are forced: what a crash of
            // the host after the copy back needs, the COMMIT on disk for
            // roll-forward, and the entry on disk for a one-user open after
            // it, is there in the same order as when the commit forces the
            // files itself.  Nothing before the commit point is shared: the
            // overflow file and new pages are this process's own files.
            int group[2], n = 0, failed = -1;
            if (taf_fd >= 0) group[n++] = taf_fd;
            if (tjf_fd >= 0) group[n++] = tjf_fd;
            const std::string frc = together ? txs::frc_path() : std::string();
            if (dio_datasync_shared(group, n, together ? frc.c_str() : nullptr, &failed) != 0) {
                if (taf_fd >= 0 && failed == 0)
                    return fail_step(tx_err(DBE_TAFERR, 281, ""), 672, "taf_add");
                return fail_step(tx_err(DBE_WRITE, 208, ""), 673, "tjf_commit");
            }
        }
        txs::hook(13);
        // The copied-back pages reach the disk before the activity entry's
        // removal is written: once the removal is on disk (nothing keeps it
        // from getting there, another committer's forcing of the file least
        // of all), an open without the lock manager after a host crash
        // finds no entry and neither refuses nor rolls the journal forward,
        // so the pages must be there already.
        if (t.o_used) {
            if (int st = o_update(); st != 0) return fail_step(st, 674, "o_update");
            txs::hook(113);
            if (int st = dio_flush(); st != 0) return fail_step(st, 675, "dio_flush(2)");
        }
        txs::hook(14);
        // The removal is forced where the entry is what the next open goes
        // by.  With the lock manager and the journal it is not: a host crash
        // sets the lock tables up anew, and the first open then rolls the
        // journal forward and empties the activity file whatever it lists;
        // a dead process's host keeps the written entry.
        int del_fd = -1;
        if (int st = taf_del_own(txs::ovf_path(), together ? &del_fd : nullptr); st != 0)
            return fail_step(st, 676, "taf_del");
        txs::hook(114);
        // Tables gone by now have nothing to forget: the commit stands, and
        // the release below logs in anew.
        if (int st = lmc_trend(txs::lm_user()); st != 0 && st != DBE_LMSYNC)
            return dberr_code(st, 514, "");
    } else {
        txs::hook(15);
        if (t.o_used) {
            if (int st = o_update(); st != 0) return fail_step(st, 677, "o_update");
        }
        // The changed pages are written now, whether or not any went
        // through the overflow file, so that the commit leaves them on disk.
        if (int st = dio_flush(); st != 0) return fail_step(st, 678, "dio_flush(2)");
    }

    txs::hook(16);
    trcommit = 0;
    if (trlog_flag) d_trbound();
    txs::clear_trans_id();
    if (int st = o_init(); st != 0) return st;
    own_checkpoint();

    txs::hook(17);
    if (txs::shared()) {
        // The locks went with tables set up anew; the transaction committed.
        int st = release_trans_locks();
        return st == DBE_LMSYNC ? db_status = 0 : st;
    }
    return 0;
}

}  // namespace

int dt_trbegin(const char* id, TASK* task) {
    if (txs::task_opts(task) & txs::OPT_READONLY) return dberr_code(DBE_READONLY, 144, "");
    DB_ENTER(NO_DB, task);
    if (!txs::db_is_open()) return dberr_code(DBE_DBOPEN, 145, "");
    if (id == nullptr || id[0] == '\0') return dberr_code(DBE_TRANSID, 146, "");
    if (txs::in_trans()) return dberr_code(DBE_TRACTIVE, 147, "");
    if (int st = dio_flush(); st != 0) return st;
    if (int st = taf_open(); st != 0) return st;
    if (int st = tjf_begin(); st != 0) return st;
    if (int st = o_init(); st != 0) return st;
    txs::set_trans_id(id);
    return db_status;
}

int dt_trend(TASK* task) {
    DB_ENTER(NO_DB, task);
    int st = trend();
    if (st != 0 && trcommit) {
        // Past the commit point the transaction can only be finished by the
        // replay of its overflow file or by roll-forward: stop here.
        dbout_code(549, 0, "*** db_TARVO error during commit, exiting");
        std::fflush(stdout);
        std::fflush(stderr);
        std::abort();
    }
    return st;
}

int dt_trabort(TASK* task) {
    DB_ENTER(NO_DB, task);
    pass_checkpoint_request();
    if (!txs::in_trans()) return dberr_code(DBE_TRNOTACT, 151, "");
    tjf_abort();
    // The abort may be what first wrote the START (tjf_start), and a START
    // that found the journal cut short asked for a checkpoint.
    pass_checkpoint_request();
    if (txs::shared()) clear_keeps();
    txs::clear_trans_id();
    o_init();
    dio_pzclr();
    dt_freeall(nullptr);  // the current task
    dio_clear();
    dio_ixclear();
    // The key files are back as they were before the transaction: a
    // cursor's path into the nodes it changed names nothing now, so every
    // cursor on an entry finds its entry again before it moves (in shared
    // mode freeing the locks did this already).
    key_reset(db_global.size_ft);
    own_checkpoint();
    db_status = 0;
    return 0;
}

int dt_checkpoint(TASK* task) {
    DB_ENTER(NO_DB, task);
    if (!txs::db_is_open()) return dberr_code(DBE_DBOPEN, 152, "");
    if (!txs::lm_in_use()) {
        if (!(txs::opts() & txs::OPT_JOURNAL)) return 0;
        if (txs::in_trans()) {
            T().chkpt_needed = 1;  // run when the transaction is over
            return 0;
        }
        if (int st = tjf_chkpoint(); st != 0) return dberr_code(st, 515, "Checkpoint failed\n");
        return 0;
    }
    if (int st = lmc_checkpoint(txs::lm_user()); st != 0)
        return dberr_code(st, 515, "Checkpoint failed\n");
    db_status = 0;
    return 0;
}

int dt_settjfsize(long long limit, TASK* task) {
    DB_ENTER(NO_DB, task);
    if (!txs::db_is_open()) return dberr_code(DBE_DBOPEN, 158, "");
    return tjf_set_checkpoint_limit(limit);
}

void db_need_checkpoint() {
    T().chkpt_needed = 1;
}

int d_tron() {
    trlog_flag = 1;
    return 0;
}
int d_troff() {
    trlog_flag = 0;
    return 0;
}
int d_trmark() {
    return 0;
}
int d_trbound() {
    return 0;
}
int d_trlog() {
    return 0;
}
