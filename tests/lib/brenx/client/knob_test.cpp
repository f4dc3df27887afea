// Knobs: the table and its order, names, spellings, range checks, the
// host files, the user templates against a test profile, and the site
// values in the stand-in broker's registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_knob.h"
#include "brenx/rgy_binding.h"
#include "brenx/rgy_cache.h"
#include "brenx/rgy_entry.h"
#include "brenx/rgy_prop.h"
#include "brenx/rgy_update.h"
#include "broker_env.h"
#include "rgy_fixture.h"
#include "knob/knob_table.h"
#include "tbs/status.h"
#include "tbs/testing.h"

namespace {

// These are the ids that the library's calls take, not places in the table: the iteration test
// below expects ids 15 and 16 ahead of 11. A few other ids, such as 21 and 48, are written as
// plain numbers where they are used.
constexpr std::uint32_t VIEW_CACHE_SIZE = 1, VIEW_SHAREABLE_DOS = 2, RESERVE_POLICY = 3,
                        INTEROP_TEXT = 4, DENY_REMOTE = 8, IMPORT_ATTEMPTS = 11,
                        RETRY_FREQUENCY = 12, SITE_NAME = 13, LARGEINIT = 30, ACENABLED = 49,
                        NMASTER = 55, GROUP_LIFETIME = 57;

std::string hostdata(const std::string& rel) {
    return broker_env::root_dir() + "/hostdata/" + rel;
}

// The result of mkdir is ignored because the folder may be there from an earlier call in the same
// test; the caller sees only whether the write worked. One level is made, so hostdata itself has
// to exist already.
bool host_file(const std::string& dir, const std::string& name, const std::string& text) {
    const std::string d = hostdata(dir);
    ::mkdir(d.c_str(), 0755);
    return broker_env::write_file(d + "/" + name, text);
}

// The text a call writes on standard error.
template <class F>
std::string stderr_of(F f) {
    ::testing::internal::CaptureStderr();
    // Google Test allows one capture of standard error at a time, so f must not start another. An
    // ASSERT inside f leaves only f: the test goes on and the text is still returned.
    f();
    return ::testing::internal::GetCapturedStderr();
}

// The host folders are cleared before each test and not after it, so a test can count on no host
// file being set, whatever ran before. No broker is started here, which keeps these tests to the
// default, host and user levels.
class Knob : public ::testing::Test {
protected:
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        // Every test starts without host files.
        broker_env::remove_tree(hostdata("config"));
        broker_env::remove_tree(hostdata("teskconfig"));
    }
};

// The order is part of what callers see, so the expected list is spelled out from runs of ids and
// the places where table order departs from them.
TEST_F(Knob, IterationGoesInTableOrder) {
    std::vector<std::uint32_t> want;
    for (std::uint32_t id = 1; id <= 10; ++id) want.push_back(id);
    // 15 and 16 stand between 10 and 11, so a knob's place can't be worked out from its id.
    want.insert(want.end(), {15, 16, 11, 12, 13, 14});
    for (std::uint32_t id = 17; id <= 49; ++id) want.push_back(id);
    // The second departure: 53 comes before 50. With it the list holds each id from 1 to 57 once.
    want.insert(want.end(), {53, 50, 51, 52, 54, 55, 56, 57});
    std::vector<std::uint32_t> got;
    // Starts at a value that is no knob id, so the check for 0 after the loop proves that the last
    // call wrote it.
    std::uint32_t id = 99;
    // Position 0 both starts the walk and ends it. The position is handed back unchanged to get
    // the next knob; it is not the id, which comes out through the second argument.
    for (int pos = brenx_knob_next(0, &id); pos != 0; pos = brenx_knob_next(pos, &id))
        got.push_back(id);
    EXPECT_EQ(got, want);
    EXPECT_EQ(id, 0u);
    // The knobs with a user level.
    got.clear();
    // The same protocol as above, but knobs without the asked level are skipped inside the call.
    // The order is still that of the table.
    for (int pos = brenx_knob_next_with_knoblet(BRENX_KNOBLET_USER, 0, &id); pos != 0;
         pos = brenx_knob_next_with_knoblet(BRENX_KNOBLET_USER, pos, &id))
        got.push_back(id);
    EXPECT_EQ(got, (std::vector<std::uint32_t>{3, 4, 6, 7, 55, 56}));
    EXPECT_EQ(id, 0u);
}

