// The handle table from an empty process: indexes in order of first
// sending, the room's growth, and shut-down destroying each handle once.

#include <gtest/gtest.h>

#include "qibrpc_fake.h"
#include "rpc/qibrpc_internal.h"

namespace {

using qibrpc_fake::handle;
using qibrpc_fake::words;

TEST(HandleTable, IndexesInOrderOfFirstSendingAndTheRoomDoubling) {
    qibrpc_fake::install();
    EXPECT_EQ(qibrpc_n_known_qibhs(), 0u);
    // A request naming index 0 before any handle was sent is undecodable.
    qibrpc_outcome o = QIBRPC_REPLIED;
    qibrpc_fake::serve(24, {0, 0, 0}, &o);
    EXPECT_EQ(o, QIBRPC_UNDECODABLE);

    std::uint32_t index = 99;
    ASSERT_TRUE(qibrpc_qibh_index(handle(5), &index));
    EXPECT_EQ(index, 0u);  // the first handle sent gets index 0
    EXPECT_EQ(qibrpc_known_qibhs_capacity(), 4u);
    ASSERT_TRUE(qibrpc_qibh_index(handle(5), &index));
    EXPECT_EQ(index, 0u);  // the same handle again, the same index
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(qibrpc_qibh_index(handle(n), &index));
        EXPECT_EQ(index, static_cast<std::uint32_t>(n));
    }
    EXPECT_EQ(qibrpc_known_qibhs_capacity(), 4u);
    ASSERT_TRUE(qibrpc_qibh_index(handle(4), &index));
    EXPECT_EQ(index, 4u);
    EXPECT_EQ(qibrpc_known_qibhs_capacity(), 8u);  // the fifth grows the table to 8
    EXPECT_EQ(qibrpc_qibh_at(4), handle(4));
    EXPECT_EQ(qibrpc_qibh_at(5), nullptr);
    // Through the wire: the result form of a handle sends its index.
    qibrpc_fake::clear();
    EXPECT_EQ(qibrpc_fake::words_of(qibrpc_fake::serve(24, {0, 3, 0})), (words{0, 1, 42}));
    EXPECT_EQ(qibrpc_fake::joined(), "qib_ob_get_gen_num(h3)");
}

TEST(HandleTable, ShutDownDestroysEachHandleOnceLastFirst) {
    qibrpc_fake::install();
    std::uint32_t index = 0;
    for (int n : {5, 1, 2, 3, 4}) ASSERT_TRUE(qibrpc_qibh_index(handle(n), &index));
    // Procedure 20 leaves the handle in place: its index still names it.
    qibrpc_fake::serve(20, {0, 1, 2, 0});
    EXPECT_EQ(qibrpc_fake::joined(), "qib_ob_close_resources(h2)");
    EXPECT_EQ(qibrpc_qibh_at(2), handle(2));
    // A scan left open on h1 is closed first, so that its database can close.
    ASSERT_EQ(qibrpc_fake::words_of(qibrpc_fake::serve(8, {0, 1, 0, 7, 1, 0, 1}))[4], 1u);
    qibrpc_fake::clear();
    qibrpc_close_known_qibhs();
    EXPECT_EQ(qibrpc_fake::joined(),
              "qib_ob_cursor_close(h1,scan) qib_ob_destroy_handle(h4) qib_ob_destroy_handle(h3) "
              "qib_ob_destroy_handle(h2) qib_ob_destroy_handle(h1) qib_ob_destroy_handle(h5)");
    EXPECT_EQ(qibrpc_open_cursors(), 0u);
    EXPECT_EQ(qibrpc_fake::open_scans(), 0);
    // A second shut-down finds nothing left, and no index names a handle.
    qibrpc_fake::clear();
    qibrpc_close_known_qibhs();
    EXPECT_EQ(qibrpc_fake::joined(), "");
    qibrpc_outcome o = QIBRPC_REPLIED;
    qibrpc_fake::serve(24, {0, 2, 0}, &o);
    EXPECT_EQ(o, QIBRPC_UNDECODABLE);
}

}  // namespace
