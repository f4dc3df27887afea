// Work entries: schema-54 work records (record 53) and the schema-80 entries
// served from the jov associations of the view records.
#include "activities/work/work.h"

#include <algorithm>

#include "base/frame/module.h"
#include "engine/dbstatus.h"
#include "objects/obj/obj.h"
#include "objects/wkobj/wkobj.h"

namespace {

// Metatypes of the jov kinds the schema-80 listing tells apart.
constexpr qib_mtype_t MT_COMPONENT = 35, MT_FOLDER = 36, MT_PROJECT = 37, MT_ACTIVITY = 38,
                      MT_STREAM = 39, MT_TIMELINE = 40, MT_LEGACY = 42;

// Records examined per call by the schema-54 listings when the batch is smaller.
constexpr int TASK_SCAN_MIN = 128;
constexpr int KEY_SCAN_MIN = 512;
// Records examined per call by the schema-80 pass over the views that hold
// an activity entry alone.
constexpr int ACTIVITY_ONLY_SCAN_MIN = 128;

template <class S>
using view_rec = typename S::view::record;

// ---- Schema 80 ------------------------------------------------------------------------------------

long id_key_of(db_jov_view_kind kind) {
    return kind == DB_JOV_VIEW_ACTIVITY ? db::schema80::view::activity_assoc
                                        : db::schema80::view::stream_assoc;
}

int wk_user_of(db_jov_view_kind kind) {
    return kind == DB_JOV_VIEW_ACTIVITY ? DB_WK_ACTIVITY_ASSOC_USER : DB_WK_STREAM_ASSOC_USER;
}

// Scan state of the listings of one activity's or one stream's entries.
struct target_walk {
    tbs_dbid_t target;
    tbs_dbid_t last;  // the last identifier handed out, 0 at the start
};

template <class S>
void target_entries(db_handle* h, db_jov_view_kind kind, tbs_dbid_t target, db_cursor** cursor,
                    int batch, tbs_dbid_t* out, int* count) {
    using V = typename S::view;
    *count = 0;
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<target_walk>(*cursor) = {target, 0};
    }
    if (batch <= 0) return;
    target_walk& w = db_cursor_state<target_walk>(*cursor);
    // Target 0 would be the views without that association.
    if (w.target == 0) {
        db__cursor_close(h, cursor);
        return;
    }
    const long key = kind == DB_JOV_VIEW_ACTIVITY ? V::activity_assoc_key : V::stream_assoc_key;
    // Both key values are {target, identifier}.
    typename V::stream_assoc_key_value at{w.target, w.last};
    db::eng e(h);
    e.keyfind(key, &at);
    while (*count < batch) {
        typename V::stream_assoc_key_value k{};
        if (!e.keynext(key)) break;
        e.keyread(&k);
        if (k.stream != w.target) break;
        out[(*count)++] = k.stream_assoc;
        w.last = k.stream_assoc;
    }
    if (*count < batch) db__cursor_close(h, cursor);
}

// Scan state of the listings of every entry of one kind: the last
// identifier, 1 at the start so that views without the association
// (identifier 0) are never visited.
struct kind_walk {
    tbs_dbid_t last;
};

template <class S>
void kind_entries(db_handle* h, db_jov_view_kind kind, db_cursor** cursor, int batch,
                  tbs_dbid_t* out, int* count) {
    *count = 0;
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<kind_walk>(*cursor).last = 1;
    }
    if (batch <= 0) return;
    kind_walk& w = db_cursor_state<kind_walk>(*cursor);
    const long key = id_key_of(kind);
    db::eng e(h);
    e.keyfind(key, &w.last);
    while (*count < batch) {
        if (!e.keynext(key)) {
            db__cursor_close(h, cursor);
            return;
        }
        e.keyread(&w.last);
        out[(*count)++] = w.last;
    }
}

// Scan state of the listing of every entry.  Phase 0 walks the stream
// identifiers: each view gives its activity entry, then its stream entry;
// when the activity entry filled a batch, the stream entry of the view at
// `last` is owed to the next call.  Phase 1 walks the activity identifiers
// for the views that have no stream entry (phase 0 passed them over).
struct all_walk {
    std::int32_t phase;
    tbs_dbid_t last;
    std::int32_t owed;
};

