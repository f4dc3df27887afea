// The public entries on hyperlinks over real qibs registered in the
// broker's registry: the entry on a hyperlink reports an end in a qib that
// cannot be opened, the one on an arrow stays quiet about it, and the end
// entries report it; the free entry only traces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker_env.h"
#include "fixture/multi_qib.h"
#include "ks/trace.h"
#include "qib/map_db.h"
#include "qib/qib_vtree.h"
#include "tbs/status.h"

namespace {

class EntryHlink : public multi_qib::MultiQibTest {
protected:
    void SetUp() override {
        MultiQibTest::SetUp();
        make_qibs(3);
        for (auto& o : qibs) hltype.push_back(o.b->type(16, "link"));
    }
    void TearDown() override {
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys(nullptr);
        MultiQibTest::TearDown();
    }
    std::vector<tbs_dbid_t> hltype;
};

// The to end lies in the third qib, which is not registered.
TEST_F(EntryHlink, OnlyTheArrowsRecordIsQuietAboutAnEndThatCannotBeOpened) {
    const tbs_dbid_t from = qibs[0].b->object(5, "");
    const tbs_dbid_t to = qibs[2].b->object(5, "");
    const arrows a = hyperlink(hltype, 0, from, 2, to, false);
    open_handles(2);
    qibinfo* h = qibs[0].h;

    qib_hlink_info_t info{};
    capture();
    const tbs_status_t st = qib_hlink_get_info(h, a.hlink, STG_AREA_HEAP, &info);
    const std::string reported = captured();
    ASSERT_EQ(st, TBS_STATUS_OK);
    EXPECT_EQ(info.to_unavail, 1);
    EXPECT_EQ(info.from, from);
    EXPECT_FALSE(reported.empty());
    qib_hlink_free_hlink_info(&info);

    info = qib_hlink_info_t{};
    capture();
    const tbs_status_t quiet_st = qib_hlink_hlinkh_get_info(h, a.from_arrow, STG_AREA_HEAP, &info);
    const std::string quiet = captured();
    ASSERT_EQ(quiet_st, TBS_STATUS_OK);
    EXPECT_EQ(info.to_unavail, 1);
    EXPECT_EQ(info.hlink, a.hlink);
    EXPECT_EQ(quiet, "");
    // Freed by the thin entry, which traces its call and nothing else.
    imsg_set_trace_verbosity(3);
    imsg_set_trace_subsys("qib");
    capture();
    qib_hlink_free_hlink_info(&info);
    const std::string freed = captured();
    EXPECT_EQ(info.from_arrow, nullptr);
    EXPECT_NE(freed.find("qib_hlink_free_hlink_info called"), std::string::npos) << freed;
    imsg_set_trace_verbosity(0);
    imsg_set_trace_subsys(nullptr);

    // The end entries report.
    qibinfo* q = h;
    tbs_dbid_t obj = 5;
    int un = 0;
    capture();
    const tbs_status_t one_st = qib_hlink_hlinkh_get_one_obj(h, a.from_arrow, 1, 0, &q, &obj, &un);
    const std::string one = captured();
    EXPECT_EQ(one_st, TBS_STATUS_OK);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(un, 1);
    EXPECT_FALSE(one.empty());
    const tbs_dbid_t list[1] = {a.from_arrow};
    qibinfo* qs[1] = {h};
    tbs_dbid_t ds[1] = {5};
    un = 0;
    capture();
    const tbs_status_t list_st = qib_hlink_hlinkhs_get_objs(h, list, 1, 1, 1, qs, ds, &un);
    const std::string listed = captured();
    EXPECT_EQ(list_st, TBS_STATUS_OK);
    EXPECT_EQ(qs[0], nullptr);
    EXPECT_EQ(un, 1);
    EXPECT_FALSE(listed.empty());
    EXPECT_EQ(open_transactions(), 0);
}

TEST_F(EntryHlink, HyperlinkOfTheArrowAndItsIdString) {
    const tbs_dbid_t from = qibs[0].b->object(5, "");
    const tbs_dbid_t to = qibs[0].b->object(5, "");
    const arrows a = hyperlink(hltype, 0, from, 0, to);
    open_handles();
    qibinfo* h = qibs[0].h;
    qibinfo* q = nullptr;
    tbs_dbid_t link = 0;
    ASSERT_EQ(qib_hlink_hlinkh_get_hlink(h, a.from_arrow, &q, &link), TBS_STATUS_OK);
    EXPECT_EQ(q, h);
    EXPECT_EQ(link, a.hlink);
    char id[HLINK_IDSTR_SIZE];
    ASSERT_EQ(qib_hlink_get_idstr(h, a.hlink, sizeof id, id), TBS_STATUS_OK);
    EXPECT_EQ(std::string(id).rfind("link@" + std::to_string(a.hlink) + "@", 0), 0u) << id;
    EXPECT_EQ(open_transactions(), 0);
}

}  // namespace

BROKER_ENV_MAIN()
