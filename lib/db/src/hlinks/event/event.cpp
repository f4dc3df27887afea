// Events: the event record (schema-80 record 32, schema-54 record 14), its
// creation, reads, changes, deletion and scans.
#include "hlinks/event/event.h"

#include <cstring>
#include <string>
#include <string_view>

#include "base/core/dbid_list.h"
#include "base/frame/module.h"
#include "ks/imsg.h"
#include "objects/obj/obj.h"
#include "objects/obj/obj_steps.h"
#include "objects/objlist/objlist.h"
#include "objects/version/version.h"

namespace {

// Layout of the schema-80 event record (56 bytes):
//   0  uint32  event dbid (unique key)
//   4  uint32  object
//   8  uint32  element, 0 none
//  12  uint32  extra object, 0 none
//  16  uint32  seconds
//  20  uint32  microseconds
//  24  uint32  event kind
//  28  uint32  operation kind
//  32  strid   shared string: user, NUL, group, NUL, full name, NUL
//  40  strid   host, 0 none
//  48  strid   comment, 0 none
// keys (-sec, -usec, -dbid); (elem, -sec, -usec, -dbid), stored while the
// element is not 0; (object, -sec, -usec, -dbid).
// Schema 54 (record 14, 56 bytes) has no microseconds: the kind follows the
// seconds at 20, the strings stay at 32, 40, 48; its keys lack the
// microseconds.
template <class S>
using event_rec = typename S::event::record;

// Largest positive signed 32-bit value. As a time component it sorts ahead of the real events in
// the newest-first keys; as a dbid it starts the backward walk of db__event_next_events from the
// top.
constexpr std::uint32_t far = 0x7fffffffu;
// Both cursor scans create their cursors with this tag and keep an event_walk in them, so the two
// uses must stay in step.
constexpr std::uint32_t scan_tag = 32;

// A position in a time key: time and event dbid.
struct event_pos {
    std::uint32_t sec;
    std::uint32_t usec;  // 0 in schema 54
    std::uint32_t dbid;
};

// Scan state of the cursor scans: the object or element scanned (0: the
// whole qib), the direction and the position of the last event taken.
struct event_walk {
    // Fixed when the cursor is created: later batches take the subject from here and ignore the
    // one the caller passes again.
    tbs_dbid_t subject;
    std::int32_t newest_first;
    // Moves with each event taken, so the next batch resumes behind it even in a later call.
    event_pos at;
};

// Reads the record by its unique dbid key. The deletion and the comment change rely on a second
// effect: the record read is then the engine's current one. The location is a default argument, so
// it is evaluated at the call and not inside this helper.
template <class S>
event_rec<S> read_event(db::eng& e, tbs_dbid_t event, db::srcloc at = db::srcloc::current()) {
    return db::read_record<event_rec<S>>(e, S::event::dbid, event, at);
}

// The choice is made at compile time because the schema-54 record has no usec member; an ordinary
// if would not compile for it.
template <class S>
std::uint32_t usec_of(const event_rec<S>& r) {
    if constexpr (S::schema == 80)
        return r.usec;
    else
        return 0;
}

// ---- Key values ------------------------------------------------------------------------------

// The value of a key that leads with an object or element dbid, or of the
// whole-qib time key (subject unused), at a position.
template <class S, class V>
V key_at(tbs_dbid_t subject, const event_pos& p) {
    // Zeroed first, so a component that the key type has but nobody sets below is 0.
    V v{};
    // The members of the key type decide where the subject goes. For object 7 at the newest edge
    // the result is {7, far, far, far}; the whole-qib key has neither member and drops the
    // subject.
    if constexpr (requires { v.object; })
        v.object = subject;
    else if constexpr (requires { v.elem; })
        v.elem = subject;
    // The components go in as plain values although the keys order by their negatives; pos_of and
    // the bound checks read them back just as plain.
    v.sec = p.sec;
    if constexpr (S::schema == 80) v.usec = p.usec;
    v.dbid = p.dbid;
    return v;
}

// The inverse of key_at without the subject: turns a key value just read into the position stored
// in the cursor.
template <class S, class V>
event_pos pos_of(const V& v) {
    if constexpr (S::schema == 80)
        return {v.sec, v.usec, v.dbid};
    else
        return {v.sec, 0, v.dbid};
}

// For the whole-qib key this yields 0, which equals the subject of such a scan, so the test in
// walk_key that ends a scan at a foreign subject passes for each entry there.
template <class V>
tbs_dbid_t subject_of(const V& v) {
    if constexpr (requires { v.object; })
        return v.object;
    else if constexpr (requires { v.elem; })
        return v.elem;
    else
        return 0;
}

// One batch of a time-key walk: from the cursor's position, forward
// (newest first) or backward, while the entries belong to the subject and
// `go_on(seconds)` holds.  A short batch closes the cursor.
template <class S, class V, class GoOn>
void walk_key(db_handle* h, long key, db_cursor** cursor, int n, tbs_dbid_t* out, int* count,
              GoOn&& go_on) {
    // A reference into the cursor, not a copy: assigning w.at below is what saves the progress
    // between calls. It must not be used once the cursor is closed.
    event_walk& w = db_cursor_state<event_walk>(*cursor);
    const bool forward = w.newest_first != 0;
    db::eng e(h);
    // Built once, from the last event taken or from the edge set at creation; the loop then moves
    // the engine's own key position, not this value.
    const V start = key_at<S, V>(w.subject, w.at);
    *count = 0;
    // One batch is one group of engine calls.
    e.grouped([&] {
        e.keyfind(key, &start);  // a miss is normal: the start, or a deleted event
        while (*count < n) {
            // Steps before it reads, so the entry at the start position is not returned. That is
            // what keeps the last event of one batch from coming back as the first of the next.
            if (!(forward ? e.keynext(key) : e.keyprev(key))) break;
            V v{};
            e.keyread(&v);
            // An entry of another subject or past the bound is left out of both the output and the
            // saved position. The count then stays below n, and the cursor is closed below.
            if (subject_of(v) != w.subject || !go_on(v.sec)) break;
            out[(*count)++] = v.dbid;
            w.at = pos_of<S>(v);
        }
    });
    // A batch size of 0 or less takes nothing and leaves the cursor open at its old position.
    if (n <= 0) return;
    // An exactly full batch keeps the cursor open even if nothing follows. With 8 events and n = 8
    // the first call returns 8, and the second returns 0 and closes, so callers must accept an
    // empty last batch.
    if (*count < n) db__cursor_close(h, cursor);
}

// Shared by the plain and the bounded object scans and by the deletion of an object's events. The
// object, direction and start count just for the call that creates the cursor; the bound is taken
// anew from each call.
template <class S>
void object_scan(db_handle* h, tbs_dbid_t obj, int newest_first, db_cursor** cursor,
                 std::uint32_t start, std::uint32_t bound, int n, tbs_dbid_t* out, int* count) {
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, scan_tag);
        // Newest first starts ahead of the object's events and walks forward; oldest first starts
        // behind them and walks backward.
        const std::uint32_t edge = newest_first != 0 ? far : 0;
        event_walk w{obj, newest_first != 0 ? 1 : 0, {edge, edge, edge}};
        // Replaces the seconds alone and leaves the edge in the other components, so the start
        // second is included either way. With start 500, newest first begins at (500, far, far)
        // and oldest first at (500, 0, 0), just outside the events of second 500 on the side the
        // walk comes from.
        if (start != 0) w.at.sec = start;
        db_cursor_state<event_walk>(*cursor) = w;
    }
    // The direction comes from the cursor, so the bound test agrees with the way walk_key moves
    // even if a later call passes another newest_first.
    const bool newest = db_cursor_state<event_walk>(*cursor).newest_first != 0;
    walk_key<S, typename S::event::object_time_key_value>(
        h, S::event::object_time_key, cursor, n, out, count, [&](std::uint32_t sec) {
            // The bound itself is excluded. With bound 300, newest first still takes second 301
            // and stops at 300, while oldest first takes 299 and stops at 300.
            if (bound == 0) return true;
            return newest ? sec > bound : sec < bound;
        });
}

