// Handles on credential-mapping servers and the calls of their procedures.
#include "credmap/credmap_clnt.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "credmap/credmap.h"
#include "credmap_tls.h"
#include "ks/credutl_xdr.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/rpc_msg.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/sysutl_host.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

// Copied into a handle's connection by credmap_get_handle, so a change reaches only handles
// connected afterwards. It is not const because the test setter at the end overwrites it.
struct timeval reply_timeout = {CREDMAP_REPLY_TIMEOUT, 0};
// The servers register under the null uuid.
const tbs_uuid_t null_uuid{};

// Scope guard that pairs pfm_inhibit with pfm_enable, so that a return or a raise inside the block
// still enables again. Copying is deleted because a copy would run pfm_enable a second time for
// one inhibit.
class inhibit {
public:
    inhibit() { pfm_inhibit(); }
    ~inhibit() { pfm_enable(); }
    inhibit(const inhibit&) = delete;
    inhibit& operator=(const inhibit&) = delete;
};

void print(int index, const char* arg) {
    imsg_print_shared(IMSG_ERROR, CREDMAP_CLNT_SUBSYS, &_credmap_credmap_msg_table, index, arg);
}

// The connection's authentication and client; the client closes its own
// socket, so the descriptor is only forgotten.
void drop_connection(credmap_handle_t* h) {
    // Held to the end of the teardown, so that destroying an object and clearing the pointer to it
    // stay one step as far as pfm_inhibit covers.
    inhibit in;
    if (h->conn.clnt != nullptr) {
        // The authentication goes first, because it is reached through the client, which
        // CLNT_DESTROY frees without destroying the authentication. Both pointers are cleared, so
        // a second run finds nothing to destroy: credmap_get_handle runs this between attempts and
        // credmap_free_handle runs it again.
        if (h->conn.clnt->cl_auth != nullptr) AUTH_DESTROY(h->conn.clnt->cl_auth);
        h->conn.clnt->cl_auth = nullptr;
        CLNT_DESTROY(h->conn.clnt);
        h->conn.clnt = nullptr;
    }
    h->conn.fd = -1;
}

// A partly made handle, freed unless it is handed out, also when a raise
// passes through.
class new_handle {
public:
    // Takes ownership of h, whose memory must already be zeroed: the destructor goes through
    // credmap_free_handle, which looks at conn.clnt.
    explicit new_handle(credmap_handle_t* h) : h_(h) {}
    // After release() the pointer is null and credmap_free_handle returns at once, so one
    // destructor serves both outcomes.
    ~new_handle() { credmap_free_handle(h_); }
    credmap_handle_t* get() const { return h_; }
    credmap_handle_t* release() {
        credmap_handle_t* h = h_;
        h_ = nullptr;
        return h;
    }

private:
    credmap_handle_t* h_;
};

// One call: the handle's stamp and sequence number in the header.
template <class Req, class Reply>
enum clnt_stat call(credmap_handle_t* h, credmap_proc_t proc, Req* req, bool_t (*xreq)(XDR*, Req*),
                    Reply* reply, bool_t (*xreply)(XDR*, Reply*)) {
    req->hdr.stamp = h->stamp;
    // A new handle is zeroed, so its first call, the contact, carries 0 and the next one 1. The
    // number advances for failed calls too and is not reset when the contact is retried, so a
    // second contact attempt carries 1 under a new stamp.
    req->hdr.seq = h->seq++;
    // The casts discard the types of the request and reply. The template parameters have already
    // tied each XDR routine to its own structure, so a mismatched pair fails to compile instead of
    // decoding into the wrong layout.
    return clnt_call(h->conn.clnt, proc, ks_xdrproc(xreq), reinterpret_cast<char*>(req),
                     ks_xdrproc(xreply), reinterpret_cast<char*>(reply), h->conn.timeout);
}

