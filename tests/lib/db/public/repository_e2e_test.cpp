// One small repository built through the public calls alone, committed,
// closed, reopened and read back equal, with the engine's consistency check
// passing: on schema 80 the repository object and its well-known objects,
// users in a domain, a policy and role map giving an effective ACL,
// elements, branches, versions, labels and a merge hyperlink, the
// change-management tree with activities, change sets, a timeline, a
// component and baselines, a view with both associations and a process
// definition with a rule; on schema 54 what that schema has (elements to
// users, activities, work entries, a process definition).  Built with the
// public faces alone (public/public_fixture.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <string>
#include <vector>

#include "db/db_activity.h"
#include "db/db_admin.h"
#include "db/db_ident.h"
#include "db/db_jov.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "db/db_process.h"
#include "db/db_qib.h"
#include "db/db_security.h"
#include "public/acl_parts.h"
#include "public/procdef_parts.h"
#include "public/public_fixture.h"
#include "public/scan_all.h"
#include "public/schema_params.h"

namespace {

using V = std::vector<tbs_dbid_t>;
using namespace sec_test;

// Object kinds as make() takes them. An object of one of these kinds is a type: a branch is made
// with the dbid of its branch type, while a label type is applied to versions directly.
constexpr qib_mtype_t BRANCH_TYPE = 14, LABEL_TYPE = 20;

// What the build made, to be found again after the reopen.
struct built {
    // The dbids stay in memory across the reopen, so the second round of checks also shows that
    // the database kept the same numbers for its objects.
    tbs_oid_t repo_oid{}, elem_oid{};
    tbs_dbid_t repo = 0, domain = 0, alice = 0, bob = 0, everyone_user = 0;
    tbs_dbid_t policy = 0, rolemap = 0;
    tbs_dbid_t elem = 0, main_type = 0, dev_type = 0, label = 0, merge_type = 0;
    tbs_dbid_t main = 0, dev = 0, v0 = 0, v1 = 0, d1 = 0, v2 = 0, arrow = 0;
    tbs_dbid_t folder = 0, project = 0, stream = 0, child = 0, act = 0, act2 = 0;
    tbs_dbid_t sfolder = 0, afolder = 0, tfolder = 0, timeline = 0, component = 0;
    tbs_dbid_t tl_base = 0, comp_base = 0, view = 0;
    tbs_uuid_t view_uuid{}, proc = proc_test::uuid_of(42);
};

// Builds a repository and checks it in one of two schemas, the test's parameter. The build methods
// fill b with the dbids they made and the check methods compare the database with it, so
// build_common must run before build_80 or build_54, which use its users, versions and element.
// The check methods only read and can be run again on a new handle.
class Repository : public ::testing::TestWithParam<int> {
protected:
    // Members are built in this order and destroyed in reverse: q needs the root of env in its
    // constructor, and must close its handle before env removes the tree.
    pub_test::environment env;
    pub_test::qib q{env, GetParam()};
    built b;
    proc_test::builder def;

    // A failed ASSERT in a void helper leaves only that helper; the test that called it goes on.
    // The same holds for the build and check methods.
    void begin() { ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK); }
    void commit() { ASSERT_EQ(db_end_trans(q.h), DB_OK); }
    // Creates an object under a fresh oid and returns its dbid, handing the oid back when asked.
    // Helpers that return a value use EXPECT, because the ASSERT macros only fit functions
    // returning void.
    tbs_dbid_t make(qib_mtype_t m, const char* name = "", tbs_dbid_t type = 0,
                    tbs_oid_t* oid = nullptr) {
        const tbs_oid_t o = vt_test::next_oid();
        tbs_dbid_t d = 0;
        EXPECT_EQ(db_obj_create(q.h, &o, m, name, type, 0, nullptr, &d), DB_OK) << m << name;
        if (oid != nullptr) *oid = o;
        return d;
    }
    tbs_oid_t oid_of(tbs_dbid_t d) {
        tbs_oid_t o{};
        EXPECT_EQ(db_obj_get_oid(q.h, d, &o), DB_OK);
        return o;
    }
    void wk(int index, tbs_dbid_t d) { ASSERT_EQ(db_set_wk_obj(q.h, index, d), DB_OK); }
    tbs_dbid_t wk_of(int index) {
        tbs_dbid_t d = 0;
        EXPECT_EQ(db_get_wk_obj(q.h, index, &d), DB_OK);
        return d;
    }
    // The version is made as an object of its own first and then put on the branch with the given
    // second as its time. Change sets and timelines later repeat these seconds.
    tbs_dbid_t version(tbs_dbid_t branch, std::int32_t sec) {
        const tbs_dbid_t v = make(QIB_MTYPE_VERSION);
        const tbs_timeval_t t{sec, 0};
        EXPECT_EQ(db_branch_add_ver(q.h, branch, v, &t), DB_OK);
        return v;
    }
    std::string name_of(tbs_dbid_t d) {
        char buf[128] = {};
        EXPECT_EQ(db_obj_get_name(q.h, d, sizeof buf, buf), DB_OK);
        return buf;
    }
    tbs_dbid_t lookup(qib_mtype_t m, const char* name) {
        tbs_dbid_t d = 0;
        EXPECT_EQ(db_obj_resolve_name(q.h, m, name, &d), DB_OK) << name;
        return d;
    }
    // The listing calls share one shape, which next must have: a position that carries over
    // between calls, the room in the output array, the array and the number of dbids written. The
    // batch sizes used below differ on purpose of covering both single steps and larger ones.
    template <class F>
    V scan(int batch, F&& next) {
        return calls_test::scan_all(batch, next);
    }
    // Every handle taken from q.h before this is dead afterwards; the helpers read q.h anew at
    // each call and so need no change.
    void reopen() {
        q.close();
        ASSERT_EQ(q.open(), 0);
        ASSERT_NE(q.h, nullptr);
    }

