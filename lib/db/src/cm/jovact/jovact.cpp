// Jov activities: record 16, a member of its stream's set 6.
#include "cm/jovact/jovact.h"

#include "base/frame/module.h"
#include "cm/jovtree/entry_list.h"
#include "cm/jovtree/jovtree.h"
#include "objects/obj/obj.h"

namespace {

using S = db::schema80;

// Layout of record 16 (40 bytes): the activity object's dbid (unique key
// 16000), 4 bytes of padding, the name's string id (shared, 0 for none), the
// change-set count (unsigned 32 bits), 4 bytes of padding, the change set's
// string id (private, 0 for none), the state's dbid (0 for none).
using activity_rec = S::jov_activity::record;

constexpr long activity_key = S::jov_activity::dbid;
constexpr int stream_activities = S::sets::stream_activities;

// The entries are stored byte for byte as they lie in memory, so the size of this struct is the
// stored format. If it grew to 16 bytes, a stored list of 36 bytes would load as two wrong entries
// with 4 bytes dropped instead of three.
static_assert(sizeof(qib_cset_ent_t) == 12);

// Leaves the activity's record current as well as copying it; delete and get info go on from that
// position.
activity_rec read_activity(db::eng& e, tbs_dbid_t activity) {
    return db::read_record<activity_rec>(e, activity_key, activity);
}

// The owning stream of the current activity (not connected: an engine
// failure).
tbs_dbid_t stream_of_current(db::eng& e) {
    // The activity must be current on entry. findco then makes the stream the current record, so
    // whatever is needed from the activity has to be read before the call.
    e.setmr(stream_activities);
    e.findco(stream_activities);
    return db::jov::read_dbid(e, S::jov_stream::dbid);
}

}  // namespace

void db__jov_activity_create_obj_80(db_handle* h, tbs_dbid_t activity) {
    // All fields but the dbid start at zero: no name, no change set, count 0, no state. The record
    // is connected to no stream here; set info with a nonzero dbid1 does that, and get info fails
    // until then.
    activity_rec rec{};
    rec.dbid = activity;
    db::eng(h).fillnew(S::jov_activity::rec, &rec);
}

void db__jov_activity_delete_obj_80(db_handle* h, tbs_dbid_t activity) {
    db::eng e(h);
    // The string ids are copied out first, since nothing else here leads to the strings once the
    // record is gone.
    const activity_rec rec = read_activity(e, activity);
    e.disdel();
    db__str_delete_str_80(h, rec.name);
    db__str_delete_str_80(h, rec.cset);
    db::ext::process_delete_var_all(h, activity);
}

void db__jov_activity_get_info_80(db_handle* h, tbs_dbid_t activity,
                                  qib_jov_activity_info_t* info) {
    db::eng e(h);
    const activity_rec rec = read_activity(e, activity);
    // The other fields come from the copy in rec, because this call moves the current record to
    // the stream.
    info->dbid1 = stream_of_current(e);
    info->value = rec.cset_count;
    info->dbid2 = rec.state;
    info->name = nullptr;
    if (rec.name != 0) db__str_get_ascii_str_80(h, rec.name, &info->name);
}

void db__jov_activity_free_info_80(qib_jov_activity_info_t* info) {
    db__str_free_str_80(&info->name);
}

void db__jov_activity_free_info_54(qib_jov_activity_info_t* info) {
    db__str_free_str_54(&info->name);
}

void db__jov_activity_set_info_80(db_handle* h, tbs_dbid_t activity,
                                  const qib_jov_activity_info_t* info) {
    db::eng e(h);
    activity_rec rec = read_activity(e, activity);
    // Checked before anything changes: the count never goes down.
    if (info->value != 0 && info->value < rec.cset_count) db::refuse(h);
    if (info->dbid1 != 0) {
        // Looking up the stream changes the current record, so the activity's address is kept to
        // return to it. The stream is found before the old membership is cut: a missing one fails
        // while the activity is still connected.
        const DB_ADDR at = e.crget();
        e.find_dbid(S::jov_stream::dbid, info->dbid1);
        const DB_ADDR stream_at = e.crget();
        e.crset(at);
        // A new activity has no stream to leave. One that is already under the named stream is
        // disconnected and connected again like any other.
        if (e.ismember(stream_activities)) {
            e.setmr(stream_activities);
            e.discon(stream_activities);
        }
        // connect joins the current record to the set's current owner, so the stream is made owner
        // first and the activity current after. This has to follow the disconnect, whose setmr
        // turns the set to the old owner.
        e.crset(stream_at);
        e.setor(stream_activities);
        e.crset(at);
        e.connect(stream_activities);
    }
    // Kept because rec.name is overwritten next, and the old string is dropped only after the
    // record names the new one.
    const db_strid_t old_name = rec.name;
    if (info->name != nullptr) rec.name = db__str_store_ascii_str_80(h, info->name);
    // With 5 stored, 0 leaves 5, 3 was refused above, and 5 or 9 is written.
    if (info->value != 0) rec.cset_count = info->value;
    if (info->dbid2 != 0) rec.state = info->dbid2;
    // The move and the string store may have left another record current, and recwrite overwrites
    // whichever one is current.
    e.find_dbid(activity_key, activity);
    e.recwrite(&rec);
    if (info->name != nullptr) db__str_delete_str_80(h, old_name);
}

// Reads or writes the count field alone, leaving the rest of the record untouched. Any nonzero
// write stores.
void db__jov_activity_access_cset_count_80(db_handle* h, tbs_dbid_t activity, int write,
                                           std::uint32_t* count) {
    db::eng e(h);
    e.find_dbid(activity_key, activity);
    std::uint32_t stored = 0;
    e.crread(S::jov_activity::cset_count, &stored);
    if (write == 0) {
        *count = stored;
        return;
    }
    // A lower count (an increment that wrapped included) comes from the
    // caller: refused, the stored count kept.
    if (*count < stored) db::refuse(h);
    // An equal count passes and is written again. Unlike in set info, 0 does not mean "leave as
    // is": it is refused unless the stored count is 0 too.
    e.crwrite(S::jov_activity::cset_count, count);
}