// Runs the reply's XDR routine in its freeing mode, which releases the storage that decoding
// allocated but not the structure itself, which belongs to the caller. It goes through the client,
// so the handle must still be connected.
template <class Reply>
void free_reply(credmap_handle_t* h, bool_t (*xreply)(XDR*, Reply*), Reply* reply) {
    clnt_freeres(h->conn.clnt, ks_xdrproc(xreply), reinterpret_cast<char*>(reply));
}

// How a failed call is reported.
enum class failure_rule {
    plain,        // procedure unavailable: 1007 quietly; else 1004 after the error
    always_1004,  // every failure: 1004 after the error
    coding_1007,  // cannot code either way or unavailable: 1007 quietly; else 1004
};

// Turns a transport failure into a status, and is not used for a status the server itself sent.
// For example, RPC_CANTDECODERES under plain prints the error and gives TBS_ST_TIMEOUT, while
// under coding_1007 it gives TBS_ST_INCOMPATIBLE with no message. TBS_ST_TIMEOUT therefore stands
// for any remaining failure, not just an expired wait.
tbs_status_t failed(credmap_handle_t* h, enum clnt_stat cs, const char* routine,
                    failure_rule rule) {
    if (rule != failure_rule::always_1004 && cs == RPC_PROCUNAVAIL) return TBS_ST_INCOMPATIBLE;
    if (rule == failure_rule::coding_1007 && (cs == RPC_CANTENCODEARGS || cs == RPC_CANTDECODERES))
        return TBS_ST_INCOMPATIBLE;
    // The longest routine name passed here has 39 characters, which makes 52 bytes with the suffix
    // and the terminator. A longer one would be cut by snprintf, not overrun the buffer.
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "%s call failed", routine);
    ks_clnt_perror(h->conn.clnt, prefix);
    return TBS_ST_TIMEOUT;
}

// A call whose reply body, on status 0, goes to use(); the reply is freed
// afterwards.
template <class Req, class Reply, class Use>
tbs_status_t simple_call(credmap_handle_t* h, credmap_proc_t proc, const char* routine,
                         failure_rule rule, Req* req, bool_t (*xreq)(XDR*, Req*),
                         bool_t (*xreply)(XDR*, Reply*), Use use) {
    // Must start zeroed: XDR decoding allocates where it finds a null pointer and would otherwise
    // write through whatever the pointer held. The freeing after a failed call also relies on
    // untouched members being null.
    Reply reply{};
    const enum clnt_stat cs = call(h, proc, req, xreq, &reply, xreply);
    if (cs != RPC_SUCCESS) {
        // A reply that broke off keeps what was decoded before the break.
        free_reply(h, xreply, &reply);
        return failed(h, cs, routine, rule);
    }
    // Taken out before use(), which may modify the reply, and before the free.
    const tbs_status_t st = reply.hdr.status;
    // Runs for every status the server sends, so each use() tests the status itself if it wants
    // only successes. It does not run when the call failed in transport.
    use(st, reply);
    // Frees whatever use() left in the reply. A use() that wants to keep allocated members must
    // clear them in the reply, and one that copies pointers without doing so is left with freed
    // memory.
    free_reply(h, xreply, &reply);
    return st;
}

// Decides from the attributes the server gave at contact, without a call. Only an NT sid on a
// handle lacking CREDMAP_ATTR_NT_SIDS is refused. The message is printed here, and callers just
// clear their output and return TBS_ST_NOT_FOUND.
bool nt_refused(credmap_handle_t* h, const credutl_sid_t* sid) {
    if (sid->type != CREDUTL_SID_TYPE_NT || (h->attributes & CREDMAP_ATTR_NT_SIDS) != 0)
        return false;
    imsg_print_shared(IMSG_ERROR, CREDMAP_CLNT_SUBSYS, &_credmap_credmap_msg_table,
                      CREDMAP_MSG_SID_UNSUPPORTED, "NT");
    return true;
}

