// Host path mapping against a fake mount table, fake hosts (this host is
// "thishost") and a file of alternate host names.
#include "ks/hostutl_where.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "id_fixture.h"
#include "ks/fileutl.h"
#include "ks/fileutl_mnt.h"
#include "ks/ks_product.h"
#include "ks/testing.h"

namespace {

namespace fs = std::filesystem;

// Maps paths to host:path texts and back using data the tests control. SetUp writes a mount table,
// a file of alternate names and a hint tree, then points the library at the first two; TearDown
// undoes those settings, which hold for the whole process. The three static helpers turn a call
// that fills a buffer into a string, with "<failed>" for an error, so that tables of rows can
// cover both outcomes. Tests that change a setting further reset it themselves.
class Where : public ::testing::Test {
protected:
    void SetUp() override {
        NSS_WRAP_REQUIRED();
        dir_ = fs::path(nss_wrap::fixture_dir()) / "where";
        hints_ = dir_ / "hosts";
        // A hint directory holds one directory for each host, with that host's paths below it, so
        // /data/f of thishost is found at hosts/thishost/data/f.
        fs::create_directories(hints_ / "thishost" / "data");
        // The unnamed stream closes at the end of its statement, so the text is in the file before
        // the library reads it. The other files written here rely on the same.
        std::ofstream(hints_ / "thishost" / "data" / "f") << "x";
        // mountinfo lines: id parent dev root mount-point options - type source options
        std::ofstream(dir_ / "mountinfo")
            << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
               "2 1 0:50 / /mnt/x rw - nfs server:/export rw,hard\n"
               "3 1 0:51 / /mnt/r rw - nfs server:/ rw,soft\n"
               "4 1 8:1 / /home rw - lofs /export/home rw\n"
               "5 1 0:52 / /tmp_mnt/auto rw - nfs other:/auto rw\n"
               "6 1 8:2 / /softlocal rw - ext4 /dev/sdb1 rw,soft\n"
               "7 1 0:53 / /mnt/softer rw - nfs server:/soft rw,softerr\n"
               "8 1 0:54 / /mnt/softreval rw - nfs server:/sr rw,hard,softreval\n";
        fileutl_mnt_set_table_path((dir_ / "mountinfo").c_str());
        std::ofstream(dir_ / "alternate_hostnames") << "thishost-alt\n";
        fileutl_set_alt_hostname_file_for_test((dir_ / "alternate_hostnames").c_str());
        // A value inherited from the caller's environment would change the global paths.
        unsetenv("TOVIN_GPATH_HINTS");
    }
    void TearDown() override {
        fileutl_mnt_set_table_path(nullptr);
        fileutl_set_alt_hostname_file_for_test(nullptr);
        unsetenv("TOVIN_GPATH_HINTS");
    }
    // With host_only set, the buffer receives only the host name, without colon and path.
    static std::string where(const char* path, int host_only = 0) {
        char buf[1024];
        if (fileutl_where_int(path, buf, sizeof buf, host_only) != 0) return "<failed>";
        return buf;
    }
    static std::string unwhere(const char* hp) {
        char buf[1024];
        if (fileutl_unwhere(hp, buf, sizeof buf) != 0) return "<failed>";
        return buf;
    }
    static std::string global(const char* hp) {
        char buf[1024];
        if (fileutl_global_unwhere(hp, buf, sizeof buf) != 0) return "<failed>";
        return buf;
    }
    fs::path dir_;
    fs::path hints_;
};

TEST_F(Where, PathsToHostPaths) {
    struct row {
        const char* path;
        const char* where;
        const char* host;
    } rows[] = {
        {"/mnt/x/sub", "server:/export/sub", "server"},
        {"/mnt/x", "server:/export", "server"},
        {"/mnt/r/sub", "server:/sub", "server"},
        {"/mnt/r", "server:/", "server"},
        {"/mnt/xy/sub", "thishost:/mnt/xy/sub", "thishost"},  // not under /mnt/x
        {"/var/velka/f", "thishost:/var/velka/f", "thishost"},
        {"/home/u", "thishost:/export/home/u", "thishost"},  // through the loopback mount
    };
    // The mount point is replaced by the mount's source: /mnt/x/sub becomes /export/sub on server.
    // A source of / must not double the slash, so /mnt/r/sub gives server:/sub.
    for (const row& r : rows) {
        EXPECT_EQ(where(r.path), r.where) << r.path;
        EXPECT_EQ(where(r.path, 1), r.host) << r.path;
    }
    char small[8];
    // Cleared first so that an old value cannot satisfy the check. The result needs 19 bytes with
    // its terminator and small has 8; a size of 0 is a different error, EINVAL.
    errno = 0;
    EXPECT_EQ(fileutl_where("/mnt/x/sub", small, sizeof small), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(fileutl_where("/mnt/x/sub", small, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    char host[64];
    ASSERT_EQ(fileutl_path_host("/mnt/r/a", host, sizeof host), 0);
    EXPECT_STREQ(host, "server");

    // The answer comes through same while the return value only reports success; -1 is neither
    // answer, so an unwritten result shows up.
    int same = -1;
    ASSERT_EQ(fileutl_path_host_cmp("/mnt/x/sub", "server-alias", &same), 0);
    EXPECT_EQ(same, 1);
    // A null host stands for this host: 0 for a path on server, 1 for a local one.
    ASSERT_EQ(fileutl_path_host_cmp("/mnt/x/sub", nullptr, &same), 0);
    EXPECT_EQ(same, 0);
    ASSERT_EQ(fileutl_path_host_cmp("/var/velka/f", nullptr, &same), 0);
    EXPECT_EQ(same, 1);

    // Without a mount table the call fails rather than treating the path as local.
    fileutl_mnt_set_table_path((dir_ / "no_such_table").c_str());
    EXPECT_EQ(where("/mnt/x/sub"), "<failed>");
}

TEST_F(Where, HostPathsToLocalPaths) {
    struct row {
        const char* host_path;
        const char* local;
    } rows[] = {
        {"thishost:/p", "/p"},
        {"thishost-alt:/p", "/p"},  // a name of the alternate names file
        {"server:/export/sub", "/mnt/x/sub"},
        {"server-alias:/export/sub", "/mnt/x/sub"},  // another name of the same address
        {"server:/export", "/mnt/x"},
        {"server:/exportx", "/mnt/r/exportx"},  // only the root export holds it
        {"server:/sub", "/mnt/r/sub"},
        {"other:/auto/f", "<failed>"},  // entries under the automount prefix are not used
        {"no-colon", "<failed>"},
    };
    // Both exports of server contain /export/sub, and the longer source wins; otherwise the answer
    // would be /mnt/r/export/sub. A match must end at a path component, which is why /exportx
    // falls to the root export.
    for (const row& r : rows) EXPECT_EQ(unwhere(r.host_path), r.local) << r.host_path;
}

TEST_F(Where, EmptyAutomountPrefixKeepsEveryEntry) {
    std::ofstream(dir_ / "automount_prefix") << "";
    // An empty prefix excludes no entry, so the mount under /tmp_mnt, skipped in the test above,
    // now answers.
    fileutl_autoprefix_reset_for_test((dir_ / "automount_prefix").c_str());
    EXPECT_EQ(unwhere("server:/export/sub"), "/mnt/x/sub");
    EXPECT_EQ(unwhere("other:/auto/f"), "/tmp_mnt/auto/f");
    // Back to the usual prefix; the same path failing again shows that the prefix alone made the
    // difference.
    fileutl_autoprefix_reset_for_test(nullptr);
    EXPECT_EQ(unwhere("other:/auto/f"), "<failed>");
}

TEST_F(Where, GlobalPaths) {
    // Another host's file: the mount table answers.
    EXPECT_EQ(global("server:/export/sub"), "/mnt/x/sub");
    // This host's file: a hint directory where the file exists under the
    // same name is preferred to the local path.
    const std::string hinted = (hints_ / "thishost" / "data" / "f").string();
    // The variable lists directories separated by colons. The first one does not exist and must be
    // passed over, not end the search.
    setenv("TOVIN_GPATH_HINTS", (dir_ / "none").string().append(":").append(hints_).c_str(), 1);
    EXPECT_EQ(global("thishost:/data/f"), hinted);
    unsetenv("TOVIN_GPATH_HINTS");
    EXPECT_EQ(global("thishost:/data/f"), "/data/f");  // the mount-table fallback

    char host[64], host_path[1024], gpath[1024];
    ASSERT_EQ(fileutl_path_locate("/mnt/x/sub", host, sizeof host, host_path, sizeof host_path,
                                  gpath, sizeof gpath),
              0);
    EXPECT_STREQ(host, "server");
    EXPECT_STREQ(host_path, "/export/sub");
    EXPECT_STREQ(gpath, "/mnt/x/sub");
    // The input contains .. to show that it comes back unchanged, not in a normalised form.
    setenv("TOVIN_GPATH_HINTS", "", 1);
    ASSERT_EQ(fileutl_path_locate("/mnt/r/a/../b", host, sizeof host, host_path, sizeof host_path,
                                  gpath, sizeof gpath),
              0);
    EXPECT_STREQ(gpath, "/mnt/r/a/../b");  // the input itself
    // Room for one character only. The failure of the last output also empties the two that would
    // have fitted, so a caller never sees half an answer.
    char tiny[2];
    EXPECT_EQ(fileutl_path_locate("/mnt/x/sub", host, sizeof host, host_path, sizeof host_path,
                                  tiny, sizeof tiny),
              -1);
    EXPECT_STREQ(host, "");
    EXPECT_STREQ(host_path, "");
}

TEST_F(Where, MountPointsAndLocations) {
    char buf[1024];
    // The deepest mount containing the path answers; a path under no other mount belongs to /.
    ASSERT_EQ(fileutl_mount_pname("/mnt/x/sub/deeper", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/mnt/x");
    ASSERT_EQ(fileutl_mount_pname("/var/velka", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/");
    EXPECT_EQ(fileutl_is_mount_point("/mnt/x"), 1);
    EXPECT_EQ(fileutl_is_mount_point("/mnt/x/sub"), 0);

    struct row {
        const char* path;
        int soft;
    } rows[] = {
        {"/mnt/r/sub", 1},   {"/mnt/softer/a", 1},
        {"/mnt/x/sub", 0},   {"/mnt/softreval/a", 0},  // "softreval" is not the soft mount option
        {"/softlocal/a", 0},                           // local, whatever the options
        {"/var/velka", 0},
    };
    // A mount is soft when it is a network mount with the whole option soft or softerr. Looking
    // for text that starts with "soft" would wrongly take in softreval.
    for (const row& r : rows) EXPECT_EQ(fileutl_is_softmnt(r.path), r.soft) << r.path;

    char host[64], loc[1024];
    // The location is the source of the mount, not of the path: /export, without /sub. A path on a
    // local mount gives an empty host.
    ASSERT_EQ(fileutl_get_location("/mnt/x/sub", host, sizeof host, loc, sizeof loc), 0);
    EXPECT_STREQ(host, "server");
    EXPECT_STREQ(loc, "/export");
    ASSERT_EQ(fileutl_get_location("/var/velka/f", host, sizeof host, loc, sizeof loc), 0);
    EXPECT_STREQ(host, "");
    EXPECT_STREQ(loc, "/");

    int local = -1;
    ASSERT_EQ(fileutl_get_local_path("/a/b", &local, buf, sizeof buf), 0);
    EXPECT_EQ(local, 0);
    EXPECT_STREQ(buf, "/a/b");
    ASSERT_EQ(fileutl_pick_path("server", "/a/b", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/a/b");
    char two[2];
    // "/a/b" needs 5 bytes with its terminator, and two has 2.
    EXPECT_EQ(fileutl_pick_path(nullptr, "/a/b", two, sizeof two), -1);
}

TEST_F(Where, HostNames) {
    EXPECT_EQ(fileutl_hostnames_equal("Server", "sERVER"), 1);
    // This compares the names as text, ignoring case. fileutl_hosts_equal below also accepts two
    // names of the same address.
    EXPECT_EQ(fileutl_hostnames_equal("server", "server-alias"), 0);
    // The names differ only in their hundredth character, so a comparison cut off at a shorter
    // length would call them equal.
    const std::string long_a(100, 'a');
    const std::string long_b = std::string(99, 'a') + "b";
    EXPECT_EQ(fileutl_hostnames_equal(long_a.c_str(), long_b.c_str()), 0);
    EXPECT_EQ(fileutl_hosts_equal("server", "server-alias"), 1);
    EXPECT_EQ(fileutl_hosts_equal("server", "other"), 0);
    EXPECT_EQ(fileutl_hosts_equal("no-such-host", "server"), 0);
    // Equal text is enough, even for a name that has no address.
    EXPECT_EQ(fileutl_hosts_equal("no-such-host", "NO-SUCH-HOST"), 1);

    EXPECT_EQ(fileutl_is_localhost("thishost"), 1);
    EXPECT_EQ(fileutl_is_localhost("THISHOST.example.com"), 1);
    EXPECT_EQ(fileutl_is_localhost("thishost-alt"), 1);
    EXPECT_EQ(fileutl_is_localhost("server"), 0);
    EXPECT_EQ(fileutl_is_localhost(nullptr), 0);

    // The names are read in a fixed sequence: open, fetch until null, close. The file has one
    // name, so the second fetch returns null.
    std::FILE* f = fileutl_set_alt_hostname();
    ASSERT_NE(f, nullptr);
    char name[64];
    ASSERT_NE(fileutl_get_alt_hostname(f, name, sizeof name), nullptr);
    EXPECT_STREQ(name, "thishost-alt");
    EXPECT_EQ(fileutl_get_alt_hostname(f, name, sizeof name), nullptr);
    fileutl_end_alt_hostname(f);

    // Without a file of its own the test reads the host configuration file.
    const fs::path host = dir_ / "hostdata";
    fs::create_directories(host / "config");
    std::ofstream(host / "config" / "alternate_hostnames") << "thishost-cfg\n";
    // candidate keeps a pointer into this string, so it needs a name and must live as long as the
    // candidates are in use.
    const std::string host_text = host.string();
    const char* candidate[] = {host_text.c_str()};
    unsetenv("TOVIN_HOSTDATA_DIR");
    ks_product_reset_for_test(candidate, 1);
    // Drops the file set in SetUp, so that the name is looked up in the host data directory just
    // installed.
    fileutl_set_alt_hostname_file_for_test(nullptr);
    EXPECT_EQ(fileutl_is_localhost("thishost-cfg"), 1);
    EXPECT_EQ(fileutl_is_localhost("thishost-alt"), 0);
    // An installation without a host data directory has no such file, and
    // the process goes on.
    const char* nowhere[] = {"/nonexistent/hostdata"};
    ks_product_reset_for_test(nowhere, 1);
    fileutl_set_alt_hostname_file_for_test(nullptr);
    EXPECT_EQ(fileutl_set_alt_hostname(), nullptr);
    EXPECT_EQ(fileutl_is_localhost("thishost-cfg"), 0);
    // TearDown does not reset the product directories, so this test has to.
    ks_product_reset_for_test(nullptr, 0);

    // Once the file cannot be opened it is not tried again.
    fileutl_set_alt_hostname_file_for_test((dir_ / "absent").c_str());
    EXPECT_EQ(fileutl_is_localhost("thishost-alt"), 0);
    // Creating the file now changes nothing, since the earlier failure is remembered until the
    // file is set again.
    std::ofstream(dir_ / "absent") << "thishost-alt\n";
    EXPECT_EQ(fileutl_is_localhost("thishost-alt"), 0);
    // The directory has a fixed name within the fixture's, and SetUp does not empty it. A file
    // left here would no longer be absent if the test ran there again.
    fs::remove(dir_ / "absent");
}

TEST_F(Where, HostPathTexts) {
    // Only the host parts count, by address; the differing paths are ignored.
    EXPECT_EQ(where_hostnames_equal("server:/a", "server-alias:/b"), 1);
    EXPECT_EQ(where_hostnames_equal("server:/a", "other:/a"), 0);
    struct row {
        const char* a;
        const char* b;
        int equal;
    } rows[] = {
        {"server:/a", "server-alias:/a", 1},
        {"server:/a", "server:/b", 0},
        {"/a", "/a", 1},
        {"/a", ":/a", 0},
        {"server:/a", "other:/a", 0},
        {"server:/a", "/a", 0},
    };
    // Hosts are compared by address and paths as text. A missing host matches only another missing
    // one, so "/a" differs even from ":/a", whose host is empty.
    for (const row& r : rows) EXPECT_EQ(where_pn_equal(r.a, r.b), r.equal) << r.a << " " << r.b;
    // The result is what follows the prefix, starting at its slash. It is null when the hosts
    // differ or when the prefix is longer than the path.
    const char* rest = where_pn_prefix("server:/export/sub/f", "server-alias:/export/sub");
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, "/f");
    EXPECT_EQ(where_pn_prefix("server:/export/sub", "other:/export"), nullptr);
    EXPECT_EQ(where_pn_prefix("server:/export", "server:/export/sub"), nullptr);
    ASSERT_NE(where_pn_prefix("/a/b", "/a"), nullptr);
    EXPECT_STREQ(where_pn_prefix("/a/b", "/a"), "/b");
}

}  // namespace

ID_FIXTURE_MAIN()
