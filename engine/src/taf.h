// The transaction activity file ("tarvo.taf"): the overflow files of
// transactions past their commit point whose copy back is not finished.
//
// Integers are in the host's byte order; a file of another order fails its
// state-word check (-907).  The replay of an overflow file is recover.h.
#pragma once

#include <cstdint>

// File layout:
//   0   2  state word: 0x3EAF; 0x2EAF once a journalling task wrote the
//          file; 0x1EAF an old file without the time field
//   2   4  creation time (seconds since 1970), absent in the old format
//   6      five entries of 1028 bytes (from offset 2 in the old format)
// Entry: 2-byte checksum (0xBEEF + every byte of the path before its
// terminating zero, modulo 65536; 0xBEEF for a free entry), the overflow
// file's path in a 1025-byte field (empty: free), one pad byte (zero).
inline constexpr int TAF_ENTRIES = 5;
inline constexpr int TAF_NAME = 1025;
inline constexpr int TAF_ENTRY_SIZE = 1028;  // checksum, name, one pad byte
inline constexpr int TAF_LOCK_BYTES = 5140;  // what the record lock covers
inline constexpr int TAF_H_STATE = 0;
inline constexpr int TAF_H_TIME = 2;
inline constexpr int TAF_HEAD = 6;  // state word and time
inline constexpr int TAF_E_SUM = 0;
inline constexpr int TAF_E_NAME = 2;
inline constexpr int TAF_FILE_SIZE = TAF_HEAD + TAF_ENTRIES * TAF_ENTRY_SIZE;
inline constexpr int TAF_STATE = 0x3EAF;
inline constexpr int TAF_STATE_JOURNAL = 0x2EAF;
inline constexpr int TAF_STATE_OLD = 0x1EAF;

// Process-wide copy of the five entries (empty text: free entry).
extern char taf_files[TAF_ENTRIES][TAF_NAME];

int taf_open();
int taf_close();
int taf_access(int mode);  // 1: wait until an entry is free
int taf_release();
// With sync_fd, the forcing of the file (synchronous-commit option) is left
// to the caller, who forces it with other files: *sync_fd is the
// descriptor, -1 for none.
int taf_add(const char* path, int* sync_fd = nullptr);
int taf_del(const char* path, int* sync_fd = nullptr);
// taf_del of the entry this task's last taf_add made, without reading the
// file again where nobody else can have freed that entry since.
int taf_del_own(const char* path, int* sync_fd = nullptr);
int taf_syncfiles();
// Number of entries in use (locks and reads the file; writes nothing).
int taf_pending_entries();

std::uint16_t taf_checksum(const char* path);
