// The file-status store of the text-mode switch on fixture qibs at feature
// levels 6, 7 and 8: the stored status reads back (also through the
// handle's file-status cache), the fields the object record does not keep
// are refused before the database is asked, and a locked qib answers 1020
// with nothing changed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "broker_env.h"
#include "db/db.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "ks/credutl_sid.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/qib_obj.h"
#include "qib/qib_tools.h"
#include "tbs/status.h"

namespace {

using qib_build::InfoTest;

tbs_fstat_db_t status(std::uint32_t mode, std::uint32_t nlink, std::int64_t size) {
    tbs_fstat_db_t f{};
    f.kind = 1;
    f.mode = mode;
    f.nlink = nlink;
    f.size = size;
    f.owner = credutl_uid_to_sid(11);
    f.group = credutl_gid_to_sid(12);
    f.times[0] = {10, 1};
    f.times[2] = {30, 3};
    f.times[3] = {40, 4};
    return f;
}

class EntryToolsCrlf : public InfoTest {
protected:
    // body in a forced update transaction of the test's own handle.
    void forced(const std::function<int()>& body) {
        ASSERT_EQ(map_db_close(h), 0);
        ASSERT_EQ(q->open(), DB_OK);
        ASSERT_EQ(db_start_trans(q->h, DB_TRANS_UPDATE_FORCE, DB_AREA_OBJECTS), DB_OK);
        const int r = body();
        EXPECT_EQ(r, DB_OK);
        if (r == DB_OK) {
            EXPECT_EQ(db_end_trans(q->h), DB_OK);
        } else {
            db_abort_trans(q->h);
        }
        q->close();
    }
    void lock(bool on) {
        forced([&] { return on ? db_area_lock(q->h) : db_area_unlock(q->h); });
    }
    // What the database holds, past every cache of the handle.
    tbs_fstat_db_t stored_in_db(tbs_dbid_t obj) {
        tbs_fstat_db_t got{};
        forced([&] { return db_obj_get_fstat_db(q->h, obj, &got); });
        return got;
    }
};

TEST_P(EntryToolsCrlf, StoredStatusReadsBackPastTheCache) {
    const tbs_dbid_t elem = b().object(5, "a.c");
    open_handle();
    ASSERT_EQ(map_fstat_cache_action(h, QIB_CACHE_ENABLE), TBS_STATUS_OK);
    const tbs_fstat_db_t first = status(0644, 1, 100);
    ASSERT_EQ(qib_obj_set_fstat_db(h, elem, &first), 0);
    tbs_fstat_db_t got{};
    // Read once, so that the cache holds it.
    ASSERT_EQ(qib_obj_get_stored_fstat_db(h, elem, &got), 0);
    EXPECT_EQ(got.size, 100);
    // A line count of 2^32 + 6 lines: the low word in mode, the high one
    // in the link count.
    tbs_fstat_db_t next = status(7, 1, 4321);
    ASSERT_EQ(qib_obj_set_fstat_db(h, elem, &next), 0);
    expect_clean();
    ASSERT_EQ(qib_obj_get_stored_fstat_db(h, elem, &got), 0);
    EXPECT_EQ(got.size, 4321);
    EXPECT_EQ(got.mode, 7u);
    EXPECT_EQ(got.nlink, 1u);
    EXPECT_EQ(got.times[3].tv_sec, 40);
    const credutl_sid_t u11 = credutl_uid_to_sid(11);
    EXPECT_TRUE(credutl_sid_eq(&got.owner, &u11));
    const tbs_fstat_db_t db = stored_in_db(elem);
    EXPECT_EQ(db.size, 4321);
    EXPECT_EQ(db.mode, 7u);
    EXPECT_EQ(db.nlink, 1u);
}

TEST_P(EntryToolsCrlf, FieldsTheRecordDoesNotKeepAreRefusedBeforeTheDatabase) {
    const tbs_dbid_t elem = b().object(5, "a.c");
    open_handle();
    const tbs_fstat_db_t first = status(0644, 1, 100);
    ASSERT_EQ(qib_obj_set_fstat_db(h, elem, &first), 0);
    // Locked: a call that reached the database would answer 1020.
    lock(true);
    struct row {
        const char* name;
        std::function<void(tbs_fstat_db_t&)> spoil;
    };
    const row rows[] = {
        {"node word", [](tbs_fstat_db_t& f) { f.node = 1; }},
        {"second time, seconds", [](tbs_fstat_db_t& f) { f.times[1].tv_sec = 1; }},
        {"second time, microseconds", [](tbs_fstat_db_t& f) { f.times[1].tv_usec = 1; }},
        {"owner too short", [](tbs_fstat_db_t& f) { f.owner.length = 1; }},
        {"group too long", [](tbs_fstat_db_t& f) { f.group.length = CREDUTL_SID_SIZE + 1; }},
    };
    for (const row& r : rows) {
        tbs_fstat_db_t f = status(0600, 1, 5);
        r.spoil(f);
        capture();
        EXPECT_EQ(qib_obj_set_fstat_db(h, elem, &f), TBS_ST_EINVAL) << r.name;
        (void)captured();
        expect_clean();
    }
    EXPECT_NE(error_log().find("Invalid input arguments to \"obj_set_fstat_db\""),
              std::string::npos);
    // The limits themselves are storable.
    tbs_fstat_db_t edge = status(0600, 1, 5);
    edge.owner.length = 2;
    capture();
    EXPECT_EQ(qib_obj_set_fstat_db(h, elem, &edge), 1020);
    (void)captured();
    EXPECT_EQ(qib_obj_set_fstat_db(h, elem, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(qib_obj_set_fstat_db(h, 0, &edge), TBS_ST_EINVAL);
    expect_clean();
    lock(false);
    EXPECT_EQ(stored_in_db(elem).size, 100);
    // A fixed-up status, as a client sees it, carries the node word.
    tbs_fstat_db_t shown{};
    ASSERT_EQ(qib_obj_get_fstat_db(h, elem, TBS_TEXT_MODE_RAW, &shown), 0);
    capture();
    EXPECT_EQ(qib_obj_set_fstat_db(h, elem, &shown), TBS_ST_EINVAL);
    (void)captured();
}

TEST_P(EntryToolsCrlf, LockedQibAnswers1020AndKeepsTheStatus) {
    const tbs_dbid_t elem = b().object(5, "a.c");
    open_handle();
    const tbs_fstat_db_t first = status(0644, 1, 100);
    ASSERT_EQ(qib_obj_set_fstat_db(h, elem, &first), 0);
    lock(true);
    const tbs_fstat_db_t f = status(0600, 1, 5);
    capture();
    EXPECT_EQ(qib_obj_set_fstat_db(h, elem, &f), 1020);
    (void)captured();
    expect_clean();
    lock(false);
    EXPECT_EQ(stored_in_db(elem).size, 100);
    // An object that does not exist fails and leaves no transaction.
    capture();
    EXPECT_NE(qib_obj_set_fstat_db(h, elem + 1000, &f), TBS_STATUS_OK);
    (void)captured();
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, EntryToolsCrlf, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
