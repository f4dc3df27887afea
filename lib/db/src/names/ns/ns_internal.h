// What the two sources of the namespace module share: reading and
// comparing the names of name entries, the folded-name hash, the directory
// element of a directory version, and the steps of the symbolic links and
// evil twins that the entry operations call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/core/engine_call.h"
#include "base/core/schema.h"
#include "strings/str/str.h"
#include "tbs/types.h"

namespace db::ns {

template <class S>
using entry_rec = typename S::name_entry::record;

// Bytes of a name kept in its entry.
template <class S>
inline constexpr int inline_size = static_cast<int>(sizeof(entry_rec<S>{}.head));

// Longest folded name: the case conversion stops before 1023 bytes.
inline constexpr std::size_t folded_max = 1024;

// The whole name of an entry.
template <class S>
std::string entry_name(db_handle* h, const entry_rec<S>& r) {
    const int in = std::min(r.name_len, inline_size<S>);
    if (r.name_len <= inline_size<S>) {
        if (r.tail != 0) DB_INTERNAL_ERROR();
        return std::string(reinterpret_cast<const char*>(r.head), static_cast<std::size_t>(in));
    }
    char* whole = db__str_get_ovf_str<S>(h, r.tail, r.name_len, r.head, inline_size<S>);
    std::string s(whole, static_cast<std::size_t>(r.name_len));
    db__str_free_str_80(&whole);
    return s;
}

// Whether the entry's name is exactly the len bytes of name: the length and
// the inline part first, the tail only when those agree.
template <class S>
bool entry_name_is(db_handle* h, const entry_rec<S>& r, const char* name, int len) {
    if (r.name_len != len) return false;
    const int in = std::min(len, inline_size<S>);
    if (std::memcmp(r.head, name, static_cast<std::size_t>(in)) != 0) return false;
    if (len <= inline_size<S>) return true;
    return entry_name<S>(h, r) == std::string_view(name, static_cast<std::size_t>(len));
}

// The name converted to lower case (at most 1023 bytes) and its hash.
std::uint32_t folded_hash(const char* name);

// The directory element of a directory version (a version on no branch is
// an internal error).
template <class S>
tbs_dbid_t dir_elem_of(db_handle* h, tbs_dbid_t dir_ver);

// Symbolic link records, for the kind dispatch.
template <class S>
void create_slink(db_handle* h, tbs_dbid_t slink);
template <class S>
void delete_slink_obj(db_handle* h, tbs_dbid_t slink);

// The hand-over of the evil-twin key to a new entry (before it is
// created): an older entry of (element, folded hash, object) with exactly
// the name loses its key.
void hand_over_twin_key(db_handle* h, tbs_dbid_t elem, std::uint32_t fhash, tbs_dbid_t object,
                        const char* name, int len);

}  // namespace db::ns
