// The activity listings: the ordered listing over the legacy activities'
// state-change key, the sub-activities of a node and the entries of a kind.
#include <algorithm>
#include <cstring>

#include "activities/activity/activity.h"
#include "activities/activity/legacy.h"
#include "activities/activity/jov_kinds.h"
#include "cm/component/component.h"
#include "base/core/key_seek.h"
#include "base/frame/module.h"
#include "cm/folder/folder.h"
#include "cm/jovact/jovact.h"
#include "objects/obj/obj.h"
#include "cm/project/project.h"
#include "cm/stream/stream.h"
#include "activities/work/work.h"
#include "objects/wkobj/wkobj.h"

namespace {

// Records examined per call at least.
constexpr int min_budget = 128;

// Zero in a member means no filter on it. Both callers fill the struct by position, so the order
// of the members must match their initialiser lists; the entry listing puts its activity type into
// object_type and its container into ancestor.
struct filters {
    tbs_dbid_t state_type, user, state, role, object_type, ancestor;
    int work;
};

// Scan state of the filtered listings: the filters and the key position
// (the state-change key, or the user key with a user filter in the
// schema-54 entry listing).
struct order_walk {
    // Taken from the arguments of the call that opens the cursor. Later calls with the open cursor
    // go by these stored values and ignore the filters passed to them.
    filters f;
    int reverse;
    // Read after the opening call by the reverse scan alone, as its lower bound; the forward scan
    // has it built into its first position.
    std::int32_t start;
    int by_user;
    // Together with the next two members, the key of the record examined last, whether or not it
    // passed the filters. This state_type is a position and may differ from the one in the
    // filters.
    std::int32_t dtsm;
    tbs_dbid_t state_type;
    tbs_dbid_t dbid;
    tbs_dbid_t pos_user;  // the user of the user-key position
    DB_ADDR pos_dba;      // the user record at that position (the key has duplicates)
};

// Searches the activity's user set one member after another, so the cost grows with the number of
// assigned users. It works on the handle with its own eng, which is why a scan has to find its key
// position again afterwards.
template <class S>
bool has_user(db_handle* h, tbs_dbid_t activity, tbs_dbid_t user) {
    db::eng e(h);
    e.find_dbid(S::activity::dbid, activity);
    e.setor(S::sets::activity_users);
    for (bool on = e.findfm(S::sets::activity_users); on; on = e.findnm(S::sets::activity_users)) {
        tbs_dbid_t u = 0;
        e.crread(S::activity_user::user, &u);
        if (u == user) return true;
    }
    return false;
}

// Climbs from the activity towards the root. In the schema-54 branch the activity counts as its
// own ancestor, since the climb compares before its first step. Mode 0 makes that climb pass
// through isolated activities; mode 1 would stop at them.
template <class S>
bool has_ancestor(db_handle* h, tbs_dbid_t activity, tbs_dbid_t ancestor) {
    if constexpr (S::schema == 80) {
        const qib_mtype_t m = db__obj_get_obj_mtype_80(h, activity);
        if (m < QIB_MTYPE_JOV_COMPONENT || m > QIB_MTYPE_JOV_TIMELINE) DB_INTERNAL_ERROR();
        return db::jov_kinds::is_anc(h, ancestor, activity) != 0;
    } else {
        return db::legacy::is_anc<S>(h, ancestor, activity, 0) != 0;
    }
}

// Asks for a single entry to learn whether there is one. A call may come back with nothing and its
// cursor still open, so the loop goes on until an entry turns up or the cursor is closed.
template <class S>
bool has_work(db_handle* h, tbs_dbid_t activity) {
    db_cursor* c = nullptr;
    tbs_dbid_t entry = 0;
    int n = 0;
    do {
        db__work_next_entries<S>(h, activity, 0, 0, &c, 1, &entry, &n);
    } while (c != nullptr && n == 0);
    // Finding an entry can leave the listing unfinished, and its cursor would otherwise stay open
    // for each activity tested.
    if (c != nullptr) db__cursor_close(h, &c);
    return n > 0;
}

// Filters 4c to 4h of the ordered listing on the current activity record.
template <class S>
bool passes(db_handle* h, const filters& f, const typename S::activity::record& a,
            bool check_state_type, bool check_user) {
    // The comparisons on the record at hand come first, and the filters that need further look-ups
    // follow. The two flags let a caller leave out what its key position has already settled.
    if (check_state_type && f.state_type != 0 && f.state_type != a.state_type) return false;
    if (f.state != 0 && f.state != a.state) return false;
    if (f.role != 0 && f.role != a.role) return false;
    if (check_user && f.user != 0 && !has_user<S>(h, a.dbid, f.user)) return false;
    if (f.object_type != 0 && db__obj_get_obj_type<S>(h, a.dbid) != f.object_type) return false;
    if (f.ancestor != 0 && !has_ancestor<S>(h, a.dbid, f.ancestor)) return false;
    if (f.work != 0 && !has_work<S>(h, a.dbid)) return false;
    return true;
}

// Runs one call's worth of the scan: find the stored position, step, save the new position,
// filter. A caller has to go on until the cursor is closed, because a call may return few results
// or none while more records remain.
template <class S>
void order_scan(db_handle* h, db_cursor** cursor, int batch, tbs_dbid_t* out, int* count) {
    order_walk& w = db_cursor_state<order_walk>(*cursor);
    db::eng e(h);
    const long key = S::activity::dtsm_key;
    typename S::activity::dtsm_key_value pos{w.dtsm, w.state_type, w.dbid};
    e.keyfind(key, &pos);  // a position that is gone is no error
    // The budget bounds the work of a call when the filters reject much. With batch 10 up to 128
    // records are examined, so the call can end with 3 results and an open cursor; with batch 500
    // up to 500 are examined.
    for (int budget = std::max(batch, min_budget);;) {
        if (!(w.reverse ? e.keyprev(key) : e.keynext(key))) break;
        typename S::activity::record a{};
        e.recread(&a);
        // Newest first, the scan ends at the start time.
        if (w.reverse && static_cast<std::uint32_t>(w.start) >= static_cast<std::uint32_t>(a.dtsm))
            break;
        // Saved before the filters run, so that a rejected record is also left behind and the next
        // call does not examine it again.
        w.dtsm = a.dtsm;
        w.state_type = a.state_type;
        w.dbid = a.dbid;
        if (passes<S>(h, w.f, a, true, true)) out[(*count)++] = a.dbid;
        if (*count >= batch || --budget == 0) return;  // the cursor stays open
        // The filters' own look-ups may have moved the key: stand on the
        // record again.
        pos = {w.dtsm, w.state_type, w.dbid};
        e.keyfind(key, &pos);
    }
    // Reached when the key has no further record or the start time is met. A batch filled by the
    // very last record returns earlier, so one more call, with no results, then closes the cursor.
    db__cursor_close(h, cursor);
}

}  // namespace

