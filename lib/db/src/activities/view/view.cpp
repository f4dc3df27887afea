// Views, view databases and the jov view associations (view records:
// schema-80 record 54, schema-54 record 36; view-database records: 55 and
// 37).
#include "activities/view/view.h"

#include <cstring>

#include "base/frame/module.h"
#include "ks/strutl.h"
#include "tbs/log.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "objects/wkobj/wkobj.h"

namespace {

// View record.  Schema 80 (56 bytes): own dbid @0 (unique key, from the
// non-object dbid sequence), uuid strid @8 (a shared 16-byte string; key
// with duplicates), host strid @16, path strid @24 (shared texts, 0 for
// none), reference count @32 (int32, 0 at creation), then the two
// associations: activity @36 (key with duplicates), stream @40, activity
// association identifier @44, stream association identifier @48 (both keys
// with duplicates; 0 for none).  Compound keys: (stream, dbid), (stream,
// stream identifier), (activity, activity identifier), (path, dbid).
// Schema 54 (40 bytes): the first five fields and the compound key (path,
// dbid).
template <class S>
using view_rec = typename S::view::record;

// View-database record (8 bytes in both schemas): the object's dbid @0
// (unique key), its view record @4 (0 until the info is first written).
template <class S>
using view_db_rec = typename S::view_db::record;

constexpr int UUID_BYTES = 16;

template <class S>
view_rec<S> read_view(db::eng& e, tbs_dbid_t view) {
    return db::read_record<view_rec<S>>(e, S::view::dbid, view);
}

template <class S>
view_db_rec<S> read_view_db(db::eng& e, tbs_dbid_t dbid) {
    return db::read_record<view_db_rec<S>>(e, S::view_db::dbid, dbid);
}

template <class S>
tbs_dbid_t create_view(db_handle* h, const tbs_uuid_t* uuid, const char* host, const char* path,
                       std::int32_t refcount) {
    const tbs_dbid_t dbid = db__misc_gen_dbid<S>(h);
    view_rec<S> rec{};
    rec.dbid = dbid;
    rec.uuid = db__str_store_str<S>(h, uuid, UUID_BYTES);
    rec.host = db__str_store_ascii_str<S>(h, host);
    rec.path = db__str_store_ascii_str<S>(h, path);
    rec.refcount = refcount;
    db::eng(h).fillnew(S::view::rec, &rec);
    return dbid;
}

template <class S>
void update_view(db_handle* h, tbs_dbid_t view, const char* host, const char* path) {
    // The new strings first, so that equal texts keep their strings alive.
    const db_strid_t new_host = db__str_store_ascii_str<S>(h, host);
    const db_strid_t new_path = db__str_store_ascii_str<S>(h, path);
    db::eng e(h);
    view_rec<S> rec = read_view<S>(e, view);
    const db_strid_t old_host = rec.host, old_path = rec.path;
    rec.host = new_host;
    rec.path = new_path;
    e.recwrite(&rec);  // whole: the path is a component of the path key
    db__str_delete_str<S>(h, old_host);
    db__str_delete_str<S>(h, old_path);
}

// The record with its three strings (the last reference was dropped).
template <class S>
void delete_view(db_handle* h, tbs_dbid_t view) {
    db::eng e(h);
    const view_rec<S> rec = read_view<S>(e, view);
    e.disdel();
    db__str_delete_str<S>(h, rec.uuid);
    db__str_delete_str<S>(h, rec.host);
    db__str_delete_str<S>(h, rec.path);
}

// The stored uuid, which must be 16 bytes.
template <class S>
tbs_uuid_t stored_uuid(db_handle* h, db_strid_t strid) {
    unsigned char bytes[UUID_BYTES] = {};
    int length = 0;
    db__str_get_str_no_alloc<S>(h, strid, UUID_BYTES, bytes, &length);
    if (length != UUID_BYTES) DB_INTERNAL_ERROR();
    tbs_uuid_t uuid{};
    std::memcpy(&uuid, bytes, UUID_BYTES);
    return uuid;
}

// Host, then path, into the caller's buffers: 0, or 14 at the first that
// does not fit (a host that does not fit leaves the path buffer alone).
template <class S>
int copy_host_path(db_handle* h, const view_rec<S>& rec, int host_size, char* host, int path_size,
                   char* path) {
    struct {
        db_strid_t strid;
        int size;
        char* buffer;
    } texts[] = {{rec.host, host_size, host}, {rec.path, path_size, path}};
    for (const auto& t : texts) {
        db_str_buf text;
        db__str_get_ascii_str<S>(h, t.strid, &text.p);
        const auto size = static_cast<std::size_t>(t.size > 0 ? t.size : 0);
        if (strutl_cpy_buf(t.buffer, text.p, size) != 0) return DB_TOO_SMALL;
    }
    return DB_OK;
}

// Scan state of the view listing.
struct view_walk {
    db_strid_t path;  // the path sought (filter on), or of the last view returned
    db_strid_t host;  // the host sought
    std::int32_t filter;
    tbs_dbid_t last;  // the last view returned, 0 at the start
};

// The strid of a filter text without storing it: 0 for the empty text
// (what an empty host or path is stored as); false when a nonempty text is
// not stored, so that no view can match.
template <class S>
bool filter_strid(db_handle* h, const char* text, db_strid_t* strid) {
    *strid = db__str_find_ascii_str<S>(h, text);
    return *strid != 0 || text[0] == '\0';
}

// ---- Associations -------------------------------------------------------------------------------

// The fields of one kind of association in the schema-80 view record.
struct assoc_kind {
    tbs_dbid_t view_rec<db::schema80>::*target;
    tbs_dbid_t view_rec<db::schema80>::*id;
    long id_key;
    int wk_user;
};

assoc_kind kind_of(db_jov_view_kind kind) {
    using V = db::schema80::view;
    if (kind == DB_JOV_VIEW_ACTIVITY)
        return {&V::record::activity, &V::record::activity_assoc, V::activity_assoc,
                DB_WK_ACTIVITY_ASSOC_USER};
    return {&V::record::stream, &V::record::stream_assoc, V::stream_assoc, DB_WK_STREAM_ASSOC_USER};
}

template <class S>
tbs_dbid_t set_assoc(db_handle* h, tbs_dbid_t view, db_jov_view_kind kind, tbs_dbid_t target) {
    const assoc_kind k = kind_of(kind);
    db::eng e(h);
    view_rec<S> rec = read_view<S>(e, view);
    // An association that is set stays as it is, whatever target is given;
    // target 0 would leave an identifier and references nothing undoes.
    if (rec.*k.target != 0 || target == 0) return 0;
    const DB_ADDR at = e.crget();
    // The target and the kind's well-known user must exist and the new
    // identifier must be had before anything is written: a failure of any
    // leaves the view and the user's count as they were.
    e.find_dbid(S::object::dbid, target);
    const tbs_dbid_t user = db__obj_lookup_wk_obj<S>(h, k.wk_user);
    e.find_dbid(S::user::dbid, user);
    const tbs_dbid_t id = db__misc_gen_dbid<S>(h);  // moves the current record
    db::ext::user_add_ref(h, user);
    e.crset(at);
    rec.*k.target = target;
    rec.*k.id = id;
    e.recwrite(&rec);
    db__view_add_ref<S>(h, view);
    return id;
}

template <class S>
void remove_assoc(db_handle* h, tbs_dbid_t view, db_jov_view_kind kind) {
    const assoc_kind k = kind_of(kind);
    db::eng e(h);
    view_rec<S> rec = read_view<S>(e, view);
    if (rec.*k.target == 0) return;
    // The well-known user first: when it is gone the view stays as it was.
    const DB_ADDR at = e.crget();
    db::ext::user_drop_ref(h, db__obj_lookup_wk_obj<S>(h, k.wk_user));
    e.crset(at);
    rec.*k.target = 0;
    rec.*k.id = 0;
    e.recwrite(&rec);
    db__view_drop_ref<S>(h, view);  // may delete the view record
}

template <class S>
tbs_dbid_t get_assoc(db_handle* h, tbs_dbid_t view, db_jov_view_kind kind) {
    db::eng e(h);
    return read_view<S>(e, view).*kind_of(kind).target;
}

// Scan state of the all-associations listings: the last identifier handed
// out; 1 at the start, so that views without the association (identifier
// 0) are never visited.
struct assoc_walk {
    tbs_dbid_t last;
};

template <class S>
void all_assocs(db_handle* h, db_jov_view_kind kind, db_cursor** cursor, int batch,
                db_view_assoc_t* out, int* count) {
    const assoc_kind k = kind_of(kind);
    *count = 0;
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<assoc_walk>(*cursor).last = 1;
    }
    if (batch <= 0) return;
    assoc_walk& w = db_cursor_state<assoc_walk>(*cursor);
    db::eng e(h);
    e.keyfind(k.id_key, &w.last);
    while (*count < batch) {
        if (!e.keynext(k.id_key)) {
            db__cursor_close(h, cursor);
            return;
        }
        view_rec<S> rec{};
        e.recread(&rec);
        out[(*count)++] = {rec.dbid, rec.*k.target};
        w.last = rec.*k.id;
    }
}

}  // namespace

