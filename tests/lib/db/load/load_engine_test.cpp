// The load engine's state machine over small hand-written sets: which
// states run for which formats, the pre-passes, the pseudo-transaction
// cadences and the area switch, the step ends and their texts, the stops of
// a pass that does not end right, and the public calls on a real database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/db_dump.h"
#include "db/db_obj.h"
#include "load_fixture.h"

namespace {

using load_test::dump_set;
using load_test::oid_text;
using load_test::reader;
using load_test::strings;

// Records met by the test loaders: record number, file and the area of the
// pseudo-transaction open while they were read.
struct met {
    int record;
    std::string file;
    int area;
};
std::vector<met>* met_log = nullptr;

struct skip_rec {};
void read_skip(db_load_state* l, skip_rec&) {
    if (met_log != nullptr)
        met_log->push_back({l->record_number, dump_file_name(l), l->trans_area});
    load_skip_fields(l);
}
const db_loader<skip_rec> skip_loader{read_skip, nullptr};

// Loaders that skip their records, in place of the real ones, for a test.
class skip_loaders {
public:
    skip_loaders(std::initializer_list<int> kinds, std::vector<met>* log = nullptr) {
        met_log = log;
        for (int k : kinds) {
            v_.push_back(std::make_unique<db_load_scoped_loader>(
                k, db_load_entry{&db__load_run<skip_rec>, &skip_loader}));
        }
    }
    ~skip_loaders() { met_log = nullptr; }

private:
    std::vector<std::unique_ptr<db_load_scoped_loader>> v_;
};

// Pseudo-transaction starts (+area) and ends (-area), with the records
// done of the pass at each.
struct trans_event {
    int start;
    int area;
    int records_done;
};
std::vector<trans_event>* trans_log = nullptr;
void log_trans(const db_load_state* l, int start, int area) {
    if (trans_log != nullptr) trans_log->push_back({start, area, l->records_done});
}
class trans_seam {
public:
    explicit trans_seam(std::vector<trans_event>* log) {
        trans_log = log;
        db__load_trans_seam = log_trans;
    }
    ~trans_seam() {
        db__load_trans_seam = nullptr;
        trans_log = nullptr;
    }
};

std::string repeat(const std::string& record, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += record;
    return s;
}

// One step; the state after it and the text it handed back.
struct step {
    int state;
    std::string text;
    int done;
};

// Steps the load to its end (at most `limit` steps): the states and texts.
std::vector<step> run_load(reader& r, int limit = 100) {
    std::vector<step> steps;
    for (int i = 0; i < limit; ++i) {
        char buf[1024] = "";
        int done = 0;
        if (r.run([&] { db__load_more(nullptr, r.l, sizeof buf, buf, &done); }) != 0) {
            steps.push_back({-1, buf, done});
            break;
        }
        steps.push_back({r.l->state, buf, done});
        if (done) break;
    }
    return steps;
}

std::vector<int> states_of(const std::vector<step>& steps) {
    std::vector<int> s;
    for (const step& st : steps) s.push_back(st.state);
    return s;
}

const std::string END = "[ 2 ]\n";

TEST(LoadEngineTest, StatesByFormatAndTargetSchema) {
    skip_loaders loaders({DK_OBJ, DK_OBJ_ROLEMAP});
    const std::string obj = "[ 4 1 " + oid_text(1) + " 2 0 0 ]\n";
    struct format_case {
        const char* header;
        int target;
        bool pass3;
        std::vector<int> states;
        int convert;
    };
    const format_case cases[] = {
        {"[ 1 27 50 ]\n", 80, true, {5, 6, 7, 8}, 0},
        {"[ 1 26 50 ]\n", 80, false, {5, 6, 8}, 0},
        {"[ 1 23 36 ]\n", 54, false, {5, 6, 8}, 0},
        {"[ 1 22 35 ]\n", 54, false, {5, 6, 8}, 0},
        // Not a project repository: the project pre-pass alone.
        {"[ 1 23 36 ]\n", 80, false, {2, 5, 6, 8}, 1},
        {"[ 1 22 35 ]\n", 80, false, {2, 5, 6, 8}, 1},
    };
    for (const format_case& c : cases) {
        SCOPED_TRACE(std::string(c.header) + " into " + std::to_string(c.target));
        dump_set set(c.header + obj + END, END, strings{},
                     c.pass3 ? std::optional<std::string>("[ 45 ]\n" + END) : std::nullopt);
        reader r(set);
        ASSERT_EQ(r.open(c.target), 0) << r.output();
        std::vector<step> steps = run_load(r);
        EXPECT_EQ(states_of(steps), c.states) << r.output();
        EXPECT_EQ(r.l->convert_metatypes, c.convert);
        EXPECT_EQ(r.l->project_qib, 0);
        EXPECT_EQ(r.l->trans_area, 0);  // ended with the load
        EXPECT_EQ(steps.back().done, 1);
        // Pass 1 ends with its event count; passes 2 and 3 count their end
        // records.
        EXPECT_EQ(steps[steps.size() - (c.pass3 ? 3 : 2)].text, "0 events loaded.");
        EXPECT_EQ(steps[steps.size() - (c.pass3 ? 2 : 1)].text, "1 pass 2 actions performed.");
        if (c.pass3) {
            EXPECT_EQ(steps.back().text, "2 pass 3 actions performed.");
        }
        if (c.convert) {
            // The project pre-pass ran; the header was read again after the rewind.
            EXPECT_TRUE(r.printed("QIB is not a project QIB.")) << r.output();
        }
    }
}

// A format-34 set of a project repository: all three pre-passes.
std::string project_pass1(int padding) {
    std::string s = "[ 1 22 35 ]\n[ 4 1 " + oid_text(1) + " 1 0 20000 ]\n";
    s += repeat("[ 4 5 " + oid_text(5) + " 2 0 0 ]\n", padding);
    s += "[ e 15 " + oid_text(1) + " ]\n[ e 46 " + oid_text(7) + " ]\n[ e 1 " + oid_text(1, 9) +
         " ]\n" + END;
    return s;
}

TEST(LoadEngineTest, ProjectRepositoryRunsThreePrePasses) {
    skip_loaders loaders({DK_OBJ, DK_WK_OBJ, DK_OBJ_TYPE});
    for (int padding : {0, 300}) {
        for (bool in_memory : {false, true}) {
            SCOPED_TRACE(std::to_string(padding) + (in_memory ? " in memory" : " in database"));
            if (in_memory) setenv("TOVIN_LOADER_OBJ_TYPE_IN_MEMORY", "", 1);
            dump_set set(project_pass1(padding), "[ 1a " + oid_text(5) + " " + oid_text(6) +
                                                     " ]\n[ 1a " + oid_text(5) + " " + oid_text(8) +
                                                     " ]\n" + END);
            reader r(set);
            ASSERT_EQ(r.open(80), 0) << r.output();
            unsetenv("TOVIN_LOADER_OBJ_TYPE_IN_MEMORY");
            EXPECT_EQ(r.l->obj_types_in_db, in_memory ? 0 : 1);
            std::vector<step> steps = run_load(r);
            EXPECT_EQ(states_of(steps), (std::vector<int>{2, 3, 4, 5, 6, 8})) << r.output();
            EXPECT_EQ(r.l->project_qib, 1);
            EXPECT_EQ(r.l->convert_metatypes, 1);
            EXPECT_TRUE(r.printed("QIB is a project QIB.")) << r.output();
            EXPECT_TRUE(r.printed("Done populating well-known object cache.")) << r.output();
            EXPECT_EQ(steps[3].text, "Object type pre-pass done.");
            // Three well-known entries; an oid met twice keeps its first index.
            ASSERT_EQ(r.l->wk_entries.size(), 3u);
            EXPECT_EQ(r.l->wk_entries[0].index, 0x15);
            EXPECT_EQ(r.l->wk_entries[1].index, 0x46);
            EXPECT_EQ(r.l->wk_entries[2].index, 1);
            EXPECT_EQ(r.l->obj_types_found, 2);
            if (in_memory) {
                ASSERT_NE(r.l->obj_type_table, nullptr);
                tbs_oid_t obj{};
                tbs_oid_t type{};
                ASSERT_TRUE(load_parse_oid_text(oid_text(5).c_str(), &obj));
                r.run([&] { lookup_obj_type(r.l, &obj, &type); });
                EXPECT_EQ(std::string(uuid_to_string(&type)), oid_text(6));  // the first kept
            }
            // The object-type pre-pass counts in the percentage: pass 2
            // twice in the total.
            EXPECT_EQ(r.l->bytes_total, r.l->pass1_size + 2 * r.l->pass2_size);
        }
    }
}

TEST(LoadEngineTest, ObjectTypesInMemoryWithoutAnyRecorded) {
    // A dump without object-type records leaves no table: every object has
    // the null type, no stop.
    setenv("TOVIN_LOADER_OBJ_TYPE_IN_MEMORY", "1", 1);
    dump_set set("[ 1 22 35 ]\n" + END, END);
    reader r(set);
    ASSERT_EQ(r.open(80), 0);
    unsetenv("TOVIN_LOADER_OBJ_TYPE_IN_MEMORY");
    tbs_oid_t obj{};
    tbs_oid_t type{};
    std::memset(&type, 0xff, sizeof type);
    ASSERT_TRUE(load_parse_oid_text(oid_text(5).c_str(), &obj));
    EXPECT_EQ(r.run([&] { lookup_obj_type(r.l, &obj, &type); }), 0) << r.output();
    EXPECT_EQ(std::string(uuid_to_string(&type)), "0.0.0.0000000000000000");
}

TEST(LoadEngineTest, WellKnownPrePassReadsTheTailOfALargePass1) {
    skip_loaders loaders({DK_OBJ, DK_WK_OBJ});
    // A kind-14 record early in a large pass 1 is beyond the windows read
    // from its end once a later one is found there.
    std::string p1 =
        "[ 1 22 35 ]\n[ 4 1 " + oid_text(1) + " 1 0 100000 ]\n[ e 33 " + oid_text(3) + " ]\n";
    p1 += repeat("[ 4 5 " + oid_text(5) + " 2 0 0 ]\n", 1000);
    p1 += "[ e 1 " + oid_text(1) + " ]\n" + END;
    ASSERT_GT(p1.size(), 9000u);
    dump_set set(p1, END);
    reader r(set);
    ASSERT_EQ(r.open(80), 0);
    std::vector<step> steps = run_load(r);
    EXPECT_EQ(states_of(steps), (std::vector<int>{2, 3, 4, 5, 6, 8})) << r.output();
    ASSERT_EQ(r.l->wk_entries.size(), 1u);
    EXPECT_EQ(r.l->wk_entries[0].index, 1);
}

TEST(LoadEngineTest, CadenceAndAreaSwitch) {
    std::vector<met> log;
    skip_loaders loaders({DK_OBJ, DK_OBJ_ATTR, DK_DO_VIEW_LINK_COUNT, DK_OBJ_ROLEMAP}, &log);
    std::vector<trans_event> trans;
    trans_seam seam(&trans);
    const std::string obj = "[ 4 1 " + oid_text(1) + " 2 0 0 ]\n";
    // Pass 1: 199 objects and the end record (the 200th record); pass 2:
    // 98 attributes, then link counts from the 99th record, 800 records in
    // all with the end; pass 3: one rolemap and the end.
    const std::string p2 = repeat("[ 21 ]\n", 98) + repeat("[ 1b ]\n", 701) + END;
    dump_set set("[ 1 27 50 ]\n" + repeat(obj, 199) + END, p2, strings{}, "[ 45 ]\n" + END);
    reader r(set);
    ASSERT_EQ(r.open(80), 0);
    std::vector<step> steps = run_load(r);
    ASSERT_EQ(states_of(steps), (std::vector<int>{5, 6, 7, 8})) << r.output();
    // Pass 1 restarts after its 200th record, the end record; pass 2 switches
    // to area 2 before its 99th record and restarts there after 400 and 800
    // records; pass 3 starts on area 1; the load's end ends the last.
    const std::vector<std::vector<int>> want = {{1, 1, 0},   {0, 1, 200}, {1, 1, 200}, {0, 1, 98},
                                                {1, 2, 98},  {0, 2, 400}, {1, 2, 400}, {0, 2, 800},
                                                {1, 2, 800}, {0, 2, 0},   {1, 1, 0},   {0, 1, 2}};
    ASSERT_EQ(trans.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(trans[i].start, want[i][0]);
        EXPECT_EQ(trans[i].area, want[i][1]);
        EXPECT_EQ(trans[i].records_done, want[i][2]);
    }
    int pass2_area1 = 0;
    for (const met& m : log) {
        if (m.file == "pass2_dump_file") {
            EXPECT_EQ(m.area, m.record < 99 ? 1 : 2) << m.record;
            pass2_area1 += m.area == 1 ? 1 : 0;
        }
        if (m.file == "pass3_dump_file") {
            EXPECT_EQ(m.area, 1);
        }
    }
    EXPECT_EQ(pass2_area1, 98);
}

TEST(LoadEngineTest, StepsEndAtTheirBoundsWithProgressTexts) {
    skip_loaders loaders({DK_OBJ, DK_EVENT, DK_OBJ_ATTR});
    const std::string obj = "[ 4 1 " + oid_text(1) + " 2 0 0 ]\n";
    // Pass 1: 5000 records before the first event end a step; then only
    // events do, every 3000; pass 2: every 5000 records.
    std::string p1 = "[ 1 26 50 ]\n" + repeat(obj, 5000) + repeat("[ 50 ]\n", 3000) +
                     repeat(obj, 6000) + "[ 50 ]\n" + END;
    dump_set set(p1, repeat("[ 21 ]\n", 5000) + END);
    reader r(set);
    ASSERT_EQ(r.open(80), 0);
    std::vector<step> steps = run_load(r);
    ASSERT_EQ(states_of(steps), (std::vector<int>{5, 5, 5, 6, 6, 8})) << r.output();
    EXPECT_EQ(steps[1].text.rfind("5000 pass 1 actions performed... (", 0), 0u) << steps[1].text;
    EXPECT_NE(steps[1].text.find("% complete)"), std::string::npos);
    EXPECT_EQ(steps[2].text.rfind("3000 events loaded (thru ", 0), 0u) << steps[2].text;
    EXPECT_EQ(steps[3].text, "3001 events loaded.");
    EXPECT_EQ(steps[4].text.rfind("5000 pass 2 actions performed... (", 0), 0u) << steps[4].text;
    EXPECT_EQ(steps[5].text, "5001 pass 2 actions performed.");
}

TEST(LoadEngineTest, PassesThatDoNotEndRight) {
    skip_loaders loaders({DK_OBJ, DK_OBJ_ATTR});
    db_load_scoped_loader no_procdef(DK_PROCDEF, db_load_entry{});
    const std::string hdr = "[ 1 26 50 ]\n";
    struct bad_case {
        std::string pass1;
        std::string pass2;
        const char* message;
    };
    const bad_case cases[] = {
        {hdr + END + "[ 4 1 " + oid_text(1) + " 2 0 0 ]\n", END,
         "Garbage at end of \"pass1_dump_file\" starting at dump record #3"},
        {hdr + END + END, END, "Garbage at end of \"pass1_dump_file\" starting at dump record #3"},
        {hdr + END, "", "Unexpected end-of-file in \"pass2_dump_file\""},
        {hdr, END, "Unexpected end-of-file in \"pass1_dump_file\""},
        {hdr + "[ 3e ]\n" + END, END,
         "Dump record #2 in \"pass1_dump_file\" is of an unexpected kind (62)"},
        // A kind of another pass, even with a loader.
        {hdr + "[ 21 ]\n" + END, END,
         "Dump record #2 in \"pass1_dump_file\" is of an unexpected kind (33)"},
        {hdr + END, "[ 4 1 " + oid_text(1) + " 2 0 0 ]\n" + END,
         "Dump record #1 in \"pass2_dump_file\" is of an unexpected kind (4)"},
        {hdr + "[ 1 26 50 ]\n" + END, END,
         "Dump record #2 in \"pass1_dump_file\" is of an unexpected kind (1)"},
        {hdr + "[ 4 1 " + oid_text(1) + " 2 0 0\n" + END, END,
         "Cannot read/decode dump record #2 in \"pass1_dump_file\""},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.message);
        dump_set set(c.pass1, c.pass2);
        reader r(set);
        ASSERT_EQ(r.open(80), 0) << r.output();
        std::vector<step> steps = run_load(r);
        EXPECT_EQ(steps.back().state, -1) << r.output();
        EXPECT_TRUE(r.printed(c.message)) << r.output();
    }
}

