// Operations of the view server program on names, attributes, links,
// directories, cleartext, configuration records, the configuration
// specification, view-private containers and the server's life; the
// snapshot-load and the freeze-state procedures.  The common rules of
// view/view_ops.h hold: a status back, outputs on status 0 only, an RPC
// failure printed and 1004 (1007 where said), a reply that does not decode
// or holds more than the caller's buffers take a failure too.
#pragma once

#include <cstdint>

#include "tbs/cr.h"
#include "view/view_handle.h"
#include "view/view_ns_proto.h"
#include "view/view_proto.h"

// The largest and the default time-out of a cleartext call, in seconds.
inline constexpr int VIEW_CLTXT_TIMEOUT_MAX = 1200;
inline constexpr int VIEW_CLTXT_TIMEOUT_DEFAULT = 600;
// The cleartext call's time-out from CORVANDEL_VIEW_CLTXT_TIMEOUT.
int view_cltxt_timeout();

// ---- Core operations ----------------------------------------------------------------------

// uuid and word are filled only from the automatic-view procedure and when
// given.
tbs_status_t view_getattr(view_handle h, const view_fhandle_t* fh, view_fhandle_t* fh_out,
                          view_vstat_t* vstat, view_name_state_t* state, bool_t* flag,
                          tbs_uuid_t* uuid, std::uint32_t* word);
tbs_status_t view_setattr(view_handle h, const view_fhandle_t* fh, const view_set_attr_t* attr,
                          view_vstat_t* vstat);
// On status 1063 *state is still handed back.
tbs_status_t view_replica_root_ext(view_handle h, const tbs_uuid_t* replica,
                                   const tbs_uuid_t* uuid2, const char* name, const char* path,
                                   const char* path2, std::int32_t kind, const char* pname,
                                   view_fhandle_t* fh, view_vstat_t* vstat, view_vstat_t* vstat2,
                                   view_name_state_t* state);
// As view_replica_root_ext; for an automatic view the replica is first
// registered from the registry and its tag (up to 1,023 bytes) travels as
// the second pathname, else that pathname is empty.  The two repository
// calls are installed by the repository library (view_set_replica_hooks);
// without them an automatic view gives 1001.
tbs_status_t view_replica_root(view_handle h, const tbs_uuid_t* replica, const tbs_uuid_t* uuid2,
                               const char* name, const char* path, std::int32_t kind,
                               const char* pname, view_fhandle_t* fh, view_vstat_t* vstat,
                               view_vstat_t* vstat2, view_name_state_t* state);
using view_register_replica_fn = tbs_status_t (*)(const tbs_uuid_t* replica);
using view_replica_tag_fn = tbs_status_t (*)(const tbs_uuid_t* replica, std::uint32_t size,
                                             char* tag);
void view_set_replica_hooks(view_register_replica_fn register_replica, view_replica_tag_fn get_tag);
// *word is handed back whatever the status once the call succeeds.
tbs_status_t view_lookup(view_handle h, const view_fhandle_t* dir, const char* name,
                         std::int32_t kind, const char* pname, view_fhandle_t* fh,
                         view_vstat_t* vstat, std::uint32_t* word, std::uint32_t* ulong,
                         bool_t* flag, tbs_timeval_t* time);
// The link text into buf (size bytes; a longer text is a decode failure).
tbs_status_t view_readlink(view_handle h, const view_fhandle_t* fh, std::uint32_t size, char* buf,
                           std::uint32_t* word);
tbs_status_t view_create(view_handle h, const view_dir_arg_t* dir, const view_set_attr_t* attr,
                         std::uint32_t word_in, const tbs_timeval_t* time, view_fhandle_t* fh,
                         view_vstat_t* vstat, view_dir_mod_t* mod, std::uint32_t* word);
tbs_status_t view_remove(view_handle h, const view_dir_arg_t* dir, const tbs_timeval_t* time,
                         view_dir_mod_t* mod);
tbs_status_t view_rename(view_handle h, const view_dir_arg_t* from, const view_dir_arg_t* to,
                         const tbs_timeval_t* time, view_dir_mod_t* mod);
