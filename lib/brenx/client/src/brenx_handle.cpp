// Broker handles and their cache.
#include "brenx/brenx_handle.h"

#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "brenx/brenx_msgs.h"
#include "brenx_client_util.h"
#include "brenx/brenx_server_init.h"
#include "brenx/brenx_service.h"
#include "credmap/credmap.h"
#include "ks/date_token.h"
#include "ks/hostutl_where.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/rt.h"
#include "ks/stg.h"
#include "ks/sysutl_host.h"
#include "ks/sysutl_procset.h"
#include "ks/trace.h"
#include "ks/zephthread.h"
#include "tbs/cmsg.h"
#include "tbs/product.h"
#include "tbs/status.h"

// The cached connection behind a handle.
struct brenx_shared_handle {
    // Goes into the header of each request and is then raised by one; together with the stamp it
    // marks a single call. Both are set anew with each client.
    std::uint32_t call_num;
    std::uint32_t stamp;
    brenx_addr_block_t addrs;
    // Null before the first connection, and again when a parked record had its client closed to
    // stay within the socket limit; attempt() then makes a new one.
    CLIENT* clnt;
    // A copy of its own that destroy_record frees or, for the local host, the very pointer
    // brenx_wk_localhost, which is shared and must not be freed with the record.
    char* host;
    time_t last_contact;
    time_t parked;
    brenx_shared_handle* next;  // same bucket
    // In use just while the record is parked, that is, hashed with a refcount of 0.
    brenx_shared_handle* lru_prev;
    brenx_shared_handle* lru_next;
    int refcount;
    int bucket;  // -1 while not hashed
    int fd;      // owned socket (UDP), -1 when none
    int protocol;
    int auth;
    clnt_hostinfo_t* hostinfo;
    int generic;
    int version;
};

