// qib_scrubber as a process, on the example qib loaded afresh for each
// test (and events of known ages added to it).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "scrub_env.h"

using namespace scrub_test;

namespace {

// Event kinds as the qib records them.
constexpr int LOCK = 5, MODIFY = 6, MODIFY_META = 7;

// Oid numbers of the example's objects: the label types REL1 and REL2.
constexpr std::uint32_t REL1 = 20, REL2 = 21;

class ScrubberTest : public ::testing::Test {
protected:
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        std::string why;
        ASSERT_TRUE(reload(&why)) << why;
        before_ = count_events(&why);
        ASSERT_GT(before_, 0) << why;
    }
    const std::string& stg() const { return the_layout().stg; }
    int events_now() {
        std::string why;
        const int n = count_events(&why);
        EXPECT_GE(n, 0) << why;
        return n;
    }
    int before_ = 0;
};

// ---- The command line ----------------------------------------------------------------

struct cl_case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::vector<std::string> texts;  // each must be in the output
};

TEST_F(ScrubberTest, CommandLineAsANewUserMeetsIt) {
    const std::string usage =
        "Usage: qib_scrubber [-long] [-stats_only] [-nlog]\n"
        "                      {-lqibs | qib-storage-dir-pname ...}\n";
    const std::string s = stg();
    const std::vector<cl_case> cases = {
        {{}, {}, 1, {"Error: Required command argument is missing.\n", usage}},
        {{"-nlog"}, {}, 1, {"Required command argument is missing.\n", usage}},
        {{"-lqibs", s}, {}, 1, {"Error: Conflicting arguments given.\n", usage}},
        {{"-noe", "-noo", s},
         {},
         1,
         {"No event and no oplog scrubbing specified, there is nothing to do, exiting.\n", usage}},
        {{"-frobnicate", s}, {}, 1, {usage}},
        {{"-LONG", s}, {}, 1, {usage}},  // flags are case-sensitive
        // The transaction size, clamped; -debug shows the size used.
        {{"-nlog", "-stats_only", "-debug", "-trs", "500", s},
         {},
         0,
         {"Warning: Delete event transaction size is too big, reducing it to 100 deletions per "
          "transaction.\n",
          "\t-trsize 100\n"}},
        {{"-nlog", "-stats_only", "-debug", "-trsize", "500", s},
         {"QSCRUB_MAX_DELETE_TRANSACTION_SIZE=50"},
         0,
         {"reducing it to 50 deletions", "\t-trsize 50\n"}},
        {{"-nlog", "-stats_only", "-debug", "-trs", "101", s},
         {"QSCRUB_MAX_DELETE_TRANSACTION_SIZE=101"},
         0,
         {"reducing it to 100 deletions", "\t-trsize 100\n"}},
        {{"-nlog", "-stats_only", "-debug", "-trs", "100", s}, {}, 0, {"\t-trsize 100\n"}},
        {{"-nlog", "-stats_only", "-debug", "-trs", "0", s},
         {},
         0,
         {"Warning: Delete event transaction size cannot be less than 1, changing it to 1.\n",
          "\t-trsize 1\n"}},
        {{"-nlog", "-stats_only", "-debug", "-trs", "ten", s},
         {},
         0,
         {"Warning: Delete transaction size is invalid or missing, assuming 1.\n",
          "\t-trsize 1\n"}},
        {{"-nlog", "-stats_only", "-debug", s},
         {},
         0,
         {"The following input flags are present:\n\t-stats_only\n\t-nlog\n\t-debug\n\t-trsize "
          "20\n"}},
        {{"-nlog", "-stats_only", "/nonexistent/qib.stg"}, {}, 1, {"/nonexistent/qib.stg"}},
        {{"-VERSION"}, {}, 0, {"qib_scrubber "}},
        {{"-VerAll"}, {}, 0, {"qib_scrubber ", "libqib ", "libdb "}},
    };
    for (const cl_case& c : cases) {
        std::string out;
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        EXPECT_EQ(run(c.args, &out, c.env), c.status) << shown << "\n" << out;
        for (const std::string& t : c.texts) EXPECT_TRUE(has(out, t)) << shown << ": " << t << "\n" << out;
        // No refusal, and no count, deletes anything.
        EXPECT_EQ(events_now(), before_) << shown;
    }
}

