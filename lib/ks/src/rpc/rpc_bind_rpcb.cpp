// Clients of rpcbind and the port mapper, with the rpcbind address cache.
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ks/rpc_bind.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/sysutl_user.h"
#include "ks/wildcard.h"
#include "rpc/rpc_internal.h"

namespace {
// Strings of rpcbind messages (network identifiers, universal addresses,
// owners) are short; a longer one from the wire is refused.
constexpr u_int rpcb_maxstr = 1024;
}  // namespace

// ---- XDR of the messages ----------------------------------------------------

bool_t xdr_ks_rpcb(XDR* xdrs, rpcb* objp) {
    // Encoding needs a non-null pointer for each string, so senders use an empty array where they
    // have no value. Decoding into a null pointer allocates the string, which an XDR_FREE pass
    // later releases.
    return xdr_u_int32_t(xdrs, &objp->r_prog) && xdr_u_int32_t(xdrs, &objp->r_vers) &&
           xdr_string(xdrs, &objp->r_netid, rpcb_maxstr) &&
           xdr_string(xdrs, &objp->r_addr, rpcb_maxstr) &&
           xdr_string(xdrs, &objp->r_owner, rpcb_maxstr);
}

// Codes a linked list as a flag before each element and a false flag at the end. It loops instead
// of recursing, so a long list does not grow the stack. For decoding, *rp must start as null so
// that elements are allocated.
bool_t xdr_ks_rpcblist_ptr(XDR* xdrs, rpcblist_ptr* rp) {
    const bool freeing = xdrs->x_op == XDR_FREE;
    for (;;) {
        // When encoding or freeing, the list itself tells whether an element follows; when
        // decoding, xdr_bool overwrites the value with the peer's flag.
        bool_t more_elements = *rp != nullptr;
        if (!xdr_bool(xdrs, &more_elements)) return FALSE;
        if (!more_elements) return TRUE;
        // Take the next pointer before the element is freed.
        rpcblist* keep = freeing ? (*rp)->rpcb_next : nullptr;
        // Allocates or frees a whole rpcblist but codes it with the routine for rpcb, which works
        // because the rpcb is the first member. The link is not sent.
        if (!xdr_reference(xdrs, reinterpret_cast<caddr_t*>(rp), sizeof(rpcblist),
                           ks_xdrproc(xdr_ks_rpcb)))
            return FALSE;
        // Freeing clears *rp, so the saved link goes into the same cell. For A then B, the head
        // becomes B and then null, which ends the loop. In the other modes rp moves on to the new
        // element's link.
        if (freeing)
            *rp = keep;
        else
            rp = &(*rp)->rpcb_next;
    }
}

bool_t xdr_ks_rpcblist(XDR* xdrs, rpcblist** rp) {
    return xdr_ks_rpcblist_ptr(xdrs, rp);
}

bool_t xdr_ks_rpcb_entry(XDR* xdrs, rpcb_entry* objp) {
    return xdr_string(xdrs, &objp->r_maddr, rpcb_maxstr) &&
           xdr_string(xdrs, &objp->r_nc_netid, rpcb_maxstr) &&
           xdr_u_int32_t(xdrs, &objp->r_nc_semantics) &&
           xdr_string(xdrs, &objp->r_nc_protofmly, rpcb_maxstr) &&
           xdr_string(xdrs, &objp->r_nc_proto, rpcb_maxstr);
}

// Same scheme as xdr_ks_rpcblist_ptr, for the address list of rpcbind version 4; rpcb_entry must
// likewise be the first member of its list element.
bool_t xdr_ks_rpcb_entry_list_ptr(XDR* xdrs, rpcb_entry_list_ptr* rp) {
    const bool freeing = xdrs->x_op == XDR_FREE;
    for (;;) {
        bool_t more_elements = *rp != nullptr;
        if (!xdr_bool(xdrs, &more_elements)) return FALSE;
        if (!more_elements) return TRUE;
        // The link has to be read now, because the element is gone once xdr_reference has freed
        // it.
        rpcb_entry_list* keep = freeing ? (*rp)->rpcb_entry_next : nullptr;
        if (!xdr_reference(xdrs, reinterpret_cast<caddr_t*>(rp), sizeof(rpcb_entry_list),
                           ks_xdrproc(xdr_ks_rpcb_entry)))
            return FALSE;
        if (freeing) {
            *rp = keep;
        } else {
            rp = &(*rp)->rpcb_entry_next;
        }
    }
}

// Encodes a forwarded call whose argument length is not known until the arguments are written. It
// needs a stream that can report and set its position.
bool_t xdr_ks_rpcb_rmtcallargs(XDR* xdrs, ks_rpcb_rmtcallargs* p) {
    if (!xdr_u_int32_t(xdrs, &p->prog) || !xdr_u_int32_t(xdrs, &p->vers) ||
        !xdr_u_int32_t(xdrs, &p->proc))
        return FALSE;
    const u_int lenpos = XDR_GETPOS(xdrs);
    // A zero holds the place of the length for now. If the length is at position 36 and the
    // arguments run from 40 to 52, argslen becomes 12 and is written back at 36.
    u_int argslen = 0;
    if (!xdr_u_int(xdrs, &argslen)) return FALSE;
    const u_int argpos = XDR_GETPOS(xdrs);
    if (!(*p->xdr_args)(xdrs, p->args_ptr)) return FALSE;
    const u_int end = XDR_GETPOS(xdrs);
    argslen = end - argpos;
    if (!XDR_SETPOS(xdrs, lenpos) || !xdr_u_int(xdrs, &argslen)) return FALSE;
    // Go back to the end of the arguments; otherwise whatever is encoded next would overwrite
    // them.
    return XDR_SETPOS(xdrs, end);
}