// The element and whole-qib scan, newest first throughout. The element and the start count just
// for the call that creates the cursor.
template <class S>
void time_scan(db_handle* h, tbs_dbid_t elem, db_cursor** cursor, std::uint32_t start,
               std::uint32_t bound, int n, tbs_dbid_t* out, int* count) {
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, scan_tag);
        // The whole of the start second is in: its events with microseconds
        // lie ahead of (sec, 0) in the newest-first order.
        db_cursor_state<event_walk>(*cursor) = {elem, 1, {start != 0 ? start : far, far, far}};
    }
    // Newest first the seconds fall, so the first entry at or below the bound ends the scan.
    auto go_on = [&](std::uint32_t sec) { return bound == 0 || sec > bound; };
    // Tests the cursor's subject, not the elem argument, so a scan stays on the key it began with.
    // Subject 0 needs the whole-qib key, since events without an element have no entry in the
    // element key.
    if (db_cursor_state<event_walk>(*cursor).subject != 0)
        walk_key<S, typename S::event::elem_time_key_value>(h, S::event::elem_time_key, cursor, n,
                                                            out, count, go_on);
    else
        walk_key<S, typename S::event::time_key_value>(h, S::event::time_key, cursor, n, out, count,
                                                       go_on);
}

// A case-sensitive match anywhere in the name, so one name can contain several of the words
// tested.
bool client_says(const db_handle* h, std::string_view word) {
    return h->client_name.find(word) != std::string::npos;
}

