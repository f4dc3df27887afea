// Project repositories of schema 80 at feature levels 7 (dump format 38) and
// 6 (format 35) round-tripped: built through the public calls with every
// change-management kind, dumped, loaded into a new database (through the
// load calls, with the object types of the old format kept in the database
// or in memory, and through dbingest), and compared object by object
// through the public calls.  Format 35 writes the change-management objects
// as activities and checkpoints under the metatypes 28 and 33; the load
// gives each its own metatype back from its type.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "db/db_activity.h"
#include "db/db_admin.h"
#include "db/db_dump.h"
#include "db/db_ident.h"
#include "db/db_jov.h"
#include "db/db_obj.h"
#include "db/db_qib.h"
#include "db_fixture.h"
#include "db/db_dump_compare.h"
#include "load_all_fixture.h"
#include "load_fixture.h"
#include "load_loaders_fixture.h"
#include "program_run.h"

namespace {

// One object of the project and the metatype it is stored under.
struct member {
    std::string name;
    tbs_oid_t oid{};
    qib_mtype_t stored = 0;
};

struct project {
    std::vector<member> objs;
    tbs_uuid_t view_uuid = obj_test::oid_of(0x7e40);
    tbs_oid_t elem{}, tasked{};
};

// Old metatype of a stored change-management metatype, as a caller below
// feature level 7 sees it.
qib_mtype_t old_mtype(qib_mtype_t m) {
    if (m == 41) return 33;
    return (m >= 35 && m <= 40) || m == 42 ? 28 : m;
}

// A project repository at the feature level over the base fixture: activity
// types at the well-known indexes of the seven change-management kinds, the
// well-known role, state, users and folders the activity view answers with,
// folders, a project and a project template, a stream with a child stream
// and the three internal folders, a component with two baselines, a
// timeline, a jov activity with a change set, a view associated with the
// stream and the activity, a task, the project-repository record and the
// repository's own settings.  Every change-management object is created
// under the old metatype 28 (33 for baselines) and its type, as a client
// below feature level 7 creates it.
project build_project(db_handle* h, const load_loaders::fixture& f, int level) {
    project p;
    p.elem = f.elem_oid;
    EXPECT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    load_all::maker make(h);
    const tbs_dbid_t qib = load_all::dbid_of(h, f.qib_oid);
    const tbs_dbid_t elem = load_all::dbid_of(h, f.elem_oid);
    std::uint32_t flags = 0;
    qib_mtype_t m = 0;
    tbs_dbid_t type = 0;
    tbs_oid_t oid{};
    EXPECT_EQ(db_obj_get_info(h, qib, &flags, &m, &type, &oid), DB_OK);
    EXPECT_EQ(db_obj_set_info(h, qib, flags | 0x20000u), DB_OK);
    // The project-repository record with its process-instance uuids, before
    // the first change-management object makes one with empty slots.
    db_qib_jov_pqib_info_t pq{};
    for (std::uint8_t i = 0; i < 8; ++i) pq.uuids[i] = proc_test::uuid_of(0x50 + i);
    EXPECT_EQ(db_qib_set_jov_pqib_info(h, &pq), DB_OK);

    const tbs_dbid_t fl = make(QIB_MTYPE_ATTR_TYPE, "FeatureLevel");
    EXPECT_EQ(db_attr_type_set_info(h, fl, 1, 0), DB_OK);
    EXPECT_EQ(db_set_wk_obj(h, 70, fl), DB_OK);
    EXPECT_EQ(db_ob_raise_feature_level(h, level), DB_OK);

    // The activity types, one per kind, at the indexes the conversion
    // reads.
    std::map<int, tbs_dbid_t> types;
    for (const auto& [index, name] : std::vector<std::pair<int, const char*>>{{34, "activity"},
                                                                              {55, "folder"},
                                                                              {56, "project"},
                                                                              {57, "stream"},
                                                                              {61, "component"},
                                                                              {62, "timeline"},
                                                                              {63, "internal"}}) {
        const tbs_dbid_t at = make(27, name);
        qib_actype_info_t ati{static_cast<qib_namegen_rule_t>(1), const_cast<char*>("n_%d"),
                              static_cast<qib_namegen_seq_t>(index), 0, nullptr};
        EXPECT_EQ(db_actype_set_info(h, at, &ati), DB_OK);
        EXPECT_EQ(db_set_wk_obj(h, index, at), DB_OK);
        types[index] = at;
    }
    // The objects the activity view names for every kind.
    EXPECT_EQ(db_set_wk_obj(h, 43, make(31, "jov-role")), DB_OK);
    EXPECT_EQ(db_set_wk_obj(h, 48, make(QIB_MTYPE_STATE, "jov-state")), DB_OK);
    EXPECT_EQ(db_set_wk_obj(h, 59, make(32, "activity-user")), DB_OK);
    EXPECT_EQ(db_set_wk_obj(h, 60, make(32, "stream-user")), DB_OK);

    auto jov = [&](const char* name, int type_index, qib_mtype_t stored) {
        member mb;
        mb.name = name;
        mb.stored = stored;
        mb.oid = obj_test::oid_of(make.next++);
        tbs_dbid_t d = 0;
        const qib_mtype_t old = type_index == 0 ? 33 : 28;
        const tbs_dbid_t t = type_index == 0 ? 0 : types[type_index];
        EXPECT_EQ(db_obj_create(h, &mb.oid, old, name, t, make.rep, nullptr, &d), DB_OK) << name;
        qib_event_info_t ev{};
        ev.kind = 1;
        ev.time = {make.clock++, 0};
        ev.user = const_cast<char*>("ann");
        tbs_dbid_t e = 0;
        EXPECT_EQ(db_event_create(h, d, 0, &ev, &e), DB_OK);
        p.objs.push_back(mb);
        return d;
    };
    // Folders: the root, a folder under it, the home of project templates.
    const tbs_dbid_t root = jov("RootFolder", 55, 36);
    EXPECT_EQ(db_set_wk_obj(h, 33, root), DB_OK);
    const tbs_dbid_t top = jov("top", 55, 36);
    qib_jov_folder_info_t fi{root};
    EXPECT_EQ(db_jov_folder_set_info(h, top, &fi), DB_OK);
    const tbs_dbid_t home = jov("templates", 55, 36);
    EXPECT_EQ(db_jov_folder_set_info(h, home, &fi), DB_OK);
    EXPECT_EQ(db_set_wk_obj(h, 64, home), DB_OK);
    // A project in the folder and a project template.
    const tbs_dbid_t proj = jov("proj", 56, 37);
    qib_jov_project_info_t pi{top, 0, 0};
    EXPECT_EQ(db_jov_project_set_info(h, proj, &pi), DB_OK);
    const tbs_dbid_t ptmpl = jov("ptmpl", 56, 37);
    qib_jov_project_info_t pti{home, 1, 0};
    EXPECT_EQ(db_jov_project_template_set_info(h, ptmpl, &pti), DB_OK);
    // The repository's two internal folders, which the first two internal
    // folders created become, then the project's stream with its own, and
    // a child stream.
    jov("root-activity", 63, 42);
    jov("component-folder", 63, 42);
    const tbs_dbid_t integ = jov("integ", 57, 39);
    qib_jov_stream_info_t si{const_cast<char*>("integ"), proj, 37, 0};
    EXPECT_EQ(db_jov_stream_set_info(h, integ, &si), DB_OK);
    const tbs_dbid_t sf = jov("integ-streams", 63, 42);
    const tbs_dbid_t af = jov("integ-activities", 63, 42);
    const tbs_dbid_t tf = jov("integ-timelines", 63, 42);
    EXPECT_EQ(db_jov_stream_set_legacy_info(h, integ, af, sf, tf), DB_OK);
    const tbs_dbid_t dev = jov("dev", 57, 39);
    qib_jov_stream_info_t ci{const_cast<char*>("dev"), integ, 39, 0};
    EXPECT_EQ(db_jov_stream_set_info(h, dev, &ci), DB_OK);
    // A stream template of the project.
    const tbs_dbid_t stmpl = jov("stmpl", 57, 39);
    qib_jov_stream_info_t sti{const_cast<char*>("stmpl"), proj, 37, 1};
    EXPECT_EQ(db_jov_stream_template_set_info(h, stmpl, &sti), DB_OK);
    // A component with two baselines, one held by a timeline of the stream.
    const tbs_dbid_t comp = jov("comp", 61, 35);
    const tbs_dbid_t tl = jov("tl", 62, 40);
    const qib_jov_timeline_info_t ti{integ};
    EXPECT_EQ(db_jov_timeline_set_info(h, tl, &ti), DB_OK);
    const tbs_dbid_t bl = jov("bl", 0, 41);
    qib_jov_baseline_info_t bi{comp, 35, const_cast<char*>("first"), const_cast<char*>("note")};
    EXPECT_EQ(db_jov_baseline_set_info(h, bl, &bi), DB_OK);
    const qib_jov_baseline_cset_list_t bcs[] = {{elem, 7}, {comp, 2}};
    EXPECT_EQ(db_jov_baseline_set_changeset(h, bl, 2, bcs), DB_OK);
    const tbs_dbid_t bl2 = jov("bl2", 0, 41);
    qib_jov_baseline_info_t bi2{tl, 40, nullptr, const_cast<char*>("second")};
    EXPECT_EQ(db_jov_baseline_set_info(h, bl2, &bi2), DB_OK);
    const qib_baseline_t bls[] = {{0x64000000, bl}, {0x64000010, bl2}};
    EXPECT_EQ(db_jov_component_set_baseline(h, comp, 2, bls), DB_OK);
    tbs_dbid_t arrow = 0;
    EXPECT_EQ(db_hlink_find_arrow(h, &f.hlink_oid, &arrow), DB_OK);
    qib_timeline_t tls[2] = {{0x64000004, static_cast<qib_timeline_kind_t>(3), bl2},
                             {0x64000005, static_cast<qib_timeline_kind_t>(1), arrow}};
    EXPECT_EQ(db_jov_timeline_set_baseline(h, tl, 2, tls), DB_OK);
    // A jov activity of the stream with its change set.
    const tbs_dbid_t act = jov("fix", 34, 38);
    qib_jov_activity_info_t ai{const_cast<char*>("fix"), integ, 0, 0};
    EXPECT_EQ(db_jov_activity_set_info(h, act, &ai), DB_OK);
    qib_jov_activity_cset_t acs[2]{};
    acs[0] = {0x64000001, static_cast<qib_cset_ent_kind_t>(3), elem};
    acs[1] = {0x64000002, static_cast<qib_cset_ent_kind_t>(1), arrow};
    EXPECT_EQ(db_jov_activity_set_changeset(h, act, 2, acs), DB_OK);
    EXPECT_EQ(db_jov_activity_cset_set_count(h, act, 3), DB_OK);

    // A view working in the stream on the activity.
    tbs_dbid_t view = 0;
    int created = 0;
    EXPECT_EQ(db_view_create(h, &p.view_uuid, "hostw", "/w/store", &view, &created), DB_OK);
    EXPECT_EQ(db_jov_view_set_stream(h, view, integ), DB_OK);
    EXPECT_EQ(db_jov_view_set_activity(h, view, act), DB_OK);

    // A task on the element and the repository's own settings.
    p.tasked = f.elem_oid;
    qib_task_info_t task{0, 3, const_cast<char*>("T-1")};
    EXPECT_EQ(db_obj_tasks_associate(h, elem, 0, 1, &task), DB_OK);
    EXPECT_EQ(db_qib_set_acl_enforcement(h, 2), DB_OK);
    EXPECT_EQ(db_qib_set_min_client_fl(h, 4), DB_OK);
    const qib_evil_twin_info_t twin{1, 1};
    EXPECT_EQ(db_qib_evil_twin_set_info(h, &twin), DB_OK);
    EXPECT_EQ(db_end_trans(h), DB_OK);
    return p;
}

std::string oid_text(const tbs_oid_t& o) {
    const auto* b = reinterpret_cast<const unsigned char*>(&o);
    std::string s;
    char two[3];
    for (std::size_t i = 0; i < sizeof o; ++i) {
        std::snprintf(two, sizeof two, "%02x", b[i]);
        s += two;
    }
    return s;
}

// The oid text of a dbid, "0" for none.
std::string ref(db_handle* h, tbs_dbid_t d) {
    if (d == 0) return "0";
    tbs_oid_t o{};
    EXPECT_EQ(db_obj_get_oid(h, d, &o), DB_OK) << d;
    return oid_text(o);
}

std::string text(const char* s) {
    return s == nullptr ? "(null)" : '"' + std::string(s) + '"';
}

// What the public calls tell of one object, each item under its name, dbids
// given as oids.
using facts = std::map<std::string, std::string>;

facts describe(db_handle* h, const member& mb) {
    facts out;
    tbs_dbid_t d = 0;
    EXPECT_EQ(db_obj_oid_to_dbid(h, &mb.oid, &d), DB_OK) << mb.name;
    if (d == 0) return out;
    qib_mtype_t mtype = 0;
    EXPECT_EQ(db_obj_get_mtype(h, d, &mtype), DB_OK);
    out["metatype"] = std::to_string(mtype);
    // The split kind it is stored under: a name lookup of that kind finds
    // only objects stored under it.
    tbs_dbid_t found = 0;
    db_obj_resolve_name(h, mb.stored, mb.name.c_str(), &found);
    out["found as its own kind"] = found == d ? "yes" : "no";
    std::uint32_t info = 0;
    tbs_dbid_t type = 0;
    tbs_oid_t oid{};
    EXPECT_EQ(db_obj_get_info(h, d, &info, &mtype, &type, &oid), DB_OK);
    out["info"] = std::to_string(info);
    out["type"] = ref(h, type);
    char name[256] = "";
    EXPECT_EQ(db_obj_get_name(h, d, sizeof name, name), DB_OK);
    out["name"] = name;

    // The activity view of every kind but the baseline.
    if (mb.stored != 41) {
        qib_activity_info_t a{};
        std::int32_t dtsm = -1;
        std::uint32_t count = 0;
        EXPECT_EQ(db_activity_get_info(h, d, 0xff70fd, &a, &dtsm, &count), DB_OK);
        std::string s = text(a.name) + " parent " + ref(h, a.dbid1) + " role " + ref(h, a.dbid3) +
                        " state " + ref(h, a.dbid4) + " texts " + text(a.text1) + " " +
                        text(a.text2) + " flags " + std::to_string(a.flags) + " users";
        for (int i = 0; i < a.n; ++i) s += " " + ref(h, a.dbids[i]);
        s += " count " + std::to_string(count);
        out["activity view"] = s;
        out["activity view uuid"] = oid_text(a.uuid);
        db_activity_free_info(h, &a);
    }
    switch (mb.stored) {
    case 35: {
        std::uint32_t n = 0;
        qib_baseline_t* list = nullptr;
        EXPECT_EQ(db_jov_component_get_baseline(h, d, &n, &list), DB_OK);
        std::string s;
        for (std::uint32_t i = 0; i < n; ++i)
            s += std::to_string(list[i].time) + ":" + ref(h, list[i].dbid) + " ";
        db_jov_component_free_baseline(n, list);
        out["baselines"] = s;
        break;
    }
    case 36: {
        qib_jov_folder_info_t fi{};
        EXPECT_EQ(db_jov_folder_get_info(h, d, &fi), DB_OK);
        out["parent folder"] = ref(h, fi.dbid);
        break;
    }
    case 37: {
        qib_jov_project_info_t pi{};
        EXPECT_EQ(db_jov_project_get_info(h, d, &pi), DB_OK);
        out["project"] = ref(h, pi.dbid) + " template " + std::to_string(pi.flag1) + " streams " +
                         std::to_string(pi.flag2);
        break;
    }
    case 38: {
        qib_jov_activity_info_t ai{};
        EXPECT_EQ(db_jov_activity_get_info(h, d, &ai), DB_OK);
        out["jov activity"] = text(ai.name) + " stream " + ref(h, ai.dbid1) + " count " +
                              std::to_string(ai.value) + " state " + ref(h, ai.dbid2);
        db_jov_activity_free_info(&ai);
        std::uint32_t n = 0;
        qib_jov_activity_cset_t* cs = nullptr;
        EXPECT_EQ(db_jov_activity_get_changeset(h, d, &n, &cs), DB_OK);
        std::string s;
        for (std::uint32_t i = 0; i < n; ++i)
            s += std::to_string(cs[i].time) + ":" + std::to_string(cs[i].kind) + ":" +
                 ref(h, cs[i].dbid) + " ";
        db_jov_activity_free_changeset(n, cs);
        out["change set"] = s;
        break;
    }
    case 39: {
        qib_jov_stream_info_t si{};
        EXPECT_EQ(db_jov_stream_get_info(h, d, &si), DB_OK);
        out["stream"] = text(si.name) + " parent " + ref(h, si.dbid) + " of kind " +
                        std::to_string(si.mtype) + " template " + std::to_string(si.flag);
        db_jov_stream_free_info(&si);
        tbs_dbid_t t = 0, a = 0, s = 0;
        EXPECT_EQ(db_jov_stream_get_legacy_info(h, d, &t, &a, &s), DB_OK);
        out["internal folders"] = ref(h, s) + " " + ref(h, a) + " " + ref(h, t);
        break;
    }
    case 40: {
        qib_jov_timeline_info_t ti{};
        EXPECT_EQ(db_jov_timeline_get_info(h, d, &ti), DB_OK);
        out["timeline stream"] = ref(h, ti.dbid);
        std::uint32_t n = 0;
        qib_timeline_t* tl = nullptr;
        EXPECT_EQ(db_jov_timeline_get_baseline(h, d, &n, &tl), DB_OK);
        std::string s;
        for (std::uint32_t i = 0; i < n; ++i)
            s += std::to_string(tl[i].time) + ":" + std::to_string(tl[i].kind) + ":" +
                 ref(h, tl[i].dbid) + " ";
        db_jov_timeline_free_baseline(n, tl);
        out["timeline baselines"] = s;
        break;
    }
    case 41: {
        qib_jov_baseline_info_t bi{};
        EXPECT_EQ(db_jov_baseline_get_info(h, d, &bi), DB_OK);
        out["baseline"] = ref(h, bi.dbid) + " of kind " + std::to_string(bi.mtype) + " texts " +
                          text(bi.text1) + " " + text(bi.text2);
        db_jov_baseline_free_info(&bi);
        std::uint32_t n = 0;
        qib_jov_baseline_cset_list_t* cs = nullptr;
        EXPECT_EQ(db_jov_baseline_get_changeset(h, d, &n, &cs), DB_OK);
        std::string s;
        for (std::uint32_t i = 0; i < n; ++i)
            s += ref(h, cs[i].dbid) + ":" + std::to_string(cs[i].value) + " ";
        db_jov_baseline_free_changeset(n, cs);
        out["baseline change set"] = s;
        break;
    }
    default: break;
    }
    return out;
}

// What the repository as a whole tells: its settings, its project record,
// the view's associations and the element's tasks.
facts describe_qib(db_handle* h, const project& p) {
    facts out;
    std::int32_t v = 0;
    EXPECT_EQ(db_qib_get_acl_enforcement(h, &v), DB_OK);
    out["acl enforcement"] = std::to_string(v);
    EXPECT_EQ(db_qib_get_min_client_fl(h, &v), DB_OK);
    out["minimum client level"] = std::to_string(v);
    qib_evil_twin_info_t twin{};
    EXPECT_EQ(db_qib_evil_twin_get_info(h, &twin), DB_OK);
    out["evil twin"] = std::to_string(twin.enforcement) + " " + std::to_string(twin.flag);
    db_qib_jov_pqib_info_t pq{};
    const int pst = db_qib_get_jov_pqib_info(h, &pq);
    out["project record"] = pst != DB_OK ? "none" : oid_text(pq.uuids[0]) + oid_text(pq.uuids[7]);
    out["repository folders"] =
        pst != DB_OK ? "none" : ref(h, pq.legacy[0]) + " " + ref(h, pq.legacy[1]);
    tbs_dbid_t view = 0, assoc = 0;
    EXPECT_EQ(db_view_find(h, &p.view_uuid, &view), DB_OK);
    EXPECT_EQ(db_jov_view_get_stream(h, view, &assoc), DB_OK);
    out["view stream"] = ref(h, assoc);
    EXPECT_EQ(db_jov_view_get_activity(h, view, &assoc), DB_OK);
    out["view activity"] = ref(h, assoc);
    tbs_dbid_t elem = 0;
    EXPECT_EQ(db_obj_oid_to_dbid(h, &p.tasked, &elem), DB_OK);
    std::uint32_t token = 0;
    qib_task_info_t tasks[8]{};
    int n = 0;
    EXPECT_EQ(db_obj_get_tasks(h, elem, 3, &token, 8, tasks, &n), DB_OK);
    std::string s;
    for (int i = 0; i < n; ++i) s += text(tasks[i].text) + " ";
    db_obj_free_tasks(h, n, tasks);
    if (token != 0) db_cursor_close(h, &token);
    out["tasks"] = s;
    // The element's events: kind, time, user.
    token = 0;
    tbs_dbid_t events[8] = {};
    n = 0;
    EXPECT_EQ(db_obj_next_events(h, elem, 0, &token, 8, events, &n), DB_OK);
    if (token != 0) db_cursor_close(h, &token);
    s.clear();
    for (int i = 0; i < n; ++i) {
        qib_event_info_t ev{};
        EXPECT_EQ(db_event_get_info(h, events[i], &ev), DB_OK);
        s += std::to_string(ev.kind) + "@" + std::to_string(ev.time.tv_sec) + "." +
             std::to_string(ev.time.tv_usec) + ":" + text(ev.user) + " ";
        db_event_free(h, &ev);
    }
    out["element events"] = s;
    return out;
}

// Everything the calls tell, per object, inside one read transaction.
std::map<std::string, facts> everything(db_handle* h, const project& p) {
    std::map<std::string, facts> all;
    EXPECT_EQ(db_start_trans(h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    for (const member& mb : p.objs) all[mb.name] = describe(h, mb);
    all["(repository)"] = describe_qib(h, p);
    db_end_trans(h);
    return all;
}

// The differences the format makes, between what the calls tell of the
// source and of its load: every item either equal or named here.
void expect_as_carried(const std::map<std::string, facts>& src,
                       const std::map<std::string, facts>& got, const facts& named) {
    for (const auto& [obj, items] : src) {
        const auto g = got.find(obj);
        ASSERT_NE(g, got.end()) << obj;
        for (const auto& [item, value] : items) {
            const auto gi = g->second.find(item);
            const std::string have = gi == g->second.end() ? "(missing)" : gi->second;
            const auto n = named.find(obj + ": " + item);
            const std::string want = n == named.end() ? value : n->second;
            EXPECT_EQ(have, want) << obj << ": " << item << " (source: " << value << ")";
        }
    }
}

std::string slurp_all(const std::string& dir) {
    std::string s;
    for (const char* f :
         {"pass1_dump_file", "pass2_dump_file", "pass3_dump_file", "string_dump_file"}) {
        struct stat st {};
        if (::stat((dir + "/" + f).c_str(), &st) == 0) s += db_test::slurp(dir + "/" + f);
    }
    return s;
}

class LoadProjectQib : public ::testing::TestWithParam<int> {};

TEST_P(LoadProjectQib, EachObjectComesBackWithWhatItsFormatCarries) {
    const int level = GetParam();
    db_test::environment env;
    db_test::qib::options o;
    o.identity = true;  // dbingest takes the owner of the storage
    db_test::qib src(env, o);
    const load_loaders::fixture f = load_loaders::build(src.h);
    const project p = build_project(src.h, f, level);
    const auto before = everything(src.h, p);
    db_test::scratch_dir d1("d1");
    load_loaders::dump(src.h, d1.path);
    const std::string p1 = db_test::slurp(d1.file("pass1_dump_file"));
    EXPECT_EQ(p1.rfind(level == 7 ? "[ 1 26 50 ]\n" : "[ 1 23 50 ]\n", 0), 0u) << p1.substr(0, 20);

    // Every object is stored under its own kind, which a caller sees only
    // at feature level 7 and up; below it the calls answer the old kinds.
    for (const member& mb : p.objs) {
        const facts& o = before.at(mb.name);
        EXPECT_EQ(o.at("found as its own kind"), "yes") << mb.name;
        EXPECT_EQ(o.at("metatype"), std::to_string(level >= 7 ? mb.stored : old_mtype(mb.stored)))
            << mb.name;
    }
    const facts& qib = before.at("(repository)");
    ASSERT_EQ(qib.at("acl enforcement"), "2");
    ASSERT_NE(qib.at("project record"), oid_text({}) + oid_text({}));
    ASSERT_NE(qib.at("tasks"), "");
    ASSERT_NE(qib.at("element events").find(".250:"), std::string::npos) << "microseconds";

    // What the format does not carry, and what the load has instead.
    facts named;
    // Format 38 writes the ACL enforcement as 1.
    named["(repository): acl enforcement"] = "1";
    if (level == 6) {
        // Format 35 has no repository info: the new repository's defaults.
        named["(repository): minimum client level"] = "5";
        named["(repository): evil twin"] = "3 1";
        // No tasks, no project-repository record: the activity view has
        // no process-instance uuids.
        named["(repository): tasks"] = "";
        // The load makes the project-repository record with empty slots.
        named["(repository): project record"] = oid_text({}) + oid_text({});
        for (const member& mb : p.objs)
            if (mb.stored != 41) named[mb.name + ": activity view uuid"] = oid_text({});
        // A stream template shows as a stream of its project, as the
        // project's own stream and its children do: it comes back as a
        // child of the project's stream.
        for (const member& mb : p.objs)
            if (mb.name == "integ")
                named["stmpl: stream"] =
                    "\"stmpl\" parent " + oid_text(mb.oid) + " of kind 39 template 0";
        // Events in seconds.
        std::string ev = qib.at("element events");
        for (std::size_t at; (at = ev.find(".250:")) != std::string::npos;)
            ev.replace(at, 5, ".0:");
        named["(repository): element events"] = ev;
    }
    std::string first_dump;
    for (bool in_memory : {false, true}) {
        SCOPED_TRACE(in_memory ? "object types in memory" : "object types in the database");
        if (in_memory) {
            ::setenv("TOVIN_LOADER_OBJ_TYPE_IN_MEMORY", "1", 1);
        } else {
            ::unsetenv("TOVIN_LOADER_OBJ_TYPE_IN_MEMORY");
        }
        load_loaders::target t(env, DB_SCHEMA_80);
        std::string out;
        const int rc = load_loaders::load_all(t.q.h, d1.path, DB_SCHEMA_80, &out);
        ::unsetenv("TOVIN_LOADER_OBJ_TYPE_IN_MEMORY");
        ASSERT_EQ(rc, 0) << out;
        t.q.close();
        ASSERT_EQ(t.q.open(), DB_OK);
        expect_as_carried(before, everything(t.q.h, p), named);
        db_test::scratch_dir d2("d2");
        load_loaders::dump(t.q.h, d2.path);
        if (in_memory) {
            EXPECT_EQ(slurp_all(d2.path), first_dump) << "the same load either way";
        } else {
            first_dump = slurp_all(d2.path);
        }
    }

    // The same through the loader program.
    const std::string target = src.storage + "/loaded";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    const auto r =
        db_test::run_program("dbingest", {target}, d1.path, {"TOVIN_HOSTDATA_DIR=" + env.hostdata});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(level == 6 ? "QIB is a project QIB." : "Loader done."), std::string::npos)
        << r.out;
    db_handle* h = nullptr;
    ASSERT_EQ(db_open_db_skip_host_check("tester", target.c_str(), DB_INTENT_READ, 9, &h), DB_OK);
    expect_as_carried(before, everything(h, p), named);
    db_test::scratch_dir d3("d3");
    load_loaders::dump(h, d3.path);
    db_close_db(h);
    EXPECT_EQ(slurp_all(d3.path), first_dump) << "the program loads as the calls do";
}

INSTANTIATE_TEST_SUITE_P(FeatureLevels, LoadProjectQib, ::testing::Values(7, 6));

}  // namespace
