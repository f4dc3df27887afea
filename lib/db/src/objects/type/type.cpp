// Type records, supertype links, attribute-type links, and the dispatch of
// the type metatypes to their kinds' modules.
//
// Type record, schema 80 (37; 24 bytes): dbid @0 (unique key), occurs @4,
// the type's own metatype @8, element metatype @12, strid of the type
// manager's name @16 (0 none); key (metatype, dbid).  Schema 54 (19; 24
// bytes) has no metatype: dbid @0, occurs @4, element metatype @8, manager
// name @16.
//
// Supertype link (38 / 20; 12 bytes): type @0, supertype @4, position @8
// (from 0); key (type, position), the position compared signed.
//
// Attribute-type link (42 / 24; 8 bytes): type @0, attribute type @4; key
// (type, attribute type); a pair occurs at most once.
#include "objects/type/type.h"

#include "objects/attrtype/attrtype.h"
#include "base/core/key_seek.h"
#include "base/frame/module.h"
#include "objects/hltype/hltype.h"
#include "objects/label/label.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "objects/trigger/trigger.h"

namespace db::type_kind {

// Filled by the replica module (objects/type/type.h).
constinit schema_op<void(db_handle*, tbs_dbid_t)> replica_type_create_obj{"replica_type_create_obj",
                                                                          nullptr, nullptr};
// Runs at the start of a type's deletion, while its links and type record are still there.
// constinit sets the empty entries before any dynamic initializer runs, so a module that fills
// them during start-up cannot have its pointers overwritten afterwards.
constinit schema_op<void(db_handle*, tbs_dbid_t)> replica_type_delete_obj{"replica_type_delete_obj",
                                                                          nullptr, nullptr};
// The lister gets the caller's cursor and count as they are; db__type_next_objs has zeroed the
// count by then and stamps the metatype on the cursor afterwards.
constinit schema_op<void(db_handle*, qib_mtype_t, db_cursor**, int, tbs_dbid_t*, int*)>
    replica_type_next_objs{"replica_type_next_objs", nullptr, nullptr};

}  // namespace db::type_kind