template <class S>
void db__next_order_activities(db_handle* h, int reverse, std::int32_t start, tbs_dbid_t state_type,
                               tbs_dbid_t user, tbs_dbid_t state, tbs_dbid_t role,
                               tbs_dbid_t object_type, tbs_dbid_t ancestor, int work,
                               db_cursor** cursor, int batch, tbs_dbid_t* out, int* count) {
    *count = 0;
    if (batch < 0 || (batch > 0 && out == nullptr)) db::refuse(h);
    if (*cursor == nullptr) {
        tbs_dbid_t st = state_type;
        // A state given without a state type supplies its own object type as that filter, so
        // records of other types drop out at the first comparison.
        if (st == 0 && state != 0) st = db__obj_get_obj_type<S>(h, state);
        *cursor = db__cursor_create(h, 0);
        order_walk w{};
        w.f = {st, user, state, role, object_type, ancestor, work};
        w.reverse = reverse != 0;
        w.start = start;
        // Both directions leave out the start time itself. With start 100 the forward scan begins
        // at time 101, and the reverse scan comes down from the largest 32-bit time and stops at
        // the first record of time 100 or less.
        w.dtsm = reverse ? 0x7fffffff : start + 1;
        // The caller's value, not the derived one: 0 begins at the lowest state type of the first
        // time, which leaves out no record the filters could accept.
        w.state_type = state_type;
        w.dbid = 0;
        db_cursor_state<order_walk>(*cursor) = w;
    }
    order_scan<S>(h, cursor, batch, out, count);
}