template <class S>
void all_entries(db_handle* h, db_cursor** cursor, int batch, tbs_dbid_t* out, int* count) {
    using V = typename S::view;
    *count = 0;
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<all_walk>(*cursor) = {0, 1, 0};
    }
    if (batch <= 0) return;
    all_walk& w = db_cursor_state<all_walk>(*cursor);
    db::eng e(h);
    if (w.phase == 0) {
        const bool at_owed = e.keyfind(V::stream_assoc, &w.last);
        if (w.owed != 0 && at_owed) out[(*count)++] = w.last;
        w.owed = 0;
        while (*count < batch) {
            if (!e.keynext(V::stream_assoc)) {
                w.phase = 1;
                w.last = 1;
                break;
            }
            view_rec<S> rec{};
            e.recread(&rec);
            if (rec.activity_assoc != 0) {
                out[(*count)++] = rec.activity_assoc;
                if (*count == batch) {
                    w.last = rec.stream_assoc;
                    w.owed = 1;
                    return;
                }
            }
            out[(*count)++] = rec.stream_assoc;
            w.last = rec.stream_assoc;
        }
        if (w.phase == 0) return;  // a full batch
    }
    const int limit = std::max(batch, ACTIVITY_ONLY_SCAN_MIN);
    e.keyfind(V::activity_assoc, &w.last);
    for (int examined = 0; *count < batch && examined < limit; ++examined) {
        if (!e.keynext(V::activity_assoc)) {
            db__cursor_close(h, cursor);
            return;
        }
        view_rec<S> rec{};
        e.recread(&rec);
        w.last = rec.activity_assoc;
        if (rec.stream_assoc == 0) out[(*count)++] = rec.activity_assoc;
    }
}

// What the schema-80 listing does, chosen on its first call.
enum class row80 : std::int32_t {
    all,             // every entry
    activity_of,     // the entries of one activity
    stream_of,       // the entries of one stream
    every_activity,  // every activity entry
    every_stream,    // every stream entry
    none,            // no entries
    view_both,       // a view's stream entry, then its activity entry
    view_one,        // a view's entry of one kind
};

// Scan state of the schema-80 listing; a scan that runs over several calls
// keeps its own cursor as the sub-cursor.
struct work80_walk {
    row80 row;
    tbs_dbid_t task;
    tbs_dbid_t view;
    db_jov_view_kind kind;    // view_one
    std::int32_t stream_out;  // view_both: the stream entry was handed out
};

// The row for the arguments (refused when they cannot name an entry).
template <class S>
work80_walk choose_row(db_handle* h, tbs_dbid_t task, tbs_dbid_t user, tbs_dbid_t view) {
    const qib_mtype_t kind = task != 0 ? db__obj_get_obj_mtype<S>(h, task) : 0;
    const bool activity_user =
        user != 0 && user == db__obj_lookup_wk_obj<S>(h, DB_WK_ACTIVITY_ASSOC_USER);
    const bool stream_user =
        user != 0 && !activity_user && user == db__obj_lookup_wk_obj<S>(h, DB_WK_STREAM_ASSOC_USER);
    work80_walk w{row80::none, task, view, DB_JOV_VIEW_ACTIVITY, 0};
    auto one = [&](db_jov_view_kind k) {
        w.row = row80::view_one;
        w.kind = k;
    };
    const int given = (task != 0 ? 4 : 0) | (user != 0 ? 2 : 0) | (view != 0 ? 1 : 0);
    switch (given) {
    case 0: w.row = row80::all; break;
    case 4:
        if (kind == MT_ACTIVITY)
            w.row = row80::activity_of;
        else if (kind == MT_STREAM)
            w.row = row80::stream_of;
        else if (kind == MT_COMPONENT || kind == MT_FOLDER || kind == MT_PROJECT ||
                 kind == MT_TIMELINE || kind == MT_LEGACY)
            w.row = row80::none;
        else
            db::refuse(h);
        break;
    case 2:
        w.row = activity_user ? row80::every_activity
                : stream_user ? row80::every_stream
                              : row80::none;
        break;
    case 6:
        if (kind != MT_STREAM) db::refuse(h);
        w.row = row80::stream_of;  // the user is not compared
        break;
    case 1: w.row = row80::view_both; break;
    case 5:
        if (kind == MT_ACTIVITY)
            one(DB_JOV_VIEW_ACTIVITY);
        else if (kind == MT_STREAM)
            one(DB_JOV_VIEW_STREAM);
        else
            db::refuse(h);
        break;
    case 3:
        if (activity_user)
            one(DB_JOV_VIEW_ACTIVITY);
        else if (stream_user)
            one(DB_JOV_VIEW_STREAM);
        else
            db::refuse(h);
        break;
    default:  // 7
        if (kind == MT_ACTIVITY && activity_user)
            one(DB_JOV_VIEW_ACTIVITY);
        else if (kind == MT_STREAM && stream_user)
            one(DB_JOV_VIEW_STREAM);
        else
            db::refuse(h);
        break;
    }
    return w;
}

