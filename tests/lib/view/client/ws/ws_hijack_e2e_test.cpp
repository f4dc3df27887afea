// The hijack decision and the finishing of the update decision against the
// stand-in view server on the view of a real qib: the example qib laid out
// and served by qib_server and zephfs_server, lorvex serving a view of it,
// all started by the stand-in broker in the test's own network.  A file of
// the view's root is loaded into a workspace (its load record made through
// the load procedure, its checksum and time through the attribute update)
// and then changed on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <zlib.h>

#include "broker_env.h"
#include "lorvex_qib_fixture.h"
#include "lorvex_view_util.h"
#include "ks/imsg.h"
#include "ks/trace.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_ver.h"
#include "server_env.h"
#include "tbs/status.h"
#include "view/view_handle.h"
#include "view/view_ns_ops.h"
#include "view/view_ops.h"
#include "view/ws_obs.h"
#include "ws_test_util.h"

BROKER_ENV_MAIN()

namespace {

using lorvex_test::the_view;

constexpr std::int32_t T0 = 1'600'000'000;
const tbs_uuid_t kNull{};
// The tag the view's helper registers for the repository.
constexpr const char* kTag = "small";

std::uint32_t crc_of(const std::string& bytes) {
    uLong c = ::crc32(0L, Z_NULL, 0);
    c = ::crc32(c, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    return c == 0 ? 1 : static_cast<std::uint32_t>(c);
}

void set_mtime(const std::string& path, std::int32_t t) {
    struct utimbuf u {};
    u.actime = u.modtime = t;
    ASSERT_EQ(::utime(path.c_str(), &u), 0) << path;
}

tbs_fstat_db_t fstat_of(const std::string& path) {
    struct stat sb {};
    EXPECT_EQ(::stat(path.c_str(), &sb), 0) << path;
    tbs_fstat_db_t f{};
    f.kind = S_ISDIR(sb.st_mode) ? 2 : S_ISLNK(sb.st_mode) ? 5 : 1;
    f.mode = sb.st_mode & 07777;
    f.size = sb.st_size;
    f.times[2].tv_sec = static_cast<std::int32_t>(sb.st_mtime);
    return f;
}

class WsHijack : public lorvex_test::example_view_suite<WsHijack> {
protected:
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        ASSERT_TRUE(laid_out()) << why_not();
        imsg_set_app_name("wshijack");
        // Every test begins with no load records and a plain view.
        ::unlink((stg_ + "/lorvex_state").c_str());
        ASSERT_NO_FATAL_FAILURE(lorvex_test::open_view(stg_, &vh_));
        // The heal looks the file up in the view, from the repository's root.
        ASSERT_NO_FATAL_FAILURE(lorvex_test::can_replica_root(vh_, stg_));
        bool_t was_open = FALSE;
        ASSERT_EQ(view_ws_begin_load_session(vh_, 0, "", "", 0, &was_open, nullptr), 0);
        ASSERT_NO_FATAL_FAILURE(pick_file());
        root_ = s_.dir + "/ws";
        ASSERT_EQ(ws_create(root_.c_str(), vh_, 0, 0, &h_), 0);
        ASSERT_EQ(::mkdir((root_ + "/" + kTag).c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(load());
    }
    void TearDown() override {
        ws_free_handle(&h_);
        lorvex_test::close_view(HasFailure(), *q_, broker_, &vh_);
    }

    // The server's evaluation of the loaded file asking for the checksum
    // check, the checksum recorded that of the loaded bytes.
    view_ws_wso_upd_info_t cksum_check(decltype(view_ws_wso_upd_info_t::name_state) name_state,
                                       decltype(view_ws_wso_upd_info_t::action) action) const {
        view_ws_wso_upd_info_t u = upd_;
        u.flags = WS_WSO_NEED_CKSUM_CHK;
        u.cksum = crc_of(bytes_);
        u.name_state = name_state;
        u.action = action;
        return u;
    }

    // The first regular file of the view's root with some bytes.
    void pick_file() {
        const view_fhandle_t root = view_root();
        for (const auto& e : lorvex_test::view_entries(vh_, root)) {
            view_fhandle_t fh{};
            view_vstat_t vs{};
            std::uint32_t w = 0, u = 0;
            bool_t flag = FALSE;
            tbs_timeval_t t{};
            if (view_lookup(vh_, &root, e.first.c_str(), 0, nullptr, &fh, &vs, &w, &u, &flag, &t) !=
                0)
                continue;
            if (vs.fstat.kind == 1 && vs.fstat.size > 0) {
                leaf_ = e.first;
                rel_ = std::string(kTag) + "/" + leaf_;
                fh_ = fh;
                size_ = vs.fstat.size;
                return;
            }
        }
        FAIL() << "no file with bytes in the view's root";
    }

    std::string path() const { return root_ + "/" + rel_; }

    // Loads the file as the update run would: the view server records the
    // load, the file is written with the record's size and time, and its
    // checksum and time are sent back.
    void load() {
        const view_fhandle_t root = view_root();
        view_fhandle_t fh{};
        ASSERT_EQ(view_ws_load_one_object(vh_, nullptr, &root, kTag, leaf_.c_str(), 0, T0, nullptr,
                                          nullptr, &upd_, &fh),
                  0);
        ASSERT_EQ(upd_.fstat.size, size_);
        bytes_ = std::string(static_cast<std::size_t>(size_), 'a');
        ws_test::write_file(path(), bytes_);
        ASSERT_NO_FATAL_FAILURE(set_mtime(path(), T0));
        ASSERT_EQ(view_ws_upd_wso_attrs(vh_, kTag, leaf_.c_str(), WS_ATTR_CKSUM | WS_ATTR_MTIME,
                                        crc_of(bytes_), T0),
                  0);
    }

    // The view server's own answer for the file as it is now.
    void ask(std::int32_t* modified, std::int32_t* need_cksum, std::uint32_t* recorded,
             std::uint32_t* reason) {
        view_ws_wso_info_t i{};
        i.fstat = fstat_of(path());
        ASSERT_EQ(view_ws_is_modified_wso_ext(vh_, rel_.c_str(), &i, modified, need_cksum,
                                              recorded, reason),
                  0);
    }

    ws_wso_info_t info() const {
        ws_wso_info_t i{};
        i.fstat = fstat_of(path());
        return i;
    }

    // The version the server last recorded for the file: a new load
    // reports it as the one it replaces.
    tbs_oid_t recorded_version() {
        const view_fhandle_t root = view_root();
        view_ws_wso_upd_info_t again{};
        view_fhandle_t fh{};
        EXPECT_EQ(view_ws_load_one_object(vh_, nullptr, &root, kTag, leaf_.c_str(), 0, T0, nullptr,
                                          nullptr, &again, &fh),
                  0);
        return again.old_version;
    }

    ws_test::scratch s_;
    view_handle vh_ = nullptr;
    ws_handle h_ = nullptr;
    // The file's leaf and its workspace pathname beneath the repository's
    // tag, as an update run loads it.
    std::string root_, leaf_, rel_, bytes_;
    view_fhandle_t fh_{};
    std::int64_t size_ = 0;
    view_ws_wso_upd_info_t upd_{};
};

TEST_F(WsHijack, AnUnchangedFileIsNotHijackedAndNeedsNoChecksum) {
    ws_wso_info_t i = info();
    int modified = -1;
    std::uint32_t reason = 99;
    ASSERT_EQ(ws_is_modified_wso_ext(h_, 0, rel_.c_str(), &i, nullptr, &modified, &reason), 0);
    EXPECT_EQ(modified, 0);
    EXPECT_EQ(reason, WS_IS_MOD_VALID_FRZ_FLAG);
    EXPECT_EQ(i.cksum, 0u);
}

TEST_F(WsHijack, AnMtimeOnlyChangeIsHealedAndTheServerLearnsTheTime) {
    ASSERT_NO_FATAL_FAILURE(set_mtime(path(), T0 + 100));
    std::int32_t mod = 0, need = 0;
    std::uint32_t recorded = 0, why = 0;
    ASSERT_NO_FATAL_FAILURE(ask(&mod, &need, &recorded, &why));
    EXPECT_EQ(need, 1);
    EXPECT_EQ(recorded, crc_of(bytes_));
    EXPECT_EQ(why, WS_IS_MOD_MTIME | WS_IS_MOD_VALID_FRZ_FLAG);

    ws_wso_info_t i = info();
    int modified = -1;
    std::uint32_t reason = 0;
    ASSERT_EQ(ws_is_modified_wso_ext(h_, 0, rel_.c_str(), &i, nullptr, &modified, &reason), 0);
    EXPECT_EQ(modified, 0);
    EXPECT_EQ(i.cksum, crc_of(bytes_));
    // The server took the new time: no checksum is asked for again.
    ASSERT_NO_FATAL_FAILURE(ask(&mod, &need, &recorded, &why));
    EXPECT_EQ(mod, 0);
    EXPECT_EQ(need, 0);
    EXPECT_EQ(why, WS_IS_MOD_VALID_FRZ_FLAG);
}

TEST_F(WsHijack, ChangedContentsAreHijackedByChecksumOrSize) {
    std::string changed = bytes_;
    changed[0] = 'b';
    ws_test::write_file(path(), changed);
    ASSERT_NO_FATAL_FAILURE(set_mtime(path(), T0 + 5));
    ws_wso_info_t i = info();
    int modified = 0;
    std::uint32_t reason = 0;
    ASSERT_EQ(ws_is_modified_wso_ext(h_, 0, rel_.c_str(), &i, nullptr, &modified, &reason), 0);
    EXPECT_EQ(modified, 1);
    EXPECT_EQ(reason, WS_IS_MOD_MTIME | WS_IS_MOD_CKSUM | WS_IS_MOD_VALID_FRZ_FLAG);
    EXPECT_STREQ(ws_is_mod_flags_to_str(reason), "MTIME CKSUM VALID_FRZ_FLAG");
    // Not healed: the server still asks.
    std::int32_t mod = 0, need = 0;
    std::uint32_t recorded = 0, why = 0;
    ASSERT_NO_FATAL_FAILURE(ask(&mod, &need, &recorded, &why));
    EXPECT_EQ(need, 1);

    ws_test::write_file(path(), bytes_ + "more");
    ASSERT_NO_FATAL_FAILURE(set_mtime(path(), T0));
    i = info();
    modified = 0;
    ASSERT_EQ(ws_is_modified_wso(h_, 0, rel_.c_str(), &i, nullptr, &modified), 0);
    EXPECT_EQ(modified, 1);
    EXPECT_EQ(i.cksum, 0u);  // the size told: nothing read
}

TEST_F(WsHijack, ObjectsThatCannotBeLoadedAreNeverHijackedAndUnloadedOnesAlways) {
    ws_test::write_file(path(), "changed");
    ws_wso_info_t i = info();
    ws_obj_info_t element{2};  // an element, not a version
    int modified = -1;
    std::uint32_t reason = 7;
    ASSERT_EQ(ws_is_modified_wso_ext(h_, 0, rel_.c_str(), &i, &element, &modified, &reason), 0);
    EXPECT_EQ(modified, 0);
    EXPECT_EQ(reason, 0u);
    ws_test::write_file(root_ + "/private.txt", "mine");
    i = info();
    i.fstat = fstat_of(root_ + "/private.txt");
    ASSERT_EQ(ws_is_modified_wso_ext(h_, 0, "private.txt", &i, nullptr, &modified, &reason), 0);
    EXPECT_EQ(modified, 1);
    EXPECT_EQ(reason, WS_IS_MOD_VALID_FRZ_FLAG | WS_IS_MOD_NOT_FROZEN);
}

// A link in a view that uses links stands for its target, found by the
// target's global pathname: the link itself was never loaded, so judged
// where it lies it always reads as hijacked.
TEST_F(WsHijack, ALinkIsJudgedByItsTargetWhereTheViewUsesLinks) {
    broker_env::write_file(stg_ + "/lorvex_replies",
                           lorvex_test::replica_root_line(vh_) + lorvex_test::gpath_line(leaf_));
    const std::string link = std::string(kTag) + "/alink";
    ASSERT_EQ(::symlink(leaf_.c_str(), (root_ + "/" + link).c_str()), 0);
    struct row {
        int uses_slinks, is_link;
        bool change_target;
        int modified;
    } rows[] = {
        {0, 1, false, 1},  // judged where it lies
        {1, 0, false, 1},  // not a link
        {1, 1, false, 0},  // the unchanged target
        {1, 1, true, 1},   // the target hijacked
    };
    for (const row& r : rows) {
        if (r.change_target) {
            ws_test::write_file(path(), std::string(bytes_.size(), 'b'));
            ASSERT_NO_FATAL_FAILURE(set_mtime(path(), T0 + 5));
        }
        h_->uses_slinks = ws_cached_prop{1, r.uses_slinks};
        ws_wso_info_t i = info();
        int modified = -1;
        ASSERT_EQ(ws_is_modified_wso_slink(h_, r.is_link, link.c_str(), &i, nullptr, &fh_,
                                           &modified),
                  0)
            << r.uses_slinks << r.is_link;
        EXPECT_EQ(modified, r.modified) << r.uses_slinks << r.is_link << r.change_target;
    }
}

TEST_F(WsHijack, InAWebViewAHijackedFileIsDeletedAndReportedUnchanged) {
    ASSERT_EQ(view_setprop(vh_, VIEW_PROP_WEBVIEW, 1), 0);
    ws_free_handle(&h_);  // its answers are cached: a handle made now asks again
    ASSERT_EQ(ws_get_handle(root_.c_str(), 0, &h_), 0);
    ws_test::write_file(path(), bytes_ + "x");
    ws_wso_info_t i = info();
    int modified = -1;
    std::uint32_t reason = 0;
    testing::internal::CaptureStderr();
    const tbs_status_t st =
        ws_is_modified_wso_ext(h_, 0, rel_.c_str(), &i, nullptr, &modified, &reason);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(st, 0);
    EXPECT_EQ(modified, 0);
    EXPECT_EQ(reason, 0u);
    struct stat sb {};
    EXPECT_NE(::lstat(path().c_str(), &sb), 0);
    ASSERT_EQ(view_setprop(vh_, VIEW_PROP_WEBVIEW, 0), 0);
}

TEST_F(WsHijack, AHijackedFileIsKeptRenamedAsideOrOverwrittenByThePreferences) {
    const struct {
        std::uint32_t prefs, flags;
        std::int32_t action;
        const char* renamed;
    } cases[] = {
        {0, 0, WS_UPD_NONE, ""},
        {WS_PREF_WSFILE_UPD_MOD, 0, WS_UPD_RENAME, ".keep"},
        {WS_PREF_WSFILE_UPD_MOD | WS_PREF_WSFILE_NRENAME_MOD, 0, WS_UPD_OVERWRITE, ""},
        {WS_PREF_WSFILE_UPD_MOD, WS_WSO_CHECKEDOUT, WS_UPD_NONE, ""},
        {WS_PREF_WSFILE_UPD_MOD | WS_PREF_WSFILE_NRENAME_MOD, WS_WSO_CHECKEDOUT, WS_UPD_NONE, ""},
    };
    for (const auto& c : cases) {
        view_ws_wso_upd_info_t u = upd_;
        u.flags = WS_WSO_MODIFIED_WSO | c.flags;
        u.action = WS_UPD_NONE;
        u.new_name[0] = '\0';
        ws_set_load_preferences(h_, 0, 1);
        ws_set_load_preferences(h_, c.prefs, 1);
        ws_wso_info_t i = info();
        ASSERT_EQ(ws_finish_wso_upd_eval(h_, rel_.c_str(), &i, &u), 0);
        EXPECT_EQ(u.action, c.action) << c.prefs << " " << c.flags;
        EXPECT_EQ(std::string(u.new_name), c.renamed[0] != '\0' ? leaf_ + c.renamed : "");
    }
    // ".keep" taken: made unique, nothing in the way moved.
    ws_test::write_file(path() + ".keep", "older");
    view_ws_wso_upd_info_t u = upd_;
    u.flags = WS_WSO_MODIFIED_WSO;
    u.action = WS_UPD_NONE;
    u.new_name[0] = '\0';
    ws_set_load_preferences(h_, 0, 1);
    ws_set_load_preferences(h_, WS_PREF_WSFILE_UPD_MOD, 1);
    ws_wso_info_t i = info();
    ASSERT_EQ(ws_finish_wso_upd_eval(h_, rel_.c_str(), &i, &u), 0);
    EXPECT_EQ(u.action, WS_UPD_RENAME);
    EXPECT_EQ(std::string(u.new_name), leaf_ + ".keep.1");
    EXPECT_EQ(ws_test::read_file(path() + ".keep"), "older");
    // The rename carried out by the add keeps the hijacked file aside.
    u.pname[0] = '\0';
    std::uint32_t ck = 0;
    ASSERT_EQ(ws_add_wso_file(h_, rel_.c_str(), &u, nullptr, nullptr, &ck), 0);
    EXPECT_EQ(ws_test::read_file(path() + ".keep.1"), bytes_);
}

TEST_F(WsHijack, AChecksumThatDiffersFromTheRecordedOneMakesTheObjectHijacked) {
    std::string changed = bytes_;
    changed[0] = 'z';
    ws_test::write_file(path(), changed);
    const struct {
        std::int32_t in, out;
    } cases[] = {{WS_NS_SAME_VERSION, WS_NS_VER_MODIFIED}, {WS_NS_OLD_VERSION, WS_NS_MODIFIED}};
    ws_set_load_preferences(h_, WS_PREF_WSFILE_UPD_MOD, 1);
    for (const auto& c : cases) {
        view_ws_wso_upd_info_t u = cksum_check(c.in, WS_UPD_OVERWRITE);
        ws_wso_info_t i = info();
        ASSERT_EQ(ws_finish_wso_upd_eval(h_, rel_.c_str(), &i, &u), 0);
        EXPECT_EQ(u.name_state, c.out);
        EXPECT_EQ(u.flags, WS_WSO_NEED_CKSUM_CHK | WS_WSO_MODIFIED_WSO);
        EXPECT_EQ(u.action, WS_UPD_RENAME);
        EXPECT_EQ(i.cksum, crc_of(changed));
    }
    // Equal: the server's decision stands.
    ws_test::write_file(path(), bytes_);
    view_ws_wso_upd_info_t u = cksum_check(WS_NS_SAME_VERSION, WS_UPD_NONE);
    ws_wso_info_t i = info();
    ASSERT_EQ(ws_finish_wso_upd_eval(h_, rel_.c_str(), &i, &u), 0);
    EXPECT_EQ(u.name_state, WS_NS_SAME_VERSION);
    EXPECT_EQ(u.action, WS_UPD_NONE);
    // Any other state is an internal error.
    u.name_state = WS_NS_NO_WSO;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ws_finish_wso_upd_eval(h_, rel_.c_str(), &i, &u), TBS_ST_ERROR);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(broker_env::read_file(q_->host + "/log/error_log").find(
                  "Unexpected ws_name_state:4\n"),
              std::string::npos);
}

TEST_F(WsHijack, AKeptHijackedFileIsInvalidatedOrElseRenamedAside) {
    const tbs_oid_t loaded = upd_.new_version;
    ASSERT_FALSE(tbs_uuid_eq(&loaded, &kNull));
    view_ws_wso_upd_info_t u = upd_;
    u.flags = WS_WSO_MODIFIED_WSO | WS_WSO_INVAL_IF_KEEP_MOD_WSO;
    u.action = WS_UPD_NONE;
    ws_wso_info_t i = info();
    ASSERT_EQ(ws_finish_wso_upd_eval(h_, rel_.c_str(), &i, &u), 0);
    EXPECT_EQ(u.action, WS_UPD_NONE);
    const tbs_oid_t after = recorded_version();
    EXPECT_TRUE(tbs_uuid_eq(&after, &kNull));  // the server forgot the base

    // An object the server does not know: the warning, and renamed aside.
    ws_test::write_file(root_ + "/other.c", "x");
    view_ws_wso_upd_info_t o = upd_;
    o.flags = WS_WSO_MODIFIED_WSO | WS_WSO_INVAL_IF_KEEP_MOD_WSO;
    o.action = WS_UPD_NONE;
    testing::internal::CaptureStderr();
    ASSERT_EQ(ws_finish_wso_upd_eval(h_, "other.c", &i, &o), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("wshijack: Warning: Keeping hijacked file \"other.c\" could result in "
                       "losing a prior version's modifications.  The hijacked file will be "
                       "renamed.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(o.action, WS_UPD_RENAME);
    EXPECT_STREQ(o.new_name, "other.c.keep");
}

TEST_F(WsHijack, EvalOnlyRenamesAndInvalidatesNothingButStillTraces) {
    imsg_set_trace_subsys("view/ws");
    imsg_set_trace_verbosity(2);
    ws_set_load_preferences(h_, WS_PREF_WSFILE_EVAL_ONLY | WS_PREF_WSFILE_UPD_MOD, 1);
    view_ws_wso_upd_info_t u = upd_;
    u.flags = WS_WSO_MODIFIED_WSO;
    u.action = WS_UPD_NONE;
    u.name_state = WS_NS_MODIFIED;
    u.new_name[0] = '\0';
    ws_wso_info_t i = info();
    testing::internal::CaptureStderr();
    ASSERT_EQ(ws_finish_wso_upd_eval(h_, rel_.c_str(), &i, &u), 0);
    view_ws_wso_upd_info_t k = upd_;
    k.flags = WS_WSO_MODIFIED_WSO | WS_WSO_INVAL_IF_KEEP_MOD_WSO | WS_WSO_CHECKEDOUT;
    k.action = WS_UPD_NONE;
    k.name_state = WS_NS_CHECKEDOUT;
    ASSERT_EQ(ws_finish_wso_upd_eval(h_, rel_.c_str(), &i, &k), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    imsg_set_trace_verbosity(0);
    imsg_set_trace_subsys(nullptr);
    EXPECT_EQ(u.action, WS_UPD_RENAME);  // decided, no name chosen
    EXPECT_STREQ(u.new_name, "");
    EXPECT_EQ(k.action, WS_UPD_NONE);
    const tbs_oid_t still = recorded_version();
    EXPECT_TRUE(tbs_uuid_eq(&still, &upd_.new_version));  // not invalidated
    EXPECT_NE(err.find("========== \"" + rel_ + "\"\n"), std::string::npos) << err;
    // Actions, flags and states in their words.
    EXPECT_NE(err.find("IN:  action=NONE flags=0x4=MODIFIED_WSO state=MODIFIED\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("OUT: action=RENAME flags=0x4=MODIFIED_WSO state=MODIFIED\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("OUT: action=NONE flags=0x224=MODIFIED_WSO CHECKEDOUT "
                       "INVAL_IF_KEEP_MOD_WSO state=CHECKEDOUT\n"),
              std::string::npos)
        << err;
}

TEST_F(WsHijack, ABranchVersionZeroEqualToTheLoadedVersionOnlyGetsItsTime) {
    // The version the view selects, and the one before it, as the loaded one.
    tbs_dbid_t pred = 0;
    ASSERT_EQ(qib_ver_get_pred_ver(qh_, fh_.words[1], &pred), 0);
    ASSERT_NE(pred, 0u);
    tbs_oid_t pred_oid{};
    ASSERT_EQ(qib_obj_get_oid(qh_, pred, &pred_oid), 0);
    const struct {
        std::uint32_t flags;
        bool with_info;
        bool loaded_is_pred;
        std::int32_t action;
    } cases[] = {
        {WS_WSO_BVZ_SELECTED, true, true, WS_UPD_SET_MTIME},
        {WS_WSO_BVZ_SELECTED | WS_WSO_BVZ_KEEP_MTIME, true, true, WS_UPD_NONE},
        {WS_WSO_BVZ_SELECTED, false, true, WS_UPD_NONE},
        {WS_WSO_BVZ_SELECTED, true, false, WS_UPD_OVERWRITE},
        {0, true, true, WS_UPD_OVERWRITE},
    };
    for (const auto& c : cases) {
        view_ws_wso_upd_info_t u = upd_;
        u.flags = c.flags;
        u.action = WS_UPD_OVERWRITE;
        u.old_replica = u.new_replica;
        u.old_version = c.loaded_is_pred ? pred_oid : u.new_version;
        ws_wso_info_t i = info();
        ASSERT_EQ(ws_finish_wso_upd_eval(h_, rel_.c_str(), c.with_info ? &i : nullptr, &u), 0);
        EXPECT_EQ(u.action, c.action) << c.flags << " " << c.with_info << " " << c.loaded_is_pred;
    }
    // Another replica: not asked.
    view_ws_wso_upd_info_t u = upd_;
    u.flags = WS_WSO_BVZ_SELECTED;
    u.action = WS_UPD_OVERWRITE;
    u.old_version = pred_oid;
    u.old_replica.node[0] ^= 1;
    ws_wso_info_t i = info();
    ASSERT_EQ(ws_finish_wso_upd_eval(h_, rel_.c_str(), &i, &u), 0);
    EXPECT_EQ(u.action, WS_UPD_OVERWRITE);
}

TEST_F(WsHijack, WithHijackedModeOnAnUnchangedChecksumHealsTheTime) {
    ASSERT_EQ(view_setprop(vh_, VIEW_PROP_WS_HIJACKED_MODE, 1), 0);
    ws_free_handle(&h_);
    ASSERT_EQ(ws_get_handle(root_.c_str(), 0, &h_), 0);
    ASSERT_NO_FATAL_FAILURE(set_mtime(path(), T0 + 60));
    view_ws_wso_upd_info_t u = cksum_check(WS_NS_SAME_VERSION, WS_UPD_NONE);
    ws_wso_info_t i = info();
    ASSERT_EQ(ws_finish_wso_upd_eval(h_, rel_.c_str(), &i, &u), 0);
    EXPECT_EQ(u.action, WS_UPD_NONE);
    EXPECT_EQ(u.name_state, WS_NS_SAME_VERSION);
    std::int32_t mod = 1, need = 1;
    std::uint32_t recorded = 0, why = 0;
    ASSERT_NO_FATAL_FAILURE(ask(&mod, &need, &recorded, &why));
    EXPECT_EQ(mod, 0);
    EXPECT_EQ(need, 0);
    ASSERT_EQ(view_setprop(vh_, VIEW_PROP_WS_HIJACKED_MODE, 0), 0);
}

// The view server's answer as it comes, through the stand-in's canned reply
// for the hijack test: the reason bits 0x1 to 0x20 are taken, 0x40 only
// with 0x20; a checksum asked of a directory (0) leaves the decision to
// the time.
TEST_F(WsHijack, TheServersReasonWordIsTakenAsItsBitsAllow) {
    ASSERT_EQ(::mkdir((root_ + "/d").c_str(), 0755), 0);
    struct canned_t {
        std::string path;
        ~canned_t() { ::unlink(path.c_str()); }
    } canned{stg_ + "/lorvex_replies"};
    const struct {
        const char* rel;
        std::uint32_t mod, need, word;
        int modified;
        std::uint32_t reason;
    } cases[] = {
        {"d", 1, 0, 0x40, 1, 0},
        {"d", 1, 0, 0x60, 1, 0x60},
        {"d", 0, 0, 0xbf, 0, 0x3f},
        {"d", 1, 1, WS_IS_MOD_MTIME | 0x20, 1, WS_IS_MOD_MTIME | 0x20},
        {"d", 1, 1, 0x20, 0, 0x20},
    };
    for (const auto& c : cases) {
        char line[96];
        std::snprintf(line, sizeof line, "85 0 %x %x 0 %x\n", c.mod, c.need, c.word);
        broker_env::write_file(canned.path, line);
        ws_wso_info_t i{};
        i.fstat = fstat_of(root_ + "/" + c.rel);
        int modified = -1;
        std::uint32_t reason = 0;
        ASSERT_EQ(ws_is_modified_wso_ext(h_, 0, c.rel, &i, nullptr, &modified, &reason), 0)
            << line;
        EXPECT_EQ(modified, c.modified) << line;
        EXPECT_EQ(reason, c.reason) << line;
        EXPECT_EQ(i.cksum, 0u) << line;
    }
    struct stat sb {};
    EXPECT_EQ(::stat((root_ + "/d").c_str(), &sb), 0);  // never touched
}

// A change the stand-in cannot keep (its state file cannot be rewritten) is
// answered as failed, and nothing of it is taken.
TEST_F(WsHijack, AnUpdateTheServerCannotKeepIsAnsweredAsFailed) {
    const std::string tmp = stg_ + "/lorvex_state.tmp";
    ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0) << tmp;
    ASSERT_NO_FATAL_FAILURE(set_mtime(path(), T0 + 100));
    testing::internal::CaptureStderr();
    const tbs_status_t attrs =
        view_ws_upd_wso_attrs(vh_, kTag, leaf_.c_str(), WS_ATTR_MTIME, 0, T0 + 100);
    const tbs_status_t inval = view_ws_invalidate_object(vh_, rel_.c_str(), 2);
    ws_wso_info_t i = info();
    int modified = -1;
    std::uint32_t reason = 0;
    const tbs_status_t heal =
        ws_is_modified_wso_ext(h_, 0, rel_.c_str(), &i, nullptr, &modified, &reason);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(::rmdir(tmp.c_str()), 0);
    EXPECT_EQ(attrs, TBS_ST_ERROR);
    EXPECT_EQ(inval, TBS_ST_ERROR);
    EXPECT_EQ(heal, TBS_ST_ERROR);  // the time not healed is the decision's failure
    std::int32_t mod = 0, need = 0;
    std::uint32_t recorded = 0, why = 0;
    ASSERT_NO_FATAL_FAILURE(ask(&mod, &need, &recorded, &why));
    EXPECT_EQ(need, 1);  // the old time still recorded
    const tbs_oid_t still = recorded_version();
    EXPECT_TRUE(tbs_uuid_eq(&still, &upd_.new_version));  // the base still recorded
}

// What the stand-in refuses: names that leave the view's root, attribute
// kinds it does not know, objects it never loaded, an empty event word.
TEST_F(WsHijack, TheServerRefusesBadNamesKindsAndUnknownObjects) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(view_ws_upd_wso_attrs(vh_, kTag, leaf_.c_str(), 0x4, 0, T0), TBS_ST_EINVAL);
    EXPECT_EQ(view_ws_upd_wso_attrs(vh_, "..", leaf_.c_str(), WS_ATTR_MTIME, 0, T0),
              TBS_ST_EINVAL);
    EXPECT_EQ(view_ws_upd_wso_attrs(vh_, ".", "..", WS_ATTR_MTIME, 0, T0), TBS_ST_EINVAL);
    EXPECT_EQ(view_ws_upd_wso_attrs(vh_, ".", "never.c", WS_ATTR_MTIME, 0, T0),
              TBS_ST_NOT_FOUND);
    EXPECT_EQ(view_ws_invalidate_object(vh_, rel_.c_str(), 0), TBS_ST_EINVAL);
    EXPECT_EQ(view_ws_invalidate_object(vh_, "/etc/passwd", 2), TBS_ST_EINVAL);
    EXPECT_EQ(view_ws_invalidate_object(vh_, "never.c", 2), TBS_ST_NOT_FOUND);
    view_ws_wso_info_t wi{};
    std::int32_t mod = 0, need = 0;
    std::uint32_t recorded = 0, why = 0;
    EXPECT_EQ(view_ws_is_modified_wso_ext(vh_, "a/../../x", &wi, &mod, &need, &recorded, &why),
              TBS_ST_EINVAL);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to update attributes for \"never.c\""), std::string::npos) << err;
    // Without the file's status the object counts as modified, nothing said why.
    ASSERT_EQ(view_ws_is_modified_wso_ext(vh_, rel_.c_str(), nullptr, &mod, &need, &recorded,
                                          &why),
              0);
    EXPECT_EQ(mod, 1);
    EXPECT_EQ(need, 0);
    EXPECT_EQ(why, 0u);
    // A kind that differs: modified, no checksum asked for.
    wi.fstat = fstat_of(path());
    wi.fstat.kind = 2;
    ASSERT_EQ(view_ws_is_modified_wso_ext(vh_, rel_.c_str(), &wi, &mod, &need, &recorded, &why),
              0);
    EXPECT_EQ(mod, 1);
    EXPECT_EQ(need, 0);
    EXPECT_EQ(why, WS_IS_MOD_FTYPE | WS_IS_MOD_VALID_FRZ_FLAG);
}

}  // namespace
