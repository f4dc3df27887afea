// The container operations as direct calls: each takes the request's items
// and returns the status, its results in the output arguments (heap texts
// by malloc, which the reply's release frees).
#pragma once

#include <cstdint>
#include <initializer_list>

#include "ks/credutl_cred.h"
#include "qib/xdr_qibsvr.h"
#include "tbs/types.h"

// The status when it is 0 or on the list, else 1001.
tbs_status_t qibsvr_filter_status(tbs_status_t st, std::initializer_list<tbs_status_t> passed);
// 0 when the credentials' group is one of the qib's groups; otherwise
// message 77 (78 for a group without an id here) and 1063.
tbs_status_t qibsvr_check_group(const credutl_sid_credentials_t* req);

tbs_status_t qibsvr_create_container(const char* path, bool unique,
                                     const credutl_sid_credentials_t* owner, std::uint32_t kind,
                                     std::uint32_t mode, std::uint32_t size, char** result);
tbs_status_t qibsvr_remove_container_rights(const char* path, std::uint32_t rights);
// with_acl: the procedure that carries an ACL.
tbs_status_t qibsvr_make_container_permanent(const char* tmp_path, const char* new_path,
                                             bool unique, std::uint32_t size, bool with_acl,
                                             bool apply_acl,
                                             const credutl_sid_credentials_t* owner,
                                             std::uint32_t mode,
                                             const qib_eacl_obj_mappable_t* eacl, char** result,
                                             std::uint64_t* out_size, tbs_timeval_t* out_time);
tbs_status_t qibsvr_rename_container(const char* from, const char* to);
tbs_status_t qibsvr_remove_container(const char* path);
tbs_status_t qibsvr_replace_container(const char* replaced, const char* replacing);
tbs_status_t qibsvr_preserving_container(const char* path, std::int32_t* preserving);
tbs_status_t qibsvr_protect_container(const char* path, const credutl_sid_credentials_t* owner,
                                      std::uint32_t mode, const qib_eacl_obj_mappable_t* eacl);
tbs_status_t qibsvr_protect_container_list(std::uint32_t count, const char* const* paths,
                                           const credutl_sid_credentials_t* owner,
                                           std::uint32_t mode,
                                           const qib_eacl_obj_mappable_t* eacl,
                                           std::int32_t* index);
// udp: the request came over UDP (a long report is cut).
tbs_status_t qibsvr_check_container_protections(const char* path,
                                                const credutl_sid_credentials_t* owner,
                                                std::uint32_t mode,
                                                const qib_eacl_obj_mappable_t* eacl, bool udp,
                                                std::uint32_t* flags, std::int32_t* truncated,
                                                char** report);
tbs_status_t qibsvr_check_fs_acls(const char* path, const qib_eacl_obj_mappable_t* eacl,
                                  std::int32_t* answer);
tbs_status_t qibsvr_fsync_container(const char* path);
tbs_status_t qibsvr_symlink(const char* text, const char* path);