TEST_F(Knob, NamesDescriptionsAndTypes) {
    struct name_case {
        std::uint32_t id;
        const char* name;
    };
    // The cases favour ids around the places where id and table order differ: a lookup that used
    // the id as a plain index would give the wrong name for 15, 16 or 53.
    for (const name_case& c : {name_case{1, "view_cache_size"},
                               {15, "wndx_max_parallel_host_exports_unix"},
                               {16, "wndx_max_parallel_host_exports_win"},
                               {48, "tesk_expected_zone_count"},
                               {53, "tesk_rdcenabled"},
                               {57, "server_group_lifetime"}}) {
        const char* name = nullptr;
        ASSERT_EQ(brenx_knob_name(c.id, &name), 0);
        EXPECT_STREQ(name, c.name);
    }
    const char* text = nullptr;
    ASSERT_EQ(brenx_knob_description(VIEW_CACHE_SIZE, &text), 0);
    EXPECT_STREQ(text, "Default size (in bytes) of a new view's cache.");
    ASSERT_EQ(brenx_knob_description(RESERVE_POLICY, &text), 0);
    EXPECT_STREQ(text, "Default for whether checkouts are done reserved or unreserved.");
    ASSERT_EQ(brenx_knob_description(GROUP_LIFETIME, &text), 0);
    EXPECT_STREQ(text,
                 "Server group list substitution cache lifetime, in seconds (0 means disabled)");
    // The two ids just outside the valid range of 1 to 57. A bad id is reported as an internal
    // error with status 1001, unlike an unknown name, which is quiet and gives 1002.
    for (std::uint32_t bad : {0u, 58u}) {
        const char* name = nullptr;
        const std::string err = stderr_of([&] { EXPECT_EQ(brenx_knob_name(bad, &name), 1001); });
        EXPECT_NE(err.find("Internal error: knob ID (" + std::to_string(bad) + ") is invalid."),
                  std::string::npos)
            << err;
    }
    // 7 is a marker that shows whether a call wrote the id. The name is given in capitals, since
    // lookup by name ignores case.
    std::uint32_t id = 7;
    EXPECT_EQ(brenx_knob_id_by_name("VIEW_CACHE_SIZE", &id), 0);
    EXPECT_EQ(id, VIEW_CACHE_SIZE);
    // An unknown name prints nothing, so a caller can probe for a knob, and it sets the id to 0.
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(brenx_knob_id_by_name("no_such_knob", &id), 1002); }), "");
    EXPECT_EQ(id, 0u);
    id = 7;
    // The knob exists but has no user level, which is also 1002. Here the id is left as it was, so
    // after a failure callers can't rely on 0 from both lookups.
    EXPECT_EQ(brenx_knob_id_by_name_and_knoblet("view_cache_size", BRENX_KNOBLET_USER, &id), 1002);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(brenx_knob_id_by_name_and_knoblet("Checkout_Reserve_Policy", BRENX_KNOBLET_USER, &id),
              0);
    EXPECT_EQ(id, RESERVE_POLICY);
    std::int32_t type = -1;
    ASSERT_EQ(brenx_knob_type(RESERVE_POLICY, &type), 0);
    EXPECT_STREQ(brenx_knob_type_spelling(type), "string");
    EXPECT_STREQ(brenx_knob_type_spelling(0), "boolean");
    EXPECT_STREQ(brenx_knob_type_spelling(1), "integer");
    // A type number outside the known ones gives a fixed text instead of a null pointer, so the
    // result can be printed directly.
    EXPECT_STREQ(brenx_knob_type_spelling(3), "??unknown??");
}

