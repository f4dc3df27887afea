// Object records (record 6): creation and deletion with the kind dispatch,
// look-ups by oid, dbid and name, the setters, the stored file status, the
// role-map link, dbid generation and the qib object's oid.
#include "objects/obj/obj.h"

#include <cstring>
#include <string_view>

#include "base/frame/module.h"
#include "tbs/log.h"
#include "objects/obj/obj_steps.h"
#include "objects/objlist/objlist.h"
#include "objects/wkobj/wkobj.h"

namespace db::obj_step {

// Filled by their modules (objects/obj/obj_steps.h).
constinit schema_op<void(db_handle*, tbs_dbid_t, int, tbs_dbid_t, db_cursor**, int, tbs_dbid_t*,
                         int*)>
    hlink_next_obj_arrows{"hlink_next_obj_arrows", nullptr, nullptr};
constinit schema_op<void(db_handle*, tbs_dbid_t)> event_delete_obj{"event_delete_obj", nullptr,
                                                                   nullptr};
constinit schema_op<void(db_handle*, tbs_dbid_t)> attr_drop_obj_attrs{"attr_drop_obj_attrs",
                                                                      nullptr, nullptr};
constinit schema_op<void(db_handle*, tbs_dbid_t, int, db_cursor**, int, tbs_dbid_t*, int*)>
    trigger_next_obj_trtypes{"trigger_next_obj_trtypes", nullptr, nullptr};
constinit schema_op<void(db_handle*, tbs_dbid_t, tbs_dbid_t, int)> trigger_drop_obj_trtype{
    "trigger_drop_obj_trtype", nullptr, nullptr};
constinit schema_op<void(db_handle*, tbs_dbid_t, tbs_dbid_t)> bra_set_type{"bra_set_type", nullptr,
                                                                           nullptr};
constinit schema_op<void(db_handle*, tbs_dbid_t, tbs_dbid_t)> bra_create_typed{"bra_create_typed",
                                                                               nullptr, nullptr};

}  // namespace db::obj_step

bool db__obj_mtype_is_stored(int schema, qib_mtype_t mtype) {
    if (mtype < 1 || mtype > QIB_MTYPE_MAX) return false;
    switch (mtype) {
    case 19:
    case 21:
    case 22:
    case 23:
    case 26: return false;  // view-private and view-held objects
    default: break;
    }
    return schema != DB_SCHEMA_LEGACY || mtype < 35 || mtype > 42;
}

namespace {

template <class S>
using object_rec = typename S::object::record;

constexpr int trigger_batch = 32;

bool is_nil(const tbs_oid_t* oid) {
    static const tbs_oid_t nil{};
    return std::memcmp(oid, &nil, sizeof nil) == 0;
}

bool client_says(const db_handle* h, std::string_view word) {
    return h->client_name.find(word) != std::string::npos;
}

// A metatype from the caller that no qib database of this schema stores.
void require_stored(db_handle* h, qib_mtype_t mtype) {
    if (!db__obj_mtype_is_stored(h->schema_version, mtype)) db::refuse(h);
}

// Makes the object record current and reads it.
template <class S>
object_rec<S> read_obj(db::eng& e, tbs_dbid_t dbid, db::srcloc at = db::srcloc::current()) {
    return db::read_record<object_rec<S>>(e, S::object::dbid, dbid, at);
}

// The object of the metatype whose name has the string id, else 0.
template <class S>
tbs_dbid_t resolve_name_id(db_handle* h, qib_mtype_t mtype, db_strid_t id, int compat) {
    db::eng e(h);
    for (bool on = e.keyfind(S::object::name, &id); on; on = e.keynext(S::object::name)) {
        object_rec<S> rec{};
        e.recread(&rec);
        if (rec.name != id) break;
        const qib_mtype_t stored =
            compat != 0 ? db__obj_compat_mtype_on_resolve(h, rec.mtype) : rec.mtype;
        if (stored == mtype) return rec.dbid;
    }
    return 0;
}

// One field of the object record.
template <class S, class T>
T obj_field(db_handle* h, tbs_dbid_t dbid, long field, db::srcloc at = db::srcloc::current()) {
    db::eng e(h);
    e.find_dbid(S::object::dbid, dbid, at);
    T value{};
    e.crread(field, &value, at);
    return value;
}

// The common members of an object record into the caller's places (any may
// be null).
template <class S>
void copy_out(const object_rec<S>& rec, tbs_oid_t* oid, qib_mtype_t* mtype, db_strid_t* name,
              tbs_dbid_t* type, std::uint32_t* info) {
    if (oid != nullptr) *oid = rec.oid;
    if (mtype != nullptr) *mtype = rec.mtype;
    if (name != nullptr) *name = rec.name;
    if (type != nullptr) *type = rec.type;
    if (info != nullptr) *info = rec.info;
}

// ---- File status -------------------------------------------------------------------------------

// The two members of a file status block that are never stored, and
// identifiers whose length byte cannot be right, come from the caller:
// refused before anything is written.
void require_storable(db_handle* h, const tbs_fstat_db_t* fs) {
    if (fs == nullptr) return;
    if (fs->node != 0 || fs->times[1].tv_sec != 0 || fs->times[1].tv_usec != 0) db::refuse(h);
    for (const credutl_sid_t* sid : {&fs->owner, &fs->group}) {
        if (sid->length < 2 || sid->length > CREDUTL_SID_SIZE) db::refuse(h);
    }
    if (h->schema_version == DB_SCHEMA_53 && !db__obj_fstat_fits_53(*fs)) db::refuse(h);
}

// One identity of a file status as a schema-53 dump writes it: a numeric
// id, -2 for nobody.  Ids -1 and -2 read back as don't-care and nobody, so a
// UNIX identity carrying either would come back as another identity.
bool numeric_identity(const credutl_sid_t& sid, bool user) {
    if (credutl_sid_eq(&sid, &CREDUTL_SID_NOBODY)) return true;
    if (sid.type != CREDUTL_SID_TYPE_UNIX) return false;
    // -2 also for a UNIX identity of the other kind or of another length.
    const std::int32_t id = user ? credutl_sid_to_unix_uid(&sid) : credutl_sid_to_unix_gid(&sid);
    return id != CREDUTL_ID_NOBODY && id != CREDUTL_ID_DONTCARE;
}

}  // namespace

