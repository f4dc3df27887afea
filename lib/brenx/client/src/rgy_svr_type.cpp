// The host's registry role and registry configuration changes.
#include "brenx/rgy_svr_type.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_msgs.h"
#include "brenx/brenx_rgy_calls.h"
#include "brenx/rgy_binding.h"
#include "brenx/rgy_prop.h"
#include "brenx_client_util.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/sysutl_host.h"
#include "ks/textfile.h"
#include "tbs/product.h"
#include "tbs/status.h"

// Keeps the host's registry role as one word in a configuration file and carries out changes of
// that role. This table pairs words with numbers and serves both directions: reading looks the
// stored word up, writing looks the number up. rgy_change_server_type compares the wanted role
// with the stored one, then promotes a standby to master, demotes a master, or just stores the new
// word. Promotion and demotion also change the registry's host configuration and then drop the
// cached host names.
const rgy_svrtype_entry rgy_svrtype_table[RGY_SVR_TYPE_COUNT] = {
    {"not a server", RGY_SVR_NONE}, {"master", RGY_SVR_MASTER},   {"slave", RGY_SVR_SLAVE},
    {"backup", RGY_SVR_BACKUP},     {"standby", RGY_SVR_STANDBY},
};

using brenx_client::RGY_THREE;

namespace {

void say(int type, int index, const char* arg = nullptr) {
    if (arg != nullptr)
        imsg_print(type, &_registry_brenx_msg_table, index, arg);
    else
        imsg_print(type, &_registry_brenx_msg_table, index);
}

const char* svr_conf_pathname(char (&buf)[RGY_PATHNAME_SIZE]) {
    return tbs_product_host_config_dir(buf, RGY_SVR_CONF);
}

const char* type_name(int type) {
    for (const rgy_svrtype_entry& e : rgy_svrtype_table)
        if (e.number == type) return e.name;
    return nullptr;
}

struct handle_free {
    void operator()(brenx_handle* h) const { brenx_free_handle(h); }
};

}  // namespace

// Gives back a malloc'd buffer that the caller frees. An absent file yields an empty word without
// a message, other trouble with opening or reading it yields an empty word with one, and null
// means that memory ran out.
char* rgy_get_svr_type_str() {
    char path[RGY_PATHNAME_SIZE];
    svr_conf_pathname(path);
    char word[RGY_SVR_TYPE_SIZE] = "";
    if (std::FILE* f = std::fopen(path, "r+")) {
        if (std::fscanf(f, "%31s", word) != 1) {
            word[0] = '\0';
            say(IMSG_ERROR, RGY_MSG_SVR_CONF_FORMAT, path);
        }
        std::fclose(f);
    } else if (tbs_errno2status(errno) != TBS_ST_ENOENT) {
        say(IMSG_ERROR, RGY_MSG_SVR_CONF_LOAD, path);
    }
    auto* out = static_cast<char*>(std::malloc(RGY_SVR_TYPE_SIZE));
    if (out != nullptr) std::memcpy(out, word, sizeof word);
    return out;
}

int rgy_get_svr_type() {
    char* word = rgy_get_svr_type_str();
    // Stays so for an empty or unknown word. The stored text "not a server" ends here too: %31s
    // stops at the first blank, and the resulting "not" equals no table name.
    int type = RGY_SVR_NONE;
    if (word != nullptr)
        for (const rgy_svrtype_entry& e : rgy_svrtype_table)
            if (std::strcmp(e.name, word) == 0) type = e.number;
    std::free(word);
    return type;
}

tbs_status_t rgy_write_conf(const char* pathname, const char* text) {
    if (strutl_write(text, pathname, 0, 0) == 0) return TBS_STATUS_OK;
    // Saved first, because printing the message may change errno.
    const int err = errno;
    say(IMSG_ERROR, RGY_MSG_SVR_CONF_FORMAT, pathname);
    // A failure that left errno at zero must still differ from success.
    return err != 0 ? tbs_errno2status(err) : TBS_ST_ERROR;
}

tbs_status_t rgy_set_svr_type(int type) {
    const char* name = type_name(type);
    if (name == nullptr) return TBS_ST_NOT_FOUND;
    char path[RGY_PATHNAME_SIZE];
    const tbs_status_t st = rgy_write_conf(svr_conf_pathname(path), name);
    if (st != TBS_STATUS_OK) {
        say(IMSG_ERROR, RGY_MSG_SVR_CONF_FORMAT, path);
        return st;
    }
    say(IMSG_OK, RGY_MSG_SVR_TYPE, name);
    return TBS_STATUS_OK;
}

tbs_status_t rgy_svr_conf_change(const char* host, int code) {
    brenx_handle* raw = nullptr;
    if (brenx_get_handle(host, &raw) != TBS_STATUS_OK) return TBS_ST_NOT_FOUND;
    // Given back also when a raise passes through.
    std::unique_ptr<brenx_handle, handle_free> h(raw);
    return brenx_rgy_svr_conf_change(h.get(), RGY_THREE, code, "");
}

