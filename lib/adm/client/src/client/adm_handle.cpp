// Service handles and admin handles.
#include <sys/socket.h>

#include <cstring>

#include "adm/adm_client.h"
#include "adm_internal.h"
#include "brenx/brenx_handle.h"
#include "brenx/brenx_server_calls.h"
#include "credmap/credmap.h"
#include "ks/hostutl_where.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/stg.h"
#include "ks/sysutl_host.h"
#include "tbs/status.h"

using adm_detail::broker_ref;

namespace {

// The position in this array is the message's index, and the number table is built to the same
// length, so a new text must go in at its own index. The three texts shown each take one string
// argument.
constexpr const char* adm_texts[ADM_MSG_COUNT] = {
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    /* 17 */ "Problem starting admin_server for host %s\n",
    /* 18 */ "See brenx_log or admin_log on host %s\n",
    /* 19 */ "Entering: %s\n",
};
struct numbers_t {
    std::int16_t v[ADM_MSG_COUNT];
};
// Slot i gets i + 1: slot 0 holds 1 and slot 17 holds 18.
constexpr numbers_t make_numbers() {
    numbers_t n{};
    for (int i = 0; i < ADM_MSG_COUNT; ++i) n.v[i] = static_cast<std::int16_t>(i + 1);
    return n;
}
constexpr numbers_t adm_numbers = make_numbers();

}  // namespace

// Also used by adm_wrappers.cpp for the trace lines of its free calls.
const imsg_msg_table _adm_adm_msg_table = {
    "adm_lib", ADM_SUBSYS, 27, ADM_MSG_COUNT, adm_texts, adm_numbers.v,
};

CLIENT* adm_detail::connect_first(admin_rpc_handle_s* h) {
    CLIENT* c = nullptr;
    for (std::uint32_t i = 0; i < h->addr_count && i < 2 && c == nullptr; ++i) {
        // Reset before each attempt, because the creator receives the field by address and a
        // failed try must not leave its socket number for the next. With two addresses and only
        // the second accepting, sock belongs to the second client.
        h->sock = -1;
        c = ks_clnttcp_create_sockaddr(&h->addrs[i].sa, ADMIN_PROG, ADMIN_VERS, &h->sock, 0, 0);
    }
    return c;
}

// Asks the host's broker for the administration server, connects to it and attaches credentials.
// On success the caller owns the handle and releases it with adm_free_handle; on failure *out
// stays null.
tbs_status_t adm_get_handle(const char* host, admin_server_handle_t* out) {
    if (out == nullptr) return TBS_ST_EINVAL;
    *out = nullptr;
    auto* h = static_cast<admin_rpc_handle_s*>(stg_malloc(sizeof(admin_rpc_handle_s)));
    if (h == nullptr) return TBS_ST_ERROR;
    // Zeroed so that adm_free_handle can take a half-built handle: it tests clnt and cl_auth
    // before using them.
    std::memset(h, 0, sizeof *h);
    h->sock = -1;
    broker_ref broker;
    // Whatever goes wrong (a raise included) frees what was made so far.
    struct partial {
        admin_server_handle_t h;
        ~partial() {
            if (h != nullptr) adm_free_handle(&h);
        }
    } guard{h};
    // Any failure to get a broker handle is reported as TBS_ST_NOT_FOUND, whatever the broker call
    // returned.
    if (brenx_get_handle(host, &broker.h) != TBS_STATUS_OK) return TBS_ST_NOT_FOUND;
    const brenx_rpc_trait_t trait{ADMIN_PROG, ADMIN_VERS, BRENX_PROTOCOL_TCP};
    const tbs_uuid_t null_uuid{};
    brenx_addr_block_t found{};
    const tbs_status_t st = brenx_find_server(broker.h, &trait, &null_uuid, "", &found);
    if (st != TBS_STATUS_OK) {
        const char* shown = host != nullptr ? host : sysutl_myhostname();
        imsg_print(IMSG_ERROR, &_adm_adm_msg_table, ADM_MSG_PROBLEM_STARTING, shown);
        imsg_print(IMSG_ERROR, &_adm_adm_msg_table, ADM_MSG_SEE_LOGS, shown);
        return st;
    }
    // The handle keeps at most two addresses. The copy below always takes the full array, and the
    // count says how many of them connect_first may try.
    h->addr_count = found.count > 2 ? 2 : found.count;
    std::memcpy(h->addrs, found.addrs, sizeof h->addrs);
    h->clnt = adm_detail::connect_first(h);
    if (h->clnt == nullptr) {
        ks_clnt_pcreateerror("ks_clnttcp_create_sockaddr");
        return TBS_ST_ERROR;
    }
    // The creator's AUTH_NONE gives way to this process's own credentials.
    AUTH* none = h->clnt->cl_auth;
    // The new credentials are installed before the old ones are destroyed. If none could be made,
    // cl_auth is null and the guard still frees the client correctly.
    h->clnt->cl_auth = credmap_auth_create_default(host);
    if (none != nullptr) auth_destroy(none);
    if (h->clnt->cl_auth == nullptr) return TBS_ST_ERROR;
    h->host = stg_strdup(host != nullptr ? host : sysutl_myhostname());
    if (h->host == nullptr) return TBS_ST_ERROR;
    // Disarms the guard; from here on the handle belongs to the caller.
    guard.h = nullptr;
    *out = h;
    return TBS_STATUS_OK;
}

