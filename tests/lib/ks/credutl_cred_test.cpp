// Credential records: building, conversions, group lists, printing and the
// calling process's credentials (with more groups than the fixed records
// hold).
#include "ks/credutl_cred.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "child_run.h"

namespace {

// Ids are signed here, so g(-5) stands for the gid with the bits 0xfffffffb.
credutl_sid_t g(int id) {
    return credutl_gid_to_sid(id);
}
credutl_sid_t u(int id) {
    return credutl_uid_to_sid(id);
}

// Everything but the first value byte is the same for each v, and the rest is zeroed, so two of
// these sids are equal exactly when their v is equal.
credutl_sid_t nt_sid(std::uint8_t v) {
    credutl_sid_t s{};
    s.length = 3;
    s.type = CREDUTL_SID_TYPE_NT;
    s.value[0] = v;
    return s;
}

// Of the seven gids given, the primary 5 goes and the second 20 and second 10 go, which leaves
// four.
TEST(CredutlCred, InitCredentialsSortsDropsPrimaryAndDuplicates) {
    const std::int32_t big = static_cast<std::int32_t>(0x80000001u);  // negative when signed
    const std::int32_t gids[] = {20, big, 10, 5, 20, 10, 3};
    credutl_credentials_t c;
    // Filled with a non-zero pattern first, so that a zero found later in groups[4] must have been
    // written by the call.
    std::memset(&c, 0x5a, sizeof c);
    credutl_init_credentials(100, 5, 7, gids, &c);
    EXPECT_EQ(c.uid, 100);
    EXPECT_EQ(c.gid, 5);
    ASSERT_EQ(c.count, 4);
    // big comes last because ids are ordered as unsigned numbers; a signed comparison would put it
    // first.
    const std::int32_t want[] = {3, 10, 20, big};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.groups[i], want[i]) << i;
    EXPECT_EQ(c.groups[4], 0);  // the rest of the array is cleared

    // More than the record holds is cut to 32, never written past it.
    std::vector<std::int32_t> many;
    for (int i = 0; i < 40; ++i) many.push_back(1000 + i);
    credutl_init_credentials(1, 2, 40, many.data(), &c);
    EXPECT_EQ(c.count, 32);
    EXPECT_EQ(c.groups[31], 1031);

    credutl_full_credentials_t full;
    // The full record has no limit of 32. Only the primary 1005 is dropped from the 40, so 39 are
    // left and 1006 moves into slot 5.
    ASSERT_EQ(credutl_init_credentials_wexa(1, 1005, 40, many.data(), &full), 0);
    EXPECT_EQ(full.count, 39);
    EXPECT_EQ(full.groups[5], 1006);
    credutl_free_credentials_wexa(&full);
    EXPECT_EQ(full.count, 0);
    EXPECT_EQ(full.groups, nullptr);
}

TEST(CredutlCred, InitSidCredentials) {
    // Eight sids go in and four stay: the nobody and don't-care sids, the second g(4) and the
    // primary g(7) are dropped.
    const credutl_sid_t in[] = {g(9), CREDUTL_SID_NOBODY,   g(4), nt_sid(1), g(7),
                                g(4), CREDUTL_SID_DONTCARE, g(-5)};
    credutl_sid_credentials_t s;
    const credutl_sid_t user = u(1), group = g(7);
    credutl_init_sid_credentials(&user, &group, 8, in, &s);
    ASSERT_EQ(s.count, 4);
    // UNIX before NT; UNIX ids by their bytes taken unsigned, so -5 is last
    // among them.
    const credutl_sid_t want[] = {g(4), g(9), g(-5), nt_sid(1)};
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(credutl_sid_eq(&s.groups[i], &want[i])) << i;

    // At most 32 are collected.
    std::vector<credutl_sid_t> many;
    // The ids fall from 2000 to 1961, so the first 32 end at 1969. Finding 1969 in front shows
    // that the cut is made in input order and the sort follows; sorting first would have kept
    // 1961.
    for (int i = 0; i < 40; ++i) many.push_back(g(2000 - i));
    credutl_init_sid_credentials(&user, &group, 40, many.data(), &s);
    EXPECT_EQ(s.count, 32);
    const credutl_sid_t lowest_kept = g(1969);
    EXPECT_TRUE(credutl_sid_eq(&s.groups[0], &lowest_kept));
}

