// The dump engine: a qib database written as a dump file set in bounded
// steps, a state machine of 13 states driven by the dumper program through
// db_dump_open, db_dump_more and db_dump_close.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "hlinks/arrow/arrow.h"
#include "objects/attr/attr.h"
#include "objects/attrtype/attrtype.h"
#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "base/frame/frame.h"
#include "base/core/handle.h"
#include "base/core/msgs.h"
#include "db/db_dump.h"
#include "dump/objs/dump_objs.h"
#include "dump/recs/dump_recs.h"
#include "hlinks/event/event.h"
#include "ks/imsg.h"
#include "ks/imsg_format.h"
#include "ks/trace.h"
#include "names/linkcount/linkcount.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "hlinks/oplog/oplog.h"
#include "activities/proc/proc.h"
#include "activities/view/view.h"
#include "activities/work/work.h"
#include "access/settings/settings.h"
#include "activities/role/role.h"
#include "base/sys/objlock.h"
#include "base/sys/sysrec.h"
#include "tbs/cmsg.h"
#include "objects/wkobj/wkobj.h"

namespace {

// Progress cadences and bounds of the walks.
inline constexpr int BATCH = 50;
// Tested only between batches, so a step can pass it. With 49 counted items after one batch,
// another batch of 50 is still fetched and the step may end at 99.
inline constexpr int WALK_BOUND = 50;
// Also the limit handed to cat_cache_stats. The imsg_sprintf calls are passed no size, so a
// message text with its arguments must fit in this many bytes.
inline constexpr int TEXT_SIZE = 512;

// What one step reports back to db__dump_more, which makes a fresh one for each call. An empty
// text means that the step has no progress to tell.
struct step_out {
    char text[TEXT_SIZE] = "";
    int switch_area = 0;
};

// The long date-time form of the progress texts.
std::string date_text(std::int32_t t) {
    // localtime_r takes the address of a time_t, so the 32-bit time is first copied into one.
    std::time_t tt = t;
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%d-%b-%Y.%H:%M:%S", &tm);
    return buf;
}

// For the messages whose one argument is a count. The long parameter widens the caller's counter
// before it reaches the format call; the direct imsg_sprintf calls in run_state cast for the same
// reason.
void set_text(step_out* o, int index, long count) {
    imsg_sprintf(o->text, &_db_db_msg_table, index, count);
}

// The statistics text after a progress text of the states 2, 4, 6, 8 and
// 10, when the library is traced at level 2.
void progress_stats(db_dump_state* d, step_out* o) {
    if (d->state > 10 || d->state % 2 != 0) return;
    if (imsg_get_verbosity_ev() >= 2 && imsg_should_trace("libdb", 2) != 0) {
        // Appends to what o->text already holds, so the progress text must be set first. It also
        // resets the CR delta in d.
        cat_cache_stats(d, TEXT_SIZE, o->text);
    }
}

// The text of a walk's step: the end text when the walk ended (only when it
// counted something, unless `always`), else the progress text when the
// state's count reached a multiple of the cadence.
void walk_text(db_dump_state* d, step_out* o, bool ended, int every, int progress, int end,
               bool always) {
    // The states 2 and 4 pass `always` and so report a count of 0 as well; the other walks end
    // silently when they counted nothing.
    if (ended) {
        if (always || d->state_counter > 0) set_text(o, end, d->state_counter);
    } else if (d->state_counter > 0 && d->state_counter % every == 0) {
        // Reached when the running total is an exact multiple: at a cadence of 2000, forty steps
        // of 50 items give one text.
        set_text(o, progress, d->state_counter);
        progress_stats(d, o);
    }
}

// The loops share d->walk and take a non-null value as a walk to resume, so it must be null before
// another state starts. The counter is zeroed here too, hence a state sets its end text before it
// calls this.
void next_state(db_dump_state* d, int state) {
    if (d->walk != nullptr) db__cursor_close(d->h, &d->walk);
    d->state_counter = 0;
    d->state = state;
}

// True when the oid resolves in this database to an object of metatype 9, the metatype that
// dump_dos_loop walks. An oid that resolves to no dbid counts as false.
template <class S>
bool is_do(db_dump_state* d, const tbs_oid_t* oid) {
    tbs_dbid_t dbid = db__obj_oid_to_dbid<S>(d->h, oid);
    return dbid != 0 && db__obj_get_obj_mtype<S>(d->h, dbid) == 9;
}

// With -mkreplica: does the hyperlink belong to a derived object at an end
// that lies in its own repository?
template <class S>
bool check_arrow_info_do(db_dump_state* d, const db_arrow_info_t& a) {
    // The comparison of the repository oids comes first and spares the database lookup for an end
    // that lies elsewhere.
    if (std::memcmp(&a.from_qib_oid, &a.hlink_qib_oid, sizeof(tbs_oid_t)) == 0 &&
        is_do<S>(d, &a.from_oid))
        return true;
    return std::memcmp(&a.to_qib_oid, &a.hlink_qib_oid, sizeof(tbs_oid_t)) == 0 &&
           is_do<S>(d, &a.to_oid);
}

template <class S>
bool check_hlink_do_obj(db_dump_state* d, tbs_dbid_t hlink) {
    // The arrow of a hyperlink object of this repository has its dbid.
    db_arrow_info_t a{};
    db__hlink_get_arrow<S>(d->h, hlink, &a);
    return check_arrow_info_do<S>(d, a);
}

// A walk of objects of one metatype: up to `bound` items per step.
template <class S, class F>
bool walk_objs(db_dump_state* d, qib_mtype_t mtype, int* count, F&& each) {
    // Counts only the items for which `each` returned true. Left-out items add nothing to the
    // bound or to the progress count, so a long run of them is read through within one step.
    int n_step = 0;
    do {
        tbs_dbid_t batch[BATCH];
        int n = 0;
        // The cursor stays in d->walk between steps, which is how the next call resumes. The call
        // that sets it to null may still have filled the batch, so the items are handled before
        // the cursor is tested.
        db__obj_next_objs<S>(d->h, mtype, &d->walk, BATCH, batch, &n);
        for (int i = 0; i < n; ++i) n_step += each(batch[i]) ? 1 : 0;
    } while (d->walk != nullptr && n_step < WALK_BOUND);
    *count = n_step;
    return d->walk == nullptr;
}

template <class S>
bool dump_hlinks_loop(db_dump_state* d, int* count) {
    return walk_objs<S>(d, 10, count, [&](tbs_dbid_t hl) {
        if (d->mkreplica != 0 && check_hlink_do_obj<S>(d, hl)) {
            // Remembered for later states: dump_hlink_arrows_loop drops the arrows of these
            // hyperlinks and dump_events_loop drops their events. Both rely on state 2 having
            // finished its walk.
            d->hlink_dolist.insert(hl);
            return false;
        }
        dump_obj<S>(d, hl);
        dump_fstat<S>(d, hl);
        return true;
    });
}

template <class S>
bool dump_hlink_arrows_loop(db_dump_state* d, int* count) {
    // Counts written arrows only, as walk_objs does. It has its own loop because the cursor gives
    // arrows and not objects of a metatype.
    int n_step = 0;
    do {
        tbs_dbid_t batch[BATCH];
        int n = 0;
        db__hlink_type_next_arrows<S>(d->h, 0, &d->walk, BATCH, batch, &n);
        for (int i = 0; i < n; ++i) {
            db_arrow_info_t a{};
            db__hlink_get_arrow<S>(d->h, batch[i], &a);
            if (d->mkreplica != 0) {
                tbs_dbid_t hl = db__obj_oid_to_dbid<S>(d->h, &a.hlink_oid);
                bool from_here =
                    std::memcmp(&a.from_qib_oid, &a.hlink_qib_oid, sizeof(tbs_oid_t)) == 0;
                // An arrow whose from end lies in the hyperlink's own repository follows the
                // choice made in state 2, so the object and its arrow are kept or dropped
                // together. For other arrows the ends are examined here, and only the to end can
                // still match, since the from end has just been found to lie elsewhere.
                if (from_here ? d->hlink_dolist.count(hl) != 0 : check_arrow_info_do<S>(d, a))
                    continue;
            }
            write_hlink_arrow(d, a);
            ++n_step;
        }
    } while (d->walk != nullptr && n_step < WALK_BOUND);
    *count = n_step;
    return d->walk == nullptr;
}

// Needs no replica filter, because state 4 skips this walk altogether when mkreplica is set.
template <class S>
bool dump_dos_loop(db_dump_state* d, int* count) {
    return walk_objs<S>(d, 9, count, [&](tbs_dbid_t obj) {
        dump_obj<S>(d, obj);
        dump_fstat<S>(d, obj);
        dump_do<S>(d, obj, 0);
        return true;
    });
}

template <class S>
bool dump_oplog_entries_loop(db_dump_state* d, int* count, std::int32_t* last_time) {
    // Resumes by position and not by cursor: d->oplog_pos holds the order of the last entry
    // handled, and d->walk is not used.
    int fetched = 0;
    for (;;) {
        db_oplog_entry_t batch[BATCH];
        int n = 0;
        db__oplog_next_entries<S>(d->h, 0, d->oplog_pos, BATCH, batch, &n);
        // The end shows only as an empty batch. With 30 entries the second fetch is empty and the
        // step ends the walk with a count of 30; with exactly 50 the first step returns false and
        // the next one ends with a count of 0.
        if (n == 0) {
            *count = fetched;
            return true;
        }
        // Released also when a write below ends the step.
        struct release {
            db_handle* h;
            db_oplog_entry_t* batch;
            int n;
            ~release() { db__oplog_free_entries<S>(h, batch, n); }
        } free_batch{d->h, batch, n};
        for (int i = 0; i < n; ++i) {
            const db_oplog_entry_t& e = batch[i];
            d->oplog_pos = e.order;
            *last_time = e.entry_time;
            tbs_oid_t cr_oid{};
            // The CR is dumped before the entry, whose record takes the oid that comes back. An
            // entry without a CR keeps the null oid.
            if (e.cr != 0) cr_oid = dump_cr<S>(d, e.cr);
            // As long as the entry's own list, so each event keeps its position; an event that is
            // 0 or not found in the database stays 0 in its slot.
            std::vector<tbs_dbid_t> events(static_cast<std::size_t>(e.nevents), 0);
            for (int k = 0; k < e.nevents; ++k) {
                tbs_dbid_t ev = e.events[k];
                db::eng eg(d->h);
                if (ev == 0 || !eg.keyfind(S::event::dbid, &ev)) continue;
                if (!d->oplog_events)
                    d->oplog_events = std::make_unique<std::unordered_set<tbs_dbid_t>>();
                // State 6 gives an event its dbid only if it is in this set. If an entry lists the
                // events 7 and 9 and 9 is not found, the entry is written with 7 and 0, and only
                // event 7 is added. The set stays unallocated until an event is found.
                d->oplog_events->insert(ev);
                events[static_cast<std::size_t>(k)] = ev;
            }
            write_oplog_entry(d, e, cr_oid, events);
        }
        fetched += n;
        if (fetched >= WALK_BOUND) {
            *count = fetched;
            return false;
        }
    }
}

template <class S>
bool dump_events_loop(db_dump_state* d, int* count, std::int32_t* last_time) {
    // Counts written events only, so events left out for a replica do not use up the step. As with
    // the oplog, an empty batch marks the end.
    int written = 0;
    while (written < WALK_BOUND) {
        tbs_dbid_t batch[BATCH];
        int n = 0;
        db__event_next_events<S>(d->h, 0, d->event_pos, BATCH, batch, &n);
        if (n == 0) {
            *count = written;
            return true;
        }
        for (int i = 0; i < n; ++i) {
            tbs_dbid_t ev = batch[i];
            // Moved on for left-out events as well; otherwise the next fetch would start before
            // them and bring them back.
            d->event_pos = ev;
            tbs_dbid_t obj = 0, elem = 0;
            db__event_get_event_obj<S>(d->h, ev, &obj, &elem);
            qib_event_info_t info{};
            tbs_dbid_t echo = 0;
            // Released also when a dumper below ends the step.
            struct release {
                db_handle* h;
                qib_event_info_t* info;
                ~release() { db__event_free_event_info<S>(h, info); }
            } free_info{d->h, &info};
            db__event_get_event_info<S>(d->h, ev, &info, &echo);
            qib_mtype_t mtype = obj != 0 ? db__obj_get_obj_mtype<S>(d->h, obj) : 0;
            // Hyperlinks and derived objects are excepted because the states 2 and 4 have already
            // written them or left them out. Other objects are handed over here, ahead of the
            // record of the event itself.
            if (info.kind == 1 && mtype != 9 && mtype != 10 && obj != 0) {
                dump_action_create<S>(d, obj, mtype);
            }
            // A replica dump has no derived objects and lacks the hyperlinks listed in
            // hlink_dolist, so their events would refer to objects that are not in the dump.
            bool left_out = d->mkreplica != 0 &&
                            (mtype == 9 || (mtype == 10 && d->hlink_dolist.count(obj) != 0));
            if (!left_out) {
                bool legacy = d->format < DB_DUMP_FORMAT_FL7;
                tbs_oid_t rel{};
                dump_obj_oid<S>(d, info.rel_obj, &rel);
                // The dbid is passed on only for an event that an oplog entry refers to; other
                // events get 0. This is why state 5 must be complete before state 6 starts.
                const tbs_dbid_t dumped =
                    d->oplog_events && d->oplog_events->count(ev) != 0 ? ev : 0;
                if (legacy) {
                    write_event_legacy(d, dumped, obj, elem, info, rel);
                } else {
                    write_event(d, dumped, obj, elem, info, rel);
                }
                ++written;
            }
            *last_time = info.time.tv_sec;
        }
    }
    *count = written;
    return false;
}

template <class S>
void dump_wk_objs_loop(db_dump_state* d) {
    db_cursor* cursor = nullptr;
    do {
        int index = 0;
        tbs_dbid_t dbid = 0;
        db__obj_next_wk_obj<S>(d->h, &cursor, &index, &dbid);
        // In a do loop `continue` goes to the test of the cursor, so an empty answer at the end of
        // the walk still ends the loop.
        if (dbid == 0) continue;
        // Already written in state 1, together with the replica object itself.
        if (index == DB_WK_THIS_REPLICA) continue;
        // From format FL7 on, these two ranges are left out; the indexes 59 and 60 between them
        // are still written.
        if (d->format >= DB_DUMP_FORMAT_FL7 &&
            ((index >= 55 && index <= 58) || (index >= 61 && index <= 63)))
            continue;
        write_wk_obj(d, index, dump_oid_for_dbid(d, dbid));
    } while (cursor != nullptr);
}

template <class S>
int dump_locks_loop(db_dump_state* d) {
    int written = 0;
    // A local cursor, not d->walk: the whole walk of the locks runs within one step and is never
    // resumed.
    db_cursor* cursor = nullptr;
    do {
        tbs_dbid_t batch[32];
        int n = 0;
        db__lock_next_locks<S>(d->h, &cursor, 32, batch, &n);
        for (int i = 0; i < n; ++i) {
            db_lock_info_t info{};
            std::uint32_t flags = 0;
            // A lock whose info cannot be read is skipped and not counted. The guard that frees
            // the info is set up only after this test.
            if (db__lock_get_lock_info<S>(d->h, batch[i], &info, &flags) == 0) continue;
            struct release {
                db_handle* h;
                db_lock_info_t* info;
                ~release() { db__lock_free_lock_info<S>(h, info); }
            } free_info{d->h, &info};
            write_lock(d, batch[i], flags, info);
            ++written;
        }
    } while (cursor != nullptr);
    return written;
}

// Kind 45 when the area's persistent lock flag is set.
template <class S>
void dump_area_lock(db_dump_state* d, int area) {
    // Called with area 1 in state 7 and with area 2 in state 12, which matches the area that
    // db__dump_which_area reports for those states.
    std::uint32_t flag = 0;
    db__misc_access_area_lock<S>(d->h, area, 0, &flag);
    if (flag == 0) return;
    start_dump_rec(d, DK_AREA_LOCK);
    write_int(d, area);
    end_dump_rec(d);
}

template <class S>
bool dump_do_link_counts_loop(db_dump_state* d, int* count) {
    int fetched = 0;
    do {
        tbs_oid_t oids[BATCH];
        std::int32_t totals[BATCH];
        int n = 0;
        db__do_next_link_counts<S>(d->h, -1, &d->walk, BATCH, oids, totals, &n);
        // Sends the records of this batch to pass2, whatever file was current before.
        dump_pass_scope p2(d, d->pass2);
        for (int i = 0; i < n; ++i) {
            // A total of 0 gets a record of its own, because without counting views the loop below
            // would write nothing that names the object.
            if (totals[i] == 0) {
                write_do_link_count_zero(d, oids[i]);
            }
            std::int64_t sum = 0;
            db_cursor* vc = nullptr;
            do {
                tbs_uuid_t views[16];
                std::int32_t counts[16];
                int nv = 0;
                db__do_next_link_count_views<S>(d->h, &oids[i], &vc, 16, views, counts, &nv);
                for (int k = 0; k < nv; ++k) {
                    start_dump_rec(d, DK_DO_VIEW_LINK_COUNT);
                    write_oid(d, &oids[i]);
                    write_uuid(d, &views[k]);
                    write_int(d, counts[k]);
                    end_dump_rec(d);
                    sum += counts[k];
                }
            } while (vc != nullptr);
            // The total kept for an object must equal the sum over its views: a total of 5 with
            // views of 2 and 3 passes, while 2 and 2 raises the internal error. A total of 0 is
            // checked in the same way.
            if (sum != totals[i]) DB_INTERNAL_ERROR();
        }
        // Counts objects, not records. The bound here is 100, so thirty full steps reach the
        // cadence of 3000 used in state 12.
        fetched += n;
    } while (d->walk != nullptr && fetched < 2 * WALK_BOUND);
    *count = fetched;
    return d->walk == nullptr;
}

// Kind 56 per work table entry (the old formats).
template <class S>
bool dump_work_table_entries_loop(db_dump_state* d, int* count) {
    // Batch and bound are both 100, so one full batch ends the step; a shorter one is followed by
    // another fetch as long as the cursor is open.
    int fetched = 0;
    do {
        tbs_dbid_t batch[100];
        int n = 0;
        db__work_next_entries<S>(d->h, 0, 0, 0, &d->walk, 100, batch, &n);
        for (int i = 0; i < n; ++i) {
            tbs_dbid_t task = 0, user = 0, view = 0;
            db__work_get_entry<S>(d->h, batch[i], &task, &user, &view);
            write_work_table_entry(d, task, user, view);
        }
        fetched += n;
    } while (d->walk != nullptr && fetched < 100);
    *count = fetched;
    return d->walk == nullptr;
}

// Kind 58 per role map entry (pass 2): object; role; the members.
template <class S>
bool dump_role_map_entries_loop(db_dump_state* d, int* count) {
    int fetched = 0;
    do {
        tbs_dbid_t objects[100];
        tbs_dbid_t roles[100];
        int n = 0;
        db__role_next_map_entries<S>(d->h, 0, &d->walk, 100, objects, roles, &n);
        for (int i = 0; i < n; ++i) {
            tbs_dbid_t* members = nullptr;
            int m = 0;
            // The member array is the caller's to free, which the guard below does at the end of
            // each turn, after the record is written.
            db__role_get_map<S>(d->h, objects[i], roles[i], &members, &m);
            struct release {
                tbs_dbid_t* members;
                ~release() {
                    // Picked at compile time, since each schema has its own function for freeing
                    // the array.
                    if constexpr (S::schema == 80) {
                        db__role_free_map_80(members);
                    } else {
                        db__role_free_map_54(members);
                    }
                }
            } rel{members};
            write_role_map_entry(d, objects[i], roles[i], members, m);
        }
        fetched += n;
    } while (d->walk != nullptr && fetched < 100);
    *count = fetched;
    return d->walk == nullptr;
}

// Kind 62 per process definition, with its object and reference count.
template <class S>
bool dump_procdef_recs_loop(db_dump_state* d, int* count) {
    int fetched = 0;
    do {
        tbs_uuid_t uuids[100];
        tbs_dbid_t versions[100];
        int n = 0;
        db__process_next_procdef<S>(d->h, &d->walk, 100, uuids, versions, &n);
        for (int i = 0; i < n; ++i) {
            tbs_dbid_t object = 0;
            qib_procdef_rec_t* def = nullptr;
            // The guard for the definition follows this check, and it must outlive write_procdef,
            // which still reads from def.
            DUMP_CHECK(db__process_get_procdef<S>(d->h, &uuids[i], &object, &def));
            struct release {
                qib_procdef_rec_t* def;
                ~release() {
                    if constexpr (S::schema == 80) {
                        db__process_free_procdef_80(def);
                    } else {
                        db__process_free_procdef_54(def);
                    }
                }
            } rel{def};
            std::int32_t refs = 0;
            DUMP_CHECK(db__process_get_procdef_ref_cnt<S>(d->h, &uuids[i], &refs));
            tbs_oid_t obj_oid{};
            dump_obj_oid<S>(d, object, &obj_oid);
            write_procdef(d, &uuids[i], obj_oid, refs, def);
        }
        fetched += n;
    } while (d->walk != nullptr && fetched < 100);
    *count = fetched;
    return d->walk == nullptr;
}

// Kind 77 per view with a stream or an activity (schema 80).
template <class S>
bool dump_view_jov_assocs_loop(db_dump_state* d, int* count) {
    int written = 0;
    // For other schemas the loop is compiled out. d->walk is then still null from next_state, so
    // the function reports the end at once with a count of 0.
    if constexpr (S::schema == 80) {
        do {
            tbs_dbid_t batch[100];
            int n = 0;
            db__view_next_views<S>(d->h, nullptr, nullptr, &d->walk, 100, batch, &n);
            for (int i = 0; i < n; ++i) {
                tbs_dbid_t stream = 0, activity = 0;
                db__jov_view_get_stream<S>(d->h, batch[i], &stream);
                db__jov_view_get_activity<S>(d->h, batch[i], &activity);
                // Views with neither are passed over and not counted, so the bound of 100 applies
                // to written records.
                if (stream == 0 && activity == 0) continue;
                tbs_oid_t s_oid{}, a_oid{};
                // A stream whose oid cannot be read leaves both null.
                if (stream != 0 && !dump_obj_oid<S>(d, stream, &s_oid)) activity = 0;
                dump_obj_oid<S>(d, activity, &a_oid);
                write_jov_view_assoc(d, batch[i], s_oid, a_oid);
                ++written;
            }
        } while (d->walk != nullptr && written < 100);
    }
    *count = written;
    return d->walk == nullptr;
}

// The end records, then every file of the set flushed and synced: a dump
// reports done only when its bytes are on the disk.
void write_end_records(db_dump_state* d) {
    // pass3 is null for formats below FL8, which is why both loops skip null files.
    std::FILE* passes[] = {d->pass1, d->pass2, d->pass3};
    for (std::FILE* f : passes) {
        if (f == nullptr) continue;
        dump_pass_scope scope(d, f);
        start_dump_rec(d, DK_END);
        end_dump_rec(d);
    }
    for (std::FILE* f : passes) {
        if (f == nullptr) continue;
        dump_pass_scope scope(d, f);
        // Cleared first, because ferror can report an earlier failure without setting errno, and a
        // stale code would then be taken for the cause. fflush must come before fsync, which only
        // reaches data that has left the stdio buffer.
        errno = 0;
        if (std::fflush(f) != 0 || std::ferror(f) || fsync(fileno(f)) != 0) write_err(d);
    }
    errno = 0;
    if (std::fflush(d->strfile->file) != 0 || std::ferror(d->strfile->file) ||
        fsync(fileno(d->strfile->file)) != 0)
        write_err_named(d, DB_DUMP_STRINGS, errno != 0 ? errno : EIO);
}

// Declared ahead because state 6 in run_state calls it.
template <class S>
void dump_qib_info_records(db_dump_state* d);

// Runs one step of the current state. The states go from 1 up to 13, with either 8 or 9 between 7
// and 10. The order matters: state 2 fills hlink_dolist for the states 3 and 6, and state 5 fills
// oplog_events for state 6. A loop that returns false leaves the state as it is, and the next step
// goes on from the saved cursor or position.
template <class S>
void run_state(db_dump_state* d, step_out* o) {
    int count = 0;
    bool ended = false;
    std::int32_t last_time = 0;
    switch (d->state) {
    case 1: {
        dump_seq<S>(d);
        if (d->own_replica != 0) {
            dump_obj<S>(d, d->own_replica);
            write_wk_obj(d, DB_WK_THIS_REPLICA, dump_oid_for_dbid(d, d->own_replica));
        }
        next_state(d, 2);
        // Goes straight on, so the first step also does the first part of the hyperlink walk and
        // reports with its text.
        run_state<S>(d, o);
        return;
    }
    case 2:
        ended = dump_hlinks_loop<S>(d, &count);
        d->state_counter += count;
        walk_text(d, o, ended, 2000, DB_MSG_HLINKS_DUMPED_PROGRESS, DB_MSG_HLINKS_DUMPED, true);
        if (ended) next_state(d, 3);
        break;
    case 3:
        ended = dump_hlink_arrows_loop<S>(d, &count);
        d->state_counter += count;
        walk_text(d, o, ended, 2000, DB_MSG_HARROWS_DUMPED_PROGRESS, DB_MSG_HARROWS_DUMPED, false);
        if (ended) next_state(d, 4);
        break;
    case 4:
        // A replica dump leaves out the derived objects; this step writes nothing and only moves
        // on.
        if (d->mkreplica != 0) {
            next_state(d, 5);
            d->oplog_pos = 0;
            break;
        }
        ended = dump_dos_loop<S>(d, &count);
        d->state_counter += count;
        walk_text(d, o, ended, 2000, DB_MSG_DOS_DUMPED_PROGRESS, DB_MSG_DOS_DUMPED, true);
        if (ended) {
            next_state(d, 5);
            d->oplog_pos = 0;
        }
        break;
    case 5:
        ended = dump_oplog_entries_loop<S>(d, &count, &last_time);
        d->state_counter += count;
        if (ended) {
            if (d->state_counter > 0) set_text(o, DB_MSG_OPLOG_DUMPED, d->state_counter);
            next_state(d, 6);
            d->event_pos = 0;
        } else if (d->state_counter % 2000 == 0) {
            // The counter cannot be 0 here, because the loop returns false only after at least 50
            // entries. The date is that of the last entry read in this step.
            imsg_sprintf(o->text, &_db_db_msg_table, DB_MSG_OPLOG_DUMPED_THRU,
                         static_cast<long>(d->state_counter), date_text(last_time).c_str());
        }
        break;
    case 6:
        ended = dump_events_loop<S>(d, &count, &last_time);
        d->state_counter += count;
        if (ended) {
            set_text(o, DB_MSG_EVENTS_DUMPED, d->state_counter);
            // Written once, when the event walk has ended and before the state changes.
            dump_wk_objs_loop<S>(d);
            if (d->format >= DB_DUMP_FORMAT_FL7) dump_qib_info_records<S>(d);
            next_state(d, 7);
        } else if (d->state_counter > 0 && d->state_counter % 1000 == 0) {
            imsg_sprintf(o->text, &_db_db_msg_table, DB_MSG_EVENTS_DUMPED_THRU,
                         static_cast<long>(d->state_counter), date_text(last_time).c_str());
            progress_stats(d, o);
        }
        break;
    case 7: {
        int locks = dump_locks_loop<S>(d);
        dump_area_lock<S>(d, 1);
        if (locks > 0) set_text(o, DB_MSG_LOCKS_DUMPED, locks);
        // The two states exclude each other: work table entries below format FL7, view
        // associations from FL7 on. Both lead to state 10.
        next_state(d, d->format < DB_DUMP_FORMAT_FL7 ? 8 : 9);
        break;
    }
    case 8:
        ended = dump_work_table_entries_loop<S>(d, &count);
        d->state_counter += count;
        walk_text(d, o, ended, 1000, DB_MSG_WORK_DUMPED_PROGRESS, DB_MSG_WORK_DUMPED, false);
        if (ended) next_state(d, 10);
        break;
    case 9:
        ended = dump_view_jov_assocs_loop<S>(d, &count);
        d->state_counter += count;
        walk_text(d, o, ended, 1000, DB_MSG_JOV_VIEWS_DUMPED_PROGRESS, DB_MSG_JOV_VIEWS_DUMPED,
                  false);
        if (ended) next_state(d, 10);
        break;
    case 10:
        ended = dump_role_map_entries_loop<S>(d, &count);
        d->state_counter += count;
        walk_text(d, o, ended, 1000, DB_MSG_ROLEMAP_DUMPED_PROGRESS, DB_MSG_ROLEMAP_DUMPED, false);
        if (ended) next_state(d, 11);
        break;
    case 11:
        ended = dump_procdef_recs_loop<S>(d, &count);
        d->state_counter += count;
        walk_text(d, o, ended, 1000, DB_MSG_PROCDEF_DUMPED_PROGRESS, DB_MSG_PROCDEF_DUMPED, false);
        if (ended) {
            // Set in this one step only. It tells the caller that the next step works in area 2,
            // in line with db__dump_which_area, which returns 2 from state 12 on.
            o->switch_area = 1;
            next_state(d, 12);
        }
        break;
    case 12:
        // A replica dump has no link counts and no lock record for area 2, so it goes directly to
        // the end records.
        if (d->mkreplica == 0) {
            ended = dump_do_link_counts_loop<S>(d, &count);
            d->state_counter += count;
            walk_text(d, o, ended, 3000, DB_MSG_DO_LINKS_DUMPED_PROGRESS, DB_MSG_DO_LINKS_DUMPED,
                      false);
            if (!ended) break;
            dump_area_lock<S>(d, 2);
        }
        // Must be the last output. State 13 is entered only after this returns, and db__dump_close
        // takes that state to mean that the set is whole.
        write_end_records(d);
        next_state(d, 13);
        break;
    // A further call after the end does nothing, and db__dump_more reports done again.
    case 13: break;
    default: DB_INTERNAL_ERROR();
    }
}

// Kinds 68 and 76 (schema 80 only: the formats that have them).
template <class S>
void dump_qib_info_records(db_dump_state* d) {
    if constexpr (S::schema == 80) {
        db_handle* h = d->h;
        // acl is read only from format FL8 on; below that the record is given the preset 1.
        std::int32_t acl = 1, min_fl = 0;
        if (d->format >= DB_DUMP_FORMAT_FL8) db__qib_get_acl_enforcement_80(h, &acl);
        db__qib_get_min_client_fl_80(h, &min_fl);
        credutl_sid_credentials_t owner{};
        db__qib_get_qib_owner_80(h, &owner);
        qib_evil_twin_info_t twin{};
        db__qib_evil_twin_get_info_80(h, &twin);
        write_qib_info(d, acl, min_fl, owner, twin);
        db_qib_jov_pqib_info_t pq{};
        if (db__qib_get_jov_pqib_info_80(h, &pq) != 0) return;  // 2: none
        write_jov_pqib_info(d, pq);
    }
}

// Cleanup of the dump state behind a token when the handle closes first.
void release_dump_state(void* p) {
    // Also passed to db__token_find_held by db_dump_more and db_dump_close, so the same function
    // must be used there as when the token was made.
    auto* d = static_cast<db_dump_state*>(p);
    db__dump_close(&d);
}

}  // namespace