// ---- View records -------------------------------------------------------------------------------

template <class S>
tbs_dbid_t db__view_create_view(db_handle* h, const tbs_uuid_t* uuid, const char* host,
                                const char* path) {
    return create_view<S>(h, uuid, host, path, 0);
}

template <class S>
void db__view_update_view(db_handle* h, tbs_dbid_t view, const char* host, const char* path) {
    update_view<S>(h, view, host, path);
}

template <class S>
tbs_dbid_t db__view_find_view(db_handle* h, const tbs_uuid_t* uuid) {
    db_strid_t strid = db__str_find_str<S>(h, uuid, UUID_BYTES);
    if (strid == 0) return 0;
    db::eng e(h);
    return e.grouped([&]() -> tbs_dbid_t {
        if (!e.keyfind(S::view::uuid, &strid)) return 0;
        tbs_dbid_t dbid = 0;
        e.crread(S::view::dbid, &dbid);
        return dbid;
    });
}

template <class S>
int db__view_get_view(db_handle* h, tbs_dbid_t view, tbs_uuid_t* uuid, int host_size, char* host,
                      int path_size, char* path) {
    db::eng e(h);
    const view_rec<S> rec = read_view<S>(e, view);
    *uuid = stored_uuid<S>(h, rec.uuid);
    return copy_host_path<S>(h, rec, host_size, host, path_size, path);
}

