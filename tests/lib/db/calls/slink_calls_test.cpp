// The public calls on symbolic links and the string table dump, end to end
// on real databases of both schemas.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "calls_fixture.h"
#include "db/db_meta.h"

namespace {

// Drives the public symbolic link calls against a real database, once per schema, and checks
// texts, result codes and the printed string table. Links are made and given texts inside an
// update transaction that begin opens; reads after a commit are followed by a db_end_trans of
// their own, so that the next begin finds no transaction open.
constexpr qib_mtype_t SLINK = 7;

class SlinkCalls : public calls_test::calls {
protected:
    std::string text_of(tbs_dbid_t l) {
        char buf[512];
        EXPECT_EQ(db_slink_get_text(q.h, l, sizeof buf, buf), DB_OK);
        db_end_trans(q.h);
        return buf;
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, SlinkCalls, vt_test::schemas, vt_test::schema_name);

TEST_P(SlinkCalls, TextsAtExactSizesAndSharedStrings) {
    begin();
    const tbs_dbid_t a = make(SLINK), b = make(SLINK);
    ASSERT_EQ(db_slink_set_text(q.h, a, "abc"), DB_OK);
    ASSERT_EQ(db_slink_set_text(q.h, b, "abc"), DB_OK);
    EXPECT_EQ(db_slink_set_text(q.h, a, nullptr), DB_FAILED);
    EXPECT_EQ(db_slink_set_text(q.h, 0x1ff00000, "x"), DB_NO_SUCH_DBID);
    commit();
    const struct {
        int size, result;
        const char* buffer;
    } cases[] = {
        {4, DB_OK, "abc"},         // the text and its NUL
        {3, DB_FAILED, "######"},  // one short: untouched
        {1, DB_FAILED, "######"},
    };
    for (const auto& c : cases) {
        // Refilled each round: six marks and a NUL, so a failing call that wrote even one byte
        // would show in the comparison.
        char buf[7] = "######";
        EXPECT_EQ(db_slink_get_text(q.h, a, c.size, buf), c.result) << c.size;
        EXPECT_STREQ(buf, c.buffer);
    }
    char buf[4];
    EXPECT_EQ(db_slink_get_text(q.h, a, 0, buf), DB_FAILED);
    db_end_trans(q.h);
    // Setting the same text again, then changing one: the other keeps it.
    begin();
    // Both links hold an equal text here. A set that dropped one reference too many would take the
    // text from b, which text_of(b) and q.check() would show.
    ASSERT_EQ(db_slink_set_text(q.h, a, "abc"), DB_OK);
    ASSERT_EQ(db_slink_set_text(q.h, a, "elsewhere"), DB_OK);
    commit();
    EXPECT_EQ(text_of(a), "elsewhere");
    EXPECT_EQ(text_of(b), "abc");
    EXPECT_EQ(q.check(), "");
}

TEST_P(SlinkCalls, TheDumpPrintsLongStringsWhole) {
    const std::string long_text = [] {
        std::string t;
        for (int i = 0; i < 200; ++i) t += static_cast<char>('a' + i % 26);
        return t;
    }();
    begin();
    const tbs_dbid_t l = make(SLINK);
    ASSERT_EQ(db_slink_set_text(q.h, l, long_text.c_str()), DB_OK);
    commit();
    EXPECT_EQ(text_of(l), long_text);
    db_test::output_capture cap;
    const int r = db_debug_dump_str_table(q.h);
    // The dump may still sit in the stdio buffer; it must be flushed before the capture ends.
    std::fflush(stdout);
    const std::string printed = cap.finish();
    db_end_trans(q.h);
    EXPECT_EQ(r, DB_OK);
    EXPECT_NE(printed.find(", string == '" + long_text + "'\n"), std::string::npos) << printed;
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test.
    EXPECT_EQ(printed.rfind("String strid == ", 0), 0u);
}

TEST_P(SlinkCalls, AnEmptyTableGivesTwo) {
    // Drop every string the new database holds, inside a transaction that
    // is then aborted.
    begin();
    ASSERT_EQ(q.call(db::call_kind::update,
                     [&](auto s) {
                         using S = decltype(s);
                         // Each pass looks up the first record afresh after the delete, so the
                         // loop ends when no string is left.
                         db::eng e(q.h);
                         while (e.recfrst(S::str::rec)) e.disdel();
                     }),
              DB_OK);
    db_test::output_capture cap;
    EXPECT_EQ(db_debug_dump_str_table(q.h), DB_NOT_FOUND);
    std::fflush(stdout);
    EXPECT_EQ(cap.finish(), "");
    db_abort_trans(q.h);
}

}  // namespace
