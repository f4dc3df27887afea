// qib_scrubber: the event clean-up step.  It walks the qib's objects of the
// scrubbed meta-types, decides for each of their events whether it may go
// (the fixed rules below, then the parameter file's entry of its
// operation), deletes those in transactions of the transaction size and
// prints the statistics report.

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "ks/date_token.h"
#include "ks/progress.h"
#include "ks/stg.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_tools.h"
#include "qscrub.h"
#include "tbs/status.h"

namespace {

// Event kinds.
constexpr qib_evkind_t KIND_CREATE = 1;
constexpr qib_evkind_t KIND_CHECKOUT = 3;
constexpr qib_evkind_t KIND_LOCK = 5;
constexpr qib_evkind_t KIND_MODIFY = 6;
constexpr qib_evkind_t KIND_MODIFY_META = 7;
constexpr qib_evkind_t KIND_IMPORT = 9;

// Operation codes the rules name.
constexpr qib_op_t OP_LOCK = 8;
constexpr qib_op_t OP_RNTYPE = 7;
constexpr qib_op_t OP_MKLABEL = 19;
constexpr qib_op_t OP_MKHLINK = 21;
constexpr qib_op_t OP_RMTRIGGER = 26;
constexpr qib_op_t OP_MKDO = 34;
constexpr qib_op_t OP_RNPOOL = 39;
constexpr qib_op_t OP_CHREPLICA = 47;
constexpr qib_op_t OP_EXPORTSYNC = 50;
constexpr qib_op_t OP_RESTOREREPLICA = 53;

constexpr qib_mtype_t MTYPE_REPLICA = 24;

// UNDECIDED outlives an event in statistics-only runs, where decide() is not called; save_event()
// then counts the event but no deletion.
constexpr int UNDECIDED = 2, DELETE = 0, KEEP = 1;

// The test is a range, so codes 51 and 52 count as synchronisations too, although they have no
// constant here.
bool sync_op(qib_op_t op) {
    return op >= OP_EXPORTSYNC && op <= OP_RESTOREREPLICA;
}
// The kind is part of the test: a hyperlink's creation has an operation in the range 19 to 26 but
// another kind, so it is not matched by its related object.
bool meta_op(const qib_event_long_info_t& e) {
    return e.kind == KIND_MODIFY_META && e.op >= OP_MKLABEL && e.op <= OP_RMTRIGGER;
}

// The meta-types walked, by feature level.
bool scrubbed(qib_mtype_t m, std::int32_t level) {
    // Codes 3, 4, 6, 8 and 11 are in neither set. save_event() relies on this for 3, 6, 8 and 11:
    // it counts those objects by their creation events, so walking them as well would count them
    // twice.
    static const std::set<int> below7 = {1,  2,  5,  7,  9,  10, 12, 13, 14, 15, 16, 17, 18, 20,
                                         24, 25, 27, 28, 29, 30, 31, 32, 33, 34, 43, 44};
    // Against the set above, level 7 drops 28 and 33 and adds 35 to 42.
    static const std::set<int> from7 = {1,  2,  5,  7,  9,  10, 12, 13, 14, 15, 16, 17, 18,
                                        20, 24, 25, 27, 29, 30, 31, 32, 34, 35, 36, 37, 38,
                                        39, 40, 41, 42, 43, 44};
    return (level >= 7 ? from7 : below7).count(m) != 0;
}

// The events of one object met so far that were the first of their kind:
// keyed three ways, as the rules match them.
struct obj_list {
    // Read by last_by_obj() for locks and synchronisations. One walked object's events may name
    // different objects, so the operation alone would not do as the key.
    std::set<std::pair<qib_op_t, tbs_dbid_t>> by_op_obj;
    // Read by last_final() for meta-data changes: the last event is sought per related object, so
    // two label types on one object have a last event each.
    std::set<std::pair<qib_op_t, tbs_dbid_t>> by_op_rel;
    // Read by last_final() for the remaining events, whatever object they name.
    std::set<qib_op_t> by_op;
    // Saves asking for the lock again at each lock event; the answer holds until the walked object
    // is done.
    std::unordered_map<tbs_dbid_t, bool> locked;  // object dbid: locked now
};

// One event on its way through decide(), save_event() and the lists. The info stays as read, while
// op and is_last are what the rules work out.
struct event {
    qib_event_long_info_t info;
    // Starts as info.op and becomes OP_LOCK for a lock event on an object locked now. The lists
    // and the parameter entry go by this value, the statistics by info.op.
    qib_op_t op;  // as the rules count it
    bool is_last = false;
    int decision = UNDECIDED;
};

// The deleter: the batch of dbids to delete and the seconds spent on it.
struct deleter {
    // One batch serves the whole qib, so a transaction may mix events of several objects, and
    // whatever is left after the walk needs a last flush().
    qscrub_qib_t* rec;
    std::vector<tbs_dbid_t> batch;
    double seconds = 0;

