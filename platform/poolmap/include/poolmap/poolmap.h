// The pool-map library: where pools of a qib live when they are not below
// its storage directory.
//
// The maps come from the mount options of the qib's tag registry entry, a
// comma-separated option list in which each map is one option
//
//     poolmap=<path relative to the storage directory>:<absolute target>
//
// for instance "rw,poolmap=s/sdft:/big/pools/sdft,poolmap=c/cdft:/x/cdft".
// The option may repeat; other options are ignored.  The relative path may
// not begin with "/" and holds no ":", the target begins with "/"; trailing
// "/" of either is dropped.  A translation replaces the longest source path
// that equals the given path or is a whole-component prefix of it
// ("s/sdft" applies to "s/sdft/12" but not to "s/sdft2") by its target,
// keeping the rest of the path; when no map applies the caller's buffer is
// left empty.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ks/stg.h"
#include "tbs/types.h"

// One path of a map: a string, its length and the size of its buffer.
struct poolmap_entry_t {
    char* path;
    std::uint32_t len;
    std::uint32_t size;
};

// Most maps one option list may hold.
inline constexpr std::int32_t POOLMAP_MAX_ENTRIES = 256;

// Parses the options: *count maps, the two tables (equal length, in option
// order) and their strings allocated in the area.  0 (also with no map, the
// tables then null); 1072 for a malformed poolmap option or more than
// POOLMAP_MAX_ENTRIES maps, 1062 when the area is exhausted (count 0 and
// null tables in both cases).
tbs_status_t poolmap_crack_mntopts(const char* options, stg_area area, std::int32_t* count,
                                   poolmap_entry_t** sources, poolmap_entry_t** targets);

// The translation of a pool's path ("s/sdft") and of any storage-relative
// path ("s/sdft/3/4f/x"): 0 with the translated path in the buffer, or an
// empty buffer when no map applies; 1084 when it does not fit (the buffer
// emptied); 1072 for a null path or a buffer of size 0.
tbs_status_t poolmap_translate_poolname(const char* pool_path, std::int32_t count,
                                        const poolmap_entry_t* sources,
                                        const poolmap_entry_t* targets, std::size_t size,
                                        char* buf);
tbs_status_t poolmap_translate_pathname(const char* path, std::int32_t count,
                                        const poolmap_entry_t* sources,
                                        const poolmap_entry_t* targets, std::size_t size,
                                        char* buf);
