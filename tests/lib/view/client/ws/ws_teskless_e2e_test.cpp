// The lookup without the versioning file system against the real
// processes: the stand-in broker, the stand-in view server on a view of
// the example qib (its root directory element the view's root), the
// registry's repository tags read by the repository library's prefix
// lookup.  The qib is mounted at "small"; a second tag, "other", names a
// second replica, whose root the view server answers from its table of
// canned replies (it serves one qib's name space), so that a crossing goes
// through the registry, the prefix lookup and the view server's replica
// root with the second replica.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <rpc/xdr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brenx/rgy_entry.h"
#include "brenx/rgy_update.h"
#include "broker_env.h"
#include "lorvex_qib_fixture.h"
#include "lorvex_view_util.h"
#include "qib/map_db.h"
#include "qib/nsdir.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_tools.h"
#include "server_env.h"
#include "tbs/status.h"
#include "view/view_cache.h"
#include "view/view_handle.h"
#include "view/view_ns_ops.h"
#include "view/view_teskless.h"
#include "view/view_ops.h"
#include "view/view_ws.h"
#include "view/ws_objects.h"
#include "ws_test_util.h"

BROKER_ENV_MAIN()

namespace {

using lorvex_test::text;
using lorvex_test::the_view;

tbs_uuid_t other_replica() {
    tbs_uuid_t u{};
    u.time_low[0] = 0x0b;
    u.node[5] = 0x99;
    return u;
}

bool same(const view_fhandle_t& a, const view_fhandle_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class TesklessE2e : public lorvex_test::example_view_suite<TesklessE2e> {
protected:
    static void SetUpTestSuite() {
        example_view_suite::SetUpTestSuite();
        if (HasFatalFailure() || !laid_out() || qh_ == nullptr) return;
        // The suite's lookups run with the qib closed in this process.
        map_db_close_qib(&qh_);
        // The second tag, beside the one the view's helper seeded, added
        // through the registry client.
        rgy_entry* e = nullptr;
        ASSERT_EQ(rgy_create_entry(RGY_DB_QIB_TAG, nullptr, &e), 0);
        const tbs_uuid_t other = other_replica();
        ASSERT_EQ(rgy_setstring_in_entry(e, RGY_ITEM_TAG, "other"), 0);
        ASSERT_EQ(rgy_setuuid_in_entry(e, RGY_ITEM_QIB_REPLICA, &other), 0);
        ASSERT_EQ(rgy_setstring_in_entry(e, RGY_ITEM_HOSTNAME, "localhost"), 0);
        ASSERT_EQ(rgy_setstring_in_entry(e, RGY_ITEM_GLOBAL_PATH, q_->stg.c_str()), 0);
        ASSERT_EQ(rgy_setstring_in_entry(e, RGY_ITEM_REGION, "r1"), 0);
        const tbs_status_t added = rgy_add_entry(RGY_DB_QIB_TAG, e);
        rgy_delete_entry(&e);
        ASSERT_EQ(added, 0);
    }
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        if (!q_->error.empty()) GTEST_SKIP() << q_->error;
        ASSERT_NO_FATAL_FAILURE(lorvex_test::open_view(stg_, &vh_));
        ws_teskless_reset_for_test();
        ASSERT_NO_FATAL_FAILURE(find_names());
        ASSERT_NO_FATAL_FAILURE(can_root());
    }
    void TearDown() override {
        lorvex_test::close_view(HasFailure(), *q_, broker_, &vh_);
    }
    // A file and a directory of the view's root, by the view's listing.
    void find_names() {
        for (const auto& [name, id] : lorvex_test::view_entries(vh_, view_root())) {
            view_fhandle_t fh{};
            view_vstat_t vs{};
            std::uint32_t word = 0, ulong = 0;
            bool_t flag = FALSE;
            tbs_timeval_t t{};
            const view_fhandle_t root = view_root();
            ASSERT_EQ(view_lookup(vh_, &root, name.c_str(), 0, nullptr, &fh, &vs, &word, &ulong,
                                  &flag, &t),
                      0);
            if (vs.fstat.kind == 1 && file_.empty()) file_ = name, file_fh_ = fh;
            if (vs.fstat.kind == 2 && dir_.empty()) dir_ = name;
        }
        ASSERT_FALSE(file_.empty());
    }
    // The replica root (the view's root with its stat, for either replica):
    // the stand-in serves only its own qib's.  The pathnames below the root
    // are its own.
    void can_root() {
        canned_ = lorvex_test::replica_root_line(vh_);
        broker_env::write_file(stg_ + "/lorvex_replies", canned_);
    }
    // The replica roots the view server was asked, by their first word.
    static std::vector<std::uint32_t> roots_asked() {
        std::ifstream f(stg_ + "/lorvex_requests");
        std::vector<std::uint32_t> out;
        std::string l;
        while (std::getline(f, l)) {
            std::istringstream in(l);
            std::uint32_t proc = 0;
            std::string w;
            if (in >> proc && proc == 105 && in >> w)
                out.push_back(static_cast<std::uint32_t>(std::strtoul(w.c_str(), nullptr, 16)));
        }
        return out;
    }
    tbs_status_t walk(const std::string& pname, int follow = 0) {
        fh_ = view_fhandle_t{};
        vs_ = view_vstat_t{};
        replica_ = tbs_uuid_t{};
        const view_fhandle_t root = view_root();
        return view_lookup_pn(vh_, &q_->replica, &root, &root, pname.c_str(), follow, &fh_, &vs_,
                              &replica_, &flags_);
    }
    view_handle vh_ = nullptr;
    std::string canned_;  // the stand-in's table of canned replies
    std::string file_, dir_;
    view_fhandle_t file_fh_{};
    view_fhandle_t fh_{};
    view_vstat_t vs_{};
    tbs_uuid_t replica_{};
    std::uint32_t flags_ = 0;
};

TEST_F(TesklessE2e, AWalkThroughTheViewAndACrossingIntoTheNextQib) {
    ASSERT_EQ(walk(file_), 0);
    EXPECT_TRUE(same(fh_, file_fh_));
    EXPECT_EQ(tbs_uuid_eq(&replica_, &q_->replica), 1);
    if (!dir_.empty()) {
        ASSERT_EQ(walk(dir_ + "/../" + file_), 0);
        EXPECT_TRUE(same(fh_, file_fh_));
    }
    ASSERT_EQ(walk("./" + file_ + "/"), 0);
    EXPECT_TRUE(same(fh_, file_fh_));
    EXPECT_EQ(walk("no_such_name"), TBS_ST_ENOENT);
    EXPECT_EQ(walk(file_ + "/below"), TBS_ST_ENOTDIR);
    EXPECT_EQ(walk(file_ + "/../" + file_), TBS_ST_ENOTDIR);
    // ".." at the root leaves "small" for the mount's parent, "/", where
    // "other" is the second replica's mount.
    ASSERT_EQ(walk("../other/" + file_), 0);
    EXPECT_TRUE(same(fh_, file_fh_));
    const tbs_uuid_t other = other_replica();
    EXPECT_EQ(tbs_uuid_eq(&replica_, &other), 1);
    ASSERT_FALSE(roots_asked().empty());
    EXPECT_EQ(roots_asked().back(), 0x0b000000u);
    // Above every mount: the prefix lookup finds no repository.
    EXPECT_EQ(walk("../.."), TBS_ST_NOT_FOUND);
}

// A name the view does not select: the walk asks the repository itself
// which element the directory version catalogs under it, with nothing
// installed first.
TEST_F(TesklessE2e, AHiddenNameGivesTheElementTheRepositoryCatalogs) {
    // What the repository holds: the root directory version the view's root
    // stands for, and the file's element in it.
    view_fhandle_t out{};
    view_vstat_t root_vs{};
    view_name_state_t state = 0;
    bool_t flag = FALSE;
    const view_fhandle_t root = view_root();
    ASSERT_EQ(view_getattr(vh_, &root, &out, &root_vs, &state, &flag, nullptr, nullptr), 0);
    qibinfo* q = nullptr;
    ASSERT_EQ(qib_ob_stg_pname_to_qibh(q_->stg.c_str(), 1, &q), 0);
    tbs_dbid_t dir = 0, elem = 0;
    qib_mtype_t m = 0;
    tbs_oid_t want{};
    EXPECT_EQ(qib_obj_oid_to_dbid(q, &root_vs.oid, &dir), 0);
    EXPECT_EQ(nsdir_lookup_obj(q, dir, file_.c_str(), &elem), 0);
    EXPECT_EQ(qib_obj_get_mtype(q, elem, &m), 0);
    EXPECT_EQ(qib_obj_get_oid(q, elem, &want), 0);
    map_db_close_qib(&q);
    ASSERT_EQ(m, 5) << "the file's entry is an element";
    // Every lookup now answers that the view hides the name.
    view_lookup_reply_t l{};
    l.hdr.status = TBS_ST_ENOENT;
    l.word = VIEW_NAME_NOT_SELECTED;
    broker_env::write_file(stg_ + "/lorvex_replies",
                           canned_ + lorvex_test::reply_line(107, xdr_view_lookup_reply_t, &l));
    view_clnt_cache_reset_for_test();
    // Crossed into the repository's root, whose directory version is known.
    EXPECT_EQ(walk("../small/" + file_), TBS_ST_ENOENT);
    EXPECT_EQ(tbs_uuid_eq(&vs_.oid, &want), 1) << lorvex_test::text(vs_.oid);
    broker_env::write_file(stg_ + "/lorvex_replies", canned_);
    view_clnt_cache_reset_for_test();
}

TEST_F(TesklessE2e, LookupsInAWorkspaceOfTheView) {
    ws_test::scratch s;
    const std::string root = s.mk("ws");
    s.mk("ws/small");
    ws_test::write_marker(root, "0123456789abcdef0123456789abcdef", [] {
        char d[TBS_UUID_DSTR_SIZE];
        const tbs_uuid_t u = the_view();
        return std::string(tbs_uuid_to_dstr(&u, d));
    }());
    ws_handle h = nullptr;
    ASSERT_EQ(ws_get_handle(root.c_str(), 0, &h), 0);
    view_fhandle_t fh{};
    view_vstat_t vs{};
    tbs_uuid_t replica{};
    std::uint32_t flags = 0;
    ASSERT_EQ(ws_lookup_pn(h, ("small/" + file_).c_str(), 0, &fh, &vs, &replica, &flags), 0);
    EXPECT_TRUE(same(fh, file_fh_));
    EXPECT_EQ(flags & VIEW_LPN_VIEW_PVT, 0u);
    if (!dir_.empty()) {
        ASSERT_EQ(ws_lookup_pn(h, ("small/" + dir_ + "/../" + file_).c_str(), 0, &fh, &vs,
                               &replica, &flags),
                  0);
        EXPECT_TRUE(same(fh, file_fh_));
    }
    // A file made by hand in the workspace is view-private.
    ws_test::write_file(root + "/small/mine.c", "int x;\n");
    ASSERT_EQ(ws_lookup_pn(h, "small/mine.c", 0, &fh, &vs, &replica, &flags), 0);
    EXPECT_EQ(vs.kind, VIEW_KIND_VIEW_PVT);
    EXPECT_EQ(tbs_uuid_eq(&vs.oid, &WS_OID_WS_PVT), 1);
    EXPECT_EQ(vs.fstat.size, 7);
    EXPECT_EQ(ws_lookup_pn(h, "small/mine.c", WS_LOOKUP_VIEW_ONLY, &fh, &vs, &replica, &flags),
              TBS_ST_ENOENT);
    EXPECT_EQ(ws_lookup_pn(h, "small/absent.c", 0, &fh, &vs, &replica, &flags), TBS_ST_ENOENT);
    // The workspace was saved when it opened.
    char saved[WS_PNAME_SIZE];
    tbs_oid_t oid{};
    const tbs_uuid_t u = the_view();
    ASSERT_EQ(ws_get_pname_by_view_uuid(&u, sizeof saved, saved, &oid), 0);
    EXPECT_EQ(saved, root);
    ws_free_handle(&h);

    // By absolute pathname: the workspace opened and closed for the lookup.
    view_handle vh2 = nullptr;
    tbs_uuid_t view_uuid{};
    ASSERT_EQ(view_ws_lookup_pn((root + "/small/" + file_).c_str(), 0, &vh2, &fh, &vs, &replica,
                                &view_uuid),
              0);
    EXPECT_TRUE(same(fh, file_fh_));
    EXPECT_EQ(tbs_uuid_eq(&view_uuid, &u), 1);
    ASSERT_NE(vh2, nullptr);
    view_free_handle(vh2);
    EXPECT_EQ(view_ws_lookup_pn(root.c_str(), 0, nullptr, &fh, &vs, &replica, &view_uuid),
              TBS_ST_NOT_OBJECT);
    // The registry's answers for the workspace's view.
    char tag[64], host[64], lpath[WS_PNAME_SIZE], rem[WS_PNAME_SIZE];
    ASSERT_EQ(ws_get_view((root + "/small/x").c_str(), &view_uuid, sizeof tag, tag, sizeof host,
                          host, 0, nullptr, sizeof lpath, lpath, sizeof rem, rem),
              0);
    EXPECT_STREQ(tag, "a");
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_EQ(lpath, stg_);
    EXPECT_STREQ(rem, "small/x");
    EXPECT_EQ(ws_get_view((root + "/small/x").c_str(), &view_uuid, 0, nullptr, 0, nullptr, 0,
                          nullptr, 0, nullptr, 4, rem),
              TBS_ST_ENAMETOOLONG);
}

std::string marker_uuid() {
    char d[TBS_UUID_DSTR_SIZE];
    const tbs_uuid_t u = the_view();
    return tbs_uuid_to_dstr(&u, d);
}

TEST_F(TesklessE2e, HandlesForTheViewHandleOfAWorkspaceOpenedBefore) {
    ASSERT_EQ(view_setprop(vh_, VIEW_PROP_WS_VIEW, 1), 0);
    ws_handle h = nullptr;
    // Not opened in this process yet.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ws_get_handle_by_viewh(vh_, &h), TBS_ST_NOT_FOUND);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to determine snapshot view: "), std::string::npos) << err;
    EXPECT_NE(err.find("Unable to open snapshot view.\n"), std::string::npos) << err;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ws_get_handle_by_viewh_silent(vh_, &h), TBS_ST_NOT_FOUND);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ws_test::scratch s;
    const std::string root = s.mk("ws");
    ws_test::write_marker(root, "00112233445566778899aabbccddeeff", marker_uuid());
    ws_handle opened = nullptr;
    ASSERT_EQ(ws_get_handle((root + "/x").c_str(), 1, &opened), 0);
    ASSERT_EQ(ws_get_handle_by_viewh(vh_, &h), 0);
    EXPECT_STREQ(ws_get_pname(h), root.c_str());
    EXPECT_EQ(tbs_uuid_eq(ws_get_ws_oid(h), ws_get_ws_oid(opened)), 1);
    view_handle own = ws_get_view_handle(h, 0);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, vh_);  // a duplicate, freed with the workspace handle
    int automatic = -1;
    EXPECT_EQ(ws_get_is_automatic_view(h, &automatic), 0);
    EXPECT_EQ(automatic, 0);
    ws_free_handle(&h);
    ws_free_handle(&opened);

    // A view that is no snapshot view.
    ASSERT_EQ(view_setprop(vh_, VIEW_PROP_WS_VIEW, 0), 0);
    EXPECT_EQ(ws_get_handle_by_viewh_silent(vh_, &h), TBS_ST_ERROR);
    EXPECT_EQ(h, nullptr);
}

