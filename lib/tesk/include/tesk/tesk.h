// Client of the versioning file system's control device.
//
// The versioning file system is a kernel file system that presents views of
// the repositories.  Programs talk to it by opening a view-root device file
// ("corvandel_specdev" for dynamic views, "corvandel_rspecdev" for the
// other kind, both in the host's cache directory) and sending numbered
// commands in one fixed request block with one ioctl request.  The two
// devices are opened once and shared by reference count; a run of failed
// opens is reported once.
//
// The request block keeps the field order of the device's interface.  Its
// pointer fields are native pointers: on the 32-bit hosts the device was
// made for the block is the 44 bytes the request number encodes.
//
// The ioctl goes through a hook (tesk/testing.h), so tests can stand in for
// the device.
#pragma once

#include <cstdint>

#include "ks/imsg.h"
#include "ks/stg.h"
#include "tbs/types.h"

inline constexpr int DYVWROOT = 0;
inline constexpr int AUVWROOT = 1;

inline constexpr const char* TESK_DYVWROOT_DEV = "corvandel_specdev";
inline constexpr const char* TESK_AUVWROOT_DEV = "corvandel_rspecdev";

// Read-write, 'M', number 101, 44 bytes.
inline constexpr unsigned long TESK_IOCTL_REQUEST = 0xC02C4D65ul;

inline constexpr std::uint32_t TESK_CMD_GET_VIEWTAG_DIR = 11;
inline constexpr std::uint32_t TESK_CMD_GET_VXSUFFIX = 20;
inline constexpr int TESK_CMD_COUNT = 65;

// The path-name record of a request: the first pathname (its text, its
// length, 0 for no path, and its buffer size) and the second, which
// commands of one pathname fill with the first again.  Both texts are
// native pointers.
struct tesk_pname_t {
    const char* pname;
    std::uint32_t pname_len;
    std::uint32_t pname_size;
    const char* pname2;
    std::uint32_t pname2_len;
    std::uint32_t pname2_size;
};

struct tesk_mcb_t {
    std::uint32_t cmd;  // 1 .. 65
    std::uint32_t flags;
    tesk_pname_t pname;
    std::uint32_t info_len;  // size of the command's information record
    void* info;
    std::int32_t status;  // written back by the file system; 0 is success
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(tesk_mcb_t) == 44);
#endif

// How texts travel in information records.
struct tesk_str_t {
    char* buf;
    std::uint32_t len;
    std::uint32_t size;
};

// GET_VIEWTAG_DIR: the view-tag directory into the first string (256 bytes).
struct tesk_viewtag_dir_info_t {
    tesk_str_t dir;
    tesk_str_t unused;
};
inline constexpr std::uint32_t TESK_VIEWTAG_DIR_SIZE = 256;

// GET_VXSUFFIX: the version-extended naming suffix (128 bytes).
struct tesk_vxsuffix_info_t {
    tesk_str_t suffix;
};
inline constexpr std::uint32_t TESK_VXSUFFIX_SIZE = 128;

struct tesk_handle_t {
    int fd;      // -1 while closed
    int vrtype;  // DYVWROOT or AUVWROOT
};

// Message table ("tesk_lib", "tesk", set 1).
extern const imsg_msg_table _tesk_tesk_msg_table;
// Names of the commands for traces (slot 0 unused).
extern const char* const tesk_cmd_names[TESK_CMD_COUNT + 1];
// The name of a command number, "(invalid)" outside 1 .. 64.
const char* tesk_cmd_name(std::uint32_t cmd);

tesk_handle_t* tesk_view_root_open_type(int vrtype, tbs_status_t* status);
tesk_handle_t* tesk_view_root_open(tbs_status_t* status);
tesk_handle_t* tesk_view_root_open_sil_type(int vrtype, tbs_status_t* status, int silent);
tesk_handle_t* tesk_view_root_open_sil(tbs_status_t* status, int silent);
tesk_handle_t* tesk_view_root_open_any(tbs_status_t* status, int silent);
tesk_handle_t* tesk_view_root_open_no_inherit_type(int vrtype, tbs_status_t* status);
tesk_handle_t* tesk_view_root_open_no_inherit(tbs_status_t* status);
// 0, or 1072 when the handle is not the record of that type.
tbs_status_t tesk_view_root_close_type(int vrtype, tesk_handle_t* handle);
tbs_status_t tesk_view_root_close(tesk_handle_t* handle);
tbs_status_t tesk_view_root_close_any(tesk_handle_t* handle);

// Fills a request block and issues it once.  *error is 0 or the errno of
// the failed ioctl; *status the block's status word after the call.
void tesk_cmd(tesk_handle_t* handle, int* error, std::int32_t* status, std::uint32_t cmd,
              std::uint32_t flags, const tesk_pname_t* pname, void* info, std::uint32_t info_len);
// Issues the caller's block; the file system updates it.
void tesk_mcb_cmd(tesk_handle_t* handle, tesk_mcb_t* mcb, int* error);

// The thread's host configuration subdirectory: "zone/" and the name, or
// empty for null.
int tesk_set_host_config_dir(const char* name);
const char* tesk_get_host_config_dir();

struct tesk_tls {
    stg_area area;          // the block's storage area; keep first
    char* host_config_dir;  // 1024 bytes from the area, made on first use
};
tesk_tls* tesk_tls_get();
int tesk_initialized();