namespace {

constexpr qib_mtype_t ELEM_TYPE = 13, BRANCH_TYPE = 14, LABEL_TYPE = 20, STATE_TYPE = 29;

// Serves both as the check in db__type_is_type_mtype and as the list of metatypes entered in the
// object dispatch at the end. A metatype added here also needs a case in db__type_next_objs, whose
// default refuses it, and cases in create and delete if it has records of its own.
constexpr qib_mtype_t type_kinds[] = {ELEM_TYPE,
                                      BRANCH_TYPE,
                                      QIB_MTYPE_ATTR_TYPE,
                                      QIB_MTYPE_HLINK_TYPE,
                                      QIB_MTYPE_TRIGGER_TYPE,
                                      QIB_MTYPE_REPLICA_TYPE,
                                      LABEL_TYPE,
                                      QIB_MTYPE_ACTIVITY_TYPE,
                                      STATE_TYPE,
                                      QIB_MTYPE_POLICY,
                                      QIB_MTYPE_ROLEMAP};

template <class S>
using type_rec = typename S::type::record;

// Cursor state shared by the three link listings. What "last" means depends on the listing that
// made the cursor, so a cursor must go back to that same listing.
struct link_walk {
    tbs_dbid_t from;    // the type, or the attribute type whose types are listed
    std::int32_t last;  // the last position, attribute type or type handed out
    // Address of the last link handed out, 0 before the first; it goes to seek_after together with
    // the key rebuilt from "last".
    DB_ADDR dba;
};

// State for listing one metatype through the (metatype, dbid) key, which exists in schema 80 only.
struct kind_walk {
    qib_mtype_t mtype;
    tbs_dbid_t last;
    DB_ADDR dba;
};

constexpr std::uint32_t link_tag = 0x38003;

// A change-management or access-control kind: its module fills the
// schema-80 entry always; schema 54 has such records only where the module
// entered a schema-54 build.
template <class S, class Op>
bool has_build(const Op& op) {
    return S::schema == 80 || op.filled(DB_SCHEMA_LEGACY);
}

template <class S>
void ext_kind_record(db_handle* h, db::schema_op<db::ext::obj_sig>& op, tbs_dbid_t type) {
    // Without a build for the schema nothing happens and nothing is reported: the type then has
    // its type record alone.
    if (has_build<S>(op)) op(h, type);
}

// Removes every supertype link of the type.
template <class S>
void delete_supertypes(db::eng& e, tbs_dbid_t type) {
    // Position -1 sorts just before the first real position, 0, because positions compare signed.
    // An unsigned comparison would put it after every link of the type, and none would be found.
    const typename S::supertype::pos_key_value start{type, -1};
    for (;;) {
        // Positions are numbered from 0, so an exact hit on -1 is treated as an engine error. The
        // expected miss leaves the place from which keynext reaches the first link.
        if (e.keyfind(S::supertype::pos_key, &start)) db::engine_error(e.handle());
        if (!e.keynext(S::supertype::pos_key)) return;
        typename S::supertype::pos_key_value k{};
        e.keyread(&k);
        // With the type leading the key, its links lie together; the first key of another type
        // means that none are left.
        if (k.type != type) return;
        // The loop searches again from the start key after each removal, so it never steps on from
        // a deleted record. With positions 0 and 1, the first round removes 0, the second finds 1,
        // and the third meets another type or the end.
        e.disdel();
    }
}

// Removes every attribute-type link of the type.
template <class S>
void delete_attr_links(db::eng& e, tbs_dbid_t type) {
    const typename S::type_attr::pair_key_value start{type, 0};
    for (;;) {
        // Unlike the supertype loop, an exact hit on the start key is accepted and removed like
        // any other link; only on a miss does keynext move to the next pair.
        if (!e.keyfind(S::type_attr::pair_key, &start) && !e.keynext(S::type_attr::pair_key))
            return;
        typename S::type_attr::pair_key_value k{};
        e.keyread(&k);
        if (k.type != type) return;
        e.disdel();
    }
}

template <class S>
link_walk& new_link_walk(db_handle* h, db_cursor** cursor, tbs_dbid_t from, std::int32_t start) {
    // Only the first call, with a null cursor, uses "from" and "start". Later calls carry on with
    // the stored state, so a different type passed along with a live cursor has no effect.
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, link_tag);
        db_cursor_state<link_walk>(*cursor) = {from, start, 0};
    }
    return db_cursor_state<link_walk>(*cursor);
}

template <class S>
void next_of_kind(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count) {
    // The schema-80 key leads with the metatype, so the types of one kind form a single run that
    // can be read in dbid order.
    if constexpr (S::schema == 80) {
        if (*cursor == nullptr) {
            *cursor = db__cursor_create(h, static_cast<std::uint32_t>(mtype));
            db_cursor_state<kind_walk>(*cursor) = {mtype, 0, 0};
        }
        kind_walk& w = db_cursor_state<kind_walk>(*cursor);
        db::eng e(h);
        using key = typename S::type::mtype_key_value;
        // Takes up the walk from the last metatype and dbid handed out; on the first call that is
        // dbid 0 with address 0.
        const bool on = db::seek_after(e, S::type::mtype_key, key{w.mtype, w.last}, w.dba);
        db::walk_batch(h, e, S::type::mtype_key, on, cursor, n, count, [&] {
            key k{};
            e.keyread(&k);
            // The run of this metatype has ended, and no later key can belong to it.
            if (k.mtype != w.mtype) return db::visit::stop;
            // The place is saved with every dbid taken, so the next batch can go on from whichever
            // one was last.
            w.last = k.dbid;
            w.dba = e.crget();
            // The visitor itself advances the count, so the caller must have set it to 0 before
            // the walk.
            out[(*count)++] = k.dbid;
            return db::visit::take;
        });
    } else {
        // No metatype in the schema-54 record: each type's object is asked.
        db__obj_next_objs_util<S>(h, mtype, S::type::dbid, 1, cursor, n, out, count);
    }
}

}  // namespace