TEST_F(TesklessE2e, AWebViewIsWarnedOfOnce) {
    ASSERT_EQ(view_setprop(vh_, VIEW_PROP_WEBVIEW, 1), 0);
    ws_test::scratch s;
    const std::string root = s.mk("web");
    ws_test::write_marker(root, "00112233445566778899aabbccddeeff", marker_uuid());
    std::string first, second;
    for (std::string* err : {&first, &second}) {
        ws_handle h = nullptr;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ws_get_handle(root.c_str(), 0, &h), 0);
        *err = ::testing::internal::GetCapturedStderr();
        ws_free_handle(&h);
    }
    EXPECT_NE(first.find("This tool should not be used to access a Web View."), std::string::npos)
        << first;
    EXPECT_EQ(second.find("Web View"), std::string::npos) << second;
    // Objects of a web view are all absent from the workspace.
    ws_handle h = nullptr;
    ASSERT_EQ(ws_get_handle(root.c_str(), 0, &h), 0);
    ws_test::write_file(root + "/here", "x");
    int absent = 0;
    tbs_fstat_db_t fs{};
    EXPECT_EQ(ws_get_wso_info(h, "here", &absent, &fs), 0);
    EXPECT_EQ(absent, 1);
    ws_free_handle(&h);
    ASSERT_EQ(view_setprop(vh_, VIEW_PROP_WEBVIEW, 0), 0);
}

