// The workspace's code words and the bounded pathname join, held against
// texts written out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ks/imsg.h"
#include "view/view_ws.h"
#include "view/ws_cs_comm.h"

namespace {

// Each row gives directory, leaf and expected text. An empty or null part drops out together with
// its slash, and a directory already ending in one gets no second.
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
        // Filled beforehand, so the rows that want "" pass only if the join writes the terminator
        // itself.
        char buf[64] = "junk";
        EXPECT_EQ(ws_concat_pname_sz(buf, sizeof buf, r.dir, r.leaf), 0) << r.want;
        EXPECT_STREQ(buf, r.want);
    }
    // "ab/cd" needs 6 bytes: 6 fits, 5 is cut and told.
    char buf[6];
    EXPECT_EQ(ws_concat_pname_sz(buf, 6, "ab", "cd"), 0);
    EXPECT_STREQ(buf, "ab/cd");
    // The size passed counts the terminator: 5 leaves room for four characters, "ab/c", and the
    // return value 1 reports the cut.
    EXPECT_EQ(ws_concat_pname_sz(buf, 5, "ab", "cd"), 1);
    EXPECT_STREQ(buf, "ab/c");
    // The bound holds without a directory too: 3 bytes keep "ab" and the terminator.
    EXPECT_EQ(ws_concat_pname_sz(buf, 3, nullptr, "abc"), 1);
    EXPECT_STREQ(buf, "ab");
}

TEST(WsWords, FreezeStatesAndTheSharedBufferOfUnknownOnes) {
    EXPECT_STREQ(view_frz_state_to_str(0), "no load rules");
    EXPECT_STREQ(view_frz_state_to_str(1), "loaded");
    EXPECT_STREQ(view_frz_state_to_str(2), "needs full update");
    EXPECT_STREQ(view_frz_state_to_str(3), "updating");
    // The pointer is kept, not the text, so that later calls can be seen to rewrite what it shows.
    const char* seven = view_frz_state_to_str(7);
    EXPECT_STREQ(seven, "<unrecognized> (7)");
    const char* minus = view_frz_state_to_str(-1);
    // EXPECT_EQ on two char pointers compares addresses; EXPECT_STREQ compares the texts.
    EXPECT_EQ(minus, seven) << "one buffer for every unknown value";
    EXPECT_STREQ(seven, "<unrecognized> (-1)");
    EXPECT_STREQ(view_frz_state_to_str(4), "<unrecognized> (4)");
    // The known texts are not that buffer.
    EXPECT_STREQ(view_frz_state_to_str(1), "loaded");
    // Still the text for 4: the lookup of 1 in between did not touch the buffer.
    EXPECT_STREQ(seven, "<unrecognized> (4)");
}

TEST(WsWords, UpdateFlagsByName) {
    // No flags give an empty string rather than null, which EXPECT_STREQ would tell apart.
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
    // A table with a gap at 0x2 shows that items are matched by their mask, not by their position:
    // 0x4 finds B, the second entry.
    const strutl_flag_item_t two[] = {{"A", 0x1}, {"B", 0x4}};
    EXPECT_STREQ(ws_flags_to_str(0x5, two, 2), "A B");
    EXPECT_STREQ(ws_flags_to_str(0x4, two, 2), "B");
}

TEST(WsWords, NameStatesAndUpdateActions) {
    // The index is the numeric state, so moving a word here changes which value it is expected
    // for.
    const char* const states[] = {"UNKNOWN",      "DISALLOWED_OBJ", "EMPTY",       "PRIVATE",
                                  "NO_WSO",       "SAME_VERSION",   "VER_MODIFIED", "OLD_VERSION",
                                  "MODIFIED",     "CHECKEDOUT"};
    for (int i = 0; i < 10; ++i) EXPECT_STREQ(view_ws_name_state_to_str(i), states[i]);
    // 10 is the first value past the list and -1 lies below it. The fallback differs from
    // "UNKNOWN", which is the proper word for state 0.
    EXPECT_STREQ(view_ws_name_state_to_str(10), "REALLY_UNKNOWN");
    EXPECT_STREQ(view_ws_name_state_to_str(-1), "REALLY_UNKNOWN");
    const char* const actions[] = {"NONE", "OVERWRITE", "RENAME", "SET_MTIME"};
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(view_ws_wso_upd_action_to_str(i), actions[i]);
    EXPECT_STREQ(view_ws_wso_upd_action_to_str(4), "UNKNOWN");
    EXPECT_STREQ(view_ws_wso_upd_action_to_str(-1), "UNKNOWN");
}