TEST(LoadEngineTest, BufferLengthsAndStepsAfterTheEnd) {
    dump_set set("[ 1 26 50 ]\n" + END, END);
    reader r(set);
    ASSERT_EQ(r.open(80), 0);
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    int done = 0;
    ASSERT_EQ(r.run([&] { db__load_more(nullptr, r.l, 0, buf, &done); }), 0);  // state 1
    ASSERT_EQ(r.run([&] { db__load_more(nullptr, r.l, 0, buf, &done); }), 0);  // pass 1
    EXPECT_EQ(buf[0], 'x');  // length 0: nothing written
    ASSERT_EQ(r.run([&] { db__load_more(nullptr, r.l, 1, buf, &done); }), 0);  // pass 2
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    EXPECT_EQ(done, 1);
    ASSERT_EQ(r.run([&] { db__load_more(nullptr, r.l, 5, buf, &done); }), 0);
    EXPECT_EQ(done, 1);
    EXPECT_STREQ(buf, "");
    // A text cut to the length less one.
    dump_set set2("[ 1 26 50 ]\n" + END, END);
    reader r2(set2);
    ASSERT_EQ(r2.open(80), 0);
    ASSERT_EQ(r2.run([&] { db__load_more(nullptr, r2.l, 5, buf, &done); }), 0);
    ASSERT_EQ(r2.run([&] { db__load_more(nullptr, r2.l, 5, buf, &done); }), 0);
    EXPECT_STREQ(buf, "0 ev");
}

