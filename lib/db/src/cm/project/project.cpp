// Jov projects: record 21 and the sets it owns (9 streams, 10 stream
// templates).
#include "cm/project/project.h"

#include <algorithm>

#include "base/frame/module.h"
#include "cm/jovtree/jovtree.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "cm/stream/stream.h"

namespace {

using S = db::schema80;
using db::jov::read_member_dbid;

// Layout of record 21 (8 bytes): the project object's dbid (unique key
// 21000), a reserved word kept 0.
using project_rec = S::jov_project::record;

constexpr long project_key = S::jov_project::dbid;
constexpr long folder_key = S::jov_folder::dbid;
constexpr long stream_key = S::jov_stream::dbid;
constexpr int streams = S::sets::project_streams;
constexpr int stream_templates = S::sets::project_stream_templates;
constexpr int folder_projects = S::sets::folder_projects;
constexpr int folder_templates = S::sets::folder_project_templates;

void detach(db::eng& e) {
    if (!e.ismember(folder_projects)) return;
    e.setmr(folder_projects);
    e.discon(folder_projects);
}

// Connects the current record (at `at`) under the folder in the set, unless
// it is a member of the set already.
void hang_under(db::eng& e, DB_ADDR at, tbs_dbid_t folder, int set) {
    e.find_dbid(folder_key, folder);
    e.setor(set);
    e.crset(at);
    if (!e.ismember(set)) e.connect(set);
}

}  // namespace

void db__jov_project_create_obj_80(db_handle* h, tbs_dbid_t project) {
    const project_rec rec{project, 0};
    db::eng(h).fillnew(S::jov_project::rec, &rec);
}

void db__jov_project_set_info_80(db_handle* h, tbs_dbid_t project,
                                 const qib_jov_project_info_t* info) {
    db::eng e(h);
    e.find_dbid(project_key, project);
    const DB_ADDR at = e.crget();
    if (info->dbid == 0) return;
    // The new folder must be there before the project leaves the old one.
    e.find_dbid(folder_key, info->dbid);
    e.crset(at);
    detach(e);
    hang_under(e, at, info->dbid, folder_projects);
}

void db__jov_project_template_set_info_80(db_handle* h, tbs_dbid_t project,
                                          const qib_jov_project_info_t* info) {
    db::eng e(h);
    e.find_dbid(project_key, project);
    hang_under(e, e.crget(), info->dbid, folder_templates);
}

void db__jov_project_get_info_80(db_handle* h, tbs_dbid_t project, qib_jov_project_info_t* info) {
    db::eng e(h);
    e.find_dbid(project_key, project);
    const DB_ADDR at = e.crget();
    e.setor(streams);
    info->flag2 = e.findfm(streams) ? 1 : 0;
    e.crset(at);
    // A template answers the folder of set 13; any other project the folder
    // of set 11, and a project under no folder fails here (not connected).
    const int set = e.ismember(folder_templates) ? folder_templates : folder_projects;
    info->flag1 = set == folder_templates ? 1 : 0;
    e.setmr(set);
    e.findco(set);
    info->dbid = db::jov::read_dbid(e, folder_key);
}

void db__jov_project_detach_from_parent_folder_80(db_handle* h, tbs_dbid_t project) {
    db::eng e(h);
    e.find_dbid(project_key, project);
    detach(e);
}

void db__jov_project_detach_from_parent_folder_54(db_handle*, tbs_dbid_t) {}

void db__jov_project_delete_obj_80(db_handle* h, tbs_dbid_t project) {
    db::eng e(h);
    e.find_dbid(project_key, project);
    e.disdel();
    db::ext::process_delete_var_all(h, project);
}

void db__jov_project_get_all_projects_80(db_handle* h, db_cursor** cursor, int batch,
                                         tbs_dbid_t* out, int* count) {
    db::jov::whole_scan(h, QIB_MTYPE_JOV_PROJECT, project_key, folder_templates, cursor, batch, out,
                        count);
}

void db__jov_project_next_objs_80(db_handle* h, qib_mtype_t, db_cursor** cursor, int batch,
                                  tbs_dbid_t* out, int* count) {
    db__jov_project_get_all_projects_80(h, cursor, batch, out, count);
}

