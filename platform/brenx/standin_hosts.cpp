// The stand-in's host information, client list, local paths, remote-build
// hello and scheduling reports, from and into files of its folder.
//
//   hostinfo      "<field> <value...>" lines, the fields host, product,
//                 version, os_name, os_version, machine, rgy_host,
//                 rgy_region and options; "status <n>" makes the call answer
//                 n.  A missing host, system name, release or machine is
//                 this machine's; other missing fields stay absent.
//   local_paths   "<prefix> <replacement>" lines: a path that begins with
//                 the prefix gets the replacement in its place (the first
//                 line that fits); any other path comes back unchanged.
//   remote_build  up to three lines: the three texts of the hello's answer
//                 (default: the name, this host's name and "").  The ints
//                 are the user id, the group id and the broker's process
//                 id; the time is now.
//   sched         written: "<pid> <uuid> <clients> <load>" per report.
//   clients       hosts the client list starts with, one name a line, and
//                 "fail_from <n>": a chunk asked from cursor n on (n > 0)
//                 answers 1001.
//
// The client list keeps, in registration order, every host that registered
// with its information and the address its request came from (a host
// registering again replaces its entry).  A chunk is the entries from the
// cursor (an index) on; a look-up compares host names exactly.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <vector>

#include "brenx/brenx_proto.h"
#include "ks/sysutl_host.h"
#include "standin.h"
#include "tbs/status.h"
#include "tbs/uuid.h"

namespace standin {

namespace {

constexpr const char* FIELDS[CLNT_HOSTINFO_STRINGS] = {
    "host",    "product",  "version",    "os_name",  "os_version",
    "machine", "rgy_host", "rgy_region", "reserved", "options",
};

// A host description held as texts; absent fields are unset.
struct hostinfo {
    std::string value[CLNT_HOSTINFO_STRINGS];
    bool present[CLNT_HOSTINFO_STRINGS] = {};

    void set(int i, const std::string& v) {
        value[i] = v;
        present[i] = true;
    }
    void from(const clnt_hostinfo_t& info) {
        const char* const* s = &info.host;
        for (int i = 0; i < CLNT_HOSTINFO_STRINGS; ++i)
            if (s[i] != nullptr) set(i, s[i]);
    }
    // A wire record pointing into this one.
    clnt_hostinfo_t record() const {
        clnt_hostinfo_t info{};
        char** s = &info.host;
        for (int i = 0; i < CLNT_HOSTINFO_STRINGS; ++i)
            if (present[i]) s[i] = const_cast<char*>(value[i].c_str());
        return info;
    }
};

struct client {
    struct sockaddr_storage addr {};
    hostinfo info;
};

std::vector<client> clients;
std::size_t fail_from = 0;
// What a client-list chunk may take of a datagram, and the bytes of an
// entry besides its strings.
constexpr std::size_t DATAGRAM_REPLY_BYTES = 7000;
constexpr std::size_t ENTRY_FIXED_BYTES = 48;

// The client list's seed, read once.
void seed_clients() {
    static bool seeded = false;
    if (seeded) return;
    seeded = true;
    std::istringstream in(read_text(folder_file("clients")));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("fail_from ", 0) == 0) {
            fail_from = std::strtoul(line.c_str() + 10, nullptr, 10);
            continue;
        }
        // A seeded host has a loopback address of its own, as the list
        // keeps it (IPv4-mapped).
        client c;
        struct sockaddr_in v4 {};
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(0x7f000001u + static_cast<std::uint32_t>(clients.size() % 250));
        auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&c.addr);
        v6->sin6_family = AF_INET6;
        sysutl_set_ipv4_as_ipv6mapped(&v4, v6);
        c.info.present[0] = true;
        c.info.value[0] = line;
        clients.push_back(c);
    }
}

// This broker's host information and the status its call answers with.
hostinfo own_hostinfo(tbs_status_t* status) {
    hostinfo h;
    *status = TBS_STATUS_OK;
    std::istringstream in(read_text(folder_file("hostinfo")));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key)) continue;
        std::getline(words >> std::ws, value);
        if (key == "status") *status = std::atoi(value.c_str());
        for (int i = 0; i < CLNT_HOSTINFO_STRINGS; ++i)
            if (key == FIELDS[i]) h.set(i, value);
    }
    struct utsname u {};
    ::uname(&u);
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    if (!h.present[0]) h.set(0, name);
    if (!h.present[3]) h.set(3, u.sysname);
    if (!h.present[4]) h.set(4, u.release);
    if (!h.present[5]) h.set(5, u.machine);
    return h;
}

