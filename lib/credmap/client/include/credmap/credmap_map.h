// Identities for other hosts: whether a host shares this host's
// credentials domain, and the translation of identities for hosts outside
// it through their credential-mapping servers, with process-wide caches.
//
// Inside the domain identities pass unchanged.  A host is inside when it is
// this host, or when its entry in the host cache carries the domain bit: an
// entry is made from the host information of the host's broker (a system
// name beginning "Windows" makes a Windows host, outside; any other, inside)
// and, for a host whose broker gave none but whose server answered, without
// either bit (outside).  A host whose broker cannot be reached counts as
// outside and is asked again next time.  Host names are keys in lower case;
// a name longer than 65 bytes is always outside and never cached, and no
// host (null) is this host.
//
// Every answer of a server is cached for the life of the process (keyed by
// host and identity), so the same identities for the same host cost no
// second server call.  Before the first mapping to a host the process's own
// credentials are mapped to it too.  Positions that hold nobody or
// don't-care identities keep them whatever a server answers.  A mapping
// that fails gives the nobody result (user, group and one group nobody) and
// the failure's status.
//
// The entries marked (set up) create the caches on first use; the dump of
// the caches is printed at exit when CORVANDEL_CREDMAP_DUMP is set and not
// empty then.  All table accesses hold credmap_mutex.
#pragma once

#include <ctime>

#include "ks/credutl_cred.h"
#include "ks/zephthread.h"
#include "tbs/types.h"

inline constexpr int CREDMAP_HOST_KEY_SIZE = 66;
inline constexpr int CREDMAP_HOST_CACHE_SIZE = 300;
inline constexpr int CREDMAP_SID_CACHE_SIZE = 500;
// Host cache flags.
inline constexpr unsigned CREDMAP_HOST_WINDOWS = 1;
inline constexpr unsigned CREDMAP_HOST_IN_DOMAIN = 2;

extern zephthread_mutex credmap_mutex;

// 1 when the host is in this host's credentials domain, else 0; *known 1
// when the host is in the host cache or was entered now, *windows 1 for a
// Windows host.
int credmap_in_my_credentials_domain(const char* host, int* known, int* windows);

// (set up) Local sids into the host's.
tbs_status_t credmap_local_to_remote_sid(const credutl_sid_credentials_t* local, const char* host,
                                         credutl_sid_credentials_t* remote);
// (set up) The same with the whole group list; out's group array is the
// caller's.
tbs_status_t credmap_local_to_remote_whole(const credutl_whole_credentials_t* local,
                                           const char* host, credutl_whole_credentials_t* remote);
// (set up) Local sids into the host's UNIX ids (groups of nobody and don't
// care left out).
tbs_status_t credmap_local_sid_to_remote_posix(const credutl_sid_credentials_t* local,
                                               const char* host, credutl_credentials_t* remote);
// (set up) The host's sids into local ones.
tbs_status_t credmap_remote_to_local_sid(const credutl_sid_credentials_t* remote, const char* host,
                                         credutl_sid_credentials_t* local);
// local_to_remote_sid, refusing a result whose user or primary group the
// host does not know (1001 after messages 29 and 30); the groups come
// sorted (NT before UNIX, don't care and nobody at the end, cut off).
tbs_status_t credmap_local_to_remote_with_check(const credutl_sid_credentials_t* local,
                                                const char* host,
                                                credutl_sid_credentials_t* remote);

// (set up) The caches on standard output.
void credmap_dump_cache();

// Creates the caches once.
void credmap_setup();

// ---- Test support -------------------------------------------------------------------

// Frees the caches (they are made anew by the next set-up call).
void credmap_reset_caches_for_test();