// The caller's pointer is nulled first, so a repeated call does nothing.
void adm_free_handle(admin_server_handle_t* handle) {
    if (handle == nullptr || *handle == nullptr) return;
    admin_server_handle_t h = *handle;
    *handle = nullptr;
    if (h->clnt != nullptr) {
        if (h->clnt->cl_auth != nullptr) auth_destroy(h->clnt->cl_auth);
        h->clnt->cl_auth = nullptr;
        // The process's current client must not outlive the connection it points to.
        if (h->clnt == admin_clnt) admin_clnt = nullptr;
        clnt_destroy(h->clnt);
    }
    stg_free(h->host);
    stg_free(h);
}

// An in-process service handle carries neither an admin handle nor a host name.
tbs_status_t adm_get_inproc_svch(adm_svch** svch) {
    if (svch == nullptr) return TBS_ST_EINVAL;
    auto* s = static_cast<adm_svch*>(stg_malloc(sizeof(adm_svch)));
    if (s == nullptr) return TBS_ST_ENOMEM;
    *s = adm_svch{ADM_SVCH_INPROC, nullptr, nullptr};
    *svch = s;
    return TBS_STATUS_OK;
}

// An unreachable server is not an error here: the result is TBS_STATUS_OK with ADM_SVCH_NOT_BOUND
// and a null *svch. Callers must test *bind as well as the status.
tbs_status_t adm_get_direct_svch(const char* host, adm_svch** svch,
                                 adm_svch_bind_status_t* bind) {
    if (svch == nullptr || bind == nullptr) return TBS_ST_EINVAL;
    *svch = nullptr;
    if (host == nullptr || *host == '\0') host = sysutl_myhostname();
    admin_server_handle_t h = nullptr;
    if (adm_get_handle(host, &h) != TBS_STATUS_OK) {
        *bind = ADM_SVCH_NOT_BOUND;
        return TBS_STATUS_OK;
    }
    *bind = ADM_SVCH_BOUND;
    auto* s = static_cast<adm_svch*>(stg_malloc(sizeof(adm_svch)));
    // The name is null if either allocation failed, so the one test below covers both.
    char* name = s != nullptr ? stg_strdup(host) : nullptr;
    if (name == nullptr) {
        stg_free(s);
        adm_free_handle(&h);
        return TBS_ST_ENOMEM;
    }
    *s = adm_svch{ADM_SVCH_DIRECT, h, name};
    *svch = s;
    return TBS_STATUS_OK;
}

// A null, empty or local host is served in process without a connection; only another host leads
// to adm_get_direct_svch.
tbs_status_t adm_get_svch(const char* host, adm_svch** svch, adm_svch_bind_status_t* bind) {
    if (svch == nullptr || bind == nullptr) return TBS_ST_EINVAL;
    if (host != nullptr && *host != '\0' && !fileutl_is_localhost(host))
        return adm_get_direct_svch(host, svch, bind);
    *bind = ADM_SVCH_BOUND;
    return adm_get_inproc_svch(svch);
}

// The handle and host given out are borrowed. They stay the property of the service handle and end
// with adm_free_svch.
tbs_status_t adm_get_svch_info(const adm_svch* svch, int* kind, admin_server_handle_t* handle,
                               const char** host) {
    if (svch == nullptr) return TBS_ST_EINVAL;
    if (kind != nullptr) *kind = svch->kind;
    if (handle != nullptr) *handle = svch->handle;
    if (host != nullptr) *host = svch->host;
    return TBS_STATUS_OK;
}

tbs_status_t adm_free_svch(adm_svch** svch) {
    if (svch == nullptr || *svch == nullptr) return TBS_STATUS_OK;
    adm_svch* s = *svch;
    *svch = nullptr;
    stg_free(s->host);
    adm_free_handle(&s->handle);
    stg_free(s);
    return TBS_STATUS_OK;
}
