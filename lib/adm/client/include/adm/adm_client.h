// The administration service client: service handles (does an operation
// on a host run in this process or through that host's administration
// server), admin handles bound through the host's location broker, the
// generated RPC client's calls, one wrapper per procedure, the free calls of
// list results, the broker-backed calls and the credential front ends.
//
// Wrapper discipline: the request's flags are 0 and its handle word tells
// whether the caller had a handle; the call goes to the handle's RPC client
// with admin_timeout; a failed call goes to the wrapper's error routine
// (admin_c_stub_register_exit_error: 1007 for a missing procedure, 1004 for
// any other failure, never sent again; err_routine: see adm_err_routine.h).
// On success every output the caller asked for (null: not wanted) is
// copied and the result is the reply's status.  Records that point to
// storage (string credentials, access vectors, list arrays) pass to the
// caller, who releases them with the matching free call.
//
// Counted texts and the string of adm_stg_view_create_remote are copied by
// the size the caller sent, never by what the server claims: a reply longer
// than that fails to decode (1004) and the caller's buffer is untouched.
// Times go on the wire in 32 bits: one that does not fit is refused (1072)
// before anything is sent.
#pragma once

#include <rpc/rpc.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "adm/adm_proto.h"
#include "brenx/brenx_proto.h"
#include "ks/credutl_cred.h"
#include "ks/credutl_name.h"
#include "ks/imsg.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

// ---- Messages ("adm_lib", set 27) ------------------------------------------------------

enum {
    ADM_MSG_PROBLEM_STARTING = 17,  // "Problem starting admin_server for host %s\n"
    ADM_MSG_SEE_LOGS = 18,          // "See brenx_log or admin_log on host %s\n"
    ADM_MSG_ENTERING = 19,          // "Entering: %s\n"
    ADM_MSG_COUNT = 20,
};
extern const imsg_msg_table _adm_adm_msg_table;
inline constexpr const char* ADM_SUBSYS = "adm";

// ---- Handles ---------------------------------------------------------------------------

struct admin_rpc_handle_s {
    std::uint32_t addr_count;  // 1 or 2
    brenx_sockaddr_t addrs[2];
    int sock;
    char* host;
    CLIENT* clnt;
};
using admin_server_handle_t = admin_rpc_handle_s*;

inline constexpr int ADM_SVCH_INPROC = 0;
inline constexpr int ADM_SVCH_DIRECT = 1;
inline constexpr adm_svch_bind_status_t ADM_SVCH_BOUND = 0;
inline constexpr adm_svch_bind_status_t ADM_SVCH_NOT_BOUND = 1;

struct adm_svch {
    int kind;
    admin_server_handle_t handle;  // null in process
    char* host;                    // null in process or when none was given
};

tbs_status_t adm_get_svch(const char* host, adm_svch** svch, adm_svch_bind_status_t* bind);
tbs_status_t adm_get_direct_svch(const char* host, adm_svch** svch,
                                 adm_svch_bind_status_t* bind);
tbs_status_t adm_get_inproc_svch(adm_svch** svch);
tbs_status_t adm_get_svch_info(const adm_svch* svch, int* kind, admin_server_handle_t* handle,
                               const char** host);
tbs_status_t adm_free_svch(adm_svch** svch);

tbs_status_t adm_get_handle(const char* host, admin_server_handle_t* handle);
void adm_free_handle(admin_server_handle_t* handle);

// ---- The generated client --------------------------------------------------------------

inline constexpr long ADM_DEFAULT_TIMEOUT = 300;
extern CLIENT* admin_clnt;
extern struct timeval admin_timeout;

CLIENT* admin_open_transport(const char* host, u_long prog, u_long vers);
CLIENT* admin_open_service(const char* host, void* a1, void* a2, void* a3, void* a4,
                           char* errtext, int* status);
// The size of the error text buffer of admin_open_service.
inline constexpr std::size_t ADM_ERRTEXT_SIZE = 256;
CLIENT* admin_close_transport(CLIENT* clnt);
int admin_free_result(CLIENT* clnt, xdrproc_t xreply, void* reply);
int admin_change_timeout(CLIENT* clnt, long seconds, long microseconds);
int admin_change_retry_timeout(CLIENT* clnt, long seconds, long microseconds);
u_long admin_client_rpc_number();
int admin_clnt_perror(CLIENT* clnt, const char* text);
int admin_rpc_init();
int admin_namebroker();
int admin_secure_transport();
void* admin_secure_install(void* arg);
void* admin_secure_uninstall(void* arg);
void* admin_unsecure_transport(void* arg);
void* admin_xdr_makeprocs(void* arg);
void* admin_xdr_freeprocs(void* arg);

