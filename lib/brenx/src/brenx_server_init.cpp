// Start-up of broker-started servers: the socket argument, the lifeline,
// socket allocation and the port ranges of the run-time parameter file.
#include "brenx/brenx_server_init.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "brenx/brenx_msgs.h"
#include "brenx/brenx_service.h"
#include "ks/envutl.h"
#include "ks/imsg.h"
#include "ks/imsg_log.h"
#include "ks/ks_product.h"
#include "ks/pfm.h"
#include "ks/rt.h"
#include "ks/sysutl_host.h"
#include "ks/trace.h"
#include "tbs/cmsg.h"
#include "tbs/product.h"
#include "tbs/status.h"

namespace {

// Indexed by the BRENX_RT_ constants, so a new key goes at the position of its constant. Keys are
// searched for as plain substrings of a line, so no key may be contained in another. An entry
// fewer than BRENX_RT_PARAM_COUNT would leave a null pointer at the end.
constexpr const char* rt_param_keys[BRENX_RT_PARAM_COUNT] = {
    "TCP_RCV_BUF_SZ",
    "UDP_RCV_BUF_SZ",
    "RGY_FLUSH_INTERVAL",
    "IDLE_SLOPE",
    "ZEPHADM_SVR_PORT",
    "WNDXADM_SVR_PORT",
    "WNDXSHP_MIN_PORT",
    "WNDXSHP_MAX_PORT",
    "WNDXSHP_STRICT",
    "CORVANDEL_VIEW_UDP_BUFFER_SIZE",
    "SUPPRESS_LONG_LIVED_QIBRPC_SERVERS",
    "CORVANDEL_VIEW_RDDIR_CACHE_PERCENT",
    "MAX_RGY_WORKER_THREADS",
};

// Port-range decisions, kept for the process under brenx_call_lock.
struct range_state {
    // Set before the file is read, so the three WNDXSHP parameters are read from it once per
    // process, even when they turn out to be missing.
    bool shp_looked = false;
    bool shp_min_found = false, shp_max_found = false, shp_strict_found = false;
    int shp_min = 0, shp_max = 0, shp_strict = 0;
    // Once true, shp_low and shp_high are the answer and neither the file nor the environment is
    // consulted again.
    bool shp_accepted = false;
    std::uint16_t shp_low = 0, shp_high = 0;
    bool adm_looked = false, adm_accepted = false;
    std::uint16_t adm_port = 0;
    bool wadm_looked = false, wadm_accepted = false;
    std::uint16_t wadm_port = 0;
    // Shared by all programs: set while the WNDXSHP range is worked out, yet reported for
    // whichever program is asked about. Nothing but the reset clears it.
    int strict = 0;
};
range_state ranges;

// The buffer is static so that the returned pointer outlives the call, and per thread so that
// concurrent callers don't overwrite each other's text.
const char* ipversion_env() {
    static thread_local char buf[256];
    return getenv_safe("TOVIN_IP_VERSION", buf, sizeof buf, nullptr);
}

// The callers act on 4 (IPv4 alone) and 6 (IPv6 alone). Unset or non-numeric text gives 0, which
// restricts nothing.
int ipversion() {
    const char* v = ipversion_env();
    return v != nullptr ? std::atoi(v) : 0;
}

bool traced(int level) {
    return imsg_get_desired_verbosity() > 0 && imsg_should_trace(BRENX_SUBSYS, level);
}

void print_internal(const char* op, const char* text) {
    imsg_print_shared(IMSG_ERROR, BRENX_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                      op, text);
}

// Whatever is not SOCK_STREAM counts as UDP, so callers must have narrowed the type to stream or
// datagram first.
int protocol_of(int socktype) {
    return socktype == SOCK_STREAM ? BRENX_PROTOCOL_TCP : BRENX_PROTOCOL_UDP;
}

// Binds fd to addr, trying the program's range lowest port first when asked.
// 0, 1035 when no port of the range binds (message 76), 1001 when a plain
// bind fails (the internal message when verbose).
tbs_status_t bind_with_range(int fd, struct sockaddr* addr, socklen_t len, std::uint32_t prog,
                             int use_range, int verbose) {
    // Held across the range lookup and the whole port search. brenx_bindport_has_port_range takes
    // the same lock again, so it has to be one that its owner may re-enter.
    brenx_lock_guard lock;
    std::uint16_t low = 0, high = 0;
    int strict = 0;
    if (use_range && brenx_bindport_has_port_range(prog, &low, &high, &strict)) {
        // The counter is wider than a port on purpose: with high at 65535 a 16-bit counter would
        // wrap to 0 and the loop would never end.
        for (std::uint32_t p = low; p <= high; ++p) {
            // The caller's address is rewritten on each try, so on success it holds the port that
            // was bound, and after a failed search the last one tried.
            sysutl_sockaddr_set_port(addr, htons(static_cast<in_port_t>(p)));
            if (::bind(fd, addr, len) == 0) return TBS_STATUS_OK;
        }
        imsg_print(IMSG_ERROR, &_brenx_brenx_msg_table, BRENX_MSG_NO_PORT_IN_RANGE, int{low},
                   int{high});
        return BRENX_ST_NO_PORT_IN_RANGE;
    }
    // Reached when no range was asked for or none is configured; the address is then bound exactly
    // as the caller filled it in.
    if (::bind(fd, addr, len) == 0) return TBS_STATUS_OK;
    if (verbose) print_internal("bind", imsg_strerror(errno));
    return TBS_ST_ERROR;
}

// A socket of the family and type bound to the wildcard address, with its
// bound address in desc; IPv6 sockets are IPv6-only.
tbs_status_t make_bound_socket(int family, int socktype, std::uint32_t prog, int use_range,
                               int verbose, brenx_socket_desc* desc) {
    // Set first so that a failure on any later path leaves a descriptor that can't be mistaken for
    // an open socket. On success the caller owns the fd and must close it.
    desc->fd = -1;
    const int fd = ::socket(family, socktype, 0);
    if (fd < 0) return TBS_ST_ERROR;
    if (family == AF_INET6) {
        // Has to happen before the bind. With IPv6-only set, an IPv4 socket can take the same port
        // number beside this one; a dual-stack socket could conflict with it.
        int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    // Built in a local and copied out at the end, so the caller never sees a half-filled
    // descriptor.
    brenx_socket_desc d{};
    sysutl_sockaddr_any_init(family, &d.addr.sa);
    socklen_t len = static_cast<socklen_t>(sysutl_sockaddr_size(&d.addr.sa));
    // The distinct status for an exhausted range is folded into the general error here; callers
    // that need to tell them apart use brenx_bindport.
    if (bind_with_range(fd, &d.addr.sa, len, prog, use_range, verbose) != TBS_STATUS_OK) {
        ::close(fd);
        return TBS_ST_ERROR;
    }
    // getsockname takes the length as the buffer size and overwrites it, so it is set back to the
    // full address storage. The call is what reveals the port if the kernel chose it.
    len = sizeof d.addr;
    if (::getsockname(fd, &d.addr.sa, &len) != 0) {
        if (verbose)
            imsg_print_shared(IMSG_ERROR, BRENX_SUBSYS, &_brenx_brenx_msg_table,
                              BRENX_MSG_GETSOCKNAME, imsg_strerror(errno));
        ::close(fd);
        return TBS_ST_ERROR;
    }
    d.fd = fd;
    d.protocol = protocol_of(socktype);
    *desc = d;
    return TBS_STATUS_OK;
}

// A decimal number at p without sign; false when none.
bool read_number(const char*& p, int* out) {
    // Requires at least one digit, which also rejects signs, blanks and an empty string. For
    // "12,tcp" the result is 12 and p is left on the comma.
    if (*p < '0' || *p > '9') return false;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        // Checked after each digit, so an overlong number fails instead of being cut down to an
        // int; *out is then not written.
        if (v > INT_MAX) return false;
        ++p;
    }
    *out = static_cast<int>(v);
    return true;
}

// Parses one "<fd>,<transport>" entry that starts at p and ends before the
// next ":" or the end; false when malformed.
bool parse_entry(const char* p, int* fd, int* protocol) {
    if (*p == '-' || *p == '+') return false;
    if (!read_number(p, fd) || *p != ',') return false;
    ++p;
    const char* end = std::strchr(p, ':');
    // The length is compared as well as the letters, so "tcpx" or "tc" is refused, while in
    // "8,udp:9,tcp" the first entry ends at the colon.
    const std::size_t len = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (len == 3 && std::strncmp(p, "udp", 3) == 0) {
        *protocol = BRENX_PROTOCOL_UDP;
        return true;
    }
    if (len == 3 && std::strncmp(p, "tcp", 3) == 0) {
        *protocol = BRENX_PROTOCOL_TCP;
        return true;
    }
    return false;
}

tbs_status_t bad_switch(const char* arg) {
    imsg_print(IMSG_ERROR, &_brenx_brenx_msg_table, BRENX_MSG_INVALID_SWITCH, arg);
    return TBS_ST_ERROR;
}

}  // namespace

