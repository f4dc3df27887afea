// Checkpoints: record 63 of schema 54; baseline records in schema 80, which
// lists its record 81.  The mastership check of the delete and rename paths.
#include "cm/checkpoint/checkpoint.h"

#include <utility>

#include "hlinks/arrow/arrow.h"
#include "cm/baseline/baseline.h"
#include "base/frame/module.h"
#include "cm/jovtree/entry_list.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "base/sys/sysrec.h"
#include "objects/wkobj/wkobj.h"

namespace {

// Layout of the checkpoint record (40 bytes; record 63 of schema 54, 81 of
// schema 80): the checkpoint object's dbid (unique key), the info dbid, the
// string ids of text1 and text2 (shared), the change-set list's string id
// (private), the configuration kind (int32).
template <class S>
using checkpoint_rec = typename S::checkpoint::record;

constexpr qib_mtype_t QIB_MTYPE_LABEL_TYPE = 20;

static_assert(sizeof(qib_checkpoint_cset_list_t) == 8);
static_assert(sizeof(qib_checkpoint_cset_list_t) == sizeof(qib_jov_baseline_cset_list_t));

template <class S>
checkpoint_rec<S> read_checkpoint(db::eng& e, tbs_dbid_t checkpoint) {
    return db::read_record<checkpoint_rec<S>>(e, S::checkpoint::dbid, checkpoint);
}

// Whether objects stored with the metatype are checkpoints to the check:
// schema 80 makes every new checkpoint a baseline (41).
template <class S>
bool checkpoint_kind(qib_mtype_t stored) {
    if (stored == QIB_MTYPE_CHECKPOINT) return true;
    return S::schema == 80 && stored == QIB_MTYPE_JOV_BASELINE;
}

// The object at the other end of the checkpoint's one arrow of type 69, or
// 0 when there is no such arrow or its end lies in another qib.
template <class S>
tbs_dbid_t tied_object(db_handle* h, tbs_dbid_t checkpoint) {
    const tbs_dbid_t hltype = db__obj_lookup_wk_obj<S>(h, DB_WK_CHECKPOINT_HLTYPE);
    // Without the type no arrow can be of it (0 would ask for every type).
    if (hltype == 0) return 0;
    tbs_dbid_t arrows[2] = {};
    int found = 0;
    db_scoped_cursor walk(h);
    do {
        int got = 0;
        db__hlink_next_obj_arrows<S>(h, checkpoint, 1, hltype, &walk.c, 2 - found, arrows + found,
                                     &got);
        found += got;
    } while (walk.c != nullptr && found < 2);
    if (found == 0) return 0;
    // The check reads one tie to one label type; anything else in the
    // database is not what it can decide on.
    if (found > 1) db::refuse(h);
    tbs_dbid_t end = 0;
    tbs_dbid_t type = 0;
    tbs_oid_t qib_oid{};
    tbs_oid_t oid{};
    int count = 0;
    db__hlink_get_arrows_dbids<S>(h, arrows, 1, 0, &end, &type, &qib_oid, &oid, &count);
    return end;
}

}  // namespace

template <class S>
void db__checkpoint_create_obj(db_handle* h, tbs_dbid_t checkpoint) {
    if constexpr (S::schema == 80) {
        db__jov_baseline_create_obj_80(h, checkpoint);
    } else {
        checkpoint_rec<S> rec{};
        rec.dbid = checkpoint;
        db::eng(h).fillnew(S::checkpoint::rec, &rec);
    }
}

template <class S>
void db__checkpoint_set_info(db_handle* h, tbs_dbid_t checkpoint,
                             const qib_checkpoint_info_t* info) {
    if constexpr (S::schema == 80) {
        // The baseline record keeps the texts the other way round.
        const qib_jov_baseline_info_t as_baseline{info->dbid, 0, info->text2, info->text1};
        db__jov_baseline_set_info_80(h, checkpoint, &as_baseline);
    } else {
        // The record first: a missing checkpoint stores no string.
        db::eng e(h);
        e.find_dbid(S::checkpoint::dbid, checkpoint);
        const db_strid_t text1 = db__str_store_ascii_str<S>(h, info->text1);
        const db_strid_t text2 = db__str_store_ascii_str<S>(h, info->text2);
        checkpoint_rec<S> rec = read_checkpoint<S>(e, checkpoint);
        const db_strid_t old1 = rec.text_a;
        const db_strid_t old2 = rec.text_b;
        rec.info_dbid = info->dbid;
        rec.text_a = text1;
        rec.text_b = text2;
        rec.config_kind = info->kind;
        e.recwrite(&rec);
        db__str_delete_str<S>(h, old1);
        db__str_delete_str<S>(h, old2);
    }
}

