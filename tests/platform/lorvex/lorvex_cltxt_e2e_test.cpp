// Cleartext handles against the stand-in view server serving the example
// qib, whose file-transfer server hands over the cleartexts a snapshot view
// fetches: a file on disk named in place, a fetched copy removed on release
// unless retained, directories and a workspace root refused; and, with no
// versioning file system on this host, invalidations told to the view
// server instead.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>
#include <string>

#include "../../lib/view/client/ws/ws_test_util.h"
#include "broker_env.h"
#include "lorvex_qib_fixture.h"
#include "lorvex_view_util.h"
#include "qib/handle.h"
#include "qib/map_db.h"
#include "qib/qib_ob.h"
#include "qib/qib_tools.h"
#include "server_env.h"
#include "tbs/status.h"
#include "tbs/teskm.h"
#include "view/view_handle.h"
#include "view/view_ns_ops.h"
#include "view/view_ops.h"
#include "view/view_teskless.h"
#include "view/view_tesk.h"
#include "view/view_ws.h"

BROKER_ENV_MAIN()

namespace {

using lorvex_test::slurp;
using lorvex_test::the_view;

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The file the snapshot-view lookup stand-in finds, by its handle.
view_fhandle_t found_fh{};
tbs_status_t found_lookup(const char*, int, view_fhandle_t* fh, view_vstat_t* vstat, tbs_uuid_t*,
                          tbs_uuid_t* uuid) {
    *fh = found_fh;
    vstat->kind = 3;
    vstat->fstat.kind = 1;
    *uuid = the_view();
    return 0;
}

// The example qib seen as stored on another host while this lives: its
// files then move through the file-transfer service.
struct remote_qib {
    qibinfo* q = nullptr;
    explicit remote_qib(const tbs_uuid_t& replica) {
        const tbs_oid_t none{};
        EXPECT_EQ(qib_ob_register_replica(&replica, &none, "", "", 1, &q), 0);
        if (q != nullptr) q->locality_known = 1, q->is_local = 0;
    }
    ~remote_qib() {
        if (q != nullptr) q->locality_known = 0;
    }
};

class LorvexCltxt : public lorvex_test::example_view_suite<LorvexCltxt> {
protected:
    static void SetUpTestSuite() {
        example_view_suite::SetUpTestSuite();
        if (HasFatalFailure() || !laid_out()) return;
        ASSERT_NO_FATAL_FAILURE(
            lorvex_test::give_first_file_data(*q_, root_elem_, data(), &qh_, &name_));
    }
    static std::string data() { return lorvex_test::example_data(); }
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        if (!laid_out()) GTEST_SKIP() << why_not();
        ASSERT_NO_FATAL_FAILURE(lorvex_test::open_view(stg_, &vh_));
        view_tesk_reset_for_test();
    }
    void TearDown() override {
        view_tesk_reset_for_test();
        if (vh_ != nullptr) view_setprop(vh_, VIEW_PROP_WS_VIEW, 0);
        lorvex_test::close_view(HasFailure(), *q_, broker_, &vh_);
    }
    view_fhandle_t file_fh() {
        view_fhandle_t root{};
        root.uuid = the_view();
        view_fhandle_t fh{};
        view_vstat_t vs{};
        std::uint32_t word = 0, ulong = 0;
        bool_t flag = 0;
        tbs_timeval_t tv{};
        EXPECT_EQ(view_lookup(vh_, &root, name_.c_str(), 0, nullptr, &fh, &vs, &word, &ulong, &flag,
                              &tv),
                  0);
        return fh;
    }

    inline static std::string name_;
    view_handle vh_ = nullptr;
};