// A password entry's texts into the thread's buffers.
void keep_passwd(const credutl_passwd_sid_t& from, credutl_passwd_sid_t* to) {
    credmap_tls_t* t = credmap_tls_get();
    *to = from;
    // The structure copy above also brought over pointers into the reply, which simple_call frees
    // as soon as this returns, so each text is copied out. A missing text becomes an empty one, so
    // the four pointers are not null after a successful lookup.
    strutl_cpy_buf(t->user_name, from.user.name != nullptr ? from.user.name : "",
                   sizeof t->user_name);
    strutl_cpy_buf(t->group_name, from.group.name != nullptr ? from.group.name : "",
                   sizeof t->group_name);
    strutl_cpy_buf(t->comment, from.comment != nullptr ? from.comment : "", sizeof t->comment);
    strutl_cpy_buf(t->home_dir, from.home_dir != nullptr ? from.home_dir : "", sizeof t->home_dir);
    // From here the entry points into storage owned by the thread: the caller must not free it,
    // and the next password lookup on the same thread overwrites it.
    to->user.name = t->user_name;
    to->group.name = t->group_name;
    to->comment = t->comment;
    to->home_dir = t->home_dir;
}

// Same scheme as keep_passwd with a single text. It has its own buffer, so a group lookup does not
// overwrite the group name of a password entry obtained earlier; the next group lookup on the
// thread does overwrite gr_name.
void keep_group(const credutl_group_sid_t& from, credutl_group_sid_t* to) {
    credmap_tls_t* t = credmap_tls_get();
    *to = from;
    strutl_cpy_buf(t->gr_name, from.name != nullptr ? from.name : "", sizeof t->gr_name);
    to->name = t->gr_name;
}

// Shared body of the password lookups, which differ only in how the request names the user. The
// entry is cleared before the call, so any failure leaves it all zero rather than holding an
// earlier result.
template <class Req>
tbs_status_t getpw(credmap_handle_t* h, credmap_proc_t proc, const char* routine, Req* req,
                   bool_t (*xreq)(XDR*, Req*), credutl_passwd_sid_t* pw) {
    std::memset(static_cast<void*>(pw), 0, sizeof *pw);
    return simple_call(h, proc, routine, failure_rule::plain, req, xreq,
                       xdr_credmap_svr_getpw_reply_t,
                       [pw](tbs_status_t st, const credmap_svr_getpw_reply_t& r) {
                           if (st == TBS_STATUS_OK) keep_passwd(r.pw, pw);
                       });
}

// The group counterpart of getpw, with the same promise: a zeroed record unless the status is 0.
template <class Req>
tbs_status_t getgr(credmap_handle_t* h, credmap_proc_t proc, const char* routine, Req* req,
                   bool_t (*xreq)(XDR*, Req*), credutl_group_sid_t* gr) {
    std::memset(static_cast<void*>(gr), 0, sizeof *gr);
    return simple_call(h, proc, routine, failure_rule::plain, req, xreq,
                       xdr_credmap_svr_getgr_reply_t,
                       [gr](tbs_status_t st, const credmap_svr_getgr_reply_t& r) {
                           if (st == TBS_STATUS_OK) keep_group(r.gr, gr);
                       });
}

// The names of a string-credentials reply handed over on 0 (the reply then
// gives them up), else the record cleared.
template <class Req>
tbs_status_t names_call(credmap_handle_t* h, credmap_proc_t proc, const char* routine, Req* req,
                        bool_t (*xreq)(XDR*, Req*), credutl_string_credentials_t* names) {
    // Makes the record fit for free_names whatever happens next, since a zeroed one has nothing to
    // release.
    std::memset(static_cast<void*>(names), 0, sizeof *names);
    return simple_call(h, proc, routine, failure_rule::plain, req, xreq,
                       xdr_credmap_string_credentials_reply_t,
                       [names](tbs_status_t st, credmap_string_credentials_reply_t& r) {
                           if (st != TBS_STATUS_OK) return;
                           *names = r.creds;
                           // Passes ownership to the caller. The reply is freed right after this,
                           // and without the clearing the names just handed over would be released
                           // with it.
                           std::memset(static_cast<void*>(&r.creds), 0, sizeof r.creds);
                       });
}

