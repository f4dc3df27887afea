// The services the repository library calls before they exist here: each
// fails with 1001 after an internal error naming the call, and hands out
// nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "qib/branch.h"
#include "qib/do.h"
#include "qib/elem.h"
#include "qib/event.h"
#include "qib/obj.h"
#include "qib/pool.h"
#include "qib/tsop.h"
#include "tbs/status.h"

namespace {

// Runs a table of service calls with null handles and small made-up ids, and expects the same
// refusal from each. A call has to return the error status and leave a line with its own name in
// the environment's error log. The calls share the output variables, which are checked once after
// the loop.
TEST(Defaults, EachServiceNotThereFailsNamingTheCall) {
    db_test::environment env;
    // Starts as junk so that the empty string at the end can only come from a callee clearing its
    // output; tmp and wc are seeded for the same reason.
    char buf[16] = "junk";
    int wc = 1;
    tbs_oid_t oid{};
    tbs_fstat_db_t fstat{};
    char tmp[16] = "junk";
    const std::vector<std::pair<const char*, std::function<tbs_status_t()>>> calls = {
        {"tsop_find_mgr_name",
         [&] { return tsop_find_mgr_name(nullptr, 5, sizeof buf, buf, &wc); }},
        {"tsop_construct_ver_prep",
         [&] {
             return tsop_construct_ver_prep(nullptr, 5, 6, &oid, &fstat, &wc, sizeof buf, buf,
                                            sizeof tmp, tmp);
         }},
        {"tsop_get_use_src_cont", [&] { return tsop_get_use_src_cont(nullptr, 5, 6, 0, &wc); }},
        {"tsop_construct_ver_cleanup",
         [&] { return tsop_construct_ver_cleanup(nullptr, 6, &oid, "t", "f"); }},
        {"tsop_construct_ver_invoke",
         [&] { return tsop_construct_ver_invoke("m", "/s", "n", "/t", "n", &oid, &wc); }},
        {"tsop_annotate", [&] { return tsop_annotate(nullptr, 5, &oid, 6, "c", 1, "/o"); }},
        {"pool_fix_container_protection",
         [&] { return pool_fix_container_protection(nullptr, 6, 5, 0, "c"); }},
        {"do_get_idstr", [&] { return do_get_idstr(nullptr, 3, sizeof buf, buf); }},
        {"do_get_data", [&] { return do_get_data(nullptr, 3, 0, sizeof buf, buf); }},
    };
    for (const auto& [name, call] : calls) {
        db_test::output_capture cap;
        EXPECT_EQ(call(), TBS_ST_ERROR) << name;
        cap.finish();
        // For do_get_data this is: Operation "do_get_data" failed: not available. The quoted name
        // differs per entry, so an earlier entry's line cannot satisfy a later search.
        const std::string wanted = std::string("Operation \"") + name + "\" failed: not available.";
        EXPECT_NE(db_test::slurp(env.error_log()).find(wanted), std::string::npos) << name;
    }
    EXPECT_STREQ(buf, "");
    EXPECT_STREQ(tmp, "");
    EXPECT_EQ(wc, 0);
}

}  // namespace
