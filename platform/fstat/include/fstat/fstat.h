// File walks: the disk usage of a file tree and a scan of a directory tree
// that hands out one path at a time.  Symbolic links are never followed: a
// link counts as itself and a linked directory is not entered.
#pragma once

#include <cstddef>

#include "tbs/types.h"

// Disk-usage flags.
inline constexpr int FILEUTL_DU_RECURSE = 2;  // directories count with everything below them
inline constexpr int FILEUTL_DU_ONE_FS = 4;   // what lies on another file system is left out

// Bytes the tree at path takes on disk (allocated blocks of 512 bytes, each
// inode once); a missing path or one that cannot be read: its errno status
// and *bytes 0.  Entries below that vanish during the walk are skipped.
tbs_status_t fileutl_du(const char* path, int flags, double* bytes);

// Scan options.
inline constexpr int FILEUTL_SCAN_BELOW = 4;  // only the entries directly below the directory

struct fileutl_scan;

// Starts a scan of the tree below dir (dir itself is not handed out): its
// errno status when dir cannot be opened.  Entries come in name order,
// depth first.
tbs_status_t fileutl_scan_tree_begin(const char* dir, int options, fileutl_scan** scan);
// The next path ("<dir>/<relative path>") into buf: 0 with *done 0; at the
// end 0 with *done 1 and buf empty; 1084 when a path does not fit (the
// entry is passed); an errno status when a directory cannot be read.
tbs_status_t fileutl_scan_tree_next(fileutl_scan* scan, std::size_t size, char* buf, int* done);
// Ends the scan (null is ignored).
void fileutl_scan_tree_end(fileutl_scan* scan);
