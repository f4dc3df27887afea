// The codes with texts of their own and where their texts live in the
// common table.
#pragma once

#include "tbs/types.h"

namespace tbs_detail {

struct status_text {
    tbs_status_t code;
    int index;  // index of the text in _tbs_cmsg_tbs_msg_table
};

extern const status_text status_texts[];
extern const int status_text_count;

}  // namespace tbs_detail
