// Elements, branches, version maps, states and branch types on fixture
// qibs at feature levels 6, 7 and 8: version id strings and branch paths
// as tables, the cursor frame on every iteration, the mastership scans,
// the getters, and every operation given no object or one of another kind.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "db/db_admin.h"
#include "db/db_obj.h"
#include "elem/elem_internal.h"
#include "fixture/pending_fakes.h"
#include "fixture/qib_builder.h"
#include "ks/trace.h"
#include "qib/branch.h"
#include "qib/brtype.h"
#include "qib/elem.h"
#include "qib/map_cache.h"
#include "qib/state.h"
#include "qib/vermap.h"
#include "tbs/status.h"

namespace {

using qib_build::InfoTest;
using qib_build::tree;

// Shared by the TEST_P cases of this suite; the two helpers turn printed text and trace output
// into values a test can compare.
class Elems : public InfoTest {
protected:
    // What the call printed, with the call's status.
    template <class F>
    std::string printed(F&& call) {
        // Only the text is returned. A caller that needs the status assigns it to a variable of
        // its own inside the lambda.
        capture();
        call();
        return captured();
    }
    // How many transactions the call started on the handle (read
    // transactions start lazily, so the database's own starts tell
    // nothing): the handle layer's trace of each start, counted.
    template <class F>
    int transactions(F&& call) {
        // Trace is on only around the call. Left on, its lines would land in later captures, many
        // of which expect empty output.
        imsg_set_trace_verbosity(4);
        imsg_set_trace_subsys("qib/map");
        const std::string out = printed(call);
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys(nullptr);
        int n = 0;
        // Each search starts one character after the last hit, so every start line adds exactly
        // one to n.
        for (std::size_t at = out.find("starting transaction for"); at != std::string::npos;
             at = out.find("starting transaction for", at + 1))
            ++n;
        return n;
    }
};

// ---- Version id strings ---------------------------------------------------------------------

TEST_P(Elems, VersionIdStringsResolveAsTheTableSays) {
    const tree t = qib_build::standard_tree(b());
    open_handle();
    // The dbids are known only once the tree is built, so the table names a version by an
    // enumerator and want_of turns it into the dbid of this run. none maps to 0, the value
    // expected on a not-found.
    enum which { none, main0, main2, main3, main4, dev1, abfix0 };
    auto want_of = [&](which w) -> tbs_dbid_t {
        switch (w) {
        case none: return 0;
        case main0: return t.mainv[0];
        case main2: return t.mainv[2];
        case main3: return t.mainv[3];
        case main4: return t.mainv[4];
        case dev1: return t.devv[1];
        case abfix0: return t.abfixv;
        }
        return 0;
    };
    // One id string with its as-of time. A time of 0 means no limit, and the version and the flag
    // are compared only when the status is 0 or TBS_ST_NOT_FOUND.
    struct row {
        const char* idstr;
        std::int32_t sec, usec;  // as-of time
        tbs_status_t status;
        which version;
        int time_flag;
        const char* message;  // printed text expected, "" none
    };
    // The time rows pin when versions were made. At 350 s the latest on /main is version 2, at 500
    // s and 39 microseconds it is 3, and one microsecond later it is 4, so a version made exactly
    // at the given time counts. The flag is 1 where the time held back a later version, also when
    // nothing is left, as at 50 s. Labels other than LATEST ignore the time and leave the flag 0.
    const row rows[] = {
        {"/main/4", 0, 0, 0, main4, 0, ""},
        {"/main/0", 0, 0, 0, main0, 0, ""},
        {"main/4", 0, 0, 0, main4, 0, ""},
        {"//main///4", 0, 0, 0, main4, 0, ""},
        {"/main/5", 0, 0, TBS_ST_NOT_FOUND, none, 0, ""},  // checked out
        {"/main/9", 0, 0, TBS_ST_NOT_FOUND, none, 0, ""},
        {"/main/LATEST", 0, 0, 0, main4, 0, ""},
        {"/main/LATEST", 350, 0, 0, main2, 1, ""},
        {"/main/LATEST", 500, 40, 0, main4, 0, ""},
        {"/main/LATEST", 500, 39, 0, main3, 1, ""},
        {"/main/LATEST", 50, 0, TBS_ST_NOT_FOUND, none, 1, ""},
        {"/main/REL1", 0, 0, 0, main2, 0, ""},
        {"/main/REL2", 150, 0, 0, main3, 0, ""},  // labels ignore the time
        {"/main/dev/1", 0, 0, 0, dev1, 0, ""},
        {"/main/dev/REL1", 0, 0, 0, dev1, 0, ""},
        {"/main/a/.../fix/0", 0, 0, 0, abfix0, 0, ""},
        {"REL2", 0, 0, 0, main3, 0, ""},
        {"VM", 0, 0, 0, main3, 0, ""},                       // through REL2
        {"VMB", 0, 0, TBS_ST_NOT_FOUND, none, 0, ""},        // BASE stops maps
        {"VMC", 0, 0, TBS_ST_NOT_FOUND, none, 0, ""},        // one step only
        {"LATEST", 0, 0, TBS_ST_NOT_FOUND, none, 0, ""},     // an ordinary label here
        {"NOSUCH", 0, 0, TBS_ST_NOT_FOUND, none, 0, ""},
        {"/main/4294967296", 0, 0, TBS_ST_NOT_FOUND, none, 0, ""},  // a label name
        {"/nosuch/4", 0, 0, TBS_ST_NOT_FOUND, none, 0, ""},
        {"/dev/1", 0, 0, TBS_ST_NOT_FOUND, none, 0, ""},
        {"/main/dev/fix/0", 0, 0, TBS_ST_NOT_FOUND, none, 0, ""},
        {"/main/.../other/0", 0, 0, TBS_ST_NOT_FOUND, none, 0, ""},
        {"REL1", 0, 0, TBS_ST_ERROR, none, 0, "More than one version with label of type \"REL1\""},
        {"4", 0, 0, TBS_ST_ERROR, none, 0, "Ambiguous version id: \"4\""},
        {"/main/", 0, 0, TBS_ST_ERROR, none, 0, "Invalid version id: \"/main/\""},
        {"/", 0, 0, TBS_ST_ERROR, none, 0, "Invalid version id: \"/\""},
        {"/main/.../fix/0", 0, 0, TBS_ST_ERROR, none, 0, "Ambiguous branch pathname"},
        {"/main/x.../y/0", 0, 0, TBS_ST_ERROR, none, 0, "Malformed branch pathname"},
        {"/main/{version(/main/4)}", 0, 0, 0, main4, 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.idstr) + " as of " + std::to_string(r.sec));
        tbs_dbid_t v = 77;
        int flag = 77;
        const tbs_timeval_t as_of{r.sec, r.usec};
        tbs_status_t st = 0;
        // printed returns only the text, so the lambda puts the status into st.
        const std::string out =
            printed([&] { st = elem_idstr_time_to_version(h, t.elem, r.idstr, &as_of, &v, &flag); });
        EXPECT_EQ(st, r.status);
        if (st == 0 || st == TBS_ST_NOT_FOUND) {
            EXPECT_EQ(v, want_of(r.version));
            EXPECT_EQ(flag, r.time_flag);
        }
        // Rows without a message, the not-found ones among them, must stay silent: a version that
        // does not exist is an answer to the caller and not a reported error.
        if (r.message[0] != '\0')
            EXPECT_NE(out.find(r.message), std::string::npos) << out;
        else
            EXPECT_EQ(out, "");
        expect_clean();
        // Without a time: the latest without limit.
        if (r.sec == 0) {
            tbs_dbid_t v2 = 77;
            capture();
            EXPECT_EQ(elem_idstr_to_version(h, t.elem, r.idstr, &v2), r.status);
            captured();
            if (st == 0) { EXPECT_EQ(v2, v); }
        }
    }
    // The null and the empty string are internal errors, written nowhere.
    tbs_dbid_t v = 77;
    capture();
    EXPECT_EQ(elem_idstr_to_version(h, t.elem, "", &v), TBS_ST_ERROR);
    EXPECT_EQ(elem_idstr_to_version(h, t.elem, nullptr, &v), TBS_ST_ERROR);
    captured();
    // The log names the timed function although the plain one was called, so the plain form is
    // expected to do its work through it.
    EXPECT_NE(error_log().find("elem_idstr_time_to_version"), std::string::npos);
    expect_clean();
}

