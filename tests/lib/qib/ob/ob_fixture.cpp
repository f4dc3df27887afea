/*
 * Builds a database, hands it over to a registered handle and swaps in transaction operations that
 * count before they forward. Objects are made through q while it is open; open_handle then closes
 * q and opens the handle on the same storage. The counters and the forced level are globals shared
 * by the fixture and the plain functions in the operations table.
 */
#include "ob_fixture.h"

#include "db/db_obj.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_testing.h"

namespace ob_test {

counts calls;

namespace {

// Set from the test's parameter in SetUp; the functions below have no fixture to ask.
int forced_fl = 8;

int count_start(db_handle* h, int kind, int area, const db_trans_debug_t* debug, tbs_dbid_t* r,
                std::uint32_t* f, tbs_oid_t* o, qib_mtype_t* m, tbs_dbid_t* t, std::uint32_t* fl) {
    // Counted before the call, so failed starts count too; the level is replaced only when the
    // start succeeded.
    ++calls.starts;
    const int result = db_start_trans_get_info(h, kind, area, debug, r, f, o, m, t, fl);
    if (result == DB_OK) *fl = static_cast<std::uint32_t>(forced_fl);
    return result;
}
int count_end(db_handle* h) {
    ++calls.ends;
    return db_end_trans(h);
}
int count_abort(db_handle* h) {
    ++calls.aborts;
    return db_abort_trans(h);
}
const map_db_trans_ops counting = {count_start, count_end, count_abort, db_get_db_gen_num};

}  // namespace

void QibTest::SetUp() {
    MapTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked here.
    if (IsSkipped()) return;
    forced_fl = fl();
    calls = counts{};
    q = std::make_unique<db_test::qib>(*env, db_test::qib::options{.schema = schema()});
    ASSERT_EQ(tbs_str_to_uuid(q->uuid_text.c_str(), &replica), 0);
}

void QibTest::TearDown() {
    map_reset_for_test();
    q.reset();
    MapTest::TearDown();
}

tbs_dbid_t QibTest::make(qib_mtype_t mtype, const char* name, const tbs_fstat_db_t* fstat) {
    tbs_dbid_t d = 0;
    // The serial is raised first, so the first oid is made from 0x2001 and none repeats within a
    // test.
    const tbs_oid_t oid = map_test::uuid_n(++serial);
    EXPECT_EQ(q->update([&](auto) {
                  if (db_obj_create(q->h, &oid, mtype, name, 0, 0, nullptr, &d) != 0) return 1;
                  return fstat != nullptr ? db_obj_set_fstat_db(q->h, d, fstat) : 0;
              }),
              DB_OK);
    return d;
}

tbs_dbid_t QibTest::make_repository() {
    tbs_dbid_t d = 0;
    // Takes qib_oid, the oid open_handle registers, instead of one from the serial.
    EXPECT_EQ(q->update([&](auto) {
                  if (db_obj_create(q->h, &qib_oid, 1, "qib", 0, 0, nullptr, &d) != 0) return 1;
                  return db_set_wk_obj(q->h, 1, d);
              }),
              DB_OK);
    repository = d;
    return d;
}

void QibTest::open_handle() {
    if (repository == 0) make_repository();
    q->close();
    start_registry({{replica, qib_oid, "localhost", q->storage}}, {});
    ASSERT_EQ(map_long_register_replica(&replica, &qib_oid, nullptr, q->storage.c_str(),
                                        "localhost", q->storage.c_str(), 1, 1, &h),
              0);
    map_set_db_trans_ops_for_test(&counting);
    // Zeroed last, so opening the handle does not show in a test's counts.
    calls = counts{};
}

void QibTest::change(const std::function<int()>& body) {
    ASSERT_EQ(map_db_close(h), 0);
    ASSERT_EQ(q->open(), DB_OK);
    ASSERT_EQ(q->update([&](auto) { return body(); }), DB_OK);
    q->close();
    // Without the flush the handle could answer from what it cached before the change.
    ASSERT_EQ(map_all_cache_action(h, QIB_CACHE_FLUSH, 0), 0);
}

// For example, {80, 8} becomes "schema80_fl8".
std::string level_name(const ::testing::TestParamInfo<level>& info) {
    return "schema" + std::to_string(std::get<0>(info.param)) + "_fl" +
           std::to_string(std::get<1>(info.param));
}

}  // namespace ob_test
