// The storage-pool program's dispatcher: the procedure table, the callers
// each procedure admits, the header check, the duplicate-request cache, the
// server-level procedures and the connection lock.
#include <rpc/rpc.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ks/credutl_client.h"
#include "ks/credutl_sid.h"
#include "ks/imsg.h"
#include "ks/imsg_log.h"
#include "ks/rpc_msg.h"
#include "ks/rt.h"
#include "nirpc/nirpc.h"
#include "qib/qibsvr_msgs.h"
#include "qib_server.h"
#include "qibsvr_cont.h"
#include "tbs/status.h"

// Takes each RPC request from its procedure number to a reply. qibsvr_disp answers procedure 0
// itself, refuses numbers the table does not mark as served, looks up who may call the others and
// times the call. serve_proc then chooses the decoder, encoder and handler and gives them to
// serve, which puts each request through the same checks, cache lookup and release. The table
// holds names and running totals; a static object fills it and qibsvr_disp adds to it. lock_server
// keeps separate state, one holder and a list of refused connections, which is undone through
// replaced destroy operations when connections close.
qibsvr_row qibsvr_dir_disp_table[QIBSVR_PROC_COUNT];

namespace {

// ---- Callers ---------------------------------------------------------------------------

enum class admits { anyone, authenticated, privileged };

// The defaults describe a caller of whom nothing is known, so an early return in identify that
// changes nothing leaves the caller as nobody.
struct caller {
    bool unix_auth = false;  // AUTH_UNIX credentials came
    bool nobody = true;      // mapped to nobody
    bool privileged = false; // kernel-verified local root, or the storage owner
};

// The caller as its AUTH_UNIX claim and, on this host, the kernel tell it:
// a local claim the kernel contradicts is nobody.  The kernel is asked
// where the claim matters: for the privileged procedures, and for a claim
// of root or of the storage owner.
caller identify(ks_svc_req* rq, bool privileged_proc) {
    caller c;
    // Other credential flavors leave unix_auth false, which serve answers with a
    // weak-authentication error. The failures further down have it true and lead to TBS_ST_EACCES
    // instead.
    if (rq->rq_cred.oa_flavor != AUTH_UNIX) return c;
    c.unix_auth = true;
    credutl_sid_credentials_t sid{};
    char domain[256], host[256];
    if (credutl_crack_rpc_auth(rq, &sid, sizeof domain, domain, sizeof host, host) != 0) return c;
    const std::int32_t uid = credutl_sid_to_uid(&sid.user_sid);
    if (uid < 0) return c;
    // An ordinary uid calling an ordinary procedure is taken at its word: if the owner is not uid
    // 500, a claim of 500 for get time returns here with nobody false and privileged false, and
    // the kernel is not asked.
    if (!privileged_proc && uid != 0 && uid != qib_server.owner_uid) {
        c.nobody = false;
        return c;
    }
    std::int32_t peer = -1;
    const int who = credutl_peer_uid(rq->rq_xprt, &peer);
    // A claim of uid 0 from a process the kernel knows as uid 500 stays nobody, and so is refused
    // even where any authenticated caller is admitted.
    if (who == KS_PEER_KNOWN && peer != uid) return c;
    c.nobody = false;
    // When the kernel cannot name the peer, the caller is not nobody but not privileged either:
    // the authenticated procedures are open to it, server exit and setup are not.
    c.privileged = who == KS_PEER_KNOWN && (uid == 0 || uid == qib_server.owner_uid);
    return c;
}

// ---- The connection lock ---------------------------------------------------------------

struct locked_entry {
    // An entry must stay at one address while it is hooked, because the transport's xp_ops points
    // at the ops member inside it. That is why entries are single heap objects and the list holds
    // pointers.
    ks_svcxprt* xprt = nullptr;
    // The operations in place before the hook. They go back into the transport before the entry is
    // deleted, or xp_ops would point at freed memory.
    const ks_xp_ops* saved = nullptr;
    ks_xp_ops ops{};
};
// The connection that has the lock, or null. It decides only what lock_server answers; no other
// procedure here consults it. Nothing guards holder and blocked against parallel use, so requests
// and destroys must not overlap.
locked_entry* holder = nullptr;
std::vector<locked_entry*> blocked;

void tcp_blocked_destroy(ks_svcxprt* x);

// Runs as the xp_destroy of the holder's transport, so the lock is given up by closing the
// connection and needs no unlock procedure.
void tcp_unlock_destroy(ks_svcxprt* x) {
    locked_entry* e = holder;
    // Cleared first, so the lock is already free while the connections below are torn down.
    holder = nullptr;
    if (e != nullptr && e->xprt == x) {
        x->xp_ops = e->saved;
        delete e;
    }
    // With the saved operations back in place this reaches the transport's own destroy; with the
    // hook still set it would enter this function again.
    KS_SVC_DESTROY(x);
    // The waiting clients see their connections close and start again.
    while (!blocked.empty()) KS_SVC_DESTROY(blocked.front()->xprt);
}

// Takes the entry out of blocked before destroying the transport, which is what lets the loop in
// tcp_unlock_destroy come to an end. It also runs when a refused client closes by itself, and then
// the holder keeps the lock.
void tcp_blocked_destroy(ks_svcxprt* x) {
    for (std::size_t i = 0; i < blocked.size(); ++i)
        if (blocked[i]->xprt == x) {
            locked_entry* e = blocked[i];
            blocked.erase(blocked.begin() + static_cast<std::ptrdiff_t>(i));
            x->xp_ops = e->saved;
            delete e;
            break;
        }
    KS_SVC_DESTROY(x);
}

// Gives the transport a private copy of its operations in which only destroy differs, so its other
// operations work as before and the original table, which other transports may share, is not
// written to. The new entry is deleted by the destroy function passed in.
locked_entry* hook(ks_svcxprt* x, void (*destroy)(ks_svcxprt*)) {
    auto* e = new locked_entry;
    e->xprt = x;
    e->saved = x->xp_ops;
    e->ops = *x->xp_ops;
    e->ops.xp_destroy = destroy;
    x->xp_ops = &e->ops;
    return e;
}

// Grants the lock to the first TCP connection that asks. A later one gets TBS_ST_EBUSY at once and
// is remembered, so that it can be closed when the holder goes. The lock is not handed on: a
// refused client has to connect and ask again.
tbs_status_t tcp_lock(ks_svcxprt* x) {
    // The lock lasts as long as its connection, so only TCP transports may take it. Comparing
    // three characters also admits names such as tcp6.
    if (x->xp_netid == nullptr || std::strncmp(x->xp_netid, "tcp", 3) != 0) return TBS_ST_EINVAL;
    if (holder == nullptr) {
        holder = hook(x, tcp_unlock_destroy);
        return TBS_STATUS_OK;
    }
    // Asking again on the connection that holds the lock succeeds and changes nothing.
    if (holder->xprt->xp_fd == x->xp_fd) return TBS_STATUS_OK;
    // Hooking the same transport twice would put two entries in blocked. tcp_blocked_destroy
    // removes just one, and the other would be left pointing at a destroyed transport.
    for (locked_entry* e : blocked)
        if (e->xprt == x) return TBS_ST_EBUSY;
    blocked.push_back(hook(x, tcp_blocked_destroy));
    return TBS_ST_EBUSY;
}

// ---- Rows --------------------------------------------------------------------------------

struct row_def {
    // Used as an index into the dispatch table at startup without a range check, so it must be
    // below QIBSVR_PROC_COUNT.
    std::uint32_t proc;
    const char* name;
    admits who;
};

// A new procedure needs a row here and a case in serve_container or serve_proc. Without the row
// qibsvr_disp refuses the number; without the case the default branch of serve_proc does.
const row_def rows[] = {
    {1, "contact", admits::anyone},
    {2, "server exit", admits::privileged},
    {3, "get time", admits::authenticated},
    {10, "rename_container", admits::authenticated},
    {11, "fsync_container", admits::authenticated},
    {12, "symlink", admits::authenticated},
    {14, "feature_check", admits::authenticated},
    {15, "remove_container", admits::authenticated},
    {16, "replace_container", admits::authenticated},
    {17, "preserving_container", admits::authenticated},
    {19, "setup", admits::privileged},
    {28, "create_container", admits::authenticated},
    {29, "protect_container_v8", admits::authenticated},
    {30, "check_container_protections_v8", admits::authenticated},
    {31, "get qib owner", admits::authenticated},
    {34, "remove_container_rights", admits::authenticated},
    {36, "make_container_permanent_v8", admits::authenticated},
    {37, "make_container_permanent", admits::authenticated},
    {38, "protect_container", admits::authenticated},
    {39, "check_container_protections", admits::authenticated},
    {40, "check_fs_acls", admits::authenticated},
    {41, "protect_container_list", admits::authenticated},
    {42, "lock_server", admits::authenticated},
};

// Returns null for a number without a row, which includes 0.
const row_def* def_of(std::uint32_t proc) {
    for (const row_def& r : rows)
        if (r.proc == proc) return &r;
    return nullptr;
}

struct table_init {
    // Resets the whole table first, so a number that rows does not list stays unserved with zero
    // totals.
    table_init() {
        for (auto& r : qibsvr_dir_disp_table) r = qibsvr_row{"NULL", false, 0, 0, 0, 0, 0, 0};
        // Procedure 0 has no row_def. qibsvr_disp answers it before it reaches the table, so its
        // totals do not grow there.
        qibsvr_dir_disp_table[0].served = true;
        for (const row_def& r : rows) {
            qibsvr_dir_disp_table[r.proc].name = r.name;
            qibsvr_dir_disp_table[r.proc].served = true;
        }
    }
} init_table;

// While the server has no identity of its own, a null qib_uuid, any header passes. After that the
// request must name either the pool's uuid or the replica's.
bool uuid_ok(const tbs_uuid_t& u) {
    static const tbs_uuid_t null_uuid{};
    return tbs_uuid_eq(&qib_server.qib_uuid, &null_uuid) != 0 ||
           tbs_uuid_eq(&u, &qib_server.qib_uuid) != 0 ||
           tbs_uuid_eq(&u, &qib_server.replica_uuid) != 0;
}

// One request: decode, header, callers, cache, handler,
// reply, release.
template <class Req, class Reply, class Handler>
void serve(ks_svc_req* rq, ks_svcxprt* xprt, admits who, bool_t (*xreq)(XDR*, Req*),
           bool_t (*xreply)(XDR*, Reply*), Handler handler) {
    Req req;
    // XDR decoding allocates where it finds a null pointer, and freeing skips null ones. Zeroing
    // therefore makes both the decode and the release after a partial decode well defined.
    std::memset(static_cast<void*>(&req), 0, sizeof req);
    if (!KS_SVC_GETARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(&req))) {
        ks_svcerr_decode(xprt);
        // What the decoder took before it failed goes back too.
        if (!KS_SVC_FREEARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(&req)))
            imsg_print_shared(IMSG_ERROR, "qibsvr/rpc", &_qibsvr_qib_msg_table,
                              QIBSVR_MSG_FREE_ARGS);
        return;
    }
    Reply reply;
    std::memset(static_cast<void*>(&reply), 0, sizeof reply);
    // For a procedure open to anyone the caller is not looked up, and the default caller has
    // nobody set. That is why the tests below look at who before they look at c.
    const caller c = who == admits::anyone ? caller{} : identify(rq, who == admits::privileged);
    // The uuid is tested before the credentials, so a request meant for another pool gets the
    // no-program error whoever sent it.
    if (!uuid_ok(req.hdr.uuid)) {
        ks_svcerr_noprog(xprt);
    } else if (who != admits::anyone && !c.unix_auth) {
        ks_svcerr_weakauth(xprt);
    } else if ((who != admits::anyone && c.nobody) ||
               (who == admits::privileged && !c.privileged)) {
        // Refused before the cache is asked: a caller the kernel
        // contradicts is never answered with the reply a request of the
        // same bytes once got.
        reply.hdr.seq = req.hdr.seq;
        // This refusal is a normal RPC reply with the status in its header. It is not saved in the
        // cache, so a repeated request is judged afresh.
        reply.hdr.status = TBS_ST_EACCES;
        if (!ks_svc_sendreply(xprt, ks_xdrproc(xreply), &reply)) ks_svcerr_systemerr(xprt);
        imsg_drain_pipes();
    } else {
        // Stamp and sequence number mark a repeated request. A failed lookup is a system error, an
        // answered one resends the stored reply, and one still in progress gets no reply from this
        // call. With any other result the handler runs.
        const int cached = nirpc_fetch(rq, req.hdr.stamp, req.hdr.seq, ks_xdrproc(xreply), &reply);
        if (cached == NIRPC_FAILED) {
            ks_svcerr_systemerr(xprt);
        } else if (cached == NIRPC_ANSWERED) {
            if (!ks_svc_sendreply(xprt, ks_xdrproc(xreply), &reply)) ks_svcerr_systemerr(xprt);
            nirpc_set_finish(rq, req.hdr.stamp, req.hdr.seq);
            xdr_free(ks_xdrproc(xreply), reinterpret_cast<char*>(&reply));
            imsg_drain_pipes();
        } else if (cached != NIRPC_IN_PROGRESS) {
            reply.hdr.seq = req.hdr.seq;
            // A zero status means success, so the field is preset to an error in case a handler
            // leaves it alone.
            reply.hdr.status = TBS_ST_ERROR;
            // A pointer the handler stores in the reply must be null or memory that xdr_free can
            // release, because the whole reply is freed below.
            handler(req, reply);
            // Saved before it is sent. If the reply gets lost, the client's repeat is answered
            // from the cache; run a second time, a rename that had worked would no longer find its
            // source.
            nirpc_save(rq, req.hdr.stamp, req.hdr.seq, ks_xdrproc(xreply), &reply);
            if (!ks_svc_sendreply(xprt, ks_xdrproc(xreply), &reply)) ks_svcerr_systemerr(xprt);
            nirpc_set_finish(rq, req.hdr.stamp, req.hdr.seq);
            // The reply's heap texts (paths, reports) go with the reply.
            xdr_free(ks_xdrproc(xreply), reinterpret_cast<char*>(&reply));
            imsg_drain_pipes();
        }
    }
    // Each path after a successful decode ends here, refusals and repeats included. A return added
    // above would leak the decoded arguments.
    if (!KS_SVC_FREEARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(&req)))
        imsg_print_shared(IMSG_ERROR, "qibsvr/rpc", &_qibsvr_qib_msg_table, QIBSVR_MSG_FREE_ARGS);
}