TEST(CredutlCred, SidGroupsToIds) {
    credutl_sid_credentials_t s{};
    s.user_sid = u(10);
    s.group_sid = g(20);
    s.groups[0] = g(30);
    s.groups[1] = nt_sid(2);
    s.groups[2] = CREDUTL_SID_DONTCARE;
    s.groups[3] = u(40);  // a user sid is no group
    s.count = 4;
    credutl_credentials_t c;
    // With keep_nobody_groups at 0, sids that name no gid (the NT sid and the user sid) are left
    // out, while the don't-care sid is kept as -1.
    ASSERT_EQ(credutl_sid_credentials_to_credentials(&s, &c), 0);
    EXPECT_EQ(c.uid, 10);
    EXPECT_EQ(c.gid, 20);
    ASSERT_EQ(c.count, 2);
    EXPECT_EQ(c.groups[0], 30);
    EXPECT_EQ(c.groups[1], -1);

    // A global switch that the conversion reads. It turns unmappable groups into -2 in their own
    // place instead of leaving them out. It is put back before the checks, because a failing
    // ASSERT returns from the test and would leave it set for later tests.
    keep_nobody_groups = 1;
    credutl_sid_credentials_to_credentials(&s, &c);
    keep_nobody_groups = 0;
    ASSERT_EQ(c.count, 4);
    EXPECT_EQ(c.groups[1], -2);
    EXPECT_EQ(c.groups[3], -2);

    // A count that a peer sent out of range is read as the 32 groups the
    // record holds, from one more than it holds on: the group sid lying
    // just behind the record is never taken.  A negative count is 0.
    struct with_one_behind {
        credutl_sid_credentials_t s;
        credutl_sid_t behind;
    } full{};
    // Without padding between the two members, a read of groups[32] would land on behind and show
    // up as gid 999.
    static_assert(offsetof(with_one_behind, behind) == sizeof(credutl_sid_credentials_t));
    for (int i = 0; i < 32; ++i) full.s.groups[i] = g(100 + i);
    full.behind = g(999);
    // 33 is the first count out of range, 1000 one far beyond it; both must give gids 100 to 131.
    for (std::int32_t n : {33, 1000}) {
        full.s.count = n;
        credutl_sid_credentials_to_credentials(&full.s, &c);
        EXPECT_EQ(c.count, 32) << n;
        EXPECT_EQ(c.groups[31], 131) << n;
    }
    full.s.count = -1;
    credutl_sid_credentials_to_credentials(&full.s, &c);
    EXPECT_EQ(c.count, 0);
}

TEST(CredutlCred, WholeToFixedCutsOnlyWhenAllowed) {
    std::vector<credutl_sid_t> groups;
    for (int i = 0; i < 33; ++i) groups.push_back(g(100 + i));
    // whole borrows the vector's storage, so it is never handed to credutl_free_whole_credentials.
    credutl_whole_credentials_t whole{u(1), g(2), 33, groups.data()};
    credutl_sid_credentials_t s{};
    // A marker value: the refused conversion returns 1 and must leave it alone.
    s.count = 7;
    EXPECT_EQ(credutl_whole_credentials_to_sid(&whole, 0, &s), 1);
    EXPECT_EQ(s.count, 7);  // untouched
    EXPECT_EQ(credutl_whole_credentials_to_sid(&whole, 1, &s), 0);
    EXPECT_EQ(s.count, 32);
    EXPECT_TRUE(credutl_sid_eq(&s.groups[31], &groups[31]));

    credutl_whole_credentials_t back;
    ASSERT_EQ(credutl_sid_credentials_to_whole(&s, &back), 0);
    EXPECT_EQ(back.count, 32);
    credutl_whole_credentials_t copy;
    ASSERT_EQ(credutl_copy_whole_credentials(&back, &copy), 0);
    EXPECT_NE(copy.groups, back.groups);
    // The comparison returns 1 for equal and 0 for different, the reverse of memcmp. Changing one
    // group in copy must not show in back, as each has its own array and is freed by itself.
    EXPECT_EQ(credutl_compare_whole_credentials(&back, &copy), 1);
    copy.groups[3] = g(1);
    EXPECT_EQ(credutl_compare_whole_credentials(&back, &copy), 0);
    credutl_free_whole_credentials(&copy);
    credutl_free_whole_credentials(&back);
    EXPECT_EQ(back.count, 0);
    EXPECT_EQ(back.groups, nullptr);

    credutl_full_credentials_t full;
    ASSERT_EQ(credutl_whole_credentials_to_wexa(&whole, &full), 0);
    EXPECT_EQ(full.count, 33);
    EXPECT_EQ(full.groups[32], 132);
    credutl_whole_credentials_t again;
    // The way through plain ids and back loses nothing here, as all sids involved are UNIX ones
    // and 33 groups fit the full record.
    ASSERT_EQ(credutl_full_credentials_to_whole_credentials(&full, &again), 0);
    EXPECT_EQ(credutl_compare_whole_credentials(&whole, &again), 1);
    credutl_free_whole_credentials(&again);
    credutl_free_credentials_wexa(&full);
}

