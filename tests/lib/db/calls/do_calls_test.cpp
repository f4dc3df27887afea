// The public calls on derived objects, their link counts (lock area 2) and
// configuration records, end to end on real databases of both schemas.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "calls_fixture.h"
#include "base/core/engine_call.h"
#include "names/cr/cr.h"
#include "db/db_meta.h"
#include "tbs/log.h"

namespace {

using V = std::vector<tbs_dbid_t>;

// Fixture for two kinds of update: begin() for derived objects and configuration records,
// begin_lc() for link counts. total() and in_view() end the transaction they run in, so they
// belong after a commit or abort; inside an open update the tests call db_do_lc_get directly.
class DoCalls : public calls_test::calls {
protected:
    void begin_lc() { ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS), DB_OK); }
    // Leaves the transaction open, so it can be used in the middle of an update to name an object
    // for cr_for().
    tbs_oid_t oid_of(tbs_dbid_t d) {
        tbs_oid_t o{};
        EXPECT_EQ(db_obj_get_oid(q.h, d, &o), DB_OK);
        return o;
    }
    std::int32_t total(const tbs_oid_t& o) {
        // An object without a total record leaves t as it was, so total() then gives -99, which
        // cannot be taken for a real count of 0.
        std::int32_t t = -99;
        db_do_lc_get(q.h, &o, &t);
        db_end_trans(q.h);
        return t;
    }
    std::int32_t in_view(const tbs_oid_t& o, const tbs_uuid_t& v) {
        // Unlike a missing total, a missing per-view count is answered with DB_OK and 0, so -99
        // would mean that the array was not written.
        std::int32_t c[1] = {-99};
        int n = 0;
        EXPECT_EQ(db_do_get_view_link_counts(q.h, &v, &o, 1, c, &n), DB_OK);
        db_end_trans(q.h);
        return c[0];
    }
    // Makes a record with fixed data and no view, since a record may not have both. Without result
    // the call must succeed; with it the caller gets the status and judges it. On a refusal the 77
    // must have become 0.
    tbs_dbid_t cr_for(const std::vector<tbs_oid_t>& oids, std::uint32_t w1 = 0,
                      std::uint32_t w2 = 0, const std::vector<tbs_cr_dep_hash_t>& pairs = {},
                      int* result = nullptr) {
        // sizeof counts the terminator, so the stored data is 13 bytes: 12 characters and a zero.
        static char bytes[] = "build record";
        const tbs_cr_compressed_t data{1, sizeof bytes, bytes};
        tbs_dbid_t cr = 77;
        const int r =
            db_cr_create(q.h, 0, &data, oids.data(), static_cast<int>(oids.size()), nullptr, 0, w1,
                         w2, pairs.data(), static_cast<int>(pairs.size()), &cr);
        if (result != nullptr)
            *result = r;
        else
            EXPECT_EQ(r, DB_OK);
        return cr;
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, DoCalls, vt_test::schemas, vt_test::schema_name);