// ---- The report on the example ----------------------------------------------------------

// The example holds one creation event for every object; creations are
// kept whatever the file says.  The element scans reach the events of the
// elements' branches and versions: 26 of the example's events, the
// elements' own creations being recorded apart from their trees.
TEST_F(ScrubberTest, ReportOfTheExampleIsItsCreationEvents) {
    write_file(qib_params(), "event chtype -keep_all 1\nevent rmver -keep_all 1 -keep_last 2\n");
    std::string out;
    ASSERT_EQ(run({"-nlog", "-long", stg()}, &out), 0) << out;
    const char* expected =
        "\n"
        "Number of   Events      Events      Events      Kind of event by meta-type,\n"
        "objects     before      deleted     after       by event kind, by operation\n"
        "----------  ----------  ----------  ----------  -------------------------------\n"
        "         1           1           0           1  qualified item bank\n"
        "                     1           0           1    create\n"
        "\n"
        "         1           1           0           1  replica\n"
        "                     1           0           1    create\n"
        "\n"
        "         2           2           0           2  element type\n"
        "                     2           0           2    create\n"
        "\n"
        "         2           2           0           2  branch type\n"
        "                     2           0           2    create\n"
        "\n"
        "         2           2           0           2  label type\n"
        "                     2           0           2    create\n"
        "\n"
        "         1           1           0           1  attribute type\n"
        "                     1           0           1    create\n"
        "\n"
        "         2           2           0           2  hyperlink type\n"
        "                     2           0           2    create\n"
        "\n"
        "         1           0           0           0  directory element\n"
        "\n"
        "         1           0           0           0  file element\n"
        "\n"
        "         3           3           0           3  branch\n"
        "                     3           0           3    create\n"
        "\n"
        "         2           2           0           2  directory version\n"
        "                     2           0           2    create\n"
        "\n"
        "         5           5           0           5  version\n"
        "                     5           0           5    create\n"
        "\n"
        "         2           2           0           2  hyperlink\n"
        "                     2           0           2    create\n"
        "\n"
        "         2           2           0           2  user\n"
        "                     2           0           2    create\n"
        "\n"
        "         1           1           0           1  domain\n"
        "                     1           0           1    create\n"
        "\n"
        "        28          26           0          26  total in QIB\n"
        "\n"
        "Event scrubbing done.\n";
    EXPECT_TRUE(has(out, expected)) << out;
    EXPECT_TRUE(has(out, "Using scrubbing parameters: \"" + qib_params() + "\"\n")) << out;
    EXPECT_TRUE(has(out, "Started QIB \"" + stg() + "\" at ")) << out;
    // Not replicated: no operation-log messages, but the qib is finished.
    EXPECT_TRUE(has(out, "Finished QIB \"" + stg() + "\" at ")) << out;
    EXPECT_FALSE(has(out, "Oplog")) << out;
    EXPECT_TRUE(has(out, "(exit status 0).\n")) << out;
    EXPECT_EQ(events_now(), before_);

    // The short form and the statistics-only form.
    ASSERT_EQ(run({"-nlog", stg()}, &out), 0) << out;
    EXPECT_TRUE(has(out, "Number of   Events      Events      Events      Kind of event\n"
                         "objects     before      deleted     after       by meta-type\n"
                         "----------  ----------  ----------  ----------  "
                         "-------------------------------\n"
                         "         1           1           0           1  qualified item bank\n"
                         "         1           1           0           1  replica\n"))
        << out;
    ASSERT_EQ(run({"-nlog", "-stats_only", stg()}, &out), 0) << out;
    EXPECT_TRUE(has(out, "Number of   Number of   Kind of event\n"
                         "objects     events      by meta-type\n"
                         "----------  ----------  -------------------------------\n"
                         "         1           1  qualified item bank\n"))
        << out;
    EXPECT_TRUE(has(out, "        28          26  total in QIB\n\nEvent statistics done.\n")) << out;
    ASSERT_EQ(run({"-nlog", "-stats_only", "-long", stg()}, &out), 0) << out;
    EXPECT_TRUE(has(out, "Number of   Number of   Kind of event by meta-type,\n"
                         "objects     events      by event kind, by operation\n"
                         "----------  ----------  -------------------------------\n"
                         "         1           1  qualified item bank\n"
                         "                     1    create\n\n"))
        << out;
    // Statistics read no parameter file.
    EXPECT_FALSE(has(out, "Using scrubbing parameters")) << out;
}

