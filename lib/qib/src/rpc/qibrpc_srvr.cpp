// The dispatcher of program 390518 version 2: the procedure table, one
// request from decoding to release, the toolkit's queries, and what the
// serving program plugs in (entries, hooks, the served replica).

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "db/db.h"
#include "ezrpc/ez_arena.h"
#include "ks/credutl_client.h"
#include "ks/imsg_log.h"
#include "ks/rpc_msg.h"
#include "ks/rt.h"
#include "qib/acc.h"
#include "qibrpc_internal.h"
#include "tbs/status.h"

namespace {

// ---- The procedure table ----------------------------------------------------------

template <auto Stub, typename A, typename R>
void* erased(void* a, void* r) {
    return Stub(static_cast<A*>(a), static_cast<R*>(r));
}

// The reply of a request refused before its stub: every result record
// holds a status, save the one-int records, which hold it in their value.
template <typename R>
void refused(void* r) {
    std::memset(r, 0, sizeof(R));
    if constexpr (requires(R* x) { x->status; }) {
        static_cast<R*>(r)->status = TBS_ST_EACCES;
    } else {
        static_cast<R*>(r)->value = TBS_ST_EACCES;
    }
}

struct table {
    qibrpc::proc_row rows[QIBRPC_LAST_PROC + 1] = {};
    table() {
#define QIBRPC_ROW(num, proc, xname, A, R)                                                         \
    rows[num] = {#proc "() [IN]",                                                                  \
                 #proc "() [OUT]",                                                                 \
                 ks_xdrproc(xdr_##xname##_V2_over),                                                \
                 ks_xdrproc(xdr_##xname##_V2_back),                                                \
                 erased<proc##_V2, A, R>,                                                          \
                 sizeof(A),                                                                        \
                 sizeof(R),                                                                        \
                 qibrpc::args_own_memory<A>,                                                       \
                 refused<R>};
        QIBRPC_PROCEDURES(QIBRPC_ROW)
#undef QIBRPC_ROW
        // Three procedures count their calls under their entry's name.
        rows[58].out_text = "qib_ob_register_replica() [OUT]";
        rows[81].out_text = "qib_rolemap_get_effective_acl_info_by_oid() [OUT]";
        rows[82].out_text = "qib_obj_get_rolemap_oid() [OUT]";
    }
};
// Made before main, so that a request never waits on its construction.
const table the_table;

// ---- What the serving program plugs in ---------------------------------------------

qib_entries_t g_entries{};

void default_exit(int) {
    rt_shutdown();
}
qibrpc_hooks_t g_hooks{nullptr, nullptr, default_exit};
qibrpc_open_check_fn g_open_check = acc_check_open_qib;

bool g_replica_set = false;
tbs_uuid_t g_replica{};
std::string g_storage_path;
bool g_owner_set = false;
std::int32_t g_owner = -1;

// ---- One request -------------------------------------------------------------------

// The argument and result records of the request being served: zeroed
// areas large enough for any procedure's.
#define QIBRPC_ARGS_SIZE(num, proc, xname, A, R) sizeof(A),
#define QIBRPC_RESULT_SIZE(num, proc, xname, A, R) sizeof(R),
constexpr std::size_t args_max = std::max({QIBRPC_PROCEDURES(QIBRPC_ARGS_SIZE) std::size_t{0}});
constexpr std::size_t result_max = std::max({QIBRPC_PROCEDURES(QIBRPC_RESULT_SIZE) std::size_t{0}});
#undef QIBRPC_ARGS_SIZE
#undef QIBRPC_RESULT_SIZE
struct alignas(16) record_area {
    unsigned char bytes[args_max > result_max ? args_max : result_max];
};
record_area g_args;
record_area g_result;

// The caller as the RPC runtime verified it.
void fill_caller(ks_svc_req* request, ks_svcxprt* xprt, qib_caller_t* c) {
    std::memset(c, 0, sizeof *c);
    char domain[CREDUTL_AUTH_NAME_SIZE];
    char host[CREDUTL_AUTH_NAME_SIZE];
    const int cracked =
        credutl_crack_whole_rpc_auth(request, &c->whole, sizeof domain, domain, sizeof host, host);
    // AUTH_NONE, other flavours and claims that could not be taken are nobody.
    c->nobody = cracked != 0 ? 1 : 0;
    int privileged = 0;
    if (cracked == 0) {
        const credutl_client_t client{CREDUTL_AUTH_FAMILY_ONC, request, xprt};
        if (credutl_client_is_privileged(&client, &privileged) != 0) privileged = 0;
    }
    c->privileged = privileged != 0 ? 1 : 0;
    c->local = credutl_xprt_is_local(xprt) != 0 ? 1 : 0;
    std::int32_t uid = -1;
    c->kernel_uid = credutl_peer_uid(xprt, &uid) == KS_PEER_KNOWN ? uid : -1;
    c->qibh = qibrpc_caller_qibh;
    c->group_code = qibrpc_caller_group;
}

// Only the procedure's argument record is zeroed (its stub zeroes the
// result record).
void begin(ks_svc_req* request, ks_svcxprt* xprt, std::uint32_t procedure) {
    rpc_tp = xprt;
    rpc_rqstp = request;
    qibrpc::g_connection = xprt;
    qibrpc_caller_qibh = nullptr;
    qibrpc_caller_group = 0;
    std::memset(&g_args, 0, qibrpc::row(procedure).args_size);
    ez_isprocessing = 1;
}

// The caller record is cleared only where the dispatcher set it.
void end(bool caller_set = true) {
    if (caller_set) qib_caller_clear();
    qibrpc_caller_qibh = nullptr;
    qibrpc_caller_group = 0;
    qibrpc::cursor_forget_remembered();
    qibrpc::g_connection = nullptr;
    rpc_tp = nullptr;
    rpc_rqstp = nullptr;
    ez_isprocessing = 0;
}

// A stream that only counts what is put into it: a reply is encoded there
// first, so that one that cannot be encoded is answered as a system error
// without half a reply reaching the client.
bool_t count_putlong(XDR* x, const long*) {
    x->x_handy += 4;
    return TRUE;
}
bool_t count_putbytes(XDR* x, const char*, u_int n) {
    x->x_handy += n;
    return TRUE;
}
bool_t count_getlong(XDR*, long*) {
    return FALSE;
}
bool_t count_getbytes(XDR*, char*, u_int) {
    return FALSE;
}
u_int count_getpos(XDR* x) {
    return x->x_handy;
}
bool_t count_setpos(XDR*, u_int) {
    return FALSE;
}
int32_t* count_inline(XDR*, u_int) {
    return nullptr;
}
void count_destroy(XDR*) {}
const XDR::xdr_ops count_ops = {count_getlong,  count_putlong, count_getbytes,
                                count_putbytes, count_getpos,  count_setpos,
                                count_inline,   count_destroy, nullptr};

bool encodes(xdrproc_t back, void* result) {
    XDR x{};
    x.x_op = XDR_ENCODE;
    x.x_ops = &count_ops;
    return (*back)(&x, result) != 0;
}

using after_fn = void (*)(int, const void*, const void*);
after_fn after_reply(std::uint32_t procedure) {
    return procedure == 81 ? qib_rolemap_get_effective_acl_info_srvrfreemem
                           : qibrpc_c_call_postprocess;
}

// Steps 4 to 8 of a request once its arguments have decoded.
template <typename Reply>
bool run(std::uint32_t procedure, Reply reply) {
    const qibrpc::proc_row& p = qibrpc::row(procedure);
    // A request naming a handle runs only for a caller who may open its
    // qib; a failed decision refuses as well.
    bool admitted = true;
    if (qibrpc_caller_qibh != nullptr) {
        int allowed = 0;
        admitted = g_open_check(qibrpc_caller_qibh, 1, &allowed) == TBS_STATUS_OK && allowed != 0;
    }
    void* result = &g_result;
    if (admitted) {
        result = p.stub(&g_args, &g_result);
    } else {
        p.refuse(&g_result);
    }
    bool sent = true;
    if (result != nullptr) sent = reply(p.back, result);
    if (ez_shutdown != 0) {
        ez_shutdown = 0;
        qibrpc::hooks().server_exit(0);
    }
    after_reply(procedure)(static_cast<int>(procedure), &g_args, result);
    return sent;
}

bool release_args(std::uint32_t procedure, bool (*freeargs)(xdrproc_t, void*)) {
    const qibrpc::proc_row& p = qibrpc::row(procedure);
    const bool freed = !p.args_free || freeargs(p.over, &g_args);
    qibrpc::cursor_forget_remembered();
    if (!freed) {
        std::fputs("unable to free arguments\n", stderr);
        qibrpc::hooks().server_exit(1);
    }
    ez_freeM();
    ez_freeAM(static_cast<int>(procedure));
    return freed;
}

ks_svcxprt* g_xprt = nullptr;  // the transport of qibrpc_2, for the release
bool free_on_transport(xdrproc_t over, void* args) {
    return KS_SVC_FREEARGS(g_xprt, over, args) != 0;
}
bool free_in_memory(xdrproc_t over, void* args) {
    XDR x{};
    x.x_op = XDR_FREE;
    return (*over)(&x, args) != 0;
}

}  // namespace

const qibrpc::proc_row* const qibrpc::g_rows = the_table.rows;
const qibrpc::proc_row qibrpc::g_no_row{};

bool qibrpc_is_served(std::uint32_t procedure) {
    return procedure == 0 || qibrpc::row(procedure).stub != nullptr;
}

void qibrpc_2(ks_svc_req* request, ks_svcxprt* xprt) {
    const std::uint32_t procedure = request->rq_proc;
    begin(request, xprt, procedure);
    if (procedure == 0) {
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_void), nullptr);
        end();
        return;
    }
    if (!qibrpc_is_served(procedure)) {
        ks_svcerr_noproc(xprt);
        end();
        return;
    }
    g_xprt = xprt;
    const qibrpc::proc_row& p = qibrpc::row(procedure);
    if (!KS_SVC_GETARGS(xprt, p.over, &g_args)) {
        // What the decoder took before it failed goes back; no stub runs.
        KS_SVC_FREEARGS(xprt, p.over, &g_args);
        ks_svcerr_decode(xprt);
        ez_freeM();
        g_xprt = nullptr;
        end();
        return;
    }
    qib_caller_t caller;
    fill_caller(request, xprt, &caller);
    qib_caller_set(&caller);
    run(procedure, [&](xdrproc_t back, void* result) {
        if (!encodes(back, result) || !ks_svc_sendreply(xprt, back, result)) {
            ks_svcerr_systemerr(xprt);
            return false;
        }
        return true;
    });
    release_args(procedure, free_on_transport);
    g_xprt = nullptr;
    end();
}