// The caller's own routine decodes the results straight into results_ptr. The address string is
// allocated while decoding and is freed by ks_rpcb_rmtcall.
bool_t xdr_ks_rpcb_rmtcallres(XDR* xdrs, ks_rpcb_rmtcallres* p) {
    return xdr_string(xdrs, &p->addr, rpcb_maxstr) && xdr_u_int(xdrs, &p->results_len) &&
           (*p->xdr_res)(xdrs, p->results_ptr);
}

// Sends maxlen and then the counted bytes; encoding fails when len is above maxlen. Decoding into
// a null buf allocates it, and the receiver must free it.
bool_t xdr_ks_netbuf(XDR* xdrs, struct netbuf* objp) {
    if (!xdr_u_int32_t(xdrs, &objp->maxlen)) return FALSE;
    // The bound of a decoded address comes from the peer itself: no address
    // of any transport needs more than this, so a larger claim costs nothing.
    u_int bound = objp->maxlen;
    if (xdrs->x_op == XDR_DECODE && bound > KS_NETBUF_MAX_DECODE) bound = KS_NETBUF_MAX_DECODE;
    return xdr_bytes(xdrs, reinterpret_cast<char**>(&objp->buf), &objp->len, bound);
}

bool_t xdr_ks_pmap(XDR* xdrs, struct pmap* objp) {
    return xdr_u_long(xdrs, &objp->pm_prog) && xdr_u_long(xdrs, &objp->pm_vers) &&
           xdr_u_long(xdrs, &objp->pm_prot) && xdr_u_long(xdrs, &objp->pm_port);
}

// ---- The address cache and clients to rpcbind ------------------------------------