// Error routine A: 1007 for a missing procedure (RPC status 10), else
// 1004, stored in the result; -1 (stop).
int admin_c_stub_register_exit_error(CLIENT* clnt, enum clnt_stat stat, void* result, int size);

// ---- Wrappers --------------------------------------------------------------------------

tbs_status_t admin_contact_call(std::uint32_t value, std::uint32_t* out, CLIENT* clnt);
tbs_status_t adm_log_open_session_if(admin_server_handle_t h, const char* log,
                                     adm_log_type_t* type, adm_log_session_handle_t* session);
tbs_status_t adm_log_close_session_if(admin_server_handle_t h, adm_log_session_handle_t session);
tbs_status_t adm_log_get_if(admin_server_handle_t h, adm_log_session_handle_t session, int count,
                            adm_log_direction_t direction, int* n, adm_log_entry_t** entries);
tbs_status_t adm_log_list_if(admin_server_handle_t h, int* n, adm_log_t** logs);
tbs_status_t adm_log_position_if(admin_server_handle_t h, adm_log_session_handle_t session,
                                 adm_log_location_t location, time_t when);
tbs_status_t adm_rgy_prep_backup(admin_server_handle_t h, const char* text1, const char* text2);
tbs_status_t adm_rgy_undo_prep(admin_server_handle_t h, std::uint32_t value);
tbs_status_t adm_view_get_info(admin_server_handle_t h, const char* host, const char* path,
                               tbs_uuid_t* uuid, credutl_string_credentials_t* creds,
                               tbs_fmode_t* mode, view_access_info_vec_t* access,
                               tbs_text_mode_t* text_mode, view_info_flags_t* flags);
tbs_status_t adm_view_vrfy_stg_path(admin_server_handle_t h, const char* host, const char* path,
                                    const tbs_uuid_t* expected, view_stg_path_status_t* verdict,
                                    tbs_uuid_t* found);
tbs_status_t adm_qib_ob_vrfy_stg_path(admin_server_handle_t h, const char* host, const char* path,
                                      const tbs_oid_t* oid, const tbs_uuid_t* uuid,
                                      qib_stg_path_status_t* verdict, tbs_oid_t* found_oid,
                                      tbs_uuid_t* found_uuid);
tbs_status_t adm_vrfy_hostname_r(admin_server_handle_t h, const char* text1, const char* text2,
                                 adm_hostname_status_t* verdict);
tbs_status_t adm_rinfo_list(admin_server_handle_t h, const char* path, const tbs_uuid_t* kind,
                            const tbs_uuid_t* view, int* n, adm_time32_t** times);
tbs_status_t adm_rinfo_open(admin_server_handle_t h, const char* path, const tbs_uuid_t* kind,
                            const tbs_uuid_t* view, time_t when, adm_rinfo_remote_h_t* handle);
tbs_status_t adm_rinfo_get(admin_server_handle_t h, adm_rinfo_remote_h_t handle, int count,
                           int* n, adm_rinfo_record_t** records);
tbs_status_t adm_rinfo_close(admin_server_handle_t h, adm_rinfo_remote_h_t handle);
tbs_status_t adm_prop_get_region_names_if(admin_server_handle_t h, std::size_t size1,
                                          std::size_t size2, std::size_t* bound1,
                                          std::size_t* bound2, std::size_t* length1,
                                          std::size_t* length2, char* buf1, char* buf2);
tbs_status_t adm_prop_set_region_names_if(admin_server_handle_t h, std::size_t length1,
                                          std::size_t length2, const char* text1,
                                          const char* text2);
tbs_status_t adm_prop_get_registry_hostnames_if(admin_server_handle_t h, std::size_t size1,
                                                std::size_t size2, std::size_t* bound1,
                                                std::size_t* bound2, std::size_t* length1,
                                                std::size_t* length2, char* buf1, char* buf2);
tbs_status_t adm_prop_set_registry_hostnames_if(admin_server_handle_t h, std::size_t length1,
                                                std::size_t length2, const char* text1,
                                                const char* text2);