// ---- Opening, stepping, closing -----------------------------------------------------------------

namespace {

template <class S>
void open_state(db_dump_state* d) {
    db_handle* h = d->h;
    db_cursor* cursor = nullptr;
    do {
        int index = 0;
        tbs_dbid_t dbid = 0;
        db__obj_next_wk_obj<S>(h, &cursor, &index, &dbid);
        if (dbid != 0) d->wk_objs.emplace(dbid, index);
    } while (cursor != nullptr);
    d->schema_version = S::schema;
    d->feature_level = DB_DUMP_FL_UNKNOWN;
    tbs_dbid_t qib = db__obj_lookup_wk_obj<S>(h, DB_WK_QIB);
    tbs_dbid_t fl_type = db__obj_lookup_wk_obj<S>(h, 70);
    // Falls back to a lookup by name when no well-known object is found at index 70.
    if (fl_type == 0) fl_type = db__obj_resolve_obj_name<S>(h, 15, "FeatureLevel", 0);
    // The level that stands when the database object, the attribute type or the attribute itself
    // is missing.
    d->feature_level = 1;
    if (qib != 0 && fl_type != 0) {
        db_attr_value_t v{};
        if (db__attr_get_obj_attr<S>(h, qib, fl_type, &v) != 0) d->feature_level = v.integer;
    }
    d->own_replica = db__obj_lookup_wk_obj<S>(h, DB_WK_THIS_REPLICA);
    // Comes last, when d holds the schema version, the feature level and the own replica.
    // db__dump_open then decides by d->format whether there is a pass3 file.
    get_dump_file_format(d);
}

}  // namespace

