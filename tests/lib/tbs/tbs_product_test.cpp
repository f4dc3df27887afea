// Product layout, installed components and test fixes.
#include "tbs/product.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "../ks/stdio_capture.h"
#include "tbs_host_fixture.h"
#include "ks/testing.h"

namespace {

using ::testing::HasSubstr;

// Checks the paths built from the product and host directories, and which components count as
// installed. server and tool plant empty files in a fake product tree, and each component test
// then asks for a set of bits and compares the subset returned. Path functions fill buf and return
// the text, so a result must be used before the next call overwrites it. Tests that change the
// environment or device files reset the remembered state before asking again.
class TbsProductTest : public HostDirTest {
protected:
    void server(const char* prog) { touch(product_ + "/etc/" + prog); }
    void tool(const char* prog) { touch(product_ + "/bin/" + prog); }
    tbs_pname_t buf{};
};

TEST_F(TbsProductTest, LayoutOfTheProductDirectory) {
    setenv("CORVANDELHOME", "/opt/p", 1);
    // Without this reset a product directory found earlier could still be in use after the
    // variable changes.
    ks_product_reset_for_test(nullptr, 0);
    // A null name asks for the directory itself and leaves no trailing slash.
    struct {
        char* (*fn)(char*, const char*);
        const char* name;
        const char* want;
    } cases[] = {
        {tbs_product_dir, nullptr, "/opt/p"},
        {tbs_product_server_dir, "lorvex", "/opt/p/etc/lorvex"},
        {tbs_product_server_dir, nullptr, "/opt/p/etc"},
        {tbs_product_server_dir_quoted, "lorvex", "/opt/p/etc/lorvex"},
        {tbs_product_etc_dir, "t", "/opt/p/etc/t"},
        {tbs_product_tool_dir, "wenbrok", "/opt/p/bin/wenbrok"},
        {tbs_product_tool_dir_quoted, nullptr, "/opt/p/bin"},
        {tbs_product_script_dir, "s", "/opt/p/bin/s"},
        {tbs_product_utils_dir, "u", "/opt/p/etc/utils/u"},
        {tbs_product_library_dir, nullptr, "/opt/p/lib"},
        {tbs_product_config_dir, "c", "/opt/p/config/c"},
        {tbs_product_ui_config_dir, nullptr, "/opt/p/config/ui"},
        {tbs_product_ui_uid_dir, "a.uid", "/opt/p/lib/X11/uid/a.uid"},
        {tbs_product_mgrs_dir, "text_file_delta", "/opt/p/lib/mgrs/text_file_delta"},
        {tbs_product_common_dir, "x", "/opt/common/x"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.fn(buf, c.name), c.want) << c.want;
    // The common directory lies beside the product directory, as /opt/common does for /opt/p. A
    // relative home of p therefore resolves to common under the current directory.
    setenv("CORVANDELHOME", "p", 1);
    ks_product_reset_for_test(nullptr, 0);
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(tbs_product_common_dir(buf, nullptr)), std::string(cwd) + "/common");
}

TEST_F(TbsProductTest, LayoutOfTheHostDataDirectory) {
    EXPECT_EQ(std::string(tbs_product_host_priv_dir(buf, nullptr)), host_);
    EXPECT_EQ(std::string(tbs_product_host_config_dir(buf, "db.conf")), host_ + "/config/db.conf");
    EXPECT_EQ(std::string(tbs_product_rgy_dir(buf, nullptr)), host_ + "/rgy");
    EXPECT_EQ(std::string(tbs_product_log_dir(buf, "access_log")), host_ + "/log/access_log");
    EXPECT_EQ(std::string(tbs_product_cache_dir(buf, nullptr)), host_ + "/cache");
    EXPECT_EQ(std::string(tbs_product_logfile_pn(buf)), host_ + "/log/error_log");
    std::string longname(1100, 'n');
    // A path that is too long is cut to 1023 characters and not refused.
    EXPECT_EQ(std::strlen(tbs_product_log_dir(buf, longname.c_str())), 1023u);
}

TEST_F(TbsProductTest, ComponentTestOnAFakeProductTree) {
    server(TBS_PROG_ADMIN);
    // The admin program alone doesn't count: its component also needs the broker, and both bits
    // appear once that is added.
    EXPECT_EQ(tbs_product_comp_test(TBS_COMP_ADMIN), 0u);  // no broker
    server(TBS_PROG_BROKER);
    EXPECT_EQ(tbs_product_comp_test(TBS_COMP_BROKER | TBS_COMP_ADMIN), 3u);
    EXPECT_EQ(tbs_product_comp_test(TBS_COMP_CREDMAP | TBS_COMP_ZEPHFS), 0u);
    server(TBS_PROG_ZEPHFS);
    server(TBS_PROG_VIEW_SERVER);
    // The mapping component is asked for too, but its program is absent, so its bit stays clear.
    EXPECT_EQ(tbs_product_comp_test(TBS_COMP_ZEPHFS | TBS_COMP_VIEW_SERVER | TBS_COMP_CREDMAP),
              TBS_COMP_ZEPHFS | TBS_COMP_VIEW_SERVER);
    // This component stands for four programs, and three of them are not enough to set its bit.
    for (const char* p : {TBS_PROG_QIB_SERVER, TBS_PROG_QIBRPC_SERVER, TBS_PROG_DB_SERVER})
        server(p);
    EXPECT_EQ(tbs_product_comp_test(TBS_COMP_QIB_SERVERS), 0u);  // the lock manager is missing
    server(TBS_PROG_LOCK_MANAGER);
    EXPECT_EQ(tbs_product_comp_test(TBS_COMP_QIB_SERVERS), TBS_COMP_QIB_SERVERS);
    // Guidance is looked for under bin, unlike the server programs under etc.
    tool(TBS_PROG_GUIDANCE);
    server(TBS_PROG_WS_HELPER);
    EXPECT_EQ(tbs_product_comp_test(TBS_COMP_GUIDANCE | TBS_COMP_REPLICATION | TBS_COMP_WS_HELPER |
                                    TBS_COMP_SHIPPING),
              TBS_COMP_GUIDANCE | TBS_COMP_WS_HELPER);
    // Only asked bits are reported.
    EXPECT_EQ(tbs_product_comp_test(0), 0u);
}

TEST_F(TbsProductTest, VersioningFileSystemAndFixedBits) {
    EXPECT_EQ(tbs_product_comp_test(TBS_COMP_TESK), 0u);
    EXPECT_EQ(tbs_product_comp_test(2048), 2048u);
    // 2048 and 4096 are reported with nothing installed, while bit 1 is dropped because it depends
    // on a program that isn't there.
    EXPECT_EQ(tbs_product_comp_test(2048 | 4096 | 1), 2048u | 4096u);
    touch(device(AUVWROOT));
    // The first check in this test already looked for the device, so the remembered answer must be
    // dropped before the new file can be seen.
    tbs_teskm_reset_for_test();
    EXPECT_EQ(tbs_product_comp_test(TBS_COMP_TESK), TBS_COMP_TESK);
}

TEST_F(TbsProductTest, HotfixesAreListedUnderOneHeading) {
    {
        stdio_capture out(1);
        tbs_product_list_hotfixes();  // no directory
        EXPECT_EQ(out.finish(), "");
    }
    touch(product_ + "/install/testfix/a");
    touch(product_ + "/install/testfix/b");
    stdio_capture out(1);
    tbs_product_list_hotfixes();
    std::string text = out.finish();
    EXPECT_THAT(text, ::testing::StartsWith("Testfixes detected:\n"));
    EXPECT_THAT(text, HasSubstr("\ta\n"));
    EXPECT_THAT(text, HasSubstr("\tb\n"));
    // The directory's order is not fixed, so each name is looked for on its own. The total size
    // then rules out a second heading or further lines.
    EXPECT_EQ(text.size(), std::string("Testfixes detected:\n\ta\n\tb\n").size());
}

TEST(TbsProductIdentity, NameVersionAndFlags) {
    EXPECT_STREQ(tbs_product_name(), "Corvandel");
    std::string v = tbs_product_version();
    // Three dots mean a version of four parts.
    EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 3);
    EXPECT_EQ(tbs_product_view_interop(), 0);
    // The call returns 1, yet the setting still reads 0 afterwards.
    EXPECT_EQ(tbs_product_set_view_interop(1), 1);
    EXPECT_EQ(tbs_product_view_interop(), 0);
    EXPECT_EQ(tbs_product_use_native(), 1);
}

}  // namespace
