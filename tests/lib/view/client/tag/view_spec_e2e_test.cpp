// Configuration specifications of a view against the stand-in view server:
// a storage this host reaches ("v", broker a) and one reached only through
// the view server ("w", broker b).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../../brenx/client/broker_env.h"
#include "cfs/cfs.h"
#include "tbs/status.h"
#include "tbs/uuid.h"
#include "view/view_handle.h"
#include "view/view_ns_ops.h"
#include "view/view_ops.h"
#include "view/view_spec.h"
#include "view/view_stg.h"
#include "view_stg_env.h"

BROKER_ENV_MAIN()

namespace {

// Ids differ only in the last node byte. Storage "v" is made with n = 1 and "w" with n = 2, and
// the same numbers go to compiled_of when expected bytes are built.
tbs_uuid_t uuid_n(int n) {
    tbs_uuid_t u{};
    u.time_low[0] = 0x5c;
    u.node[5] = static_cast<std::uint8_t>(n);
    return u;
}

std::string stg_of(const char* name) {
    return broker_env::root_dir() + "/views/" + name;
}

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty asks exists() instead.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// lstat does not follow links, so a dangling link counts as existing. A failed lstat, for whatever
// reason, counts as absent.
bool exists(const std::string& path) {
    struct stat sb {};
    return ::lstat(path.c_str(), &sb) == 0;
}

// The path comes back so the call can sit inside another one, as in put(...).c_str(). That
// temporary string lives until the end of the full expression, which is long enough for the call
// it is passed to.
std::string put(const std::string& name, const std::string& text) {
    const std::string path = broker_env::root_dir() + "/" + name;
    broker_env::write_file(path, text);
    return path;
}

// The compiled form of the text as the compiler makes it, for the view.
std::string compiled_of(const std::string& text, int view) {
    // The view's uuid goes into the parse, so expected bytes have to be made with the number of
    // the view under test: 1 for "v", 2 for "w".
    const tbs_uuid_t u = uuid_n(view);
    cfs_spec_h spec = nullptr;
    // A text that does not parse gives an empty string, and so does a failed save below; the
    // caller sees no status.
    if (cfs_parse_text(text.data(), text.size(), "t", &u, &spec, nullptr) != 0) return "";
    const std::string out = broker_env::root_dir() + "/compiled.tmp";
    // The status is kept until after the free, so the parsed form is released whether or not the
    // save worked.
    const tbs_status_t st = cfs_save_compiled(spec, out.c_str());
    cfs_free(&spec);
    return st == 0 ? slurp(out) : "";
}

// The servers run for the whole suite, so callers compare with a count taken just before the step
// they test, not with a fixed number.
int count_proc(const char* view, std::uint32_t proc) {
    return view_env::count_calls(stg_of(view), proc);
}

using view_env::errors_of;

// Step names are compared as text and a null slot matches nothing. There are two slots so that a
// test can fail a change and then also a step of the restore that follows.
const char* fail_step = nullptr;
const char* fail_step2 = nullptr;
tbs_status_t fail_status = 0;
// A nonzero return makes the named step fail with that status; 0 lets the change go on.
tbs_status_t failing_hook(const char* step) {
    for (const char* f : {fail_step, fail_step2})
        if (f != nullptr && std::strcmp(step, f) == 0) return fail_status;
    return 0;
}
// Only the killing hooks read this, and they are installed only in forked children, so a value
// left over from one test cannot kill the test process itself.
const char* kill_step = nullptr;
tbs_status_t killing_hook(const char* step) {
    // SIGKILL cannot be caught, so no destructor or cleanup code runs and the files stay just as
    // they were at this step.
    if (kill_step != nullptr && std::strcmp(step, kill_step) == 0) ::raise(SIGKILL);
    return 0;
}
// Fails fail_step, then dies at kill_step (a step of the restore).
tbs_status_t failing_then_killing_hook(const char* step) {
    killing_hook(step);
    return failing_hook(step);
}

// Every test that wants a change to show goes from this text to NEW_SPEC. The new text ends in a
// load rule, which gives the replace test on "w" something to swap.
const std::string OLD_SPEC = "element * latest /main\ndefault latest /main\n";
const std::string NEW_SPEC = "element *.c label REL_1\ndefault latest /main\nload /proj\n";

// Storages, registry entries and the two view servers are made once for the suite, while handles,
// the hook and the files of "v" are set afresh for each test. The files of "w" are not reset, so a
// test that uses them writes its own start state.
class ViewSpecE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!broker_env::skip_reason().empty()) return;
        view_env::prepare_views();
        // The order matters: entry i is served through brokers[i]. The field n is also the number
        // from which the view's uuid is built.
        const struct {
            const char* name;
            const char* broker;
            const char* addr;
            int n;
        } views[] = {{"v", "a", "127.0.0.1", 1}, {"w", "b", "127.0.0.2", 2}};
        std::string tags, objects;
        for (const auto& v : views) {
            const std::string stg = stg_of(v.name);
            ASSERT_NO_FATAL_FAILURE(view_env::make_storage(stg, uuid_n(v.n), 1));
            // The second view's storage has no path this host can use.
            tags += std::string("-tag=") + v.name + ";-hostname=" + v.addr + ";-global_path=" +
                    (v.n == 2 ? std::string(VIEW_NO_GPATH) : stg) + ";-region=r1;-view_uuid=" +
                    view_env::uuid_text(uuid_n(v.n)) + ";\n";
            // The object line carries the real storage path for both views; only the tag line
            // above hides the path of "w".
            objects += view_env::object_line(uuid_n(v.n), v.addr, stg);
        }
        // Both views are registered with broker a, including "w", whose server runs under broker
        // b. The seeding comes before either server is started.
        broker_env::seed("a", "registry/view_tag", tags);
        broker_env::seed("a", "registry/view_object", objects);
        for (int i = 0; i < 2; ++i) {
            const auto& v = views[i];
            ASSERT_TRUE(view_env::start_lorvex(brokers[i], v.broker, v.addr, stg_of(v.name)));
        }
    }
    static void TearDownTestSuite() {
        // gtest calls this even when the setup returned early, so stop() also runs on brokers that
        // were never started.
        for (broker_env::broker& b : brokers) b.stop();
    }
    // The hook and the fail slots are cleared before the files are written and the handles opened,
    // so nothing a previous test armed can act on this one.
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        view_handle_reset_for_test();
        fail_step = fail_step2 = nullptr;
        view_spec_set_step_hook_for_test(nullptr);
        // The reachable view starts from the old pair.
        const std::string stg = stg_of("v");
        broker_env::write_file(stg + "/config_spec", OLD_SPEC);
        // The compiled file is made from the same text as the source. A later
        // expect_matching_pair(OLD_SPEC) can then hold for a pair that was never touched as well
        // as for one that was restored.
        broker_env::write_file(stg + "/.compiled_spec", compiled_of(OLD_SPEC, 1));
        // A backup left by an earlier test would be taken for an unfinished change, and the next
        // call would restore it over the files just written.
        for (const char* f : {"/config_spec.bak", "/.compiled_spec.bak"})
            ::unlink((stg + f).c_str());
        const tbs_uuid_t u = uuid_n(1);
        ASSERT_EQ(view_get_handle_config(stg.c_str(), "127.0.0.1", stg.c_str(), &u, 1, &h), 0);
        const tbs_uuid_t u2 = uuid_n(2);
        const std::string stg2 = stg_of("w");
        // This handle gets VIEW_NO_GPATH where the first one gets the storage path, so work on it
        // has to go through the server at 127.0.0.2.
        ASSERT_EQ(view_get_handle_config(VIEW_NO_GPATH, "127.0.0.2", stg2.c_str(), &u2, 1, &hw),
                  0);
    }
    // gtest runs this after a failed or skipped SetUp too, when one or both handles may still be
    // null; hence the checks.
    void TearDown() override {
        view_spec_set_step_hook_for_test(nullptr);
        if (h != nullptr) view_free_handle(h);
        if (hw != nullptr) view_free_handle(hw);
        view_handle_reset_for_test();
    }
    static std::string file(const char* name) { return slurp(stg_of("v") + "/" + name); }
    // Looks at "v" only. Tests that change "w" check its backup files themselves.
    static bool no_backups() {
        return !exists(stg_of("v") + "/config_spec.bak") &&
               !exists(stg_of("v") + "/.compiled_spec.bak");
    }
    // A whole pair whose compiled form is its source's.
    static void expect_matching_pair(const std::string& text) {
        // Both checks are non-fatal, so a broken pair shows which half is wrong. The compiled
        // bytes are made with uuid number 1, so this holds for "v" only.
        EXPECT_EQ(file("config_spec"), text);
        EXPECT_EQ(file(".compiled_spec"), compiled_of(text, 1));
    }
    view_handle h = nullptr;
    view_handle hw = nullptr;
    static broker_env::broker brokers[2];
};
broker_env::broker ViewSpecE2e::brokers[2];