// Releases names by putting them back into an otherwise empty reply and freeing that, so the
// routine that allocated them also takes them apart. The handle must still be connected, so this
// has to come before credmap_free_handle. The record is cleared, which makes a repeated free
// harmless.
void free_names(credmap_handle_t* h, credutl_string_credentials_t* names) {
    credmap_string_credentials_reply_t r{};
    r.creds = *names;
    free_reply(h, xdr_credmap_string_credentials_reply_t, &r);
    std::memset(static_cast<void*>(names), 0, sizeof *names);
}

}  // namespace

// ---- The handle ---------------------------------------------------------------------

tbs_status_t credmap_get_handle(const char* host, credmap_handle_t** handle) {
    *handle = nullptr;
    credmap_handle_t* raw = nullptr;
    {
        // Covers the allocation alone; the block ends the inhibition before any message is printed
        // or a server is contacted.
        inhibit in;
        raw = static_cast<credmap_handle_t*>(stg_malloc(sizeof(credmap_handle_t)));
    }
    if (raw == nullptr) {
        tbs_log_int_error(CREDMAP_CLNT_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_NO_STORAGE,
                          "credmap_clnt", 108, nullptr);
        return TBS_ST_ERROR;
    }
    // Has to precede new_handle, whose destructor would otherwise read an undefined client
    // pointer. It also starts the sequence number at 0.
    std::memset(static_cast<void*>(raw), 0, sizeof *raw);
    raw->conn.fd = -1;
    // From here every return frees the handle together with its connection, except the one that
    // calls release().
    new_handle made(raw);
    credmap_handle_t* h = made.get();
    const brenx_rpc_trait_t trait = {CREDMAP_PROG, CREDMAP_VERS, BRENX_PROTOCOL_UDP};
    // Only a timed-out contact or a reset connection leads to another round. A failed connect, a
    // refusal by the server or any other call error returns at once, since each of those prints
    // its message and leaves the loop.
    for (int attempt = 0; attempt < CREDMAP_CONTACT_ATTEMPTS; ++attempt) {
        // These go in before the connect, which receives the whole connection structure.
        h->conn.udp_retry = CREDMAP_UDP_RETRY;
        h->conn.tcp = 0;
        tbs_status_t st = brenx_connect_to_server(host, &trait, &h->conn, &null_uuid, nullptr,
                                                  CREDMAP_SERVER_NAME);
        if (st != TBS_STATUS_OK) {
            print(CREDMAP_MSG_CANNOT_CONTACT, host);
            return st;
        }
        AUTH* auth = credmap_authunix_create_nobody();
        if (auth == nullptr) {
            print(CREDMAP_MSG_CANNOT_CONTACT, host);
            return TBS_ST_ERROR;
        }
        // The client now holds the authentication, and drop_connection finds it there to destroy
        // it. It must be in place before the contact call, which is sent with it.
        h->conn.clnt->cl_auth = auth;
        h->conn.timeout = reply_timeout;
        // Each connection gets a stamp of its own, which every later call on the handle repeats in
        // its header.
        h->stamp = sysutl_sock_port_uniquifier();
        // The contact is the first call on a connection. It announces the client's version and
        // brings back the attributes that nt_refused and credmap_get_attribute rely on, so no
        // handle is given out before it has succeeded.
        credmap_contact_req_t req{};
        req.version = CREDMAP_CLIENT_VERSION;
        credmap_contact_reply_t reply{};
        const enum clnt_stat cs = call(h, CREDMAP_PROC_CONTACT, &req, xdr_credmap_contact_req_t,
                                       &reply, xdr_credmap_contact_reply_t);
        if (cs == RPC_SUCCESS) {
            st = reply.hdr.status;
            // Done before the status is examined, so that both outcomes release the reply. The
            // value and attributes are read from it afterwards, which works only for members that
            // hold no allocated storage.
            free_reply(h, xdr_credmap_contact_reply_t, &reply);
            if (st != TBS_STATUS_OK) {
                print(CREDMAP_MSG_CANNOT_CONTACT, host);
                return st;
            }
            h->contact_value = reply.value;
            h->attributes = reply.attributes;
            *handle = made.release();
            return TBS_STATUS_OK;
        }
        struct rpc_err err {};
        CLNT_GETERR(h->conn.clnt, &err);
        // The error number is consulted only for send and receive failures. RPC_CANTRECV with
        // ECONNRESET is retried, for instance, while RPC_CANTRECV with ECONNREFUSED ends the
        // attempts.
        const bool reset = (cs == RPC_CANTSEND || cs == RPC_CANTRECV) && err.re_errno == ECONNRESET;
        if (cs != RPC_TIMEDOUT && !reset) {
            ks_clnt_perror(h->conn.clnt, "credmap_contact call failed");
            print(CREDMAP_MSG_CANNOT_CONTACT, host);
            return TBS_ST_ERROR;
        }
        // The handle itself survives for the next round; only its client is torn down, so that the
        // next connect does not replace a live one.
        drop_connection(h);
    }
    // Reached when every attempt timed out or was reset. The other failures have printed their own
    // message and returned.
    print(CREDMAP_MSG_START_TIMEOUT, host);
    print(CREDMAP_MSG_SEE_LOGS, host);
    return TBS_ST_ERROR;
}