TEST(CredutlCred, GroupAndUserTests) {
    credutl_sid_credentials_t s{};
    s.user_sid = CREDUTL_SID_NOBODY;
    s.group_sid = g(5);
    s.groups[0] = g(6);
    s.groups[1] = nt_sid(9);
    s.groups[2] = g(8);
    s.count = 3;
    // Nobody is never matched as a user, even though the record's user sid is that very value.
    EXPECT_EQ(credutl_has_user_sid(&CREDUTL_SID_NOBODY, &s), 0);
    const credutl_sid_t nt9 = nt_sid(9), nt3 = nt_sid(3), g5 = g(5), g8 = g(8), g6 = g(6);
    EXPECT_EQ(credutl_has_user_sid(&nt9, &s), 1);  // an NT sid may name a group
    EXPECT_EQ(credutl_has_user_sid(&nt3, &s), 0);
    // g5 is found as the primary group, g8 in the list.
    EXPECT_EQ(credutl_has_group_sid(&g5, &s), 1);
    EXPECT_EQ(credutl_has_group_sid(&g8, &s), 1);

    ASSERT_EQ(credutl_remove_group_sid_from_group_list(&s, &g6), 0);
    ASSERT_EQ(s.count, 2);
    // The last entry fills the gap: g8 moves from slot 2 to slot 0. Closing up by shifting would
    // have put the NT sid there, so removal does not keep the order.
    EXPECT_TRUE(credutl_sid_eq(&s.groups[0], &g8));

    // Adding does not look for duplicates: the same sid goes in 30 times, taking the count from 2
    // to 32. The next one is refused with 1.
    for (int i = s.count; i < 32; ++i) ASSERT_EQ(credutl_add_group_sid_to_group_list(&s, &g6), 0);
    EXPECT_EQ(credutl_add_group_sid_to_group_list(&s, &g6), 1);
    EXPECT_EQ(s.count, 32);

    credutl_credentials_t c{};
    c.gid = 3;
    c.groups[0] = 4;
    c.count = 1;
    EXPECT_EQ(credutl_has_group(3, &c), 1);
    EXPECT_EQ(credutl_has_group(4, &c), 1);
    EXPECT_EQ(credutl_has_group(5, &c), 0);
}

TEST(CredutlCred, PrintedForms) {
    credutl_credentials_t c{};
    c.uid = 100;
    c.gid = 10;
    c.groups[0] = 20;
    c.groups[1] = -2;
    c.count = 2;
    char buf[CREDUTL_CREDENTIALS_STR_SIZE];
    // Each group is followed by a space, the last one too, and ids print as signed numbers.
    EXPECT_STREQ(credutl_credentials_to_str(&c, buf), "UID: 100 GID: 10 Groups: 20 -2 ");

    credutl_sid_credentials_t s{};
    s.user_sid = u(1234);
    // The first dash in "GID--2" is the separator, the second the minus sign.
    credutl_unix_gid_to_sid(-2, &s.group_sid);
    s.count = 1;
    s.groups[0] = g(7);
    char sbuf[CREDUTL_SID_CREDENTIALS_STR_SIZE];
    EXPECT_STREQ(credutl_sid_credentials_to_str(&s, sbuf),
                 "UID: UNIX:UID-1234 GID: UNIX:GID--2 Groups: UNIX:GID-7 ");

    // Overflowing texts end with "+" and never pass the buffer.
    std::vector<credutl_sid_t> groups;
    for (int i = 0; i < 10; ++i) groups.push_back(g(100000 + i));
    credutl_whole_credentials_t whole{u(1), g(2), 10, groups.data()};
    // Each group takes 16 characters with its space, so ten need 160 and none of these sizes is
    // enough. Size 2 has room for just "+" and the terminator.
    for (std::size_t size : {64u, 40u, 30u, 20u, 2u}) {
        SCOPED_TRACE(size);
        char out[128];
        // The filler shows any byte written at or after size.
        std::memset(out, '#', sizeof out);
        credutl_whole_credentials_to_str(&whole, size, out);
        const std::size_t len = strnlen(out, size);
        ASSERT_LT(len, size);
        const std::string text(out, len);
        ASSERT_FALSE(text.empty());
        // The min keeps the start of substr from wrapping below zero when the text is a single
        // character, as it is for size 2.
        EXPECT_TRUE(text.back() == '+' ||
                    text.substr(text.size() - std::min<std::size_t>(2, text.size())) == "+ ")
            << text;
        for (std::size_t i = size; i < sizeof out; ++i) ASSERT_EQ(out[i], '#');
    }
    char wide[1024];
    credutl_whole_credentials_to_str(&whole, sizeof wide, wide);
    EXPECT_EQ(std::string(wide).find('+'), std::string::npos);
}

