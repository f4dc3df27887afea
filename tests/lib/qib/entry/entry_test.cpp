// The public entries' frame, run around operations of the test's own on a
// real qib, and the entries whose bodies are their own.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "broker_env.h"
#include "entry/qib_entry.h"
#include "ks/pfm.h"
#include "ks/trace.h"
#include "ob/ob_fixture.h"
#include "qib/map_db.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "tbs/status.h"

// The view client's calls as a program that links it reaches them: these
// take the place of the library's forms that do nothing.
namespace {
std::vector<int> view_actions;
int view_frees = 0;
}  // namespace
void view_free_cached_handles() {
    ++view_frees;
}
tbs_status_t view_clnt_cache_all_action(int action) {
    view_actions.push_back(action);
    return TBS_STATUS_OK;
}

namespace {

using ob_test::level;
using ob_test::level_name;

constexpr int RAISED = 1234;  // a raise status no operation produces

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Entry : public ob_test::QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        if (IsSkipped()) return;
        view_actions.clear();
        view_frees = 0;
        open_handle();
    }
    void TearDown() override {
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys(nullptr);
        QibTest::TearDown();
    }
    void trace(int verbosity, const char* subsys) {
        imsg_set_trace_verbosity(verbosity);
        imsg_set_trace_subsys(subsys);
    }
    // An operation that opens a read transaction and leaves it open.
    tbs_status_t leave_open() {
        db_handle* dbh = nullptr;
        return map_db_start_trans(h, 1, 1, &dbh);
    }
    // Runs body in a frame of the test's own; the status raised, or 0.
    template <typename F>
    int raised_by(F body) {
        int got = 0;
        PFM_TRY {
            body();
        }
        PFM_CATCH(st) {
            got = st;
        }
        PFM_END;
        return got;
    }
};

TEST_P(Entry, EachGuardedOrThinCallTracesItsOwnNameOnceAndABareOneNothing) {
    for (const char* subsys : {"qib", "*"}) {
        trace(3, subsys);
        capture();
        std::int32_t level = 0;
        EXPECT_EQ(qib_ob_get_feature_level(h, &level), TBS_STATUS_OK);
        qib_ob_wkobj_cache_action(h, 3);
        qib_ob_srfm_enabled(h);
        const std::string out = captured();
        EXPECT_EQ(count_of(out, "qib_ob_get_feature_level called"), 1u) << out;
        EXPECT_EQ(count_of(out, "qib_ob_wkobj_cache_action called"), 1u) << out;
        EXPECT_EQ(count_of(out, "srfm"), 0u) << out;
    }
    // Another subsystem traced, or a lower verbosity: nothing.
    for (auto [v, subsys] : {std::pair{3, "qib/map"}, std::pair{2, "qib"}}) {
        trace(v, subsys);
        capture();
        std::int32_t level = 0;
        qib_ob_get_feature_level(h, &level);
        EXPECT_EQ(count_of(captured(), " called"), 0u) << v << " " << subsys;
    }
}

TEST_P(Entry, ATransactionLeftOpenIsAbortedAndAnswered1001) {
    EXPECT_EQ(qib_entry_guarded(h, "test_entry", __FILE__, __LINE__, [&] { return leave_open(); }),
              TBS_ST_ERROR);
    EXPECT_EQ(map_db_trans_in_progress(h), 0);
    EXPECT_NE(error_log().find("Transaction in progress -- forcing abort"), std::string::npos);
    // The operation's own success and status pass unchanged otherwise.
    EXPECT_EQ(qib_entry_guarded(h, "test_entry", __FILE__, __LINE__, [] { return 1002; }), 1002);
}

TEST_P(Entry, TheCallersExplicitTransactionStaysOpen) {
    ASSERT_EQ(qib_ob_start_trans(h, 0), TBS_STATUS_OK);
    EXPECT_NE(qib_ob_is_in_trans(h), 0);
    EXPECT_EQ(qib_entry_guarded(h, "test_entry", __FILE__, __LINE__, [&] { return leave_open(); }),
              TBS_STATUS_OK);
    EXPECT_NE(qib_ob_is_in_trans(h), 0);
    EXPECT_EQ(error_log().find("forcing abort"), std::string::npos);
    // The level the operation left inside it is the caller's to end too.
    EXPECT_EQ(map_db_abort_all_trans(h), TBS_STATUS_OK);
    EXPECT_EQ(qib_ob_is_in_trans(h), 0);
}