namespace {

brenx_shared_handle* brenx_handle_hash_tb[BRENX_HANDLE_BUCKETS];
brenx_shared_handle* lru_head = nullptr;  // oldest
brenx_shared_handle* lru_tail = nullptr;
int brenx_num_cached_handles = 0;
// Of the parked records, those that still have a client. Code that closes a parked record's client
// or takes it off the list must keep this in step.
int brenx_num_cached_sockets = 0;
rt_event* brenx_handle_cache_close_h = nullptr;
// resolve() and destroy_record() recognise the local host by comparing pointers with this one, not
// by comparing text.
char* brenx_wk_localhost = nullptr;
brenx_addr_block_t brenx_wk_localaddr{};
brenx_clock_fn test_clock = nullptr;

constexpr std::uint32_t generic_server_prog_numbers[] = {BRENX_GENERIC_SERVICE_PROG};

time_t now() {
    return test_clock != nullptr ? test_clock() : std::time(nullptr);
}

using brenx_client::inhibit;

bool traced(int level) {
    return imsg_get_desired_verbosity() > 0 && imsg_should_trace(BRENX_SUBSYS, level);
}

// Records join at the tail as they are parked, so the list runs from the longest parked to the
// latest; close_idle relies on that order.
void lru_append(brenx_shared_handle* r) {
    r->lru_next = nullptr;
    r->lru_prev = lru_tail;
    if (lru_tail != nullptr)
        lru_tail->lru_next = r;
    else
        lru_head = r;
    lru_tail = r;
}

void lru_unlink(brenx_shared_handle* r) {
    if (r->lru_prev != nullptr)
        r->lru_prev->lru_next = r->lru_next;
    else
        lru_head = r->lru_next;
    if (r->lru_next != nullptr)
        r->lru_next->lru_prev = r->lru_prev;
    else
        lru_tail = r->lru_prev;
    r->lru_prev = r->lru_next = nullptr;
}

void close_client(brenx_shared_handle* r) {
    if (r->clnt != nullptr) {
        // The authentication handle goes first: CLNT_DESTROY does not free it, and afterwards the
        // pointer to it would be gone.
        if (r->clnt->cl_auth != nullptr) AUTH_DESTROY(r->clnt->cl_auth);
        r->clnt->cl_auth = nullptr;
        CLNT_DESTROY(r->clnt);
        r->clnt = nullptr;
    }
    // A UDP socket was given to the RPC library ready made, so destroying the client leaves it
    // open. TCP records keep fd at -1; their socket goes with the client.
    if (r->fd >= 0) {
        ::close(r->fd);
        r->fd = -1;
    }
}

void drop_hostinfo(brenx_shared_handle* r) {
    if (r->hostinfo == nullptr) return;
    brenx_hostinfo_strings_free(r->hostinfo);
    stg_free(r->hostinfo);
    r->hostinfo = nullptr;
}

// The record must be off the hash table and the parked list already, since neither is touched
// here.
void destroy_record(brenx_shared_handle* r) {
    close_client(r);
    if (r->host != brenx_wk_localhost) stg_free(r->host);
    drop_hostinfo(r);
    stg_free(r);
}

void unhash(brenx_shared_handle* r) {
    if (r->bucket < 0) return;
    // p points at the link that leads to r, so the head of the bucket and a link in the middle are
    // handled alike.
    brenx_shared_handle** p = &brenx_handle_hash_tb[r->bucket];
    while (*p != nullptr && *p != r) p = &(*p)->next;
    if (*p == r) *p = r->next;
    r->next = nullptr;
    r->bucket = -1;
}

// Unhashes a record and destroys it when nobody holds it.
void brenx_release_handle(brenx_shared_handle* r) {
    unhash(r);
    // While others hold it, the record lives on unhashed; the last brenx_free_handle then finds
    // its bucket below 0 and destroys it.
    if (r->refcount == 0) destroy_record(r);
}

void take_off_lru(brenx_shared_handle* r) {
    lru_unlink(r);
    --brenx_num_cached_handles;
    // The client must still be as it was while parked, so callers run this before they close or
    // destroy the record.
    if (r->clnt != nullptr) --brenx_num_cached_sockets;
}

void arm_timer(int seconds) {
    brenx_handle_cache_close_h = rt_sched(brenx_cached_handle_close_check, nullptr, seconds);
    // On failure the pointer stays null, so the next record to be parked tries to arm the timer
    // again.
    if (brenx_handle_cache_close_h == nullptr)
        imsg_print_shared(IMSG_ERROR, BRENX_SUBSYS, &_tbs_cmsg_tbs_msg_table,
                          TBS_MSG_OPERATION_FAILED, "rt_sched", tbs_strerror(TBS_ST_ERROR));
}

// Removes the records parked more than 60 seconds ago.
void close_idle() {
    const time_t t = now();
    // The head was parked first, so the first record young enough ends the search. At time 160 a
    // record parked at 100 stays, since 100 < 100 is false; at 161 it goes.
    while (lru_head != nullptr && lru_head->parked < t - BRENX_IDLE_SECONDS) {
        brenx_shared_handle* r = lru_head;
        take_off_lru(r);
        unhash(r);
        destroy_record(r);
    }
}

// A generic-service record only finds generic-service programs, so it is
// shared only with handles that asked for one, and a plain record only with
// plain handles.
brenx_shared_handle* brenx_get_shared_handle_from_cache(int bucket, const char* host, int protocol,
                                                        int auth, int generic) {
    for (brenx_shared_handle* r = brenx_handle_hash_tb[bucket]; r != nullptr; r = r->next)
        if (r->host != nullptr && strcasecmp(r->host, host) == 0 && r->protocol == protocol &&
            r->auth == auth && r->generic == generic)
            return r;
    return nullptr;
}

void brenx_rm_lru_cached_handle(brenx_shared_handle* r) {
    take_off_lru(r);
}

// Starts unhashed with one reference, for the handle being made. The null host and client tell
// attempt() to resolve and connect; the version is an assumption until contact() settles it.
brenx_shared_handle* new_record(int protocol, int auth, int generic) {
    auto* r = static_cast<brenx_shared_handle*>(stg_malloc(sizeof(brenx_shared_handle)));
    if (r == nullptr) return nullptr;
    std::memset(r, 0, sizeof *r);
    r->fd = -1;
    r->protocol = protocol;
    r->auth = auth;
    r->refcount = 1;
    r->bucket = -1;
    r->generic = generic;
    r->version = BRENX_PROTOCOL_VERSION;
    return r;
}

// Drops the reference of a handle that failed.  A cached record that
// failed leaves the hash table, so that it is destroyed once nobody holds
// it: left there unreferenced but not parked, the next get-handle call would
// unpark it from a list it is not on.
void drop_failed_reference(brenx_shared_handle* r) {
    // A raise between the decrement and the release would leave the record unreferenced but still
    // hashed.
    inhibit in;
    r->refcount -= 1;
    brenx_release_handle(r);
}

enum class failure { none, retry, final_ };

struct attempt_result {
    tbs_status_t status = TBS_STATUS_OK;
    bool retryable = false;  // step 8: may retry and print 33 / 91
    bool client_only = false;
};

tbs_status_t resolve(brenx_shared_handle* r, const char* host, int quiet, attempt_result* res) {
    // Comparing pointers is enough: the caller has already replaced a null, empty or equal name
    // with brenx_wk_localhost.
    const bool local = host == brenx_wk_localhost;
    if (local && brenx_wk_localaddr.count > 0) {
        r->addrs = brenx_wk_localaddr;
    } else {
        struct addrinfo* ai = nullptr;
        const int rc = sysutl_host_addr(host, nullptr, 0, &ai);
        if (rc != 0) {
            // The retryable flag stays false for these, so a name that does not resolve is not
            // tried a second time.
            const tbs_status_t st = rc == EAI_NONAME  ? TBS_ST_NOT_FOUND
                                    : rc == EAI_AGAIN ? BRENX_ST_RESOLVER_AGAIN
                                                      : TBS_ST_ERROR;
            if (!quiet)
                imsg_print(IMSG_ERROR, &_brenx_brenx_msg_table, BRENX_MSG_UNKNOWN_HOST, host,
                           gai_strerror(rc));
            return st;
        }
        brenx_addr_block_t block{};
        bool v4 = false, v6 = false;
        // Keeps the first address of each family in the resolver's order. From IPv4 A, IPv4 B,
        // IPv6 C the block gets A and C, and the loop ends with a count of 2.
        for (struct addrinfo* p = ai; p != nullptr && !(v4 && v6); p = p->ai_next) {
            if (p->ai_family == AF_INET && !v4) {
                v4 = true;
                std::memcpy(&block.addrs[block.count++], p->ai_addr, sizeof(struct sockaddr_in));
            } else if (p->ai_family == AF_INET6 && !v6) {
                v6 = true;
                std::memcpy(&block.addrs[block.count++], p->ai_addr, sizeof(struct sockaddr_in6));
            }
        }
        freeaddrinfo(ai);
        r->addrs = block;
        // Saved before the port is filled in below, so later records copy these addresses and look
        // the port up themselves.
        if (local) brenx_wk_localaddr = block;
    }
    // Set after the addresses, because attempt() takes a non-null host to mean that the record is
    // resolved.
    r->host = local ? brenx_wk_localhost : stg_strdup(host);
    if (r->host == nullptr) return TBS_ST_ENOMEM;
    // The target is this machine, but the product test finds no broker component, so no connection
    // is tried. The two flags make the caller print the client-only message.
    if (fileutl_is_localhost(host) == 1 && tbs_product_comp_test(TBS_COMP_BROKER) == 0) {
        res->retryable = true;
        res->client_only = true;
        return TBS_ST_TIMEOUT;
    }
    std::uint16_t port = 0;
    brenx_get_port(host, &port);
    for (std::uint32_t i = 0; i < r->addrs.count; ++i)
        sysutl_sockaddr_set_port(&r->addrs.addrs[i].sa, htons(port));
    return TBS_STATUS_OK;
}

tbs_status_t make_client(brenx_shared_handle* r, const struct timeval& timeout, int quiet,
                         attempt_result* res) {
    // Failures below may be retried with a fresh record, except a missing authentication handle,
    // which clears the flag again.
    res->retryable = true;
    r->stamp = sysutl_sock_port_uniquifier();
    r->call_num = 0;
    // Forces a contact call on the new connection, however recent the last one was.
    r->last_contact = 0;
    const int socktype = brenx_protocol_socktype(r->protocol);
    brenx_socket_desc desc{};
    const brenx_sockaddr_t* target = nullptr;
    // Picks the first address for whose family a local socket can be had; whether the broker
    // answers there is not tested yet. Without IPv6 sockets an IPv4 address is chosen even when it
    // comes second.
    for (std::uint32_t i = 0; i < r->addrs.count && target == nullptr; ++i)
        if (brenx_alloc_one_socket(r->addrs.addrs[i].sa.sa_family, socktype, BRENX_PROG, 1, 1,
                                   &desc) == TBS_STATUS_OK)
            target = &r->addrs.addrs[i];
    if (target == nullptr) return TBS_ST_ERROR;
    if (traced(4)) {
        brenx_sockaddr_t local{};
        socklen_t len = sizeof local;
        if (::getsockname(desc.fd, &local.sa, &len) != 0) {
            imsg_print(IMSG_ERROR, &_brenx_brenx_msg_table, BRENX_MSG_GETSOCKNAME,
                       imsg_strerror(errno));
            ::close(desc.fd);
            return TBS_ST_ERROR;
        }
        in_port_t p = 0;
        sysutl_sockaddr_get_port(&local.sa, &p);
        imsg_print(IMSG_TRACE, "handle port allocated was %d\n", -1, int{ntohs(p)});
    }
    int fd = desc.fd;
    CLIENT* clnt = nullptr;
    if (r->protocol == BRENX_PROTOCOL_UDP) {
        struct timeval wait = {BRENX_UDP_RETRY_SECONDS, 0};
        clnt = ks_clntudp_create_sockaddr(&target->sa, BRENX_PROG, BRENX_VERS, wait, &fd);
        if (clnt == nullptr) {
            ::close(fd);
            ks_clnt_pcreateerror("rpcudp_create");
            return TBS_ST_ERROR;
        }
        r->fd = fd;
    } else {
        // For TCP the first socket served just to find a usable address family, so it is closed
        // and the client gets another one.
        std::uint16_t lo = 0, hi = 0;
        int strict = 0;
        ::close(fd);
        fd = -1;
        if (r->generic &&
            brenx_bindport_has_port_range(BRENX_GENERIC_SERVICE_PROG, &lo, &hi, &strict) &&
            strict) {
            if (brenx_alloc_one_socket(target->sa.sa_family, socktype, BRENX_PROG, 1, 1, &desc) !=
                TBS_STATUS_OK)
                return TBS_ST_ERROR;
            fd = desc.fd;
            const socklen_t len = static_cast<socklen_t>(sysutl_sockaddr_size(&target->sa));
            if (::connect(fd, &target->sa, len) != 0) {
                imsg_print(IMSG_ERROR, &_brenx_brenx_msg_table, BRENX_MSG_CONNECT_FAILED,
                           imsg_strerror(errno));
                ::close(fd);
                return TBS_ST_ERROR;
            }
            clnt = ks_clnttcp_create_sockaddr(&target->sa, BRENX_PROG, BRENX_VERS, &fd, 0, 0);
            // The record's own fd stays -1 for TCP, so destroying the client has to close the
            // socket too.
            if (clnt != nullptr)
                CLNT_CONTROL(clnt, KS_CLSET_FD_CLOSE, nullptr);
            else
                ::close(fd);
        } else {
            clnt = sysutl_clnttcp_create_ext(&target->sa, BRENX_PROG, BRENX_VERS, &fd, 0, 0);
        }
        if (clnt == nullptr) {
            ks_clnt_pcreateerror("rpctcp_create");
            return TBS_ST_ERROR;
        }
    }
    if (fd >= 0) sysutl_set_cloexec_file(fd, 1);
    AUTH* auth = r->auth ? credmap_auth_create_default(r->host) : credmap_authunix_create_nobody();
    // The client is not in the record yet, so close_client could not find it; it has to be undone
    // here.
    if (auth == nullptr) {
        CLNT_DESTROY(clnt);
        if (r->fd >= 0) ::close(r->fd);
        r->fd = -1;
        res->retryable = false;
        return TBS_ST_ERROR;
    }
    clnt->cl_auth = auth;
    r->clnt = clnt;
    (void)timeout;
    (void)quiet;
    return TBS_STATUS_OK;
}

tbs_status_t contact(brenx_handle* h, int quiet, attempt_result* res) {
    brenx_shared_handle* r = h->shared;
    // A broker that answered less than BRENX_CONTACT_INTERVAL seconds ago is not asked again, so
    // frequent gets on a shared record cost no call. A last contact of 0 means it must be asked.
    if (r->last_contact != 0 && now() - r->last_contact < BRENX_CONTACT_INTERVAL)
        return TBS_STATUS_OK;
    brenx_contact_req_t req{};
    req.version = BRENX_PROTOCOL_VERSION;
    brenx_contact_reply_t reply{};
    const enum clnt_stat cs =
        brenx_call(h, BRENX_PROC_CONTACT, &req.hdr, ks_xdrproc(xdr_brenx_contact_req_t), &req,
                   ks_xdrproc(xdr_brenx_contact_reply_t), &reply);
    if (cs != RPC_SUCCESS) {
        if (!quiet && cs != RPC_TIMEDOUT) ks_clnt_perror(r->clnt, "brenx_contact call failed");
        res->retryable = true;
        return TBS_ST_TIMEOUT;
    }
    const tbs_status_t st = reply.hdr.status;
    const std::uint32_t version = reply.version;
    brenx_call_free(h, ks_xdrproc(xdr_brenx_contact_reply_t), &reply);
    res->retryable = false;
    // An incompatible status goes on to the version test: a broker that answers with
    // BRENX_PROTOCOL_VERSION_V70 is accepted and the record keeps that version.
    if (st != TBS_STATUS_OK && st != TBS_ST_INCOMPATIBLE) return st;
    if (version == BRENX_PROTOCOL_VERSION)
        r->version = BRENX_PROTOCOL_VERSION;
    else if (version == BRENX_PROTOCOL_VERSION_V70)
        r->version = BRENX_PROTOCOL_VERSION_V70;
    else
        return TBS_ST_INCOMPATIBLE;
    r->last_contact = now();
    return TBS_STATUS_OK;
}

// Steps 3 to 7 for the handle's record.
tbs_status_t attempt(brenx_handle* h, const char* host, int quiet, attempt_result* res) {
    brenx_shared_handle* r = h->shared;
    res->retryable = false;
    res->client_only = false;
    // Each step is skipped when its result is already there. A parked record whose client was
    // closed keeps its host and addresses, so just the client and the contact call are redone.
    if (r->host == nullptr) {
        const tbs_status_t st = resolve(r, host, quiet, res);
        if (st != TBS_STATUS_OK) return st;
    }
    if (r->clnt == nullptr) {
        const tbs_status_t st = make_client(r, h->timeout, quiet, res);
        if (st != TBS_STATUS_OK) return st;
    }
    return contact(h, quiet, res);
}

}  // namespace

