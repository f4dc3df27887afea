// Dumps of the change-management records: activity types, activities and
// checkpoints, and in a format-35 dump of a schema-80 database the jov
// objects written in their older forms.  The records are compared field by
// field with hand-written vectors; a string field is written "=text" (or 0
// for none) and read back from the string dump file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "activities/activity/activity.h"
#include "activities/activity/actype.h"
#include "objects/attr/attr.h"
#include "objects/attrtype/attrtype.h"
#include "cm/baseline/baseline.h"
#include "cm/component/component.h"
#include "cm/folder/folder.h"
#include "cm/project/project.h"
#include "cm/checkpoint/checkpoint.h"
#include "db/db_dump.h"
#include "db_fixture.h"
#include "dump_fixture.h"
#include "hlinks/event/event.h"
#include "objects/obj/obj.h"
#include "obj_fixture.h"
#include "activities/proc/proc.h"
#include "access/settings/settings.h"
#include "activities/role/role.h"
#include "cm/stream/stream.h"
#include "objects/wkobj/wkobj.h"

namespace {

using db_test::slurp;
using dump_test::cat;
using dump_test::dump;
using dump_test::dumped;
using dump_test::NULL_OID;
using dump_test::records;
using obj_test::oid_of;

const tbs_oid_t* oid_ptr(std::uint32_t n) {
    static tbs_oid_t oids[64];
    oids[n] = oid_of(n);
    return &oids[n];
}

template <class S>
void created(db_handle* h, tbs_dbid_t obj, std::int32_t t) {
    qib_event_info_t ev{};
    ev.kind = 1;
    ev.time = {t, 0};
    ev.user = const_cast<char*>("ann");
    ev.op = 3;
    db__event_create_event<S>(h, &ev, obj, 0);
}

struct ids {
    tbs_dbid_t qib = 0, rep = 0, actype = 0, act = 0, cp = 0;
};

// A folder under a top folder holding a project with its stream, and a
// component whose baseline names the activity type.
void build_jov(db_handle* h, const ids& r) {
    using S = db::schema80;
    auto make = [&](std::uint32_t n, qib_mtype_t m, const char* name) {
        tbs_dbid_t o = db__obj_create_obj<S>(h, oid_ptr(n), m, name, 0, r.rep, nullptr, 0);
        created<S>(h, o, 0x60000010 + static_cast<std::int32_t>(n));
        return o;
    };
    tbs_dbid_t top = make(20, 36, "top");
    tbs_dbid_t sub = make(21, 36, "sub");
    qib_jov_folder_info_t fi{top};
    db__jov_folder_set_info_80(h, sub, &fi);
    tbs_dbid_t proj = make(22, 37, "proj");
    qib_jov_project_info_t pi{};
    pi.dbid = sub;
    db__jov_project_set_info_80(h, proj, &pi);
    tbs_dbid_t stream = make(23, 39, "integ");
    qib_jov_stream_info_t si{};
    si.name = const_cast<char*>("integ");
    si.dbid = proj;
    db__jov_stream_set_info_80(h, stream, &si);
    tbs_dbid_t comp = make(24, 35, "comp");
    tbs_dbid_t bl = make(25, 41, "bl");
    qib_jov_baseline_info_t bi{};
    bi.dbid = comp;
    bi.text1 = const_cast<char*>("a");
    bi.text2 = const_cast<char*>("b");
    db__jov_baseline_set_info_80(h, bl, &bi);
    const qib_jov_baseline_cset_list_t cs[] = {{r.actype, 7}};
    db__jov_baseline_set_changeset_80(h, bl, 1, cs);
    const qib_baseline_t list[] = {{0x64000000, bl}};
    db__jov_component_set_baseline_80(h, comp, 1, list);
}

// The repository, its replica, an activity type naming the repository, a
// checkpoint whose change set names the activity type and a deleted
// object, and an activity (schema 54: a legacy activity; schema 80 at the
// lowest feature level: a jov stream).
template <class S>
ids build(db_handle* h, int feature_level) {
    ids r;
    r.qib = db__obj_create_obj<S>(h, oid_ptr(1), 1, "qib", 0, 0, nullptr, 0);
    db__obj_add_wk_obj<S>(h, 1, r.qib);
    r.rep = db__obj_create_obj<S>(h, oid_ptr(2), 24, "original", 0, 0, nullptr, 0);
    db__obj_add_wk_obj<S>(h, 21, r.rep);
    created<S>(h, r.qib, 0x60000000);
    created<S>(h, r.rep, 0x60000001);
    r.actype = db__obj_create_obj<S>(h, oid_ptr(3), 27, "defect", 0, r.rep, nullptr, 0);
    db__obj_add_wk_obj<S>(h, 55, r.actype);
    created<S>(h, r.actype, 0x60000002);
    qib_actype_info_t at{};
    at.rule = 2;
    at.seq = 41;
    at.dbid = r.qib;
    at.text = const_cast<char*>("DEF%d");
    at.text2 = nullptr;
    db__activity_type_set_info<S>(h, r.actype, &at);
    if (feature_level != 0) {
        tbs_dbid_t fl =
            db__obj_create_obj<S>(h, oid_ptr(4), 15, "FeatureLevel", 0, r.rep, nullptr, 0);
        db__obj_add_wk_obj<S>(h, 70, fl);
        created<S>(h, fl, 0x60000003);
        db__attr_set_info<S>(h, fl, DB_ATTR_INT, 0);
        db_attr_value_t v{};
        v.integer = feature_level;
        db__attr_set_obj_attr<S>(h, r.qib, fl, &v);
        if constexpr (S::schema == 80) build_jov(h, r);
        return r;
    }
    tbs_dbid_t gone = db__obj_create_obj<S>(h, oid_ptr(5), 14, "gone", 0, r.rep, nullptr, 0);
    if constexpr (S::schema == 54) {
        r.cp = db__obj_create_obj<S>(h, oid_ptr(6), 33, "cp1", 0, r.rep, nullptr, 0);
        created<S>(h, r.cp, 0x60000004);
        qib_checkpoint_info_t ci{};
        ci.dbid = r.qib;
        ci.text1 = const_cast<char*>("first");
        ci.kind = 7;
        ci.text2 = const_cast<char*>("");
        db__checkpoint_set_info<S>(h, r.cp, &ci);
        r.act = db__obj_create_obj<S>(h, oid_ptr(7), 28, "act1", 0, r.rep, nullptr, 0);
        created<S>(h, r.act, 0x60000005);
        qib_activity_info_t ai{};
        ai.name = const_cast<char*>("fix-it");
        ai.uuid = oid_of(40);
        ai.sched = {1, 0x61000000, 0x61000001, 2, 0x61000002, 0x61000003, 5};
        ai.text1 = const_cast<char*>("t1");
        db__activity_set_info<S>(h, r.act,
                                 DB_ACT_NAME | DB_ACT_SCHEDULE | DB_ACT_AUX_TEXT_1 |
                                     DB_ACT_PROC_UUID | DB_ACT_FLAGS,
                                 &ai);
        db__activity_set_dtsm<S>(h, r.act, 0x63000000);
        const qib_timeline_t tl[] = {{0x62000000, 3, r.actype}, {0x62000001, 1, 0}};
        db__activity_set_timeline<S>(h, r.act, 2, tl);
    } else {
        r.cp = db__obj_create_obj<S>(h, oid_ptr(6), 41, "bl1", 0, r.rep, nullptr, 0);
        created<S>(h, r.cp, 0x60000004);
        tbs_dbid_t comp = db__obj_create_obj<S>(h, oid_ptr(8), 35, "comp", 0, r.rep, nullptr, 0);
        qib_checkpoint_info_t ci{};
        ci.dbid = comp;
        ci.text1 = const_cast<char*>("first");
        ci.kind = 7;
        ci.text2 = const_cast<char*>("");
        db__checkpoint_set_info<S>(h, r.cp, &ci);
        tbs_dbid_t proj = db__obj_create_obj<S>(h, oid_ptr(9), 37, "proj", 0, r.rep, nullptr, 0);
        r.act = db__obj_create_obj<S>(h, oid_ptr(7), 39, "stream1", 0, r.rep, nullptr, 0);
        created<S>(h, r.act, 0x60000005);
        qib_jov_stream_info_t si{};
        si.name = const_cast<char*>("integ");
        si.dbid = proj;
        db__jov_stream_set_info_80(h, r.act, &si);
    }
    const qib_checkpoint_cset_list_t cs[] = {{r.actype, 9}, {gone, 10}, {0, 11}};
    db__checkpoint_set_cset_list<S>(h, r.cp, 3, cs);
    db__obj_delete_obj<S>(h, gone);
    // Role map entries: the repository's lead role is filled by two roles,
    // the activity type's by none.
    tbs_dbid_t lead = db__obj_create_obj<S>(h, oid_ptr(10), 31, "lead", 0, r.rep, nullptr, 0);
    tbs_dbid_t dev = db__obj_create_obj<S>(h, oid_ptr(11), 31, "dev", 0, r.rep, nullptr, 0);
    tbs_dbid_t ops = db__obj_create_obj<S>(h, oid_ptr(12), 31, "ops", 0, r.rep, nullptr, 0);
    const tbs_dbid_t members[] = {dev, ops};
    db__role_set_map<S>(h, r.qib, lead, members, 2);
    db__role_set_map<S>(h, r.actype, lead, nullptr, 0);
    return r;
}

const char* const OID1 = "10000001.0.1000.8000000000000001";
const char* const OID3 = "10000003.0.1000.8000000000000003";
const char* const OID6 = "10000006.0.1000.8000000000000006";
const char* const OID7 = "10000007.0.1000.8000000000000007";

// Kind 58: object; role; the members.
const std::vector<std::string> ROLE_MAP = {
    "10000001.0.1000.8000000000000001 1000000a.0.1000.800000000000000a 2 "
    "1000000b.0.1000.800000000000000b 1000000c.0.1000.800000000000000c",
    "10000003.0.1000.8000000000000003 1000000a.0.1000.800000000000000a 0"};

}  // namespace

