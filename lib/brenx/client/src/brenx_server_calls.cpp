/*
 * Tells a broker about servers (registering them, marking them idle or busy, giving an alternate
 * uuid), asks it where a server listens, and sends it restart settings and time zone queries. Each
 * request starts zeroed, is filled from the arguments and goes out as one RPC, whose transport
 * result is checked before the status in the reply. A find gets only ports from the broker; the
 * host addresses come from the handle, and the protocol version of the other side decides which of
 * two find procedures is used. Functions that obtain a handle themselves also free it, even when
 * an exception passes through.
 */
#include "brenx/brenx_server_calls.h"

#include <unistd.h>

#include <cstring>

#include "brenx/brenx_msgs.h"
#include "brenx_client_util.h"
#include "brenx/brenx_service.h"
#include "brenx/clnt_tz.h"
#include "ks/credutl_client.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/rpc_msg.h"
#include "ks/sysutl_host.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

using brenx_client::call_handle;
using brenx_client::null_reply_call;
using brenx_client::quiet_failure;

// Returns true, after logging the program number, when a generic handle is used for a program that
// is not a generic service. A handle that is not generic passes with any program.
bool generic_refused(brenx_handle* h, std::uint32_t prog) {
    if (!brenx_handle_is_generic(h) || brenx_utl_is_generic_service_prog(prog)) return false;
    tbs_log_int_error(BRENX_SUBSYS, &_brenx_brenx_msg_table, BRENX_MSG_GENERIC_HANDLE, __FILE__,
                      __LINE__, nullptr, static_cast<unsigned long>(prog));
    return true;
}

// Builds the result by matching each broker address with a port of the same family from the reply.
// A broker known by an IPv4 and an IPv6 address whose reply lists only an IPv6 port 5000 gives one
// address: the IPv6 one with port 5000.
tbs_status_t find_current(brenx_handle* h, brenx_find_server_req_t* req,
                          brenx_addr_block_t* result) {
    brenx_find_server_reply_t reply{};
    const enum clnt_stat cs =
        brenx_call(h, BRENX_PROC_FIND_SERVER, &req->hdr, ks_xdrproc(xdr_brenx_find_server_req_t),
                   req, ks_xdrproc(xdr_brenx_find_server_reply_t), &reply);
    if (cs != RPC_SUCCESS) {
        ks_clnt_perror(brenx_get_rpc_clnt(h), "brenx_find_server call failed");
        return TBS_ST_TIMEOUT;
    }
    tbs_status_t st = reply.hdr.status;
    if (st == TBS_STATUS_OK) {
        brenx_addr_block_t broker{};
        brenx_get_addr(h, &broker);
        brenx_addr_block_t out{};
        // The outer loop runs over the broker's addresses, so the result keeps their order. It
        // stops at two entries.
        for (std::uint32_t i = 0; i < broker.count && out.count < 2; ++i) {
            const int family = broker.addrs[i].sa.sa_family;
            for (std::uint32_t j = 0; j < reply.ports.count; ++j)
                if (reply.ports.ports[j].family == family) {
                    out.addrs[out.count] = broker.addrs[i];
                    // The reply carries the port as a plain number, while a socket address needs
                    // network byte order.
                    sysutl_sockaddr_set_port(
                        &out.addrs[out.count].sa,
                        htons(static_cast<in_port_t>(reply.ports.ports[j].port)));
                    out.count += 1;
                    // The first port of a family wins; going on would add the same address again
                    // for a second port.
                    break;
                }
        }
        // No family in common means the server cannot be reached through the known addresses. The
        // result is assigned only in the other case, so here it keeps its old content.
        if (out.count == 0)
            st = TBS_ST_INCOMPATIBLE;
        else
            *result = out;
    }
    brenx_call_free(h, ks_xdrproc(xdr_brenx_find_server_reply_t), &reply);
    return st;
}

