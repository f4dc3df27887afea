// The cache: a list in use order (most recent first) and a map from key to
// list position.
#include "nirpc/nirpc.h"

#include <cstring>
#include <ctime>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Remembers requests and their encoded replies so that a repeated request can be answered without
// serving it twice. nirpc_fetch enters a new request as unfinished, nirpc_save then attaches the
// reply, and nirpc_set_finish opens the entry for answering; until that last call a repeat is
// reported as in progress. The three calls must get the same request, stamp and sequence number,
// since they meet only through the key built from them.
struct entry {
    std::string key;
    std::int64_t born = 0;
    bool finished = false;
    bool kept = false;  // a reply is saved
    std::vector<char> reply;
};

std::list<entry> order;
// Holds positions in order, so an entry must enter and leave both together. List iterators survive
// moves within the list, which is why reordering needs no update here.
std::unordered_map<std::string, std::list<entry>::iterator> index_of;

std::int64_t system_clock() {
    return static_cast<std::int64_t>(std::time(nullptr));
}
std::int64_t (*clock_fn)() = system_clock;

// The length goes before the bytes so that neighbouring fields cannot run together: "ab","c" and
// "a","bc" give different keys.
void put(std::string* k, const void* p, std::size_t n) {
    const std::uint32_t len = static_cast<std::uint32_t>(n);
    k->append(reinterpret_cast<const char*>(&len), sizeof len);
    k->append(static_cast<const char*>(p), n);
}

std::string key_of(const ks_svc_req* rq, std::int32_t stamp, std::uint32_t seq) {
    std::string k;
    const ks_svcxprt* x = rq->rq_xprt;
    // UDP and TCP ports are apart: the same address and port on the other
    // transport is another caller.
    const char* netid = x != nullptr && x->xp_netid != nullptr ? x->xp_netid : "";
    put(&k, netid, std::strlen(netid));
    if (x != nullptr && x->xp_rtaddr.buf != nullptr)
        put(&k, x->xp_rtaddr.buf, x->xp_rtaddr.len);
    else
        put(&k, "", 0);
    put(&k, &rq->rq_cred.oa_flavor, sizeof rq->rq_cred.oa_flavor);
    put(&k, rq->rq_cred.oa_base != nullptr ? rq->rq_cred.oa_base : "", rq->rq_cred.oa_length);
    const std::uint32_t proc = static_cast<std::uint32_t>(rq->rq_proc);
    put(&k, &proc, sizeof proc);
    put(&k, &stamp, sizeof stamp);
    put(&k, &seq, sizeof seq);
    return k;
}

// Removes from the least recently used end while the list is too long or its last entry too old;
// an age of exactly 300 seconds stays, 301 goes.
void drop_old() {
    const std::int64_t now = clock_fn();
    while (!order.empty() &&
           (order.size() > NIRPC_MAX_ENTRIES || now - order.back().born > NIRPC_MAX_AGE)) {
        // The map goes first, because the key it is erased by lives in the list entry.
        index_of.erase(order.back().key);
        order.pop_back();
    }
}

// A lookup counts as a use: the entry moves to the front without being copied, so the returned
// pointer holds until the entry is removed.
entry* find(const std::string& k) {
    const auto it = index_of.find(k);
    if (it == index_of.end()) return nullptr;
    order.splice(order.begin(), order, it->second);
    return &*it->second;
}

}  // namespace

int nirpc_fetch(const ks_svc_req* rq, std::int32_t stamp, std::uint32_t seq, xdrproc_t xreply,
                void* result) {
    if (rq == nullptr) return NIRPC_FAILED;
    drop_old();
    const std::string k = key_of(rq, stamp, seq);
    if (entry* e = find(k)) {
        if (!e->finished) return NIRPC_IN_PROGRESS;
        if (e->kept && xreply != nullptr && result != nullptr) {
            XDR x;
            xdrmem_create(&x, e->reply.data(), static_cast<u_int>(e->reply.size()), XDR_DECODE);
            const bool ok = xreply(&x, result) != 0;
            xdr_destroy(&x);
            if (ok) return NIRPC_ANSWERED;
            return NIRPC_FAILED;
        }
        // Answered but not kept: served again.
        e->finished = false;
        e->born = clock_fn();
        return NIRPC_NEW;
    }
    entry fresh;
    fresh.key = k;
    fresh.born = clock_fn();
    order.push_front(std::move(fresh));
    index_of[k] = order.begin();
    // The new entry may be number 513; the one at the back then goes, as the new one stands in
    // front.
    drop_old();
    return NIRPC_NEW;
}

void nirpc_save(const ks_svc_req* rq, std::int32_t stamp, std::uint32_t seq, xdrproc_t xreply,
                void* result) {
    if (rq == nullptr || xreply == nullptr) return;
    entry* e = find(key_of(rq, stamp, seq));
    if (e == nullptr) return;
    // Encoded once into a buffer of the process's, then only its bytes kept.
    static std::vector<char> buf(NIRPC_MAX_REPLY);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    // Encoding fails when the reply outgrows the buffer. The entry then stays without a reply, and
    // once finished a repeat is served anew.
    e->kept = xreply(&x, result) != 0;
    if (e->kept) e->reply.assign(buf.begin(), buf.begin() + XDR_GETPOS(&x));
    xdr_destroy(&x);
}

void nirpc_set_finish(const ks_svc_req* rq, std::int32_t stamp, std::uint32_t seq) {
    if (rq == nullptr) return;
    if (entry* e = find(key_of(rq, stamp, seq))) e->finished = true;
}

std::size_t nirpc_entries() {
    return order.size();
}

void nirpc_set_clock_for_test(std::int64_t (*clock)()) {
    clock_fn = clock != nullptr ? clock : system_clock;
}

void nirpc_clear() {
    order.clear();
    index_of.clear();
}
