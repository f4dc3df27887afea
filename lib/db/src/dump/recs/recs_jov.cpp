// The record writers of the dump for the repository settings, the jov kinds (folders, components,
// activities, baselines, timelines, streams, projects) and tasks: the kinds that
// load/loaders/load_jov.cpp reads back. Each comment gives the record's fields in order after "[
// kind".
#include "dump/recs/dump_recs.h"

#include "dump/recs/recs_common.h"

using namespace db_dump_recs;

// Kind 79 (pass 2): object; task type; task name.
void write_task(db_dump_state* d, const tbs_oid_t& obj, std::int32_t kind, const char* name) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_TASK);
    write_oid(d, &obj);
    write_int(d, kind);
    write_string(d, name);
    end_dump_rec(d);
}

// Kind 67 (pass 2): folder; parent folder.
void write_jov_folder(db_dump_state* d, const tbs_oid_t& folder,
                      const qib_jov_folder_info_t& info) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_JOV_FOLDER);
    write_oid(d, &folder);
    write_oid_for_dbid(d, info.dbid);
    end_dump_rec(d);
}

// Kind 70 (pass 2): component; n x (time; baseline).
void write_jov_component(db_dump_state* d, const tbs_oid_t& comp, int n,
                         const qib_baseline_t* list) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_JOV_COMPONENT);
    write_oid(d, &comp);
    write_int(d, n);
    for (int i = 0; i < n; ++i) {
        write_time_t(d, list[i].time);
        write_oid_for_dbid(d, list[i].dbid);
    }
    end_dump_rec(d);
}

// Kind 71 (pass 2): activity; name; second and fourth words; third word;
// n change-set entries.
void write_jov_activity(db_dump_state* d, const tbs_oid_t& act, const qib_jov_activity_info_t& info,
                        int n, const qib_cset_ent_t* cs) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_JOV_ACTIVITY);
    write_oid(d, &act);
    write_string(d, info.name);
    write_oid_for_dbid(d, info.dbid1);
    write_oid_for_dbid(d, info.dbid2);
    write_uint(d, info.value);
    write_int(d, n);
    for (int i = 0; i < n; ++i) write_cset_entry(d, cs[i].time, cs[i].kind, cs[i].dbid);
    end_dump_rec(d);
}

// Kind 72 (pass 2): baseline; owner; owner kind; two texts; n x (object;
// word).
void write_jov_baseline(db_dump_state* d, const tbs_oid_t& bl, const qib_jov_baseline_info_t& info,
                        int n, const qib_jov_baseline_cset_list_t* cs) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_JOV_BASELINE);
    write_oid(d, &bl);
    write_oid_for_dbid(d, info.dbid);
    write_int(d, info.mtype);
    write_string(d, info.text1);
    write_string(d, info.text2);
    write_int(d, n);
    for (int i = 0; i < n; ++i) {
        write_oid_for_dbid(d, cs[i].dbid);
        write_uint(d, cs[i].value);
    }
    end_dump_rec(d);
}

// Kind 73 (pass 2): timeline; owner; n timeline entries.
void write_jov_timeline(db_dump_state* d, const tbs_oid_t& tl, const qib_jov_timeline_info_t& info,
                        int n, const qib_timeline_t* entries) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_JOV_TIMELINE);
    write_oid(d, &tl);
    write_oid_for_dbid(d, info.dbid);
    write_int(d, n);
    for (int i = 0; i < n; ++i)
        write_cset_entry(d, entries[i].time, entries[i].kind, entries[i].dbid);
    end_dump_rec(d);
}

// Kind 74 (pass 2): stream; parent; parent kind; name; template flag; the
// three internal folders.
void write_jov_stream(db_dump_state* d, const tbs_oid_t& stream, const qib_jov_stream_info_t& info,
                      const tbs_dbid_t (&folders)[3]) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_JOV_STREAM);
    write_oid(d, &stream);
    write_oid_for_dbid(d, info.dbid);
    write_int(d, info.mtype);
    write_string(d, info.name);
    write_int(d, info.flag);
    for (tbs_dbid_t f : folders) write_oid_for_dbid(d, f);
    end_dump_rec(d);
}

// Kind 75 (pass 2): project; parent; first flag.
void write_jov_project(db_dump_state* d, const tbs_oid_t& proj,
                       const qib_jov_project_info_t& info) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_JOV_PROJECT);
    write_oid(d, &proj);
    write_oid_for_dbid(d, info.dbid);
    write_int(d, info.flag1);
    end_dump_rec(d);
}

// Kind 68: ACL enforcement; minimum client feature level; owner user and
// group; n; n x group; evil-twin enforcement and flag.
void write_qib_info(db_dump_state* d, std::int32_t acl, std::int32_t min_fl,
                    const credutl_sid_credentials_t& owner, const qib_evil_twin_info_t& twin) {
    char sid[CREDUTL_SID_STR_SIZE];
    start_dump_rec(d, DK_QIB_INFO);
    write_int(d, acl);
    write_int(d, min_fl);
    write_string(d, credutl_sid_to_str_raw(&owner.user_sid, sid));
    write_string(d, credutl_sid_to_str_raw(&owner.group_sid, sid));
    write_int(d, owner.count);
    for (int i = 0; i < owner.count; ++i) {
        write_string(d, credutl_sid_to_str_raw(&owner.groups[i], sid));
    }
    write_int(d, twin.enforcement);
    write_int(d, twin.flag);
    end_dump_rec(d);
}

// Kind 76 (pass 2): the two slots; the eight uuids.
void write_jov_pqib_info(db_dump_state* d, const db_qib_jov_pqib_info_t& pq) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_JOV_PQIB_INFO);
    write_oid_for_dbid(d, pq.legacy[0]);
    write_oid_for_dbid(d, pq.legacy[1]);
    for (const tbs_uuid_t& u : pq.uuids) write_uuid(d, &u);
    end_dump_rec(d);
}