TEST_F(ViewSpecE2e, SettingANewSpecificationInstallsBothFilesAndTellsTheServer) {
    // Guards the comparisons that follow: if both texts compiled to the same bytes, or both failed
    // and gave "", a compiled file that was never replaced would go unnoticed.
    ASSERT_NE(compiled_of(OLD_SPEC, 1), compiled_of(NEW_SPEC, 1));
    // By the checks below, a new source adds one call of procedure 30 and an unchanged reload adds
    // one call of 84.
    const int reloads = count_proc("v", 30), ext = count_proc("v", 84);
    // The new source may be a link to it.
    const std::string link = broker_env::root_dir() + "/spec_link";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(put("new_spec", NEW_SPEC).c_str(), link.c_str()), 0);
    ASSERT_EQ(view_set_spec(h, link.c_str()), 0);
    expect_matching_pair(NEW_SPEC);
    EXPECT_TRUE(no_backups());
    EXPECT_EQ(count_proc("v", 30), reloads + 1);
    // Unchanged: the reload without a change; recompiling keeps the source.
    broker_env::write_file(stg_of("v") + "/.compiled_spec", "damaged");
    // The compiled file was overwritten with junk first, so a matching pair afterwards proves that
    // it was rebuilt from the source and not merely left alone.
    ASSERT_EQ(view_set_spec_unchanged(h, nullptr), 0);
    expect_matching_pair(NEW_SPEC);
    EXPECT_TRUE(no_backups());
    EXPECT_EQ(count_proc("v", 84), ext + 1);
    char pname[VIEW_PNAME_SIZE];
    ASSERT_EQ(view_get_spec_pname(h, pname), 0);
    EXPECT_EQ(std::string(pname), stg_of("v") + "/config_spec");
}

