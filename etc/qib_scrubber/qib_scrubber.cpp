// qib_scrubber: keeps the history tables of qibs from growing without
// bound.  For each qib given (or every qib of this host) it deletes old
// event records by the qib's parameter file, trims the operation log and
// deletes old export rows of replicated qibs, and reports what it found.
// Qibs found locked are waited for and tried again in later passes until
// the stop time.

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "brenx/rgy_cursor.h"
#include "brenx/rgy_entry.h"
#include "ks/clp.h"
#include "ks/date_token.h"
#include "ks/hostutl_where.h"
#include "ks/imsg_log.h"
#include "ks/ks_product.h"
#include "ks/progress.h"
#include "ks/stg.h"
#include "qib/qib_ob.h"
#include "qib/qib_ob_stg.h"
#include "qib/qib_obj.h"
#include "qib/qib_tools.h"
#include "qscrub.h"
#include "tbs/banner.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/product.h"
#include "tbs/status.h"

// Works through a list of open qib handles in passes. The command line fills g_args, admit turns
// each accepted name into a qib_item, and main hands every item to scrub_qib, which checks the
// lock, reads the parameters and runs the event and operation-log steps on a record made anew for
// that pass. A qib met locked goes into g_locked, whose list becomes the next pass's list, while a
// failure goes through set_some_failed into the closing report and the exit status. The stopper in
// g_locked must exist before the first pass, and g_current must point at the item in work while a
// step may wait for a lock.
TBS_DEFINE_VERID(qib_scrubber)
TBS_DEFINE_VERID(libqib)
TBS_DEFINE_VERID(libdb)

qscrub_args g_args;

namespace {

constexpr qib_mtype_t MTYPE_QIB = 1;
constexpr qib_mtype_t MTYPE_REPLICA = 24;
constexpr qib_op_t OP_LOCK = 8;

// ---- Failed list -------------------------------------------------------------------------

std::string failed_qib_tag_names;
bool some_failed = false;
// Stays empty with -nlog; restart_log reopens the log under this name.
std::string log_file;

// A qib of the list: its handle and its tag for messages.
struct qib_item {
    // Also the identity of the item: g_locked compares handles, not tags. Copies of an item share
    // the handle.
    qibinfo* qibh;
    std::string tag;
};

// The flag in the record lets a qib that fails in several steps of one pass appear once in the
// list. Since the record is new in each pass, the flag does not reach across passes.
void set_some_failed(qscrub_qib_t* rec, const std::string& tag) {
    if (!rec->not_reported_failed) return;
    rec->not_reported_failed = false;
    if (!failed_qib_tag_names.empty()) failed_qib_tag_names += ", ";
    failed_qib_tag_names += tag;
    some_failed = true;
}

// ---- Locked qibs and the stop time -------------------------------------------------------

class scrub_stopper {
public:
    // The minutes are widened before the multiplication, so a large value cannot overflow an int;
    // 120 minutes give a limit of 7200 seconds.
    explicit scrub_stopper(int minutes)
        : limit_(static_cast<std::int64_t>(minutes) * 60),
          start_(std::time(nullptr)),
          pass_start_(start_) {}
    // The time used so far, at the start of the current pass.
    std::int64_t getTimeLeft() const { return pass_start_ - start_; }
    // Moves the point at which the used time is measured. As stop() looks at the start of the pass
    // and not at the clock, its answer holds for a whole pass: with a limit of 7200, a pass begun
    // after 7000 seconds still puts locked qibs off, even if it runs past the limit, and one begun
    // after 7500 gives them up.
    void newPass() {
        silent_ = true;
        pass_start_ = std::time(nullptr);
    }
    // A stop time of 0 gives up a locked qib in the first pass.
    bool stop() const { return getTimeLeft() >= limit_; }
    bool isSilent() const { return silent_; }
    std::int64_t limit() const { return limit_; }

private:
    // The order of declaration matters: members are initialised in it, and pass_start_ copies
    // start_.
    std::int64_t limit_, start_, pass_start_;
    // False during the first pass only; it quiets the waiting and the list of locked qibs in later
    // passes.
    bool silent_ = false;
};

struct locked_qibs {
    std::vector<qib_item> list;
    // Null until main creates it just before the first pass; the lock checks use it without a
    // test.
    std::unique_ptr<scrub_stopper> stopper;

