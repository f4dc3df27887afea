// Tracing chosen by TRACE_VERBOSITY and TRACE_SUBSYS.
#include "ks/trace.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ks/imsg.h"
#include "ks/imsg_hooks.h"
#include "ks/testing.h"

namespace {

// Sets (or, for null, unsets) the two variables and forgets what was read.
void environment(const char* verbosity, const char* subsys) {
    // Null and "" are different cases: null removes the variable, while "" leaves it set but
    // empty.
    if (verbosity != nullptr)
        setenv("TRACE_VERBOSITY", verbosity, 1);
    else
        unsetenv("TRACE_VERBOSITY");
    if (subsys != nullptr)
        setenv("TRACE_SUBSYS", subsys, 1);
    else
        unsetenv("TRACE_SUBSYS");
    // Comes after both changes, so the next question reads the new values. It also drops settings
    // made by the program, without which the test after ProgramSettingsWin would still see its
    // list.
    imsg_trace_reset_for_test();
}

class Trace : public testing::Test {
protected:
    void TearDown() override { environment(nullptr, nullptr); }
};

// A site is traced when its level is not above the verbosity and its name equals a whole element
// between colons. With "libdb:ks/stg", ks/stg is traced, but neither ks nor lib, which are only
// parts of elements.
TEST_F(Trace, SelectionByVerbosityAndSubsystems) {
    struct site {
        const char* subsys;
        int level;
        int traced;
    };
    struct trace_case {
        const char* verbosity;
        const char* list;
        std::vector<site> sites;
    } const cases[] = {
        {nullptr, "*", {{"ks", 1, 0}}},  // no verbosity: nothing
        {"3", nullptr, {{"ks", 1, 0}}},  // no list: nothing
        {"3", "", {{"ks", 1, 0}}},
        {"3", "*", {{"ks", 1, 1}, {"libdb", 3, 1}, {"ks", 4, 0}}},
        {"3", "libdb:ks/stg", {{"ks/stg", 2, 1}, {"libdb", 1, 1}, {"ks", 1, 0}, {"lib", 1, 0}}},
        {"2", "*:ks", {{"ks", 1, 1}, {"ks/imsg", 1, 0}}},  // "*" is a wildcard only alone
        {"2", "ks", {{"ks/stg", 1, 0}, {"ks", 2, 1}}},
        {"2", "ks/stg:ks", {{"ks", 1, 1}, {"ks/", 1, 0}}},  // a later whole element
        {"verbose", "*", {{"ks", 1, 0}}},                   // not a number: 0
        {" 4", "*", {{"ks", 4, 1}}},
        {"-1", "*", {{"ks", 1, 0}}},
    };
    for (const auto& c : cases) {
        environment(c.verbosity, c.list);
        for (const auto& s : c.sites) {
            EXPECT_EQ(imsg_should_trace(s.subsys, s.level) != 0, s.traced != 0)
                << (c.verbosity ? c.verbosity : "(unset)") << " / " << (c.list ? c.list : "(unset)")
                << " / " << s.subsys << " " << s.level;
        }
    }
}

TEST_F(Trace, EnvironmentReadOnce) {
    environment("2", "ks");
    // Nothing is read until the first tracing question, so the marker value still stands here.
    EXPECT_EQ(imsg_get_desired_verbosity(), IMSG_VERBOSITY_UNREAD);
    EXPECT_EQ(imsg_should_trace("ks", 5), 0);  // 32767 passes, then 2 does not
    EXPECT_EQ(imsg_get_desired_verbosity(), 2);
    // Set directly and not through environment(), which would forget the values already read.
    setenv("TRACE_VERBOSITY", "9", 1);
    setenv("TRACE_SUBSYS", "*", 1);
    EXPECT_EQ(imsg_should_trace("ks", 2), 1);
    EXPECT_EQ(imsg_should_trace("ks", 3), 0);  // later changes are not seen
    EXPECT_EQ(imsg_should_trace("tesk", 1), 0);
    // This call reads the variable itself and so sees 9, while the selection goes on using 2.
    EXPECT_EQ(imsg_get_verbosity_ev(), 9);
}

TEST_F(Trace, ProgramSettingsWin) {
    environment("9", "*");
    EXPECT_EQ(imsg_set_trace_verbosity(3), 3);
    // The environment is then never read: no list, nothing traced.
    EXPECT_EQ(imsg_should_trace("ks", 1), 0);
    // Static, so the text outlives the test body and is still valid when TearDown resets the
    // selection, whether or not the setter copies it.
    static const char list[] = "rt:ks";
    imsg_set_trace_subsys(list);
    EXPECT_EQ(imsg_should_trace("ks", 3), 1);
    EXPECT_EQ(imsg_should_trace("ks", 4), 0);
    EXPECT_EQ(imsg_should_trace("rt", 1), 1);
    EXPECT_EQ(imsg_get_desired_verbosity(), 3);
}

TEST_F(Trace, MessageLayerUsesTheSelection) {
    environment("1", "ks/imsg");
    EXPECT_EQ(imsg_hook_should_trace("ks/imsg", 1), 1);
    EXPECT_EQ(imsg_hook_should_trace("ks/stg", 1), 0);
}

}  // namespace