// A template because the current and the legacy info are different types with the same string
// members.
template <class Info>
void free_strings(Info* info) {
    db__str_free_str_80(&info->user);  // user, group and full name share one buffer
    // These two point into the buffer released through user. They are cleared, not freed: freeing
    // them would release the middle of a block already gone.
    info->group = nullptr;
    info->fullname = nullptr;
    db__str_free_str_80(&info->host);
    db__str_free_str_80(&info->comment);
}

}  // namespace

// ---- Creation and reads ---------------------------------------------------------------------------

template <class S>
tbs_dbid_t db__event_create_event(db_handle* h, const qib_event_info_t* info, tbs_dbid_t obj,
                                  tbs_dbid_t elem) {
    // User, group and full name are packed into one string, each with its own NUL even when null.
    // User "u1", no group and full name "U One" give u1, NUL, NUL, U One, NUL: 10 bytes.
    // db__event_get_event_info depends on finding exactly these three parts.
    std::string names;
    for (const char* part : {info->user, info->group, info->fullname}) {
        if (part != nullptr) names += part;
        names.push_back('\0');
    }
    const tbs_dbid_t dbid = db__misc_gen_dbid<S>(h);
    db::eng e(h);
    // Compares the new dbid with the largest one stored; with no event yet there is nothing to
    // compare. The dbid scans and the order among events of equal time rest on this growth.
    if (e.keylast(S::event::dbid)) {
        tbs_dbid_t last = 0;
        e.keyread(&last);
        if (last >= dbid) DB_INTERNAL_ERROR();  // event dbids must grow
    }
    // Zeroed first, so fields not assigned below are 0 in the stored record.
    event_rec<S> rec{};
    rec.dbid = dbid;
    rec.object = obj;
    rec.elem = elem;
    rec.extra = info->rel_obj;
    rec.sec = static_cast<std::uint32_t>(info->time.tv_sec);
    if constexpr (S::schema == 80) rec.usec = static_cast<std::uint32_t>(info->time.tv_usec);
    rec.kind = static_cast<std::uint32_t>(info->kind);
    rec.op_kind = static_cast<std::uint32_t>(info->op);
    // The size is passed explicitly because the data contains NULs; a length taken by strlen would
    // end after the user. The strings are stored before the record, which needs their ids.
    rec.names = db__str_store_str<S>(h, names.data(), static_cast<int>(names.size()));
    rec.host = db__str_store_ascii_str<S>(h, info->host);
    rec.comment = db__str_store_ascii_str<S>(h, info->comment);
    e.fillnew(S::event::rec, &rec);
    // The element key is entered by hand and just for events that have an element. Without this
    // step the event would be missing from its element's scan.
    if (elem != 0) e.keystore(S::event::elem_time_key);
    return dbid;
}

