// Server identity: a server that owns a storage directory runs as the
// identity that owns the storage.  The identity is recorded in the storage
// directory itself, in the directory ".identity", by the ownership and
// set-id bits of empty marker files:
//
//   dir/.identity          directory, identity uid and gid, 0700 (01777
//                          while other users may add groups)
//   dir/.identity/uid      owner = identity uid, 04400
//   dir/.identity/gid      group = primary gid; owner identity uid (02410)
//                          or 0 (02050)
//   dir/.identity/group.N  group = a supplementary gid; owner and mode as gid
//   dir/.identity.old      the previous .identity while it is replaced
//
// Markers are examined without following symbolic links and count only as
// regular files with one link and their set-id bit.  A uid marker counts
// only when it is owned by the owner of .identity, which must be a real
// directory; gid and group markers count only when owned by the identity
// uid or by root, so markers planted by other users are refused.  At most 32
// group markers are read.
//
// Statuses: 0, an errno value of a failed system call, 1 for a malformed
// marker or another failed check, ENOTDIR when dir is not a directory,
// EINVAL when "nobody" has no user or group entry.
#pragma once

#include <cstdint>

#include "ks/credutl_cred.h"
#include "ks/imsg.h"
#include "ks/zephthread.h"

// The server identity messages ("ks_lib", "server_id", set 17); index order.
enum {
    SERVER_ID_MSG_ACCESS_FILE = 0,      // "unable to access file %s: %s\n"
    SERVER_ID_MSG_NOT_REGULAR = 1,      // "file %s is not a regular file\n"
    SERVER_ID_MSG_HARD_LINKS = 2,       // "file %s has more than one hard link\n"
    SERVER_ID_MSG_NOT_SETID = 3,        // "file %s is not set-id\n"
    SERVER_ID_MSG_OPEN_DIR = 4,         // "unable to open directory %s: %s\n"
    SERVER_ID_MSG_TOO_MANY_GROUPS = 5,  // "too many groups in group list\n"
    SERVER_ID_MSG_CREATE_DIR = 6,       // "unable to create directory %s: %s\n"
    SERVER_ID_MSG_CREATE_FILE = 7,      // "unable to create file %s: %s\n"
    SERVER_ID_MSG_SET_SETID = 8,        // "unable to set set-id on file %s: %s\n"
    SERVER_ID_MSG_SET_OWNER = 9,        // "unable to set ownership of file %s: %s\n"
    SERVER_ID_MSG_CHMOD = 10,           // "unable to chmod %s to %o: %s\n"
    SERVER_ID_MSG_REMOVE = 11,          // "unable to remove %s: %s\n"
    SERVER_ID_MSG_RENAME = 12,          // "unable to rename %s to %s: %s\n"
    SERVER_ID_MSG_GROUP_ADDED = 13,     // "Group \"%s\"(%d) already added\n"
    SERVER_ID_MSG_GROUP_MISSING = 14,   // "Group \"%s\"(%d) does not exist.\n"
    SERVER_ID_MSG_NO_SUCH_OBJECT = 15,  // "file or directory \"%s\" does not exist.\n"
    SERVER_ID_MSG_WRONG = 16,           // "*WRONG*"
    SERVER_ID_MSG_EXPECTED_PROT = 17,   // "Expected protections:\n"
    SERVER_ID_MSG_ACTUAL_PROT = 18,     // "Actual protections:\n"
    SERVER_ID_MSG_PROT_LINES = 19,      // owner, group and mode lines
    SERVER_ID_MSG_EXPECTED_OWN = 20,    // "Expected ownership:\n"
    SERVER_ID_MSG_ACTUAL_OWN = 21,      // "Actual ownership:\n"
    SERVER_ID_MSG_OWN_LINES = 22,       // owner and group lines
    SERVER_ID_MSG_SETEGID = 23,         // "unable to setegid to %d: %s\n"
    SERVER_ID_MSG_SETEUID = 24,         // "unable to seteuid to %d: %s\n"
    SERVER_ID_MSG_ACCESS_DIR = 25,      // "unable to access directory %s: %s\n"
    SERVER_ID_MSG_NOT_DIR = 26,         // "object %s is not a directory.\n"
    SERVER_ID_MSG_GET_ACL = 27,         // warning: "unable to retrieve file system ACL ..."
    SERVER_ID_MSG_SET_ACL = 28,         // "unable to set file system ACL for path '%s': %s\n"
    SERVER_ID_MSG_SHOW_ACL = 29,        // "unable to show ACL: %s\n"
    SERVER_ID_MSG_CONVERT = 30,         // "Failure converting storage creds to whole creds\n"
    SERVER_ID_MSG_COUNT = 31,
};
extern const imsg_msg_table _server_id_ks_msg_table;

inline constexpr const char* SERVER_ID_DIR = ".identity";
inline constexpr const char* SERVER_ID_OLD_DIR = ".identity.old";

// When set, new gid and group markers are owned by 0 with mode 02050.
extern std::int32_t root_own_group_file;
extern zephthread_mutex server_id_mutex;

// Reads the recorded identity (the process keeps its own ids).
int server_get_ids(const char* dir, credutl_sid_credentials_t* sidcreds);
// Repairs an interrupted change, reads the identity and takes it on for good
// (real and effective ids and all groups), with server group substitution.
int server_establish_identity_substituted(const char* dir);
// Records an identity in place of the one there.
int server_set_ids(const char* dir, const credutl_sid_credentials_t* sidcreds);
int server_set_ids_flag(const char* dir, const credutl_sid_credentials_t* sidcreds);
// Records the calling process's effective ids and groups; fails when
// .identity exists.
int server_save_ids(const char* dir);
int server_save_ids_flag(const char* dir);
int server_add_group_id(const char* dir, const credutl_sid_t* group_sid);
int server_remove_group_id(const char* dir, const credutl_sid_t* group_sid);
// 01777 (allow) or 0700 on dir/.identity; 0, or 1 after message 10.
int server_allow_add_group_id(const char* dir, int allow);
int server_remove_id_dir(const char* dir);

// Effective gid, then uid (the gid is set back when the uid fails); the
// previous ids through the pointers that are not null.
int server_set_effective_ids(std::int32_t uid, std::int32_t gid, std::int32_t* old_uid,
                             std::int32_t* old_gid);
// Puts back the ids that server_set_effective_ids replaced: the uid first,
// since only a process that is root again may set any gid it had.  0, or
// the system error after message 24 or 23.
int server_restore_effective_ids(std::int32_t old_uid, std::int32_t old_gid);
// Becomes user "nobody" with group "nobody".
int server_establish_nonpriv_identity();
void server_advice_impersonation(void* unused1, void* unused2);
int server_enable_network_write();
int server_take_ownership(void* unused, int* result);
int server_replace_server_process_group();
