// Object listings: the generic batched key walk, the listings by metatype,
// by type and of the change-management objects, the permission-checked
// listings and reads, the master test, the default role map and the
// object-type records (record 25).
#include "objects/objlist/objlist.h"

#include <algorithm>
#include <cstring>

#include "base/frame/module.h"
#include "tbs/log.h"
#include "objects/obj/obj.h"
#include "objects/wkobj/wkobj.h"

namespace {

// Hands out database objects in batches and answers permission-checked questions about them. A
// listing keeps its place in a cursor: the key walk finds its last dbid again, steps on, and
// closes the cursor at the end of the key. The listing by metatype picks a kind's own listing or
// falls back to that walk, and the compatible, visible, master-test and role-map functions are
// built on top of it. The credential templates serve both credential forms through the overloads
// of allowed. Callers repeat a listing until its cursor is null, since an empty batch does not
// mean the end.
template <class S>
using object_rec = typename S::object::record;

// Sizes a stack array in the master test; it equals DB_WALK_MIN_STEPS, so a generic walk takes no
// more than 128 key steps for each such batch.
constexpr int master_batch = 128;
constexpr int rolemap_batch = 50;

// The change-management kinds in the order they are listed together.
constexpr qib_mtype_t jov_order[] = {35, 36, 37, 38, 39, 40, 42};
// Derived from the array, so a kind added to jov_order is walked without touching the loop; at
// present it is 7.
constexpr int jov_kinds = static_cast<int>(sizeof jov_order / sizeof jov_order[0]);

// Kept in the outer cursor while the listing of the current kind runs in that cursor's sub-cursor.
// The index goes from 0 to 6 while kinds remain; when it reaches 7 the cursor is closed.
struct jov_walk {
    std::int32_t at;  // index into jov_order of the kind being listed
};

// Kept in the outer cursor so that every batch of one run assigns the same role map without
// another lookup.
struct rolemap_walk {
    tbs_dbid_t rolemap;  // the default role map, looked up on the first call
};

// The walk of one dbid key: keep(engine, dbid) decides on each entry, with
// the entry's record current.
template <class S, class Keep>
void walk(db_handle* h, db_cursor** cursor, int batch, tbs_dbid_t* out, int* count, Keep&& keep) {
    // This refers to state inside the cursor, so it must not be used once db__cursor_close has
    // run; the end-of-key branch below therefore returns at once.
    db_obj_walk& w = db_cursor_state<db_obj_walk>(*cursor);
    db::eng e(h);
    e.keyfind(w.key_field, &w.position);  // a miss is normal: the start, or a deleted entry
    *count = 0;
    // Without room for a result the walk leaves the cursor open and its position unchanged, so the
    // listing does not advance.
    if (batch <= 0) return;
    // Bounds the work of one call when few entries match. A batch of 10 may examine 128 entries
    // and stops early at the tenth match; a batch of 500 may examine 500.
    const int steps = std::max(batch, DB_WALK_MIN_STEPS);
    for (int step = 0; step < steps && *count < batch; ++step) {
        // Running out of keys is the only way this walk closes its cursor. If the last entry also
        // fills the batch, the loop ends first and the next call returns nothing and closes it.
        if (!e.keynext(w.key_field)) {
            db__cursor_close(h, cursor);
            return;
        }
        // The position moves on for rejected entries too, before keep decides. A call that keeps
        // nothing still makes progress, and the next one resumes after the last entry examined.
        e.keyread(&w.position);
        if (keep(e, w)) out[(*count)++] = w.position;
    }
}

// A new cursor of the generic walk (the owner word is the metatype, as the
// listing by metatype keeps it).
db_cursor* new_walk(db_handle* h, qib_mtype_t mtype, long key_field, int check,
                    std::uint32_t extra) {
    // The state is filled in the field order of db_obj_walk: position 0 for the start, then
    // metatype, key field, check flag and extra word.
    db_cursor* c = db__cursor_create(h, static_cast<std::uint32_t>(mtype));
    db_cursor_state<db_obj_walk>(c) = {0, mtype, static_cast<std::int32_t>(key_field), check,
                                       extra};
    return c;
}

// The metatype of the object an entry names: the walk of the object dbid
// key has the object record current already.
template <class S>
qib_mtype_t entry_mtype(db::eng& e, const db_obj_walk& w) {
    // On any other key the current record is not the object record, so the object is looked up by
    // the dbid just read before its metatype can be taken.
    if (w.key_field != S::object::dbid) e.find_dbid(S::object::dbid, w.position);
    qib_mtype_t mtype = 0;
    e.crread(S::object::mtype, &mtype);
    return mtype;
}

// The metatype a listing by metatype lists: the caller's on the first call,
// afterwards the one kept with the cursor.
qib_mtype_t listed_mtype(db_cursor* const* cursor, qib_mtype_t asked) {
    return *cursor != nullptr ? static_cast<qib_mtype_t>((*cursor)->owner) : asked;
}

// Policies and role maps are governed at every enforcement level, the
// strictest included: a listing shows only those the caller may see.
bool filtered_by_permission(qib_mtype_t mtype) {
    return mtype == QIB_MTYPE_POLICY || mtype == QIB_MTYPE_ROLEMAP;
}

// Client credentials as whole credentials for the scope.
class whole_from_client {
public:
    whole_from_client(const credutl_sid_credentials_t* creds) {
        // A failed conversion aborts the call here, before the caller has listed anything. The
        // flag is set only past this point, so the destructor frees only what was converted.
        if (credutl_interpret_client_sid_credentials(creds, &whole) != 0) db__err_abort_call();
        converted_ = true;
    }
    ~whole_from_client() {
        if (converted_) credutl_free_whole_credentials(&whole);
    }
    // A copy would free the same converted credentials a second time.
    whole_from_client(const whole_from_client&) = delete;
    whole_from_client& operator=(const whole_from_client&) = delete;
    credutl_whole_credentials_t whole{};

private:
    bool converted_ = false;
};

// The permission checks of both credential forms.
bool allowed(db_handle* h, tbs_dbid_t obj, const credutl_sid_credentials_t* creds, int perm) {
    // Starts as a refusal, so access is granted only if the check writes a nonzero verdict.
    int verdict = 0;
    db::ext::obj_check_permission(h, obj, 0, creds, perm, &verdict);
    return verdict != 0;
}
bool allowed(db_handle* h, tbs_dbid_t obj, const credutl_whole_credentials_t* creds, int perm) {
    int verdict = 0;
    db::ext::obj_check_permission_whole(h, obj, 0, creds, perm, &verdict);
    return verdict != 0;
}

// Lists one batch, then drops in place what the caller may not see. With 5, 6 and 7 listed and 6
// denied, out begins 5, 7 and the count is 2. The count can fall to 0 while the cursor is still
// open, so only a null cursor ends the listing.
template <class Creds>
void next_visible(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                  const Creds* creds, int perm, tbs_dbid_t* out, int* count) {
    // Taken before the listing call, which may close the cursor and with it lose the metatype kept
    // there; the filter test below still needs it.
    const qib_mtype_t listed = listed_mtype(cursor, mtype);
    db__obj_next_objs_80(h, listed, cursor, batch, out, count);
    // Other metatypes are returned as listed, without looking at the credentials.
    if (!filtered_by_permission(listed)) return;
    int kept = 0;
    for (int i = 0; i < *count; ++i) {
        // kept never runs ahead of i, so no entry is overwritten before it has been checked.
        if (allowed(h, out[i], creds, perm)) out[kept++] = out[i];
    }
    *count = kept;
}

template <class Creds>
int name_cred(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t perm_obj, const Creds* creds, int perm,
              char* buffer, int size, int* length) {
    // Done before the permission check, so a denied caller with a buffer gets an empty name and
    // length 0. With size 0 there is no room even for the terminator, and nothing is written here.
    if (size > 0) {
        buffer[0] = '\0';
        *length = 0;
    }
    if (!allowed(h, perm_obj != 0 ? perm_obj : dbid, creds, perm)) return DB_PERMISSION_DENIED;
    db__obj_get_obj_name_80(h, dbid, buffer, size, length);
    return DB_OK;
}

template <class Creds>
int resolve_cred(db_handle* h, qib_mtype_t mtype, const char* name, const Creds* creds, int perm,
                 int compat, tbs_dbid_t* dbid) {
    *dbid = db__obj_resolve_obj_name_80(h, mtype, name, compat);
    // An unknown name succeeds with dbid 0, and no permission is checked because there is no
    // object to check it on.
    if (*dbid == 0) return DB_OK;
    if (!allowed(h, *dbid, creds, perm)) {
        *dbid = 0;
        return DB_PERMISSION_DENIED;
    }
    return DB_OK;
}

template <class Creds>
int fstat_cred(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t perm_obj, const Creds* creds, int perm,
               tbs_fstat_db_t* fstat) {
    // Checked before the lookup, so a denied caller gets the same result whether or not a file
    // status is stored.
    if (!allowed(h, perm_obj != 0 ? perm_obj : dbid, creds, perm)) return DB_PERMISSION_DENIED;
    return db__obj_get_fstat_db_80(h, dbid, fstat) != 0 ? DB_OK : DB_NOT_FOUND;
}

// Whether an object's role-map link names no role map: no link, or an
// effective ACL without a role map (or none at all).
bool lacks_rolemap(db::eng& e, tbs_dbid_t dbid) {
    using S = db::schema80;
    // Makes the object record current, which the read of its role-map link depends on.
    e.find_dbid(S::object::dbid, dbid);
    std::uint32_t link = 0;
    e.crread(S::object::rolemap_link, &link);
    if (link == 0) return true;
    // The link is the dbid of an effective ACL. A hit makes that record current for the read
    // below; a miss counts as having no role map.
    if (!e.keyfind(S::eff_acl::dbid, &link)) return true;
    tbs_dbid_t rolemap = 0;
    e.crread(S::eff_acl::rolemap, &rolemap);
    return rolemap == 0;
}

}  // namespace

