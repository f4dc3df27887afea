// Public calls on events: creation, reads and changes in the current and
// the legacy layout, and the scans that hand out long records.
#include <algorithm>
#include <vector>

#include "calls/common/element.h"
#include "calls/common/token_call.h"
#include "base/frame/frame.h"
#include "base/core/misc.h"
#include "db/db_meta.h"
#include "hlinks/event/event.h"
#include "objects/obj/obj.h"
#include "objects/version/version.h"

namespace {

// Picks the branch at compile time: the branch not taken is dropped for that Time, so a plain
// integer time need not have a tv_sec member. A time of {100, 7} and a plain 100 both give 100.
template <class Time>
std::int32_t seconds_of(const Time& t) {
    if constexpr (std::is_same_v<Time, tbs_timeval_t>)
        return t.tv_sec;
    else
        return t;
}

// Every field in order; the legacy layout drops the microseconds, the
// current one gets 0 microseconds from a legacy record.
template <class To, class From>
void convert(const From& in, To* out) {
    // Members are matched by name, so the two layouts may order them differently. A field added to
    // both layouts has to be added here too, or it keeps whatever value the target already had.
    out->area = in.area;
    out->kind = in.kind;
    if constexpr (std::is_same_v<decltype(out->time), tbs_timeval_t>)
        out->time = {seconds_of(in.time), 0};
    else
        out->time = seconds_of(in.time);
    // decltype of a plain member access gives the member's declared type, so the const on the
    // input does not defeat the comparison. This assignment has to follow the one above, which has
    // already set the microseconds to 0.
    if constexpr (std::is_same_v<decltype(in.time), tbs_timeval_t> &&
                  std::is_same_v<decltype(out->time), tbs_timeval_t>)
        out->time = in.time;
    out->user = in.user;
    out->group = in.group;
    out->fullname = in.fullname;
    out->host = in.host;
    out->comment = in.comment;
    out->rel_obj = in.rel_obj;
    out->op = in.op;
}

// The caller guarantees that both arrays hold at least n records; an n of zero or less writes
// nothing.
void to_legacy(const qib_event_long_info_t* in, int n, qib_event_legacy_long_info_t* out) {
    for (int i = 0; i < n; ++i) {
        const qib_event_long_info_t& c = in[i];
        // The braces fill the legacy record by position, so this list must keep the member order
        // of qib_event_legacy_long_info_t. Of the time just the seconds go over: {100, 250000}
        // becomes 100.
        out[i] = {c.event, c.order_key, c.kind,     c.time.tv_sec, c.obj, c.obj_oid,
                  c.mtype, c.elem,      c.elem_oid, c.rel_obj,     c.op};
    }
}

// One long record of the event; the object is looked up when either flag
// is set (its oid and metatype), the element only with elem_flag 1.
template <class S>
void fill_long(db_handle* h, tbs_dbid_t event, int obj_flag, int elem_flag,
               qib_event_long_info_t* out) {
    tbs_dbid_t echo = 0;
    // This read comes first because it supplies out->obj, which the object and element lookups
    // below start from.
    db__event_get_random_long_info<S>(h, event, &out->kind, &out->op, &out->time, &out->obj,
                                      &out->rel_obj, &echo);
    out->event = event;
    out->order_key = event;
    // Set before the early return, so a caller that asked for no element reads 0 here and not an
    // old value.
    out->elem = 0;
    // A flag counts as set just when it equals 1; a 2 acts like 0. On this return the object's oid
    // and metatype stay unwritten, and db_obj_next_long_events fills in the metatype itself
    // afterwards.
    if (obj_flag != 1 && elem_flag != 1) return;
    qib_mtype_t stored = 0;
    db__obj_get_obj<S>(h, out->obj, &out->obj_oid, &stored, nullptr, nullptr, nullptr);
    // The stored metatype is translated first, since both the caller and the element lookup below
    // work with the translated one.
    out->mtype = db__obj_compat_mtype_on_get(h, stored);
    if (elem_flag != 1) return;
    out->elem = db::element_of<S>(h, out->obj, out->mtype);
    // An element of 0 means none was found for the object; its oid is then left as it was.
    if (out->elem != 0) db__obj_dbid_to_oid<S>(h, out->elem, &out->elem_oid);
}

template <class S>
void fill_longs(db_handle* h, const tbs_dbid_t* events, int n, int obj_flag, int elem_flag,
                qib_event_long_info_t* out) {
    for (int i = 0; i < n; ++i) fill_long<S>(h, events[i], obj_flag, elem_flag, &out[i]);
}

// A token scan whose operation yields event dbids, turned into long
// records: op(schema tag, cursor, dbids) fills the dbids and *count.
template <class Op>
int long_scan(db_handle* h, const char* name, std::initializer_list<tbs_dbid_t> inputs,
              std::uint32_t* token, int batch, int obj_flag, int elem_flag,
              qib_event_long_info_t* out, int* count, Op&& op) {
    // The count pointer is shared by three parties: scan_call receives it, the operation stores
    // the number of dbids found in it, and the lambda reads it back to know how many records to
    // fill.
    return db::scan_call(
        h, db::read_call(name), token, batch, count, inputs, [&](auto s, db_cursor** c) {
            std::vector<tbs_dbid_t> found(static_cast<std::size_t>(batch));
            // The operation must run before the records are filled and may store at most batch
            // dbids, the size of the temporary array. Its count must match what it stored, as that
            // many entries are looked up next.
            op(s, c, found.data());
            fill_longs<decltype(s)>(h, found.data(), *count, obj_flag, elem_flag, out);
        });
}

// A current call run into a temporary array and converted into the
// caller's legacy one when it succeeded.
template <class F>
int as_legacy(int batch, qib_event_legacy_long_info_t* out, int* count, F&& current) {
    // At least one record is allocated, so a batch of 0 or less still gives a valid pointer and a
    // negative one is not turned into a huge unsigned size: -1 gives one record.
    std::vector<qib_event_long_info_t> tmp(static_cast<std::size_t>(std::max(batch, 1)));
    const int r = current(tmp.data());
    // The smaller of count and batch bounds the copy, so the caller's array is not written past
    // batch records. After a failed call the array stays untouched.
    if (r == DB_OK && count != nullptr) to_legacy(tmp.data(), std::min(*count, batch), out);
    return r;
}

// The event's object and element must exist (8 for a missing one; an
// event of no object is refused): the scans read them for every event they
// hand out.
template <class S>
void require_subjects(db_handle* h, tbs_dbid_t obj, tbs_dbid_t elem) {
    // The two arguments treat 0 differently: as an object it is refused, as an element it means
    // that there is none and the second lookup is skipped. Both dbids are looked up by the same
    // object key.
    if (obj == 0) db::refuse(h);
    db::eng e(h);
    e.find_dbid(S::object::dbid, obj);
    if (elem != 0) e.find_dbid(S::object::dbid, elem);
}

}  // namespace