// Rotates the sum left by 5 and adds each byte, starting from the protocol. Protocol 0 and "ab"
// give 97, then 97 * 32 + 98 = 3202, taken modulo the number of buckets. The host must not be
// null.
int brenx_hash_name_and_proto(const char* host, int protocol) {
    std::uint32_t h = static_cast<std::uint32_t>(protocol);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(host); *p != '\0'; ++p)
        h = ((h << 5) | (h >> 27)) + *p;
    return static_cast<int>(h % BRENX_HANDLE_BUCKETS);
}

int brenx_utl_is_generic_service_prog(std::uint32_t prog) {
    for (std::uint32_t p : generic_server_prog_numbers)
        if (p == prog) return 1;
    return 0;
}

// Finds or makes a record, checks that the broker answers, and gives a new handle holding one
// reference to the record. A handle obtained here must go back through brenx_free_handle; on
// failure *out is null.
tbs_status_t brenx_get_handle_prim_timeout_proto(const char* host, int protocol, int auth,
                                                 brenx_handle** out, int timeout, int quiet,
                                                 int generic, std::uint32_t prog) {
    (void)prog;
    *out = nullptr;
    brenx_lock_guard lock;
    brenx_handle* h = nullptr;
    tbs_status_t status = TBS_STATUS_OK;
    PFM_TRY {
        // 1. The host.
        if (host == nullptr || *host == '\0' ||
            (brenx_wk_localhost != nullptr && std::strcmp(host, brenx_wk_localhost) == 0)) {
            if (brenx_wk_localhost == nullptr) {
                // One byte is held back from gethostname, which may leave a name it cuts short
                // without a terminator.
                char name[64] = {};
                if (::gethostname(name, sizeof name - 1) != 0) {
                    if (!quiet)
                        imsg_print_shared(IMSG_ERROR, BRENX_SUBSYS, &_tbs_cmsg_tbs_msg_table,
                                          TBS_MSG_OPERATION_FAILED, "gethostname",
                                          imsg_strerror(errno));
                    status = TBS_ST_NOT_FOUND;
                }
                if (status == TBS_STATUS_OK) brenx_wk_localhost = stg_strdup(name);
            }
            host = brenx_wk_localhost;
        }
        if (status == TBS_STATUS_OK) {
            // 2. A handle on a cached or a new record.
            const int bucket = brenx_hash_name_and_proto(host, protocol);
            {
                // A raise between taking the reference and storing the handle would leave the
                // count too high, with no handle to lower it.
                inhibit in;
                h = static_cast<brenx_handle*>(stg_malloc(sizeof(brenx_handle)));
                if (h != nullptr) {
                    h->timeout = {timeout, 0};
                    h->shared =
                        brenx_get_shared_handle_from_cache(bucket, host, protocol, auth, generic);
                    if (h->shared != nullptr) {
                        // A count of 0 means the record was parked, so it leaves the list as it
                        // goes to 1. Going from 1 to 2 it was in use and on no list.
                        if (h->shared->refcount++ == 0) brenx_rm_lru_cached_handle(h->shared);
                    } else {
                        h->shared = new_record(protocol, auth, generic);
                    }
                    if (h->shared == nullptr) {
                        stg_free(h);
                        h = nullptr;
                    }
                }
            }
            if (h == nullptr) status = TBS_ST_ENOMEM;
            attempt_result res;
            if (status == TBS_STATUS_OK) status = attempt(h, host, quiet, &res);
            // A bucket of 0 or more tells that the record came from the cache, where its
            // connection may have died since. A new record still has -1, so its failure is final.
            if (status != TBS_STATUS_OK && h != nullptr && res.retryable &&
                h->shared->bucket >= 0) {
                // 8. A cached record failed: drop it and try once with a fresh one.
                {
                    inhibit in;
                    drop_failed_reference(h->shared);
                    h->shared = new_record(protocol, auth, generic);
                }
                status = h->shared == nullptr ? TBS_ST_ENOMEM : attempt(h, host, quiet, &res);
            }
            if (status != TBS_STATUS_OK && h != nullptr) {
                if (res.retryable && !quiet)
                    imsg_print(IMSG_ERROR, &_brenx_brenx_msg_table,
                               res.client_only ? BRENX_MSG_CLIENT_ONLY : BRENX_MSG_CANNOT_CONTACT,
                               h->shared != nullptr && h->shared->host != nullptr ? h->shared->host
                                                                                  : host);
                // 9. Failure.
                if (h->shared != nullptr) drop_failed_reference(h->shared);
                stg_free(h);
                h = nullptr;
            } else if (h != nullptr && h->shared->bucket < 0) {
                // 10. Success: a new record goes to the front of its bucket.
                inhibit in;
                // Hashed after the broker has answered, so that other callers do not find a record
                // that was never contacted.
                h->shared->bucket = bucket;
                h->shared->next = brenx_handle_hash_tb[bucket];
                brenx_handle_hash_tb[bucket] = h->shared;
            }
        }
    }
    // A raise from the steps above gives back the reference and the handle before it goes on to
    // the caller.
    PFM_CATCH(st) {
        if (h != nullptr) {
            if (h->shared != nullptr) drop_failed_reference(h->shared);
            stg_free(h);
        }
        pfm_raise(st);
    }
    PFM_END;
    *out = h;
    return status;
}

