// Permission checks that start from an RPC caller.
#include <cstdio>
#include <cstring>

#include "acl_fixture.h"
#include "ks/credutl_client.h"

namespace {

constexpr tbs_acl_permission_set_t READ = 0x1, WRITE = 0x2, DEL = TBS_ACL_PERM_DELETE;

// A caller described by the system's own record, by names.
struct named_caller {
    credutl_auth_corvandel_t auth{};
    credutl_client_t client{};
    named_caller(const char* domain, const char* user, const char* group, const char* other) {
        auth.kind = CREDUTL_AUTH_KIND_STRINGS;
        std::snprintf(auth.domain, sizeof auth.domain, "%s", domain);
        std::snprintf(auth.host, sizeof auth.host, "h");
        auth.strcreds.user_name = strdup(user);
        auth.strcreds.group_name = strdup(group);
        if (other != nullptr) {
            auth.strcreds.groups[0] = strdup(other);
            auth.strcreds.count = 1;
        }
        client = {CREDUTL_AUTH_FAMILY_CORVANDEL, &auth, nullptr};
    }
    ~named_caller() { credutl_free_client(&client); }
};

}  // namespace

TEST_F(AclTest, SidCheckOfAnRpcCaller) {
    tbs_sid_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_sid_acl_create(&acl), 0);
    tbs_sid_acl_id_t all = kind_only(TBS_ACL_ID_KIND_EVERYONE);
    tbs_sid_acl_id_t u7 = user(7);
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &all, READ), 0);
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &u7, WRITE), 0);

    // No caller record: the nobody credentials, which only Everyone covers.
    int verdict = -1;
    ASSERT_EQ(tbs_sid_acl_check_permission(acl, READ, nullptr, nullptr, nullptr, &verdict), 0);
    EXPECT_EQ(verdict, 1);
    ASSERT_EQ(tbs_sid_acl_check_permission(acl, WRITE, nullptr, nullptr, nullptr, &verdict), 0);
    EXPECT_EQ(verdict, 0);

    // A caller by names goes through the conversion to sids.
    named_caller c("corp", "corp/nobody-such", "corp/nobody-such", nullptr);
    verdict = -1;
    ASSERT_EQ(tbs_sid_acl_check_permission(acl, READ, &c.client, nullptr, nullptr, &verdict), 0);
    EXPECT_EQ(verdict, 1);
    ASSERT_EQ(
        tbs_sid_acl_check_permission(acl, READ | WRITE, &c.client, nullptr, nullptr, &verdict), 0);
    EXPECT_EQ(verdict, 0);
    tbs_sid_acl_free(&acl);
}

TEST_F(AclTest, NameCheckOfAnRpcCallerByNames) {
    tbs_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_acl_create(&acl), 0);
    tbs_acl_id_t dev = name_id(TBS_ACL_ID_KIND_GROUP, "corp", "dev");
    tbs_acl_id_t dom = name_id(TBS_ACL_ID_KIND_DOMAIN, "corp", nullptr);
    tbs_acl_id_t own = name_id(TBS_ACL_ID_KIND_OWNER_USER, nullptr, nullptr);
    ASSERT_EQ(tbs_acl_set_entry(acl, &dev, READ), 0);
    ASSERT_EQ(tbs_acl_set_entry(acl, &dom, DEL), 0);
    ASSERT_EQ(tbs_acl_set_entry(acl, &own, WRITE), 0);

    // The further group and the caller's domain add up; the owner entry
    // counts only for the owner.
    named_caller c("corp", "corp/alice", "corp/staff", "corp/dev");
    int verdict = -1;
    ASSERT_EQ(tbs_acl_check_permission(acl, READ | DEL, &c.client, 0, 0, &verdict), 0);
    EXPECT_EQ(verdict, 1);
    ASSERT_EQ(tbs_acl_check_permission(acl, READ | WRITE, &c.client, 0, 0, &verdict), 0);
    EXPECT_EQ(verdict, 0);
    ASSERT_EQ(tbs_acl_check_permission(acl, READ | WRITE, &c.client, 1, 0, &verdict), 0);
    EXPECT_EQ(verdict, 1);

    // Another domain gets nothing from the Domain entry.
    named_caller other("elsewhere", "elsewhere/alice", "elsewhere/staff", nullptr);
    ASSERT_EQ(tbs_acl_check_permission(acl, DEL, &other.client, 0, 0, &verdict), 0);
    EXPECT_EQ(verdict, 0);

    // Without a caller record the ACL is compiled and checked by sids.
    ASSERT_EQ(tbs_acl_check_permission(acl, WRITE, nullptr, 1, 0, &verdict), 0);
    EXPECT_EQ(verdict, 1);
    EXPECT_NE(acl->cooked, nullptr);
    tbs_acl_free(&acl);
}
