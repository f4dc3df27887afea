// Jov streams: record 20 and the sets it owns (6 activities, 7 child
// streams, 8 timelines).
#include "cm/stream/stream.h"

#include <cstring>

#include "base/frame/module.h"
#include "engine/key.h"
#include "cm/jovtree/jovtree.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"

namespace {

using S = db::schema80;
using db::jov::read_member_dbid;

// Layout of record 20 (32 bytes): the stream object's dbid (unique key
// 20000), 4 bytes of padding, the text's string id (shared, 0 for none), a
// reserved word kept 0, and the dbids of the timeline, activity and stream
// folders (keys with duplicates 20003, 20004, 20005).
using stream_rec = S::jov_stream::record;

// Stores streams as records linked into sets, and answers questions about their place, text,
// children and views. Writers look up the stream and its new owner first, then share one routine
// that stores the text, connects the stream and rewrites the record. Most of the engine calls act
// on a current record or a current set owner held by the engine, so the order of look-ups matters
// and an address is saved wherever a later step moves away. Listings pass a cursor back between
// calls, and the recursive ones hand the walk to the shared tree code.
constexpr long stream_key = S::jov_stream::dbid;
constexpr long project_key = S::jov_project::dbid;
constexpr long activity_key = S::jov_activity::dbid;
constexpr long timeline_key = S::jov_timeline::dbid;
constexpr int children = S::sets::stream_children;
constexpr int activities = S::sets::stream_activities;
constexpr int timelines = S::sets::stream_timelines;
constexpr int project_streams = S::sets::project_streams;
constexpr int project_templates = S::sets::project_stream_templates;

// Streams are the nodes, linked by set 7, and activities the leaves, in set 6. The last field is
// true because deleting a parent between two calls can cut a stream loose, so a depth kept in the
// cursor may no longer hold.
constexpr db::jov::tree_shape stream_tree{stream_key, children, activity_key, activities, true};

// A timeline's baseline entry: 12 bytes, as stored.
static_assert(sizeof(qib_timeline_t) == 12);
// The one kind that has_child_baselines looks for; entries of other kinds are passed over.
constexpr qib_timeline_kind_t entry_of_object = 3;

// Leaves the stream's record current as well as returning a copy. Callers rely on that: get_info
// tests set membership right after it, and the writers follow it with recwrite.
stream_rec read_stream(db::eng& e, tbs_dbid_t stream) {
    return db::read_record<stream_rec>(e, stream_key, stream);
}

// Where set info hangs a stream: under a parent stream (set 7) or a
// project (set 9), found before anything is written.
struct hook {
    // 0 means hang nowhere: the stream keeps whatever place it has and only its text is handled.
    int set = 0;
    DB_ADDR owner = 0;
};

// The stream must be the current record on entry, because the membership test asks about the
// current record. That test also has to come before the look-up of the parent, which moves the
// current record.
hook find_parent(db_handle* h, db::eng& e, tbs_dbid_t stream, tbs_dbid_t parent) {
    if (parent == 0) return {};
    // A stream that has a parent stream keeps it: no move, nothing to refuse.
    const bool has_parent = e.ismember(children);
    // One dbid field serves both kinds of parent: it is tried as a stream first and taken for a
    // project only when no stream has it.
    if (e.keyfind(stream_key, &parent)) {
        // Saved before the climb below, which does its own look-ups, so the hook does not depend
        // on where they leave the current record.
        const DB_ADDR at = e.crget();
        // Keeps set 7 free of rings. With 3 under 2 under 1, hanging 1 below 3 climbs 3, 2, 1,
        // meets the stream itself and is refused; naming a stream as its own parent is refused the
        // same way.
        if (!has_parent && db::jov::is_at_or_below(h, stream_key, children, stream, parent))
            db::refuse_change(DB_REFUSED, false);
        // Also returned for a stream that already has a parent; the connect is then skipped
        // because the stream is a member of the set.
        return {children, at};
    }
    // The last possibility, so a dbid that is neither a stream nor a project fails in this
    // look-up, before anything is written.
    e.find_dbid(project_key, parent);
    return {project_streams, e.crget()};
}

// Stores the text (null: kept), connects the stream under the hook unless it
// is a member of that set, and rewrites the record.
void set_text_and_hang(db_handle* h, db::eng& e, tbs_dbid_t stream, const char* text,
                       const hook& to) {
    // Looked up again because finding the parent left another record current.
    e.find_dbid(stream_key, stream);
    const DB_ADDR at = e.crget();
    // The old id is kept aside for two uses: it is written back when no new text is given, and it
    // is the one to release when there is one.
    const db_strid_t old = read_stream(e, stream).text;
    const db_strid_t text_id = text != nullptr ? db__str_store_ascii_str_80(h, text) : old;
    if (to.set != 0) {
        // setor takes the current record as the set's owner and connect takes the current record
        // as the new member, so the owner has to be current first and the stream again afterwards.
        e.crset(to.owner);
        e.setor(to.set);
        e.crset(at);
        // The test asks about the set, not about the owner: a stream already in set 9 under
        // project 5 stays there when the hook names project 7.
        if (!e.ismember(to.set)) e.connect(to.set);
    }
    // Read afresh by key, which also makes the stream current again after the string store has
    // moved the current record; recwrite would otherwise hit the wrong one.
    stream_rec rec = read_stream(e, stream);
    rec.text = text_id;
    e.recwrite(&rec);
    // Released last, when the record no longer names the old id. With a null text the record still
    // holds that id, so it must not be released.
    if (text != nullptr) db__str_delete_str_80(h, old);
}

// The member key is used twice: to find the last returned member when a listing resumes, and to
// read the dbid that goes into the batch.
int members(db_handle* h, tbs_dbid_t stream, int set, long member_key, db_cursor** cursor,
            int batch, tbs_dbid_t* out, int* count) {
    return db::jov::member_listing(h, stream_key, stream, set, member_key, cursor, batch, out,
                                   count, read_member_dbid{member_key});
}

// Asks the set for its member count, so no member record has to be visited.
bool set_has_member(db_handle* h, tbs_dbid_t stream, int set) {
    db::eng e(h);
    e.find_dbid(stream_key, stream);
    e.setor(set);
    return e.members(set) != 0;
}

}  // namespace

