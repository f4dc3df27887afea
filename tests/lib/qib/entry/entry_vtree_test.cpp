// The public entries on branches, elements, directories and derived-object
// counts on fixture qibs at feature levels 6, 7 and 8: each answers as its
// operation does, traces its own call once and leaves no transaction; the
// directory checks refuse what is no directory; the sync-lock test reads
// one bit; the next version number comes through the entry's own word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "broker_env.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "ks/trace.h"
#include "ks/stg.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "db/db_admin.h"
#include "qib/obj.h"
#include "qib/qib_ver.h"
#include "qib/qib_vtree.h"
#include "tbs/status.h"
#include "trace_lines.h"

namespace {

using qib_build::InfoTest;
using qib_build::tree;

using entry_test::count_of;

// Holds what the tests below share: a version with a chosen number of tasks and a way to collect
// the trace of one call. The trace settings are not part of the handle, so TearDown resets them
// for tests that stop early.
class EntryVtree : public InfoTest {
protected:
    void TearDown() override {
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys(nullptr);
        InfoTest::TearDown();
    }
    // A version of a new element with the tasks "T-1" .. "T-n" (none below
    // feature level 7, where versions have no tasks).
    tbs_dbid_t version_with_tasks(int n) {
        const tbs_dbid_t main_t = b().brtype("main");
        tbs_dbid_t main = 0;
        b().element(main_t, 5, "a.c", 0, &main);
        const tbs_dbid_t ver = b().version(main, 100, 0);
        // Leaves before any task is attached, so callers get a bare version on the lowest level
        // and must expect an empty scan there.
        if (fl() < 7) return ver;
        std::vector<std::string> texts;
        for (int i = 1; i <= n; ++i) texts.push_back("T-" + std::to_string(i));
        // The records point into the strings of texts, so that vector has to be complete first.
        // Growing it afterwards could move the strings and leave the pointers dangling.
        std::vector<qib_task_info_t> infos;
        for (std::string& t : texts) infos.push_back({0, OBJ_TASK_TYPE, t.data()});
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function
        // returning void and this one returns the version.
        EXPECT_EQ(q->update([&](auto) {
                      return db_obj_tasks_associate(q->h, ver, 0, n, infos.data());
                  }),
                  DB_OK);
        return ver;
    }
    // What the call printed with "qib" traced at verbosity 3.
    std::string traced(const std::function<void()>& call) {
        // The settings are on just for the call. They are off again before the text is returned,
        // so whatever the caller checks next runs untraced. Results of the call itself have to
        // leave through the lambda's captures.
        imsg_set_trace_verbosity(3);
        imsg_set_trace_subsys("qib");
        capture();
        call();
        const std::string out = captured();
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys(nullptr);
        return out;
    }
};

// Each entry against its operation on the same arguments: the same status
// and out-value, one call line naming the entry, no transaction left.
TEST_P(EntryVtree, EntriesAnswerAsTheirOperations) {
    const tree t = qib_build::standard_tree(b());
    // A directory element is added to the standard tree for the qib_nsdir_check_writable row;
    // t.elem serves the rows that ask about a file.
    const tbs_dbid_t dir = b().element(t.main_t, 2, "d");
    open_handle();
    // The checkout look-up is asked for two different views, so that an entry ignoring its view
    // argument can be told from one that passes it on.
    const tbs_uuid_t view = map_test::uuid_n(1);
    const tbs_uuid_t other_view = map_test::uuid_n(2);
    using call = std::function<tbs_status_t(tbs_dbid_t*)>;
    struct row {
        const char* name;
        call entry, inner;
    };
    // Fits calls with an int flag into the table's object-id signature. The flag starts at -1, so
    // a call that never writes it gives a value that neither 0 nor 1 can match.
    auto flag_call = [](auto f) {
        return [f](tbs_dbid_t* out) {
            int v = -1;
            const tbs_status_t st = f(&v);
            *out = static_cast<tbs_dbid_t>(v);
            return st;
        };
    };
    // Many look-ups appear twice, with arguments that differ in what they can find: version 3 and
    // version 9 of main, the path "/main/a/b" and "/main/none", an existing branch and the id
    // 999999. The operation decides what the answer is, so an entry that alters a not-found status
    // fails just like one returning a wrong object.
    const row rows[] = {
        {"qib_branch_get_elem", [&](tbs_dbid_t* o) { return qib_branch_get_elem(h, t.ab, o); },
         [&](tbs_dbid_t* o) { return branch_get_elem(h, t.ab, o); }},
        {"qib_branch_get_elem", [&](tbs_dbid_t* o) { return qib_branch_get_elem(h, 999999, o); },
         [&](tbs_dbid_t* o) { return branch_get_elem(h, 999999, o); }},
        {"qib_branch_get_pred_ver",
         [&](tbs_dbid_t* o) { return qib_branch_get_pred_ver(h, t.dev, o); },
         [&](tbs_dbid_t* o) { return branch_get_pred_ver(h, t.dev, o); }},
        {"qib_branch_get_parent_branch",
         [&](tbs_dbid_t* o) { return qib_branch_get_parent_branch(h, t.abfix, o); },
         [&](tbs_dbid_t* o) { return branch_get_parent_branch(h, t.abfix, o); }},
        {"qib_branch_get_sub_branch",
         [&](tbs_dbid_t* o) { return qib_branch_get_sub_branch(h, t.main, t.a_t, o); },
         [&](tbs_dbid_t* o) { return branch_get_sub_branch(h, t.main, t.a_t, o); }},
        {"qib_branch_get_sub_branch",
         [&](tbs_dbid_t* o) { return qib_branch_get_sub_branch(h, t.main, t.b_t, o); },
         [&](tbs_dbid_t* o) { return branch_get_sub_branch(h, t.main, t.b_t, o); }},
        {"qib_branch_get_ver", [&](tbs_dbid_t* o) { return qib_branch_get_ver(h, t.main, 3, o); },
         [&](tbs_dbid_t* o) { return branch_get_ver(h, t.main, 3, o); }},
        {"qib_branch_get_ver", [&](tbs_dbid_t* o) { return qib_branch_get_ver(h, t.main, 9, o); },
         [&](tbs_dbid_t* o) { return branch_get_ver(h, t.main, 9, o); }},
        {"qib_branch_get_latest_ver",
         [&](tbs_dbid_t* o) { return qib_branch_get_latest_ver(h, t.main, o); },
         [&](tbs_dbid_t* o) { return branch_get_latest_ver(h, t.main, o); }},
        {"qib_branch_get_ckout_ver",
         [&](tbs_dbid_t* o) { return qib_branch_get_ckout_ver(h, t.main, &view, o); },
         [&](tbs_dbid_t* o) { return branch_get_ckout_ver(h, t.main, &view, o); }},
        {"qib_branch_get_ckout_ver",
         [&](tbs_dbid_t* o) { return qib_branch_get_ckout_ver(h, t.main, &other_view, o); },
         [&](tbs_dbid_t* o) { return branch_get_ckout_ver(h, t.main, &other_view, o); }},
        {"qib_branch_get_label_ver",
         [&](tbs_dbid_t* o) { return qib_branch_get_label_ver(h, t.main, t.rel1, o); },
         [&](tbs_dbid_t* o) { return branch_get_label_ver(h, t.main, t.rel1, o); }},
        {"qib_elem_get_main_branch",
         [&](tbs_dbid_t* o) { return qib_elem_get_main_branch(h, t.elem, o); },
         [&](tbs_dbid_t* o) { return elem_get_main_branch(h, t.elem, o); }},
        {"qib_elem_get_branch",
         [&](tbs_dbid_t* o) { return qib_elem_get_branch(h, t.elem, "/main/a/b", o); },
         [&](tbs_dbid_t* o) { return elem_get_branch(h, t.elem, "/main/a/b", o); }},
        {"qib_elem_get_branch",
         [&](tbs_dbid_t* o) { return qib_elem_get_branch(h, t.elem, "/main/none", o); },
         [&](tbs_dbid_t* o) { return elem_get_branch(h, t.elem, "/main/none", o); }},
        {"qib_elem_get_label_ver",
         [&](tbs_dbid_t* o) { return qib_elem_get_label_ver(h, t.elem, t.rel2, o); },
         [&](tbs_dbid_t* o) { return elem_get_label_ver(h, t.elem, t.rel2, o); }},
        {"qib_elem_idstr_to_version",
         [&](tbs_dbid_t* o) { return qib_elem_idstr_to_version(h, t.elem, "/main/dev/1", o); },
         [&](tbs_dbid_t* o) { return elem_idstr_to_version(h, t.elem, "/main/dev/1", o); }},
        {"qib_elem_idstr_to_version",
         [&](tbs_dbid_t* o) { return qib_elem_idstr_to_version(h, t.elem, "/main/", o); },
         [&](tbs_dbid_t* o) { return elem_idstr_to_version(h, t.elem, "/main/", o); }},
        {"qib_elem_idstr_time_to_version",
         [&](tbs_dbid_t* o) {
             // The time is passed by address and lives only for this call. The additional flag
             // stays local as well, so this pair is compared by status and version.
             const tbs_timeval_t when{250, 0};
             int flag = 0;
             return qib_elem_idstr_time_to_version(h, t.elem, "/main/LATEST", &when, o, &flag);
         },
         [&](tbs_dbid_t* o) {
             const tbs_timeval_t when{250, 0};
             int flag = 0;
             return elem_idstr_time_to_version(h, t.elem, "/main/LATEST", &when, o, &flag);
         }},
        {"qib_elem_get_crde", [&](tbs_dbid_t* o) { return qib_elem_get_crde(h, t.elem, o); },
         [&](tbs_dbid_t* o) { return elem_get_crde(h, t.elem, o); }},
        {"qib_elem_get_pool", [&](tbs_dbid_t* o) { return qib_elem_get_pool(h, t.elem, 1, o); },
         [&](tbs_dbid_t* o) { return elem_get_pool(h, t.elem, 1, o); }},
        {"qib_elem_is_text_file",
         flag_call([&](int* f) { return qib_elem_is_text_file(h, t.elem, f); }),
         flag_call([&](int* f) { return elem_is_text_file(h, t.elem, f); })},
        {"qib_elem_has_large_versions",
         flag_call([&](int* f) { return qib_elem_has_large_versions(h, t.elem, f); }),
         flag_call([&](int* f) { return elem_has_large_versions(h, t.elem, f); })},
        {"qib_hlink_view_has_hlink",
         flag_call([&](int* f) { return qib_hlink_view_has_hlink(h, &view, f); }),
         flag_call([&](int* f) { return hlink_view_has_hlink(h, &view, f); })},
        {"qib_nsdir_check_writable",
         flag_call([&](int* f) { return qib_nsdir_check_writable(h, dir, 1, f); }),
         flag_call([&](int* f) { return nsdir_check_writable(h, dir, 1, f); })},
        {"qib_nsdir_lookup_obj",
         [&](tbs_dbid_t* o) { return qib_nsdir_lookup_obj(h, t.mainv[0], "x", o); },
         [&](tbs_dbid_t* o) { return nsdir_lookup_obj(h, t.mainv[0], "x", o); }},
    };
    for (const row& r : rows) {
        // Both words start alike, so if neither call writes, they still agree. If only one writes,
        // the difference shows unless it happens to store 12345.
        tbs_dbid_t want = 12345, got = 12345;
        capture();
        const tbs_status_t want_st = r.inner(&want);
        (void)captured();
        // The status is carried out of the lambda by reference because traced returns the printed
        // text.
        tbs_status_t got_st = TBS_ST_ERROR;
        const std::string out = traced([&] { got_st = r.entry(&got); });
        EXPECT_EQ(got_st, want_st) << r.name;
        EXPECT_EQ(got, want) << r.name;
        EXPECT_EQ(count_of(out, std::string(r.name) + " called"), 1u) << r.name << "\n" << out;
        // The count above looks for this entry's name, this one for call lines of whatever name.
        // An entry that went through another public entry would pass the first with 1 and fail
        // here with 2.
        EXPECT_EQ(count_of(out, " called"), 1u) << r.name << "\n" << out;
        expect_clean();
    }
}

// Scans through the entries come out as through the operations, the
// cursor back at null at their end.
TEST_P(EntryVtree, ScansRunToTheirEnd) {
    const tree t = qib_build::standard_tree(b());
    open_handle();
    // Runs a scan from a null cursor until the callee sets it back to null, in batches of two.
    // Five versions therefore need at least three calls, which makes the cursor carry its position
    // between them. The guard turns a cursor that never ends into a failed check instead of an
    // endless loop.
    auto drain = [](const std::function<tbs_status_t(qib_cursor_h_t*, int*, tbs_dbid_t*)>& next) {
        std::vector<tbs_dbid_t> all;
        qib_cursor_h_t cursor = nullptr;
        for (int guard = 0; guard < 100; ++guard) {
            tbs_dbid_t batch[2] = {};
            int n = 0;
            EXPECT_EQ(next(&cursor, &n, batch), TBS_STATUS_OK);
            // The batch is added before the cursor is looked at, since the call that ends the scan
            // may also deliver the last ids.
            all.insert(all.end(), batch, batch + n);
            if (cursor == nullptr) break;
        }
        EXPECT_EQ(cursor, nullptr);
        return all;
    };
    const auto vers = drain([&](qib_cursor_h_t* c, int* n, tbs_dbid_t* out) {
        return qib_branch_next_vers(h, t.main, c, 2, out, n);
    });
    EXPECT_EQ(vers.size(), 5u);  // version 5 is checked out
    const auto subs = drain([&](qib_cursor_h_t* c, int* n, tbs_dbid_t* out) {
        return qib_branch_next_sub_branches(h, t.main, c, 2, out, n);
    });
    EXPECT_EQ(subs.size(), 3u);  // dev, fix, a
    // This scan fills two arrays side by side, the version and its label type, and so does not fit
    // the signature drain takes. The loop is the same, with its own batches and guard.
    std::vector<tbs_dbid_t> labelled, types;
    qib_cursor_h_t cursor = nullptr;
    for (int guard = 0; guard < 100; ++guard) {
        tbs_dbid_t v[2] = {}, l[2] = {};
        int n = 0;
        // ASSERT is possible here, in the test body itself, and stops the loop at the first bad
        // status; drain returns a value and has to use EXPECT.
        ASSERT_EQ(qib_elem_next_label_vers(h, t.elem, &cursor, 2, v, l, &n), TBS_STATUS_OK);
        labelled.insert(labelled.end(), v, v + n);
        types.insert(types.end(), l, l + n);
        if (cursor == nullptr) break;
    }
    EXPECT_EQ(labelled.size(), 4u);  // REL1 twice, REL2, BASE
    expect_clean();
}

// The directory checks take directory elements and versions only: a file
// element is the internal error naming the entry and the meta-type, 1001,
// the word 0; an object that is not there is the look-up's status.
TEST_P(EntryVtree, DirectoryChecksRefuseWhatIsNoDirectory) {
    const tbs_dbid_t main_t = b().brtype("main");
    tbs_dbid_t main = 0;
    const tbs_dbid_t dir = b().element(main_t, 2, "src", 0, &main);
    // A bare object of meta-type 3 is enough here, since the check must accept it beside the
    // directory element.
    const tbs_dbid_t dirv = b().object(3);
    const tbs_dbid_t file = b().element(main_t, 5, "a.c");
    open_handle();
    using check = tbs_status_t (*)(qibinfo*, tbs_dbid_t, int*);
    struct entry {
        const char* name;
        check fn;
    };
    // Both checks share one signature, so they can stand in a table of plain function pointers and
    // go through the same cases.
    const entry entries[] = {{"qib_nsdir_is_searchable", qib_nsdir_is_searchable},
                             {"qib_nsdir_is_view_writable", qib_nsdir_is_view_writable}};
    for (const entry& e : entries) {
        for (const tbs_dbid_t d : {dir, dirv}) {
            int word = -1;
            EXPECT_EQ(e.fn(h, d, &word), TBS_STATUS_OK) << e.name;
            EXPECT_EQ(word, 1) << e.name;
        }
        // Starting at -1 shows that the refusal writes the 0 itself and does not merely leave the
        // caller's word alone.
        int word = -1;
        capture();
        const tbs_status_t st = e.fn(h, file, &word);
        (void)captured();
        EXPECT_EQ(st, TBS_ST_ERROR) << e.name;
        EXPECT_EQ(word, 0) << e.name;
        // The expected text is built from the entry's name. The whole log is searched, but the two
        // names differ, so the message of the first entry cannot satisfy the second.
        const std::string want = std::string("Operation \"") + e.name +
                                 "\" not supported for object of type \"file element\"";
        EXPECT_NE(error_log().find(want), std::string::npos) << e.name << "\n" << error_log();
        word = -1;
        capture();
        const tbs_status_t gone = e.fn(h, 999999, &word);
        qib_mtype_t mtype = 0;
        // The expected status is asked of the look-up itself and not written down here. The check
        // against OK is needed beside the comparison, as two successes would also be equal.
        const tbs_status_t lookup = map_obj_get_mtype(h, 999999, &mtype);
        (void)captured();
        EXPECT_NE(gone, TBS_STATUS_OK) << e.name;
        EXPECT_EQ(gone, lookup) << e.name;
        EXPECT_EQ(word, 0) << e.name;
        expect_clean();
    }
}

TEST_P(EntryVtree, SyncLockIsTheOneFlagBit) {
    const tbs_dbid_t main_t = b().brtype("main");
    struct row {
        std::uint32_t flags;
        int locked;
    };
    // The bit tested is 0x80000. The third row sets the bits directly below and above it, together
    // 0x140001, which has nothing in common with 0x80000 and must read as unlocked. The last row
    // shows that other bits being set does not hide the lock.
    const row rows[] = {
        {0, 0},
        {0x80000, 1},
        {0x40000 | 0x100000 | 0x1, 0},  // its neighbours only
        {0xFFFFFFFF, 1},
    };
    std::vector<tbs_dbid_t> elems;
    for (const row& r : rows) {
        const tbs_dbid_t e = b().element(main_t, 5);
        // The flags are written before the handle is opened. The ids are kept in the order of
        // rows, and the loop below relies on that to pair them by index.
        ASSERT_EQ(q->update([&](auto) { return db_obj_set_info(q->h, e, r.flags); }), DB_OK);
        elems.push_back(e);
    }
    open_handle();
    for (std::size_t i = 0; i < elems.size(); ++i) {
        int flag = -1;
        ASSERT_EQ(qib_elem_is_sync_locked(h, elems[i], &flag), TBS_STATUS_OK) << rows[i].flags;
        // The answer must be exactly 0 or 1: returning the masked bit itself, 524288, would fail.
        EXPECT_EQ(flag, rows[i].locked) << std::hex << rows[i].flags;
    }
    expect_clean();
}

TEST_P(EntryVtree, NextVersionNumberComesThroughTheEntrysWord) {
    const tree t = qib_build::standard_tree(b());
    open_handle();
    // Both words start at -7, which is no version number, so agreement between them cannot come
    // from two calls that wrote nothing.
    std::int32_t want = -7, got = -7;
    ASSERT_EQ(branch_get_next_ver_num(h, t.dev, &want), TBS_STATUS_OK);
    ASSERT_EQ(qib_branch_get_next_ver_num(h, t.dev, &got), TBS_STATUS_OK);
    EXPECT_EQ(got, want);
    // The literal fixes the value as well, since equality alone would pass if entry and operation
    // were wrong in the same way.
    EXPECT_EQ(got, 2);
    // A failure still writes the caller's word (with a value of no meaning).
    got = -7;
    capture();
    // A version is handed in where a branch is needed, which makes the call fail.
    EXPECT_NE(qib_branch_get_next_ver_num(h, t.mainv[1], &got), TBS_STATUS_OK);
    (void)captured();
    EXPECT_NE(got, -7);
    expect_clean();
}

// The texts of a version's tasks batch by batch, the last batch's too;
// none below feature level 7; the free entry frees exactly the first count.
TEST_P(EntryVtree, TaskTextsOfAVersionBatchByBatch) {
    const bool has_tasks = fl() >= 7;
    const tbs_dbid_t ver = version_with_tasks(3);
    open_handle();
    std::vector<std::string> got;
    qib_cursor_h_t cursor = nullptr;
    // Three tasks with room for two take at least two calls, so the cursor has to carry over. The
    // guard ends the loop if it never comes back null.
    for (int guard = 0; guard < 10; ++guard) {
        char* texts[2] = {nullptr, nullptr};
        int n = -1;
        ASSERT_EQ(qib_ver_get_tasks(h, ver, &cursor, 2, texts, &n), TBS_STATUS_OK);
        // The count is checked against the array size before it is used as a bound, because a
        // larger one would read and free past texts.
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 2);
        for (int i = 0; i < n; ++i) {
            ASSERT_NE(texts[i], nullptr);
            // The text is copied, as the original is freed before the next round.
            got.emplace_back(texts[i]);
        }
        // The order matters: had a count of 0 freed something, the call after it would free the
        // same text again and the sanitizers would report it.
        qib_ver_free_tasks(h, 0, texts);  // frees nothing
        qib_ver_free_tasks(h, n, texts);  // the sanitizers see each freed once
        // Tested only after the batch is used up, so texts that arrive with the closing call are
        // neither lost nor leaked.
        if (cursor == nullptr) break;
    }
    EXPECT_EQ(cursor, nullptr);
    // The order in which tasks come is not part of what is checked, so the texts are sorted before
    // the comparison.
    std::sort(got.begin(), got.end());
    if (has_tasks)
        EXPECT_EQ(got, (std::vector<std::string>{"T-1", "T-2", "T-3"}));
    else
        EXPECT_TRUE(got.empty());
    expect_clean();
}