// Every load preference by its word, in the table's order whatever the
// bits' order; the trace of a change only with DUMP_INFO (or tracing),
// the print always.
TEST(WsWords, LoadPreferencesByTheirWords) {
    // The row order is itself expected output and does not follow the bit values: 0x1000 comes
    // first, 0x1 only after the WSFILE rows.
    const struct {
        const char* word;
        std::uint32_t bit;
    } table[] = {
        {"SESS_FORCE_LOAD", 0x1000},       {"SET_CSPEC_NO_UPDATE", 0x2000},
        {"SET_CSPEC_UNCHANGED", 0x10000},  {"AUTO_SCOPE_RULE_GEN", 0x8000},
        {"DUMP_INFO", 0x4000},             {"WSFILE_EVAL_ONLY", 0x400},
        {"WSFILE_NVER_UPD", 0x8},          {"WSFILE_UPD_MOD", 0x20},
        {"WSFILE_NRENAME_MOD", 0x40},      {"WSFILE_NFTP_XPORT", 0x80},
        {"WSFILE_MAX_NOUPD_MOD_CHK", 0x100}, {"WSFILE_MAX_UPD_MOD_CHK", 0x200},
        {"WSFILE_ALLOW_NON_LOADED_SCOPES", 0x100000}, {"WSFILE_NO_EXPAND_SCOPES", 0x1000000},
        {"SLINK_NFOLLOW", 0x1},            {"NO_UPD_COPY_ALIASES", 0x10},
        {"WALK_DIRONLY", 0x2},             {"WALK_NRECURSE", 0x4},
        {"WALK_POSTORDER", 0x80000},       {"APPEND_LOG", 0x20000},
        {"AUTOCOMMIT_RULE_ONLY_CHANGES", 0x40000}, {"CLTXT_PNAME_ONLY", 0x200000},
        {"CLTXT_ONLY_IF_CHANGED", 0x400000}, {"CLTXT_WANTED", 0x800000},
        {"AUTOMATIC_RESUME_UPDATE", 0x2000000}, {"AUTOMATIC_FORCE_UPDATE", 0x4000000},
        {"AUTOMATIC_UPDATE_AUTO_SCOPE", 0x8000000}, {"AUTOMATIC_SURGICAL_UPDATE", 0x10000000},
        {"UPDATE_FOR_MKELEM", 0x20000000},
    };
    // The loop checks each word alone while gathering the union of the bits and the joined words
    // for the combined check below.
    std::uint32_t all = 0;
    std::string words;
    for (const auto& t : table) {
        EXPECT_STREQ(ws_prefs_to_str(t.bit), t.word);
        all |= t.bit;
        words += (words.empty() ? "" : " ") + std::string(t.word);
    }
    EXPECT_EQ(ws_prefs_to_str(all), words);
    // 0x20 is named before 0x1 because its row stands earlier in the table; going up from the
    // lowest bit would swap them.
    EXPECT_STREQ(ws_prefs_to_str(0x20 | 0x1), "WSFILE_UPD_MOD SLINK_NFOLLOW");
    // No word for 0x800: the bit is shown by its value.
    EXPECT_NE(std::string(ws_prefs_to_str(0x800)).find("0x800"), std::string::npos);

    imsg_set_app_name("wswords");
    // Value-initialised, so the preferences start at zero, and the calls below run on this record
    // without opening a workspace.
    static ws_handle_rec rec{};
    ws_handle h = &rec;
    // Each step gets a capture of its own, so output from one call cannot satisfy the check on
    // another.
    const auto err_of = [](auto body) {
        ::testing::internal::CaptureStderr();
        body();
        return ::testing::internal::GetCapturedStderr();
    };
    // DUMP_INFO is not in the set yet, so this change leaves no trace.
    EXPECT_EQ(err_of([&] { ws_set_load_preferences(h, WS_PREF_WSFILE_UPD_MOD, 1); }), "");
    std::string err = err_of([&] { ws_set_load_preferences(h, WS_PREF_DUMP_INFO, 1); });
    // Both words appear although only DUMP_INFO was passed: a last argument of 1 adds to the
    // preferences already there. The newline in the searched text pins the end of the list, while
    // find allows for text before it.
    EXPECT_NE(err.find("ws prefs: DUMP_INFO WSFILE_UPD_MOD\n"), std::string::npos) << err;
    // Silent, though DUMP_INFO was set until this call: the preferences left after the change
    // decide whether it is traced.
    err = err_of([&] { ws_set_load_preferences(h, WS_PREF_DUMP_INFO, 0); });
    EXPECT_EQ(err, "");
    // Clearing took away just the bit passed; the one set first is still there.
    EXPECT_EQ(ws_get_load_preferences(h), WS_PREF_WSFILE_UPD_MOD);
    err = err_of([&] { ws_print_prefs(h); });
    EXPECT_NE(err.find("ws prefs: WSFILE_UPD_MOD\n"), std::string::npos) << err;
    // Zero with 1 does not mean "add nothing": it drops WSFILE_UPD_MOD as well, and the print then
    // reports the defaults instead of a word list.
    ws_set_load_preferences(h, 0, 1);
    err = err_of([&] { ws_print_prefs(h); });
    EXPECT_NE(err.find("default ws preferences set.\n"), std::string::npos) << err;
}

}  // namespace
