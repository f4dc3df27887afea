// File statuses in their three forms, and a file's status read from the
// file system:
//   - the stored form tbs_fstat_db_t: owner and group as security
//     identifiers, a 64-bit size, four times;
//   - the record sent between servers tbs_fstat_t: owner and group as this
//     host's ids, a 32-bit size, the access, modification and change times;
//   - the full form tbs_fstat_full_t that the container operations take: the
//     container kind in its first word, a second word left 0, and the stored
//     record from its ninth byte on.
//
// The stored form's times: 0 the creation time (the modification time when
// read from the file system), 1 the access time, 2 the modification time,
// 3 the change time.  A status read from the file system leaves the word
// after the size and time 1 at 0, since the object database keeps neither.
#pragma once

#include <cstdint>

#include "tbs/types.h"

struct tbs_fstat_full_t {
    std::uint32_t kind;   // the container kind: 1 file, 2 directory, 5 link
    std::uint32_t word2;  // 0
    tbs_fstat_db_t db;
};
static_assert(sizeof(tbs_fstat_full_t) == 144);

// Kinds of the stored form's first word.
inline constexpr std::uint32_t TBS_FSTAT_KIND_NONE = 0;  // anything else
inline constexpr std::uint32_t TBS_FSTAT_KIND_FILE = 1;
inline constexpr std::uint32_t TBS_FSTAT_KIND_DIR = 2;
inline constexpr std::uint32_t TBS_FSTAT_KIND_SLINK = 5;

// Flag words of tbs_get_fstat_db.
inline constexpr int TBS_FSTAT_NO_FOLLOW = 0;  // a final symbolic link is itself
inline constexpr int TBS_FSTAT_FOLLOW = 1;     // a final symbolic link is followed

// 0 or 1072 (a null argument).
tbs_status_t tbs_fstat_cvt_to_full(const tbs_fstat_db_t* db, tbs_fstat_full_t* full);
// flag: 0 (the only value); 0 or 1072.
tbs_status_t tbs_fstat_cvt_from_full(const tbs_fstat_full_t* full, tbs_fstat_db_t* db, int flag);
// flag: 1 (the only value; owner and group as this host's ids).  0, 1072
// for a null argument or another flag, 1077 for a size that the record's 32
// bits cannot hold (the record is then untouched).
tbs_status_t tbs_fstat_cvt_from_db(const tbs_fstat_db_t* db, int flag, tbs_fstat_t* out);

// The status of the file at path, a final link followed or not by the flag
// word (bit 0; the other bits are ignored): 0 with *db filled and *err 0, or
// non-zero (-1) with the system's error number in *err (ENOENT: nothing at
// path; EINVAL for a null argument) and *db untouched.
int tbs_get_fstat_db(const char* path, int flag, tbs_fstat_db_t* db, int* err);

// Compares two files byte for byte: 0 equal, 1 different, -1 when one cannot
// be read (errno set).  Links are followed.
int fileutl_cmp(const char* path1, const char* path2);