// The view's identifier of the kind, 0 for none.
template <class S>
tbs_dbid_t view_entry(db_handle* h, tbs_dbid_t view, db_jov_view_kind kind) {
    db::eng e(h);
    const view_rec<S> rec = db::read_record<view_rec<S>>(e, S::view::dbid, view);
    return kind == DB_JOV_VIEW_ACTIVITY ? rec.activity_assoc : rec.stream_assoc;
}

template <class S>
void next_entries_80(db_handle* h, tbs_dbid_t task, tbs_dbid_t user, tbs_dbid_t view,
                     db_cursor** cursor, int batch, tbs_dbid_t* out, int* count) {
    *count = 0;
    if (*cursor == nullptr) {
        const work80_walk w = choose_row<S>(h, task, user, view);
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<work80_walk>(*cursor) = w;
    }
    if (batch <= 0) return;
    work80_walk& w = db_cursor_state<work80_walk>(*cursor);
    db_cursor** sub = &(*cursor)->sub;
    auto put = [&](tbs_dbid_t id) {
        if (id != 0) out[(*count)++] = id;
    };
    switch (w.row) {
    case row80::all: all_entries<S>(h, sub, batch, out, count); break;
    case row80::activity_of:
        target_entries<S>(h, DB_JOV_VIEW_ACTIVITY, w.task, sub, batch, out, count);
        break;
    case row80::stream_of:
        target_entries<S>(h, DB_JOV_VIEW_STREAM, w.task, sub, batch, out, count);
        break;
    case row80::every_activity:
        kind_entries<S>(h, DB_JOV_VIEW_ACTIVITY, sub, batch, out, count);
        break;
    case row80::every_stream: kind_entries<S>(h, DB_JOV_VIEW_STREAM, sub, batch, out, count); break;
    case row80::none: break;
    case row80::view_both:
        if (w.stream_out == 0) {
            put(view_entry<S>(h, w.view, DB_JOV_VIEW_STREAM));
            w.stream_out = 1;
            // The stream entry alone filled the batch: the activity entry
            // comes with the next call.
            if (*count == batch) return;
        }
        put(view_entry<S>(h, w.view, DB_JOV_VIEW_ACTIVITY));
        break;
    case row80::view_one: put(view_entry<S>(h, w.view, w.kind)); break;
    }
    if (*sub == nullptr) db__cursor_close(h, cursor);
}

template <class S>
void entry_info(db_handle* h, tbs_dbid_t entry, tbs_dbid_t* view, tbs_dbid_t* task,
                db_jov_view_kind* kind) {
    using V = typename S::view;
    db::eng e(h);
    view_rec<S> rec{};
    // Identifier 0 is every view without the association.
    if (entry != 0 && e.keyfind(V::activity_assoc, &entry)) {
        e.recread(&rec);
        *kind = DB_JOV_VIEW_ACTIVITY;
        *task = rec.activity;
    } else if (entry != 0 && e.keyfind(V::stream_assoc, &entry)) {
        e.recread(&rec);
        *kind = DB_JOV_VIEW_STREAM;
        *task = rec.stream;
    } else {
        db_status = DBS_NOTFOUND;
        db::engine_error(h);
    }
    *view = rec.dbid;
}