// ---- The rules on events of known ages --------------------------------------------------

struct decision_case {
    new_event event;
    bool deleted;
    const char* why;
};

// The cases' events added to the qib: their dbids, in order.
std::vector<tbs_dbid_t> add_cases(const std::vector<decision_case>& cases) {
    std::vector<new_event> events;
    for (const decision_case& c : cases) events.push_back(c.event);
    std::string why;
    std::vector<tbs_dbid_t> dbids = add_events(events, &why);
    EXPECT_EQ(dbids.size(), cases.size()) << why;
    return dbids;
}

// Each case's event is left on REL1 unless the case deletes it.
void expect_left(const std::vector<decision_case>& cases, const std::vector<tbs_dbid_t>& dbids) {
    std::string why;
    const std::vector<tbs_dbid_t> left = events_of(REL1, &why);
    for (std::size_t i = 0; i < cases.size() && i < dbids.size(); ++i) {
        const bool present = std::find(left.begin(), left.end(), dbids[i]) != left.end();
        EXPECT_EQ(present, !cases[i].deleted) << cases[i].event.op << ": " << cases[i].why;
    }
}

TEST_F(ScrubberTest, DecisionsOnEventsOfKnownAges) {
    write_file(qib_params(),
               "# the rules of the test\n"
               "\n"
               "event chtype -keep_last 730 -keep_all 365\n"
               "event\tprotect -keep_all 10\n"
               "event lock -keep_all 30\n"
               "event rmlabel -keep_all forever\n");
    // Oldest first, as a qib records them.
    const std::vector<decision_case> cases = {
        {{REL1, MODIFY, "chtype", 400}, true, "older than -keep_all, not the last"},
        {{REL1, MODIFY, "chtype", 400}, true, "older than -keep_all, not the last"},
        {{REL1, MODIFY, "chtype", 5}, false, "the last, younger than -keep_last"},
        {{REL1, MODIFY, "protect", 20}, true, "older than -keep_all"},
        {{REL1, MODIFY, "protect", 5}, false, "younger than -keep_all"},
        {{REL1, LOCK, "lock", 1000}, true, "a lock of an object not locked"},
        {{REL1, MODIFY, "lnname", 1000}, false, "an operation the file does not name"},
        {{REL1, MODIFY, "mkdo", 1}, true, "derived objects' creations always go"},
        {{REL1, MODIFY_META, "mklabel", 1, -1}, true, "its label type is gone"},
        {{REL1, MODIFY_META, "mklabel", 1000, REL2}, false, "its label type exists, not named"},
        {{REL1, MODIFY_META, "rmlabel", 1000, REL2}, false, "named, kept forever"},
    };
    const std::vector<tbs_dbid_t> dbids = add_cases(cases);
    ASSERT_EQ(dbids.size(), cases.size());
    const int total = events_now();
    int expected_deleted = 0;
    for (const decision_case& c : cases) expected_deleted += c.deleted ? 1 : 0;

    // Decided and reported, nothing deleted.
    std::string out;
    ASSERT_EQ(run({"-nlog", "-nkview", "-ndelete", "-dump", "-long", stg()}, &out), 0) << out;
    // By kind and operation under the label types.
    EXPECT_TRUE(has(out, "         2          13           6           7  label type\n"
                         "                     2           0           2    create\n"
                         "                     1           1           0    lock\n"
                         "                     7           4           3    modify\n"))
        << out;
    EXPECT_TRUE(has(out, "                     3           2           1      chtype\n")) << out;
    EXPECT_TRUE(has(out, "                     2           1           1      protect\n")) << out;
    EXPECT_TRUE(has(out, "                     3           1           2    modify meta-data\n"))
        << out;
    EXPECT_EQ(events_now(), total);
    char totals[128];
    std::snprintf(totals, sizeof totals, "%10d  %10d  %10d  %10d  total in QIB\n", 28 + 0,
                  26 + static_cast<int>(cases.size()), expected_deleted,
                  26 + static_cast<int>(cases.size()) - expected_deleted);
    EXPECT_TRUE(has(out, totals)) << out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string head = std::to_string(dbids[i]) + " on ";
        EXPECT_EQ(has(out, "\n" + head) || out.rfind(head, 0) == 0, cases[i].deleted)
            << cases[i].event.op << ": " << cases[i].why << "\n" << out;
    }
    EXPECT_TRUE(has(out, ": chtype, modify, label type\n")) << out;
    EXPECT_TRUE(has(out, "(age 400)")) << out;
    EXPECT_TRUE(has(out, "(age 1000), last\n")) << out;

    // Deleted.
    ASSERT_EQ(run({"-nlog", "-nkview", "-trsize", "3", stg()}, &out), 0) << out;
    EXPECT_TRUE(has(out, totals)) << out;
    EXPECT_EQ(events_now(), total - expected_deleted);
    expect_left(cases, dbids);

    // A second run finds nothing more to delete.
    ASSERT_EQ(run({"-nlog", "-nkview", stg()}, &out), 0) << out;
    const int after = 26 + static_cast<int>(cases.size()) - expected_deleted;
    std::snprintf(totals, sizeof totals, "%10d  %10d  %10d  %10d  total in QIB\n", 28, after, 0,
                  after);
    EXPECT_TRUE(has(out, totals)) << out;
    EXPECT_EQ(events_now(), total - expected_deleted);
}