// The cleartext moves through the workspace transfer.  The stand-in's file
// handles carry the view's uuid, so the replica is the one whose storage
// holds the server's pathname; a replica stored on this host moves no
// files, and its pool's cleartext is named in place.
TEST_F(LorvexCltxt, ASnapshotViewFetchesACopyThatTheReleaseRemovesUnlessRetained) {
    ASSERT_EQ(view_setprop(vh_, VIEW_PROP_WS_VIEW, 1), 0);
    const view_fhandle_t fh = file_fh();
    view_cltxt_handle_t h = nullptr;
    ASSERT_EQ(view_cltxt_get_handle_from_fh(vh_, &fh, &h), 0);
    EXPECT_EQ(h->from_view, 1);
    EXPECT_EQ(h->remove, 0);
    const std::string named = h->pname;
    EXPECT_EQ(named.compare(0, q_->stg.size(), q_->stg), 0) << named;
    view_cltxt_free_handle(&h);
    EXPECT_TRUE(exists(named)) << "the pool's cleartext is never removed";

    // Stored on another host: the transfer fetches a copy.
    const remote_qib remote(q_->replica);
    ASSERT_EQ(view_cltxt_get_handle_from_fh(vh_, &fh, &h), 0);
    int from_view = -1;
    const char* pname = nullptr;
    ASSERT_EQ(view_cltxt_get_pname(h, &from_view, &pname), 0);
    EXPECT_EQ(from_view, 1);
    const std::string copy = pname;
    EXPECT_EQ(copy.find(q_->stg), std::string::npos) << "a local copy, not the pool's file";
    EXPECT_NE(copy.find(VIEW_CLTXT_TMP_PREFIX), std::string::npos) << copy;
    EXPECT_EQ(slurp(copy), data());
    view_cltxt_free_handle(&h);
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(exists(copy));
    // Retained: the copy outlives its handle.
    ASSERT_EQ(view_cltxt_get_handle_from_fh(vh_, &fh, &h), 0);
    const std::string kept = h->pname;
    ASSERT_EQ(kept.find(q_->stg), std::string::npos) << kept;
    view_cltxt_retain_cltxt(&h);
    view_cltxt_free_handle(&h);
    EXPECT_EQ(slurp(kept), data());
    ::unlink(kept.c_str());
    // The view's root is a directory.
    view_fhandle_t root{};
    root.uuid = the_view();
    EXPECT_EQ(view_cltxt_get_handle_from_fh(vh_, &root, &h), TBS_ST_EISDIR);
    EXPECT_EQ(h, nullptr);
}

TEST_F(LorvexCltxt, AnotherViewNamesTheServersCleartextInPlace) {
    ASSERT_EQ(view_setprop(vh_, VIEW_PROP_WS_VIEW, 0), 0);
    const view_fhandle_t fh = file_fh();
    view_cltxt_handle_t h = nullptr;
    ASSERT_EQ(view_cltxt_get_handle_from_fh(vh_, &fh, &h), 0);
    const std::string named = h->pname;
    EXPECT_EQ(h->from_view, 1);
    EXPECT_EQ(h->remove, 0);
    EXPECT_EQ(named.compare(0, q_->stg.size(), q_->stg), 0) << named;
    view_cltxt_free_handle(&h);
    EXPECT_TRUE(exists(named)) << "the pool's cleartext is never removed";
}

