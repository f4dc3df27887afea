// States: the state record (schema-80 record 72, schema-54 record 54).
#include "activities/state/state.h"

#include "base/frame/module.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"

namespace {

// The state's reference count (layout of the state record, 8 bytes: state
// object dbid, unique key; reference count, int32), with the record current.
template <class S>
std::int32_t read_count(db::eng& e, tbs_dbid_t dbid) {
    e.find_dbid(S::state::dbid, dbid);
    std::int32_t count = 0;
    e.crread(S::state::refcount, &count);
    return count;
}

}  // namespace

// A new state starts with count 0, so it can be deleted until something refers to it.
template <class S>
void db__state_create_obj(db_handle* h, tbs_dbid_t dbid) {
    const typename S::state::record rec{dbid, 0};
    db::eng(h).fillnew(S::state::rec, &rec);
}

// Deletes the state only at count 0; any other count returns before the record is touched. In
// schema 80 a single past reference is therefore enough to keep the state for good.
template <class S>
int db__state_delete_obj(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    if (read_count<S>(e, dbid) != 0) return DB_REFERENCED;
    // Deletes the current record, which read_count left on this state; a lookup of another record
    // in between would make this delete the wrong one.
    e.disdel();
    return DB_OK;
}

template <class S>
void db__state_add_ref(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    db::rewrite_field<std::int32_t>(e, S::state::dbid, dbid, S::state::refcount,
                                    [](std::int32_t n) { return n + 1; });
}

// The new count comes from a rule that depends on the schema, not from a plain n - 1. A state
// referred to once and then dropped goes 0, 1, 1 in schema 80 and 0, 1, 0 in schema 54, so only
// the latter can be deleted again.
template <class S>
void db__state_drop_ref(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    db::rewrite_field<std::int32_t>(e, S::state::dbid, dbid, S::state::refcount,
                                    db__obj_dropped_ref_count<S>);
}

template <class S>
void db__state_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                         tbs_dbid_t* out, int* count) {
    // The metatype check comes before the shared listing runs over the state records' dbid key.
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_STATE);
    db__obj_next_objs_util<S>(h, mtype, S::state::dbid, 0, cursor, batch, out, count);
}

// These produce the _80 and _54 functions that the registrations below name.
DB_DEFINE_BUILDS(void, db__state_create_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(int, db__state_delete_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__state_add_ref, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__state_drop_ref, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__state_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, batch, out, count))

namespace {

// Each schema must be paired with the functions of its own build, since the state record differs
// between them.
DB_REGISTER_KIND(db::schema80, QIB_MTYPE_STATE, db::kind_create<db__state_create_obj_80>,
                 db::kind_delete<db__state_delete_obj_80>, db__state_next_objs_80);
DB_REGISTER_KIND(db::schema54, QIB_MTYPE_STATE, db::kind_create<db__state_create_obj_54>,
                 db::kind_delete<db__state_delete_obj_54>, db__state_next_objs_54);

}  // namespace
