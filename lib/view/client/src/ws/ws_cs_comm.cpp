// Code words of the workspace: the texts of its enumerations and flag sets,
// and the bounded pathname join.
#include "view/ws_cs_comm.h"

#include <cstdio>
#include <cstring>

#include "ks/imsg_hooks.h"
#include "view/view_msgs.h"
#include "view/view_ws.h"

namespace {

// Turns workspace states, actions and flag masks into printable words, and joins a directory and a
// leaf inside a caller's buffer. Masks pass through ws_flags_to_str with a name-and-bit table,
// while name states and update actions index fixed word arrays. Freeze states instead take their
// wording from the message catalog, copied into static buffers that the returned pointers refer
// to. Values outside a known range still yield text, so the enumeration functions return no null.
constexpr int kFrzStates = 4;

// The freeze-state texts, taken from the message catalog at the first call.
char frz_texts[kFrzStates][WS_FRZ_STATE_TEXT_SIZE];
// One flag covers the whole array, so it may be set only after every entry is filled.
bool frz_texts_read = false;
// The one text of an unknown value; the next unknown value overwrites it.
char frz_unknown[WS_FRZ_STATE_TEXT_SIZE];

// A null from the catalog lookup falls back to the table's built-in text at the same index. The
// index is not checked here, so it must be a valid message number.
const char* catalog_text(int index) {
    const char* t = imsg_cat_extractmsg(&_view_view_msg_table, index);
    return t != nullptr ? t : _view_view_msg_table.default_texts[index];
}

}  // namespace

// Each row pairs a name with one bit, from 0x1 up to 0x20000. A mask of 0x21 thus covers
// NEED_CKSUM_CHK and CHECKEDOUT.
const strutl_flag_item_t wso_upd_flag_set[WSO_UPD_FLAG_COUNT] = {
    {"NEED_CKSUM_CHK", 0x1},
    {"NEED_SLINK_RESOLVE", 0x2},
    {"MODIFIED_WSO", 0x4},
    {"NEED_MTIME_ATTR_UPD", 0x8},
    {"NEED_CKSUM_ATTR_UPD", 0x10},
    {"CHECKEDOUT", 0x20},
    {"CHECKOUT_IGNORED", 0x40},
    {"BVZ_SELECTED", 0x80},
    {"BVZ_KEEP_MTIME", 0x100},
    {"INVAL_IF_KEEP_MOD_WSO", 0x200},
    {"NOCHECKOUT_MOD_WSO", 0x400},
    {"ISA_QIB_SLINK", 0x800},
    {"PREV_NOCHECKOUT_MOD_WSO", 0x1000},
    {"CLTXT_NOT_FETCHED", 0x2000},
    {"DIRECTORY_READDIRED", 0x4000},
    {"AUTOMATIC_ECLIPSED", 0x8000},
    {"SURGICAL_UPDATED", 0x10000},
    {"LOAD_SCOPE_CHANGED", 0x20000},
};

// The bits come from the WS_PREF constants that code tests directly, such as
// WS_PREF_WSFILE_NFTP_XPORT in ws_fetch_cltxt, so names and tests cannot drift apart.
const strutl_flag_item_t ws_pref_flag_set[WS_PREF_FLAG_COUNT] = {
    {"SESS_FORCE_LOAD", WS_PREF_SESS_FORCE_LOAD},
    {"SET_CSPEC_NO_UPDATE", WS_PREF_SET_CSPEC_NO_UPDATE},
    {"SET_CSPEC_UNCHANGED", WS_PREF_SET_CSPEC_UNCHANGED},
    {"AUTO_SCOPE_RULE_GEN", WS_PREF_AUTO_SCOPE_RULE_GEN},
    {"DUMP_INFO", WS_PREF_DUMP_INFO},
    {"WSFILE_EVAL_ONLY", WS_PREF_WSFILE_EVAL_ONLY},
    {"WSFILE_NVER_UPD", WS_PREF_WSFILE_NVER_UPD},
    {"WSFILE_UPD_MOD", WS_PREF_WSFILE_UPD_MOD},
    {"WSFILE_NRENAME_MOD", WS_PREF_WSFILE_NRENAME_MOD},
    {"WSFILE_NFTP_XPORT", WS_PREF_WSFILE_NFTP_XPORT},
    {"WSFILE_MAX_NOUPD_MOD_CHK", WS_PREF_WSFILE_MAX_NOUPD_MOD_CHK},
    {"WSFILE_MAX_UPD_MOD_CHK", WS_PREF_WSFILE_MAX_UPD_MOD_CHK},
    {"WSFILE_ALLOW_NON_LOADED_SCOPES", WS_PREF_WSFILE_ALLOW_NON_LOADED_SCOPES},
    {"WSFILE_NO_EXPAND_SCOPES", WS_PREF_WSFILE_NO_EXPAND_SCOPES},
    {"SLINK_NFOLLOW", WS_PREF_SLINK_NFOLLOW},
    {"NO_UPD_COPY_ALIASES", WS_PREF_NO_UPD_COPY_ALIASES},
    {"WALK_DIRONLY", WS_PREF_WALK_DIRONLY},
    {"WALK_NRECURSE", WS_PREF_WALK_NRECURSE},
    {"WALK_POSTORDER", WS_PREF_WALK_POSTORDER},
    {"APPEND_LOG", WS_PREF_APPEND_LOG},
    {"AUTOCOMMIT_RULE_ONLY_CHANGES", WS_PREF_AUTOCOMMIT_RULE_ONLY_CHANGES},
    {"CLTXT_PNAME_ONLY", WS_PREF_CLTXT_PNAME_ONLY},
    {"CLTXT_ONLY_IF_CHANGED", WS_PREF_CLTXT_ONLY_IF_CHANGED},
    {"CLTXT_WANTED", WS_PREF_CLTXT_WANTED},
    {"AUTOMATIC_RESUME_UPDATE", WS_PREF_AUTOMATIC_RESUME_UPDATE},
    {"AUTOMATIC_FORCE_UPDATE", WS_PREF_AUTOMATIC_FORCE_UPDATE},
    {"AUTOMATIC_UPDATE_AUTO_SCOPE", WS_PREF_AUTOMATIC_UPDATE_AUTO_SCOPE},
    {"AUTOMATIC_SURGICAL_UPDATE", WS_PREF_AUTOMATIC_SURGICAL_UPDATE},
    {"UPDATE_FOR_MKELEM", WS_PREF_UPDATE_FOR_MKELEM},
};