// Set by the exit handler and read after serve has returned, so the reply is sent before the
// shutdown begins.
bool exiting = false;

// The one feature this server knows.
struct feature {
    const char* name;
    // Both bounds are inclusive; with 1 and 1 only version 1 is accepted.
    int low, high;
    const char* text;
};
const feature features{"checkqib", 1, 1, nullptr};

// Status lists of the container procedures.
#define QIBSVR_LIST_CREATE {1067, 1078, 1055, 1086, 1072, 1063, 1051, 1052, 1070, 1084, 1081}
// The same six codes as QIBSVR_LIST_CHECK; QIBSVR_LIST_PROTECT adds 1112 to them.
#define QIBSVR_LIST_RIGHTS {1055, 1063, 1051, 1052, 1070, 1084}
// Also used for replace_container and preserving_container. The setup handler has its own copy of
// these eight codes, so a change here does not reach it.
#define QIBSVR_LIST_REMOVE {1055, 1072, 1063, 1051, 1052, 1070, 1084, 1085}
#define QIBSVR_LIST_PROTECT {1055, 1063, 1051, 1052, 1070, 1084, 1112}
#define QIBSVR_LIST_CHECK {1055, 1063, 1051, 1052, 1070, 1084}
#define QIBSVR_LIST_RENAME {1067, 1078, 1055, 1086, 1063, 1051, 1052, 1072, 1068, 1070, 1084, 1081}
#define QIBSVR_LIST_FSYNC {1055, 1063, 1052, 1072, 1070}
#define QIBSVR_LIST_SYMLINK {1078, 1055, 1086, 1067, 1063, 1052, 1070, 1084, 1081}
// The codes of QIBSVR_LIST_RENAME and 1112.
#define QIBSVR_LIST_PERMANENT \
    {1067, 1078, 1055, 1086, 1063, 1051, 1052, 1072, 1068, 1070, 1084, 1081, 1112}