int brenx_ip_version() {
    return ipversion();
}

// Registered by brenx_server_get_sockets for read events on the lifeline descriptor. It ignores
// both arguments and reads nothing from the descriptor.
void brenx_handle_lifeline(int, void*) {
    pfm_raise(4);
}

// Takes the last argument in the form "-S<lifeline>:<fd>,<transport>:...". For "-S7:8,udp:9,tcp"
// the lifeline is 7 and descs receives fd 8 as UDP and fd 9 as TCP. TBS_ST_NOT_FOUND means there
// was no such argument, and argc is then unchanged. Once the lifeline number has parsed, the
// argument is removed from argc, even if a later step fails.
tbs_status_t brenx_server_get_sockets(int* argc, char** argv, brenx_socket_desc* descs,
                                      int capacity, int* count) {
    if (*argc < 2) return TBS_ST_NOT_FOUND;
    *count = 0;
    const char* arg = argv[*argc - 1];
    if (arg == nullptr || std::strncmp(arg, "-S", 2) != 0) return TBS_ST_NOT_FOUND;
    const char* p = arg + 2;
    int lifeline = 0;
    if (!read_number(p, &lifeline)) return TBS_ST_NOT_FOUND;
    *argc -= 1;
    // A lifeline that is no open descriptor cannot tell the server anything.
    if (::fcntl(lifeline, F_GETFD) < 0) return bad_switch(arg);
    PFM_ASSERT(rt_handle_fd(RT_FD_READ, brenx_handle_lifeline, lifeline, nullptr) == 1);
    // Each colon introduces one entry. With no colon at all the loop is skipped and the call
    // succeeds with a count of 0.
    const char* colon = std::strchr(arg, ':');
    while (colon != nullptr) {
        int fd = -1, protocol = 0;
        // The empty-entry test catches a trailing colon, as in "-S7:8,udp:".
        if (colon[1] == '\0' || !parse_entry(colon + 1, &fd, &protocol)) return bad_switch(arg);
        // Checked before the slot is touched, so surplus entries are an error rather than being
        // dropped.
        if (*count >= capacity) return bad_switch(arg);
        brenx_socket_desc& d = descs[*count];
        d = brenx_socket_desc{};
        d.fd = fd;
        d.protocol = protocol;
        socklen_t len = sizeof d.addr;
        // The sockets arrive already open, so their address is asked of the kernel. An fd that is
        // not a socket fails here, with count still covering the entries before it.
        if (::getsockname(fd, &d.addr.sa, &len) != 0) {
            imsg_print(IMSG_ERROR, &_brenx_brenx_msg_table, BRENX_MSG_GETSOCKNAME,
                       imsg_strerror(errno));
            return TBS_ST_ERROR;
        }
        *count += 1;
        colon = std::strchr(colon + 1, ':');
    }
    return TBS_STATUS_OK;
}

