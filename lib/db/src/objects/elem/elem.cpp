// Element records.
//
// Record (schema 80: 27, schema 54: 9; 24 bytes, read and written whole):
// dbid @0 (unique key, also the order of the element walks), list entry 0
// (the crde word) @4, entries 1 to 3 (pools by position) @8, @12, @16, the
// count of entries in use (0 to 4, entry 0 included) @20.
#include "objects/elem/elem.h"

#include <algorithm>

#include "objects/branch/branch.h"
#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "objects/dispatch/kinds.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"

namespace {

// Elements examined per call of the pool walk at least.
constexpr int pool_walk_steps = 128;

struct pool_walk {
    tbs_dbid_t pool;
    tbs_dbid_t last;  // the last element examined
};

template <class S>
typename S::elem::record read_elem(db::eng& e, tbs_dbid_t elem) {
    return db::read_record<typename S::elem::record>(e, S::elem::dbid, elem);
}

// List entry i (0: the crde word).
template <class Rec>
std::int32_t entry(const Rec& rec, int i) {
    return i == 0 ? rec.crde : rec.pools[i - 1];
}

// The entries in use, bounded by what the record can hold.
template <class Rec>
int used(const Rec& rec) {
    return std::clamp(rec.count, 0, DB_ELEM_LIST_MAX);
}

}  // namespace

template <class S>
void db__elem_create_obj(db_handle* h, tbs_dbid_t elem) {
    typename S::elem::record rec{};
    rec.dbid = elem;
    db::eng(h).fillnew(S::elem::rec, &rec);
}

template <class S>
void db__elem_set_info(db_handle* h, tbs_dbid_t elem, const std::int32_t* list, int count) {
    if (static_cast<unsigned>(count) > DB_ELEM_LIST_MAX) DB_INTERNAL_ERROR();
    if (count < 1) return;
    if (list[0] != 0) DB_INTERNAL_ERROR();
    db::eng e(h);
    auto rec = read_elem<S>(e, elem);
    // A crde word is only kept once the element has a list.
    if (rec.count == 0) rec.crde = 0;
    for (int i = 1; i < count; ++i) rec.pools[i - 1] = list[i];
    rec.count = count;
    e.recwrite(&rec);
}

template <class S>
void db__elem_get_info(db_handle* h, tbs_dbid_t elem, int size, std::int32_t* list, int* count) {
    db::eng e(h);
    const auto rec = read_elem<S>(e, elem);
    if (size > 0) list[0] = 0;
    const int n = std::min(used(rec), size);
    for (int i = 1; i < n; ++i) list[i] = rec.pools[i - 1];
    *count = rec.count;
}

template <class S>
void db__elem_set_crde(db_handle* h, tbs_dbid_t elem, std::int32_t value) {
    db::eng e(h);
    auto rec = read_elem<S>(e, elem);
    rec.crde = value;
    if (rec.count < 1) rec.count = 1;
    e.recwrite(&rec);
}

template <class S>
void db__elem_get_crde(db_handle* h, tbs_dbid_t elem, std::int32_t* value) {
    db::eng e(h);
    const auto rec = read_elem<S>(e, elem);
    *value = rec.count > 0 ? rec.crde : 0;
}

template <class S>
tbs_dbid_t db__elem_get_main_bra(db_handle* h, tbs_dbid_t elem) {
    // The element is the parent of its main branch.
    db_cursor* c = nullptr;
    tbs_dbid_t branch = 0;
    int got = 0;
    do {
        db__bra_next_sub_bras<S>(h, elem, &c, 1, &branch, &got);
    } while (got == 0 && c != nullptr);
    db__cursor_close(h, &c);
    return got > 0 ? branch : 0;
}