// The record starts zeroed but for its dbid: no text, no legacy folders. It belongs to no set
// until one of the set info calls hangs it.
void db__jov_stream_create_obj_80(db_handle* h, tbs_dbid_t stream) {
    stream_rec rec{};
    rec.dbid = stream;
    db::eng(h).fillnew(S::jov_stream::rec, &rec);
}

// The parent is settled before the text is stored, so an unknown or refused parent leaves the
// stream as it was. A parent of 0 changes the text only.
void db__jov_stream_set_info_80(db_handle* h, tbs_dbid_t stream,
                                const qib_jov_stream_info_t* info) {
    db::eng e(h);
    e.find_dbid(stream_key, stream);
    const hook to = find_parent(h, e, stream, info->dbid);
    set_text_and_hang(h, e, stream, info->name, to);
}

void db__jov_stream_template_set_info_80(db_handle* h, tbs_dbid_t stream,
                                         const qib_jov_stream_info_t* info) {
    db::eng e(h);
    e.find_dbid(stream_key, stream);
    // Unlike plain set info, a dbid of 0 is not skipped here: the project is always looked up. Its
    // address is taken while it is current and passed on in the hook.
    e.find_dbid(project_key, info->dbid);
    set_text_and_hang(h, e, stream, info->name, {project_templates, e.crget()});
}