namespace {

// Total time allowed for a request to rpcbind or the port mapper here, except for forwarded calls,
// where the caller gives the limit.
constexpr struct timeval tottimeout = {60, 0};

// A remembered rpcbind address, looked up by host and netid. The entry owns its three strings and
// the netbuf; ac_uaddr may be null when the address had no universal form.
struct address_cache {
    char* ac_host;
    char* ac_netid;
    char* ac_uaddr;
    struct netbuf* ac_taddr;
    address_cache* ac_next;
};

// Guards front, cachesize and the contents of the entries. Lookups take it for reading, changes
// for writing.
zephthread_rwlock ks_rpcbaddr_cache_lock = {PTHREAD_RWLOCK_INITIALIZER, ZEPHTHREAD_RWLOCK_NORAISE,
                                            0};
// Newest entry first, so the last one is the first to be dropped.
address_cache* front = nullptr;
// Equals the length of the list; add_cache relies on that to decide when to drop an entry.
int cachesize = 0;

// Guards the one-time choice of the local transport, that is loopnconf and hostname_local
// together.
zephthread_mutex ks_loopnconf_lock = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;
struct netconfig* loopnconf = nullptr;
// Points to a string literal, so it is not freed.
const char* hostname_local = nullptr;

// Also takes an entry that was only partly filled, since both free and ks_netbuf_free accept null.
// The entry must already be off the list.
void free_entry(address_cache* ad) {
    std::free(ad->ac_host);
    std::free(ad->ac_netid);
    std::free(ad->ac_uaddr);
    ks_netbuf_free(ad->ac_taddr);
    std::free(ad);
}

// A deep copy for ks_netbuf_free. Its maxlen is the used length, not the capacity of the source.
struct netbuf* copy_netbuf(const struct netbuf* nb) {
    auto* out = static_cast<struct netbuf*>(std::calloc(1, sizeof(struct netbuf)));
    if (out == nullptr) return nullptr;
    out->buf = std::malloc(nb->len);
    if (out->buf == nullptr) {
        std::free(out);
        return nullptr;
    }
    std::memcpy(out->buf, nb->buf, nb->len);
    out->len = out->maxlen = nb->len;
    return out;
}

// Caller holds the lock.
address_cache* check_cache(const char* host, const char* netid) {
    // New entries go to the front, so if two threads missed at once and both added the same key,
    // the newer one is found. The pointer is valid only while the lock is held.
    for (address_cache* cptr = front; cptr != nullptr; cptr = cptr->ac_next)
        if (std::strcmp(cptr->ac_host, host) == 0 && std::strcmp(cptr->ac_netid, netid) == 0)
            return cptr;
    return nullptr;
}

// Removes the first entry with this address; the caller holds the lock for writing. It compares
// address bytes and not entry pointers, because the entry may have been dropped by another thread
// before the write lock was gained.
void delete_cache(const struct netbuf* addr) {
    address_cache* prev = nullptr;
    for (address_cache* cptr = front; cptr != nullptr; prev = cptr, cptr = cptr->ac_next) {
        if (cptr->ac_taddr->len == addr->len &&
            std::memcmp(cptr->ac_taddr->buf, addr->buf, addr->len) == 0) {
            if (prev == nullptr)
                front = cptr->ac_next;
            else
                prev->ac_next = cptr->ac_next;
            free_entry(cptr);
            cachesize--;
            // Leave at once: cptr has been freed, and the loop's step would read it.
            return;
        }
    }
}

// Copies its arguments into a new entry, so the caller keeps its own. If memory runs out it gives
// up silently, as the cache only saves a later lookup.
void add_cache(const char* host, const char* netid, const struct netbuf* taddr, const char* uaddr) {
    auto* ad = static_cast<address_cache*>(std::calloc(1, sizeof(address_cache)));
    if (ad == nullptr) return;
    ad->ac_host = strdup(host);
    ad->ac_netid = strdup(netid);
    ad->ac_uaddr = uaddr != nullptr ? strdup(uaddr) : nullptr;
    ad->ac_taddr = copy_netbuf(taddr);
    // A missing uaddr is allowed, but a failed copy of one that was given counts as an error.
    if (ad->ac_host == nullptr || ad->ac_netid == nullptr || ad->ac_taddr == nullptr ||
        (uaddr != nullptr && ad->ac_uaddr == nullptr)) {
        free_entry(ad);
        return;
    }
    // The allocations are done before this point to keep the exclusive lock short.
    zephthread_rwlock_wrlock(&ks_rpcbaddr_cache_lock);
    if (cachesize < KS_RPCB_CACHE_SIZE) {
        ad->ac_next = front;
        front = ad;
        cachesize++;
    } else {
        // Drop the oldest (the last) entry.
        address_cache* cptr = front;
        address_cache* prev = nullptr;
        // Needs a non-empty list, which a full cache with a limit above zero guarantees. One entry
        // leaves and one enters, so cachesize stays the same.
        while (cptr->ac_next != nullptr) {
            prev = cptr;
            cptr = cptr->ac_next;
        }
        if (prev != nullptr)
            prev->ac_next = nullptr;
        else
            front = nullptr;
        free_entry(cptr);
        ad->ac_next = front;
        front = ad;
    }
    zephthread_rwlock_unlock(&ks_rpcbaddr_cache_lock);
}

// Makes a client to the rpcbind of host over nconf, first from the cache and then by resolving the
// name. The caller destroys the client. If targaddr is given, it gets a malloc'd universal address
// that the caller frees, and this may be null even on success.
CLIENT* getclnthandle(const char* host, const struct netconfig* nconf, char** targaddr) {
    if (targaddr != nullptr) *targaddr = nullptr;
    zephthread_rwlock_rdlock(&ks_rpcbaddr_cache_lock);
    address_cache* ad = check_cache(host, nconf->nc_netid);
    if (ad != nullptr) {
        // Copies the structure but not the bytes: buf still points into the cache entry. The read
        // lock must therefore be held until the client has been created.
        struct netbuf addr = *ad->ac_taddr;
        CLIENT* client = ks_clnt_tli_create(-1, nconf, &addr, KS_RPCBPROG, KS_RPCBVERS4, 0, 0);
        if (client != nullptr) {
            if (targaddr != nullptr && ad->ac_uaddr != nullptr) *targaddr = strdup(ad->ac_uaddr);
            zephthread_rwlock_unlock(&ks_rpcbaddr_cache_lock);
            return client;
        }
        // The cached address no longer yields a client. Removing it needs the write lock, and a
        // read lock cannot be upgraded, so keep a copy of the address across the gap between the
        // two locks.
        struct netbuf* copy = copy_netbuf(ad->ac_taddr);
        zephthread_rwlock_unlock(&ks_rpcbaddr_cache_lock);
        if (copy != nullptr) {
            zephthread_rwlock_wrlock(&ks_rpcbaddr_cache_lock);
            delete_cache(copy);
            zephthread_rwlock_unlock(&ks_rpcbaddr_cache_lock);
            ks_netbuf_free(copy);
        }
    } else {
        zephthread_rwlock_unlock(&ks_rpcbaddr_cache_lock);
    }
    // Reached on a cache miss or after a stale entry was removed. The entry's family, type and
    // protocol limit the resolver to addresses that this transport can use.
    ks_sockinfo si;
    if (!__ks_rpc_nconf2sockinfo(nconf, &si)) {
        ks_rpc_set_createerr(RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    struct addrinfo hints {};
    hints.ai_family = si.si_af;
    hints.ai_socktype = si.si_socktype;
    hints.ai_protocol = si.si_proto;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host, "sunrpc", &hints, &res) != 0) {
        // A host without a services entry for the port mapper still has 111.
        if (getaddrinfo(host, "111", &hints, &res) != 0) {
            ks_rpc_set_createerr(RPC_UNKNOWNHOST, 0);
            return nullptr;
        }
    }
    CLIENT* client = nullptr;
    // Try the host's addresses in the resolver's order; the first that gives a client is cached
    // and used. If none does, client stays null.
    for (struct addrinfo* tres = res; tres != nullptr; tres = tres->ai_next) {
        struct netbuf taddr;
        taddr.buf = tres->ai_addr;
        taddr.len = taddr.maxlen = static_cast<unsigned>(tres->ai_addrlen);
        client = ks_clnt_tli_create(-1, nconf, &taddr, KS_RPCBPROG, KS_RPCBVERS4, 0, 0);
        if (client != nullptr) {
            char* ua = ks_taddr2uaddr(nconf, &taddr);
            // The cache makes its own copies, so ua can be passed to the caller or freed right
            // after.
            add_cache(host, nconf->nc_netid, &taddr, ua);
            if (targaddr != nullptr)
                *targaddr = ua;
            else
                std::free(ua);
            break;
        }
    }
    // Only now, because taddr borrowed its buffer from this list.
    freeaddrinfo(res);
    return client;
}

// Makes a client to this machine's rpcbind. The first successful call chooses a loopback
// transport, and later calls reuse the choice.
CLIENT* local_ks_rpcb() {
    zephthread_mutex_lock(&ks_loopnconf_lock);
    if (loopnconf == nullptr) {
        void* nc_handle = setnetconfig();
        if (nc_handle == nullptr) {
            ks_warnx("rpc: failed to open /etc/netconfig");
            ks_rpc_set_createerr(RPC_UNKNOWNPROTO, 0);
            zephthread_mutex_unlock(&ks_loopnconf_lock);
            return nullptr;
        }
        struct netconfig* tmpnconf = nullptr;
        // There is no break, so the last usable entry wins: with "tcp" followed by "tcp6" and both
        // working, the IPv6 loopback is taken.
        while (struct netconfig* nconf = getnetconfig(nc_handle)) {
            if ((std::strcmp(nconf->nc_protofmly, NC_INET6) == 0 ||
                 std::strcmp(nconf->nc_protofmly, NC_INET) == 0) &&
                (nconf->nc_semantics == NC_TPI_COTS || nconf->nc_semantics == NC_TPI_COTS_ORD)) {
                // Opening a socket shows whether the system supports this family at all; the
                // descriptor itself is not needed.
                const int fd = __ks_rpc_nconf2fd(nconf);
                if (fd < 0) continue;
                close(fd);
                tmpnconf = nconf;
                hostname_local =
                    std::strcmp(nconf->nc_protofmly, NC_INET) == 0 ? "127.0.0.1" : "::1";
            }
        }
        if (tmpnconf == nullptr) {
            endnetconfig(nc_handle);
            ks_rpc_set_createerr(RPC_UNKNOWNPROTO, 0);
            zephthread_mutex_unlock(&ks_loopnconf_lock);
            return nullptr;
        }
        // tmpnconf belongs to the walk and ends with it, so get an independent entry by netid
        // before endnetconfig.
        loopnconf = getnetconfigent(tmpnconf->nc_netid);
        endnetconfig(nc_handle);
        if (loopnconf == nullptr) {
            ks_rpc_set_createerr(RPC_UNKNOWNPROTO, 0);
            zephthread_mutex_unlock(&ks_loopnconf_lock);
            return nullptr;
        }
    }
    // loopnconf is not changed again once set, so both values can be read below without the lock.
    zephthread_mutex_unlock(&ks_loopnconf_lock);
    return getclnthandle(hostname_local, loopnconf, nullptr);
}

// Clients from getclnthandle start at version 4; this moves one to another version without a new
// connection. The value goes into a 32-bit local first because the control call receives a pointer
// to it.
void set_vers(CLIENT* cl, rpcvers_t v) {
    auto vers = static_cast<std::uint32_t>(v);
    (void)CLNT_CONTROL(cl, KS_CLSET_VERS, &vers);
}

// Sends a registration or its removal to the local rpcbind and returns its yes or no. FALSE can
// mean a failed call, with the creation error set, or a plain refusal, where this function sets no
// error.
bool_t rpcb_set_or_unset(rpcproc_t proc, rpcprog_t program, rpcvers_t version,
                         const struct netconfig* nconf, const char* uaddr) {
    CLIENT* client = local_ks_rpcb();
    if (client == nullptr) return FALSE;
    // The strings in parms are borrowed from the caller and from a local array, so parms must not
    // be given to xdr_free.
    rpcb parms;
    char empty[1] = "";
    parms.r_prog = static_cast<std::uint32_t>(program);
    parms.r_vers = static_cast<std::uint32_t>(version);
    parms.r_netid = nconf != nullptr ? nconf->nc_netid : empty;
    parms.r_addr = const_cast<char*>(uaddr != nullptr ? uaddr : empty);
    const char* owner = sysutl_myloginname();
    parms.r_owner = const_cast<char*>(owner != nullptr ? owner : empty);
    bool_t rslt = FALSE;
    const enum clnt_stat st = clnt_call(client, proc, ks_xdrproc(xdr_ks_rpcb), &parms,
                                        ks_xdrproc(xdr_bool), &rslt, tottimeout);
    if (st != RPC_SUCCESS) {
        struct rpc_createerr* ce = ks_rpc_get_createerr();
        ce->cf_stat = RPC_PMAPFAILURE;
        // The error detail is read out of the client, so this must come before CLNT_DESTROY.
        clnt_geterr(client, &ce->cf_error);
        rslt = FALSE;
    }
    CLNT_DESTROY(client);
    return rslt;
}

// Records a failed rpcbind call in the creation error, with the detail taken from the client,
// which must still be alive.
void set_rpcb_failure(CLIENT* client, enum clnt_stat) {
    struct rpc_createerr* ce = ks_rpc_get_createerr();
    ce->cf_stat = RPC_PMAPFAILURE;
    clnt_geterr(client, &ce->cf_error);
}

}  // namespace

