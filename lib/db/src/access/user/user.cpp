// Users: the user record (schema-80 record 69, schema-54 record 51) and its
// login entries (record 70 / 52) in the login set (set 18 / 5).
#include "access/user/user.h"

#include "base/frame/module.h"
#include "access/domain/domain.h"
#include "ks/stg.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"

namespace {

// Layout of the user record (40 bytes): user object dbid (unique key), 4
// bytes of padding, string ids of the first and second text values (shared
// ASCII strings) and of the image bytes (each 0 for none), the image kind
// word and the reference count.
template <class S>
using user_rec = typename S::user::record;
// Layout of a login entry (24 bytes): domain object dbid (the entry holds
// one reference on the domain), 4 bytes of padding, string ids of the
// login name and of the identity string (shared ASCII strings); compound
// keys (domain, login name) and (domain, identity string).
template <class S>
using login_rec = typename S::user_login::record;

template <class S>
user_rec<S> read_user(db::eng& e, tbs_dbid_t dbid) {
    return db::read_record<user_rec<S>>(e, S::user::dbid, dbid);
}

// Makes the user record current and the owner of its login set.
template <class S>
void own_logins(db::eng& e, tbs_dbid_t user) {
    e.find_dbid(S::user::dbid, user);
    e.setor(S::sets::user_logins);
}

// Deletes every login entry of the user with its two strings and its
// domain reference.
template <class S>
void delete_logins(db_handle* h, tbs_dbid_t user) {
    db::eng e(h);
    for (;;) {
        own_logins<S>(e, user);
        if (!e.findfm(S::sets::user_logins)) break;
        login_rec<S> entry{};
        e.recread(&entry);
        e.disdel();
        db__str_delete_str<S>(h, entry.login);
        db__str_delete_str<S>(h, entry.ident);
        db__domain_drop_ref<S>(h, entry.domain);
    }
}

// A user info under construction: released on every way out unless handed
// over.
struct info_guard {
    qib_user_info_t* info;
    ~info_guard() {
        if (info != nullptr) db__user_free_info_80(info);
    }
};

template <class S>
tbs_dbid_t lookup(db_handle* h, tbs_dbid_t domain, const char* text, long key_field) {
    if (text == nullptr) return 0;
    const db_strid_t id = db__str_find_ascii_str<S>(h, text);
    if (id == 0) return 0;
    // Both keys have the layout {domain, string id}.
    typename S::user_login::login_key_value k{};
    k.domain = domain;
    k.login = id;
    db::eng e(h);
    if (!e.keyfind(key_field, &k)) return 0;
    e.findco(S::sets::user_logins);
    tbs_dbid_t user = 0;
    e.crread(S::user::dbid, &user);
    return user;
}

}  // namespace

template <class S>
void db__user_create_obj(db_handle* h, tbs_dbid_t dbid) {
    user_rec<S> rec{};
    rec.dbid = dbid;
    db::eng(h).fillnew(S::user::rec, &rec);
}

template <class S>
int db__user_delete_obj(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    if (read_user<S>(e, dbid).refcount != 0) return DB_REFERENCED;
    delete_logins<S>(h, dbid);
    const user_rec<S> rec = read_user<S>(e, dbid);
    e.disdel();
    db__str_delete_str<S>(h, rec.text1);
    db__str_delete_str<S>(h, rec.text2);
    db__str_delete_str<S>(h, rec.image);
    return DB_OK;
}

template <class S>
void db__user_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                        tbs_dbid_t* out, int* count) {
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_USER);
    db__obj_next_objs_util<S>(h, mtype, S::user::dbid, 0, cursor, batch, out, count);
}