TEST_F(ViewSpecE2e, AFailedCompileLeavesBothFilesAndNoBackups) {
    const std::string before = file(".compiled_spec");
    std::string err = errors_of([&] {
        EXPECT_EQ(view_set_spec(h, put("bad_spec", "element * latest main\n").c_str()),
                  CFS_ST_SPEC_ERROR);
    });
    // The message names the source file and the line in it; the bad rule is on the first line,
    // hence ":1:".
    EXPECT_NE(err.find("bad_spec:1:"), std::string::npos) << err;
    EXPECT_EQ(file("config_spec"), OLD_SPEC);
    EXPECT_EQ(file(".compiled_spec"), before);
    EXPECT_TRUE(no_backups());
    // A source that does not exist fails with its own status and names the full path, again with
    // the old pair left in place.
    err = errors_of([&] {
        EXPECT_EQ(view_set_spec(h, (broker_env::root_dir() + "/none").c_str()), TBS_ST_ENOENT);
    });
    EXPECT_NE(err.find("Unable to access \"" + broker_env::root_dir() + "/none\""),
              std::string::npos)
        << err;
    expect_matching_pair(OLD_SPEC);
}

TEST_F(ViewSpecE2e, AFailureAfterTheNewSourceIsInRestoresBoth) {
    view_spec_set_step_hook_for_test(failing_hook);
    // Failing at "remove .compiled_spec.bak" still brings the old pair back. The later step
    // "remove config_spec.bak" is not listed, because by then the change stands, as the kill test
    // below shows. No round rewrites the files, since each must end with the old pair the next one
    // starts from.
    for (const char* s : {"backup config_spec", "backup .compiled_spec", "copy config_spec",
                          "cfs_save_compiled", "remove .compiled_spec.bak"}) {
        fail_step = s;
        fail_status = TBS_ST_ENOSPC;
        EXPECT_EQ(view_set_spec(h, put("new_spec", NEW_SPEC).c_str()), TBS_ST_ENOSPC) << s;
        expect_matching_pair(OLD_SPEC);
        EXPECT_TRUE(no_backups()) << s;
    }
}

