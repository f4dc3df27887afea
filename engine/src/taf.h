// The transaction activity file ("tarvo.taf"): the overflow files of
// transactions past their commit point whose copy back is not finished.
//
// Integers are in the host's byte order; a file of another order fails its
// state-word check (-907).  The replay of an overflow file is recover.h.
#pragma once

#include <cstdint>

inline constexpr int TAF_ENTRIES = 5;
inline constexpr int TAF_NAME = 1025;
inline constexpr int TAF_ENTRY_SIZE = 1028;  // checksum, name, one pad byte
inline constexpr int TAF_LOCK_BYTES = 5140;  // what the record lock covers
inline constexpr int TAF_HEAD = 6;           // state word and time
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
int taf_add(const char* path);
int taf_del(const char* path);
int taf_syncfiles();
// Number of entries in use (locks and reads the file; writes nothing).
int taf_pending_entries();

std::uint16_t taf_checksum(const char* path);