tbs_status_t brenx_alloc_one_socket(int family, int socktype, std::uint32_t prog, int use_range,
                                    int verbose, brenx_socket_desc* desc) {
    PFM_ASSERT(family == AF_INET || family == AF_INET6);
    PFM_ASSERT(socktype == SOCK_DGRAM || socktype == SOCK_STREAM);
    // A family excluded by the configured IP version is refused before any socket is created, and
    // desc is left untouched in that case.
    const int v = ipversion();
    if (family == AF_INET6 && v == 4) {
        imsg_print(IMSG_WARNING, &_brenx_brenx_msg_table, BRENX_MSG_ONLY_INET4);
        return TBS_ST_ERROR;
    }
    if (family == AF_INET && v == 6) {
        imsg_print(IMSG_WARNING, &_brenx_brenx_msg_table, BRENX_MSG_ONLY_INET6);
        return TBS_ST_ERROR;
    }
    return make_bound_socket(family, socktype, prog, use_range, verbose, desc);
}

// Tries IPv6 first, then IPv4, and succeeds if at least one was allocated. descs must have room
// for two entries, and count tells how many are filled, from index 0 up.
tbs_status_t brenx_alloc_sockets(int protocol, int use_range, std::uint32_t prog,
                                 brenx_socket_desc* descs, int* count) {
    const int socktype = brenx_protocol_socktype(protocol);
    PFM_ASSERT(socktype == SOCK_DGRAM || socktype == SOCK_STREAM);
    bool v6 = false;
    if (ipversion() == 4) {
        imsg_print(IMSG_WARNING, &_brenx_brenx_msg_table, BRENX_MSG_ONLY_INET4);
    } else {
        // Calls make_bound_socket directly because the version check has just been made; going
        // through brenx_alloc_one_socket would repeat it.
        v6 = make_bound_socket(AF_INET6, socktype, prog, use_range, 1, &descs[0]) == TBS_STATUS_OK;
    }
    if (v6) {
        // With a port range the IPv4 search starts again from the lowest port, so the two sockets
        // can end up on different ports.
        if (brenx_alloc_one_socket(AF_INET, socktype, prog, use_range, 1, &descs[1]) !=
            TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, &_brenx_brenx_msg_table, BRENX_MSG_NO_SOCKET, "");
            *count = 1;
        } else {
            *count = 2;
        }
    } else {
        if (traced(1)) imsg_print(IMSG_ERROR, &_brenx_brenx_msg_table, BRENX_MSG_NO_INET6_SOCKET);
        // Without an IPv6 socket the IPv4 one goes into slot 0, so the filled entries stay
        // contiguous. If this fails too, nothing was allocated and the call fails.
        if (brenx_alloc_one_socket(AF_INET, socktype, prog, use_range, 1, &descs[0]) !=
            TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, &_brenx_brenx_msg_table, BRENX_MSG_NO_SOCKET, "");
            *count = 0;
            return TBS_ST_ERROR;
        }
        *count = 1;
    }
    if (traced(3))
        for (int i = 0; i < *count; ++i) {
            imsg_print(IMSG_OK, &_brenx_brenx_msg_table, BRENX_MSG_SOCKET_ALLOCATED);
            brenx_print_socket_info(&descs[i]);
        }
    return TBS_STATUS_OK;
}

