// System initialisation, product and host directories and the switches.
#include "ks/ks_product.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/imsg.h"
#include "ks/imsg_prompt.h"
#include "ks/pfm.h"
#include "ks/testing.h"
#include "ks/zephthread.h"
#include "stdio_capture.h"

namespace {

// Checks start-up, the lookup of product and host directories, and the switches read from the
// environment. Answers are remembered by the process, so the tests call ks_product_reset_for_test
// after changing candidates or variables whenever a fresh lookup is wanted. Cases that end the
// process or change it as a whole run as death tests in a child, which is judged by its exit
// status and error output. Temporary directories are created under the test directory and removed
// by the test that asked for them.
std::string temp_dir(const char* tag) {
    std::string tmpl = std::string(::testing::TempDir()) + "sysinit_" + tag + "_XXXXXX";
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(nullptr, made);
    return tmpl;
}

TEST(SysinitDeathTest, InitialisesOnceAndSetsTheLocaleOnlyTheFirstTime) {
    // In this style the child runs the test binary anew instead of continuing from a fork, so it
    // starts without earlier initialisation.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each failed check ends the child with its own status from 10 to 16, since a failed EXPECT
    // there would not reach the parent. The locale is set to "C" between the calls, so a second
    // call that set it again would be seen. The open-file limit is checked just where the hard
    // limit allows 16384.
    EXPECT_EXIT(
        {
            setenv("LC_ALL", "C.UTF-8", 1);
            if (ks_system_init() != 1) std::_Exit(10);
            const char* loc = std::setlocale(LC_ALL, nullptr);
            if (loc == nullptr || std::strcmp(loc, "C.UTF-8") != 0) std::_Exit(11);
            if (!pfm_is_inited()) std::_Exit(12);
            if (!pthread_equal(zephthread_attached_tid(), pthread_self())) std::_Exit(13);
            std::setlocale(LC_ALL, "C");
            if (ks_system_init() != 0) std::_Exit(14);
            if (std::strcmp(std::setlocale(LC_ALL, nullptr), "C") != 0) std::_Exit(15);
            struct rlimit rl {};
            getrlimit(RLIMIT_NOFILE, &rl);
            if (rl.rlim_max >= 16384 && rl.rlim_cur != 16384) std::_Exit(16);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

class ProductDirs : public ::testing::Test {
protected:
    // Variables from the user's shell would change the answers, so they are removed before the
    // reset forces a new lookup.
    void SetUp() override {
        for (const char* v : {"CORVANDELHOME", "VELKAHOME", "TOVIN_HOSTDATA_DIR"}) unsetenv(v);
        ks_product_reset_for_test(nullptr, 0);
    }
    // The candidate arrays are mostly locals of the tests, so the reset also keeps later tests
    // from going on with them.
    void TearDown() override {
        for (const char* v : {"CORVANDELHOME", "VELKAHOME", "TOVIN_HOSTDATA_DIR"}) unsetenv(v);
        ks_product_reset_for_test(nullptr, 0);
    }
    // Each lookup writes its path here, so a result has to be checked before the next call.
    char buf[KS_HOSTDATA_BUF];
};

TEST_F(ProductDirs, ProductDirectoryFromTheFirstHomeVariableSet) {
    EXPECT_STREQ("/opt/merrowin/corvandel/etc", ks_product_dir(buf, "etc"));
    // A null name gives the directory itself, without a slash at the end.
    EXPECT_STREQ("/opt/merrowin/corvandel", ks_product_dir(buf, nullptr));
    EXPECT_STREQ("/opt/merrowin/corvandel/bin/mirrask", ks_product_tool_dir(buf, "mirrask"));

    ks_product_reset_for_test(nullptr, 0);
    // Set but empty still counts as set: it wins over VELKAHOME, and the path starts right at
    // "/bin".
    setenv("CORVANDELHOME", "", 1);
    setenv("VELKAHOME", "/ignored", 1);
    EXPECT_STREQ("/bin/mirrask", ks_product_tool_dir(buf, "mirrask"));
    EXPECT_STREQ("/bin/mirrask", ks_product_tool_dir_quoted(buf, "mirrask"));

    // Needed because the empty directory found above is remembered; removing the variable alone
    // would change nothing.
    ks_product_reset_for_test(nullptr, 0);
    unsetenv("CORVANDELHOME");
    EXPECT_STREQ("/ignored/bin", ks_product_tool_dir(buf, nullptr));
    // Found once: a later change of the environment is not seen.
    setenv("VELKAHOME", "/other", 1);
    EXPECT_STREQ("/ignored/x", ks_product_dir(buf, "x"));
}

TEST_F(ProductDirs, HostDataDirectoryPrefersTheCandidatesOverTheVariable) {
    const std::string first = temp_dir("first");
    const std::string missing = first + "/missing";
    const std::string env_dir = temp_dir("env");
    setenv("TOVIN_HOSTDATA_DIR", env_dir.c_str(), 1);

    // Candidates are tried in order and must exist: the missing one is passed over, and the second
    // wins although the variable is set.
    const char* both[] = {missing.c_str(), first.c_str()};
    ks_product_reset_for_test(both, 2);
    EXPECT_EQ(first + "/config/db.conf", ks_host_config_dir(buf, "db.conf"));
    EXPECT_EQ(first + "/a/b", ks_hostdata_dir(buf, "a", "b"));
    EXPECT_EQ(first, ks_hostdata_dir(buf, nullptr, nullptr));

    const char* none[] = {missing.c_str()};
    ks_product_reset_for_test(none, 1);
    // The variable is used once no candidate exists.
    EXPECT_EQ(env_dir + "/log", ks_hostdata_dir(buf, "log", nullptr));
    // rmdir takes only an empty directory, which is enough as the test creates nothing inside.
    rmdir(first.c_str());
    rmdir(env_dir.c_str());
}

// Candidates that do not exist, for the tests of a failing search. The expected messages name them
// in this order.
const char* const nowhere[] = {"/nonexistent/a", "/nonexistent/b"};

TEST_F(ProductDirs, HostConfigFileWithoutAnInstallationIsNoneAndTheProcessGoesOn) {
    const std::string host = temp_dir("host");
    const char* one[] = {host.c_str()};
    ks_product_reset_for_test(one, 1);
    ASSERT_NE(nullptr, ks_try_host_config_dir(buf, "automount_prefix"));
    EXPECT_EQ(host + "/config/automount_prefix", buf);

    // Where ks_host_config_dir would end the process, this answers null and
    // prints nothing; the next search looks again.
    ks_product_reset_for_test(nowhere, 2);
    setenv("TOVIN_HOSTDATA_DIR", "/nonexistent/c", 1);
    // Captures descriptor 2 until finish(), to show that the failed search stays silent.
    stdio_capture err(2);
    EXPECT_EQ(nullptr, ks_try_host_config_dir(buf, "automount_prefix"));
    EXPECT_EQ("", err.finish());
    // There is no reset before the next call on purpose: a failed search must not be remembered.
    setenv("TOVIN_HOSTDATA_DIR", host.c_str(), 1);
    ASSERT_NE(nullptr, ks_try_host_config_dir(buf, "x"));
    EXPECT_EQ(host + "/config/x", buf);

    // A path that does not fit is none (a cut one would name another file):
    // the directory padded with "/." to make "<dir>/config/<name>" exactly
    // 1023 characters, then one more.
    std::string padded = host;
    while (padded.size() < 900) padded += "/.";
    const char* longer[] = {padded.c_str()};
    ks_product_reset_for_test(longer, 1);
    // With a padded directory of 900 characters, "/config/" adds 8 and leaves 115 for the name:
    // 900 + 8 + 115 = 1023.
    const std::size_t room = 1023 - padded.size() - std::string("/config/").size();
    ASSERT_NE(nullptr, ks_try_host_config_dir(buf, std::string(room, 'n').c_str()));
    EXPECT_EQ(1023u, std::strlen(buf));
    EXPECT_EQ(nullptr, ks_try_host_config_dir(buf, std::string(room + 1, 'n').c_str()));
    rmdir(host.c_str());
}

TEST(ProductDirsDeathTest, NoHostDataDirectoryEndsWithStatusTwo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The lookup has to end the child itself with status 2; the _Exit(0) after it is reached only
    // if the call returns, which fails the test.
    EXPECT_EXIT(
        {
            ks_product_reset_for_test(nowhere, 2);
            setenv("TOVIN_HOSTDATA_DIR", "/nonexistent/c", 1);
            char buf[KS_HOSTDATA_BUF];
            ks_hostdata_dir(buf, nullptr, nullptr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(2),
        "This product is not installed correctly\\.[^\n]*\n"
        ".*Error: Can't find host data directory, tried: \"/nonexistent/a\"\\.\n"
        ".*Error: Can't find host data directory, tried: \"/nonexistent/b\"\\.\n");
}

// Writes straight to descriptor 2, which is where the death test reads the text it matches.
void front_end_output(void*, const char* text) {
    ssize_t w = ::write(2, text, std::strlen(text));
    (void)w;
}
// Prints its arguments so that the expected text can check them, and answers with the default as a
// user would who just goes on.
int front_end_proceed(int type, const char* prompt, int mask, int dflt, void*) {
    char line[256];
    int n = std::snprintf(line, sizeof line, "dialog %d mask %d default %d: %s", type, mask, dflt,
                          prompt);
    ssize_t w = ::write(2, line, static_cast<std::size_t>(n));
    (void)w;
    return dflt;
}

// With a front end in charge of the output, the user also gets a dialog
// that can only go on before the program ends.
TEST(ProductDirsDeathTest, NoHostDataDirectoryShowsTheFrontEndDialog) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable is unset, so the search rests on the two candidates. The dialog line has to
    // follow the last search message, and answering it does not save the process: the status is
    // still 2.
    EXPECT_EXIT(
        {
            ks_product_reset_for_test(nowhere, 2);
            unsetenv("TOVIN_HOSTDATA_DIR");
            imsg_window window = {};
            window.proc = front_end_output;
            imsg_use_window(&window);
            imsg_prompt_procs procs{};
            procs.proceed = front_end_proceed;
            static int info = 0;
            imsg_use_prompt_procs(&procs, &info);
            char buf[KS_HOSTDATA_BUF];
            ks_hostdata_dir(buf, nullptr, nullptr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(2),
        "tried: \"/nonexistent/b\"\\.\n"
        ".*dialog 6 mask 2 default 2: The application will exit\\.\n");
}

TEST(ProductSwitches, ValuesAreReadOnceWithZeroAndEmptyMeaningOff) {
    struct row {
        const char* value;  // null: unset
        int force_gui;
        int no_bold;
    };
    // The two switches differ on an empty value: it leaves the first off but turns the second on.
    // A zero, also written "00", is off for both, and other text counts as on, even "off".
    const row rows[] = {
        {nullptr, 0, 0}, {"", 0, 1},  {"0", 0, 0},   {"00", 0, 0},
        {"1", 1, 1},     {"7", 1, 1}, {"yes", 1, 1}, {"off", 1, 1},
    };
    for (const row& r : rows) {
        // Without this, the answers of the first row would be kept for the rest.
        ks_product_reset_for_test(nullptr, 0);
        for (const char* v : {"VELKA_FORCE_GUI", "VELKA_NO_BOLD"}) {
            if (r.value != nullptr) {
                setenv(v, r.value, 1);
            } else {
                unsetenv(v);
            }
        }
        EXPECT_EQ(r.force_gui, ks_force_gui()) << (r.value ? r.value : "(unset)");
        EXPECT_EQ(r.no_bold, ks_no_bold()) << (r.value ? r.value : "(unset)");
    }
    unsetenv("VELKA_FORCE_GUI");
    unsetenv("VELKA_NO_BOLD");

    ks_product_reset_for_test(nullptr, 0);
    unsetenv("VELKA_WEB_GUI");
    EXPECT_EQ(0, ks_web_gui());
    // The setter changes the environment, not the remembered answer, and returns 0 whichever value
    // is given.
    EXPECT_EQ(0, ks_set_web_gui(1));
    EXPECT_STREQ("1", std::getenv("VELKA_WEB_GUI"));
    EXPECT_EQ(0, ks_web_gui());  // the answer stays cached
    EXPECT_EQ(0, ks_set_web_gui(0));
    // Off is stored as an empty value; the variable is not removed.
    EXPECT_STREQ("", std::getenv("VELKA_WEB_GUI"));
    EXPECT_EQ(0, ks_set_force_gui(1));
    EXPECT_EQ(0, ks_set_cte_dynamic(1));
    EXPECT_EQ(0, ks_set_web_mirrask(0));
    EXPECT_STREQ("1", std::getenv("VELKA_CTE_DYNAMIC"));
    EXPECT_STREQ("", std::getenv("VELKA_WEB_MIRRASK"));
    // After the reset the getters read what the setters left in the environment: "1" is on and the
    // empty value is off.
    ks_product_reset_for_test(nullptr, 0);
    EXPECT_EQ(1, ks_cte_dynamic());
    EXPECT_EQ(0, ks_web_mirrask());
    for (const char* v :
         {"VELKA_WEB_GUI", "VELKA_FORCE_GUI", "VELKA_CTE_DYNAMIC", "VELKA_WEB_MIRRASK"}) {
        unsetenv(v);
    }
    // These calls answer with the value passed in, where the setters above answer 0. The connected
    // state is 1 before it is set.
    EXPECT_EQ(5, ks_disable_long_path(5));
    EXPECT_EQ(1, ks_connected());
    EXPECT_EQ(3, ks_set_connected(3));
}

}  // namespace