bool db__obj_fstat_fits_53(const tbs_fstat_db_t& fs) {
    return numeric_identity(fs.owner, true) && numeric_identity(fs.group, false) && fs.size >= 0 &&
           fs.size <= std::int64_t{UINT32_MAX} && fs.word4 == 0 && fs.times[0].tv_sec == 0 &&
           fs.times[0].tv_usec == 0;
}

namespace {

// An identifier as a shared string of its own length.
template <class S>
db_strid_t store_sid(db_handle* h, const credutl_sid_t& sid) {
    return db__str_store_str<S>(h, &sid, sid.length);
}

// Whether two identifiers are stored as the same string.
bool same_sid(const credutl_sid_t& a, const credutl_sid_t& b) {
    return a.length == b.length && std::memcmp(&a, &b, a.length) == 0;
}

// The file status members the record keeps, from a block (the words, the
// size and times 1, 3 and 4; owner and group are the caller's).
template <class S>
void put_fstat(object_rec<S>& rec, const tbs_fstat_db_t& fs) {
    rec.fs_word0 = fs.kind;
    rec.fs_word1 = fs.mode;
    rec.fs_word2 = fs.nlink;
    rec.fs_word3 = fs.word4;
    const auto size = static_cast<std::uint64_t>(fs.size);
    rec.size_lo = static_cast<std::uint32_t>(size);
    rec.size_hi = static_cast<std::uint32_t>(size >> 32);
    rec.time1_sec = static_cast<std::uint32_t>(fs.times[0].tv_sec);
    rec.time1_usec = static_cast<std::uint32_t>(fs.times[0].tv_usec);
    rec.time3_sec = static_cast<std::uint32_t>(fs.times[2].tv_sec);
    rec.time3_usec = static_cast<std::uint32_t>(fs.times[2].tv_usec);
    rec.time4_sec = static_cast<std::uint32_t>(fs.times[3].tv_sec);
    rec.time4_usec = static_cast<std::uint32_t>(fs.times[3].tv_usec);
}

// An identifier read back: string id 0 is the nobody identifier.
template <class S>
credutl_sid_t read_sid(db_handle* h, db_strid_t id) {
    if (id == 0) return CREDUTL_SID_NOBODY;
    // Read in place: a stored identifier longer than one is an internal
    // error of the string read.
    credutl_sid_t sid{};
    int length = 0;
    db__str_get_str_no_alloc<S>(h, id, CREDUTL_SID_SIZE, &sid, &length);
    return sid;
}

// The stored file status of a record: 1 and the block, or 0 and the empty
// block with nobody owner and group.
template <class S>
int get_fstat(db_handle* h, const object_rec<S>& rec, tbs_fstat_db_t* fs) {
    *fs = tbs_fstat_db_t{};
    if (rec.fs_word0 == DB_FSTAT_NONE) {
        fs->owner = CREDUTL_SID_NOBODY;
        fs->group = CREDUTL_SID_NOBODY;
        return 0;
    }
    fs->kind = rec.fs_word0;
    fs->mode = rec.fs_word1;
    fs->nlink = rec.fs_word2;
    fs->word4 = rec.fs_word3;
    fs->owner = read_sid<S>(h, rec.owner_sid);
    fs->group = read_sid<S>(h, rec.group_sid);
    fs->size = static_cast<std::int64_t>((std::uint64_t{rec.size_hi} << 32) | rec.size_lo);
    fs->times[0] = {static_cast<std::int32_t>(rec.time1_sec),
                    static_cast<std::int32_t>(rec.time1_usec)};
    fs->times[2] = {static_cast<std::int32_t>(rec.time3_sec),
                    static_cast<std::int32_t>(rec.time3_usec)};
    fs->times[3] = {static_cast<std::int32_t>(rec.time4_sec),
                    static_cast<std::int32_t>(rec.time4_usec)};
    return 1;
}

// ---- Storing and dispatching --------------------------------------------------------------------

template <class S>
void set_replicated_flag(db_handle* h, bool on) {
    std::uint32_t flag = on ? 1 : 0;
    db__misc_access_replicated_flag<S>(h, 1, &flag);
}

// Layout of the object record (record 6, 120 bytes): oid (16 bytes), oid
// hash (key 6001, duplicates), metatype, name string id (optional key
// 6003), type, dbid (unique key 6005), in schema 80 the role-map link and a
// reserved word, then the info word, the master replica, file status words
// 0 to 3 (word 0 = 0xffffffff: none stored), owner and group identifier
// string ids, size low and high words and times 1, 3 and 4 (seconds,
// microseconds).  Schema 54 has no role-map link.
template <class S>
tbs_dbid_t store_obj(db_handle* h, const tbs_oid_t* oid, qib_mtype_t mtype, const char* name,
                     tbs_dbid_t type, tbs_dbid_t master, const tbs_fstat_db_t* fstat,
                     std::uint32_t info) {
    db_strid_t name_id = 0;
    if (name != nullptr && name[0] != '\0') {
        // The string the duplicate check found is the one the name takes.
        const db_strid_t found = db__str_find_ascii_str<S>(h, name);
        if (found != 0 && resolve_name_id<S>(h, mtype, found, 0) != 0) DB_INTERNAL_ERROR();
        name_id = db__str_store_found_str<S>(h, found, name, static_cast<int>(std::strlen(name)));
    }
    const tbs_dbid_t dbid = db__misc_gen_obj_dbid<S>(h);
    object_rec<S> rec{};
    rec.oid = *oid;
    rec.oid_hash = tbs_oid_to_hash32(oid);
    rec.mtype = mtype;
    rec.name = name_id;
    rec.type = type;
    rec.dbid = dbid;
    rec.info = info;
    rec.master = master;
    tbs_fstat_db_t none{};
    if (fstat == nullptr) {
        none.kind = DB_FSTAT_NONE;
        none.owner = CREDUTL_SID_NOBODY;
        none.group = CREDUTL_SID_NOBODY;
        fstat = &none;
    }
    put_fstat<S>(rec, *fstat);
    if (same_sid(fstat->owner, fstat->group)) {
        // One string, both references taken at once.
        rec.owner_sid = db__str_store_str_refs<S>(h, &fstat->owner, fstat->owner.length, 2);
        rec.group_sid = rec.owner_sid;
    } else {
        rec.owner_sid = store_sid<S>(h, fstat->owner);
        rec.group_sid = store_sid<S>(h, fstat->group);
    }
    db::eng e(h);
    e.fillnew(S::object::rec, &rec);
    if (name_id != 0) e.keystore(S::object::name);
    if (mtype == QIB_MTYPE_QIB && (info & DB_OBJ_INFO_REPLICATED) != 0)
        set_replicated_flag<S>(h, true);
    return dbid;
}

// The kind of the qib object: its repository settings (schema 80 only).
template <class S>
void qib_kind_create(db_handle* h, tbs_dbid_t dbid, qib_mtype_t) {
    if constexpr (S::schema == 80) db::ext::qib_set_default_info(h, dbid);
}
int qib_kind_delete(db_handle*, tbs_dbid_t, qib_mtype_t) {
    return 0;
}

DB_REGISTER_KIND(db::schema80, QIB_MTYPE_QIB, qib_kind_create<db::schema80>, qib_kind_delete,
                 qib_next_objs_80);
DB_REGISTER_KIND(db::schema54, QIB_MTYPE_QIB, qib_kind_create<db::schema54>, qib_kind_delete,
                 qib_next_objs_54);

// Refuses the deletion of an object that is an end of a hyperlink arrow:
// its hyperlinks go first.
template <class S>
void require_no_arrows(db_handle* h, tbs_dbid_t dbid) {
    for (int direction : {1, 0}) {
        db_scoped_cursor walk(h);
        do {
            tbs_dbid_t arrow = 0;
            int count = 0;
            db::obj_step::hlink_next_obj_arrows(h, dbid, direction, 0, &walk.c, 1, &arrow, &count);
            if (count > 0) DB_INTERNAL_ERROR();
        } while (walk.c != nullptr);
    }
}

template <class S>
void drop_trigger_attachments(db_handle* h, tbs_dbid_t dbid) {
    for (int kind : {0, 1}) {
        db_scoped_cursor walk(h);
        do {
            tbs_dbid_t trtypes[trigger_batch];
            int count = 0;
            db::obj_step::trigger_next_obj_trtypes(h, dbid, kind, &walk.c, trigger_batch, trtypes,
                                                   &count);
            for (int i = 0; i < count; ++i)
                db::obj_step::trigger_drop_obj_trtype(h, dbid, trtypes[i], kind);
        } while (walk.c != nullptr);
    }
}

// The kind records of the other kind a version or derived object gains
// when it becomes a derived-object version.  A derived-object kind called
// with metatype 0 makes the derived-object records alone.
template <class S>
void gain_kind_records(db_handle* h, tbs_dbid_t dbid, qib_mtype_t from) {
    const qib_mtype_t other = from == QIB_MTYPE_VERSION ? QIB_MTYPE_DERIVED_OBJ : QIB_MTYPE_VERSION;
    const db::kind::entry& k = db::kind::of(h, other);
    if (k.create != nullptr) k.create(h, dbid, other == QIB_MTYPE_VERSION ? QIB_MTYPE_VERSION : 0);
}

template <class S>
tbs_dbid_t gen_dbid(db_handle* h, int counter) {
    // An overflow is not taken: the counter stays where it was.
    const auto value =
        static_cast<std::uint32_t>(db__seq_gen_seq_num_unless<S>(h, counter, DB_DBID_HIGH_BITS));
    if ((value & DB_DBID_HIGH_BITS) != 0) {
        imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_DBID_OVERFLOW,
                   static_cast<unsigned long>(value));
        db__err_abort_call();
    }
    return value;
}