TEST_F(ViewSpecE2e, AKilledChangeLeavesAWholeMatchingPairAtEveryStep) {
    int automatic = 0;
    ASSERT_EQ(view_ws_is_automatic_view(h, &automatic), 0);  // asked once, before the fork
    // A change killed at "remove .compiled_spec.bak" is undone by the next call, while one killed
    // at "remove config_spec.bak" is kept, so the commit lies between these two steps.
    const struct {
        const char* step;
        bool done;  // the change had reached its commit
    } steps[] = {{"backup config_spec", false},       {"backup .compiled_spec", false},
                 {"copy config_spec", false},         {"cfs_save_compiled", false},
                 {"remove .compiled_spec.bak", false}, {"remove config_spec.bak", true}};
    const std::string source = put("new_spec", NEW_SPEC);
    for (const auto& s : steps) {
        // The pair is written again in each round, so a step is judged from the old state and not
        // from what the previous round left.
        broker_env::write_file(stg_of("v") + "/config_spec", OLD_SPEC);
        broker_env::write_file(stg_of("v") + "/.compiled_spec", compiled_of(OLD_SPEC, 1));
        const pid_t pid = ::fork();
        if (pid == 0) {
            kill_step = s.step;
            view_spec_set_step_hook_for_test(killing_hook);
            // If the named step is never reached, the child goes on to _exit(0) and the parent's
            // signal check fails. _exit also keeps the copied process from running gtest's own
            // ending.
            view_set_spec(h, source.c_str());
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << s.step;
        // Whatever is there is whole; the next change puts the pair right
        // first (here: recompiling what the source then is).
        ASSERT_EQ(view_set_spec_unchanged(h, nullptr), 0) << s.step;
        expect_matching_pair(s.done ? NEW_SPEC : OLD_SPEC);
        // expect_matching_pair does not know the step, so it is named here. HasFailure covers the
        // whole test so far, so after the first bad round the later ones are named as well.
        if (::testing::Test::HasFailure()) ADD_FAILURE() << "at " << s.step;
        EXPECT_TRUE(no_backups()) << s.step;
    }
}

// The child runs the change with the hook and must die by SIGKILL.
template <class F>
void run_killed(view_spec_step_hook_t hook, F change, const char* what) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The hook is set in the child only; the parent's later calls on the same handle run
        // without one.
        view_spec_set_step_hook_for_test(hook);
        change();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A fatal failure here leaves only this function; the test that called it goes on.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what;
}

TEST_F(ViewSpecE2e, AKilledRestoreIsFinishedByTheNextCall) {
    int automatic = 0;
    ASSERT_EQ(view_ws_is_automatic_view(h, &automatic), 0);  // asked once, before the fork
    const std::string source = put("new_spec", NEW_SPEC);
    for (const char* step : {"restore config_spec", "restore .compiled_spec"}) {
        fail_step = "cfs_save_compiled";
        fail_status = TBS_ST_ENOSPC;
        kill_step = step;
        // The failed save makes the change start its restore, and the hook then kills the child
        // inside that restore, so both the change and its undoing are cut short.
        run_killed(failing_then_killing_hook, [&] { view_set_spec(h, source.c_str()); }, step);
        fail_step = nullptr;
        // The next call finishes the restore, and the one after that finds
        // nothing left to put right.
        kill_step = "restore config_spec";
        // This child must die at "restore config_spec" as well, whichever step ended the first
        // one. That shows the next call enters the restore again, and only the call without a hook
        // below runs to the end.
        run_killed(killing_hook, [&] { view_set_spec_unchanged(h, nullptr); }, step);
        ASSERT_EQ(view_set_spec_unchanged(h, nullptr), 0) << step;
        expect_matching_pair(OLD_SPEC);
        EXPECT_TRUE(no_backups()) << step;
    }
}