void do_hostinfo(ks_svcxprt* xprt) {
    brenx_hostinfo_req_t req;
    if (!get_args(xprt, ks_xdrproc(xdr_brenx_hostinfo_req_t), &req)) return;
    tbs_status_t st = TBS_STATUS_OK;
    const hostinfo h = own_hostinfo(&st);
    brenx_hostinfo_reply_t reply{};
    reply.hdr.status = st;
    reply.info = h.record();
    ks_svc_sendreply(xprt, ks_xdrproc(xdr_brenx_hostinfo_reply_t), &reply);
}

// The caller's address as the client list holds it: IPv4 as IPv4-mapped.
struct sockaddr_storage caller_address(ks_svcxprt* xprt) {
    struct sockaddr_storage a {};
    const struct netbuf& nb = xprt->xp_rtaddr;
    if (nb.buf != nullptr && nb.len > 0 && nb.len <= sizeof a) std::memcpy(&a, nb.buf, nb.len);
    if (a.ss_family == AF_INET) {
        struct sockaddr_in v4;
        std::memcpy(&v4, &a, sizeof v4);
        struct sockaddr_storage m {};
        auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&m);
        v6->sin6_family = AF_INET6;
        sysutl_set_ipv4_as_ipv6mapped(&v4, v6);
        a = m;
    }
    return a;
}

void do_register(ks_svcxprt* xprt) {
    brenx_clnt_list_register_req_t req;
    const xdrproc_t xp = ks_xdrproc(xdr_brenx_clnt_list_register_req_t);
    if (!get_args(xprt, xp, &req)) return;
    client c;
    seed_clients();
    c.addr = caller_address(xprt);
    c.info.from(req.info);
    free_args(xprt, xp, &req);
    bool replaced = false;
    for (client& old : clients)
        if (old.info.present[0] && c.info.present[0] && old.info.value[0] == c.info.value[0]) {
            old = c;
            replaced = true;
        }
    if (!replaced) clients.push_back(c);
    reply_status(xprt, TBS_STATUS_OK);
}

clnt_entry_t entry_of(const client& c) {
    clnt_entry_t e{};
    e.addr = c.addr;
    e.info = c.info.record();
    return e;
}

void do_list_get(ks_svcxprt* xprt, bool v70) {
    brenx_clnt_list_get_req_t req;
    if (!get_args(xprt, ks_xdrproc(xdr_brenx_clnt_list_get_req_t), &req)) return;
    brenx_clnt_list_get_reply_t reply{};
    std::vector<clnt_entry_t> out;
    seed_clients();
    if (req.cursor < 0 || static_cast<std::size_t>(req.cursor) > clients.size()) {
        reply.hdr.status = TBS_ST_EINVAL;
    } else if (fail_from > 0 && static_cast<std::size_t>(req.cursor) >= fail_from) {
        reply.hdr.status = TBS_ST_ERROR;
    } else {
        // A datagram answer stays within one datagram, as a broker's does:
        // the chunk ends early and the list is not done.
        int type = SOCK_STREAM;
        socklen_t len = sizeof type;
        ::getsockopt(xprt->xp_fd, SOL_SOCKET, SO_TYPE, &type, &len);
        std::size_t room = type == SOCK_DGRAM ? DATAGRAM_REPLY_BYTES : SIZE_MAX;
        std::size_t i = static_cast<std::size_t>(req.cursor);
        for (; i < clients.size() && out.size() < req.max_entries; ++i) {
            std::size_t bytes = ENTRY_FIXED_BYTES;
            for (int f = 0; f < CLNT_HOSTINFO_STRINGS; ++f) bytes += 8 + clients[i].info.value[f].size();
            if (bytes > room && !out.empty()) break;
            room = bytes > room ? 0 : room - bytes;
            out.push_back(entry_of(clients[i]));
        }
        reply.next_cursor = static_cast<std::int32_t>(i);
        reply.done = i >= clients.size() ? 1 : 0;
        reply.count = static_cast<std::uint32_t>(out.size());
        reply.entries = out.data();
    }
    ks_svc_sendreply(
        xprt,
        ks_xdrproc(v70 ? xdr_brenx_clnt_list_get_v70_reply_t : xdr_brenx_clnt_list_get_reply_t),
        &reply);
}

