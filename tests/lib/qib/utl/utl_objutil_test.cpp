// Object utilities on a real qib: the first file status of new objects by
// metatype, the pools of a kind with their paths, the mastered copy of an
// object of this replica, the epoch-row listing (sorted, a removed replica
// unnamed, inside a transaction refused), the group of a new element under
// the group-list switch, and user lists.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "broker_env.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "fixture/qibsvr_fakes.h"
#include "ks/credutl_sid.h"
#include "ks/imsg_hooks.h"
#include "ks/stg.h"
#include "ob/ob_fixture.h"
#include "qib/caller.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "tbs/log.h"
#include "qib/replica.h"
#include "qib/utl.h"
#include "tbs/status.h"

namespace {

// The epoch row the stand-in of the replication layer hands out, and the
// rows it has handed out and not had back.
std::vector<qib_epoch_row_entry_t> epoch_row;
int rows_out = 0;

}  // namespace

tbs_status_t replica_get_epoch_row(qibinfo*, tbs_dbid_t, stg_area area,
                                   qib_epoch_row_entry_t** row, int* count) {
    if (area != STG_AREA_HEAP) return TBS_ST_EINVAL;
    *row = new qib_epoch_row_entry_t[epoch_row.size() + 1];
    std::copy(epoch_row.begin(), epoch_row.end(), *row);
    *count = static_cast<int>(epoch_row.size());
    ++rows_out;
    return 0;
}

tbs_status_t replica_free_epoch_row(qibinfo*, tbs_dbid_t, qib_epoch_row_entry_t* row) {
    delete[] row;
    --rows_out;
    return 0;
}

namespace {

class ObjUtil : public ob_test::QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        epoch_row.clear();
        rows_out = 0;
        qibsvr_fakes::server = qibsvr_fakes::fake_server{};
    }
    void TearDown() override {
        unsetenv("CORVANDEL_MKELEM_USE_GRPLIST");
        utl_reset_for_test();
        QibTest::TearDown();
    }
    tbs_dbid_t make_pool(int kind, const char* name) {
        const tbs_dbid_t p = make(12, name);
        EXPECT_EQ(q->update([&](auto) {
                      qib_pool_info_t info{};
                      info.kind = kind;
                      return db_pool_set_info(q->h, p, &info);
                  }),
                  DB_OK);
        return p;
    }
};

TEST_P(ObjUtil, FirstFileStatusByMetatype) {
    open_handle();
    const utl_sid_pair_t sids{credutl_uid_to_sid(501), credutl_gid_to_sid(20)};
    struct {
        qib_mtype_t mtype;
        bool with_sids;
        std::uint32_t kind;
    } cases[] = {
        {8, false, 1},  {3, false, 2}, {11, false, 2}, {20, false, 1}, {2, true, 2},
        {5, true, 2},   {3, true, 2},  {11, true, 2},  {7, true, 5},   {8, true, 1},
    };
    for (const auto& c : cases) {
        tbs_fstat_db_t f;
        std::memset(&f, 0xab, sizeof f);
        ASSERT_EQ(utl_fstat_init(h, c.mtype, c.with_sids ? &sids : nullptr, 0644, &f), 0)
            << c.mtype;
        EXPECT_EQ(f.kind, c.kind) << c.mtype;
        EXPECT_EQ(f.mode, 0644u);
        EXPECT_EQ(f.nlink, 0u);
        EXPECT_EQ(f.size, 0);
        EXPECT_EQ(f.node, 0u);
        const credutl_sid_t owner = c.with_sids ? sids.owner : CREDUTL_SID_NOBODY;
        EXPECT_EQ(credutl_sid_eq(&f.owner, &owner), 1) << c.mtype;
        const credutl_sid_t group = c.with_sids ? sids.group : CREDUTL_SID_NOBODY;
        EXPECT_EQ(credutl_sid_eq(&f.group, &group), 1) << c.mtype;
        for (int t : {0, 2, 3}) {
            EXPECT_EQ(f.times[t].tv_sec, 1234567) << t;
            EXPECT_EQ(f.times[t].tv_usec, 89) << t;
        }
        EXPECT_EQ(f.times[1].tv_sec, 0);
    }
    // Elements and links need their owner.
    capture();
    for (qib_mtype_t m : {2, 5, 7}) {
        tbs_fstat_db_t f{};
        EXPECT_EQ(utl_fstat_init(h, m, nullptr, 0644, &f), TBS_ST_EINVAL) << m;
    }
    captured();
    EXPECT_NE(error_log().find("Invalid input arguments to \"utl_fstat_init\"."), std::string::npos);
    utl_fstat_full_t full{};
    ASSERT_EQ(utl_fstat_full_init(h, 7, &sids, 0777, 42, &full), 0);
    EXPECT_EQ(full.kind, 5u);
    EXPECT_EQ(full.mode, 0777u);
    EXPECT_EQ(full.extra, 42u);
    EXPECT_EQ(full.times[3].tv_sec, 1234567);
}

