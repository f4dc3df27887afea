// Caps of the handle layer that bound what a client's calls can make it
// hold.
#pragma once

// Entries of each per-handle cache that the design leaves without a bound
// (names, the element and branch of versions, replica preservation modes):
// first in, first out past this count.
inline constexpr int QIB_CACHE_MAX_ENTRIES = 4096;