tbs_status_t brenx_get_handle(const char* host, brenx_handle** out) {
    return brenx_get_handle_prim_timeout_proto(host, brenx_current_protocol(), 0, out,
                                               BRENX_DEFAULT_TIMEOUT, 0, 0, 0);
}

tbs_status_t brenx_get_handle_proto(const char* host, int protocol, brenx_handle** out) {
    return brenx_get_handle_prim_timeout_proto(host, protocol, 0, out, BRENX_DEFAULT_TIMEOUT, 0, 0,
                                               0);
}

tbs_status_t brenx_get_handle_prim(const char* host, int auth, brenx_handle** out) {
    return brenx_get_handle_prim_timeout_proto(host, brenx_current_protocol(), auth, out,
                                               BRENX_DEFAULT_TIMEOUT, 0, 0, 0);
}

tbs_status_t brenx_get_handle_prim_proto(const char* host, int protocol, int auth, int quiet,
                                         brenx_handle** out) {
    return brenx_get_handle_prim_timeout_proto(host, protocol, auth, out, BRENX_DEFAULT_TIMEOUT,
                                               quiet, 0, 0);
}

tbs_status_t brenx_get_handle_prim_timeout(const char* host, int auth, brenx_handle** out,
                                           int timeout, int quiet) {
    return brenx_get_handle_prim_timeout_proto(host, brenx_current_protocol(), auth, out, timeout,
                                               quiet, 0, 0);
}

