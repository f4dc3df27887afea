// Replicas and replica types: the replica record (schema-80 record 60,
// schema-54 record 42) and the replica-type record (record 59, 54: 41).
#include "hlinks/replica/replica.h"

#include <climits>

#include "base/frame/module.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "hlinks/reprows/reprows.h"
#include "objects/type/type.h"

namespace {

// Layout of the schema-80 replica record (24 bytes): replica dbid (unique
// key), 4 bytes of padding, string id at 8, time at 16 and a second time
// word at 20 written with the same time.  Schema 54 (record 42, 24 bytes)
// has no second time word.
template <class S>
using replica_rec = typename S::replica::record;

// Layout of the replica-type record (16 bytes): replica type dbid (unique
// key), referenced object dbid, string id of the filter entries (8 bytes
// each: kind, object dbid), 0 for none.
template <class S>
using rptype_rec = typename S::replica_type::record;

constexpr int filter_entry_size = static_cast<int>(sizeof(qib_filter_entry_t));
static_assert(filter_entry_size == 8);

// Deletes the record of the dbid and drops the reference it held on its string.
template <class S, class Rec>
void delete_holding_string(db_handle* h, long key, tbs_dbid_t dbid, db_strid_t Rec::*str) {
    db::eng e(h);
    const Rec rec = db::read_record<Rec>(e, key, dbid);
    e.disdel();
    db__str_delete_str<S>(h, rec.*str);
}

}  // namespace

template <class S>
void db__replica_create_obj(db_handle* h, tbs_dbid_t dbid) {
    replica_rec<S> rec{};
    rec.dbid = dbid;
    db::eng(h).fillnew(S::replica::rec, &rec);
}

template <class S>
void db__replica_set_info(db_handle* h, tbs_dbid_t dbid, const qib_replica_info_t* info) {
    // The record first: a dbid that names no replica stores no string.
    db::eng e(h);
    e.find_dbid(S::replica::dbid, dbid);
    const db_strid_t fresh = db__str_store_ascii_str<S>(h, info->name);
    replica_rec<S> rec = db::read_record<replica_rec<S>>(e, S::replica::dbid, dbid);
    const db_strid_t old = rec.str;
    rec.str = fresh;
    rec.time = info->time;
    if constexpr (S::schema == 80) rec.time2 = info->time;
    e.recwrite(&rec);
    db__str_delete_str<S>(h, old);
}

template <class S>
void db__replica_get_info(db_handle* h, tbs_dbid_t dbid, qib_replica_info_t* info) {
    db::eng e(h);
    const replica_rec<S> rec = db::read_record<replica_rec<S>>(e, S::replica::dbid, dbid);
    info->time = rec.time;
    db__str_get_ascii_str<S>(h, rec.str, &info->name);
}

template <class S>
void db__replica_free_info(db_handle* /*h*/, qib_replica_info_t* info) {
    db__str_free_str_80(&info->name);
}

template <class S>
void db__replica_delete_obj(db_handle* h, tbs_dbid_t dbid) {
    db__replica_delete_rows_naming<S>(h, dbid);
    delete_holding_string<S>(h, S::replica::dbid, dbid, &replica_rec<S>::str);
}

template <class S>
void db__replica_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                           tbs_dbid_t* out, int* count) {
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_REPLICA);
    db__obj_next_objs_util<S>(h, mtype, S::replica::dbid, 0, cursor, batch, out, count);
}

// ---- Replica types ---------------------------------------------------------------------------------

template <class S>
void db__replica_type_create_obj(db_handle* h, tbs_dbid_t dbid) {
    rptype_rec<S> rec{};
    rec.dbid = dbid;
    db::eng(h).fillnew(S::replica_type::rec, &rec);
}

template <class S>
void db__replica_type_set_info(db_handle* h, tbs_dbid_t dbid, const qib_rptype_info_t* info) {
    // A count the caller's array cannot have, or one whose bytes overflow
    // a string's length.
    if (info->n < 0 || info->n > INT_MAX / filter_entry_size ||
        (info->n > 0 && info->entries == nullptr))
        db::refuse(h);
    const int length = info->n * filter_entry_size;
    db::eng e(h);
    e.find_dbid(S::replica_type::dbid, dbid);  // before the string is stored
    const db_strid_t fresh = db__str_store_str<S>(h, info->entries, length);
    rptype_rec<S> rec = db::read_record<rptype_rec<S>>(e, S::replica_type::dbid, dbid);
    const db_strid_t old = rec.filters;
    rec.ref_obj = info->dbid;
    rec.filters = fresh;
    e.recwrite(&rec);
    db__str_delete_str<S>(h, old);
}

