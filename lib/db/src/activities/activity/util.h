// Small helpers shared by the activity, activity-type and role modules.
#pragma once

#include "base/frame/module.h"

namespace db::activity {

// A new NUL-terminated copy of a shared text; null for string id 0.
template <class S>
char* copy_text(db_handle* h, db_strid_t id) {
    if (id == 0) return nullptr;
    char* p = nullptr;
    db__str_get_ascii_str<S>(h, id, &p);
    return p;
}

}  // namespace db::activity