// Kind 53 with the repository as referenced object and no comment; at
// format 35 the activity type's well-known binding is left to the final
// walk over the well-known objects.
TEST(DumpChangeMgmt, ActivityTypeCheckpointAndActivityOfSchema54) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_54);
    ASSERT_EQ(q.update([&](auto s) { build<decltype(s)>(q.h, 0); }), 0);
    dumped d = dump(q);
    EXPECT_EQ(records(d.pass2, d.strings, 53, {2, 5}),
              std::vector<std::string>{cat({OID3, "2", "=DEF%d", "29", OID1, "0"})});
    EXPECT_EQ(records(d.pass1, d.strings, 4, {3}),
              (std::vector<std::string>{
                  cat({"2", "10000002.0.1000.8000000000000002", "18", "=original", "0"}),
                  cat({"1", OID1, "1", "=qib", "0"}), cat({"3", OID3, "1b", "=defect", "0"}),
                  cat({"5", OID6, "21", "=cp1", "0"}), cat({"6", OID7, "1c", "=act1", "0"})}));
    // Kind 61: the deleted object and the 0 of the change set are null oids.
    EXPECT_EQ(records(d.pass2, d.strings, 61, {2, 4}),
              std::vector<std::string>{cat(
                  {OID6, OID1, "=first", "7", "=", "3", OID3, "9", NULL_OID, "a", NULL_OID, "b"})});
    // Kind 54: the seven schedule words; no users, role or state; the
    // timeline names the activity type (kind 3) and an empty arrow (kind 1).
    EXPECT_EQ(records(d.pass2, d.strings, 54, {1, 14, 15}),
              std::vector<std::string>{
                  cat({OID7,       "=fix-it",  NULL_OID,   "10000028.0.1000.8000000000000028",
                       "1",        "61000000", "61000001", "2",
                       "61000002", "61000003", "5",        "0",
                       NULL_OID,   NULL_OID,   "=t1",      "0",
                       NULL_OID,   "63000000", "0",        "0",
                       "2",        "62000000", "3",        OID3,
                       "62000001", "1",        NULL_OID})});
    EXPECT_EQ(records(d.pass2, d.strings, 58, {}), ROLE_MAP);
    // Formats 34 and 35 bind every well-known object in the final walk.
    EXPECT_NE(d.pass1.find("[ e 37 " + std::string(OID3) + " ]"), std::string::npos);
    EXPECT_EQ(q.check(), "");
}