namespace {

// Get info, with a stream in none of the three places read as parent 0,
// metatype 0, flag 0 when `unplaced_ok` (else the look-up fails: not
// connected).
void get_info(db_handle* h, tbs_dbid_t stream, qib_jov_stream_info_t* info, bool unplaced_ok) {
    // The places are tried in a fixed order, so a stream that is in set 7 and also in set 9
    // answers its parent stream, not the project.
    db::eng e(h);
    const stream_rec rec = read_stream(e, stream);
    // The parent: a stream, else the project of a template, else the
    // project.
    if (e.ismember(children)) {
        e.setmr(children);
        e.findco(children);
        info->dbid = db::jov::read_dbid(e, stream_key);
        info->mtype = QIB_MTYPE_JOV_STREAM;
        info->flag = 0;
    } else if (const bool is_template = e.ismember(project_templates);
               is_template || !unplaced_ok || e.ismember(project_streams)) {
        // When unplaced_ok is false this branch is entered even for a stream in no set; it then
        // picks set 9, and the owner look-up fails as intended.
        const int set = is_template ? project_templates : project_streams;
        e.setmr(set);
        e.findco(set);
        info->dbid = db::jov::read_dbid(e, project_key);
        info->mtype = QIB_MTYPE_JOV_PROJECT;
        info->flag = is_template ? 1 : 0;
    } else {
        info->dbid = 0;
        info->mtype = 0;
        info->flag = 0;
    }
    // A stream without a name reads back null, not an empty text.
    info->name = nullptr;
    // Works from the copy taken at the start, since by now the parent's record is the current one.
    // The text fetched here is given back through the free info call.
    if (rec.text != 0) db__str_get_ascii_str_80(h, rec.text, &info->name);
}

}  // namespace

void db__jov_stream_get_info_80(db_handle* h, tbs_dbid_t stream, qib_jov_stream_info_t* info) {
    get_info(h, stream, info, false);
}

void db__jov_stream_get_info_or_unplaced_80(db_handle* h, tbs_dbid_t stream,
                                            qib_jov_stream_info_t* info) {
    get_info(h, stream, info, true);
}

void db__jov_stream_free_info_80(qib_jov_stream_info_t* info) {
    db__str_free_str_80(&info->name);
}

// This schema-54 entry has a body of its own, while the others in this file are generated as
// refusals.
void db__jov_stream_free_info_54(qib_jov_stream_info_t* info) {
    db__str_free_str_54(&info->name);
}

void db__jov_stream_delete_obj_80(db_handle* h, tbs_dbid_t stream) {
    db::eng e(h);
    // Copied before the record goes, because the text id is needed afterwards to release the
    // string.
    const stream_rec rec = read_stream(e, stream);
    e.disdel();
    db__str_delete_str_80(h, rec.text);
    db::ext::process_delete_var_all(h, stream);
}

// Passing set 10 as the set to skip leaves the stream templates out.
void db__jov_stream_get_all_streams_80(db_handle* h, db_cursor** cursor, int batch, tbs_dbid_t* out,
                                       int* count) {
    db::jov::whole_scan(h, QIB_MTYPE_JOV_STREAM, stream_key, project_templates, cursor, batch, out,
                        count);
}

// The metatype is ignored: this function is registered for streams alone.
void db__jov_stream_next_objs_80(db_handle* h, qib_mtype_t, db_cursor** cursor, int batch,
                                 tbs_dbid_t* out, int* count) {
    db__jov_stream_get_all_streams_80(h, cursor, batch, out, count);
}

int db__jov_stream_get_child_streams_80(db_handle* h, tbs_dbid_t stream, db_cursor** cursor,
                                        int batch, tbs_dbid_t* out, int* count) {
    return members(h, stream, children, stream_key, cursor, batch, out, count);
}

int db__jov_stream_get_child_timelines_80(db_handle* h, tbs_dbid_t stream, db_cursor** cursor,
                                          int batch, tbs_dbid_t* out, int* count) {
    return members(h, stream, timelines, timeline_key, cursor, batch, out, count);
}

int db__jov_stream_get_child_activities_80(db_handle* h, tbs_dbid_t stream, db_cursor** cursor,
                                           int batch, tbs_dbid_t* out, int* count) {
    return members(h, stream, activities, activity_key, cursor, batch, out, count);
}

