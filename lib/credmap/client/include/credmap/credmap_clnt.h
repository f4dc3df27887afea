// The credential-mapping server of another host: a handle on it and its
// procedures (program 390521, version 1; wire forms in credmap_proto.h).
//
// A handle is found through the host's location broker (the server
// registers there with the null uuid and no path) and talks UDP with the
// nobody identity.  Its contact call is retried up to four times when the
// server does not answer (15-second reply time-out, 3 seconds between
// retransmissions), each time over a new connection with a new request
// stamp.  Every call sends the handle's stamp and sequence number (which
// then counts up) and returns the reply's status; a call that fails prints
// the RPC error after "<routine> call failed" and gives 1004, and a server
// without the procedure gives 1007 without a message.  A handle serves one
// thread at a time.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "brenx/brenx_connect.h"
#include "credmap/credmap_proto.h"
#include "ks/credutl_cred.h"
#include "ks/credutl_name.h"
#include "tbs/types.h"

inline constexpr int CREDMAP_CONTACT_ATTEMPTS = 4;
inline constexpr int CREDMAP_REPLY_TIMEOUT = 15;
inline constexpr int CREDMAP_UDP_RETRY = 3;
inline constexpr const char* CREDMAP_SERVER_NAME = "credmap_server";
inline constexpr const char* CREDMAP_CLNT_SUBSYS = "credmap/clnt";

struct credmap_handle_t {
    brenx_server_conn conn;  // the server connection (RPC client, reply time-out)
    std::uint32_t stamp;     // taken just before the contact call
    std::uint32_t seq;       // the next call's sequence number
    std::uint32_t contact_value;
    std::uint32_t attributes;  // the server's; CREDMAP_ATTR_NT_SIDS: it maps NT sids
};

// 0 and a contacted handle, or a failure with *handle null: the broker's
// connection status after message 14; the contact reply's status after
// message 14; 1001 after messages 16 and 15 when four attempts found no
// answer, or after message 14 for another failure.
tbs_status_t credmap_get_handle(const char* host, credmap_handle_t** handle);
void credmap_free_handle(credmap_handle_t* handle);
// 1072 for a null handle.
tbs_status_t credmap_get_attribute(credmap_handle_t* handle, std::uint32_t* attributes);
void credmap_exit(credmap_handle_t* handle);

tbs_status_t credmap_svr_get_credentials(credmap_handle_t* h, const char* name,
                                         credutl_credentials_t* creds);
// This host's names into the server host's UNIX ids.
tbs_status_t credmap_lookup_string_credentials(credmap_handle_t* h,
                                               const credutl_string_credentials_t* names,
                                               credutl_credentials_t* creds);
// The reply text into buf, which holds at least 1,024 bytes.
tbs_status_t credmap_lookup_user_sid(credmap_handle_t* h, const char* name, int flag, char* buf);
tbs_status_t credmap_lookup_domain_sid(credmap_handle_t* h, const char* name, int flag, char* buf);

// What procedure 12 hands over: released with
// credmap_lookup_user_sid_credentials_free.
struct credmap_user_sid_credentials_t {
    credutl_user_sid_t user;
    credutl_group_sid_t group;
    std::uint32_t count;
    credutl_group_sid_t* groups;
};
tbs_status_t credmap_lookup_user_sid_credentials(credmap_handle_t* h, const char* name,
                                                 credmap_user_sid_credentials_t* out);
void credmap_lookup_user_sid_credentials_free(credmap_handle_t* h,
                                              credmap_user_sid_credentials_t* rec);

// The entry's texts (cut to 1,023 bytes) live in the calling thread's
// buffers until its next password (group) entry call.  An NT sid goes to a
// server without NT support nowhere: 1002 after message 18.
tbs_status_t credmap_svr_getpwnam(credmap_handle_t* h, const char* name, credutl_passwd_sid_t* pw);
tbs_status_t credmap_svr_getpwuid(credmap_handle_t* h, std::int32_t uid, credutl_passwd_sid_t* pw);
tbs_status_t credmap_svr_getpwsid(credmap_handle_t* h, const credutl_sid_t* sid,
                                  credutl_passwd_sid_t* pw);
tbs_status_t credmap_svr_getgrnam(credmap_handle_t* h, const char* name, credutl_group_sid_t* gr);
tbs_status_t credmap_svr_getgrgid(credmap_handle_t* h, std::int32_t gid, credutl_group_sid_t* gr);
tbs_status_t credmap_svr_getgrsid(credmap_handle_t* h, const credutl_sid_t* sid,
                                  credutl_group_sid_t* gr);

// The server host's names of the ids or sids; on 0 the names are handed
// over (released with the matching _free), otherwise the record is cleared.
tbs_status_t credmap_lookup_credentials(credmap_handle_t* h, const credutl_credentials_t* creds,
                                        credutl_string_credentials_t* names);
void credmap_lookup_credentials_free(credmap_handle_t* h, credutl_string_credentials_t* names);
tbs_status_t credmap_lookup_sid_credentials(credmap_handle_t* h,
                                            const credutl_sid_credentials_t* sids,
                                            credutl_string_credentials_t* names);
void credmap_lookup_sid_credentials_free(credmap_handle_t* h, credutl_string_credentials_t* names);
// This host's names into the server host's sids.
tbs_status_t credmap_lookup_string_credentials_sid(credmap_handle_t* h,
                                                   const credutl_string_credentials_t* names,
                                                   credutl_sid_credentials_t* sids);
// The same for any number of groups; the caller owns out's group array.
// 1007 also when the request or the answer cannot be coded.
tbs_status_t
credmap_lookup_whole_string_credentials(credmap_handle_t* h,
                                        const credutl_whole_string_credentials_t* names,
                                        credutl_whole_credentials_t* out);

// ---- Per-thread storage -------------------------------------------------------------

// The calling thread's result buffers and the system entries of the
// client's own name look-ups.
struct credmap_tls_t;
credmap_tls_t* credmap_tls_get();
int credmap_initialized();

// ---- Test support -------------------------------------------------------------------

// The reply time-out of the calls of new handles (null: 15 seconds).
void credmap_set_reply_timeout_for_test(const struct timeval* timeout);
