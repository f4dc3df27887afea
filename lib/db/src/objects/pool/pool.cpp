// Storage pools: the pool record (schema-80 record 56, schema-54 record 38).
#include "objects/pool/pool.h"

#include "base/frame/module.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"

namespace {

// Layout of the pool record (32 bytes): pool object dbid (unique key),
// kind, maximum size in kilobytes, reclaim size in kilobytes, age in hours
// (int32 each), 4 bytes of padding, alert command string id (the record
// holds one reference on it, 0 for none).
template <class S>
using pool_rec = typename S::pool::record;

template <class S>
pool_rec<S> read_pool(db::eng& e, tbs_dbid_t dbid) {
    return db::read_record<pool_rec<S>>(e, S::pool::dbid, dbid);
}

}  // namespace

template <class S>
void db__pool_create_obj(db_handle* h, tbs_dbid_t dbid) {
    pool_rec<S> rec{};
    rec.dbid = dbid;
    db::eng(h).fillnew(S::pool::rec, &rec);
}

template <class S>
void db__pool_set_info(db_handle* h, tbs_dbid_t dbid, const db_pool_info_t* info) {
    // The record first: a dbid that names no pool stores no string.
    db::eng e(h);
    read_pool<S>(e, dbid);
    const db_strid_t cmd = db__str_store_ascii_str<S>(h, info->alert_cmd);
    pool_rec<S> rec = read_pool<S>(e, dbid);
    const db_strid_t old = rec.alert_cmd;
    rec.pool_kind = info->kind;
    rec.max_kb = info->max_kb;
    rec.reclaim_kb = info->reclaim_kb;
    rec.age_hours = info->age_hours;
    rec.alert_cmd = cmd;
    e.recwrite(&rec);
    db__str_delete_str<S>(h, old);
}

template <class S>
void db__pool_get_info(db_handle* h, tbs_dbid_t dbid, db_pool_info_t* info) {
    db::eng e(h);
    const pool_rec<S> rec = read_pool<S>(e, dbid);
    info->kind = rec.pool_kind;
    info->max_kb = rec.max_kb;
    info->reclaim_kb = rec.reclaim_kb;
    info->age_hours = rec.age_hours;
    db__str_get_ascii_str<S>(h, rec.alert_cmd, &info->alert_cmd);
}

template <class S>
void db__pool_free_info(db_handle* /*h*/, db_pool_info_t* info) {
    db__str_free_str_80(&info->alert_cmd);
}

template <class S>
void db__pool_delete_obj(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    const pool_rec<S> rec = read_pool<S>(e, dbid);
    e.disdel();
    db__str_delete_str<S>(h, rec.alert_cmd);
}

template <class S>
void db__pool_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                        tbs_dbid_t* out, int* count) {
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_POOL);
    db__obj_next_objs_util<S>(h, mtype, S::pool::dbid, 0, cursor, batch, out, count);
}

DB_DEFINE_BUILDS(void, db__pool_create_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__pool_set_info,
                 (db_handle * h, tbs_dbid_t dbid, const db_pool_info_t* info), (h, dbid, info))
DB_DEFINE_BUILDS(void, db__pool_get_info, (db_handle * h, tbs_dbid_t dbid, db_pool_info_t* info),
                 (h, dbid, info))
DB_DEFINE_BUILDS(void, db__pool_free_info, (db_handle * h, db_pool_info_t* info), (h, info))
DB_DEFINE_BUILDS(void, db__pool_delete_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__pool_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, batch, out, count))

namespace {

DB_REGISTER_KIND(db::schema80, QIB_MTYPE_POOL, db::kind_create<db__pool_create_obj_80>,
                 db::kind_delete_always<db__pool_delete_obj_80>, db__pool_next_objs_80);
DB_REGISTER_KIND(db::schema54, QIB_MTYPE_POOL, db::kind_create<db__pool_create_obj_54>,
                 db::kind_delete_always<db__pool_delete_obj_54>, db__pool_next_objs_54);

}  // namespace