TEST_F(TesklessE2e, TheGlobalPathnameOfALoadedObject) {
    ws_test::scratch s;
    const std::string root = s.mk("ws");
    ws_test::write_marker(root, "00112233445566778899aabbccddeeff", marker_uuid());
    ws_handle h = nullptr;
    ASSERT_EQ(ws_get_handle(root.c_str(), 0, &h), 0);
    char out[WS_PNAME_SIZE];
    ASSERT_EQ(ws_gpath(h, &file_fh_, 0, sizeof out, out), 0);
    EXPECT_EQ(std::string(out), "small/" + file_);
    // Version-extended: the repository's own id string of the version the
    // view selects, asked of the qib with nothing installed first.
    view_fhandle_t fh2{};
    view_vstat_t vs{};
    view_name_state_t state = 0;
    bool_t flag = FALSE;
    ASSERT_EQ(view_getattr(vh_, &file_fh_, &fh2, &vs, &state, &flag, nullptr, nullptr), 0);
    ASSERT_EQ(ws_gpath(h, &file_fh_, 1, sizeof out, out), 0);
    EXPECT_EQ(std::string(out), "small/" + file_ + "@@/main/2") << text(vs.oid);
    EXPECT_EQ(ws_gpath(h, &file_fh_, 0, 8, out), TBS_ST_ENAMETOOLONG);
    ws_free_handle(&h);
}

