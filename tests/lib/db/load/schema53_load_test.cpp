// A schema-53 project repository, dumped by dbexport53 as format 34, loaded
// by dbingest into schema 80 and into schema 54.  The schema-53 build's test
// program makes the set (tests/lib/db/schema53/project53_test.cpp: the
// fixture of load_loaders and load_all in a schema-53 database, a project
// holding the stream, and a process definition).  Each load dumped again by
// dbexport (format 35) gives the format-34 set record by record, but for
// the header, the layout of the file status (identities as texts, the first
// time equal to the third) and the generation number, one higher; in schema
// 80 also but for the fields of activities, work entries and checkpoints
// that the jov records it keeps them in do not hold (kAccepted), and the
// jov records are read back through the jov calls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/db_jov.h"
#include "db/db_process.h"
#include "ks/credutl_sid.h"
#include "db/db_dump_compare.h"
#include "load_all_fixture.h"
#include "program_run.h"

namespace {

// The format-34 set, made in dir by the schema-53 build's test program.
void make_set53(const std::string& dir) {
    auto r = db_test::run_program("../tests/db53_project53_test",
                                  {"--gtest_filter=Project53.DumpedByDbexport53AsFormat34"}, dir,
                                  {"VELKA_DUMP53_OUT=" + dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(db_test::slurp(dir + "/pass1_dump_file").rfind("[ 1 22 35 ]\n", 0), 0u);
}

// Splits a compared record "[ k f1 f2 ... ]" into its words.
std::vector<std::string> words(const std::string& rec) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < rec.size()) {
        while (at < rec.size() && rec[at] == ' ') ++at;
        if (at >= rec.size()) break;
        std::size_t end = at;
        if (rec[at] == '"') {
            end = rec.find('"', at + 1);
            end = end == std::string::npos ? rec.size() : end + 1;
        } else {
            while (end < rec.size() && rec[end] != ' ') ++end;
        }
        out.push_back(rec.substr(at, end - at));
        at = end;
    }
    return out;
}

std::string joined(const std::vector<std::string>& w) {
    std::string s;
    for (const std::string& x : w) s += (s.empty() ? "" : " ") + x;
    return s;
}

// A UNIX identity's raw text as format 35 stores it, quoted as the
// comparison shows texts.
std::string sid_text(std::int32_t id, bool user) {
    const credutl_sid_t sid = user ? credutl_uid_to_sid(id) : credutl_gid_to_sid(id);
    char buf[CREDUTL_SID_STR_SIZE];
    return std::string("\"").append(credutl_sid_to_str_raw(&sid, buf)).append("\"");
}

// A format-34 file status record as format 35 gives it after the load:
//   34: [ 5 oid kind mode links uid gid size 0 0 0 0 node t1 t2 t3 ]
//   35: [ 5 oid kind mode links 0 owner group size node t3 t1 t2 t3 ]
// (each t a seconds, microseconds pair; the first time is the third).
std::string fstat_as_35(const std::string& rec) {
    const std::vector<std::string> w = words(rec);
    if (w.size() != 21) return "<format-34 file status of " + std::to_string(w.size()) + " words>";
    const auto id = [&](std::size_t i) {
        return static_cast<std::int32_t>(std::strtoul(w[i].c_str(), nullptr, 16));
    };
    std::vector<std::string> out(w.begin(), w.begin() + 6);  // "[", 5, oid, kind, mode, links
    out.insert(out.end(), {"0", sid_text(id(6), true), sid_text(id(7), false), w[8], w[13]});
    out.insert(out.end(), {w[16], w[17], w[14], w[15], w[16], w[17], w[18], w[19], "]"});
    return joined(out);
}

// What a load into schema 80 keeps of the records of the activity layer,
// which it stores as jov records: each field of a kind below that the jov
// records do not hold comes back as format 35 writes it for a jov object,
// as `becomes` (one word each) or, where it depends on the object's kind or
// the repository (empty `becomes`), as anything.
struct accepted_difference {
    const char* kind;  // the record's kind word
    const char* field;
    // The field's first word and number of words in the record's words.
    std::size_t (*at)(const std::vector<std::string>& w);
    std::size_t length;
    std::vector<std::string> becomes;
    const char* why;
};

// An activity record: "[", kind, oid, name, an unused oid, the process
// uuid, seven schedule words, the user count and its users, role, state,
// two texts, parent, time stamp, change-set count, flags, timeline.
std::size_t users_in(const std::vector<std::string>& w) {
    return w.size() > 13 ? std::strtoul(w[13].c_str(), nullptr, 16) : 0;
}
std::size_t after_users(const std::vector<std::string>& w, std::size_t i) {
    return 14 + users_in(w) + i;
}
template <std::size_t N>
std::size_t word(const std::vector<std::string>&) {
    return N;
}

const accepted_difference kAccepted[] = {
    {"36",
     "name",
     word<3>,
     1,
     {},
     "a stream, project or component has no activity name, a root folder reads \"Root folder\""},
    {"36", "process uuid", word<5>, 1, {}, "the repository's process uuid of the object's kind"},
    {"36",
     "schedule",
     word<6>,
     7,
     {"0", "0", "0", "0", "0", "0", "0"},
     "a jov object has no schedule"},
    {"36",
     "second text",
     [](const auto& w) { return after_users(w, 2); },
     1,
     {"0"},
     "only a stream has one, its name, which the legacy stream did not have"},
    {"36",
     "third text",
     [](const auto& w) { return after_users(w, 3); },
     1,
     {"0"},
     "a jov object has none"},
    {"36",
     "time stamp",
     [](const auto& w) { return after_users(w, 5); },
     1,
     {"0"},
     "a jov object has none"},
    {"36",
     "flags",
     [](const auto& w) { return after_users(w, 7); },
     1,
     {},
     "fixed by the object's kind"},
    {"38", "user", word<3>, 1, {}, "a view association's user is the well-known user of its kind"},
    {"3d", "configuration kind", word<5>, 1, {"0"}, "a baseline keeps none"},
};

// The users of an activity record: format 35 writes the one well-known user
// of the object's kind, whatever the activity had.
void accept_users(std::vector<std::string>& w, bool as_35) {
    if (w.size() <= 13) return;
    const std::size_t n = users_in(w);
    if (!as_35 && n != 1) return;
    w.erase(w.begin() + 13, w.begin() + static_cast<std::ptrdiff_t>(14 + n));
    w.insert(w.begin() + 13, {"1", "*"});
}

// A record of the activity layer with its accepted differences applied:
// each field that may be anything replaced by "*", and from the format-34
// set (`as_35`) each other field by what it becomes; other records
// unchanged.
std::string accepted(const std::string& rec, bool as_35) {
    std::vector<std::string> w = words(rec);
    if (w.size() < 2) return rec;
    // Positions taken before anything is rewritten, applied back to front.
    std::vector<std::pair<std::size_t, const accepted_difference*>> at;
    for (const accepted_difference& a : kAccepted)
        if (w[1] == a.kind) at.emplace_back(a.at(w), &a);
    if (at.empty()) return rec;
    std::sort(at.begin(), at.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    for (const auto& [i, a] : at) {
        if (i + a->length > w.size()) return rec + " <no " + a->field + ">";
        if (!as_35 && !a->becomes.empty()) continue;
        for (std::size_t k = 0; k < a->length; ++k)
            w[i + k] = a->becomes.empty() ? "*" : a->becomes[k];
    }
    if (w[1] == "36") accept_users(w, as_35);
    return joined(w);
}

// The records of one file of a set under the comparison, the header left
// out; with `as_35`, the file statuses of format 34 rewritten; with `jov`,
// the accepted differences of a load into schema 80 applied.
std::vector<std::string> records(const std::string& dir, const char* file, bool as_35, bool jov) {
    db_dump_compare_options o;
    o.ignore_dbids = true;
    o.ignore_generation = true;
    std::vector<std::string> out;
    for (std::string r : db_dump_compare_records(dir, file, o)) {
        if (r.rfind("[ 1 ", 0) == 0) continue;
        if (as_35 && r.rfind("[ 5 ", 0) == 0) r = fstat_as_35(r);
        out.push_back(jov ? accepted(r, as_35) : r);
    }
    return out;
}

// What a load into schema 80 made of the project records: the activity a
// jov activity in its stream, the checkpoint a baseline with its change
// set, the work entry the view's activity association.
void expect_jov_conversion(db_handle* h, const load_loaders::fixture& f, const load_all::s54& s) {
    const tbs_dbid_t act = load_all::dbid_of(h, s.activity);
    qib_jov_activity_info_t ai{};
    ASSERT_EQ(db_jov_activity_get_info(h, act, &ai), DB_OK);
    EXPECT_STREQ(ai.name, "fix");
    EXPECT_EQ(ai.dbid1, load_all::dbid_of(h, s.stream));
    db_jov_activity_free_info(&ai);
    std::uint32_t n = 0;
    qib_jov_baseline_cset_list_t* cs = nullptr;
    ASSERT_EQ(db_jov_baseline_get_changeset(h, load_all::dbid_of(h, s.checkpoint), &n, &cs), DB_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(cs[0].dbid, load_all::dbid_of(h, f.elem_oid));
    EXPECT_EQ(cs[0].value, 7u);
    EXPECT_EQ(cs[1].dbid, act);
    db_jov_baseline_free_changeset(n, cs);
    tbs_dbid_t view = 0, assoc = 0;
    ASSERT_EQ(db_view_find(h, &s.view_uuid, &view), DB_OK);
    EXPECT_EQ(db_jov_view_get_activity(h, view, &assoc), DB_OK);
    EXPECT_EQ(assoc, act);
}

// The generation number of a set (the first field of kind 15).
long generation(const std::string& dir) {
    const std::string p1 = db_test::slurp(dir + "/pass1_dump_file");
    const std::size_t at = p1.find("\n[ f ");
    return at == std::string::npos ? -1 : std::strtol(p1.c_str() + at + 5, nullptr, 16);
}

class Schema53Load : public ::testing::TestWithParam<int> {
protected:
    db_test::environment env;
};

TEST(Schema53LoadRecords, AFormat34FileStatusReadsAsFormat35) {
    // uid 100, gid 200, size, four zero longs, node 0, t1 = 0 0, t2, t3.
    const std::string r34 = "[ 5 oid 1 1a4 1 64 c8 23456789 0 0 0 0 0 0 0 60000003 2 60000003 4 ]";
    EXPECT_EQ(fstat_as_35(r34),
              "[ 5 oid 1 1a4 1 0 \"SID:2.0000006401\" \"SID:2.000000c802\" 23456789 0 "
              "60000003 2 0 0 60000003 2 60000003 4 ]");
}

TEST(Schema53LoadRecords, AnActivityReadsAsAJovObjectOfFormat35) {
    // name, unused oid, uuid, schedule, two users, role, state, two texts,
    // parent, time stamp, change-set count, flags, no timeline.
    const std::string r34 =
        "[ 36 a \"fix\" 0 u 1 60000001 60000002 2 60000003 60000004 3 2 u1 u2 0 s \"first\" "
        "\"third\" p 60000100 2 10 0 ]";
    const std::string r35 = "[ 36 a 0 0 v 0 0 0 0 0 0 0 1 w 0 s 0 0 p 0 2 12 0 ]";
    EXPECT_EQ(accepted(r34, true), "[ 36 a * 0 * 0 0 0 0 0 0 0 1 * 0 s 0 0 p 0 2 * 0 ]");
    EXPECT_EQ(accepted(r35, false), accepted(r34, true));
    // Kept fields still count: another parent or change-set count differs.
    EXPECT_NE(accepted("[ 36 a 0 0 v 0 0 0 0 0 0 0 1 w 0 s 0 0 q 0 2 12 0 ]", false),
              accepted(r34, true));
    EXPECT_NE(accepted("[ 36 a 0 0 v 0 0 0 0 0 0 0 1 w 0 s 0 0 p 0 3 12 0 ]", false),
              accepted(r34, true));
    // Checkpoint: the configuration kind becomes 0, the texts stay.
    EXPECT_EQ(accepted("[ 3d c o \"first\" 1 \"second\" 0 ]", true),
              "[ 3d c o \"first\" 0 \"second\" 0 ]");
}

TEST_P(Schema53Load, DbingestConvertsTheFormat34SetRecordByRecord) {
    const int schema = GetParam();
    db_test::scratch_dir set34("set34"), set35("set35");
    ASSERT_NO_FATAL_FAILURE(make_set53(set34.path));

    // The oids the set names: the fixture built the same way in a database
    // of this build (its build order fixes them).
    db_test::qib::options o;
    o.schema = DB_SCHEMA_54;
    o.identity = true;
    db_test::qib src(env, o);
    const load_loaders::fixture f = load_loaders::build(src.h);
    const load_all::s54 s = load_all::build_54(src.h, f);
    src.close();

    const std::string target = src.storage + "/loaded";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    auto r = db_test::run_program("dbingest", {"-schema", std::to_string(schema), target},
                                  set34.path, {"TOVIN_HOSTDATA_DIR=" + env.hostdata});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Dumped schema version is 53\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;

    db_handle* h = nullptr;
    ASSERT_EQ(db_open_db_skip_host_check("tester", target.c_str(), DB_INTENT_READ, 9, &h), DB_OK);
    ASSERT_EQ(db_start_trans(h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    // The numeric owners became UNIX identities; the first time is the third.
    tbs_fstat_db_t fs{};
    ASSERT_EQ(db_obj_get_fstat_db(h, load_all::dbid_of(h, f.elem_oid), &fs), DB_OK);
    const credutl_sid_t owner = credutl_uid_to_sid(100), group = credutl_gid_to_sid(200);
    EXPECT_EQ(credutl_sid_eq(&fs.owner, &owner), 1);
    EXPECT_EQ(credutl_sid_eq(&fs.group, &group), 1);
    EXPECT_EQ(fs.size, 0x23456789);
    EXPECT_EQ(fs.word4, 0u);
    EXPECT_EQ(fs.times[0].tv_sec, 0x60000003);
    EXPECT_EQ(fs.times[0].tv_usec, 2);
    // The process definition with its rules and actions.
    const tbs_uuid_t pd = proc_test::uuid_of(9);
    tbs_dbid_t def_owner = 0;
    qib_procdef_rec_t* def = nullptr;
    ASSERT_EQ(db_process_get_procdef(h, &pd, &def_owner, &def), DB_OK);
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(def->n_rules, 2u);
    EXPECT_EQ(def->rules[0].n_actions, 2u);
    EXPECT_STREQ(def->rules[1].actions[0].name, "b0");
    db_process_free_procdef(h, def);
    if (schema == DB_SCHEMA_80) expect_jov_conversion(h, f, s);
    db_end_trans(h);
    ASSERT_EQ(db_close_db(h), DB_OK);

    auto d = db_test::run_program("dbexport", {target}, set35.path,
                                  {"TOVIN_HOSTDATA_DIR=" + env.hostdata});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(db_test::slurp(set35.file("pass1_dump_file"))
                  .rfind(schema == DB_SCHEMA_80 ? "[ 1 23 50 ]\n" : "[ 1 23 36 ]\n", 0),
              0u);
    // Neither format has a third pass.
    EXPECT_EQ(db_test::slurp(set35.file("pass3_dump_file")), "");
    for (const char* file : {"pass1_dump_file", "pass2_dump_file"}) {
        SCOPED_TRACE(file);
        const bool jov = schema == DB_SCHEMA_80;
        const std::vector<std::string> want = records(set34.path, file, true, jov);
        const std::vector<std::string> got = records(set35.path, file, false, jov);
        EXPECT_GT(want.size(), 1u);
        EXPECT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size() && i < got.size(); ++i)
            EXPECT_EQ(got[i], want[i]) << "record " << i + 1;
    }
    EXPECT_EQ(generation(set35.path), generation(set34.path) + 1);
}

INSTANTIATE_TEST_SUITE_P(Schemas, Schema53Load, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54));

}  // namespace
