// Whole dumps of small fixture databases compared with golden dump sets
// under tests/lib/db/golden/dump/.  The fixtures are built with the oids
// and times the loader would give, so their dumps repeat byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "objects/attr/attr.h"
#include "objects/attrtype/attrtype.h"
#include "db/db_dump.h"
#include "db_fixture.h"
#include "dump_fixture.h"
#include "dump/run/dump.h"
#include "objects/branch/branch.h"
#include "names/cr/cr.h"
#include "names/derived/derived.h"
#include "access/domain/domain.h"
#include "hlinks/arrow/arrow.h"
#include "objects/elem/elem.h"
#include "objects/hltype/hltype.h"
#include "names/linkcount/linkcount.h"
#include "objects/pool/pool.h"
#include "objects/trigger/trigger.h"
#include "access/user/user.h"
#include "objects/label/label.h"
#include "objects/version/version.h"
#include "hlinks/event/event.h"
#include "objects/obj/obj.h"
#include "obj_fixture.h"
#include "hlinks/oplog/oplog.h"
#include "base/sys/objlock.h"
#include "cm/baseline/baseline.h"
#include "cm/component/component.h"
#include "cm/jovact/jovact.h"
#include "activities/proc/proc.h"
#include "proc_fixture.h"
#include "cm/project/project.h"
#include "activities/pvar/pvar.h"
#include "access/settings/settings.h"
#include "activities/role/role.h"
#include "security_fixture.h"
#include "cm/stream/stream.h"
#include "objects/task/task.h"
#include "cm/timeline/timeline.h"
#include "activities/view/view.h"
#include "objects/wkobj/wkobj.h"