tbs_status_t view_symlink(view_handle h, const view_fhandle_t* dir, const char* name,
                          const char* target, const view_set_attr_t* attr,
                          const tbs_timeval_t* time, view_fhandle_t* fh, view_vstat_t* vstat,
                          view_dir_mod_t* mod);
tbs_status_t view_mkdir(view_handle h, const view_fhandle_t* dir, const char* name,
                        const view_set_attr_t* attr, const tbs_timeval_t* time, view_fhandle_t* fh,
                        view_vstat_t* vstat, view_dir_mod_t* mod);
tbs_status_t view_rmdir(view_handle h, const view_dir_arg_t* dir, const tbs_timeval_t* time,
                        view_dir_mod_t* mod);
// Packed records into buf (bytes of them); *used and *end handed back.
tbs_status_t view_readdir(view_handle h, const view_fhandle_t* dir, std::uint32_t offset,
                          std::uint32_t bytes, char* buf, std::uint32_t* last_offset,
                          std::uint32_t* used, bool_t* end);
// The cleartext pathname into buf (size bytes), *flag set for a repository
// object's cleartext.
tbs_status_t view_cltxt(view_handle h, const view_fhandle_t* fh, std::uint32_t size, char* buf,
                        std::uint32_t* word, bool_t* flag);
tbs_status_t view_cltxt_pname(view_handle h, const view_fhandle_t* fh, std::uint32_t size,
                              char* buf, std::uint32_t* word, bool_t* flag);
tbs_status_t view_cr_save(view_handle h, std::uint32_t count_a, const tbs_uuid_t* a1,
                          const tbs_uuid_t* a2, std::uint32_t count_b, const tbs_uuid_t* b,
                          tbs_cr_compressed_t* cr);
// *cr is released with view_cr_free.
tbs_status_t view_cr_get(view_handle h, std::uint32_t count, const tbs_uuid_t* uuids,
                         tbs_cr_compressed_t** cr);
void view_cr_free(view_handle h, tbs_cr_compressed_t* cr);
tbs_status_t view_cr_add_qib_ref(view_handle h, std::uint32_t count, const tbs_uuid_t* uuids,
                                 const tbs_uuid_t* replica);
tbs_status_t view_cr_rm_qib_ref(view_handle h, std::uint32_t count, const tbs_uuid_t* uuids,
                                const tbs_uuid_t* replica);
tbs_status_t view_reload_spec(view_handle h);
tbs_status_t view_reload_spec_ext(view_handle h, std::uint32_t flags);
// A null oid or name sends the null oid or the empty name.
tbs_status_t view_invalidate(view_handle h, std::int32_t kind, const tbs_uuid_t* uuid1,
                             const tbs_uuid_t* uuid2, const char* name);
// The shared handle is unhooked first; sent even on a broken connection.
tbs_status_t lorvex_exit(view_handle h);
tbs_status_t lorvex_exit_rmtag(view_handle h);
// The text into text_file and, when compiled_file is given, the compiled
// form into it.  Procedure unavailable: 1007.
tbs_status_t view_get_config_spec(view_handle h, const char* text_file, const char* compiled_file);
tbs_status_t view_set_config_spec(view_handle h, const char* text_file, const char* compiled_file,
                                  std::uint32_t word);
// The container operations: procedure unavailable 1007.  create hands back
// an allocated copy of the pathname the server chose (free()).
tbs_status_t view_create_container(view_handle h, const char* pname, bool_t flag,
                                   const credutl_sid_credentials_t* owner, std::uint32_t word1,
                                   std::uint32_t word2, char** out);
tbs_status_t view_remove_container(view_handle h, const char* pname);
tbs_status_t view_rename_container(view_handle h, const char* from, const char* to);
tbs_status_t view_replace_container(view_handle h, const char* from, const char* to);
tbs_status_t view_protect_container(view_handle h, const char* pname,
                                    const credutl_sid_credentials_t* owner, std::uint32_t word);
tbs_status_t view_fstat_container(view_handle h, const char* pname, tbs_fstat_db_t* fstat);

// ---- Further namespace operations ------------------------------------------------------

tbs_status_t view_link(view_handle h, const view_fhandle_t* obj, const view_fhandle_t* dir,
                       const char* name, view_vstat_t* vstat, const tbs_timeval_t* time,
                       bool_t* flag);