tbs_status_t rgy_clnt_conf_change(int code, const char* text) {
    if (text == nullptr) text = "";
    // Guards the strcpy below: RGY_HOSTNAME_SIZE - 1 characters just fit with the terminator, one
    // more is refused.
    if (std::strlen(text) >= static_cast<std::size_t>(RGY_HOSTNAME_SIZE) ||
        (code != RGY_CONF_REGISTRY_HOST && code != RGY_CONF_BACKUP_LIST)) {
        say(IMSG_ERROR, RGY_MSG_BAD_CONF_REQUEST, text);
        return TBS_ST_ERROR;
    }
    char host[RGY_HOSTNAME_SIZE] = "", backup[RGY_HOSTNAME_SIZE] = "";
    int host_len = 0, backup_len = 0;
    // Both texts are written back together, so the one that stays is read first. A failed read
    // starts both from empty.
    if (registry_prop_get_hostnames_local(RGY_HOSTNAME_SIZE, RGY_HOSTNAME_SIZE, &host_len,
                                          &backup_len, host, backup) != TBS_STATUS_OK)
        host[0] = backup[0] = '\0';
    // With RGY_CONF_BACKUP_LIST the backup text is replaced and the host stays as read. A null
    // text has become "" by now and clears the chosen one.
    std::strcpy(code == RGY_CONF_REGISTRY_HOST ? host : backup, text);
    const tbs_status_t st = registry_prop_set_hostnames_local(0, 0, host, backup);
    if (st != TBS_STATUS_OK) {
        say(IMSG_ERROR, RGY_MSG_BAD_CONF_REQUEST, text);
        return st;
    }
    // The process reads the hosts file once; it has just changed here.
    rgy_hostname_cache_inval();
    return TBS_STATUS_OK;
}

tbs_status_t rgy_promote_standby_svr(const char* host) {
    if (host == nullptr || *host == '\0') return TBS_ST_EINVAL;
    // The service is started before this host's configuration names it, so a failed start leaves
    // that configuration as it was.
    const tbs_status_t st = rgy_svr_conf_change(host, RGY_CONF_START_SERVICE);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_registry_brenx_msg_table, RGY_MSG_CANNOT_START, host,
                   tbs_strerror(st));
        return st;
    }
    return rgy_clnt_conf_change(RGY_CONF_REGISTRY_HOST, host);
}

tbs_status_t rgy_demote_master_svr(const char* host, int type) {
    if (host == nullptr || *host == '\0') return TBS_ST_EINVAL;
    char old[RGY_PATHNAME_SIZE];
    const tbs_status_t st = generate_backup_pathname(registry_configuration_pathname(), old);
    if (st != TBS_STATUS_OK) return st;
    // The demotion ends by putting this saved configuration back, so its absence stops the change
    // before the service or the role file is touched.
    if (::access(old, F_OK) != 0) {
        say(IMSG_ERROR, RGY_MSG_CANNOT_DEMOTE, host);
        say(IMSG_ERROR, RGY_MSG_NOT_PROMOTED);
        return TBS_ST_ENOENT;
    }
    rgy_svr_conf_change(host, RGY_CONF_STOP_MASTER);
    // Stored ahead of the rename, so that a failed write leaves the saved configuration under its
    // own name.
    if (rgy_set_svr_type(type) != TBS_STATUS_OK) {
        say(IMSG_ERROR, RGY_MSG_CANNOT_DEMOTE, host);
        say(IMSG_ERROR, RGY_MSG_UNRECOVERABLE);
        return TBS_ST_ERROR;
    }
    fileutl_rename(old, registry_configuration_pathname());
    rgy_hostname_cache_inval();
    return TBS_STATUS_OK;
}

tbs_status_t rgy_change_server_type(int type) {
    const char* me = sysutl_myhostname();
    const int current = rgy_get_svr_type();
    // RGY_SVR_NONE succeeds here when it is the current role; from another role it falls to the
    // unknown-type error below.
    if (type == current) return TBS_STATUS_OK;
    switch (type) {
    case RGY_SVR_MASTER: {
        // A slave reaches master in two calls, first to standby and then to master.
        if (current != RGY_SVR_STANDBY) {
            say(IMSG_ERROR, RGY_MSG_NOT_STANDBY, me);
            return TBS_ST_ERROR;
        }
        const tbs_status_t st = rgy_promote_standby_svr(me);
        if (st != TBS_STATUS_OK) return st;
        // Recorded, so that the host reads as master from now on and a
        // later change of role demotes it (message 16 names the role).
        return rgy_set_svr_type(RGY_SVR_MASTER);
    }
    case RGY_SVR_SLAVE:
    case RGY_SVR_BACKUP:
    case RGY_SVR_STANDBY:
        // Between the other roles, such as slave to backup, a change is just a new word in the
        // file. A master also has a service to stop and a configuration to put back.
        if (current != RGY_SVR_MASTER) return rgy_set_svr_type(type);
        if (rgy_demote_master_svr(me, type) != TBS_STATUS_OK) {
            say(IMSG_ERROR, RGY_MSG_CANNOT_DEMOTE, me);
            return TBS_ST_ERROR;
        }
        return TBS_STATUS_OK;
    default: say(IMSG_ERROR, RGY_MSG_UNKNOWN_TYPE); return TBS_ST_ERROR;
    }
}