    // ---- What both schemas have ----------------------------------------------------------

    // The repository object, a domain, users with login names in it, and the
    // version tree: element, main and dev branches, versions, a label.
    void build_common() {
        b.repo = make(QIB_MTYPE_QIB, "qib", 0, &b.repo_oid);
        // check_common asks for index 1 again and expects this object.
        wk(1, b.repo);
        b.domain = make(QIB_MTYPE_DOMAIN, "corp");
        // The info structs have plain char pointers for both reading and writing, hence the casts
        // on literals that are only read here.
        qib_domain_info_t dn{const_cast<char*>("corp.example")};
        ASSERT_EQ(db_domain_set_info(q.h, b.domain, &dn), DB_OK);
        b.alice = make(QIB_MTYPE_USER, "alice");
        b.bob = make(QIB_MTYPE_USER, "bob");
        b.everyone_user = make(QIB_MTYPE_USER, "everyone");
        wk(41, b.everyone_user);
        // The login text serves as the user's full name too. The sid differs for each user, so a
        // lookup by identity can tell them apart: "S-1-5-21-1" must give alice.
        for (auto [u, login, sid] :
             {std::tuple{b.alice, "alice", "S-1-5-21-1"}, std::tuple{b.bob, "bob", "S-1-5-21-2"}}) {
            // This record lives on the stack and the user info points at it, so it has to stand
            // until db_user_set_info returns.
            qib_local_user_data_t local{b.domain, const_cast<char*>(login), const_cast<char*>(sid)};
            qib_user_info_t in{const_cast<char*>(login), nullptr, 1, &local};
            ASSERT_EQ(db_user_set_info(q.h, u, &in), DB_OK);
        }
        b.main_type = make(BRANCH_TYPE, "main");
        b.dev_type = make(BRANCH_TYPE, "dev");
        b.label = make(LABEL_TYPE, "REL1");
        b.elem = make(QIB_MTYPE_FILE_ELEM, "hello.c", 0, &b.elem_oid);
        b.main = make(QIB_MTYPE_BRANCH, "", b.main_type);
        // The element gets its main branch before any version is added to that branch, and dev can
        // only sprout from v1 once v1 is there.
        ASSERT_EQ(db_elem_sprout_main_branch(q.h, b.elem, b.main), DB_OK);
        b.v0 = version(b.main, 100);
        b.v1 = version(b.main, 200);
        b.dev = make(QIB_MTYPE_BRANCH, "", b.dev_type);
        ASSERT_EQ(db_ver_sprout_branch(q.h, b.v1, b.dev), DB_OK);
        // The times interleave over the two branches: main has 100, 200 and 400, dev has 300. So
        // d1 lies between v1, where dev starts, and v2, where the merge ends.
        b.d1 = version(b.dev, 300);
        b.v2 = version(b.main, 400);
        // The label goes on the middle version of main, so a lookup that simply gave the first or
        // the latest version would be noticed.
        ASSERT_EQ(db_label_apply(q.h, b.label, b.v1), DB_OK);
    }
    // Looks the common objects up by name, oid, login name, identity and well-known index, then
    // walks the version tree from the element down.
    void check_common() {
        EXPECT_EQ(lookup(QIB_MTYPE_FILE_ELEM, "hello.c"), b.elem);
        EXPECT_EQ(lookup(QIB_MTYPE_USER, "alice"), b.alice);
        tbs_dbid_t d = 0;
        ASSERT_EQ(db_get_wk_obj(q.h, 1, &d), DB_OK);
        EXPECT_EQ(d, b.repo);
        ASSERT_EQ(db_obj_oid_to_dbid(q.h, &b.elem_oid, &d), DB_OK);
        EXPECT_EQ(d, b.elem);
        ASSERT_EQ(db_user_lookup_login_name(q.h, b.domain, "bob", &d), DB_OK);
        EXPECT_EQ(d, b.bob);
        ASSERT_EQ(db_user_lookup_identity(q.h, b.domain, "S-1-5-21-1", &d), DB_OK);
        EXPECT_EQ(d, b.alice);
        // No user carol was made, so the miss must be reported as a status. The value of d is not
        // used after it; the next call sets it.
        EXPECT_EQ(db_user_lookup_login_name(q.h, b.domain, "carol", &d), DB_NOT_FOUND);
        qib_domain_info_t dn{};
        ASSERT_EQ(db_domain_get_info(q.h, b.domain, &dn), DB_OK);
        EXPECT_STREQ(dn.name, "corp.example");
        // What a get call fills in is given back through its matching free call, here and in the
        // checks below.
        db_domain_free_info(q.h, &dn);

        ASSERT_EQ(db_elem_get_main_branch(q.h, b.elem, &d), DB_OK);
        EXPECT_EQ(d, b.main);
        // Three versions with a batch of 1 must come back in the order in which they were added.
        EXPECT_EQ(scan(1, [&](std::uint32_t* t, int n, tbs_dbid_t* out,
                              int* c) { return db_branch_next_vers(q.h, b.main, t, n, out, c); }),
                  (V{b.v0, b.v1, b.v2}));
        EXPECT_EQ(
            scan(2, [&](std::uint32_t* t, int n, tbs_dbid_t* out,
                        int* c) { return db_ver_next_sub_branches(q.h, b.v1, t, n, out, c); }),
            V{b.dev});
        ASSERT_EQ(db_branch_get_ver(q.h, b.dev, 0, &d), DB_OK);
        EXPECT_EQ(d, b.d1);
        // Starts at a value the call should not leave, so the 0 expected below shows that it was
        // written.
        int more = 7;
        ASSERT_EQ(db_label_lookup(q.h, b.label, b.elem, 0, &d, &more), DB_OK);
        EXPECT_EQ(d, b.v1);
        EXPECT_EQ(more, 0);
    }

