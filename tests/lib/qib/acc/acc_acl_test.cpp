// The ACL checks on a real schema-80 qib whose default role map governs
// every object (directories under the file elements' ACL): who may read,
// see and use the objects at each enforcement level, the refusal lines,
// the permission cache as a hint, the database form of the credentials.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "db/db_obj.h"
#include "db/db_qib.h"
#include "map/map_fixture.h"
#include "ob/ob_fixture.h"
#include "qib/acc.h"
#include "qib/caller.h"
#include "qib/map_cache.h"
#include "qib/map_perm.h"
#include "qib/map_priv.h"
#include "tbs/status.h"

namespace {

using namespace ob_test;

constexpr int reader_uid = 51, stranger_uid = 52;

// A caller as the dispatcher records AUTH_NONE.
qib_caller_t nobody_caller() {
    qib_caller_t c{};
    c.nobody = 1;
    c.in_request = 1;
    c.whole.user_sid = CREDUTL_SID_NOBODY;
    c.whole.group_sid = CREDUTL_SID_NOBODY;
    return c;
}

class AccAcl : public QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        unsetenv("TOVIN_ACL_RECOVERY_MODE");
    }
    void TearDown() override {
        unsetenv("TOVIN_ACL_RECOVERY_MODE");
        QibTest::TearDown();
    }
    void build(std::int32_t enforcement) {
        file = make(5, "f.c");
        dir = make(2, "d");
        const map_test::secured sec =
            map_test::secure_qib(*q, qib_oid,
                                 {{1, {{0, 0x6000}, {reader_uid, 0x6000}}},
                                  {5, {{reader_uid, 0x60c0}}},
                                  {43, {{reader_uid, 0x2000}}},
                                  {44, {{reader_uid, 0x22000}}}});
        repository = sec.repository;
        policy = sec.policy;
        rolemap = sec.rolemap;
        ASSERT_EQ(q->update([&](auto) { return db_qib_set_acl_enforcement(q->h, enforcement); }),
                  DB_OK);
        open_handle();
    }
    // The check as the caller, quiet or not, with its output in *out.
    template <class F>
    int as(int uid, F check, std::string* out = nullptr) {
        qib_caller_t rec = map_test::caller_of(uid, uid);
        qib_caller_scope scope(&rec);
        if (out != nullptr) capture();
        const int got = check();
        if (out != nullptr) *out = captured();
        return got;
    }
    // 1 allowed, 0 refused, -status on failure.
    int readable(tbs_dbid_t obj, int quiet = 1) {
        int flag = 9;
        const tbs_status_t st = acc_check_obj_readability(h, obj, 0, quiet, &flag);
        return st != TBS_STATUS_OK ? -static_cast<int>(st) : flag;
    }

    tbs_dbid_t file = 0, dir = 0, policy = 0, rolemap = 0;
};

TEST_P(AccAcl, EnforcementDecidesForElementsPoliciesAlways) {
    struct row {
        std::int32_t enforcement;
        int uid;
        int file, dir_write, dir_search, policy_seen, rolemap_read;
    };
    const row rows[] = {
        {2, reader_uid, 1, 1, 1, 1, 1},   {2, stranger_uid, 0, 0, 0, 0, 0},
        {1, stranger_uid, 1, 1, 1, 0, 0}, {0, stranger_uid, 1, 1, 1, 0, 0},
    };
    build(2);
    for (const row& r : rows) {
        SCOPED_TRACE("enforcement " + std::to_string(r.enforcement) + " uid " +
                     std::to_string(r.uid));
        change([&] { return db_qib_set_acl_enforcement(q->h, r.enforcement); });
        EXPECT_EQ(as(r.uid, [&] { return readable(file); }), r.file);
        EXPECT_EQ(as(r.uid, [&] {
                      int f = 9;
                      return acc_check_nsdir_writability(h, dir, 0, 1, &f) == 0 ? f : -1;
                  }),
                  r.dir_write);
        EXPECT_EQ(as(r.uid, [&] {
                      int f = 9;
                      return acc_check_nsdir_searchability(h, dir, 2, 1, &f) == 0 ? f : -1;
                  }),
                  r.dir_search);
        EXPECT_EQ(as(r.uid, [&] {
                      int f = 9;
                      return acc_check_obj_visibility(h, policy, 0, 1, &f) == 0 ? f : -1;
                  }),
                  r.policy_seen);
        EXPECT_EQ(as(r.uid, [&] {
                      int f = 9;
                      return acc_check_get_rolemap(h, rolemap, 44, 1, &f) == 0 ? f : -1;
                  }),
                  r.rolemap_read);
        // The qib object itself is not held back by the object checks.
        EXPECT_EQ(as(r.uid, [&] { return readable(repository); }), 1);
        EXPECT_EQ(h->level, 0);
    }
}