// Accepts null. The connection goes first because its pointers lie inside the memory being freed.
// Names and sid credentials from the lookups must be released before this, as their free functions
// need the client.
void credmap_free_handle(credmap_handle_t* handle) {
    if (handle == nullptr) return;
    drop_connection(handle);
    stg_free(handle);
}

// Answers from the value stored at contact, without asking the server again.
tbs_status_t credmap_get_attribute(credmap_handle_t* handle, std::uint32_t* attributes) {
    if (handle == nullptr) return TBS_ST_EINVAL;
    *attributes = handle->attributes;
    return TBS_STATUS_OK;
}

// Reports a failed call but returns nothing, and does not look at the status in the reply. The
// handle stays allocated and connected, so credmap_free_handle is still due.
void credmap_exit(credmap_handle_t* h) {
    credmap_null_req_t req{};
    credmap_null_reply_t reply{};
    if (call(h, CREDMAP_PROC_EXIT, &req, xdr_credmap_null_req_t, &reply,
             xdr_credmap_null_reply_t) != RPC_SUCCESS)
        ks_clnt_perror(h->conn.clnt, "credmap_exit call failed");
}

// ---- Procedures ---------------------------------------------------------------------

tbs_status_t credmap_svr_get_credentials(credmap_handle_t* h, const char* name,
                                         credutl_credentials_t* creds) {
    credmap_name_req_t req{};
    // The cast is needed because the request member is not const; encoding only reads it. A null
    // name is sent as an empty text, as in the other lookups by name.
    req.name = const_cast<char*>(name != nullptr ? name : "");
    // Under always_1004 even a server without this procedure yields a printed error and
    // TBS_ST_TIMEOUT, unlike most lookups below.
    return simple_call(h, CREDMAP_PROC_SVR_GET_CREDENTIALS, "credmap_svr_get_credentials",
                       failure_rule::always_1004, &req, xdr_credmap_svr_get_credentials_req_t,
                       xdr_credmap_credentials_reply_t,
                       [creds](tbs_status_t st, const credmap_credentials_reply_t& r) {
                           // The caller's credentials are written only on success and are not
                           // cleared beforehand, so after a failure they still hold what they held
                           // before.
                           if (st == TBS_STATUS_OK) *creds = r.creds;
                       });
}