// The 1 before prog marks the record as generic, which keeps it apart from plain records in the
// cache.
tbs_status_t brenx_get_generic_service_handle(const char* host, int protocol, std::uint32_t prog,
                                              brenx_handle** out) {
    return brenx_get_handle_prim_timeout_proto(host, protocol, 0, out, BRENX_DEFAULT_TIMEOUT, 0, 1,
                                               prog);
}

void brenx_free_handle(brenx_handle* handle) {
    if (handle == nullptr) return;
    brenx_lock_guard lock;
    inhibit in;
    brenx_shared_handle* r = handle->shared;
    r->refcount -= 1;
    if (r->refcount < 0) PFM_PANIC();
    if (r->refcount == 0) {
        // A later get could not find an unhashed record, so parking it would be of no use.
        if (r->bucket < 0) {
            destroy_record(r);
        } else {
            r->parked = now();
            ++brenx_num_cached_handles;
            if (r->clnt != nullptr) ++brenx_num_cached_sockets;
            lru_append(r);
            while (brenx_num_cached_handles > BRENX_MAX_CACHED_HANDLES) {
                brenx_shared_handle* old = lru_head;
                take_off_lru(old);
                unhash(old);
                destroy_record(old);
            }
            // Over the socket limit, clients are closed from the head on, but the records stay, so
            // a later get saves the name lookup. When one over the limit, the walk ends after
            // closing a single client.
            for (brenx_shared_handle* p = lru_head;
                 p != nullptr && brenx_num_cached_sockets > BRENX_MAX_CACHED_SOCKETS;
                 p = p->lru_next) {
                if (p->clnt != nullptr) {
                    close_client(p);
                    --brenx_num_cached_sockets;
                }
                drop_hostinfo(p);
            }
            // One timer serves the whole list. The extra second is there because close_idle takes
            // records parked more than, not exactly, BRENX_IDLE_SECONDS ago.
            if (brenx_handle_cache_close_h == nullptr) arm_timer(BRENX_IDLE_SECONDS + 1);
        }
    }
    stg_free(handle);
}

