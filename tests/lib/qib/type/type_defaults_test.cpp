// The services the access queries call before they exist here:
// each fails with 1001 after an internal error naming the call, and hands
// out nothing (no access granted, no record filled).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "qib/acc.h"
#include "qib/policy.h"
#include "tbs/status.h"

namespace {

TEST(Defaults, EachAccessServiceNotThereFailsNamingTheCall) {
    db_test::environment env;
    int flag = 9;
    qib_policy_info_t pinfo{};
    pinfo.n = 9;
    const std::vector<std::pair<const char*, std::function<tbs_status_t()>>> calls = {
        {"policy_get_info", [&] { return policy_get_info(nullptr, 3, 1, &pinfo); }},
        {"acc_check_mkrolemap", [&] { return acc_check_mkrolemap(nullptr, 0, 0, 1, &flag); }},
        {"acc_check_mktype", [&] { return acc_check_mktype(nullptr, 20, 0); }},
    };
    for (const auto& [name, call] : calls) {
        db_test::output_capture cap;
        flag = 9;
        EXPECT_EQ(call(), TBS_ST_ERROR) << name;
        cap.finish();
        EXPECT_NE(flag, 1) << name;
        const std::string wanted = std::string("Operation \"") + name + "\" failed: not available.";
        EXPECT_NE(db_test::slurp(env.error_log()).find(wanted), std::string::npos) << name;
    }
    EXPECT_EQ(pinfo.n, 0);
    policy_free_info(&pinfo);
}

}  // namespace
