// The deletion and trimming entries on the example repository as the
// loader program loads it into storage laid out by the example scripts:
// while another process holds the qib's lock area each answers 1020 and the
// database dumps as before; once that process has let go, each deletes what
// it was given.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/db_admin.h"
#include "db/db_meta.h"
#include "programs/qibrpc_server/server_env.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/qib_tools.h"
#include "tbs/status.h"
#include "tbs/uuid.h"

namespace {

// The server tests' fixture on a qib of this program's own, whose replica
// the broker's registry knows.
class EntryToolsQib : public server_test::ServerTest {
protected:
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        static const server_test::layout made = server_test::lay_out_qib("tools_qib");
        q = &made;
        if (!q->error.empty()) GTEST_SKIP() << q->error;
        name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        db_dir = q->stg + "/db";
        start_broker(false);
    }

    // body in an update transaction of a database handle of the test's own
    // (forced: also while the lock area is locked).
    int on_db(bool force, const std::function<int(db_handle*)>& body) {
        db_handle* dbh = nullptr;
        int r = db_open_db_no_trans("entry_tools_qib", db_dir.c_str(), DB_INTENT_UPDATE, 64, 0,
                                    &dbh);
        if (r != DB_OK) return r;
        r = db_start_trans(dbh, force ? DB_TRANS_UPDATE_FORCE : DB_TRANS_UPDATE, DB_AREA_OBJECTS);
        if (r == DB_OK) {
            r = body(dbh);
            if (r == DB_OK) {
                r = db_end_trans(dbh);
            } else {
                db_abort_trans(dbh);
            }
        }
        db_close_db(dbh);
        return r;
    }
    // Another process locks (or unlocks) the lock area and exits.
    void lock_elsewhere(bool on) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            ::_exit(on_db(true, [&](db_handle* dbh) {
                return on ? db_area_lock(dbh) : db_area_unlock(dbh);
            }));
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        ASSERT_EQ(WEXITSTATUS(st), 0);
    }
    // The database as the export program dumps it: every file of the set.
    std::string dump(const std::string& name) {
        const std::string dir = q->root + "/" + name;
        const std::string cmd = "rm -rf '" + dir + "' && mkdir '" + dir + "' && cd '" + dir +
                                "' && '" + q->bin + "/dbexport' '" + db_dir + "' >'" + dir +
                                ".out' 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << broker_env::read_file(dir + ".out");
        std::string all;
        for (const char* f :
             {"pass1_dump_file", "pass2_dump_file", "pass3_dump_file", "string_dump_file"}) {
            const std::string text = broker_env::read_file(dir + "/" + f);
            EXPECT_FALSE(text.empty()) << f;
            all += std::string(f) + "\n" + text;
        }
        return all;
    }
    bool event_exists(tbs_dbid_t event) {
        bool there = false;
        EXPECT_EQ(on_db(true,
                        [&](db_handle* dbh) {
                            qib_event_info_t info{};
                            there = db_event_get_info(dbh, event, &info) == DB_OK;
                            if (there) db_event_free(dbh, &info);
                            return DB_OK;
                        }),
                  DB_OK);
        return there;
    }
    int oplog_count() {
        int n = 0;
        EXPECT_EQ(on_db(true,
                        [&](db_handle* dbh) {
                            db_oplog_entry_t e[16];
                            const int r = db_oplog_next_entries(dbh, 0, 0, 16, e, &n);
                            if (r == DB_OK) db_oplog_free_entries(dbh, e, n);
                            return r;
                        }),
                  DB_OK);
        return n;
    }

    std::string db_dir;
    qibinfo* h = nullptr;
};