tbs_status_t credmap_lookup_string_credentials(credmap_handle_t* h,
                                               const credutl_string_credentials_t* names,
                                               credutl_credentials_t* creds) {
    credmap_lookup_string_credentials_req_t req{};
    // The request borrows the caller's pointers. Only replies are ever freed here, so the names
    // remain the caller's.
    req.creds = *names;
    return simple_call(h, CREDMAP_PROC_LOOKUP_STRING_CREDENTIALS,
                       "credmap_lookup_string_credentials", failure_rule::always_1004, &req,
                       xdr_credmap_lookup_string_credentials_req_t, xdr_credmap_credentials_reply_t,
                       [creds](tbs_status_t st, const credmap_credentials_reply_t& r) {
                           if (st == TBS_STATUS_OK) *creds = r.creds;
                       });
}

namespace {

// Common body of the two lookups that return a sid as text; they share the request and reply
// layout and differ in procedure and name.
tbs_status_t sid_text_call(credmap_handle_t* h, credmap_proc_t proc, const char* routine,
                           const char* name, int flag, char* buf) {
    credmap_lookup_user_sid_req_t req{};
    req.name = const_cast<char*>(name != nullptr ? name : "");
    req.flag = flag;
    return simple_call(h, proc, routine, failure_rule::plain, &req,
                       xdr_credmap_lookup_user_sid_req_t, xdr_credmap_lookup_user_sid_reply_t,
                       [buf](tbs_status_t, const credmap_lookup_user_sid_reply_t& r) {
                           // Copied whatever the status is, with an empty text when the reply has
                           // none. When the call fails in transport this does not run and the
                           // buffer keeps its old contents, so callers must look at the status
                           // before the text.
                           strutl_cpy_buf(buf, r.text != nullptr ? r.text : "",
                                          CREDMAP_NAME_MAX + 1);
                       });
}

}  // namespace

// The buffer must have room for CREDMAP_NAME_MAX + 1 bytes, as its size is not passed.
tbs_status_t credmap_lookup_user_sid(credmap_handle_t* h, const char* name, int flag, char* buf) {
    return sid_text_call(h, CREDMAP_PROC_LOOKUP_USER_SID, "credmap_lookup_user_sid", name, flag,
                         buf);
}

// Has the same buffer requirement as credmap_lookup_user_sid.
tbs_status_t credmap_lookup_domain_sid(credmap_handle_t* h, const char* name, int flag, char* buf) {
    return sid_text_call(h, CREDMAP_PROC_LOOKUP_DOMAIN_SID, "credmap_lookup_domain_sid", name, flag,
                         buf);
}

tbs_status_t credmap_lookup_user_sid_credentials(credmap_handle_t* h, const char* name,
                                                 credmap_user_sid_credentials_t* out) {
    // Leaves a record that can be passed to the free function even if the call fails.
    std::memset(static_cast<void*>(out), 0, sizeof *out);
    credmap_name_req_t req{};
    req.name = const_cast<char*>(name != nullptr ? name : "");
    return simple_call(h, CREDMAP_PROC_LOOKUP_USER_SID_CREDENTIALS,
                       "credmap_lookup_user_sid_credentials", failure_rule::plain, &req,
                       xdr_credmap_name_req_t, xdr_credmap_lookup_user_sid_credentials_reply_t,
                       [out](tbs_status_t st, credmap_lookup_user_sid_credentials_reply_t& r) {
                           if (st != TBS_STATUS_OK) return;
                           *out = {r.user, r.group, r.count, r.groups};
                           // Handed over: the reply no longer holds them.
                           r.user = {};
                           // The count is cleared along with the pointer, because the freeing that
                           // follows uses both to walk the array.
                           r.group = {};
                           r.count = 0;
                           r.groups = nullptr;
                       });
}

// Rebuilds the reply the record came from and lets its XDR routine free it. The count must still
// be the one delivered with the groups, and the handle must still be connected.
void credmap_lookup_user_sid_credentials_free(credmap_handle_t* h,
                                              credmap_user_sid_credentials_t* rec) {
    credmap_lookup_user_sid_credentials_reply_t r{};
    r.user = rec->user;
    r.group = rec->group;
    r.count = rec->count;
    r.groups = rec->groups;
    free_reply(h, xdr_credmap_lookup_user_sid_credentials_reply_t, &r);
    std::memset(static_cast<void*>(rec), 0, sizeof *rec);
}