int db__jov_project_get_child_streams_80(db_handle* h, tbs_dbid_t project, db_cursor** cursor,
                                         int batch, tbs_dbid_t* out, int* count) {
    return db::jov::member_listing(h, project_key, project, streams, stream_key, cursor, batch, out,
                                   count, read_member_dbid{stream_key});
}

int db__jov_project_get_stream_templates_80(db_handle* h, tbs_dbid_t project, db_cursor** cursor,
                                            int batch, tbs_dbid_t* out, int* count) {
    return db::jov::member_listing(h, project_key, project, stream_templates, stream_key, cursor,
                                   batch, out, count, read_member_dbid{stream_key});
}

int db__jov_project_get_child_streams_rec_80(db_handle* h, tbs_dbid_t project, db_cursor** cursor,
                                             int batch, tbs_dbid_t* out, int* count) {
    *count = 0;
    // No room for the integration stream: nothing listed, the scan stays.
    if (batch < 1) return DB_OK;
    db::eng e(h);
    e.find_dbid(project_key, project);
    e.setor(streams);
    const tbs_dbid_t integration = e.findfm(streams) ? db::jov::read_dbid(e, stream_key) : 0;
    if (*cursor != nullptr) {
        // The walk goes on below the stream it began at (kept in the
        // cursor's second word, which the stream walk leaves alone); when
        // that stream is no longer the project's first, the walk has lost
        // its root and ends as a walk whose position is gone.
        if (integration == 0 || integration != db::jov::state(*cursor).second) {
            db__cursor_close(h, cursor);
            return DB_NO_SUCH_DBID;
        }
        return db__jov_stream_get_child_streams_rec_80(h, integration, cursor, batch, out, count);
    }
    // Only the first member, the integration stream, is walked.
    if (integration == 0) return DB_OK;
    const int r =
        db__jov_stream_get_child_streams_rec_80(h, integration, cursor, batch - 1, out, count);
    if (r != DB_OK) return r;
    DB_ASSERT(*count < batch);
    std::copy_backward(out, out + *count, out + *count + 1);
    out[0] = integration;
    ++*count;
    if (*cursor != nullptr) db::jov::state(*cursor).second = integration;
    return DB_OK;
}

DB_DEFINE_REFUSED_54(void, db__jov_project_create_obj, (db_handle * h, tbs_dbid_t))
DB_DEFINE_REFUSED_54(void, db__jov_project_set_info,
                     (db_handle * h, tbs_dbid_t, const qib_jov_project_info_t*))
DB_DEFINE_REFUSED_54(void, db__jov_project_template_set_info,
                     (db_handle * h, tbs_dbid_t, const qib_jov_project_info_t*))
DB_DEFINE_REFUSED_54(void, db__jov_project_get_info,
                     (db_handle * h, tbs_dbid_t, qib_jov_project_info_t*))
DB_DEFINE_REFUSED_54(void, db__jov_project_delete_obj, (db_handle * h, tbs_dbid_t))
DB_DEFINE_REFUSED_54(void, db__jov_project_get_all_projects,
                     (db_handle * h, db_cursor**, int, tbs_dbid_t*, int*))
DB_DEFINE_REFUSED_54(void, db__jov_project_next_objs,
                     (db_handle * h, qib_mtype_t, db_cursor**, int, tbs_dbid_t*, int*))
#define DB_JOV_PROJECT_REFUSED(name)                                                               \
    DB_DEFINE_REFUSED_54(int, name,                                                                \
                         (db_handle * h, tbs_dbid_t, db_cursor**, int, tbs_dbid_t*, int*))
DB_JOV_PROJECT_REFUSED(db__jov_project_get_child_streams)
DB_JOV_PROJECT_REFUSED(db__jov_project_get_stream_templates)
DB_JOV_PROJECT_REFUSED(db__jov_project_get_child_streams_rec)
#undef DB_JOV_PROJECT_REFUSED

namespace {

DB_REGISTER_KIND(db::schema80, QIB_MTYPE_JOV_PROJECT,
                 db::kind_create<db__jov_project_create_obj_80>,
                 db::kind_delete_always<db__jov_project_delete_obj_80>,
                 db__jov_project_next_objs_80);

}  // namespace
