// The repository's settings record (record 24), its family feature level
// and the project-repository instance record (record 23).
#include "access/settings/settings.h"

#include <cstring>

#include "objects/attr/attr.h"
#include "objects/attrtype/attrtype.h"
#include "base/frame/module.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "objects/wkobj/wkobj.h"

namespace db::qib_step {

namespace {

// An integer value through the attribute records; a value of another kind
// counts as none (its bytes handle, if any, is released).
template <class S>
int attr_int(db_handle* h, tbs_dbid_t obj, tbs_dbid_t attr_type, std::int32_t* value) {
    db_attr_value_t v{};
    if (db__attr_get_obj_attr<S>(h, obj, attr_type, &v) == 0) return 0;
    if (v.bytes != 0) {
        db__attr_free_bytes_value<S>(h, &v.bytes);
        return 0;
    }
    *value = v.integer;
    return 1;
}

}  // namespace

constinit schema_op<int(db_handle*, tbs_dbid_t, tbs_dbid_t, std::int32_t*)> attr_get_obj_int{
    "attr_get_obj_int", attr_int<db::schema80>, attr_int<db::schema54>};

}  // namespace db::qib_step

namespace {

using S80 = db::schema80;
using settings_rec = S80::qib_settings::record;
using instance_rec = S80::project_instance::record;

// Bytes of one stored owner identity, and of the whole group list.
constexpr int owner_sid_bytes = CREDUTL_SID_SIZE;
constexpr int owner_groups_bytes = CREDUTL_SID_SIZE * CREDUTL_MAX_GROUPS;

tbs_dbid_t repository(db_handle* h) {
    return db__obj_lookup_wk_obj_80(h, DB_WK_QIB);
}

// The settings record of the repository object made current and read; a
// repository without an object, or an object without settings, takes the
// dbid-miss path.
settings_rec read_settings(db::eng& e, tbs_dbid_t qib, db::srcloc at = db::srcloc::current()) {
    return db::read_record<settings_rec>(e, S80::qib_settings::dbid, qib, at);
}

// The settings record read through f, or the value of a repository
// without an object.
template <class T, class F>
T read_setting(db_handle* h, T without, F&& f) {
    const tbs_dbid_t qib = repository(h);
    if (qib == 0) return without;
    db::eng e(h);
    return f(read_settings(e, qib));
}

// Rewrites the settings record after f changed it.
template <class F>
void update_settings(db_handle* h, F&& f, db::srcloc at = db::srcloc::current()) {
    db::eng e(h);
    settings_rec rec = read_settings(e, repository(h), at);
    f(rec);
    e.recwrite(&rec, at);
}

// The instance record made current and read: the first key of its first
// slot.  False when there is none.
bool read_instance(db::eng& e, instance_rec* rec) {
    if (!e.keyfrst(S80::project_instance::root_folder)) return false;
    e.recread(rec);
    return true;
}

// Layout of the instance record (136 bytes): two slot dbids, then the
// eight 16-byte uuids in field order.
instance_rec instance_of(const db_qib_jov_pqib_info_t& info) {
    instance_rec rec{};
    rec.root_folder = info.legacy[0];
    rec.component_folder = info.legacy[1];
    tbs_uuid_t* u[8] = {&rec.uuid_activity,      &rec.uuid_timeline, &rec.uuid_stream,
                        &rec.uuid_project,       &rec.uuid_folder,   &rec.uuid_component,
                        &rec.uuid_legacy_folder, &rec.uuid_spare};
    for (int i = 0; i < 8; ++i) *u[i] = info.uuids[i];
    return rec;
}

db_qib_jov_pqib_info_t info_of(const instance_rec& rec) {
    db_qib_jov_pqib_info_t info{};
    info.legacy[0] = rec.root_folder;
    info.legacy[1] = rec.component_folder;
    const tbs_uuid_t* u[8] = {&rec.uuid_activity,      &rec.uuid_timeline, &rec.uuid_stream,
                              &rec.uuid_project,       &rec.uuid_folder,   &rec.uuid_component,
                              &rec.uuid_legacy_folder, &rec.uuid_spare};
    for (int i = 0; i < 8; ++i) info.uuids[i] = *u[i];
    return info;
}

// Scan state of the legacy-object listing: the next slot to hand out.
struct legacy_walk {
    std::int32_t next;
};

}  // namespace

// ---- Settings record -----------------------------------------------------------------------------