TEST_P(Entry, ARaiseAbortsEveryTransactionAndReachesTheCallerUnchanged) {
    trace(1, "qib");
    capture();
    const int line = __LINE__ + 5;
    // The caller's frame is armed before its explicit transaction starts,
    // as a caller that handles raises does.
    const int got = raised_by([&] {
        ASSERT_EQ(qib_ob_start_trans(h, 0), TBS_STATUS_OK);
        qib_entry_guarded(h, "test_entry", __FILE__, line, [&]() -> tbs_status_t {
            leave_open();
            pfm_raise(RAISED);
            return TBS_STATUS_OK;
        });
    });
    const std::string out = captured();
    EXPECT_EQ(got, RAISED);
    EXPECT_EQ(qib_ob_is_in_trans(h), 0);
    const std::string where =
        std::string("Handling signal at \"") + __FILE__ + "\":" + std::to_string(line) + ".";
    EXPECT_EQ(count_of(out, where), 1u) << out;
    // The handle serves the next call.
    std::int32_t level = 0;
    EXPECT_EQ(qib_ob_get_feature_level(h, &level), TBS_STATUS_OK);
}

TEST_P(Entry, ARaiseThroughTwoNestedEntriesIsHandledByEach) {
    trace(1, "qib");
    capture();
    const int got = raised_by([&] {
        qib_entry_guarded(h, "outer", "outer.cpp", 1, [&] {
            return qib_entry_guarded(h, "inner", "inner.cpp", 2, []() -> tbs_status_t {
                pfm_raise(RAISED);
                return TBS_STATUS_OK;
            });
        });
    });
    const std::string out = captured();
    EXPECT_EQ(got, RAISED);
    EXPECT_EQ(count_of(out, "Handling signal at \"inner.cpp\":2."), 1u) << out;
    EXPECT_EQ(count_of(out, "Handling signal at \"outer.cpp\":1."), 1u) << out;
    EXPECT_LT(out.find("inner.cpp"), out.find("outer.cpp"));
    EXPECT_EQ(map_db_trans_in_progress(h), 0);
}

TEST_P(Entry, ThinAndBareEntriesLetARaiseThroughWithoutAborting) {
    // A raise through a thin entry: the caller's transaction stays.
    const int got = raised_by([&] {
        ASSERT_EQ(qib_ob_start_trans(h, 0), TBS_STATUS_OK);
        qib_entry_trace_call("thin");
        pfm_raise(RAISED);
    });
    EXPECT_EQ(got, RAISED);
    EXPECT_NE(qib_ob_is_in_trans(h), 0);
    EXPECT_EQ(qib_ob_abort_trans(h), TBS_STATUS_OK);
}

TEST_P(Entry, TheCopyingRuleAtAnExactAndAOneShortBuffer) {
    const char* path = nullptr;
    ASSERT_EQ(map_get_stg_pname(h, &path), TBS_STATUS_OK);
    const std::string want = path;
    std::vector<char> buf(want.size() + 1, 'x');
    EXPECT_EQ(qib_ob_get_stg_pname(h, static_cast<std::uint32_t>(buf.size()), buf.data()),
              TBS_STATUS_OK);
    EXPECT_EQ(std::string(buf.data()), want);
    EXPECT_EQ(error_log().find("String buffer too small."), std::string::npos);

    std::vector<char> short_buf(want.size(), 'x');
    EXPECT_EQ(
        qib_ob_get_stg_pname(h, static_cast<std::uint32_t>(short_buf.size()), short_buf.data()),
        TBS_ST_ENAMETOOLONG);
    EXPECT_EQ(std::string(short_buf.data()), want.substr(0, want.size() - 1));
    EXPECT_NE(error_log().find("String buffer too small."), std::string::npos);

    // A failing operation leaves the buffer as it was.
    char kept[8] = "kept";
    EXPECT_NE(qib_ob_get_stg_pname(nullptr, sizeof kept, kept), TBS_STATUS_OK);
    EXPECT_STREQ(kept, "kept");
}

TEST_P(Entry, AnInvalidHandleIsTheFramesInternalErrorAndAPrivilegeNo) {
    qibinfo bogus{};
    std::int32_t level = -7;
    EXPECT_EQ(qib_ob_get_feature_level(&bogus, &level), TBS_ST_ERROR);
    EXPECT_NE(error_log().find("Invalid QIB handle passed to libqib routine"), std::string::npos);
    // A failure to decide is never a yes.
    EXPECT_EQ(qib_ob_is_privileged(&bogus, 1), 0);
    EXPECT_EQ(qib_ob_is_privileged(nullptr, 1), 0);
    EXPECT_EQ(qib_ob_is_privileged_closed("nohost", "/no/such/path", &replica, nullptr), 0);
}