int db_event_create(db_handle* h, tbs_dbid_t obj, tbs_dbid_t elem, const qib_event_info_t* info,
                    tbs_dbid_t* event) {
    return db::call(h, db::update_call("db_event_create"), {obj, elem}, [&](auto s) {
        if (info == nullptr) db::refuse(h);
        // Checked before the event is created, because the scans later look up the object and
        // element of the events they return.
        require_subjects<decltype(s)>(h, obj, elem);
        *event = db__event_create_event<decltype(s)>(h, info, obj, elem);
        return DB_OK;
    });
}

int db_event_legacy_create(db_handle* h, tbs_dbid_t obj, tbs_dbid_t elem,
                           const qib_event_legacy_info_t* info, tbs_dbid_t* event) {
    return db::call(h, db::update_call("db_event_legacy_create"), {obj, elem}, [&](auto s) {
        if (info == nullptr) db::refuse(h);
        require_subjects<decltype(s)>(h, obj, elem);
        // Starts out zeroed and is then filled from the legacy record, so both create calls go
        // through the same creation routine. A legacy time of 100 arrives there as {100, 0}.
        qib_event_info_t current{};
        convert(*info, &current);
        *event = db__event_create_event<decltype(s)>(h, &current, obj, elem);
        return DB_OK;
    });
}