template <class S>
void db__view_next_views(db_handle* h, const char* host, const char* path, db_cursor** cursor,
                         int batch, tbs_dbid_t* out, int* count) {
    *count = 0;
    if (*cursor == nullptr) {
        if ((host == nullptr) != (path == nullptr)) db::refuse(h);
        view_walk w{};
        if (host != nullptr) {
            w.filter = 1;
            if (!filter_strid<S>(h, host, &w.host) || !filter_strid<S>(h, path, &w.path)) return;
        }
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<view_walk>(*cursor) = w;
    }
    if (batch <= 0) return;
    view_walk& w = db_cursor_state<view_walk>(*cursor);
    db::eng e(h);
    typename S::view::path_key_value at{};
    at.path = w.path;
    at.dbid = w.last;
    e.keyfind(S::view::path_key, &at);
    while (*count < batch) {
        if (!e.keynext(S::view::path_key)) break;
        view_rec<S> rec{};
        e.recread(&rec);
        if (w.filter != 0) {
            if (rec.path != w.path) break;  // past the path's stretch of the key
            if (rec.host != w.host) continue;
        }
        out[(*count)++] = rec.dbid;
        w.last = rec.dbid;
        w.path = rec.path;
    }
    if (*count < batch) db__cursor_close(h, cursor);
}

template <class S>
void db__view_add_ref(db_handle* h, tbs_dbid_t view) {
    db::eng e(h);
    db::rewrite_field<std::int32_t>(e, S::view::dbid, view, S::view::refcount,
                                    [](std::int32_t n) { return n + 1; });
}

template <class S>
void db__view_drop_ref(db_handle* h, tbs_dbid_t view) {
    db::eng e(h);
    e.find_dbid(S::view::dbid, view);
    std::int32_t n = 0;
    e.crread(S::view::refcount, &n);
    if (--n < 0) DB_INTERNAL_ERROR();
    if (n > 0) {
        e.crwrite(S::view::refcount, &n);
        return;
    }
    delete_view<S>(h, view);
}

// ---- View-database objects ----------------------------------------------------------------------

template <class S>
void db__view_db_create_obj(db_handle* h, tbs_dbid_t dbid) {
    const view_db_rec<S> rec{dbid, 0};
    db::eng(h).fillnew(S::view_db::rec, &rec);
}

template <class S>
void db__view_db_delete_obj(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    const view_db_rec<S> rec = read_view_db<S>(e, dbid);
    e.disdel();
    if (rec.view != 0) db__view_drop_ref<S>(h, rec.view);
}

