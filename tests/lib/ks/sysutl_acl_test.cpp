// File ACLs: the entry interface, mask and sort, text, the NFSv4 conversion
// through a fake file system, and POSIX ACLs of real files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ks/sysutl_acl.h"
#include "ks/testing.h"

namespace {

// Runs the ACL interface from three sides: ACLs built entry by entry or parsed from text, ACLs
// converted from and to NFSv4 entries held in memory, and ACLs stored on real files. Most tests
// build an ACL, pass it through one operation and flatten the result into a vector that can be
// compared entry by entry. ACL handles sit in a guard that frees them when the scope ends, also
// when a failed ASSERT leaves the test early. The NFSv4 test swaps the library's backend for a
// fake one and must put it back, because the real-file test depends on the default.
struct acl_ptr {
    sysutl_acl_t acl = nullptr;
    ~acl_ptr() { sysutl_acl_free(&acl); }
};

// The entries of an ACL in walk order, as (tag, id, perm).
std::vector<sysutl_aclent_t> walk(sysutl_acl_t acl) {
    // The first call asks with 0 for the first entry, the later ones with 1 for the next. The end
    // of the ACL is not an error: the call still returns 0 but leaves the entry null, so both
    // conditions are needed. Each entry and permission set handed out is freed within the loop.
    std::vector<sysutl_aclent_t> out;
    sysutl_acl_entry_t e = nullptr;
    for (int which = 0; sysutl_acl_get_entry(acl, which, &e) == 0 && e != nullptr; which = 1) {
        int tag = 0;
        sysutl_acl_get_tag_type(e, &tag);
        credutl_sid_t sid;
        sysutl_acl_get_qualifier(e, &sid);
        sysutl_acl_permset_t ps = nullptr;
        sysutl_acl_get_permset(e, &ps);
        int perm = 0;
        // The bits are asked for one at a time because a combined value such as 3 is refused with
        // EINVAL. For rw- the loop collects 4, then 2, giving 6.
        for (int bit : {4, 2, 1}) {
            int on = 0;
            sysutl_acl_check_perm(ps, bit, &on);
            if (on) perm |= bit;
        }
        // The qualifier means something for named users and groups alone. For other tags its
        // result is ignored and the id becomes -1, which is also what the expected lists use.
        std::int32_t id = tag == SYSUTL_ACL_USER    ? credutl_sid_to_uid(&sid)
                          : tag == SYSUTL_ACL_GROUP ? credutl_sid_to_gid(&sid)
                                                    : -1;
        out.push_back({tag, id, static_cast<std::uint16_t>(perm)});
        sysutl_acl_free(&ps);
        sysutl_acl_free(&e);
    }
    return out;
}

// Order counts here: two ACLs with equal entries in a different sequence do not match.
// sysutl_acl_eq is the call under test for equality, so this helper stays independent of it.
bool same(const std::vector<sysutl_aclent_t>& a, const std::vector<sysutl_aclent_t>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].tag != b[i].tag || a[i].id != b[i].id || a[i].perm != b[i].perm) return false;
    return true;
}

std::string show(const std::vector<sysutl_aclent_t>& v) {
    std::string s;
    for (const auto& e : v)
        s +=
            std::to_string(e.tag) + ":" + std::to_string(e.id) + ":" + std::to_string(e.perm) + " ";
    return s;
}

// Adds an entry with the tag, id and permissions.
void add(sysutl_acl_t* acl, int tag, std::int32_t id, int perm) {
    sysutl_acl_entry_t e = nullptr;
    ASSERT_EQ(sysutl_acl_create_entry(acl, &e), 0);
    ASSERT_EQ(sysutl_acl_set_tag_type(e, tag), 0);
    if (tag == SYSUTL_ACL_USER) {
        credutl_sid_t s = credutl_uid_to_sid(id);
        ASSERT_EQ(sysutl_acl_set_qualifier(e, &s), 0);
    } else if (tag == SYSUTL_ACL_GROUP) {
        credutl_sid_t s = credutl_gid_to_sid(id);
        ASSERT_EQ(sysutl_acl_set_qualifier(e, &s), 0);
    }
    // The permission set is a handle onto the entry: changes made through it show up in a later
    // walk, and freeing it does not undo them. Clearing first makes perm the exact final value.
    sysutl_acl_permset_t ps = nullptr;
    ASSERT_EQ(sysutl_acl_get_permset(e, &ps), 0);
    sysutl_acl_clear_perms(ps);
    sysutl_acl_add_perm(ps, perm);
    sysutl_acl_free(&ps);
    sysutl_acl_free(&e);
}

// ---- A fake file system that offers the NFSv4 kind -----------------------------

std::vector<sysutl_ace_t> fake_aces;
// The fake's functions capture nothing, so the entries and the kind they report live in these two
// globals, which a test changes directly.
int fake_kind = SYSUTL_ACL_KIND_NFS4;