void brenx_cached_handle_close_check(void*) {
    brenx_lock_guard lock;
    inhibit in;
    PFM_ASSERT(brenx_handle_cache_close_h != nullptr);
    // This event has fired. Left set, the pointer would make brenx_free_handle believe a timer is
    // pending and arm none.
    brenx_handle_cache_close_h = nullptr;
    close_idle();
    if (lru_head != nullptr) {
        // The time until the head passes the limit. Parked at 100 and now 130, it is -30 + 60 + 1
        // = 31, so the check runs at 161, when the record may go.
        long secs = static_cast<long>(lru_head->parked - now()) + BRENX_IDLE_SECONDS + 1;
        if (secs < 1) secs = 1;
        arm_timer(static_cast<int>(secs));
    }
}

// Removes the records past the idle limit; younger parked ones stay, and so does a pending timer.
void brenx_free_cached_handles() {
    brenx_lock_guard lock;
    inhibit in;
    close_idle();
}

// The client still belongs to the record: the caller must not destroy it, nor use it after giving
// the handle back.
CLIENT* brenx_get_rpc_clnt(brenx_handle* handle) {
    brenx_lock_guard lock;
    return handle->shared->clnt;
}

void brenx_get_addr(brenx_handle* handle, brenx_addr_block_t* addrs) {
    brenx_lock_guard lock;
    *addrs = handle->shared->addrs;
}