    tbs_status_t add(tbs_dbid_t dbid) {
        batch.push_back(dbid);
        // With a transaction size of 20, the 20th event added triggers the deletion; a status
        // returned here is that of the whole batch.
        if (static_cast<int>(batch.size()) >= g_args.trsize) return flush();
        return TBS_STATUS_OK;
    }
    tbs_status_t flush() {
        if (batch.empty()) return TBS_STATUS_OK;
        if (g_args.debug) {
            std::printf("Deleting %d events\n", static_cast<int>(batch.size()));
            std::fflush(stdout);
        }
        struct timeval t0 {}, t1 {};
        ::gettimeofday(&t0, nullptr);
        tbs_status_t st = TBS_STATUS_OK;
        // The same batch is sent again after a successful wait. If the wait gives up, the
        // still-locked status leaves the loop and goes back to the caller.
        for (;;) {
            st = qib_events_delete(rec->qibh, batch.data(), static_cast<int>(batch.size()));
            if (st != QIB_UNLOCK_STILL_LOCKED || !qscrub_wait_in_step(rec)) break;
        }
        ::gettimeofday(&t1, nullptr);
        // The microsecond part may be negative and still sums correctly: from 10.9 to 12.1 gives 2
        // - 0.8 = 1.2 seconds. Time spent waiting for a locked qib is included.
        seconds += static_cast<double>(t1.tv_sec - t0.tv_sec) +
                   static_cast<double>(t1.tv_usec - t0.tv_usec) / 1e6;
        // Emptied after a failure too, so the closing flush() does not send the failed batch
        // again.
        batch.clear();
        return st;
    }
};

void save_event(qscrub_stats* s, const event& e) {
    // Codes outside the arrays are counted in slot 0, which keeps the indexing in bounds and the
    // totals complete.
    const int m = e.info.mtype >= 0 && e.info.mtype < QSCRUB_MTYPE_MAX ? e.info.mtype : 0;
    const int k = e.info.kind >= 0 && e.info.kind < QSCRUB_EVKIND_MAX ? e.info.kind : 0;
    const int o = e.info.op >= 0 && e.info.op < QSCRUB_OP_COUNT ? e.info.op : 0;
    const unsigned long d = e.decision == DELETE ? 1 : 0;
    // The same event goes into four counters, from its meta-type down to its operation and into
    // the grand total, so the report needs no summing.
    for (qscrub_counts* c : {&s->by_mtype[m], &s->by_kind[m][k], &s->by_op[m][k][o], &s->total}) {
        ++c->events;
        c->deleted += d;
    }
    // Versions, branches and the like are not walked: their creations
    // count them.
    if (e.info.kind == KIND_CREATE && (m == 3 || m == 6 || m == 8 || m == 11)) {
        ++s->objects[m];
        ++s->total_objects;
    }
}

// One scrubber serves the whole qib: the counts and the deletion batch run on from object to
// object, while the lists of last events are made anew in scrub_obj(). The events must come most
// recent first, since "last" means the first one met.
class event_scrubber {
public:
    explicit event_scrubber(qscrub_qib_t* rec) : rec_(rec), del_{rec, {}, 0} {}

