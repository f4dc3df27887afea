// Public calls on the jov view associations and the well-known type of an
// object.
#include <cstddef>

#include "base/frame/frame.h"
#include "db/db_ident.h"
#include "activities/view/view.h"
#include "objects/wkobj/wkobj.h"

// The listings hand out the module's pairs as the public ones.
static_assert(sizeof(qib_jov_view_assoc_t) == sizeof(db_view_assoc_t) &&
              offsetof(qib_jov_view_assoc_t, dbid1) == offsetof(db_view_assoc_t, view) &&
              offsetof(qib_jov_view_assoc_t, dbid2) == offsetof(db_view_assoc_t, target));

namespace {

// Shared body of the two setters. It runs `set` inside an update call frame and passes it the
// schema tag `s`, from which the caller's lambda picks the build of the record operation. Both
// view and target go to the frame as input dbids. The answer is DB_OK once `set` returns, so a
// failure has to leave through the frame.
template <class F>
int set_assoc(db_handle* h, const char* name, tbs_dbid_t view, tbs_dbid_t target, F&& set) {
    return db::call(h, db::update_call(name), {view, target}, [&](auto s) {
        set(s);
        return DB_OK;
    });
}

// Counterpart of set_assoc for reading. Just the view is an input dbid here, because target is the
// out pointer that the caller's lambda fills.
template <class F>
int get_assoc(db_handle* h, const char* name, tbs_dbid_t view, tbs_dbid_t* target, F&& get) {
    return db::call(h, db::read_call(name), {view}, [&](auto s) {
        // The lambda hands this same pointer to the record operation, so a null one is refused
        // before the read starts.
        if (target == nullptr) db::refuse(h);
        get(s);
        return DB_OK;
    });
}

// Shared body of the two listings. The scan frame turns the caller's token into a cursor for
// `next`, which reads one batch, so a long listing is spread over several calls. The dbid list is
// empty because the listing runs over all views and has no owner object.
template <class F>
int all_assocs(db_handle* h, const char* name, std::uint32_t* token, int batch,
               qib_jov_view_assoc_t* assocs, int* count, F&& next) {
    return db::scan_call(h, db::read_call(name), token, batch, count, {},
                         [&](auto s, db_cursor** c) {
                             if (assocs == nullptr) db::refuse(h);
                             // The cast depends on the static_assert at the top: equal size, dbid1
                             // in the place of view and dbid2 in the place of target. A change to
                             // either struct has to keep both matched.
                             next(s, c, reinterpret_cast<db_view_assoc_t*>(assocs));
                         });
}

}  // namespace

int db_jov_view_set_stream(db_handle* h, tbs_dbid_t view, tbs_dbid_t stream) {
    return set_assoc(h, "db_jov_view_set_stream", view, stream,
                     [&](auto s) { db__jov_view_set_stream<decltype(s)>(h, view, stream); });
}

// The same `stream` pointer is used twice: get_assoc tests it for null, and the lambda lets the
// record operation write through it.
int db_jov_view_get_stream(db_handle* h, tbs_dbid_t view, tbs_dbid_t* stream) {
    return get_assoc(h, "db_jov_view_get_stream", view, stream,
                     [&](auto s) { db__jov_view_get_stream<decltype(s)>(h, view, stream); });
}

// Removal needs no target, so it enters the frame directly instead of going through set_assoc,
// with the view as the sole input dbid.
int db_jov_view_remove_stream(db_handle* h, tbs_dbid_t view) {
    return db::call(h, db::update_call("db_jov_view_remove_stream"), {view}, [&](auto s) {
        db__jov_view_remove_stream<decltype(s)>(h, view);
        return DB_OK;
    });
}

int db_jov_view_set_activity(db_handle* h, tbs_dbid_t view, tbs_dbid_t activity) {
    return set_assoc(h, "db_jov_view_set_activity", view, activity,
                     [&](auto s) { db__jov_view_set_activity<decltype(s)>(h, view, activity); });
}

int db_jov_view_get_activity(db_handle* h, tbs_dbid_t view, tbs_dbid_t* activity) {
    return get_assoc(h, "db_jov_view_get_activity", view, activity,
                     [&](auto s) { db__jov_view_get_activity<decltype(s)>(h, view, activity); });
}

// Takes the view alone, like the stream removal: the caller need not know which activity is set.
int db_jov_view_remove_activity(db_handle* h, tbs_dbid_t view) {
    return db::call(h, db::update_call("db_jov_view_remove_activity"), {view}, [&](auto s) {
        db__jov_view_remove_activity<decltype(s)>(h, view);
        return DB_OK;
    });
}

// The lambda captures `batch` and `count` from this call, while the cursor and the converted
// record pointer come from all_assocs.
int db_jov_view_get_all_activity_assocs(db_handle* h, std::uint32_t* token, int batch,
                                        qib_jov_view_assoc_t* assocs, int* count) {
    return all_assocs(h, "db_jov_view_get_all_activity_assocs", token, batch, assocs, count,
                      [&](auto s, db_cursor** c, db_view_assoc_t* out) {
                          db__jov_view_get_all_activity_assocs<decltype(s)>(h, c, batch, out,
                                                                            count);
                      });
}

int db_jov_view_get_all_stream_assocs(db_handle* h, std::uint32_t* token, int batch,
                                      qib_jov_view_assoc_t* assocs, int* count) {
    return all_assocs(h, "db_jov_view_get_all_stream_assocs", token, batch, assocs, count,
                      [&](auto s, db_cursor** c, db_view_assoc_t* out) {
                          db__jov_view_get_all_stream_assocs<decltype(s)>(h, c, batch, out, count);
                      });
}

// The type comes back as a return value and is stored afterwards, so `*type` keeps its old content
// if the read leaves through the frame.
int db_obj_get_wkobj_type(db_handle* h, tbs_dbid_t object, qib_wkobj_t* type) {
    return db::call(h, db::read_call("db_obj_get_wkobj_type"), {object}, [&](auto s) {
        if (type == nullptr) db::refuse(h);
        *type = db__obj_get_real_qibobj_type<decltype(s)>(h, object);
        return DB_OK;
    });
}
