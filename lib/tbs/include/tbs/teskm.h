// Version-extended names, derived-object ids, the workstation flags and the
// view-root directories.
//
// A path name reaches past an element to one of its versions, or to a
// derived object, with the version-extended naming suffix: the element's
// name, the suffix and a version or derived-object id (x.c@@/main/2).  The
// versioning file system defines the suffix; it is asked once per process
// and "@@" is used without the file system.  The view roots (where views
// appear on this host) are asked of the file system once as well.
//
// Every cache is filled once under tbs_teskm_mutex and read without it.
#pragma once

#include <cstdint>

#include "tbs/types.h"

inline constexpr const char* TBS_DEFAULT_VXSUFFIX = "@@";

// Workstation flags.
inline constexpr std::uint32_t TBS_WS_NO_VIEW_ROOT = 1;  // no view-root device opens
inline constexpr std::uint32_t TBS_WS_NO_WS = 2;         // VELKA_NO_WS is "TRUE"
inline constexpr std::uint32_t TBS_WS_NO_DYN_VIEW = 4;   // the dynamic-view device does not open

const char* tbs_get_vxsuffix(int silent);
// output (1024 bytes) = prefix, the suffix, tail (null parts empty); 0.
tbs_status_t tbs_version_ext_pname(char* out, const char* prefix, const char* tail);
tbs_status_t tbs_version_ext_pname_sil(char* out, const char* prefix, const char* tail, int silent);
// The directory of path, "^" and the suffix, the leaf and tail: /src/x.c
// gives /src/^@@/x.c.  1001 when the path cannot be split.
tbs_status_t tbs_version_prefix_pname(char* out, const char* path, const char* tail);
tbs_status_t tbs_version_prefix_pname_sil(char* out, const char* path, const char* tail,
                                          int silent);
// 1 when path or one of its leading parts ends with the suffix, with the
// suffix's position in *index; else 0.
int tbs_pname_contains_version_suffix_at_index(const char* path, int* index);
int tbs_pname_contains_version_suffix(const char* path);
// Cuts a trailing suffix off text in place; returns text.
char* tbs_strip_ver_ext_chars(char* text);
// The id string of a derived object: the short date-time token of the third
// time stamp of its file status, "." and number.  0, or 1001.
tbs_status_t tbs_format_do_idstr(char* out, int unused, const tbs_fstat_db_t* fstat,
                                 unsigned long number);
// Splits name@@<date>.<number>: 0 with the suffix's position and the
// number; 1001 when the name does not have that form.
tbs_status_t tbs_decode_do_pname(const char* name, int* suffix_pos, unsigned long* number);

std::uint32_t tbs_tesk_ws_flags();
std::uint32_t tbs_tesk_ws_dyn_flags();

// The view-root directory of a type (0 dynamic, 1 other) into out (1024
// bytes), with "/" and tail when tail is not empty.  0; 1001 when the view
// root is empty and no tail was given; 1002 when the device's command
// failed; 1003 when the device does not open.
tbs_status_t tbs_view_root_type(int vrtype, char* out, const char* tail);
tbs_status_t tbs_view_root(char* out, const char* tail);
