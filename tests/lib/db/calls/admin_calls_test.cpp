// The public calls on views, view databases, pools, element pool lists,
// replicas and the operation log, end to end on real databases of both
// schemas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "calls_fixture.h"
#include "db/db_admin.h"
#include "db/db_meta.h"
#include "objects/attr/attr.h"
#include "objects/attrtype/attrtype.h"
#include "base/core/ext.h"
#include "db/db_stats.h"
#include "ks/stg.h"
#include "tbs/log.h"
#include "base/core/engine_call.h"
#include "base/core/handle.h"
#include "base/frame/ident.h"
#include "db/db_meta.h"
#include "objects/obj/obj.h"
#include "strings/str/str.h"

#include <unistd.h>

namespace {

using V = std::vector<tbs_dbid_t>;

// Base fixture for the cases below, which run once per schema and compare GetParam() with
// DB_SCHEMA_54 or DB_SCHEMA_80 where the answers differ. Writes go between begin() and commit() or
// db_abort_trans; reads made without begin() leave a transaction open on q.h, so a test ends it
// with db_end_trans before it begins the next update.
class Admin : public calls_test::calls {
protected:
    // Sets each byte to b, so equal arguments give equal uuids and different arguments give
    // different ones. The view tests rely on both: 0x11 twice must hit one record, 0x40 to 0x43
    // must make four.
    static tbs_uuid_t uuid_of(std::uint8_t b) {
        tbs_uuid_t u{};
        std::memset(&u, b, sizeof u);
        return u;
    }
    // One answer of db_view_get, with the texts copied out so that they outlive the buffers they
    // were read into.
    struct view_text {
        std::string host, path;
        int result;
    };
    // Both sizes count the terminator and must be positive. The buffers start full of 'x' and 'y',
    // so a buffer the call left alone comes back as a run of its fill letter instead of an empty
    // text. The read transaction stays open for the caller to end.
    view_text get_view(tbs_dbid_t v, int host_size = 256, int path_size = 1024) {
        std::vector<char> host(static_cast<std::size_t>(host_size), 'x');
        std::vector<char> path(static_cast<std::size_t>(path_size), 'y');
        tbs_uuid_t u{};
        const int r = db_view_get(q.h, v, &u, host_size, host.data(), path_size, path.data());
        // strnlen stops at the buffer's end because an untouched buffer has no terminator: an
        // unwritten 16-byte path yields sixteen 'y'.
        return {std::string(host.data(), strnlen(host.data(), host.size())),
                std::string(path.data(), strnlen(path.data(), path.size())), r};
    }
    // A failing call leaves no transaction change behind: the caller's
    // update transaction is aborted, the database checks clean.
    void expect_checked() { EXPECT_EQ(q.check(), ""); }
    // The records of the string store, in a read transaction of its own.
    int strings() {
        int n = 0;
        // The generic lambda is called with a tag for the schema of the open database, so the one
        // body walks the right string record type in either schema. The walk counts records from
        // recfrst until recnext finds no more.
        q.read([&](auto s) {
            db::eng e(q.h);
            for (bool on = e.recfrst(decltype(s)::str::rec); on; on = e.recnext()) ++n;
        });
        // Ended here because callers go straight on to begin() through committed().
        db_end_trans(q.h);
        return n;
    }
    // The call's result in an update transaction that is then committed, so
    // that whatever the failing call left behind stays.
    int committed(const std::function<int()>& call) {
        begin();
        // The result is held until after the commit and judged by the caller, so a failing call is
        // committed just like a successful one.
        const int r = call();
        commit();
        return r;
    }
};

// ---- Views ---------------------------------------------------------------------------------

TEST_P(Admin, ViewCreateTwiceMakesOneRecordAndRewritesOnChange) {
    const tbs_uuid_t u = uuid_of(0x11);
    tbs_dbid_t v1 = 0, v2 = 0;
    // Starts at neither 0 nor 1, so the first check can only pass if the call writes it.
    int created = -1;
    begin();
    ASSERT_EQ(db_view_create(q.h, &u, "hosta", "/views/a", &v1, &created), DB_OK);
    EXPECT_EQ(created, 1);
    // Same uuid and same texts inside the same transaction: the record just made must be found
    // before it has been committed, with created 0 and the same dbid.
    ASSERT_EQ(db_view_create(q.h, &u, "hosta", "/views/a", &v2, &created), DB_OK);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(v2, v1);
    commit();
    // A scan token starts at 0 and is 0 again when the scan is finished. Null host together with
    // null path asks for all views, so a duplicate made by the second create would show here as a
    // count of 2.
    std::uint32_t token = 0;
    tbs_dbid_t out[4] = {};
    int count = -1;
    ASSERT_EQ(db_next_views(q.h, nullptr, nullptr, &token, 4, out, &count), DB_OK);
    EXPECT_EQ(count, 1);
    db_end_trans(q.h);

    // A longer, a shorter and another host of the same length: each one
    // rewrites the record.
    for (const char* host : {"hostalonger", "h", "hostb"}) {
        // Each pass rewrites what the pass before left, so the host goes from 5 characters to 11,
        // then to 1, then to 5 again. The path stays the same throughout and must survive each
        // rewrite.
        begin();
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
    // Starts non-zero so that the failed lookup further down has something to clear: a miss must
    // write 0 as well as return DB_NOT_FOUND.
    tbs_dbid_t found = 9;
    EXPECT_EQ(db_view_find(q.h, &u, &found), DB_OK);
    EXPECT_EQ(found, v1);
    const tbs_uuid_t other = uuid_of(0x22);
    EXPECT_EQ(db_view_find(q.h, &other, &found), DB_NOT_FOUND);
    EXPECT_EQ(found, 0u);
    db_end_trans(q.h);
    expect_checked();
}

// The host is handled before the path. If the host does not fit, the call stops with DB_TOO_SMALL
// and the path buffer is not written; if only the path does not fit, the host is already complete.
// What is cut still ends in a terminator.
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
    // "longhost" needs 8 characters plus the terminator, so 9 just fits. "/a/path" needs 8 bytes:
    // 7 leave room for "/a/pat", and the next call with 8 returns the whole text and DB_OK.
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
    // Rows 0 and 3 share host and path but get different uuids, so they are two views. Rows 1 and
    // 2 each match only one half of the filter h1 and /p, which catches a scan that compares just
    // one of the strings.
    const char* rows[][2] = {{"h1", "/p"}, {"h2", "/p"}, {"h1", "/q"}, {"h1", "/p"}};
    for (int i = 0; i < 4; ++i) {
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
    // Only the result is sorted, so the order of the scan does not matter. The expected list is in
    // creation order, which relies on the later view having the larger dbid.
    std::sort(some.begin(), some.end());
    EXPECT_EQ(some, V({views[0], views[3]}));
    // Strings no view has: nothing, token 0.
    std::uint32_t token = 0;
    tbs_dbid_t out[4];
    int count = -1;
    // A filter that matches nothing is a successful empty scan, not DB_NOT_FOUND. The count starts
    // at -1 to show that the 0 is written by the call.
    EXPECT_EQ(db_next_views(q.h, "nohost", "/nopath", &token, 4, out, &count), DB_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(token, 0u);
    // One string of the two: refused.
    for (auto [host, path] :
         {std::pair<const char*, const char*>{"h1", nullptr}, {nullptr, "/p"}}) {
        // Set back to -1 for each pass, because a refused call must still write a count of 0 for
        // callers that loop on it.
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
    // The view database has no info yet. The get still answers DB_OK and leaves both buffers
    // alone, so the fill letters must still be there at the first host byte and the last path
    // byte.
    std::memset(host, 'a', sizeof host);
    std::memset(path, 'b', sizeof path);
    EXPECT_EQ(db_view_db_get_info(q.h, vdb, sizeof host, host, sizeof path, path), DB_OK);
    EXPECT_EQ(host[0], 'a');
    EXPECT_EQ(path[15], 'b');
    db_end_trans(q.h);
    // The second pass replaces the first text with a longer one. "second-longer" takes 14 bytes
    // with its terminator, so it still fits the 16-byte buffer and the get does not cut it.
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
    // The oid is copied byte for byte into the uuid, which is only valid while both types have the
    // same size.
    static_assert(sizeof u == sizeof oid);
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
    // In order: kind, value1, value2, value3 and the text. The text is a writable array because
    // the struct holds a plain char pointer.
    qib_pool_info_t in{static_cast<qib_poolkind_t>(2), 1000, 800, 48, cmd};
    ASSERT_EQ(db_pool_set_info(q.h, pool, &in), DB_OK);
    char cmd2[] = "second";
    // The second set changes only the text and value1. The reads below must then give 2000 and
    // "second" from this set, with 800 and 48 unchanged.
    in.text = cmd2;
    in.value1 = 2000;
    ASSERT_EQ(db_pool_set_info(q.h, pool, &in), DB_OK);
    commit();
    qib_pool_info_t out{};
    ASSERT_EQ(db_pool_get_info(q.h, pool, &out), DB_OK);
    EXPECT_EQ(out.kind, static_cast<qib_poolkind_t>(2));
    EXPECT_EQ(out.value1, 2000);
    EXPECT_EQ(out.value2, 800);
    EXPECT_EQ(out.value3, 48);
    EXPECT_STREQ(out.text, "second");
    // The text in out was handed over by the get, so it goes back through the matching free call,
    // after the last use of out.text.
    EXPECT_EQ(db_pool_free_info(q.h, &out), DB_OK);
    db_end_trans(q.h);
    expect_checked();
}

// An element's pool list and its crde are set by separate calls but share slot 0. The list carries
// 0 there, also when read back, and setting the list must not disturb the crde. Pools start at
// slot 1.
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
    // Set before the list, so that a list call that overwrote slot 0 would lose it and the later
    // db_elem_get_crde would show that.
    ASSERT_EQ(db_elem_set_crde(q.h, e, crde), DB_OK);
    const tbs_dbid_t two[2] = {0, p1};
    ASSERT_EQ(db_elem_set_info(q.h, e, two, 2), DB_OK);
    commit();
    // Filled with 7 so that entries past the count can be seen to stay unwritten: two slots are
    // stored, so got[2] is still 7.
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
    // With room for 2 of 4 entries the call answers DB_OK, writes two and reports 4. A count
    // larger than the buffer is therefore the caller's only sign that the list was cut, and code
    // that loops up to count must limit it to its own size.
    EXPECT_EQ(db_elem_get_info(q.h, e, 2, small, &count), DB_OK);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(V(small, small + 3), V({0, p1, 7}));
    db_end_trans(q.h);

    // Pool scans: the element under each of its pools; an empty pool
    // gives empty batches until the token is 0.
    for (tbs_dbid_t p : {p1, p3}) {
        // p1 sits in slot 1 and p3 in slot 3, the first and last pool slots, so the scan has to
        // look at all of them. p1 was set in both lists and must still give the element once.
        auto elems = scan(1, [&](std::uint32_t* t, int n, tbs_dbid_t* out, int* c) {
            return db_pool_next_elems(q.h, p, t, n, out, c);
        });
        EXPECT_EQ(elems, V({e}));
    }
    db_end_trans(q.h);
    begin();
    const tbs_dbid_t empty = make(QIB_MTYPE_POOL, "empty");
    // None of these elements uses the empty pool. A call examines a limited number of records, so
    // it may return no results and a token that is not 0; a caller has to go on until the token is
    // 0 and must not stop at an empty batch.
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
    // The same empty pool through the sibling call for dos, which must also reach token 0 without
    // a result.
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
    // The three lists are an entry too many (the slots test stores four), a pool in slot 0, which
    // the list must leave 0, and a dbid that names no object.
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
    // Bad shape answers DB_FAILED, while a well-formed list that names a missing object answers
    // DB_NO_SUCH_DBID. Each case has its own transaction and aborts it, so no case depends on the
    // one before.
    for (const auto& c : cases) {
        begin();
        EXPECT_EQ(db_elem_set_info(q.h, e, c.list, c.n), c.result) << c.n;
        db_abort_trans(q.h);
    }
    tbs_dbid_t got[4];
    int count = -1;
    EXPECT_EQ(db_elem_get_info(q.h, e, 4, got, &count), DB_OK);
    EXPECT_EQ(count, 0);
    db_end_trans(q.h);
    expect_checked();
}

// ---- Trigger types -------------------------------------------------------------------------

constexpr qib_mtype_t TRTYPE = 17;

// Stores a trigger type and reads it back through both get calls. Two fields do not come back as
// given: flag2 goes in as 1 and reads 0, and the last four operation words are only kept by schema
// 80.
TEST_P(Admin, TriggerTypeCurrentLayoutRoundTrip) {
    begin();
    const tbs_dbid_t t = make(TRTYPE, "tr1"), target = mk_elem();
    char text[] = "run me", name[] = "n1";
    qib_trtype_action_t actions[1] = {{1, text}};
    char* names[1] = {name};
    qib_trtype_restriction_t restr[1] = {{QIB_MTYPE_FILE_ELEM, target}};
    qib_trtype_info_t in{};
    in.flag1 = 1;
    in.flag2 = 1;
    in.kind = 2;
    in.obj_kind = 5;
    // Gives each word its own value, from 0x10 in word 0 to 0x80 in word 3 and 0x800 in word 7, so
    // a word that is lost or moved shows up.
    for (int i = 0; i < 8; ++i) in.ops.w[i] = 0x10u << i;
    in.n_actions = 1;
    in.actions = actions;
    in.n_names = 1;
    in.names = names;
    in.n_restrictions = 1;
    in.restrictions = restr;
    ASSERT_EQ(db_trtype_set_info(q.h, t, &in), DB_OK);
    commit();
    qib_trtype_info_t out{};
    // Marks the words so that unwritten ones can be told from stored zeros.
    for (int i = 0; i < 8; ++i) out.ops.w[i] = 0xeeu;
    ASSERT_EQ(db_trtype_get_info(q.h, t, &out), DB_OK);
    EXPECT_EQ(out.flag1, 1);
    EXPECT_EQ(out.flag2, 0);
    EXPECT_EQ(out.kind, 2);
    EXPECT_EQ(out.obj_kind, 5);
    const bool wide = GetParam() == DB_SCHEMA_80;
    for (int i = 0; i < 8; ++i) {
        // The condition groups as (i < 4 || wide). In schema 54, word 3 reads 0x80 but word 4
        // keeps the 0xee marker, so a caller must clear the upper words itself if it is going to
        // use them.
        EXPECT_EQ(out.ops.w[i], i < 4 || wide ? 0x10u << i : 0xeeu) << i;
    }
    ASSERT_EQ(out.n_actions, 1);
    EXPECT_STREQ(out.actions[0].text, "run me");
    ASSERT_EQ(out.n_names, 1);
    EXPECT_STREQ(out.names[0], "n1");
    ASSERT_EQ(out.n_restrictions, 1);
    EXPECT_EQ(out.restrictions[0].dbid, target);
    // Releases the action, name and restriction lists together, so it must come after the last
    // look at any of them.
    EXPECT_EQ(db_trtype_free_info(q.h, &out), DB_OK);

    // The legacy get hands back four words only; the flags and lists alike.
    qib_trtype_legacy_info_t leg{};
    ASSERT_EQ(db_trtype_legacy_get_info(q.h, t, &leg), DB_OK);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(leg.ops.w[i], 0x10u << i);
    EXPECT_EQ(leg.flag2, 0);
    ASSERT_EQ(leg.n_actions, 1);
    EXPECT_EQ(db_trtype_legacy_free_info(q.h, &leg), DB_OK);
    db_end_trans(q.h);
    expect_checked();
}

TEST_P(Admin, TriggerLegacyLayoutConvertsRestrictions) {
    begin();
    const tbs_dbid_t t = make(TRTYPE, "legacy"), other = make(TRTYPE, "kind3");
    const tbs_dbid_t target = mk_elem();
    // Object kind 5: stored unchanged, even a split kind.
    qib_trtype_restriction_t restr[2] = {{36, target}, {QIB_MTYPE_FILE_ELEM, 0}};
    qib_trtype_legacy_info_t in{};
    in.obj_kind = 5;
    in.ops.w[0] = 1;
    in.n_restrictions = 2;
    in.restrictions = restr;
    ASSERT_EQ(db_trtype_legacy_set_info(q.h, t, &in), DB_OK);
    // Checks the caller's array, not the stored record: the set must not write into its input.
    EXPECT_EQ(restr[0].mtype, 36);
    // Object kind 3 with an element restriction: its metatype is not a
    // common kind and stays; a missing restriction object gives 8.
    qib_trtype_restriction_t r3[1] = {{QIB_MTYPE_FILE_ELEM, target}};
    in.obj_kind = 3;
    in.n_restrictions = 1;
    in.restrictions = r3;
    // The restriction names an existing element here. The same call is then repeated with only the
    // dbid changed, so the different answer can come from nothing but the missing object.
    ASSERT_EQ(db_trtype_legacy_set_info(q.h, other, &in), DB_OK);
    r3[0].dbid = 0x1ff00000;
    EXPECT_EQ(db_trtype_legacy_set_info(q.h, other, &in), DB_NO_SUCH_DBID);
    // Everything was done in one transaction, the objects included, so the abort removes the whole
    // setup and nothing is left to check.
    db_abort_trans(q.h);
}

// The restriction is stored once as kind 36 and read twice. The translation to the common kind 28
// happens while reading and depends on the feature level set in the handle, so the stored record
// is the same for both.
TEST_P(Admin, TriggerLegacyGetBelowLevelSevenGivesCommonKind) {
    begin();
    const tbs_dbid_t t = make(TRTYPE, "t");
    qib_trtype_restriction_t restr[1] = {{36, 0}};
    qib_trtype_info_t in{};
    in.n_restrictions = 1;
    in.restrictions = restr;
    ASSERT_EQ(db_trtype_set_info(q.h, t, &in), DB_OK);
    commit();
    for (int level : {6, 7}) {
        // Both levels are lowered and raised together, so this case does not tell which of the two
        // the call goes by.
        q.h->family_fl = level;
        q.h->client_fl = level;
        qib_trtype_legacy_info_t leg{};
        ASSERT_EQ(db_trtype_legacy_get_info(q.h, t, &leg), DB_OK);
        ASSERT_EQ(leg.n_restrictions, 1);
        const bool split = level >= 7;
        EXPECT_EQ(leg.restrictions[0].mtype, split ? 36 : 28) << level;
        EXPECT_EQ(db_trtype_legacy_free_info(q.h, &leg), DB_OK);
    }
    db_end_trans(q.h);
}

// A trigger type can reach an object in two ways: by a link on the object, or by its own flag1,
// which offers it for any object. The candidate scan combines both and keeps only types whose
// operation words share a bit with the vector asked for.
TEST_P(Admin, TriggerLinksAndCandidates) {
    begin();
    const tbs_dbid_t obj = mk_elem();
    const tbs_dbid_t linked = make(TRTYPE, "linked"), all = make(TRTYPE, "all"),
                     both = make(TRTYPE, "both"), nobit = make(TRTYPE, "nobit");
    struct {
        tbs_dbid_t t;
        int all;
        std::uint32_t w0;
    } defs[] = {{linked, 0, 0x2}, {all, 1, 0x2}, {both, 1, 0x6}, {nobit, 0, 0x8}};
    for (const auto& d : defs) {
        qib_trtype_info_t in{};
        in.flag1 = d.all;
        in.ops.w[0] = d.w0;
        ASSERT_EQ(db_trtype_set_info(q.h, d.t, &in), DB_OK);
    }
    ASSERT_EQ(db_obj_add_trtype(q.h, obj, linked, 1), DB_OK);
    ASSERT_EQ(db_obj_add_trtype(q.h, obj, both, 1), DB_OK);
    ASSERT_EQ(db_obj_add_trtype(q.h, obj, nobit, 1), DB_OK);
    // The only link with flag 0. It must appear in the flag 0 listing alone, and it must not add a
    // second candidate row for this type.
    ASSERT_EQ(db_obj_add_trtype(q.h, obj, all, 0), DB_OK);
    commit();
    auto next_of = [&](int flag) {
        return scan(2, [&](std::uint32_t* tk, int n, tbs_dbid_t* out, int* c) {
            return db_obj_next_trtypes(q.h, obj, flag, tk, n, out, c);
        });
    };
    auto one = next_of(1);
    std::sort(one.begin(), one.end());
    V want1{linked, both, nobit};
    std::sort(want1.begin(), want1.end());
    EXPECT_EQ(one, want1);
    EXPECT_EQ(next_of(0), V({all}));
    // Follows the same link from the type's side, so a link has to be findable from both ends.
    EXPECT_EQ(scan(3, [&](std::uint32_t* tk, int n, tbs_dbid_t* out,
                          int* c) { return db_trtype_next_objs(q.h, all, 0, tk, n, out, c); }),
              V({obj}));

    qib_opvec_t ops{};
    ops.w[0] = 0x2;
    // linked comes by its link, all by its flag1, and both by each of the two, which makes four
    // rows. Callers must expect such repeats. The batch size of 1 also puts a call boundary
    // between the two sources.
    auto cands = scan(1, [&](std::uint32_t* tk, int n, tbs_dbid_t* out, int* c) {
        return db_obj_next_trtype_candidates(q.h, obj, &ops, tk, n, out, c);
    });
    std::sort(cands.begin(), cands.end());
    V want{linked, both, all, both};  // linked with flag 1 and listed: twice
    std::sort(want.begin(), want.end());
    EXPECT_EQ(cands, want);
    // The narrower legacy vector asks for 0x8, which only nobit has, so it is found through its
    // link although its flag1 is 0.
    qib_opvec_legacy_t lops{};
    lops.w[0] = 0x8;
    EXPECT_EQ(scan(4,
                   [&](std::uint32_t* tk, int n, tbs_dbid_t* out, int* c) {
                       return db_obj_next_trtype_legacy_candidates(q.h, obj, &lops, tk, n, out, c);
                   }),
              V({nobit}));
    // An all-zero vector: nothing, and the scan ends.
    const qib_opvec_t zero{};
    std::uint32_t token = 0;
    tbs_dbid_t out[8];
    int count = -1;
    EXPECT_EQ(db_obj_next_trtype_candidates(q.h, obj, &zero, &token, 8, out, &count), DB_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(token, 0u);
    db_end_trans(q.h);

    begin();
    // The second drop runs in the same transaction, so the first one must already be visible to
    // it. The abort then puts the link back.
    ASSERT_EQ(db_obj_drop_trtype(q.h, obj, both, 1), DB_OK);
    EXPECT_EQ(db_obj_drop_trtype(q.h, obj, both, 1), DB_FAILED);  // gone: refused
    db_abort_trans(q.h);
    begin();
    // The links above use flags 0 and 1; a flag of 2 is refused even though the object and the
    // type both exist.
    EXPECT_EQ(db_obj_add_trtype(q.h, obj, both, 2), DB_FAILED);
    db_abort_trans(q.h);
    expect_checked();
}

// ---- Locks ---------------------------------------------------------------------------------

TEST_P(Admin, LocksSetReadCheckDelete) {
    begin();
    const tbs_dbid_t a = mk_elem(), b = mk_elem(), c = mk_elem();
    char n1[] = "alice", n2[] = "bob";
    char* names[2] = {n1, n2};
    // A lock needs no names: c is locked with an empty list and must count as locked in the checks
    // and the scan below, while b has no lock at all.
    const qib_lock_info_t with{2, names, 0};
    const qib_lock_info_t empty{0, nullptr, 0};
    // The flags word must come back unchanged, here 0x1000005, with both the high bit and the low
    // bits kept.
    ASSERT_EQ(db_obj_set_lock(q.h, a, &with, 0x1000000u | 0x5u), DB_OK);
    ASSERT_EQ(db_obj_set_lock(q.h, c, &empty, 0x7u), DB_OK);
    commit();

    qib_lock_info_t info{};
    std::uint32_t flags = 0;
    ASSERT_EQ(db_obj_get_lock_info(q.h, a, &info, &flags), DB_OK);
    EXPECT_EQ(flags, 0x1000005u);
    ASSERT_EQ(info.n, 2);
    EXPECT_STREQ(info.names[0], "alice");
    EXPECT_STREQ(info.names[1], "bob");
    EXPECT_EQ(db_free_lock_info(q.h, &info), DB_OK);
    ASSERT_EQ(db_obj_get_lock_info(q.h, c, &info, &flags), DB_OK);
    EXPECT_EQ(info.n, 0);
    EXPECT_EQ(flags, 7u);
    EXPECT_EQ(db_free_lock_info(q.h, &info), DB_OK);
    // Unlocked: 2, names null, the count and flags left alone.
    info = {42, reinterpret_cast<char**>(&info), 0};
    // Given a value of its own because DB_NOT_FOUND promises only one write, the null names
    // pointer. A caller must not read the count or flags after that answer.
    flags = 99;
    EXPECT_EQ(db_obj_get_lock_info(q.h, b, &info, &flags), DB_NOT_FOUND);
    EXPECT_EQ(info.names, nullptr);
    EXPECT_EQ(info.n, 42);
    EXPECT_EQ(flags, 99u);
    // The count is still 42 here but the names are null, so the free call must go by the pointer
    // and not by the count. This lets a caller free the struct whatever the get answered.
    EXPECT_EQ(db_free_lock_info(q.h, &info), DB_OK);

    int locked = -1;
    // The unlocked element comes first on purpose: a count of 1 sees only b and answers 0, a count
    // of 2 reaches c and answers 1. Counts of 0 and -1 look at nothing and answer 0 with DB_OK.
    const tbs_dbid_t list[3] = {b, c, a};
    struct {
        int n;
        int want;
    } checks[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {-1, 0}};
    for (const auto& ck : checks) {
        EXPECT_EQ(db_obj_check_locks(q.h, list, ck.n, &locked), DB_OK);
        EXPECT_EQ(locked, ck.want) << ck.n;
    }
    EXPECT_EQ(scan(1, [&](std::uint32_t* t, int n, tbs_dbid_t* out,
                          int* cnt) { return db_next_locked_objs(q.h, t, n, out, cnt); }),
              V({a, c}));
    db_end_trans(q.h);

    // A second lock and a missing one are refused, nothing written.
    begin();
    // An existing lock is neither replaced nor merged, so changing one takes a delete and then a
    // set.
    EXPECT_EQ(db_obj_set_lock(q.h, a, &empty, 0), DB_FAILED);
    db_abort_trans(q.h);
    begin();
    EXPECT_EQ(db_obj_delete_lock(q.h, b), DB_FAILED);
    db_abort_trans(q.h);
    begin();
    // Only this change is committed, so the scan below must lose a and keep c.
    ASSERT_EQ(db_obj_delete_lock(q.h, a), DB_OK);
    commit();
    EXPECT_EQ(db_obj_get_lock_info(q.h, a, &info, &flags), DB_NOT_FOUND);
    EXPECT_EQ(scan(4, [&](std::uint32_t* t, int n, tbs_dbid_t* out,
                          int* cnt) { return db_next_locked_objs(q.h, t, n, out, cnt); }),
              V({c}));
    db_end_trans(q.h);
    expect_checked();
}

// ---- Replicas and their rows ---------------------------------------------------------------

TEST_P(Admin, ReplicaTypesAndReplicas) {
    begin();
    const tbs_dbid_t rt = make(QIB_MTYPE_REPLICA_TYPE, "rt"), r = make(QIB_MTYPE_REPLICA, "r");
    const tbs_dbid_t ref = mk_elem(), f1 = mk_elem();
    // Each entry is a kind and a dbid. One of them names ref, which is also the type's own object,
    // so using the same object in both places is allowed.
    qib_filter_entry_t entries[2] = {{1, f1}, {1, ref}};
    const qib_rptype_info_t in{ref, 2, entries};
    ASSERT_EQ(db_rptype_set_info(q.h, rt, &in), DB_OK);
    char name[] = "west";
    const qib_replica_info_t rin{name, 1234567};
    ASSERT_EQ(db_replica_set_info(q.h, r, &rin), DB_OK);
    commit();
    qib_rptype_info_t out{};
    ASSERT_EQ(db_rptype_get_info(q.h, rt, &out), DB_OK);
    EXPECT_EQ(out.dbid, ref);
    ASSERT_EQ(out.n, 2);
    // The entries come back in the order they were given: f1 first, then ref.
    EXPECT_EQ(out.entries[0].dbid, f1);
    EXPECT_EQ(out.entries[1].kind, 1);
    EXPECT_EQ(db_rptype_free_info(q.h, &out), DB_OK);
    qib_replica_info_t rout{};
    ASSERT_EQ(db_replica_get_info(q.h, r, &rout), DB_OK);
    EXPECT_STREQ(rout.name, "west");
    EXPECT_EQ(rout.time, 1234567);
    EXPECT_EQ(db_replica_free_info(q.h, &rout), DB_OK);
    db_end_trans(q.h);

    // A filter kind other than 1, or a missing filter object: nothing stored.
    qib_filter_entry_t bad_kind[1] = {{2, f1}};
    qib_filter_entry_t missing[1] = {{1, 0x1ff00000}};
    // The refusals cover a wrong kind, a missing object, a negative count and a count without a
    // list. Only the missing object gives DB_NO_SUCH_DBID; the others answer DB_FAILED.
    struct {
        qib_rptype_info_t info;
        int result;
    } cases[] = {{{ref, 1, bad_kind}, DB_FAILED},
                 {{ref, 1, missing}, DB_NO_SUCH_DBID},
                 {{ref, -1, entries}, DB_FAILED},
                 {{ref, 1, nullptr}, DB_FAILED}};
    for (auto& c : cases) {
        begin();
        EXPECT_EQ(db_rptype_set_info(q.h, rt, &c.info), c.result);
        db_abort_trans(q.h);
    }
    // The two entries stored at the start must still be there after all the refused sets.
    ASSERT_EQ(db_rptype_get_info(q.h, rt, &out), DB_OK);
    EXPECT_EQ(out.n, 2);
    EXPECT_EQ(db_rptype_free_info(q.h, &out), DB_OK);
    db_end_trans(q.h);
    expect_checked();
}

TEST_P(Admin, EpochAndExportRows) {
    begin();
    const tbs_dbid_t r = make(QIB_MTYPE_REPLICA, "self");
    V others;
    for (int i = 0; i < 40; ++i) others.push_back(make(QIB_MTYPE_REPLICA, ""));
    commit();
    int count = -1;
    // Points at something that is no row, so the null checked below has to be written by the call.
    // A replica without entries gives DB_OK, a count of 0 and a null row, which the free call
    // accepts.
    qib_epoch_row_entry_t* row = reinterpret_cast<qib_epoch_row_entry_t*>(&count);
    ASSERT_EQ(db_replica_get_epoch_row(q.h, r, &count, &row), DB_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(row, nullptr);
    EXPECT_EQ(db_replica_free_epoch_row(q.h, row, count), DB_OK);
    db_end_trans(q.h);

    begin();
    // Forty entries, the first set twice: one entry with the second epoch;
    // the row grows past its first 32 entries.
    for (std::size_t i = others.size(); i-- > 0;) {
        // The entries go in from last to first, but the row below reads back from first to last,
        // so the order comes from the store and not from the calls. others[39] gets 100 + 39 =
        // 139.
        const qib_epoch_row_entry_t e{others[i], static_cast<qib_oplog_id_t>(100 + i)};
        ASSERT_EQ(db_replica_set_epoch_row_entry(q.h, r, &e), DB_OK);
    }
    // others[0] already has 100 from the loop. This set must replace it with 7, so the count stays
    // 40.
    const qib_epoch_row_entry_t again{others[0], 7};
    ASSERT_EQ(db_replica_set_epoch_row_entry(q.h, r, &again), DB_OK);
    const qib_epoch_row_entry_t ghost{0x1ff00000, 7};
    // The failed set sits between good ones in a transaction that commits, so it must not spoil
    // their work.
    EXPECT_EQ(db_replica_set_epoch_row_entry(q.h, r, &ghost), DB_NO_SUCH_DBID);
    commit();
    ASSERT_EQ(db_replica_get_epoch_row(q.h, r, &count, &row), DB_OK);
    ASSERT_EQ(count, 40);
    EXPECT_EQ(row[0].replica, others[0]);
    EXPECT_EQ(row[0].oplog_id, 7u);
    EXPECT_EQ(row[39].replica, others[39]);
    EXPECT_EQ(row[39].oplog_id, 139u);
    EXPECT_EQ(db_replica_free_epoch_row(q.h, row, count), DB_OK);
    db_end_trans(q.h);
    begin();
    // The second delete finds the entry gone within the same transaction and answers DB_NOT_FOUND,
    // which here is an answer and not a reason to abort.
    EXPECT_EQ(db_replica_delete_epoch_row_entry(q.h, r, others[3]), DB_OK);
    EXPECT_EQ(db_replica_delete_epoch_row_entry(q.h, r, others[3]), DB_NOT_FOUND);
    commit();

    // Export rows at three times; most wanted 2 gives two, then the last.
    begin();
    // Times and entries are both given out of order. The times must come back as 100, 200, 300,
    // and the row for 200 must start with others[0] and 200, followed by others[1] and 201.
    for (std::int32_t t : {300, 100, 200}) {
        const qib_epoch_row_entry_t es[2] = {{others[1], static_cast<qib_oplog_id_t>(t + 1)},
                                             {others[0], static_cast<qib_oplog_id_t>(t)}};
        ASSERT_EQ(db_replica_set_exprt_row(q.h, r, t, 2, es), DB_OK);
    }
    // A count of 0 allows a null list and stores no row, so 400 must not turn up among the times
    // below.
    ASSERT_EQ(db_replica_set_exprt_row(q.h, r, 400, 0, nullptr), DB_OK);  // nothing
    commit();
    std::uint32_t token = 0;
    std::int32_t times[2] = {};
    ASSERT_EQ(db_replica_next_exprt_times(q.h, r, &token, 2, times, &count), DB_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(times[0], 100);
    EXPECT_EQ(times[1], 200);
    // Two of three times fill the batch and the token is not 0. The second call returns the
    // remaining one and ends the scan with token 0.
    EXPECT_NE(token, 0u);
    ASSERT_EQ(db_replica_next_exprt_times(q.h, r, &token, 2, times, &count), DB_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(times[0], 300);
    EXPECT_EQ(token, 0u);
    ASSERT_EQ(db_replica_get_exprt_row(q.h, r, 200, &count, &row), DB_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(row[0].replica, others[0]);
    EXPECT_EQ(row[0].oplog_id, 200u);
    EXPECT_EQ(row[1].oplog_id, 201u);
    EXPECT_EQ(db_replica_free_export_row(q.h, row, count), DB_OK);
    db_end_trans(q.h);
    begin();
    EXPECT_EQ(db_replica_delete_exprt_row(q.h, r, 200), DB_OK);
    EXPECT_EQ(db_replica_delete_exprt_row(q.h, r, 200), DB_NOT_FOUND);
    commit();
    // Reading a row that does not exist is DB_OK with a count of 0, unlike deleting it, which
    // answers DB_NOT_FOUND.
    ASSERT_EQ(db_replica_get_exprt_row(q.h, r, 200, &count, &row), DB_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(db_replica_free_export_row(q.h, row, count), DB_OK);
    db_end_trans(q.h);
    expect_checked();
}

// ---- Operation log -------------------------------------------------------------------------

class Oplog : public Admin {
protected:
    // The replica registered as well-known object 21, in whose name most entries below are
    // appended.
    tbs_dbid_t self = 0;
    void SetUp() override {
        begin();
        // The result is ignored because a missing object is normal here; self stays 0 and the
        // replica is then made. Lookup and creation share one transaction.
        db_get_wk_obj(q.h, 21, &self);  // 2 while the qib has none
        if (self == 0) {
            self = make(QIB_MTYPE_REPLICA, "local");
            ASSERT_EQ(db_set_wk_obj(q.h, 21, self), DB_OK);
        }
        commit();
    }
    // All fields not named here are zero or null: no events, no payload, no order. An id and time
    // of 0 leave both to the ordinary append, which assigns them; the load append takes them as
    // given.
    static db_oplog_entry_t entry(tbs_dbid_t replica, qib_oplog_id_t id = 0,
                                  std::int32_t entry_time = 0) {
        db_oplog_entry_t e{};
        e.replica = replica;
        e.oplog_id = id;
        e.entry_time = entry_time;
        return e;
    }
    // Reads up to n entries. start is exclusive, so passing the order of one entry gives the next
    // one, and 0 starts at the oldest entry, or at the newest when backward is 1. The transaction
    // stays open for the caller.
    std::vector<db_oplog_entry_t> read(int backward, qib_oplog_order_t start, int n) {
        std::vector<db_oplog_entry_t> out(static_cast<std::size_t>(n));
        int count = -1;
        EXPECT_EQ(db_oplog_next_entries(q.h, backward, start, n, out.data(), &count), DB_OK);
        // If the call fails before it writes a count, the -1 becomes an empty result and not a
        // huge size.
        out.resize(static_cast<std::size_t>(count < 0 ? 0 : count));
        std::vector<db_oplog_entry_t> copy = out;
        EXPECT_EQ(db_oplog_free_entries(q.h, out.data(), count), DB_OK);
        // The copy is shallow and the storage behind these pointers has just been freed, so they
        // are cleared. Tests may use nevents and payload_len but not the data.
        for (auto& e : copy) e.events = nullptr, e.payload = nullptr;
        return copy;
    }
};

TEST_P(Oplog, AppendReadFindAndCounters) {
    begin();
    const tbs_dbid_t other = make(QIB_MTYPE_REPLICA, "other"), elem = mk_elem();
    qib_event_info_t info{};
    info.kind = 1;
    tbs_dbid_t ev = 0, ev2 = 0;
    ASSERT_EQ(db_event_create(q.h, elem, 0, &info, &ev), DB_OK);
    ASSERT_EQ(db_event_create(q.h, other, 0, &info, &ev2), DB_OK);
    qib_oplog_id_t before = 0;
    // Taken as the starting value, so the checks on ids are relative and do not depend on what the
    // counter held before.
    ASSERT_EQ(db_oplog_get_info(q.h, &before), DB_OK);
    qib_oplog_order_t o1 = 0, o2 = 0, o3 = 0;
    db_oplog_entry_t e = entry(self);
    // A 0 stands for an event deleted since.
    tbs_dbid_t events[3] = {ev, 0, ev2};
    char data[] = "payload";
    e.nevents = 3;
    e.events = events;
    // The length leaves out the terminator: "payload" has 7 characters.
    e.payload_len = 7;
    e.payload = data;
    ASSERT_EQ(db_oplog_append_entry(q.h, &e, &o1), DB_OK);
    const db_oplog_entry_t e2 = entry(self);
    ASSERT_EQ(db_oplog_append_entry(q.h, &e2, &o2), DB_OK);
    EXPECT_EQ(o2, o1 + 1);
    qib_oplog_id_t last = 0;
    ASSERT_EQ(db_oplog_get_info(q.h, &last), DB_OK);
    EXPECT_EQ(last, before + 2);
    // The load's append keeps its id and time and leaves the counter.
    const db_oplog_entry_t loaded = entry(other, 500, 1000);
    // This entry takes the next order but keeps id 500 and time 1000. The id counter still reads
    // before + 2, so loaded entries do not move the numbering of local ones.
    ASSERT_EQ(db_dl_utl_oplog_append_entry(q.h, &loaded, &o3), DB_OK);
    ASSERT_EQ(db_oplog_get_info(q.h, &last), DB_OK);
    EXPECT_EQ(last, before + 2);
    commit();

    auto fwd = read(0, 0, 1);
    ASSERT_EQ(fwd.size(), 1u);
    EXPECT_EQ(fwd[0].order, o1);
    EXPECT_EQ(fwd[0].oplog_id, before + 1);
    EXPECT_EQ(fwd[0].nevents, 3);
    EXPECT_EQ(fwd[0].payload_len, 7u);
    EXPECT_NE(fwd[0].entry_time, 0);
    // The entry was appended without an event time, so it takes over the entry time. The loaded
    // entry below does the same with 1000.
    EXPECT_EQ(fwd[0].event_time, fwd[0].entry_time);
    fwd = read(0, o1, 1);
    ASSERT_EQ(fwd.size(), 1u);
    EXPECT_EQ(fwd[0].order, o2);
    // Five entries are asked for and three exist. The newest comes first, so back[0] is the loaded
    // entry and back[2] the first append.
    auto back = read(1, 0, 5);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].order, o3);
    EXPECT_EQ(back[0].oplog_id, 500u);
    EXPECT_EQ(back[0].entry_time, 1000);
    EXPECT_EQ(back[0].event_time, 1000);
    EXPECT_EQ(back[2].order, o1);

    qib_oplog_order_t order = 0, start = 0;
    // start is the value to hand to a forward read that should begin with this entry: since start
    // is exclusive, it is one less than the order found.
    ASSERT_EQ(db_oplog_find_entry(q.h, other, 500, &order, &start), DB_OK);
    EXPECT_EQ(order, o3);
    EXPECT_EQ(start, o3 - 1);
    EXPECT_EQ(db_oplog_find_entry(q.h, other, 501, &order, &start), DB_NOT_FOUND);
    // For before + 1 the answer is o2 - 1, the position just ahead of the replica's next entry.
    // For its highest id there is no next entry and the answer is 0x7FFFFFFF, even though the
    // other replica's entry o3 comes later.
    ASSERT_EQ(db_oplog_id_to_order(q.h, self, before + 1, &order), DB_OK);
    EXPECT_EQ(order, o2 - 1);
    ASSERT_EQ(db_oplog_id_to_order(q.h, self, before + 2, &order), DB_OK);
    EXPECT_EQ(order, 0x7FFFFFFFu);
    db_end_trans(q.h);
    expect_checked();
}

TEST_P(Oplog, ResetAndDelete) {
    begin();
    std::vector<qib_oplog_order_t> orders;
    for (int i = 0; i < 9; ++i) {
        qib_oplog_order_t o = 0;
        const db_oplog_entry_t e = entry(self);
        ASSERT_EQ(db_oplog_append_entry(q.h, &e, &o), DB_OK);
        orders.push_back(o);
    }
    qib_oplog_id_t last = 0;
    ASSERT_EQ(db_oplog_get_info(q.h, &last), DB_OK);
    commit();
    // The highest logged id is accepted, one below it, or a negative id, refused.
    struct {
        // Signed, so that the table can hold -1 and values computed from last. The rows run in
        // order against the same counter: the first two leave it alone, the third sets it to last,
        // the fourth to last + 10.
        std::int32_t id;
        int result;
    } resets[] = {{static_cast<std::int32_t>(last) - 1, DB_FAILED},
                  {-1, DB_FAILED},
                  {static_cast<std::int32_t>(last), DB_OK},
                  {static_cast<std::int32_t>(last) + 10, DB_OK}};
    for (const auto& r : resets) {
        begin();
        EXPECT_EQ(db_oplog_reset_oplog_id(q.h, r.id), r.result) << r.id;
        commit();
    }
    qib_oplog_id_t now = 0;
    ASSERT_EQ(db_oplog_get_info(q.h, &now), DB_OK);
    EXPECT_EQ(now, last + 10);
    db_end_trans(q.h);

    // Deleting 1st, a missing one, 3rd: the first goes, 2 comes back, the
    // third stays.
    begin();
    // Removes the fifth entry beforehand, so the list below has a hole in the middle.
    ASSERT_EQ(db_oplog_delete_entries(q.h, &orders[4], 1), DB_OK);
    const qib_oplog_order_t list[3] = {orders[0], orders[4], orders[2]};
    // The call stops at the first order it cannot find and does not undo what it did before that.
    // orders[0] is gone and orders[2] remains once the caller commits; a caller that wants all or
    // nothing has to abort.
    EXPECT_EQ(db_oplog_delete_entries(q.h, list, 3), DB_NOT_FOUND);
    commit();
    auto all = read(0, 0, 20);
    std::vector<qib_oplog_order_t> left;
    for (const auto& e : all) left.push_back(e.order);
    // Nine entries less orders[0] leaves orders[1] to orders[8]. Index 3 of that is orders[4], so
    // seven orders are expected.
    std::vector<qib_oplog_order_t> want(orders.begin() + 1, orders.end());
    want.erase(want.begin() + 3);
    EXPECT_EQ(left, want);
    db_end_trans(q.h);
    expect_checked();
}

// An entry holds a reference on its configuration record, which is no
// object; a dbid that names no configuration record answers 8 before either
// counter moves, even when the caller commits.
TEST_P(Oplog, EntriesReferenceConfigurationRecords) {
    static char bytes[] = "build record";
    // sizeof counts the terminator too, so 13 bytes are stored for the 12 characters.
    const tbs_cr_compressed_t data{1, sizeof bytes, bytes};
    const tbs_oid_t member = calls_test::fresh_oid();
    begin();
    const tbs_dbid_t e = mk_elem();
    tbs_dbid_t cr = 0;
    ASSERT_EQ(db_cr_create(q.h, 0, &data, &member, 1, nullptr, 0, 0, 0, nullptr, 0, &cr), DB_OK);
    db_oplog_entry_t with = entry(self);
    with.cr = cr;
    qib_oplog_order_t o1 = 0, o2 = 0;
    ASSERT_EQ(db_oplog_append_entry(q.h, &with, &o1), DB_OK);
    qib_oplog_id_t id1 = 0;
    // Keeps the counter as it stands after the good append, for the comparison with the entry that
    // follows the failed one.
    ASSERT_EQ(db_oplog_get_info(q.h, &id1), DB_OK);
    commit();
    // The reference keeps the record out of the stranded ones.
    EXPECT_EQ(q.check(), "");

    db_oplog_entry_t bad = entry(self);
    // An element has a valid dbid but is no configuration record, so the test shows that the kind
    // of record is checked and not just that something exists.
    bad.cr = e;
    EXPECT_EQ(committed([&] { return db_oplog_append_entry(q.h, &bad, &o2); }), DB_NO_SUCH_DBID);
    const db_oplog_entry_t plain = entry(self);
    begin();
    ASSERT_EQ(db_oplog_append_entry(q.h, &plain, &o2), DB_OK);
    commit();
    // No gap in the orders means that the committed failure did not use one up. The id is checked
    // the same way below.
    EXPECT_EQ(o2, o1 + 1);
    const auto all = read(0, 0, 4);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].cr, cr);
    EXPECT_EQ(all[1].oplog_id, id1 + 1);  // no id was taken by the failed append
    db_end_trans(q.h);

    begin();
    // Deletes the only entry that refers to the configuration record. The check that follows must
    // be clean with that reference gone.
    ASSERT_EQ(db_oplog_delete_entries(q.h, &o1, 1), DB_OK);
    commit();
    expect_checked();
}

TEST_P(Oplog, BadAppendsAreRefusedAndWriteNothing) {
    begin();
    qib_oplog_order_t o = 0;
    db_oplog_entry_t e = entry(self);
    ASSERT_EQ(db_oplog_append_entry(q.h, &e, &o), DB_OK);
    commit();
    // Must outlive the table, because the event case stores its address.
    tbs_dbid_t missing = 0x1ff00000;
    // load selects which append runs. The ordinary one refuses a time chosen by the caller, and
    // the load one, which does take a time, still refuses an order, since orders are given out by
    // the log. The short lambdas are there to set a single field of an otherwise good entry.
    struct {
        const char* what;
        db_oplog_entry_t e;
        bool load;
        int result;
    } cases[] = {
        {"entry time", entry(self, 0, 5), false, DB_FAILED},
        {"order",
         [&] {
             auto x = entry(self);
             x.order = 3;
             return x;
         }(),
         true, DB_FAILED},
        {"events",
         [&] {
             auto x = entry(self);
             x.nevents = 1;
             return x;
         }(),
         false, DB_FAILED},
        {"count",
         [&] {
             auto x = entry(self);
             x.nevents = -2;
             return x;
         }(),
         false, DB_FAILED},
        {"event dbid",
         [&] {
             auto x = entry(self);
             x.nevents = 1;
             x.events = &missing;
             return x;
         }(),
         false, DB_NO_SUCH_DBID},
        {"replica", entry(missing), false, DB_NO_SUCH_DBID},
    };
    for (const auto& c : cases) {
        begin();
        const int r = c.load ? db_dl_utl_oplog_append_entry(q.h, &c.e, &o)
                             : db_oplog_append_entry(q.h, &c.e, &o);
        EXPECT_EQ(r, c.result) << c.what;
        db_abort_trans(q.h);
    }
    // Only the good entry from the start may be left.
    EXPECT_EQ(read(0, 0, 10).size(), 1u);
    db_end_trans(q.h);
    expect_checked();
}

// ---- Checkpoints, transaction start, release, mastership, twins ----------------------------

TEST_P(Admin, CheckpointInfoAndChangeSet) {
    begin();
    // The owner is of a different kind in each schema, while the calls and the remaining checks
    // are the same.
    const tbs_dbid_t owner = GetParam() == DB_SCHEMA_80 ? make(QIB_MTYPE_JOV_COMPONENT) : mk_elem();
    const tbs_dbid_t cp = make(QIB_MTYPE_CHECKPOINT, "cp");
    const qib_checkpoint_info_t in{owner, const_cast<char*>("first"), 1,
                                   const_cast<char*>("second")};
    ASSERT_EQ(db_checkpoint_set_info(q.h, cp, &in), DB_OK);
    // The owner is listed twice with different values, so the list must keep repeats and order.
    // 0xffffffff checks that a value keeps its full 32 bits.
    const qib_checkpoint_cset_list_t list[3] = {{owner, 1}, {cp, 0xffffffffu}, {owner, 7}};
    ASSERT_EQ(db_checkpoint_set_cset_list(q.h, cp, 3, list), DB_OK);
    commit();
    qib_checkpoint_info_t out{};
    ASSERT_EQ(db_checkpoint_get_info(q.h, cp, &out), DB_OK);
    EXPECT_EQ(out.dbid, owner);
    EXPECT_STREQ(out.text1, "first");
    EXPECT_STREQ(out.text2, "second");
    // The kind is given as 1 to both schemas, but schema 80 reads it back as 0. Callers cannot
    // rely on it there.
    EXPECT_EQ(out.kind, GetParam() == DB_SCHEMA_80 ? 0 : 1);
    EXPECT_EQ(db_checkpoint_free_info(q.h, &out), DB_OK);
    std::uint32_t n = 0;
    qib_checkpoint_cset_list_t* got = nullptr;
    ASSERT_EQ(db_checkpoint_get_cset_list(q.h, cp, &n, &got), DB_OK);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(got[1].dbid, cp);
    EXPECT_EQ(got[1].value, 0xffffffffu);
    EXPECT_EQ(got[2].value, 7u);
    EXPECT_EQ(db_checkpoint_free_cset_list(q.h, n, got), DB_OK);
    EXPECT_EQ(db_checkpoint_get_info(q.h, cp, nullptr), DB_FAILED);  // refused, process alive
    db_end_trans(q.h);
    expect_checked();
}

// Adds what the transaction start tests need: a repository object with chosen flags, a family
// level the test controls, and outputs filled with markers before each call.
class TransInfo : public Admin {
protected:
    tbs_dbid_t repo = 0;
    std::int32_t family = 3;
    // Puts level_of in place of the engine call that reports the family level, so the level comes
    // from current and not from the system the test runs on.
    db::scoped_op<decltype(db::ext::qib_get_family_fl)> levels{db::ext::qib_get_family_fl,
                                                               {"", level_of, level_of}};
    // Static because level_of is a plain function without access to the fixture. The value
    // therefore carries over between tests, and a test that depends on it should set it first.
    static inline std::int32_t current = 3;
    static int level_of(db_handle*, std::int32_t* level) {
        *level = current;
        return 0;
    }
    void set_repo_flags(std::uint32_t f) {
        begin();
        // The first call makes the repository object and registers it as well-known object 1;
        // later calls find it again and only set new flags, so one test can go through several
        // settings.
        db_get_wk_obj(q.h, 1, &repo);  // 2 until the test made one
        if (repo == 0) {
            repo = make(QIB_MTYPE_QIB, "repo");
            ASSERT_EQ(db_set_wk_obj(q.h, 1, repo), DB_OK);
        }
        ASSERT_EQ(db_obj_set_info(q.h, repo, f), DB_OK);
        commit();
    }
    // Each field starts at 9, a value none of the checks expects, so a cleared output can be told
    // from one the call did not touch.
    struct outputs {
        tbs_dbid_t repo = 9;
        std::uint32_t flags = 9, fl = 9;
        tbs_oid_t oid{};
        qib_mtype_t mtype = 9;
        tbs_dbid_t type = 9;
    };
    // On DB_OK a transaction is open and the caller must end or abort it. On failure none is left,
    // so the refused cases below call neither.
    int start(int kind, int area, outputs* o, const db_trans_debug_t* debug = nullptr) {
        // The oid gets a pattern of its own, because a zeroed one would pass oid_clear without the
        // call having done anything.
        std::memset(&o->oid, 0x5a, sizeof o->oid);
        return db_start_trans_get_info(q.h, kind, area, debug, &o->repo, &o->flags, &o->oid,
                                       &o->mtype, &o->type, &o->fl);
    }
    static bool oid_clear(const tbs_oid_t& oid) {
        const tbs_oid_t zero{};
        return std::memcmp(&oid, &zero, sizeof oid) == 0;
    }
};

TEST_P(TransInfo, RepositoryFlagsKindAndFeatureLevels) {
    current = 3;
    // No repository object: 0, the outputs cleared, the transaction open.
    outputs none;
    ASSERT_EQ(start(DB_TRANS_READ, DB_AREA_OBJECTS, &none), DB_OK);
    EXPECT_NE(q.h->trans_kind, DB_TK_NONE);
    EXPECT_EQ(none.repo, 0u);
    EXPECT_EQ(none.flags, 0u);
    EXPECT_TRUE(oid_clear(none.oid));
    db_end_trans(q.h);
    // Area 2: the transaction runs, every output cleared.
    outputs o;
    ASSERT_EQ(start(DB_TRANS_READ, DB_AREA_DO_LINKS, &o), DB_OK);
    EXPECT_EQ(q.h->trans_kind != DB_TK_NONE, true);
    EXPECT_EQ(o.repo, 0u);
    EXPECT_EQ(o.flags, 0u);
    EXPECT_EQ(o.fl, 0u);
    EXPECT_EQ(o.mtype, 0);
    EXPECT_EQ(o.type, 0u);
    EXPECT_TRUE(oid_clear(o.oid));
    db_end_trans(q.h);

    // Flags without 0x40000: level 0 and the handle words left alone.
    set_repo_flags(0x20000000u | 0x20000u | 0x100000u);
    // Set to 0 first, so the check after the call shows that a repository without 0x40000 does not
    // switch it on. The later start, with that flag set, must turn it to 1.
    q.h->label_switch = 0;
    ASSERT_EQ(start(DB_TRANS_UPDATE, DB_AREA_OBJECTS, &o), DB_OK);
    EXPECT_EQ(o.repo, repo);
    // The three flags combined, 0x20000000, 0x100000 and 0x20000, returned just as they were
    // stored.
    EXPECT_EQ(o.flags, 0x20120000u);
    EXPECT_EQ(o.fl, 0u);
    EXPECT_EQ(q.h->label_switch, 0);
    db_end_trans(q.h);

    // A kind-2 repository at family level 3: a level-2 client reads, but
    // its update is refused with 12 and no transaction is left.
    set_repo_flags(0x40000u | 0x20000u | 0x100000u | 0x20000000u);
    const int client = q.h->client_fl;
    // The client is now one level below the family level of 3. Reading is still allowed, and the
    // level reported is the family's 3, not the client's 2.
    q.h->client_fl = 2;
    ASSERT_EQ(start(DB_TRANS_READ, DB_AREA_OBJECTS, &o), DB_OK);
    EXPECT_EQ(o.fl, 3u);
    EXPECT_EQ(q.h->label_switch, 1);
    db_end_trans(q.h);
    EXPECT_EQ(start(DB_TRANS_UPDATE, DB_AREA_OBJECTS, &o), DB_FL_TOO_LOW);
    EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
    // Kind 1, or a client at level 3: the update goes ahead.
    q.h->client_fl = 3;
    ASSERT_EQ(start(DB_TRANS_UPDATE, DB_AREA_OBJECTS, &o), DB_OK);
    db_abort_trans(q.h);
    q.h->client_fl = 2;
    // The client stays at level 2 and only the repository changes, losing 0x100000 and 0x20000000,
    // so the accepted update is due to the flags alone.
    set_repo_flags(0x40000u | 0x20000u);
    ASSERT_EQ(start(DB_TRANS_UPDATE, DB_AREA_OBJECTS, &o), DB_OK);
    db_abort_trans(q.h);
    q.h->client_fl = client;

    // The debug text is cut to its buffer.
    const std::string long_text(3000, 'd');
    const db_trans_debug_t debug{DB_TRANS_DEBUG_TEXT, long_text.c_str()};
    ASSERT_EQ(start(DB_TRANS_READ, DB_AREA_OBJECTS, &o, &debug), DB_OK);
    // 3000 characters are cut to 1023, which with the terminator makes 1024 bytes.
    EXPECT_EQ(std::strlen(db_debug_string), 1023u);
    db_end_trans(q.h);
    expect_checked();
}

// Checks that a failed change of effective ids undoes the start completely: the call answers
// DB_FAILED, no transaction is left, and the process is back on root's user and group ids.
TEST_P(TransInfo, OwnerSwitchFailureAbortsAndAnswersOne) {
    set_repo_flags(0x40000u);
    // An owner whose group id the system does not take: the switch fails.
    // Only root switches (a process that is not must itself be the owner).
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the owner switch";
    db_enable_dynamic_effective_ids_switch();
    q.h->owner_uid = 5017;
    q.h->owner_gid = -1;
    outputs o;
    EXPECT_EQ(start(DB_TRANS_READ, DB_AREA_OBJECTS, &o), DB_FAILED);
    EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), db_saved_root_gid);
    // Sets the handle back to root, so that later calls on it do not try the failing switch again.
    q.h->owner_uid = 0;
    q.h->owner_gid = 0;
}

// The schema number reported depends on the client's level and not on the database: 54 up to level
// 6 and 80 from level 7, with the same answers whichever schema the database has.
TEST_P(Admin, ReleaseInfoFollowsTheClientLevel) {
    const int client = q.h->client_fl;
    struct {
        int level;
        std::uint32_t schema;
    } cases[] = {{1, 54}, {6, 54}, {7, 80}, {9, 80}};
    for (const auto& c : cases) {
        q.h->client_fl = c.level;
        std::uint32_t fl = 0, release = 0, schema = 0;
        ASSERT_EQ(db_get_release_info(q.h, &fl, &release, &schema), DB_OK);
        EXPECT_EQ(fl, static_cast<std::uint32_t>(c.level));
        EXPECT_EQ(release, 1u);
        EXPECT_EQ(schema, c.schema) << c.level;
    }
    q.h->client_fl = client;
    EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);  // no transaction taken
}

TEST_P(Admin, MasteredByReplica) {
    begin();
    const tbs_dbid_t r = make(QIB_MTYPE_REPLICA, "r"), other = make(QIB_MTYPE_REPLICA, "o");
    const tbs_dbid_t pool = make(QIB_MTYPE_POOL, "p");
    // The pool is the only object given this master, so asking for pools under r answers 1 and
    // under the other replica 0.
    ASSERT_EQ(db_obj_set_master(q.h, pool, r), DB_OK);
    commit();
    struct {
        qib_mtype_t mtype;
        tbs_dbid_t replica;
        int result;
        std::uint32_t answer;
    } cases[] = {
        {QIB_MTYPE_POOL, r, DB_OK, 1},
        {QIB_MTYPE_POOL, other, DB_OK, 0},
        {0, r, DB_OK, 0},
        {45, r, DB_OK, 0},
        {19, r, DB_OK, 0},
        {21, r, DB_FAILED, 0},
        {22, r, DB_FAILED, 0},
        {23, r, DB_FAILED, 0},
        {26, r, DB_FAILED, 0},
    };
    for (const auto& c : cases) {
        // Starts at 7 so that both valid answers must be written. After a refusal the value is not
        // looked at, since only the result counts then.
        std::uint32_t answer = 7;
        EXPECT_EQ(db_obj_mastered_by_replica(q.h, c.mtype, c.replica, &answer), c.result)
            << c.mtype;
        if (c.result == DB_OK) {
            EXPECT_EQ(answer, c.answer) << c.mtype;
        }
    }
    db_end_trans(q.h);
}

// Schema 80 keeps activities and checkpoints under their split kinds; a
// client that asks by the older common kind is answered over them.
TEST_P(Admin, MasteredByReplicaAsksTheKindsAsStored) {
    begin();
    const tbs_dbid_t r = make(QIB_MTYPE_REPLICA, "r");
    const bool split = GetParam() == DB_SCHEMA_80;
    // Each schema gets the activity kind it stores, while the loop below asks both by the common
    // kind.
    const tbs_dbid_t act = make(split ? QIB_MTYPE_JOV_ACTIVITY : QIB_MTYPE_CG_ACTIVITY, "a");
    const tbs_dbid_t cp = make(QIB_MTYPE_CHECKPOINT, "cp");
    ASSERT_EQ(db_obj_set_master(q.h, act, r), DB_OK);
    ASSERT_EQ(db_obj_set_master(q.h, cp, r), DB_OK);
    commit();
    // (Schema 54 keeps no master for a checkpoint.)
    for (qib_mtype_t m : {QIB_MTYPE_CG_ACTIVITY, QIB_MTYPE_CHECKPOINT}) {
        std::uint32_t answer = 7;
        EXPECT_EQ(db_obj_mastered_by_replica(q.h, m, r, &answer), DB_OK) << m;
        // Groups as (split || common activity) ? 1 : 0. Schema 80 answers 1 for both kinds; schema
        // 54 answers 1 for the activity and 0 for the checkpoint.
        EXPECT_EQ(answer, split || m == QIB_MTYPE_CG_ACTIVITY ? 1u : 0u) << m;
    }
    // The split test in the loop condition skips this part for schema 54. The checkpoint was made
    // under its common kind, yet schema 80 must report it under QIB_MTYPE_JOV_BASELINE, and the
    // kinds without an object must answer 0.
    for (qib_mtype_t m = QIB_MTYPE_JOV_COMPONENT; split && m <= QIB_MTYPE_JOV_LEGACY_OBJ; ++m) {
        std::uint32_t answer = 7;
        EXPECT_EQ(db_obj_mastered_by_replica(q.h, m, r, &answer), DB_OK) << m;
        const bool stored = m == QIB_MTYPE_JOV_ACTIVITY || m == QIB_MTYPE_JOV_BASELINE;
        EXPECT_EQ(answer, stored ? 1u : 0u) << m;
    }
    db_end_trans(q.h);
}

TEST_P(Admin, TwinCheckBounds) {
    begin();
    const tbs_dbid_t dv = make(QIB_MTYPE_DIR_VERSION), f = mk_elem();
    commit();
    tbs_dbid_t tv = 9, to = 9;
    // Schema 54 does not support the call and answers DB_FAILED. In schema 80 a name without a
    // twin is DB_OK, and both outputs change from 9 to 0.
    const int r = db_ns_check_nsdir_ver_entry(q.h, dv, f, "a.c", &tv, &to);
    if (GetParam() == DB_SCHEMA_54) {
        EXPECT_EQ(r, DB_FAILED);
    } else {
        EXPECT_EQ(r, DB_OK);
        EXPECT_EQ(tv, 0u);
        EXPECT_EQ(to, 0u);
        // The longest name accepted is 1023 characters; one more is refused rather than cut.
        const std::string fits(1023, 'n'), too_long(1024, 'n');
        EXPECT_EQ(db_ns_check_nsdir_ver_entry(q.h, dv, f, fits.c_str(), &tv, &to), DB_OK);
        EXPECT_EQ(db_ns_check_nsdir_ver_entry(q.h, dv, f, too_long.c_str(), &tv, &to), DB_FAILED);
    }
    db_end_trans(q.h);
}

// ---- Statistics ----------------------------------------------------------------------------

TEST_P(Admin, StatisticsAndDebugPair) {
    // All records and pairs below are allocated in this area and released together when it is
    // deleted at the end, so none of them may be used after that.
    stg_area area = stg_create_area(8192);
    std::uint32_t n = 0;
    db_handle_stats_t* records = nullptr;
    ASSERT_EQ(db_stats_get_all_stats(area, &n, &records), DB_OK);
    ASSERT_GE(n, 1u);
    bool mine = false;
    // Other handles may be listed as well, so it is enough that one record has this test's
    // database path.
    for (std::uint32_t i = 0; i < n; ++i) {
        mine = mine || std::string(records[i].db_path).find("/store/db") != std::string::npos;
    }
    EXPECT_TRUE(mine);

    // The debug text is shared by the whole process. It is emptied first to get the placeholder
    // text, and emptied again at the end so that later tests do not see "checking out".
    db_debug_string[0] = '\0';
    db_debug_pair_t* pair = nullptr;
    ASSERT_EQ(db_stats_get_debug(area, &n, &pair), DB_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_STREQ(pair->debug, "No Debug String");
    const db_trans_debug_t debug{DB_TRANS_DEBUG_TEXT, "checking out"};
    tbs_dbid_t repo = 0, type = 0;
    std::uint32_t flags = 0, fl = 0;
    tbs_oid_t oid{};
    qib_mtype_t m = 0;
    ASSERT_EQ(db_start_trans_get_info(q.h, DB_TRANS_READ, DB_AREA_OBJECTS, &debug, &repo, &flags,
                                      &oid, &m, &type, &fl),
              DB_OK);
    db_end_trans(q.h);
    // The text given at the start of the transaction is still there after it ended, while the call
    // name has moved on to the last call made.
    ASSERT_EQ(db_stats_get_debug(area, &n, &pair), DB_OK);
    EXPECT_STREQ(pair->debug, "checking out");
    EXPECT_STREQ(pair->call, "db_end_trans");
    stg_delete_area(&area);
    db_debug_string[0] = '\0';
}

// ---- Pending object types and tasks --------------------------------------------------------

TEST_P(Admin, PendingObjectTypes) {
    const tbs_oid_t ta = calls_test::fresh_oid(), tb = calls_test::fresh_oid();
    // Two oids whose hash is the same: the hash adds the time-mid and
    // time-high words, so swapping them keeps it; only the full oid tells
    // the records apart.
    std::uint8_t bytes[16] = {1, 2, 3, 4, 0x10, 0x20, 0x30, 0x40, 0x80, 9, 1, 2, 3, 4, 5, 6};
    tbs_oid_t a{}, b{};
    std::memcpy(&a, bytes, sizeof a);
    // The byte pairs 10 20 and 30 40 trade places. The two words are only added together, so the
    // sum is the same either way.
    std::swap(bytes[4], bytes[6]);
    std::swap(bytes[5], bytes[7]);
    std::memcpy(&b, bytes, sizeof b);
    // Both are conditions of the test: if the oids were equal or their hashes differed, the
    // lookups below would not have to tell colliding records apart.
    ASSERT_NE(std::memcmp(&a, &b, sizeof a), 0);
    ASSERT_EQ(tbs_oid_to_hash32(&a), tbs_oid_to_hash32(&b));
    begin();
    const int r = db_obj_type_set_type(q.h, &a, &ta);
    if (GetParam() == DB_SCHEMA_54) {
        EXPECT_EQ(r, DB_FAILED);
        db_abort_trans(q.h);
        return;
    }
    ASSERT_EQ(r, DB_OK);
    ASSERT_EQ(db_obj_type_set_type(q.h, &b, &tb), DB_OK);
    ASSERT_EQ(db_obj_type_set_type(q.h, &a, &tb), DB_OK);  // a second record, not looked for
    commit();
    begin();
    tbs_oid_t got{};
    // a's records have the same hash, so getting tb here takes a comparison of the full oid.
    ASSERT_EQ(db_obj_type_get_and_rm_type(q.h, &b, &got), DB_OK);
    EXPECT_EQ(std::memcmp(&got, &tb, sizeof got), 0);
    // Each get removes the record it returns. a was stored twice, so it gives ta first, then tb,
    // and after that a zero oid with DB_OK: having nothing pending is no error, and callers must
    // test the oid.
    ASSERT_EQ(db_obj_type_get_and_rm_type(q.h, &a, &got), DB_OK);
    EXPECT_EQ(std::memcmp(&got, &ta, sizeof got), 0);
    ASSERT_EQ(db_obj_type_get_and_rm_type(q.h, &a, &got), DB_OK);
    EXPECT_EQ(std::memcmp(&got, &tb, sizeof got), 0);
    ASSERT_EQ(db_obj_type_get_and_rm_type(q.h, &a, &got), DB_OK);
    const tbs_oid_t nil{};
    EXPECT_EQ(std::memcmp(&got, &nil, sizeof got), 0);
    commit();
    expect_checked();
}

TEST_P(Admin, TasksThroughTheCalls) {
    begin();
    const tbs_dbid_t e = mk_elem(), b = mk_main(e);
    const tbs_dbid_t v1 = mk_ver(b), v2 = mk_ver(b), plain = mk_elem();
    char fix[] = "fix-12", other[] = "other";
    // Each entry is a dbid, a type and a name. A dbid of 0 means find the task by name and type,
    // or make it, and the call writes the dbid back into the entry.
    qib_task_info_t tasks[3] = {{0, 1, fix}, {0, 2, fix}, {0, 1, fix}};
    const int r = db_obj_tasks_associate(q.h, v1, 0, 3, tasks);
    if (GetParam() == DB_SCHEMA_54) {
        EXPECT_EQ(r, DB_FAILED);
        db_abort_trans(q.h);
        std::uint32_t token = 0;
        tbs_dbid_t out[4];
        int count = -1;
        // In schema 54 the reading call is refused too, not only the one that writes.
        EXPECT_EQ(db_task_find_vers_by_elem(q.h, e, &token, 4, out, &count), DB_FAILED);
        db_end_trans(q.h);
        return;
    }
    ASSERT_EQ(r, DB_OK);
    // One name with two types: two tasks; the same task twice: one link.
    EXPECT_NE(tasks[0].dbid, 0u);
    EXPECT_NE(tasks[1].dbid, tasks[0].dbid);
    EXPECT_EQ(tasks[2].dbid, tasks[0].dbid);
    // The first entry names its task by dbid alone, with a null text. The second makes a new task,
    // and its dbid, filled in by this call, is what links plain to the same task in the next one.
    qib_task_info_t more[2] = {{tasks[0].dbid, 1, nullptr}, {0, 1, other}};
    ASSERT_EQ(db_obj_tasks_associate(q.h, v2, 0, 2, more), DB_OK);
    ASSERT_EQ(db_obj_tasks_associate(q.h, plain, 0, 1, &more[1]), DB_OK);
    commit();

    std::uint32_t token = 0;
    qib_task_info_t infos[4] = {};
    int count = -1;
    // Type 0 asks for tasks of any type and gives both; the call with type 2 below gives only one.
    // The token is 0 again after a finished scan, which is why it can be used for that second call
    // without a reset.
    ASSERT_EQ(db_obj_get_tasks(q.h, v1, 0, &token, 4, infos, &count), DB_OK);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(infos[0].text, "fix-12");
    EXPECT_STREQ(infos[1].text, "fix-12");
    EXPECT_EQ(db_obj_free_tasks(q.h, count, infos), DB_OK);
    ASSERT_EQ(db_obj_get_tasks(q.h, v1, 2, &token, 4, infos, &count), DB_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(infos[0].type, 2);
    EXPECT_EQ(db_obj_free_tasks(q.h, count, infos), DB_OK);

    // Takes the task by value, so that the copy handed to the call is separate for each listing.
    auto objs_of = [&](qib_task_info_t t) {
        return scan(1, [&](std::uint32_t* tk, int n, tbs_dbid_t* out, int* c) {
            return db_task_get_objs(q.h, &t, tk, n, out, c);
        });
    };
    EXPECT_EQ(objs_of({0, 1, fix}), V({v1, v2}));
    EXPECT_EQ(objs_of({0, 3, fix}), V{});  // no such task: an empty listing
    // Versions linked to several tasks come once; a non-version never.
    EXPECT_EQ(scan(1, [&](std::uint32_t* tk, int n, tbs_dbid_t* out,
                          int* c) { return db_task_find_vers_by_elem(q.h, e, tk, n, out, c); }),
              V({v1, v2}));
    std::vector<std::string> names;
    std::uint32_t tk = 0;
    // A token of 0 means both the start and the end of a scan, so the loop has to test it after
    // the call. Only type 1 is asked for, so the name that exists with two types must appear once.
    do {
        ASSERT_EQ(db_task_next_tasks(q.h, 1, "", &tk, 2, infos, &count), DB_OK);
        for (int i = 0; i < count; ++i) names.push_back(infos[i].text);
        EXPECT_EQ(db_task_free_tasks(q.h, count, infos), DB_OK);
    } while (tk != 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fix-12", "other"}));
    db_end_trans(q.h);

    // Removing a task the object lacks, or a name no task has: nothing.
    begin();
    char none[] = "none";
    qib_task_info_t absent{0, 1, none};
    // Removing a link that is not there is DB_OK, so callers can repeat a removal. The dbid of 0
    // tells that no task has that name.
    EXPECT_EQ(db_obj_task_remove(q.h, plain, 0, &absent), DB_OK);
    EXPECT_EQ(absent.dbid, 0u);
    // This task exists but is linked to v1 and not to v2, so nothing may change.
    qib_task_info_t t2{tasks[1].dbid, 2, nullptr};
    EXPECT_EQ(db_obj_task_remove(q.h, v2, 0, &t2), DB_OK);
    // The last link of a task goes: the task with it.
    EXPECT_EQ(db_obj_task_remove(q.h, v1, 1, nullptr), DB_OK);
    commit();
    EXPECT_EQ(objs_of({0, 2, fix}), V{});
    EXPECT_EQ(objs_of({0, 1, fix}), V({v2}));
    db_end_trans(q.h);
    begin();
    // The lookup by name now gives dbid 0: the task record itself went with its last link, not
    // just the link. The type 1 task of the same name stays, because v2 still uses it.
    qib_task_info_t gone{0, 2, fix};
    EXPECT_EQ(db_obj_task_remove(q.h, v1, 0, &gone), DB_OK);
    EXPECT_EQ(gone.dbid, 0u);
    // A task dbid that names no task fails the call.
    qib_task_info_t ghost{0x1ff00000, 1, nullptr};
    EXPECT_EQ(db_obj_tasks_associate(q.h, v1, 0, 1, &ghost), DB_FAILED);
    db_abort_trans(q.h);

    // ...before anything changes: the links removed first and the tasks
    // found or made by name stay as they were when the caller commits.
    char fresh[] = "fresh";
    // The good entry comes first, so a call that worked through the list one by one would already
    // have made "fresh" and removed v2's links before it met the bad dbid.
    qib_task_info_t mixed[2] = {{0, 1, fresh}, {0x1ff00000, 1, nullptr}};
    EXPECT_EQ(committed([&] { return db_obj_tasks_associate(q.h, v2, 1, 2, mixed); }), DB_FAILED);
    EXPECT_EQ(objs_of({0, 1, fix}), V({v2}));
    EXPECT_EQ(objs_of({0, 1, fresh}), V{});
    std::uint32_t all = 0;
    // Type 0 searches tasks of any type, so an unlinked leftover "fresh" would be found here
    // although no object leads to it.
    ASSERT_EQ(db_task_next_tasks(q.h, 0, "fresh", &all, 4, infos, &count), DB_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(db_task_free_tasks(q.h, count, infos), DB_OK);
    db_end_trans(q.h);
    expect_checked();
}

// ---- Dbids stored without being read --------------------------------------------------------

// Locks, trigger links, crde slots and replica rows name a dbid that the
// record only stores: a dbid that names nothing (or no record of its kind)
// answers 8 and leaves nothing behind, even when the caller commits.
TEST_P(Admin, StoredDbidsThatNameNothingAnswerEightAndStoreNothing) {
    begin();
    const tbs_dbid_t e = mk_elem(), r = make(QIB_MTYPE_REPLICA, "r"), t = make(TRTYPE, "t");
    const tbs_dbid_t other = make(QIB_MTYPE_REPLICA, "o");
    commit();
    const tbs_dbid_t ghost = 0x1ff00000;
    const qib_lock_info_t no_names{0, nullptr, 0};
    const qib_epoch_row_entry_t row{other, 5};
    // Each entry has one dbid that is wrong, either missing altogether or, where e stands in for a
    // trigger type or a replica, of another kind. The two deletes name a missing replica and so
    // answer DB_NO_SUCH_DBID, not the DB_NOT_FOUND that a missing row gives.
    struct {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"lock", [&] { return db_obj_set_lock(q.h, ghost, &no_names, 0); }},
        {"trigger link object", [&] { return db_obj_add_trtype(q.h, ghost, t, 1); }},
        {"trigger link type", [&] { return db_obj_add_trtype(q.h, e, ghost, 1); }},
        {"trigger link type not one", [&] { return db_obj_add_trtype(q.h, e, e, 1); }},
        {"crde", [&] { return db_elem_set_crde(q.h, e, ghost); }},
        {"epoch row", [&] { return db_replica_set_epoch_row_entry(q.h, ghost, &row); }},
        {"epoch row of no replica", [&] { return db_replica_set_epoch_row_entry(q.h, e, &row); }},
        {"export row", [&] { return db_replica_set_exprt_row(q.h, ghost, 9, 1, &row); }},
        {"epoch delete", [&] { return db_replica_delete_epoch_row_entry(q.h, ghost, other); }},
        {"export delete", [&] { return db_replica_delete_exprt_row(q.h, ghost, 9); }},
    };
    for (const auto& c : cases) EXPECT_EQ(committed(c.call), DB_NO_SUCH_DBID) << c.what;

    // One scan for each kind of record that a refused call might have left: locks, then links seen
    // from the object, then links seen from the trigger type.
    EXPECT_EQ(scan(4, [&](std::uint32_t* tk, int n, tbs_dbid_t* out,
                          int* cnt) { return db_next_locked_objs(q.h, tk, n, out, cnt); }),
              V{});
    EXPECT_EQ(scan(4, [&](std::uint32_t* tk, int n, tbs_dbid_t* out,
                          int* cnt) { return db_obj_next_trtypes(q.h, e, 1, tk, n, out, cnt); }),
              V{});
    EXPECT_EQ(scan(4, [&](std::uint32_t* tk, int n, tbs_dbid_t* out,
                          int* cnt) { return db_trtype_next_objs(q.h, t, 1, tk, n, out, cnt); }),
              V{});
    tbs_dbid_t c1 = 9, c2 = 9;
    EXPECT_EQ(db_elem_get_crde(q.h, e, &c1, &c2), DB_OK);
    EXPECT_EQ(c1, 0u);
    // The replica's own rows are untouched (the ghost has none to read).
    int count = -1;
    qib_epoch_row_entry_t* got = nullptr;
    ASSERT_EQ(db_replica_get_epoch_row(q.h, r, &count, &got), DB_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(db_replica_free_epoch_row(q.h, got, count), DB_OK);
    db_end_trans(q.h);
    expect_checked();
}

// A set call given a dbid of another kind stores no string for it.
TEST_P(Admin, SetsOnTheWrongKindOfRecordStoreNoString) {
    begin();
    const tbs_dbid_t e = mk_elem();
    commit();
    // The text is unlike any other in the database, so storing it by mistake would have to add a
    // record and change the count.
    char cmd[] = "an alert command no other record has";
    const qib_pool_info_t pool{static_cast<qib_poolkind_t>(1), 1, 2, 3, cmd};
    char name[] = "a replica name no other record has";
    const qib_replica_info_t replica{name, 5};
    qib_filter_entry_t filter[1] = {{1, e}};
    const qib_rptype_info_t rptype{e, 1, filter};
    // Counted before the three calls, which commit even though they fail, so a string written
    // before the kind was checked would still be there for the second count.
    const int before = strings();
    EXPECT_EQ(committed([&] { return db_pool_set_info(q.h, e, &pool); }), DB_NO_SUCH_DBID);
    EXPECT_EQ(committed([&] { return db_replica_set_info(q.h, e, &replica); }), DB_NO_SUCH_DBID);
    EXPECT_EQ(committed([&] { return db_rptype_set_info(q.h, e, &rptype); }), DB_NO_SUCH_DBID);
    EXPECT_EQ(strings(), before);
    expect_checked();
}

// ---- Reads that fail part way -------------------------------------------------------------

// A lock whose second name no longer reads, and an object whose second task
// record is gone: the calls answer 1 and keep nothing of what they read
// before (a leak the sanitizer build reports).
TEST_P(Admin, ReadsThatFailPartWayKeepNothing) {
    begin();
    const tbs_dbid_t a = mk_elem(), v = mk_ver(mk_main(a));
    char n1[] = "first name", n2[] = "second name";
    char* names[2] = {n1, n2};
    const qib_lock_info_t with{2, names, 0};
    ASSERT_EQ(db_obj_set_lock(q.h, a, &with, 0), DB_OK);
    char t1[] = "first task", t2[] = "second task";
    qib_task_info_t tasks[2] = {{0, 1, t1}, {0, 1, t2}};
    const bool has_tasks = GetParam() == DB_SCHEMA_80;
    if (has_tasks) {
        ASSERT_EQ(db_obj_tasks_associate(q.h, v, 0, 2, tasks), DB_OK);
    }
    commit();
    // Damages the database below the public calls: the lock still refers to its second name and
    // the version still has both links, but the string and one task record are gone.
    ASSERT_EQ(q.update([&](auto s) {
        using S = decltype(s);
        db__str_delete_str<S>(q.h, db__str_find_ascii_str<S>(q.h, n2));
        // The branch is dropped at compile time for the other schema, so the task record type is
        // only needed where it exists.
        if constexpr (S::schema == 80) {
            db::eng e(q.h);
            // Takes the task with the larger dbid as the second one, so that the first is read
            // successfully and there is something to release when the next one fails.
            e.find_dbid(S::task::dbid, std::max(tasks[0].dbid, tasks[1].dbid));
            e.disdel();
        }
    }),
              DB_OK);
    qib_lock_info_t info{};
    std::uint32_t flags = 0;
    {
        db_test::output_capture cap;
        EXPECT_EQ(db_obj_get_lock_info(q.h, a, &info, &flags), DB_FAILED);
    }
    if (has_tasks) {
        std::uint32_t token = 0;
        qib_task_info_t out[4] = {};
        int count = -1;
        db_test::output_capture cap;
        EXPECT_EQ(db_obj_get_tasks(q.h, v, 0, &token, 4, out, &count), DB_FAILED);
        // The first task had already been read, but a failed call must report none, otherwise a
        // caller would try to use or free it.
        EXPECT_EQ(count, 0);
    }
    // There is no database check at the end, because the records were damaged on purpose.
    db_end_trans(q.h);
}

// ---- Bad arguments -------------------------------------------------------------------------

// Arguments a client controls that the records cannot take: each call
// answers 1 inside an update transaction, writes nothing, and the process
// and the database stay sound.
TEST_P(Admin, BadArgumentsAreRefused) {
    begin();
    const tbs_dbid_t e = mk_elem(), r = make(QIB_MTYPE_REPLICA, "r"), t = make(TRTYPE, "t");
    commit();
    char host[8];
    // An array of one null name, passed below with a count of 2, so the call has to refuse at the
    // first name and not read on.
    char* no_names = nullptr;
    qib_trtype_restriction_t legacy28[1] = {{28, e}};  // an element's type names no split kind
    qib_trtype_legacy_info_t leg{};
    leg.obj_kind = 3;
    leg.n_restrictions = 1;
    leg.restrictions = legacy28;
    // The calls differ but the pattern is the same: a size of 0, a negative id, or a count above 0
    // whose list or names are null. All must answer DB_FAILED.
    struct {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"host buffer 0", [&] { return db_view_db_get_info(q.h, e, 0, host, 8, host); }},
        {"oplog orders missing", [&] { return db_oplog_delete_entries(q.h, nullptr, 1); }},
        {"oplog reset negative", [&] { return db_oplog_reset_oplog_id(q.h, -1); }},
        {"export entries missing", [&] { return db_replica_set_exprt_row(q.h, r, 5, 2, nullptr); }},
        {"lock names missing",
         [&] {
             const qib_lock_info_t info{2, &no_names, 0};
             return db_obj_set_lock(q.h, e, &info, 0);
         }},
        {"trtype lists",
         [&] {
             qib_trtype_info_t in{};
             in.n_names = 3;
             return db_trtype_set_info(q.h, t, &in);
         }},
    };
    for (const auto& c : cases) {
        begin();
        EXPECT_EQ(c.call(), DB_FAILED) << c.what;
        db_abort_trans(q.h);
    }
    // Schema 80 converts the legacy kind by the named object's type, and an
    // element's type names no split kind; schema 54 keeps the kind as given.
    begin();
    EXPECT_EQ(db_trtype_legacy_set_info(q.h, t, &leg),
              GetParam() == DB_SCHEMA_80 ? DB_FAILED : DB_OK);
    db_abort_trans(q.h);
    // The conversion must work on its own copy, so the caller's entry still says 28 whether the
    // call was refused or accepted.
    EXPECT_EQ(legacy28[0].mtype, 28);
    int locked = -1;
    // The refused lock call must not have left the element locked.
    EXPECT_EQ(db_obj_check_locks(q.h, &e, 1, &locked), DB_OK);
    EXPECT_EQ(locked, 0);
    db_end_trans(q.h);
    expect_checked();
}

// A TEST_P case only runs if its own fixture class is instantiated. Deriving from Admin does not
// pass this on, so each derived fixture needs a line of its own, and a new one added to the file
// needs one too.
INSTANTIATE_TEST_SUITE_P(Schemas, Admin, vt_test::schemas, vt_test::schema_name);

}  // namespace

namespace {
INSTANTIATE_TEST_SUITE_P(Schemas, Oplog, vt_test::schemas, vt_test::schema_name);
}  // namespace

namespace {
INSTANTIATE_TEST_SUITE_P(Schemas, TransInfo, vt_test::schemas, vt_test::schema_name);
}  // namespace

namespace {

// ---- Feature levels ------------------------------------------------------------------------

class Levels : public Admin {
protected:
    // The objects registered as well-known 1 and 21. SetUp makes them but not the attribute type,
    // so the test can first check the behaviour without it.
    tbs_dbid_t repo = 0, self = 0;
    void SetUp() override {
        begin();
        repo = make(QIB_MTYPE_QIB, "repo");
        self = make(QIB_MTYPE_REPLICA, "self");
        ASSERT_EQ(db_set_wk_obj(q.h, 1, repo), DB_OK);
        ASSERT_EQ(db_set_wk_obj(q.h, 21, self), DB_OK);
        commit();
    }
    // Makes the attribute type under the name the level calls look for and gives it integer
    // values. That second step goes through the internal layer in its own update, so the object
    // has to be committed first.
    tbs_dbid_t make_atype() {
        begin();
        const tbs_dbid_t a = make(QIB_MTYPE_ATTR_TYPE, "FeatureLevel");
        commit();
        EXPECT_EQ(q.update([&](auto s) { db__attr_set_info<decltype(s)>(q.h, a, DB_ATTR_INT, 0); }),
                  DB_OK);
        return a;
    }
    // Returns 0 while well-known 70 is not set. It ends its own transaction, so it can be called
    // between a commit and the next begin().
    tbs_dbid_t wk70() {
        tbs_dbid_t d = 0;
        db_get_wk_obj(q.h, 70, &d);
        db_end_trans(q.h);
        return d;
    }
};

TEST_P(Levels, RaiseRepositoryAndReplicaLevels) {
    // Without the attribute type: a replica reads 1, raising answers 2.
    std::int32_t level = 0;
    ASSERT_EQ(db_replica_get_feature_level(q.h, 0, &level), DB_OK);
    EXPECT_EQ(level, 1);
    db_end_trans(q.h);
    begin();
    // A repository cannot be raised without the attribute type, whereas reading a replica's level
    // falls back to 1.
    EXPECT_EQ(db_ob_raise_feature_level(q.h, 3), DB_NOT_FOUND);
    db_abort_trans(q.h);

    const tbs_dbid_t a = make_atype();
    // Level 1: the attribute is set, nothing made well-known.
    begin();
    ASSERT_EQ(db_ob_raise_feature_level(q.h, 1), DB_OK);
    commit();
    EXPECT_EQ(wk70(), 0u);
    // Level 3: well-known 70 and bit 0x1 on the attribute type.
    begin();
    ASSERT_EQ(db_ob_raise_feature_level(q.h, 3), DB_OK);
    commit();
    // Level 1 left well-known 70 unset and level 3 set it, so registration depends on the level
    // and not just on storing a value.
    EXPECT_EQ(wk70(), a);
    std::uint32_t info = 0;
    qib_mtype_t m = 0;
    tbs_dbid_t t = 0;
    tbs_oid_t oid{};
    ASSERT_EQ(db_obj_get_info(q.h, a, &info, &m, &t, &oid), DB_OK);
    // Only this bit is tested, since the info word may hold others.
    EXPECT_EQ(info & 0x1u, 0x1u);
    db_end_trans(q.h);
    // Lowering is stored as given.
    begin();
    ASSERT_EQ(db_ob_raise_feature_level(q.h, 2), DB_OK);
    commit();
    // No public call here reads the repository's own level, so the attribute is read through the
    // internal layer. It must be 2: the later, lower value replaced 3.
    ASSERT_EQ(q.read([&](auto s) {
        db_attr_value_t v{};
        EXPECT_EQ(db__attr_get_obj_attr<decltype(s)>(q.h, repo, a, &v), 1);
        EXPECT_EQ(v.integer, 2);
    }),
              DB_OK);
    db_end_trans(q.h);

    // A replica without a value: 2, the output untouched; then raised.
    level = 77;
    // With the attribute type present, a replica without a value is DB_NOT_FOUND and no longer 1.
    // The caller's variable is not written, so it must not be used after that answer.
    EXPECT_EQ(db_replica_get_feature_level(q.h, 0, &level), DB_NOT_FOUND);
    EXPECT_EQ(level, 77);
    db_end_trans(q.h);
    begin();
    const tbs_dbid_t other = make(QIB_MTYPE_REPLICA, "other");
    // Replica 0 stands for the local one: the 5 stored here is read back through self below, while
    // the other replica keeps its own level of 4.
    ASSERT_EQ(db_replica_raise_feature_level(q.h, 0, 5), DB_OK);
    ASSERT_EQ(db_replica_raise_feature_level(q.h, other, 4), DB_OK);
    commit();
    ASSERT_EQ(db_replica_get_feature_level(q.h, self, &level), DB_OK);
    EXPECT_EQ(level, 5);
    ASSERT_EQ(db_replica_get_feature_level(q.h, other, &level), DB_OK);
    EXPECT_EQ(level, 4);
    db_end_trans(q.h);
    expect_checked();
}

INSTANTIATE_TEST_SUITE_P(Schemas, Levels, vt_test::schemas, vt_test::schema_name);
}  // namespace
