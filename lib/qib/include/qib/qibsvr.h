// The client of a qib's storage-pool server (program 390514 version 3).
//
// A handle finds the server through the storage host's location broker
// (which starts it when needed), connects over TCP or UDP, proves with a
// contact call that it reached the server of the right replica and that
// both speak protocol 5 (or 4), and then carries one call per container
// operation.  Requests carry the handle's stamp, a sequence number counted
// per call from 0 and the replica uuid; calls carry the process's own
// AUTH_UNIX credentials.  Owner credentials and ACLs in requests are mapped
// to the server host's form first.
//
// Reply time-out: CORVANDEL_QIBSVR_CLNT_TIMEOUT seconds (above 0, at most
// 1200; else 120); a make-permanent call waits at least 600 seconds, a
// contact call 5.  An RPC failure gives 1004 and leaves it as the handle's
// last status (a request too big for UDP: 1113), so that its owner
// replaces the handle.  One thread uses a handle at a time.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>

#include "brenx/brenx_proto.h"
#include "ks/credutl_cred.h"
#include "qib/xdr_qibsvr.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct qibsvr_handle;

// Transports of a client (qibsvr_get_protocol).
inline constexpr int QIBSVR_PROTO_ANY = 0;
inline constexpr int QIBSVR_PROTO_UDP = 1;
inline constexpr int QIBSVR_PROTO_TCP = 2;

// Reply time-outs (seconds) and the bounds of the configured one.
inline constexpr int QIBSVR_DEFAULT_TIMEOUT = 120;
inline constexpr int QIBSVR_MAX_TIMEOUT = 1200;
inline constexpr int QIBSVR_CONTACT_TIMEOUT = 5;
inline constexpr int QIBSVR_PERMANENT_MIN_TIMEOUT = 600;
// UDP retransmission interval, seconds.
inline constexpr int QIBSVR_UDP_RETRY = 3;
// Look-ups and contacts before a handle is given up.
inline constexpr int QIBSVR_CONNECT_ATTEMPTS = 12;
// Seconds a lock request waits on a busy server before it asks again.
inline constexpr int QIBSVR_LOCK_WAIT = 60;

// A client of the qib's storage server; tcp: TCP asked for.
tbs_status_t qibsvr_get_handle(const char* host, const char* stg_path,
                               const tbs_uuid_t* replica_uuid, int tcp, qibsvr_handle** client);
// A TCP client that holds the server's lock (the server serves it alone).
tbs_status_t qibsvr_get_handle_locked(const char* host, const char* stg_path,
                                      const tbs_uuid_t* replica_uuid, qibsvr_handle** client);
// Destroys the RPC client (its credentials first) and the handle; null is
// ignored.
void qibsvr_free_handle(qibsvr_handle* client);
// The last status recorded on the client; 0 while it is healthy.
tbs_status_t qibsvr_geterror(qibsvr_handle* client);
// The server address in use.
tbs_status_t qibsvr_get_addr(qibsvr_handle* client, brenx_sockaddr_t* addr);
// QIBSVR_PROTO_TCP, _UDP, or _ANY for none.
int qibsvr_get_protocol(qibsvr_handle* client);
// The protocol version the server speaks (4 or 5).
int qibsvr_get_server_version(qibsvr_handle* client);
// The reply time-out of the calls, seconds.
int qibsvr_get_timeout(qibsvr_handle* client);
// A contact call with a 5-second reply time-out.
tbs_status_t qibsvr_contact_call(qibsvr_handle* client);
// Asks the server to serve this connection alone (version 5, TCP): 0, 1035
// when the server closed the connection while this client waited, or a
// failure.
tbs_status_t qibsvr_lock_server(qibsvr_handle* client);

tbs_status_t qibsvr_exit(qibsvr_handle* client);
tbs_status_t qibsvr_get_time(qibsvr_handle* client, struct timeval* now);
tbs_status_t qibsvr_rename_container(qibsvr_handle* client, const char* from, const char* to);
tbs_status_t qibsvr_fsync_container(qibsvr_handle* client, const char* path);
// A symbolic link holding the text at the relative path.
tbs_status_t qibsvr_symlink(qibsvr_handle* client, const char* text, const char* rel_path);
// answer: the server's answer code; text (may be null): a heap copy of its
// text (stg_free), null when absent.
tbs_status_t qibsvr_feature_check(qibsvr_handle* client, const char* feature, int version,
                                  int* answer, char** text);
tbs_status_t qibsvr_remove_container(qibsvr_handle* client, const char* rel_path);
tbs_status_t qibsvr_replace_container(qibsvr_handle* client, const char* replaced,
                                      const char* replacement);
tbs_status_t qibsvr_preserving_container(qibsvr_handle* client, const char* path,
                                         int* preserving);
tbs_status_t qibsvr_setup(qibsvr_handle* client, int arg);
// A container (kind 2: a directory) at the path relative to the storage
// directory, owned by the owner, with the mode; its final path into the
// buffer of that size.  1067 when it exists.
tbs_status_t qibsvr_create_container(qibsvr_handle* client, const char* rel_path, int unique,
                                     const credutl_sid_credentials_t* owner, int kind, int mode,
                                     int size, char* final_path);
// eacl null or qib_eacl_obj_mappable_t_NULL: no ACL (the only form a
// version-4 server takes).
tbs_status_t qibsvr_protect_container(qibsvr_handle* client, const char* path,
                                      const credutl_sid_credentials_t* owner, int mode,
                                      const qib_eacl_obj_mappable_t* eacl);
// misprotected: the server's flags; report (may be null): a heap copy of
// its report (stg_free).
tbs_status_t qibsvr_check_container_protections(qibsvr_handle* client, const char* path,
                                                const credutl_sid_credentials_t* owner, int mode,
                                                const qib_eacl_obj_mappable_t* eacl,
                                                std::uint32_t* misprotected, char** report);
// The qib owner's identity, mapped to this host's form.
tbs_status_t qibsvr_get_qib_owner(qibsvr_handle* client, credutl_sid_credentials_t* owner);
tbs_status_t qibsvr_remove_container_rights(qibsvr_handle* client, const char* path,
                                            std::uint32_t rights);
// size and when (may be null) get the container's size and time.
tbs_status_t qibsvr_make_container_permanent(qibsvr_handle* client, const char* tmp_path,
                                             const char* new_path, int unique, int result_size,
                                             char* result, int apply_acl,
                                             const credutl_sid_credentials_t* owner, int mode,
                                             const qib_eacl_obj_mappable_t* eacl,
                                             std::uint64_t* size, struct timeval* when);
tbs_status_t qibsvr_check_fs_acls(qibsvr_handle* client, const char* path,
                                  const qib_eacl_obj_mappable_t* eacl, int* answer);
// failed: the index of the path that failed.
tbs_status_t qibsvr_protect_container_list(qibsvr_handle* client, int count,
                                           const char* const* paths,
                                           const credutl_sid_credentials_t* owner, int mode,
                                           const qib_eacl_obj_mappable_t* eacl, int* failed);

// Test seams: the contact time-out (milliseconds; 0 restores 5 seconds)
// and the lock wait (milliseconds; 0 restores 60 seconds).
void qibsvr_set_contact_timeout_for_test(int ms);
void qibsvr_set_lock_wait_for_test(int ms);
