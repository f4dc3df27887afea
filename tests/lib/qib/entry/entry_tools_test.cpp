// The deletion and trimming entries of the maintenance tools on fixture
// qibs at feature levels 6, 7 and 8: while a process holds the qib's lock
// area each answers 1020 and changes nothing; unlocked, it deletes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "broker_env.h"
#include "db/db.h"
#include "db/db_admin.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/qib_ob.h"
#include "qib/qib_tools.h"
#include "qib/utl.h"
#include "tbs/status.h"

namespace {

using qib_build::InfoTest;

class EntryTools : public InfoTest {
protected:
    // body in a forced update transaction of the test's own handle (a
    // plain one is refused while the lock area is locked).
    void forced(const std::function<int()>& body, int area = DB_AREA_OBJECTS) {
        ASSERT_EQ(map_db_close(h), 0);
        ASSERT_EQ(q->open(), DB_OK);
        ASSERT_EQ(db_start_trans(q->h, DB_TRANS_UPDATE_FORCE, area), DB_OK);
        const int r = body();
        EXPECT_EQ(r, DB_OK);
        if (r == DB_OK) {
            EXPECT_EQ(db_end_trans(q->h), DB_OK);
        } else {
            db_abort_trans(q->h);
        }
        q->close();
        ASSERT_EQ(map_all_cache_action(h, QIB_CACHE_FLUSH, 0), 0);
    }
    void lock(bool on) {
        forced([&] { return on ? db_area_lock(q->h) : db_area_unlock(q->h); });
    }
    // A derived object "a.o" of the element whose data is the container
    // "x/leaf" of a new derived-object pool "dop".
    tbs_dbid_t do_in_pool(tbs_dbid_t dir) {
        const tbs_dbid_t pool = b().object(12, "dop");
        const tbs_dbid_t dobj = b().object(9);
        EXPECT_EQ(q->update([&](auto) {
                      qib_pool_info_t info{};
                      info.kind = 2;
                      info.text = const_cast<char*>("");
                      int r = db_pool_set_info(q->h, pool, &info);
                      tbs_dbid_t c = 0;
                      if (r == DB_OK) r = db_container_create(q->h, "x/leaf", &c);
                      const char* names[] = {"a.o"};
                      return r != DB_OK ? r
                                        : db_do_set_info(q->h, dobj, &dir, names, 1, 1, c, pool, 0);
                  }),
                  DB_OK);
        return dobj;
    }
    // The lock area set or cleared by another process, as an
    // administrator's tool does.
    void lock_elsewhere(bool on) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int r = q->open();
            if (r == DB_OK)
                r = db_start_trans(q->h, on ? DB_TRANS_UPDATE : DB_TRANS_UPDATE_FORCE,
                                   DB_AREA_OBJECTS);
            if (r == DB_OK) r = on ? db_area_lock(q->h) : db_area_unlock(q->h);
            if (r == DB_OK) r = db_end_trans(q->h);
            ::_exit(r == DB_OK ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    bool event_exists(tbs_dbid_t event) {
        bool there = false;
        forced([&] {
            qib_event_info_t info{};
            there = db_event_get_info(q->h, event, &info) == DB_OK;
            if (there) db_event_free(q->h, &info);
            return DB_OK;
        });
        return there;
    }
};

TEST_P(EntryTools, DeletionsAnswer1020WhileTheQibIsLockedAndChangeNothing) {
    const tbs_dbid_t obj = b().object(5, "a.c");
    const tbs_dbid_t e1 = b().event(obj, 0, 1, 100, 0);
    const tbs_dbid_t e2 = b().event(obj, 0, 1, 200, 0);
    open_handle();
    lock(true);
    struct row {
        const char* name;
        std::function<tbs_status_t()> call;
    };
    int deleted = -1, left = -1;
    const tbs_dbid_t events[] = {e1, e2};
    const qib_oplog_order_t orders[] = {1};
    const row rows[] = {
        {"qib_events_delete", [&] { return qib_events_delete(h, events, 2); }},
        {"qib_oplog_trim_entries", [&] { return qib_oplog_trim_entries(h, orders, 1); }},
        {"qib_cr_delete_stranded_crs",
         [&] { return qib_cr_delete_stranded_crs(h, 0, 0, 10, &deleted, &left); }},
        {"qib_oplog_trim_entries (cut-off)",
         [&] { return qib_oplog_trim_entries(h, std::int32_t{1 << 30}, &deleted); }},
        {"qib_replica_delete_export_row", [&] { return qib_replica_delete_export_row(h, obj, 100); }},
    };
    for (const row& r : rows) {
        capture();
        const tbs_status_t st = r.call();
        (void)captured();
        EXPECT_EQ(st, 1020) << r.name;
        expect_clean();
    }
    EXPECT_TRUE(event_exists(e1));
    EXPECT_TRUE(event_exists(e2));
    lock(false);
    ASSERT_EQ(qib_events_delete(h, events, 2), TBS_STATUS_OK);
    EXPECT_FALSE(event_exists(e1));
    EXPECT_FALSE(event_exists(e2));
    // Gone now: the first that does not exist.
    capture();
    EXPECT_NE(qib_events_delete(h, events, 1), TBS_STATUS_OK);
    (void)captured();
    ASSERT_EQ(qib_cr_delete_stranded_crs(h, 0, 0, 10, &deleted, &left), TBS_STATUS_OK);
    EXPECT_EQ(deleted, 0);
    // Bad input: nothing reaches the database.
    EXPECT_EQ(qib_events_delete(h, nullptr, 2), TBS_ST_EINVAL);
    EXPECT_EQ(qib_oplog_trim_entries(h, orders, -1), TBS_ST_EINVAL);
    EXPECT_EQ(qib_cr_delete_stranded_crs(h, 0, 0, 10, nullptr, &left), TBS_ST_EINVAL);
    expect_clean();
}

TEST_P(EntryTools, DerivedObjectDeletionsAnswer1020WhileLockedThenDelete) {
    const tbs_dbid_t dir = b().element(b().brtype("main"), 2, "obj");
    const tbs_dbid_t dobj = b().object(9);
    const tbs_oid_t gone = b().oid();  // a count record of no object
    const tbs_dbid_t other = b().object(5, "b.c");
    tbs_oid_t oid{};
    ASSERT_EQ(q->update([&](auto) {
                  const char* names[] = {"a.o"};
                  int r = db_do_set_info(q->h, dobj, &dir, names, 1, 1, 0, 0, 0);
                  return r != DB_OK ? r : db_obj_get_oid(q->h, dobj, &oid);
              }),
              DB_OK);
    ASSERT_EQ(db_start_trans(q->h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS), DB_OK);
    ASSERT_EQ(q->call(
                  db::call_kind::update,
                  [&](auto) {
                      const int r = db_do_lc_create(q->h, &oid);
                      return r != DB_OK ? r : db_do_lc_create(q->h, &gone);
                  },
                  DB_AREA_DO_LINKS),
              DB_OK);
    ASSERT_EQ(db_end_trans(q->h), DB_OK);
    const auto state = [&](bool* obj, bool* ref, bool* lost) {
        forced([&] {
            tbs_dbid_t d = 0;
            db_obj_oid_to_dbid(q->h, &oid, &d);
            *obj = d != 0;
            return DB_OK;
        });
        forced([&] {
            std::int32_t total = 0;
            *ref = db_do_lc_get(q->h, &oid, &total) == DB_OK;
            *lost = db_do_lc_get(q->h, &gone, &total) == DB_OK;
            return DB_OK;
        }, DB_AREA_DO_LINKS);
    };
    open_handle();
    bool obj = false, ref = false, lost = false;
    state(&obj, &ref, &lost);
    ASSERT_TRUE(obj && ref && lost);
    lock(true);
    capture();
    EXPECT_EQ(qib_do_oid_delete_refs(h, 1, &gone), 1020);
    EXPECT_EQ(qib_do_delete_dos(h, 1, &dobj), 1020);
    (void)captured();
    state(&obj, &ref, &lost);
    EXPECT_TRUE(obj);
    EXPECT_TRUE(ref);
    EXPECT_TRUE(lost);
    lock(false);
    ASSERT_EQ(qib_do_oid_delete_refs(h, 1, &gone), TBS_STATUS_OK);
    // Again: a reference already gone is passed over.
    ASSERT_EQ(qib_do_oid_delete_refs(h, 1, &gone), TBS_STATUS_OK);
    ASSERT_EQ(qib_do_delete_dos(h, 1, &dobj), TBS_STATUS_OK);
    state(&obj, &ref, &lost);
    EXPECT_FALSE(obj);
    EXPECT_FALSE(ref);
    EXPECT_FALSE(lost);
    // A dbid that is no derived object: refused before anything changes.
    capture();
    EXPECT_NE(qib_do_delete_dos(h, 1, &other), TBS_STATUS_OK);
    (void)captured();
    EXPECT_EQ(qib_do_delete_dos(h, 1, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(qib_do_oid_delete_refs(h, -1, &gone), TBS_ST_EINVAL);
    EXPECT_EQ(qib_do_delete_dos(h, 0, nullptr), TBS_STATUS_OK);
}

// The scrubber weighs the counts long before it deletes: a derived object
// that a build took in meanwhile keeps itself, its container and its count.
TEST_P(EntryTools, ADerivedObjectReferencedSinceItWasWeighedIsKept) {
    const tbs_dbid_t dir = b().element(b().brtype("main"), 2, "obj");
    const tbs_dbid_t dobj = do_in_pool(dir);
    const tbs_dbid_t bare = b().object(9);
    tbs_oid_t oid{}, bare_oid{};
    ASSERT_EQ(q->update([&](auto) {
                  const char* names[] = {"b.o"};
                  int r = db_do_set_info(q->h, bare, &dir, names, 1, 1, 0, 0, 0);
                  if (r == DB_OK) r = db_obj_get_oid(q->h, bare, &bare_oid);
                  return r != DB_OK ? r : db_obj_get_oid(q->h, dobj, &oid);
              }),
              DB_OK);
    tbs_uuid_t view{};
    view.time_low[3] = 9;
    ASSERT_EQ(db_start_trans(q->h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS), DB_OK);
    ASSERT_EQ(q->call(
                  db::call_kind::update,
                  [&](auto) {
                      int r = db_do_lc_create(q->h, &oid);
                      if (r == DB_OK) r = db_do_lc_create(q->h, &bare_oid);
                      if (r == DB_OK) r = db_do_lc_update(q->h, &oid, &view, 1);
                      return r != DB_OK ? r : db_do_lc_update(q->h, &bare_oid, &view, 1);
                  },
                  DB_AREA_DO_LINKS),
              DB_OK);
    ASSERT_EQ(db_end_trans(q->h), DB_OK);
    open_handle();
    // No storage-pool server answers for this qib: had the container's
    // removal been tried, the call would fail.
    const tbs_dbid_t both[] = {dobj, bare};
    capture();
    EXPECT_EQ(qib_do_delete_dos(h, 2, both), TBS_STATUS_OK);
    (void)captured();
    bool obj = false, bare_obj = false;
    std::int32_t total = 0, bare_total = 0;
    forced([&] {
        tbs_oid_t o{};
        obj = db_obj_get_oid(q->h, dobj, &o) == DB_OK;
        bare_obj = db_obj_get_oid(q->h, bare, &o) == DB_OK;
        return DB_OK;
    });
    forced(
        [&] {
            int r = db_do_lc_get(q->h, &oid, &total);
            return r != DB_OK ? r : db_do_lc_get(q->h, &bare_oid, &bare_total);
        },
        DB_AREA_DO_LINKS);
    EXPECT_TRUE(obj);
    EXPECT_TRUE(bare_obj);
    EXPECT_EQ(total, 1);
    EXPECT_EQ(bare_total, 1);
}

TEST_P(EntryTools, ADerivedObjectWhoseContainerCannotGoIsKept) {
    const tbs_dbid_t dobj = do_in_pool(b().element(b().brtype("main"), 2, "obj"));
    open_handle();
    // No storage-pool server answers for this qib: the container stays.
    capture();
    EXPECT_NE(qib_do_delete_dos(h, 1, &dobj), TBS_STATUS_OK);
    (void)captured();
    bool obj = false;
    forced([&] {
        tbs_oid_t oid{};
        obj = db_obj_get_oid(q->h, dobj, &oid) == DB_OK;
        return DB_OK;
    });
    EXPECT_TRUE(obj);
}

// The scrubber's wait: one look with 0 minutes; a locked lock area keeps
// the qib locked, an unlocked one frees it at once.
TEST_P(EntryTools, WaitForUnlockLooksAtTheLockArea) {
    open_handle();
    qibinfo* list[1] = {h};
    EXPECT_EQ(qib_utl_wait4_unlock_qiblist(list, 1, 1, 1, 0), TBS_STATUS_OK);
    lock(true);
    EXPECT_EQ(qib_utl_wait4_unlock_qiblist(list, 1, 1, 1, 0), QIB_UNLOCK_STILL_LOCKED);
    expect_clean();
    lock(false);
    EXPECT_EQ(qib_utl_wait4_unlock_qiblist(list, 1, 0, 1, 0), TBS_STATUS_OK);
    EXPECT_EQ(qib_utl_wait4_unlock_qiblist(nullptr, 1, 1, 1, 0), TBS_ST_EINVAL);
    EXPECT_EQ(qib_utl_wait4_unlock_qiblist(list, 0, 1, 1, 0), TBS_STATUS_OK);
    EXPECT_EQ(qib_oplog_trim_entries(h, std::int32_t{0}, nullptr), TBS_ST_EINVAL);
    int count = -1;
    ASSERT_EQ(qib_oplog_trim_entries(h, std::int32_t{1 << 30}, &count), TBS_STATUS_OK);
    EXPECT_EQ(count, 0);  // the fixture's qib logs nothing
    expect_clean();
}

// The lock area as another handle sets it, also while a scan of the
// caller's holds the qib's database open: the look does not answer from
// what the open handle read before.
TEST_P(EntryTools, WaitForUnlockSeesAnotherHandlesLockDuringAScan) {
    b().object(5, "a.c");
    b().object(5, "b.c");
    open_handle();
    qibinfo* list[1] = {h};
    ASSERT_EQ(qib_utl_wait4_unlock_qiblist(list, 1, 1, 1, 0), TBS_STATUS_OK);
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t dbid = 0;
    int n = 0;
    ASSERT_EQ(qib_ob_next_objs(h, 5, &cursor, 1, &dbid, &n), TBS_STATUS_OK);
    ASSERT_NE(cursor, nullptr);
    // Set and cleared by another process, as an administrator's tool does;
    // the qib's handle here stays open.
    const auto other = [&](bool on) { lock_elsewhere(on); };
    other(true);
    EXPECT_EQ(qib_utl_wait4_unlock_qiblist(list, 1, 1, 1, 0), QIB_UNLOCK_STILL_LOCKED);
    other(false);
    EXPECT_EQ(qib_utl_wait4_unlock_qiblist(list, 1, 1, 1, 0), TBS_STATUS_OK);
    // The scan goes on.
    ASSERT_EQ(qib_ob_next_objs(h, 5, &cursor, 1, &dbid, &n), TBS_STATUS_OK);
    EXPECT_EQ(n, 1);
    qib_ob_cursor_close(h, &cursor);
    expect_clean();
}

// A qib whose database was opened while another process held the lock
// area locked sees it unlocked, and locked again, at the next looks, with
// its database kept open between them.
TEST_P(EntryTools, WaitForUnlockSeesTheLockAreaOfAQibOpenedWhileLocked) {
    b().object(5, "a.c");
    open_handle();
    ASSERT_EQ(map_db_close(h), 0);
    ASSERT_NO_FATAL_FAILURE(lock_elsewhere(true));
    qibinfo* list[1] = {h};
    EXPECT_EQ(qib_utl_wait4_unlock_qiblist(list, 1, 1, 1, 0), QIB_UNLOCK_STILL_LOCKED);
    ASSERT_NE(h->dbh, nullptr);
    ASSERT_NO_FATAL_FAILURE(lock_elsewhere(false));
    EXPECT_EQ(qib_utl_wait4_unlock_qiblist(list, 1, 1, 1, 0), TBS_STATUS_OK);
    ASSERT_NO_FATAL_FAILURE(lock_elsewhere(true));
    EXPECT_EQ(qib_utl_wait4_unlock_qiblist(list, 1, 1, 1, 0), QIB_UNLOCK_STILL_LOCKED);
    ASSERT_NO_FATAL_FAILURE(lock_elsewhere(false));
    EXPECT_EQ(qib_utl_wait4_unlock_qiblist(list, 1, 1, 1, 0), TBS_STATUS_OK);
    expect_clean();
}

TEST_P(EntryTools, MetaTypeWordsTwoMetaTypesShareFollowTheFeatureLevel) {
    open_handle();
    const bool own = fl() >= 7;
    struct row {
        const char* word;
        qib_mtype_t want;
    };
    const row rows[] = {
        {"file element", 5},
        {"directory version", 3},
        {"activity", static_cast<qib_mtype_t>(own ? 38 : 28)},
        {"baseline", static_cast<qib_mtype_t>(own ? 41 : 33)},
        {"stream", utl_str_to_mtype("stream")},  // as the vocabulary reads it
        {"File element", 0},  // case counts
        {"no such word", 0},
        {"", 0},
    };
    for (const row& r : rows) {
        qib_mtype_t m = 99;
        ASSERT_EQ(qib_utl_str_to_mtype(h, r.word, &m), TBS_STATUS_OK) << r.word;
        EXPECT_EQ(m, r.want) << r.word;
    }
    qib_mtype_t m = 99;
    EXPECT_EQ(qib_utl_str_to_mtype(h, nullptr, &m), TBS_STATUS_OK);
    EXPECT_EQ(m, 0);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, EntryTools, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
