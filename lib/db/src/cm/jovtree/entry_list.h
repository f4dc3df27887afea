// Lists of fixed-size entries kept whole in one private string of the string
// store, whose string id is a field of the record that owns the list: the
// baseline lists of components and timelines, the change sets of jov
// activities, the change-set lists of baselines and checkpoints.
//
// A list of n entries is a string of exactly n x size bytes, the entries
// back to back as the caller holds them (host byte order); an empty list is
// string id 0.  The operations store and return the entries as they are and
// never look inside.  Both schemas.
#pragma once

#include <climits>
#include <cstring>

#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "ks/stg.h"
#include "strings/str/str.h"
#include "tbs/types.h"

namespace db::jov {

// Replaces the list in `field` of the record with the dbid.  The record is
// found first, so that a missing one stores nothing; the new string is
// stored before the record names it and the old one dropped after, so a
// failed write leaves the record naming a live string.  A count below 0, or
// a list too long for one string, is refused (message 87, result 1).
template <class S>
void store_list(db_handle* h, long key_field, tbs_dbid_t dbid, long field, const void* entries,
                int n, std::size_t size) {
    if (n < 0 || static_cast<std::size_t>(n) > static_cast<std::size_t>(INT_MAX) / size) refuse(h);
    if (n > 0 && entries == nullptr) refuse(h);
    const int length = static_cast<int>(static_cast<std::size_t>(n) * size);
    eng e(h);
    e.find_dbid(key_field, dbid);
    const DB_ADDR at = e.crget();
    const db_strid_t list = db__str_store_unshared_str<S>(h, entries, length);
    e.crset(at);
    db_strid_t old = 0;
    e.crread(field, &old);
    e.crwrite(field, &list);
    db__str_delete_str<S>(h, old);
}

// A new copy of the list in `field` (n x size bytes, at least one byte so
// that it can always be freed) and its count; a length that is not a whole
// number of entries drops the remainder.
template <class S>
int load_list(db_handle* h, long key_field, tbs_dbid_t dbid, long field, std::size_t size,
              void** entries) {
    eng e(h);
    e.find_dbid(key_field, dbid);
    db_strid_t list = 0;
    e.crread(field, &list);
    str_buffer bytes;
    int length = 0;
    db__str_get_str<S>(h, list, &bytes.p, &length);
    const std::size_t n = static_cast<std::size_t>(length) / size;
    void* copy = stg_malloc(static_cast<std::uint32_t>(n * size));
    if (copy == nullptr) DB_INTERNAL_ERROR();
    if (n > 0) std::memcpy(copy, bytes.p, n * size);
    *entries = copy;
    return static_cast<int>(n);
}

// Frees a list of load_list (null accepted).
inline void free_list(void* entries) {
    stg_free(entries);
}

}  // namespace db::jov