// Empties the cache under the write lock. The count is reset in the same locked section, so that
// no other thread sees it disagree with the list.
void ks_rpcb_cache_clear() {
    zephthread_rwlock_wrlock(&ks_rpcbaddr_cache_lock);
    while (front != nullptr) {
        // Save the link before free_entry releases the element that holds it.
        address_cache* next = front->ac_next;
        free_entry(front);
        front = next;
    }
    cachesize = 0;
    zephthread_rwlock_unlock(&ks_rpcbaddr_cache_lock);
}

// Lets other code prime the cache. A call without host, netid or address is ignored, while uaddr
// may be null.
void ks_rpcb_cache_add(const char* host, const char* netid, const struct netbuf* taddr,
                       const char* uaddr) {
    if (host == nullptr || netid == nullptr || taddr == nullptr) return;
    add_cache(host, netid, taddr, uaddr);
}

// Registers an address for a program and version. Each argument error stores its own creation
// error: no entry, no address, or an address that cannot be translated.
bool_t ks_rpcb_set(rpcprog_t program, rpcvers_t version, const struct netconfig* nconf,
                   const struct netbuf* address) {
    if (nconf == nullptr) {
        ks_rpc_set_createerr(RPC_UNKNOWNPROTO, 0);
        return FALSE;
    }
    if (address == nullptr) {
        ks_rpc_set_createerr(RPC_UNKNOWNADDR, 0);
        return FALSE;
    }
    // Null here covers entries whose netid has no row in the conversion table as well as addresses
    // that are too short.
    char* uaddr = ks_taddr2uaddr(nconf, address);
    if (uaddr == nullptr) {
        ks_rpc_set_createerr(RPC_N2AXLATEFAILURE, 0);
        return FALSE;
    }
    const bool_t r = rpcb_set_or_unset(RPCBPROC_SET, program, version, nconf, uaddr);
    // Safe to release only after the call, since the request holds the pointer and not a copy.
    std::free(uaddr);
    return r;
}