// ---- Schema 54 ------------------------------------------------------------------------------------

template <class S>
using work_rec = typename S::work::record;

// Scan state of the schema-54 listing: which method, whose own state is the
// sub-cursor.
struct work54_walk {
    std::int32_t with_task;
};

// Scan state of the listing by task: the filters and the last (user, view)
// examined.
struct task_walk54 {
    tbs_dbid_t task, user, view;
    tbs_dbid_t last_user, last_view;
};

template <class S>
void next_task_entries_54(db_handle* h, tbs_dbid_t task, tbs_dbid_t user, tbs_dbid_t view,
                          db_cursor** cursor, int batch, tbs_dbid_t* out, int* count) {
    using W = typename S::work;
    *count = 0;
    if (*cursor == nullptr) {
        DB_ASSERT(task != 0);
        *cursor = db__cursor_create(h, 0);
        task_walk54 w{task, user, view, user, 0};
        if (user != 0 && view != 0)
            w.last_view = view - 1;
        else if (user == 0)
            w.last_view = view;
        db_cursor_state<task_walk54>(*cursor) = w;
    }
    if (batch <= 0) return;
    task_walk54& w = db_cursor_state<task_walk54>(*cursor);
    db::eng e(h);
    const typename W::task_key_value at{w.task, w.last_user, w.last_view};
    e.keyfind(W::task_key, &at);
    const int limit = std::max(batch, TASK_SCAN_MIN);
    for (int examined = 0; *count < batch && examined < limit; ++examined) {
        work_rec<S> rec{};
        if (!e.keynext(W::task_key)) {
            db__cursor_close(h, cursor);
            return;
        }
        e.recread(&rec);
        if (rec.task != w.task || (w.user != 0 && rec.user != w.user) ||
            (w.user != 0 && w.view != 0 && rec.view != w.view)) {
            db__cursor_close(h, cursor);
            return;
        }
        w.last_user = rec.user;
        w.last_view = rec.view;
        if (w.view == 0 || rec.view == w.view) out[(*count)++] = rec.dbid;
    }
}

// Scan state of the listing without a task: the filters and the last key
// (user, view, task) examined.
struct entries_walk54 {
    tbs_dbid_t user, view;
    tbs_dbid_t last_user, last_view, last_task;
};

template <class S>
void next_entries_54(db_handle* h, tbs_dbid_t user, tbs_dbid_t view, db_cursor** cursor, int batch,
                     tbs_dbid_t* out, int* count) {
    using W = typename S::work;
    *count = 0;
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<entries_walk54>(*cursor) = {user, view, user, view, 0};
    }
    if (batch <= 0) return;
    entries_walk54& w = db_cursor_state<entries_walk54>(*cursor);
    db::eng e(h);
    const typename W::user_key_value at{w.last_user, w.last_view, w.last_task};
    e.keyfind(W::user_key, &at);
    const int limit = std::max(batch, KEY_SCAN_MIN);
    for (int examined = 0; *count < batch && examined < limit; ++examined) {
        typename W::user_key_value k{};
        if (!e.keynext(W::user_key)) {
            db__cursor_close(h, cursor);
            return;
        }
        e.keyread(&k);
        if ((w.user != 0 && k.user != w.user) || (w.user != 0 && w.view != 0 && k.view != w.view)) {
            db__cursor_close(h, cursor);
            return;
        }
        w.last_user = k.user;
        w.last_view = k.view;
        w.last_task = k.task;
        if (w.view != 0 && k.view != w.view) continue;
        tbs_dbid_t id = 0;
        e.crread(W::dbid, &id);
        out[(*count)++] = id;
    }
}

}  // namespace

// ---- Both schemas ---------------------------------------------------------------------------------