TEST_P(DoCalls, LinkCountsPerViewAndInBatches) {
    const tbs_oid_t d1 = calls_test::fresh_oid(), d2 = calls_test::fresh_oid(),
                    d3 = calls_test::fresh_oid();
    const tbs_uuid_t va = calls_test::fresh_oid(), vb = calls_test::fresh_oid(), nil{};
    begin_lc();
    // No create call is needed first: a +1 makes the total record and the view's count together.
    ASSERT_EQ(db_do_lc_update(q.h, &d1, &va, 1), DB_OK);
    commit();
    EXPECT_EQ(total(d1), 1);
    EXPECT_EQ(in_view(d1, va), 1);
    // -1 for a view without a count goes to the null uuid, which has none:
    // nothing changes.
    begin_lc();
    EXPECT_EQ(db_do_lc_update(q.h, &d1, &vb, -1), DB_OK);
    commit();
    EXPECT_EQ(total(d1), 1);
    EXPECT_EQ(in_view(d1, va), 1);
    EXPECT_EQ(in_view(d1, nil), 0);
    begin_lc();
    EXPECT_EQ(db_do_lc_update(q.h, &d1, &va, -1), DB_OK);
    EXPECT_EQ(db_do_lc_update(q.h, &d2, &va, -1), DB_NOT_FOUND);  // no total record
    EXPECT_EQ(db_do_lc_update(q.h, &d1, &va, 2), DB_FAILED);      // first invalid change
    // The two refused calls do not undo the -1 before them: the commit keeps it, and the total
    // goes from 1 to 0.
    commit();
    EXPECT_EQ(total(d1), 0);  // the record stays at 0
    EXPECT_EQ(in_view(d1, va), 0);
    // Any value other than 0 would do; it shows that DB_NOT_FOUND leaves the output untouched.
    std::int32_t t = -5;
    EXPECT_EQ(db_do_lc_get(q.h, &d2, &t), DB_NOT_FOUND);
    EXPECT_EQ(t, -5);
    // Every entry of n gets the one count.
    std::int32_t counts[3] = {9, 9, 9};
    int n = 0;
    EXPECT_EQ(db_do_get_view_link_counts(q.h, &va, &d1, 3, counts, &n), DB_OK);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(counts[2], 0);
    db_end_trans(q.h);

    // A batch whose second entry has no total: the others applied, 2.
    begin_lc();
    // Gives d3 a total of 0 without any view, so its +1 in the batch below must end at 1.
    ASSERT_EQ(db_do_lc_create(q.h, &d3), DB_OK);
    const tbs_oid_t skip[3] = {d1, d2, d3};
    const int plus_minus_plus[3] = {1, -1, 1};
    EXPECT_EQ(db_do_lc_update_batch(q.h, skip, &vb, plus_minus_plus, 3), DB_NOT_FOUND);
    commit();
    // d1 stood at 0 and d3 at 0, and each gets its +1 although the entry between them was skipped.
    EXPECT_EQ(total(d1), 1);
    EXPECT_EQ(total(d3), 1);
    EXPECT_EQ(in_view(d3, vb), 1);
    // One going negative: message 35, 1, the first applied, the third not.
    // A per-view count of d2 its total does not include, as a damaged
    // database may hold.
    begin_lc();
    // d2 gets a total of 0, and the raw record below a count of 1 in vb. With that count present
    // the -1 is charged to vb and not to the null uuid, and it takes the total from 0 to -1.
    ASSERT_EQ(db_do_lc_create(q.h, &d2), DB_OK);
    ASSERT_EQ(q.call(
                  db::call_kind::update,
                  [&](auto s) {
                      using S = decltype(s);
                      // Written beneath the public calls, which change both counts together and so
                      // cannot produce this mismatch. Both hashes are computed from the ids stored
                      // beside them.
                      const typename S::view_link_count::record r{d2, tbs_oid_to_hash32(&d2), vb,
                                                                  tbs_uuid_to_hash32(&vb), 1};
                      db::eng(q.h).fillnew(S::view_link_count::rec, &r);
                  },
                  DB_AREA_DO_LINKS),
              DB_OK);
    // Committed on its own, so that the abort further down takes back the batch but not this
    // setup.
    commit();
    begin_lc();
    // In order: d3 goes from 1 to 2, d2 would go to -1 and stops the batch, and d1 stays at 1.
    const tbs_oid_t neg[3] = {d3, d2, d1};
    const int changes[3] = {1, -1, 1};
    db_test::output_capture cap;
    EXPECT_EQ(db_do_lc_update_batch(q.h, neg, &vb, changes, 3), DB_FAILED);
    EXPECT_NE(cap.finish().find("went negative (-1)"), std::string::npos);
    // The counts are read inside the open transaction to see the partly applied batch; total()
    // would end it before the abort.
    std::int32_t now = 0;
    EXPECT_EQ(db_do_lc_get(q.h, &d3, &now), DB_OK);
    EXPECT_EQ(now, 2);
    EXPECT_EQ(db_do_lc_get(q.h, &d1, &now), DB_OK);
    EXPECT_EQ(now, 1);
    ASSERT_EQ(db_abort_trans(q.h), DB_OK);
    // The abort takes back the 2, which shows that undoing a partly applied batch is left to the
    // caller.
    EXPECT_EQ(total(d3), 1);

    // Scans: the totals at most 1, the views of d3, the objects in vb.
    const auto lc = [&](std::int32_t largest) {
        std::vector<std::string> got;
        std::uint32_t token = 0;
        do {
            tbs_oid_t o[2];
            std::int32_t c[2];
            int k = 0;
            EXPECT_EQ(db_do_lc_next_link_counts(q.h, largest, &token, 2, o, c, &k), DB_OK);
            for (int i = 0; i < k; ++i) got.push_back(std::to_string(c[i]));
        } while (token != 0);
        db_end_trans(q.h);
        std::sort(got.begin(), got.end());
        return got;
    };
    // Totals: d1 1, d2 0 (with its damaged per-view count), d3 1.
    EXPECT_EQ(lc(-1), (std::vector<std::string>{"0", "1", "1"}));
    EXPECT_EQ(lc(0), std::vector<std::string>{"0"});
    std::uint32_t token = 0;
    tbs_uuid_t views[4];
    std::int32_t vc[4];
    int k = 0;
    ASSERT_EQ(db_do_lc_next_views(q.h, &d3, &token, 4, views, vc, &k), DB_OK);
    ASSERT_EQ(k, 1);
    EXPECT_EQ(tbs_uuid_eq(&views[0], &vb), 1);
    // A token of 0 means the scan is finished, and lets the same variable start the next scans
    // afresh.
    EXPECT_EQ(token, 0u);
    ASSERT_EQ(db_do_lc_all_next_views(q.h, &token, 4, views, &k), DB_OK);
    // The view is listed once though three objects count in it. va is absent, because its only
    // count went back to 0.
    EXPECT_EQ(k, 1);
    tbs_oid_t objs[4];
    ASSERT_EQ(db_do_lc_next_view_link_counts(q.h, &vb, &token, 4, objs, vc, &k), DB_OK);
    // d1 and d3 through the batches, and d2 through the record written directly.
    EXPECT_EQ(k, 3);
    db_end_trans(q.h);
    // Link-count calls inside an area-1 read transaction would end the
    // process; an area-1 call after ending the area-2 one works.
    begin_lc();
    EXPECT_EQ(db_do_lc_delete(q.h, &d3), DB_OK);
    // The second deletion finds no total any more, so deleting is not silently repeatable.
    EXPECT_EQ(db_do_lc_delete(q.h, &d3), DB_NOT_FOUND);
    commit();
    EXPECT_EQ(q.check(), "");
}