    void add(const qib_item& q) {
        // Keeps one entry per handle, so the next pass does not scrub a qib twice.
        for (const qib_item& o : list)
            if (o.qibh == q.qibh) return;
        list.push_back(q);
    }
    void remove(qibinfo* h) {
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->qibh == h) {
                // erase invalidates the iterator, so the loop has to end here.
                list.erase(it);
                return;
            }
    }
};
locked_qibs g_locked;
// Points into main's list. main sets it to null before it replaces that list, or the pointer would
// dangle.
const qib_item* g_current = nullptr;

// "/opt/bin/x" gives "x"; a name without a slash is returned whole.
std::string leaf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

std::string g_prog;

[[noreturn]] void usage() {
    qscrub_msg(IMSG_OK, QSCRUB_MSG_USAGE, leaf(g_prog.c_str()).c_str());
    std::exit(1);
}

void restart_log() {
    // With -nlog no log was started, so there is none to end or reopen.
    if (g_args.nlog) return;
    ks_progress_clear();
    imsg_end_log_file();
    imsg_start_log_file(log_file.c_str(), 0);
}

// ---- The lock check of a pass ------------------------------------------------------------

// The time of the most recent lock event of the repository object: true
// with it, false when there is none or the scan fails.
bool last_qib_lock_time(qibinfo* qibh, std::int32_t* when) {
    // A single object is asked for, as only the first one's id is needed; the cursor is closed at
    // once because the scan is not continued.
    qib_cursor_h_t objs = nullptr;
    tbs_dbid_t dbid = 0;
    int n = 0;
    if (qib_ob_next_objs(qibh, MTYPE_QIB, &objs, 1, &dbid, &n) != TBS_STATUS_OK) return false;
    if (objs == nullptr || n == 0) return false;
    qib_ob_cursor_close(qibh, &objs);
    qib_cursor_h_t cursor = nullptr;
    // Events come in batches, and the cursor carries the position from one call to the next. The
    // caller may use *when only after a true result, since a later batch can still fail.
    qib_event_long_info_t batch[QSCRUB_EVENT_BATCH];
    bool found = false;
    do {
        int got = 0;
        if (qib_obj_next_long_events(qibh, dbid, MTYPE_QIB, 0, 0, 0, &cursor, QSCRUB_EVENT_BATCH,
                                     batch, &got) != TBS_STATUS_OK) {
            // A failure can leave the cursor open, and no later code would close it.
            if (cursor != nullptr) qib_ob_cursor_close(qibh, &cursor);
            return false;
        }
        // A null cursor marks the end of the scan; the batch of that call is not looked at.
        if (cursor == nullptr) break;
        // The first lock event is taken whatever *when held before, later ones only when newer:
        // times 100, 300, 200 leave 300.
        for (int i = 0; i < got; ++i)
            if (batch[i].op == OP_LOCK && (!found || batch[i].time.tv_sec > *when)) {
                *when = batch[i].time.tv_sec;
                found = true;
            }
    } while (cursor != nullptr);
    // Still false when the object has events but none of them is a lock.
    return found;
}

// Decides whether the qib may be worked on now. TBS_STATUS_OK means it is unlocked, or that the
// run deletes nothing and need not care. Any other result makes scrub_qib leave the qib, and this
// function has by then either put it on the list for the next pass or recorded it as failed.
tbs_status_t checkQibLockEventTime(qscrub_qib_t* rec, const qib_item& q) {
    if (g_args.ndelete || g_args.stats_only) return TBS_STATUS_OK;
    qibinfo* list[1] = {rec->qibh};
    if (qib_utl_wait4_unlock_qiblist(list, 1, g_locked.stopper->isSilent() ? 1 : 0, 1,
                                     g_args.wait_minutes) == TBS_STATUS_OK)
        return TBS_STATUS_OK;
    // Before the stop time the qib is listed for another try; afterwards it is only warned about.
    const bool stop = g_locked.stopper->stop();
    if (stop)
        qscrub_msg(IMSG_WARNING, QSCRUB_MSG_NOT_SCRUBBED_LOCKED, q.tag.c_str());
    else
        g_locked.add(q);
    rec->locked = true;
    // The qib was not listed above, so this is its last pass and counts as a failure.
    if (stop) {
        set_some_failed(rec, q.tag);
        return TBS_ST_ERROR;
    }
    std::int32_t when = 0;
    // Without a known lock time the age of the lock cannot be judged; the qib is failed and taken
    // off the list again, so it is not retried.
    if (!last_qib_lock_time(rec->qibh, &when)) {
        set_some_failed(rec, q.tag);
        g_locked.remove(q.qibh);
        return TBS_ST_ERROR;
    }
    // A lock older than QSCRUB_WEEK seconds is not expected to go away, so the qib is given up
    // although time is left. With a younger lock it stays listed and is not yet a failure.
    if (std::time(nullptr) - when > QSCRUB_WEEK) {
        qscrub_msg(IMSG_WARNING, QSCRUB_MSG_LOCKED_WEEK, q.tag.c_str());
        set_some_failed(rec, q.tag);
        g_locked.remove(q.qibh);
    }
    return TBS_ST_ERROR;
}