template <class S>
void db__work_create_entry(db_handle* h, tbs_dbid_t task, tbs_dbid_t user, tbs_dbid_t view,
                           tbs_dbid_t* entry) {
    tbs_dbid_t id = 0;
    if constexpr (S::schema == 80) {
        const qib_mtype_t kind = db__obj_get_obj_mtype<S>(h, task);
        if (kind != MT_ACTIVITY && kind != MT_STREAM) db::refuse(h);
        id = db__jov_view_set_assoc<S>(
            h, view, kind == MT_ACTIVITY ? DB_JOV_VIEW_ACTIVITY : DB_JOV_VIEW_STREAM, task);
    } else {
        using W = typename S::work;
        db::eng e(h);
        const typename W::task_key_value k{task, user, view};
        if (e.keyfind(W::task_key, &k)) db::refuse(h);  // the entry exists: nothing changes
        // The view must exist and the entry's dbid be had before the user
        // takes its reference, so that a missing view or a dbid overflow
        // fails the call with nothing written.
        e.find_dbid(S::view::dbid, view);
        id = db__misc_gen_dbid<S>(h);
        db::ext::user_add_ref(h, user);
        const work_rec<S> rec{id, task, user, view};
        e.fillnew(W::rec, &rec);
        db__view_add_ref<S>(h, view);
    }
    if (entry != nullptr) *entry = id;
}

template <class S>
void db__work_delete_entry(db_handle* h, tbs_dbid_t entry) {
    if constexpr (S::schema == 80) {
        tbs_dbid_t view = 0, task = 0;
        db_jov_view_kind kind{};
        entry_info<S>(h, entry, &view, &task, &kind);
        if (kind == DB_JOV_VIEW_ACTIVITY)
            db__jov_view_remove_activity<S>(h, view);
        else
            db__jov_view_remove_stream<S>(h, view);
    } else {
        db::eng e(h);
        const work_rec<S> rec = db::read_record<work_rec<S>>(e, S::work::dbid, entry);
        e.disdel();
        db__view_drop_ref<S>(h, rec.view);
        db::ext::user_drop_ref(h, rec.user);
    }
}

template <class S>
void db__work_get_entry(db_handle* h, tbs_dbid_t entry, tbs_dbid_t* task, tbs_dbid_t* user,
                        tbs_dbid_t* view) {
    if constexpr (S::schema == 80) {
        db_jov_view_kind kind{};
        entry_info<S>(h, entry, view, task, &kind);
        *user = db__obj_lookup_wk_obj<S>(h, wk_user_of(kind));
    } else {
        db::eng e(h);
        const work_rec<S> rec = db::read_record<work_rec<S>>(e, S::work::dbid, entry);
        *task = rec.task;
        *user = rec.user;
        *view = rec.view;
    }
}

template <class S>
void db__work_next_entries(db_handle* h, tbs_dbid_t task, tbs_dbid_t user, tbs_dbid_t view,
                           db_cursor** cursor, int batch, tbs_dbid_t* out, int* count) {
    if constexpr (S::schema == 80) {
        next_entries_80<S>(h, task, user, view, cursor, batch, out, count);
    } else {
        *count = 0;
        if (*cursor == nullptr) {
            *cursor = db__cursor_create(h, 0);
            // Of the eight combinations of task, user and view given, those
            // with a task are listed by task, the others by user.
            db_cursor_state<work54_walk>(*cursor).with_task = task != 0 ? 1 : 0;
        }
        db_cursor** sub = &(*cursor)->sub;
        if (db_cursor_state<work54_walk>(*cursor).with_task != 0)
            next_task_entries_54<S>(h, task, user, view, sub, batch, out, count);
        else
            next_entries_54<S>(h, user, view, sub, batch, out, count);
        if (*sub == nullptr) db__cursor_close(h, cursor);
    }
}

// ---- Schema-80 entries ----------------------------------------------------------------------------

template <class S>
void jov_view_get_entry(db_handle* h, tbs_dbid_t view, db_jov_view_kind kind, tbs_dbid_t* entry) {
    if constexpr (S::schema != 80)
        db::refuse(h);
    else
        *entry = view_entry<S>(h, view, kind);
}

template <class S>
void jov_view_entry_get_info(db_handle* h, tbs_dbid_t entry, tbs_dbid_t* view, tbs_dbid_t* task,
                             db_jov_view_kind* kind) {
    if constexpr (S::schema != 80)
        db::refuse(h);
    else
        entry_info<S>(h, entry, view, task, kind);
}

