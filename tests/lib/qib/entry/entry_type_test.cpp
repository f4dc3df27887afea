// The public entries on types, symbolic links and role maps on fixture
// qibs at feature levels 6, 7 and 8: each answers as its operation does,
// traces its own call once and leaves no transaction.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "broker_env.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "ks/trace.h"
#include "qib/map_cache.h"
#include "qib/nsdir.h"
#include "qib/ob.h"
#include "qib/qib_type.h"
#include "tbs/status.h"
#include "trace_lines.h"

namespace {

using qib_build::InfoTest;

using entry_test::count_of;

// Trace verbosity and subsystem are set through calls that take no handle, so they outlive a
// single test. TearDown puts them back even when a failed ASSERT leaves a test early, and does so
// before the base fixture takes down its own state.
class EntryType : public InfoTest {
protected:
    void TearDown() override {
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys(nullptr);
        InfoTest::TearDown();
    }
};

// Builds its objects first, opens the handle, then runs a table of pairs: the public entry and the
// operation behind it, called with the same arguments. The operation's answer is the expected
// value, so the table holds no literal results.
TEST_P(EntryType, EntriesAnswerAsTheirOperations) {
    const tbs_dbid_t text_t = b().type(13, "text_file");
    const tbs_dbid_t src_t = b().type(13, "source", text_t);
    const tbs_dbid_t main_t = b().brtype("main");
    const tbs_dbid_t elem = b().element(main_t, 5, "a.c", src_t);
    const tbs_dbid_t link = b().object(7);
    // The link object is created bare, so its text is stored here in an update of its own, before
    // open_handle. The first qib_slink_get_text row reads this text back.
    ASSERT_EQ(q->update([&](auto) { return db_slink_set_text(q->h, link, "../lib/x.h"); }),
              DB_OK);
    open_handle();
    using call = std::function<tbs_status_t(std::string*)>;
    // The name is also the text searched for in the trace, so it must be spelled exactly as the
    // entry traces itself.
    struct row {
        const char* name;
        call entry, inner;
    };
    // The adapters turn differently typed outputs into one string, so a single loop can compare
    // them. The seed 0xdead shows up as "57005" when a call writes nothing, which sets an
    // untouched word apart from a written 0.
    auto word = [](auto f) {
        return [f](std::string* out) {
            std::uint32_t v = 0xdead;
            const tbs_status_t st = f(&v);
            *out = std::to_string(v);
            return st;
        };
    };
    auto dbid = [](auto f) {
        return [f](std::string* out) {
            tbs_dbid_t v = 0xdead;
            const tbs_status_t st = f(&v);
            *out = std::to_string(v);
            return st;
        };
    };
    // The buffer starts as "#", so a call that leaves it alone yields "#" while one that stores an
    // empty text yields "". A difference in that respect between entry and operation fails the
    // comparison.
    auto text = [](auto f) {
        return [f](std::string* out) {
            char buf[256] = "#";
            const tbs_status_t st = f(static_cast<int>(sizeof buf), buf);
            *out = buf;
            return st;
        };
    };
    // Failing cases belong in the table too: the type name "nosuch" and a file element passed as a
    // symbolic link. Such rows need no expected status, since the operation supplies it.
    const row rows[] = {
        {"qib_type_get_name",
         text([&](int n, char* b) { return qib_type_get_name(h, src_t, n, b); }),
         text([&](int n, char* b) { return map_obj_get_name(h, src_t, n, b); })},
        {"qib_type_get_supertype",
         dbid([&](tbs_dbid_t* o) { return qib_type_get_supertype(h, src_t, o); }),
         dbid([&](tbs_dbid_t* o) { return type_get_supertype(h, src_t, o); })},
        {"qib_type_lookup",
         dbid([&](tbs_dbid_t* o) { return qib_type_lookup(h, 13, "source", 0, o); }),
         dbid([&](tbs_dbid_t* o) { return type_lookup(h, 13, "source", 0, o); })},
        {"qib_type_lookup",
         dbid([&](tbs_dbid_t* o) { return qib_type_lookup(h, 13, "nosuch", 0, o); }),
         dbid([&](tbs_dbid_t* o) { return type_lookup(h, 13, "nosuch", 0, o); })},
        {"qib_type_get_occurs",
         word([&](std::uint32_t* o) {
             // The occurs value has a type of its own, so it goes through a local and is
             // converted. That local starts at 0 and is copied out whatever the status, so here an
             // unwritten value reads as "0" and not as the adapter's seed.
             qib_occurs_t v = 0;
             const tbs_status_t st = qib_type_get_occurs(h, src_t, &v);
             *o = static_cast<std::uint32_t>(v);
             return st;
         }),
         word([&](std::uint32_t* o) {
             qib_occurs_t v = 0;
             const tbs_status_t st = type_get_occurs(h, src_t, &v);
             *o = static_cast<std::uint32_t>(v);
             return st;
         })},
        {"qib_type_get_master_kind",
         word([&](std::uint32_t* o) { return qib_type_get_master_kind(h, src_t, o); }),
         word([&](std::uint32_t* o) { return type_get_master_kind(h, src_t, o); })},
        {"qib_type_get_globalness",
         word([&](std::uint32_t* o) { return qib_type_get_globalness(h, src_t, o); }),
         word([&](std::uint32_t* o) { return type_get_globalness(h, src_t, o); })},
        {"qib_type_get_mgr_name",
         text([&](int n, char* b) { return qib_type_get_mgr_name(h, src_t, n, b); }),
         text([&](int n, char* b) { return type_get_mgr_name(h, src_t, n, b); })},
        {"qib_slink_get_text",
         text([&](int n, char* b) { return qib_slink_get_text(h, link, n, b); }),
         text([&](int n, char* b) { return slink_get_text(h, link, n, b); })},
        {"qib_slink_get_text",
         text([&](int n, char* b) { return qib_slink_get_text(h, elem, n, b); }),
         text([&](int n, char* b) { return slink_get_text(h, elem, n, b); })},
    };
    for (const row& r : rows) {
        std::string want, got;
        capture();
        // The operation runs with tracing off and its output is thrown away. Only what the entry
        // prints may reach the count below.
        const tbs_status_t want_st = r.inner(&want);
        (void)captured();
        imsg_set_trace_verbosity(3);
        imsg_set_trace_subsys("qib");
        capture();
        const tbs_status_t got_st = r.entry(&got);
        const std::string out = captured();
        // Tracing goes off again before the checks, so neither expect_clean nor the next row's
        // operation runs traced.
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys(nullptr);
        EXPECT_EQ(got_st, want_st) << r.name;
        EXPECT_EQ(got, want) << r.name;
        // Exactly one: 0 would mean the entry is not traced, 2 that it traces twice or comes back
        // through itself.
        EXPECT_EQ(count_of(out, std::string(r.name) + " called"), 1u) << r.name << "\n" << out;
        expect_clean();
    }
    // An element type neither global nor a local copy.
    std::uint32_t g = 9;
    // The word starts at 9, so the 0 expected below must have been written by the call.
    ASSERT_EQ(qib_type_get_globalness(h, src_t, &g), TBS_STATUS_OK);
    EXPECT_EQ(g, 0u);
}

// The objects a role map governs: the effective-ACL object first (0 below
// feature level 8, without a database call), then its scan; the entry
// answers as the two operations in turn do.
TEST_P(EntryType, RoleMapObjectsGoThroughTheEffectiveAclObject) {
    const tbs_dbid_t rolemap = b().object(44, "owners");
    open_handle();
    // The 77 is there to be overwritten: below feature level 8 the 0 checked later has to come
    // from the call.
    tbs_dbid_t eacl = 77;
    capture();
    const tbs_status_t eacl_st = rolemap_get_eacl(h, rolemap, &eacl);
    // If the first operation fails, its status is what the entry must return and no scan is made.
    // Only a successful first step lets the scan's status replace it.
    tbs_status_t want = eacl_st;
    int want_n = -1;
    tbs_dbid_t objs[4] = {};
    qib_cursor_h_t cursor = nullptr;
    if (eacl_st == TBS_STATUS_OK) {
        want = rolemap_next_objs(h, eacl, 0, &cursor, 4, objs, &want_n);
        // One batch of four is all that is asked for. A scan with more to give leaves its cursor
        // open, and it has to be closed before the entry starts its own.
        if (cursor != nullptr) ob_cursor_close(h, &cursor);
    }
    (void)captured();
    if (fl() < 8) {
        EXPECT_EQ(eacl_st, TBS_STATUS_OK);
        EXPECT_EQ(eacl, 0u);
    }
    // The entry must begin a new scan, as the operation did, so it gets a null cursor.
    cursor = nullptr;
    int n = -1;
    capture();
    const tbs_status_t got = qib_rolemap_next_objs(h, rolemap, 0, &cursor, 4, objs, &n);
    (void)captured();
    EXPECT_EQ(got, want);
    // The counts are compared on success only; after a failure just the status is held to agree.
    if (got == TBS_STATUS_OK) {
        EXPECT_EQ(n, want_n);
    }
    if (cursor != nullptr) ob_cursor_close(h, &cursor);
    expect_clean();
}

// Each test runs once per level in qib_build::levels, and fl() tells the body which one it is on.
INSTANTIATE_TEST_SUITE_P(Levels, EntryType, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