bool db__type_is_type_mtype(qib_mtype_t mtype) {
    for (qib_mtype_t m : type_kinds) {
        if (m == mtype) return true;
    }
    return false;
}

// ---- Creation and deletion -------------------------------------------------------------------

template <class S>
void db__type_create_obj(db_handle* h, tbs_dbid_t type, qib_mtype_t mtype) {
    // Checked before anything is written, so a metatype that is not a type kind leaves no record
    // behind.
    if (!db__type_is_type_mtype(mtype)) db::refuse(h);
    // Fields not set here stay zero: occurs 0, element metatype 0 and no manager name, until
    // db__type_set_info fills them.
    type_rec<S> rec{};
    rec.dbid = type;
    if constexpr (S::schema == 80) rec.mtype = mtype;
    db::eng(h).fillnew(S::type::rec, &rec);
    switch (mtype) {
    case QIB_MTYPE_ATTR_TYPE: db__attr_create_obj<S>(h, type); break;
    case QIB_MTYPE_HLINK_TYPE: db__hlink_type_create_obj<S>(h, type); break;
    case QIB_MTYPE_TRIGGER_TYPE: db__trigger_create_obj<S>(h, type); break;
    // Called without asking has_build, unlike the activity, policy and rolemap kinds below.
    case QIB_MTYPE_REPLICA_TYPE: db::type_kind::replica_type_create_obj(h, type); break;
    case QIB_MTYPE_ACTIVITY_TYPE:
        ext_kind_record<S>(h, db::ext::activity_type_create_obj, type);
        break;
    case QIB_MTYPE_POLICY: ext_kind_record<S>(h, db::ext::security_policy_create_obj, type); break;
    case QIB_MTYPE_ROLEMAP:
        ext_kind_record<S>(h, db::ext::security_rolemap_create_obj, type);
        break;
    default: break;  // element, branch, label and state types: the type record alone
    }
}

template <class S>
void db__type_delete_obj(db_handle* h, tbs_dbid_t type, qib_mtype_t mtype) {
    // This only checks that the metatype is some type kind, not that it is this type's own. The
    // caller must pass the right one, since it decides which module's records are removed.
    if (!db__type_is_type_mtype(mtype)) db::refuse(h);
    switch (mtype) {
    case QIB_MTYPE_ATTR_TYPE: db__attr_delete_obj<S>(h, type); break;
    case QIB_MTYPE_HLINK_TYPE: db__hlink_type_delete_obj<S>(h, type); break;
    case QIB_MTYPE_TRIGGER_TYPE: db__trigger_delete_obj<S>(h, type); break;
    case QIB_MTYPE_REPLICA_TYPE: db::type_kind::replica_type_delete_obj(h, type); break;
    // Label types have a deletion step here although creation gives them nothing beyond the type
    // record.
    case LABEL_TYPE: db__label_delete_obj<S>(h, type); break;
    case QIB_MTYPE_ACTIVITY_TYPE:
        ext_kind_record<S>(h, db::ext::activity_type_delete_obj, type);
        break;
    case QIB_MTYPE_POLICY: ext_kind_record<S>(h, db::ext::security_policy_delete_obj, type); break;
    case QIB_MTYPE_ROLEMAP:
        ext_kind_record<S>(h, db::ext::security_rolemap_delete_obj, type);
        break;
    default: break;  // element, branch and state types: no records of their own
    }
    db::eng e(h);
    // Links of other types that name this one as a supertype stay.
    delete_supertypes<S>(e, type);
    delete_attr_links<S>(e, type);
    // The read also makes this the current record, which the disdel below removes, so no other
    // engine call may come between them. The copy keeps the manager name's strid for the last
    // step.
    const type_rec<S> rec = db::read_record<type_rec<S>>(e, S::type::dbid, type);
    e.disdel();
    db__str_delete_str<S>(h, rec.mgr_name);
}