// Returns a state that the caller must give to db__dump_close. On failure nothing is returned:
// what was opened so far is closed and the error is raised again.
db_dump_state* db__dump_open(db_handle* h, const char* dump_dir, int mkreplica) {
    auto* d = new db_dump_state;
    d->h = h;
    d->mkreplica = mkreplica;
    d->dir = dump_dir;
    PFM_TRY {
        db::by_schema(h->schema_version, [&](auto s) { open_state<decltype(s)>(d); });
        bool ok = db__dump_check_names(d) &&
                  (d->pass1 = db__dump_create_file(d, DB_DUMP_PASS1, "w")) != nullptr &&
                  (d->pass2 = db__dump_create_file(d, DB_DUMP_PASS2, "w")) != nullptr &&
                  (d->format < DB_DUMP_FORMAT_FL8 ||
                   (d->pass3 = db__dump_create_file(d, DB_DUMP_PASS3, "w")) != nullptr);
        if (ok) {
            // Opened for reading as well as writing, unlike the pass files. The file is then
            // reached through d->strfile, which db__dump_close closes.
            std::FILE* f = db__dump_create_file(d, DB_DUMP_STRINGS, "w+");
            ok = f != nullptr;
            if (ok && strfile_start_dump_file(f, &d->strfile) == 0) {
                write_err_named(d, DB_DUMP_STRINGS, errno != 0 ? errno : EIO);
            }
        }
        if (!ok) db__err_abort_call();
        d->current = d->pass1;
        write_first(d);
    }
    PFM_CATCH(st) {
        // The state has not reached 13, so this closes the files without putting the new set in
        // place.
        db__dump_close(&d);
        pfm_raise(st);
    }
    PFM_END;
    return d;
}

