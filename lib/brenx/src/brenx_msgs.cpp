// Texts of the broker library's message tables.  Indexes whose text no
// module prints hold an empty text.
#include "brenx/brenx_msgs.h"

#include <cstdint>

namespace {

// A table's default texts, every index empty until set.
template <int N>
struct texts_t {
    // A wrapper struct is needed because a function can't return a bare array; the tables at the
    // end of the file point straight at v.
    const char* v[N];
};
// Value-initialisation leaves every pointer null, then the loop replaces each with an empty text,
// so an index that no later assignment fills still yields a printable string instead of a null
// pointer.
template <int N>
constexpr texts_t<N> blank_texts() {
    texts_t<N> t{};
    for (auto& s : t.v) s = "";
    return t;
}

// Each text is placed by its message constant, so the order of these lines is free, but a constant
// assigned twice keeps just the later text. Since the result initialises a constexpr object, a
// constant outside 0 .. BRENX_MSG_COUNT - 1 stops the build instead of writing past the array.
constexpr texts_t<BRENX_MSG_COUNT> make_brenx_texts() {
    auto t = blank_texts<BRENX_MSG_COUNT>();
    t.v[BRENX_MSG_NO_SOCKET] = "can't create a socket: %s\n";
    t.v[BRENX_MSG_GETSOCKNAME] = "getsockname: %s\n";
    // The conversions fix the caller's argument order and types: three strings, then the assumed
    // port as an int.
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
    // %lu takes an unsigned long, so a 32-bit program number must be widened by the caller where
    // long has 64 bits.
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
// Built at compile time, so the texts are already in place when constructors of other static
// objects run and may print messages.
constexpr auto brenx_texts = make_brenx_texts();

constexpr texts_t<RGY_MSG_COUNT> make_registry_texts() {
    auto t = blank_texts<RGY_MSG_COUNT>();
    t.v[RGY_MSG_SVR_CONF_LOAD] = "Trouble loading registry server config file, \"%s\".\n";
    t.v[RGY_MSG_SVR_CONF_FORMAT] = "Invalid registry config file format \"%s\".\n";
    t.v[RGY_MSG_SVR_TYPE] = "Registry server type is \"%s\".\n";
    t.v[RGY_MSG_TROUBLE] = "Trouble contacting registry on host \"%s\": %s.\n";
    // No newline, so the answer is typed on the same line as the prompt.
    t.v[RGY_MSG_PASSWORD_PROMPT] = "Registry password: ";
    // First half of a sentence that RGY_MSG_ACCESS_DENIED2 finishes; the two read correctly only
    // when printed one after the other.
    t.v[RGY_MSG_ACCESS_DENIED] = "Access for privileged modification of the\n";
    t.v[RGY_MSG_ACCESS_DENIED2] = "registry was denied.\n";
    t.v[RGY_MSG_NO_PASSWORD] = "The registry does not have a configured password.\n";
    t.v[RGY_MSG_BAD_CONF_REQUEST] = "Bad registry configuration request with \"%s\".\n";
    // One format with 20 long arguments: nine for strings, nine for uuids in the same order, then
    // the two general flush counts.
    t.v[RGY_MSG_CACHE_STATS] =
        "rgy cache stats:\n"
        "\tstrings: %ld hits, %ld misses (%ld timo, %ld dtm %ld svrdtm %ld dtmsave %ld itemcoll "
        "%ld fills %ld repl)\n"
        "\tuuids: %ld hits, %ld misses (%ld timo, %ld dtm %ld svrdtm %ld dtmsave %ld itemcoll "
        "%ld fills %ld repl)\n"
        "\tgeneral: %ld idleflush %ld tsflush\n";
    // The first six arguments match those of the found and missing texts below; the stale text
    // adds an unsigned long, a long and a string.
    t.v[RGY_MSG_CACHE_STALE] = "rgy %s stale cache <%s,%s> in %s @ %lu, %ld: %lu, %ld, %s\n";
    t.v[RGY_MSG_CACHE_FOUND] = "rgy %s cache found <%s,%s> in %s @ %lu, %ld\n";
    t.v[RGY_MSG_CACHE_MISSING] = "rgy %s cache missing <%s,%s> in %s @ %lu, %ld\n";
    t.v[RGY_MSG_NOT_STANDBY] = "\"%s\" is not a STANDBY registry server.\n";
    t.v[RGY_MSG_CANNOT_DEMOTE] = "Cannot demote MASTER registry server \"%s\".\n";
    t.v[RGY_MSG_UNKNOWN_TYPE] = "Unrecognized registry server type.\n";
    t.v[RGY_MSG_UNRECOVERABLE] = "Unrecoverable error has occurred. Administrator intervention is "
                                 "required to alter registry server type.\n";
    t.v[RGY_MSG_NOT_PROMOTED] = "The registry server was not promoted from a STANDBY server.\n";
    t.v[RGY_MSG_CANNOT_START] = "Unable to start registry service on host \"%s\": %s.\n";
    return t;
}
constexpr auto registry_texts = make_registry_texts();

// Same scheme as the two tables above: blank first, then filled by constant.
constexpr texts_t<CLNT_LIST_MSG_COUNT> make_clnt_list_texts() {
    auto t = blank_texts<CLNT_LIST_MSG_COUNT>();
    t.v[CLNT_LIST_MSG_FSYNC] = "Unable to force write client list file \"%s\": %s.\n";
    t.v[CLNT_LIST_MSG_CLOSE] = "Unable to close client list file \"%s\": %s.\n";
    t.v[CLNT_LIST_MSG_ENTERING] = "Entering function \"%s\"\n";
    t.v[CLNT_LIST_MSG_WROTE] = "Wrote %d lines to file %s\n";
    t.v[CLNT_LIST_MSG_NO_HOSTINFO] = "Unable to get host information for host \"%s\": %s.\n";
    t.v[CLNT_LIST_MSG_NO_OS_NAME] = "No OS-Name info for server \"%s\".\n";
    t.v[CLNT_LIST_MSG_NO_PLATFORM] = "Unable to get local host's platform information.\n";
    return t;
}
constexpr auto clnt_list_texts = make_clnt_list_texts();

// Message numbers, kept parallel to a texts array: v[i] is the number of text i.
template <int N>
struct numbers_t {
    std::int16_t v[N];
};
template <int N>
constexpr numbers_t<N> make_numbers() {
    numbers_t<N> n{};
    // Numbers start at 1 while indexes start at 0: index 0 gets 1 and index 24 gets 25. The 16-bit
    // type limits a table to 32767 messages.
    for (int i = 0; i < N; ++i) n.v[i] = static_cast<std::int16_t>(i + 1);
    return n;
}
constexpr numbers_t<BRENX_MSG_COUNT> brenx_numbers = make_numbers<BRENX_MSG_COUNT>();
constexpr numbers_t<RGY_MSG_COUNT> registry_numbers = make_numbers<RGY_MSG_COUNT>();
constexpr numbers_t<CLNT_LIST_MSG_COUNT> clnt_list_numbers = make_numbers<CLNT_LIST_MSG_COUNT>();

// Unlike the other tables this one is filled by position, so inserting or moving a line renumbers
// the texts after it. The first four follow clnt_tz_status_t, for example CLNT_TZ_INVALID (3) is
// "Component contains invalid data.", and index 4 serves other codes. Too many texts fail to
// compile, but too few would leave null pointers at the end.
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
    ("TZ environment variable must be set to a full POSIX time zone rule.  Refer to environ(5) for "
     "further details.\n"),
};
constexpr numbers_t<CLNT_TZ_MSG_COUNT> tz_numbers = make_numbers<CLNT_TZ_MSG_COUNT>();

}  // namespace

// The count, texts and numbers must belong to the same set, since the count is the length of both
// arrays. The table only points at them, which is fine because they have static storage.
const imsg_msg_table _brenx_brenx_msg_table = {
    "brenx_lib", BRENX_SUBSYS, 64, BRENX_MSG_COUNT, brenx_texts.v, brenx_numbers.v,
};

// Shares the name "brenx_lib" with the other tables; the subsystem and the number after it tell
// them apart.
const imsg_msg_table _registry_brenx_msg_table = {
    "brenx_lib", RGY_SUBSYS, 51, RGY_MSG_COUNT, registry_texts.v, registry_numbers.v,
};

const imsg_msg_table _clnt_list_brenx_msg_table = {
    "brenx_lib", CLNT_LIST_SUBSYS, 71, CLNT_LIST_MSG_COUNT, clnt_list_texts.v, clnt_list_numbers.v,
};

// tz_texts is a plain array, so it is passed without .v.
const imsg_msg_table _clnt_timezone_brenx_msg_table = {
    "brenx_lib", "clnt_timezone", 73, CLNT_TZ_MSG_COUNT, tz_texts, tz_numbers.v,
};