// ---- On a database ----------------------------------------------------------------------------

struct fail_rec {};
void read_nothing(db_load_state*, fail_rec&) {}
void apply_missing_dbid(db_load_state* l, const fail_rec&) {
    tbs_oid_t oid{};
    LOAD_CHECK(l, db_obj_get_oid(l->h, 0x7ffffff0, &oid));
}
const db_loader<fail_rec> fail_loader{read_nothing, apply_missing_dbid};

TEST(LoadEngineTest, PublicCallsOnADatabase) {
    db_test::environment env;
    for (int schema : {DB_SCHEMA_80, DB_SCHEMA_54}) {
        SCOPED_TRACE(schema);
        db_test::qib q(env, schema);
        ASSERT_EQ(load_test::reopen_for_load(q), 0);
        dump_set set(std::string(schema == DB_SCHEMA_80 ? "[ 1 26 50 ]\n" : "[ 1 22 36 ]\n") + END,
                     END);
        int dumped = 0;
        std::uint32_t token = 0;
        ASSERT_EQ(db_load_open(q.h, set.dir.path.c_str(), schema, &dumped, &token), 0);
        EXPECT_EQ(dumped, schema == DB_SCHEMA_80 ? 80 : 54);
        EXPECT_NE(token, 0u);
        char buf[256];
        int done = 0;
        ASSERT_EQ(db_load_more(q.h, token, sizeof buf, buf, &done), 0);
        // Between the steps the handle shows an update transaction on area 1.
        EXPECT_EQ(q.h->trans_kind, DB_TK_UPDATE);
        EXPECT_EQ(q.h->trans_area, 1);
        EXPECT_EQ(q.h->lock_mode, 'i');
        while (!done) ASSERT_EQ(db_load_more(q.h, token, sizeof buf, buf, &done), 0);
        EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
        EXPECT_EQ(q.h->trans_area, 0);
        ASSERT_EQ(db_load_close(q.h, &token), 0);
        EXPECT_EQ(token, 0u);
        EXPECT_EQ(db_load_close(q.h, &token), 1);
        std::uint32_t unknown = 12345;
        EXPECT_EQ(db_load_close(q.h, &unknown), 1);
        EXPECT_EQ(q.check(), "");
    }
}