tbs_status_t adm_prop_get_executables_directory_if(admin_server_handle_t h, std::size_t size,
                                                   std::size_t* bound, std::size_t* length,
                                                   char* buf);
tbs_status_t adm_prop_get_automount_prefix_if(admin_server_handle_t h, std::size_t size,
                                              std::size_t* bound, std::size_t* length, char* buf);
tbs_status_t adm_prop_get_alternate_hostnames_if(admin_server_handle_t h, std::size_t size,
                                                 std::size_t* bound, std::size_t* length,
                                                 char* buf);
tbs_status_t adm_prop_get_product_versions_if(admin_server_handle_t h, std::size_t size,
                                              std::size_t* bound, std::size_t* length, char* buf);
tbs_status_t adm_prop_get_product_components_if(admin_server_handle_t h, std::size_t size,
                                                std::size_t* bound, std::size_t* length,
                                                char* buf);
tbs_status_t adm_prop_check_admin_access_if(admin_server_handle_t h, std::uint32_t value);
tbs_status_t adm_stg_view_create_remote(admin_server_handle_t h, const tbs_uuid_t* uuid1,
                                        const char* text1, const credutl_sid_credentials_t* creds,
                                        const tbs_uuid_t* uuid2, const char* text2,
                                        tbs_fmode_t mode, const char* text3, std::size_t size,
                                        std::size_t* out_size, char* buf);
tbs_status_t adm_stg_view_delete_remote(admin_server_handle_t h,
                                        const credutl_sid_credentials_t* creds,
                                        const tbs_uuid_t* uuid, const char* path);
tbs_status_t adm_prop_get_tesk_settings_if(admin_server_handle_t h, std::uint32_t* word,
                                           adm_prop_tesk_settings_t* settings);
tbs_status_t adm_prop_set_tesk_settings_if(admin_server_handle_t h, std::uint32_t word,
                                           const adm_prop_tesk_settings_t* settings);
tbs_status_t adm_stg_hostname_create_if(admin_server_handle_t h, const char* text1,
                                        const char* text2);

// The credential front ends: local credentials mapped to the handle's host
// first (credmap_local_to_remote_with_check).
tbs_status_t adm_stg_view_create_if(admin_server_handle_t h, const tbs_uuid_t* uuid1,
                                    const char* text1, const credutl_sid_credentials_t* local,
                                    const tbs_uuid_t* uuid2, const char* text2, tbs_fmode_t mode,
                                    const char* text3, std::size_t size, std::size_t* out_size,
                                    char* buf);
tbs_status_t adm_stg_view_delete_if(admin_server_handle_t h,
                                    const credutl_sid_credentials_t* local, const tbs_uuid_t* uuid,
                                    const char* path);

// ---- Free calls ------------------------------------------------------------------------

tbs_status_t adm_view_get_info_free(admin_server_handle_t h, credutl_string_credentials_t* creds,
                                    view_access_info_vec_t* access);
tbs_status_t adm_rinfo_list_free(admin_server_handle_t h, int n, adm_time32_t** times);
tbs_status_t adm_rinfo_get_free(admin_server_handle_t h, int n, adm_rinfo_record_t** records);
tbs_status_t adm_log_get_free(admin_server_handle_t h, int n, adm_log_entry_t** entries);
tbs_status_t adm_log_list_free(admin_server_handle_t h, int n, adm_log_t** logs);

// ---- Broker-backed calls ---------------------------------------------------------------

inline constexpr std::uint32_t ADM_CLNT_LIST_CHUNK = 1024;

tbs_status_t adm_clnt_list_get(const char* host, int selector, std::uint32_t* count,
                               clnt_entry_t** entries);
void adm_clnt_list_free(std::uint32_t count, clnt_entry_t** entries);
tbs_status_t adm_clnt_list_lookup(const char* host, const char* client, clnt_entry_t* entry);
void adm_clnt_list_lookup_free(clnt_entry_t* entry);
// A copy of the entry with copies of its ten strings; 1001 without memory.
tbs_status_t adm_copy_clnt_entry(const clnt_entry_t* from, clnt_entry_t* to);
tbs_status_t adm_hostinfo(const char* host, clnt_hostinfo_t* info);
void adm_hostinfo_free(clnt_hostinfo_t* info);
tbs_status_t adm_rgy_svr_conf_change(const char* host, int operation);
tbs_status_t adm_rgy_clnt_conf_change(const char* host, int operation, const char* text);