// ---- Info -----------------------------------------------------------------------------------

template <class S>
void db__type_set_info(db_handle* h, tbs_dbid_t type, std::int32_t occurs, std::int32_t elem_mtype,
                       const char* mgr_name) {
    // Stored before the old name is dropped, so the same name keeps its string.
    const db_strid_t name = db__str_store_ascii_str<S>(h, mgr_name);
    db::eng e(h);
    // The whole record is read and written back, so the fields not set here, the dbid and in
    // schema 80 the metatype, keep their values.
    type_rec<S> rec = db::read_record<type_rec<S>>(e, S::type::dbid, type);
    const db_strid_t old = rec.mgr_name;
    rec.occurs = occurs;
    rec.elem_mtype = elem_mtype;
    rec.mgr_name = name;
    e.recwrite(&rec);
    // The old strid is dropped only once the record no longer names it. If the name is unchanged,
    // the store above and this drop cancel out.
    db__str_delete_str<S>(h, old);
}

template <class S>
void db__type_get_info(db_handle* h, tbs_dbid_t type, std::int32_t* occurs,
                       std::int32_t* elem_mtype, db_strid_t* mgr_name) {
    db::eng e(h);
    const type_rec<S> rec = db::read_record<type_rec<S>>(e, S::type::dbid, type);
    // Each output is optional; a null pointer skips that field.
    if (occurs != nullptr) *occurs = rec.occurs;
    if (elem_mtype != nullptr) *elem_mtype = rec.elem_mtype;
    // The strid is handed out as stored, without taking a reference for the caller, so a later
    // db__type_set_info or deletion may drop the string behind it.
    if (mgr_name != nullptr) *mgr_name = rec.mgr_name;
}

// ---- Supertypes -----------------------------------------------------------------------------

template <class S>
void db__type_set_supertypes(db_handle* h, tbs_dbid_t type, const tbs_dbid_t* supertypes,
                             int count) {
    // A null list is accepted only with count 0, which leaves the type without supertypes.
    if (count < 0 || (count > 0 && supertypes == nullptr)) db::refuse(h);
    db::eng e(h);
    // The old links go first because the new ones reuse the positions from 0 in the same key.
    delete_supertypes<S>(e, type);
    for (int i = 0; i < count; ++i) {
        // The array index becomes the position, so the caller's order is the listing order: {9, 4}
        // is stored at positions 0 and 1 and listed as 9, then 4. A supertype given twice gets two
        // links.
        const typename S::supertype::record rec{type, supertypes[i], i};
        e.fillnew(S::supertype::rec, &rec);
    }
}

template <class S>
void db__type_next_supertypes(db_handle* h, tbs_dbid_t type, db_cursor** cursor, int n,
                              tbs_dbid_t* out, int* count) {
    *count = 0;
    // Starting from -1 makes position 0 the first one after the start.
    link_walk& w = new_link_walk<S>(h, cursor, type, -1);
    db::eng e(h);
    using key = typename S::supertype::pos_key_value;
    const bool on = db::seek_after(e, S::supertype::pos_key, key{w.from, w.last}, w.dba);
    db::walk_batch(h, e, S::supertype::pos_key, on, cursor, n, count, [&] {
        key k{};
        e.keyread(&k);
        if (k.type != w.from) return db::visit::stop;
        w.last = k.pos;
        w.dba = e.crget();
        // The key holds only type and position, so the supertype has to be read from the record
        // itself.
        e.crread(S::supertype::super, &out[(*count)++]);
        return db::visit::take;
    });
}

// ---- Attribute-type links -------------------------------------------------------------------

template <class S>
void db__type_add_atype(db_handle* h, tbs_dbid_t type, tbs_dbid_t attr_type) {
    db::eng e(h);
    const typename S::type_attr::pair_key_value at{type, attr_type};
    // Adding a link that already exists does nothing; this check is what keeps a pair from being
    // stored twice.
    if (e.keyfind(S::type_attr::pair_key, &at)) return;
    const typename S::type_attr::record rec{type, attr_type};
    e.fillnew(S::type_attr::rec, &rec);
}

