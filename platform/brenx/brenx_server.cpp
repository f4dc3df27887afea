// brenx_server: a stand-in location broker for this machine, speaking the
// broker program (390512, version 3) over UDP and TCP.
//
//   brenx_server <folder> [address...]
//
// It listens on the broker port (brenx_get_port) of every address given
// (default 127.0.0.1), writes "ready <pid>" to standard output once it
// does, and serves every procedure of the program: contact, register, find
// (both forms), idle, busy, alternate uuid, the restart toggle, time zones
// (from its own TZ) and the server list here; the registry in
// standin_registry.cpp; host information, the client list, local paths, the
// remote-build hello and scheduling reports in standin_hosts.cpp.
//
// The folder configures it:
//   servers   one line per server it may start:
//             "<program> <version> <udp|tcp> <path> [argument...]"
//   options   switches (standin.h): "version 5" makes it a version-5 broker
//             (contact answers 1007 and version 5; the current forms of
//             find, list servers and the client list are lacking)
//   calls     written: the number of every procedure called, one a line
//   idle      written: "<pid> <flag>" for every idle report
// Lines starting with "#" are comments.
//
// A find with no live registration starts the listed server: the broker
// binds its listening sockets (IPv6 and IPv4 wildcard, the same port unless
// it is busy for IPv4), opens a lifeline pipe whose write end it keeps
// (close-on-exec), and runs the
// program with "-S<lifeline>:<fd>,<transport>..." as its last argument and
// BRENX_STANDIN_BROKER naming the broker's address in its environment (the
// broker it is to register with).  The started server is registered at once
// under the find's uuid and path on the sockets it was handed, so the find
// is answered at once; a registration of the server's own replaces it.  It never runs anything a request names.  A registration ends
// when its process does.
//
// The server list holds the live registrations in registration order, each
// with a cursor of its own (its sequence number); a page holds the entries
// after the cursor sent, named by the registered path.  The bytes each page
// request asked for are written to "list_asked", one a line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "brenx/brenx_proto.h"
#include "standin.h"
#include "brenx/brenx_service.h"
#include "brenx/clnt_tz.h"
#include "ks/imsg.h"
#include "ks/ks_product.h"
#include "ks/pfm.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "ks/rt.h"
#include "ks/sysutl_host.h"
#include "tbs/status.h"

namespace standin {

std::string folder;
switches opts;
std::string listen_address;

std::string folder_file(const std::string& name) {
    return folder + "/" + name;
}

std::string read_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool write_text(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << text;
        if (!f) return false;
    }
    return ::rename(tmp.c_str(), path.c_str()) == 0;
}

void log(const char* fmt, const char* a, long b) {
    std::fprintf(stderr, "brenx_server: ");
    std::fprintf(stderr, fmt, a, b);
    std::fputc('\n', stderr);
}

void reply_status(ks_svcxprt* xprt, tbs_status_t status) {
    brenx_null_reply_t reply{};
    reply.hdr.status = status;
    ks_svc_sendreply(xprt, ks_xdrproc(xdr_brenx_null_reply_t), &reply);
}

}  // namespace standin