// A view that had no specification yet: a change killed half-way leaves
// none again, not half a pair.
TEST_F(ViewSpecE2e, AKilledFirstSpecificationLeavesNoneBehind) {
    int automatic = 0;
    ASSERT_EQ(view_ws_is_automatic_view(h, &automatic), 0);
    const std::string source = put("new_spec", NEW_SPEC);
    for (const char* step : {"copy config_spec", "cfs_save_compiled", "remove .compiled_spec.bak"}) {
        // SetUp has written a pair, so both files are removed in every round to give a view
        // without a specification.
        for (const char* f : {"/config_spec", "/.compiled_spec"}) ::unlink((stg_of("v") + f).c_str());
        kill_step = step;
        run_killed(killing_hook, [&] { view_set_spec(h, source.c_str()); }, step);
        // The unchanged reload needs a source to compile. If the half-installed new source were
        // still there the call would find it, so ENOENT shows that it was cleared away first.
        errors_of([&] { EXPECT_EQ(view_set_spec_unchanged(h, nullptr), TBS_ST_ENOENT) << step; });
        EXPECT_FALSE(exists(stg_of("v") + "/config_spec")) << step;
        EXPECT_FALSE(exists(stg_of("v") + "/.compiled_spec")) << step;
        EXPECT_TRUE(no_backups()) << step;
    }
}

TEST_F(ViewSpecE2e, LoadRulesAreAddedQuotedAfterAFinalNewline) {
    // The text has no final newline; without one being added, the first load rule would run into
    // the "default" line.
    broker_env::write_file(stg_of("v") + "/config_spec", "element * latest /main\ndefault latest /main");
    // A plain name is written as it is, a name with a space or a tab gets double quotes, and a
    // name that already has single or double quotes keeps them and gets no second pair.
    const char* pnames[] = {"/proj/src", "/proj/my tools", "'/q x'", "\"/d\ty\"", "/t\tab"};
    ASSERT_EQ(view_add_scopes(h, 5, pnames), 0);
    const std::string want =
        "element * latest /main\ndefault latest /main\nload /proj/src\nload \"/proj/my tools\"\n"
        "load '/q x'\nload \"/d\ty\"\nload \"/t\tab\"\n";
    expect_matching_pair(want);
    EXPECT_TRUE(no_backups());
    // A pathname whose line does not fit stops the change.
    const std::string longname(1069, 'x');
    // With "load " before it and a newline after it, this name would need a line of 5 + 1069 + 1 =
    // 1075 bytes.
    const char* too_long[] = {longname.c_str()};
    std::string err = errors_of([&] { EXPECT_EQ(view_add_scopes(h, 1, too_long), TBS_ST_ENAMETOOLONG); });
    EXPECT_NE(err.find("INTERNAL ERROR"), std::string::npos) << err;
    expect_matching_pair(want);
    // A pathname quoted here may be 1024 bytes with its quotes, not more.
    const std::string spaced = std::string(1022, 'y').replace(5, 1, " ");
    // Replacing one character keeps the length at 1022, and two quotes make it 1024, which fits.
    // One more character gives 1023 + 2 = 1025, which is refused.
    const std::string over = spaced + "z";
    const char* quoted[] = {over.c_str()};
    err = errors_of([&] { EXPECT_EQ(view_add_scopes(h, 1, quoted), TBS_ST_ENAMETOOLONG); });
    EXPECT_NE(err.find("INTERNAL ERROR"), std::string::npos) << err;
    expect_matching_pair(want);
    const char* fits[] = {spaced.c_str()};
    EXPECT_EQ(view_add_scopes(h, 1, fits), 0);
    expect_matching_pair(want + "load \"" + spaced + "\"\n");
}

