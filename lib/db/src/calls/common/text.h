// Texts of the string store copied into a caller's buffer by the public
// calls: cut to size - 1 characters and terminated when they do not fit.
#pragma once

#include <cstddef>

#include "base/core/handle.h"
#include "db/db.h"
#include "ks/strutl.h"
#include "strings/str/str.h"

namespace db {

// The string as text into the caller's buffer: 0, or 14 when it was cut.
template <class S>
int copy_text(db_handle* h, db_strid_t strid, int size, char* buffer) {
    str_buffer text;
    db__str_get_ascii_str<S>(h, strid, &text.p);
    return strutl_cpy_buf(buffer, text.p, static_cast<std::size_t>(size)) != 0 ? DB_TOO_SMALL
                                                                               : DB_OK;
}

}  // namespace db