void do_list_lookup(ks_svcxprt* xprt, bool v70) {
    seed_clients();
    brenx_clnt_list_lookup_req_t req;
    const xdrproc_t xp = ks_xdrproc(xdr_brenx_clnt_list_lookup_req_t);
    if (!get_args(xprt, xp, &req)) return;
    brenx_clnt_list_lookup_reply_t reply{};
    reply.hdr.status = TBS_ST_NOT_FOUND;
    for (const client& c : clients)
        if (c.info.present[0] && req.host != nullptr && c.info.value[0] == req.host) {
            reply.hdr.status = TBS_STATUS_OK;
            reply.entry = entry_of(c);
            break;
        }
    ks_svc_sendreply(xprt,
                     ks_xdrproc(v70 ? xdr_brenx_clnt_list_lookup_v70_reply_t
                                    : xdr_brenx_clnt_list_lookup_reply_t),
                     &reply);
    free_args(xprt, xp, &req);
}

void do_local_path(ks_svcxprt* xprt) {
    brenx_get_local_path_req_t req;
    const xdrproc_t xp = ks_xdrproc(xdr_brenx_get_local_path_req_t);
    if (!get_args(xprt, xp, &req)) return;
    std::string path = req.path != nullptr ? req.path : "";
    std::istringstream in(read_text(folder_file("local_paths")));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string prefix, replacement;
        if (!(words >> prefix >> replacement)) continue;
        if (path.compare(0, prefix.size(), prefix) == 0) {
            path = replacement + path.substr(prefix.size());
            break;
        }
    }
    free_args(xprt, xp, &req);
    brenx_get_local_path_reply_t reply{};
    reply.path = path.data();
    ks_svc_sendreply(xprt, ks_xdrproc(xdr_brenx_get_local_path_reply_t), &reply);
}

void do_remote_build(ks_svcxprt* xprt) {
    brenx_remote_build_hi_req_t req;
    const xdrproc_t xp = ks_xdrproc(xdr_brenx_remote_build_hi_req_t);
    if (!get_args(xprt, xp, &req)) return;
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string texts[3] = {req.name != nullptr ? req.name : "", host, ""};
    const std::string path = folder_file("remote_build");
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        std::fclose(f);
        std::istringstream in(read_text(path));
        for (std::string& t : texts)
            if (!std::getline(in, t)) t.clear();
    }
    brenx_remote_build_hi_reply_t reply{};
    reply.i1 = static_cast<std::int32_t>(req.uid);
    reply.i2 = static_cast<std::int32_t>(req.gid);
    reply.time = static_cast<std::int32_t>(std::time(nullptr));
    reply.i3 = static_cast<std::int32_t>(::getpid());
    reply.s1 = texts[0].data();
    reply.s2 = texts[1].data();
    reply.s3 = texts[2].data();
    free_args(xprt, xp, &req);
    ks_svc_sendreply(xprt, ks_xdrproc(xdr_brenx_remote_build_hi_reply_t), &reply);
}

void do_sched(ks_svcxprt* xprt) {
    brenx_sched_info_req_t req;
    if (!get_args(xprt, ks_xdrproc(xdr_brenx_sched_info_req_t), &req)) return;
    char u[TBS_UUID_STR_SIZE];
    std::ostringstream line;
    line << req.pid << " " << (tbs_uuid_to_str(&req.uuid, u) != nullptr ? u : "") << " "
         << req.params.a << " " << req.params.b << "\n";
    write_text(folder_file("sched"), read_text(folder_file("sched")) + line.str());
    reply_status(xprt, TBS_STATUS_OK);
}

}  // namespace

bool hosts_dispatch(std::uint32_t proc, ks_svcxprt* xprt) {
    switch (proc) {
    case BRENX_PROC_HOSTINFO: do_hostinfo(xprt); return true;
    case BRENX_PROC_CLNT_LIST_REGISTER: do_register(xprt); return true;
    case BRENX_PROC_CLNT_LIST_GET: do_list_get(xprt, false); return true;
    case BRENX_PROC_CLNT_LIST_GET_V70: do_list_get(xprt, true); return true;
    case BRENX_PROC_CLNT_LIST_LOOKUP: do_list_lookup(xprt, false); return true;
    case BRENX_PROC_CLNT_LIST_LOOKUP_V70: do_list_lookup(xprt, true); return true;
    case BRENX_PROC_GET_LOCAL_PATH: do_local_path(xprt); return true;
    case BRENX_PROC_REMOTE_BUILD_HI: do_remote_build(xprt); return true;
    case BRENX_PROC_SCHED_INFO: do_sched(xprt); return true;
    default: return false;
    }
}

}  // namespace standin
