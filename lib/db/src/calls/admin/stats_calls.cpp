// The statistics calls of the server's statistics request: no handle, no
// frame.
#include <cstring>

#include "base/core/handle.h"
#include "db/db_admin.h"
#include "db/db_stats.h"
#include "ks/stg.h"
#include "base/stats/stats.h"

namespace {

// Copies a string with its terminator into the area, so "abc" takes 4 bytes.
char* area_copy(stg_area area, const char* text) {
    const std::size_t n = std::strlen(text) + 1;
    auto* p = static_cast<char*>(stg_alloc(area, static_cast<std::uint32_t>(n)));
    std::memcpy(p, text, n);
    return p;
}

}  // namespace

int db_stats_get_all_stats(stg_area area, std::uint32_t* count, db_handle_stats_t** records) {
    return db__stats_get_all_stats(area, count, records);
}

// Hands out exactly one pair. Both strings are copies in the caller's area, so the answer does not
// change when the process's debug string or current call does.
int db_stats_get_debug(stg_area area, std::uint32_t* count, db_debug_pair_t** pair) {
    auto* p = static_cast<db_debug_pair_t*>(stg_alloc(area, sizeof(db_debug_pair_t)));
    // A null call name and the text "No Call" both count as no call, and the answer is then "No
    // Call Info".
    const bool has_call = db_this_call != nullptr && std::strcmp(db_this_call, "No Call") != 0;
    p->debug = area_copy(area, db_debug_string[0] != '\0' ? db_debug_string : "No Debug String");
    p->call = area_copy(area, has_call ? db_this_call : "No Call Info");
    *pair = p;
    *count = 1;
    return DB_OK;
}