int db__jov_stream_get_child_activities_with_modcount_80(db_handle* h, tbs_dbid_t stream,
                                                         db_cursor** cursor, int batch,
                                                         qib_jov_activity_modcount_t* out,
                                                         int* count) {
    return db::jov::member_listing(h, stream_key, stream, activities, activity_key, cursor, batch,
                                   out, count, [](db::eng& e, qib_jov_activity_modcount_t* entry) {
                                       S::jov_activity::record rec{};
                                       // One read of the whole record gives both values of the
                                       // entry; the dbid returned becomes the position from which
                                       // the next call resumes.
                                       e.recread(&rec);
                                       *entry = {rec.dbid, rec.cset_count};
                                       return rec.dbid;
                                   });
}

// With activity 10 in the root and activity 11 in its child stream, the listing gives 11, then 10.
int db__jov_stream_get_child_activities_rec_80(db_handle* h, tbs_dbid_t stream, db_cursor** cursor,
                                               int batch, tbs_dbid_t* out, int* count) {
    return db::jov::leaves_below(h, stream_tree, stream, cursor, batch, out, count);
}

// The root is not listed: for 1 with children 2 and 3, and 4 below 2, the order is 4, 2, 3. The
// project's recursive listing puts the integration stream in front itself.
int db__jov_stream_get_child_streams_rec_80(db_handle* h, tbs_dbid_t stream, db_cursor** cursor,
                                            int batch, tbs_dbid_t* out, int* count) {
    return db::jov::descendants(h, stream_tree, stream, cursor, batch, out, count);
}

int db__jov_stream_get_views_80(db_handle* h, tbs_dbid_t stream, db_cursor** cursor, int batch,
                                tbs_dbid_t* out, int* count) {
    // The position word holds the stream for the whole scan; only the second word, the last view
    // returned, moves forward.
    if (*cursor == nullptr) *cursor = db::jov::new_scan(h, 0, stream);
    db::jov::scan_state& st = db::jov::state(*cursor);
    db::eng e(h);
    // The (stream, view) pairs of the view records, from the pair after the
    // one returned last.
    S::view::stream_key_value pair{st.position, st.second};
    // The result is ignored on purpose: the look-up only places the scan in key order, so a view
    // deleted since the last call does not end the listing.
    e.keyfind(S::view::stream_key, &pair);
    bool on = e.keynext(S::view::stream_key);
    *count = 0;
    while (on && *count < batch) {
        e.keyread(&pair);
        // Pairs are sorted by stream first, so the first pair of another stream ends this one's
        // views.
        if (pair.stream != stream) {
            on = false;
            break;
        }
        out[(*count)++] = pair.dbid;
        st.second = pair.dbid;
        on = e.keynext(S::view::stream_key);
    }
    // A full batch whose next pair is another stream's is the last one.
    if (on) {
        // With pairs (5,10), (5,12), (7,3), stream 5 and a batch of 2, the loop stops full at
        // (7,3). This look ahead closes the cursor now instead of leaving an empty batch for the
        // next call.
        e.keyread(&pair);
        on = pair.stream == stream;
    }
    // The state reference points into the cursor, so it must not be used past this line.
    if (!on) db__cursor_close(h, cursor);
    return DB_OK;
}

void db__jov_stream_has_child_activities_80(db_handle* h, tbs_dbid_t stream, tbs_boolean_t* out) {
    *out = set_has_member(h, stream, activities) ? 1 : 0;
}

void db__jov_stream_has_child_streams_80(db_handle* h, tbs_dbid_t stream, tbs_boolean_t* out) {
    *out = set_has_member(h, stream, children) ? 1 : 0;
}