// Layout of the settings record (48 bytes): repository object dbid (unique
// key 24000), ACL enforcement level, minimum client feature level, a
// reserved word, the string ids of the owner's user identity (34 bytes),
// group identity (34 bytes) and further group identities (34 bytes each),
// then the two evil-twin words.
void db__qib_set_default_info_80(db_handle* h, tbs_dbid_t qib) {
    settings_rec rec{};
    rec.dbid = qib;
    rec.acl_level = DB_QIB_DEFAULT_ACL_LEVEL;
    rec.min_client_fl = DB_QIB_DEFAULT_MIN_CLIENT_FL;
    rec.evil_twin_mode = DB_QIB_DEFAULT_EVIL_TWIN_MODE;
    rec.evil_twin_case = DB_QIB_DEFAULT_EVIL_TWIN_CASE;
    db::eng(h).fillnew(S80::qib_settings::rec, &rec);
}
DB_DEFINE_REFUSED_54(void, db__qib_set_default_info, (db_handle * h, tbs_dbid_t))

void db__qib_get_acl_enforcement_80(db_handle* h, std::int32_t* level) {
    *level = read_setting(h, 0, [](const settings_rec& r) { return r.acl_level; });
}
DB_DEFINE_REFUSED_54(void, db__qib_get_acl_enforcement, (db_handle * h, std::int32_t*))

void db__qib_set_acl_enforcement_80(db_handle* h, std::int32_t level) {
    update_settings(h, [&](settings_rec& r) { r.acl_level = level; });
}
DB_DEFINE_REFUSED_54(void, db__qib_set_acl_enforcement, (db_handle * h, std::int32_t))

int db__qib_acl_enforced_80(db_handle* h, int level) {
    std::int32_t stored = 0;
    db__qib_get_acl_enforcement_80(h, &stored);
    return stored >= level ? 1 : 0;
}
DB_DEFINE_REFUSED_54(int, db__qib_acl_enforced, (db_handle * h, int))

void db__qib_get_min_client_fl_80(db_handle* h, std::int32_t* level) {
    *level = read_setting(h, DB_QIB_DEFAULT_MIN_CLIENT_FL,
                          [](const settings_rec& r) { return r.min_client_fl; });
}
DB_DEFINE_REFUSED_54(void, db__qib_get_min_client_fl, (db_handle * h, std::int32_t*))

void db__qib_set_min_client_fl_80(db_handle* h, std::int32_t level) {
    update_settings(h, [&](settings_rec& r) { r.min_client_fl = level; });
}
DB_DEFINE_REFUSED_54(void, db__qib_set_min_client_fl, (db_handle * h, std::int32_t))

void db__qib_get_qib_owner_80(db_handle* h, credutl_sid_credentials_t* owner) {
    const tbs_dbid_t qib = repository(h);
    if (qib == 0) return;
    db::eng e(h);
    const settings_rec rec = read_settings(e, qib);
    int length = 0;
    db__str_get_str_no_alloc_80(h, rec.owner_user, owner_sid_bytes, &owner->user_sid, &length);
    db__str_get_str_no_alloc_80(h, rec.owner_group, owner_sid_bytes, &owner->group_sid, &length);
    length = 0;
    db__str_get_str_no_alloc_80(h, rec.owner_groups, owner_groups_bytes, owner->groups, &length);
    owner->count = length / CREDUTL_SID_SIZE;
}
DB_DEFINE_REFUSED_54(void, db__qib_get_qib_owner, (db_handle * h, credutl_sid_credentials_t*))

void db__qib_set_qib_owner_80(db_handle* h, const credutl_sid_credentials_t* owner) {
    // The group list is read back into 32 places: a longer or negative
    // count is the caller's mistake, refused before anything is written.
    if (owner == nullptr || owner->count < 0 || owner->count > CREDUTL_MAX_GROUPS) db::refuse(h);
    const tbs_dbid_t qib = repository(h);
    if (qib == 0) db::refuse(h);
    {
        // A repository without its settings record fails before a string is
        // stored.
        db::eng e(h);
        read_settings(e, qib);
    }
    const db_strid_t user = db__str_store_str_80(h, &owner->user_sid, owner_sid_bytes);
    const db_strid_t group = db__str_store_str_80(h, &owner->group_sid, owner_sid_bytes);
    const db_strid_t groups =
        db__str_store_str_80(h, owner->groups, owner->count * CREDUTL_SID_SIZE);
    db_strid_t old[3] = {};
    update_settings(h, [&](settings_rec& r) {
        old[0] = r.owner_user;
        old[1] = r.owner_group;
        old[2] = r.owner_groups;
        r.owner_user = user;
        r.owner_group = group;
        r.owner_groups = groups;
    });
    for (db_strid_t s : old) db__str_delete_str_80(h, s);
}
DB_DEFINE_REFUSED_54(void, db__qib_set_qib_owner, (db_handle * h, const credutl_sid_credentials_t*))

