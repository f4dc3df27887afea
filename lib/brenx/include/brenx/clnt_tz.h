// The portable time-zone record of a host: built for this host from the
// process's TZ (a zone file or a POSIX rule) and the system's time-zone
// state, with accessors for its parts.  The record's wire form is the
// broker protocol's clnt_tz_info_t (brenx_proto.h); brenx_tzinfo of the
// broker client fetches another host's.
//
// Zone files are read in the version-1 data block of their format; their
// counts and indexes are checked against the file before anything is used,
// so a damaged file fails to load (the record then has no transitions).
#pragma once

#include <cstdint>

#include "brenx/brenx_proto.h"

enum clnt_tz_status_t : std::int32_t {
    CLNT_TZ_SUCCESS = 0,
    CLNT_TZ_ERROR = 1,
    CLNT_TZ_BAD_VERSION = 2,
    CLNT_TZ_INVALID = 3,
};

inline constexpr std::int32_t CLNT_TZ_VERSION = 1;
inline constexpr std::uint32_t CLNT_TZ_OFFSET_DEFINED = 0x01;
inline constexpr std::uint32_t CLNT_TZ_BIAS_DEFINED = 0x02;
inline constexpr std::uint32_t CLNT_TZ_HAS_DAYLIGHT = 0x04;
inline constexpr std::uint32_t CLNT_TZ_DAYLIGHT_NOW = 0x08;
inline constexpr std::uint32_t CLNT_TZ_ST_NAME_DEFINED = 0x10;
inline constexpr std::uint32_t CLNT_TZ_DT_NAME_DEFINED = 0x20;
inline constexpr std::uint32_t CLNT_TZ_ST_TRANS_DEFINED = 0x40;
inline constexpr std::uint32_t CLNT_TZ_DT_TRANS_DEFINED = 0x80;

inline constexpr int CLNT_TZ_YEAR_MIN = 1971;
inline constexpr int CLNT_TZ_YEAR_MAX = 2037;

// Debian's tzdata directory (with the trailing slash).
inline constexpr const char* CLNT_TZ_ZONE_DIR = "/usr/share/zoneinfo/";

clnt_tz_info_t* clnt_tz_new_info();
void clnt_tz_free_info(clnt_tz_info_t** info);
int clnt_tz_copy(const clnt_tz_info_t* from, clnt_tz_info_t* to);

int clnt_tz_offset(const clnt_tz_info_t* info, std::int32_t* minutes);
int clnt_tz_bias(const clnt_tz_info_t* info, std::int32_t* minutes);
int clnt_tz_dt_defined(const clnt_tz_info_t* info, int* flag);
int clnt_tz_daylight(const clnt_tz_info_t* info, int* flag);
int clnt_tz_st_name(const clnt_tz_info_t* info, char* buf);  // buf of 64 bytes
int clnt_tz_dt_name(const clnt_tz_info_t* info, char* buf);
int clnt_tz_st_trans(const clnt_tz_info_t* info, clnt_tz_date_t* date);
int clnt_tz_dt_trans(const clnt_tz_info_t* info, clnt_tz_date_t* date);

// A new record of this host for the year: 0; 3 (and null) for a year
// outside 1971 .. 2037; 1 (and null) without memory.
int clnt_tz_get_info(int year, clnt_tz_info_t** info);
void clnt_tz_status_msg(int status);

// ---- Test support and the fuzz harness ----------------------------------------

// The result of loading a zone file's bytes into a scratch cache: 1 loaded,
// 0 refused (bad counts, indexes or a short file).
int clnt_tz_check_zone_data(const unsigned char* data, std::size_t size);
// Forgets the zone cache and re-arms the warnings.
void clnt_tz_reset_for_test();