template <class S>
void jov_activity_next_view_entries(db_handle* h, tbs_dbid_t activity, db_cursor** cursor,
                                    int batch, tbs_dbid_t* out, int* count) {
    if constexpr (S::schema != 80)
        db::refuse(h);
    else
        target_entries<S>(h, DB_JOV_VIEW_ACTIVITY, activity, cursor, batch, out, count);
}

template <class S>
void jov_stream_next_view_entries(db_handle* h, tbs_dbid_t stream, db_cursor** cursor, int batch,
                                  tbs_dbid_t* out, int* count) {
    if constexpr (S::schema != 80)
        db::refuse(h);
    else
        target_entries<S>(h, DB_JOV_VIEW_STREAM, stream, cursor, batch, out, count);
}

template <class S>
void jov_view_get_all_entries(db_handle* h, db_cursor** cursor, int batch, tbs_dbid_t* out,
                              int* count) {
    if constexpr (S::schema != 80)
        db::refuse(h);
    else
        all_entries<S>(h, cursor, batch, out, count);
}

template <class S>
void jov_view_get_activity_entries(db_handle* h, db_cursor** cursor, int batch, tbs_dbid_t* out,
                                   int* count) {
    if constexpr (S::schema != 80)
        db::refuse(h);
    else
        kind_entries<S>(h, DB_JOV_VIEW_ACTIVITY, cursor, batch, out, count);
}

template <class S>
void jov_view_get_stream_entries(db_handle* h, db_cursor** cursor, int batch, tbs_dbid_t* out,
                                 int* count) {
    if constexpr (S::schema != 80)
        db::refuse(h);
    else
        kind_entries<S>(h, DB_JOV_VIEW_STREAM, cursor, batch, out, count);
}

DB_DEFINE_BUILDS(void, db__work_create_entry,
                 (db_handle * h, tbs_dbid_t task, tbs_dbid_t user, tbs_dbid_t view,
                  tbs_dbid_t* entry),
                 (h, task, user, view, entry))
DB_DEFINE_BUILDS(void, db__work_delete_entry, (db_handle * h, tbs_dbid_t entry), (h, entry))
DB_DEFINE_BUILDS(void, db__work_get_entry,
                 (db_handle * h, tbs_dbid_t entry, tbs_dbid_t* task, tbs_dbid_t* user,
                  tbs_dbid_t* view),
                 (h, entry, task, user, view))
DB_DEFINE_BUILDS(void, db__work_next_entries,
                 (db_handle * h, tbs_dbid_t task, tbs_dbid_t user, tbs_dbid_t view,
                  db_cursor** cursor, int batch, tbs_dbid_t* out, int* count),
                 (h, task, user, view, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, jov_view_get_entry,
                 (db_handle * h, tbs_dbid_t view, db_jov_view_kind kind, tbs_dbid_t* entry),
                 (h, view, kind, entry))
DB_DEFINE_BUILDS(void, jov_view_entry_get_info,
                 (db_handle * h, tbs_dbid_t entry, tbs_dbid_t* view, tbs_dbid_t* task,
                  db_jov_view_kind* kind),
                 (h, entry, view, task, kind))
DB_DEFINE_BUILDS(void, jov_activity_next_view_entries,
                 (db_handle * h, tbs_dbid_t activity, db_cursor** cursor, int batch,
                  tbs_dbid_t* out, int* count),
                 (h, activity, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, jov_stream_next_view_entries,
                 (db_handle * h, tbs_dbid_t stream, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, stream, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, jov_view_get_all_entries,
                 (db_handle * h, db_cursor** cursor, int batch, tbs_dbid_t* out, int* count),
                 (h, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, jov_view_get_activity_entries,
                 (db_handle * h, db_cursor** cursor, int batch, tbs_dbid_t* out, int* count),
                 (h, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, jov_view_get_stream_entries,
                 (db_handle * h, db_cursor** cursor, int batch, tbs_dbid_t* out, int* count),
                 (h, cursor, batch, out, count))