template <class S>
void db__view_db_set_info(db_handle* h, tbs_dbid_t dbid, const char* host, const char* path) {
    db::eng e(h);
    const view_db_rec<S> rec = read_view_db<S>(e, dbid);
    if (rec.view != 0) {
        update_view<S>(h, rec.view, host, path);
        return;
    }
    // The view database's own view: its uuid is the object's oid, and the
    // object holds the one reference.
    tbs_oid_t oid{};
    db__obj_dbid_to_oid<S>(h, dbid, &oid);
    tbs_uuid_t uuid{};
    tbs_oid_to_uuid(&oid, &uuid);
    const tbs_dbid_t view = create_view<S>(h, &uuid, host, path, 1);
    e.find_dbid(S::view_db::dbid, dbid);
    e.crwrite(S::view_db::view, &view);
}

template <class S>
int db__view_db_get_info(db_handle* h, tbs_dbid_t dbid, int host_size, char* host, int path_size,
                         char* path) {
    db::eng e(h);
    const view_db_rec<S> vdb = read_view_db<S>(e, dbid);
    if (vdb.view == 0) return DB_OK;
    const view_rec<S> rec = read_view<S>(e, vdb.view);
    stored_uuid<S>(h, rec.uuid);
    return copy_host_path<S>(h, rec, host_size, host, path_size, path);
}

template <class S>
void db__view_db_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                           tbs_dbid_t* out, int* count) {
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_VIEW_DB);
    db__obj_next_objs_util<S>(h, mtype, S::view_db::dbid, 0, cursor, batch, out, count);
}

// ---- Jov view associations ----------------------------------------------------------------------

template <class S>
tbs_dbid_t db__jov_view_set_assoc(db_handle* h, tbs_dbid_t view, db_jov_view_kind kind,
                                  tbs_dbid_t target) {
    if constexpr (S::schema != 80)
        db::refuse(h);
    else
        return set_assoc<S>(h, view, kind, target);
}

template <class S>
void db__jov_view_set_stream(db_handle* h, tbs_dbid_t view, tbs_dbid_t stream) {
    db__jov_view_set_assoc<S>(h, view, DB_JOV_VIEW_STREAM, stream);
}

template <class S>
void db__jov_view_set_activity(db_handle* h, tbs_dbid_t view, tbs_dbid_t activity) {
    db__jov_view_set_assoc<S>(h, view, DB_JOV_VIEW_ACTIVITY, activity);
}

template <class S>
void db__jov_view_get_stream(db_handle* h, tbs_dbid_t view, tbs_dbid_t* stream) {
    if constexpr (S::schema != 80)
        db::refuse(h);
    else
        *stream = get_assoc<S>(h, view, DB_JOV_VIEW_STREAM);
}

template <class S>
void db__jov_view_get_activity(db_handle* h, tbs_dbid_t view, tbs_dbid_t* activity) {
    if constexpr (S::schema != 80)
        db::refuse(h);
    else
        *activity = get_assoc<S>(h, view, DB_JOV_VIEW_ACTIVITY);
}

template <class S>
void db__jov_view_remove_stream(db_handle* h, tbs_dbid_t view) {
    if constexpr (S::schema != 80)
        db::refuse(h);
    else
        remove_assoc<S>(h, view, DB_JOV_VIEW_STREAM);
}

template <class S>
void db__jov_view_remove_activity(db_handle* h, tbs_dbid_t view) {
    if constexpr (S::schema != 80)
        db::refuse(h);
    else
        remove_assoc<S>(h, view, DB_JOV_VIEW_ACTIVITY);
}

template <class S>
void db__jov_view_get_all_activity_assocs(db_handle* h, db_cursor** cursor, int batch,
                                          db_view_assoc_t* out, int* count) {
    if constexpr (S::schema != 80)
        db::refuse(h);
    else
        all_assocs<S>(h, DB_JOV_VIEW_ACTIVITY, cursor, batch, out, count);
}

template <class S>
void db__jov_view_get_all_stream_assocs(db_handle* h, db_cursor** cursor, int batch,
                                        db_view_assoc_t* out, int* count) {
    if constexpr (S::schema != 80)
        db::refuse(h);
    else
        all_assocs<S>(h, DB_JOV_VIEW_STREAM, cursor, batch, out, count);
}