// The functions go in the order kind, read and write of POSIX entries, read and write of NFSv4
// entries. The POSIX pair fails with ENOTSUP, so a conversion that takes the wrong route shows up
// as an error.
const sysutl_acl_backend fake = {
    [](const sysutl_acl_target&, int* kind) {
        *kind = fake_kind;
        return 0;
    },
    [](const sysutl_acl_target&, std::vector<sysutl_aclent_t>*) { return ENOTSUP; },
    [](const sysutl_acl_target&, const std::vector<sysutl_aclent_t>&) { return ENOTSUP; },
    [](const sysutl_acl_target&, std::vector<sysutl_ace_t>* out) {
        *out = fake_aces;
        return 0;
    },
    [](const sysutl_acl_target&, const std::vector<sysutl_ace_t>& in) {
        fake_aces = in;
        return 0;
    },
};

// Resets both globals as well as installing the backend, so no state leaks in from an earlier use.
// The destructor passes null to give up the fake even when an ASSERT ends the test.
struct FakeFs {
    FakeFs() {
        fake_aces.clear();
        fake_kind = SYSUTL_ACL_KIND_NFS4;
        sysutl_acl_set_backend(&fake);
    }
    ~FakeFs() { sysutl_acl_set_backend(nullptr); }
};

}  // namespace

TEST(SysutlAcl, NewAclHoldsAMaskAndEntriesFollowIt) {
    acl_ptr a;
    ASSERT_EQ(sysutl_acl_init(3, &a.acl), 0);
    // The count of 3 given to init creates no entries. The new ACL holds one mask without
    // permissions, and added entries go behind it.
    EXPECT_TRUE(same(walk(a.acl), {{SYSUTL_ACL_MASK, -1, 0}}));
    add(&a.acl, SYSUTL_ACL_USER_OBJ, -1, 6);
    add(&a.acl, SYSUTL_ACL_USER, 1000, 4);
    auto w = walk(a.acl);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].tag, SYSUTL_ACL_MASK);
    EXPECT_EQ(w[2].id, 1000);

    // Argument checks.
    sysutl_acl_entry_t e = nullptr;
    ASSERT_EQ(sysutl_acl_get_entry(a.acl, 0, &e), 0);
    EXPECT_EQ(sysutl_acl_set_tag_type(e, 3), EINVAL);
    // Entry 0 is the mask, which takes no qualifier, so even a well-formed SID is refused.
    credutl_sid_t nobody = CREDUTL_SID_NOBODY;
    EXPECT_EQ(sysutl_acl_set_qualifier(e, &nobody), EINVAL);
    sysutl_acl_permset_t ps = nullptr;
    ASSERT_EQ(sysutl_acl_get_permset(e, &ps), 0);
    // Starting from 7 proves that the call writes its output even when it fails: the result must
    // be 0, not the old value.
    int on = 7;
    EXPECT_EQ(sysutl_acl_check_perm(ps, 3, &on), EINVAL);
    EXPECT_EQ(on, 0);
    sysutl_acl_free(&ps);
    sysutl_acl_free(&e);
    EXPECT_EQ(sysutl_acl_get_entry(a.acl, 2, &e), EINVAL);
    EXPECT_EQ(sysutl_acl_size(), ENOSYS);
    // A null ACL acts like an empty one: success and a null entry, just as at the end of a walk.
    EXPECT_EQ(sysutl_acl_get_entry(nullptr, 0, &e), 0);
    EXPECT_EQ(e, nullptr);
}

