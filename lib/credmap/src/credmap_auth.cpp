/*
 * Builds Unix-style RPC authentication handles from SID credentials, letting an installed mapper
 * translate them for the target host. The creation calls for a mapped identity all end in
 * credmap_authunix_create, which falls back to the nobody identity when credentials can't be
 * obtained or converted, but returns null when the mapper denies access. The mapper and the setup
 * routine are process-wide pointers without locks, so install them before other threads create
 * handles.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "credmap/credmap.h"
#include "ks/credutl_client.h"
#include "ks/rpc_msg.h"
#include "tbs/status.h"

namespace {

struct texts_t {
    const char* v[CREDMAP_MSG_COUNT];
};
constexpr texts_t make_texts() {
    texts_t t{};
    // Fills every slot first, so a message number that gets no text below still has a non-null
    // pointer.
    for (auto& s : t.v) s = "";
    t.v[CREDMAP_MSG_CANNOT_CONTACT] = "Unable to contact credmap svr:%s\n";
    t.v[CREDMAP_MSG_SEE_LOGS] = "See brenx or credmap error logs on host %s\n";
    t.v[CREDMAP_MSG_START_TIMEOUT] = "Timed out trying to start credmap_server:%s\n";
    t.v[CREDMAP_MSG_USING_NOBODY] = "Can't get credentials for use on host %s; using \"nobody\"\n";
    t.v[CREDMAP_MSG_SID_UNSUPPORTED] = "\"%s\"-type SID is not supported by credmap_server\n";
    t.v[CREDMAP_MSG_CANNOT_MAP] =
        "Unable to map the local credentials to the remote credentials: %s\n";
    t.v[CREDMAP_MSG_NOT_RECOGNIZED] =
        "The given credentials are not recognized by the remote host.\n";
    t.v[CREDMAP_MSG_MORE_INFO] =
        "More information might be available in brenx or credmap logs on host: \"%s\".\n";
    t.v[CREDMAP_MSG_REMOTE_GROUP] =
        "Unable to map group ID \"%s\" from remote host %s to local ID: %s\n";
    t.v[CREDMAP_MSG_REMOTE_USER] =
        "Unable to map user ID \"%s\" from remote host %s to local ID: %s\n";
    t.v[CREDMAP_MSG_LOCAL_GROUP] = "Unable to map local group ID \"%s\" to remote host %s: %s\n";
    t.v[CREDMAP_MSG_LOCAL_USER] = "Unable to map local user ID \"%s\" to remote host %s: %s\n";
    return t;
}
constexpr texts_t texts = make_texts();

struct numbers_t {
    std::int16_t v[CREDMAP_MSG_COUNT];
};
constexpr numbers_t make_numbers() {
    numbers_t n{};
    // Numbers are the index plus one: index 0 becomes 1. They run parallel to the texts, so both
    // arrays must keep the same order.
    for (int i = 0; i < CREDMAP_MSG_COUNT; ++i) n.v[i] = static_cast<std::int16_t>(i + 1);
    return n;
}
constexpr numbers_t numbers = make_numbers();

credmap_auth_map_fn auth_mapper = nullptr;
credmap_setup_fn setup_routine = nullptr;

void set_up() {
    if (setup_routine != nullptr) setup_routine();
}

constexpr std::size_t MACHNAME_SIZE = 64;

AUTH* nobody_for(const char* host) {
    imsg_print(IMSG_WARNING, &_credmap_credmap_msg_table, CREDMAP_MSG_USING_NOBODY,
               host != nullptr ? host : "");
    return credmap_authunix_create_nobody();
}

}  // namespace

const imsg_msg_table _credmap_credmap_msg_table = {
    "credmap_lib", "credmap", 42, CREDMAP_MSG_COUNT, texts.v, numbers.v,
};

// Returns the previous mapper so a caller can restore it; null turns mapping off.
credmap_auth_map_fn credmap_set_auth_mapper(credmap_auth_map_fn mapper) {
    credmap_auth_map_fn old = auth_mapper;
    auth_mapper = mapper;
    return old;
}

credmap_setup_fn credmap_set_setup_routine(credmap_setup_fn setup) {
    credmap_setup_fn old = setup_routine;
    setup_routine = setup;
    return old;
}

AUTH* credmap_authunix_create_nobody() {
    char machname[MACHNAME_SIZE];
    credutl_mk_authunix_machname(machname, sizeof machname);
    return ks_authunix_create(machname, static_cast<uid_t>(CREDMAP_NOBODY_ID),
                              static_cast<gid_t>(CREDMAP_NOBODY_ID), 0, nullptr);
}

AUTH* credmap_authunix_create(const char* host, const credutl_sid_credentials_t* sidcreds) {
    credutl_sid_credentials_t own{};
    if (sidcreds == nullptr) {
        if (credutl_get_sid_credentials(&own) != 0) return nobody_for(host);
        sidcreds = &own;
    }
    credutl_credentials_t creds{};
    // Stays 1 without a host or mapper, so the local conversion below runs. A mapper that clears
    // it must have filled creds itself.
    int in_domain = 1;
    if (host != nullptr && auth_mapper != nullptr) {
        const tbs_status_t st = auth_mapper(host, sidcreds, &creds, &in_domain);
        // A denial is final and must not degrade to nobody; other mapper failures do.
        if (st == TBS_ST_EACCES) {
            imsg_print(IMSG_ERROR, "Credentials DENIED on host %s\n", -1, host);
            return nullptr;
        }
        if (st != TBS_STATUS_OK) return nobody_for(host);
    }
    if (in_domain && credutl_sid_credentials_to_credentials(sidcreds, &creds) != 0)
        return nobody_for(host);
    gid_t groups[CREDMAP_AUTH_MAX_GROUPS];
    int n = 0;
    // The limit counts kept groups, so skipped nobody entries use no slot: 10, nobody, 20 gives n
    // = 2 with 10 and 20. Groups beyond the limit are dropped silently.
    for (int i = 0; i < creds.count && n < CREDMAP_AUTH_MAX_GROUPS; ++i)
        if (creds.groups[i] != CREDMAP_NOBODY_ID) groups[n++] = static_cast<gid_t>(creds.groups[i]);
    char machname[MACHNAME_SIZE];
    credutl_mk_authunix_machname(machname, sizeof machname);
    return ks_authunix_create(machname, static_cast<uid_t>(creds.uid),
                              static_cast<gid_t>(creds.gid), n, groups);
}

AUTH* credmap_authunix_create_default(const char* host) {
    return credmap_authunix_create(host, nullptr);
}

AUTH* credmap_auth_create(const char* host, const credutl_sid_credentials_t* sidcreds) {
    // Runs on each call, so the routine must tolerate repetition. It comes before the mapper is
    // read, so a mapper it installs already applies to this handle.
    set_up();
    return credmap_authunix_create(host, sidcreds);
}

AUTH* credmap_auth_create_default(const char* host) {
    set_up();
    return credmap_authunix_create(host, nullptr);
}