void db__jov_activity_set_changeset_80(db_handle* h, tbs_dbid_t activity,
                                       const qib_cset_ent_t* entries, int n) {
    // The whole list is replaced, not added to: three entries become one 36-byte string, and n of
    // 0 leaves string id 0, which has_changeset reads as none.
    db::jov::store_list<S>(h, activity_key, activity, S::jov_activity::cset, entries, n,
                           sizeof *entries);
}

void db__jov_activity_get_changeset_80(db_handle* h, tbs_dbid_t activity, int* n,
                                       qib_cset_ent_t** entries) {
    void* list = nullptr;
    *n = db::jov::load_list<S>(h, activity_key, activity, S::jov_activity::cset, sizeof **entries,
                               &list);
    *entries = static_cast<qib_cset_ent_t*>(list);
}

// Needs no handle, as the list is a plain stg allocation outside the database; the schema-54 build
// does the same.
void db__jov_activity_free_changeset_80(qib_cset_ent_t* entries) {
    db::jov::free_list(entries);
}

void db__jov_activity_free_changeset_54(qib_cset_ent_t* entries) {
    db::jov::free_list(entries);
}

void db__jov_activity_has_changeset_80(db_handle* h, tbs_dbid_t activity, tbs_boolean_t* out) {
    db::eng e(h);
    // An empty change set is stored as no string at all.
    *out = read_activity(e, activity).cset != 0 ? 1 : 0;
}

void db__jov_activity_is_parent_stream_80(db_handle* h, tbs_dbid_t stream, tbs_dbid_t activity,
                                          tbs_boolean_t* out) {
    db::eng e(h);
    // Makes the activity current for stream_of_current. An activity under no stream therefore
    // fails here instead of answering 0.
    e.find_dbid(activity_key, activity);
    *out = stream_of_current(e) == stream ? 1 : 0;
}

void db__jov_activity_get_view_80(db_handle* h, tbs_dbid_t activity, tbs_dbid_t* view) {
    db::eng e(h);
    *view = 0;
    // Looks the activity up in the views' own key, so the activity record is not read and a dbid
    // without a view simply leaves 0.
    if (e.keyfind(S::view::activity, &activity)) e.crread(S::view::dbid, view);
}

void db__jov_activity_get_all_activities_80(db_handle* h, db_cursor** cursor, int batch,
                                            tbs_dbid_t* out, int* count) {
    // The 0 is the skip set: no activity is left out. The scan resumes by key after the last dbid
    // returned, so that activity may be deleted between calls. With activities 3, 5 and 9 and a
    // batch of 2, the first call gives 3 and 5, the second gives 9 and closes the cursor.
    db::jov::whole_scan(h, QIB_MTYPE_JOV_ACTIVITY, activity_key, 0, cursor, batch, out, count);
}

// The metatype is ignored, since this listing is registered below for jov activities alone.
void db__jov_activity_next_objs_80(db_handle* h, qib_mtype_t, db_cursor** cursor, int batch,
                                   tbs_dbid_t* out, int* count) {
    db__jov_activity_get_all_activities_80(h, cursor, batch, out, count);
}

DB_DEFINE_REFUSED_54(void, db__jov_activity_create_obj, (db_handle * h, tbs_dbid_t))
DB_DEFINE_REFUSED_54(void, db__jov_activity_delete_obj, (db_handle * h, tbs_dbid_t))
DB_DEFINE_REFUSED_54(void, db__jov_activity_get_info,
                     (db_handle * h, tbs_dbid_t, qib_jov_activity_info_t*))
DB_DEFINE_REFUSED_54(void, db__jov_activity_set_info,
                     (db_handle * h, tbs_dbid_t, const qib_jov_activity_info_t*))
DB_DEFINE_REFUSED_54(void, db__jov_activity_access_cset_count,
                     (db_handle * h, tbs_dbid_t, int, std::uint32_t*))
DB_DEFINE_REFUSED_54(void, db__jov_activity_set_changeset,
                     (db_handle * h, tbs_dbid_t, const qib_cset_ent_t*, int))
DB_DEFINE_REFUSED_54(void, db__jov_activity_get_changeset,
                     (db_handle * h, tbs_dbid_t, int*, qib_cset_ent_t**))
DB_DEFINE_REFUSED_54(void, db__jov_activity_has_changeset,
                     (db_handle * h, tbs_dbid_t, tbs_boolean_t*))
DB_DEFINE_REFUSED_54(void, db__jov_activity_is_parent_stream,
                     (db_handle * h, tbs_dbid_t, tbs_dbid_t, tbs_boolean_t*))
DB_DEFINE_REFUSED_54(void, db__jov_activity_get_view, (db_handle * h, tbs_dbid_t, tbs_dbid_t*))
DB_DEFINE_REFUSED_54(void, db__jov_activity_get_all_activities,
                     (db_handle * h, db_cursor**, int, tbs_dbid_t*, int*))
DB_DEFINE_REFUSED_54(void, db__jov_activity_next_objs,
                     (db_handle * h, qib_mtype_t, db_cursor**, int, tbs_dbid_t*, int*))

namespace {

DB_REGISTER_KIND(db::schema80, QIB_MTYPE_JOV_ACTIVITY,
                 db::kind_create<db__jov_activity_create_obj_80>,
                 db::kind_delete_always<db__jov_activity_delete_obj_80>,
                 db__jov_activity_next_objs_80);

}  // namespace