void qibrpc_2_dispatch(ks_svc_req* request, ks_svcxprt* xprt) {
    if (!qibrpc_is_served(request->rq_proc)) {
        ks_svcerr_noproc(xprt);
        return;
    }
    qibrpc_2(request, xprt);
}

qibrpc_outcome qibrpc_2_serve(std::uint32_t procedure, XDR* args, XDR* result) {
    if (procedure == 0 || !qibrpc_is_served(procedure)) return QIBRPC_NOPROC;
    begin(nullptr, nullptr, procedure);
    const qibrpc::proc_row& p = qibrpc::row(procedure);
    if (!(*p.over)(args, &g_args)) {
        free_in_memory(p.over, &g_args);
        ez_freeM();
        end(false);
        return QIBRPC_UNDECODABLE;
    }
    // The caller is the one already set (a test's), else the process
    // itself, with the handle and code the request named.
    const bool own_caller = !qib_caller_in_request();
    if (own_caller) {
        qib_caller_t caller = *qib_caller_current();
        if (credutl_copy_whole_credentials(&qib_caller_current()->whole, &caller.whole) != 0) {
            caller.whole = {};
            caller.nobody = 1;
        }
        qib_caller_set(&caller);
    }
    qib_caller_set_handle(qibrpc_caller_qibh, qibrpc_caller_group);
    // A reply that fails to encode leaves the caller's stream to be dropped.
    const bool sent =
        run(procedure, [&](xdrproc_t back, void* res) { return (*back)(result, res) != 0; });
    release_args(procedure, free_in_memory);
    if (!own_caller) qib_caller_set_handle(nullptr, 0);
    end(own_caller);
    return sent ? QIBRPC_REPLIED : QIBRPC_UNSENDABLE;
}

