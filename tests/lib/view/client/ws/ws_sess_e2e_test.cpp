// Load sessions against the stand-in view server on the view of a real qib,
// all started by the stand-in broker in the test's own network: a session
// keeps the view updating until it ends and writes its update log; a session
// left open refuses the next one, naming when and by whom it began, until a
// forced session or a termination clears it; an observer's "stop" at the
// beginning leaves the view not updating.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "broker_env.h"
#include "lorvex_qib_fixture.h"
#include "lorvex_view_util.h"
#include "ks/date_token.h"
#include "ks/imsg.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "server_env.h"
#include "tbs/status.h"
#include "view/view_handle.h"
#include "view/view_ns_ops.h"
#include "view/ws_sess.h"
#include "ws_test_util.h"

BROKER_ENV_MAIN()

namespace {

// An observer that records the session notices and may answer "stop".
struct recorder {
    ws_load_observer obs{};
    std::vector<std::string> calls;
    int stop_at_begin = 0;
};

recorder* rec_of(void** ctx) {
    return static_cast<recorder*>(*ctx);
}

void install(recorder* r) {
    r->obs.ctx = r;
    r->obs.begin_session = [](void** ctx, const view_bhandle_t*, int* answer) {
        rec_of(ctx)->calls.push_back("begin");
        *answer = rec_of(ctx)->stop_at_begin;
        return TBS_STATUS_OK;
    };
    r->obs.end_session = [](void** ctx, const char* log, int, int*) {
        rec_of(ctx)->calls.push_back(std::string("end ") + log);
        return TBS_STATUS_OK;
    };
}

class WsSess : public lorvex_test::example_view_suite<WsSess> {
protected:
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        ASSERT_TRUE(laid_out()) << why_not();
        imsg_set_app_name("wssess");
        ::unlink((stg_ + "/lorvex_state").c_str());
        ASSERT_NO_FATAL_FAILURE(lorvex_test::open_view(stg_, &vh_));
        root_ = s_.dir + "/ws";
        ASSERT_EQ(ws_create(root_.c_str(), vh_, 0, 0, &h_), 0);
        install(&rec_);
        ws_set_load_observer(h_, &rec_.obs);
    }
    void TearDown() override {
        ws_free_handle(&h_);
        lorvex_test::close_view(HasFailure(), *q_, broker_, &vh_);
    }

    std::int32_t freeze_state() {
        view_frz_state_t st = -1;
        EXPECT_EQ(view_frz_get_freeze_state(vh_, &st), 0);
        return st;
    }

    // What an earlier process that crashed mid-update leaves behind.
    void leave_session_open() {
        bool_t was_open = FALSE;
        ASSERT_EQ(view_ws_begin_load_session(vh_, 0, "bob@elsewhere", "777", 0, &was_open, nullptr),
                  0);
        ASSERT_EQ(freeze_state(), WS_FRZ_UPDATING);
    }

    static std::string me() {
        char host[256] = "";
        ::gethostname(host, sizeof host - 1);
        return host;
    }

    ws_test::scratch s_;
    view_handle vh_ = nullptr;
    ws_handle h_ = nullptr;
    std::string root_;
    recorder rec_;
};

