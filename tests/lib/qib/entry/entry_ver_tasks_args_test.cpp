// qib_ver_get_tasks without a place for its texts or its count: the call
// is traced as every guarded entry's, refused with 1072 after the internal
// error naming the entry, and leaves no cursor or transaction behind.
#include <gtest/gtest.h>

#include <string>

#include "broker_env.h"
#include "fixture/qib_builder.h"
#include "ks/trace.h"
#include "qib/qib_ver.h"
#include "tbs/status.h"
#include "trace_lines.h"

namespace {

using qib_build::InfoTest;

using entry_test::count_of;

// As the trace settings are not tied to the handle, TearDown resets them even if a test stops
// early.
class EntryVerTasksArgs : public InfoTest {
protected:
    void TearDown() override {
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys(nullptr);
        InfoTest::TearDown();
    }
};

// The version is a real one, so the missing output is what is left to refuse.
TEST_P(EntryVerTasksArgs, MissingOutputsAreTracedAndRefusedWithTheirReason) {
    const tbs_dbid_t main_t = b().brtype("main");
    tbs_dbid_t main = 0;
    b().element(main_t, 5, "a.c", 0, &main);
    const tbs_dbid_t ver = b().version(main, 100, 0);
    open_handle();
    char* texts[2] = {nullptr, nullptr};
    int n = -1;
    struct row {
        const char* what;
        char** texts;
        int* count;
    };
    // Each row withholds one output and supplies the other, so a refusal can be put down to that
    // one.
    const row rows[] = {{"no texts", nullptr, &n}, {"no count", texts, nullptr}};
    for (const row& r : rows) {
        qib_cursor_h_t cursor = nullptr;
        // The log keeps growing across rows. Cutting it at this mark stops the second row from
        // passing on the first row's message.
        const std::size_t logged = error_log().size();
        imsg_set_trace_verbosity(3);
        imsg_set_trace_subsys("qib");
        capture();
        const tbs_status_t st = qib_ver_get_tasks(h, ver, &cursor, 2, r.texts, r.count);
        const std::string out = captured();
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys(nullptr);
        EXPECT_EQ(st, TBS_ST_EINVAL) << r.what;
        // A refused call must still leave its one call line.
        EXPECT_EQ(count_of(out, "qib_ver_get_tasks called"), 1u) << r.what << "\n" << out;
        const std::string added = error_log().substr(logged);
        EXPECT_NE(added.find("qib_ver_get_tasks"), std::string::npos) << r.what << "\n" << added;
        // With the cursor and the first text still null, the caller has nothing to close or free
        // after a refusal.
        EXPECT_EQ(cursor, nullptr) << r.what;
        EXPECT_EQ(texts[0], nullptr) << r.what;
        expect_clean();
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, EntryVerTasksArgs, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