template <class S>
void db__user_set_info(db_handle* h, tbs_dbid_t dbid, const qib_user_info_t* info) {
    if (info == nullptr || info->n < 0 || (info->n > 0 && info->local == nullptr)) db::refuse(h);
    db::eng e(h);
    // Everything the info names must exist before anything changes.
    read_user<S>(e, dbid);
    for (std::int32_t i = 0; i < info->n; ++i) e.find_dbid(S::domain::dbid, info->local[i].dbid);

    // The new texts are stored before the old ones are released, so that
    // setting the same texts again keeps them.
    const db_strid_t text1 = db__str_store_ascii_str<S>(h, info->name);
    const db_strid_t text2 = db__str_store_ascii_str<S>(h, info->text);
    user_rec<S> rec = read_user<S>(e, dbid);
    const db_strid_t old1 = rec.text1, old2 = rec.text2;
    rec.text1 = text1;
    rec.text2 = text2;
    e.recwrite(&rec);

    delete_logins<S>(h, dbid);
    for (std::int32_t i = 0; i < info->n; ++i) {
        const qib_local_user_data_t& l = info->local[i];
        login_rec<S> entry{};
        entry.domain = l.dbid;
        entry.login = db__str_store_ascii_str<S>(h, l.text1);
        entry.ident = db__str_store_ascii_str<S>(h, l.text2);
        own_logins<S>(e, dbid);
        e.fillnew(S::user_login::rec, &entry);
        e.connect(S::sets::user_logins);
        db__domain_add_ref<S>(h, l.dbid);
    }
    db__str_delete_str<S>(h, old1);
    db__str_delete_str<S>(h, old2);
}

template <class S>
void db__user_get_info(db_handle* h, tbs_dbid_t dbid, qib_user_info_t* info) {
    qib_user_info_t got{};
    info_guard guard{&got};
    db::eng e(h);
    const user_rec<S> rec = read_user<S>(e, dbid);
    db__str_get_ascii_str<S>(h, rec.text1, &got.name);
    db__str_get_ascii_str<S>(h, rec.text2, &got.text);
    own_logins<S>(e, dbid);
    const std::int32_t n = e.members(S::sets::user_logins);
    if (n > 0) {
        got.local = static_cast<qib_local_user_data_t*>(
            stg_malloc(sizeof(qib_local_user_data_t) * static_cast<std::size_t>(n)));
        if (got.local == nullptr) DB_INTERNAL_ERROR();
    }
    std::int32_t read = 0;
    for (bool on = e.findfm(S::sets::user_logins); on; on = e.findnm(S::sets::user_logins)) {
        if (read == n) DB_INTERNAL_ERROR();
        login_rec<S> entry{};
        e.recread(&entry);
        qib_local_user_data_t& l = got.local[read];
        l = qib_local_user_data_t{entry.domain, nullptr, nullptr};
        got.n = ++read;
        db__str_get_ascii_str<S>(h, entry.login, &l.text1);
        db__str_get_ascii_str<S>(h, entry.ident, &l.text2);
    }
    if (read != n) DB_INTERNAL_ERROR();
    *info = got;
    guard.info = nullptr;
}

void db__user_free_info_80(qib_user_info_t* info) {
    db__str_free_str_80(&info->name);
    db__str_free_str_80(&info->text);
    for (std::int32_t i = 0; info->local != nullptr && i < info->n; ++i) {
        db__str_free_str_80(&info->local[i].text1);
        db__str_free_str_80(&info->local[i].text2);
    }
    stg_free(info->local);
    info->local = nullptr;
    info->n = 0;
}
void db__user_free_info_54(qib_user_info_t* info) {
    db__user_free_info_80(info);
}

template <class S>
void db__user_set_image(db_handle* h, tbs_dbid_t dbid, qib_image_kind_t kind, const void* bytes,
                        std::int32_t length) {
    if (length < 0 || (length > 0 && bytes == nullptr)) db::refuse(h);
    db::eng e(h);
    // A missing user must leave no string behind: look before storing.
    read_user<S>(e, dbid);
    const db_strid_t image = db__str_store_str<S>(h, bytes, length);
    user_rec<S> rec = read_user<S>(e, dbid);
    const db_strid_t old = rec.image;
    rec.image = image;
    rec.image_kind = kind;
    e.recwrite(&rec);
    db__str_delete_str<S>(h, old);
}

