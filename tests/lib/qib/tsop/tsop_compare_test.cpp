// Compare, merge and the trivial merges, with recording managers: the
// vectors the managers get, their exit statuses, the bounds of the options
// text and of the vector.
#include <cstring>

#include "broker_env.h"
#include "tsop_fixture.h"

namespace {

namespace fs = std::filesystem;
using tsop_test::slurp;

// Five small files of known text: three hold "b\n" and two differ from it and from each other, so
// a test can choose how many contributors differ from the base just by naming files.
class Compare : public tsop_test::TsopTest {
protected:
    // The parent's SetUp has to run first because it fills stg, from which dir is built. Each
    // stream is a temporary closed at the end of its statement, so the text is on disk before a
    // test reads it.
    void SetUp() override {
        TsopTest::SetUp();
        dir = stg + "/work";
        fs::create_directories(dir);
        for (const auto& [name, text] : {std::pair{"base", "b\n"},
                                         {"same", "b\n"},
                                         {"same2", "b\n"},
                                         {"changed", "c\n"},
                                         {"changed2", "d\n"}})
            std::ofstream(dir + "/" + name) << text;
    }
    // Returns a temporary string. Taking c_str() of it inside a call's argument list is fine,
    // since it lives until the call ends, but a pointer kept in an array needs a named string, as
    // the contributors below have.
    std::string f(const char* name) const { return dir + "/" + name; }
    std::string dir;
};

// Each row installs its operation afresh, which also clears the log, so the logged calls must
// equal exactly one expected line.
TEST_P(Compare, TheComparisonsVector) {
    struct row {
        tbs_dbid_t type;
        int graphical, size, layout, columns;
        const char* options;
        const char* mgr;
        std::string want;  // after the operation's name
    };
    // Size 1 and layout 4 add no option. Size 2 gives -window and 3 gives -tiny; layouts 5 to 8
    // give -serial, -diff, -hstack and -vstack. Columns of 0 are left out. The options text is
    // split at blanks and tabs, so " -a\t-b  c " arrives as the three arguments -a, -b and c. Type
    // 0 runs text_file_delta.
    const std::vector<row> rows = {
        {0, 0, 1, 4, 0, nullptr, "text_file_delta", ""},
        {rec_t, 0, 2, 5, 80, " -a\t-b  c ", "rec", "|-window|-serial|-columns|80|-a|-b|c"},
        {rec_t, 0, 3, 6, 0, "", "rec", "|-tiny|-diff"},
        // Graphical: no window and no columns.
        {rec_t, 1, 2, 7, 80, nullptr, "rec", "|-hstack"},
        {rec_t, 1, 3, 8, 0, nullptr, "rec", "|-tiny|-vstack"},
    };
    const char* files[] = {"/f/one", "/f/two"};
    const char* names[] = {"one@@/main/1", "two"};
    for (const row& r : rows) {
        SCOPED_TRACE(r.want);
        // A graphical call runs a separate operation with an x before its name, so the script and
        // the log read back must carry that name.
        const char* name = r.graphical ? "xcompare" : "compare";
        op(r.mgr, name, 0);
        // 7 is neither of the two answers, so the later check shows that the call stored a result
        // rather than leaving the variable alone.
        int identical = 7;
        ASSERT_EQ(tsop_compare(h, r.type, r.graphical, r.options, r.size, r.layout, r.columns, 2,
                               files, 2, names, &identical),
                  0);
        EXPECT_EQ(identical, 1);
        // The order is part of the contract: size, layout and columns, then the caller's options,
        // then the -fname pairs, and the files last. The name stays as given ("one@@/main/1")
        // while the path follows separately ("/f/one").
        EXPECT_EQ(calls(r.mgr, name),
                  std::vector<std::string>{std::string(name) + r.want +
                                           "|-fname|one@@/main/1|-fname|two|/f/one|/f/two"});
    }
}

// The manager's exit status carries the answer: 0 means identical and 1 means different, both
// successful calls, while 2 is a failure and leaves identical at 0.
TEST_P(Compare, TheComparisonsExitStatuses) {
    const char* files[] = {"/a", "/b"};
    struct row {
        int exit_status;
        tbs_status_t want;
        int identical;
    };
    for (const row& r : {row{0, 0, 1}, row{1, 0, 0}, row{2, TBS_ST_ERROR, 0}}) {
        op("rec", "compare", r.exit_status);
        capture();
        int identical = 7;
        EXPECT_EQ(tsop_compare(h, rec_t, 0, nullptr, 1, 4, 0, 2, files, 0, nullptr, &identical),
                  r.want);
        const std::string said = captured();
        EXPECT_EQ(identical, r.identical);
        // Both sides are booleans, so this demands the message for exit status 2 and equally its
        // absence for 0 and 1: files that differ are no error to report.
        EXPECT_EQ(said.find("Type manager \"rec\" failed compare operation.") != std::string::npos,
                  r.want != 0);
    }
    // Installing again drops the call logged by the last row. The one success that follows is then
    // the single call counted at the end, which shows that the two refused comparisons started no
    // script.
    op("rec", "compare", 0);
    int identical = 7;
    EXPECT_EQ(tsop_compare(h, rec_t, 0, nullptr, 1, 4, 0, 2, files, 0, nullptr, &identical), 0);
    // A type without a manager, a transaction open.
    EXPECT_EQ(tsop_compare(h, none_t, 0, nullptr, 1, 4, 0, 2, files, 0, nullptr, &identical),
              TBS_ST_ERROR);
    // A transaction opened just for reading is enough for refusal. It is ended before the final
    // checks so that the handle is back in its idle state.
    ASSERT_EQ(map_db_start_trans_ext(h, DB_AREA_OBJECTS, DB_INTENT_READ), 0);
    EXPECT_EQ(tsop_compare(h, rec_t, 0, nullptr, 1, 4, 0, 2, files, 0, nullptr, &identical),
              TBS_ST_ERROR);
    EXPECT_EQ(map_db_end_trans_ext(h), 0);
    EXPECT_EQ(calls("rec", "compare").size(), 1u);
    expect_clean();
}

// Out-of-range arguments, options past 511 bytes and vectors past 200
// slots run nothing.
TEST_P(Compare, BoundsOfTheArgumentsAndTheVector) {
    op("rec", "compare", 0);
    op("rec", "merge", 0);
    const char* two[] = {"/a", "/b"};
    int flag = 0;
    struct row {
        int size, layout, mode;
    };
    // Each row has one value just outside its range, the others being valid: size runs from 1 to
    // 3, layout from 4 to 8 and mode from 9 to 13.
    for (const row& r : {row{0, 4, 10}, row{4, 4, 10}, row{1, 3, 10}, row{1, 9, 10}, row{1, 4, 8},
                         row{1, 4, 14}}) {
        // A comparison takes no mode, so the rows whose mode is the bad value (8 and 14) are valid
        // comparisons and go to the merge alone.
        if (r.mode == 10) {
            EXPECT_EQ(
                tsop_compare(h, rec_t, 0, nullptr, r.size, r.layout, 0, 2, two, 0, nullptr, &flag),
                TBS_ST_EINVAL);
        }
        EXPECT_EQ(tsop_merge(h, rec_t, 0, nullptr, f("out").c_str(), r.mode, nullptr, r.size,
                             r.layout, 0, 2, two, 0, nullptr, &flag),
                  TBS_ST_EINVAL);
    }
    EXPECT_TRUE(calls("rec", "compare").empty());
    // A pair of strings around the limit: the longest text accepted and one byte more. Having no
    // blanks, each would be a single argument.
    const std::string at_limit(TSOP_OPTIONS_MAX, 'x'), past(TSOP_OPTIONS_MAX + 1, 'x');
    EXPECT_EQ(tsop_compare(h, rec_t, 0, at_limit.c_str(), 1, 4, 0, 2, two, 0, nullptr, &flag), 0);
    EXPECT_EQ(tsop_compare(h, rec_t, 0, past.c_str(), 1, 4, 0, 2, two, 0, nullptr, &flag),
              TBS_ST_EINVAL);
    EXPECT_EQ(tsop_merge(h, rec_t, 0, nullptr, f("out").c_str(), 10, past.c_str(), 1, 4, 0, 2, two,
                         0, nullptr, &flag),
              TBS_ST_EINVAL);
    // The text at the limit was logged and the longer one was not, so the refusal came before the
    // script was started.
    EXPECT_EQ(calls("rec", "compare").size(), 1u);
    EXPECT_EQ(calls("rec", "compare")[0], "compare|" + at_limit + "|/a|/b");
    // The operation's name, the files and the closing null: 200 slots.
    std::vector<std::string> paths;
    // 199 paths, /p0 to /p198, serve both operations below, which differ just in how many they
    // pass. A comparison of 198 files fills 1 + 198 + 1 = 200 slots; with 199 it would need 201.
    for (int i = 0; i < 199; ++i) paths.push_back("/p" + std::to_string(i));
    std::vector<const char*> ptrs;
    // The pointers are taken after paths is complete. Taken while it still grew, they could
    // dangle, because a growing vector moves its strings.
    for (const std::string& p : paths) ptrs.push_back(p.c_str());
    EXPECT_EQ(tsop_compare(h, rec_t, 0, nullptr, 1, 4, 0, 198, ptrs.data(), 0, nullptr, &flag), 0);
    EXPECT_EQ(tsop_compare(h, rec_t, 0, nullptr, 1, 4, 0, 199, ptrs.data(), 0, nullptr, &flag),
              TBS_ST_EINVAL);
    // Merge: its name, "-out" and the path, contributors, null.
    EXPECT_EQ(tsop_merge(h, rec_t, 0, nullptr, f("out").c_str(), 10, nullptr, 1, 4, 0, 196,
                         ptrs.data(), 0, nullptr, &flag),
              0);
    // With 196 contributors the merge's vector is 1 + 2 + 196 + 1 = 200 slots, which fits; this
    // one more makes 201. A base, options or names would use up slots too and lower the number of
    // contributors that fit.
    EXPECT_EQ(tsop_merge(h, rec_t, 0, nullptr, f("out").c_str(), 10, nullptr, 1, 4, 0, 197,
                         ptrs.data(), 0, nullptr, &flag),
              TBS_ST_EINVAL);
    // Two comparisons ran, the one with options at the limit and the one with 198 files, and one
    // merge.
    EXPECT_EQ(calls("rec", "compare").size(), 2u);
    EXPECT_EQ(calls("rec", "merge").size(), 1u);
    // The recording script writes no output of its own, so even the merge that did run leaves the
    // path absent.
    EXPECT_FALSE(fs::exists(f("out")));
}

TEST_P(Compare, TheMergesVectorAndExitStatuses) {
    // Named strings own the text that contribs points to for the whole test.
    const std::string base = f("base"), c1 = f("changed"), c2 = f("changed2");
    const char* contribs[] = {c1.c_str(), c2.c_str()};
    // There is one name more than there are contributors: the first belongs to the base and the
    // rest follow the contributors' order.
    const char* names[] = {"base@@/main/0", "mine", "theirs"};
    op("rec", "merge", 0);
    int unfinished = 7;
    // Two contributors differ: the manager merges.
    ASSERT_EQ(tsop_merge(h, rec_t, 0, base.c_str(), f("out").c_str(), 9, nullptr, 2, 6, 72, 2,
                         contribs, 3, names, &unfinished),
              0);
    EXPECT_EQ(unfinished, 0);
    // Mode 9 gives the leading -q, then come the base, the output, size 2 as -window, layout 6 as
    // -diff, the columns, the names and the contributors.
    EXPECT_EQ(calls("rec", "merge"),
              std::vector<std::string>{"merge|-q|-base|" + base + "|-out|" + f("out") +
                                       "|-window|-diff|-columns|72|-fname|base@@/main/0|-fname|"
                                       "mine|-fname|theirs|" +
                                       c1 + "|" + c2});
    struct row {
        int mode;
        const char* option;
    };
    // Modes 11, 12 and 13 each put their own option first, and mode 10 puts none. The call is
    // graphical, so size 2 and 72 columns leave no trace in the vector, and the null base leaves
    // out -base.
    for (const row& r :
         {row{11, "-qall|"}, row{12, "-abort|"}, row{13, "-qntrivial|"}, row{10, ""}}) {
        op("text_file_delta", "xmerge", 0);
        ASSERT_EQ(tsop_merge(h, 0, 1, nullptr, "/o", r.mode, nullptr, 2, 4, 72, 2, contribs, 0,
                             nullptr, &unfinished),
                  0);
        EXPECT_EQ(calls("text_file_delta", "xmerge"),
                  std::vector<std::string>{"xmerge|" + std::string(r.option) + "-out|/o|" + c1 +
                                           "|" + c2});
    }
    struct exits {
        int exit_status;
        tbs_status_t want;
        int unfinished;
    };
    // Exit status 3 is a successful call with unfinished set to 1; exit status 1 is an error with
    // unfinished at 0. A caller has to look at both results to tell a complete merge from a
    // partial one.
    for (const exits& e : {exits{1, TBS_ST_ERROR, 0}, exits{3, 0, 1}, exits{0, 0, 0}}) {
        op("rec", "merge", e.exit_status);
        unfinished = 7;
        // Both contributors differ from the base, so the merge cannot be settled trivially and the
        // manager's exit status is what decides.
        EXPECT_EQ(tsop_merge(h, rec_t, 0, base.c_str(), "/o", 10, "-x", 1, 4, 0, 2, contribs, 0,
                             nullptr, &unfinished),
                  e.want);
        EXPECT_EQ(unfinished, e.unfinished);
    }
    ASSERT_EQ(map_db_start_trans_ext(h, DB_AREA_OBJECTS, DB_INTENT_READ), 0);
    EXPECT_EQ(tsop_merge(h, rec_t, 0, base.c_str(), "/o", 10, "-x", 1, 4, 0, 2, contribs, 0,
                         nullptr, &unfinished),
              TBS_ST_ERROR);
    EXPECT_EQ(map_db_end_trans_ext(h), 0);
    expect_clean();
}

// When at most one contributor differs from the base, the merge is done by copying a file and the
// manager stays out of it. The table also covers the options and modes that change this.
TEST_P(Compare, TrivialMergesAreSettledWithoutTheManager) {
    op("rec", "merge", 0);
    const std::string base = f("base");
    struct row {
        const char* what;
        std::vector<std::string> contribs;
        // names[0] is the base's and names[i + 1] is contributor i's; a contributor past the end
        // of the list is called by its path. With {"B", "x"} and three contributors, the second
        // has no name, so the message shows its path.
        std::vector<std::string> names;
        const char* options;
        int mode;
        std::string said;    // empty: the manager runs
        std::string output;  // the output's text
    };
    // With -copy the first contributor is copied though both differ from the base, giving "d\n"
    // and not "c\n", and even in mode 11. Adding -directory hands the merge to the manager, and so
    // does mode 11 without -copy, although one contributor equals the base.
    const std::vector<row> rows = {
        {"only the second differs",
         {f("same"), f("changed")},
         {"B", "mine", "theirs"},
         nullptr,
         10,
         "Trivial merge: \"mine\" is same as base \"B\".",
         "c\n"},
        {"only the first differs",
         {f("changed"), f("same")},
         {},
         nullptr,
         9,
         "Trivial merge: \"" + f("same") + "\" is same as base \"" + base + "\".",
         "c\n"},
        {"all identical", {f("same"), f("same2")}, {}, nullptr, 10, "Files are identical", "b\n"},
        {"one of three differs",
         {f("same"), f("changed"), f("same2")},
         {"B", "x"},
         nullptr,
         10,
         "Trivial merge: only \"" + f("changed") + "\" differs from base \"B\".",
         "c\n"},
        {"copy mode",
         {f("changed2"), f("changed")},
         {"B", "first"},
         "-copy",
         11,
         "Copying \"first\" to output file.",
         "d\n"},
        {"copy with a directory", {f("same"), f("changed")}, {}, "-copy -directory", 10, "", ""},
        {"the all-question mode", {f("same"), f("changed")}, {}, nullptr, 11, "", ""},
        {"two differ", {f("changed"), f("changed2")}, {}, nullptr, 10, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string out = f("out");
        // The previous row's output has to go, since an existing output makes a trivial merge
        // fail, and the rows where the manager runs check that no output appears.
        fs::remove(out);
        op("rec", "merge", 0);
        // The arrays borrow the strings of the row, which outlives the call.
        std::vector<const char*> c, n;
        for (const std::string& s : r.contribs) c.push_back(s.c_str());
        for (const std::string& s : r.names) n.push_back(s.c_str());
        capture();
        int unfinished = 7;
        ASSERT_EQ(tsop_merge(h, rec_t, 0, base.c_str(), out.c_str(), r.mode, r.options, 1, 4, 0,
                             static_cast<int>(c.size()), c.data(), static_cast<int>(n.size()),
                             n.data(), &unfinished),
                  0);
        const std::string said = captured();
        EXPECT_EQ(unfinished, 0);
        if (r.said.empty()) {
            EXPECT_EQ(calls("rec", "merge").size(), 1u);
            // The recording manager writes nothing, so a file here would mean that a trivial merge
            // had been done before the manager was run.
            EXPECT_FALSE(fs::exists(out));
        } else {
            EXPECT_TRUE(calls("rec", "merge").empty());
            EXPECT_NE(said.find(r.said), std::string::npos) << said;
            EXPECT_EQ(slurp(out), r.output);
        }
    }
    // An output that exists is left alone.
    std::ofstream(f("out")) << "kept";
    // The first contributor equals the base, so this would be a trivial merge writing "c\n" over
    // the output; "kept" shows that the existing file was not truncated either.
    const std::string same = f("same"), changed = f("changed");
    const char* c[] = {same.c_str(), changed.c_str()};
    int unfinished = 0;
    capture();
    EXPECT_EQ(tsop_merge(h, rec_t, 0, base.c_str(), f("out").c_str(), 10, nullptr, 1, 4, 0, 2, c, 0,
                         nullptr, &unfinished),
              TBS_ST_ERROR);
    EXPECT_NE(captured().find("Unable to create file \"" + f("out") + "\""), std::string::npos);
    EXPECT_EQ(slurp(f("out")), "kept");
    // A contributor that cannot be read.
    const std::string gone = f("gone");
    // The trivial merge is called directly here, so the failure to read is seen by itself. It
    // reports an error with done at 0, which is distinct from a merge that is merely not trivial,
    // and creates no output.
    const char* g[] = {gone.c_str(), changed.c_str()};
    int done = 7;
    EXPECT_EQ(tsop_try_trivial_merge(base.c_str(), f("out2").c_str(), 2, g, 0, nullptr, &done, 0),
              TBS_ST_ERROR);
    EXPECT_EQ(done, 0);
    EXPECT_FALSE(fs::exists(f("out2")));
}

// The TEST_P bodies above run through this instantiation, once for each level listed, which is one
// schema level here.
INSTANTIATE_TEST_SUITE_P(Levels, Compare, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
