// The entries on activities, link counts, arrows, evil twins and principal
// lists, the path translation, the mount-directory lookups and the
// change-management permission check: each traces its own name, runs its
// operation in the frame and leaves the handle as it found it.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "broker_env.h"
#include "ks/imsg.h"
#include "ks/trace.h"
#include "ob/ob_fixture.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "tbs/status.h"

// The storage server of these tests.
#include "fixture/qibsvr_fakes.h"

namespace {

using ob_test::level;
using ob_test::level_name;

class EntryScans : public ob_test::QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        if (IsSkipped()) return;
        qibsvr_fakes::server = qibsvr_fakes::fake_server{};
        repository = make_repository();
        file = make(5, "f");
        open_handle();
    }
    void TearDown() override {
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys(nullptr);
        QibTest::TearDown();
    }
    tbs_dbid_t file = 0;
};

TEST_P(EntryScans, EachTracesItsOwnNameAndLeavesNoTransactionOrCursor) {
    imsg_set_trace_verbosity(3);
    imsg_set_trace_subsys("qib");
    // The results are checked once the output is taken back.
    std::vector<std::pair<tbs_status_t, bool>> got;  // status, cursor null
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t ids[4];
    tbs_uuid_t views[4];
    tbs_oid_t oids[4];
    std::int32_t totals[4];
    int n = -1;
    const auto note = [&](tbs_status_t st) {
        got.emplace_back(st, cursor == nullptr);
        if (cursor != nullptr) ob_cursor_close(h, &cursor);
    };
    capture();
    // A scan may take several calls (the database's batches may be short).
    tbs_status_t arrows = 0;
    for (int calls = 0; calls < 100 && arrows == 0; ++calls) {
        arrows = qib_ob_next_hlinks_of_any_hltype(h, &cursor, 4, ids, &n);
        if (cursor == nullptr) break;
    }
    note(arrows);
    note(qib_ob_next_do_views(h, &cursor, 4, views, &n));
    note(qib_ob_next_do_oid_refs(h, -1, &cursor, 4, oids, totals, &n));
    tbs_dbid_t e = 0, va = 0, vb = 0, oa = 0, ob = 0;
    note(qib_ob_find_evil_twins(h, 0, 0, &cursor, 1, &e, &va, &vb, &oa, &ob));
    char buf[64] = "untouched";
    note(qib_ob_translate_pathname(h, "s/sdft/1/2", sizeof buf, buf));
    // Another meta-type than a change-management object: refused.
    note(qib_obj_jov_check_permission(h, 1, &file));
    const std::string out = captured();
    const std::vector<std::pair<tbs_status_t, bool>> expected = {
        {0, true}, {0, true}, {0, true}, {fl() >= 7 ? 0 : TBS_ST_ERROR, true}, {0, true},
        {TBS_ST_ERROR, true}};
    EXPECT_EQ(got, expected) << out;
    EXPECT_STREQ(buf, "");  // the handle has no pool maps
    for (const char* name :
         {"qib_ob_next_hlinks_of_any_hltype", "qib_ob_next_do_views", "qib_ob_next_do_oid_refs",
          "qib_ob_find_evil_twins", "qib_ob_translate_pathname", "qib_obj_jov_check_permission"})
        EXPECT_NE(out.find(std::string(name) + " called"), std::string::npos) << name << out;
    EXPECT_EQ(h->level, 0);
    EXPECT_EQ(h->open_cursors, 0);
}

TEST_P(EntryScans, BadHandlesAndArgumentsAreTheirOperationsRefusals) {
    qibinfo bad{};
    capture();
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t ids[2];
    int n = 0;
    EXPECT_EQ(qib_ob_next_hlinks_of_any_hltype(&bad, &cursor, 2, ids, &n), TBS_ST_ERROR);
    EXPECT_EQ(qib_ob_next_activities(&bad, 0, 0, 0, 0, 0, 0, 0, 0, &cursor, 2, ids, &n),
              TBS_ST_ERROR);
    char buf[8];
    EXPECT_EQ(qib_ob_translate_pathname(&bad, "x", sizeof buf, buf), TBS_ST_ERROR);
    EXPECT_EQ(qib_ob_free_acl_objs_prin(h, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(qib_obj_jov_check_permission(h, 0, &file), TBS_ST_ERROR);
    EXPECT_EQ(qib_ob_next_do_views(h, nullptr, 2, nullptr, &n), TBS_ST_EINVAL);
    captured();
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(h->level, 0);
}

// Without a versioning file system the mount route names no qib: both
// lookups answer its status and leave the handle word null.
TEST_P(EntryScans, TheMountDirectoryLookupsWithoutAVersioningFileSystem) {
    for (auto lookup : {qib_ob_mount_pname_to_qibh, qib_ob_l_mount_pname_to_qibh}) {
        qibinfo* got = reinterpret_cast<qibinfo*>(0x1);
        capture();
        const tbs_status_t st = lookup("/view/v/vobs/b", &got);
        captured();
        EXPECT_NE(st, TBS_STATUS_OK);
        EXPECT_EQ(got, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, EntryScans,
                         ::testing::Values(level{DB_SCHEMA_80, 8}, level{DB_SCHEMA_80, 6}),
                         level_name);

}  // namespace

BROKER_ENV_MAIN()
