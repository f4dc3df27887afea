// The root search and its cache, the marker file, handles, create and destroy.
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "../view_env.h"
#include "view/view_ws.h"
#include "ws_test_util.h"

using namespace ws_test;

namespace {

// Exercises the search that climbs from a pathname to the directory holding .view.dat, and then
// what is built on it: handles, creation, destruction and load preferences. Time is simulated:
// SetUp installs clock_fn, and tests age the cached root by adding microseconds to fake_now().
// hook() has marker probes recorded in probes(), so an empty list shows that an answer came
// without touching files. A typical cache test searches once to fill the cache, calls hook(),
// moves the clock and searches again.
class WsRoot : public ::testing::Test {
protected:
    // Environment, caches and probe list belong to the process and outlive a fixture. Each test
    // therefore starts with the default lifetime and no cached root.
    void SetUp() override {
        ::unsetenv("CORVANDEL_WS_ROOT_CACHE_LIFETIME");
        ws_reset_caches_for_test();
        probes().clear();
        ws_set_clock_for_test(clock_fn);
    }
    // The list is emptied first, so only probes made after this call count; call it after the
    // search that fills the cache.
    void hook() {
        probes().clear();
        ws_set_probe_hook_for_test(record_probe);
    }
    // Returns "" when there is no root, and then leaves *from_cache as it was, so a caller reusing
    // one variable would see the earlier answer.
    std::string find(const std::string& path, int* from_cache = nullptr) {
        char root[WS_PNAME_SIZE];
        int fc = -1;
        if (ws_find_ws_root(path.c_str(), root, sizeof root, &fc) == 0) return "";
        if (from_cache != nullptr) *from_cache = fc;
        return root;
    }
    scratch s;
};

TEST_F(WsRoot, FoundAboveAndAnsweredFromCacheWithoutTouchingFiles) {
    const std::string ws = s.mk("ws");
    s.mk("ws/a/b/c");
    write_marker(ws, OID1, UUID1);
    int fc = -1;
    EXPECT_EQ(find(ws + "/a/b/c", &fc), ws);
    EXPECT_EQ(fc, 0);
    // The search was cached under the parent of the pathname: a sibling hits.
    hook();
    EXPECT_EQ(find(ws + "/a/b/other", &fc), ws);
    EXPECT_EQ(fc, 1);
    // The first search was keyed by ws/a/b, the parent of c, and the key itself is a hit too.
    EXPECT_EQ(find(ws + "/a/b", &fc), ws);
    EXPECT_EQ(fc, 1);
    EXPECT_TRUE(probes().empty());
    // Outside the key: a new search.
    EXPECT_EQ(find(ws + "/a", &fc), ws);
    EXPECT_EQ(fc, 0);
    EXPECT_FALSE(probes().empty());
}

TEST_F(WsRoot, AfterTheLifetimeAChangedMarkerForcesANewSearch) {
    const std::string ws = s.mk("ws");
    s.mk("ws/a");
    write_marker(ws, OID1, UUID1);
    EXPECT_EQ(find(ws + "/a/x"), ws);
    hook();
    // Exactly 3,000,000 microseconds after the search still counts as within the lifetime.
    fake_now() += 3 * 1000000;  // within 3 seconds: no validation
    int fc = -1;
    EXPECT_EQ(find(ws + "/a/y", &fc), ws);
    EXPECT_EQ(fc, 1);
    EXPECT_TRUE(probes().empty());
    fake_now() += 2 * 1000000;  // past it: the marker's time is checked once
    // Now 5 seconds after the search: the marker's modification time is unchanged, so the cached
    // root stands at the price of one probe.
    EXPECT_EQ(find(ws + "/a/y", &fc), ws);
    EXPECT_EQ(fc, 1);
    EXPECT_EQ(probes(), std::vector<std::string>{ws + "/.view.dat"});
    // A re-created workspace: another modification time.
    struct utimbuf t {1000, 1000};
    ASSERT_EQ(::utime((ws + "/.view.dat").c_str(), &t), 0);
    // Ten more seconds put the entry past its lifetime whether that is counted from the search or
    // from the last validation.
    fake_now() += 10 * 1000000;
    EXPECT_EQ(find(ws + "/a/y", &fc), ws);
    EXPECT_EQ(fc, 0);
}

TEST_F(WsRoot, LifetimeFromTheEnvironment) {
    struct row {
        const char* value;
        int quiet_seconds;  // a hit this long after a search is not validated
        bool cache;
    };
    // "0" turns the cache off and "10" is taken as given. "7200" is held to 3600, while "abc" and
    // "-5" fall back to the default of 3.
    const row rows[] = {{"0", 0, false}, {"7200", 3600, true}, {"abc", 3, true},
                        {"10", 10, true}, {"-5", 3, true}};
    const std::string ws = s.mk("ws");
    s.mk("ws/a");
    write_marker(ws, OID1, UUID1);
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        ::setenv("CORVANDEL_WS_ROOT_CACHE_LIFETIME", r.value, 1);
        // The reset comes after setenv, so the row begins under its own lifetime and with no root
        // cached by the row before.
        ws_reset_caches_for_test();
        ws_set_probe_hook_for_test(nullptr);
        EXPECT_EQ(find(ws + "/a/x"), ws);
        hook();
        fake_now() += static_cast<std::int64_t>(r.quiet_seconds) * 1000000;
        int fc = -1;
        EXPECT_EQ(find(ws + "/a/x", &fc), ws);
        EXPECT_EQ(fc, r.cache ? 1 : 0);
        if (r.cache) {
            EXPECT_TRUE(probes().empty());
            // For "10" this makes 11.000001 seconds since the search, for "7200" 3601.000001: past
            // the lifetime, so the marker is probed once.
            fake_now() += 1000001;
            EXPECT_EQ(find(ws + "/a/x", &fc), ws);
            EXPECT_EQ(probes().size(), 1u);  // the validation
        }
    }
}