int qibrpc_2_info(const ks_svc_req* request, int, int kind, int* count, const char** list) {
    switch (kind) {
    case 1: return request != nullptr && qibrpc_is_served(request->rq_proc) ? 1 : 0;
    case 2:
        if (count == nullptr) return -1;
        if (list != nullptr) list[*count] = "QIBRPC";
        ++*count;
        return 1;
    default: return -1;
    }
}

int server_versions(const ks_svc_req* request, int ignored, int version, int* count,
                    const char** list) {
    if (version != static_cast<int>(QIBRPC_VERSION)) return 0;
    qibrpc_2_info(request, ignored, 2, count, list);
    return 1;
}

int qibrpc_versions(const ks_svc_req* request, int ignored, int version, int* count,
                    const char** list) {
    return server_versions(request, ignored, version, count, list);
}

// ---- Configuration -------------------------------------------------------------------

void qibrpc_set_entries(const qib_entries_t* entries) {
    g_entries = entries != nullptr ? *entries : qib_entries_t{};
}
const qib_entries_t* qibrpc_entries() {
    return &g_entries;
}

void qibrpc_set_hooks(const qibrpc_hooks_t* hooks) {
    g_hooks = {nullptr, nullptr, default_exit};
    if (hooks == nullptr) return;
    g_hooks.call_log1 = hooks->call_log1;
    g_hooks.call_log2 = hooks->call_log2;
    if (hooks->server_exit != nullptr) g_hooks.server_exit = hooks->server_exit;
}
const qibrpc_hooks_t& qibrpc::hooks() {
    return g_hooks;
}

void qibrpc_set_open_check(qibrpc_open_check_fn check) {
    g_open_check = check != nullptr ? check : acc_check_open_qib;
}

void qibrpc_set_served_replica(const tbs_uuid_t* replica, const char* storage_path) {
    g_replica_set = replica != nullptr && storage_path != nullptr;
    g_replica = replica != nullptr ? *replica : tbs_uuid_t{};
    g_storage_path = storage_path != nullptr ? storage_path : "";
}
bool qibrpc::served_replica(tbs_uuid_t* replica, const char** path) {
    if (!g_replica_set) return false;
    *replica = g_replica;
    *path = g_storage_path.c_str();
    return true;
}

void qibrpc_set_storage_owner(std::int32_t uid) {
    g_owner_set = true;
    g_owner = uid;
}
std::int32_t qibrpc::storage_owner() {
    return g_owner_set ? g_owner : static_cast<std::int32_t>(geteuid());
}
