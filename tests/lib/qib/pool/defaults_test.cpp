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
#include "qib/pool.h"
#include "qib/qibsvr.h"
#include "qib/ver.h"
#include "qib/tsop.h"
#include "qib/zephfs.h"
#include "tbs/status.h"

namespace {

TEST(Defaults, EachServiceNotThereFailsNamingTheCall) {
    db_test::environment env;
    qibsvr_handle* client = reinterpret_cast<qibsvr_handle*>(1);
    zephfs_handle* xfer = reinterpret_cast<zephfs_handle*>(1);
    credutl_sid_credentials_t owner{};
    std::uint32_t flags = 9;
    char buf[16] = "junk";
    int wc = 1;
    struct timeval tv {};
    qib_ckout_info_t ckout{};
    qib_vtype_t kind = 9;
    qib_hlink_info_t hlink{};
    hlink.hlink = 9;
    int readable = 9;
    qibinfo* ends[1] = {nullptr};
    tbs_dbid_t arrows[1] = {5}, end_dbids[1] = {0};
    int unavailable = 0;
    const std::vector<std::pair<const char*, std::function<tbs_status_t()>>> calls = {
        {"qibsvr_get_handle",
         [&] { return qibsvr_get_handle("h", "/p", nullptr, 1, &client); }},
        {"qibsvr_get_handle_locked",
         [&] { return qibsvr_get_handle_locked("h", "/p", nullptr, &client); }},
        {"qibsvr_geterror", [&] { return qibsvr_geterror(nullptr); }},
        {"qibsvr_contact_call", [&] { return qibsvr_contact_call(nullptr); }},
        {"qibsvr_lock_server", [&] { return qibsvr_lock_server(nullptr); }},
        {"qibsvr_exit", [&] { return qibsvr_exit(nullptr); }},
        {"qibsvr_get_qib_owner", [&] { return qibsvr_get_qib_owner(nullptr, &owner); }},
        {"zephfs_get_handle_flags",
         [&] { return zephfs_get_handle_flags("h", nullptr, "/p", 0, 1, &xfer); }},
        {"zephfs_get_handle_addr", [&] { return zephfs_get_handle_addr(nullptr, &xfer); }},
        {"zephfs_get_addr", [&] { return zephfs_get_addr(nullptr, nullptr); }},
        {"zephfs_get_attribute", [&] { return zephfs_get_attribute(nullptr, &flags); }},
        {"tsop_find_mgr_name",
         [&] { return tsop_find_mgr_name(nullptr, 5, sizeof buf, buf, &wc); }},
        {"qibsvr_get_time", [&] { return qibsvr_get_time(nullptr, &tv); }},
        {"qibsvr_create_container",
         [&] { return qibsvr_create_container(nullptr, "s/p", 0, &owner, 2, 0755, 0, nullptr); }},
        {"qibsvr_symlink", [&] { return qibsvr_symlink(nullptr, "t", "s/l"); }},
        {"qibsvr_remove_container", [&] { return qibsvr_remove_container(nullptr, "s/p"); }},
        {"pool_get_pname", [&] { return pool_get_pname(nullptr, 3, 1, sizeof buf, buf); }},
        {"ver_get_data_pname",
         [&] { return ver_get_data_pname(nullptr, 3, nullptr, 0, 1, sizeof buf, buf); }},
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
        {"obj_is_readable", [&] { return obj_is_readable(nullptr, 3, 5, &readable); }},
    };
    for (const auto& [name, call] : calls) {
        db_test::output_capture cap;
        EXPECT_EQ(call(), TBS_ST_ERROR) << name;
        cap.finish();
        const std::string wanted = std::string("Operation \"") + name + "\" failed: not available.";
        EXPECT_NE(db_test::slurp(env.error_log()).find(wanted), std::string::npos) << name;
    }
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(xfer, nullptr);
    EXPECT_EQ(flags, 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(wc, 0);
    EXPECT_EQ(hlink.hlink, 0u);
    EXPECT_EQ(readable, 0);
    EXPECT_EQ(qibsvr_get_protocol(nullptr), QIBSVR_PROTO_ANY);
    // Nothing to release is no fault.
    qibsvr_free_handle(nullptr);
    zephfs_free_handle(nullptr);
}

}  // namespace