void db__obj_require_kind(db_handle* h, db_cursor* const* cursor, qib_mtype_t asked,
                          qib_mtype_t kind) {
    // Later calls are let through whatever they ask for, since their cursor already fixes what is
    // listed.
    if (*cursor == nullptr && asked != kind) db::refuse(h);
}

// ---- Walks -----------------------------------------------------------------------------------------

template <class S>
void db__obj_next_objs_util(db_handle* h, qib_mtype_t mtype, long key_field, int check,
                            db_cursor** cursor, int batch, tbs_dbid_t* out, int* count) {
    // Metatype, key field and check flag count only on the first call; afterwards the values
    // stored in the cursor are used and the arguments are ignored.
    if (*cursor == nullptr) *cursor = new_walk(h, mtype, key_field, check, 0);
    walk<S>(h, cursor, batch, out, count, [](db::eng& e, const db_obj_walk& w) {
        // With the check off every entry of the key is kept, which suits a key that holds only the
        // wanted kind.
        return w.check == 0 || entry_mtype<S>(e, w) == w.mtype;
    });
}

template <class S>
void db__obj_next_typed_objs(db_handle* h, tbs_dbid_t type, db_cursor** cursor, int batch,
                             tbs_dbid_t* out, int* count) {
    // The wanted type travels in the extra word. The walk uses the object dbid key, so each step
    // has the object record current and its type can be read without a lookup.
    if (*cursor == nullptr) *cursor = new_walk(h, 0, S::object::dbid, 0, type);
    walk<S>(h, cursor, batch, out, count, [](db::eng& e, const db_obj_walk& w) {
        tbs_dbid_t t = 0;
        e.crread(S::object::type, &t);
        return t == w.extra;
    });
}

