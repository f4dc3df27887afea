// Files and directories of server storage: creating them in the name of the
// storage identity, protecting, checking and removing them (singly and as
// trees), a caller's access test, and the ".hostname" marker that names the
// host serving a storage directory.
//
// Owner and group come from sid credentials (the don't-care sid, id -1,
// leaves that id alone); mode changes are a clear mask and a set mask (a
// clear mask of -1 starts from no bits, a set mask of -1 sets none).  ACLs go
// through the system utilities' ACL service; a file system without ACLs
// (ENOTSUP, ENOSYS) counts as having none where an ACL is optional.
//
// Symbolic links are never followed when ownership or modes are changed:
// the object named is changed itself (a link's own owner; a link has no
// mode), and tree walks do not descend through links.  Statuses are 0 or an
// errno value unless said otherwise.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "ks/credutl_cred.h"
#include "ks/sysutl_acl.h"

// Flags of server_remove_tree beyond the tree walk's own.
inline constexpr int SERVER_TREE_QUIET = 16;
inline constexpr int SERVER_TREE_TRACE = 32;
inline constexpr std::size_t SERVER_HOSTNAME_SIZE = 64;

int server_create_fsobj(const char* path, const credutl_sid_credentials_t* sidcreds, mode_t mode,
                        int is_dir);
int server_create_fsobj_acl(const char* path, const credutl_sid_credentials_t* sidcreds,
                            mode_t mode, sysutl_acl_t acl, int is_dir);
int server_protect_fsobj(const char* path, const credutl_sid_credentials_t* sidcreds,
                         std::int32_t clear_mask, std::int32_t set_mask);
int server_protect_fsobj_acl(const char* path, const credutl_sid_credentials_t* sidcreds,
                             std::int32_t clear_mask, std::int32_t set_mask, int use_acl,
                             sysutl_acl_t acl);
int server_remove_fsobj(const char* path);
// Owner and group sids (no groups) and the whole mode word.
int server_get_fsobj_protections(const char* path, int quiet, credutl_sid_credentials_t* sidcreds,
                                 mode_t* mode);
// ok 1 when owner, group and mode (-1: not compared) or ACL agree; otherwise
// ok 0 and, when text is not null, a report in a new heap text (stg_free).
int server_check_fsobj_protections(const char* path, const credutl_sid_credentials_t* sidcreds,
                                   std::int32_t mode, int* ok, char** text);
int server_check_fsobj_protections_acl(const char* path, const credutl_sid_credentials_t* sidcreds,
                                       std::int32_t mode, sysutl_acl_t acl, int* ok, char** text);
// Whether the caller may read (read != 0) or write the object: by the first
// matching class of mode bits, or by the object's ACL.
int server_check_fsobj_access(const char* path, const credutl_whole_credentials_t* whole, int read,
                              int* allowed);
int server_check_fsobj_access_acl(const char* path, const credutl_whole_credentials_t* whole,
                                  int read, int* allowed);

// 1 when every object was protected, else 0 (errno: the first failure).
int server_protect_tree(const char* path, const credutl_sid_credentials_t* dir_creds,
                        const credutl_sid_credentials_t* file_creds, std::int32_t dir_clear,
                        std::int32_t dir_set, std::int32_t file_clear, std::int32_t file_set,
                        int quiet);
// 0, or the walk's non-zero result (errno: the first failure).
int server_remove_tree(const char* path, int flags);

// 1: dir/.hostname names this host; -1: another host (named in host);
// 0: no usable marker.  host holds SERVER_HOSTNAME_SIZE bytes.
int server_validate_hostname(const char* dir, char* host);
// 0, or 1 on failure.
int server_create_hostname_file(const char* dir, const char* host,
                                const credutl_sid_credentials_t* sidcreds);
