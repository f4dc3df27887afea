// Calls of the file layer into the modules above it that it uses: the hosts,
// product, date and users layers.  Each is a small function kept in one
// place, so the file layer's sources name one header for all of them.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace fileutl_seam {

// Flush the network file-system client's cached state for path: the hosts
// layer's sysutl_nfs_flush.
void nfs_flush(const char* path);

// The path of the host configuration file name (in the host configuration
// directory, ks_try_host_config_dir) in buf; null when the installation has
// no host data directory or the path does not fit, so callers use their
// built-in values.  Never ends the process.
char* host_config_file(char* buf, std::size_t size, const char* name);

// The date-time token used in path names (the date layer's
// date_fmt_token_date_time_pname); empty when it cannot be made.
std::string date_time_pname_token(std::time_t when);

// The home directory of user, or of the login user for null: the users
// layer's sysutl_get_homedir.  0 when found.
int home_dir(const char* user, std::string& out);

}  // namespace fileutl_seam