// The fixed rules before the file's: creations (but of hyperlinks),
// checkouts and imports stay; the last synchronisation of its operation on
// an object stays, whatever its kind.
TEST_F(ScrubberTest, FixedRulesKeepWhatTheFileWouldDelete) {
    write_file(qib_params(),
               "event exportsync -keep_all 10\n"
               "event importsync -keep_all 10\n"
               "event chepoch -keep_all 10 -keep_last 100\n"
               "event mkhlink -keep_all 10\n"
               "event rmlabel -keep_all 10\n");
    constexpr int DESTROY = 2, CREATE = 1, CHECKOUT = 3, UNLOCK = 8, IMPORT = 9;
    // Oldest first, as a qib records them.
    const std::vector<decision_case> cases = {
        {{REL1, MODIFY, "exportsync", 400}, true, "a modification's older synchronisation"},
        {{REL1, MODIFY, "exportsync", 300}, false, "a modification's last synchronisation"},
        {{REL1, DESTROY, "importsync", 400}, false, "the last synchronisation of another kind"},
        {{REL1, UNLOCK, "chepoch", 500}, true, "an older synchronisation of another kind"},
        {{REL1, UNLOCK, "chepoch", 400}, false, "the last, of another kind"},
        {{REL1, CREATE, "mkhlink", 400}, true, "a hyperlink's creation goes to the file's rule"},
        {{REL1, CREATE, "rmlabel", 400}, false, "a creation"},
        {{REL1, CHECKOUT, "rmlabel", 400}, false, "a checkout"},
        {{REL1, IMPORT, "rmlabel", 400}, false, "an import"},
        {{REL1, MODIFY_META, "rmlabel", 400, REL2}, true, "the file's rule, its type there"},
    };
    const std::vector<tbs_dbid_t> dbids = add_cases(cases);
    ASSERT_EQ(dbids.size(), cases.size());
    std::string out;
    ASSERT_EQ(run({"-nlog", "-nkview", stg()}, &out), 0) << out;
    expect_left(cases, dbids);
}

// Without -nkview the events the qib's change history reports are kept: in
// a qib this small, every one but the derived objects' creations.
TEST_F(ScrubberTest, ChangeHistoryKeepsItsEvents) {
    write_file(qib_params(), "event chtype -keep_all 365\n");
    std::string why;
    const std::vector<tbs_dbid_t> dbids =
        add_events({{REL1, MODIFY, "chtype", 400}, {REL1, MODIFY, "mkdo", 400}}, &why);
    ASSERT_EQ(dbids.size(), 2u) << why;
    std::string out;
    ASSERT_EQ(run({"-nlog", stg()}, &out), 0) << out;
    const std::vector<tbs_dbid_t> left = events_of(REL1, &why);
    EXPECT_NE(std::find(left.begin(), left.end(), dbids[0]), left.end()) << out;
    EXPECT_EQ(std::find(left.begin(), left.end(), dbids[1]), left.end()) << out;
}