template <class S>
void db__checkpoint_get_info(db_handle* h, tbs_dbid_t checkpoint, qib_checkpoint_info_t* info) {
    DB_ASSERT(info != nullptr);
    *info = {};
    if constexpr (S::schema == 80) {
        qib_jov_baseline_info_t b{};
        db__jov_baseline_get_info_80(h, checkpoint, &b);
        // The texts change hands, no copy needed.
        *info = {b.dbid, b.text2, 0, b.text1};
    } else {
        db::eng e(h);
        const checkpoint_rec<S> rec = read_checkpoint<S>(e, checkpoint);
        // Both texts are read before the info holds either.
        db::str_buffer text1;
        db::str_buffer text2;
        db__str_get_ascii_str<S>(h, rec.text_a, &text1.p);
        db__str_get_ascii_str<S>(h, rec.text_b, &text2.p);
        info->dbid = rec.info_dbid;
        info->kind = rec.config_kind;
        info->text1 = std::exchange(text1.p, nullptr);
        info->text2 = std::exchange(text2.p, nullptr);
    }
}

void db__checkpoint_free_info_80(qib_checkpoint_info_t* info) {
    db__str_free_str_80(&info->text1);
    db__str_free_str_80(&info->text2);
}

void db__checkpoint_free_info_54(qib_checkpoint_info_t* info) {
    db__str_free_str_54(&info->text1);
    db__str_free_str_54(&info->text2);
}

template <class S>
void db__checkpoint_set_cset_list(db_handle* h, tbs_dbid_t checkpoint, int n,
                                  const qib_checkpoint_cset_list_t* entries) {
    if constexpr (S::schema == 80) {
        db::jov::store_list<S>(h, S::jov_baseline::dbid, checkpoint, S::jov_baseline::cset_list,
                               entries, n, sizeof *entries);
    } else {
        db::jov::store_list<S>(h, S::checkpoint::dbid, checkpoint, S::checkpoint::cset_list,
                               entries, n, sizeof *entries);
    }
}

template <class S>
void db__checkpoint_get_cset_list(db_handle* h, tbs_dbid_t checkpoint, int* n,
                                  qib_checkpoint_cset_list_t** entries) {
    void* list = nullptr;
    if constexpr (S::schema == 80) {
        *n = db::jov::load_list<S>(h, S::jov_baseline::dbid, checkpoint, S::jov_baseline::cset_list,
                                   sizeof **entries, &list);
    } else {
        *n = db::jov::load_list<S>(h, S::checkpoint::dbid, checkpoint, S::checkpoint::cset_list,
                                   sizeof **entries, &list);
    }
    *entries = static_cast<qib_checkpoint_cset_list_t*>(list);
}

void db__checkpoint_free_cset_list_80(qib_checkpoint_cset_list_t* entries) {
    db::jov::free_list(entries);
}

void db__checkpoint_free_cset_list_54(qib_checkpoint_cset_list_t* entries) {
    db::jov::free_list(entries);
}

template <class S>
int db__checkpoint_is_mod_master_blocked(db_handle* h, tbs_dbid_t checkpoint) {
    if (h->mod_master_check == 0) return 0;
    if (!checkpoint_kind<S>(db__obj_get_obj_mtype<S>(h, checkpoint))) return 0;
    const tbs_dbid_t tied = tied_object<S>(h, checkpoint);
    if (tied == 0) return 0;
    qib_mtype_t mtype = 0;
    std::uint32_t info = 0;
    db__obj_get_obj<S>(h, tied, nullptr, &mtype, nullptr, nullptr, &info);
    if (mtype != QIB_MTYPE_LABEL_TYPE) db::refuse(h);
    if ((info & DB_OBJ_INFO_MOD_MASTER) == 0) return 0;
    if (h->replica_known == 0) {
        db__misc_access_this_replica_dbid<S>(h, 0, &h->replica_dbid);
        h->replica_known = 1;
    }
    return db__obj_get_obj_master<S>(h, tied) != h->replica_dbid ? 1 : 0;
}

