// The words and texts of the workspace's enumerations and flag sets, and the
// bounded pathname join the workspace code uses throughout.
//
// The returned texts are static, except the freeze-state text of an unknown
// value and the flag lists, which live in buffers the next such call
// overwrites (one thread at a time).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ks/strutl.h"

inline constexpr std::size_t WS_FRZ_STATE_TEXT_SIZE = 80;  // each freeze-state text

// dir, "/" unless dir ends in one, leaf; only one given (non-null and not
// empty): that one; neither: "".  0, or 1 when the result was cut to fit.
int ws_concat_pname_sz(char* buf, std::size_t size, const char* dir, const char* leaf);

// 0 "no load rules", 1 "loaded", 2 "needs full update", 3 "updating";
// any other value "<unrecognized> (N)".
const char* view_frz_state_to_str(int state);

// The names of the set bits of the table, separated by blanks.
const char* ws_flags_to_str(std::uint32_t mask, const strutl_flag_item_t* table, int count);

// The wso update flags by name.
extern const strutl_flag_item_t wso_upd_flag_set[];
inline constexpr int WSO_UPD_FLAG_COUNT = 18;
const char* view_ws_wso_upd_flags_to_str(std::uint32_t mask);

// The load preferences by name, in the order traces and the update log
// print them.
extern const strutl_flag_item_t ws_pref_flag_set[];
inline constexpr int WS_PREF_FLAG_COUNT = 29;
const char* ws_prefs_to_str(std::uint32_t mask);

// Name states 0 "UNKNOWN" to 9 "CHECKEDOUT", else "REALLY_UNKNOWN".
const char* view_ws_name_state_to_str(int state);
// Update actions 0 "NONE" to 3 "SET_MTIME", else "UNKNOWN".
const char* view_ws_wso_upd_action_to_str(int action);