TEST_F(Knob, HostFilesOverrideTheDefault) {
    std::int32_t v = -1;
    // With no host file the built-in default of 0 is found; -1 beforehand shows that the call
    // really wrote it.
    ASSERT_EQ(brenx_knob_get_integer(GROUP_LIFETIME, nullptr, &v), 0);
    EXPECT_EQ(v, 0);
    ASSERT_TRUE(broker_env::host_config("server_group_lifetime", "30\n"));
    ASSERT_EQ(brenx_knob_get_integer(GROUP_LIFETIME, nullptr, &v), 0);
    EXPECT_EQ(v, 30);
    // Only the first line counts.
    ASSERT_TRUE(broker_env::host_config("server_group_lifetime", "4k\n99\n"));
    // The suffix k multiplies by 1024, so 4k is 4096. The 99 on the second line is not looked at.
    ASSERT_EQ(brenx_knob_get_integer(GROUP_LIFETIME, nullptr, &v), 0);
    EXPECT_EQ(v, 4096);
    // A bad value is an error, not a reason to take the default.
    ASSERT_TRUE(broker_env::host_config("server_group_lifetime", "abc\n"));
    // The message names the knob, the rejected text and the expected type, so that a user can find
    // the file to correct.
    const std::string err = stderr_of(
        [&] { EXPECT_EQ(brenx_knob_get_integer(GROUP_LIFETIME, nullptr, &v), TBS_ST_EINVAL); });
    EXPECT_NE(err.find("\"abc\" is an invalid value; server_group_lifetime expects values of type "
                       "\"integer\"."),
              std::string::npos)
        << err;
    // A file with no line at all gives the general error, whereas a file with one blank line is a
    // bad value and gives TBS_ST_EINVAL, as the Spellings test shows.
    ASSERT_TRUE(broker_env::host_config("server_group_lifetime", ""));
    EXPECT_EQ(brenx_knob_get_integer(GROUP_LIFETIME, nullptr, &v), TBS_ST_ERROR);
    // The TESK knobs live in "teskconfig".
    ASSERT_TRUE(host_file("teskconfig", "tesk_largeinit", "77\n"));
    ASSERT_EQ(brenx_knob_get_integer(LARGEINIT, nullptr, &v), 0);
    EXPECT_EQ(v, 77);
    // Writing a host level writes the file, unsetting removes it.
    ASSERT_EQ(brenx_knoblet_set_integer(GROUP_LIFETIME, BRENX_KNOBLET_HOST, nullptr, 5), 0);
    // The value is stored as text with a newline after it, the same form the tests write by hand.
    EXPECT_EQ(broker_env::read_file(hostdata("config/server_group_lifetime")), "5\n");
    ASSERT_EQ(brenx_knob_get_integer(GROUP_LIFETIME, nullptr, &v), 0);
    EXPECT_EQ(v, 5);
    // For this knob, going back to the install default at the host level means having no file, so
    // the next read falls through to the built-in 0.
    ASSERT_EQ(adm_host_knoblet_set_install_default(GROUP_LIFETIME, nullptr), 0);
    EXPECT_EQ(::access(hostdata("config/server_group_lifetime").c_str(), F_OK), -1);
    ASSERT_EQ(brenx_knob_get_integer(GROUP_LIFETIME, nullptr, &v), 0);
    EXPECT_EQ(v, 0);
    // Removing a value that is not there is a failure of its own.
    EXPECT_EQ(brenx_knoblet_unset_value(GROUP_LIFETIME, BRENX_KNOBLET_HOST, nullptr),
              tbs_errno2status(ENOENT));
    // A knob with no install default for its host level answers 1002, the status that the name
    // lookups also use for nothing found.
    EXPECT_EQ(adm_host_knoblet_get_install_default_integer(IMPORT_ATTEMPTS, nullptr, &v), 1002);
}