TEST_P(ObjUtil, PoolsOfAKind) {
    const tbs_dbid_t s1 = make_pool(1, "sdft");
    make_pool(2, "ddft");
    std::vector<tbs_dbid_t> more;
    for (int i = 0; i < 20; ++i) {
        std::string name = "p";
        name += std::to_string(i);
        more.push_back(make_pool(i % 2 == 0 ? 1 : 3, name.c_str()));
    }
    open_handle();
    int count = -1;
    tbs_dbid_t* pools = nullptr;
    char** paths = nullptr;
    ASSERT_EQ(utl_get_all_pools(h, STG_AREA_HEAP, 1, &count, &pools, &paths), 0);
    ASSERT_EQ(count, 11);
    std::map<tbs_dbid_t, std::string> got;
    for (int i = 0; i < count; ++i) {
        got[pools[i]] = paths[i];
        stg_free(paths[i]);
    }
    stg_array_free(pools);
    stg_array_free(paths);
    EXPECT_EQ(got[s1], "s/sdft");
    EXPECT_EQ(got[more[2]], "s/p2");
    EXPECT_EQ(got.count(more[1]), 0u);
    // Without paths; a kind no pool has.
    ASSERT_EQ(utl_get_all_pools(h, STG_AREA_HEAP, 3, &count, &pools, nullptr), 0);
    EXPECT_EQ(count, 10);
    stg_array_free(pools);
    ASSERT_EQ(utl_get_all_pools(h, STG_AREA_HEAP, 9, &count, &pools, nullptr), 0);
    EXPECT_EQ(count, 0);
    stg_array_free(pools);
    EXPECT_EQ(h->open_cursors, 0);
}

