// The client of a qib's storage server, as the handle layer holds it: made
// for a host, host-local storage path and replica uuid, kept in the handle,
// asked for the qib's owner, contacted to tell whether it still answers.
//
// The storage server is not reached from here yet: each call fails with
// 1001 after an internal error naming it, so no client is ever made.
#pragma once

#include <sys/time.h>

#include "ks/credutl_cred.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct qibsvr_handle;

// Transports of a client (qibsvr_get_protocol).
inline constexpr int QIBSVR_PROTO_ANY = 0;
inline constexpr int QIBSVR_PROTO_UDP = 1;
inline constexpr int QIBSVR_PROTO_TCP = 2;

// A client of the qib's storage server; tcp: TCP asked for.
tbs_status_t qibsvr_get_handle(const char* host, const char* local_path,
                               const tbs_uuid_t* replica_uuid, int tcp, qibsvr_handle** client);
// A client that holds the server's lock (the server serves it alone).
tbs_status_t qibsvr_get_handle_locked(const char* host, const char* local_path,
                                      const tbs_uuid_t* replica_uuid, qibsvr_handle** client);
// Releases a client handle; null is ignored.
void qibsvr_free_handle(qibsvr_handle* client);
// The error recorded on the client; 0 while it is healthy.
tbs_status_t qibsvr_geterror(qibsvr_handle* client);
// QIBSVR_PROTO_TCP, _UDP, or _ANY for none.
int qibsvr_get_protocol(qibsvr_handle* client);
// A contact call with a short reply time-out.
tbs_status_t qibsvr_contact_call(qibsvr_handle* client);
// Asks the server to serve this connection alone.
tbs_status_t qibsvr_lock_server(qibsvr_handle* client);
// Asks the server to exit.
tbs_status_t qibsvr_exit(qibsvr_handle* client);
// The qib owner's identity as the storage server knows it.
tbs_status_t qibsvr_get_qib_owner(qibsvr_handle* client, credutl_sid_credentials_t* owner);
// The server's clock.
tbs_status_t qibsvr_get_time(qibsvr_handle* client, struct timeval* now);
// A container (kind 2: a directory) at the path relative to the storage
// directory, owned by the owner, with the mode; its final path into the
// buffer of that size.  1067 when it exists.
tbs_status_t qibsvr_create_container(qibsvr_handle* client, const char* rel_path, int unique,
                                     const credutl_sid_credentials_t* owner, int kind, int mode,
                                     int size, char* final_path);
// A symbolic link holding the text at the relative path.
tbs_status_t qibsvr_symlink(qibsvr_handle* client, const char* text, const char* rel_path);
// Removes the container at the relative path.
tbs_status_t qibsvr_remove_container(qibsvr_handle* client, const char* rel_path);
