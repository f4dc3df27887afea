// The public calls on views, view databases, pools, element pool lists,
// replicas and the operation log, end to end on real databases of both
// schemas.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "calls_fixture.h"
#include "db/db_admin.h"
#include "obj/obj.h"

namespace {

using V = std::vector<tbs_dbid_t>;

// Drives the public administration calls as a client would and reads the results back after a
// commit, on each schema of the suite. Writes run between begin and commit, while reads that
// follow a commit are closed with db_end_trans before the next begin. Outputs are filled with
// marker values beforehand, so the tests can tell a written zero or a cut text from a buffer left
// alone. Most tests finish with the database check, which must report nothing.
class Admin : public calls_test::calls {
protected:
    // Fills the whole uuid with one byte value, so two different bytes give two different uuids.
    static tbs_uuid_t uuid_of(std::uint8_t b) {
        tbs_uuid_t u{};
        std::memset(&u, b, sizeof u);
        return u;
    }
    // Carries the result code with the texts, because a call that returns DB_TOO_SMALL may still
    // have written part of them.
    struct view_text {
        std::string host, path;
        int result;
    };
    view_text get_view(tbs_dbid_t v, int host_size = 256, int path_size = 1024) {
        // The fill letters show whether the call touched a buffer. An untouched host buffer of 4
        // comes back as four x characters, not as an empty text.
        std::vector<char> host(static_cast<std::size_t>(host_size), 'x');
        std::vector<char> path(static_cast<std::size_t>(path_size), 'y');
        tbs_uuid_t u{};
        const int r = db_view_get(q.h, v, &u, host_size, host.data(), path_size, path.data());
        // The length search stops at the buffer size, since a buffer the call left alone has no
        // terminator.
        return {std::string(host.data(), strnlen(host.data(), host.size())),
                std::string(path.data(), strnlen(path.data(), path.size())), r};
    }
    // A failing call leaves no transaction change behind: the caller's
    // update transaction is aborted, the database checks clean.
    void expect_checked() { EXPECT_EQ(q.check(), ""); }
};

// ---- Views ---------------------------------------------------------------------------------

TEST_P(Admin, ViewCreateTwiceMakesOneRecordAndRewritesOnChange) {
    const tbs_uuid_t u = uuid_of(0x11);
    tbs_dbid_t v1 = 0, v2 = 0;
    int created = -1;
    begin();
    ASSERT_EQ(db_view_create(q.h, &u, "hosta", "/views/a", &v1, &created), DB_OK);
    EXPECT_EQ(created, 1);
    // The second create runs in the same transaction, so it has to find a record that is not
    // committed yet. It returns the same identifier and sets created to 0.
    ASSERT_EQ(db_view_create(q.h, &u, "hosta", "/views/a", &v2, &created), DB_OK);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(v2, v1);
    commit();
    std::uint32_t token = 0;
    tbs_dbid_t out[4] = {};
    int count = -1;
    ASSERT_EQ(db_next_views(q.h, nullptr, nullptr, &token, 4, out, &count), DB_OK);
    EXPECT_EQ(count, 1);
    db_end_trans(q.h);

    // A longer, a shorter and another host of the same length: each one
    // rewrites the record.
    for (const char* host : {"hostalonger", "h", "hostb"}) {
        begin();
        // The uuid decides which record is meant. A new host changes the record in place, and the
        // identifier that other records may hold stays the same.
        ASSERT_EQ(db_view_create(q.h, &u, host, "/views/a", &v2, &created), DB_OK) << host;
        EXPECT_EQ(created, 0);
        EXPECT_EQ(v2, v1);
        commit();
        const auto got = get_view(v1);
        EXPECT_EQ(got.result, DB_OK);
        EXPECT_EQ(got.host, host);
        EXPECT_EQ(got.path, "/views/a");
        db_end_trans(q.h);
    }
    tbs_dbid_t found = 9;
    EXPECT_EQ(db_view_find(q.h, &u, &found), DB_OK);
    EXPECT_EQ(found, v1);
    const tbs_uuid_t other = uuid_of(0x22);
    // A miss is reported twice, by DB_NOT_FOUND and by a 0 written over the identifier found
    // before.
    EXPECT_EQ(db_view_find(q.h, &other, &found), DB_NOT_FOUND);
    EXPECT_EQ(found, 0u);
    db_end_trans(q.h);
    expect_checked();
}

TEST_P(Admin, ViewGetCutsTextsThatDoNotFit) {
    const tbs_uuid_t u = uuid_of(0x33);
    tbs_dbid_t v = 0;
    int created = 0;
    begin();
    ASSERT_EQ(db_view_create(q.h, &u, "longhost", "/a/path", &v, &created), DB_OK);
    commit();
    // A 4-byte host buffer: three characters and the terminator; the path
    // buffer left alone.
    auto got = get_view(v, 4, 16);
    EXPECT_EQ(got.result, DB_TOO_SMALL);
    EXPECT_EQ(got.host, "lon");
    EXPECT_EQ(got.path, std::string(16, 'y'));
    // Here the host fits exactly, 8 characters and the terminator in 9 bytes, so the path is
    // tried: 7 bytes hold six characters of it. One more byte, as in the next call, is enough for
    // all seven.
    got = get_view(v, 9, 7);
    EXPECT_EQ(got.result, DB_TOO_SMALL);
    EXPECT_EQ(got.host, "longhost");
    EXPECT_EQ(got.path, "/a/pat");
    got = get_view(v, 9, 8);
    EXPECT_EQ(got.result, DB_OK);
    EXPECT_EQ(got.path, "/a/path");
    db_end_trans(q.h);
}

TEST_P(Admin, NextViewsByHostAndPath) {
    V views;
    begin();
    const char* rows[][2] = {{"h1", "/p"}, {"h2", "/p"}, {"h1", "/q"}, {"h1", "/p"}};
    for (int i = 0; i < 4; ++i) {
        // A separate uuid for each row makes four views, although the first and the last share
        // both host and path.
        const tbs_uuid_t u = uuid_of(static_cast<std::uint8_t>(0x40 + i));
        tbs_dbid_t v = 0;
        int created = 0;
        ASSERT_EQ(db_view_create(q.h, &u, rows[i][0], rows[i][1], &v, &created), DB_OK);
        views.push_back(v);
    }
    commit();
    auto all = scan(1, [&](std::uint32_t* t, int n, tbs_dbid_t* out, int* c) {
        return db_next_views(q.h, nullptr, nullptr, t, n, out, c);
    });
    EXPECT_EQ(all.size(), 4u);
    auto some = scan(1, [&](std::uint32_t* t, int n, tbs_dbid_t* out, int* c) {
        return db_next_views(q.h, "h1", "/p", t, n, out, c);
    });
    // The scan order is not part of the check. After the sort, the expected pair relies on
    // identifiers growing in creation order.
    std::sort(some.begin(), some.end());
    EXPECT_EQ(some, V({views[0], views[3]}));
    // Strings no view has: nothing, token 0.
    std::uint32_t token = 0;
    tbs_dbid_t out[4];
    int count = -1;
    EXPECT_EQ(db_next_views(q.h, "nohost", "/nopath", &token, 4, out, &count), DB_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(token, 0u);
    // One string of the two: refused.
    for (auto [host, path] :
         {std::pair<const char*, const char*>{"h1", nullptr}, {nullptr, "/p"}}) {
        // Reset on each pass, so the 0 expected after the refusal must have been written by this
        // very call.
        count = -1;
        EXPECT_EQ(db_next_views(q.h, host, path, &token, 4, out, &count), DB_FAILED);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(token, 0u);
    }
    db_end_trans(q.h);
}

TEST_P(Admin, ViewDatabaseInfo) {
    begin();
    const tbs_dbid_t vdb = make(QIB_MTYPE_VIEW_DB, "vdb");
    commit();
    char host[16], path[16];
    std::memset(host, 'a', sizeof host);
    std::memset(path, 'b', sizeof path);
    // No information has been set yet. The call still succeeds and leaves both buffers as they
    // were, so a caller cannot take DB_OK as proof that texts were written.
    EXPECT_EQ(db_view_db_get_info(q.h, vdb, sizeof host, host, sizeof path, path), DB_OK);
    EXPECT_EQ(host[0], 'a');
    EXPECT_EQ(path[15], 'b');
    db_end_trans(q.h);
    // The first pass creates the information, and the second replaces it with a longer host.
    for (const char* h : {"first", "second-longer"}) {
        begin();
        ASSERT_EQ(db_view_db_set_info(q.h, vdb, h, "/vdb/path"), DB_OK);
        commit();
        EXPECT_EQ(db_view_db_get_info(q.h, vdb, sizeof host, host, sizeof path, path), DB_OK);
        EXPECT_STREQ(host, h);
        EXPECT_STREQ(path, "/vdb/path");
        db_end_trans(q.h);
    }
    // Its view record carries the object's oid as uuid.
    tbs_oid_t oid{};
    ASSERT_EQ(db_obj_get_oid(q.h, vdb, &oid), DB_OK);
    tbs_uuid_t u{};
    static_assert(sizeof u == sizeof oid);
    // The bytes of the oid are taken over unchanged, which is why the sizes are asserted equal
    // first. Finding a view under this uuid proves that setting the information made a view
    // record.
    std::memcpy(&u, &oid, sizeof u);
    tbs_dbid_t v = 0;
    EXPECT_EQ(db_view_find(q.h, &u, &v), DB_OK);
    EXPECT_NE(v, 0u);
    db_end_trans(q.h);
    expect_checked();
}

// ---- Pools and element lists ---------------------------------------------------------------

TEST_P(Admin, PoolInfoRoundTrip) {
    begin();
    const tbs_dbid_t pool = make(QIB_MTYPE_POOL, "p1");
    char cmd[] = "alert me";
    qib_pool_info_t in{static_cast<qib_poolkind_t>(2), 1000, 800, 48, cmd};
    ASSERT_EQ(db_pool_set_info(q.h, pool, &in), DB_OK);
    char cmd2[] = "second";
    in.text = cmd2;
    in.value1 = 2000;
    // The second call must replace the stored values. The text and value1 change, while 800 and 48
    // are passed again and have to survive the rewrite.
    ASSERT_EQ(db_pool_set_info(q.h, pool, &in), DB_OK);
    commit();
    qib_pool_info_t out{};
    ASSERT_EQ(db_pool_get_info(q.h, pool, &out), DB_OK);
    EXPECT_EQ(out.kind, static_cast<qib_poolkind_t>(2));
    EXPECT_EQ(out.value1, 2000);
    EXPECT_EQ(out.value2, 800);
    EXPECT_EQ(out.value3, 48);
    EXPECT_STREQ(out.text, "second");
    // Hands back what the get call filled in, so the text has to be compared before this point.
    EXPECT_EQ(db_pool_free_info(q.h, &out), DB_OK);
    db_end_trans(q.h);
    expect_checked();
}

TEST_P(Admin, ElementPoolListSlots) {
    begin();
    const tbs_dbid_t e = mk_elem(), crde = mk_elem();
    const tbs_dbid_t p1 = make(QIB_MTYPE_POOL, "p1"), p2 = make(QIB_MTYPE_POOL, "p2"),
                     p3 = make(QIB_MTYPE_POOL, "p3");
    commit();
    tbs_dbid_t c1 = 9, c2 = 9;
    EXPECT_EQ(db_elem_get_crde(q.h, e, &c1, &c2), DB_OK);
    EXPECT_EQ(c1, 0u);
    EXPECT_EQ(c2, 0u);
    db_end_trans(q.h);

    begin();
    const tbs_dbid_t none[1] = {0};
    ASSERT_EQ(db_elem_set_info(q.h, e, none, 0), DB_OK);  // count 0: nothing
    // Slot 0 belongs to this call alone. The pool list set next carries 0 in its first place and
    // must not clear it.
    ASSERT_EQ(db_elem_set_crde(q.h, e, crde), DB_OK);
    const tbs_dbid_t two[2] = {0, p1};
    ASSERT_EQ(db_elem_set_info(q.h, e, two, 2), DB_OK);
    commit();
    // The sevens mark places the call did not write: with two entries, the third place must still
    // be 7.
    tbs_dbid_t got[4] = {7, 7, 7, 7};
    int count = -1;
    EXPECT_EQ(db_elem_get_info(q.h, e, 4, got, &count), DB_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(V(got, got + 3), V({0, p1, 7}));
    EXPECT_EQ(db_elem_get_crde(q.h, e, &c1, &c2), DB_OK);
    EXPECT_EQ(c1, crde);  // slot 0 kept
    EXPECT_EQ(c2, 0u);
    db_end_trans(q.h);

    begin();
    const tbs_dbid_t four[4] = {0, p1, p2, p3};
    ASSERT_EQ(db_elem_set_info(q.h, e, four, 4), DB_OK);
    commit();
    tbs_dbid_t small[4] = {7, 7, 7, 7};
    // With room for 2 of the 4 entries the call succeeds, writes two and reports the full count. A
    // caller compares the count with its room to notice the cut.
    EXPECT_EQ(db_elem_get_info(q.h, e, 2, small, &count), DB_OK);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(V(small, small + 3), V({0, p1, 7}));
    db_end_trans(q.h);

    // Pool scans: the element under each of its pools; an empty pool
    // gives empty batches until the token is 0.
    for (tbs_dbid_t p : {p1, p3}) {
        auto elems = scan(1, [&](std::uint32_t* t, int n, tbs_dbid_t* out, int* c) {
            return db_pool_next_elems(q.h, p, t, n, out, c);
        });
        EXPECT_EQ(elems, V({e}));
    }
    db_end_trans(q.h);
    begin();
    const tbs_dbid_t empty = make(QIB_MTYPE_POOL, "empty");
    // None of these elements belongs to the empty pool. They make the scan pass over many records
    // without a match, where it has to return a token with an empty batch.
    for (int i = 0; i < 300; ++i) mk_elem();
    commit();
    std::vector<int> batches;
    auto elems = scan(
        2,
        [&](std::uint32_t* t, int n, tbs_dbid_t* out, int* c) {
            return db_pool_next_elems(q.h, empty, t, n, out, c);
        },
        &batches);
    EXPECT_TRUE(elems.empty());
    EXPECT_GE(batches.size(), 2u);  // 300 elements take more than one bounded call
    auto dos = scan(2, [&](std::uint32_t* t, int n, tbs_dbid_t* out, int* c) {
        return db_pool_next_dos(q.h, empty, t, n, out, c);
    });
    EXPECT_TRUE(dos.empty());
    db_end_trans(q.h);
    expect_checked();
}

TEST_P(Admin, ElementListBoundsAreRefused) {
    begin();
    const tbs_dbid_t e = mk_elem(), p = make(QIB_MTYPE_POOL, "p");
    commit();
    // One more than the four places an element has. The list named first has a valid pool in the
    // first place, so its refusal is due to the position and not to a missing pool.
    const tbs_dbid_t five[5] = {0, p, p, p, p};
    const tbs_dbid_t first[2] = {p, p};
    const tbs_dbid_t missing[2] = {0, 0x1ff00000};
    struct {
        const tbs_dbid_t* list;
        int n;
        int result;
    } cases[] = {
        {five, 5, DB_FAILED},
        {first, 2, DB_FAILED},
        {nullptr, 1, DB_FAILED},
        {missing, 2, DB_NO_SUCH_DBID},
    };
    for (const auto& c : cases) {
        // Each case gets a transaction of its own that is aborted, so one refused list cannot
        // influence the next.
        begin();
        EXPECT_EQ(db_elem_set_info(q.h, e, c.list, c.n), c.result) << c.n;
        db_abort_trans(q.h);
    }
    tbs_dbid_t got[4];
    int count = -1;
    EXPECT_EQ(db_elem_get_info(q.h, e, 4, got, &count), DB_OK);
    // None of the refused lists may have left a part behind, so the element still has no entries.
    EXPECT_EQ(count, 0);
    db_end_trans(q.h);
    expect_checked();
}

INSTANTIATE_TEST_SUITE_P(Schemas, Admin, vt_test::schemas, vt_test::schema_name);

}  // namespace
