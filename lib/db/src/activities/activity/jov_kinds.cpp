// The activities of schema 80 over the jov kinds.
#include "activities/activity/jov_kinds.h"

#include <cstring>
#include <memory>

#include "activities/activity/activity.h"
#include "cm/component/component.h"
#include "base/frame/module.h"
#include "cm/folder/folder.h"
#include "cm/jovact/jovact.h"
#include "ks/stg.h"
#include "objects/obj/obj.h"
#include "cm/project/project.h"
#include "access/settings/settings.h"
#include "cm/stream/stream.h"
#include "cm/timeline/timeline.h"
#include "objects/wkobj/wkobj.h"

namespace db::jov_kinds {

namespace {

using S = db::schema80;

// Well-known objects the view answers with.
constexpr int wk_root = 33;           // parent of top folders and project templates
constexpr int wk_role = 43;           // the role of every view object
constexpr int wk_state = 48;          // the state of every kind but the jov activity
constexpr int wk_users = 59;          // the users of every kind but the stream
constexpr int wk_stream_users = 60;   // the users of a stream
constexpr int wk_template_home = 64;  // where project templates are kept

// Process-instance uuid kinds, by the slot of the instance record each reads.
enum uuid_kind : int {
    // These values are not indexes into the instance record: stream is 2 and reads slot 2, but
    // timeline is 3 and reads slot 1. proc_inst_uuid maps each one through its switch.
    uuid_activity = 1,
    uuid_stream = 2,
    uuid_timeline = 3,
    uuid_project = 4,
    uuid_folder = 5,
    uuid_component = 6,
    uuid_legacy_folder = 7,
};

tbs_dbid_t wk(db_handle* h, int index) {
    return db__obj_lookup_wk_obj_80(h, index);
}

// The process-instance uuid of a kind.  A repository without an instance
// record has no process for any kind: the null uuid (the read creates
// nothing, so it also serves read transactions).
tbs_uuid_t proc_inst_uuid(db_handle* h, int kind) {
    db_qib_jov_pqib_info_t p{};
    tbs_uuid_t none{};
    if (db__qib_get_jov_pqib_info_80(h, &p) != DB_OK) return none;
    // Slots in record order: activity, timeline, stream, project, folder,
    // component, legacy folder, spare.
    switch (kind) {
    case uuid_activity: return p.uuids[0];
    case uuid_timeline: return p.uuids[1];
    case uuid_stream: return p.uuids[2];
    case uuid_project: return p.uuids[3];
    case uuid_folder: return p.uuids[4];
    case uuid_component: return p.uuids[5];
    case uuid_legacy_folder: return p.uuids[6];
    // A value outside the enumeration is a mistake of the calling code, not a request to refuse.
    // get_info starts its kind at 0 and sets it in every branch that goes on to the uuid, so 0
    // does not arrive here.
    default: DB_INTERNAL_ERROR();
    }
}

// The keyed field of the stream record that names the folder of this kind. 0 means that no stream
// field holds the kind, as for the root activity and the component folder; callers test for 0
// before using it as a key.
long folder_field(int kind) {
    switch (kind) {
    case stream_folder: return S::jov_stream::stream_folder;
    case activity_folder: return S::jov_stream::activity_folder;
    case timeline_folder: return S::jov_stream::timeline_folder;
    default: return 0;
    }
}

// The stream's set that holds the children a folder kind stands for.
int folder_children_set(int kind) {
    switch (kind) {
    case stream_folder: return S::sets::stream_children;
    case activity_folder: return S::sets::stream_activities;
    // Everything but the first two kinds falls here, so callers must have settled that the kind is
    // one of the three stream folders.
    default: return S::sets::stream_timelines;
    }
}

// The stream that owns a jov activity (set 6).
tbs_dbid_t activity_stream(db_handle* h, tbs_dbid_t activity) {
    qib_jov_activity_info_t a{};
    db__jov_activity_get_info_80(h, activity, &a);
    // The numeric field is read after the release, so this relies on the release leaving dbid1 as
    // it was.
    db__jov_activity_free_info_80(&a);
    return a.dbid1;
}

// The stream that owns `folder` as a folder of the kind; the caller named
// the folder, so anything else is refused.
tbs_dbid_t stream_of_folder(db_handle* h, tbs_dbid_t folder, int kind) {
    // A folder of 0 skips the lookup and ends in the same refusal as a folder of the wrong kind.
    // For example, a Timeline Folder given where an Activity Folder is expected is not found under
    // the activity_folder key and is refused.
    const tbs_dbid_t s = folder == 0 ? 0 : folder_stream(h, folder, kind);
    if (s == 0) db::refuse(h);
    return s;
}

// Finds the record by its key, then asks whether it is connected to an owner in the set; which
// owner that is does not matter here.
bool is_member(db_handle* h, long key, tbs_dbid_t dbid, int set) {
    db::eng e(h);
    e.find_dbid(key, dbid);
    return e.ismember(set);
}

// The found record must be made the owner of the set before findfm, which looks for the first
// member under the current owner.
bool set_has_members(db_handle* h, long key, tbs_dbid_t owner, int set) {
    db::eng e(h);
    e.find_dbid(key, owner);
    e.setor(set);
    return e.findfm(set);
}

// A template is told by its place, as a member of the template set, and not by a field of the
// project record.
bool project_is_template(db_handle* h, tbs_dbid_t project) {
    return is_member(h, S::jov_project::dbid, project, S::sets::folder_project_templates);
}

// The first stream of the project's set 9 (its integration stream); the
// project itself when it has none.
tbs_dbid_t xrev_parent_on_set(db_handle* h, tbs_dbid_t project) {
    db::eng e(h);
    e.find_dbid(S::jov_project::dbid, project);
    e.setor(S::sets::project_streams);
    // With no stream yet, the project itself is the answer, so the first stream of a project is
    // recorded directly under the project.
    if (!e.findfm(S::sets::project_streams)) return project;
    tbs_dbid_t s = 0;
    // findfm has left the first member as the current record, so the read takes that stream's
    // dbid.
    e.crread(S::jov_stream::dbid, &s);
    return s;
}

// The activity-tree parent of a stream whose recorded parent is a stream:
// the project when the parent stream is one of a project's streams, else
// the parent stream's Stream Folder.
tbs_dbid_t xrev_parent_on_get(db_handle* h, tbs_dbid_t stream, tbs_dbid_t recorded) {
    // A stream that is itself in a project's set needs no translation and reports its recorded
    // parent unchanged.
    if (is_member(h, S::jov_stream::dbid, stream, S::sets::project_streams)) return recorded;
    db::eng e(h);
    e.find_dbid(S::jov_stream::dbid, recorded);
    if (e.ismember(S::sets::project_streams)) {
        e.setmr(S::sets::project_streams);
        e.findco(S::sets::project_streams);
        tbs_dbid_t project = 0;
        e.crread(S::jov_project::dbid, &project);
        return project;
    }
    return internal_folder_get_id_of_object(h, recorded, stream_folder);
}

// Fixed texts such as folder names have to be copied into stg_malloc blocks, because the info
// handed out is released with db__activity_free_info, which must not be given a literal. Null
// stays null.
char* copy_of(const char* s) {
    if (s == nullptr) return nullptr;
    const std::size_t n = std::strlen(s) + 1;
    auto* p = static_cast<char*>(stg_malloc(static_cast<std::uint32_t>(n)));
    if (p == nullptr) DB_INTERNAL_ERROR();
    std::memcpy(p, s, n);
    return p;
}

// The parent and flags of an internal folder.
void internal_folder_get(db_handle* h, tbs_dbid_t folder, int kind, std::uint32_t mask,
                         qib_activity_info_t* info) {
    // Fills the parent whatever the mask says, while the search for children runs just when the
    // flags are asked for. The kind must come from internal_folder_get_type and not be no_folder.
    switch (kind) {
    case stream_folder:
    case activity_folder:
    case timeline_folder: {
        const tbs_dbid_t s = folder_stream(h, folder, kind);
        // The parent of a stream's folder is the stream that names it. Together with the children
        // naming the folder as their parent, this puts the folder between a stream and its
        // children in the tree.
        info->dbid1 = s;
        if ((mask & DB_ACT_FLAGS) &&
            set_has_members(h, S::jov_stream::dbid, s, folder_children_set(kind)))
            info->flags = DB_ACT_FLAG_SUBS;
        break;
    }
    // The top of the tree: parent 0 ends a climb.
    case root_activity: info->dbid1 = 0; break;
    case component_folder: info->dbid1 = wk(h, wk_root); break;
    default: DB_INTERNAL_ERROR();
    }
    info->name = copy_of(folder_name(kind));
}

}  // namespace

// These texts work in both directions: get_info reports them as folder names, and set_info
// compares the given name with them to learn the kind. Changing one changes which names set_info
// accepts.
const char* folder_name(int kind) {
    switch (kind) {
    case stream_folder: return "Stream Folder";
    case activity_folder: return "Activity Folder";
    case timeline_folder: return "Timeline Folder";
    case root_activity: return "Root activity";
    case component_folder: return "Component folder";
    default: return nullptr;
    }
}

// Internal folders share one metatype, so the kind is found by trying the dbid as a key in each
// field that can name such a folder. The first three fields lie in stream records, the last two in
// the project instance record.
int internal_folder_get_type(db_handle* h, tbs_dbid_t dbid) {
    if (dbid == 0) return no_folder;
    db::eng e(h);
    if (e.keyfind(S::jov_stream::stream_folder, &dbid)) return stream_folder;
    if (e.keyfind(S::jov_stream::activity_folder, &dbid)) return activity_folder;
    if (e.keyfind(S::jov_stream::timeline_folder, &dbid)) return timeline_folder;
    if (e.keyfind(S::project_instance::root_folder, &dbid)) return root_activity;
    if (e.keyfind(S::project_instance::component_folder, &dbid)) return component_folder;
    return no_folder;
}

// The way from a folder up to its stream; internal_folder_get_id_of_object is the way back. 0
// covers a folder of 0, a kind that no stream holds and a folder that no stream names, so callers
// that need a stream must test for it.
tbs_dbid_t folder_stream(db_handle* h, tbs_dbid_t folder, int kind) {
    const long field = folder_field(kind);
    if (field == 0 || folder == 0) return 0;
    db::eng e(h);
    if (!e.keyfind(field, &folder)) return 0;
    tbs_dbid_t s = 0;
    e.crread(S::jov_stream::dbid, &s);
    return s;
}

// One call reads all three folder ids of the stream and the kind picks one. A kind that is not
// held by streams gives 0 without a read.
tbs_dbid_t internal_folder_get_id_of_object(db_handle* h, tbs_dbid_t stream, int kind) {
    if (folder_field(kind) == 0) return 0;
    tbs_dbid_t tl = 0, act = 0, sf = 0;
    db__jov_stream_get_legacy_info_80(h, stream, &tl, &act, &sf);
    return kind == stream_folder ? sf : kind == activity_folder ? act : tl;
}

// The object must already carry its metatype, since that alone chooses which record is created.
void create(db_handle* h, tbs_dbid_t dbid) {
    switch (db__obj_get_obj_mtype_80(h, dbid)) {
    case QIB_MTYPE_JOV_COMPONENT: db__jov_component_create_obj_80(h, dbid); break;
    case QIB_MTYPE_JOV_FOLDER: db__jov_folder_create_obj_80(h, dbid); break;
    case QIB_MTYPE_JOV_PROJECT: db__jov_project_create_obj_80(h, dbid); break;
    case QIB_MTYPE_JOV_ACTIVITY: db__jov_activity_create_obj_80(h, dbid); break;
    case QIB_MTYPE_JOV_STREAM: db__jov_stream_create_obj_80(h, dbid); break;
    case QIB_MTYPE_JOV_TIMELINE: db__jov_timeline_create_obj_80(h, dbid); break;
    // Internal folders keep no record of their own here, and schema 80 keeps
    // no legacy activity records for older activity objects.
    case QIB_MTYPE_JOV_LEGACY_OBJ:
    case QIB_MTYPE_CG_ACTIVITY: break;
    default: db::refuse(h);
    }
}

// Mirrors create and again goes by the stored metatype, so the kind's record has to be removed
// while the object can still be read.
void remove(db_handle* h, tbs_dbid_t dbid) {
    switch (db__obj_get_obj_mtype_80(h, dbid)) {
    case QIB_MTYPE_JOV_COMPONENT: db__jov_component_delete_obj_80(h, dbid); break;
    case QIB_MTYPE_JOV_FOLDER: db__jov_folder_delete_obj_80(h, dbid); break;
    case QIB_MTYPE_JOV_PROJECT: db__jov_project_delete_obj_80(h, dbid); break;
    case QIB_MTYPE_JOV_ACTIVITY: db__jov_activity_delete_obj_80(h, dbid); break;
    case QIB_MTYPE_JOV_STREAM: db__jov_stream_delete_obj_80(h, dbid); break;
    case QIB_MTYPE_JOV_TIMELINE: db__jov_timeline_delete_obj_80(h, dbid); break;
    case QIB_MTYPE_JOV_LEGACY_OBJ:
    case QIB_MTYPE_CG_ACTIVITY: break;
    default: db::refuse(h);
    }
}

// Each branch fills what its kind knows, sometimes more than was asked; the common part below then
// drops unmasked items and adds those that are answered alike for the kinds. info, dtsm and
// cset_count may each be null.
void get_info(db_handle* h, tbs_dbid_t dbid, std::uint32_t mask, qib_activity_info_t* info,
              std::int32_t* dtsm, std::uint32_t* cset_count) {
    qib_activity_info_t got{};
    // Released on every way out unless handed over.
    std::unique_ptr<qib_activity_info_t, void (*)(qib_activity_info_t*)> guard(
        &got, db__activity_free_info_80);
    const qib_mtype_t mtype = db__obj_get_obj_mtype_80(h, dbid);
    int kind = 0;
    bool own_state = false;
    switch (mtype) {
    case QIB_MTYPE_JOV_COMPONENT:
        // A component fills in no parent, so it reads parent 0 even when the parent is asked for.
        got.flags = DB_ACT_FLAG_LEAF_KIND | DB_ACT_FLAG_ISOLATED;
        kind = uuid_component;
        break;
    case QIB_MTYPE_JOV_FOLDER: {
        qib_jov_folder_info_t f{};
        db__jov_folder_get_info_80(h, dbid, &f);
        // A folder gives a name just when it has no parent folder; for any other folder the name
        // stays null even if the mask asks for it.
        if ((mask & DB_ACT_NAME) && f.dbid == 0) got.name = copy_of("Root folder");
        got.dbid1 = f.dbid != 0 ? f.dbid : wk(h, wk_root);
        if (mask & DB_ACT_FLAGS) {
            tbs_boolean_t has = 0;
            db__jov_folder_has_child_objs_80(h, dbid, &has);
            got.flags = has ? DB_ACT_FLAG_SUBS : 0;
        }
        kind = uuid_folder;
        break;
    }
    case QIB_MTYPE_JOV_PROJECT: {
        qib_jov_project_info_t p{};
        db__jov_project_get_info_80(h, dbid, &p);
        // A project with flag1 set shows the well-known root as its parent instead of its recorded
        // one. set_info makes the reverse translation, so a parent read here can be handed back.
        got.dbid1 = p.flag1 ? wk(h, wk_root) : p.dbid;
        got.flags = p.flag2 ? DB_ACT_FLAG_SUBS : 0;
        kind = uuid_project;
        break;
    }
    case QIB_MTYPE_JOV_ACTIVITY: {
        qib_jov_activity_info_t a{};
        db__jov_activity_get_info_80(h, dbid, &a);
        // The text block is taken over, not copied: got owns it from here and the guard releases
        // it if a later step fails. When the name is not wanted, the block is released at once.
        got.name = (mask & DB_ACT_NAME) ? a.name : nullptr;
        if (!(mask & DB_ACT_NAME)) db__jov_activity_free_info_80(&a);
        // The record holds the owning stream, but the tree places the activity under that stream's
        // Activity Folder, so the folder is reported as the parent.
        got.dbid1 = internal_folder_get_id_of_object(h, a.dbid1, activity_folder);
        got.dbid4 = a.dbid2;
        own_state = true;
        // Other kinds leave *cset_count as the caller set it, unlike access_cset_count, which
        // answers 0 for them.
        if ((mask & DB_ACT_CSET_COUNT) && cset_count != nullptr) *cset_count = a.value;
        kind = uuid_activity;
        break;
    }
    case QIB_MTYPE_JOV_STREAM: {
        // A stream in no project or stream (one of an older repository
        // that had no parent) reads parent 0.
        qib_jov_stream_info_t s{};
        db__jov_stream_get_info_or_unplaced_80(h, dbid, &s);
        // A stream without a text reads as null.
        const bool keep = (mask & DB_ACT_AUX_TEXT_1) && s.name != nullptr && s.name[0] != 0;
        // Either got takes over the text or it is released here. An empty text, like one not asked
        // for, is released and reads as null.
        got.text1 = keep ? s.name : nullptr;
        if (!keep) db__jov_stream_free_info_80(&s);
        // Translating a parent stream needs further record lookups, so it is done just for callers
        // that ask for the parent.
        if (mask & DB_ACT_PARENT)
            got.dbid1 =
                s.mtype == QIB_MTYPE_JOV_STREAM ? xrev_parent_on_get(h, dbid, s.dbid) : s.dbid;
        got.flags = DB_ACT_FLAG_SUBS | DB_ACT_FLAG_ISOLATED;
        kind = uuid_stream;
        break;
    }
    case QIB_MTYPE_JOV_TIMELINE: {
        qib_jov_timeline_info_t t{};
        db__jov_timeline_get_info_80(h, dbid, &t);
        got.dbid1 = internal_folder_get_id_of_object(h, t.dbid, timeline_folder);
        got.flags = DB_ACT_FLAG_LEAF_KIND | DB_ACT_FLAG_ISOLATED;
        kind = uuid_timeline;
        break;
    }
    case QIB_MTYPE_JOV_LEGACY_OBJ: {
        const int fk = internal_folder_get_type(h, dbid);
        if (fk == no_folder) db::refuse(h);
        // An internal folder always reports its name and parent.
        internal_folder_get(h, dbid, fk, mask, &got);
        // Widening the mask keeps the name and parent from being dropped by the common part below.
        mask |= DB_ACT_NAME | DB_ACT_PARENT;
        kind = uuid_legacy_folder;
        break;
    }
    default: db::refuse(h);
    }
    // Only the masked items survive; the rest stay cleared.
    if (!(mask & DB_ACT_NAME)) db__str_free_str_80(&got.name);
    if (!(mask & DB_ACT_AUX_TEXT_1)) db__str_free_str_80(&got.text1);
    if (!(mask & DB_ACT_PARENT)) got.dbid1 = 0;
    if (!(mask & DB_ACT_FLAGS)) got.flags = 0;
    // A jov activity reports the state from its own record; the other kinds report the well-known
    // state object.
    got.dbid4 = (mask & DB_ACT_STATE) ? (own_state ? got.dbid4 : wk(h, wk_state)) : 0;
    if (mask & DB_ACT_ROLE) got.dbid3 = wk(h, wk_role);
    if (mask & DB_ACT_USERS) {
        // The user list is a block of its own with one entry, so that it is released like any
        // other user array.
        got.dbids = static_cast<tbs_dbid_t*>(stg_malloc(sizeof(tbs_dbid_t)));
        if (got.dbids == nullptr) DB_INTERNAL_ERROR();
        got.dbids[0] = wk(h, mtype == QIB_MTYPE_JOV_STREAM ? wk_stream_users : wk_users);
        got.n = 1;
    }
    if (mask & DB_ACT_PROC_UUID) got.uuid = proc_inst_uuid(h, kind);
    if ((mask & DB_ACT_DTSM) && dtsm != nullptr) *dtsm = 0;
    if (info != nullptr) {
        *info = got;
        // The caller's copy now owns the blocks, so the guard must let go of them. With a null
        // info the guard still releases everything.
        guard.release();
    }
}

// The given texts are borrowed: they are passed on to the kind's set call and not released here.
// Each branch starts from a cleared record info and fills in what the mask names.
void set_info(db_handle* h, tbs_dbid_t dbid, std::uint32_t mask, const qib_activity_info_t* info) {
    if (info == nullptr) db::refuse(h);
    const bool parent = (mask & DB_ACT_PARENT) != 0;
    switch (db__obj_get_obj_mtype_80(h, dbid)) {
    // A component takes the call and stores nothing.
    case QIB_MTYPE_JOV_COMPONENT: break;
    case QIB_MTYPE_JOV_FOLDER: {
        // The view answers well-known object 33 as the parent of a folder
        // without one; handed back for that object itself (a root folder
        // of its own), it asks for no parent, not for a folder in itself.
        qib_jov_folder_info_t f{};
        if (parent && !(info->dbid1 == dbid && dbid == wk(h, wk_root))) f.dbid = info->dbid1;
        db__jov_folder_set_info_80(h, dbid, &f);
        break;
    }
    case QIB_MTYPE_JOV_PROJECT: {
        qib_jov_project_info_t p{};
        // Takes back the translation of get_info: the well-known root as parent means a template,
        // which is stored under the template home. The test against 0 matters when the root lookup
        // yields 0, since a parent of 0 would then be taken for the root and turn the project into
        // a template.
        if (parent && info->dbid1 == wk(h, wk_root) && info->dbid1 != 0) {
            p.dbid = wk(h, wk_template_home);
            db__jov_project_template_set_info_80(h, dbid, &p);
        } else {
            if (parent) p.dbid = info->dbid1;
            db__jov_project_set_info_80(h, dbid, &p);
        }
        break;
    }
    case QIB_MTYPE_JOV_ACTIVITY: {
        // The target is named by its stream's Activity Folder.
        qib_jov_activity_info_t a{};
        if (mask & DB_ACT_NAME) a.name = info->name;
        if (parent) a.dbid1 = stream_of_folder(h, info->dbid1, activity_folder);
        if (mask & DB_ACT_STATE) a.dbid2 = info->dbid4;
        db__jov_activity_set_info_80(h, dbid, &a);
        break;
    }
    case QIB_MTYPE_JOV_STREAM: {
        qib_jov_stream_info_t s{};
        if (mask & DB_ACT_AUX_TEXT_1) s.name = info->text1;
        bool as_template = false;
        // A parent of 0 skips the translation and leaves s.dbid at 0.
        if (parent && info->dbid1 != 0) {
            tbs_dbid_t p = info->dbid1;
            // The inverse of xrev_parent_on_get. A Stream Folder becomes its stream, an ordinary
            // project becomes its first stream or stays itself when it has none, and a template
            // project stays as given but selects the template call below. A parent of another
            // metatype is passed on unchanged.
            const qib_mtype_t pm = db__obj_get_obj_mtype_80(h, p);
            if (pm == QIB_MTYPE_JOV_LEGACY_OBJ) {
                p = stream_of_folder(h, p, stream_folder);
            } else if (pm == QIB_MTYPE_JOV_PROJECT) {
                if (project_is_template(h, p)) {
                    as_template = true;
                } else {
                    p = xrev_parent_on_set(h, p);
                }
            }
            s.dbid = p;
        }
        if (as_template) {
            db__jov_stream_template_set_info_80(h, dbid, &s);
        } else {
            db__jov_stream_set_info_80(h, dbid, &s);
        }
        break;
    }
    case QIB_MTYPE_JOV_TIMELINE: {
        qib_jov_timeline_info_t t{};
        // As with activities, the parent is named by a folder, here the stream's Timeline Folder,
        // and a folder of another kind is refused.
        if (parent) t.dbid = stream_of_folder(h, info->dbid1, timeline_folder);
        db__jov_timeline_set_info_80(h, dbid, &t);
        break;
    }
    case QIB_MTYPE_JOV_LEGACY_OBJ: {
        // The name says what the folder is; the mask is not consulted.
        const char* n = info->name;
        int kind = no_folder;
        // The loop needs the folder kinds to be consecutive from stream_folder to
        // component_folder, and folder_name to have a text for each, because strcmp cannot take
        // null. A null or unknown name leaves no_folder and is refused.
        for (int k = stream_folder; k <= component_folder; ++k)
            if (n != nullptr && std::strcmp(n, folder_name(k)) == 0) kind = k;
        if (kind == no_folder) db::refuse(h);
        // Relies on the order of the kinds: the root activity and the component folder come after
        // timeline_folder, and for them nothing is stored.
        if (kind > timeline_folder) break;
        if (info->dbid1 == 0) db::refuse(h);
        // The write takes all three folder ids at once, so they are read first and one is
        // replaced; otherwise naming one folder would lose the other two.
        tbs_dbid_t tl = 0, act = 0, sf = 0;
        db__jov_stream_get_legacy_info_80(h, info->dbid1, &tl, &act, &sf);
        (kind == stream_folder ? sf : kind == activity_folder ? act : tl) = dbid;
        db__jov_stream_set_legacy_info_80(h, info->dbid1, act, sf, tl);
        break;
    }
    default: db::refuse(h);
    }
}

void access_cset_count(db_handle* h, tbs_dbid_t dbid, int write, std::uint32_t* count) {
    switch (db__obj_get_obj_mtype_80(h, dbid)) {
    case QIB_MTYPE_JOV_ACTIVITY:
        db__jov_activity_access_cset_count_80(h, dbid, write, count);
        break;
    case QIB_MTYPE_JOV_COMPONENT:
    case QIB_MTYPE_JOV_FOLDER:
    case QIB_MTYPE_JOV_PROJECT:
    case QIB_MTYPE_JOV_STREAM:
    case QIB_MTYPE_JOV_TIMELINE:
    // Even a write answers 0 here, overwriting the number the caller passed in.
    case QIB_MTYPE_JOV_LEGACY_OBJ: *count = 0; break;
    default: db::refuse(h);
    }
}

int is_anc(db_handle* h, tbs_dbid_t ancestor, tbs_dbid_t activity) {
    switch (db__obj_get_obj_mtype_80(h, activity)) {
    case QIB_MTYPE_JOV_FOLDER: return db__jov_folder_is_ancestor_80(h, ancestor, activity);
    // The owning stream itself is what counts. The Activity Folder, which get_info reports as the
    // parent, gives 0.
    case QIB_MTYPE_JOV_ACTIVITY: return activity_stream(h, activity) == ancestor ? 1 : 0;
    // These kinds have no ancestor test of their own: never an ancestor.
    case QIB_MTYPE_JOV_COMPONENT:
    case QIB_MTYPE_JOV_PROJECT:
    case QIB_MTYPE_JOV_STREAM:
    case QIB_MTYPE_JOV_TIMELINE: return 0;
    default: db::refuse(h);
    }
}

void set_timeline(db_handle* h, tbs_dbid_t dbid, int count, const qib_timeline_t* entries) {
    // A count of 0 is valid with null entries; the check comes before the metatype is looked at,
    // so it holds for kinds that store nothing too.
    if (count < 0 || (count > 0 && entries == nullptr)) db::refuse(h);
    switch (db__obj_get_obj_mtype_80(h, dbid)) {
    case QIB_MTYPE_JOV_COMPONENT: {
        // A component's timeline is its baseline list: objects only.
        std::unique_ptr<qib_baseline_t[]> pairs(
            new qib_baseline_t[static_cast<std::size_t>(count) + 1]);
        for (int i = 0; i < count; ++i) {
            // A baseline pair has room for a time and a dbid but not for the entry kind, so any
            // kind but 3 would be lost. The check runs over the whole list before the write: with
            // kinds 3, 3, 1 the third entry is refused and nothing has been stored.
            if (entries[i].kind != 3) db::refuse(h);
            pairs[static_cast<std::size_t>(i)] = {entries[i].time, entries[i].dbid};
        }
        db__jov_component_set_baseline_80(h, dbid, count, pairs.get());
        break;
    }
    case QIB_MTYPE_JOV_ACTIVITY: {
        // The entries are passed on under another type without conversion. This assertion checks
        // the sizes alone, so a change to the fields of either structure must keep the two layouts
        // matching.
        static_assert(sizeof(qib_cset_ent_t) == sizeof(qib_timeline_t));
        db__jov_activity_set_changeset_80(h, dbid, reinterpret_cast<const qib_cset_ent_t*>(entries),
                                          count);
        break;
    }
    case QIB_MTYPE_JOV_TIMELINE: db__jov_timeline_set_baseline_80(h, dbid, count, entries); break;
    // These kinds keep no timeline: a set is accepted without effect, and get_timeline answers
    // them with an empty one.
    case QIB_MTYPE_JOV_FOLDER:
    case QIB_MTYPE_JOV_PROJECT:
    case QIB_MTYPE_JOV_STREAM:
    case QIB_MTYPE_JOV_LEGACY_OBJ: break;
    default: db::refuse(h);
    }
}

void get_timeline(db_handle* h, tbs_dbid_t dbid, int* count, qib_timeline_t** entries) {
    *count = 0;
    *entries = nullptr;
    switch (db__obj_get_obj_mtype_80(h, dbid)) {
    case QIB_MTYPE_JOV_COMPONENT: {
        int n = 0;
        qib_baseline_t* pairs = nullptr;
        db__jov_component_get_baseline_80(h, dbid, &n, &pairs);
        std::unique_ptr<qib_baseline_t, void (*)(qib_baseline_t*)> hold(
            pairs, db__jov_component_free_baseline_80);
        // Leaves the count at 0 and the entries null, while hold still releases whatever the read
        // handed out.
        if (n <= 0) return;
        auto* out = static_cast<qib_timeline_t*>(
            stg_malloc(static_cast<std::uint32_t>(n) * sizeof(qib_timeline_t)));
        if (out == nullptr) DB_INTERNAL_ERROR();
        // Puts back the entry kind that set_timeline dropped: a stored pair of time 500 and dbid 7
        // reads as {500, 3, 7}.
        for (int i = 0; i < n; ++i) out[i] = {pairs[i].time, 3, pairs[i].dbid};
        *entries = out;
        *count = n;
        break;
    }
    case QIB_MTYPE_JOV_ACTIVITY: {
        qib_cset_ent_t* e = nullptr;
        // The block is handed to the caller as it is, under the same layout assumption as in
        // set_timeline.
        db__jov_activity_get_changeset_80(h, dbid, count, &e);
        *entries = reinterpret_cast<qib_timeline_t*>(e);
        break;
    }
    case QIB_MTYPE_JOV_TIMELINE: db__jov_timeline_get_baseline_80(h, dbid, count, entries); break;
    case QIB_MTYPE_JOV_FOLDER:
    case QIB_MTYPE_JOV_PROJECT:
    case QIB_MTYPE_JOV_STREAM:
    case QIB_MTYPE_JOV_LEGACY_OBJ: break;
    default: db::refuse(h);
    }
}

// The single step of a climb: where one object's parent is and whether it is isolated. An object
// outside the activity view gives 0 and 0 instead of a refusal, so a climb can end there.
void parent_and_flags(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t* parent,
                      qib_activity_info_flag_t* flags) {
    *parent = 0;
    *flags = 0;
    const qib_mtype_t m = db__obj_get_obj_mtype_80(h, dbid);
    // The range test needs the metatypes from component to timeline to be consecutive and all
    // activities. An older object that is none of the five internal folders passes it and is then
    // refused by get_info.
    const bool in_view = (m >= QIB_MTYPE_JOV_COMPONENT && m <= QIB_MTYPE_JOV_TIMELINE) ||
                         m == QIB_MTYPE_JOV_LEGACY_OBJ;
    if (!in_view) return;
    qib_activity_info_t info{};
    get_info(h, dbid, DB_ACT_PARENT | DB_ACT_FLAGS, &info, nullptr, nullptr);
    *parent = info.dbid1;
    *flags = info.flags;
    // Needed although no text was asked for, since an internal folder reports its name under every
    // mask.
    db__activity_free_info_80(&info);
}

}  // namespace db::jov_kinds