template <class S>
void db__checkpoint_require_not_blocked(db_handle* h, tbs_dbid_t object) {
    // Through the entry, so that the check is the one the rename asks too.
    if (h->mod_master_check == 0 || !db::ext::checkpoint_is_mod_master_blocked.filled(S::schema) ||
        db::ext::checkpoint_is_mod_master_blocked(h, object) == 0)
        return;
    // A client may call itself anything: the "sync" waiver needs a caller
    // this transaction has verified as privileged.
    const bool sync = h->client_name.find("sync") != std::string::npos;
    if (sync && h->privileged_caller != 0) return;
    imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_MODMASTER_LOCKED, h->client_name.c_str());
    db::refuse_change(DB_REFUSED, true);
}

template <class S>
void db__checkpoint_delete_obj(db_handle* h, tbs_dbid_t checkpoint) {
    db__checkpoint_require_not_blocked<S>(h, checkpoint);
    if constexpr (S::schema == 80) {
        db__jov_baseline_delete_obj_80(h, checkpoint);
    } else {
        db::eng e(h);
        const checkpoint_rec<S> rec = read_checkpoint<S>(e, checkpoint);
        e.disdel();
        db__str_delete_str<S>(h, rec.text_a);
        db__str_delete_str<S>(h, rec.text_b);
        db__str_delete_str<S>(h, rec.cset_list);
        db::ext::process_delete_var_all(h, checkpoint);
    }
}

template <class S>
void db__checkpoint_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                              tbs_dbid_t* out, int* count) {
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_CHECKPOINT);
    db__obj_next_objs_util<S>(h, mtype, S::checkpoint::dbid, 0, cursor, batch, out, count);
}

DB_DEFINE_BUILDS(void, db__checkpoint_create_obj, (db_handle * h, tbs_dbid_t checkpoint),
                 (h, checkpoint))
DB_DEFINE_BUILDS(void, db__checkpoint_set_info,
                 (db_handle * h, tbs_dbid_t checkpoint, const qib_checkpoint_info_t* info),
                 (h, checkpoint, info))
DB_DEFINE_BUILDS(void, db__checkpoint_get_info,
                 (db_handle * h, tbs_dbid_t checkpoint, qib_checkpoint_info_t* info),
                 (h, checkpoint, info))
DB_DEFINE_BUILDS(void, db__checkpoint_set_cset_list,
                 (db_handle * h, tbs_dbid_t checkpoint, int n,
                  const qib_checkpoint_cset_list_t* entries),
                 (h, checkpoint, n, entries))
DB_DEFINE_BUILDS(void, db__checkpoint_get_cset_list,
                 (db_handle * h, tbs_dbid_t checkpoint, int* n,
                  qib_checkpoint_cset_list_t** entries),
                 (h, checkpoint, n, entries))
DB_DEFINE_BUILDS(int, db__checkpoint_is_mod_master_blocked, (db_handle * h, tbs_dbid_t checkpoint),
                 (h, checkpoint))
DB_DEFINE_BUILDS(void, db__checkpoint_require_not_blocked, (db_handle * h, tbs_dbid_t object),
                 (h, object))
DB_DEFINE_BUILDS(void, db__checkpoint_delete_obj, (db_handle * h, tbs_dbid_t checkpoint),
                 (h, checkpoint))
DB_DEFINE_BUILDS(void, db__checkpoint_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, batch, out, count))

namespace {

DB_REGISTER_KIND(db::schema80, QIB_MTYPE_CHECKPOINT, db::kind_create<db__checkpoint_create_obj_80>,
                 db::kind_delete_always<db__checkpoint_delete_obj_80>, db__checkpoint_next_objs_80);
DB_REGISTER_OP(db::ext::checkpoint_is_mod_master_blocked, db__checkpoint_is_mod_master_blocked_80,
               db__checkpoint_is_mod_master_blocked_54);
DB_REGISTER_OP(db::ext::checkpoint_require_not_blocked, db__checkpoint_require_not_blocked_80,
               db__checkpoint_require_not_blocked_54);

// Schema 54 keeps its checkpoints in the same kind; a stored baseline of
// schema 80 is deleted through the checkpoint delete, which checks the
// mastership first.
DB_REGISTER_KIND(db::schema54, QIB_MTYPE_CHECKPOINT, db::kind_create<db__checkpoint_create_obj_54>,
                 db::kind_delete_always<db__checkpoint_delete_obj_54>, db__checkpoint_next_objs_54);
DB_REGISTER_KIND(db::schema80, QIB_MTYPE_JOV_BASELINE,
                 db::kind_create<db__jov_baseline_create_obj_80>,
                 db::kind_delete_always<db__checkpoint_delete_obj_80>,
                 db__jov_baseline_next_objs_80);

}  // namespace