// The texts in the entry are thread buffers, valid until this thread's next password lookup by
// name, uid or sid.
tbs_status_t credmap_svr_getpwnam(credmap_handle_t* h, const char* name, credutl_passwd_sid_t* pw) {
    credmap_name_req_t req{};
    req.name = const_cast<char*>(name != nullptr ? name : "");
    return getpw(h, CREDMAP_PROC_SVR_GETPWNAM, "credmap_svr_getpwnam", &req, xdr_credmap_name_req_t,
                 pw);
}

tbs_status_t credmap_svr_getpwuid(credmap_handle_t* h, std::int32_t uid, credutl_passwd_sid_t* pw) {
    credmap_id_req_t req{};
    req.id = uid;
    return getpw(h, CREDMAP_PROC_SVR_GETPWUID, "credmap_svr_getpwuid", &req, xdr_credmap_id_req_t,
                 pw);
}

tbs_status_t credmap_svr_getpwsid(credmap_handle_t* h, const credutl_sid_t* sid,
                                  credutl_passwd_sid_t* pw) {
    // Needed although getpw clears the entry too: the refusal below returns before getpw is
    // reached.
    std::memset(static_cast<void*>(pw), 0, sizeof *pw);
    if (nt_refused(h, sid)) return TBS_ST_NOT_FOUND;
    credmap_sid_req_t req{};
    req.sid = *sid;
    return getpw(h, CREDMAP_PROC_SVR_GETPWSID, "credmap_svr_getpwsid", &req, xdr_credmap_sid_req_t,
                 pw);
}

// The name in the record is a thread buffer, valid until this thread's next group lookup.
tbs_status_t credmap_svr_getgrnam(credmap_handle_t* h, const char* name, credutl_group_sid_t* gr) {
    credmap_name_req_t req{};
    req.name = const_cast<char*>(name != nullptr ? name : "");
    return getgr(h, CREDMAP_PROC_SVR_GETGRNAM, "credmap_svr_getgrnam", &req, xdr_credmap_name_req_t,
                 gr);
}

tbs_status_t credmap_svr_getgrgid(credmap_handle_t* h, std::int32_t gid, credutl_group_sid_t* gr) {
    credmap_id_req_t req{};
    req.id = gid;
    return getgr(h, CREDMAP_PROC_SVR_GETGRGID, "credmap_svr_getgrgid", &req, xdr_credmap_id_req_t,
                 gr);
}

tbs_status_t credmap_svr_getgrsid(credmap_handle_t* h, const credutl_sid_t* sid,
                                  credutl_group_sid_t* gr) {
    // As in credmap_svr_getpwsid, this keeps the record defined when the sid is refused without a
    // call.
    std::memset(static_cast<void*>(gr), 0, sizeof *gr);
    if (nt_refused(h, sid)) return TBS_ST_NOT_FOUND;
    credmap_sid_req_t req{};
    req.sid = *sid;
    return getgr(h, CREDMAP_PROC_SVR_GETGRSID, "credmap_svr_getgrsid", &req, xdr_credmap_sid_req_t,
                 gr);
}

tbs_status_t credmap_lookup_credentials(credmap_handle_t* h, const credutl_credentials_t* creds,
                                        credutl_string_credentials_t* names) {
    credmap_lookup_credentials_req_t req{};
    // The client's own attributes travel with the request, so the server can know what this side
    // supports.
    req.attributes = CREDMAP_CLIENT_ATTRIBUTES;
    req.creds = *creds;
    return names_call(h, CREDMAP_PROC_LOOKUP_CREDENTIALS, "credmap_lookup_credentials", &req,
                      xdr_credmap_lookup_credentials_req_t, names);
}

// Call this with names from credmap_lookup_credentials, before the handle is freed.
void credmap_lookup_credentials_free(credmap_handle_t* h, credutl_string_credentials_t* names) {
    free_names(h, names);
}

