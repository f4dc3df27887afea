// The loaders of objects and what hangs on them: events in both layouts,
// object records with the metatype conversion of old dumps, object types,
// masters and rolemaps, file status blocks, branches, versions with their
// containers, checkouts with their views, directory entries, symbolic
// links and types with their supertypes and attribute types.
//
// Each loader reads its whole record into a plain value first (strings
// resolved, oids still oids, no database touched), then turns the oids into
// dbids of the new database and makes the public calls, every result
// checked.
#include "load/loaders/load_objs.h"
#include "objects/container/container.h"

#include <cstring>
#include <string_view>

#include "base/core/handle.h"
#include "base/core/schema.h"
#include "base/core/msgs.h"
#include "db/db_admin.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "db/db_security.h"
#include "dump/run/dump.h"
#include "ks/credutl_sid.h"
#include "ks/imsg.h"
#include "load/run/load.h"
#include "objects/obj/obj.h"

namespace {

// The repository object's flag that turns on the ordered label keys.
constexpr std::uint32_t QIB_FLAG_LABEL_ORDER = 0x20000000u;

// Old dumps keep every change-management object under metatype 28 (its
// type's well-known index tells which) and checkpoints under 33.
struct mtype_by_type {
    int wk_index;
    qib_mtype_t mtype;
};
constexpr mtype_by_type CONVERTED_MTYPES[] = {
    {34, QIB_MTYPE_JOV_ACTIVITY},   {55, QIB_MTYPE_JOV_FOLDER},    {56, QIB_MTYPE_JOV_PROJECT},
    {57, QIB_MTYPE_JOV_STREAM},     {61, QIB_MTYPE_JOV_COMPONENT}, {62, QIB_MTYPE_JOV_TIMELINE},
    {63, QIB_MTYPE_JOV_LEGACY_OBJ},
};

// The event kind of an object's creation (a dump writes the object with it).
constexpr qib_evkind_t CREATION_EVENT = 1;

bool is_nil(const tbs_oid_t& oid) {
    static const tbs_oid_t nil{};
    return std::memcmp(&oid, &nil, sizeof oid) == 0;
}

bool same_oid(const tbs_oid_t& a, const tbs_oid_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A timeval field: seconds ("%x") and microseconds ("%lx").
tbs_timeval_t read_timeval(db_load_state* l) {
    tbs_timeval_t tv{};
    tv.tv_sec = static_cast<std::int32_t>(RD_X(l));
    tv.tv_usec = RD_LX(l);
    return tv;
}

const char* read_str(db_load_state* l) {
    return read_string(l, RD_LLX(l));
}

void read_event_fields(db_load_state* l, event_rec& r, bool legacy) {
    r.number = RD_X(l);
    RD_OID(l, &r.obj);
    RD_OID(l, &r.elem);
    r.kind = static_cast<qib_evkind_t>(RD_X(l));
    r.user = read_str(l);
    r.group = read_str(l);
    r.fullname = read_str(l);
    r.host = read_str(l);
    if (legacy) {
        r.time.tv_sec = RD_LX(l);
    } else {
        r.time = read_timeval(l);
    }
    r.comment = read_str(l);
    RD_OID(l, &r.rel);
    r.op = static_cast<qib_op_t>(RD_X(l));
}

credutl_sid_t read_sid(db_load_state* l, int line) {
    const char* text = read_str(l);
    credutl_sid_t sid{};
    if (text == nullptr || credutl_str_to_sid(text, &sid) != 0) {
        load_fail_malformed(l, "db__load", line);
    }
    return sid;
}

}  // namespace

// ---- Reading halves ---------------------------------------------------------------------------

void read_event(db_load_state* l, event_rec& r) {
    read_event_fields(l, r, false);
}

void read_event_legacy(db_load_state* l, event_rec& r) {
    read_event_fields(l, r, true);
}

void read_obj(db_load_state* l, obj_rec& r) {
    r.dumped_dbid = RD_X(l);
    RD_OID(l, &r.oid);
    r.mtype = static_cast<qib_mtype_t>(RD_X(l));
    r.name = read_string_within(l, RD_LLX(l), DB_DUMP_NAME_MAX, "object name");
    r.flags = RD_X(l);
}

void read_obj_link(db_load_state* l, obj_link_rec& r) {
    RD_OID(l, &r.obj);
    RD_OID(l, &r.other);
}

// Format 35 and up: kind, mode, link count, fourth word; owner and group
// sid texts; 64-bit size; the word after the size; four timevals.  Format
// 34: kind, mode, link count; owner uid, group gid, size; four unused longs;
// the word after the size; three timevals (the first of the block is
// missing and takes the third's value).
void read_fstat(db_load_state* l, fstat_rec& r) {
    RD_OID(l, &r.obj);
    tbs_fstat_db_t& fs = r.fs;
    fs.kind = RD_X(l);
    fs.mode = RD_X(l);
    fs.nlink = RD_X(l);
    if (l->dump_format < DB_DUMP_FORMAT_54) {
        const std::int32_t uid = RD_LX(l);
        const std::int32_t gid = RD_LX(l);
        fs.owner = credutl_uid_to_sid(uid);
        fs.group = credutl_gid_to_sid(gid);
        fs.size = static_cast<std::int64_t>(RD_LLX(l));
        for (int i = 0; i < 4; ++i) RD_LX(l);
        fs.word4 = 0;
        fs.node = RD_X(l);
        for (int i = 1; i < 4; ++i) fs.times[i] = read_timeval(l);
        fs.times[0] = fs.times[2];
    } else {
        fs.word4 = RD_X(l);
        fs.owner = read_sid(l, __LINE__);
        fs.group = read_sid(l, __LINE__);
        fs.size = static_cast<std::int64_t>(RD_LLX(l));
        fs.node = RD_X(l);
        for (tbs_timeval_t& t : fs.times) t = read_timeval(l);
    }
    // The node word and the second time belong to the dumped host's store.
    fs.node = 0;
    fs.times[1] = tbs_timeval_t{0, 0};
}

// Kind 6 also carries the branch's latest version and next version number;
// the version records rebuild the one and kind 46 carries the other.
void read_bra(db_load_state* l, bra_rec& r) {
    RD_OID(l, &r.branch);
    r.main = RD_X(l);
    RD_OID(l, &r.parent);
    tbs_oid_t latest{};
    RD_OID(l, &latest);
    RD_X(l);
}

void read_bra_next(db_load_state* l, bra_next_rec& r) {
    RD_OID(l, &r.branch);
    r.number = RD_X(l);
}

void read_ver(db_load_state* l, ver_rec& r) {
    RD_OID(l, &r.ver);
    RD_OID(l, &r.branch);
    r.number = static_cast<std::int32_t>(RD_X(l));
    r.container = read_string_within(l, RD_LLX(l), DB_DUMP_TEXT_MAX, "container path name");
    // A container lies under the pools; a name reaching elsewhere is no
    // name this database gave.
    if (r.container != nullptr && !db__container_pname_is_pool_relative(r.container)) {
        LOAD_MALFORMED(l);
    }
    r.checked_out = RD_X(l);
    r.ctime = read_timeval(l);
}

// The dumped checkout dbid comes first and is not used: the checkout is
// named by its version.
void read_ckout(db_load_state* l, ckout_rec& r) {
    RD_X(l);
    RD_OID(l, &r.ver);
    RD_OID(l, &r.branch);
    r.pred_num = static_cast<std::int32_t>(RD_X(l));
    r.host = read_string_within(l, RD_LLX(l), DB_DUMP_HOST_MAX, "view host");
    r.path = read_string_within(l, RD_LLX(l), DB_DUMP_TEXT_MAX, "view storage path");
    RD_UUID(l, &r.view);
    r.reserved = RD_X(l);
    r.word = RD_X(l);
}

void read_nsdir_entry(db_load_state* l, nsdir_entry_rec& r) {
    RD_OID(l, &r.dir_ver);
    // A dump reads a directory version's entry names into a buffer of
    // DB_DUMP_TEXT_MAX + 1 bytes: a longer one it could not write.
    r.name = read_string_within(l, RD_LLX(l), DB_DUMP_TEXT_MAX, "directory entry name");
    RD_OID(l, &r.obj);
}

void read_slink(db_load_state* l, slink_rec& r) {
    RD_OID(l, &r.link);
    r.text = read_string_within(l, RD_LLX(l), DB_DUMP_TEXT_MAX, "link text");
}

// The type's own metatype stands second and is not used.
void read_type(db_load_state* l, type_rec& r) {
    RD_OID(l, &r.type);
    RD_X(l);
    r.info1 = static_cast<std::int32_t>(RD_X(l));
    r.info2 = static_cast<std::int32_t>(RD_X(l));
    r.name = read_string_within(l, RD_LLX(l), DB_DUMP_TEXT_MAX, "type name");
}

void read_type_list(db_load_state* l, type_list_rec& r) {
    RD_OID(l, &r.type);
    r.count = RD_X(l);
    LOAD_COUNT(l, r.count, 0);
    if (r.count == 0) return;
    r.related = static_cast<tbs_oid_t*>(load_alloc(l, sizeof(tbs_oid_t) * r.count));
    for (std::uint32_t i = 0; i < r.count; ++i) RD_OID(l, &r.related[i]);
}

// ---- Applying halves --------------------------------------------------------------------------

namespace {

// Events: the dumped event number (nonzero only for events an
// operation-log entry names) maps to the new event; the time goes into the
// pass's progress text.
template <class Info, class Create>
void create_event(db_load_state* l, const event_rec& r, Info& info, Create create) {
    info.kind = r.kind;
    info.user = const_cast<char*>(r.user);
    info.group = const_cast<char*>(r.group);
    info.fullname = const_cast<char*>(r.fullname);
    info.host = const_cast<char*>(r.host);
    info.comment = const_cast<char*>(r.comment);
    info.rel_obj = oid_to_dbid(l, &r.rel);
    info.op = r.op;
    tbs_dbid_t obj = oid_to_dbid(l, &r.obj);
    tbs_dbid_t elem = oid_to_dbid(l, &r.elem);
    if (r.kind == CREATION_EVENT) load_note_creation(l, obj);
    if (r.number != 0 && l->event_num_map.count(r.number) != 0) {
        load_fail_record(l, "Two event records carry the same event number");
    }
    tbs_dbid_t event = 0;
    LOAD_CHECK(l, create(l->h, obj, elem, &info, &event));
    if (r.number != 0) l->event_num_map.emplace(r.number, event);
    l->last_event_time = r.time.tv_sec;
}

void apply_event(db_load_state* l, const event_rec& r) {
    qib_event_info_t info{};
    info.time = r.time;
    create_event(l, r, info, db_event_create);
}

void apply_event_legacy(db_load_state* l, const event_rec& r) {
    qib_event_legacy_info_t info{};
    info.time = r.time.tv_sec;
    create_event(l, r, info, db_event_legacy_create);
}

// The metatype of a change-management object of an old dump, by the
// well-known index of its type; 0 when the index names none.
qib_mtype_t converted_mtype(int wk_index) {
    for (const mtype_by_type& m : CONVERTED_MTYPES) {
        if (m.wk_index == wk_index) return m.mtype;
    }
    return 0;
}

void apply_obj(db_load_state* l, const obj_rec& r) {
    db_handle* h = l->h;
    // Every object is created with the local replica as its master, so the
    // replica's own records must come first.
    if (r.mtype != QIB_MTYPE_REPLICA && is_nil(l->local_replica_oid)) {
        load_fail_record(l, "An object record comes before the local replica is known");
    }
    qib_mtype_t mtype = r.mtype;
    tbs_dbid_t type = 0;
    if (l->convert_metatypes) {
        if (mtype == QIB_MTYPE_CG_ACTIVITY) {
            tbs_oid_t type_oid{};
            lookup_obj_type(l, &r.oid, &type_oid);
            int index = 0;
            if (!is_nil(type_oid)) lookup_wkobj(l, &type_oid, &type, &index);
            mtype = type != 0 ? converted_mtype(index) : 0;
            if (mtype == 0) {
                load_fail_record(l, "The type of a change-management object is none of the "
                                    "well-known types that give its metatype");
            }
        } else if (mtype == QIB_MTYPE_CHECKPOINT) {
            mtype = QIB_MTYPE_JOV_BASELINE;
        } else if (l->obj_types_in_db) {
            // The pending row goes; the type itself comes with kind 26.
            tbs_oid_t unused{};
            LOAD_CHECK(l, db_obj_type_get_and_rm_type(h, &r.oid, &unused));
        }
    }
    // An oid or a name that another object holds already would make a
    // second object of that oid or break the names' key; the null oid names
    // no object, and a repository has one repository object.
    if (is_nil(r.oid)) load_fail_record(l, "An object record carries the null oid");
    if (mtype == QIB_MTYPE_QIB && db::by_schema(h->schema_version, [&](auto s) {
                                      return db__obj_scan_qib_obj<decltype(s)>(h);
                                  }) != 0) {
        load_fail_record(l, "A second object record of the repository object");
    }
    tbs_dbid_t dbid = 0;
    const int known = db_obj_oid_to_dbid(h, &r.oid, &dbid);
    if (known != DB_NOT_FOUND) {
        LOAD_CHECK(l, known);
        load_fail_record(l, "Two object records carry the same oid");
    }
    if (r.name != nullptr && r.name[0] != '\0') {
        const int named = db_obj_resolve_name(h, mtype, r.name, &dbid);
        if (named != DB_NOT_FOUND) {
            LOAD_CHECK(l, named);
            load_fail_record(l, "Two object records of one metatype carry the same name");
        }
    }
    LOAD_CHECK(l, db_obj_create(h, &r.oid, mtype, r.name, type, l->local_replica, nullptr, &dbid));
    load_note_dbid(l, &r.oid, dbid);
    load_note_obj(l, dbid, mtype, r.mtype);
    if (r.flags != 0) {
        LOAD_CHECK(l, db_obj_set_info(h, dbid, r.flags));
        if (mtype == QIB_MTYPE_QIB && (r.flags & QIB_FLAG_LABEL_ORDER) != 0)
            load_take_label_order(l);
    }
    if (mtype == QIB_MTYPE_ACTIVITY_TYPE) {
        // Activity types are bound to their well-known index at once: the
        // objects of their type follow before the well-known records do.
        tbs_dbid_t wk = 0;
        int index = 0;
        lookup_wkobj(l, &r.oid, &wk, &index);
        if (wk != 0) LOAD_CHECK(l, db_set_wk_obj(h, index, wk));
    }
}

void apply_obj_type(db_load_state* l, const obj_link_rec& r) {
    LOAD_CHECK(l, db_obj_set_type(l->h, oid_to_dbid(l, &r.obj), oid_to_dbid(l, &r.other)));
}

void apply_obj_master(db_load_state* l, const obj_link_rec& r) {
    // Objects were created with the local replica as master; only the local
    // replica itself (made before it was known) and the others need a call.
    if (same_oid(r.other, l->local_replica_oid) && !same_oid(r.obj, l->local_replica_oid)) return;
    LOAD_CHECK(l, db_obj_set_master(l->h, oid_to_dbid(l, &r.obj), oid_to_dbid(l, &r.other)));
}

// Both ends must exist: a nil oid names no object here.
tbs_dbid_t dbid_of_existing(db_load_state* l, const tbs_oid_t& oid) {
    tbs_dbid_t dbid = 0;
    LOAD_CHECK(l, db_obj_oid_to_dbid(l->h, &oid, &dbid));
    return dbid;
}

void apply_obj_rolemap(db_load_state* l, const obj_link_rec& r) {
    tbs_dbid_t obj = dbid_of_existing(l, r.obj);
    tbs_dbid_t rolemap = dbid_of_existing(l, r.other);
    LOAD_CHECK(l, db_obj_assoc_rolemap(l->h, obj, rolemap));
}

void apply_fstat(db_load_state* l, const fstat_rec& r) {
    LOAD_CHECK(l, db_obj_set_fstat_db(l->h, oid_to_dbid(l, &r.obj), &r.fs));
}

void apply_bra(db_load_state* l, const bra_rec& r) {
    tbs_dbid_t parent = oid_to_dbid(l, &r.parent);
    tbs_dbid_t branch = oid_to_dbid(l, &r.branch);
    if (r.main != 0) {
        LOAD_CHECK(l, db_elem_sprout_main_branch(l->h, parent, branch));
    } else {
        LOAD_CHECK(l, db_ver_sprout_branch(l->h, parent, branch));
    }
}

void apply_bra_next(db_load_state* l, const bra_next_rec& r) {
    LOAD_CHECK(l, db_dl_utl_set_next_ver_num(l->h, oid_to_dbid(l, &r.branch), r.number));
}

void apply_ver(db_load_state* l, const ver_rec& r) {
    db_handle* h = l->h;
    tbs_dbid_t ver = oid_to_dbid(l, &r.ver);
    load_note_detail(l, ver, DK_VERSION);
    if (r.container != nullptr) {
        // "/" is this host's separator: the path is used as dumped.
        tbs_dbid_t container = 0;
        const int found = db_container_lookup(h, r.container, &container);
        if (found == DB_NOT_FOUND) {
            LOAD_CHECK(l, db_container_create(h, r.container, &container));
        } else {
            LOAD_CHECK(l, found);
        }
        LOAD_CHECK(l, db_ver_set_container(h, ver, container));
    }
    // A checked-out version joins its branch through its checkout record.
    if (r.checked_out != 0) return;
    LOAD_CHECK(l, db_branch_add_ver(h, oid_to_dbid(l, &r.branch), ver, &r.ctime));
    LOAD_CHECK(l, db_ver_set_ver_num(h, ver, r.number));
}

bool same_text(const char* stored, const char* dumped) {
    return std::strcmp(stored, dumped != nullptr ? dumped : "") == 0;
}

// The view of the record's uuid, made (or its strings rewritten) unless the
// database has it with the record's host and path.
tbs_dbid_t create_view(db_load_state* l, const tbs_uuid_t& uuid, const char* host,
                       const char* path) {
    db_handle* h = l->h;
    tbs_dbid_t view = 0;
    const int found = db_view_find(h, &uuid, &view);
    if (found == DB_OK) {
        tbs_uuid_t stored{};
        char stored_host[256] = "";
        char stored_path[1024] = "";
        const int got = db_view_get(h, view, &stored, sizeof stored_host, stored_host,
                                    sizeof stored_path, stored_path);
        // A stored text that does not fit differs from the record's.
        if (got != DB_TOO_SMALL) LOAD_CHECK(l, got);
        if (got == DB_OK && same_text(stored_host, host) && same_text(stored_path, path)) {
            return view;
        }
        imsg_print(IMSG_WARNING, &_db_db_msg_table, DB_MSG_VIEW_ENTITY_ANOMALY, stored_host,
                   stored_path, host != nullptr ? host : "", path != nullptr ? path : "");
    } else if (found != DB_NOT_FOUND) {
        LOAD_CHECK(l, found);
    }
    int created = 0;
    LOAD_CHECK(l, db_view_create(h, &uuid, host, path, &view, &created));
    return view;
}

void apply_ckout(db_load_state* l, const ckout_rec& r) {
    tbs_dbid_t view = create_view(l, r.view, r.host, r.path);
    LOAD_CHECK(l, db_dl_utl_ckout_create(l->h, oid_to_dbid(l, &r.ver), oid_to_dbid(l, &r.branch),
                                         r.pred_num, view, static_cast<int>(r.reserved), r.word));
}

void apply_nsdir_entry(db_load_state* l, const nsdir_entry_rec& r) {
    LOAD_CHECK(l, db_nsdir_ver_catalog_obj(l->h, oid_to_dbid(l, &r.dir_ver), r.name,
                                           oid_to_dbid(l, &r.obj)));
}

void apply_slink(db_load_state* l, const slink_rec& r) {
    LOAD_CHECK(l, db_slink_set_text(l->h, oid_to_dbid(l, &r.link), r.text));
}

void apply_type(db_load_state* l, const type_rec& r) {
    LOAD_CHECK(l, db_type_set_info(l->h, oid_to_dbid(l, &r.type), r.info1, r.info2, r.name));
}

void apply_type_supertypes(db_load_state* l, const type_list_rec& r) {
    tbs_dbid_t type = oid_to_dbid(l, &r.type);
    tbs_dbid_t* supertypes = nullptr;
    if (r.count != 0) {
        supertypes = static_cast<tbs_dbid_t*>(load_alloc(l, sizeof(tbs_dbid_t) * r.count));
        for (std::uint32_t i = 0; i < r.count; ++i) supertypes[i] = oid_to_dbid(l, &r.related[i]);
    }
    LOAD_CHECK(l, db_type_set_supertypes(l->h, type, supertypes, static_cast<int>(r.count)));
}

void apply_type_attr_types(db_load_state* l, const type_list_rec& r) {
    tbs_dbid_t type = oid_to_dbid(l, &r.type);
    for (std::uint32_t i = 0; i < r.count; ++i) {
        LOAD_CHECK(l, db_type_add_attr_type(l->h, type, oid_to_dbid(l, &r.related[i])));
    }
}

}  // namespace

tbs_dbid_t load_create_view(db_load_state* l, const tbs_uuid_t& uuid, const char* host,
                            const char* path) {
    return create_view(l, uuid, host, path);
}

DB_REGISTER_LOADER(DK_EVENT, event_rec, read_event, apply_event);
DB_REGISTER_LOADER(DK_EVENT_LEGACY, event_rec, read_event_legacy, apply_event_legacy);
DB_REGISTER_LOADER(DK_OBJ, obj_rec, read_obj, apply_obj);
DB_REGISTER_LOADER(DK_OBJ_TYPE, obj_link_rec, read_obj_link, apply_obj_type);
DB_REGISTER_LOADER(DK_OBJ_MASTER, obj_link_rec, read_obj_link, apply_obj_master);
DB_REGISTER_LOADER(DK_OBJ_ROLEMAP, obj_link_rec, read_obj_link, apply_obj_rolemap);
DB_REGISTER_LOADER(DK_FSTAT, fstat_rec, read_fstat, apply_fstat);
DB_REGISTER_LOADER(DK_BRANCH, bra_rec, read_bra, apply_bra);
DB_REGISTER_LOADER(DK_BRANCH_NEXT_VER, bra_next_rec, read_bra_next, apply_bra_next);
DB_REGISTER_LOADER(DK_VERSION, ver_rec, read_ver, apply_ver);
DB_REGISTER_LOADER(DK_CKOUT, ckout_rec, read_ckout, apply_ckout);
DB_REGISTER_LOADER(DK_NSDIR_ENTRY, nsdir_entry_rec, read_nsdir_entry, apply_nsdir_entry);
DB_REGISTER_LOADER(DK_SLINK, slink_rec, read_slink, apply_slink);
DB_REGISTER_LOADER(DK_TYPE, type_rec, read_type, apply_type);
DB_REGISTER_LOADER(DK_TYPE_SUPERTYPES, type_list_rec, read_type_list, apply_type_supertypes);
DB_REGISTER_LOADER(DK_TYPE_ATTR_TYPES, type_list_rec, read_type_list, apply_type_attr_types);