// Asked before a step runs, so it gives the area of the state about to be carried out.
int db__dump_which_area(const db_dump_state* d) {
    return d->state < 12 ? 1 : 2;
}

void db__dump_more(db_dump_state* d, int text_size, char* text, int* switch_area, int* done) {
    // With a text_size of 0 or less, text is never touched.
    if (text_size > 0) text[0] = '\0';
    *switch_area = 0;
    if (d->state < 1 || d->state > 13) DB_INTERNAL_ERROR();
    // Reset for each step, so that nothing gathered here in one db_dump_more call is carried into
    // the next, which is a separate read call.
    d->oids.clear();
    d->any_pvars = -1;
    d->any_task_links = -1;
    step_out o;
    db::by_schema(d->schema_version, [&](auto s) { run_state<decltype(s)>(d, &o); });
    if (text_size > 0) {
        std::strncpy(text, o.text, static_cast<std::size_t>(text_size));
        // strncpy writes no terminator when the text fills the buffer: with a size of 10 and a
        // text of 30 characters, 9 are kept.
        text[text_size - 1] = '\0';
    }
    *switch_area = o.switch_area;
    *done = d->state == 13 ? 1 : 0;
}

// Accepts a null state, and sets the caller's pointer to null. Closing a dump before its end is
// not in itself a failure; the result reports trouble with the files.
int db__dump_close(db_dump_state** dp) {
    db_dump_state* d = *dp;
    if (d == nullptr) return 0;
    // Paired with pfm_enable at the end, so no return may be added between the two. The return for
    // null comes before it for that reason.
    pfm_inhibit();
    // An unfinished walk still has its cursor open, and it needs d->h, so it is closed before d is
    // deleted.
    if (d->walk != nullptr) db__cursor_close(d->h, &d->walk);
    int failed = db__close_pass_files(&d->pass1, &d->pass2, &d->pass3);
    if (d->strfile != nullptr && strfile_close_and_free(&d->strfile) != 0) {
        imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table,
                          TBS_MSG_UNABLE_TO_CLOSE_FILE, "string_dump_file", imsg_strerror(errno));
        failed = 1;
    }
    // The set takes its names only when it is whole and closed cleanly;
    // otherwise the older set in the directory, if any, stands.
    if (db__dump_finish_files(d, d->state == 13 && failed == 0) != 0) failed = 1;
    d->current = nullptr;
    delete d;
    *dp = nullptr;
    pfm_enable();
    return failed;
}

