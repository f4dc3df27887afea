/*
 * Resolves the port of the service and reports its fixed settings. The port is looked up once,
 * kept in brenx_wk_port in host byte order, and handed out from there until
 * brenx_reset_port_for_test clears it. The functions that touch the port hold a brenx_lock_guard,
 * so a first lookup finishes before another caller reads the result.
 */
#include "brenx/brenx_service.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "brenx/brenx_msgs.h"
#include "brenx/brenx_proto.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/sysutl_host.h"
#include "tbs/product.h"

zephthread_mutex brenx_call_lock = ZEPHTHREAD_MUTEX_INITIALIZER;

namespace {
// Zero means not resolved yet and makes brenx_get_port look again.
std::uint16_t brenx_wk_port = 0;
}

int brenx_current_protocol() {
    for (int i = 1; i <= 2; ++i)
        if (std::strcmp(brenx_protocol_names[i], BRENX_SERVICE_PROTO) == 0) return i;
    return BRENX_PROTOCOL_NONE;
}

tbs_status_t brenx_get_port(const char*, std::uint16_t* port) {
    brenx_lock_guard lock;
    if (brenx_wk_port == 0) {
        char marker[1024];
        tbs_product_host_priv_dir(marker, BRENX_WK_CONFIG_FILE);
        // The marker file forces the well-known port and skips the service lookup.
        if (fileutl_exists(marker, 1) == 1) {
            brenx_wk_port = BRENX_WK_PORT;
        } else {
            const int socktype = std::strncmp(BRENX_SERVICE_PROTO, "tcp", 3) == 0   ? SOCK_STREAM
                                 : std::strncmp(BRENX_SERVICE_PROTO, "udp", 3) == 0 ? SOCK_DGRAM
                                                                                    : 0;
            struct addrinfo* res = nullptr;
            int rc = sysutl_host_addr(nullptr, BRENX_SERVICE_NAME, socktype, &res);
            if (rc != 0) rc = sysutl_host_addr(nullptr, BRENX_SERVICE_ALT_NAME, socktype, &res);
            in_port_t found = 0;
            // The sockaddr port is in network byte order, hence the ntohs below.
            if (rc == 0 && res != nullptr) sysutl_sockaddr_get_port(res->ai_addr, &found);
            if (res != nullptr) freeaddrinfo(res);
            if (found != 0) {
                brenx_wk_port = ntohs(found);
            } else {
                imsg_print(IMSG_ERROR, &_brenx_brenx_msg_table, BRENX_MSG_NO_SERVICE_PORT,
                           BRENX_SERVICE_NAME, BRENX_SERVICE_PROTO,
                           rc != 0 ? gai_strerror(rc) : "no port", int{BRENX_WK_PORT});
                // The fallback is cached too, so later calls do not repeat the lookup.
                brenx_wk_port = BRENX_WK_PORT;
            }
        }
    }
    *port = brenx_wk_port;
    return TBS_STATUS_OK;
}

int brenxsvr_get_server_type() {
    brenx_lock_guard lock;
    return BRENX_SERVER_TYPE;
}

void brenxsvr_get_server_socket(const char** service, const char** proto, const char** marker,
                                std::uint16_t* port) {
    brenx_lock_guard lock;
    if (service != nullptr) *service = BRENX_SERVICE_NAME;
    if (proto != nullptr) *proto = BRENX_SERVICE_PROTO;
    if (marker != nullptr) *marker = BRENX_WK_CONFIG_FILE;
    // This is the fixed port, not the one brenx_get_port may have found by lookup.
    if (port != nullptr) *port = BRENX_WK_PORT;
}

void brenx_reset_port_for_test() {
    brenx_lock_guard lock;
    brenx_wk_port = 0;
}
