// The operation words, the operation-log entry kinds and the parser of
// operations from the data file utl_ops.tsv (typed from the vocabulary's
// tables), and the descriptions of events: every form, the names of second
// objects read from a qib, the selector keywords of change-management
// objects, and a description cut at its buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/db_obj.h"
#include "ks/imsg.h"
#include "ks/testing.h"
#include "broker_env.h"
#include "ob/ob_fixture.h"
#include "qib/utl.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/obj.h"
#include "qib/utl_msgs.h"

#include "tsv_rows.h"

namespace {

using tsv_rows::row;

std::vector<row> load_rows() {
    return tsv_rows::load(VELKA_TEST_DATA_DIR "/utl/utl_ops.tsv", "utl_ops.tsv");
}

TEST(UtlOps, EveryRowOfTheDataFile) {
    const std::vector<row> rows = load_rows();
    ASSERT_GT(rows.size(), 600u);
    int ops = 0, long_ops = 0, oplog = 0, parsed = 0;
    for (const row& r : rows) {
        SCOPED_TRACE("utl_ops.tsv:" + std::to_string(r.line) + " " + r.conversion);
        if (r.conversion == "utl_op_to_str") {
            ++ops;
            EXPECT_STREQ(utl_op_to_str(std::stoi(r.key)), r.value.c_str());
        } else if (r.conversion == "utl_op_to_long_str") {
            ++long_ops;
            EXPECT_STREQ(utl_op_to_long_str(std::stoi(r.key)), r.value.c_str());
        } else if (r.conversion == "utl_oplog_op_to_str") {
            ++oplog;
            EXPECT_STREQ(utl_oplog_op_to_str(std::stoi(r.key)), r.value.c_str());
        } else if (r.conversion == "utl_str_to_op") {
            ++parsed;
            EXPECT_EQ(utl_str_to_op(r.key.c_str()), std::stoi(r.value)) << r.key;
        } else {
            ADD_FAILURE() << "unknown conversion";
        }
    }
    // Every code and kind up to one past the last listed.
    EXPECT_EQ(ops, 136);
    EXPECT_EQ(long_ops, 136);
    EXPECT_EQ(oplog, 220);
    EXPECT_GT(parsed, 120);
}

TEST(UtlOps, FallbacksAndOddCodes) {
    EXPECT_STREQ(utl_op_to_str(-1), "**unknown operation kind value (-1)**");
    EXPECT_STREQ(utl_op_to_long_str(65), "**unknown operation kind value (65)**");
    EXPECT_STREQ(utl_oplog_op_to_str(64), "mkhlink (V3BL4)");
    EXPECT_STREQ(utl_oplog_op_to_str(122), "**unknown oplog op value (122)** (V3)");
    EXPECT_STREQ(utl_oplog_op_to_str(219), "**unknown oplog op value (219)**");
    EXPECT_STREQ(utl_oplog_op_to_str(-5), "**unknown oplog op value (-5)**");
    EXPECT_EQ(utl_str_to_op("chactivity"), 63);
    EXPECT_EQ(utl_str_to_op("modactivity"), 63);
    EXPECT_EQ(utl_str_to_op(nullptr), 0);
    EXPECT_EQ(utl_str_to_op(""), 0);
    EXPECT_EQ(utl_str_to_op("Mkelem"), 0);
    EXPECT_EQ(utl_str_to_op("mkelem "), 0);
}

qib_event_info_t event(std::int32_t kind, std::int32_t op, tbs_dbid_t rel = 0) {
    qib_event_info_t e{};
    e.kind = kind;
    e.op = op;
    e.rel_obj = rel;
    return e;
}

std::string describe(std::int32_t kind, std::int32_t op, qib_mtype_t mtype) {
    const qib_event_info_t e = event(kind, op);
    return utl_event_to_str(nullptr, &e, 0, mtype);
}

// The unnamed forms, without a qib: no second object, no object.
TEST(UtlEvents, FormsWithoutNames) {
    struct {
        std::int32_t kind, op;
        qib_mtype_t mtype;
        const char* text;
    } cases[] = {
        {1, 11, 5, "create file element"},
        {3, 10, 8, "checkout version"},
        {1, 21, 10, "create hyperlink"},  // operation 21 of a creation
        {6, 21, 5, "make hyperlink on file element"},
        {2, 6, 1, "destroy type in qualified item bank"},
        {6, 39, 24, "rename replica"},
        {2, 14, 2, "destroy element in directory element"},
        {2, 15, 11, "destroy sub-branch of branch"},
        {2, 16, 8, "destroy data of version"},
        {2, 16, 6, "destroy data of derived object version"},
        {2, 16, 11, "destroy version on branch"},
        {6, 17, 2, "remove name from directory element"},
        {6, 19, 8, "make label on version"},
        {2, 25, 8, "destroy hyperlink in version"},
        {6, 25, 8, "remove hyperlink from version"},
        {6, 32, 3, "add name to directory version"},
        {6, 35, 13, "modify element type"},
        {6, 131, 44, "modify rolemap"},
        {6, 37, 8, "reserve checkout of version"},
        {6, 50, 24, "export sync to replica"},
        {6, 84, 1, "destroy role in qualified item bank"},
        {6, 86, 1, "raise family feature level"},
        {6, 87, 24, "raise replica feature level"},
        {6, 96, 39, "make stream"},
        {6, 126, 44, "remove rolemap"},
        {6, 120, 1, "changed QIB ACL protection"},
        {6, 121, 8, "set task for version"},
        {6, 122, 8, "remove task for version"},
        // Operations without a form of their own: the long word and the
        // metatype's word; 54 and 65 print the fallback.
        {6, 110, 33, "make baselines baseline"},
        {6, 54, 8, "**unknown operation kind value (54)** version"},
        {6, 65, 8, "**unknown operation kind value (65)** version"},
        {6, 500, 8, "**unknown operation kind value (500)** version"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(c.kind, c.op, c.mtype), c.text) << c.op << "/" << c.mtype;
    EXPECT_STREQ(utl_event_to_str(nullptr, nullptr, 0, 8), "");
}

// A description whose form a catalog makes longer than its buffer is cut
// at the buffer, not written past it.
TEST(UtlEvents, ALongDescriptionIsCutAtItsBuffer) {
    char tmpl[] = "/tmp/utl_ops_cat_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string padding(1500, 'x'), kind_word(1000, 'k');
    std::ofstream(dir + "/qib_lib.msg") << "$set 33\n"
                                        << UTL_MSG_EVENT + 1 << " " << padding << " %s %s\n"
                                        << UTL_MSG_EVKIND + 1 + 1 << " " << kind_word << "\n";
    ASSERT_EQ(std::system(("gencat '" + dir + "/qib_lib.cat' '" + dir + "/qib_lib.msg'").c_str()),
              0);
    setenv("NLSPATH", (dir + "/%N.cat").c_str(), 1);
    imsg_reset_for_test();
    const std::string got = describe(1, 11, 5);
    EXPECT_EQ(got.size(), UTL_EVENT_BUF_SIZE - 1);
    EXPECT_EQ(got.substr(0, 1501), padding + " ");
    EXPECT_EQ(got.substr(1501, 20), std::string(20, 'k'));
    unsetenv("NLSPATH");
    imsg_reset_for_test();
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    EXPECT_EQ(describe(1, 11, 5), "create file element");
}

// ---- Names of second objects and selector keywords, read from a qib -------------------

class UtlEventsInQib : public ob_test::QibTest {};

TEST_P(UtlEventsInQib, NamedFormsAndSelectorKeywords) {
    const tbs_dbid_t label = make(20, "REL1");
    const tbs_dbid_t attype = make(15, "Status");
    const tbs_dbid_t pool = make(12, "sdft");
    const tbs_dbid_t baseline = make(33, "BL1");
    const tbs_dbid_t ver = make(8);
    open_handle();
    struct {
        std::int32_t kind, op;
        tbs_dbid_t rel, obj;
        qib_mtype_t mtype;
        std::string text;
    } cases[] = {
        {6, 19, label, ver, 8, "make label \"REL1\" on version"},
        {6, 23, label, ver, 8, "remove label \"REL1\" from version"},
        {6, 20, attype, ver, 8, "make attribute \"Status\" on version"},
        {6, 29, pool, 0, 5, "change pool to \"sdft\" of file element"},
        {6, 51, pool, 0, 24, "import sync from replica \"sdft\" to replica"},
        // A role's name is never shown.
        {6, 84, label, 0, 31, "destroy role in role"},
        // A second object the qib does not have (a removed label): unnamed.
        {6, 19, 999999, ver, 8, "make label on version"},
    };
    for (const auto& c : cases) {
        const qib_event_info_t e = event(c.kind, c.op, c.rel);
        EXPECT_EQ(utl_event_to_str(h, &e, c.obj, c.mtype), c.text) << c.op;
    }
    // A change-management object in the first group of forms: its
    // selector kind's keyword; another form or no object: the metatype's.
    // (A baseline's selector keyword is "checkpoint", its metatype's word
    // "baseline".)
    const qib_event_info_t made = event(1, 11, 0);
    EXPECT_STREQ(utl_event_to_str(h, &made, baseline, 33), "create checkpoint");
    EXPECT_STREQ(utl_event_to_str(h, &made, 0, 33), "create baseline");
    const qib_event_info_t moved = event(6, 69, 0);
    EXPECT_STREQ(utl_event_to_str(h, &moved, baseline, 33), "move baseline");
    EXPECT_EQ(h->level, 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, UtlEventsInQib,
                         ::testing::Values(ob_test::level{DB_SCHEMA_80, 6},
                                           ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