TEST_F(LorvexCltxt, PathnamesOnDiskInAWorkspaceAndAtItsRoot) {
    ws_test::scratch s;
    // A file on disk: itself, both words 0, and nothing removed.
    const std::string plain = s.dir + "/plain.txt";
    ws_test::write_file(plain, "text");
    view_cltxt_handle_t h = nullptr;
    ASSERT_EQ(view_cltxt_get_handle(plain.c_str(), &h), 0);
    int from_view = -1;
    const char* pname = nullptr;
    ASSERT_EQ(view_cltxt_get_pname(h, &from_view, &pname), 0);
    EXPECT_EQ(from_view, 0);
    EXPECT_EQ(h->remove, 0);
    EXPECT_EQ(std::string(pname), plain);
    view_cltxt_free_handle(&h);
    EXPECT_EQ(ws_test::read_file(plain), "text");
    EXPECT_EQ(view_cltxt_get_pname(nullptr, &from_view, &pname), TBS_ST_ERROR);
    view_cltxt_free_handle(&h);  // a null handle is left alone
    // A directory on disk.
    EXPECT_EQ(view_cltxt_get_handle(s.dir.c_str(), &h), TBS_ST_EISDIR);
    // Not on disk and in no workspace: the workspace code's answer.
    EXPECT_EQ(view_cltxt_get_handle((s.dir + "/none").c_str(), &h), TBS_ST_NOT_OBJECT);

    // A workspace of the view.
    ASSERT_EQ(view_setprop(vh_, VIEW_PROP_WS_VIEW, 1), 0);
    const std::string root = s.dir + "/ws";
    ws_handle wh = nullptr;
    ASSERT_EQ(ws_create(root.c_str(), vh_, 0, 0, &wh), 0);
    ws_free_handle(&wh);
    // Without the file system the workspace and the registry name the view.
    char tag[64] = "", host[64] = "", gpath[1024] = "";
    tbs_uuid_t u{};
    int ws = 0;
    ASSERT_EQ(view_get_view_info_ws((root + "/src/x.c").c_str(), 0, tag, sizeof tag, gpath,
                                    sizeof gpath, host, sizeof host, nullptr, 0, &u, &ws),
              0);
    EXPECT_EQ(ws, 1);
    EXPECT_STREQ(tag, "a");
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_EQ(std::string(gpath), stg_);
    const tbs_uuid_t want = the_view();
    EXPECT_EQ(tbs_uuid_eq(&u, &want), 1);
    EXPECT_EQ(view_get_view_info_ws(plain.c_str(), 0, tag, sizeof tag, nullptr, 0, nullptr, 0,
                                    nullptr, 0, &u, &ws),
              TBS_ST_NOT_OBJECT);
    EXPECT_EQ(ws, 0);
    // The root itself, reached by a pathname that is not on disk.
    EXPECT_EQ(view_cltxt_get_handle((root + "/gone/..").c_str(), &h), TBS_ST_NOT_OBJECT);
    // A file the view holds that is not loaded: the lookup finds it, its
    // cleartext is fetched.
    const remote_qib remote(q_->replica);
    found_fh = file_fh();
    view_tesk_set_ws_lookup_for_test(found_lookup);
    ASSERT_EQ(view_cltxt_get_handle((root + "/" + name_).c_str(), &h), 0);
    EXPECT_EQ(h->from_view, 1);
    EXPECT_EQ(h->remove, 1);
    const std::string copy = h->pname;
    EXPECT_EQ(slurp(copy), data());
    view_cltxt_free_handle(&h);
    EXPECT_FALSE(exists(copy));
    EXPECT_FALSE(exists(root + "/" + name_)) << "nothing is loaded into the workspace";
    EXPECT_EQ(ws_destroy(root.c_str()), 0);
}

// The first word of each request of a procedure the stand-in logged.
std::vector<std::uint32_t> first_words(const std::string& stg, std::uint32_t proc) {
    std::ifstream f(stg + "/lorvex_requests");
    std::vector<std::uint32_t> out;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::uint32_t p = 0;
        std::string w;
        if (in >> p >> w && p == proc)
            out.push_back(static_cast<std::uint32_t>(std::strtoul(w.c_str(), nullptr, 16)));
    }
    return out;
}