TEST_F(WsSess, SessionKeepsTheViewUpdatingAndWritesItsLog) {
    const std::string log = s_.dir + "/update.updt";
    ASSERT_EQ(ws_set_load_logfile(h_, log.c_str()), 0);
    alignas(std::max_align_t) unsigned char buf[WS_DFLT_LOAD_OBSVR_SIZE];
    ws_session s = nullptr;
    ASSERT_EQ(ws_begin_load_session(h_, 1, 0, buf, &s), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->h, h_);  // a copy of its own
    EXPECT_EQ(freeze_state(), WS_FRZ_UPDATING);
    // Changing the load rules is refused while it lasts.
    int ok = 1;
    ASSERT_EQ(view_frz_ok_to_set_spec(vh_, &ok), 0);
    EXPECT_EQ(ok, 0);
    ASSERT_EQ(ws_end_load_session(&s), 0);
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(freeze_state(), WS_FRZ_UPDATING);
    // The log stands in front, and passes no begin-session notice on.
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"end " + log}));

    const std::string text = ws_test::read_file(log);
    EXPECT_NE(text.find("SnapshotView:            " + root_ + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("@" + me() + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ProcessID:               " + std::to_string(::getpid()) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("CancelledByUser:         FALSE\n"), std::string::npos) << text;
    ws_session none = nullptr;
    EXPECT_EQ(ws_end_load_session(&none), 0);
}

TEST_F(WsSess, InterruptedUpdateIsRefusedUntilForcedOrTerminated) {
    ASSERT_NO_FATAL_FAILURE(leave_session_open());
    ws_session s = nullptr;
    ::testing::internal::CaptureStderr();
    const tbs_status_t st = ws_begin_load_session(h_, 0, 0, nullptr, &s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, TBS_ST_ERROR);
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(err.find("A snapshot view update is in progress (since "), std::string::npos) << err;
    // The time, user and process of the open session, in their forms (the
    // first caller's own are pinned by the test of a refusal's details).
    EXPECT_TRUE(std::regex_search(
        err,
        std::regex(
            "in progress \\(since [0-9/]+ [0-9:]+ by [^ ]+@[^ ]+ \\(process [0-9]+\\)\\)\\.\n")))
        << err;
    EXPECT_NE(err.find("Unable to begin snapshot view update session."), std::string::npos) << err;
    EXPECT_TRUE(rec_.calls.empty());  // no observer hears of a session that never began
    EXPECT_EQ(freeze_state(), WS_FRZ_UPDATING);

    // Forced, the session begins over the stale one and ends it.
    ws_set_load_preferences(h_, WS_PREF_SESS_FORCE_LOAD, 1);
    ASSERT_EQ(ws_begin_load_session(h_, 0, 0, nullptr, &s), 0);
    ASSERT_EQ(ws_end_load_session(&s), 0);
    EXPECT_NE(freeze_state(), WS_FRZ_UPDATING);
    ws_set_load_preferences(h_, WS_PREF_SESS_FORCE_LOAD, 0);

    // Terminated: the handle's preferences, log and observer are its own again.
    ASSERT_NO_FATAL_FAILURE(leave_session_open());
    const std::string log = s_.dir + "/kept.updt";
    ASSERT_EQ(ws_set_load_logfile(h_, log.c_str()), 0);
    rec_.calls.clear();
    ASSERT_EQ(ws_terminate_load_session(h_), 0);
    EXPECT_NE(freeze_state(), WS_FRZ_UPDATING);
    EXPECT_EQ(ws_get_load_preferences(h_) & WS_PREF_SESS_FORCE_LOAD, 0u);
    EXPECT_STREQ(h_->log_pname, log.c_str());
    EXPECT_EQ(h_->load_observer, &rec_.obs);
    EXPECT_TRUE(rec_.calls.empty());
    EXPECT_NE(::access(log.c_str(), F_OK), 0);  // no log was written
}

TEST_F(WsSess, StopAtBeginLeavesTheViewNotUpdating) {
    rec_.stop_at_begin = 1;
    ws_session s = nullptr;
    EXPECT_EQ(ws_begin_load_session(h_, 0, 0, nullptr, &s), TBS_ST_ERROR);
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(freeze_state(), WS_FRZ_UPDATING);
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"begin", "end "}));
    // The view takes the next session.
    rec_.stop_at_begin = 0;
    ASSERT_EQ(ws_begin_load_session(h_, 0, 0, nullptr, &s), 0);
    ASSERT_EQ(ws_end_load_session(&s), 0);
}

TEST_F(WsSess, AnUnopenableLogFailsTheBeginAndLeavesNoSession) {
    ASSERT_EQ(ws_set_load_logfile(h_, (s_.dir + "/no/such/dir.updt").c_str()), 0);
    ws_session s = nullptr;
    ::testing::internal::CaptureStderr();
    const tbs_status_t st = ws_begin_load_session(h_, 0, 0, nullptr, &s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, TBS_ST_ERROR);
    EXPECT_NE(err.find("Unable to open file"), std::string::npos) << err;
    EXPECT_NE(freeze_state(), WS_FRZ_UPDATING);
}

TEST_F(WsSess, LoadRulesChangeOnlyWithNoSessionOpen) {
    EXPECT_EQ(ws_ok_to_set_spec(h_), 0);
    ASSERT_NO_FATAL_FAILURE(leave_session_open());
    ::testing::internal::CaptureStderr();
    const tbs_status_t st = ws_ok_to_set_spec(h_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, TBS_ST_ERROR);
    EXPECT_NE(err.find("A snapshot view update is in progress"), std::string::npos) << err;
    EXPECT_NE(err.find("Unable to set config spec.\n"), std::string::npos) << err;
    EXPECT_EQ(freeze_state(), WS_FRZ_UPDATING);
    // Forced, the stale session is terminated first.
    ws_set_load_preferences(h_, WS_PREF_SESS_FORCE_LOAD, 1);
    EXPECT_EQ(ws_ok_to_set_spec(h_), 0);
    EXPECT_NE(freeze_state(), WS_FRZ_UPDATING);
}