// ---- Sub-activities -------------------------------------------------------------------------------

namespace {

// One state shared by several kinds of node, each using its own members and leaving the others 0.
// It does not record the node, so a cursor must come back with the node it was opened for.
struct sub_walk {
    // For the root activity it is instead the index, 0 or 1, of the next well-known object.
    int step;           // stream: the next folder kind
    tbs_dbid_t stream;  // project: its first stream
    tbs_dbid_t last;    // schema 54: the last child handed out
    // Set in the project case. The outer cursor lives as long as this one is open and is closed
    // once it becomes null.
    db_cursor* inner;   // the kind listing a folder or project call runs
};

// Picks the children by the node's metatype. Some cases pass the caller's cursor straight to
// another listing and others keep a sub_walk in it, so what the cursor holds depends on the node.
// The entry point has already set the count to 0 and made sure that batch is at least 1.
int sub_80(db_handle* h, tbs_dbid_t node, db_cursor** cursor, int batch, tbs_dbid_t* out,
           int* count) {
    using db::jov_kinds::folder_kind;
    const qib_mtype_t m = db__obj_get_obj_mtype_80(h, node);
    auto close = [&] { db__cursor_close(h, cursor); };
    switch (m) {
    case QIB_MTYPE_JOV_COMPONENT:
    case QIB_MTYPE_JOV_ACTIVITY:
    // These kinds have no children: the count stays 0 and the closed cursor ends the listing.
    case QIB_MTYPE_JOV_TIMELINE: close(); return DB_OK;
    case QIB_MTYPE_JOV_FOLDER:
        return db__jov_folder_get_child_folders_and_projects_80(h, node, cursor, batch, out, count);
    case QIB_MTYPE_JOV_STREAM: {
        if (*cursor == nullptr) {
            *cursor = db__cursor_create(h, 0);
            db_cursor_state<sub_walk>(*cursor) = {1, 0, 0, nullptr};
        }
        sub_walk& w = db_cursor_state<sub_walk>(*cursor);
        while (*count < batch && w.step <= 5) {
            const tbs_dbid_t f = db::jov_kinds::internal_folder_get_id_of_object(h, node, w.step);
            // Advanced before the result is looked at, so a missing folder is passed over and
            // takes no place in the batch. With batch 2 and folders of kinds 1, 2 and 3, the first
            // call returns kinds 1 and 2 and leaves step at 3 for the next.
            ++w.step;
            if (f != 0) out[(*count)++] = f;
        }
        if (w.step > 5) close();
        return DB_OK;
    }
    case QIB_MTYPE_JOV_PROJECT: {
        db_cursor* inner = nullptr;
        if (*cursor == nullptr) {
            tbs_dbid_t first = 0;
            int n = 0;
            db__jov_project_get_child_streams_80(h, node, &inner, 1, &first, &n);
            // Just the first stream is wanted, so the rest of this listing is dropped. The
            // variable is then free for the listing of that stream's children.
            if (inner != nullptr) db__cursor_close(h, &inner);
            if (n == 0) return DB_OK;  // no stream: no children, the cursor stays closed
            // The first stream's children, then the stream itself.
            const int r =
                db__jov_stream_get_child_streams_80(h, first, &inner, batch - 1, out, count);
            // The child listing was given batch - 1 places to keep one for the stream. With batch
            // 10, up to 9 children come first, then the stream, and later calls bring the
            // remaining children.
            out[(*count)++] = first;
            // The children ended within this call, so no outer cursor is made and the caller's
            // null cursor marks the end.
            if (inner == nullptr) return r;
            *cursor = db__cursor_create(h, 0);
            db_cursor_state<sub_walk>(*cursor) = {0, first, 0, inner};
            return r;
        }
        sub_walk& w = db_cursor_state<sub_walk>(*cursor);
        const int r = db__jov_stream_get_child_streams_80(h, w.stream, &w.inner, batch, out, count);
        if (w.inner == nullptr) close();
        return r;
    }
    case QIB_MTYPE_JOV_LEGACY_OBJ: {
        const int kind = db::jov_kinds::internal_folder_get_type(h, node);
        // Used by the first three kinds; the root activity and the component folder list without a
        // stream.
        const tbs_dbid_t s = db::jov_kinds::folder_stream(h, node, kind);
        switch (kind) {
        case folder_kind::stream_folder:
            return db__jov_stream_get_child_streams_80(h, s, cursor, batch, out, count);
        case folder_kind::activity_folder:
            return db__jov_stream_get_child_activities_80(h, s, cursor, batch, out, count);
        case folder_kind::timeline_folder:
            return db__jov_stream_get_child_timelines_80(h, s, cursor, batch, out, count);
        case folder_kind::root_activity: {
            if (*cursor == nullptr) {
                *cursor = db__cursor_create(h, 0);
                db_cursor_state<sub_walk>(*cursor) = {0, 0, 0, nullptr};
            }
            sub_walk& w = db_cursor_state<sub_walk>(*cursor);
            const int wk[2] = {65, 64};
            // With batch 1 the first call returns object 65 and leaves the cursor open, and the
            // second returns 64 and closes it. A batch of 2 or more takes one call.
            while (*count < batch && w.step < 2)
                out[(*count)++] = db__obj_lookup_wk_obj_80(h, wk[w.step++]);
            if (w.step >= 2) close();
            return DB_OK;
        }
        case folder_kind::component_folder:
            db__jov_component_next_objs_80(h, QIB_MTYPE_JOV_COMPONENT, cursor, batch, out, count);
            return DB_OK;
        default: db::refuse(h);
        }
    }
    default: db::refuse(h);
    }
}

// Walks the (parent, dbid) key, where the children of a parent stand next to each other in dbid
// order. The dbid handed out last is the whole position, so a child removed between two calls does
// not disturb the walk.
template <class S>
void sub_54(db_handle* h, tbs_dbid_t parent, db_cursor** cursor, int batch, tbs_dbid_t* out,
            int* count) {
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<sub_walk>(*cursor) = {0, 0, 0, nullptr};
    }
    sub_walk& w = db_cursor_state<sub_walk>(*cursor);
    db::eng e(h);
    const typename S::activity::parent_key_value at{parent, w.last};
    // The result is not looked at: on the first call last is 0 and the position merely stands
    // before the first child.
    e.keyfind(S::activity::parent_key, &at);
    while (*count < batch) {
        if (!e.keynext(S::activity::parent_key)) break;
        typename S::activity::parent_key_value k{};
        e.keyread(&k);
        // The first key of another parent ends the children. The key holds both values needed, so
        // no activity record is read.
        if (k.parent != parent) break;
        out[(*count)++] = k.dbid;
        w.last = k.dbid;
    }
    // A short batch means the children ran out. A full one leaves the cursor open even if none
    // remain: 4 children with batch 2 take three calls, returning 2, 2 and 0.
    if (*count < batch) db__cursor_close(h, cursor);
}

}  // namespace