template <class S>
void db__obj_really_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                              tbs_dbid_t* out, int* count) {
    // The object dbid key holds objects of every metatype, so the check flag is 1 and each
    // record's metatype is compared.
    db__obj_next_objs_util<S>(h, mtype, S::object::dbid, 1, cursor, batch, out, count);
}

template <class S>
void db__obj_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                       tbs_dbid_t* out, int* count) {
    const qib_mtype_t listed = listed_mtype(cursor, mtype);
    // Answered as an empty, finished listing before the stored-metatype test, so asking for this
    // kind is not refused.
    if (listed == QIB_MTYPE_VIEW_PRIVATE) {
        *count = 0;
        db__cursor_close(h, cursor);
        return;
    }
    // Has to come before the kind-table lookup, so that only metatypes this schema stores reach
    // it.
    if (!db__obj_mtype_is_stored(S::schema, listed)) db::refuse(h);
    const db::kind::entry& k = db::kind::of(h, listed);
    if (k.list != nullptr) {
        k.list(h, listed, cursor, batch, out, count);
    } else {
        db__obj_really_next_objs<S>(h, listed, cursor, batch, out, count);
    }
    // A kind's listing may have created the cursor with another owner word. Writing the metatype
    // here lets the next call dispatch to the same listing; a finished listing has no cursor left
    // to mark.
    if (*cursor != nullptr) (*cursor)->owner = static_cast<std::uint32_t>(listed);
}

