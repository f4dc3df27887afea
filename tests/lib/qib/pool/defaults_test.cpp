// The services the repository library calls before they exist here: each
// fails with 1001 after an internal error naming the call, and hands out
// nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "qib/branch.h"
#include "qib/elem.h"
#include "qib/event.h"
#include "qib/obj.h"
#include "qib/pool.h"
#include "tbs/status.h"

namespace {

TEST(Defaults, EachServiceNotThereFailsNamingTheCall) {
    db_test::environment env;
    qib_ckout_info_t ckout{};
    const std::vector<std::pair<const char*, std::function<tbs_status_t()>>> calls = {
        {"elem_get_ckout", [&] { return elem_get_ckout(nullptr, 3, nullptr, &ckout); }},
    };
    for (const auto& [name, call] : calls) {
        db_test::output_capture cap;
        EXPECT_EQ(call(), TBS_ST_ERROR) << name;
        cap.finish();
        const std::string wanted = std::string("Operation \"") + name + "\" failed: not available.";
        EXPECT_NE(db_test::slurp(env.error_log()).find(wanted), std::string::npos) << name;
    }
}

}  // namespace