// ---- The operation-log clean-up ----------------------------------------------------------

tbs_status_t oplog_scrub(qscrub_qib_t* rec) {
    tbs_status_t result = TBS_STATUS_OK;
    int replicated = 0;
    // When the question itself fails, the qib is handled as not replicated: both clean-ups are
    // skipped, but the step reports an error.
    if (qib_ob_is_replicated(rec->qibh, &replicated) != TBS_STATUS_OK) {
        result = TBS_ST_ERROR;
        replicated = 0;
    }
    if (replicated != 0) {
        // A cutoff of 0 means that nothing is to be trimmed, which counts as done.
        if (rec->oplog_cutoff == 0) {
            qscrub_msg(IMSG_INFO, QSCRUB_MSG_OPLOG_DONE);
        } else {
            // Each try answers for its own batches; those of a try the lock
            // broke off stay trimmed, so the count is the sum of the tries.
            int trimmed = 0;
            tbs_status_t st;
            // Repeats only while the trim was broken off by a lock and the wait saw that lock go.
            // If the first try trims 500 entries and the second 200, 700 are reported.
            for (;;) {
                int this_try = 0;
                st = qib_oplog_trim_entries(rec->qibh, rec->oplog_cutoff, &this_try);
                trimmed += this_try;
                if (st != QIB_UNLOCK_STILL_LOCKED || !qscrub_wait_in_step(rec)) break;
            }
            if (st == TBS_STATUS_OK) {
                qscrub_msg(IMSG_INFO, QSCRUB_MSG_OPLOG_TRIMMED, trimmed,
                           date_fmt_token_date_time(rec->oplog_cutoff));
                qscrub_msg(IMSG_INFO, QSCRUB_MSG_OPLOG_DONE);
            } else {
                // No count is given here, though batches trimmed before the failure are gone. The
                // export rows are still tried.
                qscrub_msg(IMSG_INFO, QSCRUB_MSG_OPLOG_NOT_DONE);
                result = TBS_ST_ERROR;
            }
        }
        // Export rows have a cutoff of their own; 0 keeps them all.
        if (rec->export_cutoff != 0) {
            if (qib_ob_is_privileged(rec->qibh, 1) == 0) {
                qscrub_msg(IMSG_ERROR, QSCRUB_MSG_EXPORT_DENIED);
                return result;
            }
            int deleted = 0;
            std::vector<tbs_dbid_t> replicas(QSCRUB_OBJ_BATCH);
            qib_cursor_h_t objs = nullptr;
            // Three loops nest here: batches of replicas, batches of export times for one replica,
            // and the rows of a batch. A lock that does not clear sets rec->locked and ends all of
            // them, while another failure with one replica lets the next one go on.
            do {
                int n = 0;
                if (qib_ob_next_objs(rec->qibh, MTYPE_REPLICA, &objs, QSCRUB_OBJ_BATCH,
                                     replicas.data(), &n) != TBS_STATUS_OK) {
                    result = TBS_ST_ERROR;
                    // The cursor may still be open here; it is closed behind the loop.
                    break;
                }
                if (objs == nullptr) break;
                for (int r = 0; r < n && !rec->locked; ++r) {
                    // Each replica needs its own scan, so its cursor starts at null.
                    qib_cursor_h_t times_cursor = nullptr;
                    do {
                        std::int32_t times[QSCRUB_EXPORT_BATCH];
                        int got = 0;
                        tbs_status_t st = qib_replica_next_export_times(
                            rec->qibh, replicas[r], &times_cursor, QSCRUB_EXPORT_BATCH, times, &got);
                        if (st != TBS_STATUS_OK) {
                            ks_progress_clear();
                            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table,
                                       TBS_MSG_OPERATION_FAILED, "get export times",
                                       tbs_strerror(st));
                            result = TBS_ST_ERROR;
                            // Leaves only this replica's scan.
                            break;
                        }
                        if (times_cursor == nullptr) break;
                        bool failed = false;
                        for (int t = 0; t < got && !failed; ++t) {
                            // Rows at the cutoff itself stay: with a cutoff of 1000, a row of 999
                            // is deleted and one of 1000 is kept.
                            if (times[t] >= rec->export_cutoff) continue;
                            // The same row is tried again after each lock that went away in time.
                            for (;;) {
                                st = qib_replica_delete_export_row(rec->qibh, replicas[r], times[t]);
                                if (st != QIB_UNLOCK_STILL_LOCKED || !qscrub_wait_in_step(rec))
                                    break;
                            }
                            if (st == TBS_STATUS_OK) {
                                ++deleted;
                            } else {
                                // For a lock, qscrub_wait_in_step has already warned or listed the
                                // qib, so a second message would only confuse.
                                if (!rec->locked) {
                                    ks_progress_clear();
                                    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table,
                                               TBS_MSG_OPERATION_FAILED, "delete export row",
                                               tbs_strerror(st));
                                }
                                result = TBS_ST_ERROR;
                                // Ends the row loop, and the test behind it ends the scan of this
                                // replica.
                                failed = true;
                            }
                        }
                        if (failed) break;
                    } while (times_cursor != nullptr);
                    // Needed after a break in mid-scan; a scan that ran to its end has left the
                    // cursor null.
                    if (times_cursor != nullptr) qib_ob_cursor_close(rec->qibh, &times_cursor);
                }
            } while (objs != nullptr && !rec->locked);
            if (objs != nullptr) qib_ob_cursor_close(rec->qibh, &objs);
            // The count is given after a failure too, since the rows deleted until then are gone.
            qscrub_msg(IMSG_INFO, QSCRUB_MSG_EXPORT_DELETED, deleted,
                       date_fmt_token_date_time(rec->export_cutoff));
        }
    }
    qscrub_msg(IMSG_INFO, QSCRUB_MSG_FINISHED_QIB, rec->stg_pname.c_str(),
               date_fmt_token_date_time(std::time(nullptr)));
    return result;
}