template <class S>
void db__replica_type_get_info(db_handle* h, tbs_dbid_t dbid, qib_rptype_info_t* info) {
    db::eng e(h);
    const rptype_rec<S> rec = db::read_record<rptype_rec<S>>(e, S::replica_type::dbid, dbid);
    char* bytes = nullptr;
    int length = 0;
    db__str_get_str<S>(h, rec.filters, &bytes, &length);
    if (length % filter_entry_size != 0) {
        db__str_free_str_80(&bytes);
        DB_INTERNAL_ERROR();
    }
    info->dbid = rec.ref_obj;
    info->n = length / filter_entry_size;
    info->entries = reinterpret_cast<qib_filter_entry_t*>(bytes);
}

template <class S>
void db__replica_type_free_info(db_handle* /*h*/, qib_rptype_info_t* info) {
    char* bytes = reinterpret_cast<char*>(info->entries);
    db__str_free_str_80(&bytes);
    info->entries = nullptr;
    info->n = 0;
}

template <class S>
void db__replica_type_delete_obj(db_handle* h, tbs_dbid_t dbid) {
    delete_holding_string<S>(h, S::replica_type::dbid, dbid, &rptype_rec<S>::filters);
}

template <class S>
void db__replica_type_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                tbs_dbid_t* out, int* count) {
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_REPLICA_TYPE);
    db__obj_next_objs_util<S>(h, mtype, S::replica_type::dbid, 0, cursor, batch, out, count);
}

DB_DEFINE_BUILDS(void, db__replica_create_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__replica_set_info,
                 (db_handle * h, tbs_dbid_t dbid, const qib_replica_info_t* info), (h, dbid, info))
DB_DEFINE_BUILDS(void, db__replica_get_info,
                 (db_handle * h, tbs_dbid_t dbid, qib_replica_info_t* info), (h, dbid, info))
DB_DEFINE_BUILDS(void, db__replica_free_info, (db_handle * h, qib_replica_info_t* info), (h, info))
DB_DEFINE_BUILDS(void, db__replica_delete_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__replica_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, db__replica_type_create_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__replica_type_set_info,
                 (db_handle * h, tbs_dbid_t dbid, const qib_rptype_info_t* info), (h, dbid, info))
DB_DEFINE_BUILDS(void, db__replica_type_get_info,
                 (db_handle * h, tbs_dbid_t dbid, qib_rptype_info_t* info), (h, dbid, info))
DB_DEFINE_BUILDS(void, db__replica_type_free_info, (db_handle * h, qib_rptype_info_t* info),
                 (h, info))
DB_DEFINE_BUILDS(void, db__replica_type_delete_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__replica_type_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, batch, out, count))

namespace {

DB_REGISTER_KIND(db::schema80, QIB_MTYPE_REPLICA, db::kind_create<db__replica_create_obj_80>,
                 db::kind_delete_always<db__replica_delete_obj_80>, db__replica_next_objs_80);
DB_REGISTER_KIND(db::schema54, QIB_MTYPE_REPLICA, db::kind_create<db__replica_create_obj_54>,
                 db::kind_delete_always<db__replica_delete_obj_54>, db__replica_next_objs_54);

// Replica types are type objects: the type module creates, deletes and
// lists them, and passes on to these for their replica-type records.
DB_REGISTER_OP(db::type_kind::replica_type_create_obj, db__replica_type_create_obj_80,
               db__replica_type_create_obj_54);
DB_REGISTER_OP(db::type_kind::replica_type_delete_obj, db__replica_type_delete_obj_80,
               db__replica_type_delete_obj_54);
DB_REGISTER_OP(db::type_kind::replica_type_next_objs, db__replica_type_next_objs_80,
               db__replica_type_next_objs_54);

}  // namespace