namespace {

using db_test::slurp;
using obj_test::oid_of;

const tbs_oid_t* oid_ptr(std::uint32_t n) {
    static tbs_oid_t oids[64];
    oids[n] = oid_of(n);
    return &oids[n];
}

// One creation event at a fixed time.
template <class S>
tbs_dbid_t created(db_handle* h, tbs_dbid_t obj, std::int32_t t, const char* comment) {
    qib_event_info_t ev{};
    ev.kind = 1;
    ev.time = {t, 250};
    ev.user = const_cast<char*>("ann");
    ev.group = const_cast<char*>("dev");
    ev.fullname = const_cast<char*>("Ann Dev");
    ev.host = const_cast<char*>("hosta");
    ev.comment = const_cast<char*>(comment);
    ev.op = 3;
    return db__event_create_event<S>(h, &ev, obj, 0);
}

// The fixture: the repository object, its own replica, an element with a
// lock; schema 80 optionally at a feature level.
template <class S>
void build(db_handle* h, int feature_level) {
    SCOPED_TRACE("fixture");
    tbs_dbid_t qib = db__obj_create_obj<S>(h, oid_ptr(1), 1, "qib", 0, 0, nullptr, 0);
    db__obj_add_wk_obj<S>(h, 1, qib);
    tbs_dbid_t rep = db__obj_create_obj<S>(h, oid_ptr(2), 24, "original", 0, 0, nullptr, 0);
    db__obj_add_wk_obj<S>(h, 21, rep);
    created<S>(h, qib, 0x60000000, "made");
    created<S>(h, rep, 0x60000001, nullptr);
    tbs_fstat_db_t fs{};
    fs.kind = 1;
    fs.mode = 0644;
    fs.nlink = 1;
    fs.size = 0x123456789LL;
    fs.times[0] = {0x60000002, 1};
    fs.times[2] = {0x60000003, 2};
    fs.times[3] = {0x60000003, 3};
    fs.owner = credutl_uid_to_sid(100);
    fs.group = credutl_gid_to_sid(200);
    tbs_dbid_t elem = db__obj_create_obj<S>(h, oid_ptr(3), 5, "file.c", 0, rep, &fs, 0x00600001u);
    created<S>(h, elem, 0x60000004, "element");
    // A version tree: a branch type, the main branch of the element, two
    // versions, three labels on the second.
    tbs_dbid_t bt = db__obj_create_obj<S>(h, oid_ptr(5), 13, "main", 0, rep, nullptr, 0);
    created<S>(h, bt, 0x60000010, nullptr);
    tbs_dbid_t br = db__obj_create_obj<S>(h, oid_ptr(6), 11, nullptr, bt, rep, nullptr, 0);
    db__bra_sprout_bra<S>(h, br, elem, 0);
    created<S>(h, br, 0x60000011, nullptr);
    tbs_dbid_t v0 = db__obj_create_obj<S>(h, oid_ptr(7), 8, nullptr, 0, rep, nullptr, 0);
    const tbs_timeval_t t0{0x60000012, 5};
    db__ver_append_ver_to_bra<S>(h, v0, br, &t0);
    created<S>(h, v0, 0x60000012, nullptr);
    tbs_dbid_t v1 = db__obj_create_obj<S>(h, oid_ptr(8), 8, nullptr, 0, rep, nullptr, 0);
    const tbs_timeval_t t1{0x60000013, 6};
    db__ver_append_ver_to_bra<S>(h, v1, br, &t1);
    created<S>(h, v1, 0x60000013, nullptr);
    const char* label_names[] = {"L1", "L2", "L3"};
    for (std::uint32_t i = 0; i < 3; ++i) {
        tbs_dbid_t lt =
            db__obj_create_obj<S>(h, oid_ptr(9 + i), 14, label_names[i], 0, rep, nullptr, 0);
        created<S>(h, lt, 0x60000014 + static_cast<std::int32_t>(i), nullptr);
        db__label_apply_label<S>(h, lt, v1);
    }
    // Derived objects: two share configuration record B, which refers to
    // A; the third has A.  B's objects come first, so A is dumped on the
    // way to B and only once.
    tbs_dbid_t dir = db__obj_create_obj<S>(h, oid_ptr(12), 2, "src", 0, rep, nullptr, 0);
    tbs_dbid_t dir_event = created<S>(h, dir, 0x60000020, nullptr);
    tbs_dbid_t dob1 = db__obj_create_obj<S>(h, oid_ptr(13), 9, "b.o", 0, rep, nullptr, 0x00400002u);
    tbs_dbid_t dob2 = db__obj_create_obj<S>(h, oid_ptr(14), 9, "b2.o", 0, rep, nullptr, 0);
    tbs_dbid_t doa = db__obj_create_obj<S>(h, oid_ptr(15), 9, "a.o", 0, rep, nullptr, 0);
    created<S>(h, dob1, 0x60000021, nullptr);
    tbs_cr_compressed_t data_a{1, 3,
                               const_cast<char*>("\xfe\x00"
                                                 "A")};
    tbs_cr_compressed_t data_b{2, 1, const_cast<char*>("\xff")};
    tbs_dbid_t cra = 0, crb = 0;
    ASSERT_EQ(db__cr_create_cr<S>(h, 0, 0x60000022, &data_a, 1, oid_ptr(15), 0, nullptr, 0x11, 0x22,
                                  0, nullptr, &cra),
              0);
    const tbs_oid_t b_oids[] = {*oid_ptr(13), *oid_ptr(14)};
    tbs_cr_dep_hash_t deps[] = {{0x33, 0x44}};
    ASSERT_EQ(db__cr_create_cr<S>(h, 0, 0x60000023, &data_b, 2, b_oids, 1, &cra, 0x55, 0x66, 1,
                                  deps, &crb),
              0);
    const tbs_dbid_t dirs[] = {dir};
    const char* const na[] = {"a.o"};
    const char* const nb1[] = {"b.o"};
    const char* const nb2[] = {"b2.o"};
    db__do_set_info<S>(h, dob1, dirs, nb1, 1, 0, 0, 0, crb);
    db__do_set_info<S>(h, dob2, dirs, nb2, 1, 0, 0, 0, crb);
    db__do_set_info<S>(h, doa, dirs, na, 1, 0, 0, 0, cra);
    // A pool, a domain and a user with an image and a login entry.
    tbs_dbid_t pool = db__obj_create_obj<S>(h, oid_ptr(16), 12, "pool", 0, rep, nullptr, 0);
    db_pool_info_t pi{2, 1024, 512, 48, const_cast<char*>("alert")};
    db__pool_set_info<S>(h, pool, &pi);
    created<S>(h, pool, 0x60000030, nullptr);
    tbs_dbid_t dom = db__obj_create_obj<S>(h, oid_ptr(17), 34, "dom", 0, rep, nullptr, 0);
    db_domain_info_t di{const_cast<char*>("corp")};
    db__domain_set_info<S>(h, dom, &di);
    created<S>(h, dom, 0x60000031, nullptr);
    tbs_dbid_t user = db__obj_create_obj<S>(h, oid_ptr(18), 32, "ann", 0, rep, nullptr, 0);
    qib_local_user_data_t login{dom, const_cast<char*>("ann"), const_cast<char*>("x")};
    qib_user_info_t ui{const_cast<char*>("Ann"), const_cast<char*>(""), 1, &login};
    db__user_set_info<S>(h, user, &ui);
    db__user_set_image<S>(h, user, static_cast<qib_image_kind_t>(1), "\x00\xfe", 2);
    created<S>(h, user, 0x60000032, nullptr);
    // A trigger type with a text, a restriction to a change-management kind
    // and an action, on the element itself and on the directory's list.
    tbs_dbid_t trig = db__obj_create_obj<S>(h, oid_ptr(19), 17, "trig", 0, rep, nullptr, 0);
    char* ttexts[] = {const_cast<char*>("pre")};
    qib_trtype_restriction_t restr[] = {{39, elem}};
    qib_trtype_action_t acts[] = {{2, const_cast<char*>("run it")}};
    qib_trtype_info_t ti{};
    ti.flag1 = 1;
    ti.kind = 1;
    ti.obj_kind = 2;
    for (std::uint32_t i = 0; i < 8; ++i) ti.ops.w[i] = 0x100u + i;
    ti.n_actions = 1;
    ti.actions = acts;
    ti.n_names = 1;
    ti.names = ttexts;
    ti.n_restrictions = 1;
    ti.restrictions = restr;
    db__trigger_set_info<S>(h, trig, &ti);
    created<S>(h, trig, 0x60000040, nullptr);
    db__trigger_add_obj_trtype<S>(h, elem, trig, 1);
    db__trigger_add_obj_trtype<S>(h, dir, trig, 0);
    // An operation-log entry of the replica naming configuration record B,
    // the directory's creation event and an event deleted since (0 in the
    // dump, and no dumped dbid for it).
    tbs_dbid_t gone = created<S>(h, dir, 0x60000050, "gone");
    tbs_dbid_t kept = dir_event;
    db__event_delete_event<S>(h, gone);
    tbs_dbid_t evs[] = {kept, gone, 0};
    char payload[] = "\x01\xfe\xff";
    db_oplog_entry_t oe{};
    oe.replica = rep;
    oe.oplog_id = 7;
    oe.event_time = 0x60000051;
    oe.cr = crb;
    oe.nevents = 3;
    oe.events = evs;
    oe.payload_len = 3;
    oe.payload = payload;
    oe.entry_time = 0x60000052;
    qib_oplog_order_t order = 0;
    db__oplog_append_entry<S>(h, &oe, &order);
    // Two hyperlinks of one type from the element: to the directory, and to
    // the derived object a.o (left out, with its arrow and event, by a dump
    // for a new replica).
    tbs_dbid_t ht = db__obj_create_obj<S>(h, oid_ptr(22), 16, "refers", 0, rep, nullptr, 0);
    db__hlink_type_update_info<S>(h, ht, 1, "refers to", 2, "a comment", 3);
    created<S>(h, ht, 0x60000060, nullptr);
    const std::uint32_t ends[][2] = {{3, 12}, {3, 15}};
    for (std::uint32_t i = 0; i < 2; ++i) {
        tbs_dbid_t hl = db__obj_create_obj<S>(h, oid_ptr(23 + i), 10, nullptr, ht, rep, nullptr, 0);
        db_arrow_info_t ai{};
        ai.hltype_dbid = ht;
        ai.hlink_qib_oid = *oid_ptr(1);
        ai.hlink_oid = *oid_ptr(23 + i);
        ai.from_qib_oid = *oid_ptr(1);
        ai.from_oid = *oid_ptr(ends[i][0]);
        ai.to_qib_oid = *oid_ptr(1);
        ai.to_oid = *oid_ptr(ends[i][1]);
        db__hlink_create_arrow<S>(h, &ai);
        created<S>(h, hl, 0x60000061 + static_cast<std::int32_t>(i), nullptr);
    }
    char* names[] = {const_cast<char*>("build")};
    db_lock_info_t li{1, names};
    db__lock_set_lock<S>(h, elem, &li, 5);
    if (feature_level != 0) {
        tbs_dbid_t fl =
            db__obj_create_obj<S>(h, oid_ptr(4), 15, "FeatureLevel", 0, rep, nullptr, 0);
        db__obj_add_wk_obj<S>(h, 70, fl);
        created<S>(h, fl, 0x60000005, nullptr);
        db__attr_set_info<S>(h, fl, DB_ATTR_INT, 0);
        db_attr_value_t v{};
        v.integer = feature_level;
        db__attr_set_obj_attr<S>(h, qib, fl, &v);
    }
}

// The records a schema-80 qib at feature level 8 adds: a policy and a role
// map over it that governs the element, a process variable, a task and a
// process definition on the element, role map entries, a view database,
// the jov tree (folder, project, stream, component, baseline, activity and
// timeline) with a view associated to the stream and the activity, and the
// repository's own settings.
void build_fl8_extras(db_handle* h) {
    using S = db::schema80;
    using namespace sec_test;
    tbs_dbid_t rep = db__obj_lookup_wk_obj<S>(h, 21);
    tbs_dbid_t qib = db__obj_lookup_wk_obj<S>(h, 1);
    tbs_dbid_t elem = db__obj_oid_to_dbid<S>(h, oid_ptr(3));
    std::int32_t t = 0x60000070;
    auto make = [&](std::uint32_t n, qib_mtype_t m, const char* name) {
        tbs_dbid_t o = db__obj_create_obj<S>(h, oid_ptr(n), m, name, 0, rep, nullptr, 0);
        created<S>(h, o, t++, nullptr);
        return o;
    };
    tbs_dbid_t pol = make(26, 43, "pol");
    const policy_info p{{5, {{user(100), 0x1f}, {role("dev"), 3}}}};
    std::uint32_t regenerated = 0;
    tbs_dbid_t failed = 0;
    db__security_policy_set_info_80(h, pol, &p.info, &regenerated, &failed);
    tbs_dbid_t rm = make(27, 44, "rm");
    rolemap_acl map({{"dev", {group(200)}}});
    const qib_rolemap_info_t ri{pol, map.h};
    db__security_rolemap_set_info_80(h, rm, &ri, &regenerated);
    db__obj_assoc_rolemap_80(h, elem, rm);
    db__process_set_var<S>(h, elem, "phase", 1, 2, "beta");
    db_task_info_t task{0, 3, const_cast<char*>("T-1")};
    db__task_link_object<S>(h, elem, db__task_create_task<S>(h, &task));
    // The project-repository record, stored before a process definition
    // would make it with empty slots.
    db_qib_jov_pqib_info_t pq{};
    pq.legacy[0] = qib;
    pq.uuids[0] = *oid_ptr(39);
    db__qib_set_jov_pqib_info_80(h, &pq);
    proc_test::builder b;
    b.rules({b.rule("r0", {b.pair(4, 38)}, {proc_test::builder::op(1)}, {1, 0, nullptr},
                    {0, 0, nullptr}, {b.action("a0")})});
    const tbs_uuid_t pd = proc_test::uuid_of(9);
    db__process_set_procdef<S>(h, &pd, elem, &b.def);
    tbs_dbid_t lead = make(28, 31, "lead");
    tbs_dbid_t devs = make(29, 31, "devs");
    db__role_set_map<S>(h, qib, lead, &devs, 1);
    tbs_dbid_t vdb = make(30, 25, "vdb");
    db__view_db_set_info<S>(h, vdb, "hostv", "/vstore/a");
    tbs_dbid_t top = make(31, 36, "top");
    tbs_dbid_t proj = make(32, 37, "proj");
    qib_jov_project_info_t pi{};
    pi.dbid = top;
    db__jov_project_set_info_80(h, proj, &pi);
    tbs_dbid_t stream = make(33, 39, "integ");
    qib_jov_stream_info_t si{};
    si.name = const_cast<char*>("integ");
    si.dbid = proj;
    db__jov_stream_set_info_80(h, stream, &si);
    tbs_dbid_t comp = make(34, 35, "comp");
    tbs_dbid_t bl = make(35, 41, "bl");
    qib_jov_baseline_info_t bi{};
    bi.dbid = comp;
    bi.text1 = const_cast<char*>("a");
    bi.text2 = nullptr;
    db__jov_baseline_set_info_80(h, bl, &bi);
    const qib_jov_baseline_cset_list_t bcs[] = {{elem, 7}};
    db__jov_baseline_set_changeset_80(h, bl, 1, bcs);
    const qib_baseline_t bls[] = {{0x64000000, bl}};
    db__jov_component_set_baseline_80(h, comp, 1, bls);
    tbs_dbid_t act = make(36, 38, "act");
    qib_jov_activity_info_t ai{const_cast<char*>("fix"), stream, 4, 0};
    db__jov_activity_set_info_80(h, act, &ai);
    const qib_cset_ent_t acs[] = {{0x64000001, 3, elem}};
    db__jov_activity_set_changeset_80(h, act, acs, 1);
    tbs_dbid_t tl = make(37, 40, "tl");
    const qib_jov_timeline_info_t ti{stream};
    db__jov_timeline_set_info_80(h, tl, &ti);
    const qib_timeline_t tls[] = {{0x64000002, 3, bl}};
    db__jov_timeline_set_baseline_80(h, tl, 1, tls);
    // The users that stand behind the associations.
    db__obj_add_wk_obj<S>(h, 59, make(40, 32, "streams"));
    db__obj_add_wk_obj<S>(h, 60, make(41, 32, "activities"));
    tbs_dbid_t view = db__view_create_view<S>(h, oid_ptr(38), "hostw", "/w/store");
    db__jov_view_set_stream<S>(h, view, stream);
    db__jov_view_set_activity<S>(h, view, act);
    db__qib_set_acl_enforcement_80(h, 2);
    db__qib_set_min_client_fl_80(h, 3);
    credutl_sid_credentials_t owner{};
    owner.user_sid = usid(100);
    owner.group_sid = gsid(200);
    owner.count = 1;
    owner.groups[0] = gsid(300);
    db__qib_set_qib_owner_80(h, &owner);
    const qib_evil_twin_info_t twin{1, 1};
    db__qib_evil_twin_set_info_80(h, &twin);
}

// The golden sets lie in the test folder of the library.
std::string golden_path(const std::string& name) {
    return std::string(VELKA_TEST_DATA_DIR) + "/golden/dump/" + name;
}

struct golden_case {
    const char* name;
    int schema;
    int feature_level;
    int mkreplica;
    bool extras = false;
};

class DumpGolden : public ::testing::TestWithParam<golden_case> {};

}  // namespace

