// Where the product is installed, where the host's own data lives, the
// presentation switches, and the one-time system initialisation.
//
// Product directory: the first of CORVANDELHOME and VELKAHOME that is set
// (an empty value counts), else "/opt/merrowin/corvandel".  Host data
// directory: the first existing of "/var/adm/merrowin/corvandel" and
// "/var/adm/velka"; only when neither exists, TOVIN_HOSTDATA_DIR when it
// names an existing path.  Both are found once per process.
//
// Switches are environment variables named "VELKA_" and the switch name,
// read once: on when the value is non-empty and not a number equal to 0
// (VELKA_NO_BOLD also when set to the empty string).
#pragma once

#include <cstddef>

inline constexpr std::size_t KS_HOSTDATA_BUF = 1024;

// The one-time initialisation every program runs first: the thread layer,
// the umask, failure handling and signals, the locale (from the environment
// while it is still "C"), the descriptor limit, and the calling thread
// attached as the main thread.  1 when this call did it, 0 when done before.
int ks_system_init();

// The product directory, with "/" and name appended when name is given.
// buf must hold KS_HOSTDATA_BUF bytes.
char* ks_product_dir(char* buf, const char* name);
char* ks_product_tool_dir(char* buf, const char* name);
char* ks_product_tool_dir_quoted(char* buf, const char* name);
// The host data directory and up to two names below it (buf of 1024 bytes).
// Ends the process with status 2 when the installation has none.
char* ks_hostdata_dir(char* buf, const char* name1, const char* name2);
char* ks_host_config_dir(char* buf, const char* name);
// The same as ks_host_config_dir where the installation has a host data
// directory; null, with no message and the process going on, where it has
// none (or where the path would not fit the buffer).  For readers of
// optional host files, which then use their built-in values.
char* ks_try_host_config_dir(char* buf, const char* name);

int ks_force_gui();
int ks_web_gui();
int ks_cte_dynamic();
int ks_web_mirrask();
int ks_no_bold();
// Put the switch into the environment for child processes ("VELKA_X=1" or
// "VELKA_X="); 0, or 1 when the environment refuses.  The cached answer of
// the query does not change.
int ks_set_force_gui(int flag);
int ks_set_web_gui(int flag);
int ks_set_cte_dynamic(int flag);
int ks_set_web_mirrask(int flag);

int ks_disable_long_path(int value);
int ks_connected();
int ks_set_connected(int value);