int brenx_get_server_protocol_version(brenx_handle* handle) {
    brenx_lock_guard lock;
    return handle->shared->version;
}

int brenx_handle_is_generic(brenx_handle* handle) {
    brenx_lock_guard lock;
    return handle->shared->generic;
}

const char* brenx_handle_host(brenx_handle* handle) {
    brenx_lock_guard lock;
    return handle->shared->host;
}

clnt_hostinfo_t* brenx_handle_hostinfo(brenx_handle* handle) {
    brenx_lock_guard lock;
    return handle->shared->hostinfo;
}

// The record takes over info, and the handles that share the record all see it. Setting the same
// pointer again must not free it, hence the comparison.
void brenx_handle_set_hostinfo(brenx_handle* handle, clnt_hostinfo_t* info) {
    brenx_lock_guard lock;
    inhibit in;
    if (handle->shared->hostinfo != info) drop_hostinfo(handle->shared);
    handle->shared->hostinfo = info;
}

void brenx_hostinfo_strings_free(clnt_hostinfo_t* info) {
    // Treats the CLNT_HOSTINFO_STRINGS string members from host on as one array, so they must stay
    // adjacent and match that number.
    char** s = &info->host;
    for (int i = 0; i < CLNT_HOSTINFO_STRINGS; ++i) {
        stg_free(s[i]);
        s[i] = nullptr;
    }
}

// hdr must lie inside req: the stamp and call number are written through hdr, but req is what gets
// encoded. The lock is held until the call returns, so calls through handles run one at a time.
enum clnt_stat brenx_call(brenx_handle* handle, rpcproc_t proc, brenx_hdr_req_t* hdr,
                          xdrproc_t xreq, void* req, xdrproc_t xreply, void* reply,
                          const struct timeval* timeout) {
    brenx_lock_guard lock;
    brenx_shared_handle* r = handle->shared;
    if (r->clnt == nullptr) return RPC_FAILED;
    hdr->stamp = r->stamp;
    hdr->call_num = r->call_num++;
    // The default comes from the handle, not the record, so two handles on one connection can wait
    // for different times.
    const struct timeval t = timeout != nullptr ? *timeout : handle->timeout;
    return clnt_call(r->clnt, proc, xreq, static_cast<char*>(req), xreply,
                     static_cast<char*>(reply), t);
}