tbs_status_t brenx_bindport(int fd, struct sockaddr* addr, socklen_t len, std::uint32_t prog,
                            int use_range, int verbose) {
    return bind_with_range(fd, addr, len, prog, use_range, verbose);
}

// Returns 1 with low and high set, or 0 with both left unwritten; strict is written either way.
// Programs other than the three named here have no range.
int brenx_bindport_has_port_range(std::uint32_t prog, std::uint16_t* low, std::uint16_t* high,
                                  int* strict) {
    brenx_lock_guard lock;
    range_state& r = ranges;
    int found = 0;
    auto param = [](int index, bool* present, int* value) {
        *present = brenx_get_rt_param(index, value) == TBS_STATUS_OK;
    };
    if (prog == BRENX_PROG_WNDXSHP) {
        if (r.shp_accepted) {
            *low = r.shp_low;
            *high = r.shp_high;
            found = 1;
        } else {
            int lo = 0, hi = 0;
            bool have = true;
            if (!r.shp_looked) {
                r.shp_looked = true;
                param(BRENX_RT_WNDXSHP_MIN_PORT, &r.shp_min_found, &r.shp_min);
                param(BRENX_RT_WNDXSHP_MAX_PORT, &r.shp_max_found, &r.shp_max);
                param(BRENX_RT_WNDXSHP_STRICT, &r.shp_strict_found, &r.shp_strict);
                // The file values reach lo and hi on the first look alone. On later calls both
                // stay 0 unless the environment supplies them, so a file range that was turned
                // down once is not tried again.
                lo = r.shp_min;
                hi = r.shp_max;
            }
            // The environment replaces the file's pair as a whole when either end is missing
            // there; one end from each source is never mixed. Unlike the file, it is looked at
            // again on each call until a range is accepted.
            if (!(r.shp_min_found && r.shp_max_found)) {
                char b1[256], b2[256];
                const char* e1 = getenv_safe("CORVANDEL_MIN_PORT", b1, sizeof b1, nullptr);
                const char* e2 = getenv_safe("CORVANDEL_MAX_PORT", b2, sizeof b2, nullptr);
                if (e1 == nullptr || e2 == nullptr) {
                    have = false;
                } else {
                    lo = std::atoi(e1);
                    hi = std::atoi(e2);
                    r.strict = 1;
                }
            }
            // The comparison is strict, so equal ends, including the 0 and 0 of a repeated call,
            // give no range.
            if (have && lo < hi) {
                if (r.shp_strict_found && r.shp_strict == 1) r.strict = 1;
                if (lo != 0 && hi != 0) {
                    // Clamped before the narrowing casts: 1000 to 70000 becomes 1026 to 65535,
                    // whereas 70000 cast directly to 16 bits would turn into 4464.
                    if (lo < 1026) lo = 1026;
                    if (hi > 65535) hi = 65535;
                    r.shp_accepted = true;
                    r.shp_low = static_cast<std::uint16_t>(lo);
                    r.shp_high = static_cast<std::uint16_t>(hi);
                    *low = r.shp_low;
                    *high = r.shp_high;
                    found = 1;
                }
            }
        }
    } else if (prog == BRENX_PROG_ZEPHADM || prog == BRENX_PROG_WNDXADM) {
        const bool adm = prog == BRENX_PROG_ZEPHADM;
        // References into the shared state let one body serve both programs while each keeps its
        // own flags and port.
        bool& looked = adm ? r.adm_looked : r.wadm_looked;
        bool& accepted = adm ? r.adm_accepted : r.wadm_accepted;
        std::uint16_t& port = adm ? r.adm_port : r.wadm_port;
        // The file is consulted once per program. A missing or zero value is remembered as no port
        // until the state is reset.
        if (!accepted && !looked) {
            looked = true;
            int v = 0;
            bool present = false;
            param(adm ? BRENX_RT_ZEPHADM_SVR_PORT : BRENX_RT_WNDXADM_SVR_PORT, &present, &v);
            if (present && v != 0) {
                // The two programs have limits one apart, so the same out-of-range setting still
                // gives them different ports: 80 becomes 1024 for ZEPHADM and 1025 for WNDXADM.
                const int lo = adm ? 1024 : 1025, hi = adm ? 65533 : 65534;
                if (v < lo) v = lo;
                if (v > hi) v = hi;
                port = static_cast<std::uint16_t>(v);
                accepted = true;
            }
        }
        // A fixed port is reported as a range of one, low equal to high, so the search in
        // bind_with_range makes a single attempt.
        if (accepted) {
            *low = *high = port;
            found = 1;
        }
    }
    *strict = r.strict;
    return found;
}