template <class S>
void db__event_get_event_info(db_handle* h, tbs_dbid_t event, qib_event_info_t* info,
                              tbs_dbid_t* echo) {
    db::eng e(h);
    const event_rec<S> rec = read_event<S>(e, event);
    *info = {};
    // Set after the info is cleared and before any string is read, like the other plain fields;
    // the string pointers stay null until the end.
    info->area = STG_AREA_NULL;
    info->kind = static_cast<qib_evkind_t>(rec.kind);
    info->time = {static_cast<std::int32_t>(rec.sec), static_cast<std::int32_t>(usec_of<S>(rec))};
    info->rel_obj = rec.extra;
    info->op = static_cast<qib_op_t>(rec.op_kind);
    // Held until every string is read: a failure part way frees them.
    db_str_buf names, host, comment;
    int length = 0;
    db__str_get_str<S>(h, rec.names, &names.p, &length);
    // Three NUL-terminated parts that fill the string exactly.
    int used = 0;
    // Cuts the packed string without copying. With the 10 bytes of u1, empty, U One the parts
    // begin at 0, 3 and 4, and used ends at 10.
    const char* parts[3] = {};
    for (const char*& p : parts) {
        // Stops at the end of the string and leaves the remaining parts null, which the check
        // below turns into an error.
        if (used >= length) break;
        p = names.p + used;
        used += static_cast<int>(std::strlen(p)) + 1;
    }
    // Fewer than three parts, or bytes left over after the third, means the record was not written
    // by db__event_create_event's layout.
    if (parts[2] == nullptr || used != length) DB_INTERNAL_ERROR();
    db__str_get_ascii_str<S>(h, rec.host, &host.p);
    db__str_get_ascii_str<S>(h, rec.comment, &comment.p);
    // Ownership passes to the info only after the last read, so the caller gets all three buffers
    // or none. From here the user pointer owns the block that group and full name point into,
    // which is why free_strings releases it through user.
    info->user = names.release();
    info->group = const_cast<char*>(parts[1]);
    info->fullname = const_cast<char*>(parts[2]);
    info->host = host.release();
    info->comment = comment.release();
    *echo = event;
}

template <class S>
void db__event_free_event_info(db_handle* /*h*/, qib_event_info_t* info) {
    free_strings(info);
}

// The handle is unused here as in the function above; both exist to give each info type its own
// entry point to free_strings.
template <class S>
void db__event_legacy_free_event_info(db_handle* /*h*/, qib_event_legacy_info_t* info) {
    free_strings(info);
}

// Reads just the fixed fields of the record. No string is fetched, so the caller has nothing to
// release; in schema 54 the microseconds come back as 0.
template <class S>
void db__event_get_random_long_info(db_handle* h, tbs_dbid_t event, qib_evkind_t* kind,
                                    qib_op_t* op, tbs_timeval_t* time, tbs_dbid_t* obj,
                                    tbs_dbid_t* extra, tbs_dbid_t* echo) {
    db::eng e(h);
    const event_rec<S> rec = read_event<S>(e, event);
    *kind = static_cast<qib_evkind_t>(rec.kind);
    *op = static_cast<qib_op_t>(rec.op_kind);
    *time = {static_cast<std::int32_t>(rec.sec), static_cast<std::int32_t>(usec_of<S>(rec))};
    *obj = rec.object;
    *extra = rec.extra;
    *echo = event;
}

// An element of 0 means the event has none.
template <class S>
void db__event_get_event_obj(db_handle* h, tbs_dbid_t event, tbs_dbid_t* obj, tbs_dbid_t* elem) {
    db::eng e(h);
    const event_rec<S> rec = read_event<S>(e, event);
    *obj = rec.object;
    *elem = rec.elem;
}

// ---- Changes -----------------------------------------------------------------------------------------