int db_event_set_comment(db_handle* h, tbs_dbid_t event, const char* comment) {
    return db::call(h, db::update_call("db_event_set_comment"), {event}, [&](auto s) {
        db__event_update_comment<decltype(s)>(h, event, comment);
        return DB_OK;
    });
}

int db_event_set_info(db_handle* h, tbs_dbid_t event, tbs_dbid_t rel_obj, qib_op_t op) {
    return db::call(h, db::update_call("db_event_set_info"), {event, rel_obj}, [&](auto s) {
        db__event_update_info<decltype(s)>(h, event, rel_obj, op);
        return DB_OK;
    });
}

int db_event_delete(db_handle* h, tbs_dbid_t event) {
    return db::call(h, db::update_call("db_event_delete"), {event}, [&](auto s) {
        db__event_delete_event<decltype(s)>(h, event);
        return DB_OK;
    });
}

int db_events_delete(db_handle* h, const tbs_dbid_t* events, int n) {
    // The input list is empty because the dbids come in an array; the loop checks them itself.
    return db::call(h, db::update_call("db_events_delete"), {}, [&](auto s) {
        for (int i = 0; i < db::list_count(n); ++i) {
            // Check and delete alternate, so a bad third dbid is met after the first two deletes
            // have already run within this update call.
            db__err_input_dbids({events[i]});
            db__event_delete_event<decltype(s)>(h, events[i]);
        }
        return DB_OK;
    });
}

int db_event_get_info(db_handle* h, tbs_dbid_t event, qib_event_info_t* info) {
    return db::call(h, db::read_call("db_event_get_info"), {event}, [&](auto s) {
        tbs_dbid_t echo = 0;
        db__event_get_event_info<decltype(s)>(h, event, info, &echo);
        // Overwrites whatever area the read delivered, so it has to come after the read.
        info->area = STG_AREA_NULL;
        return DB_OK;
    });
}

int db_event_legacy_get_info(db_handle* h, tbs_dbid_t event, qib_event_legacy_info_t* info) {
    return db::call(h, db::read_call("db_event_legacy_get_info"), {event}, [&](auto s) {
        qib_event_info_t current{};
        tbs_dbid_t echo = 0;
        db__event_get_event_info<decltype(s)>(h, event, &current, &echo);
        // The area is cleared in the temporary record before the conversion; clearing it
        // afterwards would not reach the caller's legacy record.
        current.area = STG_AREA_NULL;
        convert(current, info);
        return DB_OK;
    });
}

int db_event_free(db_handle* h, qib_event_info_t* info) {
    return db::call(h, db::plain_call("db_event_free"), {}, [&](auto s) {
        db__event_free_event_info<decltype(s)>(h, info);
        return DB_OK;
    });
}

int db_event_legacy_free(db_handle* h, qib_event_legacy_info_t* info) {
    return db::call(h, db::plain_call("db_event_legacy_free"), {}, [&](auto s) {
        db__event_legacy_free_event_info<decltype(s)>(h, info);
        return DB_OK;
    });
}

int db_event_get_obj(db_handle* h, tbs_dbid_t event, tbs_dbid_t* obj, tbs_dbid_t* elem) {
    return db::call(h, db::read_call("db_event_get_obj"), {event}, [&](auto s) {
        db__event_get_event_obj<decltype(s)>(h, event, obj, elem);
        return DB_OK;
    });
}

