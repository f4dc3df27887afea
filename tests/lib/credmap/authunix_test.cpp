// The AUTH_UNIX authentication of the credential-mapping client: the nobody
// form, the caller's own credentials, and what a mapper's answer makes of it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth_body.h"
#include "credmap/credmap.h"
#include "ks/credutl_client.h"
#include "ks/rpc_msg.h"
#include "tbs/status.h"

namespace {

using auth_body::body_of;
using auth_body::unix_cred;

// Checks which identity the client puts into an AUTH_UNIX credential by decoding it again with
// body_of. The first tests use the nobody form and the process's own ids; the CredmapMapped tests
// install fake_mapper, whose result is steered through answer and whose calls are counted in
// asked. Each AUTH obtained is destroyed by the test.
std::string machine_name() {
    char buf[64];
    return credutl_mk_authunix_machname(buf, sizeof buf);
}

// This is -2 as an unsigned 32-bit number, the form in which the ids appear in the decoded body.
constexpr std::uint32_t nobody = 0xfffffffeu;

TEST(CredmapAuth, NobodyCarriesMinusTwoAndNoGroups) {
    AUTH* a = credmap_authunix_create_nobody();
    unix_cred c;
    ASSERT_TRUE(body_of(a, &c));
    EXPECT_EQ(c.machine, machine_name());
    EXPECT_EQ(c.uid, nobody);
    EXPECT_EQ(c.gid, nobody);
    EXPECT_TRUE(c.groups.empty());
    AUTH_DESTROY(a);
}

TEST(CredmapAuth, OwnCredentialsInsideTheDomain) {
    AUTH* a = credmap_auth_create_default("some-host");
    unix_cred c;
    ASSERT_TRUE(body_of(a, &c));
    EXPECT_EQ(c.machine, machine_name());
    EXPECT_EQ(c.uid, static_cast<std::uint32_t>(::geteuid()));
    EXPECT_EQ(c.gid, static_cast<std::uint32_t>(::getegid()));
    // AUTH_UNIX has room for at most 16 groups on the wire, however many the process has.
    EXPECT_LE(c.groups.size(), 16u);
    for (std::uint32_t g : c.groups) EXPECT_NE(g, nobody);
    AUTH_DESTROY(a);
}

// What the mapper answers for the host, and whether it was asked.
tbs_status_t answer = TBS_STATUS_OK;
int asked = 0;
tbs_status_t fake_mapper(const char*, const credutl_sid_credentials_t*,
                         credutl_credentials_t* remote, int* in_domain) {
    ++asked;
    *in_domain = 0;
    if (answer != TBS_STATUS_OK) return answer;
    remote->uid = 500;
    remote->gid = 600;
    remote->count = 4;
    // Nobody ids stand first and in the middle, so dropping them must close both gaps and keep the
    // order: 7, 8.
    remote->groups[0] = CREDMAP_NOBODY_ID;
    remote->groups[1] = 7;
    remote->groups[2] = CREDMAP_NOBODY_ID;
    remote->groups[3] = 8;
    return TBS_STATUS_OK;
}

class CredmapMapped : public ::testing::Test {
protected:
    void SetUp() override {
        // The mapper is shared by the whole process, so the former one is kept and put back in
        // TearDown.
        previous = credmap_set_auth_mapper(fake_mapper);
        asked = 0;
    }
    void TearDown() override { credmap_set_auth_mapper(previous); }
    credmap_auth_map_fn previous = nullptr;
};

TEST_F(CredmapMapped, HostOutsideTheDomainGetsTheMappedIdsWithoutNobodyGroups) {
    answer = TBS_STATUS_OK;
    AUTH* a = credmap_authunix_create_default("far-host");
    unix_cred c;
    ASSERT_TRUE(body_of(a, &c));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(c.uid, 500u);
    EXPECT_EQ(c.gid, 600u);
    EXPECT_EQ(c.groups, (std::vector<std::uint32_t>{7, 8}));
    AUTH_DESTROY(a);
}

TEST_F(CredmapMapped, RefusedCredentialsGiveNoAuthenticationOtherFailuresNobody) {
    answer = TBS_ST_EACCES;
    // A refusal must not be softened into nobody: TBS_ST_EACCES gives no AUTH at all, whereas a
    // timeout still gives a nobody credential.
    EXPECT_EQ(credmap_authunix_create_default("far-host"), nullptr);
    answer = TBS_ST_TIMEOUT;
    AUTH* a = credmap_authunix_create_default("far-host");
    unix_cred c;
    ASSERT_TRUE(body_of(a, &c));
    EXPECT_EQ(c.uid, nobody);
    EXPECT_TRUE(c.groups.empty());
    AUTH_DESTROY(a);
    // Without a host nothing is mapped.
    asked = 0;
    a = credmap_authunix_create(nullptr, nullptr);
    ASSERT_TRUE(body_of(a, &c));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(c.uid, static_cast<std::uint32_t>(::geteuid()));
    AUTH_DESTROY(a);
}

}  // namespace