template <class S>
int db__type_drop_atype(db_handle* h, tbs_dbid_t type, tbs_dbid_t attr_type) {
    db::eng e(h);
    const typename S::type_attr::pair_key_value at{type, attr_type};
    // Returns 0 if there was no such link and 1 if it was removed; a missing link is not refused.
    if (!e.keyfind(S::type_attr::pair_key, &at)) return 0;
    e.disdel();
    return 1;
}

template <class S>
void db__type_next_atypes(db_handle* h, tbs_dbid_t type, db_cursor** cursor, int n, tbs_dbid_t* out,
                          int* count) {
    *count = 0;
    link_walk& w = new_link_walk<S>(h, cursor, type, 0);
    db::eng e(h);
    using key = typename S::type_attr::pair_key_value;
    // "last" is signed because supertype positions share the field; this cast undoes the one made
    // when the attribute type was saved.
    const bool on = db::seek_after(e, S::type_attr::pair_key,
                                   key{w.from, static_cast<tbs_dbid_t>(w.last)}, w.dba);
    db::walk_batch(h, e, S::type_attr::pair_key, on, cursor, n, count, [&] {
        key k{};
        e.keyread(&k);
        if (k.type != w.from) return db::visit::stop;
        w.last = static_cast<std::int32_t>(k.attr_type);
        w.dba = e.crget();
        out[(*count)++] = k.attr_type;
        return db::visit::take;
    });
}

// The key leads with the type, so the types of one attribute type are
// found by reading on through the links of all types.
template <class S>
void db__attr_next_types(db_handle* h, tbs_dbid_t attr_type, db_cursor** cursor, int n,
                         tbs_dbid_t* out, int* count) {
    *count = 0;
    link_walk& w = new_link_walk<S>(h, cursor, attr_type, 0);
    db::eng e(h);
    using key = typename S::type_attr::pair_key_value;
    // Here "from" is the attribute type, so it goes second in the key and the last type handed out
    // goes first.
    const bool on = db::seek_after(e, S::type_attr::pair_key,
                                   key{static_cast<tbs_dbid_t>(w.last), w.from}, w.dba);
    db::walk_batch(h, e, S::type_attr::pair_key, on, cursor, n, count, [&] {
        key k{};
        e.keyread(&k);
        // Passes over the link instead of stopping, since matches are scattered among the types.
        // For attribute type 8 and links (3,8), (3,9), (5,8), it hands out 3, passes (3,9) and
        // hands out 5. The work grows with all links stored, not with the matches.
        if (k.attr_type != w.from) return db::visit::pass;
        // Saved only for a match, so (last, from) is always a link that was handed out. As a pair
        // is stored once, no type comes twice.
        w.last = static_cast<std::int32_t>(k.type);
        w.dba = e.crget();
        out[(*count)++] = k.type;
        return db::visit::take;
    });
}

// ---- Listing by kind ------------------------------------------------------------------------

template <class S>
void db__type_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                        int* count) {
    *count = 0;
    // Once there is a cursor its owner field decides the kind, and the mtype argument is ignored.
    const qib_mtype_t listed =
        *cursor != nullptr ? static_cast<qib_mtype_t>((*cursor)->owner) : mtype;
    switch (listed) {
    case QIB_MTYPE_ATTR_TYPE: db__attr_type_next_objs<S>(h, listed, cursor, n, out, count); break;
    case QIB_MTYPE_HLINK_TYPE: db__hlink_type_next_objs<S>(h, listed, cursor, n, out, count); break;
    case QIB_MTYPE_TRIGGER_TYPE: db__trigger_next_objs<S>(h, listed, cursor, n, out, count); break;
    case QIB_MTYPE_REPLICA_TYPE:
        db::type_kind::replica_type_next_objs(h, listed, cursor, n, out, count);
        break;
    case QIB_MTYPE_ACTIVITY_TYPE:
        if (has_build<S>(db::ext::activity_type_next_objs)) {
            db::ext::activity_type_next_objs(h, listed, cursor, n, out, count);
        } else {
            // Where the activity module has no build for this schema, the general object listing
            // supplies the types instead.
            db__obj_really_next_objs<S>(h, listed, cursor, n, out, count);
        }
        break;
    // These kinds are listed from the type records; policies and rolemaps are among them, although
    // their modules take part in creation and deletion.
    case ELEM_TYPE:
    case BRANCH_TYPE:
    case LABEL_TYPE:
    case STATE_TYPE:
    case QIB_MTYPE_POLICY:
    case QIB_MTYPE_ROLEMAP: next_of_kind<S>(h, listed, cursor, n, out, count); break;
    default: db::refuse(h);  // not a type kind
    }
    // Later calls take the metatype from the cursor.
    if (*cursor != nullptr) (*cursor)->owner = static_cast<std::uint32_t>(listed);
}