// Timelines alone do not count: the answer is 1 only when some timeline's stored list holds an
// entry of the wanted kind.
void db__jov_stream_has_child_baselines_80(db_handle* h, tbs_dbid_t stream, tbs_boolean_t* out) {
    *out = 0;
    db::eng e(h);
    e.find_dbid(stream_key, stream);
    e.setor(timelines);
    for (bool on = e.findfm(timelines); on; on = e.findnm(timelines)) {
        // Taken before the string is fetched, to come back to this timeline before stepping on.
        const DB_ADDR at = e.crget();
        db_strid_t list = 0;
        e.crread(S::jov_timeline::baselines, &list);
        db::str_buffer bytes;
        int length = 0;
        db__str_get_str_80(h, list, &bytes.p, &length);
        // Whole entries only: a length of 30 gives 2 entries, and the last 6 bytes are not read.
        const auto n = static_cast<std::size_t>(length) / sizeof(qib_timeline_t);
        for (std::size_t i = 0; i < n; ++i) {
            qib_timeline_t entry{};
            // Copied out because the stored bytes carry no promise of alignment for the entry
            // type.
            std::memcpy(&entry, bytes.p + i * sizeof entry, sizeof entry);
            if (entry.kind == entry_of_object) {
                *out = 1;
                return;
            }
        }
        // The string store moved the current record; the set's member stays.
        e.crset(at);
    }
}

void db__jov_stream_has_child_objs_80(db_handle* h, tbs_dbid_t stream, tbs_boolean_t* out) {
    // Each test overwrites the answer, so the next may run only while it is still 0. The baseline
    // test, which fetches a string for each timeline it visits, comes last.
    db__jov_stream_has_child_activities_80(h, stream, out);
    if (*out == 0) db__jov_stream_has_child_streams_80(h, stream, out);
    if (*out == 0) db__jov_stream_has_child_baselines_80(h, stream, out);
}

void db__jov_stream_get_project_80(db_handle* h, tbs_dbid_t stream, tbs_dbid_t* project) {
    db::eng e(h);
    e.find_dbid(stream_key, stream);
    if (e.ismember(project_templates)) {
        e.setmr(project_templates);
        e.findco(project_templates);
    } else {
        // Up the parents to the first stream that is one of a project's; a
        // chain that ends before fails (not connected).
        db::jov::climb way(h, stream);
        // Each round makes the parent current and tests that one next. With 3 under 2 under 1 and
        // 1 in project 50, it steps to 2, then 1, and the owner found is 50. Reporting each step
        // to the climb ends the loop on a ring of parents, which would never reach a project.
        while (!e.ismember(project_streams)) {
            e.findco(children);
            way.step(db::jov::read_dbid(e, stream_key));
        }
        e.findco(project_streams);
    }
    *project = db::jov::read_dbid(e, project_key);
}

// The folders come here as activity, stream, timeline, but get legacy info returns timeline,
// activity, stream. All have the same type, so a mixed-up call still compiles.
void db__jov_stream_set_legacy_info_80(db_handle* h, tbs_dbid_t stream, tbs_dbid_t activity_folder,
                                       tbs_dbid_t stream_folder, tbs_dbid_t timeline_folder) {
    db::eng e(h);
    // The whole record is rewritten below, so it is read first to keep its dbid and text. The
    // folder ids are stored as given, without a look-up.
    stream_rec rec = read_stream(e, stream);
    rec.activity_folder = activity_folder;
    rec.stream_folder = stream_folder;
    rec.timeline_folder = timeline_folder;
    e.recwrite(&rec);
}

void db__jov_stream_get_legacy_info_80(db_handle* h, tbs_dbid_t stream, tbs_dbid_t* timeline_folder,
                                       tbs_dbid_t* activity_folder, tbs_dbid_t* stream_folder) {
    db::eng e(h);
    // A direct key look-up: an unknown stream is an engine failure.
    e.run([&] { return dt_keyfind(stream_key, &stream, e.task(), CURR_DB); });
    stream_rec rec{};
    e.recread(&rec);
    *timeline_folder = rec.timeline_folder;
    *activity_folder = rec.activity_folder;
    *stream_folder = rec.stream_folder;
}