TEST_F(WsSess, LoadRulesComeWithoutTheirTrailingSlash) {
    ASSERT_NO_FATAL_FAILURE(
        lorvex_test::set_spec(stg_, "load /src/ /doc \"/a b/\"\ndefault latest /main\n"));
    char** scopes = nullptr;
    int n = -1;
    ASSERT_EQ(ws_get_scopes(h_, &scopes, &n), 0);
    EXPECT_EQ(std::vector<std::string>(scopes, scopes + n),
              (std::vector<std::string>{"/src", "/doc", "/a b"}));
    ws_free_scopes(h_, scopes, n);
    ASSERT_NO_FATAL_FAILURE(lorvex_test::set_spec(stg_, "default latest /main\n"));
}

// The pathnames' own faults; a name the view cannot give is not loaded.
TEST_F(WsSess, PathnamesAreCheckedBeforeLoading) {
    struct check_case {
        std::string rule, pname;
        const char* message;
    };
    const std::vector<check_case> cases = {
        {"/src", "src",
         "Pathname \"src\" is not a full QIB pathname: it does not begin with a \"/\"."},
        {"/src", "/", "Pathname \"/\" is not a full QIB pathname"},
        {"/", "/no such name", "Unable to access \"/no such name\": "},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.rule + " " + c.pname);
        std::string r = c.rule, p = c.pname;
        char* rules[] = {r.data()};
        char* list[] = {p.data()};
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ws_check_scope_pnames(h_, rules, 1, list, 1), TBS_ST_ERROR);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.find("load rule problems"), std::string::npos) << err;
    }
    // The rules checked as such: a bad one counts as a load-rule problem.
    std::string bad = "relative", gone = "/no such name";
    char* own[] = {bad.data(), gone.data()};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ws_check_scope_pnames(h_, own, 2, own, 2), TBS_ST_ERROR);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("2 config spec load rule problems encountered.\n"), std::string::npos)
        << err;
    EXPECT_EQ(ws_check_scope_pnames(h_, own, 0, own, 0), 0);
}

// The refusal names the session left open, not the caller refused: its start
// time, user and process stay until a forced session takes it over.
TEST_F(WsSess, RefusalNamesTheOpenSessionsTimeUserAndProcess) {
    ASSERT_NO_FATAL_FAILURE(leave_session_open());
    // A start time no refused caller could give: the view server's state,
    // which it reads again on every call, dated back.
    const std::string state_file = stg_ + "/lorvex_state";
    const std::string state = ws_test::read_file(state_file);
    const std::regex updates("(^|\\n)updates [0-9]+ [0-9]+ ([0-9]+) ");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(state, m, updates)) << state;
    const time_t began = 1000000000;
    ws_test::write_file(state_file, state.substr(0, m.position(2)) + std::to_string(began) +
                                        state.substr(m.position(2) + m.length(2)));
    const std::string expected = std::string("A snapshot view update is in progress (since ") +
                                 date_fmt_short_date_time(began) +
                                 " by bob@elsewhere (process 777)).\n";
    // Refused twice: the first refusal leaves the open session as it was.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ws_session s = nullptr;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ws_begin_load_session(h_, 0, 0, nullptr, &s), TBS_ST_ERROR);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(s, nullptr);
        EXPECT_NE(err.find(expected), std::string::npos) << err;
    }
    // Forced, the session is this process's.
    ws_set_load_preferences(h_, WS_PREF_SESS_FORCE_LOAD, 1);
    ws_session s = nullptr;
    const time_t before = std::time(nullptr);
    ASSERT_EQ(ws_begin_load_session(h_, 0, 0, nullptr, &s), 0);
    view_frz_reload_info_t info{};
    ASSERT_EQ(view_frz_get_reload_info(vh_, &info), 0);
    EXPECT_GE(static_cast<time_t>(info.time1), before);
    EXPECT_LE(static_cast<time_t>(info.time1), std::time(nullptr));
    ASSERT_NE(info.name1, nullptr);
    ASSERT_NE(info.name2, nullptr);
    EXPECT_TRUE(std::string(info.name1).ends_with("@" + me())) << info.name1;
    EXPECT_EQ(std::string(info.name2), std::to_string(::getpid()));
    view_frz_free_reload_info(vh_, &info);
    ASSERT_EQ(ws_end_load_session(&s), 0);
    EXPECT_NE(freeze_state(), WS_FRZ_UPDATING);
}