void db__qib_delete_qib_owner_80(db_handle* h) {
    if (repository(h) == 0) db::refuse(h);
    db_strid_t old[3] = {};
    update_settings(h, [&](settings_rec& r) {
        old[0] = r.owner_user;
        old[1] = r.owner_group;
        old[2] = r.owner_groups;
        r.owner_user = r.owner_group = r.owner_groups = 0;
    });
    for (db_strid_t s : old) db__str_delete_str_80(h, s);
}
DB_DEFINE_REFUSED_54(void, db__qib_delete_qib_owner, (db_handle * h))

void db__qib_evil_twin_get_info_80(db_handle* h, qib_evil_twin_info_t* info) {
    *info = read_setting(
        h, qib_evil_twin_info_t{DB_QIB_DEFAULT_EVIL_TWIN_MODE, DB_QIB_DEFAULT_EVIL_TWIN_CASE},
        [](const settings_rec& r) {
            return qib_evil_twin_info_t{r.evil_twin_mode, r.evil_twin_case};
        });
}
DB_DEFINE_REFUSED_54(void, db__qib_evil_twin_get_info, (db_handle * h, qib_evil_twin_info_t*))

void db__qib_evil_twin_set_info_80(db_handle* h, const qib_evil_twin_info_t* info) {
    update_settings(h, [&](settings_rec& r) {
        r.evil_twin_mode = info->enforcement;
        r.evil_twin_case = info->flag;
    });
}
DB_DEFINE_REFUSED_54(void, db__qib_evil_twin_set_info, (db_handle * h, const qib_evil_twin_info_t*))

// ---- Family feature level --------------------------------------------------------------------------

template <class S>
int db__qib_get_family_fl(db_handle* h, std::int32_t* level) {
    if (h->qib_dbid == 0 && h->fl_attr_type_dbid == 0) {
        const tbs_dbid_t qib = db__obj_lookup_wk_obj<S>(h, DB_WK_QIB);
        tbs_dbid_t atype = db__obj_lookup_wk_obj<S>(h, DB_WK_FEATURE_LEVEL_ATYPE);
        if (atype == 0)
            atype = db__obj_resolve_obj_name<S>(h, QIB_MTYPE_ATTR_TYPE, DB_FEATURE_LEVEL_ATTR, 0);
        if (qib == 0 || atype == 0) {
            *level = DB_QIB_DEFAULT_FAMILY_FL;
            return 1;
        }
        h->qib_dbid = qib;
        h->fl_attr_type_dbid = atype;
    }
    std::int32_t value = 0;
    *level = db::qib_step::attr_get_obj_int(h, h->qib_dbid, h->fl_attr_type_dbid, &value) != 0
                 ? value
                 : DB_QIB_DEFAULT_FAMILY_FL;
    return 1;
}
DB_DEFINE_BUILDS(int, db__qib_get_family_fl, (db_handle * h, std::int32_t* level), (h, level))

// ---- Project-repository instance record ----------------------------------------------------------------

void db__qib_find_pqib_instance_80(db_handle* h) {
    db::eng e(h);
    instance_rec rec{};
    if (read_instance(e, &rec)) return;
    rec = instance_rec{};
    e.fillnew(S80::project_instance::rec, &rec);
}
DB_DEFINE_REFUSED_54(void, db__qib_find_pqib_instance, (db_handle * h))

int db__qib_get_jov_pqib_info_80(db_handle* h, db_qib_jov_pqib_info_t* info) {
    db::eng e(h);
    instance_rec rec{};
    if (!read_instance(e, &rec)) return DB_NOT_FOUND;
    *info = info_of(rec);
    return DB_OK;
}
DB_DEFINE_REFUSED_54(int, db__qib_get_jov_pqib_info, (db_handle * h, db_qib_jov_pqib_info_t*))

void db__qib_set_jov_pqib_info_80(db_handle* h, const db_qib_jov_pqib_info_t* info) {
    db::eng e(h);
    instance_rec rec{};
    if (read_instance(e, &rec)) return;
    rec = instance_of(*info);
    e.fillnew(S80::project_instance::rec, &rec);
}
DB_DEFINE_REFUSED_54(void, db__qib_set_jov_pqib_info,
                     (db_handle * h, const db_qib_jov_pqib_info_t*))

void db__qib_replace_jov_pqib_info_80(db_handle* h, const db_qib_jov_pqib_info_t* info) {
    db::eng e(h);
    instance_rec rec{};
    const bool found = read_instance(e, &rec);
    rec = instance_of(*info);
    if (found) {
        e.recwrite(&rec);
    } else {
        e.fillnew(S80::project_instance::rec, &rec);
    }
}

