// A schema-53 project repository made through the public calls of the
// schema-53 build, and its dump by dbexport53: format 34, file statuses with
// numeric owners.
//
// With VELKA_DUMP53_OUT naming a directory, the test leaves the dump set
// there: the tests of the ordinary build load it (schema53_load_test.cpp).

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "db/db_process.h"
#include "load_all_fixture.h"
#include "program_run.h"

namespace {

// Two rules over the element with their actions: the rule and action
// records carry the definition's address, 4 bytes in schema 53.
void add_procdef(db_handle* h, const load_loaders::fixture& f) {
    ASSERT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    proc_test::builder b;
    b.rules({b.rule("r0", {b.pair(4, 5)}, {}, {1, 0, nullptr}, {0, 0, nullptr},
                    {b.action("a0"), b.action("a1")}),
             b.rule("r1", {b.class_pair(5, 0x20)}, {}, {1, 0, nullptr}, {0, 0, nullptr},
                    {b.action("b0")})});
    const tbs_uuid_t pd = proc_test::uuid_of(9);
    EXPECT_EQ(db_process_set_procdef(h, &pd, load_all::dbid_of(h, f.elem_oid), &b.def), DB_OK);
    EXPECT_EQ(db_process_set_procdef_ref_cnt(h, &pd, 2), DB_OK);
    EXPECT_EQ(db_end_trans(h), DB_OK);
}

// The stream of load_all::build_54 in a project under a root folder, as a
// project repository holds its streams (the legacy activity records name
// each parent), and an element owned by nobody.
void add_project(db_handle* h, const load_all::s54& r) {
    ASSERT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    load_all::maker make(h);
    make.next = 0x200;  // past the objects of build_54
    auto typed = [&](const char* name, tbs_dbid_t type) {
        const tbs_dbid_t d = make(28, name);
        EXPECT_EQ(db_obj_set_type(h, d, type), DB_OK);
        return d;
    };
    const tbs_dbid_t at_folder = make(27, "folder");
    const tbs_dbid_t at_project = make(27, "project");
    EXPECT_EQ(db_set_wk_obj(h, 55, at_folder), DB_OK);
    EXPECT_EQ(db_set_wk_obj(h, 56, at_project), DB_OK);
    const tbs_dbid_t root = typed("root", at_folder);
    const tbs_dbid_t project = typed("proj", at_project);
    qib_activity_info_t pi{};
    pi.name = const_cast<char*>("proj");
    pi.dbid1 = root;
    EXPECT_EQ(db_activity_set_info(h, project, 0x3F70FD, &pi), DB_OK);
    qib_activity_info_t si{};
    si.name = const_cast<char*>("integ");
    si.dbid1 = project;
    EXPECT_EQ(db_activity_set_info(h, load_all::dbid_of(h, r.stream), 0x3F70FD, &si), DB_OK);
    // An element owned by nobody, which the dump writes as id -2.
    tbs_fstat_db_t fs{};
    fs.kind = 1;
    fs.mode = 0600;
    fs.nlink = 2;
    fs.owner = CREDUTL_SID_NOBODY;
    fs.group = CREDUTL_SID_NOBODY;
    fs.size = 0xfffffffe;
    fs.times[2] = {0x60000010, 7};
    fs.times[3] = {0x60000011, 8};
    EXPECT_EQ(db_obj_set_fstat_db(h, make(QIB_MTYPE_FILE_ELEM, "nobody.c"), &fs), DB_OK);
    EXPECT_EQ(db_end_trans(h), DB_OK);
}

TEST(Project53, DumpedByDbexport53AsFormat34) {
    db_test::environment env;
    db_test::qib::options o;
    o.schema = DB_SCHEMA_53;
    o.identity = true;
    db_test::qib q(env, o);
    const load_loaders::fixture f = load_loaders::build(q.h);
    const load_all::s54 s = load_all::build_54(q.h, f);
    add_project(q.h, s);
    add_procdef(q.h, f);
    EXPECT_EQ(q.check(), "");
    // The rules and actions read back through their definition's address.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    const tbs_uuid_t pd = proc_test::uuid_of(9);
    tbs_dbid_t owner = 0;
    qib_procdef_rec_t* def = nullptr;
    ASSERT_EQ(db_process_get_procdef(q.h, &pd, &owner, &def), DB_OK);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(owner, load_all::dbid_of(q.h, f.elem_oid));
    ASSERT_EQ(def->n_rules, 2u);
    EXPECT_STREQ(def->rules[0].name, "r0");
    EXPECT_EQ(def->rules[0].n_actions, 2u);
    EXPECT_EQ(def->rules[1].n_actions, 1u);
    EXPECT_STREQ(def->rules[1].actions[0].name, "b0");
    db_process_free_procdef(q.h, def);
    ASSERT_EQ(db_end_trans(q.h), DB_OK);
    q.close();

    std::unique_ptr<db_test::scratch_dir> scratch;
    std::string out;
    if (const char* kept = std::getenv("VELKA_DUMP53_OUT")) {
        out = kept;
    } else {
        scratch = std::make_unique<db_test::scratch_dir>("dump53");
        out = scratch->path;
    }
    auto r =
        db_test::run_program("dbexport53", {q.dir}, out, {"TOVIN_HOSTDATA_DIR=" + env.hostdata});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
    const std::string p1 = db_test::slurp(out + "/pass1_dump_file");
    // Format 34 (0x22) of schema 53 (0x35), and no third pass.
    EXPECT_EQ(p1.rfind("[ 1 22 35 ]\n", 0), 0u) << p1.substr(0, 40);
    EXPECT_EQ(db_test::slurp(out + "/pass3_dump_file"), "");
    // The element's file status: kind, mode, links; uid 100, gid 200, the
    // size; four zero longs; the node word; three timevals.
    EXPECT_NE(p1.find(" 1 1a4 1 64 c8 23456789 0 0 0 0 0 0 0 60000003 2 60000003 3 ]\n"),
              std::string::npos)
        << p1;
    EXPECT_NE(
        p1.find(" 1 180 2 fffffffe fffffffe fffffffe 0 0 0 0 0 0 0 60000010 7 60000011 8 ]\n"),
        std::string::npos)
        << "nobody is -2";
    const std::string p2 = db_test::slurp(out + "/pass2_dump_file");
    EXPECT_NE(p1.find("[ 38 "), std::string::npos) << "work entry";
    for (const char* k : {"[ 35 ", "[ 36 ", "[ 3d "}) EXPECT_NE(p2.find(k), std::string::npos) << k;
}

}  // namespace