template <class S>
void db__event_update_comment(db_handle* h, tbs_dbid_t event, const char* comment) {
    db::eng e(h);
    // The object is needed first, because its type decides whether the mod-master check applies;
    // comments on other kinds of object go straight to the change.
    const tbs_dbid_t obj = read_event<S>(e, event).object;
    switch (db__obj_get_obj_mtype<S>(h, obj)) {
    case QIB_MTYPE_VERSION:
    case QIB_MTYPE_DIR_VERSION:
    case QIB_MTYPE_DO_VERSION:
        // A client may call itself "...sync..."; only a verified privileged
        // caller of this transaction is waived through.
        if (db__ver_check_mod_master<S>(h, obj) == 1 && client_says(h, "-replace") &&
            !(client_says(h, "sync") && h->privileged_caller != 0)) {
            // Reached when the lock test answers 1, the name contains "-replace" and the waiver
            // fails. A name like "x-sync-replace" passes with privileged_caller set and is refused
            // without it; a plain "x-replace" is refused either way.
            imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_MODMASTER_LOCKED,
                       h->client_name.c_str());
            // The message says the transaction is aborted: the call answers
            // 12 after the frame aborted it, the comment unchanged.
            db::refuse_change(DB_REFUSED, true);
        }
        break;
    default: break;
    }
    // Stored before the record is touched, so the record never refers to a string that does not
    // exist yet.
    const db_strid_t fresh = db__str_store_ascii_str<S>(h, comment);
    // Read a second time because crwrite changes the current record, and the calls in between may
    // have moved the engine elsewhere.
    event_rec<S> rec = read_event<S>(e, event);
    const db_strid_t old = rec.comment;
    rec.comment = fresh;
    e.crwrite(S::event::comment, &rec.comment);
    // The old string goes last, once the record no longer refers to it. Its id had to be saved
    // before rec.comment was overwritten.
    db__str_delete_str<S>(h, old);
}

// Overwrites two fields in place. Neither is part of a time key, so no key entry has to move.
template <class S>
void db__event_update_info(db_handle* h, tbs_dbid_t event, tbs_dbid_t extra, qib_op_t op) {
    db::eng e(h);
    e.find_dbid(S::event::dbid, event);
    // Copied into 32-bit words because crwrite is given the address of a value in the record's
    // field format.
    const std::uint32_t extra_word = extra;
    const auto op_word = static_cast<std::uint32_t>(op);
    e.crwrite(S::event::extra, &extra_word);
    e.crwrite(S::event::op_kind, &op_word);
}

template <class S>
void db__event_delete_event(db_handle* h, tbs_dbid_t event) {
    db::eng e(h);
    // The copy outlives the record: it holds the string ids that are still needed after the
    // deletion.
    const event_rec<S> rec = read_event<S>(e, event);
    // Deletes the current record, the one just read, so no other engine call may come between the
    // two.
    e.disdel();
    db__str_delete_str<S>(h, rec.names);
    db__str_delete_str<S>(h, rec.host);
    db__str_delete_str<S>(h, rec.comment);
}

template <class S>
void db__event_delete_obj(db_handle* h, tbs_dbid_t obj) {
    // Collected first: deleting moves the key the scan walks.
    db_dbid_list* list = db__dbid_list_create_list();
    // Releases the list on each way out, including a failure in the middle of the deletions.
    struct list_guard {
        db_dbid_list** l;
        ~list_guard() { db__dbid_list_free_list(l); }
    } guard{&list};
    {
        // The inner block ends the cursor's life before the first event is deleted.
        db_scoped_cursor walk(h);
        // walk_key closes the cursor on a short batch, and that ends the loop. With batches of 8,
        // 20 events come as 8, 8 and 4, and 16 as 8, 8 and 0.
        do {
            tbs_dbid_t batch[DB_EVENT_DELETE_BATCH];
            int got = 0;
            object_scan<S>(h, obj, 1, &walk.c, 0, 0, DB_EVENT_DELETE_BATCH, batch, &got);
            for (int i = 0; i < got; ++i) db__dbid_list_add_dbid(list, batch[i]);
        } while (walk.c != nullptr);
    }
    db_dbid_list* pos = nullptr;
    // A null position starts at the head of the list, and dbid 0 marks its end.
    for (tbs_dbid_t ev = db__dbid_list_next_dbid(list, &pos); ev != 0;
         ev = db__dbid_list_next_dbid(list, &pos))
        db__event_delete_event<S>(h, ev);
}