// ---- One qib in one pass -----------------------------------------------------------------

bool step_failed(qscrub_qib_t* rec, const qib_item& q) {
    // A locked qib with time left is on the list for the next pass, so it is no failure yet. One
    // that is locked after the stop time, or that failed for another reason, is.
    if (!(rec->locked && !g_locked.stopper->stop())) set_some_failed(rec, q.tag);
    restart_log();
    return true;
}

void scrub_qib(const qib_item& q, const std::string& default_params) {
    // A new record each pass keeps a lock or failure seen in an earlier pass from affecting this
    // one.
    auto rec = std::make_unique<qscrub_qib_t>();
    rec->qibh = q.qibh;
    g_current = &q;
    char stg[TBS_PNAME_SIZE];
    if (qib_ob_get_stg_pname(q.qibh, sizeof stg, stg) != TBS_STATUS_OK) {
        set_some_failed(rec.get(), q.tag);
        return;
    }
    rec->stg_pname = stg;
    // Comes before the parameters and the steps, so a locked qib costs no further work. The check
    // has done its own reporting, hence the bare return.
    if (checkQibLockEventTime(rec.get(), q) != TBS_STATUS_OK) return;
    // With -stats_only nothing is deleted, so no parameters are read.
    if (!g_args.stats_only && qscrub_read_params(rec.get(), default_params.c_str()) != TBS_STATUS_OK) {
        set_some_failed(rec.get(), q.tag);
        return;
    }
    if (rec->locked) return;
    if (g_args.debug) {
        std::printf(g_args.noevent ? "Skipping %s clean-up\n" : "Doing %s clean-up\n", "event");
        std::fflush(stdout);
    }
    // A failed event step does not hold back the operation log; only a lock does, by the test that
    // follows.
    if (!g_args.noevent && qscrub_event_scrub(rec.get()) != TBS_STATUS_OK)
        step_failed(rec.get(), q);
    if (rec->locked) return;
    // Operation-log and export clean-up have no counting-only form, so both of these options leave
    // them out.
    if (!g_args.ndelete && !g_args.stats_only) {
        if (g_args.debug) {
            std::printf(g_args.nooplog ? "Skipping %s clean-up\n" : "Doing %s clean-up\n", "oplog");
            std::fflush(stdout);
        }
        if (!g_args.nooplog && oplog_scrub(rec.get()) != TBS_STATUS_OK) step_failed(rec.get(), q);
    }
    // The call takes the address of a handle, and q is const, so it gets a copy. The handle in q
    // has to stay usable: a qib locked during the operation-log step comes back in the next pass.
    qibinfo* h = q.qibh;
    qib_ob_close_resources(&h);
}

// ---- Building the list -------------------------------------------------------------------

