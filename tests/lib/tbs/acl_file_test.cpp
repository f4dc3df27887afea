// SID ACLs turned into file ACLs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "acl_fixture.h"
#include "tbs/acl_file.h"

namespace {

const tbs_acl_permission_set_t READ_BIT = 0x1;

// The text is allocated by the callee, so it is copied into a string and released here. A failed
// conversion is recorded and yields an empty string instead of a crash.
std::string text_of(sysutl_acl_t acl) {
    char* text = nullptr;
    EXPECT_EQ(sysutl_acl_to_text(acl, nullptr, &text), 0);
    std::string s = text != nullptr ? text : "";
    sysutl_acl_free(&text);
    return s;
}

// Owns the handle, so the ACL is released even when an ASSERT returns early from the test.
struct sid_acl {
    tbs_sid_acl_h_t acl = nullptr;
    sid_acl() { EXPECT_EQ(tbs_sid_acl_create(&acl), 0); }
    ~sid_acl() { tbs_sid_acl_free(&acl); }
    void set(tbs_sid_acl_id_t id, tbs_acl_permission_set_t mask) {
        EXPECT_EQ(tbs_sid_acl_set_entry(acl, &id, mask), 0);
    }
};

// The user sid comes first and the group sid second; the conversion tells the two apart by
// position.
const credutl_sid_t owner[2] = {credutl_uid_to_sid(100), credutl_gid_to_sid(200)};

}  // namespace

TEST_F(AclTest, EmptySidAclGivesNoFileAcl) {
    sid_acl s;
    // Starts from a non-null pointer so the test proves that the output is overwritten; a null
    // start would pass even if it were left alone.
    sysutl_acl_t out = reinterpret_cast<sysutl_acl_t>(0x1);
    EXPECT_EQ(tbs_sid_acl_convert_to_sysutl_acl(s.acl, owner, 0644, READ_BIT, &out), 0);
    EXPECT_EQ(out, nullptr);
}

TEST_F(AclTest, FileAclFollowsTheRepositoryAcl) {
    // The mode supplies the bits and the ACL decides who may read. In the 0750 case user 100 is
    // the owner and takes rwx, while the owning group has r-x in the mode but no entry granting
    // read, which leaves --x. The mask is the union of the named entries and the group class, here
    // rwx.
    struct Case {
        const char* what;
        std::vector<std::pair<tbs_sid_acl_id_t, tbs_acl_permission_set_t>> entries;
        mode_t mode;
        const char* text;
    } cases[] = {
        {"everyone and a user may read",
         {{kind_only(TBS_ACL_ID_KIND_EVERYONE), READ_BIT}, {user(7), READ_BIT}},
         0644,
         "mask::r--,other::r--,user:7:r--,user::rw-,group::r--"},
        {"an entry without the required bit is left out",
         {{user(7), 0x2}, {group(9), READ_BIT | 0x2}},
         0640,
         "mask::r--,group:9:r--,user::rw-,group::---,other::---"},
        {"the owner's own user entry takes the owner's mode bits",
         {{user(100), READ_BIT}},
         0750,
         "mask::rwx,user:100:rwx,user::rwx,group::--x,other::---"},
        {"an owner-group entry and the owner's group entry share the group class",
         {{kind_only(TBS_ACL_ID_KIND_OWNER_GROUP), READ_BIT}, {group(200), READ_BIT}},
         0670,
         "mask::rwx,group::rwx,group:200:rwx,user::rw-,other::---"},
    };
    for (const Case& c : cases) {
        sid_acl s;
        for (const auto& [id, mask] : c.entries) s.set(id, mask);
        sysutl_acl_t out = nullptr;
        ASSERT_EQ(tbs_sid_acl_convert_to_sysutl_acl(s.acl, owner, c.mode, READ_BIT, &out), 0)
            << c.what;
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(text_of(out), c.text) << c.what;
        int valid = 0;
        ASSERT_EQ(sysutl_acl_valid(out, &valid), 0);
        EXPECT_EQ(valid, 1) << c.what;
        sysutl_acl_free(&out);
    }
}

TEST_F(AclTest, EntryThatCannotBeAddedLeavesNothingBehind) {
    // A user whose sid has no uid cannot become a named-user entry; the walk
    // goes on without it and no stray entry (a tag without its id) remains.
    sid_acl s;
    // Built by hand because user() makes a sid from a uid, and this entry needs one that has none.
    tbs_sid_acl_id_t nobody{TBS_ACL_ID_KIND_USER, nullptr, nullptr, CREDUTL_SID_NOBODY};
    s.set(nobody, READ_BIT);
    s.set(user(7), READ_BIT);
    sysutl_acl_t out = nullptr;
    ASSERT_EQ(tbs_sid_acl_convert_to_sysutl_acl(s.acl, owner, 0640, READ_BIT, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(text_of(out), "mask::r--,user:7:r--,user::rw-,group::---,other::---");
    int valid = 0;
    ASSERT_EQ(sysutl_acl_valid(out, &valid), 0);
    EXPECT_EQ(valid, 1);
    sysutl_acl_free(&out);
}

TEST_F(AclTest, ConvertedAclLandsOnARealFile) {
    // A writable array, since mkdtemp replaces the X's in place.
    char dir[] = "/tmp/aclfileXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/container";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    sid_acl s;
    s.set(user(4242), READ_BIT);
    s.set(group(4343), READ_BIT);
    // The owner sids come from the process that has just created the file.
    const credutl_sid_t mine[2] = {credutl_uid_to_sid(static_cast<std::int32_t>(getuid())),
                                   credutl_gid_to_sid(static_cast<std::int32_t>(getgid()))};
    sysutl_acl_t facl = nullptr;
    ASSERT_EQ(tbs_sid_acl_convert_to_sysutl_acl(s.acl, mine, 0640, READ_BIT, &facl), 0);
    const int rc = sysutl_acl_set_file(path.c_str(), 0, facl);
    // Released before rc is looked at, because both the skip and the assertion below leave the
    // function.
    sysutl_acl_free(&facl);
    if (rc == ENOTSUP) GTEST_SKIP() << "the file system of /tmp has no POSIX ACLs";
    ASSERT_EQ(rc, 0);
    if (access("/usr/bin/getfacl", X_OK) != 0) GTEST_SKIP() << "getfacl is not installed";
    // Numeric ids keep the output free of the host's account names, and the header naming file and
    // owner is left out.
    const std::string cmd = "/usr/bin/getfacl -n -c -p '" + path + "' 2>/dev/null";
    std::FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) got += buf;
    pclose(p);
    // Mode 0640 gives the group read, yet group:: is empty because no ACL entry covers the owning
    // group. The listing ends with a blank line.
    EXPECT_EQ(got,
              "user::rw-\nuser:4242:r--\ngroup::---\ngroup:4343:r--\nmask::r--\nother::---\n\n");
    unlink(path.c_str());
    rmdir(dir);
}
