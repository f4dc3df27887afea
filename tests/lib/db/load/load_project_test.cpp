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
#include "project_fixture.h"

namespace {

using load_project::build_project;
using load_project::member;
using load_project::project;

// Old metatype of a stored change-management metatype, as a caller below
// feature level 7 sees it.
qib_mtype_t old_mtype(qib_mtype_t m) {
    if (m == 41) return 33;
    return (m >= 35 && m <= 40) || m == 42 ? 28 : m;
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