// A format-35 dump of a schema-80 database writes the jov stream as an
// activity (metatype 28) and the jov baseline as a checkpoint (metatype 33).
TEST(DumpChangeMgmt, JovObjectsOfSchema80AtFormat35InTheirOlderForms) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_80);
    ASSERT_EQ(q.update([&](auto s) { build<decltype(s)>(q.h, 0); }), 0);
    dumped d = dump(q);
    EXPECT_EQ(records(d.pass1, d.strings, 4, {3}),
              (std::vector<std::string>{
                  cat({"2", "10000002.0.1000.8000000000000002", "18", "=original", "0"}),
                  cat({"1", OID1, "1", "=qib", "0"}), cat({"3", OID3, "1b", "=defect", "0"}),
                  cat({"5", OID6, "21", "=bl1", "0"}), cat({"8", OID7, "1c", "=stream1", "0"})}));
    EXPECT_EQ(records(d.pass2, d.strings, 58, {}), ROLE_MAP);
    EXPECT_EQ(records(d.pass2, d.strings, 61, {2, 4}),
              std::vector<std::string>{cat({OID6, "10000008.0.1000.8000000000000008", "=first", "0",
                                            "=", "3", OID3, "9", NULL_OID, "a", NULL_OID, "b"})});
    // The stream as the activity view reads it: its text as the first aux
    // text, its project as parent, one user slot of 0, no timeline.
    EXPECT_EQ(records(d.pass2, d.strings, 54, {1, 15, 16}),
              std::vector<std::string>{cat(
                  {OID7,     "0",      NULL_OID, NULL_OID, "0", "0",
                   "0",      "0",      "0",      "0",      "0", "1",
                   NULL_OID, NULL_OID, NULL_OID, "=integ", "0", "10000009.0.1000.8000000000000009",
                   "0",      "0",      "12",     "0"})});
    EXPECT_EQ(q.check(), "");
}