int db_obj_next_events(db_handle* h, tbs_dbid_t obj, int newest_first, std::uint32_t* token,
                       int batch, tbs_dbid_t* events, int* count) {
    // The dbids go straight into the caller's array, which needs room for batch entries; no long
    // records are built here.
    return db::scan_call(h, db::read_call("db_obj_next_events"), token, batch, count, {obj},
                         [&](auto s, db_cursor** c) {
                             db__event_next_obj_events<decltype(s)>(h, obj, newest_first, c, batch,
                                                                    events, count);
                         });
}

int db_next_events(db_handle* h, int backward, tbs_dbid_t start, int batch,
                   qib_event_long_info_t* events, int* count) {
    *count = 0;
    // Unlike the token scans, this call keeps no cursor between calls: the start dbid and the
    // direction carry the position.
    return db::call(h, db::read_call("db_next_events"), {}, [&](auto s) {
        using S = decltype(s);
        // Returns before the array is sized, since a negative batch would become a huge size. The
        // caller gets DB_OK and the count of 0 set above.
        if (batch < 1) return DB_OK;
        std::vector<tbs_dbid_t> found(static_cast<std::size_t>(batch));
        // The number found is kept in a local until the records are filled, so the caller's count
        // stays 0 up to that point.
        int n = 0;
        db__event_next_events<S>(h, backward, start, batch, found.data(), &n);
        fill_longs<S>(h, found.data(), n, 1, 1, events);
        *count = n;
        return DB_OK;
    });
}

int db_next_events_legacy(db_handle* h, int backward, tbs_dbid_t start, int batch,
                          qib_event_legacy_long_info_t* events, int* count) {
    // The inner call writes the count through the same pointer that as_legacy then reads to decide
    // how many records to convert.
    return as_legacy(batch, events, count, [&](qib_event_long_info_t* tmp) {
        return db_next_events(h, backward, start, batch, tmp, count);
    });
}

int db_next_lh_events(db_handle* h, std::uint32_t* token, int batch, qib_event_long_info_t* events,
                      int* count) {
    return long_scan(h, "db_next_lh_events", {}, token, batch, 1, 1, events, count,
                     [&](auto s, db_cursor** c, tbs_dbid_t* found) {
                         // Uses the scan of db_elem_next_events_ext with 0 for the element and for
                         // both bounds.
                         db__event_scan_events_ext<decltype(s)>(h, 0, c, 0, 0, batch, found, count);
                     });
}

int db_next_lh_events_legacy(db_handle* h, std::uint32_t* token, int batch,
                             qib_event_legacy_long_info_t* events, int* count) {
    return as_legacy(batch, events, count, [&](qib_event_long_info_t* tmp) {
        return db_next_lh_events(h, token, batch, tmp, count);
    });
}

int db_next_lh_events_visible(db_handle* h, std::uint32_t* token, int batch,
                              const credutl_sid_credentials_t* creds, int obj_mask, int elem_mask,
                              qib_event_long_info_t* events, int* count) {
    return long_scan(h, "db_next_lh_events_visible", {}, token, batch, 1, 1, events, count,
                     [&](auto s, db_cursor** c, tbs_dbid_t* found) {
                         // Before the scan moves: the filter needs them for
                         // the events of policies and role maps at any level.
                         if (creds == nullptr) db::refuse(h);
                         db::require_sid_credentials(h, creds);
                         // The filtered scan is a pair of ordinary functions and not a template on
                         // the schema, so the choice is made here at compile time: schema 80 has
                         // its own, other schemas take the 54 one.
                         if constexpr (decltype(s)::schema == 80)
                             db__event_scan_events_visible_80(h, 0, c, batch, creds, obj_mask,
                                                              elem_mask, found, count);
                         else
                             db__event_scan_events_visible_54(h, 0, c, batch, creds, obj_mask,
                                                              elem_mask, found, count);
                     });
}