// The leaf of an id string is a version number if it reads as an unsigned 32-bit value. Anything
// else is left to be looked up as a label.
TEST(ElemSteps, VersionNumbersAreReadAsA32BitHostReadsThem) {
    struct row {
        const char* leaf;
        bool number;
        std::uint32_t value;
    };
    // A minus sign negates the value modulo 2^32, so \"-1\" gives 4294967295 and \"-4294967295\"
    // gives 1. The digits themselves must fit 32 bits: 4294967296 is refused with either sign
    // instead of wrapping to 0. A leading blank or plus sign is accepted; trailing letters, hex
    // notation and the empty string are not.
    const row rows[] = {
        {"0", true, 0},
        {"4", true, 4},
        {" 7", true, 7},
        {"+7", true, 7},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"18446744073709551617", false, 0},
        {"-1", true, 4294967295u},
        {"-4294967295", true, 1},
        {"-4294967296", false, 0},
        {"-18446744073709551615", false, 0},
        {"4a", false, 0},
        {"", false, 0},
        {"REL1", false, 0},
        {"0x10", false, 0},
    };
    for (const row& r : rows) {
        // n is compared only for rows that are numbers, so its value after a refusal is left open.
        std::uint32_t n = 99;
        EXPECT_EQ(elem_internal::leaf_version_number(r.leaf, &n), r.number) << r.leaf;
        if (r.number) { EXPECT_EQ(n, r.value) << r.leaf; }
    }
}

// split_idstr cuts an id string at the last slash that is not inside braces, into the branch path
// and the leaf.
TEST(ElemSteps, TheSplitKeepsBracesWholeAndRefusesAMissingLeaf) {
    using elem_internal::split_result;
    struct row {
        const char* idstr;
        split_result result;
        const char* branch;
        const char* leaf;
    };
    // The slashes in \"{a/b}\" and in the quoted label type belong to the leaf. Without a slash
    // the branch is empty, while \"/x\" gives \"/\", which keeps the two apart. Repeated slashes
    // before the leaf are dropped from the branch, and a brace that is never closed is an ordinary
    // leaf.
    const row rows[] = {
        {"/main/4", split_result::ok, "/main", "4"},
        {"4", split_result::ok, "", "4"},
        {"/main/{a/b}", split_result::ok, "/main", "{a/b}"},
        {"{lbtype(\"x/y\")}", split_result::ok, "", "{lbtype(\"x/y\")}"},
        {"/x", split_result::ok, "/", "x"},
        {"a//b", split_result::ok, "a", "b"},
        {"/main/", split_result::ends_in_slash, "", ""},
        {"/main/{", split_result::ok, "/main", "{"},
    };
    char branch[elem_internal::IDSTR_PART_SIZE], leaf[elem_internal::IDSTR_PART_SIZE];
    for (const row& r : rows) {
        EXPECT_EQ(elem_internal::split_idstr(r.idstr, branch, leaf), r.result) << r.idstr;
        // The parts are compared only on success; after a refusal the contents of the two buffers
        // are not relied on.
        if (r.result == split_result::ok) {
            EXPECT_STREQ(branch, r.branch) << r.idstr;
            EXPECT_STREQ(leaf, r.leaf) << r.idstr;
        }
    }
    // A leaf of 1,023 bytes fits; one more does not.
    const std::string fits = "/main/" + std::string(1023, 'x');
    // The limit applies to the part and not to the whole string, which is 1,029 bytes long here
    // with \"/main/\" in front.
    EXPECT_EQ(elem_internal::split_idstr(fits.c_str(), branch, leaf), split_result::ok);
    const std::string past = "/main/" + std::string(1024, 'x');
    EXPECT_EQ(elem_internal::split_idstr(past.c_str(), branch, leaf), split_result::too_long);
}

// ---- Branch paths ---------------------------------------------------------------------------

