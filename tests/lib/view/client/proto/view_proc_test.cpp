// The procedure numbers by the server's level and the view's kind.
#include <gtest/gtest.h>

#include <cstring>

#include "view/view_handle.h"
#include "view/view_ops.h"

namespace {

// The handle points at the vsh inside the same object, so a fixture has to be used where it was
// built; a copy would still point into the original. For a view that is not automatic the known
// flag stays 0 as well, so those cases run with the kind unknown rather than known to be ordinary.
struct fixture {
    view_shared_handle vsh{};
    view_handle_rec h{};
    fixture(std::uint32_t level, bool automatic, int tcp) {
        vsh.level = level;
        vsh.automatic = automatic ? 1 : 0;
        vsh.automatic_known = automatic ? 1 : 0;
        vsh.tcp = tcp;
        h.vsh = &vsh;
    }
};

// Where an operation has no form of its own for automatic views, the automatic column repeats the
// later one; the test relies on that equality to choose what it expects.
struct row {
    view_level_op_t op;
    std::uint32_t automatic, later, v8;
};

// Written from the table of the program, not from the code's.
const row rows[] = {
    {VIEW_OP_GETATTR, 131, 108, 22},
    {VIEW_OP_REPLICA_ROOT_EXT, 124, 105, 23},
    {VIEW_OP_LOOKUP_EXT, 132, 121, 101},
    {VIEW_OP_WS_LOAD_ONE_OBJECT_EXT, 125, 92, 92},
    {VIEW_OP_WS_LOAD_ONE_SLINK, 126, 93, 93},
    {VIEW_OP_WS_BEGIN_LOAD_SESSION, 127, 72, 72},
    {VIEW_OP_WS_GET_UNVISITED_WSOS, 133, 77, 77},
    {VIEW_OP_SETATTR, 109, 109, 3},
    {VIEW_OP_CREATE, 110, 110, 4},
    {VIEW_OP_REMOVE, 111, 111, 5},
    {VIEW_OP_RENAME, 114, 114, 6},
    {VIEW_OP_SYMLINK, 116, 116, 7},
    {VIEW_OP_MKDIR, 112, 112, 8},
    {VIEW_OP_RMDIR, 113, 113, 9},
    {VIEW_OP_LOOKUP, 107, 107, 100},
    {VIEW_OP_CHANGE_OID, 118, 118, 13},
    {VIEW_OP_CHANGE_MTYPE, 117, 117, 18},
    {VIEW_OP_LINK, 115, 115, 20},
    {VIEW_OP_FIND_OID, 120, 120, 34},
    {VIEW_OP_WINK, 123, 123, 28},
    {VIEW_OP_REVALIDATE, 106, 106, 16},
    {VIEW_OP_STATISTICS, 122, 122, 60},
};

TEST(ViewProcs, ByLevelAndAutomaticView) {
    for (const row& r : rows) {
        std::uint32_t proc = 0;
        const char* label = nullptr;
        // The level-10 handle has tcp 0 and must still get the same numbers as level 9 with tcp 1,
        // so the transport plays no part for these operations.
        fixture v8(8, false, 1), v9(9, false, 1), v10(10, false, 0), automatic(8, true, 1);
        ASSERT_EQ(view_proc_for(&v8.h, r.op, &proc, &label), 0);
        EXPECT_EQ(proc, r.v8) << r.op;
        ASSERT_EQ(view_proc_for(&v9.h, r.op, &proc, &label), 0);
        EXPECT_EQ(proc, r.later) << r.op;
        ASSERT_EQ(view_proc_for(&v10.h, r.op, &proc, &label), 0);
        EXPECT_EQ(proc, r.later) << r.op;
        // An automatic view takes its own form, even from a level-8 server;
        // without one the level decides.
        ASSERT_EQ(view_proc_for(&automatic.h, r.op, &proc, &label), 0);
        // The automatic fixture is at level 8. GETATTR has 131 against 108, so 131 is expected;
        // SETATTR has 109 in both columns, so the level decides and 3 is expected.
        EXPECT_EQ(proc, r.automatic == r.later ? r.v8 : r.automatic) << r.op;
        ASSERT_NE(label, nullptr);
    }
    std::uint32_t proc = 0;
    const char* label = nullptr;
    fixture v8(8, false, 1);
    ASSERT_EQ(view_proc_for(&v8.h, VIEW_OP_GETATTR, &proc, &label), 0);
    EXPECT_STREQ(label, "view_GETATTR_V8");
    fixture automatic(10, true, 1);
    ASSERT_EQ(view_proc_for(&automatic.h, VIEW_OP_LOOKUP_EXT, &proc, &label), 0);
    EXPECT_STREQ(label, "view_LOOKUP_EXT_V9PLUS");
}

TEST(ViewProcs, EntriesWithAttributesNeedLevelTenOverTcp) {
    // The 7 is a marker: after the refusals below it must still be there, which shows that a
    // refused call does not write the number.
    std::uint32_t proc = 7;
    const char* label = nullptr;
    fixture v10(10, false, 1), v9(9, false, 1), udp(10, false, 0), udp9(9, false, 0);
    ASSERT_EQ(view_proc_for(&v10.h, VIEW_OP_READDIR_PLUS, &proc, &label), 0);
    EXPECT_EQ(proc, 135u);
    EXPECT_STREQ(label, "view_readdir_plus");
    proc = 7;
    EXPECT_EQ(view_proc_for(&v9.h, VIEW_OP_READDIR_PLUS, &proc, &label), 1007);
    EXPECT_EQ(view_proc_for(&udp.h, VIEW_OP_READDIR_PLUS, &proc, &label), 1089);
    // With both the level and the transport wrong the answer is 1007, so the level is judged
    // before the transport.
    EXPECT_EQ(view_proc_for(&udp9.h, VIEW_OP_READDIR_PLUS, &proc, &label), 1007);
    EXPECT_EQ(proc, 7u);
    // This handle passed above for a real operation, so the 1072 is due to the operation value
    // alone.
    EXPECT_EQ(view_proc_for(&v10.h, VIEW_OP_COUNT, &proc, &label), 1072);
}

}  // namespace