template <class S>
void db__obj_next_objs_compat(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                              tbs_dbid_t* out, int* count) {
    const qib_mtype_t kind =
        *cursor != nullptr ? static_cast<qib_mtype_t>((*cursor)->owner) : mtype;
    // Decided at compile time, so the schema-54 instance never contains the call to the schema-80
    // listing.
    if constexpr (S::schema == 80) {
        // The listing called here creates its cursor with this same metatype as owner, so later
        // calls come back to this branch.
        if (kind == QIB_MTYPE_CG_ACTIVITY) {
            db__obj_next_objs_jov_80(h, cursor, batch, out, count);
            return;
        }
        if (kind == QIB_MTYPE_CHECKPOINT) {
            // The first call leaves the baseline metatype in the cursor's owner word. The next
            // call therefore skips this branch and continues the same listing through the last
            // line.
            db__obj_next_objs<S>(h, QIB_MTYPE_JOV_BASELINE, cursor, batch, out, count);
            return;
        }
    }
    db__obj_next_objs<S>(h, kind, cursor, batch, out, count);
}

template <class S>
void qib_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count) {
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_QIB);
    if (*cursor == nullptr) *cursor = new_walk(h, QIB_MTYPE_QIB, S::object::dbid, 0, 0);
    // The state refers into the cursor and is not touched after the close at the end.
    db_obj_walk& w = db_cursor_state<db_obj_walk>(*cursor);
    *count = 0;
    // A position of 0 means the object has not been handed out yet; storing its dbid keeps a later
    // call from returning it again.
    if (w.position == 0 && batch >= 1) {
        const tbs_dbid_t qib = db__obj_scan_qib_obj<S>(h);
        if (qib != 0) {
            out[(*count)++] = qib;
            w.position = qib;
        }
    }
    // Closes once there was room to spare. With a batch of 5 the first call returns the object and
    // ends; with a batch of 1 it fills the batch, and a second call returns nothing and closes.
    if (*count < batch) db__cursor_close(h, cursor);
}

// ---- Schema-80 listings ----------------------------------------------------------------------------

