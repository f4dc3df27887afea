// Jov components: record 18, the owner of set 4.
#include "cm/component/component.h"

#include "base/frame/module.h"
#include "cm/jovtree/entry_list.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"

namespace {

using S = db::schema80;

// Layout of record 18 (16 bytes): the component object's dbid (unique key
// 18000), 4 bytes of padding, the baseline list's string id (private, 0 for
// an empty list).
using component_rec = S::jov_component::record;

constexpr long component_key = S::jov_component::dbid;

// Stored lists are runs of these entries with no header of their own described here, and the calls
// below pass sizeof *entries as the entry size. A change of this size would make lists already
// stored split at the wrong places.
static_assert(sizeof(qib_baseline_t) == 8);

}  // namespace

void db__jov_component_create_obj_80(db_handle* h, tbs_dbid_t component) {
    // The second value is the list's string id: a new component starts with 0, the empty list, so
    // no string is stored for it.
    const component_rec rec{component, 0};
    db::eng(h).fillnew(S::jov_component::rec, &rec);
}

void db__jov_component_delete_obj_80(db_handle* h, tbs_dbid_t component) {
    db::eng e(h);
    // The record is copied out before disdel because its string id is needed afterwards: once the
    // record is gone, nothing else here leads to the list's string, which would stay behind.
    const auto rec = db::read_record<component_rec>(e, component_key, component);
    e.disdel();
    db__str_delete_str_80(h, rec.baselines);
    db::ext::process_delete_var_all(h, component);
}

void db__jov_component_next_objs_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                    tbs_dbid_t* out, int* count) {
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_JOV_COMPONENT);
    db__obj_next_objs_util_80(h, mtype, component_key, 0, cursor, batch, out, count);
}

void db__jov_component_set_baseline_80(db_handle* h, tbs_dbid_t component, int n,
                                       const qib_baseline_t* entries) {
    // n counts entries, not bytes: with n = 3 the list takes 3 * 8 = 24 bytes.
    db::jov::store_list<S>(h, component_key, component, S::jov_component::baselines, entries, n,
                           sizeof *entries);
}

void db__jov_component_get_baseline_80(db_handle* h, tbs_dbid_t component, int* n,
                                       qib_baseline_t** entries) {
    // The loader hands back untyped memory, so the list arrives through a void pointer and is cast
    // only after the call. The count in *n is again in entries.
    void* list = nullptr;
    *n = db::jov::load_list<S>(h, component_key, component, S::jov_component::baselines,
                               sizeof **entries, &list);
    *entries = static_cast<qib_baseline_t*>(list);
}

void db__jov_component_free_baseline_80(qib_baseline_t* entries) {
    db::jov::free_list(entries);
}

void db__jov_component_free_baseline_54(qib_baseline_t* entries) {
    db::jov::free_list(entries);
}

DB_DEFINE_REFUSED_54(void, db__jov_component_create_obj, (db_handle * h, tbs_dbid_t))
DB_DEFINE_REFUSED_54(void, db__jov_component_delete_obj, (db_handle * h, tbs_dbid_t))
DB_DEFINE_REFUSED_54(void, db__jov_component_next_objs,
                     (db_handle * h, qib_mtype_t, db_cursor**, int, tbs_dbid_t*, int*))
DB_DEFINE_REFUSED_54(void, db__jov_component_set_baseline,
                     (db_handle * h, tbs_dbid_t, int, const qib_baseline_t*))
DB_DEFINE_REFUSED_54(void, db__jov_component_get_baseline,
                     (db_handle * h, tbs_dbid_t, int*, qib_baseline_t**))

namespace {

// Registered for schema 80 alone, in step with the refusing schema-54 builds above.
DB_REGISTER_KIND(db::schema80, QIB_MTYPE_JOV_COMPONENT,
                 db::kind_create<db__jov_component_create_obj_80>,
                 db::kind_delete_always<db__jov_component_delete_obj_80>,
                 db__jov_component_next_objs_80);

}  // namespace