// Adding load rules keeps those there and drops what they cover; replacing
// makes the pathnames the rules; a bad rule or an open session changes none.
TEST_F(WsSess, LoadRulesAreAddedAndReplaced) {
    ASSERT_NO_FATAL_FAILURE(lorvex_test::set_spec(stg_, "default latest /main\nload /src\n"));
    auto rules = [this] {
        char** scopes = nullptr;
        int n = -1;
        EXPECT_EQ(ws_get_scopes(h_, &scopes, &n), 0);
        std::vector<std::string> v(scopes, scopes + n);
        ws_free_scopes(h_, scopes, n);
        return v;
    };
    auto change = [this](bool replace, std::vector<std::string> pnames, int skip_check,
                         std::string* err) {
        std::vector<char*> p;
        for (auto& s : pnames) p.push_back(s.data());
        ::testing::internal::CaptureStderr();
        const tbs_status_t st =
            replace ? ws_replace_scopes(h_, p.data(), static_cast<int>(p.size()), skip_check)
                    : ws_add_scopes(h_, p.data(), static_cast<int>(p.size()), skip_check);
        *err = ::testing::internal::GetCapturedStderr();
        return st;
    };
    std::string err;
    EXPECT_EQ(change(false, {"/src/lib", "/doc", "/src"}, 1, &err), 0) << err;
    EXPECT_NE(err.find("Warning: Skipped adding a load rule for \"/src/lib\": it is covered by "
                       "the existing load rule for \"/src\".\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("load rule for \"/src\": it is covered"), std::string::npos) << err;
    EXPECT_EQ(err.find("\"/doc\""), std::string::npos) << err;
    EXPECT_EQ(rules(), (std::vector<std::string>{"/src", "/doc"}));

    // Checked as rules: a relative or missing pathname and nothing is added.
    EXPECT_EQ(change(false, {"/no such rule", "relative"}, 0, &err), TBS_ST_ERROR);
    EXPECT_NE(err.find("Unable to access \"/no such rule\": "), std::string::npos) << err;
    EXPECT_NE(err.find("Pathname \"relative\" is not a full QIB pathname"), std::string::npos)
        << err;
    EXPECT_NE(err.find("2 config spec load rule problems encountered.\n"), std::string::npos)
        << err;
    EXPECT_EQ(change(true, {"relative"}, 0, &err), TBS_ST_ERROR);
    EXPECT_EQ(rules(), (std::vector<std::string>{"/src", "/doc"}));

    EXPECT_EQ(change(true, {"/doc/x", "/a b"}, 1, &err), 0) << err;
    EXPECT_EQ(rules(), (std::vector<std::string>{"/doc/x", "/a b"}));

    // Not while a session another run left open lasts.
    ASSERT_NO_FATAL_FAILURE(leave_session_open());
    EXPECT_EQ(change(false, {"/new"}, 1, &err), TBS_ST_ERROR);
    EXPECT_NE(err.find("Unable to set config spec.\n"), std::string::npos) << err;
    EXPECT_EQ(change(true, {"/new"}, 1, &err), TBS_ST_ERROR);
    ASSERT_EQ(ws_terminate_load_session(h_), 0);
    EXPECT_EQ(rules(), (std::vector<std::string>{"/doc/x", "/a b"}));
    ASSERT_NO_FATAL_FAILURE(lorvex_test::set_spec(stg_, "default latest /main\n"));
}