TEST_P(DumpGolden, MatchesTheGoldenSet) {
    const golden_case& c = GetParam();
    db_test::environment env;
    db_test::qib q(env, c.schema);
    ASSERT_EQ(q.update([&](auto s) {
        build<decltype(s)>(q.h, c.feature_level);
        if (c.extras) build_fl8_extras(q.h);
    }),
              0);
    // Link counts in lock area 2: a.o with none left, b.o in two views.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS), 0);
    ASSERT_EQ(q.call(
                  db::call_kind::update,
                  [&](auto s) {
                      using S = decltype(s);
                      tbs_uuid_t v1 = oid_of(20), v2 = oid_of(21);
                      db__do_create_link_count<S>(q.h, oid_ptr(15));
                      db__do_create_link_count<S>(q.h, oid_ptr(13));
                      db__do_update_link_count<S>(q.h, oid_ptr(13), &v1, 1);
                      db__do_update_link_count<S>(q.h, oid_ptr(13), &v2, 1);
                      db__do_update_link_count<S>(q.h, oid_ptr(13), &v2, 1);
                  },
                  DB_AREA_DO_LINKS),
              0);
    ASSERT_EQ(db_end_trans(q.h), 0);
    db_test::scratch_dir out("dumpgold");
    dump_test::dump_into(q, out.path, c.mkreplica);
    const char* files[] = {"pass1_dump_file", "pass2_dump_file", "pass3_dump_file",
                           "string_dump_file"};
    for (const char* f : files) {
        std::string gold = std::string(c.name) + "/" + f;
        // Only format 39 has a third pass; the golden set has it exactly then.
        bool made = std::filesystem::exists(out.file(f));
        EXPECT_EQ(made, std::filesystem::exists(golden_path(gold))) << gold;
        if (!made) continue;
        std::string got = slurp(out.file(f));
        // DUMP_GOLDEN_OUT=<dir> leaves the sets there for review.
        if (const char* keep = std::getenv("DUMP_GOLDEN_OUT")) {
            std::string dir = std::string(keep) + "/" + c.name;
            std::filesystem::create_directories(dir);
            db_test::write_file(dir + "/" + f, got);
        }
        EXPECT_EQ(got, slurp(golden_path(gold))) << gold;
    }
    EXPECT_EQ(q.check(), "");
}

INSTANTIATE_TEST_SUITE_P(Sets, DumpGolden,
                         ::testing::Values(golden_case{"s80", DB_SCHEMA_80, 0, 0},
                                           golden_case{"s80fl7", DB_SCHEMA_80, 7, 0},
                                           golden_case{"s80fl8", DB_SCHEMA_80, 8, 0},
                                           golden_case{"s80fl8mkrep", DB_SCHEMA_80, 8, 1},
                                           golden_case{"s80fl8all", DB_SCHEMA_80, 8, 0, true},
                                           golden_case{"s54", DB_SCHEMA_54, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });
