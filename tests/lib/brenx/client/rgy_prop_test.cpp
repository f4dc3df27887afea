// The registry property files, their safe replacement, the process default
// region, the user region map and the default region of web users, in a
// host data directory of each test's own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "brenx/rgy_binding.h"
#include "brenx/rgy_prop.h"
#include "ks/ks_product.h"
#include "ks/stg.h"
#include "ks/testing.h"
#include "tbs/status.h"

namespace {

// The tests write small configuration and map files into a throwaway host data directory, call the
// registry property functions on them, and compare statuses, returned strings and the files left
// behind. SetUp makes the directory and points the product lookup at it; put(), get() and exists()
// then work on the files directly. The property functions keep state for the whole process, such
// as a region override and a remembered host, and they also depend on environment variables. SetUp
// and TearDown therefore both clear that state, so no test depends on the one before it.
class RgyProp : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/rgy_prop_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        config_ = root_ + "/config";
        ASSERT_EQ(mkdir(config_.c_str(), 0755), 0);
        // Values inherited from the shell could steer the lookups, so they are cleared before the
        // product and property state is reset.
        unsetenv("TOVIN_HOSTDATA_DIR");
        unsetenv("VELKA_WEB_GUI");
        unsetenv("ZEPHWEB_USER_REGION_MAPFILE");
        // This points into root_'s own storage, so root_ must not change after this line while the
        // product lookup may still use it.
        candidate_[0] = root_.c_str();
        ks_product_reset_for_test(candidate_, 1);
        registry_prop_reset_for_test();
    }
    void TearDown() override {
        // The state is reset while root_ still exists, and before the directory those settings
        // refer to is removed.
        registry_prop_reset_for_test();
        ks_product_reset_for_test(nullptr, 0);
        unsetenv("VELKA_WEB_GUI");
        unsetenv("ZEPHWEB_USER_REGION_MAPFILE");
        ASSERT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
    }
    std::string conf(const std::string& name) const { return config_ + "/" + name; }
    // Opening truncates, so each call replaces the whole file. The temporary stream closes at the
    // end of the statement, so the next call under test sees the full text.
    static void put(const std::string& path, const std::string& text) {
        std::ofstream(path) << text;
    }
    // A missing file reads as an empty string, just like an empty file; use exists() where the
    // difference matters.
    static std::string get(const std::string& path) {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    std::string root_, config_;

private:
    const char* candidate_[1] = {nullptr};
};

// An expected word that is absent from the file is "", while rows that expect an error hold null,
// because the loop moves on before comparing them.
struct hosts_case {
    const char* name;
    const char* text;  // null: no file
    tbs_status_t status;
    const char* host;
    const char* backup;
};

TEST_F(RgyProp, HostsFileCases) {
    const std::string h63(63, 'h'), h64(64, 'h');
    // The table keeps bare pointers, so these long texts need names that outlive it. t64 puts the
    // 64-character word first and b64 puts it second, so the limit is tried in both positions.
    const std::string t63 = h63 + "\n", t64 = h64 + "\nb\n", b64 = "r\n" + h64 + "\n";
    const hosts_case cases[] = {
        {"two lines", "regsrv1\nbak1:bak2\n", 0, "regsrv1", "bak1:bak2"},
        {"one word", "regsrv1\n", 0, "regsrv1", ""},
        {"blanks around", "  regsrv1 \t bak1;bak2  \n", 0, "regsrv1", "bak1;bak2"},
        {"third word ignored", "a b c\n", 0, "a", "b"},
        {"empty file", "", 0, "", ""},
        {"63 characters", t63.c_str(), 0, h63.c_str(), ""},
        {"64-character host", t64.c_str(), TBS_ST_ERROR, nullptr, nullptr},
        {"64-character list", b64.c_str(), TBS_ST_ERROR, nullptr, nullptr},
        {"missing file", nullptr, TBS_ST_ERROR, nullptr, nullptr},
    };
    for (const hosts_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts without a file; otherwise the "missing file" row would read the text of
        // the row before it.
        unlink(conf(RGY_HOSTS_CONF).c_str());
        if (c.text != nullptr) put(conf(RGY_HOSTS_CONF), c.text);
        char host[RGY_HOSTNAME_SIZE], backup[RGY_HOSTNAME_SIZE];
        // No valid length is -1, so a call that succeeds without setting the lengths fails the
        // checks below.
        int hlen = -1, blen = -1;
        ASSERT_EQ(registry_prop_get_hostnames_local(sizeof host, sizeof backup, &hlen, &blen, host,
                                                    backup),
                  c.status);
        if (c.status != 0) continue;
        EXPECT_STREQ(host, c.host);
        EXPECT_STREQ(backup, c.backup);
        // Lengths include the terminating NUL: "regsrv1" gives 8 and an absent backup list gives
        // 1.
        EXPECT_EQ(hlen, static_cast<int>(std::strlen(c.host)) + 1);
        EXPECT_EQ(blen, static_cast<int>(std::strlen(c.backup)) + 1);
    }
}

TEST_F(RgyProp, RegionFileAndTheProcessOverride) {
    char first[RGY_REGION_SIZE], second[RGY_REGION_SIZE];
    int l1 = 0, l2 = 0;
    // Nothing has written the region file yet, and a missing file is an error, not a pair of empty
    // names.
    EXPECT_EQ(registry_prop_get_region_names_local(33, 33, &l1, &l2, first, second), TBS_ST_ERROR);
    put(conf(RGY_REGION_CONF), "east\nsite2\n");
    ASSERT_EQ(registry_prop_get_region_names_local(33, 33, &l1, &l2, first, second), 0);
    EXPECT_STREQ(first, "east");
    EXPECT_STREQ(second, "site2");
    // The override replaces the first name only: "west" comes back with length 5, NUL included,
    // while "site2" still comes from the file.
    ASSERT_EQ(registry_prop_set_process_default_region_local("west"), 0);
    ASSERT_EQ(registry_prop_get_region_names_local(33, 33, &l1, &l2, first, second), 0);
    EXPECT_STREQ(first, "west");
    EXPECT_EQ(l1, 5);
    EXPECT_STREQ(second, "site2");
    // An empty override removes the earlier one, so the file's "east" shows again.
    ASSERT_EQ(registry_prop_set_process_default_region_local(""), 0);
    ASSERT_EQ(registry_prop_get_region_names_local(33, 33, &l1, &l2, first, second), 0);
    EXPECT_STREQ(first, "east");
    // A region of 32 characters fits 33 bytes; one more does not.
    put(conf(RGY_REGION_CONF), std::string(32, 'r') + "\n");
    EXPECT_EQ(registry_prop_get_region_names_local(33, 33, &l1, &l2, first, second), 0);
    put(conf(RGY_REGION_CONF), std::string(33, 'r') + "\n");
    EXPECT_EQ(registry_prop_get_region_names_local(33, 33, &l1, &l2, first, second), TBS_ST_ERROR);
}

TEST_F(RgyProp, ReplacementKeepsTheOldFileAndLeavesNoNewOne) {
    const std::string path = conf(RGY_HOSTS_CONF);
    // There is no earlier file to keep, so no .old appears. The empty backup list still gets its
    // own line, hence the two line ends.
    ASSERT_EQ(registry_prop_set_hostnames_local(0, 0, "first", ""), 0);
    EXPECT_EQ(get(path), "first\n\n");
    EXPECT_FALSE(exists(path + ".old"));
    // The second write moves the previous text to .old, and the .new name is gone once the call
    // has succeeded.
    ASSERT_EQ(registry_prop_set_hostnames_local(0, 0, "regsrv1", "bak1:bak2"), 0);
    EXPECT_EQ(get(path), "regsrv1\nbak1:bak2\n");
    EXPECT_EQ(get(path + ".old"), "first\n\n");
    EXPECT_FALSE(exists(path + ".new"));
    ASSERT_EQ(registry_prop_set_region_names_local(0, 0, "south", "x"), 0);
    EXPECT_EQ(get(conf(RGY_REGION_CONF)), "south\nx\n");
    // A word that would not read back is refused and the file kept.
    const std::string h63(63, 'h'), h64(64, 'h'), r33(33, 'r');
    EXPECT_EQ(registry_prop_set_hostnames_local(0, 0, h64.c_str(), ""), TBS_ST_ERROR);
    EXPECT_EQ(registry_prop_set_hostnames_local(0, 0, "a", h64.c_str()), TBS_ST_ERROR);
    // Written as it is, "a b" would be read back as host a with backup list b.
    EXPECT_EQ(registry_prop_set_hostnames_local(0, 0, "a b", ""), TBS_ST_ERROR);
    EXPECT_EQ(registry_prop_set_region_names_local(0, 0, r33.c_str(), ""), TBS_ST_ERROR);
    EXPECT_EQ(get(path), "regsrv1\nbak1:bak2\n");
    // Both words at their 63-character limit are still accepted together.
    EXPECT_EQ(registry_prop_set_hostnames_local(0, 0, h63.c_str(), h63.c_str()), 0);
    // Where nothing can be written, nothing is left behind either.
    EXPECT_EQ(registry_prop::write_file((root_ + "/none/file").c_str(), "x"), TBS_ST_ERROR);
    EXPECT_FALSE(exists(root_ + "/none/file.new"));
}

TEST_F(RgyProp, BackupPathnameLimit) {
    char out[RGY_PATHNAME_SIZE];
    // With ".old" and the NUL, 1019 characters need 1024 bytes; 1020 would need 1025 and are
    // refused.
    const std::string fits(1019, 'p'), too_long(1020, 'p');
    ASSERT_EQ(generate_backup_pathname(fits.c_str(), out), 0);
    EXPECT_EQ(std::string(out), fits + ".old");
    EXPECT_EQ(generate_backup_pathname(too_long.c_str(), out), TBS_ST_ERROR);
}

// One lookup: the user and group asked for, each possibly with a domain before a slash, and the
// region the map should give.
struct map_case {
    const char* user;
    const char* group;
    tbs_status_t status;
    const char* region;
};

TEST_F(RgyProp, RegionMapFile) {
    const std::string map = root_ + "/map";
    // The map mixes one-line and multi-line blocks, plain user names, group: members with and
    // without a domain, and the default marker inside south. Blocks lower down matter too: carol
    // with group dev meets north first by group, yet gets east by name.
    put(map, "# regions of the web users\n"
             "south = { alice group:staff %DEFAULT% }\n"
             "north = {\n"
             "   group:dev\n"
             "}\n"
             "east = { group:dom/ops carol }  trailing words are ignored\n"
             "west = { group:qa dave }\n");
    const map_case cases[] = {
        {"alice", "whatever", 0, "south"}, {"bob", "dev", 0, "north"},  // a group member not named
        {"bob", "other", 0, "south"},                                   // the default
        {"carol", "dev", 0, "east"},     // the user's own block wins over a group
        {"erin", "dom/ops", 0, "east"},  // a group with its domain
        {"erin", "ops", 0, "south"},     // ... and not without
        {"erin", "x/qa", 0, "west"},     // a group without a domain, in any domain
        {"x/alice", "none", 0, "south"},
    };
    for (const map_case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.group);
        // The filler text shows up in the comparison if a call returns success without writing a
        // region.
        char region[RGY_REGION_SIZE] = "unset";
        EXPECT_EQ(registry_prop_parse_user_region_map_file(map.c_str(), c.user, c.group,
                                                           sizeof region, region),
                  c.status);
        EXPECT_STREQ(region, c.region);
    }
    // A later group match replaces an earlier one; the result is cut to
    // the buffer.
    put(map, "one = { group:g }\nsecond = { group:g }\n");
    // Four bytes hold three characters and the NUL, so "second" becomes "sec". The earlier match
    // "one" would have fitted whole, so the result also shows which block won.
    char small[4];
    ASSERT_EQ(registry_prop_parse_user_region_map_file(map.c_str(), "u", "g", sizeof small, small),
              0);
    EXPECT_STREQ(small, "sec");
    // No match and no default; a map starting with "}"; no map.
    char region[RGY_REGION_SIZE];
    EXPECT_EQ(registry_prop_parse_user_region_map_file(map.c_str(), "u", "h", 33, region),
              TBS_ST_ERROR);
    // The stray brace spoils the whole map: alice is not found although a proper block for her
    // follows.
    put(map, "} south = { alice }\n");
    EXPECT_EQ(registry_prop_parse_user_region_map_file(map.c_str(), "alice", "g", 33, region),
              TBS_ST_ERROR);
    EXPECT_EQ(registry_prop_parse_user_region_map_file((root_ + "/none").c_str(), "alice", "g", 33,
                                                       region),
              TBS_ST_ERROR);
    // Long names are compared whole: sharing the first 255 characters is
    // not the same user or group.
    const std::string a300(300, 'a');
    // The user entry carries a domain and the group entry does not, so "x/" plus the 300 letters
    // still matches the group. One extra "b" at the very end must make either lookup fail.
    put(map, "users = { dom/" + a300 + " }\ngroups = { group:" + a300 + " }\n");
    struct long_case {
        std::string user, group;
        tbs_status_t status;
    } long_cases[] = {
        {"dom/" + a300, "g", 0},
        {"dom/" + a300 + "b", "g", TBS_ST_ERROR},
        {"u", "x/" + a300, 0},
        {"u", "x/" + a300 + "b", TBS_ST_ERROR},
    };
    for (const long_case& c : long_cases) {
        // The names are too long to print, so a failing row is identified by its lengths, such as
        // 304 and 1 for the first.
        SCOPED_TRACE(std::to_string(c.user.size()) + " " + std::to_string(c.group.size()));
        EXPECT_EQ(registry_prop_parse_user_region_map_file(map.c_str(), c.user.c_str(),
                                                           c.group.c_str(), 33, region),
                  c.status);
    }
    // Region names are cut to 32 characters.
    put(map, std::string(40, 'r') + " = { alice }\n");
    ASSERT_EQ(registry_prop_parse_user_region_map_file(map.c_str(), "alice", "g", 33, region), 0);
    EXPECT_EQ(std::string(region), std::string(32, 'r'));
}