// Returns 0 when the whole result fits and 1 otherwise; a null or empty part is left out together
// with its separator.
int ws_concat_pname_sz(char* buf, std::size_t size, const char* dir, const char* leaf) {
    if (buf == nullptr || size == 0) return 1;
    const bool has_dir = dir != nullptr && dir[0] != '\0';
    const bool has_leaf = leaf != nullptr && leaf[0] != '\0';
    int n = 0;
    if (has_dir && has_leaf) {
        const std::size_t len = std::strlen(dir);
        // Since has_dir rules out an empty string, len - 1 is a valid index. Both "/a" and "/a/"
        // joined with "b" give "/a/b".
        n = std::snprintf(buf, size, "%s%s%s", dir, dir[len - 1] == '/' ? "" : "/", leaf);
    } else if (has_dir || has_leaf) {
        n = std::snprintf(buf, size, "%s", has_dir ? dir : leaf);
    } else {
        buf[0] = '\0';
    }
    // snprintf returns the length it needed without the terminator, so n equal to size already
    // means a lost character: "/a/b" needs size 5, and size 4 leaves "/a/" and returns 1.
    return n < 0 || static_cast<std::size_t>(n) >= size ? 1 : 0;
}

const char* view_frz_state_to_str(int state) {
    if (state >= 0 && state < kFrzStates) {
        if (!frz_texts_read) {
            // The catalog numbers of the four texts must be consecutive and in state order, as
            // state 2 reads the first number plus 2.
            for (int i = 0; i < kFrzStates; ++i)
                std::snprintf(frz_texts[i], sizeof frz_texts[i], "%s",
                              catalog_text(VIEW_MSG_FRZ_STATE_NO_RULES + i));
            frz_texts_read = true;
        }
        return frz_texts[state];
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // Here the catalog text is itself the format, so any translation of it must keep a single
    // conversion that takes an int.
    std::snprintf(frz_unknown, sizeof frz_unknown, catalog_text(VIEW_MSG_FRZ_STATE_UNKNOWN),
                  state);
#pragma GCC diagnostic pop
    return frz_unknown;
}

// The count must not exceed the rows of the table passed with it.
const char* ws_flags_to_str(std::uint32_t mask, const strutl_flag_item_t* table, int count) {
    return strutl_flags_to_str(mask, " ", table, count);
}

const char* view_ws_wso_upd_flags_to_str(std::uint32_t mask) {
    return ws_flags_to_str(mask, wso_upd_flag_set, WSO_UPD_FLAG_COUNT);
}

const char* ws_prefs_to_str(std::uint32_t mask) {
    return ws_flags_to_str(mask, ws_pref_flag_set, WS_PREF_FLAG_COUNT);
}

const char* view_ws_name_state_to_str(int state) {
    static const char* const words[] = {"UNKNOWN",     "DISALLOWED_OBJ", "EMPTY",
                                        "PRIVATE",     "NO_WSO",         "SAME_VERSION",
                                        "VER_MODIFIED", "OLD_VERSION",   "MODIFIED",
                                        "CHECKEDOUT"};
    // Taken from the array, so a new word widens the range by itself. States 0 to 9 have words; 10
    // or -1 gives REALLY_UNKNOWN, which stays distinct from state 0, UNKNOWN.
    constexpr int n = static_cast<int>(sizeof words / sizeof words[0]);
    return state >= 0 && state < n ? words[state] : "REALLY_UNKNOWN";
}

const char* view_ws_wso_upd_action_to_str(int action) {
    static const char* const words[] = {"NONE", "OVERWRITE", "RENAME", "SET_MTIME"};
    // The bound 4 is written out and must change together with the words.
    return action >= 0 && action < 4 ? words[action] : "UNKNOWN";
}
