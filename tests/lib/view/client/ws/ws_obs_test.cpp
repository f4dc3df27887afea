// The default load observer's printed lines, against text written by hand:
// progress lines and dots, the newline before a full line after dots, the
// per-scope and per-session counts with kilobytes rounded to nearest, the
// unload phase's lines, the removed-rules question and the squelch switch.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ks/imsg.h"
#include "ks/testing.h"
#include "ks/trace.h"
#include "tbs/status.h"
#include "tbs/uuid.h"
#include "view/ws_obs.h"

namespace {

// The two streams are kept apart, so a test cannot see how their lines would be interleaved.
struct output_t {
    std::string out, err;
};

// Standard output and standard error of the body.
template <class F>
output_t run(F body) {
    // Sends out what was printed before the captures start, so that it is not counted as the
    // body's output.
    std::fflush(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    body();
    // Text still in stdio's buffers has to reach the captured streams before they are read, or the
    // end of the output would be lost.
    std::fflush(nullptr);
    output_t o;
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
}

// A plain file. Flags, status and names stay zero, so a test sets only what its case is about.
view_ws_wso_upd_info_t file_rec(std::int64_t size, std::int32_t state, std::int32_t action) {
    view_ws_wso_upd_info_t u{};
    u.fstat.kind = 1;
    u.fstat.size = size;
    u.name_state = state;
    u.action = action;
    return u;
}

view_frz_load_scope_info_t scope(const char* name) {
    view_frz_load_scope_info_t s{};
    std::snprintf(s.name, sizeof s.name, "%s", name);
    return s;
}

// The observer is built afresh for each test inside the fixture's own buffer, and the tests call
// its slots directly with the address of its ctx, as a caller of the interface would.
class WsObs : public ::testing::Test {
protected:
    void SetUp() override {
        imsg_set_app_name("wsobs");
        // At level 0 an up-to-date object is only a dot; the tests that want full lines raise the
        // level themselves.
        imsg_set_trace_verbosity(0);
        obs = ws_init_default_observer(buf);
        ctx = &obs->ctx;
    }
    void TearDown() override {
        // The trace settings outlast the fixture, so a test that changed them must not pass them
        // on to the next.
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys(nullptr);
    }
    // One object through slots 3 (when it has an action) and 6.
    void object(const char* pname, const view_ws_wso_upd_info_t& u) {
        int a = 0;
        // An object with nothing to do is not announced beforehand and goes straight to the end
        // slot.
        if (u.action != WS_UPD_NONE) {
            ASSERT_EQ(obs->load_obj_adding_wso(ctx, pname, &u, &a, nullptr, nullptr), 0);
        }
        ASSERT_EQ(obs->load_obj_end(ctx, pname, &u, &a), 0);
        // An answer of 0 means go on.
        EXPECT_EQ(a, 0);
    }
    // The observer lives in these bytes, so they are aligned for any type and must last as long as
    // obs is used.
    alignas(std::max_align_t) unsigned char buf[WS_DFLT_LOAD_OBSVR_SIZE];
    ws_load_observer* obs = nullptr;
    void** ctx = nullptr;
};

TEST_F(WsObs, TheRecordIsSelfContainedAndItsUnusedSlotsAreNull) {
    // ctx points back at the buffer, so the slots and the counters they work on share one block
    // and nothing else has to be allocated or freed by the test.
    EXPECT_EQ(obs->ctx, static_cast<void*>(buf));
    // A caller has to test a slot before calling it, since these four are null.
    EXPECT_EQ(obs->end_unvisited_wsos, nullptr);
    EXPECT_EQ(obs->load_obj_end_ext, nullptr);
    EXPECT_EQ(obs->rename_begin, nullptr);
    EXPECT_EQ(obs->rename_end, nullptr);
    EXPECT_NE(obs->load_scope_begin, nullptr);
    EXPECT_NE(obs->qib_end, nullptr);
}

// The summary is printed even when no scope was begun and no object seen.
TEST_F(WsObs, ASessionThatLoadsNothingSumsUpToZero) {
    int a = 0;
    const output_t o = run([&] {
        obs->begin_session(ctx, nullptr, &a);
        obs->end_session(ctx, "", 0, &a);
    });
    EXPECT_EQ(o.out, "Summary:\n  Loaded Objects: 0 (0 skipped)\n  Total size: 0 KB\n");
    EXPECT_EQ(o.err, "");
}

TEST_F(WsObs, KilobytesAreRoundedToNearest) {
    // Half a kilobyte is where the rounding turns: 511 bytes give 0 and 512 give 1, 1535 give 1
    // and 1536 give 2.
    const struct {
        std::uint64_t bytes, kb;
    } cases[] = {{0, 0}, {511, 0}, {512, 1}, {1535, 1}, {1536, 2}, {1u << 30, 1u << 20}};
    for (const auto& c : cases) EXPECT_EQ(ws_bytes_to_kb(c.bytes), c.kb) << c.bytes;
}

TEST_F(WsObs, AScopeOfLoadsAndUpToDateDotsThenTheSummary) {
    int a = 0;
    const view_frz_load_scope_info_t s = scope("/vob/src");
    view_ws_wso_upd_info_t dir{};
    dir.fstat.kind = 2;
    dir.action = WS_UPD_OVERWRITE;
    view_ws_wso_upd_info_t link{};
    link.fstat.kind = 5;
    // The length of "../target", the link's text; it counts towards the bytes copied.
    link.fstat.size = 9;
    link.action = WS_UPD_OVERWRITE;
    std::snprintf(link.pname, sizeof link.pname, "%s", "../target");
    const output_t o = run([&] {
        obs->begin_session(ctx, nullptr, &a);
        obs->load_scope_begin(ctx, &s, &a);
        object("src", dir);
        object("src/a.c", file_rec(1000, WS_NS_NO_WSO, WS_UPD_OVERWRITE));
        // These two print ".." without a newline. The link's full line after them has to end the
        // row of dots first.
        object("src/b.c", file_rec(0, WS_NS_SAME_VERSION, WS_UPD_NONE));
        object("src/c.c", file_rec(0, WS_NS_SAME_VERSION, WS_UPD_NONE));
        object("src/l", link);
        // Only the time is changed, yet the 527 bytes count in the total and the object in the
        // number loaded.
        object("src/d.c", file_rec(527, WS_NS_SAME_VERSION, WS_UPD_SET_MTIME));
        // A checked-out object that needs nothing is a dot too, and it counts as loaded. The seven
        // are src, a.c, b.c, c.c, l, d.c and e.c; the directory calls below add none.
        object("src/e.c", file_rec(0, WS_NS_CHECKEDOUT, WS_UPD_NONE));
        obs->load_dir_ents_begin(ctx, "src/sub", &a, nullptr, nullptr, nullptr);
        obs->load_dir_ents_end(ctx, "src/sub", &a);
        obs->load_scope_end(ctx, &s, 0, &a);
        obs->end_session(ctx, "", 0, &a);
    });
    // 1000 + 9 + 527 bytes: 1536, 2 KB; the directory adds nothing.
    EXPECT_EQ(o.out,
              "Making dir \"src\".\n"
              "Loading \"src/a.c\" (1000 bytes).\n"
              "..\n"
              "Making symbolic link \"src/l\" -> \"../target\".\n"
              "Changing modify-time of \"src/d.c\".\n"
              ".\n"
              "Processing dir \"src/sub\".\n"
              "End dir \"src/sub\".\n"
              "Done loading \"/vob/src\" (Loaded 7 objects, copied 2 KB, skipped 0 unreadable "
              "objects).\n"
              "Summary:\n  Loaded Objects: 7 (0 skipped)\n  Total size: 2 KB\n");
    EXPECT_EQ(o.err, "");
}

TEST_F(WsObs, AtTraceLevelOneUpToDateObjectsGetLinesOfTheirOwn) {
    // The subsystem and the level are set together here, and TearDown puts both back.
    imsg_set_trace_subsys("view/ws");
    imsg_set_trace_verbosity(1);
    int a = 0;
    const view_frz_load_scope_info_t s = scope("/vob/src");
    const output_t o = run([&] {
        obs->load_scope_begin(ctx, &s, &a);
        object("b.c", file_rec(0, WS_NS_SAME_VERSION, WS_UPD_NONE));
        object("e.c", file_rec(0, WS_NS_CHECKEDOUT, WS_UPD_NONE));
        obs->begin_unvisited_wsos(ctx, &a);
    });
    // There were no dots, so no newline comes before the unload phase's line.
    EXPECT_EQ(o.out, "Up to date \"b.c\".\nCheckedout \"e.c\".\nBeginning unload phase.\n");
    // The scope's trace: ">>> " and the time, the program, then the text.
    EXPECT_EQ(o.err.rfind(">>> ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("(wsobs"), std::string::npos) << o.err;
    // The trace line carries a time in the middle, so only its start, the program name and its end
    // are compared.
    const std::string tail = "Loading \"/vob/src\".\n";
    ASSERT_GE(o.err.size(), tail.size());
    EXPECT_EQ(o.err.substr(o.err.size() - tail.size()), tail) << o.err;
}

TEST_F(WsObs, KeptObjectsAreNamedByStateAndHijackedOnesByTheirBase) {
    view_ws_wso_upd_info_t known = file_rec(0, WS_NS_MODIFIED, WS_UPD_NONE);
    ASSERT_EQ(tbs_str_to_uuid("4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f", &known.old_version), 0);
    // Both flags together make the base count as forgotten, although the record still holds its
    // id. With one of them, as in the next record, the base is still printed.
    view_ws_wso_upd_info_t forgotten = known;
    forgotten.flags = WS_WSO_NOCHECKOUT_MOD_WSO | WS_WSO_PREV_NOCHECKOUT_MOD_WSO;
    view_ws_wso_upd_info_t one_flag = known;
    one_flag.flags = WS_WSO_NOCHECKOUT_MOD_WSO;
    // A hijacked directory prints nothing, so "dir" is missing from the expected text.
    view_ws_wso_upd_info_t hijacked_dir = known;
    hijacked_dir.fstat.kind = 2;
    // A rename prints two lines: the load as usual, then the name under which the original is
    // kept.
    view_ws_wso_upd_info_t renamed = file_rec(3, WS_NS_VER_MODIFIED, WS_UPD_RENAME);
    std::snprintf(renamed.new_name, sizeof renamed.new_name, "%s", "r.c.keep");
    const output_t o = run([&] {
        object("p.c", file_rec(0, WS_NS_PRIVATE, WS_UPD_NONE));
        object("m.c", known);
        object("f.c", forgotten);
        object("o.c", one_flag);
        object("dir", hijacked_dir);
        object("x.o", file_rec(0, WS_NS_DISALLOWED_OBJ, WS_UPD_NONE));
        object("u.c", file_rec(0, WS_NS_OLD_VERSION, WS_UPD_NONE));
        object("r.c", renamed);
    });
    // Without a replica the base is the oid's text.
    EXPECT_EQ(o.out,
              "Keeping hijacked object \"p.c\" - base no longer known.\n"
              "Keeping hijacked object \"m.c\" - base "
              "\"4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f\".\n"
              "Keeping hijacked object \"f.c\" - base no longer known.\n"
              "Keeping hijacked object \"o.c\" - base "
              "\"4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f\".\n"
              "Skipping object with disallowed type \"x.o\".\n"
              "Keeping \"u.c\".\n"
              "Loading \"r.c\" (3 bytes).\n"
              "(renaming original hijacked object to \"r.c.keep\").\n");
}

// Warnings go to standard error and the summary to standard output, so the two texts are checked
// apart.
TEST_F(WsObs, UnreadableScopesAndObjectsAreCountedAndWarnedOf) {
    int a = 0;
    const view_frz_load_scope_info_t s = scope("/vob/secret");
    // The failed object gets no line of its own and does not raise the count of loaded objects.
    view_ws_wso_upd_info_t failed = file_rec(0, WS_NS_NO_WSO, WS_UPD_NONE);
    failed.load_status = TBS_ST_EACCES;
    const output_t o = run([&] {
        obs->begin_session(ctx, nullptr, &a);
        obs->load_scope_begin(ctx, &s, &a);
        object("secret/a", failed);  // no repository to ask: not counted
        // The third argument is 1 here, and the scope gets a warning where the "Done loading" line
        // would be. It is also the 1 in the total printed when the session ends.
        obs->load_scope_end(ctx, &s, 1, &a);
        obs->end_session(ctx, "", 0, &a);
    });
    EXPECT_EQ(o.out, "Summary:\n  Loaded Objects: 0 (0 skipped)\n  Total size: 0 KB\n");
    EXPECT_EQ(o.err,
              std::string("wsobs: Warning: Unable to load \"/vob/secret\": ") +
                  tbs_strerror(TBS_ST_EACCES) +
                  ".\n"
                  "wsobs: Warning: Total 1 unreadable scopes and 0 unreadable elements were not "
                  "loaded due to insufficient permissions; please contact your Corvandel "
                  "administrator and request access if these elements are required in your "
                  "workspace.\n");
}

TEST_F(WsObs, UnvisitedObjectsByTheirState) {
    int a = 0;
    const auto u = [](int state, int action, const char* renamed, int ckout, int kind) {
        ws_unvisited_wso_t w{};
        // The fields are plain char pointers, so the literals need a cast; the observer must only
        // read them.
        w.dir = const_cast<char*>("src");
        w.leaf = const_cast<char*>("a.c");
        w.eval_state = state;
        w.remove_action = action;
        std::snprintf(w.renamed, sizeof w.renamed, "%s", renamed);
        w.checkedout = ckout;
        // A kind of 0 stands for an object whose file status is not known.
        w.has_fstat = kind != 0 ? 1 : 0;
        w.fstat.kind = static_cast<std::uint32_t>(kind);
        return w;
    };
    // The first three differ in what was saved: checked out is named as such, a directory comes
    // next, and a file that is neither is called hijacked. The third has a new name without
    // directories, which is printed whole.
    const ws_unvisited_wso_t cases[] = {
        u(WS_UNVISITED_OOS, WS_REMOVE_RENAME, "/ws/src/a.c.unloaded", 1, 1),
        u(WS_UNVISITED_OOS, WS_REMOVE_RENAME, "/ws/src/a.c.unloaded", 0, 2),
        u(WS_UNVISITED_OOS, WS_REMOVE_RENAME, "a.c.unloaded.1", 0, 1),
        u(WS_UNVISITED_OOS, WS_REMOVE_REMOVE, "", 0, 1),
        u(WS_UNVISITED_OOS, WS_REMOVE_NONE, "", 0, 0),
        u(WS_UNVISITED_UNKNOWN, 0, "", 0, 0),
        u(WS_UNVISITED_IGNORE, 0, "", 0, 0),
        u(7, 0, "", 0, 0),
    };
    const view_ws_wso_upd_info_t same = file_rec(0, WS_NS_SAME_VERSION, WS_UPD_NONE);
    const output_t o = run([&] {
        // Leaves a dot on the line, so that the first unload line has to start with a newline.
        obs->load_obj_end(ctx, "dot", &same, &a);
        for (const ws_unvisited_wso_t& c : cases) obs->unvisited_wso(ctx, &c, &a);
    });
    EXPECT_EQ(o.out,
              ".\n"
              // The new leaf of the pathname the object was moved aside to.
              "Unloaded \"src/a.c\" (checkedout object saved in \"a.c.unloaded\").\n"
              "Unloaded \"src/a.c\" (directory saved in \"a.c.unloaded\").\n"
              "Unloaded \"src/a.c\" (hijacked object saved in \"a.c.unloaded.1\").\n"
              "Unloaded \"src/a.c\".\n"
              "Unloaded \"src/a.c\" (but not removed).\n"
              "Keeping \"src/a.c\".\n"
              "Ignoring \"src/a.c\".\n"
              "Unrecognized unvisited object state for \"src/a.c\".\n");
}

TEST_F(WsObs, RemovedRulesAreListedAndAnythingButYesStops) {
    char r1[] = "/vob/src", r2[] = "/vob/doc";
    char* rules[] = {r1, r2};
    const struct {
        const char* answer;
        int stop;
    } cases[] = {{"y\n", 0}, {"n\n", 1}, {"", 1}};
    for (const auto& c : cases) {
        // The size takes in the ending null byte, so even the empty answer opens with a size of 1;
        // fmemopen may refuse a size of 0.
        std::FILE* in = ::fmemopen(const_cast<char*>(c.answer), std::strlen(c.answer) + 1, "r");
        ASSERT_NE(in, nullptr);
        imsg_prompt_set_input_for_test(in);
        int a = 0;
        const output_t o = run([&] { EXPECT_EQ(obs->removed_scopes(ctx, rules, 2, &a), 0); });
        // The prompt has to let go of the stream before it is closed below, or a later question
        // would read from a closed file.
        imsg_prompt_set_input_for_test(nullptr);
        std::fclose(in);
        // Input without an answer stops the run just as "n" does.
        EXPECT_EQ(a, c.stop) << c.answer;
        EXPECT_EQ(o.err.rfind("wsobs: Warning: 2 objects were eliminated from the new config "
                              "spec's load rules:\n    \"/vob/src\"\n    \"/vob/doc\"\n",
                              0),
                  0u)
            << o.err;
        EXPECT_NE(o.err.find("Continue, and unload these objects?"), std::string::npos) << o.err;
    }
    // Starts at 5 to show that the slot writes 0 itself. With a count of 0 it neither asks nor
    // prints, though the array is passed.
    int a = 5;
    const output_t none = run([&] { obs->removed_scopes(ctx, rules, 0, &a); });
    EXPECT_EQ(a, 0);
    EXPECT_EQ(none.out + none.err, "");
}

TEST_F(WsObs, AutomaticSessionsAndRepositoriesPrintTheirIdentities) {
    imsg_set_trace_subsys("view/ws");
    imsg_set_trace_verbosity(1);
    int a = 0;
    // Two different ids, so that swapping replica and family would show in the output.
    tbs_uuid_t rep{}, fam{};
    ASSERT_EQ(tbs_str_to_uuid("11112222.33334444.5555.66:66:77:77:88:88", &rep), 0);
    ASSERT_EQ(tbs_str_to_uuid("4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f", &fam), 0);
    const output_t o = run([&] {
        // The number 17 has to come out as the generation number in the first line.
        obs->begin_session_auto(ctx, nullptr, 17, &a);
        obs->qib_begin(ctx, &rep, &fam, &a);
        obs->qib_end(ctx, &a);
    });
    EXPECT_EQ(o.out,
              "Load session operation generation number 17\n"
              "QIB replica UUID 11112222.33334444.5555.66:66:77:77:88:88\n"
              "QIB family OID 4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f\n"
              "End QIB.\n");
}

TEST_F(WsObs, TwoSessionsKeepCountersOfTheirOwn) {
    // A second buffer makes a second observer, independent of the fixture's.
    alignas(std::max_align_t) unsigned char other[WS_DFLT_LOAD_OBSVR_SIZE];
    ws_load_observer* second = ws_init_default_observer(other);
    int a = 0;
    const output_t o = run([&] {
        obs->begin_session(ctx, nullptr, &a);
        second->begin_session(&second->ctx, nullptr, &a);
        // Goes to the first observer only. Its 2048 bytes would be 2 KB in the second one's
        // summary if the counters were shared.
        object("a", file_rec(2048, WS_NS_NO_WSO, WS_UPD_OVERWRITE));
        second->end_session(&second->ctx, "", 0, &a);
    });
    EXPECT_EQ(o.out,
              "Loading \"a\" (2048 bytes).\n"
              "Summary:\n  Loaded Objects: 0 (0 skipped)\n  Total size: 0 KB\n");
}

// The switch is read from the environment once and then remembered, which the test shows by
// changing the variable after the first reading.
TEST(WsObsSquelch, OnlyExactlyTrueSilencesTheObservers) {
    const struct {
        const char* value;
        int on;
    } cases[] = {{"TRUE", 1}, {"true", 0}, {"1", 0}, {"", 0}, {nullptr, 0}};
    for (const auto& c : cases) {
        if (c.value != nullptr)
            ::setenv("TOVIN_WS_SQUELCH_OBSERVER", c.value, 1);
        else
            ::unsetenv("TOVIN_WS_SQUELCH_OBSERVER");
        // Forgets the remembered value, so it has to come after the variable is set and before the
        // first question.
        ws_reset_observer_squelch_for_test();
        EXPECT_EQ(ws_observer_squelched(), c.on) << (c.value != nullptr ? c.value : "unset");
        // Read once: a later change of the environment is not seen.
        ::setenv("TOVIN_WS_SQUELCH_OBSERVER", c.on != 0 ? "no" : "TRUE", 1);
        // The variable now says the opposite of the case's value, and the answer must not change.
        EXPECT_EQ(ws_observer_squelched(), c.on);
    }
    ::unsetenv("TOVIN_WS_SQUELCH_OBSERVER");
    // The variable is gone and the remembered value with it, so later tests in this program start
    // with a fresh reading.
    ws_reset_observer_squelch_for_test();
}

}  // namespace
