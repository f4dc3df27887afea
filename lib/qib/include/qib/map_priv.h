// The qib's owner, the privilege tests and ACL recovery mode.
//
// The owner is asked of the qib's storage server once and kept in the
// handle.  The privilege tests decide for the request's caller
// (qib/caller.h; outside a request the process itself): it qualifies when
// privileged (root of this host, by the kernel's word) or when its
// credentials hold the owner; "local" needs both the qib's storage on this
// host and the caller's connection on this host.
//
// ACL recovery mode: TOVIN_ACL_RECOVERY_MODE "TRUE" or "QUIET" (any case)
// switches it on, read again at most once a minute; map_acls_off forces it.
#pragma once

#include "ks/credutl_cred.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

// Privilege scopes.
inline constexpr int MAP_PRIV_REMOTE_IF_ALLOWED = 0;  // local, or remote where the qib allows
inline constexpr int MAP_PRIV_LOCAL = 1;
inline constexpr int MAP_PRIV_ANYWHERE = 2;

// The ACL recovery setting is read again after this many seconds.
inline constexpr int MAP_ACL_RECOVERY_RECHECK_SECONDS = 60;

tbs_status_t map_get_qib_owner(qibinfo* qibh, credutl_sid_credentials_t* owner);
tbs_status_t map_get_qib_owner_compat(qibinfo* qibh, credutl_credentials_t* owner);
tbs_status_t map_clear_qib_owner(qibinfo* qibh);

// 0 allowed, 1051 refused (message 33 or 89 unless quiet), another status
// a failure.
tbs_status_t map_is_privileged_int(qibinfo* qibh, int quiet, int scope);
tbs_status_t map_is_privileged(qibinfo* qibh, int quiet);
tbs_status_t map_is_privileged_and_local(qibinfo* qibh, int quiet);
tbs_status_t map_is_privileged_anywhere(qibinfo* qibh, int quiet);
int map_has_priv_creds_on_server(qibinfo* qibh);
// The privilege test without a handle, through a storage-server client
// made for the call.
tbs_status_t map_is_privileged_closed(const char* host, const char* local_path,
                                      const tbs_uuid_t* replica_uuid, int* privileged);

int map_get_acl_recovery_mode(qibinfo* qibh);
tbs_status_t map_reset_acl_recovery_mode_check_time(qibinfo* qibh);
int map_is_quiet_acl_recovery(qibinfo* qibh);
qibinfo* map_acls_off(qibinfo* qibh);
qibinfo* map_acls_on(qibinfo* qibh);
// The privileged user or owner, working locally, on a qib at feature level
// 8 or more in recovery mode.
int map_is_privileged_local_in_recovery(qibinfo* qibh);