// The tests a qib of the list passes: privileged, hosted here.  False when
// it is left out (warned); exits 1 when it cannot be looked up.
bool admit(const std::string& stg, std::vector<qib_item>* list) {
    tbs_uuid_t replica{}, family{};
    tbs_status_t st = qib_ob_stg_pname_to_replica_uuid(stg.c_str(), &replica);
    if (st != TBS_STATUS_OK) {
        ks_progress_clear();
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED_ARG,
                   "qib_ob_stg_pname_to_replica_uuid", stg.c_str(), tbs_strerror(st));
        std::exit(1);
    }
    qib_ob_stg_pname_to_qib_uuid(stg.c_str(), &family);
    // Empty from the start, so a name that the lookup does not fill in reads as absent.
    char host[TBS_PNAME_SIZE] = "", local[TBS_PNAME_SIZE] = "", global[TBS_PNAME_SIZE] = "";
    st = rgy_getinfo_by_uuid(RGY_DB_QIB_OBJECT, nullptr, nullptr, RGY_ITEM_QIB_REPLICA, &replica,
                             sizeof host, host, sizeof local, local, sizeof global, global, 0,
                             nullptr);
    if (st != TBS_STATUS_OK) {
        ks_progress_clear();
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED_ARG,
                   "rgy_getinfo_by_uuid", stg.c_str(), tbs_strerror(st));
        std::exit(1);
    }
    // Preliminary name for the warnings below: the global name when there is one, else the storage
    // pathname.
    const std::string tag = global[0] != '\0' ? global : stg;
    // Privilege and host are tested from the registry data, before a handle is opened, so a qib
    // that is left out holds nothing open.
    if (qib_ob_is_privileged_closed(host, local, &replica, &family) == 0) {
        qscrub_msg(IMSG_WARNING, QSCRUB_MSG_NOT_PRIVILEGED, tag.c_str());
        return false;
    }
    if (!fileutl_is_localhost(host)) {
        qscrub_msg(IMSG_WARNING, QSCRUB_MSG_NOT_LOCAL, tag.c_str());
        return false;
    }
    qibinfo* h = nullptr;
    st = qib_ob_stg_pname_to_qibh(stg.c_str(), 0, &h);
    if (st != TBS_STATUS_OK || h == nullptr) {
        ks_progress_clear();
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED_ARG,
                   "qib_ob_stg_pname_to_qibh", stg.c_str(), tbs_strerror(st));
        std::exit(1);
    }
    char mount[TBS_PNAME_SIZE] = "";
    // A missing mount directory is no error; messages then use the tag from above.
    if (qib_ob_get_mount_dir_pname(h, 1, 1, sizeof mount, mount) != TBS_STATUS_OK) mount[0] = '\0';
    list->push_back({h, mount[0] != '\0' ? std::string(mount) : tag});
    return true;
}

// Accepts a whole decimal number and nothing behind it: "12" gives 12, while "12x", an empty
// string and a null pointer are refused. *value is written only on success.
bool parse_number(const char* text, int* value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an older error would look like one
    // of this call.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // The range is symmetric, so -2147483648 is refused as well.
    if (*end != '\0' || errno != 0 || v < -2147483647L || v > 2147483647L) return false;
    *value = static_cast<int>(v);
    return true;
}

enum flag_id {
    F_LONG = 1, F_STATS, F_NLOG, F_NDELETE, F_NKVIEW, F_DUMP, F_DEBUG, F_LQIBS, F_TRSIZE,
    F_NOEVENT, F_NOOPLOG, F_WAIT, F_STOP
};

// The null entry ends the table. Values of options such as -trsize are not fetched through it but
// by value_of, as the next argument.
const clp_flag_desc flags[] = {
    {"-l[ong]", F_LONG, 0},         {"-sta[ts_only]", F_STATS, 0}, {"-nlo[g]", F_NLOG, 0},
    {"-nde[lete]", F_NDELETE, 0},   {"-nkv[iew]", F_NKVIEW, 0},    {"-dum[p]", F_DUMP, 0},
    {"-de[bug]", F_DEBUG, 0},       {"-lqi[bs]", F_LQIBS, 0},      {"-trs[ize]", F_TRSIZE, 0},
    {"-noe[vent]", F_NOEVENT, 0},   {"-noo[plog]", F_NOOPLOG, 0},  {"-wait[unlock]", F_WAIT, 0},
    {"-stop[time]", F_STOP, 0},     {nullptr, 0, 0},
};