    tbs_status_t scrub_obj(tbs_dbid_t dbid, qib_mtype_t mtype);
    deleter& del() { return del_; }
    unsigned long examined = 0, deleted = 0;

private:
    void decide(event* e, obj_list* list);
    void final_rule(event* e, obj_list* list);
    // Kept when the rule applies and the event is the last of its operation
    // on its object; else the final rule decides.
    void keep_last_or_final(event* e, obj_list* list, bool applies) {
        // An event that is not the last of its operation on its object falls through to
        // final_rule(), which sets is_last again by its own key.
        if (applies) {
            e->is_last = last_by_obj(*e, *list);
            if (e->is_last) {
                e->decision = KEEP;
                return;
            }
        }
        final_rule(e, list);
    }
    bool last_by_obj(const event& e, const obj_list& list) const {
        return list.by_op_obj.count({e.op, e.info.obj}) == 0;
    }
    bool last_final(const event& e, const obj_list& list) const {
        // The key must be the one under which scrub_obj() records the event; both use e.op after
        // any change to OP_LOCK.
        if (meta_op(e.info)) return list.by_op_rel.count({e.op, e.info.rel_obj}) == 0;
        return list.by_op.count(e.op) == 0;
    }
    bool obj_locked(tbs_dbid_t obj, obj_list* list);
    // 1 exists, 0 gone, -1 the test failed.
    int exists(tbs_dbid_t obj);
    void dump(const event& e);