TEST_P(DoCalls, ABatchRefusedForOneEntryAppliesNone) {
    const tbs_oid_t d = calls_test::fresh_oid(), nil_oid{};
    const tbs_uuid_t v = calls_test::fresh_oid();
    begin_lc();
    // A starting count of 1 in both places, so that a first entry applied by mistake would show as
    // 2.
    ASSERT_EQ(db_do_lc_update(q.h, &d, &v, 1), DB_OK);
    commit();
    // A change other than +1 and -1, and a +1 that would make a record for
    // the null oid: refused before the entries ahead of them are applied.
    const struct {
        const char* what;
        tbs_oid_t second;
        int change;
    } cases[] = {{"change 2", d, 2}, {"change 0", d, 0}, {"null oid", nil_oid, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        begin_lc();
        const tbs_oid_t oids[2] = {d, c.second};
        // The first change is valid in every case and only the second is refused, so the unchanged
        // counts prove that the whole batch is checked up front.
        const int changes[2] = {1, c.change};
        db_test::output_capture cap;
        EXPECT_EQ(db_do_lc_update_batch(q.h, oids, &v, changes, 2), DB_FAILED);
        EXPECT_NE(cap.finish().find("Invalid RPC"), std::string::npos);
        // A commit and not an abort: anything the refused batch had written would be kept and seen
        // by the checks below.
        commit();
        EXPECT_EQ(total(d), 1);
        EXPECT_EQ(in_view(d, v), 1);
    }
    EXPECT_EQ(q.check(), "");
}

TEST_P(DoCalls, DerivedObjectsTheirNamesStorageAndReuse) {
    begin();
    const tbs_dbid_t dir = mk_elem();
    tbs_dbid_t pool = 0;
    ASSERT_EQ(db_container_create(q.h, "pools/do/once", &pool), DB_OK);
    const tbs_dbid_t match = make(QIB_MTYPE_DERIVED_OBJ), other = make(QIB_MTYPE_DERIVED_OBJ),
                     none = make(QIB_MTYPE_DERIVED_OBJ);
    // Reuse pairs: the caller asks (7, 9).
    const tbs_dbid_t cr_match = cr_for({oid_of(match)}, 5, 6, {{7, 8}, {7, 9}});
    // Has key 7 but only with value 8, so it contradicts the request and is left out. match also
    // holds (7, 8), but its (7, 9) is enough.
    const tbs_dbid_t cr_other = cr_for({oid_of(other)}, 5, 6, {{7, 8}});
    // Says nothing about key 7, so it cannot contradict the request and stays a candidate.
    const tbs_dbid_t cr_none = cr_for({oid_of(none)}, 5, 6, {{3, 1}});
    const tbs_dbid_t dirs[1] = {dir};
    const char* names[1] = {"out.o"};
    ASSERT_EQ(db_do_set_info(q.h, match, dirs, names, 1, 1, pool, 0, cr_match), DB_OK);
    ASSERT_EQ(db_do_set_info(q.h, other, dirs, names, 1, 1, pool, 0, cr_other), DB_OK);
    // Storage kind 0 with storage 0: this object lies in no container, which the container listing
    // below shows as an empty pathname.
    ASSERT_EQ(db_do_set_info(q.h, none, dirs, names, 1, 0, 0, 0, cr_none), DB_OK);
    // Caller input the record layer cannot take.
    EXPECT_EQ(db_do_set_info(q.h, match, dirs, names, 0, 1, pool, 0, cr_match), DB_FAILED);
    // cr_other was made for the object id of other, so it cannot be given to match.
    EXPECT_EQ(db_do_set_info(q.h, match, dirs, names, 1, 1, pool, 0, cr_other), DB_FAILED);
    EXPECT_EQ(db_do_set_info(q.h, match, dirs, names, 1, 0, 0, 0x30, cr_match), DB_FAILED);
    commit();

    V cands;
    std::uint32_t token = 0;
    const tbs_cr_dep_hash_t want[1] = {{7, 9}};
    // Each call gives one candidate and moves the token on; a token of 0 means the end and that d
    // holds nothing to keep. The guard bounds the loop if the token never came back to 0.
    for (int guard = 0; guard < 10; ++guard) {
        tbs_dbid_t d = 0;
        ASSERT_EQ(db_next_shopping_dos(q.h, dir, "out.o", 5, 0, &token, want, 1, &d), DB_OK);
        if (token == 0) break;
        cands.push_back(d);
    }
    std::sort(cands.begin(), cands.end());
    EXPECT_EQ(cands, (V{match, none}));
    tbs_dbid_t d = 0;
    EXPECT_EQ(db_next_shopping_dos(q.h, dir, "never.o", 5, 0, &token, want, 1, &d), DB_OK);
    // No candidate is DB_OK with a token of 0, not DB_NOT_FOUND, so callers must test the token.
    EXPECT_EQ(token, 0u);
    // This call takes its token before the directory, so the lambda reorders the arguments for
    // scan(). It looks at no reuse pairs, so other is listed too.
    V named = scan(2, [&](std::uint32_t* t, int n, tbs_dbid_t* o, int* c) {
        return db_do_next_named_dos(q.h, t, dir, "out.o", n, o, c);
    });
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, (V{match, other, none}));
    EXPECT_EQ(
        scan(2, [&](std::uint32_t* t, int n, tbs_dbid_t* o,
                    int* c) { return db_do_next_named_dos(q.h, t, dir, "never.o", n, o, c); }),
        V{});

    // The call allocates both arrays. They go back together through db_do_free_info, with the
    // count they came with.
    tbs_dbid_t* got_dirs = nullptr;
    char** got_names = nullptr;
    int count = 0, kind = -1;
    tbs_dbid_t storage = 0, view = 9, cr = 0;
    ASSERT_EQ(
        db_do_get_info(q.h, match, &got_dirs, &got_names, &count, &kind, &storage, &view, &cr),
        DB_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(got_dirs[0], dir);
    EXPECT_STREQ(got_names[0], "out.o");
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(storage, pool);
    EXPECT_EQ(view, 0u);
    EXPECT_EQ(cr, cr_match);
    EXPECT_EQ(db_do_free_info(q.h, got_dirs, got_names, count), DB_OK);
    EXPECT_EQ(
        db_do_get_info(q.h, match, &got_dirs, nullptr, &count, nullptr, nullptr, nullptr, nullptr),
        DB_FAILED);  // the name outputs go together

    // Containers: a buffer that holds the first pathname only.
    const tbs_oid_t oids[3] = {oid_of(match), oid_of(none), calls_test::fresh_oid()};
    db_do_container_t entries[3];
    char buf[32];
    int used = 0, done = 0;
    // "pools/do/once" takes 13 characters and a terminator, so 14 bytes are full after the first
    // entry. Even the empty pathname of the second needs one more byte, so done stops at 1.
    ASSERT_EQ(db_do_containers(q.h, oids, 3, entries, 14, buf, &used, &done), DB_OK);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(used, 14);
    EXPECT_STREQ(buf, "pools/do/once");
    EXPECT_EQ(entries[0].dobj, match);
    EXPECT_EQ(entries[0].storage_kind, 1);
    ASSERT_EQ(db_do_containers(q.h, oids, 3, entries, sizeof buf, buf, &used, &done), DB_OK);
    EXPECT_EQ(done, 3);
    // 14 bytes for the first pathname and one terminator for each of the two empty ones.
    EXPECT_EQ(used, 16);
    EXPECT_EQ(entries[1].dobj, none);
    EXPECT_EQ(entries[1].storage_kind, 0);
    // An unknown object id still counts as done; the 0 in dobj is what marks it.
    EXPECT_EQ(entries[2].dobj, 0u);
    db_end_trans(q.h);

    // A move into a view's storage and the scan of that view.
    const tbs_dbid_t view_dbid = 0x30;
    begin();
    // Takes other out of the pool: storage kind 0 with the view's id as storage. none has kind 0
    // too, but its storage is 0, so the scan of this view must not list it.
    ASSERT_EQ(db_do_move(q.h, other, 0, view_dbid, 0), DB_OK);
    commit();
    EXPECT_EQ(scan(5, [&](std::uint32_t* t, int n, tbs_dbid_t* o,
                          int* c) { return db_view_next_dos(q.h, view_dbid, t, n, o, c); }),
              V{other});
    db_end_trans(q.h);
    EXPECT_EQ(q.check(), "");
}

// A directory in which a derived object is still cataloged is not empty:
// its deletion answers 15 and deletes nothing; once the derived object is
// gone the directory goes.
TEST_P(DoCalls, ADirectoryWithADerivedObjectInItIsNotDeleted) {
    begin();
    const tbs_dbid_t dir = make(QIB_MTYPE_DIR_ELEM, "src");
    const tbs_dbid_t d = make(QIB_MTYPE_DERIVED_OBJ);
    const tbs_dbid_t cr = cr_for({oid_of(d)});
    const tbs_dbid_t dirs[1] = {dir};
    const char* names[1] = {"built.o"};
    // The name in dir is what ties the object to the directory and makes the directory count as
    // not empty.
    ASSERT_EQ(db_do_set_info(q.h, d, dirs, names, 1, 0, 0, 0, cr), DB_OK);
    commit();
    begin();
    db_test::output_capture cap;
    EXPECT_EQ(db_obj_delete(q.h, dir), DB_REFERENCED);
    EXPECT_EQ(cap.finish(), "") << "a refusal, not an internal error";
    // Starts as 0 so that the type must really be read. The directory and then the name in it are
    // checked in the same transaction, before anything else could restore them.
    qib_mtype_t m = 0;
    EXPECT_EQ(db_obj_get_mtype(q.h, dir, &m), DB_OK);
    EXPECT_EQ(m, QIB_MTYPE_DIR_ELEM);
    EXPECT_EQ(scan(2, [&](std::uint32_t* t, int n, tbs_dbid_t* o, int* c) {
                  return db_do_next_named_dos(q.h, t, dir, "built.o", n, o, c);
              }),
              V{d});
    // The order matters: the object and its name go first, and then the same deletion of dir
    // succeeds within one transaction.
    ASSERT_EQ(db_obj_delete(q.h, d), DB_OK);
    EXPECT_EQ(db_obj_delete(q.h, dir), DB_OK);
    commit();
    EXPECT_EQ(q.check(), "");
}

TEST_P(DoCalls, AMissingNewStorageAnswersEightWithTheObjectUnchanged) {
    begin();
    const tbs_dbid_t dir = mk_elem();
    tbs_dbid_t pool = 0;
    ASSERT_EQ(db_container_create(q.h, "pools/do/kept", &pool), DB_OK);
    const tbs_dbid_t d = make(QIB_MTYPE_DERIVED_OBJ);
    const tbs_dbid_t cr = cr_for({oid_of(d)});
    const tbs_dbid_t dirs[1] = {dir};
    const char* names[1] = {"kept.o"};
    // A different name from the stored one, so that a name written before the storage was found
    // missing would show up in the final read.
    const char* other_names[1] = {"renamed.o"};
    ASSERT_EQ(db_do_set_info(q.h, d, dirs, names, 1, 1, pool, 0, cr), DB_OK);
    commit();
    const tbs_dbid_t missing = 0x1ff00000;
    begin();
    EXPECT_EQ(db_do_move(q.h, d, 1, missing, 0), DB_NO_SUCH_DBID);
    // Everything but the storage id is acceptable here, so the answer comes from that id alone.
    EXPECT_EQ(db_do_set_info(q.h, d, dirs, other_names, 1, 1, missing, 0, cr), DB_NO_SUCH_DBID);
    commit();  // what a caller that goes on after the 8 keeps
    tbs_dbid_t* got_dirs = nullptr;
    char** got_names = nullptr;
    int count = 0, kind = -1;
    tbs_dbid_t storage = 0;
    // The view and record outputs may be left null one by one, unlike the two name outputs, which
    // must be given together.
    ASSERT_EQ(
        db_do_get_info(q.h, d, &got_dirs, &got_names, &count, &kind, &storage, nullptr, nullptr),
        DB_OK);
    EXPECT_EQ(storage, pool);
    EXPECT_EQ(kind, 1);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(got_names[0], "kept.o");
    EXPECT_EQ(db_do_free_info(q.h, got_dirs, got_names, count), DB_OK);
    db_end_trans(q.h);
    EXPECT_EQ(q.check(), "");
}

TEST_P(DoCalls, ARecordRefusedForASubRecordIsNotMade) {
    // r1 is the sub-record of r2; deleting r2, stranded itself, strands r1
    // by a dropped reference.
    begin();
    // A record can be made for an object id that no derived object carries, which keeps the setup
    // short.
    const tbs_dbid_t r1 = cr_for({calls_test::fresh_oid()});
    const tbs_oid_t o2 = calls_test::fresh_oid();
    static char bytes[] = "sub";
    const tbs_cr_compressed_t data{1, sizeof bytes, bytes};
    tbs_dbid_t r2 = 0;
    ASSERT_EQ(db_cr_create(q.h, 0, &data, &o2, 1, &r1, 1, 1, 2, nullptr, 0, &r2), DB_OK);
    int deleted = 0, left = 0;
    // Age 0 spares nothing, and the limit of 1 stops after r2, so that r1 is stranded but still
    // exists.
    ASSERT_EQ(db_cr_delete_strands(q.h, 0, 0, 1, &deleted, &left), DB_OK);
    // Fatal, since the "stranded" case below means nothing unless r2 is really gone.
    ASSERT_EQ(deleted, 1);
    commit();
    const struct {
        const char* what;
        tbs_dbid_t sub;
        int result;
    } cases[] = {{"missing", 0x1ff00000, DB_NO_SUCH_DBID}, {"stranded", r1, DB_FAILED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object id for each case, so the lookup afterwards can only find a record made by
        // this very call.
        const tbs_oid_t o = calls_test::fresh_oid();
        const tbs_dbid_t subs[1] = {c.sub};
        begin();
        tbs_dbid_t made = 5;
        db_test::output_capture cap;
        EXPECT_EQ(db_cr_create(q.h, 0, &data, &o, 1, subs, 1, 1, 2, nullptr, 0, &made), c.result);
        // The text is not examined; the capture only keeps the expected messages out of the test's
        // output.
        cap.finish();
        commit();  // what a caller that goes on after the failure keeps
        tbs_dbid_t found = 5;
        EXPECT_EQ(db_cr_lookup_by_do(q.h, &o, &found), DB_NOT_FOUND);
        db_end_trans(q.h);
    }
    // Only the stranded r1 is left in the stranded set: no new record joined it.
    begin();
    // A limit of 0 deletes nothing and just counts what is stranded.
    ASSERT_EQ(db_cr_delete_strands(q.h, 0, 0, 0, &deleted, &left), DB_OK);
    EXPECT_EQ(left, 1);
    commit();
    EXPECT_EQ(q.check(), "");
}

TEST_P(DoCalls, AnUnreferencedRecordIsSparedUntilItIsOldEnough) {
    // One record made two hours ago (as the record layer is given its time),
    // one made now.
    const auto now = static_cast<std::int32_t>(std::time(nullptr));
    const tbs_oid_t old_oid = calls_test::fresh_oid(), new_oid = calls_test::fresh_oid();
    begin();
    ASSERT_EQ(q.call(db::call_kind::update,
                     [&](auto s) {
                         tbs_dbid_t made = 0;
                         // Called beneath the public layer because db_cr_create takes no time
                         // argument. The record carries a view and no data, and its time lies 7200
                         // seconds back.
                         db__cr_create_cr<decltype(s)>(q.h, 0x31, now - 7200, nullptr, 1, &old_oid,
                                                       0, nullptr, 0, 0, 0, nullptr, &made);
                     }),
              DB_OK);
    const tbs_dbid_t fresh = cr_for({new_oid});
    int deleted = -1, left = -1;
    // The minimum age is 3600 seconds: the record 7200 seconds old goes, while the one made just
    // now stays and is counted in left. The limit of 10 plays no part.
    ASSERT_EQ(db_cr_delete_strands(q.h, 0, 3600, 10, &deleted, &left), DB_OK);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(left, 1);
    commit();
    tbs_dbid_t found = 0;
    EXPECT_EQ(db_cr_lookup_by_do(q.h, &old_oid, &found), DB_NOT_FOUND);
    EXPECT_EQ(db_cr_lookup_by_do(q.h, &new_oid, &found), DB_OK);
    EXPECT_EQ(found, fresh);
    db_end_trans(q.h);
    EXPECT_EQ(q.check(), "");
}

TEST_P(DoCalls, ConfigurationRecordsTakenOidsStrandsAndRemovalByView) {
    begin();
    const tbs_oid_t a = calls_test::fresh_oid(), b = calls_test::fresh_oid(),
                    c = calls_test::fresh_oid();
    const tbs_dbid_t r1 = cr_for({a});
    int result = 0;
    // The free id c stands before the taken id a, so that a call which wrote as it went would
    // already have recorded c when it met a.
    const tbs_oid_t taken[2] = {c, a};
    const tbs_dbid_t r2 = cr_for({taken[0], taken[1]}, 0, 0, {}, &result);
    EXPECT_EQ(result, DB_HAS_CONFIG_REC);
    EXPECT_EQ(r2, 0u);
    tbs_dbid_t found = 5;
    EXPECT_EQ(db_cr_lookup_by_do(q.h, &c, &found), DB_NOT_FOUND);  // nothing written
    EXPECT_EQ(found, 0u);
    // c can still be used, which confirms that the refused call did not claim it.
    const tbs_dbid_t r3 = cr_for({c}, 11, 12, {{1, 2}, {3, 4}});
    const tbs_oid_t* three[3] = {&a, &b, &c};
    tbs_dbid_t crs[3] = {9, 9, 9};
    int count = 0;
    ASSERT_EQ(db_cr_lookup_by_dos(q.h, 3, three, crs, &count), DB_OK);
    // The count covers every id asked for, also b, which has no record and gets 0 in its place.
    EXPECT_EQ(count, 3);
    EXPECT_EQ(crs[0], r1);
    EXPECT_EQ(crs[1], 0u);
    EXPECT_EQ(crs[2], r3);
    // b joins an existing record; from then on it is taken, just as if it had been listed when r1
    // was made.
    ASSERT_EQ(db_cr_add_do(q.h, r1, &b), DB_OK);
    EXPECT_EQ(db_cr_add_do(q.h, r3, &b), DB_FAILED);  // b has a record
    static char bytes[] = "x";
    const tbs_cr_compressed_t data{2, 1, bytes};
    EXPECT_EQ(db_cr_create(q.h, 0x30, &data, &a, 1, nullptr, 0, 0, 0, nullptr, 0, &found),
              DB_FAILED);  // a view and data
    commit();

    tbs_dbid_t view = 1;
    tbs_cr_compressed_t* got = nullptr;
    tbs_oid_t* oids = nullptr;
    tbs_dbid_t* subs = nullptr;
    tbs_cr_dep_hash_t* pairs = nullptr;
    int noids = 0, nsubs = 0, npairs = 0;
    std::uint32_t w1 = 0, w2 = 0;
    ASSERT_EQ(
        db_cr_get(q.h, r3, &view, &got, &oids, &noids, &subs, &nsubs, &w1, &w2, &pairs, &npairs),
        DB_OK);
    EXPECT_EQ(view, 0u);
    ASSERT_NE(got, nullptr);
    // Compared by explicit length, because the data includes its terminator, which a plain string
    // comparison would drop.
    EXPECT_EQ(std::string(got->bytes, got->size), std::string("build record", 13));
    EXPECT_EQ(noids, 1);
    EXPECT_EQ(nsubs, 0);
    EXPECT_EQ(npairs, 2);
    // The pairs come back in the order given, so the second one still begins with 3.
    EXPECT_EQ(pairs[1].hash1, 3u);
    EXPECT_EQ(w1, 11u);
    EXPECT_EQ(w2, 12u);
    // Everything db_cr_get allocated goes back in one call, each array with its own count.
    EXPECT_EQ(db_cr_free(q.h, got, oids, noids, subs, nsubs, pairs, npairs), DB_OK);
    db_end_trans(q.h);

    // Unreferenced records are spared by an age test within the hour, and
    // go without one; a largest number of 0 deletes nothing.
    begin();
    int deleted = -1, left = -1;
    ASSERT_EQ(db_cr_delete_strands(q.h, 0, 0, 0, &deleted, &left), DB_OK);
    EXPECT_EQ(deleted, 0);
    // r1 and r3: neither has a derived object or a parent record, so both are stranded.
    EXPECT_EQ(left, 2);
    ASSERT_EQ(db_cr_delete_strands(q.h, 0, 3600, 10, &deleted, &left), DB_OK);
    EXPECT_EQ(deleted, 0);
    // Without an age test both could go, but the limit of 1 leaves one behind.
    ASSERT_EQ(db_cr_delete_strands(q.h, 0, 0, 1, &deleted, &left), DB_OK);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(left, 1);
    commit();

    // Seventy records of one view go 32, 32 and 6 at a time.
    begin();
    const tbs_dbid_t v = 0x31;
    for (int i = 0; i < 70; ++i) {
        // A new object id each time, since an id that already has a record would be refused.
        const tbs_oid_t o = calls_test::fresh_oid();
        tbs_dbid_t r = 0;
        ASSERT_EQ(db_cr_create(q.h, v, nullptr, &o, 1, nullptr, 0, 0, 0, nullptr, 0, &r), DB_OK);
    }
    commit();
    std::vector<int> rounds;
    std::uint32_t token = 0;
    do {
        // Each round has a transaction of its own and the token carries the position across the
        // commits, so a large view need not be removed in one transaction.
        begin();
        int n = -1;
        ASSERT_EQ(db_cr_remove_by_view(q.h, v, &token, &n), DB_OK);
        rounds.push_back(n);
        commit();
    } while (token != 0 && rounds.size() < 10);
    EXPECT_EQ(rounds, (std::vector<int>{32, 32, 6}));
    // View 0 is refused: it would take every record that holds data.
    begin();
    const tbs_oid_t z = calls_test::fresh_oid();
    // A record with data has view 0, so this is one that a removal for view 0 would match.
    const tbs_dbid_t with_data = cr_for({z});
    int n = -1;
    {
        db_test::output_capture cap;
        EXPECT_EQ(db_cr_remove_by_view(q.h, 0, &token, &n), DB_FAILED);
        EXPECT_NE(cap.finish().find("Invalid RPC"), std::string::npos);
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(token, 0u);
    // Committed after the refusal, so that a removal made before it would be permanent and the
    // lookup below would miss the record.
    commit();
    found = 0;
    EXPECT_EQ(db_cr_lookup_by_do(q.h, &z, &found), DB_OK);
    EXPECT_EQ(found, with_data);
    db_end_trans(q.h);
    EXPECT_EQ(q.check(), "");
}

}  // namespace