// A global pathname is the tag and the server's pathname below it: an
// answer that is absolute or climbs above the repository is refused, one
// that climbs and comes back is given without its dots.
TEST_F(TesklessE2e, AHostileGlobalPathnameOfTheViewServerIsRefused) {
    ws_test::scratch s;
    const std::string root = s.mk("ws");
    ws_test::write_marker(root, "00112233445566778899aabbccddeeff", marker_uuid());
    struct row {
        const char* given;
        tbs_status_t st;
        const char* want;
    } rows[] = {
        {"../../etc/passwd", TBS_ST_EINVAL, nullptr},
        {"/etc/passwd", TBS_ST_EINVAL, nullptr},
        {"d/../../x", TBS_ST_EINVAL, nullptr},
        {"..", TBS_ST_EINVAL, nullptr},
        {"d/./../e//f", TBS_STATUS_OK, "small/e/f"},
        {".", TBS_STATUS_OK, "small"},
    };
    for (const row& r : rows) {
        view_gpath_reply_t g{};
        g.pname1 = const_cast<char*>(r.given);
        g.pname2 = const_cast<char*>("");
        // The canned replies with the fixture's own global pathname left out.
        std::istringstream in(canned_);
        std::string replies, l;
        while (std::getline(in, l))
            if (l.rfind("15 ", 0) != 0) replies += l + "\n";
        broker_env::write_file(stg_ + "/lorvex_replies",
                               replies + lorvex_test::reply_line(15, xdr_view_gpath_reply_t, &g));
        ws_handle h = nullptr;
        ASSERT_EQ(ws_get_handle(root.c_str(), 0, &h), 0);
        char out[WS_PNAME_SIZE] = "untouched";
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ws_gpath(h, &file_fh_, 0, sizeof out, out), r.st) << r.given;
        const std::string err = ::testing::internal::GetCapturedStderr();
        ws_free_handle(&h);
        if (r.want != nullptr) {
            EXPECT_EQ(std::string(out), r.want) << r.given;
        } else {
            EXPECT_STREQ(out, "untouched") << r.given;
            EXPECT_NE(err.find("Unable to determine path of object: "), std::string::npos)
                << r.given << err;
        }
    }
}

