// Whole text files as strings.
//
// The operations report through the "ks" table (unless silent) and through
// their results; errno keeps the cause.
#pragma once

#include <cstddef>
#include <cstdio>

#include "ks/stg.h"

// Writes text to path (created or truncated); a null text writes nothing.
// mode is accepted for callers and changes nothing.  0, or 1.
int strutl_write(const char* text, const char* path, int mode, int silent);

// The whole file as a string in area (STG_AREA_HEAP: stg_free).  A missing
// file gives an empty string with missing_is_empty; null on failure (EFBIG
// when the file changed size while it was read).
char* strutl_read(stg_area area, const char* path, int mode, int silent, int missing_is_empty);

// The rest of the stream.  size 0: grows as needed; otherwise a fixed
// buffer of size bytes, and *grew (may be null) is set when the stream held
// more than fits.  Null on failure.
char* strutl_read_fp(stg_area area, std::size_t size, std::FILE* fp, int silent, int* grew);
