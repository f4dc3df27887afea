// The longest texts the object database keeps in the fields a dump reads
// them back into.  The public calls that store such a text refuse a longer
// one (message 87, result 1, nothing written), the load refuses it naming
// its record, and the dump sizes its buffers by them: a database holds no
// text its own dump could not write.
#pragma once

#include <cstddef>

// An object name.
inline constexpr std::size_t DB_DUMP_NAME_MAX = 255;
// A view's host name.
inline constexpr std::size_t DB_DUMP_HOST_MAX = 255;
// The other texts: a view's storage path, a directory entry name, container
// paths, type names, link texts.
inline constexpr std::size_t DB_DUMP_TEXT_MAX = 1023;
