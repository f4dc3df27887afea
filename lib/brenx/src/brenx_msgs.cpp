// Texts of the broker library's message tables.  Indexes whose text no
// module prints hold an empty text.
#include "brenx/brenx_msgs.h"

#include <cstdint>

namespace {

struct brenx_texts_t {
    const char* v[BRENX_MSG_COUNT];
};

constexpr brenx_texts_t make_brenx_texts() {
    brenx_texts_t t{};
    for (auto& s : t.v) s = "";
    t.v[BRENX_MSG_NO_SOCKET] = "can't create a socket: %s\n";
    t.v[BRENX_MSG_GETSOCKNAME] = "getsockname: %s\n";
    t.v[BRENX_MSG_NO_SERVICE_PORT] =
        "Unable to get port for service \"%s\".\"%s\": %s; assuming %d\n";
    t.v[BRENX_MSG_UNKNOWN_HOST] = "Unknown host '%s': %s\n";
    t.v[BRENX_MSG_NO_BROKER_ON_HOST] = "Unable to find brenx_server on host '%s'\n";
    t.v[BRENX_MSG_CANNOT_CONTACT] = "Unable to contact brenx_server on host '%s'\n";
    t.v[BRENX_MSG_INVALID_SWITCH] = "Invalid syntax for switch: %s";
    t.v[BRENX_MSG_CONNECT_FAILED] = "connect failed: %s\n";
    t.v[BRENX_MSG_NO_PORT_IN_RANGE] = "Unable to allocate port in specified range: %d, %d\n";
    t.v[BRENX_MSG_CLIENT_ONLY] =
        "The Corvandel host '%s' is installed in a client-only\nconfiguration. It cannot be "
        "contacted for Corvandel services.\n";
    t.v[BRENX_MSG_GENERIC_HANDLE] = "Can not use generic services brenx handle to find a "
                                    "non-generic server (program number: %lu).\n";
    t.v[BRENX_MSG_SERVER_NOT_FOUND] =
        "Unable to find %s (uuid: %s path: %s) in brenx_server on host %s.\n";
    t.v[BRENX_MSG_PRIVILEGED_ONLY] = "Only privileged users may perform server administration.\n";
    t.v[BRENX_MSG_NO_CONNECTION] = "Unable to create connection to %s on host %s.\n";
    t.v[BRENX_MSG_SOCKET_INFO] = "Socket info: family = %s, fd = %d, port = %d, protocol = %s.\n";
    t.v[BRENX_MSG_NO_INET6_SOCKET] = "can't create AF_INET6 socket.\n";
    t.v[BRENX_MSG_SOCKET_ALLOCATED] = "Successfully allocated socket.\n";
    t.v[BRENX_MSG_ONLY_INET4] = "Environment variable only allows AF_INET4 sockets.\n";
    t.v[BRENX_MSG_ONLY_INET6] = "Environment variable only allows AF_INET6 sockets.\n";
    t.v[BRENX_MSG_GROUP_SUBSTITUTION] =
        "Server group list substitution enabled, cache lifetime = %d\n";
    return t;
}
constexpr brenx_texts_t brenx_texts = make_brenx_texts();

template <int N>
struct numbers_t {
    std::int16_t v[N];
};
template <int N>
constexpr numbers_t<N> make_numbers() {
    numbers_t<N> n{};
    for (int i = 0; i < N; ++i) n.v[i] = static_cast<std::int16_t>(i + 1);
    return n;
}
constexpr numbers_t<BRENX_MSG_COUNT> brenx_numbers = make_numbers<BRENX_MSG_COUNT>();

constexpr const char* tz_texts[CLNT_TZ_MSG_COUNT] = {
    "Success.\n",
    "Unspecified error.\n",
    "Incompatible data structure version.\n",
    "Component contains invalid data.\n",
    "Unknown clnt_tz_status_t code: (%1d)\n",
    "\n",
    "Successfully refreshed TZ cache from data.\n",
    "Successfully refreshed TZ cache from rule.\n",
    "Environment variable '%s' is not defined.\n",
    "Unable to allocate dynamic storage.\n",
    "The timezone data cache is in an unknown state.\n",
    "Unexpected NULL input parameter.\n",
    "Cannot open '%s' for reading.\n",
    "TZ environment variable must be set to full POSIX specification.  Refer to environ(5) for "
    "further details.\n",
};
constexpr numbers_t<CLNT_TZ_MSG_COUNT> tz_numbers = make_numbers<CLNT_TZ_MSG_COUNT>();

}  // namespace

const imsg_msg_table _brenx_brenx_msg_table = {
    "brenx_lib", BRENX_SUBSYS, 64, BRENX_MSG_COUNT, brenx_texts.v, brenx_numbers.v,
};

const imsg_msg_table _clnt_timezone_brenx_msg_table = {
    "brenx_lib", "clnt_timezone", 73, CLNT_TZ_MSG_COUNT, tz_texts, tz_numbers.v,
};
