// Line ends of cleartexts: the text-mode copy of a raw cleartext, and the
// raw form of a text-mode file with its line count.
//
// Text modes (tbs_text_mode_t), carriage return 13, line feed 10:
//
//   mode  ver_format_cltxt (raw to mode)   ver_unformat_cltxt (mode to raw)  lines counted
//   0     copied unchanged                 no output file                    line feeds
//   1     LF becomes CR LF                 every CR dropped                  line feeds
//   2     LF becomes CR                    every CR becomes LF               carriage returns
//   3     CR LF becomes LF                 LF becomes CR LF                  line feeds
//
// Any other mode copies the bytes unchanged and counts nothing.  In mode 3
// of ver_format_cltxt a CR that no LF follows stays, also as the last byte.
// A last line without its line end is not counted.
//
// Both convert through buffered I/O in blocks; neither opens a transaction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tbs/types.h"
#include "tbs/xdr_records.h"

// Pathname buffers of both operations, and the converted file's name.
inline constexpr std::size_t VER_CLTXT_PNAME_SIZE = 1024;
// Bytes read per block.
inline constexpr std::size_t VER_CLTXT_BLOCK_SIZE = 64 * 1024;

// Writes the text-mode copy of source into target.  A source not beginning
// with "/" lies below the storage directory; an empty target is the
// record's temporary container (storage/cltxt_pool_pname/tmp_cont_pname).
// The source is opened before the target is created or truncated, and a
// target that is a symbolic link is refused.  0; 1002 when a file cannot be
// opened; 1055 on a read or write error; 1084 (an internal error) when a
// pathname is too long; 1072 for missing arguments.  Every failure clears
// the record's cltxt_cont_pname, so that the construction's clean-up deletes
// the temporary container.
tbs_status_t ver_format_cltxt(const char* storage, const char* source, const char* target,
                              tbs_text_mode_t mode, qib_cltxt_info_t* record);

// Reads the file in the mode, counts its lines and, for a mode other than
// 0, writes its raw form to a new temporary file whose pathname (a heap
// block of 1024 bytes: stg_free it, and remove the file) comes back in
// *converted; mode 0 gives none.  0; 1001 when no memory; 1002 when the
// file cannot be opened or the temporary file created; 1055 on a read or
// write error; 1072 for missing arguments.  On failure *lines is 0,
// *converted null, and no temporary file is left behind.
tbs_status_t ver_unformat_cltxt(const char* pathname, tbs_text_mode_t mode, std::uint64_t* lines,
                                char** converted);