    qscrub_qib_t* rec_;
    deleter del_;
};

bool event_scrubber::obj_locked(tbs_dbid_t obj, obj_list* list) {
    auto it = list->locked.find(obj);
    if (it != list->locked.end()) return it->second;
    stg_area area = stg_create_area(1024);
    qib_lock_info_t info{};
    // The status alone answers the question; the lock's details in the area are dropped unread.
    const tbs_status_t st = qib_obj_get_lock(rec_->qibh, obj, 1, area, &info);
    stg_delete_area(&area);
    // An unlocked object answers 1002; any other failure counts as locked.
    const bool locked = st != TBS_ST_NOT_FOUND;
    // A failed query is remembered as locked as well, which errs towards keeping the object's last
    // lock event.
    list->locked[obj] = locked;
    return locked;
}

int event_scrubber::exists(tbs_dbid_t obj) {
    // This cache is in the qib's record and lasts across objects, as one type may be named by
    // events of many objects.
    auto it = rec_->exists.find(obj);
    if (it != rec_->exists.end()) return it->second ? 1 : 0;
    int flag = 0;
    // A failure is not cached, so the next event that names the object asks again.
    if (qib_obj_exists(rec_->qibh, obj, &flag) != TBS_STATUS_OK) return -1;
    rec_->exists[obj] = flag != 0;
    return flag != 0 ? 1 : 0;
}

void event_scrubber::final_rule(event* e, obj_list* list) {
    // An operation code outside the table takes entry 0.
    const qscrub_event_entry& t = rec_->events[e->op >= 0 && e->op < QSCRUB_OP_COUNT ? e->op : 0];
    // Set before any return, because scrub_obj() records the event by this flag even when its
    // operation has no entry.
    e->is_last = last_final(*e, *list);
    // An operation that the parameters do not name loses no events by this rule.
    if (!t.named) {
        e->decision = KEEP;
        return;
    }
    const std::int32_t when = e->info.time.tv_sec;
    if (g_args.debug) {
        // Debug runs compare no times.
        e->decision = t.keep_all_days == 0 || (e->is_last && t.keep_last_days == 0) ? DELETE : KEEP;
        return;
    }
    // The last event has its own limit, and this is tested first so that the keep-all limit cannot
    // override it.
    if (t.keep_last_days != 0 && e->is_last) {
        // The cutoff itself is still kept: with a cutoff of 1000000, an event of time 999999 goes
        // and one of 1000000 stays.
        e->decision = when < t.keep_last_cutoff ? DELETE : KEEP;
        return;
    }
    if (t.keep_all_days == 0) {
        e->decision = KEEP;
        return;
    }
    e->decision = when < t.keep_all_cutoff ? DELETE : KEEP;
}

// The first rule that fits decides, so the order matters. Each path sets the decision, and some
// also change op or is_last, which scrub_obj() reads afterwards to update the lists.
void event_scrubber::decide(event* e, obj_list* list) {
    const qib_event_long_info_t& i = e->info;
    // 1: derived objects' creations always go.
    if (i.op == OP_MKDO) {
        e->decision = DELETE;
        return;
    }
    // 2: what the qib's change history still names stays.
    if (!g_args.nkview && rec_->keep_set.count(i.event) != 0) {
        // A kept synchronisation or current lock must be noted as the last one; otherwise the next
        // older event would take its place and be kept too. Other events kept here leave the lists
        // alone, so an older one can still count as the last of its operation.
        if (sync_op(i.op) || (i.kind == KIND_LOCK && obj_locked(i.obj, list))) {
            if (i.kind == KIND_LOCK) e->op = OP_LOCK;
            e->is_last = last_by_obj(*e, *list);
        }
        e->decision = KEEP;
        return;
    }
    // 3, 4: creations (but hyperlinks'), checkouts and imports stay.
    if (i.kind == KIND_CREATE && i.op != OP_MKHLINK) {
        e->decision = KEEP;
        return;
    }
    if (i.kind == KIND_CHECKOUT || i.kind == KIND_IMPORT) {
        e->decision = KEEP;
        return;
    }
    // 5: modifications.
    if (i.kind == KIND_MODIFY) {
        // These changes stay whatever their age and whatever the parameters say about their
        // operation.
        if ((i.op == OP_CHREPLICA && i.mtype == MTYPE_REPLICA) || i.op == 0 || i.op == OP_RNTYPE ||
            i.op == OP_RNPOOL) {
            e->decision = KEEP;
            return;
        }
        keep_last_or_final(e, list, sync_op(i.op));
        return;
    }
    // 6: operation 0 of removals and meta-data changes.
    if (i.op == 0 && (i.kind == 2 || i.kind == KIND_MODIFY_META)) {
        e->decision = KEEP;
        return;
    }
    // 7: the last lock of an object locked now stays.
    if (i.kind == KIND_LOCK) {
        const bool locked = obj_locked(i.obj, list);
        // Events of this kind may carry other operations; counted as OP_LOCK they share one "last"
        // per object and the parameter entry of operation 8.
        if (locked) e->op = OP_LOCK;
        keep_last_or_final(e, list, locked);
        return;
    }
    // 8: the last synchronisation of any other kind stays.
    if (sync_op(i.op)) {
        keep_last_or_final(e, list, true);
        return;
    }
    // 9: labels, attributes, hyperlinks and triggers whose type is gone.
    if (meta_op(i)) {
        // No related object counts as gone, so the event goes. A failed test (-1) proves nothing
        // and leaves the event to final_rule().
        const int ex = i.rel_obj == 0 ? 0 : exists(i.rel_obj);
        if (ex == 0) {
            e->decision = DELETE;
            return;
        }
    }
    final_rule(e, list);
}

void event_scrubber::dump(const event& e) {
    const qib_event_long_info_t& i = e.info;
    const char* op = qib_utl_op_to_str(i.op);
    const char* kind = qib_utl_evkind_to_str(i.kind);
    const char* mtype = qib_utl_mtype_to_str(i.mtype);
    std::printf("%lu on %lu: %s, %s, %s", static_cast<unsigned long>(i.event),
                static_cast<unsigned long>(i.obj), op != nullptr ? op : "",
                kind != nullptr ? kind : "", mtype != nullptr ? mtype : "");
    // The name is asked for when the related object is known to exist; one that is gone or could
    // not be tested is left out.
    if (i.rel_obj != 0 && exists(i.rel_obj) == 1) {
        char name[TBS_PNAME_SIZE];
        if (qib_obj_get_name(rec_->qibh, i.rel_obj, sizeof name, name) != TBS_STATUS_OK)
            std::snprintf(name, sizeof name, "?");
        std::printf(" (%s)", name);
    }
    std::printf("\n");
    // The age is counted from the time in params_time and in started days: 90000 seconds give
    // 90000 / 86400 + 1 = 2, and an event later than that time gives 1.
    const std::int64_t age_seconds = static_cast<std::int64_t>(rec_->params_time) - i.time.tv_sec;
    const unsigned long age = static_cast<unsigned long>(
        (age_seconds > 0 ? age_seconds : 0) / QSCRUB_DAY + 1);
    std::printf("  %s (age %lu)", date_fmt_token_date_time(i.time.tv_sec), age);
    if (e.is_last) std::printf(", last");
    std::printf("\n");
}

// Runs each event of one object through decide(), the statistics, the deletion batch and the
// lists, in that order. The first failing status ends the walk, with the cursor closed.
tbs_status_t event_scrubber::scrub_obj(tbs_dbid_t dbid, qib_mtype_t mtype) {
    qscrub_stats& s = rec_->stats;
    if (mtype >= 0 && mtype < QSCRUB_MTYPE_MAX) ++s.objects[mtype];
    ++s.total_objects;
    obj_list list;
    qib_cursor_h_t cursor = nullptr;
    qib_event_long_info_t batch[QSCRUB_EVENT_BATCH];
    do {
        int n = 0;
        tbs_status_t st = qib_obj_next_long_events(rec_->qibh, dbid, mtype, 0, 0, 1, &cursor,
                                                   QSCRUB_EVENT_BATCH, batch, &n);
        if (st != TBS_STATUS_OK) {
            if (cursor != nullptr) qib_ob_cursor_close(rec_->qibh, &cursor);
            return st;
        }
        // A null cursor after a successful call means there are no more events, and leaves nothing
        // to close.
        if (cursor == nullptr) break;
        for (int k = 0; k < n; ++k) {
            event e{batch[k], batch[k].op};
            ++examined;
            // No decision is made here, so the lists stay empty and no deletion is counted.
            if (g_args.stats_only) {
                save_event(&s, e);
                continue;
            }
            decide(&e, &list);
            save_event(&s, e);
            if (e.decision == DELETE) {
                // Counted when decided, before the transaction runs and also when ndelete holds
                // deletions back, so the figures then show what would go.
                ++deleted;
                if (g_args.dump) dump(e);
                if (!g_args.ndelete) {
                    st = del_.add(e.info.event);
                    if (st != TBS_STATUS_OK) {
                        qib_ob_cursor_close(rec_->qibh, &cursor);
                        return st;
                    }
                }
            }
            // Only the first event of its kind met (the most recent) stays
            // in the list.
            if (e.is_last) {
                list.by_op_obj.insert({e.op, e.info.obj});
                list.by_op_rel.insert({e.op, e.info.rel_obj});
                list.by_op.insert(e.op);
            }
        }
        qscrub_progress(*rec_, examined, deleted);
    } while (cursor != nullptr);
    return TBS_STATUS_OK;
}

// The keep set: the events the qib's change history reports.
tbs_status_t make_event_table(qscrub_qib_t* rec) {
    qib_event_order_key_t start = 0;
    qib_event_long_info_t batch[QSCRUB_CHANGED_BATCH];
    // The limit counts distinct events: 1000 are reached after 20 full batches of 50 if none
    // repeats.
    while (static_cast<int>(rec->keep_set.size()) < QSCRUB_KEEP_SET_MAX) {
        int n = 0;
        const tbs_status_t st =
            qib_ob_what_changed(rec->qibh, 1, start, QSCRUB_CHANGED_BATCH, batch, &n);
        if (st != TBS_STATUS_OK) return st;
        for (int i = 0; i < n && static_cast<int>(rec->keep_set.size()) < QSCRUB_KEEP_SET_MAX; ++i)
            rec->keep_set.insert(batch[i].event);
        // A short batch means the history has no more to report.
        if (n < QSCRUB_CHANGED_BATCH) break;
        // The next call goes on from the last event's key; an event reported twice does no harm in
        // a set.
        start = batch[n - 1].order_key;
    }
    return TBS_STATUS_OK;
}

// ---- The report ------------------------------------------------------------------------

const int report_order[] = {1,  24, 12, 18, 13, 14, 20, 15, 16, 17, 27, 29, 2,  5,  4,  11, 3,
                            8,  6,  7,  9,  10, 28, 33, 30, 31, 32, 34, 35, 36, 37, 38, 39, 40,
                            41, 42, 25, 43, 44};

// Builds the number columns: 12 events with 5 deleted give 12, 5 and 7, but just the 12 in
// statistics-only runs, whose header has no other columns.
std::string numbers(const qscrub_counts& c) {
    char buf[64];
    std::string out;
    const auto one = [&](unsigned long v) {
        std::snprintf(buf, sizeof buf, "%10lu  ", v);
        out += buf;
    };
    one(c.events);
    if (!g_args.stats_only) {
        one(c.deleted);
        one(c.events - c.deleted);
    }
    return out;
}

// The text is passed as an argument and not as the format, so a percent sign in it prints as it
// is.
void line(const std::string& text) {
    imsg_print(IMSG_INFO_NP, "%s", -1, text.c_str());
}

void print_report(const qscrub_qib_t& rec) {
    const qscrub_stats& s = rec.stats;
    const imsg_msg_table* t = &_qscrub_qib_scrubber_msg_table;
    // Takes the progress line off the terminal before the first report line is printed.
    ks_progress_clear();
    line("\n");
    if (g_args.stats_only) {
        line(t->default_texts[g_args.long_report ? QSCRUB_MSG_HDR_STATS_LONG : QSCRUB_MSG_HDR_STATS]);
        line(t->default_texts[QSCRUB_MSG_RULE_STATS]);
    } else {
        line(t->default_texts[g_args.long_report ? QSCRUB_MSG_HDR_LONG : QSCRUB_MSG_HDR]);
        line(t->default_texts[QSCRUB_MSG_RULE]);
    }
    char buf[64];
    // Stands in for the object column, which is ten digits and two blanks wide, so that detail
    // lines stay aligned.
    const std::string twelve = t->default_texts[QSCRUB_MSG_TWELVE_BLANKS];
    for (int m : report_order) {
        // Types without a counted object get no row, though events counted under them are still in
        // the grand total.
        if (s.objects[m] == 0) continue;
        std::snprintf(buf, sizeof buf, "%10lu  ", s.objects[m]);
        const char* word = qib_utl_mtype_to_str(m);
        line(buf + numbers(s.by_mtype[m]) + (word != nullptr ? word : "") + "\n");
        if (!g_args.long_report) continue;
        for (int k = 1; k < QSCRUB_EVKIND_MAX; ++k) {
            if (s.by_kind[m][k].events == 0) continue;
            const char* kw = qib_utl_evkind_to_str(k);
            line(twelve + numbers(s.by_kind[m][k]) + t->default_texts[QSCRUB_MSG_TWO_BLANKS] +
                 (kw != nullptr ? kw : "") + "\n");
            // Other kinds are not broken down by operation.
            if (k != 2 && k != 4 && k != 6 && k != 7) continue;
            // Goes downwards so that operation 0, which also holds codes outside the table, comes
            // last.
            for (int o = QSCRUB_OP_COUNT - 1; o >= 0; --o) {
                if (s.by_op[m][k][o].events == 0) continue;
                const char* ow = qib_utl_op_to_str(o);
                const std::string word_text =
                    o == 0 ? std::string(t->default_texts[QSCRUB_MSG_UNKNOWN_OP])
                           : std::string(ow != nullptr ? ow : "") + "\n";
                line(twelve + numbers(s.by_op[m][k][o]) + "    " + word_text);
            }
        }
        line("\n");
    }
    std::string total;
    if (s.total_objects == 0) {
        total = twelve;
    } else {
        std::snprintf(buf, sizeof buf, "%10lu  ", s.total_objects);
        total = buf;
    }
    line(total + numbers(s.total) + t->default_texts[QSCRUB_MSG_TOTAL] + "\n");
}

}  // namespace