// A transport without a netid counts as not UDP, and names such as udp6 count as UDP. Both
// protection checks pass the result on to the function they call.
bool over_udp(const ks_svcxprt* x) {
    return x->xp_netid != nullptr && std::strncmp(x->xp_netid, "udp", 3) == 0;
}

// The container procedures: the direct call, its status list, the reply.
bool serve_container(ks_svc_req* rq, ks_svcxprt* xprt, admits who) {
    // True means the number belonged to a container procedure and serve has dealt with it, even if
    // the request was refused or failed. False means nothing was sent and serve_proc must go on.
    // The handlers are not given the caller, because serve has settled admission before they run.
    switch (rq->rq_proc) {
    case QIBSVR_PROC_RENAME_CONTAINER:
        serve(rq, xprt, who, xdr_qibsvr_rename_container_req_t, xdr_qibsvr_null_reply_t,
              [](const qibsvr_rename_container_req_t& q, qibsvr_null_reply_t& r) {
                  r.hdr.status = qibsvr_filter_status(qibsvr_rename_container(q.from, q.to),
                                                      QIBSVR_LIST_RENAME);
              });
        return true;
    case QIBSVR_PROC_FSYNC_CONTAINER:
        serve(rq, xprt, who, xdr_qibsvr_fsync_container_req_t, xdr_qibsvr_null_reply_t,
              [](const qibsvr_fsync_container_req_t& q, qibsvr_null_reply_t& r) {
                  r.hdr.status =
                      qibsvr_filter_status(qibsvr_fsync_container(q.path), QIBSVR_LIST_FSYNC);
              });
        return true;
    case QIBSVR_PROC_SYMLINK:
        serve(rq, xprt, who, xdr_qibsvr_symlink_req_t, xdr_qibsvr_null_reply_t,
              [](const qibsvr_symlink_req_t& q, qibsvr_null_reply_t& r) {
                  r.hdr.status =
                      qibsvr_filter_status(qibsvr_symlink(q.text, q.path), QIBSVR_LIST_SYMLINK);
              });
        return true;
    case QIBSVR_PROC_REMOVE_CONTAINER:
        serve(rq, xprt, who, xdr_qibsvr_remove_container_req_t, xdr_qibsvr_null_reply_t,
              [](const qibsvr_remove_container_req_t& q, qibsvr_null_reply_t& r) {
                  r.hdr.status =
                      qibsvr_filter_status(qibsvr_remove_container(q.path), QIBSVR_LIST_REMOVE);
              });
        return true;
    case QIBSVR_PROC_REPLACE_CONTAINER:
        serve(rq, xprt, who, xdr_qibsvr_replace_container_req_t, xdr_qibsvr_null_reply_t,
              [](const qibsvr_replace_container_req_t& q, qibsvr_null_reply_t& r) {
                  r.hdr.status = qibsvr_filter_status(
                      qibsvr_replace_container(q.replaced, q.replacement), QIBSVR_LIST_REMOVE);
              });
        return true;
    case QIBSVR_PROC_PRESERVING_CONTAINER:
        serve(rq, xprt, who, xdr_qibsvr_preserving_container_req_t,
              xdr_qibsvr_preserving_container_reply_t,
              [](const qibsvr_preserving_container_req_t& q,
                 qibsvr_preserving_container_reply_t& r) {
                  r.hdr.status = qibsvr_filter_status(
                      qibsvr_preserving_container(q.path, &r.preserving), QIBSVR_LIST_REMOVE);
              });
        return true;
    case QIBSVR_PROC_CREATE_CONTAINER:
        serve(rq, xprt, who, xdr_qibsvr_create_container_req_t,
              xdr_qibsvr_create_container_reply_t,
              [](const qibsvr_create_container_req_t& q, qibsvr_create_container_reply_t& r) {
                  r.hdr.status = qibsvr_filter_status(
                      qibsvr_create_container(q.path, q.unique != 0, &q.owner, q.kind, q.mode,
                                              q.size, &r.path),
                      QIBSVR_LIST_CREATE);
                  // The length leaves out the terminator, so a path of "s/p/ab" gives 6. A call
                  // that leaves the path null gives 0, which avoids strlen on null.
                  r.length = r.path != nullptr ? static_cast<std::uint32_t>(std::strlen(r.path)) : 0;
              });
        return true;
    case QIBSVR_PROC_PROTECT_CONTAINER_V8:
        serve(rq, xprt, who, xdr_qibsvr_protect_container_v8_req_t, xdr_qibsvr_null_reply_t,
              [](const qibsvr_protect_container_v8_req_t& q, qibsvr_null_reply_t& r) {
                  // This request form has no ACL to pass, so null goes in its place. The newer
                  // protect procedure calls the same function with the ACL from its request.
                  r.hdr.status = qibsvr_filter_status(
                      qibsvr_protect_container(q.path, &q.owner, q.mode, nullptr),
                      QIBSVR_LIST_PROTECT);
              });
        return true;
    case QIBSVR_PROC_PROTECT_CONTAINER:
        serve(rq, xprt, who, xdr_qibsvr_protect_container_req_t, xdr_qibsvr_null_reply_t,
              [](const qibsvr_protect_container_req_t& q, qibsvr_null_reply_t& r) {
                  r.hdr.status = qibsvr_filter_status(
                      qibsvr_protect_container(q.path, &q.owner, q.mode, &q.eacl),
                      QIBSVR_LIST_PROTECT);
              });
        return true;
    case QIBSVR_PROC_PROTECT_CONTAINER_LIST:
        serve(rq, xprt, who, xdr_qibsvr_protect_container_list_req_t,
              xdr_qibsvr_protect_container_list_reply_t,
              [](const qibsvr_protect_container_list_req_t& q,
                 qibsvr_protect_container_list_reply_t& r) {
                  // The list gets a single status for all its paths; r.index is a second result
                  // that the call fills in.
                  r.hdr.status = qibsvr_filter_status(
                      qibsvr_protect_container_list(q.count, q.paths, &q.owner, q.mode, &q.eacl,
                                                    &r.index),
                      QIBSVR_LIST_PROTECT);
              });
        return true;
    case QIBSVR_PROC_CHECK_CONTAINER_PROTECTIONS_V8:
        serve(rq, xprt, who, xdr_qibsvr_check_container_protections_v8_req_t,
              xdr_qibsvr_check_container_protections_v8_reply_t,
              [xprt](const qibsvr_check_container_protections_v8_req_t& q,
                     qibsvr_check_container_protections_v8_reply_t& r) {
                  // The function needs somewhere to put its truncation result, but this older
                  // reply is not given it, so the value ends in a local.
                  std::int32_t truncated = 0;
                  r.hdr.status = qibsvr_filter_status(
                      qibsvr_check_container_protections(q.path, &q.owner, q.mode, nullptr,
                                                         over_udp(xprt), &r.flags, &truncated,
                                                         &r.report),
                      QIBSVR_LIST_CHECK);
              });
        return true;
    case QIBSVR_PROC_CHECK_CONTAINER_PROTECTIONS:
        serve(rq, xprt, who, xdr_qibsvr_check_container_protections_req_t,
              xdr_qibsvr_check_container_protections_reply_t,
              [xprt](const qibsvr_check_container_protections_req_t& q,
                     qibsvr_check_container_protections_reply_t& r) {
                  r.hdr.status = qibsvr_filter_status(
                      qibsvr_check_container_protections(q.path, &q.owner, q.mode, &q.eacl,
                                                         over_udp(xprt), &r.flags, &r.truncated,
                                                         &r.report),
                      QIBSVR_LIST_CHECK);
              });
        return true;
    case QIBSVR_PROC_REMOVE_CONTAINER_RIGHTS:
        serve(rq, xprt, who, xdr_qibsvr_remove_container_rights_req_t, xdr_qibsvr_null_reply_t,
              [](const qibsvr_remove_container_rights_req_t& q, qibsvr_null_reply_t& r) {
                  r.hdr.status = qibsvr_filter_status(
                      qibsvr_remove_container_rights(q.path, q.rights), QIBSVR_LIST_RIGHTS);
              });
        return true;
    case QIBSVR_PROC_MAKE_CONTAINER_PERMANENT_V8:
        serve(rq, xprt, who, xdr_qibsvr_make_container_permanent_v8_req_t,
              xdr_qibsvr_make_container_permanent_reply_t,
              [](const qibsvr_make_container_permanent_v8_req_t& q,
                 qibsvr_make_container_permanent_reply_t& r) {
                  // Both versions of this procedure share one function. This one passes false
                  // twice, with null owner and ACL and mode 0; the newer one passes true, its
                  // apply_acl flag and the values from its request.
                  r.hdr.status = qibsvr_filter_status(
                      qibsvr_make_container_permanent(q.tmp_path, q.new_path, q.unique != 0,
                                                      q.size, false, false, nullptr, 0, nullptr,
                                                      &r.path, &r.size, &r.time),
                      QIBSVR_LIST_PERMANENT);
                  r.length = r.path != nullptr ? static_cast<std::uint32_t>(std::strlen(r.path)) : 0;
              });
        return true;
    case QIBSVR_PROC_MAKE_CONTAINER_PERMANENT:
        serve(rq, xprt, who, xdr_qibsvr_make_container_permanent_req_t,
              xdr_qibsvr_make_container_permanent_reply_t,
              [](const qibsvr_make_container_permanent_req_t& q,
                 qibsvr_make_container_permanent_reply_t& r) {
                  r.hdr.status = qibsvr_filter_status(
                      qibsvr_make_container_permanent(q.tmp_path, q.new_path, q.unique != 0,
                                                      q.size, true, q.apply_acl != 0, &q.owner,
                                                      q.mode, &q.eacl, &r.path, &r.size, &r.time),
                      QIBSVR_LIST_PERMANENT);
                  r.length = r.path != nullptr ? static_cast<std::uint32_t>(std::strlen(r.path)) : 0;
              });
        return true;
    case QIBSVR_PROC_CHECK_FS_ACLS:
        serve(rq, xprt, who, xdr_qibsvr_check_fs_acls_req_t, xdr_qibsvr_check_fs_acls_reply_t,
              [](const qibsvr_check_fs_acls_req_t& q, qibsvr_check_fs_acls_reply_t& r) {
                  r.hdr.status = qibsvr_filter_status(
                      qibsvr_check_fs_acls(q.path, &q.eacl, &r.answer), QIBSVR_LIST_CHECK);
              });
        return true;
    default: return false;
    }
}

