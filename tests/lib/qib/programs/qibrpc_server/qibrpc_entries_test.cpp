// The calls the server replaces take the place of the library's: the mount
// routes answer 1001 with an internal error naming the path, the view
// client calls do nothing.  The test links the library's mount-directory
// module too (it asks it for a mount directory), so a definition of the
// library's that did not give way would not link.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "db_fixture.h"
#include "qib/map_teskm.h"
#include "qibrpc_server.h"
#include "tbs/status.h"

namespace {

// Every procedure of the server reaches a public entry: no member of the
// server's table is left null (a null one would answer 1001 unseen).  The
// table holds function pointers only, so it is read as an array of them.
TEST(ServerEntries, EveryMemberOfTheTableIsSet) {
    using any_fn = void (*)();
    static_assert(sizeof(qib_entries_t) % sizeof(any_fn) == 0);
    const qib_entries_t* e = qibrpc_server_entries();
    ASSERT_NE(e, nullptr);
    constexpr std::size_t n = sizeof(qib_entries_t) / sizeof(any_fn);
    any_fn members[n];
    std::memcpy(members, e, sizeof members);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NE(members[i], nullptr) << "member " << i;
}

std::string log_of(const db_test::environment& env) {
    return db_test::slurp(env.error_log());
}

TEST(ServerReplacements, MountRoutesRefuseWithTheirTextsAndViewCallsDoNothing) {
    db_test::environment env;
    tbs_uuid_t replica{};
    tbs_uuid_set_time_low(&replica, 0x51ab0003);
    tbs_oid_t oid{};
    char gpath[64] = "g", host[64] = "h", local[64] = "l";
    EXPECT_EQ(teskm_mount_pname_to_qib_info("/view/v/vobs/a", &replica, &oid, sizeof gpath, gpath,
                                            sizeof host, host, sizeof local, local),
              TBS_ST_ERROR);
    const tbs_uuid_t null_uuid{};
    EXPECT_TRUE(tbs_uuid_eq(&replica, &null_uuid));
    EXPECT_EQ(std::string(gpath) + host + local, "");

    qibinfo* qibh = reinterpret_cast<qibinfo*>(&replica);
    EXPECT_EQ(map_mount_pname_to_qibh("/view/v/vobs/b", 0, 1, &qibh), TBS_ST_ERROR);
    EXPECT_EQ(qibh, nullptr);
    char tag[64] = "t";
    EXPECT_EQ(map_get_default_qibtag_by_pname("/view/v/vobs/c", 1, sizeof tag, tag), TBS_ST_ERROR);
    EXPECT_STREQ(tag, "");

    const std::string log = log_of(env);
    for (const char* text :
         {"Invalid architectural violation calling teskm_mount_pname_to_qib_info(/view/v/vobs/a)",
          "Invalid architectural violation calling map_mount_pname_to_qibh(/view/v/vobs/b)",
          "Invalid architectural violation calling "
          "map_get_default_qibtag_by_pname(/view/v/vobs/c)"})
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    EXPECT_NE(log.find("/qibrpc: Error:"), std::string::npos) << log;

    view_free_cached_handles();
    EXPECT_EQ(view_clnt_cache_all_action(1), TBS_STATUS_OK);

    // The library's own mount-directory calls are there beside them.
    char dir[64] = "";
    std::uint32_t flag = 0;
    EXPECT_NE(teskm_qib_oid_to_mount_dir_pname(&oid, sizeof dir, dir, &flag), TBS_STATUS_OK);
}

}  // namespace
