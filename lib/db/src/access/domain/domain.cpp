// Domains: the domain record (schema-80 record 68, schema-54 record 50).
#include "access/domain/domain.h"

#include "base/frame/module.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"

namespace {

// Layout of the domain record (24 bytes): domain object dbid (unique key),
// 4 bytes of padding, name string id (the record holds one reference on
// it, 0 for none), reference count (int32).
template <class S>
using domain_rec = typename S::domain::record;

// Looks the record up through its unique dbid key and returns a copy. It also leaves that record
// current in the engine, which the keyless recwrite and disdel calls further down depend on.
template <class S>
domain_rec<S> read_domain(db::eng& e, tbs_dbid_t dbid) {
    return db::read_record<domain_rec<S>>(e, S::domain::dbid, dbid);
}

}  // namespace

template <class S>
void db__domain_create_obj(db_handle* h, tbs_dbid_t dbid) {
    // Name 0 means the new domain holds no string reference yet, and count 0 means it can be
    // deleted straight away.
    const domain_rec<S> rec{dbid, 0, 0};
    db::eng(h).fillnew(S::domain::rec, &rec);
}

template <class S>
void db__domain_set_info(db_handle* h, tbs_dbid_t dbid, const db_domain_info_t* info) {
    db::eng e(h);
    // A missing domain must leave no string behind: look before storing.
    read_domain<S>(e, dbid);
    const db_strid_t name = db__str_store_ascii_str<S>(h, info->name);
    // Read again because recwrite takes no key: the domain must be the current record after the
    // string store has done its own work.
    domain_rec<S> rec = read_domain<S>(e, dbid);
    const db_strid_t old = rec.name;
    rec.name = name;
    e.recwrite(&rec);
    // The old reference is given up only once the record names the new string, so the record never
    // points at a released one.
    db__str_delete_str<S>(h, old);
}

template <class S>
void db__domain_get_info(db_handle* h, tbs_dbid_t dbid, db_domain_info_t* info) {
    db::eng e(h);
    const domain_rec<S> rec = read_domain<S>(e, dbid);
    db__str_get_ascii_str<S>(h, rec.name, &info->name);
}

template <class S>
void db__domain_free_info(db_handle* /*h*/, db_domain_info_t* info) {
    // Both schema builds free the buffer through the schema-80 function, and the handle is not
    // needed for it.
    db__str_free_str_80(&info->name);
}

template <class S>
int db__domain_delete_obj(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    const domain_rec<S> rec = read_domain<S>(e, dbid);
    // Tested before anything changes, so a refused delete leaves both the record and its name
    // string in place.
    if (rec.refcount != 0) return DB_REFERENCED;
    // Deletes the record read_domain just made current; rec is a copy, so its name id is still
    // usable on the next line.
    e.disdel();
    db__str_delete_str<S>(h, rec.name);
    return DB_OK;
}

template <class S>
void db__domain_add_ref(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    // Only the count field is rewritten, so 2 becomes 3 and the name stays untouched.
    db::rewrite_field<std::int32_t>(e, S::domain::dbid, dbid, S::domain::refcount,
                                    [](std::int32_t n) { return n + 1; });
}

template <class S>
void db__domain_drop_ref(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    // The new count is chosen per schema: from 1, schema 54 goes to 0 while schema 80 stays at 1.
    db::rewrite_field<std::int32_t>(e, S::domain::dbid, dbid, S::domain::refcount,
                                    db__obj_dropped_ref_count<S>);
}

template <class S>
void db__domain_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                          tbs_dbid_t* out, int* count) {
    // The kind is checked before the scan, which walks the domain key whatever mtype says.
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_DOMAIN);
    db__obj_next_objs_util<S>(h, mtype, S::domain::dbid, 0, cursor, batch, out, count);
}

// These make the _80 and _54 functions from the templates; the registrations below refer to them
// by those names.
DB_DEFINE_BUILDS(void, db__domain_create_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__domain_set_info,
                 (db_handle * h, tbs_dbid_t dbid, const db_domain_info_t* info), (h, dbid, info))
DB_DEFINE_BUILDS(void, db__domain_get_info,
                 (db_handle * h, tbs_dbid_t dbid, db_domain_info_t* info), (h, dbid, info))
DB_DEFINE_BUILDS(void, db__domain_free_info, (db_handle * h, db_domain_info_t* info), (h, info))
DB_DEFINE_BUILDS(int, db__domain_delete_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__domain_add_ref, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__domain_drop_ref, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__domain_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, batch, out, count))

namespace {

DB_REGISTER_KIND(db::schema80, QIB_MTYPE_DOMAIN, db::kind_create<db__domain_create_obj_80>,
                 db::kind_delete<db__domain_delete_obj_80>, db__domain_next_objs_80);
DB_REGISTER_KIND(db::schema54, QIB_MTYPE_DOMAIN, db::kind_create<db__domain_create_obj_54>,
                 db::kind_delete<db__domain_delete_obj_54>, db__domain_next_objs_54);

}  // namespace
