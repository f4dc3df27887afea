// The calls that make and release file-transfer handles: a connection found
// through the broker and proved by a contact, or one to a kept address.
// They lie alone in this file so that a program may define them itself (the
// file-transfer server makes no connections of its own) and still link the
// other calls.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <new>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_server_calls.h"
#include "ks/imsg.h"
#include "zephfs/zephfs_msgs.h"
#include "zephfs_conn.h"

using namespace zephfs_detail;

tbs_status_t zephfs_get_handle_flags(const char* host, const tbs_uuid_t* replica_uuid,
                                     const char* path, int flags, int /*test_only*/,
                                     zephfs_handle** client) {
    if (client == nullptr) return TBS_ST_EINVAL;
    *client = nullptr;
    if (host == nullptr || *host == '\0' || replica_uuid == nullptr || path == nullptr)
        return TBS_ST_EINVAL;
    auto* h = new (std::nothrow) zephfs_handle;
    if (h == nullptr) return TBS_ST_ENOMEM;
    h->prog = (flags & ZEPHFS_FLAGS_UNSHARED) != 0 ? ZEPHFS_PROGRAM_UNSHARED
                                                   : ZEPHFS_PROGRAM_SHARED;
    h->uuid = *replica_uuid;
    h->has_uuid = true;
    h->host = host;
    brenx_handle* broker = nullptr;
    if (brenx_get_handle(host, &broker) != TBS_STATUS_OK) {
        delete h;
        return TBS_ST_NOT_FOUND;
    }
    const brenx_rpc_trait_t trait{h->prog, ZEPHFS_VERSION, BRENX_PROTOCOL_TCP};
    tbs_status_t st = TBS_ST_NOT_FOUND;
    bool contacted = true;  // a contact answered (its status is the result)
    bool reached = false;   // some address took the connection
    // A server that has just ended (idle, or killed) may still be known to
    // the broker for a moment: its address refuses, and the next look-up
    // starts another.
    for (int attempt = 0; attempt < ZEPHFS_CONNECT_ATTEMPTS; ++attempt) {
        if (attempt > 0) ::poll(nullptr, 0, ZEPHFS_CONNECT_PAUSE_MS);
        brenx_addr_block_t addrs{};
        if (brenx_find_server(broker, &trait, replica_uuid, path, &addrs) != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_PROBLEM_STARTING, host);
            imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_SEE_LOGS, host);
            brenx_free_handle(broker);
            delete h;
            return TBS_ST_NOT_FOUND;
        }
        st = TBS_ST_NOT_FOUND;
        for (std::uint32_t i = 0; i < addrs.count && i < 2; ++i)
            if ((st = connect_to(h, addrs.addrs[i])) == TBS_STATUS_OK) break;
        if (st != TBS_STATUS_OK) {
            contacted = false;
            continue;
        }
        reached = true;
        // The last attempt's failure is told; one before it is tried again.
        const bool last = attempt + 1 == ZEPHFS_CONNECT_ATTEMPTS;
        if ((st = set_auth(h, nullptr)) == TBS_STATUS_OK) st = contact(h, !last);
        if (st != TBS_ST_TIMEOUT) break;
        // A server that took the connection and let the contact time out is
        // alive: looking it up again would only wait as long once more.
        const bool silent = h->last_rpc == RPC_TIMEDOUT;
        disconnect(h);
        st = TBS_ST_NOT_FOUND;
        contacted = false;
        if (silent) break;
    }
    brenx_free_handle(broker);
    if (st == TBS_ST_NOT_FOUND && !contacted) {
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table,
                   reached ? ZEPHFS_MSG_CANNOT_CONTACT : ZEPHFS_MSG_TIMED_OUT_STARTING, host);
        imsg_print(IMSG_ERROR, &_zephfs_zephfs_msg_table, ZEPHFS_MSG_SEE_LOGS, host);
    }
    if (st != TBS_STATUS_OK) {
        delete h;
        return st;
    }
    *client = h;
    return TBS_STATUS_OK;
}

tbs_status_t zephfs_get_handle_addr(const struct sockaddr* addr, zephfs_handle** client) {
    if (client == nullptr) return TBS_ST_EINVAL;
    *client = nullptr;
    if (addr == nullptr) return TBS_ST_EINVAL;
    brenx_sockaddr_t a{};
    if (addr->sa_family == AF_INET)
        std::memcpy(&a.in4, addr, sizeof a.in4);
    else if (addr->sa_family == AF_INET6)
        std::memcpy(&a.in6, addr, sizeof a.in6);
    else
        return TBS_ST_EINVAL;
    auto* h = new (std::nothrow) zephfs_handle;
    if (h == nullptr) return TBS_ST_ENOMEM;
    // The address as text names the server's host for its credentials.
    char name[INET6_ADDRSTRLEN] = "";
    const void* in = addr->sa_family == AF_INET ? static_cast<const void*>(&a.in4.sin_addr)
                                                : static_cast<const void*>(&a.in6.sin6_addr);
    h->host = ::inet_ntop(addr->sa_family, in, name, sizeof name) != nullptr ? name : "localhost";
    tbs_status_t st = connect_to(h, a);
    if (st == TBS_STATUS_OK) st = set_auth(h, nullptr);
    if (st == TBS_STATUS_OK) st = ping(h);
    if (st != TBS_STATUS_OK) {
        delete h;
        return TBS_ST_NOT_FOUND;
    }
    h->attr = ZEPHFS_ATTR_FLAGS2;
    *client = h;
    return TBS_STATUS_OK;
}

void zephfs_free_handle(zephfs_handle* client) {
    delete client;
}
