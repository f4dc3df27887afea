// Jov timelines: record 19, a member of its stream's set 8.
#include "cm/timeline/timeline.h"

#include "base/frame/module.h"
#include "cm/jovtree/entry_list.h"
#include "cm/jovtree/jovtree.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"

namespace {

using S = db::schema80;

// Layout of record 19 (16 bytes): the timeline object's dbid (unique key
// 19000), 4 bytes of padding, the baseline list's string id (private, 0 for
// an empty list).
using timeline_rec = S::jov_timeline::record;

// The unique key through which the functions below find a timeline's record from its dbid.
constexpr long timeline_key = S::jov_timeline::dbid;
constexpr int stream_timelines = S::sets::stream_timelines;

// The stored entry is the caller's entry: 12 bytes, no padding.
static_assert(sizeof(qib_timeline_t) == 12);

}  // namespace

// A new record starts with list id 0, an empty baseline list, and under no stream; until set info
// connects it, get info fails.
void db__jov_timeline_create_obj_80(db_handle* h, tbs_dbid_t timeline) {
    const timeline_rec rec{timeline, 0};
    db::eng(h).fillnew(S::jov_timeline::rec, &rec);
}

void db__jov_timeline_delete_obj_80(db_handle* h, tbs_dbid_t timeline) {
    db::eng e(h);
    // This copy outlives the record: the list's string id is still needed once the record is gone.
    const auto rec = db::read_record<timeline_rec>(e, timeline_key, timeline);
    // Works on the current record, the one just read, and takes it out of its stream's set before
    // deleting it.
    e.disdel();
    db__str_delete_str_80(h, rec.baselines);
    db::ext::process_delete_var_all(h, timeline);
}

void db__jov_timeline_next_objs_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                   tbs_dbid_t* out, int* count) {
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_JOV_TIMELINE);
    db__obj_next_objs_util_80(h, mtype, timeline_key, 0, cursor, batch, out, count);
}

void db__jov_timeline_set_info_80(db_handle* h, tbs_dbid_t timeline,
                                  const qib_jov_timeline_info_t* info) {
    db::eng e(h);
    e.find_dbid(timeline_key, timeline);
    // Finding the stream below moves the current record away from the timeline, so its address is
    // kept for the connect.
    const DB_ADDR at = e.crget();
    // A timeline belongs to the first stream it was given, whatever later
    // calls name.
    if (info->dbid == 0 || e.ismember(stream_timelines)) return;
    // Connect joins the current record to the set's current owner. So the stream is found and made
    // owner first, then the timeline is made current again; without that last step the stream
    // itself would be the record to connect.
    e.find_dbid(S::jov_stream::dbid, info->dbid);
    e.setor(stream_timelines);
    e.crset(at);
    e.connect(stream_timelines);
}

void db__jov_timeline_get_info_80(db_handle* h, tbs_dbid_t timeline,
                                  qib_jov_timeline_info_t* info) {
    db::eng e(h);
    e.find_dbid(timeline_key, timeline);
    // Goes from member to owner: the timeline becomes the set's current member, which also sets
    // the current owner, and findco makes that stream the current record, whose dbid is then read.
    e.setmr(stream_timelines);
    e.findco(stream_timelines);
    info->dbid = db::jov::read_dbid(e, S::jov_stream::dbid);
}

void db__jov_timeline_set_baseline_80(db_handle* h, tbs_dbid_t timeline, int n,
                                      const qib_timeline_t* entries) {
    // The list is handed over as raw bytes, n times the entry size: 3 entries make 36 bytes.
    db::jov::store_list<S>(h, timeline_key, timeline, S::jov_timeline::baselines, entries, n,
                           sizeof *entries);
}

void db__jov_timeline_get_baseline_80(db_handle* h, tbs_dbid_t timeline, int* n,
                                      qib_timeline_t** entries) {
    // The loader fills a void pointer, which a typed entry pointer cannot stand in for, hence the
    // local and the cast afterwards.
    void* list = nullptr;
    *n = db::jov::load_list<S>(h, timeline_key, timeline, S::jov_timeline::baselines,
                               sizeof **entries, &list);
    *entries = static_cast<qib_timeline_t*>(list);
}

void db__jov_timeline_free_baseline_80(qib_timeline_t* entries) {
    db::jov::free_list(entries);
}

// Freeing takes no handle, so it cannot use the refusal macro, which needs a parameter named h.
void db__jov_timeline_free_baseline_54(qib_timeline_t* entries) {
    db::jov::free_list(entries);
}

DB_DEFINE_REFUSED_54(void, db__jov_timeline_create_obj, (db_handle * h, tbs_dbid_t))
DB_DEFINE_REFUSED_54(void, db__jov_timeline_delete_obj, (db_handle * h, tbs_dbid_t))
DB_DEFINE_REFUSED_54(void, db__jov_timeline_next_objs,
                     (db_handle * h, qib_mtype_t, db_cursor**, int, tbs_dbid_t*, int*))
DB_DEFINE_REFUSED_54(void, db__jov_timeline_set_info,
                     (db_handle * h, tbs_dbid_t, const qib_jov_timeline_info_t*))
DB_DEFINE_REFUSED_54(void, db__jov_timeline_get_info,
                     (db_handle * h, tbs_dbid_t, qib_jov_timeline_info_t*))
DB_DEFINE_REFUSED_54(void, db__jov_timeline_set_baseline,
                     (db_handle * h, tbs_dbid_t, int, const qib_timeline_t*))
DB_DEFINE_REFUSED_54(void, db__jov_timeline_get_baseline,
                     (db_handle * h, tbs_dbid_t, int*, qib_timeline_t**))

namespace {

DB_REGISTER_KIND(db::schema80, QIB_MTYPE_JOV_TIMELINE,
                 db::kind_create<db__jov_timeline_create_obj_80>,
                 db::kind_delete_always<db__jov_timeline_delete_obj_80>,
                 db__jov_timeline_next_objs_80);

}  // namespace
