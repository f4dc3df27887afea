// What the modules of the view storage files share.
#pragma once

#include "tbs/status.h"

namespace view_detail {

// The system's text of an errno value.
inline const char* errtext(int err) {
    return tbs_strerror(tbs_errno2status(err));
}

}  // namespace view_detail