TEST_F(RgyProp, DefaultRegionOfWebUsersComesFromTheMap) {
    put(conf(RGY_REGION_CONF), "east\n");
    const std::string map = root_ + "/map";
    // The map names the account running the test, so the test works under whichever user starts
    // it.
    const struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    put(map, std::string("mine = { ") + pw->pw_name + " }\nother = { %DEFAULT% }\n");
    setenv("ZEPHWEB_USER_REGION_MAPFILE", map.c_str(), 1);
    const char* region = nullptr;
    // With the web interface off the map is ignored.
    ASSERT_EQ(rgy_get_default_region(&region), 0);
    EXPECT_STREQ(region, "east");
    setenv("VELKA_WEB_GUI", "1", 1);
    // The product state is dropped and set up again after the variable changes, so the next lookup
    // starts from the new environment.
    ks_product_reset_for_test(nullptr, 0);
    const char* candidate[1] = {root_.c_str()};
    ks_product_reset_for_test(candidate, 1);
    ASSERT_EQ(rgy_get_default_region(&region), 0);
    EXPECT_STREQ(region, "mine");
    char buf[RGY_REGION_SIZE];
    // The size includes the NUL: "mine" needs 5 bytes, and with 4 the call is refused instead of
    // cutting the name.
    ASSERT_EQ(rgy_fetch_default_region(5, buf), 0);
    EXPECT_STREQ(buf, "mine");
    EXPECT_EQ(rgy_fetch_default_region(4, buf), TBS_ST_EINVAL);
    EXPECT_EQ(rgy_fetch_default_region(5, nullptr), TBS_ST_EINVAL);
    // No fall-back to the region file when the map fails.
    put(map, "} broken\n");
    // The region file still says "east", so an error here proves that it was not consulted.
    EXPECT_EQ(rgy_get_default_region(&region), TBS_ST_ERROR);
}

TEST_F(RgyProp, RegistryHostIsReadOncePerProcessUntilForgotten) {
    put(conf(RGY_HOSTS_CONF), "regsrv1\nbak1:bak2\n");
    // This drops any host name remembered earlier in the process, so the first load has to read
    // the file.
    rgy_hostname_cache_inval();
    const char* host = nullptr;
    ASSERT_EQ(rgy_load_svrloc(&host), 0);
    EXPECT_STREQ(host, "regsrv1");
    put(conf(RGY_HOSTS_CONF), "regsrv2\n");
    ASSERT_EQ(rgy_load_svrloc(&host), 0);
    EXPECT_STREQ(host, "regsrv1");
    char* copy = nullptr;
    // This call hands out a copy that the caller releases with stg_free, whereas the pointer from
    // rgy_load_svrloc is never freed here.
    ASSERT_EQ(rgy_get_server_host_sil(&copy), 0);
    EXPECT_STREQ(copy, "regsrv1");
    stg_free(copy);
    char* list = nullptr;
    ASSERT_EQ(rgy_get_cached_backup_list(&list), 0);
    EXPECT_STREQ(list, "");  // the backup list is read from the file each time
    stg_free(list);
    rgy_hostname_cache_inval();
    ASSERT_EQ(rgy_load_svrloc(&host), 0);
    EXPECT_STREQ(host, "regsrv2");
    // With the file gone and the name forgotten, the load fails and does not fall back to
    // "regsrv2".
    unlink(conf(RGY_HOSTS_CONF).c_str());
    rgy_hostname_cache_inval();
    EXPECT_EQ(rgy_load_svrloc(&host), TBS_ST_ERROR);
}

}  // namespace
