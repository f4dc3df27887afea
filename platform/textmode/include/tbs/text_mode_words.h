// The text modes' words: one word per mode, and a word read back gives its
// mode again.
//
//   0 "transparent"   1 "insert_cr"   2 "cr_only"   3 "strip_cr"
#pragma once

#include "tbs/types.h"

// The mode's word, or null for a mode without one.
const char* tbs_text_mode_to_str(tbs_text_mode_t mode);
// 0 and the mode of an exact word; 1001 for any other text (mode untouched).
tbs_status_t tbs_str_to_text_mode(const char* text, tbs_text_mode_t* mode);
