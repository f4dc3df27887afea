// The bookkeeping files of a view storage directory: the access
// information ".access_info" and the administration data files of
// admin/view_space.
//
// ".access_info" (text, one record a line):
//   -ver 2
//   -ai <first> <key> 0x<flags> <user sid> <group sid> 0x<second> <text>
// (version 1, still read: numeric uid and gid in place of the two sids).
// The text is the rest of the line; an empty one is stored as "<>".  A
// later record with a key replaces an earlier one.  The file is replaced
// whole: written as ".access_info_tmp", created anew without following a
// link left at that name, forced to disk and renamed over the old one.
//
// Administration data files: admin/view_space/<seconds since the epoch>,
// one a sample, created exclusively (mode 0644, the storage owner's).  The
// one data kind is VIEW_RINFO_VIEW_SPACE.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "ks/credutl_sid.h"
#include "ks/stg.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

inline constexpr const char* VIEW_ACCESS_INFO_TMP_SUFFIX = "_tmp";
inline constexpr int VIEW_ACCESS_INFO_VERSION = 2;
inline constexpr std::uint32_t VIEW_RAW_ACCESS_FIRST_CAPACITY = 16;
inline constexpr std::uint32_t VIEW_ACCESS_NO_DETAILS = 0x3;  // flag bits: no user details
inline constexpr const char* VIEW_ACCESS_EMPTY_TEXT = "<>";
inline constexpr std::uint32_t VIEW_RINFO_LIST_FIRST_CAPACITY = 5;
inline constexpr int VIEW_RINFO_CREATE_ATTEMPTS = 11;
inline constexpr mode_t VIEW_RINFO_DIR_MODE = 0744;
inline constexpr mode_t VIEW_RINFO_FILE_MODE = 0644;
inline constexpr long VIEW_SECONDS_PER_DAY = 86400;

// 813c2c0c-4e51-11d2-928c-00c04f8ece30
extern const tbs_uuid_t VIEW_RINFO_VIEW_SPACE;

struct view_raw_access_info_t {
    std::int32_t first;
    std::int32_t key;
    std::uint32_t flags;
    std::uint32_t second;
    credutl_sid_t user;
    credutl_sid_t group;
    char* text;  // heap (stg)
};

struct view_raw_access_info_vec_t {
    std::uint32_t count;
    std::uint32_t capacity;
    view_raw_access_info_t* records;  // heap (stg)
};

// A missing file is an empty table.  *old_format 1 for a version-1 file.
tbs_status_t view_load_raw_access_info_vec(const char* stg, view_raw_access_info_vec_t* vec,
                                           int* old_format);
tbs_status_t view_store_raw_access_info_vec(const char* stg, const view_raw_access_info_vec_t* vec);
view_raw_access_info_t* view_lookup_raw_access_info(view_raw_access_info_vec_t* vec,
                                                    std::int32_t key);
tbs_status_t view_upd_raw_access_info(view_raw_access_info_vec_t* vec, std::int32_t first,
                                      std::int32_t key, std::uint32_t flags,
                                      const credutl_sid_t* user, const credutl_sid_t* group,
                                      std::uint32_t second, const char* text);
void view_free_raw_access_info_vec(view_raw_access_info_vec_t* vec);

std::FILE* view_rinfo_open_write(const char* stg, const tbs_uuid_t* kind);
std::FILE* view_rinfo_open_read(const char* stg, const tbs_uuid_t* kind, time_t when);
// The times of all data files, in directory order, in a growable array of
// the area (stg_array_create).
tbs_status_t view_rinfo_list(const char* stg, const tbs_uuid_t* kind, stg_area area, int* count,
                             time_t** times);
void view_rinfo_free_list(const char* stg, time_t* times);
// Files older than the days: the newest of each calendar month (local
// time) stays, the others go.  Files within the days all stay.
tbs_status_t view_rinfo_scrub(const char* stg, const tbs_uuid_t* kind, int days);

// ---- Test support -------------------------------------------------------------------

// The clock of the administration data files and the wait between two
// creation attempts (null: the time of day, one second of sleep).
using view_rinfo_clock_fn = time_t (*)();
using view_rinfo_wait_fn = void (*)();
void view_rinfo_set_clock_for_test(view_rinfo_clock_fn clock, view_rinfo_wait_fn wait);