TEST_F(LorvexCltxt, WithoutTheFileSystemInvalidationsGoToTheViewServer) {
    ASSERT_NE(tbs_tesk_ws_flags() & TBS_WS_NO_VIEW_ROOT, 0u) << "no versioning file system here";
    broker_env::write_file(stg_ + "/lorvex_replies", "19 00000000\n");
    ::unlink((stg_ + "/lorvex_requests").c_str());
    ASSERT_EQ(view_setprop(vh_, VIEW_PROP_WS_VIEW, 1), 0);
    const tbs_uuid_t qib = q_->replica;
    tbs_oid_t obj{};
    obj.time_low[0] = 0x33;
    int flag = 9;
    // A 126 object is kind 6 to the file system and 5 to the view server.
    EXPECT_EQ(view_tesk_obj_inval_kind(126), 6u);
    EXPECT_EQ(view_inval_obj("a", &qib, &obj, 126, &flag), 0);
    EXPECT_EQ(flag, 1) << "the view is a snapshot view";
    EXPECT_EQ(view_inval_obj("a", &qib, &obj, 130, &flag), 0);
    EXPECT_EQ(view_inval_obj("a", &qib, &obj, 5, &flag), 0);
    EXPECT_EQ(view_inval_name("a", &qib, &obj, "x.c", &flag), 0);
    EXPECT_EQ(view_inval_name_oid("a", &qib, &obj, "x.c", &flag), 0);
    EXPECT_EQ(view_inval_view("a", &flag), 0);
    EXPECT_EQ(view_teskm_inval_qib("a", &qib, &flag), 0);
    EXPECT_EQ(view_teskm_inval_obj_oid("a", &qib, &obj, &flag), 0);
    EXPECT_EQ(first_words(stg_, 19), (std::vector<std::uint32_t>{5, 6, 3, 4, 4, 1, 2, 2}));
    // The view server refusing: the file system's failure stands (its view
    // root does not open).
    broker_env::write_file(stg_ + "/lorvex_replies", "19 000003f9\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(view_inval_view("a", &flag), TBS_ST_NOT_OBJECT);
    ::testing::internal::GetCapturedStderr();
    ::unlink((stg_ + "/lorvex_replies").c_str());
}

TEST_F(LorvexCltxt, TheSnapshotViewLookupAnswersForAFileTheWorkspaceDoesNotHold) {
    ws_test::scratch s;
    const std::string root = s.mk("ws");
    s.mk("ws/small");
    char dense[TBS_UUID_DSTR_SIZE];
    const tbs_uuid_t u = the_view();
    ws_test::write_marker(root, "0123456789abcdef0123456789abcdef", tbs_uuid_to_dstr(&u, dense));
    ws_teskless_reset_for_test();
    ASSERT_NO_FATAL_FAILURE(lorvex_test::can_replica_root(vh_, stg_));
    ASSERT_EQ(view_setprop(vh_, VIEW_PROP_WS_VIEW, 1), 0);
    const std::string path = root + "/small/" + name_;
    const view_fhandle_t want = file_fh();
    // The extended status and the file handle through the walk.
    view_vstat_t v{};
    tbs_uuid_t view_uuid{};
    ASSERT_EQ(view_get_xstat(path.c_str(), 0, &v, nullptr, &view_uuid, nullptr, nullptr), 0);
    EXPECT_EQ(v.fstat.kind, 1u);
    EXPECT_EQ(tbs_uuid_eq(&view_uuid, &u), 1);
    view_fhandle_t fh{};
    ASSERT_EQ(view_get_fhandle(path.c_str(), 0, &fh), 0);
    EXPECT_EQ(std::memcmp(&fh, &want, sizeof fh), 0);
    // The workspace root names no object.
    EXPECT_EQ(view_get_fhandle(root.c_str(), 0, &fh), TBS_ST_NOT_OBJECT);
    // Its cleartext fetched into a copy the release removes.
    const remote_qib remote(q_->replica);
    view_cltxt_handle_t h = nullptr;
    ASSERT_EQ(view_cltxt_get_handle(path.c_str(), &h), 0);
    EXPECT_EQ(h->from_view, 1);
    const std::string copy = h->pname;
    EXPECT_EQ(slurp(copy), data());
    view_cltxt_free_handle(&h);
    EXPECT_FALSE(exists(copy));
    // A name the view does not have.
    EXPECT_EQ(view_cltxt_get_handle((root + "/small/absent.c").c_str(), &h), TBS_ST_ENOENT);
    ::unlink((stg_ + "/lorvex_replies").c_str());
}

}  // namespace