TEST_P(Entry, FeatureLevelsDecideAclsAndLargeFiles) {
    int acls = -1, lfs = -1;
    EXPECT_EQ(qib_ob_supports_acls(h, &acls), TBS_STATUS_OK);
    EXPECT_EQ(qib_ob_supports_lfs(h, &lfs), TBS_STATUS_OK);
    EXPECT_EQ(acls, fl() >= 8 ? 1 : 0);
    EXPECT_EQ(lfs, fl() >= 5 ? 1 : 0);
    // A failure answers no.
    qibinfo bogus{};
    acls = lfs = -1;
    EXPECT_NE(qib_ob_supports_acls(&bogus, &acls), TBS_STATUS_OK);
    EXPECT_NE(qib_ob_supports_lfs(&bogus, &lfs), TBS_STATUS_OK);
    EXPECT_EQ(acls, 0);
    EXPECT_EQ(lfs, 0);
}

TEST_P(Entry, SizesBelowTwoGigabytesNeedNoLargeFileSupport) {
    tbs_fstat_db_t fstat{};
    fstat.size = INT32_MAX;
    int yes = -1;
    capture();
    EXPECT_EQ(qib_ob_eltype_check_size_lfs(h, 0, &fstat, 0, &yes), TBS_STATUS_OK);
    EXPECT_EQ(yes, 1);
    fstat.size = std::int64_t{INT32_MAX} + 1;
    yes = -1;
    const tbs_status_t st = qib_ob_eltype_check_size_lfs(h, 0, &fstat, 0, &yes);
    const std::string out = captured();
    if (fl() < 5) {
        // The qib itself cannot keep it: no, and the message.
        EXPECT_EQ(st, TBS_STATUS_OK);
        EXPECT_EQ(yes, 0);
        EXPECT_NE(out.find("must support large file versions"), std::string::npos) << out;
        capture();
        EXPECT_EQ(qib_ob_eltype_check_size_lfs(h, 0, &fstat, 1, &yes), TBS_STATUS_OK);
        EXPECT_EQ(captured().find("large file"), std::string::npos);
    } else {
        // The type manager's answer is not in this build: the failure is a no.
        EXPECT_NE(st, TBS_STATUS_OK);
        EXPECT_EQ(yes, 0);
    }
}

TEST_P(Entry, CacheActionsReachTheViewClientOnlyForEveryHandle) {
    EXPECT_EQ(qib_ob_all_cache_action(h, 3, 0), TBS_STATUS_OK);
    EXPECT_TRUE(view_actions.empty());
    EXPECT_EQ(qib_ob_all_cache_action(nullptr, 3, 0), TBS_STATUS_OK);
    EXPECT_EQ(view_actions, std::vector<int>{3});
    EXPECT_EQ(qib_ob_close_idle(), TBS_STATUS_OK);
    EXPECT_EQ(view_frees, 1);
}

TEST_P(Entry, ObjectEntriesWithBodiesOfTheirOwn) {
    std::uint32_t node = 0;
    EXPECT_EQ(qib_obj_get_nodeid(nullptr, 0x1234, &node), TBS_STATUS_OK);
    EXPECT_EQ(node, 0x1234u);

    int yes = -1;
    EXPECT_NE(qib_obj_is_readable(h, 0x7fff0000, &yes), TBS_STATUS_OK);
    EXPECT_EQ(yes, 0);

    int pending = -1, second = -1;
    EXPECT_NE(qib_obj_has_pending_res_ckout(h, 0x7fff0000, &pending, &second), TBS_STATUS_OK);
    EXPECT_EQ(second, 0);

    // Mastership bit 0x400000 answers the same for both questions.
    const tbs_dbid_t obj = repository;
    ASSERT_NE(obj, 0u);
    int denied = -1, enabled = -2;
    EXPECT_EQ(qib_obj_reqmaster_is_denied_instances(h, obj, &denied),
              qib_obj_reqmaster_is_enabled_replica(h, obj, &enabled));
    EXPECT_EQ(denied, enabled);
}

INSTANTIATE_TEST_SUITE_P(Levels, Entry,
                         ::testing::Values(level{DB_SCHEMA_80, 8}, level{DB_SCHEMA_80, 7},
                                           level{DB_SCHEMA_80, 5}, level{DB_SCHEMA_80, 4}),
                         level_name);

// Sync modes from a registry attribute string.
TEST(EntrySyncMode, FromTheAttributeString) {
    const struct {
        const char* attrs;
        int mode;
    } cases[] = {
        {"replicated=yes", 2}, {"a=b,replicated=peer,c", 2},
        {"replicated", 1},     {"a,replicated,c=d", 1},
        {"a=b,c", 0},          {"", 0},
        {"replicatedx=1", 0},
    };
    for (const auto& c : cases) {
        std::string copy = c.attrs;
        int mode = -1;
        EXPECT_EQ(qib_ob_get_sync_mode_from_string(copy.data(), &mode), TBS_STATUS_OK) << c.attrs;
        EXPECT_EQ(mode, c.mode) << c.attrs;
    }
}

}  // namespace

BROKER_ENV_MAIN()