TEST_F(WsRoot, TheSearchStopsAtAMountPointAndBelowNet) {
    hook();
    EXPECT_EQ(find("/proc/self/fdinfo"), "");
    // /proc is probed, "/" above it never.
    EXPECT_NE(std::find(probes().begin(), probes().end(), "/proc/.view.dat"), probes().end());
    EXPECT_EQ(std::find(probes().begin(), probes().end(), "/.view.dat"), probes().end());
    probes().clear();
    EXPECT_EQ(find("/net/host/dir/x"), "");
    // The climb ends with /net/host; neither /net nor "/" is probed.
    EXPECT_EQ(probes(), (std::vector<std::string>{"/net/host/dir/x/.view.dat",
                                                  "/net/host/dir/.view.dat",
                                                  "/net/host/.view.dat"}));
}

TEST_F(WsRoot, MarkerForms) {
    struct row {
        const char* text;
        tbs_status_t st;
    };
    // The first two rows spell the same identities, plain and with dots and colons, without and
    // with a final newline. The others lack the view uuid, are empty or hold an oid that is not
    // hexadecimal; they must give an error and no handle.
    const row rows[] = {
        {"ws_oid:0123456789abcdef0123456789abcdef view_uuid:4a1f03c27b1e11d48c210001806b2e9f",
         0},
        {"ws_oid:01234567.89abcdef.0123.45:67:89:ab:cd:ef "
         "view_uuid:4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f\n",
         0},
        {"ws_oid:0123456789abcdef0123456789abcdef", TBS_ST_ERROR},
        {"", TBS_ST_ERROR},
        {"ws_oid:zz view_uuid:4a1f03c27b1e11d48c210001806b2e9f", TBS_ST_ERROR},
    };
    const std::string ws = s.mk("ws");
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        write_file(ws + "/.view.dat", r.text);
        // Every row rewrites the same marker, so identities kept from the previous row must not
        // answer for this one.
        ws_reset_caches_for_test();
        ws_handle h = nullptr;
        EXPECT_EQ(ws_get_handle((ws + "/file").c_str(), 1, &h), r.st);
        if (r.st != 0) {
            EXPECT_EQ(h, nullptr);
            continue;
        }
        ASSERT_NE(h, nullptr);
        char text[TBS_UUID_DSTR_SIZE];
        EXPECT_STREQ(tbs_uuid_to_dstr(ws_get_view_uuid(h), text), UUID1);
        EXPECT_STREQ(tbs_uuid_to_dstr(ws_get_ws_oid(h), text), OID1);
        EXPECT_EQ(std::string(ws_get_pname(h)), ws);
        EXPECT_EQ(ws_get_view_handle(h, 0), nullptr);
        EXPECT_EQ(h->case_sensitive, 1);
        ws_free_handle(&h);
        EXPECT_EQ(h, nullptr);
    }
}

TEST_F(WsRoot, ACachedRootTakesOnlyItsOwnIdentities) {
    const std::string a = s.mk("a");
    const std::string b = s.mk("b");
    // Both markers carry OID1, so only the view uuid can show whose identities a handle received.
    write_marker(a, OID1, UUID1);
    write_marker(b, OID1, UUID2);
    ws_handle h = nullptr;
    ASSERT_EQ(ws_get_handle((a + "/x").c_str(), 1, &h), 0);
    ws_free_handle(&h);
    EXPECT_EQ(ws_find_ws_root_external((b + "/x").c_str()), 1);  // the cache now holds b
    // The identities read last were those of a, while the cached root is now b. Pairing the two
    // would give UUID1 here.
    ASSERT_EQ(ws_get_handle((b + "/y").c_str(), 1, &h), 0);
    char text[TBS_UUID_DSTR_SIZE];
    EXPECT_STREQ(tbs_uuid_to_dstr(ws_get_view_uuid(h), text), UUID2);
    ws_free_handle(&h);
}

