// The broker client's process-wide settings and lock: the broker service
// (name, transport, marker file, fixed port), the broker port look-up, and
// brenx_call_lock, the recursive lock every broker call and every bind of a
// broker-started server's sockets holds.
#pragma once

#include <cstdint>

#include "ks/zephthread.h"
#include "tbs/types.h"

inline constexpr const char* BRENX_SERVICE_NAME = "brenx";
inline constexpr const char* BRENX_SERVICE_ALT_NAME = "corvandel";
inline constexpr const char* BRENX_SERVICE_PROTO = "udp";
inline constexpr const char* BRENX_WK_CONFIG_FILE = ".brenx_well_known_port";
inline constexpr std::uint16_t BRENX_WK_PORT = 371;
inline constexpr int BRENX_SERVER_TYPE = 0;

extern zephthread_mutex brenx_call_lock;

// Holds a zephthread mutex for a scope.
class brenx_mutex_guard {
public:
    explicit brenx_mutex_guard(zephthread_mutex* m) : m_(m) { zephthread_mutex_lock(m_); }
    ~brenx_mutex_guard() { zephthread_mutex_unlock(m_); }
    brenx_mutex_guard(const brenx_mutex_guard&) = delete;
    brenx_mutex_guard& operator=(const brenx_mutex_guard&) = delete;

private:
    zephthread_mutex* m_;
};

// Holds brenx_call_lock for a scope.
class brenx_lock_guard : public brenx_mutex_guard {
public:
    brenx_lock_guard() : brenx_mutex_guard(&brenx_call_lock) {}
};

// The transport index of the service transport (1 udp, 2 tcp).
int brenx_current_protocol();

// The broker port (host order), looked up once per process: 371 when the
// marker file lies in the host's private data directory, else the services
// entry "brenx" (then "corvandel") of the service transport, else 371 after
// message 25.  The host is not used.  Always 0.
tbs_status_t brenx_get_port(const char* host, std::uint16_t* port);

int brenxsvr_get_server_type();
void brenxsvr_get_server_socket(const char** service, const char** proto, const char** marker,
                                std::uint16_t* port);

// Test support: forget the port found so far.
void brenx_reset_port_for_test();