void db__obj_next_objs_jov_80(db_handle* h, db_cursor** cursor, int batch, tbs_dbid_t* out,
                              int* count) {
    // The owner word is the activity metatype, by which db__obj_next_objs_compat recognises this
    // cursor on later calls.
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, QIB_MTYPE_CG_ACTIVITY);
        db_cursor_state<jov_walk>(*cursor).at = 0;
    }
    jov_walk& w = db_cursor_state<jov_walk>(*cursor);
    *count = 0;
    while (w.at < jov_kinds) {
        // Also reached when a kind ended exactly as the batch filled: the index has moved on
        // already, and the next call starts with the following kind.
        if (*count >= batch) return;
        int n = 0;
        // Each kind gets only the room left. If the first kind ends after 4 dbids of a batch of
        // 10, the second is asked for at most 6 and writes from out[4].
        db__obj_next_objs_80(h, jov_order[w.at], &(*cursor)->sub, batch - *count, out + *count, &n);
        *count += n;
        // An open sub-cursor means this kind has more to give, even if the batch is not full, so
        // the index must stay. Moving on would resume the old kind's cursor under the next index.
        if ((*cursor)->sub != nullptr) return;  // full, or the kind's walk paused
        ++w.at;
    }
    db__cursor_close(h, cursor);
}
// The schema-54 counterpart only refuses; the same holds for the other uses of this macro below.
DB_DEFINE_REFUSED_54(void, db__obj_next_objs_jov,
                     (db_handle * h, db_cursor**, int, tbs_dbid_t*, int*))

void db__obj_next_objs_visible_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                  const credutl_sid_credentials_t* creds, int permission,
                                  tbs_dbid_t* out, int* count) {
    // The client credentials are converted once per batch, so the check on each object works on
    // the whole form. The object must outlive the listing call, which uses a pointer into it.
    whole_from_client whole(creds);
    next_visible(h, mtype, cursor, batch, &whole.whole, permission, out, count);
}
DB_DEFINE_REFUSED_54(void, db__obj_next_objs_visible,
                     (db_handle * h, qib_mtype_t, db_cursor**, int,
                      const credutl_sid_credentials_t*, int, tbs_dbid_t*, int*))

void db__obj_next_objs_visible_whole_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor,
                                        int batch, const credutl_whole_credentials_t* creds,
                                        int permission, tbs_dbid_t* out, int* count) {
    next_visible(h, mtype, cursor, batch, creds, permission, out, count);
}
DB_DEFINE_REFUSED_54(void, db__obj_next_objs_visible_whole,
                     (db_handle * h, qib_mtype_t, db_cursor**, int,
                      const credutl_whole_credentials_t*, int, tbs_dbid_t*, int*))

// ---- Permission-checked reads ------------------------------------------------------------------------

int db__obj_get_obj_name_cred_80(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t perm_obj,
                                 const credutl_sid_credentials_t* creds, int permission,
                                 char* buffer, int size, int* length) {
    return name_cred(h, dbid, perm_obj, creds, permission, buffer, size, length);
}
DB_DEFINE_REFUSED_54(int, db__obj_get_obj_name_cred,
                     (db_handle * h, tbs_dbid_t, tbs_dbid_t, const credutl_sid_credentials_t*, int,
                      char*, int, int*))

int db__obj_get_obj_name_whole_cred_80(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t perm_obj,
                                       const credutl_whole_credentials_t* creds, int permission,
                                       char* buffer, int size, int* length) {
    return name_cred(h, dbid, perm_obj, creds, permission, buffer, size, length);
}
DB_DEFINE_REFUSED_54(int, db__obj_get_obj_name_whole_cred,
                     (db_handle * h, tbs_dbid_t, tbs_dbid_t, const credutl_whole_credentials_t*,
                      int, char*, int, int*))

int db__obj_resolve_obj_name_cred_80(db_handle* h, qib_mtype_t mtype, const char* name,
                                     const credutl_sid_credentials_t* creds, int permission,
                                     int compat, tbs_dbid_t* dbid) {
    return resolve_cred(h, mtype, name, creds, permission, compat, dbid);
}
DB_DEFINE_REFUSED_54(int, db__obj_resolve_obj_name_cred,
                     (db_handle * h, qib_mtype_t, const char*, const credutl_sid_credentials_t*,
                      int, int, tbs_dbid_t*))