// The rules below the pathnames that the view cannot show; none when the
// pathnames cover no rule; a lookup failing otherwise is the answer.
TEST_F(WsSess, InvisibleChildScopesAreTheHiddenRulesBelow) {
    ASSERT_NO_FATAL_FAILURE(lorvex_test::set_spec(
        stg_, "default latest /main\nload /small \"/small/no such\" /small/gone/x /gone/y\n"));
    auto invisible = [this](std::vector<std::string> pnames, tbs_status_t want) {
        std::vector<char*> p;
        for (auto& s : pnames) p.push_back(s.data());
        char** out = reinterpret_cast<char**>(1);
        int n = -1;
        EXPECT_EQ(ws_get_invisible_child_scopes(h_, p.data(), static_cast<int>(p.size()), &out,
                                                &n),
                  want);
        std::vector<std::string> v(out, out + n);
        if (n == 0) {
            EXPECT_EQ(out, nullptr);
        }
        ws_free_expand_scopes(out, n);
        return v;
    };
    EXPECT_EQ(invisible({"/small"}, 0),
              (std::vector<std::string>{"/small/no such", "/small/gone/x"}));
    EXPECT_EQ(invisible({"/small/gone", "/small/no such"}, 0),
              (std::vector<std::string>{"/small/gone/x", "/small/no such"}));
    EXPECT_EQ(invisible({"/small/no such/deeper"}, 0), std::vector<std::string>{});
    EXPECT_EQ(invisible({"/elsewhere"}, 0), std::vector<std::string>{});
    // No such qib: not a hidden rule but a failed lookup.
    EXPECT_EQ(invisible({"/gone", "/small"}, TBS_ST_NOT_FOUND), std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(lorvex_test::set_spec(stg_, "default latest /main\n"));
}

// A repository serves a text-mode view only when it counts lines in PC
// mode; the example qib does not, so only a remembered pass lets it by.
TEST_F(WsSess, RepositoryTextModeIsCheckedForTheView) {
    qibinfo* qh = nullptr;
    ASSERT_EQ(qib_ob_stg_pname_to_qibh(q_->stg.c_str(), 1, &qh), 0);
    int pc = 1;
    ASSERT_EQ(qib_ob_is_pc_line_count(qh, &pc), 0);
    ASSERT_EQ(pc, 0);
    tbs_uuid_t replica{};
    ASSERT_EQ(qib_ob_get_replica_uuid(qh, &replica), 0);
    const std::string state_file = stg_ + "/lorvex_state";
    auto check = [&](int mode, ws_text_mode_cache* cache, std::string* err) {
        ws_test::write_file(state_file, "text_mode " + std::to_string(mode) + "\n");
        h_->text_mode.known = 0;  // asked again of the view server
        ::testing::internal::CaptureStderr();
        const tbs_status_t st = ws_check_qib_text_mode(h_, qh, "/small/a.c", cache);
        *err = ::testing::internal::GetCapturedStderr();
        return st;
    };
    std::string err;
    ws_text_mode_cache cache{};
    EXPECT_EQ(check(0, &cache, &err), 0) << err;
    EXPECT_EQ(err, "");
    for (int mode : {1, 3}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(check(mode, &cache, &err), TBS_ST_ERROR);
        EXPECT_NE(err.find("Unable to load \"/small/a.c\": QIB \"" + q_->stg +
                           "\" is not enabled for "),
                  std::string::npos)
            << err;
        EXPECT_EQ(cache.passed, 0);  // a failure is not remembered
    }
    EXPECT_EQ(check(2, &cache, &err), TBS_ST_ERROR);
    EXPECT_NE(err.find("Unhandled view text mode \""), std::string::npos) << err;

    // A pass remembered for this replica stands; for another it does not.
    cache.replica = replica;
    cache.passed = 1;
    EXPECT_EQ(check(1, &cache, &err), 0) << err;
    cache.replica = tbs_uuid_t{};
    EXPECT_EQ(check(1, &cache, &err), TBS_ST_ERROR);
    EXPECT_EQ(check(1, nullptr, &err), TBS_ST_ERROR);
    ::unlink(state_file.c_str());
    h_->text_mode.known = 0;
}

// A pathname the view shows must lie below a load rule, unless the
// preferences allow pathnames outside them.
TEST_F(WsSess, APathnameOutsideTheLoadRulesIsRefused) {
    struct rule_case {
        std::string rule;
        bool allow;
        tbs_status_t want;
    };
    const std::vector<rule_case> cases = {
        {"/small", false, 0},
        {"/", false, 0},
        {"/elsewhere", false, TBS_ST_ERROR},
        {"/small/below", false, TBS_ST_ERROR},
        {"/elsewhere", true, 0},
    };
    for (const rule_case& c : cases) {
        SCOPED_TRACE(c.rule + (c.allow ? " allowed" : ""));
        ws_set_load_preferences(h_, WS_PREF_WSFILE_ALLOW_NON_LOADED_SCOPES, c.allow ? 1 : 0);
        std::string r = c.rule, p = "/small";
        char* rules[] = {r.data()};
        char* list[] = {p.data()};
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ws_check_scope_pnames(h_, rules, 1, list, 1), c.want);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.want == 0 ? "" : "wssess: Error: No config spec load rule for \"/small\".\n");
    }
    ws_set_load_preferences(h_, WS_PREF_WSFILE_ALLOW_NON_LOADED_SCOPES, 0);
}

// A name missing from a directory of the view is named with that directory.
TEST_F(WsSess, AMissingNameIsReportedWithItsDirectory) {
    std::string r = "/small", p = "/small/no such";
    char* rules[] = {r.data()};
    char* list[] = {p.data()};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ws_check_scope_pnames(h_, rules, 1, list, 1), TBS_ST_ERROR);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(
        err, std::regex("Error: Unable to lookup \"no such\" in \"[^\"]*small[^\"]*\": [^\n]+\\.\n"
                        "wssess: Error: Unable to access \"/small/no such\": ")))
        << err;
}

}  // namespace