// Message 89 and the end of the call: the change would alter a mod-master
// locked object.
[[noreturn]] void mod_master_refusal(const db_handle* h) {
    imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_MODMASTER_LOCKED, h->client_name.c_str());
    db__err_abort_call();
}

// Objects the checkpoint mastership check looks at: stored checkpoints, and
// in schema 80, which stores new checkpoints as baselines, baselines too.
template <class S>
bool checkpoint_kind(qib_mtype_t stored) {
    return stored == QIB_MTYPE_CHECKPOINT || (S::schema == 80 && stored == QIB_MTYPE_JOV_BASELINE);
}

}  // namespace

template <class S>
std::int32_t db__obj_dropped_ref_count(std::int32_t count) {
    if (count <= 0) DB_INTERNAL_ERROR();
    if (S::schema == 80 && count == 1) return 1;
    return count - 1;
}
template std::int32_t db__obj_dropped_ref_count<db::schema80>(std::int32_t);
template std::int32_t db__obj_dropped_ref_count<db::schema54>(std::int32_t);

// ---- Creation and deletion ------------------------------------------------------------------------

template <class S>
tbs_dbid_t db__obj_create_obj(db_handle* h, const tbs_oid_t* oid, qib_mtype_t mtype,
                              const char* name, tbs_dbid_t type, tbs_dbid_t master,
                              const tbs_fstat_db_t* fstat, std::uint32_t info) {
    require_stored(h, mtype);
    require_storable(h, fstat);
    if (oid == nullptr || is_nil(oid)) DB_INTERNAL_ERROR();
    if (db__obj_oid_to_dbid<S>(h, oid) != 0) DB_INTERNAL_ERROR();
    if (mtype == QIB_MTYPE_QIB && qib_obj_exists<S>(h)) DB_INTERNAL_ERROR();
    const tbs_dbid_t dbid = store_obj<S>(h, oid, mtype, name, type, master, fstat, info);
    if (mtype == QIB_MTYPE_QIB) h->qib_oid = *oid;
    if (mtype == QIB_MTYPE_BRANCH) {
        // The branch record is made with the object's type, as the kind's
        // creation and a setting of the type would leave it.
        db::obj_step::bra_create_typed(h, dbid, type);
        return dbid;
    }
    const db::kind::entry& k = db::kind::of(h, mtype);
    if (k.create != nullptr) k.create(h, dbid, mtype);
    return dbid;
}