std::vector<std::string> parse_command_line(int argc, char** argv) {
    // Skips the program name.
    clp_handle* clp = clp_create_hdl_using_argv(argc - 1, argv + 1, flags, nullptr);
    if (clp == nullptr) usage();
    int flag = 0, rc = 0;
    // Uses up the argument after the option even if it is no number, and then sets the fallback. A
    // negative warning means the fallback is taken silently.
    const auto value_of = [&](int* out, int fallback, int warning) {
        const char* arg = nullptr;
        if (clp_get_next_arg(clp, &arg) != 0 || !parse_number(arg, out)) {
            if (warning >= 0) qscrub_msg(IMSG_WARNING, warning);
            *out = fallback;
        }
    };
    // A result of 1 is an error and leads to usage below; other non-zero results end the flags,
    // and what is left is read as pathnames.
    while ((rc = clp_get_next_flag_value(clp, 0, &flag)) == 0) {
        switch (flag) {
        case F_LONG: g_args.long_report = true; break;
        case F_STATS: g_args.stats_only = true; break;
        case F_NLOG: g_args.nlog = true; break;
        case F_NDELETE: g_args.ndelete = true; break;
        case F_NKVIEW: g_args.nkview = true; break;
        case F_DUMP: g_args.dump = true; break;
        case F_DEBUG: g_args.debug = true; break;
        case F_LQIBS: g_args.lqibs = true; break;
        case F_TRSIZE: value_of(&g_args.trsize, 1, QSCRUB_MSG_TRSIZE_INVALID); break;
        case F_NOEVENT: g_args.noevent = true; break;
        case F_NOOPLOG: g_args.nooplog = true; break;
        case F_WAIT: value_of(&g_args.wait_minutes, QSCRUB_WAIT_DEFAULT, -1); break;
        case F_STOP: value_of(&g_args.stop_minutes, QSCRUB_STOP_DEFAULT, -1); break;
        default:
            tbs_log_int_error("qib_scrubber", &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED,
                              __FILE__, __LINE__, nullptr);
            usage();
        }
    }
    if (rc == 1) usage();
    std::vector<std::string> paths;
    const char* arg = nullptr;
    while (clp_get_next_arg(clp, &arg) == 0) paths.emplace_back(arg);
    // The pathnames were copied into strings, so they outlive the handle.
    clp_destroy_hdl(&clp);

    if (paths.empty() && !g_args.lqibs) {
        qscrub_msg(IMSG_ERROR, -2, TBS_MSG_MISSING_ARGUMENT);
        usage();
    }
    if (!paths.empty() && g_args.lqibs) {
        qscrub_msg(IMSG_ERROR, -2, TBS_MSG_CONFLICTING_ARGUMENTS);
        usage();
    }
    // With both clean-ups switched off no work is left.
    if (g_args.noevent && g_args.nooplog) {
        qscrub_msg(IMSG_ERROR, QSCRUB_MSG_NOTHING_TO_DO);
        usage();
    }
    // The environment can lower the limit but not raise it; a value outside 1 to
    // QSCRUB_TRSIZE_MAX, or one that is no number, is ignored.
    int largest = QSCRUB_TRSIZE_MAX;
    int env_value = 0;
    if (parse_number(std::getenv("QSCRUB_MAX_DELETE_TRANSACTION_SIZE"), &env_value) &&
        env_value >= 1 && env_value <= QSCRUB_TRSIZE_MAX)
        largest = env_value;
    // Brings the size into 1 to largest with a warning: with the variable at 1, -trsize 2 becomes
    // 1, and -trsize 0 becomes 1 too.
    if (g_args.trsize > largest) {
        qscrub_msg(IMSG_WARNING, QSCRUB_MSG_TRSIZE_TOO_BIG, largest);
        g_args.trsize = largest;
    } else if (g_args.trsize < 1) {
        qscrub_msg(IMSG_WARNING, QSCRUB_MSG_TRSIZE_TOO_SMALL);
        g_args.trsize = 1;
    }
    return paths;
}

// Installed as the new-handler. It must not return, because operator new would then try again, and
// _Exit leaves without running destructors or exit handlers.
void out_of_memory() {
    imsg_print(IMSG_ERROR, &_qscrub_qib_scrubber_msg_table, QSCRUB_MSG_OUT_OF_MEMORY);
    std::_Exit(255);
}

}  // namespace

// ---- Shared with the other sources ---------------------------------------------------------

void qscrub_progress(const qscrub_qib_t& rec, unsigned long examined, unsigned long deleted) {
    if (g_args.stats_only)
        ks_progress_show("%s: %lu events examined", rec.stg_pname.c_str(), examined);
    else
        ks_progress_show("%s: %lu events examined, %lu %s", rec.stg_pname.c_str(), examined,
                         deleted, g_args.ndelete ? "to delete" : "deleted");
}

