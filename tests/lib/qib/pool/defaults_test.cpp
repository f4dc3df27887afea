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
#include "tsop/tsop_pool.h"
#include "tbs/status.h"

namespace {

TEST(Defaults, EachServiceNotThereFailsNamingTheCall) {
    db_test::environment env;
    char buf[16] = "junk";
    qib_ckout_info_t ckout{};
    tbs_oid_t oid{};
    tbs_fstat_db_t fstat{};
    tbs_fstat_full_t full{};
    char tmp[16] = "junk";
    const std::vector<std::pair<const char*, std::function<tbs_status_t()>>> calls = {
        {"pool_create_tmp_cltxt_container",
         [&] {
             return pool_create_tmp_cltxt_container(nullptr, 6, &oid, &fstat, sizeof tmp, tmp);
         }},
        {"pool_make_cltxt_container_permanent",
         [&] { return pool_make_cltxt_container_permanent(nullptr, 6, &oid, "t", "f"); }},
        {"pool_delete_container", [&] { return pool_delete_container(nullptr, 6, "c"); }},
        {"pool_create_tmp_source_container_full",
         [&] {
             return pool_create_tmp_source_container_full(nullptr, 6, &oid, &full, sizeof buf, buf);
         }},
        {"pool_make_source_container_permanent",
         [&] {
             return pool_make_source_container_permanent(nullptr, 6, &oid, &oid, 0, &fstat, "m",
                                                         "t", sizeof buf, buf);
         }},
        {"pool_fix_container_protection",
         [&] { return pool_fix_container_protection(nullptr, 6, 5, 0, "c"); }},
        {"do_get_idstr", [&] { return do_get_idstr(nullptr, 3, sizeof buf, buf); }},
        {"do_get_data", [&] { return do_get_data(nullptr, 3, 0, sizeof buf, buf); }},
        {"elem_get_ckout", [&] { return elem_get_ckout(nullptr, 3, nullptr, &ckout); }},
    };
    for (const auto& [name, call] : calls) {
        db_test::output_capture cap;
        EXPECT_EQ(call(), TBS_ST_ERROR) << name;
        cap.finish();
        const std::string wanted = std::string("Operation \"") + name + "\" failed: not available.";
        EXPECT_NE(db_test::slurp(env.error_log()).find(wanted), std::string::npos) << name;
    }
    EXPECT_STREQ(buf, "");
    EXPECT_STREQ(tmp, "");
}

}  // namespace