// A pathname that would break its load line into more lines (or none at
// all) is refused before anything is written: it would add rules of its
// own to the view's specification.
TEST_F(ViewSpecE2e, LoadPathnamesThatWouldAddOtherRulesAreRefused) {
    // In the last two cases the first pathname is good and the second is not, a carriage return in
    // one and a null in the other. The whole list must therefore be checked before the first line
    // is written.
    const struct {
        const char* names[2];
        int n;
    } cases[] = {{{"\"/proj/a\"\nelement *.h label REL_2", nullptr}, 1},
                 {{"/proj/a", "'/b'\rdefault latest /main"}, 2},
                 {{"/proj/a", nullptr}, 2}};
    ASSERT_STREQ(view_get_path(hw), VIEW_NO_GPATH);
    for (view_handle v : {h, hw}) {
        // SetUp does not write the source of "w", so it gets a known text here before the snapshot
        // is taken.
        if (v == hw) broker_env::write_file(stg_of("w") + "/config_spec", OLD_SPEC);
        const std::string before = slurp(stg_of(v == h ? "v" : "w") + "/config_spec");
        for (const auto& c : cases) {
            const int n = c.n;
            const char* const* names = c.names;
            // Both calls refuse the same input, but each has to name itself in the message.
            for (int replace = 0; replace < 2; ++replace) {
                const std::string err = errors_of([&] {
                    EXPECT_EQ(replace != 0 ? view_replace_scopes(v, n, names)
                                           : view_add_scopes(v, n, names),
                              TBS_ST_EINVAL)
                        << names[0];
                });
                EXPECT_NE(err.find(std::string("Invalid input arguments to \"") +
                                   (replace != 0 ? "view_replace_scopes" : "view_add_scopes") +
                                   "\"."),
                          std::string::npos)
                    << err;
                EXPECT_EQ(slurp(stg_of(v == h ? "v" : "w") + "/config_spec"), before);
            }
        }
    }
    expect_matching_pair(OLD_SPEC);
    EXPECT_TRUE(no_backups());
}

// A new source that cannot be read as a file is told and changes nothing.
TEST_F(ViewSpecE2e, ANewSourceThatIsNoFileChangesNothing) {
    const std::string link = broker_env::root_dir() + "/dangling_spec";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink((broker_env::root_dir() + "/none").c_str(), link.c_str()), 0);
    ASSERT_STREQ(view_get_path(hw), VIEW_NO_GPATH);  // the storage path is looked up first
    for (view_handle v : {h, hw}) {
        const std::string err =
            errors_of([&] { EXPECT_EQ(view_set_spec(v, link.c_str()), TBS_ST_ENOENT); });
        EXPECT_NE(err.find("Unable to access \"" + link + "\""), std::string::npos) << err;
    }
    const std::string dir = broker_env::root_dir() + "/spec_dir";
    ::mkdir(dir.c_str(), 0755);
    // A directory exists and can be looked up, so it gets past a plain existence check. Only some
    // failure is required here, not a particular status.
    errors_of([&] { EXPECT_NE(view_set_spec(h, dir.c_str()), 0); });
    expect_matching_pair(OLD_SPEC);
    EXPECT_TRUE(no_backups());
}

TEST_F(ViewSpecE2e, ReplacingLoadRulesKeepsEveryOtherLineAsItWas) {
    // The carriage return on the first line and the commented "load" must survive. The two real
    // load rules, one indented with spaces and one written with tabs, go, and the new rule is
    // added at the end.
    const std::string text =
        "element * latest /main\r\ndefault latest /main\n# load /commented\n  load /a\n"
        "\tload\t/b /c\n";
    broker_env::write_file(stg_of("v") + "/config_spec", text);
    broker_env::write_file(stg_of("v") + "/.compiled_spec", compiled_of(text, 1));
    const char* pnames[] = {"/n"};
    ASSERT_EQ(view_replace_scopes(h, 1, pnames), 0);
    expect_matching_pair(
        "element * latest /main\r\ndefault latest /main\n# load /commented\nload /n\n");
    // A load rule before an ordinary one: refused, nothing changed.
    const std::string first = "load /a\nelement * latest /main\n";
    broker_env::write_file(stg_of("v") + "/config_spec", first);
    // The refused call leaves the compiled file alone, so it has to match this text beforehand or
    // the final pair check would fail.
    broker_env::write_file(stg_of("v") + "/.compiled_spec", compiled_of(first, 1));
    const std::string err =
        errors_of([&] { EXPECT_EQ(view_replace_scopes(h, 1, pnames), TBS_ST_ERROR); });
    EXPECT_NE(err.find("Unable to replace config spec load rules: An existing load rule precedes "
                       "a non-load rule."),
              std::string::npos)
        << err;
    expect_matching_pair(first);
    EXPECT_TRUE(no_backups());
}