    // ---- Schema 80 ------------------------------------------------------------------------

    void build_80() {
        // The repository's two internal folders (the root activity, which
        // stands above the root folders, and the component folder), and the
        // well-known objects the change-management calls answer with.
        const tbs_dbid_t root_activity = make(QIB_MTYPE_JOV_LEGACY_OBJ);
        // The second of the two folders is needed only for being there: its dbid is not kept and
        // it gets no well-known index here.
        make(QIB_MTYPE_JOV_LEGACY_OBJ);
        // Index 33 is read back in check_80, where this object closes the walk up from the
        // activity.
        wk(33, root_activity);
        for (auto [index, m, name] :
             {std::tuple{43, QIB_MTYPE_ROLE, "member"}, std::tuple{48, QIB_MTYPE_STATE, "open"},
              std::tuple{59, QIB_MTYPE_USER, "activity user"},
              std::tuple{60, QIB_MTYPE_USER, "stream user"},
              std::tuple{64, QIB_MTYPE_JOV_FOLDER, "streams"},
              std::tuple{65, QIB_MTYPE_JOV_FOLDER, "root activities"}})
            wk(index, make(m, name));

        // A policy and a role map: the developers' role holds alice.
        b.policy = make(QIB_MTYPE_POLICY, "policy");
        b.rolemap = make(QIB_MTYPE_ROLEMAP, "rolemap");
        // Everyone gets 0x1 and the role dev 0x6 on objects of kind 5. The masks share no bit, so
        // the result in check_80 shows which entries applied. The policy names the role only; who
        // holds it comes from the role map.
        const policy_info p{{5, {{everyone(), 0x1}, {role("dev"), 0x6}}}};
        std::uint32_t regenerated = 0;
        tbs_dbid_t failed = 0;
        ASSERT_EQ(db_policy_set_info(q.h, b.policy, &p.info, &regenerated, &failed), DB_OK);
        // The info below carries this object's handle, so the map must live until
        // db_rolemap_set_info has returned.
        rolemap_acl map({{"dev", {user(1001)}}});
        // The role map names its policy, and the element is then tied to the role map alone. The
        // permission check thus goes from element to role map to policy.
        const qib_rolemap_info_t ri{b.policy, map.h};
        ASSERT_EQ(db_rolemap_set_info(q.h, b.rolemap, &ri, &regenerated), DB_OK);
        ASSERT_EQ(db_obj_assoc_rolemap(q.h, b.elem, b.rolemap), DB_OK);

        // The merge of dev into main: a hyperlink from d1 to v2.
        b.merge_type = make(QIB_MTYPE_HLINK_TYPE, "Merge");
        tbs_oid_t hoid{};
        // The hyperlink object comes first, and the arrow is then created under its oid. Each of
        // the three oids (hyperlink, from, to) is preceded by the oid of the repository it belongs
        // to, the same one here.
        const tbs_dbid_t hl = make(QIB_MTYPE_HLINK, "", b.merge_type, &hoid);
        const tbs_oid_t from = oid_of(b.d1), to = oid_of(b.v2);
        ASSERT_EQ(db_arrow_create(q.h, b.merge_type, &b.repo_oid, &hoid, &b.repo_oid, &from,
                                  &b.repo_oid, &to, &b.arrow),
                  DB_OK);
        // The arrow is no second object: its dbid is the one the hyperlink already has.
        EXPECT_EQ(b.arrow, hl);

        // The change-management tree: folder > project > stream > child
        // stream, the stream's three internal folders, two activities, a
        // timeline.
        b.folder = make(QIB_MTYPE_JOV_FOLDER, "products");
        b.project = make(QIB_MTYPE_JOV_PROJECT, "hello");
        const qib_jov_project_info_t pi{b.folder, 0, 0};
        ASSERT_EQ(db_jov_project_set_info(q.h, b.project, &pi), DB_OK);
        b.stream = make(QIB_MTYPE_JOV_STREAM, "hello_int");
        // The dbid in a stream's info is its parent: the project for this stream, and this stream
        // for the child below. Parents are therefore made before their children.
        qib_jov_stream_info_t si{const_cast<char*>("integration"), b.project, 0, 0};
        ASSERT_EQ(db_jov_stream_set_info(q.h, b.stream, &si), DB_OK);
        b.child = make(QIB_MTYPE_JOV_STREAM, "hello_dev");
        qib_jov_stream_info_t ci{const_cast<char*>("development"), b.stream, 0, 0};
        ASSERT_EQ(db_jov_stream_set_info(q.h, b.child, &ci), DB_OK);
        // These three are made in the order in which check_80 expects them listed, which is not
        // the order of the arguments below.
        b.sfolder = make(QIB_MTYPE_JOV_LEGACY_OBJ);
        b.afolder = make(QIB_MTYPE_JOV_LEGACY_OBJ);
        b.tfolder = make(QIB_MTYPE_JOV_LEGACY_OBJ);
        // Takes the activity folder, the stream folder and the timeline folder in this order; the
        // matching get call returns them in reverse kind of order, with the timeline folder first,
        // so the two lists cannot be copied from each other.
        ASSERT_EQ(db_jov_stream_set_legacy_info(q.h, b.stream, b.afolder, b.sfolder, b.tfolder),
                  DB_OK);
        b.act = make(QIB_MTYPE_JOV_ACTIVITY, "fix_greeting");
        b.act2 = make(QIB_MTYPE_JOV_ACTIVITY, "add_farewell");
        // The activity names its stream here, yet in the tree it stands below that stream's
        // activity folder, as the walk in check_80 shows.
        const qib_jov_activity_info_t a1{const_cast<char*>("Fix the greeting"), b.stream, 0, 0};
        const qib_jov_activity_info_t a2{const_cast<char*>("Add a farewell"), b.child, 0, 0};
        ASSERT_EQ(db_jov_activity_set_info(q.h, b.act, &a1), DB_OK);
        ASSERT_EQ(db_jov_activity_set_info(q.h, b.act2, &a2), DB_OK);
        // The times are those at which v1 and v2 were added, 200 and 400.
        const qib_jov_activity_cset_t cset[] = {{200, 3, b.v1}, {400, 3, b.v2}};
        ASSERT_EQ(db_jov_activity_set_changeset(q.h, b.act, 2, cset), DB_OK);
        // The count is set to 2 and the modify call then raises it to 3. That 3 is what the
        // activity's info gives back in check_80, and what the baseline's change set below
        // records.
        ASSERT_EQ(db_jov_activity_cset_set_count(q.h, b.act, 2), DB_OK);
        std::uint32_t n = 0;
        ASSERT_EQ(db_activity_cset_modify(q.h, b.act, &n), DB_OK);
        EXPECT_EQ(n, 3u);

        b.timeline = make(QIB_MTYPE_JOV_TIMELINE);
        const qib_jov_timeline_info_t ti{b.stream};
        ASSERT_EQ(db_jov_timeline_set_info(q.h, b.timeline, &ti), DB_OK);
        b.component = make(QIB_MTYPE_JOV_COMPONENT, "hello_comp");
        b.tl_base = make(QIB_MTYPE_JOV_BASELINE, "hello_bl1");
        b.comp_base = make(QIB_MTYPE_JOV_BASELINE, "hello_bl0");
        // A baseline's info names what it belongs to, and that may be a timeline, as here, or a
        // component, as in the next one. The second has no second text, so a null pointer is
        // stored too.
        qib_jov_baseline_info_t in_tl{b.timeline, 0, const_cast<char*>("first"),
                                      const_cast<char*>("stable")};
        qib_jov_baseline_info_t in_comp{b.component, 0, const_cast<char*>("initial"), nullptr};
        ASSERT_EQ(db_jov_baseline_set_info(q.h, b.tl_base, &in_tl), DB_OK);
        ASSERT_EQ(db_jov_baseline_set_info(q.h, b.comp_base, &in_comp), DB_OK);
        const qib_jov_baseline_cset_list_t bcs[] = {{b.act, 3}};
        ASSERT_EQ(db_jov_baseline_set_changeset(q.h, b.tl_base, 1, bcs), DB_OK);
        // Both baselines are listed at the component, in rising time, although one of them belongs
        // to the timeline.
        const qib_baseline_t cbl[] = {{500, b.comp_base}, {600, b.tl_base}};
        ASSERT_EQ(db_jov_component_set_baseline(q.h, b.component, 2, cbl), DB_OK);
        // A timeline can hold more than baselines: the entry of 550 has another kind and points at
        // the merge hyperlink.
        const qib_timeline_t tl[] = {{500, 3, b.tl_base}, {550, 1, b.arrow}};
        ASSERT_EQ(db_jov_timeline_set_baseline(q.h, b.timeline, 2, tl), DB_OK);

        // A view working in the child stream on the second activity.
        b.view_uuid = proc_test::uuid_of(77);
        int created = 0;
        ASSERT_EQ(db_view_create(q.h, &b.view_uuid, "ws1", "/views/alice_dev", &b.view, &created),
                  DB_OK);
        // The view is put in the child stream first and then on act2, which belongs to that same
        // stream.
        ASSERT_EQ(db_jov_view_set_stream(q.h, b.view, b.child), DB_OK);
        ASSERT_EQ(db_jov_view_set_activity(q.h, b.view, b.act2), DB_OK);

        // A process whose one rule lets the developers deliver: the first
        // definition stored governs the jov activities.
        def.rules({def.rule("deliver", {def.pair(4, QIB_MTYPE_JOV_ACTIVITY)})});
        // The definition is stored with owner 0, not under one activity, and check_80 expects the
        // 0 back.
        ASSERT_EQ(db_process_set_procdef(q.h, &b.proc, 0, &def.def), DB_OK);
        ASSERT_EQ(db_process_set_var(q.h, b.act, "reviewer", 2, QIB_MTYPE_USER, "bob"), DB_OK);
    }