void db__cat_cache_stats(const db_cache* c, std::int32_t crs_total, std::int32_t* crs_delta,
                         int text_size, char* text) {
    // The statistics are appended to the caller's text, which must be a terminated string on entry
    // even when text_size is 0.
    std::string s = text;
    char buf[256];
    if (c != nullptr && c->bytes_in_use > 0) {
        std::snprintf(
            buf, sizeof buf, "\n\tstring cache size, nents, max, avg: %#lx\t %ld\t %#lx %#lx",
            static_cast<unsigned long>(c->bytes_in_use), static_cast<long>(c->entries),
            static_cast<unsigned long>(c->budget),
            static_cast<unsigned long>(c->entries != 0 ? c->bytes_in_use / c->entries : 0));
        s += buf;
        // Guards the division for the hit rate: 45 hits in 60 probes give 4500 / 60, that is 75%.
        if (c->probes > 0) {
            std::snprintf(buf, sizeof buf,
                          "\n\tstring cache probes, hits, hit rate: %d\t %d\t %u%%",
                          static_cast<int>(c->probes), static_cast<int>(c->hits),
                          static_cast<unsigned>(c->hits * 100 / c->probes));
            s += buf;
        }
    }
    // Shows the CRs dumped since the last such text and then clears the delta, so a text with no
    // new CRs in between leaves this line out.
    if (*crs_delta > 0) {
        std::snprintf(buf, sizeof buf, "\n\tCRs, delta CRs: %ld\t %d", static_cast<long>(crs_total),
                      *crs_delta);
        s += buf;
        *crs_delta = 0;
    }
    // sbrk(0) returns the current end of the data segment without moving it, which gives a rough
    // view of heap growth.
    std::snprintf(buf, sizeof buf, "\n\tsbrk == %lx", reinterpret_cast<unsigned long>(sbrk(0)));
    s += buf;
    if (text_size <= 0) return;
    std::strncpy(text, s.c_str(), static_cast<std::size_t>(text_size));
    text[text_size - 1] = '\0';
}