TEST(CredutlCred, ProcessWithManyGroups) {
    if (!child_run::can_set_groups()) GTEST_SKIP() << "needs the right to set groups";
    // The body changes the group list of the process it runs in, so it goes through child_run. It
    // collects failures as text instead of using gtest macros; an empty report means success.
    const std::string report = child_run::run([]() -> std::string {
        // 40 groups, the effective group among them twice.
        std::vector<gid_t> gids = child_run::gid_range(9001, 40);
        const gid_t egid = getegid();
        gids[10] = egid;
        gids[30] = egid;
        if (setgroups(gids.size(), gids.data()) != 0) return "setgroups";
        std::string err;
        credutl_credentials_t c;
        // Without both copies of the primary group 38 are left, still more than the record's 32.
        if (credutl_get_credentials(&c) != 0 || c.count != 32) err += " get_credentials";
        credutl_sid_credentials_t s;
        if (credutl_get_sid_credentials(&s) != 0 || s.count != 32) err += " get_sid_credentials";
        credutl_whole_credentials_t w;
        if (credutl_get_complete_whole_credentials(&w) != 0 || w.count != 39)
            err += " complete_whole=" + std::to_string(w.count);
        // Only the first occurrence of the primary group goes.
        const credutl_sid_t e = credutl_gid_to_sid(static_cast<std::int32_t>(egid));
        int left = 0;
        for (int i = 0; i < w.count; ++i) left += credutl_sid_eq(&w.groups[i], &e) ? 1 : 0;
        if (left != 1) err += " primary left " + std::to_string(left);
        credutl_free_whole_credentials(&w);
        // 31 is the list cut to 32 and then rid of one primary entry; dropping first and cutting
        // afterwards would give 32. The w from the call before is freed first, since this call
        // fills it anew.
        if (credutl_get_whole_credentials(&w) != 0 || w.count != 31)
            err += " whole=" + std::to_string(w.count);
        credutl_free_whole_credentials(&w);
        credutl_full_credentials_t f;
        // This form drops both copies of the primary group, hence 38 and not 39.
        if (credutl_get_credentials_wexa(&f) != 0 || f.count != 38)
            err += " wexa=" + std::to_string(f.count);
        credutl_free_credentials_wexa(&f);
        std::vector<credutl_sid_t> sids(64);
        // Sizes 0 and -1 report the real number of groups, while a positive size gets at most 32
        // even with room for 64.
        if (credutl_getgroups(0, sids.data()) != 40) err += " getgroups(0)";
        if (credutl_getgroups(64, sids.data()) != 32) err += " getgroups(64)";
        if (credutl_getgroups(-1, sids.data()) != 40) err += " getgroups(-1)";

        // Taking on 40 groups cuts the caller's record to 32.
        credutl_credentials_t take{};
        // The process's own effective ids are used, so only the group list changes.
        take.uid = static_cast<std::int32_t>(geteuid());
        take.gid = static_cast<std::int32_t>(getegid());
        take.count = 40;
        // The array holds 32 entries, so only those are filled although count claims 40.
        for (int i = 0; i < 32; ++i) take.groups[i] = 9100 + i;
        if (credutl_set_effective_credentials(&take) != 0) err += " set_effective";
        if (take.count != 32) err += " count not cut";
        // A size of 0 asks the system for the number of groups only, so the null list is allowed.
        if (getgroups(0, nullptr) != 32) err += " groups not set";
        return err;
    });
    EXPECT_EQ(report, "");
}

TEST(CredutlCred, CallingProcessSids) {
    const credutl_sid_t want_u = u(static_cast<std::int32_t>(geteuid()));
    const credutl_sid_t want_g = g(static_cast<std::int32_t>(getegid()));
    // The expected sids come from the effective ids, not the real ones.
    EXPECT_TRUE(credutl_sid_eq(credutl_getusid(), &want_u));
    EXPECT_TRUE(credutl_sid_eq(credutl_getgsid(), &want_g));
}

}  // namespace