    // Reads back what build_80 stored, through calls other than those that wrote it where there
    // are such: permissions instead of the policy, listings instead of parents, and the rule
    // search instead of the definition.
    void check_80() {
        // Permissions through the role map: alice is a developer.
        std::uint32_t mask = 0;
        // User 1001 holds the role dev, so the two masks join: 0x1 | 0x6 = 0x7. User 1002 matches
        // the entry for everyone only and keeps 0x1. Group 1 is bound to nothing.
        ASSERT_EQ(db_obj_get_permission_whole(q.h, b.elem, caller(1001, 1).get(), &mask), DB_OK);
        EXPECT_EQ(mask, 0x7u);
        ASSERT_EQ(db_obj_get_permission_whole(q.h, b.elem, caller(1002, 1).get(), &mask), DB_OK);
        EXPECT_EQ(mask, 0x1u);
        tbs_dbid_t d = 0;
        ASSERT_EQ(db_obj_get_rolemap(q.h, b.elem, &d), DB_OK);
        EXPECT_EQ(d, b.rolemap);

        // The merge is found from dev into main, not the other way.
        tbs_dbid_t arrow = 0;
        EXPECT_EQ(db_branch_find_merge(q.h, b.merge_type, b.dev, b.main, &arrow), DB_OK);
        EXPECT_EQ(arrow, b.arrow);
        EXPECT_EQ(db_branch_find_merge(q.h, b.merge_type, b.main, b.dev, &arrow), DB_NOT_FOUND);

        // The tree and its listings.
        EXPECT_EQ(scan(1,
                       [&](std::uint32_t* t, int n, tbs_dbid_t* out, int* c) {
                           return db_jov_folder_get_child_projects(q.h, b.folder, t, n, out, c);
                       }),
                  V{b.project});
        // The listing goes down through streams: the child's parent is the stream and not the
        // project, yet it is found from the project.
        EXPECT_EQ(scan(1,
                       [&](std::uint32_t* t, int n, tbs_dbid_t* out, int* c) {
                           return db_jov_project_get_child_streams_rec(q.h, b.project, t, n, out,
                                                                       c);
                       }),
                  (V{b.stream, b.child}));
        // The activity of the child stream is expected before the stream's own, so the order is
        // part of what is tested.
        EXPECT_EQ(scan(1,
                       [&](std::uint32_t* t, int n, tbs_dbid_t* out, int* c) {
                           return db_jov_stream_get_child_activities_rec(q.h, b.stream, t, n, out,
                                                                         c);
                       }),
                  (V{b.act2, b.act}));
        // Only the three internal folders stand directly below the stream. Its activity and its
        // child stream are not in this listing.
        EXPECT_EQ(scan(3,
                       [&](std::uint32_t* t, int n, tbs_dbid_t* out, int* c) {
                           return db_activity_next_sub_activities(q.h, b.stream, t, n, out, c);
                       }),
                  (V{b.sfolder, b.afolder, b.tfolder}));
        qib_jov_stream_info_t si{};
        ASSERT_EQ(db_jov_stream_get_info(q.h, b.child, &si), DB_OK);
        EXPECT_STREQ(si.name, "development");
        EXPECT_EQ(si.dbid, b.stream);
        db_jov_stream_free_info(&si);
        tbs_dbid_t legacy[3] = {};
        // The outputs come as timeline, activity and stream folder, unlike the arguments of the
        // set call in build_80.
        ASSERT_EQ(db_jov_stream_get_legacy_info(q.h, b.stream, &legacy[0], &legacy[1], &legacy[2]),
                  DB_OK);
        EXPECT_EQ((V{legacy[0], legacy[1], legacy[2]}), (V{b.tfolder, b.afolder, b.sfolder}));

        // Activities with their change sets and counts.
        qib_jov_activity_info_t ai{};
        ASSERT_EQ(db_jov_activity_get_info(q.h, b.act, &ai), DB_OK);
        EXPECT_STREQ(ai.name, "Fix the greeting");
        EXPECT_EQ(ai.dbid1, b.stream);
        EXPECT_EQ(ai.value, 3u);
        db_jov_activity_free_info(&ai);
        // Used for each of the counts below. The free calls need the count of their own array, so
        // each array is freed before n is set again.
        std::uint32_t n = 0;
        qib_jov_activity_cset_t* cs = nullptr;
        ASSERT_EQ(db_jov_activity_get_changeset(q.h, b.act, &n, &cs), DB_OK);
        ASSERT_EQ(n, 2u);
        EXPECT_EQ(cs[0].dbid, b.v1);
        EXPECT_EQ(cs[1].time, 400);
        db_jov_activity_free_changeset(n, cs);
        qib_activity_info_t info{};
        // The general activity call reads a jov activity as well: the name stored through
        // db_jov_activity_set_info comes back.
        ASSERT_EQ(db_activity_get_info(q.h, b.act2, 0x1 | 0x40000, &info, nullptr, nullptr), DB_OK);
        EXPECT_STREQ(info.name, "Add a farewell");
        db_activity_free_info(q.h, &info);

        // Timeline, component and baselines.
        qib_jov_baseline_info_t bi{};
        ASSERT_EQ(db_jov_baseline_get_info(q.h, b.tl_base, &bi), DB_OK);
        EXPECT_EQ(bi.dbid, b.timeline);
        // The type tells which sort of owner the dbid above is, a timeline or a component.
        EXPECT_EQ(bi.mtype, QIB_MTYPE_JOV_TIMELINE);
        EXPECT_STREQ(bi.text1, "first");
        EXPECT_STREQ(bi.text2, "stable");
        db_jov_baseline_free_info(&bi);
        ASSERT_EQ(db_jov_baseline_get_info(q.h, b.comp_base, &bi), DB_OK);
        EXPECT_EQ(bi.dbid, b.component);
        db_jov_baseline_free_info(&bi);
        qib_jov_baseline_cset_list_t* bcs = nullptr;
        ASSERT_EQ(db_jov_baseline_get_changeset(q.h, b.tl_base, &n, &bcs), DB_OK);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(bcs[0].dbid, b.act);
        EXPECT_EQ(bcs[0].value, 3u);
        db_jov_baseline_free_changeset(n, bcs);
        qib_baseline_t* cbl = nullptr;
        ASSERT_EQ(db_jov_component_get_baseline(q.h, b.component, &n, &cbl), DB_OK);
        ASSERT_EQ(n, 2u);
        EXPECT_EQ(cbl[1].dbid, b.tl_base);
        EXPECT_EQ(cbl[0].time, 500);
        db_jov_component_free_baseline(n, cbl);
        qib_timeline_t* tl = nullptr;
        ASSERT_EQ(db_jov_timeline_get_baseline(q.h, b.timeline, &n, &tl), DB_OK);
        ASSERT_EQ(n, 2u);
        EXPECT_EQ(tl[1].kind, 1);
        EXPECT_EQ(tl[1].dbid, b.arrow);
        db_jov_timeline_free_baseline(n, tl);
        tbs_boolean_t has = 0;
        ASSERT_EQ(db_jov_stream_has_child_baselines(q.h, b.stream, &has), DB_OK);
        EXPECT_EQ(has, 1);

        // The view's two associations.
        tbs_dbid_t view = 0;
        ASSERT_EQ(db_view_find(q.h, &b.view_uuid, &view), DB_OK);
        EXPECT_EQ(view, b.view);
        ASSERT_EQ(db_jov_view_get_stream(q.h, b.view, &d), DB_OK);
        EXPECT_EQ(d, b.child);
        ASSERT_EQ(db_jov_view_get_activity(q.h, b.view, &d), DB_OK);
        EXPECT_EQ(d, b.act2);
        // The association can also be followed backwards, from the activity to the view that works
        // on it.
        ASSERT_EQ(db_jov_activity_get_view(q.h, b.act2, &d), DB_OK);
        EXPECT_EQ(d, b.view);

        // The process: its definition equal to what was stored, the rule
        // found for the activity, the variable.
        tbs_dbid_t owner = 9;
        qib_procdef_rec_t* got = nullptr;
        ASSERT_EQ(db_process_get_procdef(q.h, &b.proc, &owner, &got), DB_OK);
        EXPECT_EQ(owner, 0u);
        // The count must be right before the first rule is read, or the lines below would read
        // past the array.
        ASSERT_EQ(got->n_rules, 1u);
        EXPECT_STREQ(got->rules[0].name, "deliver");
        EXPECT_STREQ(got->name, "proc");
        db_process_free_procdef(q.h, got);
        const tbs_dbid_t acts[1] = {b.act};
        const std::uint32_t flags[1] = {1};
        db_app_rule_t* rules = nullptr;
        ASSERT_EQ(db_process_find_app_rules(q.h, 1, acts, flags, 4, QIB_MTYPE_JOV_ACTIVITY, 0, 0,
                                            nullptr, b.alice, 0, &n, &rules),
                  DB_OK);
        // The rule, then each activity up the tree without a process of its
        // own (activity folder, stream, project, folder, root activity),
        // then the end.
        std::vector<std::pair<tbs_dbid_t, std::int32_t>> chain;
        // Object and result are copied into pairs, so that one comparison covers length, order and
        // content. Result 0 marks the rule found, 3 an activity without a process of its own and 2
        // the end, which has no object.
        for (std::uint32_t i = 0; i < n; ++i) chain.emplace_back(rules[i].object, rules[i].result);
        const tbs_dbid_t root = wk_of(33);
        EXPECT_EQ(chain, (std::vector<std::pair<tbs_dbid_t, std::int32_t>>{{b.act, 0},
                                                                           {b.afolder, 3},
                                                                           {b.stream, 3},
                                                                           {b.project, 3},
                                                                           {b.folder, 3},
                                                                           {root, 3},
                                                                           {0, 2}}));
        db_process_free_app_rules(q.h, n, rules);
        std::int32_t kind = 0, mtype = 0;
        char* value = nullptr;
        // The value is returned as text together with the kind given when it was stored, here 2.
        ASSERT_EQ(db_process_get_var(q.h, b.act, "reviewer", &kind, &mtype, &value), DB_OK);
        EXPECT_STREQ(value, "bob");
        EXPECT_EQ(kind, 2);
        db_process_free_var(q.h, value);
    }

