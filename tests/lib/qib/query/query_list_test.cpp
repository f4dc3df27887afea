// The result list of an evaluation: no duplicates, emptied slots reused
// first, growth past the first capacity, union in order and intersection.
#include <gtest/gtest.h>

#include <vector>

#include "query/query_internal.h"
#include "tbs/status.h"

namespace {

std::vector<tbs_dbid_t> slots(const query_qinfo& q) {
    // Copies all slots in use, not just the live entries: num_ents counts emptied slots too, and
    // those read as 0, while num_objs counts only live ids.
    return std::vector<tbs_dbid_t>(q.objs, q.objs + q.num_ents);
}

class QueryList : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(query_new_obj_list(&a_, STG_AREA_HEAP), TBS_STATUS_OK);
        ASSERT_EQ(query_new_obj_list(&b_, STG_AREA_HEAP), TBS_STATUS_OK);
    }
    void TearDown() override {
        query_end_obj_list(&a_);
        query_end_obj_list(&b_);
        stg_array_free(a_.objs);
        stg_array_free(b_.objs);
    }
    query_qinfo a_{}, b_{};
};

TEST_F(QueryList, AddsOnceReusesEmptiedSlotsAndGrows) {
    // The second 5 and the second 6 are duplicates: they return OK but add nothing, so seven calls
    // leave five slots.
    for (tbs_dbid_t d : {5u, 6u, 5u, 7u, 8u, 9u, 6u}) ASSERT_EQ(query_add_obj(&a_, d), TBS_STATUS_OK);
    EXPECT_EQ(slots(a_), (std::vector<tbs_dbid_t>{5, 6, 7, 8, 9}));
    EXPECT_EQ(a_.num_objs, 5);
    EXPECT_EQ(query_find_obj(&a_, 8), 3);
    EXPECT_EQ(query_find_obj(&a_, 4), -1);
    // Deletion takes a slot index, not an id: slots 1 and 3 hold 6 and 8.
    query_del_obj(&a_, 1);
    query_del_obj(&a_, 1);  // already empty: no change
    query_del_obj(&a_, 3);
    EXPECT_EQ(a_.num_objs, 3);
    // 10 and 11 fill the emptied slots 1 and 3, lowest first; 12 finds no gap left and is appended
    // as slot 5.
    ASSERT_EQ(query_add_obj(&a_, 10), TBS_STATUS_OK);
    ASSERT_EQ(query_add_obj(&a_, 11), TBS_STATUS_OK);
    ASSERT_EQ(query_add_obj(&a_, 12), TBS_STATUS_OK);
    EXPECT_EQ(slots(a_), (std::vector<tbs_dbid_t>{5, 10, 7, 11, 9, 12}));
    EXPECT_EQ(a_.num_objs, 6);
    query_del_all(&a_);
    EXPECT_EQ(a_.num_objs, 0);
    // Emptying the list zeroes its slots but keeps num_ents at 6.
    EXPECT_EQ(slots(a_), (std::vector<tbs_dbid_t>(6, 0)));
}

TEST_F(QueryList, UnionAddsInOrderAndIntersectionEmptiesWhatTheOtherLacks) {
    for (tbs_dbid_t d : {1u, 2u, 3u}) ASSERT_EQ(query_add_obj(&a_, d), TBS_STATUS_OK);
    for (tbs_dbid_t d : {4u, 2u, 9u}) ASSERT_EQ(query_add_obj(&b_, d), TBS_STATUS_OK);
    query_del_obj(&b_, 0);  // an emptied slot of the other is passed over
    ASSERT_EQ(query_combine_obj_lists(&a_, &b_, 1), TBS_STATUS_OK);
    EXPECT_EQ(slots(a_), (std::vector<tbs_dbid_t>{1, 2, 3, 9}));
    EXPECT_EQ(a_.num_objs, 4);
    ASSERT_EQ(query_combine_obj_lists(&a_, &b_, 0), TBS_STATUS_OK);
    // 1 and 3 are not in b_, so their slots become 0, while 2 and 9 keep their places.
    EXPECT_EQ(slots(a_), (std::vector<tbs_dbid_t>{0, 2, 0, 9}));
    EXPECT_EQ(a_.num_objs, 2);
}

}  // namespace
