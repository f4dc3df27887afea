// Message tables of the broker library ("brenx_lib"): the broker client's
// table (subsystem "xdr/brenx", set 64), the registry client's ("registry",
// set 51), the client list's ("clnt_list", set 71) and the time-zone table
// ("clnt_timezone", set 73).  Catalog numbers are the indexes plus one.
#pragma once

#include "ks/imsg.h"

inline constexpr const char* BRENX_SUBSYS = "xdr/brenx";
inline constexpr const char* RGY_SUBSYS = "registry";
inline constexpr const char* CLNT_LIST_SUBSYS = "clnt_list";

extern const imsg_msg_table _brenx_brenx_msg_table;
extern const imsg_msg_table _registry_brenx_msg_table;
extern const imsg_msg_table _clnt_list_brenx_msg_table;
extern const imsg_msg_table _clnt_timezone_brenx_msg_table;

// Indexes of _brenx_brenx_msg_table in use.
enum {
    BRENX_MSG_NO_SOCKET = 5,             // "can't create a socket: %s\n"
    BRENX_MSG_GETSOCKNAME = 22,          // "getsockname: %s\n"
    BRENX_MSG_NO_SERVICE_PORT = 25,      // "Unable to get port for service ..."
    BRENX_MSG_UNKNOWN_HOST = 27,         // "Unknown host '%s': %s\n"
    BRENX_MSG_NO_BROKER_ON_HOST = 28,    // "Unable to find brenx_server on host '%s'\n"
    BRENX_MSG_CANNOT_CONTACT = 33,       // "Unable to contact brenx_server on host '%s'\n"
    BRENX_MSG_INVALID_SWITCH = 58,       // "Invalid syntax for switch: %s"
    BRENX_MSG_CONNECT_FAILED = 72,       // "connect failed: %s\n"
    BRENX_MSG_NO_PORT_IN_RANGE = 76,     // "Unable to allocate port in specified range: %d, %d\n"
    BRENX_MSG_CLIENT_ONLY = 91,          // client-only configuration
    BRENX_MSG_GENERIC_HANDLE = 102,      // generic services handle for another program
    BRENX_MSG_SERVER_NOT_FOUND = 115,    // "Unable to find %s (uuid: %s path: %s) ..."
    BRENX_MSG_PRIVILEGED_ONLY = 116,     // "Only privileged users may perform ..."
    BRENX_MSG_NO_CONNECTION = 117,       // "Unable to create connection to %s on host %s.\n"
    BRENX_MSG_SOCKET_INFO = 119,         // "Socket info: family = %s, fd = %d, ..."
    BRENX_MSG_NO_INET6_SOCKET = 120,     // "can't create AF_INET6 socket.\n"
    BRENX_MSG_SOCKET_ALLOCATED = 121,    // "Successfully allocated socket.\n"
    BRENX_MSG_ONLY_INET4 = 122,          // "Environment variable only allows AF_INET4 sockets.\n"
    BRENX_MSG_ONLY_INET6 = 123,          // "Environment variable only allows AF_INET6 sockets.\n"
    BRENX_MSG_GROUP_SUBSTITUTION = 128,  // "Server group list substitution enabled, ..."
    BRENX_MSG_COUNT = 130,
};

// Indexes of _registry_brenx_msg_table in use.
enum {
    RGY_MSG_SVR_CONF_LOAD = 11,     // "Trouble loading registry server config file, ..."
    RGY_MSG_SVR_CONF_FORMAT = 12,   // "Invalid registry config file format \"%s\".\n"
    RGY_MSG_SVR_TYPE = 16,          // "Registry server type is \"%s\".\n"
    RGY_MSG_TROUBLE = 29,           // "Trouble contacting registry on host \"%s\": %s.\n"
    RGY_MSG_PASSWORD_PROMPT = 40,   // "Registry password: "
    RGY_MSG_ACCESS_DENIED = 41,     // "Access for privileged modification of the\n"
    RGY_MSG_ACCESS_DENIED2 = 42,    // "registry was denied.\n"
    RGY_MSG_NO_PASSWORD = 43,       // "The registry does not have a configured password.\n"
    RGY_MSG_BAD_CONF_REQUEST = 77,  // "Bad registry configuration request with \"%s\".\n"
    RGY_MSG_CACHE_STATS = 80,       // "rgy cache stats: ..."
    RGY_MSG_CACHE_STALE = 81,       // "rgy %s stale cache <%s,%s> in %s @ %lu, %ld: %lu, %ld, %s\n"
    RGY_MSG_CACHE_FOUND = 82,       // "rgy %s cache found <%s,%s> in %s @ %lu, %ld\n"
    RGY_MSG_CACHE_MISSING = 83,     // "rgy %s cache missing <%s,%s> in %s @ %lu, %ld\n"
    RGY_MSG_NOT_STANDBY = 92,       // "\"%s\" is not a STANDBY registry server.\n"
    RGY_MSG_CANNOT_DEMOTE = 93,     // "Cannot demote MASTER registry server \"%s\".\n"
    RGY_MSG_UNKNOWN_TYPE = 94,      // "Unrecognized registry server type.\n"
    RGY_MSG_UNRECOVERABLE = 95,     // "Unrecoverable error has occurred. ..."
    RGY_MSG_NOT_PROMOTED = 96,  // "The registry server was not promoted from a STANDBY server.\n"
    RGY_MSG_CANNOT_START = 99,  // "Unable to start registry service on host \"%s\": %s.\n"
    RGY_MSG_COUNT = 100,
};

// Indexes of _clnt_list_brenx_msg_table in use.
enum {
    CLNT_LIST_MSG_FSYNC = 8,         // "Unable to force write client list file \"%s\": %s.\n"
    CLNT_LIST_MSG_CLOSE = 9,         // "Unable to close client list file \"%s\": %s.\n"
    CLNT_LIST_MSG_ENTERING = 18,     // "Entering function \"%s\"\n"
    CLNT_LIST_MSG_WROTE = 19,        // "Wrote %d lines to file %s\n"
    CLNT_LIST_MSG_NO_HOSTINFO = 23,  // "Unable to get host information for host \"%s\": %s.\n"
    CLNT_LIST_MSG_NO_OS_NAME = 24,   // "No OS-Name info for server \"%s\".\n"
    CLNT_LIST_MSG_NO_PLATFORM = 25,  // "Unable to get local host's platform information.\n"
    CLNT_LIST_MSG_COUNT = 26,
};

// Indexes of _clnt_timezone_brenx_msg_table.
enum {
    CLNT_TZ_MSG_SUCCESS = 0,
    CLNT_TZ_MSG_UNSPECIFIED = 1,
    CLNT_TZ_MSG_VERSION = 2,
    CLNT_TZ_MSG_INVALID = 3,
    CLNT_TZ_MSG_UNKNOWN_CODE = 4,
    CLNT_TZ_MSG_NEWLINE = 5,
    CLNT_TZ_MSG_REFRESHED_DATA = 6,
    CLNT_TZ_MSG_REFRESHED_RULE = 7,
    CLNT_TZ_MSG_ENV_UNSET = 8,
    CLNT_TZ_MSG_NO_MEMORY = 9,
    CLNT_TZ_MSG_UNKNOWN_STATE = 10,
    CLNT_TZ_MSG_NULL_INPUT = 11,
    CLNT_TZ_MSG_CANNOT_OPEN = 12,
    CLNT_TZ_MSG_FULL_POSIX = 13,
    CLNT_TZ_MSG_COUNT = 14,
};
