// The host's registry settings in its host configuration directory, the
// process's default region override and the user region map of web users.
//
// Files (host configuration directory):
//   "rgy_hosts.conf"   first word the registry host (at most 63 characters),
//                      second word the backup host list (at most 63; names
//                      separated by ":" or ";"), which may be absent;
//                      written as "%s\n%s\n"
//   "rgy_region.conf"  first word the host's default region (at most 32),
//                      second word (at most 32, not used for the default
//                      region), which may be absent; written as "%s\n%s\n"
//   "rgy_svr.conf"     the registry server type name alone (read and
//                      written by the server-type calls with the rules here)
// Words are separated by any white space; a missing word reads as "".
//
// A file is replaced safely: the new text goes to "<file>.new", the current
// file is copied to "<file>.old" (which stays), and a rename puts the new
// file in place.
//
// User region map file (named by ZEPHWEB_USER_REGION_MAPFILE): blocks of a
// region name followed by member tokens up to a token beginning with "}"
// (the rest of that line is ignored), typically
//     south = { alice group:staff %DEFAULT% }
// Tokens are separated by "=", blanks, tabs, "{" and newlines; "#" starts a
// comment; lines are taken in pieces of at most 1022 characters; region
// names are cut to 32 characters.  A member is a group ("group:<name>"),
// the default marker "%DEFAULT%" or a user name.  A user's own block wins at
// once; otherwise the last matching group's block, else the last default
// block.  A name with a domain ("dom/name") matches only that domain; one
// without matches the name in any domain.
#pragma once

#include <cstdio>

#include "tbs/types.h"

inline constexpr const char* RGY_HOSTS_CONF = "rgy_hosts.conf";
inline constexpr const char* RGY_REGION_CONF = "rgy_region.conf";
inline constexpr const char* RGY_SVR_CONF = "rgy_svr.conf";
inline constexpr int RGY_HOSTNAME_SIZE = 64;  // 63 characters and the terminator
inline constexpr int RGY_REGION_SIZE = 33;    // 32 characters and the terminator
inline constexpr int RGY_PATHNAME_SIZE = 1024;

// Each returns 0, or 1001 when a file cannot be read or written or a word
// does not fit its buffer (with its terminator).  Lengths count the
// terminator.  The set calls refuse (1001, the file untouched) a word that
// would not read back: longer than the file's limit or holding white space.

tbs_status_t registry_prop_get_hostnames_local(int host_size, int backup_size, int* host_len,
                                               int* backup_len, char* host, char* backup);
tbs_status_t registry_prop_set_hostnames_local(int host_len, int backup_len, const char* host,
                                               const char* backup);
// The process default region, when set, stands for the file's first word.
tbs_status_t registry_prop_get_region_names_local(int first_size, int second_size, int* first_len,
                                                  int* second_len, char* first, char* second);
tbs_status_t registry_prop_set_region_names_local(int first_len, int second_len, const char* first,
                                                  const char* second);
// Sets the override, or clears it for null or ""; 1078 when the copy
// cannot be made (no override is left then).
tbs_status_t registry_prop_set_process_default_region_local(const char* region);

// The calling process's region from the map file (its user name and
// primary group name); 1001 when the file cannot be read, starts a block
// with "}" or names nobody that matches.
tbs_status_t registry_prop_get_user_region(const char* map_file, int result_size, char* result);
tbs_status_t registry_prop_parse_user_region_map_file(const char* map_file, const char* user,
                                                      const char* group, int result_size,
                                                      char* result);

// The parts of the readers above: the two words of a file's text (the
// override, when not null, standing for the first), and the map read from
// an open stream.
tbs_status_t registry_prop_scan_two_words(const char* text, const char* first_override, int size1,
                                          int size2, int* len1, int* len2, char* buf1, char* buf2);
tbs_status_t registry_prop_parse_user_region_map(std::FILE* map, const char* user,
                                                 const char* group, int result_size, char* result);

// The pathnames of rgy_region.conf and rgy_hosts.conf, built once.
const char* region_configuration_pathname();
const char* registry_configuration_pathname();
// "<pathname>.old" into out (RGY_PATHNAME_SIZE bytes); 1001 when it would
// be longer than 1023 characters.
tbs_status_t generate_backup_pathname(const char* pathname, char* out);

namespace registry_prop {
// The whole file as a heap text (stg_free), null when it cannot be read.
char* read_file(const char* pathname);
// Safe replacement of the file with the text; 0 or 1001.
tbs_status_t write_file(const char* pathname, const char* text);
}  // namespace registry_prop

// Test support: forget the pathnames built so far and the override.
void registry_prop_reset_for_test();