// The call that ends a finished scan stores nothing and closes the cursor;
// below feature level 7 the first call does so.  The free entry frees the
// first count texts exactly: the sanitizers see any other one touched.
TEST_P(EntryVtree, TasksOnADoneCursorAndTheFreeOfTheFirstCount) {
    const bool has_tasks = fl() >= 7;
    const tbs_dbid_t ver = version_with_tasks(2);
    open_handle();
    qib_cursor_h_t cursor = nullptr;
    char* texts[3] = {nullptr, nullptr, nullptr};
    int n = -1;
    // Only levels with tasks need this first call to reach the done state. Room for three against
    // two tasks gives n = 2 and a cursor that is still open, which the common part below then
    // finishes.
    if (has_tasks) {
        // A batch wider than the scan takes it whole and leaves the cursor
        // open, marked done.
        ASSERT_EQ(qib_ver_get_tasks(h, ver, &cursor, 3, texts, &n), TBS_STATUS_OK);
        ASSERT_EQ(n, 2);
        ASSERT_NE(cursor, nullptr);
        qib_ver_free_tasks(h, n, texts);
        // The pointers just freed are cleared, so the null check after the next call proves that
        // it stored nothing.
        texts[0] = texts[1] = nullptr;
    }
    n = -1;
    ASSERT_EQ(qib_ver_get_tasks(h, ver, &cursor, 3, texts, &n), TBS_STATUS_OK);
    EXPECT_EQ(cursor, nullptr);
    // Accepts both a written 0 and the untouched -1: the end of the scan promises no texts, not a
    // particular count.
    EXPECT_LE(n, 0);
    for (char* t : texts) EXPECT_EQ(t, nullptr);
    expect_clean();

    // The strings come from the stg allocator because the free entry releases the first two and
    // stg_free the third. Each is released once, so a count of -1 or 0 that freed one would end in
    // a double free or in reading freed memory.
    char* own[3] = {stg_strdup("a"), stg_strdup("b"), stg_strdup("c")};
    qib_ver_free_tasks(h, -1, own);
    qib_ver_free_tasks(h, 0, own);
    qib_ver_free_tasks(h, 2, own);
    EXPECT_STREQ(own[2], "c");  // left alone, and still the caller's
    stg_free(own[2]);
}