// Opens and scans the file anew on each call; callers that want a stable answer must keep it, as
// the port ranges do. TBS_ST_ENOENT means no file or no such key, TBS_ST_ERROR a bad index or a
// key without a usable number. The value is 0 in all failures.
tbs_status_t brenx_get_rt_param(int index, int* value) {
    *value = 0;
    if (index < 0 || index >= BRENX_RT_PARAM_COUNT) return TBS_ST_ERROR;
    char path[1024];
    tbs_product_config_dir(path, BRENX_RT_PARAMS_FILE);
    std::ifstream in(path);
    if (!in) return TBS_ST_ENOENT;
    const char* key = rt_param_keys[index];
    std::string line;
    // Every line is examined, the last one also without a newline.
    while (std::getline(in, line)) {
        // Comments are cut off before the search, so a commented-out key is not found and digits
        // in a trailing comment are not taken as the value.
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        // The first line containing the key decides: "IDLE_SLOPE = 12 # 30" gives 12, and later
        // lines with the same key are not read.
        const std::size_t at = line.find(key);
        if (at == std::string::npos) continue;
        // The first decimal number after the key's position.
        const char* p = line.c_str() + at;
        while (*p != '\0' && (*p < '0' || *p > '9')) ++p;
        int v = 0;
        // Also fails when the scan above ran to the end of the line without meeting a digit, or
        // when the number exceeds INT_MAX.
        if (!read_number(p, &v)) return TBS_ST_ERROR;
        *value = v;
        return TBS_STATUS_OK;
    }
    return TBS_ST_ENOENT;
}