int db__obj_resolve_obj_name_whole_cred_80(db_handle* h, qib_mtype_t mtype, const char* name,
                                           const credutl_whole_credentials_t* creds, int permission,
                                           int compat, tbs_dbid_t* dbid) {
    return resolve_cred(h, mtype, name, creds, permission, compat, dbid);
}
DB_DEFINE_REFUSED_54(int, db__obj_resolve_obj_name_whole_cred,
                     (db_handle * h, qib_mtype_t, const char*, const credutl_whole_credentials_t*,
                      int, int, tbs_dbid_t*))

int db__obj_get_fstat_db_cred_80(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t perm_obj,
                                 const credutl_sid_credentials_t* creds, int permission,
                                 tbs_fstat_db_t* fstat) {
    return fstat_cred(h, dbid, perm_obj, creds, permission, fstat);
}
DB_DEFINE_REFUSED_54(int, db__obj_get_fstat_db_cred,
                     (db_handle * h, tbs_dbid_t, tbs_dbid_t, const credutl_sid_credentials_t*, int,
                      tbs_fstat_db_t*))

int db__obj_get_fstat_db_whole_cred_80(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t perm_obj,
                                       const credutl_whole_credentials_t* creds, int permission,
                                       tbs_fstat_db_t* fstat) {
    return fstat_cred(h, dbid, perm_obj, creds, permission, fstat);
}
DB_DEFINE_REFUSED_54(int, db__obj_get_fstat_db_whole_cred,
                     (db_handle * h, tbs_dbid_t, tbs_dbid_t, const credutl_whole_credentials_t*,
                      int, tbs_fstat_db_t*))

// ---- Master test, default role map, object types ---------------------------------------------------------

template <class S>
void db__obj_mastered_by_replica(db_handle* h, qib_mtype_t mtype, tbs_dbid_t replica, int* flag) {
    *flag = 0;
    // Tested before the stored-metatype check, so the answer is 0 and not a refusal.
    if (mtype == QIB_MTYPE_VIEW_PRIVATE) return;
    // Schema 54 keeps no masters for roles, users, checkpoints and domains.
    if (S::schema == DB_SCHEMA_LEGACY && mtype >= QIB_MTYPE_ROLE && mtype <= QIB_MTYPE_DOMAIN)
        return;
    if (!db__obj_mtype_is_stored(S::schema, mtype)) db::refuse(h);
    // Closes the listing on the early return too, when a match is found while the cursor is still
    // open.
    db_scoped_cursor walk(h);
    // The loop runs on the cursor and not on the count, because a batch may be empty while the
    // listing goes on.
    do {
        tbs_dbid_t batch[master_batch];
        int count = 0;
        // Schema 80 keeps activities and checkpoints under their split kinds.
        db__obj_next_objs_compat<S>(h, mtype, &walk.c, master_batch, batch, &count);
        for (int i = 0; i < count; ++i) {
            // One match settles the answer, so the remaining objects are not listed.
            if (db__obj_get_obj_master<S>(h, batch[i]) == replica) {
                *flag = 1;
                return;
            }
        }
    } while (walk.c != nullptr);
}

