// Round trips through the load calls: a database dumped, loaded into a
// fresh database of its schema by db_load_open/more/close, dumped again;
// the two sets are equal under the comparison.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "db/db_dump.h"
#include "db/db_dump_compare.h"
#include "load_all_fixture.h"
#include "load_fixture.h"
#include "load_loaders_fixture.h"

namespace {

// Loads the set through the public calls: 0, or the failing call's result;
// the progress texts and messages into *out.
int load_through_calls(db_handle* h, const std::string& dir, int schema, std::string* out) {
    db_test::output_capture cap;
    int dumped = 0;
    std::uint32_t token = 0;
    int rc = db_load_open(h, dir.c_str(), schema, &dumped, &token);
    for (int done = 0, steps = 0; rc == 0 && !done && steps < 1000; ++steps) {
        char text[1024];
        rc = db_load_more(h, token, sizeof text, text, &done);
        if (text[0] != '\0') std::printf("%s\n", text);
    }
    if (token != 0) db_load_close(h, &token);
    *out = cap.finish();
    return rc;
}

// The generation number of a set (the first field of kind 15).
long generation(const std::string& dir) {
    const std::string p1 = db_test::slurp(dir + "/pass1_dump_file");
    const std::size_t at = p1.find("\n[ f ");
    return at == std::string::npos ? -1 : std::strtol(p1.c_str() + at + 5, nullptr, 16);
}

// A pass 1 with its generation number blanked.
std::string without_generation(std::string p1) {
    const std::size_t at = p1.find("\n[ f ");
    if (at != std::string::npos) p1.erase(at + 5, p1.find(' ', at + 5) - (at + 5));
    return p1;
}

// Dumps the database into a fresh directory.
std::unique_ptr<db_test::scratch_dir> dump_of(db_handle* h) {
    auto d = std::make_unique<db_test::scratch_dir>("rt");
    load_loaders::dump(h, d->path);
    return d;
}

// Loads the set into a fresh database of the schema and dumps that.
std::unique_ptr<db_test::scratch_dir> reload(db_test::environment& env, int schema,
                                             const std::string& dir) {
    load_loaders::target t(env, schema);
    std::string out;
    EXPECT_EQ(load_through_calls(t.q.h, dir, schema, &out), 0) << out;
    t.q.close();
    EXPECT_EQ(t.q.open(), DB_OK);
    EXPECT_EQ(t.q.check(), "");
    return dump_of(t.q.h);
}

// D1 of a source, D2 of its load, D3 of the load of D2: D1 and D2 equal
// under the comparison, each load one generation higher, and D3 the bytes
// of D2 but for its generation.
void expect_round_trip(const std::string& d1, const std::string& d2, const std::string& d3) {
    db_dump_compare_options o;
    o.ignore_dbids = true;
    o.ignore_generation = true;
    EXPECT_EQ(db_dump_compare(d1, d2, o), "");
    EXPECT_EQ(generation(d2), generation(d1) + 1);
    EXPECT_EQ(generation(d3), generation(d2) + 1);
    EXPECT_EQ(without_generation(db_test::slurp(d2 + "/pass1_dump_file")),
              without_generation(db_test::slurp(d3 + "/pass1_dump_file")));
    for (const char* f : {"pass2_dump_file", "pass3_dump_file", "string_dump_file"})
        EXPECT_EQ(db_test::slurp(d2 + "/" + f), db_test::slurp(d3 + "/" + f)) << f;
}

// The schema-54 project set of load_all::build_54 loaded into a schema-80
// target through the load calls, which is then reopened.
class LoadRoundTrip54Into80 : public ::testing::Test {
protected:
    void SetUp() override {
        db_test::qib src(env, DB_SCHEMA_54);
        f = load_loaders::build(src.h);
        r = load_all::build_54(src.h, f);
        auto d1 = dump_of(src.h);
        ASSERT_EQ(load_through_calls(t.q.h, d1->path, DB_SCHEMA_80, &out), 0) << out;
        t.q.close();
        ASSERT_EQ(t.q.open(), DB_OK);
    }
    db_test::environment env;
    load_loaders::target t{env, DB_SCHEMA_80};
    load_loaders::fixture f;
    load_all::s54 r;
    std::string out;
};

// Raises the repository's feature level to 7 (made of a project set, it
// has none), with the attribute type that records it, made with its
// creation event so that a dump finds it.
void raise_to_7(db_handle* h) {
    ASSERT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    load_all::maker make(h);
    make.next = 0x7f00;
    const tbs_dbid_t fl = make(QIB_MTYPE_ATTR_TYPE, "FeatureLevel");
    EXPECT_EQ(db_attr_type_set_info(h, fl, 1, 0), DB_OK);
    EXPECT_EQ(db_set_wk_obj(h, 70, fl), DB_OK);
    EXPECT_EQ(db_ob_raise_feature_level(h, 7), DB_OK);
    ASSERT_EQ(db_end_trans(h), DB_OK);
}

class LoadRoundTripCalls : public ::testing::TestWithParam<int> {};

TEST_P(LoadRoundTripCalls, EmptyAndSmallDatabasesComeBack) {
    db_test::environment env;
    for (bool small : {false, true}) {
        SCOPED_TRACE(small ? "small" : "empty");
        db_test::qib src(env, GetParam());
        if (small) load_loaders::build(src.h);
        auto d1 = dump_of(src.h);
        auto d2 = reload(env, GetParam(), d1->path);
        auto d3 = reload(env, GetParam(), d2->path);
        expect_round_trip(d1->path, d2->path, d3->path);
    }
}

// Every kind of a feature-level-8 qib: users, domains, role maps, process
// definitions with rules and variables, view databases, view associations,
// policies and rolemaps bound to objects, all jov records, the settings with
// an owner of no groups and of the 32 the record holds, tasks.
TEST(LoadRoundTripCalls, AFeatureLevel8QibWithEveryKindComesBack) {
    db_test::environment env;
    for (int groups : {0, 32}) {
        SCOPED_TRACE(groups);
        db_test::qib src(env, DB_SCHEMA_80);
        const load_loaders::fixture f = load_loaders::build(src.h);
        load_all::build_fl8(src.h, f, groups);
        auto d1 = dump_of(src.h);
        // The set holds each kind the loaders under test take.
        const std::string p1 = db_test::slurp(d1->file("pass1_dump_file"));
        const std::string p2 = db_test::slurp(d1->file("pass2_dump_file"));
        const std::string p3 = db_test::slurp(d1->file("pass3_dump_file"));
        ASSERT_EQ(p1.rfind("[ 1 27 50 ]\n", 0), 0u) << "format 39";
        for (const char* k : {"[ 3b ", "[ 3e ", "[ 3f ", "[ 40 ", "[ 41 ", "[ 44 ", "[ 4d "})
            EXPECT_NE(p1.find(k), std::string::npos) << "pass 1 " << k;
        for (const char* k : {"[ 37 ", "[ 3a ", "[ 42 ", "[ 43 ", "[ 46 ", "[ 47 ", "[ 48 ",
                              "[ 49 ", "[ 4a ", "[ 4b ", "[ 4c ", "[ 4f "})
            EXPECT_NE(p2.find(k), std::string::npos) << "pass 2 " << k;
        EXPECT_NE(p3.find("[ 45 "), std::string::npos);
        auto d2 = reload(env, DB_SCHEMA_80, d1->path);
        auto d3 = reload(env, DB_SCHEMA_80, d2->path);
        expect_round_trip(d1->path, d2->path, d3->path);
    }
}

// A schema-54 project repository with activity types, activities with
// timelines, a checkpoint with a change set and a work entry: the same round
// trip into schema 54.
TEST(LoadRoundTripCalls, ASchema54ProjectQibWithActivitiesComesBack) {
    db_test::environment env;
    db_test::qib src(env, DB_SCHEMA_54);
    const load_loaders::fixture f = load_loaders::build(src.h);
    load_all::build_54(src.h, f);
    auto d1 = dump_of(src.h);
    const std::string p1 = db_test::slurp(d1->file("pass1_dump_file"));
    const std::string p2 = db_test::slurp(d1->file("pass2_dump_file"));
    EXPECT_NE(p1.find("[ 38 "), std::string::npos) << "work entry";
    for (const char* k : {"[ 35 ", "[ 36 ", "[ 3d "}) EXPECT_NE(p2.find(k), std::string::npos) << k;
    auto d2 = reload(env, DB_SCHEMA_54, d1->path);
    auto d3 = reload(env, DB_SCHEMA_54, d2->path);
    expect_round_trip(d1->path, d2->path, d3->path);
}

// The same set loaded into schema 80: the activity comes back as a jov
// activity in its stream, the checkpoint as a baseline with its change set,
// the work entry as the view's activity association (the jov calls refuse
// an object of another metatype).
TEST_F(LoadRoundTrip54Into80, ASchema54ProjectQibLoadsIntoSchema80Converted) {
    EXPECT_NE(out.find("QIB is a project QIB."), std::string::npos) << out;
    db_handle* h = t.q.h;
    ASSERT_EQ(db_start_trans(h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    const tbs_dbid_t act = load_all::dbid_of(h, r.activity);
    const tbs_dbid_t stream = load_all::dbid_of(h, r.stream);
    const tbs_dbid_t cp = load_all::dbid_of(h, r.checkpoint);
    const tbs_dbid_t elem = load_all::dbid_of(h, f.elem_oid);
    qib_jov_activity_info_t ai{};
    ASSERT_EQ(db_jov_activity_get_info(h, act, &ai), DB_OK);
    EXPECT_STREQ(ai.name, "fix");
    EXPECT_EQ(ai.dbid1, stream);
    EXPECT_EQ(ai.value, 2u);
    db_jov_activity_free_info(&ai);
    std::uint32_t n = 0;
    qib_jov_baseline_cset_list_t* cs = nullptr;
    ASSERT_EQ(db_jov_baseline_get_changeset(h, cp, &n, &cs), DB_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(cs[0].dbid, elem);
    EXPECT_EQ(cs[0].value, 7u);
    EXPECT_EQ(cs[1].dbid, act);
    EXPECT_EQ(cs[1].value, 1u);
    db_jov_baseline_free_changeset(n, cs);
    qib_jov_baseline_info_t bi{};
    ASSERT_EQ(db_jov_baseline_get_info(h, cp, &bi), DB_OK);
    EXPECT_EQ(bi.dbid, load_all::dbid_of(h, r.component));
    // The schema-80 checkpoint call stores the texts the other way round.
    EXPECT_STREQ(bi.text1, "second");
    EXPECT_STREQ(bi.text2, "first");
    db_jov_baseline_free_info(&bi);
    tbs_dbid_t view = 0, assoc = 0;
    ASSERT_EQ(db_view_find(h, &r.view_uuid, &view), DB_OK);
    EXPECT_EQ(db_jov_view_get_activity(h, view, &assoc), DB_OK);
    EXPECT_EQ(assoc, act);

    // Each object is stored under its own kind (a name lookup of that kind
    // finds it), but the repository has no feature level (1), so the
    // metatype reads answer the old kinds until it is raised to 7.
    struct kind_row {
        const char* name;
        tbs_dbid_t dbid;
        qib_mtype_t stored, old;
    };
    const kind_row kinds[] = {{"fix", act, 38, 28},
                              {"integ", stream, 39, 28},
                              {"comp", load_all::dbid_of(h, r.component), 35, 28},
                              {"cp", cp, 41, 33}};
    auto expect_kinds = [&](bool raised) {
        for (const kind_row& k : kinds) {
            tbs_dbid_t found = 0;
            EXPECT_EQ(db_obj_resolve_name(h, k.stored, k.name, &found), DB_OK) << k.name;
            EXPECT_EQ(found, k.dbid) << k.name;
            qib_mtype_t m = 0;
            EXPECT_EQ(db_obj_get_mtype(h, found, &m), DB_OK);
            EXPECT_EQ(m, raised ? k.stored : k.old) << k.name;
            std::uint32_t info = 0;
            tbs_dbid_t type = 0;
            tbs_oid_t oid{};
            EXPECT_EQ(db_obj_get_info(h, found, &info, &m, &type, &oid), DB_OK);
            EXPECT_EQ(m, raised ? k.stored : k.old) << k.name;
        }
    };
    expect_kinds(false);
    db_end_trans(h);
    ASSERT_NO_FATAL_FAILURE(raise_to_7(h));
    ASSERT_EQ(db_start_trans(h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    expect_kinds(true);
    db_end_trans(h);
}

// The stream of the schema-54 set has no parent: loaded into schema 80 it
// stands in no list of a project or stream.  Such a database dumps as
// format 35 (the activity record's parent null) and, raised to feature
// level 7, as format 38 (the stream record's parent null, kind 0); each set
// loads back into a database that dumps the same set again, the stream
// still nowhere, with its name and its folders.
TEST_F(LoadRoundTrip54Into80, AStreamWithoutParentDumpsAndLoadsBackFromSchema80) {
    db_handle* h = t.q.h;
    // Gives the stream a name in its own record, as a schema-80 stream has.
    ASSERT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    const tbs_dbid_t stream = load_all::dbid_of(h, r.stream);
    qib_activity_info_t si{};
    si.text1 = const_cast<char*>("integ");
    EXPECT_EQ(db_activity_set_info(h, stream, 0x3F70FD, &si), DB_OK);
    ASSERT_EQ(db_end_trans(h), DB_OK);
    const auto expect_stream_nowhere = [&](db_handle* in) {
        ASSERT_EQ(db_start_trans(in, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
        const tbs_dbid_t s = load_all::dbid_of(in, r.stream);
        qib_activity_info_t ai{};
        EXPECT_EQ(db_activity_get_info(in, s, 0xff70fd, &ai, nullptr, nullptr), DB_OK);
        EXPECT_EQ(ai.dbid1, 0u);
        EXPECT_STREQ(ai.text1, "integ");
        db_activity_free_info(in, &ai);
        tbs_dbid_t tl = 1, act = 0, sf = 1;
        EXPECT_EQ(db_jov_stream_get_legacy_info(in, s, &tl, &act, &sf), DB_OK);
        EXPECT_EQ(act, load_all::dbid_of(in, r.activity_folder));
        EXPECT_EQ(tl, 0u);
        EXPECT_EQ(sf, 0u);
        db_end_trans(in);
    };
    expect_stream_nowhere(h);
    for (int level : {1, 7}) {
        SCOPED_TRACE(level);
        if (level == 7) {
            ASSERT_NO_FATAL_FAILURE(raise_to_7(h));
        }
        auto d2 = dump_of(h);
        const std::string p1 = db_test::slurp(d2->file("pass1_dump_file"));
        ASSERT_EQ(p1.rfind(level == 1 ? "[ 1 23 50 ]\n" : "[ 1 26 50 ]\n", 0), 0u)
            << p1.substr(0, 40);
        std::system(("rm -rf /tmp/conv54_d2_" + std::to_string(level) + "; cp -r " + d2->path +
                     " /tmp/conv54_d2_" + std::to_string(level))
                        .c_str()); /*DEBUG*/
        auto d3 = reload(env, DB_SCHEMA_80, d2->path);
        auto d4 = reload(env, DB_SCHEMA_80, d3->path);
        expect_round_trip(d2->path, d3->path, d4->path);
        load_loaders::target back(env, DB_SCHEMA_80);
        ASSERT_EQ(load_through_calls(back.q.h, d2->path, DB_SCHEMA_80, &out), 0) << out;
        back.q.close();
        ASSERT_EQ(back.q.open(), DB_OK);
        EXPECT_EQ(back.q.check(), "");
        expect_stream_nowhere(back.q.h);
    }
}

INSTANTIATE_TEST_SUITE_P(Schemas, LoadRoundTripCalls,
                         ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54));

}  // namespace