// The older form of the reply holds a single address structure, so the outcome is one IPv4
// address. The count is set before the call, so callers must go by the status and not by the
// count.
tbs_status_t find_v70(brenx_handle* h, brenx_find_server_req_t* req, brenx_addr_block_t* result) {
    result->count = 1;
    brenx_find_server_v70_reply_t reply{};
    const enum clnt_stat cs = brenx_call(h, BRENX_PROC_FIND_SERVER_V70, &req->hdr,
                                         ks_xdrproc(xdr_brenx_find_server_req_t), req,
                                         ks_xdrproc(xdr_brenx_find_server_v70_reply_t), &reply);
    if (cs != RPC_SUCCESS) {
        ks_clnt_perror(brenx_get_rpc_clnt(h), "brenx_find_server_v70 call failed");
        return TBS_ST_TIMEOUT;
    }
    tbs_status_t st = reply.hdr.status;
    if (st == TBS_STATUS_OK) {
        brenx_addr_block_t broker{};
        brenx_get_addr(h, &broker);
        // Failure is assumed until an IPv4 address turns up: a broker known only by IPv6 addresses
        // ends with TBS_ST_ERROR although the RPC succeeded.
        st = TBS_ST_ERROR;
        for (std::uint32_t i = 0; i < broker.count; ++i)
            if (broker.addrs[i].sa.sa_family == AF_INET) {
                result->addrs[0] = broker.addrs[i];
                // Only the port is taken from the reply. It is copied from one sin_port to another
                // and so is already in network byte order; an htons here would swap it wrongly.
                result->addrs[0].in4.sin_port = reply.addr.sin_port;
                st = TBS_STATUS_OK;
                break;
            }
    }
    brenx_call_free(h, ks_xdrproc(xdr_brenx_find_server_v70_reply_t), &reply);
    return st;
}

// Works for any request with a pid member and fills that member itself, so callers leave it alone.
// The pid is read at each call, so a forked child reports its own. The lock is taken before the
// handle and, by reverse destruction, released after it.
template <class Req>
tbs_status_t pid_call(brenx_handle* handle, rpcproc_t proc, Req* req, xdrproc_t xreq,
                      const char* failed_text) {
    brenx_lock_guard lock;
    call_handle h(handle);
    if (h.status() != TBS_STATUS_OK) return h.status();
    req->pid = static_cast<std::int32_t>(::getpid());
    return null_reply_call(h.get(), proc, req, xreq, failed_text);
}

}  // namespace

tbs_status_t brenx_register_server(brenx_handle* handle, const brenx_rpc_trait_t* trait,
                                   const tbs_uuid_t* uuid, const char* path,
                                   const brenx_socket_desc* descs, int count) {
    // At most two sockets can be registered, and only IPv4 and IPv6 ones pass the check below.
    if (count > 2) return TBS_ST_ERROR;
    brenx_register_server_req_t req{};
    // Families are checked in a pass of their own, so one socket of another kind refuses the whole
    // registration before a handle is opened or anything is sent.
    for (int i = 0; i < count; ++i) {
        const int family = descs[i].addr.sa.sa_family;
        if (family != AF_INET && family != AF_INET6) return TBS_ST_ERROR;
    }
    if (brenx_port_list_from_socket_vec(descs, count, &req.ports) != TBS_STATUS_OK)
        return TBS_ST_ERROR;
    req.trait = *trait;
    req.uuid = *uuid;
    req.path = const_cast<char*>(path != nullptr ? path : "");
    req.pid = static_cast<std::int32_t>(::getpid());
    // From here on h is the handle in use, while handle still records whether the caller supplied
    // one. The release at the end depends on that difference.
    brenx_handle* h = handle;
    if (h == nullptr) {
        brenx_lock_guard lock;
        const tbs_status_t st =
            brenx_get_handle_prim_timeout(nullptr, 0, &h, BRENX_DEFAULT_TIMEOUT, 0);
        if (st != TBS_STATUS_OK) return st;
    }
    const tbs_status_t st = null_reply_call(h, BRENX_PROC_REGISTER_SERVER, &req,
                                            ks_xdrproc(xdr_brenx_register_server_req_t),
                                            "brenx_register_server call failed");
    // Frees only a handle obtained here, whether or not the registration succeeded; one passed in
    // stays with the caller.
    if (handle == nullptr) brenx_free_handle(h);
    return st;
}

tbs_status_t brenx_find_server(brenx_handle* handle, const brenx_rpc_trait_t* trait,
                               const tbs_uuid_t* uuid, const char* path,
                               brenx_addr_block_t* result) {
    brenx_lock_guard lock;
    call_handle h(handle);
    if (h.status() != TBS_STATUS_OK) return h.status();
    // Checked before the request is built, so a refused program never reaches the broker.
    if (generic_refused(h.get(), trait->prog)) return TBS_ST_ERROR;
    brenx_find_server_req_t req{};
    req.trait = *trait;
    req.uuid = *uuid;
    req.path = const_cast<char*>(path != nullptr ? path : "");
    // The two find procedures take the same request but decode different replies, so the choice
    // has to be made before the call.
    if (brenx_get_server_protocol_version(h.get()) == BRENX_PROTOCOL_VERSION_V70)
        return find_v70(h.get(), &req, result);
    return find_current(h.get(), &req, result);
}