tbs_dbid_t db__obj_create_obj_with_security_80(db_handle* h, const tbs_oid_t* oid,
                                               qib_mtype_t mtype, const char* name, tbs_dbid_t type,
                                               tbs_dbid_t master, const tbs_fstat_db_t* fstat,
                                               std::uint32_t info, tbs_dbid_t rolemap) {
    using S = db::schema80;
    if (rolemap == 0) {
        switch (mtype) {
        case QIB_MTYPE_QIB:
        case QIB_MTYPE_DIR_ELEM:
        case QIB_MTYPE_FILE_ELEM:
        case QIB_MTYPE_POLICY:
        case QIB_MTYPE_ROLEMAP: rolemap = db__obj_lookup_wk_obj<S>(h, DB_WK_DEFAULT_ROLEMAP); break;
        default: db::refuse(h);  // no default role map for the kind: the caller must name one
        }
    }
    // The role map must have its effective ACL before anything is stored.
    db::eng(h).find_dbid(S::eff_acl::rolemap, rolemap);
    const tbs_dbid_t dbid = db__obj_create_obj<S>(h, oid, mtype, name, type, master, fstat, info);
    db__obj_assoc_rolemap_80(h, dbid, rolemap);
    return dbid;
}
DB_DEFINE_REFUSED_54(tbs_dbid_t, db__obj_create_obj_with_security,
                     (db_handle * h, const tbs_oid_t*, qib_mtype_t, const char*, tbs_dbid_t,
                      tbs_dbid_t, const tbs_fstat_db_t*, std::uint32_t, tbs_dbid_t))