template <class S>
void db__elem_next_pool_elems(db_handle* h, tbs_dbid_t pool, db_cursor** cursor, int n,
                              tbs_dbid_t* out, int* count) {
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<pool_walk>(*cursor) = {pool, 0};
    }
    pool_walk& walk = db_cursor_state<pool_walk>(*cursor);
    *count = 0;
    if (n <= 0) return;
    db::eng e(h);
    // No key by pool: every element is read, a bounded number per call.
    e.keyfind(S::elem::dbid, &walk.last);
    for (int examined = 0; examined < std::max(n, pool_walk_steps); ++examined) {
        if (!e.keynext(S::elem::dbid)) {
            if (*count < n) db__cursor_close(h, cursor);
            return;
        }
        typename S::elem::record rec{};
        e.recread(&rec);
        walk.last = rec.dbid;
        for (int i = 0; i < used(rec); ++i) {
            if (static_cast<tbs_dbid_t>(entry(rec, i)) == walk.pool) {
                out[(*count)++] = rec.dbid;
                break;
            }
        }
        if (*count == n) return;
    }
}

template <class S>
void db__elem_delete_obj(db_handle* h, tbs_dbid_t elem) {
    // Every branch growing from the element goes, each with its version
    // tree; an element normally has one.
    while (const tbs_dbid_t branch = db__elem_get_main_bra<S>(h, elem)) {
        if (db__obj_delete_obj<S>(h, branch) != 0) DB_INTERNAL_ERROR();
    }
    db::eng e(h);
    e.find_dbid(S::elem::dbid, elem);
    e.disdel();
}

template <class S>
void db__elem_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                        int* count) {
    // The metatype comes from the caller on the first call.
    if (*cursor == nullptr && !db_mtype_is_elem(mtype)) db::refuse(h);
    db__obj_next_objs_util<S>(h, mtype, S::elem::dbid, 1, cursor, n, out, count);
}

DB_DEFINE_BUILDS(void, db__elem_create_obj, (db_handle * h, tbs_dbid_t elem), (h, elem))
DB_DEFINE_BUILDS(void, db__elem_set_info,
                 (db_handle * h, tbs_dbid_t elem, const std::int32_t* list, int count),
                 (h, elem, list, count))
DB_DEFINE_BUILDS(void, db__elem_get_info,
                 (db_handle * h, tbs_dbid_t elem, int size, std::int32_t* list, int* count),
                 (h, elem, size, list, count))
DB_DEFINE_BUILDS(void, db__elem_set_crde, (db_handle * h, tbs_dbid_t elem, std::int32_t value),
                 (h, elem, value))
DB_DEFINE_BUILDS(void, db__elem_get_crde, (db_handle * h, tbs_dbid_t elem, std::int32_t* value),
                 (h, elem, value))
DB_DEFINE_BUILDS(tbs_dbid_t, db__elem_get_main_bra, (db_handle * h, tbs_dbid_t elem), (h, elem))
DB_DEFINE_BUILDS(void, db__elem_next_pool_elems,
                 (db_handle * h, tbs_dbid_t pool, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, pool, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__elem_delete_obj, (db_handle * h, tbs_dbid_t elem), (h, elem))
DB_DEFINE_BUILDS(void, db__elem_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, n, out, count))

// ---- The object dispatch -------------------------------------------------------------------

DB_REGISTER_KIND(db::schema80, DB_MTYPE_TREE_ELEM, db::kind_create<db__elem_create_obj_80>,
                 db::kind_delete_always<db__elem_delete_obj_80>, db__elem_next_objs_80);
DB_REGISTER_KIND(db::schema80, QIB_MTYPE_FILE_ELEM, db::kind_create<db__elem_create_obj_80>,
                 db::kind_delete_always<db__elem_delete_obj_80>, db__elem_next_objs_80);
DB_REGISTER_KIND(db::schema54, DB_MTYPE_TREE_ELEM, db::kind_create<db__elem_create_obj_54>,
                 db::kind_delete_always<db__elem_delete_obj_54>, db__elem_next_objs_54);
DB_REGISTER_KIND(db::schema54, QIB_MTYPE_FILE_ELEM, db::kind_create<db__elem_create_obj_54>,
                 db::kind_delete_always<db__elem_delete_obj_54>, db__elem_next_objs_54);