tbs_status_t brenx_server_idle(brenx_handle* handle, int exiting) {
    brenx_server_idle_req_t req{};
    req.exiting = exiting;
    return pid_call(handle, BRENX_PROC_SERVER_IDLE, &req, ks_xdrproc(xdr_brenx_server_idle_req_t),
                    "brenx_server_idle call failed");
}

tbs_status_t brenx_server_busy(brenx_handle* handle, const tbs_uuid_t* uuid) {
    brenx_server_busy_req_t req{};
    req.uuid = *uuid;
    return pid_call(handle, BRENX_PROC_SERVER_BUSY, &req, ks_xdrproc(xdr_brenx_server_busy_req_t),
                    "brenx_server_busy call failed");
}

tbs_status_t brenx_server_alternate_uuid(brenx_handle* handle, const tbs_uuid_t* uuid) {
    brenx_server_alternate_uuid_req_t req{};
    req.uuid = *uuid;
    return pid_call(handle, BRENX_PROC_SERVER_ALTERNATE_UUID, &req,
                    ks_xdrproc(xdr_brenx_server_alternate_uuid_req_t),
                    "brenx_server_alternate_uuid call failed");
}

tbs_status_t brenx_toggle_server_restart(int setting, const char* server_name) {
    // Comes first so that an unprivileged caller gets the message without taking the lock or
    // opening a handle.
    if (!credutl_is_privileged()) {
        imsg_print(IMSG_ERROR, &_brenx_brenx_msg_table, BRENX_MSG_PRIVILEGED_ONLY);
        return TBS_ST_ERROR;
    }
    brenx_lock_guard lock;
    // Declared outside the try block because the catch block has to free it too.
    brenx_handle* h = nullptr;
    tbs_status_t st = TBS_STATUS_OK;
    PFM_TRY {
        st = brenx_get_handle(nullptr, &h);
        if (st == TBS_STATUS_OK) {
            brenx_toggle_server_restart_req_t req{};
            req.setting = setting;
            req.name = const_cast<char*>(server_name != nullptr ? server_name : "");
            brenx_toggle_server_restart_reply_t reply{};
            const enum clnt_stat cs =
                brenx_call(h, BRENX_PROC_TOGGLE_SERVER_RESTART, &req.hdr,
                           ks_xdrproc(xdr_brenx_toggle_server_restart_req_t), &req,
                           ks_xdrproc(xdr_brenx_toggle_server_restart_reply_t), &reply);
            if (cs != RPC_SUCCESS) {
                st = quiet_failure(cs);
            } else {
                // Two results are layered here: the header status tells whether the request was
                // handled, and result tells how it went. An error in the header wins; result
                // counts only when the header is TBS_STATUS_OK.
                st = reply.hdr.status == TBS_STATUS_OK ? reply.result : reply.hdr.status;
                brenx_call_free(h, ks_xdrproc(xdr_brenx_toggle_server_restart_reply_t), &reply);
            }
            brenx_free_handle(h);
        }
    }
    PFM_CATCH(status) {
        // The exception skipped the normal release, so the handle is freed here before the same
        // status is raised again for the outer handler.
        brenx_free_handle(h);
        pfm_raise(status);
    }
    PFM_END;
    return st;
}

tbs_status_t brenx_tzinfo(int year, const char* host, clnt_tz_info_t* record) {
    brenx_lock_guard lock;
    brenx_handle* h = nullptr;
    tbs_status_t st = TBS_STATUS_OK;
    PFM_TRY {
        st = brenx_get_handle_prim_timeout(host, 0, &h, 4, 1);
        if (st == TBS_STATUS_OK) {
            brenx_tz_info_req_t req{};
            req.year = year;
            brenx_tz_info_reply_t reply{};
            // The call gets a four second timeout of its own, the same number that was passed when
            // the handle was obtained.
            const struct timeval t = {4, 0};
            const enum clnt_stat cs =
                brenx_call(h, BRENX_PROC_TZ_INFO, &req.hdr, ks_xdrproc(xdr_brenx_tz_info_req_t),
                           &req, ks_xdrproc(xdr_brenx_tz_info_reply_t), &reply, &t);
            if (cs != RPC_SUCCESS) {
                st = quiet_failure(cs);
            } else {
                st = reply.hdr.status;
                // The record is filled before the reply is freed, and only on success; otherwise
                // the caller's record is not touched.
                if (st == TBS_STATUS_OK) clnt_tz_copy(&reply.info, record);
                brenx_call_free(h, ks_xdrproc(xdr_brenx_tz_info_reply_t), &reply);
            }
            brenx_free_handle(h);
        }
    }
    PFM_CATCH(status) {
        brenx_free_handle(h);
        pfm_raise(status);
    }
    PFM_END;
    return st;
}