TEST_F(ViewSpecE2e, StorageReachedOnlyThroughTheViewServer) {
    const std::string stg = stg_of("w");
    // The source is set here because SetUp leaves "w" alone. The word log is removed too, so that
    // the lines compared at the end come from this test's calls only.
    broker_env::write_file(stg + "/config_spec", OLD_SPEC);
    ::unlink((stg + "/lorvex_spec_words").c_str());
    // The registry says the storage has no path here.
    ASSERT_STREQ(view_get_path(hw), VIEW_NO_GPATH);
    char pname[VIEW_PNAME_SIZE];
    // The caller cannot be given a pathname it could open, although the file does exist on the
    // server's side.
    EXPECT_EQ(view_get_spec_pname(hw, pname), TBS_ST_NOT_FOUND);
    const char* pnames[] = {"/proj/my tools"};
    ASSERT_EQ(view_add_scopes(hw, 1, pnames), 0);
    // The handle has no path to the storage, but the test itself runs where the files are and can
    // read them directly.
    EXPECT_EQ(slurp(stg + "/config_spec"), OLD_SPEC + "load \"/proj/my tools\"\n");
    ASSERT_EQ(view_set_spec(hw, put("new_spec", NEW_SPEC).c_str()), 0);
    EXPECT_EQ(slurp(stg + "/config_spec"), NEW_SPEC);
    EXPECT_EQ(slurp(stg + "/.compiled_spec"), compiled_of(NEW_SPEC, 2));
    const char* repl[] = {"/r"};
    ASSERT_EQ(view_replace_scopes(hw, 1, repl), 0);
    EXPECT_EQ(slurp(stg + "/config_spec"), "element *.c label REL_1\ndefault latest /main\nload /r\n");
    // This is the fourth call that logs a word: adding scopes logs 1, the new source 0, replacing
    // scopes 1 and this reload 1.
    ASSERT_EQ(view_set_spec_unchanged(hw, nullptr), 0);
    // Changed flag 0 sends the word 1; a new source sends 0.
    EXPECT_EQ(slurp(stg + "/lorvex_spec_words"), "1\n0\n1\n1\n");
    // A text the server's compiler refuses changes nothing there.
    std::string err = errors_of([&] {
        EXPECT_EQ(view_set_spec(hw, put("bad_spec", "default latest\n").c_str()),
                  CFS_ST_SPEC_ERROR);
    });
    EXPECT_EQ(slurp(stg + "/config_spec"), "element *.c label REL_1\ndefault latest /main\nload /r\n");
    for (const char* f : {"/config_spec.bak", "/.compiled_spec.bak"}) EXPECT_FALSE(exists(stg + f));
}

TEST_F(ViewSpecE2e, ARestrictedHandleIsRefused) {
    view_handle r = nullptr;
    const tbs_uuid_t u = uuid_n(1);
    const std::string stg = stg_of("v");
    view_free_handle(h);
    view_free_handle(hw);
    // The fixture's handles are already freed, so they are set to null to keep TearDown from
    // freeing them a second time.
    h = hw = nullptr;
    view_handle_reset_for_test();
    // Opening the handle succeeds; it is the specification calls made with it that are refused.
    ASSERT_EQ(view_get_handle_config(RESTRICTED_HANDLE_NO_GPATH, "127.0.0.1", stg.c_str(), &u, 1,
                                     &r),
              0);
    ASSERT_EQ(view_is_restricted_handle(r), 1);
    char pname[VIEW_PNAME_SIZE];
    const std::string err = errors_of([&] {
        EXPECT_EQ(view_set_spec(r, nullptr), TBS_ST_ERROR);
        EXPECT_EQ(view_get_spec_pname(r, pname), TBS_ST_ERROR);
        const char* p[] = {"/x"};
        EXPECT_EQ(view_add_scopes(r, 1, p), TBS_ST_ERROR);
    });
    EXPECT_NE(err.find("Operation requires a valid network path to the view storage."),
              std::string::npos)
        << err;
    view_free_handle(r);
    expect_matching_pair(OLD_SPEC);
}

}  // namespace