// The lookups the view server answered in a build session: the session word
// of each lookup call it logged.
std::vector<std::uint32_t> lookup_sessions(const std::string& stg) {
    std::ifstream f(stg + "/lorvex_calls");
    std::vector<std::uint32_t> out;
    std::string l;
    while (std::getline(f, l)) {
        std::istringstream in(l);
        std::uint32_t proc = 0;
        std::string xid, bh0;
        if (in >> proc >> xid >> bh0 && proc == 107)
            out.push_back(static_cast<std::uint32_t>(std::strtoul(bh0.c_str(), nullptr, 0)));
    }
    return out;
}

TEST_F(TesklessE2e, ALookupInABuildSessionOfItsOwn) {
    ws_test::scratch s;
    const std::string root = s.mk("ws");
    s.mk("ws/small");
    ws_test::write_marker(root, "00112233445566778899aabbccddeeff", marker_uuid());
    ws_handle h = nullptr;
    ASSERT_EQ(ws_get_handle(root.c_str(), 0, &h), 0);
    const std::size_t before = lookup_sessions(stg_).size();
    view_fhandle_t fh{};
    view_lookup_out_t out{};
    out.fh = &fh;
    ASSERT_EQ(ws_lookup_ext(h, ("small/" + file_).c_str(), 0, 1, &out), 0);
    EXPECT_TRUE(same(fh, file_fh_));
    const auto sessions = lookup_sessions(stg_);
    ASSERT_GT(sessions.size(), before);
    EXPECT_NE(sessions.back(), 0u);
    // The handle carries no session afterwards, and the server holds none.
    view_bhandle_t bh{};
    view_get_bhandle(ws_get_view_handle(h, 0), &bh);
    EXPECT_EQ(bh.words[0], 0u);
    const std::string state = "\n" + broker_env::read_file(stg_ + "/lorvex_state");
    EXPECT_EQ(state.find("\nsession "), std::string::npos) << state;
    ws_free_handle(&h);
}

