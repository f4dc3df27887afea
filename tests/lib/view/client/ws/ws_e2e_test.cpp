// A workspace created for a real view: the stand-in view server started by
// the stand-in broker in the test's own network, HOME a test directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../../../brenx/client/broker_env.h"
#include "tbs/status.h"
#include "view/view_handle.h"
#include "view/view_ops.h"
#include "view/view_stg.h"
#include "view/view_ws.h"
#include "view_stg_env.h"
#include "ws_test_util.h"

BROKER_ENV_MAIN()

namespace {

// The same fixed value on every call, so the storage's definition, the registry lines and the
// handles opened by the tests all agree. Two bytes are set so that it differs from the null uuid.
tbs_uuid_t view_uuid() {
    tbs_uuid_t u{};
    u.time_low[0] = 0x5e;
    u.node[5] = 0x42;
    return u;
}

std::string stg() {
    return broker_env::root_dir() + "/views/snap";
}

// One storage and one broker serve the whole suite, while each test makes and removes its own
// workspaces. A test must therefore leave the storage as it found it.
class WsE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Checked here as well as in SetUp(), because the suite's setup runs before the first
        // SetUp().
        if (!broker_env::skip_reason().empty()) return;
        view_env::prepare_views();
        // The views folder must exist by now, since make_storage() makes only the last directory.
        // Its ASSERTs return from the helper alone, so the wrapper is what ends this setup on a
        // failure.
        ASSERT_NO_FATAL_FAILURE(view_env::make_storage(stg(), view_uuid(), 1));
        // Both registry lines carry the uuid, host and path that the tests open the view with, and
        // they are in place before the broker starts.
        broker_env::seed("a", "registry/view_tag",
                         view_env::tag_line("snap", view_uuid(), "127.0.0.1", stg()));
        broker_env::seed("a", "registry/view_object",
                         view_env::object_line(view_uuid(), "127.0.0.1", stg(), "snapshot"));
        broker.capture_stderr = true;
        ASSERT_TRUE(view_env::start_lorvex(broker, "a", "127.0.0.1", stg()));
    }
    // GoogleTest runs this even when the setup returned early, so stop() is also reached with a
    // broker that was never started.
    static void TearDownTestSuite() { broker.stop(); }
    void SetUp() override { BROKER_ENV_REQUIRE(); }
    static broker_env::broker broker;
    ws_test::scratch s;
};
broker_env::broker WsE2e::broker;

