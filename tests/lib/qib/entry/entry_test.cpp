// The public entries' frame, run around operations of the test's own on a
// real qib, and the entries whose bodies are their own.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "adm/adm_client.h"
#include "broker_env.h"
#include "db/db_meta.h"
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
// Written by the two functions below and read by the cache test. They outlive a single test, so
// SetUp empties them.
std::vector<int> view_actions;
int view_frees = 0;
}  // namespace
// Defined outside the unnamed namespace because the library has to reach it by its external name;
// inside, it would be a separate function that nobody calls.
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

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Runs each test at the feature levels listed at the end of the file. The two helpers supply what
// a frame has to deal with: leave_open an unfinished transaction, raised_by a place for a raise to
// land.
class Entry : public ob_test::QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        // A skip in the base class returns only from the base's SetUp, so it is asked about again
        // before a handle is opened.
        if (IsSkipped()) return;
        view_actions.clear();
        view_frees = 0;
        open_handle();
    }
    void TearDown() override {
        // The trace settings belong to the process and not to the handle, so they are put back
        // before the next test runs.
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
        // The database handle is dropped on purpose: nothing here ends the transaction, and that
        // is left to the frame or to the test.
        return map_db_start_trans(h, 1, 1, &dbh);
    }
    // Runs body in a frame of the test's own; the status raised, or 0.
    template <typename F>
    int raised_by(F body) {
        // Stays 0 when body returns normally, which is why RAISED must not be 0. An ASSERT that
        // fails inside body only leaves body, so it also ends in 0 and the caller's comparison
        // with RAISED fails.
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
    // The calls are traced both when their own subsystem is named and when the wildcard is given.
    for (const char* subsys : {"qib", "*"}) {
        trace(3, subsys);
        capture();
        std::int32_t level = 0;
        EXPECT_EQ(qib_ob_get_feature_level(h, &level), TBS_STATUS_OK);
        qib_ob_wkobj_cache_action(h, 3);
        // The bare entry: it runs with tracing on, and the output must not mention it.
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
    // The operation itself succeeds, so the error can come only from the frame, which finds the
    // transaction open once the operation has returned.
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
    // The same operation is answered with an error in the test above. Here a transaction was
    // already open when the entry was called, so the frame neither aborts nor changes the status.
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
    // The same constant is given to the frame and looked for in its message, so the test holds
    // even if the offset no longer points at the guarded call.
    const int line = __LINE__ + 5;
    // The caller's frame is armed before its explicit transaction starts,
    // as a caller that handles raises does.
    const int got = raised_by([&] {
        ASSERT_EQ(qib_ob_start_trans(h, 0), TBS_STATUS_OK);
        // Two levels are open when the raise comes, the caller's explicit one and the one from
        // leave_open. The frame must end both, whereas after a normal return it leaves the
        // caller's alone. The return after the raise is there for the lambda's type and is not
        // reached.
        qib_entry_guarded(h, "test_entry", __FILE__, line, [&]() -> tbs_status_t {
            leave_open();
            pfm_raise(RAISED);
            return TBS_STATUS_OK;
        });
    });
    const std::string out = captured();
    EXPECT_EQ(got, RAISED);
    EXPECT_EQ(qib_ob_is_in_trans(h), 0);
    // Handling signal messages carry the file and number passed to the entry, and one match shows
    // that a single frame handled the raise.
    const std::string where =
        std::string("Handling signal at \"") + __FILE__ + "\":" + std::to_string(line) + ".";
    EXPECT_EQ(count_of(out, where), 1u) << out;
    // The handle serves the next call.
    std::int32_t level = 0;
    // A successful call shows that the raise left the handle usable.
    EXPECT_EQ(qib_ob_get_feature_level(h, &level), TBS_STATUS_OK);
}

TEST_P(Entry, ARaiseThroughTwoNestedEntriesIsHandledByEach) {
    trace(1, "qib");
    capture();
    // The inner frame catches the raise first and passes it on, so the outer one sees it too and
    // raised_by still gets the original status. The made-up file names tell the two messages
    // apart.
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
    // The counts above have shown that both names are present, so comparing their positions really
    // compares the order of handling.
    EXPECT_LT(out.find("inner.cpp"), out.find("outer.cpp"));
    EXPECT_EQ(map_db_trans_in_progress(h), 0);
}

TEST_P(Entry, ThinAndBareEntriesLetARaiseThroughWithoutAborting) {
    // A raise through a thin entry: the caller's transaction stays.
    const int got = raised_by([&] {
        // The transaction is started inside the frame of raised_by, so the raise passes the thin
        // call and lands there with nothing in between to abort it.
        ASSERT_EQ(qib_ob_start_trans(h, 0), TBS_STATUS_OK);
        qib_entry_trace_call("thin");
        pfm_raise(RAISED);
    });
    EXPECT_EQ(got, RAISED);
    EXPECT_NE(qib_ob_is_in_trans(h), 0);
    // Nothing else ends the transaction, so the test has to do it before the handle is torn down.
    EXPECT_EQ(qib_ob_abort_trans(h), TBS_STATUS_OK);
}

TEST_P(Entry, TheCopyingRuleAtAnExactAndAOneShortBuffer) {
    const char* path = nullptr;
    ASSERT_EQ(map_get_stg_pname(h, &path), TBS_STATUS_OK);
    const std::string want = path;
    // One byte more than the text, for the terminating null: a path of 10 characters fits exactly
    // in 11 bytes.
    std::vector<char> buf(want.size() + 1, 'x');
    EXPECT_EQ(qib_ob_get_stg_pname(h, static_cast<std::uint32_t>(buf.size()), buf.data()),
              TBS_STATUS_OK);
    EXPECT_EQ(std::string(buf.data()), want);
    // This has to be checked before the short call below, which puts that very message in the log.
    EXPECT_EQ(error_log().find("String buffer too small."), std::string::npos);

    // One byte too few. With a path of 10 characters the 10 bytes take 9 of them and the null, so
    // the caller gets a terminated but shortened string along with the error.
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
    // A zero-filled structure that was never opened as a handle; it is not null, so it must be
    // turned down by its contents.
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
    // At the levels run here, 8, 7, 5 and 4, access lists are expected only at 8 and large files
    // at 8, 7 and 5.
    EXPECT_EQ(acls, fl() >= 8 ? 1 : 0);
    EXPECT_EQ(lfs, fl() >= 5 ? 1 : 0);
    // A failure answers no.
    qibinfo bogus{};
    // Set back to -1 so that the zeros below prove that the failing calls wrote their answer and
    // did not merely leave it alone.
    acls = lfs = -1;
    EXPECT_NE(qib_ob_supports_acls(&bogus, &acls), TBS_STATUS_OK);
    EXPECT_NE(qib_ob_supports_lfs(&bogus, &lfs), TBS_STATUS_OK);
    EXPECT_EQ(acls, 0);
    EXPECT_EQ(lfs, 0);
}

TEST_P(Entry, SizesBelowTwoGigabytesNeedNoLargeFileSupport) {
    tbs_fstat_db_t fstat{};
    // The largest size that needs no support, 2147483647 bytes, is accepted at each level, even
    // with element type 0.
    fstat.size = INT32_MAX;
    int yes = -1;
    capture();
    EXPECT_EQ(qib_ob_eltype_check_size_lfs(h, 0, &fstat, 0, &yes), TBS_STATUS_OK);
    EXPECT_EQ(yes, 1);
    // The constant is widened before the 1 is added; in 32 bits the sum would overflow. The
    // result, 2147483648, is the first size that needs large file support.
    fstat.size = std::int64_t{INT32_MAX} + 1;
    yes = -1;
    const tbs_status_t st = qib_ob_eltype_check_size_lfs(h, 0, &fstat, 0, &yes);
    const std::string out = captured();
    // Of the levels run here, only 4 comes this way.
    if (fl() < 5) {
        // The qib itself cannot keep it: no, and the message.
        EXPECT_EQ(st, TBS_STATUS_OK);
        EXPECT_EQ(yes, 0);
        EXPECT_NE(out.find("must support large file versions"), std::string::npos) << out;
        capture();
        // The same question with the fourth argument set to 1 has the same status but prints no
        // message.
        EXPECT_EQ(qib_ob_eltype_check_size_lfs(h, 0, &fstat, 1, &yes), TBS_STATUS_OK);
        EXPECT_EQ(captured().find("large file"), std::string::npos);
    } else {
        // No element type 0, so no manager to ask: the failure is a no.
        EXPECT_NE(st, TBS_STATUS_OK);
        EXPECT_EQ(yes, 0);
    }
}

TEST_P(Entry, CacheActionsReachTheViewClientOnlyForEveryHandle) {
    // An action on a single handle stays in this process's library and must not reach the view
    // client.
    EXPECT_EQ(qib_ob_all_cache_action(h, 3, 0), TBS_STATUS_OK);
    EXPECT_TRUE(view_actions.empty());
    // A null handle stands for every handle, so the action is passed on, once and with its number
    // unchanged.
    EXPECT_EQ(qib_ob_all_cache_action(nullptr, 3, 0), TBS_STATUS_OK);
    EXPECT_EQ(view_actions, std::vector<int>{3});
    EXPECT_EQ(qib_ob_close_idle(), TBS_STATUS_OK);
    EXPECT_EQ(view_frees, 1);
}

TEST_P(Entry, ObjectEntriesWithBodiesOfTheirOwn) {
    std::uint32_t node = 0;
    // The node id is the object id itself, so the call succeeds even without a handle.
    EXPECT_EQ(qib_obj_get_nodeid(nullptr, 0x1234, &node), TBS_STATUS_OK);
    EXPECT_EQ(node, 0x1234u);

    int yes = -1;
    // The id is far above those in use, so the lookup fails, and the answer must then be 0 and not
    // the -1 it started as.
    EXPECT_NE(qib_obj_is_readable(h, 0x7fff0000, &yes), TBS_STATUS_OK);
    EXPECT_EQ(yes, 0);

    int pending = -1, second = -1;
    EXPECT_NE(qib_obj_has_pending_res_ckout(h, 0x7fff0000, &pending, &second), TBS_STATUS_OK);
    EXPECT_EQ(second, 0);

    // Mastership bit 0x400000 answers the same for both questions.
    const tbs_dbid_t obj = repository;
    ASSERT_NE(obj, 0u);
    // The two start with different values, so they cannot compare equal below merely because
    // neither call wrote its answer.
    int denied = -1, enabled = -2;
    EXPECT_EQ(qib_obj_reqmaster_is_denied_instances(h, obj, &denied),
              qib_obj_reqmaster_is_enabled_replica(h, obj, &enabled));
    EXPECT_EQ(denied, enabled);
}

TEST_P(Entry, TheStoragePathCheckInProcess) {
    char host[256] = "", local[1024] = "";
    // Gives the storage path in the form local to this host, which is what both checks below are
    // given.
    ASSERT_EQ(qib_ob_get_fsname(h, sizeof host, host, sizeof local, local), TBS_STATUS_OK);
    adm_svch* svch = nullptr;
    ASSERT_EQ(adm_get_inproc_svch(&svch), TBS_STATUS_OK);
    // In process the entry answers as the handle layer's check does.
    int want_verdict = -1;
    tbs_oid_t want_oid{};
    tbs_uuid_t want_uuid{};
    // The expected status, verdict and ids come from the handle layer, called with the same path,
    // oid and replica as the entry.
    const tbs_status_t want =
        map_vrfy_stg_path(local, &qib_oid, &replica, &want_verdict, &want_oid, &want_uuid);
    int verdict = -1;
    tbs_oid_t found_oid{};
    tbs_uuid_t found_uuid{};
    EXPECT_EQ(
        qib_ob_vrfy_stg_path(svch, local, &qib_oid, &replica, &verdict, &found_oid, &found_uuid),
        want);
    EXPECT_EQ(verdict, want_verdict);
    EXPECT_EQ(tbs_uuid_cmp(&found_uuid, &want_uuid), 0);
    // A folder that is no storage directory: a verdict, or the failure
    // with the local message.
    capture();
    verdict = -1;
    const tbs_status_t st = qib_ob_vrfy_stg_path(svch, "/nonexistent/stg", &qib_oid, &replica,
                                                 &verdict, &found_oid, &found_uuid);
    const std::string out = captured();
    // Either outcome is accepted, but each has its own proof: a success must carry verdict 1, a
    // failure must have printed the message with the path.
    if (st == TBS_STATUS_OK) {
        EXPECT_EQ(verdict, 1);
    } else {
        EXPECT_NE(out.find("Unable to verify qib storage path \"/nonexistent/stg\" on local host"),
                  std::string::npos)
            << out;
    }
    // The in-process service handle was obtained by this test and is released by it.
    adm_free_svch(&svch);
}

// The seventeen-word records: the seconds in the fourth word, the fields
// after the time each one word earlier than in the eighteen-word ones.
class EntryEvents : public ob_test::QibTest {};

TEST_P(EntryEvents, TheLegacyRecordsDropTheMicroseconds) {
    const tbs_dbid_t file = make(5, "f.c");
    // The three events are written in one update. If one cannot be created, its status is returned
    // from the lambda and the assertion fails.
    ASSERT_EQ(q->update([&](auto) {
        for (int i = 0; i < 3; ++i) {
            tbs_dbid_t ev = 0;
            qib_event_info_t e{};
            e.kind = 2;
            // Seconds of 1000 to 1002 and microseconds of 500 to 502 differ in each event, so a
            // record that took one for the other would show.
            e.time = {1000 + i, 500 + i};
            e.user = const_cast<char*>("u");
            e.group = const_cast<char*>("g");
            if (const int r = db_event_create(q->h, file, file, &e, &ev); r != 0) return r;
        }
        return 0;
    }),
              DB_OK);
    open_handle();
    qib_event_long_info_t full[3];
    int n_full = 0;
    ASSERT_EQ(qib_ob_what_changed(h, 0, 0, 3, full, &n_full), TBS_STATUS_OK);
    ASSERT_EQ(n_full, 3);
    qib_event_legacy_long_info_t legacy[3];
    int n = 0;
    ASSERT_EQ(qib_ob_what_changed_legacy(h, 0, 0, 3, legacy, &n), TBS_STATUS_OK);
    ASSERT_EQ(n, 3);
    // The records are copied below into arrays of 18 and 17 words, and these checks make sure that
    // the sizes agree exactly.
    static_assert(sizeof(qib_event_long_info_t) == 18 * 4);
    static_assert(sizeof(qib_event_legacy_long_info_t) == 17 * 4);
    for (int i = 0; i < n; ++i) {
        std::uint32_t w18[18], w17[17];
        std::memcpy(w18, &full[i], sizeof w18);
        std::memcpy(w17, &legacy[i], sizeof w17);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(w17[k], w18[k]) << i << " word " << k;
        EXPECT_EQ(static_cast<std::int32_t>(w17[3]), full[i].time.tv_sec);
        // Word 4 of the long record, the microseconds, is skipped: legacy word 4 matches long word
        // 5, and so on up to legacy word 16 and long word 17.
        for (int k = 4; k < 17; ++k) EXPECT_EQ(w17[k], w18[k + 1]) << i << " word " << k;
    }
    EXPECT_EQ(h->level, 0);
}

INSTANTIATE_TEST_SUITE_P(Schema80, EntryEvents, ::testing::Values(level{DB_SCHEMA_80, 8}),
                         level_name);

// The levels lie on both sides of the limits tested above: 8 and 7 around access lists, 5 and 4
// around large files.
INSTANTIATE_TEST_SUITE_P(Levels, Entry,
                         ::testing::Values(level{DB_SCHEMA_80, 8}, level{DB_SCHEMA_80, 7},
                                           level{DB_SCHEMA_80, 5}, level{DB_SCHEMA_80, 4}),
                         level_name);

// Sync modes from a registry attribute string.
TEST(EntrySyncMode, FromTheAttributeString) {
    // Items are separated by commas. The item replicated with any of the values tried gives 2, the
    // bare word gives 1, and its absence gives 0. The name must match as a whole, so replicatedx=1
    // counts as absent.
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
        // The function takes a writable string, so each case is handed over as a copy and not as
        // the literal.
        std::string copy = c.attrs;
        // Starts outside the valid modes, so that an expected 0 must really have been written.
        int mode = -1;
        EXPECT_EQ(qib_ob_get_sync_mode_from_string(copy.data(), &mode), TBS_STATUS_OK) << c.attrs;
        EXPECT_EQ(mode, c.mode) << c.attrs;
    }
}

}  // namespace

BROKER_ENV_MAIN()
