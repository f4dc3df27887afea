// The file-transfer client: a connection to the file-transfer server of a
// qib's (or a view's) storage directory, found through the host's broker,
// and whole-file transfers and status queries over it.
//
// A handle is one TCP connection to program 390527 (shared) or, with flags
// ZEPHFS_FLAGS_UNSHARED, 390528 (unshared); it belongs to the caller, who
// releases it with zephfs_free_handle.  Calls on one handle run one at a
// time.  The calls go out with the process's own credentials as AUTH_UNIX
// until zephfs_handle_set_credentials gives others.
//
// zephfs_get_handle_flags, zephfs_get_handle_addr and zephfs_free_handle lie
// in an object of their own: a program that must make no connections (the
// file-transfer server) defines them itself and links the rest.
//
// Statuses: 0; 1002 when no file-transfer server is available; 1033 while
// the server is busy (try again); 1004 when the server does not answer or
// the connection broke (the handle is then unusable); 1072 for a missing
// handle or path; else the server's status or the local system's.
#pragma once

#include <cstdint>

#include "ks/credutl_cred.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct sockaddr;
struct zephfs_handle;

// Attribute flag bit 1: the server offers connections with flags 2 (its
// unshared program beside the shared one).
inline constexpr std::uint32_t ZEPHFS_ATTR_FLAGS2 = 0x2;
// Connection flags: 0 shared, 2 unshared.
inline constexpr int ZEPHFS_FLAGS_UNSHARED = 2;

// Most bytes of an address zephfs_get_addr writes.
inline constexpr int ZEPHFS_ADDR_SIZE = 32;

// A connection for the host, replica (or view) uuid and storage path, its
// server started by the broker when needed, proved by a contact; test_only
// makes no difference to the connection (the caller tests and frees it).
tbs_status_t zephfs_get_handle_flags(const char* host, const tbs_uuid_t* replica_uuid,
                                     const char* path, int flags, int test_only,
                                     zephfs_handle** client);
// A shared connection to a server address kept from an earlier connection,
// proved by a null call.
tbs_status_t zephfs_get_handle_addr(const struct sockaddr* addr, zephfs_handle** client);
// The server's address (at most ZEPHFS_ADDR_SIZE bytes).
tbs_status_t zephfs_get_addr(zephfs_handle* client, struct sockaddr* addr);
// The server's attribute flags.
tbs_status_t zephfs_get_attribute(zephfs_handle* client, std::uint32_t* flags);
// Releases a handle; null is ignored.
void zephfs_free_handle(zephfs_handle* client);

// 0 when the handle still answers: a contact (or a null call for a handle
// made from an address); quiet, since a handle that fails it is replaced.
tbs_status_t zephfs_contact(zephfs_handle* client);
// The storage file at storage_path into local_path: received beside it and
// renamed into place once whole, so that a cut transfer leaves local_path
// as it was.
tbs_status_t zephfs_retrieve_file(zephfs_handle* client, const char* storage_path,
                                  const char* local_path);
// The local file to storage_path, with its status fstat (whose size is the
// number of bytes sent).  A local file that cannot be read is refused before
// anything goes to the server.
tbs_status_t zephfs_store_file(zephfs_handle* client, const char* local_path,
                               const char* storage_path, const tbs_fstat_db_t* fstat);
// The status of the storage file (flag passed to the server's reader: 1
// follows a final link); 1052 when it does not exist.
tbs_status_t zephfs_get_fstat(zephfs_handle* client, const char* storage_path, int flag,
                              tbs_fstat_db_t* fstat);
// The calls after this go out with these credentials (as AUTH_UNIX for the
// server's host); null gives back the process's own.
tbs_status_t zephfs_handle_set_credentials(zephfs_handle* client,
                                           const credutl_sid_credentials_t* creds);

// Look-ups of a server whose address refuses, and the pause between them.
inline constexpr int ZEPHFS_CONNECT_ATTEMPTS = 10;
inline constexpr int ZEPHFS_CONNECT_PAUSE_MS = 100;

// Reply and data waits, in milliseconds (0: the defaults).
inline constexpr int ZEPHFS_CALL_TIMEOUT_MS = 60 * 1000;
inline constexpr int ZEPHFS_DATA_TIMEOUT_MS = 480 * 1000;
void zephfs_set_timeouts_for_test(int call_ms, int data_ms);