TEST(SysutlAcl, MaskSortValidityAndEquality) {
    acl_ptr a, b;
    ASSERT_EQ(sysutl_acl_init(0, &a.acl), 0);
    // The entries are added far from their sorted order, so the sort below has real work to do.
    add(&a.acl, SYSUTL_ACL_OTHER, -1, 0);
    add(&a.acl, SYSUTL_ACL_GROUP, 20, 1);
    add(&a.acl, SYSUTL_ACL_USER, 10, 6);
    add(&a.acl, SYSUTL_ACL_GROUP_OBJ, -1, 4);
    add(&a.acl, SYSUTL_ACL_USER_OBJ, -1, 7);
    int valid = -1;
    ASSERT_EQ(sysutl_acl_valid(a.acl, &valid), 0);
    EXPECT_EQ(valid, 1);
    ASSERT_EQ(sysutl_acl_calc_mask(&a.acl), 0);
    EXPECT_EQ(walk(a.acl)[0].perm, 7);  // 6 | 1 | 4

    acl_ptr sorted;
    ASSERT_EQ(sysutl_acl_sort(a.acl, &sorted.acl), 0);
    // The owning group comes before the named groups and the mask stays in front, whatever order
    // the entries were added in.
    const std::vector<int> tags = {SYSUTL_ACL_MASK,      SYSUTL_ACL_USER_OBJ, SYSUTL_ACL_USER,
                                   SYSUTL_ACL_GROUP_OBJ, SYSUTL_ACL_GROUP,    SYSUTL_ACL_OTHER};
    auto w = walk(sorted.acl);
    ASSERT_EQ(w.size(), tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(w[i].tag, tags[i]);

    // Another ACL differing only in a stale mask is equal; another uid is not.
    ASSERT_EQ(sysutl_acl_from_text(
                  "user::rwx,user:10:rw-,group::r--,group:20:--x,mask::---,other::---", &b.acl),
              0);
    int eq = -1;
    ASSERT_EQ(sysutl_acl_eq(a.acl, b.acl, &eq), 0);
    EXPECT_EQ(eq, 1);
    acl_ptr c;
    ASSERT_EQ(sysutl_acl_from_text(
                  "user::rwx,user:11:rw-,group::r--,group:20:--x,mask::rwx,other::---", &c.acl),
              0);
    ASSERT_EQ(sysutl_acl_eq(a.acl, c.acl, &eq), 0);
    EXPECT_EQ(eq, 0);

    // Two entries for one uid, or named entries without a mask, are invalid.
    acl_ptr d;
    // The mask rw- is exactly what the entries add up to (4 | 6 | 4 = 6), so the repeated uid 5 is
    // what makes this ACL invalid.
    ASSERT_EQ(sysutl_acl_from_text(
                  "user::rwx,user:5:r--,user:5:rw-,group::r--,mask::rw-,other::---", &d.acl),
              0);
    ASSERT_EQ(sysutl_acl_valid(d.acl, &valid), 0);
    EXPECT_EQ(valid, 0);
}

TEST(SysutlAcl, ModifyPermsClassByClass) {
    acl_ptr a;
    ASSERT_EQ(sysutl_acl_from_text(
                  "user::rwx,user:10:rwx,group::rwx,group:20:r-x,mask::rwx,other::rwx", &a.acl),
              0);
    // The octal digits stand for owner, group class and other. The owner digit is 0 in both
    // values, so user:: keeps rwx. The other entries lose all three bits and get 4 back: group 20
    // goes from r-x to r--. Named users follow the group digit, as does the mask.
    ASSERT_EQ(sysutl_acl_modify_perms(&a.acl, 0077, 0044), 0);
    char* text = nullptr;
    ASSERT_EQ(sysutl_acl_to_text(a.acl, nullptr, &text), 0);
    // The mask is printed first although the input text had it fifth.
    EXPECT_STREQ(text, "mask::r--,user::rwx,user:10:r--,group::r--,group:20:r--,other::r--");
    sysutl_acl_free(&text);
    EXPECT_EQ(text, nullptr);
    acl_ptr bad;
    // Three ways for text to be refused: a user name that cannot be resolved, an unknown tag word
    // and a letter that is no permission.
    EXPECT_EQ(sysutl_acl_from_text("user:nosuchuser-xyz:rw-", &bad.acl), EINVAL);
    EXPECT_EQ(sysutl_acl_from_text("owner::rw-", &bad.acl), EINVAL);
    EXPECT_EQ(sysutl_acl_from_text("user::rwz", &bad.acl), EINVAL);
}

TEST(SysutlAcl, Nfs4EntriesAreConvertedBothWays) {
    FakeFs fs;
    fake_aces = {
        {0, 0x1 | 0x8 | 0x2 | 0x4 | 0x20, 0x1000, 0},  // owner, allow rwx
        {0, 0x1 | 0x8, 0x2040, 0},                     // owning group, allow r
        {0, 0x1, 0x4000, 0},                           // everyone, read data only: nothing
        {0, 0x1 | 0x8, 0x4000, 1},                     // a deny entry: dropped
    };
    acl_ptr a;
    ASSERT_EQ(sysutl_acl_get_file("/any", 0, &a.acl), 0);
    // Read permission needs both 0x1 and 0x8: the group entry has them and becomes 4, while the
    // everyone entry has 0x1 alone and becomes 0. The mask is a full 7 and not the union of the
    // group class, which would be 4 here.
    EXPECT_TRUE(same(walk(a.acl), {{SYSUTL_ACL_MASK, -1, 0777 & 07},
                                   {SYSUTL_ACL_USER_OBJ, -1, 7},
                                   {SYSUTL_ACL_GROUP_OBJ, -1, 4},
                                   {SYSUTL_ACL_OTHER, -1, 0}}))
        << show(walk(a.acl));

    acl_ptr w;
    ASSERT_EQ(
        sysutl_acl_from_text("user::rw-,user:1234:rw-,group::r--,mask::rw-,other::---", &w.acl), 0);
    EXPECT_EQ(sysutl_acl_set_file("/any", 0x4000, w.acl), EINVAL);
    ASSERT_EQ(sysutl_acl_set_file("/any", SYSUTL_ACL_TYPE_ACCESS, w.acl), 0);
    // Five entries go in and four come out, since the mask has no NFSv4 entry of its own.
    ASSERT_EQ(fake_aces.size(), 4u);
    const sysutl_ace_t& named = fake_aces[1];
    EXPECT_EQ(named.who, 1234);
    EXPECT_EQ(named.flags, 0);
    // The write side mirrors the read side: 0x9 stands for r and 0x6 for w, on top of bits that
    // are present in both entries checked here. The sum is 0x12008f for the named user, and the
    // owner's additional 0x40100 makes it 0x16018f.
    EXPECT_EQ(named.access_mask, 0x120080u | 0x9u | 0x6u);
    EXPECT_EQ(fake_aces[0].access_mask, 0x120080u | 0x9u | 0x6u | 0x40100u);

    // 0x3000 joins the 0x1000 of the owner entry and the 0x2000 of the group entry above. One
    // entry cannot be both, so the whole read fails instead of skipping it.
    fake_aces = {{0, 0x1, 0x3000, 0}};  // owner and group at once
    acl_ptr none;
    EXPECT_EQ(sysutl_acl_get_file("/any", 0, &none.acl), EINVAL);
    fake_kind = SYSUTL_ACL_KIND_NONE;
    EXPECT_EQ(sysutl_acl_get_file("/any", 0, &none.acl), ENOTSUP);
    EXPECT_EQ(sysutl_acl_set_fd(3, w.acl), ENOTSUP);
}

TEST(SysutlAcl, PosixAclOfARealFile) {
    // mkdtemp writes the final name into the array, so this must be a writable copy and not a
    // pointer to a literal.
    char dir[] = "/tmp/sysutlaclXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/f";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0640);
    ASSERT_GE(fd, 0);
    acl_ptr plain;
    // This first read also finds out whether the file system supports ACLs at all; ENOTSUP skips
    // the test, any other error fails it.
    int rc = sysutl_acl_get_fd(fd, &plain.acl);
    if (rc == ENOTSUP) {
        close(fd);
        GTEST_SKIP() << "the file system of /tmp has no POSIX ACLs";
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(walk(plain.acl).size(), 3u);  // owner, group, other; no mask yet

    acl_ptr w;
    ASSERT_EQ(
        sysutl_acl_from_text("user::rw-,user:4321:r--,group::r--,mask::r--,other::---", &w.acl), 0);
    // Written through the descriptor and read back by path, so both forms have to reach the same
    // stored ACL.
    ASSERT_EQ(sysutl_acl_set_fd(fd, w.acl), 0);
    close(fd);
    acl_ptr back;
    ASSERT_EQ(sysutl_acl_get_file(path.c_str(), 0, &back.acl), 0);
    auto entries = walk(back.acl);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].tag, SYSUTL_ACL_MASK);  // the mask comes first
    int eq = 0;
    ASSERT_EQ(sysutl_acl_eq(w.acl, back.acl, &eq), 0);
    EXPECT_EQ(eq, 1) << show(entries);

    // A directory keeps default entries apart from the access entries.
    const std::string sub = std::string(dir) + "/d";
    ASSERT_EQ(mkdir(sub.c_str(), 0750), 0);
    acl_ptr dacl;
    // The access part names no user and does without a mask. The default part names uid 77 and
    // therefore brings its own.
    ASSERT_EQ(
        sysutl_acl_from_text("user::rwx,group::r-x,other::---,default:user::rwx,default:group::r-x,"
                             "default:user:77:r-x,default:mask::r-x,default:other::---",
                             &dacl.acl),
        0);
    ASSERT_EQ(sysutl_acl_set_file(sub.c_str(), 0, dacl.acl), 0);
    acl_ptr dback;
    ASSERT_EQ(sysutl_acl_get_file(sub.c_str(), 0, &dback.acl), 0);
    ASSERT_EQ(sysutl_acl_eq(dacl.acl, dback.acl, &eq), 0);
    EXPECT_EQ(eq, 1) << show(walk(dback.acl));
    // The loop overwrites tag for each entry, so the last one's value remains. The start value -1
    // keeps an empty walk from passing as 0.
    int tag = -1;
    sysutl_acl_entry_t e = nullptr;
    for (int which = 0; sysutl_acl_get_entry(dback.acl, which, &e) == 0 && e != nullptr;
         which = 1) {
        sysutl_acl_get_tag_type(e, &tag);
        sysutl_acl_free(&e);
    }
    EXPECT_EQ(tag, 0);  // the last entry is a default one, which has no tag here
    // rmdir removes empty directories only, so the subdirectory and the file have to go before
    // their parent.
    rmdir(sub.c_str());
    unlink(path.c_str());
    rmdir(dir);
}