// Each parameter list is passed in its own parentheses so that its commas do not split the macro's
// arguments. The local macros cover groups that share one signature.
DB_DEFINE_REFUSED_54(void, db__jov_stream_create_obj, (db_handle * h, tbs_dbid_t))
DB_DEFINE_REFUSED_54(void, db__jov_stream_set_info,
                     (db_handle * h, tbs_dbid_t, const qib_jov_stream_info_t*))
DB_DEFINE_REFUSED_54(void, db__jov_stream_template_set_info,
                     (db_handle * h, tbs_dbid_t, const qib_jov_stream_info_t*))
DB_DEFINE_REFUSED_54(void, db__jov_stream_get_info,
                     (db_handle * h, tbs_dbid_t, qib_jov_stream_info_t*))
DB_DEFINE_REFUSED_54(void, db__jov_stream_delete_obj, (db_handle * h, tbs_dbid_t))
DB_DEFINE_REFUSED_54(void, db__jov_stream_get_all_streams,
                     (db_handle * h, db_cursor**, int, tbs_dbid_t*, int*))
DB_DEFINE_REFUSED_54(void, db__jov_stream_next_objs,
                     (db_handle * h, qib_mtype_t, db_cursor**, int, tbs_dbid_t*, int*))
#define DB_JOV_STREAM_REFUSED(name, entry)                                                         \
    DB_DEFINE_REFUSED_54(int, name, (db_handle * h, tbs_dbid_t, db_cursor**, int, entry*, int*))
DB_JOV_STREAM_REFUSED(db__jov_stream_get_child_streams, tbs_dbid_t)
DB_JOV_STREAM_REFUSED(db__jov_stream_get_child_timelines, tbs_dbid_t)
DB_JOV_STREAM_REFUSED(db__jov_stream_get_child_activities, tbs_dbid_t)
DB_JOV_STREAM_REFUSED(db__jov_stream_get_child_activities_with_modcount,
                      qib_jov_activity_modcount_t)
DB_JOV_STREAM_REFUSED(db__jov_stream_get_child_activities_rec, tbs_dbid_t)
DB_JOV_STREAM_REFUSED(db__jov_stream_get_child_streams_rec, tbs_dbid_t)
DB_JOV_STREAM_REFUSED(db__jov_stream_get_views, tbs_dbid_t)
#undef DB_JOV_STREAM_REFUSED
#define DB_JOV_STREAM_REFUSED_TEST(name)                                                           \
    DB_DEFINE_REFUSED_54(void, name, (db_handle * h, tbs_dbid_t, tbs_boolean_t*))
DB_JOV_STREAM_REFUSED_TEST(db__jov_stream_has_child_activities)
DB_JOV_STREAM_REFUSED_TEST(db__jov_stream_has_child_streams)
DB_JOV_STREAM_REFUSED_TEST(db__jov_stream_has_child_baselines)
DB_JOV_STREAM_REFUSED_TEST(db__jov_stream_has_child_objs)
#undef DB_JOV_STREAM_REFUSED_TEST
DB_DEFINE_REFUSED_54(void, db__jov_stream_get_project, (db_handle * h, tbs_dbid_t, tbs_dbid_t*))
DB_DEFINE_REFUSED_54(void, db__jov_stream_set_legacy_info,
                     (db_handle * h, tbs_dbid_t, tbs_dbid_t, tbs_dbid_t, tbs_dbid_t))
DB_DEFINE_REFUSED_54(void, db__jov_stream_get_legacy_info,
                     (db_handle * h, tbs_dbid_t, tbs_dbid_t*, tbs_dbid_t*, tbs_dbid_t*))

namespace {

// Ties creation, deletion and the full listing to the stream metatype for schema 80; a change to
// one of these signatures has to fit this registration too.
DB_REGISTER_KIND(db::schema80, QIB_MTYPE_JOV_STREAM, db::kind_create<db__jov_stream_create_obj_80>,
                 db::kind_delete_always<db__jov_stream_delete_obj_80>, db__jov_stream_next_objs_80);

}  // namespace