    // ---- Schema 54 ------------------------------------------------------------------------

    tbs_dbid_t top = 0, leaf = 0, work = 0, view54 = 0;
    // Builds the tree of the older schema: an activity below another, with a user, a timeline, a
    // work entry and a process of its own. The dbids go into the four members above, not into b.
    void build_54() {
        top = make(QIB_MTYPE_CG_ACTIVITY, "release");
        leaf = make(QIB_MTYPE_CG_ACTIVITY, "fix_greeting");
        // The info points at this array, so it must stand until db_activity_set_info returns.
        tbs_dbid_t users[] = {b.alice};
        qib_activity_info_t in{};
        in.name = const_cast<char*>("Fix the greeting");
        in.dbid1 = top;
        in.n = 1;
        in.dbids = users;
        // The same uuid names the definition stored below, which is how the activity and its
        // process belong together; check_54 reads it back from the activity.
        in.uuid = b.proc;
        // The mask selects the parts of the info to store, so a member filled in above without its
        // bit would not be expected in the database.
        ASSERT_EQ(db_activity_set_info(q.h, leaf, 0x1 | 0x8 | 0x40000 | 0x80000, &in), DB_OK);
        const qib_timeline_t tl[] = {{200, 3, b.v1}};
        ASSERT_EQ(db_activity_set_timeline(q.h, leaf, 1, tl), DB_OK);
        ASSERT_EQ(db_activity_set_dtsm(q.h, leaf, 1234), DB_OK);
        int created = 0;
        b.view_uuid = proc_test::uuid_of(78);
        ASSERT_EQ(db_view_create(q.h, &b.view_uuid, "ws1", "/views/v", &view54, &created), DB_OK);
        ASSERT_EQ(db_work_create_entry(q.h, leaf, b.alice, view54, &work), DB_OK);
        def.rules({def.rule("deliver", {def.pair(4, QIB_MTYPE_CG_ACTIVITY)})});
        // Unlike in build_80, the definition has an owner: the leaf activity.
        ASSERT_EQ(db_process_set_procdef(q.h, &b.proc, leaf, &def.def), DB_OK);
    }
    void check_54() {
        qib_activity_info_t info{};
        std::int32_t dtsm = 0;
        // The mask is not the one used for storing. The uuid is not compared from this info but
        // through db_process_get_procdef_ver_uuid further down.
        ASSERT_EQ(
            db_activity_get_info(q.h, leaf, 0x1 | 0x8 | 0x40000 | 0x400000, &info, &dtsm, nullptr),
            DB_OK);
        EXPECT_STREQ(info.name, "Fix the greeting");
        EXPECT_EQ(info.dbid1, top);
        // Checked with ASSERT because dbids[0] is read next.
        ASSERT_EQ(info.n, 1);
        EXPECT_EQ(info.dbids[0], b.alice);
        EXPECT_EQ(dtsm, 1234);
        db_activity_free_info(q.h, &info);
        EXPECT_EQ(scan(2,
                       [&](std::uint32_t* t, int n, tbs_dbid_t* out, int* c) {
                           return db_activity_next_sub_activities(q.h, top, t, n, out, c);
                       }),
                  V{leaf});
        std::uint32_t n = 0;
        qib_timeline_t* tl = nullptr;
        ASSERT_EQ(db_activity_get_timeline(q.h, leaf, &n, &tl), DB_OK);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(tl[0].dbid, b.v1);
        db_activity_free_timeline(q.h, n, tl);
        tbs_dbid_t target = 0, user = 0, view = 0;
        ASSERT_EQ(db_work_get_entry(q.h, work, &target, &user, &view), DB_OK);
        // One comparison covers the three ends of the work entry: activity, user and view.
        EXPECT_EQ((V{target, user, view}), (V{leaf, b.alice, view54}));
        tbs_uuid_t id{};
        ASSERT_EQ(db_process_get_procdef_ver_uuid(q.h, leaf, &id), DB_OK);
        EXPECT_EQ(std::memcmp(&id, &b.proc, sizeof id), 0);
        const tbs_dbid_t acts[1] = {leaf};
        const std::uint32_t flags[1] = {1};
        db_app_rule_t* rules = nullptr;
        ASSERT_EQ(db_process_find_app_rules(q.h, 1, acts, flags, 4, QIB_MTYPE_CG_ACTIVITY, 0, 0,
                                            nullptr, b.alice, 0, &n, &rules),
                  DB_OK);
        // The walk starts at leaf, whose definition gives the rule, goes on to top, which was
        // given no process, and stops there: results 0, 3 and 2.
        ASSERT_EQ(n, 3u);  // the rule, the parent without a process, the end
        EXPECT_EQ(rules[0].result, 0);
        EXPECT_EQ(rules[1].object, top);
        EXPECT_EQ(rules[1].result, 3);
        EXPECT_EQ(rules[2].result, 2);
        db_process_free_app_rules(q.h, n, rules);
    }
};

// The whole build is one update transaction, so the checks see it only after a single commit. The
// first pass reads through the handle that wrote the data, the second through one opened later,
// which shows that nothing depended on state kept in the first.
TEST_P(Repository, BuiltThroughThePublicCallsAndReadBackAfterAReopen) {
    const bool s80 = GetParam() == DB_SCHEMA_80;
    begin();
    build_common();
    if (s80) {
        build_80();
    } else {
        build_54();
    }
    commit();
    // Read back before and after the reopen.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "before the reopen" : "after the reopen");
        check_common();
        if (s80) {
            check_80();
        } else {
            check_54();
        }
        // No begin() stands before the checks and the status is not compared, so this line holds
        // whether or not a transaction is open. It must come before q.check(), which closes the
        // handle.
        db_end_trans(q.h);
        // An empty text means sound. The call also replaces q.h, so the first pass ends with a new
        // handle even before reopen() makes another.
        EXPECT_EQ(q.check(), "");
        if (pass == 0) reopen();
    }
}

// Runs the test once for each schema in the shared list; the parameter is the schema number that q
// is created with.
INSTANTIATE_TEST_SUITE_P(Schemas, Repository, vt_test::schemas, vt_test::schema_name);

}  // namespace
