// The files of a view storage directory: its items, the view definition
// file ".view", the storage's mode, view information and the check that a
// path is a view's storage.  Storage on another host is asked of that
// host's administration server through a service handle; local storage is
// read from the file system.
//
// ".view" (text, each line ended by a newline):
//   1  the first text
//   2  the view uuid in its text form
//   3  the second text
//   then one option a line, written in this order, each only when set:
//     -readonly
//     -textmode <word>          (tbs/text_mode_words.h)
//     -cache <size>             decimal (read also as 0x.. or 0..)
//     -vmode <mode>             four octal digits, "%04o"
//     -snapshot                 then, for a snapshot view only,
//       -snapshot_uses_slinks, -snapshot_uses_hardlinks
//     -ptime, -sumview, -webview, -automatic, -nshareable_dos
//     -snapshot_hijacked_mode <n>   0 to 3
//   Reading also takes "-static" for "-snapshot"; an unknown option, a
//   text mode without a word and a hijacked mode of 4 or more are warned
//   about and ignored.
//
// A replace of ".view" writes a new file under a unique name beside it and
// renames it into place, so a reader sees the old file or the new one, whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "adm/adm_client.h"
#include "adm/adm_proto.h"
#include "ks/credutl_cred.h"
#include "ks/credutl_name.h"
#include "ks/stg.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

inline constexpr std::size_t VIEW_PNAME_SIZE = 1024;  // pathnames and definition lines

enum view_stg_item_t : int {
    VIEW_STG_ITEM_UNKNOWN = 0,
    VIEW_STG_ITEM_PRIVATE = 1,           // ".s"
    VIEW_STG_ITEM_DB = 2,                // "db"
    VIEW_STG_ITEM_DB_STATE = 3,          // "view_db.state"
    VIEW_STG_ITEM_DB_DUMPED = 4,         // "db.dumped" (and every "db.dumped..." when listed)
    VIEW_STG_ITEM_CONFIG_SPEC = 5,       // "config_spec"
    VIEW_STG_ITEM_COMPILED_SPEC = 6,     // ".compiled_spec"
    VIEW_STG_ITEM_IDENTITY = 7,          // ".identity"
    VIEW_STG_ITEM_GROUP_IDENTITY = 8,    // no pathname
    VIEW_STG_ITEM_PID = 9,               // ".pid"
    VIEW_STG_ITEM_VIEW = 10,             // ".view"
    VIEW_STG_ITEM_README = 11,           // "readme.txt"
    VIEW_STG_ITEM_ADMIN = 12,            // "admin"
    VIEW_STG_ITEM_ADMIN_VIEW_SPACE = 13, // "admin/view_space"
    VIEW_STG_ITEM_CONFIG_SPEC_BAK = 14,  // "config_spec.bak"
    VIEW_STG_ITEM_COMPILED_SPEC_BAK = 15,
    VIEW_STG_ITEM_NEW_DB = 16,           // ".new_db"
    VIEW_STG_ITEM_ACCESS_INFO = 17,      // ".access_info"
    VIEW_STG_ITEM_HOSTNAME = 18,         // ".hostname"
    VIEW_STG_ITEM_COUNT = 19,
};

// Bits of the view information flags.
inline constexpr view_info_flags_t VIEW_INFO_SNAPSHOT = 0x1;
inline constexpr view_info_flags_t VIEW_INFO_READONLY = 0x2;
inline constexpr view_info_flags_t VIEW_INFO_PROTECTIONS_OK = 0x4;
inline constexpr view_info_flags_t VIEW_INFO_NSHAREABLE_DOS = 0x8;
inline constexpr view_info_flags_t VIEW_INFO_SUMVIEW = 0x10;
inline constexpr view_info_flags_t VIEW_INFO_WEBVIEW = 0x20;
inline constexpr view_info_flags_t VIEW_INFO_AUTOMATIC = 0x40;

// The item's pathname below the storage path (or alone without one) in a
// buffer of VIEW_PNAME_SIZE bytes that the next call overwrites; empty for
// items without one and for an unknown item (and when it does not fit).
const char* view_get_stg_item_pname(const char* stg, int item);
// The item's name (a message of the view table) in a buffer of its own.
const char* view_stg_item_to_str(int item);
// The directory's entries but "." and ".." in two growable arrays of the
// area (stg_array_create; heap-copied names in the area, item numbers):
// 0, or 1001 after "Unable to open directory" when it cannot be read.
tbs_status_t view_get_stg_info(const char* dir, stg_area area, char*** names, int* count,
                               int** kinds);

struct view_definition_info_t {
    char* text1;  // heap (stg), freed by view_free_definition_info
    tbs_uuid_t uuid;
    char* text2;
    int readonly;
    std::uint32_t cache_size;
    tbs_text_mode_t text_mode;
    int snapshot;
    int ptime;
    int sumview;
    int vmode_present;
    std::uint32_t vmode;
    int nshareable_dos;
    int snapshot_uses_slinks;
    int snapshot_uses_hardlinks;
    int snapshot_hijacked_mode;  // 0 .. 3
    int webview;
    int automatic;
};

tbs_status_t view_read_definition_info_file(const char* path, view_definition_info_t* info);
tbs_status_t view_create_definition_info_file(const char* path, const view_definition_info_t* info);
// owner: the identity the new file gets (null: the caller's).
tbs_status_t view_set_definition_info(const char* stg, const credutl_sid_credentials_t* owner,
                                      const view_definition_info_t* info);
tbs_status_t view_get_definition_info(const char* stg, view_definition_info_t* info);
void view_free_definition_info(view_definition_info_t* info);
tbs_status_t view_get_uuid_from_pname(const char* stg, tbs_uuid_t* uuid);
tbs_status_t view_get_is_ws_from_pname(const char* stg, int* is_ws);
tbs_status_t view_get_view_mode(const char* stg, int unused, std::uint32_t* mode,
                                std::uint32_t* mask);
tbs_status_t view_read_config(const char* stg, tbs_uuid_t* uuid, char* host, std::size_t host_size,
                              char* host_path, std::size_t host_path_size);

// View information.  The string credentials and the access vector (its
// texts malloc'ed, as decoded) pass to the caller: view_get_info_free.
tbs_status_t view_get_info(const adm_svch* svch, const char* stg, tbs_uuid_t* uuid,
                           credutl_string_credentials_t* creds, tbs_fmode_t* mode,
                           view_access_info_vec_t* access, tbs_text_mode_t* text_mode,
                           view_info_flags_t* flags);
tbs_status_t view_get_info_free(const adm_svch* svch, credutl_string_credentials_t* creds,
                                view_access_info_vec_t* access);
// The verdict (view_stg_path_status_t) and the uuid found (null uuid when
// there is no view).
tbs_status_t view_vrfy_stg_path(const adm_svch* svch, const char* stg, const tbs_uuid_t* expected,
                                view_stg_path_status_t* verdict, tbs_uuid_t* found);