// Entries given an object of another meta-type, or a buffer one byte short
// of the text and its terminator, answer as their operations with a clear
// status, say why, and leave no transaction.
TEST_P(EntryVtree, AnObjectOfAnotherMetaTypeOrAShortBufferIsAClearRefusal) {
    const tree t = qib_build::standard_tree(b());
    open_handle();
    char want_pname[64] = "", want_idstr[64] = "";
    // The full texts are fetched first with ample room, because their lengths decide the short
    // sizes used below.
    ASSERT_EQ(qib_branch_get_pname(h, t.dev, sizeof want_pname, want_pname), TBS_STATUS_OK);
    ASSERT_EQ(qib_ver_get_idstr(h, t.devv[1], sizeof want_idstr, want_idstr), TBS_STATUS_OK);
    // strlen leaves out the terminator, so this size is one byte too small. A path of nine
    // characters such as "/main/dev" needs ten bytes and is offered nine.
    const int pname_short = static_cast<int>(std::strlen(want_pname));
    const int idstr_short = static_cast<int>(std::strlen(want_idstr));
    char buf[64];
    using call = std::function<tbs_status_t()>;
    struct row {
        const char* what;
        call entry, inner;
    };
    // One output word and one buffer serve all rows. Their contents are not compared in the loop,
    // which looks at statuses and messages.
    tbs_dbid_t out = 0;
    // The first five rows pass a real object of the wrong meta-type, the last two the right object
    // with a short buffer. None uses a missing id, so a plain not-found answer is not what is
    // being tested.
    const row rows[] = {
        {"branch of an element", [&] { return qib_branch_get_elem(h, t.elem, &out); },
         [&] { return branch_get_elem(h, t.elem, &out); }},
        {"main branch of a branch", [&] { return qib_elem_get_main_branch(h, t.main, &out); },
         [&] { return elem_get_main_branch(h, t.main, &out); }},
        {"branch of an element as a version", [&] { return qib_ver_get_branch(h, t.elem, &out); },
         [&] { return ver_get_branch(h, t.elem, &out); }},
        {"predecessor of a branch", [&] { return qib_ver_get_pred_ver(h, t.main, &out); },
         [&] { return ver_get_pred_ver(h, t.main, &out); }},
        {"branch path of a version",
         [&] { return qib_branch_get_pname(h, t.mainv[1], sizeof buf, buf); },
         [&] { return branch_get_pname(h, t.mainv[1], sizeof buf, buf); }},
        {"short branch path",
         [&] { return qib_branch_get_pname(h, t.dev, pname_short, buf); },
         [&] { return branch_get_pname(h, t.dev, pname_short, buf); }},
        {"short version id", [&] { return qib_ver_get_idstr(h, t.devv[1], idstr_short, buf); },
         [&] { return ver_get_idstr(h, t.devv[1], idstr_short, buf); }},
    };
    for (const row& r : rows) {
        const std::size_t logged = error_log().size();
        capture();
        const tbs_status_t inner = r.inner();
        (void)captured();
        // The operation is called without the entry around it, so a transaction it leaves after
        // failing is aborted here. The entry then starts without one, and expect_clean judges the
        // entry alone.
        map_db_abort_if_trans(h);
        capture();
        const tbs_status_t got = r.entry();
        const std::string said = captured() + error_log().substr(logged);
        // Needed beside the comparison below, which would also hold if both calls wrongly
        // succeeded.
        EXPECT_NE(got, TBS_STATUS_OK) << r.what;
        EXPECT_EQ(got, inner) << r.what;
        EXPECT_FALSE(said.empty()) << r.what;
        expect_clean();
    }
    // A short buffer is left terminated within its size.
    std::memset(buf, 'x', sizeof buf);
    capture();
    EXPECT_NE(qib_branch_get_pname(h, t.dev, pname_short, buf), TBS_STATUS_OK);
    (void)captured();
    // The buffer was filled with 'x', so a terminator found here was written by the call. strnlen
    // returns its limit when it finds none; with a size of nine, a pass means the terminator lies
    // at index 0 to 8.
    EXPECT_LT(strnlen(buf, static_cast<std::size_t>(pname_short)),
              static_cast<std::size_t>(pname_short));
}

// Runs the tests at each level of qib_build::levels; the branches on fl() above depend on the
// level set here.
INSTANTIATE_TEST_SUITE_P(Levels, EntryVtree, qib_build::levels, ob_test::level_name);

}  // namespace
BROKER_ENV_MAIN()