namespace {

// The bhandle words of the last call of the procedure the view server logged.
std::vector<std::uint32_t> last_call(const char* view, std::uint32_t proc) {
    std::vector<std::uint32_t> out;
    // Each match overwrites the one before, so the last call remains. The first word is the
    // procedure number, and the result is empty if that procedure was never logged.
    for (auto& w : view_env::server_calls(stg_of(view)))
        if (!w.empty() && w[0] == proc) out = std::move(w);
    return out;
}

TEST_F(ViewSpecE2e, AFrozenAutomaticViewIsChangedInABuildSessionOfItsOwn) {
    const std::string replies = stg_of("v") + "/lorvex_replies";
    ASSERT_EQ(view_setprop(h, VIEW_PROP_AUTOMATIC, 1), 0);
    for (std::uint32_t state : {1u, 0u}) {
        // Each round works on a handle of its own, opened after the automatic property was set.
        view_free_handle(h);
        view_handle_reset_for_test();
        const tbs_uuid_t u = uuid_n(1);
        const std::string stg = stg_of("v");
        ASSERT_EQ(view_get_handle_config(stg.c_str(), "127.0.0.1", stg.c_str(), &u, 1, &h), 0);
        // A line in this file begins with the procedure number it answers. Procedure 70 reports
        // state 1 in the first round and 0 in the second.
        broker_env::write_file(replies, "70 0 " + std::to_string(state) + "\n");
        ASSERT_EQ(view_set_spec(h, put("new_spec", NEW_SPEC).c_str()), 0);
        const std::vector<std::uint32_t> call = last_call("v", 30);
        // The size is checked fatally before call[2] is read. That word must be nonzero in the
        // round with state 1 and zero in the round with state 0.
        ASSERT_EQ(call.size(), 4u);
        if (state != 0)
            EXPECT_NE(call[2], 0u);  // the session's handle
        else
            EXPECT_EQ(call[2], 0u);
    }
    ::unlink(replies.c_str());
    // SetUp does not reset this property, so it is switched off here for the tests that follow.
    EXPECT_EQ(view_setprop(h, VIEW_PROP_AUTOMATIC, 0), 0);
    expect_matching_pair(NEW_SPEC);
}

// The new pair is already in place when the server is told. An error status here therefore does
// not mean that the old specification is still in force, unlike a failure in an earlier step.
TEST_F(ViewSpecE2e, AServerThatCannotReloadLeavesTheNewPairAndSaysSo) {
    const std::string replies = stg_of("v") + "/lorvex_replies";
    broker_env::write_file(replies, "30 3e9\n");
    const std::string err = errors_of(
        [&] { EXPECT_EQ(view_set_spec(h, put("new_spec", NEW_SPEC).c_str()), TBS_ST_ERROR); });
    ::unlink(replies.c_str());
    EXPECT_NE(err.find("Warning: Config spec OK, but unable to tell view server to load."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Warning: View server should be restarted."), std::string::npos) << err;
    expect_matching_pair(NEW_SPEC);
    EXPECT_TRUE(no_backups());
}

TEST_F(ViewSpecE2e, AFailedRestoreLeavesTheBackupsForTheNextChange) {
    view_spec_set_step_hook_for_test(failing_hook);
    // The first slot fails the change and so starts the restore; the second makes that restore
    // fail at the compiled file.
    fail_step = "cfs_save_compiled";
    fail_step2 = "restore .compiled_spec";
    fail_status = TBS_ST_ENOSPC;
    const std::string err = errors_of(
        [&] { EXPECT_EQ(view_set_spec(h, put("new_spec", NEW_SPEC).c_str()), TBS_ST_ENOSPC); });
    EXPECT_NE(err.find("Unable to restore " + stg_of("v") + "/.compiled_spec.bak to " +
                       stg_of("v") + "/.compiled_spec"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Original config spec may be in an unreliable state."), std::string::npos)
        << err;
    // Both backups stay, not only the one that could not be restored, so the next call still has
    // the whole old pair to work from.
    EXPECT_EQ(file("config_spec.bak"), OLD_SPEC);
    EXPECT_EQ(file(".compiled_spec.bak"), compiled_of(OLD_SPEC, 1));
    // The next change puts the old pair back before it reads anything.
    fail_step = fail_step2 = nullptr;
    // The hook is still installed, but with both slots null it returns 0 at every step, so this
    // restore can run through.
    ASSERT_EQ(view_set_spec_unchanged(h, nullptr), 0);
    expect_matching_pair(OLD_SPEC);
    EXPECT_TRUE(no_backups());
}

}  // namespace