TEST_P(ObjUtil, MasteredCopyAndEpochRow) {
    const tbs_dbid_t lbtype = make(20, "REL");
    const tbs_dbid_t b = make(12, "beta");
    const tbs_dbid_t a = make(12, "alpha");
    const tbs_dbid_t unnamed = make(8);
    open_handle();
    qibinfo* mq = nullptr;
    tbs_dbid_t mo = 0;
    ASSERT_EQ(utl_get_mastered_obj(h, lbtype, &mq, &mo), 0);
    EXPECT_EQ(mq, h);
    EXPECT_EQ(mo, lbtype);
    epoch_row = {{b, 7}, {unnamed, 3}, {a, 12}};
    capture();
    ASSERT_EQ(utl_print_epoch_row(h, a), 0);
    const std::string out = captured();
    tbs_oid_t oa{}, ob{};
    ASSERT_EQ(map_obj_get_oid(h, a, &oa), 0);
    ASSERT_EQ(map_obj_get_oid(h, b, &ob), 0);
    char ta[TBS_UUID_STR_SIZE], tb[TBS_UUID_STR_SIZE];
    tbs_oid_to_str(&oa, ta);
    tbs_oid_to_str(&ob, tb);
    const std::string la = std::string(" oid:") + ta + "=12          (alpha)\n";
    const std::string lb = std::string(" oid:") + tb + "=7           (beta)\n";
    const std::size_t pa = out.find(la), pb = out.find(lb), pe = out.find("=3           ()\n");
    ASSERT_NE(pa, std::string::npos) << out;
    ASSERT_NE(pb, std::string::npos) << out;
    ASSERT_NE(pe, std::string::npos) << out;
    EXPECT_LT(pe, pa);  // the empty name sorts first
    EXPECT_LT(pa, pb);
    EXPECT_EQ(out.find("Ok:"), std::string::npos) << out;
    // Ok-type lines: the program's prefix when it turns ok-output on.
    const int was = imsg_set_ok_output(1);
    capture();
    ASSERT_EQ(utl_print_epoch_row(h, a), 0);
    const std::string prefixed = captured();
    imsg_set_ok_output(was);
    EXPECT_NE(prefixed.find("Ok: " + la), std::string::npos) << prefixed;
    // A replica whose record is gone: its oid cannot be read, which ends
    // the listing with that status, nothing printed, the row released.
    epoch_row = {{a, 1}, {999999, 2}};
    capture();
    EXPECT_NE(utl_print_epoch_row(h, a), 0);
    EXPECT_EQ(captured().find(" oid:"), std::string::npos);
    EXPECT_EQ(rows_out, 0);
    EXPECT_EQ(h->level, 0);
    // Refused inside a transaction of the handle, nothing read.
    db_handle* dbh = nullptr;
    ASSERT_EQ(map_db_start_trans(h, DB_AREA_OBJECTS, DB_INTENT_READ, &dbh), 0);
    capture();
    EXPECT_EQ(utl_print_epoch_row(h, a), TBS_ST_ERROR);
    captured();
    ASSERT_EQ(map_db_end_trans(h, &dbh), 0);
    EXPECT_NE(error_log().find("Can't perform operation \"utl_print_epoch_row\" while transaction "
                               "in progress."),
              std::string::npos);
    EXPECT_EQ(rows_out, 0);
}

credutl_whole_credentials_t whole(int gid, std::vector<credutl_sid_t>& groups) {
    credutl_whole_credentials_t w{};
    w.user_sid = credutl_uid_to_sid(501);
    w.group_sid = credutl_gid_to_sid(gid);
    w.count = static_cast<int>(groups.size());
    w.groups = groups.data();
    return w;
}

credutl_sid_credentials_t sidcreds(int gid, std::vector<int> groups) {
    credutl_sid_credentials_t s{};
    s.user_sid = credutl_uid_to_sid(600);
    s.group_sid = credutl_gid_to_sid(gid);
    s.count = static_cast<int>(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) s.groups[i] = credutl_gid_to_sid(groups[i]);
    return s;
}