// ---- Scans ---------------------------------------------------------------------------------------------

template <class S>
void db__event_next_events(db_handle* h, int backward, tbs_dbid_t last, int n, tbs_dbid_t* out,
                           int* count) {
    db::eng e(h);
    // Without a last dbid the walk starts outside the range of dbids: above it going backward, at
    // 0 going forward.
    const tbs_dbid_t from = last != 0 ? last : (backward != 0 ? far : 0);
    e.keyfind(S::event::dbid, &from);
    *count = 0;
    // Steps off the found position before reading, so the last dbid is not repeated. With events
    // 3, 5 and 9 and last 5, forward yields 9 and backward 3. No cursor exists; a count below n
    // tells the caller that the events ran out.
    while (*count < n) {
        if (!(backward != 0 ? e.keyprev(S::event::dbid) : e.keynext(S::event::dbid))) break;
        e.keyread(&out[(*count)++]);
    }
}

template <class S>
void db__event_next_obj_events(db_handle* h, tbs_dbid_t obj, int newest_first, db_cursor** cursor,
                               int n, tbs_dbid_t* out, int* count) {
    object_scan<S>(h, obj, newest_first, cursor, 0, 0, n, out, count);
}

template <class S>
void db__event_next_obj_events_ext(db_handle* h, tbs_dbid_t obj, int newest_first,
                                   db_cursor** cursor, std::uint32_t start, std::uint32_t bound,
                                   int n, tbs_dbid_t* out, int* count) {
    object_scan<S>(h, obj, newest_first, cursor, start, bound, n, out, count);
}

template <class S>
void db__event_scan_events_ext(db_handle* h, tbs_dbid_t elem, db_cursor** cursor,
                               std::uint32_t start, std::uint32_t bound, int n, tbs_dbid_t* out,
                               int* count) {
    time_scan<S>(h, elem, cursor, start, bound, n, out, count);
}

template <class S>
void db__event_scan_events(db_handle* h, tbs_dbid_t elem, db_cursor** cursor, int n,
                           tbs_dbid_t* out, int* count) {
    time_scan<S>(h, elem, cursor, 0, 0, n, out, count);
}

void db__event_scan_events_visible_80(db_handle* h, tbs_dbid_t elem, db_cursor** cursor, int n,
                                      const credutl_sid_credentials_t* creds, int op_obj,
                                      int op_elem, tbs_dbid_t* out, int* count) {
    using S = db::schema80;
    // This call may close the cursor, and the filter runs afterwards. A batch can thus come back
    // short or empty with the cursor still open, so the caller must go on until the cursor is null
    // and not judge by the count.
    time_scan<S>(h, elem, cursor, 0, 0, n, out, count);
    // Policies and role maps are governed by their ACLs at every enforcement
    // level; elements and the qib object only while the qib enforces ACLs.
    const bool enforced = db::ext::qib_acl_enforced(h, 2) != 0;
    // The verdict starts at 0, so access is denied unless the permission check sets it.
    auto allowed = [&](tbs_dbid_t obj, int op) {
        int verdict = 0;
        db::ext::obj_check_permission(h, obj, 0, creds, op, &verdict);
        return verdict != 0;
    };
    int kept = 0;
    // Compacts the batch in place: kept never passes i, so no unread entry is overwritten. If 38
    // is denied in 40, 38, 35, the result is 40, 35 with a count of 2.
    for (int i = 0; i < *count; ++i) {
        db::eng e(h);
        const event_rec<S> rec = read_event<S>(e, out[i]);
        // Kept unless a rule below says otherwise; an event without an element on any other type
        // of object stays visible.
        bool keep = true;
        if (rec.elem != 0) {
            // An event with an element is judged by that element alone, and the permission check
            // is skipped when ACLs are not enforced.
            keep = !enforced || allowed(rec.elem, op_elem);
        } else {
            switch (db__obj_get_obj_mtype<S>(h, rec.object)) {
            case QIB_MTYPE_QIB: keep = !enforced || allowed(rec.object, op_obj); break;
            case QIB_MTYPE_POLICY:
            case QIB_MTYPE_ROLEMAP: keep = allowed(rec.object, op_obj); break;
            default: break;
            }
        }
        if (keep) out[kept++] = out[i];
    }
    *count = kept;
}
DB_DEFINE_REFUSED_54(void, db__event_scan_events_visible,
                     (db_handle * h, tbs_dbid_t, db_cursor**, int, const credutl_sid_credentials_t*,
                      int, int, tbs_dbid_t*, int*))