// The port is delivered in host byte order, unlike the one stored in the socket address.
tbs_status_t brenx_server_port_from_desc(const brenx_socket_desc* desc, brenx_server_port_t* port) {
    const int family = desc->addr.sa.sa_family;
    if (family != AF_INET && family != AF_INET6) return TBS_ST_ERROR;
    in_port_t p = 0;
    sysutl_sockaddr_get_port(&desc->addr.sa, &p);
    port->family = family;
    port->port = ntohs(p);
    return TBS_STATUS_OK;
}

tbs_status_t brenx_port_list_from_socket_vec(const brenx_socket_desc* descs, int count,
                                             brenx_server_port_list_t* list) {
    list->count = 0;
    // The list is limited to two ports, which matches the most that brenx_alloc_sockets delivers.
    if (count >= 3) return TBS_ST_ERROR;
    for (int i = 0; i < count; ++i) {
        if (brenx_server_port_from_desc(&descs[i], &list->ports[i]) != TBS_STATUS_OK)
            return TBS_ST_ERROR;
        // Raised after each conversion, so if one fails the count covers just the entries that are
        // valid.
        list->count += 1;
    }
    return TBS_STATUS_OK;
}

void brenx_print_socket_info(const brenx_socket_desc* desc) {
    const int family = desc->addr.sa.sa_family;
    const char* fname = family == AF_INET ? "AF_INET" : family == AF_INET6 ? "AF_INET6" : "UNKNOWN";
    in_port_t p = 0;
    // For an unknown family the port is not extracted, and the message shows 0.
    if (family == AF_INET || family == AF_INET6) sysutl_sockaddr_get_port(&desc->addr.sa, &p);
    const char* proto = desc->protocol == BRENX_PROTOCOL_TCP   ? "TCP"
                        : desc->protocol == BRENX_PROTOCOL_UDP ? "UDP"
                                                               : "UNKNOWN";
    imsg_print(IMSG_OK, &_brenx_brenx_msg_table, BRENX_MSG_SOCKET_INFO, fname, desc->fd,
               int{ntohs(p)}, proto);
}

// If name is not null it must point to at least 1024 bytes, since that size is assumed when the
// name is copied out.
void brenx_common_server_init(int, char** argv, char* name) {
    ks_system_init();
    char pid[24];
    std::snprintf(pid, sizeof pid, "(%d)", static_cast<int>(::getpid()));
    std::string app = argv != nullptr && argv[0] != nullptr ? argv[0] : "";
    // Shortens the program path rather than the pid, so the suffix survives and the whole fits in
    // 1024 bytes with its terminator. With "(1234)" the path keeps at most 1017 characters.
    if (app.size() + std::strlen(pid) > 1023) app.resize(1023 - std::strlen(pid));
    app += pid;
    imsg_set_app_name(app.c_str());
    if (name != nullptr) std::snprintf(name, 1024, "%s", app.c_str());
    // Adopts the locale of the environment; without this call a C program stays in the "C" locale.
    std::setlocale(LC_ALL, "");
}

void brenx_setup_server_log_file(const char* log_name) {
    char path[1024];
    tbs_product_log_dir(path, log_name);
    imsg_init_daemon(path);
}

void brenx_reset_port_ranges_for_test() {
    brenx_lock_guard lock;
    // Clears the looked and accepted flags together with strict, so the next query reads the
    // parameter file and environment afresh.
    ranges = range_state{};
}
