// Common types shared by the repository layers.
//
// Members that travel as 32-bit words are declared as 32-bit types, so that
// a record means the same on every host and its XDR never loses a high half.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ks/credutl_sid.h"

// Status code: 0 for success; see tbs/status.h for the code space.
using tbs_status_t = std::int32_t;
inline constexpr tbs_status_t TBS_STATUS_OK = 0;

using tbs_boolean_t = std::int32_t;
inline constexpr tbs_boolean_t TBS_FALSE = 0;
inline constexpr tbs_boolean_t TBS_TRUE = 1;

// A record identifier inside one qib database, 0 for none.
using tbs_dbid_t = std::uint32_t;
inline constexpr tbs_dbid_t TBS_DBID_NULL = 0;

using tbs_ftype_t = std::uint32_t;
using tbs_fmode_t = std::uint32_t;
using tbs_byte_t = std::uint8_t;
using tbs_notify_delivery_mask_t = std::uint32_t;
// Transaction id.
using xid_t = std::uint32_t;

// Meta-type number of a repository object; the numbers belong to the object
// database.
using qib_mtype_t = std::int32_t;

// Text mode of a view.
using tbs_text_mode_t = std::int32_t;
inline constexpr tbs_text_mode_t TBS_TEXT_MODE_RAW = 0;
inline constexpr tbs_text_mode_t TBS_TEXT_MODE_LF_TO_CRLF = 1;
inline constexpr tbs_text_mode_t TBS_TEXT_MODE_LF_TO_CR = 2;
inline constexpr tbs_text_mode_t TBS_TEXT_MODE_CRLF_TO_LF = 3;

// Fixed text buffers.
inline constexpr std::size_t TBS_NAME_SIZE = 256;
inline constexpr std::size_t TBS_PNAME_SIZE = 1024;
inline constexpr std::size_t TBS_HOSTNAME_SIZE = 64;
using tbs_name_t = char[TBS_NAME_SIZE];
using tbs_pname_t = char[TBS_PNAME_SIZE];
using tbs_hostname_t = char[TBS_HOSTNAME_SIZE];

// A time with microseconds as it travels and is stored: two 32-bit words.
struct tbs_timeval_t {
    std::int32_t tv_sec;
    std::int32_t tv_usec;
};

// File status record sent between servers: seventeen 32-bit words.
struct tbs_fstat_t {
    std::uint32_t kind;  // container kind: 1 file, 2 directory
    std::uint32_t mode;
    std::uint32_t nlink;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t size;
    std::uint32_t ino;
    std::uint32_t dev;
    std::uint32_t rdev;
    std::uint32_t blksize;
    std::uint32_t blocks;
    tbs_timeval_t atime;
    tbs_timeval_t mtime;
    tbs_timeval_t ctime;
};
static_assert(sizeof(tbs_fstat_t) == 68);

// Stored file status of an object (136 bytes): owner and group as sids.
struct tbs_fstat_db_t {
    std::uint32_t kind;  // 0 none, 1 regular file, 2 directory, 5 symbolic link
    std::uint32_t mode;
    std::uint32_t nlink;
    std::uint32_t word4;
    credutl_sid_t owner;
    credutl_sid_t group;
    std::int64_t size;
    std::uint32_t node;
    tbs_timeval_t times[4];
};
static_assert(offsetof(tbs_fstat_db_t, owner) == 16);
static_assert(offsetof(tbs_fstat_db_t, group) == 50);
static_assert(offsetof(tbs_fstat_db_t, size) == 88);
static_assert(offsetof(tbs_fstat_db_t, node) == 96);
static_assert(offsetof(tbs_fstat_db_t, times) == 100);
static_assert(sizeof(tbs_fstat_db_t) == 136);

// Directory entry of a listing; the name lies in the caller's names buffer.
struct tbs_dirent_t {
    std::uint32_t offset;  // the entry's place in its directory version
    tbs_dbid_t dbid;       // the object the name denotes
    char* name;
};