template <class S>
int db__obj_delete_obj(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    const qib_mtype_t mtype = read_obj<S>(e, dbid).mtype;
    require_stored(h, mtype);
    // A blocked checkpoint is held by its hyperlink: refused before the
    // hyperlinks are looked at, so that the caller hears of the lock.
    if (h->mod_master_check != 0 && checkpoint_kind<S>(mtype))
        db::ext::checkpoint_require_not_blocked(h, dbid);
    require_no_arrows<S>(h, dbid);
    const db::kind::entry& k = db::kind::of(h, mtype);
    if (k.remove != nullptr) {
        const int refused = k.remove(h, dbid, mtype);
        if (refused != 0) return refused;
    }
    wk_obj_delete<S>(h, dbid);
    db::obj_step::event_delete_obj(h, dbid);
    if constexpr (S::schema == 80) db::ext::task_remove_all_from_obj(h, dbid);
    db::obj_step::attr_drop_obj_attrs(h, dbid);
    drop_trigger_attachments<S>(h, dbid);
    if (db__lock_check_locks<S>(h, &dbid, 1) != 0) db__lock_delete_lock<S>(h, dbid);
    // The kind modules moved the engine's currency: find the record again.
    const object_rec<S> rec = read_obj<S>(e, dbid);
    e.disdel();
    db__str_delete_str<S>(h, rec.name);
    db__str_delete_str<S>(h, rec.owner_sid);
    db__str_delete_str<S>(h, rec.group_sid);
    if (mtype == QIB_MTYPE_QIB) {
        set_replicated_flag<S>(h, false);
        h->qib_oid = tbs_oid_t{};
    }
    return 0;
}

// ---- Look-ups --------------------------------------------------------------------------------------

template <class S>
tbs_dbid_t db__obj_oid_to_dbid(db_handle* h, const tbs_oid_t* oid) {
    db::eng e(h);
    const std::uint32_t hash = tbs_oid_to_hash32(oid);
    for (bool on = e.keyfind(S::object::oid_hash, &hash); on; on = e.keynext(S::object::oid_hash)) {
        object_rec<S> rec{};
        e.recread(&rec);
        if (rec.oid_hash != hash) break;
        if (tbs_oid_eq(&rec.oid, oid)) return rec.dbid;
    }
    return 0;
}

template <class S>
void db__obj_dbid_to_oid(db_handle* h, tbs_dbid_t dbid, tbs_oid_t* oid) {
    db::eng e(h);
    e.find_dbid(S::object::dbid, dbid);
    e.crread(S::object::oid, oid);
}

template <class S>
void db__obj_get_obj(db_handle* h, tbs_dbid_t dbid, tbs_oid_t* oid, qib_mtype_t* mtype,
                     db_strid_t* name, tbs_dbid_t* type, std::uint32_t* info) {
    db::eng e(h);
    copy_out<S>(read_obj<S>(e, dbid), oid, mtype, name, type, info);
}

template <class S>
void db__obj_get_obj_plus_fstat(db_handle* h, tbs_dbid_t dbid, tbs_oid_t* oid, qib_mtype_t* mtype,
                                db_strid_t* name, tbs_dbid_t* type, std::uint32_t* info,
                                tbs_fstat_db_t* fstat) {
    db::eng e(h);
    const object_rec<S> rec = read_obj<S>(e, dbid);
    copy_out<S>(rec, oid, mtype, name, type, info);
    get_fstat<S>(h, rec, fstat);
}

template <class S>
qib_mtype_t db__obj_get_obj_mtype(db_handle* h, tbs_dbid_t dbid) {
    return obj_field<S, qib_mtype_t>(h, dbid, S::object::mtype);
}

template <class S>
tbs_dbid_t db__obj_get_obj_type(db_handle* h, tbs_dbid_t dbid) {
    return obj_field<S, tbs_dbid_t>(h, dbid, S::object::type);
}

template <class S>
tbs_dbid_t db__obj_get_obj_master(db_handle* h, tbs_dbid_t dbid) {
    return obj_field<S, tbs_dbid_t>(h, dbid, S::object::master);
}