// ---- The parameter file ---------------------------------------------------------------

struct param_case {
    const char* text;
    std::vector<std::string> errors;
};

TEST_F(ScrubberTest, ParameterFileErrorsNameTheirLines) {
    std::string why;
    ASSERT_EQ(add_events({{REL1, MODIFY, "chtype", 400}}, &why).size(), 1u) << why;
    const std::vector<param_case> cases = {
        {"event checkin -keep_all 30\n", {"(line 1) Unsupported operation: \"checkin\".\n"}},
        {"event chtype -keep_all 30 -keep_last 10\n",
         {"(line 1) -keep_last number of days should be >= -keep_all days.\n"}},
        {"event chtype -keep_all forever -keep_last 10\n",
         {"(line 1) -keep_last number of days should be >= -keep_all days.\n"}},
        {"oplog\n", {"(line 1) -keep is required.\n"}},
        {"export_sync -keep\n", {"(line 1) Number of days required.\n"}},
        {"purge -keep 3\n", {"(line 1) Unrecognized keyword: \"purge\".\n"}},
        {"event nosuchop -keep_all 1\n", {"(line 1) Unrecognized operation: \"nosuchop\".\n"}},
        {"event chtype -keep_all 1\nevent chtype -keep_all 2\n",
         {"(line 2) Duplicate operation: \"chtype\".\n"}},
        {"event chtype -keep_last 40\n", {"(line 1) -keep_all is required.\n"}},
        {"event chtype -keep_all\n", {"(line 1) Number of days required.\n"}},
        {"event chtype -keep_all abc\n", {"(line 1) Invalid number of days: \"abc\".\n"}},
        {"event chtype -keep_all 0\n", {"(line 1) Invalid number of days: \"0\".\n"}},
        {"event chtype -keep_all -3\n", {"(line 1) Invalid number of days: \"-3\".\n"}},
        {"event chtype -keep_all 1 -keep_all 2\n", {"(line 1) Duplicate option: \"-keep_all\".\n"}},
        {"event chtype -frob 1\n", {"(line 1) Unrecognized option: \"-frob\".\n"}},
        {"oplog -keep_all 3\n", {"(line 1) Unrecognized option: \"-keep_all\".\n"}},
        {"# rules\n\nevent chtype -keep_all 1\n  event checkin -keep_all 1\nbad\n",
         {"(line 4) Unsupported operation: \"checkin\".\n",
          "(line 5) Unrecognized keyword: \"bad\".\n"}},
    };
    for (const param_case& c : cases) {
        write_file(qib_params(), c.text);
        std::string out;
        EXPECT_EQ(run({"-nlog", "-nkview", stg()}, &out), 1) << c.text << out;
        EXPECT_TRUE(has(out, "\nqib_scrubber: Error: Errors in qib scrubbing parameters file \"" +
                                 qib_params() + "\".\n"))
            << c.text << out;
        for (const std::string& e : c.errors)
            EXPECT_TRUE(has(out, "qib_scrubber: Error: " + e)) << c.text << out;
        EXPECT_TRUE(has(out, "The following QIBs were not scrubbed due to errors: ")) << out;
        EXPECT_FALSE(has(out, "Started QIB")) << c.text << out;
        EXPECT_EQ(events_now(), before_ + 1) << c.text;
    }
}