TEST_P(Elems, BranchPathsAndPatternsFindTheirBranch) {
    const tree t = qib_build::standard_tree(b());
    open_handle();
    // The branch is compared in every row, so want is 0 for a not-found and for an error alike.
    struct row {
        const char* path;
        tbs_status_t status;
        tbs_dbid_t want;
        const char* message;
    };
    // \"...\" must be a whole component, may stand once and may not be the last. It covers any
    // number of components, none included, so \"/main/.../dev\" finds /main/dev. \"/main/.../fix\"
    // fits both /main/fix and /main/a/b/fix and is therefore an error. The messages quote the path
    // after a missing leading slash was added, as the row \".../a/.../b\" shows.
    const row rows[] = {
        {"/main", 0, t.main, ""},
        {"main", 0, t.main, ""},
        {"//main///dev", 0, t.dev, ""},
        {"/main/a/b/fix", 0, t.abfix, ""},
        {"dev", TBS_ST_NOT_FOUND, 0, ""},  // a bare name finds main branches only
        {".../dev", 0, t.dev, ""},
        {"/main/.../dev", 0, t.dev, ""},  // "..." covering no component
        {"/main/a/.../fix", 0, t.abfix, ""},
        {"/main/.../b/fix", 0, t.abfix, ""},
        {".../b/fix", 0, t.abfix, ""},
        // The suffix is compared component by component from the end, not
        // only counted: /main/a/b/fix has room for "/a/fix" but ends "/b/fix".
        {"/main/.../a/fix", TBS_ST_NOT_FOUND, 0, ""},
        {"/main/.../a/b/fix", 0, t.abfix, ""},
        {"/main/a/.../b/fix", 0, t.abfix, ""},
        {"/main/a/b/.../fix", 0, t.abfix, ""},
        {"/main/b/.../fix", TBS_ST_NOT_FOUND, 0, ""},
        {"/other/.../fix", TBS_ST_NOT_FOUND, 0, ""},
        {"/main/.../other", TBS_ST_NOT_FOUND, 0, ""},
        {"/main/.../nosuch", TBS_ST_NOT_FOUND, 0, ""},
        {"/main/nosuch", TBS_ST_NOT_FOUND, 0, ""},
        {"/", TBS_ST_NOT_FOUND, 0, ""},
        {"", TBS_ST_NOT_FOUND, 0, ""},
        {"/main/.../fix", TBS_ST_ERROR, 0, "Ambiguous branch pathname: \"/main/.../fix\""},
        {"/main/...", TBS_ST_ERROR, 0, "Malformed branch pathname: \"/main/...\""},
        {"/main/x.../y", TBS_ST_ERROR, 0, "Malformed branch pathname"},
        {".../a/.../b", TBS_ST_ERROR, 0, "Malformed branch pathname: \"/.../a/.../b\""},
        {"/main/...x/y", TBS_ST_ERROR, 0, "Malformed branch pathname"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        // got starts at 77 in each row, so the 0 expected on failure must have been written by
        // this call.
        tbs_dbid_t got = 77;
        tbs_status_t st = 0;
        const std::string out = printed([&] { st = elem_get_branch(h, t.elem, r.path, &got); });
        EXPECT_EQ(st, r.status);
        EXPECT_EQ(got, r.want);
        if (r.message[0] != '\0')
            EXPECT_NE(out.find(r.message), std::string::npos) << out;
        else
            EXPECT_EQ(out, "");
        expect_clean();
    }
    // A null path is an internal error, not a lookup.
    tbs_dbid_t got = 77;
    capture();
    EXPECT_EQ(elem_get_branch(h, t.elem, nullptr, &got), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(got, 0u);
    // A path longer than the buffer once "/" is put in front: malformed.
    const std::string long_path(1023, 'm');
    capture();
    // The 1,023 letters, the added slash and the ending zero make 1,025 bytes.
    EXPECT_EQ(elem_get_branch(h, t.elem, long_path.c_str(), &got), TBS_ST_ERROR);
    EXPECT_NE(captured().find("Malformed branch pathname"), std::string::npos);
    expect_clean();
}

// A branch's path name is put together from its ancestors up to the main branch. The second half
// tests branch_pname_next_brname, which takes such a path apart again.
TEST_P(Elems, BranchPathNamesClimbTheTreeAndRefuseABufferOneByteShort) {
    const tree t = qib_build::standard_tree(b());
    open_handle();
    char buf[BRANCH_PNAME_SIZE];
    ASSERT_EQ(branch_get_pname(h, t.main, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "/main");
    ASSERT_EQ(branch_get_pname(h, t.abfix, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "/main/a/b/fix");
    // 13 characters and the ending zero make 14 bytes. A size of 14 must do, while 13 must be
    // refused and not give a shortened name.
    const std::size_t need = std::strlen("/main/a/b/fix") + 1;
    ASSERT_EQ(branch_get_pname(h, t.abfix, static_cast<int>(need), buf), 0);
    capture();
    EXPECT_EQ(branch_get_pname(h, t.abfix, static_cast<int>(need - 1), buf), TBS_ST_ERROR);
    EXPECT_EQ(branch_get_pname(h, t.abfix, 0, buf), TBS_ST_ERROR);
    captured();
    EXPECT_NE(error_log().find("String buffer too small"), std::string::npos);
    // The walker of components.
    struct step {
        const char* text;
        int pos;
        tbs_status_t status;
        const char* comp;
        int next;
    };
    // pos is both input and output: the index just after the component that was returned.
    // \"/main/dev\" gives \"main\" and 5, then \"dev\" and 9, then an empty component with pos
    // still 9, which ends the walk. In \"//a///b\" runs of slashes are skipped, so the indexes are
    // 3 and 7. A null text acts like an empty one.
    const step steps[] = {
        {"/main/dev", 0, 0, "main", 5}, {"/main/dev", 5, 0, "dev", 9},
        {"/main/dev", 9, 0, "", 9},     {"//a///b", 0, 0, "a", 3},
        {"//a///b", 3, 0, "b", 7},      {"", 0, 0, "", 0},
        {nullptr, 0, 0, "", 0},         {"/abcd", 0, 0, "abcd", 5}, {"/abcde", 0, TBS_ST_ENAMETOOLONG, "", 0},
    };
    for (const step& s : steps) {
        // Five bytes hold \"abcd\" and its ending zero, so the row with \"abcde\" is one character
        // too long.
        char comp[5];
        int pos = s.pos;
        capture();
        EXPECT_EQ(branch_pname_next_brname(s.text, &pos, sizeof comp, comp), s.status);
        captured();
        // After a name that is too long, neither the component nor the position is compared.
        if (s.status == 0) {
            EXPECT_STREQ(comp, s.comp);
            EXPECT_EQ(pos, s.next);
        }
    }
    expect_clean();
}

// ---- Versions on a branch ---------------------------------------------------------------------

TEST_P(Elems, LatestAndLabelledVersionsOfABranch) {
    // The questions of this test concern one branch at a time. Labels that are ambiguous in the
    // whole element can still name a single version there.
    const tree t = qib_build::standard_tree(b());
    open_handle();
    tbs_dbid_t v = 0;
    int flag = 7;
    ASSERT_EQ(branch_get_latest_ver(h, t.main, &v), 0);
    EXPECT_EQ(v, t.mainv[4]);
    // 350 s lies after /main/2 and before /main/3 was made, so version 2 is the latest at that
    // time and the flag says that later ones exist.
    const tbs_timeval_t between{350, 0};
    ASSERT_EQ(branch_get_time_latest_ver(h, t.main, &between, &v, &flag), 0);
    EXPECT_EQ(v, t.mainv[2]);
    EXPECT_EQ(flag, 1);
    // Asked through the label functions, the label type LATEST stands for the newest version of
    // the branch, and in the timed form it obeys the time as well.
    ASSERT_EQ(branch_get_label_ver(h, t.main, t.latest, &v), 0);
    EXPECT_EQ(v, t.mainv[4]);
    ASSERT_EQ(branch_get_time_label_ver(h, t.main, t.latest, &between, &v, &flag), 0);
    EXPECT_EQ(v, t.mainv[2]);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(branch_get_label_ver(h, t.dev, t.rel1, &v), 0);
    EXPECT_EQ(v, t.devv[1]);
    // A branch whose only version is checked out, and one without any.
    tbs_dbid_t lone = 0, empty = 0;
    // Both branches spring from the fix version and are added with the handle already open. lone
    // gets a checkout and nothing else, empty gets nothing.
    grow([&] {
        lone = b().branch(t.fixv, t.dev_t);
        empty = b().branch(t.fixv, t.a_t);
        b().checkout(lone, t.view, 0);
    });
    // A checkout is not yet a version, so a branch that holds only one has no latest version.
    EXPECT_EQ(branch_get_latest_ver(h, lone, &v), TBS_ST_NOT_FOUND);
    EXPECT_EQ(v, 0u);
    // Here the flag starts at 0 because 1 is expected: a branch without versions sets it even when
    // no time is given.
    flag = 0;
    EXPECT_EQ(branch_get_time_latest_ver(h, empty, nullptr, &v, &flag), TBS_ST_NOT_FOUND);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(branch_get_label_ver(h, t.fix, t.rel2, &v), TBS_ST_NOT_FOUND);
    EXPECT_EQ(branch_get_ver(h, t.main, 3, &v), 0);
    EXPECT_EQ(v, t.mainv[3]);
    // One label on two versions of the element: one on the branch is no error.
    ASSERT_EQ(elem_get_label_ver(h, t.elem, t.rel2, &v), 0);
    EXPECT_EQ(v, t.mainv[3]);
    capture();
    // REL1 is on /main/2 and on /main/dev/1. For the branch dev it was found above, but for the
    // element as a whole there is no single answer.
    EXPECT_EQ(elem_get_label_ver(h, t.elem, t.rel1, &v), TBS_ST_ERROR);
    EXPECT_NE(captured().find("More than one version with label of type \"REL1\""),
              std::string::npos);
    EXPECT_EQ(v, 0u);
    expect_clean();
}

// ---- The cursor frame -------------------------------------------------------------------------

TEST_P(Elems, TheCursorFrameOnEveryIteration) {
    const tree t = qib_build::standard_tree(b());
    // The data for the iterations below: an attribute on /main/0, and events on versions 0 to 2
    // with microseconds 700 to 702, none of them zero, so that a lost fraction can be noticed.
    const tbs_dbid_t at = b().attr_type("A");
    b().attr(t.mainv[0], at, 5);
    for (int i = 0; i < 3; ++i) b().event(t.mainv[i], t.elem, 2, 1000 + i, 700 + i);
    open_handle();
    // Every entry of an iteration, batch by batch.
    auto all = [&](auto&& next, int max, std::vector<int>* batches) {
        std::vector<tbs_dbid_t> got;
        std::vector<tbs_dbid_t> buf(static_cast<std::size_t>(max));
        // An iteration starts with a null cursor and goes on for as long as the call leaves it
        // set. The batch that brings the last entries still leaves it set; the next call gives 0
        // entries and resets it.
        qib_cursor_h_t c = nullptr;
        // The guard ends the loop after 1,000 calls if the cursor is never reset.
        int guard = 0;
        do {
            // -1 would show up in batches if a call left the count unwritten.
            int n = -1;
            EXPECT_EQ(next(&c, max, buf.data(), &n), 0);
            batches->push_back(n);
            if (c != nullptr || n != 0) got.insert(got.end(), buf.begin(), buf.begin() + n);
            // Between two calls of an open iteration no transaction may be left running on the
            // handle.
            EXPECT_EQ(map_db_trans_in_progress(h), 0);
        } while (c != nullptr && ++guard < 1000);
        return got;
    };
    std::vector<int> batches;
    // Empty: the first call ends it.
    EXPECT_TRUE(all([&](qib_cursor_h_t* c, int m, tbs_dbid_t* o,
                        int* n) { return branch_next_sub_branches(h, t.abfix, c, m, o, n); },
                    4, &batches)
                    .empty());
    // The single 0 means one call: an iteration without entries is over at once and leaves no
    // cursor to close.
    EXPECT_EQ(batches, std::vector<int>{0});
    // One batch: the entries with the cursor still set, then 0 and none.
    batches.clear();
    EXPECT_EQ(all([&](qib_cursor_h_t* c, int m, tbs_dbid_t* o,
                      int* n) { return branch_next_sub_branches(h, t.main, c, m, o, n); },
                  10, &batches)
                  .size(),
              3u);
    // /main has the sub-branches dev, fix and a. All three fit into one batch of 10, yet a second
    // call is needed to learn that there are no more.
    EXPECT_EQ(batches, (std::vector<int>{3, 0}));
    // Several.
    batches.clear();
    EXPECT_EQ(all([&](qib_cursor_h_t* c, int m, tbs_dbid_t* o,
                      int* n) { return branch_next_vers(h, t.main, c, m, o, n); },
                  4, &batches),
              std::vector<tbs_dbid_t>(t.mainv.begin(), t.mainv.begin() + 5));  // not the checkout
    // Five versions at 4 a call: a full batch, the one left over, and the call that ends the
    // iteration.
    EXPECT_EQ(batches, (std::vector<int>{4, 1, 0}));
    batches.clear();
    // Two branches have this type, /main/fix and /main/a/b/fix. Element 0 asks for those of the
    // whole qib; the call after this one limits the search to t.elem and must find the same two.
    EXPECT_EQ(all([&](qib_cursor_h_t* c, int m, tbs_dbid_t* o,
                      int* n) { return brtype_next_objs(h, t.fix_t, 0, c, m, o, n); },
                  1, &batches)
                  .size(),
              2u);
    batches.clear();
    EXPECT_EQ(all([&](qib_cursor_h_t* c, int m, tbs_dbid_t* o,
                      int* n) { return brtype_next_objs(h, t.fix_t, t.elem, c, m, o, n); },
                  5, &batches)
                  .size(),
              2u);
    expect_clean();
    // An early close puts the count back.
    qib_cursor_h_t c = nullptr;
    tbs_dbid_t two[2];
    int n = 0;
    // Two of the five versions are taken, so the cursor is still in use when it is closed below.
    ASSERT_EQ(branch_next_vers(h, t.main, &c, 2, two, &n), 0);
    ASSERT_NE(c, nullptr);
    // The handle counts its open cursors. Closing has to bring this count down and reset the
    // caller's pointer, or later checks of a clean handle would fail.
    EXPECT_EQ(h->open_cursors, 1);
    ASSERT_EQ(ob_cursor_close(h, &c), 0);
    EXPECT_EQ(c, nullptr);
    expect_clean();
    // Labelled versions with their label types.
    tbs_dbid_t vers[16], types[16];
    // vers and types run in parallel: entry i of one belongs to entry i of the other. A version
    // with two labels would need two entries, hence the set of pairs.
    ASSERT_EQ(elem_next_label_vers(h, t.elem, &c, 16, vers, types, &n), 0);
    EXPECT_EQ(n, 4);
    std::set<std::pair<tbs_dbid_t, tbs_dbid_t>> pairs;
    for (int i = 0; i < n; ++i) pairs.insert({vers[i], types[i]});
    EXPECT_EQ(pairs.count({t.mainv[2], t.rel1}), 1u);
    EXPECT_EQ(pairs.count({t.devv[1], t.rel1}), 1u);
    ASSERT_EQ(elem_next_label_vers(h, t.elem, &c, 16, vers, types, &n), 0);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(n, 0);
    // Events: microseconds only from feature level 7.
    qib_event_long_info_t ev[8];
    ASSERT_EQ(elem_next_long_events(h, t.elem, &c, 8, ev, &n), 0);
    ASSERT_EQ(n, 3);
    for (int i = 0; i < n; ++i) {
        EXPECT_GE(ev[i].time.tv_sec, 1000);
        // Two truth values are compared: the microseconds must be zero below level 7 and must not
        // be zero from level 7 on.
        EXPECT_EQ(ev[i].time.tv_usec == 0, fl() < 7) << ev[i].time.tv_usec;
        EXPECT_EQ(ev[i].elem, t.elem);
    }
    // The three events came in one batch and the cursor is still set, so it must be closed before
    // c can start another iteration.
    ASSERT_EQ(ob_cursor_close(h, &c), 0);
    // Task-carrying versions: none before feature level 7, the iteration
    // ended in the first call.
    ASSERT_EQ(elem_get_vers_with_tasks(h, t.elem, &c, 8, vers, &n), 0);
    EXPECT_EQ(n, 0);
    // From level 7 on the cursor may still be set after an empty result, so only the lower level
    // is pinned here. The close that follows serves both cases.
    if (fl() < 7) { EXPECT_EQ(c, nullptr); }
    ob_cursor_close(h, &c);
    expect_clean();
}

// The batches that bound their reads whatever the caller asks: the
// checkouts (records read through an array of the library's own) and,
// below feature level 7, the legacy event records (held for the
// conversion); the rest comes with the next calls.
TEST_P(Elems, BigIterationsComeAtMost1024ACall) {
    tbs_dbid_t main = 0;
    const tbs_dbid_t main_t = b().brtype("main");
    const tbs_dbid_t elem = b().element(main_t, 5, "f.c", 0, &main);
    // Just above 1,024, so that the first batch is full and 76 entries are left for the second.
    constexpr int total = 1100;
    // Written in one update directly through the db layer. Each of the 1,100 rounds makes a view
    // with a uuid of its own, a version object checked out in that view on the one main branch,
    // and an event on that branch. The first call to fail ends the whole update with 1.
    ASSERT_EQ(q->update([&](auto) {
                  for (int i = 0; i < total; ++i) {
                      const tbs_uuid_t u = map_test::uuid_n(0x9000 + static_cast<unsigned>(i));
                      tbs_dbid_t view = 0, v = 0, c = 0, ev = 0;
                      int created = 0;
                      const tbs_oid_t o = b().oid();
                      qib_event_info_t e{};
                      e.kind = 2;
                      e.time = {1000 + i, 7};
                      if (db_view_create(q->h, &u, "vh", "/v", &view, &created) != 0 ||
                          db_obj_create(q->h, &o, 8, "", 0, 0, nullptr, &v) != 0 ||
                          db_ckout_create(q->h, v, main, -1, view, 0, 0, &c) != 0 ||
                          db_event_create(q->h, main, elem, &e, &ev) != 0)
                          return 1;
                  }
                  return 0;
              }),
              DB_OK);
    open_handle();
    // The batch sizes of one whole iteration asking 5000 a call; each
    // batch's entries checked.
    auto batches_of = [&](auto&& next, auto&& check) {
        // The cursor follows the same rule as in the frame test above: the loop runs until a call
        // resets it, and is cut off at 10 batches.
        qib_cursor_h_t c = nullptr;
        std::vector<int> batches;
        int seen = 0;
        do {
            int n = -1;
            EXPECT_EQ(next(&c, &n), 0);
            batches.push_back(n);
            // The entries are checked before the next call, which writes into the same buffer from
            // its start again.
            for (int i = 0; i < n; ++i) check(i);
            seen += n;
        } while (c != nullptr && batches.size() < 10);
        EXPECT_EQ(seen, total);
        EXPECT_EQ(map_db_trans_in_progress(h), 0);
        return batches;
    };
    // The caller's array has room for 5,000 records, so a batch of 1,024 shows the limit of the
    // library and not that of the buffer.
    std::vector<qib_ckout_info_t> recs(5000);
    EXPECT_EQ(batches_of([&](qib_cursor_h_t* c,
                             int* n) { return elem_next_ckouts(h, elem, c, 5000, recs.data(), n); },
                         [&](int i) { EXPECT_EQ(recs[static_cast<std::size_t>(i)].branch, main); }),
              (std::vector<int>{1024, total - 1024, 0}));
    std::vector<qib_event_long_info_t> evs(5000);
    // A set of the event dbids: its size equals the total only if no event was handed out twice
    // across the batches.
    std::set<tbs_dbid_t> events;
    const std::vector<int> ev_batches = batches_of(
        [&](qib_cursor_h_t* c, int* n) {
            return elem_next_long_events(h, elem, c, 5000, evs.data(), n);
        },
        [&](int i) {
            const qib_event_long_info_t& r = evs[static_cast<std::size_t>(i)];
            EXPECT_EQ(r.elem, elem);
            EXPECT_EQ(r.time.tv_usec, fl() < 7 ? 0 : 7);
            events.insert(r.event);
        });
    EXPECT_EQ(events.size(), static_cast<std::size_t>(total));
    // From level 7 on the sizes of the batches are left open; there only the total and the
    // distinct events are checked.
    if (fl() < 7) { EXPECT_EQ(ev_batches, (std::vector<int>{1024, total - 1024, 0})); }
    expect_clean();
}

// ---- Mastership scans -----------------------------------------------------------------------

TEST_P(Elems, MastershipScansReadNothingUnlessReplicatedAndStopAtTheFirstRefusal) {
    // The scans ask about each version and label until one is refused. The counter in
    // pending_fakes shows how many questions were really asked, and so whether a scan ran at all.
    const tree t = qib_build::standard_tree(b());
    open_handle();
    // These are globals shared by all tests of the program. They are set before the first scan and
    // the two lists are emptied again at the end, so that no refusal leaks into another test.
    pending_fakes::modmaster_checks = 0;
    pending_fakes::blocked_versions = {t.mainv[1]};
    pending_fakes::blocked_lbtypes = {t.rel2};
    int flag = 7;
    ASSERT_EQ(branch_check_modmaster(h, t.main, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(elem_check_modmaster(h, t.elem, &flag), 0);
    EXPECT_EQ(flag, 0);
    // The flag would be 0 for a qib that was scanned without a refusal too. Only the count of 0
    // proves that nothing was read, although a blocked version and a blocked label type exist.
    EXPECT_EQ(pending_fakes::modmaster_checks, 0);
    // Replicated, with mastership checks on.
    grow([&] { b().this_replica(0x10000); });
    change([&] { return db_obj_set_info(q->h, repository, 0x40 | OB_FLAG_MOD_MASTER); });
    ASSERT_EQ(branch_check_modmaster(h, t.main, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(pending_fakes::modmaster_checks, 2);  // versions 0 and 1
    // Neither blocked entry concerns dev: /main/1 is on another branch and REL2 is on /main/3. The
    // branch scan must not look beyond its own versions.
    ASSERT_EQ(branch_check_modmaster(h, t.dev, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(elem_check_modmaster(h, t.elem, &flag), 0);
    EXPECT_EQ(flag, 1);
    pending_fakes::blocked_versions.clear();
    pending_fakes::blocked_lbtypes.clear();
    expect_clean();
}

// ---- Getters ----------------------------------------------------------------------------------

TEST_P(Elems, GettersOfBranchesAndElements) {
    // One element of each sort is built, so that each getter has a case with a value and, where it
    // applies, one without.
    const tree t = qib_build::standard_tree(b());
    // \"source\" is a subtype of \"text_file\", which is registered as well-known object 8, while
    // \"binary\" has no supertype. An element of type \"source\" must count as text through its
    // supertype.
    const tbs_dbid_t text_t = b().type(13, "text_file");
    b().well_known(8, text_t);
    const tbs_dbid_t sub_t = b().type(13, "source", text_t);
    const tbs_dbid_t bin_t = b().type(13, "binary");
    tbs_dbid_t m = 0;
    const tbs_dbid_t src = b().element(t.main_t, 5, "a.c", sub_t, &m);
    const tbs_dbid_t bin = b().element(t.main_t, 5, "a.o", bin_t, &m);
    const tbs_dbid_t dir = b().element(t.main_t, 2, "d", 0, &m);
    const tbs_dbid_t p1 = b().object(12, "sdft"), p2 = b().object(12, "ddft");
    ASSERT_EQ(q->update([&](auto) {
                  // Slot 0 is left empty. p1 and p2 go into slots 1 and 2, which the pool look-ups
                  // below address by the same numbers.
                  const tbs_dbid_t pools[] = {0, p1, p2};
                  // The element's component root, so that the roots need no
                  // fallback through the root directory.
                  if (db_elem_set_crde(q->h, dir, dir) != 0) return 1;
                  if (db_elem_set_crde(q->h, t.elem, dir) != 0) return 1;
                  return db_elem_set_info(q->h, src, pools, 3);
              }),
              DB_OK);
    open_handle();
    tbs_dbid_t d = 77;
    // A main branch has neither parent nor predecessor. That is status 0 with dbid 0, unlike a
    // missing sub-branch below, which is TBS_ST_NOT_FOUND.
    ASSERT_EQ(branch_get_parent_branch(h, t.main, &d), 0);
    EXPECT_EQ(d, 0u);
    ASSERT_EQ(branch_get_pred_ver(h, t.main, &d), 0);
    EXPECT_EQ(d, 0u);
    ASSERT_EQ(branch_get_parent_branch(h, t.ab, &d), 0);
    EXPECT_EQ(d, t.a);
    ASSERT_EQ(branch_get_pred_ver(h, t.dev, &d), 0);
    EXPECT_EQ(d, t.mainv[1]);
    ASSERT_EQ(branch_get_elem(h, t.abfix, &d), 0);
    EXPECT_EQ(d, t.elem);
    ASSERT_EQ(branch_get_sub_branch(h, t.main, t.dev_t, &d), 0);
    EXPECT_EQ(d, t.dev);
    EXPECT_EQ(branch_get_sub_branch(h, t.main, t.b_t, &d), TBS_ST_NOT_FOUND);
    EXPECT_EQ(d, 0u);
    std::int32_t num = 0;
    // dev has versions 0 and 1, so the next number is 2.
    ASSERT_EQ(branch_get_next_ver_num(h, t.dev, &num), 0);
    EXPECT_EQ(num, 2);
    ASSERT_EQ(elem_get_main_branch(h, t.elem, &d), 0);
    EXPECT_EQ(d, t.main);
    // Pools by kind: slot 1 and 2 filled, 3 beyond the slots.
    ASSERT_EQ(elem_get_pool(h, src, 1, &d), 0);
    EXPECT_EQ(d, p1);
    // A kind beyond the stored slots is no error: it gives 0, as for a pool that was never set.
    ASSERT_EQ(elem_get_pool(h, src, 3, &d), 0);
    EXPECT_EQ(d, 0u);
    qib_mtype_t vm = 0;
    // The kind of the versions follows from the kind of the element: 5 gives 8, and the directory
    // element of kind 2 gives 3. An object that is no element is refused and the output set to 0.
    ASSERT_EQ(elem_get_ver_mtype(h, src, &vm), 0);
    EXPECT_EQ(vm, 8);
    ASSERT_EQ(elem_get_ver_mtype(h, dir, &vm), 0);
    EXPECT_EQ(vm, 3);
    capture();
    EXPECT_EQ(elem_get_ver_mtype(h, t.main, &vm), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(vm, 0);
    int text = 7;
    ASSERT_EQ(elem_is_text_file(h, src, &text), 0);
    EXPECT_EQ(text, 1);
    ASSERT_EQ(elem_is_text_file(h, bin, &text), 0);
    EXPECT_EQ(text, 0);
    // Elements of 130 branches: three transactions with the roots, two
    // without.
    std::vector<tbs_dbid_t> branches(130, t.abfix), elems(130), crdes(130);
    // The last of the 130 entries is a different branch of the same element, so the end of the
    // array is checked with an input of its own.
    branches[129] = t.main;
    // The long forms split their input over several transactions. Counting the starts pins that
    // split, which the results alone would not show.
    EXPECT_EQ(transactions([&] {
                  EXPECT_EQ(branch_get_elems_crdes(h, 1, 130, branches.data(), elems.data(),
                                                   crdes.data()),
                            0);
              }),
              3);
    EXPECT_EQ(elems[0], t.elem);
    EXPECT_EQ(elems[129], t.elem);
    EXPECT_EQ(crdes[0], dir);
    EXPECT_EQ(crdes[129], dir);
    // The null array goes with the first flag being 0: without the roots there is nothing to write
    // there, and one transaction fewer is needed.
    EXPECT_EQ(transactions([&] {
                  EXPECT_EQ(branch_get_elems_crdes(h, 0, 130, branches.data(), elems.data(),
                                                   nullptr),
                            0);
              }),
              2);
    // Label versions of 250 elements in three transactions.
    std::vector<tbs_dbid_t> many(250, bin), vers(250, 77);
    // Only entry 0 has the label. The others are elements without it, whose output must turn from
    // 77 into 0 without making the call fail.
    many[0] = t.elem;
    EXPECT_EQ(transactions([&] {
                  EXPECT_EQ(elem_get_label_vers(h, 250, many.data(), t.rel2, vers.data()), 0);
              }),
              3);
    EXPECT_EQ(vers[0], t.mainv[3]);
    EXPECT_EQ(vers[1], 0u);
    capture();
    // One element with two REL1 versions is enough to fail the whole call, even though the other
    // 249 have none.
    EXPECT_EQ(elem_get_label_vers(h, 250, many.data(), t.rel1, vers.data()), TBS_ST_ERROR);
    EXPECT_NE(captured().find("More than one version with label"), std::string::npos);
    expect_clean();
    // A batch that fails after others were done leaves no entry set.
    branches[120] = t.rel1;
    // The label type is put far into both arrays, at 120 of 130 and at 200 of 250, so that earlier
    // entries have been worked out by the time it is met.
    many[200] = t.rel1;
    capture();
    EXPECT_EQ(branch_get_elems_crdes(h, 1, 130, branches.data(), elems.data(), crdes.data()),
              TBS_ST_ERROR);
    EXPECT_EQ(branch_get_elems_crdes(h, 0, 130, branches.data(), elems.data(), nullptr),
              TBS_ST_ERROR);
    EXPECT_EQ(elem_get_label_vers(h, 250, many.data(), t.rel2, vers.data()), TBS_ST_ERROR);
    captured();
    // elems[0] and crdes[0] held good values from the successful calls above, so 0 shows that a
    // failure wipes the arrays and leaves no partial result to be mistaken for a full one.
    EXPECT_EQ(elems[0], 0u);
    EXPECT_EQ(crdes[0], 0u);
    EXPECT_EQ(vers[0], 0u);
    expect_clean();
}

// An element with a component root of its own gives that one. Otherwise the root directory may
// stand in, but only if it carries the right hyperlink, so the same element is asked before and
// after the link is made.
TEST_P(Elems, ComponentRootsAndTheRootDirectoryFallback) {
    const tree t = qib_build::standard_tree(b());
    tbs_dbid_t m = 0;
    const tbs_dbid_t root = b().element(t.main_t, 2, "root", 0, &m);
    const tbs_dbid_t comp = b().element(t.main_t, 2, "comp", 0, &m);
    const tbs_dbid_t hlt = b().type(16, "crde_link");
    b().well_known(2, root);
    b().well_known(66, hlt);
    // comp is its own root, and t.elem names comp as its root. root gets none, so it can be
    // returned only through the fallback.
    ASSERT_EQ(q->update([&](auto) {
                  if (db_elem_set_crde(q->h, comp, comp) != 0) return 1;
                  return db_elem_set_crde(q->h, t.elem, comp);
              }),
              DB_OK);
    open_handle();
    tbs_dbid_t d = 77;
    ASSERT_EQ(elem_get_crde(h, t.elem, &d), 0);
    EXPECT_EQ(d, comp);
    tbs_dbid_t other = 0;
    grow([&] { other = b().element(t.main_t, 5, "o.c", 0, &m); });
    // other has no root stored and the root directory has no hyperlink yet. The call still
    // succeeds, with 0 for no root.
    ASSERT_EQ(elem_get_crde(h, other, &d), 0);
    EXPECT_EQ(d, 0u);
    // The root directory element with a hyperlink of type 66 stands in.
    grow([&] { b().hyperlink(hlt, comp, root, qib_oid); });
    ASSERT_EQ(elem_get_crde(h, other, &d), 0);
    EXPECT_EQ(d, root);
    expect_clean();
}

// ---- Version maps and states ------------------------------------------------------------------

TEST_P(Elems, VersionMapsAndStateTypes) {
    // The first half builds a label type that is held by a hyperlink and a state whose type has a
    // supertype. The version maps themselves come with the standard tree.
    const tree t = qib_build::standard_tree(b());
    const tbs_dbid_t keep = b().type(16, "keep");
    b().well_known(69, keep);
    const tbs_dbid_t kept = b().lbtype("KEPT");
    // The link runs from the element to the label type KEPT, with the hyperlink type registered as
    // 69. It is the reason why KEPT may not be removed below while REL1 may.
    b().hyperlink(keep, t.elem, kept, qib_oid);
    const tbs_dbid_t st_t = b().type(29, "st");
    b().well_known(37, st_t);
    const tbs_dbid_t sub_t = b().type(29, "sub", st_t);
    const tbs_dbid_t state = b().object(30, "s", sub_t);
    ASSERT_EQ(q->update([&](auto) { return db_obj_set_info(q->h, st_t, 1); }), DB_OK);
    open_handle();
    int flag = 7;
    ASSERT_EQ(vermap_is_vermap(h, t.rel1, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(vermap_is_vermap(h, t.vm, &flag), 0);
    EXPECT_EQ(flag, 1);
    tbs_dbid_t d = 77;
    // Only the direct target is given: VMC maps to VM, and the further step from VM to REL2 is not
    // followed.
    ASSERT_EQ(vermap_get_info(h, t.vmc, &d), 0);
    EXPECT_EQ(d, t.vm);
    ASSERT_EQ(vermap_get_info(h, t.rel1, &d), 0);
    EXPECT_EQ(d, 0u);
    // d is set to 77 once more because the calls up to the vmb look-up must leave it alone, and 77
    // is compared after them.
    d = 77;
    tbs_status_t st = 0;
    EXPECT_NE(printed([&] { st = vermap_lookup_ver(h, t.rel1, t.elem, &d); })
                  .find("More than one version with label of type \"REL1\""),
              std::string::npos);
    EXPECT_EQ(st, TBS_ST_ERROR) << "two REL1 versions";
    EXPECT_EQ(vermap_lookup_ver(h, t.vmb, t.elem, &d), TBS_ST_NOT_FOUND);
    EXPECT_EQ(d, 77u);  // written only when found
    // VM leads to REL2, and the only version with that label is /main/3.
    ASSERT_EQ(vermap_lookup_ver(h, t.vm, t.elem, &d), 0);
    EXPECT_EQ(d, t.mainv[3]);
    ASSERT_EQ(vermap_ok_to_remove_lbtype(h, t.rel1, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(vermap_ok_to_remove_lbtype(h, kept, &flag), 0);
    EXPECT_EQ(flag, 0);
    int index = 7;
    // The state is of type \"sub\", which is not registered itself. The search climbs to its
    // supertype \"st\" and gives the index 37 of that one.
    ASSERT_EQ(state_get_sttype_wkobj(h, state, &index), 0);
    EXPECT_EQ(index, 37);
    capture();
    // A missing handle or state is TBS_ST_EINVAL, where most operations on elements and branches
    // answer a missing object with TBS_ST_ERROR.
    EXPECT_EQ(state_get_sttype_wkobj(nullptr, state, &index), TBS_ST_EINVAL);
    EXPECT_EQ(state_get_sttype_wkobj(h, 0, &index), TBS_ST_EINVAL);
    captured();
    expect_clean();
}

// ---- Bad objects --------------------------------------------------------------------------------

TEST_P(Elems, EveryOperationRefusesNoObjectAndAnotherKindTracedOrNot) {
    const tree t = qib_build::standard_tree(b());
    open_handle();
    // The wrong kinds: a label type for an element or branch, an element
    // for a label or branch type.
    for (int traced = 0; traced < 2; ++traced) {
        // The second round repeats every call with trace on in the five subsystems, so that the
        // trace statements meet the bad dbids as well. The statuses must not depend on it.
        imsg_set_trace_verbosity(traced ? 1 : 0);
        imsg_set_trace_subsys(traced ? "qib/elem:qib/branch:qib/vermap:qib/state:qib/brtype"
                                     : nullptr);
        // First no object at all, then a label type, which is neither an element nor a branch.
        for (tbs_dbid_t bad : {tbs_dbid_t{0}, t.rel1}) {
            SCOPED_TRACE(std::to_string(traced) + " " + std::to_string(bad));
            // The outputs start at 77 or, for buf, at \"x\", so that the values a refused call
            // must reset can be told from ones it never wrote.
            tbs_dbid_t d = 77, e = 77;
            int flag = 77;
            std::int32_t num = 77;
            qib_mtype_t mt = 77;
            tbs_dbid_t arr[4] = {77, 77, 77, 77}, arr2[4];
            qib_cursor_h_t c = nullptr;
            int n = 77;
            char buf[64] = "x";
            capture();
            EXPECT_EQ(elem_idstr_to_version(h, bad, "/main/1", &d), TBS_ST_ERROR);
            EXPECT_EQ(d, 0u);
            EXPECT_EQ(elem_get_branch(h, bad, "/main", &d), TBS_ST_ERROR);
            EXPECT_EQ(d, 0u);
            EXPECT_EQ(elem_get_main_branch(h, bad, &d), TBS_ST_ERROR);
            EXPECT_EQ(elem_get_label_ver(h, bad, t.rel1, &d), TBS_ST_ERROR);
            // Here the label type is the bad argument. t.rel1 would be a right one, so the element
            // takes its place as the object of another kind; the same swap is made below wherever
            // a label or branch type is expected.
            EXPECT_EQ(elem_get_label_ver(h, t.elem, bad == 0 ? 0 : t.elem, &d), TBS_ST_ERROR);
            EXPECT_EQ(elem_get_pool(h, bad, 1, &d), TBS_ST_ERROR);
            EXPECT_EQ(elem_is_text_file(h, bad, &flag), TBS_ST_ERROR);
            EXPECT_EQ(flag, 0);
            EXPECT_EQ(elem_get_crde(h, bad, &d), TBS_ST_ERROR);
            EXPECT_EQ(elem_get_ver_mtype(h, bad, &mt), TBS_ST_ERROR);
            EXPECT_EQ(mt, 0);
            EXPECT_EQ(elem_check_modmaster(h, bad, &flag), TBS_ST_ERROR);
            EXPECT_EQ(branch_get_pname(h, bad, sizeof buf, buf), TBS_ST_ERROR);
            // The buffer held \"x\", so a refused call must leave an empty string behind and not
            // the old text.
            EXPECT_STREQ(buf, "");
            EXPECT_EQ(branch_get_ver(h, bad, 1, &d), TBS_ST_ERROR);
            EXPECT_EQ(branch_get_latest_ver(h, bad, &d), TBS_ST_ERROR);
            EXPECT_EQ(branch_get_label_ver(h, bad, t.rel1, &d), TBS_ST_ERROR);
            EXPECT_EQ(branch_get_label_ver(h, t.main, bad == 0 ? 0 : t.main, &d), TBS_ST_ERROR);
            EXPECT_EQ(branch_get_elem(h, bad, &d), TBS_ST_ERROR);
            EXPECT_EQ(branch_get_pred_ver(h, bad, &d), TBS_ST_ERROR);
            EXPECT_EQ(branch_get_parent_branch(h, bad, &d), TBS_ST_ERROR);
            EXPECT_EQ(branch_get_sub_branch(h, bad, t.dev_t, &d), TBS_ST_ERROR);
            EXPECT_EQ(branch_get_next_ver_num(h, bad, &num), TBS_ST_ERROR);
            EXPECT_EQ(num, 0);
            EXPECT_EQ(branch_check_modmaster(h, bad, &flag), TBS_ST_ERROR);
            const tbs_dbid_t one[] = {bad};
            EXPECT_EQ(branch_get_elems_crdes(h, 1, 1, one, arr, arr2), TBS_ST_ERROR);
            EXPECT_EQ(elem_get_label_vers(h, 1, one, t.rel1, arr), TBS_ST_ERROR);
            EXPECT_EQ(vermap_is_vermap(h, bad == 0 ? 0 : t.elem, &flag), TBS_ST_ERROR);
            EXPECT_EQ(vermap_get_info(h, bad == 0 ? 0 : t.elem, &d), TBS_ST_ERROR);
            EXPECT_EQ(vermap_lookup_ver(h, t.vm, bad, &e), TBS_ST_ERROR);
            // vermap_lookup_ver is the exception among the outputs checked here: it writes the
            // version only when it finds one, so the 77 stays.
            EXPECT_EQ(e, 77u);
            EXPECT_EQ(vermap_ok_to_remove_lbtype(h, bad == 0 ? 0 : t.elem, &flag), TBS_ST_ERROR);
            // 0 is left out because this call answers it with TBS_ST_EINVAL, which the test of
            // version maps and state types covers.
            if (bad != 0) { EXPECT_EQ(state_get_sttype_wkobj(h, bad, &flag), TBS_ST_ERROR); }
            // The iterations take no cursor record for a bad object.
            EXPECT_EQ(branch_next_vers(h, bad, &c, 4, arr, &n), TBS_ST_ERROR);
            EXPECT_EQ(branch_next_sub_branches(h, bad, &c, 4, arr, &n), TBS_ST_ERROR);
            EXPECT_EQ(elem_next_label_vers(h, bad, &c, 4, arr, arr2, &n), TBS_ST_ERROR);
            // The null output array is refused with TBS_ST_EINVAL, for the missing object and for
            // the wrong kind alike.
            EXPECT_EQ(elem_next_long_events(h, bad, &c, 4, nullptr, &n), TBS_ST_EINVAL);
            qib_ckout_info_t co[2];
            EXPECT_EQ(elem_next_ckouts(h, bad, &c, 2, co, &n), TBS_ST_ERROR);
            EXPECT_EQ(brtype_next_objs(h, bad == 0 ? 0 : t.elem, 0, &c, 4, arr, &n), TBS_ST_ERROR);
            // For this argument 0 is allowed and means no limit to one element, so only the wrong
            // kind can be refused.
            if (bad != 0) {
                EXPECT_EQ(brtype_next_objs(h, t.fix_t, t.rel1, &c, 4, arr, &n), TBS_ST_ERROR);
            }
            // All the iterations above share n and c. A count left over or a cursor that one of
            // them had opened would be seen here, at the latest by the check for a clean handle.
            EXPECT_EQ(n, 0);
            EXPECT_EQ(c, nullptr);
            captured();
            expect_clean();
        }
    }
    // The trace settings outlast the test, so they are put back before other tests compare what
    // was printed.
    imsg_set_trace_verbosity(0);
    imsg_set_trace_subsys(nullptr);
    // A dbid the qib does not have is the handle layer's status.
    tbs_dbid_t d = 77;
    capture();
    // Only a non-zero status is required, as the exact value comes from the layer below. The
    // output must be 0 all the same.
    EXPECT_NE(elem_get_main_branch(h, 0x7ffffff0, &d), 0);
    captured();
    EXPECT_EQ(d, 0u);
    expect_clean();
}

// This covers the tests of Elems only. The two ElemSteps tests are plain TESTs without a level and
// run once.
INSTANTIATE_TEST_SUITE_P(Levels, Elems, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