void serve_proc(ks_svc_req* rq, ks_svcxprt* xprt, admits who) {
    if (serve_container(rq, xprt, who)) return;
    switch (rq->rq_proc) {
    case QIBSVR_PROC_CONTACT:
        serve(rq, xprt, who, xdr_qibsvr_contact_req_t, xdr_qibsvr_contact_reply_t,
              [](const qibsvr_contact_req_t& q, qibsvr_contact_reply_t& r) {
                  // A V4 client gets V4 back and any other gets V5. A version that is neither is
                  // therefore told V5 along with TBS_ST_INCOMPATIBLE and a zero uuid.
                  r.version = QIBSVR_PROTOCOL_V5;
                  if (q.version == QIBSVR_PROTOCOL_V4) r.version = QIBSVR_PROTOCOL_V4;
                  if (q.version == QIBSVR_PROTOCOL_V4 || q.version == QIBSVR_PROTOCOL_V5) {
                      r.hdr.status = TBS_STATUS_OK;
                      r.replica_uuid = qib_server.replica_uuid;
                  } else {
                      r.hdr.status = TBS_ST_INCOMPATIBLE;
                      r.replica_uuid = tbs_uuid_t{};
                  }
              });
        return;
    case QIBSVR_PROC_EXIT:
        serve(rq, xprt, who, xdr_qibsvr_null_req_t, xdr_qibsvr_null_reply_t,
              [](const qibsvr_null_req_t&, qibsvr_null_reply_t& r) {
                  r.hdr.status = TBS_STATUS_OK;
                  exiting = true;
              });
        // A refused request never runs the handler, so the flag stays false and the server carries
        // on. On a real exit the server lock is cleared, and its pointer dropped, before the
        // shutdown is started.
        if (exiting) {
            server_lock_clear(qib_server.lock);
            qib_server.lock = nullptr;
            rt_shutdown();
        }
        return;
    case QIBSVR_PROC_GET_TIME:
        serve(rq, xprt, who, xdr_qibsvr_null_req_t, xdr_qibsvr_get_time_reply_t,
              [](const qibsvr_null_req_t&, qibsvr_get_time_reply_t& r) {
                  struct timeval tv {};
                  ::gettimeofday(&tv, nullptr);
                  r.time = {static_cast<std::int32_t>(tv.tv_sec),
                            static_cast<std::int32_t>(tv.tv_usec)};
                  r.hdr.status = TBS_STATUS_OK;
              });
        return;
    case QIBSVR_PROC_FEATURE_CHECK:
        serve(rq, xprt, who, xdr_qibsvr_feature_check_req_t, xdr_qibsvr_feature_check_reply_t,
              [](const qibsvr_feature_check_req_t& q, qibsvr_feature_check_reply_t& r) {
                  r.hdr.status = TBS_STATUS_OK;
                  r.text = nullptr;
                  // With the range 1 to 1, a missing or different name answers 1, version 0
                  // answers 3, version 2 answers 2 and version 1 answers 0. The header status is
                  // OK in all four cases, so the verdict lies in answer alone.
                  if (q.name == nullptr || std::strcmp(q.name, features.name) != 0)
                      r.answer = 1;
                  else if (q.version < features.low)
                      r.answer = 3;
                  else if (q.version > features.high)
                      r.answer = 2;
                  else
                      r.answer = 0;
              });
        return;
    case QIBSVR_PROC_SETUP:
        serve(rq, xprt, who, xdr_qibsvr_setup_req_t, xdr_qibsvr_null_reply_t,
              [](const qibsvr_setup_req_t&, qibsvr_null_reply_t& r) {
                  const tbs_status_t st = qibsvr_setup();
                  static const tbs_status_t passed[] = {1055, 1072, 1063, 1051, 1052, 1070, 1084,
                                                        1085};
                  r.hdr.status = st;
                  // Success is tested separately because 0 is not in the list. A failure outside
                  // the list, for example 1067, reaches the client as TBS_ST_ERROR.
                  if (st != 0 && std::find(std::begin(passed), std::end(passed), st) ==
                                      std::end(passed))
                      r.hdr.status = TBS_ST_ERROR;
              });
        return;
    case QIBSVR_PROC_GET_QIB_OWNER:
        serve(rq, xprt, who, xdr_qibsvr_null_req_t, xdr_qibsvr_get_qib_owner_reply_t,
              [](const qibsvr_null_req_t&, qibsvr_get_qib_owner_reply_t& r) {
                  r.owner = qib_server.credentials;
                  r.hdr.status = TBS_STATUS_OK;
              });
        return;
    case QIBSVR_PROC_LOCK_SERVER:
        serve(rq, xprt, who, xdr_qibsvr_null_req_t, xdr_qibsvr_null_reply_t,
              [xprt](const qibsvr_null_req_t&, qibsvr_null_reply_t& r) {
                  // The lock belongs to the connection and not to the uid, so the handler captures
                  // the transport.
                  r.hdr.status = tcp_lock(xprt);
              });
        return;
    // Reached when the table marks a number as served but neither switch has a case for it.
    default: ks_svcerr_noproc(xprt); return;
    }
}

}  // namespace