TEST_F(WsRoot, NoWorkspaceAndSupportOff) {
    const std::string dir = s.mk("plain/a");
    ws_handle h = nullptr;
    EXPECT_EQ(ws_get_handle(dir.c_str(), 1, &h), TBS_ST_NOT_OBJECT);
    const std::string ws = s.mk("ws");
    write_marker(ws, OID1, UUID1);
    // The switch holds for the whole process. Only EXPECTs stand before it is turned on again, so
    // a failed check cannot leave it off for later tests.
    ws_enable_workspaces(0);
    hook();
    EXPECT_EQ(ws_get_handle(ws.c_str(), 1, &h), TBS_ST_NOT_OBJECT);
    EXPECT_TRUE(probes().empty());
    ws_enable_workspaces(1);
    // A relative pathname is made absolute against the current directory.
    char cwd[WS_PNAME_SIZE];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(ws.c_str()), 0);
    EXPECT_EQ(ws_get_handle("sub/x", 1, &h), 0);
    // Going back comes before the check of h, so a null handle does not leave the process in the
    // scratch directory.
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string(ws_get_pname(h)), ws);
    ws_handle copy = nullptr;
    EXPECT_EQ(ws_copy_handle(h, 1, &copy), 0);
    // The copy must own its pathname: it is read after the original is freed.
    ws_free_handle(&h);
    EXPECT_EQ(std::string(ws_get_pname(copy)), ws);
    ws_free_handle(&copy);
}

TEST_F(WsRoot, CreateOverAnExistingDirectoryAndDestroy) {
    const std::string ws = s.mk("ws");
    write_file(ws + "/mine", "kept");
    // With 0 as the third argument an existing directory is refused; with 1, below, it is taken
    // over and its files stay.
    EXPECT_EQ(ws_create(ws.c_str(), nullptr, 0, 0, nullptr), TBS_ST_EEXIST);
    EXPECT_EQ(read_file(ws + "/mine"), "kept");
    EXPECT_EQ(ws_create(ws.c_str(), nullptr, 1, 0, nullptr), 0);
    EXPECT_EQ(read_file(ws + "/mine"), "kept");
    const std::string fresh = s.dir + "/fresh";
    EXPECT_EQ(ws_create(fresh.c_str(), nullptr, 0, 0, nullptr), 0);
    struct stat st {};
    EXPECT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    const std::string missing_parent = s.dir + "/no/such/dir";
    // Only the last component is created, so a missing parent is an error.
    EXPECT_EQ(ws_create(missing_parent.c_str(), nullptr, 0, 0, nullptr), TBS_ST_ENOENT);

    // Destroy unregisters and removes the tree.
    write_marker(ws, OID1, UUID1);
    ASSERT_EQ(ws_register(ws.c_str()), 0);
    EXPECT_EQ(read_file(s.rgy()), std::string(UUID1_DOTTED) + " " + ws + "\n");
    // The tree goes even though it holds the file "mine", and its registry line goes with it.
    EXPECT_EQ(ws_destroy(ws.c_str()), 0);
    EXPECT_NE(::stat(ws.c_str(), &st), 0);
    EXPECT_EQ(read_file(s.rgy()), "");
}

TEST_F(WsRoot, LoadPreferences) {
    const std::string ws = s.mk("ws");
    write_marker(ws, OID1, UUID1);
    ws_handle h = nullptr;
    ASSERT_EQ(ws_get_handle(ws.c_str(), 1, &h), 0);
    EXPECT_EQ(ws_get_load_preferences(h), 0u);
    ws_set_load_preferences(h, WS_PREF_WSFILE_UPD_MOD | WS_PREF_APPEND_LOG, 1);
    ws_set_load_preferences(h, WS_PREF_APPEND_LOG, 0);
    // The last argument adds the given bits when 1 and removes them when 0, so only
    // WS_PREF_WSFILE_UPD_MOD, 0x20, is left.
    EXPECT_EQ(ws_get_load_preferences(h), 0x20u);
    // A mask of 0 clears all the preferences, even with 1 as the last argument.
    ws_set_load_preferences(h, 0, 1);
    EXPECT_EQ(ws_get_load_preferences(h), 0u);
    EXPECT_EQ(ws_set_load_logfile(h, std::string(WS_PNAME_SIZE, 'x').c_str()),
              TBS_ST_ENAMETOOLONG);
    EXPECT_EQ(ws_set_load_logfile(h, "/tmp/log"), 0);
    int ctx = 0;
    EXPECT_EQ(ws_set_load_observer(h, &ctx), nullptr);
    // Each call returns the observer set before it. Setting null here also takes the address of
    // the local ctx out of the handle before it is freed.
    EXPECT_EQ(ws_set_load_observer(h, nullptr), &ctx);
    ws_free_handle(&h);
}

}  // namespace