template <class S>
void db__user_get_image(db_handle* h, tbs_dbid_t dbid, qib_image_kind_t* kind, char** bytes,
                        std::int32_t* length) {
    db::eng e(h);
    const user_rec<S> rec = read_user<S>(e, dbid);
    int n = 0;
    db__str_get_str<S>(h, rec.image, bytes, &n);
    *kind = rec.image_kind;
    *length = n;
}

void db__user_free_image_80(char* bytes) {
    db__str_free_str_80(&bytes);
}
void db__user_free_image_54(char* bytes) {
    db__user_free_image_80(bytes);
}

template <class S>
tbs_dbid_t db__user_lookup_login_name(db_handle* h, tbs_dbid_t domain, const char* login) {
    return lookup<S>(h, domain, login, S::user_login::login_key);
}

template <class S>
tbs_dbid_t db__user_lookup_identity(db_handle* h, tbs_dbid_t domain, const char* identity) {
    return lookup<S>(h, domain, identity, S::user_login::ident_key);
}

template <class S>
void db__user_add_ref(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    db::rewrite_field<std::int32_t>(e, S::user::dbid, dbid, S::user::refcount,
                                    [](std::int32_t n) { return n + 1; });
}

template <class S>
void db__user_drop_ref(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    db::rewrite_field<std::int32_t>(e, S::user::dbid, dbid, S::user::refcount,
                                    db__obj_dropped_ref_count<S>);
}

DB_DEFINE_BUILDS(void, db__user_create_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(int, db__user_delete_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__user_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, db__user_set_info,
                 (db_handle * h, tbs_dbid_t dbid, const qib_user_info_t* info), (h, dbid, info))
DB_DEFINE_BUILDS(void, db__user_get_info, (db_handle * h, tbs_dbid_t dbid, qib_user_info_t* info),
                 (h, dbid, info))
DB_DEFINE_BUILDS(void, db__user_set_image,
                 (db_handle * h, tbs_dbid_t dbid, qib_image_kind_t kind, const void* bytes,
                  std::int32_t length),
                 (h, dbid, kind, bytes, length))
DB_DEFINE_BUILDS(void, db__user_get_image,
                 (db_handle * h, tbs_dbid_t dbid, qib_image_kind_t* kind, char** bytes,
                  std::int32_t* length),
                 (h, dbid, kind, bytes, length))
DB_DEFINE_BUILDS(tbs_dbid_t, db__user_lookup_login_name,
                 (db_handle * h, tbs_dbid_t domain, const char* login), (h, domain, login))
DB_DEFINE_BUILDS(tbs_dbid_t, db__user_lookup_identity,
                 (db_handle * h, tbs_dbid_t domain, const char* identity), (h, domain, identity))
DB_DEFINE_BUILDS(void, db__user_add_ref, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__user_drop_ref, (db_handle * h, tbs_dbid_t dbid), (h, dbid))

namespace {

// The kind of users in both schemas; a user still referred to is not
// deleted (15).
DB_REGISTER_KIND(db::schema80, QIB_MTYPE_USER, db::kind_create<db__user_create_obj_80>,
                 db::kind_delete<db__user_delete_obj_80>, db__user_next_objs_80);
// The references of jov view associations and schema-54 work entries.
DB_REGISTER_OP(db::ext::user_add_ref, db__user_add_ref_80, db__user_add_ref_54);
DB_REGISTER_OP(db::ext::user_drop_ref, db__user_drop_ref_80, db__user_drop_ref_54);
DB_REGISTER_KIND(db::schema54, QIB_MTYPE_USER, db::kind_create<db__user_create_obj_54>,
                 db::kind_delete<db__user_delete_obj_54>, db__user_next_objs_54);

}  // namespace