TEST_F(Knob, Spellings) {
    struct integer_case {
        const char* text;
        tbs_status_t status;
        std::int32_t value;
    };
    // Suffixes work in either case and may follow a fraction: 1.5M is 1.5 * 1048576 = 1572864. The
    // result is cut to 32 bits, so 3G, which is 3221225472, wraps to -1073741824. 4g is 2 to the
    // power 32, whose low 32 bits are all zero, and it is turned into 1. Text after the number
    // that is no suffix, a suffix alone and an empty line are all refused.
    const integer_case ints[] = {
        {"12", 0, 12},
        {"4k", 0, 4096},
        {"1.5M", 0, 1572864},
        {"3G", 0, -1073741824},
        {"4g", 0, 1},  // a value that is not zero never becomes zero
        {"12x", TBS_ST_EINVAL, 0},
        {"k", TBS_ST_EINVAL, 0},
        {"", TBS_ST_EINVAL, 0},
    };
    for (const integer_case& c : ints) {
        ASSERT_TRUE(
            broker_env::host_config("wndx_qib_max_import_attempts", std::string(c.text) + "\n"));
        // Neither marker can be mistaken for a result: found is 0 or 1, and -7 is in no row of the
        // table.
        int found = -1;
        std::int32_t v = -7;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(
            brenx_knoblet_get_integer(IMPORT_ATTEMPTS, BRENX_KNOBLET_HOST, nullptr, &found, &v),
            c.status)
            << c.text;
        ::testing::internal::GetCapturedStderr();
        // The outputs are checked only on success; what they hold after a bad spelling is not laid
        // down here.
        if (c.status == 0) {
            EXPECT_EQ(found, 1) << c.text;
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    struct boolean_case {
        const char* text;
        tbs_status_t status;
        int value;
    };
    // Only the words true and false are taken, in any mix of case. The number 1 is refused too,
    // although a boolean is handed back as an int of 0 or 1.
    for (const boolean_case& c : {boolean_case{"true", 0, 1},
                                  {"FALSE", 0, 0},
                                  {"False", 0, 0},
                                  {"yes", TBS_ST_EINVAL, 0},
                                  {"1", TBS_ST_EINVAL, 0}}) {
        ASSERT_TRUE(host_file("teskconfig", "tesk_acenabled", std::string(c.text) + "\n"));
        int v = -1;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(brenx_knob_get_boolean(ACENABLED, nullptr, &v), c.status) << c.text;
        ::testing::internal::GetCapturedStderr();
        if (c.status == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // A string longer than the caller's buffer is refused.
    ASSERT_TRUE(broker_env::host_config("wndx_qib_notify_email", "ops@example.com\n"));
    // The address has 15 characters and needs 16 bytes with its end mark, so 8 are too few. The
    // call fails with a message instead of cutting the text short.
    char small[8];
    EXPECT_EQ(stderr_of([&] {
                  EXPECT_EQ(brenx_knob_get_string(21, nullptr, sizeof small, small), TBS_ST_EINVAL);
              }).empty(),
              false);
    char big[64];
    ASSERT_EQ(brenx_knob_get_value_spelling(21, nullptr, sizeof big, big), 0);
    EXPECT_STREQ(big, "ops@example.com");
    // The default level's own spelling.
    int found = 0;
    // The default level counts as found, and its value is spelled as a plain decimal number
    // without a suffix.
    ASSERT_EQ(brenx_knoblet_get_value_spelling(VIEW_CACHE_SIZE, BRENX_KNOBLET_DEFAULT, nullptr,
                                               &found, sizeof big, big),
              0);
    EXPECT_EQ(found, 1);
    EXPECT_STREQ(big, "4096000");
}

TEST_F(Knob, RangeChecksRefuseTheFirstBadValueAndWriteNothing) {
    struct range_case {
        std::uint32_t id;
        std::int32_t value;
        tbs_status_t status;
        const char* message;
    };
    // Both ends of a range belong to it: 0 and 1440 pass, -1 and 1441 don't. A knob with no upper
    // limit gets the shorter message that names only the lower one. An empty message in a row
    // means that nothing may be printed.
    const range_case cases[] = {
        {RETRY_FREQUENCY, 1441, TBS_ST_EINVAL,
         "Values for wndx_qib_import_retry_frequency must be >= 0 and <= 1440 (was 1441)."},
        {RETRY_FREQUENCY, -1, TBS_ST_EINVAL,
         "Values for wndx_qib_import_retry_frequency must be >= 0 and <= 1440 (was -1)."},
        {RETRY_FREQUENCY, 1440, 0, ""},
        {RETRY_FREQUENCY, 0, 0, ""},
        {VIEW_CACHE_SIZE, 511999, TBS_ST_EINVAL,
         "Values for view_cache_size must be >= 512000 (was 511999)."},
        {VIEW_CACHE_SIZE, 512000, 0, ""},
        {LARGEINIT, -1, TBS_ST_EINVAL, "Values for tesk_largeinit must be >= 0 (was -1)."},
        {LARGEINIT, 0, 0, ""},
        {48, 10000, TBS_ST_EINVAL,
         "Values for tesk_expected_zone_count must be >= 0 and <= 9999 (was 10000)."},
    };
    for (const range_case& c : cases) {
        const std::string err = stderr_of(
            [&] { EXPECT_EQ(brenx_knob_range_check_integer(c.id, c.value), c.status) << c.value; });
        if (*c.message == '\0')
            EXPECT_EQ(err, "");
        else
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // A refused write leaves the store alone.
    const std::string path = hostdata("config/wndx_qib_import_retry_frequency");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(brenx_knoblet_set_integer(RETRY_FREQUENCY, BRENX_KNOBLET_HOST, nullptr, 1441),
              TBS_ST_EINVAL);
    ::testing::internal::GetCapturedStderr();
    // SetUp removed the folder, so a missing file proves that the refused call wrote nothing. The
    // mkdir below must return 0, which also shows that the call did not create the folder.
    EXPECT_EQ(::access(path.c_str(), F_OK), -1);
    // A spelling is checked as the value it stands for and stored as given.
    ASSERT_EQ(::mkdir(hostdata("config").c_str(), 0755), 0);
    ASSERT_EQ(
        brenx_knoblet_set_value_from_spelling(VIEW_CACHE_SIZE, BRENX_KNOBLET_HOST, nullptr, "4m"),
        0);
    // 4m is checked as 4194304, well above the lower limit of 512000, but the file keeps the
    // spelling the caller gave.
    EXPECT_EQ(broker_env::read_file(hostdata("config/view_cache_size")), "4m\n");
    // 100k is 102400 and so too small. The message shows the computed number, not the spelling,
    // and the earlier 4m must survive the refusal.
    const std::string err = stderr_of([&] {
        EXPECT_EQ(brenx_knoblet_set_value_from_spelling(VIEW_CACHE_SIZE, BRENX_KNOBLET_HOST,
                                                        nullptr, "100k"),
                  TBS_ST_EINVAL);
    });
    EXPECT_NE(err.find("Values for view_cache_size must be >= 512000 (was 102400)."),
              std::string::npos)
        << err;
    EXPECT_EQ(broker_env::read_file(hostdata("config/view_cache_size")), "4m\n");
    // Strings: one of the allowed values, ignoring case.
    EXPECT_EQ(brenx_knob_range_check_string(RESERVE_POLICY, "-UNRESERVED -Reserved"), 0);
    // The allowed values are whole strings, with both orders of the pair listed separately. That
    // is why "-UNRESERVED -Reserved" passed above: it equals the last of the four when case is
    // ignored.
    const std::string one_of = stderr_of(
        [&] { EXPECT_EQ(brenx_knob_range_check_string(RESERVE_POLICY, "-bogus"), TBS_ST_EINVAL); });
    EXPECT_NE(one_of.find("Values for checkout_reserve_policy must be one of \"-reserved,"
                          "-unreserved,-reserved -unreserved,-unreserved -reserved\" (was "
                          "\"-bogus\")."),
              std::string::npos)
        << one_of;
    EXPECT_EQ(brenx_knob_range_check_string(SITE_NAME, "anything"), 0);  // not checked
    EXPECT_EQ(brenx_knob_range_check_boolean(VIEW_SHAREABLE_DOS), 0);
    // Asking with the wrong type is a mistake in the calling program, not in a value, so it is an
    // internal error with TBS_ST_ERROR instead of TBS_ST_EINVAL.
    EXPECT_NE(stderr_of([&] {
                  EXPECT_EQ(brenx_knob_range_check_integer(RESERVE_POLICY, 1), TBS_ST_ERROR);
              }).find("Internal error: checkout_reserve_policy accessed with incorrect type."),
              std::string::npos);
}

TEST_F(Knob, LevelChecks) {
    // The calls in the table hold references to these three and run later, inside the loop, so
    // they have to be declared before it and outlive it.
    int found = 0;
    std::int32_t v = 0;
    int b = 0;
    struct check_case {
        std::function<tbs_status_t()> call;
        const char* message;
    };
    const check_case cases[] = {
        // The empty user slot of view_cache_size carries kind 0.
        {[&] { return brenx_knoblet_get_integer(VIEW_CACHE_SIZE, 4, nullptr, &found, &v); },
         "Internal error: view_cache_size has invalid knoblet (4)."},
        {[&] { return brenx_knoblet_get_boolean(DENY_REMOTE, 4, nullptr, &found, &b); },
         "Internal error: deny_remote_privileged_users does not have requested knoblet (4)."},
        {[&] { return brenx_knoblet_get_integer(VIEW_SHAREABLE_DOS, 0, nullptr, &found, &v); },
         "Internal error: view_shareable_dos accessed with incorrect type."},
        {[&] { return brenx_knoblet_get_integer(VIEW_CACHE_SIZE, 5, nullptr, &found, &v); },
         "Internal error: unknown knoblet kind (5)."},
        // The empty slot acts as the default, which is never written.
        {[&] {
             // 600000 lies within the knob's range, so the refusal can come only from the level
             // and not from the range check.
             return brenx_knoblet_set_value_from_spelling(VIEW_CACHE_SIZE, 4, nullptr, "600000");
         },
         "Internal error: attempted to update default knoblet of view_cache_size."},
        {[&] { return brenx_knoblet_unset_value(GROUP_LIFETIME, 0, nullptr); },
         "Internal error: attempted to update default knoblet of server_group_lifetime."},
        // The user level is computed, never written.
        {[&] { return brenx_knoblet_set_string(RESERVE_POLICY, 4, nullptr, "-reserved"); }, ""},
    };
    for (const check_case& c : cases) {
        // Starts as success, so the check below passes only if the call returned the error itself.
        tbs_status_t st = 0;
        const std::string err = stderr_of([&] { st = c.call(); });
        EXPECT_EQ(st, TBS_ST_ERROR) << c.message;
        // A row with an empty message expects complete silence, not merely some other text.
        if (*c.message != '\0')
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
    }
    // A level without a value is no failure.
    found = 7;
    // The status is 0 and found goes from 7 to 0. Callers must look at found before they use the
    // value.
    EXPECT_EQ(brenx_knoblet_get_integer(GROUP_LIFETIME, BRENX_KNOBLET_HOST, nullptr, &found, &v),
              0);
    EXPECT_EQ(found, 0);
}

// Adds a profile of its own to each test, so that user levels, which are worked out from templates
// and the profile, don't depend on the account that runs the tests.
class KnobProfile : public Knob {
protected:
    void SetUp() override {
        Knob::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be asked for
        // here. TearDown runs even then; unsetting a variable that was never set does no harm.
        if (IsSkipped()) return;
        path_ = broker_env::root_dir() + "/profile_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ::setenv("CORVANDEL_PROFILE", path_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("CORVANDEL_PROFILE");
        // Comes after the variable is gone, so that later tests don't start from this test's
        // profile.
        tbs_profile_reset_for_test();
    }
    // The reset has to follow the write, so that the next lookup starts from the new text. A
    // failed ASSERT in here returns only to the caller, which then carries on.
    void profile(const std::string& text) {
        ASSERT_TRUE(broker_env::write_file(path_, text));
        tbs_profile_reset_for_test();
    }
    std::string path_;
};

TEST_F(KnobProfile, TemplatesAgainstTheProfile) {
    struct profile_case {
        const char* profile;
        std::uint32_t id;
        const char* value;
    };
    // Each profile line that matches adds its option, in the order of the template's result,
    // joined by a space: the two checkout lines give "-reserved -unreserved". The mkelem line is
    // for a command the template doesn't ask about, so the value comes from the default.
    const profile_case cases[] = {
        {"checkout -unreserved\n", RESERVE_POLICY, "-unreserved"},
        {"checkout -reserved\ncheckout -unreserved\n", RESERVE_POLICY, "-reserved -unreserved"},
        {"mkelem -master\n", RESERVE_POLICY, "-reserved"},  // nothing matches: the default
        {"* -nmaster\n", NMASTER, "-nmaster"},              // "*" stands for every command
        {"checkout -nmaster\n", NMASTER, "-nmaster"},
    };
    for (const profile_case& c : cases) {
        profile(c.profile);
        char buf[64] = "";
        // Reads through all the levels, not just the user one. The user value shows because SetUp
        // left no host file to rank above it.
        ASSERT_EQ(brenx_knob_get_string(c.id, nullptr, sizeof buf, buf), 0) << c.profile;
        EXPECT_STREQ(buf, c.value) << c.profile;
    }
    // The placeholder templates never match.
    profile("checkin -ptime\ncheckout -ptime\n* -ptime\n");
    for (std::uint32_t id : {INTEROP_TEXT, 6u, 7u}) {
        // Both start at -1, so 0 in found was written by the call. The profile offers the option
        // under three commands and still none of these knobs takes it.
        int found = -1, v = -1;
        ASSERT_EQ(brenx_knoblet_get_boolean(id, BRENX_KNOBLET_USER, nullptr, &found, &v), 0) << id;
        EXPECT_EQ(found, 0) << id;
    }
}

// A knob record of the test's own template.
brenx_knob_impl::knob with_template(const char* tmpl) {
    // The record starts zeroed and gets only what evaluating a user template needs: a name for
    // messages, the string type and the one user slot. Callers keep the template text alive while
    // they use the record.
    brenx_knob_impl::knob k{};
    k.id = 3;
    k.name_ready = 1;
    std::strcpy(k.name, "test_knob");
    k.type = BRENX_KNOB_STRING;
    k.knoblets[BRENX_KNOBLET_USER] = {1, BRENX_KNOBLET_USER, nullptr, tmpl};
    return k;
}

TEST_F(KnobProfile, TemplateWordsAndTheirLimits) {
    // 240 characters are chosen so that four values with three spaces come to 963, under the
    // limit, while a fifth with its space would make 1204.
    const std::string long_value(240, 'v');
    profile("cmd -a\ncmd -b hello world\n" + std::string("cmd -c ") + long_value + "\ncmd -d " +
            long_value + "\ncmd -e " + long_value + "\ncmd -f " + long_value + "\ncmd -g " +
            long_value + "\ncmd -h " + std::string(59, 'h') + "\ncmd -i " + std::string(60, 'i') +
            "\n");
    struct template_case {
        const char* tmpl;
        tbs_status_t status;
        std::string value;
    };
    // The cases show the grammar. "|" separates alternatives, and the first that matches wins; "&"
    // joins the results of its parts with a space. After the option, "%" stands for the arguments
    // on the profile line, "<" for the option word itself, and any other word for itself. So "cmd
    // -a word & cmd -b <" gives "word -b". A match that adds nothing is status 0 with an empty
    // value, which differs from TBS_ST_NOT_FOUND. For the limit, 963 + 1 + 59 is 1023 and fits;
    // with 60 it is 1024 and is refused.
    const template_case cases[] = {
        {"cmd -a % | cmd -b %", 0, ""},  // the first alternative matches, adding nothing
        {"cmd -z % | cmd -b %", 0, "hello world"},
        {"cmd -a word & cmd -b <", 0, "word -b"},
        {"cmd -z < & other -b <", TBS_ST_NOT_FOUND, ""},
        // Four values fit the 1,024 bytes; five would not.
        {"cmd -c % & cmd -d % & cmd -e % & cmd -f %", 0,
         long_value + " " + long_value + " " + long_value + " " + long_value},
        {"cmd -c % & cmd -d % & cmd -e % & cmd -f % & cmd -g %", TBS_ST_EINVAL, ""},
        // 1,023 characters are the most the value holds.
        {"cmd -c % & cmd -d % & cmd -e % & cmd -f % & cmd -h %", 0,
         long_value + " " + long_value + " " + long_value + " " + long_value + " " +
             std::string(59, 'h')},
        {"cmd -c % & cmd -d % & cmd -e % & cmd -f % & cmd -i %", TBS_ST_EINVAL, ""},
    };
    for (const template_case& c : cases) {
        brenx_knob_impl::knob k = with_template(c.tmpl);
        brenx_knob_impl::value_text out;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(brenx_knob_impl::eval_template(&k, &out), c.status) << c.tmpl;
        ::testing::internal::GetCapturedStderr();
        // The text is compared only on success; its content after a refusal is not part of the
        // contract.
        if (c.status == 0) {
            EXPECT_EQ(std::string(out.text), c.value) << c.tmpl;
        }
    }
    brenx_knob_impl::value_text out;
    // A user slot without any template is a fault in the table, hence TBS_ST_ERROR. An overlong
    // template prints similar words but gives TBS_ST_EINVAL.
    brenx_knob_impl::knob none = with_template(nullptr);
    std::string err =
        stderr_of([&] { EXPECT_EQ(brenx_knob_impl::eval_template(&none, &out), TBS_ST_ERROR); });
    EXPECT_NE(err.find("Internal error: user knoblet of test_knob has no command template."),
              std::string::npos)
        << err;
    // A template of 1,024 characters is refused; one of 1,023 is read.
    const std::string huge = "cmd -a " + std::string(1017, 'x');
    // "cmd -a " has 7 characters, so 1017 more make 1024 and 1016 more make 1023, one on each side
    // of the limit.
    brenx_knob_impl::knob big = with_template(huge.c_str());
    err = stderr_of([&] { EXPECT_EQ(brenx_knob_impl::eval_template(&big, &out), TBS_ST_EINVAL); });
    EXPECT_NE(err.find("has no command template"), std::string::npos);
    const std::string longest = "cmd -a " + std::string(1016, 'x');
    brenx_knob_impl::knob fits = with_template(longest.c_str());
    EXPECT_EQ(brenx_knob_impl::eval_template(&fits, &out), 0);
    // The long word is no placeholder, so it comes back whole as the value, since the profile
    // still has its "cmd -a" line.
    EXPECT_EQ(std::string(out.text), std::string(1016, 'x'));
}

// ---- Site values -----------------------------------------------------------------------

class KnobSite : public rgy_fixture::Registry {
protected:
    void SetUp() override {
        Registry::SetUp();
        if (IsSkipped()) return;
        // This class doesn't derive from Knob, so it clears the host folders itself. That has to
        // happen before the registry host file is written, because that file lies in one of them.
        broker_env::remove_tree(hostdata("config"));
        broker_env::remove_tree(hostdata("teskconfig"));
        // The registry host is named in the same folder.
        ASSERT_TRUE(broker_env::host_config(RGY_HOSTS_CONF, "localhost\n"));
    }
    // The entry texts of site_config, without their handles.
    std::vector<std::string> site_entries() const {
        std::vector<std::string> out;
        std::istringstream in(broker_env::read_file(b.folder() + "/registry/site_config"));
        std::string line;
        // Each kept line loses everything up to its first space, which leaves the attributes.
        // Handles can differ from run to run, so comparing them would make the tests fragile. The
        // order of the file is kept.
        while (std::getline(in, line))
            if (line.rfind("dtm ", 0) != 0) out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }
};

TEST_F(KnobSite, SiteValuesAreWrittenReadAndReplaced) {
    ASSERT_TRUE(b.start(name_));
    // One set call writes two entries for this knob, one in each form, and the check below also
    // fixes their order.
    ASSERT_EQ(brenx_knoblet_set_integer(VIEW_CACHE_SIZE, BRENX_KNOBLET_SITE, nullptr, 600000), 0);
    // Both forms of view_cache_size, which read without a duplicate warning.
    EXPECT_EQ(site_entries(), (std::vector<std::string>{"-default_viewsize=600000;",
                                                        "-name=view_cache_size;-value=600000;"}));
    std::int32_t v = 0;
    // Silence is the point here: the two forms belong together and must not count as duplicates of
    // each other.
    EXPECT_EQ(
        stderr_of([&] { ASSERT_EQ(brenx_knob_get_integer(VIEW_CACHE_SIZE, nullptr, &v), 0); }), "");
    EXPECT_EQ(v, 600000);
    // A third entry is a duplicate.
    rgy_entry* e = nullptr;
    // The extra entry is added through the registry calls directly, because setting the knob would
    // replace the existing entries and never leave a duplicate.
    ASSERT_EQ(rgy_create_entry(RGY_DB_SITE_CONFIG, nullptr, &e), 0);
    ASSERT_EQ(rgy_setstring_in_entry(e, RGY_ITEM_NAME, "view_cache_size"), 0);
    ASSERT_EQ(rgy_setstring_in_entry(e, RGY_ITEM_VALUE, "700000"), 0);
    ASSERT_EQ(rgy_add_entry(RGY_DB_SITE_CONFIG, e), 0);
    rgy_delete_entry(&e);
    const std::string err =
        stderr_of([&] { ASSERT_EQ(brenx_knob_get_integer(VIEW_CACHE_SIZE, nullptr, &v), 0); });
    // A duplicate is only a warning: the read still succeeds.
    EXPECT_NE(err.find("Warning: Duplicate entries for \"view_cache_size\" detected in site config "
                       "registry."),
              std::string::npos)
        << err;
    EXPECT_EQ(v, 600000);  // the first match
    // A new value replaces all three.
    ASSERT_EQ(
        brenx_knoblet_set_value_from_spelling(VIEW_CACHE_SIZE, BRENX_KNOBLET_SITE, nullptr, "1m"),
        0);
    // The site level stores the spelling as given, like the host files, so both forms hold 1m and
    // not 1048576.
    EXPECT_EQ(site_entries(), (std::vector<std::string>{"-default_viewsize=1m;",
                                                        "-name=view_cache_size;-value=1m;"}));
    // The host level ranks above the site.
    ASSERT_TRUE(broker_env::host_config("view_cache_size", "700000\n"));
    ASSERT_EQ(brenx_knob_get_integer(VIEW_CACHE_SIZE, nullptr, &v), 0);
    EXPECT_EQ(v, 700000);
    // Removing the host file uncovers the site value again, which was never changed: 1m reads as
    // 1048576.
    ASSERT_EQ(brenx_knoblet_unset_value(VIEW_CACHE_SIZE, BRENX_KNOBLET_HOST, nullptr), 0);
    ASSERT_EQ(brenx_knob_get_integer(VIEW_CACHE_SIZE, nullptr, &v), 0);
    EXPECT_EQ(v, 1048576);
    // Unset: the default again.
    ASSERT_EQ(brenx_knoblet_unset_value(VIEW_CACHE_SIZE, BRENX_KNOBLET_SITE, nullptr), 0);
    // Unsetting takes away both forms. If one stayed behind, the read below could not reach the
    // default.
    EXPECT_TRUE(site_entries().empty());
    ASSERT_EQ(brenx_knob_get_integer(VIEW_CACHE_SIZE, nullptr, &v), 0);
    EXPECT_EQ(v, 4096000);
    // A Wendrix knob keeps its site value in the second site slot.
    ASSERT_EQ(brenx_knoblet_set_string(SITE_NAME, BRENX_KNOBLET_SITE2, nullptr, "east"), 0);
    char buf[32];
    ASSERT_EQ(brenx_knob_get_string(SITE_NAME, nullptr, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "east");
}

TEST_F(KnobSite, AChangingRegistryIsTriedAgain) {
    // Three additions answered "registry has been modified": the fourth
    // attempt writes both entries, and nothing of the failed ones is left.
    ASSERT_TRUE(b.start(name_, "", "reject_adds 3\n"));
    ASSERT_EQ(brenx_knoblet_set_integer(VIEW_CACHE_SIZE, BRENX_KNOBLET_SITE, nullptr, 600000), 0);
    // Three refused additions and two accepted ones. Each failed attempt stops at its first
    // addition, so three attempts cost three calls, and the fourth needs one call for each form.
    EXPECT_EQ(b.calls(rgy_fixture::P_ADD), 5);
    EXPECT_EQ(site_entries(), (std::vector<std::string>{"-default_viewsize=600000;",
                                                        "-name=view_cache_size;-value=600000;"}));
}

TEST_F(KnobSite, TenChangesOfTheRegistryGiveUp) {
    ASSERT_TRUE(b.start(name_, "", "reject_adds 10\n"));
    EXPECT_EQ(brenx_knoblet_set_string(SITE_NAME, BRENX_KNOBLET_SITE2, nullptr, "east"),
              RGY_ST_MODIFIED);
    // Each attempt ends at its first refused addition, so ten calls mean ten attempts. The caller
    // then gets the registry's own status and not a general error.
    EXPECT_EQ(b.calls(rgy_fixture::P_ADD), 10);
    EXPECT_TRUE(site_entries().empty());
}

TEST_F(KnobSite, SiteEntriesAsTheyAreFound) {
    // Names compare exactly; an entry without its value ends the search.
    ASSERT_TRUE(broker_env::seed(name_, "registry/site_config",
                                 "-name=VIEW_CACHE_SIZE;-value=900000;\n"
                                 "-name=wndx_qib_max_import_attempts;-value=9;\n"
                                 "-name=wndx_site_name;\n"
                                 "-name=wndx_site_name;-value=west;\n"));
    // The broker is started after the seeding, so that it finds these entries from its first call
    // on.
    ASSERT_TRUE(b.start(name_));
    int found = 7;
    std::int32_t v = 0;
    ASSERT_EQ(brenx_knoblet_get_integer(VIEW_CACHE_SIZE, BRENX_KNOBLET_SITE, nullptr, &found, &v),
              0);
    // Unlike brenx_knob_id_by_name, which ignores case, the search in the registry takes the
    // capitals as another name. That is no failure: status 0 with found 0.
    EXPECT_EQ(found, 0);
    ASSERT_EQ(brenx_knoblet_get_integer(IMPORT_ATTEMPTS, BRENX_KNOBLET_SITE2, nullptr, &found, &v),
              0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(v, 9);
    char buf[32];
    ASSERT_EQ(
        brenx_knoblet_get_string(SITE_NAME, BRENX_KNOBLET_SITE2, nullptr, &found, sizeof buf, buf),
        0);
    // The first wndx_site_name entry has no value and settles the result, so the "west" behind it
    // is never reached and the level counts as unset.
    EXPECT_EQ(found, 0);
}

}  // namespace

BROKER_ENV_MAIN()