// A line longer than the limit is not cut short into other rules (a
// "-keep_all 3650" read as "-keep_all 3" would cost the events of ten
// years): its rest is read as the next line, and the file has errors.
TEST_F(ScrubberTest, OverlongParameterLineIsNoShorterRule) {
    std::string why;
    ASSERT_EQ(add_events({{REL1, MODIFY, "chtype", 400}}, &why).size(), 1u) << why;
    const std::string head = "event chtype", tail = "-keep_all 3";
    const std::string line = head + std::string(5095 - head.size() - tail.size(), ' ') + tail;
    ASSERT_EQ(line.size(), 5095u);
    write_file(qib_params(), line + "650\nevent protect -keep_all 1\n");
    std::string out;
    EXPECT_EQ(run({"-nlog", "-nkview", stg()}, &out), 1) << out;
    EXPECT_TRUE(has(out, "qib_scrubber: Error: (line 2) Unrecognized keyword: \"650\".\n")) << out;
    EXPECT_FALSE(has(out, "Started QIB")) << out;
    EXPECT_EQ(events_now(), before_ + 1);
    // A line of just the limit ends at its newline: the next is line 2.
    write_file(qib_params(), line + "\nbad\n");
    EXPECT_EQ(run({"-nlog", "-nkview", stg()}, &out), 1) << out;
    EXPECT_TRUE(has(out, "qib_scrubber: Error: (line 2) Unrecognized keyword: \"bad\".\n")) << out;
    EXPECT_EQ(events_now(), before_ + 1);
    // Within the limit the same rule is read whole.
    write_file(qib_params(), head + " -keep_all 3650\n");
    EXPECT_EQ(run({"-nlog", "-nkview", stg()}, &out), 0) << out;
    EXPECT_EQ(events_now(), before_ + 1);
}

TEST_F(ScrubberTest, ParameterFileFallsBackToTheDefaultCopy) {
    std::string out;
    // Neither file.
    EXPECT_EQ(run({"-nlog", stg()}, &out), 1) << out;
    EXPECT_TRUE(has(out, "Error: Unable to access \"" + default_params() + "\": ")) << out;
    // The product's copy.
    write_file(default_params(), "event chtype -keep_all 1\n");
    EXPECT_EQ(run({"-nlog", "-debug", stg()}, &out), 0) << out;
    EXPECT_TRUE(has(out, "Using scrubbing parameters: \"" + default_params() + "\"\n")) << out;
    EXPECT_TRUE(has(out, "qibs_scrubber paramerters are:\nevent chtype  -keep_all 1  -keep_last 0\n"))
        << out;
    // 0 days is taken with -debug.
    write_file(qib_params(), "event chtype -keep_all 0\n");
    EXPECT_EQ(run({"-nlog", "-debug", "-ndelete", stg()}, &out), 0) << out;
    EXPECT_TRUE(has(out, "Using scrubbing parameters: \"" + qib_params() + "\"\n")) << out;
}

// The qib's owner may plant a link or a fifo in its storage directory: the
// privileged scrubber reads neither, and shows nothing of a link's target.
TEST_F(ScrubberTest, ParameterFileThatIsNoRegularFileIsRefused) {
    const std::string secret = the_layout().root + "/secret";
    write_file(secret, "hunter2 is the password\n");
    ASSERT_EQ(::symlink(secret.c_str(), qib_params().c_str()), 0);
    std::string out;
    EXPECT_EQ(run({"-nlog", stg()}, &out), 1) << out;
    EXPECT_TRUE(has(out, "Error: Unable to open file \"" + qib_params() + "\": ")) << out;
    EXPECT_FALSE(has(out, "hunter2")) << out;
    ::unlink(qib_params().c_str());
    ASSERT_EQ(::mkfifo(qib_params().c_str(), 0644), 0);
    EXPECT_EQ(run({"-nlog", stg()}, &out), 1) << out;
    EXPECT_TRUE(has(out, "Error: Unable to open file \"" + qib_params() + "\": ")) << out;
    ::unlink(qib_params().c_str());
    EXPECT_EQ(events_now(), before_);
}

// ---- Operation log and export rows -------------------------------------------------------

