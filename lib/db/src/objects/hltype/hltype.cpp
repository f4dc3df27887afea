// Hyperlink-type records.
//
// Record (schema 80: 51, schema 54: 33; 32 bytes): dbid @0 (unique key),
// value 1 @4, strid of string 1 @8, strid of string 2 @16, value 2 @24,
// value 3 @28.  The record holds one reference on each nonzero strid.
#include "objects/hltype/hltype.h"

#include "base/frame/module.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"

namespace {

// Stores, rewrites, reads, deletes and lists the hyperlink-type records, each found by its dbid. A
// record starts with both string ids 0, gains its texts through an update, and gives up its string
// references when it is updated again or deleted. Update and delete work on the engine's current
// record, so the order of record and string calls matters in both.
template <class S>
using hltype_rec = typename S::hltype::record;

}  // namespace

template <class S>
void db__hlink_type_create_obj(db_handle* h, tbs_dbid_t hltype) {
    hltype_rec<S> rec{};
    rec.dbid = hltype;
    db::eng(h).fillnew(S::hltype::rec, &rec);
}

template <class S>
void db__hlink_type_update_info(db_handle* h, tbs_dbid_t hltype, std::int32_t value1,
                                const char* string1, std::int32_t value2, const char* string2,
                                std::int32_t value3) {
    // The record is read first (a missing type stores nothing), and the new
    // strings are stored before the old ones are dropped, so a text written
    // again unchanged keeps its string.
    db::eng e(h);
    const hltype_rec<S> old = db::read_record<hltype_rec<S>>(e, S::hltype::dbid, hltype);
    // Storing strings can move the engine's current record, so the address is kept here and
    // restored before the rewrite.
    const DB_ADDR at = e.crget();
    const db_strid_t id1 = db__str_store_ascii_str<S>(h, string1);
    const db_strid_t id2 = db__str_store_ascii_str<S>(h, string2);
    // The fields follow the record layout, not the parameter order: value1 1, string1 "a", value2
    // 2, string2 "b", value3 3 become {hltype, 1, id of "a", id of "b", 2, 3}.
    const hltype_rec<S> rec{hltype, value1, id1, id2, value2, value3};
    e.crset(at);
    e.recwrite(&rec);
    // The ids come from the copy read earlier, because the record now holds the new ones.
    db__str_delete_str<S>(h, old.str1);
    db__str_delete_str<S>(h, old.str2);
}

// Takes no reference on the string ids it hands out; they rest on the record's own references,
// which a later update or delete drops.
template <class S>
void db__hlink_type_get_info(db_handle* h, tbs_dbid_t hltype, std::int32_t* value1,
                             db_strid_t* string1, std::int32_t* value2, db_strid_t* string2,
                             std::int32_t* value3) {
    db::eng e(h);
    const hltype_rec<S> rec = db::read_record<hltype_rec<S>>(e, S::hltype::dbid, hltype);
    if (value1 != nullptr) *value1 = rec.value1;
    if (string1 != nullptr) *string1 = rec.str1;
    if (value2 != nullptr) *value2 = rec.value2;
    if (string2 != nullptr) *string2 = rec.str2;
    if (value3 != nullptr) *value3 = rec.value3;
}

template <class S>
void db__hlink_type_delete_obj(db_handle* h, tbs_dbid_t hltype) {
    db::eng e(h);
    const hltype_rec<S> rec = db::read_record<hltype_rec<S>>(e, S::hltype::dbid, hltype);
    // Deletes the record that the read left current, so this comes before any string call; the
    // copy still supplies the ids to drop.
    e.disdel();
    db__str_delete_str<S>(h, rec.str1);
    db__str_delete_str<S>(h, rec.str2);
}

template <class S>
void db__hlink_type_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int n,
                              tbs_dbid_t* out, int* count) {
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_HLINK_TYPE);
    // Passes the fixed metatype rather than mtype, which the caller need only supply on the first
    // call.
    db__obj_next_objs_util<S>(h, QIB_MTYPE_HLINK_TYPE, S::hltype::dbid, 0, cursor, n, out, count);
}

// Each entry repeats its template's parameters and then their names in order, so a signature
// change must be made here, in the template and in the header.
DB_DEFINE_BUILDS(void, db__hlink_type_create_obj, (db_handle * h, tbs_dbid_t hltype), (h, hltype))
DB_DEFINE_BUILDS(void, db__hlink_type_update_info,
                 (db_handle * h, tbs_dbid_t hltype, std::int32_t value1, const char* string1,
                  std::int32_t value2, const char* string2, std::int32_t value3),
                 (h, hltype, value1, string1, value2, string2, value3))
DB_DEFINE_BUILDS(void, db__hlink_type_get_info,
                 (db_handle * h, tbs_dbid_t hltype, std::int32_t* value1, db_strid_t* string1,
                  std::int32_t* value2, db_strid_t* string2, std::int32_t* value3),
                 (h, hltype, value1, string1, value2, string2, value3))
DB_DEFINE_BUILDS(void, db__hlink_type_delete_obj, (db_handle * h, tbs_dbid_t hltype), (h, hltype))
DB_DEFINE_BUILDS(void, db__hlink_type_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, n, out, count))