// Removal needs no address and sends an empty one. A null nconf is allowed here, unlike in
// ks_rpcb_set, and sends an empty netid.
bool_t ks_rpcb_unset(rpcprog_t program, rpcvers_t version, const struct netconfig* nconf) {
    return rpcb_set_or_unset(RPCBPROC_UNSET, program, version, nconf, nullptr);
}

// Asks the port mapper at address for a program's port over UDP. The result is in host byte order;
// zero means failure, and the creation error tells an unregistered program from a failed call.
u_short ks_pmap_getport(struct sockaddr_in* address, u_long program, u_long version,
                        u_int protocol) {
    u_short port = 0;
    int sock = -1;
    // The caller's structure is borrowed to reach the port mapper. Its port is overwritten here
    // and left at zero on return, so a port stored there before is lost.
    address->sin_port = htons(KS_PMAPPORT);
    CLIENT* client =
        ks_clntudp_bufcreate(address, KS_RPCBPROG, KS_PMAPVERS, {5, 0}, &sock, 400, 400);
    if (client != nullptr) {
        struct pmap parms;
        parms.pm_prog = program;
        parms.pm_vers = version;
        parms.pm_prot = protocol;
        parms.pm_port = 0;
        if (clnt_call(client, PMAPPROC_GETPORT, ks_xdrproc(xdr_ks_pmap), &parms,
                      ks_xdrproc(xdr_u_short), &port, tottimeout) != RPC_SUCCESS) {
            set_rpcb_failure(client, RPC_PMAPFAILURE);
            port = 0;
        } else if (port == 0) {
            ks_rpc_set_createerr(RPC_PROGNOTREGISTERED, 0);
        }
        CLNT_DESTROY(client);
    }
    address->sin_port = 0;
    return port;
}