DB_DEFINE_BUILDS(tbs_dbid_t, db__event_create_event,
                 (db_handle * h, const qib_event_info_t* info, tbs_dbid_t obj, tbs_dbid_t elem),
                 (h, info, obj, elem))
DB_DEFINE_BUILDS(void, db__event_get_event_info,
                 (db_handle * h, tbs_dbid_t event, qib_event_info_t* info, tbs_dbid_t* echo),
                 (h, event, info, echo))
DB_DEFINE_BUILDS(void, db__event_free_event_info, (db_handle * h, qib_event_info_t* info),
                 (h, info))
DB_DEFINE_BUILDS(void, db__event_legacy_free_event_info,
                 (db_handle * h, qib_event_legacy_info_t* info), (h, info))
DB_DEFINE_BUILDS(void, db__event_get_random_long_info,
                 (db_handle * h, tbs_dbid_t event, qib_evkind_t* kind, qib_op_t* op,
                  tbs_timeval_t* time, tbs_dbid_t* obj, tbs_dbid_t* extra, tbs_dbid_t* echo),
                 (h, event, kind, op, time, obj, extra, echo))
DB_DEFINE_BUILDS(void, db__event_get_event_obj,
                 (db_handle * h, tbs_dbid_t event, tbs_dbid_t* obj, tbs_dbid_t* elem),
                 (h, event, obj, elem))
DB_DEFINE_BUILDS(void, db__event_update_comment,
                 (db_handle * h, tbs_dbid_t event, const char* comment), (h, event, comment))
DB_DEFINE_BUILDS(void, db__event_update_info,
                 (db_handle * h, tbs_dbid_t event, tbs_dbid_t extra, qib_op_t op),
                 (h, event, extra, op))
DB_DEFINE_BUILDS(void, db__event_delete_event, (db_handle * h, tbs_dbid_t event), (h, event))
DB_DEFINE_BUILDS(void, db__event_delete_obj, (db_handle * h, tbs_dbid_t obj), (h, obj))
DB_DEFINE_BUILDS(void, db__event_next_events,
                 (db_handle * h, int backward, tbs_dbid_t last, int n, tbs_dbid_t* out, int* count),
                 (h, backward, last, n, out, count))
DB_DEFINE_BUILDS(void, db__event_next_obj_events,
                 (db_handle * h, tbs_dbid_t obj, int newest_first, db_cursor** cursor, int n,
                  tbs_dbid_t* out, int* count),
                 (h, obj, newest_first, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__event_next_obj_events_ext,
                 (db_handle * h, tbs_dbid_t obj, int newest_first, db_cursor** cursor,
                  std::uint32_t start, std::uint32_t bound, int n, tbs_dbid_t* out, int* count),
                 (h, obj, newest_first, cursor, start, bound, n, out, count))
DB_DEFINE_BUILDS(void, db__event_scan_events_ext,
                 (db_handle * h, tbs_dbid_t elem, db_cursor** cursor, std::uint32_t start,
                  std::uint32_t bound, int n, tbs_dbid_t* out, int* count),
                 (h, elem, cursor, start, bound, n, out, count))
DB_DEFINE_BUILDS(void, db__event_scan_events,
                 (db_handle * h, tbs_dbid_t elem, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, elem, cursor, n, out, count))

namespace {

// Registers both schema builds under one step id, so the deletion of an object's events can be run
// by step instead of by a direct call.
DB_REGISTER_OP(db::obj_step::event_delete_obj, db__event_delete_obj_80, db__event_delete_obj_54);

}  // namespace