TEST(UtlGroups, TheGroupOfANewElement) {
    std::vector<credutl_sid_t> mine = {credutl_gid_to_sid(30), credutl_gid_to_sid(40),
                                       credutl_gid_to_sid(50)};
    const credutl_whole_credentials_t me = whole(10, mine);
    const credutl_sid_credentials_t other = sidcreds(99, {50, 40});
    credutl_sid_t g{};
    // Switch off (unset, or not "true"): the caller's primary group.
    for (const char* v : {static_cast<const char*>(nullptr), "yes", "", "1"}) {
        if (v != nullptr)
            setenv("CORVANDEL_MKELEM_USE_GRPLIST", v, 1);
        else
            unsetenv("CORVANDEL_MKELEM_USE_GRPLIST");
        utl_reset_for_test();
        ASSERT_EQ(utl_pick_group_for_object(&me, &other, &g), 0);
        const credutl_sid_t ten = credutl_gid_to_sid(10);
        EXPECT_EQ(credutl_sid_eq(&g, &ten), 1) << (v != nullptr ? v : "(unset)");
    }
    setenv("CORVANDEL_MKELEM_USE_GRPLIST", "TRUE", 1);
    utl_reset_for_test();
    // Two acceptable groups: the first of the caller's, with exception.
    ASSERT_EQ(utl_pick_group_for_object(&me, &other, &g), UTL_ST_GROUP_CHOSEN);
    const credutl_sid_t forty = credutl_gid_to_sid(40);
    EXPECT_EQ(credutl_sid_eq(&g, &forty), 1);
    // The other side's primary group wins, without exception when it is
    // the only one.
    const credutl_sid_credentials_t primary = sidcreds(50, {});
    ASSERT_EQ(utl_pick_group_for_object(&me, &primary, &g), 0);
    const credutl_sid_t fifty = credutl_gid_to_sid(50);
    EXPECT_EQ(credutl_sid_eq(&g, &fifty), 1);
    // One acceptable group met twice (the other side's primary group is
    // also among its groups): no second choice.
    const credutl_sid_credentials_t twice = sidcreds(50, {50, 77});
    ASSERT_EQ(utl_pick_group_for_object(&me, &twice, &g), 0);
    EXPECT_EQ(credutl_sid_eq(&g, &fifty), 1);
    // The caller's primary group acceptable: it.
    const credutl_sid_credentials_t mine_ok = sidcreds(77, {10, 40});
    ASSERT_EQ(utl_pick_group_for_object(&me, &mine_ok, &g), 0);
    const credutl_sid_t ten = credutl_gid_to_sid(10);
    EXPECT_EQ(credutl_sid_eq(&g, &ten), 1);
    // Nothing in common.
    const credutl_sid_credentials_t none = sidcreds(77, {78});
    EXPECT_EQ(utl_pick_group_for_object(&me, &none, &g), TBS_ST_NOT_FOUND);
    // No caller given: the request's caller, not the process.
    {
        qib_caller_t remote{};
        remote.whole.user_sid = credutl_uid_to_sid(501);
        remote.whole.group_sid = credutl_gid_to_sid(40);
        const qib_caller_scope scope(&remote);
        ASSERT_EQ(utl_pick_group_for_object(nullptr, &other, &g), 0);
        EXPECT_EQ(credutl_sid_eq(&g, &forty), 1);
    }
    // Read once: a later value counts only after a reset.
    setenv("CORVANDEL_MKELEM_USE_GRPLIST", "no", 1);
    EXPECT_EQ(utl_pick_group_for_object(&me, &other, &g), UTL_ST_GROUP_CHOSEN);
    unsetenv("CORVANDEL_MKELEM_USE_GRPLIST");
    utl_reset_for_test();
}

TEST(UtlGroups, UserLists) {
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    const std::string me = pw->pw_name;
    const char* strangers[] = {"no_such_user_a", "no_such_user_b"};
    EXPECT_EQ(utl_user_in_nuser_list(nullptr, strangers, 2), 0);
    const char* with_me[] = {"no_such_user_a", me.c_str()};
    EXPECT_EQ(utl_user_in_nuser_list(nullptr, with_me, 2), 1);
    EXPECT_EQ(utl_user_in_nuser_list(nullptr, with_me, 1), 0);
    EXPECT_EQ(utl_user_in_nuser_list(nullptr, with_me, 0), 0);
    EXPECT_EQ(utl_user_in_nuser_list(nullptr, nullptr, 2), 0);
    // Another user's credentials.
    const credutl_sid_credentials_t other = sidcreds(5, {});
    EXPECT_EQ(utl_user_in_nuser_list(&other, with_me, 2), 0);
    // Inside a request, without credentials: the request's caller, not
    // the server process.
    qib_caller_t remote{};
    remote.whole.user_sid = credutl_uid_to_sid(60001);
    remote.whole.group_sid = credutl_gid_to_sid(60001);
    const qib_caller_scope scope(&remote);
    EXPECT_EQ(utl_user_in_nuser_list(nullptr, with_me, 2), 0);
    const char* with_caller[] = {"no_such_user_a", "60001"};
    EXPECT_EQ(utl_user_in_nuser_list(nullptr, with_caller, 2), 1);
}

INSTANTIATE_TEST_SUITE_P(Level8, ObjUtil, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
