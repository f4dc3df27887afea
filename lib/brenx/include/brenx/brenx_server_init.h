// Start-up of a broker-started server: the socket argument the broker
// passes, the lifeline, listening sockets for either address family, port
// ranges and the broker's run-time parameter file.
//
// Socket argument (the last command-line argument): "-S" and the lifeline
// descriptor, then per socket ":" descriptor "," transport ("udp" or
// "tcp"), e.g. -S5:6,udp:7,tcp.  The lifeline becoming readable means the
// broker has gone; the process then gets its terminate condition.
//
// Run-time parameter file: "services/brenx_rt_params.conf" under the
// product configuration directory; text after "#" is a comment; a key is
// found on the first line that holds it, its value is the first decimal
// number after it (a minus sign is skipped).
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "brenx/brenx_proto.h"
#include "tbs/types.h"

inline constexpr const char* BRENX_RT_PARAMS_FILE = "services/brenx_rt_params.conf";
inline constexpr tbs_status_t BRENX_ST_NO_PORT_IN_RANGE = 1035;

struct brenx_socket_desc {
    int fd;  // -1 when none
    brenx_sockaddr_t addr;
    int protocol;  // 1 udp, 2 tcp
};

enum brenx_rt_param_t {
    BRENX_RT_TCP_RCV_BUF_SZ = 0,
    BRENX_RT_UDP_RCV_BUF_SZ = 1,
    BRENX_RT_RGY_FLUSH_INTERVAL = 2,
    BRENX_RT_IDLE_SLOPE = 3,
    BRENX_RT_ZEPHADM_SVR_PORT = 4,
    BRENX_RT_WNDXADM_SVR_PORT = 5,
    BRENX_RT_WNDXSHP_MIN_PORT = 6,
    BRENX_RT_WNDXSHP_MAX_PORT = 7,
    BRENX_RT_WNDXSHP_STRICT = 8,
    BRENX_RT_VIEW_UDP_BUFFER_SIZE = 9,
    BRENX_RT_SUPPRESS_LONG_LIVED_QIBRPC_SERVERS = 10,
    BRENX_RT_VIEW_RDDIR_CACHE_PERCENT = 11,
    BRENX_RT_MAX_RGY_WORKER_THREADS = 12,
    BRENX_RT_PARAM_COUNT = 13,
};

// Programs with a port range.
inline constexpr std::uint32_t BRENX_PROG_WNDXSHP = 390520;
inline constexpr std::uint32_t BRENX_PROG_ZEPHADM = 390523;
inline constexpr std::uint32_t BRENX_PROG_WNDXADM = 390529;

// Parses and removes the socket argument, arms the lifeline and fills
// descs (room for capacity entries) and *count.  0; 1002 without a socket
// argument (*argc and *count untouched when argc < 2); 1001 after message 58
// for a malformed argument, a lifeline that is no open descriptor, or more
// sockets than capacity, or after message 22 when a socket has no name.
// Descriptors parsed before an error stay in descs and *count.
tbs_status_t brenx_server_get_sockets(int* argc, char** argv, brenx_socket_desc* descs,
                                      int capacity, int* count);
// One socket per address family for one transport (1 udp, 2 tcp), IPv6
// first (made IPv6-only, so that the IPv4 socket can share a fixed port);
// descs has room for two.  0, or 1001 when none could be made.
tbs_status_t brenx_alloc_sockets(int protocol, int use_range, std::uint32_t prog,
                                 brenx_socket_desc* descs, int* count);
// One socket of the family (AF_INET, AF_INET6) and socket type, bound to
// the wildcard address.  0 or 1001.
tbs_status_t brenx_alloc_one_socket(int family, int socktype, std::uint32_t prog, int use_range,
                                    int verbose, brenx_socket_desc* desc);
// Binds the caller's socket with the port-range rules: 0, 1035 when no port
// of the range binds, 1001 when a plain bind fails.
tbs_status_t brenx_bindport(int fd, struct sockaddr* addr, socklen_t len, std::uint32_t prog,
                            int use_range, int verbose);
int brenx_bindport_has_port_range(std::uint32_t prog, std::uint16_t* low, std::uint16_t* high,
                                  int* strict);
// 0 and the value; 1001 for a bad index or a key without a number; 1052
// without the file or the key.  The value is 0 unless found.
tbs_status_t brenx_get_rt_param(int index, int* value);
tbs_status_t brenx_port_list_from_socket_vec(const brenx_socket_desc* descs, int count,
                                             brenx_server_port_list_t* list);
tbs_status_t brenx_server_port_from_desc(const brenx_socket_desc* desc, brenx_server_port_t* port);
void brenx_print_socket_info(const brenx_socket_desc* desc);
// The system initialisation, the application name "<argv[0]>(<pid>)" (into
// name, 1,024 bytes, when given; the program name is cut so that the process
// id always shows) and the locale.
void brenx_common_server_init(int argc, char** argv, char* name);
void brenx_setup_server_log_file(const char* log_name);

// TOVIN_IP_VERSION as a number (4: IPv4 only, 6: IPv6 only), 0 when unset.
int brenx_ip_version();

// The lifeline handler: raises the terminate condition.
void brenx_handle_lifeline(int fd, void* arg);

// Test support: forget the port ranges decided so far.
void brenx_reset_port_ranges_for_test();
