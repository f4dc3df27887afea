// The list calls among the public calls: the caller's count 0 first, every
// entry of the caller's list an input dbid, only the first `limit` entries
// handled, and a list naming an object that does not exist answers 8 also
// when that entry lies beyond the limit.  And the check of a caller's count
// of entries that the array calls share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "base/frame/frame.h"

namespace db {

// The caller's unsigned count of an array of entries as the record code's
// int: a count no int holds, or entries missing behind a nonzero count,
// cannot be a real array and are refused.
inline int entry_count(const db_handle* h, std::uint32_t n, const void* entries) {
    if (n > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
        (n != 0 && entries == nullptr))
        refuse(h);
    return static_cast<int>(n);
}

// The entries from `from` on must exist (the dbid-miss path: result 8).
template <class S>
void require_objects(db_handle* h, const tbs_dbid_t* list, int from, int to) {
    eng e(h);
    for (int i = from; i < to; ++i) e.find_dbid(S::object::dbid, list[i]);
}

// Each nonzero dbid must name an object (the dbid-miss path: result 8).
template <class S>
void require_present(db_handle* h, std::initializer_list<tbs_dbid_t> dbids) {
    for (tbs_dbid_t d : dbids)
        if (d != 0) require_objects<S>(h, &d, 0, 1);
}

// body(schema tag, entries handled) -> void; *count is set to the number
// handled when it returns.
template <class F>
int list_call(db_handle* h, const call_spec& spec, std::initializer_list<tbs_dbid_t> inputs,
              const tbs_dbid_t* list, int n, int limit, int* count, F&& body) {
    *count = 0;
    return call(h, spec, inputs, [&](auto s) {
        const int total = list_count(n);
        db__err_input_dbid_array(list, total);
        const int handled = std::min(total, limit);
        require_objects<decltype(s)>(h, list, handled, total);
        body(s, handled);
        *count = handled;
        return DB_OK;
    });
}

}  // namespace db