tbs_status_t view_wink(view_handle h, const view_fhandle_t* obj, const view_fhandle_t* dir,
                       const char* name, view_vstat_t* vstat, const tbs_timeval_t* time,
                       bool_t* flag);
tbs_status_t view_wink_in(view_handle h, const view_fhandle_t* dir, const char* name,
                          const tbs_oid_t* oid);
tbs_status_t view_find_oid(view_handle h, const view_fhandle_t* fh, const tbs_oid_t* oid,
                           view_fhandle_t* fh_out, view_vstat_t* vstat);
tbs_status_t view_change_oid(view_handle h, const view_fhandle_t* fh, std::int32_t value,
                             view_vstat_t* vstat);
tbs_status_t view_change_mtype(view_handle h, const view_fhandle_t* fh, std::int32_t mtype,
                               view_vstat_t* vstat);
// The name the server returns into name_buf (name_size bytes, the name
// and its terminator).
tbs_status_t view_lookup_ext(view_handle h, const view_fhandle_t* dir, const char* name,
                             view_fhandle_t* fh, view_vstat_t* vstat, view_name_state_t* state,
                             std::uint32_t* word, tbs_oid_t* oid, std::uint32_t name_size,
                             char* name_buf, tbs_uuid_t* uuid, std::uint32_t* word2);
// At most 8,744 bytes asked for on UDP.
tbs_status_t view_readdir_ext(view_handle h, const view_fhandle_t* dir, std::uint32_t offset,
                              const char* name, std::uint32_t word, std::uint32_t bytes,
                              std::uint32_t* last_offset, std::uint32_t* used, bool_t* end,
                              char* buf);
// Level 10 over TCP only: 1007 below, 1089 on UDP.
tbs_status_t view_readdir_plus(view_handle h, const view_fhandle_t* dir, std::uint32_t offset,
                               const char* name, std::uint32_t word, std::uint32_t bytes,
                               std::uint32_t* last_offset, std::uint32_t* used, bool_t* end,
                               char* buf);
tbs_status_t view_gpath(view_handle h, const view_fhandle_t* fh, std::int32_t value,
                        std::uint32_t size1, char* buf1, std::uint32_t size2, char* buf2);
tbs_status_t view_white_out(view_handle h, const view_fhandle_t* dir, const char* name,
                            std::int32_t value);
tbs_status_t view_unwhite_out(view_handle h, const view_fhandle_t* dir, const char* name);
tbs_status_t view_revalidate(view_handle h, const view_fhandle_t* fh, view_fhandle_t* fh_out,
                             view_vstat_t* vstat);

// ---- Snapshot-view load procedures ------------------------------------------------------

tbs_status_t view_ws_create_db(view_handle h);
tbs_status_t view_ws_begin_load_session(view_handle h, std::uint32_t flags, const char* name1,
                                        const char* name2, std::uint32_t word, bool_t* flag,
                                        std::uint32_t* word_out);
tbs_status_t view_ws_end_load_session(view_handle h, bool_t flag);
tbs_status_t view_ws_load_one_object_ext(view_handle h, const tbs_uuid_t* replica,
                                         const view_fhandle_t* dir, const char* pname,
                                         const char* name, std::uint32_t flags, std::int32_t time,
                                         const view_ws_wso_info_t* info, const tbs_oid_t* oid,
                                         int quiet_1063, view_ws_wso_upd_info_t* upd,
                                         view_fhandle_t* fh);
tbs_status_t view_ws_load_one_object(view_handle h, const tbs_uuid_t* replica,
                                     const view_fhandle_t* dir, const char* pname, const char* name,
                                     std::uint32_t flags, std::int32_t time,
                                     const view_ws_wso_info_t* info, const tbs_oid_t* oid,
                                     view_ws_wso_upd_info_t* upd, view_fhandle_t* fh);
tbs_status_t view_ws_load_one_slink(view_handle h, const tbs_uuid_t* replica,
                                    const view_fhandle_t* dir, const char* pname, const char* name,
                                    const view_fhandle_t* link, const char* name2,
                                    std::uint32_t flags, std::int32_t time,
                                    const view_ws_wso_info_t* info, const tbs_oid_t* oid,
                                    view_ws_wso_upd_info_t* upd, view_fhandle_t* fh);
