// Loaders of what only a schema-80 qib holds: the repository's own settings
// (kind 68, pass 1), the jov folders, components, activities, baselines,
// timelines, streams and projects (67, 70 to 75), the project-repository
// record (76) and task links (79), all in pass 2.  Older dumps carry none of
// these kinds; met while loading into schema 54 they fail the load.
#include <cstdint>
#include <cstdio>

#include "db/db_admin.h"
#include "db/db_jov.h"
#include "db/db_qib.h"
#include "ks/credutl_sid.h"
#include "load/run/load.h"
#include "load/run/load_cset.h"
#include "access/settings/settings.h"
#include "tbs/xdr_records.h"

namespace {

void read_sid(db_load_state* l, credutl_sid_t* sid) {
    const char* text = read_string(l, RD_LLX(l));
    if (text == nullptr || credutl_str_to_sid(text, sid) != 0) LOAD_MALFORMED(l);
}

// ---- Kind 68: ACL enforcement; minimum client level; owner; n groups; twin settings -----------

struct qib_info_rec {
    std::int32_t acl_enforcement = 0;
    std::int32_t min_client_fl = 0;
    credutl_sid_credentials_t owner{};
    qib_evil_twin_info_t twin{};
};

void read_qib_info(db_load_state* l, qib_info_rec& r) {
    load_require_schema_80(l, DK_QIB_INFO);
    r.acl_enforcement = static_cast<std::int32_t>(RD_X(l));
    r.min_client_fl = static_cast<std::int32_t>(RD_X(l));
    read_sid(l, &r.owner.user_sid);
    read_sid(l, &r.owner.group_sid);
    // The owner record holds CREDUTL_MAX_GROUPS groups and no more.
    const std::uint32_t n = LOAD_COUNT(l, RD_X(l), CREDUTL_MAX_GROUPS);
    r.owner.count = static_cast<std::int32_t>(n);
    for (std::uint32_t i = 0; i < n; ++i) read_sid(l, &r.owner.groups[i]);
    r.twin.enforcement = static_cast<qib_evil_twin_enforcement_t>(RD_X(l));
    r.twin.flag = static_cast<tbs_boolean_t>(RD_X(l));
}

void apply_qib_info(db_load_state* l, const qib_info_rec& r) {
    db_handle* h = l->h;
    // A feature-level-7 dump writes no real level: the new database keeps
    // its own.
    if (l->dump_format >= DB_DUMP_FORMAT_FL8) {
        LOAD_CHECK(l, db_qib_set_acl_enforcement(h, r.acl_enforcement));
    }
    LOAD_CHECK(l, db_qib_set_min_client_fl(h, r.min_client_fl));
    LOAD_CHECK(l, db_qib_set_qib_owner(h, &r.owner));
    LOAD_CHECK(l, db_qib_evil_twin_set_info(h, &r.twin));
}

DB_REGISTER_LOADER(DK_QIB_INFO, qib_info_rec, read_qib_info, apply_qib_info);

// ---- Kind 67: folder; parent folder ---------------------------------------------------------------

struct pair_rec {
    tbs_oid_t obj{};
    tbs_oid_t other{};
};

void read_folder(db_load_state* l, pair_rec& r) {
    load_require_schema_80(l, DK_JOV_FOLDER);
    RD_OID(l, &r.obj);
    RD_OID(l, &r.other);
}

void apply_folder(db_load_state* l, const pair_rec& r) {
    const tbs_dbid_t folder = oid_to_dbid(l, &r.obj);
    qib_jov_folder_info_t info{oid_to_dbid(l, &r.other)};
    LOAD_CHECK(l, db_jov_folder_set_info(l->h, folder, &info));
    load_note_detail(l, folder, DK_JOV_FOLDER);
}

DB_REGISTER_LOADER(DK_JOV_FOLDER, pair_rec, read_folder, apply_folder);

// ---- Kind 70: component; n x (time; baseline) ------------------------------------------------------

struct component_rec {
    tbs_oid_t component{};
    std::uint32_t n = 0;
    std::int32_t* times = nullptr;
    tbs_oid_t* baselines = nullptr;
};

void read_component(db_load_state* l, component_rec& r) {
    load_require_schema_80(l, DK_JOV_COMPONENT);
    RD_OID(l, &r.component);
    r.n = LOAD_COUNT(l, RD_X(l), 0);
    r.times = load_alloc_array<std::int32_t>(l, r.n);
    r.baselines = load_alloc_array<tbs_oid_t>(l, r.n);
    for (std::uint32_t i = 0; i < r.n; ++i) {
        r.times[i] = RD_LX(l);
        RD_OID(l, &r.baselines[i]);
    }
}

void apply_component(db_load_state* l, const component_rec& r) {
    const tbs_dbid_t component = oid_to_dbid(l, &r.component);
    if (r.n != 0) {
        auto* entries = load_alloc_array<qib_baseline_t>(l, r.n);
        for (std::uint32_t i = 0; i < r.n; ++i) {
            entries[i] = qib_baseline_t{r.times[i], oid_to_dbid(l, &r.baselines[i])};
        }
        LOAD_CHECK(l, db_jov_component_set_baseline(l->h, component, r.n, entries));
    }
    load_note_detail(l, component, DK_JOV_COMPONENT);
}

DB_REGISTER_LOADER(DK_JOV_COMPONENT, component_rec, read_component, apply_component);

// ---- Kind 71: activity; name; stream; further object; change-set count; n entries -----------------

struct jov_activity_rec {
    tbs_oid_t activity{};
    const char* name = nullptr;
    tbs_oid_t stream{};
    tbs_oid_t further{};
    std::uint32_t cset_count = 0;
    std::uint32_t n = 0;
    load_cset_entry* entries = nullptr;
};

void read_jov_activity(db_load_state* l, jov_activity_rec& r) {
    load_require_schema_80(l, DK_JOV_ACTIVITY);
    RD_OID(l, &r.activity);
    r.name = read_string(l, RD_LLX(l));
    RD_OID(l, &r.stream);
    RD_OID(l, &r.further);
    r.cset_count = RD_X(l);
    r.n = LOAD_COUNT(l, RD_X(l), 0);
    r.entries = load_read_cset_entries(l, r.n);
}

void apply_jov_activity(db_load_state* l, const jov_activity_rec& r) {
    const tbs_dbid_t activity = oid_to_dbid(l, &r.activity);
    // The list first, then the record's own fields.
    if (r.n != 0) {
        auto* entries = load_cset_entries_for_call<qib_jov_activity_cset_t>(l, r.entries, r.n);
        LOAD_CHECK(l, db_jov_activity_set_changeset(l->h, activity, r.n, entries));
    }
    qib_jov_activity_info_t info{};
    info.name = const_cast<char*>(r.name);
    info.dbid1 = oid_to_dbid(l, &r.stream);
    info.value = r.cset_count;
    info.dbid2 = oid_to_dbid(l, &r.further);
    LOAD_CHECK(l, db_jov_activity_set_info(l->h, activity, &info));
    load_note_detail(l, activity, DK_JOV_ACTIVITY);
}

DB_REGISTER_LOADER(DK_JOV_ACTIVITY, jov_activity_rec, read_jov_activity, apply_jov_activity);

// ---- Kind 72: baseline; owner; owner metatype; two texts; n x (object; count) ---------------------

struct baseline_rec {
    tbs_oid_t baseline{};
    tbs_oid_t owner{};
    qib_mtype_t owner_mtype = 0;
    const char* text1 = nullptr;
    const char* text2 = nullptr;
    std::uint32_t n = 0;
    tbs_oid_t* objs = nullptr;
    std::uint32_t* counts = nullptr;
};

void read_baseline(db_load_state* l, baseline_rec& r) {
    load_require_schema_80(l, DK_JOV_BASELINE);
    RD_OID(l, &r.baseline);
    RD_OID(l, &r.owner);
    r.owner_mtype = static_cast<qib_mtype_t>(RD_X(l));
    r.text1 = read_string(l, RD_LLX(l));
    r.text2 = read_string(l, RD_LLX(l));
    r.n = LOAD_COUNT(l, RD_X(l), 0);
    r.objs = load_alloc_array<tbs_oid_t>(l, r.n);
    r.counts = load_alloc_array<std::uint32_t>(l, r.n);
    for (std::uint32_t i = 0; i < r.n; ++i) {
        RD_OID(l, &r.objs[i]);
        r.counts[i] = RD_X(l);
    }
}

void apply_baseline(db_load_state* l, const baseline_rec& r) {
    const tbs_dbid_t baseline = oid_to_dbid(l, &r.baseline);
    if (r.n != 0) {
        auto* list = load_alloc_array<qib_jov_baseline_cset_list_t>(l, r.n);
        for (std::uint32_t i = 0; i < r.n; ++i) list[i] = {oid_to_dbid(l, &r.objs[i]), r.counts[i]};
        LOAD_CHECK(l, db_jov_baseline_set_changeset(l->h, baseline, r.n, list));
    }
    qib_jov_baseline_info_t info{};
    info.dbid = oid_to_dbid(l, &r.owner);
    info.mtype = r.owner_mtype;
    info.text1 = const_cast<char*>(r.text1);
    info.text2 = const_cast<char*>(r.text2);
    LOAD_CHECK(l, db_jov_baseline_set_info(l->h, baseline, &info));
    load_note_detail(l, baseline, DK_JOV_BASELINE);
}

DB_REGISTER_LOADER(DK_JOV_BASELINE, baseline_rec, read_baseline, apply_baseline);

// ---- Kind 73: timeline; owning stream; n entries ---------------------------------------------------

struct timeline_rec {
    tbs_oid_t timeline{};
    tbs_oid_t stream{};
    std::uint32_t n = 0;
    load_cset_entry* entries = nullptr;
};

void read_timeline(db_load_state* l, timeline_rec& r) {
    load_require_schema_80(l, DK_JOV_TIMELINE);
    RD_OID(l, &r.timeline);
    RD_OID(l, &r.stream);
    r.n = LOAD_COUNT(l, RD_X(l), 0);
    r.entries = load_read_cset_entries(l, r.n);
}

void apply_timeline(db_load_state* l, const timeline_rec& r) {
    const tbs_dbid_t timeline = oid_to_dbid(l, &r.timeline);
    if (r.n != 0) {
        auto* entries = load_cset_entries_for_call<qib_timeline_t>(l, r.entries, r.n);
        LOAD_CHECK(l, db_jov_timeline_set_baseline(l->h, timeline, r.n, entries));
    }
    qib_jov_timeline_info_t info{oid_to_dbid(l, &r.stream)};
    LOAD_CHECK(l, db_jov_timeline_set_info(l->h, timeline, &info));
    load_note_detail(l, timeline, DK_JOV_TIMELINE);
}

DB_REGISTER_LOADER(DK_JOV_TIMELINE, timeline_rec, read_timeline, apply_timeline);

// ---- Kind 74: stream; parent; parent metatype; name; template flag; three folders ------------------

struct stream_rec {
    tbs_oid_t stream{};
    tbs_oid_t parent{};
    qib_mtype_t parent_mtype = 0;
    const char* name = nullptr;
    std::uint32_t is_template = 0;
    // In the order the legacy read gives them: timeline, activity and
    // stream folder.
    tbs_oid_t folders[3]{};
};

void read_stream(db_load_state* l, stream_rec& r) {
    load_require_schema_80(l, DK_JOV_STREAM);
    RD_OID(l, &r.stream);
    RD_OID(l, &r.parent);
    r.parent_mtype = static_cast<qib_mtype_t>(RD_X(l));
    r.name = read_string(l, RD_LLX(l));
    r.is_template = RD_X(l);
    for (tbs_oid_t& f : r.folders) RD_OID(l, &f);
}

void apply_stream(db_load_state* l, const stream_rec& r) {
    const tbs_dbid_t stream = oid_to_dbid(l, &r.stream);
    qib_jov_stream_info_t info{};
    info.name = const_cast<char*>(r.name);
    info.dbid = oid_to_dbid(l, &r.parent);
    info.mtype = r.parent_mtype;
    info.flag = r.is_template != 0 ? 1 : 0;
    LOAD_CHECK(l, r.is_template != 0 ? db_jov_stream_template_set_info(l->h, stream, &info)
                                     : db_jov_stream_set_info(l->h, stream, &info));
    // The set takes activity, stream and timeline folder: the record's
    // second, third and first, so each comes back to its own field.
    LOAD_CHECK(l, db_jov_stream_set_legacy_info(l->h, stream, oid_to_dbid(l, &r.folders[1]),
                                                oid_to_dbid(l, &r.folders[2]),
                                                oid_to_dbid(l, &r.folders[0])));
    load_note_detail(l, stream, DK_JOV_STREAM);
}

DB_REGISTER_LOADER(DK_JOV_STREAM, stream_rec, read_stream, apply_stream);

// ---- Kind 75: project; folder; template flag -------------------------------------------------------

struct project_rec {
    tbs_oid_t project{};
    tbs_oid_t folder{};
    std::uint32_t is_template = 0;
};

void read_project(db_load_state* l, project_rec& r) {
    load_require_schema_80(l, DK_JOV_PROJECT);
    RD_OID(l, &r.project);
    RD_OID(l, &r.folder);
    r.is_template = RD_X(l);
}

void apply_project(db_load_state* l, const project_rec& r) {
    const tbs_dbid_t project = oid_to_dbid(l, &r.project);
    qib_jov_project_info_t info{};
    info.dbid = oid_to_dbid(l, &r.folder);
    info.flag1 = r.is_template != 0 ? 1 : 0;
    LOAD_CHECK(l, r.is_template != 0 ? db_jov_project_template_set_info(l->h, project, &info)
                                     : db_jov_project_set_info(l->h, project, &info));
    load_note_detail(l, project, DK_JOV_PROJECT);
}

DB_REGISTER_LOADER(DK_JOV_PROJECT, project_rec, read_project, apply_project);

// ---- Kind 76: two objects; eight uuids ---------------------------------------------------------------

struct pqib_rec {
    tbs_oid_t legacy[2]{};
    tbs_uuid_t uuids[8]{};
};

void read_pqib(db_load_state* l, pqib_rec& r) {
    load_require_schema_80(l, DK_JOV_PQIB_INFO);
    for (tbs_oid_t& o : r.legacy) RD_OID(l, &o);
    for (tbs_uuid_t& u : r.uuids) RD_UUID(l, &u);
}

void apply_pqib(db_load_state* l, const pqib_rec& r) {
    db_qib_jov_pqib_info_t info{};
    for (int i = 0; i < 2; ++i) info.legacy[i] = oid_to_dbid(l, &r.legacy[i]);
    for (int i = 0; i < 8; ++i) info.uuids[i] = r.uuids[i];
    // The set call keeps a record that exists, and loading the process
    // definitions of pass 1 has already made one with slots of its own: the
    // dumped record would be lost.  It replaces whatever stands.
    db__qib_replace_jov_pqib_info_80(l->h, &info);
}

DB_REGISTER_LOADER(DK_JOV_PQIB_INFO, pqib_rec, read_pqib, apply_pqib);

// ---- Kind 79: object; task type; task name ----------------------------------------------------------

struct task_rec {
    tbs_oid_t obj{};
    qib_task_type_t type{};
    const char* name = nullptr;
};

void read_task(db_load_state* l, task_rec& r) {
    load_require_schema_80(l, DK_TASK);
    RD_OID(l, &r.obj);
    r.type = static_cast<qib_task_type_t>(RD_X(l));
    r.name = read_string(l, RD_LLX(l));
}

void apply_task(db_load_state* l, const task_rec& r) {
    // Found or made by name; the object's other task links stay.
    qib_task_info_t task{0, r.type, const_cast<char*>(r.name)};
    LOAD_CHECK(l, db_obj_tasks_associate(l->h, oid_to_dbid(l, &r.obj), 0, 1, &task));
}

DB_REGISTER_LOADER(DK_TASK, task_rec, read_task, apply_task);

}  // namespace
