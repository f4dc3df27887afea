// The entries of the text-mode switch and the configuration-record checker
// on fixture qibs at feature levels 6, 7 and 8: the stored file status
// reads back (also through the handle's file-status cache) and the fields
// the object record does not keep are refused before the database is
// asked; the PC line-count mode turns on and off and the handle answers it;
// a record's data is replaced and reads back, and bad arguments for it are
// traced and logged naming the entry; a locked qib answers 1020 with
// nothing changed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "broker_env.h"
#include "db/db.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "do/do_fixture.h"
#include "fixture/qib_builder.h"
#include "fixture/tool_run.h"
#include "ks/credutl_sid.h"
#include "ks/trace.h"
#include "qib/map_cache.h"
#include "qib/cr.h"
#include "qib/map_db.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_tools.h"
#include "tbs/status.h"
#include "trace_lines.h"

namespace {

using tool_run::file_status;

class EntryToolsCrlf : public tool_run::ToolTest<do_test::DoTest> {
protected:
    // What the database holds, past every cache of the handle.
    tbs_fstat_db_t stored_in_db(tbs_dbid_t obj) {
        tbs_fstat_db_t got{};
        forced([&] { return db_obj_get_fstat_db(q->h, obj, &got); });
        return got;
    }
    std::uint32_t repository_flags() {
        std::uint32_t flags = 0;
        forced(
            [&] { return db_obj_get_info(q->h, repository, &flags, nullptr, nullptr, nullptr); });
        return flags;
    }
};

TEST_P(EntryToolsCrlf, StoredStatusReadsBackPastTheCache) {
    const tbs_dbid_t elem = b().object(5, "a.c");
    open_handle();
    ASSERT_EQ(map_fstat_cache_action(h, QIB_CACHE_ENABLE), TBS_STATUS_OK);
    const tbs_fstat_db_t first = file_status(0644, 1, 100);
    ASSERT_EQ(qib_obj_set_fstat_db(h, elem, &first), 0);
    tbs_fstat_db_t got{};
    // Read once, so that the cache holds it.
    ASSERT_EQ(qib_obj_get_stored_fstat_db(h, elem, &got), 0);
    EXPECT_EQ(got.size, 100);
    // A line count of 2^32 + 6 lines: the low word in mode, the high one
    // in the link count.
    tbs_fstat_db_t next = file_status(7, 1, 4321);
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
    const tbs_fstat_db_t first = file_status(0644, 1, 100);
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
        tbs_fstat_db_t f = file_status(0600, 1, 5);
        r.spoil(f);
        capture();
        EXPECT_EQ(qib_obj_set_fstat_db(h, elem, &f), TBS_ST_EINVAL) << r.name;
        (void)captured();
        expect_clean();
    }
    EXPECT_NE(error_log().find("Invalid input arguments to \"obj_set_fstat_db\""),
              std::string::npos);
    // The limits themselves are storable.
    tbs_fstat_db_t edge = file_status(0600, 1, 5);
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
    const tbs_fstat_db_t first = file_status(0644, 1, 100);
    ASSERT_EQ(qib_obj_set_fstat_db(h, elem, &first), 0);
    lock(true);
    const tbs_fstat_db_t f = file_status(0600, 1, 5);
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

TEST_P(EntryToolsCrlf, PcLineCountModeTurnsOnAndOffKeepingTheOtherFlags) {
    open_handle();
    const std::uint32_t before = repository_flags();
    ASSERT_EQ(before & 0x1000u, 0u);
    int on = -1;
    ASSERT_EQ(qib_ob_is_pc_line_count(h, &on), 0);
    EXPECT_EQ(on, 0);
    ASSERT_EQ(qib_ob_set_pc_line_count(h, 1), 0);
    expect_clean();
    ASSERT_EQ(qib_ob_is_pc_line_count(h, &on), 0);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(repository_flags(), before | 0x1000u);
    // Again: no change.
    ASSERT_EQ(qib_ob_set_pc_line_count(h, 1), 0);
    EXPECT_EQ(repository_flags(), before | 0x1000u);
    // A handle's next transaction reads the stored flag (the database was
    // closed above).
    ASSERT_EQ(qib_ob_is_pc_line_count(h, &on), 0);
    EXPECT_EQ(on, 1);
    lock(true);
    capture();
    EXPECT_EQ(qib_ob_set_pc_line_count(h, 0), 1020);
    (void)captured();
    expect_clean();
    lock(false);
    EXPECT_EQ(repository_flags(), before | 0x1000u);
    ASSERT_EQ(qib_ob_set_pc_line_count(h, 0), 0);
    ASSERT_EQ(qib_ob_is_pc_line_count(h, &on), 0);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(repository_flags(), before);
}

TEST_P(EntryToolsCrlf, RecordDataIsReplacedAndTheRecordLeavesItsView) {
    const tbs_dbid_t view = b().view(0x901);
    const tbs_dbid_t d1 = make(9);
    const tbs_dbid_t held = record({oid_of(d1)}, 0, 0, {}, {}, view);
    open_handle();
    char bytes[] = "replacement record bytes";
    const tbs_cr_compressed_t data{6, sizeof bytes, bytes};
    // Bad input: refused before the database, nothing changed.
    char none[] = "";
    const tbs_cr_compressed_t empty{6, 0, none};
    const tbs_cr_compressed_t no_bytes{6, 4, nullptr};
    struct row {
        const char* name;
        tbs_dbid_t cr, view;
        std::uint32_t w1, w2;
        const tbs_cr_compressed_t* data;
    };
    const row rows[] = {
        {"no record", 0, 0, 0, 0, &data},       {"neither", held, 0, 0, 0, nullptr},
        {"both", held, view, 0, 0, &data},      {"first word", held, 0, 1, 0, &data},
        {"second word", held, 0, 0, 1, &data},  {"empty data", held, 0, 0, 0, &empty},
        {"no bytes", held, 0, 0, 0, &no_bytes},
    };
    // Each refusal is traced as the entry's call and logged naming it.
    for (const row& r : rows) {
        const std::size_t logged = error_log().size();
        imsg_set_trace_verbosity(3);
        imsg_set_trace_subsys("qib");
        capture();
        const tbs_status_t st = qib_cr_set_data(h, r.cr, r.view, r.w1, r.w2, r.data);
        const std::string out = captured();
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys(nullptr);
        EXPECT_EQ(st, TBS_ST_EINVAL) << r.name;
        EXPECT_EQ(entry_test::count_of(out, "qib_cr_set_data called"), 1u) << r.name << "\n" << out;
        EXPECT_NE(error_log().substr(logged).find("Invalid input arguments to \"qib_cr_set_data\""),
                  std::string::npos)
            << r.name;
        expect_clean();
    }
    lock(true);
    capture();
    EXPECT_EQ(qib_cr_set_data(h, held, 0, 0, 0, &data), 1020);
    (void)captured();
    lock(false);
    tbs_dbid_t v = 0;
    ASSERT_EQ(cr_get_view(h, held, &v), 0);
    EXPECT_EQ(v, view);
    ASSERT_EQ(qib_cr_set_data(h, held, 0, 0, 0, &data), 0);
    expect_clean();
    tbs_cr_compressed_t* got = nullptr;
    tbs_oid_t* oids = nullptr;
    int noids = 0;
    ASSERT_EQ(qib_cr_get_cr_info(h, held, &v, &got, &oids, &noids, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(v, 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->format_version, 6);
    ASSERT_EQ(got->size, sizeof bytes);
    EXPECT_EQ(std::string(got->bytes, got->size), std::string(bytes, sizeof bytes));
    EXPECT_EQ(noids, 1);
    ASSERT_EQ(qib_cr_free_cr_info(h, got, oids, noids, nullptr, 0, nullptr, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, EntryToolsCrlf, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