TEST(LoadEngineTest, AFailingCallInsideALoaderAnswersOne) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_80);
    ASSERT_EQ(load_test::reopen_for_load(q), 0);
    db_load_scoped_loader fail(DK_OBJ, db_load_entry{&db__load_run<fail_rec>, &fail_loader});
    dump_set set("[ 1 26 50 ]\n[ 4 ]\n" + END, END);
    int dumped = 0;
    std::uint32_t token = 0;
    ASSERT_EQ(db_load_open(q.h, set.dir.path.c_str(), 80, &dumped, &token), 0);
    char buf[256];
    int done = 0;
    ASSERT_EQ(db_load_more(q.h, token, sizeof buf, buf, &done), 0);
    db_test::output_capture cap;
    // The nested call answers 8 for its missing input dbid; the load's step
    // answers 1 with messages 33 and 34.
    EXPECT_EQ(db_load_more(q.h, token, sizeof buf, buf, &done), 1);
    std::string out = cap.finish();
    EXPECT_NE(out.find("Unexpected error from database library (8) in \"db__load\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Error while processing dump record #2 in \"pass1_dump_file\""),
              std::string::npos)
        << out;
    // Closing after the failure ends the pseudo-transaction.
    ASSERT_EQ(db_load_close(q.h, &token), 0);
    EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
    EXPECT_EQ(q.check(), "");
}

TEST(LoadEngineTest, SchemaOfADumpDirectory) {
    struct probe_case {
        std::optional<std::string> pass1;
        int schema;
    };
    const probe_case cases[] = {
        {"[ 1 27 50 ]\n", 80}, {"[ 1 22 35 ]\n", 53},       {"[1 23 36]\n", 54},
        {"[ 4 23 36 ]\n", 0},  {"[ 1 23 ]\n", 0},           {"", 0},
        {std::nullopt, 0},     {"[ 1 23 123456789 ]\n", 0},
    };
    for (const probe_case& c : cases) {
        SCOPED_TRACE(c.pass1 ? *c.pass1 : "no file");
        dump_set set(c.pass1, END);
        db_test::output_capture cap;
        EXPECT_EQ(db__load_get_schema_version(set.dir.path.c_str()), c.schema);
        std::string out = cap.finish();
        if (!c.pass1) {
            EXPECT_NE(out.find("Unable to open file"), std::string::npos) << out;
        }
    }
}

}  // namespace