// The definitions below provide the _80 and _54 functions that the dispatch entries at the end
// refer to.
DB_DEFINE_BUILDS(void, db__type_create_obj, (db_handle * h, tbs_dbid_t type, qib_mtype_t mtype),
                 (h, type, mtype))
DB_DEFINE_BUILDS(void, db__type_delete_obj, (db_handle * h, tbs_dbid_t type, qib_mtype_t mtype),
                 (h, type, mtype))
DB_DEFINE_BUILDS(void, db__type_set_info,
                 (db_handle * h, tbs_dbid_t type, std::int32_t occurs, std::int32_t elem_mtype,
                  const char* mgr_name),
                 (h, type, occurs, elem_mtype, mgr_name))
DB_DEFINE_BUILDS(void, db__type_get_info,
                 (db_handle * h, tbs_dbid_t type, std::int32_t* occurs, std::int32_t* elem_mtype,
                  db_strid_t* mgr_name),
                 (h, type, occurs, elem_mtype, mgr_name))
DB_DEFINE_BUILDS(void, db__type_set_supertypes,
                 (db_handle * h, tbs_dbid_t type, const tbs_dbid_t* supertypes, int count),
                 (h, type, supertypes, count))
DB_DEFINE_BUILDS(void, db__type_next_supertypes,
                 (db_handle * h, tbs_dbid_t type, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, type, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__type_add_atype, (db_handle * h, tbs_dbid_t type, tbs_dbid_t attr_type),
                 (h, type, attr_type))
DB_DEFINE_BUILDS(int, db__type_drop_atype, (db_handle * h, tbs_dbid_t type, tbs_dbid_t attr_type),
                 (h, type, attr_type))
DB_DEFINE_BUILDS(void, db__type_next_atypes,
                 (db_handle * h, tbs_dbid_t type, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, type, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__attr_next_types,
                 (db_handle * h, tbs_dbid_t attr_type, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, attr_type, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__type_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, n, out, count))

// ---- The type metatypes in the object dispatch -----------------------------------------------

namespace {

// Adapts the deletion, which returns nothing, to the dispatch's int result; 0 is returned whenever
// the deletion comes back.
template <class S>
int type_kind_delete(db_handle* h, tbs_dbid_t type, qib_mtype_t mtype) {
    db__type_delete_obj<S>(h, type, mtype);
    return 0;
}

// The lambda runs during static initialization and the variable exists only to make that happen,
// so db::kind::enter has to work that early.
[[maybe_unused]] const bool type_kinds_entered = [] {
    for (qib_mtype_t m : type_kinds) {
        // Every kind gets the same three functions; the metatype passed to them picks the kind's
        // module in their switches.
        db::kind::enter(DB_SCHEMA_80, m,
                        {__FILE__, db__type_create_obj_80, type_kind_delete<db::schema80>,
                         db__type_next_objs_80});
        db::kind::enter(DB_SCHEMA_LEGACY, m,
                        {__FILE__, db__type_create_obj_54, type_kind_delete<db::schema54>,
                         db__type_next_objs_54});
    }
    return true;
}();

}  // namespace