int db_elem_next_events_ext(db_handle* h, tbs_dbid_t elem, std::uint32_t* token,
                            std::uint32_t start, std::uint32_t stop, int batch, int elem_flag,
                            qib_event_long_info_t* events, int* count) {
    // The object flag is fixed at 1, so object oid and metatype are looked up even when elem_flag
    // is 0; elem_flag decides just about the element fields.
    return long_scan(h, "db_elem_next_events_ext", {elem}, token, batch, 1, elem_flag, events,
                     count, [&](auto s, db_cursor** c, tbs_dbid_t* found) {
                         db__event_scan_events_ext<decltype(s)>(h, elem, c, start, stop, batch,
                                                                found, count);
                     });
}

int db_elem_next_events(db_handle* h, tbs_dbid_t elem, std::uint32_t* token, int batch,
                        qib_event_long_info_t* events, int* count) {
    return db_elem_next_events_ext(h, elem, token, 0, 0, batch, 1, events, count);
}

int db_elem_next_events_legacy(db_handle* h, tbs_dbid_t elem, std::uint32_t* token, int batch,
                               qib_event_legacy_long_info_t* events, int* count) {
    return as_legacy(batch, events, count, [&](qib_event_long_info_t* tmp) {
        return db_elem_next_events(h, elem, token, batch, tmp, count);
    });
}

int db_obj_next_long_events(db_handle* h, tbs_dbid_t obj, qib_mtype_t mtype, std::uint32_t* token,
                            std::uint32_t start, std::uint32_t stop, int batch, int elem_flag,
                            qib_event_long_info_t* events, int* count) {
    // For an element metatype, obj is itself the element's dbid. Returning here also skips the
    // overwriting at the end, so the records keep the objects their events belong to.
    if (mtype == QIB_MTYPE_DIR_ELEM || mtype == QIB_MTYPE_FILE_ELEM)
        return db_elem_next_events_ext(h, obj, token, start, stop, batch, elem_flag, events, count);
    const bool versioned = mtype == QIB_MTYPE_DIR_VERSION || mtype == QIB_MTYPE_DO_VERSION ||
                           mtype == QIB_MTYPE_VERSION || mtype == QIB_MTYPE_BRANCH;
    // Elements are looked up just for versions and branches. For another metatype an elem_flag of
    // 1 becomes 0, and the records come back with elem 0.
    const int flag = versioned ? elem_flag : 0;
    // The object flag is 0 because the caller already named the object and its metatype. With flag
    // also not 1, fill_long makes no object lookup for the events.
    const int r = long_scan(h, "db_obj_next_long_events", {}, token, batch, 0, flag, events, count,
                            [&](auto s, db_cursor** c, tbs_dbid_t* found) {
                                db__event_next_obj_events_ext<decltype(s)>(
                                    h, obj, 1, c, start, stop, batch, found, count);
                            });
    // Without the lookup the metatype was not filled in, so it is taken from the arguments. With
    // flag 1 fill_long has set it already. The count is read after success alone.
    if (r == DB_OK && flag != 1) {
        for (int i = 0; i < *count; ++i) {
            events[i].obj = obj;
            events[i].mtype = mtype;
        }
    }
    return r;
}

int db_obj_next_long_events_legacy(db_handle* h, tbs_dbid_t obj, qib_mtype_t mtype,
                                   std::uint32_t* token, std::uint32_t start, std::uint32_t stop,
                                   int batch, int elem_flag, qib_event_legacy_long_info_t* events,
                                   int* count) {
    // The object and metatype are put into the temporary records by the inner call, before the
    // conversion, so the legacy records carry them too.
    return as_legacy(batch, events, count, [&](qib_event_long_info_t* tmp) {
        return db_obj_next_long_events(h, obj, mtype, token, start, stop, batch, elem_flag, tmp,
                                       count);
    });
}
