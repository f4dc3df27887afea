// Status codes and their texts.
//
// Code space of tbs_status_t:
//   below 1000                 a system errno value passed through (0 included)
//   1001-1050, 1101-1113,
//   100001-100015, 100022-23   codes of the system, each with a text of its own
//   1051-1089                  codes that stand for system errors
//   anything else              unrecognised (a code from a newer peer)
//
// The system-error codes keep their numbers on every platform; they are
// mapped to and from the host's errno values by errno name.
#pragma once

#include "tbs/types.h"

// Named codes used across the libraries.
inline constexpr tbs_status_t TBS_ST_ERROR = 1001;  // general failure
inline constexpr tbs_status_t TBS_ST_NOT_FOUND = 1002;
inline constexpr tbs_status_t TBS_ST_NOT_OBJECT = 1003;
inline constexpr tbs_status_t TBS_ST_TIMEOUT = 1004;
inline constexpr tbs_status_t TBS_ST_NO_SUCH_OBJECT = 1005;
inline constexpr tbs_status_t TBS_ST_INCOMPATIBLE = 1007;
inline constexpr tbs_status_t TBS_ST_CANCELED = 1046;
inline constexpr tbs_status_t TBS_ST_EPERM = 1051;
inline constexpr tbs_status_t TBS_ST_ENOENT = 1052;
inline constexpr tbs_status_t TBS_ST_EIO = 1055;
inline constexpr tbs_status_t TBS_ST_ENXIO = 1056;
inline constexpr tbs_status_t TBS_ST_ENOMEM = 1062;
inline constexpr tbs_status_t TBS_ST_EACCES = 1063;
inline constexpr tbs_status_t TBS_ST_EEXIST = 1067;
inline constexpr tbs_status_t TBS_ST_EXDEV = 1068;
inline constexpr tbs_status_t TBS_ST_ENODEV = 1069;
inline constexpr tbs_status_t TBS_ST_ENOTDIR = 1070;
inline constexpr tbs_status_t TBS_ST_EISDIR = 1071;
inline constexpr tbs_status_t TBS_ST_EINVAL = 1072;
inline constexpr tbs_status_t TBS_ST_EFBIG = 1077;
inline constexpr tbs_status_t TBS_ST_ENOSPC = 1078;
inline constexpr tbs_status_t TBS_ST_EROFS = 1080;
inline constexpr tbs_status_t TBS_ST_EMLINK = 1081;
inline constexpr tbs_status_t TBS_ST_ELOOP = 1083;
inline constexpr tbs_status_t TBS_ST_ENAMETOOLONG = 1084;
inline constexpr tbs_status_t TBS_ST_ENOTEMPTY = 1085;
inline constexpr tbs_status_t TBS_ST_ESTALE = 1087;
inline constexpr tbs_status_t TBS_ST_EBUSY = 1088;
inline constexpr tbs_status_t TBS_ST_EPFNOSUPPORT = 1089;

// A read-only text for the code, in a per-thread 512-byte buffer (or the
// message layer's per-thread error text) valid until the thread's next call.
const char* tbs_strerror(tbs_status_t status);
// The status code of a system errno value; 1001 for one without a code (0
// included).
tbs_status_t tbs_errno2status(int err);
// The errno value that best stands for a status code.
int tbs_status2errno(tbs_status_t status);