template <class S>
void db__obj_get_obj_name(db_handle* h, tbs_dbid_t dbid, char* buffer, int size, int* length) {
    db::eng e(h);
    e.find_dbid(S::object::dbid, dbid);
    db_strid_t name = 0;
    e.crread(S::object::name, &name);
    char* text = nullptr;
    int n = 0;
    db__str_get_str<S>(h, name, &text, &n);
    if (size > 0) {
        const int kept = n < size - 1 ? n : size - 1;
        std::memcpy(buffer, text, static_cast<std::size_t>(kept));
        buffer[kept] = '\0';
    }
    db__str_free_str_80(&text);
    *length = n;
}

template <class S>
tbs_dbid_t db__obj_resolve_obj_name(db_handle* h, qib_mtype_t mtype, const char* name, int compat) {
    if (name == nullptr) return 0;
    const db_strid_t id = db__str_find_ascii_str<S>(h, name);
    if (id == 0) return 0;
    return resolve_name_id<S>(h, mtype, id, compat);
}

// ---- Changes -----------------------------------------------------------------------------------------

template <class S>
void db__obj_update_obj_name(db_handle* h, tbs_dbid_t dbid, const char* name) {
    db::eng e(h);
    const qib_mtype_t mtype = read_obj<S>(e, dbid).mtype;
    // The rename of a checkpoint is held to the delete's mastership rule.
    if (h->mod_master_check != 0 && checkpoint_kind<S>(mtype))
        db::ext::checkpoint_require_not_blocked(h, dbid);
    const tbs_dbid_t holder = db__obj_resolve_obj_name<S>(h, mtype, name, 0);
    if (holder == dbid) return;
    if (holder != 0) DB_INTERNAL_ERROR();
    const db_strid_t new_id = db__str_store_ascii_str<S>(h, name);
    object_rec<S> rec = read_obj<S>(e, dbid);
    const db_strid_t old_id = rec.name;
    if (old_id != 0 && new_id == 0) e.keydel(S::object::name);
    rec.name = new_id;
    e.recwrite(&rec);
    if (old_id == 0 && new_id != 0) e.keystore(S::object::name);
    db__str_delete_str<S>(h, old_id);
}

template <class S>
void db__obj_update_obj_oid(db_handle* h, tbs_dbid_t dbid, const tbs_oid_t* oid) {
    if (oid == nullptr || is_nil(oid)) DB_INTERNAL_ERROR();
    const tbs_dbid_t holder = db__obj_oid_to_dbid<S>(h, oid);
    if (holder != 0 && holder != dbid) DB_INTERNAL_ERROR();
    db::eng e(h);
    object_rec<S> rec = read_obj<S>(e, dbid);
    rec.oid = *oid;
    rec.oid_hash = tbs_oid_to_hash32(oid);
    e.recwrite(&rec);
    if (rec.mtype == QIB_MTYPE_QIB) h->qib_oid = *oid;
}

template <class S>
void db__obj_set_obj_mtype(db_handle* h, tbs_dbid_t dbid, qib_mtype_t mtype) {
    db::eng e(h);
    object_rec<S> rec = read_obj<S>(e, dbid);
    const qib_mtype_t from = rec.mtype;
    if (from == mtype) return;
    // The new metatype is the caller's: any change but these two is refused.
    if (mtype != QIB_MTYPE_DO_VERSION ||
        (from != QIB_MTYPE_VERSION && from != QIB_MTYPE_DERIVED_OBJ))
        db::refuse(h);
    rec.mtype = mtype;
    e.recwrite(&rec);
    gain_kind_records<S>(h, dbid, from);
}

template <class S>
void db__obj_set_type(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t type) {
    db::eng e(h);
    e.find_dbid(S::object::dbid, dbid);
    e.crwrite(S::object::type, &type);
    qib_mtype_t mtype = 0;
    e.crread(S::object::mtype, &mtype);
    if (mtype == QIB_MTYPE_BRANCH) db::obj_step::bra_set_type(h, dbid, type);
}

template <class S>
void db__obj_set_obj_info(db_handle* h, tbs_dbid_t dbid, std::uint32_t info) {
    db::eng e(h);
    const object_rec<S> rec = read_obj<S>(e, dbid);
    e.crwrite(S::object::info, &info);
    if (rec.mtype == QIB_MTYPE_QIB && ((rec.info ^ info) & DB_OBJ_INFO_REPLICATED) != 0)
        set_replicated_flag<S>(h, (info & DB_OBJ_INFO_REPLICATED) != 0);
}

template <class S>
void db__obj_set_obj_master(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t replica) {
    if (h->mod_master_check != 0 && client_says(h, "-obsolete_replica")) {
        // An obsolete replica may change masters only while it masters the qib.
        tbs_dbid_t self = 0;
        db__misc_access_this_replica_dbid<S>(h, 0, &self);
        h->replica_known = 1;
        h->replica_dbid = self;
        const tbs_dbid_t qib = db__obj_lookup_wk_obj<S>(h, DB_WK_QIB);
        if (db__obj_get_obj_master<S>(h, qib) != self) mod_master_refusal(h);
    }
    db::eng e(h);
    e.find_dbid(S::object::dbid, dbid);
    e.crwrite(S::object::master, &replica);
}