TEST_F(ScrubberTest, ReplicatedQibHasItsLogTrimmedAndExportRowsDeleted) {
    std::string why;
    ASSERT_TRUE(make_replicated({100, 40, 10}, {100, 50}, &why)) << why;
    ASSERT_EQ(count_oplog(&why), 3) << why;
    ASSERT_EQ(count_export_rows(&why), 2) << why;
    // Neither decides nor counts: nothing is trimmed.
    write_file(qib_params(), "event chtype -keep_all 1\noplog -keep 30\nexport_sync -keep 60\n");
    std::string out;
    ASSERT_EQ(run({"-nlog", "-ndelete", stg()}, &out), 0) << out;
    ASSERT_EQ(run({"-nlog", "-stats_only", stg()}, &out), 0) << out;
    EXPECT_FALSE(has(out, "Oplog")) << out;
    EXPECT_EQ(count_oplog(&why), 3);
    // Trimmed.
    ASSERT_EQ(run({"-nlog", stg()}, &out), 0) << out;
    EXPECT_TRUE(has(out, "\n2 Oplog entries created before ")) << out;
    EXPECT_TRUE(has(out, " have been deleted.\nOplog scrubbing done.\n1 Export rows created before "))
        << out;
    EXPECT_TRUE(has(out, "Finished QIB \"" + stg() + "\" at ")) << out;
    EXPECT_EQ(count_oplog(&why), 1) << why;
    EXPECT_EQ(count_export_rows(&why), 1) << why;
    // Again: nothing more.
    ASSERT_EQ(run({"-nlog", stg()}, &out), 0) << out;
    EXPECT_TRUE(has(out, "\n0 Oplog entries created before ")) << out;
    EXPECT_TRUE(has(out, "\n0 Export rows created before ")) << out;
    // Kept forever (the export rows with it, by default): no trimming at all.
    write_file(qib_params(), "oplog -keep forever\n");
    ASSERT_EQ(run({"-nlog", "-noevent", stg()}, &out), 0) << out;
    EXPECT_TRUE(has(out, "Oplog scrubbing done.\nqib_scrubber: Finished QIB") ||
                has(out, "Oplog scrubbing done.\nFinished QIB"))
        << out;
    EXPECT_FALSE(has(out, "Export rows")) << out;
    EXPECT_EQ(count_oplog(&why), 1) << why;
    // The export rows follow the log's days when the file gives none of their own.
    write_file(qib_params(), "oplog -keep 1\n");
    ASSERT_EQ(run({"-nlog", "-noevent", stg()}, &out), 0) << out;
    EXPECT_EQ(count_oplog(&why), 0) << why;
    EXPECT_EQ(count_export_rows(&why), 0) << why;
}

// ---- Locks -----------------------------------------------------------------------------

TEST_F(ScrubberTest, LockedQibIsGivenUpAtTheStopTime) {
    write_file(qib_params(), "event chtype -keep_all 1\n");
    std::string why;
    ASSERT_EQ(add_events({{REL1, MODIFY, "mkdo", 2}}, &why).size(), 1u) << why;
    ASSERT_TRUE(set_area_lock(true, &why)) << why;
    std::string out;
    EXPECT_EQ(run({"-nlog", "-waitunlock", "0", "-stoptime", "0", stg()}, &out), 1) << out;
    // Named by the tag of the registry.
    EXPECT_TRUE(has(out, "Warning: The QIB small was not scrubbed due to it being locked.\n"))
        << out;
    EXPECT_TRUE(has(out, "Warning: The following QIBs were not scrubbed due to errors: small.\n"))
        << out;
    EXPECT_TRUE(has(out, "(exit status 1).\n")) << out;
    EXPECT_EQ(events_now(), before_ + 1);
    // Counting waits for no lock.
    EXPECT_EQ(run({"-nlog", "-stats_only", stg()}, &out), 0) << out;
    ASSERT_TRUE(set_area_lock(false, &why)) << why;
    EXPECT_EQ(run({"-nlog", "-waitunlock", "0", "-stoptime", "0", stg()}, &out), 0) << out;
    EXPECT_EQ(events_now(), before_);
}