void db__qib_create_jov_legacy_obj_80(db_handle* h, tbs_dbid_t dbid) {
    db__qib_find_pqib_instance_80(h);
    db::eng e(h);
    instance_rec rec{};
    if (!read_instance(e, &rec)) DB_INTERNAL_ERROR();
    if (rec.root_folder == 0) {
        rec.root_folder = dbid;
    } else if (rec.component_folder == 0) {
        rec.component_folder = dbid;
    } else {
        return;  // both slots taken: the object is not recorded
    }
    e.recwrite(&rec);
}
DB_DEFINE_REFUSED_54(void, db__qib_create_jov_legacy_obj, (db_handle * h, tbs_dbid_t))

void db__qib_delete_jov_legacy_obj_80(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    instance_rec rec{};
    if (!read_instance(e, &rec)) return;
    if (rec.root_folder == dbid) rec.root_folder = 0;
    if (rec.component_folder == dbid) rec.component_folder = 0;
    if (rec.root_folder == 0 && rec.component_folder == 0) {
        e.disdel();
    } else {
        e.recwrite(&rec);
    }
}
DB_DEFINE_REFUSED_54(void, db__qib_delete_jov_legacy_obj, (db_handle * h, tbs_dbid_t))

void db__qib_next_jov_legacy_objs_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                     tbs_dbid_t* out, int* count) {
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_JOV_LEGACY_OBJ);
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<legacy_walk>(*cursor) = {0};
    }
    *count = 0;
    if (batch <= 0) return;
    db::eng e(h);
    instance_rec rec{};
    if (!read_instance(e, &rec)) {
        db__cursor_close(h, cursor);
        return;
    }
    const tbs_dbid_t slots[2] = {rec.root_folder, rec.component_folder};
    legacy_walk& w = db_cursor_state<legacy_walk>(*cursor);
    while (*count < batch && w.next < 2) out[(*count)++] = slots[w.next++];
    if (w.next >= 2) db__cursor_close(h, cursor);
}
DB_DEFINE_REFUSED_54(void, db__qib_next_jov_legacy_objs,
                     (db_handle * h, qib_mtype_t, db_cursor**, int, tbs_dbid_t*, int*))

// ---- Entries of the object layer ------------------------------------------------------------------------

namespace {

// The evil-twin words as the namespace checks take them.
void evil_twin_words_80(db_handle* h, std::uint32_t info[2]) {
    qib_evil_twin_info_t et{};
    db__qib_evil_twin_get_info_80(h, &et);
    info[0] = static_cast<std::uint32_t>(et.enforcement);
    info[1] = static_cast<std::uint32_t>(et.flag);
}
void evil_twin_words_54(db_handle* h, std::uint32_t*) {
    db::refuse(h);
}

// The two settings the open of a schema-80 database reads inside its own
// read transaction to refuse clients: a call result, 1 after a reported
// database error.  (Schema 54 keeps no settings: the values of a repository
// without them.)
template <class F>
int open_setting(db_handle* h, int* level, std::int32_t without, F&& read) {
    std::int32_t value = without;
    int result = DB_OK;
    PFM_TRY {
        if (h->schema_version != DB_SCHEMA_LEGACY) read(h, &value);
    }
    PFM_CATCH(status) {
        if (status != DB_EXCEPTION) pfm_raise(status);
        result = DB_FAILED;
    }
    PFM_END;
    *level = value;
    return result;
}
int open_min_client_fl(db_handle* h, int* level) {
    return open_setting(h, level, DB_QIB_DEFAULT_MIN_CLIENT_FL, db__qib_get_min_client_fl_80);
}
int open_acl_enforcement(db_handle* h, int* level) {
    return open_setting(h, level, 0, db__qib_get_acl_enforcement_80);
}

DB_REGISTER_OP(db::ext::qib_set_default_info, db__qib_set_default_info_80,
               db__qib_set_default_info_54);
DB_REGISTER_OP(db::ext::qib_acl_enforced, db__qib_acl_enforced_80, db__qib_acl_enforced_54);
DB_REGISTER_OP(db::ext::qib_get_family_fl, db__qib_get_family_fl_80, db__qib_get_family_fl_54);
DB_REGISTER_OP(db::ext::qib_evil_twin_get_info, evil_twin_words_80, evil_twin_words_54);
DB_REGISTER_KIND(db::schema80, QIB_MTYPE_JOV_LEGACY_OBJ,
                 db::kind_create<db__qib_create_jov_legacy_obj_80>,
                 db::kind_delete_always<db__qib_delete_jov_legacy_obj_80>,
                 db__qib_next_jov_legacy_objs_80);
DB_REGISTER_SLOT(db::ext::qib_get_min_client_fl, open_min_client_fl);
DB_REGISTER_SLOT(db::ext::qib_get_acl_enforcement, open_acl_enforcement);

}  // namespace
