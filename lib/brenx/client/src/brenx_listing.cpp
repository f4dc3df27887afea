// Scheduling reports, server listing, local paths and the remote-build
// hello.
#include "brenx/brenx_listing.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "brenx/brenx_service.h"
#include "brenx_client_util.h"
#include "ks/hostutl_where.h"
#include "ks/rpc_msg.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/sysutl_host.h"
#include "tbs/log.h"
#include "tbs/status.h"

using brenx_client::call_handle;
using brenx_client::null_reply_call;

namespace {

// Makes broker calls for scheduling reports, the remote-build hello, server listing and local
// paths. A listing is fetched page by page into a buffer, each record is checked against the
// caller's filters, and matches are copied into list nodes; a node can then be combined with a
// broker address into a connection entry. List nodes are heap memory released by
// brenx_destroy_server_entry_list, while connection entries belong to the caller's storage area.
// The calls that go to a broker hold the brenx lock, which nests when one of them uses another.
bool any(std::int64_t filter) {
    return filter == BRENX_MATCH_ANY;
}

// All filters must agree. Each number is compared with the wildcard at its full 64 bits before it
// is narrowed to the record's 32; a null uuid or name matches everything.
bool record_matches(const brenx_server_rec_t& r, std::int64_t prog, std::int64_t vers,
                    std::int64_t protocol, std::int64_t port, const tbs_uuid_t* uuid,
                    std::int64_t pid, const char* name) {
    if (!any(prog) && r.prog != static_cast<std::uint32_t>(prog)) return false;
    if (!any(vers) && r.vers != static_cast<std::uint32_t>(vers)) return false;
    if (!any(protocol) && r.protocol != static_cast<std::uint32_t>(protocol)) return false;
    if (!any(port)) {
        const std::uint32_t p = static_cast<std::uint32_t>(port);
        // A record has up to two ports, and port_count says which are valid. With a count of 1,
        // port1 is ignored even if it happens to equal the wanted port.
        const bool listens =
            (r.port_count > 0 && r.port0 == p) || (r.port_count > 1 && r.port1 == p);
        if (!listens) return false;
    }
    if (uuid != nullptr && std::memcmp(&r.uuid, uuid, sizeof r.uuid) != 0) return false;
    if (!any(pid) && r.pid != static_cast<std::int32_t>(pid)) return false;
    if (name != nullptr && std::strcmp(r.name, name) != 0) return false;
    return true;
}

// A copy of at most size - 1 characters into buf; false (and buf empty)
// when the text does not fit.
bool copy_fitting(const char* text, char* buf, int size) {
    // Without a buffer the copy succeeds just when there is nothing to store, so callers may pass
    // null for texts they expect to be empty.
    if (buf == nullptr || size <= 0) return text == nullptr || *text == '\0';
    if (strutl_cpy_buf(buf, text != nullptr ? text : "", static_cast<std::size_t>(size)) != 0) {
        // Leaves no shortened text behind: with size 4, "abc" is copied, while "abcd" gives an
        // empty buffer and false.
        buf[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace

// Reports scheduling parameters for this process under the given uuid. Both uuid and params are
// read without a test, so neither may be null.
tbs_status_t brenx_sched_info(brenx_handle* handle, const tbs_uuid_t* uuid,
                              const brenx_sched_params_t* params) {
    brenx_lock_guard lock;
    const int protocol = brenx_current_protocol();
    if (protocol == BRENX_PROTOCOL_NONE) PFM_PANIC();  // the service transport has no index
    call_handle h(handle, BRENX_DEFAULT_TIMEOUT, 0, nullptr, 0, protocol);
    // The wrapper may have failed to get a handle, so its status is checked before h.get() is
    // used.
    if (h.status() != TBS_STATUS_OK) return h.status();
    brenx_sched_info_req_t req{};
    req.pid = static_cast<std::int32_t>(::getpid());
    req.uuid = *uuid;
    req.params = *params;
    return null_reply_call(h.get(), BRENX_PROC_SCHED_INFO, &req,
                           ks_xdrproc(xdr_brenx_sched_info_req_t), "brenx_sched_info call failed");
}

// Sends the name and ids and hands back four numbers and three texts. A transport failure leaves
// every output untouched; once a reply has arrived they are filled in even if its status is an
// error.
tbs_status_t brenx_remote_build_request_hi(brenx_handle* handle, const char* name,
                                           std::uint32_t uid, std::uint32_t gid, int* i1, int* i2,
                                           time_t* time, int* i3, char* text1, int text1_size,
                                           char* text2, int text2_size, char* text3,
                                           int text3_size) {
    brenx_lock_guard lock;
    brenx_remote_build_hi_req_t req{};
    req.name = const_cast<char*>(name != nullptr ? name : "");
    req.uid = uid;
    req.gid = gid;
    brenx_remote_build_hi_reply_t reply{};
    const xdrproc_t xreply = ks_xdrproc(xdr_brenx_remote_build_hi_reply_t);
    const enum clnt_stat cs =
        brenx_call(handle, BRENX_PROC_REMOTE_BUILD_HI, &req.hdr,
                   ks_xdrproc(xdr_brenx_remote_build_hi_req_t), &req, xreply, &reply);
    if (cs != RPC_SUCCESS) {
        brenx_call_free(handle, xreply, &reply);
        const std::string text = std::string(req.name) + ": brenx_remote_build_hi call failed";
        ks_clnt_perror(brenx_get_rpc_clnt(handle), text.c_str());
        return TBS_ST_TIMEOUT;
    }
    tbs_status_t st = reply.hdr.status;
    *i1 = reply.i1;
    *i2 = reply.i2;
    *time = reply.time;
    *i3 = reply.i3;
    // Each text is tried regardless of the others, so one that does not fit empties its own buffer
    // alone, but the whole call then reports an error.
    if (!copy_fitting(reply.s1, text1, text1_size)) st = TBS_ST_ERROR;
    if (!copy_fitting(reply.s2, text2, text2_size)) st = TBS_ST_ERROR;
    if (!copy_fitting(reply.s3, text3, text3_size)) st = TBS_ST_ERROR;
    // The texts belong to the reply, so it is released after the copies.
    brenx_call_free(handle, xreply, &reply);
    return st;
}

// Fetches one page of server records into the caller's buffer. The caller continues from
// next_cursor until complete is set; the outputs are written on success alone.
tbs_status_t brenx_list_servers(brenx_handle* handle, std::uint32_t cursor, std::uint32_t buf_size,
                                char* buf, std::uint32_t* next_cursor, std::uint32_t* bytes_used,
                                int* complete) {
    if (buf == nullptr || buf_size == 0) return TBS_ST_EINVAL;
    brenx_lock_guard lock;
    const bool v70 = brenx_get_server_protocol_version(handle) == BRENX_PROTOCOL_VERSION_V70;
    brenx_list_servers_req_t req{};
    req.cursor = cursor;
    // Asks for no more than the buffer holds, nor more than the protocol's limit for one page.
    req.max_bytes =
        buf_size < BRENX_LIST_SERVERS_MAX_BYTES ? buf_size : BRENX_LIST_SERVERS_MAX_BYTES;
    brenx_list_servers_reply_t reply{};
    // The records are decoded straight into this buffer, so it and its size must be set before the
    // call.
    reply.buf = buf;
    reply.buf_size = buf_size;
    // A page without records leaves the cursor where it was.
    reply.last_cursor = cursor;
    const xdrproc_t xreply =
        ks_xdrproc(v70 ? xdr_brenx_list_servers_v70_reply_t : xdr_brenx_list_servers_reply_t);
    const enum clnt_stat cs =
        brenx_call(handle, v70 ? BRENX_PROC_LIST_SERVERS_V70 : BRENX_PROC_LIST_SERVERS, &req.hdr,
                   ks_xdrproc(xdr_brenx_list_servers_req_t), &req, xreply, &reply);
    // The buffer is the caller's: the reply lets go of it before it is freed.
    reply.buf = nullptr;
    // Done before the results are tested, so that every return below has already released the
    // reply; the fields read afterwards are plain numbers.
    brenx_call_free(handle, xreply, &reply);
    if (cs != RPC_SUCCESS) {
        ks_clnt_perror(brenx_get_rpc_clnt(handle), v70 ? "brenx_list_servers_v70 call failed"
                                                       : "brenx_list_servers call failed");
        return TBS_ST_TIMEOUT;
    }
    if (reply.hdr.status != TBS_STATUS_OK) return reply.hdr.status;
    // An unfinished listing that has not moved would make a paging caller ask for the same page
    // forever. Cursor 7 in and 7 out is accepted only together with complete.
    if (reply.last_cursor == cursor && !reply.complete) return TBS_ST_ERROR;
    *next_cursor = reply.last_cursor;
    *bytes_used = reply.bytes_used;
    *complete = reply.complete;
    return TBS_STATUS_OK;
}

// Collects the matching servers of all pages into head, in the order the broker lists them. The
// result is whole or empty: any failure destroys what was gathered so far. A list already in head
// is freed first, so head must be zeroed or a valid list.
tbs_status_t brenx_list_matching_servers(brenx_handle* handle, std::int64_t prog, std::int64_t vers,
                                         std::int64_t protocol, std::int64_t port,
                                         const tbs_uuid_t* uuid, std::int64_t pid, const char* name,
                                         llist_d* head) {
    if (head == nullptr) return TBS_ST_ERROR;
    brenx_lock_guard lock;
    brenx_destroy_server_entry_list(head);
    // Aligned because records are also read in place through a record pointer.
    alignas(8) char page[BRENX_LIST_PAGE_BYTES];
    std::uint32_t cursor = 0;
    for (;;) {
        std::uint32_t next = 0, used = 0;
        int complete = 0;
        const tbs_status_t st =
            brenx_list_servers(handle, cursor, sizeof page, page, &next, &used, &complete);
        if (st != TBS_STATUS_OK) {
            brenx_destroy_server_entry_list(head);
            return st;
        }
        // The fixed part must lie wholly within the used bytes before it is read, because the
        // record's full size is known only from name_len inside it.
        for (std::uint32_t off = 0; off + BRENX_SERVER_REC_FIXED <= used;) {
            brenx_server_rec_t fixed;
            std::memcpy(&fixed, page + off, BRENX_SERVER_REC_FIXED);
            const std::uint32_t size = brenx_server_rec_size(fixed.name_len);
            // A record that runs past the used bytes ends this page's walk. At offset 80 with 100
            // bytes used, a 24-byte record would end at 104 and is not taken.
            if (off + size > used) break;
            const auto* rec = reinterpret_cast<const brenx_server_rec_t*>(page + off);
            if (record_matches(*rec, prog, vers, protocol, port, uuid, pid, name)) {
                auto* node = static_cast<brenx_server_list_node*>(
                    stg_malloc(sizeof(brenx_server_list_node)));
                if (node == nullptr) {
                    brenx_destroy_server_entry_list(head);
                    return TBS_ST_ERROR;
                }
                std::memset(node, 0, sizeof *node);
                std::memcpy(node->rec, page + off, size);
                llist_d_insert(head, node, &node->link, LLIST_D_AT_END);
            }
            // Advanced for records that were filtered out too; otherwise the next page would bring
            // them again.
            cursor = fixed.cursor;
            off += size;
        }
        // Tested after the walk, because the last page can hold records as well.
        if (complete) return TBS_STATUS_OK;
        // The next page starts after the last record walked.
    }
}

// Builds an address to connect to from two sources: the host part from the broker, the port from
// the record. Null means no common address family, a name too long for the entry, or no memory.
brenx_server_conn_entry* brenx_get_server_entry(brenx_handle* handle,
                                                const brenx_server_list_node* node, stg_area area) {
    const brenx_server_rec_t* rec = brenx_server_list_rec(node);
    brenx_addr_block_t broker{};
    brenx_get_addr(handle, &broker);
    const brenx_sockaddr_t* chosen = nullptr;
    std::uint32_t port = 0;
    // The broker's address order decides. With broker addresses {IPv6, IPv4} and a record with
    // just an IPv4 port 5000, the first address finds no match and the second is chosen with 5000.
    for (std::uint32_t i = 0; i < broker.count && chosen == nullptr; ++i) {
        const std::uint32_t family = broker.addrs[i].sa.sa_family;
        if (rec->port_count > 0 && rec->family0 == family) {
            chosen = &broker.addrs[i];
            port = rec->port0;
        } else if (rec->port_count > 1 && rec->family1 == family) {
            chosen = &broker.addrs[i];
            port = rec->port1;
        }
    }
    if (chosen == nullptr) return nullptr;
    // The entry has a fixed size, so the name and its terminator, the extra 1, must fit behind the
    // other fields.
    if (offsetof(brenx_server_conn_entry, name) + rec->name_len + 1u > BRENX_SERVER_CONN_ENTRY_SIZE)
        return nullptr;
    auto* e = static_cast<brenx_server_conn_entry*>(stg_alloc(area, BRENX_SERVER_CONN_ENTRY_SIZE));
    if (e == nullptr) return nullptr;
    e->cursor = rec->cursor;
    e->prog = rec->prog;
    e->vers = rec->vers;
    e->protocol = rec->protocol;
    e->addr = *chosen;
    // Must follow the address copy, which would overwrite the port. The record holds it in host
    // order, the socket address needs network order.
    sysutl_sockaddr_set_port(&e->addr.sa, htons(static_cast<in_port_t>(port)));
    e->uuid = rec->uuid;
    e->state = rec->state;
    e->pid = rec->pid;
    e->name_len = rec->name_len;
    std::memcpy(e->name, rec->name, rec->name_len + 1u);
    return e;
}

// Works on a circular list, where an empty head points to itself; a null next marks a head that
// was never set up. Afterwards the head is an empty list that can be filled again.
void brenx_destroy_server_entry_list(llist_d* head) {
    if (head == nullptr || head->next == nullptr) return;
    while (head->next != head) {
        // The pointer returned is the node that was given to llist_d_insert, which is the
        // allocated block, and not the link inside it.
        void* node = llist_d_remove(head->next);
        stg_free(node);
    }
}

// Asks the broker on a host for the local form of a path. No size is passed, so buf must hold
// BRENX_LOCAL_PATH_SIZE bytes; it is written on success alone.
tbs_status_t brenx_get_local_path(const char* host, const char* path, std::uint32_t value,
                                  char* buf) {
    if (buf == nullptr) return TBS_ST_EINVAL;
    brenx_lock_guard lock;
    // Declared out here because host may point into it for the rest of the function.
    char path_host[64];
    // Without a host the path has to name one; if it does not, there is nobody to ask.
    if (host == nullptr || *host == '\0') {
        if (path == nullptr || fileutl_path_host(path, path_host, sizeof path_host) != 0)
            return TBS_ST_ERROR;
        host = path_host;
    }
    call_handle h(nullptr, BRENX_DEFAULT_TIMEOUT, 0, host, 0, brenx_current_protocol());
    if (h.status() != TBS_STATUS_OK) return h.status();
    brenx_get_local_path_req_t req{};
    req.path = const_cast<char*>(path != nullptr ? path : "");
    req.value = value;
    brenx_get_local_path_reply_t reply{};
    const xdrproc_t xreply = ks_xdrproc(xdr_brenx_get_local_path_reply_t);
    const enum clnt_stat cs =
        brenx_call(h.get(), BRENX_PROC_GET_LOCAL_PATH, &req.hdr,
                   ks_xdrproc(xdr_brenx_get_local_path_req_t), &req, xreply, &reply);
    tbs_status_t st;
    if (cs != RPC_SUCCESS) {
        ks_clnt_perror(brenx_get_rpc_clnt(h.get()), "brenx_get_local_path call failed");
        st = cs == RPC_PROCUNAVAIL ? TBS_ST_INCOMPATIBLE : TBS_ST_TIMEOUT;
    } else {
        st = reply.hdr.status;
        if (st == TBS_STATUS_OK) {
            const char* p = reply.path != nullptr ? reply.path : "";
            // The longest path accepted has BRENX_LOCAL_PATH_SIZE - 1 characters, leaving room for
            // the terminator. A longer one is an error and is not cut short.
            if (std::strlen(p) >= BRENX_LOCAL_PATH_SIZE)
                st = TBS_ST_ERROR;
            else
                std::memcpy(buf, p, std::strlen(p) + 1);
        }
    }
    // Comes last because p points into the reply until the copy is done.
    brenx_call_free(h.get(), xreply, &reply);
    return st;
}
