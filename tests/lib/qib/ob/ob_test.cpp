// The repository-wide queries on qibs of both schemas at feature levels 6,
// 7 and 8: the batch protocol and the closing of cursors, the scans, the
// change history, the facts of a qib, its lock state, the database size and
// the storage-directory operations through a storage server written from
// what the queries rely on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/db_admin.h"
#include "db/db_dump.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "db/db_qib.h"
#include "ob_fixture.h"
#include "qib/caller.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/qibsvr.h"
#include "tbs/status.h"

// ---- The storage server of these tests ---------------------------------------------------

#include "fixture/qibsvr_fakes.h"

using qibsvr_fakes::fake_server;
using qibsvr_fakes::server;

namespace {

using namespace ob_test;

// Each case runs at four pairs of schema and feature level, listed in the instantiation near the
// end, so expectations that differ branch on fl() and s80(). Cases that need objects make them
// before open_handle(), and most end by checking that open_cursors is back at 0.
class Ob : public QibTest {
protected:
    // The storage server object is shared by the cases, so it is replaced by a new one here.
    // Otherwise a create_result or a recorded directory of one case would show up in the next.
    void SetUp() override {
        QibTest::SetUp();
        server = fake_server{};
    }
    // n objects of the meta-type.
    std::vector<tbs_dbid_t> objects(qib_mtype_t mtype, int n) {
        // The dbids are returned in creation order. Tests compare a scan with this vector element
        // by element, so they also require the scan to deliver objects in that order.
        std::vector<tbs_dbid_t> out;
        for (int i = 0; i < n; ++i) out.push_back(make(mtype));
        return out;
    }
    // Every dbid of a scan in batches of max, with the calls it took.
    std::vector<tbs_dbid_t> scan_all(qib_mtype_t mtype, int max, int* calls_made) {
        // Entries are added only while the cursor is non-null. The call that ends a scan after a
        // batch writes no count, so n would still be -1 there and the range to insert would be
        // invalid.
        std::vector<tbs_dbid_t> all;
        qib_cursor_h_t cursor = nullptr;
        std::vector<tbs_dbid_t> batch(static_cast<std::size_t>(max));
        *calls_made = 0;
        // The limit of 1000 calls stops the loop if the cursor variable is never set to null; a
        // test then fails on its counts instead of hanging.
        do {
            int n = -1;
            EXPECT_EQ(ob_next_objs(h, mtype, &cursor, max, batch.data(), &n), 0);
            ++*calls_made;
            if (cursor != nullptr) all.insert(all.end(), batch.begin(), batch.begin() + n);
        } while (cursor != nullptr && *calls_made < 1000);
        return all;
    }
};

// ---- The batch protocol ---------------------------------------------------------------------

TEST_P(Ob, OneFullBatchTakesTwoCallsAndAnEmptyScanOne) {
    // With four objects a batch of four needs one call for the entries and one that ends the scan.
    // A batch of one needs 4 + 1 = 5 calls, and a batch of three gets 3, then 1, then the end,
    // which makes 3 calls.
    const std::vector<tbs_dbid_t> files = objects(5, 4);
    open_handle();
    int made = 0;
    EXPECT_EQ(scan_all(5, 4, &made), files);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(h->open_cursors, 0);
    // The second call writes nothing: the count of the first stays.
    qib_cursor_h_t cursor = nullptr;
    // Eight slots are more than the four objects need, so the first call already exhausts the scan
    // and marks the record done. The variable stays non-null all the same, because that is how the
    // caller knows the batch holds entries.
    tbs_dbid_t batch[8];
    int n = -1;
    ASSERT_EQ(ob_next_objs(h, 5, &cursor, 8, batch, &n), 0);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(cursor->done, 1u);
    ASSERT_EQ(ob_next_objs(h, 5, &cursor, 8, batch, &n), 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(n, 4);
    // Batches of one and of three.
    EXPECT_EQ(scan_all(5, 1, &made), files);
    EXPECT_EQ(made, 5);
    EXPECT_EQ(scan_all(5, 3, &made), files);
    EXPECT_EQ(made, 3);
    // An empty scan: one call, no entries, a null variable.
    n = -1;
    // Here n goes from -1 to 0: an empty first call does write the count, unlike the call that
    // ends a scan after a batch.
    ASSERT_EQ(ob_next_objs(h, 13, &cursor, 8, batch, &n), 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
    // The handle's database closes once no cursor is open.
    EXPECT_EQ(map_db_close(h), 0);
}

TEST_P(Ob, ClosingACursorInEachStateLeavesNothingOpen) {
    // Six objects read two at a time leave four unread after the first call, which is what keeps
    // the database cursor open for the middle-of-scan part.
    objects(5, 6);
    open_handle();
    // Both forms of nothing to close are accepted: no variable at all, and a variable that holds
    // null. Callers can therefore close unconditionally on their way out.
    EXPECT_EQ(ob_cursor_close(h, nullptr), 0);
    qib_cursor_h_t cursor = nullptr;
    EXPECT_EQ(ob_cursor_close(h, &cursor), 0);
    // In the middle of a scan: the database cursor is closed too.
    tbs_dbid_t batch[2];
    int n = 0;
    ASSERT_EQ(ob_next_objs(h, 5, &cursor, 2, batch, &n), 0);
    ASSERT_NE(cursor, nullptr);
    EXPECT_NE(cursor->db_cursor, 0u);
    EXPECT_EQ(h->open_cursors, 1);
    capture();
    // The open cursor count of 1 is what blocks the close, so a scan has to be finished or closed
    // before the handle's database can be.
    EXPECT_EQ(map_db_close(h), TBS_ST_ERROR);  // refused under an open scan
    captured();
    EXPECT_EQ(ob_cursor_close(h, &cursor), 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(h->open_cursors, 0);
    // A record that never reached the database, and one marked done.
    cursor = new qib_cursor_rec{0, 0};
    // The record was made by hand, so no scan call has counted it. It is counted here, and the
    // close brings the count from 1 back to 0; the close also takes over the record, and the scan
    // below starts from the emptied variable.
    ASSERT_EQ(map_new_open_cursor(h), 0);
    EXPECT_EQ(ob_cursor_close(h, &cursor), 0);
    EXPECT_EQ(h->open_cursors, 0);
    tbs_dbid_t all[10];
    // Ten slots take all six objects in one call, so the record is done at once. It still counts
    // as an open cursor until it is closed or the next call ends the scan.
    ASSERT_EQ(ob_next_objs(h, 5, &cursor, 10, all, &n), 0);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->done, 1u);
    EXPECT_EQ(ob_cursor_close(h, &cursor), 0);
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
    EXPECT_EQ(map_db_close(h), 0);
}

// A failing close still gives up the record: the variable becomes null and the count drops to 0.
// The caller gets the error once and has nothing left to release, so a broken database cursor
// cannot keep the handle from closing.
TEST_P(Ob, ACloseTheDatabaseRefusesIsReportedAndTheProcessGoesOn) {
    objects(5, 3);
    open_handle();
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t batch[1];
    int n = 0;
    ASSERT_EQ(ob_next_objs(h, 5, &cursor, 1, batch, &n), 0);
    ASSERT_NE(cursor, nullptr);
    // A token the database does not know.
    cursor->db_cursor = 0x7fff0001u;
    capture();
    const tbs_status_t st = ob_cursor_close(h, &cursor);
    captured();
    EXPECT_EQ(st, TBS_ST_ERROR);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
}

// A failed scan call differs from a failed close. It sets the count to 0, so no stale entries are
// used, but it leaves the record and its place in open_cursors to the caller, who still owes an
// ob_cursor_close.
TEST_P(Ob, AFailedScanKeepsItsRecordUntilClosed) {
    objects(5, 3);
    open_handle();
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t batch[1];
    int n = 0;
    ASSERT_EQ(ob_next_objs(h, 5, &cursor, 1, batch, &n), 0);
    ASSERT_NE(cursor, nullptr);
    // The real token is kept aside because the final close has to reach the database cursor that
    // the first call opened. With the false token still in place that close would report an error.
    const std::uint32_t good = cursor->db_cursor;
    cursor->db_cursor = 0x7fff0002u;
    capture();
    n = 9;
    EXPECT_NE(ob_next_objs(h, 5, &cursor, 1, batch, &n), 0);
    captured();
    EXPECT_EQ(n, 0);
    ASSERT_NE(cursor, nullptr);  // kept for the close
    EXPECT_EQ(h->open_cursors, 1);
    EXPECT_EQ(h->level, 0);
    cursor->db_cursor = good;
    EXPECT_EQ(ob_cursor_close(h, &cursor), 0);
    EXPECT_EQ(h->open_cursors, 0);
}

TEST_P(Ob, MetaTypesBeyondTheFeatureLevelAreRefused) {
    open_handle();
    // The bound is both the number of meta-types and the first one refused, so the highest usable
    // meta-type is bound - 1. At feature level 7, for example, 43 is refused and 42 can be
    // scanned.
    const qib_mtype_t bound = fl() <= 6 ? 35 : fl() == 7 ? 43 : 45;
    std::int32_t count = 0;
    ASSERT_EQ(ob_get_num_mtypes(h, &count), 0);
    EXPECT_EQ(count, bound);
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t batch[4];
    int n = 7;
    capture();
    // The refusal comes before any record is made, so the cursor variable stays null and there is
    // nothing to close. The count goes from 7 to 0.
    EXPECT_EQ(ob_next_objs(h, bound, &cursor, 4, batch, &n), TBS_ST_ERROR);
    const std::string out = captured();
    EXPECT_NE(out.find("objects are not available at QIB feature level " + std::to_string(fl()) +
                       "."),
              std::string::npos)
        << out;
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(ob_next_objs_visible(h, bound, &cursor, 4, batch, &n), TBS_ST_ERROR);
    // The last meta-type below the bound scans.
    EXPECT_EQ(ob_next_objs(h, bound - 1, &cursor, 4, batch, &n), 0);
    EXPECT_EQ(cursor, nullptr);
}

// Filtering by ACL is expected only with the newer schema at feature level 8. At the other levels
// the visible scan must give an unrelated caller the same list as an unfiltered one, which the
// early branch checks before it returns.
TEST_P(Ob, VisibleObjectsAreThoseTheCallerMaySee) {
    if (!s80() || fl() < 8) {
        const std::vector<tbs_dbid_t> files = objects(5, 2);
        open_handle();
        // No ACLs: every caller sees every object.
        qib_caller_t stranger = map_test::caller_of(4343, 4343);
        qib_caller_scope scope(&stranger);
        qib_cursor_h_t cursor = nullptr;
        tbs_dbid_t batch[4];
        int n = 0;
        ASSERT_EQ(ob_next_objs_visible(h, 5, &cursor, 4, batch, &n), 0);
        EXPECT_EQ(std::vector<tbs_dbid_t>(batch, batch + n), files);
        ASSERT_EQ(ob_cursor_close(h, &cursor), 0);
        return;
    }
    // The database filters policies and role maps by their ACLs.
    const map_test::secured sec = map_test::secure_qib(
        *q, qib_oid, {{43, {{4242, 0x2000}}}, {44, {{4242, 0x2000}}}, {1, {{4242, 0x6000}}}});
    repository = sec.repository;
    const tbs_dbid_t file = sec.policy;
    // Enforcement is switched on in the database before the handle is opened.
    ASSERT_EQ(q->update([&](auto) { return db_qib_set_acl_enforcement(q->h, 2); }), DB_OK);
    open_handle();
    map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    // The caller scope lives until the lambda returns, so all batches of one scan are asked for as
    // the same uid. A fresh cursor for each call keeps one caller's scan apart from the next.
    const auto visible = [&](int uid) {
        qib_caller_t c = map_test::caller_of(uid, uid);
        qib_caller_scope scope(&c);
        std::vector<tbs_dbid_t> all;
        qib_cursor_h_t cursor = nullptr;
        tbs_dbid_t batch[4];
        do {
            int n = 0;
            EXPECT_EQ(ob_next_objs_visible(h, 43, &cursor, 4, batch, &n), 0);
            if (cursor != nullptr) all.insert(all.end(), batch, batch + n);
        } while (cursor != nullptr);
        return all;
    };
    // Uid 4242 is named in the entries handed to secure_qib and gets the single policy. Uid 4343
    // is named in none of them and gets an empty list with status 0, not an error.
    EXPECT_EQ(visible(4242), std::vector<tbs_dbid_t>{file});
    EXPECT_EQ(visible(4343), std::vector<tbs_dbid_t>{});
    // The same through security-identifier credentials.
    ASSERT_EQ(map_obj_set_wcred_support(h, 0), 0);
    EXPECT_EQ(visible(4242), std::vector<tbs_dbid_t>{file});
    EXPECT_EQ(visible(4343), std::vector<tbs_dbid_t>{});
    EXPECT_EQ(h->open_cursors, 0);
}

// ---- Other scans and the change history ------------------------------------------------

TEST_P(Ob, LockedObjectsViewsAndCheckoutsOfAViewTheQibDoesNotKnow) {
    const std::vector<tbs_dbid_t> files = objects(5, 3);
    tbs_dbid_t view = 0;
    // The lock and the view are made in one update. A non-zero result from the lambda is not
    // DB_OK, so a failed setup step stops the test here and not in a later comparison.
    ASSERT_EQ(q->update([&](auto) {
                  qib_lock_info_t none{};
                  if (db_obj_set_lock(q->h, files[1], &none, 0) != 0) return 1;
                  const tbs_uuid_t vu = map_test::uuid_n(0x777);
                  int created = 0;
                  return db_view_create(q->h, &vu, "vhost", "/views/v1", &view, &created);
              }),
              DB_OK);
    open_handle();
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t batch[8];
    int n = 0;
    // Eight slots for one locked object: the first call delivers files[1] and leaves a record, the
    // second ends the scan and nulls the variable. The view scan below is ended by an explicit
    // close instead, so both ways out are used.
    ASSERT_EQ(ob_next_locked_objs(h, &cursor, 8, batch, &n), 0);
    EXPECT_EQ(std::vector<tbs_dbid_t>(batch, batch + n), std::vector<tbs_dbid_t>{files[1]});
    ASSERT_EQ(ob_next_locked_objs(h, &cursor, 8, batch, &n), 0);
    EXPECT_EQ(cursor, nullptr);
    ASSERT_EQ(ob_next_views(h, &cursor, 8, batch, &n), 0);
    EXPECT_EQ(std::vector<tbs_dbid_t>(batch, batch + n), std::vector<tbs_dbid_t>{view});
    ASSERT_EQ(ob_cursor_close(h, &cursor), 0);
    // A view uuid no view of the qib has: 0, no entries, a null variable.
    const tbs_uuid_t unknown = map_test::uuid_n(0x778);
    qib_ckout_info_t co[4];
    n = 5;
    // An unknown view is treated as a view with no checkouts, so callers cannot tell the two apart
    // from this call. ob_view_uuid_to_view does report the difference.
    ASSERT_EQ(ob_next_ckouts(h, &unknown, &cursor, 4, co, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cursor, nullptr);
    // Every view, none checked out: the same.
    ASSERT_EQ(ob_next_ckouts(h, nullptr, &cursor, 4, co, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cursor, nullptr);
    // View information and the uuid lookup.
    char host[16], path[4];
    tbs_uuid_t vu{};
    capture();
    // The path "/views/v1" needs 10 bytes with its terminator and gets 4, while the host fits. A
    // short buffer gives an error and not a cut-off path, and the call with 64 bytes then
    // succeeds.
    EXPECT_EQ(ob_view_get_info(h, view, sizeof host, host, sizeof path, path, &vu),
              TBS_ST_ENAMETOOLONG);
    captured();
    char big_path[64];
    ASSERT_EQ(ob_view_get_info(h, view, sizeof host, host, sizeof big_path, big_path, &vu), 0);
    EXPECT_STREQ(host, "vhost");
    EXPECT_STREQ(big_path, "/views/v1");
    tbs_dbid_t found = 99;
    // vu was filled by the successful ob_view_get_info, so this checks the round trip from view to
    // uuid and back.
    ASSERT_EQ(ob_view_uuid_to_view(h, &vu, &found), 0);
    EXPECT_EQ(found, view);
    found = 99;
    // The counters are saved just before the failing lookup, so the comparison measures that call
    // alone. Not finding a uuid is an ordinary answer: the transaction is not aborted.
    const int ends = calls.ends, aborts = calls.aborts;
    EXPECT_EQ(ob_view_uuid_to_view(h, &unknown, &found), TBS_ST_NOT_FOUND);
    EXPECT_EQ(found, 0u);  // written all the same
    EXPECT_EQ(calls.aborts, aborts);  // ended normally
    EXPECT_GE(calls.ends, ends);
    EXPECT_EQ(h->level, 0);
    EXPECT_EQ(h->open_cursors, 0);
}

TEST_P(Ob, HistoryEventsAndWhatChanged) {
    const tbs_dbid_t file = make(5, "f.c");
    // The lambda receives a tag that carries the schema, and if constexpr picks the matching event
    // record. The older record holds whole seconds only; the newer one gets 500 microseconds as
    // well, so that a dropped fraction can be noticed later.
    ASSERT_EQ(q->update([&](auto s) {
                  for (int i = 0; i < 3; ++i) {
                      tbs_dbid_t ev = 0;
                      int r = 0;
                      if constexpr (decltype(s)::schema == DB_SCHEMA_54) {
                          qib_event_legacy_info_t e{};
                          e.kind = 2;
                          e.time = 1000 + i;
                          e.user = const_cast<char*>("u");
                          e.group = const_cast<char*>("g");
                          r = db_event_legacy_create(q->h, file, file, &e, &ev);
                      } else {
                          qib_event_info_t e{};
                          e.kind = 2;
                          e.time = {1000 + i, 500};
                          e.user = const_cast<char*>("u");
                          e.group = const_cast<char*>("g");
                          r = db_event_create(q->h, file, file, &e, &ev);
                      }
                      if (r != 0) return r;
                  }
                  return 0;
              }),
              DB_OK);
    open_handle();
    qib_event_long_info_t ev[8];
    int n = 0;
    ASSERT_EQ(ob_what_changed(h, 0, 0, 8, ev, &n), 0);
    // Three is a lower bound, as the qib may hold events besides those made here.
    ASSERT_GE(n, 3);
    for (int i = 0; i < n; ++i) {
        // At feature level 6 the microseconds must read as 0 under either schema. With the newer
        // schema this is a real conversion, because the stored events carry 500.
        if (fl() <= 6) {
            EXPECT_EQ(ev[i].time.tv_usec, 0) << i;
        }
        EXPECT_GE(ev[i].time.tv_sec, 1000);
    }
    // Continued from the key of the last one received: nothing past it.
    int more = 0;
    // One is added so that the last event received is not asked for again. The result of 0 depends
    // on the eight slots above having taken all events; with more in the qib, this call would
    // return the rest.
    ASSERT_EQ(ob_what_changed(h, 0, ev[n - 1].order_key + 1, 8, ev, &more), 0);
    EXPECT_EQ(more, 0);
    qib_cursor_h_t cursor = nullptr;
    int total = 0, calls_made = 0;
    // The null cursor is tested before n and ev are used, because the ending call leaves both as
    // the previous batch left them. Adding n without that test would count the last batch twice.
    do {
        ASSERT_EQ(ob_next_long_events(h, &cursor, 2, ev, &n), 0);
        if (cursor != nullptr) {
            total += n;
            for (int i = 0; i < n; ++i) {
                if (fl() <= 6) {
                    EXPECT_EQ(ev[i].time.tv_usec, 0);
                }
            }
        }
    } while (cursor != nullptr && ++calls_made < 100);
    EXPECT_GE(total, 3);
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
}

// ---- Facts of the qib ----------------------------------------------------------------------

TEST_P(Ob, RecordedSettingsFromFeatureLevelSeven) {
    open_handle();
    // The start values -5 and 77 are markers. Below feature level 7 both calls succeed without
    // writing, so a caller has to set a default beforehand and cannot rely on status 0 to mean
    // that a value was stored.
    std::int32_t level = -5;
    ASSERT_EQ(ob_get_min_client_flevel(h, &level), 0);
    qib_evil_twin_info_t et{};
    et.flag = 77;
    const tbs_status_t et_st = ob_evil_twin_get_info(h, &et);
    if (fl() < 7) {
        EXPECT_EQ(level, -5);  // untouched
        EXPECT_EQ(et_st, 0);
        EXPECT_EQ(et.flag, 77);
    } else {
        EXPECT_NE(level, -5);
    }
    std::uint32_t gen = 0;
    ASSERT_EQ(ob_get_gen_num(h, &gen), 0);
    std::int32_t max_fl = 0;
    ASSERT_EQ(ob_get_max_feature_level(h, &max_fl), 0);
    // The highest level depends on the schema and not on the level in use: 9 is expected at levels
    // 6, 7 and 8 alike under the newer schema.
    EXPECT_EQ(max_fl, s80() ? 9 : 5);
    struct timeval now {};
    ASSERT_EQ(ob_get_time(h, &now), 0);
    // The time expected is a fixed value and not the wall clock, so the query has to go through
    // the time source that the test environment controls.
    EXPECT_EQ(now.tv_sec, 1234567);
    tbs_oid_t a{}, b{};
    ASSERT_EQ(ob_gen_oid(h, &a), 0);
    // A new identifier can be had without a handle. The two are compared with each other because
    // their values cannot be predicted.
    ASSERT_EQ(ob_gen_oid(nullptr, &b), 0);
    EXPECT_FALSE(tbs_uuid_eq(&a, &b));
    EXPECT_EQ(h->level, 0);
}

TEST_P(Ob, RepositoryObjectSwitches) {
    open_handle();
    // This switch is stored in the negative: the flag forbids, so its absence means 1. The
    // check-in switch is stored directly and starts at 0.
    EXPECT_EQ(ob_remote_privileged_allowed(h), 1);
    EXPECT_EQ(ob_atomic_checkin_enabled(h), 0);
    int flag = 5;
    ASSERT_EQ(ob_is_mod_master_enabled(h, &flag), 0);
    EXPECT_EQ(flag, 0);
    // The flags change while the handle is already open, and the next queries must show the new
    // values. An answer remembered from the calls above would fail here.
    change([&] {
        return db_obj_set_info(q->h, repository,
                               OB_FLAG_NO_REMOTE_PRIVILEGED | OB_FLAG_ATOMIC_CHECKIN | OB_FLAG_SRFM);
    });
    EXPECT_EQ(ob_remote_privileged_allowed(h), 0);
    EXPECT_EQ(ob_atomic_checkin_enabled(h), 1);
    EXPECT_EQ(ob_srfm_enabled(h), 1);
    const tbs_oid_t exporter = map_test::uuid_n(0x901);
    // The forbidding flag is still set on the repository object, so the 1 that follows can come
    // only from the replay state and not from a change in the database.
    ASSERT_EQ(map_set_replay(h, 1, &exporter), 0);
    EXPECT_EQ(ob_remote_privileged_allowed(h), 1);  // always while replaying
    EXPECT_EQ(h->level, 0);
}

TEST_P(Ob, LockStateAndItsWarningsInOrder) {
    open_handle();
    // The outputs start at 9, which is neither answer, so a 0 read afterwards was really written
    // by the call.
    int inconsistent = 9, locked = 9;
    ASSERT_EQ(ob_is_locked(h, 1, &inconsistent, &locked), 0);
    EXPECT_EQ(inconsistent, 0);
    EXPECT_EQ(locked, 0);
    int partial = 9;
    ASSERT_EQ(ob_is_partially_locked(h, &partial), 0);
    EXPECT_EQ(partial, 0);
    // Area 2 locked without a lock record: inconsistent, the warnings.
    ASSERT_EQ(map_db_close(h), 0);
    ASSERT_EQ(q->open(), DB_OK);
    // The transaction names the area that db_area_lock then locks, so the main area and the
    // repository object stay unlocked and the three disagree.
    ASSERT_EQ(db_start_trans(q->h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS), DB_OK);
    ASSERT_EQ(db_area_lock(q->h), DB_OK);
    ASSERT_EQ(db_end_trans(q->h), DB_OK);
    q->close();
    capture();
    // No open_handle() is needed after map_db_close(): the query opens the handle's database again
    // by itself, which is why the handle is closed once more before the next direct access.
    ASSERT_EQ(ob_is_locked(h, 1, &inconsistent, &locked), 0);
    const std::string out = captured();
    // If the first warning is missing, find gives npos and min turns it into the size of the text.
    // substr then yields an empty string and the comparison fails with a readable message, where
    // npos itself would make substr throw.
    EXPECT_EQ(out.substr(std::min(out.size(), out.find("noname: Warning: QIB"))),
              "noname: Warning: QIB is not locked consistently:\n"
              "noname: Warning: QIB object is unlocked.\n"
              "noname: Warning: Main database area is unlocked.\n"
              "noname: Warning: DO link count database area is locked.\n"
              "noname: Warning: If this state persists, unlock QIB (and reset lock if desired).\n");
    EXPECT_EQ(inconsistent, 1);
    EXPECT_EQ(locked, 0);
    // Locked for all, both areas locked: consistent, nothing printed.
    ASSERT_EQ(map_db_close(h), 0);
    ASSERT_EQ(q->open(), DB_OK);
    // The repository object is locked here and the main area just below, while the link count area
    // is still locked from the previous part. With all three in agreement the state is consistent
    // and counts as locked.
    ASSERT_EQ(q->update([&](auto) {
                  qib_lock_info_t none{};
                  return db_obj_set_lock(q->h, repository, &none, 0);
              }),
              DB_OK);
    ASSERT_EQ(db_start_trans(q->h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    ASSERT_EQ(db_area_lock(q->h), DB_OK);
    ASSERT_EQ(db_end_trans(q->h), DB_OK);
    q->close();
    capture();
    ASSERT_EQ(ob_is_locked(h, 1, &inconsistent, &locked), 0);
    EXPECT_EQ(captured().find("QIB"), std::string::npos);
    EXPECT_EQ(inconsistent, 0);
    EXPECT_EQ(locked, 1);
    // The partial query answers 1 for this full lock too, so its answer alone does not show that
    // something is left unlocked.
    ASSERT_EQ(ob_is_partially_locked(h, &partial), 0);
    EXPECT_EQ(partial, 1);
    EXPECT_EQ(h->level, 0);
}

TEST_P(Ob, DatabaseSize) {
    open_handle();
    double size = -1;
    ASSERT_EQ(ob_get_db_size(h, &size), 0);
    EXPECT_GT(size, 0);
    // A shadow area inside is left out.
    const std::string db = q->storage + "/db";
    const std::string shadow = db + "/shadow";
    ASSERT_EQ(::mkdir(shadow.c_str(), 0755), 0);
    {
        FILE* f = std::fopen((shadow + "/big").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The file is 256 KiB and the check below allows 64 KiB of growth. Small changes to the
        // database between the two calls therefore pass, while counting the shadow file would
        // exceed the limit.
        std::vector<char> block(256 * 1024, 'x');
        std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
    }
    double with_shadow = -1;
    ASSERT_EQ(ob_get_db_size(h, &with_shadow), 0);
    EXPECT_LT(with_shadow, size + 64 * 1024);
    // No "db" and no "db.reformat": 1001 and 0; "db.reformat" alone counts.
    ASSERT_EQ(map_db_close(h), 0);
    ASSERT_EQ(::rename(db.c_str(), (q->storage + "/db.moved").c_str()), 0);
    size = 5;
    // The failure also overwrites the 5 with 0, so a caller that ignores the status gets no stale
    // size.
    EXPECT_EQ(ob_get_db_size(h, &size), TBS_ST_ERROR);
    EXPECT_EQ(size, 0);
    ASSERT_EQ(::rename((q->storage + "/db.moved").c_str(), (q->storage + "/db.reformat").c_str()),
              0);
    // The whole directory, shadow file included, now stands under the reformat name. A total above
    // 256 KiB is what shows that the exclusion applies to "db" only.
    ASSERT_EQ(ob_get_db_size(h, &size), 0);
    EXPECT_GT(size, 256 * 1024);  // the shadow is not left out of a reformat
    // The directory gets its own name back so that the case ends with the database where it began.
    ASSERT_EQ(::rename((q->storage + "/db.reformat").c_str(), db.c_str()), 0);
}

// ---- Storage-directory operations ------------------------------------------------------------

TEST_P(Ob, StorageOperationsStayInsideTheStorageDirectory) {
    open_handle();
    const std::string stg = q->storage;
    // The first name is for messages only; the second is the absolute path. What reaches the
    // server is the path relative to the storage directory, here "s/p1".
    ASSERT_EQ(ob_stg_mkdir(h, "pool s/p1", (stg + "/s/p1").c_str(), 0), 0);
    EXPECT_EQ(server.made_dirs, std::vector<std::string>{"s/p1 2 493"});
    // The last argument of ob_stg_mkdir decides what an existing directory means. With 1 the
    // server's TBS_ST_EEXIST becomes 0; with 0 it is returned as it is, with a message that uses
    // the display name.
    server.create_result = TBS_ST_EEXIST;
    EXPECT_EQ(ob_stg_mkdir(h, "pool", (stg + "/s/p1").c_str(), 1), 0);
    capture();
    EXPECT_EQ(ob_stg_mkdir(h, "pool s/p1", (stg + "/s/p1").c_str(), 0), TBS_ST_EEXIST);
    EXPECT_NE(captured().find("Unable to create directory \"pool s/p1\": "), std::string::npos);
    server.create_result = 0;
    // Only the place of the link has to lie inside the storage directory. The text it points to is
    // handed on unchanged, even when it begins with "..".
    ASSERT_EQ(ob_stg_symlink(h, "../elsewhere", (stg + "/c/link").c_str()), 0);
    EXPECT_EQ(server.links, std::vector<std::string>{"../elsewhere -> c/link"});
    ASSERT_EQ(ob_stg_rmdir(h, (stg + "/s/p1").c_str()), 0);
    // Unlike the create call, which passes the server's status through, a failed removal is
    // returned as the general TBS_ST_ERROR, and its message shows the full path.
    server.remove_result = TBS_ST_ENOENT;
    capture();
    EXPECT_EQ(ob_stg_rmdir(h, (stg + "/s/p1").c_str()), TBS_ST_ERROR);
    EXPECT_NE(captured().find("Unable to remove \"" + stg + "/s/p1\": "), std::string::npos);
    server.remove_result = 0;
    // Outside, or through "." and "..": 1072, nothing asked of the server.
    server = fake_server{};
    // A plain prefix comparison would accept several of these. For instance stg + "x/s" begins
    // with the storage path but lies in a sibling directory, so a separator must follow the
    // prefix. The storage directory itself and empty path components are refused too.
    const std::string hostile[] = {stg + "/../x",   stg + "/s/../../x", stg + "/./s",
                                   stg + "x/s",     "/etc/passwd",      stg + "/",
                                   stg,             stg + "/s//p",      stg + "/s/.."};
    for (const std::string& p : hostile) {
        capture();
        // The tolerant form is used on purpose: accepting an existing directory must not soften
        // the check of the path.
        EXPECT_EQ(ob_stg_mkdir(h, "x", p.c_str(), 1), TBS_ST_EINVAL) << p;
        EXPECT_EQ(ob_stg_symlink(h, "t", p.c_str()), TBS_ST_EINVAL) << p;
        EXPECT_EQ(ob_stg_rmdir(h, p.c_str()), TBS_ST_EINVAL) << p;
        captured();
    }
    EXPECT_TRUE(server.made_dirs.empty());
    EXPECT_TRUE(server.links.empty());
    EXPECT_TRUE(server.removed.empty());
    // Not even the owner is asked for, which shows that the path is checked before the first
    // request to the server.
    EXPECT_EQ(server.owner_asks, 0);
    EXPECT_NE(error_log().find("Invalid input arguments to \"ob_stg_mkdir\"."), std::string::npos);
}

TEST_P(Ob, BadHandlesAndArguments) {
    // A zeroed handle is refused in the same way as a null one, with TBS_ST_ERROR. Bad arguments
    // on a good handle give TBS_ST_EINVAL, so the two kinds of mistake can be told apart.
    qibinfo bad{};
    capture();
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t batch[2];
    int n = 0;
    EXPECT_EQ(ob_next_objs(&bad, 5, &cursor, 2, batch, &n), TBS_ST_ERROR);
    EXPECT_EQ(ob_next_objs(nullptr, 5, &cursor, 2, batch, &n), TBS_ST_ERROR);
    EXPECT_EQ(ob_cursor_close(nullptr, &cursor), TBS_ST_ERROR);
    // This query returns its answer directly and has no room for a status, so a bad handle gets
    // the restrictive answer 0.
    EXPECT_EQ(ob_remote_privileged_allowed(nullptr), 0);
    open_handle();
    EXPECT_EQ(ob_next_objs(h, 5, nullptr, 2, batch, &n), TBS_ST_EINVAL);
    EXPECT_EQ(ob_next_objs(h, 5, &cursor, 2, nullptr, &n), TBS_ST_EINVAL);
    EXPECT_EQ(ob_next_objs(h, 5, &cursor, -1, batch, &n), TBS_ST_EINVAL);
    EXPECT_EQ(ob_what_changed(h, 0, 0, 2, nullptr, &n), TBS_ST_EINVAL);
    captured();
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(h->open_cursors, 0);
}

// ---- The example qib ------------------------------------------------------------------------

// The example repository's dump set loaded as the loader program loads it.
class ObExample : public QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        // A skip in the base SetUp only returns from that function, so this override has to look
        // for it before it touches q.
        if (IsSkipped()) return;
        q->close();
        ASSERT_EQ(db_open_db_no_trans("dbingest", q->dir.c_str(), DB_INTENT_UPDATE, 512, 0, &q->h),
                  DB_OK);
        const std::string set = std::string(VELKA_TEST_DATA_DIR) + "/../../../examples/small-qib/dump";
        db_test::output_capture cap;
        int dumped = 0;
        std::uint32_t token = 0;
        // Loading is a stepwise protocol: open gives a token, each further call does one step, and
        // done becomes non-zero at the end. The step limit keeps a load that makes no progress
        // from running forever.
        int rc = db_load_open(q->h, set.c_str(), DB_SCHEMA_80, &dumped, &token);
        for (int done = 0, steps = 0; rc == 0 && done == 0 && steps < 100000; ++steps) {
            char text[1024];
            rc = db_load_more(q->h, token, sizeof text, text, &done);
        }
        // The token is released before the result is asserted, because a failing ASSERT returns
        // from SetUp at once and would leave the load open.
        if (token != 0) db_load_close(q->h, &token);
        const std::string out = cap.finish();
        ASSERT_EQ(rc, 0) << out;
        q->close();
        ASSERT_EQ(q->open(), DB_OK);
        // Each public read runs in a read transaction of its own.
        ASSERT_EQ(db_get_wk_obj(q->h, 1, &repository), DB_OK);
        db_end_trans(q->h);
        ASSERT_NE(repository, 0u);
    }
};

TEST_P(ObExample, EveryObjectIsScannedOnceAndItsFactsRead) {
    // The database's own count of each meta-type, before the handle opens.
    // Meta-types the database does not scan this way answer 1 there.
    std::vector<std::vector<tbs_dbid_t>> direct(45);
    // Index 0 is unused in both vectors: the meta-types run from 1 to 44, the highest that feature
    // level 8 allows.
    std::vector<int> refused(45, 0);
    {
        db_test::output_capture cap;
        for (qib_mtype_t m = 1; m < 45; ++m) {
            std::uint32_t token = 0;
            // The database's own protocol differs from the public one. Its token becomes 0
            // together with the last entries, so each batch is added before the token is tested,
            // whereas ob_next_objs signals the end in a call that brings no entries.
            do {
                tbs_dbid_t b[64];
                int n = 0;
                const int r = db_next_objs(q->h, m, &token, 64, b, &n);
                // The transaction is ended before the result is looked at, so a refused meta-type
                // does not leave one open for the next.
                db_end_trans(q->h);
                if (r != DB_OK) {
                    refused[static_cast<std::size_t>(m)] = r;
                    break;
                }
                direct[static_cast<std::size_t>(m)].insert(
                    direct[static_cast<std::size_t>(m)].end(), b, b + n);
            } while (token != 0);
        }
    }
    open_handle();
    std::size_t total = 0;
    for (qib_mtype_t m = 1; m < 45; ++m) {
        std::vector<tbs_dbid_t> got;
        qib_cursor_h_t cursor = nullptr;
        // The batch size of 7 differs from the 64 used above on purpose: equal lists then show
        // that entries are neither lost nor repeated where batches meet.
        tbs_dbid_t batch[7];
        if (refused[static_cast<std::size_t>(m)] != 0) {
            int n = 0;
            capture();
            EXPECT_NE(ob_next_objs(h, m, &cursor, 7, batch, &n), 0) << m;
            captured();
            // A failed scan may have left a record behind, and this close accepts a null variable
            // as well, so it is right in both cases.
            EXPECT_EQ(ob_cursor_close(h, &cursor), 0);
            continue;
        }
        do {
            int n = 0;
            ASSERT_EQ(ob_next_objs(h, m, &cursor, 7, batch, &n), 0) << m;
            if (cursor != nullptr) got.insert(got.end(), batch, batch + n);
        } while (cursor != nullptr);
        // The vectors are compared whole, so order and duplicates matter as well as membership.
        EXPECT_EQ(got, direct[static_cast<std::size_t>(m)]) << m;
        total += got.size();
        if (got.empty()) continue;
        std::vector<qib_mtype_t> kinds(got.size(), -1);
        ASSERT_EQ(obj_get_mtypes(h, got.data(), static_cast<int>(got.size()), kinds.data()), 0);
        for (qib_mtype_t k : kinds) EXPECT_EQ(k, m);
        // File status of every element and version, fixed up for display.
        if (m == 2 || m == 3 || m == 5 || m == 8) {
            for (tbs_dbid_t d : got) {
                tbs_fstat_db_t fs{};
                ASSERT_EQ(obj_get_fstat_db(h, d, TBS_TEXT_MODE_RAW, &fs), 0) << d;
                EXPECT_EQ(fs.times[1].tv_sec, fs.times[2].tv_sec);
                tbs_dbid_t elem = 0;
                ASSERT_EQ(obj_get_elem(h, d, &elem), 0);
                // The node number must be the dbid of the element, also when d is a version, so
                // all versions of one element report the same node.
                EXPECT_EQ(fs.node, elem) << d;
            }
        }
        // Types, pools and hyperlinks without a stored status take their
        // creator's identities, read from the creation event in the
        // database's own buffer.
        if (m == 10 || m == 12 || (m >= 13 && m <= 18) || m == 20) {
            for (tbs_dbid_t d : got) {
                tbs_fstat_db_t fs{};
                ASSERT_EQ(obj_get_fstat_db(h, d, TBS_TEXT_MODE_RAW, &fs), 0) << d;
                ASSERT_EQ(obj_get_stored_fstat_db(h, d, &fs), 0) << d;
                credutl_sid_t u{}, g{};
                ASSERT_EQ(obj_get_creator_group(h, d, 1, &u, &g), 0) << d;
            }
        }
    }
    // Equal but empty lists would pass all the comparisons above, so this makes sure that the load
    // really brought objects in.
    EXPECT_GT(total, 20u);
    qib_event_long_info_t ev[16];
    int n = 0;
    ASSERT_EQ(ob_what_changed(h, 1, 0, 16, ev, &n), 0);
    EXPECT_GT(n, 0);
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
}

// One pair is enough here, because SetUp loads the dump as DB_SCHEMA_80 whatever the parameter
// says.
INSTANTIATE_TEST_SUITE_P(Example, ObExample, ::testing::Values(level{DB_SCHEMA_80, 8}), level_name);

INSTANTIATE_TEST_SUITE_P(Levels, Ob,
                         ::testing::Values(level{DB_SCHEMA_80, 8}, level{DB_SCHEMA_80, 7},
                                           level{DB_SCHEMA_80, 6}, level{DB_SCHEMA_54, 6}),
                         level_name);

}  // namespace

BROKER_ENV_MAIN()
