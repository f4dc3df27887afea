// The services the repository library calls before they exist here: each
// fails with 1001 after an internal error naming the call, and hands out
// nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "qib/attype.h"
#include "qib/branch.h"
#include "qib/do.h"
#include "qib/elem.h"
#include "qib/event.h"
#include "qib/hlink.h"
#include "qib/obj.h"
#include "qib/tsop.h"
#include "tbs/status.h"

namespace {

TEST(Defaults, EachServiceNotThereFailsNamingTheCall) {
    db_test::environment env;
    char buf[16] = "junk";
    int wc = 1;
    qib_ckout_info_t ckout{};
    qib_vtype_t kind = 9;
    qib_hlink_info_t hlink{};
    hlink.hlink = 9;
    qibinfo* ends[1] = {nullptr};
    tbs_dbid_t arrows[1] = {5}, end_dbids[1] = {0};
    int unavailable = 0;
    const std::vector<std::pair<const char*, std::function<tbs_status_t()>>> calls = {
        {"tsop_find_mgr_name",
         [&] { return tsop_find_mgr_name(nullptr, 5, sizeof buf, buf, &wc); }},
        {"do_get_idstr", [&] { return do_get_idstr(nullptr, 3, sizeof buf, buf); }},
        {"do_get_data", [&] { return do_get_data(nullptr, 3, 0, sizeof buf, buf); }},
        {"elem_get_ckout", [&] { return elem_get_ckout(nullptr, 3, nullptr, &ckout); }},
        {"attype_get_vtype", [&] { return attype_get_vtype(nullptr, 3, &kind); }},
        {"hlink_hlinkh_get_info",
         [&] { return hlink_hlinkh_get_info(nullptr, 3, STG_AREA_HEAP, 0, &hlink); }},
        {"hlink_hlinkhs_get_objs",
         [&] {
             return hlink_hlinkhs_get_objs(nullptr, arrows, 1, 1, 0, 0, ends, end_dbids,
                                           &unavailable);
         }},
    };
    for (const auto& [name, call] : calls) {
        db_test::output_capture cap;
        EXPECT_EQ(call(), TBS_ST_ERROR) << name;
        cap.finish();
        const std::string wanted = std::string("Operation \"") + name + "\" failed: not available.";
        EXPECT_NE(db_test::slurp(env.error_log()).find(wanted), std::string::npos) << name;
    }
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(wc, 0);
    EXPECT_EQ(hlink.hlink, 0u);
}

}  // namespace