TEST_P(AccAcl, RefusalNamesTheOperationTheKindAndTheRoleMap) {
    build(2);
    std::string out;
    EXPECT_EQ(as(stranger_uid, [&] { return readable(file, 0); }, &out), 0);
    EXPECT_NE(out.find("No permission to perform operation \""), std::string::npos) << out;
    EXPECT_NE(out.find("kind"), std::string::npos) << out;
    EXPECT_NE(out.find("does not grant you \"read-info\" permission"), std::string::npos) << out;
    EXPECT_NE(out.find("ACL on \"element\" kind"), std::string::npos) << out;
    // A policy's words come from its own table.
    EXPECT_EQ(as(stranger_uid, [&] {
                  int f = 9;
                  return acc_check_obj_visibility(h, policy, 43, 0, &f) == 0 ? f : -1;
              }, &out),
              0);
    EXPECT_NE(out.find("ACL on \"policy\" kind"), std::string::npos) << out;
    EXPECT_NE(out.find("\"read-name\" permission"), std::string::npos) << out;
    // Quiet: nothing.
    EXPECT_EQ(as(stranger_uid, [&] { return readable(file, 1); }, &out), 0);
    EXPECT_EQ(out.find("No permission"), std::string::npos) << out;
}

TEST_P(AccAcl, NobodyIsRefusedAndTheCacheServesNoOtherCaller) {
    build(2);
    map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    EXPECT_EQ(as(reader_uid, [&] { return readable(file); }), 1);
    EXPECT_EQ(as(reader_uid, [&] { return readable(file); }), 1);  // from the cache
    EXPECT_EQ(as(stranger_uid, [&] { return readable(file); }), 0);
    qib_caller_t anon = nobody_caller();
    {
        qib_caller_scope scope(&anon);
        EXPECT_EQ(readable(file), 0);
    }
    // Whole credentials refused: the converted form, the same answers.
    ASSERT_EQ(map_obj_set_wcred_support(h, 0), 0);
    EXPECT_EQ(as(stranger_uid, [&] { return readable(file); }), 0);
    EXPECT_EQ(as(reader_uid, [&] { return readable(file); }), 1);
    EXPECT_EQ(h->level, 0);
}

TEST_P(AccAcl, QibAccessForTheCredentialsGiven) {
    build(2);
    credutl_whole_credentials_t reader{}, stranger{};
    reader.user_sid = credutl_uid_to_sid(reader_uid);
    reader.group_sid = credutl_gid_to_sid(reader_uid);
    stranger.user_sid = credutl_uid_to_sid(stranger_uid);
    stranger.group_sid = credutl_gid_to_sid(stranger_uid);
    int allowed = 9;
    ASSERT_EQ(acc_check_qib_access(h, &reader, 1, &allowed), 0);
    EXPECT_EQ(allowed, 1);
    ASSERT_EQ(acc_check_qib_access(h, &stranger, 1, &allowed), 0);
    EXPECT_EQ(allowed, 0);
    // An unprivileged caller asks about its own credentials only: another's,
    // or its own with a group it does not hold, are refused unread.
    EXPECT_EQ(as(reader_uid, [&] { return acc_check_qib_access(h, &reader, 1, &allowed); }), 0);
    EXPECT_EQ(allowed, 1);
    EXPECT_EQ(as(stranger_uid, [&] { return acc_check_qib_access(h, &reader, 1, &allowed); }),
              TBS_ST_EACCES);
    EXPECT_EQ(allowed, 0);
    credutl_sid_t extra = credutl_gid_to_sid(4000);
    credutl_whole_credentials_t reader_plus = reader;
    reader_plus.groups = &extra;
    reader_plus.count = 1;
    EXPECT_EQ(as(reader_uid, [&] { return acc_check_qib_access(h, &reader_plus, 1, &allowed); }),
              TBS_ST_EACCES);
    qib_caller_t anon = nobody_caller();
    {
        qib_caller_scope scope(&anon);
        EXPECT_EQ(acc_check_qib_access(h, &stranger, 1, &allowed), TBS_ST_EACCES);
    }
    EXPECT_EQ(h->level, 0);
}

TEST_P(AccAcl, TypeOperationsAskTheirSource) {
    build(2);
    int allowed = 9;
    capture();
    // Making a policy asks the qib object for mkpolicy (0x1): nobody here
    // has it.
    EXPECT_EQ(as(reader_uid, [&] { return acc_check_type_operation_acl(h, 123, 0, 43, &allowed); }),
              0);
    EXPECT_EQ(allowed, 0);
    // An operation that is none of the type operations.
    EXPECT_EQ(as(reader_uid, [&] { return acc_check_type_operation_acl(h, 10, policy, 43, &allowed); }),
              TBS_ST_ERROR);
    captured();
}