void qibsvr_disp(ks_svc_req* rq, ks_svcxprt* xprt) {
    const std::uint32_t proc = static_cast<std::uint32_t>(rq->rq_proc);
    // Procedure 0 is the customary RPC ping. It gets an empty reply with no header, credential or
    // cache step, and it is not counted.
    if (proc == 0) {
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_void), nullptr);
        return;
    }
    // The range test has to come first, as it protects the table index after it.
    if (proc >= QIBSVR_PROC_COUNT || !qibsvr_dir_disp_table[proc].served) {
        ks_svcerr_noproc(xprt);
        return;
    }
    const row_def* def = def_of(proc);
    struct timeval t0 {}, t1 {};
    ::gettimeofday(&t0, nullptr);
    // A served number without a row_def falls back to authenticated, so a forgotten row does not
    // open a procedure to everyone.
    serve_proc(rq, xprt, def != nullptr ? def->who : admits::authenticated);
    ::gettimeofday(&t1, nullptr);
    qibsvr_row& row = qibsvr_dir_disp_table[proc];
    // Refused and repeated requests count as calls too, since the clock runs around all of
    // serve_proc.
    ++row.calls;
    row.sec += t1.tv_sec - t0.tv_sec;
    // The difference can be negative: from 10.9 s to 11.1 s adds 1 to sec and -800000 to usec.
    // Starting from zero totals, the second loop below turns that into 0 s and 200000 us.
    row.usec += t1.tv_usec - t0.tv_usec;
    // Keeps usec below one second: 700000 plus 600000 becomes 300000 with one second carried.
    while (row.usec >= 1000000) {
        row.usec -= 1000000;
        ++row.sec;
    }
    while (row.usec < 0) {
        row.usec += 1000000;
        --row.sec;
    }
}
