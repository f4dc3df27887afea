// Registration, lookup and load reports of servers through a host's
// location broker, and the time-zone record of another host.
//
// A null handle means the local broker, for that call only (no
// authentication, 25-second time-out).  A lookup answers with the broker's
// own addresses carrying the server's port: the server is always reached
// where its broker is.
#pragma once

#include <cstdint>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_proto.h"
#include "brenx/brenx_server_init.h"
#include "tbs/uuid.h"

tbs_status_t brenx_register_server(brenx_handle* handle, const brenx_rpc_trait_t* trait,
                                   const tbs_uuid_t* uuid, const char* path,
                                   const brenx_socket_desc* descs, int count);
tbs_status_t brenx_find_server(brenx_handle* handle, const brenx_rpc_trait_t* trait,
                               const tbs_uuid_t* uuid, const char* path,
                               brenx_addr_block_t* result);
tbs_status_t brenx_server_idle(brenx_handle* handle, int exiting);
tbs_status_t brenx_server_busy(brenx_handle* handle, const tbs_uuid_t* uuid);
tbs_status_t brenx_server_alternate_uuid(brenx_handle* handle, const tbs_uuid_t* uuid);
// The broker's result, or a status (1001 for an unprivileged caller).
tbs_status_t brenx_toggle_server_restart(int setting, const char* server_name);

// The host's time-zone record for the year into record (which must exist).
tbs_status_t brenx_tzinfo(int year, const char* host, clnt_tz_info_t* record);