TEST_F(EntryToolsQib, LockedByAnotherProcessEachAnswers1020AndTheDumpStaysTheSame) {
    // Two creation events of the example, two entries of this replica's
    // operation log and two configuration records no derived object holds.
    std::vector<tbs_dbid_t> events;
    std::vector<qib_oplog_order_t> orders;
    ASSERT_EQ(on_db(false,
                    [&](db_handle* dbh) {
                        qib_event_long_info_t ev[2];
                        int n = 0;
                        if (int r = db_next_events(dbh, 1, 0, 2, ev, &n); r != DB_OK) return r;
                        for (int i = 0; i < n; ++i) events.push_back(ev[i].event);
                        tbs_dbid_t self = 0;
                        if (int r = db_get_wk_obj(dbh, 21, &self); r != DB_OK) return r;
                        for (int i = 0; i < 2; ++i) {
                            db_oplog_entry_t e{};
                            e.replica = self;
                            char payload[] = "x";
                            e.payload = payload;
                            e.payload_len = 1;
                            qib_oplog_order_t o = 0;
                            if (int r = db_oplog_append_entry(dbh, &e, &o); r != DB_OK) return r;
                            orders.push_back(o);
                        }
                        static char bytes[] = "cr";
                        const tbs_cr_compressed_t data{1, sizeof bytes, bytes};
                        for (std::uint8_t i = 1; i <= 2; ++i) {
                            tbs_oid_t o{};
                            tbs_uuid_set_time_low(&o, 0x7c000000u + i);
                            tbs_dbid_t cr = 0;
                            if (int r = db_cr_create(dbh, 0, &data, &o, 1, nullptr, 0, 1, 2,
                                                     nullptr, 0, &cr);
                                r != DB_OK)
                                return r;
                        }
                        return DB_OK;
                    }),
              DB_OK);
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(oplog_count(), 2);

    ASSERT_EQ(map_stg_pname_to_qibh(q->stg.c_str(), 0, 1, &h), TBS_STATUS_OK);
    lock_elsewhere(true);
    const std::string before = dump("locked_before");
    int deleted = -1, left = -1;
    struct row {
        const char* name;
        std::function<tbs_status_t()> call;
    };
    const row rows[] = {
        {"qib_events_delete",
         [&] { return qib_events_delete(h, events.data(), static_cast<int>(events.size())); }},
        {"qib_oplog_trim_entries",
         [&] {
             return qib_oplog_trim_entries(h, orders.data(), static_cast<int>(orders.size()));
         }},
        {"qib_cr_delete_stranded_crs",
         [&] { return qib_cr_delete_stranded_crs(h, 0, 0, 10, &deleted, &left); }},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.call(), 1020) << r.name;
        EXPECT_EQ(map_db_abort_if_trans(h), TBS_STATUS_OK) << r.name;
    }
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(dump("locked_after"), before);
    lock_elsewhere(false);
    const std::string before_unlock = dump("unlocked_before");
    lock_elsewhere(true);
    EXPECT_EQ(dump("locked_again"), before);

    lock_elsewhere(false);
    // A batch naming one that is not there deletes none of it: the whole
    // batch is one transaction.
    const tbs_dbid_t mixed_events[] = {events[0], 0x1ff00000};
    EXPECT_EQ(qib_events_delete(h, mixed_events, 2), TBS_ST_NO_SUCH_OBJECT);
    const qib_oplog_order_t mixed_orders[] = {orders[0], orders[1] + 1000};
    EXPECT_EQ(qib_oplog_trim_entries(h, mixed_orders, 2), TBS_ST_NOT_FOUND);
    EXPECT_TRUE(event_exists(events[0]));
    EXPECT_EQ(oplog_count(), 2);
    EXPECT_EQ(dump("unlocked_refused"), before_unlock);
    for (const row& r : rows) EXPECT_EQ(r.call(), TBS_STATUS_OK) << r.name;
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(left, 0);
    EXPECT_FALSE(event_exists(events[0]));
    EXPECT_FALSE(event_exists(events[1]));
    EXPECT_EQ(oplog_count(), 0);
    EXPECT_NE(dump("unlocked_after"), before);
    // Gone: the first that is not there, and nothing stranded is left.
    EXPECT_EQ(qib_events_delete(h, events.data(), 1), TBS_ST_NO_SUCH_OBJECT);
    EXPECT_EQ(qib_oplog_trim_entries(h, orders.data(), 1), TBS_ST_NOT_FOUND);
    EXPECT_EQ(qib_cr_delete_stranded_crs(h, 0, 0, 10, &deleted, &left), TBS_STATUS_OK);
    EXPECT_EQ(deleted, 0);
}

}  // namespace

BROKER_ENV_MAIN()
