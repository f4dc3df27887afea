// The callers of RPC servers: who called, whether the caller is privileged,
// and the server group substitution with its cache.
//
// A caller is described either by an ONC RPC request (its AUTH_UNIX
// credentials) or by the system's own client record, which names the caller
// by user and group names together with its host domain and host.  Either
// becomes sid credentials or string credentials here.
//
// Which host a caller is on is never taken from what the caller claims
// alone: a caller counts as being on this host only when the connection its
// request arrived on comes from a loopback address or from one of this
// host's own addresses (a local-domain socket counts as local too).  A
// remote caller that claims uid 0 gets the nobody credentials, and no remote
// caller is privileged, whatever host name it writes; its other claims
// stand as given, since nothing on this host can check them.
//
// A caller on this host is checked against what the kernel knows of the
// other end of its connection (see ks_svc_peer): its claimed uid (AUTH_UNIX)
// or user name (string credentials) is believed only when the kernel shows
// the peer to be that user or root (a root process may speak for any user,
// as the system's servers do for each other).  The kernel vouches for the
// uid alone: such a user keeps only those of its claimed groups that the
// user and group databases give it (a primary group that is not its own
// becomes nobody).  Any other claim, and every claim of a peer the kernel
// cannot name, gets the nobody credentials and one warning line naming the
// connection, the claim and the kernel's uid.
// Only a caller the kernel shows to be root of this host, claiming uid 0 or
// the name "root", is privileged.
//
// The AUTH_UNIX machine name is written "domain/host" and read back by
// splitting at the first "/" (no "/": a host name with an empty domain).
//
// Server group substitution: while the lifetime set by
// credutl_set_server_group_lifetime is above 0, a caller's group list is the
// one this host's user and group databases give for its uid, cached per uid
// for that many seconds.  The cache lives as long as the process.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "ks/credutl_cred.h"
#include "ks/credutl_name.h"
#include "ks/rpc_svc.h"

// Authentication families of a client record.
inline constexpr std::int32_t CREDUTL_AUTH_FAMILY_NONE = 0;       // freed record
inline constexpr std::int32_t CREDUTL_AUTH_FAMILY_CORVANDEL = 1;  // the system's own record
inline constexpr std::int32_t CREDUTL_AUTH_FAMILY_ONC = 2;        // an ONC RPC request

// Kinds of the system's own record.
inline constexpr std::int32_t CREDUTL_AUTH_KIND_NONE = 0;
inline constexpr std::int32_t CREDUTL_AUTH_KIND_STRINGS = 1;

inline constexpr std::size_t CREDUTL_AUTH_NAME_SIZE = 256;

// The system's own caller record (its wire form is in credutl_xdr.h).
struct credutl_auth_corvandel_t {
    std::int32_t kind;
    char domain[CREDUTL_AUTH_NAME_SIZE];  // "<unknown>" when the host has none
    char host[CREDUTL_AUTH_NAME_SIZE];
    credutl_string_credentials_t strcreds;  // valid for kind 1
};

// A caller as a server sees it.  auth is a credutl_auth_corvandel_t for
// family 1 and the runtime's ks_svc_req for family 2.  xprt is the transport
// a family-1 record arrived on: a server sets it after decoding the record
// so that the caller's host can be checked; null means unknown, and an
// unknown connection is never local.
struct credutl_client_t {
    std::int32_t family;
    void* auth;
    const ks_svcxprt* xprt;
};

inline constexpr const char* CREDUTL_MACHNAME_TOO_LONG = "<credutl authunix machname too long>";

// The server group cache lifetime in seconds (0 at start: substitution off).
extern std::int32_t credutl_server_group_life;

// ---- The calling process -------------------------------------------------

// True when the effective uid is 0.
int credutl_is_root();
int credutl_is_privileged();

// ---- Connections ---------------------------------------------------------

