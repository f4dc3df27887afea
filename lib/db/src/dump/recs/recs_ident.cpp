// The record writers of the dump for users, domains, work entries and jov view associations,
// activity types, activities, role-map entries and checkpoints: the kinds that
// load/loaders/load_ident.cpp reads back. Each comment gives the record's fields in order after "[
// kind".
#include "dump/recs/dump_recs.h"

#include "access/domain/domain.h"
#include "dump/recs/recs_common.h"

using namespace db_dump_recs;

// Kind 53 (pass 2): activity type; name-generation rule, text and
// sequence; referenced object; comment.
void write_actype(db_dump_state* d, const tbs_oid_t& at, const qib_actype_info_t& info) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_ACTYPE);
    write_oid(d, &at);
    write_int(d, static_cast<std::int32_t>(info.rule));
    write_string(d, info.text);
    write_int(d, static_cast<std::int32_t>(info.seq));
    write_oid_for_dbid(d, info.dbid);
    write_string(d, info.text2);
    end_dump_rec(d);
}

// Kind 54 (pass 2): activity; name; null oid; uuid; the seven schedule
// words; n users; role; state; two texts; parent; state-change time;
// change-set count; flags; m timeline entries.
void write_activity(db_dump_state* d, const tbs_oid_t& act, const qib_activity_info_t& info,
                    std::int32_t dtsm, std::uint32_t cset_count, int n_timeline,
                    const qib_timeline_t* timeline) {
    const tbs_oid_t none{};
    in_pass2 p2(d);
    start_dump_rec(d, DK_ACTIVITY);
    write_oid(d, &act);
    write_string(d, info.name);
    write_oid(d, &none);
    write_uuid(d, &info.uuid);
    write_uint(d, info.sched.value1);
    write_time_t(d, info.sched.time1);
    write_time_t(d, info.sched.time2);
    write_uint(d, info.sched.value2);
    write_time_t(d, info.sched.time3);
    write_time_t(d, info.sched.time4);
    write_int(d, static_cast<std::int32_t>(info.sched.priority));
    write_int(d, info.n);
    for (int i = 0; i < info.n; ++i) write_oid_for_dbid(d, info.dbids[i]);
    write_oid_for_dbid(d, info.dbid3);
    write_oid_for_dbid(d, info.dbid4);
    write_string(d, info.text1);
    write_string(d, info.text2);
    write_oid_for_dbid(d, info.dbid1);
    write_time_t(d, dtsm);
    write_uint(d, cset_count);
    write_uint(d, static_cast<std::uint32_t>(info.flags));
    write_int(d, n_timeline);
    for (int i = 0; i < n_timeline; ++i)
        write_cset_entry(d, timeline[i].time, timeline[i].kind, timeline[i].dbid);
    end_dump_rec(d);
}

// Kind 55 (pass 2): user; two texts; image kind, length and bytes; n x
// local user data (domain, two texts).
void write_user(db_dump_state* d, tbs_dbid_t user, const qib_user_info_t& info,
                std::int32_t image_kind, const char* image, std::uint32_t image_len) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_USER);
    write_oid_for_dbid(d, user);
    write_string(d, info.name);
    write_string(d, info.text);
    write_int(d, image_kind);
    write_size(d, image_len);
    write_binary_string(d, image != nullptr ? image : "", image_len);
    write_int(d, info.n);
    for (int i = 0; i < info.n; ++i) {
        write_oid_for_dbid(d, info.local[i].dbid);
        write_string(d, info.local[i].text1);
        write_string(d, info.local[i].text2);
    }
    end_dump_rec(d);
}

// Kind 56: the two objects; the view's strings.
void write_work_table_entry(db_dump_state* d, tbs_dbid_t first, tbs_dbid_t second,
                            tbs_dbid_t view) {
    start_dump_rec(d, DK_WORK_ENTRY);
    write_oid_for_dbid(d, first);
    write_oid_for_dbid(d, second);
    write_view_strings(d, view);
    end_dump_rec(d);
}

// Kind 77: the view's strings; stream; activity.
void write_jov_view_assoc(db_dump_state* d, tbs_dbid_t view, const tbs_oid_t& stream,
                          const tbs_oid_t& activity) {
    start_dump_rec(d, DK_JOV_VIEW_ASSOC);
    write_view_strings(d, view);
    write_oid(d, &stream);
    write_oid(d, &activity);
    end_dump_rec(d);
}

// Kind 58 (pass 2): the two keys; n; n x member.
void write_role_map_entry(db_dump_state* d, tbs_dbid_t first, tbs_dbid_t second,
                          const tbs_dbid_t* members, int m) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_ROLE_MAP_ENTRY);
    write_oid_for_dbid(d, first);
    write_oid_for_dbid(d, second);
    write_int(d, m);
    for (int j = 0; j < m; ++j) write_oid_for_dbid(d, members[j]);
    end_dump_rec(d);
}

// Kind 59: domain; name.
void write_domain(db_dump_state* d, tbs_dbid_t dom, const db_domain_info_t& info) {
    start_dump_rec(d, DK_DOMAIN);
    write_oid_for_dbid(d, dom);
    write_string(d, info.name);
    end_dump_rec(d);
}

// Kind 61 (pass 2): checkpoint; first word; first text; configuration kind;
// second text; n x (object, null when 0 or gone; word).
void write_checkpoint(db_dump_state* d, const tbs_oid_t& cp, const qib_checkpoint_info_t& info,
                      int n, const tbs_oid_t* objects, const qib_checkpoint_cset_list_t* list) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_CHECKPOINT);
    write_oid(d, &cp);
    write_oid_for_dbid(d, info.dbid);
    write_string(d, info.text1);
    write_int(d, info.kind);
    write_string(d, info.text2);
    write_int(d, n);
    for (int i = 0; i < n; ++i) {
        write_oid(d, &objects[i]);
        write_uint(d, list[i].value);
    }
    end_dump_rec(d);
}