// A qib locked since a moment ago waits on the locked list and is tried
// again in the passes after, until it is unlocked and scrubbed.
TEST_F(ScrubberTest, LockedQibIsTriedAgainInLaterPasses) {
    constexpr std::uint32_t QIB_OBJECT = 1;
    write_file(qib_params(), "event chtype -keep_all 1\n");
    std::string why;
    ASSERT_EQ(add_events({{REL1, MODIFY, "mkdo", 2}, {QIB_OBJECT, LOCK, "lock", 0}}, &why).size(),
              2u)
        << why;
    ASSERT_TRUE(set_area_lock(true, &why)) << why;
    // Unlocked once the program says it goes on checking: in its second
    // pass or later.
    const std::string shown = the_layout().root + "/scrubber.out";
    ::unlink(shown.c_str());
    bool unlocked = false;
    std::string unlock_why;
    std::thread unlocker([&] {
        for (int i = 0; i < 3000 && !has(read_file(shown), "continuing checking them"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        unlocked = set_area_lock(false, &unlock_why);
    });
    std::string out;
    const int st = run({"-nlog", "-waitunlock", "0", "-stoptime", "1", stg()}, &out);
    unlocker.join();
    ASSERT_TRUE(unlocked) << unlock_why;
    EXPECT_EQ(st, 0) << out;
    EXPECT_TRUE(has(out, "Warning: The following QIBs are locked: small; continuing checking them "
                         "silently for "))
        << out;
    EXPECT_FALSE(has(out, "not scrubbed")) << out;
    EXPECT_TRUE(has(out, "Event scrubbing done.\n")) << out;
    EXPECT_EQ(events_now(), before_ + 1);
}

// A qib the registry places on another host is left out, by pathname and
// from the host's list alike.  The privilege test comes first and asks the
// qib's host, which this network cannot reach: the user is not known to be
// privileged there.
TEST_F(ScrubberTest, QibOfAnotherHostIsLeftOut) {
    write_file(qib_params(), "event chtype -keep_all 1\n");
    std::string why;
    ASSERT_EQ(add_events({{REL1, MODIFY, "mkdo", 2}}, &why).size(), 1u) << why;
    ASSERT_TRUE(set_registered_host("elsewhere.example"));
    std::string out;
    const int rc = run({"-nlog", stg()}, &out);
    const std::string listed = [&] {
        std::string o;
        run({"-nlog", "-lqibs"}, &o);
        return o;
    }();
    ASSERT_TRUE(set_registered_host("localhost"));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(has(out, "Warning: QIB " + stg() + " was not scrubbed becuse the user is not "
                         "privileged.\n"))
        << out;
    EXPECT_FALSE(has(out, "Started QIB")) << out;
    EXPECT_FALSE(has(listed, "Started QIB")) << listed;
    EXPECT_EQ(events_now(), before_ + 1);
}

// ---- The host's qibs and the program log ------------------------------------------------

TEST_F(ScrubberTest, AllQibsOfThisHostAndTheProgramLog) {
    std::string out;
    ASSERT_EQ(run({"-lqibs", "-stats_only"}, &out), 0) << out;
    // The messages go to the log, not to the terminal.
    EXPECT_FALSE(has(out, "Started QIB")) << out;
    const std::string log = read_file(log_path());
    EXPECT_TRUE(has(log, "QIB scrubber started at ")) << log;
    EXPECT_TRUE(has(log, "/qib_scrubber -lqibs -stats_only\n")) << log;
    EXPECT_TRUE(has(log, "Scrubbing QIBs:\n" + stg() + "\n\n")) << log;
    EXPECT_TRUE(has(log, "Started QIB \"" + stg() + "\" at ")) << log;
    EXPECT_TRUE(has(log, "Event statistics done.\n")) << log;
    EXPECT_TRUE(has(log, "(exit status 0).\n")) << log;
}

// On a terminal the run shows its progress, cleared before each message;
// the log never holds it.
TEST_F(ScrubberTest, ProgressShowsOnATerminalOnly) {
    write_file(qib_params(), "event chtype -keep_all 1\n");
    std::string shown;
    if (run_on_terminal({"-stats_only", stg()}, &shown) == -1 && shown.empty())
        GTEST_SKIP() << "no script(1) here";
    EXPECT_TRUE(has(shown, stg() + ": ")) << shown;
    EXPECT_TRUE(has(shown, " events examined\r\033[K")) << shown;
    // Cleared: the line ends with the erase sequence, and no message text
    // follows a progress text on its line.
    EXPECT_TRUE(has(shown, "\r\033[K")) << shown;
    const std::string log = read_file(log_path());
    EXPECT_TRUE(has(log, "Event statistics done.\n")) << log;
    EXPECT_FALSE(has(log, "events examined")) << log;
    EXPECT_FALSE(has(log, "\033[K")) << log;
}

}  // namespace

BROKER_ENV_MAIN()