template <class S>
int db__activity_next_sub_activities(db_handle* h, tbs_dbid_t node, db_cursor** cursor, int batch,
                                     tbs_dbid_t* out, int* count) {
    *count = 0;
    // A batch of 0 is refused here, unlike in the other two listings, because the project case
    // keeps one place for the stream and passes on batch - 1.
    if (batch < 1 || out == nullptr) db::refuse(h);
    if constexpr (S::schema == 80) {
        return sub_80(h, node, cursor, batch, out, count);
    } else {
        sub_54<S>(h, node, cursor, batch, out, count);
        return DB_OK;
    }
}

// ---- Entries --------------------------------------------------------------------------------------

namespace {

// A scan's container is a client's dbid: of another kind it is refused when
// the scan starts, before a walk takes it for a node of its own kind.
void require_container(db_handle* h, tbs_dbid_t container, qib_mtype_t kind, db_cursor* cursor) {
    if (cursor == nullptr && db__obj_get_obj_mtype_80(h, container) != kind) db::refuse(h);
}

// The name of the type object chooses the listing, and a name other than the four is refused.
// Container 0 lists the whole repository's objects of that kind; another container lists what lies
// below it, at whatever depth.
int entries_80(db_handle* h, tbs_dbid_t activity_type, tbs_dbid_t container, db_cursor** cursor,
               int batch, tbs_dbid_t* out, int* count) {
    char name[256] = {};
    int len = 0;
    db__obj_get_obj_name_80(h, activity_type, name, sizeof name, &len);
    if (std::strcmp(name, "activity") == 0) {
        if (container == 0) {
            db__jov_activity_get_all_activities_80(h, cursor, batch, out, count);
            return DB_OK;
        }
        tbs_dbid_t stream = container;
        const qib_mtype_t m = db__obj_get_obj_mtype_80(h, container);
        // A project stands for its first stream. This is worked out again on each call, also with
        // an open cursor, because the cursor belongs to the stream's listing and does not keep the
        // project.
        if (m == QIB_MTYPE_JOV_PROJECT) {
            db_cursor* c = nullptr;
            int n = 0;
            stream = 0;
            db__jov_project_get_child_streams_80(h, container, &c, 1, &stream, &n);
            if (c != nullptr) db__cursor_close(h, &c);
            if (n == 0) db::refuse(h);  // a project without an integration stream
        } else if (m != QIB_MTYPE_JOV_STREAM) {
            db::refuse(h);
        }
        return db__jov_stream_get_child_activities_rec_80(h, stream, cursor, batch, out, count);
    } else if (std::strcmp(name, "stream") == 0) {
        // Well-known object 64 as the container means the same as none, and is tested before the
        // check that demands a project.
        if (container == 0 || container == db__obj_lookup_wk_obj_80(h, 64)) {
            db__jov_stream_get_all_streams_80(h, cursor, batch, out, count);
            return DB_OK;
        }
        require_container(h, container, QIB_MTYPE_JOV_PROJECT, *cursor);
        return db__jov_project_get_child_streams_rec_80(h, container, cursor, batch, out, count);
    } else if (std::strcmp(name, "project") == 0) {
        if (container == 0) {
            db__jov_project_get_all_projects_80(h, cursor, batch, out, count);
            return DB_OK;
        }
        require_container(h, container, QIB_MTYPE_JOV_FOLDER, *cursor);
        return db__jov_folder_get_child_projects_rec_80(h, container, cursor, batch, out, count);
    } else if (std::strcmp(name, "folder") == 0) {
        if (container == 0) {
            db__jov_folder_get_all_folders_80(h, cursor, batch, out, count);
            return DB_OK;
        }
        require_container(h, container, QIB_MTYPE_JOV_FOLDER, *cursor);
        return db__jov_folder_get_child_folders_rec_80(h, container, cursor, batch, out, count);
    }
    db::refuse(h);
}

// Takes one of two routes, fixed when the cursor is opened: with a user filter the key (state
// type, user, activity), otherwise the state-change key from the oldest time on. Both stop at a
// full batch or a spent budget with the cursor open.
template <class S>
void entries_54(db_handle* h, db_cursor** cursor, int batch, tbs_dbid_t* out, int* count) {
    order_walk& w = db_cursor_state<order_walk>(*cursor);
    db::eng e(h);
    int budget = std::max(batch, min_budget);
    if (!w.by_user) {
        const typename S::activity::dtsm_key_value at{w.dtsm, w.state_type, w.dbid};
        e.keyfind(S::activity::dtsm_key, &at);
        for (; budget > 0 && *count < batch; --budget) {
            if (!e.keynext(S::activity::dtsm_key)) {
                db__cursor_close(h, cursor);
                return;
            }
            typename S::activity::record a{};
            e.recread(&a);
            w.dtsm = a.dtsm;
            w.state_type = a.state_type;
            w.dbid = a.dbid;
            // The user check is left out because this route is taken only without a user filter.
            if (passes<S>(h, w.f, a, true, false)) out[(*count)++] = a.dbid;
            // The filters may have moved the key, so the scan returns to the record just examined
            // before the next step.
            const typename S::activity::dtsm_key_value here{w.dtsm, w.state_type, w.dbid};
            e.keyfind(S::activity::dtsm_key, &here);
        }
        return;
    }
    using ukey = typename S::activity_user::state_user_key_value;
    const long key = S::activity_user::state_user_key;
    for (; budget > 0 && *count < batch; --budget) {
        // An activity that lists a user twice has two entries of one value:
        // resume after the record handed out last, not after the value.
        const ukey at{w.state_type, w.pos_user, w.dbid};
        if (!db::seek_after(e, key, at, w.pos_dba)) {
            db__cursor_close(h, cursor);
            return;
        }
        ukey k{};
        e.keyread(&k);
        // The address tells apart entries of equal key value, which the three key fields cannot
        // do.
        w.pos_dba = e.crget();
        // With a state type the wanted entries are neighbours, so the first other value ends the
        // listing. For state type 7 and user 20, the entry (7, 21, ...) closes the cursor.
        if (w.f.state_type != 0 && (k.state_type != w.f.state_type || k.user != w.f.user)) {
            db__cursor_close(h, cursor);
            return;
        }
        w.state_type = k.state_type;
        w.pos_user = k.user;
        // Saved before the user is compared, so entries of other users are not visited again. They
        // still use up budget, and a call may return nothing while the cursor stays open.
        w.dbid = k.activity;
        // Without a state type the key holds every user of every state type.
        if (k.user != w.f.user) continue;
        db::eng a_eng(h);
        const auto a =
            db::read_record<typename S::activity::record>(a_eng, S::activity::dbid, k.activity);
        // The key has already settled the state type and the user. The other filters need the
        // activity record, since a user record holds neither state nor role.
        if (passes<S>(h, w.f, a, false, false)) out[(*count)++] = a.dbid;
    }
}

}  // namespace

