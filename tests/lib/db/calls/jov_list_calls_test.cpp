// The public calls on jov baselines, components and timelines, on real
// schema-80 databases: owners and texts, a timeline's stream, the three
// entry lists, and what the calls refuse or report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "calls_fixture.h"
#include "db/db_jov.h"

namespace {

using testing::HasSubstr;

// Builds the jov owners that the tests hang records on and reads baselines back in a form that is
// easy to compare. The helpers use EXPECT rather than ASSERT because they return a value, and
// gtest's ASSERT macros work only in functions returning void; a failed setup call therefore marks
// the test failed but lets it run on. The tests call them between begin() and commit().
class JovLists : public calls_test::calls {
protected:
    // A stream is made from the top down: a folder, a project set under that folder, then the
    // stream set under that project. Each call makes a new folder and project, so two streams
    // share no parent.
    tbs_dbid_t stream() {
        const tbs_dbid_t f = make(QIB_MTYPE_JOV_FOLDER);
        const tbs_dbid_t p = make(QIB_MTYPE_JOV_PROJECT);
        const qib_jov_project_info_t pi{f, 0, 0};
        EXPECT_EQ(db_jov_project_set_info(q.h, p, &pi), DB_OK);
        const tbs_dbid_t s = make(QIB_MTYPE_JOV_STREAM);
        qib_jov_stream_info_t si{nullptr, p, 0, 0};
        EXPECT_EQ(db_jov_stream_set_info(q.h, s, &si), DB_OK);
        return s;
    }
    tbs_dbid_t timeline(tbs_dbid_t in_stream) {
        const tbs_dbid_t t = make(QIB_MTYPE_JOV_TIMELINE);
        const qib_jov_timeline_info_t i{in_stream};
        EXPECT_EQ(db_jov_timeline_set_info(q.h, t, &i), DB_OK);
        return t;
    }
    // Holds the texts as std::string copies, so they stay valid after the record they came from
    // has been freed.
    struct owner_info {
        int result;
        tbs_dbid_t owner;
        qib_mtype_t mtype;
        std::string text1, text2;  // "-" for a null text
    };
    owner_info info_of(tbs_dbid_t baseline) {
        // The 7s make sure that an owner or type of 0 seen by a test was written by the call and
        // not left over from here.
        qib_jov_baseline_info_t i{7, 7, nullptr, nullptr};
        const int r = db_jov_baseline_get_info(q.h, baseline, &i);
        // The texts must be copied before the free call below. A null text becomes "-", which
        // keeps it apart from an empty one.
        owner_info o{r, i.dbid, i.mtype, i.text1 ? i.text1 : "-", i.text2 ? i.text2 : "-"};
        EXPECT_EQ(db_jov_baseline_free_info(&i), DB_OK);
        return o;
    }
};

TEST_P(JovLists, BaselinesJoinOneOwnerAndKeepIt) {
    begin();
    const tbs_dbid_t s = stream();
    const tbs_dbid_t t1 = timeline(s), t2 = timeline(s);
    const tbs_dbid_t comp = make(QIB_MTYPE_JOV_COMPONENT);
    const tbs_dbid_t in_tl = make(QIB_MTYPE_JOV_BASELINE), in_comp = make(QIB_MTYPE_JOV_BASELINE);
    // The text fields are plain char*, hence the casts on literals. The type goes in as 0, yet the
    // read below expects the owner's type.
    qib_jov_baseline_info_t a{t1, 0, const_cast<char*>("first"), const_cast<char*>("second")};
    ASSERT_EQ(db_jov_baseline_set_info(q.h, in_tl, &a), DB_OK);
    qib_jov_baseline_info_t b{comp, 0, const_cast<char*>("c1"), nullptr};
    ASSERT_EQ(db_jov_baseline_set_info(q.h, in_comp, &b), DB_OK);
    commit();
    // The reads run in a new transaction, after the writes have been committed.
    begin();
    struct want {
        tbs_dbid_t baseline, owner;
        qib_mtype_t mtype;
        const char *text1, *text2;
    };
    // The component baseline was set with a null second text and is expected back as "", not as
    // the "-" that info_of gives for null.
    for (const want& w : {want{in_tl, t1, QIB_MTYPE_JOV_TIMELINE, "first", "second"},
                          want{in_comp, comp, QIB_MTYPE_JOV_COMPONENT, "c1", ""}}) {
        const owner_info got = info_of(w.baseline);
        EXPECT_EQ(got.result, DB_OK);
        EXPECT_EQ(got.owner, w.owner) << w.baseline;
        EXPECT_EQ(got.mtype, w.mtype) << w.baseline;
        EXPECT_EQ(got.text1, w.text1);
        EXPECT_EQ(got.text2, w.text2);
    }
    // Another timeline does not take a baseline that has one; owner 0 with
    // no texts clears both texts (read back empty, as the dump writes them)
    // and leaves it where it is.
    qib_jov_baseline_info_t other{t2, 0, const_cast<char*>("x"), nullptr};
    // The call still reports DB_OK and stores the new text; just the owner in the record has no
    // effect.
    ASSERT_EQ(db_jov_baseline_set_info(q.h, in_tl, &other), DB_OK);
    EXPECT_EQ(info_of(in_tl).owner, t1);
    EXPECT_EQ(info_of(in_tl).text1, "x");
    qib_jov_baseline_info_t clear{0, 0, nullptr, nullptr};
    ASSERT_EQ(db_jov_baseline_set_info(q.h, in_tl, &clear), DB_OK);
    const owner_info cleared = info_of(in_tl);
    EXPECT_EQ(cleared.owner, t1);
    EXPECT_EQ(cleared.text1, "");
    EXPECT_EQ(cleared.text2, "");
    commit();
    q.check();
}

TEST_P(JovLists, TimelinesKeepTheirFirstStream) {
    begin();
    const tbs_dbid_t s1 = stream(), s2 = stream();
    const tbs_dbid_t t = timeline(s1);
    // Neither another stream nor 0 moves the timeline: both calls succeed, and the stream read
    // back is s1 each time.
    const qib_jov_timeline_info_t again{s2}, none{0};
    for (const qib_jov_timeline_info_t* i : {&again, &none}) {
        ASSERT_EQ(db_jov_timeline_set_info(q.h, t, i), DB_OK);
        // 99 is preset so that the stream compared below has to come from the call.
        qib_jov_timeline_info_t got{99};
        ASSERT_EQ(db_jov_timeline_get_info(q.h, t, &got), DB_OK);
        EXPECT_EQ(got.dbid, s1);
    }
    std::uint32_t token = 0;
    tbs_dbid_t out[4];
    int n = 0;
    // s2 is asked as well, to show that the attempted move left no child entry there.
    ASSERT_EQ(db_jov_stream_get_child_timelines(q.h, s2, &token, 4, out, &n), DB_OK);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(db_jov_stream_get_child_timelines(q.h, s1, &token, 4, out, &n), DB_OK);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(out[0], t);
    commit();
    q.check();
}

// One list call family over its owner kind: set, get, free.
struct list_case {
    const char* name;
    qib_mtype_t owner;
    // Size of one entry in bytes; the tests use it to compare and limit lists without knowing the
    // entry type.
    std::size_t entry;
    std::function<int(db_handle*, tbs_dbid_t, std::uint32_t, const void*)> set;
    std::function<int(db_handle*, tbs_dbid_t, std::uint32_t*, void**)> get;
    // Takes no count: make_case passes 0 to the real free call, however long the list was.
    std::function<int(void*)> release;
};

// Wraps three typed calls so that one loop can drive every family. E is deduced from all three
// pointers, so mixing calls of different entry types does not compile.
template <class E>
list_case make_case(const char* name, qib_mtype_t owner,
                    int (*set)(db_handle*, tbs_dbid_t, std::uint32_t, const E*),
                    int (*get)(db_handle*, tbs_dbid_t, std::uint32_t*, E**),
                    int (*release)(std::uint32_t, E*)) {
    return {name,
            owner,
            sizeof(E),
            [set](db_handle* h, tbs_dbid_t o, std::uint32_t n, const void* e) {
                return set(h, o, n, static_cast<const E*>(e));
            },
            [get](db_handle* h, tbs_dbid_t o, std::uint32_t* n, void** e) {
                // A void** cannot stand in for an E**, so the result goes through a typed local.
                // It starts as null, and the caller's pointer is overwritten even when the call
                // fails.
                E* got = nullptr;
                const int r = get(h, o, n, &got);
                *e = got;
                return r;
            },
            [release](void* e) { return release(0, static_cast<E*>(e)); }};
}

std::vector<list_case> list_cases() {
    return {make_case("baseline change set", QIB_MTYPE_JOV_BASELINE, db_jov_baseline_set_changeset,
                      db_jov_baseline_get_changeset, db_jov_baseline_free_changeset),
            make_case("component baselines", QIB_MTYPE_JOV_COMPONENT, db_jov_component_set_baseline,
                      db_jov_component_get_baseline, db_jov_component_free_baseline),
            make_case("timeline entries", QIB_MTYPE_JOV_TIMELINE, db_jov_timeline_set_baseline,
                      db_jov_timeline_get_baseline, db_jov_timeline_free_baseline)};
}

TEST_P(JovLists, ListsComeBackInTheirOrderAndAreReplacedWhole) {
    // Words chosen so that a swap of fields or of entries shows.
    const std::uint32_t words[] = {0x11, 0xfffffffeu, 0x33, 2, 0x55, 0x80000000u, 0x77, 3, 0x99};
    for (const list_case& c : list_cases()) {
        SCOPED_TRACE(c.name);
        begin();
        const tbs_dbid_t owner = make(c.owner);
        const std::uint32_t n = 3;
        // The nine words are 36 bytes, so three entries fit as long as an entry is at most 12
        // bytes. A larger entry type stops here instead of reading past the array.
        ASSERT_LE(n * c.entry, sizeof words);
        ASSERT_EQ(c.set(q.h, owner, n, words), DB_OK);
        commit();
        begin();
        std::uint32_t got_n = 0;
        void* got = nullptr;
        ASSERT_EQ(c.get(q.h, owner, &got_n, &got), DB_OK);
        // Count and pointer are asserted, not expected, since the memcmp below would otherwise
        // read memory that may not be there.
        ASSERT_EQ(got_n, n);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::memcmp(got, words, n * c.entry), 0);
        EXPECT_EQ(c.release(got), DB_OK);
        // A second list replaces the first, one entry long.
        ASSERT_EQ(c.set(q.h, owner, 1, words + 4), DB_OK);
        ASSERT_EQ(c.get(q.h, owner, &got_n, &got), DB_OK);
        ASSERT_EQ(got_n, 1u);
        // The new entry starts with 0x55 and the old first entry with 0x11, so a list that was not
        // replaced fails here.
        EXPECT_EQ(std::memcmp(got, words + 4, c.entry), 0);
        EXPECT_EQ(c.release(got), DB_OK);
        // Count 0 clears it; the empty list is freed like any other.
        ASSERT_EQ(c.set(q.h, owner, 0, nullptr), DB_OK);
        // Preset to 9 so that the 0 must be written by the call.
        got_n = 9;
        ASSERT_EQ(c.get(q.h, owner, &got_n, &got), DB_OK);
        EXPECT_EQ(got_n, 0u);
        EXPECT_EQ(c.release(got), DB_OK);
        commit();
        q.check();
    }
}

