// Group lists: the process's supplementary groups (capped and whole) and
// users' group lists through the system's getgrouplist.
#include "ks/sysutl_grouplist.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_run.h"
#include "id_fixture.h"
#include "ks/testing.h"
#include "stdio_capture.h"

namespace {

// Checks two families of calls: those that read the group list of the running process and those
// that build a user's list. The process tests run under a group set of known size or an exhausted
// allocator; the user tests take names and ids from the fixture's database. Lists come from the
// heap or from an area, and that decides how they are released. The last test swaps the
// getgrouplist function for the whole process, so it must restore it.
TEST(Grouplist, ProcessWithFortyGroups) {
    if (!child_run::can_set_groups()) GTEST_SKIP() << "needs the right to set groups";
    const std::string report = child_run::run([]() -> std::string {
        std::vector<gid_t> gids = child_run::gid_range(8001, 40);
        if (setgroups(gids.size(), gids.data()) != 0) return "setgroups";
        std::string err;
        gid_t out[64];
        int count = -5;
        // There is room for 64 and the process has 40 groups, yet this call stops at 32. The last
        // of them is 8001 + 31 = 8032.
        if (sysutl_getgroups(64, &count, out) != 0 || count != 32) err += " capped";
        if (count == 32 && (out[0] != 8001 || out[31] != 8032)) err += " first ones";
        if (sysutl_getgroups(0, &count, out) != 1 || count != 40) err += " count only";
        if (sysutl_getgroups(5, &count, out) != 0 || count != 5) err += " max 5";
        gid_t* all = nullptr;
        // The order of the tests matters: all[39] is read only once the call succeeded with 40
        // entries, the last being 8001 + 39 = 8040.
        if (sysutl_getgroups_wexa(&count, &all) != 0 || count != 40 || all[39] != 8040)
            err += " whole";
        stg_free(all);
        return err;
    });
    EXPECT_EQ(report, "");
}

void* no_malloc(std::size_t) {
    return nullptr;
}
void* no_realloc(void*, std::size_t) {
    return nullptr;
}
// Freeing stays real, so a block obtained before the switch can still be released.
const stg_system_allocator exhausted{no_malloc, no_realloc, std::free};

TEST(Grouplist, ProcessGroupsWithoutStorageGiveEnomem) {
    gid_t out[32];
    int count = -5;
    int rc = 0;
    {
        stdio_capture err(2);
        stg_set_system_allocator(&exhausted);
        rc = sysutl_getgroups(32, &count, out);
        // Restored before anything is checked, so that only the call under test meets the
        // exhausted allocator.
        stg_set_system_allocator(nullptr);
        err.finish();
    }
    EXPECT_EQ(rc, ENOMEM);
}

TEST(Grouplist, UserLists) {
    NSS_WRAP_REQUIRED();
    int count = 0;
    gid_t* gids = nullptr;
    // The user in 40 groups gets all of them and the base group.
    ASSERT_EQ(sysutl_getgrouplist(STG_AREA_HEAP, "velka_many", 6001, &count, &gids), 0);
    ASSERT_EQ(count, 41);
    std::vector<gid_t> got(gids, gids + count);
    stg_free(gids);
    EXPECT_NE(std::find(got.begin(), got.end(), 6001u), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), 7040u), got.end());

    // Only the base group: a one-element list on the first call.
    ASSERT_EQ(sysutl_getgrouplist(STG_AREA_HEAP, "velka_bob", 6002, &count, &gids), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(gids[0], 6002u);
    stg_free(gids);

    // From an area of the caller's: the list goes with the area.
    stg_area area = stg_create_area(256);
    gid_t primary = 0;
    ASSERT_EQ(sysutl_getgrouplist_byuid(area, 5003, &primary, &count, &gids), 0);
    EXPECT_EQ(primary, 6001u);
    EXPECT_EQ(count, 41);
    ASSERT_EQ(sysutl_getgrouplist_byname(area, "velka_many", &primary, &count, &gids), 0);
    EXPECT_EQ(primary, 6001u);
    EXPECT_EQ(count, 41);
    // Releases both lists; neither gets a stg_free of its own.
    stg_delete_area(&area);

    // A uid without an entry: 1 and the primary gid 0.
    primary = 77;
    EXPECT_EQ(sysutl_getgrouplist_byuid(STG_AREA_HEAP, 424242, &primary, &count, &gids), 1);
    EXPECT_EQ(primary, 0u);
    EXPECT_EQ(gids, nullptr);

    stdio_capture err(2);
    EXPECT_EQ(sysutl_getgrouplist_byname(STG_AREA_HEAP, "no_such_user", &primary, &count, &gids),
              ENOENT);
    EXPECT_NE(err.finish().find("Unknown user name: \"no_such_user\"."), std::string::npos);
}

// Fails however much room it gets. The caller ends with 51 slots against 50 required and must give
// up instead of asking again.
int failing_getgrouplist(const char*, gid_t, gid_t*, int* ngroups) {
    *ngroups = 50;
    return -1;
}

TEST(Grouplist, MissingOrFailingGetgrouplist) {
    int count = 0;
    gid_t* gids = nullptr;
    sysutl_getgrouplist_set_for_test(nullptr);
    {
        stdio_capture err(2);
        EXPECT_EQ(sysutl_getgrouplist(STG_AREA_HEAP, "velka_bob", 6002, &count, &gids), 1);
        EXPECT_NE(err.finish().find("configured to use getgrouplist() but it is not available"),
                  std::string::npos);
    }
    sysutl_getgrouplist_set_for_test(failing_getgrouplist);
    {
        stdio_capture err(2);
        EXPECT_EQ(sysutl_getgrouplist(STG_AREA_HEAP, "velka_bob", 6002, &count, &gids), 1);
        EXPECT_NE(err.finish().find("getgrouplist() failure: ngroups=51 required=50"),
                  std::string::npos);
        EXPECT_EQ(gids, nullptr);
    }
    sysutl_getgrouplist_reset_for_test();
    EXPECT_EQ(sysutl_init_security(), 0);
}

}  // namespace

ID_FIXTURE_MAIN()