void brenx_call_free(brenx_handle* handle, xdrproc_t xreply, void* reply) {
    brenx_lock_guard lock;
    if (handle->shared->clnt != nullptr)
        clnt_freeres(handle->shared->clnt, xreply, static_cast<char*>(reply));
}

// ---- Per-thread block -------------------------------------------------------------

namespace {
pthread_once_t tls_once = PTHREAD_ONCE_INIT;
pthread_key_t tls_key;
int tls_made = 0;
void (*const brenx_tls_dtors[])(void*) = {nullptr};
// Has to hold the largest user of the block: rgy_tls takes 64 + 33 = 97 bytes, and a static_assert
// beside it checks that against 104.
constexpr std::size_t BRENX_TLS_SIZE = 104;

void brenx_tls_thread_destructor(void* block) {
    for (int i = 0; brenx_tls_dtors[i] != nullptr; ++i) brenx_tls_dtors[i](block);
    zephthread_free_tls(block);
}
void brenx_tls_init_tls_key() {
    if (zephthread_key_create(&tls_key, brenx_tls_thread_destructor) != 0) PFM_PANIC();
}
}  // namespace

// Gives the calling thread's block, made at its first call. A failure panics, so callers do not
// test for null.
void* brenx_tls_get() {
    zephthread_once(&tls_once, brenx_tls_init_tls_key);
    void* block = zephthread_get_tls(tls_key);
    if (block != nullptr) return block;
    block = zephthread_alloc_tls(BRENX_TLS_SIZE);
    if (block == nullptr || zephthread_set_tls(tls_key, block) != 0) PFM_PANIC();
    // One flag for the whole process. The release pairs with the acquire in brenx_initialized, so
    // a thread that reads 1 also sees the key created.
    __atomic_store_n(&tls_made, 1, __ATOMIC_RELEASE);
    return block;
}

int brenx_initialized() {
    return __atomic_load_n(&tls_made, __ATOMIC_ACQUIRE);
}

// ---- Test support -------------------------------------------------------------------

void brenx_set_clock_for_test(brenx_clock_fn fn) {
    brenx_lock_guard lock;
    test_clock = fn;
}

brenx_cache_stats brenx_cache_stats_for_test() {
    brenx_lock_guard lock;
    brenx_cache_stats s{brenx_num_cached_handles, brenx_num_cached_sockets, 0,
                        brenx_handle_cache_close_h != nullptr ? 1 : 0};
    for (brenx_shared_handle* b : brenx_handle_hash_tb)
        for (brenx_shared_handle* r = b; r != nullptr; r = r->next) ++s.hashed;
    return s;
}

int brenx_handle_refcount_for_test(brenx_handle* handle) {
    brenx_lock_guard lock;
    return handle->shared->refcount;
}

int brenx_handle_bucket_for_test(brenx_handle* handle) {
    brenx_lock_guard lock;
    return handle->shared->bucket;
}

int brenx_handle_has_client_for_test(brenx_handle* handle) {
    brenx_lock_guard lock;
    return handle->shared->clnt != nullptr ? 1 : 0;
}

void brenx_reset_handles_for_test() {
    brenx_lock_guard lock;
    inhibit in;
    // Parked records go first, through the list and its counters; a record still hashed after this
    // loop has a holder.
    while (lru_head != nullptr) {
        brenx_shared_handle* r = lru_head;
        take_off_lru(r);
        unhash(r);
        destroy_record(r);
    }
    // Records still held (a caller that has not freed its handle yet) leave
    // the hash table too, so that no later get shares them, and are
    // destroyed when their last handle is freed.  Their name must outlive
    // the local host's, freed below: left pointing at it, the next lookup in
    // their bucket would read freed memory, and their destruction would
    // free the name again once the local host has another.
    for (brenx_shared_handle*& head : brenx_handle_hash_tb) {
        // head is a reference to the bucket's slot, which unhash rewrites, so the loop moves on
        // and ends when the slot is null.
        while (head != nullptr) {
            brenx_shared_handle* r = head;
            unhash(r);
            if (r->host != nullptr && r->host == brenx_wk_localhost)
                r->host = stg_strdup(brenx_wk_localhost);
        }
    }
    // A pending event would otherwise fire with the pointer null and trip the assertion in
    // brenx_cached_handle_close_check.
    if (brenx_handle_cache_close_h != nullptr) rt_unsched(brenx_handle_cache_close_h);
    brenx_handle_cache_close_h = nullptr;
    stg_free(brenx_wk_localhost);
    brenx_wk_localhost = nullptr;
    // Goes together with the name: a count of 0 makes the next get for the local host resolve
    // again.
    brenx_wk_localaddr = brenx_addr_block_t{};
}
