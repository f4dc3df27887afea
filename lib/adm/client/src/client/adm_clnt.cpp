// The generated client's calls: transports opened by host name, the
// process's current client and call time-out, freeing results, error
// printing, the entry points that do nothing and error routine A.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "adm/adm_client.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "tbs/status.h"

// Stands in when a call here is given a null CLIENT. open_by_name sets it, while
// admin_close_transport and adm_free_handle clear it when they destroy that same client. Clients
// made by adm_get_handle are not stored here.
CLIENT* admin_clnt = nullptr;
// Shared by the whole process: each attempt made by send in adm_wrappers.cpp reads it.
struct timeval admin_timeout = {ADM_DEFAULT_TIMEOUT, 0};

namespace {

constexpr const char* null_host_text = "admin_open_transport(): servername (nil)!\n";

// TCP first, then UDP; the client made becomes the process's current one.
CLIENT* open_by_name(const char* host, u_long prog, u_long vers) {
    CLIENT* c = ks_clnt_create(host, prog, vers, "tcp");
    if (c == nullptr) c = ks_clnt_create(host, prog, vers, "udp");
    if (c != nullptr) admin_clnt = c;
    return c;
}

}  // namespace

CLIENT* admin_open_transport(const char* host, u_long prog, u_long vers) {
    if (host == nullptr) {
        std::fputs(null_host_text, stderr);
        return nullptr;
    }
    // Zero for either number selects the administration program's own default, independently of
    // the other.
    CLIENT* c = open_by_name(host, prog == 0 ? ADMIN_PROG : prog, vers == 0 ? ADMIN_VERS : vers);
    if (c == nullptr) ks_clnt_pcreateerror("ADMIN");
    return c;
}

CLIENT* admin_open_service(const char* host, void*, void*, void*, void*, char* errtext,
                           int* status) {
    if (host == nullptr) {
        std::fputs(null_host_text, stderr);
        if (status != nullptr) *status = -1;
        return nullptr;
    }
    CLIENT* c = open_by_name(host, ADMIN_PROG, ADMIN_VERS);
    if (status != nullptr) *status = c != nullptr ? 0 : -1;
    if (c == nullptr && errtext != nullptr) {
        const char* why = ks_clnt_spcreateerror("ADMIN");
        // The caller's buffer must hold ADM_ERRTEXT_SIZE bytes, as no size is passed in.
        std::snprintf(errtext, ADM_ERRTEXT_SIZE, "%s", why != nullptr ? why : "ADMIN");
    }
    return c;
}

CLIENT* admin_close_transport(CLIENT* clnt) {
    CLIENT* c = clnt != nullptr ? clnt : admin_clnt;
    if (c != nullptr) {
        // The credentials go first, while the client that points to them still exists.
        if (c->cl_auth != nullptr) auth_destroy(c->cl_auth);
        c->cl_auth = nullptr;
        clnt_destroy(c);
        // Only the pointer value is compared here, as the client is already destroyed. Without
        // this, later calls with a null client would use it.
        if (c == admin_clnt) admin_clnt = nullptr;
    }
    // Returns the argument, not the client that was closed, so closing the current client through
    // null yields null.
    return clnt;
}

int admin_free_result(CLIENT* clnt, xdrproc_t xreply, void* reply) {
    CLIENT* c = clnt != nullptr ? clnt : admin_clnt;
    if (c == nullptr) {
        // No client to ask: the decoded reply is released directly.
        xdr_free(xreply, static_cast<char*>(reply));
        return 1;
    }
    return clnt_freeres(c, xreply, static_cast<char*>(reply));
}

// The value is kept even when there is no client to tell, so later calls still pick it up.
int admin_change_timeout(CLIENT* clnt, long seconds, long microseconds) {
    admin_timeout.tv_sec = seconds;
    admin_timeout.tv_usec = microseconds;
    CLIENT* c = clnt != nullptr ? clnt : admin_clnt;
    if (c != nullptr) clnt_control(c, KS_CLSET_TIMEOUT, reinterpret_cast<char*>(&admin_timeout));
    return 1;
}

// Unlike the call time-out, this one is not remembered. With no client at hand it changes nothing
// and still returns 1.
int admin_change_retry_timeout(CLIENT* clnt, long seconds, long microseconds) {
    struct timeval t = {seconds, microseconds};
    CLIENT* c = clnt != nullptr ? clnt : admin_clnt;
    if (c != nullptr) clnt_control(c, KS_CLSET_RETRY_TIMEOUT, reinterpret_cast<char*>(&t));
    return 1;
}

u_long admin_client_rpc_number() {
    return ADMIN_PROG;
}

int admin_clnt_perror(CLIENT* clnt, const char* text) {
    CLIENT* c = clnt != nullptr ? clnt : admin_clnt;
    if (c != nullptr)
        ks_clnt_perror(c, text);
    else
        std::perror(text);
    return 1;
}

int admin_rpc_init() {
    return 1;
}
int admin_namebroker() {
    return 0;
}
int admin_secure_transport() {
    return 0;
}
void* admin_secure_install(void* arg) {
    return arg;
}
void* admin_secure_uninstall(void* arg) {
    return arg;
}
void* admin_unsecure_transport(void* arg) {
    return arg;
}
void* admin_xdr_makeprocs(void* arg) {
    return arg;
}
void* admin_xdr_freeprocs(void* arg) {
    return arg;
}

// Only RPC_PROCUNAVAIL becomes TBS_ST_INCOMPATIBLE; every other status, the RPC_FAILED of a null
// client included, becomes TBS_ST_TIMEOUT. The constant -1 makes send give up after one attempt.
int admin_c_stub_register_exit_error(CLIENT*, enum clnt_stat stat, void* result, int size) {
    const tbs_status_t st = stat == RPC_PROCUNAVAIL ? TBS_ST_INCOMPATIBLE : TBS_ST_TIMEOUT;
    // The result is untyped, so it is written bytewise and only when the given size can hold a
    // whole status.
    if (result != nullptr && size >= static_cast<int>(sizeof st)) std::memcpy(result, &st, sizeof st);
    return -1;
}