// From format 38 the activity type's well-known binding follows its
// activity type and the final walk leaves it out.
TEST(DumpChangeMgmt, ActivityTypeBindingFollowsItsTypeFromFormat38) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_80);
    ASSERT_EQ(q.update([&](auto s) { build<decltype(s)>(q.h, 8); }), 0);
    dumped d = dump(q);
    EXPECT_EQ(records(d.pass2, d.strings, 53, {2, 5}),
              std::vector<std::string>{cat({OID3, "2", "=DEF%d", "29", OID1, "0"})});
    const std::string kind14 = "[ e 37 " + std::string(OID3) + " ]\n";
    std::size_t at = d.pass1.find(kind14);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(d.pass1.find(kind14, at + 1), std::string::npos);
    // Right after the type's kind 11 (its kind 53 is in pass 2).
    std::size_t type_rec = d.pass1.rfind("[ b " + std::string(OID3) + " ", at);
    ASSERT_NE(type_rec, std::string::npos);
    EXPECT_EQ(d.pass1.find('\n', type_rec) + 1, at);
    EXPECT_EQ(q.check(), "");
}

// From format 38 the jov objects have records of their own.
TEST(DumpChangeMgmt, JovRecordsFromFormat38) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_80);
    ASSERT_EQ(q.update([&](auto s) { build<decltype(s)>(q.h, 8); }), 0);
    dumped d = dump(q);
    const std::string o20 = "10000014.0.1000.8000000000000014";
    const std::string o21 = "10000015.0.1000.8000000000000015";
    const std::string o22 = "10000016.0.1000.8000000000000016";
    const std::string o23 = "10000017.0.1000.8000000000000017";
    const std::string o24 = "10000018.0.1000.8000000000000018";
    const std::string o25 = "10000019.0.1000.8000000000000019";
    using v = std::vector<std::string>;
    EXPECT_EQ(records(d.pass2, d.strings, 67, {}), (v{o20 + " " + NULL_OID, o21 + " " + o20}));
    EXPECT_EQ(records(d.pass2, d.strings, 75, {}), (v{o22 + " " + o21 + " 0"}));
    EXPECT_EQ(records(d.pass2, d.strings, 74, {3}),
              (v{cat({o23, o22, "25", "=integ", "0", NULL_OID, NULL_OID, NULL_OID})}));
    EXPECT_EQ(records(d.pass2, d.strings, 70, {}), (v{cat({o24, "1", "64000000", o25})}));
    EXPECT_EQ(records(d.pass2, d.strings, 72, {3, 4}),
              (v{cat({o25, o24, "23", "=a", "=b", "1", OID3, "7"})}));
    EXPECT_EQ(records(d.pass2, d.strings, 54, {}), v{});
    EXPECT_EQ(records(d.pass2, d.strings, 61, {}), v{});
    EXPECT_EQ(q.check(), "");
}

// The repository info of format 38 carries the ACL enforcement 1 whatever
// the database holds; format 39 carries the stored level.
TEST(DumpChangeMgmt, RepositoryInfoAclEnforcementByFormat) {
    for (int level : {7, 8}) {
        SCOPED_TRACE(level);
        db_test::environment env;
        db_test::qib q(env, DB_SCHEMA_80);
        ASSERT_EQ(q.update([&](auto s) {
            build<decltype(s)>(q.h, level);
            db__qib_set_acl_enforcement_80(q.h, 2);
        }),
                  0);
        dumped d = dump(q);
        std::vector<std::string> info = records(d.pass1, d.strings, 68, {});
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].substr(0, 2), level == 7 ? "1 " : "2 ") << info[0];
        EXPECT_EQ(q.check(), "");
    }
}