// The arguments after index must match the format text stored under that index; the compiler
// cannot check them. The progress line is cleared first so that the message does not run into it.
void qscrub_msg(int type, int index, ...) {
    ks_progress_clear();
    va_list ap;
    va_start(ap, index);
    if (index == -2) {
        // A message of the common table, its index the next argument.
        const int common = va_arg(ap, int);
        // These texts get no arguments, so only ones without conversions may be used this way.
        imsg_print(type, &_tbs_cmsg_tbs_msg_table, common);
    } else {
        const char* text = _qscrub_qib_scrubber_msg_table.default_texts[index];
        // Longer messages are cut at 2047 characters.
        char buf[2048];
        std::vsnprintf(buf, sizeof buf, text, ap);
        // The finished text is passed as an argument, so a percent sign in a pathname is not taken
        // for a conversion.
        imsg_print(type, "%s", -1, buf);
    }
    va_end(ap);
}

void qscrub_blank_line() {
    ks_progress_clear();
    imsg_print(IMSG_INFO_NP, "%s", -1, "\n");
}

// Called when a library call was broken off by a lock. True means the lock is gone and the call
// may be repeated; false means the record is now marked locked and the caller has to stop its
// step.
bool qscrub_wait_in_step(qscrub_qib_t* rec) {
    // Once given up, a qib is not waited for again in the same pass.
    if (rec->locked) return false;
    qibinfo* list[1] = {rec->qibh};
    if (qib_utl_wait4_unlock_qiblist(list, 1, 0, 0, g_args.wait_minutes) == TBS_STATUS_OK)
        return true;
    // After the stop time no pass will follow for this qib, so it is warned about instead of
    // listed.
    if (g_locked.stopper->stop()) {
        qscrub_msg(IMSG_WARNING, QSCRUB_MSG_NOT_SCRUBBED_LOCKED,
                   g_current != nullptr ? g_current->tag.c_str() : rec->stg_pname.c_str());
    } else if (g_current != nullptr) {
        g_locked.add(*g_current);
    }
    rec->locked = true;
    return false;
}

int main(int argc, char** argv) {
    // Comes first so that the allocations below are covered.
    std::set_new_handler(out_of_memory);
    std::setlocale(LC_ALL, "");
    imsg_set_app_name(argv[0]);
    ks_system_init();
    // usage reads it, so it has to be set before the command line is parsed.
    g_prog = argv[0];

    // The version options are taken in any letter case.
    if (argc > 1 && (strcasecmp(argv[1], "-Ver") == 0 || strcasecmp(argv[1], "-Version") == 0 ||
                     strcasecmp(argv[1], "-VerAll") == 0)) {
        qib_scrubber_print_verid(0);
        if (strcasecmp(argv[1], "-VerAll") == 0) {
            libqib_print_verid(0);
            libdb_print_verid(0);
        }
        return 0;
    }
    clp_log_cl_args("qib_scrubber", argc, argv, nullptr);
    if (::setenv("TOVIN_ACL_RECOVERY_MODE", "QUIET", 1) != 0)
        imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED, "setenv",
                   imsg_strerror(errno));

    const std::vector<std::string> paths = parse_command_line(argc, argv);

    std::vector<qib_item> list;
    if (g_args.lqibs) {
        qibinfo** all = nullptr;
        int count = 0;
        const tbs_status_t st = qib_utl_get_all_qibs(1, STG_AREA_HEAP, &all, &count);
        if (st != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                       "qib_utl_get_all_qibs", tbs_strerror(st));
            return 1;
        }
        // The host's qibs pass the same tests as qibs named by pathname.
        for (int i = 0; i < count; ++i) {
            char stg[TBS_PNAME_SIZE];
            if (qib_ob_get_stg_pname(all[i], sizeof stg, stg) != TBS_STATUS_OK) return 1;
            // The result is not needed, as admit appends to the list itself. It opens its own
            // handle from the pathname.
            admit(stg, &list);
        }
        if (all != nullptr) stg_free(all);
    } else {
        for (const std::string& p : paths) admit(p, &list);
    }

    if (g_args.debug) {
        std::printf("The following input flags are present:\n");
        const std::pair<bool, const char*> shown[] = {
            {g_args.long_report, "\t-long\n"}, {g_args.lqibs, "\t-lqibs\n"},
            {g_args.stats_only, "\t-stats_only\n"}, {g_args.nlog, "\t-nlog\n"},
            {g_args.ndelete, "\t-ndelete\n"}, {g_args.nkview, "\t-nkview\n"},
            {g_args.dump, "\t-dump\n"}, {g_args.debug, "\t-debug\n"},
            {g_args.noevent, "\t-noevent\n"}, {g_args.nooplog, "\t-nooplog\n"}};
        for (const auto& s : shown)
            if (s.first) std::fputs(s.second, stdout);
        std::printf("\t-trsize %d\n", g_args.trsize);
        std::fflush(stdout);
    }
    if (!g_args.nlog) {
        char buf[TBS_PNAME_SIZE];
        log_file = tbs_product_log_dir(buf, "qib_scrubber_log");
        // Messages from parsing and admission came earlier and so are not in this log.
        imsg_start_log_file(log_file.c_str(), 0);
    }
    qscrub_msg(IMSG_INFO, QSCRUB_MSG_STARTED, date_fmt_token_date_time(std::time(nullptr)));
    if (!g_args.nlog) {
        std::string echo = g_prog;
        for (int i = 1; i < argc; ++i)
            if (argv[i][0] == '-') echo += std::string(" ") + argv[i];
        imsg_print(IMSG_INFO_NP, "%s\n", -1, echo.c_str());
        qscrub_msg(IMSG_INFO_NP, QSCRUB_MSG_SCRUBBING);
        for (const qib_item& q : list) {
            char stg[TBS_PNAME_SIZE];
            if (qib_ob_get_stg_pname(q.qibh, sizeof stg, stg) != TBS_STATUS_OK) return 1;
            imsg_print(IMSG_INFO_NP, "%s\n", -1, stg);
        }
        qscrub_blank_line();
    }
    char cfg[TBS_PNAME_SIZE];
    const std::string default_params = tbs_product_config_dir(cfg, "qib") +
                                       std::string("/qib_scrubber_params");

    // The stop time counts from here, not from the start of the program.
    g_locked.stopper = std::make_unique<scrub_stopper>(g_args.stop_minutes);
    while (!list.empty()) {
        const std::time_t pass_began = std::time(nullptr);
        // Collects the locked qibs of this pass only.
        g_locked.list.clear();
        for (const qib_item& q : list) scrub_qib(q, default_params);
        g_current = nullptr;
        // Between passes: the locked qibs are the next pass's list.
        list = g_locked.list;
        g_locked.list.clear();
        // With a lock wait of 0 minutes a pass only looks at each lock
        // once; back to back, such passes would spin on the locked qibs
        // until the stop time.  A pass shorter than the lock poll interval
        // waits out the rest of it before the next.
        if (!list.empty()) {
            const std::time_t took = std::time(nullptr) - pass_began;
            // The clock may be set back during a pass; a negative duration is then not turned into
            // an overlong sleep.
            if (took >= 0 && took < QIB_UNLOCK_POLL_SECONDS) {
                struct timespec ts = {QIB_UNLOCK_POLL_SECONDS - took, 0};
                // A signal cuts nanosleep short and leaves the rest in ts, so the loop sleeps on
                // for that rest.
                while (::nanosleep(&ts, &ts) != 0) {
                }
            }
        }
        // Read before newPass sets it to true, so the list of locked qibs is shown after the first
        // pass only.
        const bool silent = g_locked.stopper->isSilent();
        // Done after the sleep and before the minutes are worked out, so both the pass and the
        // sleep count as used time.
        g_locked.stopper->newPass();
        if (list.empty()) break;
        if (!silent) {
            std::string tags;
            for (const qib_item& q : list) tags += (tags.empty() ? "" : ", ") + q.tag;
            // Whole minutes, rounded down: a limit of 7200 with 125 seconds used leaves 7075,
            // shown as 117.
            const std::int64_t left =
                (g_locked.stopper->limit() - g_locked.stopper->getTimeLeft()) / 60;
            qscrub_msg(IMSG_WARNING, QSCRUB_MSG_LOCKED_LIST, tags.c_str(), static_cast<int>(left));
        }
    }
    int status = 0;
    // Covers qibs that failed or were given up as locked; those admit left out with a warning do
    // not change the status.
    if (some_failed) {
        qscrub_msg(IMSG_WARNING, QSCRUB_MSG_FAILED_LIST, failed_qib_tag_names.c_str());
        status = 1;
    }
    qscrub_msg(IMSG_INFO, QSCRUB_MSG_DONE, date_fmt_token_date_time(std::time(nullptr)), status);
    if (!g_args.nlog) imsg_end_log_file();
    return status;
}