tbs_status_t credmap_lookup_sid_credentials(credmap_handle_t* h,
                                            const credutl_sid_credentials_t* sids,
                                            credutl_string_credentials_t* names) {
    // The user sid decides whether the request may go out. On refusal the names are cleared here,
    // because names_call, which normally does it, is not reached.
    if (nt_refused(h, &sids->user_sid)) {
        std::memset(static_cast<void*>(names), 0, sizeof *names);
        return TBS_ST_NOT_FOUND;
    }
    credmap_lookup_sid_credentials_req_t req{};
    req.attributes = CREDMAP_CLIENT_ATTRIBUTES;
    req.creds = *sids;
    return names_call(h, CREDMAP_PROC_LOOKUP_SID_CREDENTIALS, "credmap_lookup_sid_credentials",
                      &req, xdr_credmap_lookup_sid_credentials_req_t, names);
}

void credmap_lookup_sid_credentials_free(credmap_handle_t* h, credutl_string_credentials_t* names) {
    free_names(h, names);
}

// The result is a plain structure copy with nothing to free, and it stays untouched unless the
// status is 0.
tbs_status_t credmap_lookup_string_credentials_sid(credmap_handle_t* h,
                                                   const credutl_string_credentials_t* names,
                                                   credutl_sid_credentials_t* sids) {
    credmap_lookup_string_credentials_sid_req_t req{};
    req.attributes = CREDMAP_CLIENT_ATTRIBUTES;
    req.creds = *names;
    return simple_call(
        h, CREDMAP_PROC_LOOKUP_STRING_CREDENTIALS_SID, "credmap_lookup_string_credentials_sid",
        failure_rule::plain, &req, xdr_credmap_lookup_string_credentials_sid_req_t,
        xdr_credmap_lookup_string_credentials_sid_reply_t,
        [sids](tbs_status_t st, const credmap_lookup_string_credentials_sid_reply_t& r) {
            if (st == TBS_STATUS_OK) *sids = r.creds;
        });
}

tbs_status_t
credmap_lookup_whole_string_credentials(credmap_handle_t* h,
                                        const credutl_whole_string_credentials_t* names,
                                        credutl_whole_credentials_t* out) {
    credmap_lookup_whole_string_credentials_req_t req{};
    req.attributes = CREDMAP_CLIENT_ATTRIBUTES;
    req.creds = *names;
    // use() returns nothing to simple_call, so the outcome of the copy is carried out through this
    // variable.
    tbs_status_t copied = TBS_STATUS_OK;
    // With coding_1007, a request or reply that cannot be coded counts as an incompatibility and
    // is not printed, the same as a missing procedure.
    const tbs_status_t st = simple_call(
        h, CREDMAP_PROC_LOOKUP_WHOLE_STRING_CREDENTIALS, "credmap_lookup_whole_string_credentials",
        failure_rule::coding_1007, &req, xdr_credmap_lookup_whole_string_credentials_req_t,
        xdr_credmap_lookup_whole_string_credentials_reply_t,
        [out, &copied](tbs_status_t s, const credmap_lookup_whole_string_credentials_reply_t& r) {
            // The whole credentials are copied by credutl_copy_whole_credentials rather than by
            // assignment, because the reply is freed once this returns.
            if (s == TBS_STATUS_OK && credutl_copy_whole_credentials(&r.creds, out) != 0)
                copied = TBS_ST_ENOMEM;
        });
    // A failed status wins; the copy matters only after success. Server status 0 with a failed
    // copy thus gives TBS_ST_ENOMEM.
    return st != TBS_STATUS_OK ? st : copied;
}

// Null restores the default. Handles that are already connected keep the timeout they copied.
void credmap_set_reply_timeout_for_test(const struct timeval* timeout) {
    reply_timeout = timeout != nullptr ? *timeout : timeval{CREDMAP_REPLY_TIMEOUT, 0};
}