// Every name below the folder, for what a test may not have made.
void names_below(const std::string& dir, std::vector<std::string>* out) {
    const std::string cmd = "find '" + dir + "' > '" + dir + ".list'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(dir + ".list");
    std::string l;
    while (std::getline(f, l)) out->push_back(l);
}

TEST_F(TesklessE2e, HostileLinksOfTheViewServerReachNothingOutsideTheWorkspace) {
    ws_test::scratch s;
    const std::string root = s.mk("ws/in");
    ws_test::write_marker(root, "00112233445566778899aabbccddeeff", marker_uuid());
    ASSERT_EQ(view_setprop(vh_, VIEW_PROP_WS_USES_SLINKS, 1), 0);
    for (const char* text : {"../../../../../../outside", "/etc", "../../../.."}) {
        // Every name is a link, and every link reads as the text.
        view_lookup_reply_t l{};
        l.fh = file_fh_;
        l.vstat.kind = VIEW_KIND_SLINK;
        l.vstat.fstat.kind = 5;
        view_readlink_reply_t rl{};
        rl.pname = const_cast<char*>(text);
        broker_env::write_file(stg_ + "/lorvex_replies",
                               canned_ + lorvex_test::reply_line(107, xdr_view_lookup_reply_t, &l) +
                                   lorvex_test::reply_line(29, xdr_view_readlink_reply_t, &rl));
        view_clnt_cache_reset_for_test();
        std::vector<std::string> before, after;
        ASSERT_NO_FATAL_FAILURE(names_below(s.dir, &before));
        ws_handle h = nullptr;
        ASSERT_EQ(ws_get_handle(root.c_str(), 0, &h), 0);
        ::testing::internal::CaptureStderr();
        EXPECT_NE(ws_mk_wso_path(h, "small/x/y"), 0) << text;
        view_fhandle_t fh{};
        view_vstat_t vs{};
        tbs_uuid_t replica{};
        std::uint32_t flags = 0;
        EXPECT_NE(ws_lookup_pn(h, "small/x", WS_LOOKUP_FOLLOW | WS_LOOKUP_VIEW_ONLY, &fh, &vs,
                               &replica, &flags),
                  0)
            << text;
        EXPECT_NE(ws_lookup_pn(h, "small/x/y", WS_LOOKUP_VIEW_ONLY, &fh, &vs, &replica, &flags), 0)
            << text;
        const std::string err = ::testing::internal::GetCapturedStderr();
        ws_free_handle(&h);
        ASSERT_NO_FATAL_FAILURE(names_below(s.dir, &after));
        // At most the repository's mount directory is made in the workspace.
        for (const std::string& n : after) {
            if (std::find(before.begin(), before.end(), n) != before.end()) continue;
            EXPECT_TRUE(n == root + "/small" || n == s.dir + ".list") << n << " for " << text;
        }
        EXPECT_NE(err.find("Refusing the link text"), std::string::npos) << err;
    }
    ASSERT_EQ(view_setprop(vh_, VIEW_PROP_WS_USES_SLINKS, 0), 0);
}

}  // namespace