tbs_status_t view_ws_rename_object(view_handle h, const char* from_dir, const char* from_leaf,
                                   const char* to_dir, const char* to_leaf);
tbs_status_t view_ws_is_frozen_object(view_handle h, const char* dir, const char* leaf,
                                      std::int32_t* loaded);
tbs_status_t view_ws_upd_wso_attrs(view_handle h, const char* pname, const char* name,
                                   std::uint32_t ulong, std::uint32_t word, std::int32_t time);
tbs_status_t view_ws_is_modified_wso_ext(view_handle h, const char* pname,
                                         const view_ws_wso_info_t* info, std::int32_t* value1,
                                         std::int32_t* value2, std::uint32_t* word,
                                         std::uint32_t* ulong);
tbs_status_t view_ws_get_obj_scopes(view_handle h, const tbs_uuid_t* replica, const tbs_oid_t* oid,
                                    std::uint32_t word, char*** scopes, std::uint32_t* count);
tbs_status_t view_ws_get_scope_aliases(view_handle h, char* const* scopes, std::uint32_t count,
                                       char*** aliases, std::uint32_t* alias_count);
tbs_status_t view_ws_get_unvisited_wsos(view_handle h, std::uint32_t* cursor, char* const* scopes,
                                        std::uint32_t count, std::uint32_t word,
                                        view_ws_unvisited_wso_t*** wsos, std::uint32_t* wso_count);
tbs_status_t view_ws_invalidate_object(view_handle h, const char* pname, std::uint32_t events);
tbs_status_t view_ws_unload_one_object(view_handle h, const char* pname);
tbs_status_t view_ws_unload_one_object_ext(view_handle h, std::uint32_t flags,
                                           view_build_session_t session, const char* pname);
void view_ws_free_scopes(view_handle h, char** scopes, std::uint32_t count);
void view_ws_free_scope_aliases(view_handle h, char** aliases, std::uint32_t count);
void view_ws_free_unvisited_wsos(view_handle h, view_ws_unvisited_wso_t** wsos,
                                 std::uint32_t count);

// ---- Freeze-state and load-scope procedures ---------------------------------------------

tbs_status_t view_frz_get_freeze_state(view_handle h, view_frz_state_t* state);
tbs_status_t view_frz_ok_to_set_spec(view_handle h, int* ok);
// The two names are allocated; released with view_frz_free_reload_info.
tbs_status_t view_frz_get_reload_info(view_handle h, view_frz_reload_info_t* info);
tbs_status_t view_frz_free_reload_info(view_handle h, view_frz_reload_info_t* info);
tbs_status_t view_frz_get_num_frozen(view_handle h, std::uint32_t* count);
tbs_status_t view_frz_get_scopes(view_handle h, char*** scopes, std::uint32_t* count);
void view_frz_free_scopes(view_handle h, char** scopes, std::uint32_t count);
// Every output may be null.
tbs_status_t view_frz_get_gen(view_handle h, std::uint32_t* word1, std::uint32_t* word2,
                              tbs_timeval_t* time, std::int32_t* value);
// entries holds cap records; a reply with more is a decode failure.
tbs_status_t view_frz_readdir(view_handle h, const view_fhandle_t* dir, std::uint32_t offset,
                              std::uint32_t size, std::uint32_t cap, std::uint32_t* offset_out,
                              std::uint32_t* count, std::int32_t* value, view_dirent_t* entries);
// A pathname of 1024 bytes or more: 1072, nothing sent.
tbs_status_t view_frz_set_load_scope(view_handle h, const tbs_uuid_t* replica, const char* pname,
                                     const tbs_uuid_t* uuid,
                                     const view_frz_load_scope_info_t* info);
tbs_status_t view_frz_get_load_scopes(view_handle h, view_frz_load_scope_info_t** scopes,
                                      std::uint32_t* count);
void view_frz_free_load_scopes(view_handle h, view_frz_load_scope_info_t* scopes,
                               std::uint32_t count);