namespace {

// The address of the first list entry that serves nconf's transport, or null.
struct netbuf* got_entry(rpcb_entry_list_ptr relp, const struct netconfig* nconf) {
    for (; relp != nullptr; relp = relp->rpcb_entry_next) {
        const rpcb_entry& e = relp->rpcb_entry_map;
        // A decoded entry may lack strings, and strcmp cannot take null, so skip it before
        // comparing.
        if (e.r_nc_netid == nullptr || e.r_nc_protofmly == nullptr || e.r_maddr == nullptr)
            continue;
        // Netid, family and semantics must all agree and the address must not be empty. The first
        // such entry decides the result, even if its address then fails to translate and gives
        // null.
        if (std::strcmp(e.r_nc_netid, nconf->nc_netid) == 0 &&
            std::strcmp(e.r_nc_protofmly, nconf->nc_protofmly) == 0 &&
            e.r_nc_semantics == nconf->nc_semantics && e.r_maddr[0] != '\0')
            return ks_uaddr2taddr(nconf, e.r_maddr);
    }
    return nullptr;
}

// A client to the host's rpcbind over the first visible datagram entry of
// nconf's family, or null when there is none.
CLIENT* datagram_rpcb_client(const char* host, const struct netconfig* nconf, char** ua) {
    ks_handle* h = __ks_rpc_setconf("datagram_v");
    if (h == nullptr) return nullptr;
    struct netconfig* dg = nullptr;
    for (struct netconfig* nc = __ks_rpc_getconf(h); nc != nullptr; nc = __ks_rpc_getconf(h)) {
        if (std::strcmp(nc->nc_protofmly, nconf->nc_protofmly) == 0) {
            // nc ends with the walk below, so look the entry up again by its netid to own it.
            dg = getnetconfigent(nc->nc_netid);
            break;
        }
    }
    __ks_rpc_endconf(h);
    if (dg == nullptr) return nullptr;
    CLIENT* client = getclnthandle(host, dg, ua);
    freenetconfigent(dg);
    return client;
}

// Gives the found address the scope of the server that was asked. svc refers to the client's own
// buffer, so call this before the client is destroyed.
void fixup_from_client(struct netbuf* address, CLIENT* client) {
    struct netbuf svc;
    if (CLNT_CONTROL(client, KS_CLGET_SVC_ADDR, &svc)) __ks_rpc_fixup_addr(address, &svc);
}

bool is_connection(const struct netconfig* nconf) {
    return nconf->nc_semantics == NC_TPI_COTS || nconf->nc_semantics == NC_TPI_COTS_ORD;
}

// Outcome of one lookup step: an answer (address, or null with the status
// set), or go on to the next step.
enum class step { answered, next };

// The port mapper (version 2) of an IPv4 host, over UDP.  On statuses 9 and
// 8 the client stays in *client for the next steps.
step findaddr_pmap(rpcprog_t program, rpcvers_t version, const struct netconfig* nconf,
                   const char* host, CLIENT** client, char** ua, struct netbuf** address) {
    struct netconfig* udpnconf = nullptr;
    const struct netconfig* pnconf = nconf;
    // A TCP entry is asked about over UDP to save a connection, yet pm_prot still says TCP, so the
    // port returned is the TCP one.
    if (std::strcmp(nconf->nc_proto, NC_TCP) == 0) {
        udpnconf = getnetconfigent("udp");
        if (udpnconf == nullptr) {
            ks_rpc_set_createerr(RPC_UNKNOWNPROTO, 0);
            return step::answered;
        }
        pnconf = udpnconf;
    }
    *client = getclnthandle(host, pnconf, ua);
    if (udpnconf != nullptr) freenetconfigent(udpnconf);
    // getclnthandle has stored the reason, and later steps would need the same host, so the lookup
    // ends here with a null address.
    if (*client == nullptr) return step::answered;
    set_vers(*client, KS_PMAPVERS);
    struct pmap pmapparms;
    pmapparms.pm_prog = program;
    pmapparms.pm_vers = version;
    pmapparms.pm_prot = std::strcmp(nconf->nc_proto, NC_TCP) == 0 ? IPPROTO_TCP : IPPROTO_UDP;
    pmapparms.pm_port = 0;
    u_short port = 0;
    const enum clnt_stat st = clnt_call(*client, PMAPPROC_GETPORT, ks_xdrproc(xdr_ks_pmap),
                                        &pmapparms, ks_xdrproc(xdr_u_short), &port, tottimeout);
    // The server is there but does not speak this version or program. Keep the client open so that
    // findaddr_list can ask the same server with version 4.
    if (st == RPC_PROGVERSMISMATCH || st == RPC_PROGUNAVAIL) return step::next;
    if (st != RPC_SUCCESS) {
        // The client stays in *client after an error as well; __ks_rpcb_findaddr releases it.
        set_rpcb_failure(*client, st);
    } else if (port == 0) {
        ks_rpc_set_createerr(RPC_PROGNOTREGISTERED, 0);
    } else {
        struct netbuf remote;
        // The answer holds a port and no host, so take the server's own address and replace the
        // port. If rpcbind was reached on port 111 and the answer is 2049, the result is the same
        // host with 2049.
        if (CLNT_CONTROL(*client, KS_CLGET_SVC_ADDR, &remote)) {
            *address = copy_netbuf(&remote);
            if (*address != nullptr)
                static_cast<struct sockaddr_in*>((*address)->buf)->sin_port = htons(port);
        }
    }
    return step::answered;
}

// rpcbind version 4's address list, asked over a datagram transport for a
// connection entry (a datagram round trip is cheaper than a connection).
// Takes over *client (the port mapper's, if any); statuses 9 and 8 lower
// *start_vers to 3.
step findaddr_list(rpcb* parms, const struct netconfig* nconf, const char* host, CLIENT** client,
                   char** ua, rpcvers_t* start_vers, struct netbuf** address) {
    // Ownership moves to this function, which destroys the client on leaving. Clearing *client
    // stops the caller from using or freeing it again.
    CLIENT* lclient = *client;
    *client = nullptr;
    // Ask for a universal address only when *ua is still empty; writing over an earlier one would
    // lose its memory.
    if (lclient == nullptr)
        lclient = datagram_rpcb_client(host, nconf, *ua == nullptr ? ua : nullptr);
    // Without a datagram path nothing has failed yet: the next step can still ask over the
    // connection entry itself.
    if (lclient == nullptr) return step::next;
    set_vers(lclient, KS_RPCBVERS4);
    char empty[1] = "";
    parms->r_addr = *ua != nullptr ? *ua : empty;
    rpcb_entry_list_ptr relp = nullptr;
    const enum clnt_stat st =
        clnt_call(lclient, RPCBPROC_GETADDRLIST, ks_xdrproc(xdr_ks_rpcb), parms,
                  ks_xdrproc(xdr_ks_rpcb_entry_list_ptr), &relp, tottimeout);
    // Drops the borrowed pointer to *ua or to the local array, which ends with this function. The
    // caller sets r_addr again before the next request.
    parms->r_addr = nullptr;
    step out = step::next;
    if (st == RPC_SUCCESS) {
        *address = got_entry(relp, nconf);
        // A list without a matching entry is not a final answer, so out stays at next and the
        // get-address call is tried.
        if (*address != nullptr) {
            fixup_from_client(*address, lclient);
            out = step::answered;
        }
    } else if (st == RPC_PROGVERSMISMATCH || st == RPC_PROGUNAVAIL) {
        *start_vers = KS_RPCBVERS3;
    } else {
        set_rpcb_failure(lclient, st);
        out = step::answered;
    }
    // Releases the decoded list, also a partly decoded one after an error; an empty list is fine
    // too. got_entry has already built a separate address, so the result does not depend on it.
    xdr_free(ks_xdrproc(xdr_ks_rpcb_entry_list_ptr), reinterpret_cast<char*>(&relp));
    CLNT_DESTROY(lclient);
    return out;
}

// rpcbind's get address, from start_vers down to version 3.
void findaddr_getaddr(rpcb* parms, const struct netconfig* nconf, CLIENT* client,
                      rpcvers_t start_vers, struct netbuf** address) {
    // Tries version 4 and then 3, or only 3 when findaddr_list has lowered start_vers.
    for (rpcvers_t vers = start_vers; vers >= KS_RPCBVERS3; --vers) {
        set_vers(client, vers);
        char* uaddr = nullptr;
        const enum clnt_stat st = clnt_call(client, RPCBPROC_GETADDR, ks_xdrproc(xdr_ks_rpcb),
                                            parms, ks_xdrproc(xdr_wrapstring), &uaddr, tottimeout);
        if (st == RPC_SUCCESS) {
            // A successful call with an empty string means that the program is not registered;
            // asking with an older version would not change that.
            if (uaddr == nullptr || uaddr[0] == '\0') {
                ks_rpc_set_createerr(RPC_PROGNOTREGISTERED, 0);
            } else {
                *address = ks_uaddr2taddr(nconf, uaddr);
                if (*address == nullptr)
                    ks_rpc_set_createerr(RPC_N2AXLATEFAILURE, 0);
                else
                    fixup_from_client(*address, client);
            }
            // The string was allocated while decoding. Free it on both the good and the bad path,
            // after the translation has used it.
            xdr_free(ks_xdrproc(xdr_wrapstring), reinterpret_cast<char*>(&uaddr));
            return;
        }
        if (st == RPC_PROGVERSMISMATCH) {
            struct rpc_err e {};
            clnt_geterr(client, &e);
            // A server whose lowest version is above 4 cannot serve version 3 either, so stop
            // instead of asking again.
            if (e.re_vers.low > KS_RPCBVERS4) break;
            continue;
        }
        // This status may concern the version just tried, so go on to the lower one; other errors
        // end the search below.
        if (st == RPC_PROGUNAVAIL) continue;
        set_rpcb_failure(client, st);
        return;
    }
}

}  // namespace