// ---- File status -------------------------------------------------------------------------------------

template <class S>
void db__obj_store_fstat_db(db_handle* h, tbs_dbid_t dbid, const tbs_fstat_db_t* fstat) {
    require_storable(h, fstat);
    // Don't-care is kept as nobody; nobody leaves the stored identifier alone.
    auto sid_id = [&](const credutl_sid_t& sid) -> db_strid_t {
        if (sid.type == CREDUTL_SID_TYPE_DONTCARE) return store_sid<S>(h, CREDUTL_SID_NOBODY);
        if (sid.type == CREDUTL_SID_TYPE_NOBODY) return 0;
        return store_sid<S>(h, sid);
    };
    const db_strid_t owner = sid_id(fstat->owner);
    const db_strid_t group = sid_id(fstat->group);
    db::eng e(h);
    object_rec<S> rec = read_obj<S>(e, dbid);
    put_fstat<S>(rec, *fstat);
    db_strid_t replaced_owner = 0, replaced_group = 0;
    if (owner != 0) {
        replaced_owner = rec.owner_sid;
        rec.owner_sid = owner;
    }
    if (group != 0) {
        replaced_group = rec.group_sid;
        rec.group_sid = group;
    }
    e.recwrite(&rec);
    db__str_delete_str<S>(h, replaced_owner);
    db__str_delete_str<S>(h, replaced_group);
}

int db__obj_record_fstat_db_80(db_handle* h, const db::schema80::object::record& rec,
                               tbs_fstat_db_t* fstat) {
    return get_fstat<db::schema80>(h, rec, fstat);
}

template <class S>
int db__obj_get_fstat_db(db_handle* h, tbs_dbid_t dbid, tbs_fstat_db_t* fstat) {
    db::eng e(h);
    return get_fstat<S>(h, read_obj<S>(e, dbid), fstat);
}

// ---- Role maps ------------------------------------------------------------------------------------------

void db__obj_assoc_rolemap_80(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t rolemap) {
    using S = db::schema80;
    db::eng e(h);
    e.find_dbid(S::eff_acl::rolemap, rolemap);
    std::uint32_t link = 0;
    e.crread(S::eff_acl::dbid, &link);
    object_rec<S> rec = read_obj<S>(e, dbid);
    rec.rolemap_link = link;
    e.recwrite(&rec);
    if (!e.keyexist(S::object::rolemap_key)) e.keystore(S::object::rolemap_key);
}
DB_DEFINE_REFUSED_54(void, db__obj_assoc_rolemap, (db_handle * h, tbs_dbid_t, tbs_dbid_t))

tbs_dbid_t db__obj_get_rolemap_80(db_handle* h, tbs_dbid_t dbid) {
    using S = db::schema80;
    db::eng e(h);
    e.find_dbid(S::object::dbid, dbid);
    std::uint32_t link = 0;
    e.crread(S::object::rolemap_link, &link);
    if (link == 0) return 0;
    e.find_dbid(S::eff_acl::dbid, link);
    tbs_dbid_t rolemap = 0;
    e.crread(S::eff_acl::rolemap, &rolemap);
    return rolemap;
}
DB_DEFINE_REFUSED_54(tbs_dbid_t, db__obj_get_rolemap, (db_handle * h, tbs_dbid_t))

// ---- The qib object, dbids -------------------------------------------------------------------------------

template <class S>
tbs_dbid_t db__obj_scan_qib_obj(db_handle* h) {
    db::eng e(h);
    for (bool on = e.recfrst(S::object::rec); on; on = e.recnext()) {
        qib_mtype_t mtype = 0;
        e.crread(S::object::mtype, &mtype);
        if (mtype == QIB_MTYPE_QIB) {
            tbs_dbid_t dbid = 0;
            e.crread(S::object::dbid, &dbid);
            return dbid;
        }
    }
    return 0;
}

template <class S>
int qib_obj_exists(db_handle* h) {
    return db__obj_scan_qib_obj<S>(h) != 0 ? 1 : 0;
}

template <class S>
void db__misc_get_qib_obj_oid(db_handle* h, tbs_oid_t* oid) {
    if (is_nil(&h->qib_oid)) {
        tbs_dbid_t qib = db__obj_lookup_wk_obj<S>(h, DB_WK_QIB);
        if (qib == 0) {
            db_scoped_cursor walk(h);
            do {
                int count = 0;
                qib_next_objs<S>(h, QIB_MTYPE_QIB, &walk.c, 1, &qib, &count);
                if (count > 0) break;
                qib = 0;
            } while (walk.c != nullptr);
        }
        if (qib == 0) DB_INTERNAL_ERROR();
        db__obj_dbid_to_oid<S>(h, qib, &h->qib_oid);
    }
    *oid = h->qib_oid;
}