void cat_cache_stats(db_dump_state* d, int text_size, char* text) {
    db__cat_cache_stats(d->string_cache, d->crs_dumped, &d->crs_delta, text_size, text);
}

// Closes every open file even if one fails, and returns 1 if any did. Null files are skipped, so a
// partly opened set can be passed in.
int db__close_pass_files(std::FILE** pass1, std::FILE** pass2, std::FILE** pass3) {
    int failed = 0;
    struct named {
        std::FILE** f;
        const char* name;
    } files[] = {
        {pass1, "pass1_dump_file"}, {pass2, "pass2_dump_file"}, {pass3, "pass3_dump_file"}};
    for (named& n : files) {
        if (*n.f == nullptr) continue;
        errno = 0;
        // fclose writes out what is still buffered, so a full disk may show only here. The pointer
        // is set to null in either case, because the stream must not be used again even after a
        // failed close.
        if (std::fclose(*n.f) != 0) {
            imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table,
                              TBS_MSG_UNABLE_TO_CLOSE_FILE, n.name,
                              imsg_strerror(errno != 0 ? errno : EIO));
            failed = 1;
        }
        *n.f = nullptr;
    }
    return failed;
}

// ---- Public calls -----------------------------------------------------------------------------

int db_dump_open(db_handle* h, const char* dump_dir, int mkreplica, std::uint32_t* token) {
    return db::call(h, db::read_call("db_dump_open"), {}, [&](auto) {
        db_dump_state* d = db__dump_open(h, dump_dir, mkreplica);
        // From here on the token owns the state: if the handle closes first, release_dump_state
        // closes the dump.
        std::uint32_t t = db__token_new_held(h, d, release_dump_state);
        if (t == 0) DB_INTERNAL_ERROR();
        *token = t;
        return DB_OK;
    });
}

