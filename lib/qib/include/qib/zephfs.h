// The client of a qib's file-transfer service, as the handle layer uses it:
// a connection for a host, replica uuid and storage path (or to an address
// kept from an earlier one), its address and attribute flags, and its
// release.  A client handed out belongs to the caller.
//
// The file-transfer service is not reached from here yet: each call fails
// with 1001 after an internal error naming it (no service is available).
#pragma once

#include <cstdint>

#include "tbs/types.h"
#include "tbs/uuid.h"

struct sockaddr;
struct zephfs_handle;

// Attribute flag bit 1: the service offers connections with flags 2.
inline constexpr std::uint32_t ZEPHFS_ATTR_FLAGS2 = 0x2;

// A connection with the flags; test_only: a test that the service answers.
tbs_status_t zephfs_get_handle_flags(const char* host, const tbs_uuid_t* replica_uuid,
                                     const char* path, int flags, int test_only,
                                     zephfs_handle** client);
// A connection to a service address kept from an earlier connection.
tbs_status_t zephfs_get_handle_addr(const struct sockaddr* addr, zephfs_handle** client);
// The client's service address (at most 32 bytes).
tbs_status_t zephfs_get_addr(zephfs_handle* client, struct sockaddr* addr);
// The service's attribute flags.
tbs_status_t zephfs_get_attribute(zephfs_handle* client, std::uint32_t* flags);
// Releases a client; null is ignored.
void zephfs_free_handle(zephfs_handle* client);
