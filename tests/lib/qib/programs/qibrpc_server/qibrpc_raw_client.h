// A plain client of the repository RPC program for tests and the test
// client program: requests and replies as lists of XDR words, so that what
// travels is what the test typed, not what the server's own routines make.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_server_calls.h"
#include "tbs/uuid.h"
#include "tbs/xdr_common.h"

namespace qibrpc_raw {

using words = std::vector<std::uint32_t>;

inline constexpr std::uint32_t PROGRAM = 390518;
inline constexpr std::uint32_t VERSION = 2;

// A string8: its length, then the bytes padded to a multiple of 4.
inline words str8(const std::string& s) {
    words w{static_cast<std::uint32_t>(s.size())};
    for (std::size_t i = 0; i < s.size(); i += 4) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k)
            v = (v << 8) | (i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u);
        w.push_back(v);
    }
    return w;
}
// The text of a string8 at w[at] (its length word); at moves past it.
inline std::string text_at(const words& w, std::size_t* at) {
    if (*at >= w.size()) return "";
    const std::uint32_t n = w[(*at)++];
    std::string s;
    for (std::uint32_t i = 0; i < n && *at + i / 4 < w.size(); ++i)
        s.push_back(static_cast<char>((w[*at + i / 4] >> (24 - 8 * (i % 4))) & 0xFF));
    *at += (n + 3) / 4;
    return s;
}
inline words cat(std::initializer_list<words> parts) {
    words out;
    for (const words& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline bool_t put_words(XDR* x, void* p) {
    auto* w = static_cast<const words*>(p);
    for (std::uint32_t v : *w)
        if (!xdr_u_int(x, &v)) return FALSE;
    return TRUE;
}
// Everything the reply holds.
inline bool_t get_words(XDR* x, void* p) {
    auto* w = static_cast<words*>(p);
    std::uint32_t v = 0;
    while (xdr_u_int(x, &v)) w->push_back(v);
    return TRUE;
}

class client {
public:
    // A connection to the address; with uid >= 0 the requests carry
    // AUTH_UNIX credentials of that uid and gid, else AUTH_NONE.
    bool connect(const struct sockaddr_in& addr, int uid = 0, int gid = 0) {
        close();
        struct sockaddr_in a = addr;
        int sock = RPC_ANYSOCK;
        clnt_ = clnttcp_create(&a, PROGRAM, VERSION, &sock, 0, 0);
        if (clnt_ == nullptr) return false;
        fd_ = sock;
        if (uid >= 0) {
            auth_destroy(clnt_->cl_auth);
            clnt_->cl_auth = authunix_create(const_cast<char*>("localhost"), uid, gid, 0, nullptr);
        }
        return true;
    }
    ~client() { close(); }
    void close() {
        if (clnt_ == nullptr) return;
        auth_destroy(clnt_->cl_auth);
        clnt_destroy(clnt_);
        clnt_ = nullptr;
        fd_ = -1;
    }
    // The RPC result, and the reply's words in *reply.
    enum clnt_stat call(std::uint32_t proc, const words& args, words* reply, int timeout_s = 25) {
        reply->clear();
        struct timeval tv {
            timeout_s, 0
        };
        return clnt_call(clnt_, proc, reinterpret_cast<xdrproc_t>(put_words),
                         reinterpret_cast<char*>(const_cast<words*>(&args)),
                         reinterpret_cast<xdrproc_t>(get_words), reinterpret_cast<char*>(reply),
                         tv);
    }
    CLIENT* handle() const { return clnt_; }
    int fd() const { return fd_; }

private:
    CLIENT* clnt_ = nullptr;
    int fd_ = -1;
};

inline struct sockaddr_in loopback(std::uint16_t port) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The words of a uuid on the wire.
inline words uuid_words(const tbs_uuid_t& u) {
    char buf[16];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    tbs_uuid_t copy = u;
    xdr_tbs_uuid_t(&x, &copy);
    xdr_destroy(&x);
    words w;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t v = 0;
        std::memcpy(&v, buf + 4 * i, 4);
        w.push_back(ntohl(v));
    }
    return w;
}

// The IPv4 address of the replica's server through this host's broker
// (which starts a server it lists); false when it names none.
inline bool find_server(const tbs_uuid_t& replica, const char* path, struct sockaddr_in* addr) {
    brenx_handle* h = nullptr;
    if (brenx_get_handle(nullptr, &h) != 0) return false;
    const brenx_rpc_trait_t t{PROGRAM, VERSION, BRENX_PROTOCOL_TCP};
    brenx_addr_block_t found{};
    const tbs_status_t st = brenx_find_server(h, &t, &replica, path, &found);
    brenx_free_handle(h);
    if (st != 0) return false;
    for (std::uint32_t i = 0; i < found.count; ++i)
        if (found.addrs[i].sa.sa_family == AF_INET) {
            *addr = loopback(ntohs(found.addrs[i].in4.sin_port));
            addr->sin_addr = found.addrs[i].in4.sin_addr;
            return true;
        }
    return false;
}

}  // namespace qibrpc_raw