int db_dump_more(db_handle* h, std::uint32_t token, int text_size, char* text, int* switch_area,
                 int* done) {
    // Looked up before db::call, because the read call has to be given the area, and that depends
    // on the state behind the token.
    db_token_node* node =
        db_handle_is_open(h) ? db__token_find_held(h, token, release_dump_state) : nullptr;
    if (node == nullptr) DB_INTERNAL_ERROR();
    auto* d = static_cast<db_dump_state*>(node->ptr);
    return db::call(h, db::read_call("db_dump_more", db__dump_which_area(d)), {}, [&](auto) {
        db__dump_more(d, text_size, text, switch_area, done);
        return DB_OK;
    });
}

int db_dump_close(db_handle* h, std::uint32_t* token) {
    return db::call(h, db::free_call("db_dump_close"), {}, [&](auto) {
        // Zero means no token. It and an unknown token return DB_FAILED here, whereas db_dump_more
        // raises an internal error for a token it cannot find.
        if (*token == 0) return DB_FAILED;
        db_token_node* node = db__token_find_held(h, *token, release_dump_state);
        if (node == nullptr) return DB_FAILED;
        auto* d = static_cast<db_dump_state*>(node->ptr);
        // Takes the state back from the token before the unlink: release_dump_state would find
        // null and do nothing, so the state is closed once, below.
        node->ptr = nullptr;
        db__token_unlink(h, *token);
        *token = 0;
        // The token is already gone at this point, so a close that returns DB_FAILED cannot be
        // repeated.
        return db__dump_close(&d) == 0 ? DB_OK : DB_FAILED;
    });
}