// 1 when the address is a loopback address, a local-domain socket address or
// one of this host's own interface addresses (an IPv4-mapped IPv6 address
// counts as its IPv4 address); 0 otherwise, also for a null or short one.
int credutl_addr_is_local(const struct sockaddr* addr, socklen_t len);
// The same for the remote end of a server transport (0 for null).
int credutl_xprt_is_local(const ks_svcxprt* xprt);
// What the kernel says of the transport's caller: KS_PEER_REMOTE (not on
// this host, or no transport), KS_PEER_KNOWN (on this host; *uid is its
// owner) or KS_PEER_UNKNOWN (on this host, owner unknown).
int credutl_peer_uid(const ks_svcxprt* xprt, std::int32_t* uid);

// ---- AUTH_UNIX -------------------------------------------------------------

// "domain/host" for this host into buffer (warning 7 and the placeholder,
// cut to size, when it does not fit).  Returns buffer.
char* credutl_mk_authunix_machname(char* buffer, std::size_t size);
// Splits a machine name; null gives two empty texts.  Buffers of size 0 are
// not touched.
void credutl_crack_authunix_machname(const char* machname, char* domain, std::size_t domain_size,
                                     char* host, std::size_t host_size);
// 0 with the caller's whole credentials; 2 for AUTH_NONE, 1 for another
// flavour other than AUTH_UNIX, or the group look-up's failure; on non-zero
// results whole holds the nobody credentials.  A caller claiming uid 0 that
// is not on this host (by name and by connection) gets the nobody
// credentials with result 0.
int credutl_crack_whole_rpc_auth(const ks_svc_req* request, credutl_whole_credentials_t* whole,
                                 std::size_t domain_size, char* domain, std::size_t host_size,
                                 char* host);
// The same into sid credentials; on a non-zero result sidcreds stays as it
// was.
int credutl_crack_rpc_auth(const ks_svc_req* request, credutl_sid_credentials_t* sidcreds,
                           std::size_t domain_size, char* domain, std::size_t host_size,
                           char* host);

// ---- Client records ------------------------------------------------------

// Fills auth for this process (kind 1: with its string credentials) and
// makes client a family-1 record pointing at it.  0, 1 when the host name
// cannot be had, or the string conversion's failure.
int credutl_mk_client_corvandel(std::int32_t kind, credutl_auth_corvandel_t* auth,
                                credutl_client_t* client);
void credutl_free_client_corvandel(credutl_auth_corvandel_t* auth);
// Frees the contents of a family-1 record's auth record; family 0, null
// pointers.
void credutl_free_client(credutl_client_t* client);
// The nobody caller: nobody sids, no groups, domain and host "<unknown>".
void credutl_get_client_nobody(credutl_sid_credentials_t* sidcreds, std::size_t domain_size,
                               char* domain, std::size_t host_size, char* host);
// Cracks a caller; is_onc says sidcreds was filled, has_strings that strcreds
// was (the caller then frees it).  0 or the string conversion's failure.
int credutl_crack_client(const credutl_client_t* client, int* is_onc, int* has_strings,
                         credutl_sid_credentials_t* sidcreds,
                         credutl_string_credentials_t* strcreds, std::size_t domain_size,
                         char* domain, std::size_t host_size, char* host);
// Whether the caller is root of this host.  0, or the failure of
// credutl_crack_client (after message 2 of the base table).
int credutl_client_is_privileged(const credutl_client_t* client, int* privileged);

// ---- Group substitution --------------------------------------------------

int credutl_set_server_group_lifetime(std::int32_t seconds);
int credutl_interpret_client_sid_credentials(const credutl_sid_credentials_t* sidcreds,
                                             credutl_whole_credentials_t* whole);
int credutl_interpret_local_sid_credentials(const credutl_sid_credentials_t* sidcreds,
                                            credutl_whole_credentials_t* whole);
// With substitution on: found 1 and the uid's credentials (from the cache
// while its entry is younger than the lifetime); in local mode a uid the
// databases do not know gives 1, in client mode the nobody group and no
// groups (warning 10).  Substitution off: found 0.
int credutl_interpret_client_uid(std::int32_t uid, int local, credutl_whole_credentials_t* whole,
                                 int* found);
