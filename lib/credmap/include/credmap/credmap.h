// The credential-mapping client: the RPC authentication that the system's
// clients send to another host.
//
// A host inside this host's credentials domain shares its user and group
// ids, so the caller's own credentials go as they are: AUTH_UNIX with the
// machine name "domain/host", the uid, the gid and at most 16 groups (ids of
// nobody left out).  Mapping identities for hosts outside the domain is done
// by a mapper that the full client installs (credmap_set_auth_mapper); until
// one is installed every host counts as inside the domain.
#pragma once

#include <rpc/rpc.h>

#include "ks/credutl_cred.h"
#include "ks/imsg.h"
#include "tbs/types.h"

// "credmap_lib", subsystem "credmap", set 42.
extern const imsg_msg_table _credmap_credmap_msg_table;
enum {
    CREDMAP_MSG_CANNOT_CONTACT = 14,   // "Unable to contact credmap svr:%s\n"
    CREDMAP_MSG_SEE_LOGS = 15,         // "See brenx or credmap error logs on host %s\n"
    CREDMAP_MSG_START_TIMEOUT = 16,    // "Timed out trying to start credmap_server:%s\n"
    CREDMAP_MSG_USING_NOBODY = 17,     // "Can't get credentials for use on host %s; ..."
    CREDMAP_MSG_SID_UNSUPPORTED = 18,  // "\"%s\"-type SID is not supported by credmap_server\n"
    CREDMAP_MSG_CANNOT_MAP = 28,       // "Unable to map the local credentials to the remote ..."
    CREDMAP_MSG_NOT_RECOGNIZED = 29,   // "The given credentials are not recognized by ..."
    CREDMAP_MSG_MORE_INFO = 30,        // "More information might be available in brenx ..."
    CREDMAP_MSG_REMOTE_GROUP = 37,     // "Unable to map group ID \"%s\" from remote host %s ..."
    CREDMAP_MSG_REMOTE_USER = 38,      // "Unable to map user ID \"%s\" from remote host %s ..."
    CREDMAP_MSG_LOCAL_GROUP = 40,      // "Unable to map local group ID \"%s\" to remote host ..."
    CREDMAP_MSG_LOCAL_USER = 41,       // "Unable to map local user ID \"%s\" to remote host ..."
    CREDMAP_MSG_COUNT = 42,
};

inline constexpr int CREDMAP_AUTH_MAX_GROUPS = 16;
inline constexpr int CREDMAP_NOBODY_ID = -2;

// Maps the local credentials to the UNIX ids a host outside the domain
// expects.  Sets *in_domain to 1 (and leaves remote alone) for a host inside
// the domain; otherwise 0, or the mapping's failure (1063: the host refuses
// the credentials).
using credmap_auth_map_fn = tbs_status_t (*)(const char* host,
                                             const credutl_sid_credentials_t* local,
                                             credutl_credentials_t* remote, int* in_domain);
// Installs the mapper (null: every host inside the domain); returns the one
// it replaces.
credmap_auth_map_fn credmap_set_auth_mapper(credmap_auth_map_fn mapper);
// The full client's one-time set-up (its caches), which credmap_auth_create
// and credmap_auth_create_default run first; returns the one it replaces.
using credmap_setup_fn = void (*)();
credmap_setup_fn credmap_set_setup_routine(credmap_setup_fn setup);

// The authentication for calls to host (null: no host) with the credentials
// (null: the process's own).  Null only when the host refuses them.  The
// credmap_auth_ forms run the set-up first; the others map without caches
// until some set-up has run.
AUTH* credmap_authunix_create(const char* host, const credutl_sid_credentials_t* sidcreds);
AUTH* credmap_authunix_create_default(const char* host);
AUTH* credmap_auth_create(const char* host, const credutl_sid_credentials_t* sidcreds);
AUTH* credmap_auth_create_default(const char* host);
// uid and gid -2, no groups, this host's machine name.
AUTH* credmap_authunix_create_nobody();