// Runs the whole step: keep set, walk over the meta-types, last deletion, report and closing
// message. A failure on the way stops the walk but not the report, which then shows the counts so
// far.
tbs_status_t qscrub_event_scrub(qscrub_qib_t* rec) {
    const std::time_t started = std::time(nullptr);
    qscrub_msg(IMSG_INFO, QSCRUB_MSG_STARTED_QIB, rec->stg_pname.c_str(),
               date_fmt_token_date_time(started));
    tbs_status_t st = TBS_STATUS_OK;
    // Must come before the walk, since decide() looks events up in it. Statistics-only runs decide
    // nothing and do without it.
    if (!g_args.stats_only) st = make_event_table(rec);
    event_scrubber scrubber(rec);
    std::int32_t nmtypes = 0, level = 0;
    if (st == TBS_STATUS_OK && qib_ob_get_num_mtypes(rec->qibh, &nmtypes) == TBS_STATUS_OK &&
        qib_ob_get_feature_level(rec->qibh, &level) == TBS_STATUS_OK) {
        std::vector<tbs_dbid_t> dbids(QSCRUB_OBJ_BATCH);
        for (qib_mtype_t m = 1; m < nmtypes && st == TBS_STATUS_OK; ++m) {
            if (!scrubbed(m, level)) continue;
            qib_cursor_h_t cursor = nullptr;
            do {
                int n = 0;
                if (qib_ob_next_objs(rec->qibh, m, &cursor, QSCRUB_OBJ_BATCH, dbids.data(), &n) !=
                    TBS_STATUS_OK) {
                    // The call's own status is replaced by the general error.
                    st = TBS_ST_ERROR;
                    break;
                }
                if (cursor == nullptr) break;
                for (int i = 0; i < n && st == TBS_STATUS_OK; ++i) st = scrubber.scrub_obj(dbids[i], m);
            } while (cursor != nullptr && st == TBS_STATUS_OK);
            // Reached with an open cursor when scrub_obj() failed partway through a batch of
            // objects.
            if (cursor != nullptr) qib_ob_cursor_close(rec->qibh, &cursor);
        }
    }
    // Deletes the last, incomplete batch, also after a failed walk: those events were already
    // decided and counted as deleted.
    const tbs_status_t fst = scrubber.del().flush();
    // The earlier failure is the one reported; that of the last deletion counts if the walk went
    // well.
    if (st == TBS_STATUS_OK) st = fst;
    if (g_args.debug && !g_args.ndelete) {
        std::printf("Completed event deletion\n");
        std::fflush(stdout);
    }
    print_report(*rec);
    if (g_args.stats_only)
        qscrub_msg(IMSG_INFO, st == TBS_STATUS_OK ? QSCRUB_MSG_STATS_DONE : QSCRUB_MSG_STATS_NOT_DONE);
    else
        qscrub_msg(IMSG_INFO, st == TBS_STATUS_OK ? QSCRUB_MSG_EVENTS_DONE : QSCRUB_MSG_EVENTS_NOT_DONE);
    if (g_args.debug) {
        // Whole seconds, unlike the deletion time, so a short run may come out as 0.
        const double total = static_cast<double>(std::time(nullptr) - started);
        qscrub_msg(IMSG_INFO, QSCRUB_MSG_SCRUB_SECONDS, rec->stg_pname.c_str(),
                   static_cast<int>(total));
        // The tiny addend avoids a division by zero when the total is 0; otherwise 3 seconds of 12
        // show as 25 percent.
        qscrub_msg(IMSG_INFO, QSCRUB_MSG_DELETE_SECONDS, rec->stg_pname.c_str(),
                   static_cast<int>(scrubber.del().seconds),
                   scrubber.del().seconds * 100.0 / (total + 0.00000001));
    }
    return st;
}