TEST_P(JovLists, BadArgumentsAreRefusedAndMissingRecordsReported) {
    const std::uint32_t words[4] = {1, 2, 3, 4};
    for (const list_case& c : list_cases()) {
        SCOPED_TRACE(c.name);
        begin();
        const tbs_dbid_t owner = make(c.owner);
        ASSERT_EQ(c.set(q.h, owner, 1, words), DB_OK);
        commit();
        // A count no int holds, the first count whose bytes no int holds,
        // or entries missing behind a count: refused before the entries are
        // read, the stored list kept.
        const auto too_long = static_cast<std::uint32_t>(INT_MAX / c.entry + 1);
        // With 8-byte entries, for example, too_long is 2147483647 / 8 + 1 = 268435456, and times
        // 8 that is 2147483648, one more than INT_MAX. The array has just 16 bytes, so a call that
        // trusted such a count would run far past it.
        for (auto [n, e] : {std::pair<std::uint32_t, const void*>{0x80000000u, words},
                            std::pair<std::uint32_t, const void*>{too_long, words},
                            std::pair<std::uint32_t, const void*>{1, nullptr}}) {
            begin();
            // The names are captured as n = n and e = e because C++17 lambdas cannot capture
            // structured bindings directly.
            EXPECT_THAT(fails([&, n = n, e = e] { return c.set(q.h, owner, n, e); }),
                        HasSubstr("Invalid RPC"));
            // Each refusal gets a transaction of its own, which is dropped, so the next case
            // starts afresh.
            db_abort_trans(q.h);
        }
        begin();
        std::uint32_t n = 0;
        void* got = nullptr;
        ASSERT_EQ(c.get(q.h, owner, &n, &got), DB_OK);
        // One entry is still the count from the first set, so the refused calls changed nothing.
        EXPECT_EQ(n, 1u);
        c.release(got);
        // The owner is an input dbid.
        EXPECT_EQ(c.set(q.h, 987654, 1, words), DB_NO_SUCH_DBID);
        EXPECT_EQ(c.get(q.h, 987654, &n, &got), DB_NO_SUCH_DBID);
        EXPECT_THAT(fails([&] { return c.get(q.h, owner, nullptr, &got); }),
                    HasSubstr("Invalid RPC"));
        commit();
    }

    begin();
    // Both stay without an owner, which the failing reads below depend on.
    const tbs_dbid_t loose = make(QIB_MTYPE_JOV_BASELINE), t = make(QIB_MTYPE_JOV_TIMELINE);
    const tbs_dbid_t elem = mk_elem();
    qib_jov_baseline_info_t bi{};
    qib_jov_timeline_info_t ti{};
    EXPECT_EQ(db_jov_baseline_get_info(q.h, 987654, &bi), DB_NO_SUCH_DBID);
    EXPECT_EQ(db_jov_timeline_get_info(q.h, 987654, &ti), DB_NO_SUCH_DBID);
    commit();
    // An owner that is neither a timeline nor a component, a stream that is
    // not there: reported, nothing written.  A baseline or timeline under
    // no owner cannot be read.  Null records are refused.
    const std::function<int()> failing[] = {
        [&] {
            // elem does exist, so it is its type that makes it unfit as an owner.
            qib_jov_baseline_info_t i{elem, 0, const_cast<char*>("t"), nullptr};
            return db_jov_baseline_set_info(q.h, loose, &i);
        },
        [&] {
            const qib_jov_timeline_info_t i{987654};
            return db_jov_timeline_set_info(q.h, t, &i);
        },
        [&] { return db_jov_baseline_get_info(q.h, loose, &bi); },
        [&] { return db_jov_timeline_get_info(q.h, t, &ti); },
        [&] { return db_jov_baseline_set_info(q.h, loose, nullptr); },
        [&] { return db_jov_timeline_set_info(q.h, t, nullptr); },
        [&] { return db_jov_baseline_get_info(q.h, loose, nullptr); },
    };
    for (const auto& f : failing) {
        begin();
        // Any non-empty error text passes; which error was raised is not checked here.
        EXPECT_FALSE(fails(f).empty());
        db_abort_trans(q.h);
    }
    // bi went through two failed reads, so a failed read leaves no text behind that would need
    // freeing.
    EXPECT_EQ(bi.text1, nullptr);
    begin();
    qib_jov_baseline_info_t empty{};
    // Owner 0 is accepted even for a baseline that has no owner yet, unlike the unfit owner above.
    const qib_jov_baseline_info_t loose_owner{0, 0, nullptr, nullptr};
    ASSERT_EQ(db_jov_baseline_set_info(q.h, loose, &loose_owner), DB_OK);
    // Freeing takes a zeroed record that no get has filled, and also a null pointer.
    EXPECT_EQ(db_jov_baseline_free_info(&empty), DB_OK);
    EXPECT_EQ(db_jov_baseline_free_info(nullptr), DB_OK);
    commit();
    q.check();
}

// The TEST_P bodies run only through this instantiation, here once each with DB_SCHEMA_80 as the
// parameter.
INSTANTIATE_TEST_SUITE_P(Schema80, JovLists, ::testing::Values(DB_SCHEMA_80), vt_test::schema_name);

}  // namespace
