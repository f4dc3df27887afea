// Well-known objects: the binding records (record 7) and the cache of this
// replica's dbid on the handle.
#include "objects/wkobj/wkobj.h"

#include "base/frame/module.h"
#include "engine/key.h"

namespace {

// Layout of the binding record (record 7, 8 bytes): index (int32, key
// 7000 with duplicates), dbid (key 7001 with duplicates).
template <class S>
using binding = typename S::wk_obj::record;

// Index 21 names this replica: keep the control record and the handle's
// cache in step with its binding.
template <class S>
void note_this_replica(db_handle* h, tbs_dbid_t dbid) {
    h->replica_known = 1;
    h->replica_dbid = dbid;
    db__misc_access_this_replica_dbid<S>(h, 1, &dbid);
}

// The walk of the bindings: after the binding at (index, address), as long
// as one was returned.  Bindings of one index lie in the key in the order of
// their records' addresses, so the address tells where to go on even when
// an index is bound more than once.
struct wk_walk {
    std::int32_t started;
    std::int32_t index;
    DB_ADDR address;
};

}  // namespace

template <class S>
void db__obj_add_wk_obj(db_handle* h, int index, tbs_dbid_t dbid) {
    db::eng e(h);
    const binding<S> rec{index, dbid};
    e.fillnew(S::wk_obj::rec, &rec);
    if (index == DB_WK_THIS_REPLICA) note_this_replica<S>(h, dbid);
}

template <class S>
tbs_dbid_t db__obj_lookup_wk_obj(db_handle* h, int index) {
    db::eng e(h);
    const std::int32_t key = index;
    if (!e.keyfind(S::wk_obj::index, &key)) return 0;
    binding<S> rec{};
    e.recread(&rec);
    return rec.dbid;
}

template <class S>
void db__obj_next_wk_obj(db_handle* h, db_cursor** cursor, int* index, tbs_dbid_t* dbid) {
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<wk_walk>(*cursor) = {0, 0, 0};
    }
    wk_walk& walk = db_cursor_state<wk_walk>(*cursor);
    db::eng e(h);
    bool on = false;
    if (walk.started == 0) {
        on = e.keyfrst(S::wk_obj::index);
    } else if (e.keyfind(S::wk_obj::index, &walk.index)) {
        // Pass the bindings of this index returned already.
        on = true;
        while (on) {
            std::int32_t at = 0;
            e.keyread(&at);
            if (at != walk.index || e.crget() > walk.address) break;
            on = e.keynext(S::wk_obj::index);
        }
    } else {
        on = e.keynext(S::wk_obj::index);
    }
    if (!on) {
        db__cursor_close(h, cursor);
        return;
    }
    binding<S> rec{};
    e.recread(&rec);
    walk = {1, rec.index, e.crget()};
    *index = rec.index;
    *dbid = rec.dbid;
}

template <class S>
void db__obj_drop_wk_obj(db_handle* h, int index) {
    db::eng e(h);
    const std::int32_t key = index;
    if (!e.keyfind(S::wk_obj::index, &key)) return;
    e.disdel();
    if (index == DB_WK_THIS_REPLICA) note_this_replica<S>(h, 0);
}

template <class S>
void wk_obj_delete(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    // Through the dbid key: each search finds the next binding of the dbid.
    while (e.keyfind(S::wk_obj::dbid, &dbid)) {
        binding<S> rec{};
        e.recread(&rec);
        e.disdel();
        if (rec.index == DB_WK_THIS_REPLICA) note_this_replica<S>(h, 0);
    }
}

template <class S>
int db__obj_get_wk_obj_id(db_handle* h, tbs_dbid_t dbid) {
    if constexpr (S::schema == DB_SCHEMA_LEGACY) {
        (void)h;
        (void)dbid;
        return 0;
    } else {
        db::eng e(h);
        // An object that is not well known is a failure here, not a result.
        e.run([&] { return dt_keyfind(S::wk_obj::dbid, &dbid, e.task(), CURR_DB); });
        std::int32_t index = 0;
        e.crread(S::wk_obj::index, &index);
        return index;
    }
}

template <class S>
int db__obj_get_real_qibobj_type(db_handle* h, tbs_dbid_t dbid) {
    if (dbid == 0) return 0;
    db::eng e(h);
    e.find_dbid(S::object::dbid, dbid);
    tbs_dbid_t type = 0;
    e.crread(S::object::type, &type);
    if (type == 0) return 0;
    return db__obj_get_wk_obj_id<S>(h, type);
}

DB_DEFINE_BUILDS(void, db__obj_add_wk_obj, (db_handle * h, int index, tbs_dbid_t dbid),
                 (h, index, dbid))
DB_DEFINE_BUILDS(tbs_dbid_t, db__obj_lookup_wk_obj, (db_handle * h, int index), (h, index))
DB_DEFINE_BUILDS(void, db__obj_next_wk_obj,
                 (db_handle * h, db_cursor** cursor, int* index, tbs_dbid_t* dbid),
                 (h, cursor, index, dbid))
DB_DEFINE_BUILDS(void, db__obj_drop_wk_obj, (db_handle * h, int index), (h, index))
DB_DEFINE_BUILDS(void, wk_obj_delete, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(int, db__obj_get_wk_obj_id, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(int, db__obj_get_real_qibobj_type, (db_handle * h, tbs_dbid_t dbid), (h, dbid))

DB_REGISTER_OP(db::hook::obj_get_wk_obj_id, db__obj_get_wk_obj_id_80, db__obj_get_wk_obj_id_54);
