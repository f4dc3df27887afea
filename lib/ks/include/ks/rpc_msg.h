// RPC messages, client authenticators and error texts.
//
// The message layer of the runtime: call and reply messages over XDR, the
// AUTH_NONE and AUTH_UNIX authenticators of clients, the conversion of a
// reply into a client status, and the texts with which clients report RPC
// failures.  Records are the platform's published RPC types (struct rpc_msg,
// AUTH, struct opaque_auth, struct rpc_err, struct rpc_createerr); only the
// XDR primitives and those records come from the platform library, every
// routine here is the runtime's own.
//
// Bodies of credentials and verifiers are at most KS_MAX_AUTH_BYTES long
// everywhere; a longer one fails to encode or decode.
//
// Error texts: ks_clnt_sperror and ks_clnt_spcreateerror compose into one
// 256-byte buffer of the calling thread, overwritten by that thread's next
// composing call and freed when the thread ends.  The creation error record
// (ks_rpc_get_createerr) is per thread too; every client creator of the
// runtime leaves its failure there.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

// The platform's header makes rpc_createerr a macro for its own per-thread
// record; this runtime keeps its own (ks_rpc_get_createerr), so the name is
// freed for the record type.
#ifdef rpc_createerr
#undef rpc_createerr
#endif

// The raw value of an enumeration field that came from the wire (any 32-bit
// value may arrive, also ones the enumeration does not name).
template <class E>
inline int ks_enum_raw(const E& e) {
    static_assert(sizeof(E) == sizeof(int));
    int v;
    __builtin_memcpy(&v, &e, sizeof v);
    return v;
}

// An XDR routine of any signature as the platform's xdrproc_t.
template <class F>
inline xdrproc_t ks_xdrproc(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

inline constexpr unsigned KS_MAX_AUTH_BYTES = 400;
inline constexpr unsigned KS_MAX_MACHINE_NAME = 255;
inline constexpr unsigned KS_NGRPS = 16;
inline constexpr unsigned KS_RPC_MSG_VERSION = 2;
// Per request the receiving side reserves one area: the credential body, the
// verifier body and the decoded credential, 400 bytes each.
inline constexpr unsigned KS_RQCRED_SIZE = 400;
inline constexpr unsigned KS_RQ_AREA_SIZE = 3 * KS_MAX_AUTH_BYTES;
inline constexpr unsigned KS_ERRBUF_SIZE = 256;

// The process-wide empty authentication (flavour 0, no body).
extern struct opaque_auth _ks_null_auth;

// ---- Message encoding (1 success, 0 failure; the stream's direction
// decides whether they encode, decode or free) ----------------------------

bool_t xdr_ks_opaque_auth(XDR* xdrs, struct opaque_auth* ap);
bool_t xdr_ks_des_block(XDR* xdrs, des_block* blkp);
bool_t xdr_ks_authunix_parms(XDR* xdrs, struct authunix_parms* p);
bool_t xdr_ks_accepted_reply(XDR* xdrs, struct accepted_reply* ar);
bool_t xdr_ks_rejected_reply(XDR* xdrs, struct rejected_reply* rr);
// A whole call message.  Decoding accepts only direction call and RPC
// version 2; a null body pointer gets a heap block (free with free()).
bool_t xdr_ks_callmsg(XDR* xdrs, struct rpc_msg* msg);
// Encodes the fixed head of a call (xid, call, 2, program, version); sets
// direction and RPC version in the message first.
bool_t xdr_ks_callhdr(XDR* xdrs, struct rpc_msg* msg);
bool_t xdr_ks_replymsg(XDR* xdrs, struct rpc_msg* msg);

// The client status of a reply, with the error words.
void _ks_seterr_reply(struct rpc_msg* msg, struct rpc_err* error);

// ---- Client authenticators ------------------------------------------------

// The process's one AUTH_NONE authenticator (never freed).
AUTH* ks_authnone_create();
void ks_authnone_verf(AUTH* auth);
bool_t ks_authnone_marshal(AUTH* auth, XDR* xdrs);
bool_t ks_authnone_validate(AUTH* auth, struct opaque_auth* verf);
bool_t ks_authnone_refresh(AUTH* auth, void* arg);
void ks_authnone_destroy(AUTH* auth);

// A new AUTH_UNIX authenticator, or null ("ks_authunix_create: out of
// memory"; a machine name over 255 bytes is refused the same way).  The group
// count is cut to 16.
AUTH* ks_authunix_create(const char* machname, uid_t uid, gid_t gid, int len,
                         const gid_t* aup_gids);
// The same for this process: host name, effective uid and gid, and the first
// 16 of the supplementary groups (a process in more groups still gets one).
AUTH* ks_authunix_create_default();
void ks_authunix_nextverf(AUTH* auth);
bool_t ks_authunix_marshal(AUTH* auth, XDR* xdrs);
bool_t ks_authunix_validate(AUTH* auth, struct opaque_auth* verf);
bool_t ks_authunix_refresh(AUTH* auth, void* arg);
void ks_authunix_destroy(AUTH* auth);
// Marshals credential and verifier anew into the prepared buffer.
bool_t ks_marshal_new_auth(AUTH* auth);

// ---- Error texts ------------------------------------------------------------

inline constexpr int KS_RPC_NERR = 18;  // codes 0..17 have texts
inline constexpr int KS_AUTH_NERR = 8;  // authentication statuses 0..7
extern const char* const ks_rpc_errlist[KS_RPC_NERR];
extern const char* const ks_auth_errlist[KS_AUTH_NERR];

const char* ks_clnt_sperrno(enum clnt_stat stat);
void ks_clnt_perrno(enum clnt_stat stat);
char* ks_clnt_sperror(CLIENT* clnt, const char* prefix);
void ks_clnt_perror(CLIENT* clnt, const char* prefix);
char* ks_clnt_spcreateerror(const char* prefix);
void ks_clnt_pcreateerror(const char* prefix);
// The authentication status text, null above 7.
const char* ks_auth_errmsg(enum auth_stat stat);
// The calling thread's creation error record, zeroed on first use.
struct rpc_createerr* ks_rpc_get_createerr();
// Sets the calling thread's creation error (status and system error).
void ks_rpc_set_createerr(enum clnt_stat stat, int sys_errno);
