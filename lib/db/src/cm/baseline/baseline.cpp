// Jov baselines: record 17, a member of a timeline's set 5 or a
// component's set 4.
#include "cm/baseline/baseline.h"

#include <utility>

#include "base/frame/module.h"
#include "cm/jovtree/entry_list.h"
#include "cm/jovtree/jovtree.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"

namespace {

using S = db::schema80;

// Layout of record 17 (32 bytes): the baseline object's dbid (unique key
// 17000), 4 bytes of padding, the change-set list's string id (private),
// the string ids of text1 and text2 (shared; 0 for none).
using baseline_rec = S::jov_baseline::record;

constexpr long baseline_key = S::jov_baseline::dbid;
constexpr long timeline_key = S::jov_timeline::dbid;
constexpr long component_key = S::jov_component::dbid;
constexpr int timeline_baselines = S::sets::timeline_baselines;
constexpr int component_baselines = S::sets::component_baselines;

static_assert(sizeof(qib_jov_baseline_cset_list_t) == 8);

baseline_rec read_baseline(db::eng& e, tbs_dbid_t baseline) {
    return db::read_record<baseline_rec>(e, baseline_key, baseline);
}

}  // namespace

void db__jov_baseline_create_obj_80(db_handle* h, tbs_dbid_t baseline) {
    const baseline_rec rec{baseline, 0, 0, 0};
    db::eng(h).fillnew(S::jov_baseline::rec, &rec);
}

void db__jov_baseline_set_info_80(db_handle* h, tbs_dbid_t baseline,
                                  const qib_jov_baseline_info_t* info) {
    db::eng e(h);
    e.find_dbid(baseline_key, baseline);
    const DB_ADDR at = e.crget();
    // The owner is a timeline when one has the dbid, else a component;
    // found before anything is written.
    int set = 0;
    DB_ADDR owner = 0;
    if (info->dbid != 0) {
        if (e.keyfind(timeline_key, &info->dbid)) {
            set = timeline_baselines;
        } else {
            e.find_dbid(component_key, info->dbid);
            set = component_baselines;
        }
        owner = e.crget();
    }
    const db_strid_t text1 = db__str_store_ascii_str_80(h, info->text1);
    const db_strid_t text2 = db__str_store_ascii_str_80(h, info->text2);
    if (set != 0) {
        e.crset(owner);
        e.setor(set);
        e.crset(at);
        // A baseline keeps the owner it has in the set.
        if (!e.ismember(set)) e.connect(set);
    }
    baseline_rec rec = read_baseline(e, baseline);
    const db_strid_t old1 = rec.text1;
    const db_strid_t old2 = rec.text2;
    rec.text1 = text1;
    rec.text2 = text2;
    e.recwrite(&rec);
    db__str_delete_str_80(h, old1);
    db__str_delete_str_80(h, old2);
}

void db__jov_baseline_get_info_80(db_handle* h, tbs_dbid_t baseline,
                                  qib_jov_baseline_info_t* info) {
    db::eng e(h);
    const baseline_rec rec = read_baseline(e, baseline);
    // The timeline first; a baseline under neither fails (not connected).
    const bool timeline = e.ismember(timeline_baselines);
    const int set = timeline ? timeline_baselines : component_baselines;
    e.setmr(set);
    e.findco(set);
    info->dbid = db::jov::read_dbid(e, timeline ? timeline_key : component_key);
    info->mtype = timeline ? QIB_MTYPE_JOV_TIMELINE : QIB_MTYPE_JOV_COMPONENT;
    // Both texts are read before the info holds either: a failed read
    // leaves the caller nothing to free.
    db::str_buffer text1;
    db::str_buffer text2;
    db__str_get_ascii_str_80(h, rec.text1, &text1.p);
    db__str_get_ascii_str_80(h, rec.text2, &text2.p);
    info->text1 = std::exchange(text1.p, nullptr);
    info->text2 = std::exchange(text2.p, nullptr);
}

void db__jov_baseline_free_info_80(qib_jov_baseline_info_t* info) {
    db__str_free_str_80(&info->text1);
    db__str_free_str_80(&info->text2);
}

void db__jov_baseline_free_info_54(qib_jov_baseline_info_t* info) {
    db__str_free_str_54(&info->text1);
    db__str_free_str_54(&info->text2);
}

void db__jov_baseline_set_changeset_80(db_handle* h, tbs_dbid_t baseline, int n,
                                       const qib_jov_baseline_cset_list_t* entries) {
    db::jov::store_list<S>(h, baseline_key, baseline, S::jov_baseline::cset_list, entries, n,
                           sizeof *entries);
}

void db__jov_baseline_get_changeset_80(db_handle* h, tbs_dbid_t baseline, int* n,
                                       qib_jov_baseline_cset_list_t** entries) {
    void* list = nullptr;
    *n = db::jov::load_list<S>(h, baseline_key, baseline, S::jov_baseline::cset_list,
                               sizeof **entries, &list);
    *entries = static_cast<qib_jov_baseline_cset_list_t*>(list);
}

void db__jov_baseline_free_changeset_80(qib_jov_baseline_cset_list_t* entries) {
    db::jov::free_list(entries);
}

void db__jov_baseline_free_changeset_54(qib_jov_baseline_cset_list_t* entries) {
    db::jov::free_list(entries);
}

void db__jov_baseline_delete_obj_80(db_handle* h, tbs_dbid_t baseline) {
    db::eng e(h);
    const baseline_rec rec = read_baseline(e, baseline);
    e.disdel();
    db__str_delete_str_80(h, rec.cset_list);
    db__str_delete_str_80(h, rec.text1);
    db__str_delete_str_80(h, rec.text2);
    db::ext::process_delete_var_all(h, baseline);
}

void db__jov_baseline_next_objs_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                   tbs_dbid_t* out, int* count) {
    db__obj_next_objs_util_80(h, mtype, baseline_key, 0, cursor, batch, out, count);
}

DB_DEFINE_REFUSED_54(void, db__jov_baseline_create_obj, (db_handle * h, tbs_dbid_t))
DB_DEFINE_REFUSED_54(void, db__jov_baseline_set_info,
                     (db_handle * h, tbs_dbid_t, const qib_jov_baseline_info_t*))
DB_DEFINE_REFUSED_54(void, db__jov_baseline_get_info,
                     (db_handle * h, tbs_dbid_t, qib_jov_baseline_info_t*))
DB_DEFINE_REFUSED_54(void, db__jov_baseline_set_changeset,
                     (db_handle * h, tbs_dbid_t, int, const qib_jov_baseline_cset_list_t*))
DB_DEFINE_REFUSED_54(void, db__jov_baseline_get_changeset,
                     (db_handle * h, tbs_dbid_t, int*, qib_jov_baseline_cset_list_t**))
DB_DEFINE_REFUSED_54(void, db__jov_baseline_delete_obj, (db_handle * h, tbs_dbid_t))
DB_DEFINE_REFUSED_54(void, db__jov_baseline_next_objs,
                     (db_handle * h, qib_mtype_t, db_cursor**, int, tbs_dbid_t*, int*))

// The kind of baselines (metatype 41) is entered by the checkpoint module
// (cm/checkpoint/checkpoint.cpp): a stored baseline is deleted through the
// checkpoint delete, which checks the mastership first.
