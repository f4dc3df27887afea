// The connection under a file-transfer handle, shared by the calls that make
// handles and the calls that use them: the handle record, one RPC call, the
// contact and the null call.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "brenx/brenx_proto.h"
#include "ks/credutl_cred.h"
#include "ks/rpc_msg.h"
#include "tbs/status.h"
#include "zephfs/zephfs.h"
#include "zephfs/zephfs_proto.h"

struct zephfs_handle {
    CLIENT* clnt = nullptr;
    int fd = -1;
    brenx_sockaddr_t addr{};
    std::uint32_t prog = ZEPHFS_PROGRAM_SHARED;
    tbs_uuid_t uuid{};
    bool has_uuid = false;  // made for a storage directory (not from an address)
    std::uint32_t attr = 0;
    std::string host;
    std::int32_t stamp = 0;
    std::uint32_t xfer_id = 0;
    bool broken = false;  // a transfer or call left the connection unusable
    enum clnt_stat last_rpc = RPC_SUCCESS;  // how the last call ended

    ~zephfs_handle();
};

namespace zephfs_detail {

extern int call_ms;
extern int data_ms;

struct timeval call_timeout();
void fill_hdr(zephfs_handle* h, zephfs_hdr_req_t* hdr);

// One call: 0 with the reply decoded, or 1004 (the connection is then
// unusable) after the RPC error.
template <class Req, class Reply>
tbs_status_t call(zephfs_handle* h, std::uint32_t proc, const char* name,
                  bool_t (*xreq)(XDR*, Req*), Req* req, bool_t (*xreply)(XDR*, Reply*),
                  Reply* reply, bool quiet = false) {
    if (h->broken || h->clnt == nullptr) return TBS_ST_TIMEOUT;
    fill_hdr(h, &req->hdr);
    std::memset(static_cast<void*>(reply), 0, sizeof *reply);
    const enum clnt_stat cs = clnt_call(h->clnt, proc, reinterpret_cast<xdrproc_t>(xreq),
                                        reinterpret_cast<char*>(req),
                                        reinterpret_cast<xdrproc_t>(xreply),
                                        reinterpret_cast<char*>(reply), call_timeout());
    h->last_rpc = cs;
    if (cs != RPC_SUCCESS) {
        if (!quiet) ks_clnt_perror(h->clnt, (std::string(name) + " call failed").c_str());
        h->broken = true;
        return TBS_ST_TIMEOUT;
    }
    return TBS_STATUS_OK;
}

// The credentials of the calls (null: the process's own).
tbs_status_t set_auth(zephfs_handle* h, const credutl_sid_credentials_t* creds);
void disconnect(zephfs_handle* h);
// Quiet: a refused address is tried again by the caller.
tbs_status_t connect_to(zephfs_handle* h, const brenx_sockaddr_t& addr);
tbs_status_t contact(zephfs_handle* h, bool quiet = false);
tbs_status_t ping(zephfs_handle* h, bool quiet = false);

}  // namespace zephfs_detail