template <class S>
int db__activity_next_entries(db_handle* h, tbs_dbid_t state_type, tbs_dbid_t user,
                              tbs_dbid_t state, tbs_dbid_t role, tbs_dbid_t activity_type,
                              tbs_dbid_t container, int work, db_cursor** cursor, int batch,
                              tbs_dbid_t* out, int* count) {
    *count = 0;
    if (batch < 0 || (batch > 0 && out == nullptr)) db::refuse(h);
    if constexpr (S::schema == 80) {
        (void)user;
        (void)work;
        // Schema 80 lists by type and container alone. State type, state and role are refused,
        // while user and work are accepted and have no effect.
        if (state_type != 0 || state != 0 || role != 0 || activity_type == 0) db::refuse(h);
        return entries_80(h, activity_type, container, cursor, batch, out, count);
    } else {
        if (*cursor == nullptr) {
            *cursor = db__cursor_create(h, 0);
            order_walk w{};
            w.f = {state_type, user, state, role, activity_type, container, work};
            w.by_user = user != 0;
            // With a user filter the scan starts at (state type, user, 0), right before the wanted
            // entries when a state type is given. Without a user filter the same state type goes
            // into the state-change position at time 0.
            w.state_type = state_type;
            w.pos_user = user;
            w.dtsm = 0;
            w.dbid = 0;
            db_cursor_state<order_walk>(*cursor) = w;
        }
        entries_54<S>(h, cursor, batch, out, count);
        return DB_OK;
    }
}

// The parameters are written twice, once with types and once as bare names. A change to a
// signature has to be made in both lists, in the same order.
DB_DEFINE_BUILDS(void, db__next_order_activities,
                 (db_handle * h, int reverse, std::int32_t start, tbs_dbid_t state_type,
                  tbs_dbid_t user, tbs_dbid_t state, tbs_dbid_t role, tbs_dbid_t object_type,
                  tbs_dbid_t ancestor, int work, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, reverse, start, state_type, user, state, role, object_type, ancestor, work,
                  cursor, batch, out, count))
DB_DEFINE_BUILDS(int, db__activity_next_sub_activities,
                 (db_handle * h, tbs_dbid_t node, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, node, cursor, batch, out, count))
DB_DEFINE_BUILDS(int, db__activity_next_entries,
                 (db_handle * h, tbs_dbid_t state_type, tbs_dbid_t user, tbs_dbid_t state,
                  tbs_dbid_t role, tbs_dbid_t activity_type, tbs_dbid_t container, int work,
                  db_cursor** cursor, int batch, tbs_dbid_t* out, int* count),
                 (h, state_type, user, state, role, activity_type, container, work, cursor, batch,
                  out, count))