void db__obj_set_default_rolemap_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor,
                                    int* count) {
    using S = db::schema80;
    // Looked up only when there is no cursor yet; later batches take the value kept by the first.
    const tbs_dbid_t rolemap = *cursor != nullptr
                                   ? db_cursor_state<rolemap_walk>(*cursor).rolemap
                                   : db__obj_lookup_wk_obj<S>(h, DB_WK_DEFAULT_ROLEMAP);
    // The listing runs in a sub-cursor; this one keeps the default role map.
    db_cursor* listing = *cursor != nullptr ? (*cursor)->sub : nullptr;
    tbs_dbid_t batch[rolemap_batch];
    int n = 0;
    db__obj_next_objs_80(h, mtype, &listing, rolemap_batch, batch, &n);
    // listing is a local copy that the call above may have advanced, closed or created, so it is
    // written back to keep the outer cursor from holding a closed one. On a first call an outer
    // cursor is created only if the listing has not finished.
    if (*cursor != nullptr) {
        (*cursor)->sub = listing;
    } else if (listing != nullptr) {
        *cursor = db__cursor_create(h, static_cast<std::uint32_t>(mtype));
        db_cursor_state<rolemap_walk>(*cursor).rolemap = rolemap;
        (*cursor)->sub = listing;
    }
    db::eng e(h);
    for (int i = 0; i < n; ++i) {
        // Objects that already have a role map are left alone, so repeating a run does not replace
        // their choice. These lookups may move the current record freely, as the generic walk
        // finds its place again by key on each call.
        if (lacks_rolemap(e, batch[i])) db__obj_assoc_rolemap_80(h, batch[i], rolemap);
    }
    *count = n;
    // The outer cursor ends with its listing. In the generic walk 120 matching objects with no
    // pauses come as 50, 50 and 20, the third call closing it; exactly 100 need a third call that
    // returns 0.
    if (listing == nullptr) db__cursor_close(h, cursor);
}
DB_DEFINE_REFUSED_54(void, db__obj_set_default_rolemap,
                     (db_handle * h, qib_mtype_t, db_cursor**, int*))

// Layout of the object-type record (record 25, 36 bytes): object oid (16
// bytes), its oid hash (key 25001 with duplicates), type oid (16 bytes).
void db__obj_type_set_type_80(db_handle* h, const tbs_oid_t* oid, const tbs_oid_t* type_oid) {
    using S = db::schema80;
    // The hash is computed from the oid stored beside it, and the lookup below relies on the two
    // agreeing.
    const S::obj_type::record rec{*oid, tbs_oid_to_hash32(oid), *type_oid};
    db::eng(h).fillnew(S::obj_type::rec, &rec);
}
DB_DEFINE_REFUSED_54(void, db__obj_type_set_type,
                     (db_handle * h, const tbs_oid_t*, const tbs_oid_t*))

void db__obj_type_get_and_rm_type_80(db_handle* h, const tbs_oid_t* oid, tbs_oid_t* type_oid) {
    using S = db::schema80;
    *type_oid = tbs_oid_t{};
    db::eng e(h);
    const std::uint32_t hash = tbs_oid_to_hash32(oid);
    // Different oids can share a hash, so this steps through neighbouring entries of the key until
    // the full oid matches or the hash changes.
    for (bool on = e.keyfind(S::obj_type::oid_hash, &hash); on;
         on = e.keynext(S::obj_type::oid_hash)) {
        S::obj_type::record rec{};
        e.recread(&rec);
        // The key has moved past the last entry with this hash, so nothing is recorded for the oid
        // and the nil oid set at the start stands.
        if (rec.oid_hash != hash) return;
        if (tbs_oid_eq(&rec.oid, oid)) {
            *type_oid = rec.type_oid;
            // Deletes the current record, the one just read, and returns at once so that the loop
            // does not step on from a removed entry. The type has already been copied out.
            e.disdel();
            return;
        }
    }
}
DB_DEFINE_REFUSED_54(void, db__obj_type_get_and_rm_type,
                     (db_handle * h, const tbs_oid_t*, tbs_oid_t*))

DB_DEFINE_BUILDS(void, db__obj_next_objs_util,
                 (db_handle * h, qib_mtype_t mtype, long key_field, int check, db_cursor** cursor,
                  int batch, tbs_dbid_t* out, int* count),
                 (h, mtype, key_field, check, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, db__obj_next_typed_objs,
                 (db_handle * h, tbs_dbid_t type, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, type, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, db__obj_really_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, db__obj_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, qib_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, db__obj_next_objs_compat,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, db__obj_mastered_by_replica,
                 (db_handle * h, qib_mtype_t mtype, tbs_dbid_t replica, int* flag),
                 (h, mtype, replica, flag))
