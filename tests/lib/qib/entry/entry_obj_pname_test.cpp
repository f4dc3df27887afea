// The pathname of an object in a view, in a program that does not link the
// view client: there is no view server to ask, so the entry answers 1007
// and leaves an empty pathname; bad arguments are refused first.
#include <gtest/gtest.h>

#include <cstring>

#include "broker_env.h"
#include "db/db_obj.h"
#include "ob/ob_fixture.h"
#include "qib/qib_tools.h"
#include "tbs/status.h"

namespace {

using ob_test::level;
using ob_test::level_name;

class EntryObjPname : public ob_test::QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        if (IsSkipped()) return;
        elem = make(QIB_MTYPE_FILE_ELEM, "f");
        open_handle();
    }
    tbs_dbid_t elem = 0;
    // Never reached by the library's own form: any address stands for a view.
    int any = 0;
    view_handle_rec* view = reinterpret_cast<view_handle_rec*>(&any);
};

TEST_P(EntryObjPname, WithoutTheViewClientTheAnswerIs1007AndNoPathname) {
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(qib_obj_to_pname(h, elem, view, sizeof buf, buf), TBS_ST_INCOMPATIBLE);
    EXPECT_STREQ(buf, "");
    tbs_oid_t oid{};
    EXPECT_EQ(view_oid_to_rel_pname(view, &oid, sizeof buf, buf), TBS_ST_INCOMPATIBLE);
}

TEST_P(EntryObjPname, BadArgumentsAreRefusedBeforeAnyViewIsAsked) {
    char buf[64];
    EXPECT_EQ(qib_obj_to_pname(nullptr, elem, view, sizeof buf, buf), TBS_ST_EINVAL);
    EXPECT_EQ(qib_obj_to_pname(h, elem, nullptr, sizeof buf, buf), TBS_ST_EINVAL);
    EXPECT_EQ(qib_obj_to_pname(h, elem, view, sizeof buf, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(qib_obj_to_pname(h, elem, view, 0, buf), TBS_ST_EINVAL);
}

TEST_P(EntryObjPname, AnObjectTheQibDoesNotHaveIsTheQibsAnswerNot1007) {
    char buf[64];
    const tbs_status_t st = qib_obj_to_pname(h, 0x7fffff, view, sizeof buf, buf);
    EXPECT_NE(st, TBS_STATUS_OK);
    EXPECT_NE(st, TBS_ST_INCOMPATIBLE);
    EXPECT_STREQ(buf, "");
}

INSTANTIATE_TEST_SUITE_P(Levels, EntryObjPname,
                         ::testing::Values(level{DB_SCHEMA_80, 8}, level{DB_SCHEMA_80, 4}),
                         level_name);

}  // namespace

BROKER_ENV_MAIN()