TEST_F(WsE2e, CreateWritesTheMarkerRegistersAndReopensThroughTheView) {
    view_handle vh = nullptr;
    const tbs_uuid_t u = view_uuid();
    ASSERT_EQ(view_get_handle_config(stg().c_str(), "127.0.0.1", stg().c_str(), &u, 1, &vh), 0);
    const std::string root = s.dir + "/ws";
    ws_handle h = nullptr;
    ASSERT_EQ(ws_create(root.c_str(), vh, 0, 0, &h), 0);
    ASSERT_NE(h, nullptr);
    char dense[TBS_UUID_DSTR_SIZE];
    char oid[TBS_UUID_DSTR_SIZE];
    tbs_uuid_to_dstr(ws_get_ws_oid(h), oid);
    // The whole file is compared: the marker is a single line with no newline at its end, and both
    // uuids are in the dense form, unlike the registry line below.
    EXPECT_EQ(ws_test::read_file(root + "/.view.dat"),
              std::string("ws_oid:") + oid + " view_uuid:" + tbs_uuid_to_dstr(&u, dense));
    struct stat st {};
    ASSERT_EQ(::stat((root + "/.view.dat").c_str(), &st), 0);
    // The mask covers the write bits of owner, group and others: 0444 passes, 0644 leaves 0200 and
    // fails.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    char dotted[TBS_UUID_STR_SIZE];
    EXPECT_EQ(ws_test::read_file(s.rgy()),
              std::string(tbs_uuid_to_str(&u, dotted)) + " " + root + "\n");
    EXPECT_NE(ws_get_view_handle(h, 0), nullptr);
    // The view handle outlives the workspace handle made with it: vh is still asked for properties
    // and used for a second create below, and the test frees it.
    ws_free_handle(&h);
    // Opened again by a pathname inside, the view found by its uuid.
    ws_reset_caches_for_test();
    // Neither src nor x.c exists; the pathname only has to lie beneath the root.
    ASSERT_EQ(ws_get_handle((root + "/src/x.c").c_str(), 0, &h), 0);
    EXPECT_NE(ws_get_view_handle(h, 0), nullptr);
    EXPECT_TRUE(tbs_uuid_eq(ws_get_view_uuid(h), &u));
    // The properties are the server's, and asked once.
    int web = -1, slinks = -1;
    // The starting values 99 and -1 are not expected answers, so a call that succeeds without
    // storing anything shows up in the comparisons.
    std::uint32_t direct = 99;
    ASSERT_EQ(view_getprop(vh, VIEW_PROP_WEBVIEW, &direct), 0);
    EXPECT_EQ(ws_get_is_web_view(h, &web), 0);
    EXPECT_EQ(web, static_cast<int>(direct));
    ASSERT_EQ(view_getprop(vh, VIEW_PROP_WS_USES_SLINKS, &direct), 0);
    EXPECT_EQ(ws_get_uses_slinks(h, &slinks), 0);
    EXPECT_EQ(slinks, static_cast<int>(direct));
    // With 1 the connection leaves the workspace handle and becomes the caller's to free; with 0
    // it is only looked at, hence the null that follows.
    view_handle own = ws_get_view_handle(h, 1);  // taken: a cached answer needs no connection
    EXPECT_EQ(ws_get_view_handle(h, 0), nullptr);
    web = -1;
    EXPECT_EQ(ws_get_is_web_view(h, &web), 0);
    EXPECT_EQ(web, static_cast<int>(h->web_view.value));
    // Still null: the cached answer did not open a new connection.
    EXPECT_EQ(ws_get_view_handle(h, 0), nullptr);
    view_free_handle(own);
    ws_free_handle(&h);
    // Created again over it: refused, nothing lost.
    EXPECT_EQ(ws_create(root.c_str(), vh, 0, 0, nullptr), TBS_ST_EEXIST);
    EXPECT_EQ(::stat((root + "/.view.dat").c_str(), &st), 0);
    EXPECT_EQ(ws_destroy(root.c_str()), 0);
    EXPECT_NE(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(ws_test::read_file(s.rgy()), "");
    view_free_handle(vh);
}

TEST_F(WsE2e, CreateOverAWorkspaceKeepsItsMarker) {
    view_handle vh = nullptr;
    const tbs_uuid_t u = view_uuid();
    ASSERT_EQ(view_get_handle_config(stg().c_str(), "127.0.0.1", stg().c_str(), &u, 1, &vh), 0);
    const std::string root = s.dir + "/ws";
    ASSERT_EQ(ws_create(root.c_str(), vh, 0, 0, nullptr), 0);
    // Kept as text because the workspace's oid is new with each create and cannot be written down
    // in advance.
    const std::string marker = ws_test::read_file(root + "/.view.dat");
    // Taken as an existing directory, it is still a workspace with its own
    // identity: a second create must not give it another.
    ::testing::internal::CaptureStderr();
    // The third argument, 1, accepts a directory that already exists, so the refusal has to come
    // from the marker.
    EXPECT_NE(ws_create(root.c_str(), vh, 1, 0, nullptr), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(root + "/.view.dat"), std::string::npos) << err;
    EXPECT_EQ(ws_test::read_file(root + "/.view.dat"), marker);
    struct stat st {};
    // The failed create must not clean up a directory it did not make.
    EXPECT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(ws_destroy(root.c_str()), 0);
    view_free_handle(vh);
}

TEST_F(WsE2e, AFailedRegistrationDoesNotFailCreate) {
    view_handle vh = nullptr;
    const tbs_uuid_t u = view_uuid();
    ASSERT_EQ(view_get_handle_config(stg().c_str(), "127.0.0.1", stg().c_str(), &u, 1, &vh), 0);
    // A regular file as HOME makes anything beneath it fail to open with ENOTDIR, even for root,
    // whom permission bits would not stop.
    ws_test::write_file(s.dir + "/not-a-dir", "");
    ::setenv("HOME", (s.dir + "/not-a-dir").c_str(), 1);
    ws_reset_caches_for_test();
    const std::string root = s.dir + "/ws";
    ws_handle h = nullptr;
    ::testing::internal::CaptureStderr();
    // Registration is secondary: the caller gets a warning, status 0 and a usable handle.
    EXPECT_EQ(ws_create(root.c_str(), vh, 0, 0, &h), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to register new snapshot view"), std::string::npos) << err;
    EXPECT_NE(err.find("snapshot view may not be recognized by some commands."),
              std::string::npos)
        << err;
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(ws_get_pname(h), root.c_str());
    ws_free_handle(&h);
    view_free_handle(vh);
}

TEST_F(WsE2e, ARootWhoseMarkerPathnameDoesNotFitIsRefusedBeforeAnythingIsMade) {
    view_handle vh = nullptr;
    const tbs_uuid_t u = view_uuid();
    ASSERT_EQ(view_get_handle_config(stg().c_str(), "127.0.0.1", stg().c_str(), &u, 1, &vh), 0);
    // The root fits a pathname buffer, its marker's pathname does not: such
    // a workspace could be written but never opened again.
    const std::string deep = s.mk(std::string(250, 'a') + "/" + std::string(250, 'b') + "/" +
                                  std::string(250, 'c'));
    // Makes the root exactly WS_PNAME_SIZE - 8 characters long, the 1 being the slash before the
    // leaf. The marker adds 10, giving WS_PNAME_SIZE + 2: with a size of 1024, 1016 fits and 1026
    // does not.
    const std::size_t leaf = WS_PNAME_SIZE - 8 - deep.size() - 1;
    const std::string root = deep + "/" + std::string(leaf, 'n');
    ASSERT_LT(root.size(), WS_PNAME_SIZE);
    ASSERT_GE(root.size() + std::strlen("/.view.dat"), WS_PNAME_SIZE);
    ws_handle h = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ws_create(root.c_str(), vh, 0, 0, &h), TBS_ST_ENAMETOOLONG);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(err.find("Unable to create snapshot view \"" + root + "\"."), std::string::npos)
        << err;
    struct stat sb {};
    EXPECT_NE(::stat(root.c_str(), &sb), 0);
    // The registry file was not made either, so the length is refused before registration.
    EXPECT_NE(::stat(s.rgy().c_str(), &sb), 0);
    // Nor is a marker written into such a directory that was there before.
    const std::string kept = s.mk(root.substr(s.dir.size() + 1));
    ws_test::write_file(kept + "/mine", "x");
    ::testing::internal::CaptureStderr();
    // Passing 1 gets past the existing directory, leaving the length as the reason to refuse; the
    // file inside must survive.
    EXPECT_EQ(ws_create(kept.c_str(), vh, 1, 0, &h), TBS_ST_ENAMETOOLONG);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(ws_test::read_file(kept + "/mine"), "x");
    EXPECT_NE(::stat((kept + "/.view.dat").c_str(), &sb), 0);
    view_free_handle(vh);
}

}  // namespace
