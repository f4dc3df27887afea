// The workspace's code words and the bounded pathname join, held against
// texts written out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "view/ws_cs_comm.h"

namespace {

TEST(WsWords, ConcatPnameJoinsWithOneSlashAndTellsACut) {
    struct row {
        const char* dir;
        const char* leaf;
        const char* want;
    };
    for (const row& r : {row{"/", "a", "/a"}, row{"/x", "a", "/x/a"}, row{"/x/", "a", "/x/a"},
                         row{"d", "", "d"}, row{"d", nullptr, "d"}, row{"", "leaf", "leaf"},
                         row{nullptr, "leaf", "leaf"}, row{nullptr, nullptr, ""},
                         row{"", "", ""}}) {
        char buf[64] = "junk";
        EXPECT_EQ(ws_concat_pname_sz(buf, sizeof buf, r.dir, r.leaf), 0) << r.want;
        EXPECT_STREQ(buf, r.want);
    }
    // "ab/cd" needs 6 bytes: 6 fits, 5 is cut and told.
    char buf[6];
    EXPECT_EQ(ws_concat_pname_sz(buf, 6, "ab", "cd"), 0);
    EXPECT_STREQ(buf, "ab/cd");
    EXPECT_EQ(ws_concat_pname_sz(buf, 5, "ab", "cd"), 1);
    EXPECT_STREQ(buf, "ab/c");
    EXPECT_EQ(ws_concat_pname_sz(buf, 3, nullptr, "abc"), 1);
    EXPECT_STREQ(buf, "ab");
}

TEST(WsWords, FreezeStatesAndTheSharedBufferOfUnknownOnes) {
    EXPECT_STREQ(view_frz_state_to_str(0), "no load rules");
    EXPECT_STREQ(view_frz_state_to_str(1), "loaded");
    EXPECT_STREQ(view_frz_state_to_str(2), "needs full update");
    EXPECT_STREQ(view_frz_state_to_str(3), "updating");
    const char* seven = view_frz_state_to_str(7);
    EXPECT_STREQ(seven, "<unrecognized> (7)");
    const char* minus = view_frz_state_to_str(-1);
    EXPECT_EQ(minus, seven) << "one buffer for every unknown value";
    EXPECT_STREQ(seven, "<unrecognized> (-1)");
    EXPECT_STREQ(view_frz_state_to_str(4), "<unrecognized> (4)");
    // The known texts are not that buffer.
    EXPECT_STREQ(view_frz_state_to_str(1), "loaded");
    EXPECT_STREQ(seven, "<unrecognized> (4)");
}

TEST(WsWords, UpdateFlagsByName) {
    EXPECT_STREQ(view_ws_wso_upd_flags_to_str(0), "");
    EXPECT_STREQ(view_ws_wso_upd_flags_to_str(0x1), "NEED_CKSUM_CHK");
    EXPECT_STREQ(view_ws_wso_upd_flags_to_str(0x10 | 0x2000 | 0x20000),
                 "NEED_CKSUM_ATTR_UPD CLTXT_NOT_FETCHED LOAD_SCOPE_CHANGED");
    // Every bit of the table, in order.
    EXPECT_STREQ(view_ws_wso_upd_flags_to_str(0x3ffff),
                 "NEED_CKSUM_CHK NEED_SLINK_RESOLVE MODIFIED_WSO NEED_MTIME_ATTR_UPD "
                 "NEED_CKSUM_ATTR_UPD CHECKEDOUT CHECKOUT_IGNORED BVZ_SELECTED BVZ_KEEP_MTIME "
                 "INVAL_IF_KEEP_MOD_WSO NOCHECKOUT_MOD_WSO ISA_QIB_SLINK PREV_NOCHECKOUT_MOD_WSO "
                 "CLTXT_NOT_FETCHED DIRECTORY_READDIRED AUTOMATIC_ECLIPSED SURGICAL_UPDATED "
                 "LOAD_SCOPE_CHANGED");
    const strutl_flag_item_t two[] = {{"A", 0x1}, {"B", 0x4}};
    EXPECT_STREQ(ws_flags_to_str(0x5, two, 2), "A B");
    EXPECT_STREQ(ws_flags_to_str(0x4, two, 2), "B");
}

TEST(WsWords, NameStatesAndUpdateActions) {
    const char* const states[] = {"UNKNOWN",      "DISALLOWED_OBJ", "EMPTY",       "PRIVATE",
                                  "NO_WSO",       "SAME_VERSION",   "VER_MODIFIED", "OLD_VERSION",
                                  "MODIFIED",     "CHECKEDOUT"};
    for (int i = 0; i < 10; ++i) EXPECT_STREQ(view_ws_name_state_to_str(i), states[i]);
    EXPECT_STREQ(view_ws_name_state_to_str(10), "REALLY_UNKNOWN");
    EXPECT_STREQ(view_ws_name_state_to_str(-1), "REALLY_UNKNOWN");
    const char* const actions[] = {"NONE", "OVERWRITE", "RENAME", "SET_MTIME"};
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(view_ws_wso_upd_action_to_str(i), actions[i]);
    EXPECT_STREQ(view_ws_wso_upd_action_to_str(4), "UNKNOWN");
    EXPECT_STREQ(view_ws_wso_upd_action_to_str(-1), "UNKNOWN");
}

}  // namespace