// Enforcement level 3 admits only clients of a feature level above this
// library's (9): the database refuses to open for it, whoever the caller.
TEST_P(AccAcl, EnforcementThreeLocksThisClientOut) {
    build(2);
    change([&] { return db_qib_set_acl_enforcement(q->h, 3); });
    std::string out;
    EXPECT_EQ(as(reader_uid, [&] { return readable(file); }, &out), -TBS_ST_INCOMPATIBLE);
    EXPECT_NE(out.find("Incompatible versions"), std::string::npos) << out;
    EXPECT_EQ(as(reader_uid, [&] {
                  int allowed = 9;
                  const tbs_status_t st = acc_check_open_qib(h, 1, &allowed);
                  return st != TBS_STATUS_OK ? -static_cast<int>(st) : allowed;
              }, &out),
              -TBS_ST_INCOMPATIBLE);
    EXPECT_EQ(h->level, 0);
}

// Opening is decided by read-info on the qib object's ACL, for the caller;
// below enforcement 2 everybody opens.
TEST_P(AccAcl, OpeningTheQibForTheCaller) {
    build(2);
    const auto opens = [&](int uid, int quiet, std::string* out = nullptr) {
        return as(uid, [&] {
            int allowed = 9;
            const tbs_status_t st = acc_check_open_qib(h, quiet, &allowed);
            return st != TBS_STATUS_OK ? -static_cast<int>(st) : allowed;
        }, out);
    };
    std::string out;
    EXPECT_EQ(opens(reader_uid, 0), 1);
    EXPECT_EQ(opens(stranger_uid, 0, &out), 0);
    EXPECT_NE(out.find("ACL on \"qib\" kind"), std::string::npos) << out;
    EXPECT_NE(out.find("\"read-info\" permission"), std::string::npos) << out;
    EXPECT_EQ(opens(stranger_uid, 1, &out), 0);
    EXPECT_EQ(out, "");
    // A process marked as a server is not let through for its callers (the
    // callers here are in a request).
    map_is_server = 1;
    EXPECT_EQ(opens(stranger_uid, 1), 0);
    map_is_server = 0;
    change([&] { return db_qib_set_acl_enforcement(q->h, 1); });
    EXPECT_EQ(opens(stranger_uid, 0), 1);
    EXPECT_EQ(h->level, 0);
}

// ACL recovery mode lets a local privileged caller through every ACL, with
// a warning on opening unless the mode is quiet; a privileged caller working
// remotely is held, and so is everybody while the qib's owner, which the
// privilege test needs, cannot be had.
TEST_P(AccAcl, RecoveryModeForALocalPrivilegedCaller) {
    build(2);
    h->owner_sid.user_sid = credutl_uid_to_sid(reader_uid);
    h->owner_sid.group_sid = credutl_gid_to_sid(reader_uid);
    // Root reading the file element (which grants root nothing); *out:
    // what opening printed (root has read-info on the qib object).
    const auto root_reads = [&](int local, std::string* out) {
        qib_caller_t rec = map_test::caller_of(0, 0, 1, local);
        qib_caller_scope scope(&rec);
        capture();
        int allowed = 9;
        EXPECT_EQ(acc_check_open_qib(h, 0, &allowed), 0);
        EXPECT_EQ(allowed, 1);
        *out = captured();
        return readable(file);
    };
    std::string out;
    EXPECT_EQ(root_reads(1, &out), 0);
    EXPECT_EQ(out.find("QIB ACL recovery"), std::string::npos) << out;
    for (const char* mode : {"TRUE", "quiet"}) {
        SCOPED_TRACE(mode);
        setenv("TOVIN_ACL_RECOVERY_MODE", mode, 1);
        ASSERT_EQ(map_reset_acl_recovery_mode_check_time(h), 0);
        EXPECT_EQ(root_reads(1, &out), 1);
        const bool warned = out.find("QIB ACL recovery is enabled") != std::string::npos;
        EXPECT_EQ(warned, std::string(mode) == "TRUE") << out;
        // Working remotely, or unprivileged: the ACLs decide.
        EXPECT_EQ(root_reads(0, &out), 0);
        EXPECT_EQ(out.find("QIB ACL recovery"), std::string::npos) << out;
        EXPECT_EQ(as(stranger_uid, [&] { return readable(file); }), 0);
        EXPECT_EQ(as(reader_uid, [&] { return readable(file); }), 1);
    }
    // The owner unknown (no storage server to ask): no privilege is
    // concluded, the ACLs decide.
    ASSERT_EQ(map_clear_qib_owner(h), 0);
    capture();
    EXPECT_EQ(map_is_privileged_local_in_recovery(h), 0);
    captured();
    EXPECT_EQ(h->level, 0);
}

INSTANTIATE_TEST_SUITE_P(Schemas, AccAcl, ::testing::Values(level{DB_SCHEMA_80, 8}), level_name);

}  // namespace

BROKER_ENV_MAIN()
