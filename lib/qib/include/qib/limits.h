// Caps of the repository layer.
//
// Every size a client or a stored record can name that the layer turns into
// memory, work or open resources is bounded by one of these.  A request
// past a cap is not refused: the layer works with the cap and answers with
// what fits (the repository RPC program echoes the client's own figure and
// sends what the capped buffer holds).  The README's "Limits" section lists
// them with what each bounds.
#pragma once

#include <cstdint>

// Longest text a request may carry or ask for: string and path arguments,
// and the text buffers a caller sizes (names, link texts, container paths,
// directory-entry names).
inline constexpr std::uint32_t QIB_TEXT_MAX = 64 * 1024;

// Most items one batch reply may carry (dbids, checkouts, directory
// entries, history events), whatever maximum the request names.
inline constexpr std::uint32_t QIB_BATCH_MAX = 4096;

// Scans one client connection may hold open at once; the next one is
// refused until one ends or is closed.
inline constexpr std::uint32_t QIB_OPEN_SCANS_MAX = 256;

// Entries of each per-handle cache that the design leaves without a bound
// (names, the element and branch of versions, replica preservation modes):
// first in, first out past this count.
inline constexpr int QIB_CACHE_MAX_ENTRIES = 4096;

// Steps a walk along links (symbolic links, hyperlink chains, supertypes,
// parent directories) takes before it gives up as a loop.
inline constexpr std::uint32_t QIB_LINK_WALK_MAX = 1024;