// ---- Builds and registrations -------------------------------------------------------------------

DB_DEFINE_BUILDS(tbs_dbid_t, db__view_create_view,
                 (db_handle * h, const tbs_uuid_t* uuid, const char* host, const char* path),
                 (h, uuid, host, path))
DB_DEFINE_BUILDS(void, db__view_update_view,
                 (db_handle * h, tbs_dbid_t view, const char* host, const char* path),
                 (h, view, host, path))
DB_DEFINE_BUILDS(tbs_dbid_t, db__view_find_view, (db_handle * h, const tbs_uuid_t* uuid), (h, uuid))
DB_DEFINE_BUILDS(int, db__view_get_view,
                 (db_handle * h, tbs_dbid_t view, tbs_uuid_t* uuid, int host_size, char* host,
                  int path_size, char* path),
                 (h, view, uuid, host_size, host, path_size, path))
DB_DEFINE_BUILDS(void, db__view_next_views,
                 (db_handle * h, const char* host, const char* path, db_cursor** cursor, int batch,
                  tbs_dbid_t* out, int* count),
                 (h, host, path, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, db__view_add_ref, (db_handle * h, tbs_dbid_t view), (h, view))
DB_DEFINE_BUILDS(void, db__view_drop_ref, (db_handle * h, tbs_dbid_t view), (h, view))
DB_DEFINE_BUILDS(void, db__view_db_create_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__view_db_delete_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__view_db_set_info,
                 (db_handle * h, tbs_dbid_t dbid, const char* host, const char* path),
                 (h, dbid, host, path))
DB_DEFINE_BUILDS(int, db__view_db_get_info,
                 (db_handle * h, tbs_dbid_t dbid, int host_size, char* host, int path_size,
                  char* path),
                 (h, dbid, host_size, host, path_size, path))
DB_DEFINE_BUILDS(void, db__view_db_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, batch, out, count))
DB_DEFINE_BUILDS(tbs_dbid_t, db__jov_view_set_assoc,
                 (db_handle * h, tbs_dbid_t view, db_jov_view_kind kind, tbs_dbid_t target),
                 (h, view, kind, target))
DB_DEFINE_BUILDS(void, db__jov_view_set_stream, (db_handle * h, tbs_dbid_t view, tbs_dbid_t stream),
                 (h, view, stream))
DB_DEFINE_BUILDS(void, db__jov_view_get_stream,
                 (db_handle * h, tbs_dbid_t view, tbs_dbid_t* stream), (h, view, stream))
DB_DEFINE_BUILDS(void, db__jov_view_remove_stream, (db_handle * h, tbs_dbid_t view), (h, view))
DB_DEFINE_BUILDS(void, db__jov_view_set_activity,
                 (db_handle * h, tbs_dbid_t view, tbs_dbid_t activity), (h, view, activity))
DB_DEFINE_BUILDS(void, db__jov_view_get_activity,
                 (db_handle * h, tbs_dbid_t view, tbs_dbid_t* activity), (h, view, activity))
DB_DEFINE_BUILDS(void, db__jov_view_remove_activity, (db_handle * h, tbs_dbid_t view), (h, view))
DB_DEFINE_BUILDS(void, db__jov_view_get_all_activity_assocs,
                 (db_handle * h, db_cursor** cursor, int batch, db_view_assoc_t* out, int* count),
                 (h, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, db__jov_view_get_all_stream_assocs,
                 (db_handle * h, db_cursor** cursor, int batch, db_view_assoc_t* out, int* count),
                 (h, cursor, batch, out, count))

namespace {

// The references of checkouts, configuration records and derived objects.
DB_REGISTER_OP(db::ext::view_add_ref, db__view_add_ref_80, db__view_add_ref_54);
DB_REGISTER_OP(db::ext::view_drop_ref, db__view_drop_ref_80, db__view_drop_ref_54);
DB_REGISTER_KIND(db::schema80, QIB_MTYPE_VIEW_DB, db::kind_create<db__view_db_create_obj_80>,
                 db::kind_delete_always<db__view_db_delete_obj_80>, db__view_db_next_objs_80);
DB_REGISTER_KIND(db::schema54, QIB_MTYPE_VIEW_DB, db::kind_create<db__view_db_create_obj_54>,
                 db::kind_delete_always<db__view_db_delete_obj_54>, db__view_db_next_objs_54);

}  // namespace
