// The product layout: where the product's programs, libraries and shipped
// configuration lie (the product directory) and where this host's own data
// lies (the host data directory: configuration, registry, logs, caches);
// which product components are installed; the installed test fixes; the
// product's name and version.
//
// Each layout routine writes the directory into the caller's 1024-byte
// buffer, appends "/" and name when a name is given (cut at the buffer's
// end) and returns the buffer.
#pragma once

#include <cstdint>

#include "ks/imsg.h"
#include "tbs/types.h"

char* tbs_product_dir(char* buf, const char* name);
char* tbs_product_tool_dir(char* buf, const char* name);
char* tbs_product_tool_dir_quoted(char* buf, const char* name);
char* tbs_product_script_dir(char* buf, const char* name);
char* tbs_product_server_dir(char* buf, const char* name);
char* tbs_product_server_dir_quoted(char* buf, const char* name);
char* tbs_product_etc_dir(char* buf, const char* name);
char* tbs_product_utils_dir(char* buf, const char* name);
char* tbs_product_library_dir(char* buf, const char* name);
char* tbs_product_config_dir(char* buf, const char* name);
char* tbs_product_ui_config_dir(char* buf, const char* name);
char* tbs_product_ui_uid_dir(char* buf, const char* name);
char* tbs_product_mgrs_dir(char* buf, const char* name);
// The parent of the product directory's absolute path ("." when it has
// none) and "common".
char* tbs_product_common_dir(char* buf, const char* name);
char* tbs_product_host_priv_dir(char* buf, const char* name);
char* tbs_product_host_config_dir(char* buf, const char* name);
char* tbs_product_rgy_dir(char* buf, const char* name);
char* tbs_product_log_dir(char* buf, const char* name);
char* tbs_product_cache_dir(char* buf, const char* name);
// The host's error log: host data directory + "log" + "error_log".
char* tbs_product_logfile_pn(char* buf);

// Components of tbs_product_comp_test.
inline constexpr std::uint32_t TBS_COMP_BROKER = 1;
inline constexpr std::uint32_t TBS_COMP_ADMIN = 2;
inline constexpr std::uint32_t TBS_COMP_CREDMAP = 4;
inline constexpr std::uint32_t TBS_COMP_ZEPHFS = 8;
inline constexpr std::uint32_t TBS_COMP_VIEW_SERVER = 16;
inline constexpr std::uint32_t TBS_COMP_QIB_SERVERS = 32;
inline constexpr std::uint32_t TBS_COMP_TESK = 64;
inline constexpr std::uint32_t TBS_COMP_WS_HELPER = 128;
inline constexpr std::uint32_t TBS_COMP_REPLICATION = 256;
inline constexpr std::uint32_t TBS_COMP_SHIPPING = 512;
inline constexpr std::uint32_t TBS_COMP_GUIDANCE = 1024;
inline constexpr std::uint32_t TBS_COMP_ALWAYS = 2048 | 4096;

// Program files that stand for the components (server directory unless
// said otherwise).
inline constexpr const char* TBS_PROG_BROKER = "brenx_server";
inline constexpr const char* TBS_PROG_ADMIN = "admin_server";
inline constexpr const char* TBS_PROG_CREDMAP = "credmap_server";
inline constexpr const char* TBS_PROG_ZEPHFS = "zephfs_server";
inline constexpr const char* TBS_PROG_VIEW_SERVER = "lorvex";
inline constexpr const char* TBS_PROG_QIB_SERVER = "qib_server";
inline constexpr const char* TBS_PROG_QIBRPC_SERVER = "qibrpc_server";
inline constexpr const char* TBS_PROG_DB_SERVER = "db_server";
inline constexpr const char* TBS_PROG_LOCK_MANAGER = "lockmgr";
inline constexpr const char* TBS_PROG_WS_HELPER = "ws_helper";
inline constexpr const char* TBS_PROG_SHIPPING = "shipping_server";
inline constexpr const char* TBS_PROG_REPLICATION = "wenbrok";  // tool directory
inline constexpr const char* TBS_PROG_GUIDANCE = "varnoth";     // tool directory

// The subset of the asked bits whose components are present.
std::uint32_t tbs_product_comp_test(std::uint32_t mask);
// Prints the installed test fixes (entries of "install/testfix" in the
// product directory) as ok messages, after a heading; nothing when none.
void tbs_product_list_hotfixes();

const char* tbs_product_name();
const char* tbs_product_version();
int tbs_product_view_interop();
int tbs_product_set_view_interop(int flag);
int tbs_product_use_native();

// The "tbs" set 3 table of the "tbs_lib" catalog (indexes as catalog
// numbers minus one are not assumed: each entry carries its number).
extern const imsg_msg_table _tbs_tbs_msg_table;
inline constexpr int TBS_MSG3_PROFILE_SYNTAX = 13;
inline constexpr int TBS_MSG3_TESTFIXES = 35;