// Finds the address of a program on a host in up to three steps: the port mapper for IPv4, the
// version 4 address list for connection entries, then the get-address call. A step that has
// answered, even with an error, ends the search. The caller frees the address with ks_netbuf_free.
struct netbuf* __ks_rpcb_findaddr(rpcprog_t program, rpcvers_t version,
                                  const struct netconfig* nconf, const char* host, CLIENT** clpp) {
    if (nconf == nullptr) {
        ks_rpc_set_createerr(RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    CLIENT* client = nullptr;
    struct netbuf* address = nullptr;
    char* ua = nullptr;
    rpcvers_t start_vers = KS_RPCBVERS4;
    step s = step::next;
    if (std::strcmp(nconf->nc_protofmly, NC_INET) == 0)
        s = findaddr_pmap(program, version, nconf, host, &client, &ua, &address);

    // The strings in parms are borrowed from nconf, ua and the local array; nothing in it is
    // freed.
    rpcb parms;
    char empty[1] = "";
    parms.r_prog = static_cast<std::uint32_t>(program);
    parms.r_vers = static_cast<std::uint32_t>(version);
    parms.r_netid = nconf->nc_netid;
    parms.r_addr = empty;
    parms.r_owner = empty;
    // Loopback transports skip the address list and go straight to the get-address call.
    if (s == step::next && is_connection(nconf) &&
        std::strcmp(nconf->nc_protofmly, NC_LOOPBACK) != 0)
        s = findaddr_list(&parms, nconf, host, &client, &ua, &start_vers, &address);

    if (s == step::next) {
        // The port mapper's client of a datagram entry is over this entry
        // already; a connection entry needs its own.
        if (client == nullptr) client = getclnthandle(host, nconf, ua == nullptr ? &ua : nullptr);
        if (client != nullptr) {
            // findaddr_list left r_addr null, which cannot be encoded, so it must be set again
            // here.
            parms.r_addr = ua != nullptr ? ua : empty;
            findaddr_getaddr(&parms, nconf, client, start_vers, &address);
        }
    }
    std::free(ua);
    if (client != nullptr) {
        // A datagram client can be passed on for reuse, and the caller must then destroy it, even
        // if the address is null. In other cases *clpp is not written, so it should start as null.
        if (clpp != nullptr && nconf->nc_semantics == NC_TPI_CLTS)
            *clpp = client;
        else
            CLNT_DESTROY(client);
    }
    return address;
}

// Copies the found address into the caller's buffer. If na->len is above maxlen the call fails
// with RPC_FAILED and leaves address as it was; 16 bytes fit a maxlen of 128, for example.
bool_t ks_rpcb_getaddr(rpcprog_t program, rpcvers_t version, const struct netconfig* nconf,
                       struct netbuf* address, const char* host) {
    struct netbuf* na = __ks_rpcb_findaddr(program, version, nconf, host, nullptr);
    if (na == nullptr) return FALSE;
    bool_t ok = FALSE;
    if (na->len > address->maxlen) {
        ks_rpc_set_createerr(RPC_FAILED, 0);
    } else {
        std::memcpy(address->buf, na->buf, na->len);
        address->len = na->len;
        ok = TRUE;
    }
    ks_netbuf_free(na);
    return ok;
}

// Fetches the list of registrations, which the caller releases with xdr_free and the list routine.
// Null can mean an empty list or a failure; only a failure sets the creation error.
rpcblist* ks_rpcb_getmaps(const struct netconfig* nconf, const char* host) {
    CLIENT* client = getclnthandle(host, nconf, nullptr);
    if (client == nullptr) return nullptr;
    rpcblist* head = nullptr;
    enum clnt_stat st = clnt_call(client, RPCBPROC_DUMP, ks_xdrproc(xdr_void), nullptr,
                                  ks_xdrproc(xdr_ks_rpcblist_ptr), &head, tottimeout);
    // An older rpcbind may lack version 4, so ask once more with version 3 over the same client.
    if (st == RPC_PROGVERSMISMATCH || st == RPC_PROGUNAVAIL) {
        set_vers(client, KS_RPCBVERS3);
        st = clnt_call(client, RPCBPROC_DUMP, ks_xdrproc(xdr_void), nullptr,
                       ks_xdrproc(xdr_ks_rpcblist_ptr), &head, tottimeout);
    }
    if (st != RPC_SUCCESS) {
        set_rpcb_failure(client, st);
        // Decoding may have stopped in the middle, so free the elements that were already
        // allocated.
        xdr_free(ks_xdrproc(xdr_ks_rpcblist_ptr), reinterpret_cast<char*>(&head));
        head = nullptr;
    }
    CLNT_DESTROY(client);
    return head;
}

// Has the host's rpcbind forward a call to a program and pass back the results, so the caller need
// not know the program's address. If addr_ptr is given, it receives the address that answered; its
// buf and maxlen must be set beforehand.
enum clnt_stat ks_rpcb_rmtcall(const struct netconfig* nconf, const char* host, rpcprog_t prog,
                               rpcvers_t vers, rpcproc_t proc, xdrproc_t xdrargs, void* argsp,
                               xdrproc_t xdrres, void* resp, struct timeval tout,
                               struct netbuf* addr_ptr) {
    CLIENT* client = getclnthandle(host, nconf, nullptr);
    if (client == nullptr) return RPC_FAILED;
    // Send again every 3 seconds while waiting; tout still limits the whole call.
    struct timeval retry = {3, 0};
    (void)CLNT_CONTROL(client, KS_CLSET_RETRY_TIMEOUT, &retry);
    ks_rpcb_rmtcallargs a{static_cast<std::uint32_t>(prog), static_cast<std::uint32_t>(vers),
                          static_cast<std::uint32_t>(proc), xdrargs, argsp};
    ks_rpcb_rmtcallres r{nullptr, 0, xdrres, resp};
    enum clnt_stat stat = RPC_FAILED;
    for (rpcvers_t rpcb_vers = KS_RPCBVERS4; rpcb_vers >= KS_RPCBVERS3; --rpcb_vers) {
        set_vers(client, rpcb_vers);
        stat = clnt_call(client, RPCBPROC_CALLIT, ks_xdrproc(xdr_ks_rpcb_rmtcallargs), &a,
                         ks_xdrproc(xdr_ks_rpcb_rmtcallres), &r, tout);
        // A forwarded call that worked can still end in an error here, when the address does not
        // translate or does not fit. The results have already been written to resp by then, and
        // len is set to 0 to mark the address as absent.
        if (stat == RPC_SUCCESS && addr_ptr != nullptr) {
            struct netbuf* na = ks_uaddr2taddr(nconf, r.addr);
            if (na == nullptr) {
                stat = RPC_N2AXLATEFAILURE;
                addr_ptr->len = 0;
            } else if (na->len > addr_ptr->maxlen) {
                stat = RPC_FAILED;
                addr_ptr->len = 0;
            } else {
                std::memcpy(addr_ptr->buf, na->buf, na->len);
                addr_ptr->len = na->len;
            }
            ks_netbuf_free(na);
        }
        // Only a version or program mismatch leads to another try with version 3; success and
        // other errors, including those set just above, leave the loop.
        if (stat != RPC_PROGVERSMISMATCH && stat != RPC_PROGUNAVAIL) break;
    }
    // The reply's address string was allocated while decoding and is used only for the translation
    // above; it is null if no reply was decoded.
    std::free(r.addr);
    CLNT_DESTROY(client);
    return stat;
}

// Reads the clock of a host through its rpcbind. A null or empty host means this machine, which
// needs no call.
bool_t ks_rpcb_gettime(const char* host, time_t* timep) {
    if (host == nullptr || host[0] == '\0') {
        *timep = time(nullptr);
        return TRUE;
    }
    ks_handle* handle = __ks_rpc_setconf("netpath");
    if (handle == nullptr) {
        ks_rpc_set_createerr(RPC_UNKNOWNPROTO, 0);
        return FALSE;
    }
    CLIENT* client = nullptr;
    // Walks the NETPATH entries until one gives a client; an unreachable transport just moves on
    // to the next.
    while (client == nullptr) {
        struct netconfig* nconf = __ks_rpc_getconf(handle);
        if (nconf == nullptr) break;
        client = getclnthandle(host, nconf, nullptr);
    }
    __ks_rpc_endconf(handle);
    if (client == nullptr) {
        ks_rpc_set_createerr(RPC_UNKNOWNPROTO, 0);
        return FALSE;
    }
    // Starts at zero so that *timep, which is written on failure too, is zero when no reply was
    // decoded. Callers must look at the result before using the time.
    u_int32_t t = 0;
    enum clnt_stat st = clnt_call(client, RPCBPROC_GETTIME, ks_xdrproc(xdr_void), nullptr,
                                  ks_xdrproc(xdr_u_int32_t), &t, tottimeout);
    if (st == RPC_PROGVERSMISMATCH || st == RPC_PROGUNAVAIL) {
        set_vers(client, KS_RPCBVERS3);
        st = clnt_call(client, RPCBPROC_GETTIME, ks_xdrproc(xdr_void), nullptr,
                       ks_xdrproc(xdr_u_int32_t), &t, tottimeout);
    }
    CLNT_DESTROY(client);
    *timep = static_cast<time_t>(t);
    return st == RPC_SUCCESS;
}

// Leaves the translation to the local rpcbind instead of the built-in table used by
// ks_taddr2uaddr. The string is allocated while decoding and belongs to the caller; null means
// failure.
char* ks_rpcb_taddr2uaddr(struct netconfig* nconf, struct netbuf* taddr) {
    if (nconf == nullptr) {
        ks_rpc_set_createerr(RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    if (taddr == nullptr) {
        ks_rpc_set_createerr(RPC_UNKNOWNADDR, 0);
        return nullptr;
    }
    CLIENT* client = local_ks_rpcb();
    if (client == nullptr) return nullptr;
    char* uaddr = nullptr;
    if (clnt_call(client, RPCBPROC_TADDR2UADDR, ks_xdrproc(xdr_ks_netbuf), taddr,
                  ks_xdrproc(xdr_wrapstring), &uaddr, tottimeout) != RPC_SUCCESS)
        uaddr = nullptr;
    CLNT_DESTROY(client);
    return uaddr;
}

// The reverse request, also answered by the local rpcbind. A non-null result has its structure and
// buffer on the heap and goes to ks_netbuf_free.
struct netbuf* ks_rpcb_uaddr2taddr(struct netconfig* nconf, char* uaddr) {
    if (nconf == nullptr) {
        ks_rpc_set_createerr(RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    if (uaddr == nullptr) {
        ks_rpc_set_createerr(RPC_UNKNOWNADDR, 0);
        return nullptr;
    }
    CLIENT* client = local_ks_rpcb();
    if (client == nullptr) return nullptr;
    auto* taddr = static_cast<struct netbuf*>(std::calloc(1, sizeof(struct netbuf)));
    if (taddr != nullptr) {
        taddr->maxlen = 1024;
        if (clnt_call(client, RPCBPROC_UADDR2TADDR, ks_xdrproc(xdr_wrapstring), &uaddr,
                      ks_xdrproc(xdr_ks_netbuf), taddr, tottimeout) != RPC_SUCCESS) {
            // Decoding may have allocated the buffer before the call failed; calloc left it null
            // otherwise, which free accepts.
            std::free(taddr->buf);
            std::free(taddr);
            taddr = nullptr;
        }
    }
    CLNT_DESTROY(client);
    return taddr;
}