template <class S>
tbs_dbid_t db__misc_gen_obj_dbid(db_handle* h) {
    return gen_dbid<S>(h, DB_SEQ_OBJ_DBID);
}

template <class S>
tbs_dbid_t db__misc_gen_dbid(db_handle* h) {
    return gen_dbid<S>(h, DB_SEQ_DBID) | DB_DBID_OTHER_BIT;
}

DB_DEFINE_BUILDS(tbs_dbid_t, db__obj_create_obj,
                 (db_handle * h, const tbs_oid_t* oid, qib_mtype_t mtype, const char* name,
                  tbs_dbid_t type, tbs_dbid_t master, const tbs_fstat_db_t* fstat,
                  std::uint32_t info),
                 (h, oid, mtype, name, type, master, fstat, info))
DB_DEFINE_BUILDS(int, db__obj_delete_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(tbs_dbid_t, db__obj_oid_to_dbid, (db_handle * h, const tbs_oid_t* oid), (h, oid))
DB_DEFINE_BUILDS(void, db__obj_dbid_to_oid, (db_handle * h, tbs_dbid_t dbid, tbs_oid_t* oid),
                 (h, dbid, oid))
DB_DEFINE_BUILDS(void, db__obj_get_obj,
                 (db_handle * h, tbs_dbid_t dbid, tbs_oid_t* oid, qib_mtype_t* mtype,
                  db_strid_t* name, tbs_dbid_t* type, std::uint32_t* info),
                 (h, dbid, oid, mtype, name, type, info))
DB_DEFINE_BUILDS(void, db__obj_get_obj_plus_fstat,
                 (db_handle * h, tbs_dbid_t dbid, tbs_oid_t* oid, qib_mtype_t* mtype,
                  db_strid_t* name, tbs_dbid_t* type, std::uint32_t* info, tbs_fstat_db_t* fstat),
                 (h, dbid, oid, mtype, name, type, info, fstat))
DB_DEFINE_BUILDS(qib_mtype_t, db__obj_get_obj_mtype, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(tbs_dbid_t, db__obj_get_obj_type, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(tbs_dbid_t, db__obj_get_obj_master, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__obj_get_obj_name,
                 (db_handle * h, tbs_dbid_t dbid, char* buffer, int size, int* length),
                 (h, dbid, buffer, size, length))
DB_DEFINE_BUILDS(tbs_dbid_t, db__obj_resolve_obj_name,
                 (db_handle * h, qib_mtype_t mtype, const char* name, int compat),
                 (h, mtype, name, compat))
DB_DEFINE_BUILDS(void, db__obj_update_obj_name, (db_handle * h, tbs_dbid_t dbid, const char* name),
                 (h, dbid, name))
DB_DEFINE_BUILDS(void, db__obj_update_obj_oid,
                 (db_handle * h, tbs_dbid_t dbid, const tbs_oid_t* oid), (h, dbid, oid))
DB_DEFINE_BUILDS(void, db__obj_set_obj_mtype, (db_handle * h, tbs_dbid_t dbid, qib_mtype_t mtype),
                 (h, dbid, mtype))
DB_DEFINE_BUILDS(void, db__obj_set_type, (db_handle * h, tbs_dbid_t dbid, tbs_dbid_t type),
                 (h, dbid, type))
DB_DEFINE_BUILDS(void, db__obj_set_obj_info, (db_handle * h, tbs_dbid_t dbid, std::uint32_t info),
                 (h, dbid, info))
DB_DEFINE_BUILDS(void, db__obj_set_obj_master, (db_handle * h, tbs_dbid_t dbid, tbs_dbid_t replica),
                 (h, dbid, replica))
DB_DEFINE_BUILDS(void, db__obj_store_fstat_db,
                 (db_handle * h, tbs_dbid_t dbid, const tbs_fstat_db_t* fstat), (h, dbid, fstat))
DB_DEFINE_BUILDS(int, db__obj_get_fstat_db, (db_handle * h, tbs_dbid_t dbid, tbs_fstat_db_t* fstat),
                 (h, dbid, fstat))
DB_DEFINE_BUILDS(tbs_dbid_t, db__obj_scan_qib_obj, (db_handle * h), (h))
DB_DEFINE_BUILDS(int, qib_obj_exists, (db_handle * h), (h))
DB_DEFINE_BUILDS(void, db__misc_get_qib_obj_oid, (db_handle * h, tbs_oid_t* oid), (h, oid))
DB_DEFINE_BUILDS(tbs_dbid_t, db__misc_gen_obj_dbid, (db_handle * h), (h))
DB_DEFINE_BUILDS(tbs_dbid_t, db__misc_gen_dbid, (db_handle * h), (h))