namespace {

using namespace standin;

constexpr int START_WAIT = 15;

struct server_conf {
    std::uint32_t prog = 0, vers = 0;
    int protocol = 0;
    std::vector<std::string> argv;
};

struct registration {
    std::uint32_t seq = 0;  // its cursor in the server list
    brenx_rpc_trait_t trait{};
    tbs_uuid_t uuid{};
    std::vector<tbs_uuid_t> alternates;
    std::string path;
    brenx_server_port_list_t ports{};
    std::int32_t pid = 0;
    int busy = 0;
};

// A connection's find held back until its server registers.
struct held_find {
    ks_svcxprt* xprt = nullptr;
    brenx_rpc_trait_t trait{};
    tbs_uuid_t uuid{};
    bool v70 = false;
    time_t since = 0;
};

std::vector<server_conf> servers;
std::vector<registration> regs;
std::uint32_t next_seq = 1;
std::map<pid_t, int> lifelines;  // write ends of registered servers, by process
std::vector<held_find> held;
std::map<std::string, int> restart_settings;
std::vector<ks_svcxprt*> datagram_xprts;

bool is_datagram(const ks_svcxprt* x) {
    for (const ks_svcxprt* d : datagram_xprts)
        if (d == x) return true;
    return false;
}

bool uuid_eq(const tbs_uuid_t& a, const tbs_uuid_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool alive(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

void read_folder(const std::string& dir) {
    std::ifstream s(dir + "/servers");
    std::string line;
    while (std::getline(s, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        server_conf c;
        std::string proto, word;
        if (!(in >> c.prog >> c.vers >> proto)) continue;
        c.protocol = proto == "tcp" ? BRENX_PROTOCOL_TCP : BRENX_PROTOCOL_UDP;
        while (in >> word) c.argv.push_back(word);
        if (!c.argv.empty()) servers.push_back(c);
    }
    std::ifstream o(dir + "/options");
    while (std::getline(o, line)) {
        std::istringstream in(line);
        std::string key;
        if (!(in >> key) || key[0] == '#') continue;
        long v = 0;
        in >> v;
        if (key == "version") opts.version = static_cast<int>(v);
        if (key == "contact_status") opts.contact_status = static_cast<int>(v);
        if (key == "registry_status") opts.registry_status = static_cast<int>(v);
        if (key == "lack") opts.lacking.insert(static_cast<std::uint32_t>(v));
        if (key == "reject_adds") opts.reject_adds = static_cast<int>(v);
        if (key == "overfill") opts.overfill = true;
        if (key == "page_entries") opts.page_entries = static_cast<int>(v);
        if (key == "stuck_list") opts.stuck_list = true;
        if (key == "no_call_log") opts.call_log = false;
    }
    if (opts.version == static_cast<int>(BRENX_PROTOCOL_VERSION_V70))
        for (std::uint32_t p : {BRENX_PROC_FIND_SERVER, BRENX_PROC_LIST_SERVERS,
                                BRENX_PROC_CLNT_LIST_LOOKUP, BRENX_PROC_CLNT_LIST_GET})
            opts.lacking.insert(p);
}

const registration* find_reg(const brenx_rpc_trait_t& t, const tbs_uuid_t& uuid) {
    for (const registration& r : regs) {
        if (r.trait.prog != t.prog || r.trait.vers != t.vers || r.trait.protocol != t.protocol ||
            !alive(r.pid))
            continue;
        if (uuid_eq(r.uuid, uuid)) return &r;
        for (const tbs_uuid_t& a : r.alternates)
            if (uuid_eq(a, uuid)) return &r;
    }
    return nullptr;
}

// Every registration of the process; false when it has none.
template <class F>
bool for_pid(std::int32_t pid, F f) {
    bool any = false;
    for (registration& r : regs)
        if (r.pid == pid) {
            f(r);
            any = true;
        }
    return any;
}

int conf_index(const brenx_rpc_trait_t& t) {
    for (std::size_t i = 0; i < servers.size(); ++i)
        if (servers[i].prog == t.prog && servers[i].vers == t.vers &&
            servers[i].protocol == t.protocol)
            return static_cast<int>(i);
    return -1;
}

// One listening socket of the family and transport on the port (0: any
// free one), or -1.
int bind_listener(int family, int type, in_port_t port) {
    const int fd = ::socket(family, type, 0);
    if (fd < 0) return -1;
    int on = 1;
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    brenx_sockaddr_t a{};
    sysutl_sockaddr_any_init(family, &a.sa);
    sysutl_sockaddr_set_port(&a.sa, port);
    const socklen_t len = static_cast<socklen_t>(sysutl_sockaddr_size(&a.sa));
    if (::bind(fd, &a.sa, len) != 0 || (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Two listening sockets of the transport, IPv6 (IPv6-only) and IPv4, on one
// port when it is free in both families.  The port the IPv6 socket took may
// be busy for IPv4 (the two families count their ports apart): the IPv4
// socket then takes a port of its own, since a server without one could not
// be reached over IPv4 at all.  False when none can be made.
bool bind_server_sockets(int protocol, std::vector<int>* fds) {
    const int type = brenx_protocol_socktype(protocol);
    in_port_t port = 0;
    const int v6 = bind_listener(AF_INET6, type, 0);
    if (v6 >= 0) {
        brenx_sockaddr_t a{};
        socklen_t len = sizeof a;
        ::getsockname(v6, &a.sa, &len);
        sysutl_sockaddr_get_port(&a.sa, &port);
        fds->push_back(v6);
    }
    int v4 = port != 0 ? bind_listener(AF_INET, type, port) : -1;
    if (v4 < 0) v4 = bind_listener(AF_INET, type, 0);
    if (v4 >= 0) fds->push_back(v4);
    return !fds->empty();
}

// Starts the listed server for the find's uuid and path and registers it
// at once, on the sockets it was handed (as a broker that starts a server
// knows it); a registration of its own later replaces that one.  False when
// it cannot be started.
bool start_server(std::size_t index, const tbs_uuid_t& uuid, const char* path) {
    const server_conf& c = servers[index];
    std::vector<int> fds;
    if (!bind_server_sockets(c.protocol, &fds)) return false;
    brenx_server_port_list_t ports{};
    for (int fd : fds) {
        brenx_sockaddr_t a{};
        socklen_t len = sizeof a;
        if (ports.count >= 2 || ::getsockname(fd, &a.sa, &len) != 0) continue;
        in_port_t port = 0;
        sysutl_sockaddr_get_port(&a.sa, &port);
        ports.ports[ports.count++] = brenx_server_port_t{a.sa.sa_family, ntohs(port)};
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        for (int fd : fds) ::close(fd);
        return false;
    }
    ::fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC);
    std::string arg = "-S";
    arg += std::to_string(pipe_fds[0]);
    for (int fd : fds) {
        arg += ":";
        arg += std::to_string(fd);
        arg += ",";
        arg += brenx_protocol_names[c.protocol];
    }
    std::vector<std::string> words = c.argv;
    words.push_back(arg);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("BRENX_STANDIN_BROKER", listen_address.c_str(), 1);
        // Only the lifeline's read end and the sockets go to the server.
        ::fcntl(pipe_fds[0], F_SETFD, 0);
        for (int fd : fds) ::fcntl(fd, F_SETFD, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[0]);
    for (int fd : fds) ::close(fd);
    if (pid < 0) {
        ::close(pipe_fds[1]);
        return false;
    }
    lifelines[pid] = pipe_fds[1];
    regs.emplace_back();
    registration& r = regs.back();
    r.seq = next_seq++;
    r.trait = brenx_rpc_trait_t{c.prog, c.vers, c.protocol};
    r.uuid = uuid;
    r.path = path != nullptr ? path : "";
    r.ports = ports;
    r.pid = pid;
    log("started %s (pid %ld)", argv[0], static_cast<long>(pid));
    return true;
}

// ---- Replies ----------------------------------------------------------------------

void reply_find(ks_svcxprt* xprt, bool v70, const registration* r, tbs_status_t status) {
    if (v70) {
        brenx_find_server_v70_reply_t reply{};
        reply.hdr.status = status;
        if (r != nullptr) {
            reply.uuid = r->uuid;
            reply.path = const_cast<char*>(r->path.c_str());
            reply.addr.sin_family = AF_INET;
            for (std::uint32_t i = 0; i < r->ports.count; ++i)
                if (r->ports.ports[i].family == AF_INET) {
                    reply.addr.sin_port = htons(static_cast<in_port_t>(r->ports.ports[i].port));
                    break;
                }
        }
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_brenx_find_server_v70_reply_t), &reply);
        return;
    }
    brenx_find_server_reply_t reply{};
    reply.hdr.status = status;
    if (r != nullptr) {
        reply.uuid = r->uuid;
        reply.path = const_cast<char*>(r->path.c_str());
        reply.ports = r->ports;
    }
    ks_svc_sendreply(xprt, ks_xdrproc(xdr_brenx_find_server_reply_t), &reply);
}

// Answers the held finds whose server registered or whose wait ran out.
void answer_held() {
    const time_t now = std::time(nullptr);
    for (std::size_t i = 0; i < held.size();) {
        held_find& h = held[i];
        const registration* r = find_reg(h.trait, h.uuid);
        if (r != nullptr || now - h.since >= START_WAIT) {
            ks_xprt_enable(h.xprt);
            reply_find(h.xprt, h.v70, r, r != nullptr ? TBS_STATUS_OK : TBS_ST_TIMEOUT);
            held.erase(held.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

// ---- Procedures -------------------------------------------------------------------

void do_find(ks_svcxprt* xprt, bool v70) {
    brenx_find_server_req_t req;
    const xdrproc_t x = ks_xdrproc(xdr_brenx_find_server_req_t);
    if (!get_args(xprt, x, &req)) return;
    const registration* r = find_reg(req.trait, req.uuid);
    if (r != nullptr) {
        reply_find(xprt, v70, r, TBS_STATUS_OK);
    } else {
        const int index = conf_index(req.trait);
        const bool started =
            index >= 0 && start_server(static_cast<std::size_t>(index), req.uuid, req.path);
        if (started && (r = find_reg(req.trait, req.uuid)) != nullptr) {
            reply_find(xprt, v70, r, TBS_STATUS_OK);
        } else if (!started) {
            reply_find(xprt, v70, nullptr, TBS_ST_NOT_FOUND);
        } else if (is_datagram(xprt)) {
            // A datagram client asks again; that request gets the answer.
        } else {
            ks_xprt_disable(xprt);
            held.push_back(held_find{xprt, req.trait, req.uuid, v70, std::time(nullptr)});
        }
    }
    free_args(xprt, x, &req);
}

void do_register(ks_svcxprt* xprt) {
    brenx_register_server_req_t req;
    const xdrproc_t x = ks_xdrproc(xdr_brenx_register_server_req_t);
    if (!get_args(xprt, x, &req)) return;
    registration* r = nullptr;
    for (registration& e : regs)
        if (e.pid == req.pid && e.trait.prog == req.trait.prog && e.trait.vers == req.trait.vers &&
            e.trait.protocol == req.trait.protocol)
            r = &e;
    if (r == nullptr) {
        regs.emplace_back();
        r = &regs.back();
        r->seq = next_seq++;
    }
    r->trait = req.trait;
    r->uuid = req.uuid;
    r->path = req.path != nullptr ? req.path : "";
    r->ports = req.ports;
    r->pid = req.pid;
    free_args(xprt, x, &req);
    reply_status(xprt, TBS_STATUS_OK);
    answer_held();
}

void do_idle(ks_svcxprt* xprt) {
    brenx_server_idle_req_t req;
    if (!get_args(xprt, ks_xdrproc(xdr_brenx_server_idle_req_t), &req)) return;
    const bool any = for_pid(req.pid, [](registration& r) { r.busy = 0; });
    write_text(folder_file("idle"), read_text(folder_file("idle")) + std::to_string(req.pid) + " " +
                                        std::to_string(req.exiting) + "\n");
    reply_status(xprt, any ? TBS_STATUS_OK : TBS_ST_NOT_FOUND);
}

void do_busy(ks_svcxprt* xprt, bool alternate) {
    brenx_server_busy_req_t req;
    if (!get_args(xprt, ks_xdrproc(xdr_brenx_server_busy_req_t), &req)) return;
    const bool any = for_pid(req.pid, [&](registration& r) {
        if (alternate)
            r.alternates.push_back(req.uuid);
        else
            r.busy = 1;
    });
    reply_status(xprt, any ? TBS_STATUS_OK : TBS_ST_NOT_FOUND);
}

void do_toggle(ks_svcxprt* xprt) {
    brenx_toggle_server_restart_req_t req;
    const xdrproc_t x = ks_xdrproc(xdr_brenx_toggle_server_restart_req_t);
    if (!get_args(xprt, x, &req)) return;
    brenx_toggle_server_restart_reply_t reply{};
    int& setting = restart_settings[req.name != nullptr ? req.name : ""];
    reply.result = setting;
    setting = req.setting;
    free_args(xprt, x, &req);
    ks_svc_sendreply(xprt, ks_xdrproc(xdr_brenx_toggle_server_restart_reply_t), &reply);
}

void do_tz(ks_svcxprt* xprt) {
    brenx_tz_info_req_t req;
    if (!get_args(xprt, ks_xdrproc(xdr_brenx_tz_info_req_t), &req)) return;
    brenx_tz_info_reply_t reply{};
    clnt_tz_info_t* info = nullptr;
    if (clnt_tz_get_info(req.year, &info) == CLNT_TZ_SUCCESS) {
        reply.info = *info;
        clnt_tz_free_info(&info);
    } else {
        reply.hdr.status = TBS_ST_EINVAL;
    }
    ks_svc_sendreply(xprt, ks_xdrproc(xdr_brenx_tz_info_reply_t), &reply);
}

// One page of the server list: the live registrations after the cursor
// (stuck: always the first, never complete), at most page_entries of them.
void do_list(ks_svcxprt* xprt, bool v70) {
    brenx_list_servers_req_t req;
    if (!get_args(xprt, ks_xdrproc(xdr_brenx_list_servers_req_t), &req)) return;
    const std::string asked = folder_file("list_asked");
    write_text(asked, read_text(asked) + std::to_string(req.max_bytes) + "\n");
    std::vector<brenx_server_entry_t> out;
    std::size_t remaining = 0;
    for (const registration& r : regs) {
        if (!alive(r.pid) || (!opts.stuck_list && r.seq <= req.cursor)) continue;
        ++remaining;
        if (opts.stuck_list && !out.empty()) continue;
        if (opts.page_entries > 0 && out.size() >= static_cast<std::size_t>(opts.page_entries))
            continue;
        out.push_back(
            brenx_server_entry_t{r.path.c_str(), r.seq, r.trait, r.ports, r.uuid, r.busy, r.pid});
    }
    brenx_list_servers_reply_t reply{};
    reply.entries = out.data();
    reply.count = static_cast<std::uint32_t>(out.size());
    reply.max_bytes = req.max_bytes;
    reply.complete = !opts.stuck_list && out.size() == remaining;
    ks_svc_sendreply(
        xprt, ks_xdrproc(v70 ? xdr_brenx_list_servers_v70_reply_t : xdr_brenx_list_servers_reply_t),
        &reply);
}

void log_call(std::uint32_t proc) {
    if (!opts.call_log) return;
    const std::string path = folder_file("calls");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string line = std::to_string(proc) + "\n";
    if (::write(fd, line.data(), line.size()) < 0) log("cannot log a call");
    ::close(fd);
}

void dispatch(ks_svc_req* rq, ks_svcxprt* xprt) {
    const std::uint32_t proc = static_cast<std::uint32_t>(rq->rq_proc);
    if (proc != 0) log_call(proc);
    if (opts.lacking.count(proc) != 0) {
        ks_svcerr_noproc(xprt);
        return;
    }
    if (registry_dispatch(proc, xprt) || hosts_dispatch(proc, xprt)) return;
    switch (proc) {
    case 0: ks_svc_sendreply(xprt, ks_xdrproc(xdr_void), nullptr); return;
    case BRENX_PROC_CONTACT: {
        brenx_contact_req_t req;
        if (!get_args(xprt, ks_xdrproc(xdr_brenx_contact_req_t), &req)) return;
        brenx_contact_reply_t reply{};
        reply.version = static_cast<std::uint32_t>(opts.version);
        if (opts.version != static_cast<int>(BRENX_PROTOCOL_VERSION))
            reply.hdr.status = TBS_ST_INCOMPATIBLE;
        if (opts.contact_status != 0) reply.hdr.status = opts.contact_status;
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_brenx_contact_reply_t), &reply);
        return;
    }
    case BRENX_PROC_LIST_SERVERS: do_list(xprt, false); return;
    case BRENX_PROC_LIST_SERVERS_V70: do_list(xprt, true); return;
    case BRENX_PROC_REGISTER_SERVER: do_register(xprt); return;
    case BRENX_PROC_FIND_SERVER: do_find(xprt, false); return;
    case BRENX_PROC_FIND_SERVER_V70: do_find(xprt, true); return;
    case BRENX_PROC_SERVER_IDLE: do_idle(xprt); return;
    case BRENX_PROC_SERVER_BUSY: do_busy(xprt, false); return;
    case BRENX_PROC_SERVER_ALTERNATE_UUID: do_busy(xprt, true); return;
    case BRENX_PROC_TOGGLE_SERVER_RESTART: do_toggle(xprt); return;
    case BRENX_PROC_TZ_INFO: do_tz(xprt); return;
    default: ks_svcerr_noproc(xprt);
    }
}

// Reaps servers (a reaped one loses its registrations and its lifeline at
// once, before its process id can be used again), drops the registrations
// of other ended processes and answers held finds whose wait ran out.
void housekeeping(void*) {
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        const auto line = lifelines.find(pid);
        if (line != lifelines.end()) {
            ::close(line->second);
            lifelines.erase(line);
        }
        for (std::size_t i = 0; i < regs.size();)
            if (regs[i].pid == pid)
                regs.erase(regs.begin() + static_cast<long>(i));
            else
                ++i;
    }
    for (std::size_t i = 0; i < regs.size();)
        if (!alive(regs[i].pid))
            regs.erase(regs.begin() + static_cast<long>(i));
        else
            ++i;
    answer_held();
    struct timeval again = {0, 200000};
    rt_sched_rel(housekeeping, nullptr, &again);
}

void serve_set(rt_fd_set* ready, void*) {
    ks_svc_getreqset(reinterpret_cast<ks_fd_set*>(ready));
}

bool listen_on(const char* text, std::uint16_t port) {
    brenx_sockaddr_t a{};
    if (::inet_pton(AF_INET, text, &a.in4.sin_addr) == 1) {
        a.in4.sin_family = AF_INET;
    } else if (::inet_pton(AF_INET6, text, &a.in6.sin6_addr) == 1) {
        a.in6.sin6_family = AF_INET6;
    } else {
        log("not an address: %s", text);
        return false;
    }
    sysutl_sockaddr_set_port(&a.sa, htons(port));
    const socklen_t len = static_cast<socklen_t>(sysutl_sockaddr_size(&a.sa));
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = ::socket(a.sa.sa_family, type, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (a.sa.sa_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (fd < 0 || ::bind(fd, &a.sa, len) != 0) {
            log("cannot bind %s (error %ld)", text, errno);
            if (fd >= 0) ::close(fd);
            return false;
        }
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ks_svcxprt* x = type == SOCK_DGRAM ? ks_svcudp_create(fd) : ks_svctcp_create(fd, 0, 0);
        if (x == nullptr || ks_svc_register(x, BRENX_PROG, BRENX_VERS, dispatch, 0) != 1) {
            log("cannot serve %s", text);
            return false;
        }
        if (type == SOCK_DGRAM) datagram_xprts.push_back(x);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ks_system_init();
    imsg_set_app_name("brenx_server");
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fprintf(stderr, "usage: brenx_server <folder> [address...]\n");
        return 2;
    }
    folder = argv[1];
    read_folder(folder);
    registry_load();
    std::uint16_t port = 0;
    brenx_get_port(nullptr, &port);
    std::vector<const char*> addrs;
    for (int i = 2; i < argc; ++i) addrs.push_back(argv[i]);
    if (addrs.empty()) addrs.push_back("127.0.0.1");
    listen_address = addrs[0];
    for (const char* a : addrs)
        if (!listen_on(a, port)) return 1;
    rt_init();
    if (rt_handle_fd_set(RT_FD_READ, serve_set, reinterpret_cast<rt_fd_set*>(&ks_svc_fdset),
                         nullptr) != 1)
        return 1;
    housekeeping(nullptr);
    std::printf("ready %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    rt_run();
    return 0;
}
