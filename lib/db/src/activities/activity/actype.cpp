// Activity types: the activity-type record (schema-80 record 64, schema-54
// record 46).
#include "activities/activity/actype.h"

#include "activities/activity/util.h"
#include "base/frame/module.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"

namespace {

// Layout of the activity-type record (32 bytes): activity-type object dbid
// (unique key), referenced object dbid, name-generation sequence number and
// rule (32-bit words), string ids of the name-generation text and of the
// comment (shared strings, 0 for none).
template <class S>
using actype_rec = typename S::activity_type::record;

}  // namespace

template <class S>
void db__activity_type_create_obj(db_handle* h, tbs_dbid_t dbid) {
    actype_rec<S> rec{};
    rec.dbid = dbid;
    db::eng(h).fillnew(S::activity_type::rec, &rec);
}

template <class S>
void db__activity_type_delete_obj(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    const auto rec = db::read_record<actype_rec<S>>(e, S::activity_type::dbid, dbid);
    e.disdel();
    db__str_delete_str<S>(h, rec.namegen_text);
    db__str_delete_str<S>(h, rec.comment);
}

template <class S>
void db__activity_type_set_info(db_handle* h, tbs_dbid_t dbid, const qib_actype_info_t* info) {
    if (info == nullptr) db::refuse(h);
    // New strings first, so that a failed write keeps the old ones and
    // setting the same texts again keeps their strings.
    const db_strid_t text = db__str_store_ascii_str<S>(h, info->text);
    const db_strid_t comment = db__str_store_ascii_str<S>(h, info->text2);
    db::eng e(h);
    auto rec = db::read_record<actype_rec<S>>(e, S::activity_type::dbid, dbid);
    const db_strid_t old_text = rec.namegen_text, old_comment = rec.comment;
    rec.ref_dbid = info->dbid;
    rec.namegen_seq = static_cast<std::int32_t>(info->seq);
    rec.namegen_rule = info->rule;
    rec.namegen_text = text;
    rec.comment = comment;
    e.recwrite(&rec);
    db__str_delete_str<S>(h, old_text);
    db__str_delete_str<S>(h, old_comment);
}

template <class S>
void db__activity_type_get_info(db_handle* h, tbs_dbid_t dbid, qib_actype_info_t* info) {
    db::eng e(h);
    const auto rec = db::read_record<actype_rec<S>>(e, S::activity_type::dbid, dbid);
    qib_actype_info_t got{};
    got.rule = rec.namegen_rule;
    got.seq = static_cast<qib_namegen_seq_t>(rec.namegen_seq);
    got.dbid = rec.ref_dbid;
    db_str_buf text;
    text.p = db::activity::copy_text<S>(h, rec.namegen_text);
    got.text2 = db::activity::copy_text<S>(h, rec.comment);
    got.text = text.release();
    *info = got;
}

void db__activity_type_free_info_80(qib_actype_info_t* info) {
    db__str_free_str_80(&info->text);
    db__str_free_str_80(&info->text2);
}
void db__activity_type_free_info_54(qib_actype_info_t* info) {
    db__activity_type_free_info_80(info);
}

template <class S>
void db__activity_type_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                 tbs_dbid_t* out, int* count) {
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_ACTIVITY_TYPE);
    db__obj_next_objs_util<S>(h, mtype, S::activity_type::dbid, 0, cursor, batch, out, count);
}

DB_DEFINE_BUILDS(void, db__activity_type_create_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__activity_type_delete_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__activity_type_set_info,
                 (db_handle * h, tbs_dbid_t dbid, const qib_actype_info_t* info), (h, dbid, info))
DB_DEFINE_BUILDS(void, db__activity_type_get_info,
                 (db_handle * h, tbs_dbid_t dbid, qib_actype_info_t* info), (h, dbid, info))
DB_DEFINE_BUILDS(void, db__activity_type_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, batch, out, count))

namespace {

// The type module creates, deletes and lists the kind records of activity
// types through these entries, in both schemas.
DB_REGISTER_OP(db::ext::activity_type_create_obj, db__activity_type_create_obj_80,
               db__activity_type_create_obj_54);
DB_REGISTER_OP(db::ext::activity_type_delete_obj, db__activity_type_delete_obj_80,
               db__activity_type_delete_obj_54);
DB_REGISTER_OP(db::ext::activity_type_next_objs, db__activity_type_next_objs_80,
               db__activity_type_next_objs_54);

}  // namespace
